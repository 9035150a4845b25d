// Monitor and maintenance messages through a real hub: messages arrive as
// bytes on real contexts (accepted by this unit or opened by it) and the
// tests look at what the local monitors, the registries, the agents and
// the contexts were told.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "records/CaptureDeviceCommand.h"
#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"

namespace {

using vrxtest::SPeer;

// Several expectations spell these numbers out as text, such as "9:26", "1:45" and "disconnect 9",
// so a new value here has to be carried into those literals.
constexpr int kOwnDevice = 1;
constexpr int kRemoteDevice = 9;

// A software-updates map that offers one update to every peer.
class COneUpdate : public ISoftwareUpdates {
 public:
  // Device, version and the other inputs are ignored. The folder and name must stay equal to the
  // "offered update" row of the file request test, whose "other.pkg" row relies on nothing else
  // being offered.
  bool FindUpdate(int, int, uint32_t, std::wstring& wsFolder, std::wstring& wsName,
                  long long& llSize) override {
    wsFolder = L"up";
    wsName = L"unit-2.pkg";
    llSize = 100;
    return true;
  }
  void ResetConfiguration() override {}
  void Rebuild() override {}
  std::wstring GetRootFolder() override { return std::wstring(); }
};

class CServices : public vrxtest::CTestHubServices {
 public:
  ISoftwareUpdates* CreateSoftwareUpdates(IHubBase*) override {
    auto* p = new AutoDeleteThreadObjectImpl<COneUpdate>();
    // The reference taken here goes out with the pointer, and nothing in this class keeps or
    // releases it.
    p->AddRef();
    return p;
  }
};

// A real hub with its own device, one remote device and two local
// monitors (local identifiers 1 and 2).
struct SRig {
  // Registering handlers and attaching the device can already leave calls at the monitors, so the
  // lists are cleared last and a test that expects no calls sees only what its own messages
  // caused.
  SRig() : hub(nullptr, &services) {
    pOwn = new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(kOwnDevice, L"Own");
    pOwn->AddRef();
    hub->RegisterCaptureDeviceHandler(pOwn);
    for (auto*& p : apMonitors) {
      p = new AutoDeleteThreadObjectImpl<vrxtest::CTestMonitor>();
      p->AddRef();
      // Identifiers follow registration order, so apMonitors[0] is monitor 1 and apMonitors[1] is
      // monitor 2. Saw() takes the index, while chains carry the identifier.
      hub->RegisterMonitorHandler(p);
    }
    pDevice = vrxtest::NewDeviceChannel(kRemoteDevice, L"Remote");
    Attach(devicePeer);
    Clear();
  }
  // The hub gives up its channels and handlers first, and the rig drops its own references after
  // that, so no handler can go away while the hub still has it registered.
  ~SRig() {
    hub->GetMonitorChannels()->LoseAllMonitors();
    hub->GetCaptureDeviceChannels()->LoseAllDevices();
    hub->UnregisterMonitors();
    hub->UnregisterCaptureDevices();
    for (auto* p : apMonitors) p->Release();
    pOwn->Release();
    pDevice->Release();
  }
  // The remote device is also reachable over that peer's connection.
  void Attach(SPeer& peer) {
    // The call needs both output flags, but the rig does not look at them: the same helper serves
    // the first connection and further ones.
    bool bNewContext = false;
    bool bNewDevice = false;
    // A new device comes with the context it arrived on.
    if (!hub->GetCaptureDeviceChannels()->HasDevice(kRemoteDevice))
      pDevice->AddConnectionContext(peer.Get());
    // A failed ASSERT returns from Attach alone. The failure is recorded, but the constructor or
    // test that called it runs on.
    ASSERT_TRUE(hub->GetCaptureDeviceChannels()->AcceptNewCaptureDeviceChannel(
        pDevice, peer.Get(), bNewContext, bNewDevice));
  }
  std::string Text(IXMLAble& record) {
    std::string sText;
    EXPECT_TRUE(hub->CreateXMLMessageString(record, sText));
    return sText;
  }
  std::string TextWithData(IXMLAble& record, const std::string& sData) {
    return Text(record) + std::string(1, '\0') + sData;
  }
  void Clear() {
    for (auto* p : apMonitors) p->ClearCalls();
  }
  // Whole call texts are compared, so "monitor message 3" does not match "monitor message 30".
  // Repeated calls are not told apart from a single one.
  bool Saw(int iMonitor, const std::string& sCall) {
    for (const auto& s : apMonitors[iMonitor]->Calls())
      if (s == sCall) return true;
    return false;
  }

  // The order of these members matters. The hub is given the address of services and the peer is
  // given the hub, so each is built after what it uses and destroyed before it.
  CServices services;
  vrxtest::CTestHubInstance hub;
  SPeer devicePeer{true, "10.1.2.3", hub.Get()};
  // The destructor body releases one reference on each of these objects, so they stay valid for
  // the whole of a test even after the hub has dropped them.
  vrxtest::CTestCaptureDevice* pOwn = nullptr;
  vrxtest::CTestMonitor* apMonitors[2] = {};
  CCaptureDeviceChannel* pDevice = nullptr;
};

// Fields other than these three keep their defaults. An empty chain names no particular monitor,
// which the chain test uses to reach both local ones.
SMonitorMessage MonitorMessage(int iType, int iDeviceID, const std::wstring& wsChain = L"") {
  SMonitorMessage message;
  message.m_iType = iType;
  message.m_iDeviceID = iDeviceID;
  message.m_wsMonitorsChain = wsChain;
  return message;
}

// ---- Chains ------------------------------------------------------------------------------------

TEST(HubMonitorMessages, ParseMonitorsChainKeepsThePositiveIDsInOrder) {
  // Zero, negative and empty parts are skipped without ending the parse: "0,5,-3,9" gives 5 and 9,
  // and "12,,4" gives 12 and 4.
  const struct {
    const wchar_t* wszChain;
    std::vector<unsigned int> vExpected;
  } cases[] = {
      {L"", {}},
      {L"0,5,-3,9", {5, 9}},
      {L"7", {7}},
      {L"0,-1", {}},
      {L"12,,4", {12, 4}},
  };
  for (const auto& c : cases) {
    // The pointer starts null for each case, so the check at a count of zero shows that no array
    // was handed over.
    std::unique_ptr<unsigned int[]> pIDs;
    const int iCount = CMessagingProtocolManagement::ParseMonitorsChain(c.wszChain, pIDs);
    // This has to be an ASSERT, because the loop below indexes both arrays up to iCount.
    ASSERT_EQ(iCount, static_cast<int>(c.vExpected.size()));
    if (iCount == 0) {
      EXPECT_EQ(pIDs, nullptr);
    }
    for (int i = 0; i < iCount; ++i) EXPECT_EQ(pIDs[i], c.vExpected[i]);
  }
}

TEST(HubMonitorMessages, AChainEndingHereReachesThatLocalMonitorAndALongerOneTheMonitorChannel) {
  SRig rig;
  SPeer monitorPeer(true, "10.9.9.9", rig.hub.Get());
  CMonitorChannel* pChannel = vrxtest::NewMonitorChannel(monitorPeer.Get());
  ASSERT_EQ(rig.hub->GetMonitorChannels()->AcceptNewMonitorChannel(pChannel), 1u);

  // The chain holds a single identifier, so it ends at this unit and 2 picks the second local
  // monitor. The number in the recorded call is the message type.
  SMonitorMessage toSecond = MonitorMessage(SMonitorMessage::MMT_DEVICE_TEXT_MESSAGE, kOwnDevice, L"2");
  EXPECT_EQ(rig.hub->DistributeMonitorMessage(toSecond, 4), 1);
  EXPECT_FALSE(rig.Saw(0, "monitor message 3"));
  EXPECT_TRUE(rig.Saw(1, "monitor message 3"));

  // With more than one identifier the first names a monitor channel of this hub. It is taken off
  // in the caller's message, so "1,12" leaves as "12" and the next unit reads its own part first.
  SMonitorMessage onward = MonitorMessage(SMonitorMessage::MMT_DEVICE_TEXT_MESSAGE, kOwnDevice, L"1,12");
  EXPECT_EQ(rig.hub->DistributeMonitorMessage(onward, 4), 1);
  EXPECT_EQ(onward.m_wsMonitorsChain, L"12");
  EXPECT_NE(monitorPeer.Sent().find("Device Text Message"), std::string::npos);

  rig.Clear();
  // Sent() still holds the text of the previous step, so searching it again would prove nothing.
  // Comparing it with a copy shows that the message without a chain stayed local.
  const std::string sBefore = monitorPeer.Sent();
  SMonitorMessage everyone = MonitorMessage(SMonitorMessage::MMT_DEVICE_TEXT_MESSAGE, 0);
  rig.hub->DistributeMonitorMessage(everyone, 4);
  EXPECT_TRUE(rig.Saw(0, "monitor message 3"));
  EXPECT_TRUE(rig.Saw(1, "monitor message 3"));
  EXPECT_EQ(monitorPeer.Sent(), sBefore);
  pChannel->Release();
}

TEST(HubMonitorMessages, StreamHeadersGoOnOnlyWhenTheyCameOverAConnection) {
  // Each type gets a fresh rig, so the check for empty calls is not disturbed by the header
  // delivered in the round before.
  for (int iType : {SMonitorMessage::MMT_SET_STREAM_HEADER, SMonitorMessage::MMT_SET_MP4_STREAM_HEADER}) {
    SRig rig;
    SMonitorMessage local = MonitorMessage(iType, kRemoteDevice);
    // Handing the message straight to the hub stands for a header that arose in this unit. It
    // reaches nobody, while the same content received as bytes from the peer is passed on.
    EXPECT_EQ(rig.hub->DistributeMonitorMessage(local, 4), 0);
    EXPECT_TRUE(rig.apMonitors[0]->Calls().empty());
    SMonitorMessage received = MonitorMessage(iType, kRemoteDevice);
    rig.devicePeer.Receive(rig.Text(received));
    EXPECT_TRUE(rig.Saw(0, "monitor message " + std::to_string(iType)));
  }
}

TEST(HubMonitorMessages, ADeviceDisconnectionGoesOnOnlyWhenTheDeviceLostItsLastConnection) {
  SRig rig;
  SPeer second(true, "10.1.2.4", rig.hub.Get());
  // The device now has two connections. The first disconnection message takes away just the one it
  // came over, so the device stays and neither the monitors nor the streaming map hear of it.
  rig.Attach(second);
  SMonitorMessage message = MonitorMessage(SMonitorMessage::MMT_DEVICE_DISCONNECTION, kRemoteDevice);

  rig.devicePeer.Receive(rig.Text(message));
  EXPECT_TRUE(rig.hub->GetCaptureDeviceChannels()->HasDevice(kRemoteDevice));
  EXPECT_TRUE(rig.apMonitors[0]->Calls().empty());
  auto disconnected = [&] {
    // The list is kept in a local so that both iterators passed to count belong to one vector,
    // whatever Applied() returns.
    const auto v = rig.services.StreamingMap().Applied();
    return std::count(v.begin(), v.end(), "disconnect 9");
  };
  EXPECT_EQ(disconnected(), 0);

  second.Receive(rig.Text(message));
  EXPECT_FALSE(rig.hub->GetCaptureDeviceChannels()->HasDevice(kRemoteDevice));
  EXPECT_EQ(disconnected(), 1);
  // An event is recorded as device, colon, event number. One event is expected although two
  // disconnection messages arrived.
  EXPECT_EQ(rig.apMonitors[0]->Events(), std::vector<std::string>{"9:26"});
  EXPECT_TRUE(rig.Saw(0, "monitor message 2"));

  // This unit's own device is never dropped by a peer.
  rig.Clear();
  SMonitorMessage own = MonitorMessage(SMonitorMessage::MMT_DEVICE_DISCONNECTION, kOwnDevice);
  second.Receive(rig.Text(own));
  EXPECT_TRUE(rig.apMonitors[0]->Calls().empty());
}

TEST(HubMonitorMessages, ATemperatureOutsideCrossedLimitsGivesBothEvents) {
  SRig rig;
  // The limits are crossed on purpose: 30 is below the minimum of 50 and also above the maximum of
  // 10, so a single reading breaks both.
  rig.pDevice->ChangeRecords([](SCaptureDeviceRecords& records) {
    records.m_Rules.SetMinTemperature(L"Core", 50, true);
    records.m_Rules.SetMaxTemperature(L"Core", 10, true);
  });
  SMonitorMessage reading = MonitorMessage(SMonitorMessage::MMT_DYNAMIC_TEMPERATURE_READING, kRemoteDevice);
  reading.m_wsName = L"Core";
  reading.m_iValue = 30;
  rig.devicePeer.Receive(rig.Text(reading));
  EXPECT_EQ(rig.apMonitors[0]->Events(), (std::vector<std::string>{"9:45", "9:46"}));
  EXPECT_TRUE(rig.Saw(0, "monitor message 21"));

  // A peer's reading of this unit's own device gives no events.
  rig.Clear();
  // Just the minimum is set for the own device, so a reading of 30 can give one event, 45, and not
  // the pair seen above.
  rig.pOwn->m_Rules.SetMinTemperature(L"Core", 50, true);
  SMonitorMessage own = MonitorMessage(SMonitorMessage::MMT_DYNAMIC_TEMPERATURE_READING, kOwnDevice);
  own.m_wsName = L"Core";
  own.m_iValue = 30;
  rig.devicePeer.Receive(rig.Text(own));
  EXPECT_TRUE(rig.apMonitors[0]->Events().empty());
  // The unit's own reading does.
  EXPECT_EQ(rig.hub->DistributeMonitorMessage(own, 4), 0);
  EXPECT_EQ(rig.apMonitors[0]->Events(), std::vector<std::string>{"1:45"});

  // A reading of a device found nowhere is dropped.
  rig.Clear();
  // Identifier 77 is neither registered as a local device nor attached as a remote one, so the
  // reading has no rules to be held against and is not shown to the monitors either.
  SMonitorMessage unknown = MonitorMessage(SMonitorMessage::MMT_DYNAMIC_TEMPERATURE_READING, 77);
  rig.devicePeer.Receive(rig.Text(unknown));
  EXPECT_TRUE(rig.apMonitors[0]->Calls().empty());
}

TEST(HubMonitorMessages, ARejectedFileRequestClosesItsDownloadOnlyAtTheSendingMonitor) {
  SRig rig;
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_REQUEST_FILE_CONTENT;
  command.m_iDeviceID = kRemoteDevice;
  // The token ties the rejection to its download: it travels inside the command's XML and must
  // equal the one given to AddDownload below.
  command.m_iReceiveToken = 5;
  CEasyXML document;
  CEasyXMLNode xnRoot = document.AddRoot(L"vrx:CaptureDeviceCommand", mu::g_wszSystemNamespaceURI);
  ASSERT_TRUE(command.SyncXML(xnRoot, true));
  std::string sCommand;
  ASSERT_TRUE(document.GetXML(sCommand));
  SMonitorMessage rejected = MonitorMessage(SMonitorMessage::MMT_DEVICE_COMMAND_REJECTED, kRemoteDevice);
  // Each byte becomes one wide character without any decoding, which keeps the text intact as long
  // as it is plain ASCII.
  rejected.m_wsValue.assign(sCommand.begin(), sCommand.end());

  rig.services.Downloads().AddDownload(5, kRemoteDevice, rig.devicePeer.Get());
  // Two identifiers mean that the rejection still has a hop to go, so this unit must leave its own
  // download with token 5 alone even though the number matches.
  rejected.m_wsMonitorsChain = L"3,4";  // on its way to another monitor
  rig.devicePeer.Receive(rig.Text(rejected));
  EXPECT_TRUE(rig.services.Downloads().Calls().empty());

  rejected.m_wsMonitorsChain = L"3";  // this unit sent the command
  rig.devicePeer.Receive(rig.Text(rejected));
  // Once the chain is down to one identifier the rejected command came from here. The download is
  // closed, and the local monitors are not shown the rejection as a message.
  EXPECT_EQ(rig.services.Downloads().Calls(), std::vector<std::string>{"close 5 7"});
  EXPECT_FALSE(rig.Saw(0, "monitor message 30"));
}

TEST(HubMonitorMessages, AMessageWithDataGoesOutAsTextNulAndDataAndOneWithoutAsItsText) {
  SRig rig;
  // The NUL in the middle shows that the length comes from m_iDataSize and not from a terminator.
  char abyData[] = {'a', '\0', 'b'};
  SMonitorMessage message = MonitorMessage(SMonitorMessage::MMT_PACKET, kRemoteDevice);
  message.m_pExtraData = abyData;
  message.m_iDataSize = 3;
  std::string sText;
  // pBytes is a raw pointer that keeps nothing alive, so sText and block, which the same call
  // fills, stay in scope until the bytes have been compared.
  CMemBlockPtr block;
  const void* pBytes = nullptr;
  int iLength = 0;
  ASSERT_TRUE(rig.hub->PrepareMessage(message, sText, block, &pBytes, &iLength));
  // The text is followed by one separating NUL and the three data bytes, hence four more than the
  // text.
  ASSERT_EQ(iLength, static_cast<int>(sText.size()) + 4);
  // The literal needs its explicit length of 4, because a string built from the pointer alone
  // would end at the leading NUL and be empty.
  EXPECT_EQ(std::string(static_cast<const char*>(pBytes), iLength), sText + std::string("\0a\0b", 4));

  // The same string and block are used again, so this also shows that neither the separator nor
  // the old data carries over into a message without data.
  message.m_pExtraData = nullptr;
  message.m_iDataSize = 0;
  ASSERT_TRUE(rig.hub->PrepareMessage(message, sText, block, &pBytes, &iLength));
  EXPECT_EQ(std::string(static_cast<const char*>(pBytes), iLength), sText);
}

TEST(HubMonitorMessages, GeoFencesAfterTheTextReplaceTheDevicesFencesOnlyOverItsOwnConnection) {
  SRig rig;
  SPeer stranger(true, "10.7.7.7", rig.hub.Get());
  const std::string sFences =
      "<vrx:Fences xmlns:vrx=\"" + vrxtest::Narrow(mu::g_wszSystemNamespaceURI) +
      "\"><vrx:Fence/><vrx:Fence/></vrx:Fences>";
  SMonitorMessage fences = MonitorMessage(SMonitorMessage::MMT_DEVICE_GEO_FENCES, kRemoteDevice);
  // The size is set before Text() turns the message into XML. The fences themselves are then added
  // by hand after a NUL, in the same layout that PrepareMessage gives.
  fences.m_iDataSize = static_cast<int>(sFences.size());
  std::string sText = rig.Text(fences);

  // The stranger goes first, while the device still has no fences, so an accepted message would
  // show. The same bytes are then taken from the device's own peer.
  stranger.Receive(sText + std::string(1, '\0') + sFences);
  EXPECT_TRUE(rig.pDevice->CopyDeviceGeoFences().m_vFences.empty());
  rig.devicePeer.Receive(sText + std::string(1, '\0') + sFences);
  EXPECT_EQ(rig.pDevice->CopyDeviceGeoFences().m_vFences.size(), 2u);
  EXPECT_TRUE(rig.Saw(0, "monitor message 29"));
}

TEST(HubMonitorMessages, TheUnitsOwnMessagesReachAMonitorOnlyAtTheLevelTheTablesGiveIt) {
  for (bool bUnlisted : {false, true}) {
    SCOPED_TRACE(bUnlisted ? "unlisted allowed" : "unlisted refused");
    SRig rig;
    CAccessPermissionTables* pTables = rig.hub->GetAccessPermissionTables();
    pTables->SetAllowUnlistedUsers(bUnlisted);
    // The default level is the same in both rounds, so the switch for unlisted users alone decides
    // whether the message goes out.
    pTables->SetDefaultDeviceAccessLevel(DAL_ADMINISTRATIVE);
    SPeer monitorPeer(true, "10.9.9.9", rig.hub.Get());
    CMonitorChannel* pChannel = vrxtest::NewMonitorChannel(monitorPeer.Get());
    rig.hub->GetMonitorChannels()->AcceptNewMonitorChannel(pChannel);
    // As for a remote device, the text goes to a monitor that has had the
    // device's introduction.
    monitorPeer.MarkIntroduced(kOwnDevice);
    SMonitorMessage own = MonitorMessage(SMonitorMessage::MMT_DEVICE_TEXT_MESSAGE, kOwnDevice);
    // The return value counts the monitor reached over its channel, and the sent bytes are checked
    // too so that the count and the real output agree.
    EXPECT_EQ(rig.hub->DistributeMonitorMessage(own, 4), bUnlisted ? 1 : 0);
    EXPECT_EQ(monitorPeer.Sent().find("Device Text Message") != std::string::npos, bUnlisted);
    pChannel->Release();
  }
}

// ---- Maintenance messages ----------------------------------------------------------------------

SMaintenanceMessage Maintenance(EMaintenanceMessageType eType) {
  SMaintenanceMessage message;
  message.m_eType = eType;
  return message;
}

TEST(HubMaintenanceMessages, OnlyTheFirstReadyOfAConnectionCounts) {
  SRig rig;
  SMaintenanceMessage ready = Maintenance(MNT_READY);
  ready.m_bHasRecordableStorage = true;
  EXPECT_TRUE(rig.hub->HandleMaintenanceMessage(rig.devicePeer.Get(), ready, false));
  EXPECT_TRUE(rig.devicePeer->IsPeerReady());
  EXPECT_TRUE(rig.devicePeer->PeerHasRecordableStorage());
  // The second Ready has both flags the other way round. It is still answered with true, so the
  // unchanged flags are what shows that its content was ignored.
  ready.m_bHasRecordableStorage = false;
  ready.m_bHasDownloadsFolder = true;
  EXPECT_TRUE(rig.hub->HandleMaintenanceMessage(rig.devicePeer.Get(), ready, false));
  EXPECT_TRUE(rig.devicePeer->PeerHasRecordableStorage());
  EXPECT_FALSE(rig.devicePeer->PeerHasDownloadsFolder());

  // A conversation begun anew (a redirection reuses its context) takes
  // the next Ready again.
  {
    // The conversation is reset under its own mutex, and the block ends the lock before the hub
    // handles the next message.
    CMutexProtection lock(rig.devicePeer->GetConversationMutex());
    rig.devicePeer->ResetConversation();
  }
  EXPECT_TRUE(rig.hub->HandleMaintenanceMessage(rig.devicePeer.Get(), ready, false));
  EXPECT_TRUE(rig.devicePeer->PeerHasDownloadsFolder());
}

TEST(HubMaintenanceMessages, UnhandledTypesAndANullContextAnswerFalse) {
  SRig rig;
  for (int iType : {2, 7, 0, 28, 99})
    EXPECT_FALSE(rig.hub->HandleMaintenanceMessage(
        rig.devicePeer.Get(), Maintenance(static_cast<EMaintenanceMessageType>(iType)), false))
        << iType;
  // The type is one that succeeds on a real context in the next call, so the null context is the
  // sole reason for the false here.
  EXPECT_FALSE(rig.hub->HandleMaintenanceMessage(nullptr, Maintenance(MNT_TEST_MESSAGE), false));
  EXPECT_TRUE(rig.hub->HandleMaintenanceMessage(rig.devicePeer.Get(), Maintenance(MNT_TEST_MESSAGE), false));
  EXPECT_NE(rig.devicePeer.Sent().find("Test Message Received"), std::string::npos);
}

// What a peer may ask only of a unit that connected to it.
TEST(HubMaintenanceMessages, RedirectionDisconnectionNewConnectionsAndOffersOnlyOnConnectionsThisUnitOpened) {
  for (bool bAccepted : {true, false}) {
    SCOPED_TRACE(bAccepted ? "accepted" : "opened");
    SRig rig;
    auto* pInstaller = new AutoDeleteThreadObjectImpl<vrxtest::CTestInstaller>();
    // This holder is declared after the rig and so goes away before it. That is why the hub is
    // told to forget the installer at the end of each round.
    CStickyPtr<vrxtest::CTestInstaller> installer(pInstaller);
    rig.hub->SetProgramInstaller(pInstaller);
    SPeer peer(bAccepted, "10.3.3.3", rig.hub.Get());
    // The handler runs with the peer's conversation mutex held. A refused request is answered with
    // true as well, so each refusal has to be read from its side effects.
    auto handle = [&](const SMaintenanceMessage& message) {
      CMutexProtection lock(peer->GetConversationMutex());
      EXPECT_TRUE(rig.hub->HandleMaintenanceMessage(peer.Get(), message, false));
    };
    SMaintenanceMessage offer = Maintenance(MNT_SOFTWARE_UPGRADE_AVAILABLE);
    offer.m_wsDirectory = L"up";
    offer.m_wsFileName = L"unit-2.pkg";
    offer.m_iSize = 100;
    handle(offer);
    EXPECT_EQ(pInstaller->Offered().size(), bAccepted ? 0u : 1u);
    EXPECT_EQ(rig.services.Downloads().Calls().size(), bAccepted ? 0u : 2u);

    SMaintenanceMessage connections = Maintenance(MNT_START_NEW_CONNECTIONS);
    SMaintenanceMessage::SNetworkAppAddressParams address;
    address.m_wsAddress = L"127.0.0.1";
    address.m_iPortNumber = 40123;
    connections.m_vNetworkAppAddresses.push_back(address);
    handle(connections);
    EXPECT_EQ(rig.hub.Logger().Count("Starting new connection"), bAccepted ? 0 : 1);

    // The first redirection carries no address and the second does. Both count as a switch on an
    // opened connection, which gives the two log lines.
    handle(Maintenance(MNT_CHANGE_SERVER_ADDRESS));
    SMaintenanceMessage redirect = Maintenance(MNT_CHANGE_SERVER_ADDRESS);
    redirect.m_wsAddress = L"127.0.0.2";
    handle(redirect);
    EXPECT_EQ(rig.hub.Logger().Count("Switching server"), bAccepted ? 0 : 2);
    if (!bAccepted) {
      // Neither message names a port, yet the context must end up on this one.
      EXPECT_EQ(peer->GetRemoteTCPPort(), 12654);
    }

    // The redirections above may already have disconnected the connection, so the count is taken
    // just before and only its growth is judged.
    const int iDisconnects = peer.pConnection->m_iDisconnects.load();
    handle(Maintenance(MNT_DISCONNECT));
    EXPECT_EQ(peer.pConnection->m_iDisconnects.load() > iDisconnects, !bAccepted);
    rig.hub->SetProgramInstaller(nullptr);
  }
}

TEST(HubMaintenanceMessages, ARedirectionOverUDPKeepsTheContextOnUDP) {
  SRig rig;
  SPeer peer(false, "10.3.3.3", rig.hub.Get());
  {
    CMutexProtection lock(peer->GetConversationMutex());
    // This moves the opened context to UDP before the redirection. The ASSERT below checks that it
    // took hold, as the rest would otherwise say nothing about UDP.
    peer->SetUDPContextParameters(rig.hub.Get(), false, "10.3.3.3", "10.3.3.3", 12655, nullptr,
                                  &peer.provider, CF_VRX_BIN);
  }
  ASSERT_EQ(peer->GetTransportProtocol(), TLP_UDP);
  SMaintenanceMessage redirect = Maintenance(MNT_CHANGE_SERVER_ADDRESS);
  redirect.m_wsAddress = L"127.0.0.2";
  {
    CMutexProtection lock(peer->GetConversationMutex());
    EXPECT_TRUE(rig.hub->HandleMaintenanceMessage(peer.Get(), redirect, false));
  }
  EXPECT_EQ(peer->GetSendMode(), CMessagingConnnectionContext::SM_UDP);
  // The redirection gives a new address and no port, so the name changes while the port set above
  // stays.
  EXPECT_EQ(peer->GetRemoteUDPPort(), 12655);
  EXPECT_EQ(peer->GetRemoteUDPName(), "127.0.0.2");
  EXPECT_EQ(peer->GetTransportProtocol(), TLP_UDP);
}

TEST(HubMaintenanceMessages, TheClockFollowsNodeAttributesOnlyFromAServerThisUnitOpened) {
  for (bool bAccepted : {true, false}) {
    SRig rig;
    // Tuning is switched on in both rounds, so the direction of the connection alone decides
    // whether the clock gets set.
    rig.hub->SetTuneClockByGlobalTime(true);
    SPeer peer(bAccepted, "10.3.3.3", rig.hub.Get());
    SMaintenanceMessage attributes = Maintenance(MNT_NODE_ATTRIBUTES);
    {
      CMutexProtection lock(peer->GetConversationMutex());
      EXPECT_TRUE(rig.hub->HandleMaintenanceMessage(peer.Get(), attributes, false));
    }
    EXPECT_EQ(rig.hub->IsClockSet(), !bAccepted) << bAccepted;
  }
}

TEST(HubMaintenanceMessages, DeviceRecordsComeOnlyOverTheDevicesOwnConnections) {
  SRig rig;
  SPeer stranger(true, "10.7.7.7", rig.hub.Get());
  SMaintenanceMessage features = Maintenance(MNT_DEVICE_ALLOWED_FEATURES);
  features.m_iDeviceID = kRemoteDevice;
  features.m_vDeviceFeatures.push_back(static_cast<EDeviceFeature>(1));
  SMaintenanceMessage level = Maintenance(MNT_SET_DEVICE_ACCESS_LEVEL);
  level.m_iDeviceID = kRemoteDevice;
  level.m_eDeviceAccessLevel = DAL_AWARE;
  SMaintenanceMessage user = Maintenance(MNT_DEVICE_USER);
  user.m_iDeviceID = kRemoteDevice;
  user.m_wsName = L"ann";

  // The order matters: the stranger's messages must leave the starting values in place, which
  // could not be seen once the device's own peer had set the same ones.
  for (SPeer* pPeer : {&stranger, &rig.devicePeer}) {
    const bool bOwn = pPeer == &rig.devicePeer;
    for (const SMaintenanceMessage* p : {&features, &level, &user})
      EXPECT_TRUE(rig.hub->HandleMaintenanceMessage(pPeer->Get(), *p, false));
    EXPECT_EQ(rig.pDevice->HasAllowedFeatures(), bOwn);
    EXPECT_EQ(rig.pDevice->GetAccessLevel(), bOwn ? DAL_AWARE : DAL_ADMINISTRATIVE);
    EXPECT_EQ(rig.pDevice->GetUserName(), bOwn ? L"ann" : L"");
  }

  // A mirrored monitor message changes the status only over its own connection.
  rig.pDevice->ChangeRecords([](SCaptureDeviceRecords& records) {
    // Control 0 needs an existing value to change, and it has to differ from the "high" that the
    // message brings.
    records.m_Status.m_vGeneralControlValues.push_back(L"low");
  });
  SMonitorMessage rates = MonitorMessage(SMonitorMessage::MMT_CHANNEL_CONTROL_VALUE_CHANGE, kRemoteDevice);
  rates.m_eMediaType = SCT_GENERAL;
  rates.m_iControl = 0;
  rates.m_wsValue = L"high";
  rig.Clear();
  stranger.Receive(rig.Text(rates));
  EXPECT_FALSE(rig.Saw(0, "status 9"));
  rig.devicePeer.Receive(rig.Text(rates));
  EXPECT_TRUE(rig.Saw(0, "status 9"));
}

// Recordings are open to this request on a connection the unit opened but not on an accepted one,
// while the offered update is served on an accepted one too. Paths that leave the root reach no
// agent, whether the climb is in the directory or in the file name.
TEST(HubMaintenanceMessages, AFileRequestReachesAnAgentOnlyAtTheLevelAndUnderTheRoot) {
  const struct {
    const char* szName;
    bool bAccepted;
    EFileTransferCategory eCategory;
    const wchar_t* wszDirectory;
    const wchar_t* wszFile;
    const char* szOpened;  // null: no agent sees it
  } cases[] = {
      {"opened recording", false, FTC_RECORDING, L"2026", L"a.mp4", "open 1 /srv/1/2026/a.mp4"},
      {"accepted without level", true, FTC_RECORDING, L"2026", L"a.mp4", nullptr},
      {"climbs out", false, FTC_RECORDING, L"..", L"passwd", nullptr},
      {"climbs out in the name", false, FTC_DOWNLOADS, L"", L"../x", nullptr},
      {"absolute", false, FTC_DOWNLOADS, L"/etc", L"passwd", nullptr},
      {"offered update", true, FTC_SOFTWARE_UPDATE, L"up", L"unit-2.pkg", "open 2 /srv/2/up/unit-2.pkg"},
      {"another update", true, FTC_SOFTWARE_UPDATE, L"up", L"other.pkg", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szName);
    SRig rig;
    // Every row runs at this same default level, so the rows differ just in direction, category
    // and path.
    rig.hub->GetAccessPermissionTables()->SetDefaultDeviceAccessLevel(DAL_AWARE);
    SPeer peer(c.bAccepted, "10.3.3.3", rig.hub.Get());
    SMaintenanceMessage request = Maintenance(MNT_REQUEST_FILE_CONTENT);
    request.m_eFileTransferCategory = c.eCategory;
    request.m_wsDirectory = c.wszDirectory;
    request.m_wsFileName = c.wszFile;
    // Token and size are found again in the expected calls: 8 in "create upload 1 8" and 10 in
    // "limits 0 10".
    request.m_iReceiveToken = 8;
    request.m_iSize = 10;
    EXPECT_TRUE(rig.hub->HandleMaintenanceMessage(peer.Get(), request, false));
    const auto vCalls = rig.services.Uploads().Calls();
    if (!c.szOpened) {
      EXPECT_TRUE(vCalls.empty());
      continue;
    }
    // The order is part of the expectation: the upload is created and the file opened before the
    // limits are set, and it starts last.
    EXPECT_EQ(vCalls, (std::vector<std::string>{"create upload 1 8", c.szOpened, "limits 0 10",
                                                "start upload"}));
    EXPECT_TRUE(peer->IsUsedForFileTransfer());
  }
}

}  // namespace
