// A new administrator in headless Chromium (Debian's chromium-headless-shell
// driven by playwright-core), in a network namespace of the test's own: the
// login form, the one-time password, the password change, the cookie's
// attributes, and users whose names look like markup added, opened with
// Edit and deleted without a script dialog or an added element.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/admin/admin_rig.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"

namespace {

const char kAdminBrowser[] = "/usr/bin/chromium-headless-shell";

std::string NodeModulesWithPlaywright() {
  std::string sOut;
  if (vrxtest::RunShell("npm root -g 2>/dev/null", &sOut) != 0) return "";
  while (!sOut.empty() && (sOut.back() == '\n' || sOut.back() == '\r')) sOut.pop_back();
  return access((sOut + "/playwright-core/package.json").c_str(), R_OK) == 0 ? sOut : "";
}

TEST(AdminBrowser, ANewAdministratorLogsInChangesThePasswordAndKeepsTheUsers) {
  if (access(kAdminBrowser, X_OK) != 0) GTEST_SKIP() << "chromium-headless-shell is not installed";
  const std::string sModules = NodeModulesWithPlaywright();
  if (sModules.empty()) GTEST_SKIP() << "playwright-core is not installed (scripts/install-deps.sh installs it)";
  const std::string sWhy = vrxtest::RunInPrivateNetwork([&] {
    vrxtest::CAdminRig rig;
    ASSERT_TRUE(rig.Started());
    vrxtest::TempDir dir;
    std::string sOut;
    vrxtest::RunShell("NODE_PATH='" + sModules + "' HOME='" + dir.Path() + "' timeout 240 node '" + VRX_SOURCE_DIR +
                          "/tests/admin/admin_browser.js' " + kAdminBrowser + " '" + rig.Url("/admin/") + "' '" +
                          vrxtest::CAdminRig::OneTimePassword() + "' 2>" + dir.File("browser.err"),
                      &sOut);
    const std::string sChecks = vrxtest::RunPython(
        "import json, sys\n"
        "seen = json.loads(open(sys.argv[1]).read())\n"
        "print(seen['dialogs'], seen['images'])\n"
        "print(seen['steps'])\n"
        "print(seen['cookie'])\n"
        "print(seen['cells'])\n"
        "print(seen['edited'] == [c for c in seen['cells']])\n"
        "print(seen['after'])\n"
        "print(seen['devices'])\n",
        sOut);
    EXPECT_EQ(sChecks,
              "0 0\n['asked login_page', 'login change_password_page', 'changed main_menu', 'added users']\n"
              "/admin true Strict\n['\"><img src=x onerror=alert(1)>', \"x';alert(1);'\", 'plain']\nTrue\n"
              "[\"x';alert(1);'\", 'plain']\n['4242', '']\n")  // no name known for 4242
        << sOut << vrxtest::ReadFile(dir.File("browser.err")).substr(0, 3000);
    // The last user's password was set through its Edit form.
    EXPECT_TRUE(rig.Web().Hub()->GetAccessPermissionTables()->AcceptUser(L"plain", L"q"));
    EXPECT_TRUE(rig.Web().Hub()->GetAccessPermissionTables()->AcceptDevice(4242, L"d"));
    EXPECT_FALSE(rig.Extension()->GetParamsStorage()->GetAdminPasswordHash().empty());
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace
