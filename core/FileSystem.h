// Questions to and changes of the file system by path: existence, size,
// times, disk space, directory listings, creating and removing directories,
// renaming, deleting and copying files. Paths are wide text and converted to
// UTF-8 before each system call; the folder separator is '/'. Failures are
// logged at severity Error to the global text logger as "(errno) text".
// No locks; any thread.
#pragma once

#include <string>
#include <vector>

namespace mu {

wchar_t GetFolderSeparator();
// The system keeps no executable directory: empties the string.
void GetExecutableDirectory(std::wstring& wsDirectory);
// The unit's temporary folder "/usr/tmp/" (under the unit's root).
void GetTemporaryFilesDirectory(std::wstring& wsDirectory);

// Copies a file with its access and modification times (CFileAccess::Copy).
bool CopyFileByPath(const wchar_t* wszSource, const wchar_t* wszTarget);

// True when the entry exists (of any kind, directories included).
bool FileExists(const char* pszFileName);
bool FileExists(const wchar_t* wszFileName);
// Size in bytes; 0 on failure (logged).
unsigned long long FileSize(const char* pszFileName);
// Size in bytes; 0 on failure (not logged).
unsigned long long GetFileSizeByPath(const wchar_t* wszFilePath);

// One level, mode 0777 less the umask; an existing entry counts as success.
// A failure is logged only when its errno differs from the last one seen.
bool CreateDir(const wchar_t* wszDirectory);
// Removes an empty directory.
bool DeleteDirectory(const wchar_t* pwszDir);
bool RenameFilePath(const wchar_t* wszOriginalName, const wchar_t* wszNewName);
// A missing file counts as success (nothing logged).
bool DeleteFilePath(const wchar_t* pwszFileName);

// The entry's status-change, access and modification times in whole seconds
// since 1970-01-01 UTC; false (outputs untouched) when it cannot be read.
bool GetFileTimesByPath(const wchar_t* wszPath, unsigned long long& ullChangeTime,
                        unsigned long long& ullAccessTime, unsigned long long& ullModificationTime);
// Takes the three values in the same order and sets the access and
// modification times; the status-change time cannot be set and is ignored.
bool SetFileTimesByPath(const wchar_t* wszPath, const unsigned long long& ullChangeTime,
                        const unsigned long long& ullAccessTime,
                        const unsigned long long& ullModificationTime);

// Total size and the space an unprivileged writer can use on the file system
// holding the path; both 0 and false on failure (each distinct error is
// logged once per process run).
bool GetDiskSpaceAvailable(const wchar_t* pwszDirectory, unsigned long long& ullTotal,
                           unsigned long long& ullFree);

// Append the names (without the directory part, in the system's order) of
// the subdirectories, or of the other entries whose names end in wszEnding
// (case-sensitive; null, "", "*", ".*" and "*.*" take every entry). The
// vector is not cleared. Return the count appended, -1 when the directory
// cannot be opened.
int FindSubDirectories(const wchar_t* wszDirectory, std::vector<std::wstring>& vNames);
int FindFiles(const wchar_t* wszDirectory, const wchar_t* wszEnding, std::vector<std::wstring>& vNames);

}  // namespace mu
