// The board capture device's routing hooks: the scripts an address change
// writes (their texts, where and how they are written, what they refuse),
// the NAT script run for real inside namespaces of the test's own, an
// address of a veth link there reaching the router and unroute scripts
// through the real interface scan (the scripts then run there too), the
// OpenVPN start and stop, and the Ethernet and Wi-Fi start, against
// recording fakes of the links layer.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/NetworkLinks.h"
#include "app/RevarazCaptureDevice.h"
#include "app/RoutingScripts.h"
#include "core/UnitPaths.h"
#include "support/core/recording_xml_logger.h"
#include "support/core/scoped_test_logger.h"
#include "support/platform/fresh_unit_root.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"
#include "transport/NetworkInterfaces.h"
#include "transport/LinuxNetworkInterfaces.h"
#include "transport/SocketConnectionsProvider.h"

namespace {

using vrxtest::ReadFile;

// One program start the device asked for, with the script as it was then.
struct SLaunch {
  std::string sName;
  std::vector<std::string> vArgs;
  std::string sScript;
};

class CRecordingLauncher : public IExtProcessLauncher {
 public:
  bool RunAndForget(const char* szLogName, const std::vector<std::string>& vArgs) override {
    // The script is read here, at the start itself, because a later address change may write the
    // same file again. vArgs[1] is the path after /bin/sh; with fewer than two arguments the text
    // stays empty.
    m_vLaunches.push_back({szLogName ? szLogName : "", vArgs, vArgs.size() > 1 ? ReadFile(vArgs[1]) : ""});
    return m_bResult;
  }
  std::vector<SLaunch> m_vLaunches;
  // When a test sets this to false the launch is still recorded, but the device is told that it
  // failed.
  bool m_bResult = true;
};

// What the OpenVPN fakes were asked, shared by every launcher the factory made.
struct SVPNRecord {
  std::vector<std::string> vCalls;
  int iMade = 0;
  // Zero means that no process runs. A successful start sets it to 4242 and only a wait that
  // succeeds clears it, so a process that was told to end still counts as running until it is
  // waited for.
  int iPid = 0;
  bool bStartResult = true;
  bool bWaitResult = true;
};

class CFakeOpenVPN : public ILaunchOpenVPN {
 public:
  // Holds a reference only, so the record must outlive the launcher. That lets a test read the
  // calls after the device has freed the fake.
  explicit CFakeOpenVPN(SVPNRecord& record) : m_Record(record) {}
  bool Start(SVirtualNetworkParams* pParams, const wchar_t* wszInterface, const char* szAddress) override {
    m_Record.vCalls.push_back("start " + vrxtest::Narrow(wszInterface) + " " + szAddress +
                              (pParams ? "" : " without settings"));
    if (m_Record.bStartResult) m_Record.iPid = 4242;
    return m_Record.bStartResult;
  }
  // Leaves the process ID alone: asking a process to end is not the same as its end, which
  // WaitForProcess reports.
  void Terminate(bool bInstant) override { m_Record.vCalls.push_back(bInstant ? "kill" : "terminate"); }
  bool WaitForProcess(int iMilliseconds) override {
    m_Record.vCalls.push_back("wait " + std::to_string(iMilliseconds));
    // A wait that times out keeps the ID, as a process that hangs would.
    if (m_Record.bWaitResult) m_Record.iPid = 0;
    return m_Record.bWaitResult;
  }
  int GetProcessID() const override { return m_Record.iPid; }

 private:
  SVPNRecord& m_Record;
};

class CFakeDNSMasq : public ITrackDNSMasq {
 public:
  bool CreateDNSMasqConfigurationFile(const std::string& sAddress, const std::string& sOutgoing,
                                      const std::string& sServed) override {
    m_vCalls.push_back(sAddress + "|" + sOutgoing + "|" + sServed);
    return m_bResult;
  }
  std::vector<std::string> m_vCalls;
  bool m_bResult = true;
};

class CFakeConfigurator : public INetworkInterfaceConfigurator {
 public:
  bool ConfigureManualParameters(const wchar_t* wszInterface, const SStaticNetworkConfig& config,
                                 bool bWithNameServers) override {
    // The suffix marks a call that asks for name servers too. The Ethernet test expects the text
    // without it, which checks that flag as well.
    m_vCalls.push_back("manual " + vrxtest::Narrow(wszInterface) + " " + vrxtest::Narrow(config.m_wsHostAddress) +
                       (bWithNameServers ? " with name servers" : ""));
    return true;
  }
  bool ConfigureMultipleStaticNetworks(const wchar_t* wszInterface,
                                       const std::vector<SStaticNetworkConfig>& vNetworks) override {
    // All the networks of a call go into one entry, so a test sees their order and that they came
    // together.
    std::string s = "aliases " + vrxtest::Narrow(wszInterface);
    for (const SStaticNetworkConfig& network : vNetworks) s += " " + vrxtest::Narrow(network.m_wsHostAddress);
    m_vCalls.push_back(s);
    return true;
  }
  std::vector<std::string> m_vCalls;
};

// Lives outside the fake because bFreed is set by the fake's destructor and has to be readable
// afterwards.
struct SWifiRecord {
  std::vector<std::string> vCalls;
  SApplicationConnectionParams* pParams = nullptr;
  INetworkInterfaces* pInterfaces = nullptr;
  int iDeviceID = -1;
  bool bFreed = false;
};

class CFakeWifi : public IWifiMaintenance {
 public:
  CFakeWifi(SWifiRecord& record, std::string sName) : m_Record(record), m_sName(std::move(sName)) {}
  ~CFakeWifi() override { m_Record.bFreed = true; }
  void SetConnectionParams(SApplicationConnectionParams* p) override { m_Record.pParams = p; }
  void SetMessagingProtocol(CMessagingProtocolManagement*) override { m_Record.vCalls.push_back("hub"); }
  void SetDeviceID(int iDeviceID) override { m_Record.iDeviceID = iDeviceID; }
  void SetNetworkInterfaces(INetworkInterfaces* p) override { m_Record.pInterfaces = p; }
  bool Start() override {
    m_Record.vCalls.push_back("start");
    return true;
  }
  bool Restart() override {
    m_Record.vCalls.push_back("restart");
    return true;
  }
  int Terminate() override {
    m_Record.vCalls.push_back("terminate");
    // A value of its own, so the test can tell a result passed on from the fake from the 0 the
    // device gives without Wi-Fi.
    return 7;
  }
  int ResourcesReport(char* szBuffer, int iSize) override {
    // snprintf returns the length of the text without its end mark, and the test cuts its buffer
    // to that length.
    return std::snprintf(szBuffer, static_cast<size_t>(iSize), "WiFi running=1 iface=%s\r\n", m_sName.c_str());
  }
  std::string GetInterfaceName() const override { return m_sName; }

 private:
  SWifiRecord& m_Record;
  const std::string m_sName;
};

class CInterfacesProvider : public INetworkConnectionsProvider {
 public:
  // Hands out the address of its own member, so the provider must live as long as anyone uses the
  // interfaces. The Wi-Fi test compares this very pointer.
  INetworkInterfaces* GetNetworkInterfaces() override { return &m_Interfaces; }
  CNetworkInterfacesVector m_Interfaces{this};
};

// Made and freed events share one list, so their order relative to each other can be checked.
class CObjectsTrace : public IBoardObjectsTrace {
 public:
  void Made(const char* sz) override { m_vEvents.push_back(std::string("made ") + sz); }
  void Freed(const char* sz) override { m_vEvents.push_back(std::string("freed ") + sz); }
  std::vector<std::string> m_vEvents;
};

// One echo-wrapped step of a script, as the tracked output shows it.
std::string Step(const std::string& sCommand) {
  // The exit status is saved straight after the command, because the next echo would overwrite it.
  // This plain quoting fits commands that hold no single quote themselves.
  return "echo '" + sCommand + "'\n" + sCommand + "\nRETCODE=$?\necho \"Result = $RETCODE\"\n";
}

std::string Routing(const std::string& sInterface, const std::string& sAddress) {
  return Step("ip route add default table " + sInterface + " scope global dev " + sInterface) +
         Step("ip rule add from " + sAddress + " table " + sInterface);
}

bool Contains(const std::string& s, const std::string& sPart) { return s.find(sPart) != std::string::npos; }

SIPForwardingRule Rule(ETransportLayerProtocol eProtocol, int iPort, const char* szDestination) {
  SIPForwardingRule rule;
  rule.m_eProtocol = eProtocol;
  rule.m_iPortNumber = iPort;
  rule.m_wsAddress = vrxtest::Wide(szDestination);
  return rule;
}

// Sets only the host address and leaves the other settings at their defaults; the fakes record
// nothing else of a network.
SStaticNetworkConfig Network(const char* szHost) {
  SStaticNetworkConfig config;
  config.m_wsHostAddress = vrxtest::Wide(szHost);
  return config;
}

// Wires one device to recording fakes over a fresh unit root. A test changes m_Params, which the
// device reads through a pointer, then reports addresses and looks at what the fakes recorded. No
// script runs by itself: m_Launcher only notes it.
class RevarazRouting : public testing::Test {
 protected:
  // The trace goes in at construction, so it also records what the device makes while it is being
  // built. m_Trace is declared before m_pDevice and so exists by then.
  RevarazRouting() : m_pDevice(new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>(&m_Trace)) {
    m_pDevice->AddRef();
    // Only the parent of this path matters: the scripts are written into the unit root's /tmp,
    // which has to exist first.
    vrxtest::MakeParentFolders(mu::UnitPath(std::string("/tmp/any")));
    m_pDevice->SetConnectionParams(&m_Params);
    m_pDevice->SetLogger(&m_XmlLog);
    m_pDevice->Routing().SetExtProcessLauncher(&m_Launcher);
    m_pDevice->Routing().SetDNSMasqTracker(&m_DNSMasq);
    m_pDevice->Routing().SetNetworkInterfaceConfigurator(&m_Configurator);
    m_pDevice->Routing().SetVPNParams(&m_VPNParams);
    // Counts each launcher made. All of them write to the same m_VPN, so the record does not
    // depend on which launcher the device holds.
    m_pDevice->Routing().SetOpenVPNFactory([this]() -> std::unique_ptr<ILaunchOpenVPN> {
      ++m_VPN.iMade;
      return std::unique_ptr<ILaunchOpenVPN>(new CFakeOpenVPN(m_VPN));
    });
    m_VPNParams.m_wstrVPNType = L"Open VPN";
  }
  // The device goes in the destructor's body, before any member is destroyed, so the fakes it
  // points to are still there while it shuts down.
  ~RevarazRouting() override {
    if (m_pDevice) ReleaseDevice();
  }

  CRevarazCaptureDevice& Device() { return *m_pDevice; }
  // Goes through the device's own hook and not through Routing(), so one call covers the logged
  // warning, the script and the VPN together.
  void NewAddress(const wchar_t* wszInterface, ENetworkInterfaceType eType, const char* szAddress) {
    Device().HandleNewNetworkAddress(nullptr, wszInterface, eType, 1, szAddress);
  }
  void LostAddress(const wchar_t* wszInterface, ENetworkInterfaceType eType, const char* szAddress) {
    Device().HandleNetworkAddressLoss(nullptr, wszInterface, eType, 1, szAddress);
  }
  static std::string Script(const char* szName) { return mu::UnitPath(std::string("/tmp/") + szName); }
  // Drops the reference taken in the constructor. The null pointer afterwards keeps the destructor
  // from releasing a second time when a test has already let the device go.
  void ReleaseDevice() {
    m_pDevice->SetLogger(nullptr);
    m_pDevice->Release();
    m_pDevice = nullptr;
  }

  vrxtest::CFreshUnitRoot m_Root;
  vrxtest::CScopedTestLogger m_Log;
  vrxtest::CRecordingXMLLogger m_XmlLog;
  CObjectsTrace m_Trace;
  SApplicationConnectionParams m_Params;
  SVirtualNetworkParams m_VPNParams;
  CRecordingLauncher m_Launcher;
  CFakeDNSMasq m_DNSMasq;
  CFakeConfigurator m_Configurator;
  SVPNRecord m_VPN;
  SWifiRecord m_Wifi;  // outlives the device, which owns the fake
  CRevarazCaptureDevice* m_pDevice;
};

// ---- The router script ----------------------------------------------------------------------------

struct SRouterCase {
  const char* szName;
  ENetworkAddressConfigMethod eEthernet;
  bool bEthernetNAT, bEthernetDHCP;
  ENetworkAddressConfigMethod eWiFi;
  bool bWiFiNAT, bWiFiDHCP;
  const char* szWifiInterface;
  // Covers both directions: true asks for the masquerade step, false for a script with no iptables
  // in it at all.
  bool bExpectNAT;
  const char* szExpectDNSMasq;  // the configuration's arguments; null: no DHCP server
};

// A side counts only when its address method is manual: the first row has every flag on, but both
// sides use DHCP, so it expects neither NAT nor a DHCP server. When both sides serve, one server
// gets the Ethernet address and both interface names. A Wi-Fi name that is empty or holds a space
// drops out, and Ethernet is still served if it is configured.
const SRouterCase kRouterCases[] = {
    {"EthernetByDHCPAndWiFiNotManualRoutesOnly", NACM_DHCP, true, true, NACM_DHCP, true, true, "wlan0", false,
     nullptr},
    {"ManualEthernetWithNATButNoDHCPServer", NACM_MANUAL, true, false, NACM_UNDEFINED, false, false, "wlan0", true,
     nullptr},
    {"ManualEthernetServesDHCPWithoutNAT", NACM_MANUAL, false, true, NACM_UNDEFINED, false, false, "wlan0", false,
     "192.168.10.1|ppp0|eth0"},
    {"ManualWiFiAloneNATsAndServes", NACM_DHCP, false, false, NACM_MANUAL, true, true, "wlan0", true,
     "192.168.20.1|ppp0|wlan0"},
    {"BothServedEthernetAddressTaken", NACM_MANUAL, false, true, NACM_MANUAL, false, true, "wlan0", false,
     "192.168.10.1|ppp0|eth0,wlan0"},
    {"WiFiWithoutKnownInterfaceIsNotServed", NACM_DHCP, false, false, NACM_MANUAL, false, true, "", false, nullptr},
    {"WiFiNameThatIsNoInterfaceNameIsNotServed", NACM_MANUAL, false, true, NACM_MANUAL, false, true, "wl an0", false,
     "192.168.10.1|ppp0|eth0"},
};

class RevarazRouterScript : public RevarazRouting, public testing::WithParamInterface<SRouterCase> {};

TEST_P(RevarazRouterScript, HoldsRoutingNATAndDHCPAsConfigured) {
  const SRouterCase& c = GetParam();
  // The fake has to be in place before the address arrives, because the name of the Wi-Fi
  // interface to serve comes from it.
  Device().Routing().SetWifiMaintenance(std::unique_ptr<IWifiMaintenance>(new CFakeWifi(m_Wifi, c.szWifiInterface)));
  m_Params.m_LocalNetwork.m_eAddressConfigMethod = c.eEthernet;
  m_Params.m_LocalNetwork.m_bEnableNATRouter = c.bEthernetNAT;
  m_Params.m_LocalNetwork.m_bEnableDHCPServer = c.bEthernetDHCP;
  // The two sides get different host addresses, so the recorded DNSMasq arguments show which
  // side's address was taken.
  m_Params.m_LocalNetwork.m_InterfaceConfig = Network("192.168.10.1");
  m_Params.m_WiFiLocalNetwork.m_eAddressConfigMethod = c.eWiFi;
  m_Params.m_WiFiLocalNetwork.m_bEnableNATRouter = c.bWiFiNAT;
  m_Params.m_WiFiLocalNetwork.m_bEnableDHCPServer = c.bWiFiDHCP;
  m_Params.m_WiFiLocalNetwork.m_InterfaceConfig = Network("192.168.20.1");

  // The configuration above does nothing by itself; a new cellular address is what writes the
  // script.
  NewAddress(L"ppp0", NIT_Cellular, "10.64.1.2");

  ASSERT_EQ(m_Launcher.m_vLaunches.size(), 1u);
  const SLaunch& launch = m_Launcher.m_vLaunches[0];
  EXPECT_EQ(launch.sName, "router_setup");
  EXPECT_EQ(launch.vArgs, (std::vector<std::string>{"/bin/sh", Script("router_setup.sh")}));
  const std::string sHead = "#!/bin/sh\n" + Routing("ppp0", "10.64.1.2");
  // Only the start is compared here, because the NAT and DHCP parts follow it when they are
  // configured.
  EXPECT_EQ(launch.sScript.substr(0, sHead.size()), sHead);
  EXPECT_EQ(Contains(launch.sScript, "iptables"), c.bExpectNAT);
  EXPECT_EQ(Contains(launch.sScript, Step("iptables -v --table nat --append POSTROUTING --out-interface ppp0 -j MASQUERADE")),
            c.bExpectNAT);
  // The running server is ended before the new one starts. Both steps are expected at the very end
  // of the script, after any firewall work.
  const std::string sDNSMasq =
      Step("killall dnsmasq") + Step("/usr/sbin/dnsmasq -C " + mu::UnitPath(std::string("/tmp/dnsmasq.conf")));
  if (c.szExpectDNSMasq) {
    EXPECT_EQ(m_DNSMasq.m_vCalls, (std::vector<std::string>{c.szExpectDNSMasq}));
    EXPECT_EQ(launch.sScript.substr(launch.sScript.size() - sDNSMasq.size()), sDNSMasq);
  } else {
    EXPECT_TRUE(m_DNSMasq.m_vCalls.empty());
    EXPECT_FALSE(Contains(launch.sScript, "dnsmasq"));
  }
  // The shell itself reads the whole script.
  EXPECT_EQ(vrxtest::RunTool({"/bin/sh", "-n", Script("router_setup.sh")}), 0);
  // With neither part configured the script must be the routing steps and nothing more, which
  // rules out stray steps the searches above would miss.
  if (!c.bExpectNAT && !c.szExpectDNSMasq) {
    EXPECT_EQ(launch.sScript, sHead);
  }
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RevarazRouterScript, testing::ValuesIn(kRouterCases),
                         [](const testing::TestParamInfo<SRouterCase>& info) { return info.param.szName; });

TEST_F(RevarazRouting, NATBlockForwardsCheckedRulesOnlyAndAnyAsTCPAndUDP) {
  m_Params.m_LocalNetwork.m_eAddressConfigMethod = NACM_MANUAL;
  m_Params.m_LocalNetwork.m_bEnableNATRouter = true;
  // One rule of each kind: any protocol, a destination with its own port, a destination carrying a
  // second shell command, and a protocol value outside the known ones. The first becomes a TCP and
  // a UDP step, the second one TCP step, and the last two are left out.
  m_Params.m_LocalNetwork.m_vForwardingRules = {
      Rule(TLP_ANY, 554, "10.0.0.5"), Rule(TLP_TCP, 8080, "10.0.0.6:80"), Rule(TLP_UDP, 53, "10.0.0.5;reboot"),
      Rule(static_cast<ETransportLayerProtocol>(7), 99, "10.0.0.7")};

  NewAddress(L"ppp0", NIT_Cellular, "10.64.1.2");

  ASSERT_EQ(m_Launcher.m_vLaunches.size(), 1u);
  const std::string sForward = mu::UnitPath(std::string("/proc/sys/net/ipv4/ip_forward"));
  // The order matters. Forwarding is switched off before the old rules go and on again only as the
  // last step, so nothing is forwarded through a half-built table. The flushes come before the
  // chain deletions because iptables deletes only empty chains. The whole text is compared, so an
  // added, lost or moved step fails the test.
  const std::string sExpected =
      "#!/bin/sh\n" + Routing("ppp0", "10.64.1.2") + Step("echo 0 > " + sForward) + Step("iptables --flush") +
      Step("iptables --table nat --flush") + Step("iptables --delete-chain") +
      Step("iptables --table nat --delete-chain") +
      Step("iptables -v -t nat -A PREROUTING -p tcp -i ppp0 --dport 554 -j DNAT --to-destination 10.0.0.5") +
      Step("iptables -v -t nat -A PREROUTING -p udp -i ppp0 --dport 554 -j DNAT --to-destination 10.0.0.5") +
      Step("iptables -v -t nat -A PREROUTING -p tcp -i ppp0 --dport 8080 -j DNAT --to-destination 10.0.0.6:80") +
      Step("iptables -v --table nat --append POSTROUTING --out-interface ppp0 -j MASQUERADE") +
      Step("iptables -v --append FORWARD --in-interface eth0 -j ACCEPT") +
      Step("iptables -v -A FORWARD -p tcp -i ppp0 --dport 554 -m state --state NEW -j ACCEPT") +
      Step("iptables -v -A FORWARD -i ppp0 -p udp -m udp --dport 554 -j ACCEPT") +
      Step("iptables -v -A FORWARD -p tcp -i ppp0 --dport 8080 -m state --state NEW -j ACCEPT") +
      Step("echo 1 > " + sForward);
  EXPECT_EQ(m_Launcher.m_vLaunches[0].sScript, sExpected);
  EXPECT_EQ(vrxtest::RunTool({"/bin/sh", "-n", Script("router_setup.sh")}), 0);
  // The log counts rules from zero, so the third and fourth entries appear as 2 and 3.
  EXPECT_TRUE(m_Log.Contains("Forwarding rule 2 (protocol 2, port 53, destination \"10.0.0.5;reboot\") left out"));
  EXPECT_TRUE(m_Log.Contains("Forwarding rule 3 (protocol 7, port 99"));
}

TEST_F(RevarazRouting, DHCPServerStartsOnlyOnAConfigurationWrittenForAValidAddress) {
  m_Params.m_LocalNetwork.m_eAddressConfigMethod = NACM_MANUAL;
  m_Params.m_LocalNetwork.m_bEnableDHCPServer = true;
  // The line break would end the address and add a dhcp-script line to the server's configuration.
  // It has to be refused before the tracker is asked to write anything.
  m_Params.m_LocalNetwork.m_InterfaceConfig = Network("192.168.10.1\ndhcp-script=/tmp/x");
  NewAddress(L"ppp0", NIT_Cellular, "10.64.1.2");
  EXPECT_TRUE(m_DNSMasq.m_vCalls.empty());
  EXPECT_TRUE(m_Log.Contains("DHCP server not started: its address"));

  // Now the address is good but the configuration file cannot be written. The tracker is asked
  // once, and the server still must not start.
  m_Params.m_LocalNetwork.m_InterfaceConfig = Network("192.168.10.1");
  m_DNSMasq.m_bResult = false;
  NewAddress(L"ppp0", NIT_Cellular, "10.64.1.3");
  EXPECT_EQ(m_DNSMasq.m_vCalls, (std::vector<std::string>{"192.168.10.1|ppp0|eth0"}));
  EXPECT_TRUE(m_Log.Contains("DHCP server not started: its configuration was not written."));
  // Both addresses still got their router script: a DHCP server that cannot start does not hold
  // back the routes.
  ASSERT_EQ(m_Launcher.m_vLaunches.size(), 2u);
  for (const SLaunch& launch : m_Launcher.m_vLaunches) EXPECT_FALSE(Contains(launch.sScript, "dnsmasq"));
}

// The echo of a step shows the command and runs none of it, whatever it holds.
TEST(RoutingScripts, EchoOfAStepRunsNothingOfTheCommand) {
  vrxtest::TempDir dir;
  const std::string sFile = dir.File("switch");
  std::string sScript = "#!/bin/sh\n";
  // An echo without quotes would obey the redirection and put its own text into the file. The test
  // wants the command's text on the output and only its result, "0", in the file.
  board::AddExtCommand("echo 0 > " + sFile, sScript);
  // Holds both kinds of quotes, so the echo has to carry a single quote through its own quoting.
  board::AddExtCommand("test \"a'b\" = \"a'b\"", sScript);
  board::AddExtCommand("false", sScript);
  ASSERT_TRUE(vrxtest::WriteFile(dir.File("steps.sh"), sScript));
  std::string sOut;
  // The script ends with 0 although false failed, because each step finishes with an echo. A
  // step's failure shows only in its Result line, and the next step runs regardless.
  EXPECT_EQ(vrxtest::RunTool({"/bin/sh", dir.File("steps.sh")}, &sOut), 0);
  EXPECT_EQ(ReadFile(sFile), "0\n");
  EXPECT_EQ(sOut, "echo 0 > " + sFile + "\nResult = 0\ntest \"a'b\" = \"a'b\"\nResult = 0\nfalse\nResult = 1\n");
}

// A path under an odd unit root still reaches the command as one word.
TEST(RoutingScripts, ShellWordIsReadBackByTheShellAsTheSameText) {
  // The samples cover a plain path, spaces, a quote with command substitutions, an empty word, one
  // that looks like an option, and a backslash with a line break.
  for (const char* sz : {"/tmp/dnsmasq.conf", "/root with space/tmp/dnsmasq.conf", "/it's/$(reboot)/`x`;\"q\"",
                         "", "-n", "a\\b\nc"}) {
    const std::string sWord = board::ShellWord(sz);
    std::string sOut;
    // The bar after %s marks where the word ended, so an empty word or a lost last character
    // shows. %s prints backslashes unchanged, and a word that split in two would print two bars.
    EXPECT_EQ(vrxtest::RunTool({"/bin/sh", "-c", "printf '%s|' " + sWord}, &sOut), 0) << sWord;
    EXPECT_EQ(sOut, std::string(sz) + "|") << sWord;
  }
  // A plain path stays without quotes, which is the form the router test expects in its dnsmasq
  // command.
  EXPECT_EQ(board::ShellWord("/tmp/dnsmasq.conf"), "/tmp/dnsmasq.conf");
}

struct SDestinationCase {
  const char* szText;
  bool bAccepted;
};

// The port may run from 1 to 65535, so 0 and 65536 are the nearest refusals. The last number of an
// address stops at 255. A leading zero is refused because some parsers read such a number as
// octal, 010 being 8. Host names and IPv6 are refused too.
TEST(RoutingScripts, ForwardingDestinationIsANumericIPv4AddressWithAnOptionalPort) {
  const SDestinationCase kCases[] = {
      {"10.0.0.5", true},          {"10.0.0.5:8080", true},        {"255.255.255.255:65535", true},
      {"10.0.0.5;reboot", false},  {"10.0.0.5:0", false},          {"10.0.0.5:65536", false},
      {"10.0.0.5:", false},        {"10.0.0.5:80x", false},        {"10.0.0.5:80:81", false},
      {"10.0.0", false},           {"host.example", false},        {"10.0.0.5 -j ACCEPT", false},
      {"", false},                 {":80", false},                 {"fe80::1", false},
      {"010.0.0.5", false},        {"10.0.0.5:$(id)", false},      {"10.0.0.256", false},
  };
  for (const SDestinationCase& c : kCases)
    EXPECT_EQ(board::IsForwardingDestination(c.szText), c.bAccepted) << c.szText;
  // The explicit length of 11 keeps the zero byte and the two characters after it: 8 for the
  // address, 1 for the zero, 2 for ";x". A check that stopped at the zero would see only a valid
  // address.
  EXPECT_FALSE(board::IsForwardingDestination(std::string("10.0.0.5\0;x", 11)));
}

// ---- Refusals and the script files --------------------------------------------------------------

struct SRefusalCase {
  const wchar_t* wszInterface;
  const char* szAddress;
};

TEST_F(RevarazRouting, InterfaceOrAddressThatCannotGoIntoACommandWritesNoScript) {
  // Either part can spoil the command: a space, a semicolon, a substitution, a missing number, an
  // empty text or a letter outside ASCII. The name of 16 letters is one over the 15 that Linux
  // allows for an interface.
  const SRefusalCase kCases[] = {
      {L"eth 0", "10.64.1.2"},   {L"ppp0;reboot", "10.64.1.2"}, {L"abcdefghijklmnop", "10.64.1.2"},
      {L"", "10.64.1.2"},        {L"ppp0", "10.64.1.2;reboot"}, {L"ppp0", "10.64.1"},
      {L"ppp0", ""},             {L"ppp0", "$(reboot)"},        {L"ppp\x00e9", "10.64.1.2"},
  };
  for (const SRefusalCase& c : kCases) {
    const std::string sCase = vrxtest::Narrow(c.wszInterface) + " / " + c.szAddress;
    // The log is emptied for each case, so the messages checked below belong to this case and not
    // to an earlier one.
    m_Log.Clear();
    // The three calls try the three scripts named below: the router set-up, the tunnel routes and
    // the cellular removal.
    NewAddress(c.wszInterface, NIT_Cellular, c.szAddress);
    NewAddress(c.wszInterface, NIT_VPN, c.szAddress);
    LostAddress(c.wszInterface, NIT_Cellular, c.szAddress);
    EXPECT_TRUE(m_Launcher.m_vLaunches.empty()) << sCase;
    for (const char* szScript : {"router_setup.sh", "openvpn_routing_setup.sh", "ppp_unroute.sh"})
      EXPECT_NE(access(Script(szScript).c_str(), F_OK), 0) << sCase << ": " << szScript;
    EXPECT_TRUE(m_Log.Contains("not written: the")) << sCase;
    EXPECT_TRUE(m_Log.Contains("not removed: the")) << sCase;
  }
  // The limits themselves are fine.
  EXPECT_TRUE(Device().Routing().SetRoutingRules("/tmp/openvpn_routing_setup.sh", "abcdefghijklmno", "10.8.0.6"));
  // This name shows that dots, underscores, colons and hyphens may stand in it. An IPv6 address
  // passes as a routing source, although a forwarding destination must be IPv4.
  EXPECT_TRUE(Device().Routing().SetRoutingRules("/tmp/openvpn_routing_setup.sh", "wwan0.5_x:1-a", "fe80::1"));
  EXPECT_EQ(m_Launcher.m_vLaunches.size(), 2u);
}

TEST_F(RevarazRouting, ScriptIsMadeAnewAndAPlantedLinkIsNotFollowed) {
  // The target lies inside the unit root, so a write through the link would spoil only the test's
  // own file.
  const std::string sTarget = mu::UnitPath(std::string("/etc/precious"));
  vrxtest::MakeParentFolders(sTarget);
  ASSERT_TRUE(vrxtest::WriteFile(sTarget, "keep\n"));
  ASSERT_EQ(chmod(sTarget.c_str(), 0644), 0);
  const std::string sPath = Script("router_setup.sh");
  ASSERT_EQ(symlink(sTarget.c_str(), sPath.c_str()), 0);
  // The script is written beside its place first: a link planted there is
  // not followed either, and nothing is left there after.
  ASSERT_EQ(symlink(sTarget.c_str(), (sPath + ".new").c_str()), 0);

  NewAddress(L"ppp0", NIT_Cellular, "10.64.1.2");

  EXPECT_EQ(ReadFile(sTarget), "keep\n");
  // access follows links and the target still exists, so this fails only if the link itself is
  // gone.
  EXPECT_NE(access((sPath + ".new").c_str(), F_OK), 0);
  struct stat st;
  // lstat looks at the path itself. stat would follow a link left there and report the regular
  // file behind it.
  ASSERT_EQ(lstat(sPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask takes in the special bits as well, so the mode must be exactly read, write and run
  // for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(m_Launcher.m_vLaunches.size(), 1u);
  EXPECT_EQ(ReadFile(sPath), m_Launcher.m_vLaunches[0].sScript);

  // An old script of someone else's with a wider mode is replaced, not rewritten.
  const std::string sUnroute = Script("ppp_unroute.sh");
  // The old text is longer than the new script, so writing over it without cutting it would leave
  // its tail behind.
  ASSERT_TRUE(vrxtest::WriteFile(sUnroute, "#!/bin/sh\nreboot\n# a long old text that must not survive\n"));
  ASSERT_EQ(chmod(sUnroute.c_str(), 0666), 0);
  struct stat stOld;
  ASSERT_EQ(stat(sUnroute.c_str(), &stOld), 0);
  LostAddress(L"ppp0", NIT_Cellular, "10.64.1.2");
  // The whole text is compared, so nothing of the old script can remain. Deleting the rule comes
  // first, then the interface's table is emptied.
  EXPECT_EQ(ReadFile(sUnroute), "#!/bin/sh\nip rule del from 10.64.1.2 table ppp0\nip route flush table ppp0\n");
  ASSERT_EQ(stat(sUnroute.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(RevarazRouting, ScriptThatCannotBeWrittenIsNotRun) {
  // A folder where the script goes cannot be replaced.
  ASSERT_EQ(mkdir(Script("router_setup.sh").c_str(), 0700), 0);
  // The new text is written beside its place before the folder gets in the way. The failure must
  // therefore return false, start nothing and also remove the .new file.
  EXPECT_FALSE(Device().Routing().InitializeModemRoutingCapabilities("ppp0", "10.64.1.2"));
  EXPECT_TRUE(m_Launcher.m_vLaunches.empty());
  EXPECT_NE(access((Script("router_setup.sh") + ".new").c_str(), F_OK), 0);
  EXPECT_TRUE(m_Log.Contains("not written: cannot put it in place"));
  // A launcher that cannot start it makes the operation fail too.
  m_Launcher.m_bResult = false;
  // Uses the tunnel script because the folder blocks only the router script's place. Here the
  // writing works, and the failure comes from the launcher alone.
  EXPECT_FALSE(Device().Routing().SetRoutingRules("/tmp/openvpn_routing_setup.sh", "tun0", "10.8.0.6"));
  EXPECT_TRUE(m_Log.Contains("did not start"));
}

TEST_F(RevarazRouting, WithoutALauncherTheScriptGoesThroughTheMachineActionsSeam) {
  Device().Routing().SetExtProcessLauncher(nullptr);
  // Drops whatever was recorded before this point, since the check below compares the complete
  // list of actions.
  vrxtest::Recorder().Clear();
  // The recorder takes the start and runs nothing.
  EXPECT_FALSE(Device().Routing().InitializeModemRoutingCapabilities("ppp0", "10.64.1.2"));
  // The start is seen with the same program and path that a launcher would get. The false result
  // above comes from the recorder not running it.
  EXPECT_EQ(vrxtest::Recorder().Actions(), (std::vector<std::string>{"start /bin/sh " + Script("router_setup.sh")}));
  EXPECT_TRUE(m_Log.Contains("router_setup: /bin/sh did not start"));
}

TEST(ExtProcessTracker, TheLauncherLogsEachOutputLineCutAt1024BytesAndTheExitStatus) {
  vrxtest::CScopedTestLogger log;
  vrxtest::Recorder().SetRunProgramsForReal(true);
  // RunAndForget returns before the program has ended, so the test has to wait for the last log
  // line before it compares. The command covers a line ending in CR LF, an empty line, a plain
  // line and 1500 bytes with no line end, and then exits with 3.
  ASSERT_TRUE(CSeamProcessLauncher::Instance().RunAndForget(
      "router_setup",
      {"/bin/sh", "-c", "printf 'one\\r\\n\\ntwo\\n'; head -c 1500 /dev/zero | tr '\\0' x; exit 3"}));
  // The self-deleting tracker logs its end last.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return log.Contains("router_setup - No input."); }));
  // The recorder is shared by all the tests, so running programs for real is switched off again
  // here.
  vrxtest::Recorder().SetRunProgramsForReal(false);
  // The carriage return is taken off and the empty line is not logged. The 1500 bytes come out as
  // 1024 and 476, so the rest is logged although no line end ever followed it.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"2 Starting router_setup", "2 router_setup: one",
                                                   "2 router_setup: two",
                                                   "2 router_setup: " + std::string(1024, 'x'),
                                                   "2 router_setup: " + std::string(476, 'x'),
                                                   "2 router_setup exited with exit code = 3",
                                                   "2 router_setup - No input."}));
}

// ---- Tunnel and cellular routes -----------------------------------------------------------------

TEST_F(RevarazRouting, TunnelAddressSetsItsRoutesAndOnlyItsOwnLossRemovesThem) {
  NewAddress(L"tun0", NIT_VPN, "10.8.0.6");
  ASSERT_EQ(m_Launcher.m_vLaunches.size(), 1u);
  EXPECT_EQ(m_Launcher.m_vLaunches[0].sName, "set routing rules");
  EXPECT_EQ(m_Launcher.m_vLaunches[0].vArgs,
            (std::vector<std::string>{"/bin/sh", Script("openvpn_routing_setup.sh")}));
  EXPECT_EQ(m_Launcher.m_vLaunches[0].sScript, "#!/bin/sh\n" + Routing("tun0", "10.8.0.6"));
  // The device remembers the address whose routes it set, and a loss is compared with it.
  EXPECT_EQ(Device().Routing().GetTunnelAddress(), "10.8.0.6");

  // Another address on the same interface: neither the routes nor the remembered address may
  // change.
  LostAddress(L"tun0", NIT_VPN, "10.8.0.9");
  EXPECT_EQ(m_Launcher.m_vLaunches.size(), 1u);
  EXPECT_EQ(Device().Routing().GetTunnelAddress(), "10.8.0.6");

  LostAddress(L"tun0", NIT_VPN, "10.8.0.6");
  ASSERT_EQ(m_Launcher.m_vLaunches.size(), 2u);
  EXPECT_EQ(m_Launcher.m_vLaunches[1].sName, "del routing rules");
  EXPECT_EQ(m_Launcher.m_vLaunches[1].vArgs, (std::vector<std::string>{"/bin/sh", Script("vpn_unroute.sh")}));
  EXPECT_EQ(m_Launcher.m_vLaunches[1].sScript, "#!/bin/sh\nip rule del from 10.8.0.6 table tun0\nip route flush table tun0\n");
  EXPECT_EQ(Device().Routing().GetTunnelAddress(), "");
  // The first loss cleared the remembered address, so the same report again matches nothing and
  // starts no second removal.
  LostAddress(L"tun0", NIT_VPN, "10.8.0.6");
  EXPECT_EQ(m_Launcher.m_vLaunches.size(), 2u);
}

TEST_F(RevarazRouting, CellularLossRemovesItsRoutesAndOtherTypesWriteNoScript) {
  // No address was reported before this loss, yet the script is written. Unlike the tunnel side,
  // the cellular side does not compare the loss with a remembered address.
  LostAddress(L"ppp0", NIT_Cellular, "10.64.1.2");
  ASSERT_EQ(m_Launcher.m_vLaunches.size(), 1u);
  EXPECT_EQ(m_Launcher.m_vLaunches[0].sName, "del routing rules");
  EXPECT_EQ(m_Launcher.m_vLaunches[0].vArgs, (std::vector<std::string>{"/bin/sh", Script("ppp_unroute.sh")}));
  // Each of these types reports a new address and its loss. The launch count stays at the one from
  // the cellular loss, and no VPN launcher is made because VPN is off by default.
  for (ENetworkInterfaceType eType : {NIT_Unknown, NIT_LocalHost, NIT_Ethernet, NIT_WiFi, NIT_USB}) {
    NewAddress(L"eth0", eType, "192.168.1.5");
    LostAddress(L"eth0", eType, "192.168.1.5");
  }
  EXPECT_EQ(m_Launcher.m_vLaunches.size(), 1u);
  EXPECT_EQ(m_VPN.iMade, 0);
}

TEST_F(RevarazRouting, AddressChangesAreWarnedThroughTheBehaviour) {
  NewAddress(L"eth0", NIT_Ethernet, "192.168.1.5");
  LostAddress(L"eth0", NIT_Ethernet, "192.168.1.5");
  // The hook writes one warning for each change, even for Ethernet, which gets no script.
  EXPECT_EQ(m_XmlLog.Find("IP Address for network interface eth0 is 192.168.1.5").size(), 1u);
  EXPECT_EQ(m_XmlLog.Find("Lost IP Address 192.168.1.5 for network interface eth0").size(), 1u);
}

// ---- VPN ----------------------------------------------------------------------------------------

TEST_F(RevarazRouting, VPNFollowsTheAddressOfTheInterfaceItRunsOn) {
  // Two switches: this one covers the cellular interface and the next one Ethernet. Both are on,
  // so the Ethernet address below is turned away because the tunnel is in use and not because VPN
  // is off there.
  m_Params.m_bVPNEnabled = true;
  m_Params.m_LocalNetwork.m_bVPNEnabled = true;
  NewAddress(L"ppp0", NIT_Cellular, "10.64.1.2");
  EXPECT_EQ(m_VPN.iMade, 1);
  EXPECT_EQ(m_VPN.vCalls, (std::vector<std::string>{"start ppp0 10.64.1.2"}));
  EXPECT_EQ(Device().Routing().GetVPNInterface(), L"ppp0");
  EXPECT_EQ(Device().Routing().GetVPNStartAddress(), "10.64.1.2");

  // The same address again, and a new one on Ethernet: the tunnel stays.
  NewAddress(L"ppp0", NIT_Cellular, "10.64.1.2");
  NewAddress(L"eth0", NIT_Ethernet, "192.168.1.5");
  EXPECT_EQ(m_VPN.vCalls.size(), 1u);
  EXPECT_TRUE(m_Log.Contains("Open VPN is already assigned to interface eth0 address 10.64.1.2"));

  // A second address on its interface moves it.
  NewAddress(L"ppp0", NIT_Cellular, "10.64.1.3");
  // The old process is told to end and given up to 5000 milliseconds before the new start, so two
  // tunnels do not run at once. The same launcher is used again, which is why iMade stays 1.
  EXPECT_EQ(m_VPN.vCalls, (std::vector<std::string>{"start ppp0 10.64.1.2", "terminate", "wait 5000",
                                                    "start ppp0 10.64.1.3"}));
  EXPECT_TRUE(m_Log.Contains("VPN process complete."));
  EXPECT_EQ(m_VPN.iMade, 1);

  // Losing another address leaves it; losing its own stops it.
  LostAddress(L"ppp0", NIT_Cellular, "10.64.1.2");
  EXPECT_EQ(m_VPN.vCalls.size(), 4u);
  // The fifth call is the terminate alone. A loss does not wait for the process, whereas a move
  // has to before it can start again.
  LostAddress(L"ppp0", NIT_Cellular, "10.64.1.3");
  EXPECT_EQ(m_VPN.vCalls.back(), "terminate");
  EXPECT_EQ(Device().Routing().GetVPNStartAddress(), "");
  // The start address is empty by now, so the repeated loss finds no tunnel to stop and the count
  // stays at 5.
  LostAddress(L"ppp0", NIT_Cellular, "10.64.1.3");
  EXPECT_EQ(m_VPN.vCalls.size(), 5u);
}

TEST_F(RevarazRouting, VPNThatDoesNotEndInTimeIsKilled) {
  m_Params.m_LocalNetwork.m_bVPNEnabled = true;
  NewAddress(L"eth0", NIT_Ethernet, "192.168.1.5");
  // From here each wait times out and the fake's process ID stays set.
  m_VPN.bWaitResult = false;
  NewAddress(L"eth0", NIT_Ethernet, "192.168.1.6");
  // After the first wait fails the process is killed and waited for once more. The second wait
  // fails as well, and the new start is made all the same, so a process that hangs cannot keep the
  // VPN down.
  EXPECT_EQ(m_VPN.vCalls, (std::vector<std::string>{"start eth0 192.168.1.5", "terminate", "wait 5000", "kill",
                                                    "wait 5000", "start eth0 192.168.1.6"}));
  EXPECT_TRUE(m_Log.Contains("Timeout waiting for VPN process."));
  // A lost Ethernet address takes the tunnel bound to it down too.
  LostAddress(L"eth0", NIT_Ethernet, "192.168.1.6");
  EXPECT_EQ(m_VPN.vCalls.back(), "terminate");
}

TEST_F(RevarazRouting, VPNStartsOnlyWhenEnabledAndOpenVPNIsTheType) {
  NewAddress(L"ppp0", NIT_Cellular, "10.64.1.2");  // the cellular VPN is off
  m_Params.m_bVPNEnabled = true;
  m_VPNParams.m_wstrVPNType = L"";
  NewAddress(L"ppp0", NIT_Cellular, "10.64.1.2");
  // Called directly as well as through the hook, to show that the VPN type and the settings are
  // checked inside this method.
  EXPECT_FALSE(Device().Routing().StartVPNForAddress(L"ppp0", "10.64.1.2"));
  Device().Routing().SetVPNParams(nullptr);
  EXPECT_FALSE(Device().Routing().StartVPNForAddress(L"ppp0", "10.64.1.2"));
  // Nothing so far has got as far as asking the factory: a refused start makes no launcher.
  EXPECT_EQ(m_VPN.iMade, 0);

  Device().Routing().SetVPNParams(&m_VPNParams);
  m_VPNParams.m_wstrVPNType = L"Open VPN";
  // The failed start leaves the process ID at zero. The second try, for the same address, is
  // therefore not taken for a tunnel that already runs.
  m_VPN.bStartResult = false;
  EXPECT_FALSE(Device().Routing().StartVPNForAddress(L"ppp0", "10.64.1.2"));
  EXPECT_TRUE(m_Log.Contains("Open VPN process failed to start!"));
  // A launcher that is not running starts again at once.
  m_VPN.bStartResult = true;
  EXPECT_TRUE(Device().Routing().StartVPNForAddress(L"ppp0", "10.64.1.2"));
  // There is no terminate or wait between the two starts, since there was no process to end. The
  // launcher made for the first try is kept for the second.
  EXPECT_EQ(m_VPN.vCalls, (std::vector<std::string>{"start ppp0 10.64.1.2", "start ppp0 10.64.1.2"}));
  EXPECT_EQ(m_VPN.iMade, 1);
}

TEST_F(RevarazRouting, VPNLauncherIsMadeOnFirstUseAndFreedWithTheDevice) {
  // With no factory there is no launcher to start. That is reported like a failed start and does
  // not crash, and a factory set later is used on the next call.
  Device().Routing().SetOpenVPNFactory(nullptr);
  EXPECT_FALSE(Device().Routing().StartVPNForAddress(L"ppp0", "10.64.1.2"));
  EXPECT_TRUE(m_Log.Contains("Open VPN process failed to start!"));
  Device().Routing().SetOpenVPNFactory([this]() -> std::unique_ptr<ILaunchOpenVPN> {
    ++m_VPN.iMade;
    return std::unique_ptr<ILaunchOpenVPN>(new CFakeOpenVPN(m_VPN));
  });
  // Drops the events from building the device, so the list holds only what the VPN start makes.
  m_Trace.m_vEvents.clear();
  // The enable switches are still off here. The address hooks look at them; this method does not,
  // so a direct call starts the tunnel.
  EXPECT_TRUE(Device().Routing().StartVPNForAddress(L"ppp0", "10.64.1.2"));
  EXPECT_EQ(m_Trace.m_vEvents, (std::vector<std::string>{"made openvpn"}));
  m_Trace.m_vEvents.clear();
  ReleaseDevice();
  // The launcher goes in its stage, after the hardware context.
  const auto itContext = std::find(m_Trace.m_vEvents.begin(), m_Trace.m_vEvents.end(), "freed hardware context");
  ASSERT_NE(itContext, m_Trace.m_vEvents.end());
  // Compares everything from the hardware context to the end of the list, which fixes the
  // launcher's place between the context and the storage management. Events before the context are
  // not checked.
  EXPECT_EQ(std::vector<std::string>(itContext, m_Trace.m_vEvents.end()),
            (std::vector<std::string>{"freed hardware context", "freed openvpn", "freed storage management"}));
}

// ---- Ethernet and Wi-Fi -------------------------------------------------------------------------

struct SEthernetCase {
  ENetworkAddressConfigMethod eMethod;
  std::vector<std::string> vExpected;
};

TEST_F(RevarazRouting, EthernetStartConfiguresTheManualAddressAndTheAliasesByMethod) {
  m_Params.m_LocalNetwork.m_InterfaceConfig = Network("192.168.10.1");
  m_Params.m_LocalNetwork.m_vStaticConfigurations = {Network("10.1.0.1"), Network("10.2.0.1")};
  // The manual address is set only for the manual method, and before the aliases. With DHCP the
  // aliases are still added to whatever address the server gives, and an undefined method leaves
  // Ethernet untouched.
  const SEthernetCase kCases[] = {
      {NACM_MANUAL, {"manual eth0 192.168.10.1", "aliases eth0 10.1.0.1 10.2.0.1"}},
      {NACM_DHCP, {"aliases eth0 10.1.0.1 10.2.0.1"}},
      {NACM_UNDEFINED, {}},
  };
  for (const SEthernetCase& c : kCases) {
    m_Configurator.m_vCalls.clear();
    m_Params.m_LocalNetwork.m_eAddressConfigMethod = c.eMethod;
    Device().Routing().InitializeEthernet();
    EXPECT_EQ(m_Configurator.m_vCalls, c.vExpected) << static_cast<int>(c.eMethod);
  }
  // Without a configurator the method only logs, even for the manual method, which would otherwise
  // make both calls.
  Device().Routing().SetNetworkInterfaceConfigurator(nullptr);
  m_Params.m_LocalNetwork.m_eAddressConfigMethod = NACM_MANUAL;
  Device().Routing().InitializeEthernet();
  EXPECT_TRUE(m_Log.Contains("Ethernet not configured"));
}

TEST_F(RevarazRouting, WifiMaintenanceStartsWhenEnabledWithWhatTheDeviceKnows) {
  SWifiRecord& wifi = m_Wifi;
  CInterfacesProvider provider;
  Device().SetNetworkProvider(&provider);
  Device().Routing().SetWifiMaintenance(std::unique_ptr<IWifiMaintenance>(new CFakeWifi(wifi, "wlan0")));
  // Wi-Fi is still switched off in the parameters, so the fake must not be touched at all, not
  // even to be given the hub.
  EXPECT_FALSE(Device().StartWifiMaintenanceThread());
  EXPECT_TRUE(wifi.vCalls.empty());

  m_Params.m_bWiFiEnabled = true;
  EXPECT_TRUE(Device().StartWifiMaintenanceThread());
  // The hub has to be set before the start, because the maintenance may use it as soon as it runs.
  // The pointers and the device ID checked next are stored by setters that add no entry of their
  // own.
  EXPECT_EQ(wifi.vCalls, (std::vector<std::string>{"hub", "start"}));
  EXPECT_EQ(wifi.pParams, &m_Params);
  EXPECT_EQ(wifi.pInterfaces, &provider.m_Interfaces);
  EXPECT_EQ(wifi.iDeviceID, Device().GetDeviceID());

  EXPECT_TRUE(Device().Routing().RestartWifi());
  // Restarting the connection methods also reaches Wi-Fi, hence the two restart entries in the
  // list below.
  EXPECT_TRUE(Device().RestartConnectionMethods());
  char szReport[128];
  const int iLength = Device().Routing().WifiResourcesReport(szReport, sizeof szReport);
  EXPECT_EQ(std::string(szReport, static_cast<size_t>(iLength)), "WiFi running=1 iface=wlan0\r\n");
  EXPECT_EQ(Device().Routing().TerminateWifiMaintenance(), 7);
  EXPECT_EQ(wifi.vCalls, (std::vector<std::string>{"hub", "start", "restart", "restart", "terminate"}));
  // The device is let go here, while the local provider it points to still exists. The record is a
  // member and can be read after the fake has been freed.
  ReleaseDevice();
  EXPECT_TRUE(wifi.bFreed);
}

TEST_F(RevarazRouting, WithoutWifiNothingStartsAndNothingIsReported) {
  m_Params.m_bWiFiEnabled = true;
  // Wi-Fi is enabled but no maintenance object was set. Each call has to cope with that: false for
  // the starts, 0 for the result of ending it and for the report's length.
  EXPECT_FALSE(Device().StartWifiMaintenanceThread());
  EXPECT_FALSE(Device().Routing().RestartWifi());
  EXPECT_FALSE(Device().RestartConnectionMethods());
  EXPECT_EQ(Device().Routing().TerminateWifiMaintenance(), 0);
  char szReport[16];
  EXPECT_EQ(Device().Routing().WifiResourcesReport(szReport, sizeof szReport), 0);
  // The stand-in has no interface to serve.
  m_Params.m_WiFiLocalNetwork.m_eAddressConfigMethod = NACM_MANUAL;
  m_Params.m_WiFiLocalNetwork.m_bEnableDHCPServer = true;
  m_Params.m_WiFiLocalNetwork.m_InterfaceConfig = Network("192.168.20.1");
  // The DHCP part is dropped because no interface name is known, but the routes are still written
  // and launched, so the call succeeds.
  EXPECT_TRUE(Device().Routing().InitializeModemRoutingCapabilities("ppp0", "10.64.1.2"));
  EXPECT_TRUE(m_DNSMasq.m_vCalls.empty());
}

// ---- The NAT script on a real firewall ----------------------------------------------------------

// The iptables program, or "" when it is not installed.
std::string FindIptables() {
  // Takes the first of the usual places that holds a program this user may run.
  for (const char* sz : {"/usr/sbin/iptables", "/sbin/iptables", "/usr/bin/iptables"})
    if (access(sz, X_OK) == 0) return sz;
  return std::string();
}

// Why the script cannot run in namespaces of the test's own; "" when it can.
std::string WhyNoPrivateFirewall(const std::string& sIptables) {
  // The cheap checks come first. The last one lists the nat table inside new namespaces, which
  // shows in one go that they can be made and that iptables works in them.
  if (geteuid() != 0) return "the test does not run as root";
  if (sIptables.empty()) return "iptables is not installed";
  // --fork is needed because a new PID namespace applies to the children of unshare and not to
  // unshare itself. --mount-proc gives them a /proc that shows only their own processes.
  if (vrxtest::RunTool({"/usr/bin/unshare", "--net", "--pid", "--fork", "--mount-proc", sIptables, "-t", "nat",
                        "-S"}) != 0)
    return "network and PID namespaces with iptables cannot be made here";
  return std::string();
}

TEST_F(RevarazRouting, NATScriptLeavesTheForwardingRulesInAPrivateFirewall) {
  const std::string sIptables = FindIptables();
  const std::string sWhy = WhyNoPrivateFirewall(sIptables);
  if (!sWhy.empty()) GTEST_SKIP() << "skipped: " << sWhy;
  m_Params.m_LocalNetwork.m_eAddressConfigMethod = NACM_MANUAL;
  m_Params.m_LocalNetwork.m_bEnableNATRouter = true;
  m_Params.m_LocalNetwork.m_vForwardingRules = {Rule(TLP_ANY, 554, "10.0.0.5"), Rule(TLP_TCP, 8080, "10.0.0.6:80"),
                                                Rule(TLP_UDP, 53, "10.0.0.5;reboot")};
  NewAddress(L"ppp0", NIT_Cellular, "10.64.1.2");
  ASSERT_EQ(m_Launcher.m_vLaunches.size(), 1u);
  // The path is taken from the recorded arguments, so the file that runs is the one the launcher
  // was told to run.
  const std::string sScript = m_Launcher.m_vLaunches[0].vArgs[1];

  // A fresh network namespace has its own empty firewall, and the PID
  // namespace (with its own /proc) keeps the script's killall to itself.
  std::string sOut;
  // After sh -c the first extra argument is $0 and the next $1, here the script and iptables. The
  // rules are listed by the same shell because the namespace disappears with it. There is no ppp0
  // in there, so the ip steps fail, but the script goes on and iptables accepts rules for an
  // interface that does not exist.
  ASSERT_EQ(vrxtest::RunTool({"/usr/bin/unshare", "--net", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
                              "/bin/sh \"$0\" >/dev/null 2>&1; \"$1\" -t nat -S; \"$1\" -S", sScript, sIptables},
                             &sOut),
            0);
  const std::vector<std::string> vLines = vrxtest::SplitLines(sOut);
  // Compares whole lines, so a rule with extra conditions does not pass for the expected one.
  auto has = [&](const std::string& sLine) {
    for (const std::string& s : vLines)
      if (s == sLine) return true;
    return false;
  };
  // iptables lists rules in its own form: the interface comes before the protocol and "-m tcp" is
  // added, so these lines differ from the commands in the script.
  EXPECT_TRUE(has("-A PREROUTING -i ppp0 -p tcp -m tcp --dport 554 -j DNAT --to-destination 10.0.0.5")) << sOut;
  EXPECT_TRUE(has("-A PREROUTING -i ppp0 -p udp -m udp --dport 554 -j DNAT --to-destination 10.0.0.5")) << sOut;
  EXPECT_TRUE(has("-A PREROUTING -i ppp0 -p tcp -m tcp --dport 8080 -j DNAT --to-destination 10.0.0.6:80")) << sOut;
  EXPECT_TRUE(has("-A POSTROUTING -o ppp0 -j MASQUERADE")) << sOut;
  EXPECT_TRUE(has("-A FORWARD -i eth0 -j ACCEPT")) << sOut;
  EXPECT_TRUE(has("-A FORWARD -i ppp0 -p udp -m udp --dport 554 -j ACCEPT")) << sOut;
  int iPrerouting = 0;
  for (const std::string& s : vLines) {
    // rfind with position 0 matches only at the start of the line, so other lines that mention the
    // chain are not counted.
    if (s.rfind("-A PREROUTING", 0) == 0) ++iPrerouting;
    EXPECT_EQ(s.find("reboot"), std::string::npos) << s;
    // The space after 53 keeps longer port numbers such as 530 from matching.
    EXPECT_EQ(s.find("--dport 53 "), std::string::npos) << s;
  }
  // Two from the rule for any protocol and one from the TCP rule. The UDP rule with the bad
  // destination adds none.
  EXPECT_EQ(iPrerouting, 3) << sOut;
}

// ---- Address changes of a real link ----------------------------------------------------------------

// The script run as the launcher would run it, inside the test's network
// namespace: in a PID namespace of its own (its killall sees only itself)
// and a mount namespace of its own, where the board's routing table names
// (ppp0 is table 100) are laid over the host's iproute2 folder of names.
std::string RunScriptInNamespace(const vrxtest::TempDir& dir, const std::string& sScript) {
  // The folder and its file are made on every call. Both runs share the same TempDir, so on the
  // second the folder is already there and the result of mkdir is ignored.
  const std::string sTables = dir.File("rt_tables.d");
  (void)mkdir(sTables.c_str(), 0755);
  (void)vrxtest::WriteFile(sTables + "/board.conf", "100\tppp0\n");
  // Here $0 is the folder of names and $1 the script. Private propagation keeps the bind mount out
  // of the host's view, and it goes away with the namespace when the script ends.
  std::string sOut;
  (void)vrxtest::RunTool({"/usr/bin/unshare", "--mount", "--propagation", "private", "--pid", "--fork",
                          "--mount-proc", "/bin/sh", "-c",
                          "mount --bind \"$0\" /etc/iproute2/rt_tables.d && exec /bin/sh \"$1\"", sTables, sScript},
                         &sOut);
  return sOut;
}

// The exit status is ignored and only the text is returned. A table without routes gives an empty
// text, which the test relies on after the removal.
std::string IpOutput(const std::vector<std::string>& vArgs) {
  std::vector<std::string> vAll = {vrxtest::FindIpProgram()};
  vAll.insert(vAll.end(), vArgs.begin(), vArgs.end());
  std::string sOut;
  (void)vrxtest::RunTool(vAll, &sOut);
  return sOut;
}

// In a network namespace of the test's own, the device listens to the
// socket provider's scan of the real links, as the application wires it:
// an address added to a veth link named as a modem's runs the router
// script through the launcher with that link and address, and its removal
// the unroute script. The test then runs each script there itself.
TEST_F(RevarazRouting, AnAddressOfAVethLinkRunsTheRouterAndUnrouteScriptsThroughTheScan) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: the test does not run as root";
  // A reason written to sWhy ends the body early, and the test is then skipped with the text that
  // comes back in sSkip.
  const std::string sSkip = vrxtest::RunWithLinksInPrivateNetwork([&](std::string& sWhy) {
    // Both ends are brought up, because one end of a veth pair has a carrier only while its peer
    // is up as well.
    if (!vrxtest::Ip({"link", "add", "ppp0", "type", "veth", "peer", "name", "ppp9"}) ||
        !vrxtest::Ip({"link", "set", "ppp0", "up"}) || !vrxtest::Ip({"link", "set", "ppp9", "up"})) {
      sWhy = "cannot make a veth pair in the test namespace";
      return;
    }
    CSocketConnectionsProvider provider;
    // The device is set as the listener before the first scan, so the changes found later reach
    // its hooks.
    provider.GetPosixNetworkInterfaces()->SetChangesListener(Device().AddressListener());
    provider.EnableLocalHost(false);
    (void)provider.FindLocalIPAddresses(false);
    // The address is added only after the first scan, so the next Update finds it as a change and
    // reports it.
    ASSERT_TRUE(vrxtest::Ip({"addr", "add", "10.64.1.2/24", "dev", "ppp0"}));
    ASSERT_TRUE(provider.GetNetworkInterfaces()->Update());
    ASSERT_EQ(m_Launcher.m_vLaunches.size(), 1u);
    // A reference into m_vLaunches, which may move its entries when it grows. It must not be used
    // after the second Update adds a launch.
    const SLaunch& route = m_Launcher.m_vLaunches[0];
    EXPECT_EQ(route.sName, "router_setup");
    EXPECT_EQ(route.vArgs, (std::vector<std::string>{"/bin/sh", Script("router_setup.sh")}));
    EXPECT_TRUE(Contains(route.sScript, Routing("ppp0", "10.64.1.2"))) << route.sScript;
    vrxtest::TempDir dir;
    const std::string sRouteOut = RunScriptInNamespace(dir, route.vArgs[1]);
    // The name ppp0 for table 100 exists only in the script's own mount namespace. Out here ip
    // knows no such name and prints the number.
    EXPECT_TRUE(Contains(IpOutput({"rule"}), "from 10.64.1.2 lookup 100")) << sRouteOut << IpOutput({"rule"});
    // Each step ran, echoed with its result; the interface's table routes
    // through it.
    EXPECT_TRUE(Contains(sRouteOut, "ip route add default table ppp0 scope global dev ppp0\nResult = 0\n"))
        << sRouteOut;
    EXPECT_TRUE(Contains(IpOutput({"route", "show", "table", "100"}), "default dev ppp0"))
        << sRouteOut << IpOutput({"route", "show", "table", "100"});
    EXPECT_TRUE(Contains(sRouteOut, "ip rule add from 10.64.1.2 table ppp0\nResult = 0\n")) << sRouteOut;

    // Only the address is removed while the link stays up, so the rule and the route are still
    // there until the unroute script takes them away.
    ASSERT_TRUE(vrxtest::Ip({"addr", "del", "10.64.1.2/24", "dev", "ppp0"}));
    ASSERT_TRUE(provider.GetNetworkInterfaces()->Update());
    ASSERT_EQ(m_Launcher.m_vLaunches.size(), 2u);
    const SLaunch& unroute = m_Launcher.m_vLaunches[1];
    EXPECT_EQ(unroute.sName, "del routing rules");
    EXPECT_EQ(unroute.vArgs, (std::vector<std::string>{"/bin/sh", Script("ppp_unroute.sh")}));
    EXPECT_TRUE(Contains(unroute.sScript, "ip rule del from 10.64.1.2 table ppp0\n")) << unroute.sScript;
    const std::string sUnrouteOut = RunScriptInNamespace(dir, unroute.vArgs[1]);
    EXPECT_FALSE(Contains(IpOutput({"rule"}), "10.64.1.2")) << sUnrouteOut << IpOutput({"rule"});
    // The flush must have emptied the table itself. Deleting the rule alone would leave the
    // default route in it.
    EXPECT_EQ(IpOutput({"route", "show", "table", "100"}), "") << sUnrouteOut;
    // The provider is a local and ends with this block, while the device lives on in the fixture,
    // so the two are parted first.
    provider.GetPosixNetworkInterfaces()->SetChangesListener(nullptr);
  });
  if (!sSkip.empty()) GTEST_SKIP() << sSkip;
}

}  // namespace

