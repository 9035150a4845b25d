// The hub object: its identity, settings, resources and their release.

#include <gtest/gtest.h>

#include <string>

#include "support/messaging/hub_test_support.h"

namespace {

using vrxtest::CTestCaptureDevice;
using vrxtest::CTestHubInstance;
using vrxtest::CTestMonitor;

TEST(HubObject, ProductInitialsTakeTheFirstLetterOfEachOfElevenWordsAtMost) {
  // "VRX" has no space and is expected back whole, not as "V". The row of thirteen single letters
  // stops after the eleventh, k.
  struct SCase {
    const wchar_t* wszProduct;
    const wchar_t* wszInitials;
  } cases[] = {
      {L"VRX", L"VRX"},
      {L"Velmarix Field Unit", L"VFU"},
      {L"a b c d e f g h i j k l m", L"abcdefghijk"},  // 12 spaces: first + 10
      {L"", L""},
  };
  for (const SCase& c : cases) {
    CTestHubInstance hub;
    hub->SetProgramEnvironment(VAT_DEVICE_APPLICATION, L"Unit Device Process", c.wszProduct,
                               HSP_LINUX_X86, CMessagingProtocolManagement::GetVRXVersionNumber());
    // The length of the name goes into the failure text to tell the rows apart: 3, 19, 25 and 0.
    EXPECT_EQ(hub->GetProductInitials(), c.wszInitials) << std::wstring(c.wszProduct).size();
    EXPECT_EQ(hub->GetProductName(), c.wszProduct);
  }
}

TEST(HubObject, VersionIsSixFiveZeroOne) {
  // Each part of the version takes one byte, highest first: 06, 05, 00, 01.
  EXPECT_EQ(CMessagingProtocolManagement::GetVRXVersionNumber(), 0x06050001);
}

TEST(HubObject, ConnectionPacketsPoolSizeKeepsOnlyValuesBelowTheBinaryPool) {
  CTestHubInstance hub;
  hub->SetBinaryPacketsPoolSize(100);
  // The refused values are zero, a negative one, one equal to the binary pool and one above it.
  // Each leaves the setting at 512, which is itself not held against the pool of 100.
  for (int iRefused : {0, -5, 100, 150}) {
    hub->SetConnectionPacketsPoolSize(iRefused);
    EXPECT_EQ(hub->GetConnectionPacketsPoolSize(), 512) << iRefused;
  }
  hub->SetConnectionPacketsPoolSize(99);
  EXPECT_EQ(hub->GetConnectionPacketsPoolSize(), 99);
}

TEST(HubObject, BinaryPoolFollowsItsSetSize) {
  CTestHubInstance hub;
  EXPECT_EQ(hub->GetCurrentBinaryPacketsPoolSize(), 2048);
  hub->SetBinaryPacketsPoolSize(64);
  EXPECT_EQ(hub->GetCurrentBinaryPacketsPoolSize(), 64);
  EXPECT_EQ(hub->GetBinaryPacketsAvailableCount(), 64);
}

TEST(HubObject, TheSameLoggerTwiceKeepsOneReference) {
  // The count starts at 1 for the test's own reference and is merely counted, so a stack object
  // can be lent to the hub without being deleted.
  struct CCountedLogger : vrxtest::CRecordingXMLLogger {
    int AddRef() override { return ++m_iCount; }
    int Release() override { return --m_iCount; }
    int m_iCount = 1;
  } logger;
  {
    CTestHubInstance hub;
    hub->SetLogger(&logger);
    const int iHeld = logger.m_iCount;  // the hub's reference and its members'
    EXPECT_GT(iHeld, 1);
    // Setting the same logger again must balance the new reference with the release of the old
    // one, at the hub and at its members alike.
    hub->SetLogger(&logger);
    EXPECT_EQ(logger.m_iCount, iHeld);
    hub->SetLogger(nullptr);
    EXPECT_EQ(logger.m_iCount, 1);
    // The logger is set once more so that the end of the block also shows the hub giving back its
    // references when it is destroyed.
    hub->SetLogger(&logger);
  }
  EXPECT_EQ(logger.m_iCount, 1);
}

TEST(HubObject, ReleasingTwiceIsHarmless) {
  CTestHubInstance hub;
  hub->ReleaseAllResources();
  hub->ReleaseAllResources();
  EXPECT_TRUE(hub->IsShuttingDown());
  EXPECT_EQ(hub->GetNumConnections(), 0);
}

TEST(HubObject, UpTimeFollowsTheSchedulerClock) {
  // The clock is declared before the hub that reads it, so it outlives the hub.
  vrxtest::CHubTestClock clock;
  CTestHubInstance hub(&clock);
  EXPECT_EQ(hub->GetUpTime(), 0);
  clock.Advance(2500000);
  EXPECT_EQ(hub->GetUpTime(), 2500000);
}

TEST(HubObject, ConnectedDevicesWithoutRowsOnlyCount) {
  CTestHubInstance hub;
  auto* pDevice = new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(7, L"Seven");
  pDevice->AddRef();
  hub->GetCaptureDeviceHandlers().AddCaptureDeviceHandler(pDevice);
  // A null array with room for five and a real row with room for none are both treated as a plain
  // request for the count.
  EXPECT_EQ(hub->GetAllConnectedDevices(nullptr, 5), hub->GetCaptureDeviceHandlers().GetCount());
  SConnectedDeviceEntry row;
  EXPECT_EQ(hub->GetAllConnectedDevices(&row, 0), hub->GetCaptureDeviceHandlers().GetCount());
  EXPECT_EQ(hub->GetDeviceAppLocation(7), 1);
  EXPECT_EQ(hub->GetDeviceAppLocation(8), 0);
  std::wstring wsName;
  EXPECT_TRUE(hub->GetLastDeviceName(7, wsName));
  EXPECT_EQ(wsName, L"Seven");
  EXPECT_FALSE(hub->GetLastDeviceName(8, wsName));
  // The hub must let go first, because the check below expects the test's reference to be the last
  // one.
  hub->ReleaseAllResources();
  EXPECT_EQ(pDevice->Release(), 0);
}

TEST(HubObject, MonitorHandlersGetIdentifiersInRegistrationOrder) {
  CTestHubInstance hub;
  auto* pFirst = new AutoDeleteThreadObjectImpl<CTestMonitor>();
  auto* pSecond = new AutoDeleteThreadObjectImpl<CTestMonitor>();
  pFirst->AddRef();
  pSecond->AddRef();
  // Numbering starts at 1, and the value returned is the identifier that the handler itself then
  // reports.
  EXPECT_EQ(hub->RegisterMonitorHandler(pFirst), 1);
  EXPECT_EQ(hub->RegisterMonitorHandler(pSecond), 2);
  EXPECT_EQ(pFirst->GetMonitorIdentifier(), 1u);
  EXPECT_EQ(pSecond->GetMonitorIdentifier(), 2u);
  hub->UnregisterMonitors();
  pFirst->Release();
  pSecond->Release();
}

}  // namespace

namespace {

TEST(HubObject, StreamsOfLocalDevicesAreRecordedAndStatusesReachTheStreamingMap) {
  vrxtest::CTestHubServices services;
  CTestHubInstance hub(nullptr, &services);
  auto* pDevice = new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(3, L"Three");
  pDevice->AddRef();
  hub->RegisterCaptureDeviceHandler(pDevice);
  SStreamSource local, remote;
  local.m_iDeviceID = 3;
  remote.m_iDeviceID = 4;
  // Device 3 is registered with this hub and device 4 is not. That alone makes the difference, as
  // the two sources are otherwise left at their defaults.
  EXPECT_EQ(hub->GetMediaStreamDestinationForLocalRecording(local), MSD_RECORDING);
  EXPECT_EQ(hub->GetMediaStreamDestinationForLocalRecording(remote), MSD_BROADCAST);

  hub->ApplyCaptureDeviceStatus(pDevice->m_Status, true);
  EXPECT_EQ(services.StreamingMap().Applied(), std::vector<std::string>{"3 request"});
  // Without a location map the hub knows no location.
  SLocationPacket location;
  double dSpeed = 0;
  EXPECT_FALSE(hub->GetDeviceLocation(3, location));
  EXPECT_FALSE(hub->GetDeviceSpeed(3, dSpeed));
  // The hub drops its hold on the device before the test releases its own reference. The services,
  // declared before the hub, remain until after it is gone.
  hub->ReleaseAllResources();
  pDevice->Release();
}

}  // namespace
