// The pipeline end to end over the capture stand-in: 720p at 25 frames per
// second and 2 Mbit/s for 250 frames, the packets taken from the media
// writer's queues and checked by ffprobe and ffmpeg: every frame counted at
// that size and rate, the first a key frame, the stream decodable without
// error, the pictures' frame numbers rising strictly and close to the
// stand-in's pattern of the same numbers, the bit rate near its target; and
// with the periodic IDR control on, key frames every 30 frames.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/StandInPicture.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/encoded_video_check.h"
#include "support/media/ffmpeg_streams.h"
#include "support/media/video_stream_rig.h"
#include "support/platform/stand_in_pattern.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::SSeenPacket;

// The packets of the first iFrames frames (a frame is one slice unit; the
// parameter sets before a key frame belong to it).
std::vector<SSeenPacket> FirstFrames(const std::vector<SSeenPacket>& v, int iFrames) {
  std::vector<SSeenPacket> vOut;
  int iCount = 0;
  for (const SSeenPacket& seen : v) {
    if (iCount == iFrames) break;
    vOut.push_back(seen);
    if ((seen.record.dwFlags & MPF_PARAMETER_SETS) == 0) ++iCount;
  }
  return vOut;
}

int CountFrames(const std::vector<SSeenPacket>& v) {
  int iCount = 0;
  for (const SSeenPacket& seen : v)
    if ((seen.record.dwFlags & MPF_PARAMETER_SETS) == 0) ++iCount;
  return iCount;
}

std::string WriteStream(const vrxtest::TempDir& dir, const std::vector<SSeenPacket>& v) {
  const std::string sPath = dir.File("x.h264");
  const std::vector<uint8_t> vBytes = testmedia::Concatenate(v);
  std::ofstream(sPath, std::ios::binary).write(reinterpret_cast<const char*>(vBytes.data()),
                                                static_cast<std::streamsize>(vBytes.size()));
  return sPath;
}

std::vector<uint8_t> ReadAll(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the pipeline until the local queue has delivered iFrames frames.
std::vector<SSeenPacket> Record(testmedia::CVideoStreamRig& rig, int iFrames) {
  rig.m_streams.m_map.SetStream(0, 1, 0);
  EXPECT_TRUE(rig.Prepare());
  rig.m_pStream->StartStreaming();
  // Counted where they are recorded, not copied out while the run goes on.
  EXPECT_TRUE(rig.m_media.m_hub.WaitForLocal(
      [&](const std::vector<SSeenPacket>& vAll) {
        int iCount = 0;
        for (const SSeenPacket& seen : vAll)
          if (seen.record.eChannelType == SCT_VIDEO && (seen.record.dwFlags & MPF_PARAMETER_SETS) == 0) ++iCount;
        return iCount >= iFrames;
      },
      240));
  rig.CloseAndWait();
  return FirstFrames(rig.m_media.Local(), iFrames);
}

TEST(VideoPipeline, A720pRunDecodesAtItsSizeRateAndBitRateAndMatchesThePattern) {
  constexpr int W = 1280, H = 720, FRAMES = 250, RATE = 25, BITRATE = 2000000;
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  testmedia::CVideoStreamRig rig(W, H, RATE, BITRATE);
  const std::vector<SSeenPacket> vPackets = Record(rig, FRAMES);
  ASSERT_EQ(CountFrames(vPackets), FRAMES);
  const std::string sPath = WriteStream(dir, vPackets);

  std::string sOut;
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFPROBE_PATH, "-v", "error", "-count_frames", "-select_streams", "v:0",
                              "-show_entries", "stream=width,height,r_frame_rate,nb_read_frames", "-of", "csv=p=0",
                              sPath},
                             &sOut),
            0);
  EXPECT_EQ(sOut.substr(0, sOut.find('\n')), "1280,720,25/1,250");
  const std::vector<vrxtest::SStreamPiece> vUnits = vrxtest::ProbeStreamPackets(sPath);
  ASSERT_EQ(vUnits.size(), static_cast<size_t>(FRAMES));
  EXPECT_TRUE(vUnits[0].bKey);
  EXPECT_EQ(vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-xerror", "-i", sPath, "-f", "null",
                              "-"}),
            0);

  // The bit rate over the run's 10 seconds, all bytes counted.
  const double dBitrate = static_cast<double>(testmedia::Concatenate(vPackets).size()) * 8.0 / (FRAMES / double(RATE));
  EXPECT_NEAR(dBitrate, BITRATE, 0.15 * BITRATE);

  // Frame numbers from every picture (small luma copies read the code band).
  constexpr int SW = 352, SH = 198;
  const std::string sSmall = dir.File("small.y");
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-i", sPath, "-vf",
                              "extractplanes=y,scale=352:198:flags=neighbor", "-f", "rawvideo", "-pix_fmt", "gray",
                              "-y", sSmall}),
            0);
  const std::vector<uint8_t> vSmall = ReadAll(sSmall);
  ASSERT_EQ(vSmall.size(), static_cast<size_t>(SW * SH * FRAMES));
  std::vector<uint32_t> vNumbers;
  for (int f = 0; f < FRAMES; ++f) {
    const vrxtest::SStandInCode code = vrxtest::ReadStandInCode(&vSmall[static_cast<size_t>(f) * SW * SH], SW, SH, SW);
    ASSERT_TRUE(code.bValid) << "frame " << f;
    if (!vNumbers.empty()) {
      EXPECT_GT(code.uFrame, vNumbers.back()) << "frame " << f;
    }
    vNumbers.push_back(code.uFrame);
  }

  // Every 25th picture at full size against the pattern of its number.
  const std::string sFull = dir.File("full.y");
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-i", sPath, "-vf",
                              "select=not(mod(n\\,25)),extractplanes=y", "-vsync", "0", "-f", "rawvideo", "-pix_fmt",
                              "gray", "-y", sFull}),
            0);
  const std::vector<uint8_t> vFull = ReadAll(sFull);
  ASSERT_EQ(vFull.size(), static_cast<size_t>(W * H * FRAMES / 25));
  std::vector<uint8_t> vPattern(plat::StandInFrameSize(V4L2_PIX_FMT_NV12, W, H));
  for (int k = 0; k < FRAMES / 25; ++k) {
    ASSERT_TRUE(plat::DrawPatternFrame(V4L2_PIX_FMT_NV12, W, H, vNumbers[static_cast<size_t>(k) * 25], 0,
                                       plat::SStandInLight(), vPattern.data(), vPattern.size()));
    double dSquares = 0;
    for (int i = 0; i < W * H; ++i) {
      const double d = double(vFull[static_cast<size_t>(k) * W * H + static_cast<size_t>(i)]) - vPattern[static_cast<size_t>(i)];
      dSquares += d * d;
    }
    const double dPsnr = 10.0 * std::log10(255.0 * 255.0 / (dSquares / (W * H) + 1e-9));
    EXPECT_GT(dPsnr, 30.0) << "picture " << k * 25;
  }
}

TEST(VideoPipeline, WithPeriodicIdrKeyFramesFallEveryThirtyFrames) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  testmedia::CVideoStreamRig rig(320, 240, 25, 300000);
  rig.m_host.Change(0, [](testmedia::CTestEncodeHost::SChannel& c) { c.awsForceIDR[1] = L"True"; });
  const std::vector<SSeenPacket> vPackets = Record(rig, 70);
  // Our flags: each key frame unit after its parameter sets.
  std::vector<int> vKeyFrames;
  int iFrame = 0;
  for (const SSeenPacket& seen : vPackets) {
    if (seen.record.dwFlags & MPF_PARAMETER_SETS) continue;
    if (seen.record.dwFlags == MPF_WHOLE_KEY_FRAME_UNIT) vKeyFrames.push_back(iFrame);
    ++iFrame;
  }
  EXPECT_EQ(vKeyFrames, (std::vector<int>{0, 30, 60}));
  // ffprobe agrees.
  const std::string sPath = WriteStream(dir, vPackets);
  const std::vector<vrxtest::SStreamPiece> vUnits = vrxtest::ProbeStreamPackets(sPath);
  std::vector<int> vProbed;
  for (size_t i = 0; i < vUnits.size(); ++i)
    if (vUnits[i].bKey) vProbed.push_back(static_cast<int>(i));
  EXPECT_EQ(vProbed, (std::vector<int>{0, 30, 60}));
  // The pictures are the pattern, halved from the sensor's 640 x 480: each
  // carries its frame number, the numbers rise, and picture 30 is far
  // nearer the pattern of its own number than of one five frames on.
  const std::vector<std::vector<uint8_t>> vLuma = vrxtest::DecodeLuma(sPath, 320, 240);
  ASSERT_EQ(vLuma.size(), 70u);
  uint32_t uPrevious = 0;
  for (size_t f = 0; f < vLuma.size(); ++f) {
    const vrxtest::SStandInCode code = vrxtest::ReadStandInCode(vLuma[f].data(), 320, 240, 320);
    ASSERT_TRUE(code.bValid) << "picture " << f;
    if (f > 0) {
      EXPECT_GT(code.uFrame, uPrevious) << "picture " << f;
    }
    uPrevious = code.uFrame;
  }
  const uint32_t uFrame30 = vrxtest::ReadStandInCode(vLuma[30].data(), 320, 240, 320).uFrame;
  auto HalvedPattern = [](uint32_t uFrame) {
    // Every second sample of every second row, as the copy device halves.
    const std::vector<uint8_t> vFull = vrxtest::PatternNV12(640, 480, uFrame);
    std::vector<uint8_t> v(320 * 240);
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x) v[static_cast<size_t>(y * 320 + x)] = vFull[static_cast<size_t>(2 * y * 640 + 2 * x)];
    return v;
  };
  const double dOwn = vrxtest::LumaPsnr(vLuma[30].data(), HalvedPattern(uFrame30).data(), 320 * 240);
  const double dOther = vrxtest::LumaPsnr(vLuma[30].data(), HalvedPattern(uFrame30 + 5).data(), 320 * 240);
  EXPECT_GT(dOwn, 30.0);
  EXPECT_GT(dOwn, dOther + 3.0);
}

}  // namespace
