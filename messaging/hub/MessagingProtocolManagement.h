// CMessagingProtocolManagement: the messaging hub, one per device
// application. It stands between the messaging connections and everything
// that produces or consumes device data: it starts the messaging servers and
// the outgoing connections, drives every connection context through its
// stages, owns the main scheduler (and the local-storage one), the binary
// packet pool, the set of connection contexts, the registries of remote
// devices and monitors, the local capture-device and monitor handlers, the
// device command queue and the network time client.
//
// The operations are grouped by the file that holds them:
//   Hub.cpp                 the object: construction, resources, logger,
//                           identity, accessors and forwarders
//   HubTimers.cpp           the one-second job, hourly time queries,
//                           midnight jobs, clock setting, traffic log
//   HubServers.cpp          servers, listeners, connection events, outgoing
//                           connections, disconnection, network changes
//   HubInputThreads.cpp     the input polling threads and scheduler getters
//   HubLocalHandlers.cpp    local capture-device and monitor handler
//                           registration and fan-out, the command queue
//   GlobalTimeTuning.cpp    the clock set from network or GPS time
//   HubIdentification.cpp   monitor logins and logouts, access levels,
//                           feature and command permissions
//   HubDeviceRecords.cpp    device record messages, this unit's records,
//                           record queries and stream statistics
//   HubPackets.cpp          the packet supply, the reserved-packets map,
//                           recovery and the resend of missing packets
//   HubPacketIntake.cpp     datagram intake and dispatch by type, the
//                           older packet sessions, outside channels
//   HubTrackerDatagrams.cpp tracker datagrams of guest devices
//   HubContextPackets.cpp   the binary packets of established
//                           conversations, checked and dispatched by type;
//                           the "save downloaded ... file packet" job
//   HubDistribution.cpp     telemetry, media (guest monitors too), packets
//                           to devices and along monitor chains; queue and
//                           stream figures; location logging and the
//                           "flush locations" job
//   HubCommandRouting.cpp   device commands: the stream, storage and
//                           access filter, then routing to their device
//   HubPushMessaging.cpp    the "/fcm" request, data messages to and from
//                           mobile devices through the push service
//
// Threads and locks: the hub has no global lock. Each registry, set and
// collection locks itself; the pool mutex guards the pool; the settings
// mutex guards the pointers that are set after start-up (logger, providers,
// the server). Nothing is called out (contexts, handlers, monitors,
// collaborators) with one of the hub's own mutexes held: the hub takes a
// referenced copy under the lock and calls after releasing it. Values that
// several threads add to or read without a lock are atomics.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/FailedAttempts.h"
#include "core/Locks.h"
#include "core/PreciseTimer.h"
#include "core/MultipleLoggers.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "core/TimeComponents.h"
#include "messaging/connection/AutomaticConnection.h"
#include "messaging/hub/GuestClientConnections.h"
#include "messaging/connection/ConnectionsSet.h"
#include "messaging/connection/HubInterfaces.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/WebFront.h"
#include "messaging/connection/packets/BinaryPacketsPool.h"
#include "messaging/hub/CaptureDeviceChannelsMap.h"
#include "messaging/hub/CaptureDeviceCommandsQueue.h"
#include "messaging/hub/CaptureDeviceHandlers.h"
#include "messaging/hub/DeviceStateQueries.h"
#include "messaging/hub/HubAdministration.h"
#include "messaging/hub/HubMediaDistribution.h"
#include "messaging/hub/HubMonitoring.h"
#include "messaging/hub/HubResources.h"
#include "messaging/hub/HubServices.h"
#include "messaging/hub/HubStorage.h"
#include "messaging/hub/MonitorChannelsMap.h"
#include "messaging/hub/MonitorHandlers.h"
#include "messaging/hub/ReservedPacketsMap.h"
#include "messaging/hub/TrackerPacket.h"
#include "records/AccessPermissionTables.h"
#include "records/ConnectionParameters.h"
#include "records/MaintenanceMessage.h"  // EVRXApplicationType, EHWSWPlatformType
#include "records/MonitorIdentification.h"
#include "records/MonitorMessage.h"
#include "records/ServerConnections.h"
#include "transport/EarthTime.h"
#include "transport/NetworkProvidersMap.h"
#include "transport/SocketTrafficListener.h"
#include "messaging/hub/HubServerLookup.h"
#include "messaging/hub/NetworkChangesTrigger.h"  // INetworkChangesScanTrigger

class CManagementPollingThread;
class CXMLLogMessage;

// The provider of the sending scheduler (the board's capture device, whose
// "Remote Media Broadcast" thread runs it).
class ISendingContextProvider {
 public:
  // The sending scheduler, and in iIndex the index of the sending context.
  virtual IScheduler* GetSendingScheduler(int& iIndex) = 0;

 protected:
  ~ISendingContextProvider() = default;
};

// A message text sent on a context when its job comes due. The job holds
// the context and deletes itself when it runs or is aborted.
struct SDelayedMessageTask final : public IScheduledTask {
  // Null for a null context or an empty text.
  static SDelayedMessageTask* Create(CMessagingConnnectionContext* pContext,
                                     const std::string& sText);
  void TimeArrived(IScheduler* pScheduler, void* pContext, int iParam,
                   bool& bReschedule) override;
  void Abort(IScheduler* pScheduler, void* pContext, int iParam) override;

 private:
  SDelayedMessageTask(CMessagingConnnectionContext* pContext, const std::string& sText);
  ~SDelayedMessageTask() = default;

  CStickyPtr<CMessagingConnnectionContext> m_pContext;
  std::string m_sText;
};

class CMessagingProtocolManagement : public IConnectionProtocolManagement,
                                     public IPacketParser,
                                     public IMessagingProtocolManagement,
                                     public IMessagingHub,
                                     public INetworkChangesScanTrigger,
                                     public ITimestampSyncProbe,
                                     public IGlobalTimeProbe,
                                     public IFCMAppCallback,
                                     public virtual IGuestClientConnections,
                                     public virtual IDeviceStateQueries,
                                     public IHubMediaDistribution,
                                     public virtual IHubStorage,
                                     public IHubServerLookup,
                                     public virtual IHubWebAndChannels,
                                     public virtual IHubMonitoring,
                                     public virtual IHubResources,
                                     public IHubAdministration {
 public:
  // Created as AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>.
  CMessagingProtocolManagement();
  CMessagingProtocolManagement(const CMessagingProtocolManagement&) = delete;
  CMessagingProtocolManagement& operator=(const CMessagingProtocolManagement&) = delete;

  // The storage of the local recordings as last analysed: its functional
  // state (Missing until an analysis says otherwise) and its total size in
  // bytes (0 while unknown).
  EStorageFunctionalState GetStorageFunctionalState() const override { return m_eStorageState.load(); }
  unsigned long long GetStorageTotalSize() const { return m_ullStorageTotalSize.load(); }
  // Stores a changed state, logs it and tells every local capture-device
  // handler; the same state again changes nothing.
  void SetStorageFunctionalState(EStorageFunctionalState eState) override;
  // Looks at the recordings storage (through the storage commands) and sets
  // the state and total size it finds; Missing without storage commands.
  void AnalyzeStorageFunctionalState();
  // The same as the job "analyse storage" on the local-storage scheduler
  // (the main one without it), holding a hub reference; false when it could
  // not be scheduled.
  bool ScheduleStorageAnalysis();
  static void StorageAnalysisTime(IScheduler* pScheduler, void* pHub, int iParam, bool& bReschedule);
  // The recorders collection and the playback agents (null when absent).
  CStickyPtr<IMediaRecordersCollection> GetRecordersCollection() override { return m_pRecorders; }
  CStickyPtr<IPlaybackAgentsCollection> GetPlaybackAgents() override { return m_pPlaybackAgents; }
  CStickyPtr<IFileTransferAgents> GetUploadAgents() override { return m_pUploadAgents; }
  IStreamPacketsSupply* GetPacketSupply() override { return this; }
  IMessagingHub* GetMessagingHub() override { return this; }
  CStickyPtr<IMediaDownload> CreateMediaDownloadAgent(const SMediaDownloadsArea& area,
                                                      IMediaDownloadOwner* pOwner) override;

  // ==== The object (Hub.cpp) ====

  // Before InitializeResources: the maker of the collaborators of the
  // layers above (kept, not owned; null leaves them out), and the clock
  // the main and local-storage schedulers run on (null: the monotonic
  // clock; tests inject one; it must outlive the hub).
  void SetServicesFactory(IHubServicesFactory* pFactory) { m_pServicesFactory = pFactory; }
  void SetSchedulerClock(ISchedulerClock* pClock) { m_pSchedulerClock = pClock; }

  void SetProgramEnvironment(EVRXApplicationType eType, const wchar_t* wszApplicationName,
                             const wchar_t* wszProductName, EHWSWPlatformType ePlatform,
                             int iVersion);
  // Creates the members; called once.
  void InitializeResources();
  // The services the factory could not make at InitializeResources (all of
  // them without a factory), by name: the parts of the hub left out.
  std::vector<std::string> GetMissingServices();
  void SetLogger(IXMLLogger* pLogger);
  // A referenced copy of the logger (empty when none).
  CStickyPtr<IXMLLogger> GetLogger() override;
  // Back to the factory defaults (recordings stopped, recorder and update
  // configurations and the permission tables reset).
  void ResetParameters();
  // Stops and releases everything; a second call stops nothing twice.
  void ReleaseAllResources();

  // Identity.
  EVRXApplicationType GetApplicationType() const { return m_eApplicationType; }
  EHWSWPlatformType GetPlatformType() const { return m_ePlatformType; }
  int GetVersionNumber() const { return m_iVersion; }
  std::wstring GetApplicationName();
  std::wstring GetProductName() override;
  std::wstring GetProductInitials();

  // Accessors and forwarders (0, false or null while the target is absent).
  IScheduler* GetScheduler() override;
  // The local-storage scheduler, else the main one (no reference taken).
  IScheduler* GetLocalStorageScheduler() override;
  void Poll();
  long long GetUpTime() override;
  int GetNumActiveConnections();
  int GetNumConnections();
  CMessagingConnnectionContext* GetContextByIndex(int iIndex, CStickyScope& scope) override;
  int GetConnections(SConnectionEntry* pRows, int iMax) override;
  void GetSentSummary(long long& llBytes, long long& llPackets, int& iBitRate, int& iPacketRate) override;
  void GetReceivedSummary(long long& llBytes, long long& llPackets, int& iBitRate,
                          int& iPacketRate) override;
  void RegisterActiveConnectionsCountProbe(IActiveConnectionsCountProbe* pProbe);
  void UnregisterActiveConnectionsCountProbe(IActiveConnectionsCountProbe* pProbe);
  void AddNetworkProvider(INetworkConnectionsProvider* pProvider);
  void ApplyNetworkAddresses(INetworkConnectionsProvider* pProvider,
                             INetworkAddressChangesListener* pListener) override;
  void RemoveChangesListener(INetworkConnectionsProvider* pProvider,
                             INetworkAddressChangesListener* pListener) override;
  int GetAllConnectedDevices(SConnectedDeviceEntry* pRows, int iMax) override;
  IHasCaptureDeviceInformation* FindDevice(int iDeviceID, CStickyScope& scope) override;
  // 1 local, 2 remote, 0 unknown.
  int GetDeviceAppLocation(int iDeviceID);
  bool HasDevice(int iDeviceID) override { return GetDeviceAppLocation(iDeviceID) != 0; }
  int GetNumDeviceInputPortsInAlarmState(int iDeviceID) override;
  bool IsLocalDevice(int iDeviceID) override;
  void IntroduceLocalDevicesToLocalMonitors();
  void EnqueueDeviceIDsForContextMonitors(CMessagingConnnectionContext* pContext) override;
  void DistributeLocalDeviceRecordingStatusToMonitors(bool bRecording) override;
  // Recording for a source of a local device, broadcast for any other.
  EMediaStreamDestination GetMediaStreamDestinationForLocalRecording(const SStreamSource& source) override;
  // Copies the destination's MP4 header of the source's stream into the
  // block; its size, 0 while there is none. bAvailable is the caller's own
  // flag: a header found while it is false, or missing while it is true, is
  // logged once and the flag follows.
  int RequestMP4StreamHeader(const SStreamSource& source, EMediaStreamDestination eDestination,
                             CMemBlockPtr& block, bool& bAvailable) override;
  // The streaming map follows a status (with the remote registry).
  void ApplyCaptureDeviceStatus(const CCaptureDeviceStatus& status, bool bRequest);
  int GetDeviceLastFrameStartCountSummary(int iDeviceID) override;
  // The device location map's answers (false without one).
  bool GetDeviceSpeed(int iDeviceID, double& dSpeed);
  bool GetDeviceLocation(int iDeviceID, SLocationPacket& location) override;
  CStickyPtr<IDeviceLocationMap> GetDeviceLocationMap() override { return m_pLocationMap; }
  void RebuildSoftwareUpdatesMap();
  CStickyPtr<ISoftwareUpdates> GetSoftwareUpdates() override { return m_pSoftwareUpdates; }
  CStickyPtr<IRecordingHistory> GetEventsHistory() override { return m_pEventsHistory; }
  // Registers a local monitor; its local identifier (1, 2, 3, ...).
  int RegisterMonitorHandler(IMonitorHandler* pHandler);
  void UnregisterMonitors();
  void UnregisterCaptureDevices();
  int GetFileUploadsSummary(SFileUploadEntry* pRows, int iMax) override;
  int GetFileDownloadsSummary(SFileDownloadEntry* pRows, int iMax) override;
  int ReportConnectionsState(char* szBuffer, int iSize) override;
  int ReportRecordingState(char* szBuffer, int iSize) override;
  int ReportPacketsPool(char* szBuffer, int iSize);
  // The pool as an HTML table (the rows that fit).
  int ReportPacketsPoolHTML(char* szBuffer, int iSize);
  bool IsRecordingToFile(const wchar_t* wszDirectory, const wchar_t* wszFileName) override;
  // The folder a file-transfer category's files are served from, mapped
  // onto the unit root (recordings and downloads: the local recorders'
  // roots); empty when there is none.
  std::wstring GetFileTransferCategoryRootDirectory(EFileTransferCategory eCategory) override;
  bool GetLocalRecordersStatus(SMediaRecorderStatus& status) override;
  void StartRecordersFromSavedStatus(const SMediaRecorderStatus& status);
  void SetRecordingBuffer();
  void CloseLocalRecordings(bool bFinal);
  void CloseAllFiles() override;
  void FlushLocalRecordings() override;
  void SendMediaRecordingStatus(CMessagingConnnectionContext* pContext);
  void CreateXMLMessage(CEasyXML& document, CEasyXMLNode& xnRoot) override;
  bool PrepareMessage(IXMLAble& record, std::string& sText, CMemBlockPtr& block,
                      const void** ppData, int* piLength) override;
  void HandleMediaPackesLoss(int iLost, bool bLongDelay, bool bLongQueue, bool bTooManyPackets) override;
  void GetMediaPacketLossStatistics(int& iLost, int& iLongDelay, int& iLongQueue,
                                    int& iTooManyPackets) override;
  int GetBinaryPacketsPeakUsageCount() override;
  int GetBinaryPacketsUsedPoolSize() override;
  int GetCurrentBinaryPacketsPoolSize() override;
  void SetBinaryPacketsPoolSize(int iSize) override;
  int GetBinaryPacketsPoolSize() const override { return m_iBinaryPacketsPoolSize.load(); }
  void SetConnectionPacketsPoolSize(int iSize) override;
  int GetConnectionPacketsPoolSize() const override { return m_iConnectionPacketsPoolSize.load(); }
  CAccessPermissionTables* GetAccessPermissionTables() override { return m_pAccessTables.get(); }
  CConnectionsSet* GetConnectionsSet() { return m_pConnections.get(); }
  CNetworkProvidersMap* GetNetworkProvidersMap() { return m_pProvidersMap.get(); }
  CEarthTime* GetEarthTime() { return m_pEarthTime.Get(); }
  CCaptureDeviceHandlersVector& GetCaptureDeviceHandlers() override { return *m_pCaptureDeviceHandlers; }
  CMonitorHandlersVector& GetMonitorHandlers() { return *m_pMonitorHandlers; }
  // The remote devices and the remote monitors (null before InitializeResources).
  CCaptureDeviceChannelsMap* GetCaptureDeviceChannels() override { return m_pCaptureDeviceChannels.get(); }
  CMonitorChannelsMap* GetMonitorChannels() override { return m_pMonitorChannels.get(); }
  CStickyPtr<IStreamingMap> GetStreamingMap() override { return m_pStreamingMap; }
  // A referenced copy of the whois map (empty when there is none).
  CStickyPtr<IAddressInformation> GetAddressInformation() override { return m_pAddressInformation; }
  IHubServicesFactory* GetServicesFactory() const { return m_pServicesFactory; }
  // The remote devices in the set, then one row each up to iMax (0: no limit).
  int GetConnectedDevices(const CDeviceIDsSet& setDevices, SConnectedDeviceEntry* pRows, int iMax) override;
  int GetConnectedUsers(SConnectedUserEntry* pRows, int iMax) override;
  int SearchConnectedUsers(const std::wstring& wsSearch, SConnectedUserEntry* pRows, int iMax) override;
  int GetUserDeviceCalls(SUserDeviceCallEntry* pRows, int iMax) override;

  // Settings other layers set (Part tables of the object).
  void SetTuneClockByGlobalTime(bool bTune) { m_bTuneClockByGlobalTime.store(bTune); }
  void SetTimeSynchronization(bool bEnable) { m_bTimeSynchronization.store(bEnable); }
  bool IsTimeSynchronization() const { return m_bTimeSynchronization.load(); }
  bool IsClockSet() const { return m_bClockSet.load(); }
  void SetAcceptInsecurePacketSessions(bool bAccept) override { m_bAcceptInsecurePacketSessions.store(bAccept); }
  void SetAllowSecureConnections(bool bAllow) override { m_bAllowSecureConnections.store(bAllow); }
  void SetShareDevicesAmongServers(bool bShare) { m_bShareDevicesAmongServers.store(bShare); }
  bool IsShareDevicesAmongServers() const { return m_bShareDevicesAmongServers.load(); }
  void SetInterfaceUtilizationPolicy(ENetworkInterfaceUtilizationPolicy ePolicy) {
    m_eInterfaceUtilizationPolicy.store(ePolicy);
  }
  ENetworkInterfaceUtilizationPolicy GetInterfaceUtilizationPolicy() const {
    return m_eInterfaceUtilizationPolicy.load();
  }
  void SetSendingContextProvider(ISendingContextProvider* pProvider);
  ISendingContextProvider* GetSendingContextProvider();
  void SetWebFront(IWebStreamingFront* pFront);
  void SetSecureLayersFactory(ISecureLayersFactory* pFactory);

  // ==== Timers and periodic work (HubTimers.cpp) ====

  static void OneSecondPassed(IScheduler* pScheduler, void* pHub, int iParam, bool& bReschedule);
  void OneSecondPassed();
  void HandleTimezoneChange();
  void HandleTimestampSync(uint64_t ullServerTime, long long llLocalTimestamp) override;
  void HandleGlobalTime(uint32_t uUnixSeconds) override;
  void ScheduleMidnightStorageActions(bool bEnable);
  static void MidnightArrived(IScheduler* pScheduler, void* pHub, int iParam, bool& bReschedule);
  // Sets the system and hardware clocks through the core clock seam.
  void SetTime(const mu::STimeComponents& tc);
  [[nodiscard]] bool SetTimeFromString(const std::wstring& wsText);
  void LogDailyTraffic();
  static void LogDailyTrafficCallback(ITextLogger* pLogger, void* pHub);
  void LogFinalStatus() { LogDailyTraffic(); }
  bool ReduceSystemLoad(bool bFirst, bool bSecond, bool bThird);
  bool RestoreSystemLoad(bool bFirst, bool bSecond, bool bThird);
  int GetSecondsTickCounter() const { return m_iTickCounter.load(); }

  // ==== Servers, listeners and outgoing connections (HubServers.cpp) ====

  [[nodiscard]] bool StartServer(INetworkConnectionsProvider* pProvider, const char* szLocalAddress,
                                 int iTCPPort, int iUDPPort) override;
  // Replaces the hub's TCP server (the old one is closed first); the new
  // server, held by the hub, or null. piBoundPort, when given, receives the
  // port the server listens on (port 0 asks the system for one).
  IDisconnectable* StartConnectionsServer(INetworkConnectionsProvider* pProvider,
                                          const char* szLocalAddress, int iTCPPort,
                                          int* piBoundPort = nullptr);
  // Datagrams to the hub's ProcessPacket; whether the listener started.
  bool StartDatagramsListener(INetworkConnectionsProvider* pProvider,
                              const wchar_t* wszInterfaceName, const char* szLocalAddress,
                              int iUDPPort);
  // A new sender (count 0) on the datagram listener of that address, which
  // is started when missing; null when there is none. CreatePacketsSender
  // is the same.
  IPacketsSender* VerifyDatagramsListener(INetworkConnectionsProvider* pProvider,
                                          const wchar_t* wszInterfaceName,
                                          const char* szLocalAddress);
  IPacketsSender* CreatePacketsSender(INetworkConnectionsProvider* pProvider,
                                      const wchar_t* wszInterfaceName,
                                      const char* szLocalAddress) override;
  // The started connection (an automatic connection or a context) with no
  // reference for the caller beyond the hub's own, or null.
  IDisconnectable* StartConnectionToServer(INetworkConnectionsProvider* pProvider,
                                           const char* szAddress, int iTCPPort, int iUDPPort,
                                           IConnectionProbe* pProbe, bool bSecure,
                                           ETransportLayerProtocol eProtocol,
                                           const CMonitorIdentification* pIdentification);
  // The connection with a reference the caller holds: the set may drop it
  // at once (a refused connect, a release on another thread).
  CStickyPtr<IDisconnectable> StartConnectionToReferenceServer(INetworkConnectionsProvider* pProvider,
                                                               const char* szAddress, int iPort);
  CStickyPtr<IDisconnectable> StartRequestToSocialNetwork1(
      INetworkConnectionsProvider* pProvider, const SSocialNetwork1ConnectionParams* pParams);
  CStickyPtr<IDisconnectable> StartGuestClientContext(
      INetworkConnectionsProvider* pProvider, const char* szHost, int iPort,
      EConnectionFormat eFormat, const CMonitorIdentification* pIdentification,
      uint32_t dwChannelID, CSafeStreamBuffer* pSendRing,
      CMessagingConnnectionContext** ppContext) override;
  void AddAutoConnectionObject(CAutomaticConnection* pConnection);
  void ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost,
                                const char* szRemoteAddress, int iRemotePort,
                                const char* szLocalAddress, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider* pProvider) override;
  bool HandleConnectionTermination(CMessagingConnnectionContext* pContext) override;
  void ProceedWithConnectionParametersReady(CMessagingConnnectionContext* pContext);
  bool DisconnectRemoteClients() override;
  void DisconnectEverything() override;
  void HandleNetworkChanges() override;
  // Network time through every local address of the provider (or once
  // without a particular address), and its server name.
  void StartEarthTime(INetworkConnectionsProvider* pProvider);
  void SetNTPServerAddress(const std::string& sName);
  int GetServerTCPPort() const { return m_iServerTCPPort.load(); }
  int GetServerUDPPort() const { return m_iServerUDPPort.load(); }
  IConnectionProtocolManagement* GetConnectionProtocolManagement() override { return this; }

  // ==== Input polling threads and schedulers (HubInputThreads.cpp) ====

  int StartInputThreads(ISocketTrafficListener* pListener, int iCount) override;
  int StopInputThreads() override;
  int GetMinimalReservedPacketsNumber() override;
  [[nodiscard]] bool GetLastSecondInputWaitTime(long long& llMicroseconds) override;
  IScheduler* GetSendingScheduler() override;
  IScheduler* GetSendingScheduler(int& iIndex) override;
  ISchedulerClock* GetSendingSchedulerClock() override;
  int GetNumInputThreads() const override { return m_iNumInputThreads.load(); }

  // ==== Local handlers and the command queue (HubLocalHandlers.cpp) ====

  void RegisterCaptureDeviceHandler(ICaptureDeviceHandler* pHandler);
  // Creates the local-storage scheduler (counted) on the first true.
  void EnqueueLocalStorageCommands(bool bEnable);
  bool IsLocalStorageCommandsEnabled() const { return m_bLocalStorageCommands.load(); }
  // Queues a local-storage command for the local-storage thread and, when
  // the queue was empty, schedules its drain ("device command"); without
  // that thread (never made, or switched off) the command runs at once on
  // the caller's thread. False, nothing queued, when the queue is full
  // (logged, so the caller can tell the sender) or the hub is releasing.
  [[nodiscard]] bool EnqueueLocalStorageCommand(const SCaptureDeviceCommand& command,
                                                CMessagingConnnectionContext* pContext);
  static void TimeToDequeueStorageCommand(IScheduler* pScheduler, void* pHub, int iParam,
                                          bool& bReschedule);
  // Drains the queue on the local-storage thread while the hub runs; what
  // is left when the hub releases goes (with its contexts) with the queue.
  void DequeueAndExecuteStorageCommand();
  // Runs one local-storage command with its originating context (the
  // recording Parts complete it; until then it goes to the local device).
  virtual void ExecuteLocalStorageCommand(const SCaptureDeviceCommand& command,
                                          CMessagingConnnectionContext* pContext);
  CCaptureDeviceCommandsQueue& GetCommandsQueue() { return *m_pCommandsQueue; }

  // ==== Operations grouped by the file that holds them ====

  // ---- Push messaging (HubPushMessaging.cpp) ----
  // The most push-messaging (mobile device) connections at once.
  static constexpr int kMaxFCMConnections = 256;
  // The push-messaging connections, or null when the unit has none; held by
  // the scope.
  IPushMessagingConnections* GetPushMessagingConnections(CStickyScope& scope);
  bool EnqueueFCMDataMessage(const char* szAppName, const char* szToken, const void* pData,
                             int iLength) override;
  bool HandleFCMRequest(CMessagingConnnectionContext& context, const CURLParamsMap& params) override;
  IFCMAppCallback* GetPushMessagingCallback() override { return this; }
  IMessagingProtocolManagement* GetConnectionsManagement() override { return this; }
  void FCM_MessageFromDevice(const char* szAppName, const char* szToken, const void* pData,
                             int iLength) override;
  void FCM_DeviceUnreachable(const char* szAppName, const char* szToken) override;
  int GetFCMClientStatistics(SFCMClientStatisticEntry* pRows, int iMax) override;

  // ---- Identification and access levels (HubIdentification.cpp) ----
  void HandleMonitorIdentificationMessage(CMessagingConnnectionContext* pContext,
                                          SConnectionChannelContext* pChannel) override;
  // The level the peer of a context holds for a device, and whether it
  // reaches a required level.
  EDeviceAccessLevel GetDeviceAccessLevel(CMessagingConnnectionContext* pContext,
                                          int iDeviceID) override;
  bool IsDeviceAccessSufficient(CMessagingConnnectionContext* pContext, int iDeviceID,
                                EDeviceAccessLevel eLevel) override;
  // The remote device's channel when the context is one of that device's
  // own connections (held by the scope); null for a local device or
  // another context.
  CCaptureDeviceChannel* VerifyContextForDevice(int iDeviceID,
                                                CMessagingConnnectionContext* pContext,
                                                CStickyScope& scope);
  bool VerifyContextForDevice(int iDeviceID, CMessagingConnnectionContext* pContext) override;
  int HandleMonitorIdentification(CMessagingConnnectionContext* pContext,
                                  const CMonitorIdentification& identification, bool bReply) override;
  void AddMonitoringUserFromConnection(CMessagingConnnectionContext* pContext,
                                       const CMonitorIdentification& identification) override;
  // The level a context holds when no device is concerned.
  EDeviceAccessLevel GetDefaultAccessLevel(CMessagingConnnectionContext* pContext) override;
  // The level this unit itself holds towards a device: 8 for a local one,
  // the level a remote one granted, else 1.
  EDeviceAccessLevel GetDeviceAccessLevel(int iDeviceID);
  bool IsDeviceAccessLevelSufficient(int iDeviceID, EDeviceAccessLevel eLevel);
  // Whether the context may use the feature of the device (0: of none).
  bool VerifyFeatureContextPermissions(int iDeviceID, EDeviceFeature eFeature,
                                       CMessagingConnnectionContext* pContext) override;
  // Whether a monitor's command may go through; a "Set Channel Attributes"
  // from a holder below Administrative keeps the channel's name and
  // enable flag.
  bool ApplyCommandContextPermissions(SCaptureDeviceCommand& command,
                                      CMessagingConnnectionContext* pContext);
  // Whether this unit itself may send the command to its device.
  bool TestDeviceCommandPermission(const SCaptureDeviceCommand& command);
  // The password that, with the user name "logout", logs a web user out.
  void SetLogoutMarkerWord(const std::wstring& wsWord);
  std::wstring GetLogoutMarkerWord();
  [[nodiscard]] bool IsIdentificationBlocked(const std::string& sAddress) override;
  void NoteFailedIdentification(const std::string& sAddress) override;

  // ---- Device record messages (HubDeviceRecords.cpp) ----
  void HandleCaptureDeviceConfigMessage(CMessagingConnnectionContext* pContext,
                                        SConnectionChannelContext* pChannel) override;
  void HandleCaptureDeviceStatusMessage(CMessagingConnnectionContext* pContext,
                                        SConnectionChannelContext* pChannel) override;
  void HandleCaptureDeviceRulesMessage(CMessagingConnnectionContext* pContext,
                                       SConnectionChannelContext* pChannel) override;
  void HandleCaptureDeviceEvent(CMessagingConnnectionContext* pContext,
                                SConnectionChannelContext* pChannel) override;
  void HandleCaptureDeviceStatusExtensionMessage(CMessagingConnnectionContext* pContext,
                                                 SConnectionChannelContext* pChannel) override;
  // Applies an event of any device to the hub's own state (streams, events
  // log, local monitors); sends nothing to monitor channels.
  void ApplyCaptureDeviceEvent(const SCaptureDeviceEvent& event);
  // Stores a device's image address from a maintenance message of one of
  // its own connections.
  bool SetDeviceImageAddress(const SMaintenanceMessage& message,
                             CMessagingConnnectionContext* pContext);
  // The resend statistics of the device's streamed video; with
  // bPeriodicUpdate each stream adapts its resend window.
  void GetVideoResendStats(const CCaptureDeviceStatus& status, bool bPeriodicUpdate);
  // Publish a changed record of this unit's own device: the hub's own
  // state and local monitors, then the monitor channels.
  void DistributeDeviceEvent(const SCaptureDeviceEvent& event) override;
  void DistributeDeviceStatus(const CCaptureDeviceStatus& status);
  void DistributeDeviceRules(CCaptureDeviceRules& rules);
  void DistributeDeviceConfiguration(CCaptureDeviceConfiguration& config);
  // A text about this unit's own device to the monitors whose level for
  // that device reaches it; the number of monitors reached.
  int SendOwnDeviceText(int iDeviceID, const std::string& sText);
  // Copies of a device's records (local or remote); false, the output
  // untouched, when the device is not found. A status is given only once
  // the device's own status has arrived.
  bool GetDeviceStatus(int iDeviceID, CCaptureDeviceStatus& status) override;
  bool GetDeviceConfig(int iDeviceID, CCaptureDeviceConfiguration& config) override;
  bool GetDeviceRules(int iDeviceID, CCaptureDeviceRules& rules) override;
  bool GetDeviceStatusExtension(int iDeviceID, CCaptureDeviceStatusExtension& extension) override;
  bool GetDeviceGeoFences(int iDeviceID, SGeoFences& fences) override;
  bool GetDeviceName(int iDeviceID, std::wstring& wsName) override;
  bool GetDeviceZoneName(int iDeviceID, int iZoneIndex, std::wstring& wsName);
  // Remote devices only.
  bool GetDeviceUserName(int iDeviceID, std::wstring& wsName);
  int GetNumDeviceConnections(int iDeviceID) override;
  // The connection index of the device's default connection and whether
  // this unit opened it.
  bool FindDeviceConnection(int iDeviceID, int& iNodeIndex, bool& bOpenedHere);
  bool GetDeviceImageAddress(int iDeviceID, std::wstring& wsAddress);
  bool WasDeviceWokenUpByPort(int iDeviceID);
  // Asks the server this unit connected to for devices by name.
  void FindSearchableDevices(const std::wstring& wsSearch);
  // The events history of the device (this unit's own for a device that
  // is not a registered remote one; empty when there is none), and the
  // "flush event" job that writes its kept events.
  CStickyPtr<IRecordingHistory> GetRecordingEventsHistory(int iDeviceID);
  void FlushEventsListToFile(int iDeviceID);
  static void TimeToWriteEventToFile(IScheduler* pScheduler, void* pHub, int iParam,
                                     bool& bReschedule);
  // Stream statistics of a device's channels, added to the counters given.
  // A channel broadcasts with a peer or guest target and records with a
  // recording target.
  void GetNumDeviceActiveVidChannels(const CCaptureDeviceStatus& status, int& iRecording,
                                     int& iBroadcast);
  // The smallest frame rate in use over the video channels with a target;
  // -1 when none has one.
  int GetDeviceMinVideoFrameRate(const CCaptureDeviceStatus& status);
  void GetDeviceVideoFramesGenRate(const CCaptureDeviceStatus& status, int& iRecording,
                                   int& iBroadcast);
  void GetDeviceAudioFramesGenRate(const CCaptureDeviceStatus& status, int& iRecording,
                                   int& iBroadcast);
  void GetVideoResendStats(const CCaptureDeviceStatus& status, unsigned int& uFirst,
                           unsigned int& uSecond, unsigned int& uThird, bool bAdapt);

  // ---- Connection notifications and device introductions (HubIntroductions.cpp) ----
  bool BuildDeviceConnectionMessagesForMonitor(int iDeviceID, CStringsVector& vTexts,
                                               CMessagingConnnectionContext* pContext) override;
  // Without a list (null): only whether the context may be introduced to
  // the device (its level for it is at least 3 Aware). False for a device
  // the hub does not know. A remote device is introduced from copies of
  // its records.
  bool BuildDeviceConnectionMessagesForMonitor(int iDeviceID, CStringsVector* pTexts,
                                               CMessagingConnnectionContext* pContext);
  // The device's records in their fixed order, filtered by the level the
  // context holds for the device (below 2 Searchable: false, nothing built);
  // without a context no level, user or geo-fence message. The records'
  // timestamp (and, for a local device, the time synchronisation and
  // connection type) are written into the given records.
  bool BuildDeviceConnectionMessagesForMonitor(IHasCaptureDeviceInformation& device,
                                               CStringsVector* pTexts,
                                               CMessagingConnnectionContext* pContext);
  // The "Node Attributes" message this unit describes itself with.
  bool BuildNodeAttributesMessage(std::string& sText, CMessagingConnnectionContext* pContext) override;
  // Node attributes, the datagram port (accepted contexts only) and the
  // connection token.
  bool BuildMixedConnectionMessages(CStringsVector& vTexts,
                                    CMessagingConnnectionContext* pContext) override;
  // The monitor identification (left out on an opened context without one)
  // and "Ready".
  bool BuildInitialFeatureMessages(CStringsVector& vTexts, CMessagingConnnectionContext* pContext);
  void HandleMonitorsConnectionTermination(CMessagingConnnectionContext* pContext) override;
  void HandleDevicesConnectionTermination(CMessagingConnnectionContext* pContext);
  void SendNodeConnectionNotificationToMonitorHandlers(CMessagingConnnectionContext* pContext,
                                                       bool bConnected) override;
  void SendInitialFeatureMessages(CMessagingConnnectionContext* pContext);
  // Ends a stream left without targets (its first form sends "Stop
  // Streaming" for the source through the command routing).
  virtual void StopStreaming(const SStreamSource& source);

  // ---- Monitor and maintenance messages (HubMonitorMessages.cpp,
  //      HubMaintenanceMessages.cpp) ----
  void HandleMonitorMessage(CMessagingConnnectionContext* pContext,
                            SConnectionChannelContext* pChannel) override;
  void HandleMaintenanceMessage(CMessagingConnnectionContext* pContext,
                                SConnectionChannelContext* pChannel) override;
  // Passes a monitor message along its chain: to the local monitors when
  // the chain ends here, else to the monitor channels; the number reached.
  int DistributeMonitorMessage(SMonitorMessage& message, unsigned int uSendFlags) override;
  // Remote monitors: their count, and a text to every one of them.
  int GetNumMonitorChannels();
  void SendMessageToMonitors(const std::string& sText, unsigned int uSendFlags);
  // The "Device User" maintenance message of a remote device; false when
  // there is none.
  bool GetDeviceUserMaintenanceMessage(int iDeviceID, std::string& sText);
  bool SendLocalAddresses(CMessagingConnnectionContext* pContext);
  // ---- File publishing (the publishers' ways out) ----
  EOwnAddressLookup FindOwnPublishingAddress(std::wstring& wsAddress) override;
  CMessagingConnnectionContext* FindServerContext(CStickyScope& scope, std::string& sRemoteAddress) override;
  // This unit's bytes published for a caller (see IRemoteFilePublishers);
  // false without publishers.
  bool PublishFile(int iDeviceID, const std::wstring& wsFileName, const void* pData, int iLength,
                   IFilePublisherCB* pCallback, void* pCallbackData);
  // The callback's waiting publishings go untold.
  void ForgetFilePublisherCallback(IFilePublisherCB* pCallback);
  // The record as a "vrx:Message" document text.
  bool CreateXMLMessageString(IXMLAble& record, std::string& sText) override;
  // Handles one maintenance message of the context; false for a null
  // context and for the types not handled here (2, 7, outside 1..27).
  bool HandleMaintenanceMessage(CMessagingConnnectionContext* pContext,
                                const SMaintenanceMessage& message, bool bUnused);
  // True when the message must not be distributed; applies a message of
  // this unit's own making (pFrom null) or one that came over pFrom to the
  // hub's mirrors, the latter only for a remote device pFrom belongs to.
  bool FilterMonitorMessages(const SMonitorMessage& message,
                             CMessagingConnnectionContext* pFrom = nullptr);
  // Fills the record from the context's current message child; extra data
  // the record announces is read into the block and the record pointed at
  // it. False when the record cannot be read or its data is incomplete.
  bool ReadMessage(CMessagingConnnectionContext* pContext, IXMLAble* pRecord, CMemBlockPtr& block,
                   SConnectionChannelContext* pChannel);
  // The software installer that takes updates a server offers (counted;
  // null removes it).
  void SetProgramInstaller(ISoftwareInstaller* pInstaller);
  bool HasSoftwareInstaller();

  // ---- Monitor and maintenance messages: helpers ----
  int DistributeMonitorMessage(SMonitorMessage& message, unsigned int uSendFlags,
                               CMessagingConnnectionContext* pFrom);
  void HandleDeviceDisconnectionMessage(CMessagingConnnectionContext* pContext,
                                        SMonitorMessage& message);
  void HandleCommandRejectedMessage(CMessagingConnnectionContext* pContext,
                                    SMonitorMessage& message);
  void ApplyTemperatureReading(const SMonitorMessage& message, IHasCaptureDeviceInformation* pDevice);
  bool HandleSoftwareUpgradeAvailable(CMessagingConnnectionContext* pContext,
                                      const SMaintenanceMessage& message);
  bool HandleRequestFileContent(CMessagingConnnectionContext* pContext,
                                const SMaintenanceMessage& message);
  bool HandleChangeServerAddress(CMessagingConnnectionContext* pContext,
                                 const SMaintenanceMessage& message);
  bool HandleStartNewConnections(CMessagingConnnectionContext* pContext,
                                 const SMaintenanceMessage& message);
  bool HandleNodeAttributes(CMessagingConnnectionContext* pContext,
                            const SMaintenanceMessage& message);
  bool HandleReady(CMessagingConnnectionContext* pContext, const SMaintenanceMessage& message);
  bool HandleBinaryPacketMessage(CMessagingConnnectionContext* pContext,
                                 const SMaintenanceMessage& message);
  bool HandleDeviceUserMessage(CMessagingConnnectionContext* pContext,
                               const SMaintenanceMessage& message);

  // ---- Context packet dispatch (HubContextPackets.cpp) ----
  // ProcessContextPacket's work: false for a type an established
  // conversation does not carry. bReturnPacket is set first; a branch that
  // keeps, sends or schedules the packet clears it.
  bool DispatchContextPacket(CMessagingConnnectionContext* pContext, SBinaryPacketFields* pPacket,
                             bool& bReturnPacket);
  // Media of a remote device that came over one of its own connections: to
  // its stream and the stream's messaging peers.
  void HandleBinaryMediaPacket(CMessagingConnnectionContext* pContext,
                               SBinaryPacketFields* pPacket, bool& bReturnPacket);

  // A chained packet relayed to the monitor channel of the first listed ID,
  // which leaves the list; with bLog the failures of a file block are logged.
  bool RelayDevicePacketToMonitor(SBinaryPacketFields* pPacket, bool& bReturnPacket, bool bLog);
  // A request or acknowledgement (33, 37, 55) for a remote device's file,
  // sent on to the device with the sending connection's monitor id first
  // in its chain (not back to the device, not with a full chain); the send
  // result.
  bool RelayFileBlocksReceivedPacketToDevice(SBinaryPacketFields& packet, CMessagingConnnectionContext* pContext);
  // Playback media or a playback location to the monitor that asked: a
  // local monitor when one ID is listed (the packet stays the caller's),
  // else relayed along the chain.
  bool SendPlaybackPacketAlongChain(SBinaryPacketFields* pPacket, bool& bReturnPacket) override;
  // A checked file block to its agent, closed when the file is complete.
  void SaveDownloadedBlock(IDownloadAgent* pAgent, SBinaryPacketFields& packet);
  // With local storage commands the block is saved by a job on the
  // local-storage scheduler (szJob: its name), which then owns the packet
  // (bReturnPacket cleared); otherwise, or when it cannot be scheduled, the
  // block goes to the agent at once.
  void SaveOrScheduleDownloadedBlock(IDownloadAgent* pAgent, SBinaryPacketFields* pPacket,
                                     bool& bReturnPacket, const char* szJob);
  // The job: the block to the agent of its number (looked up again), the
  // recorders make room, and the packet goes back; while the hub is being
  // released only the packet goes back. Aborted by AbortTaskWithPacket.
  void TimeToSaveDownloadedBlock(IScheduler* pScheduler, void* pPacket, int iParam,
                                 bool& bReschedule);
  // Bit 0x20 of a media packet's flags: media addressed to a device.
  static constexpr uint32_t MEDIA_TO_DEVICE_FLAG = 0x20;

  // ---- Device packet and media distribution (HubDistribution.cpp) ----
  // Flag 0x100 of a location: the first the location map holds of the device.
  static constexpr int LOCATION_FIRST_FLAG = 0x100;
  // Telemetry to the local monitors and to every monitor channel allowed to
  // see the feature of the device (this unit's own devices checked by their
  // own ID). The packet is completed once per planned send; with
  // bMakeInternal its payload is copied into its own block first. True.
  bool DistributeDevicePacketToRemoteMonitors(int iDeviceID, SBinaryPacketFields* pPacket,
                                              EDeviceFeature eFeature, bool bMakeInternal);
  // Also stores the location; a GPS time tunes the clock only for a location
  // of this unit's own device.
  bool DistributeDeviceLocation(SLocationPacket& location, SBinaryPacketFields* pPacket,
                                bool bMakeInternal);
  bool DistributeMissingDeviceLocation(int iDeviceID, SBinaryPacketFields* pPacket,
                                       bool bMakeInternal);
  bool DistributeDeviceGPSSatellitesCount(int iDeviceID, int iCount, SBinaryPacketFields* pPacket,
                                          bool bMakeInternal);
  bool DistributeDeviceSignalQuality(SBinaryPacketFields* pPacket, bool bMakeInternal);
  bool DistributeDeviceWifiStatus(const SWifiStatusPacket& status, SBinaryPacketFields* pPacket,
                                  bool bMakeInternal);
  bool DistributeDeviceBatteryStatusReport(const SBatteryStatusReport& report,
                                           SBinaryPacketFields* pPacket, bool bMakeInternal);
  bool DistributeVisualMotionSensing(const SVisualMotionSensing& report,
                                     SBinaryPacketFields* pPacket, bool bMakeInternal);
  bool DistributeRatesChangePacket(SBinaryPacketFields* pPacket, bool bMakeInternal);
  // This unit's own media: the local-recording path (stream's local side
  // and the local monitors) and the remote-broadcast path (the stream and
  // its messaging peers). False without a stream or while releasing.
  bool DistributeLocalDeviceMedia(const SMediaPacket& media) override;
  bool DistributeRemoteDeviceMedia(const SMediaPacket& media, SBinaryPacketFields* pPacket) override;
  bool ResolveMediaRoute(const SMediaPacket& media, CMediaRoute& route) override;
  bool DistributeRemoteDeviceMedia(const SMediaPacket& media, SBinaryPacketFields* pPacket,
                                   const CMediaRoute& route) override;
  // One media packet to the stream's messaging peers (one transport count
  // each); false, the packet completed, while releasing or without bytes.
  bool DistributeVRXRemoteDeviceMedia(const SMediaPacket& media, SBinaryPacketFields* pPacket,
                                      const CStreamTargetsVector& vTargets, int iPeerCount);
  // The peers' part of a media packet: the transport count set (false, the
  // packet completed, while releasing or without bytes), the channels of
  // the targets found, the missing ones logged, the sends made.
  bool BeginPeerSends(const SMediaPacket& media, SBinaryPacketFields* pPacket, int iPeerCount);
  // The same for a fragment along a route, whose sends are counted already.
  bool BeginRouteSends(SBinaryPacketFields* pPacket, int iPeerCount);
  // Sends the packet over the route's connections, one per channel.
  void SendToRouteChannels(SBinaryPacketFields* pPacket, const CMediaRoute& route);
  void FindPeerChannels(const CStreamTargetsVector& vTargets, int iPeerCount,
                        std::vector<CStickyPtr<CMonitorChannel>>& vChannels, std::vector<uint32_t>& vMissing);
  void LogMissingChannels(const std::vector<uint32_t>& vMissing);
  void SendToPeerChannels(SBinaryPacketFields* pPacket, int iPeerCount,
                          const std::vector<CStickyPtr<CMonitorChannel>>& vChannels);
  // A remote device's media its stream releases in order: to the local
  // monitors when the stream has a local target, to the guest monitors when
  // it has guest targets.
  void DistributeSequentiallyRequestedDeviceMedia(IMediaStream* pStream, const SMediaPacket& media,
                                                  const CStreamTargetsVector& vTargets) override;
  // The media to the stream's guest monitor targets.
  void DistributeGuestDeviceMedia(const SMediaPacket& media, IMediaStream* pStream,
                                  const CStreamTargetsVector& vTargets);
  // Logs the location in its device's history when the recorders record
  // locations (bGlobalTime: it carries a usable GPS time); with local
  // storage commands a "flush locations" job writes the kept ones.
  void RecordDeviceLocation(const SLocationPacket& location, bool bGlobalTime);
  // The locations history of the device (this unit's common one for a
  // device that is not a registered remote one; empty when there is none),
  // and the "flush locations" job that writes its kept locations and ends
  // the pending flush.
  CStickyPtr<IRecordingHistory> GetRecordingLocationsHistory(int iDeviceID);
  void FlushLocationsToFiles(int iDeviceID);
  static void TimeToWriteMemoryLocationsToFiles(IScheduler* pScheduler, void* pHub, int iParam,
                                                bool& bReschedule);
  // A "flush locations" job is scheduled and has not started yet.
  bool IsLocationsFlushPending() const { return m_bFlushLocationsPending.load(); }
  // A packet (or media) to its device: the local handler, else the remote
  // device's most available connection; completed with -1 when neither
  // takes it. False only when the packet cannot be built (the caller keeps
  // it).
  bool SendPacketToDevice(SBinaryPacketFields* pPacket);
  bool DistributeMediaToDevice(const SMediaPacket& media, SBinaryPacketFields* pPacket);
  // Through the channel; the local devices hear of a refused send.
  bool SendDevicePacketToMonitor(CMonitorChannel* pChannel, SBinaryPacketFields* pPacket);
  // Along the packet's monitors chain: the first ID is the next hop; the
  // last one is a local monitor's (the packet stays with the caller).
  bool SendDevicePacketToMonitor(SBinaryPacketFields* pPacket, bool& bReturnPacket);
  bool IsMonitorAvailableForPackets(const unsigned int* puIDs, unsigned int uCount) override;
  // Figures read by broadcast pacing and rate adaptation.
  unsigned long long GetMediaPacketLongestRemoteQueueDelayMicroseconds(const SMediaPacket& media) override;
  long long GetDevicePacketsLongestRemoteQueueDelayMicroseconds(int iDeviceID);
  double GetDeviceWorstRemoteQueueSaturation(int iDeviceID);
  int CountMediaStreamTargets(int iDeviceID, ESourceChannelType eType, int iChannelIndex,
                              int& iTargetCount, int& iRemoteCount);
  int EstimatePacketRate(const SStreamSource& source) override;
  EMediaCodec GetCodec(const SStreamSource& source) override;
  bool CalculateLatency(int iDeviceID, unsigned long long ullSent, unsigned long long ullCurrent,
                        long long& llLatency);
  // 300 to 1300 bytes; other values are ignored.
  void SetMaxPacketDataSize(unsigned int uBytes);
  // The connections of the messaging peers of every stream of the device.
  void GetDevicePeerContexts(int iDeviceID,
                             std::vector<CStickyPtr<CMessagingConnnectionContext>>& vContexts);
  // Over the remote device's most available connection (built first when
  // it is not); false only when it cannot be built.
  bool SendPacketToRemoteDevice(SBinaryPacketFields& packet);
  // The local handler of the device, referenced; false when none.
  bool FindLocalHandler(int iDeviceID, CStickyPtr<ICaptureDeviceHandler>& pHandler);

  // ---- Command routing and request filtering (HubCommandRouting.cpp) ----
  // A monitor's command message: read, checked against the sender's level,
  // given the sender's monitor ID at the head of its chain and routed; a
  // command that does not go through is answered with "Device Command
  // Rejected" carrying its XML. Ignored while the connection's media
  // messages are off; a command for device 0 or below is dropped unanswered.
  void HandleCaptureDeviceCommandMessage(CMessagingConnnectionContext* pContext,
                                         SConnectionChannelContext* pChannel) override;
  // Routes a command: the stream, storage and access bookkeeping of this
  // unit first, then a server connection by index (machine role 2, counted
  // only on connections this unit opened), the local handler of the device
  // or the remote device's default connection. pContext is the connection
  // the command came over (null for commands made on this unit);
  // bAcknowledged asks for an acknowledged send. False (logged) when the
  // command went nowhere.
  bool SendCommandToDevice(SCaptureDeviceCommand& command, CMessagingConnnectionContext* pContext,
                           bool bAcknowledged) override;
  bool SendCommandToDevice(SCaptureDeviceCommand& command, bool bAcknowledged) override;
  // Whether this unit records the channel (iRecorded 1) and, with bLocal,
  // the local recording's identity (-1 when none); iReasons is 0 here.
  // False without recorders.
  // Queues "recording config changed" on the local-storage scheduler: the
  // recorders and the events history apply the changed local recording
  // configuration on the storage thread.
  void HandleLocalRecordingConfigChange() override;
  static void RecordingConfigChangedTime(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  static void ReleaseHubJob(IScheduler* pScheduler, void* pContext, int iParam);
  bool GetChannelRecordingStatus(int iDeviceID, ESourceChannelType eType, int iChannel, bool bLocal,
                                 int& iRecorded, int& iReasons, int& iLocalRecordingID);
  bool SendCommandToDevice(SCaptureDeviceCommand& command) {
    return SendCommandToDevice(command, nullptr, true);
  }
  // True when the command was dealt with on this unit (stream viewers,
  // local storage, user access) and goes no further.
  bool FilterCaptureDeviceStreamingMessages(const SCaptureDeviceCommand& command,
                                            CMessagingConnnectionContext* pContext);
  // "Allow User Device Access" of a remote device over one of its own
  // accepted connections: the user-device levels between the user named in
  // the command, logged in on that connection, and the user of the target
  // device's default connection. True when the command goes no further.
  bool FilterAllowUserDeviceAccessRequest(const SCaptureDeviceCommand& command,
                                          CMessagingConnnectionContext* pContext);
  // Asks a remote device over its default connection to stream again every
  // video and audio channel that has a stream here.
  void RequestActiveStreamsFromRemoteDevice(int iDeviceID);

  void ProcessContextPacket(CMessagingConnnectionContext* pContext, SBinaryPacketFields* pPacket,
                            bool& bReturnPacket) override;

  // ---- Packet intake (HubPacketIntake.cpp) ----
  // A datagram of a listener (or of a maintenance message: no receiver,
  // port 0, no packet): parsed into a pool packet and dispatched by type
  // under its context's conversation mutex, or read as a tracker text.
  // The packet is always disposed of.
  void ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                     const char* szRemoteAddress, int iRemotePort, const void* pData, int iLength,
                     IReturnablePacket* pPacket) override;
  // A pool packet (tag 56) whose block the listener reads the next datagram
  // into; null when the pool has none.
  IReturnablePacket* AllocatePacketBuffer(void** ppBuffer, int* piSize) override;

  // ---- Packet supply and reserved packets (HubPackets.cpp) ----
  // Kept media packets of the device leave the reserved-packets map: one
  // being sent goes back to the pool when its sends end, the others at
  // once (the device's streams are being dropped, so none is told).
  void RemoveAllDeviceMediaPacketsFromReservedMap(int iDeviceID);
  // A media stream keeps the packet for resending (status 2 or 4); false,
  // nothing kept, without a key for it or with its key already kept. A
  // full map first gives up its oldest entry. ppRecord (when given) gets
  // the map's record, which the stream holds and drops the packet through.
  bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket,
                                           SReservedPacket** ppRecord = nullptr,
                                           const SMediaPacketTimeID* pKey = nullptr,
                                           SReservedEviction* pEviction = nullptr,
                                           SReservedPacket* const* apFreeFirst = nullptr,
                                           int iFreeFirst = 0) override;
  void SettleReservedEviction(const SReservedEviction& eviction) override;
  // A media stream drops a kept packet (logged when it is not kept).
  void FreeDeviceMediaPacketFromReservedMap(const SMediaPacket& media) override;
  // A media stream drops the packet of the record it held, without reading
  // it: the packet is freed only while the record is still in the map (the
  // pool may have taken it back for a new holder already, which is no fault).
  void FreeDeviceMediaPacketFromReservedMap(SReservedPacket* pRecord) override;
  void FreeDeviceMediaPacketsFromReservedMap(SReservedPacket* const* apRecords, int iCount) override;
  void LetGoOfReservedRecord(SReservedPacket* pRecord) override;
  // Their former holders keep packets of their own that nobody else gets
  // (the pool's guard).
  int RecoverLostPackets() override;
  // The key of a kept packet: the timestamp on this unit's clock (a remote
  // device's converted by its channel); false for a device that is neither
  // local nor registered. The caller sets the channel type.
  bool GetMediaPacketTimeID(int iDeviceID, int iChannelIndex, unsigned int uPacketIndex,
                            unsigned long long ullTimestamp, SMediaPacketTimeID& key);
  // "Type=%d Status=%d" per kept packet, oldest first; the characters written.
  int ReportReservedPacketsMap(char* szBuffer, int iSize);
  // The number of kept packets.
  int GetReservedPacketsCount();
  // Schedules the "resend missing packets" job for a type 41 packet that
  // came over the connection of that index; the job (or its abort) gives
  // the packet back, as does a failure here (false).
  bool ScheduleResendMissingPackets(SBinaryPacketFields* pPacket, int iConnectionIndex);
  // The job and the abort callback of every hub job whose context is a packet.
  void TimeToResendMissingPackets(IScheduler* pScheduler, void* pPacket, int iConnectionIndex,
                                  bool& bReschedule);
  void AbortTaskWithPacket(IScheduler* pScheduler, void* pPacket, int iParam);
  void ResendMissingStreamPackets(CMessagingConnnectionContext* pContext,
                                  const SMissingPacketsReport& report);
  // True for the loss-less stream's types, whatever became of the packet.
  // The context's conversation mutex is held when there is a context.
  bool ProcessStreamPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                           const char* szSenderAddress, int iSenderPort,
                           CMessagingConnnectionContext* pContext, SBinaryPacketFields* pPacket,
                           bool& bReturnPacket);
  // True for the older packet sessions' types (10, 13, 16, 17, 18).
  bool ProcessLegacyPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                           const char* szSenderAddress, int iSenderPort,
                           CMessagingConnnectionContext* pContext, SBinaryPacketFields* pPacket,
                           bool& bReturnPacket);
  // A session reset (type 18, flags 0x10) to a datagram's sender; true
  // when the whole packet went. Refused (false) beyond the reply limits.
  bool ResetBackUDPSender(IPacketsReceiver* pReceiver, const char* szAddress, int iPort, int iType,
                          int iSize);
  void LogReceivedStreamPacket(IBaseLogger::Severity eSeverity, const wchar_t* wszText,
                               const char* szSenderAddress, int iSenderPort, bool bAcceptance);
  // One message of an outside channel: a binary packet, a zlib stream or
  // an XML text by its first byte. False (logged) when it was not taken.
  bool ProcessExternalBinaryMessage(CMessagingConnnectionContext* pContext, const void* pData,
                                    int iLength);
  bool ProcessExternalBinaryMessage(IBinaryMessageWriter* pWriter, const void* pData, int iLength);
  // Replies to datagrams (echo replies, resets) per source address and in
  // all, per second of the scheduler clock; below 1 leaves a limit as it is.
  void SetDatagramReplyLimits(int iPerSourcePerSecond, int iTotalPerSecond);
  // The most datagram sessions strangers may have open at once (stream
  // client starts, traditional session starts, trackers); below 1 leaves
  // it as it is.
  void SetMaxDatagramContexts(int iMax);
  int GetMaxDatagramContexts() const { return m_iMaxDatagramContexts.load(); }

  // ---- Tracker datagrams (HubTrackerDatagrams.cpp) ----
  // A tracker datagram of a guest device: the tracker becomes a remote
  // device behind a datagram context and its position is distributed.
  // The context's conversation mutex is held when there is a context.
  void HandleTrackerPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                           const char* szSenderAddress, int iSenderPort,
                           CMessagingConnnectionContext* pContext,
                           const STrackerPacketFields& fields);
  // The guest devices registry (counted; null removes it).
  void SetGuestDeviceInformation(IHasGuestDeviceInformation* pInformation);
  CStickyPtr<IHasGuestDeviceInformation> GetGuestDeviceInformation() EXCLUDES(m_mtxTrackers);
  std::string GetLastUnregisteredTrackerID() override;

  // ---- Faces of the connection layer ----
  bool IsSecureConnectionAllowed() override;
  bool IsInsecureConnectionAllowed() override;
  bool IsRemoteDeviceBroadcastToServersAllowed() override;
  bool IsShuttingDown() override { return m_bReleasing.load(); }
  bool HasReleasedResources() override { return m_bReleasing.load(); }
  bool GetTLSHandshakeDump() override { return false; }
  ISecureLayersFactory* GetSecureLayersFactory() override;
  IWebStreamingFront* GetWebFront() override;
  int GetDefaultDisconnectionTime() override { return m_iDefaultDisconnectionTime; }
  unsigned int GetMaxPacketDataSize() override { return static_cast<unsigned int>(m_iMaxPacketDataSize.load()); }

  // ---- The packet supply of the contexts and streams ----
  SBinaryPacketFields* AllocateBinaryPacket(SBinaryPacketFields::EBinaryPacketType eTag) override;
  [[nodiscard]] bool AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets,
                                                   SBinaryPacketFields::EBinaryPacketType eType) override;
  void ReturnPacket(SBinaryPacketFields* pPacket) override;
  int GetBinaryPacketsAvailableCount() override;
  int GetPotentiallyAvailableBinaryPacketsCount() override;

  // ---- The device information the local monitors ask for ----
  bool GetLastDeviceStatus(int iDeviceID, CCaptureDeviceStatus& status) override;
  bool GetLastDeviceName(int iDeviceID, std::wstring& wsName) override;
  bool GetLastDeviceGeoFences(int iDeviceID, SGeoFences& fences) override;
  bool GetLastDeviceZoneName(int iDeviceID, int iZoneIndex, std::wstring& wsName) override;
  bool GetLastDeviceConfig(int iDeviceID, CCaptureDeviceConfiguration& config) override;

 protected:
  // Runs ReleaseAllResources, then deletes the members.
  ~CMessagingProtocolManagement() override;

 private:
  friend class CManagementPollingThread;

  // "Start TCP Server" / "Start UDP Listener" with the port and the result.
  void LogPortResult(const wchar_t* wszText, int iPort, bool bResult);
  // A new context (count 0); a failed allocation ends the program.
  CMessagingConnnectionContext* CreateContext();
  // The map binds connections to local addresses and the provider lists
  // its interfaces: outgoing connections go through automatic connections.
  bool IsBoundToInterfaces(INetworkConnectionsProvider* pProvider);
  // An automatic connection to the server with the hub's policy (fnMore
  // sets the rest), registered with the provider and told its addresses;
  // the providers map holds it.
  CAutomaticConnection* StartAutomaticConnection(
      INetworkConnectionsProvider* pProvider, const char* szServer, int iTCPPort, int iUDPPort,
      ETransportLayerProtocol eTransport, EConnectionFormat eFormat,
      const std::function<void(CAutomaticConnection&)>& fnMore);
  // One outgoing TCP context of that format (with the request parameters
  // when given), added to the set, which starts it on its next pass.
  // A TCP client context of eFormat, set up with the hub's logger and
  // disconnection time, not yet in the set; null without a connection
  // object. pHeld gets the caller's reference.
  CMessagingConnnectionContext* NewPlainTCPContext(INetworkConnectionsProvider* pProvider, const char* szServer,
                                                   int iPort, EConnectionFormat eFormat,
                                                   CStickyPtr<IDisconnectable>& pHeld);
  CStickyPtr<IDisconnectable> StartPlainTCPContext(INetworkConnectionsProvider* pProvider,
                                                    const char* szServer, int iPort,
                                                    EConnectionFormat eFormat,
                                                    const SSocialNetwork1ConnectionParams* pParams);
  // ---- Packet supply helpers (HubPackets.cpp) ----
  // A packet kept in the map left it (status 4) or must leave its stream
  // before it goes back to the pool: the stream is told with the pool
  // mutex released.
  struct STakenReserved {
    SBinaryPacketFields* m_pPacket;
    SStreamSource m_source;
    uint32_t m_dwSerial;
    bool m_bReturn;  // to the pool once its stream has let it go
  };
  // A kept packet in a status the map does not expect, logged once the
  // pool mutex is released.
  struct SInvalidReserved {
    int iDeviceID;
    int iStatus;
  };
  // Takes the oldest kept packet whose sends are done out of the map
  // (locked, still as its stream left it: see HandOverTaken).
  SBinaryPacketFields* TakeOldestReserved_Unprotected(std::vector<STakenReserved>& vTaken)
      REQUIRES(m_mtxPool);
  // Tells each taken packet's stream it is gone, then makes it the new
  // holder's (its type, the reuse reset): not before, as the stream may be
  // passing it on until it is told.
  // The number of streams told.
  int HandOverTaken(const std::vector<STakenReserved>& vTaken,
                    SBinaryPacketFields::EBinaryPacketType eType);
  // Tells the taken packet's stream (false without one).
  bool TellStreamPacketTaken(IStreamingMap* pStreams, const STakenReserved& taken);
  // Frees the record's packet from the map (status rules of a kept packet);
  // a record the map no longer links is left alone.
  void FreeReserved_Unprotected(SReservedPacket* pRecord, std::vector<SInvalidReserved>& vInvalid)
      REQUIRES(m_mtxPool);
  // Empties the map; packets to leave their streams are added to vTaken,
  // those left in it for their status to vInvalid.
  void RemoveAllPacketsFromReservedMap_Unprotected(std::vector<STakenReserved>& vTaken,
                                                   std::vector<SInvalidReserved>& vInvalid)
      REQUIRES(m_mtxPool);
  void LogInvalidReserved(const wchar_t* wszText, const std::vector<SInvalidReserved>& vInvalid);
  // Tells the streams and gives the packets marked for it back.
  void ReleaseTakenReserved(const std::vector<STakenReserved>& vTaken);
  // The key of a packet's media (false without one).
  bool GetPacketTimeID(const SBinaryPacketFields& packet, SMediaPacketTimeID& key);

  // The accepted context leaves the set and lets its resources go (its
  // connection has closed or its conversation ended).
  void ReleaseAcceptedContext(CMessagingConnnectionContext* pContext);
  IScheduler* GetMidnightScheduler();
  // Takes the pending midnight job of the hub off the local-storage and the
  // main scheduler.
  void RemoveMidnightJobs_Unprotected() REQUIRES(m_mtxMidnight);

  // ---- Set before InitializeResources ----
  IHubServicesFactory* m_pServicesFactory = nullptr;
  ISchedulerClock* m_pSchedulerClock = nullptr;
  CFailedAttempts m_FailedIdentifications;

  // ---- Guards the pointers set after start-up ----
  CMutualExclusion m_mtxSettings;
  CStickyPtr<IXMLLogger> m_pLogger GUARDED_BY(m_mtxSettings);
  CStickyPtr<IDisconnectable> m_pConnectionsServer GUARDED_BY(m_mtxSettings);
  ISendingContextProvider* m_pSendingContextProvider GUARDED_BY(m_mtxSettings) = nullptr;
  std::vector<std::string> m_vMissingServices GUARDED_BY(m_mtxSettings);
  IWebStreamingFront* m_pWebFront GUARDED_BY(m_mtxSettings) = nullptr;
  ISecureLayersFactory* m_pSecureLayersFactory GUARDED_BY(m_mtxSettings) = nullptr;
  CStickyPtr<CManagementPollingThread> m_pInputThreads GUARDED_BY(m_mtxSettings);
  std::wstring m_wsApplicationName GUARDED_BY(m_mtxSettings);
  std::wstring m_wsProductName GUARDED_BY(m_mtxSettings);
  std::wstring m_wsProductInitials GUARDED_BY(m_mtxSettings);
  std::wstring m_wsLogoutMarkerWord GUARDED_BY(m_mtxSettings) = L"farewell";

  // ---- Connections and servers ----
  std::unique_ptr<CConnectionsSet> m_pConnections;
  std::unique_ptr<CNetworkProvidersMap> m_pProvidersMap;
  CStickyPtr<CEarthTime> m_pEarthTime;
  EConnectionFormat m_eDefaultConnectionFormat = CF_VRX_BIN;
  std::atomic<ENetworkInterfaceUtilizationPolicy> m_eInterfaceUtilizationPolicy{NIUP_PRIORITIZE};
  std::atomic<int> m_iServerTCPPort{0};
  std::atomic<int> m_iServerUDPPort{0};
  int m_iDefaultDisconnectionTime = 60;
  std::atomic<bool> m_bReleasing{false};
  std::atomic<EStorageFunctionalState> m_eStorageState{SFS_MISSING};
  std::atomic<unsigned long long> m_ullStorageTotalSize{0};
  std::atomic<bool> m_bResourcesInitialized{false};
  std::atomic<bool> m_bCollaboratorsReleased{false};

  // ---- Schedulers and threads ----
  CStickyPtr<IScheduler> m_pScheduler;
  CStickyPtr<IScheduler> m_pLocalStorageScheduler;  // set once, by EnqueueLocalStorageCommands
  CMutualExclusion m_mtxLocalStorage;  // creation of the local-storage scheduler
  std::atomic<int> m_iNumInputThreads{0};
  std::atomic<long long> m_llLastSecondInputWaitTime{0};  // raw timer units
  CPreciseTimer m_tmUpTime;        // started in InitializeResources (monotonic clock)
  long long m_llUpTimeStart = 0;   // the injected clock's reading then

  // ---- Packets ----
  std::atomic<int> m_iBinaryPacketsPoolSize{2048};
  std::atomic<int> m_iConnectionPacketsPoolSize{512};
  std::atomic<int> m_iMaxPacketDataSize{1000};
  CMutualExclusion m_mtxPool;  // the pool and the reserved-packets map
  std::unique_ptr<CBinaryPacketsPool> m_pPool;
  std::unique_ptr<CReservedPacketsMap> m_pReservedMap GUARDED_BY(m_mtxPool);
  // The pool size the map is made for (0 before the resources exist).
  int m_iReservedMapPoolSize GUARDED_BY(m_mtxPool) = 0;
  CScheduledTaskMethod<CMessagingProtocolManagement> m_stResendMissingPackets{
      this, &CMessagingProtocolManagement::TimeToResendMissingPackets,
      &CMessagingProtocolManagement::AbortTaskWithPacket};
  CScheduledTaskMethod<CMessagingProtocolManagement> m_stSaveDownloadedBlock{
      this, &CMessagingProtocolManagement::TimeToSaveDownloadedBlock,
      &CMessagingProtocolManagement::AbortTaskWithPacket};

  // ---- Registries and handlers ----
  std::unique_ptr<CCaptureDeviceChannelsMap> m_pCaptureDeviceChannels;
  std::unique_ptr<CMonitorChannelsMap> m_pMonitorChannels;
  std::unique_ptr<CCaptureDeviceHandlersVector> m_pCaptureDeviceHandlers;
  std::unique_ptr<CMonitorHandlersVector> m_pMonitorHandlers;
  std::unique_ptr<CAccessPermissionTables> m_pAccessTables;
  std::unique_ptr<CCaptureDeviceCommandsQueue> m_pCommandsQueue;

  // ---- Collaborators of the layers above (each counted; null when absent) ----
  CStickyPtr<IMediaRecordersCollection> m_pRecorders;
  int m_iRecordersMonitorID = 0;
  CStickyPtr<IPlaybackAgentsCollection> m_pPlaybackAgents;
  CStickyPtr<ILocalStorageCommands> m_pStorageCommands;
  CStickyPtr<IDeviceLocationMap> m_pLocationMap;
  CStickyPtr<IRecordingHistory> m_pLocationsHistory;
  CStickyPtr<IRecordingHistory> m_pEventsHistory;
  CStickyPtr<IStreamingMap> m_pStreamingMap;
  CStickyPtr<IFileTransferAgents> m_pUploadAgents;
  CStickyPtr<IFileTransferAgents> m_pDownloadAgents;
  CStickyPtr<IRemoteFilePublishers> m_pFilePublishers;
  CStickyPtr<IGuestMonitorChannels> m_pGuestChannels;
  CStickyPtr<IWebServerExtensionsSet> m_pWebExtensions;
  CStickyPtr<IUserSessionCookies> m_pSessionCookies;
  CStickyPtr<ISoftwareUpdates> m_pSoftwareUpdates;
  CStickyPtr<IAddressInformation> m_pAddressInformation;
  CStickyPtr<IPushMessagingConnections> m_pPushConnections;
  CMutualExclusion m_mtxInstaller;
  CStickyPtr<ISoftwareInstaller> m_pInstaller GUARDED_BY(m_mtxInstaller);

  // ---- Identity ----
  EVRXApplicationType m_eApplicationType = VAT_DEVICE_APPLICATION;
  EHWSWPlatformType m_ePlatformType = HSP_UNDEFINED;
  int m_iVersion = VRX_VERSION_NUMBER;

  // ---- Statistics and timers ----
  std::atomic<int> m_iTickCounter{0};
  std::atomic<bool> m_bTimeSynchronization{true};
  std::atomic<bool> m_bMidnightActions{false};
  // Keeps one midnight chain: a job's next run and a new first run are
  // scheduled one at a time.
  CMutualExclusion m_mtxMidnight;
  std::atomic<long long> m_llTrafficReceivedReference{0};
  std::atomic<long long> m_llTrafficSentReference{0};
  std::atomic<int> m_iPacketsLost{0};
  std::atomic<int> m_iLongDelay{0};
  std::atomic<int> m_iLongQueue{0};
  std::atomic<int> m_iTooManyPackets{0};

  // ---- Flags other Parts read ----
  std::atomic<bool> m_bClockSet{false};
  std::atomic<bool> m_bTuneClockByGlobalTime{false};
  std::atomic<bool> m_bLocalStorageCommands{false};
  // Set while a "flush locations" job is scheduled: locations then only
  // gather in memory.
  std::atomic<bool> m_bFlushLocationsPending{false};
  std::atomic<bool> m_bAcceptInsecurePacketSessions{true};
  std::atomic<bool> m_bAllowSecureConnections{true};
  std::atomic<bool> m_bShareDevicesAmongServers{false};

  // ---- Packet intake ----
  // Whether the pool is still to be dumped at its first exhaustion.
  std::atomic<bool> m_bPoolDumpPending{true};
  std::atomic<int> m_iMaxDatagramContexts{256};
  // Replies to datagrams counted in one-second windows of the scheduler clock.
  std::atomic<int> m_iRepliesPerSourcePerSecond{10};
  std::atomic<int> m_iRepliesPerSecond{200};
  CMutualExclusion m_mtxReplies;
  long long m_llRepliesWindowStart GUARDED_BY(m_mtxReplies) = 0;
  int m_iRepliesInWindow GUARDED_BY(m_mtxReplies) = 0;
  std::map<std::string, int> m_mapRepliesBySource GUARDED_BY(m_mtxReplies);
  // True when one more reply to the source fits the limits (logged when not).
  bool TakeDatagramReply(const char* szAddress, int iPort, int iType);
  // True when a stranger's datagram may open one more session (logged when not).
  bool IsDatagramContextAllowed(const char* szAddress, int iPort, const wchar_t* wszKind);
  // A fresh packet of its own (not the pool's) to the sender; true when all went.
  bool SendFreePacket(IPacketsReceiver* pReceiver, const char* szAddress, int iPort,
                      SBinaryPacketFields& packet);
  // A pool packet for a datagram after the pool ran dry: remote clients
  // dropped and lost packets taken back, then one more try (logged).
  SBinaryPacketFields* RecoverDatagramPacket(const void* pData, int iLength);
  // The valid packet's dispatch by type (conversation mutex held when there
  // is a context).
  void DispatchDatagramPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                              const char* szSenderAddress, int iSenderPort,
                              CMessagingConnnectionContext* pContext, SBinaryPacketFields* pPacket,
                              int iLength);
  // A new accepted datagram context for that sender (not yet in the set).
  CStickyPtr<CMessagingConnnectionContext> NewDatagramContext(
      IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
      const char* szSenderAddress, int iSenderPort, EConnectionFormat eFormat);
  // A session for a stranger's datagrams when the cap allows one: made,
  // given a sender when bWithSender (none: no session), added to the set and
  // announced; fnFirst (may be empty) runs under its conversation lock.
  // Null when no session was made.
  CStickyPtr<CMessagingConnnectionContext> OpenDatagramSession(
      IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
      const char* szSenderAddress, int iSenderPort, EConnectionFormat eFormat,
      const wchar_t* wszKind, const wchar_t* wszBeginning, bool bWithSender,
      const std::function<void(CMessagingConnnectionContext&)>& fnFirst);
  // A traditional packet session start (type 18 with 0x01); false when it
  // went no further. fnFirst runs with the (re)made session under its
  // conversation lock.
  bool StartTraditionalPacketSession(IPacketsReceiver* pReceiver,
                                     INetworkConnectionsProvider* pProvider,
                                     const char* szSenderAddress, int iSenderPort,
                                     CMessagingConnnectionContext* pContext,
                                     const std::function<void(CMessagingConnnectionContext&)>& fnFirst);
  // A type-18 packet of an established traditional session (its
  // conversation lock held): a message or acknowledgement to the session,
  // a reset or end of session ends it.
  void HandleSessionPacket(CMessagingConnnectionContext& session, SBinaryPacketFields& packet,
                           const char* szSenderAddress, int iSenderPort);

  // ---- Command routing helpers (HubCommandRouting.cpp) ----
  // What the filter made of a command: sent on, dealt with here, or
  // dealt with but lost (the storage queue refused it).
  enum class ECommandFilterResult { Forward, Done, Refused };
  ECommandFilterResult FilterCommand(const SCaptureDeviceCommand& command,
                                     CMessagingConnnectionContext* pContext);
  // "Start Streaming" and "Start Streaming Multiple Channels" of a viewer.
  ECommandFilterResult ConnectStreamViewer(const SCaptureDeviceCommand& command,
                                           const SStreamTarget& target,
                                           EMediaStreamDestination eDestination);
  ECommandFilterResult ConnectStreamViewers(const SCaptureDeviceCommand& command,
                                            const SStreamTarget& target,
                                            EMediaStreamDestination eDestination);
  ECommandFilterResult DisconnectStreamViewer(const SCaptureDeviceCommand& command,
                                              const SStreamTarget& target,
                                              EMediaStreamDestination eDestination);
  // A storage command this unit runs itself; false when it goes on.
  bool IsLocalStorageCommandForThisUnit(const SCaptureDeviceCommand& command,
                                        CMessagingConnnectionContext* pContext);
  void SendCommandRejected(CMessagingConnnectionContext& context,
                           const SCaptureDeviceCommand& command);

  // ---- Tracker datagrams ----
  CMutualExclusion m_mtxTrackers;
  CStickyPtr<IHasGuestDeviceInformation> m_pGuestInformation GUARDED_BY(m_mtxTrackers);
  std::string m_sLastUnregisteredTrackerID GUARDED_BY(m_mtxTrackers);
};
