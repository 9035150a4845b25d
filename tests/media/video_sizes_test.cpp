// The pipeline over the capture stand-in at every size the encoder can be
// asked for or can shrink to from a low bit rate: the stream decodes in
// ffmpeg at the size the encoder chose, and every checked picture carries a
// readable frame number and matches the stand-in's pattern of that number,
// drawn at the captured size and scaled to the encoded size by ffmpeg's own
// scaler. A black or stale picture fails both checks. The channels of the
// 2- and 4-input multiplexers go through the same pipeline and are held to
// the multiplexer's own pattern of their input, taken line by line and
// sample by sample as the demultiplexer takes it.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/VideoCapture.h"
#include "platform/StandInPicture.h"
#include "platform/V4L2StandIn.h"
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

constexpr int PICTURES = 6;

// Streams channel iChannel of the rig until the encoder gave PICTURES
// pictures (a refused resize ends the wait at once) and writes the stream
// to sPath; *piDropped: the pictures the capture dropped after line jumps.
void StreamToFile(testmedia::CVideoStreamRig& rig, int iChannel, const std::string& sPath, int* piDropped) {
  rig.m_streams.m_map.SetStream(iChannel, 1, 0);
  ASSERT_TRUE(rig.Prepare());
  rig.m_pStream->StartStreaming();
  const CStickyPtr<CVideoEncode> pEncode = rig.m_pStream->GetEncoder();
  ASSERT_TRUE(pEncode);
  ASSERT_TRUE(vrxtest::WaitUntil(
      [&] { return CountPictures(rig.m_media.Local()) >= PICTURES || pEncode->GetResizeFailures() > 0; }, 240));
  ASSERT_EQ(pEncode->GetResizeFailures(), 0);
  const CStickyPtr<CVideoCapture> pCapture = rig.m_pStream->GetCapture();
  ASSERT_TRUE(pCapture);
  *piDropped = pCapture->GetPartialFramesRemoved();
  rig.CloseAndWait();
  const std::vector<uint8_t> vBytes = testmedia::Concatenate(rig.m_media.Local());
  ASSERT_TRUE(vrxtest::WriteFile(sPath, std::string(vBytes.begin(), vBytes.end())));
}

struct SSizeCase {
  plat::EV4L2StandInKind eKind;
  int iWidth, iHeight, iBitrate;  // as asked of the channel
  int iCaptureWidth, iCaptureHeight;  // the sensor size the capture takes
  int iEncodedWidth, iEncodedHeight;  // what the encoder chooses
  int iPictureWidth, iPictureHeight;  // the capture halved to fit it (rows below stay black)
  bool bHD = false;  // a board with the HD capacity (the decoder then offers the HD sizes too)
};

std::string Describe(const SSizeCase& c) {
  return std::to_string(c.iWidth) + "x" + std::to_string(c.iHeight) + " at " + std::to_string(c.iBitrate) + " bit/s";
}

// Runs the sensor pipeline for a few pictures and checks them.
void CheckSize(const SSizeCase& c) {
  SCOPED_TRACE(Describe(c));
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  testmedia::CVideoStreamRig rig(c.iWidth, c.iHeight, 25, c.iBitrate, c.eKind);
  rig.m_standIn.SetSignalStandard(0, 0xFF);  // a PAL camera on the decoder's input
  rig.m_host.m_bHD = c.bHD;
  const std::string sPath = dir.File("x.h264");
  int iDropped = 0;
  ASSERT_NO_FATAL_FAILURE(StreamToFile(rig, 0, sPath, &iDropped));

  const vrxtest::SProbedStream probed = vrxtest::CountFrames(sPath);
  ASSERT_EQ(probed.iWidth, c.iEncodedWidth);
  ASSERT_EQ(probed.iHeight, c.iEncodedHeight);
  ASSERT_GE(probed.iFrames, PICTURES);
  EXPECT_TRUE(vrxtest::DecodesCleanly(sPath, 25));

  vrxtest::SPatternGeometry geometry;
  geometry.iCaptureWidth = c.iCaptureWidth;
  geometry.iCaptureHeight = c.iCaptureHeight;
  geometry.iEncodedWidth = c.iEncodedWidth;
  geometry.iEncodedHeight = c.iEncodedHeight;
  geometry.iPictureWidth = c.iPictureWidth;
  geometry.iPictureHeight = c.iPictureHeight;
  geometry.bFullQuality = c.iBitrate >= 1000000;
  vrxtest::CheckPatternPictures(dir, sPath, geometry);
}

// The sensor's own sizes, the sizes below them the encoder reaches by
// halving, and the sizes a low bit rate shrinks 720p to.
const SSizeCase kSensorCases[] = {
    {plat::EV4L2StandInKind::SENSOR, 640, 480, 1000000, 640, 480, 640, 480, 640, 480},
    {plat::EV4L2StandInKind::SENSOR, 1280, 720, 2000000, 1280, 720, 1280, 720, 1280, 720},
    {plat::EV4L2StandInKind::SENSOR, 320, 240, 500000, 640, 480, 320, 240, 320, 240},
    {plat::EV4L2StandInKind::SENSOR, 352, 288, 500000, 640, 480, 320, 240, 320, 240},
    {plat::EV4L2StandInKind::SENSOR, 176, 144, 300000, 640, 480, 160, 128, 160, 120},
    {plat::EV4L2StandInKind::SENSOR, 640, 360, 1000000, 640, 480, 640, 240, 640, 240},
    {plat::EV4L2StandInKind::SENSOR, 704, 576, 1500000, 1280, 720, 640, 368, 640, 360},
    {plat::EV4L2StandInKind::SENSOR, 1280, 720, 200000, 1280, 720, 640, 368, 640, 360},
    {plat::EV4L2StandInKind::SENSOR, 1920, 1088, 4000000, 1920, 1088, 1920, 1088, 1920, 1088},
};

// The analogue decoder's PAL frame (both fields woven) and the other sizes
// the capture publishes for a device without sizes of its own, which the
// decoder itself scales to.
constexpr plat::EV4L2StandInKind kDecoder = plat::EV4L2StandInKind::ANALOGUE_DECODER;
const SSizeCase kDecoderCases[] = {
    {kDecoder, 704, 576, 1500000, 704, 576, 704, 576, 704, 576},
    {kDecoder, 704, 288, 1000000, 704, 288, 704, 288, 704, 288},
    {kDecoder, 640, 480, 1500000, 640, 480, 640, 480, 640, 480},
    {kDecoder, 640, 240, 1000000, 640, 240, 640, 240, 640, 240},
    {kDecoder, 352, 288, 1000000, 352, 288, 352, 288, 352, 288},
    {kDecoder, 320, 240, 1000000, 320, 240, 320, 240, 320, 240},
    {kDecoder, 192, 144, 500000, 192, 144, 192, 144, 192, 144},
    {kDecoder, 160, 128, 500000, 160, 128, 160, 128, 160, 128},
    {kDecoder, 176, 144, 300000, 176, 144, 176, 144, 176, 144},
    {kDecoder, 1920, 1088, 4000000, 1920, 1088, 1920, 1088, 1920, 1088, true},
    {kDecoder, 1280, 720, 2000000, 1280, 720, 1280, 720, 1280, 720, true},
    {kDecoder, 960, 544, 2000000, 960, 544, 960, 544, 960, 544, true},
    {kDecoder, 1280, 1024, 3000000, 1280, 1024, 1280, 1024, 1280, 1024, true},
    {kDecoder, 640, 368, 1000000, 640, 368, 640, 368, 640, 368, true},
};

// ---- Multiplexed channels ----

struct SMuxCase {
  int iInputs;
  int iChannel;  // the one input streamed
  int iWidth, iHeight, iBitrate;
};

std::string DescribeMux(const SMuxCase& c) {
  return std::to_string(c.iInputs) + " inputs, channel " + std::to_string(c.iChannel) + " " +
         std::to_string(c.iWidth) + "x" + std::to_string(c.iHeight);
}

// Where a channel's picture comes from in the multiplexer's woven PAL
// frame of its input: every d-th sample of a line, and both fields (480 rows
// and more), or field 0 only, every line or (below 240 rows) every second.
struct SMuxGeometry {
  int iStep;       // pattern columns per picture column
  int iRowStep;    // pattern rows per picture row
  int iDrawnWidth, iDrawnHeight;  // the whole woven frame in picture samples
  int iShownWidth, iShownHeight;  // what of it the picture holds
};

SMuxGeometry MuxGeometry(int iWidth, int iHeight) {
  SMuxGeometry g;
  g.iStep = iWidth >= 640 ? 1 : (iWidth < 320 ? 4 : 2);
  g.iRowStep = iHeight >= 480 ? 1 : (iHeight < 240 ? 4 : 2);
  g.iDrawnWidth = plat::STAND_IN_MUX_PICTURE_WIDTH / g.iStep;
  g.iDrawnHeight = 2 * plat::STAND_IN_MUX_FIELD_LINES / g.iRowStep;
  g.iShownWidth = std::min(iWidth, g.iDrawnWidth);
  g.iShownHeight = std::min(iHeight, g.iDrawnHeight);
  return g;
}

// The shown part of the channel's picture of frame uFrame, luma only.
std::vector<uint8_t> MuxPattern(const SMuxGeometry& g, int iInput, uint32_t uFrame) {
  const int W = plat::STAND_IN_MUX_PICTURE_WIDTH, H = 2 * plat::STAND_IN_MUX_FIELD_LINES;
  const std::vector<uint8_t> vFrame = vrxtest::PatternNV12(W, H, uFrame, iInput);
  std::vector<uint8_t> v(static_cast<size_t>(g.iShownWidth * g.iShownHeight));
  for (int y = 0; y < g.iShownHeight; ++y)
    for (int x = 0; x < g.iShownWidth; ++x)
      v[static_cast<size_t>(y * g.iShownWidth + x)] =
          vFrame[static_cast<size_t>(y * g.iRowStep * W + x * g.iStep)];
  return v;
}

void CheckMuxedChannel(const SMuxCase& c) {
  SCOPED_TRACE(DescribeMux(c));
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  testmedia::CVideoStreamRig rig(c.iWidth, c.iHeight, 25, c.iBitrate, plat::EV4L2StandInKind::MULTIPLEXER,
                                 c.iInputs, c.iChannel);
  const std::string sPath = dir.File("x.h264");
  int iDropped = 0;
  ASSERT_NO_FATAL_FAILURE(StreamToFile(rig, c.iChannel, sPath, &iDropped));
  EXPECT_EQ(iDropped, 0) << "no line jump dropped a picture";

  const vrxtest::SProbedStream probed = vrxtest::CountFrames(sPath);
  ASSERT_EQ(probed.iWidth, c.iWidth);
  ASSERT_EQ(probed.iHeight, c.iHeight);
  ASSERT_GE(probed.iFrames, PICTURES);
  EXPECT_TRUE(vrxtest::DecodesCleanly(sPath, 25));

  const SMuxGeometry g = MuxGeometry(c.iWidth, c.iHeight);
  const std::vector<std::vector<uint8_t>> vDecoded = vrxtest::DecodeLuma(sPath, c.iWidth, c.iHeight);
  ASSERT_GE(vDecoded.size(), 3u);
  std::vector<uint32_t> vNumbers;
  for (size_t k : {size_t{0}, vDecoded.size() / 2, vDecoded.size() - 1}) {
    SCOPED_TRACE("picture " + std::to_string(k));
    const std::vector<uint8_t>& vPicture = vDecoded[k];
    const vrxtest::SStandInCode code =
        vrxtest::ReadStandInCode(vPicture.data(), g.iDrawnWidth, g.iDrawnHeight, c.iWidth, 1, g.iShownWidth);
    ASSERT_TRUE(code.bValid) << "no frame number";
    EXPECT_EQ(code.iInput, c.iChannel) << "the picture of another input";
    vNumbers.push_back(code.uFrame);
    std::vector<uint8_t> vShown(static_cast<size_t>(g.iShownWidth * g.iShownHeight));
    for (int y = 0; y < g.iShownHeight; ++y)
      std::copy_n(vPicture.begin() + static_cast<ptrdiff_t>(y) * c.iWidth, g.iShownWidth,
                  vShown.begin() + static_cast<ptrdiff_t>(y) * g.iShownWidth);
    const std::vector<uint8_t> vOwn = MuxPattern(g, c.iChannel, code.uFrame);
    const std::vector<uint8_t> vLater = MuxPattern(g, c.iChannel, code.uFrame + 5);
    const double dOwn = vrxtest::LumaPsnr(vShown.data(), vOwn.data(), vShown.size());
    const double dLater = vrxtest::LumaPsnr(vShown.data(), vLater.data(), vShown.size());
    // A woven picture read one line in (shifted up a row) measured 20 dB.
    EXPECT_GT(dOwn, 30.0) << "frame " << code.uFrame;
    EXPECT_GT(dOwn, dLater + 3.0) << "frame " << code.uFrame;
  }
  EXPECT_LT(vNumbers.front(), vNumbers.back()) << "the pictures move";
}

// Every size the capture publishes for a device without sizes of its own,
// over both multiplexers and on their last inputs too.
const SMuxCase kMuxCases[] = {
    {4, 0, 704, 576, 1500000}, {4, 3, 704, 288, 1000000}, {4, 2, 640, 480, 1500000}, {4, 1, 352, 288, 1000000},
    {4, 3, 192, 144, 500000},  {2, 1, 640, 240, 1000000}, {2, 0, 320, 240, 1000000}, {2, 1, 160, 128, 500000},
    {2, 1, 704, 480, 1500000},
};

class MuxedVideoSizes : public ::testing::TestWithParam<SMuxCase> {};

TEST_P(MuxedVideoSizes, EveryChannelSizeShowsItsInputsMovingPattern) { CheckMuxedChannel(GetParam()); }

std::string MuxCaseName(const ::testing::TestParamInfo<SMuxCase>& info) {
  const SMuxCase& c = info.param;
  return std::to_string(c.iInputs) + "in_ch" + std::to_string(c.iChannel) + "_" + std::to_string(c.iWidth) + "x" +
         std::to_string(c.iHeight);
}

INSTANTIATE_TEST_SUITE_P(Multiplexer, MuxedVideoSizes, ::testing::ValuesIn(kMuxCases), MuxCaseName);

class VideoSizes : public ::testing::TestWithParam<SSizeCase> {};

TEST_P(VideoSizes, EveryEncodedSizeShowsTheMovingPattern) { CheckSize(GetParam()); }

std::string CaseName(const ::testing::TestParamInfo<SSizeCase>& info) {
  const SSizeCase& c = info.param;
  return std::to_string(c.iWidth) + "x" + std::to_string(c.iHeight) + "_" + std::to_string(c.iBitrate / 1000) + "k";
}

INSTANTIATE_TEST_SUITE_P(Sensor, VideoSizes, ::testing::ValuesIn(kSensorCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Decoder, VideoSizes, ::testing::ValuesIn(kDecoderCases), CaseName);

}  // namespace
