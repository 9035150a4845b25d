// The media packet stitcher: fragment sequences with and without a writer
// (gaps, strays, restarts, short writes, the 8 MiB bound, the wrap of the
// packet counter), the writer's references, and the units of an ffmpeg
// stream cut into fragments and stitched back byte for byte.
#include "recording/writers/MediaPacketsStitcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "media/MediaPacketParser.h"
#include "support/media/ffmpeg_streams.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// A writer that keeps what it is given; it takes at most m_iAccept bytes of
// each write (all when negative) and counts its references.
class CKeepingWriter : public IStreamWriter {
 public:
  // The count starts at 0 and reaching it deletes nothing, because the writer lives on the test's
  // stack. It therefore equals the references the stitcher holds.
  int AddRef() override { return ++m_iRefs; }
  int Release() override { return --m_iRefs; }
  // Keeps everything offered, even when it reports fewer bytes as taken, so a refused frame still
  // shows up in m_vWrites.
  int Write(const void* pData, int iSize) override {
    m_vWrites.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iSize));
    m_vPointers.push_back(pData);
    return m_iAccept < 0 ? iSize : std::min(iSize, m_iAccept);
  }
  void SetEndOfStream() override { ++m_iEnds; }

  int m_iRefs = 0;
  int m_iAccept = -1;
  int m_iEnds = 0;
  std::vector<std::string> m_vWrites;
  std::vector<const void*> m_vPointers;
};

// A middle fragment is known only by carrying neither flag; a last fragment alone is a
// continuation and needs a frame in progress.
constexpr uint32_t FIRST = MPF_FIRST_FRAGMENT;
constexpr uint32_t LAST = MPF_LAST_FRAGMENT;
constexpr uint32_t MIDDLE = 0;
constexpr uint32_t WHOLE = MPF_WHOLE_UNIT;

// bTaken is the result HandleMediaPacket must give for this fragment.
struct SFragment {
  int32_t iNumber;
  uint32_t dwFlags;
  std::string sPayload;
  bool bTaken;
};

// The packet points into sPayload without copying it, so the bytes last only for this call.
// Whatever the stitcher needs later it has to copy itself.
bool Feed(CMediaPacketsStitcher& stitcher, int32_t iNumber, uint32_t dwFlags, const std::string& sPayload) {
  SMediaPacket packet;
  packet.eChannelType = SCT_VIDEO;
  packet.iPacketNumber = iNumber;
  packet.dwFlags = dwFlags | MPF_KEY_FRAME;  // other bits play no part
  packet.pData = reinterpret_cast<const uint8_t*>(sPayload.data());
  packet.iDataLength = static_cast<int>(sPayload.size());
  return stitcher.HandleMediaPacket(packet);
}

struct SSequenceCase {
  const char* szName;
  std::vector<SFragment> vFragments;
  std::vector<std::string> vWritten;
};

TEST(MediaPacketsStitcherTest, FragmentSequencesWithAWriter) {
  // A refused fragment leaves the frame and the expected number alone: after 5, number 7 is
  // refused and 6 still fits. A first fragment is taken with whatever number it has and discards
  // the frame in progress. The number after INT_MAX is INT_MIN, so the successor has to be
  // computed with wrapping arithmetic.
  const std::vector<SSequenceCase> vCases = {
      {"three fragments make one frame", {{5, FIRST, "ab", true}, {6, MIDDLE, "cd", true}, {7, LAST, "ef", true}},
       {"abcdef"}},
      {"a gap refuses the rest of the frame",
       {{5, FIRST, "ab", true}, {6, MIDDLE, "cd", true}, {8, LAST, "ef", false}},
       {}},
      {"after a gap the next first fragment starts over",
       {{5, FIRST, "ab", true}, {7, LAST, "cd", false}, {8, FIRST, "xy", true}, {9, LAST, "z", true}},
       {"xyz"}},
      {"a late fragment after a refused one still fits its place",
       {{5, FIRST, "ab", true}, {7, LAST, "ef", false}, {6, LAST, "cd", true}},
       {"abcd"}},
      {"a continuation without its first fragment is refused",
       {{6, MIDDLE, "cd", false}, {7, LAST, "ef", false}},
       {}},
      {"a continuation after a written frame is refused",
       {{5, WHOLE, "ab", true}, {6, LAST, "cd", false}, {7, FIRST, "e", true}, {8, LAST, "f", true}},
       {"ab", "ef"}},
      {"a new first fragment drops the frame in progress",
       {{5, FIRST, "ab", true}, {6, FIRST, "cd", true}, {7, LAST, "ef", true}},
       {"cdef"}},
      {"whole frames go one by one", {{1, WHOLE, "a", true}, {2, WHOLE, "bc", true}, {3, WHOLE, "d", true}},
       {"a", "bc", "d"}},
      {"the packet counter wraps",
       {{INT_MAX, FIRST, "ab", true}, {INT_MIN, MIDDLE, "cd", true}, {INT_MIN + 1, LAST, "ef", true}},
       {"abcdef"}},
      {"a fragment without payload is refused and changes nothing",
       {{5, FIRST, "ab", true}, {6, MIDDLE, "", false}, {6, LAST, "cd", true}},
       {"abcd"}},
  };
  for (const SSequenceCase& testCase : vCases) {
    SCOPED_TRACE(testCase.szName);
    CKeepingWriter writer;
    {
      // The inner block destroys the stitcher before the reference count is checked.
      CMediaPacketsStitcher stitcher;
      stitcher.SetStreamWriter(&writer);
      for (const SFragment& fragment : testCase.vFragments) {
        EXPECT_EQ(fragment.bTaken, Feed(stitcher, fragment.iNumber, fragment.dwFlags, fragment.sPayload))
            << "fragment " << fragment.iNumber;
      }
      const uint8_t* pData = nullptr;
      int iSize = 0;
      EXPECT_FALSE(stitcher.HasCompletePacket(pData, iSize)) << "with a writer nothing waits";
    }
    EXPECT_EQ(testCase.vWritten, writer.m_vWrites);
    EXPECT_EQ(0, writer.m_iRefs) << "the stitcher's reference goes with it";
  }
}

TEST(MediaPacketsStitcherTest, AWholeFrameGoesToTheWriterWhereItLies) {
  CKeepingWriter writer;
  CMediaPacketsStitcher stitcher;
  stitcher.SetStreamWriter(&writer);
  // The explicit length is needed because the unit begins with zero bytes, which would end a plain
  // C string.
  const std::string sUnit("\x00\x00\x00\x01\x65\x88", 6);
  SMediaPacket packet;
  packet.iPacketNumber = 3;
  packet.dwFlags = MPF_WHOLE_KEY_FRAME_UNIT;
  packet.pData = reinterpret_cast<const uint8_t*>(sUnit.data());
  packet.iDataLength = static_cast<int>(sUnit.size());
  EXPECT_TRUE(stitcher.HandleMediaPacket(packet));
  ASSERT_EQ(1u, writer.m_vPointers.size());
  // The writer gets the packet's own address, so it must be done with the bytes when Write
  // returns.
  EXPECT_EQ(static_cast<const void*>(sUnit.data()), writer.m_vPointers[0]);
  EXPECT_EQ(nullptr, stitcher.GetInternalDataPtr()) << "nothing was copied";
}

TEST(MediaPacketsStitcherTest, AShortWriteIsReported) {
  CKeepingWriter writer;
  writer.m_iAccept = 3;
  CMediaPacketsStitcher stitcher;
  stitcher.SetStreamWriter(&writer);
  // Four bytes are offered and three taken, which makes the packet fail; the next one, with
  // exactly three, passes.
  EXPECT_FALSE(Feed(stitcher, 1, WHOLE, "abcd"));
  EXPECT_TRUE(Feed(stitcher, 2, WHOLE, "abc"));
  EXPECT_TRUE(Feed(stitcher, 3, FIRST, "ab"));
  // The joined frame "abcd" is offered in a single write, so the short count appears only with its
  // last fragment.
  EXPECT_FALSE(Feed(stitcher, 4, LAST, "cd"));
  // The frame is gone either way; the next one starts clean.
  EXPECT_FALSE(Feed(stitcher, 5, LAST, "e"));
  EXPECT_TRUE(Feed(stitcher, 6, WHOLE, "f"));
  // Each frame was offered once, the two failed ones included: a short write is not tried again.
  EXPECT_EQ((std::vector<std::string>{"abcd", "abc", "abcd", "f"}), writer.m_vWrites);
}

TEST(MediaPacketsStitcherTest, WithoutAWriterACompleteFrameWaitsForItsOwner) {
  CMediaPacketsStitcher stitcher;
  const uint8_t* pData = nullptr;
  int iSize = 0;
  EXPECT_TRUE(Feed(stitcher, 10, FIRST, "ab"));
  EXPECT_FALSE(stitcher.HasCompletePacket(pData, iSize)) << "a frame in progress is not complete";
  EXPECT_TRUE(Feed(stitcher, 11, LAST, "cd"));
  ASSERT_TRUE(stitcher.HasCompletePacket(pData, iSize));
  EXPECT_EQ("abcd", std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iSize)));
  // The caller gets a view into the stitcher's own buffer, not a copy, so it has to use the bytes
  // before the buffer is reset or a new frame begins.
  EXPECT_EQ(stitcher.GetInternalDataPtr(), pData);

  // A stray continuation does not grow the waiting frame.
  EXPECT_FALSE(Feed(stitcher, 12, LAST, "xx"));
  ASSERT_TRUE(stitcher.HasCompletePacket(pData, iSize));
  EXPECT_EQ("abcd", std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iSize)));

  // Asking for the frame does not remove it, as the second query above shows. The owner ends it by
  // a reset.
  stitcher.ResetBuffer();
  EXPECT_FALSE(stitcher.HasCompletePacket(pData, iSize));

  // A whole frame is copied in and waits; the next first fragment ends it.
  EXPECT_TRUE(Feed(stitcher, 13, WHOLE, "whole"));
  ASSERT_TRUE(stitcher.HasCompletePacket(pData, iSize));
  EXPECT_EQ("whole", std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iSize)));
  EXPECT_TRUE(Feed(stitcher, 14, FIRST, "ne"));
  EXPECT_FALSE(stitcher.HasCompletePacket(pData, iSize));
  EXPECT_TRUE(Feed(stitcher, 15, LAST, "xt"));
  ASSERT_TRUE(stitcher.HasCompletePacket(pData, iSize));
  EXPECT_EQ("next", std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iSize)));

  // The end of the stream forgets it.
  stitcher.SetEndOfStream();
  EXPECT_FALSE(stitcher.HasCompletePacket(pData, iSize));
  // Number 16 follows 15, yet it is refused because there is no frame left to continue.
  EXPECT_FALSE(Feed(stitcher, 16, LAST, "zz"));
}

TEST(MediaPacketsStitcherTest, FramesAreBoundedAtEightMebibytes) {
  const int iFragment = 1 << 20;
  const std::string sFragment(static_cast<size_t>(iFragment), 'v');
  // iFullFragments counts the first fragment too. The totals are 7 + 1 = 8 MiB, 8 MiB plus one
  // byte, and 8 + 1 = 9 MiB, so the bound itself is still allowed.
  struct {
    const char* szName;
    int iFullFragments;
    int iTail;
    bool bWritten;
  } aCases[] = {
      {"exactly 8 MiB", 7, iFragment, true},
      {"one byte more", 8, 1, false},
      {"a whole 8 MiB past the bound", 8, iFragment, false},
  };
  for (const auto& testCase : aCases) {
    SCOPED_TRACE(testCase.szName);
    CKeepingWriter writer;
    CMediaPacketsStitcher stitcher;
    stitcher.SetStreamWriter(&writer);
    int32_t iNumber = 100;
    ASSERT_TRUE(Feed(stitcher, iNumber++, FIRST, sFragment));
    // These must all be taken, even the eighth, which fills the frame to exactly 8 MiB; only the
    // fragment that goes past the bound is refused.
    for (int i = 1; i < testCase.iFullFragments; ++i) ASSERT_TRUE(Feed(stitcher, iNumber++, MIDDLE, sFragment));
    EXPECT_EQ(testCase.bWritten, Feed(stitcher, iNumber++, LAST, sFragment.substr(0, static_cast<size_t>(testCase.iTail))));
    if (testCase.bWritten) {
      ASSERT_EQ(1u, writer.m_vWrites.size());
      EXPECT_EQ(static_cast<size_t>(CMediaPacketsStitcher::MAX_FRAME_SIZE), writer.m_vWrites[0].size());
    } else {
      EXPECT_TRUE(writer.m_vWrites.empty());
    }
    // The next frame is stitched as usual.
    EXPECT_TRUE(Feed(stitcher, iNumber++, FIRST, "n"));
    EXPECT_TRUE(Feed(stitcher, iNumber++, LAST, "x"));
    EXPECT_EQ("nx", writer.m_vWrites.back());
  }

  // Without a writer a single packet past the bound is not copied in.
  CMediaPacketsStitcher stitcher;
  // With a writer a whole frame would be passed on in place. Without one it has to be copied in to
  // wait, and there the bound applies.
  const std::string sHuge(static_cast<size_t>(CMediaPacketsStitcher::MAX_FRAME_SIZE) + 1, 'h');
  EXPECT_FALSE(Feed(stitcher, 1, WHOLE, sHuge));
  const uint8_t* pData = nullptr;
  int iSize = 0;
  EXPECT_FALSE(stitcher.HasCompletePacket(pData, iSize));
}

TEST(MediaPacketsStitcherTest, WriterReferencesAreExchanged) {
  CKeepingWriter first;
  CKeepingWriter second;
  {
    CMediaPacketsStitcher stitcher;
    stitcher.SetStreamWriter(&first);
    EXPECT_EQ(1, first.m_iRefs);
    stitcher.SetStreamWriter(&second);
    EXPECT_EQ(0, first.m_iRefs);
    EXPECT_EQ(1, second.m_iRefs);
    // Setting the writer already held must leave the count at 1 and must not let it fall to 0 for
    // good.
    stitcher.SetStreamWriter(&second);
    EXPECT_EQ(1, second.m_iRefs) << "the same writer again keeps one reference";

    EXPECT_TRUE(Feed(stitcher, 1, FIRST, "ab"));
    // The writer is told about the end, and the half-built "ab" is thrown away, not written out as
    // a short frame.
    stitcher.SetEndOfStream();
    EXPECT_EQ(1, second.m_iEnds);
    EXPECT_FALSE(Feed(stitcher, 2, LAST, "cd")) << "the end of the stream drops the frame in progress";
    EXPECT_TRUE(second.m_vWrites.empty());

    stitcher.ReleaseWriter();
    EXPECT_EQ(0, second.m_iRefs);
    stitcher.SetEndOfStream();  // no writer: nothing to tell
    EXPECT_EQ(1, second.m_iEnds);
    // Set once more so that the destructor, too, is seen to give its reference back.
    stitcher.SetStreamWriter(&first);
  }
  EXPECT_EQ(0, first.m_iRefs);
  EXPECT_EQ(0, second.m_iRefs);
}

// The units of a real stream, cut into fragments as the broadcast splitter
// cuts packets, come out of the stitcher byte for byte, whatever the
// fragment size.
TEST(MediaPacketsStitcherTest, UnitsOfAnFfmpegStreamSurviveFragmentation) {
  vrxtest::TempDir dir;
  vrxtest::SH264StreamSpec spec;
  spec.iSeconds = 2;
  spec.iSlices = 2;
  const std::string sPath = vrxtest::MakeH264Stream(dir.Path(), spec);
  ASSERT_FALSE(sPath.empty());
  const std::string sFile = vrxtest::ReadFile(sPath);
  std::vector<std::string> vUnits;
  CMediaPacketParser parser;
  // The parser reads from sFile, which therefore has to outlive it. Each unit is copied out, as
  // the next GetNal moves on.
  parser.Initialize(sFile.data(), static_cast<int>(sFile.size()));
  while (parser.GetNal())
    vUnits.emplace_back(reinterpret_cast<const char*>(parser.GetNalData()), static_cast<size_t>(parser.GetNalLength()));
  // Two seconds at 25 pictures are 50 pictures with two slices each, and 100 + 2 + 1 makes 103
  // units.
  ASSERT_EQ(2u * 50u + 2u * 1u + 1u, vUnits.size()) << "two slices a frame, one SPS, PPS and SEI";

  // One byte gives the longest runs of middle fragments, while 1 MiB takes a unit up to that size
  // in one piece, which is the path without copying.
  for (const int iFragmentSize : {1, 7, 1400, 1 << 20}) {
    SCOPED_TRACE(iFragmentSize);
    CKeepingWriter writer;
    CMediaPacketsStitcher stitcher;
    stitcher.SetStreamWriter(&writer);
    // The counter runs on across units, so a unit's first fragment also has the number that
    // follows the unit before it.
    int32_t iNumber = 0;
    for (const std::string& sUnit : vUnits) {
      for (size_t uAt = 0; uAt < sUnit.size(); uAt += static_cast<size_t>(iFragmentSize)) {
        const size_t uEnd = std::min(sUnit.size(), uAt + static_cast<size_t>(iFragmentSize));
        // A unit of 10 bytes cut at 7 gives a first fragment of 7 bytes and a last one of 3. A
        // unit that fits one fragment gets both marks.
        const uint32_t dwFlags = mu::FragmentFlags(0, uAt == 0, uEnd == sUnit.size());
        ASSERT_TRUE(Feed(stitcher, iNumber++, dwFlags, sUnit.substr(uAt, uEnd - uAt)));
      }
    }
    EXPECT_EQ(vUnits, writer.m_vWrites);
  }
}

}  // namespace
