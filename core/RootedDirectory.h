// A directory below a storage root, reached one name at a time with
// O_NOFOLLOW | O_DIRECTORY, so that neither a ".." nor a symbolic link
// planted in the tree leads a request from outside out of its root. Files
// are opened, renamed, deleted, listed and timed through the directory's
// descriptor, never by a path built from the outside names.
//
// The root itself is the unit's own setting (already mapped onto the unit's
// root) and is opened as given; only the relative part and the file names
// are outside input. One owner at a time; no lock.
#pragma once

#include <string>
#include <vector>

#include "core/FileAccess.h"

class CRootedDirectory {
 public:
  CRootedDirectory() = default;
  ~CRootedDirectory();
  CRootedDirectory(const CRootedDirectory&) = delete;
  CRootedDirectory& operator=(const CRootedDirectory&) = delete;

  // Opens wsRoot, then each name of wsRelative below it. wsRelative is empty
  // (the root itself) or passes mu::IsSafeOutsideRelativePath. False, with
  // nothing open, when the path is refused or a level is missing, is not a
  // directory or is a symbolic link.
  [[nodiscard]] bool Open(const std::wstring& wsRoot, const std::wstring& wsRelative);
  // The same, creating each missing level (0755) on the way; a level that
  // exists as a symbolic link is still refused.
  [[nodiscard]] bool OpenOrCreate(const std::wstring& wsRoot, const std::wstring& wsRelative);
  void Close();
  bool IsOpen() const { return m_iDescriptor >= 0; }
  // Root, '/' and the relative path ('/' between names, no trailing one).
  const std::wstring& GetPath() const { return m_wsPath; }

  // A name inside the directory: mu::IsSafeOutsideName.
  static bool IsAcceptableName(const std::wstring& wsName);

  // Opens the file (no link followed); false for a refused name.
  [[nodiscard]] bool OpenFile(const std::wstring& wsName, CFileAccess::FileMode eMode, CFileAccess& file) const;
  // Creates a new file (O_EXCL | O_NOFOLLOW: neither an existing file nor
  // a planted link is taken) and opens it for writing.
  [[nodiscard]] bool CreateNewFile(const std::wstring& wsName, CFileAccess& file) const;
  // Moves a file of this directory into another open one (renameat).
  bool MoveFileTo(const std::wstring& wsName, const CRootedDirectory& target, const std::wstring& wsNewName) const;
  // A regular file of that name exists (links are not followed).
  bool FileExists(const std::wstring& wsName) const;
  // Renames inside the directory; false for a refused name or a failure.
  bool RenameFile(const std::wstring& wsOldName, const std::wstring& wsNewName) const;
  // Deletes the file; a missing file counts as deleted. Other failures are
  // logged and give false.
  bool DeleteFile(const std::wstring& wsName) const;
  // Status-change, access and modification times in seconds since 1970.
  bool GetFileTimes(const std::wstring& wsName, unsigned long long& ullChange, unsigned long long& ullAccess,
                    unsigned long long& ullModification) const;
  // Sets the access and modification times.
  bool SetFileTimes(const std::wstring& wsName, unsigned long long ullAccess, unsigned long long ullModification) const;
  // Appends the names of the regular files ending in wszEnding, in the
  // system's order; -1 when the directory cannot be read.
  int FindFiles(const wchar_t* wszEnding, std::vector<std::wstring>& vNames) const;
  // Appends the names of the directories inside (links are not followed);
  // -1 when the directory cannot be read.
  int FindDirectories(std::vector<std::wstring>& vNames) const;

 private:
  int m_iDescriptor = -1;
  std::wstring m_wsPath;
};
