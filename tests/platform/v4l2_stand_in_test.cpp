// The capture stand-in through the V4L2 calls the capture code makes: what
// each kind of node offers, frames that carry their numbers, light that
// follows the gain and balance controls, pacing by the injected clock, the
// analogue decoder's standard, and the multiplexer's line headers.
#include "platform/V4L2StandIn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ContiguousMemory.h"
#include "platform/DmaCopy.h"
#include "platform/V4L2Access.h"
#include "support/platform/fresh_unit_root.h"
#include "support/platform/stand_in_clock.h"
#include "support/platform/stand_in_pattern.h"
#include "support/platform/v4l2_session.h"

namespace {

using plat::CV4L2StandIn;
using plat::EV4L2StandInKind;
using plat::MakeStandInNode;
using vrxtest::CJumpingStandInClock;
using vrxtest::CV4L2Session;

// Runs a simulated V4L2 node through a CV4L2Session and checks return values, errno and the bytes
// of mapped frames. A frame goes round in a cycle: Start queues the buffers, Dequeue hands one
// over, its pixels are read through Data, and Queue gives it back. Reading has to come before
// Queue, since the buffer may then be filled again. The tests inject a jumping clock, so a wait
// moves simulated time. The number painted into a picture is read with ReadStandInCode; for the
// multiplexer, ParseMuxFrame first takes the frame apart so that each input's luma can be rebuilt.
std::string FourCC(uint32_t u) {
  return std::string{static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                     static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
}

// Asks for index 0, 1, 2 and so on until the node refuses one, which is how V4L2 marks the end of
// a list. A refusal with another errno than EINVAL fails the test but still ends the loop, and the
// formats found so far are returned in the node's order.
std::vector<uint32_t> EnumFormats(CV4L2Session& s) {
  std::vector<uint32_t> vec;
  for (uint32_t i = 0;; ++i) {
    v4l2_fmtdesc d;
    memset(&d, 0, sizeof d);
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (s.Ioctl(VIDIOC_ENUM_FMT, &d) != 0) {
      EXPECT_EQ(EINVAL, errno);
      return vec;
    }
    vec.push_back(d.pixelformat);
  }
}

// Works like EnumFormats for the sizes of one format. If index 0 is already refused with EINVAL
// the result is empty and nothing fails, which the decoder test relies on.
std::vector<std::pair<int, int>> EnumSizes(CV4L2Session& s, uint32_t uFormat) {
  std::vector<std::pair<int, int>> vec;
  for (uint32_t i = 0;; ++i) {
    v4l2_frmsizeenum e;
    memset(&e, 0, sizeof e);
    e.index = i;
    e.pixel_format = uFormat;
    if (s.Ioctl(VIDIOC_ENUM_FRAMESIZES, &e) != 0) {
      EXPECT_EQ(EINVAL, errno);
      return vec;
    }
    // The width and height are read from the union's discrete member, which holds them only for
    // this type.
    EXPECT_EQ(static_cast<uint32_t>(V4L2_FRMSIZE_TYPE_DISCRETE), e.type);
    vec.emplace_back(e.discrete.width, e.discrete.height);
  }
}

// Mean luma and mean Cb, Cr of the scene (below the code band) of an NV12 frame.
struct SMeans {
  double dY, dU, dV;
};
// Expects tightly packed NV12, with rows of exactly w bytes. Luma is sampled at every second row
// and column from row h / 8, chroma at each row from h / 16, which is the same height in the
// picture because the chroma plane has half the rows. For 640x480 that is luma row 60 and chroma
// row 30, and 67200 samples of each.
SMeans SceneMeans(const uint8_t* p, int w, int h) {
  double y = 0, u = 0, v = 0;
  long n = 0, m = 0;
  for (int r = h / 8; r < h; r += 2) {
    for (int c = 0; c < w; c += 2) {
      y += p[r * w + c];
      ++n;
    }
  }
  // The chroma plane follows the w * h luma bytes, at offset 307200 for 640x480. Cb and Cr
  // alternate in it, so a step of 2 bytes moves to the next pair.
  const uint8_t* pC = p + w * h;
  for (int r = h / 16; r < h / 2; ++r) {
    for (int c = 0; c < w; c += 2) {
      u += pC[r * w + c];
      v += pC[r * w + c + 1];
      ++m;
    }
  }
  return {y / n, u / m, v / m};
}

TEST(V4L2StandInSensor, OffersOneCaptureInputWithDiscreteSizesInNv12AndUyvy) {
  CJumpingStandInClock clock;
  CV4L2StandIn standIn({MakeStandInNode(EV4L2StandInKind::SENSOR)}, &clock);
  CV4L2Session s(standIn, "/dev/video0");

  v4l2_capability cap;
  ASSERT_EQ(0, s.Ioctl(VIDIOC_QUERYCAP, &cap));
  EXPECT_TRUE(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE);
  EXPECT_TRUE(cap.device_caps & V4L2_CAP_STREAMING);

  v4l2_input in;
  memset(&in, 0, sizeof in);
  ASSERT_EQ(0, s.Ioctl(VIDIOC_ENUMINPUT, &in));
  // Input 0 is the single one, so index 1 is already past the end.
  in.index = 1;
  EXPECT_EQ(-1, s.Ioctl(VIDIOC_ENUMINPUT, &in));
  EXPECT_EQ(EINVAL, errno);

  const std::vector<uint32_t> vecFormats = EnumFormats(s);
  ASSERT_EQ((std::vector<uint32_t>{V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_UYVY}), vecFormats);
  const std::vector<std::pair<int, int>> vecSizes = {{640, 480}, {1280, 720}, {1920, 1088}};
  for (uint32_t uFormat : vecFormats) {
    EXPECT_EQ(vecSizes, EnumSizes(s, uFormat)) << FourCC(uFormat);
    for (uint32_t i = 0; i < 3; ++i) {
      v4l2_frmivalenum e;
      memset(&e, 0, sizeof e);
      e.index = i;
      e.pixel_format = uFormat;
      e.width = 640;
      e.height = 480;
      // Two intervals are offered, at 30 and 15 frames a second, so the third index has to be
      // refused.
      if (i == 2) {
        EXPECT_EQ(-1, s.Ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &e));
        continue;
      }
      ASSERT_EQ(0, s.Ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &e));
      // An interval is seconds per frame, so the rate is the denominator over the numerator: 1/30
      // gives 30.
      EXPECT_EQ(i == 0 ? 30U : 15U, e.discrete.denominator / e.discrete.numerator);
    }
  }
  // A sensor has no TV standard.
  v4l2_std_id std = 0;
  EXPECT_EQ(-1, s.Ioctl(VIDIOC_QUERYSTD, &std));
  v4l2_standard sStd;
  memset(&sStd, 0, sizeof sStd);
  EXPECT_EQ(-1, s.Ioctl(VIDIOC_ENUMSTD, &sStd));
  EXPECT_EQ(EINVAL, errno);
}

TEST(V4L2StandInSensor, SettlesOnTheNearestOfferedSize) {
  CJumpingStandInClock clock;
  CV4L2StandIn standIn({MakeStandInNode(EV4L2StandInKind::SENSOR)}, &clock);
  CV4L2Session s(standIn, "/dev/video0");
  struct SCase {
    uint32_t uAsked;
    int iWidth, iHeight;
    uint32_t uGot;
    int iGotWidth, iGotHeight;
    // Bytes per line and bytes per image. UYVY takes 2 bytes a pixel, so 1280 wide gives lines of
    // 2560. NV12 reports the luma line alone, 1280, while its image is one and a half times the
    // pixel count. In the table, 700x400 goes up to 1280x720 because 640 is narrower than asked,
    // 4000x3000 comes down to the largest size, and YUYV, which is not offered, becomes NV12.
    uint32_t uLine, uSize;
  } aCases[] = {
      {V4L2_PIX_FMT_NV12, 1280, 720, V4L2_PIX_FMT_NV12, 1280, 720, 1280, 1280 * 720 * 3 / 2},
      {V4L2_PIX_FMT_UYVY, 700, 400, V4L2_PIX_FMT_UYVY, 1280, 720, 2560, 1280 * 720 * 2},
      {V4L2_PIX_FMT_NV12, 4000, 3000, V4L2_PIX_FMT_NV12, 1920, 1088, 1920, 1920 * 1088 * 3 / 2},
      {V4L2_PIX_FMT_YUYV, 640, 480, V4L2_PIX_FMT_NV12, 640, 480, 640, 640 * 480 * 3 / 2},
  };
  for (const SCase& c : aCases) {
    v4l2_pix_format f;
    ASSERT_TRUE(s.SetFormat(c.uAsked, c.iWidth, c.iHeight, f));
    EXPECT_EQ(c.uGot, f.pixelformat);
    EXPECT_EQ(static_cast<uint32_t>(c.iGotWidth), f.width);
    EXPECT_EQ(static_cast<uint32_t>(c.iGotHeight), f.height);
    EXPECT_EQ(c.uLine, f.bytesperline);
    EXPECT_EQ(c.uSize, f.sizeimage);
    // Reading the format back shows that the node stored the settled format and did not just edit
    // the caller's structure.
    v4l2_format g;
    memset(&g, 0, sizeof g);
    g.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(0, s.Ioctl(VIDIOC_G_FMT, &g));
    EXPECT_EQ(f.width, g.fmt.pix.width);
    EXPECT_EQ(f.pixelformat, g.fmt.pix.pixelformat);
  }
}

TEST(V4L2StandInSensor, FramesCarryConsecutiveNumbersAndMove) {
  for (uint32_t uFormat : {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_UYVY}) {
    CJumpingStandInClock clock;
    CV4L2StandIn standIn({MakeStandInNode(EV4L2StandInKind::SENSOR)}, &clock);
    CV4L2Session s(standIn, "/dev/video0");
    v4l2_pix_format f;
    ASSERT_TRUE(s.SetFormat(uFormat, 640, 480, f));
    ASSERT_TRUE(s.Start(3));
    std::vector<uint8_t> vecPrevious;
    // Six frames pass through three buffers, so the numbers must run on when buffers are used
    // again. Without the Queue at the end of each round the fourth Dequeue would find no buffer to
    // fill.
    for (uint32_t n = 0; n < 6; ++n) {
      v4l2_buffer b;
      ASSERT_EQ(0, s.Dequeue(b)) << strerror(errno);
      EXPECT_EQ(n, b.sequence);
      EXPECT_EQ(f.sizeimage, b.bytesused);
      const uint8_t* p = s.Data(b.index);
      const bool bNv12 = uFormat == V4L2_PIX_FMT_NV12;
      // The code is read from luma alone. NV12 has luma at every byte of the first plane, with
      // rows of 640. UYVY has it at the odd bytes, hence the start at p + 1, the step of 2 and
      // rows of 1280.
      const vrxtest::SStandInCode code =
          vrxtest::ReadStandInCode(bNv12 ? p : p + 1, 640, 480, bNv12 ? 640 : 1280, bNv12 ? 1 : 2);
      EXPECT_TRUE(code.bValid);
      EXPECT_EQ(n, code.uFrame) << FourCC(uFormat);
      EXPECT_EQ(0, code.iInput);
      // The scene below the band moves from frame to frame.
      std::vector<uint8_t> vecRow(p + f.bytesperline * 200, p + f.bytesperline * 201);
      // The first frame has no predecessor to compare with.
      if (!vecPrevious.empty()) {
        EXPECT_NE(vecPrevious, vecRow);
      }
      vecPrevious = vecRow;
      ASSERT_TRUE(s.Queue(b.index));
    }
  }
}

TEST(V4L2StandInSensor, GainAndBalancesScaleTheScene) {
  CJumpingStandInClock clock;
  CV4L2StandIn standIn({MakeStandInNode(EV4L2StandInKind::SENSOR)}, &clock);
  CV4L2Session s(standIn, "/dev/video0");
  v4l2_pix_format f;
  ASSERT_TRUE(s.SetFormat(V4L2_PIX_FMT_NV12, 640, 480, f));
  ASSERT_TRUE(s.Start(2));
  // Sets the three controls, then measures the next frame. One of the two buffers stays queued
  // from call to call, so the test counts on a frame showing the controls in force when it is
  // dequeued, not those from when its buffer was queued.
  auto Capture = [&](int iGain, int iRed, int iBlue) {
    const std::pair<uint32_t, int> aControls[] = {
        {V4L2_CID_GAIN, iGain}, {V4L2_CID_RED_BALANCE, iRed}, {V4L2_CID_BLUE_BALANCE, iBlue}};
    for (const auto& c : aControls) {
      v4l2_control ctrl = {c.first, c.second};
      EXPECT_EQ(0, s.Ioctl(VIDIOC_S_CTRL, &ctrl));
      // Overwritten so that the value compared below must have come from the node.
      ctrl.value = -1;
      EXPECT_EQ(0, s.Ioctl(VIDIOC_G_CTRL, &ctrl));
      EXPECT_EQ(c.second, ctrl.value);
    }
    v4l2_buffer b;
    EXPECT_EQ(0, s.Dequeue(b));
    const SMeans m = SceneMeans(s.Data(b.index), 640, 480);
    // The code band stays readable in any light.
    EXPECT_TRUE(vrxtest::ReadStandInCode(s.Data(b.index), 640, 480, 640).bValid);
    // Given back after both reads of the picture. Otherwise the two buffers would be used up after
    // two calls.
    s.Queue(b.index);
    return m;
  };
  const SMeans unity = Capture(1024, 1024, 1024);
  const SMeans dark = Capture(256, 1024, 1024);
  const SMeans black = Capture(0, 1024, 1024);
  const SMeans half = Capture(512, 1024, 1024);
  const SMeans bright = Capture(2048, 1024, 1024);
  EXPECT_LT(black.dY, 1.0);
  // 1024 is a gain of one, so 256 should give a quarter of the unity luma. The next check reaches
  // the same quarter from 512, by halving.
  EXPECT_NEAR(unity.dY / 4, dark.dY, 2.0);
  EXPECT_NEAR(half.dY / 2, dark.dY, 1.0);
  EXPECT_GT(bright.dY, unity.dY + 40);  // clipped at white
  // Warm at unity balances: red above blue.
  EXPECT_GT(unity.dV, 128.0);
  // 128 is the neutral value of Cb and Cr: Cr above it leans to red, Cb below it away from blue.
  // The balance checks that follow therefore compare Cr when red is halved and Cb when blue is
  // doubled.
  EXPECT_LT(unity.dU, 128.0);
  const SMeans lessRed = Capture(1024, 512, 1024);
  const SMeans moreBlue = Capture(1024, 1024, 2048);
  EXPECT_LT(lessRed.dV, unity.dV - 5);
  EXPECT_GT(moreBlue.dU, unity.dU + 5);
}

TEST(V4L2StandInSensor, RefusesWhatADriverRefuses) {
  CJumpingStandInClock clock;
  CV4L2StandIn standIn({MakeStandInNode(EV4L2StandInKind::SENSOR)}, &clock);
  // The list given to the constructor has one node, which answers to /dev/video0. The name with a
  // letter after the 0 must fail too, so a matching beginning is not enough.
  EXPECT_EQ(-1, standIn.Open("/dev/video1", O_RDWR));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, standIn.Open("/dev/video0x", O_RDWR));
  CV4L2Session s(standIn, "/dev/video0");
  v4l2_buffer b;
  EXPECT_EQ(-1, s.Dequeue(b));  // nothing requested: nothing could ever come
  EXPECT_EQ(EINVAL, errno);
  v4l2_control ctrl = {V4L2_CID_BRIGHTNESS, 0};
  EXPECT_EQ(-1, s.Ioctl(VIDIOC_G_CTRL, &ctrl));
  EXPECT_EQ(EINVAL, errno);
  // A control that is offered but given a value out of range yields ERANGE, while the control that
  // is not offered gave EINVAL above.
  ctrl = {V4L2_CID_RED_BALANCE, 4096};
  EXPECT_EQ(-1, s.Ioctl(VIDIOC_S_CTRL, &ctrl));
  EXPECT_EQ(ERANGE, errno);
  ctrl = {V4L2_CID_GAIN, 0x22801};
  EXPECT_EQ(-1, s.Ioctl(VIDIOC_S_CTRL, &ctrl));
  // A request the node does not know yields ENOTTY, which callers can tell from a known request
  // with bad arguments.
  EXPECT_EQ(-1, s.Ioctl(0xC0046501, &ctrl));
  EXPECT_EQ(ENOTTY, errno);

  ASSERT_TRUE(s.Start(2));
  EXPECT_EQ(-1, s.Ioctl(VIDIOC_QBUF, &(b = CV4L2Session::MakeBuffer(0))));  // already queued
  EXPECT_EQ(EINVAL, errno);
  // Two buffers were requested, so the valid indexes are 0 and 1.
  b = CV4L2Session::MakeBuffer(2);
  EXPECT_EQ(-1, s.Ioctl(VIDIOC_QUERYBUF, &b));
  v4l2_format fmt;
  memset(&fmt, 0, sizeof fmt);
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
  fmt.fmt.pix.width = 1280;
  fmt.fmt.pix.height = 720;
  EXPECT_EQ(-1, s.Ioctl(VIDIOC_S_FMT, &fmt));  // while streaming
  EXPECT_EQ(EBUSY, errno);
  // A count of zero asks V4L2 to free all buffers. It is refused twice for different reasons:
  // first because the node is streaming, then, after STREAMOFF, because the session still maps
  // them.
  v4l2_requestbuffers r;
  memset(&r, 0, sizeof r);
  r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  r.memory = V4L2_MEMORY_MMAP;
  EXPECT_EQ(-1, s.Ioctl(VIDIOC_REQBUFS, &r));
  EXPECT_EQ(EBUSY, errno);
  int iType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(0, s.Ioctl(VIDIOC_STREAMOFF, &iType));
  EXPECT_EQ(-1, s.Ioctl(VIDIOC_REQBUFS, &r));  // buffers still mapped
  EXPECT_EQ(EBUSY, errno);
  // A mapping outside the buffers, or of the wrong length, is refused.
  v4l2_buffer q = CV4L2Session::MakeBuffer(1);
  ASSERT_EQ(0, s.Ioctl(VIDIOC_QUERYBUF, &q));
  // Buffer 1 is the last of the two, so an offset one length further lies behind them. The next
  // two calls vary one argument each: a length one byte too long, and an offset that QUERYBUF did
  // not give.
  EXPECT_EQ(MAP_FAILED, standIn.Mmap(q.length, PROT_READ, MAP_SHARED, s.Fd(), q.m.offset + q.length));
  EXPECT_EQ(MAP_FAILED, standIn.Mmap(q.length + 1, PROT_READ, MAP_SHARED, s.Fd(), q.m.offset));
  EXPECT_EQ(MAP_FAILED, standIn.Mmap(q.length, PROT_READ, MAP_SHARED, s.Fd(), 4096));
  int iUnmapped = 0;
  // The address of a local variable was not handed out by Mmap, so Munmap has to refuse it.
  EXPECT_EQ(-1, standIn.Munmap(&iUnmapped, sizeof iUnmapped));
}

// As on the board, a mapped capture buffer is memory the copy engine
// reaches: a copy out of a captured frame lands byte for byte, a copy that
// would run past the buffer is refused, and after the unmap (or once the
// stand-in is gone) the buffer is out of reach again.
TEST(V4L2StandInSensor, MappedBuffersAreReachableByTheCopyEngineUntilUnmapped) {
  CJumpingStandInClock clock;
  std::unique_ptr<CV4L2StandIn> pStandIn(new CV4L2StandIn({MakeStandInNode(EV4L2StandInKind::SENSOR)}, &clock));
  CV4L2Session s(*pStandIn, "/dev/video0");
  v4l2_pix_format pix;
  ASSERT_TRUE(s.SetFormat(V4L2_PIX_FMT_NV12, 640, 480, pix));
  ASSERT_TRUE(s.Start(2));
  v4l2_buffer b;
  ASSERT_EQ(0, s.Dequeue(b));
  const uint8_t* pFrame = s.Data(b.index);
  const uint32_t uPhysical = plat::VirtualToPhysical(pFrame);
  // Zero is the answer for memory the copy engine cannot reach, so it can't be a valid address
  // here.
  ASSERT_NE(uPhysical, 0u);
  // The last byte must lie exactly length - 1 above the first, as the copy engine works on one
  // unbroken physical range.
  EXPECT_EQ(plat::VirtualToPhysical(pFrame + b.length - 1), uPhysical + b.length - 1);
  EXPECT_NE(plat::VirtualToPhysical(s.Data(1 - b.index)), 0u) << "every buffer is reachable";

  plat::SContiguousBlock dst;
  ASSERT_TRUE(plat::AllocateContiguous(640, &dst));
  dm365mmap_params copy = {};
  copy.src = uPhysical + 640 * 100;  // one luma row of the picture
  copy.dst = dst.uPhysical;
  copy.acnt = 640;
  // With the other counts at 1 the copy is a single run of 640 bytes. Row 100 starts at byte 64000
  // of the luma plane.
  copy.bcnt = copy.ccnt = copy.bcntrld = 1;
  copy.syncmode = 1;
  ASSERT_EQ(0, plat::ExecuteDmaCopy(copy));
  EXPECT_EQ(0, memcmp(dst.pVirtual, pFrame + 640 * 100, 640));
  // 640 bytes from 320 before the end would read 320 bytes too many. The start is a valid address,
  // so the check has to look at the whole range.
  copy.src = uPhysical + b.length - 320;  // runs off the buffer's end
  EXPECT_EQ(-1, plat::ExecuteDmaCopy(copy));
  EXPECT_EQ(EFAULT, errno);
  // Caller-owned memory is never freed as if it were a contiguous block.
  EXPECT_FALSE(plat::FreeContiguous(const_cast<uint8_t*>(pFrame)));

  // Fetched while the session still has its mappings. After Finish both pointers serve as plain
  // addresses to look up and are not read through.
  const uint8_t* pOther = s.Data(1 - b.index);
  s.Finish();
  EXPECT_EQ(plat::VirtualToPhysical(pFrame), 0u);
  EXPECT_EQ(plat::VirtualToPhysical(pOther), 0u);
  EXPECT_TRUE(plat::FreeContiguous(dst.pVirtual));

  // A mapping still held when the stand-in goes leaves the engine's reach.
  const int iFd = pStandIn->Open("/dev/video0", O_RDWR);
  ASSERT_GE(iFd, 0);
  v4l2_requestbuffers r;
  memset(&r, 0, sizeof r);
  r.count = 1;
  r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  r.memory = V4L2_MEMORY_MMAP;
  ASSERT_EQ(0, pStandIn->Ioctl(iFd, VIDIOC_REQBUFS, &r));
  v4l2_buffer q = CV4L2Session::MakeBuffer(0);
  ASSERT_EQ(0, pStandIn->Ioctl(iFd, VIDIOC_QUERYBUF, &q));
  void* pHeld = pStandIn->Mmap(q.length, PROT_READ, MAP_SHARED, iFd, q.m.offset);
  ASSERT_NE(pHeld, MAP_FAILED);
  ASSERT_NE(plat::VirtualToPhysical(pHeld), 0u);
  pStandIn.reset();
  EXPECT_EQ(plat::VirtualToPhysical(pHeld), 0u);
  ::munmap(pHeld, q.length);
}

TEST(V4L2StandInSensor, ClockPacesFramesAndFramesWithoutABufferAreLost) {
  CJumpingStandInClock clock;
  CV4L2StandIn standIn({MakeStandInNode(EV4L2StandInKind::SENSOR)}, &clock);
  // With O_NONBLOCK a Dequeue before the next frame is due returns EAGAIN and leaves the clock
  // alone. The time then moves just where the test polls or advances it.
  CV4L2Session s(standIn, "/dev/video0", O_RDWR | O_NONBLOCK);
  v4l2_pix_format f;
  ASSERT_TRUE(s.SetFormat(V4L2_PIX_FMT_NV12, 640, 480, f));
  v4l2_streamparm parm;
  memset(&parm, 0, sizeof parm);
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parm.parm.capture.timeperframe = {1, 15};
  ASSERT_EQ(0, s.Ioctl(VIDIOC_S_PARM, &parm));
  EXPECT_EQ(15U, parm.parm.capture.timeperframe.denominator);
  ASSERT_TRUE(s.Start(2));

  // Frame 0 is due at STREAMON; frame 1 only one interval later.
  v4l2_buffer b;
  ASSERT_EQ(0, s.Dequeue(b));
  EXPECT_EQ(0U, b.sequence);
  EXPECT_EQ(-1, s.Dequeue(b));
  EXPECT_EQ(EAGAIN, errno);
  pollfd pfd = {s.Fd(), POLLIN, 0};
  EXPECT_EQ(0, standIn.Poll(&pfd, 1, 0));
  const int64_t llBefore = clock.NowUS();
  // A poll with a time-out waits on the clock for the next frame.
  ASSERT_EQ(1, standIn.Poll(&pfd, 1, 1000));
  EXPECT_TRUE(pfd.revents & POLLIN);
  // Integer division gives 66666 microseconds. The poll has to stop at the moment the frame is
  // due, not use up its 1000 ms.
  EXPECT_EQ(1000000 / 15, clock.NowUS() - llBefore);
  ASSERT_EQ(0, s.Dequeue(b));
  EXPECT_EQ(1U, b.sequence);
  // Both buffers out: nothing can come.
  pfd.revents = 0;
  EXPECT_EQ(0, standIn.Poll(&pfd, 1, 0));

  // Five intervals pass with one buffer queued: one frame fills it, four are lost.
  ASSERT_TRUE(s.Queue(0));
  // 333333 microseconds on top of the 66666 at frame 1 make 399999, by which time frames 2 to 6
  // have come due. Frame 2 takes the queued buffer and 3 to 6 find none.
  clock.AdvanceUS(5 * 1000000 / 15);
  ASSERT_EQ(0, s.Dequeue(b));
  EXPECT_EQ(2U, b.sequence);
  ASSERT_TRUE(s.Queue(0));
  // A time-out of -1 waits without limit, so the clock jumps to the next due frame, number 7.
  ASSERT_EQ(1, standIn.Poll(&pfd, 1, -1));
  ASSERT_EQ(0, s.Dequeue(b));
  EXPECT_EQ(7U, b.sequence);
  EXPECT_EQ(7U, vrxtest::ReadStandInCode(s.Data(b.index), 640, 480, 640).uFrame);
  // Lost frames are counted as well: 0 to 7 make eight, though four were dequeued.
  EXPECT_EQ(8U, standIn.GetFrameCount(0));
}

TEST(V4L2StandInSensor, StartUpChoiceIsTheStandInWithoutAVideoNodeAndTestsMayReplaceIt) {
  vrxtest::CFreshUnitRoot root;
  IV4L2Access* pAccess = plat::GetV4L2Access();
  ASSERT_NE(nullptr, pAccess);
  {
    // The inner scope ends this session before the access is replaced below.
    CV4L2Session s(*pAccess, "/dev/video0");
    v4l2_capability cap;
    ASSERT_EQ(0, s.Ioctl(VIDIOC_QUERYCAP, &cap));
    EXPECT_STREQ("vrx-stand-in", reinterpret_cast<const char*>(cap.driver));
    EXPECT_EQ(2U, EnumFormats(s).size());
  }
  CJumpingStandInClock clock;
  CV4L2StandIn mine({MakeStandInNode(EV4L2StandInKind::MULTIPLEXER, 4)}, &clock);
  plat::SetV4L2AccessForTesting(&mine);
  EXPECT_EQ(&mine, plat::GetV4L2Access());
  // Null brings back the start-up choice, the same object as before. It has to be done before mine
  // goes out of scope, or the global access would point to a destroyed object.
  plat::SetV4L2AccessForTesting(nullptr);
  EXPECT_EQ(pAccess, plat::GetV4L2Access());
}


TEST(V4L2StandInDecoder, NeedsASignalOfADetectedStandard) {
  CJumpingStandInClock clock;
  CV4L2StandIn standIn({MakeStandInNode(EV4L2StandInKind::ANALOGUE_DECODER)}, &clock);
  CV4L2Session s(standIn, "/dev/video0");
  const std::vector<uint32_t> vecFormats = EnumFormats(s);
  ASSERT_FALSE(vecFormats.empty());
  // The decoder lists formats but no frame sizes, so the first size index is already refused.
  for (uint32_t uFormat : vecFormats) EXPECT_TRUE(EnumSizes(s, uFormat).empty());
  std::vector<v4l2_std_id> vecStandards;
  for (uint32_t i = 0;; ++i) {
    v4l2_standard st;
    memset(&st, 0, sizeof st);
    st.index = i;
    if (s.Ioctl(VIDIOC_ENUMSTD, &st) != 0) break;
    vecStandards.push_back(st.id);
  }
  EXPECT_EQ((std::vector<v4l2_std_id>{0xFF, 0xB000}), vecStandards);

  v4l2_std_id std = 0;
  EXPECT_EQ(-1, s.Ioctl(VIDIOC_QUERYSTD, &std));
  EXPECT_EQ(ENOLINK, errno);
  v4l2_pix_format f;
  ASSERT_TRUE(s.SetFormat(V4L2_PIX_FMT_UYVY, 704, 576, f, V4L2_FIELD_INTERLACED));
  EXPECT_EQ(704U, f.width);
  EXPECT_EQ(576U, f.height);
  EXPECT_EQ(static_cast<uint32_t>(V4L2_FIELD_INTERLACED), f.field);
  v4l2_requestbuffers r;
  memset(&r, 0, sizeof r);
  r.count = 2;
  r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  r.memory = V4L2_MEMORY_MMAP;
  // Format and buffers are accepted without a signal. The missing signal is reported by QUERYSTD
  // and STREAMON, both with ENOLINK.
  ASSERT_EQ(0, s.Ioctl(VIDIOC_REQBUFS, &r));
  int iType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  EXPECT_EQ(-1, s.Ioctl(VIDIOC_STREAMON, &iType));
  EXPECT_EQ(ENOLINK, errno);

  standIn.SetSignalStandard(0, 0xB000);
  ASSERT_EQ(0, s.Ioctl(VIDIOC_QUERYSTD, &std));
  EXPECT_EQ(0xB000U, std);
  ASSERT_EQ(0, s.Ioctl(VIDIOC_S_STD, &std));
  ASSERT_TRUE(s.Start(2));
  v4l2_buffer b;
  ASSERT_EQ(0, s.Dequeue(b));
  // Luma sits at the odd bytes of UYVY, and a row of 704 pixels takes 1408 bytes.
  vrxtest::SStandInCode code = vrxtest::ReadStandInCode(s.Data(b.index) + 1, 704, 576, 1408, 2);
  EXPECT_TRUE(code.bValid);
  EXPECT_EQ(0U, code.uFrame);
  ASSERT_TRUE(s.Queue(b.index));
  // The signal goes: no frame comes, and a blocking dequeue does not hang.
  standIn.SetSignalStandard(0, 0);
  // Both buffers are queued here, so the missing signal alone keeps the frame away. It is reported
  // as EIO, unlike the ENOLINK at the start of streaming.
  EXPECT_EQ(-1, s.Dequeue(b));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(-1, s.Ioctl(VIDIOC_QUERYSTD, &std));
  standIn.SetSignalStandard(0, 0xFF);
  ASSERT_EQ(0, s.Dequeue(b));
  // The painted number goes on from 0 to 1: the time without a signal used up no frame number.
  EXPECT_EQ(1U, vrxtest::ReadStandInCode(s.Data(b.index) + 1, 704, 576, 1408, 2).uFrame);
}

// One multiplexed frame, read back line by line as a demultiplexer would.
struct SMuxLine {
  // Set by ParseMuxFrame. The other members are decoded for any line but carry meaning for
  // PICTURE, and in part for BLANKING, whose input and field are used too.
  enum EType { DUMMY, END, BLANKING, PICTURE } eType;
  int iInput, iField, iNumber;
  bool bFirst, bLast;
};

// Headers are read at bytes 0, 2, 4 and 6 of each line. The line number has 9 bits, the top two
// from byte 2 and the low seven from byte 4, so 287 is 2 and 31: 2 * 128 + 31.
std::vector<SMuxLine> ParseMuxFrame(const uint8_t* p, int iLines) {
  std::vector<SMuxLine> vec;
  for (int i = 0; i < iLines; ++i) {
    const uint8_t* h = p + static_cast<size_t>(i) * plat::STAND_IN_MUX_LINE_BYTES;
    SMuxLine l = {SMuxLine::PICTURE, h[0] & 3, (h[6] & 0x40) ? 1 : 0, ((h[2] & 3) << 7) | (h[4] & 0x7F),
                  (h[0] & 0x40) != 0, (h[0] & 0x20) != 0};
    if (h[0] == 1 && h[2] == 1 && h[4] == 1 && h[6] == 1) l.eType = SMuxLine::DUMMY;
    else if (h[0] == 0x80 && h[2] == 0x80 && h[4] == 0x80 && h[6] == 0x80) l.eType = SMuxLine::END;
    else if (h[6] & 0x20) l.eType = SMuxLine::BLANKING;
    vec.push_back(l);
  }
  return vec;
}

TEST(V4L2StandInMultiplexer, LinesCarryEachInputsFieldsWithHeadersAndItsOwnPicture) {
  struct SCase {
    // The number of inputs, and how many filler lines are expected before the first input's line.
    int iInputs, iFirst;
  } aCases[] = {{2, 0}, {4, 2}};
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.iInputs);
    CJumpingStandInClock clock;
    CV4L2StandIn standIn({MakeStandInNode(EV4L2StandInKind::MULTIPLEXER, c.iInputs)}, &clock);
    CV4L2Session s(standIn, "/dev/video0");
    for (int i = 0; i < c.iInputs; ++i) {
      v4l2_input in;
      memset(&in, 0, sizeof in);
      in.index = static_cast<uint32_t>(i);
      EXPECT_EQ(0, s.Ioctl(VIDIOC_ENUMINPUT, &in));
    }
    int iInput = 2;
    // Input 2 exists with four inputs but not with two, so the same call must succeed in one case
    // and fail in the other.
    EXPECT_EQ(c.iInputs == 4 ? 0 : -1, s.Ioctl(VIDIOC_S_INPUT, &iInput));
    v4l2_pix_format f;
    ASSERT_TRUE(s.SetFormat(V4L2_PIX_FMT_UYVY, 736, 626 * c.iInputs, f));
    const int iLines = 626 * c.iInputs;
    EXPECT_EQ(736U, f.width);
    EXPECT_EQ(static_cast<uint32_t>(iLines), f.height);
    ASSERT_TRUE(s.Start(2));
    for (uint32_t n = 0; n < 2; ++n) {
      // The jumps are set after frame 0 has been checked whole, so frame 1 alone shows them. Their
      // last three arguments are input, field and line number, as the expected list below uses
      // them.
      if (n == 1) {
        standIn.InjectLineJump(0, c.iInputs - 1, 0, 100);
        standIn.InjectLineJump(0, 0, 1, 7);
      }
      v4l2_buffer b;
      ASSERT_EQ(0, s.Dequeue(b));
      const uint8_t* p = s.Data(b.index);
      const std::vector<SMuxLine> vecLines = ParseMuxFrame(p, iLines);
      int iContentEnd = c.iFirst + 625 * c.iInputs;
      for (int i = 0; i < c.iFirst; ++i) EXPECT_EQ(SMuxLine::DUMMY, vecLines[static_cast<size_t>(i)].eType);
      EXPECT_EQ(SMuxLine::END, vecLines[static_cast<size_t>(iContentEnd)].eType);
      for (int i = iContentEnd + 1; i < iLines; ++i) EXPECT_EQ(SMuxLine::DUMMY, vecLines[static_cast<size_t>(i)].eType);
      for (int iIn = 0; iIn < c.iInputs; ++iIn) {
        std::vector<int> vecNumbers[2];
        int aBlanking[2] = {0, 0};
        int iDummies = 0;
        std::vector<uint8_t> vecLuma(704 * 576, 0);
        for (int i = c.iFirst; i < iContentEnd; ++i) {
          const SMuxLine& l = vecLines[static_cast<size_t>(i)];
          if ((i - c.iFirst) % c.iInputs != iIn) continue;  // the inputs' lines take turns
          if (l.eType == SMuxLine::DUMMY) {
            ++iDummies;
            continue;
          }
          ASSERT_EQ(iIn, l.iInput);
          if (l.eType == SMuxLine::BLANKING) {
            ++aBlanking[l.iField];
            continue;
          }
          EXPECT_EQ(l.iNumber == 0, l.bFirst);
          EXPECT_EQ(l.iNumber == 287, l.bLast);
          vecNumbers[l.iField].push_back(l.iNumber);
          const uint8_t* pSamples = p + static_cast<size_t>(i) * plat::STAND_IN_MUX_LINE_BYTES + 8;
          for (int x = 0; x < 704; ++x)
            vecLuma[static_cast<size_t>(2 * l.iNumber + l.iField) * 704 + static_cast<size_t>(x)] = pSamples[2 * x + 1];
        }
        EXPECT_EQ(24, aBlanking[0]);
        EXPECT_EQ(25, aBlanking[1]);
        for (int iField = 0; iField < 2; ++iField) {
          std::vector<int> vecExpected;
          for (int k = 0; k < 288; ++k) {
            // A left-out line leaves a gap in the numbers and the later lines keep theirs: 99 is
            // followed by 101, not by a renumbered 100.
            const bool bLeftOut = n == 1 && ((iIn == c.iInputs - 1 && iField == 0 && k == 100) ||
                                             (iIn == 0 && iField == 1 && k == 7));
            if (!bLeftOut) vecExpected.push_back(k);
          }
          EXPECT_EQ(vecExpected, vecNumbers[iField]) << "input " << iIn << " field " << iField;
        }
        // A dummy takes the place of each left-out line, so the other inputs keep their turns.
        // With four inputs, inputs 1 and 2 have none.
        EXPECT_EQ(n == 1 && (iIn == 0 || iIn == c.iInputs - 1) ? 1 : 0, iDummies);
        // In frame 1 the rows of left-out lines stay zero. For input 0 that is row 15, near the
        // top where the code is, and the code must still be readable.
        const vrxtest::SStandInCode code = vrxtest::ReadStandInCode(vecLuma.data(), 704, 576, 704);
        EXPECT_TRUE(code.bValid);
        EXPECT_EQ(iIn, code.iInput);
        EXPECT_EQ(n, code.uFrame);
      }
      ASSERT_TRUE(s.Queue(b.index));
    }
  }
}

}  // namespace
