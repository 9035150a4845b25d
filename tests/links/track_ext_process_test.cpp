// The external program tracker: output lines and the end handed on in
// order, refusals, and the termination steps on a hand-moved clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include "core/SystemFunctions.h"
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
  EXPECT_EQ(tracker.Terminate(false), CTrackExtProcess::TS_NOT_RUNNING);
  // The program got no input: it reads end of file at once.
  tracker.m_vEvents.clear();
  ASSERT_TRUE(tracker.StartTracking("stdin", {"/bin/sh", "-c", "read x; echo read=$?"}, false));
  EXPECT_EQ(tracker.m_vEvents, std::vector<std::string>({"read=1", "<end>"}));
}

TEST_F(TrackExtProcessTest, RefusedStarts) {
  CLinesTracker tracker;
  EXPECT_FALSE(tracker.StartTracking("none", {}, false));
  EXPECT_FALSE(tracker.StartTracking("missing", {m_Dir.File("no-such-program")}, false));
  // While a software upgrade is written nothing starts.
  mu::g_bEnableFileSystemSync.store(false);
  EXPECT_FALSE(tracker.StartTracking("sync off", {"/bin/true"}, false));
  EXPECT_FALSE(tracker.StartTracking("sync off", {"/bin/true"}, true));
  EXPECT_FALSE(CTrackExtProcess::RunAndForget("sync off", {"/bin/true"}));
  mu::g_bEnableFileSystemSync.store(true);
  EXPECT_TRUE(tracker.m_vEvents.empty());
  // A second start while one is tracked is refused and leaves it alone.
  bool bNested = true;
  tracker.m_fnOnLine = [&](const std::string&) { bNested = tracker.StartTracking("nested", {"/bin/true"}, false); };
  ASSERT_TRUE(tracker.StartTracking("outer", {"/bin/echo", "hi"}, false));
  EXPECT_FALSE(bNested);
  EXPECT_EQ(tracker.m_vEvents, std::vector<std::string>({"hi", "<end>"}));
}

TEST_F(TrackExtProcessTest, TerminationStepsSignalThenKillThenFail) {
  CHandClock clock;
  CLinesTracker tracker(&clock);
  g_bSuspectingProcessTerminationTroubles.store(false);
  std::vector<CTrackExtProcess::ETerminationState> vSteps;
  // A program that ignores SIGTERM; the steps run from its output line, on
  // the tracking thread, while it is still tracked.
  tracker.m_fnOnLine = [&](const std::string& sLine) {
    if (sLine != "ready") return;
    vSteps.push_back(tracker.Terminate(false));  // SIGTERM, ignored
    clock.Advance(CTrackExtProcess::TERMINATION_PERIOD_US - 1);
    vSteps.push_back(tracker.Terminate(false));  // SIGTERM again
    clock.Advance(1);
    vSteps.push_back(tracker.Terminate(false));  // SIGKILL
    clock.Advance(CTrackExtProcess::TERMINATION_PERIOD_US);
    // Not reaped yet: as far as the tracker knows it is still alive.
    vSteps.push_back(tracker.Terminate(false));
  };
  ASSERT_TRUE(tracker.StartTracking(
      "stubborn",
      {"/usr/bin/python3", "-c",
       "import signal,time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nprint('ready', flush=True)\n"
       "time.sleep(600)\nprint('not killed', flush=True)"},
      false));
  using T = CTrackExtProcess;
  EXPECT_EQ(vSteps, std::vector<T::ETerminationState>(
                        {T::TS_TERMINATING, T::TS_TERMINATING, T::TS_TERMINATING, T::TS_FAILED}));
  EXPECT_TRUE(g_bSuspectingProcessTerminationTroubles.load());
  EXPECT_EQ(tracker.m_vEvents, std::vector<std::string>({"ready", "<end>"}));
  g_bSuspectingProcessTerminationTroubles.store(false);
}

TEST_F(TrackExtProcessTest, SigtermEndsAnOrdinaryProgramAndAnInstantStepKills) {
  struct {
    bool bInstant;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    CLinesTracker tracker;
    tracker.m_fnOnLine = [&](const std::string& sLine) {
      if (sLine == "ready") {
        EXPECT_EQ(tracker.Terminate(c.bInstant), CTrackExtProcess::TS_TERMINATING);
      }
    };
    ASSERT_TRUE(tracker.StartTracking("sleeper", {"/bin/sh", "-c", "echo ready; exec sleep 600"}, false));
    EXPECT_EQ(tracker.m_vEvents, std::vector<std::string>({"ready", "<end>"})) << c.bInstant;
    EXPECT_EQ(tracker.Terminate(false), CTrackExtProcess::TS_NOT_RUNNING);
  }
}

TEST_F(TrackExtProcessTest, OwnThreadFollowsTheProgramToItsEnd) {
  vrxtest::CScopedTestLogger log;
  CLinesTracker tracker;
  ASSERT_TRUE(tracker.StartTracking("X", {"/bin/sh", "-c", "printf 'a\\r\\nb\\n'; exit 0"}, true));
  ASSERT_TRUE(tracker.WaitForProcess(60000));
  EXPECT_EQ(tracker.m_vEvents, std::vector<std::string>({"a", "b", "<end>"}));
  EXPECT_TRUE(log.Contains("X exited with exit code = 0"));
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
  EXPECT_TRUE(NoZombie());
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

}  // namespace
