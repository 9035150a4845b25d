// The application log under several threads while a scheduler thread
// writes it: four threads log their own lines and one line they all repeat,
// Warnings among them asking for prompt writes. Every own line is in the
// file, and the repeated line's stored copies and counts add up to what was
// sent: nothing is lost between the counter, the buffer and the jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/LimitedTextLogger.h"
#include "core/Scheduler.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

typedef CStaticStickyImpl<CLimitedTextLogger> CLogUnderTest;
typedef CStaticStickyImpl<CScheduler> CSchedulerUnderTest;

constexpr int THREADS = 4;
constexpr int LINES = 5000;
const char kRepeated[] = "Invalid datagram from 127.0.0.1:40001";

// Time moves on with each reading, so seconds of repeats end while the
// threads log.
std::atomic<long long> g_llNow{0};
long long MovingClock() { return g_llNow.fetch_add(200); }

}  // namespace

TEST(LimitedTextLoggerThreads, OwnLinesAndCountedRepeatsAllReachTheFileWrittenByTheJobs) {
  vrxtest::TempDir dir;
  const std::string sPath = dir.File("mediaunit.log");
  CLogUnderTest log;
  ASSERT_TRUE(log.Init(vrxtest::Wide(sPath).c_str(), 16 << 20));
  log.SetClock(&MovingClock);
  CSchedulerUnderTest scheduler;
  log.SetStorageScheduler(&scheduler, 2000);
  std::atomic<bool> bStop{false};
  CWinEvent evStop;
  std::thread poller([&] {
    while (!bStop) {
      (void)scheduler.Poll();
      scheduler.Wait(evStop);
    }
  });
  std::vector<std::thread> vThreads;
  for (int t = 0; t < THREADS; ++t) {
    vThreads.emplace_back([&log, t] {
      for (int i = 0; i < LINES; ++i) {
        log.LogMessageF(i % 100 == 0 ? IBaseLogger::Warning : IBaseLogger::Status, "thread %d line %d", t, i);
        log.LogMessage(IBaseLogger::Status, kRepeated);
      }
    });
  }
  for (std::thread& thread : vThreads) thread.join();
  log.ReleaseResources();
  bStop = true;
  evStop.Signal();
  poller.join();
  // Every second over: what the counter still holds, then the last write.
  g_llNow += 10000000;
  log.StoreEndedRepeats();
  ASSERT_TRUE(log.Flush());

  const std::string sFile = vrxtest::ReadFile(sPath);
  for (int t = 0; t < THREADS; ++t) {
    for (int i = 0; i < LINES; i += 499) {
      EXPECT_NE(sFile.find("thread " + std::to_string(t) + " line " + std::to_string(i) + "\r\n"), std::string::npos)
          << t << " " << i;
    }
  }
  long long llStored = 0, llCounted = 0;
  const std::string sLine = std::string(kRepeated) + "\r\n";
  const std::string sCount = std::string(kRepeated) + " \xE2\x80\xA6 repeated ";
  for (size_t u = sFile.find(kRepeated); u != std::string::npos; u = sFile.find(kRepeated, u + 1)) {
    if (sFile.compare(u, sLine.size(), sLine) == 0) {
      ++llStored;
    } else if (sFile.compare(u, sCount.size(), sCount) == 0) {
      llCounted += std::atoll(sFile.c_str() + u + sCount.size());
    }
  }
  EXPECT_GT(llStored, 1);
  EXPECT_EQ(llStored + llCounted, static_cast<long long>(THREADS) * LINES);
}
