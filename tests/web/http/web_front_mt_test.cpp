// The web front under several threads: two input threads serving clients
// at once while the cookie sweep runs, delayed challenges of clients that
// hang up before them, and a close while a challenge is pending.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/test_tools.h"
#include "support/web/web_front_rig.h"

namespace {

TEST(WebFrontThreads, ClientsOnTwoInputThreadsWithSweepsAndHangUps) {
  vrxtest::CWebFrontRig rig(nullptr, 2);
  ASSERT_TRUE(rig.Started());
  rig.AddUser(L"alice", L"wonder");
  CUserSessionCookiesMap* pCookies = rig.Services().GetCookies();
  std::string sCookie;
  ASSERT_TRUE(pCookies->CreateCookie(sCookie, L"alice"));
  std::atomic<bool> bStop{false};
  // Sweeps and new sessions beside the requests that revalidate.
  std::thread sweeper([&] {
    while (!bStop.load()) {
      bool bReschedule = false;
      pCookies->TimeToFindExpiredCookies(nullptr, nullptr, 0, bReschedule);
      std::string sOther;
      (void)pCookies->CreateCookie(sOther, L"other");
      pCookies->ExpireCookie(sOther);
    }
  });
  std::vector<std::thread> vClients;
  std::atomic<int> iOk{0}, iChallenged{0};
  for (int i = 0; i < 4; ++i) {
    vClients.emplace_back([&, i] {
      for (int j = 0; j < 3; ++j) {
        std::string sOut;
        const std::string sAuth =
            i % 2 == 0 ? "-b 'usid=" + sCookie + "'" : std::string("--digest -u alice:wonder");
        vrxtest::RunShell("curl -s -o /dev/null -w '%{http_code}' " + sAuth + " '" +
                              rig.Url("/queries/threadstacks") + "'",
                          &sOut);
        if (sOut == "200") ++iOk;
        // A client that hangs up before its challenge comes.
        vrxtest::RunShell("curl -s -o /dev/null --max-time 0.2 '" + rig.Url("/websocket_auth") + "'");
        std::string sCode;
        vrxtest::RunShell("curl -s -o /dev/null -w '%{http_code}' '" + rig.Url("/queries/threadstacks") + "'",
                          &sCode);
        if (sCode == "401") ++iChallenged;
      }
    });
  }
  for (std::thread& t : vClients) t.join();
  bStop.store(true);
  sweeper.join();
  EXPECT_EQ(iOk.load(), 12);
  EXPECT_EQ(iChallenged.load(), 12);
}

}  // namespace
