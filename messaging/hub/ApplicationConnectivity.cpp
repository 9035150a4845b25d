// The unit's connection parameters applied through the messaging hub, and
// the reference connection switched by the hub's active count.

#include "messaging/hub/ApplicationConnectivity.h"

#include <string>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "records/CaptureDeviceCommand.h"

// Starts connections through the hub from one parameter record and remembers them in a set, so
// that they can be ended later. ApplyConnectionParameters does the start; afterwards the hub's
// calls to HandleActiveConnectionsCount start or drop the reference connection. The hub pointer
// and the reference connection are shared between threads: methods copy or swap them under
// m_mtxReference and make the slow calls after letting it go. Parameters, provider, own device ID
// and ports must be in place before the start. ReleaseResources ends the object's working life:
// with hub and set gone, a later start returns ACR_NOTHING.
CApplicationConnectivity::CApplicationConnectivity()
    : m_pStartedConnections(std::make_unique<CDisconnectablesSet>()) {}

// ReleaseResources may already have been called; a second run finds no hub, no set and no
// reference connection, and so has nothing left to end.
CApplicationConnectivity::~CApplicationConnectivity() { ReleaseResources(); }

void CApplicationConnectivity::SetProtocolManagement(CMessagingProtocolManagement* pHub) {
  CMutexProtection lock(m_mtxReference);
  m_pHub.Reset(pHub);
}

void CApplicationConnectivity::SetLogger(IXMLLogger* pLogger) { m_pLogger.Reset(pLogger); }

void CApplicationConnectivity::SetConnectionProbe(IConnectionProbe* pProbe) {
  m_pProbe.Reset(pProbe);
}

CApplicationConnectivity::EApplyResult CApplicationConnectivity::ApplyConnectionParameters() {
  FUNC_STATE_ENTRY("AC::ACP");
  EApplyResult eResult = ACR_NOTHING;
  SApplicationConnectionParams* pParams = m_pConnectionParams;
  // The counted copy keeps the hub alive for the whole call, even if a release on another thread
  // clears m_pHub meanwhile.
  const CStickyPtr<CMessagingProtocolManagement> pHeldHub = Hub();
  CMessagingProtocolManagement* pHub = pHeldHub.Get();
  // The set is null once ReleaseResources has run; without it a started connection could not be
  // remembered, so nothing is started.
  if (!pParams || !pHub || !m_pStartedConnections) return eResult;
  IXMLLogger* pLogger = m_pLogger.Get();
  const bool bStatus = mu::IsLoggerAccepting(pLogger, IBaseLogger::Status);
  const bool bErrors = mu::IsLoggerAccepting(pLogger, IBaseLogger::Error);
  auto logText = [&](bool bWanted, IBaseLogger::Severity eSeverity, const wchar_t* wszText) {
    if (bWanted) CXMLLogMessage::SendText(pLogger, eSeverity, wszText);
  };
  auto logAddress = [&](bool bWanted, IBaseLogger::Severity eSeverity, const wchar_t* wszText,
                        const std::wstring& wsAddress) {
    if (!bWanted) return;
    CXMLLogMessage message(wszText);
    message.AddParameter(L"Address", wsAddress);
    message.Send(pLogger, eSeverity);
  };
  // A server connection as the parameters describe it; false when none started.
  auto connectTo = [&](const std::wstring& wsAddress, bool bSecure,
                       ETransportLayerProtocol eProtocol) {
    const std::string sAddress = mu::WideStringToNarrow(wsAddress);
    IDisconnectable* pConnection =
        pHub->StartConnectionToServer(m_pNetworkProvider, sAddress.c_str(), m_iTCPPort, m_iUDPPort,
                                      m_pProbe.Get(), bSecure, eProtocol, nullptr);
    // Only what is in this set is ended by Disconnect, so each connection must be added as soon as
    // it is started.
    if (pConnection) m_pStartedConnections->AddConnection(pConnection);
    return pConnection != nullptr;
  };
  const SSocialNetwork1ConnectionParams& social = pParams->m_SocialNetwork1;

  // 1. The social-network stream starts from no output streams.
  if (social.m_bEnable && m_iOwnDeviceID != 0) {
    SCaptureDeviceCommand command;
    command.m_eType = SCaptureDeviceCommand::CMD_DELETE_ALL_MEDIA_OUTPUT_STREAMS;
    // An own ID of 0 never gets here, so the command always names a device.
    command.m_iDeviceID = m_iOwnDeviceID;
    (void)pHub->SendCommandToDevice(command, false);
  }
  // 2. Network time, unless nothing connects.
  if (m_bTimeSynchronizationEnabled && pParams->m_eConnectionType != CT_NO_CONNECTION)
    pHub->StartEarthTime(m_pNetworkProvider);
  // 3. The automatic connections started from now on take the policy.
  pHub->SetInterfaceUtilizationPolicy(pParams->m_eInterfaceUtilizationPolicy);

  // 4. By connection type.
  switch (pParams->m_eConnectionType) {
    // Ends only the switch: the reference test and the social-network request below still run with
    // this type, and a failed request replaces the result by ACR_CONNECTION_FAILED.
    case CT_NO_CONNECTION:
      logText(bStatus, IBaseLogger::Status, L"No connection specified");
      eResult = ACR_NO_CONNECTION;
      break;
    case CT_CONNECTION_TO_SERVER:
      if (connectTo(pParams->m_wsServerAddress, pParams->m_bSecure, pParams->m_eTransportProtocol)) {
        logAddress(bStatus, IBaseLogger::Status, L"Started connection to server",
                   pParams->m_wsServerAddress);
        eResult = ACR_CONNECTION_STARTED;
      } else {
        logAddress(bErrors, IBaseLogger::Error, L"Failed to start connection to server",
                   pParams->m_wsServerAddress);
        eResult = ACR_CONNECTION_FAILED;
      }
      break;
    case CT_CONNECTION_AS_SERVER:
      if (pHub->StartServer(m_pNetworkProvider, nullptr, m_iTCPPort, m_iUDPPort)) {
        logText(bStatus, IBaseLogger::Status, L"Started server");
        eResult = ACR_SERVER_STARTED;
      } else {
        logText(bErrors, IBaseLogger::Error, L"Server failed to start");
        eResult = ACR_SERVER_FAILED;
      }
      break;
    case CT_MULTIPLE_CONNECTIONS: {
      const SMultipleConnectionParams& multiple = pParams->m_MultipleConnections;
      // With the local server disabled the result stays ACR_NOTHING, even when all the servers in
      // the list are started; success in the loop does not change it.
      if (multiple.m_bEnableLocalServer)
        eResult = pHub->StartServer(m_pNetworkProvider, nullptr, m_iTCPPort, m_iUDPPort)
                      ? ACR_SERVER_STARTED
                      : ACR_SERVER_FAILED;
      // Set before the loop, so that the sharing rule is in force when the first of these
      // connections starts.
      pHub->SetShareDevicesAmongServers(multiple.m_bShareDevicesAmongServers);
      for (const SMultipleConnectionParams::SClientParams& server : multiple.m_vServerConnections) {
        if (!server.m_bEnable) continue;
        if (connectTo(server.m_wsServerAddress, server.m_bSecure, server.m_eTransportProtocol)) {
          logAddress(bStatus, IBaseLogger::Status, L"Started connection to server",
                     server.m_wsServerAddress);
        } else {
          logAddress(bErrors, IBaseLogger::Error, L"Failed to start a connection to server",
                     server.m_wsServerAddress);
          // One failure decides the result and later successes do not clear it: local server
          // started (2), first connection started, second failed gives 5, although the server and
          // the first connection keep running.
          eResult = ACR_CONNECTION_FAILED;
        }
      }
      break;
    }
    default:
      eResult = ACR_NOTHING;
      break;
  }

  // 5. The reference test runs while nothing else is active.
  if (pParams->m_bReferenceConnectionEnabled) {
    // A repeated call must not register the same object twice; the flag is cleared only by
    // ReleaseResources, which unregisters.
    if (!m_bRegisteredProbe) {
      pHub->RegisterActiveConnectionsCountProbe(this);
      m_bRegisteredProbe = true;
    }
    // Covers the time before the hub reports its first count. With one or more active connections
    // nothing starts here, and HandleActiveConnectionsCount decides from then on.
    if (!HasReferenceConnection() && pHub->GetNumActiveConnections() < 1) StartReferenceTest();
  }

  // 6. The social-network request; the record outlives it (it is the
  // application's parameters).
  if (social.m_bEnable) {
    const CStickyPtr<IDisconnectable> pConnection =
        pHub->StartRequestToSocialNetwork1(m_pNetworkProvider, &social);
    if (pConnection) {
      m_pStartedConnections->AddConnection(pConnection.Get());
      logAddress(bStatus, IBaseLogger::Status, L"Started connection to social network",
                 social.m_wsServerAddress);
    } else {
      logAddress(bErrors, IBaseLogger::Error, L"Failed to start a connection to social network",
                 social.m_wsServerAddress);
      // The last step that can set the result, so a failed request hides an earlier success such
      // as ACR_SERVER_STARTED.
      eResult = ACR_CONNECTION_FAILED;
    }
  }
  return eResult;
}

void CApplicationConnectivity::DisconnectStarted(IDisconnectable* pConnection) {
  DisconnectFromHub(Hub().Get(), pConnection);
}

void CApplicationConnectivity::DisconnectFromHub(CMessagingProtocolManagement* pHub,
                                                 IDisconnectable* pConnection) {
  // Lets the callers pass the content of an empty pointer without a test of their own, as
  // DropReferenceConnection does when no test is running.
  if (!pConnection) return;
  // A context of the hub ends under its conversation mutex and leaves the
  // set; an automatic connection (or a context already gone) ends by itself.
  CConnectionsSet* pSet = pHub ? pHub->GetConnectionsSet() : nullptr;
  if (pSet) pSet->DisconnectIfMember(pConnection);
  pConnection->Disconnect();
}

void CApplicationConnectivity::DropReferenceConnection() {
  CStickyPtr<IDisconnectable> pConnection;
  {
    CMutexProtection lock(m_mtxReference);
    // The swap empties the member in one step. When two threads drop at the same time, one gets
    // the connection and the other gets null, so it is ended once. The disconnect itself follows
    // after the lock is released.
    pConnection.Swap(m_pReferenceConnection);
  }
  DisconnectStarted(pConnection.Get());
}

void CApplicationConnectivity::StartReferenceTest() {
  FUNC_STATE_ENTRY("AC::SRT");
  // The old test ends before the new one starts, so the member is normally empty when the new
  // connection is stored below.
  DropReferenceConnection();
  const CStickyPtr<CMessagingProtocolManagement> pHub = Hub();
  if (!pHub || !m_pConnectionParams) return;
  const std::string sAddress =
      mu::WideStringToNarrow(m_pConnectionParams->m_wsReferenceServerAddress);
  CStickyPtr<IDisconnectable> pStarted = pHub->StartConnectionToReferenceServer(
      m_pNetworkProvider, sAddress.c_str(), m_pConnectionParams->m_iReferenceServerPort);
  {
    // A test started meanwhile on another thread keeps its place, and after
    // the release none is kept: this one then ends.
    CMutexProtection lock(m_mtxReference);
    if (!m_pReferenceConnection && m_pHub) pStarted.Swap(m_pReferenceConnection);
  }
  // After a successful swap pStarted is empty and this does nothing. If the new connection was not
  // kept, pStarted still holds it and it is ended here. The local hub copy is used because the
  // member may be null by now.
  DisconnectFromHub(pHub.Get(), pStarted.Get());
}

// Acts on the two ends only: at 0 it starts a test if one is enabled and none is held, at 2 or
// more it drops it. A count of 1 changes nothing, so a running test is left alone.
void CApplicationConnectivity::HandleActiveConnectionsCount(int iCount) {
  FUNC_STATE_ENTRY("AC::HACC");
  if (iCount <= 0) {
    if (!HasReferenceConnection() && m_pConnectionParams &&
        m_pConnectionParams->m_bReferenceConnectionEnabled)
      StartReferenceTest();
  } else if (iCount >= 2) {
    DropReferenceConnection();
  }
}

void CApplicationConnectivity::Disconnect() {
  FUNC_STATE_ENTRY("AC::D");
  if (!m_pStartedConnections) return;
  CDisconnectablesVector vConnections;
  // The loop works on this vector rather than on the set, so ending a connection does not disturb
  // the iteration.
  m_pStartedConnections->ToVector(vConnections);
  for (IDisconnectable* pConnection : vConnections) DisconnectStarted(pConnection);
  // Comes after the loop, which still uses the plain pointers.
  vConnections.ReleaseAll();
}

void CApplicationConnectivity::DisconnectEverything() {
  FUNC_STATE_ENTRY("AC::DE");
  Disconnect();
  if (const CStickyPtr<CMessagingProtocolManagement> pHub = Hub()) pHub->DisconnectEverything();
}

void CApplicationConnectivity::ReleaseResources() {
  FUNC_STATE_ENTRY("AC::RR");
  const CStickyPtr<CMessagingProtocolManagement> pHub = Hub();
  // First of all, so that the hub stops reporting counts to an object that is being taken down.
  if (pHub && m_bRegisteredProbe) pHub->UnregisterActiveConnectionsCountProbe(this);
  m_bRegisteredProbe = false;
  // Needs both the set and m_pHub: it returns at once without the set, and DisconnectStarted asks
  // Hub() for the connections set. Both are therefore let go only afterwards.
  Disconnect();
  m_pStartedConnections.reset();
  // A count that arrives from now on finds no hub and keeps nothing.
  CStickyPtr<IDisconnectable> pReference;
  {
    CMutexProtection lock(m_mtxReference);
    m_pHub.Reset();
    pReference.Swap(m_pReferenceConnection);
  }
  // Uses the local copy taken at the start, since m_pHub is already empty; through it a connection
  // that belongs to the hub's set is still ended there.
  DisconnectFromHub(pHub.Get(), pReference.Get());
  m_pLogger.Reset();
  m_pProbe.Reset();
}
