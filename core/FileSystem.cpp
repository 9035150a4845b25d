// File-system functions of the namespace mu (see FileSystem.h).
#include "core/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "core/FileAccess.h"
#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"

namespace mu {
namespace {

// Process-wide last errors of directory creation and of the disk-space
// query; they only decide whether a repeated error is logged again.
std::atomic<int> g_iCreateDirLastError{0};
// Starts at 0, a value no failed system call reports, so the first failure always differs from it
// and is logged.
std::atomic<int> g_iDiskSpaceLastError{0};

// A null path gives an empty string. The system calls that take a path reject an empty one with
// ENOENT, so callers that skip their own null check get an ordinary failure instead of a crash in
// wcslen.
std::string ToUtf8(const wchar_t* wszPath) {
  std::string sPath;
  if (wszPath != nullptr) ConvertString(wszPath, static_cast<int>(wcslen(wszPath)), sPath);
  return sPath;
}

// The UTF-8 form of a directory path without its trailing slashes (a lone
// "/" stays).
std::string DirectoryPath(const wchar_t* wszDirectory) {
  // For "/a//" the loop removes both slashes and leaves "/a". Its size test also keeps back() away
  // from an empty string, where the call would be undefined.
  std::string sPath = ToUtf8(wszDirectory);
  while (sPath.size() > 1 && sPath.back() == '/') sPath.pop_back();
  return sPath;
}

// A symbolic link is not a directory here even when it points to one, so FindFiles lists such a
// link and FindSubDirectories does not. An entry of unknown type whose query fails is treated the
// same way.
bool IsDirectoryEntry(DIR* pDir, const struct dirent* pEntry) {
  if (pEntry->d_type == DT_DIR) return true;
  if (pEntry->d_type != DT_UNKNOWN) return false;
  // Some file systems give no type in the listing: ask the entry itself.
  struct stat64 st;
  // The name is looked up relative to the open directory, so no full path has to be built. Not
  // following links keeps this answer equal to the one d_type gives for a link.
  if (fstatat64(dirfd(pDir), pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// The wide form of an entry name; empty when the name is not valid UTF-8,
// since a shortened name would stand for another file.
std::wstring EntryName(const char* szName) {
  std::wstring wsName;
  const char* pBad = nullptr;
  const int iLength = static_cast<int>(strlen(szName));
  ConvertString(szName, iLength, wsName, &pBad);
  // The wide name is converted back and compared byte for byte, so a name passes only if the round
  // trip restores exactly what is on the disk.
  if (pBad != nullptr || WideStringToNarrow(wsName) != std::string(szName, static_cast<size_t>(iLength)))
    wsName.clear();
  return wsName;
}

// Only these exact texts mean "everything"; there is no wildcard matching. An ending such as
// "*.txt" is compared literally, star included, so callers pass ".txt". The null test must stay
// first because the others read the text.
bool IsNoFilter(const wchar_t* wszEnding) {
  return wszEnding == nullptr || wszEnding[0] == L'\0' || wcscmp(wszEnding, L"*") == 0 ||
         wcscmp(wszEnding, L".*") == 0 || wcscmp(wszEnding, L"*.*") == 0;
}

// Lists one directory; bDirectories selects subdirectories, else the other
// entries whose name ends in sEnding (no filter when bFilter is false).
int ListDirectory(const wchar_t* wszDirectory, bool bDirectories, bool bFilter, const std::string& sEnding,
                  std::vector<std::wstring>& vNames) {
  const std::string sPath = DirectoryPath(wszDirectory);
  DIR* pDir = opendir(sPath.c_str());
  // Nothing has been appended at this point, and -1 keeps this case apart from a directory without
  // matches, which gives 0.
  if (pDir == nullptr) return -1;
  int iNumEntries = 0;
  // The entry belongs to the stream and the next readdir may overwrite it, so the name is copied
  // into its own string before the loop goes on.
  while (const struct dirent* pEntry = readdir(pDir)) {
    const char* szName = pEntry->d_name;
    if (szName[0] == '\0') continue;
    const bool bIsDirectory = IsDirectoryEntry(pDir, pEntry);
    if (bDirectories) {
      // The listing contains the directory itself and its parent; passing them on would send a
      // caller that descends into each name round in circles.
      if (!bIsDirectory || strcmp(szName, ".") == 0 || strcmp(szName, "..") == 0) continue;
    } else {
      if (bIsDirectory) continue;
      if (bFilter) {
        const size_t nName = strlen(szName);
        // The name must be longer than the ending. With ".log", "a.log" (5 bytes against 4) is
        // compared from offset 1 and taken, while a file named just ".log" is skipped. The test
        // also keeps the offset below from wrapping under zero.
        if (nName <= sEnding.size() ||
            memcmp(szName + nName - sEnding.size(), sEnding.data(), sEnding.size()) != 0)
          continue;
      }
    }
    std::wstring wsName = EntryName(szName);
    // Skipped names are not counted, so the result equals the number of names appended.
    if (wsName.empty()) continue;
    vNames.push_back(wsName);
    ++iNumEntries;
  }
  closedir(pDir);
  return iNumEntries;
}

}  // namespace

wchar_t GetFolderSeparator() { return L'/'; }

void GetExecutableDirectory(std::wstring& wsDirectory) { wsDirectory.clear(); }

void GetTemporaryFilesDirectory(std::wstring& wsDirectory) { wsDirectory = UnitPath(std::wstring(L"/usr/tmp/")); }

bool CopyFileByPath(const wchar_t* wszSource, const wchar_t* wszTarget) {
  FUNC_STATE_ENTRY("::CFBP");
  return CFileAccess::Copy(wszSource, wszTarget);
}

// stat64 follows symbolic links, so a link whose target is gone counts as missing. So does an
// entry that cannot be queried, for instance because a folder on the way may not be searched.
bool FileExists(const char* pszFileName) {
  if (pszFileName == nullptr) return false;
  struct stat64 st;
  return stat64(pszFileName, &st) == 0;
}

bool FileExists(const wchar_t* wszFileName) {
  if (wszFileName == nullptr) return false;
  // The temporary string lives until the end of the full expression, so the pointer stays valid
  // during the call.
  return FileExists(ToUtf8(wszFileName).c_str());
}

unsigned long long FileSize(const char* pszFileName) {
  FUNC_STATE_ENTRY("::FS");
  FUNC_STATE_PARAM(pszFileName);
  struct stat64 st;
  if (pszFileName == nullptr || stat64(pszFileName, &st) != 0) {
    // With a null name stat64 was never called and errno would be left over from something else,
    // hence the fixed EINVAL.
    const int iErrno = pszFileName == nullptr ? EINVAL : errno;
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::Error, "Failed to acquire file size of file %s: (%d) %s",
                    pszFileName ? pszFileName : "", iErrno, strerror(iErrno));
    // An empty file also gives 0, so the result alone does not tell a failure from an empty file.
    return 0;
  }
  return static_cast<unsigned long long>(st.st_size);
}

unsigned long long GetFileSizeByPath(const wchar_t* wszFilePath) {
  if (wszFilePath == nullptr) return 0;
  struct stat64 st;
  if (stat64(ToUtf8(wszFilePath).c_str(), &st) != 0) return 0;
  return static_cast<unsigned long long>(st.st_size);
}

bool CreateDir(const wchar_t* wszDirectory) {
  FUNC_STATE_ENTRY("::CD");
  FUNC_STATE_PARAM(wszDirectory);
  const std::string sPath = ToUtf8(wszDirectory);
  if (mkdir(sPath.c_str(), 0777) == 0 || errno == EEXIST) {
    // Success clears the remembered error: after EACCES, success and EACCES again, both failures
    // are logged.
    g_iCreateDirLastError = 0;
    return true;
  }
  // errno is saved at once, because the calls made for logging may change it.
  const int iErrno = errno;
  // The exchange stores the new error and returns the previous one in a single step, so when two
  // threads fail together with the same new error only one of them logs it.
  if (g_iCreateDirLastError.exchange(iErrno) != iErrno)
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::Error, "Failed to create directory %s: (%d) %s",
                    sPath.c_str(), iErrno, strerror(iErrno));
  return false;
}

bool DeleteDirectory(const wchar_t* pwszDir) {
  FUNC_STATE_ENTRY("::DD");
  FUNC_STATE_PARAM(pwszDir);
  const std::string sPath = ToUtf8(pwszDir);
  if (rmdir(sPath.c_str()) == 0) return true;
  const int iErrno = errno;
  LogTextMessageF(g_ptlTextLogger, IBaseLogger::Error, "Failed to remove directory %s: (%d) %s",
                  sPath.c_str(), iErrno, strerror(iErrno));
  return false;
}

bool RenameFilePath(const wchar_t* wszOriginalName, const wchar_t* wszNewName) {
  FUNC_STATE_ENTRY("::RFP");
  FUNC_STATE_PARAM(wszOriginalName);
  FUNC_STATE_PARAM(wszNewName);
  const std::string sOld = ToUtf8(wszOriginalName);
  const std::string sNew = ToUtf8(wszNewName);
  // An existing target file is replaced in one step. The call does not copy: a target on another
  // file system fails with EXDEV.
  if (rename(sOld.c_str(), sNew.c_str()) == 0) return true;
  const int iErrno = errno;
  LogTextMessageF(g_ptlTextLogger, IBaseLogger::Error, "Failed to rename file \"%s\" to \"%s\": (%d) %s",
                  sOld.c_str(), sNew.c_str(), iErrno, strerror(iErrno));
  return false;
}

bool DeleteFilePath(const wchar_t* pwszFileName) {
  FUNC_STATE_ENTRY("::DFP");
  FUNC_STATE_PARAM(pwszFileName);
  // The path is logged in its UTF-8 form: "%ls" would lose the whole line
  // for a non-ASCII path in the C locale.
  const std::string sPath = ToUtf8(pwszFileName);
  // For a symbolic link this removes the link and not the file it points to. A directory is
  // refused and logged; DeleteDirectory handles those.
  if (unlink(sPath.c_str()) == 0 || errno == ENOENT) return true;
  const int iErrno = errno;
  LogTextMessageF(g_ptlTextLogger, IBaseLogger::Error, "Failed to delete file \"%s\": (%d) %s", sPath.c_str(),
                  iErrno, strerror(iErrno));
  return false;
}

bool GetFileTimesByPath(const wchar_t* wszPath, unsigned long long& ullChangeTime,
                        unsigned long long& ullAccessTime, unsigned long long& ullModificationTime) {
  FUNC_STATE_ENTRY("::GFTBP");
  FUNC_STATE_PARAM(wszPath);
  struct stat64 st;
  if (wszPath == nullptr || stat64(ToUtf8(wszPath).c_str(), &st) != 0) return false;
  // Seconds are 64-bit; a time before 1970 keeps its sign through the cast.
  ullChangeTime = static_cast<unsigned long long>(static_cast<long long>(st.st_ctim.tv_sec));
  ullAccessTime = static_cast<unsigned long long>(static_cast<long long>(st.st_atim.tv_sec));
  ullModificationTime = static_cast<unsigned long long>(static_cast<long long>(st.st_mtim.tv_sec));
  return true;
}

bool SetFileTimesByPath(const wchar_t* wszPath, const unsigned long long& ullChangeTime,
                        const unsigned long long& ullAccessTime,
                        const unsigned long long& ullModificationTime) {
  FUNC_STATE_ENTRY("::SFTBP");
  FUNC_STATE_PARAM(wszPath);
  if (wszPath == nullptr) return false;
  // utimensat expects the access time first and the modification time second; swapping the
  // elements would silently exchange the two times.
  struct timespec ats[2];
  // The signed step reverses the cast in GetFileTimesByPath: one second before 1970 is stored
  // there as 2^64 - 1 and becomes -1 again here.
  ats[0].tv_sec = static_cast<time_t>(static_cast<long long>(ullAccessTime));
  ats[0].tv_nsec = 0;
  ats[1].tv_sec = static_cast<time_t>(static_cast<long long>(ullModificationTime));
  // Only whole seconds are carried, so reading a file's times and setting them again drops the
  // fraction.
  ats[1].tv_nsec = 0;
  // The final 0 means a symbolic link is followed and its target gets the times. A failure shows
  // only in the result; nothing is logged.
  return utimensat(AT_FDCWD, ToUtf8(wszPath).c_str(), ats, 0) == 0;
}

bool GetDiskSpaceAvailable(const wchar_t* pwszDirectory, unsigned long long& ullTotal, unsigned long long& ullFree) {
  FUNC_STATE_ENTRY("::GDSA");
  FUNC_STATE_PARAM(pwszDirectory);
  struct statvfs64 st;
  if (pwszDirectory != nullptr && statvfs64(ToUtf8(pwszDirectory).c_str(), &st) == 0) {
    // statvfs counts blocks in units of f_frsize, not f_bsize: 1000 blocks of 4096 bytes give
    // 4096000.
    ullTotal = static_cast<unsigned long long>(st.f_blocks) * st.f_frsize;
    // What a writer without privileges can use: the blocks reserved for the
    // superuser are not free to the unit's recordings.
    ullFree = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    return true;
  }
  const int iErrno = pwszDirectory == nullptr ? EINVAL : errno;
  ullTotal = 0;
  ullFree = 0;
  // Logged once per distinct error for the whole run; success does not reset it.
  if (g_iDiskSpaceLastError.exchange(iErrno) != iErrno)
    LogTextMessageF(g_ptlTextLogger, IBaseLogger::Error,
                    "Failed to acquire disk space available size: (%d) %s", iErrno, strerror(iErrno));
  return false;
}

int FindSubDirectories(const wchar_t* wszDirectory, std::vector<std::wstring>& vNames) {
  FUNC_STATE_ENTRY("::FSD");
  FUNC_STATE_PARAM(wszDirectory);
  return ListDirectory(wszDirectory, true, false, std::string(), vNames);
}

int FindFiles(const wchar_t* wszDirectory, const wchar_t* wszEnding, std::vector<std::wstring>& vNames) {
  FUNC_STATE_ENTRY("::FF");
  FUNC_STATE_PARAM(wszDirectory);
  FUNC_STATE_PARAM(wszEnding);
  // Decided on the wide text first, so a null ending never reaches the conversion and
  // ListDirectory ignores the empty string it gets instead.
  const bool bFilter = !IsNoFilter(wszEnding);
  return ListDirectory(wszDirectory, false, bFilter, bFilter ? ToUtf8(wszEnding) : std::string(), vNames);
}

}  // namespace mu
