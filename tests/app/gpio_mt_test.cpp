// Threads driving pins of one bank at once: the direction read-modify-write
// and the set/clear writes of one Set must not interleave with another's.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "app/Gpio.h"
#include "platform/GpioRegisterModel.h"
#include "support/temp_root.h"

namespace {

TEST(GpioThreads, PinsOfOneBankSetFromManyThreadsKeepEveryDirectionAndLevel) {
  vrxtest::TempDir dir;
  CGpio gpio(std::make_unique<CGpioRegisterModel>(dir.File("gpio.bin"), dir.File("trace.txt")));
  gpio.SetRegisterLayout(0);
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> vThreads;
  for (int t = 0; t < kThreads; ++t) {
    vThreads.emplace_back([&gpio, t] {
      // Four pins per thread, all in bank 2, and reads of the others' pins.
      for (int r = 0; r < kRounds; ++r) {
        for (int k = 0; k < 4; ++k) {
          const int iPin = 64 + t * 4 + k;
          gpio.Set(iPin, (r + k) & 1);
          (void)gpio.Read(64 + ((t + 1) % kThreads) * 4);
        }
      }
    });
  }
  for (std::thread& th : vThreads) th.join();
  CGpioRegisterModel observer(dir.File("gpio.bin"), dir.File("trace2.txt"));
  for (int iPin = 64; iPin < 64 + kThreads * 4; ++iPin) {
    const int k = (iPin - 64) % 4;
    EXPECT_EQ(observer.GetOutputLevel(iPin), (kRounds - 1 + k) & 1) << iPin;
    EXPECT_EQ(gpio.Read(iPin), (kRounds - 1 + k) & 1) << iPin;
  }
}

TEST(GpioThreads, LayoutChangesWhileOtherThreadsReadAreSeenWhole) {
  vrxtest::TempDir dir;
  CGpio gpio(std::make_unique<CGpioRegisterModel>(dir.File("gpio.bin"), dir.File("trace.txt")));
  std::thread reader([&gpio] {
    for (int i = 0; i < 2000; ++i) {
      const int iValue = gpio.Read(23);
      ASSERT_TRUE(iValue == -1 || iValue == 1) << iValue;  // no layout, or the pulled-up input
    }
  });
  for (int i = 0; i < 2000; ++i) gpio.SetRegisterLayout(i % 3 - 1);
  reader.join();
}

}  // namespace
