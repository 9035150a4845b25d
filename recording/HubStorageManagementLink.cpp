// The storage pages' hub over the real hub (see HubStorageManagementLink.h).
#include "recording/HubStorageManagementLink.h"

CHubStorageManagementLink::CHubStorageManagementLink(CMessagingProtocolManagement* pHub,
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
  IScheduler* pScheduler = GetLocalStorageScheduler();
  if (!pScheduler || !m_pRecorders) return;
  // The job holds a reference on the recording control until it ran or
  // was aborted.
  m_pRecorders->AddRef();
  if (!pScheduler->Schedule(0, "recording config changed", nullptr, &RecordingConfigChanged, &ReleaseJob,
                            m_pRecorders.Get(), 0))
    m_pRecorders->Release();
}

void CHubStorageManagementLink::RecordingConfigChanged(IScheduler*, void* pContext, int, bool& bReschedule) {
  bReschedule = false;
  CMediaRecordersCollection* pRecorders = static_cast<CMediaRecordersCollection*>(pContext);
  pRecorders->HandleConfigurationChange();
  pRecorders->Release();
}

void CHubStorageManagementLink::ReleaseJob(IScheduler*, void* pContext, int) {
  static_cast<CMediaRecordersCollection*>(pContext)->Release();
}
