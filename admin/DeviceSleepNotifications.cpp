// The administration extension's device notifications that reach the sleep
// control, and what the control asks of the hub through the extension.
#include "admin/ServerAdminWebExtension.h"
#include "messaging/hub/HubAdministration.h"

// Passes device notifications on to the sleep control and to the device's backup entry, and
// answers the control's questions through the hub. Each side keeps its own entry for a device, so
// either may be missing without stopping the other. Statuses and events reach the sleep control
// first, while a status extension reaches the backup first. The hub is fetched for each question,
// and without one the answers fall back to no device, no alarm and no logger.
void CServerAdminWebExtension::AcceptCaptureDeviceStatus(CCaptureDeviceStatus const& status) {
  m_pSleepControl->HandleDeviceStatus(status);
  if (CStickyPtr<CBackupDeviceEntry> pEntry = GetDeviceBackupSettings().GetDeviceEntry(status.m_iDeviceID)) {
    bool bChanged = false;
    // The sleep control saves its own changes, so this save is needed only when the backup entry
    // changed too.
    pEntry->ApplyDeviceStatus(status, bChanged);
    if (bChanged) (void)SaveSettings();
  }
}

void CServerAdminWebExtension::AcceptCaptureDeviceStatusExtension(CCaptureDeviceStatusExtension const& extension) {
  // The backup first: a walk that starts holds the sleep command back.
  if (CStickyPtr<CBackupDeviceEntry> pEntry = GetDeviceBackupSettings().GetDeviceEntry(extension.m_iDeviceID))
    pEntry->ProcessStatusExtension(extension);
  m_pSleepControl->HandleStatusExtension(extension);
}

void CServerAdminWebExtension::HandleDeviceEvent(SCaptureDeviceEvent const& event) {
  m_pSleepControl->HandleDeviceEvent(event);
  CStickyPtr<CBackupDeviceEntry> pEntry = GetDeviceBackupSettings().GetDeviceEntry(event.m_iDeviceID);
  if (!pEntry) return;
  if (event.m_eType == SCaptureDeviceEvent::EVT_DEVICE_DISCONNECTED) {
    // The sleep control has handled the disconnect by now, whether or not the device has a backup
    // entry.
    pEntry->Deactivate();
  } else if (event.m_eType == SCaptureDeviceEvent::EVT_DEVICE_RENAME) {
    bool bChanged = false;
    pEntry->SetName(event.m_wsName, bChanged);
    if (bChanged) (void)SaveSettings();
  }
}

void CServerAdminWebExtension::HandleBatteryStatusReport(SBatteryStatusReport const& report) {
  // An ID above 2^31-1 would wrap to another device.
  if (!(report.m_dwFlags & SBatteryStatusReport::BSF_CHARGE_VALID) || report.m_dwDeviceID > 0x7FFFFFFFu) return;
  // The cast keeps the value, as the check above lets through at most 2147483647.
  m_pSleepControl->HandleBatteryPower(static_cast<int>(report.m_dwDeviceID), report.m_dCharge);
}

void CServerAdminWebExtension::AcceptLocalDevice(ICaptureDeviceHandler* pDevice) {
  if (!pDevice) return;
  // The status goes first because it records whether a port woke the device, and the extension
  // triggers the decision that depends on it.
  AcceptCaptureDeviceStatus(pDevice->CopyDeviceStatus());
  AcceptCaptureDeviceStatusExtension(pDevice->CopyDeviceStatusExtension());
}

// Without a hub the device counts as absent, so an edited sleep entry gets a wake-up test instead
// of a command.
bool CServerAdminWebExtension::CSleepOwner::HasDevice(int iDeviceID) {
  CStickyPtr<IHubAdministration> pHub = m_Extension.GetHub();
  return pHub && static_cast<IDeviceStateQueries&>(*pHub.Get()).HasDevice(iDeviceID);
}

int CServerAdminWebExtension::CSleepOwner::GetNumDeviceInputPortsInAlarmState(int iDeviceID) {
  CStickyPtr<IHubAdministration> pHub = m_Extension.GetHub();
  return pHub ? static_cast<IDeviceStateQueries&>(*pHub.Get()).GetNumDeviceInputPortsInAlarmState(iDeviceID) : 0;
}

void CServerAdminWebExtension::CSleepOwner::DistributeDeviceEvent(const SCaptureDeviceEvent& event) {
  CStickyPtr<IHubAdministration> pHub = m_Extension.GetHub();
  if (pHub) static_cast<IDeviceStateQueries&>(*pHub.Get()).DistributeDeviceEvent(event);
}

// The result is dropped: ApplyOnDevice has already counted the shutdown, and the count stays even
// if sending fails.
void CServerAdminWebExtension::CSleepOwner::SendSleepCommand(SCaptureDeviceCommand& command) {
  (void)m_Extension.SendCommandToDevice(command, true);
}

bool CServerAdminWebExtension::CSleepOwner::IsBackingUpDeviceRecordings(int iDeviceID) {
  return m_Extension.IsBackingUpDeviceRecordings(iDeviceID);
}

// Logs the failure here, which is why most callers in the sleep control can ignore the result.
bool CServerAdminWebExtension::CSleepOwner::SaveSleepSettings() {
  if (m_Extension.SaveSettings()) return true;
  m_Extension.m_Logger.LogF(IBaseLogger::Warning, "The sleep management settings could not be saved.");
  return false;
}

CStickyPtr<IXMLLogger> CServerAdminWebExtension::CSleepOwner::GetSleepLogger() {
  CStickyPtr<IHubAdministration> pHub = m_Extension.GetHub();
  // With an empty pointer ApplyOnDevice skips the log message and still goes on to send.
  return pHub ? pHub->GetLogger() : CStickyPtr<IXMLLogger>();
}
