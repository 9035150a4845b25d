// CMediaWriterQueue: what the media writer's two queues share. Each queue
// has an audio and a video byte ring of 1 MiB holding packets as record plus
// payload; producers put packets in under the queue lock and never wait (a
// packet that does not fit is dropped and counted); the queue's own thread
// takes the head of a ring, hands the packet on with the lock released and
// gives the block back when its consumer is done with the payload.
//
// A malformed block at a ring's head is logged and released, so a queue
// never stalls on it. Emptying a ring while its head packet is being handed
// on keeps that packet's bytes and drops the packets behind it as they come
// to the head, so a consumer never reads bytes a producer already reuses.
#pragma once

#include <atomic>

#include "core/Locks.h"
#include "core/SafeStreamBuffer.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "media/MediaPacket.h"
#include "media/MediaWriterInterfaces.h"
#include "records/SharedEnumerations.h"

// What one step of a queue thread did.
enum EQueueStepResult : int {
  QSR_HANDED_ON = 1,        // a packet was handed on (or its distribution continued)
  QSR_NOTHING_TO_DO = 2,
  QSR_DROPPED_LATE = 3,     // a packet was too old for live viewing
  QSR_HAND_OVER_FAILED = 4,
};

class CMediaWriterQueue {
 public:
  // Bytes of each ring.
  static constexpr int RING_SIZE = 0x100000;

  explicit CMediaWriterQueue(EMediaStreamDestination eDestination);
  virtual ~CMediaWriterQueue();
  CMediaWriterQueue(const CMediaWriterQueue&) = delete;
  CMediaWriterQueue& operator=(const CMediaWriterQueue&) = delete;

  // Binds the hub (a reference is held; a previous one is released) and the
  // capture device (not counted). Null for either unbinds it.
  void Init(IMediaWriterHub* pHub, IMediaWriterDevice* pDevice) EXCLUDES(m_mtxQueue);
  // Drops the hub reference and forgets the device.
  void ReleaseHub() EXCLUDES(m_mtxQueue);
  // The clock "now" is read from (null: the core monotonic clock); set
  // before the thread starts, it must outlive the queue.
  void SetClock(ISchedulerClock* pClock) { m_pClock = pClock; }

  // Stores the packet in that ring; true when stored. Never waits.
  [[nodiscard]] bool Put(EQueueType eQueue, const SMediaPacket* pPacket) EXCLUDES(m_mtxQueue);
  // Bytes waiting in a ring.
  int GetReadQueueLength(EQueueType eQueue);
  // Packets and bytes waiting in both rings.
  virtual void GetQueueLength(int& iPackets, int& iBytes) EXCLUDES(m_mtxQueue);
  // The larger of the audio and the video delay (microseconds).
  long long GetLastQueueDelayTime() const;
  // Bytes dropped for lack of room and for lateness since the last call.
  virtual long long GetAndResetDroppedPacketsSize();
  virtual void EmptyVideoQueue() EXCLUDES(m_mtxQueue);
  virtual void EmptyQueues() EXCLUDES(m_mtxQueue);
  // Asks the thread to end after its current step or wait.
  void Terminate();
  // Waits up to that many milliseconds for the thread to end; true when it
  // has ended (or never ran).
  bool WaitForThread(unsigned long ulMilliseconds);
  virtual int ResourcesReport(char* szBuffer, int iSize) EXCLUDES(m_mtxQueue);

  EMediaStreamDestination GetDestination() const { return m_emsdDestination; }
  int GetAllocationFailures() const { return m_iAllocationFailures.load(); }
  int GetPacketCount(EQueueType eQueue) const;

 protected:
  // What the queue knows of one ring.
  struct SRingState {
    int m_iDiscardPackets = 0;  // packets behind the one in hand that an emptying dropped
    SMediaPacket m_packetInHand;
  };

  static int RingIndex(EQueueType eQueue) { return eQueue == QT_VIDEO ? 1 : 0; }
  // The queue thread's wait for the next put or report: on its scheduler,
  // which also runs the jobs due meanwhile, or on the event alone. A put
  // after the step has signalled the event, so the wait returns at once.
  void WaitForWork(IScheduler* pScheduler);
  CSafeStreamBuffer& Ring(EQueueType eQueue) { return *m_apRings[RingIndex(eQueue)].Get(); }

  // Takes the head of the ring into its packet in hand (the block stays in
  // the ring): the block size, 0 when the ring is empty, -1 when the head
  // was malformed (logged and released).
  [[nodiscard]] int ReadFromQueue_Unprotected(EQueueType eQueue, SMediaPacket& packet) REQUIRES(m_mtxQueue);
  // The packet taken last is out (being handed on) with this block size.
  void SetInHand_Unprotected(EQueueType eQueue, const SMediaPacket& packet, int iBlockSize)
      REQUIRES(m_mtxQueue);
  // Releases the block of the packet in hand; nothing for a size of 0 or less.
  void ReturnBufferToQueue_Unprotected(EQueueType eQueue, int iBlockSize) REQUIRES(m_mtxQueue);
  // The packet in hand of a ring (stable until it is given back).
  SMediaPacket* InHandPacket_Unprotected(EQueueType eQueue) REQUIRES(m_mtxQueue) {
    return &m_aRingStates[RingIndex(eQueue)].m_packetInHand;
  }
  int InHandSize(EQueueType eQueue) const { return m_aiInHandSize[RingIndex(eQueue)].load(); }
  // Empties one ring as far as it may; returns the packets and bytes it held.
  void EmptyRing_Unprotected(EQueueType eQueue, int& iPackets, int& iBytes) REQUIRES(m_mtxQueue);
  // A referenced copy of the hub, and the device.
  CStickyPtr<IMediaWriterHub> GetHub() EXCLUDES(m_mtxQueue);
  IMediaWriterDevice* GetDevice() EXCLUDES(m_mtxQueue);
  long long Now() const;
  void SetDelay(EQueueType eQueue, long long llDelay) { m_allDelay[RingIndex(eQueue)].store(llDelay); }
  void AddDroppedForLateness(int iBytes) { m_llDroppedLateBytes.fetch_add(iBytes); }

  // Called by Start before the thread runs: the thread then never misses a
  // Terminate that comes before it is scheduled.
  void MarkStarting();
  // The thread could not be started, or leaves its loop.
  void MarkThreadEnded() { m_evThreadEnded.Signal(); }
  bool IsRunning() const { return m_bRunning.load(); }

  const EMediaStreamDestination m_emsdDestination;
  mutable CMutualExclusion m_mtxQueue;
  // Signalled by every put, every transport completion and Terminate.
  CWinEvent m_evQueue;

 private:
  CStickyPtr<CSafeStreamBuffer> m_apRings[2];  // set by the constructor; the rings lock themselves
  SRingState m_aRingStates[2] GUARDED_BY(m_mtxQueue);
  bool m_bNoRoomReported GUARDED_BY(m_mtxQueue) = false;
  CStickyPtr<IMediaWriterHub> m_pHub GUARDED_BY(m_mtxQueue);
  IMediaWriterDevice* m_pDevice GUARDED_BY(m_mtxQueue) = nullptr;
  // Read by reports and getters without the lock.
  std::atomic<int> m_aiPackets[2];
  std::atomic<int> m_aiInHandSize[2];
  std::atomic<int> m_iAllocationFailures{0};
  std::atomic<long long> m_llDroppedNoRoomBytes{0};
  std::atomic<long long> m_llDroppedLateBytes{0};
  std::atomic<long long> m_allDelay[2];
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bStarted{false};
  CWinEvent m_evThreadEnded;
  ISchedulerClock* m_pClock = nullptr;
};
