// The locations summary the map page polls ("/queries/getdevicelocations")
// on a real hub and web front with the recordings' locations map, fetched
// by curl and read by python's XML parser: the devices the user may see
// at the Passive level, in ascending order, names that look like markup
// kept as text, many devices, none before the first fix, a fix without a
// position, and an answer no cache keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording/DeviceLocationMap.h"
#include "support/messaging/hub_test_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/web/web_front_rig.h"

namespace {

using vrxtest::CTestCaptureDevice;

class CLocationMapBelow : public IHubServicesFactory {
 public:
  IDeviceLocationMap* CreateDeviceLocationMap(IHubStorage*) override {
    CDeviceLocationMap* pMap = new AutoDeleteThreadObjectImpl<CDeviceLocationMap>();
    pMap->AddRef();
    return pMap;
  }
};

constexpr int kNamedDevice = 7;
constexpr int kHiddenDevice = 8;
constexpr int kUnknownDevice = 99;  // a fix, but no status
constexpr int kManyFrom = 100;
constexpr int kMany = 40;

// The devices of the summary as curl fetched it for the user, one
// "ID|Name|Latitude|Longitude|GlobalDate GlobalTime" a line, by python's
// XML parser; then the raw answer's escaping of the named device.
const char kReadSummary[] = R"PY(
import sys, subprocess, xml.etree.ElementTree as ET
url, user = open(sys.argv[1]).read().split(" ")
args = ["curl", "-sS", "--max-time", "30", "-D", "-", url]
if user: args[1:1] = ["--basic", "-u", user]
head, _, body = subprocess.run(args, capture_output=True).stdout.decode().partition("\r\n\r\n")
print("type", "Content-Type: text/xml" in head, "no-cache" in head)
root = ET.fromstring(body.encode())
summary = [c for c in root if c.tag.endswith("LocationsSummary")]
lists = [c for c in summary[0] if c.tag.endswith("DeviceLocations")] if summary else []
print("list", len(summary), len(lists))
for d in (lists[0] if lists else []):
    a = {k.split("}")[-1]: v for k, v in d.attrib.items()}
    print("|".join([a.get("DeviceID", ""), a.get("Name", ""), a.get("Latitude", ""), a.get("Longitude", ""),
                    a.get("GlobalDate", "") + " " + a.get("GlobalTime", "")]))
print("raw", "&lt;b&gt;" in body, "<b>" not in body)
)PY";

class DeviceLocationsQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_rig.Started());
    m_vDevices.emplace_back(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(kNamedDevice, L"Cam <b>&\"1'</b>"));
    m_vDevices.emplace_back(new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(kHiddenDevice, L"Hidden"));
    for (int i = 0; i < kMany; ++i)
      m_vDevices.emplace_back(
          new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(kManyFrom + i, L"Car " + std::to_wstring(i)));
    for (auto& pDevice : m_vDevices) m_rig.Hub()->RegisterCaptureDeviceHandler(pDevice.Get());
    m_rig.AddUser(L"alice", L"wonder");
    m_rig.AddUser(L"viewer", L"look");
    // The viewer may see every device but one at the Passive level.
    m_rig.Hub()->GetAccessPermissionTables()->Change([](CAccessPermissionTables::STables& tables) {
      CAccessPermissionTables::SUserDeviceAccessPermissionEntry entry;
      entry.m_wsUserName = L"viewer";
      entry.m_iDeviceID = kHiddenDevice;
      entry.m_eLevel = DAL_LOCATION_AWARE;  // one below Passive
      tables.m_vUserDeviceAccessPermissionsTable.push_back(entry);
    });
  }
  void Fix(int iDevice, double dLatitude, double dLongitude, bool bPosition = true) {
    SLocationPacket fix;
    fix.m_iDeviceID = iDevice;
    fix.m_iFlags = bPosition ? SLocationPacket::LPF_POSITION : 0;
    fix.m_dLatitude = dLatitude;
    fix.m_dLongitude = dLongitude;
    if (iDevice == kNamedDevice) {
      fix.m_iFlags |= SLocationPacket::LPF_GLOBAL_TIME;
      fix.m_uGlobalTime = 1704449106;  // 2024/01/05 10:05:06 UTC
    }
    CStickyPtr<IDeviceLocationMap> pMap = m_rig.Hub()->GetDeviceLocationMap();
    ASSERT_TRUE(pMap);
    (void)pMap->SetDeviceLocation(fix);
  }
  std::string Summary(const std::string& sUser) {
    return vrxtest::RunPython(kReadSummary, m_rig.Url("/queries/getDeviceLocations") + " " + sUser);
  }
  CLocationMapBelow m_below;
  std::vector<CStickyPtr<CTestCaptureDevice>> m_vDevices;  // outlive the hub
  vrxtest::CWebFrontRig m_rig{nullptr, 0, &m_below};
};

bool Has(const std::string& sText, const std::string& sPart) { return sText.find(sPart) != std::string::npos; }

TEST_F(DeviceLocationsQuery, BeforeAnyFixTheSummaryListsNoDevice) {
  EXPECT_EQ(Summary("alice:wonder"), "type True True\nlist 1 1\nraw False True\n");
}

TEST_F(DeviceLocationsQuery, ListsTheNewestFixOfEachVisibleDeviceInOrderWithNamesAsText) {
  Fix(kManyFrom + 1, 1.5, 2.5);
  Fix(kHiddenDevice, 10, 20);
  Fix(kNamedDevice, 47.1, 8.5);
  Fix(kNamedDevice, -33.8568, 151.2153);  // the newest counts
  Fix(kUnknownDevice, 5, 5);
  for (int i = 0; i < kMany; ++i) Fix(kManyFrom + i, i * 0.5, -i * 0.25, i != 3);
  std::string sExpected = "7|Cam <b>&\"1'</b>|-33.856800|151.215300|2024/01/05 10:05:06\n";
  std::string sHidden = "8|Hidden|10.000000|20.000000| \n";
  std::string sMany;
  for (int i = 0; i < kMany; ++i) {
    char szLine[96];
    if (i == 3)
      snprintf(szLine, sizeof(szLine), "%d|Car %d||| \n", kManyFrom + i, i);  // no position
    else
      snprintf(szLine, sizeof(szLine), "%d|Car %d|%.6f|%.6f| \n", kManyFrom + i, i, i * 0.5, -i * 0.25);
    sMany += szLine;
  }
  const std::string sAlice = Summary("alice:wonder");
  EXPECT_EQ(sAlice, "type True True\nlist 1 1\n" + sExpected + sHidden + sMany + "raw True True\n");
  EXPECT_EQ(Summary("viewer:look"), "type True True\nlist 1 1\n" + sExpected + sMany + "raw True True\n");
  // HEAD: the same header, no body.
  std::string sHead;
  vrxtest::RunShell("curl -sS --max-time 30 -I --basic -u alice:wonder '" +
                        m_rig.Url("/queries/getdevicelocations") + "'",
                    &sHead);
  EXPECT_TRUE(Has(sHead, "200 OK")) << sHead;
  EXPECT_TRUE(Has(sHead, "text/xml")) << sHead;
}

}  // namespace
