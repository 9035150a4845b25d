// The Linux interface scan against real interfaces: one test thread moves
// itself into a network namespace of its own, creates eth0/wlan0 (a veth
// pair) and ppp0 (a point-to-point tun link) there with `ip`, and watches
// the list follow every change. Nothing outside that namespace is touched:
// links are made only after the thread has checked that it sees a fresh
// namespace (loopback alone). The namespace goes away with the thread.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_tools.h"
#include "transport/LinuxNetworkInterfaces.h"
#include "support/transport/address_changes_recorder.h"
#include "support/transport/fake_provider.h"
#include "support/transport/private_network.h"

namespace {

using vrxtest::CAddressChangesRecorder;
using Lines = std::vector<std::string>;
using vrxtest::FindIpProgram;
using vrxtest::Ip;
using vrxtest::SeesOnlyLoopback;

int FindRow(CNetworkInterfacesVector& rList, const char* szAddress) {
  for (int i = 0; i < rList.GetNumInterfaces(); ++i)
    if (strcmp(rList.GetAddress(i), szAddress) == 0) return i;
  return -1;
}

std::string RowText(CNetworkInterfacesVector& rList, int i) {
  if (!rList.GetName(i)) return "(none)";
  return mu::WideStringToNarrow(rList.GetName(i)) + " " + rList.GetAddress(i) + " " +
         rList.GetMask(i) + " " + rList.GetBroadAddr(i) + " " +
         std::to_string(rList.GetType(i)) + " " + std::to_string(rList.GetPriority(i));
}

std::string RowOf(CNetworkInterfacesVector& rList, const char* szAddress) {
  return RowText(rList, FindRow(rList, szAddress));
}

Lines Sorted(Lines v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Creates the links; "" on success, else why the test cannot run.
std::string CreateLinks() {
  if (!FindIpProgram()) return "the ip program (iproute2) is not installed";
  const std::vector<std::vector<std::string>> vSteps = {
      {"link", "set", "lo", "up"},
      {"link", "add", "eth0", "type", "veth", "peer", "name", "wlan0"},
      {"addr", "add", "10.1.0.2/24", "brd", "+", "dev", "eth0"},
      {"addr", "add", "10.2.0.3/16", "brd", "+", "dev", "wlan0"},
      {"link", "set", "eth0", "up"},
      {"link", "set", "wlan0", "up"},
      {"tuntap", "add", "dev", "ppp0", "mode", "tun"},
      {"addr", "add", "10.64.0.2", "peer", "10.64.0.1", "dev", "ppp0"},
      {"link", "set", "ppp0", "up"},
  };
  for (const auto& vStep : vSteps) {
    if (!Ip(vStep)) {
      std::string s = "cannot set up links in the test namespace: ip";
      for (const std::string& sArg : vStep) s += " " + sArg;
      return s + " failed";
    }
  }
  return "";
}

// The scenario, run by a thread inside its own namespace.
void RunScenario(std::string& sSkip) {
  sSkip = CreateLinks();
  if (!sSkip.empty()) return;

  vrxtest::CFakeProvider provider;
  CAddressChangesRecorder listener;
  CPosixNetworkInterfaces list(&provider);
  list.SetChangesListener(&listener);

  // Everything appears with its kind, mask and broadcast (peer) address.
  EXPECT_TRUE(list.Update());
  EXPECT_EQ(Sorted({"+eth0 2 1 10.1.0.2", "+lo 1 0 127.0.0.1", "+ppp0 4 7 10.64.0.2",
                    "+wlan0 3 2 10.2.0.3"}),
            Sorted(listener.Take()));
  EXPECT_EQ(&provider, listener.m_pLastProvider);
  EXPECT_EQ(4, list.GetNumInterfaces());
  EXPECT_EQ("eth0 10.1.0.2 255.255.255.0 10.1.0.255 2 1", RowOf(list, "10.1.0.2"));
  EXPECT_EQ("wlan0 10.2.0.3 255.255.0.0 10.2.255.255 3 2", RowOf(list, "10.2.0.3"));
  EXPECT_EQ("ppp0 10.64.0.2 255.255.255.255 10.64.0.1 4 7", RowOf(list, "10.64.0.2"));
  EXPECT_EQ("lo 127.0.0.1 255.0.0.0  1 0", RowOf(list, "127.0.0.1"));

  EXPECT_FALSE(list.Update());
  EXPECT_TRUE(listener.Take().empty());

  // A new address of eth0: its loss, then its gain; the row keeps its place.
  int iEth0 = FindRow(list, "10.1.0.2");
  ASSERT_TRUE(Ip({"addr", "del", "10.1.0.2/24", "dev", "eth0"}));
  ASSERT_TRUE(Ip({"addr", "add", "10.1.0.7/24", "brd", "+", "dev", "eth0"}));
  EXPECT_TRUE(list.Update());
  EXPECT_EQ((Lines{"-eth0 2 1 10.1.0.2", "+eth0 2 1 10.1.0.7"}), listener.Take());
  EXPECT_EQ(iEth0, FindRow(list, "10.1.0.7"));
  EXPECT_EQ("eth0 10.1.0.7 255.255.255.0 10.1.0.255 2 1", RowText(list, iEth0));

  // wlan0 goes down and ppp0 goes away while eth0 gains a second address:
  // the gain comes as the scan finds it, the losses after it in list order.
  bool bWlanFirst = FindRow(list, "10.2.0.3") < FindRow(list, "10.64.0.2");
  ASSERT_TRUE(Ip({"link", "set", "wlan0", "down"}));
  ASSERT_TRUE(Ip({"link", "del", "ppp0"}));
  ASSERT_TRUE(Ip({"addr", "add", "10.1.0.8/24", "dev", "eth0"}));  // no broadcast address
  EXPECT_TRUE(list.Update());
  Lines vLosses = bWlanFirst ? Lines{"-wlan0 3 2 10.2.0.3", "-ppp0 4 7 10.64.0.2"}
                             : Lines{"-ppp0 4 7 10.64.0.2", "-wlan0 3 2 10.2.0.3"};
  Lines vExpected = {"+eth0 2 1 10.1.0.8"};
  vExpected.insert(vExpected.end(), vLosses.begin(), vLosses.end());
  EXPECT_EQ(vExpected, listener.Take());
  EXPECT_EQ(3, list.GetNumInterfaces());
  EXPECT_EQ("eth0 10.1.0.8 255.255.255.0  2 1", RowOf(list, "10.1.0.8"));
  EXPECT_EQ(-1, FindRow(list, "10.64.0.2"));

  // wlan0 comes back at the end of the list.
  ASSERT_TRUE(Ip({"link", "set", "wlan0", "up"}));
  EXPECT_TRUE(list.Update());
  EXPECT_EQ((Lines{"+wlan0 3 2 10.2.0.3"}), listener.Take());
  EXPECT_EQ(list.GetNumInterfaces() - 1, FindRow(list, "10.2.0.3"));

  // The device's settings: no loopback, then eth0 alone.
  list.EnableLocalHost(false);
  EXPECT_EQ((Lines{"-lo 1 0 127.0.0.1"}), listener.Take());
  list.SetSingleInterface("eth0");
  EXPECT_EQ((Lines{"-wlan0 3 2 10.2.0.3"}), listener.Take());
  ASSERT_EQ(2, list.GetNumInterfaces());
  EXPECT_EQ("eth0", mu::WideStringToNarrow(list.GetName(0)));
  EXPECT_EQ("eth0", mu::WideStringToNarrow(list.GetName(1)));
}

TEST(PosixNetworkInterfacesNamespace, FollowsInterfacesComingAndGoingInOwnNamespace) {
  std::string sSkip;
  std::thread worker([&sSkip] {
    // Only this thread (and what it spawns) enters the new namespace.
    if (unshare(CLONE_NEWNET) != 0) {
      sSkip = std::string("cannot create a network namespace: ") + strerror(errno);
      return;
    }
    if (!SeesOnlyLoopback()) {
      ADD_FAILURE() << "the new network namespace is not empty; nothing was changed";
      return;
    }
    RunScenario(sSkip);
  });
  worker.join();
  if (!sSkip.empty()) GTEST_SKIP() << sSkip;
}

}  // namespace
