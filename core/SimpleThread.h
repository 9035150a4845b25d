// Threads of the system. CSimpleThread owns one POSIX thread, names it for
// the state reports, runs the virtual ThreadMain on it and lets the thread
// detach and clean up after itself (nobody joins it). The object must outlive
// its thread; CStickyThread guarantees that through the running thread's own
// reference. CSimpleThreadDelegate runs a member function of another class
// as the thread body.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/FunctionState.h"
#include "core/Sticky.h"

class CSimpleThread;

// The start record handed to a new thread; counted, shared by the starting
// and the started thread.
struct SSimpleThreadFunctionParameters : public virtual ISticky {
  SSimpleThreadFunctionParameters(CSimpleThread* pThread, void* pArgument, const char* szName)
      : m_pThread(pThread), m_pArgument(pArgument), m_sName(szName ? szName : "") {}
  CSimpleThread* m_pThread;
  void* m_pArgument;
  std::string m_sName;
};

class CSimpleThread {
 public:
  CSimpleThread() = default;
  // Neither stops nor joins the thread.
  virtual ~CSimpleThread() = default;
  CSimpleThread(const CSimpleThread&) = delete;
  CSimpleThread& operator=(const CSimpleThread&) = delete;

  // Starts the thread named szName, which runs ThreadMain(pArgument). The
  // thread id is also stored in *pulThreadID when given. False when the
  // thread could not be created (GetLastError() tells why).
  bool StartThread(const char* szName, void* pArgument, unsigned long* pulThreadID);
  // The running thread's state report from its innermost entry outwards; 0
  // when the thread has not run.
  int WriteStateReport(char* szBuffer, int iSize);
  // The thread body; its result is the thread's result.
  virtual int ThreadMain(void* pArgument) = 0;

  // The error number of the last failed start, 0 until one fails.
  int GetLastError() const { return m_iLastError; }
  // The started thread's POSIX id, 0 before a start.
  unsigned long GetThreadID() const { return m_dwThreadID.load(std::memory_order_acquire); }

 private:
  static void* MyMainThreadFunction(void* pArgument);

  int32_t m_iLastError = 0;
  std::atomic<unsigned long> m_dwThreadID{0};
  // The running thread's outermost entry ("Posix Thread Main"); written by
  // that thread, read by reports from others.
  std::atomic<const SFuncStateEntry*> m_pTopEntry{nullptr};
  pthread_t m_hThread = 0;
};

// Runs (pObject->*pfnFunction)(pArgument) as the thread body.
template <class T>
class CSimpleThreadDelegate : public CSimpleThread {
 public:
  typedef void (T::*TThreadFunction)(void*);
  CSimpleThreadDelegate(T* pObject, TThreadFunction pfnFunction)
      : m_pObject(pObject), m_pfnFunction(pfnFunction) {}

  int ThreadMain(void* pArgument) override {
    (m_pObject->*m_pfnFunction)(pArgument);
    return 0;
  }

 private:
  T* m_pObject;
  TThreadFunction m_pfnFunction;
};

// A counted thread object: its running thread holds a reference, so the
// object is freed by its thread's end when no one else holds it.
class CStickyThread : public virtual ISticky {
 public:
  CStickyThread() : m_Delegate(this, &CStickyThread::MyDelegateFunction) {}
  ~CStickyThread() override = default;

  // Takes the running thread's reference and starts the thread; the
  // reference is given back at once when the start fails.
  bool StartThread(const char* szName, void* pArgument, unsigned long* pulThreadID);
  virtual int ThreadMain(void* pArgument) = 0;
  int WriteStateReport(char* szBuffer, int iSize) { return m_Delegate.WriteStateReport(szBuffer, iSize); }
  int GetLastError() const { return m_Delegate.GetLastError(); }
  unsigned long GetThreadID() const { return m_Delegate.GetThreadID(); }

  // The delegate's body: ThreadMain, then the running thread's Release.
  void MyDelegateFunction(void* pArgument);

 private:
  CSimpleThreadDelegate<CStickyThread> m_Delegate;
};

// Thread attributes for real-time threads (explicit FIFO scheduling, 32 KiB
// stack). Threads are started with default attributes; the application
// initialises this object once.
class CPosixThreadAttributes {
 public:
  CPosixThreadAttributes() = default;
  ~CPosixThreadAttributes();
  CPosixThreadAttributes(const CPosixThreadAttributes&) = delete;
  CPosixThreadAttributes& operator=(const CPosixThreadAttributes&) = delete;

  // Each failing step is reported on standard error and returns false.
  bool Initialize();
  const pthread_attr_t* Get() const { return m_bInitialized ? &m_sAttributes : nullptr; }

 private:
  pthread_attr_t m_sAttributes;
  bool m_bInitialized = false;
};

extern CPosixThreadAttributes g_PosixThreadAttributes;
