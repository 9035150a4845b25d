// Paths, file names and file lists of the utility namespace. Paths are wide
// text; the system writes '/' between folders and accepts both '\' and '/'
// when it reads a path. Here: separators at the end of a path, splitting off
// the last name and the extension, comparing folder paths, testing names and
// relative folders that come from outside, safe names for files, creating a
// whole directory path, renaming inside a directory, sorting file names by
// name or by file time, and finding a network interface by name.
//
// Paths from outside (peers, web forms, commands) are checked with
// IsSafeOutsideName / IsSafeOutsideRelativePath (or converted and checked in
// one step with ConvertOutsideRelativePath) and joined to their root with
// JoinOutsideRelativePath, never by hand: a checked path cannot leave or skip
// out of its root.
//
// Free functions without shared state; any thread.
#pragma once

#include <string>
#include <vector>

class INetworkConnectionsProvider;

namespace mu {

// One element of a sort by file time: a file name and its time in seconds
// since 1970.
struct SFileAndTime {
  std::wstring m_wsName;
  unsigned long long m_ullTime = 0;
};

// True for '\' and '/'.
bool IsFolderSeparator(wchar_t c);

// Appends '/' unless the text is empty or already ends with a separator. The
// array form needs room for one more character.
void AddFolderSeparator(std::wstring& wsPath);
void AddFolderSeparator(wchar_t* wszPath);
// Removes one trailing separator, if there is one.
void RemoveLastFolderSeparator(std::wstring& wsPath);
void RemoveLastFolderSeparator(wchar_t* wszPath);

// The extension with its dot ("dir/file.txt" gives ".txt"), empty when the
// last name has no dot.
void GetFileExtension(const std::wstring& wsPath, std::wstring& wsExtension);
// Splits after the last separator: the path keeps everything up to and
// including it, the name gets the rest. Without a separator the whole path
// moves into the name.
void RemoveLastFolderNameSection(std::wstring& wsPath, std::wstring& wsName);

// CompareIgnoreCase with every '\' read as '/': 0 when equal, otherwise plus
// or minus the 1-based position of the first difference. Null reads as "".
int CompareDirectoryPaths(const char* szPath1, const char* szPath2);
int CompareDirectoryPaths(const wchar_t* wszPath1, const wchar_t* wszPath2);

// A name the system may use (device, channel or file name): letters, digits,
// '-', '.', '_', characters above 128, and blanks after the first position.
// An empty name only when bAllowEmpty.
bool IsNameValid(const std::wstring& wsName, bool bAllowEmpty);
// A single file name from outside: the same test as IsSafeOutsideName.
bool IsValidNonPathFileName(const std::wstring& wsName);
// A relative folder from outside that cannot leave or skip out of its base:
// empty (the base itself), or a path that passes IsSafeOutsideRelativePath.
bool IsValidOneWayRelativeFolder(const std::wstring& wsFolder);

// Every character below '0', ':'..'@', '['..'`' and '{'..128 becomes '_';
// letters, digits and characters above 128 stay.
void ReplaceCharsForIdentifier(std::wstring& wsText);
void ReplaceCharsForFileName(std::wstring& wsText);

// Creates the directory and every missing folder above it; true when the
// directory exists at the end. Paths of 300 characters or more get a single
// attempt (no parents).
bool CreateDirectoriesPath(const wchar_t* wszPath);
// Renames wszOldName to wszNewName inside wszDirectory (RenameFilePath).
bool RenameFileInDirectory(const wchar_t* wszDirectory, const wchar_t* wszOldName,
                           const wchar_t* wszNewName);
// Puts the prefix in front of each name.
void AddPrefixToFileNames(const wchar_t* wszPrefix, std::vector<std::wstring>& vNames);

// Ascending by character values ("B" < "a" < "ab" < "b").
void SortFileNames(std::vector<std::wstring>& vNames);
// The reverse order, by IsAlphabeticallyLaterString.
void SortFileNamesDescending(std::vector<std::wstring>& vNames);
// By the status-change time of folder/name, oldest first; a file whose time
// cannot be read counts as time 0 (first). Equal times keep their order.
void SortFileNamesByFileTime(std::vector<std::wstring>& vNames, const wchar_t* wszFolder);
// True when wsFirst sorts after wsSecond.
bool IsAlphabeticallyLaterString(const std::wstring& wsFirst, const std::wstring& wsSecond);
// True when the first time is smaller.
bool IsTimeBefore(const SFileAndTime& ft1, const SFileAndTime& ft2);

// The index of the provider's interface named exactly wszName, -1 when there
// is none (or no provider, no list, no name).
int GetNetworkInterfaceIndexByName(INetworkConnectionsProvider* pProvider, const wchar_t* wszName);

// ---- Paths from outside ------------------------------------------------------
// One name from outside: not empty, not "." or "..", no separator, no control
// character (below 32, NUL included) and only characters that UTF-8 can carry
// (no surrogates, nothing above 0x10FFFF, which conversion would drop).
bool IsSafeOutsideName(const std::wstring& wsName);
// A relative path from outside: names separated by '/' or '\', each passing
// IsSafeOutsideName; a trailing separator is allowed, a leading one (an
// absolute path) or two in a row are not. Empty text is refused.
bool IsSafeOutsideRelativePath(const std::wstring& wsPath);
// Converts a relative path received as UTF-8 and checks it. Refused: invalid
// UTF-8 (overlong forms, surrogates, cut sequences, values above 0x10FFFF) and
// anything IsSafeOutsideRelativePath refuses after conversion. On refusal the
// output is emptied.
bool ConvertOutsideRelativePath(const char* pText, int iLength, std::wstring& wsPath);
// wsFullPath = root + '/' + the checked relative path with '/' between its
// names. False, with the output untouched, when the relative path is refused.
bool JoinOutsideRelativePath(const std::wstring& wsRoot, const std::wstring& wsRelative,
                             std::wstring& wsFullPath);

}  // namespace mu
