// Test support for the messaging hub: a real hub made ready the way the
// device application makes it (CTestHubInstance) on a scheduler clock the
// test moves (CHubTestClock), a local capture device that records what the
// hub hands it (CTestCaptureDevice), a local monitor that records what it
// is told (CTestMonitor), a bare connection context that tells when it is
// gone (CWatchedContext), providers for the server tests
// (CPlainSocketsProvider, CBarrenProvider), the collaborators a test
// factory makes for the hub (CTestHubServices: recorders, streaming map,
// upload and download agents) and a socket traffic listener that serves
// nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "core/Locks.h"
#include "core/Sticky.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "support/core/recording_xml_logger.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace vrxtest {

// A scheduler clock the test moves by hand; its time starts at 5 s. A wait
// on it (a scheduler's or an input thread's) ends when its event is
// signalled or when Advance moves the time to the wait's end, so threads
// that sleep on it make progress exactly as the test moves the time.
class CHubTestClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow.load(); }
  void WaitForEvent(CWinEvent& evWait, long long llMicroseconds) override {
    {
      std::lock_guard<std::mutex> lock(m_mtxWaiters);
      if (llMicroseconds == 0) return;
      const long long llEnd = llMicroseconds < 0 ? LLONG_MAX : m_llNow.load() + llMicroseconds;
      m_vWaiters.push_back({&evWait, llEnd, false});
    }
    m_cvWaiters.notify_all();
    evWait.Wait(INFINITE_TIMEOUT);
    {
      std::lock_guard<std::mutex> lock(m_mtxWaiters);
      for (auto it = m_vWaiters.begin(); it != m_vWaiters.end(); ++it) {
        if (it->pEvent == &evWait) {
          m_vWaiters.erase(it);
          break;
        }
      }
    }
    m_cvWaiters.notify_all();
  }
  // Moves the time on and ends the waits whose end has come.
  void Advance(long long llMicroseconds) {
    std::lock_guard<std::mutex> lock(m_mtxWaiters);
    m_llNow.fetch_add(llMicroseconds);
    for (SWaiter& waiter : m_vWaiters) {
      if (waiter.bEnded || waiter.llEnd > m_llNow.load()) continue;
      waiter.bEnded = true;
      waiter.pEvent->Signal();
    }
  }
  // Waits until at least uCount threads sleep on the clock towards a time
  // still to come (false when they do not within a minute: the threads are
  // stuck). A sleep that Advance or its event has ended counts no more,
  // also before its thread is awake.
  bool AwaitSleepers(size_t uCount) {
    std::unique_lock<std::mutex> lock(m_mtxWaiters);
    return m_cvWaiters.wait_for(lock, std::chrono::seconds(60),
                                [&] { return CountSleepers() >= uCount; });
  }
  // Waits until exactly uCount threads sleep on the clock and every other
  // thread has left it (false when that does not come within a minute).
  bool AwaitOnlySleepers(size_t uCount) {
    std::unique_lock<std::mutex> lock(m_mtxWaiters);
    return m_cvWaiters.wait_for(lock, std::chrono::seconds(60), [&] {
      return m_vWaiters.size() == uCount && CountSleepers() == uCount;
    });
  }

 private:
  struct SWaiter {
    CWinEvent* pEvent;
    long long llEnd;
    bool bEnded;  // by Advance
  };
  size_t CountSleepers() {
    size_t uSleeping = 0;
    for (const SWaiter& waiter : m_vWaiters)
      if (!waiter.bEnded && !waiter.pEvent->Wait(0)) ++uSleeping;
    return uSleeping;
  }
  std::atomic<long long> m_llNow{5000000};
  std::mutex m_mtxWaiters;
  std::condition_variable m_cvWaiters;
  std::vector<SWaiter> m_vWaiters;
};

// One hub with its resources and a recording logger; with a clock given,
// its schedulers run on that clock. The hub gives up its resources and the
// test's reference when the holder goes.
class CTestHubInstance {
 public:
  explicit CTestHubInstance(ISchedulerClock* pClock = nullptr,
                            IHubServicesFactory* pFactory = nullptr) {
    m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    m_pHub->AddRef();
    m_pHub->SetSchedulerClock(pClock);
    m_pHub->SetServicesFactory(pFactory);
    m_pHub->InitializeResources();
    m_pHub->SetLogger(&m_logger);
  }
  ~CTestHubInstance() {
    m_pHub->ReleaseAllResources();
    m_pHub->Release();
  }
  CTestHubInstance(const CTestHubInstance&) = delete;
  CTestHubInstance& operator=(const CTestHubInstance&) = delete;

  CMessagingProtocolManagement* operator->() const { return m_pHub; }
  CMessagingProtocolManagement* Get() const { return m_pHub; }
  CRecordingXMLLogger& Logger() { return m_logger; }

 private:
  CRecordingXMLLogger m_logger;  // outlives the hub's use of it
  CMessagingProtocolManagement* m_pHub = nullptr;
};

// Real sockets on the test's multiplexer, without an interface list: the
// hub opens plain contexts to servers instead of automatic connections, and
// starts network time on no particular address.
class CPlainSocketsProvider : public CSocketConnectionsProvider {
 public:
  // Declare it before the hub, so that the hub has closed what it opened
  // on it when it goes.
  CPlainSocketsProvider() { SetSocketTrafficListener(&m_listener); }
  ~CPlainSocketsProvider() override { SetSocketTrafficListener(nullptr); }
  INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
  CSocketTrafficListener& Listener() { return m_listener; }

 private:
  CSocketTrafficListener m_listener;
};

// A provider that makes nothing (no connection, listener or sender) and
// keeps no interface list.
class CBarrenProvider : public INetworkConnectionsProvider {
 public:
  INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
};

// A local capture device with the given ID and name whose records the test
// fills; it records every call the hub makes. The hub reads the records
// under the device's records mutex (copies, ReadRecords); a test fills them
// through m_Config ... m_Fences before other threads use the device, or
// through ChangeRecords while they do. Create it as
// AutoDeleteThreadObjectImpl<CTestCaptureDevice> (or on the stack, where the
// hub's references then must be gone before it is).
class CTestCaptureDevice : public ICaptureDeviceHandler {
 public:
  CTestCaptureDevice(int iDeviceID, const std::wstring& wsName,
                     std::atomic<bool>* pbDestroyed = nullptr)
      : m_pbDestroyed(pbDestroyed) {
    m_Config.m_iDeviceID = iDeviceID;
    m_Status.m_iDeviceID = iDeviceID;
    m_Status.m_wsName = wsName;
  }
  // Sets the flag given at construction, so a test sees the last reference go.
  ~CTestCaptureDevice() override {
    if (m_pbDestroyed) m_pbDestroyed->store(true);
  }

  int GetDeviceID() const override {
    std::lock_guard<std::mutex> lock(m_mtxRecords);
    return m_Records.m_Config.m_iDeviceID;
  }
  void ReadRecords(const std::function<void(const SCaptureDeviceRecords&)>& fnRead) const override {
    std::lock_guard<std::mutex> lock(m_mtxRecords);
    fnRead(m_Records);
  }
  void ChangeRecords(const std::function<void(SCaptureDeviceRecords&)>& fnChange) override {
    std::lock_guard<std::mutex> lock(m_mtxRecords);
    fnChange(m_Records);
  }

  int HandleCommand(INetworkCommandContext* pContext, SCaptureDeviceCommand const& command) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCommands.push_back(command);
    m_vCommandContexts.push_back(pContext);
    return 0;
  }
  void HandleLocalRecorderStatusChange(bool bRecording) override {
    Note(bRecording ? "recorder on" : "recorder off");
  }
  void HandleMediaPacket(SMediaPacket const&) override { Note("media"); }
  void HandleStreamDestinationModified(ESourceChannelType, int, EMediaStreamDestination,
                                       bool) override {
    Note("destination");
  }
  void HandlePacketSendFailure() override { Note("send failure"); }
  void HandleStorageFunctionalState(EStorageFunctionalState eState) override {
    Note("storage " + std::to_string(static_cast<int>(eState)));
  }
  void HandleBinaryPacket(SBinaryPacketFields& packet) override {
    Note("packet");
    if (m_fnOnBinaryPacket) m_fnOnBinaryPacket(packet);
  }
  // Told of each binary packet (set before the device is used).
  std::function<void(SBinaryPacketFields&)> m_fnOnBinaryPacket;

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCalls;
  }
  std::vector<SCaptureDeviceCommand> Commands() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCommands;
  }
  std::vector<INetworkCommandContext*> CommandContexts() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCommandContexts;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.clear();
  }

  mutable std::mutex m_mtxRecords;
  SCaptureDeviceRecords m_Records;
  // The records by name, for a test's setup.
  CCaptureDeviceConfiguration& m_Config = m_Records.m_Config;
  CCaptureDeviceStatus& m_Status = m_Records.m_Status;
  CCaptureDeviceRules& m_Rules = m_Records.m_Rules;
  CCaptureDeviceStatusExtension& m_Extension = m_Records.m_Extension;
  SGeoFences& m_Fences = m_Records.m_Fences;

 protected:
  void Note(const std::string& sCall) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back(sCall);
  }

 private:
  std::atomic<bool>* m_pbDestroyed;
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
  std::vector<SCaptureDeviceCommand> m_vCommands;
  std::vector<INetworkCommandContext*> m_vCommandContexts;
};

// A bare connection context that sets a flag when its last reference goes,
// with a tag a test may know it by. Create it as
// AutoDeleteThreadObjectImpl<CWatchedContext>(&bGone).
class CWatchedContext : public CMessagingConnnectionContext {
 public:
  explicit CWatchedContext(std::atomic<bool>* pbGone, int iTag = 0) : m_pbGone(pbGone), m_iTag(iTag) {}
  int GetTag() const { return m_iTag; }

 protected:
  ~CWatchedContext() override {
    if (m_pbGone) m_pbGone->store(true);
  }

 private:
  std::atomic<bool>* m_pbGone;
  const int m_iTag;
};

// A local monitor that records the calls it gets, each as a short line:
// every operation the hub calls, and every handler the default behaviour
// turns a monitor message or a binary packet into (the default behaviour
// still makes that choice). Create it as
// AutoDeleteThreadObjectImpl<CTestMonitor>.
class CTestMonitor : public CMonitorBehaviorBase {
 public:
  // ---- What the hub calls ----
  void AcceptCaptureDeviceConfiguration(CCaptureDeviceConfiguration const& config) override {
    Note("config " + std::to_string(config.m_iDeviceID));
  }
  void AcceptCaptureDeviceStatus(CCaptureDeviceStatus const& status) override {
    Note("status " + std::to_string(status.m_iDeviceID));
  }
  void AcceptCaptureDeviceRules(CCaptureDeviceRules const&) override { Note("rules"); }
  void AcceptCaptureDeviceStatusExtension(CCaptureDeviceStatusExtension const&) override {
    Note("extension");
  }
  void HandleStreamTestSuccess() override { Note("stream test"); }
  void AcceptLocalDevice(ICaptureDeviceHandler* pDevice) override {
    Note("local device " + std::to_string(pDevice ? pDevice->GetDeviceID() : 0));
  }
  void HandleMonitorMessage(SMonitorMessage const& message) override {
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vMessageDevices.push_back(message.m_iDeviceID);
    }
    Note("monitor message " + std::to_string(message.m_iType));
    CMonitorBehaviorBase::HandleMonitorMessage(message);
  }
  void HandleMediaPacket(SMediaPacket const&) override { Note("media"); }
  void HandlePlaybackPacket(SPlaybackMediaPacket const&) override { Note("playback"); }
  void HandleLocationPacket(SLocationPacket const& location) override {
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vLocations.push_back(location);
    }
    Note("location");
  }
  // Every location handed over, in order.
  std::vector<SLocationPacket> Locations() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vLocations;
  }
  void HandleDeviceEvent(SCaptureDeviceEvent const& event) override {
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vEvents.push_back(std::to_string(event.m_iDeviceID) + ":" +
                          std::to_string(static_cast<int>(event.m_eType)));
    }
    Note("event");
  }
  // Each event as "<device ID>:<type>".
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vEvents;
  }
  void HandleSignalQualityData(SSignalQualityPacket const& quality) override {
    Note("signal " + std::to_string(quality.m_iDeviceID) + " " + std::to_string(quality.m_byQuality));
  }
  void HandleGPSSatellitesCount(int iDeviceID, int iCount) override {
    Note("satellites " + std::to_string(iDeviceID) + " " + std::to_string(iCount));
  }
  void HandleBatteryStatusReport(SBatteryStatusReport const&) override { Note("battery"); }
  void HandleNodeRecordingStatusChange(int iConnectionIndex, SMediaRecorderStatus const&) override {
    Note("node recording " + std::to_string(iConnectionIndex));
  }
  void HandleLocalRecordingStatusChange(SMediaRecorderStatus const&) override {
    Note("local recording");
  }
  void HandleDeviceAliveTime(int iDeviceID, int iMinutes) override {
    Note("alive " + std::to_string(iDeviceID) + " " + std::to_string(iMinutes));
  }
  void HandlePlaybackLocationPacket(SLocationPlaybackPacket const&) override {
    Note("playback location");
  }
  void HandleWifiStatus(SWifiStatusPacket const& status) override {
    Note("wifi " + std::to_string(status.m_dwDeviceID));
  }
  void HandleDeviceAccessLevelChange(int iDeviceID, EDeviceAccessLevel eLevel) override {
    Note("access level " + std::to_string(iDeviceID) + " " + std::to_string(static_cast<int>(eLevel)));
  }
  void HandleMissingDeviceLocation(int iDeviceID) override {
    Note("missing location " + std::to_string(iDeviceID));
  }
  void HandleVisualMotionSensing(SVisualMotionSensing const& report) override {
    Note("motion " + std::to_string(report.m_dwDeviceID));
  }
  void HandleBinaryPacket(SBinaryPacketFields const& packet) override {
    Note("packet " + std::to_string(static_cast<int>(packet.m_bptPacketType)));
    CMonitorBehaviorBase::HandleBinaryPacket(packet);
  }

  // ---- What the default behaviour turns messages and packets into ----
  void HandleDeviceDisconnection(int iDeviceID) override {
    Note("disconnection " + std::to_string(iDeviceID));
  }
  void DisplayTextMessage(std::wstring const& wsText) override {
    Note("text " + std::string(wsText.begin(), wsText.end()));
  }
  void AcceptMediaFilesList(SMonitorMessage const&) override { Note("files list"); }
  void HandleNodeConnection(SMonitorMessage const& message) override {
    KeepNode(message);
    Note("node connection");
  }
  void HandleNodeDisconnection(SMonitorMessage const& message) override {
    KeepNode(message);
    Note("node disconnection");
  }
  // The last node notification.
  SMonitorMessage LastNode() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_LastNode;
  }
  void AcceptPlaybackInitialization(SMonitorMessage const&) override { Note("playback init"); }
  void HandleDiagnosticInformation(int iDeviceID, int iIndex, const void* pData,
                                   int iSize) override {
    Note("diagnostic " + std::to_string(iDeviceID) + " " + std::to_string(iIndex) + " " +
         Bytes(pData, iSize));
  }
  void HandleWebContent(int /*iDeviceID*/, uint32_t dwReceiveToken, const void* pData, int iSize) override {
    Note("web content " + std::to_string(dwReceiveToken) + " " + Bytes(pData, iSize));
  }
  void HandleDynamicInputPortProperties(int iDeviceID, std::wstring const& wsName, int iValue,
                                        int iDefaultValue) override {
    Note("input port " + std::to_string(iDeviceID) + " " + std::string(wsName.begin(), wsName.end()) +
         " " + std::to_string(iValue) + " " + std::to_string(iDefaultValue));
  }
  void HandleDynamicInputPortRemoval(int iDeviceID, std::wstring const& wsName) override {
    Note("input port removed " + std::to_string(iDeviceID) + " " +
         std::string(wsName.begin(), wsName.end()));
  }
  void HandleCallResponse(int iDeviceID, bool bEnable) override {
    Note("call response " + std::to_string(iDeviceID) + " " + (bEnable ? "on" : "off"));
  }
  void HandleNewMediaSection(SMonitorMessage const&) override { Note("new section"); }
  void HandleMediaSectionNotFound(SMonitorMessage const&) override { Note("section not found"); }
  void HandleAbstractPlaybackFileNotFound(SMonitorMessage const&) override {
    Note("abstract playback not found");
  }
  void HandleDeviceGeoFences(int iDeviceID, SGeoFences const& fences) override {
    std::string sNames;
    for (const SGeoFence& fence : fences.m_vFences)
      sNames += " " + std::string(fence.m_wsName.begin(), fence.m_wsName.end());
    Note("fences " + std::to_string(iDeviceID) + sNames);
  }
  void HandleDeviceStorageConditions(SMonitorMessage const&) override { Note("storage conditions"); }
  void HandleDeviceRoutingStatistics(SMonitorMessage const&) override { Note("routing statistics"); }
  void HandlePortForwardingConnectionMessage(SMonitorMessage const& message) override {
    Note("port forwarding " + std::to_string(message.m_iType));
  }
  void HandleUDPPacketFromDevice(SBinaryPacketFields const&) override { Note("udp from device"); }
  void HandleVideoChannelRatesChange(SBinaryPacketFields const&) override { Note("rates change"); }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCalls;
  }
  // The device ID of each monitor message, in order.
  std::vector<int> MessageDevices() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vMessageDevices;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.clear();
    m_vMessageDevices.clear();
    m_vEvents.clear();
  }
  // Sends a command in this monitor's name (the base keeps it protected).
  bool Send(SCaptureDeviceCommand& command) { return SendCommandToDevice(command, false); }

 protected:
  void Note(const std::string& sCall) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back(sCall);
  }
  // Handed bytes as text ("-" for none).
  static std::string Bytes(const void* pData, int iSize) {
    if (!pData || iSize <= 0) return "-";
    return std::string(static_cast<const char*>(pData), static_cast<size_t>(iSize));
  }

 private:
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
  std::vector<std::string> m_vEvents;
  std::vector<int> m_vMessageDevices;
  std::vector<SLocationPacket> m_vLocations;
  SMonitorMessage m_LastNode;

  void KeepNode(SMonitorMessage const& message) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_LastNode = message;
  }
};

// ---- Collaborators of the layers above, as a test hub's factory makes them ----

// Recorders that count the closes of their files.
class CTestRecorders : public IMediaRecordersCollection {
 public:
  IMonitorHandler* GetMonitorHandler() override { return nullptr; }
  void SetMessagingProtocol(IHubStorage*) override {}
  void SetXMLLogger(IXMLLogger*) override {}
  void CloseAllInternalFiles(bool bFinal) override { (bFinal ? m_iFinalCloses : m_iCloses)++; }
  void FlushAllFiles() override {}
  void StopAllRecordings() override {}
  void ResetConfiguration() override {}
  int ReportState(char*, int) override { return 0; }
  bool IsWritingFile(const wchar_t*, const wchar_t*) override { return false; }
  // The status the test set (false until it sets one).
  bool GetStatus(SMediaRecorderStatus& status) override {
    std::lock_guard<std::mutex> lock(m_mtxStatus);
    if (!m_bHasStatus) return false;
    status = m_Status;
    return true;
  }
  void SetStatus(const SMediaRecorderStatus& status) {
    std::lock_guard<std::mutex> lock(m_mtxStatus);
    m_Status = status;
    m_bHasStatus = true;
  }
  void StartRecordersFromSavedStatus(const SMediaRecorderStatus&) override {}
  void SetRecordingBuffer() override {}
  void ReleaseAllResources() override {}
  bool IsRecordingEvents() override { return m_bRecordEvents.load(); }
  bool IsRecordingLocations() override { return m_bRecordLocations.load(); }
  void RemoveOldFiles() override { ++m_iOldFilesRemovals; }

  std::atomic<bool> m_bRecordEvents{true};
  std::atomic<bool> m_bRecordLocations{false};
  std::atomic<int> m_iOldFilesRemovals{0};
  bool AllowToRecordRemoteDevices() override { return m_bRecordsRemote.load(); }
  bool HasSeparateDownloadsDirectory() override { return m_bSeparateDownloads.load(); }
  bool HasSeparateDeviceFolders() override { return m_bSeparateDeviceFolders.load(); }

  std::atomic<bool> m_bSeparateDeviceFolders{false};
  std::atomic<bool> m_bRecordsRemote{false};
  std::atomic<bool> m_bSeparateDownloads{false};
  std::atomic<int> m_iCloses{0};       // closes that go on in new files
  std::atomic<int> m_iFinalCloses{0};

 private:
  std::mutex m_mtxStatus;
  SMediaRecorderStatus m_Status;
  bool m_bHasStatus = false;
};

// One live stream whose resend store keeps binary packets the way a media
// stream does: Keep marks a packet "Send Res." (being sent) or "Reserved"
// and has the hub index it, under the stream's own lock; the hub's
// RemovePacketFromMap takes it out of the store (noted); SendStoredPackets
// resends the kept "Reserved" packets of the range over the context, each
// one its own transport handler, and notes their serials.
class CTestMediaStream : public IMediaStream {
 public:
  explicit CTestMediaStream(CMessagingProtocolManagement* pHub) : m_pHub(pHub) {}
  // Keeps the packet under its serial; the hub's answer.
  bool Keep(SBinaryPacketFields* pPacket, bool bSending) {
    std::lock_guard<std::recursive_mutex> lock(m_mtx);
    pPacket->m_iPoolStatus.store(bSending ? SBinaryPacketFields::PPS_SEND_RESERVE
                                          : SBinaryPacketFields::PPS_RESERVED);
    m_mapStore[pPacket->m_dwPacketIndex] = pPacket;
    SMediaPacket media;
    if (pPacket->GetMediaPacket(media)) {
      media.pData = nullptr;  // the store reads no packet it may have lost
      m_mapMedia[pPacket->m_dwPacketIndex] = media;
    }
    return m_pHub->StoreDeviceMediaPacketInReservedMap(pPacket);
  }
  // Drops a kept packet the way the stream does when it lets one go.
  void Drop(uint32_t dwSerial) {
    std::lock_guard<std::recursive_mutex> lock(m_mtx);
    auto it = m_mapStore.find(dwSerial);
    if (it == m_mapStore.end()) return;
    auto itMedia = m_mapMedia.find(dwSerial);
    if (itMedia != m_mapMedia.end()) m_pHub->FreeDeviceMediaPacketFromReservedMap(itMedia->second);
    m_mapStore.erase(it);
  }
  bool Update(const SMediaPacket&, SBinaryPacketFields*, CMessagingConnnectionContext*) override {
    return false;
  }
  void UpdateLocal(const SMediaPacket&) override {}
  void GetTargets(CStreamTargetsVector& vTargets) override { vTargets.clear(); }
  void RemovePacketFromMap(uint32_t dwSerial) override {
    std::lock_guard<std::recursive_mutex> lock(m_mtx);
    m_mapStore.erase(dwSerial);
    m_vRemoved.push_back(dwSerial);
  }
  int SendStoredPackets(uint32_t dwFirst, uint32_t dwCount,
                        CMessagingConnnectionContext* pContext) override {
    std::lock_guard<std::recursive_mutex> lock(m_mtx);
    int iSent = 0;
    for (uint32_t dwSerial = dwFirst; dwSerial - dwFirst < dwCount; ++dwSerial) {
      auto it = m_mapStore.find(dwSerial);
      if (it == m_mapStore.end()) continue;
      SBinaryPacketFields* pPacket = it->second;
      {
        CMutexProtection lockPacket(pPacket->m_mtxPacket);
        if (pPacket->m_iPoolStatus.load() != SBinaryPacketFields::PPS_RESERVED) continue;
        pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_RESERVE);
        pPacket->m_iOutstandingTransports = 1;
        pPacket->m_bInTransport = true;
      }
      // Handed to the context: the packet is its own transport handler,
      // told once whatever the send's result.
      m_vResent.push_back(dwSerial);
      m_vContexts.push_back(pContext);
      (void)pContext->SendPacketWithHandler(pPacket, pPacket, false);
      ++iSent;
    }
    return iSent;
  }
  std::vector<uint32_t> Kept() {
    std::lock_guard<std::recursive_mutex> lock(m_mtx);
    std::vector<uint32_t> v;
    for (const auto& entry : m_mapStore) v.push_back(entry.first);
    return v;
  }
  std::vector<uint32_t> Removed() {
    std::lock_guard<std::recursive_mutex> lock(m_mtx);
    return m_vRemoved;
  }
  std::vector<uint32_t> Resent() {
    std::lock_guard<std::recursive_mutex> lock(m_mtx);
    return m_vResent;
  }
  std::vector<CMessagingConnnectionContext*> ResentOver() {
    std::lock_guard<std::recursive_mutex> lock(m_mtx);
    return m_vContexts;
  }

 private:
  CMessagingProtocolManagement* m_pHub;
  std::recursive_mutex m_mtx;
  std::map<uint32_t, SBinaryPacketFields*> m_mapStore;
  std::map<uint32_t, SMediaPacket> m_mapMedia;  // what each kept packet carried
  std::vector<uint32_t> m_vRemoved;
  std::vector<uint32_t> m_vResent;
  std::vector<CMessagingConnnectionContext*> m_vContexts;  // only compared
};

// A media stream with fixed targets that keeps every packet it is given
// for resending until the test lets them go (ReleaseKept), as a stream's
// resend store does; each packet it holds is taken once.
class CTestFanOutStream : public IMediaStream {
 public:
  explicit CTestFanOutStream(CStreamTargetsVector vTargets) : m_vTargets(std::move(vTargets)) {}
  ~CTestFanOutStream() override = default;
  void RemovePacketFromMap(uint32_t) override {}
  int SendStoredPackets(uint32_t, uint32_t, CMessagingConnnectionContext*) override { return 0; }
  bool Update(const SMediaPacket&, SBinaryPacketFields* pPacket,
              CMessagingConnnectionContext*) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    ++m_iUpdates;
    if (!pPacket) return false;
    m_vKept.push_back(pPacket);
    return true;
  }
  void UpdateLocal(const SMediaPacket&) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    ++m_iLocalUpdates;
  }
  void GetTargets(CStreamTargetsVector& vTargets) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    vTargets = m_vTargets;
  }
  // Gives every kept packet back to the hub's pool; how many were kept and
  // how many of them had ended their sends ("Reserved").
  int ReleaseKept(IMessagingProtocolManagement* pHub, int* piReserved = nullptr) {
    std::vector<SBinaryPacketFields*> vKept;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      vKept.swap(m_vKept);
    }
    int iReserved = 0;
    for (SBinaryPacketFields* p : vKept) {
      if (p->m_iPoolStatus.load() == SBinaryPacketFields::PPS_RESERVED) ++iReserved;
      pHub->ReturnPacket(p);
    }
    if (piReserved) *piReserved = iReserved;
    return static_cast<int>(vKept.size());
  }
  int Updates() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iUpdates;
  }
  int LocalUpdates() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iLocalUpdates;
  }

 private:
  std::mutex m_mtx;
  CStreamTargetsVector m_vTargets;
  std::vector<SBinaryPacketFields*> m_vKept;
  int m_iUpdates = 0;
  int m_iLocalUpdates = 0;
};

// A streaming map that counts its periods and lets a test wait for a count.
class CTestStreamingMap : public IStreamingMap {
 public:
  // The media streams a test adds (each counted by the map).
  CTestMediaStream* AddMediaStream(const SStreamSource& source, CMessagingProtocolManagement* pHub) {
    auto* pStream = new AutoDeleteThreadObjectImpl<CTestMediaStream>(pHub);
    std::lock_guard<std::mutex> lock(m_mtx);
    m_mapMediaStreams[source].Reset(pStream);
    return pStream;
  }
  void RemoveMediaStream(const SStreamSource& source) {
    CStickyPtr<IMediaStream> pGone;
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = m_mapMediaStreams.find(source);
    if (it == m_mapMediaStreams.end()) return;
    pGone = it->second;
    m_mapMediaStreams.erase(it);
  }
  IMediaStream* GetMediaStream(const SStreamSource& source, CStickyScope& scope) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = m_mapMediaStreams.find(source);
    if (it == m_mapMediaStreams.end()) return nullptr;
    scope.Assign(it->second.Get());
    return it->second.Get();
  }
  void HandlePeriodComplete() override {
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      ++m_iPeriods;
    }
    m_cv.notify_all();
  }
  int ReportState(char*, int) override { return 0; }
  int GetDeviceLastFrameStartCountSummary(int) override { return 0; }
  // Each status applied as "<device ID>", with " request" when streams are
  // to be requested again.
  void ApplyCaptureDeviceStatus(const CCaptureDeviceStatus& status, CCaptureDeviceChannelsMap*,
                                bool bRequest) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vApplied.push_back(std::to_string(status.m_iDeviceID) + (bRequest ? " request" : ""));
  }
  std::vector<std::string> Applied() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vApplied;
  }
  // Each event applied as "<device ID>:<type>".
  void ApplyCaptureDeviceEvent(const SCaptureDeviceEvent& event) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vEvents.push_back(std::to_string(event.m_iDeviceID) + ":" +
                        std::to_string(static_cast<int>(event.m_eType)));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vEvents;
  }
  // The streams a test sets up: their target counts and resend counts.
  struct SStream {
    int iRecording = 0;
    int iPeers = 0;
    int iGuests = 0;
    unsigned int auResend[3] = {0, 0, 0};
    int iAdaptations = 0;
  };
  void SetStream(const SStreamSource& source, const SStream& stream) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_mapStreams[source] = stream;
  }
  int Adaptations(const SStreamSource& source) {
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = m_mapStreams.find(source);
    return it == m_mapStreams.end() ? 0 : it->second.iAdaptations;
  }
  bool CountTargets(const SStreamSource& source, int& iRecording, int& iPeers,
                    int& iGuests) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = m_mapStreams.find(source);
    if (it == m_mapStreams.end()) return false;
    iRecording = it->second.iRecording;
    iPeers = it->second.iPeers;
    iGuests = it->second.iGuests;
    return true;
  }
  bool GetResendingStats(const SStreamSource& source, unsigned int& uFirst, unsigned int& uSecond,
                         unsigned int& uThird, bool bAdapt) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = m_mapStreams.find(source);
    if (it == m_mapStreams.end()) return false;
    if (bAdapt) ++it->second.iAdaptations;
    uFirst = it->second.auResend[0];
    uSecond = it->second.auResend[1];
    uThird = it->second.auResend[2];
    return true;
  }
  // Noted as "device <ID>" (and as "disconnect <ID>" among the applied
  // statuses) and "target <type> <ID>"; a target's removal leaves the
  // sources set in m_mapOrphans for it without targets.
  void DisconnectDevice(int iDeviceID) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vDisconnections.push_back("device " + std::to_string(iDeviceID));
    m_vApplied.push_back("disconnect " + std::to_string(iDeviceID));
  }
  void Disconnect(EStreamTargetType eType, uint32_t dwTargetID,
                  std::vector<SStreamSource>& vOrphans) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vDisconnections.push_back("target " + std::to_string(static_cast<int>(eType)) + " " +
                                std::to_string(dwTargetID));
    auto it = m_mapOrphans.find({eType, dwTargetID});
    if (it != m_mapOrphans.end()) vOrphans.insert(vOrphans.end(), it->second.begin(), it->second.end());
  }
  void SetOrphans(EStreamTargetType eType, uint32_t dwTargetID, std::vector<SStreamSource> vSources) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_mapOrphans[{eType, dwTargetID}] = std::move(vSources);
  }
  std::vector<std::string> Disconnections() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vDisconnections;
  }

  int Periods() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_iPeriods;
  }
  // The stream of the source from now on (referenced by the map).
  void SetMediaStream(const SStreamSource& source, IMediaStream* pStream) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_mapMediaStreams[source] = CStickyPtr<IMediaStream>(pStream);
  }
  void GetDeviceStreamSources(int iDeviceID, std::vector<SStreamSource>& vSources) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    for (const auto& entry : m_mapMediaStreams)
      if (entry.first.m_iDeviceID == iDeviceID) vSources.push_back(entry.first);
  }
  // Waits until iCount periods have passed (false when not within a minute).
  bool AwaitPeriods(int iCount) {
    std::unique_lock<std::mutex> lock(m_mtx);
    return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_iPeriods >= iCount; });
  }

 private:
  std::mutex m_mtx;
  std::condition_variable m_cv;
  int m_iPeriods = 0;
  std::vector<std::string> m_vApplied;
  std::vector<std::string> m_vEvents;
  std::map<SStreamSource, SStream> m_mapStreams;
  std::vector<std::string> m_vDisconnections;
  std::map<std::pair<EStreamTargetType, uint32_t>, std::vector<SStreamSource>> m_mapOrphans;
  std::map<SStreamSource, CStickyPtr<IMediaStream>> m_mapMediaStreams;
};

// One upload or download that records what it is asked into its
// collection's call list.
class CTestTransferAgent : public IUploadAgent, public IDownloadAgent {
 public:
  CTestTransferAgent(std::function<void(const std::string&)> fnNote, int iDeviceID,
                     CMessagingConnnectionContext* pContext)
      : m_fnNote(std::move(fnNote)), m_iDeviceID(iDeviceID), m_pContext(pContext) {}
  void HandleResponse(const SMaintenanceMessage& message) override {
    m_fnNote("response " + std::to_string(message.m_iReceiveToken));
  }
  bool Open(EFileTransferCategory eCategory, const std::wstring& wsPath) override {
    m_fnNote("open " + std::to_string(static_cast<int>(eCategory)) + " " + Narrow(wsPath));
    return true;
  }
  bool SetUploadLimits(long long llOffset, long long llSize) override {
    m_fnNote("limits " + std::to_string(llOffset) + " " + std::to_string(llSize));
    return true;
  }
  bool StartUpload() override {
    m_fnNote("start upload");
    return true;
  }
  int GetDeviceID() override { return m_iDeviceID; }
  bool IsOnContext(CMessagingConnnectionContext* pContext) override { return pContext == m_pContext; }
  bool StartDownload() override {
    m_fnNote("start download");
    return true;
  }
  // Noted as "block <offset> <bytes>"; done once the bytes received reach
  // the size set (never without one).
  void HandleDownloadedBlock(uint64_t ullOffset, const void* pData, int iLength) override {
    m_fnNote("block " + std::to_string(ullOffset) + " " +
             std::string(static_cast<const char*>(pData), static_cast<size_t>(iLength)));
    m_ullReceived += static_cast<uint64_t>(iLength);
  }
  void SetDownloadSize(uint64_t ullSize) override {
    m_fnNote("size " + std::to_string(ullSize));
    m_ullSize = ullSize;
  }
  bool IsDone() override { return m_ullSize > 0 && m_ullReceived.load() >= m_ullSize.load(); }

 private:
  static std::string Narrow(const std::wstring& ws) { return std::string(ws.begin(), ws.end()); }
  std::function<void(const std::string&)> m_fnNote;
  int m_iDeviceID;
  CMessagingConnnectionContext* m_pContext;  // compared only
  std::atomic<uint64_t> m_ullReceived{0};
  std::atomic<uint64_t> m_ullSize{0};
};

// Upload or download agents that record the calls of the hub; the speed
// calls answer m_bChanges. Files are served from "/srv/<category>"; the
// downloads a test adds are found by receive token.
class CTestTransferAgents : public IFileTransferAgents {
 public:
  void SetLogger(IXMLLogger*) override {}
  void SetMaxPacketDataSize(int) override {}
  void HandleSummaryPeriodComplete() override { ++m_iPeriods; }
  void HandleConnectionTermination(CMessagingConnnectionContext*) override {}
  bool ReduceSpeed(bool bStrongly) override {
    Note(bStrongly ? "reduce strongly" : "reduce");
    return m_bChanges.load();
  }
  bool RestoreSpeed(bool bFully) override {
    Note(bFully ? "restore fully" : "restore");
    return m_bChanges.load();
  }
  void ReleaseAllResources() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_mapDownloads.clear();
  }

  std::wstring GetCategoryRoot(EFileTransferCategory eCategory) override {
    return L"/srv/" + std::to_wstring(static_cast<int>(eCategory));
  }
  IUploadAgent* FindUploadAgent(CMessagingConnnectionContext* pContext, int iReceiveToken,
                                CStickyScope& scope) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = m_mapUploads.find(std::make_pair(pContext, iReceiveToken));
    if (it == m_mapUploads.end()) return nullptr;
    scope.Assign(static_cast<IUploadAgent*>(it->second.Get()));
    return it->second.Get();
  }
  IUploadAgent* CreateUploadAgent(int iProtocol, CMessagingConnnectionContext* pContext,
                                  int iReceiveToken, CStickyScope& scope) override {
    Note("create upload " + std::to_string(iProtocol) + " " + std::to_string(iReceiveToken));
    CStickyPtr<CTestTransferAgent> pAgent(NewAgent(0, pContext));
    std::lock_guard<std::mutex> lock(m_mtx);
    m_mapUploads[std::make_pair(pContext, iReceiveToken)] = pAgent;
    scope.Assign(static_cast<IUploadAgent*>(pAgent.Get()));
    return pAgent.Get();
  }
  IDownloadAgent* CreateDownloadAgent(const SDownloadRequest& request, CStickyScope& scope) override {
    Note("create download " + std::to_string(request.m_iRequestKind) + " " +
         std::string(request.m_wsFileName.begin(), request.m_wsFileName.end()) + " " +
         std::to_string(request.m_llSize));
    CStickyPtr<CTestTransferAgent> pAgent(NewAgent(0, request.m_pContext));
    scope.Assign(static_cast<IDownloadAgent*>(pAgent.Get()));
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vMade.push_back(pAgent);
    return pAgent.Get();
  }
  IDownloadAgent* GetDownloadAgent(int iReceiveToken, CStickyScope& scope) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = m_mapDownloads.find(iReceiveToken);
    if (it == m_mapDownloads.end()) return nullptr;
    scope.Assign(static_cast<IDownloadAgent*>(it->second.Get()));
    return it->second.Get();
  }
  void CloseDownloadAgent(IDownloadAgent* pAgent, int iReason) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    for (auto it = m_mapDownloads.begin(); it != m_mapDownloads.end(); ++it) {
      if (static_cast<IDownloadAgent*>(it->second.Get()) != pAgent) continue;
      m_vCalls.push_back("close " + std::to_string(it->first) + " " + std::to_string(iReason));
      m_mapDownloads.erase(it);
      return;
    }
  }
  // A download of the device on the context, found by its token.
  void AddDownload(int iReceiveToken, int iDeviceID, CMessagingConnnectionContext* pContext) {
    CStickyPtr<CTestTransferAgent> pAgent(NewAgent(iDeviceID, pContext));
    std::lock_guard<std::mutex> lock(m_mtx);
    m_mapDownloads[iReceiveToken] = pAgent;
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCalls;
  }

  std::atomic<int> m_iPeriods{0};
  std::atomic<bool> m_bChanges{true};

 private:
  CStickyPtr<CTestTransferAgent> NewAgent(int iDeviceID, CMessagingConnnectionContext* pContext) {
    return CStickyPtr<CTestTransferAgent>(new AutoDeleteThreadObjectImpl<CTestTransferAgent>(
        [this](const std::string& sCall) { Note(sCall); }, iDeviceID, pContext));
  }
  void Note(const std::string& sCall) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back(sCall);
  }
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
  std::map<std::pair<CMessagingConnnectionContext*, int>, CStickyPtr<CTestTransferAgent>> m_mapUploads;
  std::map<int, CStickyPtr<CTestTransferAgent>> m_mapDownloads;
  std::vector<CStickyPtr<CTestTransferAgent>> m_vMade;
};

// A software installer that gives a writer for any file (none when
// m_bRefuse) and records the files it was offered.
class CTestInstaller : public ISoftwareInstaller, public IDownloadWriter {
 public:
  IDownloadWriter* GetWriter(const std::wstring& wsFileName, long long llSize,
                             CStickyScope& scope) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vOffered.push_back(std::string(wsFileName.begin(), wsFileName.end()) + " " + std::to_string(llSize));
    if (m_bRefuse) return nullptr;
    scope.Assign(static_cast<IDownloadWriter*>(this));
    return this;
  }
  bool Write(const void*, int) override { return true; }
  void Finish(bool) override {}
  std::vector<std::string> Offered() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vOffered;
  }
  bool m_bRefuse = false;

 private:
  std::mutex m_mtx;
  std::vector<std::string> m_vOffered;
};

// Guest monitor channels with set counts: each channel ID given in
// m_mapChannels has its attached and streaming counts; the hub's calls are
// noted ("remove <ID>", "release <ID>" with " streaming" when so).
class CTestGuestChannels : public IGuestMonitorChannels {
 public:
  struct SCounts {
    int m_iAttached = 0;
    int m_iStreaming = 0;
  };
  bool FlushSendingBuffer(uint32_t) override { return false; }
  void ReleaseAllChannels() override {}
  int ReportState(char*, int) override { return 0; }
  void RemoveChannel(uint32_t dwChannelID) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back("remove " + std::to_string(dwChannelID));
    m_mapChannels.erase(dwChannelID);
  }
  // Noted as "media <device ID>:<serial> to <guest IDs>" (the guest
  // targets, space-separated).
  void DistributeMedia(const SMediaPacket& media, IMediaStream*,
                       const CStreamTargetsVector& vTargets) override {
    std::string sCall = "media " + std::to_string(media.iDeviceID) + ":" +
                        std::to_string(media.iPacketNumber) + " to";
    for (const SStreamTarget& target : vTargets)
      if (target.m_eType == STT_GUEST_MONITOR) sCall += " " + std::to_string(target.m_dwID);
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back(sCall);
  }
  bool ReleaseConnectionContext(uint32_t dwChannelID, CMessagingConnnectionContext*,
                                bool bStreaming, int& iAttachedLeft, int& iStreamingLeft) override {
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
  void SetChannel(uint32_t dwChannelID, int iAttached, int iStreaming) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_mapChannels[dwChannelID] = SCounts{iAttached, iStreaming};
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCalls;
  }

 private:
  std::mutex m_mtx;
  std::map<uint32_t, SCounts> m_mapChannels;
  std::vector<std::string> m_vCalls;
};

// Makes the recorders, the streaming map, the upload and download agents
// and the guest channels above for one hub, and keeps a reference on each
// for the test to look at.
class CTestHubServices : public IHubServicesFactory {
 public:
  CTestHubServices()
      : m_pRecorders(new AutoDeleteThreadObjectImpl<CTestRecorders>()),
        m_pStreamingMap(new AutoDeleteThreadObjectImpl<CTestStreamingMap>()),
        m_pUploads(new AutoDeleteThreadObjectImpl<CTestTransferAgents>()),
        m_pDownloads(new AutoDeleteThreadObjectImpl<CTestTransferAgents>()),
        m_pGuests(new AutoDeleteThreadObjectImpl<CTestGuestChannels>()) {}

  IMediaRecordersCollection* CreateRecordersCollection(IHubStorage*) override {
    return Handed(m_pRecorders.Get());
  }
  IStreamingMap* CreateStreamingMap(IHubMediaDistribution*) override {
    return Handed(m_pStreamingMap.Get());
  }
  IFileTransferAgents* CreateUploadAgents(IHubStorage*) override {
    return Handed(m_pUploads.Get());
  }
  IFileTransferAgents* CreateDownloadAgents(IHubStorage*) override {
    return Handed(m_pDownloads.Get());
  }
  IGuestMonitorChannels* CreateGuestMonitorChannels(IHubWebAndChannels*) override {
    return Handed(m_pGuests.Get());
  }

  CTestRecorders& Recorders() { return *m_pRecorders.Get(); }
  CTestStreamingMap& StreamingMap() { return *m_pStreamingMap.Get(); }
  CTestTransferAgents& Uploads() { return *m_pUploads.Get(); }
  CTestTransferAgents& Downloads() { return *m_pDownloads.Get(); }
  CTestGuestChannels& Guests() { return *m_pGuests.Get(); }

 private:
  // A factory's answer carries one reference for the hub.
  template <class T>
  static T* Handed(T* p) {
    p->AddRef();
    return p;
  }
  CStickyPtr<CTestRecorders> m_pRecorders;
  CStickyPtr<CTestStreamingMap> m_pStreamingMap;
  CStickyPtr<CTestTransferAgents> m_pUploads;
  CStickyPtr<CTestTransferAgents> m_pDownloads;
  CStickyPtr<CTestGuestChannels> m_pGuests;
};

// A socket traffic listener that serves nothing: each Wait records its
// time-out and answers m_eResult at once; the blocked time it reports is
// m_llRawWaitTime, then 0.
class CTestTrafficListener : public ISocketTrafficListener {
 public:
  EWaitResult Wait(unsigned int uiMilliseconds) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vWaits.push_back(uiMilliseconds);
    return m_eResult;
  }
  long long GetAndResetRawWaitTime() override { return m_llRawWaitTime.exchange(0); }
  std::vector<unsigned int> Waits() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vWaits;
  }

  EWaitResult m_eResult = WaitNothingToPoll;  // set before the listener is handed out
  std::atomic<long long> m_llRawWaitTime{0};

 private:
  std::mutex m_mtx;
  std::vector<unsigned int> m_vWaits;
};

// The server administration's guest devices as the hub asks them: by
// hardware ID, each a CTestCaptureDevice whose records the test fills. Not
// reference counted; it outlives the hub's use of it.
class CTestGuestDevices : public IHasGuestDeviceInformation {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  ~CTestGuestDevices() override {
    for (auto& entry : m_mapDevices) entry.second->Release();
  }
  // A guest device of that hardware ID and device ID; its records.
  CTestCaptureDevice& Add(const std::string& sHardwareID, int iDeviceID) {
    CTestCaptureDevice* pDevice =
        new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(iDeviceID, L"guest");
    pDevice->AddRef();
    std::lock_guard<std::mutex> lock(m_mtx);
    m_mapDevices[sHardwareID] = pDevice;
    return *pDevice;
  }
  IHasCaptureDeviceInformation* GetGuestDeviceInformation(const char* szHardwareID,
                                                          CStickyScope& scope) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = m_mapDevices.find(szHardwareID ? szHardwareID : "");
    if (it == m_mapDevices.end()) return nullptr;
    scope.Assign(static_cast<ICaptureDeviceHandler*>(it->second));
    return it->second;
  }

 private:
  std::mutex m_mtx;
  std::map<std::string, CTestCaptureDevice*> m_mapDevices;
};

}  // namespace vrxtest
