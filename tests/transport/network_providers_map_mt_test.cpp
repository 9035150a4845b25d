// The providers registry with change tests on two threads while one of them
// also adds, replays and removes a listener and opens and closes datagram
// listeners: a listener that stays throughout hears every address come and
// go in an order that adds up (never new twice, never lost before new) to
// what the registry holds at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Scheduler.h"
#include "support/core/recording_xml_logger.h"
#include "support/transport/address_changes_recorder.h"
#include "support/transport/registry_test_support.h"
#include "support/transport/scripted_interfaces.h"
#include "transport/NetworkProvidersMap.h"

namespace {

using vrxtest::CAddressChangesRecorder;
using vrxtest::SRow;

const std::vector<std::vector<SRow>> kScans = {
    {{L"eth0", "10.0.0.2", "255.255.255.0", ""}, {L"wlan0", "192.168.1.5", "255.255.255.0", ""}},
    {{L"wlan0", "192.168.1.5", "255.255.255.0", ""}, {L"ppp0", "10.64.0.2", "255.255.255.255", ""}},
    {{L"usb0", "10.0.0.2", "255.255.255.0", ""}},
    {},
    {{L"eth0", "10.0.0.2", "255.255.255.0", ""},
     {L"ppp0", "10.64.0.2", "255.255.255.255", ""},
     {L"tun0", "10.8.0.6", "255.255.255.0", ""}},
};

// "eth0 10.0.0.2" of a recorded line "+eth0 2 1 10.0.0.2".
std::string AddressOf(const std::string& sLine) {
  size_t uFirst = sLine.find(' ');
  size_t uLast = sLine.rfind(' ');
  return sLine.substr(1, uFirst - 1) + " " + sLine.substr(uLast + 1);
}

TEST(NetworkProvidersMapThreads, ListenersHearChangesInAnOrderThatAddsUpWhileTwoThreadsRescan) {
  vrxtest::CRecordingXMLLogger logger;
  vrxtest::CRecordingLocalConnections connections;
  vrxtest::CFakeListenersProvider provider;
  vrxtest::CScriptedInterfaces list(&provider);
  provider.m_pInterfaces = &list;
  CAddressChangesRecorder steady;
  CAddressChangesRecorder coming;
  {
    CNetworkProvidersMap map(true);
    map.SetLogger(&logger);
    map.SetConnectionsSet(&connections);
    map.AddNetworkProvider(&provider);
    map.AddChangesListener(&provider, &steady);

    constexpr int kRounds = 200;
    std::atomic<bool> bStop{false};
    std::thread scanner([&] {
      for (int i = 0; i < kRounds; ++i) {
        list.SetScan(kScans[static_cast<size_t>(i) % kScans.size()]);
        map.TestNetworkChanges();
      }
      bStop = true;
    });
    std::thread other([&] {
      for (int i = 0; !bStop; ++i) {
        map.TestNetworkChanges();
        map.AddChangesListener(&provider, &coming);
        map.HandleAllNetworkAddressesAsNew(&provider, &coming);
        int iPort = 0;
        map.StartDatagramsListener(&provider, nullptr, nullptr, iPort, nullptr);
        map.GetDatagramListeningPortForAddress(&provider, nullptr, "10.0.0.2");
        if (i % 2) map.StopDatagramListeners(&provider, nullptr, nullptr, 0);
        map.RemoveChangesListener(&provider, &coming);
      }
    });
    scanner.join();
    other.join();
    // One more test on a quiet list settles anything one thread left to the
    // other.
    map.TestNetworkChanges();

    std::set<std::string> setPresent;
    int iNew = 0, iLost = 0;
    for (const std::string& sLine : steady.Take()) {
      const std::string sAddress = AddressOf(sLine);
      if (sLine[0] == '+') {
        EXPECT_TRUE(setPresent.insert(sAddress).second) << "told twice: " << sLine;
        ++iNew;
      } else {
        EXPECT_EQ(1u, setPresent.erase(sAddress)) << "lost before new: " << sLine;
        ++iLost;
      }
    }
    EXPECT_GT(iNew, 0);
    EXPECT_GT(iLost, 0);
    // What was heard is what the registry holds.
    CAddressChangesRecorder replay;
    map.HandleAllNetworkAddressesAsNew(&provider, &replay);
    std::set<std::string> setHeld;
    for (const std::string& sLine : replay.Take()) setHeld.insert(AddressOf(sLine));
    EXPECT_EQ(setPresent, setHeld);
    // Every lost address ended its conversations.
    EXPECT_EQ(static_cast<size_t>(iLost), connections.Take().size());
  }
  // Every listener the registry opened was closed once, the registry gone.
  EXPECT_TRUE(provider.Open().empty());
  EXPECT_EQ(0, provider.UnknownCloses());
}

TEST(NetworkProvidersMapThreads, RegistryGoesWhileAnotherThreadRunsItsChangeTests) {
  CStickyPtr<IScheduler> pScheduler(new AutoDeleteThreadObjectImpl<CScheduler>());
  vrxtest::CFakeListenersProvider provider;
  vrxtest::CScriptedInterfaces list(&provider);
  provider.m_pInterfaces = &list;
  list.SetScan(kScans[0]);
  std::atomic<bool> bStop{false};
  std::thread poller([&] {
    while (!bStop) pScheduler->Poll();
  });
  for (int iRound = 0; iRound < 20; ++iRound) {
    CNetworkProvidersMap map(true);
    map.AddNetworkProvider(&provider);
    const int iScans = list.Scans();
    // Tests at once, again and again, until the poller has run a few.
    while (list.Scans() < iScans + 3) {
      map.RescheduleChangesTest(pScheduler.Get(), 0);
      list.SetScan(kScans[static_cast<size_t>(list.Scans()) % kScans.size()]);
    }
  }
  bStop = true;
  poller.join();
  // Each registry took its job with it.
  char acQueue[1024];
  const int iLength = pScheduler->PrintQueue(acQueue, sizeof acQueue);
  const std::string sQueue(acQueue, static_cast<size_t>(iLength > 0 ? iLength : 0));
  EXPECT_EQ(std::string::npos, sQueue.find("Network Changes Test")) << sQueue;
  EXPECT_TRUE(provider.Open().empty());
}

}  // namespace
