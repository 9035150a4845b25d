// Directories below a storage root opened name by name (see RootedDirectory.h).
#include "core/RootedDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Paths.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"

namespace {

// Opens directories below a root one name at a time and works on their files through the resulting
// descriptor. Open and OpenOrCreate check the relative path and leave the last level's descriptor
// and path in the object; the file methods need that descriptor and fail without it. File names
// from callers pass IsAcceptableName before they reach a system call, and this helper turns them
// into the narrow strings those calls take.
std::string Utf8(const std::wstring& ws) {
  std::string s;
  mu::ConvertString(ws.c_str(), static_cast<int>(ws.size()), s);
  return s;
}

// The names of a checked relative path, in order.
std::vector<std::wstring> SplitNames(const std::wstring& wsRelative) {
  std::vector<std::wstring> vNames;
  std::wstring wsName;
  for (wchar_t c : wsRelative) {
    if (mu::IsFolderSeparator(c)) {
      // Empty names are dropped, so "a//b/" gives "a" and "b".
      if (!wsName.empty()) vNames.push_back(wsName);
      wsName.clear();
    } else {
      wsName += c;
    }
  }
  if (!wsName.empty()) vNames.push_back(wsName);
  return vNames;
}

}  // namespace

CRootedDirectory::~CRootedDirectory() { Close(); }

void CRootedDirectory::Close() {
  if (m_iDescriptor >= 0) close(m_iDescriptor);
  m_iDescriptor = -1;
  m_wsPath.clear();
}

bool CRootedDirectory::IsAcceptableName(const std::wstring& wsName) { return mu::IsSafeOutsideName(wsName); }

bool CRootedDirectory::Open(const std::wstring& wsRoot, const std::wstring& wsRelative) {
  // Drops the former directory first, so a failure below leaves the object closed.
  Close();
  if (wsRoot.empty()) return false;
  if (!wsRelative.empty() && !mu::IsSafeOutsideRelativePath(wsRelative)) return false;
  int iDescriptor = open(Utf8(wsRoot).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (iDescriptor < 0) return false;
  std::wstring wsPath = wsRoot;
  // The loop puts a '/' before each name, so one at the end of the root would double it.
  mu::RemoveLastFolderSeparator(wsPath);
  for (const std::wstring& wsName : SplitNames(wsRelative)) {
    const int iNext = openat(iDescriptor, Utf8(wsName).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The parent is needed just for this openat; closing it before the check means neither outcome
    // leaks it.
    close(iDescriptor);
    if (iNext < 0) return false;
    iDescriptor = iNext;
    wsPath += L'/';
    wsPath += wsName;
  }
  m_iDescriptor = iDescriptor;
  m_wsPath = wsPath;
  return true;
}

bool CRootedDirectory::OpenOrCreate(const std::wstring& wsRoot, const std::wstring& wsRelative) {
  if (!wsRelative.empty() && !mu::IsSafeOutsideRelativePath(wsRelative)) return false;
  if (Open(wsRoot, wsRelative)) return true;
  // A local object holds the level reached, so its destructor closes the descriptor on every
  // return below.
  CRootedDirectory level;
  if (!level.Open(wsRoot, std::wstring())) return false;
  for (const std::wstring& wsName : SplitNames(wsRelative)) {
    // EEXIST also covers a file or link of that name; the openat that follows rejects both.
    if (mkdirat(level.m_iDescriptor, Utf8(wsName).c_str(), 0755) != 0 && errno != EEXIST) return false;
    const int iNext =
        openat(level.m_iDescriptor, Utf8(wsName).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (iNext < 0) return false;
    close(level.m_iDescriptor);
    level.m_iDescriptor = iNext;
  }
  // Walks the finished path again, which sets this object's descriptor and path together.
  return Open(wsRoot, wsRelative);
}

bool CRootedDirectory::CreateNewFile(const std::wstring& wsName, CFileAccess& file) const {
  if (m_iDescriptor < 0 || !IsAcceptableName(wsName)) return false;
  const std::string sName = Utf8(wsName);
  const int iNew = openat(m_iDescriptor, sName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (iNew < 0) return false;
  // The exclusive create just claims the name; the file is then opened again through CFileAccess,
  // in its mode for existing files.
  close(iNew);
  return file.OpenAt(m_iDescriptor, sName.c_str(), CFileAccess::FM_ReadWriteExisting);
}

bool CRootedDirectory::MoveFileTo(const std::wstring& wsName, const CRootedDirectory& target,
                                  const std::wstring& wsNewName) const {
  if (m_iDescriptor < 0 || target.m_iDescriptor < 0 || !IsAcceptableName(wsName) || !IsAcceptableName(wsNewName))
    return false;
  // renameat replaces an existing file of the new name in one step and fails when the two
  // directories lie on different file systems.
  return renameat(m_iDescriptor, Utf8(wsName).c_str(), target.m_iDescriptor, Utf8(wsNewName).c_str()) == 0;
}

bool CRootedDirectory::OpenFile(const std::wstring& wsName, CFileAccess::FileMode eMode, CFileAccess& file) const {
  if (m_iDescriptor < 0 || !IsAcceptableName(wsName)) return false;
  return file.OpenAt(m_iDescriptor, Utf8(wsName).c_str(), eMode);
}

bool CRootedDirectory::FileExists(const std::wstring& wsName) const {
  if (m_iDescriptor < 0 || !IsAcceptableName(wsName)) return false;
  struct stat st;
  return fstatat(m_iDescriptor, Utf8(wsName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool CRootedDirectory::RenameFile(const std::wstring& wsOldName, const std::wstring& wsNewName) const {
  if (m_iDescriptor < 0 || !IsAcceptableName(wsOldName) || !IsAcceptableName(wsNewName)) return false;
  return renameat(m_iDescriptor, Utf8(wsOldName).c_str(), m_iDescriptor, Utf8(wsNewName).c_str()) == 0;
}

bool CRootedDirectory::DeleteFile(const std::wstring& wsName) const {
  if (m_iDescriptor < 0 || !IsAcceptableName(wsName)) return false;
  // With flags 0 this removes a link itself and refuses a directory.
  if (unlinkat(m_iDescriptor, Utf8(wsName).c_str(), 0) == 0 || errno == ENOENT) return true;
  // Kept before the logging calls can overwrite errno.
  const int iError = errno;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "(%d) %s: cannot delete %ls/%ls", iError,
                  std::strerror(iError), m_wsPath.c_str(), wsName.c_str());
  return false;
}

bool CRootedDirectory::GetFileTimes(const std::wstring& wsName, unsigned long long& ullChange,
                                    unsigned long long& ullAccess, unsigned long long& ullModification) const {
  if (m_iDescriptor < 0 || !IsAcceptableName(wsName)) return false;
  struct stat st;
  // The three results are written after this succeeds and stay as they were otherwise.
  if (fstatat(m_iDescriptor, Utf8(wsName).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  ullChange = static_cast<unsigned long long>(st.st_ctime);
  ullAccess = static_cast<unsigned long long>(st.st_atime);
  ullModification = static_cast<unsigned long long>(st.st_mtime);
  return true;
}

bool CRootedDirectory::SetFileTimes(const std::wstring& wsName, unsigned long long ullAccess,
                                    unsigned long long ullModification) const {
  if (m_iDescriptor < 0 || !IsAcceptableName(wsName)) return false;
  // utimensat takes the access time first, then the modification time; zero nanoseconds make both
  // whole seconds.
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(ullAccess);
  times[0].tv_nsec = 0;
  times[1].tv_sec = static_cast<time_t>(ullModification);
  times[1].tv_nsec = 0;
  return utimensat(m_iDescriptor, Utf8(wsName).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

int CRootedDirectory::FindFiles(const wchar_t* wszEnding, std::vector<std::wstring>& vNames) const {
  if (m_iDescriptor < 0) return -1;
  // Opening "." gives the listing its own read offset, so it starts at the first entry; a
  // duplicated descriptor would share the offset.
  const int iCopy = openat(m_iDescriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (iCopy < 0) return -1;
  DIR* pDir = fdopendir(iCopy);
  if (pDir == nullptr) {
    // fdopendir takes over the descriptor when it succeeds, and closedir then closes it; after a
    // failure it must be closed here.
    close(iCopy);
    return -1;
  }
  const std::wstring wsEnding = wszEnding ? wszEnding : L"";
  int iCount = 0;
  while (struct dirent* pEntry = readdir(pDir)) {
    if (pEntry->d_type != DT_REG && pEntry->d_type != DT_UNKNOWN) continue;
    std::wstring wsName;
    mu::ConvertString(pEntry->d_name, static_cast<int>(std::strlen(pEntry->d_name)), wsName);
    // The size test keeps the start of the comparison from wrapping below zero: for "a.wav" and
    // ".wav" it is 5 - 4 = 1. A null or empty ending matches every name.
    if (wsName.size() < wsEnding.size() ||
        wsName.compare(wsName.size() - wsEnding.size(), wsEnding.size(), wsEnding) != 0) {
      continue;
    }
    // Some file systems do not report the type, so it is looked up; doing this after the ending
    // test spares calls.
    if (pEntry->d_type == DT_UNKNOWN && !FileExists(wsName)) continue;
    vNames.push_back(wsName);
    ++iCount;
  }
  closedir(pDir);
  return iCount;
}

int CRootedDirectory::FindDirectories(std::vector<std::wstring>& vNames) const {
  if (m_iDescriptor < 0) return -1;
  const int iCopy = openat(m_iDescriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (iCopy < 0) return -1;
  DIR* pDir = fdopendir(iCopy);
  if (pDir == nullptr) {
    close(iCopy);
    return -1;
  }
  int iCount = 0;
  while (struct dirent* pEntry = readdir(pDir)) {
    if (pEntry->d_type != DT_DIR && pEntry->d_type != DT_UNKNOWN) continue;
    if (std::strcmp(pEntry->d_name, ".") == 0 || std::strcmp(pEntry->d_name, "..") == 0) continue;
    struct stat st;
    // An unknown type is looked up under the raw entry name, before any conversion.
    if (pEntry->d_type == DT_UNKNOWN &&
        (fstatat(m_iDescriptor, pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)))
      continue;
    std::wstring wsName;
    mu::ConvertString(pEntry->d_name, static_cast<int>(std::strlen(pEntry->d_name)), wsName);
    vNames.push_back(wsName);
    ++iCount;
  }
  closedir(pDir);
  return iCount;
}
