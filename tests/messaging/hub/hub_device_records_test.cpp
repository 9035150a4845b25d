// Device record messages through a real hub: configurations admitted by
// the tables and stripped of passwords whichever side opened the
// connection, records and events taken only from a device's own
// connections and never for this unit's own device, this unit's records
// reaching only the monitors whose level for its device reaches them, the
// record queries, the events history and the stream statistics.

#include <gtest/gtest.h>

#include "messaging/hub/MonitorChannel.h"
#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"

namespace {

using vrxtest::CTestCaptureDevice;
using vrxtest::CTestHubInstance;
using vrxtest::CTestServicesFactory;
using vrxtest::SHandledMessage;
using vrxtest::SPeer;

// Several expectations spell these identifiers out, such as "11:27", "5:25" and DeviceID "6" for
// the device after the remote one, so changing a value here means changing those texts too.
constexpr int LOCAL_DEVICE = 11;
constexpr int REMOTE_DEVICE = 5;

bool Contains(const std::string& sText, const std::string& sWhat) {
  return sText.find(sWhat) != std::string::npos;
}

// Carries two secrets with recognizable values, so a test can search sent text for either of them
// and tell which one got through.
CCaptureDeviceConfiguration Config(int iDeviceID, const std::wstring& wsPassword) {
  CCaptureDeviceConfiguration config;
  config.m_iDeviceID = iDeviceID;
  config.m_wsDevicePassword = wsPassword;
  config.m_wsSMSCommandAuthCode = L"smscode42";
  return config;
}

// A hub with a local device 11, the device 5 listed with its password, and
// two monitors: "ann" (Active everywhere) and "eve" (Passive on device 5,
// Forbidden elsewhere), both introduced to both devices.
class HubDeviceRecordsTest : public ::testing::Test {
 protected:
  HubDeviceRecordsTest() {
    // Set before the hub is built, because the hub is handed the factory in its constructor.
    m_factory.m_bWithRecorders = true;
    m_hub.reset(new CTestHubInstance(nullptr, &m_factory));
    CAccessPermissionTables& tables = *Hub()->GetAccessPermissionTables();
    tables.Change([&](CAccessPermissionTables::STables& lists) {
      lists.m_vDevicePasswordTable.emplace_back();
    });
    // Fills the empty row appended just above, addressed as row 0. The password must match the
    // "devpw" that the tests present for the remote device.
    EXPECT_TRUE(tables.SetDeviceEntry(0, REMOTE_DEVICE, L"devpw"));
    tables.Change([&](CAccessPermissionTables::STables& lists) {
      lists.m_vDefaultUserAccessPermissionsTable.push_back({L"ann", DAL_ACTIVE});
    });
    tables.Change([&](CAccessPermissionTables::STables& lists) {
      lists.m_vDefaultUserAccessPermissionsTable.push_back({L"eve", DAL_FORBIDDEN});
    });
    tables.Change([&](CAccessPermissionTables::STables& lists) {
      // This row for one user and one device takes precedence over eve's Forbidden default, so she
      // reaches device 5 and no other device used here.
      lists.m_vUserDeviceAccessPermissionsTable.push_back({L"eve", REMOTE_DEVICE, DAL_PASSIVE});
    });
    m_pLocal.Reset(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(LOCAL_DEVICE, L"Front"));
    Hub()->RegisterCaptureDeviceHandler(m_pLocal.Get());
    AddMonitor(m_ann, L"ann");
    AddMonitor(m_eve, L"eve");
  }
  // The channels refer to the peers' connections, and the peers are declared after the hub, so
  // default destruction would remove them first. Dropping the channels and then the hub here ends
  // those references while the peers still exist. A test with a peer of its own must drop the
  // channels itself before that peer goes out of scope.
  ~HubDeviceRecordsTest() override {
    Hub()->GetMonitorChannels()->LoseAllMonitors();
    Hub()->GetCaptureDeviceChannels()->LoseAllDevices();
    m_hub.reset();
  }

  CMessagingProtocolManagement* Hub() { return m_hub->Get(); }
  vrxtest::CRecordingXMLLogger& Logger() { return m_hub->Logger(); }
  void AddMonitor(SPeer& peer, const std::wstring& wsUser) {
    peer.hub.m_bPrepareMessages = true;
    CMonitorChannel* pMonitor = vrxtest::NewMonitorChannel(peer.Get(), wsUser);
    Hub()->GetMonitorChannels()->AcceptNewMonitorChannel(pMonitor);
    // The map has accepted the channel by now, so the reference held here is given up.
    pMonitor->Release();
    // Marking both devices as introduced lets their records go straight to the monitor. Without it
    // the monitor would be owed an introduction, and Sent() would stay empty.
    peer.MarkIntroduced(LOCAL_DEVICE);
    peer.MarkIntroduced(REMOTE_DEVICE);
  }
  // The record as the peer sends it, handed to the hub's handler.
  template <class THandler>
  void Receive(SPeer& peer, IXMLAble& record, THandler handler) {
    std::string sText;
    // A failed ASSERT leaves this helper but not the calling test, which then goes on without the
    // message having been handled.
    ASSERT_TRUE(Hub()->CreateXMLMessageString(record, sText));
    SHandledMessage message(sText);
    (Hub()->*handler)(peer.Get(), message.Get());
  }
  // A configuration as a device presents it, its password and SMS command
  // code included.
  void ReceiveConfig(SPeer& peer, int iDeviceID, const std::wstring& wsPassword) {
    CCaptureDeviceConfiguration config = Config(iDeviceID, wsPassword);
    CEasyXML document;
    CEasyXMLNode xnRoot;
    Hub()->CreateXMLMessage(document, xnRoot);
    // The minimal configuration is written into a message by hand rather than through Receive,
    // since this form carries the password and the SMS command code.
    ASSERT_TRUE(config.ToMinConfigXML(xnRoot));
    std::string sText;
    ASSERT_TRUE(document.GetXML(sText));
    // Proves that the secret really is in the incoming text; otherwise the later checks that it is
    // absent from stored and forwarded data would pass without testing anything.
    ASSERT_TRUE(Contains(sText, "smscode42"));
    SHandledMessage message(sText);
    Hub()->HandleCaptureDeviceConfigMessage(peer.Get(), message.Get());
  }
  // Events that reached the streaming map, written as "device:type", oldest first.
  std::vector<std::string> Streamed() { return m_factory.Streams().Events(); }

  CTestServicesFactory m_factory;  // outlives the hub
  std::unique_ptr<CTestHubInstance> m_hub;
  CStickyPtr<CTestCaptureDevice> m_pLocal;
  // The flag is true for a connection that was accepted and false for one that this unit opened,
  // which decides whether the device's records may be passed on without sharing.
  SPeer m_ann{true, "10.0.0.1"};
  SPeer m_eve{true, "10.0.0.2"};
  SPeer m_device{true, "10.0.0.5"};
  SPeer m_server{false, "10.0.0.9"};  // a server this unit connected to
};

// ---- Configurations ----

TEST_F(HubDeviceRecordsTest, PasswordsAreClearedOnEitherSideAndTheForwardedTextIsTheRecord) {
  struct SCase {
    bool bOpened;
    bool bShare;
    bool bForwarded;
  } aCases[] = {{false, false, true}, {true, false, false}, {true, true, true}};
  // A configuration from an accepted connection is forwarded with sharing off; one from an opened
  // connection needs sharing on. Clearing the secrets does not depend on either flag.
  for (const SCase& c : aCases) {
    SCOPED_TRACE(std::string(c.bOpened ? "opened" : "accepted") + (c.bShare ? " shared" : ""));
    Hub()->GetCaptureDeviceChannels()->LoseAllDevices();
    Hub()->SetShareDevicesAmongServers(c.bShare);
    SPeer peer(!c.bOpened, "10.0.3.1");
    // Sent() accumulates over the whole test, so the text is cut at its earlier length to see just
    // what this case added.
    const size_t uAnnBefore = m_ann.Sent().size();
    ReceiveConfig(peer, REMOTE_DEVICE, L"devpw");

    CCaptureDeviceConfiguration stored;
    ASSERT_TRUE(Hub()->GetDeviceConfig(REMOTE_DEVICE, stored));
    EXPECT_TRUE(stored.m_wsDevicePassword.empty());
    EXPECT_TRUE(stored.m_wsSMSCommandAuthCode.empty());
    const std::string sForwarded = m_ann.Sent().substr(uAnnBefore);
    EXPECT_EQ(c.bForwarded, Contains(sForwarded, "vrx:CaptureDeviceConfig"));
    EXPECT_FALSE(Contains(sForwarded, "devpw"));
    EXPECT_FALSE(Contains(sForwarded, "smscode42"));
    EXPECT_FALSE(Contains(m_eve.Sent(), "devpw"));
    // The peer lives only for this pass of the loop, so the device channels must let go of its
    // connection before it is destroyed.
    Hub()->GetCaptureDeviceChannels()->LoseAllDevices();
  }
  EXPECT_EQ(0, Logger().Count("Device Rejection (internal permissions)"));
}

// Covers the identifier check, the protection of this unit's own device, the password check and
// the refusal of a device that is not in the table. Each refusal must leave its own log line, no
// registered device and no text for ann.
TEST_F(HubDeviceRecordsTest, RefusedConfigurationsLeaveTheRegistryAlone) {
  struct SCase {
    int iDeviceID;
    const wchar_t* wszPassword;
    const char* szLog;
  } aCases[] = {
      {0, L"devpw", "Invalid device identifier"},
      {-3, L"devpw", "Invalid device identifier"},
      {LOCAL_DEVICE, L"devpw", "Handling config for a local device"},
      {REMOTE_DEVICE, L"wrong", "Device Rejection (internal permissions)"},
      {7, L"", "Device Rejection (internal permissions)"},  // unlisted devices refused
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.iDeviceID);
    // Cases share log texts, so the count is compared with its value before the call: "Invalid
    // device identifier" goes from 0 to 1 for device 0 and from 1 to 2 for device -3.
    const int iBefore = Logger().Count(c.szLog);
    ReceiveConfig(m_device, c.iDeviceID, c.wszPassword);
    EXPECT_EQ(iBefore + 1, Logger().Count(c.szLog));
    EXPECT_EQ(0, Hub()->GetCaptureDeviceChannels()->GetCount());
    EXPECT_FALSE(Contains(m_ann.Sent(), "vrx:CaptureDeviceConfig"));
  }
  // The local device kept its own configuration.
  EXPECT_TRUE(m_pLocal->m_Config.m_wsSMSCommandAuthCode.empty());
}

TEST_F(HubDeviceRecordsTest, ASecondConnectionJoinsTheDeviceWithoutASecondConnectedEvent) {
  ReceiveConfig(m_device, REMOTE_DEVICE, L"devpw");
  SPeer second(true, "10.0.0.6");
  ReceiveConfig(second, REMOTE_DEVICE, L"devpw");
  EXPECT_EQ(2, Hub()->GetNumDeviceConnections(REMOTE_DEVICE));
  // Two connections yield two "Found Capture Device" log lines but a single streamed event, since
  // the device was already on line when the second one joined.
  EXPECT_EQ(std::vector<std::string>({"5:25"}), Streamed());
  EXPECT_EQ(2, Logger().Count("Found Capture Device"));
  int iIndex = -1;
  // Both outputs start with values other than the expected ones, so the check on bOpened shows
  // that the call wrote it.
  bool bOpened = true;
  EXPECT_TRUE(Hub()->FindDeviceConnection(REMOTE_DEVICE, iIndex, bOpened));
  EXPECT_FALSE(bOpened);
  // The second peer is local to this test and is destroyed before the fixture, so its connection
  // has to be released here.
  Hub()->GetCaptureDeviceChannels()->LoseAllDevices();
}

// ---- Status, rules, extensions and events ----

TEST_F(HubDeviceRecordsTest, RecordsAreTakenOnlyFromTheDevicesOwnConnections) {
  ReceiveConfig(m_device, REMOTE_DEVICE, L"devpw");
  CCaptureDeviceStatus before;
  // A configuration alone makes the device known, but its status stays unavailable until one has
  // been received.
  EXPECT_FALSE(Hub()->GetDeviceStatus(REMOTE_DEVICE, before));  // no status yet
  EXPECT_FALSE(Hub()->GetLastDeviceStatus(REMOTE_DEVICE, before));
  CCaptureDeviceConfiguration config;
  EXPECT_TRUE(Hub()->GetDeviceConfig(REMOTE_DEVICE, config));

  // The two refused cases come first. Once the last one is taken, device 5 is named "Forged", and
  // a refused status for it could no longer be told from an accepted one.
  struct SCase {
    SPeer* pFrom;
    int iDeviceID;
    bool bTaken;
  } aCases[] = {
      {&m_ann, REMOTE_DEVICE, false},       // a monitor speaking for the device
      {&m_device, LOCAL_DEVICE, false},     // a peer speaking for this unit's device
      {&m_device, REMOTE_DEVICE, true},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.iDeviceID);
    const size_t uAnn = m_ann.Sent().size();
    CCaptureDeviceStatus status;
    status.m_iDeviceID = c.iDeviceID;
    status.m_wsName = L"Forged";
    // Sends a status and then rules for the same device from the same peer, so both handlers are
    // tested against the same ownership rule.
    Receive(*c.pFrom, status, &CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage);
    CCaptureDeviceRules rules;
    rules.m_iDeviceID = c.iDeviceID;
    Receive(*c.pFrom, rules, &CMessagingProtocolManagement::HandleCaptureDeviceRulesMessage);
    std::wstring wsName;
    EXPECT_TRUE(Hub()->GetDeviceName(c.iDeviceID, wsName));
    EXPECT_EQ(c.bTaken, wsName == L"Forged");
    EXPECT_EQ(c.bTaken, Contains(m_ann.Sent().substr(uAnn), "Forged"));
    EXPECT_EQ(c.bTaken, Contains(m_ann.Sent().substr(uAnn), "vrx:CaptureDeviceRules"));
  }
  EXPECT_EQ(L"Front", m_pLocal->m_Status.m_wsName);
  // One entry for three attempts: the refused records were not applied to the streams of either
  // device.
  EXPECT_EQ(std::vector<std::string>({"5"}), m_factory.Streams().Applied());
  CCaptureDeviceStatus after;
  EXPECT_TRUE(Hub()->GetDeviceStatus(REMOTE_DEVICE, after));
  EXPECT_EQ(REMOTE_DEVICE, after.m_iDeviceID);
  Hub()->GetCaptureDeviceChannels()->LoseAllDevices();
}

TEST_F(HubDeviceRecordsTest, AStatusFromAServerIsForwardedOnlyWhenDevicesAreShared) {
  // The device is admitted with an empty password although its row lists "devpw", because this
  // unit opened the connection; with an accepted connection the password would have to match.
  ReceiveConfig(m_server, REMOTE_DEVICE, L"");
  for (bool bShare : {false, true}) {
    SCOPED_TRACE(bShare);
    Hub()->SetShareDevicesAmongServers(bShare);
    const size_t uAnn = m_ann.Sent().size();
    CCaptureDeviceStatus status;
    status.m_iDeviceID = REMOTE_DEVICE;
    status.m_wsName = bShare ? L"SharedName" : L"KeptName";
    Receive(m_server, status, &CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage);
    CCaptureDeviceStatusExtension extension;
    extension.m_iDeviceID = REMOTE_DEVICE;
    Receive(m_server, extension, &CMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage);
    const std::string sSent = m_ann.Sent().substr(uAnn);
    // The trailing space matters: without it the search would also match
    // "vrx:CaptureDeviceStatusExtension", which is sent in both passes, and the check with sharing
    // off would fail.
    EXPECT_EQ(bShare, Contains(sSent, "vrx:CaptureDeviceStatus "));
    EXPECT_TRUE(Contains(sSent, "vrx:CaptureDeviceStatusExtension"));
  }
  Hub()->GetCaptureDeviceChannels()->LoseAllDevices();
}

TEST_F(HubDeviceRecordsTest, EventsNeedTheDevicesConnectionExceptAnOversleepOfAnUnknownDevice) {
  ReceiveConfig(m_device, REMOTE_DEVICE, L"devpw");
  struct SCase {
    SPeer* pFrom;
    int iDeviceID;
    SCaptureDeviceEvent::EEventType eType;
    const char* szRejection;  // null: taken
  } aCases[] = {
      {&m_ann, REMOTE_DEVICE, SCaptureDeviceEvent::EVT_DEVICE_DISCONNECTED,
       "Event rejected because of no device context"},
      {&m_device, 8, SCaptureDeviceEvent::EVT_DEVICE_DISCONNECTED,
       "Event rejected because device is offline"},
      {&m_device, LOCAL_DEVICE, SCaptureDeviceEvent::EVT_DEVICE_OVERSLEEP,
       "Event rejected because device is offline"},
      {&m_device, 8, SCaptureDeviceEvent::EVT_DEVICE_OVERSLEEP, nullptr},
      {&m_device, REMOTE_DEVICE, SCaptureDeviceEvent::EVT_DEVICE_DISCONNECTED, nullptr},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(std::to_string(c.iDeviceID) + " " + std::to_string(c.eType));
    // The configuration above has already streamed an event, so the number of events is compared
    // with its value before the call instead of with zero.
    const size_t uEvents = Streamed().size();
    const int iRejections = c.szRejection ? Logger().Count(c.szRejection) : 0;
    SCaptureDeviceEvent event;
    event.m_iDeviceID = c.iDeviceID;
    event.m_eType = c.eType;
    Receive(*c.pFrom, event, &CMessagingProtocolManagement::HandleCaptureDeviceEvent);
    // A refused event must add its log line and leave the stream alone; a taken one must add
    // exactly one entry, which is then the last.
    if (c.szRejection) {
      EXPECT_EQ(iRejections + 1, Logger().Count(c.szRejection));
      EXPECT_EQ(uEvents, Streamed().size());
    } else {
      ASSERT_EQ(uEvents + 1, Streamed().size());
      EXPECT_EQ(std::to_string(c.iDeviceID) + ":" + std::to_string(c.eType), Streamed().back());
    }
  }
  Hub()->GetCaptureDeviceChannels()->LoseAllDevices();
}

TEST_F(HubDeviceRecordsTest, EventsAreWrittenAtOnceOrByTheFlushJobWithLocalStorage) {
  auto vHistories = m_factory.Histories();
  // The size is asserted before indexing, so a change in the histories the hub makes at start ends
  // the test here instead of reading past the end.
  ASSERT_FALSE(vHistories.empty());
  ASSERT_EQ(2u, vHistories.size());
  vrxtest::CTestHistory* pOwn = vHistories[1];  // the hub's locations history comes first
  SCaptureDeviceEvent event;
  event.m_iDeviceID = LOCAL_DEVICE;
  event.m_eType = SCaptureDeviceEvent::EVT_DEVICE_OVERSLEEP;
  Hub()->ApplyCaptureDeviceEvent(event);
  // The entry reads device, type and "now" when the event is written at once; the suffix is
  // missing when writing is left to a later job.
  EXPECT_EQ(std::vector<std::string>({"11:27 now"}), pOwn->Events());

  // With recording off the event is still applied, but the history keeps its single entry. The
  // setting is restored for the local-storage part.
  m_factory.Recorders().m_bRecordEvents = false;
  Hub()->ApplyCaptureDeviceEvent(event);
  EXPECT_EQ(1u, pOwn->Events().size());
  m_factory.Recorders().m_bRecordEvents = true;

  // With local storage the file is written by a "flush event" job on the
  // local-storage scheduler, not at once.
  Hub()->EnqueueLocalStorageCommands(true);
  Hub()->ApplyCaptureDeviceEvent(event);
  EXPECT_EQ(std::vector<std::string>({"11:27 now", "11:27"}), pOwn->Events());
  IScheduler* pStorage = Hub()->GetLocalStorageScheduler();
  // The storage scheduler must be separate from the hub's own; otherwise the queue length and the
  // Poll below would say nothing about where the write was queued.
  ASSERT_NE(Hub()->GetScheduler(), pStorage);
  EXPECT_EQ(1, pStorage->GetQueueLength());
  // Runs the queued job on this thread, so "written" can be checked at once without waiting. Until
  // then the event was in the history but had not been flushed.
  pStorage->Poll();
  EXPECT_EQ(std::vector<std::string>({"11:27 now", "11:27", "written"}), pOwn->Events());
  EXPECT_EQ(0, pStorage->GetQueueLength());
}

// A remote device's events go to a history of its own only while the
// recordings keep a folder per device; that history is made knowing its
// device before anything is logged into it.
TEST_F(HubDeviceRecordsTest, ARemoteDeviceHasItsOwnEventsHistoryOnlyWithDeviceFolders) {
  ReceiveConfig(m_device, REMOTE_DEVICE, L"devpw");
  SCaptureDeviceEvent event;
  event.m_iDeviceID = REMOTE_DEVICE;
  event.m_eType = SCaptureDeviceEvent::EVT_DEVICE_OVERSLEEP;
  const size_t uHistories = m_factory.Histories().size();
  vrxtest::CTestHistory* pCommon = m_factory.Histories()[1];
  // Taken as the baseline, so the test does not depend on whether connecting the device has
  // already logged an event here.
  std::vector<std::string> vCommon = pCommon->Events();  // the connection's own event, when it came
  const std::string sLogged = std::to_string(REMOTE_DEVICE) + ":27 now";
  Hub()->ApplyCaptureDeviceEvent(event);
  EXPECT_EQ(uHistories, m_factory.Histories().size());
  vCommon.push_back(sLogged);
  EXPECT_EQ(vCommon, pCommon->Events());

  m_factory.Recorders().m_bSeparateDeviceFolders = true;
  // The first event creates the device's history and the second reuses it: two entries, but just
  // one history more than before.
  Hub()->ApplyCaptureDeviceEvent(event);
  Hub()->ApplyCaptureDeviceEvent(event);
  ASSERT_EQ(uHistories + 1, m_factory.Histories().size());
  vrxtest::CTestHistory* pOwn = m_factory.Histories().back();
  EXPECT_EQ(REMOTE_DEVICE, pOwn->m_iDeviceID.load());
  EXPECT_EQ(std::vector<std::string>({sLogged, sLogged}), pOwn->Events());
  EXPECT_EQ(vCommon, pCommon->Events());
  // The unit's own device stays in the common history.
  event.m_iDeviceID = LOCAL_DEVICE;
  Hub()->ApplyCaptureDeviceEvent(event);
  vCommon.push_back(std::to_string(LOCAL_DEVICE) + ":27 now");
  EXPECT_EQ(vCommon, pCommon->Events());
  // The common history is not tied to a device, so its identifier stays 0, while the separate one
  // carries 5.
  EXPECT_EQ(0, pCommon->m_iDeviceID.load());
  Hub()->GetCaptureDeviceChannels()->LoseAllDevices();
}

// ---- This unit's own records ----

TEST_F(HubDeviceRecordsTest, ThisUnitsRecordsReachOnlyMonitorsWithTheLevelForItsDevice) {
  // Starts from the local device's current status and changes the name, which makes the forwarded
  // text easy to recognize.
  CCaptureDeviceStatus status = m_pLocal->m_Status;
  status.m_wsName = L"OwnStatus";
  Hub()->DistributeDeviceStatus(status);
  CCaptureDeviceRules rules;
  rules.m_iDeviceID = LOCAL_DEVICE;
  Hub()->DistributeDeviceRules(rules);
  CCaptureDeviceConfiguration config = Config(LOCAL_DEVICE, L"ownpw");
  Hub()->DistributeDeviceConfiguration(config);
  SCaptureDeviceEvent event;
  event.m_iDeviceID = LOCAL_DEVICE;
  event.m_eType = SCaptureDeviceEvent::EVT_DEVICE_OVERSLEEP;
  Hub()->DistributeDeviceEvent(event);

  const std::string sAnn = m_ann.Sent();
  EXPECT_TRUE(Contains(sAnn, "OwnStatus"));
  EXPECT_TRUE(Contains(sAnn, "vrx:CaptureDeviceRules"));
  EXPECT_TRUE(Contains(sAnn, "vrx:CaptureDeviceConfig"));
  EXPECT_TRUE(Contains(sAnn, "vrx:CaptureDeviceEvent"));
  EXPECT_FALSE(Contains(sAnn, "ownpw"));
  // Eve's default level is Forbidden and her exception covers device 5 only, so none of the four
  // records for device 11 may reach her, even though she is marked as introduced to it.
  EXPECT_TRUE(m_eve.Sent().empty());
  // The four calls leave one applied entry and one streamed event, so distributing a record also
  // updates this unit's own streams and not just the monitors.
  EXPECT_EQ(std::vector<std::string>({"11"}), m_factory.Streams().Applied());
  EXPECT_EQ(std::vector<std::string>({"11:27"}), Streamed());
}

// A device that is away cannot be introduced first: its oversleep goes to
// the monitors whose level reaches it as it is; an event that needs the
// device on line goes nowhere.
TEST_F(HubDeviceRecordsTest, AnAbsentDevicesOversleepReachesTheMonitorsItsLevelReaches) {
  SCaptureDeviceEvent event;
  event.m_eType = SCaptureDeviceEvent::EVT_DEVICE_OVERSLEEP;
  event.m_iDeviceID = REMOTE_DEVICE;  // ann and eve may see it
  Hub()->DistributeDeviceEvent(event);
  EXPECT_TRUE(Contains(m_ann.Sent(), "Device Oversleep")) << m_ann.Sent();
  EXPECT_TRUE(Contains(m_eve.Sent(), "Device Oversleep")) << m_eve.Sent();
  const std::string sEve = m_eve.Sent();
  // Device 6 has no row of its own for either user, so the defaults decide: Active for ann,
  // Forbidden for eve. Eve's text must therefore stay as it was after the event for device 5.
  event.m_iDeviceID = REMOTE_DEVICE + 1;  // eve's level is Forbidden there
  Hub()->DistributeDeviceEvent(event);
  EXPECT_TRUE(Contains(m_ann.Sent(), "vrx:DeviceID=\"6\"")) << m_ann.Sent();
  EXPECT_EQ(m_eve.Sent(), sEve);
  const std::string sAnn = m_ann.Sent();
  // A rename is not sent to anybody while the device is away; comparing ann's whole text with the
  // earlier copy shows that nothing was added.
  event.m_eType = SCaptureDeviceEvent::EVT_DEVICE_RENAME;
  event.m_wsName = L"Away";
  Hub()->DistributeDeviceEvent(event);
  EXPECT_EQ(m_ann.Sent(), sAnn);
}

TEST_F(HubDeviceRecordsTest, ThisUnitsChangedConfigurationPresentsItsPasswordOnlyToItsServers) {
  // The server this unit connected to watches it as a monitor.
  AddMonitor(m_server, L"");
  CCaptureDeviceConfiguration config = Config(LOCAL_DEVICE, L"ownpw");
  // One call produces two versions: the server, on a connection this unit opened, receives the
  // device password it may need to admit the device, while ann, on an accepted connection, gets
  // the configuration without it.
  Hub()->DistributeDeviceConfiguration(config);
  EXPECT_TRUE(Contains(m_server.Sent(), "vrx:CaptureDeviceConfig"));
  EXPECT_TRUE(Contains(m_server.Sent(), "ownpw"));
  EXPECT_TRUE(Contains(m_ann.Sent(), "vrx:CaptureDeviceConfig"));
  EXPECT_FALSE(Contains(m_ann.Sent(), "ownpw"));
  // The SMS command code is never presented.
  EXPECT_FALSE(Contains(m_server.Sent(), "smscode42"));
}

TEST_F(HubDeviceRecordsTest, AMonitorNotYetIntroducedGetsTheIntroductionInstead) {
  // AddMonitor is not used here because it would mark the devices as introduced, which is the very
  // state this test has to avoid.
  SPeer late(true, "10.0.0.7");
  late.hub.m_bPrepareMessages = true;
  CMonitorChannel* pMonitor = vrxtest::NewMonitorChannel(late.Get(), L"ann");
  Hub()->GetMonitorChannels()->AcceptNewMonitorChannel(pMonitor);
  pMonitor->Release();
  Hub()->DistributeDeviceStatus(m_pLocal->m_Status);
  // The status itself is not sent. The device is noted as owed to this peer instead, since a
  // monitor needs the introduction before single records make sense to it.
  EXPECT_TRUE(late.Sent().empty());
  EXPECT_EQ(std::set<int>({LOCAL_DEVICE}), late.DevicesToSend());
  // The late peer is a local variable, so the monitors must be dropped before it is destroyed at
  // the end of the test.
  Hub()->GetMonitorChannels()->LoseAllMonitors();
}

// ---- Queries ----

TEST_F(HubDeviceRecordsTest, QueriesOfUnknownDevicesLeaveTheirOutputsAlone) {
  // Recognizable starting values show that a failed query leaves its output alone instead of
  // clearing it. The last query reuses the same string to show that a successful one does write
  // it.
  std::wstring wsText = L"untouched";
  CCaptureDeviceRules rules;
  rules.m_iDeviceID = -9;
  EXPECT_FALSE(Hub()->GetDeviceName(99, wsText));
  EXPECT_FALSE(Hub()->GetDeviceRules(99, rules));
  EXPECT_FALSE(Hub()->GetDeviceUserName(LOCAL_DEVICE, wsText));  // remote devices only
  EXPECT_FALSE(Hub()->GetDeviceImageAddress(99, wsText));
  EXPECT_FALSE(Hub()->GetDeviceZoneName(LOCAL_DEVICE, 3, wsText));
  EXPECT_EQ(L"untouched", wsText);
  EXPECT_EQ(-9, rules.m_iDeviceID);
  EXPECT_EQ(0, Hub()->GetNumDeviceConnections(LOCAL_DEVICE));
  EXPECT_FALSE(Hub()->WasDeviceWokenUpByPort(99));
  EXPECT_TRUE(Hub()->GetDeviceName(LOCAL_DEVICE, wsText));
  EXPECT_EQ(L"Front", wsText);
}

TEST_F(HubDeviceRecordsTest, AnImageAddressComesOnlyFromTheDevicesConnection) {
  ReceiveConfig(m_device, REMOTE_DEVICE, L"devpw");
  SMaintenanceMessage message;
  message.m_eType = MNT_DEVICE_IMAGE_ADDRESS;
  message.m_iDeviceID = REMOTE_DEVICE;
  message.m_wsAddress = L"/image.jpg";
  // Ann's connection does not belong to device 5, so the address is refused and nothing is stored,
  // as the query after it confirms.
  EXPECT_FALSE(Hub()->SetDeviceImageAddress(message, m_ann.Get()));
  std::wstring wsAddress;
  EXPECT_FALSE(Hub()->GetDeviceImageAddress(REMOTE_DEVICE, wsAddress));
  EXPECT_TRUE(Hub()->SetDeviceImageAddress(message, m_device.Get()));
  ASSERT_TRUE(Hub()->GetDeviceImageAddress(REMOTE_DEVICE, wsAddress));
  EXPECT_EQ(L"http://10.0.0.5:40001/image.jpg", wsAddress);
  message.m_wsAddress = L"http://elsewhere/x.jpg";
  EXPECT_TRUE(Hub()->SetDeviceImageAddress(message, m_device.Get()));
  ASSERT_TRUE(Hub()->GetDeviceImageAddress(REMOTE_DEVICE, wsAddress));
  EXPECT_EQ(L"http://elsewhere/x.jpg", wsAddress);
  Hub()->GetCaptureDeviceChannels()->LoseAllDevices();
}

// ---- Stream statistics ----

TEST_F(HubDeviceRecordsTest, StreamStatisticsCountTargetsAndAddToTheCounters) {
  // Video 0 streams without targets, 1 is broadcast (20 fps), 2 recorded
  // with its own encoder (10 fps; 25 for broadcast); audio 0 is broadcast
  // at 16000 samples a second.
  CCaptureDeviceStatus status;
  status.m_iDeviceID = REMOTE_DEVICE;
  status.m_vVideoChannels.resize(3);
  // Channel 0 has the highest rate and channel 2 a broadcast rate of 25, so neither number can
  // appear below unless a channel without targets or the wrong encoder was counted.
  const int aiBroadcastRate[3] = {30, 20, 25};
  for (int i = 0; i < 3; ++i) {
    auto& channel = status.m_vVideoChannels[static_cast<size_t>(i)];
    channel.m_bStreaming = true;
    channel.m_aEncoderParams[MSD_BROADCAST].m_iFrameRate = aiBroadcastRate[i];
  }
  // With separate encoders the recording rate is read from the recording parameters, giving 10
  // instead of 25.
  status.m_vVideoChannels[2].m_bSingleEncoder = false;
  status.m_vVideoChannels[2].m_aEncoderParams[MSD_RECORDING].m_iFrameRate = 10;
  status.m_vAudioChannels.resize(1);
  status.m_vAudioChannels[0].m_iSampleRate = 16000;
  // Builds the key under which the test streaming map stores a stream: device, kind of channel and
  // channel index.
  auto source = [](ESourceChannelType eType, int iChannel) {
    SStreamSource s;
    s.m_iDeviceID = REMOTE_DEVICE;
    s.m_eChannelType = eType;
    s.m_iChannelIndex = iChannel;
    return s;
  };
  // The result -1 means that no channel has a target. It stays -1 after a stream without targets
  // is set, since a stream alone does not make a channel active.
  EXPECT_EQ(-1, Hub()->GetDeviceMinVideoFrameRate(status));  // no streams yet
  vrxtest::CTestStreamingMap& streams = m_factory.Streams();
  streams.SetStream(source(SCT_VIDEO, 0), {});
  EXPECT_EQ(-1, Hub()->GetDeviceMinVideoFrameRate(status));  // a stream without targets

  vrxtest::CTestStreamingMap::SStream broadcast;
  broadcast.iGuests = 1;
  broadcast.auResend[0] = 4;
  broadcast.auResend[1] = 5;
  broadcast.auResend[2] = 6;
  vrxtest::CTestStreamingMap::SStream recording;
  // Two recording targets on one channel, with a resend count of 100 that would stand out if
  // recording streams were wrongly added to the broadcast totals.
  recording.iRecording = 2;
  recording.auResend[0] = 100;
  streams.SetStream(source(SCT_VIDEO, 1), broadcast);
  streams.SetStream(source(SCT_VIDEO, 2), recording);
  streams.SetStream(source(SCT_AUDIO, 0), broadcast);

  // Starting from 1 shows that the call adds to its arguments. Channels are counted and not
  // targets: 1 + channel 2 gives 2 for recording despite its two targets, and 1 + channel 1 gives
  // 2 for broadcast. Audio is left out.
  int iRecording = 1;
  int iBroadcast = 1;
  Hub()->GetNumDeviceActiveVidChannels(status, iRecording, iBroadcast);
  EXPECT_EQ(2, iRecording);
  EXPECT_EQ(2, iBroadcast);
  // The minimum covers both uses: 20 from broadcast channel 1 and 10 from recording channel 2, so
  // 10.
  EXPECT_EQ(10, Hub()->GetDeviceMinVideoFrameRate(status));
  iRecording = iBroadcast = 0;
  Hub()->GetDeviceVideoFramesGenRate(status, iRecording, iBroadcast);
  EXPECT_EQ(10, iRecording);
  EXPECT_EQ(20, iBroadcast);
  iRecording = iBroadcast = 0;
  Hub()->GetDeviceAudioFramesGenRate(status, iRecording, iBroadcast);
  EXPECT_EQ(0, iRecording);
  EXPECT_EQ(15, iBroadcast);

  // Only broadcast channels add their resend counts; adapting asks every
  // streaming channel with a stream.
  unsigned int auCounts[3] = {1, 1, 1};
  // The counts of channel 1 are added to the starting values: 1 + 4, 1 + 5 and 1 + 6. With the
  // last argument false, no stream is asked to adapt.
  Hub()->GetVideoResendStats(status, auCounts[0], auCounts[1], auCounts[2], false);
  EXPECT_EQ(5u, auCounts[0]);
  EXPECT_EQ(6u, auCounts[1]);
  EXPECT_EQ(7u, auCounts[2]);
  EXPECT_EQ(0, streams.Adaptations(source(SCT_VIDEO, 2)));
  // The totals are added again, 5 + 4 = 9, and this time both streams are asked to adapt,
  // including the recording one that contributes no counts.
  Hub()->GetVideoResendStats(status, auCounts[0], auCounts[1], auCounts[2], true);
  EXPECT_EQ(9u, auCounts[0]);
  EXPECT_EQ(1, streams.Adaptations(source(SCT_VIDEO, 1)));
  EXPECT_EQ(1, streams.Adaptations(source(SCT_VIDEO, 2)));
  // Once channel 1 no longer streams, its stream in the map is ignored: its counts are not added
  // and it is not asked to adapt a second time.
  status.m_vVideoChannels[1].m_bStreaming = false;
  Hub()->GetVideoResendStats(status, auCounts[0], auCounts[1], auCounts[2], true);
  EXPECT_EQ(9u, auCounts[0]);
  EXPECT_EQ(1, streams.Adaptations(source(SCT_VIDEO, 1)));
}

}  // namespace

namespace {

// Ports in alarm: those whose reported value differs from their configured
// default; ports the configuration does not describe and unknown devices
// count nothing.
TEST_F(HubDeviceRecordsTest, InputPortsInAlarmAreThoseAwayFromTheirDefault) {
  // Configured and reported ports are paired by index, and just the pairs count: {0} against {1,
  // 1, 1} gives 1, since two of the ports have no configuration. Configured ports without a
  // reported value give 0.
  struct {
    std::vector<int> viDefaults;
    std::vector<int> viValues;
    int iExpected;
  } const cases[] = {
      {{0, 1, 0}, {0, 1, 0}, 0}, {{0, 1, 0}, {1, 0, 0}, 2}, {{0}, {1, 1, 1}, 1}, {{}, {1}, 0}, {{1, 1}, {}, 0},
  };
  for (const auto& c : cases) {
    // Defaults and values are replaced in one change, with both lists resized first, so no ports
    // are left over from the case before.
    m_pLocal->ChangeRecords([&](SCaptureDeviceRecords& records) {
      records.m_Config.m_vInPorts.assign(c.viDefaults.size(), {});
      for (size_t i = 0; i < c.viDefaults.size(); ++i) records.m_Config.m_vInPorts[i].m_iDefaultValue = c.viDefaults[i];
      records.m_Status.m_vInputPorts.assign(c.viValues.size(), {});
      for (size_t i = 0; i < c.viValues.size(); ++i) records.m_Status.m_vInputPorts[i].m_iValue = c.viValues[i];
    });
    EXPECT_EQ(Hub()->GetNumDeviceInputPortsInAlarmState(LOCAL_DEVICE), c.iExpected);
  }
  EXPECT_EQ(Hub()->GetNumDeviceInputPortsInAlarmState(99), 0);
}

}  // namespace
