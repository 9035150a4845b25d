// The web front under several threads: two input threads serving clients
// at once while the cookie sweep runs, delayed challenges of clients that
// hang up before them, a close while a challenge is pending, and requests
// held behind challenges, served by the challenge's thread while the input
// threads read on.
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

// Clients pipeline a request needing a user behind none and one after it;
// while the scheduler's thread sends each 401 and serves the held
// requests, the input threads keep taking bytes into the held readers.
TEST(WebFrontThreads, HeldRequestsServedByTheChallengeThreadBesideTheInputThreads) {
  vrxtest::CWebFrontRig rig(nullptr, 2);
  ASSERT_TRUE(rig.Started());
  const std::string sScript = R"PY(
import http.client, io, socket, sys, threading, time
port = int(open(sys.argv[1]).read())
class Reader(io.BufferedReader):
    def close(self): pass
class Answers:
    def __init__(self, s): self.f = Reader(socket.SocketIO(s, "rb"))
    def makefile(self, *args, **kwargs): return self.f
def req(path):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode()
results = []
def client(i):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(req("/queries/threadstacks"))
    time.sleep(0.05 * (i % 4))
    s.sendall(req("/crossdomain.xml") + req("/queries/threadstacks"))
    answers = Answers(s)
    codes = []
    for _ in range(3):
        r = http.client.HTTPResponse(answers, method="GET"); r.begin(); r.read()
        codes.append(str(r.status))
    s.close()
    results.append(" ".join(codes))
threads = [threading.Thread(target=client, args=(i,)) for i in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print(sorted(results))
)PY";
  const std::string sOut = vrxtest::RunPython(sScript, std::to_string(rig.Port()));
  std::string sWanted = "[";
  for (int i = 0; i < 8; ++i) sWanted += std::string(i ? ", " : "") + "'401 200 401'";
  EXPECT_EQ(sOut, sWanted + "]\n");
}

}  // namespace
