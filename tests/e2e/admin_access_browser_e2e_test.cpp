// The running mediaunit's access-level forms in headless Chromium (the
// "access" scenario of tests/admin/admin_pages_browser.js), the unit on a
// temporary root in a network namespace of the test's own: each table's
// entry added, edited and deleted through its form; Allow Unlisted Users
// checked lets a python3 monitor with no password entry in and, unchecked,
// refuses it; a monitor's device-name command below its level gets "Device
// Command Rejected" until the browser's user-device entry raises it, and
// then renames the unit's device on the same connection.
#include <gtest/gtest.h>

#include <string>

#include "records/CaptureDeviceCommand.h"
#include "support/admin/admin_browser_run.h"
#include "support/e2e/admin_client.h"
#include "support/e2e/unit_commands.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"

namespace {

using namespace vrxtest;

const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kReceived[] = "Test Message Received";

const char kSetup[] =
    "login(pw)\n"
    "print(page(add_user('bob', 'b0b')), page(s.post(base + 'set_device', data={'devid': step, 'newpass1': 'd', 'newpass2': 'd'})))\n";

TEST(MediaUnitAccessBrowser, AccessFormsUnlistedUsersAndARaisedCommandInChromium) {
  const std::string sMissing = AdminBrowserMissing();
  if (!sMissing.empty()) GTEST_SKIP() << sMissing;
  TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sWhy = RunInPrivateNetwork([&] {
    const int iPort = FreeTcpPort();
    const std::string sOut = dir.File("out.txt");
    CUnitRun run(sRoot, iPort, sOut, {"-nousbroleio"});
    std::string sPassword;
    ASSERT_TRUE(ReadyForAdmin(run, 1, &sPassword));
    const std::string sDevice = AttributeValue(ReadFile(sRoot + kParamsFile), "vrx:DeviceID");
    ASSERT_GT(atoi(sDevice.c_str()), 0);
    ASSERT_EQ(AdminClient(iPort, sPassword, sDevice, kSetup), "users devices\n");
    const std::string sBase = "http://127.0.0.1:" + std::to_string(iPort) + "/admin/";
    const auto Browser = [&](const char* szStep) {
      return RunAdminPagesBrowser("access", sBase, sPassword,
                                  "\"step\": \"" + std::string(szStep) + "\", \"user\": \"bob\", \"device\": " + sDevice);
    };
    // The device cells: its ID and the name the unit gave its own device.
    const std::string sCells = "\"" + sDevice + "\",\"Kestrel-1 Device " + sDevice + "\"";
    EXPECT_EQ(Browser("forms"),
              "[[" + sCells + ",\"Active\"]]\n[[" + sCells + ",\"Advanced\"]]\nNo default device access entries found.\n"
              "[[\"bob\",\"Aware\"]]\n[[\"bob\",\"Location Aware\"]]\nNo default user access entries found.\n"
              "[[\"bob\"," + sCells + ",\"Passive\"]]\n[[\"bob\"," + sCells + ",\"Active\"]]\n"
              "No user device access entries found.\n"
              // the unlisted users' box, then checked with the default level chosen
              "false\ntrue Passive\ndialogs 0 images 0\n")
        << ReadFile(sOut).substr(0, 4000);

    SCaptureDeviceCommand rename;
    rename.m_eType = SCaptureDeviceCommand::CMD_SET_DEVICE_NAME;
    rename.m_iDeviceID = atoi(sDevice.c_str());
    rename.m_wsName = L"Van 9";
    const std::string sRename = CommandChildren(rename);
    {
      CXmlMonitor stranger;
      ASSERT_TRUE(stranger.Start(iPort, "stranger", "any"));
      EXPECT_TRUE(WaitUntil([&] { return stranger.Has("\"Set Monitor ID\""); }, 60)) << stranger.Received();
    }
    CXmlMonitor bob;
    ASSERT_TRUE(bob.Start(iPort, "bob", "b0b", {sRename, bob.Wait("raised"), sRename}));
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(bob.Received(), kReceived) == 1; }, 60)) << bob.Received();
    EXPECT_EQ(Occurrences(bob.Received(), "Device Command Rejected"), 1) << bob.Received();
    EXPECT_EQ(Browser("raise"), "[[\"bob\"," + sCells + ",\"Administrative\"]]\ndialogs 0 images 0\n") << ReadFile(sOut).substr(0, 4000);
    bob.Go("raised");
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(bob.Received(), kReceived) == 2; }, 60)) << bob.Received();
    EXPECT_EQ(Occurrences(bob.Received(), "Device Command Rejected"), 1) << bob.Received();
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(sRoot + kParamsFile).find(">Van 9<") != std::string::npos; }, 60));

    EXPECT_EQ(Browser("refuse"), "true\nfalse Passive\ndialogs 0 images 0\n") << ReadFile(sOut).substr(0, 4000);
    const auto Rejections = [&] {
      return Occurrences(ReadFile(sRoot + CUnitRun::kLogFile) + ReadFile(sOut), "User Rejection");
    };
    const int nBefore = Rejections();
    CXmlMonitor refused;
    ASSERT_TRUE(refused.Start(iPort, "stranger", "any"));
    EXPECT_TRUE(WaitUntil([&] { return Rejections() > nBefore; }, 60));
    EXPECT_FALSE(refused.Has("Set Monitor ID")) << refused.Received();
    EXPECT_EQ(run.Terminate(), 2);
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace
