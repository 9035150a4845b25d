// Deferred and periodic work as jobs of a scheduler.
//
// A job has a delay in microseconds, a short name (a literal: it is not
// copied) and a callback: an IScheduledTask, a plain function, or both, with
// a context pointer and an integer parameter. A scheduler owns no thread: its
// due jobs run on whichever thread calls Poll, GetTimeToNextTask or Wait,
// always with the scheduler's lock released, so a callback may schedule,
// find and remove jobs of the same scheduler. A job repeats (with the delay it
// was scheduled with) when its callback sets the reschedule flag.
//
// Jobs wait in a binary min-heap ordered by due time. Removal is lazy: a
// removed job only changes state and is discarded when it reaches the top;
// the heap is compacted when removed jobs outnumber half of it.
//
// Shared schedulers are AutoDeleteThreadObjectImpl<CScheduler>.
#pragma once

#include <atomic>
#include <vector>

#include "core/Locks.h"
#include "core/PreciseTimer.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"

class ITextLogger;

class IScheduler;

// The job is due; setting bReschedule asks for a repetition.
typedef void (*PFN_SCHED_TIME_ARRIVED)(IScheduler* pScheduler, void* pContext, int iParam,
                                       bool& bReschedule);
// The job was removed, or the scheduler is going away, before it ran.
typedef void (*PFN_SCHED_ABORT)(IScheduler* pScheduler, void* pContext, int iParam);

class IScheduledTask {
 public:
  virtual void TimeArrived(IScheduler* pScheduler, void* pContext, int iParam,
                           bool& bReschedule) = 0;
  virtual void Abort(IScheduler* pScheduler, void* pContext, int iParam) = 0;

 protected:
  ~IScheduledTask() = default;
};

// Routes a job to member functions of an object; a class that schedules
// several kinds of jobs keeps one of these per kind. The abort member may be
// null.
template <class T>
class CScheduledTaskMethod : public IScheduledTask {
 public:
  typedef void (T::*PFN_TIME_ARRIVED)(IScheduler*, void*, int, bool&);
  typedef void (T::*PFN_ABORT)(IScheduler*, void*, int);

  CScheduledTaskMethod(T* pObject, PFN_TIME_ARRIVED pfnTimeArrived, PFN_ABORT pfnAbort = nullptr)
      : m_pObject(pObject), m_pfnTimeArrived(pfnTimeArrived), m_pfnAbort(pfnAbort) {}
  virtual ~CScheduledTaskMethod() = default;

  void TimeArrived(IScheduler* pScheduler, void* pContext, int iParam,
                   bool& bReschedule) override {
    (m_pObject->*m_pfnTimeArrived)(pScheduler, pContext, iParam, bReschedule);
  }
  void Abort(IScheduler* pScheduler, void* pContext, int iParam) override {
    if (m_pfnAbort) (m_pObject->*m_pfnAbort)(pScheduler, pContext, iParam);
  }

  T* m_pObject;
  PFN_TIME_ARRIVED m_pfnTimeArrived;
  PFN_ABORT m_pfnAbort;
};

class IScheduler : public ISticky {
 public:
  // What a Poll did.
  enum EPollResult {
    PollIdle = 1,         // nothing was taken off the heap (or the lock was busy)
    PollTookEntries = 2,  // at least one entry was taken off: a job ran or a removed one went
  };

  // Adds a job due llDelay microseconds from now (a negative delay is due at
  // once). szName is kept as given. False when the job could not be stored
  // (no memory): a reference taken for the job is then the caller's to give
  // back.
  [[nodiscard]] virtual bool Schedule(long long llDelay, const char* szName, IScheduledTask* pTask,
                                      PFN_SCHED_TIME_ARRIVED pfnTimeArrived,
                                      PFN_SCHED_ABORT pfnAbort, void* pContext, int iParam) = 0;
  // Removes every pending job of the task or of the function (a job matches
  // when either given one is its own; null matches nothing), calling its abort
  // callbacks with the lock released. Returns the number removed.
  virtual int RemoveTask(IScheduledTask* pTask, PFN_SCHED_TIME_ARRIVED pfnTimeArrived) = 0;
  // The same for the first job that also has this context and parameter.
  virtual bool RemoveTask(IScheduledTask* pTask, PFN_SCHED_TIME_ARRIVED pfnTimeArrived,
                          void* pContext, int iParam) = 0;
  // Takes every job off in due order, aborting the pending ones; returns their
  // number.
  virtual int AbortAll() = 0;
  [[nodiscard]] virtual bool FindTask(IScheduledTask* pTask, PFN_SCHED_TIME_ARRIVED pfnTimeArrived,
                                      void* pContext, int iParam) = 0;
  [[nodiscard]] virtual bool FindTask(IScheduledTask* pTask,
                                      PFN_SCHED_TIME_ARRIVED pfnTimeArrived) = 0;
  // Runs the due jobs without ever waiting for the lock.
  virtual EPollResult Poll() = 0;
  // Runs the due jobs, then gives the microseconds until the next one; false
  // (llMicroseconds untouched) when no job is left.
  virtual bool GetTimeToNextTask(long long& llMicroseconds) = 0;
  // Pending jobs whose due time has come.
  [[nodiscard]] virtual int CountPresentPendingTasks() = 0;
  // A text dump of the pending jobs; returns its length (0 when even the
  // first line does not fit).
  virtual int PrintQueue(char* szBuffer, int iSize) = 0;
  // Runs the due jobs, then waits on the event until the next job is due or
  // the event is signalled (also by a Schedule that makes an earlier job);
  // the event is reset before returning. Several threads may wait at once,
  // each on its own event: a Schedule that makes an earlier job wakes them
  // all.
  virtual void Wait(CWinEvent& evWait) = 0;
  // Entries in the heap, removed ones not yet discarded included.
  [[nodiscard]] virtual int GetQueueLength() = 0;
};

// One job.
struct SJobEntry {
  enum EState { Active = 1, Removed = 2 };

  long long m_llDelay;  // microseconds, as scheduled (used again for a repetition)
  long long m_llDue;    // raw time (nanoseconds of the scheduler's stopwatch)
  const char* m_szName;
  IScheduledTask* m_pTask;
  PFN_SCHED_TIME_ARRIVED m_pfnTimeArrived;
  PFN_SCHED_ABORT m_pfnAbort;
  void* m_pContext;
  int m_iParam;
  int m_iSequence;  // the scheduler's job counter at scheduling
  EState m_eState;
};

// The heap order: the entry with the smallest due time is on top.
struct SLaterJobEntryComp {
  bool operator()(const SJobEntry& a, const SJobEntry& b) const { return a.m_llDue > b.m_llDue; }
};

// A growable array of jobs arranged as a binary min-heap on due time. Equal
// due times have no tie-break.
class CJobEntriesHeap {
 public:
  explicit CJobEntriesHeap(int iReserve = 50);

  int GetSize() const { return static_cast<int>(m_vEntries.size()); }
  bool IsEmpty() const { return m_vEntries.empty(); }
  const SJobEntry& Top() const { return m_vEntries.front(); }
  void Push(const SJobEntry& entry);
  // Takes the top entry off.
  void Pop();
  // Entries in storage order.
  SJobEntry& At(int iIndex) { return m_vEntries[static_cast<size_t>(iIndex)]; }
  const SJobEntry& At(int iIndex) const { return m_vEntries[static_cast<size_t>(iIndex)]; }

  // One line per active entry in storage order; stops at the first line that
  // does not fit. Returns the length written.
  int PrintQueue(char* szBuffer, int iSize) const;

 private:
  std::vector<SJobEntry> m_vEntries;
};

// The time source of a scheduler: monotonic microseconds, and the wait for
// the next job measured in them.
class ISchedulerClock {
 public:
  // A scheduler reads it under its own lock only.
  virtual long long GetMonotonicMicroseconds() = 0;
  // Waits until evWait is signalled or llMicroseconds of this clock have
  // passed (negative: without limit); called without the scheduler's lock.
  // The default waits on the event itself, which times out on the monotonic
  // clock; a clock that keeps time of its own ends the wait when its time
  // reaches the end.
  virtual void WaitForEvent(CWinEvent& evWait, long long llMicroseconds);

 protected:
  ~ISchedulerClock() = default;
};

class CScheduler : public IScheduler {
 public:
  // pClock null: the monotonic clock (a CPreciseTimer started here). A given
  // clock must outlive the scheduler; its reading at construction is the
  // scheduler's time 0.
  explicit CScheduler(ISchedulerClock* pClock = nullptr);
  // Aborts every pending job (their abort callbacks run).
  virtual ~CScheduler();
  CScheduler(const CScheduler&) = delete;
  CScheduler& operator=(const CScheduler&) = delete;

  [[nodiscard]] bool Schedule(long long llDelay, const char* szName, IScheduledTask* pTask,
                              PFN_SCHED_TIME_ARRIVED pfnTimeArrived, PFN_SCHED_ABORT pfnAbort,
                              void* pContext, int iParam) override EXCLUDES(m_mtxLock);
  int RemoveTask(IScheduledTask* pTask, PFN_SCHED_TIME_ARRIVED pfnTimeArrived) override
      EXCLUDES(m_mtxLock);
  bool RemoveTask(IScheduledTask* pTask, PFN_SCHED_TIME_ARRIVED pfnTimeArrived, void* pContext,
                  int iParam) override EXCLUDES(m_mtxLock);
  int AbortAll() override EXCLUDES(m_mtxLock);
  [[nodiscard]] bool FindTask(IScheduledTask* pTask, PFN_SCHED_TIME_ARRIVED pfnTimeArrived,
                              void* pContext, int iParam) override EXCLUDES(m_mtxLock);
  [[nodiscard]] bool FindTask(IScheduledTask* pTask, PFN_SCHED_TIME_ARRIVED pfnTimeArrived) override
      EXCLUDES(m_mtxLock);
  EPollResult Poll() override EXCLUDES(m_mtxLock);
  bool GetTimeToNextTask(long long& llMicroseconds) override EXCLUDES(m_mtxLock);
  [[nodiscard]] int CountPresentPendingTasks() override EXCLUDES(m_mtxLock);
  int PrintQueue(char* szBuffer, int iSize) override EXCLUDES(m_mtxLock);
  void Wait(CWinEvent& evWait) override EXCLUDES(m_mtxLock);
  [[nodiscard]] int GetQueueLength() override EXCLUDES(m_mtxLock);

 protected:
  CMutualExclusion m_mtxLock;
  CPreciseTimer m_tmTimer GUARDED_BY(m_mtxLock);
  CJobEntriesHeap m_jehHeap GUARDED_BY(m_mtxLock);
  // The events of the threads inside Wait, one entry per waiting call.
  std::vector<CWinEvent*> m_vWaitedEvents GUARDED_BY(m_mtxLock);
  int m_iSequenceCounter GUARDED_BY(m_mtxLock);
  int m_iNumInvalidItems GUARDED_BY(m_mtxLock);

 public:
  // Long runs of jobs are logged (warnings after the 32nd, 64th, ... job of a
  // run, and a closing line); owners switch it on directly.
  std::atomic<bool> m_bLogLongTaskRuns;

 private:
  // What the next entry on the heap is.
  enum ENextEntry { NoEntry, LaterEntry, DueEntry };
  // One run of due jobs: the count and the logger its warnings went to.
  struct SRun {
    int m_iNumTasksExecuted = 0;
    const char* m_szTaskName = "undefined";
    ITextLogger* m_pWarnedLogger = nullptr;
  };

  // Waits for the lock without limit (only an invalid mutex fails it).
  void LockScheduler() ACQUIRE(m_mtxLock);
  // Elapsed raw time of the scheduler's stopwatch (nanoseconds).
  long long GetRawTime_Unprotected() REQUIRES(m_mtxLock);
  // Discards removed entries at the top (bTakenOff set when one goes), then
  // takes the top job off into job when it is due, or gives the microseconds
  // until it.
  ENextEntry TakeNextDue_Unprotected(SJobEntry& job, long long& llMicroseconds, bool& bTakenOff)
      REQUIRES(m_mtxLock);
  // Runs the due jobs, releasing the lock around each; entered and left with
  // the lock held. True with the microseconds until the next job when one is
  // left.
  bool RunDueJobs_Unprotected(long long& llMicroseconds, SRun& run) REQUIRES(m_mtxLock);
  // Runs one job's callbacks and schedules its repetition, then counts it
  // (and logs a long run); the lock is not held.
  void RunJob(const SJobEntry& job, SRun& run) EXCLUDES(m_mtxLock);
  // The closing line of a run that logged a warning.
  static void EndRun(const SRun& run);
  void AbortJob(const SJobEntry& job) EXCLUDES(m_mtxLock);
  // Index of the first matching active entry in storage order, or -1.
  int FindEntry_Unprotected(IScheduledTask* pTask, PFN_SCHED_TIME_ARRIVED pfnTimeArrived,
                            bool bCheckContext, void* pContext, int iParam) REQUIRES(m_mtxLock);
  // Marks the entry removed and runs its abort callbacks with the lock
  // released.
  void AbortEntry_Unprotected(int iIndex, bool bCheckHeap) REQUIRES(m_mtxLock);
  void CheckRebuildEntriesHeap_Unprotected() REQUIRES(m_mtxLock);
  void WaitForEvent(CWinEvent& evWait, long long llMicroseconds);

  ISchedulerClock* const m_pClock;
  const long long m_llClockStart;  // the clock's reading at construction
  long long m_llLastRawTime GUARDED_BY(m_mtxLock);  // the clock's readings never go back
};
