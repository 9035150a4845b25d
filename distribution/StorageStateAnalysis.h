// CStorageStateAnalysis: how usable the recordings storage is, from the
// size of its file system and one small test write at its root.
//
// The test file is the one thing the unit creates at the root by a fixed
// name, so it is made with care: a stale entry of that name is unlinked
// (never followed) and the file is created anew, exclusively and without
// following links, so whatever a planted link points to stays whole.
#pragma once

#include <memory>
#include <string>

#include "records/MonitorMessage.h"
#include "recording/OldFilesRemover.h"  // IDiskSpaceSource

// The test file's creation, write and deletion at a root (a path already
// mapped onto the unit's root).
class IStorageTestFile {
 public:
  virtual ~IStorageTestFile() = default;
  // Creates the file and writes the bytes; the count written, or -1 when
  // the file could not be created.
  virtual int Write(const std::string& sRoot, const char* pData, int iLength) = 0;
  // Deletes it again; false when that failed.
  virtual bool Delete(const std::string& sRoot) = 0;
};

// The real file system, below the root opened as a directory.
class CStorageTestFile final : public IStorageTestFile {
 public:
  int Write(const std::string& sRoot, const char* pData, int iLength) override;
  bool Delete(const std::string& sRoot) override;
};

class CStorageStateAnalysis {
 public:
  // The name of the test file at the root.
  static constexpr const char* kTestFileName = "TestFile.tmp";
  // A file system of at most this many bytes is "Limited".
  static constexpr unsigned long long kLimitedStorageBytes = 1073741823ULL;

  // Neither may be null.
  CStorageStateAnalysis(std::unique_ptr<IDiskSpaceSource> pDiskSpace, std::unique_ptr<IStorageTestFile> pTestFile);

  // The state of the storage at wsRoot (a fixed path of the unit, before
  // mapping; empty: no storage). ullTotal: the file system's size, 0 when
  // it cannot be read.
  EStorageFunctionalState Analyze(const std::wstring& wsRoot, unsigned long long& ullTotal);

 private:
  std::unique_ptr<IDiskSpaceSource> m_pDiskSpace;
  std::unique_ptr<IStorageTestFile> m_pTestFile;
};
