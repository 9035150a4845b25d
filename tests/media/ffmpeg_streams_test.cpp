// The ffmpeg-made streams of the media and container tests are what they
// claim to be, checked with ffprobe, ffmpeg and python: the start codes of
// each variant, slices, parameter sets before each IDR, frame counts, the
// ADTS header lengths and channel counts; the rewritten variants decode to
// the same pictures and sound as the originals; the ADTS reader stops where
// a frame is broken.
#include "support/media/ffmpeg_streams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// "<4-byte codes> <3-byte codes> <slices> <IDR slices> <SPS> <PPS>
// <parameter sets directly before each IDR (1/0)>" of an Annex B file.
constexpr const char* COUNT_UNITS_PY = R"PY(
import sys
data = open(sys.argv[1], 'rb').read()
units = []
at = data.find(b'\x00\x00\x01')
while at >= 0:
    four = at > 0 and data[at - 1] == 0
    units.append((4 if four else 3, data[at + 3] & 0x1F))
    at = data.find(b'\x00\x00\x01', at + 3)
types = [t for _, t in units]
ok = all(i >= 2 and types[i - 2:i] == [7, 8] or (i >= 3 and types[i - 3:i] == [7, 8, 6])
         for i, t in enumerate(types) if t == 5 and (i == 0 or types[i - 1] != 5))
print(sum(1 for l, _ in units if l == 4), sum(1 for l, _ in units if l == 3),
      sum(1 for t in types if t in (1, 5)), types.count(5), types.count(7), types.count(8), int(ok))
)PY";

std::string Probe(const std::string& sPath, const std::string& sEntries, bool bCountFrames = false) {
  std::vector<std::string> vArgs = {vrxtest::FFPROBE_PATH, "-v", "error", "-select_streams", "0"};
  if (bCountFrames) vArgs.push_back("-count_frames");
  vArgs.insert(vArgs.end(), {"-show_entries", sEntries, "-of", "default=nw=1", sPath});
  std::string sOut;
  EXPECT_EQ(0, vrxtest::RunTool(vArgs, &sOut)) << sPath;
  return sOut;
}

// The MD5 of what ffmpeg decodes from a file (frames or samples).
std::string DecodedMd5(const std::string& sPath) {
  std::string sOut;
  EXPECT_EQ(0, vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-xerror", "-i", sPath, "-f", "md5",
                                 "-"},
                                &sOut));
  return sOut;
}

TEST(FfmpegStreamsTest, H264VariantsHaveTheirStartCodesSlicesAndParameterSets) {
  vrxtest::TempDir dir;
  const struct {
    int iSlices;
    bool bThreeByte;
    const char* szCounts;
  } aCases[] = {
      // 250 pictures, an IDR every 50, parameter sets before each; x264's SEI
      // leads the first picture.
      {1, false, "261 0 250 5 5 5 1\n"},
      {1, true, "0 261 250 5 5 5 1\n"},
      {2, false, "511 0 500 10 5 5 1\n"},
      {2, true, "0 511 500 10 5 5 1\n"},
  };
  std::string sFirstMd5;
  for (const auto& testCase : aCases) {
    vrxtest::SH264StreamSpec spec;
    spec.iSlices = testCase.iSlices;
    spec.bThreeByteStartCodes = testCase.bThreeByte;
    const std::string sPath = vrxtest::MakeH264Stream(dir.Path(), spec);
    SCOPED_TRACE(sPath);
    ASSERT_FALSE(sPath.empty());
    std::string sCounts;
    ASSERT_EQ(0, vrxtest::RunTool({"/usr/bin/python3", "-c", COUNT_UNITS_PY, sPath}, &sCounts));
    EXPECT_EQ(testCase.szCounts, sCounts);
    EXPECT_EQ("codec_name=h264\nwidth=640\nheight=360\nr_frame_rate=25/1\nnb_read_frames=250\n",
              Probe(sPath, "stream=codec_name,width,height,r_frame_rate,nb_read_frames", true));
    const std::vector<vrxtest::SStreamPiece> vPackets = vrxtest::ProbeStreamPackets(sPath);
    ASSERT_EQ(250u, vPackets.size());
    for (size_t u = 0; u < vPackets.size(); ++u) EXPECT_EQ(u % 50 == 0, vPackets[u].bKey) << "packet " << u;
    // The rewritten start codes leave the pictures as they were.
    if (testCase.iSlices == 1) {
      const std::string sMd5 = DecodedMd5(sPath);
      EXPECT_FALSE(sMd5.empty());
      if (sFirstMd5.empty())
        sFirstMd5 = sMd5;
      else
        EXPECT_EQ(sFirstMd5, sMd5);
    }
  }
}

TEST(FfmpegStreamsTest, AacVariantsHaveTheirHeadersAndChannels) {
  vrxtest::TempDir dir;
  const struct {
    int iChannels;
    bool bCrc;
  } aCases[] = {{2, false}, {2, true}, {1, false}, {1, true}};
  std::string asMd5[3];
  for (const auto& testCase : aCases) {
    vrxtest::SAacStreamSpec spec;
    spec.iChannels = testCase.iChannels;
    spec.bCrcHeaders = testCase.bCrc;
    const std::string sPath = vrxtest::MakeAacStream(dir.Path(), spec);
    SCOPED_TRACE(sPath);
    ASSERT_FALSE(sPath.empty());
    EXPECT_EQ("codec_name=aac\nsample_rate=48000\nchannels=" + std::to_string(testCase.iChannels) + "\n",
              Probe(sPath, "stream=codec_name,sample_rate,channels"));

    // The reader cuts the file where ffprobe does, every header of the
    // variant's length, and nothing is left over.
    const std::string sData = vrxtest::ReadFile(sPath);
    const std::vector<vrxtest::SStreamPiece> vFrames = vrxtest::SplitAdtsFrames(sData);
    const std::vector<vrxtest::SStreamPiece> vPackets = vrxtest::ProbeStreamPackets(sPath);
    EXPECT_EQ(470u, vFrames.size()) << "10 s of 1024-sample frames at 48 kHz, with the encoder's priming";
    ASSERT_EQ(vPackets.size(), vFrames.size());
    size_t uEnd = 0;
    for (size_t u = 0; u < vFrames.size(); ++u) {
      EXPECT_EQ(vPackets[u].uOffset, vFrames[u].uOffset);
      EXPECT_EQ(vPackets[u].uSize, vFrames[u].uSize);
      EXPECT_EQ(testCase.bCrc ? 9 : 7, vFrames[u].iHeaderLength);
      uEnd = vFrames[u].uOffset + vFrames[u].uSize;
    }
    EXPECT_EQ(sData.size(), uEnd);

    // Headers with CRC carry the same sound.
    std::string& sMd5 = asMd5[testCase.iChannels];
    const std::string sDecoded = DecodedMd5(sPath);
    EXPECT_FALSE(sDecoded.empty());
    if (sMd5.empty())
      sMd5 = sDecoded;
    else
      EXPECT_EQ(sMd5, sDecoded);
  }
  EXPECT_NE(asMd5[1], asMd5[2]);
}

TEST(FfmpegStreamsTest, AdtsReaderStopsAtABrokenFrame) {
  // A 7-byte header with a frame length of iLength (no CRC).
  auto Header = [](int iLength) {
    std::string s = {'\xFF', '\xF1', '\x50', '\x80', '\0', '\0', '\xFC'};
    s[3] = static_cast<char>(0x80 | ((iLength >> 11) & 0x03));
    s[4] = static_cast<char>((iLength >> 3) & 0xFF);
    s[5] = static_cast<char>(((iLength & 0x07) << 5) | 0x1F);
    return s;
  };
  std::string sCrcHeader = Header(11);
  sCrcHeader[1] = '\xF0';
  const struct {
    const char* szName;
    std::string sData;
    std::vector<size_t> vSizes;
  } aCases[] = {
      {"two frames", Header(9) + "ab" + Header(7), {9, 7}},
      {"a header with CRC", sCrcHeader + "cr" + "ab", {11}},
      {"a frame shorter than its header", Header(9) + "ab" + Header(6) + "x", {9}},
      {"a frame shorter than its CRC header", std::string(sCrcHeader).replace(5, 1, 1, '\x1F') + "xxxx", {}},
      {"a frame running past the end", Header(9) + "ab" + Header(20) + "abc", {9}},
      {"no sync", std::string("\xFF\xE1\x50\x80\x01\x3F\xFC", 7), {}},
      {"a piece shorter than a header", Header(9) + "ab" + "\xFF\xF1", {9}},
  };
  for (const auto& testCase : aCases) {
    SCOPED_TRACE(testCase.szName);
    std::vector<size_t> vSizes;
    for (const vrxtest::SStreamPiece& frame : vrxtest::SplitAdtsFrames(testCase.sData)) vSizes.push_back(frame.uSize);
    EXPECT_EQ(testCase.vSizes, vSizes);
  }
}

}  // namespace
