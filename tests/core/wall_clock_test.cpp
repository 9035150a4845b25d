// The replaceable calendar clock behind the current-time functions.
#include <gtest/gtest.h>

#include <ctime>

#include "core/PreciseTimer.h"

namespace {
unsigned long long Fixed() { return 1709636400ULL; }  // 2024-03-05 11:00:00 UTC
unsigned long long Other() { return 86400ULL; }
}  // namespace

TEST(WallClockSource, ReplacesAndRestoresTheCalendarClock) {
  mu::PFNWallClock pfnBefore = mu::SetWallClockSource(&Fixed);
  EXPECT_EQ(pfnBefore, nullptr);
  EXPECT_EQ(mu::GetCurrentUTCTime(), 1709636400ULL);
  EXPECT_EQ(mu::GetCurrentTimestampInteger(), 1709636400ULL);
  mu::STimeComponents tcLocal, tcExpected;
  mu::GetCurrentLocalTimeComponents(tcLocal);
  // The expected value goes through the same local conversion, so the test holds in whatever time
  // zone the machine uses.
  mu::GetLocalTimeComponents(1709636400ULL, tcExpected);
  EXPECT_EQ(tcLocal, tcExpected);

  EXPECT_EQ(mu::SetWallClockSource(&Other), &Fixed);
  EXPECT_EQ(mu::GetCurrentUTCTime(), 86400ULL);
  EXPECT_EQ(mu::SetWallClockSource(nullptr), &Other);
  const unsigned long long ullSystem = static_cast<unsigned long long>(time(nullptr));
  // The arithmetic is unsigned: adding 2 maps differences of -2 to 2 onto 0 to 4, and anything
  // lower wraps to a huge number and fails. A clock one second ahead gives 3.
  EXPECT_LE(mu::GetCurrentUTCTime() - ullSystem + 2, 4u);  // within two seconds
}
