// Crash reports and fatal errors. Each fatal end runs in a death-test child
// ("threadsafe" style: the child re-runs the test from its start), which
// writes its reports under a unit root it shares with the parent; the parent
// then reads the crash log and the dated report file.
#include <gtest/gtest.h>

#include <regex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CrashReports.h"
#include "core/FunctionState.h"
#include "core/SimpleThread.h"
#include "core/Sticky.h"
#include "core/SystemActions.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

const char kApplication[] = "VRX Test App";
const char kVersion[] = "1.2.3";
const char kSharedRootVariable[] = "VRX_CRASH_TEST_ROOT";
const wchar_t kCrashLog[] = L"/etc/velmarix/data/VRX/Crashes.txt";
const wchar_t kRecordings[] = L"/media/sd1/VRX";

using vrxtest::ReadFile;
using vrxtest::ShellOutput;

bool FileExists(const std::string& sPath) {
  struct stat st;
  return stat(sPath.c_str(), &st) == 0;
}

// POSIX extended regular expression search; the groups matched go to
// *pvGroups (the whole match first) when it is given.
bool Search(const std::string& sText, const std::string& sPattern,
            std::vector<std::string>* pvGroups = nullptr) {
  regex_t re;
  if (regcomp(&re, sPattern.c_str(), REG_EXTENDED) != 0) {
    ADD_FAILURE() << "bad pattern " << sPattern;
    return false;
  }
  regmatch_t aMatches[10];
  bool bFound = regexec(&re, sText.c_str(), 10, aMatches, 0) == 0;
  if (bFound && pvGroups) {
    pvGroups->clear();
    for (const regmatch_t& m : aMatches) {
      if (m.rm_so < 0) break;
      pvGroups->push_back(sText.substr(m.rm_so, m.rm_eo - m.rm_so));
    }
  }
  regfree(&re);
  return bFound;
}

size_t CountOf(const std::string& sText, const std::string& sPiece) {
  size_t n = 0;
  for (size_t i = sText.find(sPiece); i != std::string::npos; i = sText.find(sPiece, i + 1)) ++n;
  return n;
}

// Writes each log line to standard error, where the death test's matcher
// sees it; optionally faults while logging.
class CStderrLogger : public ITextLogger {
 public:
  explicit CStderrLogger(int iFaultSignal = 0) : m_iFaultSignal(iFaultSignal) {}
  Severity GetLowestLoggerServerity() override { return Undefined; }
  void LogMessage(Severity eSeverity, const char* szMessage) override {
    std::string sFirstLine(szMessage, strcspn(szMessage, "\r\n"));
    fprintf(stderr, "LOGGED severity=%d: %s\n", static_cast<int>(eSeverity), sFirstLine.c_str());
    fflush(stderr);
    if (m_iFaultSignal) raise(m_iFaultSignal);
  }
  void LogMessageF(Severity eSeverity, const char* szFormat, ...) override {
    va_list args;
    va_start(args, szFormat);
    LogMessageV(eSeverity, szFormat, args);
    va_end(args);
  }
  void LogMessageV(Severity eSeverity, const char* szFormat, va_list args) override {
    char ac[512];
    vsnprintf(ac, sizeof(ac), szFormat, args);
    LogMessage(eSeverity, ac);
  }

 private:
  int m_iFaultSignal;
};

// Tells on standard error which programs it was asked to run.
class CStderrSystemActions : public vrxtest::CRecordingSystemActions {
 public:
  int ReplaceProcess(const std::vector<std::string>& vArgs) override {
    std::string sLine = "exec";
    for (const std::string& s : vArgs) sLine += " " + s;
    fprintf(stderr, "%s\n", sLine.c_str());
    fflush(stderr);
    return CRecordingSystemActions::ReplaceProcess(vArgs);
  }
};

// A write to a page that cannot be written: a real SIGSEGV.
[[noreturn]] void WriteToProtectedPage() {
  void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(p) = 1;
  abort();
}

// A traced thread that faults two functions deep.
class CFaultingThread : public CSimpleThread {
 public:
  int ThreadMain(void*) override {
    SetThreadCrashSignalStack();
    FUNC_STATE_ENTRY("Test::Outer");
    int iCounter = 1234567;
    FUNC_STATE_PARAM(iCounter);
    Fault();
    return 0;
  }
  static void Fault() {
    FUNC_STATE_ENTRY("Test::Fault");
    const char* szStage = "writing to a protected page";
    FUNC_STATE_PARAM(szStage);
    WriteToProtectedPage();
  }
};

// A traced thread that recurses until its stack is gone.
class COverflowingThread : public CSimpleThread {
 public:
  int ThreadMain(void*) override {
    SetThreadCrashSignalStack();
    return Recurse(1);
  }
  static __attribute__((noinline)) int Recurse(int iDepth) {
    FUNC_STATE_ENTRY("Test::Recurse");
    FUNC_STATE_PARAM(iDepth);
    volatile char acPad[256];
    acPad[iDepth % 256] = static_cast<char>(iDepth);
    if (iDepth == 0x7FFFFFFF) return acPad[0];
    return Recurse(iDepth + 1) + acPad[iDepth % 256];
  }
};

// A traced thread that waits with two entries open until the process ends.
class CWaitingThread : public CSimpleThread {
 public:
  explicit CWaitingThread(std::atomic<int>* piReady) : m_piReady(piReady) {}
  int ThreadMain(void*) override {
    SetThreadCrashSignalStack();
    FUNC_STATE_ENTRY("Test::Wait");
    const char* szStage = "waiting for the end";
    FUNC_STATE_PARAM(szStage);
    Inner();
    return 0;
  }
  void Inner() {
    FUNC_STATE_ENTRY("Test::WaitInner");
    ++*m_piReady;
    for (;;) pause();
  }

 private:
  std::atomic<int>* m_piReady;
};

// The argument vector of a program to run again after its crash.
char** RestartArguments() {
  static char s_szProgram[] = "/opt/vrx/mediaunit";
  static char s_szOption[] = "-trace";
  static char* s_apArgv[] = {s_szProgram, s_szOption, nullptr};
  return s_apArgv;
}

[[noreturn]] void WaitForTheEnd() {
  for (;;) pause();
}

class CrashReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (testing::internal::InDeathTestChild()) {
      // The child's own unit root is not needed: it writes where the parent
      // looks (and leaves nothing behind when it ends without cleaning up).
      const char* psz = getenv(kSharedRootVariable);
      m_sRoot = psz ? psz : "";
      vrxtest::RemoveTree(vrxtest::UnitRoot());
      mu::SetUnitRoot(m_sRoot);
    } else {
      m_pRoot.reset(new vrxtest::TempDir);
      m_sRoot = m_pRoot->Path();
      setenv(kSharedRootVariable, m_sRoot.c_str(), 1);
      ASSERT_TRUE(std::filesystem::create_directories(m_sRoot + "/etc/velmarix/data/VRX"));
    }
  }
  void TearDown() override {
    if (!testing::internal::InDeathTestChild()) unsetenv(kSharedRootVariable);
  }

  // Child side: the settings of a unit with a crash log and a recordings
  // folder (either may be left out).
  static void Configure(int iExitCode, bool bCrashLog = true, bool bRecordings = true) {
    SetPosixExceptionHandler(kApplication, kVersion,
                             bCrashLog ? mu::UnitPath(std::wstring(kCrashLog)).c_str() : L"", 0,
                             nullptr);
    SetPosixExceptionProcessExitCode(iExitCode);
    SetRootExceptionFilesFolder(bRecordings ? mu::UnitPath(std::wstring(kRecordings)).c_str() : L"");
  }

  std::string CrashLogPath() const { return m_sRoot + "/etc/velmarix/data/VRX/Crashes.txt"; }
  std::string RecordingsPath() const { return m_sRoot + "/media/sd1/VRX"; }

  // The paths of the regular files below a folder, relative to it.
  static std::vector<std::string> FilesBelow(const std::string& sFolder) {
    std::vector<std::string> v;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(sFolder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) v.push_back(std::filesystem::relative(it->path(), sFolder).string());
    }
    return v;
  }

  // Checks the report's header and that the one dated file holds the same
  // report under the folders and name that `date` gives for its time.
  void ExpectReportWithDatedFile(const std::string& sReport, const std::string& sReason) {
    std::vector<std::string> m;
    ASSERT_TRUE(Search(sReport,
                       "^VRX Test App 1\\.2\\.3 ([0-9]{4})/([0-9]{2})/([0-9]{2}) "
                       "([0-9]{2}:[0-9]{2}:[0-9]{2})\r\n([^\r]*)\r\n",
                       &m))
        << sReport;
    EXPECT_EQ(m[5], sReason);
    std::vector<std::string> vFiles = FilesBelow(RecordingsPath());
    ASSERT_EQ(vFiles.size(), 1u);
    EXPECT_EQ(ReadFile(RecordingsPath() + "/" + vFiles[0]), sReport);
    // The file is named from a clock reading taken just after the header's.
    const std::string sEpoch =
        ShellOutput("date -d '" + m[1] + "-" + m[2] + "-" + m[3] + " " + m[4] + "' +%s");
    std::vector<std::string> vExpected;
    for (int i = 0; i < 3; ++i)
      vExpected.push_back(ShellOutput("LC_ALL=C date -d @" + std::to_string(std::stoll(sEpoch) + i) +
                                      " '+%Y/%m %B/%d/Exception_%H_%M_%S.txt'"));
    EXPECT_TRUE(vFiles[0] == vExpected[0] || vFiles[0] == vExpected[1] || vFiles[0] == vExpected[2])
        << vFiles[0] << " vs " << vExpected[0];
  }

  std::unique_ptr<vrxtest::TempDir> m_pRoot;
  std::string m_sRoot;
};

TEST_F(CrashReportsTest, SegvInTracedThreadReportsItsChainAndEndsWithTheExitCode) {
  EXPECT_EXIT(
      {
        Configure(2);
        CFaultingThread thread;
        thread.StartThread("crasher", nullptr, nullptr);
        WaitForTheEnd();
      },
      testing::ExitedWithCode(2), "");

  std::string sReport = ReadFile(CrashLogPath());
  ExpectReportWithDatedFile(sReport, "Segmentation Violation");
  EXPECT_TRUE(Search(sReport,
                     "\r\nStack=0x[0-9a-f]+\r\n"
                     "Test::Fault szStage=\"writing to a protected page\"\r\n"
                     "Test::Outer iCounter=1,234,567\r\n"
                     "Posix Thread Main szThreadName=\"crasher\"[^\r]*\r\n"
                     "Backtrace:\r\n"))
      << sReport;
  // One report only, and a backtrace with frames.
  EXPECT_EQ(CountOf(sReport, "Segmentation Violation"), 1u);
  EXPECT_GT(std::count(sReport.begin(), sReport.end(), '\n'), 8);
}

TEST_F(CrashReportsTest, StackOverflowIsReported) {
  EXPECT_EXIT(
      {
        Configure(2);
        COverflowingThread thread;
        thread.StartThread("recursion", nullptr, nullptr);
        WaitForTheEnd();
      },
      testing::ExitedWithCode(2), "");

  std::string sReport = ReadFile(CrashLogPath());
  ExpectReportWithDatedFile(sReport, "Segmentation Violation");
  // The innermost calls come first and fill the report up to its size.
  EXPECT_TRUE(Search(sReport,
                     "\r\nStack=0x[0-9a-f]+\r\nTest::Recurse( iDepth=[0-9,]+)?\r\n"
                     "Test::Recurse iDepth=[0-9,]+\r\n"))
      << sReport.substr(0, 400);
  EXPECT_GT(sReport.size(), 30000u);
  EXPECT_LE(sReport.size(), 32767u);
}

TEST_F(CrashReportsTest, FaultInThreadWithoutEntriesStillGivesHeaderAndBacktrace) {
  EXPECT_EXIT(
      {
        Configure(9, true, false);
        std::thread thread([] {
          SetThreadCrashSignalStack();
          WriteToProtectedPage();
        });
        thread.join();
      },
      testing::ExitedWithCode(9), "");

  std::string sReport = ReadFile(CrashLogPath());
  EXPECT_TRUE(Search(sReport,
                     "^VRX Test App 1\\.2\\.3 [0-9/: ]{19}\r\n"
                     "Segmentation Violation\r\nStack=0x[0-9a-f]+\r\nBacktrace:\r\n"))
      << sReport;
  EXPECT_FALSE(FileExists(RecordingsPath()));
}

TEST_F(CrashReportsTest, FatalProgramStatePrintsEveryThreadWithAnOpenEntry) {
  EXPECT_EXIT(
      {
        Configure(5);
        std::atomic<int> iReady{0};
        CWaitingThread first(&iReady);
        CWaitingThread second(&iReady);
        first.StartThread("first", nullptr, nullptr);
        second.StartThread("second", nullptr, nullptr);
        // Registered, but without an open entry: counted, not listed.
        std::thread idle([] {
          GetAllocExVarsStorage();
          WaitForTheEnd();
        });
        idle.detach();
        while (iReady.load() < 2 || GetRegisteredThreadsCount() < 4) usleep(1000);
        FatalProgramState("Alarm was not reset on time");
      },
      testing::ExitedWithCode(5), "");

  std::string sReport = ReadFile(CrashLogPath());
  ExpectReportWithDatedFile(sReport, "Alarm was not reset on time");
  EXPECT_NE(sReport.find("VRX Test App 1.2.3: Application Threads (4)\r\n===============\r\n"),
            std::string::npos)
      << sReport;
  for (const char* szName : {"first", "second"}) {
    std::string sChain = std::string("policy=-?[0-9]+ priority=-?[0-9]+\r\nTest::WaitInner\r\nTest::Wait "
                                     "szStage=\"waiting for the end\"\r\nPosix Thread Main szThreadName=\"") +
                         szName + "\"[^\r]*\r\n===============\r\n";
    EXPECT_TRUE(Search(sReport, sChain)) << szName << "\n" << sReport;
  }
  // The reporting main thread is listed with the report's own entry; the
  // idle thread is not.
  EXPECT_EQ(CountOf(sReport, "\r\nThread 0x"), 3u);
  EXPECT_EQ(sReport.find("Backtrace:"), std::string::npos);
}

TEST_F(CrashReportsTest, FatalProgramErrorReachesEveryDestination) {
  // An earlier report stays in the crash log; the new one follows it.
  vrxtest::WriteFile(CrashLogPath(), "earlier report\r\n");
  EXPECT_EXIT(
      {
        static CStaticStickyImpl<CStderrLogger> s_logger;
        mu::g_ptlTextLogger = &s_logger;
        Configure(3);
        // The memory probes of the report touch no signal handler: an
        // unreadable parameter prints as such, and is no second fault.
        void* pUnmapped = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        FUNC_STATE_ENTRY("Test::TermSig");
        FUNC_STATE_PARAM(pUnmapped);
        FatalProgramError("Received termination signal");
      },
      testing::ExitedWithCode(3), "^LOGGED severity=3: VRX Test App 1\\.2\\.3 [0-9/: ]{19}\n");

  std::string sLog = ReadFile(CrashLogPath());
  ASSERT_EQ(sLog.compare(0, 16, "earlier report\r\n"), 0) << sLog;
  std::string sReport = sLog.substr(16);
  ExpectReportWithDatedFile(sReport, "Received termination signal");
  EXPECT_TRUE(Search(sReport, "\r\nStack=0x[0-9a-f]+\r\nTest::TermSig pUnmapped=\\(BAD\\)0x[0-9A-F]+\r\n"))
      << sReport;
}

TEST_F(CrashReportsTest, WithoutCrashLogAndFolderOnlyStdoutAndLogger) {
  EXPECT_EXIT(
      {
        static CStaticStickyImpl<CStderrLogger> s_logger;
        mu::g_ptlTextLogger = &s_logger;
        Configure(4, false, false);
        FatalProgramError("Received interrupt signal");
      },
      testing::ExitedWithCode(4), "LOGGED severity=3: VRX Test App");
  EXPECT_FALSE(FileExists(CrashLogPath()));
  EXPECT_FALSE(FileExists(RecordingsPath()));
}

// A fault inside the report (here: in the logger, before the crash log is
// written) ends the process at once with the exit code and no second report,
// whether it is the same signal again or another one.
class CrashReportsSecondFaultTest : public CrashReportsTest,
                                    public ::testing::WithParamInterface<int> {};

TEST_P(CrashReportsSecondFaultTest, EndsAtOnce) {
  EXPECT_EXIT(
      {
        static CStaticStickyImpl<CStderrLogger> s_logger(GetParam());
        mu::g_ptlTextLogger = &s_logger;
        Configure(6);
        CFaultingThread thread;
        thread.StartThread("crasher", nullptr, nullptr);
        WaitForTheEnd();
      },
      testing::ExitedWithCode(6), "^LOGGED severity=3: [^\n]*\n$");
  EXPECT_FALSE(FileExists(CrashLogPath()));
  EXPECT_FALSE(FileExists(RecordingsPath()));
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashReportsSecondFaultTest, ::testing::Values(SIGSEGV, SIGBUS, SIGABRT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

TEST_F(CrashReportsTest, RestartRunsTheProgramAgainThroughTheSeam) {
  EXPECT_EXIT(
      {
        static CStderrSystemActions s_actions;
        mu::SetSystemActions(&s_actions);
        Configure(2, false, false);
        SetPosixExceptionHandler(nullptr, nullptr, nullptr, 2, RestartArguments());
        EnableProgramRestart(true);
        FatalProgramError("restart me");
      },
      testing::ExitedWithCode(2), "^exec /opt/vrx/mediaunit -trace\n$");
}

struct SSignalAndMessage {
  int iSignal;
  const char* szName;
  const char* szMessage;
};

void PrintTo(const SSignalAndMessage& c, std::ostream* pOut) { *pOut << c.szName; }

class CrashReportsSignalTest : public CrashReportsTest,
                               public ::testing::WithParamInterface<SSignalAndMessage> {};

TEST_P(CrashReportsSignalTest, ReportNamesTheSignal) {
  EXPECT_EXIT(
      {
        Configure(7, true, false);
        raise(GetParam().iSignal);
        WaitForTheEnd();
      },
      testing::ExitedWithCode(7), "");
  std::vector<std::string> vm;
  ASSERT_TRUE(Search(ReadFile(CrashLogPath()), "^VRX Test App[^\r]*\r\n([^\r]*)\r\nStack=", &vm));
  EXPECT_EQ(vm[1], GetParam().szMessage);
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashReportsSignalTest,
                         ::testing::Values(SSignalAndMessage{SIGABRT, "SIGABRT", "Abort Signal"},
                                           SSignalAndMessage{SIGFPE, "SIGFPE", "Floating Point Error"},
                                           SSignalAndMessage{SIGILL, "SIGILL", "Illegal Instruction"},
                                           SSignalAndMessage{SIGBUS, "SIGBUS", "Bus Error"}),
                         [](const ::testing::TestParamInfo<SSignalAndMessage>& info) {
                           return std::string(info.param.szName);
                         });

// Two threads that fault at the same moment: the first reporter finishes,
// the other waits, and there is one report.
TEST_F(CrashReportsTest, SimultaneousFaultsGiveOneReport) {
  EXPECT_EXIT(
      {
        Configure(8, true, false);
        static std::atomic<bool> s_bGo{false};
        auto fault = [] {
          SetThreadCrashSignalStack();
          while (!s_bGo.load()) {
          }
          WriteToProtectedPage();
        };
        std::thread first(fault);
        std::thread second(fault);
        s_bGo.store(true);
        first.join();
        second.join();
      },
      testing::ExitedWithCode(8), "");
  std::string sReport = ReadFile(CrashLogPath());
  EXPECT_EQ(CountOf(sReport, "Segmentation Violation"), 1u) << sReport;
  EXPECT_EQ(CountOf(sReport, "VRX Test App"), 1u) << sReport;
}

TEST(CrashReports, ThreadSignalStackIsSetOnceAndGivenBackAtThreadEnd) {
  std::thread thread([] {
    stack_t stBefore;
    ASSERT_EQ(sigaltstack(nullptr, &stBefore), 0);
    ASSERT_TRUE(SetThreadCrashSignalStack());
    stack_t stOurs;
    ASSERT_EQ(sigaltstack(nullptr, &stOurs), 0);
    EXPECT_EQ(stOurs.ss_flags, 0);
    EXPECT_GE(stOurs.ss_size, 64u * 1024);
    EXPECT_TRUE(SetThreadCrashSignalStack());
    stack_t stAgain;
    ASSERT_EQ(sigaltstack(nullptr, &stAgain), 0);
    EXPECT_EQ(stAgain.ss_sp, stOurs.ss_sp);
  });
  thread.join();
}

TEST(CrashReports, BacktraceFitsItsBuffer) {
  char ac[4096];
  int iLen = Backtrace(ac, sizeof(ac));
  ASSERT_GT(iLen, 12);
  std::string s(ac, iLen);
  EXPECT_EQ(s.compare(0, 12, "Backtrace:\r\n"), 0);
  EXPECT_EQ(s.compare(s.size() - 2, 2, "\r\n"), 0);
  EXPECT_LE(std::count(s.begin(), s.end(), '\n'), 17);

  // Only what fits: the title needs 13 bytes with its terminator.
  EXPECT_EQ(Backtrace(ac, 12), 0);
  EXPECT_EQ(Backtrace(ac, 13), 12);
  EXPECT_EQ(Backtrace(ac, 0), 0);
}

TEST(CrashReports, ThreadsStateReportListsTheCallingThread) {
  FUNC_STATE_ENTRY("Test::Report");
  char ac[8192];
  int iLen = WriteThreadsStateReport(ac, sizeof(ac));
  ASSERT_GT(iLen, 0);
  std::string s(ac, iLen);
  EXPECT_NE(s.find(": Application Threads ("), std::string::npos) << s;
  EXPECT_NE(s.find("TSM::PASR\r\nTest::Report\r\n"), std::string::npos) << s;
  EXPECT_EQ(WriteThreadsStateReport(ac, 10), 0);
}

}  // namespace
