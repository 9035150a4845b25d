// The running unit's OpenVPN, in network namespaces of the test's own: the
// unit's namespace holds a veth "eth0" with Ethernet set manual and its VPN
// on; the peer namespace an OpenVPN server (certificates made by openssl).
// eth0's address starts OpenVPN (a wrapper under the root runs the real
// daemon on the unit's generated client file), which completes its start;
// tun0's address writes the routing script; a second eth0 address restarts
// the daemon on it; that address removed ends it; the saved vrx:VPNParams
// (xmllint) has the type "Open VPN".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/e2e/unit_run.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"
#include "support/transport/private_network.h"

namespace {

using vrxtest::ReadFile;
using vrxtest::RunTool;
using vrxtest::WaitUntil;

constexpr int kPort = 47731;

bool MakeCertificates(const std::string& s) {
  const std::string sCurve = "ec_paramgen_curve:prime256v1";
  if (RunTool({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", sCurve, "-nodes", "-keyout",
               s + "/ca.key", "-out", s + "/ca.crt", "-subj", "/CN=VPN CA", "-days", "2"}) != 0)
    return false;
  for (const char* szName : {"server", "client"}) {
    const std::string sBase = s + "/" + szName;
    const std::string sExt = s + "/" + szName + ".ext";
    if (!vrxtest::WriteFile(sExt, std::string("extendedKeyUsage=") +
                                      (std::string(szName) == "server" ? "serverAuth\n" : "clientAuth\n")))
      return false;
    if (RunTool({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", sCurve, "-nodes", "-keyout", sBase + ".key",
                 "-out", sBase + ".csr", "-subj", std::string("/CN=") + szName}) != 0 ||
        RunTool({"/usr/bin/openssl", "x509", "-req", "-in", sBase + ".csr", "-CA", s + "/ca.crt", "-CAkey",
                 s + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", sExt, "-out", sBase + ".crt"}) != 0)
      return false;
  }
  return true;
}

// The XML text of a PEM file (no '<' or '&' in it).
std::string Pem(const std::string& sPath) {
  std::string s = ReadFile(sPath);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::vector<std::string> Starts(const std::string& sRoot) {
  return vrxtest::SplitLines(ReadFile(sRoot + "/var/log/openvpn-starts"));
}

bool Alive(const std::string& sPid) { return !sPid.empty() && kill(atoi(sPid.c_str()), 0) == 0 &&
                                             ReadFile("/proc/" + sPid + "/stat").find(") Z") == std::string::npos; }

TEST(MediaUnitVPN, EthernetAddressesStartRestartAndEndOpenVPN) {
  if (access("/usr/sbin/openvpn", X_OK) != 0 || access("/dev/net/tun", R_OK) != 0 || !vrxtest::FindIpProgram())
    GTEST_SKIP() << "openvpn, /dev/net/tun or ip is missing";
  vrxtest::TempDir dir;
  vrxtest::TempDir pki;
  ASSERT_TRUE(MakeCertificates(pki.Path()));
  const std::string sRoot = dir.Path();
  const std::string sIp = vrxtest::FindIpProgram();
  // The unit's "ip" and its OpenVPN: programs under its root.
  ASSERT_EQ(RunTool({"/bin/mkdir", "-p", sRoot + "/sbin", sRoot + "/usr/sbin", sRoot + "/var/log"}), 0);
  ASSERT_EQ(RunTool({"/bin/cp", sIp, sRoot + "/sbin/ip"}), 0);
  ASSERT_TRUE(vrxtest::WriteFile(sRoot + "/usr/sbin/openvpn",
                                 "#!/bin/sh\necho $$ \"$@\" >> '" + sRoot + "/var/log/openvpn-starts'\n"
                                 "exec /usr/sbin/openvpn \"$@\" --verb 3\n"));
  ASSERT_EQ(chmod((sRoot + "/usr/sbin/openvpn").c_str(), 0755), 0);

  const std::string sWhy = vrxtest::RunInPrivateNetwork([&] {
    // The peer namespace: a process of its own holds it.
    vrxtest::CChildProgram peer;
    ASSERT_TRUE(peer.Start({"/usr/bin/unshare", "--net", "/bin/sleep", "300"}, false, pki.File("peer.log")));
    const std::string sSelf = ReadFile("/proc/self/ns/net");
    std::string sPeerPid;
    ASSERT_TRUE(WaitUntil([&] {
      char sz[64] = {}, szSelf[64] = {};
      const std::string sPid = std::to_string(peer.Pid());
      if (readlink(("/proc/" + sPid + "/ns/net").c_str(), sz, sizeof sz - 1) <= 0) return false;
      if (readlink("/proc/thread-self/ns/net", szSelf, sizeof szSelf - 1) <= 0) return false;
      sPeerPid = sPid;
      return std::string(sz) != szSelf && ReadFile("/proc/" + sPid + "/comm") == "sleep\n";
    }));
    (void)sSelf;
    const std::vector<std::string> vInPeer = {"/usr/bin/nsenter", "-t", sPeerPid, "-n"};
    auto InPeer = [&](std::vector<std::string> vArgs) {
      std::vector<std::string> v = vInPeer;
      v.insert(v.end(), vArgs.begin(), vArgs.end());
      return RunTool(v);
    };
    ASSERT_TRUE(vrxtest::Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "vpeer0"}));
    ASSERT_TRUE(vrxtest::Ip({"link", "set", "vpeer0", "netns", sPeerPid}));
    ASSERT_TRUE(vrxtest::Ip({"link", "set", "eth0", "up"}));
    ASSERT_EQ(InPeer({sIp, "link", "set", "lo", "up"}), 0);
    ASSERT_EQ(InPeer({sIp, "addr", "add", "10.99.0.1/24", "dev", "vpeer0"}), 0);
    ASSERT_EQ(InPeer({sIp, "link", "set", "vpeer0", "up"}), 0);
    vrxtest::CChildProgram server;
    std::vector<std::string> vServer = vInPeer;
    vServer.insert(vServer.end(),
                   {"/usr/sbin/openvpn", "--dev", "tun", "--server", "10.8.0.0", "255.255.255.0", "--topology",
                    "subnet", "--dh", "none", "--ca", pki.File("ca.crt"), "--cert", pki.File("server.crt"), "--key",
                    pki.File("server.key"), "--local", "10.99.0.1", "--proto", "udp", "--port", "1194",
                    "--keepalive", "10", "60", "--verb", "3"});
    ASSERT_TRUE(server.Start(vServer, false, pki.File("server.log")));

    // A first run writes the parameters file; then Ethernet is set manual
    // with its VPN, and the VPN settings filled.
    {
      vrxtest::CUnitRun first(sRoot, kPort, pki.File("unit1.out"));
      ASSERT_TRUE(first.WaitForLoop(1));
      ASSERT_EQ(first.Terminate(), 2) << ReadFile(pki.File("unit1.out"));
    }
    const std::string sParams = sRoot + "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
    const std::string sVPN =
        "<vrx:VPNParams vrx:VPNType=\"Open VPN\"><vrx:VPNTypes/><vrx:RoutingNetwork vrx:Enable=\"True\"/>"
        "<vrx:ServerAddress>10.99.0.1</vrx:ServerAddress><vrx:Certificate vrx:Enable=\"True\">" +
        Pem(pki.File("client.crt")) + "</vrx:Certificate><vrx:Compression vrx:Enable=\"Undefined\"/>"
        "<vrx:PrivateKey vrx:Enable=\"True\">" + Pem(pki.File("client.key")) + "</vrx:PrivateKey>"
        "<vrx:CACertificate vrx:Enable=\"True\">" + Pem(pki.File("ca.crt")) + "</vrx:CACertificate>"
        "<vrx:Authentication vrx:Enable=\"False\"/><vrx:ConfigurationFile vrx:Enable=\"False\"/></vrx:VPNParams>";
    std::string sText = ReadFile(sParams);
    // The unit wrote its VPN settings in the file's root.
    const size_t uAt = sText.find("<vrx:VPNParams vrx:VPNType=");
    const size_t uEnd = sText.find("</vrx:VPNParams>", uAt);
    ASSERT_TRUE(uAt != std::string::npos && uEnd != std::string::npos);
    sText.replace(uAt, uEnd + 16 - uAt, sVPN);
    ASSERT_TRUE(vrxtest::WriteFile(sParams, sText));
    ASSERT_TRUE(vrxtest::ReplaceInFile(
        sParams, {{"<vrx:AddressConfigMethod>Undefined</vrx:AddressConfigMethod><vrx:HostAddress/><vrx:SubnetMask/>",
                   "<vrx:AddressConfigMethod>Manual</vrx:AddressConfigMethod><vrx:HostAddress>10.99.0.2"
                   "</vrx:HostAddress><vrx:SubnetMask>255.255.255.0</vrx:SubnetMask>"},
                  {"<vrx:VPNParams vrx:Enable=\"False\"/>", "<vrx:VPNParams vrx:Enable=\"True\"/>"}}));

    vrxtest::CUnitRun unit(sRoot, kPort, pki.File("unit2.out"));
    ASSERT_TRUE(unit.WaitForLoop(2));
    const std::string sLog = sRoot + vrxtest::CUnitRun::kLogFile;
    // eth0's address (set by the unit) starts OpenVPN on it.
    ASSERT_TRUE(WaitUntil([&] { return !Starts(sRoot).empty(); }, 60)) << ReadFile(sLog);
    EXPECT_NE(Starts(sRoot)[0].find(" --config " + sRoot + "/tmp/openvpn.conf"), std::string::npos);
    EXPECT_NE(ReadFile(sRoot + "/tmp/openvpn.conf").find("client\nlocal 10.99.0.2\nremote 10.99.0.1\n"),
              std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(sLog).find("Initialization Sequence Completed") != std::string::npos; },
                          60))
        << ReadFile(sLog) << ReadFile(pki.File("server.log"));
    // tun0's address writes the tunnel's routing script.
    EXPECT_TRUE(WaitUntil([&] { return access((sRoot + "/tmp/openvpn_routing_setup.sh").c_str(), F_OK) == 0; }));
    EXPECT_NE(ReadFile(sRoot + "/tmp/openvpn_routing_setup.sh").find("tun0"), std::string::npos);

    // A second address of eth0 restarts the daemon on it.
    const std::string sFirstPid = Starts(sRoot)[0].substr(0, Starts(sRoot)[0].find(' '));
    ASSERT_TRUE(vrxtest::Ip({"addr", "add", "10.99.0.3/24", "dev", "eth0"}));
    ASSERT_TRUE(WaitUntil([&] { return Starts(sRoot).size() >= 2; }, 60)) << ReadFile(sLog);
    EXPECT_FALSE(Alive(sFirstPid));
    EXPECT_NE(ReadFile(sRoot + "/tmp/openvpn.conf").find("local 10.99.0.3\n"), std::string::npos);
    const std::string sSecond = Starts(sRoot)[1];
    const std::string sSecondPid = sSecond.substr(0, sSecond.find(' '));
    EXPECT_TRUE(Alive(sSecondPid));
    // That address removed ends it.
    ASSERT_TRUE(vrxtest::Ip({"addr", "del", "10.99.0.3/24", "dev", "eth0"}));
    EXPECT_TRUE(WaitUntil([&] { return !Alive(sSecondPid); }, 60)) << ReadFile(sLog);
    EXPECT_EQ(unit.Terminate(), 2);

    std::string sType;
    ASSERT_EQ(RunTool({"/usr/bin/xmllint", "--xpath", "string(/*/*[local-name()='VPNParams']/@*[local-name()='VPNType'])",
                       sParams},
                      &sType),
              0);
    EXPECT_EQ(sType, "Open VPN\n");
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace
