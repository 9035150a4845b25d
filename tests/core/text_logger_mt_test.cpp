// The global text logger read by logging threads while it is installed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/TextLogger.h"
#include "support/core/scoped_test_logger.h"

namespace {

TEST(TextLoggerThreads, InstallingWhileOtherThreadsLog) {
  vrxtest::CScopedTestLogger logger(IBaseLogger::Status, vrxtest::CScopedTestLogger::InstallLater);
  std::atomic<bool> bStop{false};
  std::atomic<int> iSeen{0};
  std::vector<std::thread> v;
  for (int i = 0; i < 3; ++i)
    v.emplace_back([&] {
      while (!bStop.load()) {
        // The global is read once into a local, so the null check and the log call use the same
        // pointer even if the global changes between them.
        ITextLogger* p = mu::g_ptlTextLogger;
        if (p) {
          LogTextMessageF(p, IBaseLogger::Status, "line %d", 1);
          iSeen.fetch_add(1);
        }
        std::this_thread::yield();
      }
    });
  mu::g_ptlTextLogger = &logger;
  while (iSeen.load() < 30) std::this_thread::yield();
  bStop.store(true);
  // Joined before the global is cleared and the lines are counted: by then each counted call has
  // finished and no worker still holds the pointer.
  for (std::thread& t : v) t.join();
  mu::g_ptlTextLogger = nullptr;
  EXPECT_EQ(logger.Lines().size(), static_cast<size_t>(iSeen.load()));
}

}  // namespace
