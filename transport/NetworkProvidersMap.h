// CNetworkProvidersMap: the registry of the network connection providers
// the messaging hub works with. For each provider it keeps the local
// addresses with their change listeners, the TCP server started on it and
// its datagram listeners (CNetworkRelatedEntities). A scheduled job,
// "Network Changes Test", rescans every provider's interfaces every 3 s;
// new and lost addresses are told to the listeners, and the conversations
// bound to a lost address are disconnected.
//
// Locks: the registry's lock guards only the map (and the logger and the
// conversations set); the test job's lock only the job's scheduling. Work
// is done on snapshots that hold references, so no lock of the registry is
// held while a listener, server or change listener is opened, closed or
// told, nor when an entry's last reference goes.
#pragma once

#include <map>

#include "core/Locks.h"
#include "core/MultipleLoggers.h"
#include "core/PredictedAllocator.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "transport/LocalAddressConnections.h"
#include "transport/NetworkRelatedEntities.h"

// A snapshot of the registry's entries, one reference each; up to three
// live inside the object. Neither copied nor moved.
class CNetworkEntitiesVector
    : public std::vector<CStickyPtr<CNetworkRelatedEntities>,
                         PredictedAllocator<CStickyPtr<CNetworkRelatedEntities>, 3>> {
 public:
  CNetworkEntitiesVector() { reserve(3); }
  CNetworkEntitiesVector(const CNetworkEntitiesVector&) = delete;
  CNetworkEntitiesVector& operator=(const CNetworkEntitiesVector&) = delete;
};

class CNetworkProvidersMap;

// The change test job of a registry. Counted: every queued job holds a
// reference until its time-arrived or abort callback has run, so a job the
// scheduler has already taken off its queue when the registry goes finds
// the registry detached and does nothing. Live objects are
// AutoDeleteThreadObjectImpl<CChangesTestTask>.
class CChangesTestTask : public IScheduledTask, public virtual ISticky {
 public:
  explicit CChangesTestTask(CNetworkProvidersMap* pMap);
  CChangesTestTask(const CChangesTestTask&) = delete;
  CChangesTestTask& operator=(const CChangesTestTask&) = delete;

  // Takes the queued job off the scheduler and queues it again after
  // llDelay microseconds (nothing once detached).
  void Reschedule(IScheduler* pScheduler, long long llDelay);
  // Forgets the registry, takes the queued job off and waits until a test
  // under way on another thread has ended. Not from inside a test.
  void Detach();

  // One test, then the next one a period after its end.
  void TimeArrived(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule) override;
  void Abort(IScheduler* pScheduler, void* pContext, int iParam) override;

 private:
  void Reschedule_Unprotected(IScheduler* pScheduler, long long llDelay) REQUIRES(m_mtxTask);

  CMutualExclusion m_mtxTask;
  CNetworkProvidersMap* m_pMap GUARDED_BY(m_mtxTask);
  // The scheduler the job is queued on.
  CStickyPtr<IScheduler> m_pScheduler GUARDED_BY(m_mtxTask);
  int m_iRunning GUARDED_BY(m_mtxTask);
  CWinEvent m_evNoneRunning;  // set while m_iRunning is 0
};

class CNetworkProvidersMap {
 public:
  // The delay between two change tests.
  static constexpr long long kChangesTestPeriod = 3000000;

  // bPerAddress: providers with an interface list get a datagram listener
  // per local address (fixed for the registry's life).
  explicit CNetworkProvidersMap(bool bPerAddress);
  // Takes the queued change test off its scheduler, waits for a test that
  // runs on another thread, then ReleaseAllResources. Not to be destroyed
  // from inside its own change test.
  ~CNetworkProvidersMap();
  CNetworkProvidersMap(const CNetworkProvidersMap&) = delete;
  CNetworkProvidersMap& operator=(const CNetworkProvidersMap&) = delete;

  bool IsPerAddress() const { return m_bPerAddress; }
  // The conversations disconnected when an address is lost, handed to the
  // providers registered from now on; not counted.
  void SetConnectionsSet(ILocalAddressConnections* pConnections);
  // Replaces the logger (counted), for the providers registered from now on.
  void SetLogger(IXMLLogger* pLogger);

  // ---- Providers ----
  // Registers the provider (and reads its addresses, telling nobody).
  void AddNetworkProvider(INetworkConnectionsProvider* pProvider);
  // Removes the provider's entry; when that was its last reference, its
  // server, datagram listeners and change listeners are disconnected.
  void ReleaseNetworkProvider(INetworkConnectionsProvider* pProvider);
  bool HasInterfaces();
  // The n-th provider (from 0, in map order) that has a TCP server; null
  // when there are fewer.
  INetworkConnectionsProvider* FindServerProvider(int n);
  // Holds the TCP server started on the provider, releasing the previous
  // one (registers the provider).
  void SetConnectionsServer(INetworkConnectionsProvider* pProvider, IDisconnectable* pServer);

  // ---- Change test ----
  // Takes the queued change test off the scheduler and queues it again
  // after llDelay microseconds: at most one is ever queued.
  void RescheduleChangesTest(IScheduler* pScheduler, long long llDelay);
  // One test: every provider with an interface list rescans; logs once when
  // any changed.
  void TestNetworkChanges();

  // ---- Change listeners ----
  // Adds the listener (one reference) to the provider's set (registers the
  // provider); it is not told of the present addresses.
  void AddChangesListener(INetworkConnectionsProvider* pProvider,
                          INetworkAddressChangesListener* pListener);
  void RemoveChangesListener(INetworkConnectionsProvider* pProvider,
                             INetworkAddressChangesListener* pListener);
  // Tells the listener of every present address of the provider as new.
  void HandleAllNetworkAddressesAsNew(INetworkConnectionsProvider* pProvider,
                                      INetworkAddressChangesListener* pListener);

  // ---- Datagram listeners ----
  // A listener on that address (null or empty: on every address when the
  // provider is served per address, else the default one). iPort: wanted in
  // (0 any), obtained out. Registers the provider. For every address: true
  // whatever the single starts gave; otherwise whether it started.
  bool StartDatagramsListener(INetworkConnectionsProvider* pProvider,
                              const wchar_t* wszInterfaceName, const char* szLocalAddress,
                              int& iPort, IPacketParser* pParser);
  // With an address: stops its listener when iPort is 0 or its port.
  // Without: every address's listener and automatic listening, or the
  // default listener.
  void StopDatagramListeners(INetworkConnectionsProvider* pProvider,
                             const wchar_t* wszInterfaceName, const char* szLocalAddress,
                             int iPort);
  // True when a listener for the address, the default listener or
  // automatic listening exists; otherwise starts one on any port and tells
  // whether it did. Registers the provider.
  bool FindOrAddPacketsReceiver(INetworkConnectionsProvider* pProvider,
                                const wchar_t* wszInterfaceName, const char* szLocalAddress,
                                IPacketParser* pParser);
  // A sender (count 0) on the socket of the address's listener, else of
  // the default one; null when there is neither. Registers the provider.
  IPacketsSender* CreatePacketsSender(INetworkConnectionsProvider* pProvider,
                                      const wchar_t* wszInterfaceName, const char* szLocalAddress);
  // The port of the address's listener, else of the default one, else 0.
  int GetDatagramListeningPortForAddress(INetworkConnectionsProvider* pProvider,
                                         const wchar_t* wszInterfaceName,
                                         const char* szLocalAddress);
  // Closes every datagram listener of the provider and turns automatic
  // listening off.
  void DisconnectPacketsReceiver(INetworkConnectionsProvider* pProvider);

  // ---- Ending ----
  // Every provider's server, datagram listeners and change listeners, then
  // ReleaseNetworkEntities.
  void DisconnectEverything();
  // Empties the map; the entries are released after its lock is given up.
  void ReleaseNetworkEntities();
  // ReleaseNetworkEntities, then the logger.
  void ReleaseAllResources();

 private:
  using CProvidersMap = std::map<INetworkConnectionsProvider*, CStickyPtr<CNetworkRelatedEntities>>;

  CStickyPtr<CNetworkRelatedEntities> FindProvider(INetworkConnectionsProvider* pProvider);
  CStickyPtr<CNetworkRelatedEntities> FindOrAddProvider(INetworkConnectionsProvider* pProvider);
  void CopyTo(CNetworkEntitiesVector& vEntities);
  CStickyPtr<IXMLLogger> GetLogger();

  const bool m_bPerAddress;

  CMutualExclusion m_mtxMap;
  CProvidersMap m_mapProviders GUARDED_BY(m_mtxMap);
  CStickyPtr<IXMLLogger> m_pLogger GUARDED_BY(m_mtxMap);
  ILocalAddressConnections* m_pConnections GUARDED_BY(m_mtxMap);

  const CStickyPtr<CChangesTestTask> m_pTestTask;
};
