// The log files' text with CR LF line ends.
#include "core/LogTextFiles.h"

#include "core/FileAccess.h"
#include "core/FunctionState.h"
#include "core/MemBlock.h"
#include "core/TextHelpers.h"
#include "core/UnitPaths.h"

namespace mu {

int ReadFileReplaceNewLinesLimited(const std::wstring& wsPath, CMemBlockPtr& block, int iLimit) {
  FUNC_STATE_ENTRY("LTF::RFRNL");
  CMemBlockPtr file;
  const int n = CFileAccess::ToBuffer(wsPath.c_str(), file);
  if (n <= 0) return n;
  // Every line end may double; the terminator takes one byte of the size,
  // so without a limit the size is one more than the doubled length.
  const long long llWhole = 2LL * n + 1;
  const long long llSize = iLimit > 0 && iLimit < llWhole ? iLimit : llWhole;
  if (llSize > 0x7fffffffLL) return -1;
  const int iSize = static_cast<int>(llSize);
  if (block.ResizeIfNeeded(static_cast<unsigned int>(iSize)) == nullptr) return -1;
  return ReplaceNewLines(reinterpret_cast<const char*>(file.m_pData), reinterpret_cast<char*>(block.m_pData),
                         "\r\n", n, iSize);
}

int ReadSysLogFile(CMemBlockPtr& block, int iLimit) {
  return ReadFileReplaceNewLinesLimited(UnitPath(std::wstring(L"/etc/velmarix/data/VRX/messages")), block, iLimit);
}

int ReadCrashesFile(CMemBlockPtr& block, int iLimit) {
  return ReadFileReplaceNewLinesLimited(UnitPath(std::wstring(L"/etc/velmarix/data/VRX/Crashes.txt")), block,
                                        iLimit);
}

}  // namespace mu
