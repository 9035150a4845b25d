// COldFilesRemover: makes room on the recordings storage. When the free
// space of the recordings file system falls to 5 % of its size it walks the
// recordings root and the downloads root (with their per-device folders) as
// one tree from the oldest dated folder on, deletes files until the free
// space reaches its target and removes the folders that became empty. With
// "vrx:UseNamesInFiles" off only names the unit generated itself go. The
// same object deletes a whole tree on request, and its name classifiers tell
// the storage code which automatic file a name is.
//
// Safety: the trees are shared with others. Every directory is reached from
// its root one name at a time without following links, entries go with
// unlinkat, and a symbolic link is removed as a link, never followed. A
// file a recording is still writing stays (deleting an open file frees
// nothing). Free space comes through IDiskSpaceSource, which tests replace.
//
// Threads: one removal at a time, kept by the busy flag under m_mtxBusy;
// the walk and the deletions run on the caller's thread (the local-storage
// scheduler's) with no lock held. The owner's calls (settings, files in
// use) take the owner's own locks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "records/SharedEnumerations.h"
#include "recording/MultiPathFileIterator.h"
#include "recording/RecorderServices.h"

// The settings a removal reads, copied by the owner under its own lock.
struct SOldFilesSettings {
  std::wstring m_wsRecordingsRoot;  // unit paths, before mapping
  std::wstring m_wsDownloadsRoot;
  bool m_bSeparateDownloads = false;
  long long m_llFileSizeSplitThreshold = 0;
  bool m_bUseNamesInFiles = false;
};

// What the remover asks of its owner (the recording control).
class IOldFilesRemoverOwner {
 public:
  // False when there is no configuration.
  virtual bool GetOldFilesSettings(SOldFilesSettings& settings) = 0;
  // A recording is writing the file (directory relative to the recordings
  // root, no trailing separator).
  virtual bool IsWritingFile(const wchar_t* wszDirectory, const wchar_t* wszFileName) = 0;

 protected:
  ~IOldFilesRemoverOwner() = default;
};

// The size and free bytes (the superuser's reserve included) of the file
// system holding a unit path.
class IDiskSpaceSource {
 public:
  virtual ~IDiskSpaceSource() = default;
  [[nodiscard]] virtual bool GetDiskSpace(const std::wstring& wsPath, unsigned long long& ullTotal,
                                          unsigned long long& ullFree) = 0;
};

// The file system's own figures (mu::GetDiskSpaceAvailable on the mapped
// path).
class CSystemDiskSpace : public IDiskSpaceSource {
 public:
  bool GetDiskSpace(const std::wstring& wsPath, unsigned long long& ullTotal, unsigned long long& ullFree) override;
};

class COldFilesRemover : public IOldFilesRemover, private IMultiPathOrderHandler {
 public:
  // Neither pointer may be null; the owner outlives the remover.
  COldFilesRemover(IOldFilesRemoverOwner* pOwner, std::unique_ptr<IDiskSpaceSource> pDiskSpace);
  ~COldFilesRemover() override;

  // ---- IOldFilesRemover ----
  // One removal pass: the files and folders deleted, or 1 when nothing had
  // to go or another removal runs; 0 when there is no root, the space
  // cannot be read, the thresholds allow no target, or nothing could go.
  int RemoveOldFiles() override EXCLUDES(m_mtxBusy);
  // Deletes the tree below the category's root (the root itself stays when
  // wsRelativeDirectory is empty); false for a refused path, no root, a
  // running removal or a deletion that failed.
  bool RemoveAllFiles(const std::wstring& wsRelativeDirectory, EFileTransferCategory eCategory) override
      EXCLUDES(m_mtxBusy);
  int GetNumFilesDeleted() override { return m_iNumFilesDeleted; }
  void SetXMLLogger(IXMLLogger* pLogger) override EXCLUDES(m_mtxBusy);

  // The removal pass as the control sees it (true: fine or done).
  bool RemoveOldFilesPass() EXCLUDES(m_mtxBusy);
  // The number of directories and files RemoveAllFiles deleted last time.
  int GetLastRemoveAllCount() const { return m_iLastRemoveAllCount; }
  int GetNumDirsDeleted() const { return m_iNumDirsDeleted; }
  unsigned long long GetTargetFreeBytes() const { return m_ullTargetFreeBytes; }

  // ---- Name classifiers (file names without directory) ----
  static bool IsTransfersListFile(const std::wstring& wsName, int& iNumber);
  static bool IsAutoImageFile(const std::wstring& wsName, int& iDeviceID);
  static bool IsModemDiagnosticsLogFile(const std::wstring& wsName);
  static bool IsDebugLogFile(const std::wstring& wsName, int& iDeviceID);
  static bool IsEventsLogFile(const std::wstring& wsName, int& iDeviceID);
  static bool IsLocationsLogFile(const std::wstring& wsName, int& iDeviceID);
  // A full path whose name the unit generated (digits and '_' before the
  // extension, or one of the automatic logs and lists).
  static bool IsAutoGenFile(const std::wstring& wsPath);
  // The low and high free-space thresholds of a file system; false when
  // they allow no target.
  static bool ComputeThresholds(unsigned long long ullTotal, long long llSplit, unsigned long long& ullLow,
                                unsigned long long& ullHigh);

 private:
  void HandleDirectoryOpen(const std::wstring& wsPath, bool& bStop, int iGroup, bool& bEnter) override;
  void HandleDirectoryClose(const std::wstring& wsPath, bool& bStop) override;
  void HandleFile(const std::wstring& wsPath, bool& bStop) override;

  void PrepareFilesIterator();
  void AddDirectoryWithDeviceFoldersToPathIter(const std::wstring& wsRoot);
  // Deletes the entry at a walked path (found under its root); a root
  // itself is removed by its own path.
  bool RemoveWalkedEntry(const std::wstring& wsPath, bool bDirectory);
  void Log(IBaseLogger::Severity eSeverity, const wchar_t* wszText, const std::wstring& wsPath);
  bool TryBusy() EXCLUDES(m_mtxBusy);
  void ClearBusy() EXCLUDES(m_mtxBusy);

  CMutualExclusion m_mtxBusy;
  bool m_bBusy GUARDED_BY(m_mtxBusy) = false;
  CMultiPathFileIterator m_Iterator;
  IOldFilesRemoverOwner* m_pOwner;
  std::unique_ptr<IDiskSpaceSource> m_pDiskSpace;
  CStickyPtr<IXMLLogger> m_pLogger GUARDED_BY(m_mtxBusy);
  CStickyPtr<IXMLLogger> m_pPassLogger;  // the logger of the running removal, taken with the busy flag
  SOldFilesSettings m_Settings;      // the current pass's copy
  int m_iNumFilesDeleted = 0;
  int m_iNumDirsDeleted = 0;
  int m_iLastRemoveAllCount = 0;
  unsigned long long m_ullNumTotalBytes = 0;
  unsigned long long m_ullNumBytesFree = 0;
  unsigned long long m_ullTargetFreeBytes = 0;
};
