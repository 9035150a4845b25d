// The input polling threads' arithmetic and the hub's side of them without
// a thread running: the wait of one round, the object made by a start of
// no thread, the packets reserve, the idle-time statistic and the scheduler
// getters with and without a provider of the sending scheduler.
#include <gtest/gtest.h>

#include <climits>

#include "messaging/hub/ManagementPollingThread.h"
#include "support/messaging/hub_test_support.h"

namespace {

using namespace vrxtest;

// In microseconds, the unit of the test clock and of the idle time the hub returns. The listener's
// raw wait time is in nanoseconds.
constexpr long long SECOND = 1000000LL;

// An unknown time until the next job gives the full 100 ms and a time already past gives 0.
// Otherwise microseconds are rounded down, so 1999 gives 1, and the result stops at 100. The limit
// also has to hold for LLONG_MAX, whose milliseconds would not fit an int.
TEST(InputThreadsRoundWait, WholeMillisecondsUpTo99ElseOneHundred) {
  struct SCase {
    bool bKnown;
    long long llMicroseconds;
    int iWait;
  };
  const SCase aCases[] = {
      {false, 0, 100},   {false, 5000, 100},  {true, -7, 0},      {true, 0, 0},
      {true, 250, 0},    {true, 999, 0},      {true, 1000, 1},    {true, 1999, 1},
      {true, 99999, 99}, {true, 100000, 100}, {true, 5 * SECOND, 100},
      {true, LLONG_MAX, 100},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.llMicroseconds);
    EXPECT_EQ(CManagementPollingThread::GetRoundWait(c.bKnown, c.llMicroseconds), c.iWait);
  }
}

class InputThreads : public ::testing::Test {
 protected:
  // Declared before the hub, which is given its address and must be destroyed first.
  CHubTestClock m_clock;
  CTestHubInstance m_hub{&m_clock};
};

TEST_F(InputThreads, BeforeAnyStartThereIsNoIdleTimeAndTheReserveIsOnePacket) {
  // Starting from -1 shows that the getter writes 0 even when it returns false.
  long long llWait = -1;
  EXPECT_FALSE(m_hub->GetLastSecondInputWaitTime(llWait));
  EXPECT_EQ(llWait, 0);
  EXPECT_EQ(m_hub->GetNumInputThreads(), 0);
  EXPECT_EQ(m_hub->GetMinimalReservedPacketsNumber(), 1);
  EXPECT_EQ(m_hub->StopInputThreads(), 0);
}

TEST_F(InputThreads, AStartOfNoThreadMakesTheObjectWithItsListenerAndStartsNothing) {
  CTestTrafficListener listener;
  // Both calls report 0 threads, yet the object exists afterwards: the idle-time getter now
  // returns true, unlike before any start.
  EXPECT_EQ(m_hub->StartInputThreads(&listener, 0), 0);
  EXPECT_EQ(m_hub->StartInputThreads(&listener, -3), 0);
  EXPECT_EQ(m_hub->GetNumInputThreads(), 0);
  EXPECT_EQ(m_hub->GetMinimalReservedPacketsNumber(), 1);
  long long llWait = -1;
  EXPECT_TRUE(m_hub->GetLastSecondInputWaitTime(llWait));
  EXPECT_EQ(llWait, 0);
  // The one-second job takes the listener's blocked time as the idle time.
  listener.m_llRawWaitTime = 5000000;  // 5 ms
  // No thread is running, so the test moves the clock and polls the hub itself to run the job. It
  // turns 5000000 nanoseconds into 5000 microseconds.
  m_clock.Advance(SECOND);
  m_hub->Poll();
  EXPECT_TRUE(m_hub->GetLastSecondInputWaitTime(llWait));
  EXPECT_EQ(llWait, 5000);
  // The first job has used up the listener's time, so a second without new waiting gives 0.
  m_clock.Advance(SECOND);
  m_hub->Poll();
  EXPECT_TRUE(m_hub->GetLastSecondInputWaitTime(llWait));
  EXPECT_EQ(llWait, 0);
  EXPECT_TRUE(listener.Waits().empty());
  EXPECT_EQ(m_hub->StopInputThreads(), 0);
}

// Without a scheduler it still writes the index 5, which the test can tell from the -1 the hub
// gives when there is no provider.
class CSendingProvider : public ISendingContextProvider {
 public:
  IScheduler* GetSendingScheduler(int& iIndex) override {
    iIndex = m_pScheduler ? 0 : 5;
    return m_pScheduler;
  }
  IScheduler* m_pScheduler = nullptr;
};

TEST_F(InputThreads, TheSendingSchedulerIsTheProvidersElseTheMainOneOnTheInjectedClock) {
  int iIndex = 7;
  // The getter without an index falls back to the main scheduler, while the one with an index
  // returns null and leaves the choice to the caller.
  EXPECT_EQ(m_hub->GetSendingScheduler(), m_hub->GetScheduler());
  EXPECT_EQ(m_hub->GetSendingScheduler(iIndex), nullptr);
  EXPECT_EQ(iIndex, -1);
  EXPECT_EQ(m_hub->GetSendingSchedulerClock(), &m_clock);
  EXPECT_EQ(m_hub->GetLocalStorageScheduler(), m_hub->GetScheduler());

  CStickyPtr<IScheduler> pSending(new AutoDeleteThreadObjectImpl<CScheduler>());
  CSendingProvider provider;
  m_hub->SetSendingContextProvider(&provider);
  // A provider without a scheduler of its own leaves the main one.
  EXPECT_EQ(m_hub->GetSendingScheduler(), m_hub->GetScheduler());
  EXPECT_EQ(m_hub->GetSendingScheduler(iIndex), nullptr);
  EXPECT_EQ(iIndex, 5);
  EXPECT_EQ(m_hub->GetSendingSchedulerClock(), &m_clock);

  provider.m_pScheduler = pSending.Get();
  EXPECT_EQ(m_hub->GetSendingScheduler(), pSending.Get());
  EXPECT_EQ(m_hub->GetSendingScheduler(iIndex), pSending.Get());
  EXPECT_EQ(iIndex, 0);
  // The provider's scheduler was made without a clock, so the injected clock no longer applies and
  // null is returned.
  EXPECT_EQ(m_hub->GetSendingSchedulerClock(), nullptr);
  // The provider is a local variable and the fixture's hub outlives it, so it is detached before
  // the test ends.
  m_hub->SetSendingContextProvider(nullptr);
}

TEST(InputThreadsWithoutClock, TheSendingSchedulerClockIsTheMonotonicOne) {
  CTestHubInstance hub;
  EXPECT_EQ(hub->GetSendingSchedulerClock(), nullptr);
  EXPECT_EQ(hub->GetSendingScheduler(), hub->GetScheduler());
}

TEST(InputThreadsAfterRelease, NoThreadStartsOnAReleasedHub) {
  CHubTestClock clock;
  CTestHubInstance hub(&clock);
  hub->ReleaseAllResources();
  EXPECT_EQ(hub->StartInputThreads(nullptr, 2), 0);
  EXPECT_EQ(hub->GetNumInputThreads(), 0);
  // A second release of the same hub has to be accepted as well.
  hub->ReleaseAllResources();
}

}  // namespace
