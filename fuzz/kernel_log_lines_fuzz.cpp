// Feeds arbitrary blocks to the kernel-log line splitter, as a read of the
// kernel log may return them: every line passed on lies inside the block,
// after the previous one, holds no newline, is not empty and does not end
// in a blank or a control character; there are never more lines than
// newlines plus one, and a "<6>" or "<7>" line is never passed on whole.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/KernelLogMonitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > 1 << 16) return 0;
  const char* pBlock = reinterpret_cast<const char*>(pData);
  const int iSize = static_cast<int>(nSize);
  const char* pLastEnd = pBlock;
  int iSeen = 0;
  const int iPassed = klm::SplitKernelLogLines(pBlock, iSize, [&](const char* pLine, int iLength) {
    ++iSeen;
    if (iLength <= 0 || pLine < pLastEnd || pLine + iLength > pBlock + iSize) __builtin_trap();
    if (std::memchr(pLine, '\n', static_cast<size_t>(iLength))) __builtin_trap();
    if (static_cast<unsigned char>(pLine[iLength - 1]) < 0x21) __builtin_trap();
    // A prefix that was taken off sits right before the line and was not a
    // dropped priority.
    if (pLine >= pBlock + 3 && pLine[-3] == '<' && pLine[-1] == '>' && (pLine - 3 == pBlock || pLine[-4] == '\n') &&
        pLine[-2] > '5' && pLine[-2] <= '9')
      __builtin_trap();
    pLastEnd = pLine + iLength;
  });
  if (iPassed != iSeen) __builtin_trap();
  size_t nNewlines = 0;
  for (size_t i = 0; i < nSize; ++i) nNewlines += pData[i] == '\n';
  if (static_cast<size_t>(iPassed) > nNewlines + 1) __builtin_trap();
  return 0;
}
