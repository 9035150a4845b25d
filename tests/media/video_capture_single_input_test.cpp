// The capture over the stand-in's image sensor: the capture size the
// channel's streams ask for, whole frames handed out and back, and a
// rotated channel captured in "UYVY" and turned by the copy engine.
#include <gtest/gtest.h>

#include "core/PreciseTimer.h"
#include "media/EdmaResizer.h"
#include "media/VideoCapture.h"
#include "platform/DmaCopy.h"
#include "platform/V4L2StandIn.h"
#include "support/media/video_capture_fakes.h"
#include "support/platform/stand_in_clock.h"
#include "support/platform/stand_in_pattern.h"

namespace {

class VideoCaptureSensor : public ::testing::Test {
 protected:
  void Start(int iRemoteWidth, int iRemoteHeight, int iLocalWidth, int iLocalHeight, int iLocal, int iPeers) {
    m_pCapture.reset();  // before the node it talks to
    m_pStandIn.reset(new plat::CV4L2StandIn({plat::MakeStandInNode(plat::EV4L2StandInKind::SENSOR)}, &m_clock));
    testmedia::CTestCaptureHost::SChannel& channel = m_host.Channel(0);
    channel.aiWidth[0] = iRemoteWidth;
    channel.aiHeight[0] = iRemoteHeight;
    channel.aiWidth[1] = iLocalWidth;
    channel.aiHeight[1] = iLocalHeight;
    channel.aiRate[0] = channel.aiRate[1] = 30;
    m_streams.m_map.SetStream(0, iLocal, iPeers);
    m_pCapture.reset(new CStaticStickyImpl<CVideoCapture>(m_pStandIn.get(), plat::GetDmaCopyStandIn()));
    m_pCapture->SetDevice(&m_host);
    m_pCapture->SetProtocolManagement(&m_streams);
    m_pCapture->SetResizer(&m_resizer);
    m_pCapture->SetVideoCaptureDeviceParameters();
    m_pCapture->ChangeImageSize(1);
  }
  void TearDown() override { m_pCapture.reset(); }

  vrxtest::CJumpingStandInClock m_clock;
  std::unique_ptr<plat::CV4L2StandIn> m_pStandIn;
  testmedia::CTestCaptureHost m_host;
  testmedia::CTestCaptureStreams m_streams;
  CEdmaResizer m_resizer{true};
  std::unique_ptr<CStaticStickyImpl<CVideoCapture>> m_pCapture;
};

TEST_F(VideoCaptureSensor, CaptureSizeFollowsTheStreamsTargets) {
  struct SCase {
    int iLocal, iPeers;
    int iWidth, iHeight;
  };
  // Remote 640x480, local 704x288.
  const SCase aCases[] = {
      {1, 1, 704, 480},  // both: the larger of each
      {1, 0, 704, 288},  // local only
      {0, 1, 640, 480},  // remote only
  };
  for (const auto& c : aCases) {
    Start(640, 480, 704, 288, c.iLocal, c.iPeers);
    SCapturedVideoFrameEntry* pEntry = nullptr;
    ASSERT_TRUE(m_pCapture->Get(&pEntry));
    EXPECT_EQ(m_pCapture->GetCaptureMode(), CAPTURE_WHOLE_FRAMES);
    EXPECT_EQ(m_pCapture->GetCaptureWidth(), c.iWidth);
    EXPECT_EQ(m_pCapture->GetCaptureHeight(), c.iHeight);
    EXPECT_EQ(m_pCapture->Put(pEntry), 0);
    EXPECT_TRUE(m_host.IsCameraPowered(0));
  }
}

TEST_F(VideoCaptureSensor, WholeFramesGoOutAndBackInOrder) {
  Start(640, 480, 640, 480, 0, 1);
  uint32_t uLast = 0;
  for (int i = 0; i < 8; ++i) {
    SCapturedVideoFrameEntry* pEntry = nullptr;
    ASSERT_TRUE(m_pCapture->Get(&pEntry));
    EXPECT_EQ(pEntry->iChannel, 0);
    EXPECT_TRUE(pEntry->bProgressive);
    EXPECT_EQ(pEntry->iParamsGeneration, 1);
    EXPECT_EQ(pEntry->pLumaData, nullptr);
    plat::BufferGfx_Dimensions dim;
    plat::BufferGfx_getDimensions(pEntry->hBuffer, &dim);
    ASSERT_EQ(dim.width, 640);
    const vrxtest::SStandInCode code = vrxtest::ReadStandInCode(
        reinterpret_cast<const uint8_t*>(plat::Buffer_getUserPtr(pEntry->hBuffer)), dim.width, dim.height,
        dim.lineLength);
    ASSERT_TRUE(code.bValid);
    if (i > 0) {
      EXPECT_EQ(code.uFrame, uLast + 1);
    }
    uLast = code.uFrame;
    EXPECT_EQ(m_pCapture->Put(pEntry), 0);
  }
  EXPECT_EQ(m_pCapture->GetCapturePixelFormat(), mu::FOURCC_NV12);
}

TEST_F(VideoCaptureSensor, ARotatedChannelIsCapturedInUYVYAndTurned) {
  m_host.Channel(0).iRotation = 90;
  Start(640, 480, 640, 480, 1, 0);
  SCapturedVideoFrameEntry* pEntry = nullptr;
  ASSERT_TRUE(m_pCapture->Get(&pEntry));
  EXPECT_EQ(m_pCapture->GetCapturePixelFormat(), mu::FOURCC_UYVY);
  plat::BufferGfx_Dimensions dim;
  plat::BufferGfx_getDimensions(pEntry->hBuffer, &dim);
  EXPECT_EQ(dim.width, 480);
  EXPECT_EQ(dim.height, 640);
  // Turned clockwise: source (x, y) lands at (479 - y, x), so the code band
  // is read down the last columns.
  const uint8_t* pLuma = reinterpret_cast<const uint8_t*>(plat::Buffer_getUserPtr(pEntry->hBuffer));
  const vrxtest::SStandInCode code = vrxtest::ReadStandInCode(pLuma + 479, 640, 480, -1, 480);
  EXPECT_TRUE(code.bValid);
  EXPECT_EQ(code.iInput, 0);
  const uint32_t uFirst = code.uFrame;
  // The conversion frame stays with the capture; Put gives nothing to the
  // driver for it.
  EXPECT_EQ(m_pCapture->Put(pEntry), 0);
  ASSERT_TRUE(m_pCapture->Get(&pEntry));
  const vrxtest::SStandInCode next = vrxtest::ReadStandInCode(
      reinterpret_cast<const uint8_t*>(plat::Buffer_getUserPtr(pEntry->hBuffer)) + 479, 640, 480, -1, 480);
  EXPECT_EQ(next.uFrame, uFirst + 1);
  EXPECT_EQ(m_pCapture->Put(pEntry), 0);
}

}  // namespace

namespace {

// With "-lightadjust" the capture runs a light adjustment over its own
// colour controls while it captures, and takes it down with itself.
TEST_F(VideoCaptureSensor, LightAdjustmentRunsWithTheCaptureAndEndsWithIt) {
  m_host.m_bLightAdjustment = true;
  Start(640, 480, 640, 480, 0, 1);
  for (int i = 0; i < 4; ++i) {
    SCapturedVideoFrameEntry* pEntry = nullptr;
    ASSERT_TRUE(m_pCapture->Get(&pEntry));
    EXPECT_EQ(m_pCapture->Put(pEntry), 0);
  }
  // A reconfiguration stops and restarts it.
  m_pCapture->ChangeImageSize(2);
  SCapturedVideoFrameEntry* pEntry = nullptr;
  ASSERT_TRUE(m_pCapture->Get(&pEntry));
  EXPECT_EQ(pEntry->iParamsGeneration, 2);
  EXPECT_EQ(m_pCapture->Put(pEntry), 0);
  m_pCapture.reset();  // its thread has ended before the capture goes
}

}  // namespace
