// Port forwarding with the sockets served on a thread of their own: the
// target's datagrams are relayed on that thread while the behaviour ends
// every agent on the test's thread and closes their sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <poll.h>
#include <string>
#include <thread>

#include "device/behaviour/PortForwardingAgents.h"
#include "support/device/test_board.h"
#include "support/transport/socket_test_support.h"

namespace {

using vrxtest::CHubTestClock;
using vrxtest::CPlainSocketsProvider;
using vrxtest::CTestBoardHub;

constexpr int UNIT_DEVICE = 7;

struct SRelayRig {
  SRelayRig() : rig(UNIT_DEVICE, &clock) {
    iTarget = vrxtest::BindLoopback(SOCK_DGRAM, iTargetPort);
    rig.Hub().Logger().SetLowest(IBaseLogger::Warning);
    rig.Board().SetNetworkConnectionsProvider(&provider);
    rig.Board().PrepareDevice();
    rig.Board().ChangeRecords([&](SBehaviourRecords& records) {
      SIPForwardingRule rule;
      rule.m_wsAddress = L"127.0.0.1";
      rule.m_iPortNumber = iTargetPort;
      rule.m_eProtocol = TLP_UDP;
      records.m_Rules.m_vPortForwardingRules = {rule};
    });
    poller = std::thread([this] {
      while (!bStop.load()) provider.Listener().Wait(5);
    });
  }
  ~SRelayRig() {
    bStop.store(true);
    poller.join();
    rig.Board().SetNetworkConnectionsProvider(nullptr);
    if (iTarget >= 0) close(iTarget);
  }
  // A peer's packet for the rule along a local monitor's chain.
  void Forward(const std::string& sData) {
    SBinaryPacketFields packet;
    packet.m_bptPacketType = SBinaryPacketFields::BPT_UDP_DATA_TO_DEVICE;
    packet.m_dwDeviceID = UNIT_DEVICE;
    packet.m_dwExchangeID = 5;
    packet.m_vMonitors.push_back(1);
    packet.m_pPayloadPtr = reinterpret_cast<const unsigned char*>(sData.data());
    packet.m_iPayloadLength = static_cast<int>(sData.size());
    rig.Board().HandleBinaryPacket(packet);
  }
  // The source port of the next datagram the target gets (0: none in a minute).
  int ReceiveAtTarget() {
    pollfd fd = {iTarget, POLLIN, 0};
    if (poll(&fd, 1, 60000) <= 0) return 0;
    char buffer[256];
    sockaddr_in from{};
    socklen_t uLength = sizeof(from);
    if (recvfrom(iTarget, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &uLength) < 0) return 0;
    return ntohs(from.sin_port);
  }
  // Datagrams from the target to the agent's port until told to stop.
  std::thread Flood(int iAgentPort, std::atomic<bool>& bDone, std::atomic<int>& iSent) {
    return std::thread([this, iAgentPort, &bDone, &iSent] {
      const sockaddr_in to = vrxtest::LoopbackAddress(iAgentPort);
      while (!bDone.load()) {
        (void)sendto(iTarget, "answer", 6, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        iSent.fetch_add(1);
        usleep(100);
      }
    });
  }

  CPlainSocketsProvider provider;
  CHubTestClock clock;
  CTestBoardHub rig;
  int iTarget = -1;
  int iTargetPort = 0;
  std::atomic<bool> bStop{false};
  std::thread poller;
};

TEST(PortForwardingThreads, AgentsEndedWhileTheyRelayAreFreedOnlyAfterTheRelay) {
  SRelayRig r;
  ASSERT_GE(r.iTarget, 0);
  r.Forward("open");
  const int iAgentPort = r.ReceiveAtTarget();
  ASSERT_NE(iAgentPort, 0);
  std::atomic<bool> bDone{false};
  std::atomic<int> iSent{0};
  std::thread flood = r.Flood(iAgentPort, bDone, iSent);
  // The behaviour ends every agent while the target's answers are relayed.
  while (iSent.load() < 500) std::this_thread::yield();
  r.rig.Board().Terminate();
  bDone.store(true);
  flood.join();
  EXPECT_EQ(r.rig.Hub().Logger().Count("Adding UDP agent for forwarding rule."), 1);
}

}  // namespace
