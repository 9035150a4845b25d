// The Linux interface scan over a scripted address list: which system items
// become rows, and how the switches (loopback, single interface) act.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/LinuxNetworkInterfaces.h"
#include "support/transport/address_changes_recorder.h"
#include "support/transport/fake_ifaddrs.h"
#include "support/transport/fake_provider.h"

namespace {

using vrxtest::CAddressChangesRecorder;
using Lines = std::vector<std::string>;

using vrxtest::FakeInterfaces;
using vrxtest::kFakeLoopback;
using vrxtest::kFakeUp;
constexpr unsigned kUp = kFakeUp;
constexpr unsigned kLoop = kFakeLoopback;

// Each test runs the scan over a scripted address list, with a recorder noting what is reported.
// The source is set before the first Update(), so these tests do not depend on the machine's own
// interfaces.
class PosixNetworkInterfacesScan : public ::testing::Test {
 protected:
  PosixNetworkInterfacesScan() : m_list(&m_provider) {
    // FakeInterfaces() hands out state that outlives a test, so the script and bFail are set
    // afresh here. iQueries is not reset; a test that counts queries must zero it itself.
    FakeInterfaces().vItems = {
        {"lo", kLoop, "127.0.0.1", "255.0.0.0", nullptr, AF_INET},
        {"eth0", kUp, "10.0.0.2", "255.255.255.0", "10.0.0.255", AF_INET},
        {"wlan0", kUp, "192.168.1.5", "255.255.255.0", "192.168.1.255", AF_INET},
    };
    FakeInterfaces().bFail = false;
    m_list.SetAddressesSource(vrxtest::FakeGetAddresses, vrxtest::FakeFreeAddresses);
    m_list.SetChangesListener(&m_listener);
  }
  // This body runs while m_list still exists, so whatever the scans obtained must have been
  // released by the scans themselves, not by the list's destructor.
  ~PosixNetworkInterfacesScan() override { EXPECT_EQ(0, FakeInterfaces().iOutstanding); }

  std::string Names() {
    std::string s;
    for (int i = 0; i < m_list.GetNumInterfaces(); ++i)
      s += mu::WideStringToNarrow(m_list.GetName(i)) + "=" + m_list.GetAddress(i) + "/" +
           m_list.GetMask(i) + "/" + m_list.GetBroadAddr(i) + " ";
    return s;
  }

  vrxtest::CFakeProvider m_provider;
  CPosixNetworkInterfaces m_list;
  CAddressChangesRecorder m_listener;
};

TEST_F(PosixNetworkInterfacesScan, ListIsEmptyUntilTheFirstUpdateWhichTakesLoopback) {
  EXPECT_EQ(0, m_list.GetNumInterfaces());
  EXPECT_TRUE(m_list.Update());
  EXPECT_EQ("lo=127.0.0.1/255.0.0.0/ eth0=10.0.0.2/255.255.255.0/10.0.0.255 "
            "wlan0=192.168.1.5/255.255.255.0/192.168.1.255 ",
            Names());
  EXPECT_EQ((Lines{"+lo 1 0 127.0.0.1", "+eth0 2 1 10.0.0.2", "+wlan0 3 2 192.168.1.5"}),
            m_listener.Take());
  // The script is unchanged, so the second scan finds every row again and returns false.
  EXPECT_FALSE(m_list.Update());
  EXPECT_TRUE(m_listener.Take().empty());
}

TEST_F(PosixNetworkInterfacesScan, ItemsThatAreNotUsableIPv4AddressesOfUpInterfacesAreSkipped) {
  // Apart from eth3, the skipped items carry an address text, so it is the flag, the address
  // value, the family or the empty name that rules them out. The valid wlan0 comes last to show
  // that a skipped item does not end the scan.
  FakeInterfaces().vItems = {
      {"eth0", kUp & ~IFF_UP, "10.0.0.2", "255.255.255.0", "10.0.0.255", AF_INET},  // down
      {"eth1", kUp, "0.0.0.0", "0.0.0.0", "0.0.0.0", AF_INET},            // being configured
      {"eth2", kUp, "255.255.255.255", "255.255.255.255", nullptr, AF_INET},
      {"eth3", kUp, nullptr, nullptr, nullptr, AF_INET},                  // no address
      {"eth4", kUp, "10.4.0.1", "255.255.0.0", nullptr, AF_INET6},        // other family
      {"", kUp, "10.5.0.1", "255.255.0.0", "10.5.255.255", AF_INET},       // no name
      {"wlan0", kUp, "192.168.1.5", "255.255.255.0", "192.168.1.255", AF_INET},
  };
  EXPECT_TRUE(m_list.Update());
  EXPECT_EQ("wlan0=192.168.1.5/255.255.255.0/192.168.1.255 ", Names());
}

// A point-to-point link gives its peer; a missing mask or broadcast address,
// or one that only repeats the own address (the C library puts it there for
// loopback and for links without a broadcast address), gives an empty text.
TEST_F(PosixNetworkInterfacesScan, MissingMaskOrBroadcastGivesEmptyTexts) {
  FakeInterfaces().vItems = {{"ppp0", IFF_UP | IFF_POINTOPOINT, "10.64.0.2", nullptr, "10.64.0.1", AF_INET},
              {"eth0", kUp, "10.0.0.2", "255.255.255.0", nullptr, AF_INET},
              {"eth1", kUp, "10.0.1.2", "255.255.255.0", "10.0.1.2", AF_INET},
              {"lo", kLoop, "127.0.0.1", "255.0.0.0", "127.0.0.1", AF_INET},
              {"xx0", IFF_UP, "10.0.3.2", "255.255.255.0", "10.0.3.255", AF_INET}};
  EXPECT_TRUE(m_list.Update());
  EXPECT_EQ("ppp0=10.64.0.2//10.64.0.1 eth0=10.0.0.2/255.255.255.0/ "
            "eth1=10.0.1.2/255.255.255.0/ lo=127.0.0.1/255.0.0.0/ xx0=10.0.3.2/255.255.255.0/ ",
            Names());
}

TEST_F(PosixNetworkInterfacesScan, InterfaceThatGoesDownIsRemovedAtTheNextUpdate) {
  m_list.Update();
  m_listener.Take();
  // The item stays in the script with its address; clearing the flag alone must be enough to lose
  // the row.
  FakeInterfaces().vItems[1].uFlags &= ~IFF_UP;
  EXPECT_TRUE(m_list.Update());
  EXPECT_EQ((Lines{"-eth0 2 1 10.0.0.2"}), m_listener.Take());
  EXPECT_EQ(2, m_list.GetNumInterfaces());
}

TEST_F(PosixNetworkInterfacesScan, LocalHostSwitchDropsAndRestoresLoopbackAtOnce) {
  m_list.Update();
  m_listener.Take();
  // No Update() follows: the switch rescans by itself, so the loss is already recorded on the next
  // line.
  m_list.EnableLocalHost(false);
  EXPECT_EQ((Lines{"-lo 1 0 127.0.0.1"}), m_listener.Take());
  EXPECT_EQ("eth0=10.0.0.2/255.255.255.0/10.0.0.255 "
            "wlan0=192.168.1.5/255.255.255.0/192.168.1.255 ",
            Names());
  m_list.EnableLocalHost(true);
  EXPECT_EQ((Lines{"+lo 1 0 127.0.0.1"}), m_listener.Take());
  EXPECT_EQ(3, m_list.GetNumInterfaces());
}

TEST_F(PosixNetworkInterfacesScan, SingleInterfaceKeepsOnlyThatExactNameAndEmptyRestoresAll) {
  // A second address of eth0 and the alias eth0:1 make five rows; the alias shows that a name
  // merely starting with "eth0" does not pass the filter.
  FakeInterfaces().vItems.push_back({"eth0", kUp, "10.0.1.2", "255.255.255.0", "10.0.1.255", AF_INET});
  FakeInterfaces().vItems.push_back({"eth0:1", kUp, "10.0.2.2", "255.255.255.0", "10.0.2.255", AF_INET});
  m_list.Update();
  m_listener.Take();
  m_list.SetSingleInterface("eth0");
  // Losses come in list order, here rows 0, 2 and 4. Both eth0 rows stay and are not reported.
  EXPECT_EQ((Lines{"-lo 1 0 127.0.0.1", "-wlan0 3 2 192.168.1.5", "-eth0:1 2 1 10.0.2.2"}),
            m_listener.Take());
  EXPECT_EQ("eth0=10.0.0.2/255.255.255.0/10.0.0.255 eth0=10.0.1.2/255.255.255.0/10.0.1.255 ",
            Names());
  // The comparison is case-sensitive, so no item matches and the two remaining rows go as well.
  m_list.SetSingleInterface("ETH0");
  EXPECT_EQ(0, m_list.GetNumInterfaces());
  // Null lifts the filter, and the three fixture items plus the two added above return at once.
  m_list.SetSingleInterface(nullptr);
  EXPECT_EQ(5, m_list.GetNumInterfaces());
}

TEST_F(PosixNetworkInterfacesScan, FailedSystemQueryLeavesTheListAsItWas) {
  m_list.Update();
  m_listener.Take();
  FakeInterfaces().bFail = true;
  // The script is emptied too, so a failure mistaken for an empty result would remove all three
  // rows. Keeping them shows that the two cases are told apart.
  FakeInterfaces().vItems.clear();
  EXPECT_FALSE(m_list.Update());
  EXPECT_TRUE(m_listener.Take().empty());
  EXPECT_EQ(3, m_list.GetNumInterfaces());
}

TEST_F(PosixNetworkInterfacesScan, DisabledUpdatesDoNotQueryTheSystem) {
  FakeInterfaces().iQueries = 0;
  // While updates are off, the two switches below only store their settings; the rescan they would
  // otherwise start does not reach the source.
  m_list.EnableUpdate(false);
  m_list.EnableLocalHost(false);
  m_list.SetSingleInterface("eth0");
  EXPECT_FALSE(m_list.Update());
  EXPECT_EQ(0, FakeInterfaces().iQueries);
  EXPECT_EQ(0, m_list.GetNumInterfaces());
  m_list.EnableUpdate(true);
  // One query applies both stored settings: lo and wlan0 are filtered out and eth0 remains.
  EXPECT_TRUE(m_list.Update());
  EXPECT_EQ(1, FakeInterfaces().iQueries);
  EXPECT_EQ("eth0=10.0.0.2/255.255.255.0/10.0.0.255 ", Names());
}

// The real system: this process's own namespace always has a loopback
// address when loopback is up; the scan must at least find it then.
TEST(PosixNetworkInterfacesSystem, RealScanListsLoopbackWhenItIsUp) {
  // The system is asked directly first, so the test knows whether a loopback address can be
  // expected at all.
  struct ifaddrs* pList = nullptr;
  ASSERT_EQ(0, getifaddrs(&pList));
  bool bLoopbackUp = false;
  for (struct ifaddrs* p = pList; p; p = p->ifa_next)
    if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET && (p->ifa_flags & IFF_LOOPBACK) &&
        (p->ifa_flags & IFF_UP))
      bLoopbackUp = true;
  // Freed before the skip below, which returns from the test.
  freeifaddrs(pList);
  if (!bLoopbackUp) GTEST_SKIP() << "no loopback address is up in this namespace";

  // No source is set on this list, so it uses the real system query.
  vrxtest::CFakeProvider provider;
  CPosixNetworkInterfaces list(&provider);
  list.Update();
  bool bFound = false;
  for (int i = 0; i < list.GetNumInterfaces(); ++i)
    if (std::string(list.GetAddress(i)) == "127.0.0.1") bFound = true;
  EXPECT_TRUE(bFound);
  // The switch rescans at once, so the loop reads a list already without loopback.
  list.EnableLocalHost(false);
  for (int i = 0; i < list.GetNumInterfaces(); ++i)
    EXPECT_STRNE("127.0.0.1", list.GetAddress(i));
}

}  // namespace
