// The running mediaunit on a temporary root that holds the sensors' model
// (scripts/i2c_sensors_model.py): start-up finds the accelerometer, arms
// wake-on-motion from the saved parameters file around the model's resting
// Z, and once the model tilts the unit past the threshold the chip's
// interrupt is latched and "rerun accelerometer" arms again around the new
// rest, 3 to 5 s after the interrupt (read back from the register files);
// the settings page under "/DeviceInterface/" shows the armed axis and
// threshold, and another site's form is refused. With motion estimation
// switched on in the parameters file the unit starts the estimator on both
// chips, and its "Motion Estimation" pages (read with python3-bs4) show the
// compass heading of the resting model.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sensors/sensor_pages.h"
#include "support/e2e/admin_client.h"
#include "support/e2e/sensors_model_run.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace {

const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kAccParams[] = "/etc/velmarix/data/VRX/AccelerometerParameters.xml";
const char kRegisters[] = "/sys/bus/i2c/devices/1-0019/";
const char kAddUserSteps[] =
    "login(pw)\n"
    "print(page(change_password(pw, 'n3w pass')))\n"
    "print(page(add_user('keeper', 'k33per')))\n";

bool Has(const std::string& s, const std::string& sPart) { return s.find(sPart) != std::string::npos; }

std::string Curl(int iPort, const std::string& sTarget, const std::vector<std::string>& vExtra = {}) {
  std::vector<std::string> vArgs = {"/usr/bin/curl", "-sS", "-i", "--max-time", "30", "--anyauth", "-u", "keeper:k33per"};
  vArgs.insert(vArgs.end(), vExtra.begin(), vExtra.end());
  vArgs.push_back("http://127.0.0.1:" + std::to_string(iPort) + sTarget);
  std::string sOut;
  (void)vrxtest::RunTool(vArgs, &sOut);
  const size_t nLast = sOut.rfind("HTTP/1.1 ");
  return nLast == std::string::npos ? sOut : sOut.substr(nLast);
}

using vrxtest::CSensorsModel;

int Register(const std::string& sRoot, const char* szName) {
  return static_cast<int>(strtol(vrxtest::ReadFile(sRoot + kRegisters + szName).c_str(), nullptr, 0));
}

TEST(AccelerometerEndToEnd, WakeOnMotionArmedAtStartUpAndAgainAfterAMove) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root"), sOut = dir.File("out.txt");
  const std::string sStillLog = dir.File("still.log"), sMovedLog = dir.File("moved.log");
  const int iPort = vrxtest::FreeTcpPort();
  vrxtest::MakeParentFolders(sRoot + kAccParams);
  // Z (axis 2), 4 x 15.6 mg either side of the rest.
  ASSERT_TRUE(vrxtest::WriteFile(sRoot + kAccParams, "<Parameters Axis='2' Threshold='4'/>"));
  std::unique_ptr<CSensorsModel> pStill(new CSensorsModel(sRoot, sStillLog, {}));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(vrxtest::ReadFile(sStillLog), "model ready"); }, 60));

  vrxtest::CUnitRun run(sRoot, iPort, sOut, {"-nousbroleio"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(sOut);
  EXPECT_TRUE(Has(vrxtest::ReadFile(sOut), "Found accelerometer by variables path: " + sRoot + "/sys/bus/i2c/devices/1-0019"));
  // Flat: Z is 1 g = 16384, (16384 >> 4) / 15.6 = 65.6.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Register(sRoot, "int2_ths") == 69; }, 60)) << vrxtest::ReadFile(sOut);
  EXPECT_EQ(61, Register(sRoot, "int1_ths"));
  EXPECT_EQ(0x10, Register(sRoot, "int1_cfg"));
  EXPECT_EQ(0x20, Register(sRoot, "int2_cfg"));
  EXPECT_EQ(103, Register(sRoot, "ctrl_reg1"));
  EXPECT_EQ(45, Register(sRoot, "ctrl_reg3"));
  EXPECT_EQ(128, Register(sRoot, "ctrl_reg4"));

  const std::string sID = vrxtest::AttributeValue(vrxtest::ReadFile(sRoot + kParamsFile), "vrx:DeviceID");
  ASSERT_EQ("main_menu\nusers\n", vrxtest::AdminClient(iPort, vrxtest::OneTimeAdminPassword(sRoot), "", kAddUserSteps));
  const std::string sBase = "/DeviceInterface/" + sID + "/Accelerometer";
  const std::string sPage = Curl(iPort, sBase + "/main_page");
  EXPECT_TRUE(Has(sPage, "HTTP/1.1 200 OK")) << sPage;
  EXPECT_TRUE(Has(sPage, "<option value='2' selected='true'>Z</option>")) << sPage;
  EXPECT_TRUE(Has(sPage, "name='thresh' value='4'")) << sPage;
  const std::string sRefused = Curl(iPort, sBase + "/set_acc_params",
                                    {"-H", "Origin: http://elsewhere.example", "--data", "axis=0&thresh=9"});
  EXPECT_TRUE(Has(sRefused, "Cross-site request refused")) << sRefused;
  EXPECT_EQ(0x10, Register(sRoot, "int1_cfg"));
  EXPECT_TRUE(Has(vrxtest::ReadFile(sRoot + kAccParams), "Axis='2'"));

  // The same registers, now tilted to 30 degrees: Z = 14189, current 56.
  pStill->Stop();
  CSensorsModel moved(sRoot, sMovedLog, {"--then-pitch", "30", "--then-after", "0.5"});
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(vrxtest::ReadFile(sMovedLog), "interrupt int1 0x50"); }, 60))
      << vrxtest::ReadFile(sMovedLog);
  const Clock::time_point interrupt = Clock::now();
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Register(sRoot, "int1_ths") == 52 && Register(sRoot, "int2_ths") == 60; }, 60))
      << vrxtest::ReadFile(sMovedLog);
  const double dSeconds = std::chrono::duration<double>(Clock::now() - interrupt).count();
  printf("armed again %.2f s after the interrupt\n", dSeconds);
  // The latch job looks every 2 s; the rerun follows 3 s later.
  EXPECT_GE(dSeconds, 2.9);
  EXPECT_TRUE(Has(vrxtest::ReadFile(sMovedLog), "cleared int1")) << vrxtest::ReadFile(sMovedLog);
  const std::string sLogs = vrxtest::ReadFile(sOut) + vrxtest::ReadFile(sRoot + vrxtest::CUnitRun::kLogFile);
  EXPECT_TRUE(Has(sLogs, "Accelerometer interrupt active: int1:0x50"));
}

// The reply's body as python3-bs4 reads it.
std::string BodyRows(const std::string& sReply) {
  const size_t nBody = sReply.find("\r\n\r\n");
  return sensortest::PageRows(nBody == std::string::npos ? sReply : sReply.substr(nBody + 4));
}

TEST(AccelerometerEndToEnd, MotionEstimationStartsOnBothChipsAndShowsItsPages) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root"), sModelLog = dir.File("model.log");
  const int iPort = vrxtest::FreeTcpPort();
  vrxtest::MakeParentFolders(sRoot + kAccParams);
  ASSERT_TRUE(vrxtest::WriteFile(sRoot + "/etc/velmarix/data/VRX/MagnetometerOffsets.txt", "0 0 0\n"));
  CSensorsModel model(sRoot, sModelLog, {"--centre", "0", "0", "0", "--radius", "1000"});
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(vrxtest::ReadFile(sModelLog), "model ready"); }, 60));
  {
    vrxtest::CUnitRun first(sRoot, iPort, dir.File("out0.txt"), {"-nousbroleio"});
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(first.WaitForLoop(1)) << vrxtest::ReadFile(dir.File("out0.txt"));
    (void)first.Terminate();
  }
  ASSERT_TRUE(vrxtest::ReplaceInFile(sRoot + kParamsFile, {{"<vrx:MotionEstimation vrx:Enable=\"False\"/>",
                                                            "<vrx:MotionEstimation vrx:Enable=\"True\"/>"}}))
      << vrxtest::ReadFile(sRoot + kParamsFile);
  const std::string sOut = dir.File("out1.txt");
  vrxtest::CUnitRun run(sRoot, iPort, sOut, {"-nousbroleio"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(sOut);
  const auto logs = [&] { return vrxtest::ReadFile(sOut) + vrxtest::ReadFile(sRoot + vrxtest::CUnitRun::kLogFile); };
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Has(logs(), "Starting motion estimation thread."); }, 60)) << logs();
  EXPECT_EQ("0xA0\n", vrxtest::ReadFile(sRoot + "/sys/bus/i2c/devices/1-000e/ctrl_reg2"));

  const std::string sID = vrxtest::AttributeValue(vrxtest::ReadFile(sRoot + kParamsFile), "vrx:DeviceID");
  ASSERT_EQ("main_menu\nusers\n", vrxtest::AdminClient(iPort, vrxtest::OneTimeAdminPassword(sRoot), "", kAddUserSteps));
  // The proxy matches an interface's name as written in the path, so the
  // name with its blank is reached by its number.
  std::string sBase, sReply;
  for (int i = 1; i <= 16 && sBase.empty(); ++i) {
    const std::string sTry = "/DeviceInterface/" + sID + "/" + std::to_string(i);
    if (Has(Curl(iPort, sTry + "/main_page"), "<title>Location Estimation</title>")) sBase = sTry;
  }
  ASSERT_FALSE(sBase.empty());
  // The still model rests inside the window: the thread has a heading.
  ASSERT_TRUE(vrxtest::WaitUntil(
      [&] {
        sReply = Curl(iPort, sBase + "/main_page");
        return Has(sReply, "<tr><td>Has compass angles</td><td>Yes</td></tr>");
      },
      60))
      << sReply;
  const std::string sRows = BodyRows(sReply);
  for (const char* szRow : {"Location Estimation\n", "Last GPS Location=No\n", "Calibrate estimation=Yes\n",
                            "Last compass angle=0\xC2\xB0\n", "Can estimate location=No\n", "Sent estimations=0\n"})
    EXPECT_TRUE(Has(sRows, szRow)) << szRow << " in\n" << sRows;
  const std::string sVelocities = Curl(iPort, sBase + "/velocities");
  EXPECT_TRUE(Has(sVelocities, "No velocities in the table.<br/>")) << sVelocities;
  EXPECT_TRUE(Has(BodyRows(Curl(iPort, sBase + "/angles")), "Angles\n"));
}

}  // namespace
