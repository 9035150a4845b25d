// The running mediaunit's access-level and connection monitoring pages,
// spoken to as a browser would (python3 requests) and by the python
// monitor: each access table's entry set, listed and deleted, kept in the
// parameters file; Allow Unlisted Users lets a monitor with no password
// entry in and, unchecked again, refuses it; the Connections page lists the
// monitor's conversation with the fixed whois answer of a loopback peer,
// and the search finds the access entries.
#include <gtest/gtest.h>

#include <string>

#include "support/e2e/admin_client.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Path inside the unit's root, so it is read with sRoot in front of it.
const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";

// Python run anew for each AdminClient call: it logs in first, then the step's name picks one
// branch. In "tables", carol and 78 are never added as a user or a device, and their cells are
// expected in red, while alice and 77 are expected plain. The user-device rows are deleted by
// position: index 1 is carol's, posted second, so alice's row at index 0 stays. A browser leaves
// an unchecked box out of the form, so "refuse" switches the setting off by posting without
// allow_unlisted_users.
const char kSteps[] =
    "login(pw)\n"
    "if step == 'tables':\n"
    "    print(page(add_user('alice', 'al1ce')))\n"
    "    print(page(s.post(base + 'set_device', data={'devid': '77', 'newpass1': 'd', 'newpass2': 'd'})))\n"
    "    print(page(s.post(base + 'set_default_device_access_level', data={'devid': '77', 'def_user_access_level': 'Passive', 'index': ''})))\n"
    "    print(page(s.post(base + 'set_default_user_access_level', data={'username': 'alice', 'def_user_access_level': 'Aware'})))\n"
    "    print(page(s.post(base + 'set_user_device_access_level', data={'username': 'alice', 'devid': '77', 'user_access_level': 'Advanced'})))\n"
    "    print(page(s.post(base + 'set_user_device_access_level', data={'username': 'carol', 'devid': '78', 'user_access_level': 'Active'})))\n"
    "    print('<td>77</td>' in s.get(base + 'default_device_access').text and 'Passive' in s.get(base + 'default_device_access').text,\n"
    "          '<td>alice</td><td>Aware</td>' in s.get(base + 'default_user_access').text)\n"
    "    r = s.get(base + 'user_device_access')\n"
    "    print(\"<td>alice</td><td>77</td>\" in r.text, \"<td style='color:red;'>carol</td><td style='color:red;'>78</td>\" in r.text)\n"
    "    r = s.get(base + 'search', params={'text': 'alice'})\n"
    "    print('<H2>Users</H2>' in r.text, '<H2>Default User Access</H2>' in r.text, '<H2>User Device Access</H2>' in r.text)\n"
    "    print(page(s.get(base + 'del_user_device_access?index=1')), page(s.get(base + 'delete_def_user_access?index=0')),\n"
    "          page(s.get(base + 'delete_def_device_access?index=0')))\n"
    "elif step == 'allow':\n"
    "    print(page(s.post(base + 'set_default_user_device_access', data={'def_user_dev_access_level': '', 'allow_unlisted_users': 'on'})))\n"
    "elif step == 'refuse':\n"
    "    print(page(s.post(base + 'set_default_user_device_access', data={'def_user_dev_access_level': ''})))\n"
    "elif step == 'connections':\n"
    "    r = s.get(base + 'connections')\n"
    "    print('<H2>General Connections</H2>' in r.text, re.search('<td>127.0.0.1</td><td>\\d*</td><td>Local Host</td><td>Local</td>', r.text) is not None)\n"
    "    r = s.get(base + 'traffic_summary')\n"
    "    print('<td>Received</td>' in r.text, '<H2>Media Loss</H2>' in r.text)\n";

// The steps build on each other in one run of the unit: "allow" has to come before the first
// stranger connects, and "refuse" before the second one tries with the same name and password.
TEST(MediaUnitAccessAndConnections, AccessTablesUnlistedUsersAndTheConnectionsPage) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sOut = dir.File("out.txt");
  const int iPort = vrxtest::FreeTcpPort();
  vrxtest::CUnitRun run(sRoot, iPort, sOut, {"-nousbroleio"});
  std::string sPassword;
  ASSERT_TRUE(vrxtest::ReadyForAdmin(run, 1, &sPassword));
  const auto Client = [&](const char* szStep) { return vrxtest::AdminClient(iPort, sPassword, szStep, kSteps); };
  // The first six lines are the pages reached after the six posts. The three deletions share the
  // last line because one print call makes them all.
  EXPECT_EQ(Client("tables"),
            "users\ndevices\ndefault_device_access\ndefault_user_access\nuser_device_access\nuser_device_access\n"
            "True True\nTrue True\nTrue True True\nuser_device_access default_user_access default_device_access\n");
  // Read after the deletions. Finding "alice" alone could be due to her password entry; "Advanced"
  // is the level posted only for her user-device row, the one that was kept.
  const std::string sParams = vrxtest::ReadFile(sRoot + kParamsFile);
  EXPECT_NE(sParams.find("alice"), std::string::npos);
  EXPECT_NE(sParams.find("Advanced"), std::string::npos);
  EXPECT_EQ(sParams.find("carol"), std::string::npos) << "the deleted entry stays out of the file";

  // Counts the marker in the log file and the captured output together, so one refusal may count
  // more than once. Only growth against an earlier count is meaningful, not the number itself.
  const auto Rejections = [&] {
    const std::string sText = vrxtest::ReadFile(sRoot + vrxtest::CUnitRun::kLogFile) + vrxtest::ReadFile(sOut);
    size_t n = 0;
    for (size_t at = sText.find("User Rejection"); at != std::string::npos; at = sText.find("User Rejection", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(Client("allow"), "main_menu\n");
  {
    // The block keeps this monitor alive through the "connections" step and ends it before
    // unlisted users are refused again.
    vrxtest::CXmlMonitor unlisted;
    ASSERT_TRUE(unlisted.Start(iPort, "stranger", "any"));
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return unlisted.Has("\"Set Monitor ID\""); }, 60)) << unlisted.Received();
    // While it is connected, its conversation is on the Connections page.
    EXPECT_EQ(Client("connections"), "True True\nTrue True\n");
  }
  EXPECT_EQ(Client("refuse"), "main_menu\n");
  {
    // Taken before the monitor starts; a refusal that came in ahead of the count would otherwise
    // be part of it, and the wait below would time out.
    const size_t nBefore = Rejections();
    vrxtest::CXmlMonitor refused;
    ASSERT_TRUE(refused.Start(iPort, "stranger", "any"));
    // Waiting for the refusal first gives the check after it its meaning: without the wait, the
    // monitor ID could be absent just because no answer had come yet.
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return Rejections() > nBefore; }, 60));
    EXPECT_FALSE(refused.Has("Set Monitor ID")) << refused.Received();
  }
  EXPECT_EQ(run.Terminate(), 2);
}

}  // namespace
