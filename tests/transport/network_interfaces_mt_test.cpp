// Readers of a provider's interface list while another thread rescans it:
// every walk (the provider's local addresses, the index of a name) sees one
// whole scan, never half of one or texts being rewritten.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Paths.h"
#include "support/transport/fake_ifaddrs.h"
#include "transport/LinuxNetworkInterfaces.h"
#include "transport/SocketConnectionsProvider.h"

namespace {

using vrxtest::FakeInterfaces;
using vrxtest::kFakeUp;

const std::vector<vrxtest::SFakeInterfaceItem> kOne = {
    {"eth0", kFakeUp, "10.0.0.2", "255.255.255.0", "10.0.0.255", AF_INET},
};
// eth0 keeps its row; the others come and go with every scan.
const std::vector<vrxtest::SFakeInterfaceItem> kFour = {
    {"eth0", kFakeUp, "10.0.0.2", "255.255.255.0", "10.0.0.255", AF_INET},
    {"eth1", kFakeUp, "10.1.0.2", "255.255.255.0", "10.1.0.255", AF_INET},
    {"wlan0", kFakeUp, "192.168.1.5", "255.255.255.0", "192.168.1.255", AF_INET},
    {"ppp0", kFakeUp, "100.64.7.9", "255.255.255.255", nullptr, AF_INET},
};

std::set<std::string> Addresses(const std::vector<vrxtest::SFakeInterfaceItem>& vItems) {
  std::set<std::string> s;
  for (const auto& r : vItems) s.insert(r.szAddress);
  return s;
}

TEST(NetworkInterfacesRescan, WalksSeeOneWholeScanWhileAnotherThreadRescans) {
  CSocketConnectionsProvider provider;
  CPosixNetworkInterfaces* pList = provider.GetPosixNetworkInterfaces();
  // Only the rescanning thread touches the scripted source (under the
  // list's lock, inside Update).
  FakeInterfaces().vItems = kFour;
  FakeInterfaces().bFail = false;
  pList->SetAddressesSource(vrxtest::FakeGetAddresses, vrxtest::FakeFreeAddresses);
  ASSERT_TRUE(pList->Update());

  std::atomic<bool> bDone{false};
  std::thread rescanner([&] {
    for (int i = 0; i < 3000; ++i) {
      FakeInterfaces().vItems = (i % 2) ? kFour : kOne;
      pList->Update();
    }
    bDone.store(true);
  });

  const std::set<std::string> setOne = Addresses(kOne);
  const std::set<std::string> setFour = Addresses(kFour);
  int iWalks = 0;
  while (!bDone.load() || iWalks == 0) {
    const int iFound = provider.FindLocalIPAddresses(false);
    std::set<std::string> setSeen;
    char szAddress[16];
    for (int i = 0; provider.GetLocalIPAddress(i, szAddress); ++i) setSeen.insert(szAddress);
    // Only this thread rebuilds the addresses: they are the walk's own.
    EXPECT_EQ(static_cast<int>(setSeen.size()), iFound);
    EXPECT_TRUE(setSeen == setOne || setSeen == setFour) << iFound << " addresses";

    EXPECT_EQ(mu::GetNetworkInterfaceIndexByName(&provider, L"eth0"), 0);
    const int iPpp = mu::GetNetworkInterfaceIndexByName(&provider, L"ppp0");
    EXPECT_TRUE(iPpp == -1 || iPpp == 3) << iPpp;

    for (const SNetworkInterfaceEntry& rEntry : pList->GetSnapshot())
      EXPECT_TRUE(setFour.count(rEntry.m_szAddress)) << rEntry.m_szAddress;
    ++iWalks;
  }
  rescanner.join();
  EXPECT_EQ(FakeInterfaces().iOutstanding, 0);
}

}  // namespace
