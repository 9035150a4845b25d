// The connection monitoring pages through the running extension, with a
// whois map on the hub that asks a server of the test's own: the reload
// periods, version words and server load, the connections page whose peer
// names arrive on a later reload, names from peers shown literally, the
// search with its percent-encoded and escaped links, and the refusal of an
// empty search.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>

#include "admin/AddressInformation.h"
#include "admin/pages/ConnectionPages.h"
#include "support/admin/admin_rig.h"
#include "support/admin/whois_test_support.h"
#include "support/temp_root.h"

namespace {

// Appended to the shared prelude, so a script can call refresh(r). The doubled escaping leaves \\d
// in the Python source, which Python turns into \d for the regex. A page without the refresh tag
// makes search return None, and the script then fails with an exception instead of printing a
// wrong figure.
const char kPagesExtras[] =
    "import socket, time\n"
    "def refresh(r):\n"
    "    return re.search(\"http-equiv='refresh' content='(\\\\d+)'\", r.text).group(1)\n";

TEST(ConnectionPageFigures, ReloadVersionAndLoad) {
  // The period is n / 2 + 3 with whole-number division: 0 gives 3, and both 10 and 11 give 5 + 3 =
  // 8.
  EXPECT_EQ(admin::ListReloadSeconds(0), 3);
  EXPECT_EQ(admin::ListReloadSeconds(10), 8);
  EXPECT_EQ(admin::ListReloadSeconds(11), 8);
  // One number comes from each byte, highest first: 06, 05, 00 and 01 read as 6.5.0.1. The
  // all-ones word would show a byte that was sign-extended.
  EXPECT_EQ(admin::VersionText(0x06050001u), "6.5.0.1");
  EXPECT_EQ(admin::VersionText(0xFFFFFFFFu), "255.255.255.255");
  struct SCase {
    int iThreads;
    long long llWait;
    bool bShown;
    double dLoad;
  };
  // Load is the share of the threads' time not spent waiting, with a million of wait per thread as
  // the full amount. Four threads waiting 3000000 of 4000000 leave 25 percent. A wait of 4000001
  // exceeds the full amount and must give 0, not a negative load. With no threads there is nothing
  // to divide by, so the function returns false.
  const SCase kCases[] = {{4, 3000000, true, 25.0}, {4, 4000001, true, 0.0}, {4, 0, true, 100.0},
                          {1, 250000, true, 75.0},  {0, 0, false, 0.0},      {0, 5, false, 0.0}};
  for (const SCase& c : kCases) {
    // Starts at a value no case expects, so a call that returns true without setting the load
    // fails the comparison.
    double dLoad = -1.0;
    EXPECT_EQ(admin::ServerLoadPercent(c.iThreads, c.llWait, dLoad), c.bShown) << c.iThreads << " " << c.llWait;
    if (c.bShown) {
      // Both figures are compared as text with one decimal, so tiny floating-point differences do
      // not matter.
      char szText[16];
      snprintf(szText, sizeof(szText), "%.1f", dLoad);
      char szWanted[16];
      snprintf(szWanted, sizeof(szWanted), "%.1f", c.dLoad);
      EXPECT_STREQ(szText, szWanted);
    }
  }
}

// The hub's whois map, made as the application's factory makes it.
class CWhoisFactory final : public IHubServicesFactory {
 public:
  // The extra AddRef is the caller's reference, since a raw pointer is returned. m_pMap keeps a
  // hold of its own, through which the fixture configures the map after the rig has started.
  IAddressInformation* CreateAddressInformation(IHubBase*) override {
    m_pMap.Reset(new AutoDeleteThreadObjectImpl<CAddressInformationMap>());
    m_pMap->AddRef();
    return m_pMap.Get();
  }
  CStickyPtr<CAddressInformationMap> m_pMap;
};

class AdminConnectionPages : public ::testing::Test {
 protected:
  // The map exists only once the hub has asked the factory for it, hence the check before it is
  // used. It then gets the fixture's network as its source of connections and the test's whois
  // address as the first server to ask.
  void SetUp() override {
    ASSERT_TRUE(m_rig.Started());
    ASSERT_TRUE(m_factory.m_pMap);
    m_factory.m_pMap->SetConnectionsProvider(&m_network);
    m_factory.m_pMap->SetFirstServer(vrxtest::WhoisAddress(1));
  }
  // Runs the prelude, the extras and the script as one program, handing it the rig's port and a
  // one-time password as arguments. The result is what the script printed, which the tests compare
  // whole.
  std::string Python(const std::string& sScript) {
    return vrxtest::RunPython(std::string(vrxtest::kAdminPagesPrelude) + kPagesExtras + sScript,
                              std::to_string(m_rig.Port()) + " " + vrxtest::CAdminRig::OneTimePassword());
  }

  // The order of these members matters: the rig is given the factory's address while it is being
  // built, and members are destroyed in reverse, so the rig goes before the factory and the
  // network.
  vrxtest::CWhoisNetwork m_network;
  CWhoisFactory m_factory;
  vrxtest::CAdminRig m_rig{0, &m_factory};
};

// Three empty lists give 0 / 2 + 3 = 3 seconds, the text for an empty list and no table. The
// traffic summary reloads every second and still has its packet figures, but the Server Load line
// is left out.
TEST_F(AdminConnectionPages, EmptyListsReloadEveryThreeSecondsAndNoThreadMeansNoLoadLine) {
  const std::string sOut = Python(
      "for page, text in (('connected_devices', '<p>No connected devices found.</p><br/>'),\n"
      "                   ('connected_users', '<p>No connected users found.</p><br/>'),\n"
      "                   ('calls', 'No calls found.<br/>')):\n"
      "    r = s.get(base + page)\n"
      "    print(page, refresh(r), text in r.text, '<table' not in r.text)\n"
      "r = s.get(base + 'traffic_summary')\n"
      "print(refresh(r), 'Server Load' in r.text, 'Packets Use:' in r.text, '<td>Received</td>' in r.text)\n");
  EXPECT_EQ(sOut,
            "connected_devices 3 True True\nconnected_users 3 True True\ncalls 3 True True\n1 False True True\n");
}

TEST_F(AdminConnectionPages, PeerNamesArriveOnALaterReloadAndLocalAddressesAreFixed) {
  vrxtest::CWhoisServer server;
  ASSERT_TRUE(server.Start(vrxtest::WhoisAddress(1), "OrgName: Peer <Org> & Co\ncountry: jp\n"));
  // The answer waits until the page was seen without it.
  server.Hold(true);
  vrxtest::TempDir temp;
  const std::string sGo = temp.File("go");
  // The script runs in another process, so it signals by creating a file. If the file never
  // appears, the wait ends at its limit and the answer is released all the same, so the join below
  // cannot hang on a script that failed early.
  std::thread release([&] {
    (void)vrxtest::WaitUntil([&] { return access(sGo.c_str(), F_OK) == 0; }, 120);
    server.Hold(false);
  });
  const std::string sOut = Python(
      "peer = socket.socket()\n"
      "peer.bind(('127.0.0.5', 0))\n"
      "peer.connect(('127.0.0.1', int(port)))\n"
      "row = lambda r: re.search('<tr><td>127.0.0.5</td><td>\\\\d+</td><td>([^<]*)</td><td>([^<]*)</td>', r.text)\n"
      "r = s.get(base + 'connections')\n"
      "while row(r) is None:\n"
      "    r = s.get(base + 'connections')\n"
      "print(row(r).groups(), '<td>Local Host</td><td>Local</td>' in r.text, 'General Connections' in r.text)\n"
      "open('" + sGo + "', 'w').close()\n"
      "while row(r).group(1) == '':\n"
      "    time.sleep(0.05)\n"
      "    r = s.get(base + 'connections')\n"
      "print(row(r).groups(), refresh(r))\n");
  release.join();
  EXPECT_EQ(sOut, "('', '') True True\n('Peer &lt;Org&gt; &amp; Co', 'Japan') 4\n");
  // The page was reloaded several times while the answer was pending, yet the server was asked
  // once: a pending or known address is not asked about again.
  EXPECT_EQ(server.Questions(), 1);
  // A whois question is the bare address ended by CR LF.
  EXPECT_EQ(server.LastQuestion(), "127.0.0.5\r\n");
}

TEST_F(AdminConnectionPages, TheSearchShowsNamesLiterallyAndEncodesItsLinks) {
  m_rig.Web().AddUser(L"<b>x</b>", L"pw");
  // The first row names the user just added, the second a name that has no user. On the page the
  // first row has only its device number in red, while the second has its user name in red.
  m_rig.Web().Hub()->GetAccessPermissionTables()->Change([](CAccessPermissionTables::STables& tables) {
    tables.m_vUserDeviceAccessPermissionsTable.push_back({L"<b>x</b>", 31, DAL_PASSIVE});
    tables.m_vUserDeviceAccessPermissionsTable.push_back({L"gone <b>x</b>", 32, DAL_ACTIVE});
  });
  // The text is sent with a space on both sides. It still finds the user, and the spaces come back
  // unchanged in the search box and in the closing line. In the link the angle brackets are
  // percent-encoded and the slash is kept, while in the cells the same name is escaped as HTML.
  const std::string sOut = Python(
      "r = s.get(base + 'search', params={'text': ' <b>x</b> '})\n"
      "print(\"edit_user?name=%3Cb%3Ex%3C/b%3E'\" in r.text, '<H2>Users</H2>' in r.text, '<b>x' in r.text)\n"
      "print(\"<td>&lt;b&gt;x&lt;/b&gt;</td><td style='color:red;'>31</td>\" in r.text,\n"
      "      \"<td style='color:red;'>gone &lt;b&gt;x&lt;/b&gt;</td>\" in r.text, '<td>Passive</td>' in r.text)\n"
      "print(\"value=' &lt;b&gt;x&lt;/b&gt; '\" in r.text, 'End of search results for text:  &lt;b&gt;x&lt;/b&gt; </p>' in r.text)\n"
      "r = s.get(base + 'search', params={'text': 'zzz'})\n"
      "print('<H2>' not in r.text, 'No results were found for text: zzz</p>' in r.text)\n"
      "print(error(s.get(base + 'search')), '|', error(s.get(base + 'search?text=')))\n");
  // The False is the check that no raw markup from the name reached the page. A search without the
  // parameter and one with an empty value get the same refusal.
  EXPECT_EQ(sOut, "True True False\nTrue True True\nTrue True\nTrue True\nMissing text to search | Missing text to search\n");
}

}  // namespace
