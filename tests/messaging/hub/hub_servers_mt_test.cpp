// The hub's connection events on the multiplexer's thread while the main
// thread ticks the connections set, as the polling thread and the hub's
// one-second job meet on the unit: every accepted conversation opens once
// and leaves the set when its client goes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/messaging/hub_test_support.h"
#include "support/transport/socket_test_support.h"

namespace {

TEST(HubServersMtTest, AcceptedConversationsComeAndGoWhileTheSetTicks) {
  constexpr int kClients = 16;
  vrxtest::CPlainSocketsProvider provider;
  vrxtest::CHubTestClock clock;
  vrxtest::CTestHubInstance hub(&clock);
  int iPort = vrxtest::ClosedPort();
  ASSERT_NE(hub->StartConnectionsServer(&provider, "127.0.0.1", iPort), nullptr);

  std::vector<int> vClients;
  for (int i = 0; i < kClients; ++i) {
    const int iClient = vrxtest::ConnectRaw(iPort);
    ASSERT_GE(iClient, 0);
    vClients.push_back(iClient);
  }
  std::atomic<bool> bServed{false};
  std::atomic<bool> bAllOpened{false};
  std::atomic<bool> bDone{false};
  std::thread pump([&] {
    bAllOpened.store(vrxtest::PumpUntil(provider.Listener(), [&] {
      return hub.Logger().Count("Reliable Connection Beginning") == kClients;
    }, 20000));
    // The clients go once every conversation has opened.
    for (int iClient : vClients) close(iClient);
    bServed.store(vrxtest::PumpUntil(provider.Listener(),
                                     [&] { return hub->GetNumConnections() == 0; }, 20000));
    bDone.store(true);
  });
  // The one-second job of the hub, as often as it can come, meanwhile.
  while (!bDone.load()) {
    (void)hub->GetConnectionsSet()->OneSecondPassed();
    (void)hub->GetNumActiveConnections();
  }
  pump.join();
  EXPECT_TRUE(bAllOpened.load()) << hub.Logger().Dump();
  EXPECT_TRUE(bServed.load()) << hub.Logger().Dump();
  EXPECT_EQ(hub->GetNumConnections(), 0);
  hub->DisconnectEverything();
}

}  // namespace
