// The pulse thread of a board without the long-time watchdog: pin 37 high
// for 1 ms every 500 ms on a clock whose waits take no time, ended at once
// by TerminateThread, and a destructor that waits for the thread before it
// disables the watchdog.
#include <gtest/gtest.h>

#include <vector>

#include "app/RevarazWatchdog.h"
#include "support/app/watchdog_board.h"
#include "support/test_tools.h"

namespace {

using vrxtest::SPinWrite;

TEST(RevarazWatchdogThread, PulsesEveryHalfSecondUntilStoppedThenTheDestructorDisables) {
  const int kThreadPulses = 6;
  // The constructor's two waits, then a pulse and a period per round.
  vrxtest::CSteppingClock clock(2 + 2 * kThreadPulses);
  vrxtest::CWatchdogBoard board(1, &clock);
  {
    CRevarazWatchdog watchdog(&board, &clock);
    ASSERT_FALSE(watchdog.HasLongTimeWatchdog());
    ASSERT_TRUE(watchdog.Start());
    // The next round's pulse parks the thread with the pin high.
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return clock.Parked(); }));
    std::vector<long long> vExpectedWaits = {1000, 1000};
    for (int i = 0; i < kThreadPulses; ++i) {
      vExpectedWaits.push_back(1000);
      vExpectedWaits.push_back(500000);
    }
    EXPECT_EQ(clock.Waits(), vExpectedWaits);
  }
  const std::vector<SPinWrite> vPulse = board.WritesOf(37);
  // Low, the constructor's pulse, the thread's pulses, the parked one.
  ASSERT_EQ(vPulse.size(), 1u + 2u * (1 + kThreadPulses + 1));
  for (size_t n = 0; n < vPulse.size(); ++n) EXPECT_EQ(vPulse[n].iLevel, n % 2 == 0 ? 0 : 1) << n;
  for (size_t n = 1; n + 1 < vPulse.size() - 2; n += 2)
    EXPECT_EQ(vPulse[n + 1].llTime - vPulse[n].llTime, 1000) << "high for 1 ms, pulse " << n / 2;
  // Rising edges of the thread: 1 ms high, 500 ms low.
  for (size_t n = 3; n + 2 < vPulse.size(); n += 2)
    EXPECT_EQ(vPulse[n + 2].llTime - vPulse[n].llTime, 501000) << "pulse " << n / 2;
  // Stopped, the pin is left low; the destructor then disabled the watchdog.
  const std::vector<SPinWrite> vEnable = board.WritesOf(48);
  ASSERT_EQ(vEnable.size(), 2u);
  EXPECT_EQ(vEnable[0].iLevel, 0);
  EXPECT_EQ(vEnable[1].iLevel, 1);
  EXPECT_EQ(board.Writes().back().iPin, 48);
}

TEST(RevarazWatchdogThread, AStopBeforeTheFirstRoundStillEndsTheThread) {
  // Real waits: the stop's signal ends them.
  for (int i = 0; i < 20; ++i) {
    vrxtest::CHandClock clock;
    vrxtest::CWatchdogBoard board(1, &clock);
    CRevarazWatchdog watchdog(&board);
    ASSERT_TRUE(watchdog.Start());
    watchdog.TerminateThread();
    // A pulse from main meanwhile shares the pin with the thread.
    watchdog.Pulse();
  }  // each destructor returns only after its thread has ended
}

}  // namespace
