// PTZ control across threads: commands on one thread while another polls
// the main scheduler (timed stops, the return job) and a third prepares the
// device again, replacing the engines. Every command gets an engine that
// lives through its call, and every frame is whole.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/device/test_board.h"

namespace {

using vrxtest::CHubTestClock;
using vrxtest::CTestBoardHub;
using C = SCaptureDeviceCommand;

TEST(BehaviourPtzThreads, CommandsStopsAndPreparationRunTogether) {
  CHubTestClock clock;
  CTestBoardHub rig(7, &clock);
  rig.Board().ChangeRecords([](SBehaviourRecords& records) {
    records.m_Config.m_vPtzEngines.resize(2);
    records.m_Config.m_vPtzEngines[0] = {1, 0, 0};
    records.m_Config.m_vPtzEngines[1] = {2, 1, 1};
  });
  rig.Board().PrepareDevice();
  ASSERT_EQ(rig.Board().SetDefaultCameraLocation(0, 1, 1), 1);
  ASSERT_EQ(rig.Board().SetDefaultCameraLocation(1, 1, 1), 1);
  IScheduler* pMain = rig.Hub()->GetScheduler();

  std::atomic<bool> bDone{false};
  std::thread poller([&] {
    while (!bDone.load()) {
      clock.Advance(100000);
      (void)pMain->Poll();
    }
  });
  std::thread preparer([&] {
    for (int i = 0; i < 20; ++i) rig.Board().PrepareDevice();
  });
  int iSent = 0;
  for (int i = 0; i < 300; ++i) {
    const int iCamera = i % 2;
    iSent += rig.Board().MoveCamera(iCamera, (i * 37) % 360, 100, 50);
    iSent += rig.Board().ZoomCamera(iCamera, C::ZOOM_IN, 30);
    iSent += rig.Board().FocusCamera(iCamera, C::FOCUS_FAR, 20);
    (void)rig.Board().SetPTZPresetName(iCamera, i % 5, L"p");
  }
  preparer.join();
  bDone.store(true);
  poller.join();
  EXPECT_EQ(iSent, 900);
  for (const auto& frame : rig.Board().CameraFrames()) {
    ASSERT_GE(frame.size(), 6u);
    EXPECT_TRUE(frame[0] == 0xFF || frame[0] == 0x82);
  }
}

}  // namespace
