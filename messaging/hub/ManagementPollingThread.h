// CManagementPollingThread: the object behind the hub's "VRX Polling" input
// threads. Each start runs one more thread on the same object; every thread
// polls the hub's main scheduler and, when given a socket traffic listener,
// waits on it (serving the sockets that become ready), else sleeps on its
// wake event until the next job is due (at most 100 milliseconds; on an
// injected scheduler clock the sleep is measured on that clock and ends
// when it reaches the next job). The time the threads spend idle is summed
// up as the server's load statistic.
//
// Each running thread holds a reference on the object, the hub and the
// main scheduler, so the object outlives its last thread. Threads are
// counted from their start on: WaitForThreadsToEnd returns once every
// thread has given up the hub and the scheduler. A stop ends the threads of
// the starts before it, even when a new start follows at once.
#pragma once

#include <atomic>
#include <vector>

#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/SimpleThread.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "transport/SocketTrafficListener.h"

class CMessagingProtocolManagement;

class CManagementPollingThread : public CSimpleThread, public virtual ISticky {
 public:
  // The longest sleep of one round, in milliseconds.
  static constexpr int kMaxRoundWaitMs = 100;

  // Created as AutoDeleteThreadObjectImpl<CManagementPollingThread>.
  CManagementPollingThread();
  CManagementPollingThread(const CManagementPollingThread&) = delete;
  CManagementPollingThread& operator=(const CManagementPollingThread&) = delete;

  // Takes a reference on the new hub and gives up the old one (null gives
  // it up only); the threads running keep the hub they started with.
  void SetProtocolManagement(CMessagingProtocolManagement* pHub);
  void SetSocketTrafficListener(ISocketTrafficListener* pListener);
  bool IsRunning() const { return m_bRunning.load(); }
  // Starts iCount threads named "VRX Polling"; the number started.
  int StartThreads(int iCount);
  int ThreadMain(void* pArgument) override;
  // Every thread leaves its loop at its next check; returns 0.
  int Stop();
  // Waits until no thread of the object runs any more, at most
  // iMilliseconds (negative: without limit); true when none runs. Called
  // on one of the object's own threads it waits for nothing and returns
  // false.
  bool WaitForThreadsToEnd(int iMilliseconds);
  int GetNumThreadsRunning();
  // The accumulated idle time (raw timer units) plus the listener's
  // blocked time, then starts counting from 0 again.
  long long GetAndResetRawWaitTime();
  // The wait of one round for a scheduler whose next job is due in
  // llMicroseconds (bKnown false: nothing queued): whole milliseconds,
  // 100 when that exceeds 99 or nothing is queued.
  static int GetRoundWait(bool bKnown, long long llMicroseconds);

 protected:
  ~CManagementPollingThread() override;

 private:
  // Whether the threads of that start may go on.
  bool IsCurrent(int iGeneration) const {
    return m_bRunning.load() && m_iGeneration.load() == iGeneration;
  }
  // The loop of one thread.
  void PollUntilStopped(CMessagingProtocolManagement* pHub, ISocketTrafficListener* pListener,
                        CWinEvent& evWake, int iGeneration);
  // Sleeps one round on the wake event; the time slept in raw units.
  static long long SleepRound(ISchedulerClock* pClock, CWinEvent& evWake, bool bKnown,
                              long long llNext);
  void ThreadEnded();

  CMutualExclusion m_mtxThread;
  CStickyPtr<CMessagingProtocolManagement> m_pHub GUARDED_BY(m_mtxThread);
  ISocketTrafficListener* m_pListener GUARDED_BY(m_mtxThread) = nullptr;
  // The wake event of each running thread, signalled by Stop.
  std::vector<CWinEvent*> m_vWakeEvents GUARDED_BY(m_mtxThread);
  int m_iThreadsRunning GUARDED_BY(m_mtxThread) = 0;
  std::atomic<long long> m_llWaitTime{0};  // raw timer units, added to by every thread
  std::atomic<bool> m_bRunning{false};
  // Counts the stops: a thread runs while the count is the one it started with.
  std::atomic<int> m_iGeneration{0};
  CWinEvent m_evAllEnded;  // set while no thread runs
};
