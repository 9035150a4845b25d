// The system's lock and event (see Locks.h).
#include "core/Locks.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/FunctionState.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {
// Holds the slow paths of the lock and the whole of the event. The header's inline Lock and Unlock
// settle the uncontended cases themselves, so contention, nesting and misuse end up here, where
// misuse is printed with the thread's state report. The lock keeps its word, holder id and count
// in step by changing the id and count only while the word is held. The event has two layers:
// CWinEvent adds tracing around CPosixEventObject, which does the waiting with a condition
// variable, a flag and a signal counter that share one mutex.
constexpr int kMisuseReportSize = 200;
}  // namespace

// ---- CMutualExclusion -------------------------------------------------------

CMutualExclusion::CMutualExclusion() : m_uState(kFree), m_iLockCount(0), m_dwLockingThreadID(0) {
  VRX_TSAN_MUTEX(create(this, __tsan_mutex_not_static));
}

CMutualExclusion::~CMutualExclusion() { VRX_TSAN_MUTEX(destroy(this, __tsan_mutex_not_static)); }

// Without VRX_LOCK_ASSERTIONS the body is empty, so nothing is checked at run time and only the
// static analysis profits from the call.
void CMutualExclusion::AssertHeld() const {
#ifdef VRX_LOCK_ASSERTIONS
  if (IsLockedByCurrentThread()) return;
  FUNC_STATE_ENTRY("MtEx::AssertHeld");
  // The thread's state report names the lock-held method and its callers;
  // straight to standard error and out, since going on would race.
  char acReport[kMisuseReportSize];
  int iLen = WriteStateReport(&fsEntry, acReport, sizeof acReport);
  std::fprintf(stderr, "Lock Assertion Error: lock %p is not held by this thread (%s)\r\n%.*s\r\n",
               static_cast<const void*>(this), IsLocked() ? "another thread holds it" : "nobody holds it",
               iLen, acReport);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  __sanitizer_print_stack_trace();
#endif
  // std::abort need not flush stdio buffers, so the report is pushed out first.
  std::fflush(stderr);
  std::abort();
#endif
}

// Three cases lead to the shared bookkeeping at the end. A relock by the holder leaves the lock
// word alone and only raises the count, say from 1 to 2, so two Unlock calls are then needed.
// Timeout 0 makes one more attempt, and any other timeout sleeps until the word is won.
bool CMutualExclusion::LockOtherwise(unsigned long ulTimeout, locks_detail::SLockingThread& rThread) {
  // Traced here only: a thread that waits (or misuses the lock) shows it in
  // its state report, a free lock costs no entry.
  FUNC_STATE_ENTRY("MtEx::Lock");
  FUNC_STATE_PARAM(m_dwLockingThreadID);
  FUNC_STATE_PARAM(m_iLockCount);
  const unsigned long ulSelf = locks_detail::ThisThreadID(rThread);
  // A relaxed read is enough here: a thread's own id is stored and cleared only by that thread, so
  // a match cannot be stale.
  if (m_dwLockingThreadID.load(std::memory_order_relaxed) == ulSelf) {
    char acReport[kMisuseReportSize];
    int iLen = WriteStateReport(&fsEntry, acReport, sizeof acReport);
    printf("Thread Relocking Error [count=%d]\r\n%.*s\r\n",
           m_iLockCount.load(std::memory_order_relaxed), iLen, acReport);
    fflush(stdout);
  } else if (ulTimeout == 0) {
    VRX_TSAN_MUTEX(pre_lock(this, __tsan_mutex_try_lock));
    // A compare-exchange, not a plain exchange: a failed attempt must leave kLockedWithSleepers in
    // place, or the holder's unlock would wake nobody.
    uint32_t uFree = kFree;
    if (!m_uState.compare_exchange_strong(uFree, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
      VRX_TSAN_MUTEX(post_lock(this, __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0));
      return false;
    }
    VRX_TSAN_MUTEX(post_lock(this, __tsan_mutex_try_lock, 0));
  } else {
    // The exchange below takes and marks the word in one step; an old value of kFree means this
    // thread now owns it. The futex call returns at once when the word no longer reads
    // kLockedWithSleepers, so an unlock that slips in before the sleep is not missed.
    VRX_TSAN_MUTEX(pre_lock(this, 0));
    // Marked as slept on before sleeping, so the holder's unlock wakes one;
    // a thread woken takes it marked again, since others may still sleep.
    while (m_uState.exchange(kLockedWithSleepers, std::memory_order_acquire) != kFree)
      syscall(SYS_futex, &m_uState, FUTEX_WAIT_PRIVATE, kLockedWithSleepers, nullptr, nullptr, 0);
    VRX_TSAN_MUTEX(post_lock(this, 0, 0));
  }
  // Only the holder gets here, so the separate load and store cannot lose another thread's update.
  m_iLockCount.store(m_iLockCount.load(std::memory_order_relaxed) + 1,
                     std::memory_order_relaxed);
  m_dwLockingThreadID.store(ulSelf, std::memory_order_relaxed);
  ++rThread.m_ullLocksTaken;
  return true;
}

void CMutualExclusion::UnlockOtherwise() {
  FUNC_STATE_ENTRY("MtEx::Unlock");
  int iCount = m_iLockCount.load(std::memory_order_relaxed);
  // A free lock, or one that another thread holds, is not ours to unlock.
  if (iCount <= 0 || !IsLockedByCurrentThread()) {
    char acReport[kMisuseReportSize];
    int iLen = WriteStateReport(&fsEntry, acReport, sizeof acReport);
    printf("Mutex unlock error: count=%d\r\n%.*s\r\n", iCount, iLen, acReport);
    fflush(stdout);
    return;
  }
  --iCount;
  m_iLockCount.store(iCount, std::memory_order_relaxed);
  if (iCount == 0) {
    // The id is cleared while the word is still held. After the release the next owner may have
    // stored its own id already, and a late clear would wipe it out.
    m_dwLockingThreadID.store(0, std::memory_order_relaxed);
    ReleaseWord();
  }
}

void CMutualExclusion::ReleaseWord() {
  VRX_TSAN_MUTEX(pre_unlock(this, 0));
  // The release order publishes the holder's writes to the next thread that acquires the word. An
  // old value of kLocked means nobody marked it, which saves the system call.
  if (m_uState.exchange(kFree, std::memory_order_release) == kLockedWithSleepers) WakeOneSleeper();
  VRX_TSAN_MUTEX(post_unlock(this, 0));
}

void CMutualExclusion::WakeOneSleeper() {
  syscall(SYS_futex, &m_uState, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// ---- CPosixEventObject ------------------------------------------------------

namespace {
// Initialises the condition variable to measure timed waits on the monotonic
// clock; reports the clock it really uses in clkWait.
bool InitMonotonicCondition(pthread_cond_t* pCond, clockid_t& clkWait) {
  // Gives the clock a defined value even when one of the steps below fails.
  clkWait = CLOCK_REALTIME;
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return false;
  bool bOk = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
             pthread_condattr_getclock(&attr, &clkWait) == 0 &&
             pthread_cond_init(pCond, &attr) == 0;
  pthread_condattr_destroy(&attr);
  return bOk;
}
}  // namespace

// Each result is kept apart so that the destructor destroys only what was really initialised.
CPosixEventObject::CPosixEventObject()
    : m_bCondInit(InitMonotonicCondition(&m_cond, m_clkWait)),
      m_bMutexInit(pthread_mutex_init(&m_mutex, nullptr) == 0),
      m_bValid(m_bCondInit && m_bMutexInit),
      m_bSignalled(false),
      m_ullSignalCount(0) {}

CPosixEventObject::~CPosixEventObject() {
  if (m_bCondInit) pthread_cond_destroy(&m_cond);
  if (m_bMutexInit) pthread_mutex_destroy(&m_mutex);
}

bool CPosixEventObject::Signal() {
  if (!m_bValid) return false;
  bool bLocked = pthread_mutex_lock(&m_mutex) == 0;
  // Flag and counter change under the waiters' mutex. A waiter tests the flag and goes to sleep
  // without letting another thread in between, so it sees either the flag or the broadcast.
  m_bSignalled.store(true, std::memory_order_relaxed);
  if (bLocked) ++m_ullSignalCount;
  bool bOk = pthread_cond_broadcast(&m_cond) == 0;
  if (bLocked) pthread_mutex_unlock(&m_mutex);
  return bOk;
}

bool CPosixEventObject::Reset() {
  m_bSignalled.store(false, std::memory_order_relaxed);
  return m_bValid;
}

bool CPosixEventObject::Wait(unsigned long ulMilliseconds) {
  if (!m_bValid) return false;
  if (ulMilliseconds == 0) {
    if (pthread_mutex_trylock(&m_mutex) != 0) return false;
  } else if (pthread_mutex_lock(&m_mutex) != 0) {
    return false;
  }
  bool bResult = true;
  if (!m_bSignalled.load(std::memory_order_relaxed)) {
    uint64_t ullStart = m_ullSignalCount;
    if (ulMilliseconds == INFINITE_TIMEOUT) {
      while (m_ullSignalCount == ullStart) {
        if (pthread_cond_wait(&m_cond, &m_mutex) != 0) {
          bResult = false;
          break;
        }
      }
    } else {
      // A wait of 0 on an unset event comes here too; its deadline is the present moment, so it
      // ends with false.
      struct timespec tsDeadline;
      // The deadline is on the condition variable's own clock.
      clock_gettime(m_clkWait, &tsDeadline);
      tsDeadline.tv_sec += static_cast<time_t>(ulMilliseconds / 1000);
      tsDeadline.tv_nsec += static_cast<long>(ulMilliseconds % 1000) * 1000000L;
      // Example: 1500 ms added to a clock at 700000000 ns gives 1 s and 1200000000 ns, carried to
      // 2 s and 200000000 ns. Both parts are below one second, so one carry is enough; an
      // unnormalised value would be refused by pthread_cond_timedwait.
      if (tsDeadline.tv_nsec > 999999999L) {
        tsDeadline.tv_sec += 1;
        tsDeadline.tv_nsec -= 1000000000L;
      }
      // Spurious wake-ups go back to waiting until the same deadline.
      while (m_ullSignalCount == ullStart) {
        if (pthread_cond_timedwait(&m_cond, &m_mutex, &tsDeadline) != 0) {
          bResult = false;
          break;
        }
      }
    }
  }
  pthread_mutex_unlock(&m_mutex);
  return bResult;
}

// ---- CWinEvent --------------------------------------------------------------

CWinEvent::CWinEvent() : m_iSignalled(0), m_dwWaitingThreadID(0) {}

bool CWinEvent::Signal() {
  m_iSignalled.store(1, std::memory_order_relaxed);
  return m_event.Signal();
}

bool CWinEvent::Reset() {
  m_iSignalled.store(0, std::memory_order_relaxed);
  return m_event.Reset();
}

bool CWinEvent::Wait(unsigned long dwMilliseconds) {
  // The entry stays open during the blocking call, so a state report shows the thread waiting and
  // with which time-out.
  FUNC_STATE_ENTRY("WinEv::Wait");
  FUNC_STATE_PARAM_AS(dwMilliseconds, FSP_INT64);
  m_dwWaitingThreadID.store(static_cast<unsigned long>(pthread_self()), std::memory_order_relaxed);
  bool bResult = m_event.Wait(dwMilliseconds);
  m_dwWaitingThreadID.store(0, std::memory_order_relaxed);
  return bResult;
}
