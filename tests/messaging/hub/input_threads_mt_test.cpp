// The input polling threads running for real on a hub whose schedulers keep
// a time the test moves: two threads serve the one-second job once per
// second of that time and sleep on it in between, a stop and a new start
// run the new number of threads on the same object, a listener is asked
// first and the release of the hub waits for every thread.
#include <gtest/gtest.h>

#include "messaging/hub/ManagementPollingThread.h"
#include "support/messaging/hub_test_support.h"

namespace {

using namespace vrxtest;

constexpr long long SECOND = 1000000LL;

class InputThreadsRunning : public ::testing::Test {
 protected:
  // One second of the clock once iThreads threads sleep on it; the
  // one-second job has run iRuns times afterwards.
  void Second(size_t uThreads, int iRuns) {
    ASSERT_TRUE(m_clock.AwaitSleepers(uThreads));
    m_clock.Advance(SECOND);
    ASSERT_TRUE(m_services.StreamingMap().AwaitPeriods(iRuns));
  }

  CHubTestClock m_clock;
  CTestHubServices m_services;
  CTestHubInstance m_hub{&m_clock, &m_services};
};

TEST_F(InputThreadsRunning, TwoThreadsRunTheOneSecondJobOncePerSecondOfTheClock) {
  ASSERT_EQ(m_hub->StartInputThreads(nullptr, 2), 2);
  EXPECT_EQ(m_hub->GetNumInputThreads(), 2);
  EXPECT_EQ(m_hub->GetMinimalReservedPacketsNumber(), 2);
  const int iSeconds = 20;
  for (int i = 1; i <= iSeconds; ++i) Second(2, i);
  // The threads slept through the seconds of the clock, not of the machine.
  long long llIdle = 0;
  EXPECT_TRUE(m_hub->GetLastSecondInputWaitTime(llIdle));
  EXPECT_GE(llIdle, SECOND);
  EXPECT_LE(llIdle, 3 * SECOND);

  m_hub->ReleaseAllResources();
  EXPECT_NEAR(m_services.StreamingMap().Periods(), iSeconds, 1);
  EXPECT_EQ(m_hub->GetNumInputThreads(), 0);
}

TEST_F(InputThreadsRunning, AStopAndANewStartRunTheNewThreadsOnTheSameObject) {
  ASSERT_EQ(m_hub->StartInputThreads(nullptr, 3), 3);
  Second(3, 1);
  // All three asleep again: the thread that ran the job has put it back on
  // the scheduler. A thread stopped inside the job puts it back when it
  // gets there, a second after that moment of the clock, which may already
  // be one of the seconds below.
  ASSERT_TRUE(m_clock.AwaitSleepers(3));
  EXPECT_EQ(m_hub->StopInputThreads(), 0);
  EXPECT_EQ(m_hub->GetNumInputThreads(), 0);
  EXPECT_EQ(m_hub->GetMinimalReservedPacketsNumber(), 1);
  // The idle time is still collected: the object stays.
  long long llIdle = -1;
  EXPECT_TRUE(m_hub->GetLastSecondInputWaitTime(llIdle));

  ASSERT_EQ(m_hub->StartInputThreads(nullptr, 2), 2);
  EXPECT_EQ(m_hub->GetNumInputThreads(), 2);
  EXPECT_EQ(m_hub->GetMinimalReservedPacketsNumber(), 2);
  for (int i = 2; i <= 5; ++i) Second(2, i);
  m_hub->ReleaseAllResources();
  EXPECT_NEAR(m_services.StreamingMap().Periods(), 5, 1);
}

TEST_F(InputThreadsRunning, AListenerIsAskedFirstAndTheThreadSleepsWhenItHasNothingToPoll) {
  CTestTrafficListener listener;
  ASSERT_EQ(m_hub->StartInputThreads(&listener, 1), 1);
  Second(1, 1);
  Second(1, 2);
  m_hub->ReleaseAllResources();
  // The next job was a second away: each round asked the listener for 100 ms.
  const std::vector<unsigned int> vWaits = listener.Waits();
  ASSERT_FALSE(vWaits.empty());
  for (unsigned int u : vWaits) EXPECT_EQ(u, 100u);
}

TEST_F(InputThreadsRunning, ReleasingTheHubWaitsForEveryThreadAndStopsNothingTwice) {
  ASSERT_EQ(m_hub->StartInputThreads(nullptr, 2), 2);
  ASSERT_TRUE(m_clock.AwaitSleepers(2));
  m_hub->ReleaseAllResources();
  m_hub->ReleaseAllResources();
  EXPECT_EQ(m_hub->StartInputThreads(nullptr, 1), 0);
}

// A job that holds the thread running it until the test lets it go.
struct SHold {
  CWinEvent evEntered;
  CWinEvent evRelease;
};
void HoldThread(IScheduler*, void* pContext, int, bool&) {
  auto* pHold = static_cast<SHold*>(pContext);
  pHold->evEntered.Signal();
  pHold->evRelease.Wait(INFINITE_TIMEOUT);
}

// The object on its own: a stop ends the threads started before it even
// when a start follows before they look again, and the wait for the end
// is bounded.
TEST_F(InputThreadsRunning, AStopEndsTheEarlierThreadsAlsoWhenAStartFollowsAtOnce) {
  CStickyPtr<CManagementPollingThread> pThreads(
      new AutoDeleteThreadObjectImpl<CManagementPollingThread>());
  EXPECT_TRUE(pThreads->WaitForThreadsToEnd(0));
  pThreads->SetProtocolManagement(m_hub.Get());
  ASSERT_EQ(pThreads->StartThreads(1), 1);
  ASSERT_TRUE(m_clock.AwaitSleepers(1));
  EXPECT_FALSE(pThreads->WaitForThreadsToEnd(0));
  // The first thread is inside a job while the object stops and starts again.
  SHold hold;
  ASSERT_TRUE(m_hub->GetScheduler()->Schedule(0, "hold", nullptr, &HoldThread, nullptr, &hold, 0));
  m_clock.Advance(100000);
  ASSERT_TRUE(hold.evEntered.Wait(INFINITE_TIMEOUT));
  pThreads->Stop();
  ASSERT_EQ(pThreads->StartThreads(1), 1);
  EXPECT_TRUE(pThreads->IsRunning());
  hold.evRelease.Signal();
  // The first thread leaves; only the new one sleeps through the next
  // second: one second of idle time.
  ASSERT_TRUE(m_clock.AwaitOnlySleepers(1));
  (void)pThreads->GetAndResetRawWaitTime();
  Second(1, 1);
  ASSERT_TRUE(m_clock.AwaitOnlySleepers(1));
  EXPECT_EQ(pThreads->GetAndResetRawWaitTime(), 1000 * SECOND);
  pThreads->Stop();
  EXPECT_TRUE(pThreads->WaitForThreadsToEnd(-1));
  EXPECT_EQ(pThreads->GetNumThreadsRunning(), 0);
  pThreads->SetProtocolManagement(nullptr);
}

}  // namespace
