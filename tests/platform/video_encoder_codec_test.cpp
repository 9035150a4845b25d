// The codec kit's H.264 video encoder: its Annex B output read by ffmpeg and
// ffprobe, key pictures where they are asked for, parameter changes on the
// open codec, and output buffers that are too small.
#include "platform/VideoEncoderCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/media/encoded_video_check.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using namespace plat;

// The memset runs first, so each field not named below is 0, and size has to be written after it.
// The maxima bind the codec for its whole life: one created with 320 and 240 refuses a later width
// of 640. maxFrameRate is in thousandths, so 30000 is 30 pictures a second.
VIDENC1_Params StaticParams(int32_t iMaxWidth, int32_t iMaxHeight) {
  VIDENC1_Params p;
  std::memset(&p, 0, sizeof(p));
  p.size = sizeof(p);
  p.encodingPreset = XDM_HIGH_QUALITY;
  p.rateControlPreset = IVIDEO_LOW_DELAY;
  p.maxWidth = iMaxWidth;
  p.maxHeight = iMaxHeight;
  p.maxFrameRate = 30000;
  p.maxBitRate = 6000000;
  p.dataEndianness = 1;
  p.inputChromaFormat = XDM_YUV_420SP;
  p.reconChromaFormat = XDM_YUV_420SP;
  return p;
}

// Builds a complete set each time, because XDM_SETPARAMS is handed the whole structure and not a
// change. Frame rates are scaled to thousandths: 25 becomes 25000. The reference and target rates
// are kept equal here.
VIDENC1_DynamicParams DynamicParams(int32_t iWidth, int32_t iHeight, int32_t iFps, int32_t iBitRate) {
  VIDENC1_DynamicParams d;
  std::memset(&d, 0, sizeof(d));
  d.size = sizeof(d);
  d.inputWidth = iWidth;
  d.inputHeight = iHeight;
  d.refFrameRate = iFps * 1000;
  d.targetFrameRate = iFps * 1000;
  d.targetBitRate = iBitRate;
  d.intraFrameInterval = 30;
  d.forceFrame = IVIDEO_NA_FRAME;
  d.interFrameInterval = 1;
  return d;
}

// One open codec in the "encode" engine, fed NV12 pictures.
class CCodec {
 public:
  // A constructor cannot return a failure, so the outcome is kept for IsOk(). If the creation
  // fails, no parameters are set and m_iSetResult stays at XDM_EFAIL. Tests must assert IsOk()
  // before they encode.
  CCodec(int32_t iMaxWidth, int32_t iMaxHeight, const VIDENC1_DynamicParams& dyn) : m_dyn(dyn) {
    m_hEngine = Engine_open("encode", nullptr, nullptr);
    VIDENC1_Params params = StaticParams(iMaxWidth, iMaxHeight);
    m_hCodec = VIDENC1_create(m_hEngine, "h264enc", &params);
    if (m_hCodec) m_iSetResult = VIDENC1_control(m_hCodec, XDM_SETPARAMS, &m_dyn, nullptr);
  }
  // The codec goes before the engine it was created in.
  ~CCodec() {
    VIDENC1_delete(m_hCodec);
    Engine_close(m_hEngine);
  }
  bool IsOk() const { return m_hCodec != nullptr && m_iSetResult == XDM_EOK; }
  // m_dyn takes the new values before the codec answers, so Encode() lays out its planes by the
  // last set asked for. Passing Dyn() itself is allowed: the assignment is then to the same
  // object.
  int32_t Set(const VIDENC1_DynamicParams& dyn) {
    m_dyn = dyn;
    return VIDENC1_control(m_hCodec, XDM_SETPARAMS, &m_dyn, nullptr);
  }
  // Edits through this reference change the size that Encode() assumes at once, but the codec
  // learns of them only in the next Set().
  VIDENC1_DynamicParams& Dyn() { return m_dyn; }

  // Encodes one NV12 picture of the current size into a buffer of iOutSize
  // bytes; the unit is appended to the stream.
  int32_t Encode(const std::vector<uint8_t>& vecPicture, int32_t iOutSize, VIDENC1_OutArgs* pOut,
                 std::vector<uint8_t>* pUnit = nullptr) {
    // The picture must hold w * h * 3 / 2 bytes for the size in m_dyn, 115200 for 320x240. Nothing
    // here compares that with vecPicture.size().
    const int32_t w = m_dyn.inputWidth, h = m_dyn.inputHeight;
    IVIDEO1_BufDescIn in = Planes(vecPicture.data(), w, h);
    std::vector<int8_t> vecOut(static_cast<size_t>(iOutSize));
    return EncodeInto(&in, vecOut.data(), iOutSize, pOut, pUnit);
  }
  // Describes one contiguous NV12 picture: the luma rows, then interleaved chroma of the same
  // pitch and half the rows. For 320x240 that is 76800 bytes, and 38400 more from offset 76800.
  // The descriptor only borrows the memory, so the picture must outlive the call that uses it.
  static IVIDEO1_BufDescIn Planes(const uint8_t* pPicture, int32_t w, int32_t h) {
    IVIDEO1_BufDescIn in;
    std::memset(&in, 0, sizeof(in));
    in.numBufs = 2;
    in.frameWidth = w;
    in.frameHeight = h;
    in.framePitch = w;
    in.bufDesc[0].buf = reinterpret_cast<int8_t*>(const_cast<uint8_t*>(pPicture));
    in.bufDesc[0].bufSize = w * h;
    in.bufDesc[1].buf = in.bufDesc[0].buf + w * h;
    in.bufDesc[1].bufSize = w * h / 2;
    return in;
  }
  // Takes a ready descriptor and a caller's buffer, so a test can hand in bad planes or a guarded
  // block. Only a successful call adds to m_vecStream and fills pUnit. After a failure both are as
  // before, and the saved stream holds complete units only.
  int32_t EncodeInto(IVIDEO1_BufDescIn* pIn, int8_t* pOutBuf, int32_t iOutSize, VIDENC1_OutArgs* pOut,
                     std::vector<uint8_t>* pUnit = nullptr) {
    int8_t* apBufs[1] = {pOutBuf};
    int32_t aiSizes[1] = {iOutSize};
    XDM_BufDesc out = {apBufs, 1, aiSizes};
    VIDENC1_InArgs inArgs = {sizeof(VIDENC1_InArgs), 1, 1};
    // Cleared before the call, so a field that the codec leaves alone reads as 0 and not as the
    // result of an earlier picture.
    std::memset(pOut, 0, sizeof(*pOut));
    pOut->size = sizeof(*pOut);
    const int32_t iResult = VIDENC1_process(m_hCodec, pIn, &out, &inArgs, pOut);
    if (iResult == XDM_EOK) {
      const auto* p = reinterpret_cast<const uint8_t*>(pOutBuf);
      m_vecStream.insert(m_vecStream.end(), p, p + pOut->bytesGenerated);
      if (pUnit) pUnit->assign(p, p + pOut->bytesGenerated);
    }
    return iResult;
  }
  const std::vector<uint8_t>& Stream() const { return m_vecStream; }
  // Writes everything encoded since the construction, not just the last unit, and returns the path
  // for the ffmpeg and ffprobe helpers. The file lives in the directory of dir, which must still
  // exist when they run.
  std::string Save(const vrxtest::TempDir& dir, const char* szName) const {
    const std::string sPath = dir.File(szName);
    vrxtest::WriteFile(sPath, std::string(m_vecStream.begin(), m_vecStream.end()));
    return sPath;
  }

 private:
  Engine_Handle m_hEngine = nullptr;
  VIDENC1_Handle m_hCodec = nullptr;
  VIDENC1_DynamicParams m_dyn;
  int32_t m_iSetResult = XDM_EFAIL;
  std::vector<uint8_t> m_vecStream;
};

// More than twice a raw 320x240 NV12 picture (115200 bytes), so in the tests that use it the
// buffer is not what limits a unit.
constexpr int32_t kOut = 256 * 1024;

// Incompressible pictures, so the rate control has to spend what it is given.
std::vector<uint8_t> NoisePicture(int32_t w, int32_t h, uint32_t uSeed) {
  std::vector<uint8_t> vec(static_cast<size_t>(w * h * 3 / 2));
  // The seed fixes the whole picture, so a run can be repeated, while another seed gives unrelated
  // bytes.
  std::mt19937 gen(uSeed);
  for (uint8_t& by : vec) by = static_cast<uint8_t>(gen());
  return vec;
}

TEST(VideoEncoderCodec, StreamDecodesWithParameterSetsBeforeEachIdrAndFourByteStartCodes) {
  vrxtest::TempDir dir;
  CCodec codec(320, 240, DynamicParams(320, 240, 25, 800000));
  ASSERT_TRUE(codec.IsOk());
  std::vector<int32_t> vecTypes;
  for (uint32_t n = 0; n < 61; ++n) {
    VIDENC1_OutArgs out;
    std::vector<uint8_t> unit;
    // Set anew for each picture, because m_dyn keeps its value: without the return to
    // IVIDEO_NA_FRAME, picture 46 would be requested as an IDR picture too.
    codec.Dyn().forceFrame = n == 45 ? IVIDEO_IDR_FRAME : IVIDEO_NA_FRAME;
    ASSERT_EQ(codec.Set(codec.Dyn()), XDM_EOK);
    ASSERT_EQ(codec.Encode(vrxtest::PatternNV12(320, 240, n), kOut, &out, &unit), XDM_EOK) << n;
    ASSERT_GT(out.bytesGenerated, 0);
    vecTypes.push_back(out.encodedFrameType);
    const std::vector<int> types = vrxtest::UnitTypes(unit.data(), unit.size());
    if (out.encodedFrameType == IVIDEO_IDR_FRAME) {
      EXPECT_EQ(types, (std::vector<int>{7, 8, 5})) << n;
    } else {
      EXPECT_EQ(types, (std::vector<int>{1})) << n;  // one slice, no SEI or delimiter
    }
  }
  // IDR first and when forced; I pictures at the intra frame interval,
  // counted from the last key picture.
  for (size_t n = 0; n < vecTypes.size(); ++n) {
    const int32_t iExpected = (n == 0 || n == 45) ? IVIDEO_IDR_FRAME : n == 30 ? IVIDEO_I_FRAME : IVIDEO_P_FRAME;
    EXPECT_EQ(vecTypes[n], iExpected) << n;
  }
  for (const vrxtest::SNalUnit& unit : vrxtest::SplitAnnexB(codec.Stream().data(), codec.Stream().size()))
    EXPECT_EQ(unit.iStartCode, 4) << unit.uOffset;

  const std::string sPath = codec.Save(dir, "pattern.h264");
  EXPECT_TRUE(vrxtest::DecodesCleanly(sPath));
  const vrxtest::SProbedStream stream = vrxtest::CountFrames(sPath);
  EXPECT_EQ(stream.iFrames, 61);
  EXPECT_EQ(stream.iWidth, 320);
  EXPECT_EQ(stream.iHeight, 240);
  const std::vector<vrxtest::SProbedFrame> frames = vrxtest::ProbeFrames(sPath);
  ASSERT_EQ(frames.size(), 61u);
  // Picture 30 is intra coded but not an IDR picture, so it must not be flagged as key. Its type
  // is checked separately below.
  for (size_t n = 0; n < frames.size(); ++n) EXPECT_EQ(frames[n].bKey, n == 0 || n == 45) << n;
  EXPECT_EQ(frames[30].sPictType, "I");

  // The decoded pictures are the pattern's, frame by frame.
  const auto luma = vrxtest::DecodeLuma(sPath, 320, 240);
  ASSERT_EQ(luma.size(), 61u);
  for (uint32_t n = 0; n < luma.size(); n += 10) {
    const std::vector<uint8_t> ref = vrxtest::PatternNV12(320, 240, n);
    EXPECT_GT(vrxtest::LumaPsnr(luma[n].data(), ref.data(), 320 * 240), 30.0) << n;
    // The pattern carries its own frame number. Reading it back catches a picture that was
    // dropped, repeated or moved, even if neighbouring pictures look enough alike to pass the PSNR
    // limit.
    const vrxtest::SStandInCode code = vrxtest::ReadStandInCode(luma[n].data(), 320, 240, 320);
    EXPECT_TRUE(code.bValid) << n;
    EXPECT_EQ(code.uFrame, n);
  }
}

TEST(VideoEncoderCodec, OutputBufferTooSmallFailsWithoutWritingAndTheNextPictureIsIdr) {
  CCodec codec(320, 240, DynamicParams(320, 240, 25, 800000));
  ASSERT_TRUE(codec.IsOk());
  VIDENC1_OutArgs out;
  // Two normal pictures first, so the stream is under way and the next picture would be P if
  // nothing failed.
  ASSERT_EQ(codec.Encode(vrxtest::PatternNV12(320, 240, 0), kOut, &out), XDM_EOK);
  ASSERT_EQ(codec.Encode(vrxtest::PatternNV12(320, 240, 1), kOut, &out), XDM_EOK);

  // A buffer of 64 bytes at the start of a guarded block: the call is told 64.
  std::vector<int8_t> vecGuarded(4096, 0x5A);
  // Noise cannot be coded into 64 bytes, while a pattern picture close to its predecessor might
  // be.
  const std::vector<uint8_t> noise = NoisePicture(320, 240, 7);
  IVIDEO1_BufDescIn in = CCodec::Planes(noise.data(), 320, 240);
  VIDENC1_OutArgs small;
  EXPECT_EQ(codec.EncodeInto(&in, vecGuarded.data(), 64, &small), XDM_EFAIL);
  // extendedError is a set of bits, so only this one is tested and others may accompany it.
  EXPECT_EQ(static_cast<uint32_t>(small.extendedError) & XDM_OUTBUFTOOSMALL, XDM_OUTBUFTOOSMALL);
  EXPECT_EQ(small.bytesGenerated, 0);
  // The check includes the first 64 bytes: not even the start of the unit may be left in the
  // buffer.
  for (int8_t by : vecGuarded) ASSERT_EQ(by, 0x5A);
  std::vector<uint8_t> unit;

  // The lost picture is not referred to: the next one is an IDR picture.
  ASSERT_EQ(codec.Encode(vrxtest::PatternNV12(320, 240, 3), kOut, &out, &unit), XDM_EOK);
  EXPECT_EQ(out.encodedFrameType, IVIDEO_IDR_FRAME);
  EXPECT_EQ(vrxtest::UnitTypes(unit.data(), unit.size()), (std::vector<int>{7, 8, 5}));
}

TEST(VideoEncoderCodec, PlanesSmallerThanThePictureAreRefused) {
  CCodec codec(320, 240, DynamicParams(320, 240, 25, 800000));
  ASSERT_TRUE(codec.IsOk());
  const int32_t w = 320, h = 240;
  // Exactly as long as the planes say, so a read past them is ASan's.
  std::vector<uint8_t> luma(static_cast<size_t>(w * h), 100);
  // 320 * 119 = 38080 bytes, where a 320x240 picture needs 320 * 120 = 38400.
  std::vector<uint8_t> chroma(static_cast<size_t>(w * (h / 2 - 1)), 128);  // one row short
  IVIDEO1_BufDescIn in = CCodec::Planes(luma.data(), w, h);
  in.bufDesc[1] = {reinterpret_cast<int8_t*>(chroma.data()), static_cast<int32_t>(chroma.size())};
  std::vector<int8_t> vecOut(kOut);
  VIDENC1_OutArgs out;
  EXPECT_EQ(codec.EncodeInto(&in, vecOut.data(), kOut, &out), XDM_EFAIL);
  in.bufDesc[1].buf = nullptr;
  EXPECT_EQ(codec.EncodeInto(&in, vecOut.data(), kOut, &out), XDM_EFAIL);
  in = CCodec::Planes(luma.data(), w, h);
  // The chroma plane described here starts at the end of luma, which holds no chroma rows, so the
  // refusal has to come before that plane is read.
  in.framePitch = w - 2;  // narrower than the picture
  EXPECT_EQ(codec.EncodeInto(&in, vecOut.data(), kOut, &out), XDM_EFAIL);
}

TEST(VideoEncoderCodec, SizeAndRatesChangeOnTheOpenCodec) {
  vrxtest::TempDir dir;
  CCodec codec(320, 240, DynamicParams(320, 240, 25, 400000));
  ASSERT_TRUE(codec.IsOk());
  VIDENC1_OutArgs out;
  // Bytes per picture follow bit rate / frame rate on incompressible input.
  auto AverageBytes = [&](int iFrames, uint32_t uSeed) {
    // Averages the second half only: of 50 pictures, numbers 25 to 49 are summed and divided by
    // 25. The divisor iFrames - iFrames / 2 also fits an odd count.
    int64_t llBytes = 0;
    for (int i = 0; i < iFrames; ++i) {
      // Each picture has its own seed, so prediction from the previous one saves nothing. EXPECT
      // is used because ASSERT returns without a value, which a lambda returning double does not
      // allow.
      EXPECT_EQ(codec.Encode(NoisePicture(codec.Dyn().inputWidth, codec.Dyn().inputHeight, uSeed + i), kOut, &out),
                XDM_EOK);
      if (i >= iFrames / 2) llBytes += out.bytesGenerated;  // after the rate control settled
    }
    return static_cast<double>(llBytes) / (iFrames - iFrames / 2);
  };
  const double dAt400k25 = AverageBytes(50, 0);
  // 400000 / 25 / 8 = 2000 bytes a picture, give or take 400.
  EXPECT_NEAR(dAt400k25, 400000.0 / 25 / 8, 0.2 * 400000.0 / 25 / 8);

  VIDENC1_DynamicParams dyn = codec.Dyn();
  dyn.targetBitRate = 100000;
  ASSERT_EQ(codec.Set(dyn), XDM_EOK);
  const double dAt100k25 = AverageBytes(50, 100);
  EXPECT_NEAR(dAt100k25, 100000.0 / 25 / 8, 0.2 * 100000.0 / 25 / 8);

  // Both rates move together. At 10 pictures a second the same 100000 bits allow 1250 bytes a
  // picture instead of 500.
  dyn.targetFrameRate = dyn.refFrameRate = 10000;
  ASSERT_EQ(codec.Set(dyn), XDM_EOK);
  const double dAt100k10 = AverageBytes(40, 200);
  EXPECT_NEAR(dAt100k10, 100000.0 / 10 / 8, 0.2 * 100000.0 / 10 / 8);

  // A new size: the stream goes on with an IDR picture at that size.
  dyn.inputWidth = 160;
  dyn.inputHeight = 128;
  ASSERT_EQ(codec.Set(dyn), XDM_EOK);
  std::vector<uint8_t> unit;
  ASSERT_EQ(codec.Encode(vrxtest::PatternNV12(160, 128, 0), kOut, &out, &unit), XDM_EOK);
  EXPECT_EQ(out.encodedFrameType, IVIDEO_IDR_FRAME);
  for (uint32_t n = 1; n < 5; ++n) ASSERT_EQ(codec.Encode(vrxtest::PatternNV12(160, 128, n), kOut, &out), XDM_EOK);
  const std::string sPath = codec.Save(dir, "changes.h264");
  EXPECT_TRUE(vrxtest::DecodesCleanly(sPath, 25));
  const std::vector<vrxtest::SProbedFrame> frames = vrxtest::ProbeFrames(sPath);
  // 50 + 50 + 40 noise pictures and 5 of the new size make 145, so 139 is the last at 320x240 and
  // 140 the first at 160x128.
  ASSERT_EQ(frames.size(), 145u);
  EXPECT_EQ(frames[139].iWidth, 320);
  EXPECT_EQ(frames[140].iWidth, 160);
  EXPECT_EQ(frames[140].iHeight, 128);
}

TEST(VideoEncoderCodec, RefusesUnusableParameters) {
  Engine_Handle hEngine = Engine_open("encode", nullptr, nullptr);
  ASSERT_NE(hEngine, nullptr);
  VIDENC1_Params params = StaticParams(320, 240);
  EXPECT_EQ(VIDENC1_create(hEngine, "jpegenc", &params), nullptr);  // not a video encoder
  EXPECT_EQ(Engine_getLastError(hEngine), Engine_ENOTFOUND);
  // An odd width does not divide into the pixel pairs that 4:2:0 chroma needs.
  params.maxWidth = 321;
  EXPECT_EQ(VIDENC1_create(hEngine, "h264enc", &params), nullptr);
  EXPECT_EQ(Engine_getLastError(hEngine), Engine_ECODECCREATE);
  params = StaticParams(320, 240);
  // Counted relative to the start, so codecs alive elsewhere in the process do not matter.
  const int iBefore = CountVideoEncoderCodecs();
  VIDENC1_Handle hCodec = VIDENC1_create(hEngine, "h264enc", &params);
  ASSERT_NE(hCodec, nullptr);
  EXPECT_EQ(CountVideoEncoderCodecs(), iBefore + 1);
  struct SCase {
    int32_t w, h, fps, rate;
  };
  // In order: too wide, too high, an odd width that is also over the maximum, no frame rate and no
  // bit rate.
  const SCase kBad[] = {{640, 240, 25, 1000}, {320, 480, 25, 1000}, {322 - 1, 240, 25, 1000}, {320, 240, 0, 1000},
                        {320, 240, 25, 0}};
  for (const SCase& c : kBad) {
    VIDENC1_DynamicParams dyn = DynamicParams(c.w, c.h, c.fps, c.rate);
    VIDENC1_Status status;
    std::memset(&status, 0, sizeof(status));
    EXPECT_EQ(VIDENC1_control(hCodec, XDM_SETPARAMS, &dyn, &status), XDM_EFAIL) << c.w << "x" << c.h;
  }
  // The refusals above must leave the codec usable. The buffer sizes reported below follow this
  // current size, 19200 and 9600 bytes, and not the 320x240 maximum.
  VIDENC1_DynamicParams dyn = DynamicParams(160, 120, 25, 1000);
  ASSERT_EQ(VIDENC1_control(hCodec, XDM_SETPARAMS, &dyn, nullptr), XDM_EOK);
  VIDENC1_Status status;
  std::memset(&status, 0, sizeof(status));
  ASSERT_EQ(VIDENC1_control(hCodec, XDM_GETBUFINFO, nullptr, &status), XDM_EOK);
  EXPECT_EQ(status.bufInfo.minNumInBufs, 2);
  EXPECT_EQ(status.bufInfo.minInBufSize[0], 160 * 120);
  EXPECT_EQ(status.bufInfo.minInBufSize[1], 160 * 60);
  VIDENC1_delete(hCodec);
  EXPECT_EQ(CountVideoEncoderCodecs(), iBefore);
  Engine_close(hEngine);
}

}  // namespace
