// Codec memory sizing: the fixed blocks of each case (no engine), the
// codecs' records for the unit's creation parameters through the engine
// stand-in, input-stream counts, the report's texts and its bounds.
#include "app/CodecMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "media/CodecEngine.h"

namespace {

using Blocks = std::map<int32_t, int32_t>;

// The map with its bookkeeping blocks (24 and 56, once per block).
Blocks WithBookkeeping(Blocks blocks) {
  int32_t n = 0;
  for (const auto& e : blocks) n += e.second;
  blocks[24] += n;
  blocks[56] += n;
  return blocks;
}

board::SMemorySizingInputs OwnCapture(int iChannels, int w, int h) {
  board::SMemorySizingInputs in;
  in.m_iCaptureChannels = iChannels;
  in.m_iMaxWidth = w;
  in.m_iMaxHeight = h;
  in.m_iMaxFrameRate = 30;
  in.m_iCaptureBufferSize = 1842944;
  in.m_iMaxVideoBitrate = 10000000;
  in.m_iMaxAudioBitrate = 64000;
  return in;
}

cdr::SMediaStreamRules::SMediaInputStream Stream(bool bEnable, EStreamProcessingAction eVideo,
                                                 EStreamProcessingAction eAudio) {
  cdr::SMediaStreamRules::SMediaInputStream s;
  s.m_bEnable = bEnable;
  s.m_eVideoProcessingAction = eVideo;
  s.m_eAudioProcessingAction = eAudio;
  return s;
}

// The codec's records for the parameters, times iCount, into expected.
template <typename TParams>
void AddRecords(const CCodecEngine& engine, const char* szName, const char* szType, const TParams& params,
                int32_t iCount, Blocks& expected) {
  CCodecAlgorithm algorithm;
  ASSERT_TRUE(algorithm.Init(engine, szName, szType)) << szName;
  std::vector<plat::IALG_MemRec> v;
  ASSERT_TRUE(algorithm.GetMemoryRecords(reinterpret_cast<const plat::IALG_Params*>(&params), &v, nullptr));
  for (const auto& rec : v) expected[static_cast<int32_t>(rec.size)] += iCount;
}

TEST(CodecMemory, FixedBlocksOfTheOwnCapture) {
  struct SCase {
    const char* szName;
    board::SMemorySizingInputs in;
    Blocks expected;
  };
  const SCase cases[] = {
      {"one channel 1280x720",
       OwnCapture(1, 1280, 720),
       {{1842944, 3}, {1382400, 1 + 2}, {691200, 3}, {1843200, 1}, {4096, 2 + 1}, {1596, 2}, {1536, 1}}},
      {"1920 wide", OwnCapture(1, 1920, 1088),
       {{1842944, 3}, {3133440, 1 + 2}, {2073600, 2}, {4177920, 1}, {4096, 3}, {1596, 2}, {1536, 1}}},
      {"four channels", OwnCapture(4, 720, 576),
       {{1842944, 3}, {921600, 4}, {691200, 3}, {622080, 2}, {829440, 1}, {4096, 3}, {1596, 2}, {1536, 1}}},
      {"no channel: audio only", OwnCapture(0, 1280, 720), {{4096, 3}, {1596, 2}, {1536, 1}}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    CMemoryRequirementsMap map;
    const char* szStage = nullptr;
    board::CalculateMemoryRequirements(c.in, nullptr, map, &szStage);
    EXPECT_EQ(map.GetBlocks(), WithBookkeeping(c.expected));
    EXPECT_STREQ(szStage, "additional blocks");
  }
}

TEST(CodecMemory, CodecRecordsForTheUnitsCreationParameters) {
  CCodecEngine engine;
  ASSERT_NE(engine.GetHandle(), nullptr);
  board::SMemorySizingInputs in = OwnCapture(1, 1280, 720);
  CMemoryRequirementsMap map;
  board::CalculateMemoryRequirements(in, &engine, map);
  CMemoryRequirementsMap fixed;
  board::CalculateMemoryRequirements(in, nullptr, fixed);

  Blocks codecs;
  board::SH264EncCreateParams h264;
  h264.maxWidth = 1280;
  h264.maxHeight = 720;
  AddRecords(engine, "h264enc", "ti.sdo.ce.video1.IVIDENC1", h264, 2, codecs);
  board::SJpegEncCreateParams jpeg;
  jpeg.maxWidth = 1280;
  jpeg.maxHeight = 720;
  AddRecords(engine, "jpegenc", "ti.sdo.ce.image1.IIMGENC1", jpeg, 1, codecs);
  AddRecords(engine, "aacenc", "ti.sdo.ce.audio1.IAUDENC1", board::SAacEncCreateParams(), 2, codecs);
  AddRecords(engine, "aacdec", "ti.sdo.ce.audio1.IAUDDEC1", board::SAacDecCreateParams(), 1, codecs);
  // The stand-in sized the encoder's picture records by the record's own
  // width and height (3 x W x H is one of them).
  EXPECT_EQ(codecs.count(3 * 1280 * 720), 1u);

  Blocks expected;
  for (const auto& e : fixed.GetBlocks()) expected[e.first] += e.second;
  int32_t n = 0;
  for (const auto& e : codecs) {
    expected[e.first] += e.second;
    n += e.second;
  }
  // Bookkeeping counts every block, the codecs' too.
  expected[24] += n;
  expected[56] += n;
  EXPECT_EQ(map.GetBlocks(), expected);
  EXPECT_GT(map.CountBytes(), fixed.CountBytes());
}

TEST(CodecMemory, InputStreamsCountDecodersAndEncoders) {
  CCodecEngine engine;
  board::SMemorySizingInputs in = OwnCapture(1, 1280, 720);
  in.m_vInputStreams = {Stream(true, SPA_TRANSCODE, SPA_TRANSCODE), Stream(false, SPA_NATIVE, SPA_NATIVE),
                        Stream(true, SPA_FORWARD_AS_IS, SPA_FORWARD_AS_IS)};
  CMemoryRequirementsMap map;
  board::CalculateMemoryRequirements(in, nullptr, map);
  // 1920x1088 for the streams: 2 writer blocks, then S and W x H x 2; one
  // decoder's blocks need the decoder, which is missing without an engine;
  // 2 audio encoders, 1 audio decoder.
  EXPECT_EQ(map.GetBlocks(),
            WithBookkeeping({{2073600, 2}, {3133440, 2}, {4177920, 1}, {4096, 2 + 1}, {1596, 2}, {1536, 1}}));

  CMemoryRequirementsMap withEngine;
  board::CalculateMemoryRequirements(in, &engine, withEngine);
  EXPECT_EQ(withEngine.GetBlocks().at(3523584), 3);
  EXPECT_EQ(withEngine.GetBlocks().at(2097152), 1);
  // 2 encoders (Transcode, Native) of 2 instances each at 1920x1088: the
  // encoder's 3 x W x H record 4 times.
  EXPECT_EQ(withEngine.GetBlocks().at(3 * 1920 * 1088), 4);
}

TEST(CodecMemory, InputStreamsNoneEnabledSizeTheOwnCapture) {
  board::SMemorySizingInputs in = OwnCapture(1, 1280, 720);
  in.m_vInputStreams = {Stream(false, SPA_TRANSCODE, SPA_TRANSCODE)};
  CMemoryRequirementsMap a;
  board::CalculateMemoryRequirements(in, nullptr, a);
  CMemoryRequirementsMap b;
  board::CalculateMemoryRequirements(OwnCapture(1, 1280, 720), nullptr, b);
  EXPECT_EQ(a.GetBlocks(), b.GetBlocks());
}

TEST(CodecMemory, ReportTextsAndBounds) {
  CCodecEngine engine;
  board::SMemoryReportInputs in;
  in.m_iVideoChannels = 1;
  in.m_iAudioChannels = 1;
  in.m_iAudioSubChannels = 2;
  in.m_iAudioOutChannels = 1;
  in.m_bHasImage = true;
  in.m_iMaxWidth = 1280;
  in.m_iMaxHeight = 720;
  in.m_iMaxFrameRate = 30;
  in.m_iCaptureBufferSize = 1842944;
  char szReport[4096];
  const int n = board::ReportMemoryRequirements(in, &engine, true, szReport, sizeof(szReport));
  const std::string s(szReport, static_cast<size_t>(n));
  EXPECT_EQ(s.find("Failed"), std::string::npos) << s;
  EXPECT_EQ(s.find("JPEG Map\r\n"), 0u);
  const size_t uResult = s.find("Result map\r\n");
  ASSERT_NE(uResult, std::string::npos);
  EXPECT_NE(s.find("# Total: ", uResult), std::string::npos);
  // One audio channel of two sub-channels: 2 AAC encoders' input blocks.
  EXPECT_NE(s.find("2x1596"), std::string::npos) << s;
  EXPECT_NE(s.find("3x3523584"), std::string::npos) << s;

  // Without an engine every codec says so; without an image, the image does.
  in.m_bHasImage = false;
  const int m = board::ReportMemoryRequirements(in, nullptr, true, szReport, sizeof(szReport));
  const std::string t(szReport, static_cast<size_t>(m));
  EXPECT_EQ(t.find("Missing video image parameters!\r\n"), 0u) << t;
  EXPECT_NE(t.find("Failed to init aacenc!\r\n"), std::string::npos);
  EXPECT_NE(t.find("Failed to init aacdec!\r\n"), std::string::npos);
  in.m_bHasImage = true;
  const int u = board::ReportMemoryRequirements(in, nullptr, true, szReport, sizeof(szReport));
  const std::string v(szReport, static_cast<size_t>(u));
  EXPECT_NE(v.find("Failed to init h264enc!\r\nFailed to with h264dec!\r\nFailed to init jpegenc!\r\n"),
            std::string::npos)
      << v;

  // A small buffer: as far as room remains, always terminated.
  for (int iSize : {1, 5, 20, 64}) {
    char szSmall[64];
    std::memset(szSmall, 'x', sizeof(szSmall));
    const int k = board::ReportMemoryRequirements(in, &engine, false, szSmall, iSize);
    EXPECT_LT(k, iSize);
    EXPECT_EQ(szSmall[k], 0);
  }
  EXPECT_EQ(board::ReportMemoryRequirements(in, &engine, false, szReport, 0), 0);
}

}  // namespace
