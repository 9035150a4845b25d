// The remote media queue: audio first, lateness drops, the hand-over to the
// packet splitter and its transport reports.
#include "media/BroadcastMediaQueue.h"

#include <algorithm>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/TextLogger.h"

CBroadcastMediaQueue::CBroadcastMediaQueue(IMediaPacketsSplitter* pSplitter)
    : CMediaWriterQueue(MSD_BROADCAST), m_pSplitter(pSplitter) {
  if (m_pSplitter) m_pSplitter->SetTextLogger(mu::g_ptlTextLogger);
}

CBroadcastMediaQueue::~CBroadcastMediaQueue() {
  if (m_pSplitter) m_pSplitter->SetTransportHandler(nullptr);
}

void CBroadcastMediaQueue::InitSplitter(int iMaxPacketDataSize) {
  if (!m_pSplitter) return;
  CStickyPtr<IMediaWriterHub> pHub = GetHub();
  m_pSplitter->Initialize(iMaxPacketDataSize, false, true,
                          pHub ? pHub->GetMediaDistribution() : nullptr);
  m_pSplitter->SetLimits(10, 10, 10);
  int iVideo = 0, iAudio = 0;
  if (IMediaWriterDevice* pDevice = GetDevice()) pDevice->GetMediaChannelCounts(iVideo, iAudio);
  m_pSplitter->SetNumberOfVideoChannels(iVideo);
  m_pSplitter->SetNumberOfAudioChannels(iAudio);
  m_pSplitter->SetTransportHandler(this);
}

void CBroadcastMediaQueue::SetMaxPacketDataSize(int iBytes) {
  if (m_pSplitter) m_pSplitter->SetMaxPacketDataSize(iBytes);
}

bool CBroadcastMediaQueue::Start(const char* szName) {
  MarkStarting();
  if (StartThread(szName, nullptr, nullptr)) return true;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                  "Error in bool CBroadcastMediaQueue::Start(const char*): thread \"%s\" not started (%d)",
                  szName, GetLastError());
  Terminate();
  MarkThreadEnded();
  return false;
}

bool CBroadcastMediaQueue::Broadcast(SMediaPacket* pPacket) {
  FUNC_STATE_ENTRY("BMQ::Bc");
  if (!m_pSplitter) return false;
  const int iStatus = m_pSplitter->DivideAndDistributeMediaPacket(pPacket);
  if (iStatus == MDS_QUEUED || iStatus == MDS_BUSY) return true;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Invalid distribution status: %d", iStatus);
  return false;
}

EQueueStepResult CBroadcastMediaQueue::ContinueDistribution(EQueueType /*eQueue*/) {
  FUNC_STATE_ENTRY("BMQ::ContDist");
  if (!m_pSplitter) return QSR_HAND_OVER_FAILED;
  const int iStatus = m_pSplitter->ContinueDistribution();
  // The splitter reports each fragment and the packet's end, and each report
  // wakes the thread: it waits for them instead of spinning.
  if (iStatus == MDS_QUEUED || iStatus == MDS_BUSY) return QSR_NOTHING_TO_DO;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                  "Invalid (continue) distribution status: %d", iStatus);
  return QSR_HAND_OVER_FAILED;
}

bool CBroadcastMediaQueue::DecideVideo_Unprotected(uint32_t dwFlags, long long llDelay) {
  m_mtxQueue.AssertHeld();
  if (dwFlags & MPF_PARAMETER_SETS) return true;  // the chain is left alone
  const bool bSend = (dwFlags & MPF_KEY_FRAME) ? llDelay <= MAX_KEY_FRAME_DELAY_US
                                               : (llDelay <= MAX_VIDEO_DELAY_US && m_bVideoChain);
  m_bVideoChain = bSend;
  return bSend;
}

EQueueStepResult CBroadcastMediaQueue::SendAudioFramesFirstForRealTimeView() {
  FUNC_STATE_ENTRY("BMQ::SAFFFRTV");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  CStickyPtr<IMediaWriterHub> pHub = GetHub();
  CMutexProtection lock(m_mtxQueue);
  bool bMalformedHead = false;
  for (const EQueueType eQueue : {QT_AUDIO, QT_VIDEO}) {
    const bool bAudio = eQueue == QT_AUDIO;
    const int iRing = RingIndex(eQueue);
    if (InHandSize(eQueue) > 0) {
      // In distribution: only its continuation, nothing else this step.
      const bool bWarn =
          m_abLongWaitWarning[iRing] && Now() - m_allDistributionStart[iRing] >= LONG_WAIT_US;
      const int iLength = InHandPacket_Unprotected(eQueue)->iDataLength;
      if (bWarn) m_abLongWaitWarning[iRing] = false;
      lock.Unlock();
      if (bWarn) {
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                        bAudio ? "Long time waiting for audio packet to be sent. length=%d sending=%s"
                               : "Long time waiting for video packet to be sent. length=%d sending=%s",
                        iLength, (m_pSplitter && m_pSplitter->IsSending()) ? "yes" : "no");
      }
      szStage = bAudio ? "cont-dist-audio" : "cont-dist-video";
      return ContinueDistribution(eQueue);
    }
    m_abLongWaitWarning[iRing] = true;
    SMediaPacket packet;
    const int iBlockSize = ReadFromQueue_Unprotected(eQueue, packet);
    if (iBlockSize == 0) {
      SetDelay(eQueue, 0);
      continue;
    }
    if (iBlockSize < 0) {
      bMalformedHead = true;
      continue;
    }
    // Out of the ring from here: an emptying keeps its bytes.
    SetInHand_Unprotected(eQueue, packet, iBlockSize);
    SMediaPacket* pPacket = InHandPacket_Unprotected(eQueue);
    lock.Unlock();
    const long long llQueueDelay =
        pHub ? static_cast<long long>(pHub->GetMediaPacketLongestRemoteQueueDelayMicroseconds(*pPacket)) : 0;
    lock.Lock(INFINITE_TIMEOUT);
    const long long llDelay = llQueueDelay + Now() - static_cast<long long>(pPacket->ullTimestamp);
    SetDelay(eQueue, llDelay);
    const bool bSend = bAudio ? llDelay <= MAX_AUDIO_DELAY_US : DecideVideo_Unprotected(pPacket->dwFlags, llDelay);
    EQueueStepResult eResult = QSR_DROPPED_LATE;
    if (bSend) {
      m_allDistributionStart[iRing] = Now();
      lock.Unlock();
      szStage = bAudio ? "dist-audio" : "dist-video";
      // The block stays in the ring until the splitter reports the
      // transport done (possibly before this call returns).
      if (Broadcast(pPacket)) return QSR_HANDED_ON;
      lock.Lock(INFINITE_TIMEOUT);
      eResult = QSR_HAND_OVER_FAILED;
    }
    szStage = bAudio ? "ret-audio" : "ret-video";
    AddDroppedForLateness(iBlockSize);
    ReturnBufferToQueue_Unprotected(eQueue, iBlockSize);
    return eResult;
  }
  // A malformed head was let go: what lies behind it is looked at at once.
  return bMalformedHead ? QSR_HANDED_ON : QSR_NOTHING_TO_DO;
}

void CBroadcastMediaQueue::HandlePacketTransportDone(SMediaPacket* pPacket, int /*iStatus*/) {
  FUNC_STATE_ENTRY("BMQ::HPTD");
  {
    CMutexProtection lock(m_mtxQueue);
    // The packet is recognised by its payload, which lies in one ring; a kind
    // that no ring is named after (serial data, sensor streams) is found so.
    bool bFound = false;
    for (const EQueueType eQueue : {QT_AUDIO, QT_VIDEO}) {
      if (InHandSize(eQueue) > 0 && pPacket != nullptr &&
          InHandPacket_Unprotected(eQueue)->pData == pPacket->pData) {
        ReturnBufferToQueue_Unprotected(eQueue, InHandSize(eQueue));
        bFound = true;
        break;
      }
    }
    if (!bFound && pPacket != nullptr) {
      if (pPacket->eChannelType == SCT_VIDEO)
        ReturnBufferToQueue_Unprotected(QT_VIDEO, InHandSize(QT_VIDEO));
      else if (pPacket->eChannelType == SCT_AUDIO)
        ReturnBufferToQueue_Unprotected(QT_AUDIO, InHandSize(QT_AUDIO));
    }
  }
  m_evQueue.Signal();
}

void CBroadcastMediaQueue::HandlePacketFragmentTransportDone() { m_evQueue.Signal(); }

int CBroadcastMediaQueue::ThreadMain(void* /*pArgument*/) {
  FUNC_STATE_ENTRY("BMQ::thMain");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  CStickyPtr<IScheduler> pScheduler;
  if (IMediaWriterDevice* pDevice = GetDevice()) {
    int iIndex = 0;
    pScheduler = pDevice->GetSendingScheduler(iIndex);
  }
  while (IsRunning()) {
    szStage = "poll sending scheduler";
    if (pScheduler) pScheduler->Poll();
    // Cleared before the step looks at the queues: a transport report that
    // comes during the step (from another thread) then ends the wait below
    // instead of being cleared with the wake-up before it.
    m_evQueue.Reset();
    szStage = "Sending frames";
    const EQueueStepResult eResult = SendAudioFramesFirstForRealTimeView();
    if (eResult == QSR_HANDED_ON || eResult == QSR_DROPPED_LATE) {
      // A backlog drains without scheduler latency.
      szStage = "switch after sending";
      mu::ThreadContextSwitch("switch after sending");
      continue;
    }
    if (!IsRunning()) break;
    szStage = "wait for event";
    WaitForWork(pScheduler.Get());
  }
  // Whoever waits for the end may free the scheduler next.
  pScheduler.Reset();
  MarkThreadEnded();
  return 0;
}

void CBroadcastMediaQueue::GetQueueLength(int& iPackets, int& iBytes) {
  FUNC_STATE_ENTRY("BMQ::GQL");
  CMediaWriterQueue::GetQueueLength(iPackets, iBytes);
  if (!m_pSplitter) return;
  int iSplitPackets = 0, iSplitBytes = 0;
  m_pSplitter->GetVideoQueueSize(iSplitPackets, iSplitBytes);
  iPackets += iSplitPackets;
  iBytes += iSplitBytes;
  m_pSplitter->GetAudioQueueSize(iSplitPackets, iSplitBytes);
  iPackets += iSplitPackets;
  iBytes += iSplitBytes;
}

long long CBroadcastMediaQueue::GetAndResetDroppedPacketsSize() {
  long long llBytes = CMediaWriterQueue::GetAndResetDroppedPacketsSize();
  if (m_pSplitter) llBytes += m_pSplitter->GetAndResetDroppedPacketsSize();
  return llBytes;
}

void CBroadcastMediaQueue::EmptyVideoQueue() {
  FUNC_STATE_ENTRY("BMQ::EVQ");
  CMediaWriterQueue::EmptyVideoQueue();
  if (m_pSplitter) m_pSplitter->EmptyQueueGracefully();
}

void CBroadcastMediaQueue::EmptyQueues() {
  FUNC_STATE_ENTRY("BMQ::EQs");
  CMediaWriterQueue::EmptyQueues();
  if (m_pSplitter) m_pSplitter->EmptyQueueGracefully();
}

int CBroadcastMediaQueue::ResourcesReport(char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("BMQ::RR");
  int iLength = CMediaWriterQueue::ResourcesReport(szBuffer, iSize);
  if (m_pSplitter && iLength < iSize - 1)
    iLength += m_pSplitter->ResourcesReport(szBuffer + iLength, iSize - iLength);
  return iLength;
}
