// The running mediaunit's administration pages in headless Chromium, as a
// new administrator finds them: the unit started as scripts/run.sh starts
// it on a temporary root inside a network namespace of the test's own, the
// browser logging in with the one-time password, changing it, adding users
// (names that look like markup among them), seeing them in the list,
// opening them with Edit and deleting one. What the browser did is then in
// the unit: the parameters file holds the users left, and the one whose
// password was changed through Edit identifies with it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/admin/admin_browser_run.h"
#include "support/e2e/admin_client.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"

namespace {

const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";

// xmllint's answer to an XPath expression over the parameters file's
// access tables (every name matched whatever its namespace prefix).
std::string AccessTables(const std::string& sFile, const std::string& sTable, const std::string& sWhat) {
  return vrxtest::ShellOutput("xmllint --xpath '" + sWhat + "(/*/*[local-name()=\"ServerParameters\"]/*[local-name()="
                              "\"AccessPermissionTables\"]/*[local-name()=\"" + sTable + "\"]/*)' " + sFile);
}

TEST(MediaUnitAdminBrowser, ANewAdministratorAddsSeesAndDeletesUsersInChromium) {
  const std::string sMissing = vrxtest::AdminBrowserMissing();
  if (!sMissing.empty()) GTEST_SKIP() << sMissing;
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sWhy = vrxtest::RunInPrivateNetwork([&] {
    const int iPort = vrxtest::FreeTcpPort();
    vrxtest::CUnitRun run(sRoot, iPort, dir.File("out.txt"), {"-nousbroleio"});
    std::string sOneTime;
    ASSERT_TRUE(vrxtest::ReadyForAdmin(run, 1, &sOneTime));
    EXPECT_EQ(vrxtest::RunAdminBrowser("http://127.0.0.1:" + std::to_string(iPort) + "/admin/", sOneTime),
              vrxtest::kAdminBrowserSeen);

    // The password changed: the one-time file is gone.
    struct stat st = {};
    EXPECT_NE(stat((sRoot + vrxtest::kAdminPasswordFile).c_str(), &st), 0);
    // Two users left and the device, in the file the unit saved.
    const std::string sFile = sRoot + kParamsFile;
    EXPECT_EQ(AccessTables(sFile, "UserPasswordTable", "count"), "2");
    EXPECT_EQ(AccessTables(sFile, "DevicePasswordTable", "count"), "1");
    // The user whose password the browser set through Edit identifies with it.
    const auto UserPage = [&](const std::string& sUser) {
      return vrxtest::ShellOutput("curl -sS --max-time 30 -o /dev/null -w '%{http_code}' --anyauth -u '" + sUser +
                                  "' 'http://127.0.0.1:" + std::to_string(iPort) + "/queries/threadstacks'");
    };
    EXPECT_EQ(UserPage("plain:q"), "200");
    EXPECT_EQ(UserPage("plain:p"), "401");
    EXPECT_EQ(run.Terminate(), 2);
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace
