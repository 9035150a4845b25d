// The administration extension's side of the backup of device recordings:
// the notifications that reach the backup entries and what the entries use
// of the hub through the extension.
#include "admin/ServerAdminWebExtension.h"
#include "core/UnitPaths.h"
#include "core/XmlLogMessage.h"
#include "messaging/hub/HubAdministration.h"
#include "recording/MediaRecorderConfiguration.h"

// Joins the backup entries to the hub and the recorder configuration. A media files list is handed
// to the entry of the device it names, and the activity check asks that same entry. In the other
// direction the nested services object serves the entries, fetching the hub or the configuration
// anew when a call needs it instead of keeping it. Without a hub the entries get a null scheduler
// or agent, and without a configuration no agent and no folder, so they must be ready for both.
bool CServerAdminWebExtension::IsBackingUpDeviceRecordings(int iDeviceID) {
  CStickyPtr<CBackupDeviceEntry> pEntry = GetDeviceBackupSettings().GetDeviceEntry(iDeviceID);
  if (!pEntry) return false;
  // Read once, so that the logged result and the returned one agree even if the walk changes state
  // in between.
  const bool bActive = pEntry->IsActive();
  CStickyPtr<IXMLLogger> pLogger = m_SleepOwner.GetSleepLogger();
  CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, L"Device Backup Check", [&](CXMLLogMessage& msg) {
    msg.AddParameter(L"Device ID", iDeviceID);
    msg.AddParameter(L"Result", bActive);
  });
  return bActive;
}

void CServerAdminWebExtension::HandleDeviceBackupComplete(int iDeviceID) {
  m_pSleepControl->HandleDeviceBackupComplete(iDeviceID);
}

void CServerAdminWebExtension::AcceptMediaFilesList(SMonitorMessage const& message) {
  // A list from a device without an entry is dropped here; whether it is the list asked for is
  // left to the entry.
  if (CStickyPtr<CBackupDeviceEntry> pEntry = GetDeviceBackupSettings().GetDeviceEntry(message.m_iDeviceID))
    pEntry->ProcessMediaFilesList(message.m_wsDirectory, message.m_vMediaFiles);
}

CStickyPtr<IScheduler> CServerAdminWebExtension::CBackupServices::GetSendingScheduler() {
  CStickyPtr<IHubAdministration> pHub = m_Extension.GetHub();
  return CStickyPtr<IScheduler>(pHub ? pHub->GetSendingScheduler() : nullptr);
}

CStickyPtr<IScheduler> CServerAdminWebExtension::CBackupServices::GetLocalStorageScheduler() {
  CStickyPtr<IHubAdministration> pHub = m_Extension.GetHub();
  return CStickyPtr<IScheduler>(pHub ? pHub->GetLocalStorageScheduler() : nullptr);
}

void CServerAdminWebExtension::CBackupServices::SendCommandToDevice(SCaptureDeviceCommand& command) {
  (void)m_Extension.SendCommandToDevice(command, true);
}

CStickyPtr<IMediaDownload> CServerAdminWebExtension::CBackupServices::CreateMediaDownloadAgent(
    IMediaDownloadOwner* pOwner) {
  CStickyPtr<IHubAdministration> pHub = m_Extension.GetHub();
  CMediaRecorderConfiguration* pConfig = m_Extension.GetMediaRecorderConfigPtr();
  // Both are needed: the configuration gives the area to download into, the hub makes the agent.
  if (!pHub || !pConfig) return CStickyPtr<IMediaDownload>();
  SMediaDownloadsArea area;
  area.m_wsRoot = mu::UnitPath(pConfig->GetRootDir(FTC_DOWNLOADS));
  area.m_bSeparateDeviceFolders = pConfig->m_bSeparateDownloadsDeviceFolders;
  return pHub->CreateMediaDownloadAgent(area, pOwner);
}

bool CServerAdminWebExtension::CBackupServices::GetDeviceDownloadsFolder(int iDeviceID, std::wstring& wsRoot,
                                                                         std::wstring& wsRelative) {
  CMediaRecorderConfiguration* pConfig = m_Extension.GetMediaRecorderConfigPtr();
  if (!pConfig) return false;
  const std::wstring wsFixed = pConfig->GetRootDir(FTC_DOWNLOADS);
  // Tests the configured value, before UnitPath maps it.
  if (wsFixed.empty()) return false;
  wsRoot = mu::UnitPath(wsFixed);
  // Trailing slashes are cut below: "Dev7/" gives "Dev7", and a lone "/" gives an empty folder,
  // which still counts as success.
  pConfig->GetDeviceDownloadsPrefixFolder(iDeviceID, wsRelative);
  while (!wsRelative.empty() && wsRelative.back() == L'/') wsRelative.pop_back();
  return true;
}
