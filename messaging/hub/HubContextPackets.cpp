// The binary packets an established conversation carries: each is checked
// against the connection it came over (the device the connection serves,
// or the level it holds for the device) and handed to the operation that
// deals with it. A packet leaves here exactly once: back to the caller with
// the return flag set, or handed on (a send with a transport count, a
// stream, a scheduled job) with the flag cleared.

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/CaptureDeviceChannel.h"
#include "messaging/hub/CaptureDeviceChannelsMap.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

using EType = SBinaryPacketFields::EBinaryPacketType;

// Why a download agent's transfer ended (the file-transfer end reasons).
constexpr int kTransferComplete = 1;
// Passed to CloseDownloadAgent when a BPT_FILE_ERROR arrives for a transfer that one of this
// unit's own agents runs.
constexpr int kTransferFileNotFound = 3;

// The severity is the caller's, so errors pass through here as well as warnings. The parameter is
// added in a callback given to SendIfWanted; with a null wszName the text goes out alone and
// llValue is ignored.
void LogWarning(IXMLLogger* pLogger, IBaseLogger::Severity eLevel, const wchar_t* wszText,
                const wchar_t* wszName = nullptr, long long llValue = 0) {
  CXMLLogMessage::SendIfWanted(pLogger, eLevel, wszText, [&](CXMLLogMessage& message) {
    if (wszName) message.AddParameter(wszName, llValue);
  });
}

}  // namespace

// Drops the dispatcher's result: a packet of an unlisted type simply comes back with bReturnPacket
// set, like one that failed its checks.
void CMessagingProtocolManagement::ProcessContextPacket(CMessagingConnnectionContext* pContext,
                                                        SBinaryPacketFields* pPacket,
                                                        bool& bReturnPacket) {
  (void)DispatchContextPacket(pContext, pPacket, bReturnPacket);
}

// The result says whether the type is one dealt with here, not whether the packet was accepted: a
// packet refused by a check or a failed parse still gives true. False means a null argument or an
// unlisted type. Whether the caller keeps the packet is told by bReturnPacket alone.
bool CMessagingProtocolManagement::DispatchContextPacket(CMessagingConnnectionContext* pContext,
                                                         SBinaryPacketFields* pPacket,
                                                         bool& bReturnPacket) {
  FUNC_STATE_ENTRY("MPM::PCP");
  // Set before the first return, so that each early exit below gives the packet back without
  // further care.
  bReturnPacket = true;
  if (!pContext || !pPacket) return false;
  SBinaryPacketFields& packet = *pPacket;
  const int iType = static_cast<int>(packet.m_bptPacketType);
  FUNC_STATE_PARAM(iType);
  const int iDeviceID = static_cast<int>(packet.m_dwDeviceID);
  // The packet's device is reached through this connection.
  auto deviceCheck = [&] { return VerifyContextForDevice(iDeviceID, pContext); };
  // The packet comes from the connection itself (its ID is the connection's
  // index) or from a device reached through it.
  auto sourceCheck = [&] {
    // The plain index comparison comes first; the device lookup runs only when it fails.
    return iDeviceID == pContext->GetConnectionIndex() || deviceCheck();
  };
  // Handed on: the packet is no longer the caller's.
  auto sendOnce = [&] {
    // Must run before the packet is passed to a distribution, because afterwards the packet may no
    // longer be ours to touch. It must also come after the parsing, so that a malformed packet
    // still goes back to the caller.
    packet.m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
    bReturnPacket = false;
  };

  switch (packet.m_bptPacketType) {
    case EType::BPT_VIDEO:
    case EType::BPT_AUDIO:
    case EType::BPT_ECG_STREAM:
    case EType::BPT_DIAGNOSTIC_STREAM:
    case EType::BPT_TEMPERATURE:
    case EType::BPT_SERIAL_PORT:
      // No check stands here because HandleBinaryMediaPacket verifies the device against the
      // connection itself and decides about the flag.
      HandleBinaryMediaPacket(pContext, pPacket, bReturnPacket);
      return true;

    case EType::BPT_MONITOR_TO_SERVER_TEST:
    case EType::BPT_TEST_TO_MONITOR:
    case EType::BPT_RT_MEDIA_FEEDBACK:
    case EType::BPT_MAINTENANCE:
      // Accepted without any action: the packet goes back to the caller, and the result true keeps
      // these types apart from unlisted ones.
      return true;

    case EType::BPT_PLAYBACK_VIDEO:
    case EType::BPT_PLAYBACK_AUDIO:
    case EType::BPT_PLAYBACK_END_OF_STREAM:
    case EType::BPT_LOCATION_PLAYBACK: {
      if (packet.m_bptPacketType == EType::BPT_LOCATION_PLAYBACK) {
        // Kind 1: a device reached through the connection; kind 2: the
        // connection itself; any other kind is not taken.
        const bool bSource =
            packet.m_byPlaybackKind == 1   ? deviceCheck()
            : packet.m_byPlaybackKind == 2 ? iDeviceID == pContext->GetConnectionIndex()
                                           : false;
        // For example, kind 1 with the connection's own index as its ID is refused unless that ID
        // also passes the device check, while kind 2 with the same ID is taken.
        if (!bSource) return true;
      } else if (!sourceCheck()) {
        return true;
      }
      (void)SendPlaybackPacketAlongChain(pPacket, bReturnPacket);
      return true;
    }

    case EType::BPT_MAINTENANCE_REQUEST:
      // The caller must already hold the conversation mutex when it brings this packet; the ping
      // and pong cases below demand the same.
      pContext->GetConversationMutex().AssertHeld();
      (void)pContext->HandleMaintenanceRequestPacket();
      return true;

    case EType::BPT_FILE_BLOCK: {
      // The scope holds the agent for as long as this case uses it, so pAgent must not be kept
      // beyond the closing brace.
      CStickyScope scope;
      IDownloadAgent* pAgent =
          m_pDownloadAgents
              ? m_pDownloadAgents->GetDownloadAgent(static_cast<int>(packet.m_dwExchangeID), scope)
              : nullptr;
      // The exchange ID is read from the packet and could name another connection's transfer, so
      // the agent must also be bound to this connection.
      if (!pAgent || !pAgent->IsOnContext(pContext)) return true;
      // Checked before the block is saved or scheduled, so a damaged block does not reach the
      // agent. The transfer itself stays open.
      if (!packet.IsBlockCRCValid()) {
        LogWarning(GetLogger().Get(), IBaseLogger::Error, L"CRC verification failure for node file block!");
        return true;
      }
      // bReturnPacket stays true when the block is saved at once and becomes false when a storage
      // job takes the packet.
      SaveOrScheduleDownloadedBlock(pAgent, pPacket, bReturnPacket,
                                    "save downloaded node file packet");
      return true;
    }

    case EType::BPT_DEVICE_FILE_BLOCK:
    case EType::BPT_FILE_ERROR:
    case EType::BPT_BLOCKS_SENT_TO_MONITOR: {
      if (!sourceCheck()) return true;
      // Remaining monitor IDs mean that the requester sits further along the chain, so the local
      // agents are not consulted. A failed relay is logged for file blocks only, not for the other
      // two types.
      if (!packet.m_vMonitors.empty()) {
        (void)RelayDevicePacketToMonitor(pPacket, bReturnPacket,
                                         packet.m_bptPacketType == EType::BPT_DEVICE_FILE_BLOCK);
        return true;
      }
      CStickyScope scope;
      IDownloadAgent* pAgent =
          m_pDownloadAgents
              ? m_pDownloadAgents->GetDownloadAgent(static_cast<int>(packet.m_dwExchangeID), scope)
              : nullptr;
      // The agent is matched by device here, not by connection: sourceCheck has already tied the
      // device ID to this connection, and the exchange ID must belong to a transfer of that same
      // device.
      if (!pAgent || pAgent->GetDeviceID() != iDeviceID) return true;
      if (packet.m_bptPacketType == EType::BPT_FILE_ERROR) {
        m_pDownloadAgents->CloseDownloadAgent(pAgent, kTransferFileNotFound);
      } else if (packet.m_bptPacketType == EType::BPT_BLOCKS_SENT_TO_MONITOR) {
        pAgent->HandleBlocksSent(packet);
      } else if (!packet.IsBlockCRCValid()) {
        LogWarning(GetLogger().Get(), IBaseLogger::Error,
                   L"CRC verification failure for device file block!");
      } else {
        // The file size travels with the block and is given to the agent first, before the block
        // can be saved and IsDone is asked.
        pAgent->SetDownloadSize(packet.m_ullFileSize);
        SaveOrScheduleDownloadedBlock(pAgent, pPacket, bReturnPacket,
                                      "save downloaded device file packet");
      }
      return true;
    }

    case EType::BPT_BLOCKS_SENT: {
      CStickyScope scope;
      IDownloadAgent* pAgent =
          m_pDownloadAgents
              ? m_pDownloadAgents->GetDownloadAgent(static_cast<int>(packet.m_dwExchangeID), scope)
              : nullptr;
      if (!pAgent || !pAgent->IsOnContext(pContext)) return true;
      pAgent->HandleBlocksSent(packet);
      // Asked only after HandleBlocksSent, since that report may be what completes the transfer.
      // The scope still holds the agent while it is closed.
      if (pAgent->IsDone()) m_pDownloadAgents->CloseDownloadAgent(pAgent, kTransferComplete);
      return true;
    }

    case EType::BPT_BLOCKS_RANGE_REQUEST:
    case EType::BPT_BLOCK_ACK:
    case EType::BPT_MULTI_BLOCK_ACK: {
      // A remote device's transfer: on towards the device.
      if (iDeviceID != 0 && !IsLocalDevice(iDeviceID)) {
        (void)RelayFileBlocksReceivedPacketToDevice(packet, pContext);
        return true;
      }
      // Reached for device ID 0 or a device of this unit, whose uploads are run by the agents
      // here. The local sticky pointer makes the test and the call use the same object.
      CStickyPtr<IFileTransferAgents> pUploads = m_pUploadAgents;
      if (pUploads) pUploads->HandleFileBlocksReceivedPacket(packet, pContext);
      return true;
    }

    case EType::BPT_LOCATION:
    case EType::BPT_LOCATION_WITH_TIMESTAMP:
    case EType::BPT_LOCATION_WITH_GLOBAL_TIME: {
      // Only the device's own connection may report its position; unlike the playback and file
      // cases, an ID equal to the connection index is not enough.
      if (!deviceCheck()) return true;
      SLocationPacket location;
      if (!packet.GetLocationPacket(location)) return true;
      sendOnce();
      (void)DistributeDeviceLocation(location, pPacket, true);
      return true;
    }

    case EType::BPT_SIGNAL_QUALITY:
      if (!deviceCheck()) return true;
      sendOnce();
      (void)DistributeDeviceSignalQuality(pPacket, true);
      return true;

    case EType::BPT_AUDIO_OUT:
    case EType::BPT_VIDEO_OUT:
    case EType::BPT_SERIAL_PORT_OUT: {
      // Only media flagged as addressed to the device, from a holder of
      // the Active level for it.
      if ((packet.m_dwFlags & MEDIA_TO_DEVICE_FLAG) == 0) return true;
      // The sender is a user of the device and not the device itself, so the access level is asked
      // for instead of deviceCheck.
      if (!IsDeviceAccessSufficient(pContext, iDeviceID, DAL_ACTIVE)) return true;
      SMediaPacket media;
      if (!packet.GetMediaPacket(media)) return true;
      sendOnce();
      // When the distribution refuses the media, the packet is still ours, so the flag that
      // sendOnce cleared is set again.
      if (!DistributeMediaToDevice(media, pPacket)) bReturnPacket = true;
      return true;
    }

    case EType::BPT_PING: {
      pContext->GetConversationMutex().AssertHeld();
      // A token the conversation does not accept gets no answer, and the packet just goes back.
      if (!pContext->SetContextPingTokenReceived(packet.m_dwExchangeID)) return true;
      // The ping packet itself becomes the answer. Its exchange ID, which carries the token, is
      // left alone; m_bValid is cleared because the bytes still describe a ping and must be built
      // anew.
      packet.m_bptPacketType = EType::BPT_PONG;
      packet.m_bValid = false;
      if (!packet.CreatePacketFromItems()) return true;
      sendOnce();
      {
        // The packet goes to one connection, so one transport is outstanding. The count must stand
        // before the send, which may complete the packet at once.
        CMutexProtection lock(packet.m_mtxPacket);
        packet.m_iOutstandingTransports = 1;
        packet.m_bInTransport = true;
      }
      (void)pContext->SendPacketWithHandler(pPacket, pPacket, true);
      return true;
    }

    case EType::BPT_PONG:
      pContext->GetConversationMutex().AssertHeld();
      (void)pContext->SetContextPongTokenReceived(packet.m_dwExchangeID);
      return true;

    case EType::BPT_GPS_SATELLITES_COUNT:
      if (!deviceCheck()) return true;
      sendOnce();
      (void)DistributeDeviceGPSSatellitesCount(iDeviceID,
                                               static_cast<int>(packet.m_dwSatellitesCount),
                                               pPacket, true);
      return true;

    case EType::BPT_BATTERY_STATUS: {
      if (!deviceCheck()) return true;
      SBatteryStatusReport report;
      if (!packet.GetBatteryStatusReport(report)) return true;
      sendOnce();
      (void)DistributeDeviceBatteryStatusReport(report, pPacket, true);
      return true;
    }

    case EType::BPT_MINUTES_ALIVE:
      if (!deviceCheck()) return true;
      // The local monitors are served while the packet is still ours; once it is handed on, its
      // fields must not be read here.
      if (m_pMonitorHandlers)
        m_pMonitorHandlers->HandleDeviceAliveTime(iDeviceID,
                                                  static_cast<int>(packet.m_dwMinutesAlive));
      sendOnce();
      (void)DistributeDevicePacketToRemoteMonitors(iDeviceID, pPacket, DF_VIEW_TIME_ALIVE, true);
      return true;

    case EType::BPT_VIDEO_ENCODER_PARAMETERS: {
      CStickyScope scope;
      // This overload returns the device channel, held by the scope, because the new rates are
      // applied to the channel and not merely passed on.
      CCaptureDeviceChannel* pDevice = VerifyContextForDevice(iDeviceID, pContext, scope);
      SRatesChangePacketFields fields;
      // The order matters: the fields are parsed only for a verified device and applied only when
      // parsed. Monitors hear of the change only if ApplyRatesChange accepted it.
      if (!pDevice || !packet.GetRatesChangePacket(fields) || !pDevice->ApplyRatesChange(fields))
        return true;
      if (m_pMonitorHandlers) m_pMonitorHandlers->PassPacketToAllMonitors(packet);
      sendOnce();
      (void)DistributeDevicePacketToRemoteMonitors(iDeviceID, pPacket, DF_WATCH_VIDEO, true);
      return true;
    }

    case EType::BPT_WIFI_STATUS: {
      if (!deviceCheck()) return true;
      SWifiStatusPacket status;
      if (!packet.GetWIFIStatus(status)) return true;
      sendOnce();
      (void)DistributeDeviceWifiStatus(status, pPacket, true);
      return true;
    }

    case EType::BPT_MISSING_PACKETS:
      // Asking for packets again needs only the Passive level, while the cases that send something
      // to the device require Active.
      if (!IsDeviceAccessSufficient(pContext, iDeviceID, DAL_PASSIVE)) return true;
      // The job (or its abort, or a refusal) gives the packet back.
      bReturnPacket = false;
      (void)ScheduleResendMissingPackets(pPacket, pContext->GetConnectionIndex());
      return true;

    case EType::BPT_MISSING_LOCATION:
      if (!deviceCheck()) return true;
      sendOnce();
      (void)DistributeMissingDeviceLocation(iDeviceID, pPacket, true);
      return true;

    case EType::BPT_VISUAL_MOTION_SENSING: {
      if (!deviceCheck()) return true;
      SVisualMotionSensing report;
      if (!packet.GetVisualMotionSensing(report)) return true;
      sendOnce();
      (void)DistributeVisualMotionSensing(report, pPacket, true);
      return true;
    }

    case EType::BPT_UDP_DATA_TO_DEVICE: {
      if (!IsDeviceAccessSufficient(pContext, iDeviceID, DAL_ACTIVE)) return true;
      CStickyScope scope;
      IMonitorChannel* pMonitor = pContext->GetMonitorChannel(scope);
      // A dynamic_cast of null gives null, so the single test below covers both a context without
      // a monitor channel and a channel of another kind.
      auto* pChannel = dynamic_cast<CMonitorChannel*>(pMonitor);
      if (!pChannel) return true;
      // One ID is about to be added, so a chain that already holds MAX_MONITORS entries is
      // refused; with one entry fewer it just fits.
      if (static_cast<int>(packet.m_vMonitors.size()) >= SBinaryPacketFields::MAX_MONITORS)
        return true;
      // The device's answer finds its way back along the chain.
      packet.m_vMonitors.insert(packet.m_vMonitors.begin(), pChannel->GetMonitorChannelID());
      // The bytes built earlier carry the shorter chain, so they are marked stale and their
      // pointer is dropped.
      packet.m_bValid = false;
      packet.m_pPacketBytes = nullptr;
      // Cleared before the send and set again only if the send refuses the packet.
      bReturnPacket = false;
      if (!SendPacketToDevice(pPacket)) bReturnPacket = true;
      return true;
    }

    case EType::BPT_UDP_DATA_FROM_DEVICE:
      if (!deviceCheck()) return true;
      (void)SendDevicePacketToMonitor(pPacket, bReturnPacket);
      return true;

    default:
      // bReturnPacket is still true here, so the packet of an unlisted type goes back to the
      // caller.
      return false;
  }
}

// Brings a device's media to its stream and to the messaging peers among the stream's targets.
// Each failure up to the copy into the internal buffer returns with the flag set; after that the
// packet is held by its transport count, which must be completed on both final paths.
void CMessagingProtocolManagement::HandleBinaryMediaPacket(CMessagingConnnectionContext* pContext,
                                                           SBinaryPacketFields* pPacket,
                                                           bool& bReturnPacket) {
  FUNC_STATE_ENTRY("MPM::HBMP");
  bReturnPacket = true;
  if (!pContext || !pPacket) return;
  const int iDeviceID = static_cast<int>(pPacket->m_dwDeviceID);
  // The logger is fetched only to log: a packet passed on costs no lookup for it.
  auto warn = [&](const wchar_t* wszText) {
    LogWarning(GetLogger().Get(), IBaseLogger::Warning, wszText, L"Device ID", iDeviceID);
  };
  CStickyScope deviceScope;
  CCaptureDeviceChannel* pDevice = VerifyContextForDevice(iDeviceID, pContext, deviceScope);
  if (!pDevice) {
    warn(L"Invalid channel for media packet");
    return;
  }
  SMediaPacket media;
  if (!pPacket->GetMediaPacket(media)) {
    warn(L"Invalid media packet");
    return;
  }
  // Done before the stream is looked up, so the device's timestamp is set even when no stream
  // takes the packet.
  pDevice->SetTimestamp(media.ullTimestamp);
  SStreamSource source;
  source.FromMediaPacket(media);
  CStickyPtr<IStreamingMap> pStreams = m_pStreamingMap;
  CStickyScope streamScope;
  IMediaStream* pStream = pStreams ? pStreams->GetMediaStream(source, streamScope) : nullptr;
  if (!pStream) {
    warn(L"No media stream for packet");
    return;
  }
  // The packet outlives the reading buffer: it may be kept for resending.
  if (!pPacket->MakeInternalBufferPacket() || !pPacket->GetMediaPacket(media)) return;
  // From here the packet is no longer the caller's. The media was parsed a second time after the
  // move because the first result may still point into the reading buffer.
  bReturnPacket = false;
  pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
  // Targets first: once the stream holds the packet its fate is the stream's
  // and the sends' (the status says which).
  CStreamTargetsVector vTargets;
  pStream->GetTargets(vTargets);
  // Only messaging peers are sent to from here. Targets of peer, other, peer give 2; a list
  // without peers gives 0 and takes the last line of the method.
  int iPeers = 0;
  for (const SStreamTarget& target : vTargets)
    if (target.m_eType == STT_MESSAGING_PEER) ++iPeers;
  {
    // Nobody completes the packet before its count is set below.
    CMutexProtection lock(pPacket->m_mtxPacket);
    // The count of one keeps the packet in transport while the stream takes it in; without it the
    // packet could be completed before the sends are arranged.
    pPacket->m_iOutstandingTransports = 1;
    pPacket->m_bInTransport = true;
  }
  // True means that the stream holds on to the packet, so the status changes from PPS_SEND_ONCE to
  // PPS_SEND_RESERVE before any send can end.
  if (pStream->Update(media, pPacket, pContext))
    pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_RESERVE);
  // With peers, the distribution takes over the count. Without peers no send would ever end the
  // single transport set above, so it is completed by hand.
  if (iPeers > 0) {
    (void)DistributeVRXRemoteDeviceMedia(media, pPacket, vTargets, iPeers);
    return;
  }
  (void)pPacket->HandleTransportDone(nullptr, 0, 0);
}

// ---- Relays along a chain of monitors --------------------------------------------------------

bool CMessagingProtocolManagement::RelayDevicePacketToMonitor(SBinaryPacketFields* pPacket,
                                                              bool& bReturnPacket, bool bLog) {
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  // The chain must not be empty, as front() would then be undefined. DispatchContextPacket tests
  // for this, and SendPlaybackPacketAlongChain comes here only with two or more entries.
  const uint32_t dwMonitorID = pPacket->m_vMonitors.front();
  CStickyScope scope;
  CMonitorChannel* pChannel =
      m_pMonitorChannels ? m_pMonitorChannels->FindMonitorChannel(dwMonitorID, scope) : nullptr;
  // Leaves before anything is changed: the chain is whole and bReturnPacket is as the caller set
  // it.
  if (!pChannel) {
    if (bLog)
      LogWarning(pLogger.Get(), IBaseLogger::Warning,
                 L"Failed to find monitor channel for device file block", L"Monitor-ID",
                 dwMonitorID);
    return false;
  }
  // The hop being served is taken off. A playback chain of 7, 4 goes to channel 7 as just 4, and a
  // unit running this code then treats 4 as its own monitor. The bytes are rebuilt to match the
  // shorter chain.
  pPacket->m_vMonitors.erase(pPacket->m_vMonitors.begin());
  pPacket->m_bValid = false;
  pPacket->m_pPacketBytes = nullptr;
  if (!pPacket->CreatePacketFromItems()) {
    if (bLog)
      LogWarning(pLogger.Get(), IBaseLogger::Error, L"Failed to create packet for device file block!");
    return false;
  }
  pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
  {
    CMutexProtection lock(pPacket->m_mtxPacket);
    // One channel, one send: the count is set under the packet's mutex before the send can
    // complete it.
    pPacket->m_iOutstandingTransports = 1;
    pPacket->m_bInTransport = true;
  }
  // Cleared only after the rebuild has succeeded; from here the packet counts as handed on,
  // whatever the send returns.
  bReturnPacket = false;
  return SendDevicePacketToMonitor(pChannel, pPacket);
}

// The opposite direction of RelayDevicePacketToMonitor: the chain grows by the sender's ID on the
// way to the device. The packet comes by reference and no flag is touched, so it remains the
// caller's whether or not the relay succeeds.
bool CMessagingProtocolManagement::RelayFileBlocksReceivedPacketToDevice(SBinaryPacketFields& packet,
                                                                         CMessagingConnnectionContext* pContext) {
  FUNC_STATE_ENTRY("MPM::RFBRPTD");
  CStickyScope channelScope;
  CCaptureDeviceChannel* pDevice =
      m_pCaptureDeviceChannels
          ? m_pCaptureDeviceChannels->FindChannel(static_cast<int>(packet.m_dwDeviceID), channelScope)
          : nullptr;
  // Never back to the device it came from; a full chain stays here.
  if (!pDevice || pDevice->IsDeviceContext(pContext) ||
      packet.m_vMonitors.size() >= static_cast<size_t>(SBinaryPacketFields::MAX_MONITORS))
    return false;
  // The target has its own scope, so the device channel can be released right after the choice and
  // is not held during the send.
  CStickyScope targetScope;
  CMessagingConnnectionContext* pTarget = pDevice->GetMostAvailableContext(targetScope);
  channelScope.Assign(nullptr);
  if (!pTarget) return false;
  // The device's answers find their way back by the sender's monitor id.
  uint32_t dwMonitorID = 0;
  {
    // Held only long enough to read the ID. A sender without a monitor channel is entered in the
    // chain as 0.
    CStickyScope monitorScope;
    if (IMonitorChannel* pMonitor = pContext->GetMonitorChannel(monitorScope))
      dwMonitorID = static_cast<uint32_t>(pMonitor->GetRemoteMonitorID());
  }
  // With sender ID 9, a chain of 5 becomes 9, 5. The newest ID stands in front because the way
  // back takes its next hop from the front.
  packet.m_vMonitors.insert(packet.m_vMonitors.begin(), dwMonitorID);
  packet.m_bValid = false;
  packet.m_pPacketBytes = nullptr;
  if (!packet.CreatePacketFromItems()) return false;
  return pTarget->SendPacketForget(&packet, false);
}

// The length of the chain decides: none gives the packet back, one serves a local monitor, and
// more relay it. Only the relay can clear bReturnPacket.
bool CMessagingProtocolManagement::SendPlaybackPacketAlongChain(SBinaryPacketFields* pPacket,
                                                                bool& bReturnPacket) {
  bReturnPacket = true;
  const size_t uCount = pPacket->m_vMonitors.size();
  // An empty chain names no requester, so there is nobody to send to.
  if (uCount == 0) return false;
  if (uCount == 1) {
    // The requester is one of this unit's own monitors.
    const unsigned int uIndex = pPacket->m_vMonitors.front();
    if (!m_pMonitorHandlers) return false;
    // The two kinds of playback are parsed into different structures. The handlers receive the
    // parsed structure and not the packet, which is why the flag stays set.
    if (pPacket->m_bptPacketType == SBinaryPacketFields::BPT_LOCATION_PLAYBACK) {
      SLocationPlaybackPacket location;
      if (!pPacket->GetPlaybackLocationPacket(location)) return false;
      return m_pMonitorHandlers->SendPlaybackLocationPacket(location, uIndex);
    }
    SPlaybackMediaPacket playback;
    if (!pPacket->GetPlaybackMediaPacket(playback)) return false;
    return m_pMonitorHandlers->SendPlaybackPacket(playback, uIndex);
  }
  // The false switches off the relay's logging, so a missing channel or a failed rebuild shows
  // only in the result.
  return RelayDevicePacketToMonitor(pPacket, bReturnPacket, false);
}

// Shared by the direct route and the storage job. The caller's scope must hold the agent
// throughout, since it is still used for closing after its last block.
void CMessagingProtocolManagement::SaveDownloadedBlock(IDownloadAgent* pAgent,
                                                       SBinaryPacketFields& packet) {
  pAgent->HandleDownloadedBlock(packet.m_ullBlockOffset, packet.m_pPayloadPtr,
                                packet.m_iPayloadLength);
  if (pAgent->IsDone() && m_pDownloadAgents)
    m_pDownloadAgents->CloseDownloadAgent(pAgent, kTransferComplete);
}

// Tries to move the write to the storage scheduler and otherwise saves the block on the calling
// thread. bReturnPacket is cleared only when a job has really taken the packet, so the caller must
// preset it to true.
void CMessagingProtocolManagement::SaveOrScheduleDownloadedBlock(IDownloadAgent* pAgent,
                                                                 SBinaryPacketFields* pPacket,
                                                                 bool& bReturnPacket,
                                                                 const char* szJob) {
  if (m_bLocalStorageCommands.load() && !m_bReleasing.load()) {
    CStickyPtr<IScheduler> pStorage;
    {
      // The mutex covers only the copying of the pointer; the scheduling runs outside it on the
      // local copy, which keeps the scheduler alive.
      CMutexProtection lock(m_mtxLocalStorage);
      pStorage = m_pLocalStorageScheduler;
    }
    // The job runs after the reading buffer is gone: the block moves into
    // the packet first. Once scheduled the packet is the job's.
    if (pStorage && pPacket->MakeInternalBufferPacket() &&
        pStorage->Schedule(0, szJob, &m_stSaveDownloadedBlock, nullptr, nullptr, pPacket, 0)) {
      bReturnPacket = false;
      return;
    }
  }
  // Reached when storage jobs are off, the hub is releasing, there is no scheduler, or the move or
  // the scheduling failed. The packet then stays with the caller.
  SaveDownloadedBlock(pAgent, *pPacket);
}

// The job behind SaveOrScheduleDownloadedBlock. It gets only the packet and not the agent, and
// finds the agent by the packet's exchange ID.
void CMessagingProtocolManagement::TimeToSaveDownloadedBlock(IScheduler* /*pScheduler*/,
                                                             void* pPacketContext, int /*iParam*/,
                                                             bool& bReschedule) {
  FUNC_STATE_ENTRY("MPM::TTSDB");
  // Each job saves one block, so it must not run again: its packet is returned at the end.
  bReschedule = false;
  auto* pPacket = static_cast<SBinaryPacketFields*>(pPacketContext);
  // During release the block is not saved, but the packet is still returned below.
  if (pPacket && !m_bReleasing.load()) {
    CStickyPtr<IFileTransferAgents> pDownloads = m_pDownloadAgents;
    CStickyScope scope;
    // The agent may have ended since the block came: it is looked up again.
    IDownloadAgent* pAgent =
        pDownloads ? pDownloads->GetDownloadAgent(static_cast<int>(pPacket->m_dwExchangeID), scope)
                   : nullptr;
    // With the transfer gone, the block is dropped.
    if (pAgent) {
      SaveDownloadedBlock(pAgent, *pPacket);
      // Old files are cleared after a block has been written, and only on this storage route; a
      // block saved directly does not trigger it.
      if (CStickyPtr<IMediaRecordersCollection> pRecorders = m_pRecorders)
        pRecorders->RemoveOldFiles();
    }
  }
  // Stands outside all the conditions because the job owns the packet: each way through must give
  // it back exactly once.
  ReturnPacket(pPacket);
}
