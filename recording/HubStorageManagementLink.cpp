// The storage pages' hub over the real hub (see HubStorageManagementLink.h).
#include "recording/HubStorageManagementLink.h"

CHubStorageManagementLink::CHubStorageManagementLink(IHubStorage* pHub,
                                                     CMediaRecordersCollection* pRecorders)
    : m_pHub(pHub), m_pRecorders(pRecorders) {}

IScheduler* CHubStorageManagementLink::GetLocalStorageScheduler() {
  return m_pHub ? m_pHub->GetLocalStorageScheduler() : nullptr;
}

std::wstring CHubStorageManagementLink::GetRecordingsRootDirectory() {
  return m_pRecorders ? m_pRecorders->GetRootDirectory(FTC_RECORDING) : std::wstring();
}

void CHubStorageManagementLink::CloseAllFiles() {
  if (m_pHub) m_pHub->CloseAllFiles();
}

void CHubStorageManagementLink::HandleLocalRecordingConfigChange() {
  // The hub's own "recording config changed" job applies it on the
  // local-storage thread.
  if (m_pHub) m_pHub->HandleLocalRecordingConfigChange();
}
