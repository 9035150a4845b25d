// The termination event: threads that sleep through WaitForTermination
// (the modem managers, the GPS reader) wake as soon as the behaviour ends,
// and every later wait returns at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/device/test_board.h"

namespace {

using vrxtest::CTestBoard;
using vrxtest::CTestBoardHub;

TEST(BehaviourTasksThreads, TerminateWakesEveryWaiterAtOnce) {
  CTestBoardHub rig;
  ASSERT_EQ(rig.Board().PrepareDevice(), 0);
  std::atomic<int> iStarted{0};
  std::atomic<int> iWoken{0};
  std::vector<std::thread> vThreads;
  for (int i = 0; i < 3; ++i)
    vThreads.emplace_back([&] {
      iStarted.fetch_add(1);
      // Without limit: only Terminate ends the wait.
      if (rig.Board().WaitForTermination(-1)) iWoken.fetch_add(1);
    });
  // Not yet ended: a wait that does not block says so.
  EXPECT_FALSE(rig.Board().WaitForTermination(0));
  rig.Board().Terminate();
  for (std::thread& t : vThreads) t.join();
  EXPECT_EQ(iStarted.load(), 3);
  EXPECT_EQ(iWoken.load(), 3);
  EXPECT_TRUE(rig.Board().WaitForTermination(-1));
  EXPECT_TRUE(rig.Board().IsTerminating());
}

// Port reports from the poller's thread while commands drive output ports
// and a sensor's thread changes dynamic ports: every record change stays
// whole under the behaviour lock.
TEST(BehaviourTasksThreads, PortsFromSeveralThreads) {
  CTestBoardHub rig;
  auto& config = rig.Board().Records().m_Config;
  config.m_vInPorts.resize(2);
  config.m_vInPorts[0].m_iDefaultValue = 0;
  config.m_vInPorts[1].m_iDefaultValue = 0;
  config.m_vOutPorts.resize(2);
  ASSERT_EQ(rig.Board().PrepareDevice(), 0);
  constexpr int kRounds = 200;
  std::thread poller([&] {
    for (int i = 0; i < kRounds; ++i) rig.Board().HandleInPortValue(i % 2, (i / 2) % 2);
  });
  std::thread commands([&] {
    for (int i = 0; i < kRounds; ++i) rig.Board().SetOutputPortValue(i % 2, i % 3);
  });
  std::thread sensor([&] {
    for (int i = 0; i < kRounds; ++i) {
      rig.Board().SetDynamicInputPortProperties(L"door", i % 2, 0);
      if (i % 10 == 9) rig.Board().RemoveDynamicInputPort(L"door");
    }
  });
  poller.join();
  commands.join();
  sensor.join();
  const CCaptureDeviceStatus status = rig.Board().CopyDeviceStatus();
  ASSERT_EQ(status.m_vOutputPorts.size(), 2u);
  // The last value each command thread set (the board accepts all).
  EXPECT_EQ(status.m_vOutputPorts[0].m_iValue, (kRounds - 2) % 3);
  EXPECT_EQ(status.m_vOutputPorts[1].m_iValue, (kRounds - 1) % 3);
}

}  // namespace
