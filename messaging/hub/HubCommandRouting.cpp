// Device commands in the hub: a monitor's command message, the filter that
// keeps this unit's stream, local-storage and user-access bookkeeping, and
// the routing of what remains to a server connection by index, a local
// capture device or a remote device's default connection.
//
// A peer that connected to this unit cannot speak as a server or as this
// unit itself: the machine roles 2 (Server) and 3 (Local) count only on
// connections this unit opened; on an accepted one the command is taken as
// addressed to its device. "Allow User Device Access" only changes
// user-device levels, and only for a user logged in on the asking
// connection; it never writes password entries.

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "messaging/hub/MonitorChannel.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorMessage.h"

namespace {

// Flag word for SendMessage: SendCommandToDevice picks one of the two from bAcknowledged, while
// rejections and repeated stream requests go out with the zero one.
constexpr unsigned int ACKNOWLEDGED = 4;
constexpr unsigned int UNACKNOWLEDGED = 0;
// The reason a recorder records a stream's media traffic.
constexpr unsigned int MEDIA_TRAFFIC_REASON = 8;
// Up to this many encoder targets a new viewer refreshes the encoder.
constexpr int MAX_REFRESHED_ENCODER_TARGETS = 5;

using ECommand = SCaptureDeviceCommand::ECommandType;

// The monitor channel of the context, held by the scope; null when none.
CMonitorChannel* ContextMonitorChannel(CMessagingConnnectionContext& context, CStickyScope& scope) {
  // The cast gives null for a channel of another type as well, so callers need one test. The
  // pointer is good only while the scope holds the channel.
  return dynamic_cast<CMonitorChannel*>(context.GetMonitorChannel(scope));
}

// A null name becomes an empty string, so the log parameter gets a valid pointer either way.
const wchar_t* CommandName(const SCaptureDeviceCommand& command) {
  const wchar_t* wszName = command.GetCommandName();
  return wszName ? wszName : L"";
}

// The commands that concern recordings and playback on a storage host.
bool IsStorageCommand(ECommand eType) {
  switch (eType) {
    case SCaptureDeviceCommand::CMD_START_RECORDING:
    case SCaptureDeviceCommand::CMD_STOP_RECORDING:
    case SCaptureDeviceCommand::CMD_DELETE_DIRECTORY:
    case SCaptureDeviceCommand::CMD_REQUEST_FILE_CONTENT:
    case SCaptureDeviceCommand::CMD_SET_PLAYBACK_SPEED:
    case SCaptureDeviceCommand::CMD_PLAYBACK_NEXT_MEDIA_FILE:
    case SCaptureDeviceCommand::CMD_SET_PLAYBACK_TIME:
    case SCaptureDeviceCommand::CMD_RESEND_PLAYBACK_PACKET:
    case SCaptureDeviceCommand::CMD_CLONE_MEDIA_SECTION:
    case SCaptureDeviceCommand::CMD_INITIALIZE_ABSTRACT_PLAYBACK:
      return true;
    default:
      // This test depends on the order of the enumeration: every value from
      // CMD_GET_RECORDINGS_LIST to CMD_DELETE_RECORDING counts as a storage command. A value
      // inserted between the two joins them without a change here, and moving either end changes
      // the set.
      return eType >= SCaptureDeviceCommand::CMD_GET_RECORDINGS_LIST &&
             eType <= SCaptureDeviceCommand::CMD_DELETE_RECORDING;
  }
}

// The machine role as it counts for the connection the command came over:
// a server's or this unit's own role only from this unit or from a
// connection it opened.
EMachineRole CountedMachineRole(const SCaptureDeviceCommand& command,
                                CMessagingConnnectionContext* pContext) {
  const EMachineRole eRole = command.m_eMachineRole;
  // A null context means the command is this unit's own, and its role stands. Example: MR_SERVER
  // with m_iDeviceID 3 on an accepted connection becomes MR_DEVICE and means device 3, not the
  // connection with index 3.
  if (pContext && pContext->IsAccepted() && (eRole == MR_SERVER || eRole == MR_LOCAL))
    return MR_DEVICE;
  return eRole;
}

// "Start Recording" of the device's channel of that kind (video or audio).
void SetRecordedChannel(SCaptureDeviceCommand& recording, ESourceChannelType eType, int iIndex) {
  // A channel type other than these two leaves the command as it was.
  if (eType == SCT_VIDEO) recording.m_iVideoChannel = iIndex;
  if (eType == SCT_AUDIO) recording.m_iAudioChannel = iIndex;
}

// Sets just the type and the device; the channel has to be added with SetRecordedChannel before
// the command goes to SetupRecorder.
SCaptureDeviceCommand StartRecordingCommand(int iDeviceID) {
  SCaptureDeviceCommand recording;
  recording.m_eType = SCaptureDeviceCommand::CMD_START_RECORDING;
  recording.m_iDeviceID = iDeviceID;
  return recording;
}

}  // namespace

// ---- A monitor's command --------------------------------------------------------------------

void CMessagingProtocolManagement::HandleCaptureDeviceCommandMessage(
    CMessagingConnnectionContext* pContext, SConnectionChannelContext* pChannel) {
  FUNC_STATE_ENTRY("MPM::HCDCM");
  // Without media messages enabled the command is dropped unread, and the sender gets no
  // rejection.
  if (!pContext || !pContext->IsMediaMessagesEnabled()) return;
  SCaptureDeviceCommand command;
  CMemBlockPtr block;  // the command's extra data, alive while it is routed
  // A message that cannot be read or has no positive ID is dropped silently too; rejections are
  // sent just for commands that got past this point.
  if (!ReadMessage(pContext, &command, block, pChannel) || command.m_iDeviceID <= 0) return;

  // Stays false when the permissions refuse the command, when there is no monitor channel and when
  // routing fails, so these three cases share the one rejection at the end.
  bool bRouted = false;
  if (ApplyCommandContextPermissions(command, pContext)) {
    CStickyScope scope;
    if (CMonitorChannel* pMonitor = ContextMonitorChannel(*pContext, scope)) {
      // Must come before routing: FilterCommand reads this ID back with GetFirstMonitorInChain and
      // enters it as the viewer of the stream.
      command.AddMonitorToChainStart(static_cast<int>(pMonitor->GetMonitorChannelID()));
      // The monitor channel is let go before routing, which may take other channels and
      // connections; pMonitor must not be used after this.
      scope.Assign(nullptr);
      bRouted = SendCommandToDevice(command, pContext,
                                    SCaptureDeviceCommand::IsAckRequiredForCommand(command.m_eType));
    } else {
      CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Warning,
                                   L"Command Rejection (no monitor channel)",
                                   [&](CXMLLogMessage& log) {
                                     log.AddParameter(L"Command", CommandName(command));
                                   });
    }
  }
  if (!bRouted) SendCommandRejected(*pContext, command);
}

// Returns the refused command as XML inside a monitor message. The monitors chain is copied along,
// so the answer carries the same path of monitors as the command.
void CMessagingProtocolManagement::SendCommandRejected(CMessagingConnnectionContext& context,
                                                       const SCaptureDeviceCommand& command) {
  FUNC_STATE_ENTRY("MPM::SCR");
  CEasyXML document;
  CEasyXMLNode xnCommand = document.AddRoot(L"vrx:CaptureDeviceCommand", mu::g_wszSystemNamespaceURI);
  // SyncXML is called on a copy because the command itself is const here.
  SCaptureDeviceCommand copy = command;
  SMonitorMessage rejected;
  rejected.m_iType = SMonitorMessage::MMT_DEVICE_COMMAND_REJECTED;
  rejected.m_wsMonitorsChain = command.m_wsMonitorsChain;
  // If any step fails the value is emptied, so no half-written XML is sent; the rejection still
  // goes out with its type and chain.
  if (!xnCommand.IsValid() || !copy.SyncXML(xnCommand, true) || !document.GetXML(rejected.m_wsValue))
    rejected.m_wsValue.clear();
  (void)context.SendMessage(rejected, UNACKNOWLEDGED);
}

// ---- Routing ----------------------------------------------------------------------------------

bool CMessagingProtocolManagement::SendCommandToDevice(SCaptureDeviceCommand& command,
                                                       bool bAcknowledged) {
  // The null context marks the command as this unit's own: its machine role counts as given, and
  // the filter files its stream under the recording destination.
  return SendCommandToDevice(command, nullptr, bAcknowledged);
}

// Tries the filter, then a server connection by index, then a local handler, then the remote
// device's default connection; the first that applies decides the result. For a monitor's command,
// false leads to a rejection, so true must mean that the command was dealt with or handed on.
bool CMessagingProtocolManagement::SendCommandToDevice(SCaptureDeviceCommand& command,
                                                       CMessagingConnnectionContext* pContext,
                                                       bool bAcknowledged) {
  FUNC_STATE_ENTRY("MPM::SCTD");
  if (m_bReleasing.load()) return false;
  // The filter runs first because it may complete the command here. Done counts as success
  // although nothing is sent on, so the monitor gets no rejection even where the filter merely
  // dropped the command.
  switch (FilterCommand(command, pContext)) {
    case ECommandFilterResult::Done:
      return true;
    case ECommandFilterResult::Refused:
      return false;
    case ECommandFilterResult::Forward:
      break;
  }
  const unsigned int uFlags = bAcknowledged ? ACKNOWLEDGED : UNACKNOWLEDGED;
  CStickyPtr<IXMLLogger> pLogger = GetLogger();

  // A server's command names a connection of this unit by its index.
  if (CountedMachineRole(command, pContext) == MR_SERVER && command.IsServerIndexed()) {
    // In this branch m_iDeviceID holds a connection index: the value 2 selects connection 2, not
    // device 2. That is why a miss returns false instead of falling through to the device lookup
    // below.
    CStickyScope scope;
    CMessagingConnnectionContext* pServer =
        m_pConnections ? m_pConnections->FindContextByIndex(command.m_iDeviceID, scope) : nullptr;
    if (pServer) return pServer->SendMessage(command, uFlags);
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning,
                                 L"Failed to find connection for server indexed device command",
                                 [&](CXMLLogMessage& log) {
                                   log.AddParameter(L"ServerID", command.m_iDeviceID);
                                 });
    return false;
  }

  CStickyPtr<ICaptureDeviceHandler> pHandler;
  // A local device is served directly and needs no connection. The handler's own result is
  // ignored, so the command counts as routed once a handler is found.
  if (FindLocalHandler(command.m_iDeviceID, pHandler)) {
    (void)pHandler->HandleCommand(pContext, command);
    return true;
  }

  CStickyScope scope;
  CCaptureDeviceChannel* pDevice =
      m_pCaptureDeviceChannels ? m_pCaptureDeviceChannels->FindChannel(command.m_iDeviceID, scope)
                               : nullptr;
  if (!pDevice) {
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning,
                                 L"Failed to find channel for device command",
                                 [&](CXMLLogMessage& log) {
                                   log.AddParameter(L"DeviceID", command.m_iDeviceID);
                                 });
    return false;
  }
  CStickyScope linkScope;
  CMessagingConnnectionContext* pLink = pDevice->GetDefaultConnectionContext(linkScope);
  // The device channel is released before the send; linkScope holds the connection on its own.
  // pDevice must not be used from here on.
  scope.Assign(nullptr);
  if (pLink) return pLink->SendMessage(command, uFlags);
  CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning,
                               L"Failed to find connection context for device command",
                               [&](CXMLLogMessage& log) {
                                 log.AddParameter(L"DeviceID", command.m_iDeviceID);
                               });
  return false;
}

// ---- The filter -------------------------------------------------------------------------------

bool CMessagingProtocolManagement::FilterCaptureDeviceStreamingMessages(
    const SCaptureDeviceCommand& command, CMessagingConnnectionContext* pContext) {
  // Runs the whole filter with its side effects, so passing the same command to
  // SendCommandToDevice afterwards would do the bookkeeping twice. Done and Refused both give
  // true, so a full storage queue cannot be told apart here.
  return FilterCommand(command, pContext) != ECommandFilterResult::Forward;
}

// Works out who is watching and for which destination, then sorts the command by type. Forward
// means routing must still deliver it, Done that it ends here, Refused that it ends here and the
// sender should hear of it.
CMessagingProtocolManagement::ECommandFilterResult CMessagingProtocolManagement::FilterCommand(
    const SCaptureDeviceCommand& command, CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::FCDSM");
  // The viewer is the monitor that issued the command.
  SStreamTarget target;
  const int iViewer = command.GetFirstMonitorInChain();
  // A missing or negative ID becomes 0; cast directly, -1 would turn into the viewer ID
  // 4294967295.
  target.m_dwID = iViewer > 0 ? static_cast<uint32_t>(iViewer) : 0;
  EMediaStreamDestination eDestination = MSD_BROADCAST;
  if (pContext) {
    switch (pContext->GetFormat()) {
      case CF_VRX_XML:
      case CF_VRX_BIN:
        target.m_eType = STT_MESSAGING_PEER;
        break;
      case CF_RTMP:
      case CF_HTTP:
      case CF_RTSP:
        target.m_eType = STT_GUEST_MONITOR;
        break;
      default:
        // A connection of another format skips all of the bookkeeping below, storage commands
        // included, and its command is simply routed.
        return ECommandFilterResult::Forward;
    }
  } else {
    target.m_eType = STT_UNDEFINED;  // this unit's own recording
    eDestination = MSD_RECORDING;
  }

  if (IsStorageCommand(command.m_eType)) {
    // A storage command for another host goes on through routing. One for this unit is queued
    // rather than run here, so Done says that the queue took it, not that it has succeeded.
    if (!IsLocalStorageCommandForThisUnit(command, pContext)) return ECommandFilterResult::Forward;
    // A full queue loses the command: the sender hears of it.
    return EnqueueLocalStorageCommand(command, pContext) ? ECommandFilterResult::Done
                                                         : ECommandFilterResult::Refused;
  }
  switch (command.m_eType) {
    case SCaptureDeviceCommand::CMD_START_STREAMING:
      return ConnectStreamViewer(command, target, eDestination);
    case SCaptureDeviceCommand::CMD_STOP_STREAMING:
      return DisconnectStreamViewer(command, target, eDestination);
    case SCaptureDeviceCommand::CMD_START_STREAMING_MULTIPLE_CHANNELS:
      return ConnectStreamViewers(command, target, eDestination);
    case SCaptureDeviceCommand::CMD_SEND_MEDIA_HEADERS: {
      // Headers of a remote device's stream are asked of that device; for a local device the
      // streaming map answers the one viewer itself, and without a map the command ends with
      // nothing sent.
      if (!IsLocalDevice(command.m_iDeviceID)) return ECommandFilterResult::Forward;
      SStreamSource source;
      source.m_iDeviceID = command.m_iDeviceID;
      source.m_eChannelType = command.m_eMediaType;
      source.m_iChannelIndex = command.m_iIndex;
      if (m_pStreamingMap) m_pStreamingMap->SendStreamHeadersToTarget(source, target);
      return ECommandFilterResult::Done;
    }
    case SCaptureDeviceCommand::CMD_ALLOW_USER_DEVICE_ACCESS:
      // True from the access filter means the request is finished, whether granted, withdrawn or
      // refused; false means the target device must still receive it. This unit's own command has
      // no asking connection and is forwarded.
      return pContext && FilterAllowUserDeviceAccessRequest(command, pContext)
                 ? ECommandFilterResult::Done
                 : ECommandFilterResult::Forward;
    case SCaptureDeviceCommand::CMD_CALL_REQUEST:
      // Switching a call request off also removes the call from the asking monitor's channel. The
      // command is forwarded in either case, since the device has to learn of it.
      if (pContext && !command.m_bEnable) {
        CStickyScope scope;
        if (CMonitorChannel* pMonitor = ContextMonitorChannel(*pContext, scope))
          pMonitor->RemoveDeviceCall(command.m_iDeviceID);
      }
      return ECommandFilterResult::Forward;
    default:
      return ECommandFilterResult::Forward;
  }
}

bool CMessagingProtocolManagement::IsLocalStorageCommandForThisUnit(
    const SCaptureDeviceCommand& command, CMessagingConnnectionContext* pContext) {
  // A server's command concerns this storage when it came in over a connection; with no context it
  // is this unit that addresses a server, so it has to go out. An accepted peer claiming MR_LOCAL
  // arrives here as MR_DEVICE and is judged by whether the device is local.
  switch (CountedMachineRole(command, pContext)) {
    case MR_LOCAL:
      return true;
    case MR_SERVER:
      return pContext != nullptr;
    case MR_DEVICE:
      return IsLocalDevice(command.m_iDeviceID);
    default:
      return false;
  }
}

// ---- Stream viewers ---------------------------------------------------------------------------

CMessagingProtocolManagement::ECommandFilterResult CMessagingProtocolManagement::ConnectStreamViewer(
    const SCaptureDeviceCommand& command, const SStreamTarget& target,
    EMediaStreamDestination eDestination) {
  // Enters the viewer in the streaming map and decides whether the device needs the command: a new
  // stream is forwarded, while a running one is finished here with a notice to the handler or an
  // encoder refresh.
  FUNC_STATE_ENTRY("MPM::CSV");
  const int iDeviceID = command.m_iDeviceID;
  const bool bLocal = IsLocalDevice(iDeviceID);
  // The status is checked before the map is touched, so a command for a disabled channel leaves no
  // viewer behind. It ends as Done, so the monitor gets no rejection.
  CCaptureDeviceStatus status;
  // An unknown device or a channel its status does not enable gets no stream.
  if (!GetDeviceStatus(iDeviceID, status) || !status.IsChannelEnabled(command.m_eMediaType, command.m_iIndex))
    return ECommandFilterResult::Done;
  CStickyPtr<IStreamingMap> pMap = GetStreamingMap();
  if (!pMap) return ECommandFilterResult::Forward;  // no viewers kept: the device decides

  SStreamSource source;
  source.m_iDeviceID = iDeviceID;
  source.m_eChannelType = command.m_eMediaType;
  source.m_iChannelIndex = command.m_iIndex;
  bool bNewStream = false;
  bool bFirstOfDestination = false;
  CStickyScope scope;
  // Connect fills both flags: whether the stream is new, and whether this is the first target of
  // its destination. The scope holds the stream, so pStream is good until the scope is released.
  IMediaStream* pStream = pMap->Connect(source, target, bNewStream, bFirstOfDestination, scope);
  if (!pStream) return ECommandFilterResult::Forward;
  // Sent on every successful connect: a viewer joining a running stream gets its headers from
  // here, because its command is not forwarded to the device.
  pMap->SendStreamHeadersToTarget(source, target);

  if (bNewStream) {
    // The device starts the stream; its traffic may be recorded here too.
    if (m_pRecorders && m_pRecorders->IsRecordingMediaTraffic()) {
      // The recorder's ID is kept at the stream, which ties the traffic recording to it.
      SCaptureDeviceCommand recording = StartRecordingCommand(iDeviceID);
      SetRecordedChannel(recording, source.m_eChannelType, source.m_iChannelIndex);
      pStream->SetMediaTrafficRecorderID(m_pRecorders->SetupRecorder(recording, MEDIA_TRAFFIC_REASON));
    }
    return ECommandFilterResult::Forward;
  }
  // The stream already runs, but for the other destination, for example recorded and now broadcast
  // for the first time. A local handler is told of the added destination; for a remote device
  // nothing more is sent.
  if (bFirstOfDestination) {
    CStickyPtr<ICaptureDeviceHandler> pHandler;
    if (bLocal && FindLocalHandler(iDeviceID, pHandler))
      pHandler->HandleStreamDestinationModified(source.m_eChannelType, source.m_iChannelIndex,
                                                eDestination, true);
    return ECommandFilterResult::Done;
  }
  // Another viewer of a running stream: a fresh key frame, not a restart,
  // as long as the encoder serves few enough targets.
  if (pStream->GetNumEncoderTargets(eDestination) <= MAX_REFRESHED_ENCODER_TARGETS) {
    // Built as a new command of this unit and sent through the normal routing, so it reaches a
    // local handler or a remote link alike. With 5 targets it is sent, with 6 it is not.
    SCaptureDeviceCommand refresh;
    refresh.m_eType = SCaptureDeviceCommand::CMD_REFRESH_ENCODER;
    refresh.m_iDeviceID = iDeviceID;
    refresh.m_eMediaType = source.m_eChannelType;
    refresh.m_iIndex = source.m_iChannelIndex;
    refresh.m_eStreamDestination = eDestination;
    // Lets the stream go before routing starts again; the refresh command already has copies of
    // all it needs.
    scope.Assign(nullptr);
    (void)SendCommandToDevice(refresh, nullptr, true);
  }
  return ECommandFilterResult::Done;
}

CMessagingProtocolManagement::ECommandFilterResult CMessagingProtocolManagement::ConnectStreamViewers(
    const SCaptureDeviceCommand& command, const SStreamTarget& target,
    EMediaStreamDestination eDestination) {
  // The same bookkeeping for a list of channels of one media type, with one answer for the whole
  // command. Unlike the single-channel case, a further viewer of a running stream causes no
  // encoder refresh.
  FUNC_STATE_ENTRY("MPM::CSVS");
  const int iDeviceID = command.m_iDeviceID;
  const bool bLocal = IsLocalDevice(iDeviceID);
  CCaptureDeviceStatus status;
  if (!GetDeviceStatus(iDeviceID, status)) return ECommandFilterResult::Done;
  CStickyPtr<IStreamingMap> pMap = GetStreamingMap();
  if (!pMap) return ECommandFilterResult::Forward;

  // Read once before the loop, so all channels of one command are treated alike.
  const bool bRecordTraffic = m_pRecorders && m_pRecorders->IsRecordingMediaTraffic();
  SCaptureDeviceCommand recording = StartRecordingCommand(iDeviceID);
  CStickyPtr<ICaptureDeviceHandler> pHandler;
  // The handler stays empty for a remote device, so testing pHandler in the loop also covers
  // whether the device is local.
  if (bLocal) (void)FindLocalHandler(iDeviceID, pHandler);
  bool bAnyNewStream = false;
  for (const int iIndex : command.m_viIndices) {
    // A disabled channel is skipped and the rest go on. Example: of channels 0, 1 and 2, with 0
    // disabled, 1 running and 2 new, channels 1 and 2 gain the viewer and the command is forwarded
    // with its list unchanged.
    if (!status.IsChannelEnabled(command.m_eMediaType, iIndex)) continue;
    SStreamSource source;
    source.m_iDeviceID = iDeviceID;
    source.m_eChannelType = command.m_eMediaType;
    source.m_iChannelIndex = iIndex;
    bool bNewStream = false;
    bool bFirstOfDestination = false;
    CStickyScope scope;
    IMediaStream* pStream = pMap->Connect(source, target, bNewStream, bFirstOfDestination, scope);
    if (!pStream) continue;
    pMap->SendStreamHeadersToTarget(source, target);
    if (bNewStream) {
      bAnyNewStream = true;
      if (bRecordTraffic) {
        // One recording command serves all passes: the media type is the same for each, so every
        // pass overwrites the previous index and SetupRecorder gets one channel at a time.
        SetRecordedChannel(recording, source.m_eChannelType, iIndex);
        pStream->SetMediaTrafficRecorderID(m_pRecorders->SetupRecorder(recording, MEDIA_TRAFFIC_REASON));
      }
    } else if (bFirstOfDestination && pHandler) {
      pHandler->HandleStreamDestinationModified(source.m_eChannelType, iIndex, eDestination, true);
    }
  }
  // New streams are started by the device; the others are already running.
  return bAnyNewStream ? ECommandFilterResult::Forward : ECommandFilterResult::Done;
}

CMessagingProtocolManagement::ECommandFilterResult
CMessagingProtocolManagement::DisconnectStreamViewer(const SCaptureDeviceCommand& command,
                                                     const SStreamTarget& target,
                                                     EMediaStreamDestination eDestination) {
  FUNC_STATE_ENTRY("MPM::DSV");
  CStickyPtr<IStreamingMap> pMap = GetStreamingMap();
  if (!pMap) return ECommandFilterResult::Forward;
  SStreamSource source;
  source.m_iDeviceID = command.m_iDeviceID;
  source.m_eChannelType = command.m_eMediaType;
  source.m_iChannelIndex = command.m_iIndex;
  bool bNotRequired = false;
  bool bDestinationEmptied = false;
  // Example: a stream has two broadcast viewers and a recording. The first viewer leaving sets
  // neither flag, the second empties the broadcast destination, and the end of the recording makes
  // the stream unneeded.
  pMap->Disconnect(source, target, bNotRequired, bDestinationEmptied);
  // The last viewer gone: the device stops the stream.
  if (bNotRequired) return ECommandFilterResult::Forward;
  CStickyPtr<ICaptureDeviceHandler> pHandler;
  // FindLocalHandler fails for a remote device, so the change of destination is reported to local
  // handlers only.
  if (bDestinationEmptied && FindLocalHandler(command.m_iDeviceID, pHandler))
    pHandler->HandleStreamDestinationModified(source.m_eChannelType, source.m_iChannelIndex,
                                              eDestination, false);
  if (m_pRecorders && m_pRecorders->IsRecordingMediaTraffic())
    m_pRecorders->StopUnnecessaryMediaTrafficRecording(source);
  return ECommandFilterResult::Done;
}

// Asks a remote device again for the streams the map still lists for it, in at most two commands.
// They go straight over the link: through SendCommandToDevice the filter would enter this unit as
// a further viewer under the recording destination.
void CMessagingProtocolManagement::RequestActiveStreamsFromRemoteDevice(int iDeviceID) {
  FUNC_STATE_ENTRY("MPM::RASFRD");
  CStickyPtr<IStreamingMap> pMap = GetStreamingMap();
  if (!pMap || !m_pCaptureDeviceChannels) return;
  std::vector<SStreamSource> vSources;
  pMap->GetDeviceStreamSources(iDeviceID, vSources);
  if (vSources.empty()) return;
  CStickyScope scope;
  CCaptureDeviceChannel* pDevice = m_pCaptureDeviceChannels->FindChannel(iDeviceID, scope);
  if (!pDevice) return;
  CStickyScope linkScope;
  CMessagingConnnectionContext* pLink = pDevice->GetDefaultConnectionContext(linkScope);
  scope.Assign(nullptr);
  if (!pLink) return;
  SCaptureDeviceCommand video;
  video.m_eType = SCaptureDeviceCommand::CMD_START_STREAMING_MULTIPLE_CHANNELS;
  video.m_iDeviceID = iDeviceID;
  video.m_eMediaType = SCT_VIDEO;
  // Copied before any index is added, so both lists start empty.
  SCaptureDeviceCommand audio = video;
  audio.m_eMediaType = SCT_AUDIO;
  for (const SStreamSource& source : vSources) {
    // Sources of other types are left out. Example: video 0, video 2 and audio 0 give a video
    // command for 0 and 2 and an audio command for 0.
    if (source.m_eChannelType == SCT_VIDEO) video.m_viIndices.push_back(source.m_iChannelIndex);
    if (source.m_eChannelType == SCT_AUDIO) audio.m_viIndices.push_back(source.m_iChannelIndex);
  }
  if (!video.m_viIndices.empty()) (void)pLink->SendMessage(video, UNACKNOWLEDGED);
  if (!audio.m_viIndices.empty()) (void)pLink->SendMessage(audio, UNACKNOWLEDGED);
}

// ---- Access between the users of two devices --------------------------------------------------

bool CMessagingProtocolManagement::FilterAllowUserDeviceAccessRequest(
    const SCaptureDeviceCommand& command, CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::FAUDAR");
  // On a connection this unit opened the request is not handled here; false sends it on through
  // routing.
  if (!pContext || !pContext->IsAccepted()) return false;
  // The source is the asking user's device and the target the one asked for. Example: a grant from
  // device 7 for device 9 raises the level that device 9's user has on device 7.
  const int iSourceID = command.m_iSourceDeviceID;
  const int iTargetID = command.m_iDeviceID;
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  // Returns true so that a refusal ends the request: it is logged, not forwarded, and the sender
  // gets no rejection.
  auto Refuse = [&](const wchar_t* wszText) {
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, wszText,
                                 [&](CXMLLogMessage& log) {
                                   log.AddParameter(L"Source device ID", iSourceID);
                                   log.AddParameter(L"Source user name", command.m_wsName);
                                   log.AddParameter(L"Target device ID", iTargetID);
                                 });
    return true;
  };
  if (!m_pCaptureDeviceChannels || !m_pAccessTables) return Refuse(L"Source device not found for access");

  CStickyScope sourceScope;
  CCaptureDeviceChannel* pSource = m_pCaptureDeviceChannels->FindChannel(iSourceID, sourceScope);
  if (!pSource) return Refuse(L"Source device not found for access");
  // Ties the source device to the asking connection; without this a connection could change who
  // has access to a device that is not its own.
  if (!pSource->IsDeviceContext(pContext))
    return Refuse(L"Source device does not belong to requesting peer");
  CStickyScope targetScope;
  CCaptureDeviceChannel* pTarget = m_pCaptureDeviceChannels->FindChannel(iTargetID, targetScope);
  if (!pTarget) return Refuse(L"Target device not found for access");
  CStickyScope linkScope;
  CMessagingConnnectionContext* pTargetLink = pTarget->GetDefaultConnectionContext(linkScope);
  sourceScope.Assign(nullptr);
  targetScope.Assign(nullptr);
  if (!pTargetLink) return Refuse(L"No target context");
  // The user on the target's connection; the name found here is the key for the entries changed on
  // the source device.
  CMonitorIdentification targetUser;
  {
    CStickyScope monitorScope;
    CMonitorChannel* pTargetMonitor = ContextMonitorChannel(*pTargetLink, monitorScope);
    if (!pTargetMonitor) return Refuse(L"No target monitor channel");
    if (!pTargetMonitor->GetSignificantMonitorIdentification(targetUser))
      return Refuse(L"No target monitor identification");
  }
  // Only a user logged in on the asking connection has its levels changed
  // on its behalf, in either direction.
  {
    CStickyScope monitorScope;
    CMonitorChannel* pAsking = ContextMonitorChannel(*pContext, monitorScope);
    if (!pAsking) return Refuse(L"No source monitor channel");
    if (!pAsking->FindUserByName(command.m_wsName))
      return Refuse(L"Source user identification could not be verified");
  }

  const bool bGrant = command.m_bEnable;
  CAccessPermissionTables& tables = *m_pAccessTables;
  // Each step finds and changes its entry under the tables' lock, so a
  // change made meanwhile on another connection is never overwritten.
  bool bLowered = false;
  bool bChanged = false;
  if (!bGrant) {
    // A withdrawal works in both directions: the asking user's level on the target device is
    // lowered, and the target user's entry for the source device is removed.
    bLowered = tables.LowerUserDeviceAccess(command.m_wsName, iTargetID, DAL_AWARE, DAL_SEARCHABLE);
    bChanged = tables.RemoveUserDeviceAccess(targetUser.m_wsUserName, iSourceID);
  } else {
    // A grant raises just the target user's level on the source device. The asking user's level on
    // the target is left alone, which is why the request may still have to reach the target below.
    bChanged = tables.RaiseUserDeviceAccess(targetUser.m_wsUserName, iSourceID, DAL_ACTIVE);
  }

  auto SendLevel = [](CMessagingConnnectionContext& link, int iDeviceID) {
    SMaintenanceMessage level;
    level.m_eType = MNT_SET_DEVICE_ACCESS_LEVEL;
    level.m_iDeviceID = iDeviceID;
    // Read from the link when sending, after the tables have changed, so the peer is told the
    // level that now applies to it.
    level.m_eDeviceAccessLevel = link.GetDeviceAccessLevel(iDeviceID);
    (void)link.SendMessage(level, ACKNOWLEDGED);
  };
  // Each side hears only of a change to its own entry: the asking connection about the target
  // device, the target's connection about the source device.
  if (bLowered) SendLevel(*pContext, iTargetID);
  if (bChanged) SendLevel(*pTargetLink, iSourceID);
  if (!bGrant) return true;

  // The asking user already has active access to the target, so there is nothing left to ask for
  // and the request ends here.
  if (tables.IsUserDeviceAccessSufficient(command.m_wsName, iTargetID, DAL_ACTIVE)) return true;
  // The target's user learns of the source device; the request goes on to
  // the target device.
  CStringsVector vTexts;
  // With no description of the source device to show, the request ends here and is not forwarded.
  if (!BuildDeviceConnectionMessagesForMonitor(iSourceID, vTexts, pTargetLink) || vTexts.empty())
    return true;
  (void)pTargetLink->SendXMLTextMessages(vTexts, ACKNOWLEDGED);
  // False makes FilterCommand forward the command, so it is sent after the messages that introduce
  // the source device.
  return false;
}
