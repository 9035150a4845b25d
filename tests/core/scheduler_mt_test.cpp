// Scheduler under several threads: 10^5 jobs polled by four threads while
// their callbacks schedule and remove jobs; Poll against a lock held
// elsewhere; Wait woken by a signal, by a new earlier job (every waiting
// thread) or by the scheduler's clock reaching the next job.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <string>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/Scheduler.h"

namespace {

class CAtomicClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow.load(std::memory_order_acquire); }
  std::atomic<long long> m_llNow{0};
};

class CTestScheduler : public CScheduler {
 public:
  explicit CTestScheduler(ISchedulerClock* pClock) : CScheduler(pClock) {}
  CMutualExclusion& SchedulerLock() { return m_mtxLock; }
};
typedef CStaticStickyImpl<CTestScheduler> CSchedulerUnderTest;

// ---- 10^5 jobs from several polling threads ---------------------------------

constexpr int kJobs = 100000;
constexpr int kFollowUps = kJobs / 10;  // job i with i % 10 == 0 schedules one
// Searches are linear: few removals keep the run short under the sanitizers.
constexpr int kVictims = kJobs / 100;   // job i with i % 100 == 5 removes one
constexpr int kSpareVictims = 100;      // never removed: aborted at the end
constexpr long long kSpanUs = 1000000;
constexpr long long kStepUs = 1000;
constexpr int kSteps = static_cast<int>(kSpanUs / kStepUs);

struct SLoad {
  CAtomicClock clock;
  std::vector<long long> vDue;  // of job i, microseconds
  std::unique_ptr<std::atomic<long long>[]> pFollowUpDue{new std::atomic<long long>[kFollowUps]};
  std::unique_ptr<std::atomic<int>[]> pRuns{new std::atomic<int>[kJobs + kFollowUps]};
  std::unique_ptr<std::atomic<long long>[]> pRanAt{new std::atomic<long long>[kJobs + kFollowUps]};
  std::unique_ptr<std::atomic<int>[]> pVictimAborts{new std::atomic<int>[kVictims + kSpareVictims]};
  std::atomic<int> iVictimRuns{0};
  std::atomic<int> iFailedRemovals{0};
  std::atomic<int> iExecuted{0};
  // The controller waits until iExecuted reaches iTarget.
  std::atomic<int> iTarget{0};
  std::mutex mtxDone;
  std::condition_variable cvDone;

  SLoad() {
    for (int i = 0; i < kFollowUps; ++i) pFollowUpDue[i] = -1;
    for (int i = 0; i < kJobs + kFollowUps; ++i) {
      pRuns[i] = 0;
      pRanAt[i] = -1;
    }
    for (int i = 0; i < kVictims + kSpareVictims; ++i) pVictimAborts[i] = 0;
  }
};

// The due times of the jobs a polling thread ran, in the order it ran them.
thread_local std::vector<long long>* t_pRunLog = nullptr;

void VictimRun(IScheduler*, void* pContext, int, bool&) {
  static_cast<SLoad*>(pContext)->iVictimRuns.fetch_add(1);
}
void VictimAbort(IScheduler*, void* pContext, int iParam) {
  static_cast<SLoad*>(pContext)->pVictimAborts[iParam].fetch_add(1);
}

void LoadRun(IScheduler* pScheduler, void* pContext, int iParam, bool&) {
  SLoad* pLoad = static_cast<SLoad*>(pContext);
  long long llNow = pLoad->clock.GetMonotonicMicroseconds();
  long long llDue = iParam < kJobs ? pLoad->vDue[iParam] : pLoad->pFollowUpDue[iParam - kJobs].load();
  pLoad->pRanAt[iParam] = llNow;
  pLoad->pRuns[iParam].fetch_add(1);
  t_pRunLog->push_back(llDue);
  if (iParam < kJobs && iParam % 10 == 0) {
    pLoad->pFollowUpDue[iParam / 10] = llNow;
    EXPECT_TRUE(pScheduler->Schedule(0, "follow-up", nullptr, LoadRun, nullptr, pContext, kJobs + iParam / 10));
  }
  if (iParam < kJobs && iParam % 100 == 5) {
    int iVictim = iParam / 100;
    if (!pScheduler->RemoveTask(nullptr, VictimRun, pContext, iVictim) ||
        pScheduler->FindTask(nullptr, VictimRun, pContext, iVictim))
      pLoad->iFailedRemovals.fetch_add(1);
  }
  if (pLoad->iExecuted.fetch_add(1) + 1 == pLoad->iTarget.load()) {
    std::lock_guard<std::mutex> lock(pLoad->mtxDone);
    pLoad->cvDone.notify_all();
  }
}

TEST(SchedulerThreads, HundredThousandJobsRunInDueOrderFromSeveralPollingThreads) {
  auto pLoad = std::make_unique<SLoad>();
  CSchedulerUnderTest scheduler(&pLoad->clock);

  std::mt19937 rng(12345);
  std::uniform_int_distribution<long long> dist(0, kSpanUs - 1);
  pLoad->vDue.resize(kJobs);
  // Jobs made runnable at each step: the job itself and its follow-up.
  std::vector<int> vExpectedAt(kSteps + 1, 0);
  for (int i = 0; i < kJobs; ++i) {
    long long llDue = dist(rng);
    pLoad->vDue[i] = llDue;
    int iStep = static_cast<int>((llDue + kStepUs - 1) / kStepUs);
    vExpectedAt[iStep] += i % 10 == 0 ? 2 : 1;
  }
  for (int s = 1; s <= kSteps; ++s) vExpectedAt[s] += vExpectedAt[s - 1];
  for (int v = 0; v < kVictims + kSpareVictims; ++v)
    EXPECT_TRUE(scheduler.Schedule(10 * kSpanUs, "victim", nullptr, VictimRun, VictimAbort, pLoad.get(), v));
  for (int i = 0; i < kJobs; ++i)
    EXPECT_TRUE(scheduler.Schedule(pLoad->vDue[i], "job", nullptr, LoadRun, nullptr, pLoad.get(), i));

  // Time moves on one step at a time, and only when every job due so far has
  // run. A polling thread sleeps until the next step once every job due in
  // this one has run.
  constexpr int kThreads = 4;
  std::mutex mtxStep;
  std::condition_variable cvStep;
  int iStep = -1;
  bool bStop = false;
  std::vector<std::vector<long long>> vLogs(kThreads);
  std::vector<std::thread> vThreads;
  for (int t = 0; t < kThreads; ++t) {
    vThreads.emplace_back([&, t] {
      t_pRunLog = &vLogs[t];
      for (;;) {
        int iSeenStep;
        {
          std::lock_guard<std::mutex> lock(mtxStep);
          if (bStop) break;
          iSeenStep = iStep;
        }
        bool bIdle;
        if (t == 0) {
          // One thread waits for the lock instead of trying it, and runs all
          // that is due.
          long long llNext = 0;
          scheduler.GetTimeToNextTask(llNext);
          bIdle = true;
        } else {
          bIdle = scheduler.Poll() == IScheduler::PollIdle;
        }
        if (bIdle && pLoad->iExecuted.load() < pLoad->iTarget.load()) {
          std::this_thread::yield();
        } else if (bIdle) {
          std::unique_lock<std::mutex> lock(mtxStep);
          cvStep.wait(lock, [&] { return bStop || iStep != iSeenStep; });
        }
      }
    });
  }
  for (int s = 0; s <= kSteps; ++s) {
    pLoad->iTarget.store(vExpectedAt[s]);
    pLoad->clock.m_llNow.store(s * kStepUs, std::memory_order_release);
    {
      std::lock_guard<std::mutex> lock(mtxStep);
      iStep = s;
    }
    cvStep.notify_all();
    std::unique_lock<std::mutex> lock(pLoad->mtxDone);
    pLoad->cvDone.wait(lock, [&] { return pLoad->iExecuted.load() >= vExpectedAt[s]; });
  }
  {
    std::lock_guard<std::mutex> lock(mtxStep);
    bStop = true;
  }
  cvStep.notify_all();
  for (auto& thread : vThreads) thread.join();

  EXPECT_EQ(pLoad->iExecuted.load(), kJobs + kFollowUps);
  int iWrongRuns = 0, iWrongTimes = 0;
  for (int i = 0; i < kJobs; ++i) {
    if (pLoad->pRuns[i] != 1) ++iWrongRuns;
    // Never early, and within the step in which it fell due.
    long long llStepTime = (pLoad->vDue[i] + kStepUs - 1) / kStepUs * kStepUs;
    if (pLoad->pRanAt[i] != llStepTime) ++iWrongTimes;
  }
  for (int f = 0; f < kFollowUps; ++f) {
    if (pLoad->pRuns[kJobs + f] != 1) ++iWrongRuns;
    if (pLoad->pRanAt[kJobs + f] != pLoad->pFollowUpDue[f]) ++iWrongTimes;
  }
  EXPECT_EQ(iWrongRuns, 0);
  EXPECT_EQ(iWrongTimes, 0);
  // Each thread took its jobs off the heap in due order.
  size_t uLogged = 0;
  for (const auto& vLog : vLogs) {
    uLogged += vLog.size();
    EXPECT_TRUE(std::is_sorted(vLog.begin(), vLog.end()));
  }
  EXPECT_EQ(uLogged, static_cast<size_t>(kJobs + kFollowUps));

  EXPECT_EQ(pLoad->iFailedRemovals.load(), 0);
  EXPECT_EQ(pLoad->iVictimRuns.load(), 0);
  int iWrongAborts = 0;
  for (int v = 0; v < kVictims; ++v)
    if (pLoad->pVictimAborts[v] != 1) ++iWrongAborts;
  EXPECT_EQ(iWrongAborts, 0);
  // Removed victims not yet dropped by a rebuild are still counted, and
  // reported as removed.
  char acQueue[64 * 1024];
  int iLength = scheduler.PrintQueue(acQueue, sizeof acQueue);
  int iRemoved = -1;
  ASSERT_EQ(sscanf(std::string(acQueue, static_cast<size_t>(iLength)).c_str(),
                   "Job Entries Heap Time=%*d Removed=%d", &iRemoved), 1);
  EXPECT_LT(iRemoved, kVictims);  // some were dropped by rebuilding
  EXPECT_EQ(scheduler.GetQueueLength(), kSpareVictims + iRemoved);
  EXPECT_EQ(scheduler.AbortAll(), kSpareVictims);
  for (int v = kVictims; v < kVictims + kSpareVictims; ++v) EXPECT_EQ(pLoad->pVictimAborts[v], 1);
  EXPECT_EQ(scheduler.GetQueueLength(), 0);
}

// ---- Poll and the lock ----------------------------------------------------------

struct SCounter {
  std::atomic<int> iRuns{0};
};
void CountRun(IScheduler*, void* pContext, int, bool&) {
  static_cast<SCounter*>(pContext)->iRuns.fetch_add(1);
}

// Holds the scheduler's lock on its own thread until told to let go.
class CLockHolder {
 public:
  explicit CLockHolder(CMutualExclusion& mtx) : m_mtx(mtx) {}
  ~CLockHolder() { Release(); }
  void Take() {
    m_thread = std::thread([this] {
      m_mtx.Lock(INFINITE_TIMEOUT);
      m_bHeld = true;
      while (!m_bLetGo) std::this_thread::yield();
      m_mtx.Unlock();
    });
  }
  void WaitHeld() {
    while (!m_bHeld) std::this_thread::yield();
  }
  void Release() {
    m_bLetGo = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  CMutualExclusion& m_mtx;
  std::thread m_thread;
  std::atomic<bool> m_bHeld{false};
  std::atomic<bool> m_bLetGo{false};
};

TEST(SchedulerThreads, PollReturnsAtOnceWhileAnotherThreadHoldsTheLock) {
  CAtomicClock clock;
  CSchedulerUnderTest scheduler(&clock);
  SCounter counter;
  EXPECT_TRUE(scheduler.Schedule(0, "due", nullptr, CountRun, nullptr, &counter, 1));
  {
    CLockHolder holder(scheduler.SchedulerLock());
    holder.Take();
    holder.WaitHeld();
    EXPECT_EQ(scheduler.Poll(), IScheduler::PollIdle);
    EXPECT_EQ(counter.iRuns.load(), 0);
  }
  EXPECT_EQ(scheduler.Poll(), IScheduler::PollTookEntries);
  EXPECT_EQ(counter.iRuns.load(), 1);
}

struct SGrabber {
  CLockHolder* pHolder;
  SCounter counter;
};
void GrabLockRun(IScheduler*, void* pContext, int, bool&) {
  SGrabber* p = static_cast<SGrabber*>(pContext);
  p->counter.iRuns.fetch_add(1);
  // The callback runs unlocked, so another thread can take the lock now.
  p->pHolder->Take();
  p->pHolder->WaitHeld();
}

TEST(SchedulerThreads, PollLeavesTheRemainingDueJobsWhenTheLockIsTakenMeanwhile) {
  CAtomicClock clock;
  CSchedulerUnderTest scheduler(&clock);
  CLockHolder holder(scheduler.SchedulerLock());
  SGrabber grabber{&holder, {}};
  SCounter later;
  EXPECT_TRUE(scheduler.Schedule(0, "grab", nullptr, GrabLockRun, nullptr, &grabber, 1));
  EXPECT_TRUE(scheduler.Schedule(1, "later", nullptr, CountRun, nullptr, &later, 2));
  clock.m_llNow = 10;
  EXPECT_EQ(scheduler.Poll(), IScheduler::PollTookEntries);
  EXPECT_EQ(grabber.counter.iRuns.load(), 1);
  EXPECT_EQ(later.iRuns.load(), 0);
  holder.Release();
  EXPECT_EQ(scheduler.Poll(), IScheduler::PollTookEntries);
  EXPECT_EQ(later.iRuns.load(), 1);
}

// ---- Wait -------------------------------------------------------------------------

TEST(SchedulerThreads, WaitWithoutJobsBlocksUntilTheEventIsSignalled) {
  CAtomicClock clock;
  CSchedulerUnderTest scheduler(&clock);
  CWinEvent evWait;
  std::atomic<bool> bSignalled{false};
  std::thread signaller([&] {
    bSignalled = true;
    evWait.Signal();
  });
  scheduler.Wait(evWait);
  EXPECT_TRUE(bSignalled.load());
  signaller.join();
  EXPECT_FALSE(evWait.Wait(0));
}

// A clock whose time the test moves. A scheduler's wait on it ends when its
// event is signalled or when the test moves the time to the wait's end, so no
// test waits for real time to pass.
class CSteppedClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_llNow;
  }
  void WaitForEvent(CWinEvent& evWait, long long llMicroseconds) override {
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vAsked.push_back(llMicroseconds);
      if (llMicroseconds == 0) return;
      m_vWaiters.push_back({&evWait, llMicroseconds < 0 ? LLONG_MAX : m_llNow + llMicroseconds});
    }
    m_cvWaiters.notify_all();
    evWait.Wait(INFINITE_TIMEOUT);
    std::lock_guard<std::mutex> lock(m_mtx);
    for (auto it = m_vWaiters.begin(); it != m_vWaiters.end(); ++it) {
      if (it->pEvent == &evWait) {
        m_vWaiters.erase(it);
        break;
      }
    }
  }
  // Moves the time on and ends the waits whose end has come.
  void Advance(long long llMicroseconds) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_llNow += llMicroseconds;
    for (const SWaiter& waiter : m_vWaiters)
      if (waiter.llEnd <= m_llNow) waiter.pEvent->Signal();
  }
  // Returns once iCount threads have been inside WaitForEvent; their waits
  // asked for so far.
  std::vector<long long> AwaitWaits(size_t uCount) {
    std::unique_lock<std::mutex> lock(m_mtx);
    m_cvWaiters.wait(lock, [&] { return m_vAsked.size() >= uCount; });
    return m_vAsked;
  }

 private:
  struct SWaiter {
    CWinEvent* pEvent;
    long long llEnd;
  };
  std::mutex m_mtx;
  std::condition_variable m_cvWaiters;
  long long m_llNow = 0;
  std::vector<long long> m_vAsked;
  std::vector<SWaiter> m_vWaiters;
};

struct SWaitProbe {
  std::atomic<bool> bWaitRunning{false};
  SCounter near;
};
void MarkWaitRunning(IScheduler*, void* pContext, int, bool&) {
  static_cast<SWaitProbe*>(pContext)->bWaitRunning = true;
}

TEST(SchedulerThreads, ScheduleOfAnEarlierJobWakesAWaitingThread) {
  CSteppedClock clock;
  CSchedulerUnderTest scheduler(&clock);
  CWinEvent evWait;
  SWaitProbe probe;
  EXPECT_TRUE(scheduler.Schedule(3600000000LL, "far", nullptr, CountRun, nullptr, &probe.near, 99));
  // Runs inside Wait, after the waited event is recorded.
  EXPECT_TRUE(scheduler.Schedule(0, "marker", nullptr, MarkWaitRunning, nullptr, &probe, 0));
  std::thread scheduler2([&] {
    while (!probe.bWaitRunning) std::this_thread::yield();
    EXPECT_TRUE(scheduler.Schedule(0, "near", nullptr, CountRun, nullptr, &probe.near, 1));
  });
  scheduler.Wait(evWait);  // an hour of the clock's time unless the new job wakes it
  scheduler2.join();
  long long llNext = 0;
  EXPECT_TRUE(scheduler.GetTimeToNextTask(llNext));
  EXPECT_EQ(probe.near.iRuns.load(), 1);
  EXPECT_EQ(llNext, 3600000000LL);
  scheduler.AbortAll();
}

TEST(SchedulerThreads, ScheduleOfAnEarlierJobWakesEveryWaitingThread) {
  CSteppedClock clock;
  CSchedulerUnderTest scheduler(&clock);
  SCounter far;
  SCounter near;
  EXPECT_TRUE(scheduler.Schedule(3600000000LL, "far", nullptr, CountRun, nullptr, &far, 1));
  CWinEvent aEvents[3];
  std::vector<std::thread> vWaiters;
  for (CWinEvent& ev : aEvents) vWaiters.emplace_back([&scheduler, &ev] { scheduler.Wait(ev); });
  // Every waiter sleeps until the far job.
  EXPECT_EQ(clock.AwaitWaits(3), (std::vector<long long>(3, 3600000000LL)));
  EXPECT_TRUE(scheduler.Schedule(10, "near", nullptr, CountRun, nullptr, &near, 2));
  for (std::thread& t : vWaiters) t.join();
  for (CWinEvent& ev : aEvents) EXPECT_FALSE(ev.Wait(0));  // reset by Wait
  // No clock time passed: the wake-ups came from the new job.
  EXPECT_EQ(near.iRuns.load(), 0);
  long long llNext = 0;
  EXPECT_TRUE(scheduler.GetTimeToNextTask(llNext));
  EXPECT_EQ(llNext, 10);
  scheduler.AbortAll();
}

TEST(SchedulerThreads, AWaitEndsWhenTheSchedulersClockReachesTheNextJob) {
  CSteppedClock clock;
  CSchedulerUnderTest scheduler(&clock);
  SCounter counter;
  EXPECT_TRUE(scheduler.Schedule(3600000000LL, "hour", nullptr, CountRun, nullptr, &counter, 1));
  CWinEvent evWait;
  std::thread waiter([&] { scheduler.Wait(evWait); });
  EXPECT_EQ(clock.AwaitWaits(1), (std::vector<long long>{3600000000LL}));
  clock.Advance(3599999999LL);  // a microsecond short
  EXPECT_FALSE(evWait.Wait(0));
  clock.Advance(1);
  waiter.join();
  EXPECT_EQ(counter.iRuns.load(), 0);  // Wait runs jobs before it sleeps, not after
  long long llNext = -1;
  EXPECT_FALSE(scheduler.GetTimeToNextTask(llNext));
  EXPECT_EQ(counter.iRuns.load(), 1);
}

}  // namespace
