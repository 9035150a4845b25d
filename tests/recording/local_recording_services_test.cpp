// The recording services a unit's hub is made with: the recorders'
// configuration answers the hub, the internal storage is the first base
// folder that takes the recordings folder, and an event the hub applies is
// written to the day's events log there (the common one, or the device's
// own with device folders).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "recording/LocalRecordingServices.h"
#include "support/core/scoped_test_logger.h"
#include "support/messaging/hub_test_support.h"
#include "support/recording/events_history_rig.h"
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

// The unit's recording control comes with its old-files remover, so a
// storage running short makes room instead of failing every new file.
TEST(LocalRecordingServicesWiring, TheRecordingControlOwnsAnOldFilesRemover) {
  CLocalRecordingServices services;
  EXPECT_TRUE(services.GetRecorders()->HasOldFilesRemover());
  services.GetRecorders()->ReleaseAllResources();
  EXPECT_FALSE(services.GetRecorders()->HasOldFilesRemover());
}
