// Two running units, A the client of B's server over plain TCP, in a
// network namespace the test makes. B is killed while A is connected: A
// retries at its reconnect interval instead of spinning (its log holds only
// a few connection endings while B is away), and once B is back A holds
// exactly one connection to it, as ss sees the namespace's sockets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"

namespace vrxtest {
namespace {

const char kReconnectDataFolder[] = "/etc/velmarix/data/VRX";
const char kReconnectAddress[] = "10.62.0.1";
const char kEnding[] = "Reliable Connection Ending";

std::string ParametersFile(const std::string& sRoot) {
  return sRoot + kReconnectDataFolder + "/DeviceApplicationParameters.xml";
}

// Log lines holding the text, with the unit's "… repeated N times"
// summaries of identical lines counted as N.
size_t CountOf(const std::string& sText, const std::string& sPart) {
  static const std::string kRepeated = " repeated ";
  size_t nCount = 0;
  for (const std::string& sLine : SplitLines(sText)) {
    if (sLine.find(sPart) == std::string::npos) continue;
    const size_t n = sLine.rfind(kRepeated);
    nCount += n == std::string::npos ? 1 : std::strtoul(sLine.c_str() + n + kRepeated.size(), nullptr, 10);
  }
  return nCount;
}

// Established TCP connections to the port, from the namespace's sockets
// (each end of a loopback connection is a socket of its own: only the
// client's end has the port as its peer).
size_t ConnectionsToPort(int iPort) {
  std::string sOut;
  if (RunTool({"/usr/bin/ss", "-Htn", "state", "established", "dport", "= :" + std::to_string(iPort)}, &sOut) != 0)
    return static_cast<size_t>(-1);
  return SplitLines(sOut).size();
}

TEST(TwoUnitsReconnect, ClientWaitsItsIntervalWhileTheServerIsAwayAndReconnectsOnce) {
  TempDir dir;
  const std::string sRootA = dir.File("a");
  const std::string sRootB = dir.File("b");
  const std::string sWhy = RunWithLinksInPrivateNetwork([&](std::string& sSkipHere) {
    if (!Ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"})) {
      sSkipHere = "cannot make a veth pair in the test namespace";
      return;
    }
    ASSERT_TRUE(Ip({"addr", "add", std::string(kReconnectAddress) + "/24", "dev", "v0"}) &&
                Ip({"link", "set", "v1", "up"}) && Ip({"link", "set", "v0", "up"}));
    ASSERT_TRUE(WaitUntil(
        [] { return ShellOutput(std::string(FindIpProgram()) + " -br link show v0").find(" UP ") != std::string::npos; }));
    const int iPort = FreeTcpPort();
    // A's first start writes its parameters as a server's; then it is made
    // B's client over TCP, by address.
    {
      CUnitRun a(sRootA, FreeTcpPort(), dir.File("a-first.txt"), {"-nousbroleio"});
      ASSERT_TRUE(a.WaitForLoop(1)) << ReadFile(dir.File("a-first.txt"));
      ASSERT_TRUE(WaitUntil([&] {
        return ReadFile(ParametersFile(sRootA)).find("<vrx:TransportProtocol>") != std::string::npos;
      }));
      (void)a.Terminate();
    }
    ASSERT_TRUE(ReplaceInFile(
        ParametersFile(sRootA),
        {{"<vrx:ConnectionType>Connection as a server</vrx:ConnectionType><vrx:ServerAddress/>"
          "<vrx:ConnectPeers>False</vrx:ConnectPeers><vrx:TransportProtocol>UDP</vrx:TransportProtocol>",
          "<vrx:ConnectionType>Connection to server</vrx:ConnectionType><vrx:ServerAddress>" +
              std::string(kReconnectAddress) +
              "</vrx:ServerAddress><vrx:ConnectPeers>False</vrx:ConnectPeers>"
              "<vrx:TransportProtocol>TCP</vrx:TransportProtocol>"}}))
        << ReadFile(ParametersFile(sRootA));

    const std::string sOutA = dir.File("a-out.txt");
    auto b = std::make_unique<CUnitRun>(sRootB, iPort, dir.File("b-out-1.txt"), std::vector<std::string>{"-nousbroleio"});
    ASSERT_TRUE(b->WaitForLoop(1)) << ReadFile(dir.File("b-out-1.txt"));
    // The messaging port is both A's own and the one it connects to.
    CUnitRun a(sRootA, iPort, sOutA, {"-nousbroleio"});
    ASSERT_TRUE(a.WaitForLoop(2)) << ReadFile(sOutA);
    ASSERT_TRUE(WaitUntil([&] { return ConnectionsToPort(iPort) == 1; }, 60)) << ReadFile(sOutA);

    // B goes away at once (no goodbye): A sees its connection end.
    b.reset();
    ASSERT_TRUE(WaitUntil([&] { return CountOf(ReadFile(sOutA), kEnding) >= 1; }, 60)) << ReadFile(sOutA);
    const size_t nEndingsAtLoss = CountOf(ReadFile(sOutA), kEnding);
    // A few seconds without B, every attempt in that time refused. A
    // spinning client logs thousands of endings meanwhile; one waiting its
    // interval logs an attempt every few seconds at most.
    (void)WaitUntil([] { return false; }, 5);
    const std::string sAway = ReadFile(sOutA);
    EXPECT_LE(CountOf(sAway, kEnding) - nEndingsAtLoss, 6u) << sAway.substr(0, 20000);

    // B back on the same port: A connects again, with one connection.
    b = std::make_unique<CUnitRun>(sRootB, iPort, dir.File("b-out-2.txt"), std::vector<std::string>{"-nousbroleio"});
    ASSERT_TRUE(b->WaitForLoop(2)) << ReadFile(dir.File("b-out-2.txt"));
    ASSERT_TRUE(WaitUntil([&] { return ConnectionsToPort(iPort) >= 1; }, 60)) << ReadFile(sOutA).substr(0, 20000);
    // Later attempts would have had their turn by now: still one.
    (void)WaitUntil([] { return false; }, 12);
    EXPECT_EQ(ConnectionsToPort(iPort), 1u) << ReadFile(sOutA).substr(0, 20000);
    (void)a.Terminate();
    (void)b->Terminate();
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace
}  // namespace vrxtest
