// The external program tracker: output lines and the end handed on in
// order, refusals, and the termination steps on a hand-moved clock; the
// command runner CSystem: its lines, limits and silence time-out.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include "core/SystemFunctions.h"
#include "links/process/ProcessLineSplitter.h"
#include "links/process/System.h"
#include "links/process/TrackExtProcess.h"
#include "support/core/scoped_test_logger.h"
#include "support/core/hand_clock.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CHandClock;

// Keeps what the tracker handed on; a hook may act on each line.
class CLinesTracker : public CTrackExtProcess {
 public:
  explicit CLinesTracker(ISchedulerClock* pClock = nullptr) : CTrackExtProcess(pClock) {}
  ~CLinesTracker() override { StopTracking(); }
  std::vector<std::string> m_vEvents;
  std::function<void(const std::string&)> m_fnOnLine;

 protected:
  void HandleProcessTextLine(const char* pText, int iLength) override {
    const std::string sLine(pText, static_cast<size_t>(iLength));
    m_vEvents.push_back(sLine);
    if (m_fnOnLine) m_fnOnLine(sLine);
  }
  void HandleEndOfProcess() override { m_vEvents.push_back("<end>"); }
};

// No child of this process is left unreaped.
bool NoZombie() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0;
}

class TrackExtProcessTest : public testing::Test {
 protected:
  TrackExtProcessTest() { vrxtest::Recorder().SetRunProgramsForReal(true); }
  ~TrackExtProcessTest() override { vrxtest::Recorder().SetRunProgramsForReal(false); }
  vrxtest::TempDir m_Dir;
};

// Output cut into pieces anywhere, also between CR and LF, gives the same
// lines.
TEST(ProcessLineSplitter, LinesWhateverThePieces) {
  struct {
    const char* szOutput;
    std::vector<std::string> vLines;
  } cases[] = {
      {"a\r\nb", {"a", "b"}},
      {"a\rb\nc\r\r\n\nd\r", {"a", "b", "c", "d"}},
      {"\r\n\n\r", {}},
      {"abcdefg\n", {"abc", "def", "g"}},  // cut at the limit of 3, nothing lost
      {"abc\r\nd", {"abc", "d"}},
  };
  for (const auto& c : cases) {
    const std::string sOutput = c.szOutput;
    for (size_t uPiece = 1; uPiece <= sOutput.size(); ++uPiece) {
      CProcessLineSplitter splitter(3);
      std::vector<std::string> vLines;
      const CProcessLineSplitter::FLine fnLine = [&](const char* p, int n) {
        vLines.emplace_back(p, static_cast<size_t>(n));
      };
      for (size_t u = 0; u < sOutput.size(); u += uPiece)
        splitter.Feed(sOutput.data() + u, std::min(uPiece, sOutput.size() - u), fnLine);
      splitter.Flush(fnLine);
      EXPECT_EQ(vLines, c.vLines) << testing::PrintToString(sOutput) << " in pieces of " << uPiece;
    }
  }
}

TEST_F(TrackExtProcessTest, LinesThenTheEndInTheCallingThread) {
  const std::string sLong(2100, 'x');
  CLinesTracker tracker;
  ASSERT_TRUE(tracker.StartTracking(
      "lines", {"/bin/sh", "-c", "printf 'one\\n\\r\\ntwo\\r\\n\\n%s\\nlast' " + sLong + "; exec 1>&-; sleep 0.2"},
      false));
  const std::vector<std::string> vExpected = {"one",
                                              "two",
                                              std::string(CTrackExtProcess::MAX_LINE, 'x'),
                                              std::string(CTrackExtProcess::MAX_LINE, 'x'),
                                              std::string(2100 - 2 * CTrackExtProcess::MAX_LINE, 'x'),
                                              "last",
                                              "<end>"};
  EXPECT_EQ(tracker.m_vEvents, vExpected);
  EXPECT_EQ(tracker.GetProcessID(), -1);
  EXPECT_FALSE(tracker.IsTracking());
  EXPECT_TRUE(tracker.WaitForProcess(0));
  EXPECT_EQ(tracker.GetStatus(), CTrackExtProcess::epsIdle);
  // The program got no input: it reads end of file at once.
  tracker.m_vEvents.clear();
  ASSERT_TRUE(tracker.StartTracking("stdin", {"/bin/sh", "-c", "read x; echo read=$?"}, false));
  EXPECT_EQ(tracker.m_vEvents, std::vector<std::string>({"read=1", "<end>"}));
}

TEST_F(TrackExtProcessTest, RefusedStarts) {
  vrxtest::CScopedTestLogger log;
  CLinesTracker tracker;
  EXPECT_FALSE(tracker.StartTracking("none", {}, false));
  EXPECT_FALSE(tracker.StartTracking("missing", {m_Dir.File("no-such-program")}, false));
  EXPECT_TRUE(log.Contains("Failed to launch " + m_Dir.File("no-such-program") + ". Error=2"));
  // While a software upgrade is written nothing starts.
  mu::g_bEnableFileSystemSync.store(false);
  EXPECT_FALSE(tracker.StartTracking("sync off", {"/bin/true"}, false));
  EXPECT_FALSE(tracker.StartTracking("sync off", {"/bin/true"}, true));
  EXPECT_FALSE(CTrackExtProcess::RunAndForget("sync off", {"/bin/true"}));
  mu::g_bEnableFileSystemSync.store(true);
  EXPECT_TRUE(log.Contains("Process tracking failure for sync off due to file system sync disabled."));
  EXPECT_TRUE(tracker.m_vEvents.empty());
  // A second start while one is tracked is refused and leaves it alone.
  bool bNested = true;
  tracker.m_fnOnLine = [&](const std::string&) { bNested = tracker.StartTracking("nested", {"/bin/true"}, false); };
  ASSERT_TRUE(tracker.StartTracking("outer", {"/bin/echo", "hi"}, false));
  EXPECT_FALSE(bNested);
  EXPECT_TRUE(log.Contains("Invalid status (1) when starting to track nested"));
  EXPECT_EQ(tracker.m_vEvents, std::vector<std::string>({"hi", "<end>"}));
  EXPECT_TRUE(NoZombie());
}

// A program that ignores SIGTERM and says so once it does.
const std::vector<std::string> kStubborn = {
    "/usr/bin/python3", "-c",
    "import signal,time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nprint('ready', flush=True)\n"
    "time.sleep(600)\nprint('not killed', flush=True)"};

TEST_F(TrackExtProcessTest, TerminationStepsFollowTheStatusTable) {
  vrxtest::CScopedTestLogger log;
  CHandClock clock;
  CLinesTracker tracker(&clock);
  g_bSuspectingProcessTerminationTroubles.store(false);
  using T = CTrackExtProcess;
  struct SStep {
    long long llAdvance;  // moved on the clock before the step
    bool bResult;
    T::EProcStatus eAfter;
    const char* szLog;  // a line the step logs, or null
  };
  const SStep aSteps[] = {
      {0, true, T::epsTerminating, "Terminating stubborn PID "},             // SIGTERM, ignored
      {T::TERMINATION_PERIOD_US - 1, true, T::epsTerminating, nullptr},       // too early
      {1, true, T::epsKilling, "stubborn termination timeout. Killing stubborn PID "},
      {T::TERMINATION_PERIOD_US - 1, true, T::epsKilling, nullptr},
      // Not reaped yet: as far as the tracker knows it is still alive.
      {1, false, T::epsFailure, "stubborn killing timeout -> Termination Failure."},
      {T::TERMINATION_PERIOD_US, false, T::epsFailure, nullptr},
  };
  std::vector<std::string> vFaults;
  // The steps run from its output line, on the tracking thread, while it is
  // still followed.
  tracker.m_fnOnLine = [&](const std::string& sLine) {
    if (sLine != "ready") return;
    EXPECT_EQ(tracker.GetStatus(), T::epsRunning);
    int iRow = 0;
    for (const SStep& step : aSteps) {
      clock.Advance(step.llAdvance);
      const size_t uBefore = log.Lines().size();
      if (tracker.Terminate(false) != step.bResult) vFaults.push_back("result of row " + std::to_string(iRow));
      if (tracker.GetStatus() != step.eAfter) vFaults.push_back("status after row " + std::to_string(iRow));
      if (step.szLog ? !log.Contains(step.szLog) : log.Lines().size() != uBefore)
        vFaults.push_back("log of row " + std::to_string(iRow));
      ++iRow;
    }
  };
  ASSERT_TRUE(tracker.StartTracking("stubborn", kStubborn, false));
  EXPECT_TRUE(vFaults.empty()) << ::testing::PrintToString(vFaults);
  EXPECT_TRUE(g_bSuspectingProcessTerminationTroubles.load());
  // The failure ended following; the killed program is reaped all the same.
  EXPECT_EQ(tracker.m_vEvents, std::vector<std::string>({"ready", "<end>"}));
  EXPECT_EQ(tracker.GetStatus(), T::epsIdle);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return log.Contains("stubborn exited with exit code = -1"); }));
  ASSERT_TRUE(vrxtest::WaitUntil([] { return NoZombie(); }));
  g_bSuspectingProcessTerminationTroubles.store(false);
  // An instant step on an idle tracker changes nothing.
  EXPECT_TRUE(tracker.Terminate(true));
  EXPECT_EQ(tracker.GetStatus(), T::epsIdle);
  EXPECT_FALSE(g_bSuspectingProcessTerminationTroubles.load());
}

TEST_F(TrackExtProcessTest, SigtermEndsAnOrdinaryProgramAlsoWhenInstant) {
  for (const bool bInstant : {false, true}) {
    vrxtest::CScopedTestLogger log;
    CLinesTracker tracker;
    tracker.m_fnOnLine = [&](const std::string& sLine) {
      if (sLine == "ready") {
        EXPECT_TRUE(tracker.Terminate(bInstant));
        EXPECT_EQ(tracker.GetStatus(), CTrackExtProcess::epsTerminating);
      }
    };
    ASSERT_TRUE(tracker.StartTracking("sleeper", {"/bin/sh", "-c", "echo ready; exec sleep 600"}, false));
    EXPECT_EQ(tracker.m_vEvents, std::vector<std::string>({"ready", "<end>"})) << bInstant;
    EXPECT_TRUE(log.Contains("Terminating sleeper PID ")) << bInstant;
    EXPECT_FALSE(log.Contains("Killing")) << bInstant;
    // SIGTERM ended it (exit code -1: a signal), and it was reaped.
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return log.Contains("sleeper exited with exit code = -1"); }));
    ASSERT_TRUE(vrxtest::WaitUntil([] { return NoZombie(); }));
    EXPECT_EQ(tracker.GetStatus(), CTrackExtProcess::epsIdle);
  }
}

TEST_F(TrackExtProcessTest, AnInstantStepStopsFollowingAndTheChildIsReapedLater) {
  vrxtest::CScopedTestLogger log;
  CLinesTracker tracker;
  int iPid = -1;
  tracker.m_fnOnLine = [&](const std::string& sLine) {
    if (sLine != "ready") return;
    iPid = tracker.GetProcessID();
    EXPECT_TRUE(tracker.Terminate(true));
  };
  // Following ends at once although the program ignores SIGTERM.
  ASSERT_TRUE(tracker.StartTracking("stubborn", kStubborn, false));
  EXPECT_EQ(tracker.m_vEvents, std::vector<std::string>({"ready", "<end>"}));
  EXPECT_EQ(tracker.GetStatus(), CTrackExtProcess::epsIdle);
  EXPECT_EQ(tracker.GetProcessID(), -1);
  ASSERT_GT(iPid, 0);
  EXPECT_EQ(kill(iPid, 0), 0) << "still alive";
  // The tracker is free for a new program meanwhile.
  ASSERT_TRUE(tracker.StartTracking("next", {"/bin/echo", "next"}, false));
  ASSERT_EQ(kill(iPid, SIGKILL), 0);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return log.Contains("stubborn exited with exit code = -1"); }));
  ASSERT_TRUE(vrxtest::WaitUntil([] { return NoZombie(); }));
}

TEST_F(TrackExtProcessTest, OwnThreadFollowsTheProgramToItsEnd) {
  vrxtest::CScopedTestLogger log;
  CLinesTracker tracker;
  ASSERT_TRUE(tracker.StartTracking("X", {"/bin/sh", "-c", "printf 'a\\r\\nb\\n'; exit 0"}, true));
  ASSERT_TRUE(tracker.WaitForProcess(60000));
  EXPECT_EQ(tracker.m_vEvents, std::vector<std::string>({"a", "b", "<end>"}));
  std::vector<std::string> vEndLines;
  for (const std::string& sLine : log.Lines())
    if (sLine.find("X ") != std::string::npos || sLine.find("Starting X") != std::string::npos)
      vEndLines.push_back(sLine);
  EXPECT_EQ(vEndLines, std::vector<std::string>(
                           {"2 Starting X", "2 X exited with exit code = 0", "2 X - No input."}));
  EXPECT_EQ(tracker.GetStatus(), CTrackExtProcess::epsIdle);
  EXPECT_EQ(tracker.GetProcessID(), -1);
  // Reusable: a second program on a new thread.
  ASSERT_TRUE(tracker.StartTracking("Y", {"/bin/sh", "-c", "exit 3"}, true));
  ASSERT_TRUE(tracker.WaitForProcess(60000));
  EXPECT_TRUE(log.Contains("Y exited with exit code = 3"));
  EXPECT_TRUE(NoZombie());
}

TEST_F(TrackExtProcessTest, DestroyingAFollowedTrackerEndsItsProgramAndThread) {
  auto pTracker = std::make_unique<CLinesTracker>();
  ASSERT_TRUE(pTracker->StartTracking("sleeper", {"/bin/sleep", "600"}, true));
  EXPECT_GT(pTracker->GetProcessID(), 0);
  pTracker.reset();  // returns once the thread is done with it
  // SIGTERM ends sleep; its own waiter reaps it.
  ASSERT_TRUE(vrxtest::WaitUntil([] { return NoZombie(); }));
}

TEST_F(TrackExtProcessTest, RunAndForgetLogsTheLinesAndDeletesItself) {
  vrxtest::CScopedTestLogger log;
  // A word is one argument: a shell's separator in it runs nothing.
  const std::string sFile = m_Dir.File("x");
  ASSERT_TRUE(CTrackExtProcess::RunAndForget("forgotten", {"/bin/echo", "a; touch " + sFile}));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return log.Contains("forgotten exited with exit code = 0"); }));
  EXPECT_TRUE(log.Contains("forgotten: a; touch " + sFile));
  struct stat st;
  EXPECT_NE(stat(sFile.c_str(), &st), 0);
  EXPECT_FALSE(CTrackExtProcess::RunAndForget("missing", {m_Dir.File("no-such-program")}));
  ASSERT_TRUE(vrxtest::WaitUntil([] { return NoZombie(); }));
}

TEST_F(TrackExtProcessTest, ResourcesReportCountsLaunchesAndTheLastError) {
  CLinesTracker tracker;
  char szReport[128];
  EXPECT_EQ(std::string(szReport, static_cast<size_t>(tracker.ResourcesReport(szReport, sizeof(szReport)))),
            "undefined process #Launches=0 LastError=0\r\n");
  ASSERT_TRUE(tracker.StartTracking("reported", {"/bin/true"}, false));
  EXPECT_FALSE(tracker.StartTracking("reported", {m_Dir.File("no-such-program")}, false));
  const std::string sReport(szReport, static_cast<size_t>(tracker.ResourcesReport(szReport, sizeof(szReport))));
  EXPECT_EQ(sReport.rfind("reported #Launches=1 LastError=", 0), 0u) << sReport;
  EXPECT_NE(sReport, "reported #Launches=1 LastError=0\r\n");
  EXPECT_EQ(tracker.ResourcesReport(szReport, 8), 7);  // cut to the buffer
}

// ---- CSystem ------------------------------------------------------------------------------------

// A clock whose waits take no real time: each one moves it by its length.
class CWaitMovesClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow.load(); }
  void WaitForEvent(CWinEvent&, long long llMicroseconds) override { m_llNow.fetch_add(llMicroseconds); }

 private:
  std::atomic<long long> m_llNow{0};
};

// Keeps each line with the clock's time when it was logged.
class CStampingLogger : public vrxtest::CScopedTestLogger {
 public:
  explicit CStampingLogger(ISchedulerClock& clock) : m_Clock(clock) {}
  void LogMessage(Severity eSeverity, const char* szMessage) override {
    {
      std::lock_guard<std::mutex> lock(m_mtxStamps);
      m_vStamped.emplace_back(m_Clock.GetMonotonicMicroseconds(), szMessage ? szMessage : "");
    }
    CScopedTestLogger::LogMessage(eSeverity, szMessage);
  }
  std::vector<std::pair<long long, std::string>> Stamped() {
    std::lock_guard<std::mutex> lock(m_mtxStamps);
    return m_vStamped;
  }

 private:
  ISchedulerClock& m_Clock;
  std::mutex m_mtxStamps;
  std::vector<std::pair<long long, std::string>> m_vStamped;
};

TEST_F(TrackExtProcessTest, CommandOutputLinesWithinTheLimit) {
  const std::string sLong(1500, 'y');
  struct SCase {
    std::vector<std::string> vArgs;
    size_t uMaxBytes;
    bool bResult;
    std::string sOutput;  // after "before|"
  } const kCases[] = {
      {{"/bin/sh", "-c", "printf 'a\\r\\n\\r\\nb\\rc\\n\\nd'; exit 4"}, 0, true, "a\r\nb\r\nc\r\nd\r\n"},
      {{"/bin/sh", "-c", "echo " + sLong}, 0, true,
       std::string(CSystem::MAX_LINE, 'y') + "\r\n" + std::string(1500 - CSystem::MAX_LINE, 'y') + "\r\n"},
      // Whole lines only; a command that would talk for ever is ended.
      {{"/usr/bin/yes", "abcd"}, 20, true, "abcd\r\nabcd\r\nabcd\r\n"},
      {{"/bin/sh", "-c", "echo " + sLong}, 1000, true, ""},
      // No input: a question reads end of file at once.
      {{"/bin/sh", "-c", "read x; echo read=$?"}, 0, true, "read=1\r\n"},
      {{m_Dir.File("no-such-program")}, 0, false, ""},
      {{}, 0, false, ""},
  };
  for (const SCase& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.vArgs));
    std::string sOutput = "before|";
    EXPECT_EQ(CSystem::ExecuteCommand(c.vArgs, sOutput, 3, c.uMaxBytes), c.bResult);
    EXPECT_EQ(sOutput, "before|" + c.sOutput);
    EXPECT_TRUE(NoZombie());
  }
}

TEST_F(TrackExtProcessTest, CommandWordsAreArgumentsNeverAShellLine) {
  vrxtest::CScopedTestLogger log;
  const std::string sFile = m_Dir.File("x");
  const std::string sWord = "a; touch " + sFile;
  CSystem command;
  command << "/bin/echo" << sWord;
  EXPECT_EQ(command.GetCommand(), "/bin/echo " + sWord + " ");
  std::string sOutput;
  EXPECT_TRUE(command.ExecuteCommand(sOutput, 10));
  EXPECT_EQ(sOutput, sWord + "\r\n");
  EXPECT_EQ(command.GetCommand(), "");  // cleared for the next one
  // Run to its end: true only for the status 0, and logged.
  command << "/bin/sh" << "-c" << "exit 0" << sWord;
  EXPECT_TRUE(command.ExecuteCommand());
  command << "/bin/sh" << "-c" << "exit 3";
  EXPECT_FALSE(command.ExecuteCommand());
  EXPECT_TRUE(log.Contains("bool CSystem::ExecuteCommand() - command = /bin/sh -c exit 0 " + sWord + "  returned 0"));
  EXPECT_TRUE(log.Contains("bool CSystem::ExecuteCommand() - command = /bin/sh -c exit 3  returned 3"));
  EXPECT_FALSE(command.ExecuteCommand());  // nothing to run
  struct stat st;
  EXPECT_NE(stat(sFile.c_str(), &st), 0);
  EXPECT_TRUE(NoZombie());
}

// A silent command: "Waiting" after 16 polls of 100 ms in a row (after the
// first 10 ms), the time-out once the silence passes it; then it is ended.
TEST_F(TrackExtProcessTest, SilentCommandTimesOutOnTheInjectedClock) {
  struct SCase {
    int iTimeoutSeconds;
    std::vector<std::pair<long long, std::string>> vLines;
  };
  const std::string sCommand = "/bin/sleep 600";
  const SCase kCases[] = {
      {3,
       {{1610000, "Waiting for \"" + sCommand + "\" (1)"}, {3110000, "Timeout waiting for \"" + sCommand + "\"."}}},
      {1, {{1110000, "Timeout waiting for \"" + sCommand + "\"."}}},
      {4,
       {{1610000, "Waiting for \"" + sCommand + "\" (1)"},
        {3210000, "Waiting for \"" + sCommand + "\" (2)"},
        {4110000, "Timeout waiting for \"" + sCommand + "\"."}}},
  };
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.iTimeoutSeconds);
    CWaitMovesClock clock;
    CStampingLogger log(clock);
    CSystem command(&clock);
    command << "/bin/sleep" << "600";
    std::string sOutput;
    EXPECT_TRUE(command.ExecuteCommand(sOutput, c.iTimeoutSeconds));
    EXPECT_EQ(sOutput, "");
    EXPECT_EQ(log.Stamped(), c.vLines);
    // Ended and reaped, not left for 600 s.
    EXPECT_TRUE(NoZombie());
  }
}

}  // namespace
