// The running mediaunit's monitoring pages with logged-in monitors, and a
// monitor's command against the access tables the pages edit: a monitor
// whose level for the unit's own device is below the command's gets
// "Device Command Rejected" and no change; once a user-device entry raises
// it, the same connection's command goes through and renames the device.
// The Connected Users page and the search list the logged-in users, a
// name with markup shown as text.
#include <gtest/gtest.h>

#include <string>

#include "records/CaptureDeviceCommand.h"
#include "support/e2e/admin_client.h"
#include "support/e2e/unit_commands.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::Occurrences;

const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";

const char kSteps[] =
    "login(pw)\n"
    "step, _, arg = step.partition(' ')\n"
    "if step == 'users':\n"
    "    print(page(add_user('bob', 'b0b')), page(add_user('<b>x</b>', 'x1')))\n"
    "    print(page(s.post(base + 'set_default_user_access_level', data={'username': 'bob', 'def_user_access_level': 'Aware'})))\n"
    "elif step == 'raise':\n"
    "    print(page(s.post(base + 'set_user_device_access_level', data={'username': 'bob', 'devid': arg, 'user_access_level': 'Administrative'})))\n"
    "elif step == 'listed':\n"
    "    r = s.get(base + 'connected_users')\n"
    "    rows = re.findall('<tr><td>([^<]*)</td><td>(.*?)</td><td>[^<]*bps</td><td>[^<]*bps</td></tr>', r.text)\n"
    "    print('<b>Total:</b> 2' in r.text, sorted(rows))\n"
    "    r = s.get(base + 'search', params={'text': arg})\n"
    "    shown = arg.replace('<', '&lt;').replace('>', '&gt;')\n"
    "    print('<H2>Connected Users</H2>' in r.text, '<td>127.0.0.1</td><td>' + shown + '</td>' in r.text, arg in r.text)\n";

TEST(MediaUnitAdminMonitoring, CommandRejectedUntilRaisedAndLoggedInUsersListed) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sOut = dir.File("out.txt");
  const int iPort = vrxtest::FreeTcpPort();
  vrxtest::CUnitRun run(sRoot, iPort, sOut, {"-nousbroleio"});
  std::string sPassword;
  ASSERT_TRUE(vrxtest::ReadyForAdmin(run, 1, &sPassword));
  const auto Client = [&](const std::string& sStep) { return vrxtest::AdminClient(iPort, sPassword, sStep, kSteps); };
  const int iDeviceID = atoi(vrxtest::AttributeValue(vrxtest::ReadFile(sRoot + kParamsFile), "vrx:DeviceID").c_str());
  ASSERT_GT(iDeviceID, 0);
  ASSERT_EQ(Client("users"), "users users\ndefault_user_access\n");

  SCaptureDeviceCommand rename;
  rename.m_eType = SCaptureDeviceCommand::CMD_SET_DEVICE_NAME;
  rename.m_iDeviceID = iDeviceID;
  rename.m_wsName = L"Van 7";
  const std::string sRename = vrxtest::CommandChildren(rename);
  ASSERT_FALSE(sRename.empty());

  vrxtest::CXmlMonitor bob;
  ASSERT_TRUE(bob.Start(iPort, "bob", "b0b", {sRename, bob.Wait("raised"), sRename}));
  // The markup travels escaped in the monitor's XML and is the name itself.
  vrxtest::CXmlMonitor marked;
  ASSERT_TRUE(marked.Start(iPort, "&lt;b&gt;x&lt;/b&gt;", "x1"));
  const char kReceived[] = "Test Message Received";
  // Aware is below the Administrative level a device name needs.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Occurrences(bob.Received(), kReceived) == 1; }, 60)) << bob.Received();
  EXPECT_EQ(Occurrences(bob.Received(), "Device Command Rejected"), 1) << bob.Received();
  EXPECT_EQ(vrxtest::ReadFile(sRoot + kParamsFile).find("Van 7"), std::string::npos);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return marked.Has(kReceived); }, 60)) << marked.Received();

  // Both monitors are logged in: both are on the page and in the search.
  const std::string sListed = "True [('127.0.0.1', '&lt;b&gt;x&lt;/b&gt;'), ('127.0.0.1', 'bob')]\n";
  EXPECT_EQ(Client("listed bob"), sListed + "True True True\n");
  EXPECT_EQ(Client("listed <b>x</b>"), sListed + "True True False\n") << "the name is shown as text";

  // The entry raises bob for this device: the same connection's command passes.
  EXPECT_EQ(Client("raise " + std::to_string(iDeviceID)), "user_device_access\n");
  bob.Go("raised");
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Occurrences(bob.Received(), kReceived) == 2; }, 60)) << bob.Received();
  EXPECT_EQ(Occurrences(bob.Received(), "Device Command Rejected"), 1) << bob.Received();
  EXPECT_TRUE(vrxtest::WaitUntil(
      [&] { return vrxtest::ReadFile(sRoot + kParamsFile).find(">Van 7<") != std::string::npos; }, 60));
  EXPECT_EQ(run.Terminate(), 2);
}

}  // namespace
