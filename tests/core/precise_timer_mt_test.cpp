// Timers made, used and destroyed on many threads while the clock is set:
// the timers set and the clock-being-set flag are shared by every thread.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/PreciseTimer.h"
#include "support/temp_root.h"

namespace {

TEST(PreciseTimerMT, TimersComeAndGoWhileTheClockIsSet) {
  vrxtest::Recorder().Clear();
  mu::InitTimersSet();
  std::vector<std::thread> vThreads;
  for (int t = 0; t < 4; ++t) {
    vThreads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        CPreciseTimer timer;
        timer.StartTimer();
        timer.HasTimePassed(10);
        CPreciseTimer copy(timer);
        copy.StopTimer();
      }
    });
  }
  // Two setters at once: a call that finds the clock being set does nothing,
  // so every call that ran asked for both clocks.
  std::vector<std::thread> vSetters;
  for (int t = 0; t < 2; ++t) {
    vSetters.emplace_back([] {
      for (int i = 0; i < 50; ++i) {
        mu::SetCurrentLocalTimeComponents(mu::STimeComponents(2024, 1, 15, 15, 0, i));
      }
    });
  }
  for (std::thread& th : vThreads) th.join();
  for (std::thread& th : vSetters) th.join();
  mu::DeleteTimersSet();

  const std::vector<std::string> vActions = vrxtest::Recorder().Actions();
  vrxtest::Recorder().Clear();
  ASSERT_GE(vActions.size(), 2u);
  ASSERT_LE(vActions.size(), 200u);
  ASSERT_EQ(vActions.size() % 2, 0u);
  for (size_t i = 0; i < vActions.size(); i += 2) {
    EXPECT_EQ(vActions[i].compare(0, 6, "clock "), 0) << vActions[i];
    EXPECT_EQ(vActions[i + 1].compare(0, 4, "rtc "), 0) << vActions[i + 1];
  }
}

}  // namespace
