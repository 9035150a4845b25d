// Two threads (the main one and the sending scheduler's) read different
// channels of the one converter at once: each Read keeps its channel
// selected for all its samples.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/AnalogToDigital.h"
#include "support/app/scripted_converter.h"

namespace {

TEST(AnalogToDigitalThreads, ConcurrentReadsOfDifferentChannelsKeepTheirOwnValues) {
  std::vector<std::vector<uint32_t>> vv = {{111}, {222}, {333}, {444}, {555}, {666}};
  CAnalogToDigital adc(std::make_unique<vrxtest::CScriptedConverter>(vv));
  std::atomic<int> iWrong{0};
  auto reader = [&](int iChannel) {
    for (int i = 0; i < 150; ++i) {
      double dVolts = 0.0;
      int iRaw = 0;
      if (!adc.Read(iChannel, dVolts, iRaw) || iRaw != static_cast<int>(vv[static_cast<size_t>(iChannel)][0]))
        ++iWrong;
    }
  };
  std::thread t1(reader, 0), t2(reader, 4), t3(reader, 2);
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(iWrong.load(), 0);
}

}  // namespace
