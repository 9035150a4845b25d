// External programs with pipes (see ExPr.h).
#include "app/ExPr.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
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

int ExPr::RunCommandGetText(const char* const* argv, std::string& sText, int iMaxBytes,
                            int iIdleMilliseconds) {
  FUNC_STATE_ENTRY("ExPr::RCGT");
  int iPipe = -1;
  const int iPID = popen2(nullptr, &iPipe, argv);
  FUNC_STATE_PARAM(iPID);
  if (iPID <= 0) return -1;
  const size_t uStart = sText.size();
  const size_t uLimit = iMaxBytes > 0 ? static_cast<size_t>(iMaxBytes) : 0;
  std::string sLine;  // the line being read, without its end
  bool bFull = false;
  bool bEnded = false;
  // The line with "\r\n" when it fits whole; false (and nothing more) once one does not.
  auto addLine = [&]() {
    if (sText.size() - uStart + sLine.size() + 2 > uLimit) return !(bFull = true);
    sText += sLine;
    sText += "\r\n";
    sLine.clear();
    return true;
  };
  char aChunk[1024];
  while (!bFull) {
    struct pollfd pfd = {iPipe, POLLIN, 0};
    const int iReady = poll(&pfd, 1, iIdleMilliseconds);
    if (iReady < 0 && errno == EINTR) continue;
    if (iReady <= 0) break;  // silent too long, or poll failed
    const ssize_t n = read(iPipe, aChunk, sizeof(aChunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      bEnded = n == 0;
      break;
    }
    for (ssize_t i = 0; i < n && !bFull; ++i) {
      if (aChunk[i] == '\n') {
        (void)addLine();
      } else if (aChunk[i] != '\r') {
        sLine += aChunk[i];
        if (sLine.size() + 2 > uLimit) bFull = true;  // a line longer than the whole text may be
      }
    }
  }
  // The last line of an output that ended without its line feed.
  if (bEnded && !bFull && !sLine.empty()) (void)addLine();
  close(iPipe);
  // A child still running here is stuck or has more than we take; one that
  // ended stays a zombie until the wait, so the signal cannot reach another.
  // Only a child of ours is signalled (a stand-in seam may give any number).
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(iPID), &info, WEXITED | WNOHANG | WNOWAIT) == 0) (void)kill(iPID, SIGKILL);
  (void)Wait(iPID);
  return static_cast<int>(sText.size() - uStart);
}
