// The tracker of one external program (see TrackExtProcess.h).
#include "links/process/TrackExtProcess.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/SystemActions.h"
#include "core/SystemFunctions.h"
#include "core/TextLogger.h"
#include "links/process/ProcessLineSplitter.h"

std::atomic<bool> g_bSuspectingProcessTerminationTroubles{false};

namespace {

// Waits for a child of this process to end: its exit code, or -1 when a
// signal ended it or it is not a child.
int ReapChild(int iPid) {
  if (iPid <= 0) return -1;
  int iStatus = 0;
  while (waitpid(static_cast<pid_t>(iPid), &iStatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

// A descriptor that becomes readable when the child ends; -1 where the
// kernel has none (the loop then looks once a second).
int OpenProcessDescriptor(int iPid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, iPid, 0));
#else
  (void)iPid;
  return -1;
#endif
}

// Whether the child has ended, without reaping it; its exit status byte.
bool HasEnded(int iPid, int& iExitCode) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(iPid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno != EINTR;  // no child of ours any more: nothing to wait for
  if (info.si_pid != iPid) return false;
  iExitCode = info.si_code == CLD_EXITED ? (info.si_status & 0xFF) : -1;
  return true;
}

}  // namespace

CTrackExtProcess::CTrackExtProcess(ISchedulerClock* pClock)
    : m_pClock(pClock), m_fdWakeUp(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  m_evIdle.Signal();
  CMutexProtection lock(m_mtxProcess);
  m_llStatusSince = Now();
}

CTrackExtProcess::~CTrackExtProcess() {
  StopTracking();
  if (m_fdWakeUp >= 0) close(m_fdWakeUp);
}

long long CTrackExtProcess::Now() const {
  return m_pClock ? m_pClock->GetMonotonicMicroseconds() : static_cast<long long>(mu::GetTimestamp());
}

bool CTrackExtProcess::StartTracking(const char* szProcessName, const std::vector<std::string>& vArgs,
                                     bool bStartThread) {
  FUNC_STATE_ENTRY("TEP::ST");
  const char* szName = szProcessName ? szProcessName : "process";
  FUNC_STATE_PARAM(szName);
  if (vArgs.empty() || vArgs[0].empty()) return false;
  {
    CMutexProtection lock(m_mtxProcess);
    m_sProcessName = szName;
    if (m_epsStatus != epsIdle) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Invalid status (%d) when starting to track %s",
                      static_cast<int>(m_epsStatus), szName);
      return false;
    }
  }
  if (!mu::g_bEnableFileSystemSync.load()) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Process tracking failure for %s due to file system sync disabled.", szName);
    return false;
  }
  // The thread of an earlier program has handed its end over; it returns
  // at once.
  if (bStartThread && m_thFollow.joinable() && !IsTracking()) m_thFollow.join();
  int fdOutput = -1;
  {
    CMutexProtection lock(m_mtxProcess);
    if (m_epsStatus != epsIdle) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Invalid status (%d) when starting to track %s",
                      static_cast<int>(m_epsStatus), szName);
      return false;
    }
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Starting %s", szName);
    int fdInput = -1;
    const int iPid = mu::SystemActions().StartProgram(vArgs, &fdInput, &fdOutput);
    const int iError = errno;
    // The program gets no input: a question it asks reads end of file.
    if (fdInput >= 0) close(fdInput);
    if (iPid <= 0 || fdOutput < 0) {
      m_iLastError = iError;
      if (fdOutput >= 0) close(fdOutput);
      if (iPid > 0) {
        kill(iPid, SIGKILL);
        (void)mu::SystemActions().WaitProgram(iPid);
      }
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Failed to launch %s. Error=%d (%s)",
                      "bool CTrackExtProcess::StartTracking(const char*, const char**, bool)", vArgs[0].c_str(),
                      iError, strerror(iError));
      return false;
    }
    m_iPid = iPid;
    ++m_iLaunches;
    SetStatus_Unprotected(epsRunning);
    m_bFollowOutput.store(true);
    // A wake-up meant for an earlier program does not end this one's wait.
    uint64_t ullDrop = 0;
    while (m_fdWakeUp >= 0 && read(m_fdWakeUp, &ullDrop, sizeof(ullDrop)) > 0) {
    }
    m_evIdle.Reset();
  }
  if (!bStartThread) {
    TrackProcess(fdOutput);
    return true;
  }
  const std::string sThreadName = std::string(szName).substr(0, 15);
  m_evThreadStored.Reset();
  m_thFollow = std::thread([this, fdOutput, sThreadName] {
    (void)pthread_setname_np(pthread_self(), sThreadName.c_str());
    // Until the thread object is stored, nothing may detach or delete it.
    m_evThreadStored.Wait(INFINITE_TIMEOUT);
    TrackProcess(fdOutput);
    if (m_bDeleteWhenDone) {
      // The last thing this thread does with the object.
      m_thFollow.detach();
      delete this;
    }
  });
  m_evThreadStored.Signal();
  return true;
}

void CTrackExtProcess::SetStatus_Unprotected(EProcStatus eStatus) {
  m_mtxProcess.AssertHeld();
  m_epsStatus = eStatus;
  m_llStatusSince = Now();
}

CTrackExtProcess::EProcStatus CTrackExtProcess::GetStatus() const {
  CMutexProtection lock(m_mtxProcess);
  return m_epsStatus;
}

bool CTrackExtProcess::HasTimePassed(long long llMicroseconds) {
  CMutexProtection lock(m_mtxProcess);
  return Now() - m_llStatusSince >= llMicroseconds;
}

bool CTrackExtProcess::RunAndForget(const char* szProcessName, const std::vector<std::string>& vArgs) {
  auto* pTracker = new CTrackExtProcess();
  pTracker->SetDeleteWhenDone();
  if (pTracker->StartTracking(szProcessName, vArgs, true)) return true;
  delete pTracker;
  return false;
}

int CTrackExtProcess::ResourcesReport(char* szBuffer, int iSize) const {
  if (!szBuffer || iSize <= 0) return 0;
  CMutexProtection lock(m_mtxProcess);
  const int iLength = std::snprintf(szBuffer, static_cast<size_t>(iSize), "%s #Launches=%d LastError=%d\r\n",
                                    m_sProcessName.empty() ? "undefined process" : m_sProcessName.c_str(),
                                    m_iLaunches, m_iLastError);
  return iLength < 0 ? 0 : std::min(iLength, iSize - 1);
}

void CTrackExtProcess::HandleProcessTextLine(const char* pText, int iLength) {
  std::string sName;
  {
    CMutexProtection lock(m_mtxProcess);
    sName = m_sProcessName;
  }
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s: %.*s", sName.c_str(), iLength, pText);
}

void CTrackExtProcess::WaitForActivity(int fdOutput, int fdProcess) {
  pollfd aFds[3];
  nfds_t n = 0;
  if (m_fdWakeUp >= 0) aFds[n++] = {m_fdWakeUp, POLLIN, 0};
  if (fdOutput >= 0) aFds[n++] = {fdOutput, POLLIN, 0};
  if (fdProcess >= 0) aFds[n++] = {fdProcess, POLLIN, 0};
  (void)poll(aFds, n, 1000);
}

void CTrackExtProcess::TrackProcess(int fdOutput) {
  FUNC_STATE_ENTRY("TEP::thMain");
  const char* szStage = "follow";
  FUNC_STATE_PARAM(szStage);
  int iPid = -1;
  std::string sName;
  {
    CMutexProtection lock(m_mtxProcess);
    iPid = m_iPid;
    sName = m_sProcessName;
  }
  const int fdProcess = OpenProcessDescriptor(iPid);
  // Reads only what the pipe holds: a silent program never blocks the loop.
  (void)fcntl(fdOutput, F_SETFL, fcntl(fdOutput, F_GETFL) | O_NONBLOCK);
  CProcessLineSplitter splitter(MAX_LINE);
  const CProcessLineSplitter::FLine fnLine = [this](const char* pText, int iLength) {
    HandleProcessTextLine(pText, iLength);
  };
  bool bOutputEnded = false;
  bool bProcessEnded = false;
  char achRead[4096];
  // One read of the pipe: true when it gave text; at its end the last
  // unfinished line is logged.
  const auto readOutput = [&]() {
    const ssize_t n = read(fdOutput, achRead, sizeof(achRead));
    if (n > 0) {
      splitter.Feed(achRead, static_cast<size_t>(n), fnLine);
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      bOutputEnded = true;
      splitter.Flush(fnLine);
    }
    return n < 0 && errno == EINTR;
  };
  while (m_bFollowOutput.load()) {
    if (!bOutputEnded && (readOutput() || bOutputEnded)) continue;
    int iExitCode = -1;
    if (!bProcessEnded && HasEnded(iPid, iExitCode)) {
      bProcessEnded = true;
      // What it wrote before it ended is in the pipe now: logged first,
      // so its end comes after its last lines.
      while (!bOutputEnded && readOutput()) {
      }
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s exited with exit code = %d", sName.c_str(),
                      iExitCode);
    }
    if (bProcessEnded && bOutputEnded) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s - No input.", sName.c_str());
      break;
    }
    // A program that has ended may still have a child holding the pipe:
    // its end no longer wakes the loop, the pipe does.
    WaitForActivity(bOutputEnded ? -1 : fdOutput, bProcessEnded ? -1 : fdProcess);
    uint64_t ullDrop = 0;
    while (m_fdWakeUp >= 0 && read(m_fdWakeUp, &ullDrop, sizeof(ullDrop)) > 0) {
    }
  }
  if (fdProcess >= 0) close(fdProcess);
  close(fdOutput);

  szStage = "reap";
  {
    CMutexProtection lock(m_mtxProcess);
    m_iPid = -1;
  }
  if (bProcessEnded) {
    (void)mu::SystemActions().WaitProgram(iPid);
  } else {
    // Following was stopped before the program ended: a waiter of its own
    // reaps it whenever it ends, so it never stays a zombie. The waiter may
    // outlive every object of the process, the machine-actions seam
    // included, so it asks the kernel itself.
    std::thread([iPid, sName] {
      const int iExitCode = ReapChild(iPid);
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s exited with exit code = %d", sName.c_str(),
                      iExitCode);
    }).detach();
  }
  szStage = "end";
  HandleEndOfProcess();
  {
    CMutexProtection lock(m_mtxProcess);
    SetStatus_Unprotected(epsIdle);
    m_evIdle.Signal();
  }
}

void CTrackExtProcess::Signal_Unprotected(int iSignal, const char* szKind) {
  m_mtxProcess.AssertHeld();
  const int iResult = kill(m_iPid, iSignal);
  if (iResult == 0) return;
  m_iLastError = errno;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Kill %s (%s) error %d: (%d) %s",
                  m_sProcessName.c_str(), szKind, iResult, m_iLastError, strerror(m_iLastError));
}

bool CTrackExtProcess::TerminationStep_Unprotected() {
  m_mtxProcess.AssertHeld();
  const char* szName = m_sProcessName.c_str();
  switch (m_epsStatus) {
    case epsIdle:
      return true;
    case epsRunning:
      SetStatus_Unprotected(epsTerminating);
      if (m_iPid > 0) {
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Terminating %s PID %d", szName, m_iPid);
        Signal_Unprotected(SIGTERM, "term");
      }
      return true;
    case epsTerminating:
      if (Now() - m_llStatusSince < TERMINATION_PERIOD_US) return true;
      SetStatus_Unprotected(epsKilling);
      if (m_iPid > 0) {
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s termination timeout. Killing %s PID %d",
                        szName, szName, m_iPid);
        Signal_Unprotected(SIGKILL, "kill");
      }
      return true;
    case epsKilling:
      if (Now() - m_llStatusSince < TERMINATION_PERIOD_US) return true;
      g_bSuspectingProcessTerminationTroubles.store(true);
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s killing timeout -> Termination Failure.",
                      szName);
      SetStatus_Unprotected(epsFailure);
      StopFollowing();
      return false;
    case epsFailure:
      return false;
  }
  return true;
}

void CTrackExtProcess::StopFollowing() {
  m_bFollowOutput.store(false);
  const uint64_t ullOne = 1;
  if (m_fdWakeUp >= 0) (void)!write(m_fdWakeUp, &ullOne, sizeof(ullOne));
}

bool CTrackExtProcess::Terminate(bool bInstant) {
  FUNC_STATE_ENTRY("TEP::Term");
  FUNC_STATE_PARAM(bInstant);
  int iStatus = 0;
  FUNC_STATE_PARAM_NAMED("m_epsStatus", iStatus);
  bool bResult = true;
  {
    CMutexProtection lock(m_mtxProcess);
    iStatus = static_cast<int>(m_epsStatus);
    bResult = TerminationStep_Unprotected();
  }
  if (bInstant) StopFollowing();
  return bResult;
}

bool CTrackExtProcess::WaitForProcess(unsigned long ulMilliseconds) {
  if (!IsTracking()) return true;
  if (ulMilliseconds == 0) return false;
  return m_evIdle.Wait(ulMilliseconds) && !IsTracking();
}

int CTrackExtProcess::GetProcessID() const {
  CMutexProtection lock(m_mtxProcess);
  return m_iPid;
}

bool CTrackExtProcess::IsTracking() const {
  CMutexProtection lock(m_mtxProcess);
  return m_epsStatus != epsIdle;
}

void CTrackExtProcess::StopTracking() {
  if (IsTracking()) {
    (void)Terminate(true);
    m_evIdle.Wait(INFINITE_TIMEOUT);
  }
  // The end was signalled under the lock: once it is free, a caller's
  // tracking is done with this object; the own thread is waited for.
  { CMutexProtection lock(m_mtxProcess); }
  if (m_thFollow.joinable() && m_thFollow.get_id() != std::this_thread::get_id()) m_thFollow.join();
}
