// Precise timers and clock functions: see PreciseTimer.h.
#include "core/PreciseTimer.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "core/FunctionState.h"
#include "core/SystemActions.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"

namespace {

// The clock in use: CLOCK_MONOTONIC until its first failed reading.
std::atomic<clockid_t> g_clkInUse{CLOCK_MONOTONIC};
// Null means that the system clock is read; the pointer is looked up again at each reading, so a
// replacement takes effect at once.
std::atomic<CPreciseTimer::PFNRawClock> g_pfnRawClock{nullptr};
// Null before InitTimersSet and after DeleteTimersSet; timers then work without being registered.
std::atomic<CTimersSet*> g_pTimersSet{nullptr};
std::atomic<IClockChangeListener*> g_pClockChangeListener{nullptr};
std::atomic<mu::PFNWallClock> g_pfnWallClock{nullptr};
// Set while SetCurrentLocalTimeComponents runs; read by timers on any thread.
std::atomic<bool> g_bSettingClock{false};

// Only used by hwclock to word its error message; the setting itself goes through SystemActions.
const char g_szRtcDevice[] = "/dev/rtc0";

bool ReadClock(clockid_t clk, long long& llRaw) {
  struct timespec ts = {};
  const int iResult = clock_gettime(clk, &ts);
  if (iResult != 0) {
    // Kept before logging, since calls made on the way to the log may change errno.
    const int iErrno = errno;
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Get time clk=%d result=%d, errno=(%d) %s",
                    static_cast<int>(clk), iResult, iErrno, strerror(iErrno));
    return false;
  }
  // Widened before the multiplication, so the product is computed in 64 bits whatever the size of
  // time_t. 2 s and 5 ns give 2000000005.
  llRaw = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  return true;
}

// Microseconds as raw time, saturated instead of overflowing.
long long MicrosecondsToRaw(long long llMicroseconds) {
  // Comparing with the divided limit keeps the test itself from overflowing, which multiplying
  // first would not.
  if (llMicroseconds > LLONG_MAX / 1000) return LLONG_MAX;
  if (llMicroseconds < LLONG_MIN / 1000) return LLONG_MIN;
  return llMicroseconds * 1000;
}

void SleepFor(long long llMicroseconds) {
  // Zero is let through on purpose: ThreadContextSwitch relies on a sleep of length 0 reaching the
  // system.
  if (llMicroseconds < 0) return;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(llMicroseconds / 1000000);
  // The remainder stays below one second, as nanosleep requires: 1500000 microseconds become 1 s
  // and 500000000 ns.
  ts.tv_nsec = static_cast<long>(llMicroseconds % 1000000) * 1000;
  // A signal does not cut the sleep short.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

// ---- CPreciseTimer ---------------------------------------------------------

CPreciseTimer::CPreciseTimer() {
  if (CTimersSet* pSet = g_pTimersSet.load(std::memory_order_acquire)) pSet->AddTimer(this);
}

CPreciseTimer::CPreciseTimer(const CPreciseTimer& timer)
    : m_bRunning(timer.m_bRunning),
      m_llLastSample(timer.m_llLastSample),
      m_llElapsed(timer.m_llElapsed) {
  // The set holds addresses, so the registration of the source timer does not cover its copy.
  if (CTimersSet* pSet = g_pTimersSet.load(std::memory_order_acquire)) pSet->AddTimer(this);
}

// Only the measuring state is copied. Registration belongs to the object's address and was settled
// when this timer was constructed.
CPreciseTimer& CPreciseTimer::operator=(const CPreciseTimer& timer) {
  m_bRunning = timer.m_bRunning;
  m_llLastSample = timer.m_llLastSample;
  m_llElapsed = timer.m_llElapsed;
  return *this;
}

CPreciseTimer::~CPreciseTimer() {
  // The set keeps bare pointers, so a timer has to leave it before its memory goes; UpdateTimers
  // would otherwise call into a dead object. Erasing a timer that was never registered does
  // nothing.
  if (CTimersSet* pSet = g_pTimersSet.load(std::memory_order_acquire)) pSet->ReleaseTimer(this);
}

void CPreciseTimer::StartTimer() {
  m_bRunning = true;
  m_llElapsed = 0;
  m_llLastSample = GetCurrentRawTime();
}

void CPreciseTimer::StopTimer() {
  if (!m_bRunning) return;
  // The last stretch is added while the timer still counts as running; from then on the getters
  // return m_llElapsed without sampling.
  UpdateElapsed();
  m_bRunning = false;
}

long long CPreciseTimer::GetRawTime() {
  if (m_bRunning) UpdateElapsed();
  return m_llElapsed;
}

unsigned long long CPreciseTimer::GetTime() {
  // The division cuts off the rest: 1999 ns are reported as 1 microsecond.
  return static_cast<unsigned long long>(GetRawTimeInMicroseconds(GetRawTime()));
}

long long CPreciseTimer::GetRawFutureTime(long long llMicroseconds) {
  // The result is on the scale of GetRawTime, not of the clock: with 5000 ns elapsed, 3
  // microseconds ahead gives 8000. A stopped timer counts from its frozen value.
  if (m_bRunning) UpdateElapsed();
  const long long llDelta = MicrosecondsToRaw(llMicroseconds);
  // The limits are tested by subtraction so that the sum is formed only when it fits; otherwise
  // the result sticks at the end of the range.
  if (llDelta > 0 && m_llElapsed > LLONG_MAX - llDelta) return LLONG_MAX;
  if (llDelta < 0 && m_llElapsed < LLONG_MIN - llDelta) return LLONG_MIN;
  return m_llElapsed + llDelta;
}

bool CPreciseTimer::HasTimePassed(long long llMicroseconds) {
  if (llMicroseconds <= 0) return true;
  // Returns before sampling, so under the real-time fallback this call does not take a step of the
  // wall clock for elapsed time. Callers that poll simply ask again later.
  if (g_bSettingClock.load(std::memory_order_acquire)) return false;
  if (m_bRunning) UpdateElapsed();
  return m_llElapsed >= MicrosecondsToRaw(llMicroseconds);
}

void CPreciseTimer::HandleTimeChanged() {
  // A stopped timer needs no new sample, because StartTimer takes its own.
  if (m_bRunning) m_llLastSample = GetCurrentRawTime();
}

void CPreciseTimer::UpdateElapsed() {
  const long long llNow = GetCurrentRawTime();
  const long long llDiff = llNow - m_llLastSample;
  // With the last sample at 1000, a reading of 900 adds nothing but becomes the sample, so a later
  // reading of 950 adds 50. Keeping the old sample would stall the timer until the clock passed
  // 1000 again.
  if (llDiff > 0) m_llElapsed += llDiff;
  m_llLastSample = llNow;
}

long long CPreciseTimer::GetCurrentRawTime() {
  if (PFNRawClock pfn = g_pfnRawClock.load(std::memory_order_acquire)) return pfn();
  long long llRaw = 0;
  const clockid_t clk = g_clkInUse.load(std::memory_order_relaxed);
  if (ReadClock(clk, llRaw)) return llRaw;
  if (clk == CLOCK_MONOTONIC) {
    // The switch is stored for the whole process, so later readings go straight to the real-time
    // clock. From then on setting the wall clock moves the raw time, which is why
    // SetCurrentLocalTimeComponents checks for this value.
    g_clkInUse.store(CLOCK_REALTIME, std::memory_order_relaxed);
    if (ReadClock(CLOCK_REALTIME, llRaw)) return llRaw;
  }
  return 0;
}

CPreciseTimer::PFNRawClock CPreciseTimer::SetRawClockSource(PFNRawClock pfnClock) {
  return g_pfnRawClock.exchange(pfnClock, std::memory_order_acq_rel);
}

// ---- CTimersSet ------------------------------------------------------------

void CTimersSet::AddTimer(CPreciseTimer* pTimer) {
  FUNC_STATE_ENTRY("TS::AT");
  CMutexProtection lock(m_mutex);
  m_setTimers.insert(pTimer);
}

void CTimersSet::ReleaseTimer(CPreciseTimer* pTimer) {
  FUNC_STATE_ENTRY("TS::RT");
  CMutexProtection lock(m_mutex);
  m_setTimers.erase(pTimer);
}

void CTimersSet::UpdateTimers() {
  FUNC_STATE_ENTRY("TS::UT");
  CMutexProtection lock(m_mutex);
  // The lock is held for the whole pass: a registered timer being destroyed waits in ReleaseTimer,
  // so its pointer stays valid while it is used here.
  for (CPreciseTimer* pTimer : m_setTimers) pTimer->HandleTimeChanged();
}

void SetDailyDebugLogForTimeChange(IClockChangeListener* pLog) {
  // Only the pointer is kept. The listener has to be unregistered with null before it is
  // destroyed.
  g_pClockChangeListener.store(pLog, std::memory_order_release);
}

// ---- Clock functions -------------------------------------------------------

namespace mu {

void InitTimersSet() {
  if (g_pTimersSet.load(std::memory_order_acquire)) return;
  CTimersSet* pSet = new CTimersSet;
  CTimersSet* pNone = nullptr;
  // If two threads get here together, one set is installed and the other thread deletes its own.
  if (!g_pTimersSet.compare_exchange_strong(pNone, pSet, std::memory_order_acq_rel)) delete pSet;
}

// The pointer is cleared before the delete, so timers that look afterwards find no set. A call
// without a set deletes null, which does nothing.
void DeleteTimersSet() { delete g_pTimersSet.exchange(nullptr, std::memory_order_acq_rel); }

unsigned long long GetTimestamp() {
  return static_cast<unsigned long long>(
      CPreciseTimer::GetRawTimeInMicroseconds(CPreciseTimer::GetCurrentRawTime()));
}

unsigned long long GetTimestamp(unsigned long long ullSeconds) { return ullSeconds * 1000000ULL; }

unsigned long long GetTimeVarFromTimestamp(unsigned long long ullMicroseconds) {
  return ullMicroseconds / 1000000ULL;
}

PFNWallClock SetWallClockSource(PFNWallClock pfnClock) {
  return g_pfnWallClock.exchange(pfnClock, std::memory_order_acq_rel);
}

unsigned long long GetCurrentUTCTime() {
  if (PFNWallClock pfn = g_pfnWallClock.load(std::memory_order_acquire)) return pfn();
  struct timespec ts = {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // A time before 1970 gives 0 instead of wrapping to a huge unsigned value; a failed reading also
  // gives 0, from the zeroed struct.
  return ts.tv_sec > 0 ? static_cast<unsigned long long>(ts.tv_sec) : 0ULL;
}

unsigned long long GetCurrentTimestampInteger() { return GetCurrentUTCTime(); }

double GetCurrentTimestampDouble() { return static_cast<double>(GetCurrentUTCTime()); }

void GetLocalTimeComponents(unsigned long long ullSeconds, STimeComponents& tc) {
  const time_t t = static_cast<time_t>(ullSeconds);
  struct tm tmLocal;
  if (!localtime_r(&t, &tmLocal)) {
    tc = STimeComponents();
    return;
  }
  StandardTimeStructToTimeComponents(&tmLocal, tc);
}

void GetTimeComponents(unsigned long long ullSeconds, STimeComponents& tc) {
  tc.FromStandardTimeValue(static_cast<long long>(ullSeconds));
}

void GetCurrentLocalTimeComponents(STimeComponents& tc) {
  GetLocalTimeComponents(GetCurrentUTCTime(), tc);
}

void SetLocalTimeComponents(unsigned long long& ullSeconds, const STimeComponents& tc) {
  struct tm tmLocal = {};
  TimeComponentsToStandardTimeStruct(&tmLocal, tc);
  // -1 lets mktime work out whether daylight saving time applies. The 0 left by the initialiser
  // would declare standard time and shift summer times.
  tmLocal.tm_isdst = -1;
  const time_t t = mktime(&tmLocal);
  // The step through a signed 64-bit type extends the sign, so a failed conversion (-1) becomes
  // all ones at full width.
  ullSeconds = static_cast<unsigned long long>(static_cast<long long>(t));
}

void SetTimeComponents(unsigned long long& ullSeconds, const STimeComponents& tc) {
  SetLocalTimeComponents(ullSeconds, tc);
}

void SetCurrentLocalTimeComponents(const STimeComponents& tc) {
  FUNC_STATE_ENTRY("::SCLTC");
  bool bIdle = false;
  // The flag does two jobs: it turns away a second caller, and it keeps HasTimePassed at false for
  // positive waits until it is cleared at the end.
  if (!g_bSettingClock.compare_exchange_strong(bIdle, true, std::memory_order_acq_rel)) return;

  struct tm tmLocal = {};
  TimeComponentsToStandardTimeStruct(&tmLocal, tc);
  tmLocal.tm_isdst = -1;
  // -1 is also the valid time one second before 1970, so the result alone does not show a failure.
  // errno is cleared first and tested together with it.
  errno = 0;
  const time_t t = mktime(&tmLocal);
  if (t == static_cast<time_t>(-1) && errno != 0) {
    // Neither clock is set to a time that could not be converted.
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Failed to set time: (%d) %s", errno,
                    strerror(errno));
  } else {
    struct timespec ts;
    ts.tv_sec = t;
    ts.tv_nsec = 0;
    // The result is not checked here: settime logs a failure itself, and the RTC is set in either
    // case.
    settime(&ts);
    // The RTC keeps local time: it gets the same (normalised) broken-down time.
    hwclock(&tmLocal);
  }

  // The monotonic clock does not jump when the wall clock is set, so only the fallback needs new
  // samples. This must follow settime, or the samples would still be from the old time.
  if (g_clkInUse.load(std::memory_order_relaxed) == CLOCK_REALTIME) {
    if (CTimersSet* pSet = g_pTimersSet.load(std::memory_order_acquire)) pSet->UpdateTimers();
  }
  // The listener is called when the new time is already in place but the flag is still set, so a
  // positive HasTimePassed wait tested inside the callback is false.
  if (IClockChangeListener* pListener = g_pClockChangeListener.load(std::memory_order_acquire)) {
    pListener->HandleClockChanged();
  }
  g_bSettingClock.store(false, std::memory_order_release);
}

int settime(const struct timespec* pts) {
  FUNC_STATE_ENTRY("::settime");
  if (!pts) return EINVAL;
  const int iResult = SystemActions().SetSystemClock(*pts);
  if (iResult != 0) LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Failed to set time: (%d) %s",
                                    iResult, strerror(iResult));
  return iResult;
}

int hwclock(struct tm* ptm) {
  FUNC_STATE_ENTRY("::hwclock");
  if (!ptm) return EINVAL;
  const int iResult = SystemActions().SetHardwareClock(*ptm);
  if (iResult != 0) {
    // The seam opens the device itself; tell a missing or closed device from
    // a refused setting by whether the device can be reached at all.
    const std::string sDevice = UnitPath(std::string(g_szRtcDevice));
    // The messages use iResult rather than errno, which this probe may overwrite.
    if (access(sDevice.c_str(), R_OK) != 0) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Failed to open time file %s: (%d) %s",
                      sDevice.c_str(), iResult, strerror(iResult));
    } else {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Failed to set hardware time: (%d) %s",
                      iResult, strerror(iResult));
    }
  }
  return iResult;
}

// Widened before multiplying: 3000000 ms are 3000000000 microseconds, more than a 32-bit int
// holds.
void SleepMS(int iMilliseconds) { SleepFor(static_cast<long long>(iMilliseconds) * 1000); }

void SleepMicroSeconds(int iMicroseconds) { SleepFor(iMicroseconds); }

bool ThreadContextSwitch(const char* szLabel) {
  SleepFor(0);
  return true;
}

}  // namespace mu
