// The monitor registry: IDs, who gets a device's packets and texts
// (never the device's own connection, only with media messages on, only
// after the device's introduction), device-less messages, and the users
// and calls tables.

#include <gtest/gtest.h>

#include "messaging/hub/MonitorChannelsMap.h"
#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"

namespace {

using vrxtest::SPeer;

// Tables that give unlisted users the public level (Administrative), or
// nothing.
struct STables {
  explicit STables(bool bAllowUnlisted) {
    tables.SetDefaultPermissions();
    tables.SetAllowUnlistedUsers(bAllowUnlisted);
  }
  CAccessPermissionTables tables;
};

// A registry with a monitor on each of three peers and a device reached
// through the first peer.
struct SMonitorsRig {
  explicit SMonitorsRig(bool bAllowUnlisted = true)
      : tables(bAllowUnlisted), monitors(&tables.tables), pDevice(vrxtest::NewDeviceChannel(5)) {
    pDevice->AddConnectionContext(peers[0].Get());
    for (SPeer& peer : peers) {
      CMonitorChannel* pMonitor = vrxtest::NewMonitorChannel(peer.Get());
      vIDs.push_back(monitors.AcceptNewMonitorChannel(pMonitor));
      pMonitor->Release();
    }
  }
  ~SMonitorsRig() {
    monitors.LoseAllMonitors();
    pDevice->Release();
  }
  int SendText(CCaptureDeviceChannel* pWhich, const std::string& sText) {
    return monitors.SendMessageToMonitors(sText.data(), static_cast<int>(sText.size()), pWhich, 0);
  }
  int SendPacket(CCaptureDeviceChannel* pWhich, EDeviceFeature eFeature = DF_WATCH_VIDEO) {
    SBinaryPacketFields packet;
    const std::string sPayload = "frame";
    packet.AllocateCompressedMessagePacket(sPayload.data(), static_cast<int>(sPayload.size()), 0, 1, 0);
    return monitors.SendDevicePacketToMonitors(packet, pWhich, eFeature);
  }

  SPeer peers[3] = {SPeer(true, "10.0.0.1"), SPeer(true, "10.0.0.2"), SPeer(true, "10.0.0.3")};
  STables tables;
  CMonitorChannelsMap monitors;
  CCaptureDeviceChannel* pDevice;
  std::vector<uint32_t> vIDs;
};

TEST(MonitorRegistry, IDsCountOnAndAreNotReusedAfterALoss) {
  SPeer peer;  // outlives the registry's monitors
  STables tables(true);
  CMonitorChannelsMap monitors(&tables.tables);
  CMonitorChannel* pFirst = vrxtest::NewMonitorChannel(peer.Get());
  EXPECT_EQ(monitors.AcceptNewMonitorChannel(pFirst), 1u);
  EXPECT_EQ(pFirst->GetRemoteMonitorID(), 1);
  EXPECT_EQ(peer.References(), 2);
  EXPECT_TRUE(monitors.LoseMonitorChannel(nullptr, 1));
  EXPECT_EQ(peer.References(), 1);  // the lost monitor let its connection go
  CStickyScope scope;
  EXPECT_EQ(monitors.FindMonitorChannel(1, scope), nullptr);
  CMonitorChannel* pSecond = vrxtest::NewMonitorChannel(peer.Get());
  EXPECT_EQ(monitors.AcceptNewMonitorChannel(pSecond), 2u);
  EXPECT_EQ(monitors.FindMonitorChannel(2, scope), pSecond);
  pFirst->Release();
  pSecond->Release();
}

TEST(MonitorRegistry, ADevicePacketNeverGoesBackOverTheDevicesOwnConnection) {
  SMonitorsRig rig;
  EXPECT_EQ(rig.SendPacket(rig.pDevice), 2);
  EXPECT_TRUE(rig.peers[0].Sent().empty());
  // This unit's own device: every monitor.
  EXPECT_EQ(rig.SendPacket(nullptr), 3);
  // A monitor that cannot take device datagrams is not chosen.
  rig.peers[1]->SetAcceptsDeviceMedia(false);
  EXPECT_EQ(rig.SendPacket(nullptr), 2);
}

TEST(MonitorRegistry, APacketGoesOnlyToMonitorsWhoseLevelCoversItsFeature) {
  SMonitorsRig rig(false);  // unidentified monitors hold Forbidden
  EXPECT_EQ(rig.SendPacket(nullptr, DF_WATCH_VIDEO), 0);
  EXPECT_EQ(rig.SendPacket(nullptr, DF_UNDEFINED), 3);  // requires nothing
  CStickyScope scope;
  CMonitorIdentification user;
  user.m_wsUserName = L"ann";
  user.m_wsPassword = L"pw";
  rig.monitors.FindMonitorChannel(rig.vIDs[2], scope)->AddIdentification(user);
  EXPECT_EQ(rig.SendPacket(nullptr, DF_WATCH_VIDEO), 1);
}

TEST(MonitorRegistry, ADevicesTextWaitsForItsIntroductionToTheMonitor) {
  SMonitorsRig rig;
  const std::string sText = vrxtest::Message("<vrx:CaptureDeviceStatus vrx:DeviceID=\"5\"/>");
  // Not introduced yet: queued instead, nobody gets the text.
  EXPECT_EQ(rig.SendText(rig.pDevice, sText), 0);
  EXPECT_EQ(rig.peers[1].DevicesToSend(), std::set<int>{5});
  EXPECT_TRUE(rig.peers[0].DevicesToSend().empty());  // the device's own connection
  EXPECT_EQ(rig.SendText(rig.pDevice, sText), 0);      // already queued
  EXPECT_TRUE(rig.peers[1].Sent().empty());
  // Introduced to one monitor: that one gets later texts.
  rig.peers[1].MarkIntroduced(5);
  EXPECT_EQ(rig.SendText(rig.pDevice, sText), 1);
  EXPECT_NE(rig.peers[1].Sent().find("vrx:CaptureDeviceStatus"), std::string::npos);
  EXPECT_TRUE(rig.peers[2].Sent().empty());
}

TEST(MonitorRegistry, AMonitorWithMediaMessagesOffGetsNeitherPacketsNorTexts) {
  SMonitorsRig rig;
  for (SPeer& peer : rig.peers) peer.MarkIntroduced(5);
  rig.peers[2]->SetMediaMessagesEnabled(false);
  const std::string sText = vrxtest::Message("<vrx:MonitorCommand vrx:Type=\"2\"/>");
  EXPECT_EQ(rig.SendPacket(rig.pDevice), 1);
  EXPECT_EQ(rig.SendText(rig.pDevice, sText), 1);
  EXPECT_EQ(rig.SendText(nullptr, sText), 2);
  EXPECT_TRUE(rig.peers[2].Sent().empty());
  rig.peers[2]->SetMediaMessagesEnabled(true);
  EXPECT_EQ(rig.SendPacket(rig.pDevice), 2);
  EXPECT_EQ(rig.SendText(rig.pDevice, sText), 2);
}

TEST(MonitorRegistry, TextsWithoutADeviceReachEveryMonitorWhateverItsLevel) {
  SMonitorsRig rig(false);
  const std::string sText = vrxtest::Message("<vrx:MonitorCommand vrx:Type=\"2\"/>");
  EXPECT_EQ(rig.SendText(nullptr, sText), 3);
  // About a device they may not see: nothing, nothing queued.
  EXPECT_EQ(rig.SendText(rig.pDevice, sText), 0);
  EXPECT_TRUE(rig.peers[1].DevicesToSend().empty());
}

TEST(MonitorRegistry, ADeviceIsQueuedForIntroductionToTheMonitorsThatMaySeeIt) {
  SMonitorsRig rig;
  rig.peers[2]->SetAcceptsDeviceMedia(false);
  EXPECT_EQ(rig.monitors.SendCompleteDeviceToMonitors(rig.pDevice), 1);
  EXPECT_EQ(rig.peers[1].DevicesToSend(), std::set<int>{5});
  EXPECT_TRUE(rig.peers[0].DevicesToSend().empty());
  EXPECT_TRUE(rig.peers[2].DevicesToSend().empty());
  SMonitorsRig refused(false);
  EXPECT_EQ(refused.monitors.SendCompleteDeviceToMonitors(refused.pDevice), 0);
}

TEST(MonitorRegistry, TheUsersAndCallsTablesCountNamedMonitorsAndConnectedOnes) {
  SMonitorsRig rig;
  CStickyScope scope;
  auto monitor = [&](int i) { return rig.monitors.FindMonitorChannel(rig.vIDs[static_cast<size_t>(i)], scope); };
  CMonitorIdentification ann, bob;
  ann.m_wsUserName = L"Ann Field";
  bob.m_wsUserName = L"bob";
  monitor(0)->AddIdentification(ann);
  monitor(1)->AddIdentification(bob);
  monitor(0)->AddDeviceCall(9);
  monitor(0)->AddDeviceCall(4);
  monitor(1)->AddDeviceCall(7);
  monitor(2)->AddDeviceCall(8);  // nobody named: not listed
  monitor(1)->SetConnectionContext(nullptr);

  EXPECT_EQ(rig.monitors.GetConnectedUsers(nullptr, 0), 3);
  SConnectedUserEntry users[3];
  ASSERT_EQ(rig.monitors.GetConnectedUsers(users, 3), 3);
  EXPECT_EQ(users[0].m_wsUserName, L"Ann Field");
  EXPECT_EQ(users[0].m_sRemoteAddress, "10.0.0.1");
  EXPECT_EQ(users[1].m_sRemoteAddress, "");  // no connection
  EXPECT_EQ(rig.monitors.SearchConnectedUsers(L"field", nullptr, 0), 1);
  EXPECT_EQ(rig.monitors.SearchConnectedUsers(L"bob", nullptr, 0), 0);  // its connection is gone

  EXPECT_EQ(rig.monitors.GetUserDeviceCalls(nullptr, 0), 3);
  SUserDeviceCallEntry calls[2];
  EXPECT_EQ(rig.monitors.GetUserDeviceCalls(calls, 0), 0);
  ASSERT_EQ(rig.monitors.GetUserDeviceCalls(calls, 2), 2);
  EXPECT_EQ(calls[0].m_iDeviceID, 4);
  EXPECT_EQ(calls[1].m_iDeviceID, 9);
  EXPECT_EQ(calls[1].m_wsUserName, L"Ann Field");
}

TEST(MonitorRegistry, TheHubCountsItsMonitorsAndSendsThemItsTexts) {
  vrxtest::CTestHubInstance hub;
  SPeer peer;
  EXPECT_EQ(hub->GetNumMonitorChannels(), 0);
  hub->SendMessageToMonitors("nothing to nobody", 0);
  CMonitorChannel* pMonitor = vrxtest::NewMonitorChannel(peer.Get());
  hub->GetMonitorChannels()->AcceptNewMonitorChannel(pMonitor);
  EXPECT_EQ(hub->GetNumMonitorChannels(), 1);
  hub->SendMessageToMonitors(vrxtest::Message("<vrx:MonitorCommand vrx:Type=\"2\"/>"), 0);
  EXPECT_NE(peer.Sent().find("vrx:MonitorCommand"), std::string::npos);
  hub->GetMonitorChannels()->LoseAllMonitors();
  pMonitor->Release();
}

}  // namespace

namespace {

// A stream's peer targets found in one walk: in the targets' order whatever
// order their IDs are in, up to the peer count, other kinds of target
// skipped, and the IDs of monitors that are gone (or never were) apart.
TEST(MonitorRegistry, AStreamsPeerTargetsAreFoundInTheirOrderAndTheGoneOnesApart) {
  SPeer fourth(true, "10.0.0.4");  // outlives the registry's monitors
  SMonitorsRig rig;
  // A fourth monitor, then the second one lost: the registry has a gap.
  CMonitorChannel* pFourth = vrxtest::NewMonitorChannel(fourth.Get());
  rig.vIDs.push_back(rig.monitors.AcceptNewMonitorChannel(pFourth));
  pFourth->Release();
  ASSERT_TRUE(rig.monitors.LoseMonitorChannel(nullptr, rig.vIDs[1]));
  const uint32_t a = rig.vIDs[0], gone = rig.vIDs[1], c = rig.vIDs[2], d = rig.vIDs[3];
  auto peer = [](uint32_t dwID) { return SStreamTarget{STT_MESSAGING_PEER, dwID}; };
  struct SCase {
    const char* szName;
    CStreamTargetsVector vTargets;
    int iPeerCount;
    std::vector<uint32_t> vFound;
    std::vector<uint32_t> vMissing;
  };
  const SCase vCases[] = {
      {"in rising order", {peer(a), peer(c), peer(d)}, 3, {a, c, d}, {}},
      {"in falling order", {peer(d), peer(c), peer(a)}, 3, {d, c, a}, {}},
      {"one twice", {peer(c), peer(c)}, 2, {c, c}, {}},
      {"a lost monitor and an unknown ID", {peer(a), peer(gone), peer(d), peer(999)}, 4, {a, d}, {gone, 999}},
      {"other kinds skipped", {{STT_GUEST_MONITOR, a}, peer(c), {STT_UNDEFINED, 0}, peer(d)}, 2, {c, d}, {}},
      {"up to the peer count", {peer(a), peer(c), peer(d)}, 2, {a, c}, {}},
      {"no peers", {{STT_GUEST_MONITOR, a}}, 0, {}, {}},
  };
  for (const SCase& k : vCases) {
    SCOPED_TRACE(k.szName);
    std::vector<CStickyPtr<CMonitorChannel>> vChannels;
    std::vector<uint32_t> vMissing;
    rig.monitors.FindPeerChannels(k.vTargets, k.iPeerCount, vChannels, vMissing);
    std::vector<uint32_t> vFound;
    for (const auto& pChannel : vChannels) vFound.push_back(pChannel->GetMonitorChannelID());
    EXPECT_EQ(k.vFound, vFound);
    EXPECT_EQ(k.vMissing, vMissing);
  }
  // Each found channel is the registry's, referenced for the caller.
  CStickyScope scope;
  std::vector<CStickyPtr<CMonitorChannel>> vChannels;
  std::vector<uint32_t> vMissing;
  rig.monitors.FindPeerChannels({peer(d)}, 1, vChannels, vMissing);
  ASSERT_EQ(1u, vChannels.size());
  EXPECT_EQ(rig.monitors.FindMonitorChannel(d, scope), vChannels[0].Get());
  EXPECT_EQ(nullptr, rig.monitors.FindMonitorChannel(gone, scope));
  EXPECT_EQ(3, rig.monitors.GetCount());
}

}  // namespace
