// CMediaPacketsSplitter: between the remote-broadcast media queue and the
// hub. It keeps one queue of this unit's audio packets and one of its video
// packets, cuts the head packet into fragments that fit one binary packet
// and hands each to the hub's remote distribution, which keeps it in the
// stream's resend store and sends it to every peer of the stream. One
// fragment is in transport at a time; the next leaves when the transport
// reports the last one done, so audio overtakes video at fragment
// granularity. Before a packet starts, queue-length limits decide whether it
// is still worth sending; a video channel that dropped an ordinary frame
// sends only parameter sets until its next key frame.
//
// The packets' memory stays the broadcast queue's (a ring slot) until the
// transport handler is told the packet is done; the splitter keeps
// pointers and copies each fragment into its binary packet.
//
// Lock: one lock guards all members; it is released around every call out
// (packet allocation, the hub's distribution, waits, the transport
// handler), so that a transport completing on the same thread inside the
// hub's distribution can take it. At most one round runs at a time.
//
// Made as AutoDeleteThreadObjectImpl<CMediaPacketsSplitter> (see
// CreateMediaPacketsSplitter). The hub given to Initialize must outlive
// every call into the splitter (the media writer is terminated first).
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "core/Locks.h"
#include "core/SafeStreamBuffer.h"  // IDataTransportHandler
#include "core/Sticky.h"
#include "core/TextLogger.h"
#include "core/ThreadSafety.h"
#include "media/MediaWriterInterfaces.h"
#include "messaging/hub/HubMediaDistribution.h"
struct SBinaryPacketFields;

class CMediaPacketsSplitter : public IMediaPacketsSplitter, public IDataTransportHandler {
 public:
  // Statuses beyond those of EMediaDistributionStatus.
  enum EStatus : int {
    STATUS_NOT_MEDIA = 1,          // neither audio nor video: not queued
    STATUS_WAIT_FAILED = 3,        // waiting for a fragment's transport failed
    STATUS_ROUND_ENDED = MDS_QUEUED,
    STATUS_IN_TRANSPORT = MDS_BUSY,
  };
  // How long a round that found the pool empty waits before the handler is
  // asked back (a fragment's transport report ends the wait earlier).
  static constexpr unsigned long POOL_DRY_RETRY_MS = 10;
  // Who runs the distribution.
  enum EDistributor : int { DIST_NONE = 0, DIST_CALLER = 1, DIST_TRANSPORT = 2, DIST_EMPTYING = 3 };

  CMediaPacketsSplitter();
  ~CMediaPacketsSplitter() override;
  CMediaPacketsSplitter(const CMediaPacketsSplitter&) = delete;
  CMediaPacketsSplitter& operator=(const CMediaPacketsSplitter&) = delete;

  // ---- IMediaPacketsSplitter ----
  void SetTextLogger(ITextLogger* pLogger) override EXCLUDES(m_mtx);
  // Fragment size (below 1: whole packets), wait for each fragment's
  // transport, one packet per round, the hub.
  void Initialize(int iFragmentSize, bool bWaitForFragment, bool bOnePacketPerRound,
                  IHubMediaDistribution* pHub) override EXCLUDES(m_mtx);
  void SetLimits(int iAudio, int iVideo, int iKeyFrame) override EXCLUDES(m_mtx);
  void SetVideoLimits(int iVideo, int iKeyFrame) EXCLUDES(m_mtx);
  // Each resizes a channel table; every entry starts again (counter 0,
  // chain unbroken).
  void SetNumberOfVideoChannels(int iChannels) override EXCLUDES(m_mtx);
  void SetNumberOfAudioChannels(int iChannels) override EXCLUDES(m_mtx);
  void SetMaxPacketDataSize(int iBytes) override EXCLUDES(m_mtx);
  void SetTransportHandler(IMediaPacketTransportHandler* pHandler) override EXCLUDES(m_mtx);
  int DivideAndDistributeMediaPacket(SMediaPacket* pPacket) override EXCLUDES(m_mtx);
  int ContinueDistribution() override EXCLUDES(m_mtx);
  void EmptyQueueGracefully() override EXCLUDES(m_mtx);
  void GetVideoQueueSize(int& iPackets, int& iBytes) override EXCLUDES(m_mtx);
  void GetAudioQueueSize(int& iPackets, int& iBytes) override EXCLUDES(m_mtx);
  long long GetAndResetDroppedPacketsSize() override EXCLUDES(m_mtx);
  bool IsSending() override EXCLUDES(m_mtx);
  int ResourcesReport(char* szBuffer, int iSize) override EXCLUDES(m_mtx);

  // The number of packets emptied (0 when a round runs: it finishes them).
  int EmptyQueuesGracefully() EXCLUDES(m_mtx);
  void ResetErrorsCount() EXCLUDES(m_mtx);
  int GetNumRejectedPackets() EXCLUDES(m_mtx);
  int GetTransportErrors() EXCLUDES(m_mtx);
  int GetFragmentsCount() EXCLUDES(m_mtx);

  // ---- IDataTransportHandler: a fragment's binary packet has left every
  // connection (any thread).
  bool HandleTransportDone(const void* pData, int iLength, int iResult) override EXCLUDES(m_mtx);

 private:
  struct SPacketQueue {
    std::deque<SMediaPacket*> packets;
    int iSentBytes = 0;  // of the head packet
    // The head packet's way out of the hub, found at its first fragment and
    // let go when it finishes. Only the thread running the round (one at a
    // time) touches it, with the lock given up around the hub's calls.
    std::unique_ptr<CMediaRoute> pRoute;
  };
  struct SVideoChannel {
    int iCounter = 0;
    bool bChainUnbroken = true;
  };
  struct SCounts {
    int iInput = 0;
    int iOutput = 0;
    int iDropped = 0;
    int iCleared = 0;
  };

  int DistributeInternalPackets_Unprotected() REQUIRES(m_mtx);
  bool TestPacketWithLimits_Unprotected(const SMediaPacket& packet, int iQueueLength) REQUIRES(m_mtx);
  // Tells the handler the head packet is done and pops it.
  void FinishHead_Unprotected(SPacketQueue& queue, int iResult) REQUIRES(m_mtx);
  void SetDistributor_Unprotected(EDistributor eDistributor, int iReason) REQUIRES(m_mtx);
  static bool IsAudioLike(ESourceChannelType eType);
  static bool IsVideoLike(ESourceChannelType eType);

  CMutualExclusion m_mtx;
  std::vector<SVideoChannel> m_vVideoChannels GUARDED_BY(m_mtx);
  std::vector<int> m_vAudioCounters GUARDED_BY(m_mtx);
  int m_iFragmentSize GUARDED_BY(m_mtx) = 0;
  bool m_bWaitForFragment GUARDED_BY(m_mtx) = false;
  bool m_bOnePacketPerRound GUARDED_BY(m_mtx) = false;
  int m_iAudioLimit GUARDED_BY(m_mtx) = -1;
  int m_iVideoLimit GUARDED_BY(m_mtx) = -1;
  int m_iKeyFrameLimit GUARDED_BY(m_mtx) = -1;
  bool m_bSending GUARDED_BY(m_mtx) = false;
  SBinaryPacketFields* m_pCurrentPacket GUARDED_BY(m_mtx) = nullptr;
  EDistributor m_eDistributor GUARDED_BY(m_mtx) = DIST_NONE;
  EDistributor m_ePreviousDistributor GUARDED_BY(m_mtx) = DIST_NONE;
  int m_iLastChangeReason GUARDED_BY(m_mtx) = 0;
  int m_iLastDoneAction GUARDED_BY(m_mtx) = 0;
  int m_iEmptying GUARDED_BY(m_mtx) = 0;  // 0 idle, 1 now, 2 asked during a round
  // The last round found the hub's pool empty (logged once until it is not).
  bool m_bPoolDry GUARDED_BY(m_mtx) = false;
  SPacketQueue m_video GUARDED_BY(m_mtx);
  SPacketQueue m_audio GUARDED_BY(m_mtx);
  CWinEvent m_evTransportDone;
  // Set from the event's reset before a round's wait until the wait ends:
  // only then does a fragment's report signal it.
  bool m_bDoneAwaited GUARDED_BY(m_mtx) = false;
  // Not counted: the media writer's owner ends the writer before the hub
  // goes, and a count here would let the hub's last release run on the
  // broadcast thread after its owner has freed what the hub uses.
  IHubMediaDistribution* m_pHub GUARDED_BY(m_mtx) = nullptr;
  IMediaPacketTransportHandler* m_pTransportHandler GUARDED_BY(m_mtx) = nullptr;
  CStickyPtr<ITextLogger> m_pTextLogger GUARDED_BY(m_mtx);
  bool m_bEverQueued GUARDED_BY(m_mtx) = false;
  int m_iFragments GUARDED_BY(m_mtx) = 0;
  int m_iTransportDoneCalls GUARDED_BY(m_mtx) = 0;
  int m_iLastTransportResult GUARDED_BY(m_mtx) = 0;
  int m_iPendingTransportResult GUARDED_BY(m_mtx) = 0;
  int m_iTransportErrors GUARDED_BY(m_mtx) = 0;
  int m_iParameterErrors GUARDED_BY(m_mtx) = 0;
  int m_iLockingErrors GUARDED_BY(m_mtx) = 0;
  long long m_llDroppedBytes GUARDED_BY(m_mtx) = 0;
  SCounts m_videoCounts GUARDED_BY(m_mtx);
  SCounts m_audioCounts GUARDED_BY(m_mtx);
};

// A new splitter for the board's media writer, held by the pointer.
CStickyPtr<IMediaPacketsSplitter> CreateMediaPacketsSplitter();
