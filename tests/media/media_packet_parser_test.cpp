// The H.264 media packet parser: units and kinds of small buffers (4-byte
// and 3-byte start codes, zero bytes before a start code, a start code at
// the buffer's end, buffers without one), and every unit of ffmpeg-made
// streams checked against an independent cut of the same files.
#include "media/MediaPacketParser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/core/scoped_test_logger.h"
#include "support/media/ffmpeg_streams.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// One unit as the parser reports it. The length counts the start code too, so the next unit begins
// at iOffset + iLength: {8, 8, 4, 2} covers bytes 8 to 15, of which the first four are the start
// code.
struct SUnit {
  int iOffset;
  int iLength;
  int iStartCodeLength;
  int iKind;
  bool operator==(const SUnit& o) const {
    return iOffset == o.iOffset && iLength == o.iLength && iStartCodeLength == o.iStartCodeLength &&
           iKind == o.iKind;
  }
};

// GoogleTest finds this operator through the namespace of SUnit and prints units with it when a
// comparison fails; it must therefore stay in the same namespace as the struct.
std::ostream& operator<<(std::ostream& os, const SUnit& unit) {
  return os << "{at " << unit.iOffset << " len " << unit.iLength << " sc " << unit.iStartCodeLength << " kind "
            << unit.iKind << "}";
}

// Every unit of a buffer; the buffer is a heap copy of exactly its length,
// so that a read past its end is caught by AddressSanitizer.
std::vector<SUnit> ParseAll(const std::vector<uint8_t>& vBytes) {
  std::vector<uint8_t> vExact(vBytes);
  CMediaPacketParser parser;
  // data() of an empty vector may or may not be null, so the empty case passes nullptr explicitly
  // and tests the same input with every standard library.
  parser.Initialize(vExact.empty() ? nullptr : vExact.data(), static_cast<int>(vExact.size()));
  std::vector<SUnit> vUnits;
  while (parser.GetNal()) {
    // GetNalData points into vExact, so the difference is the offset of the unit's start code. It
    // is read only after GetNal returned true, and vExact has to outlive the parser's use of it.
    vUnits.push_back({static_cast<int>(parser.GetNalData() - vExact.data()), parser.GetNalLength(),
                      parser.GetStartCodeLength(), parser.GetPacketType()});
    // Units do not overlap and each holds at least its start code, so more units than bytes means
    // the parser no longer advances. The break turns an endless loop into a failed comparison.
    if (vUnits.size() > vExact.size()) break;  // a parser that never ends
  }
  EXPECT_FALSE(parser.GetNal()) << "an exhausted parser stays exhausted";
  return vUnits;
}

// bSyncMessage is set for the buffers that yield no unit at all: they must log one line, while the
// others must log nothing.
struct SBufferCase {
  const char* szName;
  std::vector<uint8_t> vBytes;
  std::vector<SUnit> vUnits;
  bool bSyncMessage;
};

TEST(MediaPacketParserTest, BuffersGiveTheirUnitsAndKinds) {
  // Units are written as offset, length, start code length, kind. The kind follows from the byte
  // after the start code: 0x67 & 0x1F is 7 and gives 1, 0x68 gives 8 and 2, 0x65 gives 5 and 3,
  // while 0x41 gives 1 and kind 0. In the case with five zero bytes at 6 to 10, the 4-byte start
  // code takes the last three and the 01 at 11, so it begins at 8 and the first unit is 8 bytes
  // long.
  const std::vector<SBufferCase> vCases = {
      {"SPS, PPS and IDR slice; the last runs to the end",
       {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21},
       {{0, 8, 4, 1}, {8, 8, 4, 2}, {16, 8, 4, 3}},
       false},
      {"a single unit is given once", {0, 0, 0, 1, 0x41, 0x9A, 0x02}, {{0, 7, 4, 0}}, false},
      {"bytes before the first start code are skipped",
       {0x12, 0x34, 0x00, 0x56, 0, 0, 0, 1, 0x41, 0x9A},
       {{4, 6, 4, 0}},
       false},
      {"SEI and other types are ordinary; the type is the low five bits",
       {0, 0, 0, 1, 0x06, 0x05, 0, 0, 0, 1, 0x25, 0xB8, 0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0xE7, 0x01},
       {{0, 6, 4, 0}, {6, 6, 4, 3}, {12, 6, 4, 0}, {18, 6, 4, 1}},
       false},
      {"3-byte start codes from outside encoders delimit units",
       {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88},
       {{0, 5, 3, 1}, {5, 5, 3, 2}, {10, 5, 3, 3}},
       false},
      {"4-byte and 3-byte start codes mixed, as x264 writes them",
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x80, 0, 0, 1, 0x65, 0x11},
       {{0, 6, 4, 1}, {6, 6, 4, 2}, {12, 6, 3, 3}, {18, 5, 3, 3}},
       false},
      {"zero bytes before a 4-byte start code stay with the unit before it",
       {0, 0, 0, 1, 0x41, 0xAA, 0, 0, 0, 0, 0, 1, 0x41, 0xBB},
       {{0, 8, 4, 0}, {8, 6, 4, 0}},
       false},
      {"zero bytes before the first start code are skipped",
       {0, 0, 0, 0, 0, 1, 0x65, 0x77},
       {{2, 6, 4, 3}},
       false},
      {"two start codes back to back give an empty unit, as on a 4-byte stream",
       {0, 0, 0, 1, 0, 0, 0, 1, 0x65, 0x77},
       {{0, 4, 4, 0}, {4, 6, 4, 3}},
       false},
      {"a start code with one byte behind it is a unit", {0, 0, 0, 1, 0x65}, {{0, 5, 4, 3}}, false},
      {"a 4-byte start code at the end gives no unit",
       {0, 0, 0, 1, 0x65, 0xAA, 0xBB, 0, 0, 0, 1},
       {{0, 7, 4, 3}},
       false},
      {"a 3-byte start code at the end gives no unit",
       {0, 0, 1, 0x41, 0xAA, 0, 0, 1},
       {{0, 5, 3, 0}},
       false},
      {"a lone 4-byte start code gives no unit", {0, 0, 0, 1}, {}, true},
      {"a lone 3-byte start code gives no unit", {0x55, 0, 0, 1}, {}, true},
      {"no start code at all", {0x65, 0x88, 0, 0, 2, 0, 1, 0xFF}, {}, true},
      {"two zero bytes at the end are no start code", {0, 0, 0, 1, 0x41, 0, 0}, {{0, 7, 4, 0}}, false},
      {"an empty buffer", {}, {}, true},
  };
  for (const SBufferCase& testCase : vCases) {
    SCOPED_TRACE(testCase.szName);
    // A logger for each case, made before the parser runs, keeps the lines of one buffer out of
    // the check of the next.
    vrxtest::CScopedTestLogger logger;
    EXPECT_EQ(testCase.vUnits, ParseAll(testCase.vBytes));
    const std::vector<std::string> vLines = logger.Lines();
    if (testCase.bSyncMessage) {
      // ParseAll calls GetNal twice on such a buffer, once in its loop and once after it, yet
      // exactly one line is expected: the second call must not repeat the message. The length is
      // that of the whole buffer, 4 for a lone 4-byte start code and 0 for the empty one.
      EXPECT_EQ(std::vector<std::string>{"2 Failed to find H264 SYNC word. Length=" +
                                         std::to_string(testCase.vBytes.size())},
                vLines);
    } else {
      EXPECT_TRUE(vLines.empty());
    }
  }
}

TEST(MediaPacketParserTest, NegativeLengthOrNullBufferGiveNoUnit) {
  vrxtest::CScopedTestLogger logger;
  const uint8_t abUnit[] = {0, 0, 0, 1, 0x65, 0x88};
  CMediaPacketParser parser;
  // Each bad argument comes with a good partner, a real pointer here and a positive length below,
  // so that neither check can hide behind the other.
  parser.Initialize(abUnit, -6);
  EXPECT_FALSE(parser.GetNal());
  parser.Initialize(nullptr, 6);
  EXPECT_FALSE(parser.GetNal());
  // The same object starts afresh on a good buffer.
  parser.Initialize(abUnit, sizeof(abUnit));
  ASSERT_TRUE(parser.GetNal());
  EXPECT_EQ(H264PK_IDR_SLICE, parser.GetPacketType());
  EXPECT_EQ(6, parser.GetNalLength());
  // The lengths appear as they were passed in, and the good buffer adds no third line. The extra
  // parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ((std::vector<std::string>{"2 Failed to find H264 SYNC word. Length=-6",
                                      "2 Failed to find H264 SYNC word. Length=6"}),
            logger.Lines());
}

TEST(MediaPacketParserTest, StartCodeLengthOfAUnit) {
  // Only the very start of the buffer counts: {0, 0, 0, 0, 1} gives 0 although 00 00 01 stands at
  // offset 2. A bare start code still has its length of 4 or 3 here, whereas the parser gives no
  // unit for it.
  const struct {
    std::vector<uint8_t> vBytes;
    int iLength;
  } aCases[] = {
      {{0, 0, 0, 1, 0x65}, 4}, {{0, 0, 1, 0x65}, 3}, {{0, 0, 0, 1}, 4}, {{0, 0, 1}, 3},
      {{0, 0, 0, 0, 1}, 0},    {{0, 1, 0x65}, 0},    {{0, 0}, 0},       {{0xFF, 0xF1, 0x50}, 0},
  };
  for (const auto& testCase : aCases) {
    std::vector<uint8_t> vExact(testCase.vBytes);
    EXPECT_EQ(testCase.iLength, mu::H264StartCodeLength(vExact.data(), static_cast<int>(vExact.size())));
  }
  // The length of 4 claims bytes that a null pointer does not have, so the pointer must be checked
  // before any byte is read.
  EXPECT_EQ(0, mu::H264StartCodeLength(nullptr, 4));
}

// The units of a whole Annex B file as an independent cut finds them: from
// each start code (only 00 00 00 01 in a 4-byte file, 00 00 01 in a 3-byte
// one) to the next; "offset length start-code-length nal-type" per line.
constexpr const char* CUT_ANNEX_B_PY = R"PY(
import sys
data = open(sys.argv[1], 'rb').read()
code = b'\x00\x00\x00\x01' if sys.argv[2] == '4' else b'\x00\x00\x01'
starts = []
at = data.find(code)
while at >= 0:
    starts.append(at)
    at = data.find(code, at + len(code))
for i, s in enumerate(starts):
    end = starts[i + 1] if i + 1 < len(starts) else len(data)
    print(s, end - s, len(code), data[s + len(code)] & 0x1F)
)PY";

// Translates the raw NAL type printed by the script into the parser's kind. The script itself
// knows nothing of these kinds, and types such as 1 and 6 both fall to the ordinary one.
int KindOfType(int iType) {
  switch (iType) {
    case 5: return H264PK_IDR_SLICE;
    case 7: return H264PK_SEQUENCE_PARAMS;
    case 8: return H264PK_PICTURE_PARAMS;
    default: return H264PK_ORDINARY;
  }
}

// szName becomes the end of the test's name, so it has to be unique among the cases and made of
// letters, digits or underscores.
struct SStreamCase {
  const char* szName;
  int iSlices;
  bool bThreeByte;
};

class MediaPacketParserStreamTest : public ::testing::TestWithParam<SStreamCase> {};

TEST_P(MediaPacketParserStreamTest, AccessUnitsOfAnFfmpegStreamGiveTheUnitsOfAnIndependentCut) {
  vrxtest::TempDir dir;
  vrxtest::SH264StreamSpec spec;
  spec.iSlices = GetParam().iSlices;
  spec.bThreeByteStartCodes = GetParam().bThreeByte;
  const std::string sPath = vrxtest::MakeH264Stream(dir.Path(), spec);
  ASSERT_FALSE(sPath.empty());
  const std::string sFile = vrxtest::ReadFile(sPath);
  const std::vector<vrxtest::SStreamPiece> vAccessUnits = vrxtest::ProbeStreamPackets(sPath);
  ASSERT_EQ(250u, vAccessUnits.size()) << "10 s at 25 fps";

  std::string sCutOut;
  // With -c, the path arrives as sys.argv[1] and the digit as sys.argv[2]. The digit must follow
  // the spec's start code setting, since it decides which pattern the script cuts at.
  ASSERT_EQ(0, vrxtest::RunTool({"/usr/bin/python3", "-c", CUT_ANNEX_B_PY, sPath, spec.bThreeByteStartCodes ? "3" : "4"},
                                &sCutOut));
  std::vector<SUnit> vExpected;
  std::istringstream cut(sCutOut);
  // The loop ends when a line no longer gives four numbers. The fourth is read as a NAL type and
  // replaced by its kind, so "0 29 4 7" would become offset 0, length 29, start code 4, sequence
  // parameters.
  for (SUnit unit; cut >> unit.iOffset >> unit.iLength >> unit.iStartCodeLength >> unit.iKind;) {
    unit.iKind = KindOfType(unit.iKind);
    vExpected.push_back(unit);
  }

  // Each access unit is handed to the parser as its own buffer, as the
  // encoder hands it over; no byte of it is skipped.
  vrxtest::CScopedTestLogger logger;
  std::vector<SUnit> vUnits;
  size_t uEnd = 0;
  int iKeyUnits = 0;
  for (const vrxtest::SStreamPiece& au : vAccessUnits) {
    ASSERT_EQ(uEnd, au.uOffset) << "access units follow each other";
    uEnd = au.uOffset + au.uSize;
    ASSERT_LE(uEnd, sFile.size());
    // Parser offsets are relative to this copy, so the access unit's own offset is added when a
    // unit is recorded; only then can it be compared with the cut of the whole file.
    std::vector<uint8_t> vBuffer(sFile.begin() + static_cast<long>(au.uOffset), sFile.begin() + static_cast<long>(uEnd));
    CMediaPacketParser parser;
    parser.Initialize(vBuffer.data(), static_cast<int>(vBuffer.size()));
    std::vector<int> vKinds;
    int iCovered = 0;
    while (parser.GetNal()) {
      // The sum of the lengths so far must equal the next unit's offset, which rules out both gaps
      // and overlaps. The check after the loop does the same for the buffer's last bytes.
      EXPECT_EQ(iCovered, parser.GetNalData() - vBuffer.data()) << "units follow each other";
      iCovered += parser.GetNalLength();
      vKinds.push_back(parser.GetPacketType());
      vUnits.push_back({static_cast<int>(au.uOffset) + static_cast<int>(parser.GetNalData() - vBuffer.data()),
                        parser.GetNalLength(), parser.GetStartCodeLength(), parser.GetPacketType()});
    }
    EXPECT_EQ(static_cast<int>(vBuffer.size()), iCovered);
    // A key access unit: SPS, PPS, then the IDR slices (SEI may lead the
    // first one); any other: ordinary slices only.
    std::vector<int> vSlices(static_cast<size_t>(spec.iSlices), au.bKey ? H264PK_IDR_SLICE : H264PK_ORDINARY);
    if (au.bKey) {
      ++iKeyUnits;
      // Stops the test before vKinds[0], vKinds[1] and the tail are read from a list that is too
      // short; with two slices at least four units are needed.
      ASSERT_GE(vKinds.size(), 2u + vSlices.size());
      EXPECT_EQ(H264PK_SEQUENCE_PARAMS, vKinds[0]);
      EXPECT_EQ(H264PK_PICTURE_PARAMS, vKinds[1]);
    }
    // Only the last iSlices kinds are compared, which leaves room for SEI between the parameter
    // sets and the first slice.
    EXPECT_EQ(vSlices, std::vector<int>(vKinds.end() - static_cast<long>(vSlices.size()), vKinds.end()));
  }
  EXPECT_EQ(sFile.size(), uEnd);
  // 250 access units with a key one every 50 make 5.
  EXPECT_EQ(5, iKeyUnits) << "an IDR every 50 frames";
  EXPECT_EQ(vExpected, vUnits);
  EXPECT_TRUE(logger.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Streams, MediaPacketParserStreamTest,
                         ::testing::Values(SStreamCase{"FourByte", 1, false}, SStreamCase{"ThreeByte", 1, true},
                                           SStreamCase{"TwoSlicesFourByte", 2, false},
                                           SStreamCase{"TwoSlicesThreeByte", 2, true}),
                         [](const ::testing::TestParamInfo<SStreamCase>& info) { return info.param.szName; });

}  // namespace
