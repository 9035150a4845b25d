// The datagram side and the start of a conversation: the packets sender of
// a UDP packet session, the counting of arriving datagrams, the loss-less
// packet stream a client start attaches in place of the datagram window
// (optionally under a TLS session) and the dispatch of its packets, the
// opening of a client conversation in each format (scheduled on the sending
// scheduler, at most one pending start per context), and the resolution of a peer known by host name: the context's own resolver asks
// the unit's hosts file, then the name servers; an answer at hand is taken
// at once, a later one by a job of the sending scheduler (or the next tick).
#include <arpa/inet.h>

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/BufferedConnectionReader.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/connection/WebFront.h"

bool CMessagingConnnectionContext::InitPacketsSender(bool& bTargetSet) {
  FUNC_STATE_ENTRY("MCC::IPS");
  bTargetSet = false;
  CStickyScope senderScope;
  IPacketsSender* pSender;
  {
    CMutexProtection lock(m_Sessions.m_mtxPacketsSender);
    if (!m_Sessions.m_pPacketsSender) {
      if (!m_pHub) return false;
      IPacketsSender* pNew =
          m_pHub->CreatePacketsSender(m_pProvider, m_wsInterfaceName.c_str(), m_sLocalAddress.c_str());
      if (!pNew) return false;
      m_Sessions.m_pPacketsSender = pNew;
    }
    pSender = m_Sessions.m_pPacketsSender.Get();
    senderScope.Assign(pSender);
    if (m_iLocalUDPPort == 0) m_iLocalUDPPort = pSender->GetLocalPortNumber();
  }
  if (m_sRemoteUDPNumeric.empty() && !m_sRemoteUDPName.empty()) {
    std::string sAddress;
    if (AskResolver(m_sRemoteUDPName, m_iRemoteUDPPort, true, sAddress))
      m_sRemoteUDPNumeric = sAddress;
  }
  const std::string& sTarget = !m_sRemoteUDPNumeric.empty() ? m_sRemoteUDPNumeric : m_sRemoteUDPName;
  bTargetSet = pSender->SetTarget(sTarget.c_str(), false, false, m_iRemoteUDPPort);
  m_Send.m_iSecondsSinceAliveDatagram = 0;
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
  ++m_KeepAlive.m_iDatagramsReceived;
  m_psReceived.Count(iSize + 28);  // with the IP and UDP headers
  // While a message waits for its acknowledgement, or the peer pings, only
  // those answers count as the peer being heard.
  if (!IsMessagePacketQueued() && m_KeepAlive.m_ePingState != PS_PEER_PINGS) HandleUDPProgress();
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
  m_Reading.m_eReadState = RS_LOOK_FOR_HEADER;
  m_KeepAlive.m_iConnectAttempts = 0;
  switch (m_cfConnectionFormat) {
    case CF_VRX_XML:
    case CF_VRX_BIN:
    case CF_FCM:
      return SendConnectionMessage();
    case CF_HTTP:
      return SentHTTPHeadersRequest();
    default:
      break;
  }
  // The streaming formats are opened by the web and streaming front.
  IWebStreamingFront* pFront = m_pHub ? m_pHub->GetWebFront() : nullptr;
  switch (m_cfConnectionFormat) {
    case CF_RTMP:
      // The front opens the conversation once the handshake is done.
      return pFront && InitRTMPClient();
    case CF_RTSP:
      return pFront && pFront->HandleRTSPClientConnect(this);
    case CF_WEB_REQUEST_1:
      // The reply is read as the answer to this request.
      m_Http.ReadContext().m_eWebRequestKind = SHttpReadContext::WRK_SOCIAL_NETWORK_1;
      return pFront && pFront->SendSocialNetwork1WebRequest(this, &m_Http.m_SocialNetwork1);
    default:
      return false;
  }
}

bool CMessagingConnnectionContext::SendConnectionMessage() {
  FUNC_STATE_ENTRY("MCC::SCM");
  IMessagingProtocolManagement* pHub = m_pHub.Get();
  FUNC_STATE_PARAM_NAMED("m_pmpmProtocol", pHub);
  if (!m_pHub) return false;
  if (m_eSendMode < SM_UDP || m_eSendMode > SM_EXTERNAL) {
    LogText(IBaseLogger::Warning, L"Invalid protocol for sending client connection message.");
    return false;
  }
  if (m_eSendMode == SM_TCP_UNKNOWN && !HasPacketStream()) {
    // Before the transport is known the peer gets everything it needs to
    // open the packet side too.
    CStringsVector vTexts;
    m_Sessions.m_bConnectionMessageSent =
        m_pHub->BuildMixedConnectionMessages(vTexts, this) && SendXMLTextMessages(vTexts, 4);
    return m_Sessions.m_bConnectionMessageSent;
  }
  std::string sText;
  if (!m_pHub->BuildNodeAttributesMessage(sText, this)) {
    m_Sessions.m_bConnectionMessageSent = false;
    return false;
  }
  // A client's first message opens the packet session.
  m_Sessions.m_bConnectionMessageSent = SendXMLTextMessage(
      sText.data(), static_cast<int>(sText.size()), nullptr, m_bAccepted ? 4u : 5u);
  return m_Sessions.m_bConnectionMessageSent;
}

// ---- Name resolution ---------------------------------------------------------------------------

CHostAddressResolution* CMessagingConnnectionContext::GetHostAddressResolution(
    CStickyScope& scope) {
  CMutexProtection lock(m_Sessions.m_mtxResolution);
  if (!m_Sessions.m_pHostAddressResolution) {
    m_Sessions.m_pHostAddressResolution = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
    m_Sessions.m_pHostAddressResolution->SetProvider(m_pProvider);
    m_Sessions.m_pHostAddressResolution->SetLocalAddress(m_sLocalAddress.c_str());
    m_Sessions.m_pHostAddressResolution->SetInterfaceName(m_wsInterfaceName.c_str());
  }
  scope.Assign(m_Sessions.m_pHostAddressResolution.Get());
  return m_Sessions.m_pHostAddressResolution.Get();
}

void CMessagingConnnectionContext::HandleAddressResolved(const char* szAddress,
                                                         const in_addr* pAddress) {
  FUNC_STATE_ENTRY("MCC::HAR");
  FUNC_STATE_PARAM(szAddress);
  char szText[INET_ADDRSTRLEN] = "";
  if (!szAddress || !*szAddress) {
    if (!pAddress || !inet_ntop(AF_INET, pAddress, szText, sizeof(szText))) return;
    szAddress = szText;
  }
  // The conversation mutex may be held by a thread that waits for this
  // call to end (the resolver's Disconnect): a job takes the answer, or the
  // tick when the job cannot be had.
  {
    CMutexProtection lock(m_Sessions.m_mtxResolution);
    m_Sessions.m_sPendingResolvedAddress = szAddress;
  }
  IScheduler* pScheduler = m_pSendingScheduler;
  if (!pScheduler) return;
  pScheduler->RemoveTask(&m_stTakeResolvedAddress, nullptr);
  AddRef();
  if (!pScheduler->Schedule(0, "take resolved address", &m_stTakeResolvedAddress, nullptr, nullptr,
                            this, 0))
    Release();
}

void CMessagingConnnectionContext::TimeToTakeResolvedAddress(IScheduler* /*pScheduler*/,
                                                             void* /*pContext*/, int /*iParam*/,
                                                             bool& /*bReschedule*/) {
  FUNC_STATE_ENTRY("MCC::TTTRA");
  {
    CMutexProtection conversation(m_mtxConversation);
    std::string sAnswer;
    {
      CMutexProtection lock(m_Sessions.m_mtxResolution);
      sAnswer.swap(m_Sessions.m_sPendingResolvedAddress);
    }
    if (IsInUse() && !sAnswer.empty()) TakeResolvedAddress_Unprotected(sAnswer);
  }
  Release();
}

bool CMessagingConnnectionContext::ResolveRemoteName(bool bUDP) {
  FUNC_STATE_ENTRY("MCC::RRN");
  FUNC_STATE_PARAM(bUDP);
  const std::string& sNumeric = bUDP ? m_sRemoteUDPNumeric : m_sRemoteTCPNumeric;
  const std::string sName = bUDP ? m_sRemoteUDPName : m_sRemoteTCPName;
  if (!sNumeric.empty()) return true;
  if (sName.empty()) return false;
  std::string sAnswer;
  {
    CMutexProtection lock(m_Sessions.m_mtxResolution);
    sAnswer.swap(m_Sessions.m_sPendingResolvedAddress);
  }
  if (sAnswer.empty() &&
      !AskResolver(sName, bUDP ? m_iRemoteUDPPort : m_iRemoteTCPPort, bUDP, sAnswer))
    return false;
  TakeResolvedAddress_Unprotected(sAnswer);
  return !sNumeric.empty();
}

bool CMessagingConnnectionContext::AskResolver(const std::string& sName, int iPort, bool bUDP,
                                               std::string& sAddress) {
  CStickyScope scope;
  CHostAddressResolution* pResolution = GetHostAddressResolution(scope);
  pResolution->SetServiceType(bUDP ? CHostAddressResolution::ServiceUdp
                                   : CHostAddressResolution::ServiceTcp);
  in_addr address;
  address.s_addr = 0;
  if (!pResolution->Resolve(sName.c_str(), iPort, &address, this)) return false;
  char szText[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &address, szText, sizeof(szText))) return false;
  sAddress = szText;
  return true;
}

void CMessagingConnnectionContext::TakeResolvedAddress_Unprotected(const std::string& sAddress) {
  FUNC_STATE_ENTRY("MCC::TRA");
  m_mtxConversation.AssertHeld();
  bool bTCPTaken = false;
  bool bUDPTaken = false;
  if (m_eTransportProtocol != TLP_UDP && m_sRemoteTCPNumeric.empty()) {
    m_sRemoteTCPNumeric = sAddress;
    m_KeepAlive.m_iConnectAttempts = 0;
    bTCPTaken = true;
  }
  if (m_eTransportProtocol != TLP_TCP && m_sRemoteUDPNumeric.empty()) {
    CStickyScope scope;
    IPacketsSender* pSender = GetPacketsSender(scope);
    if (pSender) {
      m_sRemoteUDPNumeric = sAddress;
      bUDPTaken = true;
      {
        // The sender has no lock of its own: its users take turns.
        CMutexProtection lock(m_Sessions.m_mtxPacketsSender);
        pSender->SetTarget(m_sRemoteUDPNumeric.c_str(), false, false, m_iRemoteUDPPort);
      }
      // A stream opens its session towards the address; a session of
      // datagrams alone opens once its peer has one.
      CStickyScope streamScope;
      CBiPacketStream* pStream = GetPacketStream(streamScope);
      if (pStream)
        pStream->Connect(m_sRemoteUDPNumeric.c_str(), false, m_iRemoteUDPPort,
                         m_pHub ? m_pHub->GetConnectionProtocolManagement() : nullptr);
      else if (m_eTransportProtocol == TLP_UDP)
        ScheduleStartClientConversation();
    }
  }
  // An answer asked for again (the resolver keeps it) changes nothing.
  if (!bTCPTaken && !bUDPTaken) return;
  CXMLLogMessage::SendIfWanted(
      m_pLogger, IBaseLogger::Warning, L"Target address resolved", [&](CXMLLogMessage& message) {
        if (!m_sLocalAddress.empty()) message.AddParameter(L"Local Address", m_sLocalAddress);
        if (bTCPTaken) {
          message.AddParameter(L"Original Address", m_sRemoteTCPName);
          message.AddParameter(L"Resolved Address", m_sRemoteTCPNumeric);
        }
        if (bUDPTaken) {
          message.AddParameter(L"Original UDP Address", m_sRemoteUDPName);
          message.AddParameter(L"Resolved UDP Address", m_sRemoteUDPNumeric);
        }
      });
}

// ---- The loss-less packet stream ------------------------------------------------------------

CBiPacketStream* CMessagingConnnectionContext::SetPacketStream(CStickyScope& scope, bool bCreate) {
  FUNC_STATE_ENTRY("MCC::SPS");
  FUNC_STATE_PARAM(bCreate);
  CStickyScope senderScope;
  IPacketsSender* pSender = GetPacketsSender(senderScope);
  CBiPacketStream* pStream = GetPacketStream(scope);
  if (!pStream) {
    IMessagingProtocolManagement* pHub = m_pHub.Get();
    if (!bCreate || !pSender || !pHub) return nullptr;
    CStickyPtr<CBiPacketStream> pNew(new AutoDeleteThreadObjectImpl<CBiPacketStream>());
    pNew->SetProtocolManagement(pHub);
    pNew->SetPacketsSender(pSender);
    pNew->SetLocalAddress(m_sLocalAddress.c_str());
    pNew->SetRemoteAddress(m_sRemoteUDPNumeric.c_str());
    pNew->SetRemotePort(m_iRemoteUDPPort);
    pNew->SetLogger(m_pLogger);
    if (!pNew->AllocatePacketsMap(pHub->GetStreamWindowSize())) {
      LogTextWithMinimalConnectionParameters(IBaseLogger::Error,
                                             L"Packet stream map allocation failure");
      return nullptr;
    }
    {
      CMutexProtection lock(m_mtxConnection);
      m_pPacketStream = pNew.Get();
      ReplaceReader_Unprotected(pNew.Get());
    }
    pStream = pNew.Get();
    scope.Assign(pStream);
  }
  // The stream carries the session's messages from now on: the window and
  // what it still queued go.
  {
    CMutexProtection lock(m_Queue.m_mtxMessageQueue);
    m_Queue.DestroyWindow_Unprotected();
  }
  return pStream;
}

bool CMessagingConnnectionContext::SetPacketStream() {
  CStickyScope scope;
  return SetPacketStream(scope, true) != nullptr;
}

void CMessagingConnnectionContext::ReturnToPlainStream_Unprotected(
    CStickyPtr<IStdSecureSession>& pOldSession) {
  m_mtxConnection.AssertHeld();
  pOldSession = std::move(m_pStdSecureSession);
  if (!m_pPacketStream || m_pCurrentConnection == m_pPacketStream.Get()) return;
  // The reader over the TLS session must not end it (and the stream under
  // it) when it goes.
  if (m_pReader) m_pReader->SetOwnsConnection(false);
  ReplaceReader_Unprotected(m_pPacketStream.Get());
}

bool CMessagingConnnectionContext::SetSecurePacketStream() {
  FUNC_STATE_ENTRY("MCC::SSPS");
  CStickyScope streamScope;
  CBiPacketStream* pStream = SetPacketStream(streamScope, true);
  if (!pStream) return false;
  ISecureLayersFactory* pFactory = m_pHub ? m_pHub->GetSecureLayersFactory() : nullptr;
  IStdSecureSession* pSession = pFactory ? pFactory->CreateStdSecureSession() : nullptr;
  if (!pSession) return false;
  CStickyPtr<IStdSecureSession> pHeld(pSession);
  pSession->SetLogger(m_pLogger);
  pSession->SetHandshakeDump(m_pHub->GetTLSHandshakeDump());
  pSession->SetServerRole(m_bAccepted);
  // Checked against the configured server name, the stream's peer being an
  // address.
  if (!m_bAccepted) pSession->SetExpectedServerName(m_sRemoteUDPName.c_str());
  CStickyPtr<IStdSecureSession> pOldSession;  // released after the lock
  {
    CMutexProtection lock(m_mtxConnection);
    ReturnToPlainStream_Unprotected(pOldSession);
    // The session reads what the stream's reader holds; the stream stays
    // the context's and outlives any session laid over it.
    CBufferedConnectionReader* pInnerReader = m_pReader;
    m_pReader = nullptr;
    if (pInnerReader) pInnerReader->SetOwnsConnection(false);
    m_pStdSecureSession = pSession;
    pSession->SetInternalConnection(pStream, pInnerReader);
    ReplaceReader_Unprotected(pSession);
  }
  return true;
}

namespace {

// The stream packets by type, named for the function state.
const struct {
  int iType;
  const wchar_t* wszName;
} kStreamPacketNames[] = {
    {SBinaryPacketFields::BPT_STREAM_DATA, L"Data"},
    {SBinaryPacketFields::BPT_STREAM_ACK, L"Ack"},
    {SBinaryPacketFields::BPT_STREAM_RESET, L"Reset"},
    {SBinaryPacketFields::BPT_STREAM_CLIENT_START, L"Client Start"},
    {SBinaryPacketFields::BPT_STREAM_SERVER_START, L"Server Start"},
    {SBinaryPacketFields::BPT_STREAM_END, L"End"},
    {SBinaryPacketFields::BPT_STREAM_MULTI_ACK, L"Multiple Ack"},
    {SBinaryPacketFields::BPT_STREAM_FEATURES, L"Features"},
    {SBinaryPacketFields::BPT_STREAM_ALIVE, L"Alive"},
};

const wchar_t* StreamPacketName(int iType) {
  for (const auto& entry : kStreamPacketNames)
    if (entry.iType == iType) return entry.wszName;
  return L"Other";
}

}  // namespace

void CMessagingConnnectionContext::HandleConnectionPacket(SBinaryPacketFields* pPacket,
                                                          bool& bReturnPacket) {
  FUNC_STATE_ENTRY("MCC::HCP");
  m_mtxConversation.AssertHeld();
  if (!pPacket) return;
  const int bptPacketType = static_cast<int>(pPacket->m_bptPacketType);
  FUNC_STATE_PARAM(bptPacketType);
  const wchar_t* wszType = StreamPacketName(bptPacketType);
  FUNC_STATE_PARAM(wszType);
  if (!IsInUse()) return;
  // Only a client start opens a stream; a stray stream packet of a plain
  // session is dropped and leaves its window and queued messages alone.
  CStickyScope streamScope;
  CBiPacketStream* pStream =
      SetPacketStream(streamScope, bptPacketType == SBinaryPacketFields::BPT_STREAM_CLIENT_START);
  if (!pStream) return;
  bool bNewSession = false;
  bool bEnd = false;
  bool bReconnect = false;
  switch (bptPacketType) {
    case SBinaryPacketFields::BPT_STREAM_DATA: {
      // Data waits while the pool is down to the readers' reserve.
      if (!m_pHub || m_pHub->GetPotentiallyAvailableBinaryPacketsCount() <
                         m_pHub->GetMinimalReservedPacketsNumber())
        break;
      bool bProgress = false;
      bool bReadable = false;
      pStream->HandleDataPacket(pPacket, bReturnPacket, bProgress, bReadable);
      if (bProgress) HandleUDPProgress();
      if (bReadable) Conversation();
      // A conversation that ended on what it read is over: nothing to restart.
      if (!IsInUse()) return;
      if (!HasPacketStream() || pStream->IsTimeToReconnect()) bEnd = bReconnect = true;
      break;
    }
    case SBinaryPacketFields::BPT_STREAM_ACK:
    case SBinaryPacketFields::BPT_STREAM_MULTI_ACK: {
      bool bOutputEmpty = false;
      bool bProgress = false;
      bool bHalfFree = false;
      const bool bHandled =
          bptPacketType == SBinaryPacketFields::BPT_STREAM_ACK
              ? pStream->HandleAcknowledgePacket(pPacket, bOutputEmpty, bProgress, bHalfFree)
              : pStream->HandleMultiAckPacket(pPacket, bOutputEmpty, bProgress, bHalfFree);
      if (bHandled && bProgress) {
        HandleUDPProgress();
        if (bHalfFree || bOutputEmpty) ContinueWriteReliableBuffer();
      }
      if (pStream->IsTimeToReconnect()) bEnd = bReconnect = true;
      break;
    }
    case SBinaryPacketFields::BPT_STREAM_RESET: {
      const int iSession = pPacket->m_byStreamSession;
      const bool bAccepted = pStream->HandleResetPacket(pPacket->m_byStreamSession);
      CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Warning,
                                   L"Stream reset packet received", [&](CXMLLogMessage& message) {
                                     message.AddParameter(L"Session", iSession);
                                     message.AddParameter(L"Accepted", bAccepted);
                                   });
      if (bAccepted) bEnd = bReconnect = true;
      break;
    }
    case SBinaryPacketFields::BPT_STREAM_CLIENT_START: {
      // The stream also answers a repeated start of the session in
      // progress; only a session it really started restarts the
      // conversation (a restart would drop what the reader holds).
      const uint8_t byBefore = pStream->GetSessionNumber();
      const bool bWasConnected =
          pStream->GetConnectionStatus() == IConnection::ConnectionConnected;
      bNewSession = pStream->HandleClientStartPacket(pPacket) &&
                    (!bWasConnected || pStream->GetSessionNumber() != byBefore);
      break;
    }
    case SBinaryPacketFields::BPT_STREAM_SERVER_START:
      bNewSession = pStream->HandleServerStartPacket(pPacket);
      break;
    case SBinaryPacketFields::BPT_STREAM_END:
      bEnd = pStream->HandleEndPacket(pPacket->m_byStreamSession);
      break;
    case SBinaryPacketFields::BPT_STREAM_FEATURES:
      pStream->HandleFeaturesPacket(pPacket);
      break;
    case SBinaryPacketFields::BPT_STREAM_ALIVE:
      if (pStream->MatchAlivePacket(pPacket, bReturnPacket)) {
        HandleUDPProgress();
        HandleTCPProgress();
      }
      break;
    default:
      break;
  }
  if (bNewSession)
    StartStreamSession_Unprotected();
  else if (bEnd)
    EndStreamSession_Unprotected(pStream, bReconnect);
}

void CMessagingConnnectionContext::StartStreamSession_Unprotected() {
  FUNC_STATE_ENTRY("MCC::SSS");
  m_mtxConversation.AssertHeld();
  // While the hub shuts down it refuses terminations: no new session then.
  if (ReportConnectionState(false) && m_pHub && !m_pHub->HandleConnectionTermination(this)) return;
  ResetConversation();
  if (m_bAccepted) {
    // The stream's first bytes tell the format again.
    m_cfConnectionFormat = CF_UNKNOWN;
    CStickyPtr<IStdSecureSession> pOldSession;  // released after the lock
    {
      CMutexProtection lock(m_mtxConnection);
      ReturnToPlainStream_Unprotected(pOldSession);
    }
    return;
  }
  {
    CMutexProtection lock(m_mtxConnection);
    if (m_pStdSecureSession) m_pStdSecureSession->Reset();
  }
  ScheduleStartClientConversation();
}

void CMessagingConnnectionContext::EndStreamSession_Unprotected(CBiPacketStream* pStream,
                                                                bool bReconnect) {
  FUNC_STATE_ENTRY("MCC::ESS");
  m_mtxConversation.AssertHeld();
  if (ReportConnectionState(false) && m_pHub && !m_pHub->HandleConnectionTermination(this)) return;
  if (m_bAccepted) {
    ReleaseResources();
    return;
  }
  if (!bReconnect) return;
  ResetConversation();
  {
    CMutexProtection lock(m_mtxConnection);
    if (m_pStdSecureSession) m_pStdSecureSession->Reset();
  }
  // The stream opens a new session; a TLS session over it starts again.
  if (pStream) pStream->Reconnect();
}
