// Backup of a managed device's recordings on an injected clock that drives
// both the sending and the local-storage schedulers, with an agent that
// records what it is asked: the depth-first walk and its rest, the order of
// the downloads, unanswered and stray lists, names from the device that
// would leave the downloads root, the transfers list, disconnection in the
// middle of a download, and the sleep command held back while a walk runs.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "admin/DeviceBackup.h"
#include "admin/DeviceSleepControl.h"
#include "core/Scheduler.h"
#include "support/admin/device_backup_fakes.h"
#include "support/temp_root.h"

namespace {

constexpr int kDevice = vrxtest::kBackupDevice;
constexpr long long kSecond = 1000000LL;

using vrxtest::CFakeDownload;
using vrxtest::CFakeServices;
using vrxtest::File;

class DeviceBackup : public ::testing::Test {
 protected:
  DeviceBackup() { m_map.SetServices(&m_services); }
  ~DeviceBackup() override {
    m_map.Clear();
    (void)m_services.m_pSending->AbortAll();
    (void)m_services.m_pStorage->AbortAll();
  }
  CStickyPtr<CBackupDeviceEntry> Entry() { return m_map.GetOrAddDeviceEntry(kDevice); }
  void Connect(ENetworkInterfaceType eType = NIT_Ethernet) {
    CCaptureDeviceStatusExtension extension;
    extension.m_iDeviceID = kDevice;
    extension.m_eConnectionType = eType;
    Entry()->ProcessStatusExtension(extension);
    m_services.Run();
  }
  void List(const std::wstring& wsDirectory, const std::vector<SMonitorMessage::SMediaFile>& vFiles) {
    Entry()->ProcessMediaFilesList(wsDirectory, vFiles);
    m_services.Run();
  }
  std::vector<std::wstring> Started() {
    return m_services.m_pAgent ? m_services.m_pAgent->m_vStarted : std::vector<std::wstring>();
  }

  CFakeServices m_services;
  CBackupDevicesMap m_map;
};

TEST_F(DeviceBackup, WalksFilesAndFoldersDepthFirstThenRestsAndStartsAgain) {
  Connect();
  EXPECT_TRUE(Entry()->IsActive());
  EXPECT_EQ(m_services.TakeLists(), std::vector<std::wstring>{L""});
  List(L"", {File(MFT_FILES_FOLDER, L"F"), File(MFT_VIDEO_FILE, L"A", L"2026/05/01 09:00:00")});
  EXPECT_EQ(Started(), std::vector<std::wstring>{L"A"});
  EXPECT_EQ(Entry()->GetStateDescription(), "Downloading");
  EXPECT_TRUE(m_services.TakeLists().empty());  // no list while downloading
  m_services.m_pAgent->End();
  m_services.Run();
  EXPECT_EQ(m_services.TakeLists(), std::vector<std::wstring>{L"F"});
  List(L"F", {File(MFT_MIXED_FILE, L"B")});
  EXPECT_EQ(Started(), (std::vector<std::wstring>{L"A", L"F/B"}));
  m_services.m_pAgent->End();
  m_services.Run();
  EXPECT_EQ(m_services.TakeLists(), std::vector<std::wstring>{L""});  // back up to the root
  EXPECT_TRUE(m_services.m_vComplete.empty());
  List(L"", {File(MFT_FILES_FOLDER, L"F"), File(MFT_VIDEO_FILE, L"A", L"2026/05/01 09:00:00")});
  m_services.m_pAgent->End();  // A again (the agent skips what is held)
  m_services.Run();
  EXPECT_EQ(m_services.m_vComplete, std::vector<int>{kDevice});
  EXPECT_EQ(Entry()->GetStateDescription(), "Resting");
  EXPECT_FALSE(Entry()->IsActive());
  EXPECT_TRUE(m_services.TakeLists().empty());
  m_services.Advance(59 * kSecond);
  EXPECT_TRUE(m_services.TakeLists().empty());
  m_services.Advance(1 * kSecond);
  EXPECT_EQ(m_services.TakeLists(), std::vector<std::wstring>{L""});
  EXPECT_TRUE(Entry()->IsActive());
}

TEST_F(DeviceBackup, OrdersTheDownloadsByStartingTime) {
  struct SCase {
    bool bNewerFirst;
    std::vector<std::wstring> vExpected;
  };
  for (const SCase& c : {SCase{true, {L"may2", L"may1"}}, SCase{false, {L"may1", L"may2"}}}) {
    CBackupDeviceEntry::SFields fields;
    fields.m_bNewerFilesFirst = c.bNewerFirst;
    Entry()->SetFields(fields);
    Connect();
    (void)m_services.TakeLists();
    List(L"", {File(MFT_VIDEO_FILE, L"may1", L"2026/05/01 09:00:00"),
               File(MFT_AUDIO_FILE, L"may2", L"2026/05/02 10:00:00")});
    m_services.m_pAgent->End();
    m_services.Run();
    EXPECT_EQ(Started(), c.vExpected) << c.bNewerFirst;
    m_map.RemoveDevice(kDevice);
    m_services.m_pAgent.Reset();
  }
}

TEST_F(DeviceBackup, AStrayListIsIgnoredAndThreeUnansweredRequestsEndThePass) {
  Connect();
  List(L"F", {File(MFT_VIDEO_FILE, L"B")});  // not the root asked for
  EXPECT_TRUE(Started().empty());
  EXPECT_EQ(Entry()->GetStateDescription(), "Reading file list");
  m_services.Advance(60 * kSecond);
  m_services.Advance(60 * kSecond);
  EXPECT_EQ(m_services.TakeLists(), (std::vector<std::wstring>{L"", L"", L""}));
  EXPECT_TRUE(m_services.m_vComplete.empty());
  m_services.Advance(60 * kSecond);  // the third went unanswered
  EXPECT_EQ(m_services.m_vComplete, std::vector<int>{kDevice});
  EXPECT_EQ(Entry()->GetStateDescription(), "Resting");
}

TEST_F(DeviceBackup, AnEmptyListEndsTheDirectoryAndAFileThatCannotStartIsSkipped) {
  m_services.m_bRefuse = true;
  Connect();
  List(L"", {File(MFT_VIDEO_FILE, L"A"), File(MFT_LOCATIONS_LOG, L"log"), File(MFT_VIDEO_FILE, L"C")});
  EXPECT_EQ(Started(), (std::vector<std::wstring>{L"A", L"C"}));
  EXPECT_EQ(m_services.m_vComplete, std::vector<int>{kDevice});
  m_services.Advance(60 * kSecond);
  List(L"", {});
  EXPECT_EQ(m_services.m_vComplete, (std::vector<int>{kDevice, kDevice}));
}

TEST_F(DeviceBackup, DisabledOrOnAnotherInterfaceItStaysInactive) {
  struct SCase {
    bool bEnable;
    ENetworkInterfaceType eWanted;
    ENetworkInterfaceType eReported;
    bool bActive;
  };
  for (const SCase& c : {SCase{true, NIT_Unknown, NIT_Cellular, true}, SCase{true, NIT_WiFi, NIT_WiFi, true},
                         SCase{true, NIT_WiFi, NIT_Cellular, false}, SCase{false, NIT_Unknown, NIT_Ethernet, false}}) {
    CBackupDeviceEntry::SFields fields;
    fields.m_bEnable = c.bEnable;
    fields.m_eInterfaceType = c.eWanted;
    Entry()->SetFields(fields);
    Connect(c.eReported);
    EXPECT_EQ(Entry()->IsActive(), c.bActive) << c.bEnable << c.eWanted << c.eReported;
    EXPECT_EQ(m_services.TakeLists().size(), c.bActive ? 1u : 0u);
    m_map.RemoveDevice(kDevice);
  }
}

TEST_F(DeviceBackup, ADisconnectionInTheMiddleOfADownloadStopsTheAgentAndTheJobs) {
  Connect();
  List(L"", {File(MFT_VIDEO_FILE, L"A"), File(MFT_VIDEO_FILE, L"B")});
  CStickyPtr<CFakeDownload> pAgent = m_services.m_pAgent;
  ASSERT_TRUE(pAgent && pAgent->m_bRunning);
  Entry()->Deactivate();
  EXPECT_EQ(pAgent->m_iStops, 1);
  EXPECT_FALSE(Entry()->IsActive());
  EXPECT_EQ(m_services.m_pSending->CountPresentPendingTasks() + m_services.m_pStorage->CountPresentPendingTasks(), 0);
  pAgent->End();  // a late end changes nothing
  m_services.Advance(120 * kSecond);
  EXPECT_EQ(Started(), std::vector<std::wstring>{L"A"});
  EXPECT_EQ(m_services.TakeLists(), std::vector<std::wstring>{L""});
  Connect();  // back: a new pass from the root
  EXPECT_EQ(m_services.TakeLists(), std::vector<std::wstring>{L""});
}

TEST_F(DeviceBackup, NamesThatWouldLeaveTheDownloadsRootAreSkipped) {
  vrxtest::TempDir root;
  const std::string sDownloads = root.File("downloads");
  std::filesystem::create_directories(sDownloads);
  m_services.m_wsRoot = std::wstring(sDownloads.begin(), sDownloads.end());
  Connect();
  List(L"", {File(MFT_VIDEO_FILE, L".."), File(MFT_VIDEO_FILE, L"a/b"), File(MFT_VIDEO_FILE, L"\x01x"),
             File(MFT_FILES_FOLDER, L".."), File(MFT_VIDEO_FILE, L"ok", L"1"), File(MFT_VIDEO_FILE, L"fine", L"2")});
  EXPECT_EQ(Started(), std::vector<std::wstring>{L"ok"});
  const std::string sList = sDownloads + "/Device 12/transfers_list_12.txt";
  std::ifstream in(sList, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "ok.mp4\r\nfine.mp4\r\n");
  m_services.m_pAgent->End();
  m_services.m_pAgent->End();
  m_services.Run();
  // The folder ".." was never asked for; nothing was written beside the root.
  EXPECT_EQ(m_services.m_vComplete, std::vector<int>{kDevice});
  size_t nFiles = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root.Path())) {
    if (!item.is_regular_file()) continue;
    ++nFiles;
    EXPECT_EQ(item.path().string(), sList);
  }
  EXPECT_EQ(nFiles, 1u);
}

TEST_F(DeviceBackup, SettingsKeepTheStoredFieldsAndTheFirstEntryOfAnID) {
  CEasyXML document;
  const char* szXML =
      "<vrx:DeviceBackupSettings xmlns:vrx=\"http://www.velmarix.com/VRX\">"
      "<vrx:BackupDeviceEntry vrx:DeviceID=\"12\" vrx:Enable=\"false\" vrx:Name=\"Van\" vrx:Interface=\"WiFi\" "
      "vrx:NewerFilesFirst=\"true\"/>"
      "<vrx:BackupDeviceEntry vrx:DeviceID=\"12\" vrx:Name=\"Second\"/>"
      "<vrx:BackupDeviceEntry vrx:DeviceID=\"13\" vrx:Interface=\"Carrier pigeon\"/>"
      "</vrx:DeviceBackupSettings>";
  CEasyXMLNode xnRoot = document.LoadFromText(szXML, static_cast<int>(strlen(szXML)));
  ASSERT_TRUE(m_map.FromXML(xnRoot));
  ASSERT_EQ(m_map.GetNumDevices(), 2);
  CBackupDeviceEntry::SFields fields = m_map.GetDeviceEntry(12)->GetFields();
  EXPECT_FALSE(fields.m_bEnable);
  EXPECT_EQ(fields.m_wsName, L"Van");
  EXPECT_EQ(fields.m_eInterfaceType, NIT_WiFi);
  EXPECT_TRUE(fields.m_bNewerFilesFirst);
  EXPECT_EQ(m_map.GetDeviceEntry(13)->GetFields().m_eInterfaceType, NIT_Unknown);
  EXPECT_EQ(m_map.GetDeviceEntry(12)->GetStateDescription(), "Inactive");

  CEasyXML out;
  CEasyXMLNode xnOut = out.AddRoot(CBackupDevicesMap::kElementName, mu::g_wszSystemNamespaceURI);
  ASSERT_TRUE(m_map.ToXML(xnOut));
  CBackupDevicesMap again;
  ASSERT_TRUE(again.FromXML(xnOut));
  EXPECT_EQ(again.GetDeviceEntry(12)->GetFields().m_eInterfaceType, NIT_WiFi);
  EXPECT_EQ(again.GetDeviceEntry(12)->GetFields().m_wsName, L"Van");
  EXPECT_TRUE(again.GetDeviceEntry(13)->GetFields().m_bEnable);
}

// The sleep control asks the backup before it sends a device to sleep; the
// end of the pass sends the command.
class CBackupSleepOwner : public IDeviceSleepOwner {
 public:
  explicit CBackupSleepOwner(CBackupDevicesMap& map) : m_Map(map) {}
  bool HasDevice(int) override { return true; }
  int GetNumDeviceInputPortsInAlarmState(int) override { return 0; }
  void DistributeDeviceEvent(const SCaptureDeviceEvent&) override {}
  void SendSleepCommand(SCaptureDeviceCommand& command) override { m_vCommands.push_back(command); }
  bool IsBackingUpDeviceRecordings(int iDeviceID) override {
    CStickyPtr<CBackupDeviceEntry> pEntry = m_Map.GetDeviceEntry(iDeviceID);
    return pEntry && pEntry->IsActive();
  }
  bool SaveSleepSettings() override { return true; }
  CStickyPtr<IXMLLogger> GetSleepLogger() override { return CStickyPtr<IXMLLogger>(); }
  CBackupDevicesMap& m_Map;
  std::vector<SCaptureDeviceCommand> m_vCommands;
};

TEST_F(DeviceBackup, ASleepCommandIsHeldBackWhileABackupRuns) {
  CSleepableDevicesMap sleepMap;
  CBackupSleepOwner owner(m_map);
  CDeviceSleepControl control(sleepMap, owner);
  SSleepManagementFields fields;
  fields.m_eAction = SMA_REPEATING;
  fields.m_iMinutes = 5;
  sleepMap.ManageSleepForDevice(kDevice, fields);
  CCaptureDeviceStatusExtension extension;
  extension.m_iDeviceID = kDevice;
  extension.m_eConnectionType = NIT_Ethernet;
  Entry()->ProcessStatusExtension(extension);  // the backup first, as the extension does
  control.HandleStatusExtension(extension);
  EXPECT_TRUE(owner.m_vCommands.empty());
  m_services.Run();
  List(L"", {});  // the pass ends at once
  ASSERT_EQ(m_services.m_vComplete, std::vector<int>{kDevice});
  control.HandleDeviceBackupComplete(kDevice);
  ASSERT_EQ(owner.m_vCommands.size(), 1u);
  EXPECT_EQ(owner.m_vCommands[0].m_iDeviceID, kDevice);
}

}  // namespace
