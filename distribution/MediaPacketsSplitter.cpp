// The media packet splitter: queues, limits, fragments and the rounds that
// hand them to the hub one at a time.
#include "distribution/MediaPacketsSplitter.h"

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "distribution/LockGivenUp.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "messaging/hub/HubMediaDistribution.h"

namespace {

// Reasons of a distributor change (shown in the report).
enum EChangeReason : int {
  CR_CALLER_STARTS = 1,
  CR_IN_TRANSPORT_AT_BEGIN = 3,
  CR_WAIT_FAILED = 4,
  CR_FRAGMENT_IN_TRANSPORT = 5,
  CR_ROUND_ENDED = 6,
  CR_TRANSPORT_CONTINUES = 7,
  CR_QUEUES_EMPTIED = 8,
};
// A packet's distribution state.
constexpr int kStateQueued = 4;
constexpr int kStateInDistribution = 5;
// The result given for a packet cleared from the queues.
constexpr int kClearedResult = -1;

}  // namespace

CStickyPtr<IMediaPacketsSplitter> CreateMediaPacketsSplitter() {
  return CStickyPtr<IMediaPacketsSplitter>(new AutoDeleteThreadObjectImpl<CMediaPacketsSplitter>());
}

CMediaPacketsSplitter::CMediaPacketsSplitter() = default;

CMediaPacketsSplitter::~CMediaPacketsSplitter() = default;

bool CMediaPacketsSplitter::IsAudioLike(ESourceChannelType eType) {
  return eType == SCT_AUDIO || eType == SCT_PLAYBACK_AUDIO || eType == SCT_AUDIO_OUT;
}

bool CMediaPacketsSplitter::IsVideoLike(ESourceChannelType eType) {
  return eType == SCT_VIDEO || eType == SCT_PLAYBACK_VIDEO || eType == SCT_VIDEO_OUT;
}

// ---- Settings -------------------------------------------------------------------------------

void CMediaPacketsSplitter::SetTextLogger(ITextLogger* pLogger) {
  CMutexProtection lock(m_mtx);
  m_pTextLogger.Reset(pLogger);
}

void CMediaPacketsSplitter::Initialize(int iFragmentSize, bool bWaitForFragment, bool bOnePacketPerRound,
                                       IHubMediaDistribution* pHub) {
  // Routes of the old hub go once the lock is given back (declared first).
  std::unique_ptr<CMediaRoute> pAudioRoute, pVideoRoute;
  CMutexProtection lock(m_mtx);
  if (m_eDistributor == DIST_NONE && pHub != m_pHub) {
    pAudioRoute = std::move(m_audio.pRoute);
    pVideoRoute = std::move(m_video.pRoute);
  }
  m_iFragmentSize = iFragmentSize;
  m_bWaitForFragment = bWaitForFragment;
  m_bOnePacketPerRound = bOnePacketPerRound;
  m_pHub = pHub;
}

void CMediaPacketsSplitter::SetLimits(int iAudio, int iVideo, int iKeyFrame) {
  CMutexProtection lock(m_mtx);
  m_iAudioLimit = iAudio;
  m_iVideoLimit = iVideo;
  m_iKeyFrameLimit = iKeyFrame;
}

void CMediaPacketsSplitter::SetVideoLimits(int iVideo, int iKeyFrame) {
  CMutexProtection lock(m_mtx);
  m_iVideoLimit = iVideo;
  m_iKeyFrameLimit = iKeyFrame;
}

void CMediaPacketsSplitter::SetNumberOfVideoChannels(int iChannels) {
  CMutexProtection lock(m_mtx);
  m_vVideoChannels.assign(static_cast<size_t>(iChannels > 0 ? iChannels : 0), SVideoChannel());
}

void CMediaPacketsSplitter::SetNumberOfAudioChannels(int iChannels) {
  CMutexProtection lock(m_mtx);
  m_vAudioCounters.assign(static_cast<size_t>(iChannels > 0 ? iChannels : 0), 0);
}

void CMediaPacketsSplitter::SetMaxPacketDataSize(int iBytes) {
  CMutexProtection lock(m_mtx);
  m_iFragmentSize = iBytes;
}

void CMediaPacketsSplitter::SetTransportHandler(IMediaPacketTransportHandler* pHandler) {
  CMutexProtection lock(m_mtx);
  m_pTransportHandler = pHandler;
}

void CMediaPacketsSplitter::SetDistributor_Unprotected(EDistributor eDistributor, int iReason) {
  m_mtx.AssertHeld();
  m_ePreviousDistributor = m_eDistributor;
  m_eDistributor = eDistributor;
  m_iLastChangeReason = iReason;
}

// ---- Entry points ---------------------------------------------------------------------------

int CMediaPacketsSplitter::DivideAndDistributeMediaPacket(SMediaPacket* pPacket) {
  FUNC_STATE_ENTRY("MPS::DADMP");
  CMutexProtection lock(m_mtx);
  if (!pPacket) {
    ++m_iParameterErrors;
    return STATUS_NOT_MEDIA;
  }
  if (pPacket->eChannelType == SCT_VIDEO) {
    m_video.packets.push_back(pPacket);
    ++m_videoCounts.iInput;
  } else if (pPacket->eChannelType == SCT_AUDIO) {
    m_audio.packets.push_back(pPacket);
    ++m_audioCounts.iInput;
  } else {
    ++m_iParameterErrors;
    return STATUS_NOT_MEDIA;
  }
  m_bEverQueued = true;
  pPacket->iDistributionState = kStateQueued;
  if (m_bSending || m_eDistributor != DIST_NONE) return STATUS_IN_TRANSPORT;
  SetDistributor_Unprotected(DIST_CALLER, CR_CALLER_STARTS);
  return DistributeInternalPackets_Unprotected();
}

int CMediaPacketsSplitter::ContinueDistribution() {
  FUNC_STATE_ENTRY("MPS::CD");
  CMutexProtection lock(m_mtx);
  if (m_bSending || m_eDistributor != DIST_NONE) return STATUS_IN_TRANSPORT;
  SetDistributor_Unprotected(DIST_CALLER, CR_CALLER_STARTS);
  return DistributeInternalPackets_Unprotected();
}

bool CMediaPacketsSplitter::HandleTransportDone(const void* /*pData*/, int /*iLength*/, int iResult) {
  FUNC_STATE_ENTRY("MPS::HTD");
  CMutexProtection lock(m_mtx);
  ++m_iTransportDoneCalls;
  if (iResult != 0) ++m_iTransportErrors;
  m_iLastTransportResult = iResult;
  m_iPendingTransportResult = iResult;
  m_bSending = false;
  m_pCurrentPacket = nullptr;
  if (m_eDistributor != DIST_NONE) {
    // The running round goes on by itself; it is woken only when it may
    // wait for this report (a signal costs a mutex and a broadcast).
    m_iLastDoneAction = 2;
    if (m_bDoneAwaited) m_evTransportDone.Signal();
    return true;
  }
  SetDistributor_Unprotected(DIST_TRANSPORT, CR_TRANSPORT_CONTINUES);
  m_iLastDoneAction = 3;
  (void)DistributeInternalPackets_Unprotected();
  return true;
}

// ---- Limits ---------------------------------------------------------------------------------

bool CMediaPacketsSplitter::TestPacketWithLimits_Unprotected(const SMediaPacket& packet, int iQueueLength) {
  m_mtx.AssertHeld();
  if (IsAudioLike(packet.eChannelType)) {
    const bool bPass = m_iAudioLimit < 0 || iQueueLength <= m_iAudioLimit;
    ++(bPass ? m_audioCounts.iOutput : m_audioCounts.iDropped);
    return bPass;
  }
  if (!IsVideoLike(packet.eChannelType)) return true;
  if (packet.iChannel < 0 || packet.iChannel >= static_cast<int>(m_vVideoChannels.size())) {
    ++m_videoCounts.iDropped;
    return false;
  }
  SVideoChannel& channel = m_vVideoChannels[static_cast<size_t>(packet.iChannel)];
  bool bPass = true;
  if ((packet.dwFlags & SMediaPacket::MPF_PARAMETER_SETS) || m_iVideoLimit < 0) {
    bPass = true;
  } else if (packet.dwFlags & SMediaPacket::MPF_KEY_FRAME) {
    channel.bChainUnbroken = iQueueLength <= m_iVideoLimit;
    bPass = m_iKeyFrameLimit < 0 || iQueueLength <= m_iKeyFrameLimit;
  } else {
    if (iQueueLength > m_iVideoLimit) channel.bChainUnbroken = false;
    bPass = channel.bChainUnbroken;
  }
  ++(bPass ? m_videoCounts.iOutput : m_videoCounts.iDropped);
  return bPass;
}

// ---- The round ------------------------------------------------------------------------------

void CMediaPacketsSplitter::FinishHead_Unprotected(SPacketQueue& queue, int iResult) {
  m_mtx.AssertHeld();
  SMediaPacket* pPacket = queue.packets.front();
  IMediaPacketTransportHandler* pHandler = m_pTransportHandler;
  CMediaRoute* pRoute = queue.pRoute.get();
  WithLockGivenUp(m_mtx, [&] {
    if (pHandler) pHandler->HandlePacketTransportDone(pPacket, iResult);
    if (pRoute) pRoute->Clear();
  });
  m_iPendingTransportResult = 0;
  queue.iSentBytes = 0;
  // Only the round pops, and only its own head: packets are added behind.
  if (!queue.packets.empty() && queue.packets.front() == pPacket) queue.packets.pop_front();
}

int CMediaPacketsSplitter::DistributeInternalPackets_Unprotected() {
  FUNC_STATE_ENTRY("MPS::DIP");
  m_mtx.AssertHeld();
  if (m_bSending) {
    LogTextMessageF(m_pTextLogger.Get(), IBaseLogger::Error,
                    "Packet Splitter: sending is true in dist begin; handl=%d reason=%d",
                    static_cast<int>(m_ePreviousDistributor), m_iLastChangeReason);
    SetDistributor_Unprotected(DIST_NONE, CR_IN_TRANSPORT_AT_BEGIN);
    return STATUS_IN_TRANSPORT;
  }
  bool bAskBack = false;
  for (;;) {
    SPacketQueue& queue = !m_audio.packets.empty() ? m_audio : m_video;
    if (queue.packets.empty()) break;
    SMediaPacket* pPacket = queue.packets.front();
    // Written once a packet: the fragment's copy of the packet below would
    // otherwise wait for this store to settle.
    if (pPacket->iDistributionState != kStateInDistribution) pPacket->iDistributionState = kStateInDistribution;
    const bool bAudio = &queue == &m_audio;
    int* piCounter = nullptr;
    if (bAudio && pPacket->iChannel >= 0 && pPacket->iChannel < static_cast<int>(m_vAudioCounters.size()))
      piCounter = &m_vAudioCounters[static_cast<size_t>(pPacket->iChannel)];
    if (!bAudio && pPacket->iChannel >= 0 && pPacket->iChannel < static_cast<int>(m_vVideoChannels.size()))
      piCounter = &m_vVideoChannels[static_cast<size_t>(pPacket->iChannel)].iCounter;

    bool bFinish = false;
    if (queue.iSentBytes == 0) {
      bool bDrop = false;
      if (!piCounter) {
        ++(bAudio ? m_audioCounts.iDropped : m_videoCounts.iDropped);
        bDrop = true;
      } else {
        if (pPacket->iPacketNumber == 0) *piCounter = 0;
        bDrop = !TestPacketWithLimits_Unprotected(*pPacket, static_cast<int>(queue.packets.size()));
      }
      if (bDrop) {
        m_llDroppedBytes += pPacket->iDataLength > 0 ? pPacket->iDataLength : 0;
        bFinish = true;
      }
    }
    const int iRemaining = pPacket->iDataLength - queue.iSentBytes;
    if (!bFinish && (iRemaining <= 0 || m_iPendingTransportResult != 0 || m_iEmptying != 0)) bFinish = true;

    if (!bFinish) {
      IHubMediaDistribution* pHub = m_pHub;
      int iFragment = iRemaining;
      if (m_iFragmentSize > 0 && iRemaining >= m_iFragmentSize)
        iFragment = iRemaining / 2 < m_iFragmentSize ? iRemaining / 2 + 1 : m_iFragmentSize;
      const bool bLast = iFragment == iRemaining;
      const bool bFirstFragment = queue.iSentBytes == 0;
      SMediaPacket fragment = *pPacket;
      fragment.pData = pPacket->pData + queue.iSentBytes;
      fragment.iDataLength = iFragment;
      fragment.iPacketNumber = *piCounter;
      fragment.dwFlags = (pPacket->dwFlags & ~static_cast<uint32_t>(SMediaPacket::MPF_FIRST_FRAGMENT |
                                                                    SMediaPacket::MPF_LAST_FRAGMENT)) |
                         (queue.iSentBytes == 0 ? static_cast<uint32_t>(SMediaPacket::MPF_FIRST_FRAGMENT) : 0u) |
                         (bLast ? static_cast<uint32_t>(SMediaPacket::MPF_LAST_FRAGMENT) : 0u);
      if (!queue.pRoute) queue.pRoute = std::make_unique<CMediaRoute>();
      CMediaRoute* pRoute = queue.pRoute.get();
      // Sending from here on, as the fragment's report may come before the
      // call below returns; taken back when no packet could be had.
      queue.iSentBytes += iFragment;
      // Only a round that waits for the report reads the event (a dry pool
      // resets it before its own wait).
      if (m_bWaitForFragment) {
        m_evTransportDone.Reset();
        m_bDoneAwaited = true;
      }
      m_bSending = true;
      m_pCurrentPacket = nullptr;
      // One give-up of the lock a fragment: its packet from the pool, its
      // bytes, and the way out (the stream, its targets and their channels
      // found once a packet).
      SBinaryPacketFields* pBinary = nullptr;
      bool bBuilt = false;
      bool bStream = false;
      WithLockGivenUp(m_mtx, [&] {
        if (pHub) pBinary = pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_MEDIA_PIECE);
        if (!pBinary) return;
        bBuilt = pBinary->AllocateMediaPacket(fragment);
        if (bBuilt) {
          pBinary->m_pChainedTransportHandler = this;
          // Told only once the bytes have left, which paces the fragments.
          pBinary->m_bNeedsTransportCompletion = true;
          if (bFirstFragment || !pRoute->IsResolved()) (void)pHub->ResolveMediaRoute(fragment, *pRoute);
          bStream = pRoute->IsResolved() && pHub->DistributeRemoteDeviceMedia(fragment, pBinary, *pRoute);
        }
        if (!bStream) pHub->ReturnPacket(pBinary);
      });
      if (!pBinary || !bBuilt) {
        queue.iSentBytes -= iFragment;
        m_bSending = false;
      }
      if (!pBinary) {
        // The packet keeps its progress and is tried again next round. No
        // report may come to start that round (nothing in transport, nothing
        // new put), so the round ends after a short wait, which a
        // fragment's transport report ends early, and asks the caller back.
        // Logged once while dry.
        if (!m_bPoolDry)
          LogTextMessageF(m_pTextLogger.Get(), IBaseLogger::Error,
                          "Packet Splitter: no packets available in binary pool");
        m_bPoolDry = true;
        m_evTransportDone.Reset();
        m_bDoneAwaited = true;
        WithLockGivenUp(m_mtx, [&] { (void)m_evTransportDone.Wait(POOL_DRY_RETRY_MS); });
        m_bDoneAwaited = false;
        bAskBack = true;
        break;
      }
      m_bPoolDry = false;
      ++*piCounter;
      if (!bBuilt) {
        ++m_iParameterErrors;
        bFinish = true;
      } else {
        // Still sending: its report has not come yet.
        if (m_bSending) m_pCurrentPacket = pBinary;
        if (!bStream) {
          // Nobody wants the source: the rest is not sent.
          m_bSending = false;
          m_pCurrentPacket = nullptr;
          bFinish = true;
        } else {
          ++m_iFragments;
          if (m_bWaitForFragment) {
            bool bDone = false;
            WithLockGivenUp(m_mtx, [&] { bDone = m_evTransportDone.Wait(INFINITE_TIMEOUT); });
            m_bDoneAwaited = false;
            if (!bDone) {
              SetDistributor_Unprotected(DIST_NONE, CR_WAIT_FAILED);
              return STATUS_WAIT_FAILED;
            }
          } else if (m_bSending) {
            // The transport's completion goes on from here.
            SetDistributor_Unprotected(DIST_NONE, CR_FRAGMENT_IN_TRANSPORT);
            return STATUS_IN_TRANSPORT;
          }
          if (pPacket->iDataLength - queue.iSentBytes <= 0) bFinish = true;
        }
      }
    }
    if (bFinish) FinishHead_Unprotected(queue, m_iPendingTransportResult);
    if (m_bOnePacketPerRound && m_iEmptying == 0) {
      // The caller runs the next round, so it is asked back whenever a
      // packet is left: this one unfinished, or one queued during this
      // round (its caller found the round running and left it to it).
      bAskBack = !bFinish || !m_audio.packets.empty() || !m_video.packets.empty();
      break;
    }
  }
  m_iEmptying = 0;
  SetDistributor_Unprotected(DIST_NONE, CR_ROUND_ENDED);
  // Only once the round has ended: a caller told while it runs would find
  // it running, leave, and wait for a report that never comes.
  if (bAskBack) {
    IMediaPacketTransportHandler* pHandler = m_pTransportHandler;
    WithLockGivenUp(m_mtx, [&] {
      if (pHandler) pHandler->HandlePacketFragmentTransportDone();
    });
  }
  return STATUS_ROUND_ENDED;
}

// ---- Emptying -------------------------------------------------------------------------------

void CMediaPacketsSplitter::EmptyQueueGracefully() { (void)EmptyQueuesGracefully(); }

int CMediaPacketsSplitter::EmptyQueuesGracefully() {
  FUNC_STATE_ENTRY("MPS::EQG");
  CMutexProtection lock(m_mtx);
  if (m_iEmptying == 1) return 0;
  if (m_eDistributor != DIST_NONE) {
    m_iEmptying = 2;
    return 0;
  }
  m_iEmptying = 1;
  SetDistributor_Unprotected(DIST_EMPTYING, CR_QUEUES_EMPTIED);
  int iCleared = 0;
  for (SPacketQueue* pQueue : {&m_audio, &m_video}) {
    while (!pQueue->packets.empty()) {
      ++(pQueue == &m_audio ? m_audioCounts.iCleared : m_videoCounts.iCleared);
      FinishHead_Unprotected(*pQueue, kClearedResult);
      ++iCleared;
    }
    pQueue->iSentBytes = 0;
  }
  SetDistributor_Unprotected(DIST_NONE, CR_QUEUES_EMPTIED);
  m_iEmptying = 0;
  return iCleared;
}

// ---- Figures --------------------------------------------------------------------------------

namespace {

void QueueSize(const std::deque<SMediaPacket*>& packets, int iSentBytes, int& iPackets, int& iBytes) {
  iPackets = static_cast<int>(packets.size());
  long long llBytes = 0;
  for (const SMediaPacket* p : packets) llBytes += p->iDataLength;
  llBytes -= iSentBytes;
  iBytes = static_cast<int>(llBytes > 0 ? llBytes : 0);
}

}  // namespace

void CMediaPacketsSplitter::GetVideoQueueSize(int& iPackets, int& iBytes) {
  CMutexProtection lock(m_mtx);
  QueueSize(m_video.packets, m_video.iSentBytes, iPackets, iBytes);
}

void CMediaPacketsSplitter::GetAudioQueueSize(int& iPackets, int& iBytes) {
  CMutexProtection lock(m_mtx);
  QueueSize(m_audio.packets, m_audio.iSentBytes, iPackets, iBytes);
}

long long CMediaPacketsSplitter::GetAndResetDroppedPacketsSize() {
  CMutexProtection lock(m_mtx);
  const long long llBytes = m_llDroppedBytes;
  m_llDroppedBytes = 0;
  return llBytes;
}

bool CMediaPacketsSplitter::IsSending() {
  CMutexProtection lock(m_mtx);
  return m_bSending;
}

void CMediaPacketsSplitter::ResetErrorsCount() {
  CMutexProtection lock(m_mtx);
  m_iTransportErrors = 0;
}

int CMediaPacketsSplitter::GetNumRejectedPackets() {
  CMutexProtection lock(m_mtx);
  return m_videoCounts.iDropped + m_audioCounts.iDropped;
}

int CMediaPacketsSplitter::GetTransportErrors() {
  CMutexProtection lock(m_mtx);
  return m_iTransportErrors;
}

int CMediaPacketsSplitter::GetFragmentsCount() {
  CMutexProtection lock(m_mtx);
  return m_iFragments;
}

int CMediaPacketsSplitter::ResourcesReport(char* szBuffer, int iSize) {
  if (!szBuffer || iSize <= 0) return 0;
  CMutexProtection lock(m_mtx);
  szBuffer[0] = '\0';
  if (!m_bEverQueued) return 0;
  const int iWritten = mu::SNPrintF(
      szBuffer, static_cast<size_t>(iSize),
      "Packets Splitter: Video: %d ; Audio: %d ; Sending: %s ; Empty-Process: %d\r\n"
      "Handler: %d ; PrevHandler: %d ; Last Change: %d ; Last Done Action: %d\r\n"
      "Packets Splitter Errors: Transport: %d ; Parameters: %d ; Locking: %d\r\n"
      "Splitter Video Packets: Input: %d ; Output: %d ; Dropped: %d; Cleared: %d\r\n"
      "Splitter Audio Packets: Input: %d ; Output: %d ; Dropped: %d; Cleared: %d\r\n",
      static_cast<int>(m_video.packets.size()), static_cast<int>(m_audio.packets.size()),
      m_bSending ? "yes" : "no", m_iEmptying, static_cast<int>(m_eDistributor),
      static_cast<int>(m_ePreviousDistributor), m_iLastChangeReason, m_iLastDoneAction, m_iTransportErrors,
      m_iParameterErrors, m_iLockingErrors, m_videoCounts.iInput, m_videoCounts.iOutput, m_videoCounts.iDropped,
      m_videoCounts.iCleared, m_audioCounts.iInput, m_audioCounts.iOutput, m_audioCounts.iDropped,
      m_audioCounts.iCleared);
  if (iWritten < 0 || iWritten >= iSize) {
    szBuffer[0] = '\0';
    return 0;
  }
  return iWritten;
}
