// A new administrator in headless Chromium (Debian's chromium-headless-shell
// driven by playwright-core), in a network namespace of the test's own: the
// login form, the one-time password, the password change, the cookie's
// attributes, and users whose names look like markup added, opened with
// Edit and deleted without a script dialog or an added element.
#include <gtest/gtest.h>

#include <string>

#include "support/admin/admin_browser_run.h"
#include "support/admin/admin_rig.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"

namespace {

TEST(AdminBrowser, ANewAdministratorLogsInChangesThePasswordAndKeepsTheUsers) {
  const std::string sMissing = vrxtest::AdminBrowserMissing();
  if (!sMissing.empty()) GTEST_SKIP() << sMissing;
  const std::string sWhy = vrxtest::RunInPrivateNetwork([&] {
    vrxtest::CAdminRig rig;
    ASSERT_TRUE(rig.Started());
    EXPECT_EQ(vrxtest::RunAdminBrowser(rig.Url("/admin/"), vrxtest::CAdminRig::OneTimePassword()),
              vrxtest::kAdminBrowserSeen);
    // The last user's password was set through its Edit form.
    EXPECT_TRUE(rig.Web().Hub()->GetAccessPermissionTables()->AcceptUser(L"plain", L"q"));
    EXPECT_TRUE(rig.Web().Hub()->GetAccessPermissionTables()->AcceptDevice(4242, L"d"));
    EXPECT_FALSE(rig.Extension()->GetParamsStorage()->GetAdminPasswordHash().empty());
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace
