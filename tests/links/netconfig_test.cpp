// The network-interface configuration and the PPP, DHCP and dnsmasq
// launchers, on the recorder of machine actions: the argument vectors of
// "ip" and of the daemons, the checks that keep settings from adding words
// or lines, and the files they write (contents, modes, planted links).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "links/netconfig/NetworkInterfaceConfig.h"
#include "links/netconfig/NetworkLaunchers.h"
#include "support/core/scoped_test_logger.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::ReadFile;
using vrxtest::Recorder;
using vrxtest::Wide;

// An interface that exists nowhere: every ioctl on it fails with ENODEV.
constexpr const char* kNoInterface = "vrxnone0";

std::vector<std::string> Runs() {
  std::vector<std::string> v;
  for (const std::string& s : Recorder().Actions())
    if (s.rfind("run ", 0) == 0 || s.rfind("start ", 0) == 0) v.push_back(s);
  return v;
}

std::string Ip() { return mu::UnitPath(std::string("/sbin/ip")); }

unsigned Mode(const std::string& sPath) {
  struct stat st;
  return lstat(sPath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

bool IsLink(const std::string& sPath) {
  struct stat st;
  return lstat(sPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class NetConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { Recorder().Clear(); }
  void TearDown() override { Recorder().Clear(); }
  vrxtest::CScopedTestLogger m_Log;
};

// ---- Names and addresses ------------------------------------------------------------------------

TEST_F(NetConfigTest, NameAndAddressRules) {
  struct SCase {
    const char* szText;
    bool bName;
    bool bIPv4;
  } const aCases[] = {
      {"eth0", true, false},           {"eth0:9", true, false},          {"wlan0.1_a-b", true, false},
      {"abcdefghijklmno", true, false}, {"abcdefghijklmnop", false, false}, {"", false, false},
      {"eth0 table", false, false},    {"eth0\nx", false, false},        {"eth/0", false, false},
      {"10.0.0.5", true, true},        {"10.0.0.5 table main", false, false}, {"10.0.0.256", true, false},
      {"8.8.8.8\nsearch x", false, false},
  };
  for (const SCase& c : aCases) {
    EXPECT_EQ(c.bName, lni::IsValidInterfaceName(c.szText)) << c.szText;
    EXPECT_EQ(c.bIPv4, lni::IsValidIPv4Address(c.szText)) << c.szText;
  }
  EXPECT_TRUE(lni::IsValidAddress("2001:db8::1"));
  const std::pair<const char*, int> aMasks[] = {{"255.255.255.0", 24}, {"255.255.0.0", 16}, {"255.255.255.255", 32},
                                                {"0.0.0.0", 0},         {"", 0},             {"garbage", 0},
                                                {"255.255.255.252", 30}};
  for (const auto& m : aMasks) EXPECT_EQ(m.second, lni::PrefixLength(m.first)) << m.first;
}

// ---- Policy routing -----------------------------------------------------------------------------

TEST_F(NetConfigTest, PolicyRoutingArgumentVectors) {
  struct SCase {
    const char* szInterface;
    const char* szSource;
    const char* szTable;
    const char* szGateway;
    bool bAdd;
    int iPrefix;
    bool bResult;
    std::vector<std::string> vRuns;  // after "run <ip> "
  } const aCases[] = {
      {"eth0", "10.0.0.5", "eth0", "10.0.0.1", true, 24, true,
       {"route add table eth0 to 10.0.0.0/24 dev eth0", "route add table eth0 default scope global via 10.0.0.1 dev eth0",
        "rule add from 10.0.0.5 table eth0"}},
      {"eth0", "10.0.0.5", "eth0", nullptr, true, 0, true, {"rule add from 10.0.0.5 table eth0"}},
      {"eth0", "10.0.0.5", "eth0", "", true, 32, true,
       {"route add table eth0 to 10.0.0.5/32 dev eth0", "rule add from 10.0.0.5 table eth0"}},
      {"eth0:1", "192.168.7.9", "eth0:1", nullptr, false, 24, true,
       {"route flush table eth0:1", "rule del from 192.168.7.9 table eth0:1"}},
      // Refused: nothing runs.
      {"eth0", "10.0.0.5 table main", "eth0", nullptr, true, 24, false, {}},
      {"eth0", "10.0.0.5", "main;reboot", nullptr, true, 24, false, {}},
      {"eth0 dev lo", "10.0.0.5", "eth0", nullptr, true, 24, false, {}},
      {"eth0", "10.0.0.5", "eth0", "10.0.0.1\nx", true, 24, false, {}},
      {"eth0", "10.0.0.5", "eth0", nullptr, true, 33, false, {}},
      {nullptr, "10.0.0.5", "eth0", nullptr, true, 24, false, {}},
  };
  for (const SCase& c : aCases) {
    Recorder().Clear();
    EXPECT_EQ(c.bResult, lni::SetSourceRoute2Script(c.szInterface, c.szSource, c.szTable, c.szGateway, c.bAdd,
                                                    c.iPrefix))
        << c.szSource;
    std::vector<std::string> vWanted;
    for (const std::string& s : c.vRuns) vWanted.push_back("run " + Ip() + " " + s);
    EXPECT_EQ(vWanted, Runs()) << (c.szInterface ? c.szInterface : "(null)") << " " << c.szSource;
  }
  // A long table name is not cut into a shorter, other command.
  Recorder().Clear();
  EXPECT_FALSE(lni::SetSourceRoute2Script("eth0", "10.0.0.5", "abcdefghijklmnopq", nullptr, true, 24));
  EXPECT_TRUE(Runs().empty());
}

// ---- Manual configuration on an interface that is not there -------------------------------------

TEST_F(NetConfigTest, HostAddressThatIsNotSetRunsNoRoutingButWritesNameServers) {
  SStaticNetworkConfig config;
  config.m_wsHostAddress = L"10.0.0.5";
  config.m_wsSubnetMask = L"255.255.255.0";
  config.m_wsGatewayAddress = L"10.0.0.1";
  config.m_wsNameserverAddress = L"8.8.8.8";
  config.m_wsNameserverAddress2 = L"2001:4860:4860::8888";
  EXPECT_FALSE(lni::ConfigureManualParameters(kNoInterface, config, false));
  EXPECT_TRUE(Runs().empty());
  EXPECT_TRUE(m_Log.Contains("Failed to set host address in interface vrxnone0 to 10.0.0.5"));
  EXPECT_TRUE(m_Log.Contains("Failed to set gateway routing in interface vrxnone0 to 10.0.0.1"));
  const std::string sFile = mu::UnitPath(std::string("/var/volatile/run/resolv/")) + kNoInterface;
  EXPECT_EQ("nameserver 8.8.8.8\nnameserver 2001:4860:4860::8888\n", ReadFile(sFile));
  EXPECT_EQ(0644u, Mode(sFile));
  EXPECT_EQ(0755u, Mode(mu::UnitPath(std::string("/var/volatile/run/resolv"))));
}

TEST_F(NetConfigTest, NameServerFileTakesOnlyNumericAddresses) {
  const std::string sFile = mu::UnitPath(std::string("/var/volatile/run/resolv/")) + "vrxns0";
  vrxtest::MakeParentFolders(sFile);
  struct SCase {
    const wchar_t* wszFirst;
    const wchar_t* wszSecond;
    const char* szFile;  // what the file holds afterwards
  } const aCases[] = {
      {L"1.1.1.1", L"", "nameserver 1.1.1.1\n"},
      {L"", L"9.9.9.9", "nameserver 9.9.9.9\n"},
      // Neither given, or neither numeric: the file stays as it was.
      {L"", L"", "nameserver 9.9.9.9\n"},
      {L"8.8.8.8\nsearch x", L"", "nameserver 9.9.9.9\n"},
      {L"8.8.8.8\nsearch x", L"4.4.4.4", "nameserver 4.4.4.4\n"},
      {L"dns.example", L"4.4.4.4 #", "nameserver 4.4.4.4\n"},
  };
  for (const SCase& c : aCases) {
    SStaticNetworkConfig config;
    config.m_wsNameserverAddress = c.wszFirst;
    config.m_wsNameserverAddress2 = c.wszSecond;
    EXPECT_TRUE(lni::WriteNameserversFile(sFile.c_str(), config));
    EXPECT_EQ(c.szFile, ReadFile(sFile));
  }
}

TEST_F(NetConfigTest, FreshFilesReplaceAPlantedLinkWithoutFollowingIt) {
  vrxtest::TempDir dir;
  const std::string sVictim = dir.File("victim"), sPath = dir.File("resolv");
  ASSERT_TRUE(vrxtest::WriteFile(sVictim, "keep\n"));
  ASSERT_EQ(0, symlink(sVictim.c_str(), sPath.c_str()));
  SStaticNetworkConfig config;
  config.m_wsNameserverAddress = L"8.8.4.4";
  EXPECT_TRUE(lni::WriteNameserversFile(sPath.c_str(), config));
  EXPECT_EQ("keep\n", ReadFile(sVictim));
  EXPECT_FALSE(IsLink(sPath));
  EXPECT_EQ("nameserver 8.8.4.4\n", ReadFile(sPath));
  // A link planted at the temporary name goes too.
  ASSERT_EQ(0, symlink(sVictim.c_str(), (sPath + ".new").c_str()));
  EXPECT_TRUE(lni::WriteFileFresh(sPath, "x\n", 0600));
  EXPECT_EQ("keep\n", ReadFile(sVictim));
  EXPECT_EQ(0600u, Mode(sPath));
  // A folder that does not exist: false, nothing half-written.
  EXPECT_FALSE(lni::WriteFileFresh(dir.File("none/file"), "x", 0600));
}

TEST_F(NetConfigTest, HostAddressWithWordsRunsNoIpCommand) {
  SStaticNetworkConfig config;
  config.m_wsHostAddress = L"10.0.0.5 table main";
  config.m_wsSubnetMask = L"255.255.255.0";
  EXPECT_FALSE(lni::ConfigureManualParameters(kNoInterface, config, false));
  EXPECT_TRUE(Runs().empty());
  SStaticNetworkConfig bad;
  bad.m_wsHostAddress = L"10.0.0.5";
  EXPECT_FALSE(lni::ConfigureManualParameters("eth0;reboot", bad, false));
  EXPECT_TRUE(Runs().empty());
  EXPECT_TRUE(m_Log.Contains("Interface \"eth0;reboot\" not configured"));
}

TEST_F(NetConfigTest, StaticNetworksOnAliasesUpToTen) {
  std::vector<SStaticNetworkConfig> vNetworks(11);
  for (size_t i = 0; i < vNetworks.size(); ++i)
    vNetworks[i].m_wsNameserverAddress = Wide("10.9.9." + std::to_string(i + 1));
  EXPECT_FALSE(lni::ConfigureMultipleStaticNetworks("vrxalias0", vNetworks));
  const std::string sFolder = mu::UnitPath(std::string("/var/volatile/run/resolv/"));
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ("nameserver 10.9.9." + std::to_string(i + 1) + "\n", ReadFile(sFolder + "vrxalias0:" + std::to_string(i)));
  EXPECT_NE(0, access((sFolder + "vrxalias0::").c_str(), F_OK));
  EXPECT_TRUE(m_Log.Contains("past the tenth"));
}

TEST_F(NetConfigTest, InterfaceConfigurationByMethod) {
  SLocalNetworkConfig config;
  config.m_InterfaceConfig.m_wsNameserverAddress = L"7.7.7.7";
  config.m_vStaticConfigurations.resize(1);
  config.m_vStaticConfigurations[0].m_wsNameserverAddress = L"6.6.6.6";
  const std::string sFolder = mu::UnitPath(std::string("/var/volatile/run/resolv/"));
  std::unique_ptr<CDHCP> pDHCP;
  // Undefined: nothing at all, not even the static networks.
  config.m_eAddressConfigMethod = NACM_UNDEFINED;
  EXPECT_FALSE(lni::ConfigureNetworkInterface("vrxmeth0", config, pDHCP));
  EXPECT_NE(0, access((sFolder + "vrxmeth0").c_str(), F_OK));
  EXPECT_NE(0, access((sFolder + "vrxmeth0:0").c_str(), F_OK));
  EXPECT_TRUE(Runs().empty());
  EXPECT_FALSE(pDHCP);
  // DHCP, twice: one client made, started each time (the recorder starts
  // nothing, so each start is asked and fails).
  config.m_eAddressConfigMethod = NACM_DHCP;
  EXPECT_FALSE(lni::ConfigureNetworkInterface("vrxmeth0", config, pDHCP));
  ASSERT_TRUE(pDHCP);
  CDHCP* pFirst = pDHCP.get();
  EXPECT_FALSE(lni::ConfigureNetworkInterface("vrxmeth0", config, pDHCP));
  EXPECT_EQ(pFirst, pDHCP.get());
  const std::string sStart = "start " + mu::UnitPath(std::string("/sbin/udhcpc")) + " -i vrxmeth0 -f";
  EXPECT_EQ((std::vector<std::string>{sStart, sStart}), Runs());
  EXPECT_EQ("nameserver 6.6.6.6\n", ReadFile(sFolder + "vrxmeth0:0"));
  EXPECT_NE(0, access((sFolder + "vrxmeth0").c_str(), F_OK));
  // Manual: the interface's own file too.
  config.m_eAddressConfigMethod = NACM_MANUAL;
  (void)lni::ConfigureNetworkInterface("vrxmeth0", config, pDHCP);
  EXPECT_EQ("nameserver 7.7.7.7\n", ReadFile(sFolder + "vrxmeth0"));
  // A DHCP client is never started on a name that is not one.
  Recorder().Clear();
  CDHCP dhcp;
  EXPECT_FALSE(dhcp.Start("eth0 -s /tmp/x"));
  EXPECT_TRUE(Runs().empty());
}

TEST_F(NetConfigTest, FlagOperationsOnAMissingInterfaceFail) {
  EXPECT_FALSE(lni::IsInterfaceEnabled(kNoInterface));
  EXPECT_FALSE(lni::EnableNetworkInterface(kNoInterface, true));
  EXPECT_FALSE(lni::SetInterfaceFlags(kNoInterface, 7));
  const unsigned char achMac[6] = {2, 0, 0, 0, 0, 1};
  EXPECT_FALSE(lni::SetInterfaceHWAddress(kNoInterface, achMac));
  EXPECT_TRUE(m_Log.Contains("Failed to set hardware address to network interface \"vrxnone0\""));
}

// ---- PPP secrets and the daemon -----------------------------------------------------------------

TEST_F(NetConfigTest, EscapeSecretWord) {
  const std::pair<std::string, std::string> aCases[] = {
      {"a b-c", "a\\ b\\-c"}, {"", ""}, {"Abc123", "Abc123"}, {"p\"w\n", "p\\\"w\\\n"}, {"\xc3\xa9", "\\\xc3\\\xa9"},
      {"\\", "\\\\"}};
  for (const auto& c : aCases) {
    std::string s = c.first;
    CPPP::EscapeSecretWord(s);
    EXPECT_EQ(c.second, s) << c.first;
  }
  EXPECT_EQ("anonymous * anonymous\n", CPPP::SecretsLine("", ""));
  EXPECT_EQ("a\\ b * x\\-y\n", CPPP::SecretsLine("a b", "x-y"));
}

TEST_F(NetConfigTest, SecretsFilesByAuthentication) {
  const std::string sChap = mu::UnitPath(std::string(CPPP::kChapSecrets));
  const std::string sPap = mu::UnitPath(std::string(CPPP::kPapSecrets));
  const std::string kChapHeader = "# CHAP Secrets, auto-generated by PPP class.\n";
  const std::string kPapHeader = "# PAP Secrets, auto-generated by PPP class.\n";
  struct SCase {
    bool bPAP, bCHAP;
  } const aCases[] = {{true, false}, {false, true}, {true, true}, {false, false}};
  CPPP ppp;
  for (const SCase& c : aCases) {
    EXPECT_TRUE(ppp.WriteSecrets("user 1", "pa$s", c.bPAP, c.bCHAP));
    const std::string sLine = "user\\ 1 * pa\\$s\n";
    EXPECT_EQ(kChapHeader + (c.bCHAP ? sLine : ""), ReadFile(sChap));
    EXPECT_EQ(kPapHeader + (c.bPAP ? sLine : ""), ReadFile(sPap));
    EXPECT_EQ(0600u, Mode(sChap));
    EXPECT_EQ(0600u, Mode(sPap));
  }
  // A planted link is replaced, its target untouched.
  vrxtest::TempDir dir;
  const std::string sVictim = dir.File("passwd");
  ASSERT_TRUE(vrxtest::WriteFile(sVictim, "root:x:0:0\n"));
  ASSERT_EQ(0, unlink(sPap.c_str()));
  ASSERT_EQ(0, symlink(sVictim.c_str(), sPap.c_str()));
  EXPECT_TRUE(ppp.WriteSecrets("u", "p", true, false));
  EXPECT_EQ("root:x:0:0\n", ReadFile(sVictim));
  EXPECT_FALSE(IsLink(sPap));
  EXPECT_EQ(kPapHeader + "u * p\n", ReadFile(sPap));
}

TEST_F(NetConfigTest, DaemonArgumentsCarryTheUnescapedUser) {
  CPPP ppp;
  EXPECT_TRUE(ppp.WriteSecrets("a b", "secret", true, true));
  const std::vector<std::string> vWanted = {mu::UnitPath(std::string("/usr/sbin/pppd")),
                                            "/dev/ttyUSB3", "9600", "modem", "crtscts", "defaultroute",
                                            "usehostname", "-detach", "user", "a b", "noipdefault", "call", "wvdial",
                                            "usepeerdns", "lcp-echo-interval", "60", "lcp-echo-failure", "10"};
  EXPECT_EQ(vWanted, ppp.DaemonArguments("/dev/ttyUSB3"));
  EXPECT_FALSE(ppp.LaunchDaemon("/dev/ttyUSB3"));  // the recorder starts nothing
  ASSERT_EQ(1u, Runs().size());
  EXPECT_NE(std::string::npos, Runs()[0].find(" user a b noipdefault"));
  EXPECT_EQ(std::string::npos, Runs()[0].find("secret"));
  CPPP anonymous;
  EXPECT_EQ("anonymous", anonymous.DaemonArguments("/dev/ttyUSB0")[9]);
}

// ---- dnsmasq ------------------------------------------------------------------------------------

std::string DnsmasqText(const std::string& sRange) {
  return "#dnsmasq.conf\n\ndhcp-range=" + sRange +
         ",12h\n\ninterface=eth0,wlan0\nexcept-interface=ppp0\nno-dhcp-interface=ppp0\nlog-queries\n"
         "resolv-file=/var/volatile/run/resolv/ppp0\nlog-dhcp\nexpand-hosts\n";
}

TEST_F(NetConfigTest, DnsmasqRangeTable) {
  const std::pair<const char*, const char*> aCases[] = {
      {"192.168.1.1", "192.168.1.2,192.168.1.254"}, {"10.0.0.200", "10.0.0.1,10.0.0.199"},
      {"10.0.0.128", "10.0.0.129,10.0.0.254"},     {"10.0.0.129", "10.0.0.1,10.0.0.128"},
      {"172.16.5.0", "172.16.5.1,172.16.5.254"}};
  for (const auto& c : aCases) {
    std::string sText;
    ASSERT_TRUE(CTrackDNSMasq::FormatConfiguration(c.first, "ppp0", "eth0,wlan0", sText)) << c.first;
    EXPECT_EQ(DnsmasqText(c.second), sText);
  }
}

TEST_F(NetConfigTest, DnsmasqFileRefusesTextsThatAddLines) {
  const std::string sFile = mu::UnitPath(std::string(CTrackDNSMasq::kConfigFile));
  vrxtest::MakeParentFolders(sFile);
  (void)unlink(sFile.c_str());
  struct SCase {
    const char* szAddress;
    const char* szExternal;
    const char* szLocal;
  } const aCases[] = {
      {"192.168.1.1\ndhcp-script=/bin/sh", "ppp0", "eth0"},
      {"192.168.1.1", "ppp0\ndhcp-script=/bin/sh", "eth0"},
      {"192.168.1.1", "ppp0", "eth0\ndhcp-script=/bin/sh"},
      {"192.168.1.1", "ppp0", "eth0,,wlan0"},
      {"192.168.1.1", "ppp0", ""},
      {"192.168.1.1", "", "eth0"},
      {"192.168.1", "ppp0", "eth0"},
      {"fe80::1", "ppp0", "eth0"},
  };
  for (const SCase& c : aCases) {
    std::string sText = "x";
    EXPECT_FALSE(CTrackDNSMasq::FormatConfiguration(c.szAddress, c.szExternal, c.szLocal, sText)) << c.szLocal;
    EXPECT_TRUE(sText.empty());
    EXPECT_FALSE(CTrackDNSMasq::CreateDNSMasqConfigurationFile(c.szAddress, c.szExternal, c.szLocal));
    EXPECT_NE(0, access(sFile.c_str(), F_OK)) << c.szAddress;
  }
  // Too long a list of served interfaces: false, no file.
  std::string sMany = "eth0";
  while (sMany.size() < CTrackDNSMasq::kMaxText) sMany += ",wlan0";
  EXPECT_FALSE(CTrackDNSMasq::CreateDNSMasqConfigurationFile("10.0.0.1", "ppp0", sMany));
  EXPECT_NE(0, access(sFile.c_str(), F_OK));
  // A good one, through a planted link that is replaced, not followed.
  vrxtest::TempDir dir;
  const std::string sVictim = dir.File("victim");
  ASSERT_TRUE(vrxtest::WriteFile(sVictim, "v"));
  ASSERT_EQ(0, symlink(sVictim.c_str(), sFile.c_str()));
  EXPECT_TRUE(CTrackDNSMasq::CreateDNSMasqConfigurationFile("192.168.1.1", "ppp0", "eth0,wlan0"));
  EXPECT_EQ("v", ReadFile(sVictim));
  EXPECT_FALSE(IsLink(sFile));
  EXPECT_EQ(DnsmasqText("192.168.1.2,192.168.1.254"), ReadFile(sFile));
}

// The real dnsmasq accepts every file the writer makes.
TEST_F(NetConfigTest, DnsmasqTestAcceptsGeneratedFiles) {
  if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  const std::string sFile = mu::UnitPath(std::string(CTrackDNSMasq::kConfigFile));
  vrxtest::MakeParentFolders(sFile);
  for (const char* szAddress : {"192.168.1.1", "10.0.0.200", "10.0.0.128"}) {
    ASSERT_TRUE(CTrackDNSMasq::CreateDNSMasqConfigurationFile(szAddress, "ppp0", "eth0,wlan0"));
    std::string sOut;
    EXPECT_EQ(0, vrxtest::RunTool({"/usr/sbin/dnsmasq", "--test", "-C", sFile}, &sOut)) << szAddress << sOut;
  }
}

}  // namespace
