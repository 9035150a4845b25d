// Crash reports and fatal errors (see CrashReports.h).
#include "core/CrashReports.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "core/FileAccess.h"
#include "core/FunctionState.h"
#include "core/Locks.h"
#include "core/Numbers.h"
#include "core/Paths.h"
#include "core/PreciseTimer.h"
#include "core/SystemActions.h"
#include "core/TextLogger.h"
#include "core/TimeComponents.h"

namespace {

constexpr int kReportBufferSize = 32768;
constexpr int kMaxRootFolderLength = 255;
// Longest dated folder or file path, terminator included.
constexpr int kDatedPathSize = 256;
constexpr int kMaxCrashLogPathLength = 4095;
constexpr int kBacktraceFrames = 16;
// Room for the report code, which may run deep (file and logger calls) and
// under sanitizers with large frames.
constexpr size_t kSignalStackSize = 256 * 1024;

// Settings: set at start-up, read by whichever thread reports. Plain arrays,
// so reading them in a crash never allocates.
const char* g_szApplicationName = "Unknown Application";
const char* g_szVersion = "Unknown Version";
wchar_t g_wszCrashLogPath[kMaxCrashLogPathLength + 1];
wchar_t g_wszRootFolder[kMaxRootFolderLength + 1];
std::atomic<int> g_iExitCode{1};
int g_iRestartValue = 0;
char** g_ppRestartArgv = nullptr;
std::atomic<bool> g_bRestartEnabled{false};
std::atomic<CWinEvent*> g_pCrashEvent{nullptr};

// The one report buffer, there before any fault.
char g_acReportBuffer[kReportBufferSize];
// The kernel id of the thread that owns the buffer (0: none).
std::atomic<long> g_lReporterThread{0};

std::once_flag g_onceInit;

const int kCrashSignals[] = {SIGABRT, SIGFPE, SIGILL, SIGSEGV, SIGBUS};

long KernelThreadID() { return syscall(SYS_gettid); }

[[noreturn]] void EndProcessAtOnce() { _exit(g_iExitCode.load()); }

void InstallHandler(int iSignal, void (*pfnHandler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = pfnHandler;
  sigemptyset(&sa.sa_mask);
  // On the alternate stack (stack overflows), and not blocked while it runs,
  // so that a second fault reaches OnRepeatedCrashSignal instead of killing
  // the process with the default action.
  sa.sa_flags = SA_ONSTACK | SA_NODEFER;
  sigaction(iSignal, &sa, nullptr);
}

// Takes the report buffer for the calling thread. A thread that already
// holds it has faulted inside its own report: the process ends at once.
// Other threads wait; the holder ends the process.
void EnterReport() {
  long lSelf = KernelThreadID();
  for (;;) {
    long lExpected = 0;
    if (g_lReporterThread.compare_exchange_strong(lExpected, lSelf)) return;
    if (lExpected == lSelf) EndProcessAtOnce();
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// Length actually written by a formatting call that cuts at the room.
int WrittenLength(int iResult, int iRoom) {
  if (iResult < 0 || iRoom <= 0) return 0;
  return iResult < iRoom ? iResult : iRoom - 1;
}

void LocalTimeText(char* szTime, int iSize) {
  mu::STimeComponents tc;
  mu::GetCurrentLocalTimeComponents(tc);
  mu::GetTimeComponentsAsChars(tc, szTime, iSize);
}

void WriteAll(int iDescriptor, const char* p, size_t uLength) {
  while (uLength > 0) {
    ssize_t n = write(iDescriptor, p, uLength);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    uLength -= static_cast<size_t>(n);
  }
}

void AppendToCrashLog(const char* szReport, int iLength) {
  if (!g_wszCrashLogPath[0]) return;
  CFileAccess file;
  if (!file.Open(g_wszCrashLogPath, CFileAccess::FM_OpenOrCreate)) return;
  if (file.SetPosition(file.GetSize())) file.Write(szReport, iLength);
  file.Close();
}

void WriteDatedReportFile(const char* szReport, int iLength) {
  if (!g_wszRootFolder[0]) return;
  mu::STimeComponents tc;
  mu::GetCurrentLocalTimeComponents(tc);
  wchar_t wszPath[kDatedPathSize + 1];
  wcsncpy(wszPath, g_wszRootFolder, kMaxRootFolderLength);
  wszPath[kMaxRootFolderLength] = L'\0';
  mu::AddFolderSeparator(wszPath);
  int iLen = static_cast<int>(wcslen(wszPath));
  int n = mu::SWPrintF(wszPath + iLen, kDatedPathSize - iLen, L"%04d/%02d %ls/%02d", tc.m_iYear,
                       tc.m_iMonth, mu::GetMonthName(tc.m_iMonth), tc.m_iDay);
  if (n < 0) return;
  iLen += n;
  if (!mu::CreateDirectoriesPath(wszPath)) return;
  n = mu::SWPrintF(wszPath + iLen, kDatedPathSize - iLen, L"/Exception_%02d_%02d_%02d.txt",
                   tc.m_iHour, tc.m_iMinute, tc.m_iSecond);
  if (n < 0) return;
  CFileAccess file;
  if (!file.Open(wszPath, CFileAccess::FM_CreateOrTruncate)) return;
  file.Write(szReport, iLength);
  file.Close();
}

[[noreturn]] void EndProgram() {
  if (CWinEvent* pEvent = g_pCrashEvent.load()) {
    pEvent->Signal();
    mu::SleepMS(1000);
  }
  if (g_bRestartEnabled.load() && g_iRestartValue != 0 && g_ppRestartArgv && g_ppRestartArgv[0]) {
    std::vector<std::string> vArgs;
    for (int i = 0; (g_iRestartValue < 0 || i < g_iRestartValue) && g_ppRestartArgv[i]; ++i)
      vArgs.push_back(g_ppRestartArgv[i]);
    mu::SystemActions().ReplaceProcess(vArgs);
  }
  // Other threads still run (the report may come from the alarm watcher or
  // a signal's thread): static destructors must not run under them, so the
  // process ends at once after its standard streams are flushed.
  std::fflush(nullptr);
  _exit(g_iExitCode.load());
}

// The report of the calling thread, which owns the report buffer.
[[noreturn]] void WriteErrorReportAndEnd(const char* szMessage) {
  int iStackMark = 0;
  char szTime[20];
  LocalTimeText(szTime, sizeof(szTime));
  char* pBuffer = g_acReportBuffer;
  const int iSize = kReportBufferSize;
  int iLen = WrittenLength(
      mu::SNPrintF(pBuffer, iSize, "%s %s %s\r\n%s\r\nStack=%p\r\n", g_szApplicationName, g_szVersion,
                   szTime, szMessage ? szMessage : "", static_cast<void*>(&iStackMark)),
      iSize);
  SPosixThreadExceptionVars* pVars = GetExVarsStorage();
  if (pVars && pVars->m_pCurrentEntry)
    iLen += WrittenLength(WriteStateReport(pVars->m_pCurrentEntry, pBuffer + iLen, iSize - iLen),
                          iSize - iLen);
  iLen += WrittenLength(Backtrace(pBuffer + iLen, iSize - iLen), iSize - iLen);
  pBuffer[iLen] = '\0';
  ReportException(pBuffer, iLen);
  EndProgram();
}

// The alternate signal stack of one thread; given back when the thread ends
// (the previous one, a sanitizer's for instance, is put back).
struct SThreadSignalStack {
  void* m_pMemory = nullptr;
  size_t m_uSize = 0;
  stack_t m_stPrevious = {};

  ~SThreadSignalStack() {
    if (!m_pMemory) return;
    stack_t stCurrent;
    // Still running on it (the program is ending from a crash handler): the
    // memory stays until the process is gone.
    if (sigaltstack(nullptr, &stCurrent) != 0 || (stCurrent.ss_flags & SS_ONSTACK)) return;
    if (stCurrent.ss_sp == static_cast<char*>(m_pMemory) + GuardSize()) {
      stack_t stRestore = m_stPrevious;
      if (stRestore.ss_sp == nullptr || (stRestore.ss_flags & SS_DISABLE)) {
        stRestore = stack_t();
        stRestore.ss_flags = SS_DISABLE;
      }
      sigaltstack(&stRestore, nullptr);
    }
    munmap(m_pMemory, m_uSize);
  }

  static size_t GuardSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
};

thread_local SThreadSignalStack t_SignalStack;

}  // namespace

bool SetThreadCrashSignalStack() {
  if (t_SignalStack.m_pMemory) return true;
  size_t uGuard = SThreadSignalStack::GuardSize();
  size_t uSize = kSignalStackSize + uGuard;
  void* p = mmap(nullptr, uSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  // A guard page below, so that overrunning the signal stack faults instead
  // of writing into whatever lies there.
  mprotect(p, uGuard, PROT_NONE);
  stack_t st = {};
  st.ss_sp = static_cast<char*>(p) + uGuard;
  st.ss_size = kSignalStackSize;
  st.ss_flags = 0;
  stack_t stPrevious = {};
  if (sigaltstack(&st, &stPrevious) != 0) {
    munmap(p, uSize);
    return false;
  }
  t_SignalStack.m_pMemory = p;
  t_SignalStack.m_uSize = uSize;
  t_SignalStack.m_stPrevious = stPrevious;
  return true;
}

void SetPosixExceptionHandler(const char* szApplicationName, const char* szVersion,
                              const wchar_t* wszCrashLogPath, int iRestartValue, char** ppArgv) {
  FUNC_STATE_ENTRY("::SPEH");
  if (szApplicationName) g_szApplicationName = szApplicationName;
  if (szVersion) g_szVersion = szVersion;
  if (wszCrashLogPath) {
    // A path that does not fit is not cut (that would name another file).
    if (wcslen(wszCrashLogPath) <= static_cast<size_t>(kMaxCrashLogPathLength))
      wcscpy(g_wszCrashLogPath, wszCrashLogPath);
    else
      g_wszCrashLogPath[0] = L'\0';
  }
  if (iRestartValue != 0) {
    g_iRestartValue = iRestartValue;
    g_ppRestartArgv = ppArgv;
  }
  std::call_once(g_onceInit, InitExceptions_Once);
}

void SetPosixExceptionProcessExitCode(int iExitCode) { g_iExitCode.store(iExitCode); }

void SetRootExceptionFilesFolder(const wchar_t* wszFolder) {
  if (!wszFolder) {
    g_wszRootFolder[0] = L'\0';
    return;
  }
  wcsncpy(g_wszRootFolder, wszFolder, kMaxRootFolderLength);
  g_wszRootFolder[kMaxRootFolderLength] = L'\0';
}

void InitExceptions_Once() {
  FUNC_STATE_ENTRY("::IEO");
  CreateThreadStatesMap();
  SetThreadCrashSignalStack();
  // The first backtrace loads the unwinder; do it now rather than in a crash.
  void* apFrames[2];
  backtrace(apFrames, 2);
  for (int iSignal : kCrashSignals) InstallHandler(iSignal, OnCrashSignal);
}

void EnableProgramRestart(bool bEnable) { g_bRestartEnabled.store(bEnable); }

void SetCrashEvent(CWinEvent* pEvent) { g_pCrashEvent.store(pEvent); }

void OnCrashSignal(int iSignal) {
  // Owner of the report before the handler changes, so that the same fault
  // in another thread always finds a reporter to wait for.
  EnterReport();
  InstallHandler(iSignal, OnRepeatedCrashSignal);
  const char* szMessage;
  switch (iSignal) {
    case SIGABRT: szMessage = "Abort Signal"; break;
    case SIGFPE: szMessage = "Floating Point Error"; break;
    case SIGILL: szMessage = "Illegal Instruction"; break;
    case SIGSEGV: szMessage = "Segmentation Violation"; break;
    case SIGBUS: szMessage = "Bus Error"; break;
    default: szMessage = "Unknown Error"; break;
  }
  WriteErrorReportAndEnd(szMessage);
}

void OnRepeatedCrashSignal(int iSignal) {
  // The same fault in another thread while a report is being written: that
  // report ends the process, this thread only waits for it.
  if (g_lReporterThread.load() != KernelThreadID()) EnterReport();
  signal(iSignal, SIG_DFL);
  EndProcessAtOnce();
}

void FatalProgramError(const char* szMessage) {
  EnterReport();
  WriteErrorReportAndEnd(szMessage);
}

void FatalProgramState(const char* szText) {
  EnterReport();
  char szTime[20];
  LocalTimeText(szTime, sizeof(szTime));
  char* pBuffer = g_acReportBuffer;
  const int iSize = kReportBufferSize;
  int iLen = WrittenLength(mu::SNPrintF(pBuffer, iSize, "%s %s %s\r\n%s\r\n", g_szApplicationName,
                                        g_szVersion, szTime, szText ? szText : ""),
                           iSize);
  int iRoom = iSize - iLen;
  int n = WriteThreadsStateReport(pBuffer + iLen, iRoom);
  if (n >= 1 && n <= iRoom - 1) iLen += n;
  pBuffer[iLen] = '\0';
  ReportException(pBuffer, iLen);
  EndProgram();
}

int WriteThreadsStateReport(char* szBuffer, int iSize) {
  return PrintThreadStatesMap(szBuffer, iSize, g_szApplicationName, g_szVersion);
}

int Backtrace(char* szBuffer, int iSize) {
  if (!szBuffer || iSize <= 0) return 0;
  void* apFrames[kBacktraceFrames];
  int iFrames = backtrace(apFrames, kBacktraceFrames);
  int iLen = mu::SNPrintF(szBuffer, iSize, "Backtrace:\r\n");
  if (iLen < 1 || iLen >= iSize) return 0;
  char** ppSymbols = backtrace_symbols(apFrames, iFrames);
  for (int i = 0; i < iFrames; ++i) {
    int iRoom = iSize - iLen;
    int n = ppSymbols ? mu::SNPrintF(szBuffer + iLen, iRoom, "%s\r\n", ppSymbols[i])
                      : mu::SNPrintF(szBuffer + iLen, iRoom, "%p\r\n", apFrames[i]);
    if (n < 1 || n >= iRoom) break;
    iLen += n;
  }
  free(ppSymbols);
  return iLen;
}

void ReportException(char* szReport, int iLength) {
  if (!szReport || iLength <= 0) return;
  // Straight to the descriptor: the stdio lock may be held by the thread
  // that crashed.
  WriteAll(STDOUT_FILENO, szReport, static_cast<size_t>(iLength));
  WriteAll(STDOUT_FILENO, "\r\n", 2);
  if (ITextLogger* pLogger = mu::g_ptlTextLogger) pLogger->LogMessage(IBaseLogger::Error, szReport);
  AppendToCrashLog(szReport, iLength);
  WriteDatedReportFile(szReport, iLength);
}
