// CMediaWriter: decouples the threads that produce media packets (the video
// writer, the audio encoder, the forwarding of input streams) from the two
// consumers of live media. It owns the local queue (recording, thread
// "Local Media Recording") and the remote queue (broadcast, thread "Remote
// Media Broadcast"); producers put packets into either or both and never
// wait. The board's capture device creates, initialises, starts and
// terminates it and reads its figures.
//
// Ownership: the writer holds one reference on each queue; each running
// queue thread holds its own, so a thread that is slow to end never runs on
// a freed queue. The hub is held by each queue from Init until Terminate.
#pragma once

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "media/BroadcastMediaQueue.h"
#include "media/MediaWriterInterfaces.h"
#include "media/RecordingMediaQueue.h"

class CMediaWriter {
 public:
  // How long Terminate waits for each queue thread.
  static constexpr unsigned long THREAD_END_WAIT_MS = 1000;

  // The splitter of the remote broadcast (a reference is held by the remote
  // queue; null: nothing is broadcast).
  explicit CMediaWriter(IMediaPacketsSplitter* pSplitter);
  // Terminates when that was not done.
  ~CMediaWriter();
  CMediaWriter(const CMediaWriter&) = delete;
  CMediaWriter& operator=(const CMediaWriter&) = delete;

  // Binds both queues to the hub and the device and initialises the
  // splitter with the largest payload of one binary packet.
  void Init(IMediaWriterHub* pHub, IMediaWriterDevice* pDevice, int iMaxPacketDataSize);
  // The clock both queues read "now" from (null: the monotonic clock); set
  // before Start, it must outlive the writer.
  void SetClock(ISchedulerClock* pClock);
  // Starts the local, then the remote thread; false when one did not start.
  bool Start();

  // Non-zero when stored.
  int PutLocal(EQueueType eQueue, const SMediaPacket* pPacket);
  int PutRemote(EQueueType eQueue, const SMediaPacket* pPacket);
  // Local first, then remote; the remote result.
  int PutBoth(EQueueType eQueue, const SMediaPacket* pPacket);

  // The local queue's video ring for Recording, the remote one's otherwise.
  void EmptyVideoQueue(EMediaStreamDestination eDestination);
  void EmptyQueues();
  void GetLocalQueueLength(int& iPackets, int& iBytes) const;
  void GetRemoteQueueLength(int& iPackets, int& iBytes) const;
  long long GetLocalQueueDelayTime() const;
  long long GetRemoteQueueDelayTime() const;
  long long GetAndResetLocalQueueDroppedPacketsSize();
  long long GetAndResetRemoteQueueDroppedPacketsSize();
  void SetMaxPacketDataSize(int iBytes);
  // Nothing to do: called when channels start, stop or change.
  void UpdateQueueLengthFrameCountLimits() {}

  // Ends both threads (each after its current step or wait; a thread that
  // has not ended after THREAD_END_WAIT_MS is reported and left to end by
  // itself), aborts the local-storage scheduler's jobs and releases the hub.
  void Terminate();

  int ResourcesReport(char* szBuffer, int iSize) const;
  int WriteStateReports(char* szBuffer, int iSize);

  CRecordingMediaQueue& GetLocalQueue() { return *m_pLocalQueue.Get(); }
  CBroadcastMediaQueue& GetRemoteQueue() { return *m_pRemoteQueue.Get(); }

 private:
  CStickyPtr<CBroadcastMediaQueue> m_pRemoteQueue;
  CStickyPtr<CRecordingMediaQueue> m_pLocalQueue;
  CStickyPtr<IMediaWriterHub> m_pHub;  // for the termination's abort of the storage jobs
  bool m_bTerminated = true;
};
