// The statistics stand-in: window sums of the colour-filter model over known
// frames, the window grid, the driver's refusals, and the camera stand-in's
// frames reaching it.
#include "platform/AewStandIn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/UnitPaths.h"
#include "platform/V4L2StandIn.h"
#include "support/platform/fresh_unit_root.h"
#include "support/platform/stand_in_clock.h"
#include "support/platform/v4l2_session.h"

namespace {

using plat::CAewStandIn;
using plat::CStandInLastFrame;

// Writes u at uOffset low byte first, so 640 (0x280) is stored as 80 02 00 00. Nothing checks the
// bounds: uOffset + 4 must not pass the end of the vector.
void Put32(std::vector<uint8_t>& v, size_t uOffset, uint32_t u) {
  for (int i = 0; i < 4; ++i) v[uOffset + static_cast<size_t>(i)] = static_cast<uint8_t>(u >> (8 * i));
}

// The record as the light adjustment writes it, with the fields a test varies.
std::vector<uint8_t> Record(int iWidth, int iHeight, int iHStart, int iVStart, int iHCount, int iVCount,
                            int iIncrement, uint8_t uShift) {
  // Bytes not set below stay 0. The increment goes in twice, at 48 and 52, so a test cannot vary
  // the two apart. Negative arguments pass through the unsigned cast: a start of -2 is stored as
  // 0xFFFFFFFE.
  std::vector<uint8_t> v(plat::AEW_CONFIGURATION_SIZE, 0);
  Put32(v, 4, 2);
  v[8] = uShift;
  Put32(v, 12, 640);
  Put32(v, 24, static_cast<uint32_t>(iWidth));
  Put32(v, 28, static_cast<uint32_t>(iHeight));
  Put32(v, 32, static_cast<uint32_t>(iHStart));
  Put32(v, 36, static_cast<uint32_t>(iVStart));
  Put32(v, 40, static_cast<uint32_t>(iHCount));
  Put32(v, 44, static_cast<uint32_t>(iVCount));
  Put32(v, 48, static_cast<uint32_t>(iIncrement));
  Put32(v, 52, static_cast<uint32_t>(iIncrement));
  Put32(v, 56, 64);
  return v;
}

// An NV12 frame of one colour, with an optional rectangle of another luma.
std::vector<uint8_t> Nv12(int w, int h, uint8_t y, uint8_t u, uint8_t v) {
  // The whole buffer is filled with the luma value first, then the loop overwrites the last third
  // with U, V pairs. For 16 x 8 that is 192 bytes: 128 of luma and 32 chroma pairs.
  std::vector<uint8_t> f(static_cast<size_t>(w * h * 3 / 2), y);
  for (size_t i = static_cast<size_t>(w * h); i < f.size(); i += 2) {
    f[i] = u;
    f[i + 1] = v;
  }
  return f;
}

// Reads one 16-bit word, low byte first, without a bounds check, so callers assert the buffer's
// size beforehand. With 16 bytes a window, word 2 of window 1 is at 16 + 4 = 20.
uint16_t Word(const std::vector<uint8_t>& s, int iWindow, int iWord) {
  const size_t o = static_cast<size_t>(iWindow) * plat::AEW_WINDOW_BYTES + static_cast<size_t>(2 * iWord);
  return static_cast<uint16_t>(s[o] | s[o + 1] << 8);
}

// Parses the record and computes the sums directly, with no device or ioctl between. A refused
// record is reported by EXPECT, not ASSERT, because ASSERT needs a function returning void; the
// computation then still runs.
std::vector<uint8_t> Statistics(const std::vector<uint8_t>& vecFrame, uint32_t uFormat, int w, int h,
                                const std::vector<uint8_t>& vecRecord, bool bMt9p011 = false) {
  CStandInLastFrame::SFrame sFrame;
  sFrame.uPixelFormat = uFormat;
  sFrame.iWidth = w;
  sFrame.iHeight = h;
  sFrame.ullSequence = 1;
  sFrame.vecBytes = vecFrame;
  plat::SAewConfiguration c;
  EXPECT_TRUE(plat::ParseAewConfiguration(vecRecord.data(), c));
  return plat::ComputeAewStatistics(sFrame, c, bMt9p011);
}

// Flat colours make every cell equal, so each word is the 8-bit value x 4 (to 10 bits) x 4 cells:
// grey 100 gives 1600, white 255 gives 4080.
TEST(AewStandIn, SumsEachColourFilterPositionOfEveryWindow) {
  // Windows of 4 x 4 pixels sampled on every cell: 4 cells of 10-bit values.
  const std::vector<uint8_t> vecRecord = Record(4, 4, 0, 0, 2, 1, 1, 0);
  struct SCase {
    const char* szName;
    uint8_t y, u, v;
    bool bMt9p011;
    int aWords[4];
  } aCases[] = {
      {"grey", 100, 128, 128, false, {1600, 1600, 1600, 1600}},
      {"black", 0, 128, 128, true, {0, 0, 0, 0}},
      {"white", 255, 128, 128, false, {4080, 4080, 4080, 4080}},
      // Pure red (255, 0, 0) in full-range YCbCr: green, blue, red, green.
      {"red", 76, 85, 255, false, {0, 0, 4080, 0}},
      {"red mt9p011", 76, 85, 255, true, {4080, 0, 0, 0}},
      // Pure blue (0, 0, 255): blue is word 1, or word 3 for the mt9p011.
      {"blue", 29, 255, 107, false, {0, 4080, 0, 0}},
      {"blue mt9p011", 29, 255, 107, true, {0, 0, 0, 4080}},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    const std::vector<uint8_t> s = Statistics(Nv12(16, 8, c.y, c.u, c.v), V4L2_PIX_FMT_NV12, 16, 8, vecRecord, c.bMt9p011);
    // Must stop the test on a wrong size, since Word would read past the end of a shorter buffer.
    ASSERT_EQ(2 * plat::AEW_WINDOW_BYTES, s.size());
    for (int iWindow = 0; iWindow < 2; ++iWindow) {
      // The tolerance of 16 is one 8-bit step in all 4 cells (1 x 4 x 4). Rounded YCbCr needs it:
      // red from Y 76, V 255 is 76 + 1.402 x 127, about 254, and 254 x 16 = 4064 against 4080.
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(c.aWords[k], Word(s, iWindow, k), 16) << iWindow << "/" << k;
      for (int k = 4; k < 8; ++k) EXPECT_EQ(0, Word(s, iWindow, k));
    }
  }
}

TEST(AewStandIn, WindowsFormTheCentredGridInRowOrderWithTheShiftApplied) {
  // 640 x 480 as the light adjustment configures it: 5 x 3 windows from (0, 48).
  const int w = 640, h = 480;
  // Chroma stays neutral at 128 under the white block too, so raising the luma alone turns those
  // pixels white and lifts all four words alike.
  std::vector<uint8_t> f = Nv12(w, h, 128, 128, 128);
  // White over window (3, 2) only: x 384..447, y 48 + 256 .. + 63.
  for (int y = 304; y < 368; ++y)
    for (int x = 384; x < 448; ++x) f[static_cast<size_t>(y * w + x)] = 255;
  // Window starts lie 128 pixels apart, twice the window's size: window (3, 2) begins at x 3 x 128
  // = 384 and y 48 + 2 x 128 = 304. Five columns span 640 and three rows 384, which leaves 48
  // above and below.
  const std::vector<uint8_t> s = Statistics(f, V4L2_PIX_FMT_NV12, w, h, Record(64, 64, 0, 48, 5, 3, 2, 15));
  ASSERT_EQ(15 * plat::AEW_WINDOW_BYTES, s.size());
  // The shift truncates: 256 x 1020 = 261120 gives 7 (7.97), while 256 x 512 = 131072 is exactly 4
  // x 32768. Grey has no margin below, so a sample one step darker throughout would give 3. Window
  // (3, 2) is number 13 in row order.
  for (int iWindow = 0; iWindow < 15; ++iWindow) {
    // 256 cells of 512 (grey) or 1020 (white), shifted by 15.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(iWindow == 2 * 5 + 3 ? 7 : 4, Word(s, iWindow, k)) << iWindow;
  }
  // The same picture in UYVY gives the same sums.
  std::vector<uint8_t> uyvy(static_cast<size_t>(w * h * 2));
  // UYVY keeps luma in the odd bytes and chroma in the even ones. U and V are both 128 here, so
  // their order does not matter.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uyvy[static_cast<size_t>((y * w + x) * 2 + 1)] = f[static_cast<size_t>(y * w + x)];
      uyvy[static_cast<size_t>((y * w + x) * 2)] = 128;
    }
  EXPECT_EQ(s, Statistics(uyvy, V4L2_PIX_FMT_UYVY, w, h, Record(64, 64, 0, 48, 5, 3, 2, 15)));
}

// Walks one descriptor through its states in order: unconfigured, configured, enabled without a
// frame, with a frame, disabled, closed. Each step relies on the state the one before left, so
// steps cannot be moved freely.
TEST(AewStandIn, RefusesWhatTheDriverRefuses) {
  CStandInLastFrame lastFrame;
  CAewStandIn aew(&lastFrame);
  EXPECT_EQ(-1, aew.Open("/dev/video0", O_RDWR));
  EXPECT_EQ(ENOENT, errno);
  const int fd = aew.Open("/dev/dm365_aew", O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t aBuffer[64];
  EXPECT_EQ(-1, aew.Ioctl(fd, plat::AEW_ENABLE, nullptr));  // not configured
  EXPECT_EQ(-1, aew.Read(fd, aBuffer, sizeof aBuffer));      // not enabled
  // Belongs to the read just above; the errno of the refused enable is not checked.
  EXPECT_EQ(EINVAL, errno);
  struct SBad {
    const char* szName;
    std::vector<uint8_t> vecRecord;
  } aBad[] = {
      {"37 windows across", Record(64, 64, 0, 0, 37, 1, 2, 15)},
      {"window of 1 pixel", Record(1, 64, 0, 0, 1, 1, 2, 15)},
      {"no sampling", Record(64, 64, 0, 0, 1, 1, 0, 15)},
      {"shift 16", Record(64, 64, 0, 0, 1, 1, 2, 16)},
      {"negative start", Record(64, 64, -2, 0, 1, 1, 2, 15)},
  };
  // None of these may leave a configuration behind; the valid record after the loop is the first
  // one accepted.
  for (auto& b : aBad) {
    EXPECT_EQ(-1, aew.Ioctl(fd, plat::AEW_S_PARAM, b.vecRecord.data())) << b.szName;
    EXPECT_EQ(EINVAL, errno);
  }
  std::vector<uint8_t> vecRecord = Record(4, 4, 0, 0, 2, 1, 1, 0);
  ASSERT_EQ(0, aew.Ioctl(fd, plat::AEW_S_PARAM, vecRecord.data()));
  ASSERT_EQ(0, aew.Ioctl(fd, plat::AEW_ENABLE, nullptr));
  // Even the very record in force is refused while the unit is enabled; it has to be disabled
  // before it takes another.
  EXPECT_EQ(-1, aew.Ioctl(fd, plat::AEW_S_PARAM, vecRecord.data()));
  EXPECT_EQ(EBUSY, errno);
  EXPECT_EQ(-1, aew.Read(fd, aBuffer, sizeof aBuffer));  // no frame yet
  EXPECT_EQ(EAGAIN, errno);
  const std::vector<uint8_t> f = Nv12(16, 8, 100, 128, 128);
  lastFrame.Publish(V4L2_PIX_FMT_NV12, 16, 8, f.data(), f.size());
  // Two windows of 16 bytes each, though the buffer offers 64. The next read gets the same frame
  // again, so reading does not use it up.
  EXPECT_EQ(32, aew.Read(fd, aBuffer, sizeof aBuffer));
  EXPECT_EQ(10, aew.Read(fd, aBuffer, 10));  // the first bytes only
  EXPECT_EQ(1600, aBuffer[0] | aBuffer[1] << 8);
  // No windows at all (a frame under 128 pixels): nothing to read.
  ASSERT_EQ(0, aew.Ioctl(fd, plat::AEW_DISABLE, nullptr));
  // Accepted only because of the disable above. Zero counts are a valid configuration, unlike the
  // bad records, and give an empty result, not an error.
  vecRecord = Record(64, 64, 0, 0, 0, 0, 2, 15);
  ASSERT_EQ(0, aew.Ioctl(fd, plat::AEW_S_PARAM, vecRecord.data()));
  ASSERT_EQ(0, aew.Ioctl(fd, plat::AEW_ENABLE, nullptr));
  EXPECT_EQ(0, aew.Read(fd, aBuffer, 0));
  EXPECT_EQ(0, aew.Close(fd));
  EXPECT_EQ(-1, aew.Close(fd));
}

TEST(AewStandIn, ReadsTheCameraStandInsLastFrameWithTheSensorsLayout) {
  vrxtest::CFreshUnitRoot root;
  ASSERT_EQ(0, system(("mkdir -p " + mu::UnitPath("/sys/bus/i2c/devices/1-0048")).c_str()));
  std::ofstream(mu::UnitPath("/sys/bus/i2c/devices/1-0048/name")) << "mt9p011\n";
  CStandInLastFrame lastFrame;
  vrxtest::CJumpingStandInClock clock;
  plat::CV4L2StandIn camera({plat::MakeStandInNode(plat::EV4L2StandInKind::SENSOR)}, &clock, &lastFrame);
  CAewStandIn aew(&lastFrame);
  const int fd = aew.Open("/dev/dm365_aew", O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> vecRecord = Record(64, 64, 0, 48, 5, 3, 2, 15);
  ASSERT_EQ(0, aew.Ioctl(fd, plat::AEW_S_PARAM, vecRecord.data()));
  ASSERT_EQ(0, aew.Ioctl(fd, plat::AEW_ENABLE, nullptr));

  vrxtest::CV4L2Session s(camera, "/dev/video0");
  v4l2_pix_format f;
  ASSERT_TRUE(s.SetFormat(V4L2_PIX_FMT_NV12, 640, 480, f));
  ASSERT_TRUE(s.Start(2));
  std::vector<uint8_t> aStats[2];
  // The order matters: the gain is set before the dequeue so that the frame shows it, the
  // statistics are read while that frame is the last one, and the buffer is queued again for the
  // next pass.
  for (int iGain : {512, 1024}) {
    v4l2_control ctrl = {V4L2_CID_GAIN, iGain};
    ASSERT_EQ(0, s.Ioctl(VIDIOC_S_CTRL, &ctrl));
    v4l2_buffer b;
    ASSERT_EQ(0, s.Dequeue(b));
    // The comparison serves as the index: gain 512 fills aStats[0] and 1024 fills aStats[1].
    std::vector<uint8_t>& v = aStats[iGain == 1024];
    v.resize(15 * plat::AEW_WINDOW_BYTES);
    ASSERT_EQ(static_cast<ssize_t>(v.size()), aew.Read(fd, v.data(), v.size()));
    ASSERT_TRUE(s.Queue(b.index));
  }
  long aGreen[2] = {0, 0}, aRed[2] = {0, 0};
  for (int i = 0; i < 2; ++i)
    for (int wdw = 0; wdw < 15; ++wdw) {
      aGreen[i] += Word(aStats[i], wdw, 1) + Word(aStats[i], wdw, 2);  // mt9p011: green in words 1 and 2
      aRed[i] += Word(aStats[i], wdw, 0);
    }
  EXPECT_GT(aGreen[0], 0);
  // Asks for 1.5 times, not 2, because the sums are coarse: after the shift by 15 a word is at
  // most 7, so truncation and clipping blur the ratio.
  EXPECT_GT(aGreen[1], aGreen[0] * 3 / 2);  // twice the gain, brighter
  // Green adds two words a window and red one, so green is halved to compare like with like.
  EXPECT_GT(aRed[1], aGreen[1] / 2);        // the warm scene: red above green
  EXPECT_EQ(0, aew.Close(fd));
}

}  // namespace
