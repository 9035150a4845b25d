// Controllers on several threads: the exit code always ends as the best
// interest of the final slots, since each change evaluates under one lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/AppAdminControl.h"

TEST(AppAdminControlThreads, ConcurrentControllersLeaveTheFinalBestInterest) {
  for (int iRound = 0; iRound < 20; ++iRound) {
    CAppAdminControl control;
    std::atomic<int> iExitCode{0};
    control.SetExitCodeTarget(&iExitCode);
    std::vector<std::thread> vThreads;
    // Slot 3 ends holding (1); slot 4 ends asking for a reset (2): hold wins.
    vThreads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        control.SetInterest(DAC_BINARY_CONTROL, (i % 2) ? ACI_HOLD : ACI_NONE, "USB Command");
    });
    vThreads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        control.SetInterest(DAC_DEVICE_OPERATIONS, (i % 2) ? ACI_RESET_DEVICE : ACI_SHUTDOWN_DEVICE, "device");
    });
    for (std::thread& t : vThreads) t.join();
    EXPECT_EQ(iExitCode.load(), ACI_HOLD);
    control.SetInterest(DAC_BINARY_CONTROL, ACI_NONE, "done");
    EXPECT_EQ(iExitCode.load(), ACI_RESET_DEVICE);
  }
}
