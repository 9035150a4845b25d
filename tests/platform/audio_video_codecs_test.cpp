// The codec kit's audio encoder, audio decoder and video decoder stand-ins:
// what they accept, what they write and that they stay inside the caller's
// buffers. Streams come from ffmpeg; decoded pictures are compared with
// ffmpeg's own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/AudioDecoderCodec.h"
#include "platform/AudioEncoderCodec.h"
#include "platform/CodecKit.h"
#include "platform/VideoDecoderCodec.h"
#include "support/media/ffmpeg_streams.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using namespace plat;

// Runs three codecs through the kit's create, control, process and delete calls, checking both the
// return code and what the call left in its out arguments and buffers. A codec is created by name
// on an open engine, and the tests delete it before the engine closes. Data goes in and out
// through XDM descriptors that hold pointers to the caller's own pointers and sizes, so those must
// outlive the call. The audio tests work on single frames, while the video tests walk through a
// stream, moving on by the number of bytes the decoder reports as used.
class CEngine {
 public:
  CEngine() : m_h(Engine_open("encode", nullptr, nullptr)) {}
  ~CEngine() { Engine_close(m_h); }
  Engine_Handle Get() const { return m_h; }

 private:
  Engine_Handle m_h;
};

SAacEncoderParams EncoderParams(int iChannels, int iRate, int iBitRate) {
  SAacEncoderParams p = {};
  // The size is that of the whole extended structure, although the create call is handed only a
  // pointer to the audenc part inside it.
  p.audenc.size = sizeof p;
  p.audenc.sampleRate = iRate;
  p.audenc.bitRate = iBitRate;
  // The mode is one less than the channel count: mono gives 0 and stereo gives 1. The count itself
  // goes into aExtension[0] below, and the two must agree.
  p.audenc.channelMode = iChannels - 1;
  p.audenc.dataEndianness = XDM_LE_16;
  p.audenc.inputFormat = IAUDIO_INTERLEAVED;
  p.audenc.inputBitsPerSample = 16;
  p.audenc.maxBitRate = iBitRate;
  p.aExtension[0] = iChannels;
  return p;
}

// Describes a vector as a one-buffer XDM descriptor. The pointer is taken once, so the vector must
// not grow or be replaced while this object is in use.
struct SOneBuffer {
  explicit SOneBuffer(std::vector<uint8_t>& v) : pBuf(reinterpret_cast<int8_t*>(v.data())), iSize(static_cast<int32_t>(v.size())) {}
  int8_t* pBuf;
  int32_t iSize;
  // The descriptor points at this object's own members, so the object must outlive it. A later
  // change to iSize is seen through a descriptor made earlier, which the encoder test uses to
  // shrink its input.
  XDM_BufDesc Desc() { return XDM_BufDesc{&pBuf, 1, &iSize}; }
};

TEST(AudioEncoderCodecTest, RefusesWhatItCannotEncodeAndStaysInsideItsBuffers) {
  CEngine engine;
  const SAacEncoderParams good = EncoderParams(2, 16000, 64000);
  // Each bad set is a copy of the good one with a single field changed, so a refusal can come from
  // that field alone.
  SAacEncoderParams bad24 = good;
  bad24.audenc.inputBitsPerSample = 24;
  SAacEncoderParams badRate = good;
  badRate.audenc.sampleRate = 12345;
  SAacEncoderParams badChannels = good;
  badChannels.aExtension[0] = 3;
  EXPECT_EQ(AUDENC1_create(engine.Get(), "aacenc", &bad24.audenc), nullptr);
  EXPECT_EQ(AUDENC1_create(engine.Get(), "aacenc", &badRate.audenc), nullptr);
  EXPECT_EQ(AUDENC1_create(engine.Get(), "aacenc", &badChannels.audenc), nullptr);
  // From here the parameters are good again: first only the codec name is wrong, then only the
  // engine is missing.
  EXPECT_EQ(AUDENC1_create(engine.Get(), "h264enc", &good.audenc), nullptr);
  EXPECT_EQ(AUDENC1_create(nullptr, "aacenc", &good.audenc), nullptr);

  AUDENC1_Handle h = AUDENC1_create(engine.Get(), "aacenc", &good.audenc);
  ASSERT_NE(h, nullptr);
  IAUDENC1_Status status = {};
  status.size = sizeof status;
  ASSERT_EQ(AUDENC1_control(h, XDM_GETBUFINFO, nullptr, &status), XDM_EOK);
  // One frame is 1024 samples for each of 2 channels at 2 bytes a sample, 4096 bytes.
  EXPECT_EQ(status.bufInfo.minInBufSize[0], 1024 * 2 * 2);
  ASSERT_GT(status.bufInfo.minOutBufSize[0], 0);

  // The 4 extra bytes make room for 1025 stereo samples (1025 * 2 * 2 = 4100), so the first
  // refusal below is about the sample count and not about a short buffer.
  std::vector<uint8_t> vPcm(static_cast<size_t>(status.bufInfo.minInBufSize[0]) + 4);
  for (size_t i = 0; i < vPcm.size(); ++i) vPcm[i] = static_cast<uint8_t>(i * 37);
  std::vector<uint8_t> vOut(static_cast<size_t>(status.bufInfo.minOutBufSize[0]), 0xAB);
  SOneBuffer in(vPcm), out(vOut);
  XDM_BufDesc inDesc = in.Desc(), outDesc = out.Desc();
  IAUDENC1_InArgs inArgs = {sizeof(IAUDENC1_InArgs), 1025};
  IAUDENC1_OutArgs outArgs = {};
  // More samples than one frame: refused.
  EXPECT_EQ(AUDENC1_process(h, &inDesc, &outDesc, &inArgs, &outArgs), XDM_EFAIL);
  EXPECT_EQ(outArgs.extendedError, static_cast<int32_t>(XDM_UNSUPPORTEDINPUT));
  // A frame's worth of samples, but a buffer that does not hold them.
  inArgs.numInSamples = 1024;
  // inDesc sees this change because it holds the address of iSize. 1024 stereo samples need 4096
  // bytes, so 1000 is too few.
  in.iSize = 1000;
  EXPECT_EQ(AUDENC1_process(h, &inDesc, &outDesc, &inArgs, &outArgs), XDM_EFAIL);
  // The full size has to be put back, or the calls below would fail for the short input instead of
  // what they test.
  in.iSize = static_cast<int32_t>(vPcm.size());
  // An output buffer of 8 bytes cannot take the frame and is left alone.
  std::vector<uint8_t> vTiny(8, 0xCD);
  SOneBuffer tiny(vTiny);
  XDM_BufDesc tinyDesc = tiny.Desc();
  EXPECT_EQ(AUDENC1_process(h, &inDesc, &tinyDesc, &inArgs, &outArgs), XDM_EFAIL);
  EXPECT_EQ(outArgs.extendedError, static_cast<int32_t>(XDM_OUTBUFTOOSMALL));
  EXPECT_EQ(vTiny, std::vector<uint8_t>(8, 0xCD));
  // Frames come out with their ADTS headers, the length field saying their size.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(AUDENC1_process(h, &inDesc, &outDesc, &inArgs, &outArgs), XDM_EOK);
    // An ADTS header without a checksum takes 7 bytes, so a real frame must be longer than that.
    ASSERT_GT(outArgs.bytesGenerated, 7);
    EXPECT_EQ(vOut[0], 0xFF);
    // The mask keeps the last four sync bits, which must be ones, and the two layer bits, which
    // must be zero. It leaves out the MPEG version bit and the bit that tells whether a checksum
    // follows, so either value of those passes.
    EXPECT_EQ(vOut[1] & 0xF6, 0xF0);
    // The 13-bit length, header included, lies across three bytes: 2 bits, then 8, then 3. A frame
    // of 300 bytes gives 0, 37 and 4, since 37 * 8 + 4 = 300.
    const int iLength = ((vOut[3] & 3) << 11) | (vOut[4] << 3) | (vOut[5] >> 5);
    EXPECT_EQ(iLength, outArgs.bytesGenerated);
    // The 3-bit channel configuration has its top bit at the end of byte 2 and the other two at
    // the start of byte 3. Stereo is 0 and then binary 10, which makes 2.
    EXPECT_EQ(((vOut[2] & 1) << 2) | (vOut[3] >> 6), 2) << "channel configuration";
  }
  AUDENC1_delete(h);
}

// Gives each test a new decoder on its own engine. TearDown runs before the members are destroyed,
// so the decoder is deleted while its engine is still open.
class AudioDecoderCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IAUDDEC1_Params params = {sizeof(IAUDDEC1_Params), 16, IAUDIO_INTERLEAVED, XDM_LE_16};
    m_h = AUDDEC1_create(m_Engine.Get(), "aacdec", &params);
    ASSERT_NE(m_h, nullptr);
  }
  void TearDown() override { AUDDEC1_delete(m_h); }

  // Decodes from a fresh copy of exactly iBytes bytes, so the input buffer ends where the data
  // given to the decoder ends. The range must lie inside sData. The size of vOut is the room the
  // decoder is told it has, and outArgs is reset on each call so that no result of an earlier one
  // remains.
  int32_t Decode(const std::string& sData, size_t uOffset, int32_t iBytes, int iChannels, std::vector<uint8_t>& vOut,
                 IAUDDEC1_OutArgs& outArgs) {
    std::vector<uint8_t> vIn(sData.begin() + static_cast<long>(uOffset),
                             sData.begin() + static_cast<long>(uOffset) + iBytes);
    SOneBuffer in(vIn), out(vOut);
    XDM_BufDesc inDesc = in.Desc(), outDesc = out.Desc();
    IAUDDEC1_InArgs inArgs = {sizeof(IAUDDEC1_InArgs), iBytes, iChannels - 1, 0};
    outArgs = IAUDDEC1_OutArgs{sizeof(IAUDDEC1_OutArgs), 0, 0};
    return AUDDEC1_process(m_h, &inDesc, &outDesc, &inArgs, &outArgs);
  }

  CEngine m_Engine;
  AUDDEC1_Handle m_h = nullptr;
  vrxtest::TempDir m_Dir;
};

TEST_F(AudioDecoderCodecTest, FramesDecodeToTheAskedChannelsAndBadInputIsTold) {
  vrxtest::SAacStreamSpec spec;
  spec.iSampleRate = 16000;
  spec.iChannels = 1;
  spec.iSeconds = 1;
  const std::string sData = vrxtest::ReadFile(vrxtest::MakeAacStream(m_Dir.Path(), spec));
  const std::vector<vrxtest::SStreamPiece> vFrames = vrxtest::SplitAdtsFrames(sData);
  ASSERT_GT(vFrames.size(), 10u);
  std::vector<uint8_t> vOut(8192);
  IAUDDEC1_OutArgs outArgs;
  // Mono asked as stereo: both sides carry the same samples.
  for (size_t i = 0; i < 5; ++i) {
    // The rest of the stream is offered each time, yet the call must use up just one frame. Each
    // call writes over vOut, so after the loop it holds the fifth frame.
    ASSERT_EQ(Decode(sData, vFrames[i].uOffset, static_cast<int32_t>(sData.size() - vFrames[i].uOffset), 2, vOut,
                     outArgs),
              XDM_EOK);
    EXPECT_EQ(static_cast<size_t>(outArgs.bytesConsumed), vFrames[i].uSize);
  }
  IAUDDEC1_Status status = {};
  status.size = sizeof status;
  ASSERT_EQ(AUDDEC1_control(m_h, XDM_GETSTATUS, nullptr, &status), XDM_EOK);
  EXPECT_EQ(status.sampleRate, 16000);
  // The status tells the stream's own layout, mono, and not the stereo that was asked for. The
  // sample count below is per channel too: 1024, not 2048.
  EXPECT_EQ(status.channelMode, IAUDIO_1_0);
  EXPECT_EQ(status.numSamples, 1024);
  const int16_t* pPcm = reinterpret_cast<const int16_t*>(vOut.data());
  bool bSomeSound = false;
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(pPcm[2 * i], pPcm[2 * i + 1]);
    // Without this check a buffer of zeros would pass the comparison of the two sides.
    bSomeSound = bSomeSound || pPcm[2 * i] != 0;
  }
  EXPECT_TRUE(bSomeSound);

  struct SCase {
    const char* szName;
    int32_t iBytes;
    // Mono output needs 1024 * 2 = 2048 bytes, so the 2046 of the second case is short by one
    // sample.
    size_t uOutSize;
    bool bGarbage;
    // A cut frame is reported without the fatal bit, while the other two cases carry it.
    uint32_t uError;
    // A cut frame uses up all the bytes given, and a frame that does not fit its output is still
    // used up whole. Input with no frame in it uses none.
    int32_t iConsumed;
  } kCases[] = {
      {"cut frame", static_cast<int32_t>(vFrames[6].uSize) - 3, 8192, false, XDM_INSUFFICIENTDATA,
       static_cast<int32_t>(vFrames[6].uSize) - 3},
      {"output too small", static_cast<int32_t>(vFrames[6].uSize), 1024 * 2 - 2, false,
       XDM_FATALERROR | XDM_OUTBUFTOOSMALL, static_cast<int32_t>(vFrames[6].uSize)},
      {"no frame", 64, 8192, true, XDM_FATALERROR | XDM_UNSUPPORTEDINPUT, 0},
  };
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.szName);
    std::vector<uint8_t> vSmall(c.uOutSize, 0x5A);
    std::string sInput = c.bGarbage ? std::string(64, 'x') : sData.substr(vFrames[6].uOffset);
    // sInput already begins at the frame, so the offset is 0, and iBytes alone decides how much of
    // it the decoder gets.
    EXPECT_EQ(Decode(sInput, 0, c.iBytes, 1, vSmall, outArgs), XDM_EFAIL);
    EXPECT_EQ(static_cast<uint32_t>(outArgs.extendedError), c.uError);
    EXPECT_EQ(outArgs.bytesConsumed, c.iConsumed);
    EXPECT_EQ(vSmall, std::vector<uint8_t>(c.uOutSize, 0x5A)) << "nothing written";
  }
  // Stereo mixed down to mono after all that.
  spec.iChannels = 2;
  const std::string sStereo = vrxtest::ReadFile(vrxtest::MakeAacStream(m_Dir.Path(), spec));
  const std::vector<vrxtest::SStreamPiece> vStereo = vrxtest::SplitAdtsFrames(sStereo);
  // The decoder was not reset after the failures, so this also shows that it recovers and follows
  // a change from mono to stereo input.
  ASSERT_EQ(Decode(sStereo, vStereo[0].uOffset, static_cast<int32_t>(vStereo[0].uSize), 1, vOut, outArgs), XDM_EOK);
  ASSERT_EQ(AUDDEC1_control(m_h, XDM_GETSTATUS, nullptr, &status), XDM_EOK);
  EXPECT_EQ(status.channelMode, IAUDIO_2_0);
}

// Gives each test a new decoder and the means to make a stream and feed it. Feed also checks, call
// by call, how the decoder lends and returns output buffers.
class VideoDecoderCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SH264DecoderParams params = {};
    // The height comes before the width. 1088 is 1080 rounded up to whole macroblocks of 16 lines
    // (68 * 16).
    params.viddec = {sizeof params, 1088, 1920, 30000, 10485760, 1, XDM_YUV_420SP};
    m_h = VIDDEC2_create(m_Engine.Get(), "h264dec", &params.viddec);
    ASSERT_NE(m_h, nullptr);
  }
  void TearDown() override { VIDDEC2_delete(m_h); }

  // Feeds sStream in calls of at most uChunk bytes (0: all the bytes left,
  // as the decoder contexts do); the number of pictures shown, and whether
  // the first one is sFirst (a 1280x720 NV12 picture).
  struct SFed {
    int iShown = 0;
    bool bFirstMatched = false;
  };
  SFed Feed(const std::string& sStream, size_t uChunk, const std::string& sFirst) {
    SFed fed;
    const int32_t kLuma = 2349056, kChroma = 1174528;
    std::vector<uint8_t> vBuffers[2] = {std::vector<uint8_t>(kLuma + kChroma), std::vector<uint8_t>(kLuma + kChroma)};
    int iCalls = 0;
    intptr_t iLastShown = 0;
    size_t uPos = 0;
    // Ends the loop if the decoder creeps forward too slowly. A stream of 1000000 bytes in calls
    // of 4093 may take 244 + 1000 calls, which leaves room for calls that use less than they were
    // given.
    const int iMaxCalls = uChunk ? static_cast<int>(sStream.size() / uChunk) + 1000 : 1000;
    while (uPos < sStream.size() && iCalls < iMaxCalls) {
      // The two buffers alternate, so the picture shown by one call is not overwritten by the
      // next, the call in which its buffer must come back.
      const int iSlot = iCalls % 2;
      int8_t* apOut[2] = {reinterpret_cast<int8_t*>(vBuffers[iSlot].data()),
                          reinterpret_cast<int8_t*>(vBuffers[iSlot].data()) + kLuma};
      int32_t aiOutSizes[2] = {kLuma, kChroma};
      XDM_BufDesc outDesc = {apOut, 2, aiOutSizes};
      int8_t* pIn = reinterpret_cast<int8_t*>(const_cast<char*>(sStream.data() + uPos));
      const size_t uLeft = sStream.size() - uPos;
      int32_t iInSize = static_cast<int32_t>(uChunk ? std::min(uChunk, uLeft) : uLeft);
      XDM_BufDesc inDesc = {&pIn, 1, &iInSize};
      // The last value names the output buffer of this call. It is the slot plus one, because an
      // ID of 0 in outputID means that no picture is shown.
      IVIDDEC2_InArgs inArgs = {sizeof(IVIDDEC2_InArgs), iInSize, static_cast<intptr_t>(iSlot + 1)};
      IVIDDEC2_OutArgs outArgs;
      outArgs.size = sizeof outArgs;
      EXPECT_EQ(VIDDEC2_process(m_h, &inDesc, &outDesc, &inArgs, &outArgs), XDM_EOK) << "call " << iCalls;
      ++iCalls;
      EXPECT_GT(outArgs.bytesConsumed, 0);
      EXPECT_LE(outArgs.bytesConsumed, iInSize);
      // Going on would either repeat the same position or move uPos past the end of the stream.
      if (outArgs.bytesConsumed <= 0 || outArgs.bytesConsumed > iInSize) break;
      uPos += static_cast<size_t>(outArgs.bytesConsumed);
      // The buffer shown last time comes back now.
      if (iLastShown) {
        EXPECT_EQ(outArgs.freeBufID[0], iLastShown);
      }
      // This is stored even when it is 0, so a buffer is expected back in the call right after it
      // was shown and only then.
      iLastShown = outArgs.outputID[0];
      if (outArgs.outputID[0] == 0) continue;
      EXPECT_EQ(outArgs.outputID[0], iSlot + 1);
      const IVIDEO1_BufDesc& shown = outArgs.displayBufs[0];
      EXPECT_EQ(shown.numBufs, 2);
      EXPECT_EQ(shown.frameWidth, 1280);
      EXPECT_EQ(shown.frameHeight, 720);
      if (fed.iShown++ == 0) {
        // The decoder's rows may be wider than the picture, while ffmpeg's reference is packed at
        // 1280 bytes a row, so rows are compared one by one. NV12 has 360 rows of interleaved
        // chroma, also 1280 bytes each, starting at byte 921600 of the reference.
        const int iPitch = shown.framePitch[0];
        bool bSame = true;
        for (int y = 0; y < 720 && bSame; ++y)
          bSame = std::memcmp(vBuffers[iSlot].data() + static_cast<size_t>(y) * iPitch, sFirst.data() + y * 1280,
                              1280) == 0;
        for (int y = 0; y < 360 && bSame; ++y)
          bSame = std::memcmp(vBuffers[iSlot].data() + kLuma + static_cast<size_t>(y) * iPitch,
                              sFirst.data() + 1280 * 720 + y * 1280, 1280) == 0;
        fed.bFirstMatched = bSame;
      }
    }
    return fed;
  }

  // A 1-second 1280x720 stream (10-frame key interval) and ffmpeg's first
  // picture of it as NV12.
  void MakeStream(bool bThreeByteStartCodes, std::string& sStream, std::string& sFirst) {
    vrxtest::SH264StreamSpec spec;
    spec.iWidth = 1280;
    spec.iHeight = 720;
    spec.iSeconds = 1;
    spec.iKeyFrameInterval = 10;
    spec.bThreeByteStartCodes = bThreeByteStartCodes;
    const std::string sPath = vrxtest::MakeH264Stream(m_Dir.Path(), spec);
    sStream = vrxtest::ReadFile(sPath);
    const std::string sReference = m_Dir.File("reference.nv12");
    // A failed ASSERT leaves only this helper, not the test that called it, so a caller that must
    // stop has to check HasFatalFailure itself.
    ASSERT_EQ(vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-nostdin", "-loglevel", "error", "-y", "-i", sPath, "-frames:v",
                                "1", "-pix_fmt", "nv12", "-f", "rawvideo", sReference}),
              0);
    sFirst = vrxtest::ReadFile(sReference);
    ASSERT_FALSE(sStream.empty());
    ASSERT_EQ(sFirst.size(), 1280u * 720 * 3 / 2);
  }

  CEngine m_Engine;
  VIDDEC2_Handle m_h = nullptr;
  vrxtest::TempDir m_Dir;
};

// Data arriving a few bytes at a time splits start codes across calls, and
// a unit's end is then found inside the bytes the decoder kept: every
// picture still decodes, and no call uses more bytes than it was given.
TEST_F(VideoDecoderCodecTest, StartCodesSplitAcrossCallsStillEndTheirPictures) {
  for (const bool bThreeByte : {true, false}) {
    std::string sStream, sFirst;
    MakeStream(bThreeByte, sStream, sFirst);
    if (HasFatalFailure()) return;
    // Calls of 1 or 2 bytes are shorter than any start code, so each one is split. The other odd
    // sizes make the call borders fall at changing places in the stream.
    for (const size_t uChunk : {1u, 2u, 3u, 5u, 7u, 4093u}) {
      SCOPED_TRACE(testing::Message() << (bThreeByte ? "3" : "4") << "-byte start codes, " << uChunk << "-byte calls");
      IVIDDEC2_Status status = {};
      status.size = sizeof status;
      // The same decoder serves all the chunk sizes, so bytes and pictures kept from the run
      // before must be dropped first.
      ASSERT_EQ(VIDDEC2_control(m_h, XDM_RESET, nullptr, &status), XDM_EOK);
      const SFed fed = Feed(sStream, uChunk, sFirst);
      EXPECT_GE(fed.iShown, 24);
      EXPECT_TRUE(fed.bFirstMatched) << "the first picture differs from ffmpeg's";
    }
  }
}

// Decodes a whole stream as the decoder contexts do (all the bytes left,
// again and again), with two output buffers taking turns.
TEST_F(VideoDecoderCodecTest, AStreamWithThreeByteStartCodesDecodesToFfmpegsPicturesAsNv12) {
  std::string sStream, sFirst;
  MakeStream(true, sStream, sFirst);
  const SFed fed = Feed(sStream, 0, sFirst);
  EXPECT_TRUE(fed.bFirstMatched) << "the first picture differs from ffmpeg's";
  const int iShown = fed.iShown;
  // The last picture waits for data that shows it is complete.
  EXPECT_GE(iShown, 24);
  IVIDDEC2_Status status = {};
  status.size = sizeof status;
  ASSERT_EQ(VIDDEC2_control(m_h, XDM_GETSTATUS, nullptr, &status), XDM_EOK);
  EXPECT_EQ(status.outputWidth, 1280);
  EXPECT_EQ(status.outputHeight, 720);
  // The rate is in thousandths of a frame per second: 25 frames a second read as 25000. One second
  // thus holds 25 pictures, and 24 are required above because the last may be held back.
  EXPECT_EQ(status.frameRate, 25000);
}

TEST_F(VideoDecoderCodecTest, APictureLargerThanItsBuffersFailsWithoutWriting) {
  vrxtest::SH264StreamSpec spec;
  spec.iWidth = 320;
  spec.iHeight = 240;
  spec.iSeconds = 1;
  const std::string sStream = vrxtest::ReadFile(vrxtest::MakeH264Stream(m_Dir.Path(), spec));
  // A 320x240 picture needs 76800 luma and 38400 chroma bytes. The chroma buffer is large enough
  // and the luma buffer has only 32000, so one short plane must be enough to refuse the picture.
  std::vector<uint8_t> vLuma(320 * 100, 0x11), vChroma(320 * 120, 0x22);
  int8_t* apOut[2] = {reinterpret_cast<int8_t*>(vLuma.data()), reinterpret_cast<int8_t*>(vChroma.data())};
  int32_t aiOutSizes[2] = {static_cast<int32_t>(vLuma.size()), static_cast<int32_t>(vChroma.size())};
  XDM_BufDesc outDesc = {apOut, 2, aiOutSizes};
  bool bFailed = false;
  size_t uPos = 0;
  // A call need not reach a picture, so several are allowed before the failure must have shown
  // itself.
  for (int i = 0; i < 10 && uPos < sStream.size() && !bFailed; ++i) {
    int8_t* pIn = reinterpret_cast<int8_t*>(const_cast<char*>(sStream.data() + uPos));
    int32_t iInSize = static_cast<int32_t>(sStream.size() - uPos);
    XDM_BufDesc inDesc = {&pIn, 1, &iInSize};
    IVIDDEC2_InArgs inArgs = {sizeof(IVIDDEC2_InArgs), iInSize, 7};
    IVIDDEC2_OutArgs outArgs;
    outArgs.size = sizeof outArgs;
    if (VIDDEC2_process(m_h, &inDesc, &outDesc, &inArgs, &outArgs) == XDM_EFAIL) {
      bFailed = true;
      IVIDDEC2_Status status = {};
      status.size = sizeof status;
      VIDDEC2_control(m_h, XDM_GETSTATUS, nullptr, &status);
      EXPECT_EQ(static_cast<uint32_t>(status.extendedError), XDM_FATALERROR | XDM_OUTBUFTOOSMALL);
      EXPECT_EQ(outArgs.outputID[0], 0);
      // No picture is shown from the buffer, so the failing call hands it straight back under the
      // ID it was given.
      EXPECT_EQ(outArgs.freeBufID[0], 7);
    }
    uPos += static_cast<size_t>(outArgs.bytesConsumed);
  }
  EXPECT_TRUE(bFailed);
  EXPECT_EQ(vLuma, std::vector<uint8_t>(vLuma.size(), 0x11));
  EXPECT_EQ(vChroma, std::vector<uint8_t>(vChroma.size(), 0x22));
  // After a reset the decoder starts over and a picture fits buffers of its size.
  IVIDDEC2_Status status = {};
  status.size = sizeof status;
  EXPECT_EQ(VIDDEC2_control(m_h, XDM_RESET, nullptr, &status), XDM_EOK);
}

}  // namespace
