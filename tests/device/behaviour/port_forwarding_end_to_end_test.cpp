// Port forwarding over 127.0.0.1: a monitor peer of the binary format
// (tests/device/behaviour/forwarding_monitor.py) logs in to a hub whose
// local capture device is the behaviour on the scripted board, and reaches
// targets on the unit's "local network" through the forwarding rules:
// socat echo servers, and sockets of the test where a test must see what
// the target sees (the agent's source port, a stranger, a closing server).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "device/behaviour/PortForwardingAgents.h"
#include "support/device/test_board.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/transport/child_program.h"
#include "support/transport/socket_test_support.h"

namespace {

using vrxtest::CChildProgram;
using vrxtest::CHubTestClock;
using vrxtest::CPlainSocketsProvider;
using vrxtest::CTestBoard;
using vrxtest::CTestBoardHub;
using C = SCaptureDeviceCommand;

constexpr int UNIT_DEVICE = 7;
constexpr long long kSecond = 1000000LL;
const char kAdded[] = "Adding UDP agent for forwarding rule.";
const char kTimedOut[] = "UDP agent forwarding rule timeout -> will be removed.";

// A UDP port of 127.0.0.1 free a moment ago.
int FreeUdpPort() {
  int iPort = 0;
  const int iSocket = vrxtest::BindLoopback(SOCK_DGRAM, iPort);
  if (iSocket >= 0) close(iSocket);
  return iPort;
}

std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string sHex;
  for (unsigned char c : s) {
    sHex += kDigits[c >> 4];
    sHex += kDigits[c & 15];
  }
  return sHex;
}

// A UDP socket of the test on 127.0.0.1.
struct SUdpSocket {
  SUdpSocket() { iSocket = vrxtest::BindLoopback(SOCK_DGRAM, iPort); }
  ~SUdpSocket() {
    if (iSocket >= 0) close(iSocket);
  }
  // One datagram, waiting at most a minute (false when none came).
  bool Receive(std::string& sData, int& iFromPort, int iTimeoutMs = 60000) {
    pollfd fd = {iSocket, POLLIN, 0};
    if (poll(&fd, 1, iTimeoutMs) <= 0) return false;
    char buffer[2048];
    sockaddr_in from{};
    socklen_t uLength = sizeof(from);
    const ssize_t n = recvfrom(iSocket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &uLength);
    if (n < 0) return false;
    sData.assign(buffer, static_cast<size_t>(n));
    iFromPort = ntohs(from.sin_port);
    return true;
  }
  bool SendTo(int iToPort, const std::string& sData) {
    const sockaddr_in to = vrxtest::LoopbackAddress(iToPort);
    return sendto(iSocket, sData.data(), sData.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(sData.size());
  }
  int iSocket = -1;
  int iPort = 0;
};

// The unit serving TCP on 127.0.0.1 as device 7 with the given forwarding
// rules, its scheduler's clock moved only by the test; "admin" may do
// everything.
struct SForwardingServer {
  explicit SForwardingServer(const std::vector<SIPForwardingRule>& vRules) : rig(UNIT_DEVICE, &clock) {
    CAccessPermissionTables& tables = *rig.Hub()->GetAccessPermissionTables();
    tables.SetDefaultPermissions();
    tables.SetAllowUnlistedUsers(false);
    tables.Change([](CAccessPermissionTables::STables& lists) {
      lists.m_vUserPasswordTable.push_back({L"admin", L"adminpw", L""});
      lists.m_vDefaultUserAccessPermissionsTable.push_back({L"admin", DAL_ADMINISTRATIVE});
    });
    rig.Hub().Logger().SetLowest(IBaseLogger::Warning);
    Board().SetNetworkConnectionsProvider(&provider);
    Board().PrepareDevice();
    Board().ChangeRecords([&](SBehaviourRecords& records) { records.m_Rules.m_vPortForwardingRules = vRules; });
    iPort = vrxtest::FreeTcpPort();
    bServing = rig.Hub()->StartConnectionsServer(&provider, "127.0.0.1", iPort) != nullptr;
  }
  ~SForwardingServer() {
    monitor.Stop();
    rig.Hub()->DisconnectEverything();
    Board().SetNetworkConnectionsProvider(nullptr);
  }
  CTestBoard& Board() { return rig.Board(); }
  IScheduler* Main() { return rig.Hub()->GetScheduler(); }
  bool PumpUntil(const std::function<bool()>& fnCondition) {
    return vrxtest::PumpUntil(
        provider.Listener(),
        [&] {
          (void)Main()->Poll();
          return fnCondition();
        },
        60000);
  }
  // One second of the scheduler's clock, and what became due.
  void Tick() {
    clock.Advance(kSecond);
    (void)Main()->Poll();
  }
  bool StartMonitor() {
    if (!monitor.Start({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/device/behaviour/forwarding_monitor.py",
                        std::to_string(iPort), vrxtest::Narrow(mu::g_wszSystemNamespaceURI), "admin", "adminpw"},
                       true))
      return false;
    return Ask("sync") == "synced";
  }
  // One command to the monitor and its answer, serving the hub meanwhile.
  std::string Ask(const std::string& sCommand) {
    EXPECT_TRUE(monitor.WriteLine(sCommand));
    EXPECT_TRUE(PumpUntil([&] { return monitor.HasOutput(); })) << sCommand;
    std::string sLine;
    EXPECT_TRUE(monitor.ReadLine(sLine)) << sCommand;
    return sLine;
  }
  std::string CommandText(const C& command) {
    std::string sText;
    EXPECT_TRUE(rig.Hub()->CreateXMLMessageString(const_cast<C&>(command), sText));
    return vrxtest::Children(sText);
  }
  int Logged(const char* szText) { return rig.Hub().Logger().Count(szText); }

  CPlainSocketsProvider provider;  // outlives the hub
  CHubTestClock clock;
  CTestBoardHub rig;
  CChildProgram monitor;
  int iPort = 0;
  bool bServing = false;
};

SIPForwardingRule Rule(int iPort, ETransportLayerProtocol eProtocol) {
  SIPForwardingRule rule;
  rule.m_wsAddress = L"127.0.0.1";
  rule.m_iPortNumber = iPort;
  rule.m_eProtocol = eProtocol;
  return rule;
}

// "udp66 ... data=HEX" of a datagram relayed back along chain 1 for rule and exchange.
std::string Relayed(int iRule, int iExchange, const std::string& sData) {
  return "udp66 chain=1 device=7 rule=" + std::to_string(iRule) + " exchange=" + std::to_string(iExchange) +
         " data=" + Hex(sData);
}
std::string Udp(int iRule, int iExchange, const std::string& sData) {
  return "udp 1 7 " + std::to_string(iRule) + " " + std::to_string(iExchange) + " " + Hex(sData);
}

// ---- UDP -------------------------------------------------------------------------------------

TEST(PortForwardingEndToEnd, UDPDatagramsRoundTripThroughAnEchoServer) {
  const int iEcho = FreeUdpPort();
  CChildProgram echo;
  ASSERT_TRUE(echo.Start({"/usr/bin/socat", "UDP4-RECVFROM:" + std::to_string(iEcho) + ",bind=127.0.0.1,fork",
                          "EXEC:/bin/cat"},
                         false, "/dev/null"));
  // The echo server answers once it is up.
  SUdpSocket probe;
  std::string sData;
  int iFrom = 0;
  bool bUp = false;
  for (int i = 0; i < 600 && !bUp; ++i) {
    ASSERT_TRUE(probe.SendTo(iEcho, "probe"));
    bUp = probe.Receive(sData, iFrom, 100);
  }
  ASSERT_TRUE(bUp);

  // Rule 0 is for TCP only; rule 1 goes to the echo server.
  SForwardingServer server({Rule(1, TLP_TCP), Rule(iEcho, TLP_UDP)});
  ASSERT_TRUE(server.bServing);
  ASSERT_TRUE(server.StartMonitor());
  // Every answer of an agent comes back along the chain, not only the first.
  for (const std::string& s : {std::string("hello"), std::string("again\0with zero", 15)}) {
    ASSERT_EQ(server.Ask(Udp(1, 9, s)), "sent");
    EXPECT_EQ(server.Ask("next udp66"), Relayed(1, 9, s)) << server.rig.Hub().Logger().Dump();
  }
  // Another exchange value is another agent.
  ASSERT_EQ(server.Ask(Udp(1, 10, "other")), "sent");
  EXPECT_EQ(server.Ask("next udp66"), Relayed(1, 10, "other"));
  EXPECT_EQ(server.Logged(kAdded), 2);
  // A rule for TCP only takes no datagram.
  ASSERT_EQ(server.Ask(Udp(0, 9, "tcp only")), "sent");
  ASSERT_EQ(server.Ask("sync"), "synced");
  EXPECT_EQ(server.Logged(kAdded), 2);
}

TEST(PortForwardingEndToEnd, OnlyTheTargetsDatagramsAreRelayedAndAnIdleAgentGoesAfterSixtyTicks) {
  SUdpSocket target;
  ASSERT_GE(target.iSocket, 0);
  SForwardingServer server({Rule(target.iPort, TLP_ANY)});
  ASSERT_TRUE(server.bServing);
  ASSERT_TRUE(server.StartMonitor());
  EXPECT_EQ(vrxtest::QueuedJobs(server.Main(), "UDP Agents Idle Counter"), 1);

  ASSERT_EQ(server.Ask(Udp(0, 3, "to target")), "sent");
  ASSERT_EQ(server.Ask("sync"), "synced");
  std::string sData;
  int iAgentPort = 0;
  ASSERT_TRUE(target.Receive(sData, iAgentPort));
  EXPECT_EQ(sData, "to target");

  // A stranger that learnt the agent's port is not relayed; the target is.
  SUdpSocket stranger;
  ASSERT_TRUE(stranger.SendTo(iAgentPort, "from a stranger"));
  ASSERT_TRUE(target.SendTo(iAgentPort, "from the target"));
  EXPECT_EQ(server.Ask("next udp66"), Relayed(0, 3, "from the target"));
  ASSERT_EQ(server.Ask("sync"), "synced");
  EXPECT_EQ(server.Ask("count " + Hex("from a stranger")), "0");

  // 59 silent ticks leave it; traffic starts the count again.
  for (int i = 0; i < 59; ++i) server.Tick();
  EXPECT_EQ(server.Logged(kTimedOut), 0);
  ASSERT_TRUE(target.SendTo(iAgentPort, "still here"));
  EXPECT_EQ(server.Ask("next udp66"), Relayed(0, 3, "still here"));
  for (int i = 0; i < 59; ++i) server.Tick();
  EXPECT_EQ(server.Logged(kTimedOut), 0);
  server.Tick();
  EXPECT_EQ(server.Logged(kTimedOut), 1);

  // The next packet makes a new agent with a new socket.
  ASSERT_EQ(server.Ask(Udp(0, 3, "once more")), "sent");
  ASSERT_EQ(server.Ask("sync"), "synced");
  int iNewPort = 0;
  ASSERT_TRUE(target.Receive(sData, iNewPort));
  EXPECT_EQ(sData, "once more");
  EXPECT_NE(iNewPort, iAgentPort);
  EXPECT_EQ(server.Logged(kAdded), 2);
}

TEST(PortForwardingEndToEnd, TheCapRefusesTheNextAgent) {
  SUdpSocket target;
  SForwardingServer server({Rule(target.iPort, TLP_UDP)});
  ASSERT_TRUE(server.bServing);
  ASSERT_TRUE(server.StartMonitor());
  for (int i = 0; i <= CUDPAgentsCollection::kMaxAgents; ++i)
    ASSERT_EQ(server.Ask(Udp(0, 100 + i, "n" + std::to_string(i))), "sent");
  ASSERT_EQ(server.Ask("sync"), "synced");
  EXPECT_EQ(server.Logged(kAdded), CUDPAgentsCollection::kMaxAgents);
  EXPECT_EQ(server.Logged("UDP agent refused: too many agents."), 1);
  std::string sData;
  int iFrom = 0;
  int iReceived = 0;
  while (target.Receive(sData, iFrom, 0)) ++iReceived;
  EXPECT_EQ(iReceived, CUDPAgentsCollection::kMaxAgents);
  // A kept agent still relays.
  ASSERT_EQ(server.Ask(Udp(0, 100, "kept")), "sent");
  ASSERT_EQ(server.Ask("sync"), "synced");
  ASSERT_TRUE(target.Receive(sData, iFrom));
  EXPECT_EQ(sData, "kept");
}

// ---- TCP -------------------------------------------------------------------------------------

C Command(C::ECommandType eType, int iRule, int iToken) {
  C command;
  command.m_eType = eType;
  command.m_iDeviceID = UNIT_DEVICE;
  command.m_iIndex = iRule;
  command.m_iReceiveToken = iToken;
  // The peer's own ID: the hub puts its channel in front, and the replies
  // come back along both.
  command.m_wsMonitorsChain = L"1";
  return command;
}

TEST(PortForwardingEndToEnd, TCPDataRoundTripsThroughAnEchoServerUntilDisconnect) {
  const int iEcho = vrxtest::FreeTcpPort();
  CChildProgram echo;
  ASSERT_TRUE(echo.Start({"/usr/bin/socat", "TCP4-LISTEN:" + std::to_string(iEcho) + ",bind=127.0.0.1,reuseaddr,fork",
                          "EXEC:/bin/cat"},
                         false, "/dev/null"));
  bool bUp = false;
  for (int i = 0; i < 600 && !bUp; ++i) {
    const int iSocket = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = vrxtest::LoopbackAddress(iEcho);
    bUp = connect(iSocket, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
    close(iSocket);
    if (!bUp) usleep(10000);
  }
  ASSERT_TRUE(bUp);

  SForwardingServer server({Rule(iEcho, TLP_TCP), Rule(iEcho, TLP_UDP)});
  ASSERT_TRUE(server.bServing);
  ASSERT_TRUE(server.StartMonitor());
  // A rule for UDP only makes no connection.
  ASSERT_EQ(server.Ask("xml " + server.CommandText(Command(C::CMD_CONNECT, 1, 40))), "sent");
  ASSERT_EQ(server.Ask("sync"), "synced");
  EXPECT_EQ(server.Ask("count Client Connected"), "0");

  ASSERT_EQ(server.Ask("xml " + server.CommandText(Command(C::CMD_CONNECT, 0, 41))), "sent");
  const std::string sConnected = server.Ask("next Client Connected");
  EXPECT_NE(sConnected.find("<vrx:ReceiveToken>41</vrx:ReceiveToken>"), std::string::npos) << sConnected;
  C send = Command(C::CMD_SEND, 0, 41);
  std::string sPayload("echo\0me", 7);
  send.m_pExtraData = &sPayload[0];
  send.m_iExtraDataSize = static_cast<int>(sPayload.size());
  ASSERT_EQ(server.Ask("xmldata " + Hex(sPayload) + " " + server.CommandText(send)), "sent");
  const std::string sEchoed = server.Ask("next Client Data");
  EXPECT_NE(sEchoed.find("data=" + Hex(sPayload)), std::string::npos) << sEchoed;
  EXPECT_NE(sEchoed.find("<vrx:ReceiveToken>41</vrx:ReceiveToken>"), std::string::npos) << sEchoed;

  // The peer's own "Disconnect" ends the session without a message; a
  // "Send" after it finds no agent.
  ASSERT_EQ(server.Ask("xml " + server.CommandText(Command(C::CMD_DISCONNECT, 0, 41))), "sent");
  ASSERT_EQ(server.Ask("xmldata " + Hex(sPayload) + " " + server.CommandText(send)), "sent");
  ASSERT_EQ(server.Ask("sync"), "synced");
  EXPECT_EQ(server.Ask("count Client Data"), "1");
  EXPECT_EQ(server.Ask("count Client Disconnected"), "0");
}

TEST(PortForwardingEndToEnd, ATargetThatClosesEndsTheSessionWithClientDisconnected) {
  int iPort = 0;
  const int iListener = vrxtest::BindLoopback(SOCK_STREAM, iPort);
  ASSERT_GE(iListener, 0);
  ASSERT_EQ(listen(iListener, 4), 0);
  SForwardingServer server({Rule(iPort, TLP_ANY)});
  ASSERT_TRUE(server.bServing);
  ASSERT_TRUE(server.StartMonitor());
  ASSERT_EQ(server.Ask("xml " + server.CommandText(Command(C::CMD_CONNECT, 0, 52))), "sent");
  EXPECT_NE(server.Ask("next Client Connected"), "none");
  const int iAccepted = accept(iListener, nullptr, nullptr);
  ASSERT_GE(iAccepted, 0);
  ASSERT_EQ(write(iAccepted, "bye", 3), 3);
  close(iAccepted);
  const std::string sData = server.Ask("next Client Data");
  EXPECT_NE(sData.find("data=" + Hex("bye")), std::string::npos) << sData;
  const std::string sGone = server.Ask("next Client Disconnected");
  EXPECT_NE(sGone.find("<vrx:ReceiveToken>52</vrx:ReceiveToken>"), std::string::npos) << sGone;
  close(iListener);
}

}  // namespace
