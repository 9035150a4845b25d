// The lock-free traffic counter counted into by several senders while its
// owner ends periods: no item is lost or counted twice.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/PeriodicSummary.h"

namespace {

TEST(PeriodicSummaryThreads, PeriodEndsWhileSendersCountLoseNothing) {
  CConcurrentPeriodicSummary summary;
  constexpr int kThreads = 4, kRounds = 20000, kBytes = 3;
  std::atomic<int> iRunning{kThreads};
  std::vector<std::thread> vSenders;
  for (int i = 0; i < kThreads; ++i) {
    vSenders.emplace_back([&] {
      for (int j = 0; j < kRounds; ++j) summary.Count(kBytes);
      iRunning.fetch_sub(1);
    });
  }
  // The owner ends periods while the senders run, and sums what each
  // period ended with.
  int64_t llPeriodItems = 0, llPeriodBytes = 0;
  int iPeriods = 0;
  for (bool bLast = false; !bLast;) {
    bLast = iRunning.load() == 0;
    summary.HandlePeriodComplete();
    const CPeriodicSummary copy = summary.Get();
    llPeriodItems += copy.GetLastPeriodItems();
    llPeriodBytes += copy.GetLastPeriodBytes();
    ++iPeriods;
    std::this_thread::yield();
  }
  for (auto& t : vSenders) t.join();
  const CPeriodicSummary end = summary.Get();
  constexpr int64_t kItems = static_cast<int64_t>(kThreads) * kRounds;
  EXPECT_EQ(end.GetTotalItems(), kItems);
  EXPECT_EQ(end.GetTotalBytes(), kItems * kBytes);
  // Every item fell into exactly one period.
  EXPECT_EQ(llPeriodItems + end.GetPeriodItems(), kItems) << iPeriods << " periods";
  EXPECT_EQ(llPeriodBytes + end.GetPeriodBytes(), kItems * kBytes);
}

}  // namespace
