// Maintenance messages: the conversation between two nodes (handshake,
// tokens, file transfer, redirection, addresses). Each of the 27 types is
// handled here, whatever the context's media-message state.
//
// What a peer may ask of this unit depends on who opened the connection: a
// redirection, a disconnection, new connections, an offered update and the
// clock are taken only from a server this unit connected to. Records of a
// device are taken only over that device's own connections. A file a peer
// requests is looked up only under its category's root, at the level the
// tables give for this unit's device.

#include <cstring>

#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/TextConversion.h"
#include "core/PreciseTimer.h"
#include "core/TimeComponents.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "records/CaptureDeviceCommand.h"

namespace {

// Turns a peer's maintenance message into an action on the connection, the devices, the file
// agents or the monitors. A message is read, then dispatched by type in one switch; short cases
// are handled in place and longer ones by a method of their own. The result tells whether the type
// was known, not whether the request was granted: a refused or malformed request is mostly dropped
// without an answer. Several paths change the connection's addresses or end it, and these assert
// that the caller holds the conversation mutex. The last methods work the other way, telling peers
// this unit's addresses and finding addresses for file publishing.
constexpr unsigned int MAINTENANCE_SEND_FLAGS = 4;
constexpr int DOWNLOAD_CLOSED_BY_REQUEST_ERROR = 3;
constexpr int SOFTWARE_UPDATE_REQUEST = 2;
constexpr int UPLOAD_PROTOCOL = 1;
constexpr int SERVER_TCP_PORT = 12654;
constexpr int SERVER_UDP_PORT = 12655;

// Judges by the security text the context reports: both an empty text and "None" count as
// unsecured, any other text as secured.
bool IsSecured(CMessagingConnnectionContext& context) {
  std::wstring wsSecurity;
  context.GetConnectionSecurity(wsSecurity);
  return !wsSecurity.empty() && wsSecurity != L"None";
}

}  // namespace

// ---- Reading ---------------------------------------------------------------------------------

void CMessagingProtocolManagement::HandleMaintenanceMessage(CMessagingConnnectionContext* pContext,
                                                            SConnectionChannelContext* pChannel) {
  FUNC_STATE_ENTRY("MPM::HMNM");
  SMaintenanceMessage message;
  CMemBlockPtr block;
  if (!ReadMessage(pContext, &message, block, pChannel)) return;
  (void)HandleMaintenanceMessage(pContext, message, false);
}

// ---- The installer ---------------------------------------------------------------------------

void CMessagingProtocolManagement::SetProgramInstaller(ISoftwareInstaller* pInstaller) {
  // The pointer may be replaced while messages are being handled, so reads and writes share this
  // mutex. A reader that goes on to use the installer copies the sticky pointer under the lock and
  // works with its copy.
  CMutexProtection lock(m_mtxInstaller);
  m_pInstaller = pInstaller;
}

bool CMessagingProtocolManagement::HasSoftwareInstaller() {
  CMutexProtection lock(m_mtxInstaller);
  return m_pInstaller.Get() != nullptr;
}

// ---- One message -----------------------------------------------------------------------------

bool CMessagingProtocolManagement::HandleMaintenanceMessage(CMessagingConnnectionContext* pContext,
                                                            const SMaintenanceMessage& message,
                                                            bool /*bUnused*/) {
  // False is returned for a null context and for types the switch does not handle. A handled type
  // gives true even when its request is ignored, so the caller must not read true as success.
  FUNC_STATE_ENTRY("MPM::HMNM2");
  if (!pContext) return false;
  int iType = static_cast<int>(message.m_eType);
  FUNC_STATE_PARAM(iType);
  switch (message.m_eType) {
    case MNT_TEST_MESSAGE: {
      SMaintenanceMessage answer;
      answer.m_eType = MNT_TEST_MESSAGE_RECEIVED;
      (void)pContext->SendMessage(answer, 0);
      return true;
    }
    case MNT_SET_UDP_PORT_NUMBER: {
      // Ports outside 1 to 65535 are ignored, so 0 and 70000 leave the target as it was while
      // 12655 goes on. The message brings just the port; the address is the one the context
      // already holds, so the peer cannot point the datagrams at another host this way.
      if (message.m_iPortNumber <= 0 || message.m_iPortNumber > 65535) return true;
      pContext->SetSimilarReliableAndPacketAddresses();
      const std::string sAddress = pContext->GetRemoteUDPNumeric();
      (void)pContext->SetUDPTarget(sAddress.c_str(), message.m_iPortNumber, false);
      return true;
    }
    case MNT_READY:
      return HandleReady(pContext, message);
    case MNT_NODE_ATTRIBUTES:
      return HandleNodeAttributes(pContext, message);
    case MNT_SET_CONNECTION_TOKEN: {
      pContext->GetConversationMutex().AssertHeld();
      // The token travels as a signed number and is cast back here. The value 0x80000001 is sent
      // as -2147483647 and becomes 0x80000001 again, so the upper half of the range survives the
      // trip.
      pContext->SetRemoteConnectionToken(static_cast<uint32_t>(message.m_iConnectionToken));
      // The side that opened the connection sends the token packet, and it does so after the
      // remote token is stored and once the packets sender reports a target. Without a target
      // there is nowhere to send it.
      if (!pContext->IsAccepted()) {
        bool bTargetSet = false;
        if (pContext->InitPacketsSender(bTargetSet) && bTargetSet)
          (void)pContext->SendConnectionTokenPacket();
      }
      return true;
    }
    case MNT_UPGRADE_SOFTWARE:
      return true;
    case MNT_SEND_FEATURES:
      // The request is recorded first. If the connection parameters are not ready yet, nothing is
      // sent from here and the flag alone keeps the request.
      pContext->SetFeaturesRequested(true);
      if (pContext->AreConnectionParametersReady()) SendInitialFeatureMessages(pContext);
      return true;
    case MNT_SOFTWARE_UPGRADE_AVAILABLE:
      return HandleSoftwareUpgradeAvailable(pContext, message);
    case MNT_REQUEST_FILE_CONTENT:
      return HandleRequestFileContent(pContext, message);
    case MNT_FILE_REQUEST_ERROR: {
      if (!m_pDownloadAgents) return true;
      CStickyScope scope;
      IDownloadAgent* pAgent = m_pDownloadAgents->GetDownloadAgent(message.m_iReceiveToken, scope);
      // Receive tokens come from the peer, so the agent must also belong to this connection.
      // Otherwise a token used on one connection could close a download running on another.
      if (pAgent && pAgent->IsOnContext(pContext))
        m_pDownloadAgents->CloseDownloadAgent(pAgent, DOWNLOAD_CLOSED_BY_REQUEST_ERROR);
      return true;
    }
    case MNT_SET_DEVICE_ACCESS_LEVEL: {
      CStickyScope scope;
      // VerifyContextForDevice gives no channel when this context may not speak for the device,
      // and the message is then dropped. The level is stored in the channel before the monitor
      // handlers are told, so a handler that reads the channel finds the new one.
      CCaptureDeviceChannel* pDevice = VerifyContextForDevice(message.m_iDeviceID, pContext, scope);
      if (!pDevice) return true;
      pDevice->SetAccessLevel(message.m_eDeviceAccessLevel);
      if (m_pMonitorHandlers)
        m_pMonitorHandlers->HandleDeviceAccessLevelChange(message.m_iDeviceID,
                                                          message.m_eDeviceAccessLevel);
      return true;
    }
    case MNT_CHANGE_SERVER_ADDRESS:
      return HandleChangeServerAddress(pContext, message);
    case MNT_DISCONNECT:
      // A connection this unit accepted is not closed at the peer's word. For an opened one the
      // termination handling comes before Disconnect, so devices, monitor channels and streams are
      // cleaned up while the context still describes the connection.
      if (pContext->IsAccepted()) return true;
      (void)HandleConnectionTermination(pContext);
      pContext->GetConversationMutex().AssertHeld();
      pContext->Disconnect();
      return true;
    case MNT_NODE_LOCAL_ADDRESSES:
      for (const auto& address : message.m_vNetworkAppAddresses)
        pContext->MergeRemoteAppAddress(address.m_wsAddress.c_str(), address.m_iPortNumber);
      return true;
    case MNT_START_NEW_CONNECTIONS:
      return HandleStartNewConnections(pContext, message);
    case MNT_ENABLE_MEDIA_MESSAGES:
      pContext->SetMediaMessagesEnabled(message.m_bEnable);
      return true;
    case MNT_DEVICE_ALLOWED_FEATURES: {
      CStickyScope scope;
      CCaptureDeviceChannel* pDevice = VerifyContextForDevice(message.m_iDeviceID, pContext, scope);
      if (!pDevice) return true;
      // Features are added to those the channel already has; a feature absent from the message is
      // not taken away here.
      for (EDeviceFeature eFeature : message.m_vDeviceFeatures) pDevice->AddDeviceAllowedFeature(eFeature);
      return true;
    }
    case MNT_BINARY_PACKET:
      return HandleBinaryPacketMessage(pContext, message);
    case MNT_MEDIA_RECORDING_STATUS:
      pContext->SetMediaRecordingStatus(message.m_MediaRecorderStatus);
      if (m_pMonitorHandlers)
        m_pMonitorHandlers->HandleNodeRecordingStatusChange(pContext->GetConnectionIndex(),
                                                            message.m_MediaRecorderStatus);
      return true;
    case MNT_PUBLISH_FILE:
      if (m_pFilePublishers) (void)m_pFilePublishers->PublishFile(pContext, message);
      return true;
    case MNT_FILE_PUBLISHED:
      if (m_pFilePublishers) m_pFilePublishers->HandleMaintenanceMessage(pContext, message);
      return true;
    case MNT_ERROR:
      if (m_pMonitorHandlers) m_pMonitorHandlers->DisplayErrorMessage(message.m_wsError);
      return true;
    case MNT_FIND_DEVICES:
      if (m_pCaptureDeviceChannels)
        m_pCaptureDeviceChannels->SearchAndFillDevicesToSend(pContext, message.m_wsName);
      return true;
    case MNT_DEVICE_USER:
      return HandleDeviceUserMessage(pContext, message);
    case MNT_DEVICE_IMAGE_ADDRESS:
      (void)SetDeviceImageAddress(message, pContext);
      return true;
    default:
      return false;  // 2, 7 and unknown types: the connection logs them
  }
}

// ---- Handshake -------------------------------------------------------------------------------

bool CMessagingProtocolManagement::HandleReady(CMessagingConnnectionContext* pContext,
                                               const SMaintenanceMessage& message) {
  FUNC_STATE_ENTRY("MPM::HR");
  // A repeated Ready ends here, so the monitors do not hear of the same node twice and the
  // introductions are not started again.
  if (!pContext->MarkReadyReceived()) return true;
  // The storage flags must be set before the notification is sent, because the notification copies
  // both of them from the context. In the other order the monitors would be told the old values.
  pContext->SetPeerStorageFlags(message.m_bHasRecordableStorage, message.m_bHasDownloadsFolder);
  SendNodeConnectionNotificationToMonitorHandlers(pContext, true);
  pContext->SetPeerReady(true);
  CStickyScope scope;
  // The mark is tried after the channel is found. A Ready that arrives before any monitor channel
  // exists therefore does not use up the mark, and the introduction can still happen once a
  // channel is there.
  if (pContext->GetMonitorChannel(scope) && pContext->MarkMonitorIntroduced()) {
    SendMediaRecordingStatus(pContext);
    // The device IDs are queued for the monitor first and sent next; the send call works on what
    // is pending, so swapping the two would leave the new IDs waiting.
    EnqueueDeviceIDsForContextMonitors(pContext);
    (void)pContext->SendPendingDevicesInformation();
  }
  return true;
}

bool CMessagingProtocolManagement::HandleNodeAttributes(CMessagingConnnectionContext* pContext,
                                                        const SMaintenanceMessage& message) {
  FUNC_STATE_ENTRY("MPM::HNA");
  pContext->SetRemoteApplicationName(message.m_wsApplicationName, message.m_wsVersion);
  // The accepting side learns the transport from the peer's attributes. The opening side chose its
  // own and keeps it, whatever the peer says.
  if (pContext->IsAccepted()) pContext->SetTransportProtocol(message.m_eTransportProtocol);
  // The application type, platform and version number kept here later decide which software update
  // this peer may fetch in HandleRequestFileContent.
  pContext->SetRemoteSoftwareParams(message.m_eApplicationType, message.m_ePlatform,
                                    message.m_iVersionNumber, message.m_bCanUpgradeSoftware,
                                    message.m_bUsesLocalAddresses, message.m_bSplitMessagePackets);
  // Only a server this unit connected to may set the clock.
  if (!pContext->IsAccepted() && m_bTuneClockByGlobalTime.load() && !m_bClockSet.load()) {
    // A clock that already shows a sane time is left alone, and m_bClockSet ends the check for
    // later messages. Otherwise the peer's time text is tried; BuildNodeAttributesMessage fills
    // that text with the sender's local time.
    mu::STimeComponents now;
    mu::GetCurrentLocalTimeComponents(now);
    if (mu::IsCurrentTimeSane(now))
      m_bClockSet.store(true);
    else
      (void)SetTimeFromString(message.m_wsTime);
  }
  pContext->GetConversationMutex().AssertHeld();
  (void)pContext->ReportConnectionState(true);
  pContext->SetPeerDisconnectionTime(message.m_iDisconnectionTime);
  // The accepting side answers the attributes with its own connection message; the opening side
  // sends nothing at this point.
  if (pContext->IsAccepted()) (void)pContext->SendConnectionMessage();
  // Binary chunks on TCP need nothing more, and neither does a plain
  // datagram session, which never gets a packet stream; only a connection
  // whose packets are to travel in a stream still to come waits for it.
  const ETransportLayerProtocol eTransport = pContext->GetTransportProtocol();
  // With CF_VRX_BIN over TLP_ANY and no packet stream the result is true and the parameters wait.
  // With TLP_TCP, TLP_UDP, another format or a stream already in place it is false and the
  // handshake goes on at once.
  const bool bWaitsForStream = pContext->GetFormat() == CF_VRX_BIN && eTransport != TLP_TCP &&
                               eTransport != TLP_UDP && !pContext->HasPacketStream();
  // The mark is not touched while the stream is awaited, so the step stays open for the moment the
  // stream arrives. Once marked, a second attributes message does not start the parameters-ready
  // step again.
  if (!bWaitsForStream && pContext->MarkPeerParametersHandled())
    ProceedWithConnectionParametersReady(pContext);
  return true;
}

// ---- File transfer ---------------------------------------------------------------------------

bool CMessagingProtocolManagement::HandleSoftwareUpgradeAvailable(
    CMessagingConnnectionContext* pContext, const SMaintenanceMessage& message) {
  FUNC_STATE_ENTRY("MPM::HSUA");
  if (pContext->IsAccepted() || !m_pDownloadAgents) return true;
  CStickyPtr<ISoftwareInstaller> pInstaller;
  {
    // The installer is copied under the lock and used outside it, so SetProgramInstaller can
    // replace it during the transfer set-up without pulling it away from this call.
    CMutexProtection lock(m_mtxInstaller);
    pInstaller = m_pInstaller;
  }
  if (!pInstaller) return true;
  std::wstring wsFileName;
  // The name must pass the message's own check, and from here on the checked wsFileName is used
  // instead of the raw field. A negative size is refused; a size of 0 goes through.
  if (!message.GetCheckedFileName(wsFileName) || message.m_iSize < 0) return true;
  CStickyScope writerScope;
  IDownloadWriter* pWriter = pInstaller->GetWriter(wsFileName, message.m_iSize, writerScope);
  if (!pWriter) return true;
  pContext->SetUsedForFileTransfer();
  // The request carries plain pointers. The writer's scope and pInstaller keep their objects
  // referenced until this method returns, so both must outlive the CreateDownloadAgent call.
  SDownloadRequest request;
  request.m_pContext = pContext;
  request.m_iRequestKind = SOFTWARE_UPDATE_REQUEST;
  request.m_wsDirectory = message.m_wsDirectory;
  request.m_wsFileName = wsFileName;
  request.m_llSize = message.m_iSize;
  request.m_pWriter = pWriter;
  request.m_pInstaller = pInstaller.Get();
  CStickyScope agentScope;
  IDownloadAgent* pAgent = m_pDownloadAgents->CreateDownloadAgent(request, agentScope);
  if (pAgent) (void)pAgent->StartDownload();
  return true;
}

bool CMessagingProtocolManagement::HandleRequestFileContent(CMessagingConnnectionContext* pContext,
                                                            const SMaintenanceMessage& message) {
  // Works in three steps: decide whether the peer may have the file and under which root, find or
  // create the upload agent for this context and token, then open the file and send the asked
  // range. A request refused in the first step gets no answer; a file that cannot be opened does.
  FUNC_STATE_ENTRY("MPM::HRFC");
  pContext->SetUsedForFileTransfer();
  if (!m_pUploadAgents) return true;

  // Which file, and whether this peer may have it.
  std::wstring wsRoot;
  std::wstring wsRelative;
  switch (message.m_eFileTransferCategory) {
    case FTC_RECORDING:
    case FTC_DOWNLOADS: {
      int iOwnDevice = 0;
      std::vector<CStickyPtr<ICaptureDeviceHandler>> vHandlers;
      if (m_pCaptureDeviceHandlers) m_pCaptureDeviceHandlers->Snapshot(vHandlers);
      // The first registered local device stands for this unit in the access check. With no local
      // device the ID stays 0 and the check is made for that.
      if (!vHandlers.empty()) iOwnDevice = vHandlers.front()->GetDeviceID();
      // The needed level is read from the command table, so a file request by message asks for the
      // same level as the CMD_REQUEST_FILE_CONTENT command and the two cannot drift apart.
      const EDeviceAccessLevel eNeeded = SCaptureDeviceCommand::GetRequiredAccessLevelForCommand(
          SCaptureDeviceCommand::CMD_REQUEST_FILE_CONTENT);
      if (!IsDeviceAccessSufficient(pContext, iOwnDevice, eNeeded)) return true;
      wsRoot = m_pUploadAgents->GetCategoryRoot(message.m_eFileTransferCategory);
      if (!message.GetCheckedRelativeFilePath(wsRelative)) return true;
      break;
    }
    case FTC_SOFTWARE_UPDATE: {
      // Only the update offered to this peer.
      std::wstring wsFolder;
      std::wstring wsName;
      long long llSize = 0;
      // The lookup uses what the peer told in its node attributes. If no update matches that
      // application type, platform and version number, there is nothing this peer may fetch.
      if (!m_pSoftwareUpdates ||
          !m_pSoftwareUpdates->FindUpdate(pContext->GetPeerApplicationType(),
                                          pContext->GetPeerPlatform(),
                                          static_cast<uint32_t>(pContext->GetPeerVersionNumber()),
                                          wsFolder, wsName, llSize))
        return true;
      // Directory and name must equal the offered ones exactly. Asking for a different file in the
      // same update folder is refused even if that file exists.
      if (message.m_wsDirectory != wsFolder || message.m_wsFileName != wsName) return true;
      wsRoot = m_pUploadAgents->GetCategoryRoot(FTC_SOFTWARE_UPDATE);
      if (!message.GetCheckedRelativeFilePath(wsRelative)) return true;
      break;
    }
    default:
      return true;
  }
  std::wstring wsPath;
  // An empty root stops the request, since the relative path would have no folder to be held in.
  // The join itself can also refuse the path, and then no agent is looked up or created.
  if (wsRoot.empty() || !mu::JoinOutsideRelativePath(wsRoot, wsRelative, wsPath)) return true;

  CStickyScope scope;
  // Agents are found by context and receive token together, so two peers using the same token
  // number do not share one. A known token means the peer is continuing its download, and its
  // agent is told of the new message before the range is set.
  IUploadAgent* pAgent = m_pUploadAgents->FindUploadAgent(pContext, message.m_iReceiveToken, scope);
  if (pAgent) {
    pAgent->HandleResponse(message);
  } else {
    pAgent = m_pUploadAgents->CreateUploadAgent(UPLOAD_PROTOCOL, pContext, message.m_iReceiveToken,
                                                scope);
    if (!pAgent) {
      CStickyPtr<IXMLLogger> pLogger = GetLogger();
      CXMLLogMessage::SendSevereText(pLogger.Get(), IBaseLogger::Warning,
                                     L"Upload agent creation failure for node");
      return true;
    }
  }
  if (!pAgent->Open(message.m_eFileTransferCategory, wsPath)) {
    // The requester's download ends with "File not found" instead of
    // asking again for ever.
    SMaintenanceMessage answer;
    // The answer repeats the receive token, which the requester's MNT_FILE_REQUEST_ERROR case uses
    // to find the download agent to close.
    answer.m_eType = MNT_FILE_REQUEST_ERROR;
    answer.m_wsDirectory = message.m_wsDirectory;
    answer.m_wsFileName = message.m_wsFileName;
    answer.m_iReceiveToken = message.m_iReceiveToken;
    (void)pContext->SendMessage(answer, MAINTENANCE_SEND_FLAGS);
    return true;
  }
  // Offset and size come from the peer, so the agent judges them first; if it rejects them, no
  // upload is started.
  if (pAgent->SetUploadLimits(message.m_iOffset, message.m_iSize)) (void)pAgent->StartUpload();
  return true;
}

// ---- Redirection and new connections ---------------------------------------------------------

bool CMessagingProtocolManagement::HandleChangeServerAddress(CMessagingConnnectionContext* pContext,
                                                             const SMaintenanceMessage& message) {
  // Moves the connection to another server by reusing the same context. What the new connection
  // needs is read first, then the old session is ended, and then the context is set up again for
  // datagrams or for TCP. The message supplies the address alone; the ports are the fixed 12654
  // and 12655.
  FUNC_STATE_ENTRY("MPM::HCSA");
  if (pContext->IsAccepted() || !m_pConnections) return true;
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, L"Switching server",
                               [&](CXMLLogMessage& log) { log.AddParameter(L"Address", message.m_wsAddress); });
  std::string sAddress;
  mu::ConvertString(message.m_wsAddress.c_str(), static_cast<int>(message.m_wsAddress.size()), sAddress);
  if (sAddress.empty()) return true;
  INetworkConnectionsProvider* pProvider = pContext->GetNetworkProvider();
  // Local address, interface, security and protocol are copied before the termination and the new
  // set-up, which change the context they come from.
  const std::string sLocalAddress = pContext->GetLocalAddress();
  const std::wstring wsInterface = pContext->GetInterfaceName();
  const bool bSecured = IsSecured(*pContext);
  const ETransportLayerProtocol eProtocol = pContext->GetTransportProtocol();
  // The scope keeps a matching context referenced while the old session is being ended, so the
  // pointer can still be compared afterwards.
  CStickyScope existingScope;
  CMessagingConnnectionContext* pExisting = m_pConnections->FindMatchingContext(
      pProvider, wsInterface.c_str(), sLocalAddress.c_str(), sAddress.c_str(), SERVER_TCP_PORT,
      SERVER_UDP_PORT, existingScope);
  (void)HandleConnectionTermination(pContext);
  pContext->GetConversationMutex().AssertHeld();
  // If a different connection to that server is already open, this one is closed and not moved,
  // which avoids two connections to one server. When the match is this very context, it goes on
  // and reconnects.
  if (pExisting && pExisting != pContext) {
    pContext->Disconnect();
    return true;
  }
  if (eProtocol == TLP_UDP) {
    pContext->DisconnectReliableConnection();
    pContext->SetUDPContextParameters(this, false, sAddress.c_str(), "", SERVER_UDP_PORT,
                                      pLogger.Get(), pProvider, CF_VRX_BIN);
    pContext->SetLocalAddress(sLocalAddress.c_str());
    pContext->SetInterfaceName(wsInterface.c_str());
    bool bTargetSet = false;
    // Without a working packets sender neither start is tried. A session that was secured before
    // goes to the secure packet stream, a plain one schedules the client conversation, so the move
    // does not lower the security.
    if (pContext->InitPacketsSender(bTargetSet)) {
      if (bSecured)
        (void)pContext->SetSecurePacketStream();
      else
        (void)pContext->ScheduleStartClientConversation();
    }
    return true;
  }
  if (!pProvider) return true;
  CStickyScope connectionScope;
  IInternetConnection* pConnection = pContext->GetConnection(connectionScope);
  // An existing connection object is disconnected and used again. A newly created one needs its
  // local address and interface set first, so the new connection leaves by the same route as the
  // old one.
  if (pConnection) {
    pConnection->Disconnect();
  } else {
    pConnection = pProvider->CreateConnectionObject();
    if (!pConnection) return true;
    connectionScope.Assign(pConnection);
    pConnection->SetLocalAddress(sLocalAddress.c_str());
    pConnection->SetInterfaceName(wsInterface.c_str());
  }
  pContext->SetTCPContextParameters(this, pConnection, false, sAddress.c_str(), "", SERVER_TCP_PORT,
                                    false, pLogger.Get(), pProvider, m_eDefaultConnectionFormat,
                                    bSecured);
  // Puts back the protocol read before the set-up, so the connection keeps its transport across
  // the move.
  pContext->SetTransportProtocol(eProtocol);
  return true;
}

bool CMessagingProtocolManagement::HandleStartNewConnections(CMessagingConnnectionContext* pContext,
                                                             const SMaintenanceMessage& message) {
  // Opens one more datagram connection for each usable address in the message. An address that is
  // malformed, already connected or fails to start is skipped and the loop goes on with the next
  // one.
  FUNC_STATE_ENTRY("MPM::HSNC");
  if (pContext->IsAccepted() || !m_pConnections) return true;
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  INetworkConnectionsProvider* pProvider = pContext->GetNetworkProvider();
  const std::string sLocalAddress = pContext->GetLocalAddress();
  const std::wstring wsInterface = pContext->GetInterfaceName();
  for (const auto& address : message.m_vNetworkAppAddresses) {
    if (address.m_iPortNumber <= 0 || address.m_iPortNumber > 65535) continue;
    std::string sAddress;
    mu::ConvertString(address.m_wsAddress.c_str(), static_cast<int>(address.m_wsAddress.size()),
                      sAddress);
    if (sAddress.empty()) continue;
    auto log = [&](const wchar_t* wszText) {
      CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, wszText,
                                   [&](CXMLLogMessage& entry) {
                                     entry.AddParameter(L"Address", address.m_wsAddress);
                                     entry.AddParameter(L"Port", address.m_iPortNumber);
                                   });
    };
    CStickyScope existingScope;
    // The same port is given for both the TCP and the packet match, so a connection to that
    // address and port counts as already open whichever transport it uses.
    if (m_pConnections->FindMatchingContext(pProvider, wsInterface.c_str(), sLocalAddress.c_str(),
                                            sAddress.c_str(), address.m_iPortNumber,
                                            address.m_iPortNumber, existingScope)) {
      log(L"New connection already open");
      continue;
    }
    log(L"Starting new connection");
    CMessagingConnnectionContext* pNew = CreateContext();
    // Holds the new context during this turn of the loop. If the packets sender fails, the turn
    // ends before the context is registered and no list knows of it.
    CStickyScope held(static_cast<ILink*>(pNew));
    bool bStart = false;
    {
      // The set-up runs under the new context's conversation mutex. The block closes before the
      // context is registered and started, so neither call is made with that mutex held.
      CMutexProtection conversation(pNew->GetConversationMutex());
      pNew->SetUDPContextParameters(this, false, sAddress.c_str(), "", address.m_iPortNumber,
                                    pLogger.Get(), pProvider, CF_VRX_BIN);
      // The new connection uses the local address and UDP port of the connection that brought the
      // message, so both leave from the same local endpoint.
      pNew->SetLocalUDPContextParameters(sLocalAddress.c_str(), pContext->GetLocalUDPPort());
      pNew->SetInterfaceName(wsInterface.c_str());
      if (!pNew->InitPacketsSender(bStart)) continue;
      pNew->SetNetworkAddressIndex(message.m_iIndex);
      pNew->SetDisconnectionTime(m_iDefaultDisconnectionTime, false);
      // Passing on the monitor identification lets the new connection log in as the same monitor,
      // since BuildInitialFeatureMessages sends this identification on opened connections.
      pNew->SetLocalMonitorIdentification(pContext->GetLocalMonitorIdentification());
    }
    // The context is registered before its conversation is scheduled, so the hub can find it when
    // the first answer comes in. It is registered even when bStart is false; then just the start
    // is left out.
    m_pConnections->AddConnectionContext(pNew);
    if (bStart) (void)pNew->ScheduleStartClientConversation();
  }
  return true;
}

// ---- Packets and device user -----------------------------------------------------------------

bool CMessagingProtocolManagement::HandleBinaryPacketMessage(CMessagingConnnectionContext* pContext,
                                                             const SMaintenanceMessage& message) {
  // Unwraps a binary packet that travelled inside a maintenance message and hands it to the normal
  // packet processing for this context.
  FUNC_STATE_ENTRY("MPM::HBPM");
  // The packet must go back through ReturnPacket once on each path, unless ProcessContextPacket
  // keeps it.
  SBinaryPacketFields* pPacket =
      AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_MAINTENANCE_MESSAGE);
  if (!pPacket) return true;
  // This starting value is what gets logged when there are no bytes to parse: no attached data, a
  // size of 0 or less, or a block that could not grow.
  SBinaryPacketFields::EReadResult eResult = SBinaryPacketFields::BPR_TOO_SHORT;
  // The packet keeps its own copy: the message's bytes go with the message.
  if (message.m_pAttachedData && message.m_iDataSize > 0 &&
      pPacket->m_Block.ResizeIfNeeded(static_cast<size_t>(message.m_iDataSize))) {
    std::memcpy(pPacket->m_Block.m_pData, message.m_pAttachedData,
                static_cast<size_t>(message.m_iDataSize));
    eResult = pPacket->ReadItemsFromPacket(pPacket->m_Block.m_pData, message.m_iDataSize);
  }
  if (eResult == SBinaryPacketFields::BPR_OK) {
    // ProcessContextPacket clears this flag when it keeps the packet. Returning a kept packet
    // would hand out memory still in use, and ignoring a true flag would lose the packet.
    bool bReturnPacket = true;
    ProcessContextPacket(pContext, pPacket, bReturnPacket);
    if (bReturnPacket) ReturnPacket(pPacket);
    return true;
  }
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning,
                               L"Invalid binary packet in message", [&](CXMLLogMessage& log) {
                                 log.AddParameter(L"Type", static_cast<int>(message.m_eType));
                                 log.AddParameter(L"Size", message.m_iDataSize);
                                 log.AddParameter(L"Error", static_cast<int>(eResult));
                               });
  ReturnPacket(pPacket);
  return true;
}

bool CMessagingProtocolManagement::HandleDeviceUserMessage(CMessagingConnnectionContext* pContext,
                                                           const SMaintenanceMessage& message) {
  FUNC_STATE_ENTRY("MPM::HDUM");
  CStickyScope scope;
  CCaptureDeviceChannel* pDevice = VerifyContextForDevice(message.m_iDeviceID, pContext, scope);
  if (pDevice) {
    pDevice->SetUserName(message.m_wsName);
    return true;
  }
  // Decides the wording of the warning and nothing else. A remote device registered on another
  // connection gives "Invalid context"; an unknown ID, or this unit's own device, gives "No
  // on-line device".
  const bool bRegistered = m_pCaptureDeviceChannels && !IsLocalDevice(message.m_iDeviceID) &&
                           m_pCaptureDeviceChannels->HasDevice(message.m_iDeviceID);
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  CXMLLogMessage::SendIfWanted(
      pLogger.Get(), IBaseLogger::Warning,
      bRegistered ? L"Invalid context for device user message"
                  : L"No on-line device for device user message",
      [&](CXMLLogMessage& log) {
        log.AddParameter(L"Device ID", message.m_iDeviceID);
        log.AddParameter(L"User name", message.m_wsName);
      });
  return true;
}

// ---- Local addresses -------------------------------------------------------------------------

bool CMessagingProtocolManagement::SendLocalAddresses(CMessagingConnnectionContext* pContext) {
  // Tells the peer at which addresses and ports this unit listens for datagrams; the peer merges
  // them in its MNT_NODE_LOCAL_ADDRESSES case. False means there was no context, provider or local
  // address, or the send failed.
  FUNC_STATE_ENTRY("MPM::SLA");
  if (!pContext) return false;
  INetworkConnectionsProvider* pProvider = pContext->GetNetworkProvider();
  if (!pProvider) return false;
  // The provider's list is refreshed before it is walked, so an address gained or lost since the
  // last look is taken into account.
  pProvider->UpdateLocalIPAddresses();
  SMaintenanceMessage message;
  message.m_eType = MNT_NODE_LOCAL_ADDRESSES;
  // Counts local addresses, not listeners. With two addresses and no listener on either, the
  // message still goes out with an empty list; with no address at all nothing is sent.
  bool bAny = false;
  const std::wstring wsInterface = pContext->GetInterfaceName();
  char szAddress[64] = {};
  for (int i = 0; pProvider->GetLocalIPAddress(i, szAddress); ++i) {
    bAny = true;
    CStickyScope senderScope;
    // Makes sure a listener exists before its port is asked for, since an address without one has
    // no port to tell. The scope then holds the sender while the port is looked up.
    IPacketsSender* pSender = VerifyDatagramsListener(pProvider, wsInterface.c_str(), szAddress);
    if (!pSender) continue;
    senderScope.Assign(pSender);
    const int iPort = m_pProvidersMap ? m_pProvidersMap->GetDatagramListeningPortForAddress(
                                            pProvider, wsInterface.c_str(), szAddress)
                                      : 0;
    if (iPort <= 0) continue;
    SMaintenanceMessage::SNetworkAppAddressParams entry;
    mu::ConvertString(szAddress, static_cast<int>(strlen(szAddress)), entry.m_wsAddress);
    entry.m_iPortNumber = iPort;
    message.m_vNetworkAppAddresses.push_back(entry);
  }
  if (!bAny) return false;
  return pContext->SendMessage(message, MAINTENANCE_SEND_FLAGS);
}

// ---- File publishing ----

EOwnAddressLookup CMessagingProtocolManagement::FindOwnPublishingAddress(std::wstring& wsAddress) {
  // Takes the first address that is not the loopback one, going through the providers in index
  // order until the map has no more. If provider 0 lists just loopback, provider 1 is tried. The
  // result separates having no provider from having providers without a usable address, and
  // wsAddress stays empty in both cases.
  FUNC_STATE_ENTRY("MPM::FOPA");
  wsAddress.clear();
  if (!m_pProvidersMap) return OAL_NO_PROVIDER;
  bool bAnyProvider = false;
  for (int n = 0;; ++n) {
    INetworkConnectionsProvider* pProvider = m_pProvidersMap->FindServerProvider(n);
    if (!pProvider) break;
    bAnyProvider = true;
    char szAddress[64] = {};
    for (int i = 0; pProvider->GetLocalIPAddress(i, szAddress); ++i) {
      if (std::strcmp(szAddress, "127.0.0.1") == 0) continue;
      mu::ConvertString(szAddress, static_cast<int>(strlen(szAddress)), wsAddress);
      return OAL_FOUND;
    }
  }
  return bAnyProvider ? OAL_NO_ADDRESS : OAL_NO_PROVIDER;
}

CMessagingConnnectionContext* CMessagingProtocolManagement::FindServerContext(CStickyScope& scope,
                                                                             std::string& sRemoteAddress) {
  // The returned context is held by the caller's scope and must not be used after that scope ends.
  // The TCP name is preferred and the UDP name is the fallback; both can be empty, so a found
  // server does not promise a filled sRemoteAddress.
  sRemoteAddress.clear();
  if (!m_pConnections) return nullptr;
  CMessagingConnnectionContext* pServer = m_pConnections->FindClientServerContext(false, scope);
  if (!pServer) return nullptr;
  // The addresses belong to the conversation.
  CMutexProtection conversation(pServer->GetConversationMutex());
  sRemoteAddress = !pServer->GetRemoteTCPName().empty() ? pServer->GetRemoteTCPName() : pServer->GetRemoteUDPName();
  return pServer;
}

bool CMessagingProtocolManagement::PublishFile(int iDeviceID, const std::wstring& wsFileName, const void* pData,
                                               int iLength, IFilePublisherCB* pCallback, void* pCallbackData) {
  // Without a publishers object the result is false and the callback is not passed on to anyone.
  return m_pFilePublishers &&
         m_pFilePublishers->PublishFile(iDeviceID, wsFileName, pData, iLength, pCallback, pCallbackData);
}

void CMessagingProtocolManagement::ForgetFilePublisherCallback(IFilePublisherCB* pCallback) {
  // For an owner whose callback is about to go away: call it before the callback is destroyed, so
  // the publishers do not keep a pointer to it.
  if (m_pFilePublishers) m_pFilePublishers->ForgetCallback(pCallback);
}
