// The running mediaunit with an AT modem, in a network and mount namespace
// of the test's own: a 1199:683C modem in the unit's USB devices file, its
// AT and data ports (the unit's /dev/ttyUSB3 and /dev/ttyUSB4) linked to the
// modem simulator, a recording pppd at the unit's /usr/sbin/pppd that
// brings up a tun ppp0, and a veth eth0 with manual settings. The unit
// dials on the data port and hands it to the daemon; ppp0's address
// brings the router script (policy routing, NAT, a dnsmasq configuration);
// the daemon's end brings the unroute script and a new call; SIGTERM hangs
// up and powers the modem down. Off the board the unit starts only
// programs under its root, so the test runs the two scripts itself in the
// namespace, where dnsmasq and killall are recording stand-ins (the script
// would otherwise restart the machine's daemon) and the routing tables
// named after the interfaces are given to "ip" by a rt_tables file of the
// namespace's own.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/e2e/unit_run.h"
#include "support/links/modem_sim.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"

namespace {

using vrxtest::CUnitRun;
using vrxtest::ReadFile;

const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
// What the stand-in daemon gives ppp0.
const char kLocal[] = "10.64.0.2";
const char kPeer[] = "10.64.0.1";

bool Has(const std::string& sText, const std::string& sPart) { return sText.find(sPart) != std::string::npos; }

size_t Count(const std::string& sText, const std::string& sPart) {
  size_t nCount = 0;
  for (size_t n = sText.find(sPart); n != std::string::npos; n = sText.find(sPart, n + 1)) ++nCount;
  return nCount;
}

std::string IpOutput(const std::string& sArgs) {
  return vrxtest::ShellOutput(vrxtest::FindIpProgram() + (" " + sArgs));
}

bool WriteScript(const std::string& sPath, const std::string& sText) {
  vrxtest::MakeParentFolders(sPath);
  return vrxtest::WriteFile(sPath, sText) && chmod(sPath.c_str(), 0755) == 0;
}

// The first of PATH's folders that holds the program, resolved; "" when none.
std::string FindOnPath(const std::string& sName) {
  const char* szPath = getenv("PATH");
  std::string sList = szPath ? szPath : "/usr/sbin:/usr/bin:/sbin:/bin";
  for (size_t uStart = 0; uStart <= sList.size();) {
    const size_t uEnd = std::min(sList.find(':', uStart), sList.size());
    const std::string sFile = sList.substr(uStart, uEnd - uStart) + "/" + sName;
    char szReal[PATH_MAX];
    if (access(sFile.c_str(), X_OK) == 0 && realpath(sFile.c_str(), szReal)) return szReal;
    uStart = uEnd + 1;
  }
  return "";
}

// This thread's own mounts: the rt_tables file with the tables "eth0" and
// "ppp0", and recording scripts over dnsmasq and killall (each appends
// its name and arguments to sRecord). "" when done, else why it cannot be.
std::string EnterOwnMounts(const vrxtest::TempDir& dir, const std::string& sRecord) {
  if (unshare(CLONE_NEWNS) != 0) return "no mount namespace here";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "the mounts cannot be made private";
  const std::string sConf = dir.File("iproute2");
  if (mkdir(sConf.c_str(), 0755) != 0 ||
      !vrxtest::WriteFile(sConf + "/rt_tables", "255 local\n254 main\n253 default\n0 unspec\n100 eth0\n103 ppp0\n"))
    return "the rt_tables file cannot be written";
  if (mount(sConf.c_str(), "/etc/iproute2", nullptr, MS_BIND, nullptr) != 0) return "no bind mount on /etc/iproute2";
  const std::string sDNSMasq = "/usr/sbin/dnsmasq";
  const std::string sKillall = FindOnPath("killall");
  for (const std::string& sProgram : {sDNSMasq, sKillall}) {
    if (sProgram.empty()) continue;  // the script's command then fails by itself
    const std::string sName = sProgram.substr(sProgram.rfind('/') + 1);
    const std::string sStandIn = dir.File("standin-" + sName);
    if (!WriteScript(sStandIn, "#!/bin/sh\necho \"" + sName + " $*\" >> " + sRecord + "\n"))
      return "a stand-in cannot be written";
    if (mount(sStandIn.c_str(), sProgram.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return "no bind mount on " + sProgram;
  }
  return "";
}

// The first line of the record with the event, from its n-th on; "" when none.
std::string RecordLine(const std::string& sRecord, const std::string& sEvent, size_t nIndex) {
  size_t nSeen = 0;
  for (const std::string& sLine : vrxtest::SplitLines(ReadFile(sRecord)))
    if (Has(sLine, "\"event\": \"" + sEvent + "\"") && nSeen++ == nIndex) return sLine;
  return "";
}

pid_t PidOf(const std::string& sLine) {
  const size_t n = sLine.find("\"pid\": ");
  return n == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(sLine.c_str() + n + 7));
}

std::string JsonList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", \"" : "\"") + v[i] + "\"";
  return s + "]";
}

TEST(MediaUnitATModem, DialsRoutesThePPPLinkRedialsWhenItEndsAndHangsUpAtSigterm) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sPPPRecord = dir.File("pppd.jsonl");
  const std::string sProgramRecord = dir.File("programs.txt");
  const std::string sTranscript = dir.File("transcript.txt");
  const std::string sWhy = vrxtest::RunWithLinksInPrivateNetwork([&](std::string& sSkip) {
    sSkip = EnterOwnMounts(dir, sProgramRecord);
    if (!sSkip.empty()) return;
    if (!vrxtest::Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"}) ||
        !vrxtest::Ip({"link", "set", "eth0", "up"}) || !vrxtest::Ip({"link", "set", "eth0p", "up"})) {
      sSkip = "no veth pair in the test namespace";
      return;
    }
    // The NAT lines are checked where iptables works in a namespace.
    const bool bIptables = vrxtest::RunShell("iptables -t nat -S >/dev/null 2>&1") == 0;

    // The factory settings, then eth0 manual with DHCP and NAT, and the
    // call's own APN and credentials.
    ASSERT_TRUE(vrxtest::WriteFactorySettings(sRoot, vrxtest::FreeTcpPort(), dir.File("out0.txt"), {}))
        << ReadFile(dir.File("out0.txt"));
    ASSERT_TRUE(vrxtest::ReplaceInFile(
        sRoot + kParamsFile,
        {{"<vrx:LocalNetworkParameters><vrx:AddressConfigMethod>Undefined</vrx:AddressConfigMethod>"
          "<vrx:HostAddress/><vrx:SubnetMask/>",
          "<vrx:LocalNetworkParameters><vrx:AddressConfigMethod>Manual</vrx:AddressConfigMethod>"
          "<vrx:HostAddress>192.168.1.1</vrx:HostAddress><vrx:SubnetMask>255.255.255.0</vrx:SubnetMask>"},
         {"<vrx:EnableDHCPServer>False</vrx:EnableDHCPServer><vrx:EnableNATRouter>False</vrx:EnableNATRouter>",
          "<vrx:EnableDHCPServer>True</vrx:EnableDHCPServer><vrx:EnableNATRouter>True</vrx:EnableNATRouter>"},
         {"<vrx:AccessPointName>internet</vrx:AccessPointName><vrx:UserName/><vrx:Password/>",
          "<vrx:AccessPointName>web.example</vrx:AccessPointName><vrx:UserName>web-user</vrx:UserName>"
          "<vrx:Password>s3cr et</vrx:Password>"},
         {"<vrx:ModemConfigMethod>Automatic</vrx:ModemConfigMethod>",
          "<vrx:ModemConfigMethod>Manual</vrx:ModemConfigMethod>"}}));

    // The modem, the machine's ip and the stand-in daemon under the root.
    vrxtest::MakeParentFolders(sRoot + "/proc/bus/usb/devices");
    ASSERT_TRUE(vrxtest::WriteFile(sRoot + "/proc/bus/usb/devices", vrxtest::ATModemUSBDevices()));
    vrxtest::MakeParentFolders(sRoot + "/sbin/ip");
    ASSERT_EQ(0, vrxtest::RunTool({"/bin/cp", vrxtest::FindIpProgram(), sRoot + "/sbin/ip"}));
    ASSERT_TRUE(WriteScript(sRoot + "/usr/sbin/pppd", std::string("#!/bin/sh\nexec /usr/bin/python3 ") +
                                                          VRX_SOURCE_DIR + "/tests/e2e/pppd_standin.py --record " +
                                                          sPPPRecord + " --ip " + vrxtest::FindIpProgram() +
                                                          " --local " + kLocal + " --peer " + kPeer +
                                                          " -- \"$0\" \"$@\"\n"));
    vrxtest::MakeParentFolders(sRoot + "/dev/ttyUSB3");
    vrxtest::CModemSimulator sim;
    ASSERT_TRUE(sim.Start(sRoot + "/dev/ttyUSB3",
                          {"--type", "1", "--transcript", sTranscript, "--data-link", sRoot + "/dev/ttyUSB4"}));

    CUnitRun run(sRoot, vrxtest::FreeTcpPort(), dir.File("out.txt"));
    ASSERT_TRUE(run.Started());
    const std::string sLogFile = sRoot + CUnitRun::kLogFile;
    const std::string sRouterFile = sRoot + "/tmp/router_setup.sh";
    const std::string sUnrouteFile = sRoot + "/tmp/ppp_unroute.sh";
    const std::string sNewAddress = std::string("IP Address for network interface ppp0 is ") + kLocal;

    // The call and its daemon; ppp0's address brings the router script
    // (whole once its last command's result line is written).
    const bool bFirstUp = vrxtest::WaitUntil([&] { return !RecordLine(sPPPRecord, "up", 0).empty(); }, 90);
    const bool bRouterScript = bFirstUp && vrxtest::WaitUntil(
                                               [&] {
                                                 const std::string s = ReadFile(sRouterFile);
                                                 return Has(s, "dnsmasq -C ") && Has(s, "\nRETCODE=$?\n") &&
                                                        s.size() > 12 &&
                                                        s.compare(s.size() - 12, 12, "= $RETCODE\"\n") == 0;
                                               },
                                               30);
    const std::string sRouterScript = ReadFile(sRouterFile);

    // The daemon ends (as on the network's hangup): the lost address
    // brings the unroute script, and the unit dials again and starts a new
    // daemon ("check PPP" runs first 21 s after the daemon started).
    const pid_t pidFirst = PidOf(RecordLine(sPPPRecord, "up", 0));
    if (bFirstUp && pidFirst > 0 && RecordLine(sPPPRecord, "end", 0).empty()) {
      EXPECT_EQ(0, kill(pidFirst, SIGTERM));
    }
    const bool bUnrouteScript =
        bRouterScript && vrxtest::WaitUntil([&] { return Has(ReadFile(sUnrouteFile), "table ppp0\n"); }, 30);
    const std::string sUnrouteScript = ReadFile(sUnrouteFile);
    const bool bSecondUp =
        bUnrouteScript && vrxtest::WaitUntil([&] { return !RecordLine(sPPPRecord, "up", 1).empty(); }, 60);
    const bool bNoticedAgain =
        bSecondUp && vrxtest::WaitUntil([&] { return Count(ReadFile(sLogFile), sNewAddress) >= 2; }, 30);
    const std::string sEth0 = IpOutput("-o -4 addr show dev eth0");
    const std::string sEth0Rules = IpOutput("rule");

    // SIGTERM: the call is hung up, the daemon stopped, the modem off.
    EXPECT_EQ(2, run.Terminate());
    const bool bLinkGone = vrxtest::WaitUntil([] { return if_nametoindex("ppp0") == 0; }, 30);
    sim.Stop();
    const std::string sLog = ReadFile(sLogFile);
    ASSERT_TRUE(bFirstUp) << sLog << ReadFile(dir.File("out.txt")) << ReadFile(sPPPRecord);
    EXPECT_TRUE(bRouterScript) << sRouterScript << sLog;
    EXPECT_TRUE(bUnrouteScript) << sLog;
    EXPECT_TRUE(bSecondUp) << ReadFile(sPPPRecord) << sLog;
    EXPECT_TRUE(bNoticedAgain) << sLog;
    EXPECT_TRUE(bLinkGone);
    EXPECT_NE(sLog.find("Lost IP Address 10.64.0.2 for network interface ppp0"), std::string::npos);

    // The daemon's arguments, its secrets (escaped, 0600) and the data port
    // as a terminal of its own.
    const std::string sStart = RecordLine(sPPPRecord, "start", 0);
    EXPECT_TRUE(Has(sStart, "\"argv\": " + JsonList({sRoot + "/usr/sbin/pppd", sRoot + "/dev/ttyUSB4", "9600", "modem",
                                                     "crtscts", "defaultroute", "usehostname", "-detach", "user",
                                                     "web-user", "noipdefault", "call", "wvdial", "usepeerdns",
                                                     "lcp-echo-interval", "60", "lcp-echo-failure", "10"})))
        << sStart;
    EXPECT_TRUE(
        Has(sStart, R"("pap-secrets": "# PAP Secrets, auto-generated by PPP class.\nweb\\-user * s3cr\\ et\n")"))
        << sStart;
    EXPECT_TRUE(
        Has(sStart, R"("chap-secrets": "# CHAP Secrets, auto-generated by PPP class.\nweb\\-user * s3cr\\ et\n")"))
        << sStart;
    EXPECT_TRUE(Has(sStart, R"("pap-secrets-mode": "600")") && Has(sStart, R"("chap-secrets-mode": "600")")) << sStart;
    EXPECT_TRUE(Has(sStart, R"("tty": true)")) << sStart;
    EXPECT_TRUE(RecordLine(sPPPRecord, "refused", 0).empty()) << ReadFile(sPPPRecord);
    EXPECT_FALSE(Has(sLog, "s3cr et"));

    // The router script: ppp0's rule, NAT out of ppp0, dnsmasq restarted on
    // the unit's configuration. Off the board the unit runs no shell that
    // is not under its root; the test runs the script and the unroute
    // script in the namespace (dnsmasq and killall recorded) and reads
    // what they did.
    for (const std::string& sLine :
         {std::string("ip route add default table ppp0 scope global dev ppp0"),
          std::string("ip rule add from ") + kLocal + " table ppp0",
          std::string("iptables -v --table nat --append POSTROUTING --out-interface ppp0 -j MASQUERADE"),
          std::string("iptables -v --append FORWARD --in-interface eth0 -j ACCEPT"), std::string("killall dnsmasq"),
          "/usr/sbin/dnsmasq -C " + sRoot + "/tmp/dnsmasq.conf"})
      EXPECT_TRUE(Has(sRouterScript, "\n" + sLine + "\n")) << sLine << "\n" << sRouterScript;
    EXPECT_EQ(std::string("#!/bin/sh\nip rule del from ") + kLocal + " table ppp0\nip route flush table ppp0\n",
              sUnrouteScript);
    ASSERT_TRUE(vrxtest::WriteFile(dir.File("router.sh"), sRouterScript));
    std::string sRun;
    (void)vrxtest::RunTool({"/bin/sh", dir.File("router.sh")}, &sRun);
    const std::string sOwnRule = std::string("from ") + kLocal + " lookup ppp0";
    const std::string sRouted = IpOutput("rule");
    EXPECT_TRUE(Has(sRouted, sOwnRule)) << sRouted << sRun;
    if (bIptables) {
      const std::string sNAT = vrxtest::ShellOutput("iptables -t nat -S POSTROUTING");
      EXPECT_TRUE(Has(sNAT, "-A POSTROUTING -o ppp0 -j MASQUERADE")) << sNAT << sRun;
    }
    const std::string sPrograms = ReadFile(sProgramRecord);
    EXPECT_EQ("killall dnsmasq\ndnsmasq -C " + sRoot + "/tmp/dnsmasq.conf\n", sPrograms) << sRun;
    ASSERT_TRUE(vrxtest::WriteFile(dir.File("unroute.sh"), sUnrouteScript));
    (void)vrxtest::RunTool({"/bin/sh", dir.File("unroute.sh")});
    EXPECT_FALSE(Has(IpOutput("rule"), sOwnRule));

    // eth0 with its manual settings and its own table's rule.
    EXPECT_TRUE(Has(sEth0, "inet 192.168.1.1/24")) << sEth0;
    EXPECT_TRUE(Has(sEth0Rules, "from 192.168.1.1 lookup eth0")) << sEth0Rules;

    // The modem's side: one dial per call on the data port, then the hang-up
    // and the power-down on the AT port.
    const std::vector<std::string> v = vrxtest::ReadLines(sTranscript);
    EXPECT_NE(std::find(v.begin(), v.end(), "AT+CGDCONT=1,\"IP\",\"web.example\""), v.end());
    EXPECT_EQ(2, std::count(v.begin(), v.end(), "ATD*99***1#")) << testing::PrintToString(v);
    const auto itLastDial = std::find(v.rbegin(), v.rend(), "ATD*99***1#");
    const auto itHangUp = std::find(v.rbegin(), itLastDial, "ATH");
    ASSERT_NE(itHangUp, itLastDial) << testing::PrintToString(v);
    EXPECT_NE(std::find(v.rbegin(), itHangUp, "AT+CFUN=0"), itHangUp) << testing::PrintToString(v);
  });
  if (!sWhy.empty()) {
    GTEST_SKIP() << sWhy;
  }
  // The configuration the router script handed to dnsmasq, checked by the
  // machine's own dnsmasq (outside the test's mounts).
  const std::string sConf = sRoot + "/tmp/dnsmasq.conf";
  std::string sOut;
  EXPECT_EQ(0, vrxtest::RunTool({"/usr/sbin/dnsmasq", "--test", "-C", sConf}, &sOut)) << sOut << ReadFile(sConf);
  const std::string sText = ReadFile(sConf);
  for (const char* sz : {"\ndhcp-range=192.168.1.2,192.168.1.254,12h\n", "\ninterface=eth0\n",
                         "\nexcept-interface=ppp0\n", "\nresolv-file=/var/volatile/run/resolv/ppp0\n"})
    EXPECT_TRUE(Has(sText, sz)) << sz << "\n" << sText;
}

}  // namespace
