// Monitor identification and access levels through a real hub: logins and
// logouts on accepted and opened connections, the levels of opened,
// accepted and unidentified connections with unlisted users allowed or
// not, feature and command permissions, and this unit's own level towards
// local and remote devices.

#include <gtest/gtest.h>

#include "messaging/hub/DeviceFeatureLevels.h"
#include "messaging/hub/MonitorChannel.h"
#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"

namespace {

using vrxtest::CTestCaptureDevice;
using vrxtest::CTestHubInstance;
using vrxtest::SPeer;

// The fixture makes 11 and 5 known to the hub. Device 6 is registered nowhere, so the tests use it
// as the device the hub knows nothing about.
constexpr int LOCAL_DEVICE = 11;
constexpr int REMOTE_DEVICE = 5;
constexpr int OTHER_DEVICE = 6;

CMonitorIdentification User(const std::wstring& wsName, const std::wstring& wsPassword) {
  CMonitorIdentification identification;
  identification.m_wsUserName = wsName;
  identification.m_wsPassword = wsPassword;
  return identification;
}

// Searches again one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t CountOf(const std::string& sText, const std::string& sWhat) {
  size_t uCount = 0;
  for (size_t i = sText.find(sWhat); i != std::string::npos; i = sText.find(sWhat, i + 1)) ++uCount;
  return uCount;
}

// A hub with a local device, a remote device reached over one peer, and
// the users "ann" (Active), "max" (Advanced), "root" (Administrative) and "eve" (Passive on
// the remote device only, Forbidden elsewhere).
class HubIdentificationTest : public ::testing::Test {
 protected:
  // Fills the permission tables, then gives the hub one local device and one remote device. A
  // constructor cannot use the ASSERT macros, which return from the function, so a failed set-up
  // step is reported with EXPECT_TRUE and the test body still runs.
  HubIdentificationTest() {
    CAccessPermissionTables& tables = Tables();
    tables.SetDefaultPermissions();
    // This is the level an accepted connection without a login gets once unlisted users are
    // allowed; while they are refused it gets Forbidden. The "unidentified" rows of the level
    // table depend on this value.
    tables.SetDefaultDeviceAccessLevel(DAL_AWARE);
    AddUser(tables, L"ann", L"annpw", DAL_ACTIVE);
    AddUser(tables, L"root", L"rootpw", DAL_ADMINISTRATIVE);
    AddUser(tables, L"max", L"maxpw", DAL_ADVANCED);
    AddUser(tables, L"eve", L"evepw", DAL_FORBIDDEN);
    tables.Change([&](CAccessPermissionTables::STables& lists) {
      // A row for one device wins over the user's general level: "eve" gets Passive for device 5
      // and stays at Forbidden for device 11.
      lists.m_vUserDeviceAccessPermissionsTable.push_back({L"eve", REMOTE_DEVICE, DAL_PASSIVE});
    });
    m_pLocal.Reset(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(LOCAL_DEVICE, L"Front"));
    SetLocalChannels();
    m_hub->RegisterCaptureDeviceHandler(m_pLocal.Get());
    CCaptureDeviceChannel* pDevice = vrxtest::NewDeviceChannel(REMOTE_DEVICE);
    bool bNewContext = false;
    bool bNewDevice = false;
    // Ties the remote device to m_deviceLink. This is what later lets that connection, and neither
    // of the other two, speak for device 5.
    pDevice->AddConnectionContext(m_deviceLink.Get());
    EXPECT_TRUE(m_hub->GetCaptureDeviceChannels()->AcceptNewCaptureDeviceChannel(
        pDevice, m_deviceLink.Get(), bNewContext, bNewDevice));
    // Gives up the reference held here. The hub's channel map still finds the device afterwards,
    // as the FindChannel calls in later tests show.
    pDevice->Release();
  }
  // Runs before any member is destroyed. The connections let go of their monitor channels first,
  // then the hub drops its monitors and devices, so neither side still refers to the other when
  // the peers and the hub go away.
  ~HubIdentificationTest() override {
    for (SPeer* pPeer : {&m_accepted, &m_opened, &m_deviceLink}) (*pPeer)->SetMonitorChannel(nullptr);
    m_hub->GetMonitorChannels()->LoseAllMonitors();
    m_hub->GetCaptureDeviceChannels()->LoseAllDevices();
  }

  // A user needs a row in two tables: one holds the password, the other the general level. Rows
  // for a single device, such as the one for "eve", are added separately.
  static void AddUser(CAccessPermissionTables& tables, const std::wstring& wsName,
                      const std::wstring& wsPassword, EDeviceAccessLevel eLevel) {
    tables.Change([&](CAccessPermissionTables::STables& lists) {
      lists.m_vUserPasswordTable.push_back({wsName, wsPassword, L""});
    });
    tables.Change([&](CAccessPermissionTables::STables& lists) {
      lists.m_vDefaultUserAccessPermissionsTable.push_back({wsName, eLevel});
    });
  }
  // The values differ on purpose from what the channel attributes test sends, which is the name
  // "Renamed" and enable false. For video both the name and the flag show whether the old values
  // were kept; for audio the flag is false either way, so the name alone tells.
  void SetLocalChannels() {
    CCaptureDeviceStatus& status = m_pLocal->m_Status;
    status.m_vVideoChannels.resize(1);
    status.m_vVideoChannels[0].m_wsName = L"Road";
    status.m_vVideoChannels[0].m_bEnabled = true;
    status.m_vAudioChannels.resize(1);
    status.m_vAudioChannels[0].m_wsName = L"Cabin";
    status.m_vAudioChannels[0].m_bEnabled = false;
  }
  CAccessPermissionTables& Tables() { return *m_hub->GetAccessPermissionTables(); }
  // The scope holds the channel, so the returned pointer may be used no longer than the scope
  // lives. The result is null while the connection has no monitor channel.
  CMonitorChannel* ChannelOf(SPeer& peer, CStickyScope& scope) {
    return dynamic_cast<CMonitorChannel*>(peer->GetMonitorChannel(scope));
  }
  // Returns the hub's answer: 1 for an accepted login or a logout that took effect, 0 for a
  // refusal or a logout with nobody logged in.
  int Identify(SPeer& peer, const std::wstring& wsName, const std::wstring& wsPassword) {
    return m_hub->HandleMonitorIdentification(peer.Get(), User(wsName, wsPassword), true);
  }

  // Declared first and therefore destroyed last, so the hub outlives the local device and the
  // three peers below.
  CTestHubInstance m_hub;
  CStickyPtr<CTestCaptureDevice> m_pLocal;
  // The first argument says whether the connection was accepted (true) or opened by this unit
  // (false), which decides how far it is trusted. The addresses differ because refused logins are
  // counted by address.
  SPeer m_accepted{true, "10.0.0.1"};
  SPeer m_opened{false, "10.0.0.2"};
  SPeer m_deviceLink{true, "10.0.0.3"};
};

// The direction of the connection decides here, not the login: an unlisted name with a wrong
// password still gives 1, a channel with a nonzero ID and no rejection in the log.
TEST_F(HubIdentificationTest, AConnectionThisUnitOpenedIsTrustedAndGetsItsMonitorID) {
  m_opened.hub.m_bPrepareMessages = true;
  EXPECT_EQ(1, Identify(m_opened, L"nobody", L"wrong"));
  CStickyScope scope;
  CMonitorChannel* pChannel = ChannelOf(m_opened, scope);
  ASSERT_NE(nullptr, pChannel);
  EXPECT_NE(0u, pChannel->GetMonitorChannelID());
  EXPECT_EQ(1u, CountOf(m_opened.Sent(), "<vrx:MonitorID>"));
  EXPECT_EQ(1, m_hub.Logger().Count("Remote monitor accepted locally"));
  EXPECT_EQ(0, m_hub.Logger().Count("User Rejection (internal permissions)"));
}

// The repeated login of "ann" adds nothing and "root" joins the same channel, so three accepted
// logins leave two users, one channel and one MonitorID message.
TEST_F(HubIdentificationTest, UsersJoinOneChannelOnceWithASingleMonitorID) {
  m_accepted.hub.m_bPrepareMessages = true;
  EXPECT_EQ(1, Identify(m_accepted, L"ann", L"annpw"));
  EXPECT_EQ(1, Identify(m_accepted, L"ann", L"annpw"));
  EXPECT_EQ(1, Identify(m_accepted, L"root", L"rootpw"));
  CStickyScope scope;
  CMonitorChannel* pChannel = ChannelOf(m_accepted, scope);
  ASSERT_NE(nullptr, pChannel);
  EXPECT_EQ(2, pChannel->GetRemoteIdentificationsCount());
  EXPECT_EQ(1u, CountOf(m_accepted.Sent(), "<vrx:MonitorID>"));
  EXPECT_EQ(1, m_hub->GetNumMonitorChannels());
  // The highest of the users decides.
  EXPECT_EQ(DAL_ADMINISTRATIVE, m_hub->GetDeviceAccessLevel(m_accepted.Get(), LOCAL_DEVICE));
}

// Device media goes only to a connection with a monitor channel: it takes
// it from the identification that makes the channel until the monitor ends.
TEST_F(HubIdentificationTest, AMonitorsConnectionTakesDeviceMediaWhileItHasItsChannel) {
  // Switched off beforehand, so that a true result further down can come from the identification
  // alone.
  for (SPeer* pPeer : {&m_accepted, &m_opened}) (*pPeer)->SetAcceptsDeviceMedia(false);
  EXPECT_EQ(0, Identify(m_accepted, L"nobody", L"wrong"));
  EXPECT_FALSE(m_accepted->IsAvailableForDeviceDatagrams());
  EXPECT_EQ(1, Identify(m_accepted, L"ann", L"annpw"));
  EXPECT_EQ(1, Identify(m_opened, L"nobody", L"wrong"));
  EXPECT_TRUE(m_accepted->IsAvailableForDeviceDatagrams());
  EXPECT_TRUE(m_opened->IsAvailableForDeviceDatagrams());
  // Ending one monitor must take the media from its own connection and leave the opened one as it
  // was.
  m_hub->HandleMonitorsConnectionTermination(m_accepted.Get());
  EXPECT_FALSE(m_accepted->IsAvailableForDeviceDatagrams());
  EXPECT_TRUE(m_opened->IsAvailableForDeviceDatagrams());
}

TEST_F(HubIdentificationTest, ARejectedOwnFormatPeerGetsNothingAndStaysUnidentified) {
  // Set as in the tests that do expect a MonitorID, so the empty Sent() below is due to the
  // refusal and not to a different set-up.
  m_accepted.hub.m_bPrepareMessages = true;
  EXPECT_EQ(0, Identify(m_accepted, L"ann", L"not-her-password"));
  EXPECT_EQ(0, Identify(m_accepted, L"stranger", L"x"));  // unlisted users are refused
  CStickyScope scope;
  EXPECT_EQ(nullptr, ChannelOf(m_accepted, scope));
  EXPECT_TRUE(m_accepted.Sent().empty());
  auto vRejections = m_hub.Logger().Find("User Rejection (internal permissions)");
  ASSERT_EQ(2u, vRejections.size());
  EXPECT_EQ("ann", vRejections[0].Param("User Name"));
  EXPECT_EQ(0, m_hub->GetNumMonitorChannels());
}

// Follows the same logout message through three states: without a channel it returns 0 and makes
// none, with "ann" logged in it removes her and sets the mark, and a repeat returns 0 and clears
// the mark.
TEST_F(HubIdentificationTest, TheLogoutWordLogsOutThenOnlyClearsTheMark) {
  const std::wstring wsWord = m_hub->GetLogoutMarkerWord();
  ASSERT_EQ(8u, wsWord.size());
  // Nothing to log out of yet.
  EXPECT_EQ(0, Identify(m_accepted, L"logout", wsWord));
  CStickyScope none;
  EXPECT_EQ(nullptr, ChannelOf(m_accepted, none));

  ASSERT_EQ(1, Identify(m_accepted, L"ann", L"annpw"));
  // Stays in scope to the end of the test, so the channel is kept alive and comparing its address
  // with the one found after the next login is meaningful.
  CStickyScope scope;
  CMonitorChannel* pChannel = ChannelOf(m_accepted, scope);
  ASSERT_NE(nullptr, pChannel);
  EXPECT_EQ(1, Identify(m_accepted, L"logout", wsWord));
  EXPECT_TRUE(pChannel->IsLoggedOut());
  EXPECT_EQ(0, pChannel->GetRemoteIdentificationsCount());
  // With no user left the connection falls back to the level of an unidentified one, which is
  // Forbidden as long as unlisted users are refused.
  EXPECT_EQ(DAL_FORBIDDEN, m_hub->GetDeviceAccessLevel(m_accepted.Get(), LOCAL_DEVICE));
  EXPECT_EQ(0, Identify(m_accepted, L"logout", wsWord));
  EXPECT_FALSE(pChannel->IsLoggedOut());
  // A later login reuses the channel.
  EXPECT_EQ(1, Identify(m_accepted, L"root", L"rootpw"));
  CStickyScope again;
  EXPECT_EQ(pChannel, ChannelOf(m_accepted, again));
  EXPECT_EQ(0, m_hub.Logger().Count("User Rejection (internal permissions)"));
}

// Changing the word takes effect at once. The old one then goes through the ordinary password
// check and leaves one rejection in the log, whereas a real logout leaves none.
TEST_F(HubIdentificationTest, TheLogoutWordIsASettingNotACredential) {
  const std::wstring wsOld = m_hub->GetLogoutMarkerWord();
  m_hub->SetLogoutMarkerWord(L"goodnite");
  // Somebody has to be logged in, because a logout returns 1 only when there is a user to remove.
  ASSERT_EQ(1, Identify(m_accepted, L"ann", L"annpw"));
  // The old word is now an ordinary, wrong password of an unlisted user.
  EXPECT_EQ(0, Identify(m_accepted, L"logout", wsOld));
  EXPECT_EQ(1, m_hub.Logger().Count("User Rejection (internal permissions)"));
  EXPECT_EQ(1, Identify(m_accepted, L"logout", L"goodnite"));
}

// Sends the login as XML text through the message handler instead of calling the identification
// directly. The handler's outcome is read from the connection: it must now have a channel that
// lists "ann".
TEST_F(HubIdentificationTest, ThePeerOfTheMessageIdentifiesThroughTheDispatch) {
  std::string sText;
  CMonitorIdentification identification = User(L"ann", L"annpw");
  ASSERT_TRUE(m_hub->CreateXMLMessageString(identification, sText));
  vrxtest::SHandledMessage message(sText);
  m_hub->HandleMonitorIdentificationMessage(m_accepted.Get(), message.Get());
  CStickyScope scope;
  CMonitorChannel* pChannel = ChannelOf(m_accepted, scope);
  ASSERT_NE(nullptr, pChannel);
  EXPECT_TRUE(pChannel->FindUserByName(L"ann"));
}

// ---- Levels ----

struct SLevelCase {
  // Selects the set-up as well as the label: "opened" makes an opened connection, "unidentified"
  // an accepted one without a login, and "eve" and "ann" log in on an accepted one.
  const char* szWho;
  bool bAllowUnlisted;
  EDeviceAccessLevel eDefault;       // GetDefaultAccessLevel
  EDeviceAccessLevel eRemote;        // GetDeviceAccessLevel for the remote device
  bool bAdministrativeSufficient;    // IsDeviceAccessSufficient(remote, 8)
  bool bAwareSufficient;             // IsDeviceAccessSufficient(remote, 3)
};

// Unlisted users being allowed or not changes the result for the unidentified connection alone:
// Forbidden becomes Aware. An opened connection stays Administrative, and "eve" keeps Forbidden in
// general with Passive on the remote device, which is enough for Aware but not for Administrative.
TEST_F(HubIdentificationTest, LevelsOfOpenedAcceptedAndUnidentifiedConnections) {
  const SLevelCase aCases[] = {
      {"opened", false, DAL_ADMINISTRATIVE, DAL_ADMINISTRATIVE, true, true},
      {"opened", true, DAL_ADMINISTRATIVE, DAL_ADMINISTRATIVE, true, true},
      {"unidentified", false, DAL_FORBIDDEN, DAL_FORBIDDEN, false, false},
      {"unidentified", true, DAL_AWARE, DAL_AWARE, false, true},
      {"eve", false, DAL_FORBIDDEN, DAL_PASSIVE, false, true},
      {"eve", true, DAL_FORBIDDEN, DAL_PASSIVE, false, true},
      {"ann", false, DAL_ACTIVE, DAL_ACTIVE, false, true},
  };
  for (const SLevelCase& c : aCases) {
    SCOPED_TRACE(std::string(c.szWho) + (c.bAllowUnlisted ? " unlisted allowed" : " unlisted refused"));
    SPeer peer(std::string(c.szWho) != "opened", "10.0.1.1");
    Tables().SetAllowUnlistedUsers(c.bAllowUnlisted);
    if (std::string(c.szWho) == "eve") {
      ASSERT_EQ(1, Identify(peer, L"eve", L"evepw"));
    }
    if (std::string(c.szWho) == "ann") {
      ASSERT_EQ(1, Identify(peer, L"ann", L"annpw"));
    }
    EXPECT_EQ(c.eDefault, m_hub->GetDefaultAccessLevel(peer.Get()));
    EXPECT_EQ(c.eRemote, m_hub->GetDeviceAccessLevel(peer.Get(), REMOTE_DEVICE));
    EXPECT_EQ(c.bAdministrativeSufficient,
              m_hub->IsDeviceAccessSufficient(peer.Get(), REMOTE_DEVICE, DAL_ADMINISTRATIVE));
    EXPECT_EQ(c.bAwareSufficient, m_hub->IsDeviceAccessSufficient(peer.Get(), REMOTE_DEVICE, DAL_AWARE));
    // The peer dies at the end of this pass, long before the fixture's destructor, so it has to be
    // detached here. Dropping the monitors also keeps one case's users out of the next.
    peer->SetMonitorChannel(nullptr);
    m_hub->GetMonitorChannels()->LoseAllMonitors();
  }
}

// "ann" at Active may watch video but not view the log. The opened connection and a null context
// both pass for the log without any login.
TEST_F(HubIdentificationTest, FeaturesNeedTheirTableLevel) {
  ASSERT_EQ(1, Identify(m_accepted, L"ann", L"annpw"));  // Active
  EXPECT_TRUE(m_hub->VerifyFeatureContextPermissions(REMOTE_DEVICE, DF_WATCH_VIDEO, m_accepted.Get()));
  EXPECT_FALSE(m_hub->VerifyFeatureContextPermissions(REMOTE_DEVICE, DF_VIEW_LOG, m_accepted.Get()));
  EXPECT_FALSE(m_hub->VerifyFeatureContextPermissions(0, DF_NAMING, m_accepted.Get()));
  // A value no row holds needs nothing.
  EXPECT_TRUE(m_hub->VerifyFeatureContextPermissions(REMOTE_DEVICE, static_cast<EDeviceFeature>(99),
                                                     m_accepted.Get()));
  EXPECT_TRUE(m_hub->VerifyFeatureContextPermissions(REMOTE_DEVICE, DF_VIEW_LOG, m_opened.Get()));
  EXPECT_TRUE(m_hub->VerifyFeatureContextPermissions(REMOTE_DEVICE, DF_VIEW_LOG, nullptr));
}

// ---- Commands from monitors ----

SCaptureDeviceCommand Command(SCaptureDeviceCommand::ECommandType eType, int iDeviceID,
                              EMachineRole eRole = MR_UNDEFINED) {
  SCaptureDeviceCommand command;
  command.m_eType = eType;
  command.m_iDeviceID = iDeviceID;
  command.m_eMachineRole = eRole;
  return command;
}

// The sender states the role itself, so it must not be enough on an accepted connection: "eve" is
// refused the restart despite MR_SERVER, while the same command passes on the opened connection.
TEST_F(HubIdentificationTest, AServerRoleCountsOnlyOnAConnectionThisUnitOpened) {
  // "eve" holds Forbidden for the local device.
  ASSERT_EQ(1, Identify(m_accepted, L"eve", L"evepw"));
  SCaptureDeviceCommand reset = Command(SCaptureDeviceCommand::CMD_RESTART_MACHINE, LOCAL_DEVICE, MR_SERVER);
  // Makes sure the command really counts as one for a server. Otherwise the refusal below would
  // say nothing about the role.
  ASSERT_TRUE(reset.IsServerIndexed());
  EXPECT_FALSE(m_hub->ApplyCommandContextPermissions(reset, m_accepted.Get()));
  auto vRejections = m_hub.Logger().Find("Command Rejection (internal permissions)");
  ASSERT_EQ(1u, vRejections.size());
  EXPECT_NE("<none>", vRejections[0].Param("Command"));
  EXPECT_TRUE(m_hub->ApplyCommandContextPermissions(reset, m_opened.Get()));

  // "Start Recording" is checked whatever the role, also as a server's.
  SCaptureDeviceCommand record =
      Command(SCaptureDeviceCommand::CMD_START_RECORDING, LOCAL_DEVICE, MR_SERVER);
  // With the same MR_SERVER role this command is not server-indexed, so the level for device 11
  // decides, and that is Forbidden for "eve".
  EXPECT_FALSE(record.IsServerIndexed());
  EXPECT_FALSE(m_hub->ApplyCommandContextPermissions(record, m_accepted.Get()));
}

// The permission check may edit the command it is given. For "max" on video channel 0, "Renamed"
// and false come back as "Road" and true, and the command is still permitted. For "root" it passes
// unchanged, and for "ann" it is refused and left as it was.
TEST_F(HubIdentificationTest, SetChannelAttributesBelowAdministrativeKeepsNameAndEnableFlag) {
  struct SCase {
    const wchar_t* wszUser;
    const wchar_t* wszPassword;
    ESourceChannelType eType;
    bool bPermitted;
    const wchar_t* wszExpectedName;
    bool bExpectedEnable;
  } aCases[] = {
      {L"max", L"maxpw", SCT_VIDEO, true, L"Road", true},
      {L"max", L"maxpw", SCT_AUDIO, true, L"Cabin", false},
      {L"root", L"rootpw", SCT_VIDEO, true, L"Renamed", false},
      {L"max", L"maxpw", SCT_SERIAL_PORT, true, L"Renamed", false},  // no such channel kind here
      {L"ann", L"annpw", SCT_VIDEO, false, L"Renamed", false},       // below the command's level
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.eType)));
    SPeer peer(true, "10.0.2.1");
    ASSERT_EQ(1, Identify(peer, c.wszUser, c.wszPassword));
    SCaptureDeviceCommand command = Command(SCaptureDeviceCommand::CMD_SET_CHANNEL_ATTRIBUTES, LOCAL_DEVICE);
    command.m_eMediaType = c.eType;
    command.m_iIndex = 0;
    command.m_wsName = L"Renamed";
    command.m_bEnable = false;
    // A field the check has no reason to touch: it must still be 12 in every case, whether the
    // command was edited, passed or refused.
    command.m_iFrameRate = 12;
    EXPECT_EQ(c.bPermitted, m_hub->ApplyCommandContextPermissions(command, peer.Get()));
    EXPECT_EQ(c.wszExpectedName, command.m_wsName);
    EXPECT_EQ(c.bExpectedEnable, command.m_bEnable);
    EXPECT_EQ(12, command.m_iFrameRate);
    // As in the level test, the peer lives for one pass only and must be detached before it goes,
    // with its monitor dropped from the hub.
    peer->SetMonitorChannel(nullptr);
    m_hub->GetMonitorChannels()->LoseAllMonitors();
  }
}

// ---- This unit's own permissions ----

TEST_F(HubIdentificationTest, ThisUnitsLevelTowardsLocalRemoteAndUnknownDevices) {
  EXPECT_EQ(DAL_ADMINISTRATIVE, m_hub->GetDeviceAccessLevel(LOCAL_DEVICE));
  EXPECT_EQ(DAL_ADMINISTRATIVE, m_hub->GetDeviceAccessLevel(REMOTE_DEVICE));
  EXPECT_EQ(DAL_FORBIDDEN, m_hub->GetDeviceAccessLevel(OTHER_DEVICE));
  EXPECT_FALSE(m_hub->IsDeviceAccessLevelSufficient(OTHER_DEVICE, DAL_SEARCHABLE));

  CStickyScope scope;
  CCaptureDeviceChannel* pDevice = m_hub->GetCaptureDeviceChannels()->FindChannel(REMOTE_DEVICE, scope);
  ASSERT_NE(nullptr, pDevice);
  // The level of a remote device is kept on its channel, so lowering it there changes the hub's
  // answers at once: Passive is met, Active no longer.
  pDevice->SetAccessLevel(DAL_PASSIVE);
  EXPECT_TRUE(m_hub->IsDeviceAccessLevelSufficient(REMOTE_DEVICE, DAL_PASSIVE));
  EXPECT_FALSE(m_hub->IsDeviceAccessLevelSufficient(REMOTE_DEVICE, DAL_ACTIVE));
}

// Restarting needs Administrative. It passes for the known devices 5 and 11 and fails for the
// unknown device 6, unless the role is MR_LOCAL, in which case the device ID does not stand in the
// way.
TEST_F(HubIdentificationTest, ThisUnitsCommandsFollowRoleLocalityFeaturesAndLevel) {
  SCaptureDeviceCommand reset = Command(SCaptureDeviceCommand::CMD_RESTART_MACHINE, REMOTE_DEVICE);
  ASSERT_EQ(DAL_ADMINISTRATIVE, reset.GetRequiredAccessLevelForCommand());
  EXPECT_TRUE(m_hub->TestDeviceCommandPermission(reset));
  EXPECT_FALSE(m_hub->TestDeviceCommandPermission(
      Command(SCaptureDeviceCommand::CMD_RESTART_MACHINE, OTHER_DEVICE)));
  EXPECT_TRUE(m_hub->TestDeviceCommandPermission(
      Command(SCaptureDeviceCommand::CMD_RESTART_MACHINE, OTHER_DEVICE, MR_LOCAL)));
  EXPECT_TRUE(m_hub->TestDeviceCommandPermission(
      Command(SCaptureDeviceCommand::CMD_RESTART_MACHINE, LOCAL_DEVICE)));

  CStickyScope scope;
  CCaptureDeviceChannel* pDevice = m_hub->GetCaptureDeviceChannels()->FindChannel(REMOTE_DEVICE, scope);
  ASSERT_NE(nullptr, pDevice);
  // Active is below the Administrative the command needs, so it is now refused. The level stays
  // like this to the end, so the final success can come only from the feature added afterwards.
  pDevice->SetAccessLevel(DAL_ACTIVE);
  EXPECT_FALSE(m_hub->TestDeviceCommandPermission(reset));
  // Announced features decide over the level.
  pDevice->AddDeviceAllowedFeature(reset.GetRequiredFeature());
  EXPECT_TRUE(m_hub->TestDeviceCommandPermission(reset));
}

// Device 5 is vouched for by the connection its channel was given in the fixture. For the local
// device no connection is accepted, not even the one this unit opened.
TEST_F(HubIdentificationTest, OnlyARemoteDevicesOwnConnectionSpeaksForIt) {
  EXPECT_TRUE(m_hub->VerifyContextForDevice(REMOTE_DEVICE, m_deviceLink.Get()));
  EXPECT_FALSE(m_hub->VerifyContextForDevice(REMOTE_DEVICE, m_accepted.Get()));
  for (SPeer* pPeer : {&m_accepted, &m_opened, &m_deviceLink})
    EXPECT_FALSE(m_hub->VerifyContextForDevice(LOCAL_DEVICE, pPeer->Get()));
}

TEST(RealTimeViewers, OnlyAngleAndGraphAreDiagnostic) {
  // Starts below zero to try a value outside the named types as well; the number streamed at the
  // end tells which one failed.
  for (int i = -1; i <= 5; ++i) {
    const auto eType = static_cast<ERealTimeViewerType>(i);
    EXPECT_EQ(i == RTVT_ANGLE || i == RTVT_2D_GRAPH, IsDiagnosticViewerType(eType)) << i;
  }
  EXPECT_STREQ(L"2D Graph", GetRealTimeViewerTypeText(RTVT_2D_GRAPH));
  EXPECT_STREQ(L"Undefined", GetRealTimeViewerTypeText(static_cast<ERealTimeViewerType>(9)));
}

}  // namespace

namespace {

// Guessing passwords: from the tenth refusal in a minute an address is
// refused without a check (the right password included); other addresses
// are not affected.
TEST_F(HubIdentificationTest, AnAddressThatGuessedTenTimesIsRefusedUnchecked) {
  for (int i = 0; i < 10; ++i) EXPECT_EQ(0, Identify(m_accepted, L"ann", L"guess" + std::to_wstring(i)));
  EXPECT_TRUE(m_hub->IsIdentificationBlocked("10.0.0.1"));
  EXPECT_EQ(0, Identify(m_accepted, L"ann", L"annpw"));
  EXPECT_FALSE(m_hub->IsIdentificationBlocked("10.0.0.3"));
  EXPECT_EQ(1, Identify(m_deviceLink, L"ann", L"annpw"));
}

}  // namespace
