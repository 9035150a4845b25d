// The administration under threads: pages served on two input threads
// while login answers come from the scheduler, saves of one new name from
// two connections at once, the cookie cleanup beside cookie checks, and a
// connection closed while its login answer is pending.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/admin/admin_rig.h"

namespace {

const char kThreadsPrelude[] =
    "import sys, socket, threading, requests\n"
    "port, pw = open(sys.argv[1]).read().split('\\n')\n"
    "base = 'http://127.0.0.1:%s/admin/' % port\n"
    "results = []\n"
    "def run(fn, n):\n"
    "    ts = [threading.Thread(target=fn, args=(i,)) for i in range(n)]\n"
    "    [t.start() for t in ts]; [t.join() for t in ts]\n";

TEST(AdminThreads, PagesOnTwoInputThreadsBesideLoginAnswers) {
  vrxtest::CAdminRig rig(2);
  ASSERT_TRUE(rig.Started());
  const std::string sOut = vrxtest::RunPython(
      std::string(kThreadsPrelude) +
          "def worker(i):\n"
          "    s = requests.Session()\n"
          "    ok = 'Login Successful' in s.post(base + 'login', data={'password': pw}).text\n"
          "    for k in range(5):\n"
          "        r = s.post(base + 'set_user', data={'username': 'same', 'newpass1': 'p', 'newpass2': 'p'})\n"
          "        r2 = s.post(base + 'set_user', data={'username': 'u%d_%d' % (i, k), 'newpass1': 'p', 'newpass2': 'p'})\n"
          "        ok = ok and 'url=users' in r.text and 'url=users' in r2.text and '<title>Users</title>' in s.get(base + 'users').text\n"
          "    results.append(ok)\n"
          "run(worker, 4)\n"
          "print(results.count(True))\n",
      std::to_string(rig.Port()) + "\n" + vrxtest::CAdminRig::OneTimePassword());
  EXPECT_EQ(sOut, "4\n");
  const CAccessPermissionTables::STables tables = rig.Web().Hub()->GetAccessPermissionTables()->Copy();
  EXPECT_EQ(tables.m_vUserPasswordTable.size(), 21u);  // "same" once, and 20 others
  int iSame = 0;
  for (const auto& entry : tables.m_vUserPasswordTable) iSame += entry.m_wsUserName == L"same" ? 1 : 0;
  EXPECT_EQ(iSame, 1);
  EXPECT_GE(rig.Saver().Saves(), 40);
}

TEST(AdminThreads, ACloseDuringAPendingLoginAnswerOnlyLosesThatAnswer) {
  vrxtest::CAdminRig rig(2);
  ASSERT_TRUE(rig.Started());
  const std::string sOut = vrxtest::RunPython(
      std::string(kThreadsPrelude) +
          "def closer(i):\n"
          "    c = socket.create_connection(('127.0.0.1', int(port)))\n"
          "    body = 'password=' + pw\n"
          "    c.sendall(('POST /admin/login HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: application/x-www-form-urlencoded\\r\\n'\n"
          "               'Content-Length: %d\\r\\n\\r\\n%s' % (len(body), body)).encode())\n"
          "    c.close()\n"
          "run(closer, 6)\n"
          "import time; time.sleep(1.0)  # the answers fall due on closed connections\n"
          "s = requests.Session()\n"
          "print('Login Successful' in s.post(base + 'login', data={'password': pw}).text)\n",
      std::to_string(rig.Port()) + "\n" + vrxtest::CAdminRig::OneTimePassword());
  EXPECT_EQ(sOut, "True\n");
}

TEST(AdminThreads, CookieCleanupBesideChecksAndNewCookies) {
  vrxtest::CAdminRig rig;
  CSessionCookiesMap& cookies = rig.Extension()->GetCookies();
  std::atomic<bool> bStop{false};
  std::string sKept;
  ASSERT_TRUE(cookies.CreateCookie(sKept));
  std::thread cleaner([&] {
    while (!bStop.load()) {
      bool bReschedule = false;
      cookies.TimeToFindExpiredCookies(nullptr, nullptr, 0, bReschedule);
    }
  });
  std::vector<std::thread> users;
  std::atomic<int> iKeptFailures{0};
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        std::string sCookie;
        if (!cookies.CreateCookie(sCookie)) continue;
        (void)cookies.RevalidateCookie(sCookie);
        if (i % 3 == 0) cookies.ExpireCookie(sCookie);
        // 900 s pass in all, a second at a time: a cookie used all along lives.
        rig.Clock().Advance(1000000LL);
        if (!cookies.RevalidateCookie(sKept)) iKeptFailures.fetch_add(1);
      }
    });
  }
  for (auto& t : users) t.join();
  bStop.store(true);
  cleaner.join();
  EXPECT_EQ(iKeptFailures.load(), 0);
  rig.Clock().Advance(CSessionCookiesMap::kValidity);
  bool bReschedule = false;
  cookies.TimeToFindExpiredCookies(nullptr, nullptr, 0, bReschedule);
  EXPECT_EQ(cookies.GetCount(), 0);
}

}  // namespace
