// The network-interface configuration on real interfaces, in a network and
// mount namespace the test makes for itself: a veth eth0 with two aliases,
// tuns ppp0 (point-to-point) and usb0. The routing tables named after the
// interfaces are given to "ip" by a rt_tables file bind-mounted in the
// namespace's own /etc/iproute2. A child process enters the namespaces, runs
// the configuration with the real machine's actions and leaves what "ip"
// shows in files; the parent checks them.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/SystemActions.h"
#include "core/UnitPaths.h"
#include "links/netconfig/NetworkInterfaceConfig.h"
#include "support/links/unit_netns.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::ReadFile;

constexpr int kSkipped = vrxtest::kNamespaceSkipped;

int Shell(const std::string& sCommand) { return vrxtest::NamespaceShell(sCommand); }

SStaticNetworkConfig Network(const wchar_t* wszHost, const wchar_t* wszMask, const wchar_t* wszGateway,
                             const wchar_t* wszServer = L"") {
  SStaticNetworkConfig c;
  c.m_wsHostAddress = wszHost;
  c.m_wsSubnetMask = wszMask;
  c.m_wsGatewayAddress = wszGateway;
  c.m_wsNameserverAddress = wszServer;
  return c;
}

// The child's work; its exit status (kSkipped when the kernel refuses).
int RunInNamespaces(const std::string& sOut) {
  const int iEntered = vrxtest::EnterUnitNetworkNamespaces(
      sOut, "100 eth0\n101 eth0:0\n102 eth0:1\n103 ppp0\n104 usb0\n",
      "ip link add eth0 type veth peer name peer0 && ip link set eth0 up && "
      "ip link set peer0 up && ip tuntap add dev ppp0 mode tun && ip tuntap add dev usb0 mode tun && "
      "ip link set ppp0 up && ip link set usb0 up");
  if (iEntered != 0) return iEntered;

  int iFailures = 0;
  if (!lni::ConfigureManualParameters(
          "eth0", Network(L"10.0.0.5", L"255.255.255.0", L"10.0.0.1", L"8.8.8.8\nsearch x"), false))
    iFailures |= 1;
  if (!lni::ConfigureMultipleStaticNetworks(
          "eth0", {Network(L"192.168.50.2", L"255.255.255.0", L""), Network(L"172.16.0.2", L"255.255.0.0", L"")}))
    iFailures |= 2;
  if (!lni::ConfigureManualParameters("ppp0", Network(L"10.64.0.2", L"", L"10.64.0.1", L"10.64.0.53"), true))
    iFailures |= 4;
  if (!lni::ConfigureManualParameters("usb0", Network(L"192.168.7.2", L"255.255.255.252", L""), false)) iFailures |= 8;
  // Words after an address run nothing.
  if (lni::ConfigureManualParameters("usb0", Network(L"10.0.0.5 table main", L"", L""), false))
    iFailures |= 16;
  if (!lni::SetInterfaceFlags("usb0", 0)) iFailures |= 32;
  Shell("ip -o -4 addr > " + sOut + "/addr; ip rule > " + sOut + "/rule; ip route > " + sOut + "/main");
  for (const char* szTable : {"eth0", "eth0:0", "eth0:1", "ppp0", "usb0"})
    Shell(std::string("ip route show table ") + szTable + " > '" + sOut + "/table-" + szTable + "'");
  Shell("ip -d link show ppp0 > " + sOut + "/ppp0; ip link show usb0 > " + sOut + "/usb0");
  // Down and up again (its routes go with the link); up when already up changes nothing.
  if (!lni::IsInterfaceEnabled("usb0") || !lni::EnableNetworkInterface("usb0", false) ||
      lni::IsInterfaceEnabled("usb0") || !lni::EnableNetworkInterface("usb0", true) ||
      !lni::EnableNetworkInterface("usb0", true) || !lni::IsInterfaceEnabled("usb0"))
    iFailures |= 128;
  // Removing eth0's policy routing empties its table and drops its rule.
  if (!lni::SetSourceRoute2Script("eth0", "10.0.0.5", "eth0", "10.0.0.1", false, 24)) iFailures |= 64;
  Shell("ip route show table eth0 > " + sOut + "/removed-table; ip rule > " + sOut + "/removed-rule");
  return iFailures;
}

// A tun without a reader has no carrier: its routes show "linkdown".
std::string Table(const std::string& sFile) {
  std::string s = ReadFile(sFile);
  for (size_t u; (u = s.find(" linkdown")) != std::string::npos;) s.erase(u, 9);
  return s;
}

bool Has(const std::string& sText, const std::string& sPart) { return sText.find(sPart) != std::string::npos; }

TEST(NetConfigNamespaceTest, InterfacesRoutesAndRulesMatchTheSettings) {
  vrxtest::TempDir out;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(RunInNamespaces(out.Path()));
  int iStatus = 0;
  ASSERT_EQ(pid, waitpid(pid, &iStatus, 0));
  ASSERT_TRUE(WIFEXITED(iStatus));
  if (WEXITSTATUS(iStatus) == kSkipped) GTEST_SKIP() << "the kernel refused a network or mount namespace";
  EXPECT_EQ(0, WEXITSTATUS(iStatus)) << "failed steps (bits)";

  const std::string sAddr = ReadFile(out.File("addr"));
  EXPECT_TRUE(Has(sAddr, "eth0    inet 10.0.0.5/24 brd 10.0.0.255")) << sAddr;
  EXPECT_TRUE(Has(sAddr, "inet 192.168.50.2/24") && Has(sAddr, "eth0:0")) << sAddr;
  EXPECT_TRUE(Has(sAddr, "inet 172.16.0.2/16") && Has(sAddr, "eth0:1")) << sAddr;
  EXPECT_TRUE(Has(sAddr, "ppp0    inet 10.64.0.2 peer 10.64.0.1/32")) << sAddr;
  EXPECT_TRUE(Has(sAddr, "usb0    inet 192.168.7.2/30")) << sAddr;
  EXPECT_FALSE(Has(sAddr, "10.0.0.5/24 scope global usb0")) << sAddr;

  const std::string sMain = ReadFile(out.File("main"));
  EXPECT_TRUE(Has(sMain, "default via 10.0.0.1 dev eth0")) << sMain;
  EXPECT_TRUE(Has(sMain, "default via 10.64.0.1 dev ppp0")) << sMain;

  const std::string sRule = ReadFile(out.File("rule"));
  for (const char* sz : {"from 10.0.0.5 lookup eth0", "from 192.168.50.2 lookup eth0:0", "from 172.16.0.2 lookup eth0:1",
                         "from 10.64.0.2 lookup ppp0", "from 192.168.7.2 lookup usb0"})
    EXPECT_TRUE(Has(sRule, sz)) << sz << "\n" << sRule;
  EXPECT_FALSE(Has(sRule, "lookup main\n0") || Has(sRule, "10.0.0.5 table main")) << sRule;

  EXPECT_EQ("default via 10.0.0.1 dev eth0 \n10.0.0.0/24 dev eth0 scope link \n",
            ReadFile(out.File("table-eth0")));
  EXPECT_EQ("192.168.50.0/24 dev eth0 scope link \n", ReadFile(out.File("table-eth0:0")));
  EXPECT_EQ("172.16.0.0/16 dev eth0 scope link \n", ReadFile(out.File("table-eth0:1")));
  // ppp0 has no mask: the rule alone and the gateway's default route.
  EXPECT_EQ("default via 10.64.0.1 dev ppp0 \n", Table(out.File("table-ppp0")));
  EXPECT_EQ("192.168.7.0/30 dev usb0 scope link \n", Table(out.File("table-usb0")));

  EXPECT_TRUE(Has(ReadFile(out.File("ppp0")), "POINTOPOINT,NOARP")) << ReadFile(out.File("ppp0"));
  const std::string sUsb = ReadFile(out.File("usb0"));
  EXPECT_TRUE(Has(sUsb, "NOARP")) << sUsb;

  EXPECT_EQ("", ReadFile(out.File("removed-table")));
  EXPECT_FALSE(Has(ReadFile(out.File("removed-rule")), "from 10.0.0.5 lookup eth0"));

  // Name servers: only the numeric ones.
  const std::string sResolv = mu::UnitPath(std::string("/var/volatile/run/resolv/"));
  EXPECT_NE(0, access((sResolv + "eth0").c_str(), F_OK));
  EXPECT_EQ("nameserver 10.64.0.53\n", ReadFile(sResolv + "ppp0"));
}

}  // namespace
