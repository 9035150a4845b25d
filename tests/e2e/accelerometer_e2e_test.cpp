// The running mediaunit on a temporary root that holds the sensors' model
// (scripts/i2c_sensors_model.py): start-up finds the accelerometer, arms
// wake-on-motion from the saved parameters file around the model's resting
// Z, and once the model tilts the unit past the threshold the chip's
// interrupt is latched and "rerun accelerometer" arms again around the new
// rest, 3 to 5 s after the interrupt (read back from the register files);
// the settings page under "/DeviceInterface/" shows the armed axis and
// threshold, and another site's form is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e/admin_client.h"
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

// The model on the root (still, or tilted to a pitch after a delay), ended
// with the test or on Stop.
class CSensorsModel {
 public:
  CSensorsModel(const std::string& sRoot, const std::string& sLog, const std::vector<std::string>& vExtra) {
    std::vector<std::string> vArgs = {"/usr/bin/python3", std::string(vrxtest::SourceDir()) + "/scripts/i2c_sensors_model.py",
                                      "--root", sRoot, "--noise", "0"};
    vArgs.insert(vArgs.end(), vExtra.begin(), vExtra.end());
    m_pid = vrxtest::SpawnWithOutput(vArgs, sLog);
  }
  ~CSensorsModel() { Stop(); }
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  bool Started() const { return m_pid > 0; }

 private:
  pid_t m_pid = -1;
};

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

}  // namespace
