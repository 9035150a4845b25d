// Servers, listeners, connection events and outgoing connections: the hub
// as the connection manager of every messaging connection, the messaging
// server (datagram listener and TCP server), the connections it opens to
// servers, what it does when a connection ends, and network time start.

#include "messaging/hub/MessagingProtocolManagement.h"

#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "core/CrashReports.h"
#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/XmlLogMessage.h"

namespace {

// Null gives an empty string, so log parameters can be built from optional text without a test at
// the call.
std::wstring WideText(const char* szText) {
  std::wstring wsText;
  if (szText) mu::ConvertString(szText, static_cast<int>(std::strlen(szText)), wsText);
  return wsText;
}

}  // namespace

// ---- Servers and listeners -------------------------------------------------------------------

bool CMessagingProtocolManagement::StartServer(INetworkConnectionsProvider* pProvider,
                                               const char* szLocalAddress, int iTCPPort,
                                               int iUDPPort) {
  FUNC_STATE_ENTRY("MPM::SS");
  // The providers map is needed both for the listener and to record the TCP server, so nothing is
  // started without it.
  if (!pProvider || !m_pProvidersMap) return false;
  if (!StartDatagramsListener(pProvider, nullptr, szLocalAddress, iUDPPort)) return false;
  // Starts as the requested port and is overwritten only when the TCP server starts, so the port
  // stored below is the one the provider reported as bound, even where that differs from the
  // request.
  int iBoundTCPPort = iTCPPort;
  IDisconnectable* pServer = StartConnectionsServer(pProvider, szLocalAddress, iTCPPort, &iBoundTCPPort);
  if (!pServer) {
    // No half server: the datagram listener just started goes again.
    m_pProvidersMap->StopDatagramListeners(pProvider, nullptr, szLocalAddress, iUDPPort);
    return false;
  }
  // The server and its ports are recorded only after both halves are running; a failed start
  // leaves the stored ports as they were.
  m_pProvidersMap->SetConnectionsServer(pProvider, pServer);
  m_iServerTCPPort.store(iBoundTCPPort);
  m_iServerUDPPort.store(iUDPPort);
  return true;
}

IDisconnectable* CMessagingProtocolManagement::StartConnectionsServer(
    INetworkConnectionsProvider* pProvider, const char* szLocalAddress, int iPort,
    int* piBoundPort) {
  FUNC_STATE_ENTRY("MPM::SCS");
  if (!pProvider) return nullptr;
  // Replaces any earlier TCP server. The old one is given up before the new one is tried, so if
  // AcceptConnections fails the hub has no connections server, and the caller gets null.
  CStickyPtr<IDisconnectable> pOld;
  {
    // Swapping with the empty pOld takes the old server and clears the member in one step. The
    // lock covers only that exchange, so Disconnect below runs without m_mtxSettings held.
    CMutexProtection lock(m_mtxSettings);
    pOld.Swap(m_pConnectionsServer);
  }
  // The port is given up before it is asked for again.
  if (pOld) pOld->Disconnect();
  pOld.Reset();
  int iBound = iPort;
  IConnectionsListener* pServer = pProvider->AcceptConnections(szLocalAddress, &iBound, this);
  if (pServer) {
    CMutexProtection lock(m_mtxSettings);
    m_pConnectionsServer.Reset(pServer);
  }
  LogPortResult(L"Start TCP Server", iBound, pServer != nullptr);
  // The caller's port is written only on success; on failure it keeps the value it came in with.
  if (piBoundPort && pServer) *piBoundPort = iBound;
  return pServer;
}

bool CMessagingProtocolManagement::StartDatagramsListener(INetworkConnectionsProvider* pProvider,
                                                          const wchar_t* wszInterfaceName,
                                                          const char* szLocalAddress,
                                                          int iUDPPort) {
  FUNC_STATE_ENTRY("MPM::SDL");
  // These early refusals are not logged; only a real attempt reaches LogPortResult, whether it
  // succeeds or fails.
  if (!pProvider || !m_pProvidersMap) return false;
  int iPort = iUDPPort;  // the map may bind another
  const bool bResult = m_pProvidersMap->StartDatagramsListener(pProvider, wszInterfaceName,
                                                               szLocalAddress, iPort, this);
  LogPortResult(L"Start UDP Listener", iPort, bResult);
  return bResult;
}

IPacketsSender* CMessagingProtocolManagement::VerifyDatagramsListener(
    INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
    const char* szLocalAddress) {
  FUNC_STATE_ENTRY("MPM::VDL");
  if (!pProvider || !m_pProvidersMap) return nullptr;
  // The receiver is found or made before the sender, so a sender is never handed out for an
  // address on which the hub could not set up receiving.
  if (!m_pProvidersMap->FindOrAddPacketsReceiver(pProvider, wszInterfaceName, szLocalAddress, this))
    return nullptr;
  return m_pProvidersMap->CreatePacketsSender(pProvider, wszInterfaceName, szLocalAddress);
}

IPacketsSender* CMessagingProtocolManagement::CreatePacketsSender(
    INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
    const char* szLocalAddress) {
  return VerifyDatagramsListener(pProvider, wszInterfaceName, szLocalAddress);
}

// The result picks the severity as well as the parameter: a started port is logged as Status, a
// failed one as Error.
void CMessagingProtocolManagement::LogPortResult(const wchar_t* wszText, int iPort, bool bResult) {
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  CXMLLogMessage::SendIfWanted(pLogger.Get(), bResult ? IBaseLogger::Status : IBaseLogger::Error,
                               wszText, [&](CXMLLogMessage& message) {
                                 message.AddParameter(L"Port number", iPort);
                                 message.AddParameter(L"Result", bResult);
                               });
}

// ---- Outgoing connections --------------------------------------------------------------------

CMessagingConnnectionContext* CMessagingProtocolManagement::CreateContext() {
  // The non-throwing new turns lack of memory into null, which ends in FatalProgramError. Callers
  // use the returned context without a test and rely on that call not coming back.
  CMessagingConnnectionContext* pContext =
      new (std::nothrow) AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  if (!pContext) FatalProgramError("Context Allocation Failure");
  return pContext;
}

// Chooses between an automatic connection, which follows the provider's network addresses, and a
// single context with no particular local address. True also proves that m_pProvidersMap and
// pProvider are not null, which StartEarthTime relies on when it uses the map without a test.
bool CMessagingProtocolManagement::IsBoundToInterfaces(INetworkConnectionsProvider* pProvider) {
  return m_pProvidersMap && m_pProvidersMap->IsPerAddress() && pProvider &&
         pProvider->GetNetworkInterfaces() != nullptr;
}

CAutomaticConnection* CMessagingProtocolManagement::StartAutomaticConnection(
    INetworkConnectionsProvider* pProvider, const char* szServer, int iTCPPort, int iUDPPort,
    ETransportLayerProtocol eTransport, EConnectionFormat eFormat,
    const std::function<void(CAutomaticConnection&)>& fnMore) {
  FUNC_STATE_ENTRY("MPM::SAC");
  CAutomaticConnection* pConnection = new AutoDeleteThreadObjectImpl<CAutomaticConnection>();
  // Keeps the new object alive while it is being set up, until the providers map has taken its own
  // hold on it.
  CStickyScope held(static_cast<IConnectionProbe*>(pConnection));
  pConnection->SetNetworkProvider(pProvider);
  pConnection->SetServer(szServer, iTCPPort, iUDPPort);
  pConnection->SetTransport(eTransport);
  pConnection->SetConnectionFormat(eFormat);
  pConnection->SetUtilizationPolicy(m_eInterfaceUtilizationPolicy.load());
  // The caller's extra settings must go in before the object is registered and given addresses
  // below; otherwise it could begin connecting without its probe, security or request parameters.
  if (fnMore) fnMore(*pConnection);
  // Registration for address changes comes first, then the addresses already known are applied, so
  // a change that arrives between the two steps is not missed.
  AddAutoConnectionObject(pConnection);
  ApplyNetworkAddresses(pProvider, pConnection);
  return pConnection;  // the providers map holds it
}

IDisconnectable* CMessagingProtocolManagement::StartConnectionToServer(
    INetworkConnectionsProvider* pProvider, const char* szAddress, int iTCPPort, int iUDPPort,
    IConnectionProbe* pProbe, bool bSecure, ETransportLayerProtocol eProtocol,
    const CMonitorIdentification* pIdentification) {
  FUNC_STATE_ENTRY("MPM::SCTS");
  // Nothing new is started once the hub is releasing. This is tested on entry only, as in the
  // other functions here that start connections.
  if (m_bReleasing.load() || !pProvider || !m_pConnections) return nullptr;
  const char* szServer = szAddress ? szAddress : "";
  if (IsBoundToInterfaces(pProvider)) {
    return StartAutomaticConnection(pProvider, szServer, iTCPPort, iUDPPort, eProtocol,
                                    m_eDefaultConnectionFormat, [&](CAutomaticConnection& c) {
                                      // The captures are by reference, which works because
                                      // StartAutomaticConnection calls this function before it
                                      // returns and does not keep it.
                                      c.SetConnectionProbe(pProbe);
                                      c.SetSecure(bSecure);
                                      c.SetMonitorIdentification(pIdentification);
                                    });
  }

  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, L"Connecting to server",
                               [&](CXMLLogMessage& message) {
                                 message.AddParameter(L"Address", WideText(szServer));
                               });
  CMessagingConnnectionContext* pContext = CreateContext();
  // Holds the context through its set-up. On the early failure returns it has not yet been added
  // to the set, so this scope's hold is the one that ends with the function.
  CStickyScope held(static_cast<ILink*>(pContext));
  const bool bTCP = eProtocol == TLP_TCP;
  // These two flags carry the choice made under the mutex to the start step after it: a stream is
  // started by the one-second work, plain datagrams by a scheduled session.
  bool bWithStream = bTCP;
  bool bStartSession = false;
  {
    // The conversation mutex covers the whole set-up but is released before the context enters the
    // set and is started, so neither of those calls runs with it held.
    CMutexProtection conversation(pContext->GetConversationMutex());
    if (bTCP) {
      IInternetConnection* pConnection = pProvider->CreateConnectionObject();
      if (!pConnection) return nullptr;
      CStickyScope connectionScope(pConnection);
      pContext->SetTransportProtocol(TLP_TCP);
      pContext->SetTCPContextParameters(this, pConnection, false, szServer, "", iTCPPort, false,
                                        pLogger.Get(), pProvider, m_eDefaultConnectionFormat,
                                        bSecure);
    } else {
      pContext->SetUDPContextParameters(this, false, szServer, "", iUDPPort, pLogger.Get(),
                                        pProvider, CF_VRX_BIN);
      // InitPacketsSender reports here whether the peer's address is already set. A sender without
      // a target is not a failure; it only means that no session is started below.
      bool bTargetSet = false;
      if (!pContext->InitPacketsSender(bTargetSet)) {
        pContext->Disconnect();
        return nullptr;
      }
      // Secure: the secure packet stream; "Any": the loss-less stream;
      // plain "UDP": datagrams.
      bWithStream = bSecure || eProtocol == TLP_ANY;
      // For example, TLP_ANY without bSecure makes bWithStream true and calls SetPacketStream,
      // while bSecure calls SetSecurePacketStream whichever non-TCP protocol was asked for. With
      // neither, no stream is made and bStream is simply true.
      const bool bStream = !bWithStream ? true
                           : bSecure    ? pContext->SetSecurePacketStream()
                                        : pContext->SetPacketStream();
      if (!bStream) {
        pContext->Disconnect();
        return nullptr;
      }
      // With plain UDP and a known target this is true and the session is scheduled below. With
      // plain UDP and no target, neither start branch runs and the context is only added to the
      // set.
      bStartSession = !bWithStream && bTargetSet;
    }
    pContext->SetConnectionProbe(pProbe);
    pContext->SetLocalMonitorIdentification(pIdentification);
    pContext->SetDisconnectionTime(m_iDefaultDisconnectionTime, false);
  }
  // The context enters the set fully configured and before it is started, so events that the start
  // brings about can find it there.
  m_pConnections->AddConnectionContext(pContext);
  if (bWithStream)
    (void)pContext->OneSecondPassed();  // starts connecting
  else if (bStartSession)
    (void)pContext->ScheduleStartClientConversation();
  return pContext;
}

CStickyPtr<IDisconnectable> CMessagingProtocolManagement::StartConnectionToReferenceServer(
    INetworkConnectionsProvider* pProvider, const char* szAddress, int iPort) {
  FUNC_STATE_ENTRY("MPM::SCTRS");
  if (m_bReleasing.load() || !pProvider || !m_pConnections) return CStickyPtr<IDisconnectable>();
  const char* szServer = szAddress ? szAddress : "";
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning,
                               L"Connecting to reference server", [&](CXMLLogMessage& message) {
                                 message.AddParameter(L"Address", WideText(szServer));
                                 message.AddParameter(L"Port", iPort);
                               });
  if (IsBoundToInterfaces(pProvider)) {
    // The UDP port is 0 because this connection is TCP only, and no extra settings are passed. The
    // returned holder gives the caller a reference of its own, unlike the raw pointer from
    // StartConnectionToServer.
    return CStickyPtr<IDisconnectable>(
        StartAutomaticConnection(pProvider, szServer, iPort, 0, TLP_TCP, CF_HTTP, nullptr));
  }
  return StartPlainTCPContext(pProvider, szServer, iPort, CF_HTTP, nullptr);
}

CStickyPtr<IDisconnectable> CMessagingProtocolManagement::StartRequestToSocialNetwork1(
    INetworkConnectionsProvider* pProvider, const SSocialNetwork1ConnectionParams* pParams) {
  FUNC_STATE_ENTRY("MPM::SRTSN1");
  if (m_bReleasing.load() || !pProvider || !pParams || !m_pConnections) return CStickyPtr<IDisconnectable>();
  // The request is made only while the hub has at least one capture device handler; otherwise the
  // caller gets an empty pointer and nothing is logged.
  if (!m_pCaptureDeviceHandlers || m_pCaptureDeviceHandlers->IsEmpty())
    return CStickyPtr<IDisconnectable>();
  constexpr int kWebPort = 80;
  // The automatic connection and the plain context both take the address as narrow text. Of the
  // parameters, only this address is read here; the whole structure goes on to the connection
  // itself.
  const std::string sServer = mu::WideStringToNarrow(pParams->m_wsServerAddress);
  if (IsBoundToInterfaces(pProvider)) {
    return CStickyPtr<IDisconnectable>(StartAutomaticConnection(
        pProvider, sServer.c_str(), kWebPort, 0, TLP_TCP, CF_WEB_REQUEST_1,
        [&](CAutomaticConnection& c) { c.SetRequestParameters(*pParams); }));
  }
  return StartPlainTCPContext(pProvider, sServer.c_str(), kWebPort, CF_WEB_REQUEST_1, pParams);
}

CMessagingConnnectionContext* CMessagingProtocolManagement::NewPlainTCPContext(
    INetworkConnectionsProvider* pProvider, const char* szServer, int iPort, EConnectionFormat eFormat,
    CStickyPtr<IDisconnectable>& pHeld) {
  // Builds a TCP context but does not add it to the set. Callers first put in their own extras,
  // because once it is in the set the one-second pass may start it at any moment. On null, pHeld
  // is left untouched.
  IInternetConnection* pConnection = pProvider->CreateConnectionObject();
  if (!pConnection) return nullptr;
  CStickyScope connectionScope(pConnection);
  CMessagingConnnectionContext* pContext = CreateContext();
  // The reference taken here is the one the caller gets.
  pHeld = CStickyPtr<IDisconnectable>(pContext);
  // Held to the end of the function and then released, which is why the callers take the same
  // mutex again for the settings they add.
  CMutexProtection conversation(pContext->GetConversationMutex());
  pContext->SetTransportProtocol(TLP_TCP);
  pContext->SetTCPContextParameters(this, pConnection, false, szServer ? szServer : "", "", iPort, false,
                                    GetLogger().Get(), pProvider, eFormat, false);
  pContext->SetDisconnectionTime(m_iDefaultDisconnectionTime, false);
  return pContext;
}

CStickyPtr<IDisconnectable> CMessagingProtocolManagement::StartPlainTCPContext(
    INetworkConnectionsProvider* pProvider, const char* szServer, int iPort,
    EConnectionFormat eFormat, const SSocialNetwork1ConnectionParams* pParams) {
  FUNC_STATE_ENTRY("MPM::SPTC");
  CStickyPtr<IDisconnectable> pHeld;
  CMessagingConnnectionContext* pContext = NewPlainTCPContext(pProvider, szServer, iPort, eFormat, pHeld);
  if (!pContext) return CStickyPtr<IDisconnectable>();
  // Must come before AddConnectionContext: a context started by the set's pass without these
  // parameters would have no request to make.
  if (pParams) {
    CMutexProtection conversation(pContext->GetConversationMutex());
    pContext->SetSocialNetwork1Params(*pParams);
  }
  // The set's one-second pass starts it.
  m_pConnections->AddConnectionContext(pContext);
  return pHeld;
}

CStickyPtr<IDisconnectable> CMessagingProtocolManagement::StartGuestClientContext(
    INetworkConnectionsProvider* pProvider, const char* szHost, int iPort,
    EConnectionFormat eFormat, const CMonitorIdentification* pIdentification,
    uint32_t dwChannelID, CSafeStreamBuffer* pSendRing,
    CMessagingConnnectionContext** ppContext) {
  FUNC_STATE_ENTRY("MPM::SGCC");
  // Cleared first, so that every failing return leaves the caller with null and not an old value.
  if (ppContext) *ppContext = nullptr;
  // Channel 0 is refused because the hub reads a guest ID of 0 as "not a guest": output events
  // would then go to the context's own buffer instead of the guest channel's.
  if (m_bReleasing.load() || !pProvider || !m_pConnections || dwChannelID == 0)
    return CStickyPtr<IDisconnectable>();
  CStickyPtr<IDisconnectable> pHeld;
  CMessagingConnnectionContext* pContext = NewPlainTCPContext(pProvider, szHost, iPort, eFormat, pHeld);
  if (!pContext) return CStickyPtr<IDisconnectable>();
  {
    CMutexProtection conversation(pContext->GetConversationMutex());
    pContext->SetLocalMonitorIdentification(pIdentification);
    pContext->SetGuestMonitorID(dwChannelID);
    pContext->SetReliableSendingBuffer(pSendRing);
  }
  // The pointer is handed out before the context can be started. It carries no reference of its
  // own; the returned holder is what keeps the context alive for the caller.
  if (ppContext) *ppContext = pContext;
  // The set's one-second pass connects it.
  m_pConnections->AddConnectionContext(pContext);
  return pHeld;
}

void CMessagingProtocolManagement::AddAutoConnectionObject(CAutomaticConnection* pConnection) {
  FUNC_STATE_ENTRY("MPM::AACO");
  if (!pConnection) return;
  // The hub, logger and connections set go in before the registration below, since an address
  // change may reach the object as soon as it is listening.
  pConnection->SetProtocol(this);
  pConnection->SetLogger(GetLogger().Get());
  pConnection->SetConnectionsSet(m_pConnections.get());
  // The streaming map and the guest channels take their part once they
  // exist as owners of contexts.
  INetworkConnectionsProvider* pProvider = pConnection->GetNetworkProvider();
  // An object without a provider gets its links to the hub but hears of no address changes.
  if (m_pProvidersMap && pProvider) m_pProvidersMap->AddChangesListener(pProvider, pConnection);
}

// ---- Connection events -----------------------------------------------------------------------

void CMessagingProtocolManagement::ReleaseAcceptedContext(CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::RAC");
  // The context leaves the set before its resources go, so no new event finds it half released. It
  // is still used after that, so the caller must hold a reference of its own, as contextScope does
  // in ManageConnectionProtocol.
  m_pConnections->ReleaseConnectionContext(pContext);
  // Its pending jobs and its hold on the hub go with it.
  CMutexProtection conversation(pContext->GetConversationMutex());
  pContext->ReleaseResources();
}

void CMessagingProtocolManagement::ManageConnectionProtocol(
    bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress, int iRemotePort,
    const char* szLocalAddress, int iLocalPort, IInternetConnection* pConnection,
    EConversationExtent eExtent, INetworkConnectionsProvider* pProvider) {
  FUNC_STATE_ENTRY("MPM::MCP");
  int iExtent = static_cast<int>(eExtent);
  FUNC_STATE_PARAM(iExtent);
  // Events that arrive while the hub is releasing are dropped, closing events included.
  if (m_bReleasing.load() || !m_pConnections || !pConnection) return;
  CStickyScope connectionScope(pConnection);
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  // Declared outside the switch so that it outlives the conversation locks taken in the cases:
  // each lock is released while the context is still held.
  CStickyScope contextScope;
  CMessagingConnnectionContext* pContext = m_pConnections->FindContext(pConnection, contextScope);

  // A new context for this connection, set up and added to the set.
  auto createContext = [&](bool bServerThread) {
    // Replaces both pContext and the hold in contextScope. Adding to the set is left to each case,
    // because ExtentConverse has more to set up first. The mutex is released when the lambda
    // returns, so callers must take it again.
    pContext = CreateContext();
    contextScope.Assign(static_cast<ILink*>(pContext));
    CMutexProtection conversation(pContext->GetConversationMutex());
    pContext->SetTransportProtocol(TLP_TCP);
    pContext->SetTCPContextParameters(this, pConnection, bAccepted, szRemoteHost, szRemoteAddress,
                                      iRemotePort, bServerThread, pLogger.Get(), pProvider,
                                      m_eDefaultConnectionFormat, false);
    pContext->SetDisconnectionTime(m_iDefaultDisconnectionTime, bAccepted);
  };
  // Read and write events of a connection without a context.
  auto unknownConnection = [&](const wchar_t* wszText) {
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, wszText,
                                 [&](CXMLLogMessage& message) {
                                   message.AddPointerParameter(L"Connection", pConnection);
                                 });
    // No context means nobody can read from or write to this connection, so it is closed instead
    // of being left to raise the same event again.
    pConnection->Disconnect();
  };

  switch (eExtent) {
    case ExtentSetUp: {
      if (!pContext) {
        createContext(false);
        m_pConnections->AddConnectionContext(pContext);
        break;
      }
      // A secure session of the context survives a new set-up.
      std::wstring wsSecurity;
      // Read before SetTCPContextParameters, whose last argument is the secure flag. "None" passes
      // false; any other text passes true and keeps the context secure.
      pContext->GetConnectionSecurity(wsSecurity);
      CMutexProtection conversation(pContext->GetConversationMutex());
      pContext->SetTCPContextParameters(this, pConnection, bAccepted, szRemoteHost,
                                        szRemoteAddress, iRemotePort, false, pLogger.Get(),
                                        pProvider, m_eDefaultConnectionFormat,
                                        wsSecurity != L"None");
      break;
    }
    case ExtentOpened: {
      bool bReleaseContext = false;
      if (pContext) {
        CMutexProtection conversation(pContext->GetConversationMutex());
        // A context found here is being opened again, so the security and conversation state of
        // its previous connection must be cleared before the first bytes of the new one.
        pContext->ResetSecureConnection();
        pContext->ResetConversation();
        pContext->SetRemoteAddress(szRemoteAddress);
      } else {
        createContext(false);
        m_pConnections->AddConnectionContext(pContext);
      }
      {
        CMutexProtection conversation(pContext->GetConversationMutex());
        pContext->SetLocalTCPContextParameters(szLocalAddress, iLocalPort);
        pContext->LogReliableConnectionBeginning();
      }
      // Only the side that opened the connection starts the conversation; for an accepted context
      // the test stops at IsAccepted and the peer speaks first. If the start cannot be scheduled,
      // the context is taken out of the set again.
      if (!pContext->IsAccepted() && !pContext->ScheduleStartClientConversation())
        bReleaseContext = true;
      if (bReleaseContext) m_pConnections->ReleaseConnectionContext(pContext);
      break;
    }
    case ExtentInput: {
      if (!pContext) {
        unknownConnection(L"Failed to find connection context to read");
        break;
      }
      // Reading and processing run under the context's mutex, so two input events for one
      // connection cannot interleave their parts of the conversation.
      CMutexProtection conversation(pContext->GetConversationMutex());
      (void)pContext->Conversation();
      break;
    }
    case ExtentOutput: {
      if (!pContext) {
        unknownConnection(L"Failed to find connection context to write");
        break;
      }
      CMutexProtection conversation(pContext->GetConversationMutex());
      // Web extensions get their turn at the writable connection first. After that exactly one
      // buffer is continued: the guest channel's when the context has a nonzero guest ID and
      // channels exist, otherwise the context's own.
      if (m_pWebExtensions) m_pWebExtensions->ContinueWriteReliableBuffer(pContext);
      const uint32_t dwGuestID = pContext->GetGuestMonitorID();
      if (dwGuestID != 0 && m_pGuestChannels)
        (void)m_pGuestChannels->FlushSendingBuffer(dwGuestID);
      else
        pContext->ContinueWriteReliableBuffer();
      break;
    }
    case ExtentClosed: {
      if (!pContext) break;
      bool bWasOpen = false;
      {
        CMutexProtection conversation(pContext->GetConversationMutex());
        // Must be read before the ending is logged on the next line, or it would describe this
        // close instead of the state before it. A conversation that had opened gives true and is
        // reconnected below; a refused attempt gives false and is not.
        bWasOpen = !pContext->IsReliableEndingLogged();
        pContext->LogReliableConnectionEnding();
        // True from ReportConnectionState leads to the full termination work, false to the
        // monitors' part alone. Both run with the conversation mutex held.
        if (pContext->ReportConnectionState(false))
          (void)HandleConnectionTermination(pContext);
        else
          // A monitor that never sent its node attributes was never
          // reported up, yet its stream targets end with its connection.
          HandleMonitorsConnectionTermination(pContext);
      }
      // Runs after the mutex block above, since ReleaseAcceptedContext takes the same mutex. The
      // web extensions are told last, and the context they are given is still alive through
      // contextScope.
      if (pContext->IsAccepted()) {
        ReleaseAcceptedContext(pContext);
        if (m_pWebExtensions) m_pWebExtensions->ClientDisconnected(pContext);
      } else if (bWasOpen) {
        // A conversation that ended is tried again at once, outside the
        // conversation mutex: a connect that completes at once reports its
        // opening on this thread.
        (void)pConnection->Reconnect();
      }
      // A refused attempt is not retried here: reconnecting on its close
      // would spin as fast as the peer refuses. The context's one-second
      // work tries again at its reconnect spacing.
      break;
    }
    case ExtentConverse: {
      // Makes a new context even if FindContext found one, because this call carries the whole
      // conversation on its own thread.
      createContext(true);
      {
        CMutexProtection conversation(pContext->GetConversationMutex());
        pContext->SetLocalTCPContextParameters(szLocalAddress, iLocalPort);
      }
      // Added only after the local address is set, and before the conversation starts, so other
      // parts of the hub can find the context while it runs.
      m_pConnections->AddConnectionContext(pContext);
      {
        CMutexProtection conversation(pContext->GetConversationMutex());
        pContext->LogReliableConnectionBeginning();
        // The conversation runs to its end on the server's thread.
        (void)pContext->Conversation();
      }
      // When the hub began releasing during the conversation, the context is left in the set here
      // and not released from this thread.
      if (!m_bReleasing.load()) ReleaseAcceptedContext(pContext);
      break;
    }
  }
}

bool CMessagingProtocolManagement::HandleConnectionTermination(
    CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::HCT");
  // False tells that nothing was done, either for lack of a context or because the whole hub is
  // going down.
  if (m_bReleasing.load() || !pContext) return false;
  std::string sAddress;
  // The address is looked up only when there is a store to clear, and an empty address is never
  // erased.
  if (m_pAddressInformation && pContext->GetAnyRemoteAddress(sAddress) && !sAddress.empty())
    m_pAddressInformation->EraseAddress(sAddress);
  HandleMonitorsConnectionTermination(pContext);
  HandleDevicesConnectionTermination(pContext);
  if (m_pUploadAgents) m_pUploadAgents->HandleConnectionTermination(pContext);
  if (m_pDownloadAgents) m_pDownloadAgents->HandleConnectionTermination(pContext);
  if (m_pFilePublishers) m_pFilePublishers->HandleContextDisconnection(pContext);
  // Monitor handlers are told after the monitors, devices, file transfers and publishers have
  // dropped the context. The announced flag is cleared only after that, so a later connection
  // starts as not announced.
  SendNodeConnectionNotificationToMonitorHandlers(pContext, false);
  pContext->SetNodeConnectionAnnounced(false);
  return true;
}

void CMessagingProtocolManagement::ProceedWithConnectionParametersReady(
    CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::PWCPR");
  if (!pContext) return;
  // Only accepted peers that can upgrade are offered an update. When one is found, the function
  // returns after announcing it: the connection is not marked ready and no features are exchanged.
  if (pContext->IsAccepted() && pContext->CanPeerUpgradeSoftware() && m_pSoftwareUpdates) {
    std::wstring wsFolder, wsName;
    long long llSize = 0;
    if (m_pSoftwareUpdates->FindUpdate(static_cast<int>(pContext->GetPeerApplicationType()),
                                       static_cast<int>(pContext->GetPeerPlatform()),
                                       static_cast<uint32_t>(pContext->GetPeerVersionNumber()),
                                       wsFolder, wsName, llSize)) {
      CStickyPtr<IXMLLogger> pLogger = GetLogger();
      CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning,
                                   L"Software upgrade for client", [&](CXMLLogMessage& message) {
                                     message.AddParameter(L"File name", wsName);
                                     message.AddParameter(L"Size", llSize);
                                   });
      // The size is clamped at both ends: 3,000,000,000 bytes is sent as 2,147,483,647, and a
      // negative size as 0.
      SMaintenanceMessage message;
      message.m_eType = MNT_SOFTWARE_UPGRADE_AVAILABLE;
      message.m_wsDirectory = wsFolder;
      message.m_wsFileName = wsName;
      // The message carries 32 bits; a larger update is announced as the
      // largest size it can name rather than a wrapped one.
      message.m_iSize = llSize > INT32_MAX ? INT32_MAX : static_cast<int>(llSize < 0 ? 0 : llSize);
      (void)pContext->SendMessage(message, 0);
      return;
    }
  }
  // The local addresses go out before the connection is marked ready, and only from the connecting
  // side to a peer that uses them.
  if (!pContext->IsAccepted() && pContext->DoesPeerUseLocalAddresses()) SendLocalAddresses(pContext);
  pContext->SetConnectionParametersReady(true);
  // Answers a request for features that came before the parameters were ready; the hub's own
  // request for the peer's features follows last.
  if (pContext->AreFeaturesRequested()) SendInitialFeatureMessages(pContext);
  SMaintenanceMessage message;
  message.m_eType = MNT_SEND_FEATURES;
  (void)pContext->SendMessage(message, 0);
}

// ---- Disconnection ---------------------------------------------------------------------------

bool CMessagingProtocolManagement::DisconnectRemoteClients() {
  FUNC_STATE_ENTRY("MPM::DRC");
  // The result tells only that a connections set exists, not that any client was connected or has
  // gone.
  if (!m_pConnections) return false;
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Warning,
                                 L"Disconnecting all clients");
  (void)m_pConnections->DisconnectIfServer(true);
  return true;
}

void CMessagingProtocolManagement::DisconnectEverything() {
  FUNC_STATE_ENTRY("MPM::DE");
  // Sources of new connections are stopped first, the TCP server and then the providers map, and
  // the existing contexts after them; in the other order a client could connect again behind the
  // sweep. Push connections go last.
  CStickyPtr<IDisconnectable> pServer;
  {
    // The same exchange as in StartConnectionsServer: the member is emptied under the lock and the
    // server is disconnected outside it, so a second call finds nothing to stop.
    CMutexProtection lock(m_mtxSettings);
    pServer.Swap(m_pConnectionsServer);
  }
  if (pServer) pServer->Disconnect();
  pServer.Reset();
  if (m_pProvidersMap) m_pProvidersMap->DisconnectEverything();
  if (m_pConnections) m_pConnections->DisconnectAll();
  if (m_pPushConnections) m_pPushConnections->DisconnectAll();
}

void CMessagingProtocolManagement::HandleNetworkChanges() {
  FUNC_STATE_ENTRY("MPM::HNC");
  // The test runs on the next poll and repeats by itself.
  if (m_pProvidersMap && m_pScheduler) m_pProvidersMap->RescheduleChangesTest(m_pScheduler.Get(), 0);
}

// ---- Network time ----------------------------------------------------------------------------

void CMessagingProtocolManagement::StartEarthTime(INetworkConnectionsProvider* pProvider) {
  FUNC_STATE_ENTRY("MPM::SET");
  if (!pProvider || !m_pEarthTime || m_bReleasing.load()) return;
  if (IsBoundToInterfaces(pProvider)) {
    // Listening comes before the present addresses are applied, as for automatic connections, so a
    // change in between still reaches the time client.
    m_pProvidersMap->AddChangesListener(pProvider, m_pEarthTime.Get());
    ApplyNetworkAddresses(pProvider, m_pEarthTime.Get());
    return;
  }
  // No particular local address.
  m_pEarthTime->HandleNewNetworkAddress(pProvider, L"", NIT_Unknown, 0, "");
}

void CMessagingProtocolManagement::SetNTPServerAddress(const std::string& sName) {
  // Without a time client the name is dropped, not kept for later, so the client must exist before
  // this is called.
  if (m_pEarthTime) m_pEarthTime->SetTimeServer(sName.c_str());
}
