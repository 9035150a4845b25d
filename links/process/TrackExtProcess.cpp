// The tracker of one external program (see TrackExtProcess.h).
#include "links/process/TrackExtProcess.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::atomic<bool> g_bSuspectingProcessTerminationTroubles{false};

CTrackExtProcess::CTrackExtProcess(ISchedulerClock* pClock) : m_pClock(pClock) { m_evIdle.Signal(); }

CTrackExtProcess::~CTrackExtProcess() { StopTracking(); }

long long CTrackExtProcess::Now() {
  return m_pClock ? m_pClock->GetMonotonicMicroseconds() : static_cast<long long>(mu::GetTimestamp());
}

bool CTrackExtProcess::StartTracking(const char* szProcessName, const std::vector<std::string>& vArgs,
                                     bool bStartThread) {
  FUNC_STATE_ENTRY("TEP::ST");
  const char* szName = szProcessName ? szProcessName : "process";
  FUNC_STATE_PARAM(szName);
  if (vArgs.empty() || vArgs[0].empty()) return false;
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
    if (m_bTracking) {
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                      "%s not started: %s is still tracked", szName, m_sProcessName.c_str());
      return false;
    }
    int fdInput = -1;
    const int iPid = mu::SystemActions().StartProgram(vArgs, &fdInput, &fdOutput);
    // The program gets no input: a question it asks reads end of file.
    if (fdInput >= 0) close(fdInput);
    if (iPid <= 0 || fdOutput < 0) {
      const int iError = errno;
      m_iLastError = iError;
      if (fdOutput >= 0) close(fdOutput);
      if (iPid > 0) {
        kill(iPid, SIGKILL);
        (void)mu::SystemActions().WaitProgram(iPid);
      }
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s: cannot start %s: (%d) %s", szName,
                      vArgs[0].c_str(), iError, strerror(iError));
      return false;
    }
    m_iPid = iPid;
    ++m_iLaunches;
    m_bTracking = true;
    m_sProcessName = szName;
    m_llTerminationStart = -1;
    m_bKillSent = false;
    m_evIdle.Reset();
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status, "%s started: %s (pid %d)", szName,
                    vArgs[0].c_str(), iPid);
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

void CTrackExtProcess::TrackProcess(int fdOutput) {
  FUNC_STATE_ENTRY("TEP::TP");
  const char* szStage = "read output";
  FUNC_STATE_PARAM(szStage);
  char achRead[4096];
  std::string sLine;
  auto handOn = [this](const std::string& s) {
    if (!s.empty()) HandleProcessTextLine(s.data(), static_cast<int>(s.size()));
  };
  for (;;) {
    const ssize_t n = read(fdOutput, achRead, sizeof(achRead));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = achRead[i];
      if (c == '\n') {
        if (!sLine.empty() && sLine.back() == '\r') sLine.pop_back();
        handOn(sLine);
        sLine.clear();
        continue;
      }
      sLine += c;
      if (static_cast<int>(sLine.size()) == MAX_LINE) {
        handOn(sLine);
        sLine.clear();
      }
    }
  }
  if (!sLine.empty() && sLine.back() == '\r') sLine.pop_back();
  handOn(sLine);
  close(fdOutput);

  szStage = "wait";
  int iPid = -1;
  {
    CMutexProtection lock(m_mtxProcess);
    iPid = m_iPid;
  }
  // The output may end before the program does: wait for its end without
  // reaping it, so its id stays ours while Terminate may still signal it.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(iPid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::string sName;
  {
    CMutexProtection lock(m_mtxProcess);
    m_iPid = -1;
    sName = m_sProcessName;
  }
  szStage = "reap";
  const int iStatus = mu::SystemActions().WaitProgram(iPid);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s exited with exit code = %d", sName.c_str(),
                  iStatus);
  szStage = "end";
  HandleEndOfProcess();
  {
    CMutexProtection lock(m_mtxProcess);
    m_bTracking = false;
    m_llTerminationStart = -1;
    m_bKillSent = false;
    m_evIdle.Signal();
  }
}

CTrackExtProcess::ETerminationState CTrackExtProcess::Terminate(bool bInstant) {
  FUNC_STATE_ENTRY("TEP::Term");
  FUNC_STATE_PARAM(bInstant);
  CMutexProtection lock(m_mtxProcess);
  if (m_iPid <= 0) return TS_NOT_RUNNING;
  const long long llNow = Now();
  const bool bFirst = m_llTerminationStart < 0;
  if (bFirst) m_llTerminationStart = llNow;
  const long long llTerminating = llNow - m_llTerminationStart;
  if (bInstant || (!m_bKillSent && llTerminating >= TERMINATION_PERIOD_US)) {
    if (!m_bKillSent)
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Killing %s (pid %d)",
                      m_sProcessName.c_str(), m_iPid);
    kill(m_iPid, SIGKILL);
    m_bKillSent = true;
    return TS_TERMINATING;
  }
  if (m_bKillSent) {
    if (llTerminating >= 2 * TERMINATION_PERIOD_US) {
      if (!g_bSuspectingProcessTerminationTroubles.exchange(true))
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "%s (pid %d) does not end",
                        m_sProcessName.c_str(), m_iPid);
      return TS_FAILED;
    }
    return TS_TERMINATING;
  }
  if (bFirst) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status, "Terminating %s (pid %d)",
                    m_sProcessName.c_str(), m_iPid);
  }
  kill(m_iPid, SIGTERM);
  return TS_TERMINATING;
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
  return m_bTracking;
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
