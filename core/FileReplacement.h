// Replacing a whole file so that nothing is ever half-written: the new
// content goes to a file beside the target, is synced and renamed over it, so
// a reader or a crash finds the old content or the new one, never part of
// one. Loggers that rewrite their file whole use it.
#pragma once

#include <sys/types.h>

#include <string>

namespace mu {

// One piece of the new content.
struct SFilePiece {
  const void* m_pData;
  int m_iSize;  // 0 or less: nothing
};

// Writes the pieces, in order, as the whole content of the file (created when
// missing; an existing file keeps its permission bits). False, with the old
// file untouched and no file left beside it, when any step fails; the failure
// is logged by the file layer.
bool ReplaceFileContent(const wchar_t* wszPath, const SFilePiece* pPieces, int iCount);

// The same with one text, the file getting the mode (the file beside is
// 0600 until it has it, so a private file is never readable by others).
[[nodiscard]] bool ReplaceFileWithMode(const std::string& sPath, const std::string& sText, mode_t mode);

}  // namespace mu
