// CManagementPollingThread: the object behind the hub's "VRX Polling" input
// threads. Each start runs one more thread on the same object; every thread
// polls the hub's main scheduler and, when given a socket traffic listener,
// waits on it (serving the sockets that become ready), else sleeps on the
// stop event until the next job is due (at most 100 milliseconds). The time
// the threads spend idle is summed up as the server's load statistic.
//
// Each running thread holds a reference on the object and on the main
// scheduler, so the object outlives its last thread.
#pragma once

#include <atomic>

#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/SimpleThread.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "transport/SocketTrafficListener.h"

class CMessagingProtocolManagement;

class CManagementPollingThread : public CSimpleThread, public virtual ISticky {
 public:
  // Created as AutoDeleteThreadObjectImpl<CManagementPollingThread>.
  CManagementPollingThread();
  CManagementPollingThread(const CManagementPollingThread&) = delete;
  CManagementPollingThread& operator=(const CManagementPollingThread&) = delete;

  // Takes a reference on the new hub and gives up the old one.
  void SetProtocolManagement(CMessagingProtocolManagement* pHub);
  void SetSocketTrafficListener(ISocketTrafficListener* pListener);
  bool IsRunning() const { return m_bRunning.load(); }
  int ThreadMain(void* pArgument) override;
  // Every thread leaves its loop at its next check; returns 0.
  int Stop();
  // Waits until no thread of the object runs any more, at most
  // iMilliseconds (negative: without limit); true when none runs.
  bool WaitForThreadsToEnd(int iMilliseconds);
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
  CMutualExclusion m_mtxThread;
  CStickyPtr<CMessagingProtocolManagement> m_pHub GUARDED_BY(m_mtxThread);
  ISocketTrafficListener* m_pListener GUARDED_BY(m_mtxThread) = nullptr;
  std::atomic<long long> m_llWaitTime{0};  // raw timer units, added to by every thread
  std::atomic<bool> m_bRunning{false};
  std::atomic<int> m_iThreadsRunning{0};
  CWinEvent m_evStop;
  CWinEvent m_evAllEnded;
};
