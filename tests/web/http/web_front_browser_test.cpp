// A headless Chromium driven by playwright-core against the web front, in a
// network namespace of the test's own (the browser reaches nothing but the
// front on its loopback): it answers the delayed Digest challenge, and the
// Basic one the front sends when a password is kept hashed, and is shown the
// page only with the right password.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"
#include "support/web/web_front_rig.h"

namespace {

const char kBrowser[] = "/usr/bin/chromium-headless-shell";

// Where npm keeps its global packages (playwright-core), or "".
std::string GlobalNodeModules() {
  std::string sOut;
  if (vrxtest::RunShell("npm root -g 2>/dev/null", &sOut) != 0) return "";
  while (!sOut.empty() && (sOut.back() == '\n' || sOut.back() == '\r')) sOut.pop_back();
  return access((sOut + "/playwright-core/package.json").c_str(), R_OK) == 0 ? sOut : "";
}

// The JSON line browser_page.js prints for the URL with these credentials.
std::string BrowserAnswer(const vrxtest::TempDir& dir, const std::string& sModules, const std::string& sUrl,
                          const std::string& sUser, const std::string& sPassword) {
  std::string sOut;
  vrxtest::RunShell("NODE_PATH='" + sModules + "' HOME='" + dir.Path() + "' timeout 120 node '" + VRX_SOURCE_DIR +
                        "/tests/web/http/browser_page.js' " + kBrowser + " '" + sUrl + "' " + sUser + " " +
                        sPassword + " 2>" + dir.File("browser.err"),
                    &sOut);
  return sOut;
}

struct SBrowserCase {
  const char* szName;
  bool bHashed;              // the user's password is kept as its hash: Basic
  const char* szChallenge;   // the scheme the front asks for
};

class WebFrontBrowser : public ::testing::TestWithParam<SBrowserCase> {};

TEST_P(WebFrontBrowser, ChromiumAnswersTheChallengeWithItsCredentials) {
  if (access(kBrowser, X_OK) != 0) GTEST_SKIP() << "chromium-headless-shell is not installed";
  const std::string sModules = GlobalNodeModules();
  if (sModules.empty()) GTEST_SKIP() << "playwright-core is not installed (scripts/install-deps.sh installs it)";
  const SBrowserCase& c = GetParam();
  const std::string sWhy = vrxtest::RunInPrivateNetwork([&] {
    vrxtest::CWebFrontRig rig;
    ASSERT_TRUE(rig.Started());
    rig.AddUser(L"alice", L"wonder", c.bHashed);
    vrxtest::TempDir dir;
    std::string sHeaders;
    vrxtest::RunShell("curl -sS -o /dev/null -D - '" + rig.Url("/queries/threadstacks") + "'",
                      &sHeaders);
    EXPECT_NE(sHeaders.find(std::string("WWW-Authenticate: ") + c.szChallenge + " realm="),
              std::string::npos)
        << sHeaders;
    const std::string sUrl = "http://127.0.0.1:" + std::to_string(rig.Port()) + "/queries/threadstacks";
    const std::string sGood = BrowserAnswer(dir, sModules, sUrl, "alice", "wonder");
    EXPECT_NE(sGood.find("\"status\":200"), std::string::npos)
        << sGood.substr(0, 400) << vrxtest::ReadFile(dir.File("browser.err")).substr(0, 2000);
    EXPECT_NE(sGood.find("Thread"), std::string::npos) << sGood.substr(0, 400);
    const std::string sWrong = BrowserAnswer(dir, sModules, sUrl, "alice", "guess");
    EXPECT_NE(sWrong.find("\"status\":401"), std::string::npos)
        << sWrong.substr(0, 400) << vrxtest::ReadFile(dir.File("browser.err")).substr(0, 2000);
    EXPECT_EQ(sWrong.find("Thread"), std::string::npos) << sWrong.substr(0, 400);
    EXPECT_NE(sWrong.find("401 Unauthorized."), std::string::npos) << sWrong.substr(0, 400);
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

INSTANTIATE_TEST_SUITE_P(Schemes, WebFrontBrowser,
                         ::testing::Values(SBrowserCase{"Digest", false, "Digest"},
                                           SBrowserCase{"BasicHashed", true, "Basic"}),
                         [](const ::testing::TestParamInfo<SBrowserCase>& info) {
                           return std::string(info.param.szName);
                         });

}  // namespace
