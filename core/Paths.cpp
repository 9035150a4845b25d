// Paths, file names and file lists (see Paths.h).
#include "core/Paths.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/Numbers.h"
#include "core/PreciseTimer.h"
#include "core/TextConversion.h"
#include "core/TransportInterfaces.h"

namespace mu {
namespace {

// Longest path that CreateDirectoriesPath walks folder by folder.
constexpr size_t kMaxWalkedPathLength = 299;

// Edits, compares and checks path texts, creates chains of folders and orders lists of file names.
// Disk work goes through CreateDir, RenameFilePath and GetFileTimesByPath, while the remaining
// functions mostly work on strings. A relative path from outside is decoded and checked by
// ConvertOutsideRelativePath and then appended to a root by JoinOutsideRelativePath; both rest on
// IsSafeOutsideRelativePath, which splits the path and has IsSafeOutsideName judge each part. Both
// separators, / and \, are recognized on input, and added ones come from GetFolderSeparator.
inline uint32_t CharValue(wchar_t c) { return static_cast<uint32_t>(c); }

template <class TChar>
std::basic_string<TChar> WithForwardSeparators(const TChar* pszPath) {
  // Null becomes an empty text, so a null path equals an empty one in both comparisons.
  std::basic_string<TChar> s(pszPath ? pszPath : std::basic_string<TChar>());
  std::replace(s.begin(), s.end(), static_cast<TChar>('\\'), static_cast<TChar>('/'));
  return s;
}

// Calls fn(begin, end) for each name between separators (the empty ones
// included); stops and returns false as soon as fn does.
template <class Fn>
bool ForEachPathComponent(const std::wstring& wsPath, Fn fn) {
  size_t uStart = 0;
  // Runs one step past the last character so that the final name is reported too: "a/b" gives
  // (0,1) and (2,3), and an empty path gives (0,0). The size test must come first, before the
  // character is read.
  for (size_t i = 0; i <= wsPath.size(); ++i) {
    if (i == wsPath.size() || IsFolderSeparator(wsPath[i])) {
      if (!fn(uStart, i)) return false;
      uStart = i + 1;
    }
  }
  return true;
}

}  // namespace

bool IsFolderSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

void AddFolderSeparator(std::wstring& wsPath) {
  // An empty path stays empty; a separator added to it would turn a relative path into one that
  // starts at the root.
  if (!wsPath.empty() && !IsFolderSeparator(wsPath.back())) wsPath.push_back(GetFolderSeparator());
}

void AddFolderSeparator(wchar_t* wszPath) {
  if (!wszPath) return;
  size_t n = wcslen(wszPath);
  if (n == 0 || IsFolderSeparator(wszPath[n - 1])) return;
  // The array must have room for one more character and the terminator; the size cannot be checked
  // here.
  wszPath[n] = GetFolderSeparator();
  wszPath[n + 1] = L'\0';
}

void RemoveLastFolderSeparator(std::wstring& wsPath) {
  if (!wsPath.empty() && IsFolderSeparator(wsPath.back())) wsPath.pop_back();
}

void RemoveLastFolderSeparator(wchar_t* wszPath) {
  if (!wszPath) return;
  size_t n = wcslen(wszPath);
  if (n > 0 && IsFolderSeparator(wszPath[n - 1])) wszPath[n - 1] = L'\0';
}

void GetFileExtension(const std::wstring& wsPath, std::wstring& wsExtension) {
  // Searching for separators and the dot together keeps a dot in a folder name out: "a.b/c" stops
  // at the slash and has no extension, while "a.tar.gz" gives ".gz", dot included.
  size_t uPos = wsPath.find_last_of(L"/\\.");
  if (uPos == std::wstring::npos || wsPath[uPos] != L'.')
    wsExtension.clear();
  else
    wsExtension.assign(wsPath, uPos, std::wstring::npos);
}

void RemoveLastFolderNameSection(std::wstring& wsPath, std::wstring& wsName) {
  size_t uPos = wsPath.find_last_of(L"/\\");
  if (uPos == std::wstring::npos) {
    wsName = wsPath;
    wsPath.clear();
    return;
  }
  // The name is copied before the path is cut. "a/b/c" leaves "a/b/" and "c". The separator stays,
  // so a second call would give an empty name and the same path; remove the separator first to go
  // up another level.
  wsName.assign(wsPath, uPos + 1, std::wstring::npos);
  wsPath.erase(uPos + 1);
}

int CompareDirectoryPaths(const char* szPath1, const char* szPath2) {
  std::string s1 = WithForwardSeparators(szPath1);
  std::string s2 = WithForwardSeparators(szPath2);
  // "C:\Data" and "c:/data" are equal, but a trailing separator on one side still counts as a
  // difference.
  return CompareIgnoreCase(s1.c_str(), s2.c_str());
}

int CompareDirectoryPaths(const wchar_t* wszPath1, const wchar_t* wszPath2) {
  std::wstring ws1 = WithForwardSeparators(wszPath1);
  std::wstring ws2 = WithForwardSeparators(wszPath2);
  return CompareIgnoreCase(ws1.c_str(), ws2.c_str());
}

bool IsNameValid(const std::wstring& wsName, bool bAllowEmpty) {
  if (wsName.empty()) return bAllowEmpty;
  if (wsName[0] == L' ') return false;
  for (wchar_t c : wsName) {
    uint32_t v = CharValue(c);
    // Of the characters below 128 this leaves the blank (not in first place), the hyphen, the dot,
    // the underscore, digits and letters. Characters above 128 pass.
    if (v < 32 || (v >= 33 && v <= 44) || v == '/' || (v >= 58 && v <= 64) ||
        (v >= 91 && v <= 94) || v == 96 || (v >= 123 && v <= 128))
      return false;
  }
  return true;
}

bool IsValidNonPathFileName(const std::wstring& wsName) { return IsSafeOutsideName(wsName); }

bool IsValidOneWayRelativeFolder(const std::wstring& wsFolder) {
  // An empty folder is accepted here, although the shared check refuses it.
  return wsFolder.empty() || IsSafeOutsideRelativePath(wsFolder);
}

void ReplaceCharsForIdentifier(std::wstring& wsText) {
  for (wchar_t& c : wsText) {
    uint32_t v = CharValue(c);
    // Digits, letters and characters above 128 stay. The dot is replaced as well, so "my-file.txt"
    // becomes "my_file_txt"; an extension has to be added afterwards.
    if (v < '0' || (v >= ':' && v <= '@') || (v >= '[' && v <= '`') || (v >= '{' && v <= 128))
      c = L'_';
  }
}

void ReplaceCharsForFileName(std::wstring& wsText) { ReplaceCharsForIdentifier(wsText); }

bool CreateDirectoriesPath(const wchar_t* wszPath) {
  FUNC_STATE_ENTRY("::CDP");
  FUNC_STATE_PARAM(wszPath);
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  if (!wszPath) return false;
  // The whole path is tried first, before the length limit applies, so a single call is enough
  // when the parent is there.
  if (CreateDir(wszPath)) return true;

  size_t uLength = wcslen(wszPath);
  // Keeps the copy and its terminator within the stack array, and the number of cuts within aCuts.
  if (uLength < 1 || uLength > kMaxWalkedPathLength) return false;
  wchar_t wszCopy[kMaxWalkedPathLength + 1];
  wmemcpy(wszCopy, wszPath, uLength + 1);

  szStage = "trailing separators";
  if (IsFolderSeparator(wszCopy[uLength - 1])) {
    while (uLength > 0 && IsFolderSeparator(wszCopy[uLength - 1])) wszCopy[--uLength] = L'\0';
    if (CreateDir(wszCopy)) return true;
    ThreadContextSwitch("create directory path 1");
  }

  // Cut at separators from the end until a shorter path can be created...
  szStage = "find existing parent";
  size_t aCuts[kMaxWalkedPathLength];
  size_t uNumCuts = 0;
  bool bResult = false;
  // Visits the indexes from uLength - 1 down to 1. Index 0 is left alone, so a leading separator
  // is not cut and the path does not become empty.
  for (size_t i = uLength; i-- > 1;) {
    if (!IsFolderSeparator(wszCopy[i])) continue;
    wszCopy[i] = L'\0';
    // For "a/b/c" with nothing there yet, the cuts are 3 and then 1, trying "a/b" and then "a".
    aCuts[uNumCuts++] = i;
    if (CreateDir(wszCopy)) {
      bResult = true;
      break;
    }
    ThreadContextSwitch("create directory path 2");
  }
  if (!bResult) return false;

  // ...then grow it back one folder at a time.
  szStage = "create folders";
  while (uNumCuts > 0) {
    // The last cut is restored first: after "a", index 1 gives "a/b", where the zero at index 3
    // still ends the text, and index 3 then gives "a/b/c".
    wszCopy[aCuts[--uNumCuts]] = GetFolderSeparator();
    bResult = CreateDir(wszCopy);
    ThreadContextSwitch("create directory path 3");
    // Folders made before the failure are left in place.
    if (!bResult) break;
  }
  szStage = "final";
  return bResult;
}

bool RenameFileInDirectory(const wchar_t* wszDirectory, const wchar_t* wszOldName,
                           const wchar_t* wszNewName) {
  FUNC_STATE_ENTRY("::RFID");
  FUNC_STATE_PARAM(wszDirectory);
  FUNC_STATE_PARAM(wszOldName);
  FUNC_STATE_PARAM(wszNewName);
  std::wstring wsOld(wszDirectory ? wszDirectory : L"");
  AddFolderSeparator(wsOld);
  // Copied after the separator is added, so both paths share the same folder prefix.
  std::wstring wsNew(wsOld);
  wsOld += wszOldName ? wszOldName : L"";
  wsNew += wszNewName ? wszNewName : L"";
  return RenameFilePath(wsOld.c_str(), wsNew.c_str());
}

void AddPrefixToFileNames(const wchar_t* wszPrefix, std::vector<std::wstring>& vNames) {
  if (!wszPrefix || !*wszPrefix) return;
  for (std::wstring& wsName : vNames) wsName.insert(0, wszPrefix);
}

// Orders by character value and not by language or number: "B" comes before "a", and "file10"
// before "file2".
void SortFileNames(std::vector<std::wstring>& vNames) { std::sort(vNames.begin(), vNames.end()); }

bool IsAlphabeticallyLaterString(const std::wstring& wsFirst, const std::wstring& wsSecond) {
  size_t uCommon = std::min(wsFirst.size(), wsSecond.size());
  for (size_t i = 0; i < uCommon; ++i) {
    if (wsFirst[i] != wsSecond[i]) return CharValue(wsFirst[i]) > CharValue(wsSecond[i]);
  }
  // With an equal common part the longer name is later, so "abc" precedes "ab" in the descending
  // list. Equal names give false, as std::sort requires of its comparison.
  return wsFirst.size() > wsSecond.size();
}

void SortFileNamesDescending(std::vector<std::wstring>& vNames) {
  std::sort(vNames.begin(), vNames.end(), IsAlphabeticallyLaterString);
}

bool IsTimeBefore(const SFileAndTime& ft1, const SFileAndTime& ft2) {
  return ft1.m_ullTime < ft2.m_ullTime;
}

void SortFileNamesByFileTime(std::vector<std::wstring>& vNames, const wchar_t* wszFolder) {
  FUNC_STATE_ENTRY("::SFNBFT");
  FUNC_STATE_PARAM(wszFolder);
  std::wstring wsFolder(wszFolder ? wszFolder : L"");
  AddFolderSeparator(wsFolder);
  std::vector<SFileAndTime> vTimes;
  vTimes.reserve(vNames.size());
  for (std::wstring& wsName : vNames) {
    SFileAndTime ft;
    unsigned long long ullAccess = 0, ullModification = 0;
    // The path must be built before the swap below empties wsName. A file whose times cannot be
    // read gets 0 and so sorts to the front.
    if (!GetFileTimesByPath((wsFolder + wsName).c_str(), ft.m_ullTime, ullAccess, ullModification))
      ft.m_ullTime = 0;
    ft.m_wsName.swap(wsName);
    vTimes.push_back(std::move(ft));
  }
  // The stable sort keeps files with equal times, and those with 0, in the order they had in the
  // list.
  std::stable_sort(vTimes.begin(), vTimes.end(), IsTimeBefore);
  for (size_t i = 0; i < vTimes.size(); ++i) vNames[i].swap(vTimes[i].m_wsName);
}

int GetNetworkInterfaceIndexByName(INetworkConnectionsProvider* pProvider, const wchar_t* wszName) {
  FUNC_STATE_ENTRY("::GNIIBN");
  FUNC_STATE_PARAM(wszName);
  if (!pProvider || !wszName) return -1;
  INetworkInterfaces* pInterfaces = pProvider->GetNetworkInterfaces();
  if (!pInterfaces) return -1;
  // A copy: the list may be rescanned on another thread during the walk.
  const std::vector<std::wstring> vNames = pInterfaces->GetNames();
  // The match is exact, including case, and the first one wins. The index refers to the list as it
  // was when copied.
  for (size_t i = 0; i < vNames.size(); ++i)
    if (vNames[i] == wszName) return static_cast<int>(i);
  return -1;
}

// ---- Paths from outside ------------------------------------------------------

bool IsSafeOutsideName(const std::wstring& wsName) {
  // "." and ".." are refused as whole names, so a path built from accepted names cannot climb out
  // of its folder through them; a name such as "..a" passes.
  if (wsName.empty() || wsName == L"." || wsName == L"..") return false;
  for (wchar_t c : wsName) {
    uint32_t v = CharValue(c);
    if (v < 32 || IsFolderSeparator(c) || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF)
      return false;
  }
  return true;
}

bool IsSafeOutsideRelativePath(const std::wstring& wsPath) {
  if (wsPath.empty()) return false;
  // One trailing separator is allowed, so "a/b/" is judged as "a/b". Further empty names are
  // refused: "/a", "a//b" and "/" each yield one.
  size_t uTrailing = IsFolderSeparator(wsPath.back()) ? 1 : 0;
  std::wstring wsBody(wsPath, 0, wsPath.size() - uTrailing);
  return ForEachPathComponent(wsBody, [&wsBody](size_t uBegin, size_t uEnd) {
    return IsSafeOutsideName(wsBody.substr(uBegin, uEnd - uBegin));
  });
}

bool ConvertOutsideRelativePath(const char* pText, int iLength, std::wstring& wsPath) {
  FUNC_STATE_ENTRY("::COURP");
  // Cleared first, so after a refusal the caller holds an empty path and not an earlier one.
  wsPath.clear();
  if (!pText || iLength <= 0) return false;
  std::wstring wsConverted;
  const char* pBad = nullptr;
  ConvertString(pText, iLength, wsConverted, &pBad);
  // Only a text that encodes back to the very same bytes is valid UTF-8:
  // overlong forms re-encode shorter, cut sequences and values above
  // 0x10FFFF go missing, and surrogates are refused by the name test.
  std::string sBack;
  ConvertString(wsConverted.data(), static_cast<int>(wsConverted.size()), sBack);
  if (pBad || sBack.size() != static_cast<size_t>(iLength) ||
      std::memcmp(sBack.data(), pText, sBack.size()) != 0)
    return false;
  // Checked on the decoded text, because that is the text the file system calls will get.
  if (!IsSafeOutsideRelativePath(wsConverted)) return false;
  wsPath.swap(wsConverted);
  return true;
}

bool JoinOutsideRelativePath(const std::wstring& wsRoot, const std::wstring& wsRelative,
                             std::wstring& wsFullPath) {
  // Checked again here, so the result does not depend on the caller having used
  // ConvertOutsideRelativePath.
  if (!IsSafeOutsideRelativePath(wsRelative)) return false;
  std::wstring wsResult(wsRoot);
  AddFolderSeparator(wsResult);
  for (wchar_t c : wsRelative) wsResult.push_back(IsFolderSeparator(c) ? GetFolderSeparator() : c);
  // Built aside and swapped in last: a refusal leaves wsFullPath as it was, and it may be the same
  // string as wsRoot or wsRelative.
  wsFullPath.swap(wsResult);
  return true;
}

}  // namespace mu
