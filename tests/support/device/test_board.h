// Test support for the capture-device behaviour: a scripted board
// (CTestBoard, the behaviour with every board operation recording its call
// and giving the answer the test scripted), a parameters storage that
// counts its saves (CRecordingSaveable), and a hub made ready the way the
// application makes it with the board registered as its local capture
// device (CTestBoardHub).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "device/behaviour/ModemsSet.h"
#include "device/behaviour/SMSFilePublisher.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "support/device/pty_camera_line.h"
#include "support/messaging/hub_test_support.h"

namespace vrxtest {

// The behaviour on a board whose every operation records its call, as
// "Name(arguments)", and answers what the test scripted for that name:
// true (1) unless told otherwise, 0 for the figures. AddRef and Release
// only count: the board lives where the test declares it.
class CTestBoard : public CCaptureDeviceBehaviorBase {
 public:
  CTestBoard() = default;

  int AddRef() override { return ++m_iRefs; }
  int Release() override { return --m_iRefs; }
  int RefCount() const { return m_iRefs.load(); }

  // ---- Scripting and reading back ----
  // The answer of every later call of the operation (by its name).
  void Script(const std::string& sOperation, long long llAnswer) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_mapAnswers[sOperation] = llAnswer;
  }
  void Refuse(const std::string& sOperation) { Script(sOperation, 0); }
  void Accept(const std::string& sOperation) { Script(sOperation, 1); }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCalls;
  }
  // The calls whose name is sOperation, in order.
  std::vector<std::string> CallsOf(const std::string& sOperation) {
    std::vector<std::string> vFound;
    for (const std::string& sCall : Calls())
      if (sCall.compare(0, sOperation.size() + 1, sOperation + "(") == 0) vFound.push_back(sCall);
    return vFound;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.clear();
  }
  // The bytes written to the camera line, in order.
  std::vector<std::vector<unsigned char>> CameraFrames() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCameraFrames;
  }

  // ---- The board's operations ----
  void HandleMediaPacket(const SMediaPacket& media) override {
    Record("HandleMediaPacket", Args(media.iChannel), 1);
  }
  void SetDefaultSoftwareConfiguration() override {
    Record("SetDefaultSoftwareConfiguration", "", 1);
  }
  void SetConstantAndHardwareConfiguration() override {
    Record("SetConstantAndHardwareConfiguration", "", 1);
  }
  bool StartStreamingVideo(int i) override { return Answer("StartStreamingVideo", Args(i)); }
  bool StopStreamingVideo(int i) override { return Answer("StopStreamingVideo", Args(i)); }
  bool RestartStreamingVideo(int i) override { return Answer("RestartStreamingVideo", Args(i)); }
  bool StartStreamingAudio(int i) override { return Answer("StartStreamingAudio", Args(i)); }
  bool StopStreamingAudio(int i) override { return Answer("StopStreamingAudio", Args(i)); }
  bool RestartStreamingAudio(int i) override { return Answer("RestartStreamingAudio", Args(i)); }
  bool StartStreamingAudioOut(int i) override { return Answer("StartStreamingAudioOut", Args(i)); }
  bool StopStreamingAudioOut(int i) override { return Answer("StopStreamingAudioOut", Args(i)); }
  bool RestartStreamingAudioOut(int i) override {
    return Answer("RestartStreamingAudioOut", Args(i));
  }
  bool StartStreamingFromSerialPort(int i) override {
    return Answer("StartStreamingFromSerialPort", Args(i));
  }
  bool StopStreamingFromSerialPort(int i) override {
    return Answer("StopStreamingFromSerialPort", Args(i));
  }
  bool StartStreamingMultipleVideoChannels(const std::vector<int>& v) override {
    return Answer("StartStreamingMultipleVideoChannels", List(v));
  }
  bool StartStreamingMultipleAudioChannels(const std::vector<int>& v) override {
    return Answer("StartStreamingMultipleAudioChannels", List(v));
  }
  void HandleVideoChannelDestinationChange(int i, EMediaStreamDestination e, bool b) override {
    Record("HandleVideoChannelDestinationChange", Args(i, static_cast<int>(e), b ? 1 : 0), 1);
  }
  bool RefreshVideoEncoder(int i, EMediaStreamDestination e) override {
    return Answer("RefreshVideoEncoder", Args(i, static_cast<int>(e)));
  }
  long long GetLocalPacketsQueueDelayTime() override {
    return Record("GetLocalPacketsQueueDelayTime", "", 0);
  }
  long long GetRemotePacketsQueueDelayTime() override {
    return Record("GetRemotePacketsQueueDelayTime", "", 0);
  }
  long long GetLocalPacketsTotalDroppedSize() override {
    return Record("GetLocalPacketsTotalDroppedSize", "", 0);
  }
  long long GetRemotePacketsTotalDroppedSize() override {
    return Record("GetRemotePacketsTotalDroppedSize", "", 0);
  }
  int GetVideoFramesCycleLength() override {
    return static_cast<int>(Record("GetVideoFramesCycleLength", "", 0));
  }
  bool SetPortValue(int iPort, int iValue) override {
    return Answer("SetPortValue", Args(iPort, iValue));
  }
  bool ApplyVideoChannelParams(int i, EMediaStreamDestination e, unsigned int u) override {
    return Answer("ApplyVideoChannelParams", Args(i, static_cast<int>(e), static_cast<int>(u)));
  }
  bool ApplyAudioChannelParams(int i, unsigned int u) override {
    return Answer("ApplyAudioChannelParams", Args(i, static_cast<int>(u)));
  }
  bool ApplyAudioOutChannelParams(int i, unsigned int u) override {
    return Answer("ApplyAudioOutChannelParams", Args(i, static_cast<int>(u)));
  }
  bool ApplyVMDChannelParams(int i) override { return Answer("ApplyVMDChannelParams", Args(i)); }
  bool ApplySerialPortParams(int i, unsigned int u) override {
    return Answer("ApplySerialPortParams", Args(i, static_cast<int>(u)));
  }
  bool SetAudioControlValue(int i, int c, const std::wstring& ws) override {
    return Answer("SetAudioControlValue", Args(i, c) + "," + Narrow(ws));
  }
  bool SetAudioOutControlValue(int i, int c, const std::wstring& ws) override {
    return Answer("SetAudioOutControlValue", Args(i, c) + "," + Narrow(ws));
  }
  bool SetVideoControlValue(int i, int c, const std::wstring& ws) override {
    return Answer("SetVideoControlValue", Args(i, c) + "," + Narrow(ws));
  }
  bool SetGeneralControlValue(int c, const std::wstring& ws) override {
    return Answer("SetGeneralControlValue", Args(c) + "," + Narrow(ws));
  }
  bool SetVideoEncoderControlValue(int i, EMediaStreamDestination e, int c,
                                   const std::wstring& ws) override {
    return Answer("SetVideoEncoderControlValue",
                  Args(i, static_cast<int>(e), c) + "," + Narrow(ws));
  }
  EMediaFeedbackReportStatus GetFrameRateStatus() override {
    return static_cast<EMediaFeedbackReportStatus>(Record("GetFrameRateStatus", "", MFRS_GOOD));
  }
  bool RestartSystem(const char* sz) override { return Answer("RestartSystem", sz ? sz : ""); }
  bool Shutdown(const char* sz) override { return Answer("Shutdown", sz ? sz : ""); }
  bool RestartController() override { return Answer("RestartController", ""); }
  int GetDiagnosticInformation(int i, CMemBlockPtr&, int iMax) override {
    return static_cast<int>(Record("GetDiagnosticInformation", Args(i, iMax), 0));
  }
  int HandleTextMessage(const SCaptureDeviceCommand& command) override {
    return static_cast<int>(
        Record("HandleTextMessage", Args(static_cast<int>(command.m_eType)), 1));
  }
  bool SleepUntil(const mu::STimeComponents& tc) override {
    char sz[32];
    mu::GetTimeComponentsAsChars(tc, sz, sizeof(sz));
    return Answer("SleepUntil", sz);
  }
  bool SleepIndefinitely() override { return Answer("SleepIndefinitely", ""); }
  bool SendImageSMS(int i) override { return Answer("SendImageSMS", Args(i)); }
  bool SendBufferToCameraEngine(const unsigned char* pData, int iLength) override {
    CPtyCameraLine* pLine = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vCameraFrames.emplace_back(pData, pData + (iLength > 0 ? iLength : 0));
      pLine = m_pCameraLine;
    }
    // A refused write (scripted) does not reach the line.
    if (!Answer("SendBufferToCameraEngine", Args(iLength))) return false;
    return !pLine || pLine->Write(pData, iLength);
  }
  // The line the camera frames are written to as well (null: none).
  void SetCameraLine(CPtyCameraLine* pLine) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_pCameraLine = pLine;
  }

  // The records as a test prepares them (no other thread runs yet); the
  // device ID is set through ChangeRecords, which the hub's search follows.
  SBehaviourRecords& Records() NO_THREAD_SAFETY_ANALYSIS { return m_Records; }
  // The last location, as the GPS reports leave it.
  void SetLastLocation(const SLocationPacket& location) {
    CMutexProtection lock(m_mtxState);
    m_LastLocation = location;
    m_bLocationKnown = true;
  }
  // The minutes-alive report as last filled.
  SBinaryPacketFields& MinutesAlivePacket() NO_THREAD_SAFETY_ANALYSIS {
    return m_MinutesAlivePacket;
  }
  // The SMS file publisher PrepareDevice made (null before).
  CSMSFilePublisher* SMSFilePublisher() NO_THREAD_SAFETY_ANALYSIS {
    return m_pSMSFilePublisher.get();
  }

 private:
  static std::string Args() { return ""; }
  template <class... T>
  static std::string Args(int iFirst, T... rest) {
    std::string s = std::to_string(iFirst);
    for (int i : std::initializer_list<int>{rest...}) s += "," + std::to_string(i);
    return s;
  }
  static std::string List(const std::vector<int>& v) {
    std::string s;
    for (int i : v) s += (s.empty() ? "" : ",") + std::to_string(i);
    return s;
  }
  static std::string Narrow(const std::wstring& ws) { return std::string(ws.begin(), ws.end()); }
  long long Record(const std::string& sName, const std::string& sArgs, long long llDefault) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back(sName + "(" + sArgs + ")");
    auto it = m_mapAnswers.find(sName);
    return it == m_mapAnswers.end() ? llDefault : it->second;
  }
  bool Answer(const std::string& sName, const std::string& sArgs) {
    return Record(sName, sArgs, 1) != 0;
  }

  std::atomic<int> m_iRefs{0};
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
  std::map<std::string, long long> m_mapAnswers;
  std::vector<std::vector<unsigned char>> m_vCameraFrames;
  CPtyCameraLine* m_pCameraLine = nullptr;
};

// A local monitor that also keeps what the hub hands it of the device:
// every event, status, rules record and set of geofences, in order.
class CBehaviourMonitor : public CTestMonitor {
 public:
  void HandleDeviceEvent(SCaptureDeviceEvent const& event) override {
    {
      std::lock_guard<std::mutex> lock(m_mtxRecords);
      m_vEvents.push_back(event);
    }
    CTestMonitor::HandleDeviceEvent(event);
  }
  void AcceptCaptureDeviceStatus(CCaptureDeviceStatus const& status) override {
    {
      std::lock_guard<std::mutex> lock(m_mtxRecords);
      m_vStatuses.push_back(status);
    }
    CTestMonitor::AcceptCaptureDeviceStatus(status);
  }
  void AcceptCaptureDeviceRules(CCaptureDeviceRules const& rules) override {
    {
      std::lock_guard<std::mutex> lock(m_mtxRecords);
      m_vRules.push_back(rules);
    }
    CTestMonitor::AcceptCaptureDeviceRules(rules);
  }
  void HandleDeviceGeoFences(int iDeviceID, SGeoFences const& fences) override {
    {
      std::lock_guard<std::mutex> lock(m_mtxRecords);
      m_vFences.push_back({iDeviceID, fences});
    }
    CTestMonitor::HandleDeviceGeoFences(iDeviceID, fences);
  }
  std::vector<SCaptureDeviceEvent> FullEvents() {
    std::lock_guard<std::mutex> lock(m_mtxRecords);
    return m_vEvents;
  }
  std::vector<CCaptureDeviceStatus> Statuses() {
    std::lock_guard<std::mutex> lock(m_mtxRecords);
    return m_vStatuses;
  }
  std::vector<CCaptureDeviceRules> RulesRecords() {
    std::lock_guard<std::mutex> lock(m_mtxRecords);
    return m_vRules;
  }
  std::vector<std::pair<int, SGeoFences>> Fences() {
    std::lock_guard<std::mutex> lock(m_mtxRecords);
    return m_vFences;
  }
  void Forget() {
    {
      std::lock_guard<std::mutex> lock(m_mtxRecords);
      m_vEvents.clear();
      m_vStatuses.clear();
      m_vRules.clear();
      m_vFences.clear();
    }
    ClearCalls();
  }

 private:
  std::mutex m_mtxRecords;
  std::vector<SCaptureDeviceEvent> m_vEvents;
  std::vector<CCaptureDeviceStatus> m_vStatuses;
  std::vector<CCaptureDeviceRules> m_vRules;
  std::vector<std::pair<int, SGeoFences>> m_vFences;
};

// The application's parameters storage: counts its saves.
class CRecordingSaveable : public ISaveable {
 public:
  bool Save() override {
    m_iSaves.fetch_add(1);
    return true;
  }
  int Saves() const { return m_iSaves.load(); }
  void Clear() { m_iSaves.store(0); }

 private:
  std::atomic<int> m_iSaves{0};
};

// A hub with its resources (on the given clock and services), the board
// registered as its local capture device and set up as the application
// sets it up (hub, logger, parameters storage), and a local monitor that
// records what the hub distributes. The board's configuration carries the
// device ID; the test prepares the device when it has filled the records.
class CTestBoardHub {
 public:
  explicit CTestBoardHub(int iDeviceID = 7, ISchedulerClock* pClock = nullptr,
                         IHubServicesFactory* pFactory = nullptr)
      : m_hub(pClock, pFactory) {
    m_board.ChangeRecords(
        [iDeviceID](SBehaviourRecords& records) { records.m_Config.m_iDeviceID = iDeviceID; });
    m_board.SetMessagingProtocol(m_hub.Get());
    m_board.SetLogger(&m_hub.Logger());
    m_board.SetSaveable(&m_saveable);
    m_hub->RegisterCaptureDeviceHandler(&m_board);
    m_pMonitor.Reset(new AutoDeleteThreadObjectImpl<CBehaviourMonitor>());
    m_hub->RegisterMonitorHandler(m_pMonitor.Get());
  }
  ~CTestBoardHub() {
    m_board.Terminate();
    m_board.SetMessagingProtocol(nullptr);
    m_board.SetLogger(nullptr);
    m_hub->ReleaseAllResources();
  }
  CTestBoardHub(const CTestBoardHub&) = delete;
  CTestBoardHub& operator=(const CTestBoardHub&) = delete;

  CTestBoard& Board() { return m_board; }
  CTestHubInstance& Hub() { return m_hub; }
  CBehaviourMonitor& Monitor() { return *m_pMonitor.Get(); }
  CRecordingSaveable& Saveable() { return m_saveable; }

 private:
  // Declared first: the hub and the monitor hold them until they go.
  CTestBoard m_board;
  CRecordingSaveable m_saveable;
  CStickyPtr<CBehaviourMonitor> m_pMonitor;
  CTestHubInstance m_hub;
};

// ---- Jobs and calendar time (tasks and ports tests) ----

// Pending jobs of the scheduler with that label, read from its listing.
inline int QueuedJobs(IScheduler* pScheduler, const char* szLabel) {
  if (!pScheduler) return 0;
  std::vector<char> vText(64 * 1024);
  const int iLength = pScheduler->PrintQueue(vText.data(), static_cast<int>(vText.size()));
  const std::string sQueue(vText.data(), static_cast<size_t>(iLength > 0 ? iLength : 0));
  const std::string sKey = std::string("] ") + szLabel + ": ";
  int iCount = 0;
  for (size_t u = sQueue.find(sKey); u != std::string::npos; u = sQueue.find(sKey, u + 1)) ++iCount;
  return iCount;
}

// The calendar clock held at a time the test sets (seconds since 1970),
// the system clock again when it goes. One at a time.
class CFixedWallClock {
 public:
  explicit CFixedWallClock(unsigned long long ullSeconds) {
    Now().store(ullSeconds);
    m_pfnPrevious = mu::SetWallClockSource(&Read);
  }
  ~CFixedWallClock() { mu::SetWallClockSource(m_pfnPrevious); }
  CFixedWallClock(const CFixedWallClock&) = delete;
  CFixedWallClock& operator=(const CFixedWallClock&) = delete;
  void Set(unsigned long long ullSeconds) { Now().store(ullSeconds); }
  unsigned long long Get() const { return Now().load(); }
  // The local time that many seconds from the held time, as the board's
  // SleepUntil records it.
  std::string LocalText(long long llSecondsAhead) const {
    mu::STimeComponents tc;
    mu::GetLocalTimeComponents(Now().load() + static_cast<unsigned long long>(llSecondsAhead), tc);
    char sz[32];
    mu::GetTimeComponentsAsChars(tc, sz, sizeof(sz));
    return sz;
  }
  std::wstring LocalWideText(long long llSecondsAhead) const {
    const std::string s = LocalText(llSecondsAhead);
    return std::wstring(s.begin(), s.end());
  }

 private:
  static std::atomic<unsigned long long>& Now() {
    static std::atomic<unsigned long long> ullNow{0};
    return ullNow;
  }
  static unsigned long long Read() { return Now().load(); }
  mu::PFNWallClock m_pfnPrevious = nullptr;
};

// ---- Modems ----

// A modem manager's modem: records each switch, as "modem on"/"modem off"
// ("gps on"/"gps off", "debug on"/"debug off", "send text"), and counts
// its references; it lives where the test declares it.
class CTestModem : public IModem {
 public:
  int AddRef() override { return ++m_iRefs; }
  int Release() override { return --m_iRefs; }
  int RefCount() const { return m_iRefs.load(); }
  void EnableModem(bool bEnable) override { Note(bEnable ? "modem on" : "modem off"); }
  void EnableGPS(bool bEnable) override { Note(bEnable ? "gps on" : "gps off"); }
  void EnableModemDebug(bool bEnable) override { Note(bEnable ? "debug on" : "debug off"); }
  bool SendPhoneTextMessage() override {
    Note("send text");
    return true;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCalls;
  }

 private:
  void Note(const char* szCall) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back(szCall);
  }
  std::atomic<int> m_iRefs{0};
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
};

// ---- SMS handed on by the modem and sensor reports ----

// The board with every SMS the behaviour hands on (queued texts and the
// warnings) kept as text, e.g. "queue <number> <type> <text>",
// "warn <text>", "storage <state>", "motion <channel>".
class CSMSBoard : public CTestBoard {
 public:
  void QueueSMSMessage(const std::wstring& wsNumber, EPhoneNumberType eType,
                       const std::wstring& wsText) override {
    Keep(L"queue " + wsNumber + L" " + std::to_wstring(static_cast<int>(eType)) + L" " + wsText);
  }
  void SendPhoneTextWarning(const std::wstring& wsText) override { Keep(L"warn " + wsText); }
  void SendStorageFunctionalStatePhoneTextWarning(EStorageFunctionalState eState) override {
    Keep(L"storage " + std::to_wstring(static_cast<int>(eState)));
  }
  void SendMotionDetectionPhoneTextWarning(int iChannel) override {
    Keep(L"motion " + std::to_wstring(iChannel));
  }
  std::vector<std::wstring> SMS() {
    std::lock_guard<std::mutex> lock(m_mtxSMS);
    return m_vSMS;
  }

 private:
  void Keep(const std::wstring& ws) {
    std::lock_guard<std::mutex> lock(m_mtxSMS);
    m_vSMS.push_back(ws);
  }
  std::mutex m_mtxSMS;
  std::vector<std::wstring> m_vSMS;
};

// ---- Media streams and file replies (streams and web command tests) ----

// An input stream's receiver: what it was made with, whether it was asked
// to end; the count of receivers alive goes down when it is deleted.
class CTestMediaReceiver : public IMediaStreamReceiver {
 public:
  CTestMediaReceiver(const SMediaStreamReceiverParams& params, std::atomic<int>& iAlive)
      : m_Params(params), m_iAlive(iAlive) {
    ++m_iAlive;
  }
  ~CTestMediaReceiver() override { --m_iAlive; }
  void Terminate() override { m_bTerminated.store(true); }
  void Start(unsigned int uComponents) override { m_uStreaming.fetch_or(uComponents); }
  void Stop(unsigned int uComponents) override { m_uStreaming.fetch_and(~uComponents); }
  unsigned int GetRequestedComponents() const override { return m_Params.m_uRequestedComponents; }
  bool Terminated() const { return m_bTerminated.load(); }
  // The components started and not stopped since.
  unsigned int Streaming() const { return m_uStreaming.load(); }
  const SMediaStreamReceiverParams m_Params;

 private:
  std::atomic<int>& m_iAlive;
  std::atomic<bool> m_bTerminated{false};
  std::atomic<unsigned int> m_uStreaming{0};
};

// A connection to an outside server that the test services started: its
// references and disconnections are counted; the services own it.
class CTestOutputConnection : public IDisconnectable {
 public:
  explicit CTestOutputConnection(std::string sCall) : m_sCall(std::move(sCall)) {}
  int AddRef() override { return ++m_iRefs; }
  int Release() override { return --m_iRefs; }
  void Disconnect() override { ++m_iDisconnects; }
  int Refs() const { return m_iRefs.load(); }
  int Disconnects() const { return m_iDisconnects.load(); }
  const std::string m_sCall;

 private:
  std::atomic<int> m_iRefs{0};
  std::atomic<int> m_iDisconnects{0};
};

// The streaming front and media distribution as the behaviour reaches
// them. Receivers are made as asked (the behaviour owns them); a stream
// start gives a new counted connection (none while RefuseStarts); the HTTP
// upload notes what it was asked and sends a file of its root folder as a
// header and blocks of the size the context allows, one block per call
// (the first with the header), unregistering after the last.
class CTestMediaServices : public IDeviceMediaServices {
 public:
  explicit CTestMediaServices(std::string sRoot = "") : m_sRoot(std::move(sRoot)) {}
  ~CTestMediaServices() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vUploads.clear();
  }
  CTestMediaServices(const CTestMediaServices&) = delete;
  CTestMediaServices& operator=(const CTestMediaServices&) = delete;

  IMediaStreamReceiver* CreateMediaStreamReceiver(const SMediaStreamReceiverParams& params) override {
    auto* pReceiver = new CTestMediaReceiver(params, m_iReceiversAlive);
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vReceivers.push_back(pReceiver);
    return pReceiver;
  }
  IDisconnectable* StartStreamingToServer(INetworkConnectionsProvider*, const std::string& sAddress,
                                          int iDeviceID, int iVideo, int iAudio,
                                          const std::wstring& wsUser, const std::wstring&,
                                          ETransportLayerProtocol eProtocol) override {
    const std::string sCall = sAddress + "," + std::to_string(iDeviceID) + "," +
                              std::to_string(iVideo) + "," + std::to_string(iAudio) + "," +
                              std::string(wsUser.begin(), wsUser.end()) + "," +
                              std::to_string(static_cast<int>(eProtocol));
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vStarts.push_back(sCall);
    if (m_bRefuseStarts) return nullptr;
    m_vConnections.push_back(std::make_unique<CTestOutputConnection>(sCall));
    m_vConnections.back()->AddRef();  // the caller's
    return m_vConnections.back().get();
  }
  bool DoHTTPUpload(IWebServerExtContext* pContext, EFileTransferCategory eCategory,
                    const std::wstring& wsPath, bool bSendBody) override {
    const std::string sPath(wsPath.begin(), wsPath.end());
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vUploadCalls.push_back(std::to_string(static_cast<int>(eCategory)) + ":" + sPath);
    }
    std::string sBody;
    if (!ReadFileIfAny(m_sRoot + "/" + sPath, sBody)) return false;
    CStickyPtr<CUpload> pUpload(new AutoDeleteThreadObjectImpl<CUpload>(pContext, std::move(sBody), bSendBody));
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vUploads.push_back(pUpload);
    }
    pUpload->Start();
    return true;
  }

  void RefuseStarts(bool bRefuse) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_bRefuseStarts = bRefuse;
  }
  std::vector<std::string> Starts() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vStarts;
  }
  std::vector<std::string> UploadCalls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vUploadCalls;
  }
  // The connections started, in order (owned here).
  std::vector<CTestOutputConnection*> Connections() {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::vector<CTestOutputConnection*> v;
    for (auto& p : m_vConnections) v.push_back(p.get());
    return v;
  }
  // Every receiver made, in order; only valid while the behaviour keeps it.
  std::vector<CTestMediaReceiver*> Receivers() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vReceivers;
  }
  int ReceiversAlive() const { return m_iReceiversAlive.load(); }

 private:
  class CUpload : public IWebReplyWriter {
   public:
    CUpload(IWebServerExtContext* pContext, std::string sBody, bool bSendBody)
        : m_pContext(pContext), m_sBody(std::move(sBody)), m_bSendBody(bSendBody) {}
    void Start() {
      unsigned long long ullFirst = 0, ullSize = 0;
      if (m_pContext->GetHTTPRange(ullFirst, ullSize)) {
        m_uOffset = static_cast<size_t>(std::min<unsigned long long>(ullFirst, m_sBody.size()));
        if (ullSize > 0 && ullSize < m_sBody.size() - m_uOffset)
          m_sBody.resize(m_uOffset + static_cast<size_t>(ullSize));
      }
      m_sHeader = "HTTP/1.1 200 OK\r\nContent-Length: " +
                  std::to_string(m_bSendBody ? m_sBody.size() - m_uOffset : 0) + "\r\n\r\n";
      if (!m_bSendBody) m_sBody.resize(m_uOffset);
      m_pContext->SetFileUploadAgent(this);
      WriteBlock();
    }
    void ContinueWriteReliableBuffer() override { WriteBlock(); }

   protected:
    ~CUpload() override = default;

   private:
    void WriteBlock() {
      std::lock_guard<std::mutex> lock(m_mtx);
      if (!m_pContext) return;
      const int iRoom = m_pContext->GetAvailableWriteQueueLength();
      std::string sBlock = m_sHeader;
      m_sHeader.clear();
      const size_t uTake = std::min(m_sBody.size() - m_uOffset,
                                    iRoom < 0 ? m_sBody.size() : static_cast<size_t>(iRoom));
      sBlock += m_sBody.substr(m_uOffset, uTake);
      m_uOffset += uTake;
      if (!sBlock.empty()) (void)m_pContext->Write(sBlock.data(), static_cast<int>(sBlock.size()));
      if (m_uOffset < m_sBody.size()) return;
      m_pContext->SetFileUploadAgent(nullptr);
      m_pContext.Reset();
    }
    std::mutex m_mtx;
    CStickyPtr<IWebServerExtContext> m_pContext;
    std::string m_sHeader;
    std::string m_sBody;
    size_t m_uOffset = 0;
    bool m_bSendBody;
  };

  static bool ReadFileIfAny(const std::string& sPath, std::string& sText) {
    FILE* pFile = fopen(sPath.c_str(), "rb");
    if (!pFile) return false;
    char aBuffer[4096];
    size_t n = 0;
    while ((n = fread(aBuffer, 1, sizeof(aBuffer), pFile)) > 0) sText.append(aBuffer, n);
    fclose(pFile);
    return true;
  }

  std::string m_sRoot;
  std::mutex m_mtx;
  bool m_bRefuseStarts = false;
  std::vector<std::string> m_vStarts;
  std::vector<std::string> m_vUploadCalls;
  std::vector<std::unique_ptr<CTestOutputConnection>> m_vConnections;
  std::vector<CTestMediaReceiver*> m_vReceivers;
  std::atomic<int> m_iReceiversAlive{0};
  std::vector<CStickyPtr<CUpload>> m_vUploads;
};

}  // namespace vrxtest
