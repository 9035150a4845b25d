// Keeping a conversation alive and timing it out. Once a second the
// connections set ticks every context: the tick counts how long the peer has
// been silent on the TCP and on the UDP path, enters the near-disconnection
// state at three quarters of the disconnection time and times the path out
// at the full time, reconnects a client whose connection closed (the first
// time at once, then at most once every 10 seconds), reads a connection that
// nothing else reads, ends a closing context, and sends the keep-alive
// traffic of the format: "Alive" or "Test Message" maintenance messages on a
// byte stream, ping, maintenance and connection-token packets on a UDP
// packet session. The peer's pings, pongs and maintenance requests are
// answered here too.
//
// The tick counts whole seconds; the connection's own clock (its last
// notification from the peer) must confirm a TCP timeout, so a tick that
// runs late never times a live peer out.
#include <atomic>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/BufferedConnectionReader.h"
#include "messaging/connection/MessagingConnectionContext.h"

namespace {

constexpr int MAX_PEER_DISCONNECTION_TIME = 3600;  // seconds
// A client's closed connection is connected again at most this often.
constexpr int RECONNECT_SPACING = 10;  // seconds since the last send or attempt
// A ping token that is this far below the last one came after a wrap.
constexpr uint32_t PING_TOKEN_WRAP_DISTANCE = 0x70000000u;
constexpr int WAIT_FOR_CONTINUATION_PAUSE = 1000;  // milliseconds

std::atomic<CMessagingConnnectionContext::PFNTickSleep> g_pfnTickSleep{&mu::SleepMS};

}  // namespace

CMessagingConnnectionContext::PFNTickSleep CMessagingConnnectionContext::SetTickSleepFunction(
    PFNTickSleep pfnSleep) {
  return g_pfnTickSleep.exchange(pfnSleep ? pfnSleep : &mu::SleepMS);
}

// ---- State ------------------------------------------------------------------------------------------

void SConnectionMaintenanceTimes::Set(int iSeconds, bool bAccepted) {
  const double dSeconds = iSeconds;
  m_iDisconnectionTime = iSeconds;
  m_iNearDisconnectionTime = static_cast<int32_t>(dSeconds * 0.75);
  m_iKeepAliveTime = static_cast<int32_t>(dSeconds * (bAccepted ? 0.35 : 0.3));
  m_iRequestTime = static_cast<int32_t>(dSeconds * (bAccepted ? 0.5 : 0.6));
}

void CContextKeepAlive::ResetUDPPath() {
  m_iUDPSilence = 0;
  m_eUDPNearState = NS_NORMAL;
  m_ePingState = PS_NONE;
  m_dwLastPingTokenReceived = 0xFFFFFFFFu;
  m_iDatagramsReceived = 0;
}

void CMessagingConnnectionContext::ResetKeepAliveState_Unprotected() {
  m_KeepAlive.ResetUDPPath();
  m_bPeerReady.store(false, std::memory_order_relaxed);
}

void CMessagingConnnectionContext::LogWithMaximalParameters(IBaseLogger::Severity eSeverity,
                                                            const wchar_t* wszText) {
  CXMLLogMessage::SendIfWanted(m_pLogger, eSeverity, wszText, [&](CXMLLogMessage& message) {
    AppendMaximalConnectionParameters(message);
  });
}

void CMessagingConnnectionContext::SetPeerDisconnectionTime(int iSeconds) {
  FUNC_STATE_ENTRY("MCC::SPDT");
  FUNC_STATE_PARAM(iSeconds);
  if (iSeconds > MAX_PEER_DISCONNECTION_TIME) iSeconds = MAX_PEER_DISCONNECTION_TIME;
  // Only a longer time is taken: the shorter side would time a slow peer out.
  if (iSeconds <= m_KeepAlive.m_MaintenanceTimes.m_iDisconnectionTime) return;
  m_KeepAlive.m_MaintenanceTimes.Set(iSeconds, m_bAccepted);
  CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Status, L"Disconnection time change",
                               [&](CXMLLogMessage& message) {
                                 message.AddParameter(L"Disconnection time", iSeconds);
                                 AppendMinimalConnectionParameters(message);
                               });
}

void CMessagingConnnectionContext::HandleUDPProgress() {
  m_KeepAlive.m_iUDPSilence = 0;
  m_bPacketEndingLogged = false;
  if (m_KeepAlive.m_eUDPNearState != NS_NORMAL) {
    LogWithMaximalParameters(IBaseLogger::Status, L"Leaving near disconnection state (UDP)");
    m_KeepAlive.m_eUDPNearState = NS_NORMAL;
  }
}

bool CMessagingConnnectionContext::ReportConnectionState(bool bConnected) {
  FUNC_STATE_ENTRY("MCC::RCS");
  FUNC_STATE_PARAM(bConnected);
  if (m_KeepAlive.m_bActive == bConnected) return false;
  m_KeepAlive.m_bActive = bConnected;
  if (bConnected) m_ptThirdTimer.StartTimer();
  // The probe may be replaced meanwhile: it is held for the call.
  IConnectionProbe* pProbe = m_pConnectionProbe.Get();
  CStickyScope probeScope(pProbe);
  if (pProbe)
    pProbe->HandleConnectionStateChange(this, m_sLocalAddress.c_str(),
                                        m_iInterfacePriority.load(std::memory_order_relaxed),
                                        bConnected);
  return true;
}

void CMessagingConnnectionContext::ReportDisconnectionToHub_Unprotected() {
  m_mtxConversation.AssertHeld();
  if (!ReportConnectionState(false) || !m_pHub) return;
  CStickyScope hub(m_pHub.Get());
  m_pHub->HandleConnectionTermination(this);
}

// ---- The tick -------------------------------------------------------------------------------------

CMessagingConnnectionContext::ETickResult CMessagingConnnectionContext::OneSecondPassed() {
  FUNC_STATE_ENTRY("MCC::OSP");
  CMessagingConnnectionContext* pmccThis = this;
  FUNC_STATE_PARAM(pmccThis);
  const char* szAction = "None";
  FUNC_STATE_PARAM(szAction);
  // The tick may end the conversation and the hub may drop its reference.
  CStickyScope self(static_cast<ILink*>(this));
  CMutexProtection conversation(m_mtxConversation);

  if (IsClosing() && !IsMessagePacketQueued()) {
    ++m_KeepAlive.m_iClosingTicks;
    if (m_KeepAlive.m_iClosingTicks == 3) ReleaseResources();
  }
  if (!IsInUse()) return TR_ENDED;

  ++m_Send.m_iSecondsSinceStreamSend;
  ++m_Send.m_iSecondsSinceAliveDatagram;
  ++m_KeepAlive.m_iTCPSilence;
  ++m_KeepAlive.m_iUDPSilence;

  szAction = "Con::GetStat";
  CStickyScope connectionScope;
  IInternetConnection* pConnection = GetConnection(connectionScope);
  const int iStatus = pConnection ? pConnection->GetConnectionStatus() : 0;
  if (iStatus == IConnection::ConnectionConnected && !m_bWaitForContinuation) {
    szAction = "ConRead::GetQStat";
    const ETickResult eResult = TickReadPolledConnection_Unprotected();
    if (eResult != TR_KEEP) return eResult;
    if (!IsInUse()) return TR_ENDED;
  }
  if (m_bWaitForContinuation && m_pHub && !m_pHub->IsShuttingDown()) {
    // This connection is read by the tick alone: give it time to fill.
    szAction = "AvoidBusyCPU";
    g_pfnTickSleep.load()(WAIT_FOR_CONTINUATION_PAUSE);
  }
  bool bGoOn = true;
  if (iStatus == IConnection::ConnectionDisconnected) {
    szAction = "CheckConClosed";
    const ETickResult eResult = TickClosedConnection_Unprotected(pConnection, bGoOn);
    if (!bGoOn) return eResult;
  }
  szAction = "CheckTimeout";
  bool bHasSender;
  {
    CMutexProtection lock(m_Sessions.m_mtxPacketsSender);
    bHasSender = static_cast<bool>(m_Sessions.m_pPacketsSender);
  }
  if (bHasSender || m_cfConnectionFormat == CF_TRACKER_UDP) {
    const ETickResult eResult = TickUDPChecks_Unprotected(pConnection, bGoOn);
    if (!bGoOn) return eResult;
  }
  if (pConnection && pConnection->GetConnectionStatus() == IConnection::ConnectionConnected) {
    const ETickResult eResult = TickTCPChecks_Unprotected(pConnection);
    if (eResult != TR_KEEP) return eResult;
  }
  szAction = "Maintain";
  if (m_cfConnectionFormat == CF_VRX_XML || m_cfConnectionFormat == CF_VRX_BIN) {
    PollConnectionMaintenanceMessages();
    return TR_KEEP;
  }
  // The other conversations are probed once the unit has sent nothing for
  // the keep-alive time and heard nothing for the request time.
  if (!pConnection || m_Send.m_iSecondsSinceStreamSend < m_KeepAlive.m_MaintenanceTimes.m_iKeepAliveTime ||
      m_KeepAlive.m_iTCPSilence < m_KeepAlive.m_MaintenanceTimes.m_iRequestTime)
    return TR_KEEP;
  switch (m_cfConnectionFormat) {
    case CF_HTTP:
      if (!m_bAccepted) SentHTTPHeadersRequest();
      break;
    case CF_RTSP:
      if (!m_bAccepted) SendRTSPOptionsRequest();
      break;
    case CF_WEB_REQUEST_1:
      SendSocialNetworkStateCheckRequest();
      break;
    case CF_WEBSOCKET:
      SendWebSocketAliveMessage();
      break;
    default:
      break;
  }
  return TR_KEEP;
}

CMessagingConnnectionContext::ETickResult
CMessagingConnnectionContext::TickReadPolledConnection_Unprotected() {
  FUNC_STATE_ENTRY("MCC::TRPC");
  m_mtxConversation.AssertHeld();
  if (!m_pReader) {
    LogText(IBaseLogger::Warning, L"No buffered reader for connection.");
    return TR_ENDED;
  }
  // Switched on as a number: a connection may report a value the
  // enumeration does not name (1 is the unknown state).
  switch (static_cast<int>(m_pReader->GetReadQueueStatus())) {
    case IConnection::ReadQueueEnded:
      LogText(IBaseLogger::Warning, L"Read queue status: error");
      return TR_ENDED;
    case IConnection::ReadQueueHasInput:
      // Bytes left in the reader after the last input event are read here.
      if (!Conversation()) {
        LogText(IBaseLogger::Warning, L"Conversation failure");
        return TR_ENDED;
      }
      return TR_KEEP;
    case 1:
      LogText(IBaseLogger::Warning, L"Read queue status: unknown");
      return TR_ENDED;
    default:
      return TR_KEEP;
  }
}

CMessagingConnnectionContext::ETickResult
CMessagingConnnectionContext::TickClosedConnection_Unprotected(IInternetConnection* pConnection,
                                                               bool& bGoOn) {
  FUNC_STATE_ENTRY("MCC::TCC");
  m_mtxConversation.AssertHeld();
  bGoOn = false;
  ReportDisconnectionToHub_Unprotected();
  if (m_bAccepted) {
    ReleaseResources();
    return TR_ENDED;
  }
  // A peer known by name is connected to by its address; an answer that
  // arrives restarts the attempts, so the connect goes at once.
  if (!m_sRemoteTCPName.empty()) ResolveRemoteName(false);
  // The first connect goes at once; later ones wait for the spacing.
  if (m_KeepAlive.m_iConnectAttempts != 0 && m_Send.m_iSecondsSinceStreamSend < RECONNECT_SPACING) {
    bGoOn = true;
    return TR_KEEP;
  }
  const std::string sTarget = !m_sRemoteTCPNumeric.empty() ? m_sRemoteTCPNumeric : m_sRemoteTCPName;
  IConnectionProtocolManagement* pManager = m_pHub ? m_pHub->GetConnectionProtocolManagement() : nullptr;
  const bool bConnected = pConnection->Connect(sTarget.c_str(), false, m_iRemoteTCPPort, pManager);
  m_Send.m_iSecondsSinceStreamSend = 0;
  ++m_KeepAlive.m_iConnectAttempts;
  if (!bConnected) {
    bGoOn = true;
    return TR_KEEP;
  }
  if (pConnection->GetConnectionStatus() == IConnection::ConnectionConnected) {
    ResetConversation();
    SetLocalTCPContextParameters(pConnection->GetLocalAddress().c_str(),
                                 pConnection->GetLocalPort());
    LogReliableConnectionBeginning();
    ScheduleStartClientConversation();
    HandleTCPProgress();
  }
  return TR_KEEP;
}

void CMessagingConnnectionContext::CheckUDPNearState_Unprotected() {
  m_mtxConversation.AssertHeld();
  if (m_KeepAlive.m_eUDPNearState != NS_NORMAL ||
      m_KeepAlive.m_iUDPSilence < m_KeepAlive.m_MaintenanceTimes.m_iNearDisconnectionTime)
    return;
  m_KeepAlive.m_eUDPNearState = NS_NEAR;
  LogWithMaximalParameters(IBaseLogger::Warning, L"Near disconnection state (UDP)");
}

CMessagingConnnectionContext::ETickResult CMessagingConnnectionContext::TickUDPChecks_Unprotected(
    IInternetConnection* pConnection, bool& bGoOn) {
  FUNC_STATE_ENTRY("MCC::TUDPC");
  m_mtxConversation.AssertHeld();
  bGoOn = true;
  if (!m_bAccepted && m_sRemoteUDPNumeric.empty()) ResolveRemoteName(true);
  if (m_KeepAlive.m_iUDPSilence < m_KeepAlive.m_MaintenanceTimes.m_iDisconnectionTime) {
    CheckUDPNearState_Unprotected();
    return TR_KEEP;
  }
  if (m_KeepAlive.m_eUDPNearState != NS_TIMED_OUT) {
    const int iUDPSilence = m_KeepAlive.m_iUDPSilence;
    CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Error,
                                 L"Connection Receive Timeouts (UDP)",
                                 [&](CXMLLogMessage& message) {
                                   message.AddParameter(L"UDP Timeout", iUDPSilence);
                                   AppendMaximalConnectionParameters(message);
                                 });
    m_KeepAlive.m_eUDPNearState = NS_TIMED_OUT;
  }
  ReportDisconnectionToHub_Unprotected();
  if (!m_bAccepted && !m_sRemoteUDPName.empty() && m_iRemoteUDPPort != 0) {
    if (!pConnection) {
      // A client session without a byte stream starts over.
      const int iRemoteUDPPort = m_iRemoteUDPPort;
      ResetConversation();
      m_iRemoteUDPPort = iRemoteUDPPort;
      ScheduleStartClientConversation();
      bGoOn = false;
      return TR_KEEP;
    }
    if (m_Send.m_iSecondsSinceStreamSend < RECONNECT_SPACING) {
      CheckUDPNearState_Unprotected();
      return TR_KEEP;
    }
    m_Send.m_iSecondsSinceStreamSend = 0;
    pConnection->Reconnect();
    bGoOn = false;
    return TR_KEEP;
  }
  ReleaseResources();
  bGoOn = false;
  return TR_ABANDONED;
}

CMessagingConnnectionContext::ETickResult CMessagingConnnectionContext::TickTCPChecks_Unprotected(
    IInternetConnection* pConnection) {
  FUNC_STATE_ENTRY("MCC::TTCPC");
  m_mtxConversation.AssertHeld();
  const int iTimeout = m_KeepAlive.m_MaintenanceTimes.m_iDisconnectionTime;
  const int iNear = m_KeepAlive.m_MaintenanceTimes.m_iNearDisconnectionTime;
  if (m_KeepAlive.m_iTCPSilence >= iTimeout &&
      pConnection->HasTimePassedSincePeerNotification(iTimeout * 1000000LL)) {
    m_KeepAlive.m_eTCPNearState = NS_TIMED_OUT;
    const int iTCPSilence = m_KeepAlive.m_iTCPSilence;
    CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Error, L"TCP Connection Receive Timeout",
                                 [&](CXMLLogMessage& message) {
                                   message.AddParameter(L"TCP Timeout", iTCPSilence);
                                   AppendMaximalConnectionParameters(message);
                                 });
    if (m_bAccepted)
      pConnection->Disconnect();
    else
      pConnection->Reconnect();
    return TR_ABANDONED;
  }
  if (m_KeepAlive.m_eTCPNearState == NS_NORMAL && m_KeepAlive.m_iTCPSilence >= iNear &&
      pConnection->HasTimePassedSincePeerNotification(iNear * 1000000LL)) {
    m_KeepAlive.m_eTCPNearState = NS_NEAR;
    LogWithMaximalParameters(IBaseLogger::Warning, L"Near disconnection state (TCP)");
  }
  return TR_KEEP;
}

// ---- Keep-alive traffic -----------------------------------------------------------------------------

bool CMessagingConnnectionContext::PollConnectionMaintenanceMessages() {
  FUNC_STATE_ENTRY("MCC::PCMM");
  if (IsClosing()) return true;
  // A conversation over a loss-less packet stream is kept alive through the
  // stream itself.
  if (HasPacketStream()) return true;
  const int iKeepAlive = m_KeepAlive.m_MaintenanceTimes.m_iKeepAliveTime;
  CStickyScope connectionScope;
  IInternetConnection* pConnection = GetConnection(connectionScope);
  bool bResult = true;
  bool bHasSender;
  {
    CMutexProtection lock(m_Sessions.m_mtxPacketsSender);
    bHasSender = static_cast<bool>(m_Sessions.m_pPacketsSender);
  }
  if (bHasSender) {
    if (m_KeepAlive.m_dwRemoteConnectionToken == 0 ||
        m_bPeerReady.load(std::memory_order_relaxed)) {
      if (m_Send.m_iSecondsSinceAliveDatagram < iKeepAlive) {
        if (!IsMessagePacketQueued() && !pConnection) SendPendingDevicesInformation();
      } else {
        bResult = SendMaintenancePacket();
      }
    } else {
      // The peer has not yet confirmed the token this session was given.
      bResult = SendConnectionTokenPacket();
    }
  }
  if (!pConnection || pConnection->GetConnectionStatus() != IConnection::ConnectionConnected)
    return bResult;
  if (m_Send.m_iSecondsSinceStreamSend < iKeepAlive) {
    if (m_Send.m_bWriteReady) SendPendingDevicesInformation();
    return bResult;
  }
  SMaintenanceMessage message;
  // A peer silent for the request time is asked to answer.
  message.m_eType = m_KeepAlive.m_iTCPSilence < m_KeepAlive.m_MaintenanceTimes.m_iRequestTime
                        ? MNT_ALIVE
                        : MNT_TEST_MESSAGE;
  if (pConnection->GetAvailableWriteQueueLength() == 0) return false;
  const bool bSent = SendMessage(message, 0);
  return bResult && bSent;
}

bool CMessagingConnnectionContext::SendPingTokenPacket_Unprotected(
    SBinaryPacketFields::EBinaryPacketType eType) {
  FUNC_STATE_ENTRY("MCC::SPTP");
  m_mtxConversation.AssertHeld();
  if (!m_pHub) return false;
  SBinaryPacketFields* pPacket = m_pHub->AllocateBinaryPacket(eType);
  if (!pPacket) return false;
  pPacket->m_bptPacketType = eType;
  pPacket->m_dwExchangeID = ++m_KeepAlive.m_dwLastPingTokenSent;
  pPacket->m_pPayloadPtr = nullptr;
  pPacket->m_iPayloadLength = 0;
  if (!pPacket->CreatePacketFromItems()) {
    m_pHub->ReturnPacket(pPacket);
    return false;
  }
  const bool bScheduled = ScheduleSendPacket(pPacket, true);
  if (bScheduled && m_KeepAlive.m_ePingState == PS_NONE) m_KeepAlive.m_ePingState = PS_SENT;
  return bScheduled;
}

bool CMessagingConnnectionContext::SendMaintenancePacket() {
  FUNC_STATE_ENTRY("MCC::SMP");
  // Until datagrams went both ways the peer may not know this session yet.
  if (m_Send.m_iDatagramsSent == 0 || m_KeepAlive.m_iDatagramsReceived == 0) {
    if (m_KeepAlive.m_dwRemoteConnectionToken == 0) return false;
    return SendConnectionTokenPacket();
  }
  SBinaryPacketFields::EBinaryPacketType eType = SBinaryPacketFields::BPT_PING;
  if (m_KeepAlive.m_ePingState != PS_PEER_PINGS) {
    if (m_KeepAlive.m_iUDPSilence >= m_KeepAlive.m_MaintenanceTimes.m_iRequestTime)
      eType = SBinaryPacketFields::BPT_MAINTENANCE_REQUEST;
    else if (m_KeepAlive.m_ePingState == PS_SENT)
      eType = SBinaryPacketFields::BPT_MAINTENANCE;
  }
  return SendPingTokenPacket_Unprotected(eType);
}

bool CMessagingConnnectionContext::Ping() {
  return SendPingTokenPacket_Unprotected(SBinaryPacketFields::BPT_PING);
}

bool CMessagingConnnectionContext::SendConnectionTokenPacket() {
  FUNC_STATE_ENTRY("MCC::SCTP");
  if (m_KeepAlive.m_dwRemoteConnectionToken == 0) {
    LogText(IBaseLogger::Warning, L"Missing remote connection token");
    return false;
  }
  {
    CMutexProtection lock(m_Sessions.m_mtxPacketsSender);
    if (!m_Sessions.m_pPacketsSender) {
      lock.Unlock();
      LogText(IBaseLogger::Warning, L"Missing datagram sending object");
      return false;
    }
  }
  if (!m_pHub) return false;
  SBinaryPacketFields* pPacket =
      m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_MONITOR_TO_SERVER_TEST);
  if (!pPacket) return false;
  pPacket->m_pPayloadPtr = nullptr;
  pPacket->m_iPayloadLength = 0;
  if (!pPacket->AllocateConnectionTokenTestPacket(m_KeepAlive.m_dwRemoteConnectionToken)) {
    m_pHub->ReturnPacket(pPacket);
    return false;
  }
  m_Send.m_iSecondsSinceAliveDatagram = 0;
  return ScheduleSendPacket(pPacket, true);
}

// ---- The peer's maintenance traffic -----------------------------------------------------------------

bool CMessagingConnnectionContext::HandleMaintenanceRequestPacket() {
  FUNC_STATE_ENTRY("MCC::HMRP");
  {
    CMutexProtection lock(m_Queue.m_mtxMessageQueue);
    if (m_Queue.m_pCurrentQueuedPacket) {
      // The message piece in flight is the answer: it goes again now.
      if (!m_Queue.m_pDatagramWindow || !m_pHub) return false;
      if (IsCurrentMessagePacketInTransport_Unprotected()) return true;
      return SendCurrentPacketInQueue_Unprotected();
    }
  }
  return SendMaintenancePacket();
}

bool CMessagingConnnectionContext::SetContextPingTokenReceived(uint32_t dwToken) {
  FUNC_STATE_ENTRY("MCC::SCPTR");
  FUNC_STATE_PARAM(dwToken);
  m_KeepAlive.m_ePingState = PS_PEER_PINGS;
  const uint32_t dwLast = m_KeepAlive.m_dwLastPingTokenReceived;
  if (!(dwToken > dwLast || dwLast - dwToken > PING_TOKEN_WRAP_DISTANCE)) {
    CXMLLogMessage::SendIfWanted(m_pLogger, IBaseLogger::Warning, L"Invalid ping context token",
                                 [&](CXMLLogMessage& message) {
                                   message.AddParameter(L"Input", static_cast<long long>(dwToken));
                                   message.AddParameter(L"Last", static_cast<long long>(dwLast));
                                 });
    return false;
  }
  m_KeepAlive.m_dwLastPingTokenReceived = dwToken;
  HandleUDPProgress();
  if (IsMessagePacketQueued()) {
    // The message piece answers the ping.
    SendCurrentPacketInQueue();
    return false;
  }
  const EPendingDevicesResult eResult = SendPendingDevicesInformation();
  return eResult == PDR_NOTHING_SENT;
}

bool CMessagingConnnectionContext::SetContextPongTokenReceived(uint32_t dwToken) {
  FUNC_STATE_ENTRY("MCC::SCPoTR");
  FUNC_STATE_PARAM(dwToken);
  m_KeepAlive.m_ePingState = PS_PEER_PINGS;
  const uint32_t dwSent = m_KeepAlive.m_dwLastPingTokenSent;
  if (dwToken != dwSent) {
    CXMLLogMessage::SendIfWanted(
        m_pLogger, IBaseLogger::Warning, L"Invalid pong context token",
        [&](CXMLLogMessage& message) {
          message.AddParameter(L"Input", static_cast<long long>(dwToken));
          message.AddParameter(L"Ping", static_cast<long long>(dwSent));
        });
    return false;
  }
  HandleUDPProgress();
  if (IsMessagePacketQueued()) SendCurrentPacketInQueue();
  return true;
}
