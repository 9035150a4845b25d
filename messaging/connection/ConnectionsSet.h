// CConnectionsSet: every messaging connection context of the unit (accepted
// and outgoing TCP conversations, UDP packet sessions, push-messaging and
// outside-channel peers). The messaging hub owns one set and uses it to find
// the context of a connection, a datagram source, an index, a token or a
// push peer; to disconnect contexts by rule; to tick every context once a
// second; to fill the connections table; and to sum the traffic of all
// contexts. Registered probes hear the number of active conversations when
// it changes.
//
// Every member holds one reference. The set mutex guards the members, the
// counters and the sums. It is never held while a context ticks or
// disconnects: those operations work on a CMessagingContextsVector, a
// snapshot that holds its own reference to each context, so a context may
// leave the set (or a new one join) meanwhile. Lookups under the set mutex
// ask the contexts only short queries.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

#include "core/Locks.h"
#include "core/PredictedAllocator.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "transport/LocalAddressConnections.h"

// Told by the set when the number of active conversations changes.
class IActiveConnectionsCountProbe {
 public:
  virtual void HandleActiveConnectionsCount(int iCount) = 0;

 protected:
  ~IActiveConnectionsCountProbe() = default;
};

class CConnectionsSet;

// A snapshot of a set's contexts, each element holding one reference; up to
// five elements live inside the object, so the tick of a unit with few
// conversations allocates nothing. Not copyable or movable.
class CMessagingContextsVector
    : public std::vector<CMessagingConnnectionContext*,
                         PredictedAllocator<CMessagingConnnectionContext*, 5>> {
 public:
  // Every member of the set but pLeaveOut, taken under the set mutex.
  explicit CMessagingContextsVector(CConnectionsSet& set,
                                    CMessagingConnnectionContext* pLeaveOut = nullptr);
  ~CMessagingContextsVector();
  CMessagingContextsVector(const CMessagingContextsVector&) = delete;
  CMessagingContextsVector& operator=(const CMessagingContextsVector&) = delete;

  // Releases every element and empties the vector.
  void ReleaseAll();
  CConnectionsSet& GetSet() const { return m_set; }

 private:
  CConnectionsSet& m_set;
};

class CConnectionsSet : public ILocalAddressConnections {
 public:
  CConnectionsSet();
  // DisconnectAll; the probes are forgotten.
  ~CConnectionsSet();
  CConnectionsSet(const CConnectionsSet&) = delete;
  CConnectionsSet& operator=(const CConnectionsSet&) = delete;

  // ---- Membership ----
  // Gives the context the next connection index and holds a reference to
  // it; a context already in the set is left as it is.
  void AddConnectionContext(CMessagingConnnectionContext* pContext);
  // The same for a caller that holds the set mutex.
  void AddConnectionContext_Unprotected(CMessagingConnnectionContext* pContext) REQUIRES(m_mtxSet);
  // Takes the context out and gives up the set's reference; nothing for a
  // non-member.
  void ReleaseConnectionContext(CMessagingConnnectionContext* pContext);
  // The context's Disconnect, then ReleaseConnectionContext. The caller
  // holds a reference of its own.
  void Disconnect(CMessagingConnnectionContext* pContext);
  // When the object is a member: takes it out, disconnects it and gives up
  // the set's reference. Nothing for a non-member.
  void DisconnectIfMember(IDisconnectable* pObject);
  // Gives up every reference and empties the set (nothing is disconnected).
  void ReleaseAll();
  // Disconnects every member, then ReleaseAll.
  void DisconnectAll();
  // The listener told of every context that leaves (kept, not counted;
  // null: none). Given before the first member joins; it must outlive the
  // set or be taken back first.
  void SetLeaveListener(IConnectionLeaveListener* pListener) { m_pLeaveListener.store(pListener); }
  int GetNumConnections();

  // ---- Lookups: the context or null; a found context is also held by the
  // scope ----
  CMessagingConnnectionContext* FindContext(IConnection* pConnection, CStickyScope& scope);
  // The same for a caller that holds the set mutex.
  CMessagingConnnectionContext* FindContext_Unprotected(IConnection* pConnection,
                                                        CStickyScope& scope) REQUIRES(m_mtxSet);
  CMessagingConnnectionContext* FindContextByIndex(int iIndex, CStickyScope& scope);
  // By the context's local connection token.
  CMessagingConnnectionContext* GetContextByToken(uint32_t dwToken, CStickyScope& scope);
  // The first context with that accepted flag whose peer is ready.
  CMessagingConnnectionContext* FindClientServerContext(bool bAccepted, CStickyScope& scope);
  // The last context in set order whose VerifyContext accepts the source.
  CMessagingConnnectionContext* FindMatchingContext(INetworkConnectionsProvider* pProvider,
                                                    const wchar_t* wszInterfaceName,
                                                    const char* szLocalAddress,
                                                    const char* szRemoteAddress, int iTCPPort,
                                                    int iUDPPort, CStickyScope& scope);
  // Every context counts the datagram when it is its own; the last one that
  // took it is returned.
  CMessagingConnnectionContext* HandlePacketArrival(INetworkConnectionsProvider* pProvider,
                                                    const wchar_t* wszInterfaceName,
                                                    const char* szLocalAddress,
                                                    const char* szRemoteAddress, int iUDPPort,
                                                    int iSize, CStickyScope& scope);
  CMessagingConnnectionContext* GetFCMConnectionContext(const char* szID1, const char* szID2,
                                                        CStickyScope& scope);
  // The outside channel's context, created, set up and added when missing.
  CMessagingConnnectionContext* FindOrAddExternalConnectionContext(
      IMessagingProtocolManagement* pHub, IXMLLogger* pLogger, IBinaryMessageWriter* pWriter,
      CStickyScope& scope);
  // A push peer's context, created, added and its client conversation
  // scheduled when missing. With iMaxContexts >= 0 a new one is added only
  // while fewer push contexts are in the set (counted and added under one
  // lock, so simultaneous requests never pass the cap). False when missing
  // and refused.
  bool FindOrAddFCMConnectionContext(IMessagingProtocolManagement* pHub, IXMLLogger* pLogger,
                                     const char* szID1, const char* szID2,
                                     int iMaxContexts = -1);

  // ---- Disconnection rules (each returns the number disconnected) ----
  // Every context but pKeep whose interface priority is at least iPriority
  // and that serves the remote address and ports on that provider.
  int DisconnectByPriority(INetworkConnectionsProvider* pProvider, int iPriority,
                           const char* szRemoteAddress, int iTCPPort, int iUDPPort,
                           CMessagingConnnectionContext* pKeep);
  // Every context of the provider on that local address (the address was lost).
  int DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider,
                               const char* szLocalAddress) override;
  // Every context whose accepted flag equals bAccepted.
  int DisconnectIfServer(bool bAccepted);
  // Disconnects every context of the provider; they stay members until the
  // tick finds them no longer in use.
  void DisconnectFromNetworkProvider(INetworkConnectionsProvider* pProvider);

  // ---- Other operations ----
  void HandleDeviceDisconnection(int iDeviceID);
  // True when any context has a message packet waiting for acknowledgement.
  bool IsExpectingNetworkInput();
  // True, with the percent, for the first context in set order that is
  // receiving the content of the request of that context id (its own index,
  // or the "context_id" of its URL). A context whose conversation another
  // thread holds (it is reading) is passed over this time: the asker holds
  // its own conversation mutex and must not wait for another's.
  bool GetHTTPDownloadProgress(int iContextID, int& iPercent);
  // Appends each context's state lines while each writes some; returns the
  // total length written. Waits for no context's lock (see the context's
  // ReportState).
  int ReportState(char* szBuffer, int iSize);
  // With no array: the number of contexts. Otherwise one row per context in
  // set order, at most iMax; returns the rows filled.
  int GetConnectionEntries(SConnectionEntry* pRows, int iMax);
  void StartConnectionTimers();
  void StopConnectionTimers();
  // Closes every context's period and sums the last periods.
  void HandleSummaryPeriodComplete();
  void GetReceivedSummary(int64_t& llBytes, int64_t& llPackets, int32_t& iPeriodBytes,
                          int32_t& iPeriodPackets);
  void GetSentSummary(int64_t& llBytes, int64_t& llPackets, int32_t& iPeriodBytes,
                      int32_t& iPeriodPackets);
  // Probes are not reference counted; each is held once. Called while the
  // hub is set up and torn down, not while a tick runs.
  void RegisterActiveConnectionsCountProbe(IActiveConnectionsCountProbe* pProbe);
  void UnregisterActiveConnectionsCountProbe(IActiveConnectionsCountProbe* pProbe);

  // The hub's once-a-second tick: ticks every context from a snapshot and
  // releases the contexts that ended.
  enum ESetTickResult : int { STR_NONE_RELEASED = 1, STR_CONTEXT_RELEASED = 2 };
  ESetTickResult OneSecondPassed();

  // Inspection.
  int GetActiveCount();
  int GetLastConnectionIndex();

 private:
  friend class CMessagingContextsVector;
  // Disconnects the snapshot members that the rule selects.
  template <class TRule>
  int DisconnectSelected(TRule rule);

  // Guards every member below.
  CMutualExclusion m_mtxSet;
  std::set<CMessagingConnnectionContext*> m_setContexts GUARDED_BY(m_mtxSet);
  int64_t m_llReceivedBytes GUARDED_BY(m_mtxSet);
  int64_t m_llReceivedPackets GUARDED_BY(m_mtxSet);
  int64_t m_llSentBytes GUARDED_BY(m_mtxSet);
  int64_t m_llSentPackets GUARDED_BY(m_mtxSet);
  int32_t m_iLastConnectionIndex GUARDED_BY(m_mtxSet);
  int32_t m_iPeriodReceivedBytes GUARDED_BY(m_mtxSet);
  int32_t m_iPeriodReceivedPackets GUARDED_BY(m_mtxSet);
  int32_t m_iPeriodSentBytes GUARDED_BY(m_mtxSet);
  int32_t m_iPeriodSentPackets GUARDED_BY(m_mtxSet);
  int32_t m_iActiveCount GUARDED_BY(m_mtxSet);
  std::set<IActiveConnectionsCountProbe*> m_setProbes GUARDED_BY(m_mtxSet);
  std::atomic<IConnectionLeaveListener*> m_pLeaveListener{nullptr};

  // A context is out of the set: the listener hears of it, then the set's
  // reference goes (the last one may go here).
  void ContextLeft(CMessagingConnnectionContext* pContext);
};
