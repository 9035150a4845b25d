// External programs with pipes (see ExPr.h).
#include "app/ExPr.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/FunctionState.h"
#include "core/MemBlock.h"
#include "core/SystemActions.h"

int ExPr::popen2(int* pfdStdin, int* pfdStdout, const char* const* argv) {
  if (pfdStdin) *pfdStdin = -1;
  if (pfdStdout) *pfdStdout = -1;
  if (!argv || !argv[0]) return -1;
  std::vector<std::string> vArgs;
  for (const char* const* p = argv; *p; ++p) vArgs.emplace_back(*p);
  return mu::SystemActions().StartProgram(vArgs, pfdStdin, pfdStdout);
}

int ExPr::Wait(int iPid) { return mu::SystemActions().WaitProgram(iPid); }

int ExPr::RunProcessGetOutput(const char* const* argv, CMemBlockPtr& block) {
  FUNC_STATE_ENTRY("ExPr::RPGO");
  int iPipe = -1;
  int iPID = popen2(nullptr, &iPipe, argv);
  FUNC_STATE_PARAM(iPID);
  FUNC_STATE_PARAM(iPipe);
  if (iPID <= 0) return 0;
  int iPos = 0;
  FUNC_STATE_PARAM(iPos);
  for (;;) {
    if (static_cast<unsigned int>(iPos) >= block.m_uiLength) {
      const unsigned int uiLength = block.m_uiLength;
      const unsigned int uiNew = uiLength < 1024 ? uiLength + 1024 : uiLength * 2;
      // A block that cannot grow (or would pass what an int counts) ends
      // the reading; the child is still reaped below.
      if (uiNew <= uiLength || uiNew > 0x7FFFFFFFu || !block.Resize(uiNew)) break;
    }
    const ssize_t n = read(iPipe, block.m_pData + iPos, block.m_uiLength - static_cast<unsigned int>(iPos));
    if (n > 0) {
      iPos += static_cast<int>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // Closing first: a child still writing gets EPIPE instead of blocking the wait.
  close(iPipe);
  (void)Wait(iPID);
  return iPos;
}
