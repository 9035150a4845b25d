// The hub's device locations map: the ring of the last five fixes, the
// first fix marked, the speed from the oldest fix within four seconds, and
// the summary of the devices a requester may see.
#include <gtest/gtest.h>

#include <string>

#include "core/XmlDocument.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "recording/DeviceLocationMap.h"
#include "support/messaging/hub_test_support.h"

namespace {

// Time stamps count microseconds.
constexpr unsigned long long kSecond = 1000000ULL;

// A fix of its own time stamp, heading north 0.0001 degrees a step.
SLocationPacket Fix(int iDevice, int iStep, unsigned long long ullStamp) {
  SLocationPacket fix;
  fix.m_iDeviceID = iDevice;
  // The own-stamp flag makes the map keep ullStamp. Without it the map puts in the time of
  // storing, and the intervals of the speed cases would depend on how fast the test runs.
  fix.m_iFlags = SLocationPacket::LPF_POSITION | SDifferentialLocationInfo::kOwnTimestampFlag;
  fix.m_dLatitude = 47.0 + 0.0001 * iStep;
  fix.m_dLongitude = 8.5;
  fix.m_ullTimeStamp = ullStamp;
  return fix;
}

// SetDeviceLocation() returns whether the device already had an entry: false for the first fix,
// true for the second. Entries are kept per device, so device 5 stays unknown while 4 has two
// fixes.
TEST(DeviceLocationMap, TheFirstFixIsMarkedAndTheNextIsNot) {
  CStickyPtr<CDeviceLocationMap> pMap(new AutoDeleteThreadObjectImpl<CDeviceLocationMap>());
  SLocationPacket found;
  EXPECT_FALSE(pMap->FindDeviceLocation(4, found));
  EXPECT_FALSE(pMap->SetDeviceLocation(Fix(4, 0, kSecond)));  // the hub marks it: no entry before
  ASSERT_TRUE(pMap->FindDeviceLocation(4, found));
  EXPECT_EQ(found.m_iFlags & SDifferentialLocationInfo::kFirstFixFlag, SDifferentialLocationInfo::kFirstFixFlag);
  EXPECT_TRUE(pMap->SetDeviceLocation(Fix(4, 1, 2 * kSecond)));
  ASSERT_TRUE(pMap->FindDeviceLocation(4, found));
  EXPECT_EQ(found.m_iFlags & SDifferentialLocationInfo::kFirstFixFlag, 0);
  EXPECT_DOUBLE_EQ(found.m_dLatitude, 47.0001);
  EXPECT_FALSE(pMap->FindDeviceLocation(5, found));
}

TEST(DeviceLocationMap, TheSpeedSpansTheOldestKeptFixWithinFourSeconds) {
  struct SCase {
    const char* szName;
    int iFixes;
    unsigned long long ullStep;  // between fixes
    // The step of the fix that the speed is measured from. With six fixes the ring holds steps 1
    // to 5; step 1 is exactly 4 s before step 5 and is passed over, so step 2 is used, 3 s back.
    // The limit itself is thus excluded.
    int iFromStep;               // -1: no estimate
  } cases[] = {
      {"one fix", 1, kSecond, -1},
      {"two fixes 1 s apart", 2, kSecond, 0},
      {"six fixes 1 s apart: the ring keeps five, 3 s used", 6, kSecond, 2},
      {"five fixes 1 s apart: 4 s is one too far", 5, kSecond, 1},
      {"fixes 5 s apart", 3, 5 * kSecond, -1},
      {"the same time stamp", 2, 0, -1},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    CStickyPtr<CDeviceLocationMap> pMap(new AutoDeleteThreadObjectImpl<CDeviceLocationMap>());
    // A new map for each case keeps fixes of one case out of the next ring. Stamps start at 10 s
    // and rise by the case's step.
    for (int i = 0; i < c.iFixes; ++i) (void)pMap->SetDeviceLocation(Fix(2, i, 10 * kSecond + i * c.ullStep));
    double dSpeed = -1;
    // Two fixes with the same stamp span 0 s, which gives no speed to divide by, so the call must
    // report false.
    ASSERT_EQ(pMap->FindDeviceSpeed(2, dSpeed), c.iFromStep >= 0);
    if (c.iFromStep < 0) continue;
    const int iLast = c.iFixes - 1;
    const double dSeconds = static_cast<double>((iLast - c.iFromStep) * c.ullStep) / kSecond;
    // Metres times 3.6 over seconds gives km/h. The stamps of 0 do not matter here, since only the
    // positions are compared.
    const double dExpected =
        mu::GetDistance(Fix(2, iLast, 0), Fix(2, c.iFromStep, 0)) * 3.6 / dSeconds;
    EXPECT_NEAR(dSpeed, dExpected, 1e-9);
    // An independent check, as the value above uses the distance function too: 0.0001 degrees of
    // latitude is about 11.1 m, and 11.1 * 3.6 is about 40.
    EXPECT_NEAR(dSpeed, 40.0, 0.5);  // 11.1 m a second
  }
  CStickyPtr<CDeviceLocationMap> pMap(new AutoDeleteThreadObjectImpl<CDeviceLocationMap>());
  double dSpeed = 0;
  EXPECT_FALSE(pMap->FindDeviceSpeed(2, dSpeed));
}

TEST(DeviceLocationMap, AFixWithoutItsOwnStampGetsTheTimeOfStoring) {
  CStickyPtr<CDeviceLocationMap> pMap(new AutoDeleteThreadObjectImpl<CDeviceLocationMap>());
  // The stamp of 1 is a marker: with the flag cleared below, it must be replaced by a far larger
  // value.
  SLocationPacket fix = Fix(3, 0, 1);
  fix.m_iFlags &= ~SDifferentialLocationInfo::kOwnTimestampFlag;
  (void)pMap->SetDeviceLocation(fix);
  SLocationPacket found;
  ASSERT_TRUE(pMap->FindDeviceLocation(3, found));
  EXPECT_GT(found.m_ullTimeStamp, 1ULL);
}

// The summary's devices, "ID:attribute=value,..." in order.
std::string Summary(CDeviceLocationMap& map, CMessagingProtocolManagement* pHub,
                    const CAccessPermissionTables* pTables) {
  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.AddRoot(L"vrx:Test", mu::g_wszSystemNamespaceURI);
  map.ToXML(pHub, nullptr, pTables, xnRoot);
  CEasyXMLNode xnList = xnRoot.GetChildByName(L"vrx:LocationsSummary").GetChildByName(L"vrx:DeviceLocations");
  EXPECT_TRUE(xnList.IsValid());
  std::string sText;
  for (CEasyXMLNode xn = xnList.GetFirstChild(); xn.IsValid(); xn = xn.GetNextSibling()) {
    sText += "[";
    // Attributes are fetched by name in this fixed order, so the text does not depend on their
    // order in the XML. An absent one adds nothing, not even a space.
    for (const wchar_t* wszName : {L"vrx:DeviceID", L"vrx:Name", L"vrx:IMEI", L"vrx:Latitude", L"vrx:Longitude",
                                   L"vrx:Height", L"vrx:GlobalDate", L"vrx:GlobalTime"}) {
      std::string sValue;
      if (xn.GetAttributeValue(wszName, sValue)) sText += " " + sValue;
    }
    sText += "]";
  }
  return sText;
}

TEST(DeviceLocationMap, TheSummaryListsOnlyDevicesSeenAtThePassiveLevelWithAStatus) {
  vrxtest::CTestHubInstance hub;
  CStickyPtr<vrxtest::CTestCaptureDevice> pCar(new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(7, L"Car 7"));
  pCar->m_Status.m_wsModemIMEI = L"490154203237518";
  CStickyPtr<vrxtest::CTestCaptureDevice> pHidden(new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(8, L"Hidden"));
  CStickyPtr<vrxtest::CTestCaptureDevice> pVan(new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(11, L""));
  for (vrxtest::CTestCaptureDevice* p : {pCar.Get(), pHidden.Get(), pVan.Get()}) hub->RegisterCaptureDeviceHandler(p);

  CAccessPermissionTables tables;
  tables.Change([](CAccessPermissionTables::STables& t) {
    // Each device without an entry of its own gets the Passive level; the entry for device 8
    // overrides that with a lower one.
    t.m_eDefaultDeviceAccessLevel = DAL_PASSIVE;
    CAccessPermissionTables::SDefaultDeviceAccessPermissionEntry entry;
    entry.m_iDeviceID = 8;
    entry.m_eLevel = DAL_LOCATION_AWARE;  // one below Passive
    t.m_vDefaultDeviceAccessPermissionsTable.push_back(entry);
  });

  CStickyPtr<CDeviceLocationMap> pMap(new AutoDeleteThreadObjectImpl<CDeviceLocationMap>());
  SLocationPacket car = Fix(7, 0, kSecond);
  car.m_iFlags |= SLocationPacket::LPF_HEIGHT | SLocationPacket::LPF_GLOBAL_TIME;
  car.m_dHeight = 412.5;
  car.m_uGlobalTime = 1704449106;  // 2024/01/05 10:05:06 UTC
  (void)pMap->SetDeviceLocation(car);
  (void)pMap->SetDeviceLocation(Fix(8, 0, kSecond));
  SLocationPacket van = Fix(11, 0, kSecond);
  van.m_iFlags = SLocationPacket::LPF_GLOBAL_TIME;  // no position, a time of day only
  van.m_uGlobalTime = 3600;
  (void)pMap->SetDeviceLocation(van);
  (void)pMap->SetDeviceLocation(Fix(12, 0, kSecond));  // no status at the hub

  // The van shows its ID alone: its name is empty, it has no IMEI or position, and 3600 seconds is
  // not taken as a date. Device 8 is left out for its level and 12 because the hub does not know
  // it.
  EXPECT_EQ(Summary(*pMap.Get(), hub.Get(), &tables),
            "[ 7 Car 7 490154203237518 47.000000 8.500000 412.5 2024/01/05 10:05:06][ 11]");
  // Without tables and without a connection nobody is seen.
  EXPECT_EQ(Summary(*pMap.Get(), hub.Get(), nullptr), "");
  // The devices stay registered at the hub, so the empty summary comes from the map alone.
  pMap->RemoveAllEntries();
  EXPECT_EQ(Summary(*pMap.Get(), hub.Get(), &tables), "");
}

}  // namespace
