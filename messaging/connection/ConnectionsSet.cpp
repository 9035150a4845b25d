// CConnectionsSet: membership, lookups, disconnection rules, the
// once-a-second tick of every context, the connections table and the
// traffic sums (see ConnectionsSet.h).
#include "messaging/connection/ConnectionsSet.h"

#include <cstring>
#include <vector>

#include "core/FunctionState.h"

// ---- Snapshot -------------------------------------------------------------------------------------

CMessagingContextsVector::CMessagingContextsVector(CConnectionsSet& set,
                                                   CMessagingConnnectionContext* pLeaveOut)
    : m_set(set) {
  // The set mutex is held just for the copy. Each entry carries its own reference, so a context
  // that leaves the set while the caller walks the snapshot stays alive until ReleaseAll.
  CMutexProtection lock(set.m_mtxSet);
  // With the room reserved, push_back has nothing to allocate and cannot throw between AddRef and
  // the store, which would lose a reference.
  reserve(set.m_setContexts.size());
  for (CMessagingConnnectionContext* pContext : set.m_setContexts) {
    // A null pLeaveOut leaves nobody out, because the set refuses null members.
    if (pContext == pLeaveOut) continue;
    pContext->AddRef();
    push_back(pContext);
  }
}

CMessagingContextsVector::~CMessagingContextsVector() { ReleaseAll(); }

// Gives back the reference taken for each entry; a context may be destroyed here. The clear()
// matters because the destructor calls this again after an explicit call and must find nothing
// left to release.
void CMessagingContextsVector::ReleaseAll() {
  for (CMessagingConnnectionContext* pContext : *this) pContext->Release();
  clear();
}

// ---- Construction -------------------------------------------------------------------------------

CConnectionsSet::CConnectionsSet()
    : m_llReceivedBytes(0),
      m_llReceivedPackets(0),
      m_llSentBytes(0),
      m_llSentPackets(0),
      m_iLastConnectionIndex(0),
      m_iPeriodReceivedBytes(0),
      m_iPeriodReceivedPackets(0),
      m_iPeriodSentBytes(0),
      m_iPeriodSentPackets(0),
      m_iActiveCount(0) {}

// The conversations are ended while the object is still whole, since a context that disconnects
// may call back through the hub. The probes are held as plain pointers without a reference, so
// they are forgotten here, not deleted.
CConnectionsSet::~CConnectionsSet() {
  FUNC_STATE_ENTRY("CS::~");
  DisconnectAll();
  CMutexProtection lock(m_mtxSet);
  m_setProbes.clear();
}

// ---- Membership -----------------------------------------------------------------------------------

void CConnectionsSet::AddConnectionContext(CMessagingConnnectionContext* pContext) {
  CMutexProtection lock(m_mtxSet);
  AddConnectionContext_Unprotected(pContext);
}

// Numbers and inserts a context; the caller holds the set mutex, so that a search and the add that
// follows it can form one step. The counter starts at 0 and a removal does not turn it back: three
// contexts get 1, 2 and 3, and if 2 leaves, the next one gets 4. A refused null or duplicate uses
// up no number.
void CConnectionsSet::AddConnectionContext_Unprotected(CMessagingConnnectionContext* pContext) {
  m_mtxSet.AssertHeld();
  // A second add would hold a reference that no removal gives back.
  if (!pContext || m_setContexts.count(pContext) != 0) return;
  ++m_iLastConnectionIndex;
  pContext->AddRef();
  // The index is set before the insert, and both happen under the mutex, so a lookup by index does
  // not meet a member without its number.
  pContext->SetConnectionIndex(m_iLastConnectionIndex);
  m_setContexts.insert(pContext);
}

void CConnectionsSet::ReleaseConnectionContext(CMessagingConnnectionContext* pContext) {
  bool bMember;
  {
    CMutexProtection lock(m_mtxSet);
    // When two threads remove the same context, erase reports success to one of them only, so the
    // set's single reference is given back once and the listener is told once.
    bMember = m_setContexts.erase(pContext) != 0;
  }
  // The last reference may go here: the context is destroyed outside the lock.
  if (bMember) ContextLeft(pContext);
}

// Final step of a removal. The caller has already taken the context out of the set and holds no
// set mutex, because the listener may call back and Release may destroy the context. The listener
// therefore comes first, while the pointer is still valid. It is loaded once, so the null test and
// the call use the same pointer.
void CConnectionsSet::ContextLeft(CMessagingConnnectionContext* pContext) {
  if (IConnectionLeaveListener* pListener = m_pLeaveListener.load()) pListener->ClientDisconnected(pContext);
  pContext->Release();
}

// Ends a conversation and then takes its context out of the set. The conversation is ended even
// when the context is not a member; only the removal depends on membership. The caller needs its
// own reference, as DisconnectSelected has through its snapshot, since another thread may remove
// the context meanwhile.
void CConnectionsSet::Disconnect(CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("CS::Dis");
  CMessagingConnnectionContext* pmccContext = pContext;
  FUNC_STATE_PARAM(pmccContext);
  if (!pContext) return;
  {
    // Like every other event of the conversation, its end runs under the
    // conversation mutex: a tick or input on another thread sees it whole.
    CMutexProtection conversation(pContext->GetConversationMutex());
    pContext->Disconnect();
  }
  // Comes after the block above has let go of the conversation mutex: the release may destroy the
  // context, and the mutex with it.
  ReleaseConnectionContext(pContext);
}

// Takes the context out of the set first and disconnects it afterwards, the reverse of Disconnect,
// so lookups no longer find it while it ends. pObject is only compared by address and not called
// through, so a pointer that belongs to no member has no effect.
void CConnectionsSet::DisconnectIfMember(IDisconnectable* pObject) {
  FUNC_STATE_ENTRY("CS::DIM");
  if (!pObject) return;
  CMessagingConnnectionContext* pFound = nullptr;
  {
    CMutexProtection lock(m_mtxSet);
    for (auto it = m_setContexts.begin(); it != m_setContexts.end(); ++it) {
      // Both sides must be IDisconnectable pointers: with several base classes the address of a
      // base part can differ from that of the context. The cast names ILink as the path to that
      // base.
      if (static_cast<IDisconnectable*>(static_cast<ILink*>(*it)) == pObject) {
        pFound = *it;
        // No Release goes with this erase: the set's reference passes to pFound. The loop must
        // stop here because the iterator is no longer valid.
        m_setContexts.erase(it);
        break;
      }
    }
  }
  if (!pFound) return;
  // The set's reference keeps it alive through its own disconnection.
  {
    CMutexProtection conversation(pFound->GetConversationMutex());
    pFound->Disconnect();
  }
  // ReleaseConnectionContext would not do here: the context is already out of the set, so its
  // erase would find nothing and the reference would be kept for good.
  ContextLeft(pFound);
}

void CConnectionsSet::ReleaseAll() {
  std::set<CMessagingConnnectionContext*> setFormer;
  {
    CMutexProtection lock(m_mtxSet);
    // The swap empties the set in one step under the mutex. The former members are then handled
    // without it, so a listener can call the set again and already finds it empty.
    setFormer.swap(m_setContexts);
  }
  for (CMessagingConnnectionContext* pContext : setFormer) ContextLeft(pContext);
}

void CConnectionsSet::DisconnectAll() {
  FUNC_STATE_ENTRY("CS::DA");
  {
    // Disconnect changes the set, so the loop walks a snapshot. The block drops the snapshot's
    // references before ReleaseAll removes whatever has joined since.
    CMessagingContextsVector vContexts(*this);
    for (CMessagingConnnectionContext* pContext : vContexts) Disconnect(pContext);
  }
  ReleaseAll();
}

int CConnectionsSet::GetNumConnections() {
  CMutexProtection lock(m_mtxSet);
  return static_cast<int>(m_setContexts.size());
}

// ---- Lookups ----------------------------------------------------------------------------------------

namespace {

// Ties the found context to the caller's scope. The lookups that walk the set itself do this
// before they let go of the set mutex; after that another thread could remove the context and drop
// the last reference. The returned pointer is meant for use while the scope lives.
CMessagingConnnectionContext* Hold(CMessagingConnnectionContext* pContext, CStickyScope& scope) {
  scope.Assign(pContext);
  return pContext;
}

}  // namespace

CMessagingConnnectionContext* CConnectionsSet::FindContext(IConnection* pConnection,
                                                           CStickyScope& scope) {
  CMutexProtection lock(m_mtxSet);
  return FindContext_Unprotected(pConnection, scope);
}

CMessagingConnnectionContext* CConnectionsSet::FindContext_Unprotected(IConnection* pConnection,
                                                                       CStickyScope& scope) {
  FUNC_STATE_ENTRY("CS::FCU");
  // For callers that already hold the set mutex; FindContext is the same search with the lock
  // taken.
  m_mtxSet.AssertHeld();
  for (CMessagingConnnectionContext* pContext : m_setContexts)
    if (pContext->IsOwnConnection(pConnection)) return Hold(pContext, scope);
  return nullptr;
}

CMessagingConnnectionContext* CConnectionsSet::FindContextByIndex(int iIndex, CStickyScope& scope) {
  // Removal does not free an index for reuse, so the index of a context that has left gives null
  // and not some newer context.
  CMutexProtection lock(m_mtxSet);
  for (CMessagingConnnectionContext* pContext : m_setContexts)
    if (pContext->GetConnectionIndex() == iIndex) return Hold(pContext, scope);
  return nullptr;
}

CMessagingConnnectionContext* CConnectionsSet::GetContextByToken(uint32_t dwToken,
                                                                 CStickyScope& scope) {
  CMutexProtection lock(m_mtxSet);
  for (CMessagingConnnectionContext* pContext : m_setContexts)
    if (pContext->GetLocalConnectionToken() == dwToken) return Hold(pContext, scope);
  return nullptr;
}

CMessagingConnnectionContext* CConnectionsSet::FindClientServerContext(bool bAccepted,
                                                                       CStickyScope& scope) {
  // Several contexts may qualify. The set is ordered by pointer, so the one returned is neither
  // the oldest nor the newest by rule. A context whose peer is not ready is passed over.
  CMutexProtection lock(m_mtxSet);
  for (CMessagingConnnectionContext* pContext : m_setContexts)
    if (pContext->IsAccepted() == bAccepted && pContext->IsPeerReady()) return Hold(pContext, scope);
  return nullptr;
}

CMessagingConnnectionContext* CConnectionsSet::FindMatchingContext(
    INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
    const char* szLocalAddress, const char* szRemoteAddress, int iTCPPort, int iUDPPort,
    CStickyScope& scope) {
  FUNC_STATE_ENTRY("CS::FMC");
  // The addresses belong to each conversation (the hub changes them under
  // its mutex), so they are compared from a snapshot under that mutex.
  CMessagingContextsVector vContexts(*this);
  // The loop does not stop at a match, so the last matching context in the set's order is
  // returned. Each conversation mutex is released before the next one is taken.
  CMessagingConnnectionContext* pFound = nullptr;
  for (CMessagingConnnectionContext* pContext : vContexts) {
    CMutexProtection conversation(pContext->GetConversationMutex());
    if (pContext->VerifyContext(pProvider, wszInterfaceName, szLocalAddress, szRemoteAddress,
                                iTCPPort, iUDPPort))
      pFound = pContext;
  }
  // The snapshot still holds its references while the scope takes the context, so pFound cannot
  // vanish in between. It may have left the set by now, though.
  return pFound ? Hold(pFound, scope) : nullptr;
}

CMessagingConnnectionContext* CConnectionsSet::HandlePacketArrival(
    INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
    const char* szLocalAddress, const char* szRemoteAddress, int iUDPPort, int iSize,
    CStickyScope& scope) {
  FUNC_STATE_ENTRY("CS::HPA");
  // Each context counts the datagram under its conversation mutex, so the
  // set mutex is not held meanwhile.
  CMessagingContextsVector vContexts(*this);
  // With two matching contexts, both count the iSize bytes and the later one in the set's order is
  // returned.
  CMessagingConnnectionContext* pFound = nullptr;
  // Every matching context counts the datagram, not only the first.
  for (CMessagingConnnectionContext* pContext : vContexts) {
    if (pContext->HandlePacketArrival(pProvider, wszInterfaceName, szLocalAddress,
                                      szRemoteAddress, iUDPPort, iSize))
      pFound = pContext;
  }
  return pFound ? Hold(pFound, scope) : nullptr;
}

CMessagingConnnectionContext* CConnectionsSet::GetFCMConnectionContext(const char* szID1,
                                                                       const char* szID2,
                                                                       CStickyScope& scope) {
  // The set may change on another thread while it is walked: the mutex is
  // taken here as for every other lookup.
  CMutexProtection lock(m_mtxSet);
  for (CMessagingConnnectionContext* pContext : m_setContexts)
    if (pContext->IsFCMContext(szID1, szID2)) return Hold(pContext, scope);
  return nullptr;
}

CMessagingConnnectionContext* CConnectionsSet::FindOrAddExternalConnectionContext(
    IMessagingProtocolManagement* pHub, IXMLLogger* pLogger, IBinaryMessageWriter* pWriter,
    CStickyScope& scope) {
  FUNC_STATE_ENTRY("CS::FOAECC");
  {
    // First of two searches: the usual case, where the context exists, ends here without creating
    // anything.
    CMutexProtection lock(m_mtxSet);
    for (CMessagingConnnectionContext* pContext : m_setContexts)
      if (pContext->IsExternalMessagingContext(pWriter)) return Hold(pContext, scope);
  }
  // Set up outside the set mutex (it asks the hub); added only when no other
  // thread added one for the same writer meanwhile.
  CStickyScope created(new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>());
  CMessagingConnnectionContext* pNew = created.GetAs<CMessagingConnnectionContext>();
  {
    CMutexProtection conversation(pNew->GetConversationMutex());
    pNew->SetExternalMessagingContextParameters(pHub, pLogger, pWriter);
  }
  // The second search and the add share one lock, so two threads cannot both add a context for the
  // same writer. The thread that comes second returns the other's context and its own new one is
  // dropped. The lock is declared after "created" and so is released first, which lets the unused
  // context go outside the set mutex.
  CMutexProtection lock(m_mtxSet);
  for (CMessagingConnnectionContext* pContext : m_setContexts)
    if (pContext->IsExternalMessagingContext(pWriter)) return Hold(pContext, scope);
  AddConnectionContext_Unprotected(pNew);
  return Hold(pNew, scope);
}

bool CConnectionsSet::FindOrAddFCMConnectionContext(IMessagingProtocolManagement* pHub,
                                                    IXMLLogger* pLogger, const char* szID1,
                                                    const char* szID2, int iMaxContexts) {
  // Returns true when a context for the two IDs exists or was added, and false only when the limit
  // forbids a new one. It searches twice for the same reason as
  // FindOrAddExternalConnectionContext.
  FUNC_STATE_ENTRY("CS::FOAFCMCC");
  {
    CMutexProtection lock(m_mtxSet);
    for (CMessagingConnnectionContext* pContext : m_setContexts)
      if (pContext->IsFCMContext(szID1, szID2)) return true;
  }
  CStickyScope created(new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>());
  CMessagingConnnectionContext* pNew = created.GetAs<CMessagingConnnectionContext>();
  {
    CMutexProtection conversation(pNew->GetConversationMutex());
    pNew->SetFCMContextParameters(pHub, pLogger, szID1, szID2);
  }
  {
    CMutexProtection lock(m_mtxSet);
    int iPush = 0;
    for (CMessagingConnnectionContext* pContext : m_setContexts) {
      // Found again under the adding lock: this returns before the limit is tested, so an existing
      // context gives true even when the limit is reached.
      if (pContext->IsFCMContext(szID1, szID2)) return true;
      if (pContext->GetFormat() == CF_FCM) ++iPush;
    }
    // Tested after the loop because the count is complete only then. A negative iMaxContexts means
    // no limit and 0 refuses every new context. With a limit of 2, one CF_FCM context present lets
    // a second in, and two present refuse a third.
    if (iMaxContexts >= 0 && iPush >= iMaxContexts) return false;
    AddConnectionContext_Unprotected(pNew);
  }
  // Only the context that really joined is started, and with the set mutex already released.
  // "created" still keeps it alive if another thread removes it at once.
  pNew->ScheduleStartClientConversation();
  return true;
}

// ---- Disconnection rules ----------------------------------------------------------------------------

template <class TRule>
int CConnectionsSet::DisconnectSelected(TRule rule) {
  // The rule runs on a snapshot without the set mutex, so it may take the conversation mutex. That
  // lock ends with the rule; Disconnect then takes the mutex itself. The count is of contexts the
  // rule chose, including one that another thread removed in the meantime.
  CMessagingContextsVector vContexts(*this);
  int iCount = 0;
  for (CMessagingConnnectionContext* pContext : vContexts) {
    if (!rule(pContext)) continue;
    Disconnect(pContext);
    ++iCount;
  }
  return iCount;
}

int CConnectionsSet::DisconnectByPriority(INetworkConnectionsProvider* pProvider, int iPriority,
                                          const char* szRemoteAddress, int iTCPPort, int iUDPPort,
                                          CMessagingConnnectionContext* pKeep) {
  FUNC_STATE_ENTRY("CS::DBP");
  FUNC_STATE_PARAM(iPriority);
  return DisconnectSelected([&](CMessagingConnnectionContext* pContext) {
    // The tests that need no conversation mutex come first. Contexts at or above iPriority go on
    // to the address check: with iPriority 2, those of priority 2 and 3 are compared and one of
    // priority 1 stays.
    if (pContext == pKeep || pContext->GetInterfacePriority() < iPriority) return false;
    CMutexProtection conversation(pContext->GetConversationMutex());
    return pContext->VerifyContext(pProvider, nullptr, nullptr, szRemoteAddress, iTCPPort,
                                   iUDPPort);
  });
}

int CConnectionsSet::DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider,
                                              const char* szLocalAddress) {
  FUNC_STATE_ENTRY("CS::DBLA");
  // A std::string must not be built from a null pointer, so null is replaced first.
  const std::string sAddress = szLocalAddress ? szLocalAddress : "";
  return DisconnectSelected([&](CMessagingConnnectionContext* pContext) {
    if (pContext->GetNetworkProvider() != pProvider) return false;
    // The hub sets the local address under the conversation mutex when a
    // connection opens.
    CMutexProtection conversation(pContext->GetConversationMutex());
    return pContext->GetLocalAddress() == sAddress;
  });
}

// Serves both sides despite its name: true disconnects the accepted contexts, false those this
// side opened.
int CConnectionsSet::DisconnectIfServer(bool bAccepted) {
  FUNC_STATE_ENTRY("CS::DIS");
  return DisconnectSelected(
      [&](CMessagingConnnectionContext* pContext) { return pContext->IsAccepted() == bAccepted; });
}

void CConnectionsSet::DisconnectFromNetworkProvider(INetworkConnectionsProvider* pProvider) {
  FUNC_STATE_ENTRY("CS::DFNP");
  // From a snapshot, like every other disconnection: a context that
  // disconnects tells the hub, which may come back to the set.
  CMessagingContextsVector vContexts(*this);
  for (CMessagingConnnectionContext* pContext : vContexts) {
    // Unlike the rules above, this does not take the contexts out of the set or tell the leave
    // listener. They stay members until the set's tick finds them no longer in use and releases
    // them.
    if (pContext->GetNetworkProvider() != pProvider) continue;
    CMutexProtection conversation(pContext->GetConversationMutex());
    pContext->Disconnect();
  }
}

// ---- Other operations -------------------------------------------------------------------------------

bool CConnectionsSet::GetHTTPDownloadProgress(int iContextID, int& iPercent) {
  // Asks each context in turn until one knows iContextID. It may be called from inside a
  // conversation, so it must not wait for another one's mutex.
  FUNC_STATE_ENTRY("CS::GHDP");
  CMessagingContextsVector vContexts(*this);
  for (CMessagingConnnectionContext* pContext : vContexts) {
    if (pContext->GetConversationMutex().IsLockedByCurrentThread()) {
      // The asker's own conversation.
      pContext->GetConversationMutex().AssertHeld();
      if (pContext->GetHTTPDownloadProgress(iContextID, iPercent)) return true;
      continue;
    }
    // A wait of 0 means one try. The caller may hold its own conversation mutex, and waiting here
    // for a thread that waits for that one would block both. A busy conversation is skipped, so
    // false can also mean that the download's context could not be asked just now.
    CMutexProtection conversation(pContext->GetConversationMutex(), 0);
    if (!conversation.IsLocked()) continue;
    pContext->GetConversationMutex().AssertHeld();
    if (pContext->GetHTTPDownloadProgress(iContextID, iPercent)) return true;
  }
  return false;
}

void CConnectionsSet::HandleDeviceDisconnection(int iDeviceID) {
  // Each context guards its device lists with their own mutex, so no
  // conversation mutex is taken here: the caller may hold its own
  // conversation's, and taking another's could deadlock with that one.
  CMessagingContextsVector vContexts(*this);
  for (CMessagingConnnectionContext* pContext : vContexts) pContext->HandleDeviceDisconnection(iDeviceID);
}

bool CConnectionsSet::IsExpectingNetworkInput() {
  // The contexts are asked with the set mutex held, so IsMessagePacketQueued must not wait for a
  // conversation mutex: a thread inside a conversation may itself be waiting for the set mutex.
  CMutexProtection lock(m_mtxSet);
  for (CMessagingConnnectionContext* pContext : m_setContexts)
    if (pContext->IsMessagePacketQueued()) return true;
  return false;
}

// Joins the contexts' reports into one text and returns its length without the terminator; a
// missing or empty buffer gives 0.
int CConnectionsSet::ReportState(char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("CS::RS");
  if (!szBuffer || iSize <= 0) return 0;
  szBuffer[0] = '\0';
  CMutexProtection lock(m_mtxSet);
  int iUsed = 0;
  for (CMessagingConnnectionContext* pContext : m_setContexts) {
    // One more character needs room for itself and the terminator: with iSize 100 and iUsed 99
    // only the terminator's place is left.
    if (iSize - iUsed <= 1) break;
    const int iWritten = pContext->ReportState(szBuffer + iUsed, iSize - iUsed);
    if (iWritten <= 0) break;
    // Each report starts on the terminator of the one before: after reports of 10 and 15
    // characters the next begins at offset 25. This relies on ReportState returning the characters
    // it stored, not the number it would have liked to store.
    iUsed += iWritten;
  }
  return iUsed;
}

int CConnectionsSet::GetConnectionEntries(SConnectionEntry* pRows, int iMax) {
  FUNC_STATE_ENTRY("CS::GCE");
  CMutexProtection lock(m_mtxSet);
  // A null pRows asks for the number of rows to provide. The set may grow before the second call,
  // which is why the filling stops at iMax and returns the rows really written.
  if (!pRows) return static_cast<int>(m_setContexts.size());
  int iFilled = 0;
  for (CMessagingConnnectionContext* pContext : m_setContexts) {
    if (iFilled >= iMax) break;
    pContext->FillConnectionEntry(pRows[iFilled++]);
  }
  return iFilled;
}

// Reaches the contexts that are members at this moment; one added later is not started from here.
void CConnectionsSet::StartConnectionTimers() {
  CMutexProtection lock(m_mtxSet);
  for (CMessagingConnnectionContext* pContext : m_setContexts) pContext->StartTimers();
}

void CConnectionsSet::StopConnectionTimers() {
  CMutexProtection lock(m_mtxSet);
  for (CMessagingConnnectionContext* pContext : m_setContexts) pContext->StopTimers();
}

void CConnectionsSet::HandleSummaryPeriodComplete() {
  FUNC_STATE_ENTRY("CS::HSPC");
  // A context's counters belong to its conversation: each period is closed
  // under the conversation mutex, from a snapshot, and the sums are added
  // under the set mutex afterwards.
  int32_t iReceivedBytes = 0, iReceivedPackets = 0, iSentBytes = 0, iSentPackets = 0;
  {
    CMessagingContextsVector vContexts(*this);
    for (CMessagingConnnectionContext* pContext : vContexts) {
      CMutexProtection conversation(pContext->GetConversationMutex());
      // The period must be closed before the sums are read, since the getters below return the
      // figures of the last closed period.
      pContext->HandleSummaryPeriodComplete();
      const CPeriodicSummary& received = pContext->GetReceivedSummary();
      const CPeriodicSummary& sent = pContext->GetSentSummary();
      iReceivedBytes += received.GetLastPeriodBytes();
      iReceivedPackets += received.GetLastPeriodItems();
      iSentBytes += sent.GetLastPeriodBytes();
      iSentPackets += sent.GetLastPeriodItems();
    }
  }
  CMutexProtection lock(m_mtxSet);
  // The period figures are replaced while the totals grow: after periods of 300 and 200 received
  // bytes the period figure is 200 and the total has risen by 500. As the totals are added up and
  // not recomputed, they keep what departed contexts contributed.
  m_iPeriodReceivedBytes = iReceivedBytes;
  m_iPeriodReceivedPackets = iReceivedPackets;
  m_iPeriodSentBytes = iSentBytes;
  m_iPeriodSentPackets = iSentPackets;
  m_llReceivedBytes += iReceivedBytes;
  m_llReceivedPackets += iReceivedPackets;
  m_llSentBytes += iSentBytes;
  m_llSentPackets += iSentPackets;
}

// The sums are 64-bit values written under the set mutex; they are read
// under it too so that a 32-bit processor never sees half of an update.
void CConnectionsSet::GetReceivedSummary(int64_t& llBytes, int64_t& llPackets,
                                         int32_t& iPeriodBytes, int32_t& iPeriodPackets) {
  CMutexProtection lock(m_mtxSet);
  llBytes = m_llReceivedBytes;
  llPackets = m_llReceivedPackets;
  iPeriodBytes = m_iPeriodReceivedBytes;
  iPeriodPackets = m_iPeriodReceivedPackets;
}

void CConnectionsSet::GetSentSummary(int64_t& llBytes, int64_t& llPackets, int32_t& iPeriodBytes,
                                     int32_t& iPeriodPackets) {
  CMutexProtection lock(m_mtxSet);
  llBytes = m_llSentBytes;
  llPackets = m_llSentPackets;
  iPeriodBytes = m_iPeriodSentBytes;
  iPeriodPackets = m_iPeriodSentPackets;
}

// Registering a probe twice has no further effect, as the set holds each pointer once. No
// reference is taken: the owner must keep the probe alive while it is registered.
void CConnectionsSet::RegisterActiveConnectionsCountProbe(IActiveConnectionsCountProbe* pProbe) {
  if (!pProbe) return;
  CMutexProtection lock(m_mtxSet);
  m_setProbes.insert(pProbe);
}

// A tick copies the probes before it calls them, so one already under way may still call pProbe
// after this returns. The probe has to outlive that tick.
void CConnectionsSet::UnregisterActiveConnectionsCountProbe(IActiveConnectionsCountProbe* pProbe) {
  CMutexProtection lock(m_mtxSet);
  m_setProbes.erase(pProbe);
}

// ---- The tick ------------------------------------------------------------------------------------

CConnectionsSet::ESetTickResult CConnectionsSet::OneSecondPassed() {
  FUNC_STATE_ENTRY("CS::OSP");
  // The contexts are ticked one after another from a snapshot. A context's tick can pause for 1000
  // milliseconds or tell the hub, and neither may happen with the set mutex held.
  CMessagingContextsVector vContexts(*this);
  int iActive = 0;
  bool bReleased = false;
  for (CMessagingConnnectionContext* pContext : vContexts) {
    if (pContext->OneSecondPassed() == CMessagingConnnectionContext::TR_KEEP) {
      // The input of the conversation may change it meanwhile.
      CMutexProtection conversation(pContext->GetConversationMutex());
      // Only a context whose tick returned TR_KEEP can count as active. A client whose TCP path
      // timed out returns TR_ABANDONED while it reconnects, so it is left out of this tick's
      // count.
      if (pContext->IsActive()) ++iActive;
    } else if (!pContext->IsInUse()) {
      // A context that ended but is still in use stays; the next tick asks again.
      ReleaseConnectionContext(pContext);
      // The context has left the set, but the snapshot's reference still keeps it alive for the
      // rest of this tick.
      bReleased = true;
    }
  }
  // The probes are told with the set mutex released.
  std::vector<IActiveConnectionsCountProbe*> vProbes;
  {
    CMutexProtection lock(m_mtxSet);
    // Probes hear of changes only. The stored count starts at 0; ticks that find 3, 3 and 2 active
    // contexts call them with 3, not at all, and then with 2.
    if (iActive != m_iActiveCount) {
      m_iActiveCount = iActive;
      vProbes.assign(m_setProbes.begin(), m_setProbes.end());
    }
  }
  for (IActiveConnectionsCountProbe* pProbe : vProbes)
    pProbe->HandleActiveConnectionsCount(iActive);
  // Contexts released above may be destroyed here, after the probes were told and with no mutex of
  // the set held. The vector's destructor then finds it empty.
  vContexts.ReleaseAll();
  return bReleased ? STR_CONTEXT_RELEASED : STR_NONE_RELEASED;
}

// Gives the count of the last tick that stored one, so it can lag behind the connections by about
// a tick.
int CConnectionsSet::GetActiveCount() {
  CMutexProtection lock(m_mtxSet);
  return m_iActiveCount;
}

// The highest number handed out so far, 0 before the first add. It is not the number of members,
// which GetNumConnections gives.
int CConnectionsSet::GetLastConnectionIndex() {
  CMutexProtection lock(m_mtxSet);
  return m_iLastConnectionIndex;
}
