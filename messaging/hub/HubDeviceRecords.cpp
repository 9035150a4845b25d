// Device record messages: the configuration, status, rules, status
// extension and events of remote devices as their connections deliver them,
// the records of this unit's own device as its behaviour publishes them,
// and the queries on any device's records.
//
// A record is mirrored only from one of its device's own connections, and
// never onto this unit's own device from a peer. Texts reach monitor
// channels through the monitor registry, which checks each monitor's level
// for the device (this unit's own device included).

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/MessagingConnectionContext.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

// The value monitors' texts are sent with.
constexpr unsigned int RECORD_SEND_FLAGS = 4;

const char g_szFlushEventJob[] = "flush event";

}  // namespace

// ---- Messages of remote devices --------------------------------------------------------------

void CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage(
    CMessagingConnnectionContext* pContext, SConnectionChannelContext* pChannel) {
  // Builds a candidate channel from the message, checks it, strips its passwords and offers it to
  // the registry. Only a channel the registry accepts leads on to the connected event, the monitor
  // handlers and the monitor channels.
  FUNC_STATE_ENTRY("MPM::HCDCM");
  if (!pContext || !m_pCaptureDeviceChannels || !m_pAccessTables) return;
  CEasyXMLNode xnNode = pContext->GetMessageChildNode(pChannel);
  if (!xnNode.IsValid()) return;
  // The candidate stays outside the registry until AcceptNewCaptureDeviceChannel, so each early
  // return before that call drops it without touching a device already registered.
  CStickyPtr<CCaptureDeviceChannel> pNew(new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>());
  pNew->AddConnectionContext(pContext);
  if (!pNew->SetConfiguration(xnNode)) return;
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  pNew->SetLogger(pLogger.Get());
  pNew->SetEarthTime(m_pEarthTime.Get());
  // The identifier comes out of the parsed configuration, so it can be read only after
  // SetConfiguration has succeeded. Valid identifiers start at 1; 0 and negative values end in the
  // warning below.
  const int iDeviceID = pNew->GetDeviceID();
  if (iDeviceID < 1) {
    if (mu::IsLoggerAccepting(pLogger.Get(), IBaseLogger::Warning)) {
      CXMLLogMessage message(L"Invalid device identifier");
      message.AddParameter(L"Device ID", iDeviceID);
      message.Send(pLogger.Get(), IBaseLogger::Warning);
    }
    return;
  }
  if (IsLocalDevice(iDeviceID)) {
    if (mu::IsLoggerAccepting(pLogger.Get(), IBaseLogger::Warning)) {
      CXMLLogMessage message(L"Handling config for a local device");
      message.AddParameter(L"Device ID", iDeviceID);
      message.Send(pLogger.Get(), IBaseLogger::Warning);
    }
    return;
  }
  // This is a copy taken while the device password is still in it, because AcceptDevice needs that
  // password. Clearing passwords has to stay after that check.
  CCaptureDeviceConfiguration config = pNew->CopyDeviceConfig();
  // The password is checked only on connections this unit accepted. For a connection opened from
  // here the first operand is false and AcceptDevice is not called.
  if (pContext->IsAccepted() && !m_pAccessTables->AcceptDevice(iDeviceID, config.m_wsDevicePassword)) {
    if (mu::IsLoggerAccepting(pLogger.Get(), IBaseLogger::Warning)) {
      CXMLLogMessage message(L"Device Rejection (internal permissions)");
      message.AddParameter(L"Device ID", iDeviceID);
      pContext->AppendMinimalConnectionParameters(message);
      message.Send(pLogger.Get(), IBaseLogger::Warning);
    }
    return;
  }
  // Passwords stay with the device that sent them, whichever side opened
  // the connection: neither the registry nor any monitor sees them.
  (void)config.ClearPasswords();
  // Clearing the copy leaves the channel's own configuration as it was, so the cleared copy is
  // written back. This must happen before the registry takes the channel, or the passwords would
  // be registered with it.
  pNew->SetConfiguration(config);
  bool bNewContext = true;
  bool bNewDevice = true;
  // After a refusal nothing has been announced: no event, no handler call and no text to monitors.
  if (!m_pCaptureDeviceChannels->AcceptNewCaptureDeviceChannel(pNew.Get(), pContext, bNewContext,
                                                               bNewDevice))
    return;
  if (mu::IsLoggerAccepting(pLogger.Get(), IBaseLogger::Status)) {
    CXMLLogMessage message(L"Found Capture Device");
    message.AddParameter(L"ID", iDeviceID);
    message.Send(pLogger.Get(), IBaseLogger::Status);
  }
  // A further configuration of a device already known raises no connected event; it only reaches
  // the handlers and monitors below. The event itself goes to ApplyCaptureDeviceEvent, which sends
  // nothing to monitor channels, so those learn of the device from the configuration text.
  if (bNewDevice) {
    SCaptureDeviceEvent event;
    event.m_eType = SCaptureDeviceEvent::EVT_DEVICE_CONNECTED;
    event.m_iDeviceID = iDeviceID;
    ApplyCaptureDeviceEvent(event);
  }
  // Handlers are served before the sharing test, so they also receive devices that are not passed
  // on to monitor channels.
  if (m_pMonitorHandlers) m_pMonitorHandlers->AcceptCaptureDeviceConfiguration(config);
  // An accepted connection always passes. One opened from here passes only when sharing among
  // servers is on; with sharing off the method ends at this point.
  if (!pContext->IsAccepted() && !m_bShareDevicesAmongServers.load()) return;
  CStickyScope scope;
  // Looks the device up again rather than using pNew, so the text is sent for whichever channel
  // the registry now holds under this identifier. The result is null if the device has gone
  // meanwhile, and then nothing is sent.
  CCaptureDeviceChannel* pDevice = m_pCaptureDeviceChannels->FindChannel(iDeviceID, scope);
  std::string sText;
  // The text is generated from the cleared configuration. Forwarding the received text, as the
  // other handlers do, would pass on the passwords it arrived with.
  if (pDevice && m_pMonitorChannels && CreateXMLMessageString(config, sText))
    (void)m_pMonitorChannels->SendMessageToMonitors(sText.data(), static_cast<int>(sText.size()),
                                                    pDevice, RECORD_SEND_FLAGS);
}

namespace {

// Forwards the received text to the monitors that may see the device.
void ForwardReceivedText(CMonitorChannelsMap* pMonitors, CMessagingConnnectionContext& context,
                         SConnectionChannelContext* pChannel, CCaptureDeviceChannel* pDevice) {
  // Both pointers may be null, which lets callers pass the monitor registry without testing it
  // first.
  if (!pMonitors || !pDevice) return;
  // Monitors get the message as it was received, not a text rebuilt from the parsed record.
  const std::string& sText = context.GetXMLMessageText(pChannel);
  if (sText.empty()) return;
  (void)pMonitors->SendMessageToMonitors(sText.data(), static_cast<int>(sText.size()), pDevice,
                                         RECORD_SEND_FLAGS);
}

// The device channel the scope holds after a mirrored record.
CCaptureDeviceChannel* ScopedDevice(CStickyScope& scope) {
  // Yields null when the scope is empty or holds an object of another type, so callers must test
  // the result. The pointer is meant for use only while the caller's scope still holds the object.
  return dynamic_cast<CCaptureDeviceChannel*>(scope.Get());
}

}  // namespace

// The registry checks the connection and stores the record, then hands back the channel through
// the scope. The status is read from that channel, so local users see what was stored, while
// monitors get the received text.
void CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage(
    CMessagingConnnectionContext* pContext, SConnectionChannelContext* pChannel) {
  FUNC_STATE_ENTRY("MPM::HCDSM");
  if (!pContext || !m_pCaptureDeviceChannels) return;
  CEasyXMLNode xnNode = pContext->GetMessageChildNode(pChannel);
  if (!xnNode.IsValid()) return;
  CStickyScope scope;
  if (!m_pCaptureDeviceChannels->AcceptCaptureDeviceStatus(pContext, xnNode, scope, nullptr)) return;
  CCaptureDeviceChannel* pDevice = ScopedDevice(scope);
  if (!pDevice) return;
  // One copy serves both the hub's own processing and the handlers, so the two act on the same
  // status even if another message updates the channel in between.
  const CCaptureDeviceStatus status = pDevice->CopyDeviceStatus();
  ApplyCaptureDeviceStatus(status, false);
  if (m_pMonitorHandlers) m_pMonitorHandlers->AcceptCaptureDeviceStatus(status);
  // The same sharing rule as for configurations: a status from a connection opened here goes on to
  // monitors only with sharing on. The handlers have already had it by then.
  if (pContext->IsAccepted() || m_bShareDevicesAmongServers.load())
    ForwardReceivedText(m_pMonitorChannels.get(), *pContext, pChannel, pDevice);
}

// Works like the status handler, but the hub applies nothing of its own: the registry stores the
// rules, the handlers get a copy read back from the channel, and the received text goes to
// monitors. A record the registry refuses ends the method before any of them hears of it.
void CMessagingProtocolManagement::HandleCaptureDeviceRulesMessage(
    CMessagingConnnectionContext* pContext, SConnectionChannelContext* pChannel) {
  FUNC_STATE_ENTRY("MPM::HCDRM");
  if (!pContext || !m_pCaptureDeviceChannels) return;
  CEasyXMLNode xnNode = pContext->GetMessageChildNode(pChannel);
  if (!xnNode.IsValid()) return;
  CStickyScope scope;
  if (!m_pCaptureDeviceChannels->AcceptCaptureDeviceRules(pContext, xnNode, scope, nullptr)) return;
  CCaptureDeviceChannel* pDevice = ScopedDevice(scope);
  if (!pDevice) return;
  if (m_pMonitorHandlers) m_pMonitorHandlers->AcceptCaptureDeviceRules(pDevice->CopyDeviceRules());
  ForwardReceivedText(m_pMonitorChannels.get(), *pContext, pChannel, pDevice);
}

// Follows the same steps as the rules: store through the registry, read the stored extension back
// for the handlers, then forward the received text. The scope has to live to the end of the
// method, because pDevice is used until the last call.
void CMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage(
    CMessagingConnnectionContext* pContext, SConnectionChannelContext* pChannel) {
  FUNC_STATE_ENTRY("MPM::HCDSEM");
  if (!pContext || !m_pCaptureDeviceChannels) return;
  CEasyXMLNode xnNode = pContext->GetMessageChildNode(pChannel);
  if (!xnNode.IsValid()) return;
  CStickyScope scope;
  if (!m_pCaptureDeviceChannels->AcceptCaptureDeviceStatusExtension(pContext, xnNode, scope, nullptr))
    return;
  CCaptureDeviceChannel* pDevice = ScopedDevice(scope);
  if (!pDevice) return;
  if (m_pMonitorHandlers)
    m_pMonitorHandlers->AcceptCaptureDeviceStatusExtension(pDevice->CopyDeviceStatusExtension());
  ForwardReceivedText(m_pMonitorChannels.get(), *pContext, pChannel, pDevice);
}

// An event takes one of two paths. For a registered device it must come over one of that device's
// connections, and it then updates the channel, the hub and the monitors. Without a registered
// channel only an oversleep event is applied; other events are logged and dropped.
void CMessagingProtocolManagement::HandleCaptureDeviceEvent(CMessagingConnnectionContext* pContext,
                                                            SConnectionChannelContext* pChannel) {
  FUNC_STATE_ENTRY("MPM::HCDE");
  if (!pContext || !m_pCaptureDeviceChannels) return;
  CEasyXMLNode xnNode = pContext->GetMessageChildNode(pChannel);
  int iDeviceID = 0;
  // A message without a readable device identifier is dropped without a log entry, since the
  // warnings below report by identifier.
  if (!xnNode.IsValid() || !xnNode.GetAttributeValue(L"vrx:DeviceID", iDeviceID)) return;
  SCaptureDeviceEvent event;
  if (!event.FromXML(xnNode)) return;
  // The identifier used for the lookup also overwrites whatever FromXML put into the event, so the
  // check and all later users of the event refer to the same device.
  event.m_iDeviceID = iDeviceID;
  CStickyPtr<IXMLLogger> pLogger = GetLogger();
  // This only writes the warning; it does not end the handler, so callers return themselves. It
  // captures locals by reference and must not be kept beyond this call.
  auto reject = [&](const wchar_t* wszWhy) {
    if (!mu::IsLoggerAccepting(pLogger.Get(), IBaseLogger::Warning)) return;
    CXMLLogMessage message(wszWhy);
    message.AddParameter(L"Device ID", iDeviceID);
    message.AddParameter(L"Event Type", static_cast<int>(event.m_eType));
    pContext->AppendMinimalConnectionParameters(message);
    message.Send(pLogger.Get(), IBaseLogger::Warning);
  };
  CStickyScope scope;
  CCaptureDeviceChannel* pDevice = m_pCaptureDeviceChannels->FindChannel(iDeviceID, scope);
  if (pDevice) {
    // A registered device is not enough: if device 7 is connected through one peer, an event for
    // device 7 arriving from a different connection is rejected here.
    if (!pDevice->IsDeviceContext(pContext)) {
      reject(L"Event rejected because of no device context");
      return;
    }
    // The channel's own state is updated first, so streams, histories, handlers and monitors are
    // told of the event after the channel already reflects it.
    pDevice->ApplyEvent(event);
    ApplyCaptureDeviceEvent(event);
    ForwardReceivedText(m_pMonitorChannels.get(), *pContext, pChannel, pDevice);
    return;
  }
  // A peer speaks for this unit's own device in no event.
  if (event.m_eType == SCaptureDeviceEvent::EVT_DEVICE_OVERSLEEP && !IsLocalDevice(iDeviceID)) {
    // Example: with device 7 not registered, an oversleep event for 7 is applied here, while a
    // connected event for 7 falls through to the rejection below.
    ApplyCaptureDeviceEvent(event);
    return;
  }
  reject(L"Event rejected because device is offline");
}

// ---- Events ---------------------------------------------------------------------------------

void CMessagingProtocolManagement::ApplyCaptureDeviceEvent(const SCaptureDeviceEvent& event) {
  // Common point for remote events and this unit's own: it tells the streams, logs to the
  // recording history and informs the handlers. It sends nothing to monitor channels; callers that
  // want that do it themselves.
  FUNC_STATE_ENTRY("MPM::ACDE");
  if (CStickyPtr<IStreamingMap> pStreams = m_pStreamingMap) pStreams->ApplyCaptureDeviceEvent(event);
  CStickyPtr<IMediaRecordersCollection> pRecorders = m_pRecorders;
  if (pRecorders && pRecorders->IsRecordingEvents()) {
    // The flag is read once, and LogEvent receives its inverse: with local storage on, it is told
    // false and the file write is left to the job scheduled below.
    const bool bLocalStorage = m_bLocalStorageCommands.load();
    if (CStickyPtr<IRecordingHistory> pHistory = GetRecordingEventsHistory(event.m_iDeviceID))
      pHistory->LogEvent(event, !bLocalStorage);
    CStickyPtr<IScheduler> pStorage;
    {
      // The lock covers only copying the pointer. Schedule runs after it is released, so the mutex
      // is not held during a call into the scheduler.
      CMutexProtection lock(m_mtxLocalStorage);
      pStorage = m_pLocalStorageScheduler;
    }
    // With local storage the file is written on its own thread.
    if (pStorage &&
        !pStorage->Schedule(0, g_szFlushEventJob, nullptr, &TimeToWriteEventToFile, nullptr, this,
                            event.m_iDeviceID))
      CXMLLogMessage::SendSevereText(GetLogger().Get(), IBaseLogger::Error,
                                     L"Failed to schedule the event's file write");
  }
  // This stands outside the recording branch, so handlers get the event when events are not
  // recorded and also when scheduling the write failed.
  if (m_pMonitorHandlers) m_pMonitorHandlers->HandleDeviceEvent(event);
}

// Picks the history an event belongs to. A remote device has its own only when recorders keep
// separate device folders and its channel is registered; this unit's own device and all remaining
// cases use the shared history. Logging and flushing both choose through here.
CStickyPtr<IRecordingHistory> CMessagingProtocolManagement::GetRecordingEventsHistory(int iDeviceID) {
  CStickyPtr<IMediaRecordersCollection> pRecorders = m_pRecorders;
  const bool bDeviceFolders = pRecorders && pRecorders->HasSeparateDeviceFolders();
  if (bDeviceFolders && !IsLocalDevice(iDeviceID) && m_pCaptureDeviceChannels) {
    CStickyScope scope;
    if (CCaptureDeviceChannel* pChannel = m_pCaptureDeviceChannels->FindChannel(iDeviceID, scope)) {
      // Starts out null and is returned as the creating call left it, with no fallback to the
      // shared history. Callers therefore test the result before using it.
      CStickyPtr<IRecordingHistory> pHistory;
      bool bCreated = false;
      (void)pChannel->GetOrCreateEventsHistory(m_pServicesFactory, this, pHistory, bCreated);
      return pHistory;
    }
  }
  return m_pEventsHistory;
}

// The history is looked up again by device identifier when the write runs, because the scheduled
// job carries only the hub pointer and that identifier.
void CMessagingProtocolManagement::FlushEventsListToFile(int iDeviceID) {
  if (CStickyPtr<IRecordingHistory> pHistory = GetRecordingEventsHistory(iDeviceID))
    pHistory->WriteMemoryEntriesToFiles();
}

// Scheduler callback for the write queued by ApplyCaptureDeviceEvent. pHub is the raw hub pointer
// given to Schedule, so the hub must outlive its queued jobs, and iParam is the device identifier.
void CMessagingProtocolManagement::TimeToWriteEventToFile(IScheduler*, void* pHub, int iParam,
                                                          bool& bReschedule) {
  // Each logged event schedules its own job, so a job runs once and is not repeated.
  bReschedule = false;
  static_cast<CMessagingProtocolManagement*>(pHub)->FlushEventsListToFile(iParam);
}

// Stores the address under which a device's image can be fetched, provided VerifyContextForDevice
// yields a channel for this device and connection. Returns false and stores nothing otherwise.
bool CMessagingProtocolManagement::SetDeviceImageAddress(const SMaintenanceMessage& message,
                                                         CMessagingConnnectionContext* pContext) {
  CStickyScope scope;
  CCaptureDeviceChannel* pChannel = VerifyContextForDevice(message.m_iDeviceID, pContext, scope);
  if (!pChannel) return false;
  std::wstring wsAddress = message.m_wsAddress;
  std::string sRemote;
  // Only an address starting with a slash is completed, using the remote end of the connection. If
  // no remote address is known the bare path is stored; full addresses and empty ones pass
  // unchanged.
  if (!wsAddress.empty() && wsAddress[0] == L'/' && pContext->GetAnyRemoteAddress(sRemote)) {
    // A port below 1 counts as unknown and is replaced by 12654: port 0 with path "/img" gives
    // port 12654, while a reported 8080 is kept.
    const int iPort = pContext->GetRemoteTCPPort() < 1 ? 12654 : pContext->GetRemoteTCPPort();
    wsAddress = L"http://" + std::wstring(sRemote.begin(), sRemote.end()) + L":" +
                std::to_wstring(iPort) + wsAddress;
  }
  // An empty address is stored too, and GetDeviceImageAddress then reports that the device has
  // none.
  pChannel->SetImageAddress(wsAddress);
  return true;
}

// ---- Stream statistics ------------------------------------------------------------------------

namespace {

// The two flags are independent: a channel that is recorded and broadcast at once sets both and is
// counted on both sides by the statistics below.
struct SChannelTargets {
  bool bRecording = false;
  bool bBroadcasting = false;
};

// Reports whether a channel's stream has recording and broadcast targets. Both flags are false
// when there is no map or no such stream; pbStream lets a caller tell a missing stream from one
// without targets.
SChannelTargets CountChannelTargets(IStreamingMap* pStreams, int iDeviceID,
                                    ESourceChannelType eType, int iChannel, bool* pbStream = nullptr) {
  SChannelTargets targets;
  // Set before the first return, so the caller's variable is defined on each path.
  if (pbStream) *pbStream = false;
  if (!pStreams) return targets;
  SStreamSource source;
  source.m_iDeviceID = iDeviceID;
  source.m_eChannelType = eType;
  source.m_iChannelIndex = iChannel;
  int iRecording = 0;
  int iPeers = 0;
  int iGuests = 0;
  if (!pStreams->CountTargets(source, iRecording, iPeers, iGuests)) return targets;
  if (pbStream) *pbStream = true;
  targets.bRecording = iRecording > 0;
  // Peers and guests both count as broadcasting: counts of 0 recording, 0 peers and 2 guests give
  // broadcasting without recording.
  targets.bBroadcasting = iPeers > 0 || iGuests > 0;
  return targets;
}

// The frame rate a recording channel records at: its own encoder's, or the
// broadcast one when one encoder serves both.
int RecordingFrameRate(const CCaptureDeviceStatus& status, int iChannel) {
  return status.GetVideoFrameRate(iChannel, status.IsSingleVideoChannelEncoder(iChannel)
                                                ? MSD_BROADCAST
                                                : MSD_RECORDING);
}

}  // namespace

// Adds to the caller's counters without resetting them, so they must be initialised beforehand.
// With one channel only recorded and another both recorded and broadcast, iRecording grows by 2
// and iBroadcast by 1.
void CMessagingProtocolManagement::GetNumDeviceActiveVidChannels(const CCaptureDeviceStatus& status,
                                                                 int& iRecording, int& iBroadcast) {
  CStickyPtr<IStreamingMap> pStreams = m_pStreamingMap;
  for (int i = 0; i < static_cast<int>(status.m_vVideoChannels.size()); ++i) {
    const SChannelTargets targets = CountChannelTargets(pStreams.Get(), status.m_iDeviceID, SCT_VIDEO, i);
    if (targets.bRecording) ++iRecording;
    if (targets.bBroadcasting) ++iBroadcast;
  }
}

// Finds the lowest frame rate among channels that have a target, or -1 when none has one. Callers
// must handle -1 before using the result as a rate.
int CMessagingProtocolManagement::GetDeviceMinVideoFrameRate(const CCaptureDeviceStatus& status) {
  CStickyPtr<IStreamingMap> pStreams = m_pStreamingMap;
  int iMin = -1;
  auto consider = [&](int iRate) {
    // The negative start value makes the first rate win: rates 25 and then 10 take iMin from -1 to
    // 25 to 10.
    if (iMin < 0 || iRate < iMin) iMin = iRate;
  };
  for (int i = 0; i < static_cast<int>(status.m_vVideoChannels.size()); ++i) {
    const SChannelTargets targets = CountChannelTargets(pStreams.Get(), status.m_iDeviceID, SCT_VIDEO, i);
    // A channel that is both broadcast and recorded offers both rates, as its two encoders may run
    // at different speeds.
    if (targets.bBroadcasting) consider(status.GetVideoFrameRate(i, MSD_BROADCAST));
    if (targets.bRecording) consider(RecordingFrameRate(status, i));
  }
  return iMin;
}

// Sums frame rates into the caller's totals, again without resetting them. A channel with a single
// encoder at 25 frames that is recorded and broadcast adds 25 to each total, so adding the two
// totals would count its frames twice.
void CMessagingProtocolManagement::GetDeviceVideoFramesGenRate(const CCaptureDeviceStatus& status,
                                                               int& iRecording, int& iBroadcast) {
  CStickyPtr<IStreamingMap> pStreams = m_pStreamingMap;
  for (int i = 0; i < static_cast<int>(status.m_vVideoChannels.size()); ++i) {
    const SChannelTargets targets = CountChannelTargets(pStreams.Get(), status.m_iDeviceID, SCT_VIDEO, i);
    if (targets.bRecording) iRecording += RecordingFrameRate(status, i);
    if (targets.bBroadcasting) iBroadcast += status.GetVideoFrameRate(i, MSD_BROADCAST);
  }
}

// Adds to the caller's totals like the video version, but one sample rate serves recording and
// broadcast alike. The shift rounds down for each channel: 48000 samples give 46 frames, so two
// such channels add 92, although their exact sum is 93.75.
void CMessagingProtocolManagement::GetDeviceAudioFramesGenRate(const CCaptureDeviceStatus& status,
                                                               int& iRecording, int& iBroadcast) {
  CStickyPtr<IStreamingMap> pStreams = m_pStreamingMap;
  for (int i = 0; i < static_cast<int>(status.m_vAudioChannels.size()); ++i) {
    const SChannelTargets targets = CountChannelTargets(pStreams.Get(), status.m_iDeviceID, SCT_AUDIO, i);
    // 1024-sample frames a second.
    const int iFrames = status.GetAudioChannelSampleRate(i) >> 10;
    if (targets.bBroadcasting) iBroadcast += iFrames;
    if (targets.bRecording) iRecording += iFrames;
  }
}

// Adds up the resend counts of the device's streaming video channels that are being broadcast. The
// totals are added to, not reset, and stay unchanged without a streaming map.
void CMessagingProtocolManagement::GetVideoResendStats(const CCaptureDeviceStatus& status,
                                                       unsigned int& uFirst, unsigned int& uSecond,
                                                       unsigned int& uThird, bool bAdapt) {
  CStickyPtr<IStreamingMap> pStreams = m_pStreamingMap;
  if (!pStreams) return;
  for (int i = 0; i < static_cast<int>(status.m_vVideoChannels.size()); ++i) {
    if (!status.IsVideoChannelStreaming(i)) continue;
    bool bStream = false;
    const SChannelTargets targets =
        CountChannelTargets(pStreams.Get(), status.m_iDeviceID, SCT_VIDEO, i, &bStream);
    // With bAdapt set, a channel without broadcast targets still goes on to GetResendingStats,
    // because the flag has to reach its stream. Without bAdapt it is skipped here. A channel with
    // no stream is skipped either way.
    if (!bStream || (!targets.bBroadcasting && !bAdapt)) continue;
    SStreamSource source;
    source.m_iDeviceID = status.m_iDeviceID;
    source.m_eChannelType = SCT_VIDEO;
    source.m_iChannelIndex = i;
    unsigned int auCounts[3] = {0, 0, 0};
    if (!pStreams->GetResendingStats(source, auCounts[0], auCounts[1], auCounts[2], bAdapt)) continue;
    // Drops the counts of channels that got this far only because of bAdapt: a channel that is
    // merely recorded is queried but adds nothing to the totals.
    if (!targets.bBroadcasting) continue;
    uFirst += auCounts[0];
    uSecond += auCounts[1];
    uThird += auCounts[2];
  }
}

// For callers that need no totals: the sums are discarded, and what remains is that
// GetResendingStats runs with the given flag on each qualifying channel.
void CMessagingProtocolManagement::GetVideoResendStats(const CCaptureDeviceStatus& status,
                                                       bool bPeriodicUpdate) {
  unsigned int uFirst = 0;
  unsigned int uSecond = 0;
  unsigned int uThird = 0;
  GetVideoResendStats(status, uFirst, uSecond, uThird, bPeriodicUpdate);
}

// ---- This unit's own records ------------------------------------------------------------------

int CMessagingProtocolManagement::SendOwnDeviceText(int iDeviceID, const std::string& sText) {
  // Returns 0 both without a monitor registry and for an empty text; otherwise the result is that
  // of the registry's send.
  if (!m_pMonitorChannels || sText.empty()) return 0;
  return m_pMonitorChannels->SendLocalDeviceMessageToMonitors(
      sText.data(), static_cast<int>(sText.size()), iDeviceID, RECORD_SEND_FLAGS);
}

// Applies the event locally first and then picks a way to the monitors by what is known of the
// device. Local effects do not depend on a monitor being connected.
void CMessagingProtocolManagement::DistributeDeviceEvent(const SCaptureDeviceEvent& event) {
  FUNC_STATE_ENTRY("MPM::DDE");
  ApplyCaptureDeviceEvent(event);
  // With no monitor connected, the lookup and the building of the text are skipped.
  if (!m_pMonitorChannels || m_pMonitorChannels->GetCount() == 0) return;
  CStickyScope scope;
  CCaptureDeviceChannel* pDevice =
      m_pCaptureDeviceChannels ? m_pCaptureDeviceChannels->FindChannel(event.m_iDeviceID, scope)
                               : nullptr;
  SCaptureDeviceEvent copy = event;
  std::string sText;
  if (!CreateXMLMessageString(copy, sText)) return;
  // The order decides: a registered channel comes first, then this unit's own device, then an
  // absent one. For a device that is neither registered nor local, an event type that requires it
  // online is not sent at all.
  if (pDevice)
    (void)m_pMonitorChannels->SendMessageToMonitors(sText.data(), static_cast<int>(sText.size()),
                                                    pDevice, RECORD_SEND_FLAGS);
  else if (IsLocalDevice(event.m_iDeviceID))
    SendOwnDeviceText(event.m_iDeviceID, sText);
  else if (!SCaptureDeviceEvent::IsOnlineDeviceRequired(event.m_eType))
    // An oversleeping device is away: nothing could introduce it first.
    (void)m_pMonitorChannels->SendAbsentDeviceMessageToMonitors(sText.data(), static_cast<int>(sText.size()),
                                                               event.m_iDeviceID, RECORD_SEND_FLAGS);
}

// Local processing and the handlers come before the monitor check, so they get the status even
// with no monitor connected. The text is sent under the identifier found in the status itself.
void CMessagingProtocolManagement::DistributeDeviceStatus(const CCaptureDeviceStatus& status) {
  FUNC_STATE_ENTRY("MPM::DDS");
  ApplyCaptureDeviceStatus(status, false);
  if (m_pMonitorHandlers) m_pMonitorHandlers->AcceptCaptureDeviceStatus(status);
  if (!m_pMonitorChannels || m_pMonitorChannels->GetCount() == 0) return;
  CCaptureDeviceStatus copy = status;
  std::string sText;
  if (CreateXMLMessageString(copy, sText)) SendOwnDeviceText(status.m_iDeviceID, sText);
}

void CMessagingProtocolManagement::DistributeDeviceRules(CCaptureDeviceRules& rules) {
  FUNC_STATE_ENTRY("MPM::DDR");
  if (m_pMonitorHandlers) m_pMonitorHandlers->AcceptCaptureDeviceRules(rules);
  if (!m_pMonitorChannels || m_pMonitorChannels->GetCount() == 0) return;
  CEasyXML document;
  CEasyXMLNode xnRoot;
  CreateXMLMessage(document, xnRoot);
  std::string sText;
  // The order of the operands matters: the rules must be written under the root before GetXML
  // turns the document into text. If one step fails, nothing is sent, though the handlers have
  // already been told.
  if (!xnRoot.IsValid() || !rules.ToRemoteXML(xnRoot) || !document.GetXML(sText)) return;
  SendOwnDeviceText(rules.m_iDeviceID, sText);
}

// Prepares two texts of the same configuration, one for monitors in general and one with the
// device password for the servers, and hands both to a single send.
void CMessagingProtocolManagement::DistributeDeviceConfiguration(CCaptureDeviceConfiguration& config) {
  FUNC_STATE_ENTRY("MPM::DDC");
  if (m_pMonitorHandlers) m_pMonitorHandlers->AcceptCaptureDeviceConfiguration(config);
  if (!m_pMonitorChannels || m_pMonitorChannels->GetCount() == 0) return;
  CEasyXML document;
  CEasyXMLNode xnRoot;
  CreateXMLMessage(document, xnRoot);
  std::string sText;
  // The general text is required: if it cannot be built, the method ends here and the server text
  // is not attempted.
  if (!xnRoot.IsValid() || !config.ToMinRemoteXML(xnRoot) || !document.GetXML(sText)) return;
  // The servers this unit connected to check the device password of every
  // configuration; nobody else gets it.
  CEasyXML serverDocument;
  CEasyXMLNode xnServerRoot;
  CreateXMLMessage(serverDocument, xnServerRoot);
  std::string sServerText;
  // The server text is optional. If building it fails, a null pointer is passed in its place and
  // the general text is still sent.
  const bool bServerText = xnServerRoot.IsValid() &&
                           config.ToMinRemoteXML(xnServerRoot, true) &&
                           serverDocument.GetXML(sServerText);
  if (!m_pMonitorChannels) return;
  (void)m_pMonitorChannels->SendLocalDeviceMessageToMonitors(
      sText.data(), static_cast<int>(sText.size()), config.m_iDeviceID, RECORD_SEND_FLAGS,
      bServerText ? &sServerText : nullptr);
}

// ---- Queries ----------------------------------------------------------------------------------

namespace {

// Runs the reader on the local device's handler, else on a copy-taking
// reader of the remote channel; false when neither knows the device.
template <class TLocal, class TRemote>
bool ReadDevice(CMessagingProtocolManagement& hub, int iDeviceID, TLocal local, TRemote remote) {
  // The choice is final: when the local device has no handler the answer is false, and the remote
  // channels are not tried.
  if (hub.IsLocalDevice(iDeviceID)) {
    // The scope has to outlive the reader call, since pDevice is used inside it. Readers should
    // copy what they need and not keep the reference.
    CStickyScope scope;
    IHasCaptureDeviceInformation* pDevice = hub.FindDevice(iDeviceID, scope);
    if (!pDevice) return false;
    return local(*pDevice);
  }
  CCaptureDeviceChannelsMap* pDevices = hub.GetCaptureDeviceChannels();
  if (!pDevices) return false;
  CStickyScope scope;
  CCaptureDeviceChannel* pChannel = pDevices->FindChannel(iDeviceID, scope);
  return pChannel && remote(*pChannel);
}

}  // namespace

bool CMessagingProtocolManagement::GetDeviceStatus(int iDeviceID, CCaptureDeviceStatus& status) {
  return GetLastDeviceStatus(iDeviceID, status);
}

bool CMessagingProtocolManagement::GetDeviceConfig(int iDeviceID, CCaptureDeviceConfiguration& config) {
  return GetLastDeviceConfig(iDeviceID, config);
}

// Copies the rules from whichever side knows the device. On false the caller's object is left
// unchanged, because the assignment happens only inside a reader.
bool CMessagingProtocolManagement::GetDeviceRules(int iDeviceID, CCaptureDeviceRules& rules) {
  return ReadDevice(
      *this, iDeviceID,
      [&](IHasCaptureDeviceInformation& device) { rules = device.CopyDeviceRules(); return true; },
      [&](CCaptureDeviceChannel& channel) { rules = channel.CopyDeviceRules(); return true; });
}

bool CMessagingProtocolManagement::GetDeviceStatusExtension(int iDeviceID,
                                                            CCaptureDeviceStatusExtension& extension) {
  return ReadDevice(
      *this, iDeviceID,
      [&](IHasCaptureDeviceInformation& device) {
        extension = device.CopyDeviceStatusExtension();
        return true;
      },
      [&](CCaptureDeviceChannel& channel) {
        extension = channel.CopyDeviceStatusExtension();
        return true;
      });
}

bool CMessagingProtocolManagement::GetDeviceGeoFences(int iDeviceID, SGeoFences& fences) {
  return GetLastDeviceGeoFences(iDeviceID, fences);
}

bool CMessagingProtocolManagement::GetDeviceName(int iDeviceID, std::wstring& wsName) {
  return GetLastDeviceName(iDeviceID, wsName);
}

bool CMessagingProtocolManagement::GetDeviceZoneName(int iDeviceID, int iZoneIndex,
                                                     std::wstring& wsName) {
  return GetLastDeviceZoneName(iDeviceID, iZoneIndex, wsName);
}

// Only the channel registry is consulted, so a device without a channel there has no user name. An
// empty name also counts as unknown, and wsName is written only on success.
bool CMessagingProtocolManagement::GetDeviceUserName(int iDeviceID, std::wstring& wsName) {
  if (!m_pCaptureDeviceChannels) return false;
  CStickyScope scope;
  CCaptureDeviceChannel* pChannel = m_pCaptureDeviceChannels->FindChannel(iDeviceID, scope);
  if (!pChannel) return false;
  std::wstring wsUser = pChannel->GetUserName();
  if (wsUser.empty()) return false;
  wsName = wsUser;
  return true;
}

// 0 can mean an unknown device, a missing registry or a channel without connections; the result
// does not tell these apart.
int CMessagingProtocolManagement::GetNumDeviceConnections(int iDeviceID) {
  if (!m_pCaptureDeviceChannels) return 0;
  CStickyScope scope;
  CCaptureDeviceChannel* pChannel = m_pCaptureDeviceChannels->FindChannel(iDeviceID, scope);
  return pChannel ? pChannel->GetNumContexts() : 0;
}

// Describes the device's default connection. Both outputs are written only on success, so callers
// must check the result before reading them.
bool CMessagingProtocolManagement::FindDeviceConnection(int iDeviceID, int& iNodeIndex,
                                                        bool& bOpenedHere) {
  if (!m_pCaptureDeviceChannels) return false;
  CStickyScope scope;
  CCaptureDeviceChannel* pChannel = m_pCaptureDeviceChannels->FindChannel(iDeviceID, scope);
  if (!pChannel) return false;
  // A second scope for the connection, so that holding it does not release the channel held by the
  // first.
  CStickyScope contextScope;
  CMessagingConnnectionContext* pContext = pChannel->GetDefaultConnectionContext(contextScope);
  if (!pContext) return false;
  iNodeIndex = pContext->GetConnectionIndex();
  bOpenedHere = !pContext->IsAccepted();
  return true;
}

bool CMessagingProtocolManagement::GetDeviceImageAddress(int iDeviceID, std::wstring& wsAddress) {
  if (!m_pCaptureDeviceChannels) return false;
  CStickyScope scope;
  CCaptureDeviceChannel* pChannel = m_pCaptureDeviceChannels->FindChannel(iDeviceID, scope);
  if (!pChannel) return false;
  std::wstring wsStored = pChannel->GetImageAddress();
  // An empty stored address is reported as none, and the caller's string keeps its old value.
  if (wsStored.empty()) return false;
  wsAddress = wsStored;
  return true;
}

bool CMessagingProtocolManagement::WasDeviceWokenUpByPort(int iDeviceID) {
  CCaptureDeviceStatus status;
  // False also covers a device whose status is not known.
  return GetLastDeviceStatus(iDeviceID, status) && status.m_bPortWakeup;
}

// Sends a search request to a server connection and returns without waiting for an answer. Without
// such a connection nothing is sent, and the caller is not told.
void CMessagingProtocolManagement::FindSearchableDevices(const std::wstring& wsSearch) {
  if (!m_pConnections) return;
  CStickyScope scope;
  CMessagingConnnectionContext* pServer = m_pConnections->FindClientServerContext(false, scope);
  if (!pServer) return;
  SMaintenanceMessage message;
  message.m_eType = MNT_FIND_DEVICES;
  message.m_wsName = wsSearch;
  (void)pServer->SendMessage(message, RECORD_SEND_FLAGS);
}

// Counts the input ports whose value differs from the configured default. Both status and
// configuration are needed; 0 is returned if either is missing, so 0 does not prove that the ports
// are quiet.
int CMessagingProtocolManagement::GetNumDeviceInputPortsInAlarmState(int iDeviceID) {
  CCaptureDeviceStatus status;
  CCaptureDeviceConfiguration config;
  if (!GetLastDeviceStatus(iDeviceID, status) || !GetLastDeviceConfig(iDeviceID, config)) return 0;
  int iCount = 0;
  int iValue = 0;
  std::wstring wsName;
  // Ports are read from 0 upwards until the status has no entry for the index. With values 1, 0, 1
  // and defaults 0, 0 and none for the third port, the count is 1.
  for (int iPort = 0; status.GetInputPortStatus(iPort, iValue, wsName); ++iPort) {
    int iDefault = 0;
    // A port the configuration does not describe has no default to leave.
    if (config.GetDefaultInputPortValue(iPort, iDefault) && iValue != iDefault) ++iCount;
  }
  return iCount;
}
