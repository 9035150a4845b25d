// CMediaDownloadAgent: fetches every file of one recording of a remote
// unit, one after the other, into the downloads area: the description
// (".mfd"), the optional index, information and signature companions and
// the media file. Each is written as "<name>.partial", created O_EXCL |
// O_NOFOLLOW below the downloads root (CRootedDirectory), and renamed to
// its name once complete. Remote names pass the core path checks; the
// media file's extension is taken from the description only as "." plus
// letters and digits.
//
// Driven by its current file download agent (on the threads that run it)
// and by its owner; m_mtxMedia guards its state and is released around
// every call into the download agents collection.
#pragma once

#include <string>

#include "core/FileAccess.h"
#include "core/Locks.h"
#include "core/RootedDirectory.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "distribution/DownloadAgentsCollection.h"
#include "distribution/FileDownloadAgent.h"
#include "recording/MediaRecorderConfiguration.h"

class CMediaDownloadAgent : public virtual ISticky, public IRandomPositionWriter, public IFileDownloadProgressInterface {
 public:
  enum EMediaDownloadState : int {
    MDS_IDLE = 0,
    MDS_STARTING = 1,
    MDS_DESCRIPTION_FILE = 2,
    MDS_INDEX_FILE = 3,
    MDS_INFORMATION_FILE = 4,
    MDS_SIGNATURE_FILE = 5,
    MDS_MEDIA_FILE = 6,
    MDS_COMPLETE = 7,
    MDS_STOPPED = 8,
  };
  enum EStartResult : int { MSR_NOTHING_TO_FETCH = 1, MSR_STARTED = 2, MSR_FAILURE = 3 };

  // pAgents: the collection the file downloads come from (kept, not owned;
  // it outlives this agent's use). wsDownloadsRoot: the downloads root,
  // mapped onto the unit root. pOwner: told the recording's end (not
  // counted; may be null).
  CMediaDownloadAgent(CDownloadAgentsCollection* pAgents, const CMediaRecorderConfiguration& configuration,
                      const std::wstring& wsDownloadsRoot, IFileDownloadProgressInterface* pOwner);
  ~CMediaDownloadAgent() override;
  CMediaDownloadAgent(const CMediaDownloadAgent&) = delete;
  CMediaDownloadAgent& operator=(const CMediaDownloadAgent&) = delete;

  // The recording to fetch. With host type Device the device id also names
  // the per-device folder. pConnection: the peer that serves the files
  // directly (null: the route of the host type).
  void SetDownloadRequestParams(int iDeviceID, EStorageHostType eHostType, EFileTransferCategory eCategory,
                                const std::wstring& wsDirectory, const std::wstring& wsBaseName,
                                CMessagingConnnectionContext* pConnection = nullptr) EXCLUDES(m_mtxMedia);
  // The recording's times ("YYYY/MM/DD hh:mm:ss") for the finished files.
  void SetMediaFileTimes(const std::wstring& wsStart, const std::wstring& wsEnd) EXCLUDES(m_mtxMedia);
  [[nodiscard]] EStartResult StartDownload() EXCLUDES(m_mtxMedia);
  void StopDownload(EFileTransferEndReason eReason) EXCLUDES(m_mtxMedia);

  EMediaDownloadState GetState() EXCLUDES(m_mtxMedia);
  // The local directory (downloads root, '/', the relative local one).
  std::wstring GetLocalDirectory() EXCLUDES(m_mtxMedia);
  int GetCurrentAgentID() EXCLUDES(m_mtxMedia);

  // ---- The current file download agent's calls ----
  bool WriteBlock(unsigned long long ullOffset, unsigned int uiSize, const void* pData) override EXCLUDES(m_mtxMedia);
  void HandleTransferEnd(EFileTransferEndReason eReason) override EXCLUDES(m_mtxMedia);
  void HandleTransportProgress(const std::wstring& wsFileName, uint64_t ullWritten, uint64_t ullSize,
                               int iPeriodBytes) override;

 private:
  // What a step asks for once the lock is released.
  struct SNextStep {
    int iResult = 0;          // EStartResult, 0 for none
    int iCloseAgent = 0;      // an agent to close through the collection
    bool bTellOwner = false;  // the owner hears eOwnerReason
    EFileTransferEndReason eOwnerReason = FTER_UNKNOWN;
  };
  bool CreateLocalPath_Unprotected() REQUIRES(m_mtxMedia);
  std::wstring LocalName_Unprotected(const std::wstring& wsExtension) const REQUIRES(m_mtxMedia);
  bool LocalFileExists_Unprotected(const std::wstring& wsExtension) const REQUIRES(m_mtxMedia);
  // The file of that extension: 1 present, 2 started, 3 failure.
  int DownloadFileWithExt(EMediaDownloadState eState, const std::wstring& wsExtension) EXCLUDES(m_mtxMedia);
  int DownloadNextFile() EXCLUDES(m_mtxMedia);
  bool FinishCurrentFile_Unprotected() REQUIRES(m_mtxMedia);
  bool HandleDescription_Unprotected() REQUIRES(m_mtxMedia);
  void SetFileModificationTime_Unprotected(const std::wstring& wsExtension) REQUIRES(m_mtxMedia);
  void Stop_Unprotected(EFileTransferEndReason eReason, SNextStep& step) REQUIRES(m_mtxMedia);
  void Apply(const SNextStep& step) EXCLUDES(m_mtxMedia);

  CDownloadAgentsCollection* const m_pAgents;
  const CMediaRecorderConfiguration m_Configuration;
  const std::wstring m_wsDownloadsRoot;
  IFileDownloadProgressInterface* const m_pOwner;

  CMutualExclusion m_mtxMedia;
  EMediaDownloadState m_eState GUARDED_BY(m_mtxMedia) = MDS_IDLE;
  EStorageHostType m_eHostType GUARDED_BY(m_mtxMedia) = SHT_UNDEFINED;
  EFileTransferCategory m_eCategory GUARDED_BY(m_mtxMedia) = FTC_RECORDING;
  CStickyPtr<CMessagingConnnectionContext> m_pConnection GUARDED_BY(m_mtxMedia);
  std::wstring m_wsRemoteDirectory GUARDED_BY(m_mtxMedia);
  std::wstring m_wsBaseName GUARDED_BY(m_mtxMedia);
  std::wstring m_wsRelativeLocalDirectory GUARDED_BY(m_mtxMedia);
  std::wstring m_wsCurrentExtension GUARDED_BY(m_mtxMedia);
  std::wstring m_wsMediaExtension GUARDED_BY(m_mtxMedia);
  std::wstring m_wsStartTime GUARDED_BY(m_mtxMedia);
  std::wstring m_wsEndTime GUARDED_BY(m_mtxMedia);
  std::wstring m_wsHostSuffix GUARDED_BY(m_mtxMedia);
  CRootedDirectory m_Directory GUARDED_BY(m_mtxMedia);
  CFileAccess m_File GUARDED_BY(m_mtxMedia);
  int m_iSourceDeviceID GUARDED_BY(m_mtxMedia) = 0;
  int m_iPrefixDeviceID GUARDED_BY(m_mtxMedia) = 0;
  int m_iCurrentAgentID GUARDED_BY(m_mtxMedia) = 0;
  // Why the current file could not be stored (0: it could).
  EFileTransferEndReason m_eFailure GUARDED_BY(m_mtxMedia) = FTER_UNKNOWN;
};
