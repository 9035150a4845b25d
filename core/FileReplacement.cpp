// Whole-file replacement through a file beside the target (see FileReplacement.h).
#include "core/FileReplacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "core/FileAccess.h"
#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/TextConversion.h"

namespace {

// Replaces a file by writing the new content to a temporary file beside it and renaming that over
// the target. Both public functions end in ReplaceWithMode, whose order matters: open, set the
// mode, write, sync, close, rename, then sync the folder. bDone carries a failed write or sync
// forward, which skips the rename and removes the temporary file. The counter and the process id
// make up that file's name.
std::atomic<unsigned int> g_uiReplacementCounter{0};

// Syncs the folder holding the path, so that the rename survives a power loss.
void SyncFolderOf(const std::string& sPath) {
  // Cuts off the last component: /data/a.cfg gives /data, /a.cfg gives / and a.cfg gives the
  // current folder.
  size_t nSlash = sPath.rfind('/');
  std::string sFolder = nSlash == std::string::npos ? std::string(".")
                        : nSlash == 0                ? std::string("/")
                                                     : sPath.substr(0, nSlash);
  int fd = open(sFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename is already done by now, so a failure here does not change the caller's result.
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// pMode: the new file's mode; null keeps the target's.
bool ReplaceWithMode(const wchar_t* wszPath, const mu::SFilePiece* pPieces, int iCount, const mode_t* pMode) {
  using namespace mu;
  FUNC_STATE_ENTRY("::RFC");
  FUNC_STATE_PARAM(wszPath);
  if (!wszPath || !*wszPath || iCount < 0 || (iCount > 0 && !pPieces)) return false;
  // A name of its own per call, so two replacements of one file never share it.
  std::wstring wsBeside = wszPath;
  wsBeside += L".tmp";
  wsBeside += std::to_wstring(static_cast<long>(getpid()));
  wsBeside += L'_';
  wsBeside += std::to_wstring(g_uiReplacementCounter.fetch_add(1));

  const char* szStage = "open";
  FUNC_STATE_PARAM(szStage);
  CFileAccess file;
  if (!file.Open(wsBeside.c_str(), CFileAccess::FM_CreateOrTruncate)) return false;
  const std::string sTarget = WideStringToNarrow(wszPath);
  struct stat stTarget;
  // With neither pMode nor an existing target, the file keeps the 0600 it was created with.
  if (pMode)
    chmod(WideStringToNarrow(wsBeside).c_str(), *pMode);
  else if (stat(sTarget.c_str(), &stTarget) == 0)
    chmod(WideStringToNarrow(wsBeside).c_str(), stTarget.st_mode & 07777);

  szStage = "write";
  bool bDone = true;
  for (int i = 0; i < iCount && bDone; ++i) {
    if (pPieces[i].m_iSize <= 0 || !pPieces[i].m_pData) continue;
    bDone = file.Write(pPieces[i].m_pData, pPieces[i].m_iSize) == pPieces[i].m_iSize;
  }
  szStage = "sync";
  // The content must reach the storage before the rename; otherwise a power loss could leave the
  // target name on an incomplete file.
  bDone = bDone && file.Flush();
  file.Close();
  szStage = "rename";
  bDone = bDone && RenameFilePath(wsBeside.c_str(), wszPath);
  if (bDone)
    SyncFolderOf(sTarget);
  else
    DeleteFilePath(wsBeside.c_str());
  return bDone;
}

}  // namespace

namespace mu {

bool ReplaceFileContent(const wchar_t* wszPath, const SFilePiece* pPieces, int iCount) {
  return ReplaceWithMode(wszPath, pPieces, iCount, nullptr);
}

bool ReplaceFileWithMode(const std::string& sPath, const std::string& sText, mode_t mode) {
  std::wstring wsPath;
  ConvertString(sPath.c_str(), static_cast<int>(sPath.size()), wsPath);
  const SFilePiece piece = {sText.data(), static_cast<int>(sText.size())};
  return ReplaceWithMode(wsPath.c_str(), &piece, 1, &mode);
}

}  // namespace mu
