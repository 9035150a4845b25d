// The built mediaunit on a temporary root: a python3 monitor talks to it on
// 127.0.0.1, SIGTERM ends it with status 2 and a termination report, and
// the host's /etc and /proc are left as they were. A unit keeps its settings
// (0600 file, previous one in the .bak) and its identity across restarts,
// and reads its USB role from the pins of the GPIO model. "-trace" starts
// the codec engine's trace on standard output.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/AbsentLayers.h"
#include "core/XmlDocument.h"
#include "platform/GpioRegisterModel.h"
#include "records/CaptureDeviceCommand.h"
#include "records/SharedEnumerations.h"
#include "support/e2e/unit_commands.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace {

bool Exists(const char* sz) {
  struct stat st;
  return stat(sz, &st) == 0;
}

TEST(MediaUnitEndToEnd, MonitorTalksAndTerminationEndsWithStatusTwo) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const bool bEtcBefore = Exists("/etc/velmarix");
  const std::string sSwappiness = vrxtest::ReadFile("/proc/sys/vm/swappiness");
  const int iPort = vrxtest::FreeTcpPort();
  setenv("VRX_ROOT", sRoot.c_str(), 1);
  setenv("VRX_MESSAGING_PORT", std::to_string(iPort).c_str(), 1);
  const pid_t pid = vrxtest::SpawnWithOutput({VRX_MEDIAUNIT_PATH, "-nousbroleio"}, dir.File("out.txt"));
  unsetenv("VRX_ROOT");
  unsetenv("VRX_MESSAGING_PORT");
  ASSERT_GT(pid, 0);

  // The unit serves its port once it is up.
  vrxtest::CXmlMonitor monitor;
  bool bTalked = false;
  for (int i = 0; i < 600 && !bTalked; ++i) {
    // The log file is written right after the loop starts.
    if (vrxtest::ReadFile(sRoot + "/etc/velmarix/data/VRX/mediaunit.log").find("[Main Thread Loop]") !=
        std::string::npos) {
      if (!monitor.Started()) {
        ASSERT_TRUE(monitor.Start(iPort, "admin", "admin"));
      }
      bTalked = monitor.Received().find("vrx:") != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(bTalked) << vrxtest::ReadFile(dir.File("out.txt"));

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int iStatus = 0;
  ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(iStatus));
  EXPECT_EQ(WEXITSTATUS(iStatus), 2);
  EXPECT_NE(vrxtest::ReadFile(sRoot + "/etc/velmarix/data/VRX/Crashes.txt").find("Received termination signal"),
            std::string::npos);
  EXPECT_NE(vrxtest::ReadFile(sRoot + "/proc/mounts").find("debugfs"), std::string::npos);
  EXPECT_EQ(Exists("/etc/velmarix"), bEtcBefore);
  EXPECT_EQ(vrxtest::ReadFile("/proc/sys/vm/swappiness"), sSwappiness);
  // Each layer the unit lacks was named once on its console at start.
  const std::string sOut = vrxtest::ReadFile(dir.File("out.txt"));
  // Without "-trace" the codec engine's trace says nothing.
  EXPECT_EQ(sOut.find("main> pvrx"), std::string::npos);
  size_t nRows = 0;
  const SAbsentLayer* pRows = GetAbsentLayers(nRows);
  for (size_t i = 0; i < nRows; ++i) {
    const std::string sLine = std::string("Not in this unit: ") + pRows[i].szNullObject + " ";
    size_t nSeen = 0;
    for (size_t at = sOut.find(sLine); at != std::string::npos; at = sOut.find(sLine, at + 1)) ++nSeen;
    EXPECT_EQ(nSeen, 1u) << pRows[i].szNullObject;
  }
}

const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kLogFile[] = "/etc/velmarix/data/VRX/mediaunit.log";
const char kFactoryArea[] = "/etc/velmarix/platform/FactoryArea.otp";

int Mode(const std::string& sPath) {
  struct stat st;
  return stat(sPath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The monitor's text of a device-name command for the unit.
std::string RenameCommand(int iDeviceID, const std::wstring& wsName) {
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_SET_DEVICE_NAME;
  command.m_iDeviceID = iDeviceID;
  command.m_wsName = wsName;
  return vrxtest::CommandChildren(command);
}

using vrxtest::CUnitRun;

TEST(MediaUnitEndToEnd, KeepsItsSettingsAndIdentityAcrossRestartsAndReadsItsUSBRoleFromThePins) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const bool bEtcBefore = Exists("/etc/velmarix");
  {
    // The USB ID pin held low from outside: a host, its wire high by the pull-up.
    CGpioRegisterModel model(sRoot + "/var/lib/vrx-platform/gpio-registers.bin",
                             sRoot + "/var/lib/vrx-platform/gpio-trace.txt");
    ASSERT_TRUE(model.IsOpen());
    ASSERT_TRUE(model.DriveInput(89, 0));
  }
  const int iPort = vrxtest::FreeTcpPort();
  const std::string sFile = sRoot + kParamsFile;
  std::string sFactoryArea;
  std::string sHardwareID;
  int iDeviceID = 0;
  {
    CUnitRun run(sRoot, iPort, dir.File("out1.txt"));
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(dir.File("out1.txt"));

    const std::string sLog = vrxtest::ReadFile(sRoot + kLogFile);
    EXPECT_NE(sLog.find("Device USB Mode: ID=\"Host\" Wire=\"External\" Name=\"External Wireless/HDD/BT\""),
              std::string::npos)
        << sLog;
    EXPECT_NE(sLog.find("No parameters file"), std::string::npos) << sLog;

    EXPECT_EQ(Mode(sFile), 0600);
    EXPECT_EQ(Mode(sRoot + "/etc/velmarix/data/VRX"), 0700);
    std::string sLint;
    EXPECT_EQ(vrxtest::RunTool({"/usr/bin/xmllint", "--noout", sFile}, &sLint), 0) << sLint;
    const std::string sBefore = vrxtest::ReadFile(sFile);
    sHardwareID = vrxtest::AttributeValue(sBefore, "vrx:HardwareID");
    EXPECT_EQ(sHardwareID.size(), 16u) << sBefore;  // version 1: 16 hex digits
    iDeviceID = atoi(vrxtest::AttributeValue(sBefore, "vrx:DeviceID").c_str());
    EXPECT_GT(iDeviceID, 0);
    EXPECT_NE(sBefore.find(">Kestrel-1 Device " + std::to_string(iDeviceID) + "<"), std::string::npos);
    sFactoryArea = vrxtest::ReadFile(sRoot + kFactoryArea);
    EXPECT_EQ(sFactoryArea.size(), 1024u);

    // The first start wrote the file once: no backup of a half-made one.
    EXPECT_FALSE(Exists((sFile + ".bak").c_str()));

    // A monitor without an access table gets no settings changed.
    const std::string sCommand = RenameCommand(iDeviceID, L"Van 3");
    ASSERT_FALSE(sCommand.empty());
    vrxtest::CXmlMonitor monitor;
    ASSERT_TRUE(monitor.Start(iPort, "admin", "admin", {sCommand}));
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return monitor.Has("Device Command Rejected"); }, 60))
        << monitor.Received();
    EXPECT_EQ(vrxtest::ReadFile(sFile), sBefore);
    EXPECT_FALSE(Exists((sFile + ".bak").c_str()));

    EXPECT_EQ(run.Terminate(), 2);
  }
  {
    // The second start loads the file and keeps the identity the factory area gave.
    CUnitRun run(sRoot, iPort, dir.File("out2.txt"));
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(dir.File("out2.txt"));
    EXPECT_EQ(vrxtest::ReadFile(sRoot + kFactoryArea), sFactoryArea);
    const std::string sLog = vrxtest::ReadFile(sRoot + kLogFile);
    EXPECT_NE(sLog.find("Name=\"Kestrel-1 Device " + std::to_string(iDeviceID) + "\""), std::string::npos)
        << sLog;
    EXPECT_EQ(vrxtest::AttributeValue(vrxtest::ReadFile(sFile), "vrx:HardwareID"), sHardwareID);
    EXPECT_EQ(run.Terminate(), 2);
  }
  EXPECT_NE(vrxtest::ReadFile(sRoot + "/etc/velmarix/data/VRX/Crashes.txt").find("Received termination signal"),
            std::string::npos);
  EXPECT_EQ(Exists("/etc/velmarix"), bEtcBefore);
}

// "-trace" switches the codec engine's trace on: its "pvrx" mask says so
// once on standard output at start.
TEST(MediaUnitEndToEnd, TheTraceSwitchStartsTheCodecEnginesTrace) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sOut = dir.File("out.txt");
  CUnitRun run(sRoot, vrxtest::FreeTcpPort(), sOut, {"-nousbroleio", "-trace"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(sOut);
  EXPECT_EQ(run.Terminate(), 2);
  const std::string sText = vrxtest::ReadFile(sOut);
  const size_t nAt = sText.find("main> pvrx\n");
  ASSERT_NE(nAt, std::string::npos) << sText;
  EXPECT_EQ(sText.find("main> pvrx", nAt + 1), std::string::npos);
  // Printed at start, before the objects are made.
  EXPECT_LT(nAt, sText.find("[Main Thread Loop]"));
}

}  // namespace
