// CRecordingMediaQueue: the media writer's local queue (destination
// Recording). Its thread "Local Media Recording" merges audio and video by
// time stamp and hands each packet to the hub's local distribution (the
// recorders and local live streams); it also prepares the recording
// storage, first when it starts and then as retries on the hub's
// local-storage scheduler, whose other jobs it runs too.
//
// Created as AutoDeleteThreadObjectImpl<CRecordingMediaQueue>; the running
// thread holds a reference, so the queue outlives a thread that is slow to
// end.
#pragma once

#include <atomic>

#include "core/SimpleThread.h"
#include "media/MediaWriterQueue.h"
#include "media/RecordingStorage.h"

class CRecordingMediaQueue : public CMediaWriterQueue, public CStickyThread {
 public:
  enum : long long {
    INITIAL_RETRY_DELAY_US = 500000,
    MAX_DOUBLED_RETRY_DELAY_US = 29999999,  // a delay up to this is doubled
    FLUSH_PERIOD_US = 300000000,
  };

  CRecordingMediaQueue();
  ~CRecordingMediaQueue() override;

  // Starts "Local Media Recording"; false when the thread cannot start.
  bool Start(const char* szName);
  int ThreadMain(void* pArgument) override;

  // One step: the older of the two ring heads (audio on a tie) goes to the
  // hub's local distribution.
  EQueueStepResult SendFramesByTimestampForLocalRecording() EXCLUDES(m_mtxQueue);
  // The hand-over of one packet to the hub; false on failure.
  bool Record(IMediaWriterHub* pHub, SMediaPacket* pPacket);

  // The storage preparation job (context: the queue). Runs one attempt; on
  // success schedules "flush recordings" every 300 s, else itself again
  // after the next retry delay.
  static void InitRecorderDirectoryTime(IScheduler* pScheduler, void* pContext, int iParam,
                                        bool& bReschedule);
  // The flush job (context: the hub).
  static void FlushRecordingsTime(IScheduler* pScheduler, void* pContext, int iParam,
                                  bool& bReschedule);

  CRecordingStoragePreparation& GetStoragePreparation() { return m_StoragePreparation; }
  bool HasRecordableStorage() const { return m_StoragePreparation.HasRecordableStorage(); }
  // The delay the next failed attempt doubles (microseconds).
  long long GetRetryDelay() const { return m_llRetryDelay.load(); }

 private:
  CRecordingStoragePreparation m_StoragePreparation;  // used on the queue's thread only
  // Never reset: retries slow down to every 32 s and stay there.
  std::atomic<long long> m_llRetryDelay{INITIAL_RETRY_DELAY_US};
};
