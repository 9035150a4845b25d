// The recording triggers of the control: device statuses (visual motion,
// input ports, channels still to open), device events (motion, port values,
// zones, channels switched off), first locations and geofences, dynamic
// input ports and disconnections start recordings with their reason or
// schedule the post-event stop, and the manual recordings saved before a
// restart resume. The notices arrive on hub threads and become jobs on the
// local-storage scheduler, the thread of the post-event stops and the media
// file jobs; each job holds one reference on the collection until it has
// run or was aborted.
#include "recording/MediaRecordersCollection.h"

#include <set>

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/CaptureDeviceHandlers.h"

namespace {

using R = CMediaRecorder;

// The hub marks the first location it stores of a device with this flag.
constexpr int FIRST_STORED_LOCATION_FLAG = 0x100;

}  // namespace

// ---- Jobs ----------------------------------------------------------------------------------------

bool CMediaRecordersCollection::ScheduleTriggerJob(const char* szName, PFN_SCHED_TIME_ARRIVED pfnTime,
                                                   PFN_SCHED_ABORT pfnAbort, void* pContext, int iParam) {
  IRecorderHub* pHub = GetRecorderHub();
  IScheduler* pScheduler = pHub ? pHub->GetLocalStorageScheduler() : nullptr;
  // On false no reference is held and the context still belongs to the caller, which must free it.
  if (pScheduler == nullptr) return false;
  // The reference is taken before Schedule because the job may run on the scheduler's thread, and
  // release it, before Schedule returns. A refused job gives it back below.
  AddRef();
  // The context names the collection; the event copy, when there is one,
  // travels in a pair with it.
  if (!pScheduler->Schedule(0, szName, nullptr, pfnTime, pfnAbort, pContext ? pContext : this, iParam)) {
    Release();
    return false;
  }
  return true;
}

namespace {

// The event is a copy, since the job runs after the notice's handler has returned. The raw
// collection pointer stays valid through the reference ScheduleTriggerJob took for the job.
struct SEventJob {
  CMediaRecordersCollection* pCollection;
  SCaptureDeviceEvent event;
};

struct SGeoFencesJob {
  CMediaRecordersCollection* pCollection;
  SGeoFences fences;
};

}  // namespace

void CMediaRecordersCollection::HandleDeviceEvent(SCaptureDeviceEvent const& event) {
  // Once scheduled, the pair belongs to the job: EventJob deletes it after running,
  // DeviceEventTaskAbort when it is dropped. Only a refused job leaves it to be deleted here.
  auto* pJob = new SEventJob{this, event};
  if (!ScheduleTriggerJob("handle device event in recorders collection", &CMediaRecordersCollection::EventJob,
                          &CMediaRecordersCollection::DeviceEventTaskAbort, pJob, 0)) {
    delete pJob;
  }
}

void CMediaRecordersCollection::HandleDeviceDisconnection(int iDeviceID) {
  (void)ScheduleTriggerJob("media recorders device disconnection", &CMediaRecordersCollection::DisconnectionJob,
                           &CMediaRecordersCollection::GeneralScheduledTaskAbort, nullptr, iDeviceID);
}

void CMediaRecordersCollection::StatusJob(IScheduler*, void* pContext, int iParam, bool&) {
  auto* pCollection = static_cast<CMediaRecordersCollection*>(pContext);
  // The job carries the device ID alone and the status is read from the hub when it runs, so it
  // works on the hub's state of that moment. Release comes last because it may drop the last
  // reference to the collection.
  pCollection->TimeToHandleNewDeviceStatus(iParam);
  pCollection->Release();
}

void CMediaRecordersCollection::EventJob(IScheduler*, void* pContext, int, bool&) {
  auto* pJob = static_cast<SEventJob*>(pContext);
  pJob->pCollection->TimeToHandleDeviceEvent(pJob->event);
  // The collection pointer lives in the pair, so the reference is released before the pair is
  // deleted.
  pJob->pCollection->Release();
  delete pJob;
}

void CMediaRecordersCollection::DisconnectionJob(IScheduler*, void* pContext, int iParam, bool&) {
  auto* pCollection = static_cast<CMediaRecordersCollection*>(pContext);
  pCollection->TimeToHandleDeviceDisconnection(iParam);
  pCollection->Release();
}

// Locations, geofences and dynamic ports come on hub threads too; their
// trigger work runs on the same thread as the status and event jobs, so
// that two triggers never set up the same channels at once.
void CMediaRecordersCollection::HandleLocationPacket(SLocationPacket const& location) {
  // Only a device's first stored location starts a job. Later movement reaches the geofence check
  // through the zone entry and exit events in TimeToHandleDeviceEvent.
  if ((location.m_iFlags & FIRST_STORED_LOCATION_FLAG) == 0) return;
  (void)ScheduleTriggerJob("first device location in recorders collection",
                           &CMediaRecordersCollection::FirstLocationJob,
                           &CMediaRecordersCollection::GeneralScheduledTaskAbort, nullptr, location.m_iDeviceID);
}

void CMediaRecordersCollection::HandleDeviceGeoFences(int iDeviceID, SGeoFences const& fences) {
  // Unlike the first-location job, which reads the fences from the hub, this one evaluates the set
  // that came with the notice, so it needs its own copy.
  auto* pJob = new SGeoFencesJob{this, fences};
  if (!ScheduleTriggerJob("device geofences in recorders collection", &CMediaRecordersCollection::GeoFencesJob,
                          &CMediaRecordersCollection::GeoFencesTaskAbort, pJob, iDeviceID)) {
    delete pJob;
  }
}

void CMediaRecordersCollection::HandleDynamicInputPortProperties(int iDeviceID, std::wstring const&, int, int) {
  (void)ScheduleTriggerJob("dynamic input ports in recorders collection",
                           &CMediaRecordersCollection::DynamicPortsJob,
                           &CMediaRecordersCollection::GeneralScheduledTaskAbort, nullptr, iDeviceID);
}

// A port gone is looked at like a port set: the job reads the ports left.
void CMediaRecordersCollection::HandleDynamicInputPortRemoval(int iDeviceID, std::wstring const& wsName) {
  // The job takes only the device ID, so the zeros passed for the two port values have no effect.
  HandleDynamicInputPortProperties(iDeviceID, wsName, 0, 0);
}

void CMediaRecordersCollection::FirstLocationJob(IScheduler*, void* pContext, int iParam, bool&) {
  auto* pCollection = static_cast<CMediaRecordersCollection*>(pContext);
  // A stored location is what caused this job, so it is not asked for again (false).
  pCollection->HandleDeviceGeoFencingEvent(iParam, false);
  pCollection->Release();
}

void CMediaRecordersCollection::GeoFencesJob(IScheduler*, void* pContext, int iParam, bool&) {
  auto* pJob = static_cast<SGeoFencesJob*>(pContext);
  // New fences can come before the device has a position, so a stored location is required here
  // (true).
  pJob->pCollection->LookForGeofencingAlarm(iParam, pJob->fences, true);
  pJob->pCollection->Release();
  delete pJob;
}

void CMediaRecordersCollection::DynamicPortsJob(IScheduler*, void* pContext, int iParam, bool&) {
  auto* pCollection = static_cast<CMediaRecordersCollection*>(pContext);
  // Port -1 stands for the dynamic ports and the wake-up state, which share the default channels,
  // so one look covers whichever port changed.
  pCollection->StartStopInPortRecording(iParam, -1);
  pCollection->Release();
}

void CMediaRecordersCollection::GeoFencesTaskAbort(IScheduler*, void* pContext, int) {
  // An aborted job skips its trigger work but must still return what it held: the reference first,
  // as the pointer to the collection is in the pair, then the pair.
  auto* pJob = static_cast<SGeoFencesJob*>(pContext);
  pJob->pCollection->Release();
  delete pJob;
}

void CMediaRecordersCollection::GeneralScheduledTaskAbort(IScheduler*, void* pContext, int) {
  static_cast<CMediaRecordersCollection*>(pContext)->Release();
}

void CMediaRecordersCollection::DeviceEventTaskAbort(IScheduler*, void* pContext, int) {
  auto* pJob = static_cast<SEventJob*>(pContext);
  pJob->pCollection->Release();
  delete pJob;
}

// ---- What the jobs do ----------------------------------------------------------------------------

bool CMediaRecordersCollection::IsTriggerDevice(int iDeviceID) {
  // With remote devices refused, only the unit's own devices trigger. Without a hub none can be
  // shown to be local, so the answer is false.
  if (m_bAcceptRemoteDevices) return true;
  IRecorderHub* pHub = GetRecorderHub();
  return pHub != nullptr && pHub->IsLocalDevice(iDeviceID);
}

void CMediaRecordersCollection::ScheduleTriggerStop(CMediaRecorder* pRecorder, const SRecordingTaskParams& params) {
  // Null is accepted so that a caller can pass the result of a lookup straight in, as the video
  // channel event does.
  if (pRecorder == nullptr) return;
  IRecorderHub* pHub = GetRecorderHub();
  IScheduler* pScheduler = pHub ? pHub->GetLocalStorageScheduler() : nullptr;
  // A stop already waiting for this recording and this trigger is kept, so repeated quiet statuses
  // do not add another. The search uses the address of params, not its contents: callers must pass
  // the collection's own member (m_MotionStop, m_InputAlarmStop and so on), since a copy would not
  // be found.
  if (pScheduler != nullptr &&
      pScheduler->FindTask(nullptr, &CMediaRecordersCollection::StopRecordingTime,
                           const_cast<SRecordingTaskParams*>(&params), pRecorder->GetRecordingID())) {
    return;
  }
  ScheduleRecordingStop(pRecorder, params);
}

void CMediaRecordersCollection::TimeToHandleNewDeviceStatus(int iDeviceID) {
  FUNC_STATE_ENTRY("MRC::THNDS");
  IRecorderHub* pHub = GetRecorderHub();
  CCaptureDeviceStatus status;
  if (pHub == nullptr || !pHub->GetDeviceStatus(iDeviceID, status)) return;
  // Waiting channels are opened before the triggers look at the status, and this does not depend
  // on the trigger settings.
  OpenChannels(status);
  bool bMotion = false;
  bool bAlarm = false;
  {
    // The settings are copied and the lock released before the triggers run, because
    // StartStopInPortRecording takes the same lock itself.
    CMutexProtection lock(m_mtxConfiguration);
    bMotion = m_Configuration.m_bRecordIfMotionDetected;
    bAlarm = m_Configuration.m_bRecordVideoOnAlarm || m_Configuration.m_bRecordAudioOnAlarm;
  }
  if (bMotion) RecordOnMotionDetection(status);
  if (bAlarm) StartStopInPortRecordings(status);
}

void CMediaRecordersCollection::OpenChannels(const CCaptureDeviceStatus& status) {
  FUNC_STATE_ENTRY("MRC::OC");
  // Sets merge the requests of several recorders. With one waiting for video 0 and audio 0 and
  // another for video 1 and audio 0, all enabled, the commands ask for video 0 and 1 and for audio
  // 0 once.
  std::set<int> setVideo, setAudio;
  SMediaRecordersVector vDevice;
  {
    CMutexProtection lock(m_mtxRecorders);
    for (const auto& entry : m_mapRecorders) {
      CMediaRecorder* pRecorder = entry.second;
      if (pRecorder->GetDeviceID() != status.m_iDeviceID) continue;
      if (!pRecorder->AreChannelsOpened()) {
        const int iAudio = pRecorder->GetAudioChannel();
        const int iVideo = pRecorder->GetVideoChannel();
        if (iAudio >= 0 && status.IsAudioChannelEnabled(iAudio)) setAudio.insert(iAudio);
        if (iVideo >= 0 && status.IsVideoChannelEnabled(iVideo)) setVideo.insert(iVideo);
      }
      // Marking the recorder in the same locked pass as collecting its channels keeps the next
      // status from requesting them again.
      pRecorder->SetChannelsOpened(true);
      vDevice.Add(pRecorder);
    }
  }
  // The recorders are told from the snapshot with m_mtxRecorders released, so their handling of
  // the status does not hold up other users of the map.
  for (size_t i = 0; i < vDevice.Size(); ++i) vDevice[i]->HandleDeviceStatusUpdate(status);
  // Commands go with the lock released; indices in ascending order.
  for (const auto& channels : {std::make_pair(SCT_VIDEO, &setVideo), std::make_pair(SCT_AUDIO, &setAudio)}) {
    // Video and audio go as separate commands, and a media type with nothing to open sends none.
    if (channels.second->empty()) continue;
    SCaptureDeviceCommand command;
    command.m_eType = SCaptureDeviceCommand::CMD_START_STREAMING_MULTIPLE_CHANNELS;
    command.m_iDeviceID = status.m_iDeviceID;
    command.m_eMediaType = channels.first;
    command.m_viIndices.assign(channels.second->begin(), channels.second->end());
    SendCommand(command);
  }
}

void CMediaRecordersCollection::ApplyAlarmTrigger(int iDeviceID, int iVideo, int iAudio, bool bAlarm,
                                                  unsigned int uReason, const SRecordingTaskParams& stop) {
  CStickyScope scope;
  CMediaRecorder* pRecorder = FindRecording(iDeviceID, iVideo, iAudio, scope);
  if (bAlarm) {
    // A recording of the same channels that already runs takes the reason on instead of getting a
    // second recorder. The pending stop for this trigger is aborted too, or a new alarm within the
    // post-event time would still be cut off by the old one.
    if (pRecorder != nullptr) {
      if (pRecorder->SetRecordingReasons(uReason)) UpdateRecordingStatusChange(false);
      AbortScheduleRecordingStop(pRecorder->GetRecordingID(), stop);
      return;
    }
    SCaptureDeviceCommand command;
    command.m_eType = SCaptureDeviceCommand::CMD_START_RECORDING;
    command.m_iDeviceID = iDeviceID;
    command.m_iVideoChannel = iVideo;
    command.m_iAudioChannel = iAudio;
    (void)SetupRecorder(command, uReason);
  } else if (pRecorder != nullptr && (pRecorder->GetRecordingReasons() & uReason)) {
    // The stop is scheduled only if this trigger is among the recording's reasons, so the end of
    // an input alarm does not touch a recording that runs for motion alone.
    ScheduleTriggerStop(pRecorder, stop);
  }
}

void CMediaRecordersCollection::StartStopInPortRecordings(const CCaptureDeviceStatus& status) {
  // The dynamic ports and wake-up are looked at first, then the fixed ports by index. Ports
  // sharing channels do not work against each other, because the alarm is worked out over the
  // ports of those channels and not from the single port.
  StartStopInPortRecording(status.m_iDeviceID, -1);
  for (size_t i = 0; i < status.m_vInputPorts.size(); ++i) {
    StartStopInPortRecording(status.m_iDeviceID, static_cast<int>(i));
  }
}

void CMediaRecordersCollection::StartStopInPortRecording(int iDeviceID, int iPort) {
  bool bVideoOn = false, bAudioOn = false;
  {
    CMutexProtection lock(m_mtxConfiguration);
    bVideoOn = m_Configuration.m_bRecordVideoOnAlarm;
    bAudioOn = m_Configuration.m_bRecordAudioOnAlarm;
  }
  IRecorderHub* pHub = GetRecorderHub();
  CCaptureDeviceStatus status;
  CCaptureDeviceConfiguration config;
  // Configuration and status are both needed: the first holds a port's channels and default value,
  // the second its present value. If either is unknown, running recordings stay as they are.
  if ((!bVideoOn && !bAudioOn) || pHub == nullptr || !pHub->GetDeviceConfig(iDeviceID, config) ||
      !pHub->GetDeviceStatus(iDeviceID, status)) {
    return;
  }
  CCaptureDeviceStatusExtension extension;
  const bool bExtension = pHub->GetDeviceStatusExtension(iDeviceID, extension);
  // The channels a port records: its video when video is recorded on
  // alarm; its audio when audio is, else the audio attached to its video.
  auto Channels = [&](int iPortVideo, int iPortAudio, int& iVideo, int& iAudio) {
    // With video on and audio off, a port with video 2, whose attached audio is 1, gives 2 and 1.
    // With only audio on, a port with audio 3 gives -1 and 3. With both on, the port's own audio
    // channel is used, even if it is -1.
    iVideo = bVideoOn ? iPortVideo : -1;
    const int iAttached = bVideoOn && iVideo >= 0 ? status.GetVideoAttachedAudioChannelIndex(iVideo) : -1;
    iAudio = bAudioOn ? iPortAudio : iAttached;
    return iAttached;
  };
  int iVideo = -1, iAudio = -1, iAttached = -1;
  if (iPort < 0) {
    // The dynamic ports and wake-up record the default channels.
    if (!bExtension) return;
    iAttached = Channels(status.m_iDefaultVideoChannel, status.m_iDefaultAudioChannel, iVideo, iAudio);
  } else {
    // The index can come straight from a device event, so it is checked against the configured
    // ports. Negative values took the branch above, so the cast cannot turn one into a huge index.
    if (static_cast<size_t>(iPort) >= config.m_vInPorts.size()) return;
    const CCaptureDeviceConfiguration::SInPortProperties& port = config.m_vInPorts[static_cast<size_t>(iPort)];
    if (port.m_iDefaultValue < 0) return;
    iAttached = Channels(port.m_iDefaultVideoChannel, port.m_iDefaultAudioChannel, iVideo, iAudio);
  }
  // Nothing is left to record, for example when only video is recorded on alarm and the port has
  // no video channel.
  if (iVideo < 0 && iAudio < 0) return;
  // In alarm while any port of the same channels differs from its default.
  bool bAlarm = false;
  // The status and the configuration may list different numbers of ports, so the loop ends with
  // the shorter. If ports 0 and 1 share the same channels and port 0 returns to its default while
  // port 1 still differs, the alarm holds and no stop is scheduled.
  for (size_t j = 0; j < config.m_vInPorts.size() && j < status.m_vInputPorts.size() && !bAlarm; ++j) {
    if (status.m_vInputPorts[j].m_iValue == config.m_vInPorts[j].m_iDefaultValue) continue;
    int iPortVideo = -1, iPortAudio = -1;
    (void)Channels(config.m_vInPorts[j].m_iDefaultVideoChannel, config.m_vInPorts[j].m_iDefaultAudioChannel,
                   iPortVideo, iPortAudio);
    bAlarm = iPortVideo == iVideo && iPortAudio == iAudio;
  }
  const bool bDefaultChannels = (bVideoOn ? iVideo == status.m_iDefaultVideoChannel : iVideo < 0) ||
                                (bAudioOn ? iAudio == status.m_iDefaultAudioChannel : iAudio == iAttached);
  if (bDefaultChannels &&
      (status.m_bPortWakeup || (bExtension && extension.GetNumInputPortsInAlarmState() > 0))) {
    bAlarm = true;
  }
  // Start and stop pass the same channel pair, which is how the end of the alarm finds the
  // recording its start made.
  ApplyAlarmTrigger(iDeviceID, iVideo, iAudio, bAlarm, R::RR_INPUT_ALARM, m_InputAlarmStop);
}

// ---- Geofences -----------------------------------------------------------------------------------

void CMediaRecordersCollection::LookForGeofencingAlarm(int iDeviceID, const SGeoFences& fences,
                                                       bool bLocationRequired) {
  FUNC_STATE_ENTRY("MRC::LFGA");
  IRecorderHub* pHub = GetRecorderHub();
  if (pHub == nullptr) return;
  SLocationPacket location;
  // Only the existence of a stored location matters here; its position is not read, as the alarm
  // state comes from the fences themselves.
  if (bLocationRequired && !pHub->GetDeviceLocation(iDeviceID, location)) return;
  bool bVideoOn = false, bAudioOn = false;
  {
    CMutexProtection lock(m_mtxConfiguration);
    bVideoOn = m_Configuration.m_bRecordVideoOnAlarm;
    bAudioOn = m_Configuration.m_bRecordAudioOnAlarm;
  }
  CCaptureDeviceStatus status;
  if ((!bVideoOn && !bAudioOn) || !pHub->GetDeviceStatus(iDeviceID, status)) return;
  // False does more than skip the start: ApplyAlarmTrigger then schedules the stop of a running
  // geofence recording.
  const bool bAlarm = fences.IsAlarmState();
  const int iVideo = bVideoOn ? status.m_iDefaultVideoChannel : -1;
  // At least one usable channel is needed. With both kinds on, default video -1 and default audio
  // 0, an audio-only recording (-1, 0) remains possible; with audio off, a missing video channel
  // ends it here.
  if (iVideo < 0 && (!bAudioOn || status.m_iDefaultAudioChannel < 0)) return;
  int iAudio = -1;
  if (bAudioOn) {
    iAudio = status.m_iDefaultAudioChannel;
  } else if (bVideoOn) {
    // With audio off, the check above has already returned for a negative iVideo, so this lookup
    // gets a valid channel number.
    iAudio = status.GetVideoAttachedAudioChannelIndex(iVideo);
  }
  ApplyAlarmTrigger(iDeviceID, iVideo, iAudio, bAlarm, R::RR_GEOFENCE, m_GeofenceStop);
}

void CMediaRecordersCollection::HandleDeviceGeoFencingEvent(int iDeviceID, bool bLocationRequired) {
  IRecorderHub* pHub = GetRecorderHub();
  SGeoFences fences;
  // Unknown fences return before the alarm check, so they count neither as an alarm nor as its
  // end.
  if (pHub == nullptr || !pHub->GetDeviceGeoFences(iDeviceID, fences)) return;
  LookForGeofencingAlarm(iDeviceID, fences, bLocationRequired);
}

void CMediaRecordersCollection::RecordOnMotionDetection(const CCaptureDeviceStatus& status) {
  if (!IsTriggerDevice(status.m_iDeviceID)) return;
  for (size_t i = 0; i < status.m_vVideoChannels.size(); ++i) {
    const int iChannel = static_cast<int>(i);
    // A channel whose detection is off counts as one without motion, so switching detection off
    // also lets a motion recording run out.
    if (status.IsDetectingVisualMotion(iChannel) && status.IsVisualMotionDetected(iChannel)) {
      StartMotionRecording(status.m_iDeviceID, iChannel);
    } else {
      StopMotionRecording(status.m_iDeviceID, iChannel);
    }
  }
}

void CMediaRecordersCollection::StartMotionRecording(int iDeviceID, int iVideoChannel) {
  CStickyScope scope;
  // The lookup goes by video channel alone, whatever audio is recorded with it. A manual recording
  // of the channel therefore gains the motion reason instead of being doubled by a second
  // recorder.
  CMediaRecorder* pRecorder = FindVideoRecording(iDeviceID, iVideoChannel, scope);
  if (pRecorder != nullptr) {
    if (pRecorder->SetRecordingReasons(R::RR_MOTION)) UpdateRecordingStatusChange(false);
    // Motion came back before the post-event time ran out, so the waiting stop is withdrawn and
    // the recording continues without a gap.
    AbortScheduleRecordingStop(pRecorder->GetRecordingID(), m_MotionStop);
    return;
  }
  // The channel's attached audio comes with it.
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_START_RECORDING;
  command.m_iDeviceID = iDeviceID;
  command.m_iVideoChannel = iVideoChannel;
  command.m_iAudioChannel = -1;
  (void)SetupRecorder(command, R::RR_MOTION);
}

void CMediaRecordersCollection::StopMotionRecording(int iDeviceID, int iVideoChannel) {
  CStickyScope scope;
  CMediaRecorder* pRecorder = FindVideoRecording(iDeviceID, iVideoChannel, scope);
  // Recordings that motion did not start or join are left alone. The stop is scheduled rather than
  // carried out, which gives the post-event time.
  if (pRecorder != nullptr && (pRecorder->GetRecordingReasons() & R::RR_MOTION)) {
    ScheduleTriggerStop(pRecorder, m_MotionStop);
  }
}

void CMediaRecordersCollection::TimeToHandleDeviceEvent(const SCaptureDeviceEvent& event) {
  FUNC_STATE_ENTRY("MRC::THDE");
  // This check covers the whole switch, so port, zone and channel events of a refused remote
  // device are dropped as well as its motion events.
  if (!IsTriggerDevice(event.m_iDeviceID)) return;
  bool bMotion = false;
  {
    CMutexProtection lock(m_mtxConfiguration);
    bMotion = m_Configuration.m_bRecordIfMotionDetected;
  }
  switch (event.m_eType) {
    case SCaptureDeviceEvent::EVT_AUDIO_CHANNEL_ENABLED:
      if (event.m_iValue == 0) {
        // Every recording of that audio channel stops, once each.
        SMediaRecordersVector vRecorders;
        // One audio channel can belong to several recordings, for example as the sound of videos 0
        // and 1, so a single lookup would not do. The snapshot lets the stops be scheduled without
        // holding the map's lock.
        Snapshot(vRecorders);
        for (size_t i = 0; i < vRecorders.Size(); ++i) {
          if (vRecorders[i]->GetDeviceID() == event.m_iDeviceID &&
              vRecorders[i]->GetAudioChannel() == event.m_iIndex) {
            ScheduleTriggerStop(vRecorders[i], m_AllReasonsStop);
          }
        }
      }
      break;
    case SCaptureDeviceEvent::EVT_VIDEO_CHANNEL_ENABLED:
      if (event.m_iValue == 0) {
        CStickyScope scope;
        ScheduleTriggerStop(FindVideoRecording(event.m_iDeviceID, event.m_iIndex, scope), m_AllReasonsStop);
      }
      break;
    case SCaptureDeviceEvent::EVT_INPUT_PORT_VALUE_SET:
      StartStopInPortRecording(event.m_iDeviceID, event.m_iIndex);
      break;
    case SCaptureDeviceEvent::EVT_VISUAL_MOTION_DETECTED:
      if (!bMotion) break;
      if (event.m_iValue != 0) {
        StartMotionRecording(event.m_iDeviceID, event.m_iIndex);
      } else {
        StopMotionRecording(event.m_iDeviceID, event.m_iIndex);
      }
      break;
    case SCaptureDeviceEvent::EVT_VISUAL_MOTION_DETECTION_ENABLED:
      // Switching detection off is treated as the end of motion. Switching it on starts nothing;
      // that waits for a detection event or status.
      if (bMotion && event.m_iValue == 0) StopMotionRecording(event.m_iDeviceID, event.m_iIndex);
      break;
    case SCaptureDeviceEvent::EVT_ZONE_ENTRY:
    case SCaptureDeviceEvent::EVT_ZONE_EXIT:
      // Entry and exit are handled alike: the fences' present alarm state decides between start
      // and stop, not the type of the event.
      HandleDeviceGeoFencingEvent(event.m_iDeviceID, true);
      break;
    default:
      break;
  }
}

void CMediaRecordersCollection::TimeToHandleDeviceDisconnection(int iDeviceID) {
  FUNC_STATE_ENTRY("MRC::THDD");
  SMediaRecordersVector vRecorders;
  // The snapshot keeps the recorders alive while they are told of the disconnection outside the
  // lock and the map is changed during the loop.
  Snapshot(vRecorders);
  bool bRemoved = false;
  for (size_t i = 0; i < vRecorders.Size(); ++i) {
    CMediaRecorder* pRecorder = vRecorders[i];
    if (pRecorder->GetDeviceID() != iDeviceID) continue;
    pRecorder->HandleDeviceDisconnection();
    // A recording with the manual reason stays in the map even if it has others, so one running
    // for motion and manually is kept, while one running for motion alone is removed.
    if (pRecorder->GetRecordingReasons() & R::RR_MANUAL) continue;
    CMutexProtection lock(m_mtxRecorders);
    auto it = m_mapRecorders.find(pRecorder->GetRecordingID());
    // The map was unlocked since the snapshot, so the entry may be gone or the ID may name another
    // recorder. Without the comparison, Release would give back a reference that the map no longer
    // held for this recorder.
    if (it != m_mapRecorders.end() && it->second == pRecorder) {
      m_mapRecorders.erase(it);
      pRecorder->Release();  // the map's reference; the snapshot still holds one
      bRemoved = true;
    }
  }
  // One report covers the whole loop, and it is sent after the last lock on the map was released.
  if (bRemoved) UpdateRecordingStatusChange(false);
}

// ---- Recordings resumed after a restart ----------------------------------------------------------

void CMediaRecordersCollection::LogSavedEntry(const wchar_t* wszText,
                                              const SMediaRecorderStatus::SRecordingEntry& entry) {
  CStickyPtr<IXMLLogger> pLogger;
  {
    // The logger is copied under the lock, and the copy keeps it alive if another thread replaces
    // it. The message is then built and sent without holding m_mtxRecorders.
    CMutexProtection lock(m_mtxRecorders);
    pLogger = m_pLogger;
  }
  if (!mu::IsLoggerAccepting(pLogger.Get(), IBaseLogger::Warning)) return;
  CXMLLogMessage message(wszText);
  message.AddParameter(L"DeviceID", entry.m_iDeviceID);
  message.AddParameter(L"RecordingID", entry.m_iIdentifier);
  message.AddParameter(L"VideoChannel", entry.m_iVideoChannelIndex);
  message.AddParameter(L"AudioChannel", entry.m_iAudioChannelIndex);
  message.Send(pLogger.Get(), IBaseLogger::Warning);
}

void CMediaRecordersCollection::AcceptLocalDevice(ICaptureDeviceHandler* pDevice) {
  IRecorderHub* pHub = GetRecorderHub();
  CCaptureDeviceStatus status;
  if (pDevice == nullptr || pHub == nullptr || !pHub->GetDeviceStatus(pDevice->GetDeviceID(), status)) return;
  // The recordings to resume are read from the recorder status inside the device's own status
  // record, as the hub holds it.
  StartRecordersFromSavedStatus(status.m_RecorderStatus);
}

void CMediaRecordersCollection::StartRecordersFromSavedStatus(const SMediaRecorderStatus& status) {
  // The count covers newly made recorders, and one report serves them together.
  if (StartRecordersFromSavedStatusCount(status) > 0) UpdateRecordingStatusChange(false);
}

int CMediaRecordersCollection::StartRecordersFromSavedStatusCount(const SMediaRecorderStatus& status) {
  FUNC_STATE_ENTRY("MRC::SRFSS");
  IRecorderHub* pHub = GetRecorderHub();
  int iStarted = 0;
  // A refused entry is logged and skipped, so it does not keep the following ones from resuming.
  for (const SMediaRecorderStatus::SRecordingEntry& entry : status.m_vRecordings) {
    if (!entry.m_bManual) {
      LogSavedEntry(L"Recording is not manual", entry);
      continue;
    }
    // Without a hub no device counts as local, so entries then pass only when remote devices are
    // accepted.
    const bool bLocal = pHub != nullptr && pHub->IsLocalDevice(entry.m_iDeviceID);
    if (!bLocal && !m_bAcceptRemoteDevices) {
      LogSavedEntry(L"Recording is not from a local device and not recording from remote devices", entry);
      continue;
    }
    if (entry.m_iVideoChannelIndex < 0 && entry.m_iAudioChannelIndex < 0) {
      LogSavedEntry(L"Recording has no video and no audio channel", entry);
      continue;
    }
    // These hold what a new recorder still has to cover. For an entry with video 0 and audio 1 and
    // nothing running, they become 0 and 1. If video 0 is already recorded, that recording becomes
    // manual and iNewVideo stays -1; audio 1 is then looked up as an audio-only recording, and
    // gets a new recorder if there is none.
    int iNewVideo = -1, iNewAudio = -1;
    if (entry.m_iVideoChannelIndex >= 0) {
      CStickyScope scope;
      CMediaRecorder* pExisting = FindVideoRecording(entry.m_iDeviceID, entry.m_iVideoChannelIndex, scope);
      if (pExisting != nullptr) {
        (void)pExisting->SetRecordingReasons(R::RR_MANUAL);
      } else {
        iNewVideo = entry.m_iVideoChannelIndex;
      }
    }
    if (entry.m_iAudioChannelIndex >= 0) {
      // When the video needs a new recorder, the audio goes into the same one, so both stay
      // together in one recording.
      if (iNewVideo >= 0) {
        iNewAudio = entry.m_iAudioChannelIndex;
      } else {
        CStickyScope scope;
        CMediaRecorder* pExisting = FindRecording(entry.m_iDeviceID, -1, entry.m_iAudioChannelIndex, scope);
        if (pExisting != nullptr) {
          (void)pExisting->SetRecordingReasons(R::RR_MANUAL);
        } else {
          iNewAudio = entry.m_iAudioChannelIndex;
        }
      }
    }
    // Running recordings have taken over the entry's channels, so no recorder is made and the
    // entry is not counted as started.
    if (iNewVideo < 0 && iNewAudio < 0) continue;
    CStickyScope scope;
    const int iID = CreateNewRecorder(entry.m_iDeviceID, scope);
    CStickyScope found;
    // CreateNewRecorder returns only an ID, so the recorder is fetched by it. If it cannot be
    // found, the entry is passed over without being counted.
    CMediaRecorder* pRecorder = FindRecordingByID(iID, found);
    if (pRecorder == nullptr) continue;
    pRecorder->SetVideoChannel(iNewVideo);
    pRecorder->SetAudioChannel(iNewAudio);
    (void)pRecorder->SetRecordingReasons(R::RR_MANUAL);
    ++iStarted;
    if (pHub != nullptr && pHub->HasDevice(entry.m_iDeviceID)) {
      // The streams are requested right below, so the recorder is marked as opened first;
      // otherwise OpenChannels would ask for them again at the device's next status.
      pRecorder->SetChannelsOpened(true);
      if (iNewVideo >= 0) {
        SendStreamingCommand(SCaptureDeviceCommand::CMD_START_STREAMING, entry.m_iDeviceID, SCT_VIDEO, iNewVideo);
      }
      if (iNewAudio >= 0) {
        SendStreamingCommand(SCaptureDeviceCommand::CMD_START_STREAMING, entry.m_iDeviceID, SCT_AUDIO, iNewAudio);
      }
    } else {
      // The recorder stays in place and waits: when a status of the device arrives, OpenChannels
      // finds it unopened and requests those of its channels that are enabled. It already counts
      // as started.
      pRecorder->SetChannelsOpened(false);
      LogSavedEntry(L"Recording will not start as the device is not reachable", entry);
    }
  }
  CStickyPtr<IXMLLogger> pLogger;
  {
    CMutexProtection lock(m_mtxRecorders);
    pLogger = m_pLogger;
  }
  // The summary is sent even when the count is 0, so the log shows that the saved entries were
  // gone through.
  if (mu::IsLoggerAccepting(pLogger.Get(), IBaseLogger::Warning)) {
    CXMLLogMessage message(L"Recordings Resumed");
    message.AddParameter(L"Started", iStarted);
    message.Send(pLogger.Get(), IBaseLogger::Warning);
  }
  return iStarted;
}
