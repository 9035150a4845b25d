// TCP connections to host names whose answers come from a name server on
// loopback while their owners let them go: released at once, released a
// moment later, or disconnected and released. The answer is taken on the
// polling thread and may be on its way at that very moment; it must never
// reach a freed connection, and every connection must be freed in the end
// with nothing left registered.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/UnitPaths.h"
#include "support/test_tools.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "transport/TcpConnection.h"
#include "support/transport/dns_test_support.h"
#include "support/transport/socket_test_support.h"

namespace {

using namespace vrxtest;

// The name server: a loopback address of its own, on the DNS port that the
// connections' resolvers ask.
constexpr const char* kNameServer = "127.0.0.91";
constexpr int kConnections = 200;

std::atomic<int> g_iFreed{0};

class CTrackedConnection : public CReliableConnection {
 public:
  using CReliableConnection::CReliableConnection;
  ~CTrackedConnection() override { g_iFreed.fetch_add(1); }
};

TEST(TcpNameResolutionThreads, ConnectionsLetGoWhileTheirAnswersArriveAreFreedSafely) {
  CLoopbackUdp server(kNameServer, 53);
  // Connections ask their name server on port 53, which only a privileged
  // process may bind.
  if (!server.IsBound()) GTEST_SKIP() << "cannot bind " << kNameServer << ":53 (needs root)";
  mkdir(mu::UnitPath(std::string("/etc")).c_str(), 0755);
  unlink(mu::UnitPath(std::string("/etc/hosts")).c_str());
  const std::string sResolvConf = mu::UnitPath(std::string("/etc/resolv.conf"));
  ASSERT_TRUE(WriteFile(sResolvConf, std::string("nameserver ") + kNameServer + "\n"));
  int iPort = 0;
  int iListen = ListenRaw(iPort);
  ASSERT_GE(iListen, 0);

  // The manager closes every connection that opens (its owner is gone).
  CRecordingManager manager;
  manager.SetReaction([](IInternetConnection* pConnection, int iExtent) {
    if (iExtent == IConnectionProtocolManagement::ExtentOpened) pConnection->Disconnect();
  });
  CSocketTrafficListener listener;
  CSocketConnectionsProvider provider;
  provider.SetSocketTrafficListener(&listener);
  g_iFreed.store(0);

  std::atomic<bool> bStop{false};
  std::thread poller([&] {
    while (!bStop.load()) listener.Wait(5);
  });
  // Every name is 127.0.0.1, answered at once.
  std::thread nameServer([&] {
    while (!bStop.load()) {
      std::string sQuery;
      int iFrom = 0;
      if (!server.Receive(sQuery, iFrom, 5)) continue;
      server.SendTo("127.0.0.1", iFrom,
                    DnsHeader(QueryId(sQuery), 0x8180, 1, 1) + QueryQuestion(sQuery) +
                        DnsRecord(DnsPointer(12), 1, 1, AddressBytes("127.0.0.1")));
    }
  });
  // The peer takes each connection and hangs up.
  std::thread acceptor([&] {
    while (!bStop.load()) {
      pollfd fd = {iListen, POLLIN, 0};
      if (poll(&fd, 1, 5) <= 0) continue;
      int iPeer = accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (iPeer >= 0) close(iPeer);
    }
  });

  for (int i = 0; i < kConnections; ++i) {
    CReliableConnection* pConnection = new AutoDeleteThreadObjectImpl<CTrackedConnection>(&provider);
    pConnection->AddRef();
    const std::string sName = "host" + std::to_string(i) + ".test.lan";
    // Its socket and its resolver's query socket stay on loopback.
    pConnection->SetLocalAddress("127.0.0.1");
    EXPECT_TRUE(pConnection->Connect(sName.c_str(), true, iPort, &manager)) << sName;
    // Let go at different moments of the answer's way.
    for (int iSpin = (i * 37) % 60; iSpin > 0; --iSpin) std::this_thread::yield();
    if (i % 3 == 2) pConnection->Disconnect();
    pConnection->Release();
  }

  // Those released while waiting live until their answer is handed over,
  // connect, and are closed by the manager.
  EXPECT_TRUE(WaitUntil([&] { return g_iFreed.load() == kConnections; }, 30))
      << g_iFreed.load() << " of " << kConnections << " freed";
  // Every attempt that was only released went on to open.
  const int iReleasedOnly = kConnections - kConnections / 3;
  EXPECT_GE(manager.Count(IConnectionProtocolManagement::ExtentOpened), iReleasedOnly);
  EXPECT_LE(manager.Count(IConnectionProtocolManagement::ExtentOpened), kConnections);
  bStop.store(true);
  poller.join();
  nameServer.join();
  acceptor.join();
  EXPECT_EQ(listener.GetMap().GetHandlersCount(), 0);
  close(iListen);
  unlink(sResolvConf.c_str());
}

}  // namespace
