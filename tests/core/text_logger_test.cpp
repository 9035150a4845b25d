// The filtering log call and the global text logger.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/TextLogger.h"
#include "support/core/scoped_test_logger.h"

namespace {

using vrxtest::CScopedTestLogger;

TEST(TextLogger, LogTextMessageFiltersBySeverity) {
  // Keeps whatever it is offered: the filtering must be LogTextMessageF's.
  CScopedTestLogger logger(IBaseLogger::Warning, CScopedTestLogger::InstallLater);
  // A text that cannot be read: formatting it would fault.
  long lPage = sysconf(_SC_PAGESIZE);
  void* pNoAccess = mmap(nullptr, static_cast<size_t>(lPage), PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pNoAccess, MAP_FAILED);
  const char* szUnreadable = static_cast<const char*>(pNoAccess);

  LogTextMessageF(nullptr, IBaseLogger::Error, "%s", szUnreadable);
  LogTextMessageF(&logger, IBaseLogger::Status, "%s", szUnreadable);
  LogTextMessageF(&logger, IBaseLogger::Undefined, "%s", szUnreadable);
  EXPECT_TRUE(logger.Lines().empty());

  LogTextMessageF(&logger, IBaseLogger::Warning, "value=%d text=%s", 5, "abc");
  LogTextMessageF(&logger, IBaseLogger::Error, "(%d) %s", 2, "No such file");
  EXPECT_EQ(logger.Lines(),
            (std::vector<std::string>{"2 value=5 text=abc", "3 (2) No such file"}));
  munmap(pNoAccess, static_cast<size_t>(lPage));
}

TEST(TextLogger, GlobalLoggerReadsLikeAPointer) {
  ASSERT_EQ(static_cast<ITextLogger*>(mu::g_ptlTextLogger), nullptr);
  // Code that logs while none is installed skips the line.
  if (ITextLogger* p = mu::g_ptlTextLogger) p->LogMessage(IBaseLogger::Error, "lost");
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "skipped %d", 1);

  CScopedTestLogger logger(IBaseLogger::Status, CScopedTestLogger::InstallLater);
  mu::g_ptlTextLogger = &logger;
  EXPECT_TRUE(mu::g_ptlTextLogger);
  mu::g_ptlTextLogger->LogMessageF(IBaseLogger::Status, "n=%d", 7);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "w");
  mu::g_ptlTextLogger = nullptr;
  EXPECT_FALSE(mu::g_ptlTextLogger);
  EXPECT_EQ(logger.Lines(), (std::vector<std::string>{"1 n=7", "2 w"}));
}

// The tests' logger stands in for whatever logger it found, and puts that
// one back, not an empty global, when it goes.
TEST(TextLogger, ScopedTestLoggerPutsBackTheLoggerItFound) {
  ASSERT_EQ(static_cast<ITextLogger*>(mu::g_ptlTextLogger), nullptr);
  {
    CScopedTestLogger outer;
    EXPECT_EQ(static_cast<ITextLogger*>(mu::g_ptlTextLogger), &outer);
    {
      CScopedTestLogger inner(IBaseLogger::Error);
      EXPECT_EQ(static_cast<ITextLogger*>(mu::g_ptlTextLogger), &inner);
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "to %s", "inner");
      inner.Restore();
      EXPECT_EQ(static_cast<ITextLogger*>(mu::g_ptlTextLogger), &outer);
      inner.Install();
      EXPECT_EQ(inner.Lines(), (std::vector<std::string>{"3 to inner"}));
    }
    EXPECT_EQ(static_cast<ITextLogger*>(mu::g_ptlTextLogger), &outer);
    mu::g_ptlTextLogger->LogMessage(IBaseLogger::Status, "to outer");
    EXPECT_EQ(outer.Lines(), (std::vector<std::string>{"1 to outer"}));
  }
  EXPECT_EQ(static_cast<ITextLogger*>(mu::g_ptlTextLogger), nullptr);
}

}  // namespace
