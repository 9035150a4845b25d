// CMutualExclusion and CWinEvent between threads.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Locks.h"
#include "support/test_tools.h"

namespace {

// True once the thread sleeps in the kernel (for the event's waiter: inside
// its condition wait, the only place it can sleep).
bool WaitUntilSleeping(pid_t tid) {
  // An empty field list, as when the stat file can't be read, counts as not sleeping yet, so the
  // poll goes on and vFields[0] is not read from an empty vector.
  return vrxtest::WaitUntil([tid] {
    const std::vector<std::string> vFields = vrxtest::ProcStatFields("/proc/self/task/" + std::to_string(tid) + "/stat");
    return !vFields.empty() && vFields[0] == "S";
  });
}

// The kernel's thread id is what names the directory under /proc/self/task; the value of
// pthread_self would not lead there.
pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

TEST(MutualExclusionThreads, TryLockFailsWhileAnotherThreadHoldsIt) {
  CMutualExclusion mutex;
  ASSERT_TRUE(mutex.Lock(INFINITE_TIMEOUT));
  // Both start as true, so the checks for false pass only if the other thread really stored its
  // results.
  bool bOtherTry = true, bOtherHolder = true;
  std::thread([&] {
    bOtherTry = mutex.Lock(0);
    bOtherHolder = mutex.IsLockedByCurrentThread();
  }).join();
  EXPECT_FALSE(bOtherTry);
  EXPECT_FALSE(bOtherHolder);
  EXPECT_TRUE(mutex.IsLocked());

  testing::internal::CaptureStdout();
  EXPECT_TRUE(mutex.Lock(0)) << "the holder's try is a relock";
  std::string sOut = testing::internal::GetCapturedStdout();
  // rfind with position 0 can match only at the start, so this is a starts-with test. The rest of
  // the report is left out because it holds a thread id that changes from run to run.
  EXPECT_EQ(sOut.rfind("Thread Relocking Error [count=1]\r\n", 0), 0u) << sOut;

  // The relock raised the count from 1 to 2, so this first Unlock leaves one level and the next
  // thread's try must still fail.
  mutex.Unlock();
  std::thread([&] { bOtherTry = mutex.Lock(0); }).join();
  EXPECT_FALSE(bOtherTry) << "one level is still held";
  mutex.Unlock();
  // The thread that wins the lock must also release it, since an Unlock from the test's own thread
  // would be refused.
  std::thread([&] {
    bOtherTry = mutex.Lock(0);
    if (bOtherTry) mutex.Unlock();
  }).join();
  EXPECT_TRUE(bOtherTry);
}

TEST(MutualExclusionThreads, UnlockByAnotherThreadIsRefused) {
  CMutualExclusion mutex;
  ASSERT_TRUE(mutex.Lock(INFINITE_TIMEOUT));
  testing::internal::CaptureStdout();
  std::thread([&] { mutex.Unlock(); }).join();
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sOut.rfind("Mutex unlock error: count=1\r\nMtEx::Unlock\r\n", 0), 0u) << sOut;
  EXPECT_TRUE(mutex.IsLocked());
  EXPECT_TRUE(mutex.IsLockedByCurrentThread());
  mutex.Unlock();
  EXPECT_FALSE(mutex.IsLocked());
}

TEST(MutualExclusionThreads, WaitingLockGetsItAfterTheRelease) {
  CMutualExclusion mutex;
  std::atomic<bool> bReleased{false}, bGotItEarly{false};
  ASSERT_TRUE(mutex.Lock(INFINITE_TIMEOUT));
  std::atomic<pid_t> tidWaiter{0};
  std::thread waiter([&] {
    tidWaiter.store(CurrentTid());
    CMutexProtection lock(mutex, INFINITE_TIMEOUT);
    if (!bReleased.load()) bGotItEarly.store(true);
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_TRUE(mutex.IsLockedByCurrentThread());
  });
  while (tidWaiter.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(WaitUntilSleeping(tidWaiter.load()));
  // The flag is set before the Unlock because the waiter may run the moment the lock is free. In
  // the other order a correct waiter could still read false and be counted as early.
  bReleased.store(true);
  mutex.Unlock();
  waiter.join();
  EXPECT_FALSE(bGotItEarly.load());
  EXPECT_FALSE(mutex.IsLocked());
}

TEST(MutualExclusionThreads, ExcludesConcurrentWriters) {
  CMutualExclusion mutex;
  long lCounter = 0;
  constexpr int kThreads = 4, kRounds = 5000;
  std::vector<std::thread> v;
  for (int i = 0; i < kThreads; ++i)
    v.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        CMutexProtection lock(mutex);
        // The counter is a plain long, so two threads inside at once could both read 7 and both
        // write 8. One lost step is enough to miss the total of 4 * 5000 = 20000.
        ++lCounter;
      }
    });
  for (std::thread& t : v) t.join();
  EXPECT_EQ(lCounter, static_cast<long>(kThreads) * kRounds);
}

TEST(MutualExclusionThreads, SleepersAreWokenOneByOneAndNoneIsLost) {
  // Eight threads hold the lock long enough that the others sleep on it,
  // mixing tries with waits; every waiter must come through (a lost wake-up
  // hangs here), each holder alone (two plain counters never differ), and
  // each lock counted for its thread.
  CMutualExclusion mutex;
  long lFirst = 0, lSecond = 0;
  std::atomic<int> iTorn{0}, iTriesWon{0};
  std::atomic<uint64_t> ullCounted{0};
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::thread> v;
  for (int i = 0; i < kThreads; ++i)
    v.emplace_back([&, i] {
      // The count is kept per thread, so both readings and the subtraction must happen inside the
      // worker.
      const uint64_t ullBefore = CMutualExclusion::LocksTakenByThisThread();
      int iWon = 0;
      for (int r = 0; r < kRounds; ++r) {
        // Every fourth round is a try, shifted by the thread's index: thread 0 tries in rounds 0,
        // 4, 8, thread 1 in rounds 3, 7, 11. Tries therefore meet other threads' waits.
        const bool bTry = (r + i) % 4 == 0;
        if (!mutex.Lock(bTry ? 0 : INFINITE_TIMEOUT)) continue;
        if (bTry) ++iWon;
        if (lFirst != lSecond || !mutex.IsLockedByCurrentThread()) ++iTorn;
        ++lFirst;
        // The pause falls between the two increments, while lFirst is one ahead of lSecond, so a
        // second thread let in here would see them differ.
        if (r % 64 == 0) std::this_thread::yield();  // long enough for others to sleep
        ++lSecond;
        mutex.Unlock();
      }
      iTriesWon += iWon;
      ullCounted += CMutualExclusion::LocksTakenByThisThread() - ullBefore;
    });
  for (std::thread& t : v) t.join();
  EXPECT_EQ(iTorn.load(), 0);
  EXPECT_EQ(lFirst, lSecond);
  // Each thread waits in 1500 of its 2000 rounds, which gives 12000 for eight threads. The tries
  // that won come on top, and failed ones must add nothing to either count.
  const long lWaits = static_cast<long>(kThreads) * kRounds * 3 / 4;
  EXPECT_EQ(lFirst, lWaits + iTriesWon.load());
  EXPECT_EQ(ullCounted.load(), static_cast<uint64_t>(lFirst));
  EXPECT_FALSE(mutex.IsLocked());
  EXPECT_TRUE(mutex.Lock(0));
  mutex.Unlock();
}

TEST(WinEventThreads, OneSignalWakesEveryWaiter) {
  CWinEvent event;
  constexpr int kWaiters = 3;
  std::atomic<int> iWoken{0};
  std::vector<std::thread> v;
  for (int i = 0; i < kWaiters; ++i)
    v.emplace_back([&] {
      if (event.Wait(INFINITE_TIMEOUT)) iWoken.fetch_add(1);
    });
  // Nothing makes sure that the waiters sleep already. One that arrives late must find the event
  // still signalled, so the total is 3 in either case.
  EXPECT_TRUE(event.Signal());
  for (std::thread& t : v) t.join();
  EXPECT_EQ(iWoken.load(), kWaiters);
}

TEST(WinEventThreads, SignalDuringATimedWaitEndsIt) {
  CWinEvent event;
  std::atomic<pid_t> tidWaiter{0};
  bool bResult = false;
  std::thread waiter([&] {
    tidWaiter.store(CurrentTid());
    bResult = event.Wait(60000);
  });
  while (tidWaiter.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(WaitUntilSleeping(tidWaiter.load()));
  auto tStart = std::chrono::steady_clock::now();
  event.Signal();
  waiter.join();
  EXPECT_TRUE(bResult);
  EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(30));
}

TEST(WinEventThreads, SignalThenResetStillWakesAWaitingThread) {
  CWinEvent event;
  std::atomic<pid_t> tidWaiter{0};
  bool bResult = false;
  std::thread waiter([&] {
    tidWaiter.store(CurrentTid());
    bResult = event.Wait(INFINITE_TIMEOUT);
  });
  while (tidWaiter.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(WaitUntilSleeping(tidWaiter.load()));
  event.Signal();
  // The waiter may not have run yet when the event is reset. A wait that looked only at the
  // present state on waking could find it unsignalled and sleep on, and the join would hang.
  event.Reset();
  waiter.join();
  EXPECT_TRUE(bResult);
  EXPECT_FALSE(event.Wait(0)) << "the reset stands";
}

}  // namespace
