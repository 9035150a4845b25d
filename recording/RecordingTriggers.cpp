// The recording triggers of the control: device statuses (visual motion),
// device events (motion, channels switched off) and disconnections start
// recordings with their reason or schedule the post-event stop. Notices
// arrive on hub threads and become jobs on the local-storage scheduler, the
// thread of the post-event stops and the media file jobs; each job holds
// one reference on the collection until it has run or was aborted.
#include "core/FunctionState.h"
#include "recording/MediaRecordersCollection.h"

namespace {

using R = CMediaRecorder;

}  // namespace

// ---- Jobs ----------------------------------------------------------------------------------------

bool CMediaRecordersCollection::ScheduleTriggerJob(const char* szName, PFN_SCHED_TIME_ARRIVED pfnTime,
                                                   PFN_SCHED_ABORT pfnAbort, void* pContext, int iParam) {
  IRecorderHub* pHub = GetRecorderHub();
  IScheduler* pScheduler = pHub ? pHub->GetLocalStorageScheduler() : nullptr;
  if (pScheduler == nullptr) return false;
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

struct SEventJob {
  CMediaRecordersCollection* pCollection;
  SCaptureDeviceEvent event;
};

}  // namespace

void CMediaRecordersCollection::HandleDeviceEvent(SCaptureDeviceEvent const& event) {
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
  pCollection->TimeToHandleNewDeviceStatus(iParam);
  pCollection->Release();
}

void CMediaRecordersCollection::EventJob(IScheduler*, void* pContext, int, bool&) {
  auto* pJob = static_cast<SEventJob*>(pContext);
  pJob->pCollection->TimeToHandleDeviceEvent(pJob->event);
  pJob->pCollection->Release();
  delete pJob;
}

void CMediaRecordersCollection::DisconnectionJob(IScheduler*, void* pContext, int iParam, bool&) {
  auto* pCollection = static_cast<CMediaRecordersCollection*>(pContext);
  pCollection->TimeToHandleDeviceDisconnection(iParam);
  pCollection->Release();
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
  if (m_bAcceptRemoteDevices) return true;
  IRecorderHub* pHub = GetRecorderHub();
  return pHub != nullptr && pHub->IsLocalDevice(iDeviceID);
}

void CMediaRecordersCollection::ScheduleTriggerStop(CMediaRecorder* pRecorder, const SRecordingTaskParams& params) {
  if (pRecorder == nullptr) return;
  IRecorderHub* pHub = GetRecorderHub();
  IScheduler* pScheduler = pHub ? pHub->GetLocalStorageScheduler() : nullptr;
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
  bool bMotion = false;
  {
    CMutexProtection lock(m_mtxConfiguration);
    bMotion = m_Configuration.m_bRecordIfMotionDetected;
  }
  if (bMotion) RecordOnMotionDetection(status);
}

void CMediaRecordersCollection::RecordOnMotionDetection(const CCaptureDeviceStatus& status) {
  if (!IsTriggerDevice(status.m_iDeviceID)) return;
  for (size_t i = 0; i < status.m_vVideoChannels.size(); ++i) {
    const int iChannel = static_cast<int>(i);
    if (status.IsDetectingVisualMotion(iChannel) && status.IsVisualMotionDetected(iChannel)) {
      StartMotionRecording(status.m_iDeviceID, iChannel);
    } else {
      StopMotionRecording(status.m_iDeviceID, iChannel);
    }
  }
}

void CMediaRecordersCollection::StartMotionRecording(int iDeviceID, int iVideoChannel) {
  CStickyScope scope;
  CMediaRecorder* pRecorder = FindVideoRecording(iDeviceID, iVideoChannel, scope);
  if (pRecorder != nullptr) {
    if (pRecorder->SetRecordingReasons(R::RR_MOTION)) UpdateRecordingStatusChange(false);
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
  if (pRecorder != nullptr && (pRecorder->GetRecordingReasons() & R::RR_MOTION)) {
    ScheduleTriggerStop(pRecorder, m_MotionStop);
  }
}

void CMediaRecordersCollection::TimeToHandleDeviceEvent(const SCaptureDeviceEvent& event) {
  FUNC_STATE_ENTRY("MRC::THDE");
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
    case SCaptureDeviceEvent::EVT_VISUAL_MOTION_DETECTED:
      if (!bMotion) break;
      if (event.m_iValue != 0) {
        StartMotionRecording(event.m_iDeviceID, event.m_iIndex);
      } else {
        StopMotionRecording(event.m_iDeviceID, event.m_iIndex);
      }
      break;
    case SCaptureDeviceEvent::EVT_VISUAL_MOTION_DETECTION_ENABLED:
      if (bMotion && event.m_iValue == 0) StopMotionRecording(event.m_iDeviceID, event.m_iIndex);
      break;
    default:
      break;
  }
}

void CMediaRecordersCollection::TimeToHandleDeviceDisconnection(int iDeviceID) {
  FUNC_STATE_ENTRY("MRC::THDD");
  SMediaRecordersVector vRecorders;
  Snapshot(vRecorders);
  bool bRemoved = false;
  for (size_t i = 0; i < vRecorders.Size(); ++i) {
    CMediaRecorder* pRecorder = vRecorders[i];
    if (pRecorder->GetDeviceID() != iDeviceID) continue;
    pRecorder->HandleDeviceDisconnection();
    if (pRecorder->GetRecordingReasons() & R::RR_MANUAL) continue;
    CMutexProtection lock(m_mtxRecorders);
    auto it = m_mapRecorders.find(pRecorder->GetRecordingID());
    if (it != m_mapRecorders.end() && it->second == pRecorder) {
      m_mapRecorders.erase(it);
      pRecorder->Release();  // the map's reference; the snapshot still holds one
      bRemoved = true;
    }
  }
  if (bRemoved) UpdateRecordingStatusChange(false);
}
