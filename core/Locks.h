// The system's lock and event.
//
// CMutualExclusion is a plain (non-recursive) mutex that records its holder
// and how often the holder took it: a second Lock by the holder does not
// deadlock but is reported on standard output with the thread's state report
// and counted, so nested locking by one thread works (it needs as many
// Unlock calls). Its lock is one word inside the object, taken with one
// atomic exchange when free; a thread that finds it busy sleeps on it in the
// kernel (a futex, as a POSIX mutex of default attributes does), and the
// unlock wakes one sleeper only when one said it waits. CMutexProtection holds one level of such a lock for a
// scope. CWinEvent is a manual-reset event with waits in milliseconds, built
// on CPosixEventObject (a condition variable and its mutex). Timed waits run
// on the monotonic clock: the unit steps its wall clock, and a wait must not
// end early or last hours because of it.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "core/ThreadSafety.h"

// ThreadSanitizer knows the lock through these, as it knows a POSIX mutex:
// lock order inversions and double locks are reported.
#if defined(__SANITIZE_THREAD__)
#define VRX_TSAN_LOCKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VRX_TSAN_LOCKS 1
#endif
#endif
#ifdef VRX_TSAN_LOCKS
#include <sanitizer/tsan_interface.h>
#define VRX_TSAN_MUTEX(call) __tsan_mutex_##call
#else
#define VRX_TSAN_MUTEX(call) ((void)0)
#endif

// The timeout of a wait without limit.
constexpr unsigned long INFINITE_TIMEOUT = 0xFFFFFFFFUL;

namespace locks_detail {
// What a thread keeps for the locks it takes: its POSIX id (read once, so
// the lock's common path makes no call for it) and how many locks it took.
struct SLockingThread {
  unsigned long m_ulID;
  uint64_t m_ullLocksTaken;
};
// A function-local thread_local with a constant initial value needs no
// initialisation wrapper on access.
inline SLockingThread& ThisLockingThread() {
  static thread_local SLockingThread t_thread = {0, 0};
  return t_thread;
}
inline unsigned long ThisThreadID(SLockingThread& rThread) {
  if (rThread.m_ulID == 0) rThread.m_ulID = static_cast<unsigned long>(pthread_self());
  return rThread.m_ulID;
}
}  // namespace locks_detail

class CAPABILITY("mutex") CMutualExclusion {
 public:
  CMutualExclusion();
  ~CMutualExclusion();
  CMutualExclusion(const CMutualExclusion&) = delete;
  CMutualExclusion& operator=(const CMutualExclusion&) = delete;

  // The lock word needs no initialisation that could fail.
  bool IsValid() const { return true; }
  // Timeout 0 tries once; any other value waits without limit (it is not a
  // duration). True when the calling thread holds the lock; a holder that
  // locks again gets true at once, with a report on standard output.
  // A free lock is taken with one atomic exchange, without a call, an
  // allocation or a function-state entry; a busy one (the holder's relock
  // too) opens "MtEx::Lock" while it waits.
  bool Lock(unsigned long ulTimeout) TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS {
    locks_detail::SLockingThread& rThread = locks_detail::ThisLockingThread();
    VRX_TSAN_MUTEX(pre_lock(this, __tsan_mutex_try_lock));
    uint32_t uFree = kFree;
    if (m_uState.compare_exchange_strong(uFree, kLocked, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      VRX_TSAN_MUTEX(post_lock(this, __tsan_mutex_try_lock, 0));
      m_iLockCount.store(1, std::memory_order_relaxed);
      m_dwLockingThreadID.store(locks_detail::ThisThreadID(rThread), std::memory_order_relaxed);
      ++rThread.m_ullLocksTaken;
      return true;
    }
    VRX_TSAN_MUTEX(post_lock(this, __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0));
    return LockOtherwise(ulTimeout, rThread);
  }
  // Gives back one level of the holder's lock. An unlock of a free lock, or
  // by a thread that does not hold it, is reported and changes nothing.
  void Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    locks_detail::SLockingThread& rThread = locks_detail::ThisLockingThread();
    if (m_iLockCount.load(std::memory_order_relaxed) == 1 &&
        m_dwLockingThreadID.load(std::memory_order_relaxed) == locks_detail::ThisThreadID(rThread)) {
      m_iLockCount.store(0, std::memory_order_relaxed);
      m_dwLockingThreadID.store(0, std::memory_order_relaxed);
      VRX_TSAN_MUTEX(pre_unlock(this, 0));
      if (m_uState.exchange(kFree, std::memory_order_release) == kLockedWithSleepers) WakeOneSleeper();
      VRX_TSAN_MUTEX(post_unlock(this, 0));
      return;
    }
    UnlockOtherwise();
  }
  bool IsLocked() const { return m_iLockCount.load(std::memory_order_relaxed) > 0; }
  bool IsLockedByCurrentThread() const {
    return m_dwLockingThreadID.load(std::memory_order_relaxed) ==
           locks_detail::ThisThreadID(locks_detail::ThisLockingThread());
  }
  // For methods that expect the lock held (the _Unprotected suffix): tells the
  // analysis it is held; with VRX_LOCK_ASSERTIONS it aborts a caller without it.
  void AssertHeld() const ASSERT_CAPABILITY(this);

  // How many times the calling thread has taken any CMutualExclusion (each
  // successful Lock, a holder's relock included), for counting the locks a
  // piece of work takes.
  static uint64_t LocksTakenByThisThread() {
    return locks_detail::ThisLockingThread().m_ullLocksTaken;
  }

 private:
  // The lock word: free, held, or held with a thread sleeping on it.
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;
  static constexpr uint32_t kLockedWithSleepers = 2;

  // A lock that is busy or held by the caller already.
  bool LockOtherwise(unsigned long ulTimeout, locks_detail::SLockingThread& rThread);
  // An unlock of a nested level, of a free lock, or by another thread.
  void UnlockOtherwise();
  // The lock word's last unlock: wakes one thread sleeping on it.
  void ReleaseWord();
  void WakeOneSleeper();

  std::atomic<uint32_t> m_uState;
  std::atomic<int32_t> m_iLockCount;
  // The holder's POSIX thread id; 0 (never a thread's id) when free.
  std::atomic<unsigned long> m_dwLockingThreadID;
};

// Holds one level of a CMutualExclusion for the length of a scope; used by
// one thread. After a constructor with timeout 0, test IsLocked().
class SCOPED_CAPABILITY CMutexProtection {
 public:
  explicit CMutexProtection(CMutualExclusion& rMutex, unsigned long ulTimeout = INFINITE_TIMEOUT)
      ACQUIRE(rMutex)
      : m_rMutex(rMutex), m_bLocked(rMutex.Lock(ulTimeout)) {}
  ~CMutexProtection() RELEASE() { Unlock(); }
  CMutexProtection(const CMutexProtection&) = delete;
  CMutexProtection& operator=(const CMutexProtection&) = delete;

  // True at once when this scope already holds the lock.
  bool Lock(unsigned long ulTimeout) ACQUIRE() {
    if (!m_bLocked) m_bLocked = m_rMutex.Lock(ulTimeout);
    return m_bLocked;
  }
  void Unlock() RELEASE() {
    if (!m_bLocked) return;
    m_rMutex.Unlock();
    m_bLocked = false;
  }
  bool IsLocked() const { return m_bLocked; }

 private:
  CMutualExclusion& m_rMutex;
  bool m_bLocked;
};

// A condition variable with its mutex and a signalled flag. Timed waits are
// measured on CLOCK_MONOTONIC, so setting the wall clock neither ends nor
// stretches them.
class CPosixEventObject {
 public:
  CPosixEventObject();
  ~CPosixEventObject();
  CPosixEventObject(const CPosixEventObject&) = delete;
  CPosixEventObject& operator=(const CPosixEventObject&) = delete;

  // Sets the flag and wakes every waiter; false when invalid or the wake-up failed.
  bool Signal();
  // Clears the flag (without the mutex); returns IsValid().
  bool Reset();
  bool IsValid() const { return m_bValid; }
  // 0 tests without waiting, INFINITE_TIMEOUT waits without limit, any other
  // value is a time-out in milliseconds. True when the flag was set or a
  // Signal came during the wait (even when a Reset followed it), false on
  // time-out, error or an invalid event.
  bool Wait(unsigned long ulMilliseconds);
  // The clock the condition variable measures its timed waits on.
  clockid_t GetWaitClock() const { return m_clkWait; }

 private:
  pthread_cond_t m_cond;
  pthread_mutex_t m_mutex;
  // Set while the condition variable is initialised (declared before it).
  clockid_t m_clkWait;
  bool m_bCondInit;
  bool m_bMutexInit;
  bool m_bValid;
  std::atomic<bool> m_bSignalled;
  // Counts Signal calls, so that a waiter tells a wake-up by Signal from a
  // spurious one without testing the flag (which Reset may clear first).
  uint64_t m_ullSignalCount;
};

// The system's manual-reset event: Signal sets it and wakes every waiter; it
// stays set, and every Wait returns true at once, until Reset.
class CWinEvent {
 public:
  CWinEvent();
  ~CWinEvent() = default;
  CWinEvent(const CWinEvent&) = delete;
  CWinEvent& operator=(const CWinEvent&) = delete;

  bool Signal();
  bool Reset();
  bool IsValid() const { return m_event.IsValid(); }
  clockid_t GetWaitClock() const { return m_event.GetWaitClock(); }
  // 0 tests without waiting, INFINITE_TIMEOUT waits without limit, any
  // other value is a time-out in milliseconds.
  bool Wait(unsigned long dwMilliseconds);

 private:
  CPosixEventObject m_event;
  std::atomic<int32_t> m_iSignalled;  // 1 after Signal, 0 after Reset
  std::atomic<unsigned long> m_dwWaitingThreadID;  // the thread inside Wait, 0 when none
};
