// Modem managers register and release their modems on their own threads
// while the main thread switches every modem: each switch reaches only
// modems still referenced, and every reference taken is given back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "device/behaviour/ModemsSet.h"
#include "support/device/test_board.h"

namespace {

TEST(ModemsSetThreads, RegistrationAndReleaseBesideTheSwitchLeaveNoReference) {
  constexpr int kManagers = 3;
  constexpr int kRounds = 200;
  CModemsSet set;
  std::vector<vrxtest::CTestModem> modems(kManagers);
  std::atomic<int> iRunning{kManagers};
  std::vector<std::thread> managers;
  for (int i = 0; i < kManagers; ++i) {
    managers.emplace_back([&, i] {
      for (int iRound = 0; iRound < kRounds; ++iRound) {
        set.AddModem(&modems[i]);
        set.AddModem(&modems[i]);
        set.RemoveModem(&modems[i]);
      }
      iRunning.fetch_sub(1);
    });
  }
  bool bEnable = false;
  while (iRunning.load() > 0) {
    EXPECT_LE(set.Enable(bEnable), kManagers);
    bEnable = !bEnable;
  }
  for (std::thread& manager : managers) manager.join();
  EXPECT_EQ(set.Enable(true), 0);
  for (vrxtest::CTestModem& modem : modems) EXPECT_EQ(modem.RefCount(), 0);
}

}  // namespace
