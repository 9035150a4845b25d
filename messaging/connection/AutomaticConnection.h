// CAutomaticConnection keeps one server reachable over whichever links the
// unit has. For every local address that comes up on its provider's
// interfaces it opens an outgoing messaging context from that address to the
// server; as the contexts connect and disconnect it keeps, drops or replaces
// them by the priority of their interfaces (smaller is better), so that the
// unit stays on the most preferred link that works and moves when a better
// one comes up or the current one fails. It also answers its contexts which
// of them is best to send on now.
//
// The hub makes one per server connection, fills it, registers it as a
// change listener of the provider and replays the present addresses to it.
//
// Threads and locks: addresses are told by the registry's change test and by
// the hub's replays; the contexts tell their state on the threads that run
// them, with their conversation mutex held. The state mutex guards the sets,
// map and settings and is never held while a context, the connections set,
// the probe or the hub is called; the reports mutex keeps each change of the
// connected state together with the probe's report of it, so the probe hears
// them in order; the opening mutex lets one thread at a time look an address
// up and open its context. A replay asked for while a context
// tells of its disconnection runs as a job of the hub's sending scheduler:
// that context's conversation mutex is held by the caller, and the replay
// looks through every context of the set.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/MultipleLoggers.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "messaging/connection/ConnectionFormat.h"
#include "messaging/connection/ConnectionsSet.h"
#include "messaging/connection/HubInterfaces.h"
#include "records/ConnectionParameters.h"  // ENetworkInterfaceUtilizationPolicy
#include "records/MonitorIdentification.h"
#include "records/ServerConnections.h"  // SSocialNetwork1ConnectionParams
#include "records/SharedEnumerations.h"  // ETransportLayerProtocol
#include "transport/NetworkInterfaces.h"

// The connection indices of the contexts that are connected. Not locked:
// its owner guards it.
class CConnectionIndicesSet {
 public:
  void AddConnection(CMessagingConnnectionContext* pContext);
  // How many were removed (0 or 1).
  int RemoveConnection(CMessagingConnnectionContext* pContext);
  bool Find(CMessagingConnnectionContext* pContext) const;
  int GetCount() const { return static_cast<int>(m_setIndices.size()); }
  bool IsEmpty() const { return m_setIndices.empty(); }
  // Looks each index up in the set, disconnects that context through the
  // set and empties this one. Call with the owner's lock released.
  void Disconnect(CConnectionsSet& set);
  // Empties this one into vIndices.
  void TakeAll(std::vector<int>& vIndices);
  // Forgets the indices the set no longer holds.
  void Prune(CConnectionsSet& set);

 private:
  std::set<int> m_setIndices;
};

// Local address text -> the connected context on it, each held with one
// reference. Not locked: its owner guards it.
class CLocalAddressConnectionMap {
 public:
  using CEntries = std::vector<CStickyPtr<CMessagingConnnectionContext>>;

  // Replaces an entry of that address; the replaced context goes to
  // replaced (released by the caller with the lock given up).
  void Set(const std::string& sAddress, CMessagingConnnectionContext* pContext,
           CStickyPtr<CMessagingConnnectionContext>& replaced);
  // Takes the entry of that address out into taken; false when none.
  bool Take(const std::string& sAddress, CStickyPtr<CMessagingConnnectionContext>& taken);
  // Takes the entry that holds this context out; false when none.
  bool TakeContext(CMessagingConnnectionContext* pContext,
                   CStickyPtr<CMessagingConnnectionContext>& taken);
  // Every context in address order, each with a reference of its own.
  void Snapshot(CEntries& vContexts) const;
  // Empties the map into vContexts.
  void TakeAll(CEntries& vContexts);
  int GetCount() const { return static_cast<int>(m_mapContexts.size()); }

  // Over a snapshot, asked with no lock held. The most available context
  // (see the .cpp), null for an empty list.
  static CMessagingConnnectionContext* GetMostAvailableContext(const CEntries& vContexts);
  // Mean of the saturations within 0..1; -1.0 when none is.
  static double GetAverageQueueSaturation(const CEntries& vContexts);
  // Smallest output queue delay (microseconds); 0 for an empty list.
  static long long GetShortestOutputQueueDelayTime(const CEntries& vContexts);

 private:
  std::map<std::string, CStickyPtr<CMessagingConnnectionContext>> m_mapContexts;
};

class CAutomaticConnection : public IConnectionProbe,
                             public INetworkAddressChangesListener,
                             public IHasPreferredConnectionContext {
 public:
  // Made as AutoDeleteThreadObjectImpl<CAutomaticConnection> with a count of 0.
  CAutomaticConnection();
  CAutomaticConnection(const CAutomaticConnection&) = delete;
  CAutomaticConnection& operator=(const CAutomaticConnection&) = delete;

  // ---- Filled by the hub before it registers the object ----
  // Counted swaps.
  void SetProtocol(IMessagingProtocolManagement* pHub);
  void SetConnectionProbe(IConnectionProbe* pProbe);
  // The hub's logger (counted); null logs nothing.
  void SetLogger(IXMLLogger* pLogger);
  // The hub's set of contexts; not counted: the hub's set outlives this object.
  void SetConnectionsSet(CConnectionsSet* pSet);
  // The provider whose addresses are followed; providers live for the run.
  void SetNetworkProvider(INetworkConnectionsProvider* pProvider);
  INetworkConnectionsProvider* GetNetworkProvider();
  // An own copy (null clears it) that each new context presents.
  void SetMonitorIdentification(const CMonitorIdentification* pIdentification);
  // The server: host name or dotted address, and its ports.
  void SetServer(const char* szAddress, int iTCPPort, int iUDPPort);
  // TLP_TCP, TLP_ANY (UDP with the loss-less stream) or TLP_UDP (plain packets).
  void SetTransport(ETransportLayerProtocol eTransport);
  // The format of the TCP contexts.
  void SetConnectionFormat(EConnectionFormat eFormat);
  void SetSecure(bool bSecure);
  void SetUtilizationPolicy(ENetworkInterfaceUtilizationPolicy ePolicy);
  // The web request parameters every TCP context gets.
  void SetRequestParameters(const SSocialNetwork1ConnectionParams& params);

  // ---- IConnectionProbe: a context of this object connected or disconnected ----
  void HandleConnectionStateChange(CMessagingConnnectionContext* pContext,
                                   const char* szLocalAddress, int iPriority,
                                   bool bConnected) override;

  // ---- IHasPreferredConnectionContext ----
  // With fewer than two connected contexts: pContext, the scope untouched.
  // Otherwise the most available connected context, held by the scope.
  CMessagingConnnectionContext* GetPreferredConnectionContext(CMessagingConnnectionContext* pContext,
                                                              CStickyScope& scope) override;
  double GetAverageQueueSaturation() override;
  long long GetShortestOutputQueueDelayTime() override;
  // The number of connected contexts (entries of the local address map).
  int GetConnectionsCount();

  // ---- INetworkAddressChangesListener ----
  // Leaves the provider's change listeners, disconnects every context it
  // opened (connected or still trying), forgets the probe, the hub and the identification. Once is
  // enough; later calls do nothing.
  void Disconnect() override;
  void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider,
                               const wchar_t* wszInterfaceName, ENetworkInterfaceType eType,
                               int iPriority, const char* szAddress) override;
  void HandleNetworkAddressLoss(INetworkConnectionsProvider* pProvider,
                                const wchar_t* wszInterfaceName, ENetworkInterfaceType eType,
                                int iPriority, const char* szAddress) override;

  // ---- Inspection ----
  // -1 while nothing is connected.
  int GetCurrentPriority();
  bool IsConnectedContext(CMessagingConnnectionContext* pContext);

 protected:
  ~CAutomaticConnection() override;

 private:
  // What a new context is made from, copied under the lock.
  struct SSettings {
    CStickyPtr<IMessagingProtocolManagement> pHub;
    CStickyPtr<IXMLLogger> pLogger;
    CConnectionsSet* pSet = nullptr;
    INetworkConnectionsProvider* pProvider = nullptr;
    std::unique_ptr<CMonitorIdentification> pIdentification;
    std::string sServer;
    int iTCPPort = 0;
    int iUDPPort = 0;
    ETransportLayerProtocol eTransport = TLP_TCP;
    EConnectionFormat eFormat = CF_VRX_BIN;
    bool bSecure = false;
    bool bHasRequestParameters = false;
    SSocialNetwork1ConnectionParams requestParameters;
    ENetworkInterfaceUtilizationPolicy ePolicy = NIUP_PRIORITIZE;
  };
  void CopySettings(SSettings& settings);

  // Makes, sets up and starts a context from the address; false when none
  // was added to the set.
  bool OpenContext(const SSettings& settings, const wchar_t* wszInterfaceName,
                   ENetworkInterfaceType eType, int iPriority, const char* szAddress);
  void ReplayAddresses();
  void ScheduleReplay();
  void TimeToReplayAddresses(IScheduler* pScheduler, void* pContext, int iParam,
                             bool& bReschedule);
  void AbortReplay(IScheduler* pScheduler, void* pContext, int iParam);
  // Disconnects a context whose conversation mutex this thread may hold
  // (the context that is telling of its state).
  static void DisconnectContext(CConnectionsSet* pSet, CMessagingConnnectionContext* pContext);
  // Logs with "Interface" (when given) or else "Source Address", and
  // "Target Address".
  void LogWithAddresses(IXMLLogger* pLogger, IBaseLogger::Severity eSeverity,
                        const wchar_t* wszText, const wchar_t* wszInterfaceName,
                        const char* szLocalAddress, const std::string& sServer,
                        const std::function<void(CXMLLogMessage&)>& fnMore);

  // Held while an address is looked up and its context opened, so that two
  // threads telling the same address (a change test and a replay) open one
  // context. Taken before any conversation mutex, never inside one.
  CMutualExclusion m_mtxOpening;
  // Held across a change of the connected state and the probe's report of
  // it, so that the probe hears the changes in their order. Taken after a
  // context's conversation mutex and before m_mtxState; nothing but the
  // probe is called under it.
  CMutualExclusion m_mtxReports;
  CMutualExclusion m_mtxState;
  CStickyPtr<IMessagingProtocolManagement> m_pHub GUARDED_BY(m_mtxState);
  CStickyPtr<IConnectionProbe> m_pProbe GUARDED_BY(m_mtxState);
  CStickyPtr<IXMLLogger> m_pLogger GUARDED_BY(m_mtxState);
  CConnectionsSet* m_pSet GUARDED_BY(m_mtxState);
  INetworkConnectionsProvider* m_pProvider GUARDED_BY(m_mtxState);
  std::unique_ptr<CMonitorIdentification> m_pIdentification GUARDED_BY(m_mtxState);
  std::string m_sServer GUARDED_BY(m_mtxState);
  int m_iTCPPort GUARDED_BY(m_mtxState);
  int m_iUDPPort GUARDED_BY(m_mtxState);
  ETransportLayerProtocol m_eTransport GUARDED_BY(m_mtxState);
  EConnectionFormat m_eFormat GUARDED_BY(m_mtxState);
  bool m_bSecure GUARDED_BY(m_mtxState);
  bool m_bHasRequestParameters GUARDED_BY(m_mtxState);
  SSocialNetwork1ConnectionParams m_RequestParameters GUARDED_BY(m_mtxState);
  ENetworkInterfaceUtilizationPolicy m_ePolicy GUARDED_BY(m_mtxState);
  CConnectionIndicesSet m_Connected GUARDED_BY(m_mtxState);
  // Every context this object opened that may still be in the set: those
  // still trying go with the object too.
  CConnectionIndicesSet m_Opened GUARDED_BY(m_mtxState);
  CLocalAddressConnectionMap m_mapLocal GUARDED_BY(m_mtxState);
  int m_iCurrentPriority GUARDED_BY(m_mtxState);
  bool m_bDisconnected GUARDED_BY(m_mtxState);
  // The replay job (holds a reference while pending) and the scheduler it is on.
  CStickyPtr<IScheduler> m_pReplayScheduler GUARDED_BY(m_mtxState);
  bool m_bReplayPending GUARDED_BY(m_mtxState);
  CScheduledTaskMethod<CAutomaticConnection> m_stReplay{
      this, &CAutomaticConnection::TimeToReplayAddresses, &CAutomaticConnection::AbortReplay};
};
