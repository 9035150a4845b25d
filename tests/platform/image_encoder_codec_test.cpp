// The codec kit's JPEG image encoder: pictures jpeginfo accepts at their
// size, in both input layouts, and output buffers that are too small.
#include "platform/ImageEncoderCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/media/encoded_video_check.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using namespace plat;

// Owns one engine and one JPEG codec made on it, and frees both. Call SetSize before Encode, since
// Encode asks the codec for the plane sizes of the current setting. The tests check Handle for
// null where creation itself matters.
class CImageCodec {
 public:
  CImageCodec(int32_t iMaxWidth, int32_t iMaxHeight) {
    m_hEngine = Engine_open("encode", nullptr, nullptr);
    // The struct takes the height before the width, the reverse of the constructor's order.
    IMGENC1_Params params = {sizeof(IMGENC1_Params), iMaxHeight, iMaxWidth, 0, 1, XDM_YUV_420P};
    m_hCodec = IMGENC1_create(m_hEngine, "jpegenc", &params);
  }
  ~CImageCodec() {
    // The codec was made on the engine, so it goes first.
    IMGENC1_delete(m_hCodec);
    Engine_close(m_hEngine);
  }
  IMGENC1_Handle Handle() const { return m_hCodec; }
  Engine_Handle Engine() const { return m_hEngine; }
  int32_t SetSize(int32_t w, int32_t h, int32_t iChroma) {
    // Here too the height comes before the width. The last value is the quality, fixed at 75, so a
    // test of another quality has to call the control itself.
    IMGENC1_DynamicParams dyn = {sizeof(IMGENC1_DynamicParams), 0, iChroma, h, w, 0, 0, 75};
    return IMGENC1_control(m_hCodec, XDM_SETPARAMS, &dyn, nullptr);
  }
  // Planes one after the other in vecPicture, sizes from the codec.
  int32_t Encode(std::vector<uint8_t>& vecPicture, int8_t* pOut, int32_t iOutSize, IMGENC1_OutArgs* pOutArgs) {
    IMGENC1_Status status;
    std::memset(&status, 0, sizeof(status));
    if (IMGENC1_control(m_hCodec, XDM_GETBUFINFO, nullptr, &status) != XDM_EOK) return XDM_EFAIL;
    XDM1_BufDesc in;
    std::memset(&in, 0, sizeof(in));
    in.numBufs = status.bufInfo.minNumInBufs;
    size_t uAt = 0;
    for (int i = 0; i < in.numBufs; ++i) {
      // The descriptors point into the caller's picture without copying it, so the vector must not
      // be resized before the process call ends.
      in.descs[i] = {reinterpret_cast<int8_t*>(vecPicture.data() + uAt), status.bufInfo.minInBufSize[i]};
      uAt += static_cast<size_t>(status.bufInfo.minInBufSize[i]);
    }
    // A picture smaller than the planes together is refused here, before the codec could read past
    // its end. On this return and the one above, pOutArgs is left untouched.
    if (uAt > vecPicture.size()) return XDM_EFAIL;
    XDM1_BufDesc out;
    std::memset(&out, 0, sizeof(out));
    out.numBufs = 1;
    out.descs[0] = {pOut, iOutSize};
    IMGENC1_InArgs inArgs = {sizeof(IMGENC1_InArgs)};
    // Cleared first, so an error bit or byte count from an earlier call can't be taken for this
    // one's.
    std::memset(pOutArgs, 0, sizeof(*pOutArgs));
    return IMGENC1_process(m_hCodec, &in, &out, &inArgs, pOutArgs);
  }

 private:
  Engine_Handle m_hEngine = nullptr;
  IMGENC1_Handle m_hCodec = nullptr;
};

// NV12 of the pattern turned into planar 4:2:0.
std::vector<uint8_t> PatternI420(int w, int h, uint32_t uFrame) {
  // The luma plane is copied as it is, then the interleaved chroma pairs are split: first bytes go
  // straight to the output, second bytes wait in cr and follow as the last plane. For 4x2 the luma
  // is bytes 0 to 7, then 8 and 10 form one plane and 9 and 11 the other.
  const std::vector<uint8_t> nv12 = vrxtest::PatternNV12(w, h, uFrame);
  std::vector<uint8_t> out(nv12.begin(), nv12.begin() + w * h);
  std::vector<uint8_t> cr;
  // One chroma pair serves four pixels, so width and height must both be even.
  for (int i = 0; i < w * h / 4; ++i) {
    out.push_back(nv12[static_cast<size_t>(w * h + 2 * i)]);
    cr.push_back(nv12[static_cast<size_t>(w * h + 2 * i + 1)]);
  }
  out.insert(out.end(), cr.begin(), cr.end());
  return out;
}

vrxtest::SJpegInfo CheckJpeg(const vrxtest::TempDir& dir, const int8_t* pJpeg, int32_t iBytes) {
  const std::string sPath = dir.File("picture.jpg");
  vrxtest::WriteFile(sPath, std::string(reinterpret_cast<const char*>(pJpeg), static_cast<size_t>(iBytes)));
  return vrxtest::CheckJpeg(sPath);
}

TEST(ImageEncoderCodec, PlanarAndSemiPlanarPicturesGiveJpegsAtTheirSize) {
  vrxtest::TempDir dir;
  // Made once at the largest size; the cases then change size and layout on the same codec, which
  // must take each new setting.
  CImageCodec codec(640, 480);
  ASSERT_NE(codec.Handle(), nullptr);
  struct SCase {
    int32_t w, h, iChroma;
  };
  const SCase kCases[] = {{352, 288, XDM_YUV_420P}, {640, 480, XDM_YUV_420P}, {320, 240, XDM_YUV_420SP}};
  for (const SCase& c : kCases) {
    ASSERT_EQ(codec.SetSize(c.w, c.h, c.iChroma), XDM_EOK);
    // The picture's layout has to match the chroma format just set, because Encode cuts it into
    // planes by the codec's sizes.
    std::vector<uint8_t> pic = c.iChroma == XDM_YUV_420P ? PatternI420(c.w, c.h, 5) : vrxtest::PatternNV12(c.w, c.h, 5);
    // Two bytes a pixel is more than the raw picture's one and a half, which leaves ample room for
    // the JPEG.
    std::vector<int8_t> out(static_cast<size_t>(c.w * c.h * 2));
    IMGENC1_OutArgs outArgs;
    ASSERT_EQ(codec.Encode(pic, out.data(), static_cast<int32_t>(out.size()), &outArgs), XDM_EOK);
    const vrxtest::SJpegInfo info = CheckJpeg(dir, out.data(), outArgs.bytesGenerated);
    EXPECT_TRUE(info.bOk) << info.sText;
    EXPECT_EQ(info.iWidth, c.w) << info.sText;
    EXPECT_EQ(info.iHeight, c.h) << info.sText;
  }
}

TEST(ImageEncoderCodec, JpegThatDoesNotFitFailsWithoutWriting) {
  CImageCodec codec(352, 288);
  ASSERT_EQ(codec.SetSize(352, 288, XDM_YUV_420P), XDM_EOK);
  std::vector<uint8_t> pic = PatternI420(352, 288, 1);
  // The codec is told of 512 bytes out of 8192. The known fill shows a write past the limit as
  // well as a partial JPEG within it.
  std::vector<int8_t> guarded(8192, 0x33);
  IMGENC1_OutArgs outArgs;
  EXPECT_EQ(codec.Encode(pic, guarded.data(), 512, &outArgs), XDM_EFAIL);
  // The error field is signed and may carry other bits, so it is cast and only this flag is
  // compared.
  EXPECT_EQ(static_cast<uint32_t>(outArgs.extendedError) & XDM_OUTBUFTOOSMALL, XDM_OUTBUFTOOSMALL);
  for (int8_t by : guarded) ASSERT_EQ(by, 0x33);
}

TEST(ImageEncoderCodec, RefusesSizesBeyondTheMaximumsAndShortPlanes) {
  CImageCodec codec(352, 288);
  ASSERT_NE(codec.Handle(), nullptr);
  EXPECT_EQ(codec.SetSize(704, 576, XDM_YUV_420P), XDM_EFAIL);
  // With 4:2:0 chroma two pixels share a sample across, so an odd width is refused even though it
  // is within the maximum.
  EXPECT_EQ(codec.SetSize(351, 288, XDM_YUV_420P), XDM_EFAIL);
  IMGENC1_DynamicParams dyn = {sizeof(IMGENC1_DynamicParams), 0, XDM_YUV_420P, 288, 352, 0, 0, 0};
  EXPECT_EQ(IMGENC1_control(codec.Handle(), XDM_SETPARAMS, &dyn, nullptr), XDM_EFAIL);  // quality 0
  // A valid setting must still be taken after the refusals, and it leaves the short picture as the
  // only cause of the failure below.
  ASSERT_EQ(codec.SetSize(352, 288, XDM_YUV_420P), XDM_EOK);
  std::vector<uint8_t> pic = PatternI420(352, 288, 1);
  // The planes need 352 * 288 * 3 / 2 = 152064 bytes and the picture now has 152063, so Encode's
  // own size check returns XDM_EFAIL.
  pic.resize(352 * 288 * 3 / 2 - 1);  // the Cr plane one byte short
  std::vector<int8_t> out(352 * 288 * 2);
  IMGENC1_OutArgs outArgs;
  EXPECT_EQ(codec.Encode(pic, out.data(), static_cast<int32_t>(out.size()), &outArgs), XDM_EFAIL);
  // These parameters are valid, so the null result comes from the codec name, which this engine
  // doesn't offer as an image encoder.
  IMGENC1_Params params = {sizeof(IMGENC1_Params), 288, 352, 0, 1, XDM_YUV_420P};
  EXPECT_EQ(IMGENC1_create(codec.Engine(), "h264enc", &params), nullptr);
}

}  // namespace
