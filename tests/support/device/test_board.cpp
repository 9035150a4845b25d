// The bodies of support/device/test_board.h, compiled once into its support library
// instead of again in every test file that includes the header.
#include "support/device/test_board.h"

namespace vrxtest {

// The count starts at 0, as the test that declares the board holds no counted reference; once the
// holders have released theirs, RefCount gives 0 again.
int CTestBoard::AddRef() { return ++m_iRefs; }

int CTestBoard::Release() { return --m_iRefs; }

int CTestBoard::RefCount() const { return m_iRefs.load(); }

// Answers are kept by operation name alone, so a scripted refusal of StartStreamingVideo holds for
// all its channels. A later Script of the same name replaces the earlier answer, and ClearCalls
// leaves the answers in place.
void CTestBoard::Script(const std::string& sOperation, long long llAnswer) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_mapAnswers[sOperation] = llAnswer;
}

void CTestBoard::Refuse(const std::string& sOperation) { Script(sOperation, 0); }

// This stores a 1 and does not remove the entry, so an operation whose default is 0, such as
// GetVideoFramesCycleLength, answers 1 afterwards and does not return to its default.
void CTestBoard::Accept(const std::string& sOperation) { Script(sOperation, 1); }

std::vector<std::string> CTestBoard::Calls() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vCalls;
}

// The opening bracket is part of the compared prefix, so a name does not match a longer one that
// starts the same way: "StartStreamingAudio" (19 characters, 20 compared) finds
// "StartStreamingAudio(1)" but not "StartStreamingAudioOut(1)".
std::vector<std::string> CTestBoard::CallsOf(const std::string& sOperation) {
  std::vector<std::string> vFound;
  // Calls() returns a copy and has released m_mtx by the time the loop runs; the range-for keeps
  // that temporary alive to the end. Taking m_mtx here as well would deadlock, since it is not
  // recursive.
  for (const std::string& sCall : Calls())
    if (sCall.compare(0, sOperation.size() + 1, sOperation + "(") == 0) vFound.push_back(sCall);
  return vFound;
}

// Only the call texts go; the scripted answers and the kept camera frames stay.
void CTestBoard::ClearCalls() {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vCalls.clear();
}

std::vector<std::vector<unsigned char>> CTestBoard::CameraFrames() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vCameraFrames;
}

// Of the packet only the channel number is recorded. The answer from Record is dropped because the
// operation returns nothing.
void CTestBoard::HandleMediaPacket(const SMediaPacket& media) {
  Record("HandleMediaPacket", Args(media.iChannel), 1);
}

void CTestBoard::SetDefaultSoftwareConfiguration() {
  Record("SetDefaultSoftwareConfiguration", "", 1);
}

void CTestBoard::SetConstantAndHardwareConfiguration() {
  Record("SetConstantAndHardwareConfiguration", "", 1);
}

bool CTestBoard::StartStreamingVideo(int i) { return Answer("StartStreamingVideo", Args(i)); }

bool CTestBoard::StopStreamingVideo(int i) { return Answer("StopStreamingVideo", Args(i)); }

bool CTestBoard::RestartStreamingVideo(int i) { return Answer("RestartStreamingVideo", Args(i)); }

bool CTestBoard::StartStreamingAudio(int i) { return Answer("StartStreamingAudio", Args(i)); }

bool CTestBoard::StopStreamingAudio(int i) { return Answer("StopStreamingAudio", Args(i)); }

bool CTestBoard::RestartStreamingAudio(int i) { return Answer("RestartStreamingAudio", Args(i)); }

bool CTestBoard::StartStreamingAudioOut(int i) { return Answer("StartStreamingAudioOut", Args(i)); }

bool CTestBoard::StopStreamingAudioOut(int i) { return Answer("StopStreamingAudioOut", Args(i)); }

bool CTestBoard::RestartStreamingAudioOut(int i) {
  return Answer("RestartStreamingAudioOut", Args(i));
}

bool CTestBoard::StartStreamingFromSerialPort(int i) {
  return Answer("StartStreamingFromSerialPort", Args(i));
}

bool CTestBoard::StopStreamingFromSerialPort(int i) {
  return Answer("StopStreamingFromSerialPort", Args(i));
}

bool CTestBoard::StartStreamingMultipleVideoChannels(const std::vector<int>& v) {
  return Answer("StartStreamingMultipleVideoChannels", List(v));
}

bool CTestBoard::StartStreamingMultipleAudioChannels(const std::vector<int>& v) {
  return Answer("StartStreamingMultipleAudioChannels", List(v));
}

// The flag is recorded as 1 or 0 and the destination as its number, so channel 2, destination 1
// and true give "HandleVideoChannelDestinationChange(2,1,1)".
void CTestBoard::HandleVideoChannelDestinationChange(int i, EMediaStreamDestination e, bool b) {
  Record("HandleVideoChannelDestinationChange", Args(i, static_cast<int>(e), b ? 1 : 0), 1);
}

bool CTestBoard::RefreshVideoEncoder(int i, EMediaStreamDestination e) {
  return Answer("RefreshVideoEncoder", Args(i, static_cast<int>(e)));
}

// The figures take their result straight from Record, not through Answer, which would reduce a
// scripted number to true or false.
long long CTestBoard::GetLocalPacketsQueueDelayTime() {
  return Record("GetLocalPacketsQueueDelayTime", "", 0);
}

long long CTestBoard::GetRemotePacketsQueueDelayTime() {
  return Record("GetRemotePacketsQueueDelayTime", "", 0);
}

long long CTestBoard::GetLocalPacketsTotalDroppedSize() {
  return Record("GetLocalPacketsTotalDroppedSize", "", 0);
}

long long CTestBoard::GetRemotePacketsTotalDroppedSize() {
  return Record("GetRemotePacketsTotalDroppedSize", "", 0);
}

int CTestBoard::GetVideoFramesCycleLength() {
  return static_cast<int>(Record("GetVideoFramesCycleLength", "", 0));
}

bool CTestBoard::SetPortValue(int iPort, int iValue) {
  return Answer("SetPortValue", Args(iPort, iValue));
}

// Args builds an initializer list of int, where an unsigned variable would be a narrowing error,
// hence the cast. A value with the top bit set is therefore recorded as negative: 0xFFFFFFFF
// appears as -1.
bool CTestBoard::ApplyVideoChannelParams(int i, EMediaStreamDestination e, unsigned int u) {
  return Answer("ApplyVideoChannelParams", Args(i, static_cast<int>(e), static_cast<int>(u)));
}

bool CTestBoard::ApplyAudioChannelParams(int i, unsigned int u) {
  return Answer("ApplyAudioChannelParams", Args(i, static_cast<int>(u)));
}

bool CTestBoard::ApplyAudioOutChannelParams(int i, unsigned int u) {
  return Answer("ApplyAudioOutChannelParams", Args(i, static_cast<int>(u)));
}

bool CTestBoard::ApplyVMDChannelParams(int i) { return Answer("ApplyVMDChannelParams", Args(i)); }

bool CTestBoard::ApplySerialPortParams(int i, unsigned int u) {
  return Answer("ApplySerialPortParams", Args(i, static_cast<int>(u)));
}

// The text follows the numbers after a comma: channel 0, control 3 and "50" give
// "SetAudioControlValue(0,3,50)". An empty text still leaves its comma,
// "SetAudioControlValue(0,3,)", and commas inside the text are not escaped.
bool CTestBoard::SetAudioControlValue(int i, int c, const std::wstring& ws) {
  return Answer("SetAudioControlValue", Args(i, c) + "," + Narrow(ws));
}

bool CTestBoard::SetAudioOutControlValue(int i, int c, const std::wstring& ws) {
  return Answer("SetAudioOutControlValue", Args(i, c) + "," + Narrow(ws));
}

bool CTestBoard::SetVideoControlValue(int i, int c, const std::wstring& ws) {
  return Answer("SetVideoControlValue", Args(i, c) + "," + Narrow(ws));
}

bool CTestBoard::SetGeneralControlValue(int c, const std::wstring& ws) {
  return Answer("SetGeneralControlValue", Args(c) + "," + Narrow(ws));
}

bool CTestBoard::SetVideoEncoderControlValue(int i, EMediaStreamDestination e, int c,
                                             const std::wstring& ws) {
  return Answer("SetVideoEncoderControlValue", Args(i, static_cast<int>(e), c) + "," + Narrow(ws));
}

CCaptureDeviceBehaviorBase::EMediaFeedbackReportStatus CTestBoard::GetFrameRateStatus() {
  return static_cast<EMediaFeedbackReportStatus>(Record("GetFrameRateStatus", "", MFRS_GOOD));
}

// A null text is recorded like an empty one, as "RestartSystem()", because a std::string must not
// be built from a null pointer.
bool CTestBoard::RestartSystem(const char* sz) { return Answer("RestartSystem", sz ? sz : ""); }

bool CTestBoard::Shutdown(const char* sz) { return Answer("Shutdown", sz ? sz : ""); }

bool CTestBoard::RestartController() { return Answer("RestartController", ""); }

// The memory block is left untouched; a scripted answer changes only the returned number.
int CTestBoard::GetDiagnosticInformation(int i, CMemBlockPtr&, int iMax) {
  return static_cast<int>(Record("GetDiagnosticInformation", Args(i, iMax), 0));
}

int CTestBoard::HandleTextMessage(const SCaptureDeviceCommand& command) {
  return static_cast<int>(Record("HandleTextMessage", Args(static_cast<int>(command.m_eType)), 1));
}

// The time is recorded as formatted text. CFixedWallClock::LocalText uses the same formatter and
// buffer size, so a test can compare the two directly.
bool CTestBoard::SleepUntil(const mu::STimeComponents& tc) {
  char sz[32];
  mu::GetTimeComponentsAsChars(tc, sz, sizeof(sz));
  return Answer("SleepUntil", sz);
}

bool CTestBoard::SleepIndefinitely() { return Answer("SleepIndefinitely", ""); }

bool CTestBoard::SendImageSMS(int i) { return Answer("SendImageSMS", Args(i)); }

// The frame is kept first, then the call is recorded and answered, and only an accepted frame goes
// on to the line. The inner block releases m_mtx before Answer, because Record locks the same
// non-recursive mutex. The write also runs unlocked, so a line that blocks does not hold up tests
// reading the records.
bool CTestBoard::SendBufferToCameraEngine(const unsigned char* pData, int iLength) {
  CPtyCameraLine* pLine = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mtx);
    // A negative length is taken as 0, since the end of the range would otherwise lie before its
    // start; such a call adds an empty frame. Refused frames are kept here too, as the answer is
    // not known yet.
    m_vCameraFrames.emplace_back(pData, pData + (iLength > 0 ? iLength : 0));
    pLine = m_pCameraLine;
  }
  // A refused write (scripted) does not reach the line.
  if (!Answer("SendBufferToCameraEngine", Args(iLength))) return false;
  // Without a line the accepted frame counts as sent. With one, the result is false if the line
  // did not take the whole frame.
  return !pLine || pLine->Write(pData, iLength);
}

// The line is not owned. A send under way may already have copied the old pointer, so the old line
// must stay alive until that send has returned, even after it is replaced by null.
void CTestBoard::SetCameraLine(CPtyCameraLine* pLine) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_pCameraLine = pLine;
}

// This takes the behaviour's own state lock, not m_mtx, which guards the test records. Both fields
// change under it, so a reader holding that lock does not see the known flag without its location.
void CTestBoard::SetLastLocation(const SLocationPacket& location) {
  CMutexProtection lock(m_mtxState);
  m_LastLocation = location;
  m_bLocationKnown = true;
}

std::string CTestBoard::Args() { return ""; }

// The comma is added only once the string has content: {0, 2} gives "0,2" and an empty list gives
// "".
std::string CTestBoard::List(const std::vector<int>& v) {
  std::string s;
  for (int i : v) s += (s.empty() ? "" : ",") + std::to_string(i);
  return s;
}

// Each wide character becomes one char, with no conversion to UTF-8, so only ASCII text is sure to
// come out as it went in.
std::string CTestBoard::Narrow(const std::wstring& ws) { return std::string(ws.begin(), ws.end()); }

// Board operations end here. The call is stored with its arguments, but the answer is looked up by
// the bare name: after Refuse("SetPortValue"), SetPortValue(2,1) stores "SetPortValue(2,1)" and
// gets 0. Noting and looking up share one lock, so calls from several threads are kept whole and
// in one order.
long long CTestBoard::Record(const std::string& sName, const std::string& sArgs,
                             long long llDefault) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vCalls.push_back(sName + "(" + sArgs + ")");
  auto it = m_mapAnswers.find(sName);
  return it == m_mapAnswers.end() ? llDefault : it->second;
}

// The default of 1 makes unscripted operations succeed; any scripted value other than 0 counts as
// true.
bool CTestBoard::Answer(const std::string& sName, const std::string& sArgs) {
  return Record(sName, sArgs, 1) != 0;
}

// The event is stored before the base class handles it, so whatever reacts to that handling
// already finds it in FullEvents. The lock ends first, so code reached through the base class may
// call the readers without deadlocking. The three handlers below keep the same order.
void CBehaviourMonitor::HandleDeviceEvent(SCaptureDeviceEvent const& event) {
  {
    std::lock_guard<std::mutex> lock(m_mtxRecords);
    m_vEvents.push_back(event);
  }
  CTestMonitor::HandleDeviceEvent(event);
}

void CBehaviourMonitor::AcceptCaptureDeviceStatus(CCaptureDeviceStatus const& status) {
  {
    std::lock_guard<std::mutex> lock(m_mtxRecords);
    m_vStatuses.push_back(status);
  }
  CTestMonitor::AcceptCaptureDeviceStatus(status);
}

void CBehaviourMonitor::AcceptCaptureDeviceRules(CCaptureDeviceRules const& rules) {
  {
    std::lock_guard<std::mutex> lock(m_mtxRecords);
    m_vRules.push_back(rules);
  }
  CTestMonitor::AcceptCaptureDeviceRules(rules);
}

// The device ID is stored beside the fences so that a test can tell which device a set was
// delivered for.
void CBehaviourMonitor::HandleDeviceGeoFences(int iDeviceID, SGeoFences const& fences) {
  {
    std::lock_guard<std::mutex> lock(m_mtxRecords);
    m_vFences.push_back({iDeviceID, fences});
  }
  CTestMonitor::HandleDeviceGeoFences(iDeviceID, fences);
}

std::vector<SCaptureDeviceEvent> CBehaviourMonitor::FullEvents() {
  std::lock_guard<std::mutex> lock(m_mtxRecords);
  return m_vEvents;
}

std::vector<CCaptureDeviceStatus> CBehaviourMonitor::Statuses() {
  std::lock_guard<std::mutex> lock(m_mtxRecords);
  return m_vStatuses;
}

std::vector<CCaptureDeviceRules> CBehaviourMonitor::RulesRecords() {
  std::lock_guard<std::mutex> lock(m_mtxRecords);
  return m_vRules;
}

std::vector<std::pair<int, SGeoFences>> CBehaviourMonitor::Fences() {
  std::lock_guard<std::mutex> lock(m_mtxRecords);
  return m_vFences;
}

// The four lists are emptied under one lock, but ClearCalls runs after it is released. Something
// delivered between the two steps stays in these lists, so call this while the hub is quiet if a
// clean start matters.
void CBehaviourMonitor::Forget() {
  {
    std::lock_guard<std::mutex> lock(m_mtxRecords);
    m_vEvents.clear();
    m_vStatuses.clear();
    m_vRules.clear();
    m_vFences.clear();
  }
  ClearCalls();
}

// Nothing is stored; the save is counted and reported as successful.
bool CRecordingSaveable::Save() {
  m_iSaves.fetch_add(1);
  return true;
}

int CRecordingSaveable::Saves() const { return m_iSaves.load(); }

void CRecordingSaveable::Clear() { m_iSaves.store(0); }

// The board gets its device ID, hub, logger and storage before it is registered, so the hub meets
// a board that is already set up. The monitor is registered last. PrepareDevice is not called
// here.
CTestBoardHub::CTestBoardHub(int iDeviceID, ISchedulerClock* pClock, IHubServicesFactory* pFactory)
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

// The board is terminated while its hub and logger are still set, and only then are those pointers
// cleared and the hub's resources released. Members are destroyed in reverse order of declaration,
// so m_hub goes before the monitor, the storage and the board it refers to.
CTestBoardHub::~CTestBoardHub() {
  m_board.Terminate();
  m_board.SetMessagingProtocol(nullptr);
  m_board.SetLogger(nullptr);
  m_hub->ReleaseAllResources();
}

CTestBoard& CTestBoardHub::Board() { return m_board; }

CTestHubInstance& CTestBoardHub::Hub() { return m_hub; }

CBehaviourMonitor& CTestBoardHub::Monitor() { return *m_pMonitor.Get(); }

CRecordingSaveable& CTestBoardHub::Saveable() { return m_saveable; }

// Counts by searching the printed queue, so it depends on the form "] label: " in that listing.
// The delimiters make the whole label match: "Poll" does not count a job labelled "PollAll". A
// null scheduler or an empty listing gives 0, and only jobs within the 64 KB buffer are seen.
int QueuedJobs(IScheduler* pScheduler, const char* szLabel) {
  if (!pScheduler) return 0;
  std::vector<char> vText(64 * 1024);
  const int iLength = pScheduler->PrintQueue(vText.data(), static_cast<int>(vText.size()));
  const std::string sQueue(vText.data(), static_cast<size_t>(iLength > 0 ? iLength : 0));
  const std::string sKey = std::string("] ") + szLabel + ": ";
  int iCount = 0;
  // Searching on from u + 1 steps past the match just counted, which would otherwise be found
  // again without end.
  for (size_t u = sQueue.find(sKey); u != std::string::npos; u = sQueue.find(sKey, u + 1)) ++iCount;
  return iCount;
}

// The time is stored before the source is installed, so the first reading through Read gives
// ullSeconds and not an older value. The time is shared by all instances: a second one would
// overwrite it and leave its own time behind when it goes.
CFixedWallClock::CFixedWallClock(unsigned long long ullSeconds) {
  Now().store(ullSeconds);
  m_pfnPrevious = mu::SetWallClockSource(&Read);
}

CFixedWallClock::~CFixedWallClock() { mu::SetWallClockSource(m_pfnPrevious); }

void CFixedWallClock::Set(unsigned long long ullSeconds) { Now().store(ullSeconds); }

unsigned long long CFixedWallClock::Get() const { return Now().load(); }

std::string CFixedWallClock::LocalText(long long llSecondsAhead) const {
  mu::STimeComponents tc;
  // A negative offset works too: the cast wraps and the unsigned addition wraps back, so 1000 with
  // -10 gives 990.
  mu::GetLocalTimeComponents(Now().load() + static_cast<unsigned long long>(llSecondsAhead), tc);
  char sz[32];
  mu::GetTimeComponentsAsChars(tc, sz, sizeof(sz));
  return sz;
}

std::wstring CFixedWallClock::LocalWideText(long long llSecondsAhead) const {
  const std::string s = LocalText(llSecondsAhead);
  return std::wstring(s.begin(), s.end());
}

// The clock source is a plain function pointer with no object to carry the time, so the value is
// static. It is atomic because other threads may read the clock while a test calls Set.
std::atomic<unsigned long long>& CFixedWallClock::Now() {
  static std::atomic<unsigned long long> ullNow{0};
  return ullNow;
}

unsigned long long CFixedWallClock::Read() { return Now().load(); }

int CTestModem::AddRef() { return ++m_iRefs; }

int CTestModem::Release() { return --m_iRefs; }

int CTestModem::RefCount() const { return m_iRefs.load(); }

void CTestModem::EnableModem(bool bEnable) { Note(bEnable ? "modem on" : "modem off"); }

void CTestModem::EnableGPS(bool bEnable) { Note(bEnable ? "gps on" : "gps off"); }

void CTestModem::EnableModemDebug(bool bEnable) { Note(bEnable ? "debug on" : "debug off"); }

// Unlike the board's operations this cannot be scripted to fail; it notes the call and succeeds.
bool CTestModem::SendPhoneTextMessage() {
  Note("send text");
  return true;
}

std::vector<std::string> CTestModem::Calls() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vCalls;
}

void CTestModem::Note(const char* szCall) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vCalls.push_back(szCall);
}

// The type is written as its number, so number "12", type 0 and text "hi" give "queue 12 0 hi".
// The base class is not called: the message goes no further, and it shows up in SMS(), not in
// Calls().
void CSMSBoard::QueueSMSMessage(const std::wstring& wsNumber, EPhoneNumberType eType,
                                const std::wstring& wsText) {
  Keep(L"queue " + wsNumber + L" " + std::to_wstring(static_cast<int>(eType)) + L" " + wsText);
}

void CSMSBoard::SendPhoneTextWarning(const std::wstring& wsText) { Keep(L"warn " + wsText); }

void CSMSBoard::SendStorageFunctionalStatePhoneTextWarning(EStorageFunctionalState eState) {
  Keep(L"storage " + std::to_wstring(static_cast<int>(eState)));
}

void CSMSBoard::SendMotionDetectionPhoneTextWarning(int iChannel) {
  Keep(L"motion " + std::to_wstring(iChannel));
}

std::vector<std::wstring> CSMSBoard::SMS() {
  std::lock_guard<std::mutex> lock(m_mtxSMS);
  return m_vSMS;
}

// These texts have their own list and mutex, so ClearCalls does not empty them.
void CSMSBoard::Keep(const std::wstring& ws) {
  std::lock_guard<std::mutex> lock(m_mtxSMS);
  m_vSMS.push_back(ws);
}

// The counter is held by reference and lowered again in the destructor, so it must outlive the
// receiver.
CTestMediaReceiver::CTestMediaReceiver(const SMediaStreamReceiverParams& params,
                                       std::atomic<int>& iAlive)
    : m_Params(params), m_iAlive(iAlive) {
  ++m_iAlive;
}

CTestMediaReceiver::~CTestMediaReceiver() { --m_iAlive; }

// Only the flag is set: the receiver is not deleted, and Streaming keeps its bits.
void CTestMediaReceiver::Terminate() { m_bTerminated.store(true); }

// Components are bits, added here and removed by Stop: Start(1), Start(4) and Stop(1) leave 4.
// Starting one twice changes nothing, and a single Stop still ends it.
void CTestMediaReceiver::Start(unsigned int uComponents) { m_uStreaming.fetch_or(uComponents); }

void CTestMediaReceiver::Stop(unsigned int uComponents) { m_uStreaming.fetch_and(~uComponents); }

unsigned int CTestMediaReceiver::GetRequestedComponents() const {
  return m_Params.m_uRequestedComponents;
}

bool CTestMediaReceiver::Terminated() const { return m_bTerminated.load(); }

unsigned int CTestMediaReceiver::Streaming() const { return m_uStreaming.load(); }

CTestOutputConnection::CTestOutputConnection(std::string sCall) : m_sCall(std::move(sCall)) {}

int CTestOutputConnection::AddRef() { return ++m_iRefs; }

int CTestOutputConnection::Release() { return --m_iRefs; }

// Repeated calls are counted, so a connection disconnected twice shows 2.
void CTestOutputConnection::Disconnect() { ++m_iDisconnects; }

int CTestOutputConnection::Refs() const { return m_iRefs.load(); }

int CTestOutputConnection::Disconnects() const { return m_iDisconnects.load(); }

CTestMediaServices::CTestMediaServices(std::string sRoot) : m_sRoot(std::move(sRoot)) {}

// Drops the references to the uploads. Receivers are not deleted here; each refers to
// m_iReceiversAlive, so their owner must delete them before these services go.
CTestMediaServices::~CTestMediaServices() {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vUploads.clear();
}

IMediaStreamReceiver* CTestMediaServices::CreateMediaStreamReceiver(
    const SMediaStreamReceiverParams& params) {
  auto* pReceiver = new CTestMediaReceiver(params, m_iReceiversAlive);
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vReceivers.push_back(pReceiver);
  return pReceiver;
}

IDisconnectable* CTestMediaServices::StartStreamingToServer(INetworkConnectionsProvider*,
                                                            const std::string& sAddress,
                                                            int iDeviceID, int iVideo, int iAudio,
                                                            const std::wstring& wsUser,
                                                            const std::wstring&,
                                                            ETransportLayerProtocol eProtocol) {
  // The record runs address, device, video, audio, user, protocol, for example "srv,7,0,1,user,0".
  // The connections provider and the unnamed string are left out.
  const std::string sCall = sAddress + "," + std::to_string(iDeviceID) + "," +
                            std::to_string(iVideo) + "," + std::to_string(iAudio) + "," +
                            std::string(wsUser.begin(), wsUser.end()) + "," +
                            std::to_string(static_cast<int>(eProtocol));
  std::lock_guard<std::mutex> lock(m_mtx);
  // Noted before the refusal is checked, so Starts also lists refused starts, while Connections
  // holds only those that were given out.
  m_vStarts.push_back(sCall);
  if (m_bRefuseStarts) return nullptr;
  // The unique_ptr keeps each connection at a fixed address while the vector grows, so pointers
  // already handed out stay valid. Refs is 1 on return and falls to 0 when the caller releases it,
  // without deleting the connection.
  m_vConnections.push_back(std::make_unique<CTestOutputConnection>(sCall));
  m_vConnections.back()->AddRef();  // the caller's
  return m_vConnections.back().get();
}

// The request is noted as "category:path" even when the file cannot be opened; in that case the
// result is false and the context is not touched. Otherwise the file is read whole and handed to
// an upload. With 10 bytes, no range and room for 4, Start sends the header with 4 bytes, and two
// continuations send 4 and 2.
bool CTestMediaServices::DoHTTPUpload(IWebServerExtContext* pContext,
                                      EFileTransferCategory eCategory, const std::wstring& wsPath,
                                      bool bSendBody) {
  const std::string sPath(wsPath.begin(), wsPath.end());
  {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vUploadCalls.push_back(std::to_string(static_cast<int>(eCategory)) + ":" + sPath);
  }
  std::string sBody;
  if (!ReadFileIfAny(m_sRoot + "/" + sPath, sBody)) return false;
  CStickyPtr<CUpload> pUpload(
      new AutoDeleteThreadObjectImpl<CUpload>(pContext, std::move(sBody), bSendBody));
  {
    std::lock_guard<std::mutex> lock(m_mtx);
    // The reference is kept before Start, since the upload registers itself with the context and
    // has to live on after this method returns. Finished uploads stay in the list until the
    // services are destroyed.
    m_vUploads.push_back(pUpload);
  }
  // Started with m_mtx released, because it calls into the context and writes the first block
  // there.
  pUpload->Start();
  return true;
}

// Affects later starts only; connections already given out are left as they are.
void CTestMediaServices::RefuseStarts(bool bRefuse) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_bRefuseStarts = bRefuse;
}

std::vector<std::string> CTestMediaServices::Starts() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vStarts;
}

std::vector<std::string> CTestMediaServices::UploadCalls() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vUploadCalls;
}

// The list is a copy, but the pointers stay valid as long as the services, because connections are
// not removed before then.
std::vector<CTestOutputConnection*> CTestMediaServices::Connections() {
  std::lock_guard<std::mutex> lock(m_mtx);
  std::vector<CTestOutputConnection*> v;
  for (auto& p : m_vConnections) v.push_back(p.get());
  return v;
}

std::vector<CTestMediaReceiver*> CTestMediaServices::Receivers() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vReceivers;
}

int CTestMediaServices::ReceiversAlive() const { return m_iReceiversAlive.load(); }

// The content is appended to sText, so the caller passes an empty string. False means the file
// could not be opened; an empty file gives true and adds nothing. A 5000-byte file arrives as 4096
// and 904 bytes, and the next read of 0 ends the loop.
bool CTestMediaServices::ReadFileIfAny(const std::string& sPath, std::string& sText) {
  FILE* pFile = fopen(sPath.c_str(), "rb");
  if (!pFile) return false;
  char aBuffer[4096];
  size_t n = 0;
  while ((n = fread(aBuffer, 1, sizeof(aBuffer), pFile)) > 0) sText.append(aBuffer, n);
  fclose(pFile);
  return true;
}

}  // namespace vrxtest
