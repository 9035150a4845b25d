// The bodies of support/messaging/hub_test_support.h, compiled once into its support library
// instead of again in every test file that includes the header.
#include "support/messaging/hub_test_support.h"

namespace vrxtest {

long long CHubTestClock::GetMonotonicMicroseconds() { return m_llNow.load(); }

// Test time never passes by itself. The caller is put on the waiter list and then blocks on the
// real event without a timeout, so it wakes when the event is signalled, either by whoever owns it
// or by Advance once the deadline is reached.
void CHubTestClock::WaitForEvent(CWinEvent& evWait, long long llMicroseconds) {
  {
    std::lock_guard<std::mutex> lock(m_mtxWaiters);
    // A zero wait returns without looking at the event and without being listed, so it never shows
    // up as a sleeper.
    if (llMicroseconds == 0) return;
    // The deadline is fixed at entry: with the clock at 1000, a wait of 500 ends at 1500. A
    // negative wait means no deadline, and LLONG_MAX keeps Advance from reaching it.
    const long long llEnd = llMicroseconds < 0 ? LLONG_MAX : m_llNow.load() + llMicroseconds;
    m_vWaiters.push_back({&evWait, llEnd, false});
  }
  // The waiter is listed before it blocks, so a test woken here may advance the clock before the
  // wait below has begun. That works because the event holds its signal until the wait sees it.
  m_cvWaiters.notify_all();
  evWait.Wait(INFINITE_TIMEOUT);
  {
    std::lock_guard<std::mutex> lock(m_mtxWaiters);
    // The waiter takes its own entry off the list after waking, matched by the event's address.
    // Until then the entry stays, even when Advance has already ended it.
    for (auto it = m_vWaiters.begin(); it != m_vWaiters.end(); ++it) {
      if (it->pEvent == &evWait) {
        m_vWaiters.erase(it);
        break;
      }
    }
  }
  // A departing waiter can bring the list down to the exact size AwaitOnlySleepers looks for, so
  // those waiting are told again.
  m_cvWaiters.notify_all();
}

// Moves time forward and signals the waiters whose deadline has come, all under one lock so that
// nobody can join the list between the two. With waiters due at 500 and 1500 and the clock at 0,
// advancing by 1000 wakes the first and leaves the second.
void CHubTestClock::Advance(long long llMicroseconds) {
  std::lock_guard<std::mutex> lock(m_mtxWaiters);
  m_llNow.fetch_add(llMicroseconds);
  for (SWaiter& waiter : m_vWaiters) {
    // A deadline equal to the new time counts as reached. A waiter already ended is passed over,
    // so a second Advance made before its thread has left does not signal the event again.
    if (waiter.bEnded || waiter.llEnd > m_llNow.load()) continue;
    waiter.bEnded = true;
    waiter.pEvent->Signal();
  }
}

// Waits up to 60 real seconds for at least uCount threads to be asleep on the clock and returns
// false if they are not. Call it before Advance: a thread that starts its wait after the advance
// counts its deadline from the later time and sleeps on.
bool CHubTestClock::AwaitSleepers(size_t uCount) {
  std::unique_lock<std::mutex> lock(m_mtxWaiters);
  return m_cvWaiters.wait_for(lock, std::chrono::seconds(60),
                              [&] { return CountSleepers() >= uCount; });
}

// Stricter than AwaitSleepers: the list must hold exactly uCount entries, all of them asleep. A
// thread that was woken but has not yet removed its entry makes the condition fail, so success
// means earlier wake-ups have left the clock.
bool CHubTestClock::AwaitOnlySleepers(size_t uCount) {
  std::unique_lock<std::mutex> lock(m_mtxWaiters);
  return m_cvWaiters.wait_for(lock, std::chrono::seconds(60), [&] {
    return m_vWaiters.size() == uCount && CountSleepers() == uCount;
  });
}

// Called with m_mtxWaiters held. An entry ended by Advance, or one whose event already reads as
// signalled, is on its way out and is not counted although it is still listed.
size_t CHubTestClock::CountSleepers() {
  size_t uSleeping = 0;
  for (const SWaiter& waiter : m_vWaiters)
    if (!waiter.bEnded && !waiter.pEvent->Wait(0)) ++uSleeping;
  return uSleeping;
}

// The hub is made with a reference held by this object. The clock and the services factory are set
// before InitializeResources so that they are in place when it runs; the logger follows once the
// resources exist.
CTestHubInstance::CTestHubInstance(ISchedulerClock* pClock, IHubServicesFactory* pFactory) {
  m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
  m_pHub->AddRef();
  m_pHub->SetSchedulerClock(pClock);
  m_pHub->SetServicesFactory(pFactory);
  m_pHub->InitializeResources();
  m_pHub->SetLogger(&m_logger);
}

// Resources are released while the hub is still referenced, and the reference goes last. m_logger
// is a member and is destroyed after this body, so the hub can still log during its shutdown.
CTestHubInstance::~CTestHubInstance() {
  m_pHub->ReleaseAllResources();
  m_pHub->Release();
}

CMessagingProtocolManagement* CTestHubInstance::operator->() const { return m_pHub; }

CMessagingProtocolManagement* CTestHubInstance::Get() const { return m_pHub; }

CRecordingXMLLogger& CTestHubInstance::Logger() { return m_logger; }

CPlainSocketsProvider::CPlainSocketsProvider() { SetSocketTrafficListener(&m_listener); }

// The listener is a member of this provider, so it is unregistered here, before its own
// destruction would leave the base with a dangling pointer.
CPlainSocketsProvider::~CPlainSocketsProvider() { SetSocketTrafficListener(nullptr); }

INetworkInterfaces* CPlainSocketsProvider::GetNetworkInterfaces() { return nullptr; }

CSocketTrafficListener& CPlainSocketsProvider::Listener() { return m_listener; }

INetworkInterfaces* CBarrenProvider::GetNetworkInterfaces() { return nullptr; }

CTestCaptureDevice::CTestCaptureDevice(int iDeviceID, const std::wstring& wsName,
                                       std::atomic<bool>* pbDestroyed)
    : m_pbDestroyed(pbDestroyed) {
  m_Config.m_iDeviceID = iDeviceID;
  m_Status.m_iDeviceID = iDeviceID;
  m_Status.m_wsName = wsName;
}

// Lets a test see when the last reference has gone. The flag is optional, and when given it must
// outlive the device.
CTestCaptureDevice::~CTestCaptureDevice() {
  if (m_pbDestroyed) m_pbDestroyed->store(true);
}

int CTestCaptureDevice::GetDeviceID() const {
  std::lock_guard<std::mutex> lock(m_mtxRecords);
  return m_Records.m_Config.m_iDeviceID;
}

// The callback runs with m_mtxRecords held, so it sees the records unchanging. It must not call
// GetDeviceID, ReadRecords or ChangeRecords on the same device, since the mutex is not recursive.
void CTestCaptureDevice::ReadRecords(
    const std::function<void(const SCaptureDeviceRecords&)>& fnRead) const {
  std::lock_guard<std::mutex> lock(m_mtxRecords);
  fnRead(m_Records);
}

// The change is made in place under the lock, so a reader sees the records either before or after
// the whole callback. The reference must not be kept once the callback returns.
void CTestCaptureDevice::ChangeRecords(
    const std::function<void(SCaptureDeviceRecords&)>& fnChange) {
  std::lock_guard<std::mutex> lock(m_mtxRecords);
  fnChange(m_Records);
}

int CTestCaptureDevice::HandleCommand(INetworkCommandContext* pContext,
                                      SCaptureDeviceCommand const& command) {
  // The command and its context are added under one lock, so the same index in both lists belongs
  // to the same call. The context is noted as a bare pointer with no reference taken: compare it,
  // but do not rely on it still being alive.
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vCommands.push_back(command);
  m_vCommandContexts.push_back(pContext);
  return 0;
}

void CTestCaptureDevice::HandleLocalRecorderStatusChange(bool bRecording) {
  Note(bRecording ? "recorder on" : "recorder off");
}

void CTestCaptureDevice::HandleMediaPacket(SMediaPacket const&) { Note("media"); }

void CTestCaptureDevice::HandleStreamDestinationModified(ESourceChannelType, int,
                                                         EMediaStreamDestination, bool) {
  Note("destination");
}

void CTestCaptureDevice::HandlePacketSendFailure() { Note("send failure"); }

void CTestCaptureDevice::HandleStorageFunctionalState(EStorageFunctionalState eState) {
  Note("storage " + std::to_string(static_cast<int>(eState)));
}

void CTestCaptureDevice::HandleBinaryPacket(SBinaryPacketFields& packet) {
  Note("packet");
  // Note has released m_mtx by now, so the test's hook may itself call Calls or other methods that
  // take the lock.
  if (m_fnOnBinaryPacket) m_fnOnBinaryPacket(packet);
}

std::vector<std::string> CTestCaptureDevice::Calls() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vCalls;
}

std::vector<SCaptureDeviceCommand> CTestCaptureDevice::Commands() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vCommands;
}

std::vector<INetworkCommandContext*> CTestCaptureDevice::CommandContexts() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vCommandContexts;
}

// Empties the list of calls; the commands and their contexts are kept, so they build up over the
// whole life of the device.
void CTestCaptureDevice::ClearCalls() {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vCalls.clear();
}

void CTestCaptureDevice::Note(const std::string& sCall) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vCalls.push_back(sCall);
}

CWatchedContext::CWatchedContext(std::atomic<bool>* pbGone, int iTag)
    : m_pbGone(pbGone), m_iTag(iTag) {}

int CWatchedContext::GetTag() const { return m_iTag; }

CWatchedContext::~CWatchedContext() {
  if (m_pbGone) m_pbGone->store(true);
}

void CTestMonitor::AcceptCaptureDeviceConfiguration(CCaptureDeviceConfiguration const& config) {
  Note("config " + std::to_string(config.m_iDeviceID));
}

void CTestMonitor::AcceptCaptureDeviceStatus(CCaptureDeviceStatus const& status) {
  Note("status " + std::to_string(status.m_iDeviceID));
}

void CTestMonitor::AcceptCaptureDeviceRules(CCaptureDeviceRules const&) { Note("rules"); }

void CTestMonitor::AcceptCaptureDeviceStatusExtension(CCaptureDeviceStatusExtension const&) {
  Note("extension");
}

void CTestMonitor::HandleStreamTestSuccess() { Note("stream test"); }

void CTestMonitor::AcceptLocalDevice(ICaptureDeviceHandler* pDevice) {
  // A null device is noted with the ID 0 instead of being dereferenced.
  Note("local device " + std::to_string(pDevice ? pDevice->GetDeviceID() : 0));
}

// Noted before the base class handles the message, so if that handling leads to further calls on
// this monitor, they are listed after the message itself. The device ID goes to a separate list,
// with one entry for each message.
void CTestMonitor::HandleMonitorMessage(SMonitorMessage const& message) {
  {
    // The lock is confined to this block because Note takes the same mutex, which is not
    // recursive. The location and event handlers below do the same.
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vMessageDevices.push_back(message.m_iDeviceID);
  }
  Note("monitor message " + std::to_string(message.m_iType));
  CMonitorBehaviorBase::HandleMonitorMessage(message);
}

void CTestMonitor::HandleMediaPacket(SMediaPacket const&) { Note("media"); }

void CTestMonitor::HandlePlaybackPacket(SPlaybackMediaPacket const&) { Note("playback"); }

void CTestMonitor::HandleLocationPacket(SLocationPacket const& location) {
  {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vLocations.push_back(location);
  }
  Note("location");
}

std::vector<SLocationPacket> CTestMonitor::Locations() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vLocations;
}

void CTestMonitor::HandleDeviceEvent(SCaptureDeviceEvent const& event) {
  {
    std::lock_guard<std::mutex> lock(m_mtx);
    // Events are kept as device and type: type 3 from device 7 reads "7:3". The list of calls gets
    // just "event".
    m_vEvents.push_back(std::to_string(event.m_iDeviceID) + ":" +
                        std::to_string(static_cast<int>(event.m_eType)));
  }
  Note("event");
}

std::vector<std::string> CTestMonitor::Events() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vEvents;
}

void CTestMonitor::HandleSignalQualityData(SSignalQualityPacket const& quality) {
  Note("signal " + std::to_string(quality.m_iDeviceID) + " " + std::to_string(quality.m_byQuality));
}

void CTestMonitor::HandleGPSSatellitesCount(int iDeviceID, int iCount) {
  Note("satellites " + std::to_string(iDeviceID) + " " + std::to_string(iCount));
}

void CTestMonitor::HandleBatteryStatusReport(SBatteryStatusReport const&) { Note("battery"); }

void CTestMonitor::HandleNodeRecordingStatusChange(int iConnectionIndex,
                                                   SMediaRecorderStatus const&) {
  Note("node recording " + std::to_string(iConnectionIndex));
}

void CTestMonitor::HandleLocalRecordingStatusChange(SMediaRecorderStatus const&) {
  Note("local recording");
}

void CTestMonitor::HandleDeviceAliveTime(int iDeviceID, int iMinutes) {
  Note("alive " + std::to_string(iDeviceID) + " " + std::to_string(iMinutes));
}

void CTestMonitor::HandlePlaybackLocationPacket(SLocationPlaybackPacket const&) {
  Note("playback location");
}

void CTestMonitor::HandleWifiStatus(SWifiStatusPacket const& status) {
  Note("wifi " + std::to_string(status.m_dwDeviceID));
}

void CTestMonitor::HandleDeviceAccessLevelChange(int iDeviceID, EDeviceAccessLevel eLevel) {
  Note("access level " + std::to_string(iDeviceID) + " " +
       std::to_string(static_cast<int>(eLevel)));
}

void CTestMonitor::HandleMissingDeviceLocation(int iDeviceID) {
  Note("missing location " + std::to_string(iDeviceID));
}

void CTestMonitor::HandleVisualMotionSensing(SVisualMotionSensing const& report) {
  Note("motion " + std::to_string(report.m_dwDeviceID));
}

void CTestMonitor::HandleBinaryPacket(SBinaryPacketFields const& packet) {
  Note("packet " + std::to_string(static_cast<int>(packet.m_bptPacketType)));
  CMonitorBehaviorBase::HandleBinaryPacket(packet);
}

void CTestMonitor::HandleDeviceDisconnection(int iDeviceID) {
  Note("disconnection " + std::to_string(iDeviceID));
}

void CTestMonitor::DisplayTextMessage(std::wstring const& wsText) {
  // Each wide character is cut down to a char, which is faithful for ASCII text. Other characters
  // come out altered, so tests should compare plain ASCII here and in the other notes made from
  // wide names.
  Note("text " + std::string(wsText.begin(), wsText.end()));
}

void CTestMonitor::AcceptMediaFilesList(SMonitorMessage const&) { Note("files list"); }

void CTestMonitor::HandleNodeConnection(SMonitorMessage const& message) {
  // Connections and disconnections share one slot, so LastNode returns the latest of either kind;
  // the list of calls tells which it was.
  KeepNode(message);
  Note("node connection");
}

void CTestMonitor::HandleNodeDisconnection(SMonitorMessage const& message) {
  KeepNode(message);
  Note("node disconnection");
}

SMonitorMessage CTestMonitor::LastNode() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_LastNode;
}

void CTestMonitor::AcceptPlaybackInitialization(SMonitorMessage const&) { Note("playback init"); }

void CTestMonitor::HandleDiagnosticInformation(int iDeviceID, int iIndex, const void* pData,
                                               int iSize) {
  Note("diagnostic " + std::to_string(iDeviceID) + " " + std::to_string(iIndex) + " " +
       Bytes(pData, iSize));
}

void CTestMonitor::HandleWebContent(int, uint32_t dwReceiveToken, const void* pData, int iSize) {
  Note("web content " + std::to_string(dwReceiveToken) + " " + Bytes(pData, iSize));
}

void CTestMonitor::HandleDynamicInputPortProperties(int iDeviceID, std::wstring const& wsName,
                                                    int iValue, int iDefaultValue) {
  Note("input port " + std::to_string(iDeviceID) + " " + std::string(wsName.begin(), wsName.end()) +
       " " + std::to_string(iValue) + " " + std::to_string(iDefaultValue));
}

void CTestMonitor::HandleDynamicInputPortRemoval(int iDeviceID, std::wstring const& wsName) {
  Note("input port removed " + std::to_string(iDeviceID) + " " +
       std::string(wsName.begin(), wsName.end()));
}

void CTestMonitor::HandleCallResponse(int iDeviceID, bool bEnable) {
  Note("call response " + std::to_string(iDeviceID) + " " + (bEnable ? "on" : "off"));
}

void CTestMonitor::HandleNewMediaSection(SMonitorMessage const&) { Note("new section"); }

void CTestMonitor::HandleMediaSectionNotFound(SMonitorMessage const&) { Note("section not found"); }

void CTestMonitor::HandleAbstractPlaybackFileNotFound(SMonitorMessage const&) {
  Note("abstract playback not found");
}

void CTestMonitor::HandleDeviceGeoFences(int iDeviceID, SGeoFences const& fences) {
  std::string sNames;
  // The names follow the device ID in the order given: fences "home" and "work" of device 7 read
  // "fences 7 home work", and an empty set reads "fences 7".
  for (const SGeoFence& fence : fences.m_vFences)
    sNames += " " + std::string(fence.m_wsName.begin(), fence.m_wsName.end());
  Note("fences " + std::to_string(iDeviceID) + sNames);
}

void CTestMonitor::HandleDeviceStorageConditions(SMonitorMessage const&) {
  Note("storage conditions");
}

void CTestMonitor::HandleDeviceRoutingStatistics(SMonitorMessage const&) {
  Note("routing statistics");
}

void CTestMonitor::HandlePortForwardingConnectionMessage(SMonitorMessage const& message) {
  Note("port forwarding " + std::to_string(message.m_iType));
}

void CTestMonitor::HandleUDPPacketFromDevice(SBinaryPacketFields const&) {
  Note("udp from device");
}

void CTestMonitor::HandleVideoChannelRatesChange(SBinaryPacketFields const&) {
  Note("rates change");
}

std::vector<std::string> CTestMonitor::Calls() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vCalls;
}

std::vector<int> CTestMonitor::MessageDevices() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vMessageDevices;
}

// Clears the calls, message devices and events together. The locations and the last node stay, so
// a test that checks those must allow for what came before.
void CTestMonitor::ClearCalls() {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vCalls.clear();
  m_vMessageDevices.clear();
  m_vEvents.clear();
}

bool CTestMonitor::Send(SCaptureDeviceCommand& command) {
  return SendCommandToDevice(command, false);
}

void CTestMonitor::Note(const std::string& sCall) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vCalls.push_back(sCall);
}

// Gives "-" for a null pointer or a size of zero or less, so an empty payload still shows in the
// note. Otherwise the given length decides, and zero bytes inside the data are kept.
std::string CTestMonitor::Bytes(const void* pData, int iSize) {
  if (!pData || iSize <= 0) return "-";
  return std::string(static_cast<const char*>(pData), static_cast<size_t>(iSize));
}

void CTestMonitor::KeepNode(SMonitorMessage const& message) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_LastNode = message;
}

IMonitorHandler* CTestRecorders::GetMonitorHandler() { return nullptr; }

void CTestRecorders::SetMessagingProtocol(IHubStorage*) {}

void CTestRecorders::SetXMLLogger(IXMLLogger*) {}

// Final and ordinary closes are counted apart, so a test can tell a shutdown from a routine close.
void CTestRecorders::CloseAllInternalFiles(bool bFinal) { (bFinal ? m_iFinalCloses : m_iCloses)++; }

void CTestRecorders::FlushAllFiles() {}

void CTestRecorders::StopAllRecordings() {}

void CTestRecorders::ResetConfiguration() {}

int CTestRecorders::ReportState(char*, int) { return 0; }

bool CTestRecorders::IsWritingFile(const wchar_t*, const wchar_t*) { return false; }

// Until a test has called SetStatus this returns false and leaves the caller's status untouched.
// After that the last status set is returned on every call.
bool CTestRecorders::GetStatus(SMediaRecorderStatus& status) {
  std::lock_guard<std::mutex> lock(m_mtxStatus);
  if (!m_bHasStatus) return false;
  status = m_Status;
  return true;
}

void CTestRecorders::SetStatus(const SMediaRecorderStatus& status) {
  std::lock_guard<std::mutex> lock(m_mtxStatus);
  m_Status = status;
  m_bHasStatus = true;
}

void CTestRecorders::StartRecordersFromSavedStatus(const SMediaRecorderStatus&) {}

void CTestRecorders::SetRecordingBuffer() {}

void CTestRecorders::ReleaseAllResources() {}

bool CTestRecorders::IsRecordingEvents() { return m_bRecordEvents.load(); }

bool CTestRecorders::IsRecordingLocations() { return m_bRecordLocations.load(); }

void CTestRecorders::RemoveOldFiles() { ++m_iOldFilesRemovals; }

bool CTestRecorders::AllowToRecordRemoteDevices() { return m_bRecordsRemote.load(); }

bool CTestRecorders::HasSeparateDownloadsDirectory() { return m_bSeparateDownloads.load(); }

bool CTestRecorders::HasSeparateDeviceFolders() { return m_bSeparateDeviceFolders.load(); }

CTestMediaStream::CTestMediaStream(CMessagingProtocolManagement* pHub) : m_pHub(pHub) {}

// Puts a packet in the store as if a live stream had kept it. With bSending it is marked
// PPS_SEND_RESERVE, so SendStoredPackets passes it over as still being sent; otherwise it is
// marked PPS_RESERVED and can be resent. The result is the hub's answer, and a refusal leaves the
// packet in this store.
bool CTestMediaStream::Keep(SBinaryPacketFields* pPacket, bool bSending) {
  std::lock_guard<std::recursive_mutex> lock(m_mtx);
  pPacket->m_iPoolStatus.store(bSending ? SBinaryPacketFields::PPS_SEND_RESERVE
                                        : SBinaryPacketFields::PPS_RESERVED);
  m_mapStore[pPacket->m_dwPacketIndex] = pPacket;
  SMediaPacket media;
  // A copy of the media description is saved so that Drop can later name the packet to the hub
  // without touching the packet itself. A packet that yields no media gets no such copy, and Drop
  // then forgets it without calling the hub.
  if (pPacket->GetMediaPacket(media)) {
    media.pData = nullptr;  // the store reads no packet it may have lost
    m_mapMedia[pPacket->m_dwPacketIndex] = media;
  }
  return m_pHub->StoreDeviceMediaPacketInReservedMap(pPacket);
}

// The stream's own decision to let a packet go: the hub is asked to free it by the saved
// description. An unknown serial is ignored. Nothing is added to m_vRemoved, which keeps these
// apart from removals that come through RemovePacketFromMap.
void CTestMediaStream::Drop(uint32_t dwSerial) {
  std::lock_guard<std::recursive_mutex> lock(m_mtx);
  auto it = m_mapStore.find(dwSerial);
  if (it == m_mapStore.end()) return;
  auto itMedia = m_mapMedia.find(dwSerial);
  if (itMedia != m_mapMedia.end()) m_pHub->FreeDeviceMediaPacketFromReservedMap(itMedia->second);
  m_mapStore.erase(it);
}

bool CTestMediaStream::Update(const SMediaPacket&, SBinaryPacketFields*,
                              CMessagingConnnectionContext*) {
  return false;
}

void CTestMediaStream::UpdateLocal(const SMediaPacket&) {}

void CTestMediaStream::GetTargets(CStreamTargetsVector& vTargets) { vTargets.clear(); }

void CTestMediaStream::RemovePacketFromMap(uint32_t dwSerial) {
  std::lock_guard<std::recursive_mutex> lock(m_mtx);
  m_mapStore.erase(dwSerial);
  // Noted even when the serial was not in the store, so Removed lists the requests received and
  // not just those that had an effect.
  m_vRemoved.push_back(dwSerial);
}

// Resends the stored packets of a range and returns how many were handed to the context. Serials
// missing from the store and packets not in PPS_RESERVED are skipped without being counted, so the
// result can be less than dwCount.
int CTestMediaStream::SendStoredPackets(uint32_t dwFirst, uint32_t dwCount,
                                        CMessagingConnnectionContext* pContext) {
  std::lock_guard<std::recursive_mutex> lock(m_mtx);
  int iSent = 0;
  // The distance from dwFirst is compared, not the serial, so a range may run past the 32-bit
  // limit: from 0xFFFFFFFE with a count of 3 it visits 0xFFFFFFFE, 0xFFFFFFFF and 0, then stops at
  // distance 3. A count of zero visits nothing.
  for (uint32_t dwSerial = dwFirst; dwSerial - dwFirst < dwCount; ++dwSerial) {
    auto it = m_mapStore.find(dwSerial);
    if (it == m_mapStore.end()) continue;
    SBinaryPacketFields* pPacket = it->second;
    {
      // The status is checked and changed under the packet's own mutex, so two resends cannot both
      // claim it. A packet whose earlier send has not ended is left alone, as resetting its
      // transport count would upset that send's completion.
      CMutexProtection lockPacket(pPacket->m_mtxPacket);
      if (pPacket->m_iPoolStatus.load() != SBinaryPacketFields::PPS_RESERVED) continue;
      pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_RESERVE);
      // One transport is expected to report back. The count and the flag are set before the packet
      // is handed over, because the send may complete before the call returns.
      pPacket->m_iOutstandingTransports = 1;
      pPacket->m_bInTransport = true;
    }
    // Handed to the context: the packet is its own transport handler,
    // told once whatever the send's result.
    m_vResent.push_back(dwSerial);
    // Added together with the serial, so Resent and ResentOver match by index and show which
    // context each packet went to.
    m_vContexts.push_back(pContext);
    (void)pContext->SendPacketWithHandler(pPacket, pPacket, false);
    // Counts the attempt: the send's result is not looked at.
    ++iSent;
  }
  return iSent;
}

std::vector<uint32_t> CTestMediaStream::Kept() {
  std::lock_guard<std::recursive_mutex> lock(m_mtx);
  std::vector<uint32_t> v;
  for (const auto& entry : m_mapStore) v.push_back(entry.first);
  return v;
}

std::vector<uint32_t> CTestMediaStream::Removed() {
  std::lock_guard<std::recursive_mutex> lock(m_mtx);
  return m_vRemoved;
}

std::vector<uint32_t> CTestMediaStream::Resent() {
  std::lock_guard<std::recursive_mutex> lock(m_mtx);
  return m_vResent;
}

std::vector<CMessagingConnnectionContext*> CTestMediaStream::ResentOver() {
  std::lock_guard<std::recursive_mutex> lock(m_mtx);
  return m_vContexts;
}

CTestFanOutStream::CTestFanOutStream(CStreamTargetsVector vTargets)
    : m_vTargets(std::move(vTargets)) {}

void CTestFanOutStream::RemovePacketFromMap(uint32_t) {}

int CTestFanOutStream::SendStoredPackets(uint32_t, uint32_t, CMessagingConnnectionContext*) {
  return 0;
}

// Returning true tells the caller that the stream has kept the packet, which then stays in m_vKept
// until ReleaseKept returns it to the hub. A call without a packet is counted as an update but
// keeps nothing.
bool CTestFanOutStream::Update(const SMediaPacket&, SBinaryPacketFields* pPacket,
                               CMessagingConnnectionContext*) {
  std::lock_guard<std::mutex> lock(m_mtx);
  ++m_iUpdates;
  if (!pPacket) return false;
  m_vKept.push_back(pPacket);
  return true;
}

void CTestFanOutStream::UpdateLocal(const SMediaPacket&) {
  std::lock_guard<std::mutex> lock(m_mtx);
  ++m_iLocalUpdates;
}

void CTestFanOutStream::GetTargets(CStreamTargetsVector& vTargets) {
  std::lock_guard<std::mutex> lock(m_mtx);
  vTargets = m_vTargets;
}

// Returns the kept packets to the hub and gives their number; a second call with no updates
// between returns 0. With three kept and two of them in PPS_RESERVED, the result is 3 and
// piReserved, if given, receives 2.
int CTestFanOutStream::ReleaseKept(IMessagingProtocolManagement* pHub, int* piReserved) {
  std::vector<SBinaryPacketFields*> vKept;
  {
    std::lock_guard<std::mutex> lock(m_mtx);
    // The list is taken out under the lock and worked through without it, so the hub is not called
    // while m_mtx is held.
    vKept.swap(m_vKept);
  }
  int iReserved = 0;
  for (SBinaryPacketFields* p : vKept) {
    // The status is read before ReturnPacket, since after that call the packet belongs to the hub
    // again and may be reused.
    if (p->m_iPoolStatus.load() == SBinaryPacketFields::PPS_RESERVED) ++iReserved;
    pHub->ReturnPacket(p);
  }
  if (piReserved) *piReserved = iReserved;
  return static_cast<int>(vKept.size());
}

int CTestFanOutStream::Updates() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_iUpdates;
}

int CTestFanOutStream::LocalUpdates() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_iLocalUpdates;
}

// The map holds the stream, so the returned bare pointer is good while the source's entry stays.
// Adding the same source again replaces the earlier stream.
CTestMediaStream* CTestStreamingMap::AddMediaStream(const SStreamSource& source,
                                                    CMessagingProtocolManagement* pHub) {
  auto* pStream = new AutoDeleteThreadObjectImpl<CTestMediaStream>(pHub);
  std::lock_guard<std::mutex> lock(m_mtx);
  m_mapMediaStreams[source].Reset(pStream);
  return pStream;
}

void CTestStreamingMap::RemoveMediaStream(const SStreamSource& source) {
  // Declared before the lock so that it is destroyed after the lock is released. If this is the
  // last reference, the stream's destructor then runs without m_mtx held.
  CStickyPtr<IMediaStream> pGone;
  std::lock_guard<std::mutex> lock(m_mtx);
  auto it = m_mapMediaStreams.find(source);
  if (it == m_mapMediaStreams.end()) return;
  pGone = it->second;
  m_mapMediaStreams.erase(it);
}

IMediaStream* CTestStreamingMap::GetMediaStream(const SStreamSource& source, CStickyScope& scope) {
  std::lock_guard<std::mutex> lock(m_mtx);
  auto it = m_mapMediaStreams.find(source);
  if (it == m_mapMediaStreams.end()) return nullptr;
  // The caller's scope takes hold of the stream while the lock still protects the entry, so a
  // RemoveMediaStream on another thread cannot destroy it under the caller.
  scope.Assign(it->second.Get());
  return it->second.Get();
}

void CTestStreamingMap::HandlePeriodComplete() {
  {
    std::lock_guard<std::mutex> lock(m_mtx);
    ++m_iPeriods;
  }
  m_cv.notify_all();
}

int CTestStreamingMap::ReportState(char*, int) { return 0; }

int CTestStreamingMap::GetDeviceLastFrameStartCountSummary(int) { return 0; }

void CTestStreamingMap::ApplyCaptureDeviceStatus(const CCaptureDeviceStatus& status,
                                                 CCaptureDeviceChannelsMap*, bool bRequest) {
  std::lock_guard<std::mutex> lock(m_mtx);
  // Device 7 reads "7", or "7 request" when bRequest is set.
  m_vApplied.push_back(std::to_string(status.m_iDeviceID) + (bRequest ? " request" : ""));
}

std::vector<std::string> CTestStreamingMap::Applied() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vApplied;
}

void CTestStreamingMap::ApplyCaptureDeviceEvent(const SCaptureDeviceEvent& event) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vEvents.push_back(std::to_string(event.m_iDeviceID) + ":" +
                      std::to_string(static_cast<int>(event.m_eType)));
}

std::vector<std::string> CTestStreamingMap::Events() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vEvents;
}

void CTestStreamingMap::SetStream(const SStreamSource& source, const SStream& stream) {
  std::lock_guard<std::mutex> lock(m_mtx);
  // Replaces the whole record, including its count of adaptations.
  m_mapStreams[source] = stream;
}

int CTestStreamingMap::Adaptations(const SStreamSource& source) {
  std::lock_guard<std::mutex> lock(m_mtx);
  auto it = m_mapStreams.find(source);
  return it == m_mapStreams.end() ? 0 : it->second.iAdaptations;
}

// For an unknown source this returns false and leaves the three counts as the caller had them.
bool CTestStreamingMap::CountTargets(const SStreamSource& source, int& iRecording, int& iPeers,
                                     int& iGuests) {
  std::lock_guard<std::mutex> lock(m_mtx);
  auto it = m_mapStreams.find(source);
  if (it == m_mapStreams.end()) return false;
  iRecording = it->second.iRecording;
  iPeers = it->second.iPeers;
  iGuests = it->second.iGuests;
  return true;
}

bool CTestStreamingMap::GetResendingStats(const SStreamSource& source, unsigned int& uFirst,
                                          unsigned int& uSecond, unsigned int& uThird,
                                          bool bAdapt) {
  std::lock_guard<std::mutex> lock(m_mtx);
  auto it = m_mapStreams.find(source);
  if (it == m_mapStreams.end()) return false;
  // Asking with bAdapt is just counted for Adaptations; the figures returned are the ones the test
  // set, whichever way they are asked for.
  if (bAdapt) ++it->second.iAdaptations;
  uFirst = it->second.auResend[0];
  uSecond = it->second.auResend[1];
  uThird = it->second.auResend[2];
  return true;
}

void CTestStreamingMap::DisconnectDevice(int iDeviceID) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vDisconnections.push_back("device " + std::to_string(iDeviceID));
  // Also written to the list of applied statuses, so a test can check whether a disconnection came
  // before or after a status of the same device.
  m_vApplied.push_back("disconnect " + std::to_string(iDeviceID));
}

// Orphans are appended to what the caller already has in vOrphans. The entry made by SetOrphans is
// not used up, so disconnecting the same target again reports the same sources again.
void CTestStreamingMap::Disconnect(EStreamTargetType eType, uint32_t dwTargetID,
                                   std::vector<SStreamSource>& vOrphans) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vDisconnections.push_back("target " + std::to_string(static_cast<int>(eType)) + " " +
                              std::to_string(dwTargetID));
  auto it = m_mapOrphans.find({eType, dwTargetID});
  if (it != m_mapOrphans.end())
    vOrphans.insert(vOrphans.end(), it->second.begin(), it->second.end());
}

void CTestStreamingMap::SetOrphans(EStreamTargetType eType, uint32_t dwTargetID,
                                   std::vector<SStreamSource> vSources) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_mapOrphans[{eType, dwTargetID}] = std::move(vSources);
}

std::vector<std::string> CTestStreamingMap::Disconnections() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vDisconnections;
}

int CTestStreamingMap::Periods() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_iPeriods;
}

void CTestStreamingMap::SetMediaStream(const SStreamSource& source, IMediaStream* pStream) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_mapMediaStreams[source] = CStickyPtr<IMediaStream>(pStream);
}

// Appends the device's sources that have a media stream. Those known just through SetStream live
// in another map and are not listed.
void CTestStreamingMap::GetDeviceStreamSources(int iDeviceID,
                                               std::vector<SStreamSource>& vSources) {
  std::lock_guard<std::mutex> lock(m_mtx);
  for (const auto& entry : m_mapMediaStreams)
    if (entry.first.m_iDeviceID == iDeviceID) vSources.push_back(entry.first);
}

// iCount is the total since the map was made, not a number of new periods: after two periods,
// waiting for 3 waits for one more. Gives up with false after 60 real seconds.
bool CTestStreamingMap::AwaitPeriods(int iCount) {
  std::unique_lock<std::mutex> lock(m_mtx);
  return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_iPeriods >= iCount; });
}

CTestTransferAgent::CTestTransferAgent(std::function<void(const std::string&)> fnNote,
                                       int iDeviceID, CMessagingConnnectionContext* pContext)
    : m_fnNote(std::move(fnNote)), m_iDeviceID(iDeviceID), m_pContext(pContext) {}

void CTestTransferAgent::HandleResponse(const SMaintenanceMessage& message) {
  m_fnNote("response " + std::to_string(message.m_iReceiveToken));
}

bool CTestTransferAgent::Open(EFileTransferCategory eCategory, const std::wstring& wsPath) {
  m_fnNote("open " + std::to_string(static_cast<int>(eCategory)) + " " + Narrow(wsPath));
  return true;
}

bool CTestTransferAgent::SetUploadLimits(long long llOffset, long long llSize) {
  m_fnNote("limits " + std::to_string(llOffset) + " " + std::to_string(llSize));
  return true;
}

bool CTestTransferAgent::StartUpload() {
  m_fnNote("start upload");
  return true;
}

int CTestTransferAgent::GetDeviceID() { return m_iDeviceID; }

// The contexts are compared by address; neither is dereferenced.
bool CTestTransferAgent::IsOnContext(CMessagingConnnectionContext* pContext) {
  return pContext == m_pContext;
}

bool CTestTransferAgent::StartDownload() {
  m_fnNote("start download");
  return true;
}

void CTestTransferAgent::HandleDownloadedBlock(uint64_t ullOffset, const void* pData, int iLength) {
  m_fnNote("block " + std::to_string(ullOffset) + " " +
           std::string(static_cast<const char*>(pData), static_cast<size_t>(iLength)));
  m_ullReceived += static_cast<uint64_t>(iLength);
}

void CTestTransferAgent::SetDownloadSize(uint64_t ullSize) {
  m_fnNote("size " + std::to_string(ullSize));
  m_ullSize = ullSize;
}

bool CTestTransferAgent::IsDone() {
  // A size of zero means the size is not known yet, so the transfer is not done. With size 10,
  // blocks of 4 and 6 finish it. Lengths are summed without regard to offsets, so a repeated block
  // counts twice.
  return m_ullSize > 0 && m_ullReceived.load() >= m_ullSize.load();
}

std::string CTestTransferAgent::Narrow(const std::wstring& ws) {
  return std::string(ws.begin(), ws.end());
}

void CTestTransferAgents::SetLogger(IXMLLogger*) {}

void CTestTransferAgents::SetMaxPacketDataSize(int) {}

void CTestTransferAgents::HandleSummaryPeriodComplete() { ++m_iPeriods; }

void CTestTransferAgents::HandleConnectionTermination(CMessagingConnnectionContext*) {}

bool CTestTransferAgents::ReduceSpeed(bool bStrongly) {
  Note(bStrongly ? "reduce strongly" : "reduce");
  // The test decides through m_bChanges whether the agents claim to have changed speed; no speed
  // is kept here.
  return m_bChanges.load();
}

bool CTestTransferAgents::RestoreSpeed(bool bFully) {
  Note(bFully ? "restore fully" : "restore");
  return m_bChanges.load();
}

void CTestTransferAgents::ReleaseAllResources() {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_mapDownloads.clear();
}

std::wstring CTestTransferAgents::GetCategoryRoot(EFileTransferCategory eCategory) {
  return L"/srv/" + std::to_wstring(static_cast<int>(eCategory));
}

// Uploads are keyed by context and token together, so two connections may use the same token
// without meeting each other's agent.
IUploadAgent* CTestTransferAgents::FindUploadAgent(CMessagingConnnectionContext* pContext,
                                                   int iReceiveToken, CStickyScope& scope) {
  std::lock_guard<std::mutex> lock(m_mtx);
  auto it = m_mapUploads.find(std::make_pair(pContext, iReceiveToken));
  if (it == m_mapUploads.end()) return nullptr;
  // One agent class serves as both upload and download agent, so the cast names the interface
  // through which the scope is to hold it.
  scope.Assign(static_cast<IUploadAgent*>(it->second.Get()));
  return it->second.Get();
}

IUploadAgent* CTestTransferAgents::CreateUploadAgent(int iProtocol,
                                                     CMessagingConnnectionContext* pContext,
                                                     int iReceiveToken, CStickyScope& scope) {
  // Done before the lock is taken, because Note locks the same non-recursive mutex.
  Note("create upload " + std::to_string(iProtocol) + " " + std::to_string(iReceiveToken));
  CStickyPtr<CTestTransferAgent> pAgent(NewAgent(0, pContext));
  std::lock_guard<std::mutex> lock(m_mtx);
  m_mapUploads[std::make_pair(pContext, iReceiveToken)] = pAgent;
  scope.Assign(static_cast<IUploadAgent*>(pAgent.Get()));
  return pAgent.Get();
}

IDownloadAgent* CTestTransferAgents::CreateDownloadAgent(const SDownloadRequest& request,
                                                         CStickyScope& scope) {
  Note("create download " + std::to_string(request.m_iRequestKind) + " " +
       std::string(request.m_wsFileName.begin(), request.m_wsFileName.end()) + " " +
       std::to_string(request.m_llSize));
  CStickyPtr<CTestTransferAgent> pAgent(NewAgent(0, request.m_pContext));
  scope.Assign(static_cast<IDownloadAgent*>(pAgent.Get()));
  std::lock_guard<std::mutex> lock(m_mtx);
  // Keeps the agent alive after the caller's scope ends. It is not entered in m_mapDownloads, so
  // GetDownloadAgent finds just the agents a test put there with AddDownload.
  m_vMade.push_back(pAgent);
  return pAgent.Get();
}

IDownloadAgent* CTestTransferAgents::GetDownloadAgent(int iReceiveToken, CStickyScope& scope) {
  std::lock_guard<std::mutex> lock(m_mtx);
  auto it = m_mapDownloads.find(iReceiveToken);
  if (it == m_mapDownloads.end()) return nullptr;
  scope.Assign(static_cast<IDownloadAgent*>(it->second.Get()));
  return it->second.Get();
}

void CTestTransferAgents::CloseDownloadAgent(IDownloadAgent* pAgent, int iReason) {
  std::lock_guard<std::mutex> lock(m_mtx);
  for (auto it = m_mapDownloads.begin(); it != m_mapDownloads.end(); ++it) {
    // Both sides are compared as IDownloadAgent pointers, since the address of that part of the
    // object can differ from the address of the object.
    if (static_cast<IDownloadAgent*>(it->second.Get()) != pAgent) continue;
    // Written to the list directly, as Note would lock the mutex already held here. An agent that
    // is not found leaves no note.
    m_vCalls.push_back("close " + std::to_string(it->first) + " " + std::to_string(iReason));
    m_mapDownloads.erase(it);
    return;
  }
}

void CTestTransferAgents::AddDownload(int iReceiveToken, int iDeviceID,
                                      CMessagingConnnectionContext* pContext) {
  CStickyPtr<CTestTransferAgent> pAgent(NewAgent(iDeviceID, pContext));
  std::lock_guard<std::mutex> lock(m_mtx);
  m_mapDownloads[iReceiveToken] = pAgent;
}

std::vector<std::string> CTestTransferAgents::Calls() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vCalls;
}

// The agent's notes go into this collection's list through a captured this, so the agent must not
// be used after the collection is gone. Its noting methods also take m_mtx and must not be called
// with it held.
CStickyPtr<CTestTransferAgent> CTestTransferAgents::NewAgent(
    int iDeviceID, CMessagingConnnectionContext* pContext) {
  return CStickyPtr<CTestTransferAgent>(new AutoDeleteThreadObjectImpl<CTestTransferAgent>(
      [this](const std::string& sCall) { Note(sCall); }, iDeviceID, pContext));
}

void CTestTransferAgents::Note(const std::string& sCall) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vCalls.push_back(sCall);
}

IDownloadWriter* CTestInstaller::GetWriter(const std::wstring& wsFileName, long long llSize,
                                           CStickyScope& scope) {
  std::lock_guard<std::mutex> lock(m_mtx);
  // The offer is noted before the decision, so a refused file appears in the list as well.
  m_vOffered.push_back(std::string(wsFileName.begin(), wsFileName.end()) + " " +
                       std::to_string(llSize));
  if (m_bRefuse) return nullptr;
  scope.Assign(static_cast<IDownloadWriter*>(this));
  // The installer is its own writer: the scope holds it, and what is written to it is accepted and
  // dropped.
  return this;
}

bool CTestInstaller::Write(const void*, int) { return true; }

void CTestInstaller::Finish(bool) {}

std::vector<std::string> CTestInstaller::Offered() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vOffered;
}

bool CTestGuestChannels::FlushSendingBuffer(uint32_t) { return false; }

void CTestGuestChannels::ReleaseAllChannels() {}

int CTestGuestChannels::ReportState(char*, int) { return 0; }

void CTestGuestChannels::RemoveChannel(uint32_t dwChannelID) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vCalls.push_back("remove " + std::to_string(dwChannelID));
  m_mapChannels.erase(dwChannelID);
}

// Notes the packet and the guest targets alone: packet 42 of device 7 for guests 3 and 5 reads
// "media 7:42 to 3 5". Targets of other types are left out, so with no guests the note ends at
// "to".
void CTestGuestChannels::DistributeMedia(const SMediaPacket& media, IMediaStream*,
                                         const CStreamTargetsVector& vTargets) {
  std::string sCall = "media " + std::to_string(media.iDeviceID) + ":" +
                      std::to_string(media.iPacketNumber) + " to";
  for (const SStreamTarget& target : vTargets)
    if (target.m_eType == STT_GUEST_MONITOR) sCall += " " + std::to_string(target.m_dwID);
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vCalls.push_back(sCall);
}

// Takes one context off the channel and reports what is left: a channel set to 2 attached and 1
// streaming gives 1 and 0 after a streaming release. The call is noted even for an unknown
// channel, which returns false and leaves both results untouched. A channel that reaches zero
// stays until RemoveChannel.
bool CTestGuestChannels::ReleaseConnectionContext(uint32_t dwChannelID,
                                                  CMessagingConnnectionContext*, bool bStreaming,
                                                  int& iAttachedLeft, int& iStreamingLeft) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vCalls.push_back("release " + std::to_string(dwChannelID) + (bStreaming ? " streaming" : ""));
  auto it = m_mapChannels.find(dwChannelID);
  if (it == m_mapChannels.end()) return false;
  --it->second.m_iAttached;
  if (bStreaming) --it->second.m_iStreaming;
  iAttachedLeft = it->second.m_iAttached;
  iStreamingLeft = it->second.m_iStreaming;
  return true;
}

void CTestGuestChannels::SetChannel(uint32_t dwChannelID, int iAttached, int iStreaming) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_mapChannels[dwChannelID] = SCounts{iAttached, iStreaming};
}

std::vector<std::string> CTestGuestChannels::Calls() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vCalls;
}

// The services are built up front, before a hub asks for them, so a test can prepare their answers
// first. Uploads and downloads are two separate collections of the same class, each with its own
// list of calls.
CTestHubServices::CTestHubServices()
    : m_pRecorders(new AutoDeleteThreadObjectImpl<CTestRecorders>()),
      m_pStreamingMap(new AutoDeleteThreadObjectImpl<CTestStreamingMap>()),
      m_pUploads(new AutoDeleteThreadObjectImpl<CTestTransferAgents>()),
      m_pDownloads(new AutoDeleteThreadObjectImpl<CTestTransferAgents>()),
      m_pGuests(new AutoDeleteThreadObjectImpl<CTestGuestChannels>()) {}

// Nothing new is made here or in the methods below: the instance built by the constructor is
// passed through Handed, so what the hub uses is what the test sees through Recorders and the
// other accessors.
IMediaRecordersCollection* CTestHubServices::CreateRecordersCollection(IHubStorage*) {
  return Handed(m_pRecorders.Get());
}

IStreamingMap* CTestHubServices::CreateStreamingMap(IHubMediaDistribution*) {
  return Handed(m_pStreamingMap.Get());
}

IFileTransferAgents* CTestHubServices::CreateUploadAgents(IHubStorage*) {
  return Handed(m_pUploads.Get());
}

IFileTransferAgents* CTestHubServices::CreateDownloadAgents(IHubStorage*) {
  return Handed(m_pDownloads.Get());
}

IGuestMonitorChannels* CTestHubServices::CreateGuestMonitorChannels(IHubWebAndChannels*) {
  return Handed(m_pGuests.Get());
}

CTestRecorders& CTestHubServices::Recorders() { return *m_pRecorders.Get(); }

CTestStreamingMap& CTestHubServices::StreamingMap() { return *m_pStreamingMap.Get(); }

CTestTransferAgents& CTestHubServices::Uploads() { return *m_pUploads.Get(); }

CTestTransferAgents& CTestHubServices::Downloads() { return *m_pDownloads.Get(); }

CTestGuestChannels& CTestHubServices::Guests() { return *m_pGuests.Get(); }

// Does not sleep: the requested time is noted and the result chosen by the test is returned at
// once.
ISocketTrafficListener::EWaitResult CTestTrafficListener::Wait(unsigned int uiMilliseconds) {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vWaits.push_back(uiMilliseconds);
  return m_eResult;
}

// Reading and clearing are one atomic step, so waiting time added by another thread meanwhile is
// neither lost nor reported twice.
long long CTestTrafficListener::GetAndResetRawWaitTime() { return m_llRawWaitTime.exchange(0); }

std::vector<unsigned int> CTestTrafficListener::Waits() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vWaits;
}

// The counts are fixed and nothing is tracked, so references taken by a hub never delete this
// object; its lifetime is that of its owner in the test.
int CTestGuestDevices::AddRef() { return 2; }

int CTestGuestDevices::Release() { return 1; }

CTestGuestDevices::~CTestGuestDevices() {
  // Gives back the reference taken in Add. A device that someone else still holds lives on.
  for (auto& entry : m_mapDevices) entry.second->Release();
}

CTestCaptureDevice& CTestGuestDevices::Add(const std::string& sHardwareID, int iDeviceID) {
  CTestCaptureDevice* pDevice =
      new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(iDeviceID, L"guest");
  // The reference that keeps the device alive for the map's bare pointer; the destructor releases
  // it.
  pDevice->AddRef();
  std::lock_guard<std::mutex> lock(m_mtx);
  m_mapDevices[sHardwareID] = pDevice;
  return *pDevice;
}

IHasCaptureDeviceInformation* CTestGuestDevices::GetGuestDeviceInformation(const char* szHardwareID,
                                                                           CStickyScope& scope) {
  std::lock_guard<std::mutex> lock(m_mtx);
  // A null ID is replaced first, because std::string cannot be built from a null pointer.
  auto it = m_mapDevices.find(szHardwareID ? szHardwareID : "");
  if (it == m_mapDevices.end()) return nullptr;
  scope.Assign(static_cast<ICaptureDeviceHandler*>(it->second));
  return it->second;
}

}  // namespace vrxtest
