// The tracker's own following thread against termination steps from three
// other threads: no race on its state, the program ends, nothing is left
// unreaped.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>
#include <vector>

#include "links/process/TrackExtProcess.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

class CCountingTracker : public CTrackExtProcess {
 public:
  ~CCountingTracker() override { StopTracking(); }
  std::atomic<int> m_iLines{0};
  std::atomic<int> m_iEnds{0};

 protected:
  void HandleProcessTextLine(const char*, int) override { ++m_iLines; }
  void HandleEndOfProcess() override { ++m_iEnds; }
};

TEST(TrackExtProcessMT, TerminateFromThreeThreadsWhileFollowing) {
  vrxtest::Recorder().SetRunProgramsForReal(true);
  for (int iRound = 0; iRound < 5; ++iRound) {
    CCountingTracker tracker;
    ASSERT_TRUE(tracker.StartTracking("talker", {"/bin/sh", "-c", "while :; do echo line; done"}, true));
    while (tracker.m_iLines.load() < 10) std::this_thread::yield();
    std::vector<std::thread> vThreads;
    for (int t = 0; t < 3; ++t)
      vThreads.emplace_back([&tracker, t] {
        for (int i = 0; i < 50; ++i) {
          (void)tracker.Terminate(t == 2 && i == 40);
          (void)tracker.GetProcessID();
        }
      });
    for (auto& th : vThreads) th.join();
    (void)tracker.Terminate(true);
    ASSERT_TRUE(tracker.WaitForProcess(120000));
    EXPECT_EQ(tracker.m_iEnds.load(), 1);
  }
  // A program an instant step left behind is reaped by its own waiter.
  EXPECT_TRUE(vrxtest::WaitUntil([] {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0;
  }));
  vrxtest::Recorder().SetRunProgramsForReal(false);
}

}  // namespace
