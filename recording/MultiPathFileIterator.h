// CMultiPathFileIterator: walks several directory trees as one, in
// ascending name order, depth first, and hands every directory and file to
// a handler, which may stop the walk; Continue goes on where it stopped.
// Directories of the same name at the same level of different roots are
// opened together and their contents merged, so that the dated folders
// (year, month, day) of several storage roots are visited once, oldest
// first.
//
// The trees are written by others (shares, sticks): every directory below a
// root is reached from the root one name at a time with
// O_DIRECTORY | O_NOFOLLOW, and an entry is a directory only when it is one
// itself, never through a symbolic link: a link is handed over as a file.
//
// No lock: the owner calls it from one thread at a time.
#pragma once

#include <string>
#include <vector>

class IMultiPathOrderHandler {
 public:
  // Before a directory is listed; clearing bEnter keeps its contents out.
  virtual void HandleDirectoryOpen(const std::wstring& wsPath, bool& bStop, int iGroup, bool& bEnter) = 0;
  // After everything below the directory has been handled.
  virtual void HandleDirectoryClose(const std::wstring& wsPath, bool& bStop) = 0;
  virtual void HandleFile(const std::wstring& wsPath, bool& bStop) = 0;

 protected:
  ~IMultiPathOrderHandler() = default;
};

class CMultiPathFileIterator {
 public:
  enum EEntryKind { EK_FILE = 1, EK_DIRECTORY = 2, EK_OPENED_DIRECTORY = 3 };

  struct SPathEntry {
    EEntryKind eKind = EK_DIRECTORY;
    int iGroup = 0;
    std::wstring wsDirectory;  // the parent path
    std::wstring wsName;       // empty for a root
    size_t uRoot = 0;          // the root the entry lies under
    std::wstring Path() const;
  };

  // Where the handler's calls go (not owned).
  void SetHandler(IMultiPathOrderHandler* pHandler) { m_pHandler = pHandler; }
  // A root; wsPath is a unit path (before mapping onto the unit's root).
  void AddRootDirectory(const std::wstring& wsPath);
  void Reset();
  // Opens all roots and walks; true when the handler stopped the walk.
  bool Start();
  // Walks on from where the walk stopped; true when stopped again.
  bool Continue();
  bool IsDone() const { return m_vEntries.empty(); }
  // The roots added since the last Reset.
  const std::vector<std::wstring>& GetRoots() const { return m_vRoots; }

  static bool PathEntryCompareByNameDescending(const SPathEntry& a, const SPathEntry& b);

  // A descriptor of the directory wsRelative ('/' between names) below the
  // unit path wsRoot, each name opened without following a link; -1 when a
  // level is missing, is no directory or is a link. The caller closes it.
  static int OpenDirectoryBelowRoot(const std::wstring& wsRoot, const std::wstring& wsRelative);
  // The root-relative part of a path under the root ("" for the root).
  static bool RelativeToRoot(const std::wstring& wsRoot, const std::wstring& wsPath, std::wstring& wsRelative);

 private:
  // Lists the entry's directory into vOut; false when the handler stopped.
  bool DevelopDirectoryEntry(SPathEntry& entry, std::vector<SPathEntry>& vDirectories,
                             std::vector<SPathEntry>& vFiles, int iFileGroup, int iDirectoryGroup);
  void OpenInitialPaths(bool& bStop);
  void DevelopNextEntries(bool& bStop);

  int m_iGroupCounter = 0;
  IMultiPathOrderHandler* m_pHandler = nullptr;
  std::vector<SPathEntry> m_vEntries;
  std::vector<std::wstring> m_vRoots;
};
