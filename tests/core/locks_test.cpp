// CMutualExclusion misuse reports (standard output) and event waits that
// need no second thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <string>

#include "core/FunctionState.h"
#include "core/Locks.h"
#include "core/ThreadSafety.h"

namespace {

// The line carries the id of the calling thread, so it matches a report only when called on the
// thread that holds the lock.
std::string HolderLine(int iCount) {
  char ac[128];
  snprintf(ac, sizeof ac, "MtEx::Lock m_dwLockingThreadID=0x%016lX m_iLockCount=%d\r\n",
           static_cast<unsigned long>(pthread_self()), iCount);
  return ac;
}

// Gives the lock call a named frame with one parameter, which the relock report then shows as
// "LkT::Caller iDepth=2".
bool LockFromCaller(CMutualExclusion& rMutex) {
  FUNC_STATE_ENTRY("LkT::Caller");
  int iDepth = 2;
  FUNC_STATE_PARAM(iDepth);
  return rMutex.Lock(INFINITE_TIMEOUT);
}

TEST(MutualExclusion, RelockByTheHolderIsReportedAndCounted) {
  CMutualExclusion mutex;
  ASSERT_TRUE(mutex.IsValid());
  EXPECT_FALSE(mutex.IsLocked());
  EXPECT_TRUE(mutex.Lock(INFINITE_TIMEOUT));
  EXPECT_TRUE(mutex.IsLockedByCurrentThread());

  // Read after the first lock, so the difference of 2 covers only the nested locks.
  const uint64_t ullTaken = CMutualExclusion::LocksTakenByThisThread();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(LockFromCaller(mutex));
  EXPECT_TRUE(mutex.Lock(0)) << "a try by the holder is a relock too";
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ(CMutualExclusion::LocksTakenByThisThread() - ullTaken, 2u) << "each nested lock counts as taken";
  // Each report gives the count before the relock, 1 and then 2. The second has no caller line
  // because that Lock comes straight from the test body, which opens no frame.
  EXPECT_EQ(sOut, "Thread Relocking Error [count=1]\r\n" + HolderLine(1) +
                      "LkT::Caller iDepth=2\r\n\r\n"
                      "Thread Relocking Error [count=2]\r\n" + HolderLine(2) + "\r\n");

  mutex.Unlock();
  mutex.Unlock();
  EXPECT_TRUE(mutex.IsLocked());
  mutex.Unlock();
  EXPECT_FALSE(mutex.IsLocked());
  EXPECT_FALSE(mutex.IsLockedByCurrentThread());
}

// Opens iLevel + 1 nested frames before it locks. With level 20 that is 21 frames with a name of
// 28 characters, 588 in names alone and far beyond the 200 bytes allowed. The lock is still held
// on return.
void DeepLock(CMutualExclusion& rMutex, int iLevel) {
  FUNC_STATE_ENTRY("LkT::Deep::Recursive::Caller");
  FUNC_STATE_PARAM(iLevel);
  if (iLevel > 0)
    DeepLock(rMutex, iLevel - 1);
  else
    rMutex.Lock(INFINITE_TIMEOUT);
}

TEST(MutualExclusion, MisuseReportsAreCutAt200Bytes) {
  CMutualExclusion mutex;
  mutex.Lock(INFINITE_TIMEOUT);
  testing::internal::CaptureStdout();
  DeepLock(mutex, 20);
  std::string sOut = testing::internal::GetCapturedStdout();
  const std::string sHead = "Thread Relocking Error [count=1]\r\n";
  ASSERT_EQ(sOut.rfind(sHead, 0), 0u);
  ASSERT_GE(sOut.size(), sHead.size() + 2);
  // Takes off the heading and the closing line end, so that only the limited part is measured. The
  // size check before it keeps the unsigned subtraction from wrapping on a short output.
  std::string sReport = sOut.substr(sHead.size(), sOut.size() - sHead.size() - 2);
  EXPECT_LE(sReport.size(), 200u);
  // The holder line takes 66 bytes, so a report that dropped the callers altogether would fail
  // here.
  EXPECT_GT(sReport.size(), 150u);
  EXPECT_EQ(sReport.rfind(HolderLine(1), 0), 0u);
  // DeepLock added a second level to the test's own, hence two Unlocks.
  mutex.Unlock();
  mutex.Unlock();
}

TEST(MutualExclusion, UnlockOfAFreeLockIsReportedAndChangesNothing) {
  CMutualExclusion mutex;
  testing::internal::CaptureStdout();
  mutex.Unlock();
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sOut, "Mutex unlock error: count=0\r\nMtEx::Unlock\r\n\r\n");
  EXPECT_FALSE(mutex.IsLocked());
  // Still usable.
  EXPECT_TRUE(mutex.Lock(0));
  mutex.Unlock();
  EXPECT_FALSE(mutex.IsLocked());
}

TEST(MutexProtection, HoldsOneLevelForItsScope) {
  CMutualExclusion mutex;
  {
    CMutexProtection outer(mutex, INFINITE_TIMEOUT);
    EXPECT_TRUE(outer.IsLocked());
    EXPECT_TRUE(outer.Lock(0)) << "already held by this scope: no relock";
    // One Unlock frees the mutex completely, which shows that the repeated Lock on the scope added
    // no level.
    outer.Unlock();
    EXPECT_FALSE(outer.IsLocked());
    EXPECT_FALSE(mutex.IsLocked());
    outer.Unlock();  // not held: nothing, no report
    // Taken again and left to the destructor, whose release is checked after the block.
    EXPECT_TRUE(outer.Lock(INFINITE_TIMEOUT));
  }
  EXPECT_FALSE(mutex.IsLocked());
}

// A counter whose lock-held method asserts its lock, as the system's
// _Unprotected methods do.
class CGuardedCounter {
 public:
  void Add() {
    CMutexProtection lock(m_mtxLock);
    Add_Unprotected();
  }
  void Add_Unprotected() REQUIRES(m_mtxLock) {
    m_mtxLock.AssertHeld();
    ++m_iCount;
  }
  // The attribute tells the compiler's analysis that the returned reference is m_mtxLock, so a
  // scope that locks Mutex() satisfies REQUIRES on Add_Unprotected.
  CMutualExclusion& Mutex() RETURN_CAPABILITY(m_mtxLock) { return m_mtxLock; }
  // Reads without the lock and with the analysis off, so call it only when no other thread can be
  // adding.
  int Count() NO_THREAD_SAFETY_ANALYSIS { return m_iCount; }

 private:
  CMutualExclusion m_mtxLock;
  int m_iCount GUARDED_BY(m_mtxLock) = 0;
};

#ifdef VRX_LOCK_ASSERTIONS
// The analysis is switched off so that the wrong call compiles and reaches the assertion at run
// time. The frame's name is what the report must show.
void CallWithoutTheLock(CGuardedCounter& rCounter) NO_THREAD_SAFETY_ANALYSIS {
  FUNC_STATE_ENTRY("LkT::NoLock");
  rCounter.Add_Unprotected();
}
#endif

TEST(MutualExclusion, AssertHeldStopsACallerWithoutTheLock) {
#ifndef VRX_LOCK_ASSERTIONS
  GTEST_SKIP() << "lock assertions are checked only in the build with VRX_LOCK_ASSERTIONS";
#else
  // In this style the child runs the test program afresh instead of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CGuardedCounter counter;
  counter.Add();
  {
    CMutexProtection lock(counter.Mutex());
    counter.Add_Unprotected();
  }
  EXPECT_EQ(counter.Count(), 2) << "a holder passes the assertion";
  // The report names the lock and, through the thread's state, the caller.
  EXPECT_DEATH(CallWithoutTheLock(counter),
               "Lock Assertion Error: lock 0x[0-9a-f]+ is not held by this thread \\(nobody holds it\\)"
               ".*MtEx::AssertHeld.*LkT::NoLock");
  // The failing call ran in the child process, so the count here stays at 2.
  EXPECT_EQ(counter.Count(), 2);
#endif
}

TEST(WinEvent, ManualResetWithoutWaiting) {
  CWinEvent event;
  ASSERT_TRUE(event.IsValid());
  EXPECT_FALSE(event.Wait(0));
  EXPECT_TRUE(event.Signal());
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0)) << "stays signalled";
  EXPECT_TRUE(event.Wait(INFINITE_TIMEOUT));
  EXPECT_TRUE(event.Reset());
  EXPECT_FALSE(event.Wait(0));
}

TEST(WinEvent, TimedWaitEndsAfterItsTime) {
  CWinEvent event;
  struct timespec tsStart, tsEnd;
  clock_gettime(CLOCK_MONOTONIC, &tsStart);
  EXPECT_FALSE(event.Wait(30));
  clock_gettime(CLOCK_MONOTONIC, &tsEnd);
  // The nanosecond part may be negative: from 5.990 s to 6.020 s it gives 1000 - 970 = 30 ms.
  long long llMs = (tsEnd.tv_sec - tsStart.tv_sec) * 1000LL + (tsEnd.tv_nsec - tsStart.tv_nsec) / 1000000;
  EXPECT_GE(llMs, 29);
}

TEST(WinEvent, TimedWaitsRunOnTheMonotonicClock) {
  // A wait on the real-time clock would end at once or last for hours when
  // the unit sets its clock; the monotonic clock cannot be set.
  CWinEvent event;
  EXPECT_EQ(event.GetWaitClock(), CLOCK_MONOTONIC);
  CPosixEventObject object;
  EXPECT_EQ(object.GetWaitClock(), CLOCK_MONOTONIC);
  // The deadline is taken on the same clock: with a real-time deadline on a
  // monotonic condition variable this wait would last decades.
  EXPECT_FALSE(object.Wait(1));
}

}  // namespace
