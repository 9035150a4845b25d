// The port-forwarding agents. A UDP agent owns one datagram socket per
// network interface, aimed at its rule's target; what the target answers
// goes back to the peer as type-66 packets along the opening packet's
// chain. A TCP agent connects to its rule's target (from every interface
// when the provider lists them, the first to open wins) and turns the
// connection's events into "Client Connected", "Client Data" and "Client
// Disconnected" messages.
#include "device/behaviour/PortForwardingAgents.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/TextConversion.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

// At 1,000,000 microseconds the idle job runs once a second, which is what lets CUDPAgent::Tick
// count runs as seconds against kIdleSeconds. Another period here would stretch or shrink the
// time-out by the same factor.
constexpr long long kIdleTick = 1000000;  // microseconds
constexpr char kIdleJob[] = "UDP Agents Idle Counter";
constexpr unsigned int FORWARDING_SEND_TO_MONITORS = 4;

// The same IPv4 address, whatever the spelling of the two texts.
bool SameAddress(const char* szA, const std::string& sB) {
  in_addr a, b;
  // inet_pton reads numeric dotted-decimal text only, so a null, an IPv6 address or a host name on
  // either side compares as different, and ProcessPacket then drops the datagram.
  if (!szA || inet_pton(AF_INET, szA, &a) != 1 || inet_pton(AF_INET, sB.c_str(), &b) != 1)
    return false;
  return a.s_addr == b.s_addr;
}

// One relayed datagram on its way to the peer: the hub gives it back once
// its sends are done (or at once when none started), and giving it back
// frees it, so a datagram never waits for the one before it.
struct SRelayedDatagram : public SBinaryPacketFields {
  // Frees the object itself, so a datagram must come from new, must be given back exactly once,
  // and must not be touched afterwards.
  void ReturnPacket() override { delete this; }
};

}  // namespace

// ---- UDP ---------------------------------------------------------------------------------------

// One datagram socket of an agent and its sender aimed at the rule's target.
class CUDPAgentNetworkReceiver {
 public:
  // A constructor cannot return a result, so success comes back through bOk, and only when both
  // the receiver and its sender exist. An object with bOk false must be thrown away, because
  // SetRule and Send use m_pSender without a check.
  CUDPAgentNetworkReceiver(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterface,
                           const char* szLocalAddress, IPacketParser* pParser, bool& bOk) {
    int iPort = 0;
    m_pReceiver.Reset(pProvider->AcceptPackets(wszInterface, szLocalAddress, &iPort, false, pParser));
    if (m_pReceiver) m_pSender.Reset(m_pReceiver->CreatePacketsSender());
    bOk = m_pReceiver && m_pSender;
  }
  ~CUDPAgentNetworkReceiver() {
    if (m_pSender) m_pSender->Disconnect();
    // Returns once no datagram is being handed to the agent on another thread.
    if (m_pReceiver) m_pReceiver->Disconnect();
  }
  CUDPAgentNetworkReceiver(const CUDPAgentNetworkReceiver&) = delete;
  CUDPAgentNetworkReceiver& operator=(const CUDPAgentNetworkReceiver&) = delete;

  void SetRule(const SIPForwardingRule& rule) {
    (void)m_pSender->SetTarget(mu::WideStringToNarrow(rule.m_wsAddress).c_str(), false, false,
                               rule.m_iPortNumber);
  }
  int Send(const void* pData, int iLength) { return m_pSender->Send(pData, iLength, nullptr, nullptr); }

 private:
  // Members are destroyed in reverse order of declaration, so the sender is released before the
  // receiver that created it.
  CStickyPtr<IPacketsReceiver> m_pReceiver;
  CStickyPtr<IPacketsSender> m_pSender;
};

// The relay of one (rule, second header value, monitors chain).
class CUDPAgent : public IPacketParser {
 public:
  // The target's address is converted to narrow text once here, because ProcessPacket compares it
  // with the source of each datagram that comes from the rule's port.
  CUDPAgent(CMessagingProtocolManagement* pHub, const SIPForwardingRule& rule)
      : m_pHub(pHub), m_Rule(rule), m_sTarget(mu::WideStringToNarrow(rule.m_wsAddress)) {}
  // The sockets close first: a datagram still being relayed on another
  // thread reads the members below until it is done.
  virtual ~CUDPAgent() { m_vReceivers.clear(); }
  CUDPAgent(const CUDPAgent&) = delete;
  CUDPAgent& operator=(const CUDPAgent&) = delete;

  // What identifies the agent and addresses the replies.
  void SetPacket(const SBinaryPacketFields& packet) {
    // These members are read without a lock by ProcessPacket, which may run on another thread as
    // soon as a socket is open, so they must be set before SetupPacketReceivers. The first value
    // is only echoed in replies; IsAgent does not compare it.
    m_dwFirst = packet.m_dwDeviceID;
    m_dwRule = packet.m_dwChannelIndex;
    m_dwSecond = packet.m_dwExchangeID;
    m_vChain.assign(packet.m_vMonitors.begin(), packet.m_vMonitors.end());
  }

  // Tries one socket per listed interface address, or a single one with no name and address when
  // the provider has no list. One success is enough: with three rows of which the second fails,
  // two receivers are kept and the result is true. A list that exists but is empty gives false.
  bool SetupPacketReceivers(INetworkConnectionsProvider* pProvider) {
    if (!pProvider) return false;
    std::vector<SInterfaceAddressRow> vRows;
    INetworkInterfaces* pInterfaces = pProvider->GetNetworkInterfaces();
    const bool bList = pInterfaces != nullptr;
    if (bList) vRows = pInterfaces->GetAddressRows();
    auto add = [&](const wchar_t* wszName, const char* szAddress) {
      bool bOk = false;
      auto pReceiver = std::make_unique<CUDPAgentNetworkReceiver>(pProvider, wszName, szAddress, this, bOk);
      // The half-made receiver is destroyed on this return, and its destructor disconnects
      // whichever of the two parts was created.
      if (!bOk) return;
      pReceiver->SetRule(m_Rule);
      m_vReceivers.push_back(std::move(pReceiver));
    };
    if (!bList) {
      add(nullptr, nullptr);
    } else {
      for (const SInterfaceAddressRow& row : vRows) add(row.m_wsName.c_str(), row.m_sAddress.c_str());
    }
    return !m_vReceivers.empty();
  }

  void ForwardPacket(const SBinaryPacketFields& packet) {
    // The idle count restarts before the payload is checked, so a packet without payload sends
    // nothing but still keeps the agent alive.
    m_iIdle.store(0);
    if (!packet.m_pPayloadPtr || packet.m_iPayloadLength <= 0) return;
    // The payload goes out through each socket, and a failed send on one does not stop the others.
    // No lock is needed: the list is complete before the agent is published and is cleared only by
    // the destructor, which cannot run while the caller holds its reference.
    for (auto& pReceiver : m_vReceivers) (void)pReceiver->Send(packet.m_pPayloadPtr, packet.m_iPayloadLength);
  }

  bool IsAgent(const SBinaryPacketFields& packet) const {
    // The sizes are compared before the contents because std::equal walks the packet's chain for
    // as many entries as m_vChain has, and would run past the end of a shorter one. The order of
    // the monitors counts too.
    return packet.m_dwChannelIndex == m_dwRule && packet.m_dwExchangeID == m_dwSecond &&
           packet.m_vMonitors.size() == m_vChain.size() &&
           std::equal(m_vChain.begin(), m_vChain.end(), packet.m_vMonitors.begin());
  }

  // One more idle second; true when the agent has been idle long enough to go.
  bool Tick() { return m_iIdle.fetch_add(1) >= CUDPAgentsCollection::kIdleSeconds - 1; }
  const SIPForwardingRule& Rule() const { return m_Rule; }

  // A datagram on one of the agent's sockets: relayed to the peer when it
  // comes from the rule's target, dropped otherwise (the sockets are open to
  // anyone who learns their ports).
  void ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char* szRemoteAddress,
                     int iRemotePort, const void* pData, int iLength, IReturnablePacket* pPacket) override {
    // The cheap port comparison comes first, so the address texts are parsed only for datagrams
    // from the right port.
    if (iRemotePort == m_Rule.m_iPortNumber && SameAddress(szRemoteAddress, m_sTarget) && pData &&
        iLength > 0 && m_pHub) {
      // Only datagrams from the target restart the idle count; stray traffic to the open port
      // cannot keep an agent alive.
      m_iIdle.store(0);
      auto* pReply = new SRelayedDatagram();
      pReply->m_bptPacketType = SBinaryPacketFields::BPT_UDP_DATA_FROM_DEVICE;
      pReply->m_dwDeviceID = m_dwFirst;
      pReply->m_dwChannelIndex = m_dwRule;
      pReply->m_dwExchangeID = m_dwSecond;
      pReply->m_vMonitors.assign(m_vChain.begin(), m_vChain.end());
      // Copied into the packet's own bytes when the hub writes it.
      pReply->m_pPayloadPtr = static_cast<const unsigned char*>(pData);
      pReply->m_iPayloadLength = iLength;
      // Tells who gives the reply back. If it is still true after the call, the reply is returned,
      // and so freed, here; if the hub cleared it, the hub returns the reply and pReply may
      // already be gone.
      bool bReturnPacket = true;
      (void)m_pHub->SendDevicePacketToMonitor(pReply, bReturnPacket);
      if (bReturnPacket) pReply->ReturnPacket();
    }
    // Returned last, and on the dropped path too, because the reply's payload pointer refers to
    // the received bytes until the hub has written them.
    if (pPacket) pPacket->ReturnPacket();
  }
  IReturnablePacket* AllocatePacketBuffer(void**, int*) override { return nullptr; }

 private:
  // Declared first, this vector would be destroyed last, after the chain and target that
  // ProcessPacket reads. The destructor therefore clears it explicitly, and that call must stay.
  std::vector<std::unique_ptr<CUDPAgentNetworkReceiver>> m_vReceivers;
  uint32_t m_dwFirst = 0;
  uint32_t m_dwRule = 0;
  uint32_t m_dwSecond = 0;
  // Atomic because ForwardPacket and ProcessPacket reset it without the collection's lock, while
  // Tick counts it up under that lock.
  std::atomic<int> m_iIdle{0};
  CMonitorIDsVector m_vChain;
  CMessagingProtocolManagement* const m_pHub;  // not counted
  const SIPForwardingRule m_Rule;
  const std::string m_sTarget;
};

void CUDPAgentsCollection::SetLogger(IXMLLogger* pLogger) {
  CMutexProtection lock(m_mtxAgents);
  m_pLogger = pLogger;
}

// Finds the agent of the packet's identity or makes one, then sends through it. The rule is used
// only when an agent is made: an existing agent goes on with the copy it took, even if a different
// rule is passed later.
void CUDPAgentsCollection::ForwardPacket(CMessagingProtocolManagement* pHub,
                                         INetworkConnectionsProvider* pProvider,
                                         const SIPForwardingRule& rule, SBinaryPacketFields& packet) {
  std::shared_ptr<CUDPAgent> pAgent;
  std::shared_ptr<CUDPAgent> pFailed;
  {
    // Held over both the search and the set-up, so two packets with the same identity cannot each
    // add an agent. A datagram arriving during set-up is not blocked by it, since ProcessPacket
    // does not take this lock.
    CMutexProtection lock(m_mtxAgents);
    for (const auto& p : m_vAgents) {
      if (p->IsAgent(packet)) {
        pAgent = p;
        break;
      }
    }
    if (!pAgent) {
      // The cap stops new agents only; with all 32 places taken, packets that match one of those
      // agents are still forwarded.
      if (static_cast<int>(m_vAgents.size()) >= kMaxAgents) {
        CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Warning,
                                     L"UDP agent refused: too many agents.",
                                     [&](CXMLLogMessage& message) {
                                       message.AddParameter(L"Address", rule.m_wsAddress);
                                       message.AddParameter(L"Port", rule.m_iPortNumber);
                                     });
        return;
      }
      auto pNew = std::make_shared<CUDPAgent>(pHub, rule);
      pNew->SetPacket(packet);
      const bool bResult = pNew->SetupPacketReceivers(pProvider);
      CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Warning,
                                   L"Adding UDP agent for forwarding rule.",
                                   [&](CXMLLogMessage& message) {
                                     message.AddParameter(L"Address", rule.m_wsAddress);
                                     message.AddParameter(L"Port", rule.m_iPortNumber);
                                     message.AddParameter(L"Result", bResult);
                                   });
      if (bResult) {
        m_vAgents.push_back(pNew);
        pAgent = pNew;
      } else {
        pFailed = std::move(pNew);
      }
    }
  }
  // A failed agent's sockets are closed here, with the lock given up.
  pFailed.reset();
  // Sent with the lock given up, so a slow send does not hold up other agents. The idle counter
  // may remove the agent meanwhile; pAgent keeps it alive until the send is over.
  if (pAgent) pAgent->ForwardPacket(packet);
}

// Returns the number of tasks scheduled, 1 or 0. The scheduler is given this collection's plain
// pointer and the destructor does not remove the task, so UnscheduleIdleCounter has to be called
// before the collection is destroyed.
int CUDPAgentsCollection::ScheduleIdleCounter(IScheduler* pScheduler) {
  if (!pScheduler) return 0;
  return pScheduler->Schedule(kIdleTick, kIdleJob, this, nullptr, nullptr, nullptr, 0) ? 1 : 0;
}

void CUDPAgentsCollection::UnscheduleIdleCounter(IScheduler* pScheduler) {
  if (pScheduler) (void)pScheduler->RemoveTask(this, nullptr);
}

void CUDPAgentsCollection::TimeArrived(IScheduler*, void*, int, bool& bReschedule) {
  // Set on each run, so the counter goes on even while there are no agents.
  bReschedule = true;
  std::vector<std::shared_ptr<CUDPAgent>> vGone;
  {
    CMutexProtection lock(m_mtxAgents);
    auto it = m_vAgents.begin();
    while (it != m_vAgents.end()) {
      // Tick compares the count before its own increment. After traffic has set it to 0, the first
      // call sees 0 and the 60th sees 59, which meets the limit of 60 - 1, so the agent goes on
      // the 60th tick without traffic.
      if (!(*it)->Tick()) {
        ++it;
        continue;
      }
      const SIPForwardingRule& rule = (*it)->Rule();
      CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Warning,
                                   L"UDP agent forwarding rule timeout -> will be removed.",
                                   [&](CXMLLogMessage& message) {
                                     message.AddParameter(L"Address", rule.m_wsAddress);
                                     message.AddParameter(L"Port", rule.m_iPortNumber);
                                   });
      // Moved out before the erase, so that the erase drops an empty pointer and no agent's
      // destructor, which may wait for a datagram in progress, runs under the lock.
      vGone.push_back(std::move(*it));
      it = m_vAgents.erase(it);
    }
  }
  // Destroyed (sockets closed) outside the lock; a relay under way keeps
  // its agent until it is done.
  vGone.clear();
}

void CUDPAgentsCollection::Abort(IScheduler*, void*, int) {}

// Empties the list but does not close the collection: a packet forwarded afterwards makes a new
// agent.
void CUDPAgentsCollection::DisconnectAll() {
  std::vector<std::shared_ptr<CUDPAgent>> vGone;
  {
    CMutexProtection lock(m_mtxAgents);
    vGone.swap(m_vAgents);
  }
  vGone.clear();
}

int CUDPAgentsCollection::GetAgentsCount() const {
  CMutexProtection lock(m_mtxAgents);
  return static_cast<int>(m_vAgents.size());
}

// ---- TCP ---------------------------------------------------------------------------------------

CTCPAgent::~CTCPAgent() {
  // Both members are emptied under the lock and disconnected outside it, because event handling
  // takes the same lock. A close event that still arrives finds no connection of this agent, so no
  // "Client Disconnected" is sent for an agent being destroyed.
  CStickyPtr<IInternetConnection> pConnection;
  std::vector<CStickyPtr<IInternetConnection>> vCandidates;
  {
    CMutexProtection lock(m_mtxAgent);
    pConnection = std::move(m_pConnection);
    vCandidates.swap(m_vCandidates);
  }
  if (pConnection) pConnection->Disconnect();
  for (auto& p : vCandidates) p->Disconnect();
}

void CTCPAgent::SetHub(CMessagingProtocolManagement* pHub) {
  CMutexProtection lock(m_mtxAgent);
  m_pHub = pHub;
}

void CTCPAgent::SetLogger(IXMLLogger* pLogger) {
  CMutexProtection lock(m_mtxAgent);
  m_pLogger = pLogger;
}

// To be called before Connect, as is SetHub: the opened event may come on another thread while
// Connect is still running, and its message is addressed from this command.
void CTCPAgent::SetCommand(const SCaptureDeviceCommand& command) {
  CMutexProtection lock(m_mtxAgent);
  m_Command = command;
  // The attached bytes belong to the message that carried the command.
  m_Command.m_pExtraData = nullptr;
  m_Command.m_iExtraDataSize = 0;
}

SCaptureDeviceCommand CTCPAgent::GetCommand() const {
  CMutexProtection lock(m_mtxAgent);
  return m_Command;
}

bool CTCPAgent::IsAgent(const SCaptureDeviceCommand& command) const {
  CMutexProtection lock(m_mtxAgent);
  return command.m_wsMonitorsChain == m_Command.m_wsMonitorsChain &&
         command.m_iReceiveToken == m_Command.m_iReceiveToken && command.m_iIndex == m_Command.m_iIndex;
}

bool CTCPAgent::HasConnection(const IInternetConnection* pConnection) const {
  // Without this check a null would match any agent whose m_pConnection is still empty.
  if (!pConnection) return false;
  CMutexProtection lock(m_mtxAgent);
  if (m_pConnection.Get() == pConnection) return true;
  for (const auto& p : m_vCandidates)
    if (p.Get() == pConnection) return true;
  return false;
}

// True means only that an attempt has started; the outcome comes later as an event to
// ManageConnectionProtocol. Attempts are started without the lock, which the event handlers need.
bool CTCPAgent::Connect(INetworkConnectionsProvider* pProvider, const std::string& sAddress, int iPort) {
  if (!pProvider) return false;
  IConnectionProtocolManagement* pEvents = m_pEvents ? m_pEvents : this;
  INetworkInterfaces* pInterfaces = pProvider->GetNetworkInterfaces();
  if (!pInterfaces) {
    CStickyPtr<IInternetConnection> pConnection(pProvider->CreateConnectionObject());
    if (!pConnection) return false;
    {
      // Held before it starts: its first event may come on another thread at once.
      CMutexProtection lock(m_mtxAgent);
      m_pConnection = pConnection;
    }
    if (pConnection->Connect(sAddress.c_str(), true, iPort, pEvents)) return true;
    CMutexProtection lock(m_mtxAgent);
    // An event may already have taken the connection out, so it is cleared only if it is still the
    // one that failed.
    if (m_pConnection.Get() == pConnection.Get()) m_pConnection.Reset();
    return false;
  }
  bool bAny = false;
  for (const SInterfaceAddressRow& row : pInterfaces->GetAddressRows()) {
    CStickyPtr<IInternetConnection> pConnection(pProvider->CreateConnectionObject());
    if (!pConnection) continue;
    pConnection->SetInterfaceName(row.m_wsName.c_str());
    pConnection->SetLocalAddress(row.m_sAddress.c_str());
    {
      CMutexProtection lock(m_mtxAgent);
      m_vCandidates.push_back(pConnection);
    }
    if (pConnection->Connect(sAddress.c_str(), true, iPort, pEvents)) {
      bAny = true;
      continue;
    }
    // Looked up again rather than taken from the end of the list, since another candidate may have
    // opened meanwhile and swapped the whole list away.
    CMutexProtection lock(m_mtxAgent);
    auto it = std::find_if(m_vCandidates.begin(), m_vCandidates.end(),
                           [&](const CStickyPtr<IInternetConnection>& p) { return p.Get() == pConnection.Get(); });
    if (it != m_vCandidates.end()) m_vCandidates.erase(it);
  }
  return bAny;
}

int CTCPAgent::Send(const void* pData, int iLength) {
  CStickyPtr<IInternetConnection> pConnection;
  {
    CMutexProtection lock(m_mtxAgent);
    // A reference is copied so that the send runs without the lock and a close on another thread
    // cannot free the connection under it. With several interfaces this stays empty, and Send
    // returns 0, until a candidate has opened.
    pConnection = m_pConnection;
  }
  if (!pConnection || !pData || iLength <= 0) return 0;
  return pConnection->Send(pData, iLength, nullptr);
}

SMonitorMessage CTCPAgent::PrepareMessage(int iType) const {
  CMutexProtection lock(m_mtxAgent);
  SMonitorMessage message;
  message.m_iType = iType;
  message.m_iDeviceID = m_Command.m_iDeviceID;
  message.m_iIndex = m_Command.m_iIndex;
  message.m_wsMonitorsChain = m_Command.m_wsMonitorsChain;
  message.m_iReceiveToken = m_Command.m_iReceiveToken;
  return message;
}

void CTCPAgent::Distribute(SMonitorMessage& message) {
  CMessagingProtocolManagement* pHub;
  {
    CMutexProtection lock(m_mtxAgent);
    // Only the pointer is read under the lock; the hub is called without it. With no hub set, the
    // message is dropped.
    pHub = m_pHub;
  }
  if (pHub) (void)pHub->DistributeMonitorMessage(message, FORWARDING_SEND_TO_MONITORS);
}

void CTCPAgent::ReadInput(IInternetConnection* pConnection) {
  // With 100,000 bytes queued, 65,536 are read now and 34,464 stay in the connection's queue.
  const int iAvailable = std::min(pConnection->GetAvailableReadQueueLength(), kMaxReadPerEvent);
  if (iAvailable <= 0) return;
  if (!m_Buffer.ResizeIfNeeded(static_cast<unsigned int>(iAvailable))) return;
  const int iRead = pConnection->Receive(m_Buffer.m_pData, iAvailable);
  if (iRead <= 0) return;
  SMonitorMessage message = PrepareMessage(SMonitorMessage::MMT_CLIENT_DATA);
  // The message borrows the agent's buffer, which the next input event overwrites, so the bytes
  // are good only until Distribute returns.
  message.m_pExtraData = m_Buffer.m_pData;
  message.m_iDataSize = iRead;
  Distribute(message);
}

void CTCPAgent::ManageConnectionProtocol(bool, const char*, const char* szRemoteAddress, int iRemotePort,
                                         const char*, int, IInternetConnection* pConnection,
                                         EConversationExtent eExtent, INetworkConnectionsProvider*) {
  if (!pConnection) return;
  IXMLLogger* pLogger;
  bool bOwn;
  bool bCandidate = false;
  {
    CMutexProtection lock(m_mtxAgent);
    pLogger = m_pLogger;
    // Own or candidate is settled once for the whole event. Input and closing count only for the
    // own connection; opening counts for a candidate as well.
    bOwn = m_pConnection.Get() == pConnection;
    if (!bOwn)
      for (const auto& p : m_vCandidates) bCandidate = bCandidate || p.Get() == pConnection;
  }
  auto log = [&](const wchar_t* wszText) {
    CXMLLogMessage::SendIfWanted(pLogger, IBaseLogger::Warning, wszText, [&](CXMLLogMessage& message) {
      message.AddParameter(L"Address", std::string(szRemoteAddress ? szRemoteAddress : ""));
      message.AddParameter(L"Port", iRemotePort);
    });
  };
  switch (eExtent) {
    case ExtentOpened: {
      if (!bOwn && !bCandidate) return;
      std::vector<CStickyPtr<IInternetConnection>> vOthers;
      {
        CMutexProtection lock(m_mtxAgent);
        // The test and the assignment share one lock, so of two candidates opening at the same
        // time just one becomes the connection.
        if (!bOwn) {
          // The first candidate to open wins; a later one is ignored.
          if (m_pConnection) return;
          m_pConnection.Reset(pConnection);
        }
        vOthers.swap(m_vCandidates);
      }
      log(L"Port forwarding client successful connection!");
      SMonitorMessage message = PrepareMessage(SMonitorMessage::MMT_CLIENT_CONNECTED);
      Distribute(message);
      // The swapped list still holds the winner, hence the comparison. The others are no longer
      // known to the agent, so their close events do not reach the peer as a disconnection.
      for (auto& p : vOthers)
        if (p.Get() != pConnection) p->Disconnect();
      return;
    }
    case ExtentInput:
      if (bOwn) ReadInput(pConnection);
      return;
    case ExtentClosed: {
      // A candidate that closes is one failed attempt, not the end of the session, so nothing is
      // reported.
      if (!bOwn) return;
      CStickyPtr<IInternetConnection> pGone;
      {
        CMutexProtection lock(m_mtxAgent);
        // From here on Send returns 0 and HasConnection no longer matches, so a further event of
        // this connection finds no agent in the collection.
        pGone = std::move(m_pConnection);
      }
      log(L"Port forwarding disconnection from server.");
      pGone.Reset();
      SMonitorMessage message = PrepareMessage(SMonitorMessage::MMT_CLIENT_DISCONNECTED);
      Distribute(message);
      // Removes the agent; whoever called in holds it until the call is over.
      if (m_pfnClose) m_pfnClose(m_pCloseContext, this);
      return;
    }
    default:
      return;
  }
}

CTCPAgent* CTCPAgentsCollection::CreateAgent() {
  CMutexProtection lock(m_mtxAgents);
  if (static_cast<int>(m_vAgents.size()) >= kMaxAgents) return nullptr;
  // The base is private, so the conversion is made here inside the class; make_shared could not
  // make it from a plain "this".
  IConnectionProtocolManagement* pEvents = this;
  m_vAgents.push_back(std::make_shared<CTCPAgent>(&CloseTCPAgent, this, pEvents));
  // The pointer is good only while the collection keeps the agent. A Connect that returns false
  // does not remove it, so the caller must close it or it goes on taking one of the 32 places.
  return m_vAgents.back().get();
}

bool CTCPAgentsCollection::SendAgent(const SCaptureDeviceCommand& command) {
  std::shared_ptr<CTCPAgent> pAgent;
  {
    CMutexProtection lock(m_mtxAgents);
    for (const auto& p : m_vAgents) {
      if (p->IsAgent(command)) {
        pAgent = p;
        break;
      }
    }
  }
  if (!pAgent || !command.m_pExtraData || command.m_iExtraDataSize <= 0) return false;
  // True only when everything was accepted. If the connection takes 600 of 1000 bytes the result
  // is false, although those 600 are on their way.
  return pAgent->Send(command.m_pExtraData, command.m_iExtraDataSize) == command.m_iExtraDataSize;
}

void CTCPAgentsCollection::CloseAgent(const SCaptureDeviceCommand& command) {
  // Declared outside the locked block, so the agent's destructor, which disconnects, runs after
  // the lock is given up.
  std::shared_ptr<CTCPAgent> pGone;
  {
    CMutexProtection lock(m_mtxAgents);
    auto it = std::find_if(m_vAgents.begin(), m_vAgents.end(),
                           [&](const std::shared_ptr<CTCPAgent>& p) { return p->IsAgent(command); });
    if (it == m_vAgents.end()) return;
    pGone = std::move(*it);
    m_vAgents.erase(it);
  }
}

// Reached through CloseTCPAgent from the agent's own close event, whose caller still holds a
// reference, so the agent outlives this call. The pointer is only compared, so an agent that is
// already removed is simply not found.
void CTCPAgentsCollection::CloseAgent(CTCPAgent* pAgent) {
  std::shared_ptr<CTCPAgent> pGone;
  {
    CMutexProtection lock(m_mtxAgents);
    auto it = std::find_if(m_vAgents.begin(), m_vAgents.end(),
                           [&](const std::shared_ptr<CTCPAgent>& p) { return p.get() == pAgent; });
    if (it == m_vAgents.end()) return;
    pGone = std::move(*it);
    m_vAgents.erase(it);
  }
}

void CTCPAgentsCollection::CloseTCPAgent(void* pCollection, CTCPAgent* pAgent) {
  if (pCollection) static_cast<CTCPAgentsCollection*>(pCollection)->CloseAgent(pAgent);
}

void CTCPAgentsCollection::DisconnectAll() {
  std::vector<std::shared_ptr<CTCPAgent>> vGone;
  {
    CMutexProtection lock(m_mtxAgents);
    vGone.swap(m_vAgents);
  }
  vGone.clear();
}

int CTCPAgentsCollection::GetAgentsCount() const {
  CMutexProtection lock(m_mtxAgents);
  return static_cast<int>(m_vAgents.size());
}

void CTCPAgentsCollection::ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost,
                                                    const char* szRemoteAddress, int iRemotePort,
                                                    const char* szLocalAddress, int iLocalPort,
                                                    IInternetConnection* pConnection,
                                                    EConversationExtent eExtent,
                                                    INetworkConnectionsProvider* pProvider) {
  std::shared_ptr<CTCPAgent> pAgent;
  {
    CMutexProtection lock(m_mtxAgents);
    for (const auto& p : m_vAgents) {
      // HasConnection takes the agent's lock while the collection's is held. The order is
      // collection first, then agent, so an agent must not call its collection with its own lock
      // held.
      if (p->HasConnection(pConnection)) {
        pAgent = p;
        break;
      }
    }
  }
  // Called with the collection's lock given up, because a close event comes back through
  // CloseAgent, which takes it.
  if (pAgent)
    pAgent->ManageConnectionProtocol(bAccepted, szRemoteHost, szRemoteAddress, iRemotePort,
                                     szLocalAddress, iLocalPort, pConnection, eExtent, pProvider);
}
