// A "Transcode" channel end to end: an ffmpeg-made 1280x720 H.264 stream
// with 3-byte start codes, handed to the video stream in input-streams mode
// as the receiving thread would, is decoded, told to the device once as the
// channel's new size, and leaves the media writer re-encoded at the unit's
// settings (640x360 at 1 Mbit/s, encoded as 640x368), which ffprobe reads.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/PreciseTimer.h"
#include "media/VideoDecode.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/ffmpeg_streams.h"
#include "support/media/video_decode_fakes.h"
#include "support/media/video_stream_rig.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

int CountFrames(const std::vector<vrxtest::SSeenPacket>& v) {
  int iCount = 0;
  for (const vrxtest::SSeenPacket& seen : v)
    if ((seen.record.dwFlags & MPF_PARAMETER_SETS) == 0) ++iCount;
  return iCount;
}

TEST(VideoTranscodeTest, AnIncomingStreamIsDecodedToldOnceAndReencodedAtTheUnitsSettings) {
  vrxtest::CScopedTestLogger logger(IBaseLogger::Warning);
  vrxtest::TempDir dir;
  vrxtest::SH264StreamSpec spec;
  spec.iWidth = 1280;
  spec.iHeight = 720;
  spec.iSeconds = 2;
  spec.iKeyFrameInterval = 25;
  spec.bThreeByteStartCodes = true;
  const std::string sStream = vrxtest::ReadFile(vrxtest::MakeH264Stream(dir.Path(), spec));
  ASSERT_FALSE(sStream.empty());

  vrxtest::CDecodeDevice device({SPA_TRANSCODE});
  testmedia::CVideoStreamRig rig(640, 360, 25, 1000000);
  rig.m_host.m_bInputStreams = true;
  rig.m_streams.m_map.SetStream(0, 1, 0);
  rig.m_pStream->SetSoftwareInputStreamsMode(1);
  rig.m_pStream->SetDecodeDevice(&device);
  ASSERT_TRUE(rig.Prepare());
  ASSERT_NE(rig.m_pStream->GetDecode(), nullptr);
  rig.m_pStream->StartStreaming();
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    return rig.m_pStream->GetDecode()->GetDecoders().GetContext(0)->IsThreadRunning();
  }));
  // A live source: one picture's bytes every 40 ms (the encoder takes
  // pictures at the channel's rate by the clock), in the receiving thread's
  // pieces.
  const std::vector<vrxtest::SStreamPiece> vUnits = vrxtest::ProbeStreamPackets(dir.File("video_1280x720_25_2s_sl1_sc3.h264"));
  ASSERT_EQ(vUnits.size(), 50u);
  for (const vrxtest::SStreamPiece& unit : vUnits) {
    for (size_t u = 0; u < unit.uSize; u += 1400)
      rig.m_pStream->HandleSoftwareStreamH264VideoData(
          0, reinterpret_cast<const uint8_t*>(sStream.data() + unit.uOffset + u),
          static_cast<int>(std::min<size_t>(1400, unit.uSize - u)));
    mu::SleepMS(40);
  }
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return CountFrames(rig.m_media.Local()) >= 30; }, 60));
  rig.CloseAndWait();

  EXPECT_EQ(device.Calls(), (std::vector<std::string>{"config 1280x720@25", "status 0 0 1280x720", "status 0 1 1280x720",
                                                       "apply"}));
  const std::vector<uint8_t> vBytes = testmedia::Concatenate(rig.m_media.Local());
  const std::string sOut = dir.File("out.h264");
  std::ofstream(sOut, std::ios::binary).write(reinterpret_cast<const char*>(vBytes.data()),
                                              static_cast<std::streamsize>(vBytes.size()));
  std::string sProbe;
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFPROBE_PATH, "-v", "error", "-select_streams", "v:0", "-count_frames",
                              "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", sOut},
                             &sProbe),
            0);
  while (!sProbe.empty() && (sProbe.back() == '\n' || sProbe.back() == '\r')) sProbe.pop_back();
  // The unit encodes whole macroblock rows: 360 lines become 368.
  ASSERT_EQ(sProbe.rfind("h264,640,368,", 0), 0u) << sProbe;
  EXPECT_EQ(std::stoi(sProbe.substr(13)), CountFrames(rig.m_media.Local()));
}

}  // namespace
