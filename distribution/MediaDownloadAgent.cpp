// A remote recording fetched file by file into the downloads area.
#include "distribution/MediaDownloadAgent.h"

#include "messaging/connection/MessagingConnectionContext.h"

#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/TimeComponents.h"
#include "recording/MediaRecorder.h"

namespace {

// Fetches one remote recording as a chain of files: description, index, information, signature,
// then the media file, whose extension is learned from the description. Each file gets its own
// download agent, which writes blocks through WriteBlock and reports its end to HandleTransferEnd;
// that end starts the next file. Data is collected under a name with this suffix and renamed when
// complete, so a file under its final name counts as already fetched. State is kept under
// m_mtxMedia, while calls to download agents and the owner are made after it is released, with
// their details carried in an SNextStep.
const wchar_t* const kPartialSuffix = L".partial";

// These texts become part of local file names, so changing one makes files fetched earlier count
// as absent.
const wchar_t* StorageHostTypeText(EStorageHostType eType) {
  switch (eType) {
    case SHT_DEVICE:
      return L"Device";
    case SHT_NODE:
      return L"Node";
    case SHT_MONITOR:
      return L"Monitor";
    default:
      return L"Undefined";
  }
}

}  // namespace

// pOwner is only stored here. CHubMediaDownload passes the address of a member that is constructed
// after this base, so calling through it in this constructor would reach an object that does not
// exist yet.
CMediaDownloadAgent::CMediaDownloadAgent(CDownloadAgentsCollection* pAgents,
                                         const CMediaRecorderConfiguration& configuration,
                                         const std::wstring& wsDownloadsRoot, IFileDownloadProgressInterface* pOwner)
    : m_pAgents(pAgents), m_Configuration(configuration), m_wsDownloadsRoot(wsDownloadsRoot), m_pOwner(pOwner) {}

CMediaDownloadAgent::~CMediaDownloadAgent() {
  // The last reference: no file download agent holds this one any more.
  CMutexProtection lock(m_mtxMedia);
  m_File.Close();
  m_Directory.Close();
}

void CMediaDownloadAgent::SetDownloadRequestParams(int iDeviceID, EStorageHostType eHostType,
                                                   EFileTransferCategory eCategory, const std::wstring& wsDirectory,
                                                   const std::wstring& wsBaseName,
                                                   CMessagingConnnectionContext* pConnection) {
  CMutexProtection lock(m_mtxMedia);
  m_iSourceDeviceID = iDeviceID;
  m_eHostType = eHostType;
  m_eCategory = eCategory;
  m_wsRemoteDirectory = wsDirectory;
  m_wsBaseName = wsBaseName;
  m_pConnection = pConnection;
  // The suffix keeps copies of the same recording from different host types apart: base name
  // "rec1" from a device gives "rec1_Device.mfd" locally, while the remote name stays "rec1.mfd".
  m_wsHostSuffix = std::wstring(L"_") + StorageHostTypeText(eHostType);
  // For other host types the ID of the recording device is not taken from the request;
  // HandleDescription_Unprotected takes it from the description.
  if (eHostType == SHT_DEVICE) m_iPrefixDeviceID = iDeviceID;
}

void CMediaDownloadAgent::SetMediaFileTimes(const std::wstring& wsStart, const std::wstring& wsEnd) {
  CMutexProtection lock(m_mtxMedia);
  m_wsStartTime = wsStart;
  m_wsEndTime = wsEnd;
}

CMediaDownloadAgent::EMediaDownloadState CMediaDownloadAgent::GetState() {
  CMutexProtection lock(m_mtxMedia);
  return m_eState;
}

// The path can change during a download, when the description names a device and the files move to
// that device's folder.
std::wstring CMediaDownloadAgent::GetLocalDirectory() {
  CMutexProtection lock(m_mtxMedia);
  return m_Directory.GetPath();
}

int CMediaDownloadAgent::GetCurrentAgentID() {
  CMutexProtection lock(m_mtxMedia);
  return m_iCurrentAgentID;
}

// ---- Local names -----------------------------------------------------------------------------

bool CMediaDownloadAgent::CreateLocalPath_Unprotected() {
  m_mtxMedia.AssertHeld();
  std::wstring wsPrefix;
  if (m_iPrefixDeviceID > 0) m_Configuration.GetDeviceDownloadsPrefixFolder(m_iPrefixDeviceID, wsPrefix);
  // The remote directory may already begin with the device's folder.
  std::wstring wsRelative = m_wsRemoteDirectory;
  // If the prefix were "D7/", the remote directory "May" would become "D7/May", while "D7/May"
  // would stay as it is instead of getting the prefix twice.
  if (!wsPrefix.empty() && wsRelative.compare(0, wsPrefix.size(), wsPrefix) != 0) wsRelative = wsPrefix + wsRelative;
  mu::RemoveLastFolderSeparator(wsRelative);
  m_wsRelativeLocalDirectory = wsRelative;
  return m_Directory.OpenOrCreate(m_wsDownloadsRoot, wsRelative);
}

std::wstring CMediaDownloadAgent::LocalName_Unprotected(const std::wstring& wsExtension) const {
  m_mtxMedia.AssertHeld();
  return m_wsBaseName + m_wsHostSuffix + wsExtension;
}

bool CMediaDownloadAgent::LocalFileExists_Unprotected(const std::wstring& wsExtension) const {
  m_mtxMedia.AssertHeld();
  return m_Directory.FileExists(LocalName_Unprotected(wsExtension));
}

// ---- Starting and stepping -------------------------------------------------------------------

CMediaDownloadAgent::EStartResult CMediaDownloadAgent::StartDownload() {
  FUNC_STATE_ENTRY("MDA::SD");
  {
    CMutexProtection lock(m_mtxMedia);
    // Remote names stay below the downloads root.
    if (!m_pAgents || m_wsBaseName.empty() || !mu::IsSafeOutsideName(m_wsBaseName) ||
        (!m_wsRemoteDirectory.empty() && !mu::IsSafeOutsideRelativePath(m_wsRemoteDirectory)))
      return MSR_FAILURE;
    // The directory must be open before the first step, because DownloadFileWithExt looks for
    // present files in it.
    if (!CreateLocalPath_Unprotected()) return MSR_FAILURE;
    m_eState = MDS_STARTING;
  }
  const int iResult = DownloadNextFile();
  // DownloadNextFile returns a plain int; only these two values are passed on, and anything else
  // becomes MSR_FAILURE.
  return iResult == MSR_NOTHING_TO_FETCH || iResult == MSR_STARTED ? static_cast<EStartResult>(iResult)
                                                                     : MSR_FAILURE;
}

// Asks for one file of the recording. MSR_STARTED means that the rest arrives through WriteBlock
// and HandleTransferEnd; MSR_NOTHING_TO_FETCH means that the file is already here and the caller
// moves on.
int CMediaDownloadAgent::DownloadFileWithExt(EMediaDownloadState eState, const std::wstring& wsExtension) {
  FUNC_STATE_ENTRY("MDA::DFWE");
  CStickyPtr<CMessagingConnnectionContext> pConnection;
  EStorageHostType eHost = SHT_UNDEFINED;
  EFileTransferCategory eCategory = FTC_RECORDING;
  std::wstring wsDirectory;
  std::wstring wsRemoteName;
  int iDeviceID = 0;
  {
    CMutexProtection lock(m_mtxMedia);
    // The state and the extension are set even when the file turns out to be present, so they name
    // the file last looked at.
    m_eState = eState;
    m_File.Close();
    m_wsCurrentExtension = wsExtension;
    if (LocalFileExists_Unprotected(wsExtension)) return MSR_NOTHING_TO_FETCH;
    // A part left by an earlier attempt goes; the new one is created afresh.
    (void)m_Directory.DeleteFile(LocalName_Unprotected(wsExtension) + kPartialSuffix);
    // The request is copied so that the lock can be released before the download agent is used.
    // WriteBlock takes m_mtxMedia while that agent's lock is held, so calling the agent with
    // m_mtxMedia held could deadlock.
    pConnection = m_pConnection;
    eHost = m_eHostType;
    eCategory = m_eCategory;
    wsDirectory = m_wsRemoteDirectory;
    wsRemoteName = m_wsBaseName + wsExtension;
    iDeviceID = m_iSourceDeviceID;
  }
  CStickyScope scope;
  CFileDownloadAgent* pAgent = m_pAgents->CreateDownloadAgent(scope);
  if (!pAgent) return MSR_FAILURE;
  pAgent->SetConnection(pConnection.Get());
  pAgent->SetStorageHostType(eHost);
  // The device ID is passed on only when there is no connection to use; otherwise it goes as 0.
  pAgent->SetDeviceID(pConnection ? 0 : iDeviceID);
  pAgent->SetDownloadRequestParams(eCategory, wsDirectory, wsRemoteName, 0);
  // This object takes all three roles: it stores the blocks, hears of progress and the end, and is
  // registered as the writer's owner so that it stays alive while the agent still uses it.
  pAgent->SetWriter(this);
  pAgent->SetProgressSink(this);
  pAgent->SetWriterOwner(this);
  const int iID = pAgent->GetAgentID();
  {
    CMutexProtection lock(m_mtxMedia);
    // Stored before the start: a stop can then close the agent, and an end that arrives at once
    // resets the ID to 0 without being overwritten here.
    m_iCurrentAgentID = iID;
  }
  if (!pAgent->StartDownload()) {
    m_pAgents->CloseDownloadAgent(iID, FTER_UNKNOWN);
    return MSR_FAILURE;
  }
  return MSR_STARTED;
}

// Gives the received file its final name. Until the rename succeeds, LocalFileExists_Unprotected
// does not see it, so an interrupted file is fetched again.
bool CMediaDownloadAgent::FinishCurrentFile_Unprotected() {
  m_mtxMedia.AssertHeld();
  const std::wstring wsName = LocalName_Unprotected(m_wsCurrentExtension);
  const std::wstring wsPartial = wsName + kPartialSuffix;
  // An empty file got no block, so its part is made now.
  if (!m_File.IsValid() && !m_Directory.FileExists(wsPartial) && !m_Directory.CreateNewFile(wsPartial, m_File))
    return false;
  // Closed first, so that the rename works on a file this agent no longer has open.
  m_File.Close();
  return m_Directory.RenameFile(wsPartial, wsName);
}

bool CMediaDownloadAgent::HandleDescription_Unprotected() {
  m_mtxMedia.AssertHeld();
  const std::wstring wsLocalBase = m_wsBaseName + m_wsHostSuffix;
  SMediaFileStatus status;
  if (!CMediaRecorder::GetMediaFileStatus(m_Directory, wsLocalBase, status)) return false;
  // Only "." plus letters and digits becomes part of a local name.
  std::wstring wsExtension;
  if (!CMediaRecorder::GetMediaFileExtension(m_Directory, wsLocalBase, wsExtension)) return false;
  m_wsMediaExtension = wsExtension;
  // Applies only while no device ID is known. Once it is set, later calls leave the folder alone,
  // so the move happens at most once.
  if (m_iPrefixDeviceID == 0 && status.m_iDeviceID > 0) {
    std::wstring wsPrefix;
    m_Configuration.GetDeviceDownloadsPrefixFolder(status.m_iDeviceID, wsPrefix);
    if (!wsPrefix.empty()) {
      m_iPrefixDeviceID = status.m_iDeviceID;
      if (m_wsRemoteDirectory.compare(0, wsPrefix.size(), wsPrefix) != 0) {
        // The description moves into the device's folder.
        CRootedDirectory old;
        // The old folder is opened before CreateLocalPath_Unprotected, which replaces both
        // m_wsRelativeLocalDirectory and m_Directory. In the other order the place the description
        // is moved from would be lost.
        if (!old.Open(m_wsDownloadsRoot, m_wsRelativeLocalDirectory)) return false;
        if (!CreateLocalPath_Unprotected()) return false;
        const std::wstring wsName = LocalName_Unprotected(L".mfd");
        if (!old.MoveFileTo(wsName, m_Directory, wsName)) return false;
      }
    }
  }
  return true;
}

void CMediaDownloadAgent::SetFileModificationTime_Unprotected(const std::wstring& wsExtension) {
  m_mtxMedia.AssertHeld();
  // Times are optional: with either one empty or unreadable the file keeps the time it has, and
  // the download goes on.
  if (m_wsStartTime.empty() || m_wsEndTime.empty()) return;
  mu::STimeComponents start;
  mu::STimeComponents end;
  if (!mu::GetTimeComponentsFromString(m_wsStartTime, start) || !mu::GetTimeComponentsFromString(m_wsEndTime, end))
    return;
  const long long llEnd = end.GetStandardTimeValue();
  // A negative value would become a huge one in the unsigned casts below. The end time is used for
  // both values.
  if (llEnd < 0) return;
  (void)m_Directory.SetFileTimes(LocalName_Unprotected(wsExtension), static_cast<unsigned long long>(llEnd),
                                 static_cast<unsigned long long>(llEnd));
}

int CMediaDownloadAgent::DownloadNextFile() {
  FUNC_STATE_ENTRY("MDA::DNF");
  EMediaDownloadState eState = MDS_IDLE;
  {
    CMutexProtection lock(m_mtxMedia);
    // The agent whose end led here is finishing by itself, so it is forgotten and a stop from this
    // method does not close it.
    m_iCurrentAgentID = 0;
    eState = m_eState;
    // In these four states no file is being received, so there is no part to rename. In the others
    // the file named by m_wsCurrentExtension has just arrived.
    if (eState != MDS_STARTING && eState != MDS_COMPLETE && eState != MDS_STOPPED && eState != MDS_IDLE) {
      if (!FinishCurrentFile_Unprotected()) {
        SNextStep step;
        Stop_Unprotected(FTER_FILE_WRITE_ERROR, step);
        m_File.Close();
        // Released before Apply, which calls the owner.
        lock.Unlock();
        Apply(step);
        return MSR_FAILURE;
      }
    }
    m_File.Close();
  }
  // Each step goes on while its file is already present.
  for (;;) {
    // With .mfd and .index present but no .mif, the first two rounds find their files, and the
    // third starts the .mif download and returns MSR_STARTED. HandleTransferEnd takes the chain on
    // from there.
    int iResult = 0;
    switch (eState) {
      case MDS_STARTING:
        iResult = DownloadFileWithExt(MDS_DESCRIPTION_FILE, L".mfd");
        eState = MDS_DESCRIPTION_FILE;
        break;
      case MDS_DESCRIPTION_FILE: {
        bool bRead = false;
        bool bMediaPresent = false;
        {
          CMutexProtection lock(m_mtxMedia);
          bRead = HandleDescription_Unprotected();
          // Checked after the description is handled, because that step supplies the extension and
          // may switch m_Directory to another folder.
          bMediaPresent = bRead && LocalFileExists_Unprotected(m_wsMediaExtension);
          if (!bRead) {
            SNextStep step;
            Stop_Unprotected(FTER_FILE_READ_ERROR, step);
            lock.Unlock();
            Apply(step);
            return MSR_FAILURE;
          }
        }
        // The media file is last in the chain, so finding it under its final name means the
        // recording was fetched before; the companions are not asked for again.
        if (bMediaPresent) return MSR_NOTHING_TO_FETCH;
        iResult = DownloadFileWithExt(MDS_INDEX_FILE, L".index");
        eState = MDS_INDEX_FILE;
        break;
      }
      case MDS_INDEX_FILE: {
        {
          CMutexProtection lock(m_mtxMedia);
          // The index has its final name by now, whether it was just renamed or was already there,
          // and the time is set by that name.
          SetFileModificationTime_Unprotected(L".index");
        }
        iResult = DownloadFileWithExt(MDS_INFORMATION_FILE, L".mif");
        eState = MDS_INFORMATION_FILE;
        break;
      }
      case MDS_INFORMATION_FILE: {
        {
          CMutexProtection lock(m_mtxMedia);
          SetFileModificationTime_Unprotected(L".mif");
        }
        iResult = DownloadFileWithExt(MDS_SIGNATURE_FILE, L".sig");
        eState = MDS_SIGNATURE_FILE;
        break;
      }
      case MDS_SIGNATURE_FILE: {
        std::wstring wsExtension;
        {
          CMutexProtection lock(m_mtxMedia);
          wsExtension = m_wsMediaExtension;
        }
        iResult = DownloadFileWithExt(MDS_MEDIA_FILE, wsExtension);
        eState = MDS_MEDIA_FILE;
        break;
      }
      case MDS_MEDIA_FILE: {
        {
          CMutexProtection lock(m_mtxMedia);
          // Set before the owner is told, so that a later end finds the recording complete and
          // does not report it a second time.
          m_eState = MDS_COMPLETE;
          SetFileModificationTime_Unprotected(m_wsMediaExtension);
        }
        if (m_pOwner) m_pOwner->HandleTransferEnd(FTER_COMPLETE);
        return MSR_NOTHING_TO_FETCH;
      }
      // A completion that arrives after a stop lands here: nothing was renamed above and no
      // further file is requested.
      default:
        return 0;
    }
    if (iResult != MSR_NOTHING_TO_FETCH) return iResult;
  }
}

// ---- The current file ------------------------------------------------------------------------

bool CMediaDownloadAgent::WriteBlock(unsigned long long ullOffset, unsigned int uiSize, const void* pData) {
  // Called under the file download agent's lock: a refused block makes
  // that agent end, and the end reason is this agent's own.
  CMutexProtection lock(m_mtxMedia);
  // The part is created with the first block, so a request the peer turns down leaves no file.
  // Later blocks find m_File open and go straight to the write.
  if (!m_File.IsValid() &&
      !m_Directory.CreateNewFile(LocalName_Unprotected(m_wsCurrentExtension) + kPartialSuffix, m_File)) {
    // Kept for HandleTransferEnd, which reports it in place of the reason the file download agent
    // gives.
    m_eFailure = FTER_FILE_CREATION_ERROR;
    return false;
  }
  if (!m_File.WriteBlock(ullOffset, uiSize, pData)) {
    m_eFailure = FTER_FILE_WRITE_ERROR;
    return false;
  }
  return true;
}

// Called at the end of each file, not of the whole recording. The owner hears only of the final
// outcome.
void CMediaDownloadAgent::HandleTransferEnd(EFileTransferEndReason eReason) {
  FUNC_STATE_ENTRY("MDA::HTE");
  if (eReason == FTER_COMPLETE) {
    (void)DownloadNextFile();
    return;
  }
  // A companion the peer does not have is skipped; the description and
  // the media file are not optional. Any other end (a lost connection, a
  // stop, a rejection) ends the recording, so that no next file is asked
  // for over a connection that is gone.
  EMediaDownloadState eState = MDS_IDLE;
  {
    CMutexProtection lock(m_mtxMedia);
    m_iCurrentAgentID = 0;
    m_File.Close();
    eState = m_eState;
    // Only the local copy is changed, to steer the switch below. m_eState keeps its value, so the
    // check near the end can still tell whether the recording was already over.
    if (eReason != FTER_FILE_NOT_FOUND) eState = MDS_STOPPED;
    if (m_eFailure != FTER_UNKNOWN) {
      // This unit could not store the file: nothing later is fetched.
      eReason = m_eFailure;
      eState = MDS_STOPPED;
    }
    (void)m_Directory.DeleteFile(LocalName_Unprotected(m_wsCurrentExtension) + kPartialSuffix);
  }
  int iResult = 0;
  std::wstring wsMedia;
  {
    CMutexProtection lock(m_mtxMedia);
    wsMedia = m_wsMediaExtension;
  }
  // A missing .index leads to .mif, a missing .mif to .sig, and a missing .sig to the media file.
  // A missing description or media file takes the default branch.
  switch (eState) {
    case MDS_INDEX_FILE:
      iResult = DownloadFileWithExt(MDS_INFORMATION_FILE, L".mif");
      break;
    case MDS_INFORMATION_FILE:
      iResult = DownloadFileWithExt(MDS_SIGNATURE_FILE, L".sig");
      break;
    case MDS_SIGNATURE_FILE:
      iResult = DownloadFileWithExt(MDS_MEDIA_FILE, wsMedia);
      break;
    default:
      iResult = 0;
      break;
  }
  if (iResult == MSR_STARTED) return;
  if (iResult == MSR_NOTHING_TO_FETCH) {
    // The next file is there: the chain goes on from it.
    (void)DownloadNextFile();
    return;
  }
  SNextStep step;
  {
    CMutexProtection lock(m_mtxMedia);
    // StopDownload sets MDS_STOPPED before it closes the file agent, so the end caused by that
    // close returns here and the owner is not told.
    if (m_eState == MDS_STOPPED || m_eState == MDS_COMPLETE) return;
    m_eState = MDS_STOPPED;
    m_File.Close();
    step.bTellOwner = true;
    step.eOwnerReason = eReason;
  }
  Apply(step);
}

void CMediaDownloadAgent::HandleTransportProgress(const std::wstring& wsFileName, uint64_t ullWritten,
                                                  uint64_t ullSize, int iPeriodBytes) {
  // Sizes are those of the current file, so the owner sees progress start again with each file of
  // the chain.
  if (m_pOwner) m_pOwner->HandleTransportProgress(wsFileName, ullWritten, ullSize, iPeriodBytes);
}

// ---- Stopping --------------------------------------------------------------------------------

void CMediaDownloadAgent::Stop_Unprotected(EFileTransferEndReason eReason, SNextStep& step) {
  m_mtxMedia.AssertHeld();
  // A recording that was already over gives no second report to the owner.
  const bool bWasRunning = m_eState != MDS_STOPPED && m_eState != MDS_COMPLETE;
  m_eState = MDS_STOPPED;
  m_File.Close();
  // Only noted here, because the lock is held; the caller releases it and then passes the step to
  // Apply.
  step.iCloseAgent = m_iCurrentAgentID;
  m_iCurrentAgentID = 0;
  // A failure of this agent's own (not the owner's stop) is the owner's news.
  if (bWasRunning && eReason != FTER_UNKNOWN) {
    step.bTellOwner = true;
    step.eOwnerReason = eReason;
  }
}

// Must be called without m_mtxMedia: closing a file agent and telling the owner both leave this
// object, and the file agent's calls back take that lock.
void CMediaDownloadAgent::Apply(const SNextStep& step) {
  if (step.iCloseAgent > 0 && m_pAgents) m_pAgents->CloseDownloadAgent(step.iCloseAgent, step.eOwnerReason);
  if (step.bTellOwner && m_pOwner) m_pOwner->HandleTransferEnd(step.eOwnerReason);
}

void CMediaDownloadAgent::StopDownload(EFileTransferEndReason eReason) {
  FUNC_STATE_ENTRY("MDA::STD");
  SNextStep step;
  {
    CMutexProtection lock(m_mtxMedia);
    // The state changes before the agent is closed, so its end is recognised as part of the stop.
    // bTellOwner is not set, since the stop came from outside. A part left on disk is deleted when
    // the same file is next requested.
    m_eState = MDS_STOPPED;
    m_File.Close();
    step.iCloseAgent = m_iCurrentAgentID;
    step.eOwnerReason = eReason;
    m_iCurrentAgentID = 0;
  }
  Apply(step);
}
