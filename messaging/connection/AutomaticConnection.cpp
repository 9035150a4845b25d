// The automatic connection: a context per local address towards one server,
// kept, dropped or replaced by interface priority. See AutomaticConnection.h.
#include "messaging/connection/AutomaticConnection.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "core/FunctionState.h"
#include "core/Randomizer.h"
#include "core/XmlLogMessage.h"

namespace {

// Above this smallest round trip (nanoseconds) the queue weights use a
// coarser scale, so that slow links do not overflow the weights.
constexpr long long COARSE_ROUND_TRIP = 2097152;

// The opened contexts are looked up and the gone ones forgotten past this many.
constexpr int MAX_OPENED_BEFORE_PRUNE = 64;

// Keeps links to one server over several local addresses. A new address opens a context, which
// reports back through HandleConnectionStateChange; not before then does it enter m_Connected and
// m_mapLocal. Under NIUP_PRIORITIZE a smaller number is the better link: it drives out worse ones,
// and when the last link goes the addresses are replayed. Locks are taken in the order
// m_mtxOpening or m_mtxReports, then m_mtxState, and contexts are ended after m_mtxState is
// released. Disconnect is final: addresses and connections that come after it are turned away.
const char* TextOrEmpty(const char* sz) { return sz ? sz : ""; }

}  // namespace

// ---- CConnectionIndicesSet ----------------------------------------------------------------------

void CConnectionIndicesSet::AddConnection(CMessagingConnnectionContext* pContext) {
  // The set keeps index numbers, not references, so it does not keep a context alive; users look
  // the index up again and must expect it to be gone.
  if (pContext) m_setIndices.insert(pContext->GetConnectionIndex());
}

// The count tells the caller whether the context was in the set: 0 marks a report that was already
// dealt with.
int CConnectionIndicesSet::RemoveConnection(CMessagingConnnectionContext* pContext) {
  return pContext ? static_cast<int>(m_setIndices.erase(pContext->GetConnectionIndex())) : 0;
}

bool CConnectionIndicesSet::Find(CMessagingConnnectionContext* pContext) const {
  return pContext && m_setIndices.count(pContext->GetConnectionIndex()) != 0;
}

void CConnectionIndicesSet::Disconnect(CConnectionsSet& set) {
  FUNC_STATE_ENTRY("CIS::Dis");
  std::vector<int> vIndices;
  // Emptied before the first context is ended, so a call back into this set during the loop finds
  // nothing and cannot disturb the iteration.
  TakeAll(vIndices);
  for (int iIndex : vIndices) {
    CStickyScope scope;
    CMessagingConnnectionContext* pContext = set.FindContextByIndex(iIndex, scope);
    // The context has left the connections set in the meantime, so there is nothing to end.
    if (!pContext) continue;
    // The context no longer asks its former owner which link to use.
    pContext->SetAutomaticConnection(nullptr);
    set.Disconnect(pContext);
  }
}

void CConnectionIndicesSet::Prune(CConnectionsSet& set) {
  // No step in the loop header: erase already returns the next position, and a second step would
  // skip an index.
  for (auto it = m_setIndices.begin(); it != m_setIndices.end();) {
    CStickyScope scope;
    if (set.FindContextByIndex(*it, scope))
      ++it;
    else
      it = m_setIndices.erase(it);
  }
}

void CConnectionIndicesSet::TakeAll(std::vector<int>& vIndices) {
  vIndices.assign(m_setIndices.begin(), m_setIndices.end());
  m_setIndices.clear();
}

// ---- CLocalAddressConnectionMap -----------------------------------------------------------------

void CLocalAddressConnectionMap::Set(const std::string& sAddress,
                                     CMessagingConnnectionContext* pContext,
                                     CStickyPtr<CMessagingConnnectionContext>& replaced) {
  // A new address gets an empty entry here, so replaced comes out empty. For a known one the old
  // context moves to the caller, who can release it after the lock.
  CStickyPtr<CMessagingConnnectionContext>& rEntry = m_mapContexts[sAddress];
  replaced = std::move(rEntry);
  rEntry.Reset(pContext);
}

bool CLocalAddressConnectionMap::Take(const std::string& sAddress,
                                      CStickyPtr<CMessagingConnnectionContext>& taken) {
  auto it = m_mapContexts.find(sAddress);
  if (it == m_mapContexts.end()) return false;
  taken = std::move(it->second);
  m_mapContexts.erase(it);
  return true;
}

// Searches by pointer, not by address, so that a context whose entry was taken over by a newer one
// at the same address does not remove that newer one. It returns false then.
bool CLocalAddressConnectionMap::TakeContext(CMessagingConnnectionContext* pContext,
                                             CStickyPtr<CMessagingConnnectionContext>& taken) {
  for (auto it = m_mapContexts.begin(); it != m_mapContexts.end(); ++it) {
    if (it->second.Get() != pContext) continue;
    taken = std::move(it->second);
    m_mapContexts.erase(it);
    return true;
  }
  return false;
}

// Copies the sticky pointers, so the contexts stay alive while the caller reads their figures
// without the map's lock.
void CLocalAddressConnectionMap::Snapshot(CEntries& vContexts) const {
  vContexts.clear();
  for (const auto& entry : m_mapContexts) vContexts.push_back(entry.second);
}

void CLocalAddressConnectionMap::TakeAll(CEntries& vContexts) {
  vContexts.clear();
  for (auto& entry : m_mapContexts) vContexts.push_back(std::move(entry.second));
  // The moved-from entries still hold their addresses, so the map has to be cleared as well.
  m_mapContexts.clear();
}

// Chooses by the best figures at hand: queue delay plus round trip if some context reports a
// delay, else queue length weighted by round trip, else at random. Returns null for an empty list.
// The result is not held for the caller; it lives as long as vContexts or another holder keeps it.
CMessagingConnnectionContext* CLocalAddressConnectionMap::GetMostAvailableContext(
    const CEntries& vContexts) {
  FUNC_STATE_ENTRY("LACM::GMAC");
  const size_t uCount = vContexts.size();
  if (uCount == 0) return nullptr;
  std::vector<long long> vQueue(uCount), vRoundTrip(uCount), vDelay(uCount);
  long long llSmallestRoundTrip = std::numeric_limits<long long>::max();
  bool bAnyRoundTrip = false, bAnyQueued = false, bAnyDelay = false;
  // Each value is read once, so that every rule below sees the same numbers.
  for (size_t i = 0; i < uCount; ++i) {
    CMessagingConnnectionContext* pContext = vContexts[i].Get();
    vQueue[i] = pContext->GetCurrentWriteQueueLength();
    vRoundTrip[i] = pContext->GetLastRoundTripTime();
    vDelay[i] = pContext->GetOutputQueueDelayTime();
    // A round trip of 0 or less counts as not measured; letting it in would pull the smallest
    // value down and choose the wrong scale.
    if (vRoundTrip[i] > 0) {
      bAnyRoundTrip = true;
      llSmallestRoundTrip = std::min(llSmallestRoundTrip, vRoundTrip[i]);
    }
    if (vQueue[i] > 0) bAnyQueued = true;
    if (vDelay[i] > 0) bAnyDelay = true;
  }
  size_t uBest = 0;
  if (bAnyDelay) {
    // The time a new message needs to reach the peer: the round trip
    // (nanoseconds, brought to microseconds) plus the wait in the queue.
    long long llBest = std::numeric_limits<long long>::max();
    for (size_t i = 0; i < uCount; ++i) {
      // 40000000 ns with a delay of 5000 gives 40000 + 5000 = 45000; 10000000 ns with 60000 gives
      // 70000, so the slower but emptier link wins.
      const long long llCost = vRoundTrip[i] / 1000 + vDelay[i];
      // Strictly less, so on a tie the earlier entry stays.
      if (llCost < llBest) {
        llBest = llCost;
        uBest = i;
      }
    }
  } else if (bAnyQueued) {
    // Shifts by 10 or 20 bits divide by 1024 or 1048576. With round trips of 50 and 80 million ns
    // the coarse scale applies: 50000000 >> 20 is 47 and 80000000 >> 20 is 76. Queues of 3000 and
    // 1000 then weigh 141000 and 76000, and the second wins. If no round trip is known, the queue
    // length alone counts and the shift is not used.
    const int iShift = llSmallestRoundTrip > COARSE_ROUND_TRIP ? 20 : 10;
    long long llBest = std::numeric_limits<long long>::max();
    for (size_t i = 0; i < uCount; ++i) {
      const long long llWeight =
          bAnyRoundTrip ? vQueue[i] * (std::max(vRoundTrip[i], 0LL) >> iShift) : vQueue[i];
      if (llWeight < llBest) {
        llBest = llWeight;
        uBest = i;
      }
    }
  } else {
    // Idle links: spread the load.
    const int iRandom = CRandomizer::Get()->GetInterface()->GetRandomNumber();
    // Made unsigned before the remainder, so a negative random number still gives an index in
    // range: -1 becomes 4294967295, which for three contexts gives 0.
    uBest = static_cast<size_t>(static_cast<unsigned int>(iRandom) % uCount);
  }
  return vContexts[uBest].Get();
}

double CLocalAddressConnectionMap::GetAverageQueueSaturation(const CEntries& vContexts) {
  double dSum = 0.0;
  int iCount = 0;
  for (const auto& pContext : vContexts) {
    const double dSaturation = pContext->GetQueueSaturation();
    // Values outside 0 to 1 do not count. For 0.2, 0.6 and -1 the average is 0.8 / 2 = 0.4; if no
    // value remains, the result is -1, which cannot be mistaken for an empty queue.
    if (dSaturation < 0.0 || dSaturation > 1.0) continue;
    dSum += dSaturation;
    ++iCount;
  }
  return iCount > 0 ? dSum / iCount : -1.0;
}

long long CLocalAddressConnectionMap::GetShortestOutputQueueDelayTime(const CEntries& vContexts) {
  // Without this an empty list would return the largest long long as its delay.
  if (vContexts.empty()) return 0;
  long long llShortest = std::numeric_limits<long long>::max();
  for (const auto& pContext : vContexts)
    llShortest = std::min(llShortest, pContext->GetOutputQueueDelayTime());
  return llShortest;
}

// ---- CAutomaticConnection: settings -------------------------------------------------------------

CAutomaticConnection::CAutomaticConnection()
    : m_pSet(nullptr),
      m_pProvider(nullptr),
      m_iTCPPort(0),
      m_iUDPPort(0),
      m_eTransport(TLP_TCP),
      m_eFormat(CF_VRX_BIN),
      m_bSecure(false),
      m_bHasRequestParameters(false),
      m_ePolicy(NIUP_PRIORITIZE),
      m_iCurrentPriority(-1),
      m_bDisconnected(false),
      m_bReplayPending(false) {}

// Does nothing more if Disconnect was already called, since that method runs its work once.
CAutomaticConnection::~CAutomaticConnection() { Disconnect(); }

void CAutomaticConnection::SetProtocol(IMessagingProtocolManagement* pHub) {
  // Declared before the lock, so it is destroyed after it. In the other order the old hub's last
  // release would run with m_mtxState held.
  CStickyPtr<IMessagingProtocolManagement> pHeld(pHub);
  CMutexProtection lock(m_mtxState);
  m_pHub.Swap(pHeld);  // the old one goes with pHeld, after the lock
}

void CAutomaticConnection::SetConnectionProbe(IConnectionProbe* pProbe) {
  CStickyPtr<IConnectionProbe> pHeld(pProbe);
  CMutexProtection lock(m_mtxState);
  m_pProbe.Swap(pHeld);  // the old one goes with pHeld, after the lock
}

void CAutomaticConnection::SetLogger(IXMLLogger* pLogger) {
  CStickyPtr<IXMLLogger> pHeld(pLogger);
  CMutexProtection lock(m_mtxState);
  m_pLogger.Swap(pHeld);  // the old one goes with pHeld, after the lock
}

// A plain pointer, as is the network provider: no reference is taken, so both have to outlive
// their use here.
void CAutomaticConnection::SetConnectionsSet(CConnectionsSet* pSet) {
  CMutexProtection lock(m_mtxState);
  m_pSet = pSet;
}

void CAutomaticConnection::SetNetworkProvider(INetworkConnectionsProvider* pProvider) {
  CMutexProtection lock(m_mtxState);
  m_pProvider = pProvider;
}

INetworkConnectionsProvider* CAutomaticConnection::GetNetworkProvider() {
  CMutexProtection lock(m_mtxState);
  return m_pProvider;
}

void CAutomaticConnection::SetMonitorIdentification(
    const CMonitorIdentification* pIdentification) {
  // The copy is made before the lock and the old one dies after it, as pNew is declared first.
  // Null clears the identification.
  std::unique_ptr<CMonitorIdentification> pNew(
      pIdentification ? new CMonitorIdentification(*pIdentification) : nullptr);
  CMutexProtection lock(m_mtxState);
  m_pIdentification.swap(pNew);
}

// Contexts that are already open keep their target; the new one applies from the next address that
// is opened.
void CAutomaticConnection::SetServer(const char* szAddress, int iTCPPort, int iUDPPort) {
  CMutexProtection lock(m_mtxState);
  m_sServer = TextOrEmpty(szAddress);
  m_iTCPPort = iTCPPort;
  m_iUDPPort = iUDPPort;
}

void CAutomaticConnection::SetTransport(ETransportLayerProtocol eTransport) {
  CMutexProtection lock(m_mtxState);
  m_eTransport = eTransport;
}

void CAutomaticConnection::SetConnectionFormat(EConnectionFormat eFormat) {
  CMutexProtection lock(m_mtxState);
  m_eFormat = eFormat;
}

void CAutomaticConnection::SetSecure(bool bSecure) {
  CMutexProtection lock(m_mtxState);
  m_bSecure = bSecure;
}

// Links that are up are not looked at again here; the new policy counts from the next address or
// state report.
void CAutomaticConnection::SetUtilizationPolicy(ENetworkInterfaceUtilizationPolicy ePolicy) {
  CMutexProtection lock(m_mtxState);
  m_ePolicy = ePolicy;
}

void CAutomaticConnection::SetRequestParameters(const SSocialNetwork1ConnectionParams& params) {
  CMutexProtection lock(m_mtxState);
  m_RequestParameters = params;
  m_bHasRequestParameters = true;
}

void CAutomaticConnection::CopySettings(SSettings& settings) {
  // The caller must hold m_mtxState, so that server, ports, transport and policy belong together.
  m_mtxState.AssertHeld();
  settings.pHub = m_pHub;
  settings.pLogger = m_pLogger;
  settings.pSet = m_pSet;
  settings.pProvider = m_pProvider;
  // A deep copy, because SetMonitorIdentification or Disconnect may delete the original once the
  // lock is released and OpenContext still needs it.
  if (m_pIdentification) settings.pIdentification.reset(new CMonitorIdentification(*m_pIdentification));
  settings.sServer = m_sServer;
  settings.iTCPPort = m_iTCPPort;
  settings.iUDPPort = m_iUDPPort;
  settings.eTransport = m_eTransport;
  settings.eFormat = m_eFormat;
  settings.bSecure = m_bSecure;
  settings.bHasRequestParameters = m_bHasRequestParameters;
  settings.requestParameters = m_RequestParameters;
  settings.ePolicy = m_ePolicy;
}

// ---- Inspection ---------------------------------------------------------------------------------

int CAutomaticConnection::GetConnectionsCount() {
  CMutexProtection lock(m_mtxState);
  return m_mapLocal.GetCount();
}

// It is -1 while no link is connected. With several links under a policy other than
// NIUP_PRIORITIZE it is the priority of the one that connected last.
int CAutomaticConnection::GetCurrentPriority() {
  CMutexProtection lock(m_mtxState);
  return m_iCurrentPriority;
}

bool CAutomaticConnection::IsConnectedContext(CMessagingConnnectionContext* pContext) {
  CMutexProtection lock(m_mtxState);
  return m_Connected.Find(pContext);
}

// ---- Logging ------------------------------------------------------------------------------------

void CAutomaticConnection::LogWithAddresses(IXMLLogger* pLogger, IBaseLogger::Severity eSeverity,
                                            const wchar_t* wszText,
                                            const wchar_t* wszInterfaceName,
                                            const char* szLocalAddress,
                                            const std::string& sServer,
                                            const std::function<void(CXMLLogMessage&)>& fnMore) {
  CXMLLogMessage::SendIfWanted(pLogger, eSeverity, wszText, [&](CXMLLogMessage& message) {
    // A named interface stands in for the source address, so a message carries one of the two, not
    // both.
    if (wszInterfaceName && *wszInterfaceName)
      message.AddParameter(L"Interface", wszInterfaceName);
    else
      message.AddParameter(L"Source Address", std::string(TextOrEmpty(szLocalAddress)));
    message.AddParameter(L"Target Address", sServer);
    if (fnMore) fnMore(message);
  });
}

// ---- Addresses ----------------------------------------------------------------------------------

void CAutomaticConnection::HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider,
                                                   const wchar_t* wszInterfaceName,
                                                   ENetworkInterfaceType eType, int iPriority,
                                                   const char* szAddress) {
  FUNC_STATE_ENTRY("AC::HNNA");
  FUNC_STATE_PARAM(iPriority);
  SSettings settings;
  bool bLowerPriority;
  int iCurrentPriority;
  {
    CMutexProtection lock(m_mtxState);
    if (m_bDisconnected) return;
    iCurrentPriority = m_iCurrentPriority;
    // Equal counts as lower here: with a link of priority 2 connected, addresses of priority 2 and
    // 3 are passed over and one of priority 1 is opened. While nothing is connected, addresses of
    // different priorities may be tried side by side.
    bLowerPriority =
        !m_Connected.IsEmpty() && m_ePolicy == NIUP_PRIORITIZE && iPriority >= m_iCurrentPriority;
    CopySettings(settings);
  }
  // A null provider means the one set earlier.
  if (!pProvider) pProvider = settings.pProvider;
  if (bLowerPriority) {
    LogWithAddresses(settings.pLogger.Get(), IBaseLogger::Warning,
                     L"Automatic connection found new lower priority network address",
                     wszInterfaceName, szAddress, settings.sServer,
                     [&](CXMLLogMessage& message) {
                       message.AddParameter(L"Current connection priority", iCurrentPriority);
                     });
    // The address is not stored; it gets its next chance from the replay after the last link has
    // gone.
    return;
  }
  if (!settings.pHub || settings.pHub->HasReleasedResources() || !settings.pSet || !pProvider)
    return;
  // Held from the search until OpenContext has registered the context. Otherwise two threads with
  // the same address could both find no match and open it twice.
  CMutexProtection opening(m_mtxOpening);
  CStickyScope existingScope;
  CMessagingConnnectionContext* pExisting = settings.pSet->FindMatchingContext(
      pProvider, wszInterfaceName, szAddress, settings.sServer.c_str(), settings.iTCPPort,
      settings.iUDPPort, existingScope);
  if (pExisting) {
    bool bConnected;
    {
      // The activity is read under the conversation mutex, which is given back before logging.
      CMutexProtection conversation(pExisting->GetConversationMutex());
      bConnected = pExisting->IsActive();
    }
    const bool bValid = pExisting->IsInUse();
    LogWithAddresses(settings.pLogger.Get(), bValid ? IBaseLogger::Warning : IBaseLogger::Status,
                     L"Automatic connection ignoring existing context", wszInterfaceName,
                     szAddress, settings.sServer, [&](CXMLLogMessage& message) {
                       message.AddParameter(L"Connected", bConnected);
                       message.AddParameter(L"Valid", bValid);
                     });
    return;
  }
  LogWithAddresses(settings.pLogger.Get(), IBaseLogger::Warning, L"Connecting to server",
                   wszInterfaceName, szAddress, settings.sServer, nullptr);
  // OpenContext takes the provider from the settings, so the one that reported the address has to
  // replace the configured one.
  settings.pProvider = pProvider;
  OpenContext(settings, wszInterfaceName, eType, iPriority, szAddress);
}

bool CAutomaticConnection::OpenContext(const SSettings& settings, const wchar_t* wszInterfaceName,
                                       ENetworkInterfaceType eType, int iPriority,
                                       const char* szAddress) {
  FUNC_STATE_ENTRY("AC::OC");
  IMessagingProtocolManagement* pHub = settings.pHub.Get();
  INetworkConnectionsProvider* pProvider = settings.pProvider;
  CMessagingConnnectionContext* pContext =
      new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  // Holds the new context through the whole set-up, so the failure returns below need no delete of
  // their own.
  CStickyScope held(static_cast<ILink*>(pContext));
  const bool bTCP = settings.eTransport == TLP_TCP;
  // Chooses the way to start at the end: a context with a stream is started by OneSecondPassed,
  // one without by a scheduled client conversation.
  bool bWithStream = bTCP;
  bool bStartSession = false;
  {
    // Covers the set-up, and ends before the context is registered and started.
    CMutexProtection conversation(pContext->GetConversationMutex());
    if (bTCP) {
      CStickyScope connectionScope;
      IInternetConnection* pConnection = pProvider->CreateConnectionObject();
      if (!pConnection) {
        LogWithAddresses(settings.pLogger.Get(), IBaseLogger::Error,
                         L"Failed to create connection object", wszInterfaceName, szAddress,
                         settings.sServer, nullptr);
        // Nothing is attached to the context yet, so unlike the failures of the packet branch this
        // one needs no Disconnect.
        return false;
      }
      connectionScope.Assign(pConnection);
      pConnection->SetLocalAddress(szAddress);
      pConnection->SetInterfaceName(wszInterfaceName);
      pContext->SetTransportProtocol(TLP_TCP);
      pContext->SetTCPContextParameters(pHub, pConnection, false, settings.sServer.c_str(), "",
                                        settings.iTCPPort, false, settings.pLogger.Get(),
                                        pProvider, settings.eFormat, settings.bSecure);
      pContext->SetLocalAddress(szAddress);
      pContext->SetInterfaceName(wszInterfaceName);
      if (settings.bHasRequestParameters)
        pContext->SetSocialNetwork1Params(settings.requestParameters);
    } else {
      // The packet branch has a fixed format and takes no request parameters; m_eFormat and
      // SetRequestParameters affect TCP contexts alone.
      pContext->SetUDPContextParameters(pHub, false, settings.sServer.c_str(), "",
                                        settings.iUDPPort, settings.pLogger.Get(), pProvider,
                                        CF_VRX_BIN);
      pContext->SetLocalAddress(szAddress);
      pContext->SetInterfaceName(wszInterfaceName);
      bool bTargetSet = false;
      if (!pContext->InitPacketsSender(bTargetSet)) {
        LogWithAddresses(settings.pLogger.Get(), IBaseLogger::Error,
                         L"Failed to create packets sender", wszInterfaceName, szAddress,
                         settings.sServer, nullptr);
        pContext->Disconnect();
        return false;
      }
      bWithStream = settings.bSecure || settings.eTransport == TLP_ANY;
      // If no stream is wanted, that counts as success. Secure settings take the secure stream,
      // even with TLP_ANY; TLP_ANY without them takes the plain one.
      const bool bStream = !bWithStream ? true
                           : settings.bSecure ? pContext->SetSecurePacketStream()
                                              : pContext->SetPacketStream();
      if (!bStream) {
        LogWithAddresses(settings.pLogger.Get(), IBaseLogger::Error,
                         L"Failed to attach packet stream", wszInterfaceName, szAddress,
                         settings.sServer, nullptr);
        pContext->Disconnect();
        return false;
      }
      // InitPacketsSender tells through bTargetSet whether a target was set. Without a stream and
      // without a target, the context is registered but not started here.
      bStartSession = !bWithStream && bTargetSet;
    }
    // From here on the context reports its state to this object. It has to be set before the
    // start, or the first connection could go unheard.
    pContext->SetConnectionProbe(this);
    pContext->SetInterfaceType(eType);
    pContext->SetInterfacePriority(iPriority);
    pContext->SetDisconnectionTime(pHub->GetDefaultDisconnectionTime(), false);
    if (settings.pIdentification) pContext->SetLocalMonitorIdentification(settings.pIdentification.get());
  }
  // Registered in the set and in m_Opened before it starts, so that Disconnect can also find a
  // context that has not connected yet.
  settings.pSet->AddConnectionContext(pContext);
  {
    CMutexProtection lock(m_mtxState);
    // Indices stay in m_Opened when their contexts end, so they are cleared out here from 64 on.
    // Those of living contexts remain, and the set may grow beyond that number.
    if (m_Opened.GetCount() >= MAX_OPENED_BEFORE_PRUNE) m_Opened.Prune(*settings.pSet);
    m_Opened.AddConnection(pContext);
  }
  if (bWithStream)
    pContext->OneSecondPassed();  // starts connecting
  else if (bStartSession)
    pContext->ScheduleStartClientConversation();
  return true;
}

void CAutomaticConnection::HandleNetworkAddressLoss(INetworkConnectionsProvider* /*pProvider*/,
                                                    const wchar_t* /*wszInterfaceName*/,
                                                    ENetworkInterfaceType /*eType*/,
                                                    int /*iPriority*/, const char* szAddress) {
  FUNC_STATE_ENTRY("AC::HNAL");
  // Declared outside the locks, so that what may be the context's last release happens after they
  // are gone.
  CStickyPtr<CMessagingConnnectionContext> pTaken;
  CConnectionsSet* pSet;
  bool bWasConnected, bLast;
  ENetworkInterfaceUtilizationPolicy ePolicy;
  {
    CMutexProtection reports(m_mtxReports);
    CStickyPtr<IConnectionProbe> pProbe;
    {
      CMutexProtection lock(m_mtxState);
      // The map holds contexts that have connected, so the loss of an address whose context is
      // still trying ends here without effect.
      if (m_bDisconnected || !m_mapLocal.Take(TextOrEmpty(szAddress), pTaken)) return;
      bWasConnected = m_Connected.RemoveConnection(pTaken.Get()) > 0;
      // The emptiness test counts only if this context was connected; otherwise an already empty
      // set would report a second loss.
      bLast = bWasConnected && m_Connected.IsEmpty();
      if (bLast) m_iCurrentPriority = -1;
      pSet = m_pSet;
      pProbe = m_pProbe;
      ePolicy = m_ePolicy;
    }
    // The probe hears the priority of the link that went (under "All
    // Together" the current one may be another link's).
    if (bLast && pProbe)
      pProbe->HandleConnectionStateChange(pTaken.Get(), TextOrEmpty(szAddress),
                                          pTaken->GetInterfacePriority(), false);
  }
  if (bWasConnected) {
    pTaken->SetAutomaticConnection(nullptr);
    // The context has left m_Connected already, so when it reports its own end
    // HandleConnectionStateChange returns early and the probe is not told twice.
    DisconnectContext(pSet, pTaken.Get());
  }
  // Under this policy addresses were passed over while the link was up, and they have to be
  // offered again. It runs after m_mtxReports is released, since new contexts may be opened.
  if (bLast && ePolicy == NIUP_PRIORITIZE) ReplayAddresses();
}

// ---- Context states -----------------------------------------------------------------------------

void CAutomaticConnection::HandleConnectionStateChange(CMessagingConnnectionContext* pContext,
                                                       const char* szLocalAddress, int iPriority,
                                                       bool bConnected) {
  FUNC_STATE_ENTRY("AC::HCSC");
  FUNC_STATE_PARAM(bConnected);
  if (!pContext) return;
  // The map's reference may be given up below, so the context is held until the method is done
  // with it.
  CStickyScope held(static_cast<ILink*>(pContext));
  const std::string sLocalAddress = TextOrEmpty(szLocalAddress);

  if (!bConnected) {
    CStickyPtr<CMessagingConnnectionContext> pTaken;
    bool bLast;
    ENetworkInterfaceUtilizationPolicy ePolicy;
    {
      // State and report in one hold, so that the probe hears the changes
      // in the order they happened.
      CMutexProtection reports(m_mtxReports);
      CStickyPtr<IConnectionProbe> pProbe;
      {
        CMutexProtection lock(m_mtxState);
        // Removal doubles as the test for a real change: a context that failed before connecting,
        // or was dropped by this object, is not in the set and causes neither report nor replay.
        if (m_Connected.RemoveConnection(pContext) == 0) return;
        // May find nothing, if a newer context took over the same address; the loss still counts.
        m_mapLocal.TakeContext(pContext, pTaken);
        bLast = m_Connected.IsEmpty();
        if (bLast) m_iCurrentPriority = -1;
        pProbe = m_pProbe;
        ePolicy = m_ePolicy;
      }
      // Losing one of several links is not reported; the probe hears of a loss when the last one
      // has gone.
      if (bLast && pProbe)
        pProbe->HandleConnectionStateChange(pContext, sLocalAddress.c_str(), iPriority, false);
    }
    pContext->SetAutomaticConnection(nullptr);
    // The context tells this with its conversation mutex held; the replay
    // then waits for a job, since it looks through every context.
    if (!bLast || ePolicy != NIUP_PRIORITIZE) return;
    if (pContext->GetConversationMutex().IsLockedByCurrentThread())
      ScheduleReplay();
    else
      ReplayAddresses();
    return;
  }

  SSettings settings;
  bool bRefused = false, bOwnerGone = false;
  int iExistingPriority;
  CLocalAddressConnectionMap::CEntries vDropped;
  std::vector<int> vDroppedIndices;
  CStickyPtr<CMessagingConnnectionContext> pReplaced;
  {
    CMutexProtection reports(m_mtxReports);
    CStickyPtr<IConnectionProbe> pProbe;
    {
      CMutexProtection lock(m_mtxState);
      // A second report of the same connection changes nothing.
      if (m_Connected.Find(pContext)) return;
      // Kept for the log message, since the current priority may be overwritten below.
      iExistingPriority = m_iCurrentPriority;
      // A context that connects after its owner was disconnected goes too.
      bOwnerGone = m_bDisconnected;
      if (bOwnerGone)
        bRefused = true;
      else if (!m_pHub)
        return;
      // With priority 1 connected, a context of priority 3 is refused, one of priority 0 takes the
      // place of all that are there, and another of priority 1 joins them. Under other policies
      // none of this applies.
      if (!bRefused && !m_Connected.IsEmpty() && m_ePolicy == NIUP_PRIORITIZE) {
        if (m_iCurrentPriority < iPriority) {
          bRefused = true;
        } else if (iPriority < m_iCurrentPriority) {
          // A better link: every context on the worse one goes.
          m_Connected.TakeAll(vDroppedIndices);
          m_mapLocal.TakeAll(vDropped);
        }
        // Equal priorities: both stay.
      }
      if (!bRefused) {
        // Entered after the worse ones were taken out, or the new context would be swept up with
        // them.
        m_Connected.AddConnection(pContext);
        m_mapLocal.Set(sLocalAddress, pContext, pReplaced);
        m_iCurrentPriority = iPriority;
        pProbe = m_pProbe;
      }
      // Copied for the refused case too, which needs the set, the logger and the server name.
      CopySettings(settings);
    }
    if (!bRefused) {
      // Done after m_mtxState is released but still under m_mtxReports, so the owner is in place
      // before the probe hears of the connection.
      pContext->SetAutomaticConnection(this);
      if (pProbe)
        pProbe->HandleConnectionStateChange(pContext, sLocalAddress.c_str(), iPriority, true);
    }
  }
  CConnectionsSet* pSet = settings.pSet;
  if (bRefused) {
    if (!bOwnerGone)
      CXMLLogMessage::SendIfWanted(
          settings.pLogger.Get(), IBaseLogger::Warning, L"Automatic disconnection by priority",
          [&](CXMLLogMessage& message) {
            message.AddParameter(L"Source Address", sLocalAddress);
            message.AddParameter(L"Target Address", settings.sServer);
            message.AddParameter(L"Existing priority", iExistingPriority);
            message.AddParameter(L"New priority", iPriority);
          });
    // The context was not entered in m_Connected, so its later report of the end is ignored.
    DisconnectContext(pSet, pContext);
    return;
  }
  // Ended after both locks are released. The probe gets no loss for these: to it the server stayed
  // connected, now over the better link.
  for (auto& pDropped : vDropped) {
    pDropped->SetAutomaticConnection(nullptr);
    DisconnectContext(pSet, pDropped.Get());
  }
  if (pSet) {
    // A context in the indices whose map entry another one had replaced.
    for (int iIndex : vDroppedIndices) {
      CStickyScope scope;
      CMessagingConnnectionContext* pOther = pSet->FindContextByIndex(iIndex, scope);
      if (!pOther || pOther == pContext) continue;
      pOther->SetAutomaticConnection(nullptr);
      DisconnectContext(pSet, pOther);
    }
  }
  // The references go before the search below, which has no use for them.
  vDropped.clear();
  pReplaced.Reset();
  if (settings.ePolicy != NIUP_PRIORITIZE || !pSet) return;
  // Contexts still trying worse links go. Equal ones stay, as on
  // connection: at most one priority level stays connected.
  const int iDisconnected =
      pSet->DisconnectByPriority(settings.pProvider, iPriority + 1, settings.sServer.c_str(),
                                 settings.iTCPPort, settings.iUDPPort, pContext);
  if (iDisconnected > 0)
    CXMLLogMessage::SendIfWanted(
        settings.pLogger.Get(), IBaseLogger::Warning, L"Connections disconnected by priority",
        [&](CXMLLogMessage& message) {
          message.AddParameter(L"Source Address", sLocalAddress);
          message.AddParameter(L"Target Address", settings.sServer);
          message.AddParameter(L"Existing priority", iPriority);
          message.AddParameter(L"Number of disconnections", iDisconnected);
        });
}

// Ends a context in the way the calling thread's locks allow. The set's own Disconnect is used if
// the thread does not hold the conversation mutex; without a set the mutex is taken here.
void CAutomaticConnection::DisconnectContext(CConnectionsSet* pSet,
                                             CMessagingConnnectionContext* pContext) {
  CStickyScope held(static_cast<ILink*>(pContext));
  if (pContext->GetConversationMutex().IsLockedByCurrentThread()) {
    // The context that is telling of its state: its end runs under the
    // lock its caller holds.
    pContext->GetConversationMutex().AssertHeld();
    pContext->Disconnect();
    // This path goes round the set's Disconnect, so the set has to be told separately to let the
    // context go.
    if (pSet) pSet->ReleaseConnectionContext(pContext);
    return;
  }
  if (pSet) {
    pSet->Disconnect(pContext);
    return;
  }
  CMutexProtection conversation(pContext->GetConversationMutex());
  pContext->Disconnect();
}

// ---- Replays ------------------------------------------------------------------------------------

void CAutomaticConnection::ReplayAddresses() {
  FUNC_STATE_ENTRY("AC::RA");
  CStickyPtr<IMessagingProtocolManagement> pHub;
  INetworkConnectionsProvider* pProvider;
  {
    CMutexProtection lock(m_mtxState);
    if (m_bDisconnected) return;
    pHub = m_pHub;
    pProvider = m_pProvider;
  }
  // Called without m_mtxState, because the addresses come back through HandleNewNetworkAddress,
  // which takes that lock itself.
  if (pHub && pProvider) pHub->ApplyNetworkAddresses(pProvider, this);
}

void CAutomaticConnection::ScheduleReplay() {
  FUNC_STATE_ENTRY("AC::SR");
  CStickyPtr<IScheduler> pScheduler;
  {
    CMutexProtection lock(m_mtxState);
    // One waiting job is enough, as it replays every address the hub applies at that time; further
    // requests are dropped until it runs.
    if (m_bDisconnected || m_bReplayPending || !m_pHub) return;
    pScheduler.Reset(m_pHub->GetSendingScheduler());
    if (!pScheduler) return;
    // Set before the job is scheduled. It may run at once on another thread and clear the flag;
    // setting it afterwards would leave it on and block later replays.
    m_bReplayPending = true;
    // Kept so that Disconnect can remove a job that is still waiting.
    m_pReplayScheduler = pScheduler;
  }
  // Taken before scheduling, for the same reason. It is given back once: by the job, by its abort,
  // or below if scheduling fails.
  AddRef();  // the job's
  if (pScheduler->Schedule(0, "replay network addresses", &m_stReplay, nullptr, nullptr, this, 0))
    return;
  {
    CMutexProtection lock(m_mtxState);
    m_bReplayPending = false;
  }
  Release();
}

void CAutomaticConnection::TimeToReplayAddresses(IScheduler* /*pScheduler*/, void* /*pContext*/,
                                                 int /*iParam*/, bool& /*bReschedule*/) {
  {
    CMutexProtection lock(m_mtxState);
    // Cleared before the replay, so that a link lost while it runs can ask for another one.
    m_bReplayPending = false;
  }
  ReplayAddresses();
  // Must stay the last statement, since this may be the last reference to the object.
  Release();
}

void CAutomaticConnection::AbortReplay(IScheduler* /*pScheduler*/, void* /*pContext*/,
                                       int /*iParam*/) {
  {
    CMutexProtection lock(m_mtxState);
    // The job will not run any more, so the flag goes and the reference is returned without a
    // replay.
    m_bReplayPending = false;
  }
  Release();
}

// ---- Preferred context and queue figures --------------------------------------------------------

CMessagingConnnectionContext* CAutomaticConnection::GetPreferredConnectionContext(
    CMessagingConnnectionContext* pContext, CStickyScope& scope) {
  CLocalAddressConnectionMap::CEntries vContexts;
  {
    CMutexProtection lock(m_mtxState);
    // With fewer than two links there is no choice: the caller gets its own context back and scope
    // stays as it was.
    if (m_Connected.GetCount() < 2) return pContext;
    m_mapLocal.Snapshot(vContexts);
  }
  // The map can be smaller than the count: two contexts connected from one address are two indices
  // but a single entry.
  if (vContexts.size() < 2) return pContext;
  CMessagingConnnectionContext* pBest = CLocalAddressConnectionMap::GetMostAvailableContext(vContexts);
  if (!pBest) return pContext;
  // The snapshot's references end with this method, so the scope has to keep the chosen context
  // alive for the caller.
  scope.Assign(static_cast<ILink*>(pBest));
  return pBest;
}

double CAutomaticConnection::GetAverageQueueSaturation() {
  CLocalAddressConnectionMap::CEntries vContexts;
  {
    CMutexProtection lock(m_mtxState);
    // A snapshot again, so that the contexts are asked without m_mtxState held. The result is -1
    // if there is no usable value.
    m_mapLocal.Snapshot(vContexts);
  }
  return CLocalAddressConnectionMap::GetAverageQueueSaturation(vContexts);
}

long long CAutomaticConnection::GetShortestOutputQueueDelayTime() {
  CLocalAddressConnectionMap::CEntries vContexts;
  {
    CMutexProtection lock(m_mtxState);
    // With no connected context the snapshot is empty and the delay is 0.
    m_mapLocal.Snapshot(vContexts);
  }
  return CLocalAddressConnectionMap::GetShortestOutputQueueDelayTime(vContexts);
}

// ---- Ending -------------------------------------------------------------------------------------

void CAutomaticConnection::Disconnect() {
  FUNC_STATE_ENTRY("AC::Dis");
  // These locals take over the members' references under the lock and, being declared before it,
  // release them after it.
  CStickyPtr<IMessagingProtocolManagement> pHub;
  CStickyPtr<IConnectionProbe> pProbe;
  CStickyPtr<IScheduler> pScheduler;
  CLocalAddressConnectionMap::CEntries vContexts;
  CConnectionIndicesSet connected, opened;
  INetworkConnectionsProvider* pProvider;
  CConnectionsSet* pSet;
  std::unique_ptr<CMonitorIdentification> pIdentification;
  bool bReplayPending;
  {
    CMutexProtection lock(m_mtxState);
    if (m_bDisconnected) return;
    // Set in the same hold that empties the members. A connection reported later sees it and is
    // refused, so nothing is entered again.
    m_bDisconnected = true;
    pHub = std::move(m_pHub);
    pProbe = std::move(m_pProbe);
    pScheduler = std::move(m_pReplayScheduler);
    bReplayPending = m_bReplayPending;
    // With m_Connected empty, the reports that the contexts make while ending find nothing to
    // remove. The probe therefore hears nothing of this shutdown.
    std::swap(connected, m_Connected);
    std::swap(opened, m_Opened);
    m_mapLocal.TakeAll(vContexts);
    pProvider = m_pProvider;
    pSet = m_pSet;
    pIdentification = std::move(m_pIdentification);
    m_iCurrentPriority = -1;
  }
  // A pending replay's abort gives its reference back.
  if (pScheduler && bReplayPending) pScheduler->RemoveTask(&m_stReplay, nullptr);
  // Unregistered before the contexts end; an address already on its way is stopped by
  // m_bDisconnected.
  if (pHub && pProvider) pHub->RemoveChangesListener(pProvider, this);
  for (auto& pContext : vContexts) pContext->SetAutomaticConnection(nullptr);
  if (pSet) {
    // Connected ones first, then those opened here, which include contexts still trying to
    // connect. An index that the first pass made disappear from the set is skipped in the second.
    connected.Disconnect(*pSet);
    opened.Disconnect(*pSet);
  }
  // Released last, so the contexts from the map were held while they were being ended.
  vContexts.clear();
}
