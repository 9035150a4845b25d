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
  plat::EV4L2StandInKind eKind;
  int iWidth, iHeight, iBitrate;  // as asked of the channel
  int iCaptureWidth, iCaptureHeight;  // the sensor size the capture takes
  int iEncodedWidth, iEncodedHeight;  // what the encoder chooses
  int iPictureWidth, iPictureHeight;  // the capture halved to fit it (rows below stay black)
};

std::string Describe(const SSizeCase& c) {
  return std::to_string(c.iWidth) + "x" + std::to_string(c.iHeight) + " at " + std::to_string(c.iBitrate) + " bit/s";
}

// Runs the sensor pipeline for a few pictures and checks them.
void CheckSize(const SSizeCase& c) {
  SCOPED_TRACE(Describe(c));
  constexpr int PICTURES = 6;
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  testmedia::CVideoStreamRig rig(c.iWidth, c.iHeight, 25, c.iBitrate, c.eKind);
  rig.m_standIn.SetSignalStandard(0, 0xFF);  // a PAL camera on the decoder's input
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

// The analogue decoder's PAL frame (both fields woven) and the smaller
// sizes, which the decoder itself scales to.
const SSizeCase kDecoderCases[] = {
    {plat::EV4L2StandInKind::ANALOGUE_DECODER, 704, 576, 1500000, 704, 576, 704, 576, 704, 576},
    {plat::EV4L2StandInKind::ANALOGUE_DECODER, 352, 288, 1000000, 352, 288, 352, 288, 352, 288},
    {plat::EV4L2StandInKind::ANALOGUE_DECODER, 176, 144, 300000, 176, 144, 176, 144, 176, 144},
};

class VideoSizes : public ::testing::TestWithParam<SSizeCase> {};

TEST_P(VideoSizes, EveryEncodedSizeShowsTheMovingPattern) { CheckSize(GetParam()); }

std::string CaseName(const ::testing::TestParamInfo<SSizeCase>& info) {
  const SSizeCase& c = info.param;
  return std::to_string(c.iWidth) + "x" + std::to_string(c.iHeight) + "_" + std::to_string(c.iBitrate / 1000) + "k";
}

INSTANTIATE_TEST_SUITE_P(Sensor, VideoSizes, ::testing::ValuesIn(kSensorCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Decoder, VideoSizes, ::testing::ValuesIn(kDecoderCases), CaseName);

}  // namespace
