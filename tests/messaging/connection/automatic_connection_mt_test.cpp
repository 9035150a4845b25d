// The automatic connection while one thread brings an Ethernet address and
// takes it away (the registry's change test over a scripted interface list)
// and another runs the hub's side: it ticks the connections set, runs the
// scheduler's jobs (replays among them), brings up the connections the
// contexts open and now and then closes one. Afterwards the object is
// consistent: the probe heard moves that make sense, one context per link,
// and once things settle the unit sits on Ethernet.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "messaging/connection/AutomaticConnection.h"
#include "support/messaging/auto_connection_support.h"
#include "support/transport/scripted_interfaces.h"

namespace {

using vrxtest::SRow;
using Lines = std::vector<std::string>;

const SRow kPpp0 = {L"ppp0", "10.7.0.2", "255.255.255.0", "10.7.0.255"};
const SRow kEth0 = {L"eth0", "10.1.0.2", "255.255.255.0", "10.1.0.255"};

// Brings up every connection that is still connecting.
void OpenConnecting(vrxtest::CFakeConnectingProvider& provider,
                    vrxtest::CAutoConnectionTestHub& hub) {
  for (vrxtest::CFakeConnection* p : provider.Made())
    if (p->GetConnectionStatus() == IConnection::ConnectionConnecting) hub.Opened(p);
}

TEST(AutomaticConnectionThreads, AddressChangesAndTicksOnTwoThreads) {
  vrxtest::CFakeConnectingProvider provider;
  vrxtest::CScriptedInterfaces interfaces(&provider);
  provider.m_pInterfaces = &interfaces;
  CNetworkProvidersMap map(true);
  vrxtest::CAutoConnectionTestHub hub(map);
  map.SetConnectionsSet(&hub.m_set);
  map.AddNetworkProvider(&provider);
  vrxtest::CRecordingConnectionProbe probe;
  CStickyPtr<CAutomaticConnection> pAuto(new AutoDeleteThreadObjectImpl<CAutomaticConnection>());
  pAuto->SetServer("192.0.2.10", 12654, 12655);
  pAuto->SetTransport(TLP_TCP);
  pAuto->SetConnectionProbe(&probe);
  interfaces.SetScan({kPpp0});
  map.TestNetworkChanges();
  hub.AddAutoConnectionObject(pAuto.Get(), &provider);

  constexpr int kRounds = 150;
  std::atomic<bool> bAddressesDone{false};
  std::thread addresses([&] {
    for (int i = 0; i < kRounds; ++i) {
      interfaces.SetScan(i % 2 == 0 ? std::vector<SRow>{kPpp0, kEth0} : std::vector<SRow>{kPpp0});
      map.TestNetworkChanges();
      std::this_thread::yield();
    }
    bAddressesDone = true;
  });
  std::thread ticks([&] {
    int i = 0;
    while (!bAddressesDone.load() || i < kRounds) {
      OpenConnecting(provider, hub);
      if (i % 7 == 3) {
        // The server closes one connection.
        for (vrxtest::CFakeConnection* p : provider.Made())
          if (p->GetConnectionStatus() == IConnection::ConnectionConnected) {
            hub.Closed(p);
            break;
          }
      }
      hub.m_set.OneSecondPassed();
      hub.RunJobs();
      ++i;
    }
  });
  addresses.join();
  ticks.join();

  // Settle on both links present.
  interfaces.SetScan({kPpp0, kEth0});
  map.TestNetworkChanges();
  for (int i = 0; i < 5; ++i) {
    hub.m_set.OneSecondPassed();
    hub.RunJobs();
    OpenConnecting(provider, hub);
  }
  EXPECT_EQ(1, pAuto->GetCurrentPriority());
  EXPECT_EQ(1, pAuto->GetConnectionsCount());
  EXPECT_EQ((Lines{"10.1.0.2"}), hub.LiveLocalAddresses());

  // Nothing was told twice in a row that cannot be: after the last link went
  // ("-") a connection comes next.
  const Lines vHeard = probe.Lines();
  ASSERT_FALSE(vHeard.empty());
  EXPECT_EQ('+', vHeard.front()[0]);
  for (size_t i = 1; i < vHeard.size(); ++i)
    EXPECT_FALSE(vHeard[i][0] == '-' && vHeard[i - 1][0] == '-') << i;
  EXPECT_EQ("+10.1.0.2 1", vHeard.back());

  pAuto->Disconnect();
  hub.m_set.DisconnectAll();
  hub.RunJobs();
  EXPECT_TRUE(hub.LiveLocalAddresses().empty());
}

}  // namespace
