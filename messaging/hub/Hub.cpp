// The messaging hub object: construction, its resources and their release,
// the logger, its identity and the one-line accessors and forwarders.

#include "messaging/hub/MessagingProtocolManagement.h"

#include <cstring>
#include <vector>

#include "core/FunctionState.h"
#include "core/UnitPaths.h"
#include "core/XmlDocument.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/ManagementPollingThread.h"

// Builds the messaging hub's collaborators once, forwards calls to them and takes them down in a
// fixed order. InitializeResources creates the hub's own maps, pool and scheduler and asks the
// services factory for the rest; a service it does not give stays null, so the forwarders test the
// pointer and answer with 0, false or an empty value. ReleaseAllResources stops threads,
// connections and jobs, and the destructor runs it before dropping the members. Settings that can
// change while the hub runs are read and written under m_mtxSettings. Questions about a device go
// to the local handlers first and then to the remote channels.
CMessagingProtocolManagement::CMessagingProtocolManagement() = default;

CMessagingProtocolManagement::~CMessagingProtocolManagement() {
  FUNC_STATE_ENTRY("MPM::~");
  // Runs before the first member goes, because the input threads, connections and scheduled jobs
  // it ends work with these members. The owner may have called it earlier; the flags and swapped
  // pointers inside it are made for a second pass.
  ReleaseAllResources();
  // The members go in the order the hub was built up from, the collaborators
  // of the layers above first.
  m_pLocationsHistory.Reset();
  m_pEventsHistory.Reset();
  m_pCommandsQueue.reset();
  m_pUploadAgents.Reset();
  m_pDownloadAgents.Reset();
  m_pStorageCommands.Reset();
  m_pRecorders.Reset();
  // The connections go while the monitor and device channel maps, the streaming map and the web
  // extensions still exist, so whatever a leaving connection reports still has its receiver.
  m_pConnections.reset();
  m_pLocationMap.Reset();
  {
    CMutexProtection lock(m_mtxSettings);
    // Disconnected before the reference is given up: Reset drops only the hub's own reference, and
    // another holder could keep the object alive after it.
    if (m_pConnectionsServer) m_pConnectionsServer->Disconnect();
    m_pConnectionsServer.Reset();
  }
  if (m_pEarthTime) m_pEarthTime->Disconnect();
  m_pEarthTime.Reset();
  m_pSoftwareUpdates.Reset();
  m_pProvidersMap.reset();
  // The devices are given up while the map is still whole; only then is the map itself destroyed.
  // The monitors below follow the same two steps.
  if (m_pCaptureDeviceChannels) m_pCaptureDeviceChannels->LoseAllDevices();
  m_pCaptureDeviceChannels.reset();
  if (m_pMonitorChannels) m_pMonitorChannels->LoseAllMonitors();
  m_pMonitorChannels.reset();
  m_pGuestChannels.Reset();
  m_pPlaybackAgents.Reset();
  m_pStreamingMap.Reset();
  m_pCaptureDeviceHandlers.reset();
  m_pMonitorHandlers.reset();
  {
    // GetLogger copies this pointer under the same mutex, so it is cleared under it too. The
    // collaborators dropped above could still log until here.
    CMutexProtection lock(m_mtxSettings);
    m_pLogger.Reset();
  }
  m_pFilePublishers.Reset();
  m_pWebExtensions.Reset();
  m_pPool.reset();
  m_pScheduler.Reset();
  m_pLocalStorageScheduler.Reset();
  m_pAddressInformation.Reset();
  m_pSessionCookies.Reset();
  m_pPushConnections.Reset();
  // Goes after m_pMonitorChannels, which was built with a plain pointer to these tables and would
  // otherwise be left pointing at freed memory.
  m_pAccessTables.reset();
}

// ---- Identity ------------------------------------------------------------------------------

void CMessagingProtocolManagement::SetProgramEnvironment(EVRXApplicationType eType,
                                                         const wchar_t* wszApplicationName,
                                                         const wchar_t* wszProductName,
                                                         EHWSWPlatformType ePlatform,
                                                         int iVersion) {
  FUNC_STATE_ENTRY("MPM::SPE");
  m_eApplicationType = eType;
  m_ePlatformType = ePlatform;
  m_iVersion = iVersion;
  // A null name becomes an empty string, because constructing a std::wstring from a null pointer
  // is undefined.
  const std::wstring wsProduct = wszProductName ? wszProductName : L"";
  // The first character and the one after each of the first ten spaces.
  std::wstring wsInitials;
  int iSpaces = 0;
  for (size_t i = 0; i < wsProduct.size() && iSpaces < 10; ++i) {
    if (wsProduct[i] != L' ') continue;
    // The first letter is added only when a space is met. "Alpha Beta Gamma" gives A and B at the
    // first space and G at the second, so "ABG". At most eleven characters result: this one and
    // one for each of ten spaces.
    if (iSpaces == 0) wsInitials.push_back(wsProduct[0]);
    ++iSpaces;
    // The character after the space is taken as it is: two spaces in a row put a space into the
    // initials ("A  B" gives "A B"), and a space at the end adds nothing.
    if (i + 1 < wsProduct.size()) wsInitials.push_back(wsProduct[i + 1]);
  }
  // Without a space there is nothing to shorten, so the whole name serves: "Alpha" stays "Alpha".
  if (iSpaces == 0) wsInitials = wsProduct;
  // The strings were worked out on locals above, so the lock covers only the three assignments and
  // a reader never meets a half-written string.
  CMutexProtection lock(m_mtxSettings);
  m_wsApplicationName = wszApplicationName ? wszApplicationName : L"";
  m_wsProductName = wsProduct;
  m_wsProductInitials = wsInitials;
}

// Returns a copy made under the lock. A reference would let the caller read the string while
// SetProgramEnvironment rewrites it. The two getters below do the same.
std::wstring CMessagingProtocolManagement::GetApplicationName() {
  CMutexProtection lock(m_mtxSettings);
  return m_wsApplicationName;
}

std::wstring CMessagingProtocolManagement::GetProductName() {
  CMutexProtection lock(m_mtxSettings);
  return m_wsProductName;
}

std::wstring CMessagingProtocolManagement::GetProductInitials() {
  CMutexProtection lock(m_mtxSettings);
  return m_wsProductInitials;
}

// ---- Resources -----------------------------------------------------------------------------

void CMessagingProtocolManagement::InitializeResources() {
  FUNC_STATE_ENTRY("MPM::IR");
  // exchange lets only the first caller through, and since the members stay put afterwards the
  // accessors can read them without a lock. The flag is not taken back by ReleaseAllResources, so
  // a released hub cannot be started again: such a call returns here and m_bReleasing stays true.
  if (m_bResourcesInitialized.exchange(true)) return;  // the members are never replaced
  m_bReleasing.store(false);
  // Stored before the agents are made, because the download and playback agents are given this
  // value below.
  m_iMaxPacketDataSize.store(1000);
  IHubServicesFactory* pFactory = m_pServicesFactory;
  // A factory's new object comes with one reference, which the hub keeps.
  auto take = [](auto& member, auto* pObject) {
    // Reset adds the hub's reference and Release then drops the factory's, leaving exactly one. In
    // the opposite order the count could reach zero and the object be deleted before the hub holds
    // it.
    member.Reset(pObject);
    if (pObject) pObject->Release();
  };

  // These maps need no factory and come first. The hub passes itself to the factory's services,
  // and RegisterMonitorHandler below already needs m_pMonitorHandlers.
  m_pCaptureDeviceChannels = std::make_unique<CCaptureDeviceChannelsMap>(this);
  m_pCaptureDeviceHandlers = std::make_unique<CCaptureDeviceHandlersVector>();
  m_pMonitorHandlers = std::make_unique<CMonitorHandlersVector>();
  m_pConnections = std::make_unique<CConnectionsSet>();
  m_pProvidersMap = std::make_unique<CNetworkProvidersMap>(true);
  // The providers map gets a plain pointer to the set, not ownership, so the set has to be made
  // first.
  m_pProvidersMap->SetConnectionsSet(m_pConnections.get());
  // Without a factory this block and the later ones are skipped, and the hub runs with its own
  // maps, pool and scheduler only.
  if (pFactory) {
    take(m_pGuestChannels, pFactory->CreateGuestMonitorChannels(this));
    take(m_pStreamingMap, pFactory->CreateStreamingMap(this));
    take(m_pSoftwareUpdates, pFactory->CreateSoftwareUpdates(this));
    take(m_pUploadAgents, pFactory->CreateUploadAgents(this));
    take(m_pDownloadAgents, pFactory->CreateDownloadAgents(this));
    // The agents keep their own setting, so a later change of m_iMaxPacketDataSize has to be
    // passed on to them separately.
    if (m_pDownloadAgents) m_pDownloadAgents->SetMaxPacketDataSize(m_iMaxPacketDataSize.load());
    take(m_pLocationMap, pFactory->CreateDeviceLocationMap(this));
    take(m_pRecorders, pFactory->CreateRecordersCollection(this));
  }
  if (m_pRecorders) {
    m_pRecorders->SetMessagingProtocol(this);
    // The recorders receive device records like any local monitor. They are given the hub first,
    // so that it is known to them when their handler is registered, and the identifier is kept in
    // m_iRecordersMonitorID.
    if (IMonitorHandler* pHandler = m_pRecorders->GetMonitorHandler())
      m_iRecordersMonitorID = RegisterMonitorHandler(pHandler);
  }
  if (pFactory) {
    take(m_pPlaybackAgents, pFactory->CreatePlaybackAgents(this));
    if (m_pPlaybackAgents) {
      m_pPlaybackAgents->SetMessagingProtocol(this);
      m_pPlaybackAgents->SetMaxPacketDataSize(m_iMaxPacketDataSize.load());
    }
    take(m_pStorageCommands, pFactory->CreateLocalStorageCommands(this));
  }
  // Made before the monitor channels, whose constructor on the next line takes a pointer to the
  // tables.
  m_pAccessTables = std::make_unique<CAccessPermissionTables>();
  m_pMonitorChannels = std::make_unique<CMonitorChannelsMap>(m_pAccessTables.get());
  m_pCommandsQueue = std::make_unique<CCaptureDeviceCommandsQueue>();
  if (pFactory) {
    take(m_pLocationsHistory, pFactory->CreateLocationsHistory(this));
    take(m_pEventsHistory, pFactory->CreateEventsHistory(this));
    take(m_pFilePublishers, pFactory->CreateRemoteFilePublishers(this, this));
    take(m_pWebExtensions, pFactory->CreateWebServerExtensionsSet(this));
    // The request contexts of every connection, outgoing ones too, go
    // when it leaves the set; the set goes before the registry.
    if (m_pWebExtensions) m_pConnections->SetLeaveListener(m_pWebExtensions.Get());
  }
  {
    CMutexProtection lock(m_mtxPool);
    // The configured size is read once and used for both the pool and the reserved map. Reading
    // the atomic twice could give them different sizes if the setting changed in between.
    m_iReservedMapPoolSize = m_iBinaryPacketsPoolSize.load();
    m_pPool = std::make_unique<CBinaryPacketsPool>(m_iReservedMapPoolSize);
    m_pReservedMap = std::make_unique<CReservedPacketsMap>(m_iReservedMapPoolSize);
  }

  // Reset alone is enough here. Unlike the factory's objects, this one brings no reference of its
  // own that would have to be released afterwards.
  CScheduler* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>(m_pSchedulerClock);
  pScheduler->m_bLogLongTaskRuns.store(true);
  m_pScheduler.Reset(pScheduler);
  // Up time is counted on the scheduler's clock when one was set, otherwise on the hub's own
  // timer. GetUpTime makes the same choice, so m_pSchedulerClock must not change after this point.
  if (m_pSchedulerClock)
    m_llUpTimeStart = m_pSchedulerClock->GetMonotonicMicroseconds();
  else
    m_tmUpTime.StartTimer();

  m_pEarthTime.Reset(new AutoDeleteThreadObjectImpl<CEarthTime>());
  m_pEarthTime->SetTimestampSyncProbe(this);
  m_pEarthTime->SetGlobalTimeProbe(this);

  // The period is in microseconds, so 1000000 is one second. The job gets the hub as a plain
  // pointer, which is why ReleaseAllResources aborts the scheduler before the hub goes. A failure
  // is only logged, and the hub goes on without its regular jobs.
  if (!m_pScheduler->Schedule(1000000, "every second jobs", nullptr, &OneSecondPassed, nullptr,
                              this, 0))
    CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Error,
                                   L"Failed to schedule the every second jobs");
  m_pProvidersMap->RescheduleChangesTest(m_pScheduler.Get(), 3000000);

  // These three are made after m_pScheduler exists. GetScheduler returns null to a service that
  // asks for it while being created further up.
  if (pFactory) {
    take(m_pAddressInformation, pFactory->CreateAddressInformation(this));
    take(m_pSessionCookies, pFactory->CreateUserSessionCookies(this));
    take(m_pPushConnections, pFactory->CreatePushMessagingConnections(this));
  }

  // Each service the factory did not give is named once, so the owner can
  // say what the unit does without.
  std::vector<std::string> vMissing;
  // Adds a name only for a pointer that stayed null. With no factory the list holds all sixteen
  // names; with one that gives everything it is empty. A new factory service needs its own line
  // here, or its absence goes unreported.
  auto note = [&vMissing](bool bMade, const char* szName) {
    if (!bMade) vMissing.emplace_back(szName);
  };
  note(static_cast<bool>(m_pGuestChannels), "guest monitor channels");
  note(static_cast<bool>(m_pStreamingMap), "streaming map");
  note(static_cast<bool>(m_pSoftwareUpdates), "software updates");
  note(static_cast<bool>(m_pUploadAgents), "upload agents");
  note(static_cast<bool>(m_pDownloadAgents), "download agents");
  note(static_cast<bool>(m_pLocationMap), "device location map");
  note(static_cast<bool>(m_pRecorders), "recorders");
  note(static_cast<bool>(m_pPlaybackAgents), "playback agents");
  note(static_cast<bool>(m_pStorageCommands), "local storage commands");
  note(static_cast<bool>(m_pLocationsHistory), "locations history");
  note(static_cast<bool>(m_pEventsHistory), "events history");
  note(static_cast<bool>(m_pFilePublishers), "remote file publishers");
  note(static_cast<bool>(m_pWebExtensions), "web extensions");
  note(static_cast<bool>(m_pAddressInformation), "address information");
  note(static_cast<bool>(m_pSessionCookies), "session cookies");
  note(static_cast<bool>(m_pPushConnections), "push-messaging connections");
  CMutexProtection lock(m_mtxSettings);
  // The list was collected without the lock and is swapped in whole, so GetMissingServices sees
  // either the earlier list or the finished one.
  m_vMissingServices.swap(vMissing);
}

std::vector<std::string> CMessagingProtocolManagement::GetMissingServices() {
  CMutexProtection lock(m_mtxSettings);
  return m_vMissingServices;
}

void CMessagingProtocolManagement::SetLogger(IXMLLogger* pLogger) {
  FUNC_STATE_ENTRY("MPM::SL");
  {
    CMutexProtection lock(m_mtxSettings);
    // The lock ends with this block, before the logger is passed on. A collaborator that calls
    // GetLogger from its SetLogger would otherwise wait for a mutex its own caller holds.
    m_pLogger.Reset(pLogger);  // the same logger again keeps its one reference
  }
  // Only collaborators that exist now are told. A logger set before InitializeResources is kept in
  // m_pLogger but not handed to those made later, so they need another call after start-up. A null
  // logger is passed on like any other and takes the old one away.
  if (m_pCaptureDeviceChannels) m_pCaptureDeviceChannels->SetLogger(pLogger);
  if (m_pProvidersMap) m_pProvidersMap->SetLogger(pLogger);
  if (m_pRecorders) m_pRecorders->SetXMLLogger(pLogger);
  if (m_pUploadAgents) m_pUploadAgents->SetLogger(pLogger);
  if (m_pDownloadAgents) m_pDownloadAgents->SetLogger(pLogger);
  if (m_pPlaybackAgents) m_pPlaybackAgents->SetLogger(pLogger);
  if (m_pEarthTime) m_pEarthTime->SetXMLLogger(pLogger);
  if (m_pPushConnections) m_pPushConnections->SetLogger(pLogger);
}

// The returned pointer is counted, so a logger fetched here stays alive for the caller even when
// SetLogger replaces it meanwhile. Callers should hold it for the length of their message and not
// keep the bare pointer.
CStickyPtr<IXMLLogger> CMessagingProtocolManagement::GetLogger() {
  CMutexProtection lock(m_mtxSettings);
  return m_pLogger;
}

void CMessagingProtocolManagement::ResetParameters() {
  FUNC_STATE_ENTRY("MPM::RP");
  if (m_pRecorders) {
    // Recordings are stopped first, so that none is running while the configuration it was started
    // with is reset.
    m_pRecorders->StopAllRecordings();
    m_pRecorders->ResetConfiguration();
  }
  if (m_pSoftwareUpdates) m_pSoftwareUpdates->ResetConfiguration();
  if (m_pAccessTables) m_pAccessTables->SetDefaultPermissions();
}

void CMessagingProtocolManagement::ReleaseAllResources() {
  FUNC_STATE_ENTRY("MPM::RAR");
  // Set before anything is taken down, so that code which checks the flag starts nothing new while
  // the steps below run.
  m_bReleasing.store(true);
  // A hub that was never initialized has nothing to release. The flag above is set all the same.
  if (!m_bResourcesInitialized.load()) return;
  IScheduler* pSending = GetSendingScheduler();
  IScheduler* pLocalStorage = GetLocalStorageScheduler();
  // The resend jobs give their packets back.
  if (pSending) pSending->RemoveTask(&m_stResendMissingPackets, nullptr);
  (void)pLocalStorage;
  // The session cookies have jobs on the main scheduler. They are taken off here, while both the
  // cookies and the scheduler still exist.
  if (m_pSessionCookies) m_pSessionCookies->RemoveTasks(m_pScheduler.Get());

  CStickyPtr<CManagementPollingThread> pThreads;
  {
    CMutexProtection lock(m_mtxSettings);
    // The pointer is moved out under the lock, but the threads are stopped and awaited after it is
    // released. A thread that needs m_mtxSettings, for example in GetLogger, could never end if
    // this method held it while waiting. A second call finds the pointer null and skips the wait.
    pThreads.Swap(m_pInputThreads);
    m_pSendingContextProvider = nullptr;
  }
  if (pThreads) {
    // Stop asks the threads to end and the wait below lets them finish, so no input thread is
    // working on a connection when DisconnectEverything runs.
    pThreads->Stop();
    (void)pThreads->WaitForThreadsToEnd(-1);
    m_iNumInputThreads.store(0);
    // The object held the hub for its threads; the cycle ends here.
    pThreads->SetProtocolManagement(nullptr);
    pThreads.Reset();
  }

  // Connections go before the registered devices and monitors. While a connection is open it can
  // still bring in messages for them, and clearing the registries first would leave such messages
  // without a receiver.
  DisconnectEverything();
  UnregisterCaptureDevices();
  UnregisterMonitors();

  // The collaborators give up their resources once.
  if (!m_bCollaboratorsReleased.exchange(true)) {
    // The collaborators are only told to let go; their objects stay until the destructor, because
    // other threads may still read the member pointers.
    if (m_pLocationsHistory) m_pLocationsHistory->CloseFiles();
    if (m_pGuestChannels) m_pGuestChannels->ReleaseAllChannels();
    if (m_pRecorders) m_pRecorders->ReleaseAllResources();
    if (m_pPlaybackAgents) m_pPlaybackAgents->ReleaseAllResources();
    if (m_pUploadAgents) m_pUploadAgents->ReleaseAllResources();
    if (m_pDownloadAgents) m_pDownloadAgents->ReleaseAllResources();
  }

  // Comes after the collaborators' release, so that jobs they added or still needed until then are
  // covered too.
  if (m_pScheduler) m_pScheduler->AbortAll();
  CStickyPtr<IScheduler> pStorage;
  {
    CMutexProtection lock(m_mtxLocalStorage);
    // A counted copy is taken under the lock and aborted outside it. A storage job that calls
    // GetLocalStorageScheduler could otherwise block on the mutex while AbortAll waits for it.
    // Null means that no separate scheduler was ever made.
    pStorage = m_pLocalStorageScheduler;
  }
  if (pStorage) pStorage->AbortAll();
}

// ---- Settings set after start-up ------------------------------------------------------------

void CMessagingProtocolManagement::SetSendingContextProvider(ISendingContextProvider* pProvider) {
  CMutexProtection lock(m_mtxSettings);
  m_pSendingContextProvider = pProvider;
}

// The lock protects the pointer, not the object behind it. The caller uses the provider after the
// lock is gone, so its owner must keep it alive while the hub can hand it out. The web front and
// the secure layers factory below are handed out in the same way.
ISendingContextProvider* CMessagingProtocolManagement::GetSendingContextProvider() {
  CMutexProtection lock(m_mtxSettings);
  return m_pSendingContextProvider;
}

void CMessagingProtocolManagement::SetWebFront(IWebStreamingFront* pFront) {
  CMutexProtection lock(m_mtxSettings);
  m_pWebFront = pFront;
}

IWebStreamingFront* CMessagingProtocolManagement::GetWebFront() {
  CMutexProtection lock(m_mtxSettings);
  return m_pWebFront;
}

void CMessagingProtocolManagement::SetSecureLayersFactory(ISecureLayersFactory* pFactory) {
  CMutexProtection lock(m_mtxSettings);
  m_pSecureLayersFactory = pFactory;
}

ISecureLayersFactory* CMessagingProtocolManagement::GetSecureLayersFactory() {
  CMutexProtection lock(m_mtxSettings);
  return m_pSecureLayersFactory;
}

bool CMessagingProtocolManagement::IsSecureConnectionAllowed() {
  // Both are needed: with the setting on but no factory to make the secure layer, the answer is
  // still false.
  return m_bAllowSecureConnections.load() && GetSecureLayersFactory() != nullptr;
}

bool CMessagingProtocolManagement::IsInsecureConnectionAllowed() {
  return m_bAcceptInsecurePacketSessions.load();
}

bool CMessagingProtocolManagement::IsRemoteDeviceBroadcastToServersAllowed() {
  return m_bShareDevicesAmongServers.load();
}

// ---- Accessors and forwarders ---------------------------------------------------------------

IScheduler* CMessagingProtocolManagement::GetScheduler() { return m_pScheduler.Get(); }

IScheduler* CMessagingProtocolManagement::GetLocalStorageScheduler() {
  CMutexProtection lock(m_mtxLocalStorage);
  // Local storage work falls back to the main scheduler until a separate one exists. The result is
  // null only before InitializeResources. It is not counted, so it is for use while the hub is
  // alive.
  return m_pLocalStorageScheduler ? m_pLocalStorageScheduler.Get() : m_pScheduler.Get();
}

void CMessagingProtocolManagement::Poll() {
  if (m_pScheduler) (void)m_pScheduler->Poll();
}

long long CMessagingProtocolManagement::GetUpTime() {
  if (!m_bResourcesInitialized.load()) return 0;
  // The difference of two readings in microseconds: a start of 5000000 and a reading of 65000000
  // give 60000000, one minute.
  if (m_pSchedulerClock) return m_pSchedulerClock->GetMonotonicMicroseconds() - m_llUpTimeStart;
  return m_tmUpTime.GetTime();
}

int CMessagingProtocolManagement::GetNumActiveConnections() {
  return m_pConnections ? m_pConnections->GetActiveCount() : 0;
}

int CMessagingProtocolManagement::GetNumConnections() {
  return m_pConnections ? m_pConnections->GetNumConnections() : 0;
}

CMessagingConnnectionContext* CMessagingProtocolManagement::GetContextByIndex(int iIndex,
                                                                              CStickyScope& scope) {
  // The context is held by the caller's scope, so the returned pointer is valid only as long as
  // that scope, even if the connection leaves the set meanwhile.
  return m_pConnections ? m_pConnections->FindContextByIndex(iIndex, scope) : nullptr;
}

int CMessagingProtocolManagement::GetConnections(SConnectionEntry* pRows, int iMax) {
  return m_pConnections ? m_pConnections->GetConnectionEntries(pRows, iMax) : 0;
}

namespace {

// The set's traffic figures in the hub's types.
template <class TGetter>
void CopySummary(TGetter getter, long long& llBytes, long long& llPackets, int& iBitRate,
                 int& iPacketRate) {
  // The set writes through int64_t and int32_t references, while the hub's interface uses long
  // long. On platforms where int64_t is long these are distinct types and a reference cannot bind
  // across them, hence the locals. They start at zero, so without a connections set the caller
  // gets zeros.
  int64_t llB = 0, llP = 0;
  int32_t iB = 0, iP = 0;
  getter(llB, llP, iB, iP);
  llBytes = llB;
  llPackets = llP;
  iBitRate = iB;
  iPacketRate = iP;
}

}  // namespace

void CMessagingProtocolManagement::GetSentSummary(long long& llBytes, long long& llPackets,
                                                  int& iBitRate, int& iPacketRate) {
  CopySummary(
      [this](int64_t& llB, int64_t& llP, int32_t& iB, int32_t& iP) {
        if (m_pConnections) m_pConnections->GetSentSummary(llB, llP, iB, iP);
      },
      llBytes, llPackets, iBitRate, iPacketRate);
}

void CMessagingProtocolManagement::GetReceivedSummary(long long& llBytes, long long& llPackets,
                                                      int& iBitRate, int& iPacketRate) {
  CopySummary(
      [this](int64_t& llB, int64_t& llP, int32_t& iB, int32_t& iP) {
        if (m_pConnections) m_pConnections->GetReceivedSummary(llB, llP, iB, iP);
      },
      llBytes, llPackets, iBitRate, iPacketRate);
}

void CMessagingProtocolManagement::RegisterActiveConnectionsCountProbe(
    IActiveConnectionsCountProbe* pProbe) {
  if (m_pConnections) m_pConnections->RegisterActiveConnectionsCountProbe(pProbe);
}

void CMessagingProtocolManagement::UnregisterActiveConnectionsCountProbe(
    IActiveConnectionsCountProbe* pProbe) {
  if (m_pConnections) m_pConnections->UnregisterActiveConnectionsCountProbe(pProbe);
}

void CMessagingProtocolManagement::AddNetworkProvider(INetworkConnectionsProvider* pProvider) {
  if (m_pProvidersMap) m_pProvidersMap->AddNetworkProvider(pProvider);
}

void CMessagingProtocolManagement::ApplyNetworkAddresses(INetworkConnectionsProvider* pProvider,
                                                         INetworkAddressChangesListener* pListener) {
  if (m_pProvidersMap) m_pProvidersMap->HandleAllNetworkAddressesAsNew(pProvider, pListener);
}

void CMessagingProtocolManagement::RemoveChangesListener(INetworkConnectionsProvider* pProvider,
                                                         INetworkAddressChangesListener* pListener) {
  if (m_pProvidersMap) m_pProvidersMap->RemoveChangesListener(pProvider, pListener);
}

int CMessagingProtocolManagement::GetAllConnectedDevices(SConnectedDeviceEntry* pRows, int iMax) {
  if (!m_pCaptureDeviceHandlers || !m_pCaptureDeviceChannels) return 0;
  // The remote devices first; the local devices take the rest of the rows.
  if (!pRows || iMax <= 0)
    return m_pCaptureDeviceChannels->GetAllConnectedDevices(nullptr, 0) +
           m_pCaptureDeviceHandlers->GetDevices(nullptr, 0);
  // With room for 10 rows and 7 remote devices, the local devices are written from row 7 on and
  // may take 3. When the remote ones fill the array, the local ones are not asked and do not count
  // in the sum, so a caller who needs the total asks first without rows.
  const int iRemote = m_pCaptureDeviceChannels->GetAllConnectedDevices(pRows, iMax);
  const int iLocal =
      iRemote < iMax ? m_pCaptureDeviceHandlers->GetDevices(pRows + iRemote, iMax - iRemote) : 0;
  return iRemote + iLocal;
}

int CMessagingProtocolManagement::GetConnectedDevices(const CDeviceIDsSet& setDevices,
                                                      SConnectedDeviceEntry* pRows, int iMax) {
  return m_pCaptureDeviceChannels
             ? m_pCaptureDeviceChannels->GetConnectedDevices(setDevices, pRows, iMax)
             : 0;
}

int CMessagingProtocolManagement::GetConnectedUsers(SConnectedUserEntry* pRows, int iMax) {
  return m_pMonitorChannels ? m_pMonitorChannels->GetConnectedUsers(pRows, iMax) : 0;
}

int CMessagingProtocolManagement::SearchConnectedUsers(const std::wstring& wsSearch,
                                                       SConnectedUserEntry* pRows, int iMax) {
  return m_pMonitorChannels ? m_pMonitorChannels->SearchConnectedUsers(wsSearch, pRows, iMax) : 0;
}

int CMessagingProtocolManagement::GetUserDeviceCalls(SUserDeviceCallEntry* pRows, int iMax) {
  return m_pMonitorChannels ? m_pMonitorChannels->GetUserDeviceCalls(pRows, iMax) : 0;
}

IHasCaptureDeviceInformation* CMessagingProtocolManagement::FindDevice(int iDeviceID,
                                                                       CStickyScope& scope) {
  if (!m_pCaptureDeviceHandlers) return nullptr;
  // A local handler takes precedence over a remote channel with the same ID. In both cases the
  // scope keeps the device alive for the caller, who must not use the pointer after it.
  IHasCaptureDeviceInformation* pDevice = m_pCaptureDeviceHandlers->FindDevice(iDeviceID);
  if (pDevice) {
    scope.Assign(pDevice);
    return pDevice;
  }
  return m_pCaptureDeviceChannels ? m_pCaptureDeviceChannels->FindDevice(iDeviceID, scope) : nullptr;
}

int CMessagingProtocolManagement::GetDeviceAppLocation(int iDeviceID) {
  // The results are 1 for a device of this unit, 2 for one connected remotely and 0 for an unknown
  // one. The local test comes first, so a device present in both ways counts as 1.
  if (IsLocalDevice(iDeviceID)) return 1;
  if (m_pCaptureDeviceChannels && m_pCaptureDeviceChannels->HasDevice(iDeviceID)) return 2;
  return 0;
}

bool CMessagingProtocolManagement::IsLocalDevice(int iDeviceID) {
  return m_pCaptureDeviceHandlers && m_pCaptureDeviceHandlers->HasDevice(iDeviceID);
}

void CMessagingProtocolManagement::IntroduceLocalDevicesToLocalMonitors() {
  if (m_pCaptureDeviceHandlers)
    m_pCaptureDeviceHandlers->IntroduceDevicesToLocalMonitors(m_pMonitorHandlers.get());
}

void CMessagingProtocolManagement::EnqueueDeviceIDsForContextMonitors(
    CMessagingConnnectionContext* pContext) {
  if (!pContext || !m_pCaptureDeviceHandlers) return;
  m_pCaptureDeviceHandlers->FillDevicesToSend(this, pContext);
  // The unit's own devices are queued for any context; those of other units only when this context
  // permits it, so one server does not learn of devices that are not to be shared with it.
  if (m_pCaptureDeviceChannels && pContext->IsRemoteDeviceBroadcastAllowed())
    m_pCaptureDeviceChannels->FillDevicesToSend(pContext);
}

void CMessagingProtocolManagement::DistributeLocalDeviceRecordingStatusToMonitors(bool bRecording) {
  if (m_pCaptureDeviceHandlers) m_pCaptureDeviceHandlers->HandleLocalRecorderStatusChange(bRecording);
}

int CMessagingProtocolManagement::RegisterMonitorHandler(IMonitorHandler* pHandler) {
  if (!pHandler || !m_pMonitorHandlers) return 0;
  const int iIdentifier = m_pMonitorHandlers->AddMonitorHandler(pHandler);
  // The identifier is known only once the handler is in the vector, so the handler is told
  // afterwards. A return of 0 means that nothing was registered.
  pHandler->SetMonitorIdentifier(static_cast<unsigned int>(iIdentifier));
  return iIdentifier;
}

void CMessagingProtocolManagement::UnregisterMonitors() {
  if (m_pMonitorHandlers) m_pMonitorHandlers->Clear();
}

void CMessagingProtocolManagement::UnregisterCaptureDevices() {
  if (m_pCaptureDeviceHandlers) m_pCaptureDeviceHandlers->Clear();
}

int CMessagingProtocolManagement::ReportConnectionsState(char* szBuffer, int iSize) {
  if (!szBuffer || iSize <= 0) return 0;
  szBuffer[0] = '\0';
  int iLength = 0;
  // Each part writes into the rest; one that fails or fills it adds nothing.
  auto append = [&](int iWritten) {
    // The part must end below iSize - 1. With iSize 100 and 40 characters so far, a part of 58 is
    // kept (98 is below 99) and one of 59 is dropped.
    if (iWritten > 0 && iLength + iWritten < iSize - 1) iLength += iWritten;
    // Ends the text at the last accepted part, which also cuts off whatever a rejected part left
    // in the buffer.
    szBuffer[iLength] = '\0';
  };
  if (m_pConnections) append(m_pConnections->ReportState(szBuffer + iLength, iSize - iLength));
  if (m_pGuestChannels) append(m_pGuestChannels->ReportState(szBuffer + iLength, iSize - iLength));
  if (m_pStreamingMap) append(m_pStreamingMap->ReportState(szBuffer + iLength, iSize - iLength));
  return iLength;
}

int CMessagingProtocolManagement::GetFileUploadsSummary(SFileUploadEntry* pRows, int iMax) {
  // A counted copy keeps the agents alive through the call, independently of the member. The
  // downloads below do the same.
  CStickyPtr<IFileTransferAgents> pAgents = m_pUploadAgents;
  return pAgents ? pAgents->GetFileUploadsSummary(pRows, iMax) : 0;
}

int CMessagingProtocolManagement::GetFileDownloadsSummary(SFileDownloadEntry* pRows, int iMax) {
  CStickyPtr<IFileTransferAgents> pAgents = m_pDownloadAgents;
  return pAgents ? pAgents->GetFileDownloadsSummary(pRows, iMax) : 0;
}

int CMessagingProtocolManagement::ReportRecordingState(char* szBuffer, int iSize) {
  return m_pRecorders ? m_pRecorders->ReportState(szBuffer, iSize) : 0;
}

int CMessagingProtocolManagement::ReportPacketsPool(char* szBuffer, int iSize) {
  if (!m_pPool) return 0;
  // The dump goes through the whole pool, so it holds the pool mutex throughout. The counters
  // further down ask the pool for a single number and do not take it.
  CMutexProtection lock(m_mtxPool);
  return m_pPool->DumpAll(szBuffer, iSize);
}

int CMessagingProtocolManagement::ReportPacketsPoolHTML(char* szBuffer, int iSize) {
  if (!m_pPool) return 0;
  CMutexProtection lock(m_mtxPool);
  return m_pPool->DumpHTML(szBuffer, iSize);
}

bool CMessagingProtocolManagement::IsRecordingToFile(const wchar_t* wszDirectory,
                                                     const wchar_t* wszFileName) {
  return m_pRecorders && m_pRecorders->IsWritingFile(wszDirectory, wszFileName);
}

std::wstring CMessagingProtocolManagement::GetFileTransferCategoryRootDirectory(
    EFileTransferCategory eCategory) {
  // The update files are where the updates map found them, under the unit root.
  if (eCategory == FTC_SOFTWARE_UPDATE) {
    const std::wstring wsRoot = m_pSoftwareUpdates ? m_pSoftwareUpdates->GetRootFolder() : std::wstring();
    // An empty root stays empty instead of being mapped to a path, so the caller can tell that
    // there is no folder for the category. The recorders' folders below follow the same rule.
    return wsRoot.empty() ? wsRoot : mu::UnitPath(wsRoot);
  }
  if (!m_pRecorders || (eCategory != FTC_RECORDING && eCategory != FTC_DOWNLOADS)) return std::wstring();
  const std::wstring wsRoot = m_pRecorders->GetRootDirectory(eCategory);
  return wsRoot.empty() ? wsRoot : mu::UnitPath(wsRoot);
}

bool CMessagingProtocolManagement::GetLocalRecordersStatus(SMediaRecorderStatus& status) {
  return m_pRecorders && m_pRecorders->GetStatus(status);
}

void CMessagingProtocolManagement::StartRecordersFromSavedStatus(const SMediaRecorderStatus& status) {
  if (m_pRecorders) m_pRecorders->StartRecordersFromSavedStatus(status);
}

void CMessagingProtocolManagement::SetRecordingBuffer() {
  if (m_pRecorders) m_pRecorders->SetRecordingBuffer();
}

void CMessagingProtocolManagement::CloseLocalRecordings(bool bFinal) {
  if (m_pRecorders) m_pRecorders->CloseAllInternalFiles(bFinal);
}

// Recordings are closed as final, then both history files. The collaborators themselves stay in
// place, unlike in ReleaseAllResources.
void CMessagingProtocolManagement::CloseAllFiles() {
  CloseLocalRecordings(true);
  if (m_pLocationsHistory) m_pLocationsHistory->CloseFiles();
  if (m_pEventsHistory) m_pEventsHistory->CloseFiles();
}

void CMessagingProtocolManagement::FlushLocalRecordings() {
  if (m_pRecorders) m_pRecorders->FlushAllFiles();
}

void CMessagingProtocolManagement::SendMediaRecordingStatus(CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::SMRS");
  if (!pContext) return;
  SMaintenanceMessage message;
  message.m_eType = MNT_MEDIA_RECORDING_STATUS;
  // The message is sent even without a recorder status. The record is then set back to its
  // defaults, in case a failed query had already filled part of it.
  if (!GetLocalRecordersStatus(message.m_MediaRecorderStatus)) message.m_MediaRecorderStatus = SMediaRecorderStatus();
  (void)pContext->SendMessage(message, 4);
}

void CMessagingProtocolManagement::CreateXMLMessage(CEasyXML& document, CEasyXMLNode& xnRoot) {
  xnRoot = document.AddRoot(L"vrx:Message", mu::g_wszSystemNamespaceURI);
}

bool CMessagingProtocolManagement::PrepareMessage(IXMLAble& record, std::string& sText,
                                                  CMemBlockPtr& block, const void** ppData,
                                                  int* piLength) {
  FUNC_STATE_ENTRY("MPM::PM");
  if (!ppData || !piLength) return false;
  if (!CreateXMLMessageString(record, sText)) return false;
  void** ppExtra = nullptr;
  const int iExtra = record.GetExtraBinaryData(&ppExtra);
  // The record gives a pointer to its data pointer, and either may be null. Without attached bytes
  // the message is the text alone, and no block is needed.
  const void* pExtra = ppExtra ? *ppExtra : nullptr;
  if (iExtra <= 0 || !pExtra) {
    *ppData = sText.data();
    *piLength = static_cast<int>(sText.size());
    return true;
  }
  // The text, one zero byte, then the attached bytes.
  const size_t uTotal = sText.size() + 1 + static_cast<size_t>(iExtra);
  // The length is handed out as an int, so a message beyond its range is refused here before the
  // cast could turn it negative.
  if (uTotal > static_cast<size_t>(INT32_MAX)) return false;
  char* pBlock = reinterpret_cast<char*>(block.ResizeIfNeeded(static_cast<unsigned int>(uTotal)));
  if (!pBlock) return false;
  std::memcpy(pBlock, sText.data(), sText.size());
  pBlock[sText.size()] = '\0';
  // A text of 200 bytes with 50 attached gives 251: the zero is at index 200 and the attached
  // bytes start at 201. The result points into block, or into sText when nothing is attached, so
  // the caller must keep both unchanged until the message is sent.
  std::memcpy(pBlock + sText.size() + 1, pExtra, static_cast<size_t>(iExtra));
  *ppData = pBlock;
  *piLength = static_cast<int>(uTotal);
  return true;
}

void CMessagingProtocolManagement::HandleMediaPackesLoss(int iLost, bool bLongDelay,
                                                         bool bLongQueue, bool bTooManyPackets) {
  // The first counter adds up packets, the other three count calls. A loss of 5 with a long delay
  // and a long queue adds 5 here and 1 to each of those two, so the reasons do not sum to the
  // packets lost.
  m_iPacketsLost.fetch_add(iLost);
  if (bLongDelay) m_iLongDelay.fetch_add(1);
  if (bLongQueue) m_iLongQueue.fetch_add(1);
  if (bTooManyPackets) m_iTooManyPackets.fetch_add(1);
}

void CMessagingProtocolManagement::GetMediaPacketLossStatistics(int& iLost, int& iLongDelay,
                                                                int& iLongQueue,
                                                                int& iTooManyPackets) {
  // Four separate loads, not one snapshot: a loss reported in between may show in the later
  // figures but not in the first.
  iLost = m_iPacketsLost.load();
  iLongDelay = m_iLongDelay.load();
  iLongQueue = m_iLongQueue.load();
  iTooManyPackets = m_iTooManyPackets.load();
}

// ---- The packet pool ------------------------------------------------------------------------

int CMessagingProtocolManagement::GetBinaryPacketsAvailableCount() {
  return m_pPool ? m_pPool->GetNumAvailablePackets() : 0;
}

int CMessagingProtocolManagement::GetBinaryPacketsPeakUsageCount() {
  return m_pPool ? m_pPool->GetPeakPacketsUsed() : 0;
}

int CMessagingProtocolManagement::GetBinaryPacketsUsedPoolSize() {
  return m_pPool ? m_pPool->GetNumUsedPackets() : 0;
}

int CMessagingProtocolManagement::GetCurrentBinaryPacketsPoolSize() {
  return m_pPool ? m_pPool->GetNumPackets() : 0;
}

void CMessagingProtocolManagement::SetConnectionPacketsPoolSize(int iSize) {
  // The limit for connections must stay below the configured pool size. With 1000 packets
  // configured, 999 is taken, while 1000, 0 and negative values are ignored without notice and the
  // earlier limit stays.
  if (iSize > 0 && iSize < m_iBinaryPacketsPoolSize.load()) m_iConnectionPacketsPoolSize.store(iSize);
}

// ---- What local monitors ask of the devices -------------------------------------------------
// A device's records (a local handler's or a remote channel's) are read
// under their owner's lock, since its threads rewrite them; the readers
// below only copy fields.

namespace {
template <class TCopy>
bool CopyFromDevice(CMessagingProtocolManagement& hub, int iDeviceID, TCopy copy) {
  // Declared outside the branches, so that the reference it takes lasts until ReadRecords has
  // returned.
  CStickyScope scope;
  IHasCaptureDeviceInformation* pDevice = nullptr;
  if (hub.IsLocalDevice(iDeviceID)) {
    // A device can leave between the test and this lookup. FindDevice then tries the remote
    // channels and may return null, which the check below turns into false.
    pDevice = hub.FindDevice(iDeviceID, scope);
  } else if (CCaptureDeviceChannelsMap* pDevices = hub.GetCaptureDeviceChannels()) {
    pDevice = pDevices->FindChannel(iDeviceID, scope);
  }
  if (!pDevice) return false;
  // The callback runs with the owner's lock held, so copy should do nothing but assign. A call
  // back into the hub or the device from there could block.
  pDevice->ReadRecords([&](const SCaptureDeviceRecords& records) {
    copy(records.m_Status, records.m_Fences, records.m_Config);
  });
  return true;
}
}  // namespace

bool CMessagingProtocolManagement::GetLastDeviceStatus(int iDeviceID, CCaptureDeviceStatus& status) {
  // A device whose status has not arrived yet has none to give.
  CCaptureDeviceStatus copy;
  // The status is read into a local and handed over only when it carries the device's own ID. A
  // channel without a status yet gives false and leaves the caller's record untouched, so a caller
  // with a cache can turn to that instead.
  if (!CopyFromDevice(*this, iDeviceID,
                      [&](const CCaptureDeviceStatus& s, const SGeoFences&,
                          const CCaptureDeviceConfiguration&) { copy = s; }) ||
      copy.m_iDeviceID != iDeviceID)
    return false;
  status = copy;
  return true;
}

bool CMessagingProtocolManagement::GetLastDeviceName(int iDeviceID, std::wstring& wsName) {
  // True means that the device was found. Unlike the status above, the name is not checked for
  // having arrived, so it can be empty. The fences and the configuration below are given out the
  // same way.
  return CopyFromDevice(*this, iDeviceID,
                        [&](const CCaptureDeviceStatus& s, const SGeoFences&,
                            const CCaptureDeviceConfiguration&) { wsName = s.m_wsName; });
}

bool CMessagingProtocolManagement::GetLastDeviceGeoFences(int iDeviceID, SGeoFences& fences) {
  return CopyFromDevice(*this, iDeviceID,
                        [&](const CCaptureDeviceStatus&, const SGeoFences& f,
                            const CCaptureDeviceConfiguration&) { fences = f; });
}

bool CMessagingProtocolManagement::GetLastDeviceZoneName(int iDeviceID, int iZoneIndex,
                                                         std::wstring& wsName) {
  SGeoFences fences;
  // The fences are copied first and the zone is looked up in the copy, after the device's lock is
  // released. False can thus mean an unknown device or that the fences have no name for this
  // index.
  if (!GetLastDeviceGeoFences(iDeviceID, fences)) return false;
  return fences.GetZoneName(iZoneIndex, wsName);
}

bool CMessagingProtocolManagement::GetLastDeviceConfig(int iDeviceID,
                                                       CCaptureDeviceConfiguration& config) {
  return CopyFromDevice(*this, iDeviceID,
                        [&](const CCaptureDeviceStatus&, const SGeoFences&,
                            const CCaptureDeviceConfiguration& c) { config = c; });
}

// ---- Streams, locations and updates ----------------------------------------------------------

EMediaStreamDestination CMessagingProtocolManagement::GetMediaStreamDestinationForLocalRecording(
    const SStreamSource& source) {
  return IsLocalDevice(source.m_iDeviceID) ? MSD_RECORDING : MSD_BROADCAST;
}

int CMessagingProtocolManagement::RequestMP4StreamHeader(const SStreamSource& source,
                                                        EMediaStreamDestination eDestination,
                                                        CMemBlockPtr& block, bool& bAvailable) {
  FUNC_STATE_ENTRY("MPM::RqMP4H");
  CStickyPtr<IStreamingMap> pMap = GetStreamingMap();
  const int iSize = pMap ? pMap->GetMP4StreamHeader(source, eDestination, block) : 0;
  const bool bFound = iSize > 0;
  // bAvailable is the caller's memory of the last answer, and only a change is logged. Starting
  // from false, a missing header stays silent, the first one found logs once and repeated finds
  // stay silent; losing it again logs the other message. The caller must keep one flag per stream
  // and destination.
  if (bFound == bAvailable) return iSize;
  bAvailable = bFound;
  auto fnSource = [&](CXMLLogMessage& message) {
    message.AddParameter(L"Device", static_cast<int>(source.m_iDeviceID));
    message.AddParameter(L"Channel-Type", static_cast<int>(source.m_eChannelType));
    message.AddParameter(L"Channel-Index", static_cast<int>(source.m_iChannelIndex));
    message.AddParameter(L"Stream-Dest", static_cast<int>(eDestination));
  };
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  if (bFound) {
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, L"Found missing requested MP4 stream header",
                                 fnSource);
    return iSize;
  }
  CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, L"Missing requested MP4 stream header",
                               [&](CXMLLogMessage& message) {
                                 fnSource(message);
                                 CCaptureDeviceStatus status;
                                 // The device's status is added to show whether the channel was
                                 // enabled when its header went missing. Without a status the
                                 // channel is reported as not enabled, since the default record
                                 // says nothing about it.
                                 const bool bHasStatus = GetDeviceStatus(source.m_iDeviceID, status);
                                 message.AddParameter(L"Has Status", bHasStatus);
                                 message.AddParameter(L"Channel enabled",
                                                      bHasStatus && status.IsChannelEnabled(
                                                                        source.m_eChannelType,
                                                                        source.m_iChannelIndex));
                               });
  return iSize;
}

void CMessagingProtocolManagement::ApplyCaptureDeviceStatus(const CCaptureDeviceStatus& status,
                                                            bool bRequest) {
  if (m_pStreamingMap)
    m_pStreamingMap->ApplyCaptureDeviceStatus(status, m_pCaptureDeviceChannels.get(), bRequest);
}

int CMessagingProtocolManagement::GetDeviceLastFrameStartCountSummary(int iDeviceID) {
  return m_pStreamingMap ? m_pStreamingMap->GetDeviceLastFrameStartCountSummary(iDeviceID) : 0;
}

bool CMessagingProtocolManagement::GetDeviceSpeed(int iDeviceID, double& dSpeed) {
  // False covers both a hub without a location map and a device the map has no speed for. The
  // location below answers in the same way.
  return m_pLocationMap && m_pLocationMap->FindDeviceSpeed(iDeviceID, dSpeed);
}

bool CMessagingProtocolManagement::GetDeviceLocation(int iDeviceID, SLocationPacket& location) {
  return m_pLocationMap && m_pLocationMap->FindDeviceLocation(iDeviceID, location);
}

void CMessagingProtocolManagement::RebuildSoftwareUpdatesMap() {
  if (m_pSoftwareUpdates) m_pSoftwareUpdates->Rebuild();
}
