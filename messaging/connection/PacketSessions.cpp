// The datagram side and the start of a conversation, as far as the
// one-second tick and the connections set use them: the packets sender of a
// UDP packet session, the counting of arriving datagrams, and the opening
// messages of a client conversation of the own protocol (scheduled on the
// sending scheduler, at most one pending start per context).
#include "core/FunctionState.h"
#include "messaging/connection/MessagingConnectionContext.h"

bool CMessagingConnnectionContext::InitPacketsSender(bool& bTargetSet) {
  FUNC_STATE_ENTRY("MCC::IPS");
  bTargetSet = false;
  CStickyScope senderScope;
  IPacketsSender* pSender;
  {
    CMutexProtection lock(m_mtxPacketsSender);
    if (!m_pPacketsSender) {
      if (!m_pHub) return false;
      IPacketsSender* pNew =
          m_pHub->CreatePacketsSender(m_pProvider, m_wsInterfaceName.c_str(), m_sLocalAddress.c_str());
      if (!pNew) return false;
      pNew->AddRef();
      m_pPacketsSender = pNew;
    }
    pSender = m_pPacketsSender;
    senderScope.Assign(pSender);
    if (m_iLocalUDPPort == 0) m_iLocalUDPPort = pSender->GetLocalPortNumber();
  }
  const std::string& sTarget = !m_sRemoteUDPNumeric.empty() ? m_sRemoteUDPNumeric : m_sRemoteUDPName;
  bTargetSet = pSender->SetTarget(sTarget.c_str(), false, false, m_iRemoteUDPPort);
  m_iSecondsSinceAliveDatagram = 0;
  return true;
}

bool CMessagingConnnectionContext::HandlePacketArrival(INetworkConnectionsProvider* pProvider,
                                                       const wchar_t* wszInterfaceName,
                                                       const char* szLocalAddress,
                                                       const char* szRemoteAddress, int iUDPPort,
                                                       int iSize) {
  FUNC_STATE_ENTRY("MCC::HPA");
  // Arrivals come from the receiving threads while the tick may run.
  CMutexProtection conversation(m_mtxConversation);
  if (!VerifyContext(pProvider, wszInterfaceName, szLocalAddress, szRemoteAddress, 0, iUDPPort))
    return false;
  if (m_wsInterfaceName.empty() && wszInterfaceName && *wszInterfaceName)
    SetInterfaceName(wszInterfaceName);
  ++m_iDatagramsReceived;
  m_psReceived.Count(iSize + 28);  // with the IP and UDP headers
  // While a message waits for its acknowledgement, or the peer pings, only
  // those answers count as the peer being heard.
  if (!IsMessagePacketQueued() && m_iPingState != PS_PEER_PINGS) HandleUDPProgress();
  return true;
}

bool CMessagingConnnectionContext::ScheduleStartClientConversation() {
  FUNC_STATE_ENTRY("MCC::SSMRC");
  IScheduler* pScheduler = m_pSendingScheduler;
  if (!pScheduler) return false;
  // A start already pending is replaced (its abort gives its reference back).
  pScheduler->RemoveTask(&m_stStartClientConversation, nullptr);
  AddRef();
  if (!pScheduler->Schedule(0, "start vrx client conversation", &m_stStartClientConversation,
                            nullptr, nullptr, this, 0)) {
    Release();
    return false;
  }
  return true;
}

void CMessagingConnnectionContext::TimeToStartClientConversation(IScheduler* /*pScheduler*/,
                                                                 void* /*pContext*/, int /*iParam*/,
                                                                 bool& /*bReschedule*/) {
  FUNC_STATE_ENTRY("MCC::TTSCC");
  {
    CMutexProtection conversation(m_mtxConversation);
    if (IsInUse()) StartClientConversation();
  }
  Release();
}

bool CMessagingConnnectionContext::StartClientConversation() {
  FUNC_STATE_ENTRY("MCC::SCC");
  m_evrxReadState = RS_LOOK_FOR_HEADER;
  m_iConnectAttempts = 0;
  switch (m_cfConnectionFormat) {
    case CF_VRX_XML:
    case CF_VRX_BIN:
    case CF_FCM:
      return SendConnectionMessage();
    default:
      // The other formats open with their own requests.
      return false;
  }
}

bool CMessagingConnnectionContext::SendConnectionMessage() {
  FUNC_STATE_ENTRY("MCC::SCM");
  IMessagingProtocolManagement* pHub = m_pHub;
  FUNC_STATE_PARAM_NAMED("m_pmpmProtocol", pHub);
  if (!m_pHub) return false;
  if (m_iSendMode < SM_UDP || m_iSendMode > SM_EXTERNAL) {
    LogText(IBaseLogger::Warning, L"Invalid protocol for sending client connection message.");
    return false;
  }
  if (m_iSendMode == SM_TCP_UNKNOWN && !m_pPacketStream) {
    // Before the transport is known the peer gets everything it needs to
    // open the packet side too.
    CStringsVector vTexts;
    m_bConnectionMessageSent =
        m_pHub->BuildMixedConnectionMessages(vTexts, this) && SendXMLTextMessages(vTexts, 4);
    return m_bConnectionMessageSent;
  }
  std::string sText;
  if (!m_pHub->BuildNodeAttributesMessage(sText, this)) {
    m_bConnectionMessageSent = false;
    return false;
  }
  // A client's first message opens the packet session.
  m_bConnectionMessageSent = SendXMLTextMessage(sText.data(), static_cast<int>(sText.size()),
                                                nullptr, m_bAccepted ? 4u : 5u);
  return m_bConnectionMessageSent;
}
