// The still-image encoder over the codec stand-in: JPEGs jpeginfo accepts at
// the frame size, the output kept after the codec is released, and when the
// codec is re-created or only re-parametrised.
#include "media/Jpeg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/CodecEngine.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/encoded_video_check.h"
#include "support/media/picture_buffers.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// A planar 4:2:0 picture of the pattern in a graphics buffer holding bytes.
class CPlanarPicture {
 public:
  CPlanarPicture(int32_t w, int32_t h) : m_picture(w, h, plat::ColorSpace_YUV420P, w * h * 3 / 2) {
    const std::vector<uint8_t> nv12 = vrxtest::PatternNV12(w, h, 9);
    uint8_t* p = m_picture.Bytes();
    std::memcpy(p, nv12.data(), static_cast<size_t>(w * h));
    for (int i = 0; i < w * h / 4; ++i) {
      p[w * h + i] = nv12[static_cast<size_t>(w * h + 2 * i)];
      p[w * h + w * h / 4 + i] = nv12[static_cast<size_t>(w * h + 2 * i + 1)];
    }
    plat::Buffer_setNumBytesUsed(m_picture.Handle(), w * h * 3 / 2);
  }
  plat::Buffer_Handle Handle() const { return m_picture.Handle(); }

 private:
  vrxtest::CTestPicture m_picture;
};

vrxtest::SJpegInfo CheckOutput(const CJpeg& jpeg, const vrxtest::TempDir& dir) {
  const uint8_t* pData = nullptr;
  int32_t iBytes = 0;
  EXPECT_TRUE(jpeg.GetOutputBuffer(&pData, &iBytes));
  const std::string sPath = dir.File("still.jpg");
  vrxtest::WriteFile(sPath, std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iBytes)));
  return vrxtest::CheckJpeg(sPath);
}

TEST(Jpeg, EncodesAFrameThatJpeginfoAcceptsAtItsSize) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  CCodecEngine engine;
  CJpeg jpeg;
  const uint8_t* pData = reinterpret_cast<const uint8_t*>(1);
  int32_t iBytes = 1;
  EXPECT_FALSE(jpeg.GetOutputBuffer(&pData, &iBytes));
  EXPECT_EQ(pData, nullptr);
  EXPECT_EQ(iBytes, 0);

  jpeg.SetEngine(engine.GetHandle());
  jpeg.SetFrameSize(704, 576, 704, 576);
  CPlanarPicture picture(704, 576);
  ASSERT_TRUE(jpeg.Encode(picture.Handle()));
  EXPECT_EQ(jpeg.GetDynamicParams().qValue, 75);
  jpeg.ReleaseEncoder();
  EXPECT_FALSE(jpeg.HasCodec());
  // Still readable after the codec is gone.
  const vrxtest::SJpegInfo info = CheckOutput(jpeg, dir);
  EXPECT_TRUE(info.bOk) << info.sText;
  EXPECT_EQ(info.iWidth, 704);
  EXPECT_EQ(info.iHeight, 576);
  EXPECT_EQ(jpeg.GetOutputSize(), 704 * 576 * 2);
  char szReport[64];
  EXPECT_EQ(jpeg.ResourcesReport(szReport, sizeof(szReport)), 24);
  EXPECT_STREQ(szReport, "JPEG outbufsize=811008\r\n");
}

TEST(Jpeg, NewMaximumsRecreateTheCodecANewSizeOnlyChangesItsParameters) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  CCodecEngine engine;
  CJpeg jpeg;
  jpeg.SetEngine(engine.GetHandle());
  const int iCodecs = plat::CountImageEncoderCodecs();
  jpeg.SetFrameSize(352, 288, 704, 576);
  CPlanarPicture small(352, 288);
  ASSERT_TRUE(jpeg.Encode(small.Handle()));
  EXPECT_EQ(plat::CountImageEncoderCodecs(), iCodecs + 1);
  EXPECT_EQ(CheckOutput(jpeg, dir).iWidth, 352);

  // Same maximums, a new size: the open codec takes new dynamic parameters.
  jpeg.SetFrameSize(704, 576, 704, 576);
  CPlanarPicture large(704, 576);
  ASSERT_TRUE(jpeg.Encode(large.Handle()));
  EXPECT_EQ(jpeg.GetDynamicParams().inputWidth, 704);
  EXPECT_EQ(CheckOutput(jpeg, dir).iHeight, 576);
  EXPECT_EQ(jpeg.GetOutputSize(), 704 * 576 * 2);

  // New maximums: a new codec and output buffer of the new size.
  jpeg.SetFrameSize(320, 240, 320, 240);
  CPlanarPicture qvga(320, 240);
  ASSERT_TRUE(jpeg.Encode(qvga.Handle()));
  EXPECT_EQ(plat::CountImageEncoderCodecs(), iCodecs + 1);
  EXPECT_EQ(jpeg.GetOutputSize(), 320 * 240 * 2);
  const vrxtest::SJpegInfo info = CheckOutput(jpeg, dir);
  EXPECT_TRUE(info.bOk) << info.sText;
  EXPECT_EQ(info.iWidth, 320);
  jpeg.FreeResources();
  EXPECT_EQ(plat::CountImageEncoderCodecs(), iCodecs);
  EXPECT_FALSE(jpeg.GetOutputBuffer(nullptr, nullptr));
}

TEST(Jpeg, FailuresAreLoggedAndTheNextImageTriesAgain) {
  vrxtest::CScopedTestLogger logger;
  CCodecEngine engine;
  CJpeg jpeg;
  jpeg.SetFrameSize(352, 288, 352, 288);
  CPlanarPicture picture(352, 288);
  EXPECT_FALSE(jpeg.Encode(picture.Handle()));  // no engine yet
  bool bLogged = false;
  for (const std::string& s : logger.TakeLines())
    bLogged |= s.find("Failed to create jpeg encoder. width=352 height=288") != std::string::npos;
  EXPECT_TRUE(bLogged);
  jpeg.SetEngine(engine.GetHandle());
  // A picture larger than its buffer (the frame size says 352 x 288 but the
  // buffer holds a smaller one): refused, nothing read past it.
  CPlanarPicture tiny(64, 64);
  EXPECT_FALSE(jpeg.Encode(tiny.Handle()));
  const uint8_t* pData = nullptr;
  int32_t iBytes = -1;
  EXPECT_TRUE(jpeg.GetOutputBuffer(&pData, &iBytes));
  EXPECT_EQ(iBytes, 0);
  EXPECT_TRUE(jpeg.Encode(picture.Handle()));
}

}  // namespace
