// The hub's local capture devices: registration and lookup, the rows of the
// connected-devices table, introductions queued on a context by its access
// level, the devices summary, a monitor message once per device, the
// introduction to local monitors and the fan-outs, each walk made from a
// referenced copy of the list.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/messaging/hub_test_support.h"

namespace {

using vrxtest::CTestCaptureDevice;
using vrxtest::CTestHubInstance;
using vrxtest::CTestMonitor;

// One entry of the public access table.
void SetPublicLevel(CAccessPermissionTables* pTables, int iDeviceID, EDeviceAccessLevel eLevel) {
  CAccessPermissionTables::SDefaultDeviceAccessPermissionEntry entry;
  entry.m_iDeviceID = iDeviceID;
  entry.m_eLevel = eLevel;
  pTables->Change([&](CAccessPermissionTables::STables& lists) {
    lists.m_vDefaultDeviceAccessPermissionsTable.push_back(entry);
  });
}

// A context of the hub: bAccepted for one a peer opened (public levels
// apply), else one this unit opened (administrative level).
struct SHubContext {
  SHubContext(CMessagingProtocolManagement* pHub, IXMLLogger* pLogger, bool bAccepted)
      : p(new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>()) {
    p->AddRef();
    CMutexProtection lock(p->GetConversationMutex());
    p->SetUDPContextParameters(pHub, bAccepted, "127.0.0.1", "127.0.0.1", 0, pLogger, nullptr,
                               CF_VRX_BIN);
  }
  ~SHubContext() {
    p->ReleaseResources();
    p->Release();
  }
  CMessagingConnnectionContext* operator->() const { return p; }
  CMessagingConnnectionContext* p;
};

// Two devices registered with a hub, the test holding its own reference on
// each.
class CaptureDeviceHandlersTest : public testing::Test {
 protected:
  CaptureDeviceHandlersTest() {
    m_pFront.Reset(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(11, L"Front"));
    m_pRear.Reset(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(12, L"Rear"));
    m_pRear->m_Status.m_bCanSleep = true;
    m_hub->RegisterCaptureDeviceHandler(m_pFront.Get());
    m_hub->RegisterCaptureDeviceHandler(m_pRear.Get());
  }
  CCaptureDeviceHandlersVector& List() { return m_hub->GetCaptureDeviceHandlers(); }

  CTestHubInstance m_hub;
  CStickyPtr<CTestCaptureDevice> m_pFront;
  CStickyPtr<CTestCaptureDevice> m_pRear;
};

TEST_F(CaptureDeviceHandlersTest, RegistrationFindsDevicesByTheirConfigurationID) {
  m_hub->RegisterCaptureDeviceHandler(nullptr);
  EXPECT_EQ(List().GetCount(), 2);
  EXPECT_EQ(List().FindDevice(11), m_pFront.Get());
  EXPECT_EQ(List().FindHandler(12), m_pRear.Get());
  EXPECT_EQ(List().GetFirstDevice(), m_pFront.Get());
  EXPECT_TRUE(m_hub->IsLocalDevice(12));
  EXPECT_EQ(m_hub->GetDeviceAppLocation(11), 1);
  // An ID no local device has: the hub then looks among the remote ones.
  EXPECT_EQ(List().FindDevice(99), nullptr);
  EXPECT_FALSE(List().HasDevice(99));
  EXPECT_EQ(m_hub->GetDeviceAppLocation(99), 0);
  CStickyScope scope;
  EXPECT_EQ(m_hub->FindDevice(99, scope), nullptr);
  EXPECT_EQ(scope.Get(), nullptr);
}

TEST_F(CaptureDeviceHandlersTest, UnregisteringReleasesTheListsReference) {
  std::atomic<bool> bGone{false};
  CStickyPtr<CTestCaptureDevice> pSide(
      new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(13, L"Side", &bGone));
  m_hub->RegisterCaptureDeviceHandler(pSide.Get());
  pSide.Reset();
  EXPECT_FALSE(bGone.load());  // the list holds it
  m_hub->UnregisterCaptureDevices();
  EXPECT_TRUE(bGone.load());
  EXPECT_TRUE(List().IsEmpty());
  EXPECT_EQ(List().GetFirstDevice(), nullptr);
  m_hub->UnregisterCaptureDevices();  // nothing is released twice
}

TEST_F(CaptureDeviceHandlersTest, ConnectedDevicesRows) {
  // Rows a caller reuses: every column of a filled row is written afresh.
  auto junk = [] {
    SConnectedDeviceEntry row;
    row.m_iDeviceID = -5;
    row.m_iReceivedBytes = row.m_iSentBytes = row.m_iReceivedPackets = row.m_iSentPackets = 77;
    row.m_dwSoftwareVersion = 0x01020304;
    row.m_bCanSleep = true;
    row.m_wsName = L"old";
    row.m_sRemoteAddress = "10.0.0.1";
    return row;
  };
  struct SCase {
    bool bRows;
    int iMax;
    int iExpected;
  };
  const SCase cases[] = {{false, 5, 2}, {true, 0, 2}, {true, -1, 2}, {true, 1, 1}, {true, 2, 2},
                         {true, 3, 2}};
  for (const SCase& c : cases) {
    SCOPED_TRACE("max " + std::to_string(c.iMax));
    std::vector<SConnectedDeviceEntry> vRows(3, junk());
    EXPECT_EQ(m_hub->GetAllConnectedDevices(c.bRows ? vRows.data() : nullptr, c.iMax), c.iExpected);
    const int iFilled = c.bRows && c.iMax > 0 ? c.iExpected : 0;
    for (int i = 0; i < 3; ++i) {
      const SConnectedDeviceEntry& row = vRows[static_cast<size_t>(i)];
      if (i >= iFilled) {
        EXPECT_EQ(row.m_iDeviceID, -5) << "row " << i << " untouched";
        continue;
      }
      EXPECT_EQ(row.m_iDeviceID, i == 0 ? 11 : 12);
      EXPECT_EQ(row.m_wsName, i == 0 ? L"Front" : L"Rear");
      EXPECT_EQ(row.m_bCanSleep, i == 1);
      EXPECT_EQ(row.m_iReceivedBytes + row.m_iSentBytes + row.m_iReceivedPackets + row.m_iSentPackets, 0);
      EXPECT_EQ(row.m_dwSoftwareVersion, 0u);
      EXPECT_TRUE(row.m_sRemoteAddress.empty());
    }
  }
}

TEST_F(CaptureDeviceHandlersTest, IntroductionsQueuedFromLevelThreeAware) {
  struct SCase {
    EDeviceAccessLevel eRearLevel;
    bool bAccepted;
    std::set<int> setExpected;
  };
  const SCase cases[] = {
      {DAL_SEARCHABLE, true, {11}},
      {DAL_AWARE, true, {11, 12}},
      {DAL_ADMINISTRATIVE, true, {11, 12}},
      {DAL_FORBIDDEN, true, {11}},
      // A connection this unit opened holds every device.
      {DAL_FORBIDDEN, false, {11, 12}},
  };
  // Unidentified accepted peers hold the public levels only while unlisted
  // users are allowed.
  m_hub->GetAccessPermissionTables()->SetAllowUnlistedUsers(true);
  for (const SCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.eRearLevel) + (c.bAccepted ? " accepted" : " opened"));
    CAccessPermissionTables* pTables = m_hub->GetAccessPermissionTables();
    pTables->Change([&](CAccessPermissionTables::STables& lists) {
      lists.m_vDefaultDeviceAccessPermissionsTable.clear();
    });
    SetPublicLevel(pTables, 12, c.eRearLevel);
    SHubContext context(m_hub.Get(), &m_hub.Logger(), c.bAccepted);
    m_hub->EnqueueDeviceIDsForContextMonitors(context.p);
    EXPECT_EQ(context->GetDevicesToSend(), c.setExpected);
    // A second walk queues nothing new.
    List().FillDevicesToSend(m_hub.Get(), context.p);
    EXPECT_EQ(context->GetDevicesToSend(), c.setExpected);
  }
}

TEST_F(CaptureDeviceHandlersTest, DevicesSummaryByAccessLevel) {
  CAccessPermissionTables* pTables = m_hub->GetAccessPermissionTables();
  pTables->SetAllowUnlistedUsers(true);  // the public levels reach unidentified peers
  SetPublicLevel(pTables, 11, DAL_SEARCHABLE);
  SetPublicLevel(pTables, 12, DAL_AWARE);
  auto summarise = [&](CMessagingConnnectionContext* pContext, CAccessPermissionTables* pGiven) {
    SDevicesSummaryMessage summary;
    List().AddDevicesSummary(summary, pContext, pGiven);
    std::vector<int> vIDs;
    for (const auto& device : summary.m_vDevices) vIDs.push_back(device.m_iDeviceID);
    return vIDs;
  };
  // Without a context the public levels of the tables decide; without
  // tables nothing is public.
  EXPECT_EQ(summarise(nullptr, pTables), std::vector<int>({12}));
  EXPECT_EQ(summarise(nullptr, nullptr), std::vector<int>());
  SHubContext accepted(m_hub.Get(), &m_hub.Logger(), true);
  EXPECT_EQ(summarise(accepted.p, nullptr), std::vector<int>({12}));
  SHubContext opened(m_hub.Get(), &m_hub.Logger(), false);
  EXPECT_EQ(summarise(opened.p, nullptr), std::vector<int>({11, 12}));
  // The entry is the device's own.
  SDevicesSummaryMessage summary;
  List().AddDevicesSummary(summary, opened.p, nullptr);
  ASSERT_EQ(summary.m_vDevices.size(), 2u);
  EXPECT_EQ(summary.m_vDevices[1].m_wsName, L"Rear");
}

TEST_F(CaptureDeviceHandlersTest, MonitorMessageGoesOutOncePerDeviceWithItsID) {
  CStickyPtr<CTestMonitor> pMonitor(new AutoDeleteThreadObjectImpl<CTestMonitor>());
  m_hub->RegisterMonitorHandler(pMonitor.Get());
  SMonitorMessage message;
  message.m_iType = SMonitorMessage::MMT_DEVICE_TIMESTAMP_SYNC;
  message.m_iDeviceID = 99;
  message.m_wsText = L"same";
  List().DistributeMonitorMessage(m_hub.Get(), message, 4);
  EXPECT_EQ(pMonitor->Calls(), std::vector<std::string>({"monitor message 24", "monitor message 24"}));
  EXPECT_EQ(pMonitor->MessageDevices(), std::vector<int>({11, 12}));
  // One message object handed on: only its device ID changed.
  EXPECT_EQ(message.m_iDeviceID, 12);
  EXPECT_EQ(message.m_wsText, L"same");
}

TEST_F(CaptureDeviceHandlersTest, EveryLocalMonitorMeetsEveryLocalDevice) {
  CStickyPtr<CTestMonitor> pFirst(new AutoDeleteThreadObjectImpl<CTestMonitor>());
  CStickyPtr<CTestMonitor> pSecond(new AutoDeleteThreadObjectImpl<CTestMonitor>());
  m_hub->RegisterMonitorHandler(pFirst.Get());
  m_hub->RegisterMonitorHandler(pSecond.Get());
  m_hub->IntroduceLocalDevicesToLocalMonitors();
  const std::vector<std::string> vExpected = {"local device 11", "local device 12"};
  EXPECT_EQ(pFirst->Calls(), vExpected);
  EXPECT_EQ(pSecond->Calls(), vExpected);
  List().IntroduceDevicesToLocalMonitors(nullptr);  // no monitors: nothing
}

// A device that writes its calls into a log shared with the other devices,
// so the order across devices shows.
class COrderedDevice : public CTestCaptureDevice {
 public:
  COrderedDevice(int iDeviceID, std::vector<std::string>* pLog, std::mutex* pMutex,
                 std::atomic<bool>* pbGone = nullptr)
      : CTestCaptureDevice(iDeviceID, L"", pbGone), m_pLog(pLog), m_pMutex(pMutex) {}
  void HandleStorageFunctionalState(EStorageFunctionalState eState) override {
    Log("storage " + std::to_string(static_cast<int>(eState)));
  }
  void HandlePacketSendFailure() override {
    Log("send failure");
    if (m_onSendFailure) m_onSendFailure();
  }
  void HandleLocalRecorderStatusChange(bool bRecording) override {
    Log(bRecording ? "recorder on" : "recorder off");
  }
  std::function<void()> m_onSendFailure;

 private:
  void Log(const std::string& sCall) {
    std::lock_guard<std::mutex> lock(*m_pMutex);
    m_pLog->push_back(std::to_string(GetDeviceID()) + " " + sCall);
  }
  std::vector<std::string>* m_pLog;
  std::mutex* m_pMutex;
};

TEST(CaptureDeviceHandlersFanOut, EveryDeviceInRegistrationOrder) {
  CTestHubInstance hub;
  std::vector<std::string> vLog;
  std::mutex mtx;
  for (int iDeviceID : {31, 32, 33}) {
    CStickyPtr<COrderedDevice> pDevice(new AutoDeleteThreadObjectImpl<COrderedDevice>(iDeviceID, &vLog, &mtx));
    hub->RegisterCaptureDeviceHandler(pDevice.Get());
  }
  struct SCase {
    const char* szCall;
    std::function<void()> call;
  };
  const SCase cases[] = {
      {"storage 3", [&] { hub->GetCaptureDeviceHandlers().HandleStorageFunctionalState(SFS_FULL); }},
      {"send failure", [&] { hub->GetCaptureDeviceHandlers().HandlePacketSendFailure(); }},
      {"recorder on", [&] { hub->DistributeLocalDeviceRecordingStatusToMonitors(true); }},
      {"recorder off", [&] { hub->GetCaptureDeviceHandlers().HandleLocalRecorderStatusChange(false); }},
  };
  for (const SCase& c : cases) {
    vLog.clear();
    c.call();
    const std::string sCall = c.szCall;
    EXPECT_EQ(vLog, std::vector<std::string>({"31 " + sCall, "32 " + sCall, "33 " + sCall}));
  }
}

TEST(CaptureDeviceHandlersFanOut, AHandlerMayEmptyTheListWhileItIsWalked) {
  CTestHubInstance hub;
  std::vector<std::string> vLog;
  std::mutex mtx;
  std::atomic<bool> bFirstGone{false}, bSecondGone{false};
  CStickyPtr<COrderedDevice> pFirst(
      new AutoDeleteThreadObjectImpl<COrderedDevice>(41, &vLog, &mtx, &bFirstGone));
  CStickyPtr<COrderedDevice> pSecond(
      new AutoDeleteThreadObjectImpl<COrderedDevice>(42, &vLog, &mtx, &bSecondGone));
  hub->RegisterCaptureDeviceHandler(pFirst.Get());
  hub->RegisterCaptureDeviceHandler(pSecond.Get());
  // The first device's call empties the list; the walk holds its own
  // references, so the second device is still called and goes only after.
  pFirst->m_onSendFailure = [&] {
    hub->UnregisterCaptureDevices();
    EXPECT_FALSE(bSecondGone.load());
  };
  pFirst.Reset();
  pSecond.Reset();
  hub->GetCaptureDeviceHandlers().HandlePacketSendFailure();
  EXPECT_EQ(vLog, std::vector<std::string>({"41 send failure", "42 send failure"}));
  EXPECT_TRUE(bFirstGone.load());
  EXPECT_TRUE(bSecondGone.load());
  EXPECT_TRUE(hub->GetCaptureDeviceHandlers().IsEmpty());
}

}  // namespace
