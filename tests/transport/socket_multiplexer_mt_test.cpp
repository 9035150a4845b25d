// The socket multiplexer with several threads in Wait: the map lock with a
// zero time-out, one serving thread per handler, stale readiness of a
// descriptor replaced during a poll, and registrations from other threads.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/transport/pair_handler.h"
#include "support/transport/socket_test_support.h"
#include "transport/SocketTrafficListener.h"

using vrxtest::CJournal;
using vrxtest::CPairHandler;
using vrxtest::NewPairHandler;

namespace {

// A one-shot gate.
class CGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_bOpen = true;
    m_cv.notify_all();
  }
  void WaitOpen() {
    std::unique_lock<std::mutex> lock(m_mtx);
    m_cv.wait(lock, [this] { return m_bOpen; });
  }

 private:
  std::mutex m_mtx;
  std::condition_variable m_cv;
  bool m_bOpen = false;
};

TEST(SocketMultiplexerThreads, ZeroTimeOutReturnsAtOnceWhileTheMapIsBusy) {
  CSocketTrafficListener listener;
  CPairHandler* pSlow = NewPairHandler("slow", nullptr);
  CGate inPrepare, release;
  std::atomic<bool> bBlockOnce{true};
  pSlow->m_onFlags = [&] {
    if (bBlockOnce.exchange(false)) {
      inPrepare.Open();
      release.WaitOpen();
    }
  };
  ASSERT_TRUE(listener.AddHandler(pSlow));
  std::thread poller([&] { listener.Wait(20); });
  inPrepare.WaitOpen();
  // The poller keeps the map until this Wait has returned, so a Wait that
  // waited for the map would never return (the guard only keeps a failing
  // run from hanging).
  std::future<ISocketTrafficListener::EWaitResult> zero =
      std::async(std::launch::async, [&] { return listener.Wait(0); });
  const bool bReturned = zero.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.Open();
  poller.join();
  ASSERT_TRUE(bReturned) << "Wait(0) waited for the busy map";
  EXPECT_EQ(zero.get(), ISocketTrafficListener::WaitTimedOut);
  listener.RemoveHandler(pSlow);
  pSlow->Release();
}

TEST(SocketMultiplexerThreads, EachHandlerIsPolledAndServedByOneThreadAtATime) {
  CSocketTrafficListener listener;
  std::vector<CPairHandler*> vHandlers;
  for (int i = 0; i < 24; ++i) {
    CPairHandler* p = NewPairHandler(std::to_string(i), nullptr,
                                     ISocketTrafficHandler::EventInput |
                                         (i % 3 == 0 ? ISocketTrafficHandler::EventOutput : 0));
    // Reads one byte at a time and takes its time, so that readiness
    // persists while it is being served.
    p->m_bDrain = false;
    p->m_onRead = [p] {
      char c;
      (void)!recv(p->m_iFd, &c, 1, MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    vHandlers.push_back(p);
    ASSERT_TRUE(listener.AddHandler(p));
  }
  std::atomic<bool> bStop{false};
  std::vector<std::thread> vPollers;
  for (int t = 0; t < 4; ++t)
    vPollers.emplace_back([&] {
      while (!bStop.load()) listener.Wait(5);
    });
  for (int iRound = 0; iRound < 20; ++iRound) {
    for (CPairHandler* p : vHandlers) p->Poke("ab");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Every byte is read exactly once.
  EXPECT_TRUE(vrxtest::WaitUntil([&] {
    for (CPairHandler* p : vHandlers)
      if (p->m_iReads.load() < 40) return false;
    return true;
  }));
  bStop.store(true);
  for (auto& t : vPollers) t.join();
  for (CPairHandler* p : vHandlers) {
    EXPECT_EQ(p->m_iReads.load(), 40) << p->m_sName;
    EXPECT_EQ(p->m_iProcessed.load(), 40) << p->m_sName;
    EXPECT_FALSE(p->m_bOverlap.load()) << p->m_sName;
    EXPECT_FALSE(p->m_bPolledWhileReading.load()) << p->m_sName;
    if (p->m_iFlags & ISocketTrafficHandler::EventOutput) {
      EXPECT_GT(p->m_iOutputs.load(), 0);
    }
    listener.RemoveHandler(p);
    p->Release();
  }
}

// True once the thread sits in the poll system call. The gate below opens
// while the poller still prepares its array under the map lock; only the
// kernel knows when the poll itself has begun.
bool WaitUntilBlockedInPoll(pid_t iThread) {
  const std::string sPath = "/proc/self/task/" + std::to_string(iThread) + "/syscall";
  return vrxtest::WaitUntil([&] {
    long lCall = strtol(vrxtest::ReadFile(sPath).c_str(), nullptr, 10);
    return lCall == SYS_poll || lCall == SYS_ppoll;
  });
}

TEST(SocketMultiplexerThreads, ReadinessOfADescriptorReplacedDuringThePollIsIgnored) {
  CSocketTrafficListener listener;
  CJournal journal;
  CPairHandler* pOld = NewPairHandler("old", &journal);
  CPairHandler* pWake = NewPairHandler("wake", &journal);
  CGate polled;
  std::atomic<int> iOldFlagCalls{0};
  pOld->m_onFlags = [&] {
    if (iOldFlagCalls.fetch_add(1) == 0) polled.Open();
  };
  ASSERT_TRUE(listener.AddHandler(pOld));
  ASSERT_TRUE(listener.AddHandler(pWake));
  std::atomic<int> iResult{0};
  std::atomic<pid_t> iPoller{0};
  std::thread poller([&] {
    iPoller.store(static_cast<pid_t>(syscall(SYS_gettid)));
    iResult.store(listener.Wait(5000));
  });
  // The poller has put the old descriptor in its array and sleeps in poll.
  polled.WaitOpen();
  ASSERT_TRUE(WaitUntilBlockedInPoll(iPoller.load()));

  // Another thread closes the old handler's descriptor and a new handler
  // gets the same number, already readable. The sleeping poll still waits
  // on the old socket; the wake-up makes it look at every number again,
  // and it then finds the new socket's input under the old number.
  int iNumber = pOld->m_iFd;
  ASSERT_TRUE(listener.RemoveHandler(pOld));
  pOld->CloseOwn();
  CPairHandler* pNew = NewPairHandler("new", &journal);
  ASSERT_EQ(pNew->m_iFd, iNumber) << "the descriptor number was not reused";
  pNew->Poke();
  ASSERT_TRUE(listener.AddHandler(pNew));
  pWake->Poke();
  poller.join();
  EXPECT_EQ(iResult.load(), ISocketTrafficListener::WaitServed);
  // Only the wake-up was served; the new handler waits for its own poll.
  EXPECT_EQ(journal.Take(), (std::vector<std::string>{"R:wake", "P:wake"}));
  EXPECT_EQ(listener.Wait(1000), ISocketTrafficListener::WaitServed);
  EXPECT_EQ(journal.Take(), (std::vector<std::string>{"R:new", "P:new"}));
  EXPECT_EQ(pNew->m_iReads.load(), 1);
  EXPECT_EQ(pOld->m_iReads.load() + pOld->m_iErrors.load(), 0);
  for (CPairHandler* p : {pWake, pNew}) listener.RemoveHandler(p);
  for (CPairHandler* p : {pOld, pWake, pNew}) p->Release();
}

TEST(SocketMultiplexerThreads, HandlersComeAndGoWhileThreadsPoll) {
  CSocketTrafficListener listener;
  std::atomic<bool> bStop{false};
  std::vector<std::thread> vPollers;
  for (int t = 0; t < 3; ++t)
    vPollers.emplace_back([&] {
      while (!bStop.load()) listener.Wait(2);
    });
  std::vector<std::thread> vChurners;
  std::atomic<int> iServed{0};
  for (int t = 0; t < 3; ++t)
    vChurners.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        CPairHandler* p = NewPairHandler("churn", nullptr);
        // Unregisters itself from its own read half of the time.
        bool bSelf = i % 2 == 0;
        CSocketTrafficListener* pListener = &listener;
        if (bSelf) p->m_onRead = [p, pListener] { pListener->RemoveHandler(p); };
        p->Poke();
        pListener->AddHandler(p);
        vrxtest::WaitUntil([p] { return p->m_iReads.load() > 0; }, 2);
        if (p->m_iReads.load() > 0) iServed.fetch_add(1);
        if (!bSelf) pListener->RemoveHandler(p);
        p->Release();
      }
    });
  for (auto& t : vChurners) t.join();
  bStop.store(true);
  for (auto& t : vPollers) t.join();
  EXPECT_EQ(iServed.load(), 600);
  EXPECT_EQ(listener.GetMap().GetHandlersCount(), 0);
}

}  // namespace
