// The recording services a unit's hub is made with: the recorders'
// configuration answers the hub, the internal storage is the first base
// folder that takes the recordings folder, and an event the hub applies is
// written to the day's events log there (the common one, or the device's
// own with device folders), and a location to the day's locations log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "recording/LocalRecordingServices.h"
#include "recording/LocationsHistory.h"
#include "support/core/scoped_test_logger.h"
#include "support/messaging/hub_test_support.h"
#include "support/recording/events_history_rig.h"
#include "support/recording/recorder_rig.h"
#include "support/test_tools.h"

namespace {

using E = SCaptureDeviceEvent;

}  // namespace

TEST(LocalRecordingServices, TheCollectionAnswersFromTheConfiguration) {
  CLocalRecordingServices services;
  IMediaRecordersCollection* pRecorders = services.CreateRecordersCollection(nullptr);
  ASSERT_EQ(pRecorders, services.GetRecorders());
  CMediaRecorderConfiguration* pConfig = services.GetLocalRecorderConfig();
  EXPECT_TRUE(pRecorders->IsRecordingEvents());
  EXPECT_FALSE(pRecorders->HasSeparateDeviceFolders());
  pConfig->m_bRecordEvents = false;
  pConfig->m_bRecordLocations = false;
  pConfig->m_bSeparateDeviceFolders = true;
  pConfig->m_wsRootDirectory = L"/vrx/Recordings/";
  pConfig->m_wsDownloadsRootDirectory = L"/vrx/Downloads/";
  EXPECT_FALSE(pRecorders->IsRecordingEvents());
  EXPECT_FALSE(pRecorders->IsRecordingLocations());
  EXPECT_TRUE(pRecorders->HasSeparateDeviceFolders());
  EXPECT_TRUE(pRecorders->HasSeparateDownloadsDirectory());
  EXPECT_FALSE(pRecorders->AllowToRecordRemoteDevices());
  // A reset brings the settings back and keeps the storage found.
  pRecorders->ResetConfiguration();
  EXPECT_TRUE(pRecorders->IsRecordingEvents());
  EXPECT_FALSE(pRecorders->HasSeparateDeviceFolders());
  EXPECT_EQ(pConfig->m_wsRootDirectory, L"/vrx/Recordings/");
  EXPECT_EQ(pConfig->m_wsDownloadsRootDirectory, L"/vrx/Downloads/");
  char ac[64];
  const int iLength = pRecorders->ReportState(ac, sizeof(ac));
  EXPECT_EQ(std::string(ac, static_cast<size_t>(iLength)), "No recordings.\r\n");
  EXPECT_EQ(pRecorders->ReportState(ac, 5), 4);
  EXPECT_EQ(std::string(ac), "No r");
  pRecorders->Release();
}

TEST(LocalRecordingServices, InternalStorageIsTheFirstBaseThatTakesTheFolder) {
  struct {
    std::vector<const char*> vBlocked;  // plain files where a base folder would go
    const wchar_t* wszRoot;             // empty: none
  } const kCases[] = {
      {{}, L"/media/mmcblk0p1/vrx/Recordings/"},
      {{"/media/mmcblk0p1"}, L"/media/mmcblk0/vrx/Recordings/"},
      {{"/media/mmcblk0p1", "/media/mmcblk0"}, L"/media/sda1/vrx/Recordings/"},
      {{"/media"}, L"/big_part/vrx/Recordings/"},
      {{"/media", "/big_part"}, L""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(vrxtest::Narrow(c.wszRoot));
    vrxtest::CFreshUnitRoot root;
    for (const char* sz : c.vBlocked) {
      vrxtest::MakeParentFolders(mu::UnitPath(std::string(sz)));
      ASSERT_TRUE(vrxtest::WriteFile(mu::UnitPath(std::string(sz)), "not a folder"));
    }
    vrxtest::CScopedTestLogger log;
    CLocalRecordingServices services;
    EXPECT_EQ(services.PrepareInternalRecordingDirectory(), *c.wszRoot != L'\0');
    EXPECT_EQ(services.GetLocalRecorderConfig()->m_wsRootDirectory, c.wszRoot);
    if (*c.wszRoot) {
      struct stat st = {};
      EXPECT_EQ(stat(mu::UnitPath(vrxtest::Narrow(c.wszRoot)).c_str(), &st), 0);
      EXPECT_TRUE(log.HasLine("2 Setting recording directory: " + vrxtest::Narrow(c.wszRoot)));
    }
  }
}

TEST(LocalRecordingServices, TheHubWritesEventsToTheDaysLogOnTheInternalStorage) {
  vrxtest::CFreshUnitRoot root;
  vrxtest::CEventsClock clock;
  vrxtest::CEventsClock::SetLocal(mu::STimeComponents(2026, 12, 18, 10, 20, 30));
  CLocalRecordingServices services;
  ASSERT_TRUE(services.PrepareInternalRecordingDirectory());
  const std::string sDay = root.Path() + "/media/mmcblk0p1/vrx/Recordings/2026/12 December/18";
  {
    vrxtest::CTestHubInstance hub(nullptr, &services);
    hub->DistributeDeviceEvent(vrxtest::MakeEvent(E::EVT_USER_EVENT, 1234, 0, 0, L"door <open>"));
    bool bComplete = false;
    const std::vector<std::string> vLines =
        vrxtest::SplitLogLines(vrxtest::ReadWholeFile(sDay + "/EventsLog_2026_12_18.txt"), bComplete);
    EXPECT_TRUE(bComplete);
    ASSERT_EQ(vLines.size(), 1u);
    EXPECT_EQ(vLines[0].substr(0, 20), "2026/12/18 10:20:30 ");
    EXPECT_NE(vLines[0].find("DeviceID=\"1234\""), std::string::npos) << vLines[0];
    EXPECT_NE(vLines[0].find("door &lt;open&gt;"), std::string::npos) << vLines[0];

    // With events off, nothing more is written.
    services.GetLocalRecorderConfig()->m_bRecordEvents = false;
    vrxtest::CEventsClock::Step(1);
    hub->DistributeDeviceEvent(vrxtest::MakeEvent(E::EVT_USER_EVENT, 1234, 0, 0, L"second"));
    EXPECT_EQ(vrxtest::SplitLogLines(vrxtest::ReadWholeFile(sDay + "/EventsLog_2026_12_18.txt"), bComplete)
                  .size(),
              1u);
  }
}

// A location the hub distributes goes to the day's locations log of the
// internal storage, through the storage thread's flush when the hub queues
// its storage work; with locations off the next one is not written.
TEST(LocalRecordingServices, TheHubWritesLocationsToTheDaysLogOnTheInternalStorage) {
  vrxtest::CFreshUnitRoot root;
  vrxtest::CEventsClock clock;
  vrxtest::CEventsClock::SetLocal(mu::STimeComponents(2026, 12, 18, 10, 20, 30));
  CLocalRecordingServices services;
  ASSERT_TRUE(services.PrepareInternalRecordingDirectory());
  const std::string sLog = root.Path() + "/media/mmcblk0p1/vrx/Recordings/2026/12 December/18/LocationsLog_2026_12_18.txt";
  vrxtest::CTestHubInstance hub(nullptr, &services);
  auto distribute = [&](double dLatitude) {
    SLocationPacket location;
    location.m_iDeviceID = 1234;
    location.m_iFlags = SLocationPacket::LPF_POSITION | SLocationPacket::LPF_GLOBAL_TIME;
    location.m_uGlobalTime = 1800000000u;
    location.m_dLatitude = dLatitude;
    location.m_dLongitude = 34.5;
    (void)hub->DistributeDeviceLocation(location, nullptr, false);
  };
  IScheduler* pStorage = hub->GetLocalStorageScheduler();
  auto lines = [&] {
    bool bComplete = false;
    std::vector<std::string> v = vrxtest::SplitLogLines(vrxtest::ReadWholeFile(sLog), bComplete);
    EXPECT_TRUE(bComplete || v.empty());
    return v;
  };
  distribute(32.25);
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    if (pStorage) (void)pStorage->Poll();
    return !lines().empty();
  }));
  services.GetLocalRecorderConfig()->m_bRecordLocations = false;
  distribute(40.0);
  if (pStorage) (void)pStorage->Poll();
  const std::vector<std::string> vLines = lines();
  ASSERT_EQ(vLines.size(), 1u);
  SLocationHistoricalEntry entry;
  ASSERT_TRUE(CLocationsHistory::ParseLogEntryFromTextLine(vLines[0], entry)) << vLines[0];
  EXPECT_EQ(entry.m_Location.m_iDeviceID, 1234);
  EXPECT_EQ(entry.m_Location.m_dLatitude, 32.25);
  EXPECT_EQ(entry.m_Location.m_uGlobalTime, 1800000000u);
}

// The unit's recording control comes with its old-files remover, so a
// storage running short makes room instead of failing every new file.
TEST(LocalRecordingServicesWiring, TheRecordingControlOwnsAnOldFilesRemover) {
  CLocalRecordingServices services;
  EXPECT_TRUE(services.GetRecorders()->HasOldFilesRemover());
  services.GetRecorders()->ReleaseAllResources();
  EXPECT_FALSE(services.GetRecorders()->HasOldFilesRemover());
}

namespace {

// A locations map keeping each device's last fix, standing in for the
// unit's own, which comes with the locations layer.
class CLastFixMap : public IDeviceLocationMap {
 public:
  bool FindDeviceLocation(int iDeviceID, SLocationPacket& location) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = m_mapFixes.find(iDeviceID);
    if (it == m_mapFixes.end()) return false;
    location = it->second;
    return true;
  }
  bool FindDeviceSpeed(int, double&) override { return false; }
  bool SetDeviceLocation(const SLocationPacket& location) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    const bool bHeld = m_mapFixes.count(location.m_iDeviceID) != 0;
    m_mapFixes[location.m_iDeviceID] = location;
    return bHeld;
  }

 private:
  std::mutex m_mtx;
  std::map<int, SLocationPacket> m_mapFixes;
};

// The unit's recording services with that map.
class CRecordingWithLocations : public IHubServicesFactory {
 public:
  explicit CRecordingWithLocations(CLocalRecordingServices& services) : m_Services(services) {}
  IMediaRecordersCollection* CreateRecordersCollection(IHubStorage* pHub) override {
    return m_Services.CreateRecordersCollection(pHub);
  }
  IDeviceLocationMap* CreateDeviceLocationMap(IHubStorage*) override {
    auto* pMap = new AutoDeleteThreadObjectImpl<CLastFixMap>();
    pMap->AddRef();
    return pMap;
  }

 private:
  CLocalRecordingServices& m_Services;
};

}  // namespace

// The triggers read the unit's hub: the geofences of the local device when
// the hub stores its first location, its location for a zone event, and its
// status extension when one of its dynamic input ports is set. Without those
// reads no trigger here starts a recording.
TEST(LocalRecordingServicesWiring, TheTriggersReadLocationsFencesAndTheStatusExtensionOfTheHub) {
  constexpr int kDevice = 21;
  vrxtest::CFreshUnitRoot root;
  CLocalRecordingServices services;
  ASSERT_TRUE(services.PrepareInternalRecordingDirectory());
  services.GetLocalRecorderConfig()->m_bRecordVideoOnAlarm = true;
  CRecordingWithLocations factory(services);
  vrxtest::CTestHubInstance hub(nullptr, &factory);
  CStickyPtr<vrxtest::CTestCaptureDevice> pDevice(
      new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(kDevice, L"Front"));
  pDevice->m_Status = vrxtest::MakeDeviceStatus(kDevice);
  pDevice->m_Status.m_vVideoChannels.push_back(pDevice->m_Status.m_vVideoChannels[0]);
  pDevice->m_Status.m_iDefaultVideoChannel = 0;
  SGeoFence fence;
  fence.m_wsName = L"Depot";
  fence.m_bInside = true;
  fence.m_EntryActions.m_bRaiseAlarm = true;
  pDevice->m_Fences.m_vFences.push_back(fence);
  hub->RegisterCaptureDeviceHandler(pDevice.Get());
  CLocalRecordersCollection* pRecorders = services.GetRecorders();
  auto Reasons = [&](int iVideo) {
    int iID = -1;
    unsigned int uReasons = 0;
    if (!pRecorders->GetChannelRecordingStatus(kDevice, SCT_VIDEO, iVideo, iID, uReasons)) return 0u;
    return uReasons;
  };

  // The first location: the fences are in alarm.
  SLocationPacket location;
  location.m_iDeviceID = kDevice;
  location.m_iFlags = SLocationPacket::LPF_POSITION;
  location.m_dLatitude = 46.05;
  location.m_dLongitude = 14.5;
  EXPECT_EQ(Reasons(0), 0u);
  ASSERT_TRUE(hub->DistributeDeviceLocation(location, nullptr, false));
  hub->Poll();
  EXPECT_EQ(Reasons(0), static_cast<unsigned int>(CMediaRecorder::RR_GEOFENCE));

  // A zone event needs the location the hub now holds: once the recording
  // has gone, the event starts it again.
  pRecorders->StopAllRecordings();
  SCaptureDeviceEvent entry;
  entry.m_eType = SCaptureDeviceEvent::EVT_ZONE_ENTRY;
  entry.m_iDeviceID = kDevice;
  hub->DistributeDeviceEvent(entry);
  hub->Poll();
  EXPECT_EQ(Reasons(0), static_cast<unsigned int>(CMediaRecorder::RR_GEOFENCE));

  // A dynamic port in alarm in the device's extension: the default channels
  // (here video 1) get the input-alarm reason.
  pRecorders->StopAllRecordings();
  pDevice->ChangeRecords([](SCaptureDeviceRecords& records) {
    bool bChanged = false;
    (void)records.m_Extension.SetDynamicInputPortProperties(-1, L"Door", 1, 0, bChanged);
    records.m_Status.m_iDefaultVideoChannel = 1;
  });
  SMonitorMessage port;
  port.m_iType = SMonitorMessage::MMT_DYNAMIC_INPUT_PORT_DEFINITION;
  port.m_iDeviceID = kDevice;
  port.m_wsName = L"Door";
  port.m_iValue = 1;
  port.m_iDefaultValue = 0;
  (void)hub->DistributeMonitorMessage(port, 4);
  hub->Poll();
  EXPECT_EQ(Reasons(1), static_cast<unsigned int>(CMediaRecorder::RR_INPUT_ALARM));
  pRecorders->StopAllRecordings();
}
