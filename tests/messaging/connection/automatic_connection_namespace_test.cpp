// The automatic connection over real links: one test thread moves into a
// network namespace of its own (the unit's) with two links named ppp0 (a
// cellular priority) and eth0 (an Ethernet priority); each is a veth pair
// whose other end a second thread takes into a namespace of its own (the
// server's), where a TCP server of the test listens on 10.9.0.1, reached
// from the unit through either link (the unit's contexts are bound to their
// link's device). The real interface scan, socket provider and providers registry
// tell the automatic connection of each address; it moves from ppp0 to eth0
// when eth0 gains an address and back when eth0 loses it, and its probe
// hears each move. Nothing outside that namespace is touched; it goes away
// with the thread.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "messaging/connection/AutomaticConnection.h"
#include "support/messaging/auto_connection_support.h"
#include "support/messaging/tcp_test_hub.h"
#include "support/transport/private_network.h"
#include "support/transport/socket_test_support.h"
#include "transport/NetworkProvidersMap.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace {

using vrxtest::Ip;
using Lines = std::vector<std::string>;

// The source addresses of the server's open conversations, sorted.
Lines ServerPeers(vrxtest::CTcpTestHub& server) {
  Lines v;
  for (auto& entry : server.m_mapConversations)
    v.push_back(entry.second.pContext->GetRemoteTCPNumeric());
  std::sort(v.begin(), v.end());
  return v;
}

void RunScenario(std::string& sSkip) {
  if (!Ip({"link", "add", "ppp0", "type", "veth", "peer", "name", "ppp0s"}) ||
      !Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth0s"})) {
    sSkip = "cannot make veth pairs in the test namespace";
    return;
  }

  CSocketTrafficListener mux;
  CSocketConnectionsProvider provider;
  provider.SetSocketTrafficListener(&mux);
  provider.EnableLocalHost(false);

  // The server's namespace: a thread that takes the links' other ends, and
  // whose listening socket the mux serves from here.
  vrxtest::CTcpTestHub server;
  int iPort = 0;
  CStickyPtr<IConnectionsListener> pListener;
  std::promise<long> tidPromise;
  std::promise<void> movedPromise, endPromise;
  std::promise<std::string> readyPromise;
  std::thread serverThread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      tidPromise.set_value(-1);
      return;
    }
    tidPromise.set_value(static_cast<long>(syscall(SYS_gettid)));
    movedPromise.get_future().wait();
    const bool bLinks = Ip({"link", "set", "lo", "up"}) &&
                        Ip({"addr", "add", "10.9.0.1/32", "dev", "lo"}) &&
                        Ip({"addr", "add", "10.7.0.1/24", "dev", "ppp0s"}) &&
                        Ip({"addr", "add", "10.1.0.1/24", "dev", "eth0s"}) &&
                        Ip({"link", "set", "ppp0s", "up"}) && Ip({"link", "set", "eth0s", "up"});
    if (bLinks) pListener.Reset(provider.AcceptConnections("10.9.0.1", &iPort, &server));
    readyPromise.set_value(!bLinks ? "cannot set the server's links up"
                                   : (pListener ? "" : "cannot listen in the server namespace"));
    endPromise.get_future().wait();
  });
  struct SJoin {
    std::thread& t;
    std::promise<void>& end;
    ~SJoin() {
      end.set_value();
      t.join();
    }
  } join{serverThread, endPromise};
  const long lTid = tidPromise.get_future().get();
  if (lTid < 0) {
    movedPromise.set_value();
    sSkip = "cannot make the server's network namespace";
    return;
  }
  const std::string sTid = std::to_string(lTid);
  const bool bMoved = Ip({"link", "set", "ppp0s", "netns", sTid}) &&
                      Ip({"link", "set", "eth0s", "netns", sTid});
  movedPromise.set_value();
  const std::string sNotReady = readyPromise.get_future().get();
  if (!bMoved || !sNotReady.empty()) {
    sSkip = bMoved ? sNotReady : "cannot move a link into the server's namespace";
    return;
  }
  ASSERT_TRUE(Ip({"link", "set", "ppp0", "up"}));
  ASSERT_TRUE(Ip({"link", "set", "eth0", "up"}));
  ASSERT_TRUE(Ip({"addr", "add", "10.7.0.2/24", "dev", "ppp0"}));
  ASSERT_TRUE(Ip({"route", "add", "10.9.0.1/32", "via", "10.7.0.1", "dev", "ppp0", "metric", "20"}));

  // The unit's side: the registry, the hub and the automatic connection.
  CNetworkProvidersMap map(true);
  vrxtest::CAutoConnectionTestHub hub(map);
  map.SetConnectionsSet(&hub.m_set);
  map.AddNetworkProvider(&provider);
  map.TestNetworkChanges();
  vrxtest::CRecordingConnectionProbe probe;
  CStickyPtr<CAutomaticConnection> pAuto(new AutoDeleteThreadObjectImpl<CAutomaticConnection>());
  pAuto->SetServer("10.9.0.1", iPort, 0);
  pAuto->SetTransport(TLP_TCP);
  pAuto->SetConnectionFormat(CF_VRX_BIN);
  pAuto->SetConnectionProbe(&probe);
  hub.AddAutoConnectionObject(pAuto.Get(), &provider);

  // Serves the sockets and the hub's jobs until the probe has heard the
  // lines and the server holds conversations from exactly those sources.
  auto serveUntil = [&](const Lines& vHeard, const Lines& vPeers) {
    return vrxtest::PumpUntil(
        mux,
        [&] {
          hub.RunJobs();
          return probe.Lines() == vHeard && ServerPeers(server) == vPeers;
        },
        20000);
  };

  // Only the cellular link: the server is reached over it.
  EXPECT_TRUE(serveUntil({"+10.7.0.2 7"}, {"10.7.0.2"}))
      << "heard: " << ::testing::PrintToString(probe.Lines())
      << " peers: " << ::testing::PrintToString(ServerPeers(server));
  EXPECT_EQ(7, pAuto->GetCurrentPriority());

  // eth0 gains an address: the connection moves there and the cellular one
  // is closed.
  ASSERT_TRUE(Ip({"addr", "add", "10.1.0.2/24", "dev", "eth0"}));
  ASSERT_TRUE(Ip({"route", "add", "10.9.0.1/32", "via", "10.1.0.1", "dev", "eth0", "metric", "10"}));
  map.TestNetworkChanges();
  EXPECT_TRUE(serveUntil({"+10.7.0.2 7", "+10.1.0.2 1"}, {"10.1.0.2"}))
      << "heard: " << ::testing::PrintToString(probe.Lines())
      << " peers: " << ::testing::PrintToString(ServerPeers(server));
  EXPECT_EQ(1, pAuto->GetCurrentPriority());
  EXPECT_EQ(1, pAuto->GetConnectionsCount());

  // eth0 loses it: back to the cellular link, in a new conversation. (The
  // server does not hear the end of the one whose address went: nothing
  // can reach it from there any more.)
  ASSERT_TRUE(Ip({"addr", "del", "10.1.0.2/24", "dev", "eth0"}));
  map.TestNetworkChanges();
  EXPECT_TRUE(serveUntil({"+10.7.0.2 7", "+10.1.0.2 1", "-10.1.0.2 1", "+10.7.0.2 7"},
                         {"10.1.0.2", "10.7.0.2"}))
      << "heard: " << ::testing::PrintToString(probe.Lines())
      << " peers: " << ::testing::PrintToString(ServerPeers(server));
  EXPECT_EQ(3, server.m_iOpened);
  EXPECT_EQ(7, pAuto->GetCurrentPriority());
  EXPECT_EQ(1, pAuto->GetConnectionsCount());

  // The end, as the hub goes: the automatic connection, every context, the
  // server and the registry.
  pAuto->Disconnect();
  hub.m_set.DisconnectAll();
  EXPECT_TRUE(vrxtest::PumpUntil(mux, [&] { return ServerPeers(server) == Lines{"10.1.0.2"}; },
                                 20000));
  server.ReleaseAll();
  pListener->Disconnect();
  map.DisconnectEverything();
  hub.RunJobs();
}

TEST(AutomaticConnectionNamespace, MovesFromCellularToEthernetAndBackKeepingTheServerReached) {
  const std::string sSkip = vrxtest::RunWithLinksInPrivateNetwork(RunScenario);
  if (!sSkip.empty()) GTEST_SKIP() << sSkip;
}

}  // namespace
