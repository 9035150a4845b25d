// The multi-root walk in name order, directories reached without links.
#include "recording/MultiPathFileIterator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"

namespace {

bool EndsWithSeparator(const std::wstring& ws) { return !ws.empty() && (ws.back() == L'/' || ws.back() == L'\\'); }

}  // namespace

// A root has no name and gives its directory as it was added. The separator test keeps a parent
// such as "/" from yielding "//name".
std::wstring CMultiPathFileIterator::SPathEntry::Path() const {
  if (wsName.empty()) return wsDirectory;
  return EndsWithSeparator(wsDirectory) ? wsDirectory + wsName : wsDirectory + L'/' + wsName;
}

void CMultiPathFileIterator::AddRootDirectory(const std::wstring& wsPath) {
  SPathEntry entry;
  entry.eKind = EK_DIRECTORY;
  entry.wsDirectory = wsPath;
  // Taken before the push, so it is the index this root is about to get in m_vRoots.
  entry.uRoot = m_vRoots.size();
  m_vRoots.push_back(wsPath);
  m_vEntries.push_back(entry);
}

void CMultiPathFileIterator::Reset() {
  m_vEntries.clear();
  m_vRoots.clear();
  m_iGroupCounter = 0;
}

// Descending, because the walk takes entries from the back of the vector: "2024" is sorted before
// "2023", so "2023" is handled first. With a common beginning the longer name counts as greater,
// so "a" comes before "ab" in the walk. Equal names give false, as std::sort requires.
bool CMultiPathFileIterator::PathEntryCompareByNameDescending(const SPathEntry& a, const SPathEntry& b) {
  const size_t uShorter = std::min(a.wsName.size(), b.wsName.size());
  for (size_t i = 0; i < uShorter; ++i) {
    if (a.wsName[i] != b.wsName[i]) return a.wsName[i] > b.wsName[i];
  }
  return a.wsName.size() > b.wsName.size();
}

bool CMultiPathFileIterator::RelativeToRoot(const std::wstring& wsRoot, const std::wstring& wsPath,
                                            std::wstring& wsRelative) {
  std::wstring wsBase = wsRoot;
  while (EndsWithSeparator(wsBase)) wsBase.pop_back();
  if (wsPath.compare(0, wsBase.size(), wsBase) != 0) return false;
  if (wsPath.size() == wsBase.size()) {
    wsRelative.clear();
    return true;
  }
  // The match must end at a name boundary: "/record" begins with "/rec" but does not lie under it.
  // The index is valid, since equal lengths have returned above.
  if (wsPath[wsBase.size()] != L'/') return false;
  wsRelative = wsPath.substr(wsBase.size() + 1);
  return true;
}

int CMultiPathFileIterator::OpenDirectoryBelowRoot(const std::wstring& wsRoot, const std::wstring& wsRelative) {
  // The root is the unit's own setting and is opened as configured.
  int iDescriptor = open(mu::WideStringToNarrow(mu::UnitPath(wsRoot)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // O_NOFOLLOW guards only the last name of a path, hence one openat per name: "2024/05" opens the
  // root, then "2024", then "05". Each parent is closed once its child has been tried, so a single
  // descriptor is held. ".." is refused because it is no link and would lead out of the root.
  size_t uAt = 0;
  while (iDescriptor >= 0 && uAt < wsRelative.size()) {
    size_t uEnd = wsRelative.find(L'/', uAt);
    if (uEnd == std::wstring::npos) uEnd = wsRelative.size();
    const std::string sName = mu::WideStringToNarrow(wsRelative.substr(uAt, uEnd - uAt));
    uAt = uEnd + 1;
    if (sName.empty()) continue;
    if (sName == "." || sName == "..") {
      close(iDescriptor);
      return -1;
    }
    const int iNext = openat(iDescriptor, sName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(iDescriptor);
    iDescriptor = iNext;
  }
  return iDescriptor;
}

bool CMultiPathFileIterator::DevelopDirectoryEntry(SPathEntry& entry, std::vector<SPathEntry>& vDirectories,
                                                   std::vector<SPathEntry>& vFiles, int iFileGroup,
                                                   int iDirectoryGroup) {
  bool bStop = false;
  bool bEnter = true;
  const std::wstring wsPath = entry.Path();
  m_pHandler->HandleDirectoryOpen(wsPath, bStop, entry.iGroup, bEnter);
  // The entry keeps the kind EK_DIRECTORY here, so a later Continue offers it to the handler
  // again.
  if (bStop) return false;
  // Set before the contents are listed: whether the directory is then kept out, unreachable or
  // empty, it stays on the stack and gets its HandleDirectoryClose.
  entry.eKind = EK_OPENED_DIRECTORY;
  if (!bEnter) return true;
  std::wstring wsRelative;
  if (!RelativeToRoot(m_vRoots[entry.uRoot], wsPath, wsRelative)) return true;
  const int iDescriptor = OpenDirectoryBelowRoot(m_vRoots[entry.uRoot], wsRelative);
  if (iDescriptor < 0) return true;
  DIR* pDir = fdopendir(iDescriptor);
  if (pDir == nullptr) {
    // fdopendir takes over the descriptor only when it succeeds; from then on closedir closes it.
    close(iDescriptor);
    return true;
  }
  while (const struct dirent* pEntry = readdir(pDir)) {
    const std::string sName = pEntry->d_name;
    if (sName == "." || sName == "..") continue;
    struct stat st {};
    // An entry that has vanished since readdir is skipped.
    if (fstatat(dirfd(pDir), sName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    SPathEntry child;
    child.wsDirectory = wsPath;
    mu::ConvertString(sName.c_str(), static_cast<int>(sName.size()), child.wsName);
    child.uRoot = entry.uRoot;
    if (S_ISDIR(st.st_mode)) {
      child.eKind = EK_DIRECTORY;
      child.iGroup = iDirectoryGroup;
      vDirectories.push_back(child);
    } else {
      child.eKind = EK_FILE;
      child.iGroup = iFileGroup;
      vFiles.push_back(child);
    }
  }
  closedir(pDir);
  return true;
}

void CMultiPathFileIterator::OpenInitialPaths(bool& bStop) {
  // Roots carry group 0. After a Reset the counter is 0, so files directly in the roots get group
  // 1 and their subdirectories group 2, a value the handler can rely on. Each later step takes the
  // next pair, first 3 and 4.
  const int iGroup = m_iGroupCounter;
  m_iGroupCounter += 2;
  // Children are gathered in separate vectors, since adding to m_vEntries inside the loop would
  // invalidate the entry reference.
  std::vector<SPathEntry> vDirectories, vFiles;
  for (SPathEntry& entry : m_vEntries) {
    if (entry.eKind != EK_DIRECTORY) continue;
    if (!DevelopDirectoryEntry(entry, vDirectories, vFiles, iGroup + 1, iGroup + 2)) {
      bStop = true;
      return;
    }
  }
  std::sort(vFiles.begin(), vFiles.end(), PathEntryCompareByNameDescending);
  std::sort(vDirectories.begin(), vDirectories.end(), PathEntryCompareByNameDescending);
  // Directories go on top of the files, so at root level the subtrees are walked before the loose
  // files. Further down, files and directories share one list by name.
  m_vEntries.insert(m_vEntries.end(), vFiles.begin(), vFiles.end());
  m_vEntries.insert(m_vEntries.end(), vDirectories.begin(), vDirectories.end());
}

void CMultiPathFileIterator::DevelopNextEntries(bool& bStop) {
  SPathEntry& top = m_vEntries.back();
  if (top.eKind == EK_FILE) {
    // The path is copied first, as the pop ends the life of the entry. Popping before the call
    // means that a stop by the handler does not bring the same file again on Continue.
    const std::wstring wsPath = top.Path();
    m_vEntries.pop_back();
    m_pHandler->HandleFile(wsPath, bStop);
    return;
  }
  if (top.eKind == EK_OPENED_DIRECTORY) {
    const std::wstring wsPath = top.Path();
    m_vEntries.pop_back();
    m_pHandler->HandleDirectoryClose(wsPath, bStop);
    return;
  }
  const int iGroup = m_iGroupCounter;
  m_iGroupCounter += 2;
  std::vector<SPathEntry> vList;
  const size_t uTop = m_vEntries.size() - 1;
  const std::wstring wsName = top.wsName;
  const int iTopGroup = top.iGroup;
  // The same directory of the other roots lies just below it on the stack.
  for (size_t i = uTop + 1; i-- > 0;) {
    SPathEntry& entry = m_vEntries[i];
    if (i != uTop && (entry.eKind != EK_DIRECTORY || entry.iGroup != iTopGroup || entry.wsName != wsName)) break;
    if (!DevelopDirectoryEntry(entry, vList, vList, iGroup + 1, iGroup + 2)) {
      bStop = true;
      return;
    }
  }
  std::sort(vList.begin(), vList.end(), PathEntryCompareByNameDescending);
  // The children lie above their opened directories, so each directory is closed only after all of
  // them are gone from the stack.
  m_vEntries.insert(m_vEntries.end(), vList.begin(), vList.end());
}

bool CMultiPathFileIterator::Start() {
  FUNC_STATE_ENTRY("MPFI::Start");
  if (m_pHandler == nullptr) return false;
  bool bStop = false;
  OpenInitialPaths(bStop);
  if (bStop) return true;
  return Continue();
}

bool CMultiPathFileIterator::Continue() {
  FUNC_STATE_ENTRY("MPFI::Continue");
  if (m_pHandler == nullptr) return false;
  bool bStop = false;
  while (!m_vEntries.empty() && !bStop) DevelopNextEntries(bStop);
  // True even when the handler stopped at the very last entry; IsDone tells whether anything is
  // left.
  return bStop;
}
