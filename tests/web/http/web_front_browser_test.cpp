// A headless Chromium against the web front, in a network namespace of the
// test's own (the browser reaches nothing but the front on its loopback):
// it answers the delayed Digest challenge, and the Basic one the front
// sends when a password is kept hashed, with the credentials of the URL,
// and shows the page only to the right password.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"
#include "support/web/web_front_rig.h"

namespace {

const char kBrowser[] = "/usr/bin/chromium-headless-shell";

// The page's DOM as Chromium shows it, for a URL with credentials.
std::string BrowserDom(const vrxtest::TempDir& dir, const std::string& sUrl) {
  std::string sOut;
  vrxtest::RunShell(std::string("timeout 120 ") + kBrowser +
                        " --no-sandbox --disable-gpu --no-first-run --user-data-dir=" +
                        dir.File("profile") + " --dump-dom '" + sUrl + "' 2>" +
                        dir.File("browser.err"),
                    &sOut);
  return sOut;
}

struct SBrowserCase {
  const char* szName;
  bool bHashed;              // the user's password is kept as its hash: Basic
  const char* szChallenge;   // the scheme the front asks for
};

class WebFrontBrowser : public ::testing::TestWithParam<SBrowserCase> {};

TEST_P(WebFrontBrowser, ChromiumAnswersTheChallengeWithTheUrlsCredentials) {
  if (access(kBrowser, X_OK) != 0) GTEST_SKIP() << "chromium-headless-shell is not installed";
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
    const std::string sPort = std::to_string(rig.Port());
    const std::string sGood = BrowserDom(dir, "http://alice:wonder@127.0.0.1:" + sPort +
                                                  "/queries/threadstacks");
    EXPECT_NE(sGood.find("Thread"), std::string::npos)
        << sGood.substr(0, 400) << vrxtest::ReadFile(dir.File("browser.err")).substr(0, 2000);
    const std::string sWrong = BrowserDom(dir, "http://alice:guess@127.0.0.1:" + sPort +
                                                   "/queries/threadstacks");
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
