// The administration extension over a real hub hands a managed device's
// notifications to its sleep control, and what they change reaches the
// parameters file: the command counted after the first status extension,
// the name, the time last seen; a device without entry changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

}  // namespace
