// The guest devices registry: records copied in and out, set in place, kept
// in byte order (upper case first), removed; its XML back after a round
// trip through the settings, the first element of an ID winning and
// elements without an ID skipped; and the device records built for a
// registered guest (GPS on or off with the location flag).
#include <gtest/gtest.h>

#include <string>

#include "admin/GuestDevices.h"
#include "admin/ServerParamsStorage.h"
#include "core/TextConversion.h"
#include "core/XmlDocument.h"

namespace {

SGuestDeviceInformation Guest(int iDeviceID, const wchar_t* wszName, bool bLocation) {
  SGuestDeviceInformation info;
  info.m_iDeviceID = iDeviceID;
  info.m_wsName = wszName;
  info.m_bLocation = bLocation;
  return info;
}

// Collects the IDs in the order the map visits them. The end of 1000 may lie beyond the number of
// entries; the walk simply stops at the last one.
std::vector<std::string> Keys(CGuestDevicesMap& map) {
  std::vector<std::string> vKeys;
  map.ForEachInRange(0, 1000, [&](const std::string& sID, const SGuestDeviceInformation&) { vKeys.push_back(sID); });
  return vKeys;
}

TEST(GuestDevices, RecordsAreCopiedSetInPlaceOrderedByBytesAndRemoved) {
  CStaticStickyImpl<CGuestDevicesMap> map;
  SGuestDeviceInformation info;
  EXPECT_FALSE(map.FindDevice("x", info));
  // A failed lookup leaves the record as it was, here with the default ID of -1.
  EXPECT_EQ(info.m_iDeviceID, -1);
  map.SetDevice("imei-b", Guest(2, L"b", false));
  map.SetDevice("IMEI-B", Guest(3, L"B", true));
  map.SetDevice("imei-a", Guest(1, L"a", false));
  // The same ID again replaces the record in place, so four calls leave three entries.
  map.SetDevice("imei-b", Guest(9, L"b2", true));
  EXPECT_EQ(map.GetNumDevices(), 3);
  // Upper case letters have lower byte values than lower case ones, so "IMEI-B" sorts first and is
  // an entry separate from "imei-b".
  EXPECT_EQ(Keys(map), (std::vector<std::string>{"IMEI-B", "imei-a", "imei-b"}));
  ASSERT_TRUE(map.FindDevice("imei-b", info));
  EXPECT_EQ(info.m_iDeviceID, 9);
  EXPECT_EQ(info.m_wsName, L"b2");
  std::vector<std::string> vPage;
  // The second bound is exclusive: from 1 to 2 visits just the entry at index 1.
  map.ForEachInRange(1, 2, [&](const std::string& sID, const SGuestDeviceInformation&) { vPage.push_back(sID); });
  EXPECT_EQ(vPage, (std::vector<std::string>{"imei-a"}));
  EXPECT_TRUE(map.RemoveDevice("IMEI-B"));
  EXPECT_FALSE(map.RemoveDevice("IMEI-B"));
  EXPECT_FALSE(map.FindDevice("IMEI-B", info));
  map.Clear();
  EXPECT_EQ(map.GetNumDevices(), 0);
}

TEST(GuestDevices, TheRegistryComesBackThroughTheSettings) {
  CServerParamsStorage storage;
  // The ID and name hold quotes, the ID also markup characters and the name a letter outside
  // ASCII, so both the escaping and the text encoding have to survive the round trip.
  storage.GetGuestDevices()->SetDevice("35971 <&\">", Guest(7, L"Tr\u00e4ger \"1\"", true));
  storage.GetGuestDevices()->SetDevice("plain", Guest(8, L"", false));
  std::string sXML;
  ASSERT_TRUE(storage.Save(sXML));
  CServerParamsStorage loaded;
  // An entry present before loading shows that Load replaces the registry and does not merge into
  // it.
  loaded.GetGuestDevices()->SetDevice("stale", Guest(1, L"old", false));
  ASSERT_TRUE(loaded.Load(sXML.data(), static_cast<int>(sXML.size())));
  SGuestDeviceInformation info;
  EXPECT_FALSE(loaded.GetGuestDevices()->FindDevice("stale", info));
  ASSERT_TRUE(loaded.GetGuestDevices()->FindDevice("35971 <&\">", info));
  EXPECT_EQ(info.m_iDeviceID, 7);
  EXPECT_EQ(info.m_wsName, L"Tr\u00e4ger \"1\"");
  EXPECT_TRUE(info.m_bLocation);
  ASSERT_TRUE(loaded.GetGuestDevices()->FindDevice("plain", info));
  EXPECT_FALSE(info.m_bLocation);

  // The first element of an ID wins; an element without an ID, another
  // name or a missing attribute keeps the reset values.
  const std::string sText =
      "<vrx:ServerParameters xmlns:vrx='" + mu::WideStringToNarrow(mu::g_wszSystemNamespaceURI) +
      "'><vrx:GuestDevices><vrx:GuestDevice vrx:HardwareID='a' vrx:DeviceID='1'/>"
      "<vrx:GuestDevice vrx:HardwareID='a' vrx:DeviceID='2'/><vrx:GuestDevice vrx:DeviceID='3'/>"
      "<vrx:Other vrx:HardwareID='o' vrx:DeviceID='4'/><vrx:GuestDevice vrx:HardwareID='b'/>"
      "</vrx:GuestDevices></vrx:ServerParameters>";
  ASSERT_TRUE(loaded.Load(sText.data(), static_cast<int>(sText.size())));
  // Of the five elements two remain. The second 'a' is a duplicate, one has no hardware ID and one
  // has another name, which leaves 'a' and 'b'. The entries of the previous load are gone as well.
  EXPECT_EQ(loaded.GetGuestDevices()->GetNumDevices(), 2);
  ASSERT_TRUE(loaded.GetGuestDevices()->FindDevice("a", info));
  EXPECT_EQ(info.m_iDeviceID, 1);
  ASSERT_TRUE(loaded.GetGuestDevices()->FindDevice("b", info));
  // This element has no device ID attribute, so the ID stays -1 and does not take over the 1 read
  // for 'a'.
  EXPECT_EQ(info.m_iDeviceID, -1);
  EXPECT_TRUE(info.m_wsName.empty());
}

TEST(GuestDevices, ARegisteredGuestGetsRecordsOfItsOwn) {
  CStaticStickyImpl<CGuestDevicesMap> map;
  map.SetDevice("359710040212345", Guest(9, L"Boat", true));
  map.SetDevice("no-gps", Guest(10, L"Cart", false));
  // The scope holds the object behind the plain pointer that the lookup returns, so it has to
  // outlive every use of that pointer.
  CStickyScope scope;
  EXPECT_EQ(map.GetGuestDeviceInformation("unknown", scope), nullptr);
  EXPECT_EQ(map.GetGuestDeviceInformation(nullptr, scope), nullptr);
  // An unknown or null ID puts nothing into the scope, so the same scope can serve the successful
  // lookup that follows.
  EXPECT_EQ(scope.Get(), nullptr);
  IHasCaptureDeviceInformation* pDevice = map.GetGuestDeviceInformation("359710040212345", scope);
  ASSERT_NE(pDevice, nullptr);
  EXPECT_EQ(pDevice->GetDeviceID(), 9);
  // The guest's ID has to appear in each of these four records. The registry key becomes the
  // hardware ID as wide text.
  pDevice->ReadRecords([](const SCaptureDeviceRecords& records) {
    EXPECT_EQ(records.m_Config.m_iDeviceID, 9);
    EXPECT_EQ(records.m_Status.m_iDeviceID, 9);
    EXPECT_EQ(records.m_Rules.m_iDeviceID, 9);
    EXPECT_EQ(records.m_Extension.m_iDeviceID, 9);
    EXPECT_EQ(records.m_Config.m_wsHardwareID, L"359710040212345");
    EXPECT_EQ(records.m_Status.m_wsName, L"Boat");
    EXPECT_TRUE(records.m_Config.m_bGPSEnable);
    EXPECT_TRUE(records.m_Status.m_bGPSActive);
    EXPECT_TRUE(records.m_Fences.m_vFences.empty());
  });
  // Independent of the registry: a change of the record later leaves it.
  map.SetDevice("359710040212345", Guest(11, L"Other", false));
  EXPECT_EQ(pDevice->GetDeviceID(), 9);
  // A separate scope, so that the first device's object stays held by its own.
  CStickyScope other;
  IHasCaptureDeviceInformation* pCart = map.GetGuestDeviceInformation("no-gps", other);
  ASSERT_NE(pCart, nullptr);
  // The one location flag of the registry entry decides both whether GPS is enabled in the
  // configuration and whether the status shows it active.
  EXPECT_FALSE(pCart->CopyDeviceConfig().m_bGPSEnable);
  EXPECT_FALSE(pCart->CopyDeviceStatus().m_bGPSActive);
}

}  // namespace
