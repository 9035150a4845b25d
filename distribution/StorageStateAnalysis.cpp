// The storage's functional state (see StorageStateAnalysis.h).
#include "distribution/StorageStateAnalysis.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/FunctionState.h"
#include "core/UnitPaths.h"
#include "core/TextConversion.h"

namespace {

// Judges how usable a storage root is, first by the size and free space of its file system, then
// by writing a small file there and deleting it. Analyze runs these checks in order and stops at
// the first that settles the state, so nothing is written to a missing or full storage. The count
// written and the result of the deletion then tell a read-only storage from a faulty one.
const char kStorageTestText[] = "Hello Storage.\r\n";
// The text's 14 characters plus CR and LF, without the closing zero.
constexpr int kStorageTestLength = 16;

// The root opened as a directory; -1 when it is none.
int OpenStorageRoot(const std::string& sRoot) {
  return open(sRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

int CStorageTestFile::Write(const std::string& sRoot, const char* pData, int iLength) {
  FUNC_STATE_ENTRY("STF::W");
  const int iRoot = OpenStorageRoot(sRoot);
  if (iRoot < 0) return -1;
  // A stale entry goes first; a link is removed itself, never followed.
  (void)unlinkat(iRoot, CStorageStateAnalysis::kTestFileName, 0);
  int iFile;
  do {
    // O_EXCL makes this fail when the old entry could not be unlinked; Analyze then gets -1 and
    // reports read-only.
    iFile = openat(iRoot, CStorageStateAnalysis::kTestFileName,
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (iFile < 0 && errno == EINTR);
  close(iRoot);
  if (iFile < 0) return -1;
  int iWritten = 0;
  while (iWritten < iLength) {
    const ssize_t n = write(iFile, pData + iWritten, static_cast<size_t>(iLength - iWritten));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    iWritten += static_cast<int>(n);
  }
  if (close(iFile) != 0 && iWritten == iLength) iWritten = iLength - 1;  // a failed close lost the data
  return iWritten;
}

bool CStorageTestFile::Delete(const std::string& sRoot) {
  const int iRoot = OpenStorageRoot(sRoot);
  if (iRoot < 0) return false;
  const bool bDeleted = unlinkat(iRoot, CStorageStateAnalysis::kTestFileName, 0) == 0;
  close(iRoot);
  return bDeleted;
}

CStorageStateAnalysis::CStorageStateAnalysis(std::unique_ptr<IDiskSpaceSource> pDiskSpace,
                                             std::unique_ptr<IStorageTestFile> pTestFile)
    : m_pDiskSpace(std::move(pDiskSpace)), m_pTestFile(std::move(pTestFile)) {}

EStorageFunctionalState CStorageStateAnalysis::Analyze(const std::wstring& wsRoot, unsigned long long& ullTotal) {
  FUNC_STATE_ENTRY("SSA::A");
  ullTotal = 0;
  if (wsRoot.empty()) return SFS_MISSING;
  unsigned long long ullFree = 0;
  if (!m_pDiskSpace->GetDiskSpace(wsRoot, ullTotal, ullFree)) {
    ullTotal = 0;
    return SFS_MISSING;
  }
  // Less than 1/256 of the size free counts as full: on 256 GiB, anything under 1 GiB. ullTotal
  // keeps the size.
  if (ullFree < (ullTotal >> 8)) return SFS_FULL;
  // Held back until the write test has passed.
  const EStorageFunctionalState eCandidate = ullTotal > kLimitedStorageBytes ? SFS_OK : SFS_LIMITED;
  std::string sRoot;
  const std::wstring wsMapped = mu::UnitPath(wsRoot);
  mu::ConvertString(wsMapped.c_str(), static_cast<int>(wsMapped.size()), sRoot);
  const int iWritten = m_pTestFile->Write(sRoot, kStorageTestText, kStorageTestLength);
  if (iWritten < 0) return SFS_READ_ONLY;
  // Done after a short write too, so that a partial file is removed as well.
  const bool bDeleted = m_pTestFile->Delete(sRoot);
  if (iWritten < kStorageTestLength || !bDeleted) return SFS_FAULTY;
  return eCandidate;
}
