// The old-files remover: thresholds, the walk's deletions, whole-tree
// deletion and the automatic file-name classifiers.
#include "recording/OldFilesRemover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "core/XmlLogMessage.h"

namespace {

constexpr wchar_t DEVICE_FOLDER_PREFIX[] = L"Device ";
// Must stay the length of DEVICE_FOLDER_PREFIX, including its blank.
constexpr size_t DEVICE_FOLDER_PREFIX_LENGTH = 7;

bool StartsWith(const std::wstring& ws, const wchar_t* wszPrefix) {
  return ws.compare(0, std::wcslen(wszPrefix), wszPrefix) == 0;
}

bool EndsWith(const std::wstring& ws, const wchar_t* wszEnding) {
  const size_t uLength = std::wcslen(wszEnding);
  return ws.size() >= uLength && ws.compare(ws.size() - uLength, uLength, wszEnding) == 0;
}

// A base-10 number from iAt on, ending at the first non-digit (0 when none).
int NumberAt(const std::wstring& ws, size_t uAt) {
  long long llValue = 0;
  for (size_t i = uAt; i < ws.size() && std::iswdigit(ws[i]) && llValue < 1000000000LL; ++i) {
    llValue = llValue * 10 + (ws[i] - L'0');
  }
  return static_cast<int>(llValue);
}

// Begins with one of the prefixes; the device from the one that names it.
bool MatchLogName(const std::wstring& wsName, std::initializer_list<const wchar_t*> prefixes,
                  const wchar_t* wszDevicePrefix, int& iDeviceID) {
  // iDeviceID is written only on a match. With "DeviceLog_" as the device prefix,
  // "DeviceLog_12_a.txt" gives 12, while a name matched by another prefix gives 0.
  bool bMatch = false;
  for (const wchar_t* wszPrefix : prefixes) bMatch = bMatch || StartsWith(wsName, wszPrefix);
  if (!bMatch) return false;
  iDeviceID = StartsWith(wsName, wszDevicePrefix) ? NumberAt(wsName, std::wcslen(wszDevicePrefix)) : 0;
  return true;
}

bool IsDeviceFolderName(const std::wstring& wsName) {
  // At least one character must follow the blank; "Device " alone is no device folder.
  return wsName.size() > DEVICE_FOLDER_PREFIX_LENGTH && StartsWith(wsName, DEVICE_FOLDER_PREFIX);
}

std::wstring LastComponent(const std::wstring& wsPath) {
  const size_t uSlash = wsPath.find_last_of(L"/\\");
  return uSlash == std::wstring::npos ? wsPath : wsPath.substr(uSlash + 1);
}

// "2024/05/a.avi" gives the parent "2024/05" and the name "a.avi". A name without '/' gets an
// empty parent, which OpenDirectoryBelowRoot takes as the root itself.
void SplitParent(const std::wstring& wsRelative, std::wstring& wsParent, std::wstring& wsName) {
  const size_t uSlash = wsRelative.rfind(L'/');
  if (uSlash == std::wstring::npos) {
    wsParent.clear();
    wsName = wsRelative;
  } else {
    wsParent = wsRelative.substr(0, uSlash);
    wsName = wsRelative.substr(uSlash + 1);
  }
}

// Unlinks the entry at wsRelative below the root, its parent reached
// without links; a link is removed as a link.
bool UnlinkBelowRoot(const std::wstring& wsRoot, const std::wstring& wsRelative, bool bDirectory) {
  std::wstring wsParent, wsName;
  SplitParent(wsRelative, wsParent, wsName);
  // OpenDirectoryBelowRoot checks only the parent's names, so the last one is checked here.
  if (wsName.empty() || wsName == L"." || wsName == L"..") return false;
  const int iDescriptor = CMultiPathFileIterator::OpenDirectoryBelowRoot(wsRoot, wsParent);
  if (iDescriptor < 0) return false;
  const std::string sName = mu::WideStringToNarrow(wsName);
  // Removal is relative to the opened parent, so it acts in the directory that was reached without
  // links. AT_REMOVEDIR takes only an empty directory, which is why the callers remove contents
  // first.
  int iResult = unlinkat(iDescriptor, sName.c_str(), bDirectory ? AT_REMOVEDIR : 0);
  // A link standing where a directory was named goes as the link itself.
  if (iResult != 0 && bDirectory && errno == ENOTDIR) iResult = unlinkat(iDescriptor, sName.c_str(), 0);
  close(iDescriptor);
  return iResult == 0;
}

// A relative directory named from outside: names between '/', none empty,
// "." or "..".
bool IsAcceptableRelativeDirectory(const std::wstring& wsRelative) {
  if (wsRelative.empty() || wsRelative[0] == L'/' || wsRelative[0] == L'\\') return false;
  size_t uAt = 0;
  // The comparison includes the size itself, so that a trailing '/' yields one more, empty name
  // and is refused: for "a/" the second round starts at 2, the length of the text.
  while (uAt <= wsRelative.size()) {
    size_t uEnd = wsRelative.find(L'/', uAt);
    if (uEnd == std::wstring::npos) uEnd = wsRelative.size();
    const std::wstring wsName = wsRelative.substr(uAt, uEnd - uAt);
    if (wsName.empty() || wsName == L"." || wsName == L".." || wsName.find(L'\\') != std::wstring::npos) {
      return false;
    }
    uAt = uEnd + 1;
  }
  return true;
}

}  // namespace

bool CSystemDiskSpace::GetDiskSpace(const std::wstring& wsPath, unsigned long long& ullTotal,
                                    unsigned long long& ullFree) {
  return mu::GetDiskSpaceAvailable(mu::UnitPath(wsPath).c_str(), ullTotal, ullFree);
}

COldFilesRemover::COldFilesRemover(IOldFilesRemoverOwner* pOwner, std::unique_ptr<IDiskSpaceSource> pDiskSpace)
    : m_pOwner(pOwner), m_pDiskSpace(std::move(pDiskSpace)) {
  // The iterator keeps a plain pointer to this object, so the object must stay at its address
  // while the iterator is used.
  m_Iterator.SetHandler(this);
}

COldFilesRemover::~COldFilesRemover() = default;

void COldFilesRemover::SetXMLLogger(IXMLLogger* pLogger) {
  // A running pass logs through its own m_pPassLogger, so a logger set meanwhile takes effect with
  // the next pass.
  CMutexProtection lock(m_mtxBusy);
  m_pLogger.Reset(pLogger);
}

// The mutex protects only the flag and the loggers and is not held during the work; it is m_bBusy
// that keeps a second pass or tree deletion out. Each true result needs one ClearBusy. The logger
// is copied here so that Log can use it without locking.
bool COldFilesRemover::TryBusy() {
  CMutexProtection lock(m_mtxBusy);
  if (m_bBusy) return false;
  m_bBusy = true;
  m_pPassLogger = m_pLogger;
  return true;
}

void COldFilesRemover::ClearBusy() {
  CMutexProtection lock(m_mtxBusy);
  m_pPassLogger.Reset();
  m_bBusy = false;
}

void COldFilesRemover::Log(IBaseLogger::Severity eSeverity, const wchar_t* wszText, const std::wstring& wsPath) {
  // Asked first, so that no message is built which the logger would drop.
  if (!mu::IsLoggerAccepting(m_pPassLogger.Get(), eSeverity)) return;
  CXMLLogMessage message(wszText);
  message.AddParameter(L"Name", wsPath);
  message.Send(m_pPassLogger.Get(), eSeverity);
}

// ---- Removal of old files ----------------------------------------------------------------------

bool COldFilesRemover::ComputeThresholds(unsigned long long ullTotal, long long llSplit, unsigned long long& ullLow,
                                         unsigned long long& ullHigh) {
  // The low mark starts a removal and the high mark ends it. For a total of 1000 the low mark is
  // 50; the high mark is 100 without a split size and 250 with a split size of 200. A split size
  // of 960 would give 1010, more than the disk holds, so 700 is used instead.
  ullLow = static_cast<unsigned long long>(static_cast<double>(ullTotal) * 0.05);
  if (llSplit <= 0) {
    ullHigh = static_cast<unsigned long long>(static_cast<double>(ullTotal) * 0.1);
  } else {
    ullHigh = ullLow + static_cast<unsigned long long>(llSplit);
    if (ullHigh >= ullTotal) ullHigh = static_cast<unsigned long long>(static_cast<double>(ullTotal) * 0.7);
  }
  // False for very small totals: with 5, both marks round down to 0.
  return ullLow < ullHigh;
}

// Returns 0 when the pass failed, otherwise the number of files and directories removed. A pass
// that succeeded without removing anything, for example because enough space was free, gives 1, so
// a result of 1 does not prove a deletion.
int COldFilesRemover::RemoveOldFiles() {
  const int iBefore = m_iNumFilesDeleted + m_iNumDirsDeleted;
  if (!RemoveOldFilesPass()) return 0;
  const int iDeleted = m_iNumFilesDeleted + m_iNumDirsDeleted - iBefore;
  return iDeleted > 0 ? iDeleted : 1;
}

bool COldFilesRemover::RemoveOldFilesPass() {
  FUNC_STATE_ENTRY("OFR::ROF");
  SOldFilesSettings settings;
  if (m_pOwner == nullptr || !m_pOwner->GetOldFilesSettings(settings)) return false;
  // Work already under way counts as success, so the caller does not take it for a failure to free
  // space.
  if (!TryBusy()) return true;
  // Written only once the busy flag is held, because the handler methods read m_Settings during
  // the walk.
  m_Settings = settings;
  bool bResult = false;
  unsigned long long ullLow = 0, ullHigh = 0;
  if (m_Settings.m_wsRecordingsRoot.empty() || !m_pDiskSpace ||
      !m_pDiskSpace->GetDiskSpace(m_Settings.m_wsRecordingsRoot, m_ullNumTotalBytes, m_ullNumBytesFree) ||
      m_ullNumTotalBytes == 0) {
    bResult = false;
  } else if (!ComputeThresholds(m_ullNumTotalBytes, m_Settings.m_llFileSizeSplitThreshold, ullLow, ullHigh)) {
    // Above the low mark nothing is removed, even when the free space is below the high mark. With
    // marks of 50 and 100, a free space of 60 leaves the files alone, while 50 starts a removal
    // that goes on until 100 is reached.
    bResult = false;
  } else if (m_ullNumBytesFree > ullLow) {
    bResult = true;
  } else {
    const int iBefore = m_iNumFilesDeleted + m_iNumDirsDeleted;
    // HandleFile compares the free space with this after each deletion.
    m_ullTargetFreeBytes = ullHigh;
    // The walk outlives the pass: one that was stopped at the target goes on from there next time,
    // without listing the same directories again. Roots changed in the settings are therefore
    // taken up only when the old walk has run to its end.
    if (m_Iterator.IsDone()) {
      PrepareFilesIterator();
      (void)m_Iterator.Start();
    } else {
      (void)m_Iterator.Continue();
    }
    // Walking without removing anything is a failure, since space was needed and none was gained.
    bResult = m_iNumFilesDeleted + m_iNumDirsDeleted > iBefore;
  }
  // Every branch since TryBusy comes through here. A return added in between would leave the flag
  // set and block all later passes and tree deletions.
  ClearBusy();
  return bResult;
}

void COldFilesRemover::PrepareFilesIterator() {
  // Besides dropping the old roots this sets the group counter back to 0, on which the group test
  // in HandleDirectoryOpen depends.
  m_Iterator.Reset();
  AddDirectoryWithDeviceFoldersToPathIter(m_Settings.m_wsRecordingsRoot);
  if (m_Settings.m_bSeparateDownloads && !m_Settings.m_wsDownloadsRoot.empty()) {
    AddDirectoryWithDeviceFoldersToPathIter(m_Settings.m_wsDownloadsRoot);
  }
}

void COldFilesRemover::AddDirectoryWithDeviceFoldersToPathIter(const std::wstring& wsRootIn) {
  std::wstring wsRoot = wsRootIn;
  if (!wsRoot.empty() && (wsRoot.back() == L'/' || wsRoot.back() == L'\\')) wsRoot.pop_back();
  // The root and its device folders become roots side by side. With "/rec" and "/rec/Device 3",
  // the folders "/rec/2024" and "/rec/Device 3/2024" are at the same level and are walked
  // together, so the oldest recordings go first whichever device they belong to.
  m_Iterator.AddRootDirectory(wsRoot);
  const int iDescriptor = CMultiPathFileIterator::OpenDirectoryBelowRoot(wsRoot, L"");
  if (iDescriptor < 0) return;
  std::vector<std::wstring> vDeviceFolders;
  if (DIR* pDir = fdopendir(iDescriptor)) {
    while (const struct dirent* pEntry = readdir(pDir)) {
      std::wstring wsName;
      mu::ConvertString(pEntry->d_name, static_cast<int>(std::strlen(pEntry->d_name)), wsName);
      if (!IsDeviceFolderName(wsName)) continue;
      struct stat st {};
      // A link with a device folder's name is not taken as a root: roots are opened without
      // O_NOFOLLOW, so it would be followed.
      if (fstatat(dirfd(pDir), pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        vDeviceFolders.push_back(wsName);
      }
    }
    closedir(pDir);
  } else {
    close(iDescriptor);
  }
  for (const std::wstring& wsName : vDeviceFolders) m_Iterator.AddRootDirectory(wsRoot + L'/' + wsName);
}

void COldFilesRemover::HandleDirectoryOpen(const std::wstring& wsPath, bool& /*bStop*/, int iGroup, bool& bEnter) {
  // Device folders are walked as roots of their own, not twice.
  if (iGroup == 2 && IsDeviceFolderName(LastComponent(wsPath))) bEnter = false;
}

bool COldFilesRemover::RemoveWalkedEntry(const std::wstring& wsPath, bool bDirectory) {
  // The innermost root the path lies under.
  const std::vector<std::wstring>& vRoots = m_Iterator.GetRoots();
  // The number of roots stands for "none found". Roots can lie within each other, and the longest
  // match is the innermost: "/rec/Device 3/2024" lies under both "/rec" and "/rec/Device 3", and
  // the second is chosen, leaving "2024" as the relative part.
  size_t uBest = vRoots.size();
  std::wstring wsRelative;
  for (size_t i = 0; i < vRoots.size(); ++i) {
    std::wstring wsCandidate;
    if (CMultiPathFileIterator::RelativeToRoot(vRoots[i], wsPath, wsCandidate) &&
        (uBest == vRoots.size() || vRoots[i].size() > vRoots[uBest].size())) {
      uBest = i;
      wsRelative = wsCandidate;
    }
  }
  if (uBest == vRoots.size()) return false;
  if (wsRelative.empty()) {
    // A root is the unit's own setting: removed by its path when empty.
    return bDirectory && rmdir(mu::WideStringToNarrow(mu::UnitPath(wsPath)).c_str()) == 0;
  }
  return UnlinkBelowRoot(vRoots[uBest], wsRelative, bDirectory);
}

void COldFilesRemover::HandleFile(const std::wstring& wsPath, bool& bStop) {
  // Unless m_bUseNamesInFiles is set, only files whose names look automatically generated are
  // removed; others stay, and so do the folders holding them.
  if (!m_Settings.m_bUseNamesInFiles && !IsAutoGenFile(wsPath)) return;
  // A file a recording is writing stays: deleting it would free nothing.
  std::wstring wsRelative;
  // The owner is asked with the folder relative to the recordings root, so a file of a device
  // folder is asked for with a parent such as "Device 3/2024". Files outside that root, such as
  // those of a separate downloads root, are not asked about.
  if (CMultiPathFileIterator::RelativeToRoot(m_Settings.m_wsRecordingsRoot, wsPath, wsRelative)) {
    std::wstring wsParent, wsName;
    SplitParent(wsRelative, wsParent, wsName);
    if (m_pOwner->IsWritingFile(wsParent.c_str(), wsName.c_str())) return;
  }
  if (!RemoveWalkedEntry(wsPath, false)) {
    // A file that cannot be deleted does not stop the walk; the next one is tried.
    Log(IBaseLogger::Warning, L"Old file remover failed to delete file", wsPath);
    return;
  }
  ++m_iNumFilesDeleted;
  Log(IBaseLogger::Status, L"Old file remover deleted file", wsPath);
  // The free space is measured anew after each deletion. When the measurement fails the walk stops
  // too, rather than deleting on without knowing when enough is free.
  if (!m_pDiskSpace->GetDiskSpace(m_Settings.m_wsRecordingsRoot, m_ullNumTotalBytes, m_ullNumBytesFree) ||
      m_ullNumBytesFree >= m_ullTargetFreeBytes) {
    bStop = true;
  }
}

// Called once everything below has been handled, so a folder emptied by the walk can go. One that
// still holds files is refused by the system, which is logged as a warning and leaves the walk
// running.
void COldFilesRemover::HandleDirectoryClose(const std::wstring& wsPath, bool& /*bStop*/) {
  if (RemoveWalkedEntry(wsPath, true)) {
    ++m_iNumDirsDeleted;
    Log(IBaseLogger::Status, L"Old file remover deleted directory", wsPath);
  } else {
    Log(IBaseLogger::Warning, L"Old file remover failed to delete directory", wsPath);
  }
}

// ---- Removal of a whole tree -------------------------------------------------------------------

bool COldFilesRemover::RemoveAllFiles(const std::wstring& wsRelativeDirectory, EFileTransferCategory eCategory) {
  FUNC_STATE_ENTRY("OFR::RAF");
  // Set back before the first return, so a refused call does not show the count of an earlier one.
  m_iLastRemoveAllCount = 0;
  SOldFilesSettings settings;
  if (m_pOwner == nullptr || !m_pOwner->GetOldFilesSettings(settings)) return false;
  // The downloads root is used only when downloads are kept separately and it is set; in all other
  // cases the recordings root is meant.
  std::wstring wsRoot = eCategory == FTC_DOWNLOADS && settings.m_bSeparateDownloads && !settings.m_wsDownloadsRoot.empty()
                            ? settings.m_wsDownloadsRoot
                            : settings.m_wsRecordingsRoot;
  if (!wsRoot.empty() && (wsRoot.back() == L'/' || wsRoot.back() == L'\\')) wsRoot.pop_back();
  std::wstring wsRelative = wsRelativeDirectory;
  if (!wsRelative.empty() && (wsRelative.back() == L'/' || wsRelative.back() == L'\\')) wsRelative.pop_back();
  // An empty directory is allowed and stands for the whole root, so only other texts go through
  // the check.
  if (wsRoot.empty() || (!wsRelative.empty() && !IsAcceptableRelativeDirectory(wsRelative))) return false;
  // Unlike the pass for old files, being busy is a failure here, because the tree asked for has
  // not been deleted.
  if (!TryBusy()) return false;

  // A directory is met twice on the work stack: first it is marked as opened and its contents are
  // pushed above it, then, when they are gone, it is removed itself.
  struct SDirElement {
    bool bIsDirectory = false;
    bool bOpened = false;
    std::wstring wsRelative;
  };
  std::vector<SDirElement> vWork;
  auto AppendDirElements = [&](const std::wstring& wsDirectory) {
    const int iDescriptor = CMultiPathFileIterator::OpenDirectoryBelowRoot(wsRoot, wsDirectory);
    if (iDescriptor < 0) return;
    DIR* pDir = fdopendir(iDescriptor);
    if (pDir == nullptr) {
      close(iDescriptor);
      return;
    }
    // Directories are held back and pushed after the files, so that they lie on top. For "2024"
    // with the file "a" and the folder "05" the order of removal is "05" with its contents, "a",
    // then "2024".
    std::vector<SDirElement> vDirectories;
    while (const struct dirent* pEntry = readdir(pDir)) {
      const std::string sName = pEntry->d_name;
      if (sName == "." || sName == "..") continue;
      struct stat st {};
      if (fstatat(dirfd(pDir), sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      SDirElement element;
      std::wstring wsName;
      mu::ConvertString(sName.c_str(), static_cast<int>(sName.size()), wsName);
      element.wsRelative = wsDirectory.empty() ? wsName : wsDirectory + L'/' + wsName;
      element.bIsDirectory = S_ISDIR(st.st_mode);  // a link is removed as a link
      (element.bIsDirectory ? vDirectories : vWork).push_back(element);
    }
    closedir(pDir);
    vWork.insert(vWork.end(), vDirectories.begin(), vDirectories.end());
  };
  // For the whole root only its contents are pushed, so the root itself stays. A named directory
  // is pushed itself and is removed along with its contents.
  if (wsRelative.empty()) {
    AppendDirElements(L"");
  } else {
    SDirElement element;
    element.bIsDirectory = true;
    element.wsRelative = wsRelative;
    vWork.push_back(element);
  }
  bool bAllDeleted = true;
  int iDeleted = 0;
  while (!vWork.empty()) {
    SDirElement& last = vWork.back();
    const std::wstring wsPath = wsRoot + L'/' + last.wsRelative;
    if (last.bIsDirectory && !last.bOpened) {
      // Marked before the contents are pushed, since growing vWork may move its elements and
      // invalidate the reference. The path is copied for the same reason: the lambda reads it
      // while it adds to vWork.
      last.bOpened = true;
      const std::wstring wsDirectory = last.wsRelative;
      AppendDirElements(wsDirectory);
      continue;
    }
    // Copied because the pop destroys the element.
    const bool bDirectory = last.bIsDirectory;
    const std::wstring wsEntry = last.wsRelative;
    vWork.pop_back();
    if (UnlinkBelowRoot(wsRoot, wsEntry, bDirectory)) {
      ++iDeleted;
      // Directories count in iDeleted only; m_iNumFilesDeleted is shared with the pass for old
      // files.
      if (!bDirectory) ++m_iNumFilesDeleted;
      Log(IBaseLogger::Status, bDirectory ? L"Deleted directory" : L"Deleted file", wsPath);
    } else {
      // The work goes on after a failure, so as much as possible is removed. Directories above an
      // entry that stays cannot be removed either and are logged as failures as well.
      bAllDeleted = false;
      Log(IBaseLogger::Warning, bDirectory ? L"Failed to delete directory" : L"Failed to delete file", wsPath);
    }
  }
  m_iLastRemoveAllCount = iDeleted;
  ClearBusy();
  return bAllDeleted;
}

// ---- File-name classifiers ---------------------------------------------------------------------

bool COldFilesRemover::IsTransfersListFile(const std::wstring& wsName, int& iNumber) {
  static constexpr wchar_t kPrefix[] = L"transfers_list_";
  if (!StartsWith(wsName, kPrefix)) return false;
  // "transfers_list_7.xml" gives 7. A name without digits after the prefix still matches, with the
  // number 0.
  iNumber = NumberAt(wsName, std::wcslen(kPrefix));
  return true;
}

bool COldFilesRemover::IsAutoImageFile(const std::wstring& wsName, int& iDeviceID) {
  if (StartsWith(wsName, L"StillImage_")) {
    // The device number is expected at index 20, nine characters after the prefix:
    // "StillImage_20240501_12.jpg" gives 12. A shorter name is rejected outright and does not
    // reach the "Image_" test below, which it would pass.
    if (wsName.size() <= 20) return false;
    iDeviceID = NumberAt(wsName, 20);
    return true;
  }
  // These marks may stand anywhere in the name, and "Motion_" is looked for first:
  // "Cam_Motion_5.jpg" gives 5.
  for (const wchar_t* wszMark : {L"Motion_", L"Image_"}) {
    const size_t uAt = wsName.find(wszMark);
    if (uAt != std::wstring::npos) {
      iDeviceID = NumberAt(wsName, uAt + std::wcslen(wszMark));
      return true;
    }
  }
  const size_t uDot = wsName.rfind(L'.');
  const std::wstring wsStem = uDot == std::wstring::npos ? wsName : wsName.substr(0, uDot);
  if (wsStem.empty()) return false;
  // What remains is the purely numeric form: digits and underscores, with the first three
  // underscores at 2, 5 and 8. "12_30_45_7.jpg" matches and gives device 7, read from index 9;
  // more underscores may follow.
  std::vector<size_t> vUnderscores;
  for (size_t i = 0; i < wsStem.size(); ++i) {
    if (wsStem[i] == L'_') {
      vUnderscores.push_back(i);
    } else if (!std::iswdigit(wsStem[i])) {
      return false;
    }
  }
  if (vUnderscores.size() < 3 || vUnderscores[0] != 2 || vUnderscores[1] != 5 || vUnderscores[2] != 8) return false;
  iDeviceID = NumberAt(wsStem, 9);
  return true;
}

bool COldFilesRemover::IsModemDiagnosticsLogFile(const std::wstring& wsName) {
  // The length asks for at least two characters between "DIAG" and ".log", as in "DIAG01.log".
  if (wsName.size() >= 10 && StartsWith(wsName, L"DIAG") && EndsWith(wsName, L".log")) return true;
  // 18 characters are exactly 14 digits and the four of ".bin".
  if (wsName.size() == 18 && EndsWith(wsName, L".bin")) {
    bool bDigits = true;
    for (size_t i = 0; i < 14; ++i) bDigits = bDigits && std::iswdigit(wsName[i]);
    if (bDigits) return true;
  }
  return wsName.size() > 10 && StartsWith(wsName, L"dmlog_") && EndsWith(wsName, L".dml");
}

bool COldFilesRemover::IsDebugLogFile(const std::wstring& wsName, int& iDeviceID) {
  // Only "DeviceLog_" carries a device number; the other names give 0.
  return MatchLogName(wsName, {L"DebugLog_", L"ServerLog", L"DeviceLog_", L"Exception_"}, L"DeviceLog_", iDeviceID);
}

bool COldFilesRemover::IsEventsLogFile(const std::wstring& wsName, int& iDeviceID) {
  return MatchLogName(wsName, {L"EventsLog_", L"ServerEvents", L"DeviceEvents_"}, L"DeviceEvents_", iDeviceID);
}

bool COldFilesRemover::IsLocationsLogFile(const std::wstring& wsName, int& iDeviceID) {
  return MatchLogName(wsName, {L"LocationsLog_", L"ServerLocations", L"DeviceLocations_"}, L"DeviceLocations_",
                      iDeviceID);
}

bool COldFilesRemover::IsAutoGenFile(const std::wstring& wsPath) {
  // From the end: a separator before any '.' means no extension.
  size_t uDot = std::wstring::npos;
  for (size_t i = wsPath.size(); i-- > 0;) {
    if (wsPath[i] == L'/' || wsPath[i] == L'\\') return false;
    if (wsPath[i] == L'.') {
      uDot = i;
      break;
    }
  }
  if (uDot == std::wstring::npos) return false;
  const size_t uSlash = wsPath.find_last_of(L"/\\", uDot);
  const size_t uStart = uSlash == std::wstring::npos ? 0 : uSlash + 1;
  // A name that begins with its only '.' has nothing before it and does not count as numeric.
  bool bGenerated = uDot > uStart;
  for (size_t i = uStart; i < uDot && bGenerated; ++i) {
    // A stem of digits and underscores alone is enough, whatever the extension:
    // "/rec/2024/12_30_45_7.avi" passes, "notes.txt" does not.
    bGenerated = std::iswdigit(wsPath[i]) || wsPath[i] == L'_';
  }
  if (bGenerated) return true;
  // The extension is kept here, because the modem log test looks at the ending of the name.
  const std::wstring wsName = wsPath.substr(uStart);
  int iIgnored = 0;
  return IsLocationsLogFile(wsName, iIgnored) || IsEventsLogFile(wsName, iIgnored) ||
         IsDebugLogFile(wsName, iIgnored) || IsModemDiagnosticsLogFile(wsName) ||
         IsTransfersListFile(wsName, iIgnored);
}
