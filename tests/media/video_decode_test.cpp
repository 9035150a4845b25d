// The video decoders: only "Transcode" channels decode; an ffmpeg stream
// with 3-byte start codes becomes pictures equal to ffmpeg's, of the
// processor's generation, with the new size told once; bad data resets the
// codec; a full store runs without output; a context started again decodes
// again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "media/VideoDecode.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/ffmpeg_streams.h"
#include "support/media/video_decode_fakes.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CDecodeDevice;
using vrxtest::CFrameRecorder;

// Matches by substring, so a test can name the part of a log line it cares about and ignore
// whatever surrounds it.
bool HasLine(const std::vector<std::string>& v, const std::string& s) {
  for (const std::string& l : v)
    if (l.find(s) != std::string::npos) return true;
  return false;
}

// Returns the path of the stream, not its bytes; callers pass it to ReadFile. The key frame
// interval of 10 puts several key frames into the one-second stream.
std::string MakeStream(const std::string& sFolder, int iWidth, int iHeight, bool bThreeByte = true) {
  vrxtest::SH264StreamSpec spec;
  spec.iWidth = iWidth;
  spec.iHeight = iHeight;
  spec.iSeconds = 1;
  spec.iKeyFrameInterval = 10;
  spec.bThreeByteStartCodes = bThreeByte;
  return vrxtest::MakeH264Stream(sFolder, spec);
}

// Writes the stream in pieces of a receiving thread's size.
void Feed(CVideoDecode& decode, int iChannel, const std::string& sStream) {
  // The cuts ignore the stream's structure, so a start code or a slice may be split between two
  // calls. The last piece is the remainder: 3000 bytes go out as 1400, 1400 and 200.
  for (size_t u = 0; u < sStream.size(); u += 1400)
    decode.HandleSoftwareStreamH264VideoData(iChannel, reinterpret_cast<const uint8_t*>(sStream.data() + u),
                                             static_cast<int>(std::min<size_t>(1400, sStream.size() - u)));
}

TEST(VideoDecodeTest, OnlyTranscodeChannelsDecodeAndOtherChannelsAreRefused) {
  vrxtest::CScopedTestLogger logger;
  CDecodeDevice device({SPA_TRANSCODE, SPA_FORWARD_AS_IS});
  CCodecEngine engine;
  CFrameRecorder processor;
  CVideoDecode decode;
  decode.Init(2, &device);
  decode.SetCodecEngine(&engine);
  decode.SetFramesProcessor(&processor);
  EXPECT_TRUE(decode.GetDecoders().GetContext(0)->IsActive());
  EXPECT_FALSE(decode.GetDecoders().GetContext(1)->IsActive());
  decode.Start();
  EXPECT_FALSE(decode.GetDecoders().GetContext(1)->IsThreadRunning());
  // A start code followed by 0x67, whose low five bits give NAL type 7, a sequence parameter set.
  const uint8_t aData[8] = {0, 0, 1, 0x67, 1, 2, 3, 4};
  // Init was given two channels, so 3 and -1 are out of range and get logged. Channel 1 is in
  // range but inactive: its data must simply produce no picture.
  decode.HandleSoftwareStreamH264VideoData(3, aData, 8);
  decode.HandleSoftwareStreamH264VideoData(-1, aData, 8);
  decode.HandleSoftwareStreamH264VideoData(1, aData, 8);
  EXPECT_TRUE(HasLine(logger.Lines(), "Invalid channel 3 in software stream for video decoding."));
  EXPECT_TRUE(HasLine(logger.Lines(), "Invalid channel -1 in software stream for video decoding."));
  decode.Stop();
  // The test polls for the thread's end after Stop instead of taking it as finished on return.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return !decode.GetDecoders().GetContext(0)->IsThreadRunning(); }));
  EXPECT_EQ(processor.Count(), 0);
}

TEST(VideoDecodeTest, AStreamBecomesFfmpegsPicturesOfTheProcessorsGenerationAndItsSizeIsToldOnce) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  const std::string sPath = MakeStream(dir.Path(), 1280, 720);
  const std::string sStream = vrxtest::ReadFile(sPath);
  const std::string sReference = dir.File("first.nv12");
  // ffmpeg decodes the same file to one raw NV12 picture, 1280 * 720 * 3 / 2 = 1382400 bytes,
  // which serves as the reference for the first decoded picture.
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-nostdin", "-loglevel", "error", "-y", "-i", sPath, "-frames:v", "1",
                              "-pix_fmt", "nv12", "-f", "rawvideo", sReference}),
            0);
  CDecodeDevice device({SPA_TRANSCODE});
  CCodecEngine engine;
  CFrameRecorder processor;
  processor.m_iGeneration = 7;
  processor.m_sFirstPictureNv12 = vrxtest::ReadFile(sReference);
  {
    CVideoDecode decode;
    decode.Init(1, &device);
    decode.SetCodecEngine(&engine);
    decode.SetFramesProcessor(&processor);
    decode.Start();
    Feed(decode, 0, sStream);
    decode.Stop();
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return !decode.GetDecoders().GetContext(0)->IsThreadRunning(); }));
    // Started again, the context decodes the stream once more from an empty ring.
    const int iFirstRun = processor.Count();
    // One second at the 25 pictures a second reported to the device gives about 25; the bound
    // leaves room for one fewer.
    EXPECT_GE(iFirstRun, 24);
    decode.Start();
    Feed(decode, 0, sStream);
    decode.Stop();
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return !decode.GetDecoders().GetContext(0)->IsThreadRunning(); }));
    EXPECT_GE(processor.Count(), iFirstRun + 24);
  }
  EXPECT_TRUE(processor.m_bFirstPictureMatched);
  EXPECT_EQ(processor.m_iBadFrames.load(), 0);
  // The whole list is compared after both runs, so a second announcement of the unchanged size on
  // the restart would fail here.
  EXPECT_EQ(device.Calls(), (std::vector<std::string>{"config 1280x720@25", "status 0 0 1280x720", "status 0 1 1280x720",
                                                       "apply"}));
  EXPECT_TRUE(HasLine(logger.Lines(), "Video decoded width=1280 height=720"));
}

// Slices without parameter sets cannot be decoded: the decoder's fatal
// error resets the codec and the rest of the data is dropped.
TEST(VideoDecodeTest, DataThatDoesNotDecodeResetsTheCodecAndIsDropped) {
  vrxtest::CScopedTestLogger logger;
  CCodecEngine engine;
  CVideoDecoder decoder;
  decoder.SetCodecEngine(&engine);
  decoder.SetChannel(0);
  std::vector<uint8_t> vData;
  for (int iSlice = 0; iSlice < 3; ++iSlice) {
    // 0x65 has NAL type 5, a slice of a key picture, and no type 7 or 8 unit comes before it.
    vData.insert(vData.end(), {0, 0, 1, 0x65, 0x88});
    // Setting the low bit keeps the filler free of zero bytes, so no start code can appear inside
    // a slice. The data is three units of 505 bytes, 1515 in all.
    for (int i = 0; i < 500; ++i) vData.push_back(static_cast<uint8_t>((i * 131 + iSlice * 7) | 0x01));
  }
  int iConsumed = 0;
  decoder.HandleH264Data(vData.data(), static_cast<int>(vData.size()), &iConsumed);
  EXPECT_EQ(iConsumed, static_cast<int>(vData.size()));
  EXPECT_TRUE(HasLine(logger.Lines(), "Reset algorithm result: 0"));
  EXPECT_TRUE(HasLine(logger.Lines(), "Video decoder result=-1 ext-error=0XC000"));
  // The reset keeps the codec instance, so the decoder still has one after the fatal error.
  EXPECT_TRUE(decoder.HasCodec());
}

TEST(VideoDecodeTest, WithEveryStoreSlotInUseTheCallRunsWithoutAnOutputBuffer) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  const std::string sStream = vrxtest::ReadFile(MakeStream(dir.Path(), 320, 240, false));
  CCodecEngine engine;
  CFrameRecorder processor;
  // Declared before the decoder, which is handed its address, so it is destroyed after it.
  CMutualExclusion mtx;
  CVideoDecoder decoder;
  decoder.SetCodecEngine(&engine);
  decoder.SetFramesProcessor(&processor, &mtx);
  decoder.SetChannel(0);
  // The buffers are taken and deliberately not given back, which leaves the decoding call below
  // without a free slot.
  for (int i = 0; i < CVideoDecoder::kStoreSlots; ++i) ASSERT_NE(decoder.GetOutputBuffer(), nullptr);
  int iConsumed = 0;
  decoder.HandleH264Data(reinterpret_cast<const uint8_t*>(sStream.data()), static_cast<int>(sStream.size()), &iConsumed);
  EXPECT_GT(iConsumed, 0);
  EXPECT_TRUE(HasLine(logger.Lines(), "Video decoder: not enough buffers in the buffer store!!!"));
  // The single HandleH264Data call counts one shortage, and the failed request does not raise the
  // high-water mark above the eight slots taken.
  EXPECT_EQ(decoder.GetBufferStore()->GetShortages(), 1);
  EXPECT_EQ(decoder.GetBufferStore()->GetHighWater(), 8);
  EXPECT_EQ(processor.Count(), 0);
  // The width is known although no picture was delivered: the stream's headers are parsed even
  // without an output buffer.
  EXPECT_EQ(decoder.GetWidth(), 320);
}

TEST(BufferStoreTest, TakingUnlinksTheHeadAndGivingBackMakesTheSlotTheHead) {
  CBufferStore store(3);
  CBuffer* a = store.Take();
  CBuffer* b = store.Take();
  CBuffer* c = store.Take();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(store.Take(), nullptr);
  EXPECT_EQ(store.GetShortages(), 1);
  EXPECT_TRUE(store.GiveBack(b));
  // The slot is already free, so a second return is refused; accepting it would link the slot
  // twice and hand it to two users.
  EXPECT_FALSE(store.GiveBack(b));
  CBuffer other;
  // A buffer that is not one of the store's own slots is refused as well.
  EXPECT_FALSE(store.GiveBack(&other));
  EXPECT_EQ(store.Take(), b);
  // The free list works last in, first out: returning a and then c makes c the head, so the next
  // two takes yield c, then a.
  EXPECT_TRUE(store.GiveBack(a));
  EXPECT_TRUE(store.GiveBack(c));
  EXPECT_EQ(store.Take(), c);
  EXPECT_EQ(store.Take(), a);
  // All three slots are out again; the two refused returns did not lower the count.
  EXPECT_EQ(store.GetUsed(), 3);
  EXPECT_EQ(store.GetHighWater(), 3);
  store.Reset();
  // Reset frees the slots without their holders giving them back, so pointers taken earlier, such
  // as a, no longer count as in use.
  EXPECT_EQ(store.GetUsed(), 0);
  EXPECT_EQ(store.GetShortages(), 0);
  EXPECT_FALSE(store.IsSlotInUse(a));
}

}  // namespace
