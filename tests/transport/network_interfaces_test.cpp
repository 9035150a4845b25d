// The interface list: classification by name, the rescan steps and what
// the listener hears, the getters' bounds and the update switch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_root.h"
#include "transport/NetworkInterfaces.h"
#include "support/transport/address_changes_recorder.h"
#include "support/transport/fake_provider.h"
#include "support/transport/scripted_interfaces.h"

namespace {

using vrxtest::CAddressChangesRecorder;
using Lines = std::vector<std::string>;
using vrxtest::CScriptedInterfaces;
using vrxtest::SRow;

// Tests the list's own rescan logic with scripted rows in place of a system query. What Update()
// returns and what the listener hears are checked separately, because a change can be silent.
class NetworkInterfacesList : public ::testing::Test {
 protected:
  NetworkInterfacesList() : m_list(&m_provider) { m_list.SetChangesListener(&m_listener); }

  // The rows stay set after the call, so a later plain Update() goes through them again.
  bool Scan(std::vector<SRow> vRows) {
    m_list.SetScan(std::move(vRows));
    return m_list.Update();
  }
  std::string Row(int i) {
    const wchar_t* wszName = m_list.GetName(i);
    // The name is tested first because an index out of range gives null for the texts too, and a
    // string cannot be built from null.
    if (!wszName) return "(none)";
    return mu::WideStringToNarrow(wszName) + " " + m_list.GetAddress(i) + " " + m_list.GetMask(i) +
           " " + m_list.GetBroadAddr(i) + " " + std::to_string(m_list.GetType(i)) + " " +
           std::to_string(m_list.GetPriority(i));
  }

  // The provider is declared before the list because the list's constructor takes its address.
  vrxtest::CFakeProvider m_provider;
  CScriptedInterfaces m_list;
  CAddressChangesRecorder m_listener;
};

// Matching is case-sensitive, so "ETH0" is unknown, and some words count anywhere in the name, as
// in "My Local Area". A name that fits no row gets NIT_Unknown with priority 5.
TEST(NetworkInterfaceClassification, TypeAndPriorityFollowTheNameInTableOrder) {
  struct SCase {
    const wchar_t* wszName;
    ENetworkInterfaceType eType;
    int iPriority;
  } cases[] = {
      {L"lo", NIT_LocalHost, 0},          {L"lo0", NIT_LocalHost, 0},
      {L"Software Loopback", NIT_LocalHost, 0},
      {L"eth0", NIT_Ethernet, 1},         {L"My Local Area", NIT_Ethernet, 1},
      {L"wlan0", NIT_WiFi, 2},            {L"ra0", NIT_WiFi, 2},
      {L"enp3s0", NIT_WiFi, 2},           {L"tun0", NIT_VPN, 6},
      {L"tap1", NIT_VPN, 6},              {L"ppp0", NIT_Cellular, 7},
      {L"pdp_ip0", NIT_Cellular, 7},      {L"usb0", NIT_Cellular, 7},
      {L"rmnet0", NIT_Cellular, 7},       {L"br0", NIT_Unknown, 5},
      {L"", NIT_Unknown, 5},              {L"ETH0", NIT_Unknown, 5},
      // Earlier rows win: "Local" is tested before the wireless prefixes,
      // "lo" before everything.
      {L"enLocal", NIT_Ethernet, 1},      {L"loeth", NIT_LocalHost, 0},
      {L"e", NIT_Unknown, 5},
  };
  for (const SCase& c : cases) {
    // Both start with values that no case expects, so an output left unset fails the test.
    ENetworkInterfaceType eType = NIT_Bluetooth;
    int iPriority = -9;
    mu::ClassifyNetworkInterface(c.wszName, eType, iPriority);
    EXPECT_EQ(c.eType, eType) << mu::WideStringToNarrow(c.wszName);
    EXPECT_EQ(c.iPriority, iPriority) << mu::WideStringToNarrow(c.wszName);
  }
}

TEST_F(NetworkInterfacesList, FirstScanAddsRowsInScanOrderAndReportsEach) {
  EXPECT_EQ(0, m_list.GetNumInterfaces());
  EXPECT_TRUE(Scan({{L"eth0", "10.0.0.2", "255.255.255.0", "10.0.0.255"},
                    {L"ppp0", "10.64.1.2", "255.255.255.255", "10.64.0.1"},
                    {L"rmnet0", "100.1.2.3", "255.0.0.0", ""}}));
  // The numbers are type and priority. ppp0 and rmnet0 share 4 and 7, as both are classed as
  // cellular.
  EXPECT_EQ((Lines{"+eth0 2 1 10.0.0.2", "+ppp0 4 7 10.64.1.2", "+rmnet0 4 7 100.1.2.3"}),
            m_listener.Take());
  EXPECT_EQ(&m_provider, m_listener.m_pLastProvider);
  ASSERT_EQ(3, m_list.GetNumInterfaces());
  EXPECT_EQ("eth0 10.0.0.2 255.255.255.0 10.0.0.255 2 1", Row(0));
  EXPECT_EQ("ppp0 10.64.1.2 255.255.255.255 10.64.0.1 4 7", Row(1));
  // The empty broadcast text shows as two spaces in a row.
  EXPECT_EQ("rmnet0 100.1.2.3 255.0.0.0  4 7", Row(2));
}

TEST_F(NetworkInterfacesList, UnchangedScanIsSilentAndReturnsFalse) {
  std::vector<SRow> v = {{L"eth0", "10.0.0.2", "255.255.255.0", "10.0.0.255"},
                         {L"wlan0", "192.168.1.5", "255.255.255.0", "192.168.1.255"}};
  EXPECT_TRUE(Scan(v));
  m_listener.Take();
  EXPECT_FALSE(Scan(v));
  EXPECT_TRUE(m_listener.Take().empty());
  EXPECT_EQ(2, m_list.GetNumInterfaces());
}

TEST_F(NetworkInterfacesList, NewAddressIsALossThenAGainAndTheRowKeepsItsPlaceAndKind) {
  Scan({{L"eth0", "10.0.0.2", "255.255.255.0", "10.0.0.255"},
        {L"wlan0", "192.168.1.5", "255.255.255.0", "192.168.1.255"}});
  m_listener.Take();
  // The scan order is swapped as well. Rows are matched by name and address, not by position, so
  // wlan0 is silent and eth0 stays row 0.
  EXPECT_TRUE(Scan({{L"wlan0", "192.168.1.5", "255.255.255.0", "192.168.1.255"},
                    {L"eth0", "172.16.0.9", "255.255.0.0", "172.16.255.255"}}));
  // The loss carries the old address and comes first, so a listener can drop what belonged to it
  // before hearing of the new one.
  EXPECT_EQ((Lines{"-eth0 2 1 10.0.0.2", "+eth0 2 1 172.16.0.9"}), m_listener.Take());
  EXPECT_EQ("eth0 172.16.0.9 255.255.0.0 172.16.255.255 2 1", Row(0));
  EXPECT_EQ("wlan0 192.168.1.5 255.255.255.0 192.168.1.255 3 2", Row(1));
}

TEST_F(NetworkInterfacesList, LostInterfacesAreReportedOnceInListOrderAndLaterRowsMoveUp) {
  Scan({{L"ppp0", "10.64.1.2", "255.255.255.255", "10.64.0.1"},
        {L"eth0", "10.0.0.2", "255.255.255.0", "10.0.0.255"},
        {L"tun0", "10.8.0.6", "255.255.255.255", "10.8.0.5"},
        {L"wlan0", "192.168.1.5", "255.255.255.0", "192.168.1.255"}});
  m_listener.Take();
  EXPECT_TRUE(Scan({{L"wlan0", "192.168.1.5", "255.255.255.0", "192.168.1.255"},
                    {L"eth0", "10.0.0.2", "255.255.255.0", "10.0.0.255"}}));
  // ppp0 and tun0 were rows 0 and 2, and are reported in that order. The survivors move from rows
  // 1 and 3 to 0 and 1, keeping their relative order although the scan lists wlan0 first.
  EXPECT_EQ((Lines{"-ppp0 4 7 10.64.1.2", "-tun0 5 6 10.8.0.6"}), m_listener.Take());
  ASSERT_EQ(2, m_list.GetNumInterfaces());
  EXPECT_EQ("eth0 10.0.0.2 255.255.255.0 10.0.0.255 2 1", Row(0));
  EXPECT_EQ("wlan0 192.168.1.5 255.255.255.0 192.168.1.255 3 2", Row(1));
  // The same scan again must be silent: a lost row is gone from the list and cannot be reported
  // twice.
  EXPECT_FALSE(Scan({{L"wlan0", "192.168.1.5", "255.255.255.0", "192.168.1.255"},
                     {L"eth0", "10.0.0.2", "255.255.255.0", "10.0.0.255"}}));
  EXPECT_TRUE(m_listener.Take().empty());
}

TEST_F(NetworkInterfacesList, SeveralAddressesOfOneInterfaceAreSeparateRows) {
  // The name alone does not identify a row; the same name with another address gets a row of its
  // own.
  Scan({{L"eth0", "10.0.0.2", "255.255.255.0", "10.0.0.255"},
        {L"eth0", "10.0.1.2", "255.255.255.0", "10.0.1.255"}});
  EXPECT_EQ((Lines{"+eth0 2 1 10.0.0.2", "+eth0 2 1 10.0.1.2"}), m_listener.Take());
  // The second address is replaced: the first stays matched, the last
  // unmatched row of the name takes the new address.
  EXPECT_TRUE(Scan({{L"eth0", "10.0.0.2", "255.255.255.0", "10.0.0.255"},
                    {L"eth0", "10.0.2.2", "255.255.255.0", "10.0.2.255"}}));
  EXPECT_EQ((Lines{"-eth0 2 1 10.0.1.2", "+eth0 2 1 10.0.2.2"}), m_listener.Take());
  EXPECT_EQ("eth0 10.0.0.2 255.255.255.0 10.0.0.255 2 1", Row(0));
  EXPECT_EQ("eth0 10.0.2.2 255.255.255.0 10.0.2.255 2 1", Row(1));
  // Both change in one scan: each row is replaced in turn, taking the last
  // unmatched row first.
  EXPECT_TRUE(Scan({{L"eth0", "10.9.0.1", "255.0.0.0", "10.255.255.255"},
                    {L"eth0", "10.9.0.2", "255.0.0.0", "10.255.255.255"}}));
  EXPECT_EQ((Lines{"-eth0 2 1 10.0.2.2", "+eth0 2 1 10.9.0.1", "-eth0 2 1 10.0.0.2",
                   "+eth0 2 1 10.9.0.2"}),
            m_listener.Take());
  // One of two addresses goes away.
  EXPECT_TRUE(Scan({{L"eth0", "10.9.0.2", "255.0.0.0", "10.255.255.255"}}));
  EXPECT_EQ((Lines{"-eth0 2 1 10.9.0.1"}), m_listener.Take());
  EXPECT_EQ(1, m_list.GetNumInterfaces());
}

TEST_F(NetworkInterfacesList, NewMaskOrBroadcastOfTheSameAddressIsTakenWithoutAReport) {
  Scan({{L"eth0", "10.0.0.2", "255.255.255.0", "10.0.0.255"}});
  m_listener.Take();
  // True although nothing is reported: the return value covers any changed text, while reports
  // concern addresses only.
  EXPECT_TRUE(Scan({{L"eth0", "10.0.0.2", "255.255.0.0", "10.0.255.255"}}));
  EXPECT_TRUE(m_listener.Take().empty());
  EXPECT_EQ("eth0 10.0.0.2 255.255.0.0 10.0.255.255 2 1", Row(0));
}

TEST_F(NetworkInterfacesList, OutOfRangeIndexGivesNullTextsPriorityMinusOneAndTypeZero) {
  Scan({{L"lo", "127.0.0.1", "255.0.0.0", ""}});
  // With one row, these are below the range, just past its end and far beyond it.
  for (int i : {-1, 1, 1000}) {
    EXPECT_EQ(nullptr, m_list.GetName(i));
    EXPECT_EQ(nullptr, m_list.GetAddress(i));
    EXPECT_EQ(nullptr, m_list.GetMask(i));
    EXPECT_EQ(nullptr, m_list.GetBroadAddr(i));
    EXPECT_EQ(-1, m_list.GetPriority(i));
    // An unrecognised name also has this type, so the type cannot tell a bad index; the priority
    // can, being -1 here and 5 for such a name.
    EXPECT_EQ(NIT_Unknown, m_list.GetType(i));
  }
  EXPECT_EQ(NIT_LocalHost, m_list.GetType(0));
  EXPECT_EQ(0, m_list.GetPriority(0));
}

TEST_F(NetworkInterfacesList, DisabledUpdatesDoNothingAndReturnFalse) {
  // EnableUpdate() returns the previous setting: true here, as updates start enabled, and false
  // when they are switched back on below.
  EXPECT_TRUE(m_list.EnableUpdate(false));
  EXPECT_FALSE(Scan({{L"eth0", "10.0.0.2", "255.255.255.0", "10.0.0.255"}}));
  // The switch is tested before the scan starts, not after its rows are collected.
  EXPECT_EQ(0, m_list.Scans());
  EXPECT_EQ(0, m_list.GetNumInterfaces());
  EXPECT_TRUE(m_listener.Take().empty());
  EXPECT_FALSE(m_list.EnableUpdate(true));
  // The rows handed over while updates were off are still set, so this first real scan adds eth0.
  EXPECT_TRUE(m_list.Update());
  EXPECT_EQ(1, m_list.GetNumInterfaces());
}

TEST_F(NetworkInterfacesList, ReplacedOrClearedListenerIsNoLongerCalled) {
  CAddressChangesRecorder other;
  m_list.SetChangesListener(&other);
  Scan({{L"eth0", "10.0.0.2", "255.255.255.0", "10.0.0.255"}});
  EXPECT_TRUE(m_listener.Take().empty());
  EXPECT_EQ((Lines{"+eth0 2 1 10.0.0.2"}), other.Take());
  // Without a listener the list is still maintained: the empty scan below removes the row and
  // returns true, with no report.
  m_list.SetChangesListener(nullptr);
  EXPECT_TRUE(Scan({}));
  EXPECT_TRUE(other.Take().empty());
  EXPECT_EQ(0, m_list.GetNumInterfaces());
}

// A listener may read the list from inside a report: the rescan's lock is
// its own thread's, and during a change the row already shows the state the
// report speaks of (old address for a loss, new for a gain).
TEST_F(NetworkInterfacesList, ListenerReadsTheListFromInsideAReport) {
  Scan({{L"eth0", "10.0.0.2", "255.255.255.0", "10.0.0.255"}});
  m_listener.Take();
  // Static, so that the lambda below can use it without a capture. It is cleared because it would
  // keep its content if the test ran again in one process.
  static std::vector<std::string> s_vSeen;
  s_vSeen.clear();
  m_listener.m_pContext = &m_list;
  m_listener.m_pfnInside = [](CAddressChangesRecorder* p) {
    auto* pList = static_cast<CNetworkInterfacesVector*>(p->m_pContext);
    s_vSeen.push_back(std::to_string(pList->GetNumInterfaces()) + " " + pList->GetAddress(0));
  };
  testing::internal::CaptureStdout();
  Scan({{L"eth0", "10.0.0.3", "255.255.255.0", "10.0.0.255"}});
  Scan({});
  std::string sOut = testing::internal::GetCapturedStdout();
  // The first scan gives a loss seen with .2 and a gain seen with .3. In the empty scan the count
  // is still 1, so a lost row is removed only after its report.
  EXPECT_EQ((Lines{"1 10.0.0.2", "1 10.0.0.3", "1 10.0.0.3"}), s_vSeen);
  EXPECT_EQ("", sOut);  // no relocking complaint
}

TEST_F(NetworkInterfacesList, OverlongNameIsCutToItsFieldAndStillMatchesItself) {
  // Three characters are replaced by three, so the name stays 400 long but begins with "eth" and
  // is classed as Ethernet.
  std::wstring wsLong(400, L'x');
  wsLong.replace(0, 3, L"eth");
  // The row is given a pointer into wsLong, which must therefore stay unchanged while v is in use.
  std::vector<SRow> v = {{wsLong.c_str(), "10.0.0.2", "255.255.255.0", "10.0.0.255.extra.long"}};
  EXPECT_TRUE(Scan(v));
  ASSERT_EQ(1, m_list.GetNumInterfaces());
  // One place of the field is kept for the terminating zero.
  EXPECT_EQ(std::wstring(wsLong, 0, SNetworkInterfaceEntry::NameSize - 1), m_list.GetName(0));
  EXPECT_STREQ("10.0.0.255.extra.lo", m_list.GetBroadAddr(0));  // 19 characters kept
  EXPECT_EQ(NIT_Ethernet, m_list.GetType(0));
  m_listener.Take();
  // The scan brings the full texts again, so they must be compared in their cut form. Otherwise
  // the name would look new on each scan, and the broadcast text would count as a change.
  EXPECT_FALSE(Scan(v));
  EXPECT_TRUE(m_listener.Take().empty());
}

}  // namespace
