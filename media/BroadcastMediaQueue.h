// CBroadcastMediaQueue: the media writer's remote queue (destination
// Broadcast). Its thread "Remote Media Broadcast" gives audio priority over
// video, drops media too old for live viewing and hands each packet to the
// packet splitter of the remote broadcast, which uses the payload where it
// lies until it reports the packet's transport done; the thread also runs
// the jobs of the capture device's sending scheduler.
//
// Lateness: a packet's delay is the hub's longest output-queue delay among
// the connections receiving its stream plus its age. Audio goes up to
// 2,999,999 us; parameter sets always go; a key frame goes up to
// 3,999,999 us; an ordinary video packet goes up to 1,999,999 us while the
// video chain holds, and once one is dropped none goes until a key frame is
// sent in time.
//
// Created as AutoDeleteThreadObjectImpl<CBroadcastMediaQueue>; the running
// thread holds a reference.
#pragma once

#include "core/SimpleThread.h"
#include "media/MediaWriterQueue.h"

class CBroadcastMediaQueue : public CMediaWriterQueue,
                             public CStickyThread,
                             public IMediaPacketTransportHandler {
 public:
  enum : long long {
    MAX_AUDIO_DELAY_US = 2999999,
    MAX_KEY_FRAME_DELAY_US = 3999999,
    MAX_VIDEO_DELAY_US = 1999999,
    LONG_WAIT_US = 10000000,
  };

  // The splitter (a reference is held; null: every hand-over fails).
  explicit CBroadcastMediaQueue(IMediaPacketsSplitter* pSplitter);
  ~CBroadcastMediaQueue() override;

  // Initialises the splitter (largest payload, no waiting for each
  // fragment, second mode, the hub as the source of binary packets, limits
  // 10/10/10, the device's channel counts) and becomes its transport handler.
  void InitSplitter(int iMaxPacketDataSize);
  void SetMaxPacketDataSize(int iBytes);

  // Starts "Remote Media Broadcast"; false when the thread cannot start.
  bool Start(const char* szName);
  int ThreadMain(void* pArgument) override;

  // One step: audio first, then video, each dropped when too late.
  EQueueStepResult SendAudioFramesFirstForRealTimeView() EXCLUDES(m_mtxQueue);

  // ---- IMediaPacketTransportHandler ----
  void HandlePacketTransportDone(SMediaPacket* pPacket, int iStatus) override EXCLUDES(m_mtxQueue);
  void HandlePacketFragmentTransportDone() override;

  void GetQueueLength(int& iPackets, int& iBytes) override;
  long long GetAndResetDroppedPacketsSize() override;
  void EmptyVideoQueue() override;
  void EmptyQueues() override;
  int ResourcesReport(char* szBuffer, int iSize) override;

 private:
  // What the splitter did with a packet.
  bool Broadcast(SMediaPacket* pPacket);
  // Continues the splitter's distribution.
  EQueueStepResult ContinueDistribution(EQueueType eQueue);
  // Whether the video packet goes, by its kind and delay; follows the
  // video chain.
  bool DecideVideo_Unprotected(uint32_t dwFlags, long long llDelay) REQUIRES(m_mtxQueue);

  const CStickyPtr<IMediaPacketsSplitter> m_pSplitter;
  bool m_bVideoChain GUARDED_BY(m_mtxQueue) = true;
  bool m_abLongWaitWarning[2] GUARDED_BY(m_mtxQueue) = {true, true};
  long long m_allDistributionStart[2] GUARDED_BY(m_mtxQueue) = {0, 0};
};
