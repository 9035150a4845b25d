// A TCP connection's manager going away while the polling thread is inside
// one of its calls: ReleaseManager returns only once that call has
// returned, so the manager may be freed right after it, and the connection
// calls it no more; called from inside the manager's own call, it returns
// at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/test_tools.h"
#include "support/transport/socket_test_support.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/TcpConnection.h"

namespace {

// Counts its calls; the first input is held until the connection has been
// told to release it (from another thread), or releases it itself.
class CHoldingManager : public IConnectionProtocolManagement {
 public:
  explicit CHoldingManager(bool bReleaseInside) : m_bReleaseInside(bReleaseInside) {}
  void ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider*) override {
    m_iCalls.fetch_add(1);
    if (eExtent != ExtentInput || m_bEntered.exchange(true)) return;
    char aBuffer[64];
    (void)pConnection->Receive(aBuffer, sizeof aBuffer);
    if (m_bReleaseInside)
      pConnection->ReleaseManager(this);
    else
      // Held until the other thread has asked; it must then wait for this.
      (void)vrxtest::WaitUntil([&] { return m_bReleaseAsked.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m_bLeft.store(true);
  }

  const bool m_bReleaseInside;
  std::atomic<int> m_iCalls{0};
  std::atomic<bool> m_bEntered{false};
  std::atomic<bool> m_bReleaseAsked{false};
  std::atomic<bool> m_bLeft{false};
};

TEST(TcpConnectionReleaseManager, WaitsForTheCallOfAnotherThreadButNotForItsOwnAndEndsTheCalls) {
  for (bool bInside : {false, true}) {
    SCOPED_TRACE(bInside ? "from inside the manager" : "from another thread");
    CSocketConnectionsProvider provider;
    CSocketTrafficListener listener;
    provider.SetSocketTrafficListener(&listener);
    int iPort = 0;
    const int iListen = vrxtest::ListenRaw(iPort);
    ASSERT_GE(iListen, 0);
    CHoldingManager manager(bInside);
    auto* pConnection = new AutoDeleteThreadObjectImpl<CReliableConnection>(&provider);
    CStickyScope keep(static_cast<IInternetConnection*>(pConnection));
    ASSERT_TRUE(pConnection->Connect("127.0.0.1", false, iPort, &manager));
    const int iPeer = accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(iPeer, 0);
    std::atomic<bool> bStop{false};
    std::thread poller([&] {
      while (!bStop.load()) listener.Wait(5);
    });
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return pConnection->GetConnectionStatus() == IConnection::ConnectionConnected; }));
    ASSERT_EQ(send(iPeer, "first", 5, MSG_NOSIGNAL), 5);
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return manager.m_bEntered.load(); }));

    if (bInside) {
      EXPECT_TRUE(vrxtest::WaitUntil([&] { return manager.m_bLeft.load(); }));
    } else {
      bool bLeftWhenReturned = false;
      std::thread releaser([&] {
        manager.m_bReleaseAsked.store(true);
        pConnection->ReleaseManager(&manager);
        bLeftWhenReturned = manager.m_bLeft.load();
      });
      releaser.join();
      EXPECT_TRUE(bLeftWhenReturned) << "returned while the manager's call was under way";
    }
    // More input is polled, but nobody is told of it.
    const int iCalls = manager.m_iCalls.load();
    ASSERT_EQ(send(iPeer, "second", 6, MSG_NOSIGNAL), 6);
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return pConnection->GetAvailableReadQueueLength() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(manager.m_iCalls.load(), iCalls);
    bStop.store(true);
    poller.join();
    pConnection->Disconnect();
    close(iPeer);
    close(iListen);
  }
}

}  // namespace
