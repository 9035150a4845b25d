// Deferred and periodic jobs run by whichever thread polls the scheduler
// (see Scheduler.h).
#include "core/Scheduler.h"

#include <algorithm>
#include <climits>
#include <new>

#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/TextLogger.h"
#include "core/TimeComponents.h"

namespace {

// Delays from 5 seconds up print as a time span, shorter ones in seconds.
constexpr long long kSpanTextDelay = 5000000;
// Counts the terminator too, so a delay text has at most 29 characters.
constexpr int kDelayTextSize = 30;
// The largest wait of an event that still has a limit.
constexpr long long kLongestLimitedWaitMs = 0xFFFFFFFELL;

// An overflowing product of nonzero factors takes the limit on the side of its true sign. A delay
// of LLONG_MAX microseconds times 1000 becomes LLONG_MAX, so the job lies in the far future and
// not in the past.
long long SaturatedMultiply(long long llValue, long long llFactor) {
  long long llResult;
  if (__builtin_mul_overflow(llValue, llFactor, &llResult))
    return (llValue < 0) != (llFactor < 0) ? LLONG_MIN : LLONG_MAX;
  return llResult;
}

// A sum overflows only when both operands have the same sign, so the sign of llB alone picks the
// limit.
long long SaturatedAdd(long long llA, long long llB) {
  long long llResult;
  if (__builtin_add_overflow(llA, llB, &llResult)) return llB < 0 ? LLONG_MIN : LLONG_MAX;
  return llResult;
}

// Job names may be null, and a null pointer must not reach a %s format.
const char* NameText(const char* szName) { return szName ? szName : "NULL"; }

}  // namespace

// ---- CJobEntriesHeap ------------------------------------------------------

CJobEntriesHeap::CJobEntriesHeap(int iReserve) {
  // The lower bound also keeps a negative count from turning into a huge size_t.
  m_vEntries.reserve(static_cast<size_t>(std::max(iReserve, 1)));
}

// push_heap needs everything before the last element to be a heap already, so entries must be
// added one at a time through here. If the vector cannot grow, push_back throws before anything
// changes, which Schedule relies on.
void CJobEntriesHeap::Push(const SJobEntry& entry) {
  m_vEntries.push_back(entry);
  std::push_heap(m_vEntries.begin(), m_vEntries.end(), SLaterJobEntryComp());
}

// pop_heap moves the top to the back, where pop_back can drop it. It must not be called on an
// empty range, hence the check.
void CJobEntriesHeap::Pop() {
  if (m_vEntries.empty()) return;
  std::pop_heap(m_vEntries.begin(), m_vEntries.end(), SLaterJobEntryComp());
  m_vEntries.pop_back();
}

// Lists entries in the heap's array order: the first one is the top, the rest need not be sorted
// by due time. Removed entries are skipped, and the result counts whole lines only. The caller
// must keep the heap from changing meanwhile.
int CJobEntriesHeap::PrintQueue(char* szBuffer, int iSize) const {
  FUNC_STATE_ENTRY("JEH::PQ");
  int iLength = 0;
  for (const SJobEntry& entry : m_vEntries) {
    if (entry.m_eState != SJobEntry::Active) continue;
    char acDelay[kDelayTextSize];
    int iDelayLength;
    // Delays are in microseconds: 90000000 is passed on as a span of 90 seconds, while 1500000
    // prints as "1.500 seconds".
    if (entry.m_llDelay >= kSpanTextDelay)
      iDelayLength = mu::GetTimeSpanString(entry.m_llDelay / 1000000, acDelay, sizeof acDelay);
    else
      iDelayLength = mu::SNPrintF(acDelay, sizeof acDelay, "%.3f seconds",
                                  static_cast<double>(entry.m_llDelay) / 1000000.0);
    if (iDelayLength < 1 || iDelayLength >= kDelayTextSize) break;
    int iRoom = iSize - iLength;
    int iLine = mu::SNPrintF(szBuffer + iLength, iRoom, "[%d] %s: %s [rt=%lld]\r\n",
                             entry.m_iSequence, NameText(entry.m_szName), acDelay,
                             entry.m_llDue);
    // The line must be shorter than the room because the terminator needs a byte: 40 bytes of room
    // take at most 39 characters.
    if (iLine < 0 || iLine >= iRoom) {
      // Keep the text ending after the last whole line.
      if (iRoom > 0) szBuffer[iLength] = '\0';
      break;
    }
    iLength += iLine;
  }
  return iLength;
}

// ---- ISchedulerClock -------------------------------------------------------

namespace {

// Waits on the event itself: its timed waits run on the monotonic clock.
// Less than a millisecond left only tests the event.
void WaitOnEvent(CWinEvent& evWait, long long llMicroseconds) {
  // A negative time keeps this unlimited value. Other times are rounded down to milliseconds, so
  // 1500 microseconds wait 1 ms, and are capped so that a very long wait is not cut down to a
  // short one by the cast.
  unsigned long ulMilliseconds = INFINITE_TIMEOUT;
  if (llMicroseconds >= 0)
    ulMilliseconds = static_cast<unsigned long>(std::min(llMicroseconds / 1000, kLongestLimitedWaitMs));
  evWait.Wait(ulMilliseconds);
}

}  // namespace

void ISchedulerClock::WaitForEvent(CWinEvent& evWait, long long llMicroseconds) {
  WaitOnEvent(evWait, llMicroseconds);
}

// ---- CScheduler -----------------------------------------------------------

CScheduler::CScheduler(ISchedulerClock* pClock)
    : m_jehHeap(50),
      m_iSequenceCounter(0),
      m_iNumInvalidItems(0),
      m_bLogLongTaskRuns(false),
      m_pClock(pClock),
      m_llClockStart(pClock ? pClock->GetMonotonicMicroseconds() : 0),
      m_llLastRawTime(0) {
  // The stopwatch is the time source only when no clock object was given. With one, time counts
  // from the reading stored in m_llClockStart.
  m_tmTimer.StartTimer();
}

CScheduler::~CScheduler() {
  FUNC_STATE_ENTRY("SCH::~");
  // Jobs still queued get their abort callbacks here, while the scheduler's members still exist
  // for them to use.
  AbortAll();
}

// Takes the lock back after callbacks ran without it. The CMutexProtection further up the call
// chain expects to find it held when its scope ends.
void CScheduler::LockScheduler() NO_THREAD_SAFETY_ANALYSIS {
  // A valid mutex cannot fail a wait without limit.
  m_mtxLock.Lock(INFINITE_TIMEOUT);
}

// Raw time has 1000 units per microsecond: a clock reading 2500 microseconds after the start gives
// 2500000. The lock is needed even for reading the time, because the last value is stored to keep
// time from going back.
long long CScheduler::GetRawTime_Unprotected() {
  m_mtxLock.AssertHeld();
  if (!m_pClock) return m_tmTimer.GetRawTime();
  long long llRaw = SaturatedMultiply(
      SaturatedAdd(m_pClock->GetMonotonicMicroseconds(), -m_llClockStart), 1000);
  // Like the stopwatch, the scheduler's time never goes back.
  if (llRaw < m_llLastRawTime) llRaw = m_llLastRawTime;
  m_llLastRawTime = llRaw;
  return llRaw;
}

// Call it without the scheduler's lock, or no other thread could schedule the job that should end
// the wait.
void CScheduler::WaitForEvent(CWinEvent& evWait, long long llMicroseconds) {
  if (m_pClock)
    m_pClock->WaitForEvent(evWait, llMicroseconds);
  else
    WaitOnEvent(evWait, llMicroseconds);
}

// Adds a new entry on each call, even if an equal one is queued. It takes the lock itself, and
// callbacks can call it because they run with the lock released.
bool CScheduler::Schedule(long long llDelay, const char* szName, IScheduledTask* pTask,
                          PFN_SCHED_TIME_ARRIVED pfnTimeArrived, PFN_SCHED_ABORT pfnAbort,
                          void* pContext, int iParam) {
  FUNC_STATE_ENTRY("SCH::Sch");
  FUNC_STATE_PARAM(szName);
  FUNC_STATE_PARAM(llDelay);
  CMutexProtection lock(m_mtxLock);
  SJobEntry entry;
  entry.m_llDelay = llDelay;
  // The delay is in microseconds and the due time in raw units: a delay of 2000000 adds 2000000000
  // to the current time. With a delay of zero or less the job is due at once.
  entry.m_llDue = SaturatedAdd(GetRawTime_Unprotected(), SaturatedMultiply(llDelay, 1000));
  entry.m_szName = szName;
  entry.m_pTask = pTask;
  entry.m_pfnTimeArrived = pfnTimeArrived;
  entry.m_pfnAbort = pfnAbort;
  entry.m_pContext = pContext;
  entry.m_iParam = iParam;
  // The counter wraps instead of overflowing.
  int iSequence = static_cast<int>(static_cast<unsigned int>(m_iSequenceCounter) + 1u);
  entry.m_iSequence = iSequence;
  entry.m_eState = SJobEntry::Active;
  try {
    m_jehHeap.Push(entry);
  } catch (const std::bad_alloc&) {
    // Nothing was queued and no abort callback is called here, so whatever pContext refers to
    // remains the caller's concern.
    return false;
  }
  // Stored only after the push succeeded, so a failed call uses up no sequence number.
  m_iSequenceCounter = iSequence;
  // Waiters sleep until the old top was due: wake them all to recompute.
  if (m_jehHeap.Top().m_iSequence == entry.m_iSequence)
    for (CWinEvent* pEvent : m_vWaitedEvents) pEvent->Signal();
  return true;
}

// Runs one job that is already off the heap, with the lock released so that its callbacks can use
// the scheduler. Task and function share one bReschedule: the function sees what the task left
// there and can change it. A repetition is timed from the end of the callbacks, so a 1 second
// delay with 0.2 seconds of work repeats about every 1.2 seconds.
void CScheduler::RunJob(const SJobEntry& job, SRun& run) {
  bool bReschedule = false;
  if (job.m_pTask) job.m_pTask->TimeArrived(this, job.m_pContext, job.m_iParam, bReschedule);
  if (job.m_pfnTimeArrived) job.m_pfnTimeArrived(this, job.m_pContext, job.m_iParam, bReschedule);
  if (bReschedule &&
      !Schedule(job.m_llDelay, job.m_szName, job.m_pTask, job.m_pfnTimeArrived, job.m_pfnAbort,
                job.m_pContext, job.m_iParam)) {
    // The repetition could not be stored: the job ends, as if removed.
    AbortJob(job);
  }
  run.m_szTaskName = job.m_szName;
  ++run.m_iNumTasksExecuted;
  const int iCount = run.m_iNumTasksExecuted;
  // Warns at 32, 64, 128 and so on, so a run of 1000 jobs logs five warnings rather than hundreds.
  if (m_bLogLongTaskRuns.load(std::memory_order_relaxed) && iCount > 31 && mu::IsPowerOfTwo(iCount)) {
    ITextLogger* pLogger = mu::g_ptlTextLogger;
    if (pLogger) {
      LogTextMessageF(pLogger, IBaseLogger::Warning, "Executing tasks (%d) Last is \"%s\".", iCount,
                      NameText(job.m_szName));
      // The closing line goes where the warnings went.
      run.m_pWarnedLogger = pLogger;
    }
  }
}

// Writes the closing line only for a run that has warned. Callers release the lock first, so
// logging does not hold up other threads.
void CScheduler::EndRun(const SRun& run) {
  if (run.m_pWarnedLogger)
    LogTextMessageF(run.m_pWarnedLogger, IBaseLogger::Warning, "Tasks execution end (%d).",
                    run.m_iNumTasksExecuted);
}

// Must be called without the lock, since the callbacks may call back into the scheduler. A job
// with both a task and an abort function gets both calls.
void CScheduler::AbortJob(const SJobEntry& job) {
  if (job.m_pTask) job.m_pTask->Abort(this, job.m_pContext, job.m_iParam);
  if (job.m_pfnAbort) job.m_pfnAbort(this, job.m_pContext, job.m_iParam);
}

// Fills job only for DueEntry and llMicroseconds only for LaterEntry. bTakenOff is set but never
// cleared, so a caller can gather it over several calls.
CScheduler::ENextEntry CScheduler::TakeNextDue_Unprotected(SJobEntry& job, long long& llMicroseconds,
                                                           bool& bTakenOff) {
  m_mtxLock.AssertHeld();
  // Removed entries are dropped once they reach the top. Those further down stay, still counted in
  // m_iNumInvalidItems, until they surface or the heap is rebuilt.
  while (!m_jehHeap.IsEmpty() && m_jehHeap.Top().m_eState == SJobEntry::Removed) {
    m_jehHeap.Pop();
    --m_iNumInvalidItems;
    bTakenOff = true;
  }
  if (m_jehHeap.IsEmpty()) return NoEntry;
  const long long llNow = GetRawTime_Unprotected();
  const long long llDue = m_jehHeap.Top().m_llDue;
  if (llDue > llNow) {
    // Rounds down to whole microseconds: with 999 raw units left the result is 0, although the
    // entry is still reported as later.
    llMicroseconds = (llDue - llNow) / 1000;
    return LaterEntry;
  }
  job = m_jehHeap.Top();
  m_jehHeap.Pop();
  bTakenOff = true;
  return DueEntry;
}

// Entered and left with the lock held, but released around each job, so the heap may differ after
// every round. It goes on until nothing is due, and returns true when a later job remains, with
// the time to it in llMicroseconds.
bool CScheduler::RunDueJobs_Unprotected(long long& llMicroseconds, SRun& run) {
  m_mtxLock.AssertHeld();
  FUNC_STATE_ENTRY("SCH::GTTNTP");
  FUNC_STATE_PARAM_NAMED("szTaskName", run.m_szTaskName);
  FUNC_STATE_PARAM_NAMED("iNumTasksExecuted", run.m_iNumTasksExecuted);
  bool bTakenOff = false;
  for (;;) {
    SJobEntry job{};
    const ENextEntry eNext = TakeNextDue_Unprotected(job, llMicroseconds, bTakenOff);
    if (eNext != DueEntry) return eNext == LaterEntry;
    m_mtxLock.Unlock();
    RunJob(job, run);
    LockScheduler();
  }
}

// Never waits for the lock: if another thread holds it, the poll reports idle without looking at
// the heap.
IScheduler::EPollResult CScheduler::Poll() {
  FUNC_STATE_ENTRY("SCH::Poll");
  bool bIsLocked = false;
  FUNC_STATE_PARAM(bIsLocked);
  if (!m_mtxLock.Lock(0)) return PollIdle;
  bIsLocked = true;
  SRun run;
  FUNC_STATE_PARAM_NAMED("szTaskName", run.m_szTaskName);
  FUNC_STATE_PARAM_NAMED("iNumTasksExecuted", run.m_iNumTasksExecuted);
  bool bTakenOff = false;
  for (;;) {
    SJobEntry job{};
    long long llNext = 0;
    const ENextEntry eNext = TakeNextDue_Unprotected(job, llNext, bTakenOff);
    m_mtxLock.Unlock();
    bIsLocked = false;
    if (eNext != DueEntry) break;
    RunJob(job, run);
    // Another thread wants the scheduler: leave the rest to a later poll.
    if (!m_mtxLock.Lock(0)) break;
    bIsLocked = true;
  }
  EndRun(run);
  // Sweeping removed entries off the top counts as well, so PollTookEntries does not prove that a
  // job ran.
  return bTakenOff ? PollTookEntries : PollIdle;
}

// Unlike Poll, this waits for the lock and runs all due jobs in the calling thread before it
// answers. When it returns false the heap was empty and llMicroseconds is unchanged.
bool CScheduler::GetTimeToNextTask(long long& llMicroseconds) {
  FUNC_STATE_ENTRY("SCH::GTTNT");
  SRun run;
  bool bHasNext;
  {
    CMutexProtection lock(m_mtxLock);
    bHasNext = RunDueJobs_Unprotected(llMicroseconds, run);
  }
  EndRun(run);
  return bHasNext;
}

// Runs due jobs, then sleeps until the next one is due or evWait is signalled. The event stays
// listed during the sleep so that Schedule can signal it when a new job becomes the top. It
// returns without running jobs that fell due meanwhile; the next call does that.
void CScheduler::Wait(CWinEvent& evWait) {
  FUNC_STATE_ENTRY("SCH::Wait");
  long long llNext = 0;
  SRun run;
  bool bHasNext;
  {
    CMutexProtection lock(m_mtxLock);
    // Recorded first, so that a callback scheduling an earlier job signals it.
    try {
      m_vWaitedEvents.push_back(&evWait);
    } catch (const std::bad_alloc&) {
      // Without memory new jobs do not wake this waiter; the next due one does.
    }
    bHasNext = RunDueJobs_Unprotected(llNext, run);
  }
  EndRun(run);
  // With an empty heap, -1 asks for a wait without limit. The lower bound keeps a computed time
  // from being taken for that.
  WaitForEvent(evWait, bHasNext ? std::max(0LL, llNext) : -1);
  // Clears a signal from Schedule, which could otherwise end the next wait at once if the event
  // stays signalled.
  evWait.Reset();
  CMutexProtection lock(m_mtxLock);
  auto it = std::find(m_vWaitedEvents.begin(), m_vWaitedEvents.end(), &evWait);
  // The event is missing if it could not be recorded. Only one occurrence is erased, because
  // another thread waiting on the same event has its own. The pointer must be gone before the
  // caller may destroy the event.
  if (it != m_vWaitedEvents.end()) m_vWaitedEvents.erase(it);
}

// Matching either the task or the function is enough, and a null one matches nothing. The result
// is the first match in array order, not necessarily the earliest due, and the index holds only
// until the heap changes or the lock is released.
int CScheduler::FindEntry_Unprotected(IScheduledTask* pTask, PFN_SCHED_TIME_ARRIVED pfnTimeArrived,
                                      bool bCheckContext, void* pContext, int iParam) {
  m_mtxLock.AssertHeld();
  int iSize = m_jehHeap.GetSize();
  for (int i = 0; i < iSize; ++i) {
    const SJobEntry& entry = m_jehHeap.At(i);
    if (entry.m_eState != SJobEntry::Active) continue;
    bool bMatch = (pTask && entry.m_pTask == pTask) ||
                  (pfnTimeArrived && entry.m_pfnTimeArrived == pfnTimeArrived);
    if (!bMatch) continue;
    if (bCheckContext && (entry.m_pContext != pContext || entry.m_iParam != iParam)) continue;
    return i;
  }
  return -1;
}

// Marks the entry instead of erasing it, since a gap in the middle would break the heap order. The
// mark is set before the lock is released, so no other thread can run or abort the same job.
// Indexes found earlier are invalid afterwards.
void CScheduler::AbortEntry_Unprotected(int iIndex, bool bCheckHeap) {
  m_mtxLock.AssertHeld();
  FUNC_STATE_ENTRY("SCH::AE");
  SJobEntry& entry = m_jehHeap.At(iIndex);
  // The copy is needed because a rebuild or another thread's change can invalidate the reference
  // before the callbacks run.
  SJobEntry job = entry;
  const char* szTaskName = job.m_szName;
  FUNC_STATE_PARAM(szTaskName);
  entry.m_eState = SJobEntry::Removed;
  ++m_iNumInvalidItems;
  if (bCheckHeap) CheckRebuildEntriesHeap_Unprotected();
  m_mtxLock.Unlock();
  AbortJob(job);
  LockScheduler();
}

void CScheduler::CheckRebuildEntriesHeap_Unprotected() {
  m_mtxLock.AssertHeld();
  FUNC_STATE_ENTRY("SCH::CREH");
  int iQueueLength = m_jehHeap.GetSize();
  FUNC_STATE_PARAM(iQueueLength);
  FUNC_STATE_PARAM(m_iNumInvalidItems);
  // Rebuilds only when more than half of at least 10 entries are removed: with 10 entries, 5
  // removed ones are left alone, while 6 cause a rebuild that keeps 4.
  if (iQueueLength <= 9 || iQueueLength >= 2 * m_iNumInvalidItems) return;
  // Reserving room for the whole queue before the old heap is emptied means that no push below has
  // to allocate, so entries cannot be lost halfway.
  CJobEntriesHeap jehNew(std::max(iQueueLength, 50));
  while (!m_jehHeap.IsEmpty()) {
    if (m_jehHeap.Top().m_eState == SJobEntry::Active) jehNew.Push(m_jehHeap.Top());
    m_jehHeap.Pop();
  }
  std::swap(m_jehHeap, jehNew);
  m_iNumInvalidItems = 0;
}

// Aborts all queued matches whatever their context, including any added by the abort callbacks. A
// job that is running is off the heap and is not found.
int CScheduler::RemoveTask(IScheduledTask* pTask, PFN_SCHED_TIME_ARRIVED pfnTimeArrived) {
  FUNC_STATE_ENTRY("SCH::RemT1");
  int iNumRemoved = 0;
  FUNC_STATE_PARAM(iNumRemoved);
  CMutexProtection lock(m_mtxLock);
  // The lock is released around every abort, so search again from the start.
  for (;;) {
    int iIndex = FindEntry_Unprotected(pTask, pfnTimeArrived, false, nullptr, 0);
    if (iIndex < 0) break;
    // The rebuild check is put off until the loop ends, to do it once rather than per entry.
    AbortEntry_Unprotected(iIndex, false);
    ++iNumRemoved;
  }
  if (iNumRemoved > 0) CheckRebuildEntriesHeap_Unprotected();
  return iNumRemoved;
}

// Removes at most one entry, so equal jobs scheduled twice need two calls.
bool CScheduler::RemoveTask(IScheduledTask* pTask, PFN_SCHED_TIME_ARRIVED pfnTimeArrived,
                            void* pContext, int iParam) {
  FUNC_STATE_ENTRY("SCH::RemT2");
  FUNC_STATE_PARAM(iParam);
  CMutexProtection lock(m_mtxLock);
  int iIndex = FindEntry_Unprotected(pTask, pfnTimeArrived, true, pContext, iParam);
  if (iIndex >= 0) AbortEntry_Unprotected(iIndex, true);
  return iIndex >= 0;
}

// Each job leaves the heap before the lock is released, so no other thread can run it too. The
// heap is checked afresh after each abort, so jobs scheduled meanwhile are aborted as well.
// Entries already marked removed had their abort call and only lower the counter.
int CScheduler::AbortAll() {
  FUNC_STATE_ENTRY("SCH::AbAll");
  int iNumAborted = 0;
  const char* szTaskName = "undefined";
  FUNC_STATE_PARAM(iNumAborted);
  FUNC_STATE_PARAM(szTaskName);
  CMutexProtection lock(m_mtxLock);
  while (!m_jehHeap.IsEmpty()) {
    SJobEntry job = m_jehHeap.Top();
    m_jehHeap.Pop();
    if (job.m_eState != SJobEntry::Active) {
      --m_iNumInvalidItems;
      continue;
    }
    ++iNumAborted;
    szTaskName = job.m_szName;
    m_mtxLock.Unlock();
    AbortJob(job);
    LockScheduler();
  }
  return iNumAborted;
}
// The answer holds for the moment of the call only, and a job whose callbacks are running is not
// found.
bool CScheduler::FindTask(IScheduledTask* pTask, PFN_SCHED_TIME_ARRIVED pfnTimeArrived,
                          void* pContext, int iParam) {
  FUNC_STATE_ENTRY("SCH::FindT1");
  CMutexProtection lock(m_mtxLock);
  return FindEntry_Unprotected(pTask, pfnTimeArrived, true, pContext, iParam) >= 0;
}

bool CScheduler::FindTask(IScheduledTask* pTask, PFN_SCHED_TIME_ARRIVED pfnTimeArrived) {
  FUNC_STATE_ENTRY("SCH::FindT2");
  CMutexProtection lock(m_mtxLock);
  return FindEntry_Unprotected(pTask, pfnTimeArrived, false, nullptr, 0) >= 0;
}

// Scans the whole array, because only the top has a known place in the order. A job due exactly
// now counts, just as TakeNextDue_Unprotected would take it.
int CScheduler::CountPresentPendingTasks() {
  FUNC_STATE_ENTRY("SCH::CPPT");
  CMutexProtection lock(m_mtxLock);
  long long llNow = GetRawTime_Unprotected();
  int iCount = 0;
  int iSize = m_jehHeap.GetSize();
  for (int i = 0; i < iSize; ++i) {
    const SJobEntry& entry = m_jehHeap.At(i);
    if (entry.m_eState == SJobEntry::Active && entry.m_llDue <= llNow) ++iCount;
  }
  return iCount;
}

int CScheduler::GetQueueLength() {
  FUNC_STATE_ENTRY("SCH::GQL");
  CMutexProtection lock(m_mtxLock);
  // Includes entries marked removed but not yet swept, so this can exceed the number of jobs still
  // to run.
  return m_jehHeap.GetSize();
}

int CScheduler::PrintQueue(char* szBuffer, int iSize) {
  if (!szBuffer || iSize <= 0) return 0;
  // The heap and the stopwatch change under other threads: read them locked.
  CMutexProtection lock(m_mtxLock);
  int iLength = mu::SNPrintF(szBuffer, iSize, "Job Entries Heap Time=%lld Removed=%d\r\n",
                             GetRawTime_Unprotected(), m_iNumInvalidItems);
  // A header that does not fit whole leaves an empty text. Past this check at least one byte of
  // room remains for the entries' terminator.
  if (iLength < 0 || iLength >= iSize) {
    szBuffer[0] = '\0';
    return 0;
  }
  return iLength + m_jehHeap.PrintQueue(szBuffer + iLength, iSize - iLength);
}
