// Two "Transcode" contexts decoding at once into one frames processor, which
// they must reach one at a time, through start, stop, a start again and the
// end of the decode object while a stream is still being fed.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "media/VideoDecode.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/ffmpeg_streams.h"
#include "support/media/video_decode_fakes.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

TEST(VideoDecodeThreadsTest, ContextsReachTheProcessorOneAtATimeThroughStopsRestartsAndTheEnd) {
  vrxtest::CScopedTestLogger logger(IBaseLogger::Error);
  vrxtest::TempDir dir;
  vrxtest::SH264StreamSpec spec;
  spec.iWidth = 320;
  spec.iHeight = 240;
  spec.iSeconds = 1;
  spec.bThreeByteStartCodes = true;
  const std::string sStream = vrxtest::ReadFile(vrxtest::MakeH264Stream(dir.Path(), spec));
  ASSERT_FALSE(sStream.empty());
  vrxtest::CDecodeDevice device({SPA_TRANSCODE, SPA_TRANSCODE});
  CCodecEngine engine;
  vrxtest::CFrameRecorder processor;
  {
    CVideoDecode decode;
    decode.Init(2, &device);
    decode.SetCodecEngine(&engine);
    decode.SetFramesProcessor(&processor);
    auto feed = [&](int iChannel) {
      for (size_t u = 0; u < sStream.size(); u += 1000)
        decode.HandleSoftwareStreamH264VideoData(iChannel, reinterpret_cast<const uint8_t*>(sStream.data() + u),
                                                 static_cast<int>(std::min<size_t>(1000, sStream.size() - u)));
    };
    for (int iRun = 0; iRun < 2; ++iRun) {
      decode.Start();
      std::thread t0(feed, 0), t1(feed, 1);
      t0.join();
      t1.join();
      decode.Stop();
    }
    decode.Start();
    std::thread t0(feed, 0);
    t0.join();
    // The decode object ends with the thread still reading.
  }
  EXPECT_FALSE(processor.m_bOverlapped.load());
  EXPECT_EQ(processor.m_iBadFrames.load(), 0);
  EXPECT_GE(processor.Count(), 4 * 20);
}

}  // namespace
