// The built mediaunit on a temporary root and its board stand-ins: the
// hardware watchdog's pins in the GPIO model's trace (enable pin 48, pulse
// pin 37 of hardware version 1), and kernel lines written into the root's
// kmsg FIFO reaching mediaunit.log and, with the hardware reset switched on,
// a USB hub failure ending the unit with a device reset (status 2).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/GpioRegisterModel.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CUnitRun;

const char kTrace[] = "/var/lib/vrx-platform/gpio-trace.txt";
const char kModel[] = "/var/lib/vrx-platform/gpio-registers.bin";
const char kKernelLog[] = "/proc/kmsg";
const char kMachine[] = "/var/log/machine-actions.log";
const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";

// One write into the unit's kernel log, as the kernel would add lines.
bool WriteKernelLog(const std::string& sRoot, const std::string& sText) {
  const int fd = open((sRoot + kKernelLog).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool bOk = write(fd, sText.data(), sText.size()) == static_cast<ssize_t>(sText.size());
  close(fd);
  return bOk;
}

// The lines of a file from a byte offset on.
std::vector<std::string> LinesFrom(const std::string& sPath, size_t nOffset) {
  const std::string s = vrxtest::ReadFile(sPath);
  return vrxtest::SplitLines(nOffset < s.size() ? s.substr(nOffset) : std::string());
}

size_t SizeOf(const std::string& sPath) { return vrxtest::ReadFile(sPath).size(); }

int Count(const std::vector<std::string>& v, const std::string& s) {
  int i = 0;
  for (const std::string& x : v) i += x == s;
  return i;
}

// The unit echoes every log line to its standard output at once; the log
// file gets them at its next flush (at the latest when the unit ends).
bool Has(const std::string& sPath, const std::string& sText) {
  return vrxtest::ReadFile(sPath).find(sText) != std::string::npos;
}

bool LogHas(const std::string& sRoot, const std::string& sText) {
  return vrxtest::ReadFile(sRoot + CUnitRun::kLogFile).find(sText) != std::string::npos;
}

// Some line of the log ends in the text.
bool LogHasLineEndingIn(const std::string& sRoot, const std::string& sEnd) {
  const std::string sLog = vrxtest::ReadFile(sRoot + CUnitRun::kLogFile);
  return sLog.find(sEnd + "\r\n") != std::string::npos || sLog.find(sEnd + "\n") != std::string::npos;
}

int EnableLevel(const std::string& sRoot) {
  CGpioRegisterModel model(sRoot + kModel, "");
  return model.GetOutputLevel(48);
}

TEST(MediaUnitBoardEndToEnd, KernelLinesReachTheLogAndAUsbHubFailureResetsTheUnit) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const int iPort = vrxtest::FreeTcpPort();
  // The factory defaults switch the hardware reset on: a first start writes
  // them, and the reset is switched off for the run that follows.
  {
    CUnitRun run(sRoot, iPort, dir.File("out0.txt"), {"-hwver", "1"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(dir.File("out0.txt"));
    (void)run.Terminate();
  }
  ASSERT_TRUE(vrxtest::ReplaceInFile(sRoot + kParamsFile,
                                     {{"<vrx:EnableHardwareReset>True</vrx:EnableHardwareReset>",
                                       "<vrx:EnableHardwareReset>False</vrx:EnableHardwareReset>"}}))
      << vrxtest::ReadFile(sRoot + kParamsFile);
  {
    CUnitRun run(sRoot, iPort, dir.File("out1.txt"), {"-hwver", "1"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(dir.File("out1.txt"));
    struct stat st = {};
    ASSERT_EQ(stat((sRoot + kKernelLog).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    ASSERT_TRUE(WriteKernelLog(sRoot,
                               "<4>e2e warning: usb 1-1 reset\n<6>e2e information\n<7>e2e debug\n<4\n"
                               "<3>usb 1-1: hub_port_status failed (err = -71)\n"));
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(dir.File("out1.txt"), "hub_port_status failed"); }, 60));
    // The next line is read too: the hub failure did not end the unit while
    // the hardware reset is off.
    ASSERT_TRUE(WriteKernelLog(sRoot, "<4>e2e second line"));
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(dir.File("out1.txt"), "e2e second line"); }, 60));
    EXPECT_EQ(run.Terminate(), 2);
    EXPECT_TRUE(LogHas(sRoot, "e2e second line"));
    EXPECT_TRUE(LogHas(sRoot, "e2e warning: usb 1-1 reset"));
    EXPECT_FALSE(LogHas(sRoot, "<4>e2e"));
    EXPECT_FALSE(LogHas(sRoot, "e2e information"));
    EXPECT_FALSE(LogHas(sRoot, "e2e debug"));
    EXPECT_TRUE(LogHasLineEndingIn(sRoot, "<4"));
    EXPECT_FALSE(LogHas(sRoot, "USB hub appears to be stuck"));
  }

  // The hardware reset switched on in the parameters file.
  ASSERT_TRUE(vrxtest::ReplaceInFile(sRoot + kParamsFile,
                                     {{"<vrx:EnableHardwareReset>False</vrx:EnableHardwareReset>",
                                       "<vrx:EnableHardwareReset>True</vrx:EnableHardwareReset>"}}))
      << vrxtest::ReadFile(sRoot + kParamsFile);

  const size_t nMachine = SizeOf(sRoot + kMachine);
  const size_t nTrace = SizeOf(sRoot + kTrace);
  CUnitRun run(sRoot, iPort, dir.File("out2.txt"), {"-hwver", "1"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(3)) << vrxtest::ReadFile(dir.File("out2.txt"));
  ASSERT_TRUE(WriteKernelLog(sRoot, "<3>usb 2-1: hub_port_status failed (err = -71)\n"));
  EXPECT_EQ(run.Wait(), 2) << vrxtest::ReadFile(dir.File("out2.txt"));
  EXPECT_TRUE(LogHas(sRoot, "USB hub appears to be stuck"));
  // The monitor switched the console off, and on when the unit let it go.
  std::vector<std::string> vConsole;
  for (const std::string& s : LinesFrom(sRoot + kMachine, nMachine))
    if (s.rfind("console", 0) == 0) vConsole.push_back(s);
  EXPECT_EQ(vConsole, (std::vector<std::string>{"console off", "console on"}));
  // The hardware watchdog stays armed through the reset.
  const std::vector<std::string> vTrace = LinesFrom(sRoot + kTrace, nTrace);
  EXPECT_GE(Count(vTrace, "pin 48 0"), 1);
  EXPECT_EQ(Count(vTrace, "pin 48 1"), 0);
  EXPECT_EQ(EnableLevel(sRoot), 0);
}

TEST(MediaUnitBoardEndToEnd, TheWatchdogIsEnabledAndPulsedEveryHalfSecondAndDebugDisablesIt) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const int iPort = vrxtest::FreeTcpPort();
  {
    const auto tStart = std::chrono::steady_clock::now();
    CUnitRun run(sRoot, iPort, dir.File("out1.txt"), {"-hwver", "1"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(dir.File("out1.txt"));
    const int kPulses = 8;
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return Count(LinesFrom(sRoot + kTrace, 0), "pin 37 1") >= kPulses; }, 60));
    const std::vector<std::string> vTrace = LinesFrom(sRoot + kTrace, 0);
    const long long llElapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
    // Enabled once, never disabled.
    EXPECT_EQ(Count(vTrace, "pin 48 0"), 1);
    EXPECT_EQ(Count(vTrace, "pin 48 1"), 0);
    EXPECT_EQ(EnableLevel(sRoot), 0);
    // The pulse pin starts low and alternates.
    std::vector<std::string> vPulse;
    for (const std::string& s : vTrace)
      if (s == "pin 37 0" || s == "pin 37 1") vPulse.push_back(s);
    ASSERT_GE(vPulse.size(), 2u * kPulses);
    for (size_t n = 0; n < vPulse.size(); ++n) EXPECT_EQ(vPulse[n], n % 2 == 0 ? "pin 37 0" : "pin 37 1") << n;
    // No faster than one pulse every half second (slowness only makes fewer).
    EXPECT_LE(Count(vTrace, "pin 37 1"), llElapsedMs / 500 + 2) << llElapsedMs << " ms";
    EXPECT_EQ(run.Terminate(), 2);
  }
  // The unit ended without its exit path: the watchdog was left armed.
  EXPECT_EQ(EnableLevel(sRoot), 0);

  const size_t nTrace = SizeOf(sRoot + kTrace);
  CUnitRun run(sRoot, iPort, dir.File("out2.txt"), {"-hwver", "1", "-debug"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(dir.File("out2.txt"));
  // A kernel line read back shows the loop has run a while.
  ASSERT_TRUE(WriteKernelLog(sRoot, "<4>e2e debug run\n"));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(dir.File("out2.txt"), "e2e debug run"); }, 60));
  const std::vector<std::string> vTrace = LinesFrom(sRoot + kTrace, nTrace);
  // Enabled by the construction, disabled at once; only the construction's pulse.
  EXPECT_EQ(Count(vTrace, "pin 48 0"), 1);
  EXPECT_EQ(Count(vTrace, "pin 48 1"), 1);
  EXPECT_EQ(Count(vTrace, "pin 37 1"), 1);
  EXPECT_EQ(EnableLevel(sRoot), 1);
  EXPECT_EQ(run.Terminate(), 2);
}

}  // namespace
