// Device commands carried out by the behaviour: for each command the status
// or rules field it changes, the events it distributes (after the change
// took effect), the status updates (distribution and parameters-file
// saves), the board calls and the operations of other themes it hands over
// to with the command's fields; then the web service commands, port
// forwarding, calls and the whole-configuration operations.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device/behaviour/MediaOutputStreamConnections.h"
#include "device/behaviour/PortForwardingAgents.h"
#include "device/behaviour/WebCommandContexts.h"
#include "support/device/test_board.h"
#include "support/temp_root.h"

namespace {

using vrxtest::CRecordingSaveable;
using vrxtest::CTestBoard;
using vrxtest::CTestHubInstance;
using vrxtest::CTestMonitor;
using C = SCaptureDeviceCommand;
using E = SCaptureDeviceEvent;

// The number is also written out in expected texts such as "config 7" and "call response 7 off",
// and in the DeviceID attribute of the command documents. Changing it here means changing those
// too.
constexpr int DEVICE_ID = 7;

// Each wide character is cut down to one char, which keeps plain ASCII intact and nothing else.
// Names and texts used in expectations therefore have to stay ASCII.
std::string ToNarrow(const std::wstring& ws) { return std::string(ws.begin(), ws.end()); }

// What the test keeps of a monitor message.
struct SSeenMessage {
  // A copy in plain types: enums become int and wide texts become narrow, so failures print
  // readably. The extra data is held by value, and the record does not depend on the message's
  // pointer once the handler has returned.
  int iType = 0;
  int iDeviceID = 0;
  std::string sChain;
  int iIndex = 0;
  int iControl = 0;
  int iReceiveToken = 0;
  bool bEnable = false;
  int iMediaType = 0;
  int iDestination = 0;
  std::string sValue;
  std::string sData;
};

// A monitor that keeps every event whole, as "type(index,value,name)", and
// every monitor message.
class CDetailMonitor : public CTestMonitor {
 public:
  void HandleDeviceEvent(SCaptureDeviceEvent const& event) override {
    {
      // The lock covers the two lists alone and is released before the base class handles the
      // event, so the base's own work does not run under this mutex. A rename to "Van 3" is stored
      // as "28(0,0,Van 3)".
      std::lock_guard<std::mutex> lock(m_mtxSeen);
      m_vEvents.push_back(std::to_string(static_cast<int>(event.m_eType)) + "(" +
                          std::to_string(event.m_iIndex) + "," + std::to_string(event.m_iValue) +
                          "," + ToNarrow(event.m_wsName) + ")");
      // Kept in a list of its own because the text form holds just the integer value. The two
      // lists grow together, so the same position in both belongs to the same event.
      m_vEventReals.push_back(event.m_dValue);
    }
    CTestMonitor::HandleDeviceEvent(event);
  }
  void HandleMonitorMessage(SMonitorMessage const& message) override {
    SSeenMessage seen;
    seen.iType = message.m_iType;
    seen.iDeviceID = message.m_iDeviceID;
    seen.sChain = ToNarrow(message.m_wsMonitorsChain);
    seen.iIndex = message.m_iIndex;
    seen.iControl = message.m_iControl;
    seen.iReceiveToken = message.m_iReceiveToken;
    seen.bEnable = message.m_bEnable;
    seen.iMediaType = static_cast<int>(message.m_eMediaType);
    seen.iDestination = static_cast<int>(message.m_eMediaStreamDestination);
    seen.sValue = ToNarrow(message.m_wsValue);
    // Extra data is taken by its stated size, without looking for a terminator. A null pointer or
    // a size of zero or less leaves sData empty.
    if (message.m_pExtraData && message.m_iDataSize > 0)
      seen.sData.assign(static_cast<const char*>(message.m_pExtraData),
                        static_cast<size_t>(message.m_iDataSize));
    {
      std::lock_guard<std::mutex> lock(m_mtxSeen);
      m_vMessages.push_back(seen);
    }
    CTestMonitor::HandleMonitorMessage(message);
  }
  std::vector<std::string> DeviceEvents() {
    std::lock_guard<std::mutex> lock(m_mtxSeen);
    return m_vEvents;
  }
  std::vector<double> EventReals() {
    std::lock_guard<std::mutex> lock(m_mtxSeen);
    return m_vEventReals;
  }
  std::vector<SSeenMessage> Messages() {
    std::lock_guard<std::mutex> lock(m_mtxSeen);
    return m_vMessages;
  }
  // Counts over the whole of Calls(), so the mark set by Forget has no influence here. Use
  // RecentCalls where a test must see just what happened after its last Forget.
  int CountOf(const std::string& sCall) {
    int iCount = 0;
    for (const std::string& s : Calls()) iCount += s == sCall ? 1 : 0;
    return iCount;
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(m_mtxSeen);
    m_vEvents.clear();
    m_vEventReals.clear();
    m_vMessages.clear();
    // The base class's calls are not erased; their present number is kept as a mark and
    // RecentCalls skips that many. The three lists of this class are emptied instead.
    m_iForgottenCalls = static_cast<int>(Calls().size());
  }
  // The calls since the last Forget.
  std::vector<std::string> RecentCalls() {
    // The copy is taken first and then cut at the mark. The offset is valid as long as the base's
    // list has not become shorter since Forget set it.
    std::vector<std::string> v = Calls();
    std::lock_guard<std::mutex> lock(m_mtxSeen);
    return std::vector<std::string>(v.begin() + m_iForgottenCalls, v.end());
  }

 private:
  std::mutex m_mtxSeen;
  std::vector<std::string> m_vEvents;
  std::vector<double> m_vEventReals;
  std::vector<SSeenMessage> m_vMessages;
  int m_iForgottenCalls = 0;
};

// Records, as "Name(arguments)", each call of an operation that a command
// hands over to another theme, answering what the test scripted (1 unless
// told otherwise).
class CHandoverLog {
 public:
  // The call is recorded before the answer is looked up, so an operation scripted to fail still
  // shows in the log. Note("ZoomCamera", "3,2,700") adds "ZoomCamera(3,2,700)" and returns 1, or
  // the number given to Script under "ZoomCamera".
  int Note(const std::string& sName, const std::string& sArgs) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back(sName + "(" + sArgs + ")");
    auto it = m_mapAnswers.find(sName);
    return it == m_mapAnswers.end() ? 1 : it->second;
  }
  void Script(const std::string& sName, int iAnswer) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_mapAnswers[sName] = iAnswer;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCalls;
  }
  // Scripted answers survive this, and with it the fixture's Forget. A test that needs a different
  // answer later has to script it again.
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.clear();
  }

 private:
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
  std::map<std::string, int> m_mapAnswers;
};

std::string Join(std::initializer_list<std::string> l) {
  std::string s;
  // The comma depends on whether any text has been collected yet. An empty part in the middle
  // keeps its place, so "desk", "1", "" and "12" give "desk,1,,12", whereas an empty part at the
  // very start leaves no comma behind.
  for (const std::string& p : l) s += (s.empty() ? "" : ",") + p;
  return s;
}
// Also takes bools and unscoped enums through their conversion to int, which is why flags appear
// in the logs as 0 or 1 and command types as their numbers.
std::string I(int i) { return std::to_string(i); }

// The output stream connections, the port-forwarding collections and the
// upload-agent binder of the board, counting what the commands ask of them.
class CCountingOutputStreams : public CMediaOutputStreamConnections {
 public:
  explicit CCountingOutputStreams(CHandoverLog& log) : m_log(log) {}
  // The log's integer answer becomes the bool the interface asks for, so scripting 0 stands for a
  // stream that could not be disconnected. The second logged argument is the remove flag:
  // "DisconnectStream(0,1)" takes row 0 away.
  bool DisconnectStream(int iRow, bool bRemove) override {
    return m_log.Note("DisconnectStream", Join({I(iRow), I(bRemove)})) != 0;
  }
  void Clear() override { m_log.Note("ClearOutputStreams", ""); }

 private:
  CHandoverLog& m_log;
};

class CCountingUDPAgents : public CUDPAgentsCollection {
 public:
  explicit CCountingUDPAgents(CHandoverLog& log) : m_log(log) {}
  void ForwardPacket(CMessagingProtocolManagement* pHub, INetworkConnectionsProvider*,
                     const SIPForwardingRule& rule, SBinaryPacketFields& packet) override {
    // The hub is logged by presence alone, since its address differs from run to run. The address
    // and port come from the rule and the last number from the packet, so the line shows that the
    // rule chosen is the one the packet names.
    m_log.Note("ForwardPacket", Join({pHub ? "hub" : "no hub", ToNarrow(rule.m_wsAddress),
                                      I(rule.m_iPortNumber),
                                      I(static_cast<int>(packet.m_dwChannelIndex))}));
  }

 private:
  CHandoverLog& m_log;
};

// Hands out real agents and keeps ownership of them. Both CloseAgent overloads just write to the
// log, so an agent remains valid after it was closed and is deleted once, in the destructor.
// Deleting in CloseAgent as well would free it twice.
class CCountingTCPAgents : public CTCPAgentsCollection {
 public:
  explicit CCountingTCPAgents(CHandoverLog& log) : m_log(log) {}
  ~CCountingTCPAgents() override {
    for (CTCPAgent* pAgent : m_vMade) delete pAgent;
  }
  CTCPAgent* CreateAgent() override {
    // Scripting "CreateAgent" with 0 makes this return null, which is how a test reaches the path
    // where no agent can be had.
    if (!m_log.Note("CreateAgent", "")) return nullptr;
    m_vMade.push_back(new CTCPAgent());
    return m_vMade.back();
  }
  bool SendAgent(const SCaptureDeviceCommand& command) override {
    return m_log.Note("SendAgent", Join({I(command.m_iIndex), I(command.m_iReceiveToken)})) != 0;
  }
  void CloseAgent(const SCaptureDeviceCommand& command) override {
    m_log.Note("CloseAgent", Join({I(command.m_iIndex), I(command.m_iReceiveToken)}));
  }
  void CloseAgent(CTCPAgent* pAgent) override {
    // The token is read from the command stored in the agent. The text "agent of token 31"
    // therefore proves that the behaviour gave the agent its command before closing it.
    m_log.Note("CloseAgent", "agent of token " + I(pAgent->GetCommand().m_iReceiveToken));
  }

 private:
  CHandoverLog& m_log;
  std::vector<CTCPAgent*> m_vMade;
};

// Reference counting is switched off by the constant answers, so an instance can live on a test's
// stack and is not deleted through Release. Of its operations just the continue is counted; the
// upload calls refuse.
class CCountingUploadAgent : public IUploadAgent, public IWebReplyWriter {
 public:
  int AddRef() override { return 1; }
  int Release() override { return 1; }
  void HandleResponse(const SMaintenanceMessage&) override {}
  bool Open(EFileTransferCategory, const std::wstring&) override { return false; }
  bool SetUploadLimits(long long, long long) override { return false; }
  bool StartUpload() override { return false; }
  void ContinueWriteReliableBuffer() override { ++m_iContinues; }
  int m_iContinues = 0;
};

class CBindingUploadAgents : public CWebContextUploadAgents {
 public:
  IWebReplyWriter* Find(const SCaptureDeviceCommand& command, CStickyScope& scope) override {
    // An agent is found by receive token alone. Without a match the scope stays untouched and null
    // is returned, upon which the behaviour turns to the web extensions.
    if (command.m_iReceiveToken != m_iBoundToken) return nullptr;
    scope.Assign(m_pAgent);
    return m_pAgent;
  }
  int m_iBoundToken = -1;
  CCountingUploadAgent* m_pAgent = nullptr;
};

// The test board whose hand-over operations are counted instead of run.
class CCommandBoard : public CTestBoard {
 public:
  // The collections are members of the base class and so outlive m_log, which belongs to this
  // class and is destroyed first. Their destructors must not write to the log. The binder's raw
  // pointer is taken before the move and stays valid while the base class keeps that object.
  CCommandBoard() {
    m_pOutputStreamConnections = std::make_unique<CCountingOutputStreams>(m_log);
    m_pUDPAgents = std::make_unique<CCountingUDPAgents>(m_log);
    m_pTCPAgents = std::make_unique<CCountingTCPAgents>(m_log);
    auto pBinder = std::make_unique<CBindingUploadAgents>();
    m_pBinder = pBinder.get();
    m_pWebContextUploadAgents = std::move(pBinder);
  }
  CHandoverLog& Log() { return m_log; }
  CBindingUploadAgents& Binder() { return *m_pBinder; }
  void SetKnownLocation(double dLatitude, double dLongitude) {
    // The location is board state outside SBehaviourRecords, so restoring the records does not
    // take it back: once set, it stays known for the rest of the test.
    CMutexProtection lock(m_mtxState);
    m_LastLocation.m_dLatitude = dLatitude;
    m_LastLocation.m_dLongitude = dLongitude;
    m_bLocationKnown = true;
  }
  // Bytes the board's diagnostics hand back (none: the scripted count only).
  void SetDiagnosticBytes(const std::string& s) { m_sDiagnostic = s; }

  // ---- Stream parameter changes ----
  int ChangeVideoStreamParameters(const C& c) override { return Change("Video", c); }
  // Each channel type logs under a name of its own, so a command sent to the wrong type's
  // operation shows up as a different name and not just as a different argument.
  int ChangeAudioStreamParameters(const C& c) override { return Change("Audio", c); }
  int ChangeAudioOutStreamParameters(const C& c) override { return Change("AudioOut", c); }
  int ChangeSerialPortStreamParameters(const C& c) override { return Change("SerialPort", c); }
  int ChangeGeneralStreamParameters(const C& c) override { return Change("General", c); }
  int ChangeDiagnosticStreamParameters(const C& c) override { return Change("Diagnostic", c); }
  int ChangeTemperatureStreamParameters(const C& c) override { return Change("Temperature", c); }
  int ChangeECGStreamParameters(const C& c) override { return Change("ECG", c); }
  int ChangeInputPortParameters(const C& c) override { return Change("InputPort", c); }
  int ChangeOutputPortParameters(const C& c) override { return Change("OutputPort", c); }
  // ---- PTZ ----
  int MoveCamera(int i, int a, int s, int t) override {
    return m_log.Note("MoveCamera", Join({I(i), I(a), I(s), I(t)}));
  }
  int SaveCameraLocation(int i, int l) override {
    return m_log.Note("SaveCameraLocation", Join({I(i), I(l)}));
  }
  int MoveToCameraLocation(int i, int l) override {
    return m_log.Note("MoveToCameraLocation", Join({I(i), I(l)}));
  }
  int ZoomCamera(int i, int d, int t) override {
    return m_log.Note("ZoomCamera", Join({I(i), I(d), I(t)}));
  }
  int SetCameraLocationName(int i, int l, const std::wstring& n) override {
    return m_log.Note("SetCameraLocationName", Join({I(i), I(l), ToNarrow(n)}));
  }
  int EmptyCameraLocationsList(int i) override {
    return m_log.Note("EmptyCameraLocationsList", I(i));
  }
  int FocusCamera(int i, int d, int t) override {
    return m_log.Note("FocusCamera", Join({I(i), I(d), I(t)}));
  }
  int SetCameraIris(int i, int d, int t) override {
    return m_log.Note("SetCameraIris", Join({I(i), I(d), I(t)}));
  }
  int DisplayPTZCameraMenu(int i) override { return m_log.Note("DisplayPTZCameraMenu", I(i)); }
  int GoToCameraPresetNumber(int i, int p) override {
    return m_log.Note("GoToCameraPresetNumber", Join({I(i), I(p)}));
  }
  int SetPTZPresetName(int i, int p, const std::wstring& n) override {
    return m_log.Note("SetPTZPresetName", Join({I(i), I(p), ToNarrow(n)}));
  }
  int RemovePTZPreset(int i, int p) override {
    return m_log.Note("RemovePTZPreset", Join({I(i), I(p)}));
  }
  int EmptyCameraPresetsList(int i) override { return m_log.Note("EmptyCameraPresetsList", I(i)); }
  int SetDefaultCameraLocation(int i, int l, int s) override {
    return m_log.Note("SetDefaultCameraLocation", Join({I(i), I(l), I(s)}));
  }
  // ---- SMS, ports, sleep, modems, geofences, output streams ----
  void QueueSMSMessage(const std::wstring& p, EPhoneNumberType e, const std::wstring& t) override {
    // The operation returns nothing, so a scripted answer has no effect here. The phone number
    // type is logged as its number, the 0 in "QueueSMSMessage(+4477,0,hi)".
    m_log.Note("QueueSMSMessage", Join({ToNarrow(p), I(e), ToNarrow(t)}));
  }
  int SetVMDOutputPort(int v, int p, int a) override {
    return m_log.Note("SetVMDOutputPort", Join({I(v), I(p), I(a)}));
  }
  int SetVideoFrameRotation(int v, int r) override {
    return m_log.Note("SetVideoFrameRotation", Join({I(v), I(r)}));
  }
  int ProcessSleepMinutesCommand(int m, EDeviceOperationLimit e) override {
    return m_log.Note("ProcessSleepMinutesCommand", Join({I(m), I(e)}));
  }
  int ProcessSleepUntilCommand(const std::wstring& t, EDeviceOperationLimit e) override {
    return m_log.Note("ProcessSleepUntilCommand", Join({ToNarrow(t), I(e)}));
  }
  int EnableModems(bool b) override { return m_log.Note("EnableModems", I(b)); }
  int HandleSetGeofencesCommand(const void* p, int n) override {
    // The data is read by its length and a null pointer is written as "null", so the log tells
    // missing data from empty data.
    return m_log.Note("HandleSetGeofencesCommand",
                      Join({p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n))
                              : "null",
                            I(n)}));
  }
  bool ConnectMediaOutputStream(INetworkConnectionsProvider* p, int r) override {
    return m_log.Note("ConnectMediaOutputStream",
                      Join({p ? "provider" : "no provider", I(r)})) != 0;
  }
  // ---- The generic peers' operations, counted and then run ----
  int RequestAccessPermission(int s, const std::wstring& n) override {
    // The log's answer is dropped and the base board's result is returned, so Script cannot change
    // what this operation answers. CallRequest below works the same way.
    m_log.Note("RequestAccessPermission", Join({I(s), ToNarrow(n)}));
    return CTestBoard::RequestAccessPermission(s, n);
  }
  int CallRequest(const std::wstring& n, bool b, const std::wstring& m, int s) override {
    m_log.Note("CallRequest", Join({ToNarrow(n), I(b), ToNarrow(m), I(s)}));
    return CTestBoard::CallRequest(n, b, m, s);
  }
  int GetDiagnosticInformation(int i, CMemBlockPtr& block, int iMax) override {
    // The base call comes first and supplies the scripted count; the bytes are then put in without
    // correcting that count. This lets a test make the two disagree, for instance 5000 reported
    // with 7 bytes present.
    const int iCount = CTestBoard::GetDiagnosticInformation(i, block, iMax);
    if (!m_sDiagnostic.empty()) block.AssignData(m_sDiagnostic.data(),
                                                 static_cast<unsigned int>(m_sDiagnostic.size()));
    return iCount;
  }

 private:
  int Change(const char* szWhat, const C& c) {
    // Type, channel type and index identify the command: "ChangeVideo(88,2,3)" is command 88 with
    // channel type 2 at index 3.
    return m_log.Note(std::string("Change") + szWhat,
                      Join({I(c.m_eType), I(c.m_eMediaType), I(c.m_iIndex)}));
  }

  CHandoverLog m_log;
  CBindingUploadAgents* m_pBinder = nullptr;
  std::string m_sDiagnostic;
};

// A web extension that records its calls and answers as told.
class CRecordingExtension : public IWebServerExtension {
 public:
  explicit CRecordingExtension(std::string sName) : m_sName(std::move(sName)) {}
  bool Get(IWebServerExtContext* pContext, const char* szPath, bool bSendBody) override {
    // Path and method are kept in one text, and the ending tells a full request ("body") from one
    // for the headers alone ("head"), which follows from the command's m_bSendData.
    m_vCalls.push_back(m_sName + " Get " + szPath + (bSendBody ? " body" : " head"));
    Note(pContext);
    return m_bAnswer;
  }
  bool Post(IWebServerExtContext* pContext, const char* szPath, const void* pBody,
            int iLength) override {
    Note(pContext);
    // The body is taken by its length, so the expected text "a=b" checks the length handed over as
    // well as the content.
    m_vCalls.push_back(m_sName + " Post " + szPath + " " +
                       std::string(static_cast<const char*>(pBody), static_cast<size_t>(iLength)));
    return m_bAnswer;
  }
  bool AcceptLargePostContent(IWebServerExtContext*, const char*, long long) override {
    return false;
  }
  void ReleasePrivateData(void*) override {}
  void ContinueWriteReliableBuffer(IWebServerExtContext* pContext) override {
    m_vCalls.push_back(m_sName + " Continue");
    Note(pContext);
  }
  void Note(IWebServerExtContext* pContext) {
    // Counts the contexts that really are of the device command type. A null pointer or a context
    // of another kind fails the cast and adds nothing, so the total shows whether every call could
    // be answered through the command.
    if (dynamic_cast<CDeviceCommandWebServerExtContext*>(pContext)) ++m_iCommandContexts;
  }
  std::string m_sName;
  std::vector<std::string> m_vCalls;
  int m_iCommandContexts = 0;
  bool m_bAnswer = true;
};

class CommandHandling : public ::testing::Test {
 protected:
  // The identity, channel count, hub, logger and saveable are in place before PrepareDevice, so
  // preparation already runs with two video channels and with its surroundings attached. The
  // sample records are filled in afterwards, and the last Forget wipes the traces of all this,
  // leaving each test an empty log.
  CommandHandling() {
    m_board.Records().m_Config.m_iDeviceID = DEVICE_ID;
    m_board.Records().m_Config.m_iNumVideoChannels = 2;
    m_board.SetMessagingProtocol(m_hub.Get());
    m_board.SetLogger(&m_hub.Logger());
    m_board.SetSaveable(&m_saveable);
    m_hub->RegisterCaptureDeviceHandler(&m_board);
    m_pMonitor.Reset(new AutoDeleteThreadObjectImpl<CDetailMonitor>());
    m_hub->RegisterMonitorHandler(m_pMonitor.Get());
    m_board.PrepareDevice();
    // Two phone targets, a thermometer in the rules, three forwarding rules.
    m_board.ChangeRecords([](SBehaviourRecords& records) {
      records.m_Status.m_vPhoneTargets.resize(2);
      records.m_Status.m_vPhoneTargets[0].m_wsName = L"A";
      records.m_Status.m_vPhoneTargets[1].m_wsName = L"B";
      // An entry with a name and no limit set by the fixture. It is there because a temperature
      // command addresses a listed thermometer by name and does not add a new one.
      CCaptureDeviceRules::STemperatureLimits::STemperatureLimitsEntry engine;
      engine.m_wsName = L"Engine";
      records.m_Rules.m_TemperatureLimits.m_vLimits.push_back(engine);
      // The port forwarding tests address these rules by position: 0 is TCP on port 8080, 1 is UDP
      // on 9000 and 2 takes either protocol on 7000. Position 3 is the first one that does not
      // exist.
      SIPForwardingRule rule;
      rule.m_wsAddress = L"127.0.0.1";
      rule.m_iPortNumber = 8080;
      rule.m_eProtocol = TLP_TCP;
      records.m_Rules.m_vPortForwardingRules.push_back(rule);
      rule.m_iPortNumber = 9000;
      rule.m_eProtocol = TLP_UDP;
      records.m_Rules.m_vPortForwardingRules.push_back(rule);
      rule.m_iPortNumber = 7000;
      rule.m_eProtocol = TLP_ANY;
      records.m_Rules.m_vPortForwardingRules.push_back(rule);
    });
    Forget();
  }
  ~CommandHandling() override {
    // The board is terminated while hub and logger are still attached, and is then detached from
    // both. The hub releases its resources last, when the board no longer refers to it.
    m_board.Terminate();
    m_board.SetMessagingProtocol(nullptr);
    m_board.SetLogger(nullptr);
    m_hub->ReleaseAllResources();
  }

  // Clears what was recorded and nothing else: the device's records, the scripted hand-over
  // answers and the known location remain. Call it after preparing a situation, so that the
  // preparation does not count as an effect of the command.
  void Forget() {
    m_board.ClearCalls();
    m_board.Log().Clear();
    m_saveable.Clear();
    Monitor().Forget();
    m_hub.Logger().Clear();
    vrxtest::Recorder().Clear();
  }
  CDetailMonitor& Monitor() { return *m_pMonitor.Get(); }
  // The status updates seen since the last Forget: bit 1 status
  // distributed, 2 saved, 4 rules distributed.
  unsigned int Updates() {
    // The bits add up to the numbers used in the tests: 2 is a save alone, 3 a save with the
    // status distributed, 6 a save with the rules distributed. A repeated update sets the same bit
    // again, so this says whether something happened and not how often.
    unsigned int u = 0;
    for (const std::string& s : Monitor().RecentCalls()) {
      if (s == "status " + std::to_string(DEVICE_ID)) u |= 1;
      if (s == "rules") u |= 4;
    }
    if (m_saveable.Saves() > 0) u |= 2;
    return u;
  }
  // The board's calls and the hand-overs, board first.
  std::vector<std::string> AllCalls() {
    // The two logs are simply put one behind the other. The result gives no order in time between
    // a board call and a hand-over.
    std::vector<std::string> v = m_board.Calls();
    for (const std::string& s : m_board.Log().Calls()) v.push_back(s);
    return v;
  }
  static C Command(C::ECommandType eType) {
    C command;
    command.m_eType = eType;
    command.m_iDeviceID = DEVICE_ID;
    return command;
  }

  // Declared first: the hub and the monitor hold them until they go.
  CCommandBoard m_board;
  CRecordingSaveable m_saveable;
  CStickyPtr<CDetailMonitor> m_pMonitor;
  CTestHubInstance m_hub;
};

// ---- The table of one-field commands --------------------------------------------------------

struct SRow {
  const char* szName;
  std::function<void(CCommandBoard&)> fnBefore;  // may be empty
  std::function<void(C&)> fnFill;
  // Compared with whether HandleCommand returned something other than 0, so the row does not fix
  // the exact number. A false row also lists what must be absent: usually no event, update mask 0
  // and no call.
  bool bDone;
  std::vector<std::string> vEvents;
  unsigned int uUpdates;
  std::vector<std::string> vCalls;
  std::function<void(const SBehaviourRecords&)> fnCheck;  // may be empty
};

C::ECommandType T(C::ECommandType e) { return e; }

// Every row runs against the same board. The records are put back after each one, but the known
// location is not, so the place of the location rows within the table matters.
TEST_F(CommandHandling, EachCommandChangesItsFieldDistributesItsEventAndSavesAsItsRowSays) {
  // These are empty functions and not functions that do nothing: calling one would throw. The loop
  // therefore tests fnBefore and fnCheck before using them.
  const auto Noop = std::function<void(CCommandBoard&)>();
  const auto NoCheck = std::function<void(const SBehaviourRecords&)>();
  const SRow aRows[] = {
      {"rename", Noop, [](C& c) { c.m_eType = T(C::CMD_SET_DEVICE_NAME); c.m_wsName = L"Van 3"; },
       true, {"28(0,0,Van 3)"}, 2, {},
       [](const SBehaviourRecords& r) { EXPECT_EQ(r.m_Status.m_wsName, L"Van 3"); }},
      {"restart machine", Noop, [](C& c) { c.m_eType = T(C::CMD_RESTART_MACHINE); }, true,
       {"37(0,0,)"}, 0, {"RestartSystem(remote command)"}, NoCheck},
      {"restart machine the board refuses", [](CCommandBoard& b) { b.Refuse("RestartSystem"); },
       [](C& c) { c.m_eType = T(C::CMD_RESTART_MACHINE); }, false, {}, 0,
       {"RestartSystem(remote command)"}, NoCheck},
      {"restart controller", Noop, [](C& c) { c.m_eType = T(C::CMD_RESTART_CONTROLLER); }, true,
       {}, 0, {"RestartController()"}, NoCheck},
      {"phone text", Noop,
       [](C& c) { c.m_eType = T(C::CMD_SET_PHONE_TEXT_MESSAGE); c.m_wsText = L"Alarm at site"; },
       true, {"47(0,0,Alarm at site)"}, 2, {},
       [](const SBehaviourRecords& r) { EXPECT_EQ(r.m_Status.m_wsPhoneText, L"Alarm at site"); }},
      {"target phone replaces its entry", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SET_TARGET_PHONE_ENTRY);
         // The fixture has targets A at 0 and B at 1, so this replaces B and the count stays 2.
         // The command has no event of its own; its update mask of 3 means that the changed status
         // itself is distributed and saved.
         c.m_iIndex = 1;
         c.m_wsName = L"Ops";
         c.m_wsPhoneNumber = L"+4412345";
         c.m_bSendImage = true;
       },
       true, {}, 3, {},
       [](const SBehaviourRecords& r) {
         ASSERT_EQ(r.m_Status.m_vPhoneTargets.size(), 2u);
         EXPECT_EQ(r.m_Status.m_vPhoneTargets[1].m_wsName, L"Ops");
         EXPECT_EQ(r.m_Status.m_vPhoneTargets[1].m_wsPhoneNumber, L"+4412345");
         EXPECT_TRUE(r.m_Status.m_vPhoneTargets[1].m_bSendImage);
       }},
      {"target phone -1 appends", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SET_TARGET_PHONE_ENTRY);
         // With two targets present the new one lands at position 2 and B keeps position 1. The
         // next row sends the index 2 and must give the same result, since an index equal to the
         // count also means append.
         c.m_iIndex = -1;
         c.m_wsName = L"N";
       },
       true, {}, 3, {},
       [](const SBehaviourRecords& r) {
         ASSERT_EQ(r.m_Status.m_vPhoneTargets.size(), 3u);
         EXPECT_EQ(r.m_Status.m_vPhoneTargets[2].m_wsName, L"N");
         EXPECT_EQ(r.m_Status.m_vPhoneTargets[1].m_wsName, L"B");
       }},
      {"target phone at the count appends", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SET_TARGET_PHONE_ENTRY);
         c.m_iIndex = 2;
         c.m_wsName = L"N";
       },
       true, {}, 3, {},
       [](const SBehaviourRecords& r) {
         ASSERT_EQ(r.m_Status.m_vPhoneTargets.size(), 3u);
         EXPECT_EQ(r.m_Status.m_vPhoneTargets[2].m_wsName, L"N");
       }},
      {"remove target phone", Noop,
       [](C& c) { c.m_eType = T(C::CMD_REMOVE_TARGET_PHONE_ENTRY); c.m_iIndex = 0; }, true,
       {"64(0,0,)"}, 2, {},
       [](const SBehaviourRecords& r) {
         // Removing A moves B down to position 0. The event carries the index that was removed,
         // not the position of anything that is left.
         ASSERT_EQ(r.m_Status.m_vPhoneTargets.size(), 1u);
         EXPECT_EQ(r.m_Status.m_vPhoneTargets[0].m_wsName, L"B");
       }},
      {"remove target phone at the count", Noop,
       [](C& c) { c.m_eType = T(C::CMD_REMOVE_TARGET_PHONE_ENTRY); c.m_iIndex = 2; }, false, {}, 0,
       {}, [](const SBehaviourRecords& r) { EXPECT_EQ(r.m_Status.m_vPhoneTargets.size(), 2u); }},
      {"remove target phone -1", Noop,
       [](C& c) { c.m_eType = T(C::CMD_REMOVE_TARGET_PHONE_ENTRY); c.m_iIndex = -1; }, false, {},
       0, {}, [](const SBehaviourRecords& r) { EXPECT_EQ(r.m_Status.m_vPhoneTargets.size(), 2u); }},
      {"enable phone texts", Noop,
       [](C& c) { c.m_eType = T(C::CMD_ENABLE_SENDING_PHONE_TEXT_MESSAGES); c.m_bEnable = true; },
       true, {"48(0,1,)"}, 2, {},
       [](const SBehaviourRecords& r) { EXPECT_TRUE(r.m_Status.m_bPhoneTextEnabled); }},
      {"attach audio", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_ATTACH_AUDIO_CHANNEL_TO_VIDEO);
         // Channel 1 receives the audio channel while channel 0 keeps -1, its value for no
         // attachment. With two video channels, the index 2 of the following row is the first
         // invalid one.
         c.m_iIndex = 1;
         c.m_iAudioChannel = 0;
       },
       true, {"10(1,0,)"}, 2, {},
       [](const SBehaviourRecords& r) {
         EXPECT_EQ(r.m_Status.m_vVideoChannels[1].m_iAttachedAudioChannel, 0);
         EXPECT_EQ(r.m_Status.m_vVideoChannels[0].m_iAttachedAudioChannel, -1);
       }},
      {"attach audio to no video channel", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_ATTACH_AUDIO_CHANNEL_TO_VIDEO);
         c.m_iIndex = 2;
         c.m_iAudioChannel = 0;
       },
       false, {}, 0, {}, NoCheck},
      {"user event", Noop, [](C& c) { c.m_eType = T(C::CMD_ADD_USER_EVENT); c.m_wsName = L"door"; },
       true, {"84(0,0,door)"}, 0, {}, NoCheck},
      {"sms on contact alarm off", Noop,
       [](C& c) { c.m_eType = T(C::CMD_SEND_SMS_ON_CONTACT_ALARM); c.m_bEnable = false; }, true,
       {"56(0,0,)"}, 2, {},
       [](const SBehaviourRecords& r) {
         // The six SMS switches share one pattern: an event of their own whose value is the flag,
         // and a save without distribution. Each row checks the field that belongs to its command,
         // so two switches mixed up in the dispatch would fail here.
         EXPECT_FALSE(r.m_Rules.m_SMSRules.m_bSendOnContactAlarm);
       }},
      {"sms on motion off", Noop,
       [](C& c) { c.m_eType = T(C::CMD_SEND_SMS_ON_MOTION_DETECTION); c.m_bEnable = false; }, true,
       {"57(0,0,)"}, 2, {},
       [](const SBehaviourRecords& r) {
         EXPECT_FALSE(r.m_Rules.m_SMSRules.m_bSendOnMotionDetection);
       }},
      {"sms on location on", Noop,
       [](C& c) { c.m_eType = T(C::CMD_SEND_SMS_ON_LOCATION_EVENT); c.m_bEnable = true; }, true,
       {"58(0,1,)"}, 2, {},
       [](const SBehaviourRecords& r) {
         EXPECT_TRUE(r.m_Rules.m_SMSRules.m_bSendOnLocationEvent);
       }},
      {"sms on battery on", Noop,
       [](C& c) { c.m_eType = T(C::CMD_SEND_SMS_ON_LOW_BATTERY_EVENT); c.m_bEnable = true; }, true,
       {"59(0,1,)"}, 2, {},
       [](const SBehaviourRecords& r) { EXPECT_TRUE(r.m_Rules.m_SMSRules.m_bSendOnBatteryEvent); }},
      {"sms on temperature on", Noop,
       [](C& c) { c.m_eType = T(C::CMD_SEND_SMS_ON_TEMPERATURE_EVENT); c.m_bEnable = true; }, true,
       {"60(0,1,)"}, 2, {},
       [](const SBehaviourRecords& r) {
         EXPECT_TRUE(r.m_Rules.m_SMSRules.m_bSendOnTemperatureEvent);
       }},
      {"sms on storage on", Noop,
       [](C& c) { c.m_eType = T(C::CMD_SEND_SMS_ON_STORAGE_EVENT); c.m_bEnable = true; }, true,
       {"61(0,1,)"}, 2, {},
       [](const SBehaviourRecords& r) { EXPECT_TRUE(r.m_Rules.m_SMSRules.m_bSendOnStorageEvent); }},
      {"minimal time between messages", Noop,
       [](C& c) { c.m_eType = T(C::CMD_SET_MINIMAL_TIME_BETWEEN_MESSAGES); c.m_iTime = 120; },
       true, {"55(0,120,)"}, 2, {},
       [](const SBehaviourRecords& r) { EXPECT_EQ(r.m_Rules.m_SMSRules.m_iMinimalTime, 120); }},
      {"distance trigger without a location", Noop,
       [](C& c) {
         // This row has to stay ahead of the two that call SetKnownLocation. That state is not
         // reset between rows, and with a location known the same command would succeed.
         c.m_eType = T(C::CMD_SET_DISTANCE_TRIGGER);
         c.m_bEnable = true;
         c.m_iDistance = 250;
       },
       false, {}, 0, {},
       [](const SBehaviourRecords& r) {
         EXPECT_FALSE(r.m_Rules.m_LocationRules.m_CentralLocation.m_bEnable);
         // 1000 is the distance the rules start with. Finding it unchanged shows that the refused
         // command did not leave its 250 behind while the trigger stayed off.
         EXPECT_EQ(r.m_Rules.m_LocationRules.m_CentralLocation.m_iDistance, 1000);
       }},
      {"distance trigger on", [](CCommandBoard& b) { b.SetKnownLocation(51.5, -0.25); },
       [](C& c) {
         c.m_eType = T(C::CMD_SET_DISTANCE_TRIGGER);
         c.m_bEnable = true;
         c.m_iDistance = 250;
       },
       true, {}, 6, {},
       [](const SBehaviourRecords& r) {
         const auto& centre = r.m_Rules.m_LocationRules.m_CentralLocation;
         EXPECT_TRUE(centre.m_bEnable);
         // The centre is the last known location and not something the command carries; the
         // distance is the command's. Switching on sends no event but distributes the rules, the 4
         // within the mask of 6.
         EXPECT_DOUBLE_EQ(centre.m_dLatitude, 51.5);
         EXPECT_DOUBLE_EQ(centre.m_dLongitude, -0.25);
         EXPECT_EQ(centre.m_iDistance, 250);
       }},
      {"distance trigger off",
       [](CCommandBoard& b) {
         b.SetKnownLocation(51.5, -0.25);
         b.ChangeRecords([](SBehaviourRecords& r) {
           r.m_Rules.m_LocationRules.m_CentralLocation.m_bEnable = true;
         });
       },
       [](C& c) {
         c.m_eType = T(C::CMD_SET_DISTANCE_TRIGGER);
         c.m_bEnable = false;
         // Sent on purpose in a command that switches off: the distance must be ignored, and the
         // check below still finds 1000. Off reports event 31 and saves without distributing the
         // rules.
         c.m_iDistance = 250;
       },
       true, {"31(0,0,)"}, 2, {},
       [](const SBehaviourRecords& r) {
         EXPECT_FALSE(r.m_Rules.m_LocationRules.m_CentralLocation.m_bEnable);
         EXPECT_EQ(r.m_Rules.m_LocationRules.m_CentralLocation.m_iDistance, 1000);
       }},
      {"vmd rectangle", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SET_VMD_RECTANGLE);
         c.m_iIndex = 1;
         c.m_bEnable = true;
         c.m_iZoneLeft = 10;
         c.m_iZoneRight = 20;
         c.m_iZoneTop = 30;
         c.m_iZoneBottom = 40;
       },
       true, {}, 6, {"ApplyVMDChannelParams(1)"},
       [](const SBehaviourRecords& r) {
         // The getter fills its references in the order left, right, top, bottom. The four bounds
         // differ from each other, so a swapped pair would show in the comparison.
         int l = 0, rt = 0, t = 0, b = 0;
         ASSERT_TRUE(r.m_Rules.GetVMDRectZone(1, l, rt, t, b));
         EXPECT_EQ(std::vector<int>({l, rt, t, b}), std::vector<int>({10, 20, 30, 40}));
       }},
      {"vmd rectangle the board refuses",
       [](CCommandBoard& b) { b.Refuse("ApplyVMDChannelParams"); },
       [](C& c) {
         c.m_eType = T(C::CMD_SET_VMD_RECTANGLE);
         c.m_iIndex = 1;
         c.m_bEnable = true;
         c.m_iZoneLeft = 10;
         c.m_iZoneRight = 20;
         c.m_iZoneTop = 30;
         c.m_iZoneBottom = 40;
       },
       false, {}, 0, {"ApplyVMDChannelParams(1)"},
       [](const SBehaviourRecords& r) {
         int l = 0, rt = 0, t = 0, b = 0;
         // The board was asked, as the row's call list says, and refused. Afterwards the rules
         // must hold no zone, or the saved rules would describe a detection area that the board
         // does not apply.
         EXPECT_FALSE(r.m_Rules.GetVMDRectZone(1, l, rt, t, b));
       }},
      {"vmd rectangle out of the frame", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SET_VMD_RECTANGLE);
         c.m_iIndex = 1;
         c.m_bEnable = true;
         // Left lies beyond right here (20 against 10). The empty call list shows that such a
         // rectangle is turned down before the board is asked to apply it.
         c.m_iZoneLeft = 20;
         c.m_iZoneRight = 10;
         c.m_iZoneTop = 30;
         c.m_iZoneBottom = 40;
       },
       false, {}, 0, {}, NoCheck},
      {"image sms", Noop, [](C& c) { c.m_eType = T(C::CMD_SEND_IMAGE_SMS); c.m_iIndex = 1; }, true,
       {}, 0, {"SendImageSMS(1)"}, NoCheck},
      {"send sms", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SEND_SMS);
         c.m_wsPhoneNumber = L"+4477";
         c.m_wsText = L"hi";
       },
       true, {}, 0, {"QueueSMSMessage(+4477,0,hi)"}, NoCheck},
      {"set media output stream", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SET_MEDIA_OUTPUT_STREAM);
         // No stream exists yet, so index 0 equals the count and adds the first one. The row after
         // this uses index 1 with the list still empty, which would leave a gap and is refused.
         c.m_iIndex = 0;
         c.m_bEnable = true;
         c.m_wsName = L"out";
         c.m_wsAddress = L"rtmp://127.0.0.1/live";
         c.m_wsUserName = L"u";
         c.m_wsPassword = L"p";
         c.m_iVideoChannel = 1;
         c.m_iAudioChannel = 0;
         c.m_eTransportProtocol = TLP_TCP;
       },
       true, {}, 6, {"ConnectMediaOutputStream(no provider,0)"},
       [](const SBehaviourRecords& r) {
         bool bEnable = false;
         std::wstring n, a, u, p;
         // The results start at values other than the expected ones, so a getter that returned
         // true without filling them would not pass for correct.
         int v = -1, au = -1;
         ETransportLayerProtocol e = TLP_ANY;
         ASSERT_TRUE(r.m_Rules.GetMediaOutputStreamParams(0, bEnable, n, a, u, p, v, au, e));
         EXPECT_TRUE(bEnable);
         EXPECT_EQ(a, L"rtmp://127.0.0.1/live");
         EXPECT_EQ(v, 1);
         EXPECT_EQ(e, TLP_TCP);
       }},
      {"set media output stream past the end", Noop,
       [](C& c) { c.m_eType = T(C::CMD_SET_MEDIA_OUTPUT_STREAM); c.m_iIndex = 1; }, false, {}, 0,
       {}, [](const SBehaviourRecords& r) { EXPECT_EQ(r.m_Rules.GetNumMediaOutputStreams(), 0); }},
      {"delete media output stream",
       [](CCommandBoard& b) {
         // Two streams are needed to tell deleting one row from clearing the list: after row 0
         // goes, one must remain. The connection is told to disconnect the same row with its
         // remove flag set.
         b.ChangeRecords([](SBehaviourRecords& r) {
           r.m_Rules.SetMediaOutputStream(0, true, L"a", L"x", L"", L"", 0, -1, TLP_ANY);
           r.m_Rules.SetMediaOutputStream(1, true, L"b", L"y", L"", L"", 0, -1, TLP_ANY);
         });
       },
       [](C& c) { c.m_eType = T(C::CMD_DELETE_MEDIA_OUTPUT_STREAM); c.m_iIndex = 0; }, true,
       {"38(0,0,)"}, 2, {"DisconnectStream(0,1)"},
       [](const SBehaviourRecords& r) { EXPECT_EQ(r.m_Rules.GetNumMediaOutputStreams(), 1); }},
      {"delete a media output stream there is not", Noop,
       [](C& c) { c.m_eType = T(C::CMD_DELETE_MEDIA_OUTPUT_STREAM); c.m_iIndex = 0; }, false, {},
       0, {}, NoCheck},
      {"delete all media output streams",
       [](CCommandBoard& b) {
         b.ChangeRecords([](SBehaviourRecords& r) {
           r.m_Rules.SetMediaOutputStream(0, true, L"a", L"x", L"", L"", 0, -1, TLP_ANY);
         });
       },
       [](C& c) { c.m_eType = T(C::CMD_DELETE_ALL_MEDIA_OUTPUT_STREAMS); }, true, {"39(0,0,)"}, 2,
       {"ClearOutputStreams()"},
       [](const SBehaviourRecords& r) { EXPECT_EQ(r.m_Rules.GetNumMediaOutputStreams(), 0); }},
      {"delete all media output streams when there are none", Noop,
       [](C& c) { c.m_eType = T(C::CMD_DELETE_ALL_MEDIA_OUTPUT_STREAMS); }, false, {}, 0, {},
       NoCheck},
      {"dynamic port value without a setter", Noop,
       [](C& c) { c.m_eType = T(C::CMD_SET_DYNAMIC_PORT_VALUE); c.m_wsName = L"siren"; }, false,
       {}, 0, {}, NoCheck},
      {"vmd output port", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SET_VMD_OUTPUT_PORT);
         c.m_iVideoChannel = 1;
         c.m_iIndex = 2;
         c.m_iValue = 1;
       },
       true, {}, 0, {"SetVMDOutputPort(1,2,1)"}, NoCheck},
      {"camera power port", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SET_CAMERA_POWER_OUTPUT_PORT);
         c.m_iVideoChannel = 1;
         c.m_iIndex = 3;
         c.m_iValue = 1;
       },
       true, {}, 6, {},
       [](const SBehaviourRecords& r) {
         // Port and value start at -1, so finding 3 and 1 proves that they were read back from
         // channel 1. The following row names channel 2, one past the fixture's two, and nothing
         // is stored or saved.
         int p = -1, v = -1;
         ASSERT_TRUE(r.m_Rules.GetVideoCameraPowerPort(1, p, v));
         EXPECT_EQ(p, 3);
         EXPECT_EQ(v, 1);
       }},
      {"camera power port of no channel", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SET_CAMERA_POWER_OUTPUT_PORT);
         c.m_iVideoChannel = 2;
         c.m_iIndex = 3;
       },
       false, {}, 0, {}, NoCheck},
      {"frame rotation", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SET_VIDEO_FRAME_ROTATION);
         c.m_iIndex = 1;
         c.m_iValue = 180;
       },
       true, {}, 0, {"SetVideoFrameRotation(1,180)"}, NoCheck},
      {"sleep minutes", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SLEEP_MINUTES);
         c.m_iValue = 30;
         // The limit reaches the operation as a number: 3 here, and 2 for the complete shutdown of
         // the next row. Going to sleep changes no record, hence the update mask of 0.
         c.m_eOperationLimit = DOL_WIRELESS_MODEMS_DISABLED;
       },
       true, {}, 0, {"ProcessSleepMinutesCommand(30,3)"}, NoCheck},
      {"sleep until", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SLEEP_UNTIL);
         c.m_wsTime = L"2026/12/19 06:00:00";
         c.m_eOperationLimit = DOL_COMPLETE_SHUTDOWN;
       },
       true, {}, 0, {"ProcessSleepUntilCommand(2026/12/19 06:00:00,2)"}, NoCheck},
      {"sleep indefinitely, shut down", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SLEEP_INDEFINITELY);
         c.m_eOperationLimit = DOL_COMPLETE_SHUTDOWN;
       },
       true, {}, 0, {"SleepIndefinitely()"}, NoCheck},
      {"sleep indefinitely, modems off", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SLEEP_INDEFINITELY);
         // The limit decides what an endless sleep means. A complete shutdown calls the board's
         // SleepIndefinitely, while this one just switches the modems off and leaves the device
         // running.
         c.m_eOperationLimit = DOL_WIRELESS_MODEMS_DISABLED;
       },
       true, {}, 0, {"EnableModems(0)"}, NoCheck},
      {"minimal battery power", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SET_MINIMAL_PARTIAL_BATTERY_POWER);
         c.m_bEnable = true;
         c.m_dValue = 0.25;
       },
       true, {"20(0,0,)"}, 2, {},
       [](const SBehaviourRecords& r) {
         double d = 0;
         EXPECT_TRUE(r.m_Rules.GetMinPartialBatteryPower(d));
         EXPECT_DOUBLE_EQ(d, 0.25);
       }},
      {"minimal battery power off",
       [](CCommandBoard& b) {
         // A limit has to exist for the check to mean something: after the command the getter must
         // return false, although 0.4 was stored before. Setting reports event 20 and removing
         // event 21.
         b.ChangeRecords([](SBehaviourRecords& r) { r.m_Rules.SetMinPartialBatteryPower(0.4); });
       },
       [](C& c) { c.m_eType = T(C::CMD_SET_MINIMAL_PARTIAL_BATTERY_POWER); c.m_bEnable = false; },
       true, {"21(0,0,)"}, 2, {},
       [](const SBehaviourRecords& r) {
         double d = 0;
         EXPECT_FALSE(r.m_Rules.GetMinPartialBatteryPower(d));
       }},
      {"minimum temperature of a listed thermometer", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SET_MINIMUM_TEMPERATURE);
         c.m_bEnable = true;
         c.m_wsName = L"Engine";
         // A negative limit is an ordinary value and reaches the event unchanged, as
         // "41(-1,-5,Engine)". The leading -1 is the event's index; the thermometer is told by its
         // name.
         c.m_iValue = -5;
       },
       true, {"41(-1,-5,Engine)"}, 6, {},
       [](const SBehaviourRecords& r) {
         int i = 0;
         EXPECT_TRUE(r.m_Rules.GetMinTemperature(L"Engine", i));
         EXPECT_EQ(i, -5);
       }},
      {"maximum temperature of a listed thermometer", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SET_MAXIMUM_TEMPERATURE);
         c.m_bEnable = true;
         c.m_wsName = L"Engine";
         c.m_iValue = 90;
       },
       true, {"43(-1,90,Engine)"}, 6, {},
       [](const SBehaviourRecords& r) {
         int i = 0;
         EXPECT_TRUE(r.m_Rules.GetMaxTemperature(L"Engine", i));
         EXPECT_EQ(i, 90);
       }},
      {"minimum temperature no thermometer takes", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SET_MINIMUM_TEMPERATURE);
         c.m_bEnable = true;
         c.m_wsName = L"Cabin";
         c.m_iValue = 5;
       },
       false, {}, 0, {},
       [](const SBehaviourRecords& r) {
         // The count of 1 shows that a name missing from the list is refused and not quietly added
         // as a new entry.
         EXPECT_EQ(r.m_Rules.m_TemperatureLimits.m_vLimits.size(), 1u);
       }},
      {"minimum temperature removed",
       [](CCommandBoard& b) {
         b.ChangeRecords(
             [](SBehaviourRecords& r) { r.m_Rules.SetMinTemperature(L"Engine", -5, false); });
       },
       [](C& c) {
         c.m_eType = T(C::CMD_SET_MINIMUM_TEMPERATURE);
         c.m_bEnable = false;
         c.m_wsName = L"Engine";
       },
       true, {"42(-1,0,Engine)"}, 6, {},
       [](const SBehaviourRecords& r) {
         int i = 0;
         EXPECT_FALSE(r.m_Rules.GetMinTemperature(L"Engine", i));
       }},
      {"maximum temperature removed",
       [](CCommandBoard& b) {
         b.ChangeRecords(
             [](SBehaviourRecords& r) { r.m_Rules.SetMaxTemperature(L"Engine", 90, false); });
       },
       [](C& c) {
         c.m_eType = T(C::CMD_SET_MAXIMUM_TEMPERATURE);
         c.m_bEnable = false;
         c.m_wsName = L"Engine";
       },
       true, {"44(-1,0,Engine)"}, 6, {}, NoCheck},
      {"maximum temperature removed when none was set", Noop,
       [](C& c) {
         // The earlier rows' limits were removed at the end of their turn, so there is nothing to
         // take away here. A removal that changes nothing counts as not done and causes neither
         // event nor save.
         c.m_eType = T(C::CMD_SET_MAXIMUM_TEMPERATURE);
         c.m_bEnable = false;
         c.m_wsName = L"Engine";
       },
       false, {}, 0, {}, NoCheck},
      {"timezone", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_SET_TIMEZONE);
         c.m_wsName = L"Europe/Athens";
         c.m_bDaylightSaving = true;
         c.m_iValue = 120;
       },
       true, {}, 6, {},
       [](const SBehaviourRecords& r) {
         EXPECT_EQ(r.m_Rules.m_TimeSync.m_wsZoneName, L"Europe/Athens");
         EXPECT_TRUE(r.m_Rules.m_TimeSync.m_bDaylightSaving);
         EXPECT_EQ(r.m_Rules.m_TimeSync.m_iZoneOffsetMinutes, 120);
       }},
      {"allow user device access", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_ALLOW_USER_DEVICE_ACCESS);
         c.m_bEnable = true;
         c.m_iSourceDeviceID = 12;
         // The request does arrive at the access operation, yet the row expects false: the base
         // board's own answer is passed on, and it is 0. The withdrawal in the next row does not
         // reach the operation at all.
         c.m_wsName = L"anna";
       },
       false, {}, 0, {"RequestAccessPermission(12,anna)"}, NoCheck},
      {"allow user device access withdrawn", Noop,
       [](C& c) {
         c.m_eType = T(C::CMD_ALLOW_USER_DEVICE_ACCESS);
         c.m_bEnable = false;
         c.m_iSourceDeviceID = 12;
       },
       false, {}, 0, {}, NoCheck},
  };
  for (const SRow& row : aRows) {
    SCOPED_TRACE(row.szName);
    // The preparation runs before Forget, so the changes it makes to the records or to the board's
    // answers are not mistaken for effects of the command.
    if (row.fnBefore) row.fnBefore(m_board);
    Forget();
    C command = Command(C::CMD_NONE);
    row.fnFill(command);
    // The copy is made after fnBefore, so it contains whatever the row prepared. Putting it back
    // undoes the command alone, which is why the prepared rules are cleared one by one further
    // down.
    const SBehaviourRecords before = [&] {
      SBehaviourRecords r;
      m_board.ReadRecords([&](const SBehaviourRecords& now) { r = now; });
      return r;
    }();
    EXPECT_EQ(m_board.HandleCommand(nullptr, command) != 0, row.bDone);
    EXPECT_EQ(Monitor().DeviceEvents(), row.vEvents);
    EXPECT_EQ(Updates(), row.uUpdates);
    EXPECT_EQ(AllCalls(), row.vCalls);
    // Tells a refusal by the command's own code from a command that nobody handles: both return 0,
    // but the second would leave this warning.
    EXPECT_EQ(m_hub.Logger().Count("Unimplemented device command"), 0);
    if (row.fnCheck) m_board.ReadRecords(row.fnCheck);
    // Back to the fixture's records and answers for the next row.
    m_board.ChangeRecords([&](SBehaviourRecords& r) { r = before; });
    // Undoes the Refuse calls of the two refusal rows. Without this each later row that uses the
    // same board call would fail as well.
    m_board.Accept("ApplyVMDChannelParams");
    m_board.Accept("RestartSystem");
    m_board.ChangeRecords([](SBehaviourRecords& r) {
      r.m_Rules.m_MotionDetectionRules = CCaptureDeviceRules().m_MotionDetectionRules;
      // Has to follow the line above it, which brings in motion rules from a default-constructed
      // object that was not sized for this fixture's two video channels. The zones of later rows
      // need both channels to exist.
      r.m_Rules.SetNumVideoChannels(2);
      r.m_Rules.m_MediaStreamRules.DeleteAllMediaOutputStreams();
      r.m_Rules.UnsetMinPartialBatteryPower();
      r.m_Rules.UnsetMinTemperature(L"Engine");
      r.m_Rules.UnsetMaxTemperature(L"Engine");
      r.m_Rules.m_LocationRules = CCaptureDeviceRules::SLocationRules();
    });
  }
}

// The same commands as a monitor writes them: each field is read from its
// element and reaches the row's change.
TEST_F(CommandHandling, CommandsReadFromTheirDocumentsChangeWhatTheirElementsSay) {
  // This covers the way from text to effect: the document is parsed, FromXML fills the command and
  // the board carries it out. Attributes and elements are given apart because some commands, such
  // as the VMD rectangle, keep their values in attributes.
  struct SCase {
    const wchar_t* wszType;
    const wchar_t* wszAttributes;
    const wchar_t* wszElements;
    std::vector<std::string> vEvents;
    unsigned int uUpdates;
    std::vector<std::string> vCalls;
    std::function<void(const SBehaviourRecords&)> fnCheck;
  };
  const SCase aCases[] = {
      {L"Set VMD Rectangle",
       L" vrx:XStart=\"10\" vrx:XEnd=\"20\" vrx:YStart=\"30\" vrx:YEnd=\"40\"",
       L"<vrx:Index>1</vrx:Index><vrx:Enable>true</vrx:Enable>", {}, 6,
       {"ApplyVMDChannelParams(1)"},
       [](const SBehaviourRecords& r) {
         int l = 0, rt = 0, t = 0, b = 0;
         ASSERT_TRUE(r.m_Rules.GetVMDRectZone(1, l, rt, t, b));
         EXPECT_EQ(std::vector<int>({l, rt, t, b}), std::vector<int>({10, 20, 30, 40}));
       }},
      {L"Set Target Phone Entry", L"",
       L"<vrx:Index>0</vrx:Index><vrx:Name>Ops</vrx:Name><vrx:PhoneNumber>+3069</vrx:PhoneNumber>"
       L"<vrx:SendImage>true</vrx:SendImage>",
       {}, 3, {},
       [](const SBehaviourRecords& r) {
         EXPECT_EQ(r.m_Status.m_vPhoneTargets[0].m_wsName, L"Ops");
         EXPECT_EQ(r.m_Status.m_vPhoneTargets[0].m_wsPhoneNumber, L"+3069");
         EXPECT_TRUE(r.m_Status.m_vPhoneTargets[0].m_bSendImage);
       }},
      {L"Set minimal time between messages", L"", L"<vrx:Time>300</vrx:Time>", {"55(0,300,)"}, 2,
       {}, [](const SBehaviourRecords& r) { EXPECT_EQ(r.m_Rules.m_SMSRules.m_iMinimalTime, 300); }},
      {L"Set Restart Period", L"", L"<vrx:RestartPeriod>6</vrx:RestartPeriod>", {"63(0,6,)"}, 2,
       {}, [](const SBehaviourRecords& r) { EXPECT_EQ(r.m_Status.m_iRestartPeriod, 6); }},
      {L"Text Message", L"",
       L"<vrx:Name>Desk</vrx:Name><vrx:Text>Go north</vrx:Text><vrx:Publish>true</vrx:Publish>",
       {"50(0,0,Desk: Go north)"}, 0, {"HandleTextMessage(79)"}, nullptr},
      {L"Sleep Indefinitely", L"",
       L"<vrx:OperationLimit>Wireless Modems Disabled</vrx:OperationLimit>", {}, 0,
       {"EnableModems(0)"}, nullptr},
      {L"Set Maximum Temperature", L"",
       L"<vrx:Enable>true</vrx:Enable><vrx:Name>Engine</vrx:Name><vrx:Value>70</vrx:Value>",
       {"43(-1,70,Engine)"}, 6, {},
       [](const SBehaviourRecords& r) {
         int i = 0;
         EXPECT_TRUE(r.m_Rules.GetMaxTemperature(L"Engine", i));
         EXPECT_EQ(i, 70);
       }},
      {L"Set Timezone", L"",
       L"<vrx:Name>Asia/Tokyo</vrx:Name><vrx:Minutes>540</vrx:Minutes><vrx:DST>false</vrx:DST>",
       {}, 6, {},
       [](const SBehaviourRecords& r) {
         EXPECT_EQ(r.m_Rules.m_TimeSync.m_wsZoneName, L"Asia/Tokyo");
         EXPECT_EQ(r.m_Rules.m_TimeSync.m_iZoneOffsetMinutes, 540);
         EXPECT_FALSE(r.m_Rules.m_TimeSync.m_bDaylightSaving);
       }},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(ToNarrow(c.wszType));
    // Unlike the table above, nothing is restored between these cases, so their changes pile up in
    // the records. Each check reads just the fields its own document sets; a new case must not
    // rely on fixture values that an earlier one replaced.
    Forget();
    // The namespace comes from the program's own constant, so the elements are found whatever its
    // value is. The type is given in words, as "Set Timezone", and it is FromXML that turns it
    // into the enum.
    const std::wstring wsText = std::wstring(L"<vrx:CaptureDeviceCommand xmlns:vrx=\"") +
                                mu::g_wszSystemNamespaceURI + L"\" vrx:Type=\"" + c.wszType +
                                L"\" vrx:DeviceID=\"7\"" + c.wszAttributes + L">" +
                                c.wszElements + L"</vrx:CaptureDeviceCommand>";
    CEasyXML document;
    CEasyXMLNode xnCommand = document.LoadFromText(wsText.c_str());
    ASSERT_TRUE(xnCommand.IsValid());
    C command;
    ASSERT_TRUE(command.FromXML(xnCommand));
    EXPECT_NE(m_board.HandleCommand(nullptr, command), 0);
    EXPECT_EQ(Monitor().DeviceEvents(), c.vEvents);
    EXPECT_EQ(Updates(), c.uUpdates);
    EXPECT_EQ(AllCalls(), c.vCalls);
    if (c.fnCheck) m_board.ReadRecords(c.fnCheck);
  }
  // The restart period of 6 used above leaves a restart job in the hub's scheduler. A period of 0
  // takes it out again before the fixture goes.
  C stop = Command(C::CMD_SET_RESTART_PERIOD);
  stop.m_iValue = 0;
  m_board.HandleCommand(nullptr, stop);
}

TEST_F(CommandHandling, TheMinimalBatteryPowerEventCarriesTheFraction) {
  C command = Command(C::CMD_SET_MINIMAL_PARTIAL_BATTERY_POWER);
  command.m_bEnable = true;
  command.m_dValue = 0.35;
  m_board.HandleCommand(nullptr, command);
  // An exact comparison is right here, as the fraction is only copied from the command into the
  // event. The text form of the event could not show it.
  EXPECT_EQ(Monitor().EventReals(), std::vector<double>({0.35}));
}

TEST_F(CommandHandling, SleepIndefinitelyWithAnotherLimitWarnsAndDoesNotSleep) {
  for (EDeviceOperationLimit eLimit : {DOL_NORMAL_OPERATION, DOL_UNDEFINED}) {
    Forget();
    C command = Command(C::CMD_SLEEP_INDEFINITELY);
    command.m_eOperationLimit = eLimit;
    EXPECT_EQ(m_board.HandleCommand(nullptr, command), 0);
    EXPECT_TRUE(AllCalls().empty());
    // The text ends in the number of the refused limit, so each round looks for its own message.
    // Forget at the top of the loop keeps the count at one.
    const std::string sText = "Invalid sleep operation limit: " + std::to_string(eLimit);
    ASSERT_EQ(m_hub.Logger().Count(sText), 1) << m_hub.Logger().Dump();
    EXPECT_EQ(m_hub.Logger().Find(sText)[0].iSeverity, IBaseLogger::Warning);
  }
}

TEST_F(CommandHandling, DynamicPortValueReachesTheRegisteredSetterByName) {
  struct CSetter : ISetPortValueByName {
    bool SetPortValue(const wchar_t* wszName, int iValue) override {
      m_vCalls.push_back(ToNarrow(wszName) + "=" + std::to_string(iValue));
      return m_bAnswer;
    }
    std::vector<std::string> m_vCalls;
    bool m_bAnswer = true;
  } setter;
  // The board is given the address of a local object. It must be unregistered before the test
  // ends, because the board lives on until the fixture is destroyed.
  m_board.SetPortValueByName(&setter);
  C command = Command(C::CMD_SET_DYNAMIC_PORT_VALUE);
  command.m_wsName = L"siren";
  command.m_iValue = 1;
  EXPECT_NE(m_board.HandleCommand(nullptr, command), 0);
  setter.m_bAnswer = false;
  EXPECT_EQ(m_board.HandleCommand(nullptr, command), 0);
  // Two equal entries mean that the setter was asked both times: its refusal decides the second
  // result, and a failed call is not held back or repeated.
  EXPECT_EQ(setter.m_vCalls, std::vector<std::string>({"siren=1", "siren=1"}));
  EXPECT_EQ(Updates(), 0u);
  m_board.SetPortValueByName(nullptr);
}

// ---- Maximal packet data size and the clock -------------------------------------------------

TEST_F(CommandHandling, MaximalPacketDataSizeTakesOnly300To1000AndTellsTheHub) {
  struct SCase {
    int iSize;
    bool bTaken;
  };
  // Both ends of the range are included: 300 and 1000 pass, 299 and 1001 do not. The -300 would
  // slip through if the size were compared by magnitude, and 640 at the end shows that refusals do
  // not block a later valid size.
  const SCase aCases[] = {{299, false}, {300, true}, {1000, true}, {1001, false},
                          {1300, false}, {0, false}, {-300, false}, {640, true}};
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.iSize);
    Forget();
    // Read anew in each round because accepted sizes stay in force. When 1001 is refused the
    // device must still hold the 1000 of the round before, not the size it started with.
    const int iBefore = m_board.CopyDeviceStatus().m_iMaxPacketDataSize;
    const unsigned int uHubBefore = m_hub->GetMaxPacketDataSize();
    C command = Command(C::CMD_SET_MAXIMAL_PACKET_DATA_SIZE);
    command.m_iValue = c.iSize;
    EXPECT_EQ(m_board.HandleCommand(nullptr, command) != 0, c.bTaken);
    if (c.bTaken) {
      EXPECT_EQ(Monitor().DeviceEvents(), std::vector<std::string>({"40(0," + I(c.iSize) + ",)"}));
      EXPECT_EQ(m_board.CopyDeviceStatus().m_iMaxPacketDataSize, c.iSize);
      // The status and the hub each keep the size and have to agree; otherwise the device would
      // report one limit while its hub works with another.
      EXPECT_EQ(m_hub->GetMaxPacketDataSize(), static_cast<unsigned int>(c.iSize));
      EXPECT_EQ(Updates(), 3u);
    } else {
      EXPECT_TRUE(Monitor().DeviceEvents().empty());
      EXPECT_EQ(m_board.CopyDeviceStatus().m_iMaxPacketDataSize, iBefore);
      EXPECT_EQ(m_hub->GetMaxPacketDataSize(), uHubBefore);
      EXPECT_EQ(Updates(), 0u);
    }
  }
}

// The first time names 30 February, a date that does not exist, so the command must fail before
// any action reaches the machine. The second is valid, and its event carries the text just as the
// command gave it.
TEST_F(CommandHandling, DeviceTimeSetIsReportedOnlyWhenTheHubTookTheTime) {
  C command = Command(C::CMD_SET_TIME);
  command.m_wsTime = L"2026/02/30 10:00:00";
  EXPECT_EQ(m_board.HandleCommand(nullptr, command), 0);
  EXPECT_TRUE(Monitor().DeviceEvents().empty());
  EXPECT_TRUE(vrxtest::Recorder().Actions().empty());

  command.m_wsTime = L"2026/12/18 10:00:00";
  EXPECT_NE(m_board.HandleCommand(nullptr, command), 0);
  EXPECT_EQ(Monitor().DeviceEvents(), std::vector<std::string>({"29(0,0,2026/12/18 10:00:00)"}));
  // The clock was set through the machine seam.
  const std::vector<std::string> vActions = vrxtest::Recorder().Actions();
  // Setting the clock takes two recorded actions. The first is merely counted, and the second is
  // checked by its text, in which the date is written with dashes instead of slashes.
  ASSERT_EQ(vActions.size(), 2u);
  EXPECT_EQ(vActions[1], "rtc 2026-12-18 10:00:00");
}

// ---- Restart period -------------------------------------------------------------------------

TEST_F(CommandHandling, RestartPeriodReplacesTheRestartJobAndReportsThePeriod) {
  IScheduler* pScheduler = m_hub->GetScheduler();
  ASSERT_NE(pScheduler, nullptr);
  // A job is looked up by its method and object. The cast to the base class is needed so that the
  // pointer is the one belonging to that method's class and can match the queued job.
  auto Pending = [&] {
    return pScheduler->FindTask(nullptr, &CCaptureDeviceBehaviorBase::RestartSystemTime,
                                static_cast<CCaptureDeviceBehaviorBase*>(&m_board), 0);
  };
  // FindTask says whether there is a job but not how many, so the printed queue is searched for
  // the job's name. Starting each search one character after the last hit keeps it from finding
  // the same place again.
  auto Jobs = [&] {
    char szQueue[4096] = {};
    pScheduler->PrintQueue(szQueue, sizeof(szQueue));
    std::string s(szQueue);
    int iCount = 0;
    for (size_t u = s.find("restart device"); u != std::string::npos;
         u = s.find("restart device", u + 1))
      ++iCount;
    return iCount;
  };
  C command = Command(C::CMD_SET_RESTART_PERIOD);
  command.m_iValue = 24;
  EXPECT_NE(m_board.HandleCommand(nullptr, command), 0);
  EXPECT_TRUE(Pending());
  EXPECT_EQ(m_board.CopyDeviceStatus().m_iRestartPeriod, 24);
  EXPECT_EQ(Monitor().DeviceEvents(), std::vector<std::string>({"63(0,24,)"}));
  EXPECT_EQ(Updates(), 2u);
  // A second period replaces the job.
  command.m_iValue = 12;
  m_board.HandleCommand(nullptr, command);
  // After 24 and then 12 exactly one job may be queued. If the first were left in place, the
  // device would also restart at the old period.
  EXPECT_EQ(Jobs(), 1);
  // 0 removes it and schedules none.
  Forget();
  command.m_iValue = 0;
  EXPECT_NE(m_board.HandleCommand(nullptr, command), 0);
  EXPECT_FALSE(Pending());
  EXPECT_EQ(Monitor().DeviceEvents(), std::vector<std::string>({"63(0,0,)"}));
  // A negative period changes nothing.
  command.m_iValue = 5;
  m_board.HandleCommand(nullptr, command);
  Forget();
  command.m_iValue = -1;
  // A period of 5 was set just before, so there is a job and a value that could be damaged. Both
  // must survive the refused -1.
  EXPECT_EQ(m_board.HandleCommand(nullptr, command), 0);
  EXPECT_TRUE(Pending());
  EXPECT_EQ(m_board.CopyDeviceStatus().m_iRestartPeriod, 5);
  EXPECT_TRUE(Monitor().DeviceEvents().empty());
  EXPECT_EQ(Updates(), 0u);
  // Leaves no restart job behind in the scheduler when the fixture takes the board down.
  command.m_iValue = 0;
  m_board.HandleCommand(nullptr, command);
}

// ---- Text messages --------------------------------------------------------------------------

TEST_F(CommandHandling, TextMessageGoesToTheBoardAndIsPublishedWithItsSenderName) {
  struct SCase {
    const wchar_t* wszName;
    bool bPublish;
    std::vector<std::string> vEvents;
  };
  // The board receives the text in all three cases; publishing decides just about the event. A
  // sender's name is put in front with a colon, and an empty name adds neither name nor colon.
  const SCase aCases[] = {
      {L"", true, {"50(0,0,Road closed)"}},
      {L"Dispatch", true, {"50(0,0,Dispatch: Road closed)"}},
      {L"Dispatch", false, {}},
  };
  for (const SCase& c : aCases) {
    Forget();
    C command = Command(C::CMD_TEXT_MESSAGE);
    command.m_wsName = c.wszName;
    command.m_wsText = L"Road closed";
    command.m_bPublish = c.bPublish;
    m_board.HandleCommand(nullptr, command);
    EXPECT_EQ(m_board.Calls(), std::vector<std::string>({"HandleTextMessage(79)"}));
    EXPECT_EQ(Monitor().DeviceEvents(), c.vEvents);
  }
}

// ---- Dispatch to the other themes -----------------------------------------------------------

TEST_F(CommandHandling, ChannelCommandsGoToTheirChannelTypesStreamParameters) {
  // Each of these 18 types is tried on each of the 12 channel types below, 216 combinations in
  // all. What is checked is the choice by channel type; the command type is passed through for the
  // stream operation to deal with.
  const C::ECommandType aTypes[] = {
      C::CMD_START_STREAMING,        C::CMD_STOP_STREAMING,
      C::CMD_SET_BIT_RATE,           C::CMD_SET_FRAME_RATE,
      C::CMD_SET_IMAGE_SIZE,         C::CMD_SET_CHANNEL_NAME,
      C::CMD_SET_INTERLACE,          C::CMD_SET_SAMPLE_RATE,
      C::CMD_SET_NUMBER_OF_CHANNELS, C::CMD_SET_CHANNEL_ATTRIBUTES,
      C::CMD_ENABLE_CHANNEL,         C::CMD_RESTART_CHANNEL,
      C::CMD_REFRESH_ENCODER,        C::CMD_START_STREAMING_MULTIPLE_CHANNELS,
      C::CMD_SET_DEFAULT_CHANNEL_INDEX, C::CMD_SET_CHANNEL_CONTROL_VALUE,
      C::CMD_SET_ENCODER_CONTROL_VALUE, C::CMD_SET_BAUD_RATE,
  };
  // A null name marks a channel type without parameters to change. Such a command returns 0
  // quietly: no operation is called and nothing is logged, unlike the commands that are
  // unimplemented.
  const std::pair<ESourceChannelType, const char*> aChannels[] = {
      {SCT_VIDEO, "ChangeVideo"},         {SCT_AUDIO, "ChangeAudio"},
      {SCT_AUDIO_OUT, "ChangeAudioOut"},  {SCT_ECG_STREAM, "ChangeECG"},
      {SCT_DIAGNOSTIC_STREAM, "ChangeDiagnostic"}, {SCT_GENERAL, "ChangeGeneral"},
      {SCT_TEMPERATURE, "ChangeTemperature"},      {SCT_SERIAL_PORT, "ChangeSerialPort"},
      {SCT_PLAYBACK_VIDEO, nullptr},      {SCT_UNDEFINED, nullptr},
      {SCT_SERIAL_PORT_OUT, nullptr},     {SCT_VIDEO_OUT, nullptr},
  };
  for (C::ECommandType eType : aTypes) {
    for (const auto& channel : aChannels) {
      SCOPED_TRACE(std::to_string(eType) + " on channel type " + std::to_string(channel.first));
      Forget();
      C command = Command(eType);
      command.m_eMediaType = channel.first;
      command.m_iIndex = 1;
      // The answer 5 is chosen because it differs from the log's usual 1. Getting it back shows
      // that the operation's own result is returned and not merely a yes.
      m_board.Log().Script(channel.second ? channel.second : "", 5);
      const int iResult = m_board.HandleCommand(nullptr, command);
      if (channel.second) {
        EXPECT_EQ(iResult, 5);
        EXPECT_EQ(m_board.Log().Calls(),
                  std::vector<std::string>({std::string(channel.second) + "(" + I(eType) + "," +
                                            I(channel.first) + ",1)"}));
      } else {
        EXPECT_EQ(iResult, 0);
        EXPECT_TRUE(m_board.Log().Calls().empty());
      }
      EXPECT_TRUE(m_hub.Logger().Messages().empty());
      EXPECT_TRUE(Monitor().DeviceEvents().empty());
    }
  }
}

TEST_F(CommandHandling, HandOverCommandsCallTheirThemesOperationWithTheCommandsFields) {
  struct SCase {
    C::ECommandType eType;
    std::string sCall;
  };
  // The fields filled in below mostly have different values, so an argument taken from the wrong
  // field changes the expected text. MoveCamera(3,45,6,700), for example, is index, angle, speed
  // and time in that order.
  const SCase aCases[] = {
      {C::CMD_SET_VMD_SPACIAL_THRESHOLD, "ChangeVideo(88,2,3)"},
      {C::CMD_SET_VMD_LIGHT_THRESHOLD, "ChangeVideo(89,2,3)"},
      {C::CMD_ENABLE_VMD, "ChangeVideo(90,2,3)"},
      {C::CMD_SET_PORT_VALUE, "ChangeOutputPort(12,2,3)"},
      {C::CMD_SET_OUTPUT_PORT_NAME, "ChangeOutputPort(15,2,3)"},
      {C::CMD_SET_INPUT_PORT_NAME, "ChangeInputPort(16,2,3)"},
      {C::CMD_MOVE_CAMERA, "MoveCamera(3,45,6,700)"},
      {C::CMD_SAVE_CAMERA_LOCATION, "SaveCameraLocation(3,4)"},
      {C::CMD_MOVE_CAMERA_TO_LOCATION, "MoveToCameraLocation(3,4)"},
      {C::CMD_ZOOM_CAMERA, "ZoomCamera(3,2,700)"},
      {C::CMD_SET_CAMERA_LOCATION_NAME, "SetCameraLocationName(3,4,gate)"},
      {C::CMD_EMPTY_LOCATIONS_LIST, "EmptyCameraLocationsList(3)"},
      {C::CMD_FOCUS, "FocusCamera(3,1,700)"},
      {C::CMD_SET_IRIS, "SetCameraIris(3,3,700)"},
      {C::CMD_DISPLAY_CAMERA_MENU, "DisplayPTZCameraMenu(3)"},
      {C::CMD_GO_TO_PRESET_NUMBER, "GoToCameraPresetNumber(3,9)"},
      {C::CMD_SET_GEO_FENCES, "HandleSetGeofencesCommand(<fences/>,9)"},
  };
  // The data size given below is 9, the length of this text without its terminator, and the log
  // prints exactly that many bytes.
  char szFences[] = "<fences/>";
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.sCall);
    Forget();
    C command = Command(c.eType);
    command.m_eMediaType = SCT_AUDIO;  // these never switch on it
    command.m_iIndex = 3;
    command.m_iAngle = 45;
    command.m_iSpeed = 6;
    command.m_iTimeInMilliseconds = 700;
    command.m_iLocationIndex = 4;
    command.m_wsName = L"gate";
    command.m_iValue = 9;
    command.m_eZoomDirection = C::ZOOM_OUT;
    command.m_eFocusDirection = C::FOCUS_NEAR;
    command.m_eIrisDirection = C::IRIS_AUTOMATIC;
    command.m_pExtraData = szFences;
    command.m_iExtraDataSize = 9;
    // 1 is the log's answer for names that were not scripted, passed back unchanged. None of these
    // commands saves or distributes here, as that is left to the operation it calls.
    EXPECT_EQ(m_board.HandleCommand(nullptr, command), 1);
    EXPECT_EQ(m_board.Log().Calls(), std::vector<std::string>({c.sCall}));
    EXPECT_EQ(Updates(), 0u);
  }
}

TEST_F(CommandHandling, CameraPresetCommandsSaveAndDistributeTheStatusOnlyWhenTheCameraTookThem) {
  struct SCase {
    C::ECommandType eType;
    const char* szOperation;
    std::string sCall;
  };
  const SCase aCases[] = {
      {C::CMD_SET_CAMERA_PRESET_NAME, "SetPTZPresetName", "SetPTZPresetName(2,5,door)"},
      {C::CMD_REMOVE_CAMERA_PRESET, "RemovePTZPreset", "RemovePTZPreset(2,5)"},
      {C::CMD_EMPTY_CAMERA_PRESETS_LIST, "EmptyCameraPresetsList", "EmptyCameraPresetsList(2)"},
      {C::CMD_SET_DEFAULT_CAMERA_LOCATION, "SetDefaultCameraLocation",
       "SetDefaultCameraLocation(2,1,60)"},
  };
  for (const SCase& c : aCases) {
    // Both answers are tried for each command. With 1 the status is distributed and saved, giving
    // 3; with 0 nothing may follow, since the camera did not take the change.
    for (int iAnswer : {1, 0}) {
      SCOPED_TRACE(c.sCall + " answering " + I(iAnswer));
      Forget();
      // Scripted in each round because the answer outlives Forget; a 0 left from the round before
      // would otherwise still be in force.
      m_board.Log().Script(c.szOperation, iAnswer);
      C command = Command(c.eType);
      command.m_iIndex = 2;
      command.m_iValue = 5;
      command.m_wsName = L"door";
      command.m_iLocationIndex = 1;
      command.m_iTime = 60;
      EXPECT_EQ(m_board.HandleCommand(nullptr, command), iAnswer);
      EXPECT_EQ(m_board.Log().Calls(), std::vector<std::string>({c.sCall}));
      EXPECT_EQ(Updates(), iAnswer ? 3u : 0u);
    }
  }
}

TEST_F(CommandHandling, CommandsServedElsewhereAreLoggedAsUnimplementedAndChangeNothing) {
  // Plain numbers are used so that values without a usable name can be sent too, such as -4. A
  // type that gains an implementation has to leave this list, or the test fails for the missing
  // warning.
  const int aTypes[] = {0,  13, 14, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,  45,
                        53, 57, 58, 59, 72, 93, 96, 99, 101, 103, 110, -4};
  const CCaptureDeviceStatus statusBefore = m_board.CopyDeviceStatus();
  for (int iType : aTypes) {
    SCOPED_TRACE(iType);
    Forget();
    C command = Command(static_cast<C::ECommandType>(iType));
    // With the video type set, a command that wrongly entered the dispatch by channel type would
    // reach the video operation and show in the call log.
    command.m_eMediaType = SCT_VIDEO;
    EXPECT_EQ(m_board.HandleCommand(nullptr, command), 0);
    const auto vFound = m_hub.Logger().Find("Unimplemented device command");
    ASSERT_EQ(vFound.size(), 1u) << m_hub.Logger().Dump();
    EXPECT_EQ(vFound[0].iSeverity, IBaseLogger::Warning);
    EXPECT_TRUE(AllCalls().empty());
    EXPECT_TRUE(Monitor().DeviceEvents().empty());
    EXPECT_EQ(Updates(), 0u);
  }
  EXPECT_EQ(m_board.CopyDeviceStatus().m_wsName, statusBefore.m_wsName);
}

// ---- Diagnostic information -----------------------------------------------------------------

TEST_F(CommandHandling, DiagnosticInformationGoesToTheAskingMonitorOnlyWithBytes) {
  C command = Command(C::CMD_REQUEST_DIAGNOSTIC_INFORMATION);
  command.m_iIndex = 1;
  // Nothing to report.
  EXPECT_EQ(m_board.HandleCommand(nullptr, command), 0);
  // The index comes from the command, and 8192 is the largest amount the behaviour asks the board
  // for. The board answers 0 at first, so no message is sent.
  EXPECT_EQ(m_board.Calls(), std::vector<std::string>({"GetDiagnosticInformation(1,8192)"}));
  EXPECT_TRUE(Monitor().Messages().empty());
  // A count without bytes behind it sends nothing and reads nothing.
  m_board.Script("GetDiagnosticInformation", 5000);
  EXPECT_EQ(m_board.HandleCommand(nullptr, command), 0);
  EXPECT_TRUE(Monitor().Messages().empty());
  // A count beyond the bytes is cut to them.
  m_board.SetDiagnosticBytes("cpu 41%");
  // The count is still the 5000 scripted above, but just 7 bytes are there, so the message holds
  // the 7 characters of "cpu 41%". In the next call the count of 3 is the smaller one and cuts the
  // same text to "cpu".
  EXPECT_NE(m_board.HandleCommand(nullptr, command), 0);
  m_board.Script("GetDiagnosticInformation", 3);
  EXPECT_NE(m_board.HandleCommand(nullptr, command), 0);
  const auto vMessages = Monitor().Messages();
  ASSERT_EQ(vMessages.size(), 2u);
  EXPECT_EQ(vMessages[0].iType, SMonitorMessage::MMT_DIAGNOSTIC_INFORMATION);
  EXPECT_EQ(vMessages[0].iDeviceID, DEVICE_ID);
  EXPECT_EQ(vMessages[0].iIndex, 1);
  EXPECT_EQ(vMessages[0].sData, "cpu 41%");
  EXPECT_EQ(vMessages[1].sData, "cpu");
}

// ---- Web service commands -------------------------------------------------------------------

class WebServiceCommands : public CommandHandling {
 protected:
  WebServiceCommands() {
    m_board.RegisterWebExtension(L"Status", DAL_PASSIVE, &m_status);
    m_board.RegisterWebExtension(L"Admin", DAL_ADMINISTRATIVE, &m_admin);
    // The base fixture prepared the device before these extensions were registered, so it is
    // prepared again to publish them. Their positions follow the registration: Status is 0 and
    // Admin is 1.
    m_board.PrepareDevice();
    Forget();
  }
  C Web(C::ECommandType eType, int iIndex) {
    C command = Command(eType);
    command.m_iIndex = iIndex;
    command.m_wsName = L"/page?x=1";
    command.m_wsText = L"a=b";
    // The token is fixed so that the upload test can bind its agent to the same number and have
    // the continue command match it.
    command.m_iReceiveToken = 77;
    return command;
  }
  std::vector<std::string> Seen() {
    // Lists the calls of Status first and those of Admin after them, so the order across the two
    // is not the order in time. Within one extension it is.
    std::vector<std::string> v = m_status.m_vCalls;
    v.insert(v.end(), m_admin.m_vCalls.begin(), m_admin.m_vCalls.end());
    return v;
  }
  CRecordingExtension m_status{"status"};
  CRecordingExtension m_admin{"admin"};
};

TEST_F(WebServiceCommands, GetPostAndContinueReachTheExtensionAtTheirPosition) {
  EXPECT_EQ(m_board.HandleCommand(nullptr, Web(C::CMD_WEB_SERVICE_GET, 1)), 1);
  EXPECT_EQ(m_board.HandleCommand(nullptr, Web(C::CMD_WEB_SERVICE_POST, 0)), 1);
  C head = Web(C::CMD_WEB_SERVICE_GET, 0);
  head.m_bSendData = false;
  EXPECT_EQ(m_board.HandleCommand(nullptr, head), 1);
  EXPECT_EQ(m_board.HandleCommand(nullptr, Web(C::CMD_WEB_SERVICE_CONTINUE, 1)), 1);
  // The commands ran as get on 1, post on 0, head on 0 and continue on 1. The expected list is
  // grouped by extension instead, which puts the admin's get third although it came first.
  EXPECT_EQ(Seen(), std::vector<std::string>({"status Post /page?x=1 a=b",
                                              "status Get /page?x=1 head",
                                              "admin Get /page?x=1 body", "admin Continue"}));
  // Each call had a device command context to answer through.
  EXPECT_EQ(m_status.m_iCommandContexts + m_admin.m_iCommandContexts, 4);
}

TEST_F(WebServiceCommands, APositionOutsideTheListReachesNoExtension) {
  // Covers both sides of the list: -1 lies below it, 2 is the first position past the two
  // extensions, and 100 is far outside.
  for (int iIndex : {-1, 2, 100}) {
    for (C::ECommandType eType :
         {C::CMD_WEB_SERVICE_GET, C::CMD_WEB_SERVICE_POST, C::CMD_WEB_SERVICE_CONTINUE}) {
      EXPECT_EQ(m_board.HandleCommand(nullptr, Web(eType, iIndex)), 0);
    }
  }
  EXPECT_TRUE(Seen().empty());
}

TEST_F(WebServiceCommands, AnExtensionThatDoesNotAnswerFails) {
  m_status.m_bAnswer = false;
  EXPECT_EQ(m_board.HandleCommand(nullptr, Web(C::CMD_WEB_SERVICE_GET, 0)), 0);
  EXPECT_EQ(m_board.HandleCommand(nullptr, Web(C::CMD_WEB_SERVICE_POST, 0)), 0);
  // Both calls were made, so the 0 comes from the extension's own refusal and not from a failure
  // to find it.
  EXPECT_EQ(Seen().size(), 2u);
}

TEST_F(WebServiceCommands, APositionWhoseConfigurationEntryIsAnotherExtensionOrLevelReachesNone) {
  // The configuration read from a file publishes other interfaces than the
  // registered extensions until the device is prepared again.
  struct SCase {
    const char* szName;
    std::function<void(std::vector<CCaptureDeviceConfiguration::SWebInterfaceProperties>&)> fn;
  };
  // Position 1 is asked for in each case. Swapping puts Status there, lowering the level leaves
  // Admin listed under a level it was not registered with, and dropping the first entry moves
  // Admin to 0 and leaves 1 empty. In all of them Admin must stay unreached.
  const SCase aCases[] = {
      {"swapped", [](auto& v) { std::swap(v[0], v[1]); }},
      {"level lowered", [](auto& v) { v[1].m_eRequiredAccessLevel = DAL_PASSIVE; }},
      {"first dropped", [](auto& v) { v.erase(v.begin()); }},
      {"none", [](auto& v) { v.clear(); }},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    m_board.ChangeRecords([&](SBehaviourRecords& r) { c.fn(r.m_Config.m_vWebInterfaces); });
    EXPECT_EQ(m_board.HandleCommand(nullptr, Web(C::CMD_WEB_SERVICE_GET, 1)), 0);
    EXPECT_TRUE(m_admin.m_vCalls.empty());
    // Preparing again publishes the registered extensions once more.
    m_board.PrepareDevice();
    // Success after preparing again shows that the refusal came from the mismatch between
    // configuration and registration, and that nothing was lost from the registered extensions.
    EXPECT_EQ(m_board.HandleCommand(nullptr, Web(C::CMD_WEB_SERVICE_GET, 1)), 1);
    EXPECT_EQ(m_admin.m_vCalls.size(), 1u);
    m_admin.m_vCalls.clear();
  }
}

TEST_F(WebServiceCommands, ContinueOfABoundUploadGoesToTheUploadAgentOnly) {
  CCountingUploadAgent agent;
  // 77 is the token that Web puts into its commands, so the binder finds the agent. The upload
  // then takes the continue, and the extension at position 1 does not hear of it.
  m_board.Binder().m_iBoundToken = 77;
  m_board.Binder().m_pAgent = &agent;
  EXPECT_EQ(m_board.HandleCommand(nullptr, Web(C::CMD_WEB_SERVICE_CONTINUE, 1)), 1);
  EXPECT_EQ(agent.m_iContinues, 1);
  EXPECT_TRUE(Seen().empty());
  // Get and Post are never taken by an upload.
  EXPECT_EQ(m_board.HandleCommand(nullptr, Web(C::CMD_WEB_SERVICE_GET, 1)), 1);
  EXPECT_EQ(agent.m_iContinues, 1);
  EXPECT_EQ(Seen().size(), 1u);
  // The agent is a local object and the board outlives it, so the binder must let go of its
  // address before the test returns.
  m_board.Binder().m_pAgent = nullptr;
}

// ---- Port forwarding ------------------------------------------------------------------------

TEST_F(CommandHandling, OnlyUDPDataPacketsToAnAnyOrUDPRuleAreForwarded) {
  struct SCase {
    SBinaryPacketFields::EBinaryPacketType eType;
    // A packet names its rule through its channel index. As that is unsigned, 0xFFFFFFFF is the
    // value that would turn into -1 if it were converted to int, and it must find no rule.
    uint32_t dwRule;
    std::vector<std::string> vCalls;
  };
  const SCase aCases[] = {
      {SBinaryPacketFields::BPT_UDP_DATA_TO_DEVICE, 1, {"ForwardPacket(hub,127.0.0.1,9000,1)"}},
      {SBinaryPacketFields::BPT_UDP_DATA_TO_DEVICE, 2, {"ForwardPacket(hub,127.0.0.1,7000,2)"}},
      {SBinaryPacketFields::BPT_UDP_DATA_TO_DEVICE, 0, {}},  // TCP only
      {SBinaryPacketFields::BPT_UDP_DATA_TO_DEVICE, 3, {}},  // no such rule
      {SBinaryPacketFields::BPT_UDP_DATA_TO_DEVICE, 0xFFFFFFFFu, {}},
      {SBinaryPacketFields::BPT_UDP_DATA_FROM_DEVICE, 1, {}},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(std::to_string(c.eType) + " rule " + std::to_string(c.dwRule));
    Forget();
    SBinaryPacketFields packet;
    packet.m_bptPacketType = c.eType;
    packet.m_dwChannelIndex = c.dwRule;
    m_board.HandleBinaryPacket(packet);
    EXPECT_EQ(m_board.Log().Calls(), c.vCalls);
    // Packets that are dropped cause no log message either, whether the rule is missing, takes
    // another protocol or the packet runs in the wrong direction.
    EXPECT_TRUE(m_hub.Logger().Messages().empty());
  }
}

TEST_F(CommandHandling, AClientConnectionThatCannotStartIsReportedDisconnectedAndClosed) {
  m_hub.Logger().SetLowest(IBaseLogger::Warning);
  C command = Command(C::CMD_CONNECT);
  // Rule 2 takes either protocol, so a client connection is allowed and the attempt gets as far as
  // an agent. It cannot start here, and the agent that was made has to be closed again.
  command.m_iIndex = 2;
  command.m_wsMonitorsChain = L"";
  command.m_iReceiveToken = 31;
  EXPECT_EQ(m_board.HandleCommand(nullptr, command), 0);
  EXPECT_EQ(m_board.Log().Calls(),
            std::vector<std::string>({"CreateAgent()", "CloseAgent(agent of token 31)"}));
  const auto vLogged = m_hub.Logger().Find("Port forwarding client connection request");
  ASSERT_EQ(vLogged.size(), 1u) << m_hub.Logger().Dump();
  EXPECT_EQ(vLogged[0].iSeverity, IBaseLogger::Warning);
  // The log entry describes the rule and not the client: the position from the command, and the
  // address and port that the fixture stored for it.
  EXPECT_EQ(vLogged[0].Param("Rule-Index"), "2");
  EXPECT_EQ(vLogged[0].Param("Address"), "127.0.0.1");
  EXPECT_EQ(vLogged[0].Param("Port"), "7000");
  const auto vMessages = Monitor().Messages();
  ASSERT_EQ(vMessages.size(), 1u);
  EXPECT_EQ(vMessages[0].iType, SMonitorMessage::MMT_CLIENT_DISCONNECTED);
  EXPECT_EQ(vMessages[0].iDeviceID, DEVICE_ID);
  EXPECT_EQ(vMessages[0].iIndex, 2);
  // The token sent back is the one from the request. It is how the other side can tell which of
  // its clients was disconnected.
  EXPECT_EQ(vMessages[0].iReceiveToken, 31);

  // No agent to be had: the client hears the same.
  Forget();
  m_board.Log().Script("CreateAgent", 0);
  EXPECT_EQ(m_board.HandleCommand(nullptr, command), 0);
  // No CloseAgent follows this time, as there is no agent to close. The disconnect message must
  // still go out, or the client would be left waiting for an answer.
  EXPECT_EQ(m_board.Log().Calls(), std::vector<std::string>({"CreateAgent()"}));
  ASSERT_EQ(Monitor().Messages().size(), 1u);
  EXPECT_EQ(Monitor().Messages()[0].iType, SMonitorMessage::MMT_CLIENT_DISCONNECTED);
}

TEST_F(CommandHandling, AClientConnectionToAUDPRuleOrNoRuleMakesNoAgent) {
  // Rule 1 is for UDP, 3 is past the end and -1 below the start. These are refused earlier than
  // the failures above: no agent is asked for and no disconnect message is sent.
  for (int iRule : {1, 3, -1}) {
    SCOPED_TRACE(iRule);
    Forget();
    C command = Command(C::CMD_CONNECT);
    command.m_iIndex = iRule;
    EXPECT_EQ(m_board.HandleCommand(nullptr, command), 0);
    EXPECT_TRUE(m_board.Log().Calls().empty());
    EXPECT_TRUE(Monitor().Messages().empty());
  }
}

TEST_F(CommandHandling, SendAndDisconnectGoToTheTCPAgents) {
  C command = Command(C::CMD_SEND);
  command.m_iIndex = 2;
  command.m_iReceiveToken = 31;
  EXPECT_EQ(m_board.HandleCommand(nullptr, command), 1);
  command.m_eType = C::CMD_DISCONNECT;
  EXPECT_EQ(m_board.HandleCommand(nullptr, command), 1);
  // Index and token are both passed on, since one rule can serve several clients and the index
  // alone would not tell them apart.
  EXPECT_EQ(m_board.Log().Calls(),
            std::vector<std::string>({"SendAgent(2,31)", "CloseAgent(2,31)"}));
  const auto vLogged = m_hub.Logger().Find("Port forwarding client disconnected.");
  ASSERT_EQ(vLogged.size(), 1u) << m_hub.Logger().Dump();
  EXPECT_EQ(vLogged[0].iSeverity, IBaseLogger::Warning);
}

// ---- Calls, access requests and control values ---------------------------------------------

TEST_F(CommandHandling, ACallIsDeclinedToItsCallerAndAWithdrawnOneIsNotAnswered) {
  C command = Command(C::CMD_CALL_REQUEST);
  command.m_wsName = L"desk";
  command.m_bEnable = true;
  command.m_iSourceDeviceID = 12;
  EXPECT_EQ(m_board.HandleCommand(nullptr, command), 1);
  // The gap between the commas is the message text, which this command leaves empty. The 12 is the
  // device the call came from.
  EXPECT_EQ(m_board.Log().Calls(), std::vector<std::string>({"CallRequest(desk,1,,12)"}));
  auto vMessages = Monitor().Messages();
  ASSERT_EQ(vMessages.size(), 1u);
  EXPECT_EQ(vMessages[0].iType, SMonitorMessage::MMT_CALL_RESPONSE);
  EXPECT_EQ(vMessages[0].iDeviceID, DEVICE_ID);
  // The response is a refusal: the base board's CallRequest was really run after logging, and it
  // declined. HandleCommand still returns 1, as the call was dealt with.
  EXPECT_FALSE(vMessages[0].bEnable);
  EXPECT_EQ(Monitor().CountOf("call response 7 off"), 1);

  Forget();
  command.m_bEnable = false;
  EXPECT_EQ(m_board.HandleCommand(nullptr, command), 0);
  // Withdrawing a call has nobody waiting for a reply, so it returns 0 and no response goes out.
  EXPECT_TRUE(Monitor().Messages().empty());
}

TEST_F(CommandHandling, AnAccessGrantChangesNoRecord) {
  const CCaptureDeviceConfiguration configBefore = m_board.CopyDeviceConfig();
  C command = Command(C::CMD_ALLOW_USER_DEVICE_ACCESS);
  command.m_bEnable = true;
  command.m_iSourceDeviceID = 12;
  command.m_wsName = L"anna";
  command.m_wsPassword = L"secret";
  m_board.HandleCommand(nullptr, command);
  EXPECT_TRUE(Monitor().Messages().empty());
  EXPECT_EQ(Updates(), 0u);
  CCaptureDeviceConfiguration configAfter = m_board.CopyDeviceConfig();
  CEasyXML a, b;
  // Both configurations are written under the same root name and namespace, so a difference in the
  // final texts can come just from their contents. The comparison covers whatever ToXML writes,
  // including fields added there later.
  CEasyXMLNode xa = a.AddRoot(L"vrx:A", mu::g_wszSystemNamespaceURI);
  CEasyXMLNode xb = b.AddRoot(L"vrx:A", mu::g_wszSystemNamespaceURI);
  // configBefore is const, so ToXML is given a copy that it may modify.
  CCaptureDeviceConfiguration before = configBefore;
  ASSERT_TRUE(before.ToXML(xa));
  ASSERT_TRUE(configAfter.ToXML(xb));
  std::string sA, sB;
  ASSERT_TRUE(a.GetXML(sA));
  ASSERT_TRUE(b.GetXML(sB));
  EXPECT_EQ(sA, sB);
}

TEST_F(CommandHandling, ControlValueChangesAreToldToTheMonitors) {
  C command = Command(C::CMD_SET_ENCODER_CONTROL_VALUE);
  command.m_eMediaType = SCT_VIDEO;
  command.m_iIndex = 1;
  command.m_iControl = 4;
  command.m_wsValue = L"high";
  command.m_eStreamDestination = MSD_RECORDING;
  // The two messages are sent by direct calls and not through HandleCommand, because they tell of
  // a change already made. One command object serves both, with type and channel type altered in
  // between.
  m_board.SendEncoderControlValueChangeMessage(command);
  command.m_eType = C::CMD_SET_CHANNEL_CONTROL_VALUE;
  command.m_eMediaType = SCT_AUDIO;
  m_board.SendChannelControlValueChangeMessage(command);
  const auto v = Monitor().Messages();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].iType, SMonitorMessage::MMT_ENCODER_CONTROL_VALUE_CHANGE);
  // The stream destination is checked for the encoder message alone. A channel's control value is
  // told by device, index, control and value, which the loop below checks for both.
  EXPECT_EQ(v[0].iDestination, MSD_RECORDING);
  EXPECT_EQ(v[0].iMediaType, SCT_VIDEO);
  EXPECT_EQ(v[1].iType, SMonitorMessage::MMT_CHANNEL_CONTROL_VALUE_CHANGE);
  EXPECT_EQ(v[1].iMediaType, SCT_AUDIO);
  for (const SSeenMessage& m : v) {
    EXPECT_EQ(m.iDeviceID, DEVICE_ID);
    EXPECT_EQ(m.iIndex, 1);
    EXPECT_EQ(m.iControl, 4);
    EXPECT_EQ(m.sValue, "high");
  }
}

// ---- Whole-configuration operations --------------------------------------------------------

TEST_F(CommandHandling, RequestedVideoParametersBecomeTheCurrentOnesWherePositive) {
  // Requested values are mixed so that each parameter is judged by itself: in one encoder the rate
  // of 25 is taken while the bitrate request of 0 leaves 100 standing, and in the other -1 leaves
  // 5 while 500 replaces 50. The second channel shows that the walk goes past the first.
  m_board.ChangeRecords([](SBehaviourRecords& r) {
    auto& v = r.m_Status.m_vVideoChannels;
    v[0].m_aEncoderParams[0].m_iFrameRate = 10;
    v[0].m_aEncoderParams[0].m_iRequestedFrameRate = 25;
    v[0].m_aEncoderParams[0].m_iBitrate = 100;
    v[0].m_aEncoderParams[0].m_iRequestedBitrate = 0;
    v[0].m_aEncoderParams[1].m_iFrameRate = 5;
    v[0].m_aEncoderParams[1].m_iRequestedFrameRate = -1;
    v[0].m_aEncoderParams[1].m_iBitrate = 50;
    v[0].m_aEncoderParams[1].m_iRequestedBitrate = 500;
    v[1].m_aEncoderParams[1].m_iFrameRate = 7;
    v[1].m_aEncoderParams[1].m_iRequestedFrameRate = 15;
  });
  m_board.SetAllRequestedVideoParameters();
  const CCaptureDeviceStatus status = m_board.CopyDeviceStatus();
  const auto& v = status.m_vVideoChannels;
  EXPECT_EQ(v[0].m_aEncoderParams[0].m_iFrameRate, 25);
  EXPECT_EQ(v[0].m_aEncoderParams[0].m_iBitrate, 100);
  EXPECT_EQ(v[0].m_aEncoderParams[1].m_iFrameRate, 5);
  EXPECT_EQ(v[0].m_aEncoderParams[1].m_iBitrate, 500);
  EXPECT_EQ(v[1].m_aEncoderParams[1].m_iFrameRate, 15);
  // The values change in the records alone. Nothing is saved or distributed, so a caller that
  // wants others to know has to see to that.
  EXPECT_EQ(Updates(), 0u);
}

TEST_F(CommandHandling, ReconfigurationPreparesAgainAndDistributesConfigurationAndStatus) {
  m_board.ChangeRecords([](SBehaviourRecords& r) { r.m_Config.m_iNumVideoChannels = 3; });
  m_board.ApplyReconfigurationSettings();
  // The status is built from the configuration during preparation. Three entries where the fixture
  // had two show that the preparation really ran again after the change.
  EXPECT_EQ(m_board.CopyDeviceStatus().m_vVideoChannels.size(), 3u);
  EXPECT_GE(Monitor().CountOf("config 7"), 1);
  EXPECT_GE(Monitor().CountOf("status 7"), 1);
}

TEST_F(CommandHandling, FactorySettingsResetTheRecordsThenTheBoardFillsThemAndPreparesAgain) {
  // Values different from the defaults are stored first, one in the status and one in the rules,
  // so that their return to an empty name and to 60 proves the reset.
  m_board.ChangeRecords([](SBehaviourRecords& r) {
    r.m_Status.m_wsName = L"Van 3";
    r.m_Rules.m_SMSRules.m_iMinimalTime = 999;
  });
  m_board.ClearUserSettingsRestoreDevice();
  const std::vector<std::string> vCalls = m_board.Calls();
  ASSERT_GE(vCalls.size(), 2u);
  // Hardware facts are filled in before the software defaults, and both come ahead of the other
  // recorded calls. The test allows more calls after these two, since preparing the device may add
  // its own.
  EXPECT_EQ(vCalls[0], "SetConstantAndHardwareConfiguration()");
  EXPECT_EQ(vCalls[1], "SetDefaultSoftwareConfiguration()");
  EXPECT_EQ(m_board.CopyDeviceStatus().m_wsName, L"");
  EXPECT_EQ(m_board.CopyDeviceRules().m_SMSRules.m_iMinimalTime, 60);
  // The configuration went back to no video channels, and so did the status.
  EXPECT_TRUE(m_board.CopyDeviceStatus().m_vVideoChannels.empty());
  // The caller saves.
  EXPECT_EQ(m_saveable.Saves(), 0);
}

}  // namespace
