// The recording services of this unit's hub (see LocalRecordingServices.h).
#include "recording/LocalRecordingServices.h"

#include <cstdio>
#include <cstring>

#include "core/Paths.h"
#include "core/TextLogger.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "media/RecordingStorage.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "recording/EventsHistory.h"

namespace {

// A history keeps the collection, and with it the configuration it reads,
// for as long as it lives: the hub may free its recorders before the last
// device's own history.
class CLocalEventsHistory : public CEventsHistory {
 public:
  explicit CLocalEventsHistory(CLocalRecordersCollection* pRecorders) : m_pRecorders(pRecorders) {
    SetRecorderConfiguration(pRecorders->GetConfiguration());
  }

 private:
  CStickyPtr<CLocalRecordersCollection> m_pRecorders;
};


}  // namespace

// ---- CLocalRecordersCollection ---------------------------------------------------------------

void CLocalRecordersCollection::ResetConfiguration() {
  CMutexProtection lock(m_mtxConfiguration);
  CMediaRecorderConfiguration fresh;
  fresh.m_wsRootDirectory.swap(m_Configuration.m_wsRootDirectory);
  fresh.m_wsDownloadsRootDirectory.swap(m_Configuration.m_wsDownloadsRootDirectory);
  m_Configuration = std::move(fresh);
}

int CLocalRecordersCollection::ReportState(char* szBuffer, int iSize) {
  if (!szBuffer || iSize <= 0) return 0;
  const int iLength = std::snprintf(szBuffer, static_cast<size_t>(iSize), "Local recorders: none\r\n");
  return iLength < 0 ? 0 : (iLength < iSize ? iLength : iSize - 1);
}

bool CLocalRecordersCollection::IsRecordingEvents() {
  CMutexProtection lock(m_mtxConfiguration);
  return m_Configuration.m_bRecordEvents;
}

bool CLocalRecordersCollection::IsRecordingLocations() {
  CMutexProtection lock(m_mtxConfiguration);
  return m_Configuration.m_bRecordLocations;
}

bool CLocalRecordersCollection::HasSeparateDownloadsDirectory() {
  CMutexProtection lock(m_mtxConfiguration);
  return m_Configuration.HasSeparateDownloadsDirectory();
}

bool CLocalRecordersCollection::HasSeparateDeviceFolders() {
  CMutexProtection lock(m_mtxConfiguration);
  return m_Configuration.m_bSeparateDeviceFolders;
}

void CLocalRecordersCollection::SetRootDirectory(const std::wstring& wsRoot) {
  CMutexProtection lock(m_mtxConfiguration);
  m_Configuration.m_wsRootDirectory = wsRoot;
}

// ---- CLocalRecordingServices -----------------------------------------------------------------

CLocalRecordingServices::CLocalRecordingServices()
    : m_pRecorders(new AutoDeleteThreadObjectImpl<CLocalRecordersCollection>()) {}

CLocalRecordingServices::~CLocalRecordingServices() = default;

IMediaRecordersCollection* CLocalRecordingServices::CreateRecordersCollection(CMessagingProtocolManagement*) {
  m_pRecorders->AddRef();
  return m_pRecorders.Get();
}

IRecordingHistory* CLocalRecordingServices::CreateEventsHistory(CMessagingProtocolManagement* pHub) {
  CLocalEventsHistory* pHistory = new AutoDeleteThreadObjectImpl<CLocalEventsHistory>(m_pRecorders.Get());
  pHistory->AddRef();
  pHistory->SetDeviceInformation(pHub);
  pHistory->SetDailyFiles(true);
  return pHistory;
}

bool CLocalRecordingServices::PrepareInternalRecordingDirectory() {
  for (const char* szBase : mu::RECORDING_INTERNAL_BASES) {
    std::wstring wsRoot;
    mu::ConvertString(szBase, static_cast<int>(std::strlen(szBase)), wsRoot);
    wsRoot += mu::RECORDINGS_FOLDER;
    if (!mu::CreateDirectoriesPath(mu::UnitPath(wsRoot).c_str())) continue;
    m_pRecorders->SetRootDirectory(wsRoot);
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Setting recording directory: %ls",
                    wsRoot.c_str());
    return true;
  }
  return false;
}
