// The EDMA resizer over the software copy device: format conversion with
// rotation (checked against numpy), shrinking with its black margins, NV12
// to planar, and what it logs and refuses.
#include "media/EdmaResizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/core/scoped_test_logger.h"
#include "support/media/picture_buffers.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

using vrxtest::CCountingDmaCopyAccess;
using vrxtest::CTestPicture;

namespace {

// The explicit length keeps zero bytes in the picture; building the string from the pointer alone
// would end it at the first one.
bool WriteBytes(const std::string& sPath, const uint8_t* p, int32_t iSize) {
  return vrxtest::WriteFile(sPath, std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(iSize)));
}

// Luma takes w * h bytes and the interleaved chroma half as much, so 64x48 gives 3072 + 1536 =
// 4608. The product comes before the division, which is exact for the even sizes used here. Planar
// 4:2:0 needs the same total, so the planar test uses it too.
int32_t Nv12Size(int32_t w, int32_t h) { return w * h * 3 / 2; }

}  // namespace

// Names are matched by exact case, and a format is not convertible to itself: "uyvy" and NV12 to
// NV12 both yield false.
TEST(EdmaResizer, ConvertibleFormats) {
  struct SCase {
    const char* szSource;
    const char* szTarget;
    bool bConvertible;
  } const cases[] = {{"UYVY", "NV12", true},  {"YUYV", "NV12", true},  {"NV16", "NV12", false},
                     {"UYVY", "NV16", false}, {"NV12", "NV12", false}, {"uyvy", "NV12", false}};
  for (const SCase& c : cases)
    EXPECT_EQ(CEdmaResizer::IsConvertibleFormat(c.szSource, c.szTarget), c.bConvertible)
        << c.szSource << "->" << c.szTarget;
}

// The expected pictures come from a separate Python script rather than from index arithmetic here.
// The target keeps the source's width and height even for 90 and 270 degrees, and the script is
// given those same dimensions with the angle.
TEST(EdmaResizer, UyvyToNv12MatchesNumpyRotationsForEveryAngle) {
  CEdmaResizer resizer(true);
  ASSERT_TRUE(resizer.IsOpen());
  vrxtest::TempDir dir;
  struct SSize {
    int32_t w, h;
  } const sizes[] = {{64, 48}, {352, 288}};
  for (const SSize& size : sizes) {
    CTestPicture src(size.w, size.h, plat::ColorSpace_UYVY, size.w * size.h * 2);
    ASSERT_TRUE(src.IsOk());
    // The width seeds the pattern, so the two sizes do not share one.
    src.FillPattern(static_cast<uint32_t>(size.w));
    for (int iRotation : {0, 90, 180, 270}) {
      CTestPicture dst(size.w, size.h, plat::ColorSpace_YUV420PSEMI, Nv12Size(size.w, size.h));
      ASSERT_TRUE(dst.IsOk());
      dst.Fill(0xEE);  // any byte left unwritten shows
      ASSERT_TRUE(resizer.ConvertFormat(src.Handle(), "UYVY", dst.Handle(), "NV12", iRotation));
      // Both files are rewritten under the same names each round, so the script must run before
      // the next angle replaces them.
      ASSERT_TRUE(WriteBytes(dir.File("src.uyvy"), src.Bytes(), src.Size()));
      ASSERT_TRUE(WriteBytes(dir.File("dst.nv12"), dst.Bytes(), dst.Size()));
      std::string sOut;
      int iStatus = vrxtest::RunTool({"/usr/bin/python3",
                                      std::string(VRX_SOURCE_DIR) + "/tests/support/media/nv12_rotation_check.py",
                                      dir.File("src.uyvy"), dir.File("dst.nv12"), std::to_string(size.w),
                                      std::to_string(size.h), std::to_string(iRotation)},
                                     &sOut);
      // Exit status and output are both checked: a script that ends normally without printing its
      // verdict still fails the test.
      EXPECT_EQ(iStatus, 0) << size.w << "x" << size.h << " rotated " << iRotation;
      EXPECT_EQ(sOut, "ok\n");
    }
  }
}

// YUYV stores luma in the even bytes and chroma in the odd ones. Both angles are compared with the
// same unturned picture, so asking for 90 degrees must succeed and give the result of 0.
TEST(EdmaResizer, YuyvToNv12TakesEvenBytesAsLumaAndIgnoresRotation) {
  const int32_t w = 32, h = 16;
  CEdmaResizer resizer(true);
  CTestPicture src(w, h, plat::ColorSpace_YUYV, w * h * 2);
  src.FillPattern(7);
  for (int iRotation : {0, 90}) {
    CTestPicture dst(w, h, plat::ColorSpace_YUV420PSEMI, Nv12Size(w, h));
    ASSERT_TRUE(resizer.ConvertFormat(src.Handle(), "YUYV", dst.Handle(), "NV12", iRotation));
    const uint8_t* s = src.Bytes();
    const uint8_t* d = dst.Bytes();
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) ASSERT_EQ(d[y * w + x], s[y * 2 * w + 2 * x]) << x << "," << y;
    // Chroma is halved vertically by taking even source rows, not by averaging. With w = 32,
    // chroma row 1 reads from byte 2 * 1 * 2 * 32 = 128, the start of source row 2, and takes its
    // odd bytes.
    for (int32_t y = 0; y < h / 2; ++y)
      for (int32_t x = 0; x < w; ++x)
        ASSERT_EQ(d[w * h + y * w + x], s[2 * y * 2 * w + 2 * x + 1]) << "chroma " << x << "," << y;
  }
}

// One source buffer is offered under different format names. The zero request count shows that
// refusal comes before the device is asked, and the untouched 0x11 fill shows that nothing was
// written.
TEST(EdmaResizer, UnhandledFormatPairsCopyNothing) {
  CCountingDmaCopyAccess access;
  CEdmaResizer resizer(true);
  CTestPicture src(16, 16, plat::ColorSpace_YUV422PSEMI, 16 * 16 * 2);
  CTestPicture dst(16, 16, plat::ColorSpace_YUV420PSEMI, Nv12Size(16, 16));
  dst.Fill(0x11);
  EXPECT_FALSE(resizer.ConvertFormat(src.Handle(), "NV16", dst.Handle(), "NV12", 0));
  EXPECT_FALSE(resizer.ConvertFormat(src.Handle(), "UYVY", dst.Handle(), "NV16", 0));
  EXPECT_FALSE(resizer.ConvertFormat(src.Handle(), "NV12", dst.Handle(), "NV12", 90));
  EXPECT_EQ(access.m_iIoctls, 0);
  EXPECT_EQ(dst.Copy(), std::vector<uint8_t>(static_cast<size_t>(dst.Size()), 0x11));
}

// 704x576 halved is exactly 352x288, so no margin remains and two requests suffice. Shrinking
// picks every second pixel of every second row: target (3, 1) comes from luma byte 2 * 704 + 6 =
// 1414.
TEST(EdmaResizer, ResizeByTwoIntoAnExactFitNeedsNoFill) {
  CCountingDmaCopyAccess access;
  CEdmaResizer resizer(true);
  CTestPicture src(704, 576, plat::ColorSpace_YUV420PSEMI, Nv12Size(704, 576));
  CTestPicture dst(352, 288, plat::ColorSpace_YUV420PSEMI, Nv12Size(352, 288));
  src.FillPattern(3);
  ASSERT_TRUE(resizer.Resize420SP(src.Handle(), dst.Handle(), 2, 2));
  EXPECT_EQ(access.m_iIoctls, 2);  // luma and chroma
  EXPECT_EQ(plat::Buffer_getNumBytesUsed(dst.Handle()), 352 * 288 * 3 / 2);
  const uint8_t* s = src.Bytes();
  const uint8_t* d = dst.Bytes();
  for (int y = 0; y < 288; ++y)
    for (int x = 0; x < 352; ++x) ASSERT_EQ(d[y * 352 + x], s[2 * y * 704 + 2 * x]) << x << "," << y;
  const uint8_t* sc = s + 704 * 576;
  const uint8_t* dc = d + 352 * 288;
  // A U/V pair moves as a unit and every second pair is skipped, hence the step of 4 source bytes:
  // target bytes 2 and 3 come from source bytes 4 and 5.
  for (int y = 0; y < 144; ++y)
    for (int x = 0; x < 176; ++x) {
      ASSERT_EQ(dc[y * 352 + 2 * x], sc[2 * y * 704 + 4 * x]) << "U " << x << "," << y;
      ASSERT_EQ(dc[y * 352 + 2 * x + 1], sc[2 * y * 704 + 4 * x + 1]) << "V " << x << "," << y;
    }
}

// The halved source is 352 wide in a 360 wide target, leaving 8 columns. The 0x55 fill makes an
// unwritten margin visible, since black is 0 in luma and 128 in chroma.
TEST(EdmaResizer, ResizeIntoAWiderPictureFillsTheRightMarginBlack) {
  CCountingDmaCopyAccess access;
  CEdmaResizer resizer(true);
  CTestPicture src(704, 576, plat::ColorSpace_YUV420PSEMI, Nv12Size(704, 576));
  CTestPicture dst(360, 288, plat::ColorSpace_YUV420PSEMI, Nv12Size(360, 288));
  src.FillPattern(4);
  dst.Fill(0x55);
  ASSERT_TRUE(resizer.Resize420SP(src.Handle(), dst.Handle(), 2, 2));
  EXPECT_EQ(access.m_iIoctls, 4);  // luma, its margin, chroma, its margin
  EXPECT_EQ(plat::Buffer_getNumBytesUsed(dst.Handle()), 360 * 288 * 3 / 2);
  const uint8_t* s = src.Bytes();
  const uint8_t* d = dst.Bytes();
  for (int y = 0; y < 288; ++y) {
    for (int x = 0; x < 352; ++x) ASSERT_EQ(d[y * 360 + x], s[2 * y * 704 + 2 * x]) << x << "," << y;
    for (int x = 352; x < 360; ++x) ASSERT_EQ(d[y * 360 + x], 0) << x << "," << y;
  }
  const uint8_t* sc = s + 704 * 576;
  const uint8_t* dc = d + 360 * 288;
  for (int y = 0; y < 144; ++y) {
    // x / 2 selects the pair and x % 2 the byte within it. For x = 5 the source offset is 2 * 2 *
    // 2 + 1 = 9, the V of source pair 4.
    for (int x = 0; x < 352; ++x) ASSERT_EQ(dc[y * 360 + x], sc[2 * y * 704 + 2 * (x / 2) * 2 + x % 2]);
    for (int x = 352; x < 360; ++x) ASSERT_EQ(dc[y * 360 + x], 128) << "chroma " << x << "," << y;
  }
}

// 480 rows shrink to 240, so luma rows 240 to 287 and chroma rows 120 to 143 have no source and
// must be black.
TEST(EdmaResizer, ResizeIntoATallerPictureFillsTheBottomBlack) {
  CEdmaResizer resizer(true);
  CTestPicture src(704, 480, plat::ColorSpace_YUV420PSEMI, Nv12Size(704, 480));
  CTestPicture dst(352, 288, plat::ColorSpace_YUV420PSEMI, Nv12Size(352, 288));
  src.FillPattern(5);
  dst.Fill(0x55);
  ASSERT_TRUE(resizer.Resize420SP(src.Handle(), dst.Handle(), 2, 2));
  const uint8_t* d = dst.Bytes();
  for (int y = 0; y < 288; ++y)
    for (int x = 0; x < 352; ++x)
      if (y < 240)
        ASSERT_EQ(d[y * 352 + x], src.Bytes()[2 * y * 704 + 2 * x]) << x << "," << y;
      else
        ASSERT_EQ(d[y * 352 + x], 0) << x << "," << y;
  const uint8_t* dc = d + 352 * 288;
  for (int y = 120; y < 144; ++y)
    for (int x = 0; x < 352; ++x) ASSERT_EQ(dc[y * 352 + x], 128) << "chroma " << x << "," << y;
}

// For 48x32 the Cb plane starts at 1536 and Cr at 1536 * 5 / 4 = 1920, each 384 bytes long. The
// pair at x = 2, y = 1 sits at source bytes 1588 and 1589 and lands at 1562 and 1946.
TEST(EdmaResizer, SemiPlanarToPlanarSplitsTheChromaPairs) {
  const int32_t w = 48, h = 32;
  CEdmaResizer resizer(true);
  CTestPicture src(w, h, plat::ColorSpace_YUV420PSEMI, Nv12Size(w, h));
  CTestPicture dst(w, h, plat::ColorSpace_YUV420P, Nv12Size(w, h));
  src.FillPattern(9);
  ASSERT_TRUE(resizer.Convert420SPto420P(src.Handle(), dst.Handle()));
  EXPECT_EQ(plat::Buffer_getNumBytesUsed(dst.Handle()), dst.Size());
  const uint8_t* s = src.Bytes();
  const uint8_t* d = dst.Bytes();
  for (int32_t i = 0; i < w * h; ++i) ASSERT_EQ(d[i], s[i]);
  for (int32_t y = 0; y < h / 2; ++y)
    for (int32_t x = 0; x < w / 2; ++x) {
      ASSERT_EQ(d[w * h + y * w / 2 + x], s[w * h + y * w + 2 * x]) << "Cb " << x << "," << y;
      ASSERT_EQ(d[w * h * 5 / 4 + y * w / 2 + x], s[w * h + y * w + 2 * x + 1]) << "Cr " << x << "," << y;
    }
}

// Four resizes make eight copy requests, yet only five are logged, so the limit counts requests
// and not calls.
TEST(EdmaResizer, TheFirstFiveRequestsAreLoggedInFull) {
  vrxtest::CScopedTestLogger log;
  CEdmaResizer resizer(true);
  CTestPicture src(16, 16, plat::ColorSpace_YUV420PSEMI, Nv12Size(16, 16));
  CTestPicture dst(16, 16, plat::ColorSpace_YUV420PSEMI, Nv12Size(16, 16));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(resizer.Resize420SP(src.Handle(), dst.Handle(), 1, 1));  // 2 each
  EXPECT_EQ(log.Count(IBaseLogger::Status, "Calling mmap IOCMEMCPY with params:\r\n"), 5);
  // Physical addresses differ between runs, so the expected text is built from the buffers
  // themselves.
  char szFirst[64];
  snprintf(szFirst, sizeof(szFirst), "src=0x%08X dst=0x%08X srcmode=0", plat::Buffer_getPhysicalPtr(src.Handle()),
           plat::Buffer_getPhysicalPtr(dst.Handle()));
  EXPECT_TRUE(log.Contains(szFirst)) << szFirst;
  // These are the numbers of a luma copy at scale 1: single-byte elements, 16 to a row, 16 rows,
  // with target rows 16 bytes apart.
  EXPECT_TRUE(log.Contains("dstbidx=1 dstcidx=16 acnt=1 bcnt=16 ccnt=16 bcntrld=16 syncmode=1"));
}

// 14 is EFAULT. The target holds 3072 bytes where NV12 needs 4608, and the call as a whole returns
// false. The short source has just ten of its 48 rows; there the target must keep its fill, so no
// part of the picture may be copied first.
TEST(EdmaResizer, ACopyLeavingItsBufferIsRefusedAndLogged) {
  vrxtest::CScopedTestLogger log;
  CEdmaResizer resizer(true);
  CTestPicture src(64, 48, plat::ColorSpace_UYVY, 64 * 48 * 2);
  // Room for the luma only: the chroma plane (at two thirds) would run past.
  CTestPicture dst(64, 48, plat::ColorSpace_YUV420PSEMI, 64 * 48);
  src.FillPattern(1);
  dst.Fill(0x22);
  EXPECT_FALSE(resizer.ConvertFormat(src.Handle(), "UYVY", dst.Handle(), "NV12", 0));
  EXPECT_TRUE(log.Contains("Failed to execute EDMA copy (-1): (14) "));
  // A source smaller than its picture says is refused as a whole.
  CTestPicture shortSrc(64, 48, plat::ColorSpace_UYVY, 64 * 2 * 10);
  CTestPicture dst2(64, 48, plat::ColorSpace_YUV420PSEMI, Nv12Size(64, 48));
  dst2.Fill(0x33);
  EXPECT_FALSE(resizer.ConvertFormat(shortSrc.Handle(), "UYVY", dst2.Handle(), "NV12", 90));
  EXPECT_EQ(dst2.Copy(), std::vector<uint8_t>(static_cast<size_t>(dst2.Size()), 0x33));
}

// Two ways to have no device: never asking for it, and failing to open it.
TEST(EdmaResizer, WithoutTheDeviceEveryCopyFails) {
  vrxtest::CScopedTestLogger log;
  CTestPicture src(16, 16, plat::ColorSpace_YUV420PSEMI, Nv12Size(16, 16));
  CTestPicture dst(16, 16, plat::ColorSpace_YUV420PSEMI, Nv12Size(16, 16));
  CEdmaResizer closed(false);
  EXPECT_FALSE(closed.IsOpen());
  EXPECT_FALSE(closed.Convert420SPto420P(src.Handle(), dst.Handle()));
  // Luma, Cb and Cr are each attempted and logged, so the first failure does not end the
  // conversion.
  EXPECT_EQ(log.Count(IBaseLogger::Error, "Failed to execute EDMA copy"), 3);

  CCountingDmaCopyAccess access;
  // Must be set before the resizer is constructed, because the constructor is what opens the
  // device.
  access.m_bFailOpen = true;
  CEdmaResizer failed(true);
  EXPECT_FALSE(failed.IsOpen());
  EXPECT_TRUE(log.Contains("Failed to open /dev/dm365mmap: (2) No such file or directory"));
  EXPECT_FALSE(failed.Resize420SP(src.Handle(), dst.Handle(), 1, 1));
  // A resizer whose open failed sends no request at all.
  EXPECT_EQ(access.m_iIoctls, 0);
}
