// The frame decimator on an injected clock: which calls let a frame through.
#include <gtest/gtest.h>

#include <atomic>

#include "media/Decimate.h"

namespace {

// Replaces the raw clock of every timer while it exists.
class CDecimateClock {
 public:
  CDecimateClock() { m_pfnPrevious = CPreciseTimer::SetRawClockSource(&Read); }
  ~CDecimateClock() { CPreciseTimer::SetRawClockSource(m_pfnPrevious); }
  static long long Read() { return s_llNow.load(); }
  static void Advance(long long llMicroseconds) { s_llNow += llMicroseconds * 1000; }

 private:
  static inline std::atomic<long long> s_llNow{5000000000LL};
  CPreciseTimer::PFNRawClock m_pfnPrevious = nullptr;
};

// Offers a frame; takes it when due. True when it was taken.
bool Offer(CDecimate& decimate) {
  if (!decimate.IsTimeToProcessFrame()) return false;
  decimate.FrameProcessed();
  return true;
}

}  // namespace

TEST(Decimate, TenFramesASecondPassOnePerHundredMilliseconds) {
  CDecimateClock clock;
  CDecimate decimate;
  ASSERT_TRUE(decimate.Initialize(10));
  EXPECT_EQ(decimate.GetInterval(), 100000);
  EXPECT_TRUE(Offer(decimate));  // the first at once
  // Frames offered every 40 ms: only those at or after 100, 200, 300 ms pass.
  struct SStep {
    long long llAdvance;
    bool bPasses;
  } const steps[] = {{40000, false}, {40000, false}, {20000, true},  {40000, false}, {59999, false},
                     {1, true},      {99999, false}, {1, true},      {0, false}};
  long long llAt = 0;
  for (const SStep& step : steps) {
    clock.Advance(step.llAdvance);
    llAt += step.llAdvance;
    EXPECT_EQ(Offer(decimate), step.bPasses) << "at " << llAt << " us";
  }
}

TEST(Decimate, AfterAPauseFramesPassOnePerCallUntilCaughtUp) {
  CDecimateClock clock;
  CDecimate decimate;
  ASSERT_TRUE(decimate.Initialize(10));
  EXPECT_TRUE(Offer(decimate));
  clock.Advance(350000);  // due times 100, 200 and 300 ms have passed
  EXPECT_TRUE(Offer(decimate));
  EXPECT_TRUE(Offer(decimate));
  EXPECT_TRUE(Offer(decimate));
  EXPECT_FALSE(Offer(decimate));  // 400 ms is still ahead
  clock.Advance(50000);
  EXPECT_TRUE(Offer(decimate));
}

TEST(Decimate, TheDueFlagHoldsUntilTheFrameIsProcessed) {
  CDecimateClock clock;
  CDecimate decimate;
  ASSERT_TRUE(decimate.Initialize(25));
  EXPECT_EQ(decimate.GetInterval(), 40000);
  EXPECT_TRUE(decimate.IsTimeToProcessFrame());
  EXPECT_TRUE(decimate.IsTimeToProcessFrame());  // asking twice takes nothing
  decimate.FrameProcessed();
  EXPECT_FALSE(decimate.IsTimeToProcessFrame());
}

TEST(Decimate, IntervalIsTruncatedToWholeMicroseconds) {
  CDecimateClock clock;
  struct SCase {
    double dRate;
    int64_t llInterval;
  } const cases[] = {{30, 33333}, {29.97, 33366}, {7, 142857}, {1000000, 1}, {0.5, 2000000}};
  for (const SCase& c : cases) {
    CDecimate decimate;
    EXPECT_TRUE(decimate.Initialize(c.dRate));
    EXPECT_EQ(decimate.GetInterval(), c.llInterval) << c.dRate;
  }
}

TEST(Decimate, RateZeroAfterARunningRateStopsEveryFrameUntilReinitialised) {
  CDecimateClock clock;
  CDecimate decimate;
  ASSERT_TRUE(decimate.Initialize(10));
  EXPECT_TRUE(Offer(decimate));  // due time now 100 ms
  clock.Advance(30000);
  EXPECT_FALSE(decimate.Initialize(0));  // the running time freezes at 30 ms
  for (int i = 0; i < 5; ++i) {
    clock.Advance(1000000);
    EXPECT_FALSE(Offer(decimate));
  }
  EXPECT_FALSE(decimate.Initialize(-5));
  EXPECT_FALSE(Offer(decimate));
  ASSERT_TRUE(decimate.Initialize(10));
  EXPECT_TRUE(Offer(decimate));
}

TEST(Decimate, ADecimatorThatNeverHadARatePassesEveryFrame) {
  CDecimateClock clock;
  CDecimate never;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Offer(never));
  CDecimate stopped;
  EXPECT_FALSE(stopped.Initialize(0));
  for (int i = 0; i < 4; ++i) {
    clock.Advance(1);
    EXPECT_TRUE(Offer(stopped));
  }
}
