// The demultiplexer over frames drawn by the test, with the software copy
// device underneath: pictures land pixel for pixel, line jumps drop the
// pictures being assembled, and no line outside a picture is ever copied.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/PreciseTimer.h"
#include "media/LineJumpsSummary.h"
#include "media/MuxedFrameDemuxer.h"
#include "support/media/muxed_frame_builder.h"

using testmedia::CContiguous;
using testmedia::CMuxedFrameBuilder;

namespace {

// Time moves only when the test says.
std::atomic<long long> g_llNow{1000000000LL};
long long TestClock() { return g_llNow.load(); }

class MuxedFrameDemuxer : public ::testing::Test {
 protected:
  static constexpr int32_t PICTURE_BYTES = 921600;

  void SetUp() override {
    m_pfnPrevious = CPreciseTimer::SetRawClockSource(TestClock);
    for (int i = 0; i < 4; ++i) m_apPictures[i].reset(new CContiguous(PICTURE_BYTES));
    m_demuxer.SetCopyAccess(plat::GetDmaCopyStandIn());
    m_demuxer.SetLineJumpsSummary(&m_jumps);
  }
  void TearDown() override {
    m_demuxer.CloseCopyDevice();
    CPreciseTimer::SetRawClockSource(m_pfnPrevious);
  }

  // As the capture prepares an active channel of that size.
  void Activate(int iChannel, int iWidth, int iHeight, int iRate = 25, SVideoCaptureChannelParams* pChannels = nullptr) {
    SVideoCaptureChannelParams& c = (pChannels ? pChannels : m_aChannels)[iChannel];
    c.m_bActive = true;
    c.m_iLineLength = iWidth;
    c.m_iHorzDecimation = iWidth >= 640 ? 1 : (iWidth < 320 ? 4 : 2);
    c.m_iWidth = iWidth;
    c.m_iVertDecimation = iHeight >= 480 ? 1 : (iHeight < 240 ? 4 : 2);
    c.m_bBothFields = iHeight >= 480;
    c.m_iHeight = iHeight;
    c.m_iFrameRate = iRate;
    c.m_aDecimators[0].Initialize(iRate);
    c.m_aDecimators[1].Initialize(iRate);
    CContiguous& picture = *m_apPictures[iChannel];
    memset(picture.Data(), 0xEE, PICTURE_BYTES);
    c.m_pLuma = picture.Data();
    c.m_uLumaPhys = picture.Physical();
    c.m_pChroma = picture.Data() + PICTURE_BYTES * 2 / 3;
    c.m_uChromaPhys = picture.Physical() + PICTURE_BYTES * 2 / 3;
  }

  // Every picture completed over the frame, in order.
  std::vector<int> DemuxWholeFrame(CMuxedFrameBuilder& frame) {
    frame.Draw();
    m_demuxer.StartFrame(frame.Data(), frame.Physical(), frame.Size());
    std::vector<int> vCompleted;
    for (int iGuard = 0; iGuard < 100; ++iGuard) {
      const int iChannel = m_demuxer.DemuxFrames(m_aChannels, 4, 0);
      if (iChannel < 0) break;
      vCompleted.push_back(iChannel);
      m_aChannels[iChannel].m_ePictureState = PICTURE_FREE;  // as Put does
    }
    return vCompleted;
  }

  uint8_t Luma(int iChannel, int iRow, int iColumn, const SVideoCaptureChannelParams* pChannels = nullptr) {
    const SVideoCaptureChannelParams& c = (pChannels ? pChannels : m_aChannels)[iChannel];
    return c.m_pLuma[iRow * c.m_iLineLength + iColumn];
  }

  CPreciseTimer::PFNRawClock m_pfnPrevious = nullptr;
  CMuxedFrameDemuxer m_demuxer{4};
  CLineJumpsSummary m_jumps;
  SVideoCaptureChannelParams m_aChannels[4];
  std::unique_ptr<CContiguous> m_apPictures[4];
};

TEST_F(MuxedFrameDemuxer, FullSizeChannelsWeaveBothFields) {
  CMuxedFrameBuilder frame(4);
  ASSERT_TRUE(frame.IsValid());
  for (int i = 0; i < 4; ++i) Activate(i, 704, 576);
  // Each channel completes at its field-0 last line and again at field 1's.
  EXPECT_EQ(DemuxWholeFrame(frame), (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3}));
  for (int iChannel = 0; iChannel < 4; ++iChannel) {
    EXPECT_EQ(m_aChannels[iChannel].m_iDemuxedFrames, 2);
    for (int iRow : {0, 1, 2, 287, 574, 575}) {
      for (int iColumn : {0, 1, 350, 703}) {
        ASSERT_EQ(Luma(iChannel, iRow, iColumn), testmedia::MuxLuma(iChannel, iRow & 1, iRow / 2, iColumn))
            << "channel " << iChannel << " row " << iRow << " column " << iColumn;
      }
    }
    // Chroma rows keep the U and V of their source line, interleaved.
    const uint8_t* pChroma = m_aChannels[iChannel].m_pChroma;
    EXPECT_EQ(pChroma[0], testmedia::MuxChromaU(iChannel, 0));
    EXPECT_EQ(pChroma[1], testmedia::MuxChromaV(iChannel, 0));
    // Nothing beyond the picture's rows was written.
    EXPECT_EQ(Luma(iChannel, 576, 0), 0xEE);
  }
  EXPECT_EQ(m_demuxer.GetDemuxedFrameCount(), 8);
  EXPECT_EQ(m_jumps.GetCount(), 0);
}

TEST_F(MuxedFrameDemuxer, HalfSizeChannelsTakeFieldZeroAndEverySecondSample) {
  CMuxedFrameBuilder frame(4);
  Activate(1, 352, 288);
  Activate(3, 176, 144);
  EXPECT_EQ(DemuxWholeFrame(frame), (std::vector<int>{1, 3}));
  for (int iRow : {0, 1, 143, 287}) {
    for (int iColumn : {0, 1, 351}) {
      ASSERT_EQ(Luma(1, iRow, iColumn), testmedia::MuxLuma(1, 0, iRow, 2 * iColumn)) << iRow << "," << iColumn;
    }
  }
  for (int iRow : {0, 1, 143}) {
    for (int iColumn : {0, 1, 175}) {
      ASSERT_EQ(Luma(3, iRow, iColumn), testmedia::MuxLuma(3, 0, 2 * iRow, 4 * iColumn)) << iRow << "," << iColumn;
    }
  }
  EXPECT_EQ(Luma(1, 288, 0), 0xEE);
  EXPECT_EQ(Luma(3, 144, 0), 0xEE);
}

TEST_F(MuxedFrameDemuxer, ALineJumpDropsThePicturesBeingTakenAndIsReported) {
  CMuxedFrameBuilder frame(4);
  for (int i = 0; i < 4; ++i) Activate(i, 704, 576);
  // Channel 2's field-0 line 100 carries 101: one jump, every picture of
  // field 0 still in the making is dropped.
  frame.Line(frame.IndexOf(2, 0, 100)).iLineNumber = 101;
  const std::vector<int> vCompleted = DemuxWholeFrame(frame);
  EXPECT_EQ(vCompleted, (std::vector<int>{0, 1, 2, 3})) << "only the field-1 pictures complete";
  EXPECT_EQ(m_demuxer.GetPartialFramesRemoved(), 4);
  ASSERT_EQ(m_jumps.GetCount(), 1);
  char szReport[512];
  const int iLength = m_jumps.Report(szReport, sizeof(szReport));
  const int iLine = frame.IndexOf(2, 0, 101);
  char szExpected[200];
  snprintf(szExpected, sizeof(szExpected), "Demux Frame Line Jump CapIndex=0 CapLineIndex=%d Ch=2 From=198 To=202\r\n",
           iLine);
  EXPECT_EQ(std::string(szReport, static_cast<size_t>(iLength)), szExpected);
  EXPECT_EQ(m_jumps.GetCount(), 0) << "the report empties the summary";
}

TEST_F(MuxedFrameDemuxer, LineNumbersOutsideThePictureAreNeverCopied) {
  struct SCase {
    int iWidth, iHeight;
    int iField, iLine, iFakeNumber;
  };
  const SCase aCases[] = {
      {704, 576, 0, 287, 300},  // row 600 of a 576-row picture
      {704, 576, 1, 287, 511},  // the largest number the header holds
      {352, 288, 0, 287, 400},
      {176, 144, 0, 286, 300},
  };
  for (const auto& c : aCases) {
    CMuxedFrameBuilder frame(4);
    Activate(0, c.iWidth, c.iHeight);
    char szDrain[4096];
    m_jumps.Report(szDrain, sizeof(szDrain));
    CMuxedFrameBuilder::SLine& line = frame.Line(frame.IndexOf(0, c.iField, c.iLine));
    line.iLineNumber = c.iFakeNumber;
    DemuxWholeFrame(frame);
    EXPECT_GE(m_jumps.GetCount(), 1) << c.iHeight << " line " << c.iFakeNumber;
    char szReport[4096];
    m_jumps.Report(szReport, sizeof(szReport));
    // The row beyond the picture and the whole rest of the buffer's luma
    // plane stay untouched.
    const int iRows = m_aChannels[0].m_iHeight;
    for (int iRow = iRows; iRow < iRows + 8; ++iRow) ASSERT_EQ(Luma(0, iRow, 0), 0xEE) << "row " << iRow;
  }
}

// Channels shorter than the multiplexer's 288-line fields (NTSC sizes and
// half heights): the rows past the picture are dropped without a jump, every
// frame gives each input its pictures, the rows land pixel for pixel and
// nothing below the picture is written.
TEST_F(MuxedFrameDemuxer, ShortChannelsGiveAPictureEveryFrameWithoutJumps) {
  struct SCase {
    int iInputs, iWidth, iHeight;
    int iPicturesPerFrame;  // woven channels complete at the end of each field
  };
  const SCase aCases[] = {
      {4, 704, 576, 2}, {4, 704, 480, 2}, {4, 640, 480, 2}, {4, 704, 240, 1},
      {2, 704, 576, 2}, {2, 704, 480, 2}, {2, 352, 240, 1}, {4, 176, 120, 1},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(std::to_string(c.iInputs) + " inputs " + std::to_string(c.iWidth) + "x" + std::to_string(c.iHeight));
    char szDrain[4096];
    m_jumps.Report(szDrain, sizeof(szDrain));
    CMuxedFrameDemuxer demuxer(c.iInputs);
    demuxer.SetCopyAccess(plat::GetDmaCopyStandIn());
    demuxer.SetLineJumpsSummary(&m_jumps);
    CMuxedFrameBuilder frame(c.iInputs);
    ASSERT_TRUE(frame.IsValid());
    std::unique_ptr<SVideoCaptureChannelParams[]> pChannels(new SVideoCaptureChannelParams[4]);
    for (int i = 0; i < c.iInputs; ++i) Activate(i, c.iWidth, c.iHeight, 25, pChannels.get());
    std::vector<int> vPictures(static_cast<size_t>(c.iInputs), 0);
    frame.Draw();
    for (int iFrame = 0; iFrame < 3; ++iFrame) {
      demuxer.StartFrame(frame.Data(), frame.Physical(), frame.Size());
      for (int iGuard = 0; iGuard < 100; ++iGuard) {
        const int iChannel = demuxer.DemuxFrames(pChannels.get(), 4, iFrame);
        if (iChannel < 0) break;
        ++vPictures[static_cast<size_t>(iChannel)];
        pChannels[iChannel].m_ePictureState = PICTURE_FREE;
      }
      g_llNow += 40000000LL;  // one frame at 25 per second
    }
    demuxer.CloseCopyDevice();
    EXPECT_EQ(vPictures, std::vector<int>(static_cast<size_t>(c.iInputs), 3 * c.iPicturesPerFrame));
    EXPECT_EQ(m_jumps.GetCount(), 0);
    EXPECT_EQ(demuxer.GetPartialFramesRemoved(), 0);
    const bool bWoven = c.iHeight >= 480;
    const int iStep = c.iHeight < 240 ? 2 : 1;  // source lines per row of a field-0 picture
    for (int iChannel = 0; iChannel < c.iInputs; ++iChannel) {
      const int iWidth = pChannels[iChannel].m_iWidth;
      const int d = pChannels[iChannel].m_iHorzDecimation;
      for (int iRow : {0, 1, c.iHeight / 2, c.iHeight - 2, c.iHeight - 1}) {
        const int iField = bWoven ? (iRow & 1) : 0;
        const int iSource = bWoven ? iRow / 2 : iRow * iStep;
        for (int iColumn : {0, iWidth - 1}) {
          ASSERT_EQ(Luma(iChannel, iRow, iColumn, pChannels.get()), testmedia::MuxLuma(iChannel, iField, iSource, iColumn * d))
              << "channel " << iChannel << " row " << iRow << " column " << iColumn;
        }
      }
      // Rows the multiplexer sends past the picture are never written.
      for (int iRow = c.iHeight; iRow < 576; iRow += 7) {
        ASSERT_EQ(Luma(iChannel, iRow, 0, pChannels.get()), 0xEE) << "channel " << iChannel << " row " << iRow;
      }
    }
  }
}

// A real break in the line numbers of a short channel is still a jump that
// drops the picture being taken.
TEST_F(MuxedFrameDemuxer, ABreakInAShortChannelsLineNumbersStillDropsItsPicture) {
  CMuxedFrameBuilder frame(4);
  Activate(0, 704, 480);
  Activate(1, 704, 480);
  frame.Line(frame.IndexOf(0, 0, 120)).iLineNumber = 122;
  EXPECT_EQ(DemuxWholeFrame(frame), (std::vector<int>{0, 1})) << "only the field-1 pictures complete";
  EXPECT_EQ(m_jumps.GetCount(), 1);
  EXPECT_EQ(m_demuxer.GetPartialFramesRemoved(), 2);
}

TEST_F(MuxedFrameDemuxer, PicturesToSkipAndTheDecimatorThinOutPictures) {
  CMuxedFrameBuilder frame(4);
  Activate(0, 352, 288, 10);
  Activate(1, 352, 288, 10);
  m_aChannels[1].m_iPicturesToSkip = 1;
  EXPECT_EQ(DemuxWholeFrame(frame), (std::vector<int>{0})) << "channel 1 skips its first picture";
  g_llNow += 40000000LL;  // 40 ms: below the 100 ms interval
  EXPECT_EQ(DemuxWholeFrame(frame), (std::vector<int>{1})) << "channel 0 waits, channel 1 takes its first";
  g_llNow += 60000000LL;  // 100 ms since the first: both are due
  EXPECT_EQ(DemuxWholeFrame(frame), (std::vector<int>{0, 1}));
  g_llNow += 50000000LL;
  EXPECT_TRUE(DemuxWholeFrame(frame).empty());
}

TEST_F(MuxedFrameDemuxer, FrameStructureReport) {
  CMuxedFrameBuilder frame(2);
  CMuxedFrameDemuxer demuxer(2);
  frame.Draw();
  demuxer.StartFrame(frame.Data(), frame.Physical(), frame.Size());
  char szReport[200];
  const int iLength = demuxer.ReportMuxedFrameStructure(szReport, sizeof(szReport));
  std::string sReport(szReport, static_cast<size_t>(iLength));
  EXPECT_EQ(sReport.substr(0, 34), "[0] 0: Blanking\r\n[1] 1: Blanking\r\n");
  const int iFirst = frame.IndexOf(1, 0, 0);
  char szFirst[40];
  snprintf(szFirst, sizeof(szFirst), "[%d] 1: f0 0 bop\r\n", iFirst);
  char szAll[100000];
  const int iAll = demuxer.ReportMuxedFrameStructure(szAll, sizeof(szAll));
  EXPECT_NE(std::string(szAll, static_cast<size_t>(iAll)).find(szFirst), std::string::npos);
  EXPECT_NE(std::string(szAll, static_cast<size_t>(iAll)).find("[1249] Dummy.\r\n"), std::string::npos);
}

}  // namespace
