// Threads of the system (see SimpleThread.h).
#include "core/SimpleThread.h"

#include "core/CrashReports.h"

#include <sched.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

CPosixThreadAttributes g_PosixThreadAttributes;

namespace {
// Longer thread names are cut in the state reports.
constexpr size_t kShownNameSize = 64;
}  // namespace

bool CSimpleThread::StartThread(const char* szName, void* pArgument, unsigned long* pulThreadID) {
  FUNC_STATE_ENTRY("ST::StTh");
  FUNC_STATE_PARAM(szName);
  auto* pParams = new (std::nothrow)
      AutoDeleteThreadObjectImpl<SSimpleThreadFunctionParameters>(this, pArgument, szName);
  if (!pParams) {
    m_iLastError = ENOMEM;
    return false;
  }
  pParams->AddRef();  // the new thread's
  pParams->AddRef();  // this call's
  pthread_t hThread = 0;
  int iError = pthread_create(&hThread, nullptr, &CSimpleThread::MyMainThreadFunction,
                              static_cast<SSimpleThreadFunctionParameters*>(pParams));
  if (iError != 0) {
    // pthread_create reports its error as its result, not in errno.
    m_iLastError = iError;
    pParams->Release();
  } else {
    m_hThread = hThread;
    m_dwThreadID.store(static_cast<unsigned long>(hThread), std::memory_order_release);
  }
  if (pulThreadID) *pulThreadID = static_cast<unsigned long>(m_hThread);
  pParams->Release();
  return iError == 0;
}

void* CSimpleThread::MyMainThreadFunction(void* pArgument) {
  SSimpleThreadFunctionParameters* pParams = static_cast<SSimpleThreadFunctionParameters*>(pArgument);
  GetAllocExVarsStorage();
  // A stack of its own for the crash handler, so that a stack overflow in
  // this thread still produces a report.
  SetThreadCrashSignalStack();
  // The name is shown from this frame: the start record goes before the
  // entry closes.
  char szThreadName[kShownNameSize];
  snprintf(szThreadName, sizeof szThreadName, "%s", pParams->m_sName.c_str());
  // The kernel's name (ps, /proc/<pid>/task/<tid>/comm) holds 15 bytes.
  (void)pthread_setname_np(pthread_self(), pParams->m_sName.substr(0, 15).c_str());
  unsigned long tid = static_cast<unsigned long>(pthread_self());
  const char* szStage = "initial";
  FUNC_STATE_ENTRY("Posix Thread Main");
  const char* pszThreadName = szThreadName;
  FUNC_STATE_PARAM_NAMED("szThreadName", pszThreadName);
  FUNC_STATE_PARAM(tid);
  FUNC_STATE_PARAM(szStage);
  CSimpleThread* pThread = pParams->m_pThread;
  pThread->m_pTopEntry.store(&fsEntry, std::memory_order_release);

  szStage = "thread main function execution";
  int iResult = pThread->ThreadMain(pParams->m_pArgument);
  // From here on the thread object may be gone (a CStickyThread frees itself
  // at the end of ThreadMain); it is not touched again.

  szStage = "release parameters";
  pParams->Release();
  szStage = "detach thread";
  pthread_detach(pthread_self());
  szStage = "final";
  fsEntry.Leave();
  FreeThreadExVarsStorage();
  return reinterpret_cast<void*>(static_cast<intptr_t>(iResult));
}

int CSimpleThread::WriteStateReport(char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("ST::WSR");
  const SFuncStateEntry* pTop = m_pTopEntry.load(std::memory_order_acquire);
  if (!pTop) return 0;
  const SFuncStateEntry* pInnermost = GetLastStateEntry(pTop);
  if (!pInnermost) return 0;
  return ::WriteStateReport(pInnermost, szBuffer, iSize);
}

bool CStickyThread::StartThread(const char* szName, void* pArgument, unsigned long* pulThreadID) {
  FUNC_STATE_ENTRY("StT::StTh");
  AddRef();  // the running thread's
  // This call's own: the thread may end and give its reference back before
  // the start has returned.
  AddRef();
  bool bStarted = m_Delegate.StartThread(szName, pArgument, pulThreadID);
  if (!bStarted) Release();
  Release();
  return bStarted;
}

void CStickyThread::MyDelegateFunction(void* pArgument) {
  ThreadMain(pArgument);
  Release();
}

CPosixThreadAttributes::~CPosixThreadAttributes() {
  if (m_bInitialized) pthread_attr_destroy(&m_sAttributes);
}

bool CPosixThreadAttributes::Initialize() {
  FUNC_STATE_ENTRY("PTA::Init");
  if (m_bInitialized) {
    pthread_attr_destroy(&m_sAttributes);
    m_bInitialized = false;
  }
  if (pthread_attr_init(&m_sAttributes) != 0) {
    fprintf(stderr, "Failed to initialize thread m_sAttributess\n");
    return false;
  }
  m_bInitialized = true;
  if (pthread_attr_setinheritsched(&m_sAttributes, PTHREAD_EXPLICIT_SCHED) != 0) {
    fprintf(stderr, "Failed to set schedule inheritance m_sAttributesibute\n");
    return false;
  }
  if (pthread_attr_setschedpolicy(&m_sAttributes, SCHED_FIFO) != 0) {
    fprintf(stderr, "Failed to set FIFO scheduling policy\n");
    return false;
  }
  if (pthread_attr_setstacksize(&m_sAttributes, 0x8000) != 0) {
    fprintf(stderr, "Failed to set stacksize to %d\n", 0x8000);
    return false;
  }
  return true;
}
