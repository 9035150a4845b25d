// The main function in this process on the test root: the exit code that the
// administrative control sets decides the loop's end, the exit stages and
// whether the hardware watchdog is left armed (pin 48 low) or disabled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/AppAdminControl.h"
#include "app/MediaUnitMain.h"
#include "app/RevarazApplication.h"
#include "app/RevarazCaptureDevice.h"
#include "media/MediaWriter.h"
#include "media/RevarazAudioStream.h"
#include "media/VideoCapture.h"
#include "media/VideoEncode.h"
#include "media/VideoStream.h"
#include "media/VideoWrite.h"
#include "core/Scheduler.h"
#include "core/SimulatedMachine.h"
#include "core/SystemFunctions.h"
#include "core/UnitPaths.h"
#include "platform/GpioRegisterModel.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"

namespace {

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

void ExitLater(IScheduler*, void* pControl, int, bool&) {
  static_cast<CAppAdminControl*>(pControl)->SetInterest(DAC_INSTALLER, ACI_EXIT_PROGRAM, "test end");
}

struct SRun {
  int iExitCode = -1;
  std::vector<std::string> vStages;
  std::vector<std::string> vMachine;
  std::string sTrace;  // the GPIO trace written during the run
  int iEnableLevel = -1;  // the watchdog's enable pin after the run
  bool bMediaThreads = false;  // video, audio and media writer threads ran when the end was asked
};

// Whether the board's media threads run: "Video Stream", "Read HW Sound" and
// the media writer's two.
bool MediaThreadsRun(CRevarazApplication& app) {
  CRevarazCaptureDevice* pDevice = app.GetCaptureDevice();
  if (!pDevice || !pDevice->GetVideoStream() || !pDevice->GetAudioStream() || !pDevice->GetMediaWriter())
    return false;
  return vrxtest::WaitUntil(
      [&] {
        return !pDevice->GetVideoStream()->WaitForThreadEnd(0) && pDevice->GetAudioStream()->IsReaderRunning() &&
               !pDevice->GetMediaWriter()->GetLocalQueue().WaitForThread(0) &&
               !pDevice->GetMediaWriter()->GetRemoteQueue().WaitForThread(0);
      },
      30);
}

// Runs the main function in a child process, which it ends itself after a
// reset during programming; the stages come back through a pipe and go to
// the hooks' own stage function here. Returns the child's exit status (100
// if the main function returned).
int RunMainInChild(int argc, char** argv, const SMainHooks& hooks) {
  int afd[2];
  if (pipe2(afd, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(afd[0]);
    SMainHooks child = hooks;
    const int fd = afd[1];
    child.fnStage = [fd](const char* sz) {
      const std::string sLine = std::string(sz) + "\n";
      (void)!write(fd, sLine.data(), sLine.size());
    };
    (void)RunMediaUnit(argc, argv, child);
    _exit(100);
  }
  close(afd[1]);
  std::string sAll;
  char ac[512];
  ssize_t n;
  while ((n = read(afd[0], ac, sizeof(ac))) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) sAll.append(ac, static_cast<size_t>(n));
  close(afd[0]);
  int iStatus = 0;
  if (pid < 0 || waitpid(pid, &iStatus, 0) != pid || !WIFEXITED(iStatus)) return -1;
  for (const std::string& s : vrxtest::SplitLines(sAll)) hooks.fnStage(s.c_str());
  return WEXITSTATUS(iStatus);
}

SRun RunMain(int iInterest, bool bProgramming) {
  SRun run;
  const std::string sPort = std::to_string(vrxtest::FreeTcpPort());
  setenv("VRX_MESSAGING_PORT", sPort.c_str(), 1);
  mu::CSimulatedMachine machine(mu::GetUnitRoot());
  const size_t nBefore = machine.RecordedActions().size();
  const size_t nTraceBefore = vrxtest::ReadFile(CGpioRegisterModel::DefaultTracePath()).size();
  std::thread programmer;
  SMainHooks hooks;
  hooks.fnStage = [&](const char* sz) {
    if (run.vStages.empty() || run.vStages.back() != sz) run.vStages.push_back(sz);
  };
  hooks.fnStarted = [&](CRevarazApplication& app) {
    if (bProgramming) {
      // The upgrade's own thread asks for the reset while the loop sleeps.
      SetProgrammingState(true);
      CAppAdminControl* pControl = app.GetAppAdminControl();
      programmer = std::thread([pControl] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        pControl->SetInterest(DAC_INSTALLER, ACI_RESET_DEVICE, "Upgrade done");
      });
      return;
    }
    run.bMediaThreads = MediaThreadsRun(app);
    app.GetAppAdminControl()->SetInterest(DAC_DEVICE_OPERATIONS,
                                          static_cast<EAdminControllerInterest>(iInterest), "test");
    if (iInterest < 2 || iInterest > 5)
      (void)app.GetScheduler()->Schedule(300000, "test end", nullptr, ExitLater, nullptr,
                                         app.GetAppAdminControl(), 0);
  };
  char szName[] = "mediaunit";
  char szOption[] = "-nousbroleio";
  char* argv[] = {szName, szOption, nullptr};
  run.iExitCode = bProgramming ? RunMainInChild(2, argv, hooks) : RunMediaUnit(2, argv, hooks);
  if (programmer.joinable()) programmer.join();
  mu::SetSystemActions(&vrxtest::Recorder());
  const std::vector<std::string> vAll = machine.RecordedActions();
  run.vMachine.assign(vAll.begin() + static_cast<long>(std::min(nBefore, vAll.size())), vAll.end());
  const std::string sTrace = vrxtest::ReadFile(CGpioRegisterModel::DefaultTracePath());
  run.sTrace = sTrace.substr(std::min(nTraceBefore, sTrace.size()));
  CGpioRegisterModel model(CGpioRegisterModel::DefaultModelPath(), "");
  run.iEnableLevel = model.GetOutputLevel(48);
  return run;
}

TEST(MainLoop, ExitCodesGiveTheLoopAndExitStages) {
  struct {
    int iInterest;
    int iExitCode;
  } const cases[] = {{1, 4}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iInterest);
    const SRun run = RunMain(c.iInterest, false);
    EXPECT_EQ(run.iExitCode, c.iExitCode);
    // Every end below comes while the media threads run (and must end them).
    EXPECT_TRUE(run.bMediaThreads);
    for (const char* sz : {"print values to paths", "mount debugfs", "init VRX objects", "connect",
                           "main loop", "termination 1", "termination 2", "save logs",
                           "termination 3", "release application object", "delete timers set",
                           "end of main function before return"})
      EXPECT_TRUE(Has(run.vStages, sz)) << sz;
    // Holding (1) or vetoing (6) keeps the loop polling until the exit.
    if (c.iInterest == 1 || c.iInterest == 6) {
      EXPECT_TRUE(Has(run.vStages, "polling the scheduler"));
    }
    EXPECT_EQ(Has(run.vStages, "disable watchdog"), c.iExitCode != 2);
    EXPECT_FALSE(Has(run.vStages, "restart system with reboot API"));
    // The kernel-log monitor switched the console off and back on.
    EXPECT_EQ(run.vMachine, (std::vector<std::string>{"console off", "console on"}));
    // Enabled at start, pulsed; a reset leaves it armed, any other end disables it.
    const std::vector<std::string> vTrace = vrxtest::SplitLines(run.sTrace);
    EXPECT_TRUE(Has(vTrace, "pin 48 0"));
    EXPECT_TRUE(Has(vTrace, "pin 37 1"));
    EXPECT_EQ(Has(vTrace, "pin 48 1"), c.iExitCode != 2);
    EXPECT_EQ(run.iEnableLevel, c.iExitCode == 2 ? 0 : 1);
  }
  // The host was never touched: the debugfs mount went to the root's table.
  EXPECT_NE(vrxtest::ReadFile(mu::GetUnitRoot() + "/proc/mounts").find("debugfs"), std::string::npos);
}

// The objects are left running, so the process must end without returning
// (which would free the main function's own objects under their threads).
TEST(MainLoop, ResetAfterProgrammingRebootsDirectly) {
  const SRun run = RunMain(2, true);
  mu::g_bEnableFileSystemSync = true;  // programming clears it for the process
  SetProgrammingState(false);
  EXPECT_EQ(run.iExitCode, 2);
  EXPECT_TRUE(Has(run.vStages, "sleep for programming"));
  EXPECT_TRUE(Has(run.vStages, "restart system with reboot API"));
  EXPECT_FALSE(Has(run.vStages, "termination 2"));
  EXPECT_FALSE(Has(run.vStages, "save logs"));
  // Nothing is released after programming: the console stays off.
  EXPECT_EQ(run.vMachine, (std::vector<std::string>{"console off", "reboot"}));
  EXPECT_EQ(run.iEnableLevel, 0);
}

}  // namespace
