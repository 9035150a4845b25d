// The daily debug log: lines collected in memory and written by jobs on the
// storage scheduler, the day's file (UTF-8 with a byte order mark, CR LF),
// the midnight job and the day boundary on a clock the test sets, an unset
// clock, clock changes, failing storage and a configuration change.
#include <gtest/gtest.h>

#include <string>

#include "core/DailyDebugLog.h"
#include "core/FileAccess.h"
#include "core/MultipleLoggers.h"
#include "core/XmlLogMessage.h"
#include "support/core/logging_test_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

const std::string g_sBOM = "\xEF\xBB\xBF";

typedef CStaticStickyImpl<CScheduler> CTestScheduler;

class DailyDebugLogTest : public testing::Test {
 protected:
  DailyDebugLogTest()
      : m_clock(vrxtest::LocalSeconds(2024, 3, 5, 12, 0, 0)),
        m_folders(m_dir.Path() + "/recordings"),
        m_scheduler(&m_schedulerClock) {
    EXPECT_TRUE(mu::CreateDir(vrxtest::Wide(m_folders.m_sRoot).c_str()));
    m_pLog = new AutoDeleteThreadObjectImpl<CDailyDebugLog>();
    m_pLog->AddRef();
    EXPECT_TRUE(m_pLog->SetBufferSize(16384));
  }
  ~DailyDebugLogTest() override {
    SetDailyDebugLogForTimeChange(nullptr);
    m_pLog->ReleaseResources();
    m_scheduler.AbortAll();
    m_pLog->Release();
  }

  // The log as the application sets it up: storage, scheduler, the midnight job.
  void StartWithScheduler() {
    m_pLog->SetRecConfig(&m_folders);
    m_pLog->SetStorageScheduler(&m_scheduler);
    m_pLog->ScheduleNextLogFlush(false);
  }
  void LogText(IBaseLogger::Severity eSeverity, const std::string& sLine) {
    m_pLog->LogMessage(eSeverity, sLine.c_str());
  }
  // Moves both clocks, the calendar and the scheduler's, and runs what is due.
  void Pass(long long llSeconds) {
    m_clock.Advance(llSeconds);
    m_schedulerClock.Advance(llSeconds * 1000000LL);
    m_scheduler.Poll();
  }
  bool MidnightJobPending() {
    return m_scheduler.FindTask(nullptr, CDailyDebugLog::TimeToSaveLog, m_pLog, 1);
  }
  std::string Day(int iYear, int iMonth, int iDay) {
    return vrxtest::ReadFile(m_folders.DayFile(iYear, iMonth, iDay));
  }

  vrxtest::TempDir m_dir;
  vrxtest::CSetWallClock m_clock;
  vrxtest::CTestRecordingFolders m_folders;
  vrxtest::CManualSchedulerClock m_schedulerClock;
  CTestScheduler m_scheduler;
  CDailyDebugLog* m_pLog;
};

}  // namespace

TEST_F(DailyDebugLogTest, LinesWaitForASaveAndAnErrorSavesAtOnce) {
  StartWithScheduler();
  m_pLog->m_iLowestSeverity = IBaseLogger::Warning;
  EXPECT_EQ(m_pLog->GetLowestLoggerServerity(), IBaseLogger::Warning);
  LogText(IBaseLogger::Status, "status is dropped");
  LogText(IBaseLogger::Warning, "warning is kept");
  m_scheduler.Poll();
  EXPECT_FALSE(mu::FileExists(m_folders.DayFile(2024, 3, 5).c_str()));
  EXPECT_EQ(m_scheduler.GetQueueLength(), 1);  // the midnight job only

  LogText(IBaseLogger::Error, "error saves");
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 1);
  m_scheduler.Poll();
  EXPECT_EQ(Day(2024, 3, 5), g_sBOM + "warning is kept\r\nerror saves\r\n");

  // Another day's lines are appended to the open file: one byte order mark.
  LogText(IBaseLogger::Warning, "more");
  m_pLog->ScheduleNextLogFlush(true);
  m_scheduler.Poll();
  EXPECT_EQ(Day(2024, 3, 5), g_sBOM + "warning is kept\r\nerror saves\r\nmore\r\n");
}

TEST_F(DailyDebugLogTest, ARingOverHalfFullSavesAtOnce) {
  // Warnings alone save only when more than half the ring is taken.
  ASSERT_TRUE(m_pLog->SetBufferSize(1024));
  StartWithScheduler();
  const std::string sHalf(510, 'h');  // with CR LF exactly half the ring
  LogText(IBaseLogger::Warning, sHalf);
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 0);
  LogText(IBaseLogger::Warning, "over");
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 1);
  LogText(IBaseLogger::Warning, "still over");
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 1) << "one save for the lot";
  m_scheduler.Poll();
  const std::string sSaved = g_sBOM + sHalf + "\r\nover\r\nstill over\r\n";
  EXPECT_EQ(Day(2024, 3, 5), sSaved);
  // The save emptied the ring and armed the next immediate save.
  LogText(IBaseLogger::Warning, "small");
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 0);
  const std::string sQuarter(400, 'q');
  LogText(IBaseLogger::Warning, sQuarter);  // 409 bytes taken
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 0);
  LogText(IBaseLogger::Warning, sQuarter);  // 811
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 1);
  m_scheduler.Poll();
  EXPECT_EQ(Day(2024, 3, 5), sSaved + "small\r\n" + sQuarter + "\r\n" + sQuarter + "\r\n");
}

TEST_F(DailyDebugLogTest, LineFormats) {
  StartWithScheduler();
  m_clock.Set(vrxtest::LocalSeconds(2024, 3, 5, 9, 8, 7));
  m_pLog->LogMessageF(IBaseLogger::Status, "formatted %d %s", 42, "caf\xc3\xa9");
  m_pLog->LogMessageF(IBaseLogger::Status, "%s", std::string(1022, 'k').c_str());
  m_pLog->LogMessageF(IBaseLogger::Status, "%s", std::string(1023, 'd').c_str());  // dropped
  m_pLog->LogMessageF(IBaseLogger::Status, "%s", "");                              // dropped
  CXMLLogMessage msg(L"Connection lost");
  msg.AddParameter(L"Host", std::wstring(L"10.0.0.1"));
  msg.AddParameter(L"Port", 80);
  msg.AddParameter(L"Password", std::wstring(L"hunter2"));
  msg.Send(m_pLog, IBaseLogger::Warning);
  m_pLog->AddText("raw", 3, false);
  m_pLog->AddText("raw line", 8, true);
  m_pLog->AddTextF("added %s", "text");
  m_pLog->m_iLowestSeverity = IBaseLogger::Error;
  m_pLog->AddTextF("%s", "no severity test");
  m_pLog->ScheduleNextLogFlush(true);
  m_scheduler.Poll();
  EXPECT_EQ(Day(2024, 3, 5), g_sBOM + "formatted 42 caf\xc3\xa9\r\n" + std::string(1022, 'k') +
                                 "\r\n09:08:07 Connection lost Host=\"10.0.0.1\" Port=\"80\" "
                                 "Password=\"********\"\r\nrawraw line\r\nadded text\r\nno severity test\r\n");
}

TEST_F(DailyDebugLogTest, MidnightClosesTheDayAndTheNextLineStartsTheNextFile) {
  int iTermCalls = 0;
  int iInitCalls = 0;
  m_pLog->SetTermLogCallback(
      [](ITextLogger* pLogger, void* pContext) {
        ++*static_cast<int*>(pContext);
        pLogger->LogMessage(IBaseLogger::Error, "end of day summary");
      },
      &iTermCalls);
  m_pLog->SetInitLogCallback([](ITextLogger*, void* pContext) { ++*static_cast<int*>(pContext); },
                             &iInitCalls);
  m_clock.Set(vrxtest::LocalSeconds(2024, 3, 5, 23, 59, 50));
  StartWithScheduler();
  LogText(IBaseLogger::Error, "before midnight");
  m_scheduler.Poll();
  LogText(IBaseLogger::Warning, "late line");

  // Due at 00:00:01: not a second earlier.
  Pass(10);
  EXPECT_TRUE(MidnightJobPending());
  EXPECT_EQ(iTermCalls, 0);
  Pass(1);
  EXPECT_EQ(iTermCalls, 1);
  EXPECT_EQ(iInitCalls, 1);
  EXPECT_EQ(Day(2024, 3, 5), g_sBOM + "before midnight\r\nlate line\r\nend of day summary\r\n");
  EXPECT_FALSE(mu::FileExists(m_folders.DayFile(2024, 3, 6).c_str()));

  LogText(IBaseLogger::Error, "after midnight");
  m_scheduler.Poll();
  EXPECT_EQ(Day(2024, 3, 6), g_sBOM + "after midnight\r\n");
  EXPECT_EQ(Day(2024, 3, 5), g_sBOM + "before midnight\r\nlate line\r\nend of day summary\r\n");

  // The next midnight job is a whole day later.
  EXPECT_TRUE(MidnightJobPending());
  Pass(86399);
  EXPECT_EQ(iTermCalls, 1);
  Pass(1);
  EXPECT_EQ(iTermCalls, 2);
  EXPECT_EQ(Day(2024, 3, 6), g_sBOM + "after midnight\r\nend of day summary\r\n");
}

TEST_F(DailyDebugLogTest, ClockChangesMoveTheDayAndTheMidnightJob) {
  SetDailyDebugLogForTimeChange(m_pLog);
  StartWithScheduler();  // 12:00:00: midnight in 12 h
  LogText(IBaseLogger::Error, "noon");
  m_scheduler.Poll();

  // The clock functions set the clock (through the recorder here) and tell
  // the log; the test's calendar clock shows the new time.
  m_clock.Set(vrxtest::LocalSeconds(2024, 7, 1, 23, 59, 0));
  vrxtest::Recorder().Clear();
  mu::SetCurrentLocalTimeComponents(mu::STimeComponents(2024, 7, 1, 23, 59, 0));
  EXPECT_FALSE(vrxtest::Recorder().Actions().empty());
  LogText(IBaseLogger::Warning, "after the clock was set");
  Pass(60);
  EXPECT_TRUE(MidnightJobPending());
  Pass(1);
  EXPECT_FALSE(Day(2024, 7, 1).empty());
  EXPECT_EQ(Day(2024, 7, 1), g_sBOM + "after the clock was set\r\n");
  EXPECT_EQ(Day(2024, 3, 5), g_sBOM + "noon\r\n");
}

TEST_F(DailyDebugLogTest, UnsetClockKeepsLinesUntilTheClockIsSet) {
  m_clock.Set(vrxtest::LocalSeconds(2000, 1, 1, 0, 0, 30));
  StartWithScheduler();
  EXPECT_FALSE(MidnightJobPending());  // no midnight while the clock is unset
  LogText(IBaseLogger::Error, "collected while unset");
  m_scheduler.Poll();
  LogText(IBaseLogger::Error, "still unset");
  m_scheduler.Poll();
  EXPECT_EQ(m_folders.m_iCalls.load(), 0);
  EXPECT_EQ(vrxtest::ShellOutput("find '" + m_folders.m_sRoot + "' -type f | wc -l"), "0");

  m_clock.Set(vrxtest::LocalSeconds(2024, 8, 9, 10, 11, 12));
  m_pLog->HandleClockChanged();
  EXPECT_TRUE(MidnightJobPending());
  LogText(IBaseLogger::Error, "clock set");
  m_scheduler.Poll();
  EXPECT_EQ(Day(2024, 8, 9), g_sBOM + "collected while unset\r\nstill unset\r\nclock set\r\n");
}

TEST_F(DailyDebugLogTest, StorageThatCannotBeMadeKeepsLinesAndStopsImmediateSaves) {
  ASSERT_TRUE(m_pLog->SetBufferSize(1024));
  m_folders.m_bFail = true;
  StartWithScheduler();
  LogText(IBaseLogger::Error, "first");
  m_scheduler.Poll();
  EXPECT_EQ(m_folders.m_iCalls.load(), 1);
  EXPECT_FALSE(m_pLog->SaveLog(false));
  EXPECT_EQ(m_folders.m_iCalls.load(), 2);
  // Immediate saves are off: errors and a full buffer schedule nothing.
  for (int i = 0; i < 200; ++i) LogText(IBaseLogger::Error, "line " + std::to_string(i));
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 0);
  EXPECT_EQ(m_folders.m_iCalls.load(), 2);

  // Once storage is back, a save writes what the buffer could hold, oldest
  // first; the rest was dropped.
  m_folders.m_bFail = false;
  EXPECT_TRUE(m_pLog->SaveLog(false));
  const std::string sFile = Day(2024, 3, 5);
  std::string sExpected = g_sBOM + "first\r\n";
  for (int i = 0; sExpected.size() + 7 + std::to_string(i).size() <= 3 + 1024; ++i)
    sExpected += "line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(sFile, sExpected);
  // Immediate saves work again.
  LogText(IBaseLogger::Error, "back");
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 1);
  m_scheduler.Poll();
  EXPECT_EQ(Day(2024, 3, 5), sExpected + "back\r\n");
}

TEST_F(DailyDebugLogTest, AFileThatFailsToOpenDoesNotMakeTheLogSaveWithoutEnd) {
  // The file layer reports the failed open through the global logger, which
  // reaches this log itself as an Error.
  CStaticStickyImpl<CMultipleLoggers> fanOut;
  fanOut.RegisterTextLogger(m_pLog);
  ITextLogger* pPrevious = mu::g_ptlTextLogger;
  mu::g_ptlTextLogger = &fanOut;
  StartWithScheduler();
  std::wstring wsRelative, wsFolder;
  ASSERT_TRUE(m_folders.CreateDirectoryForNewFile(1, mu::STimeComponents(2024, 3, 5, 0, 0, 0), 0, wsRelative,
                                                  wsFolder));
  ASSERT_TRUE(mu::CreateDir(vrxtest::Wide(m_folders.DayFile(2024, 3, 5)).c_str()));  // a folder in its place
  LogText(IBaseLogger::Error, "cannot be written");
  for (int i = 0; i < 5; ++i) m_scheduler.Poll();
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 0);
  EXPECT_FALSE(m_pLog->SaveLog(false));
  for (int i = 0; i < 5; ++i) m_scheduler.Poll();
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 0);
  // The failure was reported into the log itself, where it waited.
  ASSERT_TRUE(vrxtest::RemoveTree(m_folders.DayFile(2024, 3, 5)));
  EXPECT_TRUE(m_pLog->SaveLog(false));
  const std::string sFile = Day(2024, 3, 5);
  EXPECT_EQ(sFile.compare(0, 22, g_sBOM + "cannot be written\r\n"), 0) << sFile;
  EXPECT_NE(sFile.find("DebugLog_2024_03_05.txt: (21) Is a directory\r\n"), std::string::npos) << sFile;
  EXPECT_EQ(m_scheduler.GetQueueLength(), 1);  // the midnight job
  mu::g_ptlTextLogger = pPrevious;
  fanOut.UnregisterLoggers();
}

TEST_F(DailyDebugLogTest, ConfigurationChangeMovesTheFile) {
  StartWithScheduler();
  LogText(IBaseLogger::Error, "old place");
  m_scheduler.Poll();
  vrxtest::CTestRecordingFolders newPlace(m_dir.Path() + "/other");
  ASSERT_TRUE(mu::CreateDir(vrxtest::Wide(newPlace.m_sRoot).c_str()));
  m_pLog->SetRecConfig(&newPlace);
  LogText(IBaseLogger::Warning, "new place");
  m_pLog->HandleConfigurationChange();
  EXPECT_EQ(m_scheduler.CountPresentPendingTasks(), 1);
  m_scheduler.Poll();
  EXPECT_EQ(Day(2024, 3, 5), g_sBOM + "old place\r\n");
  EXPECT_EQ(vrxtest::ReadFile(newPlace.DayFile(2024, 3, 5)), g_sBOM + "new place\r\n");

  // Without a scheduler the change is made at once and says so (the Error
  // line is saved at once, to the file still open).
  m_pLog->SetStorageScheduler(nullptr);
  m_pLog->SetRecConfig(&m_folders);
  m_pLog->HandleConfigurationChange();
  EXPECT_EQ(vrxtest::ReadFile(newPlace.DayFile(2024, 3, 5)),
            g_sBOM + "new place\r\nDaily debug Log: configuration change, NULL storage scheduler!\r\n");
  LogText(IBaseLogger::Error, "back at the old place");
  EXPECT_EQ(Day(2024, 3, 5), g_sBOM + "old place\r\nback at the old place\r\n");
}

TEST_F(DailyDebugLogTest, WithoutASchedulerAnErrorSavesOnTheCallersThread) {
  m_pLog->SetRecConfig(&m_folders);
  m_pLog->ScheduleNextLogFlush(false);
  LogText(IBaseLogger::Warning, "kept");
  EXPECT_FALSE(mu::FileExists(m_folders.DayFile(2024, 3, 5).c_str()));
  LogText(IBaseLogger::Error, "saved now");
  EXPECT_EQ(Day(2024, 3, 5), g_sBOM + "kept\r\nsaved now\r\n");
  // Without storage nothing is written and the save says so.
  CStaticStickyImpl<CDailyDebugLog> bare;
  EXPECT_FALSE(bare.SaveLog(false));
}

TEST_F(DailyDebugLogTest, ReleaseTakesTheMidnightJobAway) {
  StartWithScheduler();
  EXPECT_TRUE(MidnightJobPending());
  LogText(IBaseLogger::Warning, "never written");
  m_pLog->ReleaseResources();
  EXPECT_FALSE(MidnightJobPending());
  // A released log takes lines and saves without harm.
  LogText(IBaseLogger::Error, "after release");
  EXPECT_FALSE(m_pLog->SaveLog(false));
  m_scheduler.Poll();
  EXPECT_FALSE(mu::FileExists(m_folders.DayFile(2024, 3, 5).c_str()));
}

TEST_F(DailyDebugLogTest, FanOutDeliversTextAndXmlLines) {
  StartWithScheduler();
  CStaticStickyImpl<CMultipleLoggers> fanOut;
  fanOut.RegisterTextLogger(m_pLog);
  fanOut.RegisterXMLLogger(m_pLog);
  m_pLog->m_iLowestSeverity = IBaseLogger::Warning;
  EXPECT_EQ(fanOut.GetLowestLoggerServerity(), IBaseLogger::Warning);
  fanOut.LogMessageF(IBaseLogger::Warning, "through %s", "the fan-out");
  fanOut.LogMessage(IBaseLogger::Status, "filtered by the log");
  CXMLLogMessage msg(L"xml line");
  msg.AddParameter(L"N", 1);
  msg.Send(&fanOut, IBaseLogger::Error);
  m_scheduler.Poll();
  EXPECT_EQ(Day(2024, 3, 5), g_sBOM + "through the fan-out\r\n12:00:00 xml line N=\"1\"\r\n");
  fanOut.UnregisterLoggers();
}

// Storage missing at midnight: the day-change save fails, but the midnight
// job must stay, or the day would never change again and every later line
// would be filed under the old date.
TEST_F(DailyDebugLogTest, AFailedMidnightSaveKeepsTheMidnightJob) {
  m_clock.Set(vrxtest::LocalSeconds(2024, 3, 5, 23, 59, 50));
  StartWithScheduler();
  LogText(IBaseLogger::Warning, "late line");
  m_folders.m_bFail = true;
  Pass(11);  // 00:00:01 of March 6th: the save fails
  EXPECT_FALSE(mu::FileExists(m_folders.DayFile(2024, 3, 5).c_str()));
  EXPECT_TRUE(MidnightJobPending());

  // Storage is back during the day: the next midnight writes the lines kept
  // so far, and the day after gets a file of its own.
  m_folders.m_bFail = false;
  LogText(IBaseLogger::Warning, "next day");
  Pass(86400);
  EXPECT_EQ(Day(2024, 3, 6), g_sBOM + "late line\r\nnext day\r\n");
  EXPECT_TRUE(MidnightJobPending());
  LogText(IBaseLogger::Error, "third day");
  m_scheduler.Poll();
  EXPECT_EQ(Day(2024, 3, 7), g_sBOM + "third day\r\n");
}
