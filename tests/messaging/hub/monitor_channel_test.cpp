// A monitor channel: its users, the levels it holds from the permission
// tables, the packets it cannot take, its users text, the feature-to-level
// table and its calls ended through the hub.

#include <gtest/gtest.h>

#include "messaging/hub/DeviceFeatureLevels.h"
#include "messaging/hub/MonitorChannel.h"
#include "support/core/transport_done_recorder.h"
#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"

namespace {

using vrxtest::SPeer;

// Identifications compare by name and password together: the tests below rely on a second entry
// with the same name and another password being kept beside the first.
CMonitorIdentification User(const std::wstring& wsName, const std::wstring& wsPassword) {
  CMonitorIdentification identification;
  identification.m_wsUserName = wsName;
  identification.m_wsPassword = wsPassword;
  return identification;
}

// Holds the reference that NewMonitorChannel hands out and gives it up at the end of the scope, so
// a test can still read a channel after a registry has let it go. A null context makes a monitor
// without a connection. Don't copy it: each copy would release the same reference again.
struct SMonitor {
  explicit SMonitor(CMessagingConnnectionContext* pContext) : p(vrxtest::NewMonitorChannel(pContext)) {}
  ~SMonitor() { p->Release(); }
  CMonitorChannel* operator->() const { return p; }
  CMonitorChannel* p;
};

TEST(MonitorChannelUsers, AnEqualIdentificationIsKeptOnceAndLogoutEmptiesTheList) {
  SMonitor monitor(nullptr);
  std::wstring wsName;
  EXPECT_FALSE(monitor->GetAnyUserName(wsName));
  monitor->AddIdentification(User(L"", L"x"));
  monitor->AddIdentification(User(L"ann", L"one"));
  monitor->AddIdentification(User(L"ann", L"one"));
  // Three calls, two entries: the nameless user counts as one, and the repeated ann/one adds
  // nothing.
  EXPECT_EQ(monitor->GetRemoteIdentificationsCount(), 2);
  monitor->AddIdentification(User(L"ann", L"two"));
  EXPECT_EQ(monitor->GetRemoteIdentificationsCount(), 3);
  ASSERT_TRUE(monitor->GetAnyUserName(wsName));
  EXPECT_EQ(wsName, L"ann");  // the first name that is not empty
  CMonitorIdentification significant;
  // Three entries are held here: the nameless one, ann/one and ann/two. Password "one" shows that
  // the nameless entry is passed over and that the earlier of the two named ones wins.
  ASSERT_TRUE(monitor->GetSignificantMonitorIdentification(significant));
  EXPECT_EQ(significant.m_wsPassword, L"one");
  EXPECT_TRUE(monitor->FindUserByName(L"ann"));
  EXPECT_FALSE(monitor->FindUserByName(L"Ann"));

  monitor->Logout();
  EXPECT_TRUE(monitor->IsLoggedOut());
  EXPECT_EQ(monitor->GetRemoteIdentificationsCount(), 0);
  // Logging out is not final: the next identification clears the logged-out state.
  monitor->AddIdentification(User(L"bob", L"b"));
  EXPECT_FALSE(monitor->IsLoggedOut());
}

TEST(MonitorChannelUsers, TheUsersTextListsTheNamedUsers) {
  // iNames is the return value expected from GetUsersLoggedInText, which counts the names written
  // to the text and not the entries held.
  struct SCase {
    std::vector<std::wstring> vNames;
    const char* szText;
    int iNames;
  };
  // The "not logged in" wording depends on the list being empty, not on the number of names. Two
  // nameless users therefore still read as logged in, with nothing between "as" and the full stop,
  // and count 0.
  const SCase cases[] = {
      {{}, "> You are not logged in.", 0},
      {{L"ann", L"", L"bob"}, "> You are logged in as ann, bob.", 2},
      {{L"", L""}, "> You are logged in as .", 0},
  };
  for (const SCase& c : cases) {
    SMonitor monitor(nullptr);
    // A different password for each entry keeps the two nameless users of the last case from
    // collapsing into one.
    int iPassword = 0;
    for (const std::wstring& wsName : c.vNames)
      monitor->AddIdentification(User(wsName, std::to_wstring(iPassword++)));
    // Starts with text of its own to show that the call appends to the string and does not replace
    // it.
    std::string sText = "> ";
    EXPECT_EQ(monitor->GetUsersLoggedInText(sText), c.iNames);
    EXPECT_EQ(sText, c.szText);
  }
}

// ---- Levels ----------------------------------------------------------------------------------

TEST(MonitorChannelAccess, AnUnidentifiedMonitorHoldsNoMoreThanTheTablesGiveUnlistedUsers) {
  CAccessPermissionTables tables;
  tables.SetDefaultPermissions();  // public level Administrative
  // Device 5 gets a default level of its own, below the public one. Device 9, used further down,
  // has no entry anywhere and so shows what the public level alone gives.
  CAccessPermissionTables::SDefaultDeviceAccessPermissionEntry entry;
  entry.m_iDeviceID = 5;
  entry.m_eLevel = DAL_AWARE;
  tables.Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vDefaultDeviceAccessPermissionsTable.push_back(entry);
  });
  // Ann's own entry for device 5 lifts her from the default Aware to Active.
  CAccessPermissionTables::SUserDeviceAccessPermissionEntry userEntry;
  userEntry.m_wsUserName = L"ann";
  userEntry.m_iDeviceID = 5;
  userEntry.m_eLevel = DAL_ACTIVE;
  tables.Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vUserDeviceAccessPermissionsTable.push_back(userEntry);
  });

  struct SCase {
    const char* szWhat;
    bool bAllowUnlisted;
    bool bIdentified;
    EDeviceAccessLevel eDevice5;  // GetDeviceAccessLevel for device 5
    bool bAware5;                 // sufficient for Aware on device 5
    bool bActive5;
    bool bForbidden9;             // sufficient for Forbidden on device 9
    bool bSearchable9;
  };
  // Forbidden as the required level is met in each row, even by a monitor that holds nothing. In
  // the second row the device's default applies: Aware is enough for Aware but not for Active. In
  // the third, ann is listed, so she gets her Active although unlisted users are refused.
  const SCase cases[] = {
      {"unlisted refused, nobody identified", false, false, DAL_FORBIDDEN, false, false, true, false},
      {"unlisted allowed, nobody identified", true, false, DAL_AWARE, true, false, true, true},
      {"a user identified", false, true, DAL_ACTIVE, true, true, true, true},
  };
  SPeer peer;  // accepted: the tables decide
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szWhat);
    // The tables are shared by the cases, so the flag is set anew for each, while the monitor is a
    // fresh one without users.
    tables.SetAllowUnlistedUsers(c.bAllowUnlisted);
    SMonitor monitor(peer.Get());
    if (c.bIdentified) monitor->AddIdentification(User(L"ann", L"pw"));
    EXPECT_EQ(monitor->GetDeviceAccessLevel(5, tables), c.eDevice5);
    EXPECT_EQ(monitor->IsDeviceAccessLevelSufficient(5, tables, DAL_AWARE), c.bAware5);
    EXPECT_EQ(monitor->IsDeviceAccessLevelSufficient(5, tables, DAL_ACTIVE), c.bActive5);
    EXPECT_EQ(monitor->IsDeviceAccessLevelSufficient(9, tables, DAL_FORBIDDEN), c.bForbidden9);
    EXPECT_EQ(monitor->IsDeviceAccessLevelSufficient(9, tables, DAL_SEARCHABLE), c.bSearchable9);
  }
  // Without users the default level is Forbidden; otherwise the best user's.
  SMonitor monitor(peer.Get());
  // Unlisted users are still refused here, as the last case left the flag.
  EXPECT_EQ(monitor->GetDefaultAccessLevel(tables), DAL_FORBIDDEN);
  monitor->AddIdentification(User(L"ann", L"pw"));
  // Ann's only entry is for device 5, so her default level is the public one, Administrative.
  EXPECT_EQ(monitor->GetDefaultAccessLevel(tables), DAL_ADMINISTRATIVE);
}

TEST(MonitorChannelAccess, AConnectionThisUnitOpenedIsGrantedEveryDevice) {
  CAccessPermissionTables tables;
  tables.SetDefaultPermissions();
  tables.SetAllowUnlistedUsers(false);
  // False makes this a connection opened from this side. With nobody identified and unlisted users
  // refused, an accepted connection got Forbidden for device 5 above, so the grant can come only
  // from the direction of the connection.
  SPeer opened(false);
  SMonitor monitor(opened.Get());
  EXPECT_TRUE(monitor->IsDeviceAccessLevelSufficient(5, tables, DAL_ADMINISTRATIVE));
}

TEST(DeviceFeatureLevels, EachFeatureRequiresItsLevelAndAnUnknownOneNothing) {
  // Features are given as plain numbers so that values outside the table can be tried too: 31
  // still has a level, while 32 and -1 fall through to Undefined.
  const std::pair<int, EDeviceAccessLevel> cases[] = {
      {0, DAL_UNDEFINED},     {1, DAL_PASSIVE},      {5, DAL_ADMINISTRATIVE},
      {13, DAL_ACTIVE},       {23, DAL_LOCATION_AWARE}, {24, DAL_AWARE},
      {29, DAL_ADMINISTRATIVE}, {31, DAL_PASSIVE},   {32, DAL_UNDEFINED},
      {-1, DAL_UNDEFINED}};
  for (auto [iFeature, eLevel] : cases)
    EXPECT_EQ(GetRequiredAccessLevelForDeviceFeature(static_cast<EDeviceFeature>(iFeature)), eLevel)
        << iFeature;
}

// ---- Sending ---------------------------------------------------------------------------------

TEST(MonitorChannelSending, APacketTheMonitorCannotTakeIsCountedAndCompletedAtOnce) {
  SPeer peer;
  peer->SetAcceptsDeviceMedia(false);
  // Two reasons for not taking a packet, with the same outcome expected: a connection that refuses
  // device media, and no connection at all.
  for (bool bWithContext : {true, false}) {
    SCOPED_TRACE(bWithContext);
    SMonitor monitor(bWithContext ? peer.Get() : nullptr);
    vrxtest::CRecordingTransportHandler done;
    SBinaryPacketFields packet;
    packet.m_pChainedTransportHandler = &done;
    // Set by hand as a sender would before handing the packet over: one transport is pending, and
    // the handler must hear of its end exactly once even though nothing is sent.
    packet.m_iOutstandingTransports = 1;
    EXPECT_FALSE(monitor->SendDevicePacketToMonitor(packet));
    EXPECT_EQ(monitor->GetUndeliveredDevicePackets(), 1);
    // An assertion that stops the test, since the next line reads the first record.
    ASSERT_EQ(done.Count(), 1);
    EXPECT_EQ(done.Done()[0].iBytes, 0);
    EXPECT_EQ(done.OnlyResult(), CMonitorChannel::UNDELIVERED_PACKET_RESULT);
  }
  EXPECT_TRUE(peer.Sent().empty());
}

TEST(MonitorChannelSending, AMessageGoesOverTheMonitorsConnection) {
  SPeer peer;
  SMonitor monitor(peer.Get());
  const std::string sText = vrxtest::Message("<vrx:MonitorCommand vrx:Type=\"2\"/>");
  EXPECT_TRUE(monitor->SendMessageToMonitor(sText.data(), static_cast<int>(sText.size()), 0));
  EXPECT_NE(peer.Sent().find("vrx:MonitorCommand"), std::string::npos);
  monitor->SetConnectionContext(nullptr);
  // Clearing the context drops the channel's reference, which leaves the one the peer itself
  // holds.
  EXPECT_EQ(peer.References(), 1);
  EXPECT_FALSE(monitor->SendMessageToMonitor(sText.data(), static_cast<int>(sText.size()), 0));
}

// ---- Calls -----------------------------------------------------------------------------------

TEST(MonitorChannelCalls, LosingTheMonitorEndsEachCallWithACallRequestThroughTheHub) {
  vrxtest::CTestHubInstance hub;
  CStickyPtr<vrxtest::CTestCaptureDevice> devices[2] = {
      CStickyPtr<vrxtest::CTestCaptureDevice>(new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(3, L"Three")),
      CStickyPtr<vrxtest::CTestCaptureDevice>(new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(4, L"Four"))};
  for (auto& p : devices) hub->GetCaptureDeviceHandlers().AddCaptureDeviceHandler(p.Get());
  SPeer peer;
  SMonitor quiet(peer.Get());
  SMonitor calling(peer.Get());
  calling->AddDeviceCall(4);
  calling->AddDeviceCall(3);
  // Device 4 is added twice on purpose: the calls are a set, so losing the monitor must still send
  // it a single command.
  calling->AddDeviceCall(4);
  CMonitorChannelsMap& monitors = *hub->GetMonitorChannels();
  const uint32_t dwQuiet = monitors.AcceptNewMonitorChannel(quiet.p);
  const uint32_t dwCalling = monitors.AcceptNewMonitorChannel(calling.p);

  EXPECT_TRUE(monitors.LoseMonitorChannel(hub.Get(), dwQuiet));
  for (auto& p : devices) EXPECT_TRUE(p->Commands().empty());
  // No monitor was given the ID 77, so there is nothing to lose and the call reports false.
  EXPECT_FALSE(monitors.LoseMonitorChannel(hub.Get(), 77));

  EXPECT_TRUE(monitors.LoseMonitorChannel(hub.Get(), dwCalling));
  for (auto& p : devices) {
    const std::vector<SCaptureDeviceCommand> vCommands = p->Commands();
    ASSERT_EQ(vCommands.size(), 1u);
    EXPECT_EQ(vCommands[0].m_eType, SCaptureDeviceCommand::CMD_CALL_REQUEST);
    EXPECT_FALSE(vCommands[0].m_bEnable);
    // The hub routes by device ID: device 3 sees only the end of its own call, and so does device
    // 4.
    EXPECT_EQ(vCommands[0].m_iDeviceID, p->m_Config.m_iDeviceID);
  }
  EXPECT_EQ(calling->GetDeviceCalls(), (std::set<int>{3, 4}));  // the set stays
  // The lost monitors let their connection go.
  CStickyScope scope;
  EXPECT_EQ(calling->GetConnectionContext(scope), nullptr);
  // The device pointers are declared after the hub and so go first at the end of the scope; the
  // hub's registrations are taken out before that.
  hub->UnregisterCaptureDevices();
}

}  // namespace
