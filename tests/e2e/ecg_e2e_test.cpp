// The running mediaunit of hardware version 4 on a temporary root, its ECG
// front-end the model playing a 72-a-minute ECG from scripts/ecg_signal.py:
// a monitor user starts the ECG Stream and the heart rate the unit finds goes
// to the day's events log as "ECG Heart Rate" events.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/distribution/distribution_test_support.h"
#include "support/e2e/admin_client.h"
#include "support/e2e/unit_commands.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace {

const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kSampleFile[] = "/etc/velmarix/data/VRX/ecg_samples.i24";
const char kRecordings[] = "/media/mmcblk0p1/vrx/Recordings";
const char kAddUserSteps[] =
    "login(pw)\n"
    "print(page(change_password(pw, 'n3w pass')))\n"
    "print(page(add_user('watcher', 'w4tch')))\n";

// The events logs' lines that tell a heart rate.
std::vector<std::string> HeartRateLines(const std::string& sRoot) {
  std::string sOut;
  (void)vrxtest::RunTool({"/usr/bin/grep", "-rh", "ECG Heart Rate", sRoot + kRecordings}, &sOut);
  return vrxtest::SplitLines(sOut);
}

TEST(MediaUnitECG, AMonitorStartsTheEcgAndItsHeartRateIsLogged) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  vrxtest::MakeParentFolders(sRoot + kSampleFile);
  ASSERT_EQ(vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/scripts/ecg_signal.py",
                              sRoot + kSampleFile, "--bpm", "72", "--seconds", "60"}),
            0);
  const int iPort = vrxtest::FreeTcpPort();
  const std::string sOutput = dir.File("out.txt");
  vrxtest::CUnitRun run(sRoot, iPort, sOutput, {"-hwver", "4", "-nousbroleio"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(sOutput);
  const int iDeviceID = std::atoi(vrxtest::AttributeValue(vrxtest::ReadFile(sRoot + kParamsFile), "vrx:DeviceID").c_str());

  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_START_STREAMING;
  command.m_eMediaType = SCT_ECG_STREAM;
  command.m_iDeviceID = iDeviceID;
  command.m_iIndex = 0;
  // A user of the unit's own, added on the administration pages.
  ASSERT_EQ(vrxtest::AdminClient(iPort, vrxtest::OneTimeAdminPassword(sRoot), "", kAddUserSteps), "main_menu\nusers\n");
  vrxtest::CMediaMonitor monitor;
  ASSERT_TRUE(monitor.Start(iPort, "watcher", "w4tch", {"@MSG=" + vrxtest::CommandChildren(command)}));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return !HeartRateLines(sRoot).empty(); }, 90))
      << vrxtest::ReadFile(sOutput);
  for (const std::string& sLine : HeartRateLines(sRoot)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(sLine, match, std::regex("Value=\"(\\d+)\""))) << sLine;
    EXPECT_NEAR(std::atoi(match[1].str().c_str()), 72, 1) << sLine;
  }
}

}  // namespace
