// CRevarazWatchdog keeps the board's hardware watchdog from resetting the
// board while the application is healthy. Two GPIO pins that the hardware
// context gives per version drive the circuit: an optional enable pin (low
// enables the watchdog, high disables it) and the pulse pin.
//
// A board without the long-time watchdog is pulsed every 500 ms by the
// thread "Hardware Watchdog Pulse"; a board with it every 10 s by the job of
// that name on the main scheduler. main (MediaUnitMain.cpp) makes one after
// the application's objects, starts or disables it, pulses it by hand on its
// exit path and while an upgrade is programmed, and decides whether to leave
// it armed (a device reset) or disabled.
//
// Threads: the pulse thread, the main thread (the job and main's own
// pulses) and the liveness alarm's watcher (TerminateThread and the
// disable-on-destruction flag) drive the same pins; CGpio locks each write.
// The wake event is only a stoppable sleep.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/SimpleThread.h"

class CGpio;
class ICommonContext;

class CRevarazWatchdog : public CSimpleThread, public IScheduledTask {
 public:
  static constexpr long long kPulseHighMicroseconds = 1000;
  static constexpr long long kThreadPeriodMicroseconds = 500000;
  static constexpr long long kJobPeriodMicroseconds = 10000000;

  // Takes the GPIO, the pins and the long-time property from the context's
  // hardware context (both borrowed; the GPIO must outlive the watchdog),
  // drives the enable pin low when there is one (the watchdog is enabled
  // from here on), the pulse pin low, waits 1 ms and gives one pulse. The
  // waits go through pClock when given (tests), else they are timed on the
  // monotonic clock.
  explicit CRevarazWatchdog(ICommonContext* pContext, ISchedulerClock* pClock = nullptr);
  // Stops the pulse thread and waits for its end; then disables the
  // watchdog unless the disable-on-destruction flag was cleared. A pulse
  // job must have been removed (RemovePulseJob) while its scheduler lived.
  ~CRevarazWatchdog() override;
  CRevarazWatchdog(const CRevarazWatchdog&) = delete;
  CRevarazWatchdog& operator=(const CRevarazWatchdog&) = delete;

  // Starts the pulse thread, or on a board with the long-time watchdog
  // schedules the 10-second job on the context's scheduler. False when
  // neither could be started (logged).
  bool Start();
  // Pulse pin high, 1 ms, low.
  void Pulse();
  // Enable pin high; nothing on a board without one.
  void Disable();
  // Ends the pulse thread at once (any thread, the alarm's watcher too).
  void TerminateThread();
  // Takes the pulse job off its scheduler; main calls it on its exit path
  // while the main scheduler still exists.
  void RemovePulseJob();
  // Cleared, the hardware watchdog stays armed after the destructor (a
  // device reset, or the alarm's restart).
  void SetDisableOnDestruction(bool bDisable) { m_bDisableOnDestruction.store(bDisable); }
  bool GetDisableOnDestruction() const { return m_bDisableOnDestruction.load(); }

  int GetEnablePin() const { return m_iEnablePin; }
  int GetPulsePin() const { return m_iPulsePin; }
  bool HasLongTimeWatchdog() const { return m_bLongTime; }

  // CSimpleThread: the pulse thread.
  int ThreadMain(void* pArgument) override;
  // IScheduledTask: the 10-second job; it repeats.
  void TimeArrived(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule) override;
  void Abort(IScheduler*, void*, int) override {}

 private:
  void Wait(long long llMicroseconds);

  CGpio* const m_pGpio;
  ISchedulerClock* const m_pClock;
  IScheduler* m_pScheduler = nullptr;  // the job's, main thread only
  CWinEvent m_evWake;
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bDisableOnDestruction{true};
  int m_iEnablePin = -1;
  int m_iPulsePin = -1;
  bool m_bLongTime = false;

  // The thread is detached: its end is told here, so the destructor never
  // frees what it still uses.
  std::mutex m_mtxThread;
  std::condition_variable m_cvThreadEnded;
  bool m_bThreadActive = false;  // guarded by m_mtxThread
};
