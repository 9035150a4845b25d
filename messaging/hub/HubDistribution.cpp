// Device packets and media on their way out of the hub: telemetry to the
// local monitors and to the monitor channels allowed to see it, packets and
// media addressed to a device, packets passed along a chain of monitors,
// and the packet size the agents use.
//
// A packet handed to n sends carries a transport count of n; every planned
// send that does not happen still completes one count, so the packet always
// reaches its end (back to the pool, or kept for resending).

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

// The packet goes to iSends sends, each of which completes it once.
void BeginTransports(SBinaryPacketFields& packet, int iSends) {
  // Both fields change under the packet's own mutex, so code that reads them under it never finds
  // a fresh count beside an old in-transport flag. This must run before the first send, because a
  // send may complete on another thread at once.
  CMutexProtection lock(packet.m_mtxPacket);
  packet.m_iOutstandingTransports = iSends;
  packet.m_bInTransport = true;
}

// The counts the channels do not fill (peers without one) complete at once.
void CompleteUnusedSends(SBinaryPacketFields& packet, int iUnused) {
  // The bytes and the length are copied first because the last completion can end the packet,
  // after which its fields must not be read for a further argument. With 5 sends planned and 3
  // channels found, iUnused is 2. Zero or a negative number completes nothing.
  const void* pBytes = packet.m_pPacketBytes;
  const int iLength = packet.m_iPacketLength;
  for (int i = 0; i < iUnused; ++i) (void)packet.HandleTransportDone(pBytes, iLength, 0);
}

// A packet that goes to no send: one completion without data settles it.
void CompleteUnsent(SBinaryPacketFields& packet) {
  // Whatever count the packet arrived with is replaced by one, so the single completion that
  // follows brings it to its end. For the same reason this may be used only while no real send of
  // the packet is running.
  BeginTransports(packet, 1);
  (void)packet.HandleTransportDone(nullptr, 0, 0);
}

}  // namespace

// Searches the handlers of this unit's own devices for the ID. On success pHandler holds a
// reference of its own, so the handler outlives the snapshot. On failure pHandler is left as it
// was, and the callers take the device to be reachable through a channel, if at all.
bool CMessagingProtocolManagement::FindLocalHandler(int iDeviceID,
                                                    CStickyPtr<ICaptureDeviceHandler>& pHandler) {
  if (!m_pCaptureDeviceHandlers) return false;
  std::vector<CStickyPtr<ICaptureDeviceHandler>> vHandlers;
  // The search walks a referenced copy of the handler list, so a handler removed from the
  // collection meanwhile stays usable until the loop has finished with it.
  m_pCaptureDeviceHandlers->Snapshot(vHandlers);
  for (auto& p : vHandlers) {
    if (p->GetDeviceID() != iDeviceID) continue;
    pHandler = p;
    return true;
  }
  return false;
}

// ---- Telemetry -------------------------------------------------------------------------------

bool CMessagingProtocolManagement::DistributeDevicePacketToRemoteMonitors(
    int iDeviceID, SBinaryPacketFields* pPacket, EDeviceFeature eFeature, bool bMakeInternal) {
  FUNC_STATE_ENTRY("MPM::DDPTRM");
  FUNC_STATE_PARAM(iDeviceID);
  // No packet means nothing to send, which is not a failure. The telemetry methods below rely on
  // this: they serve the local monitors first and may then pass a null packet straight on.
  if (!pPacket) return true;
  CStickyScope deviceScope;
  CCaptureDeviceChannel* pDevice =
      m_pCaptureDeviceChannels ? m_pCaptureDeviceChannels->FindChannel(iDeviceID, deviceScope)
                               : nullptr;
  // The monitors are chosen first and the count set to exactly their number:
  // a monitor that comes or goes meanwhile cannot make the count wrong.
  CMonitorChannelsVector vSelected;
  // A packet without bytes selects nobody. It then takes the same way out as a packet no monitor
  // may see: one completion, and true for the caller.
  if (m_pMonitorChannels && pPacket->m_pPacketBytes && pPacket->m_iPacketLength > 0)
    (void)m_pMonitorChannels->SelectDevicePacketMonitors(iDeviceID, pDevice, eFeature,
                                                            vSelected);
  if (vSelected.size() == 0) {
    CompleteUnsent(*pPacket);
    return true;
  }
  // This has to come before the count is set and the sends begin, since a send may still read the
  // bytes after this method has returned and the caller has reused its buffer. If it fails, none
  // of the selected monitors gets the packet, and one completion settles it whatever their number.
  if (bMakeInternal && !pPacket->MakeInternalBufferPacket()) {
    CompleteUnsent(*pPacket);
    return true;
  }
  // With three monitors selected the count is 3 before the first send starts. Setting it later
  // would let a quick completion on another thread find a wrong count. After the next call the
  // packet may already be back in the pool, so nothing here reads it again.
  BeginTransports(*pPacket, static_cast<int>(vSelected.size()));
  vSelected.SendDevicePacketToMonitors(*pPacket);
  return true;
}

// The steps follow a fixed order: the map is updated, which may add a flag to the location, then
// the local monitors, the clock and the recorder see the location, and the packet goes to the
// remote monitors last. Sending last matters because the packet is out of this method's hands
// afterwards.
bool CMessagingProtocolManagement::DistributeDeviceLocation(SLocationPacket& location,
                                                            SBinaryPacketFields* pPacket,
                                                            bool bMakeInternal) {
  FUNC_STATE_ENTRY("MPM::DDL");
  FUNC_STATE_PARAM(location.m_iDeviceID);
  // When the map answers false the location is marked with LOCATION_FIRST_FLAG. This happens
  // before the local monitors and the recorder are called, so both see the flag. Only the caller's
  // structure is changed here, not the packet.
  if (m_pLocationMap && !m_pLocationMap->SetDeviceLocation(location))
    location.m_iFlags |= LOCATION_FIRST_FLAG;
  if (m_pMonitorHandlers) m_pMonitorHandlers->HandleLocationPacket(location);
  // A GPS time of 86400 s or less is a time of day without a date. Only this
  // unit's own receiver sets its clock: a peer's location could set it to
  // anything.
  const bool bGlobalTime = (location.m_iFlags & SLocationPacket::LPF_GLOBAL_TIME) != 0 &&
                           location.m_uGlobalTime > 86400;
  // All the conditions must hold: the flag, a value above 86400 (86400 itself fails, 86401
  // passes), the setting, a device of this unit, and a handler collection to pass the time to. The
  // first of them is also reused for the recorder below.
  if (bGlobalTime && m_bTuneClockByGlobalTime.load() && IsLocalDevice(location.m_iDeviceID) &&
      m_pCaptureDeviceHandlers) {
    CStickyPtr<IXMLLogger> pLogger = GetLogger();
    m_pCaptureDeviceHandlers->TuneByGlobalTime(this, pLogger.Get(),
                                               static_cast<long long>(location.m_uGlobalTime),
                                               GTST_GPS);
  }
  RecordDeviceLocation(location, bGlobalTime);
  return DistributeDevicePacketToRemoteMonitors(location.m_iDeviceID, pPacket, DF_VIEW_LOCATION,
                                                bMakeInternal);
}

// Logs the location in the history that belongs to its device. Without local storage that ends the
// work. With it, the entry waits in memory and a job on the storage scheduler writes it out, with
// m_bFlushLocationsPending keeping further jobs from being queued while one is waiting.
void CMessagingProtocolManagement::RecordDeviceLocation(const SLocationPacket& location,
                                                        bool bGlobalTime) {
  CStickyPtr<IMediaRecordersCollection> pRecorders = m_pRecorders;
  if (!pRecorders || !pRecorders->IsRecordingLocations()) return;
  const int iDeviceID = location.m_iDeviceID;
  // Without a usable GPS time the location is kept only from a device that
  // cannot give one; a device that can will send one that has it.
  if (!bGlobalTime) {
    CCaptureDeviceStatusExtension extension;
    // A device whose status extension cannot be read is treated like one that supports GPS time:
    // its undated location is dropped rather than recorded on a guess.
    if (!GetDeviceStatusExtension(iDeviceID, extension) || extension.IsGPSGlobalTimeSupported())
      return;
  }
  CStickyPtr<IRecordingHistory> pHistory = GetRecordingLocationsHistory(iDeviceID);
  if (!pHistory) return;
  const bool bLocalStorage = m_bLocalStorageCommands.load();
  // The second argument is the reverse of the local storage setting, so the history is told in the
  // same call whether a separate writer will follow. A result of 0 leaves nothing to flush, while
  // 5 or -1 goes on to the scheduling.
  const int iWaiting = pHistory->LogLocation(location, !bLocalStorage);
  // With local storage the file is written on its own thread. A full list
  // (-1) needs the flush as much as a growing one.
  if (!bLocalStorage || iWaiting == 0) return;
  // The exchange tests and sets the flag in one step. If two threads log locations together, one
  // sees false and schedules the job, and the other sees true and leaves. A separate load and
  // store could let both schedule.
  if (m_bFlushLocationsPending.exchange(true)) return;
  CStickyPtr<IScheduler> pStorage;
  {
    // The mutex covers only the copying of the pointer. The reference keeps the scheduler alive
    // for the call that follows, so Schedule is not called with the mutex held.
    CMutexProtection lock(m_mtxLocalStorage);
    pStorage = m_pLocalStorageScheduler;
  }
  if (pStorage && pStorage->Schedule(0, "flush locations", nullptr,
                                     &TimeToWriteMemoryLocationsToFiles, nullptr, this, iDeviceID))
    return;
  // No job will end the pending flush: the next location tries again.
  m_bFlushLocationsPending.store(false);
  CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Error,
                                 L"Failed to schedule the locations' file write");
}

CStickyPtr<IRecordingHistory> CMessagingProtocolManagement::GetRecordingLocationsHistory(
    int iDeviceID) {
  // A device reached through a channel has a history of its own there, created on first use. This
  // unit's devices, and devices without a channel, share m_pLocationsHistory.
  if (!IsLocalDevice(iDeviceID) && m_pCaptureDeviceChannels) {
    CStickyScope scope;
    if (CCaptureDeviceChannel* pChannel = m_pCaptureDeviceChannels->FindChannel(iDeviceID, scope)) {
      CStickyPtr<IRecordingHistory> pHistory;
      bool bCreated = false;
      (void)pChannel->GetOrCreateLocationsHistory(m_pServicesFactory, this, pHistory, bCreated);
      // The result of the creation is ignored because the pointer tells the same: if it failed,
      // pHistory is null. The callers test for null, and the shared history is not used in its
      // place.
      return pHistory;
    }
  }
  return m_pLocationsHistory;
}

void CMessagingProtocolManagement::FlushLocationsToFiles(int iDeviceID) {
  // Cleared first: a location logged while the entries are written asks
  // for a flush of its own instead of waiting for the next one.
  m_bFlushLocationsPending.store(false);
  // The job carries only the device ID, so the history is looked up again here and no history
  // pointer has to stay valid between the scheduling and the run.
  if (CStickyPtr<IRecordingHistory> pHistory = GetRecordingLocationsHistory(iDeviceID))
    pHistory->WriteMemoryEntriesToFiles();
}

void CMessagingProtocolManagement::TimeToWriteMemoryLocationsToFiles(IScheduler*, void* pHub,
                                                                     int iParam,
                                                                     bool& bReschedule) {
  // The job runs once. The next flush is scheduled by RecordDeviceLocation when a later location
  // is logged, not by the timer.
  bReschedule = false;
  static_cast<CMessagingProtocolManagement*>(pHub)->FlushLocationsToFiles(iParam);
}

// The local monitors are told from the device ID alone, so they hear of the missing location even
// when pPacket is null. The remote monitors are chosen by the same feature as for a real location:
// whoever may see where a device is may also learn that its position is unknown.
bool CMessagingProtocolManagement::DistributeMissingDeviceLocation(int iDeviceID,
                                                                   SBinaryPacketFields* pPacket,
                                                                   bool bMakeInternal) {
  if (m_pMonitorHandlers) m_pMonitorHandlers->HandleMissingDeviceLocation(iDeviceID);
  return DistributeDevicePacketToRemoteMonitors(iDeviceID, pPacket, DF_VIEW_LOCATION,
                                                bMakeInternal);
}

bool CMessagingProtocolManagement::DistributeDeviceGPSSatellitesCount(int iDeviceID, int iCount,
                                                                      SBinaryPacketFields* pPacket,
                                                                      bool bMakeInternal) {
  if (m_pMonitorHandlers) m_pMonitorHandlers->HandleGPSSatellitesCount(iDeviceID, iCount);
  return DistributeDevicePacketToRemoteMonitors(iDeviceID, pPacket, DF_VIEW_LOCATION,
                                                bMakeInternal);
}

bool CMessagingProtocolManagement::DistributeDeviceSignalQuality(SBinaryPacketFields* pPacket,
                                                                 bool bMakeInternal) {
  // Unlike its neighbours this method has no separate report argument: the local monitors' data is
  // read from the packet itself, so a null packet has to be refused before anything else.
  if (!pPacket) return true;
  SSignalQualityPacket quality;
  // The device ID and quality are copied out before the packet is sent. The call below uses the
  // copied ID, and nothing has to read the packet once its sends have begun.
  quality.m_iDeviceID = static_cast<int32_t>(pPacket->m_dwDeviceID);
  quality.m_byQuality = pPacket->m_bySignalQuality;
  if (m_pMonitorHandlers) m_pMonitorHandlers->HandleSignalQualityData(quality);
  return DistributeDevicePacketToRemoteMonitors(quality.m_iDeviceID, pPacket, DF_VIEW_SIGNAL,
                                                bMakeInternal);
}

bool CMessagingProtocolManagement::DistributeDeviceWifiStatus(const SWifiStatusPacket& status,
                                                              SBinaryPacketFields* pPacket,
                                                              bool bMakeInternal) {
  if (m_pMonitorHandlers) m_pMonitorHandlers->HandleWifiStatus(status);
  return DistributeDevicePacketToRemoteMonitors(static_cast<int>(status.m_dwDeviceID), pPacket,
                                                DF_VIEW_SIGNAL, bMakeInternal);
}

bool CMessagingProtocolManagement::DistributeVisualMotionSensing(const SVisualMotionSensing& report,
                                                                 SBinaryPacketFields* pPacket,
                                                                 bool bMakeInternal) {
  if (m_pMonitorHandlers) m_pMonitorHandlers->HandleVisualMotionSensing(report);
  return DistributeDevicePacketToRemoteMonitors(static_cast<int>(report.m_dwDeviceID), pPacket,
                                                DF_VIEW_MOTION_SENSING, bMakeInternal);
}

bool CMessagingProtocolManagement::DistributeDeviceBatteryStatusReport(
    const SBatteryStatusReport& report, SBinaryPacketFields* pPacket, bool bMakeInternal) {
  if (m_pMonitorHandlers) m_pMonitorHandlers->HandleBatteryStatusReport(report);
  CStickyScope scope;
  CCaptureDeviceChannel* pDevice =
      m_pCaptureDeviceChannels
          ? m_pCaptureDeviceChannels->FindChannel(static_cast<int>(report.m_dwDeviceID), scope)
          : nullptr;
  // The channel found for the device takes the report before the packet goes out. A device without
  // a channel skips this step, but its report still reaches the local and the remote monitors.
  if (pDevice) pDevice->ApplyBatteryReport(report);
  return DistributeDevicePacketToRemoteMonitors(static_cast<int>(report.m_dwDeviceID), pPacket,
                                                DF_VIEW_BATTERY_STATUS, bMakeInternal);
}

// The packet itself goes only to the remote monitors. If the device belongs to this unit, the
// local monitors get a copy of its whole current status instead. For any other device they are
// told nothing here.
bool CMessagingProtocolManagement::DistributeRatesChangePacket(SBinaryPacketFields* pPacket,
                                                               bool bMakeInternal) {
  if (!pPacket) return true;
  const int iDeviceID = static_cast<int>(pPacket->m_dwDeviceID);
  CStickyPtr<ICaptureDeviceHandler> pHandler;
  if (m_pMonitorHandlers && FindLocalHandler(iDeviceID, pHandler))
    m_pMonitorHandlers->AcceptCaptureDeviceStatus(pHandler->CopyDeviceStatus());
  return DistributeDevicePacketToRemoteMonitors(iDeviceID, pPacket, DF_WATCH_VIDEO, bMakeInternal);
}

// ---- Packets and media to devices ------------------------------------------------------------

bool CMessagingProtocolManagement::SendPacketToRemoteDevice(SBinaryPacketFields& packet) {
  // A packet that has only its fields is turned into bytes first. Failing here returns false
  // before any count is set, so the caller still has an untouched packet. Past this line the
  // packet is always completed and the result is true, even when the device cannot be reached.
  if (!packet.m_pPacketBytes && !packet.CreatePacketFromItems()) return false;
  // The pool status is set before the count and the send because it decides what becomes of the
  // packet at its last completion, and that can come as soon as the send begins.
  packet.m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
  BeginTransports(packet, 1);
  CStickyScope deviceScope;
  CCaptureDeviceChannel* pDevice =
      m_pCaptureDeviceChannels
          ? m_pCaptureDeviceChannels->FindChannel(static_cast<int>(packet.m_dwDeviceID), deviceScope)
          : nullptr;
  CStickyScope contextScope;
  // The context stays null if there is no channel map, no channel for the device or no available
  // connection. All three cases meet in the else branch, which completes the planned send with
  // zero bytes and an error of -1.
  CMessagingConnnectionContext* pContext =
      pDevice ? pDevice->GetMostAvailableContext(contextScope) : nullptr;
  // The context completes the packet once whether or not it sends it.
  if (pContext) {
    (void)pContext->SendPacketWithHandler(&packet, &packet, false);
  } else {
    (void)packet.HandleTransportDone(packet.m_pPacketBytes, 0, -1);
  }
  return true;
}

// A device of this unit gets the packet by a direct call, any other device through its channel.
// The direct way does not need the packet's bytes to exist, while the remote one builds them if
// they are missing.
bool CMessagingProtocolManagement::SendPacketToDevice(SBinaryPacketFields* pPacket) {
  FUNC_STATE_ENTRY("MPM::SPTD");
  if (!pPacket) return false;
  CStickyPtr<ICaptureDeviceHandler> pHandler;
  if (FindLocalHandler(static_cast<int>(pPacket->m_dwDeviceID), pHandler)) {
    pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
    // The direct call counts as one send too, so a packet ends in the same way on both routes. The
    // completion comes after the handler has returned, which keeps the packet's contents in place
    // while the handler reads them.
    BeginTransports(*pPacket, 1);
    pHandler->HandleBinaryPacket(*pPacket);
    (void)pPacket->HandleTransportDone(pPacket->m_pPacketBytes, pPacket->m_iPacketLength, 0);
    return true;
  }
  return SendPacketToRemoteDevice(*pPacket);
}

// Works like SendPacketToDevice, with two differences: a packet without bytes is refused at once,
// and a local handler is given the decoded media instead of the packet. The packet must still be
// counted and completed, or it would never go back to the pool.
bool CMessagingProtocolManagement::DistributeMediaToDevice(const SMediaPacket& media,
                                                           SBinaryPacketFields* pPacket) {
  FUNC_STATE_ENTRY("MPM::DMTD");
  if (!pPacket || !pPacket->m_pPacketBytes) return false;
  CStickyPtr<ICaptureDeviceHandler> pHandler;
  if (FindLocalHandler(media.iDeviceID, pHandler)) {
    pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
    BeginTransports(*pPacket, 1);
    pHandler->HandleMediaPacket(media);
    (void)pPacket->HandleTransportDone(pPacket->m_pPacketBytes, pPacket->m_iPacketLength, 0);
    return true;
  }
  return SendPacketToRemoteDevice(*pPacket);
}

// ---- Packets along a chain of monitors -------------------------------------------------------

bool CMessagingProtocolManagement::SendDevicePacketToMonitor(CMonitorChannel* pChannel,
                                                             SBinaryPacketFields* pPacket) {
  // Null arguments and a failed send both return false, but only the failed send is reported to
  // the device handlers, because with a null argument nothing was attempted.
  if (!pChannel || !pPacket) return false;
  const bool bSent = pChannel->SendDevicePacketToMonitor(*pPacket);
  if (!bSent && m_pCaptureDeviceHandlers) m_pCaptureDeviceHandlers->HandlePacketSendFailure();
  return bSent;
}

// Takes the next hop off the packet's monitor list and passes the packet on. With the list {7, 9},
// 7 is removed and the packet goes over channel 7 carrying {9}; the unit that takes 9 finds the
// list empty and hands the packet to its own monitor 9.
bool CMessagingProtocolManagement::SendDevicePacketToMonitor(SBinaryPacketFields* pPacket,
                                                             bool& bReturnPacket) {
  FUNC_STATE_ENTRY("MPM::SDPTMC");
  if (!pPacket) return false;
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  if (pPacket->m_vMonitors.empty()) {
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning,
                                 L"Empty monitors list for device binary packet.",
                                 [](CXMLLogMessage&) {});
    return false;
  }
  // The ID is copied before the erase, which would otherwise destroy it. The removal is not undone
  // on a later failure, so a packet returned to the caller has already lost this hop.
  const uint32_t dwMonitorID = pPacket->m_vMonitors.front();
  pPacket->m_vMonitors.erase(pPacket->m_vMonitors.begin());
  if (pPacket->m_vMonitors.empty()) {
    // The chain ends here: the last hop was one of this unit's own monitors.
    if (m_pMonitorHandlers)
      (void)m_pMonitorHandlers->PassPacketToMonitor(static_cast<int>(dwMonitorID), *pPacket);
    return true;
  }
  CStickyScope scope;
  CMonitorChannel* pChannel =
      m_pMonitorChannels ? m_pMonitorChannels->FindMonitorChannel(dwMonitorID, scope) : nullptr;
  if (!pChannel) {
    CXMLLogMessage::SendIfWanted(
        pLogger.Get(), IBaseLogger::Warning,
        L"Failed to find monitor channel for device binary packet to monitor.",
        [&](CXMLLogMessage& message) {
          message.AddParameter(L"Type", static_cast<int>(pPacket->m_bptPacketType));
          message.AddParameter(L"Monitor-ID", static_cast<long long>(dwMonitorID));
        });
    return false;
  }
  // The monitor list has just changed, so bytes built from the earlier list no longer match the
  // fields. They are marked invalid and built anew, so that the next unit starts from the
  // shortened list.
  pPacket->m_bValid = false;
  if (!pPacket->CreatePacketFromItems()) {
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning,
                                 L"Failed to create device packet for monitor.",
                                 [&](CXMLLogMessage& message) {
                                   message.AddParameter(
                                       L"Type", static_cast<int>(pPacket->m_bptPacketType));
                                 });
    return false;
  }
  pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
  BeginTransports(*pPacket, 1);
  // bReturnPacket is cleared only here, once the packet is counted and about to be handed over,
  // and it stays false even if the send fails. On every earlier return it keeps the caller's
  // value, because the packet was not given to a send.
  bReturnPacket = false;
  return SendDevicePacketToMonitor(pChannel, pPacket);
}

bool CMessagingProtocolManagement::IsMonitorAvailableForPackets(const unsigned int* puIDs,
                                                                unsigned int uCount) {
  if (!puIDs || uCount == 0) return false;
  // A single ID is the end of the chain, a monitor of this unit, and needs no channel, so {9}
  // gives true without a lookup. For {7, 9} only the first hop, 7, is asked; what lies behind it
  // is not known here.
  if (uCount == 1) return true;
  CStickyScope scope;
  CMonitorChannel* pChannel =
      m_pMonitorChannels ? m_pMonitorChannels->FindMonitorChannel(puIDs[0], scope) : nullptr;
  return pChannel && pChannel->IsAvailableForDeviceDatagrams();
}

// ---- Figures ---------------------------------------------------------------------------------

void CMessagingProtocolManagement::SetMaxPacketDataSize(unsigned int uBytes) {
  // Sizes from 300 to 1300, both included, are accepted. Anything else, such as 299 or 1301, is
  // ignored without a message, and the hub and its agents keep the size they had.
  if (uBytes < 300 || uBytes > 1300) return;
  m_iMaxPacketDataSize.store(static_cast<int>(uBytes));
  if (m_pPlaybackAgents) m_pPlaybackAgents->SetMaxPacketDataSize(static_cast<int>(uBytes));
  if (m_pDownloadAgents) m_pDownloadAgents->SetMaxPacketDataSize(static_cast<int>(uBytes));
}

bool CMessagingProtocolManagement::CalculateLatency(int iDeviceID, unsigned long long ullSent,
                                                    unsigned long long ullCurrent,
                                                    long long& llLatency) {
  if (IsLocalDevice(iDeviceID)) {
    // The times are unsigned, so subtracting a later one would wrap: 990 - 1000 would become an
    // enormous latency instead of -10. Such a pair is refused and llLatency is not written.
    if (ullCurrent < ullSent) return false;
    llLatency = static_cast<long long>(ullCurrent - ullSent);
    return true;
  }
  CStickyScope scope;
  CCaptureDeviceChannel* pDevice =
      m_pCaptureDeviceChannels ? m_pCaptureDeviceChannels->FindChannel(iDeviceID, scope) : nullptr;
  // A remote device stamps its packets by another clock, so the two times can be compared only
  // once the common earth time has been obtained. Until then there is no answer, rather than one
  // that mixes two clocks.
  if (!pDevice || !m_pEarthTime || !m_pEarthTime->IsTimeObtained()) return false;
  return pDevice->GetLatency(ullSent, ullCurrent, llLatency);
}

// ---- Media -----------------------------------------------------------------------------------

namespace {

void CountTargets(const CStreamTargetsVector& vTargets, int& iLocal, int& iPeers, int& iGuests) {
  // The three counts are reset, so old values in the arguments do no harm. A target that is
  // neither a peer nor a guest counts as local: two peers, one guest and a recorder give 2, 1 and
  // 1.
  iLocal = iPeers = iGuests = 0;
  for (const SStreamTarget& target : vTargets) {
    if (target.m_eType == STT_MESSAGING_PEER) ++iPeers;
    else if (target.m_eType == STT_GUEST_MONITOR) ++iGuests;
    else ++iLocal;
  }
}

}  // namespace

void CMessagingProtocolManagement::HandleLocalRecordingConfigChange() {
  IScheduler* pScheduler = GetLocalStorageScheduler();
  if (!pScheduler) return;
  // The reference keeps the hub alive until the job is over, and is given back once: by the job
  // when it runs, by ReleaseHubJob if the job is dropped without running, or below if scheduling
  // fails. It is taken before Schedule because the job may run and release it at once on another
  // thread.
  AddRef();
  if (!pScheduler->Schedule(0, "recording config changed", nullptr, &RecordingConfigChangedTime, &ReleaseHubJob, this,
                            0))
    Release();
}

void CMessagingProtocolManagement::RecordingConfigChangedTime(IScheduler*, void* pContext, int, bool& bReschedule) {
  auto* pHub = static_cast<CMessagingProtocolManagement*>(pContext);
  bReschedule = false;
  // A hub that is shutting down does none of the work but must still give back the job's
  // reference, or it could never be destroyed.
  if (pHub->m_bReleasing.load()) {
    pHub->Release();
    return;
  }
  // The state of the storage is worked out first, and only then are the recorders and the two
  // histories told of the change. Each is held by a local reference during its call, so it cannot
  // disappear halfway if the hub drops it.
  pHub->AnalyzeStorageFunctionalState();
  if (CStickyPtr<IMediaRecordersCollection> pRecorders = pHub->m_pRecorders) pRecorders->HandleConfigurationChange();
  if (CStickyPtr<IRecordingHistory> pHistory = pHub->m_pLocationsHistory) pHistory->HandleConfigurationChange();
  if (CStickyPtr<IRecordingHistory> pHistory = pHub->m_pEventsHistory) pHistory->HandleConfigurationChange();
  // This has to stay the last statement. It may release the last reference, after which pHub must
  // not be touched.
  pHub->Release();
}

void CMessagingProtocolManagement::ReleaseHubJob(IScheduler*, void* pContext, int) {
  static_cast<CMessagingProtocolManagement*>(pContext)->Release();
}

bool CMessagingProtocolManagement::GetChannelRecordingStatus(int iDeviceID, ESourceChannelType eType, int iChannel,
                                                             bool bLocal, int& iRecorded, int& iReasons,
                                                             int& iLocalRecordingID) {
  // The outputs get their "not recorded" values before the first return, so they are defined on
  // failure too. A result of true means only that the recorders could be asked; whether the
  // channel is being recorded is in iRecorded, which is 0 or 1.
  iRecorded = 0;
  iReasons = 0;
  iLocalRecordingID = -1;
  CStickyPtr<IMediaRecordersCollection> pRecorders = m_pRecorders;
  if (!pRecorders) return false;
  int iID = -1;
  unsigned int uReasons = 0;
  if (pRecorders->GetChannelRecordingStatus(iDeviceID, eType, iChannel, iID, uReasons)) {
    iRecorded = 1;
    iReasons = static_cast<int>(uReasons);
  }
  // The recording ID is given out only when bLocal is set. Otherwise it stays -1, even for a
  // channel that is being recorded.
  if (bLocal) iLocalRecordingID = iID;
  return true;
}

// Serves this unit only: the stream takes the media first, then the local monitors get it. Nothing
// goes to peers or guests. Media of a source without a stream in the map is dropped with false.
bool CMessagingProtocolManagement::DistributeLocalDeviceMedia(const SMediaPacket& media) {
  FUNC_STATE_ENTRY("MPM::DLDM");
  if (m_bReleasing.load() || !m_pStreamingMap) return false;
  SStreamSource source;
  source.FromMediaPacket(media);
  CStickyScope scope;
  IMediaStream* pStream = m_pStreamingMap->GetMediaStream(source, scope);
  if (!pStream) return false;
  pStream->UpdateLocal(media);
  if (m_pMonitorHandlers) m_pMonitorHandlers->HandleMediaPacket(media);
  return true;
}

// ---- The broadcast route ---------------------------------------------------------------------

CMediaRoute::CMediaRoute() = default;
CMediaRoute::~CMediaRoute() = default;

// Drops the references to the stream, the channels and their contexts, so a cleared route keeps
// none of them alive. m_source is not reset: it is the null stream that makes a route unusable,
// and DistributeRemoteDeviceMedia tests for that.
void CMediaRoute::Clear() {
  m_pStream.Reset();
  m_vTargets.clear();
  m_iPeers = 0;
  m_iGuests = 0;
  m_vChannels.clear();
  m_vContexts.clear();
  m_vMissingChannels.clear();
  m_bLocalSource = false;
}

namespace {
// The media is turned into a source by the same conversion that filled the route, so like is
// compared with like. Device, channel type and channel index must all agree: audio channel 0 and
// video channel 0 of one device have different routes.
bool IsRouteOf(const SStreamSource& source, const SMediaPacket& media) {
  SStreamSource other;
  other.FromMediaPacket(media);
  return source.m_iDeviceID == other.m_iDeviceID && source.m_eChannelType == other.m_eChannelType &&
         source.m_iChannelIndex == other.m_iChannelIndex;
}
}  // namespace

// Does the lookups that sending a source's media needs once and keeps the results, so the
// fragments of a packet can share one route. The route is a picture of that moment: a target added
// later is not in it until it is resolved again.
bool CMessagingProtocolManagement::ResolveMediaRoute(const SMediaPacket& media, CMediaRoute& route) {
  FUNC_STATE_ENTRY("MPM::RMR");
  route.Clear();
  if (m_bReleasing.load() || !m_pStreamingMap) return false;
  route.m_source.FromMediaPacket(media);
  CStickyScope scope;
  IMediaStream* pStream = m_pStreamingMap->GetMediaStream(route.m_source, scope);
  if (!pStream) return false;
  // The scope holds the stream only until this method returns, while the route lives longer and so
  // takes a reference of its own.
  route.m_pStream.Reset(pStream);
  pStream->GetTargets(route.m_vTargets);
  int iLocal = 0;
  CountTargets(route.m_vTargets, iLocal, route.m_iPeers, route.m_iGuests);
  if (route.m_iPeers > 0) FindPeerChannels(route.m_vTargets, route.m_iPeers, route.m_vChannels,
                                           route.m_vMissingChannels);
  route.m_vContexts.reserve(route.m_vChannels.size());
  for (const auto& pChannel : route.m_vChannels) {
    CStickyScope scope;
    // One entry is added for each channel, even a null one, so that entry i of m_vContexts belongs
    // to entry i of m_vChannels. SendToRouteChannels pairs them by index, and leaving out a
    // channel without a connection would shift all those after it.
    route.m_vContexts.emplace_back(pChannel->GetPreferredConnectionContext(scope));
  }
  route.m_bLocalSource = IsLocalDevice(route.m_source.m_iDeviceID);
  return true;
}

bool CMessagingProtocolManagement::DistributeRemoteDeviceMedia(const SMediaPacket& media,
                                                               SBinaryPacketFields* pPacket) {
  FUNC_STATE_ENTRY("MPM::DRDM");
  if (m_bReleasing.load() || !m_pStreamingMap || !pPacket) return false;
  CMediaRoute route;
  // The route is resolved from this very media, so the source check in the other overload is bound
  // to match. That is what stops the two overloads from calling each other without end.
  if (!ResolveMediaRoute(media, route)) return false;
  return DistributeRemoteDeviceMedia(media, pPacket, route);
}

bool CMessagingProtocolManagement::DistributeRemoteDeviceMedia(const SMediaPacket& media,
                                                               SBinaryPacketFields* pPacket,
                                                               const CMediaRoute& route) {
  FUNC_STATE_ENTRY("MPM::DRDMR");
  if (m_bReleasing.load() || !pPacket) return false;
  // A fragment of another source finds its own route.
  if (!IsRouteOf(route.m_source, media)) return DistributeRemoteDeviceMedia(media, pPacket);
  IMediaStream* pStream = route.m_pStream.Get();
  // A stream the map has let go takes nothing more: nobody wants the source.
  if (!pStream || pStream->IsReleased()) return false;
  pPacket->m_bPayloadInline = true;
  pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
  // Built (payload copied in) before the stream sees it: a kept packet is
  // indexed by the fields of its bytes, and outlives the caller's buffer.
  if (!pPacket->m_bValid || !pPacket->m_pPacketBytes) (void)pPacket->AllocateMediaPacket(media);
  // Its sends are counted while the packet is still the caller's alone (no
  // stream keeps it yet, no send has begun), so without its mutex.
  pPacket->m_iOutstandingTransports = route.m_iPeers > 0 ? route.m_iPeers : 1;
  pPacket->m_bInTransport = true;
  // The stream gets the packet only when a peer or a guest is among the targets. With other
  // targets alone there is nobody to resend to, and the packet goes straight to its completion.
  if (route.m_iPeers > 0 || route.m_iGuests > 0) {
    bool bKept = false;
    if (route.m_bLocalSource) {
      // This unit's own timestamps are the map's: the key needs no lookup.
      SMediaPacketTimeID key;
      key.m_ullLocalTimestamp = media.ullTimestamp;
      key.m_dwPacketIndex = static_cast<uint32_t>(media.iPacketNumber);
      key.m_iChannelIndex = media.iChannel;
      key.m_iDeviceID = media.iDeviceID;
      key.m_eChannelType = media.eChannelType;
      bKept = pStream->UpdateOwnFragment(media, pPacket, key);
    } else {
      bKept = pStream->Update(media, pPacket, nullptr);
    }
    // The status was set to send-once above and changes only if the stream has kept the packet.
    // This must happen before the first send: a completion that still found send-once could return
    // to the pool a packet the stream holds for resending.
    if (bKept) pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_RESERVE);
    // The guests read the caller's media, not the packet the sends own.
    if (route.m_iGuests > 0) DistributeGuestDeviceMedia(media, pStream, route.m_vTargets);
  }
  if (route.m_iPeers > 0) {
    // A false result here comes with the packet already completed, so this method must only leave.
    // Completing it again would take away a count that no longer exists.
    if (!BeginRouteSends(pPacket, route.m_iPeers)) return false;
    LogMissingChannels(route.m_vMissingChannels);
    SendToRouteChannels(pPacket, route);
    return true;
  }
  (void)pPacket->HandleTransportDone(nullptr, 0, 0);
  return true;
}

// The last check before the sends, shared by both media paths. The caller has already set the
// count to iPeerCount. True means that bytes are there and the sends may begin; false means that
// the packet has been settled here.
bool CMessagingProtocolManagement::BeginRouteSends(SBinaryPacketFields* pPacket, int iPeerCount) {
  if (m_bReleasing.load()) {
    // No send has begun yet, so the count can be replaced by one and completed once, whatever
    // number of peers was planned.
    CompleteUnsent(*pPacket);
    return false;
  }
  if (pPacket->m_pPacketBytes && pPacket->m_iPacketLength > 0) return true;
  // The logger is fetched only to log: a packet sent costs no lookup for it.
  CXMLLogMessage::SendIfWanted(GetLogger().Get(), IBaseLogger::Warning, L"Missing packet data",
                               [](CXMLLogMessage&) {});
  // Here the count set by the caller still stands, so each planned send has to be completed: three
  // peers need three completions. Fewer would leave the packet in transport for good.
  for (int i = 0; i < iPeerCount; ++i) (void)pPacket->HandleTransportDone(nullptr, 0, 0);
  return false;
}

void CMessagingProtocolManagement::SendToRouteChannels(SBinaryPacketFields* pPacket, const CMediaRoute& route) {
  // Peers without a channel are settled first. With 4 peers and 3 channels one count is completed
  // and three remain, which keep the packet alive until the loop has used them. If no channel was
  // found, the packet may end on this line, and the loop below does not run.
  CompleteUnusedSends(*pPacket, route.m_iPeers - static_cast<int>(route.m_vChannels.size()));
  int iFailed = 0;
  // A failed send does not stop the others. The failures are only counted, so one broken
  // connection costs its own peer the packet and nobody else.
  for (size_t i = 0; i < route.m_vChannels.size(); ++i)
    if (!route.m_vChannels[i]->SendDevicePacketOver(*pPacket, route.m_vContexts[i].Get())) ++iFailed;
  // The handlers hear of every failure, after the sends.
  if (iFailed > 0 && m_pCaptureDeviceHandlers) m_pCaptureDeviceHandlers->HandlePacketSendFailures(iFailed);
}

// The same sequence as for a route, but with the caller's target list and the channels looked up
// for this one packet. iPeerCount must be the number of sends to account for, since both the
// transport count and the number of unused sends are worked out from it.
bool CMessagingProtocolManagement::DistributeVRXRemoteDeviceMedia(
    const SMediaPacket& media, SBinaryPacketFields* pPacket, const CStreamTargetsVector& vTargets,
    int iPeerCount) {
  FUNC_STATE_ENTRY("MPM::DVRDM");
  if (!pPacket || iPeerCount <= 0) return false;
  if (!BeginPeerSends(media, pPacket, iPeerCount)) return false;
  // The channels are found before the first send: once a send has started
  // the packet may complete on another thread and must not be read again.
  std::vector<CStickyPtr<CMonitorChannel>> vChannels;
  std::vector<uint32_t> vMissing;
  FindPeerChannels(vTargets, iPeerCount, vChannels, vMissing);
  LogMissingChannels(vMissing);
  SendToPeerChannels(pPacket, iPeerCount, vChannels);
  return true;
}

bool CMessagingProtocolManagement::BeginPeerSends(const SMediaPacket& media, SBinaryPacketFields* pPacket,
                                                  int iPeerCount) {
  // During a release neither bytes nor a count are prepared, because BeginRouteSends sees the same
  // flag and settles the packet with a count of its own. A failed allocation is not checked here
  // either: it leaves the packet without bytes, which BeginRouteSends also handles.
  if (!m_bReleasing.load()) {
    if (!pPacket->m_pPacketBytes) (void)pPacket->AllocateMediaPacket(media);
    BeginTransports(*pPacket, iPeerCount);
  }
  return BeginRouteSends(pPacket, iPeerCount);
}

void CMessagingProtocolManagement::FindPeerChannels(const CStreamTargetsVector& vTargets, int iPeerCount,
                                                    std::vector<CStickyPtr<CMonitorChannel>>& vChannels,
                                                    std::vector<uint32_t>& vMissing) {
  if (m_pMonitorChannels) {
    m_pMonitorChannels->FindPeerChannels(vTargets, iPeerCount, vChannels, vMissing);
    return;
  }
  // Without a channel map each peer is reported as missing, up to iPeerCount. vChannels gets no
  // entries, so the callers log these IDs and complete all the planned sends as unused.
  for (const SStreamTarget& target : vTargets) {
    if (target.m_eType != STT_MESSAGING_PEER) continue;
    if (static_cast<int>(vMissing.size()) >= iPeerCount) break;
    vMissing.push_back(target.m_dwID);
  }
}

void CMessagingProtocolManagement::LogMissingChannels(const std::vector<uint32_t>& vMissing) {
  if (vMissing.empty()) return;
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  for (uint32_t dwID : vMissing) {
    CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, L"Missing monitor channel",
                                 [&](CXMLLogMessage& message) {
                                   message.AddParameter(L"Monitor-ID", static_cast<long long>(dwID));
                                 });
  }
}

void CMessagingProtocolManagement::SendToPeerChannels(
    SBinaryPacketFields* pPacket, int iPeerCount, const std::vector<CStickyPtr<CMonitorChannel>>& vChannels) {
  // vChannels may hold at most iPeerCount entries. A longer list would make the difference
  // negative, which completes nothing, and the loop would then send more often than the packet was
  // counted for.
  CompleteUnusedSends(*pPacket, iPeerCount - static_cast<int>(vChannels.size()));
  int iFailed = 0;
  // Each channel picks the connection for its own send here, whereas a route brings contexts
  // chosen beforehand.
  for (const auto& pChannel : vChannels)
    if (!pChannel->SendDevicePacketToMonitor(*pPacket)) ++iFailed;
  // The handlers hear of every failure, after the sends.
  if (iFailed > 0 && m_pCaptureDeviceHandlers) m_pCaptureDeviceHandlers->HandlePacketSendFailures(iFailed);
}

void CMessagingProtocolManagement::DistributeSequentiallyRequestedDeviceMedia(
    IMediaStream* pStream, const SMediaPacket& media, const CStreamTargetsVector& vTargets) {
  int iLocal = 0, iPeers = 0, iGuests = 0;
  CountTargets(vTargets, iLocal, iPeers, iGuests);
  // The handlers are called once however many local targets there are: three local targets still
  // mean one call, and the handlers share the media out among themselves. Peers are counted but
  // get nothing from this method, which has no packet to send.
  if (iLocal > 0 && m_pMonitorHandlers) m_pMonitorHandlers->HandleMediaPacket(media);
  if (iGuests > 0) DistributeGuestDeviceMedia(media, pStream, vTargets);
}

void CMessagingProtocolManagement::DistributeGuestDeviceMedia(const SMediaPacket& media,
                                                              IMediaStream* pStream,
                                                              const CStreamTargetsVector& vTargets) {
  FUNC_STATE_ENTRY("MPM::DGDM");
  if (m_bReleasing.load()) return;
  // The local reference keeps the guest channels alive during the call, even if the hub drops its
  // own meanwhile. Without guest channels the media is left out silently.
  if (CStickyPtr<IGuestMonitorChannels> pGuests = m_pGuestChannels)
    pGuests->DistributeMedia(media, pStream, vTargets);
}

// ---- Queue figures ---------------------------------------------------------------------------

namespace {

// The connection contexts of the messaging-peer targets, referenced.
void PeerContexts(CMonitorChannelsMap* pMonitors, const CStreamTargetsVector& vTargets,
                  std::vector<CStickyPtr<CMessagingConnnectionContext>>& vContexts) {
  if (!pMonitors) return;
  // Contexts are added to what the list already holds, without a search for duplicates. A peer
  // that takes both the audio and the video of a device therefore appears twice, which does no
  // harm because the callers only look for the largest value.
  for (const SStreamTarget& target : vTargets) {
    if (target.m_eType != STT_MESSAGING_PEER) continue;
    CStickyScope scope;
    CMonitorChannel* pChannel = pMonitors->FindMonitorChannel(target.m_dwID, scope);
    if (!pChannel) continue;
    CStickyScope contextScope;
    CMessagingConnnectionContext* pContext = pChannel->GetConnectionContext(contextScope);
    if (pContext) vContexts.emplace_back(pContext);
  }
}

long long LongestDelayMicroseconds(
    const std::vector<CStickyPtr<CMessagingConnnectionContext>>& vContexts) {
  // Each context reports the shortest delay among its queues, and the longest of these is the
  // result: 40, 90 and 10 give 90. The comparison is made in raw timer units, so only the winner
  // is converted to microseconds. Negative values never exceed the starting 0.
  long long llLongest = 0;
  for (const auto& pContext : vContexts) {
    const long long llDelay = pContext->GetShortestOutputQueueDelayTime();
    if (llDelay > llLongest) llLongest = llDelay;
  }
  return llLongest ? CPreciseTimer::GetRawTimeInMicroseconds(llLongest) : 0;
}

}  // namespace

void CMessagingProtocolManagement::GetDevicePeerContexts(
    int iDeviceID, std::vector<CStickyPtr<CMessagingConnnectionContext>>& vContexts) {
  if (!m_pStreamingMap) return;
  std::vector<SStreamSource> vSources;
  m_pStreamingMap->GetDeviceStreamSources(iDeviceID, vSources);
  for (const SStreamSource& source : vSources) {
    CStickyScope scope;
    IMediaStream* pStream = m_pStreamingMap->GetMediaStream(source, scope);
    // The stream may have left the map between the listing of the sources and this lookup. It is
    // then passed over, and the device's other streams still count.
    if (!pStream) continue;
    CStreamTargetsVector vTargets;
    pStream->GetTargets(vTargets);
    PeerContexts(m_pMonitorChannels.get(), vTargets, vContexts);
  }
}

// Looks only at the peers of the stream this media belongs to, while the two methods after it
// cover all streams of a device. Zero stands both for no delay and for no stream or no connected
// peer.
unsigned long long CMessagingProtocolManagement::GetMediaPacketLongestRemoteQueueDelayMicroseconds(
    const SMediaPacket& media) {
  if (!m_pStreamingMap) return 0;
  SStreamSource source;
  source.FromMediaPacket(media);
  CStickyScope scope;
  IMediaStream* pStream = m_pStreamingMap->GetMediaStream(source, scope);
  if (!pStream) return 0;
  CStreamTargetsVector vTargets;
  pStream->GetTargets(vTargets);
  std::vector<CStickyPtr<CMessagingConnnectionContext>> vContexts;
  PeerContexts(m_pMonitorChannels.get(), vTargets, vContexts);
  const long long llDelay = LongestDelayMicroseconds(vContexts);
  // The test comes before the cast because a negative value would turn into a huge unsigned delay.
  return llDelay > 0 ? static_cast<unsigned long long>(llDelay) : 0;
}

long long CMessagingProtocolManagement::GetDevicePacketsLongestRemoteQueueDelayMicroseconds(
    int iDeviceID) {
  std::vector<CStickyPtr<CMessagingConnnectionContext>> vContexts;
  GetDevicePeerContexts(iDeviceID, vContexts);
  return LongestDelayMicroseconds(vContexts);
}

double CMessagingProtocolManagement::GetDeviceWorstRemoteQueueSaturation(int iDeviceID) {
  std::vector<CStickyPtr<CMessagingConnnectionContext>> vContexts;
  GetDevicePeerContexts(iDeviceID, vContexts);
  // The result stays at -1.0 when the device has no connected peers, which lets the caller tell
  // "no queue" from a queue whose saturation is 0.0.
  double dWorst = -1.0;
  for (const auto& pContext : vContexts) {
    const double dSaturation = pContext->GetAverageQueueSaturation();
    if (dSaturation > dWorst) dWorst = dSaturation;
  }
  return dWorst;
}

// ---- Stream figures --------------------------------------------------------------------------

int CMessagingProtocolManagement::CountMediaStreamTargets(int iDeviceID, ESourceChannelType eType,
                                                          int iChannelIndex, int& iTargetCount,
                                                          int& iRemoteCount) {
  // Both outputs are zeroed before the early returns, so a missing map or an unknown source reads
  // as no targets. With one recording, two peers and one guest, iTargetCount becomes 4 and
  // iRemoteCount 3, as recordings do not count as remote.
  iTargetCount = iRemoteCount = 0;
  if (!m_pStreamingMap) return 0;
  SStreamSource source;
  source.m_iDeviceID = iDeviceID;
  source.m_eChannelType = eType;
  source.m_iChannelIndex = iChannelIndex;
  int iRecording = 0, iPeers = 0, iGuests = 0;
  if (!m_pStreamingMap->CountTargets(source, iRecording, iPeers, iGuests)) return 0;
  iTargetCount = iRecording + iPeers + iGuests;
  iRemoteCount = iPeers + iGuests;
  return iTargetCount + iRemoteCount;
}

// Gives a rough number of packets per second, worked out from the device's status and not from
// measured traffic. An unknown device or another channel type gives 0.
int CMessagingProtocolManagement::EstimatePacketRate(const SStreamSource& source) {
  CCaptureDeviceStatus status;
  if (!GetDeviceStatus(source.m_iDeviceID, status)) return 0;
  const int iChannel = source.m_iChannelIndex;
  switch (source.m_eChannelType) {
    case SCT_AUDIO:
      // Reckons one packet for 1024 samples: a rate of 48000 gives 46, with the rest cut off.
      return status.GetAudioChannelSampleRate(iChannel) >> 10;
    case SCT_SERIAL_PORT: {
      const int iMaxPacket = status.m_iMaxPacketDataSize;
      // Guards the division below against a packet size of zero and answers with the same minimum
      // of 10 that applies to slow ports.
      if (iMaxPacket < 1) return 10;
      // The baud rate is divided by the bits of a full packet. 115200 baud with packets of 1200
      // bytes gives 115200 / 9600 = 12. At 9600 baud the result is 1, which is raised to 10.
      const int iRate = status.GetSerialPortBaudRate(iChannel) / (8 * iMaxPacket);
      return iRate < 10 ? 10 : iRate;
    }
    case SCT_VIDEO:
      // Reckons one packet for each frame plus one for every 8192 bits, that is 1024 bytes, of the
      // stream. 25 frames per second at 2000000 bits per second give 25 + 244 = 269.
      return status.GetVideoFrameRate(iChannel, MSD_BROADCAST) +
             (status.GetVideoBitrate(iChannel, MSD_BROADCAST) >> 13);
    default:
      return 0;
  }
}

EMediaCodec CMessagingProtocolManagement::GetCodec(const SStreamSource& source) {
  CCaptureDeviceStatus status;
  if (!GetDeviceStatus(source.m_iDeviceID, status)) return MEDIA_CODEC_UNDEFINED;
  // Only video and audio channels have a codec. Other channel types get the same undefined value
  // as a device whose status is not known, so the caller cannot tell the two apart.
  if (source.m_eChannelType == SCT_VIDEO) return status.GetVideoCodec(source.m_iChannelIndex);
  if (source.m_eChannelType == SCT_AUDIO) return status.GetAudioCodec(source.m_iChannelIndex);
  return MEDIA_CODEC_UNDEFINED;
}

CStickyPtr<IMediaDownload> CMessagingProtocolManagement::CreateMediaDownloadAgent(const SMediaDownloadsArea& area,
                                                                                  IMediaDownloadOwner* pOwner) {
  // pMakers is a plain pointer obtained from the agents, so this local reference must live until
  // the download has been created. If either step finds nothing, the caller gets an empty pointer
  // and has to test for it.
  CStickyPtr<IFileTransferAgents> pAgents = m_pDownloadAgents;
  IMediaDownloadAgents* pMakers = pAgents ? pAgents->GetMediaDownloadAgents() : nullptr;
  return pMakers ? pMakers->CreateMediaDownloadAgent(area, pOwner) : CStickyPtr<IMediaDownload>();
}
