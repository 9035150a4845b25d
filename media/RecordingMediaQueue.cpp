// The local media queue: merge by time stamp, the local thread and the
// storage preparation jobs.
#include "media/RecordingMediaQueue.h"

#include "core/FunctionState.h"
#include "core/TextLogger.h"

// One thread feeds the hub's local distribution with audio and video and prepares the recording
// storage between packets. ThreadMain makes the first storage attempt itself, then loops: it polls
// the hub's scheduler, hands on one packet, and waits for work only when a step found nothing.
// Storage retries and flushes run inside that poll, so no packet is handed on while one of them
// runs. At the end both jobs are removed before the references to the scheduler and the hub are
// dropped.
CRecordingMediaQueue::CRecordingMediaQueue() : CMediaWriterQueue(MSD_RECORDING) {}

CRecordingMediaQueue::~CRecordingMediaQueue() = default;

// A failed start is closed here by Terminate and MarkThreadEnded, because ThreadMain, which
// otherwise marks the end, never runs. The error is logged first, before these calls could change
// what GetLastError returns.
bool CRecordingMediaQueue::Start(const char* szName) {
  MarkStarting();
  if (StartThread(szName, nullptr, nullptr)) return true;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                  "Error in bool CRecordingMediaQueue::Start(const char*): thread \"%s\" not started (%d)",
                  szName, GetLastError());
  Terminate();
  MarkThreadEnded();
  return false;
}

bool CRecordingMediaQueue::Record(IMediaWriterHub* pHub, SMediaPacket* pPacket) {
  FUNC_STATE_ENTRY("RMQ::Rec");
  return pHub != nullptr && pHub->DistributeLocalDeviceMedia(*pPacket);
}

EQueueStepResult CRecordingMediaQueue::SendFramesByTimestampForLocalRecording() {
  FUNC_STATE_ENTRY("RMQ::SFBTSFLR");
  CStickyPtr<IMediaWriterHub> pHub = GetHub();
  CMutexProtection lock(m_mtxQueue);
  SMediaPacket audio, video;
  const int iAudio = ReadFromQueue_Unprotected(QT_AUDIO, audio);
  const int iVideo = ReadFromQueue_Unprotected(QT_VIDEO, video);
  EQueueType eChosen;
  // With both heads present, audio stamped 1000 goes before video stamped 1000 or 1040, while
  // video stamped 1000 goes before audio stamped 1040. A lone head is sent without waiting for the
  // other type.
  if (iAudio > 0 && iVideo > 0)
    eChosen = audio.ullTimestamp <= video.ullTimestamp ? QT_AUDIO : QT_VIDEO;
  else if (iAudio > 0)
    eChosen = QT_AUDIO;
  else if (iVideo > 0)
    eChosen = QT_VIDEO;
  else {
    SetDelay(QT_AUDIO, 0);
    SetDelay(QT_VIDEO, 0);
    // A malformed head was let go: what lies behind it is looked at at once.
    return (iAudio < 0 || iVideo < 0) ? QSR_HANDED_ON : QSR_NOTHING_TO_DO;
  }
  const SMediaPacket& chosen = eChosen == QT_AUDIO ? audio : video;
  const int iBlockSize = eChosen == QT_AUDIO ? iAudio : iVideo;
  if (eChosen == QT_VIDEO) SetDelay(QT_AUDIO, 0);
  SetDelay(eChosen, Now() - static_cast<long long>(chosen.ullTimestamp));
  SetInHand_Unprotected(eChosen, chosen, iBlockSize);
  SMediaPacket* pPacket = InHandPacket_Unprotected(eChosen);
  // The hub call runs without the lock, so a slow recorder does not keep other users of m_mtxQueue
  // waiting.
  lock.Unlock();
  const bool bRecorded = Record(pHub.Get(), pPacket);
  lock.Lock(INFINITE_TIMEOUT);
  // The block goes back after a failed hand-over too, with the size its read returned.
  ReturnBufferToQueue_Unprotected(eChosen, iBlockSize);
  return bRecorded ? QSR_HANDED_ON : QSR_HAND_OVER_FAILED;
}

void CRecordingMediaQueue::FlushRecordingsTime(IScheduler* /*pScheduler*/, void* pContext,
                                               int /*iParam*/, bool& bReschedule) {
  FUNC_STATE_ENTRY("::FRT");
  auto* pHub = static_cast<IMediaWriterHub*>(pContext);
  if (pHub) pHub->FlushLocalRecordings();
  bReschedule = true;
}

void CRecordingMediaQueue::InitRecorderDirectoryTime(IScheduler* pScheduler, void* pContext,
                                                     int iParam, bool& /*bReschedule*/) {
  FUNC_STATE_ENTRY("RMQ::IRDT");
  auto* pQueue = static_cast<CRecordingMediaQueue*>(pContext);
  if (pQueue == nullptr) return;
  CStickyPtr<IMediaWriterHub> pHub = pQueue->GetHub();
  if (pQueue->m_StoragePreparation.InitRecorderDirectory(pHub.Get(), pQueue->GetDevice())) {
    // The job gets the hub as a bare pointer; ThreadMain keeps its own reference until it has
    // removed the job.
    if (pScheduler && pHub &&
        !pScheduler->Schedule(FLUSH_PERIOD_US, "flush recordings", nullptr, &FlushRecordingsTime,
                              nullptr, pHub.Get(), 0))
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Could not schedule \"flush recordings\".");
    return;
  }
  // The delay is doubled before it is used, so the first retry comes after 1 s, then 2, 4, 8, 16
  // and 32 s. 16000000 is still within the limit and becomes 32000000, which is above it and
  // stays.
  long long llDelay = pQueue->m_llRetryDelay.load();
  if (llDelay <= MAX_DOUBLED_RETRY_DELAY_US) {
    llDelay *= 2;
    pQueue->m_llRetryDelay.store(llDelay);
  }
  // The queue and iParam are passed on unchanged, so every retry still matches the RemoveTask call
  // in ThreadMain, which names this context and 0.
  if (pScheduler &&
      !pScheduler->Schedule(llDelay, "reinit recorder directory", nullptr, &InitRecorderDirectoryTime,
                            nullptr, pQueue, iParam))
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Could not schedule \"reinit recorder directory\".");
}

int CRecordingMediaQueue::ThreadMain(void* /*pArgument*/) {
  FUNC_STATE_ENTRY("RMQ::thMain");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  CStickyPtr<IMediaWriterHub> pHub = GetHub();
  CStickyPtr<IScheduler> pScheduler(pHub ? pHub->GetLocalStorageScheduler() : nullptr);
  szStage = "prepare storage";
  bool bReschedule = false;
  InitRecorderDirectoryTime(pScheduler.Get(), this, 0, bReschedule);
  while (IsRunning()) {
    szStage = "poll storage scheduler";
    if (pScheduler) pScheduler->Poll();
    szStage = "Sending frames";
    const EQueueStepResult eResult = SendFramesByTimestampForLocalRecording();
    if (eResult == QSR_HANDED_ON || eResult == QSR_HAND_OVER_FAILED) continue;
    // The queue may have been stopped during the step; checking again avoids a wait that has no
    // more work to expect.
    if (!IsRunning()) break;
    szStage = "wait for event";
    WaitForWork(pScheduler.Get());
  }
  if (pScheduler) {
    pScheduler->RemoveTask(nullptr, &InitRecorderDirectoryTime, this, 0);
    pScheduler->RemoveTask(nullptr, &FlushRecordingsTime, pHub.Get(), 0);
  }
  // Whoever waits for the end may free the scheduler and the hub next.
  pScheduler.Reset();
  pHub.Reset();
  MarkThreadEnded();
  return 0;
}
