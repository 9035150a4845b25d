// Durations and the wall clock. CPreciseTimer is the stopwatch behind every
// duration of the system: it runs on the monotonic clock (raw unit the
// nanosecond, interface unit the microsecond) and its elapsed time only
// grows. Every timer registers in one process-wide set so that timers can be
// re-based when the wall clock is set while the process had to fall back to
// the real-time clock. The namespace mu adds the calendar-time functions:
// seconds since 1970 (64-bit), local and UTC time components, setting the
// system clock and the RTC (only through mu::SystemActions()), and sleeping.
#pragma once

#include <ctime>
#include <set>

#include "core/Locks.h"
#include "core/TimeComponents.h"

class CPreciseTimer {
 public:
  // Reads the raw time of a clock source in nanoseconds.
  typedef long long (*PFNRawClock)();

  // Not running, nothing elapsed; registered in the timers set when it exists.
  CPreciseTimer();
  // A copy measures on from the same state and registers by itself.
  CPreciseTimer(const CPreciseTimer& timer);
  CPreciseTimer& operator=(const CPreciseTimer& timer);
  ~CPreciseTimer();

  // Starts (or restarts) from 0.
  void StartTimer();
  // Takes the elapsed time once more and stops; it then stays as it was.
  void StopTimer();
  bool IsRunning() const { return m_bRunning; }

  // Elapsed nanoseconds (brought up to date when running).
  long long GetRawTime();
  // Elapsed microseconds.
  unsigned long long GetTime();
  // The raw elapsed time at which llMicroseconds from now will have passed.
  long long GetRawFutureTime(long long llMicroseconds);
  // True at once for 0 or less; false while the wall clock is being set;
  // otherwise whether llMicroseconds have elapsed.
  bool HasTimePassed(long long llMicroseconds);
  // The clock was set: when running, the time since the last update is not
  // counted.
  void HandleTimeChanged();
  // Adds the time since the last sample when it is positive (a clock that
  // stepped back adds nothing); the sample becomes now in any case.
  void UpdateElapsed();

  // Nanoseconds of the clock in use: CLOCK_MONOTONIC, or CLOCK_REALTIME for
  // the rest of the process once the monotonic clock failed to read.
  static long long GetCurrentRawTime();
  static long long GetRawTimeFromMicroseconds(long long llMicroseconds) {
    return llMicroseconds * 1000;
  }
  static long long GetRawTimeInMicroseconds(long long llRawTime) { return llRawTime / 1000; }

  // Replaces the clock source of every timer and timestamp of the process
  // (tests and simulations drive time with it instead of waiting); null
  // restores the system clocks. Returns the previous replacement.
  static PFNRawClock SetRawClockSource(PFNRawClock pfnClock);

 private:
  bool m_bRunning = false;
  long long m_llLastSample = 0;
  long long m_llElapsed = 0;
};

// The process-wide set of timers, re-based together after a clock change.
class CTimersSet {
 public:
  void AddTimer(CPreciseTimer* pTimer);
  void ReleaseTimer(CPreciseTimer* pTimer);
  // HandleTimeChanged on every registered timer, under the set's lock.
  void UpdateTimers();

 private:
  std::set<CPreciseTimer*> m_setTimers GUARDED_BY(m_mutex);
  CMutualExclusion m_mutex;
};

// Told after the wall clock was set, so that what follows the calendar day
// (the daily debug log's next flush and day boundary) is recomputed. The
// daily debug log implements it by calling its ScheduleNextLogFlush(false).
class IClockChangeListener {
 public:
  virtual void HandleClockChanged() = 0;

 protected:
  ~IClockChangeListener() = default;
};

// Registers the daily debug log to be told of clock changes (null: none).
void SetDailyDebugLogForTimeChange(IClockChangeListener* pLog);

namespace mu {

// Creates the timers set when none exists; timers made before are never
// registered. DeleteTimersSet destroys it without touching the timers.
void InitTimersSet();
void DeleteTimersSet();

// Microseconds of the monotonic raw time (not calendar time).
unsigned long long GetTimestamp();
// Seconds as microseconds, and back.
unsigned long long GetTimestamp(unsigned long long ullSeconds);
unsigned long long GetTimeVarFromTimestamp(unsigned long long ullMicroseconds);

// Seconds since 1970-01-01 UTC (the system's clock, or its replacement).
unsigned long long GetCurrentUTCTime();
// Reads calendar time: seconds since 1970-01-01 UTC.
typedef unsigned long long (*PFNWallClock)();
// Replaces the calendar clock behind GetCurrentUTCTime and the current-time
// functions for the whole process (tests and simulations step the date with
// it instead of setting the machine's clock); null restores the system clock.
// Returns the previous replacement.
PFNWallClock SetWallClockSource(PFNWallClock pfnClock);
unsigned long long GetCurrentTimestampInteger();
double GetCurrentTimestampDouble();

// Local and UTC time of seconds since 1970 (the full 64-bit value). A value
// the C library cannot convert to local time gives an all-zero record.
void GetLocalTimeComponents(unsigned long long ullSeconds, STimeComponents& tc);
void GetTimeComponents(unsigned long long ullSeconds, STimeComponents& tc);
void GetCurrentLocalTimeComponents(STimeComponents& tc);
// Seconds since 1970 of the components read as local time (mktime); all
// ones when they cannot be converted. SetTimeComponents converts the same way.
void SetLocalTimeComponents(unsigned long long& ullSeconds, const STimeComponents& tc);
void SetTimeComponents(unsigned long long& ullSeconds, const STimeComponents& tc);

// Sets the system clock to the components read as local time and the RTC to
// the same local time; then re-bases timers when the process runs on the
// real-time clock and tells the registered daily debug log. A call made
// while another one runs returns at once.
void SetCurrentLocalTimeComponents(const STimeComponents& tc);
// Sets CLOCK_REALTIME through the machine-actions seam; 0 or an error number.
int settime(const struct timespec* pts);
// Sets the RTC ("/dev/rtc0") through the seam; 0 or an error number.
int hwclock(struct tm* ptm);
void SleepMS(int iMilliseconds);
void SleepMicroSeconds(int iMicroseconds);
// Gives up the processor once; the label is for the reader of the caller.
bool ThreadContextSwitch(const char* szLabel);

}  // namespace mu
