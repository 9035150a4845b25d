// The administration extension over a real hub hands a managed device's
// notifications to its sleep control, and what they change reaches the
// parameters file: the command counted after the first status extension,
// the name, the time last seen; a device without entry changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <string>
#include <thread>

#include "admin/ServerAdminWebExtension.h"
#include "support/admin/admin_rig.h"

namespace {

constexpr int kManaged = 41;

TEST(AdminSleepNotifications, AManagedDevicesReportsReachTheSettingsFile) {
  vrxtest::CAdminRig rig;
  CServerAdminWebExtension* pExtension = rig.Extension();
  SSleepManagementFields fields;
  fields.m_eAction = SMA_INDEFINITE;
  pExtension->GetSleepManagement().ManageSleepForDevice(kManaged, fields);

  const int iSavesBefore = rig.Saver().Saves();
  CCaptureDeviceStatus other;
  other.m_iDeviceID = kManaged + 1;
  pExtension->AcceptCaptureDeviceStatus(other);
  EXPECT_EQ(rig.Saver().Saves(), iSavesBefore);

  CCaptureDeviceStatus status;
  status.m_iDeviceID = kManaged;
  status.m_wsName = L"Boat 9";
  pExtension->AcceptCaptureDeviceStatus(status);
  CCaptureDeviceStatusExtension extension;
  extension.m_iDeviceID = kManaged;
  extension.SetPartialBatteryPower(0.25);
  pExtension->AcceptCaptureDeviceStatusExtension(extension);
  std::string sSaved = rig.Saver().Saved();
  EXPECT_NE(sSaved.find("vrx:Name=\"Boat 9\""), std::string::npos) << sSaved;
  EXPECT_NE(sSaved.find("vrx:NumShutdowns=\"1\""), std::string::npos) << sSaved;
  EXPECT_NE(sSaved.find("vrx:PartialPower=\"0.25\""), std::string::npos) << sSaved;

  SCaptureDeviceEvent event;
  event.m_iDeviceID = kManaged;
  event.m_eType = SCaptureDeviceEvent::EVT_DEVICE_DISCONNECTED;
  pExtension->HandleDeviceEvent(event);
  sSaved = rig.Saver().Saved();
  EXPECT_NE(sSaved.find("vrx:LastSeenTime=\"2"), std::string::npos) << sSaved;

  // Battery reports: only one carrying the partial power counts.
  struct {
    uint32_t dwDeviceID;
    uint32_t dwFlags;
    double dCharge;
    const char* szStored;
  } const reports[] = {
      {kManaged, SBatteryStatusReport::BSF_VOLTAGE_VALID, 0.5, "0.25"},
      {kManaged, SBatteryStatusReport::BSF_CHARGE_VALID, 0.75, "0.75"},
  };
  for (const auto& r : reports) {
    SBatteryStatusReport report;
    report.m_dwDeviceID = r.dwDeviceID;
    report.m_dwFlags = r.dwFlags;
    report.m_dCharge = r.dCharge;
    pExtension->HandleBatteryStatusReport(report);
    sSaved = rig.Saver().Saved();
    EXPECT_NE(sSaved.find(std::string("vrx:PartialPower=\"") + r.szStored + "\""), std::string::npos) << sSaved;
  }
}

// A walk of a device's recordings that is under way holds its sleep command
// back; the end of the pass (here an empty root list, finished on the
// hub's local-storage scheduler) sends it.
TEST(AdminSleepNotifications, ABackupUnderWayHoldsTheSleepCommandBackUntilItsPassEnds) {
  constexpr int kBacked = 43;
  vrxtest::CAdminRig rig;
  CServerAdminWebExtension* pExtension = rig.Extension();
  SSleepManagementFields fields;
  fields.m_eAction = SMA_INDEFINITE;
  pExtension->GetSleepManagement().ManageSleepForDevice(kBacked, fields);
  ASSERT_TRUE(pExtension->GetDeviceBackupSettings().GetOrAddDeviceEntry(kBacked));
  auto shutdowns = [&] {
    return pExtension->GetSleepManagement()
        .GetSleepingStateForDevice(kBacked, mu::STimeComponents(2000, 1, 1, 0, 0, 0))
        ->GetFields()
        .m_iNumShutdowns;
  };
  EXPECT_FALSE(pExtension->IsBackingUpDeviceRecordings(kBacked));
  CCaptureDeviceStatusExtension extension;
  extension.m_iDeviceID = kBacked;
  pExtension->AcceptCaptureDeviceStatusExtension(extension);
  EXPECT_TRUE(pExtension->IsBackingUpDeviceRecordings(kBacked));
  EXPECT_EQ(shutdowns(), 0);

  SMonitorMessage list;
  list.m_iDeviceID = kBacked;
  list.m_wsDirectory = L"elsewhere";  // not the directory asked for
  pExtension->AcceptMediaFilesList(list);
  EXPECT_TRUE(pExtension->IsBackingUpDeviceRecordings(kBacked));
  list.m_wsDirectory.clear();
  pExtension->AcceptMediaFilesList(list);
  for (int i = 0; i < 3000 && shutdowns() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shutdowns(), 1);
  EXPECT_FALSE(pExtension->IsBackingUpDeviceRecordings(kBacked));
  EXPECT_EQ(pExtension->GetDeviceBackupSettings().GetDeviceEntry(kBacked)->GetStateDescription(), "Resting");
}

}  // namespace
