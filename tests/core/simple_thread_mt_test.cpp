// Threads started through CSimpleThread, CSimpleThreadDelegate and
// CStickyThread: registration, state reports, self-release and failed starts.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "core/FunctionState.h"
#include "core/Locks.h"
#include "core/SimpleThread.h"
#include "core/SystemFunctions.h"
#include "support/test_tools.h"

namespace {

using vrxtest::WaitUntil;

// Makes every thread start fail (default stack far too large) for a scope.
class CThreadStartsFail {
 public:
  CThreadStartsFail() {
    pthread_getattr_default_np(&m_saved);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, static_cast<size_t>(1) << 46);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
  ~CThreadStartsFail() {
    pthread_setattr_default_np(&m_saved);
    pthread_attr_destroy(&m_saved);
  }

 private:
  pthread_attr_t m_saved;
};

class CWorker : public CSimpleThread {
 public:
  explicit CWorker(bool bBlock) : m_bBlock(bBlock) {}
  int ThreadMain(void* pArgument) override {
    FUNC_STATE_ENTRY("Wk::thMain");
    m_pArgumentSeen = pArgument;
    m_ulSeenID = mu::GetCurrentThreadID();
    m_bRegisteredInside = IsThreadRegistered(m_ulSeenID);
    m_evStarted.Signal();
    if (m_bBlock) m_evGo.Wait(INFINITE_TIMEOUT);
    return 0;
  }
  bool m_bBlock;
  void* m_pArgumentSeen = nullptr;
  unsigned long m_ulSeenID = 0;
  bool m_bRegisteredInside = false;
  CWinEvent m_evStarted, m_evGo;
};

TEST(SimpleThread, RunsNamedRegistersAndLeaves) {
  CWorker worker(true);
  int iArgument = 0;
  unsigned long ulID = 0;
  ASSERT_TRUE(worker.StartThread("Worker", &iArgument, &ulID));
  ASSERT_TRUE(worker.m_evStarted.Wait(INFINITE_TIMEOUT));
  EXPECT_EQ(worker.m_pArgumentSeen, &iArgument);
  EXPECT_EQ(worker.m_ulSeenID, ulID);
  EXPECT_EQ(worker.GetThreadID(), ulID);
  EXPECT_NE(ulID, mu::GetCurrentThreadID());
  EXPECT_TRUE(worker.m_bRegisteredInside);

  // Its report from another thread, once it waits.
  char acExpected[512];
  snprintf(acExpected, sizeof acExpected,
           "WinEv::Wait dwMilliseconds=4,294,967,295\r\n"
           "Wk::thMain\r\n"
           "Posix Thread Main szThreadName=\"Worker\" tid=0x%016lX "
           "szStage=\"thread main function execution\"\r\n",
           ulID);
  std::string sReport;
  EXPECT_TRUE(WaitUntil([&] {
    char ac[1024];
    sReport.assign(ac, static_cast<size_t>(worker.WriteStateReport(ac, sizeof ac)));
    return sReport == acExpected;
  })) << sReport;

  worker.m_evGo.Signal();
  EXPECT_TRUE(WaitUntil([&] { return !IsThreadRegistered(ulID); }));
}

TEST(SimpleThread, ThreadThatReturnsAtOnceLeavesNoEntry) {
  CWorker worker(false);
  unsigned long ulID = 0;
  ASSERT_TRUE(worker.StartThread("Quick", nullptr, &ulID));
  ASSERT_TRUE(worker.m_evStarted.Wait(INFINITE_TIMEOUT));
  EXPECT_TRUE(worker.m_bRegisteredInside);
  EXPECT_TRUE(WaitUntil([&] { return !IsThreadRegistered(ulID); }));
}

TEST(SimpleThread, FailedStartReturnsFalseAndKeepsTheError) {
  CWorker worker(false);
  unsigned long ulID = 12345;
  {
    CThreadStartsFail failing;
    EXPECT_FALSE(worker.StartThread("Never", nullptr, &ulID));
  }
  EXPECT_EQ(worker.GetLastError(), EAGAIN);
  EXPECT_EQ(ulID, 0u);
  EXPECT_EQ(worker.GetThreadID(), 0u);
  char ac[64];
  EXPECT_EQ(worker.WriteStateReport(ac, sizeof ac), 0);
  EXPECT_FALSE(worker.m_evStarted.Wait(0));
}

class CMemberRunner {
 public:
  void Body(void* pArgument) {
    m_iValue = *static_cast<int*>(pArgument);
    m_evDone.Signal();
  }
  int m_iValue = 0;
  CWinEvent m_evDone;
};

TEST(SimpleThread, DelegateRunsAMemberFunction) {
  CMemberRunner runner;
  CSimpleThreadDelegate<CMemberRunner> delegate(&runner, &CMemberRunner::Body);
  int iArgument = 42;
  unsigned long ulID = 0;
  ASSERT_TRUE(delegate.StartThread("Delegate", &iArgument, &ulID));
  ASSERT_TRUE(runner.m_evDone.Wait(INFINITE_TIMEOUT));
  EXPECT_EQ(runner.m_iValue, 42);
  EXPECT_TRUE(WaitUntil([&] { return !IsThreadRegistered(ulID); }));
}

class CSelfFreeing : public CStickyThread {
 public:
  CSelfFreeing(std::atomic<unsigned long>* pulFreedOn, CWinEvent* pGo)
      : m_pulFreedOn(pulFreedOn), m_pGo(pGo) {}
  ~CSelfFreeing() override { m_pulFreedOn->store(mu::GetCurrentThreadID()); }
  int ThreadMain(void*) override {
    FUNC_STATE_ENTRY("SF::thMain");
    m_pGo->Wait(INFINITE_TIMEOUT);
    return 0;
  }

 private:
  std::atomic<unsigned long>* m_pulFreedOn;
  CWinEvent* m_pGo;
};

TEST(StickyThread, FreedByItsThreadAfterTheLastOutsideRelease) {
  std::atomic<unsigned long> ulFreedOn{0};
  CWinEvent evGo;
  auto* p = new AutoDeleteThreadObjectImpl<CSelfFreeing>(&ulFreedOn, &evGo);
  p->AddRef();
  unsigned long ulID = 0;
  ASSERT_TRUE(p->StartThread("Sticky", nullptr, &ulID));
  EXPECT_EQ(p->GetThreadID(), ulID);
  EXPECT_TRUE(WaitUntil([&] {
    char ac[512];
    std::string s(ac, static_cast<size_t>(p->WriteStateReport(ac, sizeof ac)));
    return s.find("SF::thMain\r\nPosix Thread Main szThreadName=\"Sticky\"") != std::string::npos;
  }));
  EXPECT_EQ(p->Release(), 1) << "the running thread still holds it";
  EXPECT_EQ(ulFreedOn.load(), 0u);
  evGo.Signal();
  ASSERT_TRUE(WaitUntil([&] { return ulFreedOn.load() != 0; }));
  EXPECT_EQ(ulFreedOn.load(), ulID) << "freed on its own thread";
  EXPECT_TRUE(WaitUntil([&] { return !IsThreadRegistered(ulID); }));
}

TEST(StickyThread, FailedStartGivesTheThreadsReferenceBack) {
  std::atomic<unsigned long> ulFreedOn{0};
  CWinEvent evGo;
  auto* p = new AutoDeleteThreadObjectImpl<CSelfFreeing>(&ulFreedOn, &evGo);
  p->AddRef();
  {
    CThreadStartsFail failing;
    EXPECT_FALSE(p->StartThread("Never", nullptr, nullptr));
  }
  EXPECT_EQ(p->GetLastError(), EAGAIN);
  EXPECT_EQ(ulFreedOn.load(), 0u);
  EXPECT_EQ(p->Release(), 0);
  EXPECT_EQ(ulFreedOn.load(), mu::GetCurrentThreadID());
}

}  // namespace
