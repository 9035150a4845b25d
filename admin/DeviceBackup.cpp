// Automatic backup of device recordings (see DeviceBackup.h).
#include "admin/DeviceBackup.h"

#include <algorithm>

#include "admin/DeviceEntriesXml.h"
#include "core/FileAccess.h"
#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/RootedDirectory.h"
#include "core/TextConversion.h"

// Walks a device's recording folders depth first and downloads their media files one at a time,
// then rests and starts over. A device status switches an entry on or off; once on, a list request
// runs on the sending scheduler, the answer starts a download job on the local storage scheduler,
// and the end of each transfer schedules the next. When a folder's files are through, the walk
// enters its next subfolder or climbs to the parent. State changes under m_mtx, while the
// resulting scheduling and sending is collected in an SNextStep and done by Apply after the lock
// is released.
const char* const CBackupDeviceEntry::m_vszBackupStateNames[4] = {"Inactive", "Reading file list", "Downloading",
                                                                 "Resting"};

bool CBackupDeviceEntry::SFields::SyncXML(CEasyXMLNode& xnEntry, bool bWrite) {
  (void)mu::SyncXMLAttribute(xnEntry, L"vrx:Enable", m_bEnable, bWrite);
  (void)mu::SyncXMLAttribute(xnEntry, L"vrx:Name", m_wsName, bWrite);
  // An interface value without a name in the table is not written. On reading, a missing or
  // unknown name becomes NIT_Unknown, which ProcessStatusExtension takes as "any interface".
  if (bWrite) {
    if (mu::EnumValueToText(m_eInterfaceType, g_NetworkInterfaceTypeEnums, 8))
      (void)mu::SyncXMLAttributeEnum(xnEntry, L"vrx:Interface", m_eInterfaceType, g_NetworkInterfaceTypeEnums, 8,
                                     true);
  } else {
    std::wstring wsText;
    int iValue = 0;
    m_eInterfaceType = xnEntry.GetAttributeValue(L"vrx:Interface", wsText) &&
                               mu::EnumTextToValue(wsText, g_NetworkInterfaceTypeEnums, 8, iValue)
                           ? static_cast<ENetworkInterfaceType>(iValue)
                           : NIT_Unknown;
  }
  (void)mu::SyncXMLAttribute(xnEntry, L"vrx:NewerFilesFirst", m_bNewerFilesFirst, bWrite);
  return true;
}

namespace {
// Entries read before the unit's services exist keep their fields and do
// nothing else.
class CNoBackupServices final : public IDeviceBackupServices {
 public:
  // A null scheduler makes the two Schedule functions of an entry return before they take a
  // reference.
  CStickyPtr<IScheduler> GetSendingScheduler() override { return CStickyPtr<IScheduler>(); }
  CStickyPtr<IScheduler> GetLocalStorageScheduler() override { return CStickyPtr<IScheduler>(); }
  void SendCommandToDevice(SCaptureDeviceCommand&) override {}
  CStickyPtr<IMediaDownload> CreateMediaDownloadAgent(IMediaDownloadOwner*) override {
    return CStickyPtr<IMediaDownload>();
  }
  bool GetDeviceDownloadsFolder(int, std::wstring&, std::wstring&) override { return false; }
  void HandleDeviceBackupComplete(int) override {}
};
CNoBackupServices g_NoBackupServices;
}  // namespace

// Null services are replaced by the ones that do nothing, so the rest of the class uses
// m_pServices without a null check.
CBackupDeviceEntry::CBackupDeviceEntry(int iDeviceID, IDeviceBackupServices* pServices)
    : m_iDeviceID(iDeviceID), m_pServices(pServices ? pServices : &g_NoBackupServices) {}

CBackupDeviceEntry::~CBackupDeviceEntry() = default;

CBackupDeviceEntry::SFields CBackupDeviceEntry::GetFields() {
  CMutexProtection lock(m_mtx);
  return m_Fields;
}

void CBackupDeviceEntry::SetFields(const SFields& fields) {
  CMutexProtection lock(m_mtx);
  m_Fields = fields;
}

EBackupState CBackupDeviceEntry::GetState() {
  CMutexProtection lock(m_mtx);
  return m_eState;
}

std::wstring CBackupDeviceEntry::GetDirectory() {
  CMutexProtection lock(m_mtx);
  return m_wsDirectory;
}

double CBackupDeviceEntry::GetProgress() {
  CMutexProtection lock(m_mtx);
  return m_dProgress;
}

std::wstring CBackupDeviceEntry::GetCurrentFile() {
  CMutexProtection lock(m_mtx);
  return m_wsCurrentFile;
}

// The state is the index into the names, so their order must follow EBackupState. The range check
// keeps other values from reading past the array.
std::string CBackupDeviceEntry::GetStateDescription() {
  CMutexProtection lock(m_mtx);
  return m_eState >= BS_INACTIVE && m_eState <= BS_RESTING ? m_vszBackupStateNames[m_eState] : "Unknown";
}

void CBackupDeviceEntry::ApplyDeviceStatus(const CCaptureDeviceStatus& status, bool& bChanged) {
  SetName(status.m_wsName, bChanged);
}

// bChanged is set on a change but never cleared, so one flag can gather the changes of several
// calls.
void CBackupDeviceEntry::SetName(const std::wstring& wsName, bool& bChanged) {
  CMutexProtection lock(m_mtx);
  if (m_Fields.m_wsName == wsName) return;
  m_Fields.m_wsName = wsName;
  bChanged = true;
}

// Decides from the settings and the connection the device now reports. An entry set to one
// interface stops when the device moves to another and starts again when it returns. The lock is
// released first because Activate and Deactivate take it themselves.
void CBackupDeviceEntry::ProcessStatusExtension(const CCaptureDeviceStatusExtension& extension) {
  bool bRun = false;
  {
    CMutexProtection lock(m_mtx);
    bRun = m_Fields.m_bEnable &&
           (m_Fields.m_eInterfaceType == NIT_Unknown || m_Fields.m_eInterfaceType == extension.m_eConnectionType);
  }
  if (bRun)
    Activate();
  else
    Deactivate();
}

// Starts the walk at the root folder. An entry already active is left alone, so repeated status
// reports do not restart a walk under way.
void CBackupDeviceEntry::Activate() {
  FUNC_STATE_ENTRY("BDE::Activate");
  {
    CMutexProtection lock(m_mtx);
    if (m_bActive) return;
    m_eState = BS_READING_FILE_LIST;
    m_bActive = true;
    m_iAttempts = 0;
    m_wsDirectory.clear();
    m_wsFinishedSubDirectory.clear();
    m_wsCurrentFile.clear();
  }
  ScheduleRequestRecordingsList(0);
}

// Clears m_bActive first, so jobs and callbacks that still arrive find the entry inactive and do
// nothing. The agent is moved out and stopped without the lock: the stop waits for callbacks, and
// these take m_mtx, so holding it here could block both sides. The next activation creates a new
// agent.
void CBackupDeviceEntry::Deactivate() {
  FUNC_STATE_ENTRY("BDE::Deactivate");
  CStickyPtr<IMediaDownload> pAgent;
  {
    CMutexProtection lock(m_mtx);
    if (!m_bActive) return;
    m_eState = BS_INACTIVE;
    m_bActive = false;
    pAgent = std::move(m_pAgent);
  }
  if (CStickyPtr<IScheduler> p = m_pServices->GetLocalStorageScheduler()) (void)p->RemoveTask(&m_stDownload, nullptr);
  if (CStickyPtr<IScheduler> p = m_pServices->GetSendingScheduler()) (void)p->RemoveTask(&m_stList, nullptr);
  if (!pAgent) return;
  // Returns once no callback of the transfer is inside this entry.
  pAgent->StopRecordingDownload();
}

// False while the entry rests between two walks, although m_bActive is then still set.
bool CBackupDeviceEntry::IsActive() {
  CMutexProtection lock(m_mtx);
  return m_bActive && (m_eState == BS_READING_FILE_LIST || m_eState == BS_DOWNLOADING);
}

// The reference keeps the entry alive until the job is over. The time function gives it back at
// its end, AbortTask does so for a job that is dropped, and a failed Schedule does so here.
void CBackupDeviceEntry::ScheduleRequestRecordingsList(long long llDelay) {
  CStickyPtr<IScheduler> pScheduler = m_pServices->GetSendingScheduler();
  if (!pScheduler) return;
  AddRef();  // the job's reference
  if (!pScheduler->Schedule(llDelay, kListJobLabel, &m_stList, nullptr, nullptr, nullptr, 0)) Release();
}

void CBackupDeviceEntry::ScheduleDownloadMediaFile() {
  CStickyPtr<IScheduler> pScheduler = m_pServices->GetLocalStorageScheduler();
  if (!pScheduler) return;
  AddRef();
  if (!pScheduler->Schedule(0, kDownloadJobLabel, &m_stDownload, nullptr, nullptr, nullptr, 0)) Release();
}

void CBackupDeviceEntry::AbortTask(IScheduler*, void*, int) { Release(); }

// The order matters. The old list job is removed before a new one is scheduled, as both use
// m_stList. The repeat request is scheduled before the command is sent, so that even a very quick
// answer finds a job to remove. A negative llListDelay means that no list job is wanted. Call it
// without m_mtx.
void CBackupDeviceEntry::Apply(SNextStep& step) {
  if (step.bRemoveListJob)
    if (CStickyPtr<IScheduler> p = m_pServices->GetSendingScheduler()) (void)p->RemoveTask(&m_stList, nullptr);
  if (step.llListDelay >= 0) ScheduleRequestRecordingsList(step.llListDelay);
  if (step.bSendList) m_pServices->SendCommandToDevice(step.command);
  if (step.bScheduleDownload) ScheduleDownloadMediaFile();
  if (step.bComplete) m_pServices->HandleDeviceBackupComplete(m_iDeviceID);
}

void CBackupDeviceEntry::TimeToRequestRecordingsList(IScheduler*, void*, int, bool& bReschedule) {
  FUNC_STATE_ENTRY("BDE::RequestList");
  bReschedule = false;
  SNextStep step;
  {
    CMutexProtection lock(m_mtx);
    RequestDeviceRecordingsList_Unprotected(step);
  }
  Apply(step);
  // Must stay last, since this may be the final reference and the entry may be gone afterwards.
  Release();  // the job's reference
}

// Prepares one request for the current folder, along with its own repetition after kRetryDelay.
// Only ProcessMediaFilesList ends the repeating; once kMaxListRequests requests have gone
// unanswered, the folder is given up as if done and the walk goes on from its parent. A resting
// entry starts its next walk here.
void CBackupDeviceEntry::RequestDeviceRecordingsList_Unprotected(SNextStep& step) {
  m_mtx.AssertHeld();
  if (!m_bActive) return;
  if (m_eState == BS_RESTING) m_eState = BS_READING_FILE_LIST;
  if (m_eState != BS_READING_FILE_LIST) return;
  m_iAttempts++;
  m_dProgress = 0;
  if (m_iAttempts > kMaxListRequests) {
    DirectoryDone_Unprotected(step);
    return;
  }
  step.llListDelay = kRetryDelay;  // asked again when no answer comes
  step.bSendList = true;
  step.command.m_eType = SCaptureDeviceCommand::CMD_GET_RECORDINGS_LIST;
  step.command.m_iDeviceID = m_iDeviceID;
  step.command.m_eMachineRole = MR_DEVICE;
  step.command.m_eStorageSource = FTC_RECORDING;
  step.command.m_wsDirectory = m_wsDirectory;
}

void CBackupDeviceEntry::ProcessMediaFilesList(const std::wstring& wsDirectory,
                                               const std::vector<SMonitorMessage::SMediaFile>& vFiles) {
  FUNC_STATE_ENTRY("BDE::List");
  SNextStep step;
  {
    CMutexProtection lock(m_mtx);
    // An answer for another folder, or a second answer to the same request, is ignored; otherwise
    // it would replace the list while its files are being downloaded.
    if (!m_bActive || m_eState != BS_READING_FILE_LIST || wsDirectory != m_wsDirectory) return;
    step.bRemoveListJob = true;
    // Names from the device become local paths: others are left out.
    m_vFiles.clear();
    for (const auto& file : vFiles)
      if (mu::IsSafeOutsideName(file.m_wsName)) m_vFiles.push_back(file);
    m_eState = BS_DOWNLOADING;
    m_dProgress = 1.0;
    const bool bNewer = m_Fields.m_bNewerFilesFirst;
    // Starting times are compared as text. Folders are sorted along with the files, so this also
    // sets the order in which ListDone enters them.
    std::sort(m_vFiles.begin(), m_vFiles.end(),
              [bNewer](const SMonitorMessage::SMediaFile& a, const SMonitorMessage::SMediaFile& b) {
                return bNewer ? b.m_wsStartingTime < a.m_wsStartingTime : a.m_wsStartingTime < b.m_wsStartingTime;
              });
    WriteTransferListFile_Unprotected();
    // Starts with the first file, also when the folder is listed again after one of its
    // subfolders.
    m_nNextFile = 0;
    step.bScheduleDownload = true;
  }
  Apply(step);
}

// Starts one transfer and ends; the next job comes from HandleMediaDownloadEnd. Files whose
// transfer does not start are passed over within the loop, and when none are left
// ListDone_Unprotected picks the next folder.
void CBackupDeviceEntry::TimeToDownloadMediaFile(IScheduler*, void*, int, bool& bReschedule) {
  FUNC_STATE_ENTRY("BDE::Download");
  bReschedule = false;
  SNextStep step;
  for (;;) {
    // The next media file is picked under the lock; the agent is called
    // without it (its end may be reported from inside the start).
    SMonitorMessage::SMediaFile file;
    std::wstring wsDirectory;
    size_t nFile = 0;
    CStickyPtr<IMediaDownload> pAgent;
    {
      CMutexProtection lock(m_mtx);
      // Deactivated or moved on in the meantime: step is still empty, so Apply does nothing.
      if (!m_bActive || m_eState != BS_DOWNLOADING) break;
      while (m_nNextFile < m_vFiles.size() && !IsMediaKind(m_vFiles[m_nNextFile].m_eMediaType)) m_nNextFile++;
      if (m_nNextFile >= m_vFiles.size()) {
        ListDone_Unprotected(step);
        break;
      }
      nFile = m_nNextFile;
      file = m_vFiles[nFile];
      wsDirectory = m_wsDirectory;
      m_wsCurrentFile = file.m_wsName;
      // One agent serves the files in turn and is kept until Deactivate. If none can be had, each
      // file counts as not started, and the walk still goes on.
      if (!m_pAgent) m_pAgent = m_pServices->CreateMediaDownloadAgent(this);
      pAgent = m_pAgent;
    }
    bool bStarted = false;
    if (pAgent) {
      pAgent->SetRecordingRequest(m_iDeviceID, SHT_DEVICE, FTC_RECORDING, wsDirectory, file.m_wsName);
      if (!file.m_wsEndingTime.empty()) pAgent->SetRecordingTimes(file.m_wsStartingTime, file.m_wsEndingTime);
      // Started: the end comes through HandleMediaDownloadEnd.
      bStarted = pAgent->StartRecordingDownload();
    }
    if (bStarted) break;
    CMutexProtection lock(m_mtx);
    // The index moves only if the end was not already reported from inside the start. With nFile
    // 2, HandleMediaDownloadEnd may have set 3 already; adding one again would skip a file.
    if (m_nNextFile == nFile) m_nNextFile++;  // not started: the next one
  }
  Apply(step);
  Release();
}

// Looks for the next subfolder in the current list. After a return from a subfolder the list has
// been read anew, so the place is found by name and not by an old index. With folders A and B and
// A just finished, n becomes 1 and B is next: from folder "x" the walk enters "x/B". If no folder
// follows, this folder is done too.
void CBackupDeviceEntry::ListDone_Unprotected(SNextStep& step) {
  m_mtx.AssertHeld();
  m_eState = BS_READING_FILE_LIST;
  m_wsCurrentFile.clear();
  size_t n = 0;
  if (!m_wsFinishedSubDirectory.empty()) {
    for (size_t i = 0; i < m_vFiles.size(); i++) {
      if (m_vFiles[i].m_eMediaType == MFT_FILES_FOLDER && m_vFiles[i].m_wsName == m_wsFinishedSubDirectory) {
        n = i + 1;
        break;
      }
    }
  }
  while (n < m_vFiles.size() && m_vFiles[n].m_eMediaType != MFT_FILES_FOLDER) n++;
  m_nNextFile = n;
  if (n >= m_vFiles.size()) {
    DirectoryDone_Unprotected(step);
    return;
  }
  if (!m_wsDirectory.empty()) m_wsDirectory += L'/';
  m_wsDirectory += m_vFiles[n].m_wsName;
  m_wsFinishedSubDirectory.clear();
  m_iAttempts = 0;
  step.llListDelay = 0;
}

// Climbs one level and remembers the folder just left, so that ListDone_Unprotected can continue
// behind it: "a/b" becomes "a" with "b" finished, and "a" becomes the root with "a" finished. The
// parent is listed again at once. At the root the whole walk is complete; the entry rests for
// kRetryDelay and the services are told.
void CBackupDeviceEntry::DirectoryDone_Unprotected(SNextStep& step) {
  m_mtx.AssertHeld();
  m_eState = BS_READING_FILE_LIST;
  m_iAttempts = 0;
  if (!m_wsDirectory.empty()) {
    const size_t nSlash = m_wsDirectory.rfind(L'/');
    if (nSlash == std::wstring::npos) {
      m_wsFinishedSubDirectory = m_wsDirectory;
      m_wsDirectory.clear();
    } else {
      m_wsFinishedSubDirectory = m_wsDirectory.substr(nSlash + 1);
      m_wsDirectory.resize(nSlash);
    }
    step.llListDelay = 0;
    return;
  }
  m_eState = BS_RESTING;
  m_wsFinishedSubDirectory.clear();
  step.llListDelay = kRetryDelay;
  step.bComplete = true;
}

// Successful and failed transfers are not told apart here; either way the next file follows. It is
// scheduled and not started directly, because this call may come from inside
// StartRecordingDownload. An end that arrives after Deactivate changes nothing.
void CBackupDeviceEntry::HandleMediaDownloadEnd() {
  bool bNext = false;
  {
    CMutexProtection lock(m_mtx);
    if (m_bActive && m_eState == BS_DOWNLOADING) {
      m_nNextFile++;
      bNext = true;
    }
  }
  if (bNext) ScheduleDownloadMediaFile();
}

void CBackupDeviceEntry::HandleMediaDownloadProgress(uint64_t ullDone, uint64_t ullTotal) {
  CMutexProtection lock(m_mtx);
  // A total of zero counts as finished, which also avoids dividing by zero; 5 of 20 gives 0.25.
  m_dProgress = ullTotal ? static_cast<double>(ullDone) / static_cast<double>(ullTotal) : 1.0;
}

// Writes the names of the folder's media files, one per line in download order, next to where the
// device's downloads go. Subfolders are left out, and a folder without media files gets no list. A
// failure is ignored, since the downloads do not need this file.
void CBackupDeviceEntry::WriteTransferListFile_Unprotected() {
  m_mtx.AssertHeld();
  std::string sText;
  for (const auto& file : m_vFiles) {
    if (!IsMediaKind(file.m_eMediaType)) continue;
    sText += mu::WideStringToNarrow(file.m_wsName + file.m_wsMediaFileExtension);
    sText += "\r\n";
  }
  if (sText.empty()) return;
  std::wstring wsRoot, wsRelative;
  if (!m_pServices->GetDeviceDownloadsFolder(m_iDeviceID, wsRoot, wsRelative)) return;
  // The separator is added only between two non-empty parts: "d" and "a/b" give "d/a/b", while an
  // empty base gives "a/b".
  if (!m_wsDirectory.empty()) wsRelative += (wsRelative.empty() ? L"" : L"/") + m_wsDirectory;
  CRootedDirectory directory;
  if (!directory.OpenOrCreate(wsRoot, wsRelative)) return;  // best effort
  CFileAccess file;
  if (!directory.OpenFile(L"transfers_list_" + std::to_wstring(m_iDeviceID) + L".txt", CFileAccess::FM_CreateOrTruncate,
                          file))
    return;
  (void)file.Write(sText.data(), static_cast<int>(sText.size()));
}

// ---- The map ----

CBackupDevicesMap::~CBackupDevicesMap() { Clear(); }

// Applies to entries created from now on; existing ones keep the services they were built with.
void CBackupDevicesMap::SetServices(IDeviceBackupServices* pServices) {
  CMutexProtection lock(m_mtx);
  m_pServices = pServices;
}

int CBackupDevicesMap::GetNumDevices() {
  CMutexProtection lock(m_mtx);
  return static_cast<int>(m_Entries.size());
}

// The entries are swapped out under the lock but deactivated after it, because Deactivate can wait
// for a running transfer and would block the map's other users meanwhile.
void CBackupDevicesMap::Clear() {
  std::map<int, CStickyPtr<CBackupDeviceEntry>> gone;
  {
    CMutexProtection lock(m_mtx);
    gone.swap(m_Entries);
  }
  for (auto& item : gone) item.second->Deactivate();
}

// The copied references keep the entries alive even if another thread removes them from the map
// during the loop.
void CBackupDevicesMap::DeactivateAll() {
  std::vector<CStickyPtr<CBackupDeviceEntry>> vEntries;
  {
    CMutexProtection lock(m_mtx);
    for (auto& item : m_Entries) vEntries.push_back(item.second);
  }
  for (auto& pEntry : vEntries) pEntry->Deactivate();
}

CStickyPtr<CBackupDeviceEntry> CBackupDevicesMap::GetDeviceEntry(int iDeviceID) {
  CMutexProtection lock(m_mtx);
  auto it = m_Entries.find(iDeviceID);
  return it == m_Entries.end() ? CStickyPtr<CBackupDeviceEntry>() : it->second;
}

// Search and insertion share one lock, so two threads asking for the same new device get the same
// entry. A new entry stays inactive until a device status activates it.
CStickyPtr<CBackupDeviceEntry> CBackupDevicesMap::GetOrAddDeviceEntry(int iDeviceID) {
  CMutexProtection lock(m_mtx);
  auto it = m_Entries.find(iDeviceID);
  if (it != m_Entries.end()) return it->second;
  CStickyPtr<CBackupDeviceEntry> pEntry(new AutoDeleteThreadObjectImpl<CBackupDeviceEntry>(iDeviceID, m_pServices));
  m_Entries.emplace(iDeviceID, pEntry);
  return pEntry;
}

std::vector<CStickyPtr<CBackupDeviceEntry>> CBackupDevicesMap::GetEntries() {
  std::vector<CStickyPtr<CBackupDeviceEntry>> vEntries;
  CMutexProtection lock(m_mtx);
  vEntries.reserve(m_Entries.size());
  for (const auto& item : m_Entries) vEntries.push_back(item.second);
  return vEntries;
}

// Callers that still hold the entry can go on using it, but it is inactive and no longer saved
// with the map.
void CBackupDevicesMap::RemoveDevice(int iDeviceID) {
  CStickyPtr<CBackupDeviceEntry> pGone;
  {
    CMutexProtection lock(m_mtx);
    auto it = m_Entries.find(iDeviceID);
    if (it == m_Entries.end()) return;
    pGone = std::move(it->second);
    m_Entries.erase(it);
  }
  pGone->Deactivate();
}

bool CBackupDevicesMap::ToXML(CEasyXMLNode& xnSettings) {
  FUNC_STATE_ENTRY("BDM::ToXML");
  if (!xnSettings.IsValid()) return false;
  CMutexProtection lock(m_mtx);
  return admin::WriteDeviceEntries(xnSettings, kEntryName, m_Entries);
}

// Replaces the present entries, stopping their transfers first; an invalid node leaves them
// untouched. Clear runs before the lock is taken because it locks by itself and has to deactivate
// without it. The entries read get their saved fields only, and the walk starts with the device's
// next status.
bool CBackupDevicesMap::FromXML(CEasyXMLNode& xnSettings) {
  FUNC_STATE_ENTRY("BDM::FromXML");
  if (!xnSettings.IsValid()) return false;
  Clear();
  CMutexProtection lock(m_mtx);
  IDeviceBackupServices* const pServices = m_pServices;
  admin::ReadDeviceEntries<CBackupDeviceEntry::SFields>(
      xnSettings, kEntryName, m_Entries, [pServices](int iDeviceID, const CBackupDeviceEntry::SFields& fields) {
        CStickyPtr<CBackupDeviceEntry> pEntry(new AutoDeleteThreadObjectImpl<CBackupDeviceEntry>(iDeviceID, pServices));
        pEntry->SetFields(fields);
        return pEntry;
      });
  return true;
}
