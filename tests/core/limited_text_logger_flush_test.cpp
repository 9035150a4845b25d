// The application log as a kill or a flood of junk finds it: repeats of a
// line counted once a second, the file written by jobs every interval and
// right after a Warning or Error line, and others' lines kept through ten
// minutes of junk from a few peers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "core/LimitedTextLogger.h"
#include "core/RepeatedLines.h"
#include "core/Scheduler.h"
#include "support/core/hand_clock.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

typedef CStaticStickyImpl<CLimitedTextLogger> CLogUnderTest;
typedef CStaticStickyImpl<CScheduler> CSchedulerUnderTest;

// The repeat seconds run on this clock.
std::atomic<long long> g_llNow{0};
long long TestNow() { return g_llNow.load(); }

size_t Count(const std::string& sText, const std::string& sWhat) {
  size_t n = 0;
  for (size_t u = sText.find(sWhat); u != std::string::npos; u = sText.find(sWhat, u + 1)) ++n;
  return n;
}

class LimitedTextLoggerFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    g_llNow = 5000000;
    m_sPath = m_Dir.File("mediaunit.log");
    ASSERT_TRUE(m_Log.Init(vrxtest::Wide(m_sPath).c_str(), 262144));
    m_Log.m_iLowestSeverity = 2;
    m_Log.SetClock(&TestNow);
  }
  void TearDown() override { m_Log.ReleaseResources(); }

  vrxtest::TempDir m_Dir;
  std::string m_sPath;
  CLogUnderTest m_Log;
};

}  // namespace

TEST(RepeatedLines, ALineRepeatedWithinASecondIsCountedAndTheCountStoredWhenItEnds) {
  CRepeatedLines repeats;
  std::vector<std::string> vSummaries;
  const std::string sLine = "Invalid message (1) from 10.0.0.7:5000";
  EXPECT_TRUE(repeats.Admit(sLine.data(), sLine.size(), 0, vSummaries));
  for (long long t = 1000; t < 1000000; t += 1000) EXPECT_FALSE(repeats.Admit(sLine.data(), sLine.size(), t, vSummaries));
  EXPECT_TRUE(vSummaries.empty());
  // Another line and another peer's are not repeats.
  const std::string sOther = "Invalid message (1) from 10.0.0.8:5000";
  EXPECT_TRUE(repeats.Admit(sOther.data(), sOther.size(), 500000, vSummaries));
  // The second is over: the count first, then the line opens a new second.
  EXPECT_TRUE(repeats.Admit(sLine.data(), sLine.size(), 1000000, vSummaries));
  ASSERT_EQ(vSummaries.size(), 1u);
  EXPECT_EQ(vSummaries[0], sLine + " \xE2\x80\xA6 repeated 999 times");
  vSummaries.clear();
  EXPECT_FALSE(repeats.Admit(sLine.data(), sLine.size(), 1500000, vSummaries));
  repeats.TakeEnded(1999999, vSummaries);
  EXPECT_TRUE(vSummaries.empty());
  repeats.TakeEnded(2000000, vSummaries);
  ASSERT_EQ(vSummaries.size(), 1u);
  EXPECT_EQ(vSummaries[0], sLine + " \xE2\x80\xA6 repeated 1 time");
  // Ended and counted: the next one is stored again.
  vSummaries.clear();
  EXPECT_TRUE(repeats.Admit(sLine.data(), sLine.size(), 2000001, vSummaries));
  EXPECT_TRUE(vSummaries.empty());

  // More different lines than slots: the one that goes takes its count along.
  CRepeatedLines many;
  vSummaries.clear();
  EXPECT_TRUE(many.Admit("first", 5, 0, vSummaries));
  EXPECT_FALSE(many.Admit("first", 5, 1, vSummaries));
  for (int i = 0; i < CRepeatedLines::SLOTS; ++i) {
    const std::string s = "line " + std::to_string(i);
    EXPECT_TRUE(many.Admit(s.data(), s.size(), 10 + i, vSummaries));
  }
  ASSERT_EQ(vSummaries.size(), 1u);
  EXPECT_EQ(vSummaries[0], "first \xE2\x80\xA6 repeated 1 time");
}

TEST_F(LimitedTextLoggerFlood, TenMinutesOfJunkFromAFewPeersKeepTheOtherLinesAndTheWarningIsWrittenAtOnce) {
  vrxtest::CHandClock clock;
  CSchedulerUnderTest scheduler(&clock);
  m_Log.SetStorageScheduler(&scheduler, 10000000);
  // Three peers that never logged in, each a bad datagram and a bad
  // compressed chunk every millisecond, the text and XML paths both.
  const char* aszPeers[] = {"127.0.0.1:40001", "127.0.0.1:40002", "127.0.0.1:40003"};
  bool bWarningOnDisk = false;
  for (long long llMs = 0; llMs < 600000; ++llMs) {
    g_llNow = 5000000 + llMs * 1000;
    for (const char* szPeer : aszPeers) {
      m_Log.LogMessageF(IBaseLogger::Warning, "Invalid datagram from %s", szPeer);
      m_Log.LogMessageF(IBaseLogger::Error, "Compressed chunk from %s could not be expanded", szPeer);
    }
    if (llMs == 300000) {
      m_Log.LogMessage(IBaseLogger::Warning, "Storage nearly full: 3 MiB left");
      // The prompt job runs at the next poll and writes it.
      (void)scheduler.Poll();
      bWarningOnDisk = vrxtest::ReadFile(m_sPath).find("Storage nearly full: 3 MiB left") != std::string::npos;
    }
    if (llMs % 1000 == 0) {
      clock.Advance(1000000);
      (void)scheduler.Poll();
    }
  }
  EXPECT_TRUE(bWarningOnDisk);
  (void)scheduler.Poll();
  const std::string sFile = vrxtest::ReadFile(m_sPath);
  EXPECT_LE(sFile.size(), 262144u);
  // Six lines of junk, two lines each a second: 7,200 lines in 10 minutes
  // instead of 3.6 million, and the file holds the last of them.
  EXPECT_GT(Count(sFile, "Invalid datagram from 127.0.0.1:40003 \xE2\x80\xA6 repeated 999 times"), 100u);
  // Each stored line of a peer is followed by the count of its second.
  const long long llStored = static_cast<long long>(Count(sFile, "Invalid datagram from 127.0.0.1:40001\r\n"));
  const long long llCounts =
      static_cast<long long>(Count(sFile, "Invalid datagram from 127.0.0.1:40001 \xE2\x80\xA6 repeated"));
  EXPECT_GT(llStored, 100);
  EXPECT_LE(std::llabs(llStored - llCounts), 1);
  m_Log.ReleaseResources();
}

TEST_F(LimitedTextLoggerFlood, TheFileIsWrittenEveryIntervalAndRightAfterAWarning) {
  vrxtest::CHandClock clock;
  CSchedulerUnderTest scheduler(&clock);
  m_Log.SetStorageScheduler(&scheduler, 10000000);
  // Below Warning: written by the periodic job only.
  m_Log.m_iLowestSeverity = 0;
  m_Log.LogMessage(IBaseLogger::Status, "status line");
  (void)scheduler.Poll();
  EXPECT_EQ(vrxtest::ReadFile(m_sPath), "");
  clock.Advance(10000000);
  (void)scheduler.Poll();
  EXPECT_NE(vrxtest::ReadFile(m_sPath).find("status line\r\n"), std::string::npos);
  // Again ten seconds later: the periodic job comes back.
  m_Log.LogMessage(IBaseLogger::Status, "second status line");
  clock.Advance(10000000);
  (void)scheduler.Poll();
  EXPECT_NE(vrxtest::ReadFile(m_sPath).find("second status line\r\n"), std::string::npos);
  // A Warning and an Error: one prompt job for both, run at once.
  m_Log.LogMessage(IBaseLogger::Warning, "a warning");
  m_Log.LogMessageF(IBaseLogger::Error, "an error %d", 7);
  EXPECT_EQ(scheduler.CountPresentPendingTasks(), 1);
  (void)scheduler.Poll();
  const std::string sFile = vrxtest::ReadFile(m_sPath);
  EXPECT_NE(sFile.find("a warning\r\nan error 7\r\n"), std::string::npos) << sFile;
  // Repeats ended while nothing else came: their count is written by the
  // next job.
  for (int i = 0; i < 5; ++i) m_Log.LogMessage(IBaseLogger::Status, "same");
  g_llNow += 1000000;
  clock.Advance(10000000);
  (void)scheduler.Poll();
  EXPECT_NE(vrxtest::ReadFile(m_sPath).find("same\r\nsame \xE2\x80\xA6 repeated 4 times\r\n"), std::string::npos);
  // Stopped: no job writes the file any more.
  m_Log.ReleaseResources();
  m_Log.LogMessage(IBaseLogger::Warning, "after the stop");
  clock.Advance(20000000);
  (void)scheduler.Poll();
  EXPECT_EQ(vrxtest::ReadFile(m_sPath).find("after the stop"), std::string::npos);
}
