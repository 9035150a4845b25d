// The running mediaunit's whois lookups of its peers on the Connections
// page, in network namespaces of the test's own: python3 monitors connect
// over a veth pair from 203.0.113.x (and from 10.x and 192.168.x), python3
// whois servers answer on TCP port 43 of the second namespace, and the
// server names come from the hosts file under the unit's root, the first
// being the map's default "whois.iana.org". A table of cases (IANA-like
// "refer:", "ReferralServer: whois://", an rwhois referral that is final,
// RIPE-like lower-case fields, a reply over 64 KiB, eleven referrals,
// silence) shows its organisation and country, empty while the lookup runs;
// two peers of one address share one "lookup address" thread of the unit;
// tshark on the unit's end of the pair sees the queries on port 43 and no
// packet of any other address.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/e2e/admin_client.h"
#include "support/e2e/tracker_namespace.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"
#include "support/transport/private_network.h"

namespace {

using namespace vrxtest;

const char kUnit[] = "203.0.113.1";
const std::string kPeers = std::string(VRX_SOURCE_DIR) + "/tests/e2e/whois_peers.py";

// Server i of the second namespace.
std::string Server(int i) { return "198.51.100." + std::to_string(i); }

const char kSteps[] =
    "login(pw)\n"
    "if step == 'allow':\n"
    "    print(page(s.post(base + 'set_default_user_device_access', data={'def_user_dev_access_level': '', 'allow_unlisted_users': 'on'})))\n"
    "else:\n"
    "    r = s.get(base + 'connections')\n"
    "    rows = re.findall('<tr><td>((?:203|10|192)\\.[0-9.]*)</td><td>\\d*</td><td>([^<]*)</td><td>([^<]*)</td>', r.text)\n"
    "    print(re.search(\"content='(\\d+)'\", r.text).group(1), sorted(rows))\n";

// The threads of the process named "lookup address".
int LookupThreads(pid_t pid) {
  return std::stoi("0" + ShellOutput("cat /proc/" + std::to_string(pid) +
                                     "/task/*/comm 2>/dev/null | grep -cx 'lookup address'"));
}

TEST(MediaUnitWhois, PeersOrganisationsAndCountriesFromWhoisServersOfANamespace) {
  if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
  TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sWhy = RunWithLinksInPrivateNetwork([&](std::string& sSkipHere) {
    CNetworkNamespaceThread peers;
    const EVethJoin eJoin = JoinTrackerOverVeth(
        peers, {std::string(kUnit) + "/24", "198.51.100.254/24", "10.9.0.1/24", "192.168.77.1/24"}, "203.0.113.11/24");
    if (eJoin == EVethJoin::Unsupported) {
      sSkipHere = "cannot make a second namespace and a veth pair";
      return;
    }
    ASSERT_EQ(eJoin, EVethJoin::Joined);
    ASSERT_TRUE(peers.Run([] {
      for (int i = 12; i <= 17; ++i)
        if (!Ip({"addr", "add", "203.0.113." + std::to_string(i) + "/24", "dev", "v1"})) return false;
      for (int i = 1; i <= 21; ++i)
        if (!Ip({"addr", "add", Server(i) + "/24", "dev", "v1"})) return false;
      return Ip({"addr", "add", "10.9.0.2/24", "dev", "v1"}) && Ip({"addr", "add", "192.168.77.2/24", "dev", "v1"});
    }));
    // Everything on the unit's end of the pair, from before the unit starts.
    const std::string sCapture = dir.File("v0.pcapng");
    CChildProgram tshark;
    ASSERT_TRUE(tshark.Start({"/usr/bin/tshark", "-n", "-i", "v0", "-w", sCapture}, false, dir.File("tshark.txt")));
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir.File("tshark.txt")).find("Capturing on") != std::string::npos; },
                          60))
        << ReadFile(dir.File("tshark.txt"));

    // The servers' names, as the unit reads them under its root.
    std::string sHosts = Server(1) + " whois.iana.org\n" + Server(2) + " whois.ripe.test\n" + Server(3) +
                         " whois.arin.test\n" + Server(4) + " whois.apnic.test\n" + Server(5) + " big.test\n" +
                         Server(6) + " silent.test\n" + Server(7) + " slow.test\n";
    for (int i = 1; i <= 12; ++i) sHosts += Server(9 + i) + " chain" + std::to_string(i) + ".test\n";
    ASSERT_EQ(RunTool({"/bin/mkdir", "-p", sRoot + "/etc"}), 0);
    ASSERT_TRUE(WriteFile(sRoot + "/etc/hosts", sHosts));

    // The first server answers by the address asked about.
    const std::string sGo = dir.File("go-slow");
    std::string sConfig =
        "[{\"address\": \"" + Server(1) + "\", \"replies\": {"
        "\"203.0.113.11\": \"refer:        whois.ripe.test\\n\\ninetnum: 203.0.0.0\\nsource: IANA\\n\", "
        "\"203.0.113.12\": \"refer: whois.arin.test\\n\", "
        "\"203.0.113.13\": \"OrgName: First Org\\nCountry: CA\\nReferralServer: rwhois://whois.arin.test:4321\\n\", "
        "\"203.0.113.14\": \"refer: big.test\\n\", \"203.0.113.15\": \"refer: chain1.test\\n\", "
        "\"203.0.113.16\": \"refer: silent.test\\n\", \"203.0.113.17\": \"refer: slow.test\\n\"}}, "
        "{\"address\": \"" + Server(2) + "\", \"replies\": {\"*\": \"% RIPE\\ninetnum: 203.0.113.0\\nnetname: RIPE-TEST-NET\\ncountry: nl\\n\"}}, "
        "{\"address\": \"" + Server(3) + "\", \"replies\": {\"*\": \"% ARIN\\nReferralServer: whois://whois.apnic.test\\n\"}}, "
        "{\"address\": \"" + Server(4) + "\", \"replies\": {\"*\": \"OrgName: Apnic Org\\nCountry: JP\\n\"}}, "
        "{\"address\": \"" + Server(5) + "\", \"replies\": {\"*\": \"OrgName: Long Reply Org\\nCountry: BR\\n" +
        std::string(200000, '#') + "\\nOrgName: late\\n\"}}, "
        "{\"address\": \"" + Server(6) + "\", \"replies\": {}, \"mode\": \"silent\"}, "
        "{\"address\": \"" + Server(7) + "\", \"replies\": {\"*\": \"netname: SLOW-NET\\ncountry: se\\n\"}, \"mode\": \"hold:" +
        sGo + "\"}";
    for (int i = 1; i <= 11; ++i)
      sConfig += ", {\"address\": \"" + Server(9 + i) + "\", \"replies\": {\"*\": \"refer: chain" + std::to_string(i + 1) +
                 ".test\\n\"}}";
    sConfig += ", {\"address\": \"" + Server(21) + "\", \"replies\": {\"*\": \"OrgName: Never Reached\\n\"}}]";
    ASSERT_TRUE(WriteFile(dir.File("servers.json"), sConfig));
    const std::string sNetns = "--net=/proc/" + std::to_string(peers.Id()) + "/ns/net";
    const std::string sQuestions = dir.File("questions.txt");
    CChildProgram servers;
    ASSERT_TRUE(servers.Start({"/usr/bin/nsenter", sNetns, "/usr/bin/python3", kPeers, "servers", dir.File("servers.json"),
                               sQuestions},
                              false, dir.File("servers.txt")));
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir.File("servers.txt")).find("listening") != std::string::npos; }, 60))
        << ReadFile(dir.File("servers.txt"));

    const int iPort = FreeTcpPort();
    const std::string sOut = dir.File("out.txt");
    CUnitRun run(sRoot, iPort, sOut, {"-nousbroleio"});
    std::string sPassword;
    ASSERT_TRUE(ReadyForAdmin(run, 1, &sPassword));
    const auto Client = [&](const char* szStep) { return AdminClient(iPort, sPassword, szStep, kSteps); };
    EXPECT_EQ(Client("connections"), "3 []\n") << "no connections: 3 s";
    ASSERT_EQ(Client("allow"), "main_menu\n");

    // One monitor a case, each from its own address of the second namespace.
    std::vector<std::unique_ptr<CChildProgram>> vMonitors;
    const auto Monitor = [&](const std::string& sSource) {
      vMonitors.emplace_back(new CChildProgram());
      const std::string sLog = dir.File("monitor" + std::to_string(vMonitors.size()) + ".txt");
      return vMonitors.back()->Start({"/usr/bin/nsenter", sNetns, "/usr/bin/python3", kPeers, "monitor", sSource, kUnit,
                                      std::to_string(iPort), "peer" + std::to_string(vMonitors.size()),
                                      Narrow(mu::g_wszSystemNamespaceURI)},
                                     false, sLog) &&
             WaitUntil([&] { return ReadFile(sLog).find("ready") != std::string::npos; }, 60);
    };
    for (const char* szSource :
         {"203.0.113.11", "203.0.113.12", "203.0.113.13", "203.0.113.14", "203.0.113.15", "203.0.113.16", "10.9.0.2",
          "192.168.77.2"})
      ASSERT_TRUE(Monitor(szSource)) << szSource;
    const std::string sRows =
        "[('10.9.0.2', 'Local', 'Local'), "
        "('192.168.77.2', 'Local', 'Local'), "
        "('203.0.113.11', 'RIPE-TEST-NET', 'Netherlands'), "  // "refer:", then lower-case RIPE fields
        "('203.0.113.12', 'Apnic Org', 'Japan'), "            // "ReferralServer: whois://"
        "('203.0.113.13', 'First Org', 'Canada'), "           // an rwhois referral: this reply is final
        "('203.0.113.14', 'Long Reply Org', 'Brazil'), "      // 200 KB: the first 64 KiB count
        "('203.0.113.15', '', ''), "                          // eleven referrals: ten queries, no answer
        "('203.0.113.16', '', '')]";                          // silence
    // Eight peer rows, with or without the browser's own connection: 7 s.
    std::string sLast;
    ASSERT_TRUE(WaitUntil([&] { return (sLast = Client("connections")).find("203.0.113.16") != std::string::npos; }, 60))
        << sLast;
    EXPECT_TRUE(WaitUntil([&] { return (sLast = Client("connections")) == "7 " + sRows + "\n"; }, 60)) << sLast;

    // Two peers of one address while its server holds the answer: one entry, one thread.
    ASSERT_TRUE(Monitor("203.0.113.17"));
    ASSERT_TRUE(Monitor("203.0.113.17"));
    ASSERT_TRUE(WaitUntil([&] {
      (void)Client("connections");
      return ReadFile(sQuestions).find(Server(7) + " 203.0.113.17\n") != std::string::npos;
    }, 60));
    // While it runs, both rows show empty cells; they fill on a later reload.
    EXPECT_NE(Client("connections").find("('203.0.113.17', '', ''), ('203.0.113.17', '', '')"), std::string::npos);
    EXPECT_EQ(LookupThreads(run.Pid()), 1);
    ASSERT_TRUE(WriteFile(sGo, ""));
    EXPECT_TRUE(WaitUntil([&] {
      return (sLast = Client("connections")).find("('203.0.113.17', 'SLOW-NET', 'Sweden'), ('203.0.113.17', 'SLOW-NET', 'Sweden')") !=
             std::string::npos;
    }, 60)) << sLast;
    EXPECT_TRUE(WaitUntil([&] { return LookupThreads(run.Pid()) == 0; }, 60));

    // Each server was asked once about its address; the eleventh link of the chain never.
    const std::string sAsked = ReadFile(sQuestions);
    const auto Asked = [&](const std::string& sLine) { return Occurrences(sAsked, sLine); };
    EXPECT_EQ(Asked(Server(1) + " 203.0.113.1"), 7) << sAsked;
    EXPECT_EQ(Asked(Server(2) + " 203.0.113.11\n"), 1) << sAsked;
    EXPECT_EQ(Asked(Server(3) + " 203.0.113.12\n"), 1) << sAsked;
    EXPECT_EQ(Asked(Server(4) + " 203.0.113.12\n"), 1) << sAsked;
    for (int i = 10; i <= 18; ++i) EXPECT_EQ(Asked(Server(i) + " 203.0.113.15\n"), 1) << i << sAsked;
    EXPECT_EQ(Asked(Server(19)), 0) << sAsked;
    EXPECT_EQ(Asked(Server(21)), 0) << sAsked;
    EXPECT_EQ(run.Terminate(), 2);
    vMonitors.clear();
    servers.Stop();
    tshark.Stop();

    // The questions on the wire: each to port 43 of the server the referrals
    // named (each query tries every address of the unit's end, the first to
    // connect carries it), and no address on the pair but the test's own
    // and the link's IPv6 neighbour traffic, which cannot leave it.
    std::string sWire;
    ASSERT_EQ(RunTool({"/usr/bin/python3", "-c",
                       "import subprocess, sys\n"
                       "def fields(*args):\n"
                       "    return subprocess.run(['/usr/bin/tshark', '-n', '-r', sys.argv[1]] + list(args),\n"
                       "                          capture_output=True, text=True).stdout.splitlines()\n"
                       "asked = [l.split('\\t') for l in fields('-Y', 'tcp.dstport == 43 && tcp.len > 0', '-T', 'fields',\n"
                       "                                       '-e', 'ip.dst', '-e', 'tcp.payload')]\n"
                       "asked = [(a, bytes.fromhex(p.replace(':', '')).decode()) for a, p in asked]\n"
                       "print(len(asked), len([a for a in asked if a == (sys.argv[2], '203.0.113.15\\r\\n')]),\n"
                       "      len({a for a, q in asked if q == '203.0.113.15\\r\\n'}), sys.argv[3] in [a for a, q in asked])\n"
                       "seen = set(' '.join(fields('-T', 'fields', '-e', 'ip.src', '-e', 'ip.dst', '-e', 'ipv6.src',\n"
                       "                           '-e', 'ipv6.dst')).split())\n"
                       "print(len(seen) > 0, sorted(a for a in seen if not a.startswith(('203.0.113.', '198.51.100.',\n"
                       "      '10.9.0.', '192.168.77.', 'fe80:', 'ff02:')) and a != '::'))\n",
                       sCapture, Server(1), Server(19)},
                      &sWire),
              0);
    // 22 questions: seven to the first server, ten for the chain (the first
    // server and nine links), none to the tenth link.
    EXPECT_EQ(sWire, "22 1 10 False\nTrue []\n");
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace
