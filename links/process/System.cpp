// One external command run word by word (see System.h).
#include "links/process/System.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "core/FunctionState.h"
#include "core/Locks.h"
#include "core/SystemActions.h"
#include "core/TextLogger.h"
#include "links/process/ProcessLineSplitter.h"

namespace {

std::string JoinedCommand(const std::vector<std::string>& vArgs) {
  std::string s;
  for (const std::string& sWord : vArgs) {
    if (!s.empty()) s += ' ';
    s += sWord;
  }
  return s;
}

// Waits up to llMicroseconds for output: on the pipe itself, or through
// the given clock (which keeps the time of its own).
void WaitForOutput(int fdOutput, long long llMicroseconds, ISchedulerClock* pClock) {
  if (pClock) {
    CWinEvent evNever;
    pClock->WaitForEvent(evNever, llMicroseconds);
    return;
  }
  pollfd pfd = {fdOutput, POLLIN, 0};
  (void)poll(&pfd, 1, static_cast<int>(llMicroseconds / 1000));
}

// Ends a command that is still running (a zombie is left alone, so the
// signal cannot reach a reused id), then reaps it.
void EndAndReap(int iPid, bool bEnd) {
  siginfo_t info{};
  if (bEnd && waitid(P_PID, static_cast<id_t>(iPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
    (void)kill(iPid, SIGKILL);
  (void)mu::SystemActions().WaitProgram(iPid);
}

}  // namespace

CSystem& CSystem::operator<<(const std::string& sWord) {
  m_vWords.push_back(sWord);
  m_strCommand += sWord;
  m_strCommand += ' ';
  return *this;
}

void CSystem::Clear() {
  m_vWords.clear();
  m_strCommand.clear();
}

bool CSystem::ExecuteCommand() {
  FUNC_STATE_ENTRY("SYS::EC");
  const int iStatus = m_vWords.empty() ? -1 : mu::SystemActions().RunProgram(m_vWords, nullptr);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s - command = %s returned %d",
                  "bool CSystem::ExecuteCommand()", m_strCommand.c_str(), iStatus);
  Clear();
  return iStatus == 0;
}

bool CSystem::ExecuteCommand(std::string& sOutput, int iTimeoutSeconds, size_t uMaxBytes) {
  const bool bResult = ExecuteCommand(m_vWords, sOutput, iTimeoutSeconds, uMaxBytes, m_pClock);
  Clear();
  return bResult;
}

bool CSystem::ExecuteCommand(const std::vector<std::string>& vArgs, std::string& sOutput, int iTimeoutSeconds,
                             size_t uMaxBytes, ISchedulerClock* pClock) {
  FUNC_STATE_ENTRY("SYS::ECO");
  const std::string sCommand = JoinedCommand(vArgs);
  ITextLogger* pLog = mu::g_ptlTextLogger;
  // What this process has buffered goes out before the child writes.
  (void)fflush(nullptr);
  if (vArgs.empty() || vArgs[0].empty()) {
    LogTextMessageF(pLog, IBaseLogger::Warning, "No command to run.");
    return false;
  }
  int fdInput = -1;
  int fdOutput = -1;
  const int iPid = mu::SystemActions().StartProgram(vArgs, &fdInput, &fdOutput);
  const int iStartError = errno;
  // The command gets no input: a question it asks reads end of file.
  if (fdInput >= 0) (void)close(fdInput);
  if (iPid <= 0 || fdOutput < 0) {
    if (fdOutput >= 0) (void)close(fdOutput);
    if (iPid > 0) EndAndReap(iPid, true);
    errno = iStartError;
    std::perror(sCommand.c_str());
    LogTextMessageF(pLog, IBaseLogger::Warning, "Command \"%s\" did not start.", sCommand.c_str());
    return false;
  }
  (void)fcntl(fdOutput, F_SETFL, fcntl(fdOutput, F_GETFL) | O_NONBLOCK);

  const size_t uStart = sOutput.size();
  bool bFull = false;
  CProcessLineSplitter splitter(MAX_LINE);
  const CProcessLineSplitter::FLine fnLine = [&](const char* pText, int iLength) {
    const size_t uLength = static_cast<size_t>(iLength);
    if (bFull || (uMaxBytes > 0 && sOutput.size() - uStart + uLength + 2 > uMaxBytes)) {
      bFull = true;
      return;
    }
    sOutput.append(pText, uLength);
    sOutput += "\r\n";
  };
  const long long llIdleLimit = iTimeoutSeconds > 0 ? static_cast<long long>(iTimeoutSeconds) * 10 : -1;
  long long llIdlePolls = 0;
  int iWaitingLines = 0;
  bool bEnded = false;
  bool bReadError = false;
  char achRead[4096];
  WaitForOutput(fdOutput, FIRST_WAIT_US, pClock);
  while (!bFull) {
    const ssize_t n = read(fdOutput, achRead, sizeof(achRead));
    if (n > 0) {
      splitter.Feed(achRead, static_cast<size_t>(n), fnLine);
      llIdlePolls = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) {
      bReadError = n < 0;
      bEnded = true;
      splitter.Flush(fnLine);
      break;
    }
    WaitForOutput(fdOutput, POLL_US, pClock);
    ++llIdlePolls;
    if (llIdlePolls % POLLS_PER_WAITING_LINE == 0)
      LogTextMessageF(pLog, IBaseLogger::Warning, "Waiting for \"%s\" (%d)", sCommand.c_str(), ++iWaitingLines);
    if (llIdleLimit >= 0 && llIdlePolls > llIdleLimit) {
      LogTextMessageF(pLog, IBaseLogger::Warning, "Timeout waiting for \"%s\".", sCommand.c_str());
      break;
    }
  }
  const int iReadError = errno;
  (void)close(fdOutput);
  // A command left talking or silent is ended; one whose output ended is
  // waited for.
  EndAndReap(iPid, !bEnded);
  if (bReadError) {
    errno = iReadError;
    std::perror("Read stream:");
    return false;
  }
  return true;
}
