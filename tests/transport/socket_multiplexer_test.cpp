// The socket multiplexer on one thread: results of Wait, registration by
// descriptor, the serving order, poll failures and removal from callbacks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "support/core/scoped_test_logger.h"
#include "support/temp_root.h"
#include "support/transport/pair_handler.h"
#include "support/transport/socket_test_support.h"
#include "transport/SocketTrafficListener.h"

using vrxtest::CJournal;
using vrxtest::CPairHandler;
using vrxtest::NewPairHandler;

namespace {

struct SHandlers {
  std::vector<CPairHandler*> v;
  ~SHandlers() {
    for (CPairHandler* p : v) p->Release();
  }
  CPairHandler* Add(const std::string& sName, CJournal* pJournal,
                    int iFlags = ISocketTrafficHandler::EventInput) {
    v.push_back(NewPairHandler(sName, pJournal, iFlags));
    return v.back();
  }
};

TEST(SocketMultiplexer, NothingToPollWithoutWantingHandlers) {
  CSocketTrafficListener listener;
  EXPECT_EQ(listener.Wait(500), ISocketTrafficListener::WaitNothingToPoll);

  SHandlers handlers;
  CPairHandler* pIdle = handlers.Add("idle", nullptr, 0);
  pIdle->Poke();
  ASSERT_TRUE(listener.AddHandler(pIdle));
  // Wanting nothing, it is left out even though it is readable.
  EXPECT_EQ(listener.Wait(500), ISocketTrafficListener::WaitNothingToPoll);
  EXPECT_EQ(pIdle->m_iReads.load(), 0);
  // Neither call waited: there was nothing to poll, so no time was spent
  // in poll at all.
  EXPECT_EQ(listener.GetAndResetRawWaitTime(), 0);
  listener.RemoveHandler(pIdle);
}

TEST(SocketMultiplexer, TimeOutIsSpentInPollAndCounted) {
  CSocketTrafficListener listener;
  SHandlers handlers;
  CPairHandler* pQuiet = handlers.Add("quiet", nullptr);
  ASSERT_TRUE(listener.AddHandler(pQuiet));
  auto tStart = std::chrono::steady_clock::now();
  EXPECT_EQ(listener.Wait(30), ISocketTrafficListener::WaitTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(25));
  long long llWaited = listener.GetAndResetRawWaitTime();
  EXPECT_GE(llWaited, 25LL * 1000 * 1000);
  EXPECT_EQ(listener.GetAndResetRawWaitTime(), 0);
  // A zero time-out polls once without waiting.
  EXPECT_EQ(listener.Wait(0), ISocketTrafficListener::WaitTimedOut);
  pQuiet->Poke();
  EXPECT_EQ(listener.Wait(0), ISocketTrafficListener::WaitServed);
  EXPECT_EQ(pQuiet->m_iReads.load(), 1);
  listener.RemoveHandler(pQuiet);
}

TEST(SocketMultiplexer, FirstRegistrationOfADescriptorStays) {
  CSocketTrafficListener listener;
  CJournal journal;
  SHandlers handlers;
  CPairHandler* pFirst = handlers.Add("first", &journal);
  CPairHandler* pSecond = handlers.Add("second", &journal);
  // The second handler claims the first one's descriptor.
  int iOwn = pSecond->m_iFd;
  pSecond->m_iFd = pFirst->m_iFd;
  ASSERT_TRUE(listener.AddHandler(pFirst));
  EXPECT_FALSE(listener.AddHandler(pSecond));
  EXPECT_FALSE(listener.AddHandler(pFirst));
  // Nor can the second one remove the first one's registration.
  EXPECT_FALSE(listener.RemoveHandler(pSecond));
  EXPECT_EQ(listener.GetMap().GetHandlersCount(), 1);
  pFirst->Poke();
  EXPECT_EQ(listener.Wait(1000), ISocketTrafficListener::WaitServed);
  EXPECT_EQ(journal.Take(), (std::vector<std::string>{"R:first", "P:first"}));
  pSecond->m_iFd = iOwn;
  EXPECT_TRUE(listener.RemoveHandler(pFirst));
  EXPECT_EQ(listener.GetMap().GetHandlersCount(), 0);
}

TEST(SocketMultiplexer, ServesInputsThenErrorsThenOutputsLongestWaitingFirst) {
  CSocketTrafficListener listener;
  CJournal journal;
  SHandlers handlers;
  CPairHandler* pA = handlers.Add("a", &journal);
  CPairHandler* pB = handlers.Add("b", &journal);
  CPairHandler* pC = handlers.Add("c", &journal);
  for (CPairHandler* p : {pA, pB, pC}) ASSERT_TRUE(listener.AddHandler(p));

  // c is served alone, so it becomes the most recently served.
  pC->Poke();
  ASSERT_EQ(listener.Wait(1000), ISocketTrafficListener::WaitServed);
  journal.Take();
  for (CPairHandler* p : {pC, pB, pA}) p->Poke();
  ASSERT_EQ(listener.Wait(1000), ISocketTrafficListener::WaitServed);
  std::vector<std::string> vOrder = journal.Take();
  ASSERT_EQ(vOrder.size(), 6u);
  EXPECT_EQ(vOrder[4], "R:c");
  EXPECT_EQ(vOrder[5], "P:c");

  // One handler ready for input and output, one with a closed peer (input
  // and hang-up): reads first, then errors, then outputs.
  pA->m_iFlags = ISocketTrafficHandler::EventInput | ISocketTrafficHandler::EventOutput;
  pA->Poke();
  pB->m_bDrain = false;
  pB->ClosePeer();
  ASSERT_EQ(listener.Wait(1000), ISocketTrafficListener::WaitServed);
  std::vector<std::string> vGroups = journal.Take();
  auto Position = [&](const std::string& s) {
    return std::find(vGroups.begin(), vGroups.end(), s) - vGroups.begin();
  };
  ASSERT_EQ(vGroups.size(), 6u);
  EXPECT_LT(std::max(Position("P:a"), Position("P:b")), Position("E:b"));
  EXPECT_LT(Position("E:b"), Position("O:a"));
  for (CPairHandler* p : {pA, pB, pC}) listener.RemoveHandler(p);
}

volatile sig_atomic_t g_iSignals = 0;
void CountSignal(int) { g_iSignals = g_iSignals + 1; }

TEST(SocketMultiplexer, InterruptedPollFailsLogsAndPollsAgainNextTime) {
  vrxtest::CScopedTestLogger logger;
  CSocketTrafficListener listener;
  SHandlers handlers;
  CPairHandler* pQuiet = handlers.Add("quiet", nullptr);
  ASSERT_TRUE(listener.AddHandler(pQuiet));

  g_iSignals = 0;
  struct sigaction action = {}, previous = {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  // A timer that signals this very thread while it waits in poll.
  sigevent event = {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGUSR1;
  event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  timer_t timer;
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
  itimerspec expiry = {};
  expiry.it_value.tv_nsec = 20 * 1000 * 1000;
  ASSERT_EQ(timer_settime(timer, 0, &expiry, nullptr), 0);

  EXPECT_EQ(listener.Wait(5000), ISocketTrafficListener::WaitPollFailed);
  timer_delete(timer);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(g_iSignals, 1);
  EXPECT_EQ(listener.GetMap().GetLastError(), EINTR);
  EXPECT_EQ(logger.Count(IBaseLogger::Error, "Failed to poll: socket error 4 = "), 1);

  // The handler marked for the failed poll is polled again.
  int iFlagCalls = pQuiet->m_iFlagCalls.load();
  pQuiet->Poke();
  EXPECT_EQ(listener.Wait(1000), ISocketTrafficListener::WaitServed);
  EXPECT_EQ(pQuiet->m_iFlagCalls.load(), iFlagCalls + 1);
  EXPECT_EQ(pQuiet->m_iReads.load(), 1);
  listener.RemoveHandler(pQuiet);
}

TEST(SocketMultiplexer, HandlerRemovedInItsReadStillProcessesWhatItRead) {
  CSocketTrafficListener listener;
  CJournal journal;
  CPairHandler* pSelf = NewPairHandler("self", &journal);
  int iMarker = 7;
  pSelf->m_pObject = &iMarker;
  pSelf->m_onRead = [&] { EXPECT_TRUE(listener.RemoveHandler(pSelf)); };
  ASSERT_TRUE(listener.AddHandler(pSelf));
  pSelf->Poke();
  pSelf->Release();  // from here on the registration holds the only reference
  EXPECT_EQ(listener.Wait(1000), ISocketTrafficListener::WaitServed);
  // Removed and released at the end of the round, after its processing.
  EXPECT_EQ(journal.Take(), (std::vector<std::string>{"R:self", "P:self"}));
  EXPECT_EQ(listener.GetMap().GetHandlersCount(), 0);
  EXPECT_EQ(listener.Wait(10), ISocketTrafficListener::WaitNothingToPoll);
}

// A handler that reads its peer's end of stream and reconnects at once in
// that callback (closing its descriptor, opening a new one under the same
// number, registering again) gets none of the old descriptor's hang-up or
// writability from the same round: they would close the new connection
// before it was used.
TEST(SocketMultiplexer, AReconnectInsideItsReadGetsNoneOfTheOldDescriptorsEvents) {
  CSocketTrafficListener listener;
  CJournal journal;
  SHandlers handlers;
  CPairHandler* pSelf = handlers.Add("self", &journal,
                                     ISocketTrafficHandler::EventInput | ISocketTrafficHandler::EventOutput);
  const int iOldFd = pSelf->GetSocket();
  pSelf->m_onRead = [&] {
    EXPECT_TRUE(listener.RemoveHandler(pSelf));
    pSelf->Reopen();
    EXPECT_TRUE(listener.AddHandler(pSelf));
  };
  ASSERT_TRUE(listener.AddHandler(pSelf));
  pSelf->m_bDrain = false;
  pSelf->ClosePeer();  // input (end of stream), hang-up and writable at once
  ASSERT_EQ(listener.Wait(1000), ISocketTrafficListener::WaitServed);
  EXPECT_EQ(pSelf->GetSocket(), iOldFd);
  EXPECT_EQ(journal.Take(), (std::vector<std::string>{"R:self", "P:self"}));
  // The new registration is served from the next round on.
  pSelf->m_onRead = nullptr;
  pSelf->m_bDrain = true;
  pSelf->Poke();
  ASSERT_EQ(listener.Wait(1000), ISocketTrafficListener::WaitServed);
  EXPECT_EQ(journal.Take(), (std::vector<std::string>{"R:self", "P:self", "O:self"}));
  EXPECT_EQ(pSelf->m_iErrors.load(), 0);
  listener.RemoveHandler(pSelf);
}

TEST(SocketMultiplexer, HandlersRegisterFromCallbacksAndStayUntilDestroyed) {
  CJournal journal;
  CPairHandler* pNew = NewPairHandler("new", &journal);
  {
    CSocketTrafficListener listener;
    SHandlers handlers;
    CPairHandler* pHost = handlers.Add("host", &journal);
    pHost->m_onRead = [&] { EXPECT_TRUE(listener.AddHandler(pNew)); };
    ASSERT_TRUE(listener.AddHandler(pHost));
    pHost->Poke();
    pNew->Poke();
    EXPECT_EQ(listener.Wait(1000), ISocketTrafficListener::WaitServed);
    // Registered during the round: served in the next one.
    EXPECT_EQ(journal.Take(), (std::vector<std::string>{"R:host", "P:host"}));
    EXPECT_EQ(listener.Wait(1000), ISocketTrafficListener::WaitServed);
    EXPECT_EQ(journal.Take(), (std::vector<std::string>{"R:new", "P:new"}));
    EXPECT_EQ(listener.GetMap().GetHandlersCount(), 2);
    // pHost stays registered: the listener's destruction releases it.
  }
  // The destroyed listener gave back its reference to the new handler too.
  EXPECT_EQ(pNew->AddRef(), 2);
  pNew->Release();
  pNew->Release();
}

TEST(SocketMultiplexer, ManyHandlersUseTheHeapArray) {
  CSocketTrafficListener listener;
  SHandlers handlers;
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(listener.AddHandler(handlers.Add(std::to_string(i), nullptr)));
  for (int i = 0; i < 300; i += 7) handlers.v[static_cast<size_t>(i)]->Poke();
  EXPECT_EQ(listener.Wait(1000), ISocketTrafficListener::WaitServed);
  int iReads = 0;
  for (int i = 0; i < 300; ++i) {
    int iExpected = (i % 7 == 0) ? 1 : 0;
    EXPECT_EQ(handlers.v[static_cast<size_t>(i)]->m_iReads.load(), iExpected) << i;
    iReads += handlers.v[static_cast<size_t>(i)]->m_iReads.load();
  }
  EXPECT_EQ(iReads, 43);
  for (CPairHandler* p : handlers.v) listener.RemoveHandler(p);
}

// poll has no limit at descriptor 1024 (select would have).
TEST(SocketMultiplexer, DescriptorsAboveTheSelectLimitAreServed) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 3000) {
    if (limit.rlim_max < 3000) GTEST_SKIP() << "the descriptor limit is below 3000";
    rlimit raised = limit;
    raised.rlim_cur = 3000;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  CSocketTrafficListener listener;
  CJournal journal;
  SHandlers handlers;
  CPairHandler* pHigh = handlers.Add("high", &journal);
  int iHigh = fcntl(pHigh->m_iFd, F_DUPFD_CLOEXEC, 2500);
  ASSERT_GE(iHigh, 2500);
  close(pHigh->m_iFd);
  pHigh->m_iFd = iHigh;
  ASSERT_TRUE(listener.AddHandler(pHigh));
  pHigh->Poke("high");
  EXPECT_EQ(listener.Wait(1000), ISocketTrafficListener::WaitServed);
  EXPECT_EQ(journal.Take(), (std::vector<std::string>{"R:high", "P:high"}));
  listener.RemoveHandler(pHigh);
}

}  // namespace
