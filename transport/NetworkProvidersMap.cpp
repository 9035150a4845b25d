// The network providers registry (see NetworkProvidersMap.h).
#include "transport/NetworkProvidersMap.h"

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"

namespace {
// Keeps one entry per network provider and forwards calls about a provider to its entry. Calls
// that set something up go through FindOrAddProvider and register an unknown provider on the way,
// while those that stop, query or replay something use FindProvider and leave an unknown one
// unregistered. Both hand back a counted reference, so an entry survives its removal from the map
// for as long as a caller works on it. The change test runs beside this as a separate counted task
// that queues itself again after each run; the destructor must detach it before the map is
// emptied.
const char kChangesTestName[] = "Network Changes Test";
}  // namespace

// ---- The change test job ---------------------------------------------------------------

CChangesTestTask::CChangesTestTask(CNetworkProvidersMap* pMap) : m_pMap(pMap), m_iRunning(0) {
  // The event mirrors m_iRunning, which starts at 0, so it starts signalled.
  m_evNoneRunning.Signal();
}

// Moves the job to pScheduler if it was queued on a different one. After Detach m_pMap is null and
// the call returns without queuing, so a late caller cannot revive the job of a registry that is
// going away.
void CChangesTestTask::Reschedule(IScheduler* pScheduler, long long llDelay) {
  // Declared before the lock, so it is destroyed after the lock is given up.
  CStickyPtr<IScheduler> pPrevious;
  CMutexProtection lock(m_mtxTask);
  if (!m_pMap || !pScheduler) return;
  if (m_pScheduler && m_pScheduler.Get() != pScheduler) {
    // Reschedule_Unprotected only clears the queue of the scheduler it is given, so a job on the
    // previous one has to be removed here or both would fire.
    m_pScheduler->RemoveTask(this, nullptr);
    // Released after the lock, in case it is the scheduler's last reference.
    pPrevious.Swap(m_pScheduler);
  }
  Reschedule_Unprotected(pScheduler, llDelay);
}

void CChangesTestTask::Reschedule_Unprotected(IScheduler* pScheduler, long long llDelay) {
  m_mtxTask.AssertHeld();
  // Removed and queued in one hold of the lock: two callers never leave two
  // jobs queued. The removed job's reference goes in Abort.
  pScheduler->RemoveTask(this, nullptr);
  m_pScheduler = pScheduler;
  // The queued job's own reference, taken before Schedule because the job may run on another
  // thread, and release that reference, before Schedule returns.
  AddRef();
  if (!pScheduler->Schedule(llDelay, kChangesTestName, this, nullptr, nullptr, nullptr, 0)) {
    // Nothing was queued, so no callback will give this reference back.
    Release();
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Failed to queue the %s",
                    kChangesTestName);
  }
}

// Works in three steps: clear the registry pointer, remove what is queued, wait for what is
// running. Clearing comes first because a test that ends afterwards then sees null and does not
// queue again, so the single RemoveTask below is enough.
void CChangesTestTask::Detach() {
  CStickyPtr<IScheduler> pScheduler;
  {
    CMutexProtection lock(m_mtxTask);
    m_pMap = nullptr;
    pScheduler.Swap(m_pScheduler);
  }
  // Called without the lock, on a local reference that keeps the scheduler alive for the call.
  if (pScheduler) pScheduler->RemoveTask(this, nullptr);
  for (;;) {
    {
      CMutexProtection lock(m_mtxTask);
      // Once m_pMap is null no run can raise the count any more, so a 0 seen here is final. The
      // count decides, and the event only saves polling.
      if (m_iRunning == 0) break;
    }
    m_evNoneRunning.Wait(INFINITE_TIMEOUT);
  }
}

void CChangesTestTask::TimeArrived(IScheduler* pScheduler, void* pContext, int iParam,
                                   bool& bReschedule) {
  CNetworkProvidersMap* pMap;
  {
    CMutexProtection lock(m_mtxTask);
    pMap = m_pMap;
    // Read and counted in one hold of the lock: either Detach sees this run in m_iRunning and
    // waits for it, or this run sees a null registry and skips the test. Only the step from 0 to 1
    // resets the event, so overlapping runs count 1, 2 and leave it reset.
    if (pMap && m_iRunning++ == 0) m_evNoneRunning.Reset();
  }
  if (pMap) {
    // Runs without the task's lock, so Reschedule and Detach are not blocked on it for the length
    // of a test. The plain pointer stays valid because the registry's destructor waits in Detach
    // until m_iRunning is back to 0.
    pMap->TestNetworkChanges();
    // The registry pointer is read again below, since Detach may have cleared it during the test.
    // This lock must end with the block, before the final Release, which may destroy the mutex
    // along with the task.
    CMutexProtection lock(m_mtxTask);
    // The next test comes a period after the end of this one.
    if (m_pMap) Reschedule_Unprotected(pScheduler, CNetworkProvidersMap::kChangesTestPeriod);
    // Lowered only after the requeue decision, in the same hold of the lock. Once signalled, a
    // waiting Detach may return and the registry may be gone, so nothing after this touches it.
    if (--m_iRunning == 0) m_evNoneRunning.Signal();
  }
  // This job's reference, last: the task may go with it.
  Release();
}

// Gives back the reference of a job that will not run. It takes no lock, so it can also be called
// from inside a RemoveTask made while m_mtxTask is held.
void CChangesTestTask::Abort(IScheduler* pScheduler, void* pContext, int iParam) { Release(); }

// ---- The registry ------------------------------------------------------------------------

CNetworkProvidersMap::CNetworkProvidersMap(bool bPerAddress)
    : m_bPerAddress(bPerAddress),
      m_pConnections(nullptr),
      m_pTestTask(new AutoDeleteThreadObjectImpl<CChangesTestTask>(this)) {}

CNetworkProvidersMap::~CNetworkProvidersMap() {
  // Must come first: a test still running would use the map that the next call empties.
  m_pTestTask->Detach();
  ReleaseAllResources();
}

void CNetworkProvidersMap::SetConnectionsSet(ILocalAddressConnections* pConnections) {
  CMutexProtection lock(m_mtxMap);
  m_pConnections = pConnections;
}

void CNetworkProvidersMap::SetLogger(IXMLLogger* pLogger) {
  // Declared ahead of the lock so that the old logger's reference is dropped after unlocking.
  CStickyPtr<IXMLLogger> pOld;
  CMutexProtection lock(m_mtxMap);
  pOld.Swap(m_pLogger);
  m_pLogger = pLogger;
}

// Returns a counted copy, so the caller can log without the lock even if SetLogger replaces the
// logger meanwhile.
CStickyPtr<IXMLLogger> CNetworkProvidersMap::GetLogger() {
  CMutexProtection lock(m_mtxMap);
  return m_pLogger;
}

// ---- Providers ---------------------------------------------------------------------------

CStickyPtr<CNetworkRelatedEntities> CNetworkProvidersMap::FindProvider(
    INetworkConnectionsProvider* pProvider) {
  CMutexProtection lock(m_mtxMap);
  auto it = m_mapProviders.find(pProvider);
  return it != m_mapProviders.end() ? it->second : CStickyPtr<CNetworkRelatedEntities>();
}

// Looks up, builds without the lock, then tries to insert. Two threads may both build an entry for
// the same provider, but emplace keeps the first and both callers get that one. Null is returned
// only for a null provider, which is why callers test the result.
CStickyPtr<CNetworkRelatedEntities> CNetworkProvidersMap::FindOrAddProvider(
    INetworkConnectionsProvider* pProvider) {
  FUNC_STATE_ENTRY("NPM::FOAP");
  if (!pProvider) return CStickyPtr<CNetworkRelatedEntities>();
  CStickyPtr<IXMLLogger> pLogger;
  ILocalAddressConnections* pConnections;
  {
    CMutexProtection lock(m_mtxMap);
    auto it = m_mapProviders.find(pProvider);
    if (it != m_mapProviders.end()) return it->second;
    pLogger = m_pLogger;
    pConnections = m_pConnections;
  }
  // Made without the lock (it asks the provider for its interface list).
  CStickyPtr<CNetworkRelatedEntities> pNew(new AutoDeleteThreadObjectImpl<CNetworkRelatedEntities>(
      pProvider, pLogger.Get(), m_bPerAddress, pConnections));
  {
    CMutexProtection lock(m_mtxMap);
    auto inserted = m_mapProviders.emplace(pProvider, pNew);
    if (!inserted.second) {
      // Another thread registered it meanwhile; ours goes after the lock.
      CStickyPtr<CNetworkRelatedEntities> pFound = inserted.first->second;
      // Unlocked by hand because our surplus entry is destroyed on the way out, and its destructor
      // disconnects things. The swap leaves the registered entry in pNew and the surplus one in
      // pFound.
      lock.Unlock();
      pNew.Swap(pFound);
      return pNew;
    }
  }
  // No listener exists yet: nobody is told.
  pNew->GetAddresses().Rebuild();
  return pNew;
}

void CNetworkProvidersMap::AddNetworkProvider(INetworkConnectionsProvider* pProvider) {
  FindOrAddProvider(pProvider);
}

void CNetworkProvidersMap::ReleaseNetworkProvider(INetworkConnectionsProvider* pProvider) {
  CStickyPtr<CNetworkRelatedEntities> pTaken;
  {
    CMutexProtection lock(m_mtxMap);
    auto it = m_mapProviders.find(pProvider);
    if (it == m_mapProviders.end()) return;
    // Swapped out before the erase, so erase destroys an empty pointer and the entry's possible
    // last release, with its disconnects, happens after the lock is gone.
    pTaken.Swap(it->second);
    m_mapProviders.erase(it);
  }
}

void CNetworkProvidersMap::CopyTo(CNetworkEntitiesVector& vEntities) {
  CMutexProtection lock(m_mtxMap);
  vEntities.reserve(m_mapProviders.size());
  for (const auto& rPair : m_mapProviders) vEntities.push_back(rPair.second);
}

bool CNetworkProvidersMap::HasInterfaces() {
  CMutexProtection lock(m_mtxMap);
  for (const auto& rPair : m_mapProviders)
    if (rPair.second->HasInterfaces()) return true;
  return false;
}

// Counts down over entries that have a server. With providers A (no server), B and C (both with
// one) and n = 1, A is skipped, B lowers n to 0 and C is returned. The result is a plain pointer,
// and no reference is passed on.
INetworkConnectionsProvider* CNetworkProvidersMap::FindServerProvider(int n) {
  CNetworkEntitiesVector vEntities;
  CopyTo(vEntities);
  for (CStickyPtr<CNetworkRelatedEntities>& pEntry : vEntities) {
    if (!pEntry->HasConnectionsServer()) continue;
    if (n-- == 0) return pEntry->GetProvider();
  }
  return nullptr;
}

void CNetworkProvidersMap::SetConnectionsServer(INetworkConnectionsProvider* pProvider,
                                                IDisconnectable* pServer) {
  CStickyPtr<CNetworkRelatedEntities> pEntry = FindOrAddProvider(pProvider);
  if (pEntry) pEntry->SetConnectionsServer(pServer);
}

// ---- Change test -------------------------------------------------------------------------

void CNetworkProvidersMap::RescheduleChangesTest(IScheduler* pScheduler, long long llDelay) {
  m_pTestTask->Reschedule(pScheduler, llDelay);
}

void CNetworkProvidersMap::TestNetworkChanges() {
  FUNC_STATE_ENTRY("NPM::TNC");
  // Skips the snapshot when no provider has an interface list, as there would be nothing to
  // rescan.
  if (!HasInterfaces()) return;
  CNetworkEntitiesVector vEntities;
  CopyTo(vEntities);
  // Each entry adds 1 or 0, so two changed providers out of three give 2 and still a single log
  // message.
  int iChanged = 0;
  for (CStickyPtr<CNetworkRelatedEntities>& pEntry : vEntities)
    iChanged += pEntry->TestNetworkChanges();
  if (iChanged > 0)
    CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Warning,
                                   L"Network changes detected");
}

// ---- Change listeners --------------------------------------------------------------------

void CNetworkProvidersMap::AddChangesListener(INetworkConnectionsProvider* pProvider,
                                              INetworkAddressChangesListener* pListener) {
  CStickyPtr<CNetworkRelatedEntities> pEntry = FindOrAddProvider(pProvider);
  if (pEntry) pEntry->GetAddresses().AddChangesListener(pListener);
}

void CNetworkProvidersMap::RemoveChangesListener(INetworkConnectionsProvider* pProvider,
                                                 INetworkAddressChangesListener* pListener) {
  CStickyPtr<CNetworkRelatedEntities> pEntry = FindProvider(pProvider);
  if (pEntry) pEntry->GetAddresses().RemoveChangesListener(pListener);
}

void CNetworkProvidersMap::HandleAllNetworkAddressesAsNew(
    INetworkConnectionsProvider* pProvider, INetworkAddressChangesListener* pListener) {
  FUNC_STATE_ENTRY("NPM::CULA");
  CStickyPtr<CNetworkRelatedEntities> pEntry = FindProvider(pProvider);
  if (pEntry) pEntry->GetAddresses().HandleAllNetworkAddressesAsNew(pListener);
}

// ---- Datagram listeners ------------------------------------------------------------------

bool CNetworkProvidersMap::StartDatagramsListener(INetworkConnectionsProvider* pProvider,
                                                  const wchar_t* wszInterfaceName,
                                                  const char* szLocalAddress, int& iPort,
                                                  IPacketParser* pParser) {
  CStickyPtr<CNetworkRelatedEntities> pEntry = FindOrAddProvider(pProvider);
  // The entry is null only for a null provider; the call then fails and iPort keeps the caller's
  // value.
  return pEntry && pEntry->StartDatagramsListener(wszInterfaceName, szLocalAddress, iPort, pParser);
}

void CNetworkProvidersMap::StopDatagramListeners(INetworkConnectionsProvider* pProvider,
                                                 const wchar_t* wszInterfaceName,
                                                 const char* szLocalAddress, int iPort) {
  CStickyPtr<CNetworkRelatedEntities> pEntry = FindProvider(pProvider);
  if (pEntry) pEntry->StopDatagramListeners(wszInterfaceName, szLocalAddress, iPort);
}

bool CNetworkProvidersMap::FindOrAddPacketsReceiver(INetworkConnectionsProvider* pProvider,
                                                    const wchar_t* wszInterfaceName,
                                                    const char* szLocalAddress,
                                                    IPacketParser* pParser) {
  FUNC_STATE_ENTRY("NPM::FOAPR");
  CStickyPtr<CNetworkRelatedEntities> pEntry = FindOrAddProvider(pProvider);
  return pEntry && pEntry->FindOrAddPacketsReceiver(wszInterfaceName, szLocalAddress, pParser);
}

IPacketsSender* CNetworkProvidersMap::CreatePacketsSender(INetworkConnectionsProvider* pProvider,
                                                          const wchar_t* wszInterfaceName,
                                                          const char* szLocalAddress) {
  CStickyPtr<CNetworkRelatedEntities> pEntry = FindOrAddProvider(pProvider);
  return pEntry ? pEntry->CreatePacketsSender(wszInterfaceName, szLocalAddress) : nullptr;
}

int CNetworkProvidersMap::GetDatagramListeningPortForAddress(INetworkConnectionsProvider* pProvider,
                                                             const wchar_t* wszInterfaceName,
                                                             const char* szLocalAddress) {
  FUNC_STATE_ENTRY("NPM::GDLPFA");
  CStickyPtr<CNetworkRelatedEntities> pEntry = FindProvider(pProvider);
  return pEntry ? pEntry->GetDatagramListeningPortForAddress(wszInterfaceName, szLocalAddress) : 0;
}

void CNetworkProvidersMap::DisconnectPacketsReceiver(INetworkConnectionsProvider* pProvider) {
  CStickyPtr<CNetworkRelatedEntities> pEntry = FindProvider(pProvider);
  if (pEntry) pEntry->DisconnectPacketsReceiver();
}

// ---- Ending ------------------------------------------------------------------------------

void CNetworkProvidersMap::DisconnectEverything() {
  FUNC_STATE_ENTRY("NEV::DE");
  {
    // The snapshot has its own block, so its references are gone before the map is emptied. The
    // disconnects run without the map's lock.
    CNetworkEntitiesVector vEntities;
    CopyTo(vEntities);
    if (vEntities.empty()) return;
    for (CStickyPtr<CNetworkRelatedEntities>& pEntry : vEntities) pEntry->DisconnectEverything();
  }
  // Also drops a provider registered after the snapshot was taken; that entry is disconnected by
  // its destructor when its last reference goes.
  ReleaseNetworkEntities();
}

void CNetworkProvidersMap::ReleaseNetworkEntities() {
  CProvidersMap mapTaken;
  {
    CMutexProtection lock(m_mtxMap);
    mapTaken.swap(m_mapProviders);
  }
  // The entries go here, with no lock held.
}

void CNetworkProvidersMap::ReleaseAllResources() {
  ReleaseNetworkEntities();
  // Declared before the lock, so the logger is released after unlocking.
  CStickyPtr<IXMLLogger> pLogger;
  CMutexProtection lock(m_mtxMap);
  pLogger.Swap(m_pLogger);
}
