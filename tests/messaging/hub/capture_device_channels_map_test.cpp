// The registry of remote devices: admission, losing contexts and devices,
// records only from a device's own connections, the table queries, and the
// hub finding remote devices after its local ones.

#include <gtest/gtest.h>

#include "messaging/hub/CaptureDeviceChannelsMap.h"
#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"

namespace {

using vrxtest::SPeer;

// A hub with a recording streaming map and histories, and devices to admit.
struct SRegistryRig {
  // The hub receives the factory's address. It is declared after the factory, so it is built later
  // and destroyed first.
  SRegistryRig() : hub(nullptr, &factory) {}
  CCaptureDeviceChannelsMap& Devices() { return *hub->GetCaptureDeviceChannels(); }
  // Admits a new channel for the device over the context; the flags.
  bool Admit(int iDeviceID, CMessagingConnnectionContext* pContext, bool& bNewContext,
             bool& bNewDevice, const std::wstring& wsName = L"Unit") {
    // Makes a new channel on each call, with the context already in its list, as admission
    // expects. The helper drops its own reference afterwards, so a channel lives on only if the
    // registry kept it.
    CCaptureDeviceChannel* pChannel = vrxtest::NewDeviceChannel(iDeviceID, wsName);
    pChannel->AddConnectionContext(pContext);
    const bool bResult = Devices().AcceptNewCaptureDeviceChannel(pChannel, pContext, bNewContext, bNewDevice);
    pChannel->Release();
    return bResult;
  }
  void Admit(int iDeviceID, CMessagingConnnectionContext* pContext, const std::wstring& wsName = L"Unit") {
    bool bNewContext = false, bNewDevice = false;
    ASSERT_TRUE(Admit(iDeviceID, pContext, bNewContext, bNewDevice, wsName));
  }
  // The device's events history, made now.
  vrxtest::CTestHistory* EventsHistory(int iDeviceID) {
    // Call this before the device is lost, since a disconnection is written only to a history that
    // already exists.
    CStickyScope scope;
    CCaptureDeviceChannel* pChannel = Devices().FindChannel(iDeviceID, scope);
    if (!pChannel) return nullptr;
    CStickyPtr<IRecordingHistory> pHistory;
    bool bCreated = false;
    if (!pChannel->GetOrCreateEventsHistory(hub->GetServicesFactory(), hub.Get(), pHistory, bCreated))
      return nullptr;
    // Gives null if the history isn't the test kind, so callers check the result.
    return dynamic_cast<vrxtest::CTestHistory*>(pHistory.Get());
  }

  // Declared before the hub, so the peers outlive the channels that refer to them.
  SPeer first{true, "10.0.0.1"}, second{true, "10.0.0.2"}, third{true, "10.0.0.3"};
  vrxtest::CTestServicesFactory factory;
  vrxtest::CTestHubInstance hub;
};

TEST(DeviceRegistry, AdmissionTellsANewDeviceFromANewContextOfAKnownOne) {
  SRegistryRig rig;
  bool bNewContext = false, bNewDevice = false;
  EXPECT_TRUE(rig.Admit(5, rig.first.Get(), bNewContext, bNewDevice));
  EXPECT_TRUE(bNewContext);
  EXPECT_TRUE(bNewDevice);
  EXPECT_EQ(rig.first.References(), 2);  // the channel's, the registry holds the channel

  // The device is known, so the new context joins the channel already registered and no second
  // channel is kept; the counts below show one device with two contexts.
  EXPECT_TRUE(rig.Admit(5, rig.second.Get(), bNewContext, bNewDevice));
  EXPECT_TRUE(bNewContext);
  EXPECT_FALSE(bNewDevice);
  // Repeating a known device over a known context still succeeds, with both flags false.
  EXPECT_TRUE(rig.Admit(5, rig.second.Get(), bNewContext, bNewDevice));
  EXPECT_FALSE(bNewContext);
  EXPECT_FALSE(bNewDevice);
  // A null context is refused even for a known device.
  EXPECT_FALSE(rig.Admit(5, nullptr, bNewContext, bNewDevice));

  CStickyScope scope;
  CCaptureDeviceChannel* pChannel = rig.Devices().FindChannel(5, scope);
  ASSERT_NE(pChannel, nullptr);
  // Admission itself puts the channel in use, which is what later lets its loss be logged as a
  // disconnection.
  EXPECT_TRUE(pChannel->IsInUse());
  EXPECT_EQ(pChannel->GetNumContexts(), 2);
  EXPECT_EQ(rig.Devices().GetCount(), 1);
  EXPECT_EQ(rig.hub->GetDeviceAppLocation(5), 2);
  EXPECT_EQ(rig.hub->GetDeviceAppLocation(6), 0);
}

TEST(DeviceRegistry, LosingContextsKeepsTheDeviceUntilTheLastAndRequestsStreamsOnANewDefault) {
  SRegistryRig rig;
  // The first context admitted becomes the default; the order of the losses below relies on that.
  rig.Admit(5, rig.first.Get());
  rig.Admit(5, rig.second.Get());
  rig.Admit(5, rig.third.Get());
  vrxtest::CTestHistory* pHistory = rig.EventsHistory(5);
  ASSERT_NE(pHistory, nullptr);

  // Not the default: nothing requested.
  EXPECT_FALSE(rig.Devices().LoseDeviceFromConnection(rig.second.Get(), 5));
  EXPECT_TRUE(rig.factory.Streams().Applied().empty());
  // The default with another left: the streams are asked for again.
  EXPECT_FALSE(rig.Devices().LoseDeviceFromConnection(rig.first.Get(), 5));
  // The second context has already gone, so the third becomes the default. Exactly one request
  // shows that only a change of default asks for the streams.
  EXPECT_EQ(rig.factory.Streams().Applied(), std::vector<std::string>{"5 request"});
  EXPECT_TRUE(rig.hub->HasDevice(5));
  EXPECT_TRUE(pHistory->Events().empty());
  // The only one: the device goes, its disconnection in its history.
  EXPECT_TRUE(rig.Devices().LoseDeviceFromConnection(rig.third.Get(), 5));
  // The call returns true only when the device itself goes, and by then the hub no longer finds
  // it.
  EXPECT_FALSE(rig.hub->HasDevice(5));
  EXPECT_EQ(pHistory->Events(), std::vector<std::string>{"5:26 now"});
  // The device is no longer registered, so losing it again returns false.
  EXPECT_FALSE(rig.Devices().LoseDeviceFromConnection(rig.third.Get(), 5));
  for (SPeer* p : {&rig.first, &rig.second, &rig.third}) EXPECT_EQ(p->References(), 1);
}

TEST(DeviceRegistry, ABrokenConnectionTakesTheDevicesKnownOnlyThroughIt) {
  SRegistryRig rig;
  // A leftover value, to show that the list is cleared even when nothing is lost.
  std::vector<int> vLost = {99};
  rig.Devices().LoseBrokenConnectionDevices(rig.first.Get(), vLost);
  EXPECT_TRUE(vLost.empty());

  rig.Admit(3, rig.first.Get());   // only through the broken one
  rig.Admit(4, rig.first.Get());   // default through it, also through another
  rig.Admit(4, rig.second.Get());
  rig.Admit(8, rig.second.Get());  // default elsewhere, also through it
  rig.Admit(8, rig.first.Get());
  rig.Admit(9, rig.second.Get());  // not through it
  vrxtest::CTestHistory* pHistory = rig.EventsHistory(3);
  ASSERT_NE(pHistory, nullptr);

  // Device 3 has no other context and goes. Device 4 moves its default to the second connection,
  // so its streams are requested. Device 8 loses a context that wasn't its default, and device 9
  // isn't touched, which leaves three devices.
  rig.Devices().LoseBrokenConnectionDevices(rig.first.Get(), vLost);
  EXPECT_EQ(vLost, std::vector<int>{3});
  EXPECT_EQ(pHistory->Events(), std::vector<std::string>{"3:26 now"});
  EXPECT_EQ(rig.factory.Streams().Applied(), std::vector<std::string>{"4 request"});
  EXPECT_EQ(rig.Devices().GetCount(), 3);
  // Three channels listed this context, and each must have given up its reference.
  EXPECT_EQ(rig.first.References(), 1);
}

// A status record of the device as its message carries it.
struct SStatusNode {
  // Writes the status under a message root and keeps the first child, the form in which the
  // registry takes a record.
  explicit SStatusNode(int iDeviceID, const std::wstring& wsName) {
    CCaptureDeviceStatus status;
    status.m_iDeviceID = iDeviceID;
    status.m_wsName = wsName;
    CEasyXMLNode xnRoot = document.AddRoot(L"vrx:Message", mu::g_wszSystemNamespaceURI);
    status.ToXML(xnRoot);
    xnStatus = xnRoot.GetFirstChild();
  }
  // Kept beside the node, so the document lives as long as the node taken from it.
  CEasyXML document;
  CEasyXMLNode xnStatus;
};

TEST(DeviceRegistry, ARecordIsMirroredOnlyFromOneOfTheDevicesOwnConnections) {
  SRegistryRig rig;
  rig.Admit(5, rig.first.Get(), L"Old");
  SStatusNode foreign(5, L"Foreign");
  CStickyScope scope;
  CCaptureDeviceStatus status;
  status.m_wsName = L"untouched";
  // The record names device 5, but the second connection isn't one of that device's contexts. It
  // is refused, and neither the output nor the stored name changes.
  EXPECT_FALSE(rig.Devices().AcceptCaptureDeviceStatus(rig.second.Get(), foreign.xnStatus, scope, &status));
  EXPECT_EQ(status.m_wsName, L"untouched");
  std::wstring wsName;
  ASSERT_TRUE(rig.hub->GetLastDeviceName(5, wsName));
  EXPECT_EQ(wsName, L"Old");

  SStatusNode own(5, L"New");
  // The same device ID over its own connection is accepted, and both the output and the stored
  // name take the new value.
  ASSERT_TRUE(rig.Devices().AcceptCaptureDeviceStatus(rig.first.Get(), own.xnStatus, scope, &status));
  EXPECT_EQ(status.m_wsName, L"New");
  ASSERT_TRUE(rig.hub->GetLastDeviceName(5, wsName));
  EXPECT_EQ(wsName, L"New");
  SStatusNode unknown(6, L"Nobody");
  // The connection is known but device 6 was never admitted; a record doesn't register a device.
  EXPECT_FALSE(rig.Devices().AcceptCaptureDeviceStatus(rig.first.Get(), unknown.xnStatus, scope, &status));
}

TEST(DeviceRegistry, TheConnectedDevicesTablesCountAndFillInIDOrder) {
  SRegistryRig rig;
  // Admitted out of order, so that rows sorted by ID can't come from the order of admission.
  for (int iDeviceID : {30, 10, 20}) rig.Admit(iDeviceID, rig.first.Get(), L"D" + std::to_wstring(iDeviceID));
  CDeviceIDsSet setNone;
  EXPECT_EQ(rig.Devices().GetConnectedDevices(setNone, nullptr, 0), 0);
  CDeviceIDsSet setSome;
  setSome.insert({10, 30, 40});
  // Null rows ask only for the count. Device 40 isn't connected, so 10 and 30 make 2.
  EXPECT_EQ(rig.Devices().GetConnectedDevices(setSome, nullptr, 0), 2);  // 0: no limit
  SConnectedDeviceEntry rows[3];
  // With a limit of 1 the lowest matching ID is written and counted, and the rest are left out.
  EXPECT_EQ(rig.Devices().GetConnectedDevices(setSome, rows, 1), 1);
  EXPECT_EQ(rows[0].m_iDeviceID, 10);
  EXPECT_EQ(rig.Devices().GetAllConnectedDevices(nullptr, 5), 3);

  // The hub: the remote devices first, then the local ones.
  auto* pLocal = new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(1, L"Local");
  // The test's own reference, given back at the end after the hub has let the handler go.
  pLocal->AddRef();
  rig.hub->GetCaptureDeviceHandlers().AddCaptureDeviceHandler(pLocal);
  SConnectedDeviceEntry all[5];
  // Asked of the handlers rather than assumed, so the totals below hold whether or not the local
  // device is listed.
  const int iLocal = rig.hub->GetCaptureDeviceHandlers().GetDevices(nullptr, 0);
  EXPECT_EQ(rig.hub->GetAllConnectedDevices(nullptr, 0), 3 + iLocal);
  ASSERT_EQ(rig.hub->GetAllConnectedDevices(all, 5), 3 + iLocal);
  EXPECT_EQ(all[0].m_iDeviceID, 10);
  EXPECT_EQ(all[2].m_wsName, L"D30");
  if (iLocal == 1) {
    EXPECT_EQ(all[3].m_iDeviceID, 1);
  }
  // The limit covers remote and local rows together, so two remote devices already fill it.
  EXPECT_EQ(rig.hub->GetAllConnectedDevices(all, 2), 2);
  // The local handler comes first when both have the ID.
  EXPECT_EQ(rig.hub->GetDeviceAppLocation(1), 1);
  CStickyScope scope;
  IHasCaptureDeviceInformation* pDevice = rig.hub->FindDevice(20, scope);
  ASSERT_NE(pDevice, nullptr);
  EXPECT_EQ(pDevice->CopyDeviceStatus().m_wsName, L"D20");
  // Takes the handlers off the hub before the test drops its own reference.
  rig.hub->UnregisterCaptureDevices();
  pLocal->Release();
}

TEST(DeviceRegistry, AMonitorIsQueuedTheRemoteDevicesItMaySeeExceptItsOwn) {
  SRegistryRig rig;
  rig.Admit(5, rig.first.Get());
  rig.Admit(6, rig.second.Get());
  // Broadcasts of remote devices to a server this unit connected to are
  // not allowed by default; an accepted monitor may have them.
  rig.hub->GetAccessPermissionTables()->SetAllowUnlistedUsers(true);
  rig.hub->EnqueueDeviceIDsForContextMonitors(rig.first.Get());
  // Device 5 is reached through this connection, so it isn't offered back and only 6 is queued.
  EXPECT_EQ(rig.first.DevicesToSend(), std::set<int>{6});
  rig.hub->EnqueueDeviceIDsForContextMonitors(rig.third.Get());
  // The third connection carries no device, so nothing is held back from it.
  EXPECT_EQ(rig.third.DevicesToSend(), (std::set<int>{5, 6}));
}

TEST(DeviceRegistry, ASearchQueuesOnlySearchableDevicesWhoseNameScoresEnough) {
  SRegistryRig rig;
  rig.Admit(5, rig.first.Get(), L"Harbour patrol");
  rig.Admit(6, rig.first.Get(), L"Harbour patrol");
  rig.Admit(7, rig.first.Get(), L"Mountain rescue");
  CAccessPermissionTables* pTables = rig.hub->GetAccessPermissionTables();
  pTables->SetAllowUnlistedUsers(true);
  // Each device tests one condition. Device 5 is searchable and its name matches, 6 has the same
  // name but only the aware level, and 7 is searchable under a name that doesn't match.
  for (auto [iDeviceID, eLevel] : {std::pair{5, DAL_SEARCHABLE}, std::pair{6, DAL_AWARE},
                                   std::pair{7, DAL_SEARCHABLE}}) {
    CAccessPermissionTables::SDefaultDeviceAccessPermissionEntry entry;
    entry.m_iDeviceID = iDeviceID;
    entry.m_eLevel = eLevel;
    // The permission lists are edited inside the callback passed to Change, one default entry for
    // each device.
    pTables->Change([&](CAccessPermissionTables::STables& lists) {
      lists.m_vDefaultDeviceAccessPermissionsTable.push_back(entry);
    });
  }
  rig.Devices().SearchAndFillDevicesToSend(rig.second.Get(), L"harbour");
  EXPECT_EQ(rig.second.DevicesToSend(), std::set<int>{5});
  // The device's own connection is never offered it.
  rig.Devices().SearchAndFillDevicesToSend(rig.first.Get(), L"harbour");
  // Device 5 matched for the other connection, so an empty set here comes from the connection
  // being the device's own.
  EXPECT_TRUE(rig.first.DevicesToSend().empty());
}

}  // namespace
