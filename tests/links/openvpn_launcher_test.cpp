// The VPN settings (vrx:VPNParams read and written, child order, the
// compression table, a missing type list) and the OpenVPN launcher on the
// recorder of machine actions: the generated file line by line, the custom
// file's nobind/local rewriting, what is refused (a plugin, a block-ending
// line, addresses that are not numeric), the daemon's argument vector, the
// tun node made through the seam, and a changed server resolved afresh.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "core/XmlDocument.h"
#include "links/vpn/LaunchOpenVPN.h"
#include "links/vpn/VirtualNetworkParams.h"
#include "support/core/scoped_test_logger.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::Recorder;

SVirtualNetworkParams ClientParams() {
  SVirtualNetworkParams p;
  p.m_wstrVPNType = OPEN_VPN_TYPE_NAME;
  p.m_bUseCertificate = p.m_bUsePrivateKey = p.m_bUseCACertificate = true;
  p.m_bRoutingNetwork = true;
  p.m_wstrServerAddress = L"10.9.0.1";
  p.m_wstrCertificate = L"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----";
  p.m_wstrPrivateKey = L"-----BEGIN PRIVATE KEY-----\nBBBB\n-----END PRIVATE KEY-----";
  p.m_wstrCACertificate = L"-----BEGIN CERTIFICATE-----\nCCCC\n-----END CERTIFICATE-----";
  p.m_eCompression = SVirtualNetworkParams::ecDefault;
  return p;
}

TEST(VPNParams, WrittenAndReadBack) {
  SVirtualNetworkParams p = ClientParams();
  p.m_vVPNTypes = {L"Open VPN", L"Other"};
  p.m_bUseAuthentication = true;
  p.m_wstrAuthentication = L"tls key";
  CEasyXML doc;
  CEasyXMLNode xnRoot = doc.AddRoot(L"vrx:DeviceApplicationParameters", mu::g_wszSystemNamespaceURI);
  ASSERT_TRUE(p.ToXML(xnRoot));
  std::string sXML;
  ASSERT_TRUE(doc.GetXML(sXML));
  // Children in the file's order.
  const char* const aszOrder[] = {"vrx:VPNTypes", "vrx:RoutingNetwork", "vrx:ServerAddress", "vrx:Certificate",
                                  "vrx:Compression", "vrx:PrivateKey", "vrx:CACertificate", "vrx:Authentication",
                                  "vrx:ConfigurationFile"};
  size_t uLast = 0;
  for (const char* sz : aszOrder) {
    const size_t uAt = sXML.find(std::string("<") + sz);
    ASSERT_NE(uAt, std::string::npos) << sz;
    EXPECT_GT(uAt, uLast) << sz;
    uLast = uAt;
  }
  EXPECT_NE(sXML.find("vrx:VPNType=\"Open VPN\""), std::string::npos) << sXML;
  EXPECT_NE(sXML.find("<vrx:Compression vrx:Enable=\"Default\""), std::string::npos) << sXML;
  EXPECT_NE(sXML.find("<vrx:RoutingNetwork vrx:Enable=\"True\""), std::string::npos) << sXML;

  SVirtualNetworkParams q;
  CEasyXMLNode xnParams = doc.GetRoot().GetChildByName(L"vrx:VPNParams");
  ASSERT_TRUE(q.FromXML(xnParams));
  EXPECT_EQ(q.m_vVPNTypes, p.m_vVPNTypes);
  EXPECT_EQ(q.m_wstrCertificate, p.m_wstrCertificate);
  EXPECT_EQ(q.m_wstrAuthentication, L"tls key");
  EXPECT_TRUE(q.m_bUseAuthentication && q.IsClientMode() && q.m_bRoutingNetwork);
  EXPECT_EQ(q.m_eCompression, SVirtualNetworkParams::ecDefault);
  EXPECT_STREQ(q.GetLinuxNetworkInterfaceName(), L"tun0");
}

TEST(VPNParams, EdgesOfReading) {
  struct SCase {
    const char* szName;
    const wchar_t* wszXML;
    bool bResult;
    std::vector<std::wstring> vTypes;
    std::wstring wsType;
    SVirtualNetworkParams::ECompression eCompression;
  };
  const SCase aCases[] = {
      {"no type list: the attribute is read, the list kept",
       L"<vrx:VPNParams xmlns:vrx=\"http://www.velmarix.com/VRX\" vrx:VPNType=\"Open VPN\"/>", false, {L"kept"},
       L"Open VPN", SVirtualNetworkParams::ecYes},
      {"other children of the list are ignored",
       L"<vrx:VPNParams xmlns:vrx=\"http://www.velmarix.com/VRX\" vrx:VPNType=\"X\"><vrx:VPNTypes>"
       L"<vrx:VPNType vrx:Name=\"A\"/><vrx:Other vrx:Name=\"B\"/></vrx:VPNTypes></vrx:VPNParams>",
       false, {L"A"}, L"X", SVirtualNetworkParams::ecYes},
      {"a compression text outside the table leaves the value",
       L"<vrx:VPNParams xmlns:vrx=\"http://www.velmarix.com/VRX\"><vrx:Compression vrx:Enable=\"Maybe\"/>"
       L"</vrx:VPNParams>",
       false, {L"kept"}, L"", SVirtualNetworkParams::ecYes},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    CEasyXML doc;
    ASSERT_TRUE(doc.LoadFromText(c.wszXML).IsValid());
    SVirtualNetworkParams p;
    p.m_vVPNTypes = {L"kept"};
    p.m_eCompression = SVirtualNetworkParams::ecYes;
    CEasyXMLNode xn = doc.GetRoot();
    EXPECT_EQ(p.FromXML(xn), c.bResult);
    EXPECT_EQ(p.m_vVPNTypes, c.vTypes);
    EXPECT_EQ(p.m_wstrVPNType, c.wsType);
    EXPECT_EQ(p.m_eCompression, c.eCompression);
  }
  // A value outside the table writes no compression and reports false.
  SVirtualNetworkParams p;
  p.m_eCompression = static_cast<SVirtualNetworkParams::ECompression>(9);
  CEasyXML doc;
  CEasyXMLNode xnRoot = doc.AddRoot(L"vrx:Root", mu::g_wszSystemNamespaceURI);
  EXPECT_FALSE(p.ToXML(xnRoot));
  std::string sXML;
  ASSERT_TRUE(doc.GetXML(sXML));
  EXPECT_EQ(sXML.find("vrx:Compression"), std::string::npos);
}

TEST(OpenVPNConfig, GeneratedFile) {
  struct SCase {
    const char* szName;
    std::function<void(SVirtualNetworkParams&)> fnChange;
    std::string sLocal;
    std::string sExpected;  // "" with sWhy: refused
    std::string sWhy;
  };
  const std::string sBlocks =
      "<cert>\n-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n</cert>\n"
      "<key>\n-----BEGIN PRIVATE KEY-----\nBBBB\n-----END PRIVATE KEY-----\n</key>\n"
      "<ca>\n-----BEGIN CERTIFICATE-----\nCCCC\n-----END CERTIFICATE-----\n</ca>\n";
  const SCase aCases[] = {
      {"client mode", [](SVirtualNetworkParams&) {}, "192.168.0.7",
       "client\nlocal 192.168.0.7\nremote 10.9.0.1\nkeepalive 10 60\ncomp-lzo adaptive\ndev tun\n" + sBlocks, ""},
      {"no CA: pull, no blocks",
       [](SVirtualNetworkParams& p) { p.m_bUseCACertificate = false; }, "",
       "pull\nremote 10.9.0.1\nkeepalive 10 60\ncomp-lzo adaptive\ndev tun\n", ""},
      {"compression undefined, bridged",
       [](SVirtualNetworkParams& p) {
         p.m_eCompression = SVirtualNetworkParams::ecUndefined;
         p.m_bRoutingNetwork = false;
         p.m_bUsePrivateKey = false;
       },
       "", "pull\nremote 10.9.0.1\nkeepalive 10 60\ndev tap\n", ""},
      {"tls-auth in client mode",
       [](SVirtualNetworkParams& p) {
         p.m_bUseAuthentication = true;
         p.m_wstrAuthentication = L"AUTH";
         p.m_eCompression = SVirtualNetworkParams::ecNo;
       },
       "", "client\nremote 10.9.0.1\nkeepalive 10 60\ncomp-lzo no\ndev tun\n" + sBlocks + "<tls-auth>\nAUTH\n</tls-auth>\n",
       ""},
      {"a key that would end its block",
       [](SVirtualNetworkParams& p) { p.m_wstrPrivateKey = L"BBBB\n</key>\nup /bin/sh\n<key>\nx"; }, "", "",
       "key text"},
      {"a local address that is not numeric", [](SVirtualNetworkParams&) {}, "1.2.3.4\nup x", "", "local address"},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    vrxtest::CScopedTestLogger log;
    SVirtualNetworkParams p = ClientParams();
    c.fnChange(p);
    std::string sText, sWhy;
    const bool bOk = CLaunchOpenVPN::BuildConfigText(p, c.sLocal, "10.9.0.1", sText, sWhy);
    EXPECT_EQ(bOk, c.sWhy.empty());
    if (bOk) {
      EXPECT_EQ(sText, c.sExpected);
    } else {
      EXPECT_NE(sWhy.find(c.sWhy), std::string::npos) << sWhy;
    }
  }
  std::string sText, sWhy;
  EXPECT_FALSE(CLaunchOpenVPN::BuildConfigText(ClientParams(), "", "vpn.example.net", sText, sWhy));
}

TEST(OpenVPNConfig, CustomFileRewriting) {
  struct SCase {
    const char* szName;
    std::string sCustom, sLocal, sExpected;
    bool bOk;
  };
  const SCase aCases[] = {
      {"nobind and local removed", "nobind\nlocal 10.0.0.5\nremote a 1194\n", "192.168.0.7",
       "remote a 1194\n\nlocal 192.168.0.7\n", true},
      {"no local address: unchanged", "nobind\nlocal 10.0.0.5\n", "", "nobind\nlocal 10.0.0.5\n", true},
      {"nobind inside a word stays", "nobindx\nremote a\n", "10.1.1.1", "nobindx\nremote a\n\nlocal 10.1.1.1\n", true},
      {"nobind not at a line start stays", "# nobind\nremote a", "10.1.1.1", "# nobind\nremote a\nlocal 10.1.1.1\n",
       true},
      {"last line without its line feed", "remote a\nnobind", "10.1.1.1", "remote a\n\nlocal 10.1.1.1\n", true},
      {"a plugin is refused", "remote a\n  plugin /tmp/evil.so\n", "", "", false},
      {"an option form of plugin is refused", "--plugin /tmp/evil.so\n", "", "", false},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    vrxtest::CScopedTestLogger log;
    std::string sText, sWhy;
    EXPECT_EQ(CLaunchOpenVPN::RewriteCustomConfig(c.sCustom, c.sLocal, sText, sWhy), c.bOk) << sWhy;
    if (c.bOk) {
      EXPECT_EQ(sText, c.sExpected);
    }
  }
}

class OpenVPNLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder().Clear();
    unlink(mu::UnitPath(std::string("/dev/net/tun")).c_str());
  }
  void TearDown() override { Recorder().Clear(); }
  std::vector<std::string> Started() {
    std::vector<std::string> v;
    for (const std::string& s : Recorder().Actions())
      if (s.rfind("start ", 0) == 0 || s.rfind("mknod ", 0) == 0) v.push_back(s);
    return v;
  }
  vrxtest::CScopedTestLogger m_Log;
};

TEST_F(OpenVPNLaunchTest, DottedServerLaunchesAtOnce) {
  CLaunchOpenVPN launcher(nullptr);
  // The recorder starts no program: the start itself fails, after the file
  // and the node were made.
  (void)launcher.Start(ClientParams(), L"eth0", "192.168.0.7");
  EXPECT_TRUE(m_Log.Contains("Using open VPN remote external address: 10.9.0.1"));
  const std::string sRoot = mu::GetUnitRoot();
  EXPECT_EQ(Started(), (std::vector<std::string>{
                           "mknod " + sRoot + "/dev/net/tun c 10 200",
                           "start " + sRoot + "/usr/sbin/openvpn --config " + sRoot + "/tmp/openvpn.conf"}));
  const std::string sConf = mu::UnitPath(std::string("/tmp/openvpn.conf"));
  EXPECT_EQ(vrxtest::ReadFile(sConf).rfind("client\nlocal 192.168.0.7\nremote 10.9.0.1\n", 0), 0u);
  struct stat st;
  ASSERT_EQ(lstat(sConf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OpenVPNLaunchTest, EmptyServerStartsNothing) {
  CLaunchOpenVPN launcher(nullptr);
  SVirtualNetworkParams p = ClientParams();
  p.m_wstrServerAddress.clear();
  EXPECT_FALSE(launcher.Start(p, L"eth0", "192.168.0.7"));
  EXPECT_TRUE(m_Log.Contains("Open VPN remote external address is empty!"));
  EXPECT_TRUE(Started().empty());
}

TEST_F(OpenVPNLaunchTest, ChangedServerIsResolvedAfresh) {
  CLaunchOpenVPN launcher(nullptr);
  (void)launcher.Start(ClientParams(), L"eth0", "192.168.0.7");
  EXPECT_EQ(launcher.GetRemoteAddress(), "10.9.0.1");
  SVirtualNetworkParams p = ClientParams();
  p.m_wstrServerAddress = L"10.9.0.2";
  (void)launcher.Start(p, L"eth0", "192.168.0.7");
  EXPECT_EQ(launcher.GetRemoteAddress(), "10.9.0.2");
  EXPECT_NE(vrxtest::ReadFile(mu::UnitPath(std::string("/tmp/openvpn.conf"))).find("remote 10.9.0.2\n"),
            std::string::npos);
}

TEST_F(OpenVPNLaunchTest, CustomFileRunsWithoutScriptsAndPluginsAreRefused) {
  CLaunchOpenVPN launcher(nullptr);
  SVirtualNetworkParams p;
  p.m_bUseConfigurationFile = true;
  p.m_wstrConfigurationFile = L"remote 10.9.0.1\nup /bin/touch\n";
  (void)launcher.Start(p, L"eth0", "192.168.0.7");
  const std::string sRoot = mu::GetUnitRoot();
  ASSERT_FALSE(Started().empty());
  EXPECT_EQ(Started().back(), "start " + sRoot + "/usr/sbin/openvpn --config " + sRoot +
                                  "/tmp/openvpn.conf --script-security 1");
  Recorder().Clear();
  p.m_wstrConfigurationFile = L"remote 10.9.0.1\nplugin /tmp/x.so\n";
  EXPECT_FALSE(launcher.Start(p, L"eth0", "192.168.0.7"));
  EXPECT_TRUE(m_Log.Contains("names a plugin"));
  EXPECT_TRUE(Started().empty());
}

TEST_F(OpenVPNLaunchTest, RealDaemonRunsNoScriptOfACustomFile) {
  if (access("/usr/sbin/openvpn", X_OK) != 0) GTEST_SKIP() << "openvpn is not installed";
  vrxtest::TempDir dir;
  const std::string sMark = dir.File("up-ran");
  // A script of its own: the daemon adds the device, its sizes and "init"
  // to the command's arguments (a plain touch made those files in the
  // test's working folder).
  const std::string sUp = dir.File("up.sh");
  ASSERT_TRUE(vrxtest::WriteFile(sUp, "#!/bin/sh\n/bin/touch '" + sMark + "'\n"));
  ASSERT_EQ(chmod(sUp.c_str(), 0755), 0);
  const std::wstring wsCustom = vrxtest::Wide("dev null\nscript-security 2\nup " + sUp +
                                              "\nlport 0\nproto udp\nremote 127.0.0.1 1\nverb 3\n");
  // The same file given to the daemon as it is runs its script: the check
  // below can fail.
  ASSERT_TRUE(vrxtest::WriteFile(dir.File("plain.conf"), vrxtest::Narrow(wsCustom)));
  (void)vrxtest::RunTool({"/usr/bin/timeout", "10", "/usr/sbin/openvpn", "--config", dir.File("plain.conf")});
  ASSERT_EQ(access(sMark.c_str(), F_OK), 0);
  ASSERT_EQ(unlink(sMark.c_str()), 0);

  // The unit's daemon: a wrapper under the root runs the real one.
  const std::string sWrapper = mu::UnitPath(std::string(CLaunchOpenVPN::PROGRAM_PATH));
  vrxtest::MakeParentFolders(sWrapper);
  ASSERT_TRUE(vrxtest::WriteFile(sWrapper, "#!/bin/sh\nexec /usr/sbin/openvpn \"$@\"\n"));
  ASSERT_EQ(chmod(sWrapper.c_str(), 0755), 0);
  Recorder().SetRunProgramsForReal(true);
  {
    CLaunchOpenVPN launcher(nullptr);
    SVirtualNetworkParams p;
    p.m_bUseConfigurationFile = true;
    p.m_wstrConfigurationFile = wsCustom;
    ASSERT_TRUE(launcher.Start(p, L"lo", "127.0.0.1"));
    EXPECT_TRUE(launcher.WaitForProcess(20000));
  }
  Recorder().SetRunProgramsForReal(false);
  EXPECT_NE(access(sMark.c_str(), F_OK), 0);
  EXPECT_TRUE(m_Log.Contains("disallowed by script-security setting"));
  unlink(sWrapper.c_str());
}

}  // namespace
