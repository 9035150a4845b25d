// The hub's handshake messages, device introductions cut to the access
// level, node notifications of the local monitors, and what the end of a
// device's, a monitor's or a guest viewer's connection leaves behind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/hub/CaptureDeviceChannelsMap.h"
#include "messaging/hub/MonitorChannelsMap.h"
#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"

namespace {

using vrxtest::SPeer;

// The position of the first text holding the marker, or -1.
int Find(const CStringsVector& vTexts, const std::string& sMarker) {
  // The position is returned rather than a yes or no because the order test compares positions;
  // the first match wins.
  for (size_t i = 0; i < vTexts.size(); ++i)
    if (vTexts[i].find(sMarker) != std::string::npos) return static_cast<int>(i);
  return -1;
}

const char kConfig[] = "<vrx:CaptureDeviceConfig ";
// The space at the end matters: without it this marker would also match the tag of the status
// extension.
const char kStatus[] = "<vrx:CaptureDeviceStatus ";
const char kRules[] = "<vrx:CaptureDeviceRules ";
const char kExtension[] = "<vrx:CaptureDeviceStatusExtension ";
// This one is words from the message text, not a tag, since the fences document itself follows
// behind a zero byte.
const char kFences[] = "Device Geo-fences";

// A real hub with a test factory, one local device (7) whose records all
// carry its ID and which has one geo-fence, and the unlisted users' level
// set by the test.
struct SHubRig {
  // The services are declared before the hub because the hub is given their address; they are also
  // destroyed after it.
  SHubRig() : hub(nullptr, &services) {
    pDevice = new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(7, L"Seven");
    // The rig's own reference keeps the device usable for the tests until the destructor has
    // unregistered it and releases it.
    pDevice->AddRef();
    pDevice->m_Rules.m_iDeviceID = 7;
    pDevice->m_Extension.m_iDeviceID = 7;
    SGeoFence fence;
    fence.m_wsName = L"Yard";
    pDevice->m_Fences.m_vFences.push_back(fence);
    hub->GetCaptureDeviceHandlers().AddCaptureDeviceHandler(pDevice);
    // The peers have no entry in the user tables. Letting unlisted users in makes the default
    // level from SetLevel the one that counts for them.
    hub->GetAccessPermissionTables()->SetAllowUnlistedUsers(true);
  }
  // The hub lets go of the device first, then the rig gives up its own reference.
  ~SHubRig() {
    hub->UnregisterCaptureDevices();
    pDevice->Release();
  }
  void SetLevel(EDeviceAccessLevel eLevel) {
    hub->GetAccessPermissionTables()->SetDefaultDeviceAccessLevel(eLevel);
  }

  vrxtest::CTestHubServices services;
  vrxtest::CTestHubInstance hub;
  vrxtest::CTestCaptureDevice* pDevice;
};

// Called without a list, the function only answers whether an introduction may be queued; with a
// list it also fills in the texts. DAL_SEARCHABLE is the level where the two answers differ.
TEST(Introductions, TheLevelDecidesWhetherAndWhatIsBuilt) {
  struct SCase {
    EDeviceAccessLevel eLevel;
    bool bQueueable;  // asked without a list
    bool bBuilt;      // asked with a list
    bool bFences;
    const char* szLevel;
  } const cases[] = {
      {DAL_FORBIDDEN, false, false, false, ""},
      {DAL_SEARCHABLE, false, true, false, ">Searchable<"},  // a search result, never queued
      {DAL_AWARE, true, true, false, ">Aware<"},
      {DAL_LOCATION_AWARE, true, true, false, ">Location Aware<"},
      {DAL_PASSIVE, true, true, true, ">Passive<"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.eLevel));
    // Each row gets a new peer and hub, so a level held by an earlier connection cannot affect the
    // next row. The peer comes first so that it outlives the hub.
    SPeer peer;
    SHubRig rig;
    rig.SetLevel(c.eLevel);
    EXPECT_EQ(rig.hub->BuildDeviceConnectionMessagesForMonitor(7, nullptr, peer.Get()), c.bQueueable);
    CStringsVector vTexts;
    EXPECT_EQ(rig.hub->BuildDeviceConnectionMessagesForMonitor(7, &vTexts, peer.Get()), c.bBuilt);
    if (!c.bBuilt) {
      // A refused introduction must leave the list untouched, not partly filled.
      EXPECT_TRUE(vTexts.empty());
      continue;
    }
    // The fences appear at DAL_PASSIVE; DAL_LOCATION_AWARE still goes without them.
    EXPECT_EQ(Find(vTexts, kFences) >= 0, c.bFences);
    // The level message names the level the connection holds.
    const int iLevel = Find(vTexts, "DeviceAccessLevel");
    // An assertion, because the next line uses the position as an index and -1 would read outside
    // the list.
    ASSERT_GE(iLevel, 0);
    EXPECT_NE(vTexts[iLevel].find(c.szLevel), std::string::npos);
  }
}

TEST(Introductions, RecordsComeInTheirFixedOrderAndTheFencesAfterOneZeroByte) {
  SPeer peer;
  SHubRig rig;
  rig.SetLevel(DAL_ADMINISTRATIVE);
  rig.pDevice->m_Status.m_bPortWakeup = true;
  CStringsVector vTexts;
  ASSERT_TRUE(rig.hub->BuildDeviceConnectionMessagesForMonitor(7, &vTexts, peer.Get()));
  // Lists the positions in the order expected. The loop below wants exactly 0 to 6, so a missing
  // text fails too, with -1.
  const std::vector<int> vOrder = {Find(vTexts, kConfig),    Find(vTexts, "DeviceAccessLevel"),
                                   Find(vTexts, kStatus),    Find(vTexts, kRules),
                                   Find(vTexts, kExtension), Find(vTexts, "CaptureDeviceEvent"),
                                   Find(vTexts, kFences)};
  for (size_t i = 0; i < vOrder.size(); ++i) EXPECT_EQ(vOrder[i], static_cast<int>(i)) << i;
  // Nothing beyond the seven texts may be in the list, and the fences have to be last, as the next
  // line relies on it.
  ASSERT_EQ(vTexts.size(), vOrder.size());
  const std::string& sFences = vTexts.back();
  // One string carries both parts: the message up to the zero byte and the fences document after
  // it. Code that handled it as a C string would lose the document.
  const size_t nZero = sFences.find('\0');
  ASSERT_NE(nZero, std::string::npos);
  const std::string sDocument = sFences.substr(nZero + 1);
  EXPECT_NE(sDocument.find("<vrx:Fences"), std::string::npos);
  EXPECT_NE(sDocument.find("Yard"), std::string::npos);
  // The message announces exactly the bytes that follow.
  EXPECT_NE(sFences.substr(0, nZero).find(std::to_string(sDocument.size())), std::string::npos);
  // The configuration's timestamp stays in the device's records.
  EXPECT_GT(rig.pDevice->CopyDeviceConfig().m_iTimestamp, 0);
}

TEST(Introductions, RecordsOfAnotherDeviceAreLeftOut) {
  SPeer peer;
  SHubRig rig;
  rig.SetLevel(DAL_ADMINISTRATIVE);
  // Three records name another device while the configuration keeps ID 7. The introduction is
  // still built, and each record is judged by its own ID.
  rig.pDevice->m_Status.m_iDeviceID = 99;
  rig.pDevice->m_Rules.m_iDeviceID = 99;
  rig.pDevice->m_Extension.m_iDeviceID = 99;
  CStringsVector vTexts;
  ASSERT_TRUE(rig.hub->BuildDeviceConnectionMessagesForMonitor(7, &vTexts, peer.Get()));
  EXPECT_GE(Find(vTexts, kConfig), 0);
  EXPECT_EQ(Find(vTexts, kStatus), -1);
  EXPECT_EQ(Find(vTexts, kRules), -1);
  EXPECT_EQ(Find(vTexts, kExtension), -1);
  // An unknown device has no introduction.
  EXPECT_FALSE(rig.hub->BuildDeviceConnectionMessagesForMonitor(8, &vTexts, peer.Get()));
}

TEST(Introductions, TheUnitsDevicePasswordGoesOnlyToAServerThisUnitConnectedTo) {
  // The first connection came in from the peer, the second was opened by this unit. That direction
  // is the only difference between the two rounds.
  SPeer accepted(true), opened(false);
  SHubRig rig;
  rig.SetLevel(DAL_ADMINISTRATIVE);
  rig.pDevice->m_Config.m_wsDevicePassword = L"login7";
  rig.pDevice->m_Config.m_wsConfigPassword = L"config7";
  for (SPeer* pPeer : {&accepted, &opened}) {
    SCOPED_TRACE((*pPeer)->IsAccepted() ? "accepted" : "opened");
    CStringsVector vTexts;
    ASSERT_TRUE(rig.hub->BuildDeviceConnectionMessagesForMonitor(7, &vTexts, pPeer->Get()));
    const int iConfig = Find(vTexts, kConfig);
    ASSERT_GE(iConfig, 0);
    // The device password has to be present for the opened connection and absent for the accepted
    // one; a single comparison covers both.
    EXPECT_EQ(vTexts[iConfig].find("login7") != std::string::npos, !(*pPeer)->IsAccepted());
    // The configuration password is looked for in all the texts, not just the configuration, and
    // in both directions.
    for (const std::string& sText : vTexts) EXPECT_EQ(sText.find("config7"), std::string::npos);
  }
}

TEST(Introductions, ARemoteDeviceIsIntroducedFromItsChannelsRecords) {
  SPeer device(true, "10.0.0.5"), monitor(true, "10.0.0.6");
  SHubRig rig;
  rig.SetLevel(DAL_AWARE);
  // Device 12 has no handler on this hub. What is known of it comes from the channel, including
  // the name that the status is checked for.
  CCaptureDeviceChannel* pChannel = vrxtest::NewDeviceChannel(12, L"Twelve");
  pChannel->AddConnectionContext(device.Get());
  bool bNewContext = false, bNewDevice = false;
  ASSERT_TRUE(rig.hub->GetCaptureDeviceChannels()->AcceptNewCaptureDeviceChannel(
      pChannel, device.Get(), bNewContext, bNewDevice));
  // The test's own reference goes here; the map holds the channel from now on, and the
  // introduction below still finds it.
  pChannel->Release();
  CStringsVector vTexts;
  ASSERT_TRUE(rig.hub->BuildDeviceConnectionMessagesForMonitor(12, &vTexts, monitor.Get()));
  const int iStatus = Find(vTexts, kStatus);
  ASSERT_GE(iStatus, 0);
  EXPECT_NE(vTexts[iStatus].find("Twelve"), std::string::npos);
  // The same question without a list: at DAL_AWARE a remote device's introduction may be queued,
  // just like a local one's.
  EXPECT_TRUE(rig.hub->BuildDeviceConnectionMessagesForMonitor(12, nullptr, monitor.Get()));
}

TEST(Introductions, ALocalDeviceRegisteredLaterReachesEveryMonitorWithoutLevelOrFences) {
  SPeer peers[2] = {SPeer(true, "10.0.0.1"), SPeer(true, "10.0.0.2")};
  SHubRig rig;
  rig.SetLevel(DAL_ADMINISTRATIVE);
  for (SPeer& peer : peers) {
    CMonitorChannel* pMonitor = vrxtest::NewMonitorChannel(peer.Get());
    (void)rig.hub->GetMonitorChannels()->AcceptNewMonitorChannel(pMonitor);
    // The map has accepted the channel, so the test's reference is no longer needed.
    pMonitor->Release();
  }
  auto* pLater = new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(9, L"Nine");
  pLater->AddRef();
  // The device gets a fence, so that the missing fences below are a decision of the hub and not a
  // lack of any to send.
  pLater->m_Fences.m_vFences.resize(1);
  // The monitors are already connected at this point; registering the device is what sends its
  // records to them.
  rig.hub->RegisterCaptureDeviceHandler(pLater);
  for (SPeer& peer : peers) {
    const std::string sSent = peer.Sent();
    EXPECT_NE(sSent.find(kConfig), std::string::npos);
    EXPECT_NE(sSent.find(kStatus), std::string::npos);
    // Even at the administrative level this announcement holds neither the level message nor the
    // fences, unlike an introduction built for one monitor.
    EXPECT_EQ(sSent.find("DeviceAccessLevel"), std::string::npos);
    EXPECT_EQ(sSent.find("Fences"), std::string::npos);
  }
  // The monitor channels are removed while the hub and both peers still exist.
  rig.hub->GetMonitorChannels()->LoseAllMonitors();
  // This gives up the test's reference only; the hub's registration ends in the rig's destructor.
  pLater->Release();
}

TEST(Handshake, AnAcceptedPeerIsToldTheDatagramPortAndEitherSideTheToken) {
  SPeer accepted(true), opened(false);
  SHubRig rig;
  CStringsVector vAccepted, vOpened;
  ASSERT_TRUE(rig.hub->BuildMixedConnectionMessages(vAccepted, accepted.Get()));
  ASSERT_TRUE(rig.hub->BuildMixedConnectionMessages(vOpened, opened.Get()));
  // The accepted peer gets one text more, the datagram port, which stands between the first text
  // and the token. That is why index 1 is checked at the end.
  ASSERT_EQ(vAccepted.size(), 3u);
  ASSERT_EQ(vOpened.size(), 2u);
  for (const CStringsVector* pTexts : {&vAccepted, &vOpened}) {
    EXPECT_NE(pTexts->front().find("6.5.0.1"), std::string::npos);
    EXPECT_NE(pTexts->back().find("ConnectionToken"), std::string::npos);
  }
  EXPECT_NE(vAccepted[1].find("PortNumber"), std::string::npos);
}

TEST(Handshake, InitialFeaturesCarryTheOwnIdentificationOnlyWhereThisUnitLogsIn) {
  SPeer accepted(true), opened(false), openedWithUser(false);
  SHubRig rig;
  // With this set, each of the three cases is expected to end with the text about recordable
  // storage.
  rig.services.Recorders().m_bRecordsRemote = true;
  CMonitorIdentification own;
  own.m_wsUserName = L"fieldunit";
  openedWithUser->SetLocalMonitorIdentification(&own);
  struct SCase {
    SPeer* pPeer;
    size_t nTexts;
    bool bUser;
  } const cases[] = {{&accepted, 2, false}, {&opened, 1, false}, {&openedWithUser, 2, true}};
  // The number of texts alone does not tell the cases apart: the accepted peer also gets two, but
  // its first one does not hold the user name.
  for (const SCase& c : cases) {
    CStringsVector vTexts;
    ASSERT_TRUE(rig.hub->BuildInitialFeatureMessages(vTexts, c.pPeer->Get()));
    ASSERT_EQ(vTexts.size(), c.nTexts);
    EXPECT_EQ(vTexts.front().find("fieldunit") != std::string::npos, c.bUser);
    EXPECT_NE(vTexts.back().find("HasRecordableStorage"), std::string::npos);
  }
  // The identification is a local variable that is destroyed before the peer which was given its
  // address, so it is taken back first.
  openedWithUser->SetLocalMonitorIdentification(nullptr);
}

TEST(NodeNotifications, TheAddressRulesDecideWhatTheLocalMonitorsHear) {
  SPeer reliable(true, "10.0.0.7");
  SHubRig rig;
  auto* pMonitor = new AutoDeleteThreadObjectImpl<vrxtest::CTestMonitor>();
  // The test reads the monitor's records after the hub's calls, so it holds a reference of its own
  // until the monitors are unregistered.
  pMonitor->AddRef();
  rig.hub->RegisterMonitorHandler(pMonitor);

  rig.hub->SendNodeConnectionNotificationToMonitorHandlers(reliable.Get(), true);
  SMonitorMessage node = pMonitor->LastNode();
  EXPECT_EQ(node.m_iType, SMonitorMessage::MMT_NODE_CONNECTION);
  EXPECT_EQ(node.m_wsNodeAddress, L"10.0.0.7");
  EXPECT_EQ(node.m_iPort, 40001);

  // A context nobody can name is not announced.
  auto* pNameless = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  pNameless->AddRef();
  // Forgets the first announcement, so that the empty list below speaks for the nameless context
  // alone.
  pMonitor->ClearCalls();
  rig.hub->SendNodeConnectionNotificationToMonitorHandlers(pNameless, false);
  EXPECT_TRUE(pMonitor->Calls().empty());
  pNameless->Release();

  rig.hub->SendNodeConnectionNotificationToMonitorHandlers(reliable.Get(), false);
  // A disconnection reaches the monitor as a message and as a call of its own, in this order.
  EXPECT_EQ(pMonitor->Calls(), (std::vector<std::string>{"monitor message 11", "node disconnection"}));
  rig.hub->UnregisterMonitors();
  pMonitor->Release();
}

TEST(ConnectionEnds, MonitorsHearOfTheDisconnectionBeforeTheEventIsApplied) {
  SPeer device(true, "10.0.0.5"), other(true, "10.0.0.6");  // outlive the hub's registries
  SHubRig rig;
  auto* pMonitor = new AutoDeleteThreadObjectImpl<vrxtest::CTestMonitor>();
  pMonitor->AddRef();
  rig.hub->RegisterMonitorHandler(pMonitor);
  // Both devices share one connection, so a single end has to take down the two of them.
  for (int iDeviceID : {12, 13}) {
    CCaptureDeviceChannel* pChannel = vrxtest::NewDeviceChannel(iDeviceID);
    pChannel->AddConnectionContext(device.Get());
    bool bNewContext = false, bNewDevice = false;
    ASSERT_TRUE(rig.hub->GetCaptureDeviceChannels()->AcceptNewCaptureDeviceChannel(
        pChannel, device.Get(), bNewContext, bNewDevice));
    pChannel->Release();
  }
  // Another context's end loses nothing.
  rig.hub->HandleDevicesConnectionTermination(other.Get());
  EXPECT_TRUE(rig.services.StreamingMap().Disconnections().empty());
  // Accepting the channels may already have caused calls; only those made by the termination are
  // to be compared.
  pMonitor->ClearCalls();

  rig.hub->HandleDevicesConnectionTermination(device.Get());
  EXPECT_EQ(rig.services.StreamingMap().Disconnections(),
            (std::vector<std::string>{"device 12", "device 13"}));
  const std::vector<std::string> vCalls = pMonitor->Calls();
  const std::vector<std::string> vExpected = {"monitor message 2", "event", "monitor message 2",
                                              "event"};
  // Other calls are filtered out, so the test fixes just the order of these two kinds. They have
  // to alternate: the second device's message comes after the first device's event, not before it.
  std::vector<std::string> vRelevant;
  for (const std::string& sCall : vCalls)
    if (sCall == "event" || sCall == "monitor message 2") vRelevant.push_back(sCall);
  EXPECT_EQ(vRelevant, vExpected);
  EXPECT_FALSE(rig.hub->HasDevice(12));
  rig.hub->UnregisterMonitors();
  pMonitor->Release();
}

TEST(ConnectionEnds, AMonitorsEndStopsTheStreamsLeftWithoutTargets) {
  SPeer peer;
  SHubRig rig;
  CMonitorChannel* pChannel = vrxtest::NewMonitorChannel(peer.Get());
  // The ID the map assigns is also the target ID in the streaming map, so it is kept for
  // SetOrphans below.
  const uint32_t dwID = rig.hub->GetMonitorChannels()->AcceptNewMonitorChannel(pChannel);
  // The link from the connection back to its channel; the termination has to clear it, which is
  // checked further down.
  peer->SetMonitorChannel(pChannel);
  pChannel->Release();
  ASSERT_EQ(rig.hub->GetMonitorChannels()->GetCount(), 1);
  SStreamSource source;
  // Device 7 is the rig's local device, so the command to stop the stream ends up in pDevice's
  // list.
  source.m_iDeviceID = 7;
  source.m_eChannelType = SCT_VIDEO;
  source.m_iChannelIndex = 1;
  // Tells the test's streaming map which source to report as left without targets when this peer
  // is removed.
  rig.services.StreamingMap().SetOrphans(STT_MESSAGING_PEER, dwID, {source});

  rig.hub->HandleMonitorsConnectionTermination(peer.Get());
  EXPECT_EQ(rig.hub->GetMonitorChannels()->GetCount(), 0);
  CStickyScope scope;
  EXPECT_EQ(peer->GetMonitorChannel(scope), nullptr);
  const std::vector<SCaptureDeviceCommand> vCommands = rig.pDevice->Commands();
  ASSERT_EQ(vCommands.size(), 1u);
  EXPECT_EQ(vCommands[0].m_eType, SCaptureDeviceCommand::CMD_STOP_STREAMING);
  // The channel index of the orphaned source has to come through in the command, so that other
  // channels keep streaming.
  EXPECT_EQ(vCommands[0].m_iVideoChannel, 1);
  // Once gone, a second end does nothing more.
  rig.hub->HandleMonitorsConnectionTermination(peer.Get());
  // The first end recorded one removal, and the second must not add another.
  EXPECT_EQ(rig.services.StreamingMap().Disconnections().size(), 1u);
}

// The counts include the connection that ends. Two streaming connections leave one, so the target
// stays. Two attached with one streaming leave none that streams, so the target goes although a
// connection is still attached. Without streaming the attached count decides: two leave one and
// the target stays, one leaves none and it goes. An unknown channel has nothing left to carry the
// stream, and an accepted viewer is removed outright.
TEST(ConnectionEnds, GuestViewersKeepTheirStreamsWhileAnotherConnectionCarriesThem) {
  struct SCase {
    const char* szName;
    bool bAccepted;
    bool bStreaming;
    bool bChannelKnown;
    int iAttached, iStreaming;  // before this connection goes
    std::vector<std::string> vGuestCalls;
    bool bTargetRemoved;
  } const cases[] = {
      {"a viewer of this unit", true, false, true, 1, 0, {"remove 4"}, true},
      {"another streaming connection left", false, true, true, 2, 2, {"release 4 streaming"}, false},
      {"another attached connection left", false, false, true, 2, 0, {"release 4"}, false},
      {"the last streaming connection", false, true, true, 2, 1, {"release 4 streaming"}, true},
      {"the last connection", false, false, true, 1, 0, {"release 4"}, true},
      {"an unknown channel", false, false, false, 0, 0, {"release 4"}, true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    SPeer peer(c.bAccepted);
    SHubRig rig;
    // For the unknown channel nothing is set, so the guests' list has no entry for ID 4.
    if (c.bChannelKnown) rig.services.Guests().SetChannel(4, c.iAttached, c.iStreaming);
    peer->SetGuestMonitorID(4);
    // This flag selects which of the two counts decides, and it shows up as the word after the ID
    // in the expected call.
    peer->SetStreamingToGuestMonitor(c.bStreaming);
    rig.hub->HandleMonitorsConnectionTermination(peer.Get());
    EXPECT_EQ(rig.services.Guests().Calls(), c.vGuestCalls);
    const std::vector<std::string> vRemoved = rig.services.StreamingMap().Disconnections();
    // The last number of the removed target is the guest monitor's ID set above.
    EXPECT_EQ(vRemoved, c.bTargetRemoved ? std::vector<std::string>{"target 2 4"}
                                         : std::vector<std::string>{});
    // The channel is counted down once, however often the end is told.
    rig.hub->HandleMonitorsConnectionTermination(peer.Get());
    EXPECT_EQ(rig.services.Guests().Calls().size(), 1u);
  }
}

}  // namespace
