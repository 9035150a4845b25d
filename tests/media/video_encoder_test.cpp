// The H.264 encoder of an encoder entry over the codec stand-in: pattern
// frames come out as a stream ffmpeg decodes to the same pictures, key
// frames fall where they are asked for, re-opens keep or renew the codec as
// the settings say, and failures leave nothing behind in the output buffer.
// Also the settings' size rules and the stream state's history.
#include "media/VideoEncoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "media/CodecEngine.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/encoded_video_check.h"
#include "support/media/picture_buffers.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

SVideoEncoderParams Params(int32_t iWidth, int32_t iHeight, int32_t iFps, int32_t iBitrate) {
  SVideoEncoderParams p;
  p.m_iWidth = iWidth;
  p.m_iHeight = iHeight;
  p.m_iFrameRate = iFps;
  p.m_iMaxFrameRate = iFps;
  p.m_iBitrate = iBitrate;
  p.m_iCaptureMaxWidth = iWidth;
  p.m_iCaptureMaxHeight = iHeight;
  // Fixed at 30 whatever iFps is; a test that wants more raises it afterwards.
  p.m_iCaptureMaxFrameRate = 30;
  p.m_iMaxBitrate = 4000000;
  p.m_iChannelIndex = 0;
  p.m_bFeedsRemote = true;
  p.m_szName = "remote";
  // Derives values such as m_bLowResolution from the size, so it has to come after the size is
  // set.
  p.CalculateInternalParameters();
  return p;
}

bool HasLine(const std::vector<std::string>& vLines, const std::string& sPart) {
  for (const std::string& s : vLines)
    if (s.find(sPart) != std::string::npos) return true;
  return false;
}

// An encoder over the "encode" engine with its own codec-engine lock, an
// NV12 input picture and one output buffer; every unit is kept.
class CEncoderRig {
 public:
  // Runs one encoder from picture to stream. EncodePattern draws, EncodeInput encodes and records,
  // and the accessors then show the last unit, the key flags and, through Save, the whole stream.
  // A constructor cannot use ASSERT, so failed buffers show in IsOk.
  CEncoderRig(int32_t iWidth, int32_t iHeight, int32_t iOutSize = 512 * 1024)
      : m_input(iWidth, iHeight, plat::ColorSpace_YUV420PSEMI, iWidth * iHeight * 3 / 2),
        m_encoder(m_engine.GetHandle(), &m_mtxCodecEngine),
        m_iWidth(iWidth),
        m_iHeight(iHeight) {
    m_bOutput = m_output.Initialize(iOutSize, plat::Buffer_Attrs_DEFAULT);
    m_item.m_hOutBuf = m_output.GetHandle();
  }
  bool IsOk() const { return m_input.IsOk() && m_bOutput; }
  CVideoEncoder& Encoder() { return m_encoder; }
  CBuffer& Output() { return m_output; }
  SVideoWriterData& Item() { return m_item; }
  vrxtest::CTestPicture& Input() { return m_input; }

  // Draws pattern frame uFrame into the input and encodes it.
  bool EncodePattern(uint32_t uFrame, SCapturedVideoFrameEntry* pEntry = nullptr) {
    const std::vector<uint8_t> pic = vrxtest::PatternNV12(m_iWidth, m_iHeight, uFrame);
    std::memcpy(m_input.Bytes(), pic.data(), pic.size());
    return EncodeInput(pEntry);
  }
  bool EncodeInput(SCapturedVideoFrameEntry* pEntry = nullptr) {
    SCapturedVideoFrameEntry entry;
    entry.hBuffer = m_input.Handle();
    // A failure returns before anything is recorded, so m_vecLast still holds the previous unit
    // and the stream gains no bytes.
    if (!m_encoder.Encode(m_input.Handle(), pEntry ? pEntry : &entry, &m_item)) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(m_output.GetUserPtr());
    m_vecLast.assign(p, p + m_output.GetBytesUsed());
    m_vecStream.insert(m_vecStream.end(), m_vecLast.begin(), m_vecLast.end());
    m_vecKeys.push_back(m_item.m_bKeyFrame);
    return true;
  }
  std::vector<int> LastUnitTypes() const { return vrxtest::UnitTypes(m_vecLast.data(), m_vecLast.size()); }
  const std::vector<bool>& Keys() const { return m_vecKeys; }
  // Everything since the rig was made is written, across re-opens too, as nothing clears
  // m_vecStream.
  std::string Save(const vrxtest::TempDir& dir, const char* szName) const {
    const std::string sPath = dir.File(szName);
    vrxtest::WriteFile(sPath, std::string(m_vecStream.begin(), m_vecStream.end()));
    return sPath;
  }

 private:
  // The order matters: the encoder is built from the engine handle and the lock, so both are
  // declared before it and outlive it.
  CCodecEngine m_engine;
  CMutualExclusion m_mtxCodecEngine;
  vrxtest::CTestPicture m_input;
  CBuffer m_output;
  bool m_bOutput = false;
  CVideoEncoder m_encoder;
  SVideoWriterData m_item;
  int32_t m_iWidth;
  int32_t m_iHeight;
  std::vector<uint8_t> m_vecLast;
  std::vector<uint8_t> m_vecStream;
  std::vector<bool> m_vecKeys;
};

// Turns flags into positions: true, false, true gives 0 and 2.
std::vector<size_t> KeyIndexes(const std::vector<bool>& vKeys) {
  std::vector<size_t> v;
  for (size_t i = 0; i < vKeys.size(); ++i)
    if (vKeys[i]) v.push_back(i);
  return v;
}

TEST(VideoEncoder, PatternFramesDecodeToThePatternWithIdrFramesEvery30) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  CEncoderRig rig(352, 288);
  ASSERT_TRUE(rig.IsOk());
  SVideoEncoderParams params = Params(352, 288, 25, 600000);
  params.m_bPeriodicIDR = true;
  ASSERT_TRUE(rig.Encoder().Open(params));
  for (uint32_t n = 0; n < 75; ++n) {
    ASSERT_TRUE(rig.EncodePattern(n)) << n;
    if (rig.Item().m_bKeyFrame) {
      // Each key frame carries its parameter sets, 7 and 8, ahead of the IDR slice 5, so decoding
      // can start at any of them.
      EXPECT_EQ(rig.LastUnitTypes(), (std::vector<int>{7, 8, 5})) << n;
    }
  }
  EXPECT_EQ(KeyIndexes(rig.Keys()), (std::vector<size_t>{0, 30, 60}));

  const std::string sPath = rig.Save(dir, "periodic.h264");
  EXPECT_TRUE(vrxtest::DecodesCleanly(sPath));
  const vrxtest::SProbedStream stream = vrxtest::CountFrames(sPath);
  EXPECT_EQ(stream.iFrames, 75);
  EXPECT_EQ(stream.iWidth, 352);
  EXPECT_EQ(stream.iHeight, 288);
  const std::vector<vrxtest::SProbedFrame> frames = vrxtest::ProbeFrames(sPath);
  ASSERT_EQ(frames.size(), 75u);
  std::vector<bool> vProbedKeys;
  for (const vrxtest::SProbedFrame& f : frames) vProbedKeys.push_back(f.bKey);
  // The same positions read back from the file by the probe, which knows nothing of m_bKeyFrame,
  // confirm that the flag tells the truth.
  EXPECT_EQ(KeyIndexes(vProbedKeys), (std::vector<size_t>{0, 30, 60}));

  const auto luma = vrxtest::DecodeLuma(sPath, 352, 288);
  ASSERT_EQ(luma.size(), 75u);
  int64_t llPrevious = -1;
  for (uint32_t n = 0; n < luma.size(); ++n) {
    // The frame number is drawn into the picture and read back here, so a repeated or reordered
    // frame fails the rising check below. Starting from -1 lets frame 0 pass.
    const vrxtest::SStandInCode code = vrxtest::ReadStandInCode(luma[n].data(), 352, 288, 352);
    ASSERT_TRUE(code.bValid) << n;
    EXPECT_GT(static_cast<int64_t>(code.uFrame), llPrevious);
    llPrevious = code.uFrame;
    if (n % 5 == 0) {
      // The reference is drawn from the number read out of the picture rather than from n, so both
      // show the same frame. Above 30 dB the coding loss is small.
      const std::vector<uint8_t> ref = vrxtest::PatternNV12(352, 288, code.uFrame);
      EXPECT_GT(vrxtest::LumaPsnr(luma[n].data(), ref.data(), 352 * 288), 30.0) << n;
    }
  }
}

TEST(VideoEncoder, WithoutPeriodicIdrOnlyTheFirstFrameIsIdrAndIntraFramesStillCountAsKey) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  CEncoderRig rig(320, 240);
  ASSERT_TRUE(rig.IsOk());
  ASSERT_TRUE(rig.Encoder().Open(Params(320, 240, 25, 500000)));
  for (uint32_t n = 0; n < 61; ++n) ASSERT_TRUE(rig.EncodePattern(n)) << n;
  // The codec's own I frames of its intra frame interval.
  EXPECT_EQ(KeyIndexes(rig.Keys()), (std::vector<size_t>{0, 30, 60}));
  const std::vector<vrxtest::SProbedFrame> frames = vrxtest::ProbeFrames(rig.Save(dir, "plain.h264"));
  ASSERT_EQ(frames.size(), 61u);
  std::vector<bool> vIdr;
  for (const vrxtest::SProbedFrame& f : frames) vIdr.push_back(f.bKey);
  EXPECT_EQ(KeyIndexes(vIdr), (std::vector<size_t>{0}));
  EXPECT_EQ(frames[30].sPictType, "I");
}

TEST(VideoEncoder, RefreshAndReopenForceAnIdrFrame) {
  vrxtest::CScopedTestLogger logger;
  CEncoderRig rig(320, 240);
  ASSERT_TRUE(rig.Encoder().Open(Params(320, 240, 25, 500000)));
  for (uint32_t n = 0; n < 5; ++n) ASSERT_TRUE(rig.EncodePattern(n));
  rig.Encoder().SetParametersChanged();
  ASSERT_TRUE(rig.EncodePattern(5));
  EXPECT_EQ(rig.LastUnitTypes(), (std::vector<int>{7, 8, 5}));
  ASSERT_TRUE(rig.EncodePattern(6));
  // A lone type 1, a slice of an ordinary picture: one request buys one IDR frame, and encoding it
  // clears the flag checked below.
  EXPECT_EQ(rig.LastUnitTypes(), (std::vector<int>{1}));
  EXPECT_FALSE(rig.Encoder().IsParametersChanged());
  // Opening with unchanged settings also counts as a restart, without a SetParametersChanged call.
  ASSERT_TRUE(rig.Encoder().Open(Params(320, 240, 25, 500000)));
  ASSERT_TRUE(rig.EncodePattern(7));
  EXPECT_EQ(rig.LastUnitTypes(), (std::vector<int>{7, 8, 5}));
}

TEST(VideoEncoder, ReopeningKeepsOrRenewsTheCodecAsTheSettingsSay) {
  vrxtest::CScopedTestLogger logger;
  CEncoderRig rig(640, 368);
  // The count is not tied to this rig, so the test compares with its value before the first Open.
  const int iCodecsBefore = plat::CountVideoEncoderCodecs();
  ASSERT_TRUE(rig.Encoder().Open(Params(320, 240, 25, 500000)));
  EXPECT_TRUE(HasLine(logger.TakeLines(), "Video channel 0:remote is using H264 encoder in normal (high quality) mode"));
  EXPECT_EQ(plat::CountVideoEncoderCodecs(), iCodecsBefore + 1);

  struct SCase {
    const char* szWhat;
    SVideoEncoderParams params;
    const char* szLine;
  };
  SVideoEncoderParams newRate = Params(320, 240, 25, 250000);
  SVideoEncoderParams newMax = Params(320, 240, 25, 250000);
  newMax.m_iCaptureMaxWidth = 640;
  newMax.m_iCaptureMaxHeight = 368;
  SVideoEncoderParams newSize = newMax;
  newSize.m_iWidth = 640;
  newSize.m_iHeight = 368;
  const SCase kCases[] = {
      {"a new bit rate", newRate, "Video encoder set parameters [0:remote] 320x240 250kbps/25fps result=0"},
      {"the same settings", newRate, "Restarting video stream encoder 0:remote with similar parameters."},
      {"new capture maximums", newMax, "is using H264 encoder in normal (high quality) mode"},
      {"a new size within them", newSize, "Video encoder set parameters [0:remote] 640x368 250kbps/25fps result=0"},
  };
  // The order of the cases is part of the test, as each opens on what the one before left.
  // Repeating newRate finds nothing to change, raised capture maximums need a new codec, and the
  // last size fits those maximums and is set on the codec in place.
  for (const SCase& c : kCases) {
    ASSERT_TRUE(rig.Encoder().Open(c.params)) << c.szWhat;
    EXPECT_TRUE(HasLine(logger.TakeLines(), c.szLine)) << c.szWhat;
    // Still one codec more than at the start, also after a renewal: the old one is deleted, not
    // left behind.
    EXPECT_EQ(plat::CountVideoEncoderCodecs(), iCodecsBefore + 1) << c.szWhat;
    rig.Input().Fill(0x80);
    // The encoder has to be told the picture's place in the buffer: origin, width, height and line
    // length, which for NV12 equals the width in bytes. At 320 x 240 the 640-wide layout would be
    // wrong.
    plat::BufferGfx_Dimensions dim = {0, 0, c.params.m_iWidth, c.params.m_iHeight, c.params.m_iWidth};
    plat::BufferGfx_setDimensions(rig.Input().Handle(), &dim);
    EXPECT_TRUE(rig.EncodeInput()) << c.szWhat;
    EXPECT_EQ(rig.LastUnitTypes(), (std::vector<int>{7, 8, 5})) << c.szWhat;
  }
  rig.Encoder().Close();
  EXPECT_EQ(plat::CountVideoEncoderCodecs(), iCodecsBefore);
}

TEST(VideoEncoder, RatesAndResolutionBecomeCodecParameters) {
  vrxtest::CScopedTestLogger logger;
  CEncoderRig rig(320, 240);
  SVideoEncoderParams fast = Params(320, 240, 60, 500000);
  // The capture maximum is raised as well, so the result of 30 fps is the encoder's own ceiling
  // and not this limit. Codec rates are in thousandths: 30 fps is 30000.
  fast.m_iCaptureMaxFrameRate = 60;
  ASSERT_TRUE(rig.Encoder().Open(fast));
  EXPECT_EQ(rig.Encoder().GetDynamicParams().refFrameRate, 30000);
  EXPECT_EQ(rig.Encoder().GetDynamicParams().targetFrameRate, 30000);
  EXPECT_EQ(rig.Encoder().GetStaticParams().maxFrameRate, 30000);
  EXPECT_EQ(rig.Encoder().GetStaticParams().encodingPreset, plat::XDM_HIGH_QUALITY);
  EXPECT_EQ(rig.Encoder().GetStaticParams().rateControlPreset, plat::IVIDEO_LOW_DELAY);

  struct SCase {
    int32_t w, h;
    bool bLow;
  };
  // Falling short in one dimension is enough: 300 is too narrow at 240 lines, 120 too low at 320
  // wide, while 320 x 128 passes.
  const SCase kCases[] = {{300, 240, true}, {320, 120, true}, {320, 128, false}};
  for (const SCase& c : kCases) {
    SVideoEncoderParams p = Params(c.w, c.h, 25, 300000);
    // Remote is set too by Params, yet the local side decides: rate control becomes
    // IVIDEO_STORAGE, where a remote-only stream got IVIDEO_LOW_DELAY.
    p.m_bFeedsLocal = true;
    EXPECT_EQ(p.m_bLowResolution, c.bLow) << c.w << "x" << c.h;
    // Drops lines of the previous case, so that the match below belongs to this Open.
    logger.TakeLines();
    ASSERT_TRUE(rig.Encoder().Open(p));
    EXPECT_EQ(rig.Encoder().GetStaticParams().encodingPreset, c.bLow ? plat::XDM_HIGH_SPEED : plat::XDM_HIGH_QUALITY);
    EXPECT_EQ(rig.Encoder().GetStaticParams().rateControlPreset, plat::IVIDEO_STORAGE);
    if (c.bLow) {
      EXPECT_TRUE(HasLine(logger.TakeLines(), "is using H264 encoder in low resolution (high speed) mode"));
    }
  }
}

TEST(VideoEncoder, AnOutputBufferTooSmallFailsAndStaysUntouched) {
  vrxtest::CScopedTestLogger logger;
  CEncoderRig rig(320, 240, 65536);
  ASSERT_TRUE(rig.Encoder().Open(Params(320, 240, 25, 2000000)));
  ASSERT_TRUE(rig.EncodePattern(0));
  // A noise picture needs far more than 64 bytes; the buffer's memory beyond its
  // size must stay as it was.
  ASSERT_TRUE(rig.Output().SetSize(64));
  // SetSize lowers the recorded size only; the 65,536 bytes are still there, and filling them all
  // shows a write on either side of the 64-byte limit.
  std::memset(rig.Output().GetUserPtr(), 0x77, 65536);
  // Random pixels compress badly, and the fixed seed gives the same picture on each run.
  std::mt19937 gen(3);
  for (int32_t i = 0; i < rig.Input().Size(); ++i) rig.Input().Bytes()[i] = static_cast<uint8_t>(gen());
  EXPECT_FALSE(rig.EncodeInput());
  EXPECT_LT(rig.Encoder().GetLastResult(), 0);
  EXPECT_EQ(rig.Output().GetBytesUsed(), 0);
  EXPECT_FALSE(rig.Item().m_bKeyFrame);
  const auto* p = reinterpret_cast<const uint8_t*>(rig.Output().GetUserPtr());
  for (int i = 0; i < 65536; ++i) ASSERT_EQ(p[i], 0x77) << i;
  const std::vector<std::string> vLines = logger.TakeLines();
  EXPECT_TRUE(HasLine(vLines, "Trying to reopen encoder."));
  EXPECT_TRUE(HasLine(vLines, "Failed to encode video buffer ret=-1"));

  // With room again the stream restarts with parameter sets and an IDR.
  ASSERT_TRUE(rig.Output().SetSize(65536));
  ASSERT_TRUE(rig.EncodePattern(1));
  EXPECT_TRUE(rig.Item().m_bKeyFrame);
  EXPECT_EQ(rig.LastUnitTypes(), (std::vector<int>{7, 8, 5}));
}

TEST(VideoEncoder, EncodesTheFrameEntrysOwnPlanesWhenItSetsThem) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  CEncoderRig rig(320, 240);
  ASSERT_TRUE(rig.Encoder().Open(Params(320, 240, 25, 800000)));
  std::vector<uint8_t> other = vrxtest::PatternNV12(320, 240, 77);
  for (uint32_t n = 0; n < 3; ++n) {
    SCapturedVideoFrameEntry entry;
    entry.pLumaData = other.data();
    // In NV12 the chroma plane follows 320 * 240 = 76,800 luma bytes.
    entry.pChromaData = reinterpret_cast<uintptr_t>(other.data() + 320 * 240);
    // The rig's buffer gets frame n while the entry points at frame 77, so reading 77 back proves
    // which of the two was encoded.
    ASSERT_TRUE(rig.EncodePattern(n, &entry));
  }
  const auto luma = vrxtest::DecodeLuma(rig.Save(dir, "planes.h264"), 320, 240);
  ASSERT_EQ(luma.size(), 3u);
  EXPECT_EQ(vrxtest::ReadStandInCode(luma[2].data(), 320, 240, 320).uFrame, 77u);
}

TEST(VideoEncoder, AnInputBufferSmallerThanThePictureIsRefusedNotOverread) {
  vrxtest::CScopedTestLogger logger;
  CCodecEngine engine;
  CMutualExclusion mtx;
  CVideoEncoder encoder(engine.GetHandle(), &mtx);
  ASSERT_TRUE(encoder.Open(Params(320, 240, 25, 500000)));
  // Room for the luma only: the codec is told no more than the buffer holds.
  vrxtest::CTestPicture input(320, 240, plat::ColorSpace_YUV420PSEMI, 320 * 240);
  input.Fill(90);
  CBuffer output;
  ASSERT_TRUE(output.Initialize(65536, plat::Buffer_Attrs_DEFAULT));
  SVideoWriterData item;
  item.m_hOutBuf = output.GetHandle();
  SCapturedVideoFrameEntry entry;
  entry.bOddField = true;  // one line further in: less still fits
  // A full picture needs 320 * 240 * 3 / 2 = 115,200 bytes, but the buffer has 76,800; the call
  // must fail and not read on.
  EXPECT_FALSE(encoder.Encode(input.Handle(), &entry, &item));
  EXPECT_EQ(output.GetBytesUsed(), 0);
}

TEST(VideoEncoder, ClosedOrUncreatableEncoderRefusesToEncode) {
  vrxtest::CScopedTestLogger logger;
  CEncoderRig rig(320, 240);
  EXPECT_FALSE(rig.EncodePattern(0));
  EXPECT_TRUE(HasLine(logger.TakeLines(), "Video encoder not initialized!"));
  SVideoEncoderParams bad = Params(320, 240, 25, 500000);
  bad.m_iCaptureMaxWidth = 0;  // no codec for that
  EXPECT_FALSE(rig.Encoder().Open(bad));
  EXPECT_FALSE(rig.Encoder().IsOpen());
  EXPECT_TRUE(HasLine(logger.TakeLines(),
                      "Failed to create video encoder. Width=320 Height=240 Bitrate=500000 FRate=25"));
  EXPECT_FALSE(rig.EncodePattern(0));
  // A failed Open leaves the encoder usable: a later one with good settings works.
  ASSERT_TRUE(rig.Encoder().Open(Params(320, 240, 25, 500000)));
  EXPECT_TRUE(rig.EncodePattern(0));
}

TEST(H264EncoderModule, InputSizesByPlane) {
  CCodecEngine engine;
  plat::VIDENC1_Params params;
  std::memset(&params, 0, sizeof(params));
  // The values are positional, with height before width in both structures.
  params = {sizeof(params), 1, 1, 240, 320, 30000, 1000000, 1, 0, plat::XDM_YUV_420SP, 0, plat::XDM_YUV_420SP};
  plat::VIDENC1_DynamicParams dyn = {sizeof(dyn), 240, 320, 25000, 25000, 500000, 30, 0, 0, -1, 1, 0};
  Venc1_Handle hVe = Venc1_create(engine.GetHandle(), "h264enc", &params, &dyn);
  ASSERT_NE(hVe, nullptr);
  EXPECT_EQ(Venc1_getInBufSizeByIndex(hVe, 0), 320 * 240);
  // Interleaved chroma has half the lines at full width: 320 * 120 = 38,400 bytes. The index is
  // checked on both ends, giving -1.
  EXPECT_EQ(Venc1_getInBufSizeByIndex(hVe, 1), 320 * 120);
  EXPECT_EQ(Venc1_getInBufSizeByIndex(hVe, 2), -1);
  EXPECT_EQ(Venc1_getInBufSizeByIndex(hVe, -1), -1);
  dyn.inputWidth = 640;  // beyond the maximum
  EXPECT_NE(Venc1_setParameters(hVe, &dyn), 0);
  EXPECT_EQ(Venc1_process1(hVe, nullptr, nullptr, nullptr), -1);
  Venc1_delete(hVe);
  EXPECT_EQ(Venc1_create(engine.GetHandle(), nullptr, &params, &dyn), nullptr);
}

TEST(VideoEncoderParams, ImageSizeShrinksToFitBitrateAndFrameRate) {
  struct SCase {
    int32_t w, h, iBitrate, iFps, wOut, hOut;
  };
  const SCase kCases[] = {
      {1280, 720, 500000, 30, 640, 368},     // the documented example
      {1280, 720, 500000, 0, 1280, 720},     // no frame rate: unchanged
      {1280, 720, 8000000, 25, 1280, 720},   // area within the limit
      {1920, 1080, 1000000, 25, 960, 544},   // 1920 -> 960, then 1080 -> 544
      {352, 288, 64000, 25, 352, 288},       // width >= height stops at once
      {480, 720, 100000, 25, 480, 368},      // portrait: the height halves until width >= height
  };
  // Halved sizes are rounded up to a multiple of 16, as in 720 / 2 = 360, which becomes 368, and
  // 1080 / 2 = 540, which becomes 544.
  for (const SCase& c : kCases) {
    SVideoEncoderParams p;
    p.m_iWidth = c.w;
    p.m_iHeight = c.h;
    p.m_iBitrate = c.iBitrate;
    p.m_iFrameRate = c.iFps;
    p.ChangeImageSizeToFitBitrateFramerate();
    EXPECT_EQ(p.m_iWidth, c.wOut) << c.w << "x" << c.h << " at " << c.iBitrate << "/" << c.iFps;
    EXPECT_EQ(p.m_iHeight, c.hOut) << c.w << "x" << c.h << " at " << c.iBitrate << "/" << c.iFps;
  }
}

TEST(VideoEncoderParams, HdSizesAreHalvedToStandardDefinition) {
  struct SCase {
    int32_t w, h, wOut, hOut;
  };
  const SCase kCases[] = {{1920, 1088, 480, 544}, {1280, 720, 640, 720}, {1440, 1080, 720, 544},
                          {704, 576, 704, 576},   {720, 480, 720, 480}};
  // Width is halved until it is at most 720, so 1920 goes to 960 and then 480. A height of 720
  // stays, while 1080 becomes 540 and is rounded up to 544.
  for (const SCase& c : kCases) {
    SVideoEncoderParams p;
    p.m_iWidth = c.w;
    p.m_iHeight = c.h;
    p.ChangeImageSizeToDisableHD();
    EXPECT_EQ(p.m_iWidth, c.wOut) << c.w << "x" << c.h;
    EXPECT_EQ(p.m_iHeight, c.hOut) << c.w << "x" << c.h;
  }
}

TEST(VideoEncoderParams, SimilarityAndDestinations) {
  SVideoEncoderParams a = Params(640, 368, 25, 1000000), b = a;
  EXPECT_TRUE(a.AreEncoderStaticParamsSimilar(b));
  EXPECT_TRUE(a.AreEncoderDynamicParamsSimilar(b));
  // Bit rate belongs to the dynamic settings, which a running codec can take; interlacing is
  // static and needs a new codec. Each change must show in just one of the two comparisons.
  b.m_iBitrate = 900000;
  EXPECT_TRUE(a.AreEncoderStaticParamsSimilar(b));
  EXPECT_FALSE(a.AreEncoderDynamicParamsSimilar(b));
  b = a;
  b.m_bInterlaced = true;
  EXPECT_FALSE(a.AreEncoderStaticParamsSimilar(b));
  EXPECT_TRUE(a.AreEncoderDynamicParamsSimilar(b));
  SVideoEncoderParams c;
  EXPECT_EQ(c.m_iChannelIndex, -1);
  EXPECT_FALSE(c.IsEnabled());
  c.EnableAll();
  EXPECT_TRUE(c.m_bFeedsLocal && c.m_bFeedsRemote && c.IsEnabled());
  c.DisableAll();
  EXPECT_FALSE(c.IsEnabled());
}

TEST(VideoEncodingVars, HistoryKeepsTheLast100TypesAndEmptiesWhenReported) {
  SVideoEncodingVars vars;
  vars.m_iChannelIndex = 2;
  SVideoEncoderParams p;
  p.m_bFeedsLocal = true;
  p.m_bFeedsRemote = true;
  vars.Enable(p);
  {
    // The lock ends with this block, before RememberUnitType is called, the form that is used
    // without holding it.
    CMutexProtection lock(vars.m_mtx);
    vars.m_iNALUnitCount = 150;
    // Start code and header make five bytes, given explicitly to AssignData since they begin with
    // zeros.
    vars.m_SPS.AssignData("\0\0\0\1\x67", 5);
  }
  // With room for 100 the first 50 types fall out. The report therefore starts with 50 % 32 = 18
  // and ends with 149 % 32 = 21, oldest first.
  for (int i = 0; i < 150; ++i) vars.RememberUnitType(static_cast<uint8_t>(i % 32));
  char szReport[1024];
  const int iLength = vars.DiagnosticReport(szReport, sizeof(szReport));
  std::string sExpected = "Channel:2 local+remote #Frames:150\r\nNAL Types: ";
  for (int i = 50; i < 150; ++i) sExpected += std::to_string(i % 32) + " ";
  sExpected += "\r\n";
  EXPECT_EQ(std::string(szReport), sExpected);
  EXPECT_EQ(iLength, static_cast<int>(sExpected.size()));
  vars.DiagnosticReport(szReport, sizeof(szReport));
  EXPECT_EQ(std::string(szReport), "Channel:2 local+remote #Frames:150\r\nNAL Types: \r\n");
  // Ten bytes cannot hold the report, so the result is 0 and not a shortened length.
  EXPECT_EQ(vars.DiagnosticReport(szReport, 10), 0);

  vars.ResetStreamVars();
  EXPECT_EQ(vars.GetNALUnitCount(), 0);
  CMutexProtection lock(vars.m_mtx);
  EXPECT_EQ(vars.m_SPS.m_uiLength, 5u);  // the parameter sets stay
}

}  // namespace
