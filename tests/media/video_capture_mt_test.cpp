// The capture's requests, colour controls and report come from other
// threads than the one running Get and Put: a Get that waits for a channel
// wakes on a size change and ends on Stop, controls and reports run while
// frames flow.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "media/VideoCapture.h"
#include "platform/DmaCopy.h"
#include "platform/V4L2StandIn.h"
#include "support/media/video_capture_fakes.h"
#include "support/platform/stand_in_clock.h"

namespace {

TEST(VideoCaptureThreads, RequestsControlsAndReportsFromOtherThreads) {
  vrxtest::CJumpingStandInClock clock;
  plat::CV4L2StandIn standIn({plat::MakeStandInNode(plat::EV4L2StandInKind::SENSOR)}, &clock);
  testmedia::CTestCaptureHost host;
  host.Channel(0);
  host.m_bLightAdjustment = true;  // its thread works the controls too
  testmedia::CTestCaptureStreams streams;
  CStaticStickyImpl<CVideoCapture> capture(&standIn, plat::GetDmaCopyStandIn());
  capture.SetDevice(&host);
  capture.SetProtocolManagement(&streams);
  capture.SetVideoCaptureDeviceParameters();

  std::atomic<int> iFrames{0};
  std::atomic<int> iLastGeneration{0};
  CWinEvent evFrame;
  std::thread encoder([&] {
    SCapturedVideoFrameEntry* pEntry = nullptr;
    while (capture.Get(&pEntry)) {
      iLastGeneration = pEntry->iParamsGeneration;
      ++iFrames;
      evFrame.Signal();
      capture.Put(pEntry);
    }
  });

  // No stream: the channel is off and Get waits for a request.
  host.WaitForPowerOffs(1);
  EXPECT_EQ(iFrames.load(), 0);

  streams.m_map.SetStream(0, 0, 1);
  capture.ChangeImageSize(5);
  while (iFrames.load() < 3) {
    evFrame.Wait(INFINITE_TIMEOUT);
    evFrame.Reset();
  }
  EXPECT_EQ(iLastGeneration.load(), 5);

  // The light adjustment's calls and the report while frames flow.
  // The light adjustment's thread works the same controls, so only the
  // calls' success is certain here.
  EXPECT_TRUE(capture.SetGainValue(2048));
  int iGain = 0;
  EXPECT_TRUE(capture.GetGainValue(iGain));
  EXPECT_GT(iGain, 0);
  EXPECT_TRUE(capture.SetRedBalanceValue(900));
  EXPECT_TRUE(capture.SetBlueBalanceValue(1100));
  char szReport[1024];
  for (int i = 0; i < 20; ++i) {
    const std::string sReport(szReport, static_cast<size_t>(capture.ResourcesReport(szReport, sizeof(szReport))));
    EXPECT_EQ(sReport.rfind("Video Capture m_bStopped=0", 0), 0U) << sReport;
  }

  // The stream goes: the next reconfiguration switches the camera off and
  // Get waits again, until Stop ends it.
  streams.m_map.RemoveStream(0);
  capture.ChangeImageSize(6);
  host.WaitForPowerOffs(2);
  capture.Stop();
  encoder.join();
  EXPECT_GE(iFrames.load(), 3);
}

}  // namespace

namespace {

// An analogue decoder without a signal: Get reports the signal missing and
// waits a second on the device's termination event, again and again, until
// the input carries a standard; then frames come.
TEST(VideoCaptureThreads, ADecoderWithoutSignalReportsItMissingUntilAStandardComes) {
  vrxtest::CJumpingStandInClock clock;
  plat::CV4L2StandIn standIn({plat::MakeStandInNode(plat::EV4L2StandInKind::ANALOGUE_DECODER)}, &clock);
  standIn.SetSignalStandard(0, 0);
  testmedia::CTestCaptureHost host;
  host.m_bPacedWaits = true;
  for (int d = 0; d < 2; ++d) {
    host.Channel(0).aiWidth[d] = 704;
    host.Channel(0).aiHeight[d] = 576;
  }
  testmedia::CTestCaptureStreams streams;
  streams.m_map.SetStream(0, 1, 0);
  CStaticStickyImpl<CVideoCapture> capture(&standIn, plat::GetDmaCopyStandIn());
  capture.SetDevice(&host);
  capture.SetProtocolManagement(&streams);
  capture.SetVideoCaptureDeviceParameters();
  capture.ChangeImageSize(1);

  std::atomic<bool> bGot{false};
  std::thread encoder([&] {
    SCapturedVideoFrameEntry* pEntry = nullptr;
    if (capture.Get(&pEntry)) {
      bGot = true;
      capture.Put(pEntry);
    }
  });
  for (size_t uMissing = 1; uMissing <= 3; ++uMissing) {
    const auto vStates = host.WaitForSignalStates(uMissing);
    ASSERT_EQ(vStates.size(), uMissing);
    EXPECT_EQ(vStates.back(), std::make_pair(0, VIDEO_SIGNAL_MISSING));
    EXPECT_FALSE(bGot.load());
    if (uMissing < 3) host.AllowWait();
  }
  standIn.SetSignalStandard(0, 0xFF);  // PAL
  host.AllowWait();
  encoder.join();
  EXPECT_TRUE(bGot.load());
  const auto vStates = host.WaitForSignalStates(4);
  EXPECT_EQ(vStates.back(), std::make_pair(0, VIDEO_SIGNAL_DETECTED));
  EXPECT_EQ(host.GetWaits(), (std::vector<int>{1000, 1000, 1000}));
  EXPECT_EQ(capture.GetField(), V4L2_FIELD_INTERLACED);
  EXPECT_EQ(capture.GetCaptureWidth(), 704);
}

}  // namespace

namespace {

// The signal goes while frames flow (it is checked every 64 frames) and
// comes back: capture starts again from a clean queue of driver buffers.
TEST(VideoCaptureThreads, ASignalLostWhileStreamingResumesWhenItComesBack) {
  vrxtest::CJumpingStandInClock clock;
  plat::CV4L2StandIn standIn({plat::MakeStandInNode(plat::EV4L2StandInKind::ANALOGUE_DECODER)}, &clock);
  standIn.SetSignalStandard(0, 0xFF);
  testmedia::CTestCaptureHost host;
  host.m_bPacedWaits = true;
  testmedia::CTestCaptureStreams streams;
  streams.m_map.SetStream(0, 0, 1);
  CStaticStickyImpl<CVideoCapture> capture(&standIn, plat::GetDmaCopyStandIn());
  capture.SetDevice(&host);
  capture.SetProtocolManagement(&streams);
  capture.SetVideoCaptureDeviceParameters();
  capture.ChangeImageSize(1);

  for (int i = 0; i < 64; ++i) {
    SCapturedVideoFrameEntry* pEntry = nullptr;
    ASSERT_TRUE(capture.Get(&pEntry));
    capture.Put(pEntry);
  }
  const size_t uStatesBefore = host.CountSignalStates();
  standIn.SetSignalStandard(0, 0);

  std::atomic<int> iResult{-1};
  std::thread encoder([&] {
    SCapturedVideoFrameEntry* pEntry = nullptr;
    const bool bGot = capture.Get(&pEntry);
    if (bGot) capture.Put(pEntry);
    iResult = bGot ? 1 : 0;
    host.Poke();
  });
  host.WaitFor([&] { return host.CountSignalStates() > uStatesBefore; });
  EXPECT_EQ(host.WaitForSignalStates(uStatesBefore + 1).back(), std::make_pair(0, VIDEO_SIGNAL_MISSING));
  standIn.SetSignalStandard(0, 0xFF);
  host.AllowWait();
  // A restart that cannot queue its buffers would query again and again.
  host.WaitFor([&] { return iResult.load() >= 0 || host.CountSignalStates() > uStatesBefore + 10; });
  if (iResult.load() < 0) capture.Stop();
  encoder.join();
  EXPECT_EQ(iResult.load(), 1);
  EXPECT_EQ(host.WaitForSignalStates(uStatesBefore + 2).back(), std::make_pair(0, VIDEO_SIGNAL_DETECTED));
}

}  // namespace
