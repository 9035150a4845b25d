// The global text logger read by logging threads while it is installed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/TextLogger.h"

namespace {

class CCountingLogger : public ITextLogger {
 public:
  Severity GetLowestLoggerServerity() override { return Status; }
  void LogMessage(IBaseLogger::Severity, const char*) override { m_iLines.fetch_add(1); }
  void LogMessageF(IBaseLogger::Severity, const char*, ...) override { m_iLines.fetch_add(1); }
  void LogMessageV(IBaseLogger::Severity, const char*, va_list) override { m_iLines.fetch_add(1); }
  std::atomic<int> m_iLines{0};
};

TEST(TextLoggerThreads, InstallingWhileOtherThreadsLog) {
  CStaticStickyImpl<CCountingLogger> logger;
  std::atomic<bool> bStop{false};
  std::atomic<int> iSeen{0};
  std::vector<std::thread> v;
  for (int i = 0; i < 3; ++i)
    v.emplace_back([&] {
      while (!bStop.load()) {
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
  for (std::thread& t : v) t.join();
  mu::g_ptlTextLogger = nullptr;
  EXPECT_EQ(logger.m_iLines.load(), iSeen.load());
}

}  // namespace
