// The capture stand-in from two threads at once, as the encode thread and
// the light adjustment's thread use it.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <atomic>
#include <future>

#include "platform/V4L2StandIn.h"
#include "support/platform/stand_in_clock.h"
#include "support/platform/v4l2_session.h"

namespace {

// The camera stand-in used from two threads at once: frames keep their
// numbers while another thread turns the controls and reads the count.
TEST(V4L2StandInThreads, CaptureAndControlsFromTwoThreads) {
  vrxtest::CJumpingStandInClock clock;
  plat::CStandInLastFrame lastFrame;
  plat::CV4L2StandIn camera({plat::MakeStandInNode(plat::EV4L2StandInKind::SENSOR)}, &clock, &lastFrame);
  vrxtest::CV4L2Session s(camera, "/dev/video0");
  v4l2_pix_format f;
  ASSERT_TRUE(s.SetFormat(V4L2_PIX_FMT_NV12, 640, 480, f));
  ASSERT_TRUE(s.Start(3));
  std::atomic<bool> bDone{false};
  auto fControls = std::async(std::launch::async, [&] {
    int i = 0;
    while (!bDone.load()) {
      v4l2_control c = {V4L2_CID_GAIN, 512 + (i++ % 512)};
      EXPECT_EQ(0, camera.Ioctl(s.Fd(), VIDIOC_S_CTRL, &c));
      camera.GetFrameCount(0);
      lastFrame.Get();
    }
  });
  for (uint32_t n = 0; n < 20; ++n) {
    v4l2_buffer b;
    ASSERT_EQ(0, s.Dequeue(b));
    EXPECT_EQ(n, b.sequence);
    ASSERT_TRUE(s.Queue(b.index));
  }
  bDone.store(true);
  fControls.get();
}

}  // namespace
