// Precise timers on a driven clock source and on the real monotonic clock,
// and the clock functions: what is asked of the machine when the clock is
// set (through the recorder), local/UTC conversions in fixed time zones.
#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/PreciseTimer.h"
#include "core/TextLogger.h"
#include "support/core/scoped_test_logger.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using mu::STimeComponents;

std::atomic<long long> g_llFakeNow{0};
long long FakeClock() { return g_llFakeNow.load(); }

// Timers on a clock the test moves by hand.
class DrivenClock : public ::testing::Test {
 protected:
  void SetUp() override {
    g_llFakeNow = 1000000;
    m_pfnPrevious = CPreciseTimer::SetRawClockSource(FakeClock);
  }
  void TearDown() override { CPreciseTimer::SetRawClockSource(m_pfnPrevious); }
  static void Advance(long long llNanoseconds) { g_llFakeNow += llNanoseconds; }
  CPreciseTimer::PFNRawClock m_pfnPrevious = nullptr;
};

TEST_F(DrivenClock, StartStopAndRestart) {
  CPreciseTimer timer;
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_EQ(timer.GetRawTime(), 0);
  Advance(5000);
  EXPECT_EQ(timer.GetRawTime(), 0);  // a timer that never ran measures nothing

  timer.StartTimer();
  Advance(2500000);
  EXPECT_EQ(timer.GetRawTime(), 2500000);
  EXPECT_EQ(timer.GetTime(), 2500u);
  Advance(1000);
  timer.StopTimer();
  Advance(7000000);
  EXPECT_EQ(timer.GetRawTime(), 2501000);  // stopped: stays as it was
  EXPECT_EQ(timer.GetTime(), 2501u);
  timer.StopTimer();
  EXPECT_EQ(timer.GetRawTime(), 2501000);

  timer.StartTimer();  // restarts from 0
  EXPECT_EQ(timer.GetRawTime(), 0);
  Advance(3000);
  timer.StartTimer();  // a running timer too
  Advance(10);
  EXPECT_EQ(timer.GetRawTime(), 10);
}

TEST_F(DrivenClock, BackwardStepAddsNothing) {
  CPreciseTimer timer;
  timer.StartTimer();
  Advance(4000);
  EXPECT_EQ(timer.GetRawTime(), 4000);
  Advance(-3000);  // the clock steps back
  EXPECT_EQ(timer.GetRawTime(), 4000);
  Advance(500);  // measured from the new (earlier) sample
  EXPECT_EQ(timer.GetRawTime(), 4500);
  Advance(-1000000);
  timer.StopTimer();
  EXPECT_EQ(timer.GetRawTime(), 4500);
}

TEST_F(DrivenClock, HasTimePassedAndFutureTime) {
  CPreciseTimer stopped;
  EXPECT_TRUE(stopped.HasTimePassed(0));
  EXPECT_TRUE(stopped.HasTimePassed(-5));
  EXPECT_FALSE(stopped.HasTimePassed(1));

  CPreciseTimer timer;
  timer.StartTimer();
  Advance(999999);
  EXPECT_FALSE(timer.HasTimePassed(1000));
  Advance(1);
  EXPECT_TRUE(timer.HasTimePassed(1000));
  EXPECT_EQ(timer.GetRawFutureTime(1000), 1000000 + 1000000);
  Advance(5);
  EXPECT_EQ(timer.GetRawFutureTime(1000), 1000005 + 1000000);  // brought up to date first
  EXPECT_EQ(timer.GetRawFutureTime(-1), 1000005 - 1000);
  // Far-off times saturate instead of wrapping into the past.
  EXPECT_FALSE(timer.HasTimePassed(LLONG_MAX));
  EXPECT_EQ(timer.GetRawFutureTime(LLONG_MAX), LLONG_MAX);
  EXPECT_EQ(CPreciseTimer::GetRawTimeFromMicroseconds(7), 7000);
  EXPECT_EQ(CPreciseTimer::GetRawTimeInMicroseconds(7999), 7);
}

TEST_F(DrivenClock, TimeChangeRebasesRegisteredTimersOnly) {
  CTimersSet set;
  CPreciseTimer registered, unregistered, stopped;
  set.AddTimer(&registered);
  set.AddTimer(&stopped);
  registered.StartTimer();
  unregistered.StartTimer();
  Advance(100);
  EXPECT_EQ(registered.GetRawTime(), 100);
  Advance(50);  // not yet taken into the timers
  set.UpdateTimers();
  Advance(7);
  // The time between the last update and the change is not counted.
  EXPECT_EQ(registered.GetRawTime(), 107);
  EXPECT_EQ(unregistered.GetRawTime(), 157);
  EXPECT_EQ(stopped.GetRawTime(), 0);

  set.ReleaseTimer(&registered);
  Advance(10);
  set.UpdateTimers();
  EXPECT_EQ(registered.GetRawTime(), 117);
}

TEST_F(DrivenClock, TimestampsFollowTheClockSource) {
  g_llFakeNow = 123456789012LL;
  EXPECT_EQ(CPreciseTimer::GetCurrentRawTime(), 123456789012LL);
  EXPECT_EQ(mu::GetTimestamp(), 123456789u);
}

TEST(PreciseTimer, MeasuresTheMonotonicClock) {
  auto monotonic = [] {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  };
  const long long llBefore = monotonic();
  const unsigned long long ullStamp = mu::GetTimestamp();
  CPreciseTimer timer;
  timer.StartTimer();
  const long long llStarted = monotonic();
  volatile unsigned int uWork = 0;
  for (int i = 0; i < 200000; ++i) uWork = uWork + static_cast<unsigned int>(i);
  const long long llReadFrom = monotonic();
  const long long llElapsed = timer.GetRawTime();
  const long long llReadTo = monotonic();

  EXPECT_GE(ullStamp, static_cast<unsigned long long>(llBefore / 1000));
  EXPECT_LE(ullStamp, static_cast<unsigned long long>(llStarted / 1000));
  EXPECT_GE(llElapsed, llReadFrom - llStarted);
  EXPECT_LE(llElapsed, llReadTo - llBefore);
  EXPECT_GT(llElapsed, 0);
}

TEST(PreciseTimer, TimersSetLifecycle) {
  // Timers made before and after the set, destroyed before and after it.
  CPreciseTimer* pEarly = new CPreciseTimer;
  mu::InitTimersSet();
  mu::InitTimersSet();  // a second call keeps the set
  CPreciseTimer* pInSet = new CPreciseTimer;
  CPreciseTimer copy(*pInSet);
  CPreciseTimer assigned;
  assigned = copy;
  delete pEarly;
  mu::DeleteTimersSet();
  delete pInSet;
  mu::DeleteTimersSet();
  EXPECT_FALSE(copy.IsRunning());
}

TEST(ClockFunctions, ConversionsOfStamps) {
  EXPECT_EQ(mu::GetTimestamp(5ULL), 5000000u);
  EXPECT_EQ(mu::GetTimeVarFromTimestamp(5999999ULL), 5u);
  // The readings are bracketed by the real-time clock they come from, read
  // before and after. time() reads a coarse copy of that clock that lags it
  // by up to a tick, so it can only be behind a later reading.
  auto RealTimeSeconds = [] {
    struct timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned long long>(ts.tv_sec);
  };
  const time_t tCoarseBefore = time(nullptr);
  const unsigned long long ullBefore = RealTimeSeconds();
  const unsigned long long ullNow = mu::GetCurrentUTCTime();
  const unsigned long long ullInteger = mu::GetCurrentTimestampInteger();
  const double dDouble = mu::GetCurrentTimestampDouble();
  const unsigned long long ullAfter = RealTimeSeconds();
  EXPECT_LE(static_cast<unsigned long long>(tCoarseBefore), ullNow);
  EXPECT_LE(ullBefore, ullNow);
  EXPECT_LE(ullNow, ullInteger);
  EXPECT_LE(ullInteger, ullAfter);
  EXPECT_LE(static_cast<double>(ullNow), dDouble);
  EXPECT_LE(dDouble, static_cast<double>(ullAfter));
}

// Sets TZ for a test and restores it.
class FixedZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* szTZ = getenv("TZ");
    m_bHadTZ = szTZ != nullptr;
    if (szTZ) m_sTZ = szTZ;
    vrxtest::Recorder().Clear();
  }
  void TearDown() override {
    if (m_bHadTZ)
      setenv("TZ", m_sTZ.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    vrxtest::Recorder().SetResult(0);
    vrxtest::Recorder().Clear();
  }
  static void Zone(const char* szTZ) {
    setenv("TZ", szTZ, 1);
    tzset();
  }
  bool m_bHadTZ = false;
  std::string m_sTZ;
};

TEST_F(FixedZone, LocalAndUtcComponents) {
  Zone("EST5");  // UTC-5, no daylight saving
  STimeComponents tc;
  mu::GetLocalTimeComponents(1705330800ULL, tc);
  EXPECT_EQ(tc, STimeComponents(2024, 1, 15, 10, 0, 0));
  mu::GetTimeComponents(1705330800ULL, tc);
  EXPECT_EQ(tc, STimeComponents(2024, 1, 15, 15, 0, 0));

  unsigned long long ull = 0;
  mu::SetLocalTimeComponents(ull, STimeComponents(2024, 1, 15, 10, 0, 0));
  EXPECT_EQ(ull, 1705330800ULL);
  ull = 0;
  mu::SetTimeComponents(ull, STimeComponents(2024, 1, 15, 10, 0, 0));  // read as local too
  EXPECT_EQ(ull, 1705330800ULL);

  // Past 2038 and 2100 with no 32-bit wrap.
  mu::GetTimeComponents(4102444800ULL, tc);
  EXPECT_EQ(tc, STimeComponents(2100, 1, 1, 0, 0, 0));
  mu::GetLocalTimeComponents(4102444800ULL, tc);
  EXPECT_EQ(tc, STimeComponents(2099, 12, 31, 19, 0, 0));
  mu::SetLocalTimeComponents(ull, STimeComponents(2060, 7, 1, 7, 0, 0));
  EXPECT_EQ(ull, 2855908800ULL);

  // Components mktime cannot convert give all ones.
  mu::SetLocalTimeComponents(ull, STimeComponents(INT_MAX, INT_MAX, 1, 0, 0, 0));
  EXPECT_EQ(ull, ~0ULL);

  mu::GetCurrentLocalTimeComponents(tc);
  EXPECT_TRUE(mu::IsCurrentTimeSane(tc));
}

class CCountingListener : public IClockChangeListener {
 public:
  void HandleClockChanged() override { ++m_iCalls; }
  int m_iCalls = 0;
};

TEST_F(FixedZone, SettingTheClockAsksForUtcSecondsAndLocalRtcTime) {
  CCountingListener listener;
  SetDailyDebugLogForTimeChange(&listener);

  Zone("UTC0");
  mu::SetCurrentLocalTimeComponents(STimeComponents(2024, 1, 15, 15, 0, 0));
  Zone("EST5");
  mu::SetCurrentLocalTimeComponents(STimeComponents(2024, 1, 15, 10, 0, 0));
  // Out-of-range components are normalised the same way for both clocks.
  mu::SetCurrentLocalTimeComponents(STimeComponents(2024, 1, 31, 24, 0, 0));
  EXPECT_EQ(vrxtest::Recorder().Actions(),
            (std::vector<std::string>{"clock 1705330800.000000000", "rtc 2024-01-15 15:00:00",
                                      "clock 1705330800.000000000", "rtc 2024-01-15 10:00:00",
                                      "clock 1706763600.000000000", "rtc 2024-02-01 00:00:00"}));
  EXPECT_EQ(listener.m_iCalls, 3);

  SetDailyDebugLogForTimeChange(nullptr);
  mu::SetCurrentLocalTimeComponents(STimeComponents(2024, 1, 15, 10, 0, 0));
  EXPECT_EQ(listener.m_iCalls, 3);
}

TEST_F(FixedZone, FailuresAreLoggedAndTheOtherStepsStillRun) {
  vrxtest::CScopedTestLogger logger(IBaseLogger::Status);
  CCountingListener listener;
  SetDailyDebugLogForTimeChange(&listener);
  vrxtest::Recorder().SetResult(EPERM);
  Zone("UTC0");
  mu::SetCurrentLocalTimeComponents(STimeComponents(2024, 1, 15, 15, 0, 0));
  SetDailyDebugLogForTimeChange(nullptr);
  logger.Restore();

  EXPECT_EQ(vrxtest::Recorder().Actions().size(), 2u);  // both clocks were still asked
  EXPECT_EQ(listener.m_iCalls, 1);
  const std::string sRtc = vrxtest::UnitRoot() + "/dev/rtc0";
  EXPECT_EQ(logger.Lines(),
            (std::vector<std::string>{"3 Failed to set time: (1) Operation not permitted",
                                      "3 Failed to open time file " + sRtc +
                                          ": (1) Operation not permitted"}));

  // With the device in place, the failure is the setting itself.
  logger.Clear();
  logger.Install();
  std::string sDevDir = vrxtest::UnitRoot() + "/dev";
  mkdir(sDevDir.c_str(), 0755);
  FILE* pFile = fopen(sRtc.c_str(), "w");
  ASSERT_NE(pFile, nullptr);
  fclose(pFile);
  struct tm tmLocal = {};
  tmLocal.tm_year = 124;
  tmLocal.tm_mday = 1;
  EXPECT_EQ(mu::hwclock(&tmLocal), EPERM);
  logger.Restore();
  remove(sRtc.c_str());
  EXPECT_EQ(logger.Lines(),
            (std::vector<std::string>{"3 Failed to set hardware time: (1) Operation not permitted"}));

  // No logger installed: nothing fails.
  EXPECT_EQ(mu::hwclock(&tmLocal), EPERM);
}

// Stands in for the machine and looks at the timers and at a nested call
// while the clock is being set.
class CProbingActions : public vrxtest::CRecordingSystemActions {
 public:
  int SetSystemClock(const struct timespec& tsUtc) override {
    m_timer.StartTimer();
    m_bPositivePassed = m_timer.HasTimePassed(1);
    m_bZeroPassed = m_timer.HasTimePassed(0);
    mu::SetCurrentLocalTimeComponents(STimeComponents(2030, 1, 1, 0, 0, 0));  // nested: nothing
    return CRecordingSystemActions::SetSystemClock(tsUtc);
  }
  CPreciseTimer m_timer;
  bool m_bPositivePassed = true;
  bool m_bZeroPassed = false;
};

TEST_F(FixedZone, NoNestingAndNoTimeoutsWhileTheClockIsBeingSet) {
  CProbingActions probe;
  mu::ISystemActions* pPrevious = mu::SetSystemActions(&probe);
  Zone("UTC0");
  mu::SetCurrentLocalTimeComponents(STimeComponents(2024, 1, 15, 15, 0, 0));
  mu::SetSystemActions(pPrevious);

  EXPECT_FALSE(probe.m_bPositivePassed);
  EXPECT_TRUE(probe.m_bZeroPassed);
  EXPECT_EQ(probe.Actions(),
            (std::vector<std::string>{"clock 1705330800.000000000", "rtc 2024-01-15 15:00:00"}));
  // Afterwards timers answer again.
  CPreciseTimer timer;
  timer.StartTimer();
  EXPECT_FALSE(timer.HasTimePassed(1000000000LL));
  EXPECT_TRUE(timer.HasTimePassed(-1));
}

TEST(ClockFunctions, SleepsOfNothingReturn) {
  mu::SleepMS(0);
  mu::SleepMS(-5);
  mu::SleepMicroSeconds(0);
  mu::SleepMicroSeconds(-1);
  EXPECT_TRUE(mu::ThreadContextSwitch("test"));
}

}  // namespace
