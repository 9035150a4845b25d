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
  long long GetMonotonicMicroseconds() override;
  void WaitForEvent(CWinEvent& evWait, long long llMicroseconds) override;
  // Moves the time on and ends the waits whose end has come.
  void Advance(long long llMicroseconds);
  // Waits until at least uCount threads sleep on the clock towards a time
  // still to come (false when they do not within a minute: the threads are
  // stuck). A sleep that Advance or its event has ended counts no more,
  // also before its thread is awake.
  bool AwaitSleepers(size_t uCount);
  // Waits until exactly uCount threads sleep on the clock and every other
  // thread has left it (false when that does not come within a minute).
  bool AwaitOnlySleepers(size_t uCount);

 private:
  struct SWaiter {
    CWinEvent* pEvent;
    long long llEnd;
    bool bEnded;  // by Advance
  };
  size_t CountSleepers();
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
                            IHubServicesFactory* pFactory = nullptr);
  ~CTestHubInstance();
  CTestHubInstance(const CTestHubInstance&) = delete;
  CTestHubInstance& operator=(const CTestHubInstance&) = delete;

  CMessagingProtocolManagement* operator->() const;
  CMessagingProtocolManagement* Get() const;
  CRecordingXMLLogger& Logger();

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
  CPlainSocketsProvider();
  ~CPlainSocketsProvider() override;
  INetworkInterfaces* GetNetworkInterfaces() override;
  CSocketTrafficListener& Listener();

 private:
  CSocketTrafficListener m_listener;
};

// A provider that makes nothing (no connection, listener or sender) and
// keeps no interface list.
class CBarrenProvider : public INetworkConnectionsProvider {
 public:
  INetworkInterfaces* GetNetworkInterfaces() override;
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
                     std::atomic<bool>* pbDestroyed = nullptr);
  // Sets the flag given at construction, so a test sees the last reference go.
  ~CTestCaptureDevice() override;

  int GetDeviceID() const override;
  void ReadRecords(const std::function<void(const SCaptureDeviceRecords&)>& fnRead) const override;
  void ChangeRecords(const std::function<void(SCaptureDeviceRecords&)>& fnChange) override;

  int HandleCommand(INetworkCommandContext* pContext, SCaptureDeviceCommand const& command) override;
  void HandleLocalRecorderStatusChange(bool bRecording) override;
  void HandleMediaPacket(SMediaPacket const&) override;
  void HandleStreamDestinationModified(ESourceChannelType, int, EMediaStreamDestination,
                                       bool) override;
  void HandlePacketSendFailure() override;
  void HandleStorageFunctionalState(EStorageFunctionalState eState) override;
  void HandleBinaryPacket(SBinaryPacketFields& packet) override;
  // Told of each binary packet (set before the device is used).
  std::function<void(SBinaryPacketFields&)> m_fnOnBinaryPacket;

  std::vector<std::string> Calls();
  std::vector<SCaptureDeviceCommand> Commands();
  std::vector<INetworkCommandContext*> CommandContexts();
  void ClearCalls();

  mutable std::mutex m_mtxRecords;
  SCaptureDeviceRecords m_Records;
  // The records by name, for a test's setup.
  CCaptureDeviceConfiguration& m_Config = m_Records.m_Config;
  CCaptureDeviceStatus& m_Status = m_Records.m_Status;
  CCaptureDeviceRules& m_Rules = m_Records.m_Rules;
  CCaptureDeviceStatusExtension& m_Extension = m_Records.m_Extension;
  SGeoFences& m_Fences = m_Records.m_Fences;

 protected:
  void Note(const std::string& sCall);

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
  explicit CWatchedContext(std::atomic<bool>* pbGone, int iTag = 0);
  int GetTag() const;

 protected:
  ~CWatchedContext() override;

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
  void AcceptCaptureDeviceConfiguration(CCaptureDeviceConfiguration const& config) override;
  void AcceptCaptureDeviceStatus(CCaptureDeviceStatus const& status) override;
  void AcceptCaptureDeviceRules(CCaptureDeviceRules const&) override;
  void AcceptCaptureDeviceStatusExtension(CCaptureDeviceStatusExtension const&) override;
  void HandleStreamTestSuccess() override;
  void AcceptLocalDevice(ICaptureDeviceHandler* pDevice) override;
  void HandleMonitorMessage(SMonitorMessage const& message) override;
  void HandleMediaPacket(SMediaPacket const&) override;
  void HandlePlaybackPacket(SPlaybackMediaPacket const&) override;
  void HandleLocationPacket(SLocationPacket const& location) override;
  // Every location handed over, in order.
  std::vector<SLocationPacket> Locations();
  void HandleDeviceEvent(SCaptureDeviceEvent const& event) override;
  // Each event as "<device ID>:<type>".
  std::vector<std::string> Events();
  void HandleSignalQualityData(SSignalQualityPacket const& quality) override;
  void HandleGPSSatellitesCount(int iDeviceID, int iCount) override;
  void HandleBatteryStatusReport(SBatteryStatusReport const&) override;
  void HandleNodeRecordingStatusChange(int iConnectionIndex, SMediaRecorderStatus const&) override;
  void HandleLocalRecordingStatusChange(SMediaRecorderStatus const&) override;
  void HandleDeviceAliveTime(int iDeviceID, int iMinutes) override;
  void HandlePlaybackLocationPacket(SLocationPlaybackPacket const&) override;
  void HandleWifiStatus(SWifiStatusPacket const& status) override;
  void HandleDeviceAccessLevelChange(int iDeviceID, EDeviceAccessLevel eLevel) override;
  void HandleMissingDeviceLocation(int iDeviceID) override;
  void HandleVisualMotionSensing(SVisualMotionSensing const& report) override;
  void HandleBinaryPacket(SBinaryPacketFields const& packet) override;

  // ---- What the default behaviour turns messages and packets into ----
  void HandleDeviceDisconnection(int iDeviceID) override;
  void DisplayTextMessage(std::wstring const& wsText) override;
  void AcceptMediaFilesList(SMonitorMessage const&) override;
  void HandleNodeConnection(SMonitorMessage const& message) override;
  void HandleNodeDisconnection(SMonitorMessage const& message) override;
  // The last node notification.
  SMonitorMessage LastNode();
  void AcceptPlaybackInitialization(SMonitorMessage const&) override;
  void HandleDiagnosticInformation(int iDeviceID, int iIndex, const void* pData,
                                   int iSize) override;
  void HandleWebContent(int /*iDeviceID*/, uint32_t dwReceiveToken, const void* pData, int iSize) override;
  void HandleDynamicInputPortProperties(int iDeviceID, std::wstring const& wsName, int iValue,
                                        int iDefaultValue) override;
  void HandleDynamicInputPortRemoval(int iDeviceID, std::wstring const& wsName) override;
  void HandleCallResponse(int iDeviceID, bool bEnable) override;
  void HandleNewMediaSection(SMonitorMessage const&) override;
  void HandleMediaSectionNotFound(SMonitorMessage const&) override;
  void HandleAbstractPlaybackFileNotFound(SMonitorMessage const&) override;
  void HandleDeviceGeoFences(int iDeviceID, SGeoFences const& fences) override;
  void HandleDeviceStorageConditions(SMonitorMessage const&) override;
  void HandleDeviceRoutingStatistics(SMonitorMessage const&) override;
  void HandlePortForwardingConnectionMessage(SMonitorMessage const& message) override;
  void HandleUDPPacketFromDevice(SBinaryPacketFields const&) override;
  void HandleVideoChannelRatesChange(SBinaryPacketFields const&) override;

  std::vector<std::string> Calls();
  // The device ID of each monitor message, in order.
  std::vector<int> MessageDevices();
  void ClearCalls();
  // Sends a command in this monitor's name (the base keeps it protected).
  bool Send(SCaptureDeviceCommand& command);

 protected:
  void Note(const std::string& sCall);
  // Handed bytes as text ("-" for none).
  static std::string Bytes(const void* pData, int iSize);

 private:
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
  std::vector<std::string> m_vEvents;
  std::vector<int> m_vMessageDevices;
  std::vector<SLocationPacket> m_vLocations;
  SMonitorMessage m_LastNode;

  void KeepNode(SMonitorMessage const& message);
};

// ---- Collaborators of the layers above, as a test hub's factory makes them ----

// Recorders that count the closes of their files.
class CTestRecorders : public IMediaRecordersCollection {
 public:
  IMonitorHandler* GetMonitorHandler() override;
  void SetMessagingProtocol(IHubStorage*) override;
  void SetXMLLogger(IXMLLogger*) override;
  void CloseAllInternalFiles(bool bFinal) override;
  void FlushAllFiles() override;
  void StopAllRecordings() override;
  void ResetConfiguration() override;
  int ReportState(char*, int) override;
  bool IsWritingFile(const wchar_t*, const wchar_t*) override;
  // The status the test set (false until it sets one).
  bool GetStatus(SMediaRecorderStatus& status) override;
  void SetStatus(const SMediaRecorderStatus& status);
  void StartRecordersFromSavedStatus(const SMediaRecorderStatus&) override;
  void SetRecordingBuffer() override;
  void ReleaseAllResources() override;
  bool IsRecordingEvents() override;
  bool IsRecordingLocations() override;
  void RemoveOldFiles() override;

  std::atomic<bool> m_bRecordEvents{true};
  std::atomic<bool> m_bRecordLocations{false};
  std::atomic<int> m_iOldFilesRemovals{0};
  bool AllowToRecordRemoteDevices() override;
  bool HasSeparateDownloadsDirectory() override;
  bool HasSeparateDeviceFolders() override;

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
  explicit CTestMediaStream(CMessagingProtocolManagement* pHub);
  // Keeps the packet under its serial; the hub's answer.
  bool Keep(SBinaryPacketFields* pPacket, bool bSending);
  // Drops a kept packet the way the stream does when it lets one go.
  void Drop(uint32_t dwSerial);
  bool Update(const SMediaPacket&, SBinaryPacketFields*, CMessagingConnnectionContext*) override;
  void UpdateLocal(const SMediaPacket&) override;
  void GetTargets(CStreamTargetsVector& vTargets) override;
  void RemovePacketFromMap(uint32_t dwSerial) override;
  int SendStoredPackets(uint32_t dwFirst, uint32_t dwCount,
                        CMessagingConnnectionContext* pContext) override;
  std::vector<uint32_t> Kept();
  std::vector<uint32_t> Removed();
  std::vector<uint32_t> Resent();
  std::vector<CMessagingConnnectionContext*> ResentOver();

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
  explicit CTestFanOutStream(CStreamTargetsVector vTargets);
  ~CTestFanOutStream() override = default;
  void RemovePacketFromMap(uint32_t) override;
  int SendStoredPackets(uint32_t, uint32_t, CMessagingConnnectionContext*) override;
  bool Update(const SMediaPacket&, SBinaryPacketFields* pPacket,
              CMessagingConnnectionContext*) override;
  void UpdateLocal(const SMediaPacket&) override;
  void GetTargets(CStreamTargetsVector& vTargets) override;
  // Gives every kept packet back to the hub's pool; how many were kept and
  // how many of them had ended their sends ("Reserved").
  int ReleaseKept(IMessagingProtocolManagement* pHub, int* piReserved = nullptr);
  int Updates();
  int LocalUpdates();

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
  CTestMediaStream* AddMediaStream(const SStreamSource& source, CMessagingProtocolManagement* pHub);
  void RemoveMediaStream(const SStreamSource& source);
  IMediaStream* GetMediaStream(const SStreamSource& source, CStickyScope& scope) override;
  void HandlePeriodComplete() override;
  int ReportState(char*, int) override;
  int GetDeviceLastFrameStartCountSummary(int) override;
  // Each status applied as "<device ID>", with " request" when streams are
  // to be requested again.
  void ApplyCaptureDeviceStatus(const CCaptureDeviceStatus& status, CCaptureDeviceChannelsMap*,
                                bool bRequest) override;
  std::vector<std::string> Applied();
  // Each event applied as "<device ID>:<type>".
  void ApplyCaptureDeviceEvent(const SCaptureDeviceEvent& event) override;
  std::vector<std::string> Events();
  // The streams a test sets up: their target counts and resend counts.
  struct SStream {
    int iRecording = 0;
    int iPeers = 0;
    int iGuests = 0;
    unsigned int auResend[3] = {0, 0, 0};
    int iAdaptations = 0;
  };
  void SetStream(const SStreamSource& source, const SStream& stream);
  int Adaptations(const SStreamSource& source);
  bool CountTargets(const SStreamSource& source, int& iRecording, int& iPeers,
                    int& iGuests) override;
  bool GetResendingStats(const SStreamSource& source, unsigned int& uFirst, unsigned int& uSecond,
                         unsigned int& uThird, bool bAdapt) override;
  // Noted as "device <ID>" (and as "disconnect <ID>" among the applied
  // statuses) and "target <type> <ID>"; a target's removal leaves the
  // sources set in m_mapOrphans for it without targets.
  void DisconnectDevice(int iDeviceID) override;
  void Disconnect(EStreamTargetType eType, uint32_t dwTargetID,
                  std::vector<SStreamSource>& vOrphans) override;
  void SetOrphans(EStreamTargetType eType, uint32_t dwTargetID, std::vector<SStreamSource> vSources);
  std::vector<std::string> Disconnections();

  int Periods();
  // The stream of the source from now on (referenced by the map).
  void SetMediaStream(const SStreamSource& source, IMediaStream* pStream);
  void GetDeviceStreamSources(int iDeviceID, std::vector<SStreamSource>& vSources) override;
  // Waits until iCount periods have passed (false when not within a minute).
  bool AwaitPeriods(int iCount);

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
                     CMessagingConnnectionContext* pContext);
  void HandleResponse(const SMaintenanceMessage& message) override;
  bool Open(EFileTransferCategory eCategory, const std::wstring& wsPath) override;
  bool SetUploadLimits(long long llOffset, long long llSize) override;
  bool StartUpload() override;
  int GetDeviceID() override;
  bool IsOnContext(CMessagingConnnectionContext* pContext) override;
  bool StartDownload() override;
  // Noted as "block <offset> <bytes>"; done once the bytes received reach
  // the size set (never without one).
  void HandleDownloadedBlock(uint64_t ullOffset, const void* pData, int iLength) override;
  void SetDownloadSize(uint64_t ullSize) override;
  bool IsDone() override;

 private:
  static std::string Narrow(const std::wstring& ws);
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
  void SetLogger(IXMLLogger*) override;
  void SetMaxPacketDataSize(int) override;
  void HandleSummaryPeriodComplete() override;
  void HandleConnectionTermination(CMessagingConnnectionContext*) override;
  bool ReduceSpeed(bool bStrongly) override;
  bool RestoreSpeed(bool bFully) override;
  void ReleaseAllResources() override;

  std::wstring GetCategoryRoot(EFileTransferCategory eCategory) override;
  IUploadAgent* FindUploadAgent(CMessagingConnnectionContext* pContext, int iReceiveToken,
                                CStickyScope& scope) override;
  IUploadAgent* CreateUploadAgent(int iProtocol, CMessagingConnnectionContext* pContext,
                                  int iReceiveToken, CStickyScope& scope) override;
  IDownloadAgent* CreateDownloadAgent(const SDownloadRequest& request, CStickyScope& scope) override;
  IDownloadAgent* GetDownloadAgent(int iReceiveToken, CStickyScope& scope) override;
  void CloseDownloadAgent(IDownloadAgent* pAgent, int iReason) override;
  // A download of the device on the context, found by its token.
  void AddDownload(int iReceiveToken, int iDeviceID, CMessagingConnnectionContext* pContext);

  std::vector<std::string> Calls();

  std::atomic<int> m_iPeriods{0};
  std::atomic<bool> m_bChanges{true};

 private:
  CStickyPtr<CTestTransferAgent> NewAgent(int iDeviceID, CMessagingConnnectionContext* pContext);
  void Note(const std::string& sCall);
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
                             CStickyScope& scope) override;
  bool Write(const void*, int) override;
  void Finish(bool) override;
  std::vector<std::string> Offered();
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
  bool FlushSendingBuffer(uint32_t) override;
  void ReleaseAllChannels() override;
  int ReportState(char*, int) override;
  void RemoveChannel(uint32_t dwChannelID) override;
  // Noted as "media <device ID>:<serial> to <guest IDs>" (the guest
  // targets, space-separated).
  void DistributeMedia(const SMediaPacket& media, IMediaStream*,
                       const CStreamTargetsVector& vTargets) override;
  bool ReleaseConnectionContext(uint32_t dwChannelID, CMessagingConnnectionContext*,
                                bool bStreaming, int& iAttachedLeft, int& iStreamingLeft) override;
  void SetChannel(uint32_t dwChannelID, int iAttached, int iStreaming);
  std::vector<std::string> Calls();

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
  CTestHubServices();

  IMediaRecordersCollection* CreateRecordersCollection(IHubStorage*) override;
  IStreamingMap* CreateStreamingMap(IHubMediaDistribution*) override;
  IFileTransferAgents* CreateUploadAgents(IHubStorage*) override;
  IFileTransferAgents* CreateDownloadAgents(IHubStorage*) override;
  IGuestMonitorChannels* CreateGuestMonitorChannels(IHubWebAndChannels*) override;

  CTestRecorders& Recorders();
  CTestStreamingMap& StreamingMap();
  CTestTransferAgents& Uploads();
  CTestTransferAgents& Downloads();
  CTestGuestChannels& Guests();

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
  EWaitResult Wait(unsigned int uiMilliseconds) override;
  long long GetAndResetRawWaitTime() override;
  std::vector<unsigned int> Waits();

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
  int AddRef() override;
  int Release() override;
  ~CTestGuestDevices() override;
  // A guest device of that hardware ID and device ID; its records.
  CTestCaptureDevice& Add(const std::string& sHardwareID, int iDeviceID);
  IHasCaptureDeviceInformation* GetGuestDeviceInformation(const char* szHardwareID,
                                                          CStickyScope& scope) override;

 private:
  std::mutex m_mtx;
  std::map<std::string, CTestCaptureDevice*> m_mapDevices;
};

}  // namespace vrxtest
