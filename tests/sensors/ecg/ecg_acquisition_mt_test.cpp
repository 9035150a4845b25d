// The ECG's control operations from two command threads while a run's
// three threads work on the front-end model's real clock: one run at a
// time, every run's threads ended by the last stop.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tests/sensors/ecg/ecg_rig.h"

namespace {

TEST(EcgAcquisitionThreads, ControlFromTwoThreads) {
  ecgtest::CEcgRig rig("", false);
  ecg::CECGAcquisition& ecg = *rig.m_pEcg;
  ASSERT_TRUE(ecg.Initialize());
  auto commands = [&ecg](unsigned uSeed) {
    std::mt19937 random(uSeed);
    for (int i = 0; i < 60; ++i) {
      switch (random() % 6) {
        case 0: (void)ecg.Start(); break;
        case 1: ecg.Stop(); break;
        case 2: (void)ecg.ResetAcquisition(); break;
        case 3: (void)ecg.StartStreaming(static_cast<int>(random() % 4)); break;
        case 4: (void)ecg.StopStreaming(0); break;
        default: std::this_thread::yield(); break;
      }
    }
  };
  std::thread first(commands, 78u), second(commands, 87u);
  first.join();
  second.join();
  // A last run whose reader is seen waiting for the front-end's samples (the
  // random ones may all stop before theirs does): the count of waiting
  // readers below covers every run.
  EXPECT_TRUE(ecg.Start());
  EXPECT_TRUE(rig.AwaitConverting());
  ecg.Stop();
  (void)ecg.StopStreaming(0);
  EXPECT_FALSE(ecg.IsRunning());
  int aiTids[3];
  ecg.GetThreadIDs(aiTids);
  EXPECT_EQ(aiTids[0] | aiTids[1] | aiTids[2], 0);
  EXPECT_EQ(rig.m_model.MostWaiting(), 1);  // never two readers
  EXPECT_FALSE(rig.m_model.IsConverting());
}

}  // namespace
