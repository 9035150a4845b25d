// The pipeline over the capture stand-in at every size the encoder can be
// asked for or can shrink to from a low bit rate: the stream decodes in
// ffmpeg at the size the encoder chose, and every checked picture carries a
// readable frame number and matches the stand-in's pattern of that number,
// drawn at the captured size and scaled to the encoded size by ffmpeg's own
// scaler. A black or stale picture fails both checks.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/StandInPicture.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/encoded_video_check.h"
#include "support/media/video_stream_rig.h"
#include "support/platform/stand_in_pattern.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::SSeenPacket;

int CountPictures(const std::vector<SSeenPacket>& v) {
  int iCount = 0;
  for (const SSeenPacket& seen : v)
    if ((seen.record.dwFlags & MPF_PARAMETER_SETS) == 0) ++iCount;
  return iCount;
}

struct SSizeCase {
  int iWidth, iHeight, iBitrate;  // as asked of the channel
  int iCaptureWidth, iCaptureHeight;  // the sensor size the capture takes
  int iEncodedWidth, iEncodedHeight;  // what the encoder chooses
  int iPictureWidth, iPictureHeight;  // the capture halved to fit it (rows below stay black)
};

std::string Describe(const SSizeCase& c) {
  return std::to_string(c.iWidth) + "x" + std::to_string(c.iHeight) + " at " + std::to_string(c.iBitrate) + " bit/s";
}

// Luma planes of the pattern for these frame numbers at the capture size,
// scaled by ffmpeg to the encoded size.
std::vector<std::vector<uint8_t>> ScaledPatterns(const vrxtest::TempDir& dir, const SSizeCase& c,
                                                 const std::vector<uint32_t>& vNumbers) {
  std::string sRaw;
  for (uint32_t uFrame : vNumbers) {
    const std::vector<uint8_t> v = vrxtest::PatternNV12(c.iCaptureWidth, c.iCaptureHeight, uFrame);
    sRaw.append(reinterpret_cast<const char*>(v.data()), static_cast<size_t>(c.iCaptureWidth * c.iCaptureHeight));
  }
  const std::string sIn = dir.File("pattern.y");
  const std::string sOut = dir.File("pattern_scaled.y");
  EXPECT_TRUE(vrxtest::WriteFile(sIn, sRaw));
  const std::string sSize = std::to_string(c.iCaptureWidth) + "x" + std::to_string(c.iCaptureHeight);
  const std::string sScale = "scale=" + std::to_string(c.iPictureWidth) + ":" + std::to_string(c.iPictureHeight) +
                             ":flags=area";
  std::vector<std::vector<uint8_t>> vPlanes;
  if (vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "gray", "-s",
                        sSize, "-i", sIn, "-vf", sScale, "-f", "rawvideo", "-pix_fmt", "gray", "-y", sOut}) != 0) {
    ADD_FAILURE() << "ffmpeg could not scale the pattern";
    return vPlanes;
  }
  const std::string sData = vrxtest::ReadFile(sOut);
  const size_t uPlane = static_cast<size_t>(c.iPictureWidth * c.iPictureHeight);
  for (size_t at = 0; at + uPlane <= sData.size(); at += uPlane)
    vPlanes.emplace_back(sData.begin() + static_cast<ptrdiff_t>(at), sData.begin() + static_cast<ptrdiff_t>(at + uPlane));
  return vPlanes;
}

// Runs the sensor pipeline for a few pictures and checks them.
void CheckSize(const SSizeCase& c) {
  SCOPED_TRACE(Describe(c));
  constexpr int PICTURES = 6;
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  testmedia::CVideoStreamRig rig(c.iWidth, c.iHeight, 25, c.iBitrate);
  rig.m_streams.m_map.SetStream(0, 1, 0);
  ASSERT_TRUE(rig.Prepare());
  rig.m_pStream->StartStreaming();
  const CStickyPtr<CVideoEncode> pEncode = rig.m_pStream->GetEncoder();
  ASSERT_TRUE(pEncode);
  // A refused resize ends the wait at once.
  ASSERT_TRUE(vrxtest::WaitUntil(
      [&] { return CountPictures(rig.m_media.Local()) >= PICTURES || pEncode->GetResizeFailures() > 0; }, 240));
  ASSERT_EQ(pEncode->GetResizeFailures(), 0);
  rig.CloseAndWait();
  const std::vector<uint8_t> vBytes = testmedia::Concatenate(rig.m_media.Local());
  const std::string sPath = dir.File("x.h264");
  std::ofstream(sPath, std::ios::binary).write(reinterpret_cast<const char*>(vBytes.data()),
                                                static_cast<std::streamsize>(vBytes.size()));

  const vrxtest::SProbedStream probed = vrxtest::CountFrames(sPath);
  ASSERT_EQ(probed.iWidth, c.iEncodedWidth);
  ASSERT_EQ(probed.iHeight, c.iEncodedHeight);
  ASSERT_GE(probed.iFrames, PICTURES);
  EXPECT_TRUE(vrxtest::DecodesCleanly(sPath, 25));

  const std::vector<std::vector<uint8_t>> vDecoded = vrxtest::DecodeLuma(sPath, c.iEncodedWidth, c.iEncodedHeight);
  ASSERT_GE(vDecoded.size(), static_cast<size_t>(PICTURES));
  // The first picture, one in the middle and the last.
  const std::vector<size_t> vChecked = {0, vDecoded.size() / 2, vDecoded.size() - 1};
  std::vector<uint32_t> vNumbers;
  for (size_t k : vChecked) {
    const vrxtest::SStandInCode code =
        vrxtest::ReadStandInCode(vDecoded[k].data(), c.iEncodedWidth, c.iEncodedHeight, c.iEncodedWidth);
    ASSERT_TRUE(code.bValid) << "picture " << k << " carries no frame number";
    vNumbers.push_back(code.uFrame);
  }
  EXPECT_LT(vNumbers.front(), vNumbers.back()) << "the pictures move";
  // The patterns of those frames and of frames five later (the stripes
  // move every frame), all scaled in one run.
  std::vector<uint32_t> vDrawn = vNumbers;
  for (uint32_t u : vNumbers) vDrawn.push_back(u + 5);
  const std::vector<std::vector<uint8_t>> vPatterns = ScaledPatterns(dir, c, vDrawn);
  ASSERT_EQ(vPatterns.size(), vDrawn.size());
  // The copy device halves by taking every second sample where ffmpeg's
  // scaler averages, and a low bit rate blurs: a halved or starved picture
  // of the right frame stays above 20 dB, a black one falls to 10 dB. So a
  // picture must also match its own frame clearly better than another.
  const bool bExact = c.iPictureWidth == c.iCaptureWidth && c.iPictureHeight == c.iCaptureHeight &&
                      c.iBitrate >= 1000000;
  for (size_t i = 0; i < vChecked.size(); ++i) {
    // The picture's own rows and columns, where the encoded frame holds it.
    std::vector<uint8_t> vShown(vPatterns[i].size());
    for (int y = 0; y < c.iPictureHeight; ++y)
      std::copy_n(vDecoded[vChecked[i]].begin() + static_cast<ptrdiff_t>(y) * c.iEncodedWidth, c.iPictureWidth,
                  vShown.begin() + static_cast<ptrdiff_t>(y) * c.iPictureWidth);
    const double dOwn = vrxtest::LumaPsnr(vShown.data(), vPatterns[i].data(), vShown.size());
    const double dOther = vrxtest::LumaPsnr(vShown.data(), vPatterns[i + vChecked.size()].data(), vShown.size());
    SCOPED_TRACE("picture " + std::to_string(vChecked[i]) + " (frame " + std::to_string(vNumbers[i]) + ")");
    EXPECT_GT(dOwn, bExact ? 30.0 : 20.0);
    EXPECT_GT(dOwn, dOther + 3.0);
  }
}

// The sensor's own sizes, the sizes below them the encoder reaches by
// halving, and the sizes a low bit rate shrinks 720p to.
const SSizeCase kSensorCases[] = {
    {640, 480, 1000000, 640, 480, 640, 480, 640, 480},
    {1280, 720, 2000000, 1280, 720, 1280, 720, 1280, 720},
    {320, 240, 500000, 640, 480, 320, 240, 320, 240},
    {352, 288, 500000, 640, 480, 320, 240, 320, 240},
    {176, 144, 300000, 640, 480, 160, 128, 160, 120},
    {640, 360, 1000000, 640, 480, 640, 240, 640, 240},
    {704, 576, 1500000, 1280, 720, 640, 368, 640, 360},
    {1280, 720, 200000, 1280, 720, 640, 368, 640, 360},
    {1920, 1088, 4000000, 1920, 1088, 1920, 1088, 1920, 1088},
};

class VideoSizes : public ::testing::TestWithParam<SSizeCase> {};

TEST_P(VideoSizes, EveryEncodedSizeShowsTheMovingPattern) { CheckSize(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Sensor, VideoSizes, ::testing::ValuesIn(kSensorCases),
                         [](const ::testing::TestParamInfo<SSizeCase>& info) {
                           const SSizeCase& c = info.param;
                           return std::to_string(c.iWidth) + "x" + std::to_string(c.iHeight) + "_" +
                                  std::to_string(c.iBitrate / 1000) + "k";
                         });

}  // namespace
