// The built mediaunit on a board with a power switch (hardware version 12)
// and the GPIO model of its root: switched on, it holds its power (pin 85);
// the switch turned off ends the unit with status 3 (shut down), the
// configured shutdown output port (port 0, pin 90) pulsed on the way out.
#include <gtest/gtest.h>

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
const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";

bool TraceHas(const std::string& sRoot, const std::string& sLine, size_t nFrom = 0) {
  const std::string s = vrxtest::ReadFile(sRoot + kTrace);
  return nFrom < s.size() && s.find(sLine + "\n", nFrom) != std::string::npos;
}

TEST(MediaUnitPowerEndToEnd, TheSwitchTurnedOffShutsTheUnitDownThroughItsShutdownPort) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const int iPort = vrxtest::FreeTcpPort();
  {
    CUnitRun run(sRoot, iPort, dir.File("out1.txt"), {"-hwver", "12"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(dir.File("out1.txt"));
    // Switched on at rest: the board holds its own power.
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return TraceHas(sRoot, "pin 85 1"); }, 60));
    (void)run.Terminate();
  }
  // Output port 0 becomes the shutdown port.
  ASSERT_TRUE(vrxtest::ReplaceInFile(sRoot + kParamsFile, {{"vrx:PowerIndex=\"-1\"", "vrx:PowerIndex=\"0\""}}))
      << vrxtest::ReadFile(sRoot + kParamsFile);

  const size_t nTrace = vrxtest::ReadFile(sRoot + kTrace).size();
  CUnitRun run(sRoot, iPort, dir.File("out2.txt"), {"-hwver", "12"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(dir.File("out2.txt"));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return TraceHas(sRoot, "pin 85 1", nTrace); }, 60));
  EXPECT_FALSE(TraceHas(sRoot, "pin 90 1", nTrace));
  {
    CGpioRegisterModel world(sRoot + kModel, "");
    ASSERT_TRUE(world.DriveInput(24, 0));
  }
  EXPECT_EQ(run.Wait(), 3) << vrxtest::ReadFile(dir.File("out2.txt"));
  EXPECT_TRUE(TraceHas(sRoot, "pin 90 1", nTrace)) << vrxtest::ReadFile(sRoot + kTrace).substr(nTrace);
}

}  // namespace
