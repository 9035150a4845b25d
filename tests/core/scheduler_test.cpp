// Scheduler: due order, repetitions, removal (lazy, with rebuilding), abort
// callbacks, the printed queue and the long-run log lines. Time is an
// injected clock, so nothing here sleeps.
#include "core/Scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/TextLogger.h"
#include "support/core/scoped_test_logger.h"
#include "support/test_tools.h"

namespace {

// Gives the scheduler a time that stands still until a test adds to m_llNow, so which jobs are due
// at a call follows from the test's own steps. The field is a plain number without a lock, so it
// suits tests that schedule, advance and run on one thread. The scheduler is handed a pointer to
// the clock, so the clock must outlive it.
class CManualClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow; }
  long long m_llNow = 1000000;  // any start: the scheduler counts from here
};

// Exposes the lock, to see that callbacks run with it released.
class CTestScheduler : public CScheduler {
 public:
  explicit CTestScheduler(ISchedulerClock* pClock) : CScheduler(pClock) {}
  bool IsSchedulerLocked() const { return m_mtxLock.IsLocked(); }
};
typedef CStaticStickyImpl<CTestScheduler> CSchedulerUnderTest;

// What the callbacks saw, in order: "run <param>" and "abort <param>".
struct SJournal {
  // Besides the two forms above, OtherRun adds "other <param>" and a CJournalTask adds its tag in
  // front, as in "task-run 4".
  std::vector<std::string> vEvents;
  // Latches: Note sets it and nothing resets it, so one check at the end of a test covers the
  // callbacks noted before it.
  bool bLockedInCallback = false;
  // Null in journals made outside the fixture; Note then skips the lock check.
  CTestScheduler* pScheduler = nullptr;

  // Keeps the entries that begin with "run " and cuts those four characters, so "run 12" gives
  // "12". "task-run 4" is left out because rfind with position 0 matches at the start of the
  // string alone.
  std::vector<std::string> Runs() const {
    std::vector<std::string> v;
    for (const auto& s : vEvents)
      if (s.rfind("run ", 0) == 0) v.push_back(s.substr(4));
    return v;
  }
  void Note(const char* szWhat, int iParam) {
    vEvents.push_back(std::string(szWhat) + " " + std::to_string(iParam));
    if (pScheduler && pScheduler->IsSchedulerLocked()) bLockedInCallback = true;
  }
};

void JournalRun(IScheduler*, void* pContext, int iParam, bool&) {
  static_cast<SJournal*>(pContext)->Note("run", iParam);
}
void JournalAbort(IScheduler*, void* pContext, int iParam) {
  static_cast<SJournal*>(pContext)->Note("abort", iParam);
}
// A second run function, so that matching by function pointer can be told apart from JournalRun.
void OtherRun(IScheduler*, void* pContext, int iParam, bool&) {
  static_cast<SJournal*>(pContext)->Note("other", iParam);
}

// A task object that journals through both interface calls.
class CJournalTask : public IScheduledTask {
 public:
  explicit CJournalTask(SJournal& journal, const char* szTag = "task")
      : m_journal(journal), m_szTag(szTag) {}
  void TimeArrived(IScheduler*, void*, int iParam, bool& bReschedule) override {
    m_journal.Note((std::string(m_szTag) + "-run").c_str(), iParam);
    // Without repeats left, bReschedule stays as the scheduler passed it in. A count of 4
    // therefore gives five runs: four that ask for another and a last one that doesn't.
    if (m_iRepeat > 0) {
      --m_iRepeat;
      bReschedule = true;
    }
  }
  void Abort(IScheduler*, void*, int iParam) override {
    m_journal.Note((std::string(m_szTag) + "-abort").c_str(), iParam);
  }
  int m_iRepeat = 0;

 private:
  SJournal& m_journal;
  // Holds the pointer, not a copy of the text, so the tag must live as long as the task; the
  // default is a string literal.
  const char* m_szTag;
};

// The clock is declared before the scheduler, so it is built first and destroyed last, as the
// pointer given to the scheduler requires.
class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() : m_scheduler(&m_clock) { m_journal.pScheduler = &m_scheduler; }
  // Pending jobs carry m_journal as their context, and members are destroyed after this body has
  // run, so the abort callbacks still write to a live journal. Objects local to a test body are
  // gone by now: a test must first remove or abort jobs whose abort path would reach them.
  ~SchedulerTest() override { m_scheduler.AbortAll(); }

  // The delay counts in microseconds from the clock's present time. Both callbacks write to
  // m_journal, so a run and a removal each leave an entry there.
  void Add(long long llDelay, int iParam, const char* szName = "job") {
    EXPECT_TRUE(
        m_scheduler.Schedule(llDelay, szName, nullptr, JournalRun, JournalAbort, &m_journal, iParam));
  }
  // Moves the clock and nothing else; jobs that fall due wait for the next Run, Poll or Wait.
  void Advance(long long llMicroseconds) { m_clock.m_llNow += llMicroseconds; }
  // Runs what is due; the microseconds to the next job, -1 when none.
  long long Run() {
    long long llNext = -1;
    if (!m_scheduler.GetTimeToNextTask(llNext)) return -1;
    return llNext;
  }
  // Builds the string from the returned length and not from the terminator, so a wrong length
  // shows up in the comparisons.
  std::string Queue() {
    char acBuffer[4096];
    int iLength = m_scheduler.PrintQueue(acBuffer, sizeof acBuffer);
    return std::string(acBuffer, static_cast<size_t>(iLength));
  }

  CManualClock m_clock;
  CSchedulerUnderTest m_scheduler;
  SJournal m_journal;
};

using Strings = std::vector<std::string>;

// Jobs are added out of order on purpose. At 2500 jobs 1 and 2 have run and job 3 is 3000 - 2500 =
// 500 away; at 12500 nothing is left, hence -1.
TEST_F(SchedulerTest, JobsRunInDueOrderAndReportTheTimeToTheNext) {
  Add(3000, 3);
  Add(1000, 1);
  Add(5000, 5);
  Add(2000, 2);
  Add(4000, 4);
  EXPECT_EQ(Run(), 1000);
  EXPECT_TRUE(m_journal.vEvents.empty());
  Advance(2500);
  EXPECT_EQ(Run(), 500);
  EXPECT_EQ(m_journal.Runs(), (Strings{"1", "2"}));
  Advance(10000);
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(m_journal.Runs(), (Strings{"1", "2", "3", "4", "5"}));
  EXPECT_FALSE(m_journal.bLockedInCallback);
}

// 777 is a marker that must survive both calls. The second call does run job 1, yet still returns
// false, because the result tells whether a job remains and not whether one ran.
TEST_F(SchedulerTest, GetTimeToNextTaskLeavesTheOutputAloneWhenNoJobIsLeft) {
  long long llNext = 777;
  EXPECT_FALSE(m_scheduler.GetTimeToNextTask(llNext));
  EXPECT_EQ(llNext, 777);
  Add(0, 1);
  EXPECT_FALSE(m_scheduler.GetTimeToNextTask(llNext));
  EXPECT_EQ(llNext, 777);
  EXPECT_EQ(m_journal.Runs(), (Strings{"1"}));
}

TEST_F(SchedulerTest, EqualDueTimesAllRunInTheSameRun) {
  for (int i = 0; i < 6; ++i) Add(100, i);
  Advance(100);
  EXPECT_EQ(Run(), -1);
  // Sorted before comparing, because the order among jobs with the same due time is not part of
  // what is checked.
  Strings vRuns = m_journal.Runs();
  std::sort(vRuns.begin(), vRuns.end());
  EXPECT_EQ(vRuns, (Strings{"0", "1", "2", "3", "4", "5"}));
}

// Five seconds back lies before the point the scheduler counts from, yet the job simply counts as
// due. The 500 returned is 800 - 300, which shows that job 1 kept its due time.
TEST_F(SchedulerTest, NegativeDelayIsDueAtOnceAndLeavesOtherJobsAlone) {
  Add(800, 1);
  Advance(300);
  Add(-5000000, 2);
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 1);
  EXPECT_EQ(Run(), 500);
  EXPECT_EQ(m_journal.Runs(), (Strings{"2"}));
}

// Adding the largest delay to the present time must not wrap round to the past, or job 1 would run
// together with job 2. The bound of 9 * 10^15 microseconds, some 285 years, lies just below
// LLONG_MAX / 1000, about 9.22 * 10^15.
TEST_F(SchedulerTest, HugeDelaysSaturateInsteadOfOverflowing) {
  Add(LLONG_MAX, 1);
  Add(LLONG_MIN, 2);
  long long llNext = Run();
  EXPECT_EQ(m_journal.Runs(), (Strings{"2"}));
  EXPECT_GT(llNext, 9000000000000000LL);
}

// Jobs that the callback schedules: a delay of 0 runs within the same run, a
// later one in a later run.
struct SChain {
  SJournal* pJournal;
  int iFollowUps;
  long long llDelay;
};
// Passes its own context on to the job it schedules, so the SChain must outlive the whole chain.
void ChainRun(IScheduler* pScheduler, void* pContext, int iParam, bool&) {
  SChain* pChain = static_cast<SChain*>(pContext);
  pChain->pJournal->Note("run", iParam);
  // Tests before it decrements: starting from 3 with parameter 1, jobs 2, 3 and 4 follow, and the
  // last run leaves the counter at -1.
  if (pChain->iFollowUps-- > 0) {
    EXPECT_TRUE(pScheduler->Schedule(pChain->llDelay, "chain", nullptr, ChainRun, nullptr, pContext,
                                     iParam + 1));
  }
}

// The chain of four runs at one clock time, since each follow-up is due the moment it is
// scheduled. Job 100, one microsecond later, stays pending, and its distance is the 1 that Run
// returns.
TEST_F(SchedulerTest, JobScheduledWithDelayZeroByACallbackRunsInTheSameRun) {
  SChain chain{&m_journal, 3, 0};
  EXPECT_TRUE(m_scheduler.Schedule(0, "chain", nullptr, ChainRun, nullptr, &chain, 1));
  Add(1, 100);
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(m_journal.Runs(), (Strings{"1", "2", "3", "4"}));
}

// The follow-up's 700 count from the moment the callback ran, so the first Run reports 700 and
// leaves it queued.
TEST_F(SchedulerTest, JobScheduledLaterByACallbackWaitsForItsTime) {
  SChain chain{&m_journal, 1, 700};
  EXPECT_TRUE(m_scheduler.Schedule(0, "chain", nullptr, ChainRun, nullptr, &chain, 1));
  EXPECT_EQ(Run(), 700);
  Advance(700);
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(m_journal.Runs(), (Strings{"1", "2"}));
}

// A repetition reuses the job's delay, here 0, so it is due again at once. One Run therefore makes
// all 1 + 4 calls and ends when the task stops asking.
TEST_F(SchedulerTest, RescheduledJobWithDelayZeroKeepsTheRunGoingUntilItStops) {
  CJournalTask task(m_journal);
  task.m_iRepeat = 4;
  EXPECT_TRUE(m_scheduler.Schedule(0, "repeat", &task, nullptr, nullptr, nullptr, 7));
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(m_journal.vEvents.size(), 5u);
  EXPECT_EQ(m_scheduler.GetQueueLength(), 0);
}

// The late run happens at 250, so the next is due at 350 and the missed slot at 200 is not made
// up. At 349 Run reports 1; at 350 the job runs again.
TEST_F(SchedulerTest, PeriodicJobRepeatsFromTheTimeItRan) {
  CJournalTask task(m_journal);
  task.m_iRepeat = 100;
  EXPECT_TRUE(m_scheduler.Schedule(100, "periodic", &task, nullptr, nullptr, nullptr, 1));
  Advance(250);  // late: one run, then the next one 100 from now
  EXPECT_EQ(Run(), 100);
  EXPECT_EQ(m_journal.vEvents.size(), 1u);
  Advance(99);
  EXPECT_EQ(Run(), 1);
  Advance(1);
  EXPECT_EQ(Run(), 100);
  EXPECT_EQ(m_journal.vEvents.size(), 2u);
  EXPECT_EQ(m_scheduler.AbortAll(), 1);  // before the task goes away
}

// The job repeats as a whole: the task asks for it in the first round, JournalRun leaves the flag
// alone, and both are called again 10 later. In the second round neither asks, so the job ends.
TEST_F(SchedulerTest, TaskAndFunctionBothRunTaskFirstAndEitherMayReschedule) {
  CJournalTask task(m_journal);
  task.m_iRepeat = 1;
  EXPECT_TRUE(m_scheduler.Schedule(10, "both", &task, JournalRun, JournalAbort, &m_journal, 4));
  Advance(10);
  EXPECT_EQ(Run(), 10);
  Advance(10);
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(m_journal.vEvents, (Strings{"task-run 4", "run 4", "task-run 4", "run 4"}));
}

// Plain members with the signatures of the run and abort callbacks, the targets that
// CScheduledTaskMethod calls.
class CMemberJobs {
 public:
  void OnTime(IScheduler*, void*, int iParam, bool&) { m_vEvents.push_back("time " + std::to_string(iParam)); }
  void OnAbort(IScheduler*, void*, int iParam) { m_vEvents.push_back("abort " + std::to_string(iParam)); }
  Strings m_vEvents;
};

// m1 runs at once and gives "time 1"; removing m2 gives "abort 2". The removal of m3 also returns
// 1, but leaves no entry because its wrapper was built without an abort method.
TEST_F(SchedulerTest, ScheduledTaskMethodRoutesToMembersAndSkipsANullAbort) {
  CMemberJobs jobs;
  CScheduledTaskMethod<CMemberJobs> withAbort(&jobs, &CMemberJobs::OnTime, &CMemberJobs::OnAbort);
  CScheduledTaskMethod<CMemberJobs> withoutAbort(&jobs, &CMemberJobs::OnTime);
  EXPECT_TRUE(m_scheduler.Schedule(0, "m1", &withAbort, nullptr, nullptr, nullptr, 1));
  EXPECT_TRUE(m_scheduler.Schedule(50, "m2", &withAbort, nullptr, nullptr, nullptr, 2));
  EXPECT_TRUE(m_scheduler.Schedule(50, "m3", &withoutAbort, nullptr, nullptr, nullptr, 3));
  EXPECT_EQ(Run(), 50);
  EXPECT_EQ(m_scheduler.RemoveTask(&withAbort, nullptr), 1);
  EXPECT_EQ(m_scheduler.RemoveTask(&withoutAbort, nullptr), 1);
  EXPECT_EQ(jobs.m_vEvents, (Strings{"time 1", "abort 2"}));
}

TEST_F(SchedulerTest, RemovalMatchesByTaskOrFunctionAndFourArgumentsAlsoByContext) {
  SJournal other;
  CJournalTask task(m_journal);
  // Expected number of matches among the five jobs that are scheduled anew for each case. A job
  // matches when its task or its function equals the argument, and a null argument matches
  // nothing: "nothing" finds 0 although j3, j4 and j5 have a null task.
  struct SCase {
    const char* szName;
    IScheduledTask* pTask;
    PFN_SCHED_TIME_ARRIVED pfn;
    int iExpected;
  } cases[] = {
      {"nothing", nullptr, nullptr, 0},
      {"task", &task, nullptr, 2},            // jobs 1 and 2
      {"function", nullptr, JournalRun, 3},   // jobs 2, 3 and 4 (2 has both)
      {"either", &task, OtherRun, 3},         // jobs 1, 2 and 5
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    EXPECT_TRUE(m_scheduler.Schedule(10, "j1", &task, nullptr, nullptr, &m_journal, 1));
    EXPECT_TRUE(m_scheduler.Schedule(10, "j2", &task, JournalRun, nullptr, &m_journal, 2));
    EXPECT_TRUE(m_scheduler.Schedule(10, "j3", nullptr, JournalRun, nullptr, &m_journal, 3));
    EXPECT_TRUE(m_scheduler.Schedule(10, "j4", nullptr, JournalRun, nullptr, &other, 4));
    EXPECT_TRUE(m_scheduler.Schedule(10, "j5", nullptr, OtherRun, nullptr, &m_journal, 5));
    EXPECT_EQ(m_scheduler.FindTask(c.pTask, c.pfn), c.iExpected > 0);
    EXPECT_EQ(m_scheduler.RemoveTask(c.pTask, c.pfn), c.iExpected);
    EXPECT_FALSE(m_scheduler.FindTask(c.pTask, c.pfn));
    // Empties the queue for the next case, and its result shows that the jobs which did not match
    // were still pending, such as 5 - 3 = 2 after "either".
    EXPECT_EQ(m_scheduler.AbortAll(), 5 - c.iExpected);
  }

  // The form with four arguments compares context and parameter as well. &other with 3 mixes the
  // context of j4 with the parameter of j3 and finds nothing, and a null function finds nothing
  // even where the rest fits.
  EXPECT_TRUE(m_scheduler.Schedule(10, "j3", nullptr, JournalRun, nullptr, &m_journal, 3));
  EXPECT_TRUE(m_scheduler.Schedule(10, "j4", nullptr, JournalRun, nullptr, &other, 4));
  // Equal to j4 in all that is compared, to show that one call removes one job: two calls succeed
  // before the search fails.
  EXPECT_TRUE(m_scheduler.Schedule(10, "j4b", nullptr, JournalRun, nullptr, &other, 4));
  EXPECT_FALSE(m_scheduler.FindTask(nullptr, JournalRun, &other, 3));
  EXPECT_FALSE(m_scheduler.RemoveTask(nullptr, JournalRun, &other, 3));
  EXPECT_FALSE(m_scheduler.RemoveTask(nullptr, nullptr, &other, 4));
  EXPECT_TRUE(m_scheduler.FindTask(nullptr, JournalRun, &other, 4));
  EXPECT_TRUE(m_scheduler.RemoveTask(nullptr, JournalRun, &other, 4));  // the first only
  EXPECT_TRUE(m_scheduler.FindTask(nullptr, JournalRun, &other, 4));
  EXPECT_TRUE(m_scheduler.RemoveTask(nullptr, JournalRun, &other, 4));
  EXPECT_FALSE(m_scheduler.FindTask(nullptr, JournalRun, &other, 4));
  EXPECT_TRUE(m_scheduler.FindTask(nullptr, JournalRun, &m_journal, 3));
}

// The result counts jobs and not callbacks: 3 jobs give six abort entries. Job 9 shares JournalRun
// with them but has no task, so a removal by task leaves it to run. The entries are sorted because
// the order between jobs is not checked.
TEST_F(SchedulerTest, RemovingEveryJobOfATaskAbortsEachWithTheLockReleased) {
  CJournalTask task(m_journal);
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(m_scheduler.Schedule(100 * i, "t", &task, JournalRun, JournalAbort, &m_journal, i));
  Add(50, 9);
  EXPECT_EQ(m_scheduler.RemoveTask(&task, nullptr), 3);
  Strings vAborts = m_journal.vEvents;
  std::sort(vAborts.begin(), vAborts.end());
  // The task's Abort, then the abort function, for each job.
  EXPECT_EQ(vAborts, (Strings{"abort 1", "abort 2", "abort 3", "task-abort 1", "task-abort 2",
                              "task-abort 3"}));
  EXPECT_FALSE(m_journal.bLockedInCallback);
  Advance(1000);
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(m_journal.Runs(), (Strings{"9"}));
}

// A job that removes itself and others from its own callback.
struct SSelfRemover {
  SJournal* pJournal;
  // Both results start at -1 in the test, so 0 proves that the callback ran and found nothing.
  int iSelfRemoved;
  int iOtherRemoved;
};
// Tries its own removal first, then removes the JournalRun jobs, and asks for a repetition when
// its parameter is 1.
void SelfRemoverRun(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule) {
  SSelfRemover* p = static_cast<SSelfRemover*>(pContext);
  p->pJournal->Note("run", iParam);
  p->iSelfRemoved = pScheduler->RemoveTask(nullptr, SelfRemoverRun, pContext, iParam) ? 1 : 0;
  p->iOtherRemoved = pScheduler->RemoveTask(nullptr, JournalRun);
  bReschedule = iParam == 1;
}

// While a job runs, a search of the queue does not find it, so its own removal fails and the
// repetition it asks for still takes place. Job 5 would also have been 10 away, which is why
// iOtherRemoved and FindTask are checked too. The pending repetition has no abort function, so the
// fixture's AbortAll does not reach the local remover.
TEST_F(SchedulerTest, RunningJobIsNotFoundByItsOwnRemovalAndStillRepeats) {
  SSelfRemover remover{&m_journal, -1, -1};
  EXPECT_TRUE(m_scheduler.Schedule(10, "self", nullptr, SelfRemoverRun, nullptr, &remover, 1));
  Add(20, 5);
  Add(30, 6);
  Advance(10);
  EXPECT_EQ(Run(), 10);  // the repetition, due 10 from now
  EXPECT_EQ(remover.iSelfRemoved, 0);
  EXPECT_EQ(remover.iOtherRemoved, 2);
  EXPECT_TRUE(m_scheduler.FindTask(nullptr, SelfRemoverRun));
  Strings vEvents = m_journal.vEvents;
  std::sort(vEvents.begin(), vEvents.end());
  EXPECT_EQ(vEvents, (Strings{"abort 5", "abort 6", "run 1"}));
}

// Removal only marks an entry, so three remain counted with two of them marked. Run at time 0
// drops "first" from the top and stops at "second", 200 away; "third" lies behind it and stays
// counted until "second" has run.
TEST_F(SchedulerTest, RemovedJobsStayCountedUntilDiscardedAndThePrintShowsOnlyActiveOnes) {
  Add(100, 1, "first");
  Add(200, 2, "second");
  Add(300, 3, "third");
  EXPECT_TRUE(m_scheduler.RemoveTask(nullptr, JournalRun, &m_journal, 1));
  EXPECT_TRUE(m_scheduler.RemoveTask(nullptr, JournalRun, &m_journal, 3));
  EXPECT_EQ(m_scheduler.GetQueueLength(), 3);
  std::string sQueue = Queue();
  EXPECT_NE(sQueue.find("Removed=2\r\n"), std::string::npos);
  EXPECT_EQ(sQueue.find("first"), std::string::npos);
  EXPECT_NE(sQueue.find("second"), std::string::npos);
  EXPECT_EQ(sQueue.find("third"), std::string::npos);
  // The removed top is discarded by the next run; the one behind stays.
  EXPECT_EQ(Run(), 200);
  EXPECT_EQ(m_scheduler.GetQueueLength(), 2);
  EXPECT_NE(Queue().find("Removed=1\r\n"), std::string::npos);
  Advance(1000);
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(m_scheduler.GetQueueLength(), 0);
  EXPECT_EQ(m_journal.Runs(), (Strings{"2"}));
}

// Six of 12 marked entries are not more than half; the seventh is, and the rebuild leaves 12 - 7 =
// 5. The run afterwards checks that the rebuilt heap still yields due order.
TEST_F(SchedulerTest, HeapIsRebuiltWhenRemovedEntriesOutnumberHalfOfAtLeastTen) {
  for (int i = 0; i < 12; ++i) Add(100 + i, i);
  // Removes the even parameters 0 to 10.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(m_scheduler.RemoveTask(nullptr, JournalRun, &m_journal, i * 2));
  EXPECT_EQ(m_scheduler.GetQueueLength(), 12);  // exactly half: kept
  EXPECT_TRUE(m_scheduler.RemoveTask(nullptr, JournalRun, &m_journal, 1));
  EXPECT_EQ(m_scheduler.GetQueueLength(), 5);
  EXPECT_NE(Queue().find("Removed=0\r\n"), std::string::npos);
  Advance(1000);
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(m_journal.Runs(), (Strings{"3", "5", "7", "9", "11"}));
}

// Eight of nine entries are marked, far more than half, but a queue of fewer than ten is left as
// it is.
TEST_F(SchedulerTest, SmallHeapIsNeverRebuilt) {
  for (int i = 0; i < 9; ++i) Add(100 + i, i);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(m_scheduler.RemoveTask(nullptr, JournalRun, &m_journal, i));
  EXPECT_EQ(m_scheduler.GetQueueLength(), 9);
}

// 20 of 25 entries are marked, more than half, so just the 5 jobs without the task remain counted
// when RemoveTask returns. No job refers to the local task after that.
TEST_F(SchedulerTest, RemovingAllJobsOfATaskChecksTheHeapOnceAtTheEnd) {
  CJournalTask task(m_journal);
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(m_scheduler.Schedule(100, "t", &task, nullptr, nullptr, nullptr, i));
  for (int i = 0; i < 5; ++i) Add(200 + i, i);
  EXPECT_EQ(m_scheduler.RemoveTask(&task, nullptr), 20);
  EXPECT_EQ(m_scheduler.GetQueueLength(), 5);
}

TEST_F(SchedulerTest, AbortAllAbortsPendingJobsInDueOrderAndSkipsRemovedOnes) {
  Add(300, 3);
  Add(100, 1);
  Add(200, 2);
  Add(400, 4);
  EXPECT_TRUE(m_scheduler.RemoveTask(nullptr, JournalRun, &m_journal, 2));
  // The removal has already noted "abort 2"; cleared so that the comparison below sees the entries
  // of AbortAll alone.
  m_journal.vEvents.clear();
  EXPECT_EQ(m_scheduler.AbortAll(), 3);
  EXPECT_EQ(m_journal.vEvents, (Strings{"abort 1", "abort 3", "abort 4"}));
  EXPECT_FALSE(m_journal.bLockedInCallback);
  EXPECT_EQ(m_scheduler.GetQueueLength(), 0);
  EXPECT_NE(Queue().find("Removed=0\r\n"), std::string::npos);
}

// Dropping the one reference returns 0 and destroys the scheduler, which aborts its jobs in due
// order. The journal's pScheduler stays null, so Note asks nothing of an object that is being
// destroyed.
TEST(SchedulerLifetime, LastReleaseAbortsEveryPendingJob) {
  CManualClock clock;
  SJournal journal;
  auto* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>(&clock);
  pScheduler->AddRef();
  EXPECT_TRUE(pScheduler->Schedule(10, "a", nullptr, JournalRun, JournalAbort, &journal, 1));
  EXPECT_TRUE(pScheduler->Schedule(20, "b", nullptr, JournalRun, JournalAbort, &journal, 2));
  EXPECT_EQ(pScheduler->Release(), 0);
  EXPECT_EQ(journal.vEvents, (Strings{"abort 1", "abort 2"}));
}

// Real time passes here, so the distance is checked as a range: up to 100 seconds may go by
// between scheduling and asking, and the upper bound is the full delay.
TEST(SchedulerLifetime, DefaultClockIsTheMonotonicStopwatch) {
  CStaticStickyImpl<CScheduler> scheduler;
  SJournal journal;
  EXPECT_TRUE(scheduler.Schedule(0, "now", nullptr, JournalRun, nullptr, &journal, 1));
  EXPECT_TRUE(scheduler.Schedule(3600000000LL, "later", nullptr, JournalRun, nullptr, &journal, 2));
  long long llNext = -1;
  EXPECT_TRUE(scheduler.GetTimeToNextTask(llNext));
  EXPECT_GT(llNext, 3500000000LL);
  EXPECT_LE(llNext, 3600000000LL);
  EXPECT_EQ(journal.Runs(), (Strings{"1"}));
  scheduler.AbortAll();
}

// Counting runs nothing, so job 1 is still included after the clock moves: jobs 1, 2 and 3 are due
// at 100 and job 4 is not. A removed job drops out of this count at once, unlike GetQueueLength.
TEST_F(SchedulerTest, CountPresentPendingTasksCountsDueActiveJobs) {
  Add(0, 1);
  Add(100, 2);
  Add(100, 3);
  Add(500, 4);
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 1);
  Advance(100);
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 3);
  EXPECT_TRUE(m_scheduler.RemoveTask(nullptr, JournalRun, &m_journal, 2));
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 2);
}

// PollTookEntries means that an entry left the queue, not that a callback ran.
TEST_F(SchedulerTest, PollReportsWhetherAnythingWasTakenOff) {
  EXPECT_EQ(m_scheduler.Poll(), IScheduler::PollIdle);
  Add(100, 1);
  EXPECT_EQ(m_scheduler.Poll(), IScheduler::PollIdle);
  Advance(100);
  EXPECT_EQ(m_scheduler.Poll(), IScheduler::PollTookEntries);
  EXPECT_EQ(m_journal.Runs(), (Strings{"1"}));
  Add(0, 2);
  EXPECT_TRUE(m_scheduler.RemoveTask(nullptr, JournalRun, &m_journal, 2));
  EXPECT_EQ(m_scheduler.Poll(), IScheduler::PollTookEntries);  // the removed entry was discarded
  EXPECT_EQ(m_scheduler.GetQueueLength(), 0);
  EXPECT_EQ(m_scheduler.Poll(), IScheduler::PollIdle);
}

// The first Wait runs job 1 and then has 400 microseconds to the next job; it returns although the
// event was not signalled.
TEST_F(SchedulerTest, WaitWithAJobDueWithinAMillisecondOnlyTestsTheEvent) {
  CWinEvent evWait;
  Add(0, 1);
  Add(400, 2);
  m_scheduler.Wait(evWait);  // would block for good if it waited without limit
  EXPECT_EQ(m_journal.Runs(), (Strings{"1"}));
  Advance(400);
  // Running job 2 empties the queue, and Wait then has no time limit, so the event must be
  // signalled beforehand or this single thread would block.
  evWait.Signal();
  m_scheduler.Wait(evWait);
  EXPECT_EQ(m_journal.Runs(), (Strings{"1", "2"}));
  EXPECT_FALSE(evWait.Wait(0));  // reset by Wait
}

// Records how long the scheduler asks it to wait, and ends every wait at once.
class CRecordingWaitClock : public CManualClock {
 public:
  // Returns without touching the event or moving the time, so a test can call Wait repeatedly on
  // one thread and set the time itself in between.
  void WaitForEvent(CWinEvent&, long long llMicroseconds) override {
    m_vAsked.push_back(llMicroseconds);
  }
  std::vector<long long> m_vAsked;
};

// -1 stands for no limit. After 400 have passed, "soon" runs and the hour job is 3600000000 - 400
// away; another 3600000000 - 1000 leaves 1000 - 400 = 600. The scheduler hands these values to the
// clock unrounded, even those below a millisecond.
TEST(SchedulerClock, WaitIsMeasuredByTheSchedulersClock) {
  // The time to wait comes from the scheduler's clock, and that clock does
  // the waiting: a wall clock stepped meanwhile has no part in it.
  CRecordingWaitClock clock;
  CStaticStickyImpl<CScheduler> scheduler(&clock);
  SJournal journal;
  CWinEvent evWait;
  scheduler.Wait(evWait);  // no job: without limit
  EXPECT_TRUE(scheduler.Schedule(3600000000LL, "hour", nullptr, JournalRun, nullptr, &journal, 1));
  EXPECT_TRUE(scheduler.Schedule(400, "soon", nullptr, JournalRun, nullptr, &journal, 2));
  scheduler.Wait(evWait);
  clock.m_llNow += 400;
  scheduler.Wait(evWait);  // runs "soon" first
  clock.m_llNow += 3600000000LL - 1000;
  scheduler.Wait(evWait);
  EXPECT_EQ(clock.m_vAsked, (std::vector<long long>{-1, 400, 3600000000LL - 400, 600}));
  EXPECT_EQ(journal.Runs(), (Strings{"2"}));
  scheduler.AbortAll();
}

// Times print at a thousand times the clock's microseconds: 20 becomes 20000 and a delay of 250000
// becomes rt=250000000. The gap at [2] is the removed job. 3661 seconds print as 1 hour and 1
// minute, without the odd second.
TEST_F(SchedulerTest, PrintQueueListsActiveJobsInStorageOrder) {
  // Ascending delays keep the heap's storage in scheduling order.
  Add(250000, 1, "short");
  Add(900000, 2, "gone");
  Add(5000000, 3, "five");
  Add(3661000000LL, 4, "hour");
  EXPECT_TRUE(m_scheduler.RemoveTask(nullptr, JournalRun, &m_journal, 2));
  Advance(20);
  EXPECT_EQ(Queue(),
            "Job Entries Heap Time=20000 Removed=1\r\n"
            "[1] short: 0.250 seconds [rt=250000000]\r\n"
            "[3] five: 5 seconds [rt=5000000000]\r\n"
            "[4] hour: 1 hours and 1 minutes [rt=3661000000000]\r\n");
}

TEST_F(SchedulerTest, PrintQueueStopsAtTheFirstLineThatDoesNotFit) {
  Add(1000, 1, "one");
  Add(2000, 2, "two");
  std::string sFull = Queue();
  // Lengths up to and including a line break, taken from the full print so that the sizes below
  // follow the real text.
  size_t uHeader = sFull.find("\r\n") + 2;
  size_t uFirst = sFull.find("\r\n", uHeader) + 2;
  char acBuffer[256];
  struct SCase {
    int iSize;
    size_t uExpected;
  } cases[] = {
      {static_cast<int>(uHeader), 0},                   // the header needs its terminator too
      {static_cast<int>(uHeader) + 1, uHeader},         // header only
      {static_cast<int>(uFirst), uHeader},              // first line one byte short
      {static_cast<int>(uFirst) + 1, uFirst},           // header and first line
      {static_cast<int>(sFull.size()) + 1, sFull.size()},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.iSize);
    // Filled with a character other than zero, so the terminator checked below must have been
    // written by PrintQueue, also when no line fits.
    memset(acBuffer, 'x', sizeof acBuffer);
    int iLength = m_scheduler.PrintQueue(acBuffer, c.iSize);
    ASSERT_EQ(static_cast<size_t>(iLength), c.uExpected);
    EXPECT_EQ(std::string(acBuffer, c.uExpected), sFull.substr(0, c.uExpected));
    EXPECT_EQ(acBuffer[c.uExpected], '\0');
  }
  EXPECT_EQ(m_scheduler.PrintQueue(acBuffer, 0), 0);
}

// The logger belongs to the derived class, so it is created after the scheduler and destroyed
// before the base destructor calls AbortAll.
class SchedulerLogTest : public SchedulerTest {
 protected:
  // Collects what is logged through the global text logger.
  vrxtest::CScopedTestLogger m_logger{IBaseLogger::Status};
};

// With logging on, a line appears at the 32nd and the 64th job of one run, and a closing line
// gives the total if there was such a line: 70 jobs give two and a close, 31 give none. Cases go
// through both Poll and GetTimeToNextTask, since each has to count its jobs.
TEST_F(SchedulerLogTest, LongRunsAreLoggedOnlyWhenSwitchedOn) {
  struct SCase {
    int iJobs;
    bool bSwitchedOn;
    bool bPoll;
    Strings vExpected;
  } cases[] = {
      {40, true, false, {"2 Executing tasks (32) Last is \"job\".", "2 Tasks execution end (40)."}},
      {70, true, true,
       {"2 Executing tasks (32) Last is \"job\".", "2 Executing tasks (64) Last is \"job\".",
        "2 Tasks execution end (70)."}},
      {31, true, false, {}},
      {40, false, true, {}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.iJobs);
    m_logger.Clear();
    m_scheduler.m_bLogLongTaskRuns = c.bSwitchedOn;
    for (int i = 0; i < c.iJobs; ++i) Add(0, i);
    if (c.bPoll)
      EXPECT_EQ(m_scheduler.Poll(), IScheduler::PollTookEntries);
    else
      EXPECT_EQ(Run(), -1);
    EXPECT_EQ(m_logger.Lines(), c.vExpected);
  }
}

// A job that installs a text logger when it runs.
struct SInstaller {
  ITextLogger* pLogger;
};
// Replaces the global logger from inside a run, so the scheduler meets a different logger between
// two jobs.
void InstallLoggerRun(IScheduler*, void* pContext, int, bool&) {
  mu::g_ptlTextLogger = static_cast<SInstaller*>(pContext)->pLogger;
}

TEST_F(SchedulerLogTest, LongRunsWithoutALoggerAreNotLogged) {
  // No logger while the run passes its 32nd and 64th jobs: nothing is logged
  // and nothing breaks; a logger installed by the run's last job, before the
  // run ends, gets no closing line of warnings it never had.
  for (bool bPoll : {false, true}) {
    SCOPED_TRACE(bPoll);
    m_logger.Clear();
    mu::g_ptlTextLogger = nullptr;
    m_scheduler.m_bLogLongTaskRuns = true;
    // Both passes share the fixture, and the count of 70 below is per pass.
    m_journal.vEvents.clear();
    for (int i = 0; i < 70; ++i) Add(0, i);
    SInstaller installer{&m_logger};
    // A later due time puts the installer behind the 70 jobs, since equal due times promise no
    // order. All 71 are due when the run starts.
    Advance(1);  // after every other job
    EXPECT_TRUE(m_scheduler.Schedule(0, "install", nullptr, InstallLoggerRun, nullptr, &installer, 0));
    if (bPoll)
      EXPECT_EQ(m_scheduler.Poll(), IScheduler::PollTookEntries);
    else
      EXPECT_EQ(Run(), -1);
    EXPECT_EQ(m_journal.Runs().size(), 70u);
    // The installer writes nothing to the journal, so this is what proves that it ran.
    EXPECT_EQ(mu::g_ptlTextLogger, &m_logger);
    EXPECT_EQ(m_logger.Lines(), Strings{});
  }
}

TEST_F(SchedulerLogTest, TheClosingLineGoesToTheLoggerThatHadTheWarnings) {
  // The logger is replaced after the warning of the 32nd job: the closing
  // line still belongs to the first one.
  vrxtest::CScopedTestLogger later{IBaseLogger::Status, vrxtest::CScopedTestLogger::InstallLater};
  for (bool bPoll : {false, true}) {
    SCOPED_TRACE(bPoll);
    m_logger.Clear();
    later.Clear();
    // The first pass leaves the other logger installed, so each pass puts the first one back.
    mu::g_ptlTextLogger = &m_logger;
    m_scheduler.m_bLogLongTaskRuns = true;
    // Exactly 32 jobs, so the warning is logged just before the installer runs. Job 33 then makes
    // the total 34, and the closing line must carry that number to the first logger.
    for (int i = 0; i < 32; ++i) Add(0, i);
    SInstaller installer{&later};
    Advance(1);  // the 33rd job
    EXPECT_TRUE(m_scheduler.Schedule(0, "install", nullptr, InstallLoggerRun, nullptr, &installer, 0));
    Advance(1);  // the 34th
    Add(0, 33);
    if (bPoll)
      EXPECT_EQ(m_scheduler.Poll(), IScheduler::PollTookEntries);
    else
      EXPECT_EQ(Run(), -1);
    EXPECT_EQ(m_logger.Lines(), (Strings{"2 Executing tasks (32) Last is \"job\".",
                                         "2 Tasks execution end (34)."}));
    EXPECT_EQ(later.Lines(), Strings{});
  }
}

}  // namespace
