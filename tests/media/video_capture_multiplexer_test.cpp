// The capture over the stand-in's 4-input multiplexer: each channel's
// pictures carry its own input and the frame numbers the stand-in drew,
// a line jump drops the pictures being assembled and shows in the report,
// and a reconfiguration gives the held multiplexed frame back to the driver.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "core/PreciseTimer.h"
#include "media/VideoCapture.h"
#include "platform/DmaCopy.h"
#include "platform/V4L2StandIn.h"
#include "support/media/video_capture_fakes.h"
#include "support/platform/stand_in_clock.h"
#include "support/platform/stand_in_pattern.h"

namespace {

vrxtest::CJumpingStandInClock* g_pClock = nullptr;
// Decimators and capture times follow the stand-in's frames.
long long StandInRawClock() { return g_pClock->NowUS() * 1000; }

// Counts the driver buffers out of the node at each STREAMOFF.
class CWatchedV4L2 : public IV4L2Access {
 public:
  explicit CWatchedV4L2(IV4L2Access& inner) : m_inner(inner) {}
  int Open(const char* szPath, int iFlags) override { return m_inner.Open(szPath, iFlags); }
  int Close(int iFd) override { return m_inner.Close(iFd); }
  void* Mmap(size_t uLength, int iProt, int iFlags, int iFd, off_t llOffset) override {
    return m_inner.Mmap(uLength, iProt, iFlags, iFd, llOffset);
  }
  int Munmap(void* p, size_t uLength) override { return m_inner.Munmap(p, uLength); }
  int Poll(struct pollfd* pFds, nfds_t uCount, int iTimeout) override { return m_inner.Poll(pFds, uCount, iTimeout); }
  int Ioctl(int iFd, unsigned long ulRequest, void* pArg) override {
    if (ulRequest == VIDIOC_STREAMOFF) m_vOutAtStreamOff.push_back(static_cast<int>(m_setOut.size()));
    const int iResult = m_inner.Ioctl(iFd, ulRequest, pArg);
    if (iResult == 0 && ulRequest == VIDIOC_DQBUF) m_setOut.insert(static_cast<v4l2_buffer*>(pArg)->index);
    if (iResult == 0 && ulRequest == VIDIOC_QBUF) m_setOut.erase(static_cast<v4l2_buffer*>(pArg)->index);
    if (iResult == 0 && ulRequest == VIDIOC_STREAMOFF) m_setOut.clear();
    return iResult;
  }

  std::set<uint32_t> m_setOut;
  std::vector<int> m_vOutAtStreamOff;

 private:
  IV4L2Access& m_inner;
};

struct SPicture {
  int iChannel;
  uint32_t uFrame;
  bool bOddField;
  int iGeneration;
};

class VideoCaptureMultiplexer : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pClock = &m_clock;
    m_pfnPrevious = CPreciseTimer::SetRawClockSource(StandInRawClock);
    m_pStandIn.reset(new plat::CV4L2StandIn({plat::MakeStandInNode(plat::EV4L2StandInKind::MULTIPLEXER, 4)}, &m_clock));
    m_pWatched.reset(new CWatchedV4L2(*m_pStandIn));
    // Channels 0 and 2 at 704x576, 1 and 3 at 352x288, all at the node's 25.
    for (int i = 0; i < 4; ++i) {
      testmedia::CTestCaptureHost::SChannel& channel = m_host.Channel(i);
      const bool bFull = i % 2 == 0;
      for (int d = 0; d < 2; ++d) {
        channel.aiWidth[d] = bFull ? 704 : 352;
        channel.aiHeight[d] = bFull ? 576 : 288;
        channel.aiRate[d] = 25;
      }
      m_streams.m_map.SetStream(i, 1, 1);
    }
    m_pCapture.reset(new CStaticStickyImpl<CVideoCapture>(m_pWatched.get(), plat::GetDmaCopyStandIn()));
    m_pCapture->SetDevice(&m_host);
    m_pCapture->SetProtocolManagement(&m_streams);
    m_pCapture->SetVideoCaptureDeviceParameters();
    m_pCapture->ChangeImageSize(1);
  }
  void TearDown() override {
    m_pCapture.reset();
    CPreciseTimer::SetRawClockSource(m_pfnPrevious);
    g_pClock = nullptr;
  }

  // One picture, read back and given back.
  SPicture Next() {
    SCapturedVideoFrameEntry* pEntry = nullptr;
    EXPECT_TRUE(m_pCapture->Get(&pEntry));
    if (pEntry == nullptr) return SPicture{-1, 0, false, 0};
    plat::BufferGfx_Dimensions dim;
    plat::BufferGfx_getDimensions(pEntry->hBuffer, &dim);
    const bool bFull = pEntry->iChannel % 2 == 0;
    EXPECT_EQ(pEntry->bWovenFields, bFull);
    EXPECT_EQ(pEntry->bProgressive, !bFull);
    EXPECT_EQ(dim.width, bFull ? 704 : 352);
    EXPECT_EQ(dim.height, bFull ? 576 : 288);
    const vrxtest::SStandInCode code = vrxtest::ReadStandInCode(
        reinterpret_cast<const uint8_t*>(plat::Buffer_getUserPtr(pEntry->hBuffer)), dim.width, dim.height,
        dim.lineLength);
    // A woven channel may start with a field-1 picture whose even rows
    // (the code band among them) are still the black of the preparation.
    const bool bHalfFilled = bFull && pEntry->bOddField && m_setStarted.count(pEntry->iChannel) == 0;
    m_setStarted.insert(pEntry->iChannel);
    if (bHalfFilled) {
      EXPECT_EQ(m_pCapture->Put(pEntry), 0);
      return Next();
    }
    EXPECT_TRUE(code.bValid) << "channel " << pEntry->iChannel;
    EXPECT_EQ(code.iInput, pEntry->iChannel) << "a picture carries its own input";
    const SPicture picture{pEntry->iChannel, code.uFrame, pEntry->bOddField, pEntry->iParamsGeneration};
    EXPECT_EQ(m_pCapture->Put(pEntry), 0);
    return picture;
  }

  vrxtest::CJumpingStandInClock m_clock;
  CPreciseTimer::PFNRawClock m_pfnPrevious = nullptr;
  std::unique_ptr<plat::CV4L2StandIn> m_pStandIn;
  std::unique_ptr<CWatchedV4L2> m_pWatched;
  testmedia::CTestCaptureHost m_host;
  testmedia::CTestCaptureStreams m_streams;
  std::unique_ptr<CStaticStickyImpl<CVideoCapture>> m_pCapture;
  std::set<int> m_setStarted;
};

TEST_F(VideoCaptureMultiplexer, EachChannelCarriesItsOwnInputAndFrameNumbers) {
  std::map<int, std::vector<SPicture>> mapByChannel;
  for (int i = 0; i < 120; ++i) {
    const SPicture picture = Next();
    ASSERT_GE(picture.iChannel, 0);
    EXPECT_EQ(picture.iGeneration, 1);
    mapByChannel[picture.iChannel].push_back(picture);
  }
  EXPECT_EQ(m_pCapture->GetCaptureMode(), CAPTURE_DEMUXED);
  EXPECT_EQ(m_pCapture->GetCaptureWidth(), 736);
  EXPECT_EQ(m_pCapture->GetCaptureHeight(), 2504);
  ASSERT_EQ(mapByChannel.size(), 4U);
  for (const auto& entry : mapByChannel) {
    const std::vector<SPicture>& v = entry.second;
    ASSERT_GE(v.size(), 15U) << "channel " << entry.first;
    for (size_t i = 1; i < v.size(); ++i) {
      if (entry.first % 2 == 0) {
        // Both fields of a frame complete a picture, field 0 first.
        if (v[i].bOddField) {
          EXPECT_EQ(v[i].uFrame, v[i - 1].uFrame);
          EXPECT_FALSE(v[i - 1].bOddField);
        } else {
          EXPECT_EQ(v[i].uFrame, v[i - 1].uFrame + 1);
        }
      } else {
        EXPECT_FALSE(v[i].bOddField) << "a half-height picture takes field 0 only";
        EXPECT_EQ(v[i].uFrame, v[i - 1].uFrame + 1);
      }
    }
  }
  // Channel p skips p pictures at the start, so the first pictures of the
  // channels come from successive frames.
  EXPECT_EQ(mapByChannel[1].front().uFrame, mapByChannel[0].front().uFrame + 1);
  EXPECT_EQ(mapByChannel[3].front().uFrame, mapByChannel[0].front().uFrame + 3);
  EXPECT_EQ(m_pCapture->GetPartialFramesRemoved(), 0);
  char szReport[2048];
  const std::string sReport(szReport, static_cast<size_t>(m_pCapture->ResourcesReport(szReport, sizeof(szReport))));
  EXPECT_NE(sReport.find("#PartRem=0"), std::string::npos) << sReport;
  EXPECT_NE(sReport.find("InFmt=UYVY"), std::string::npos) << sReport;
  EXPECT_NE(sReport.find("Video Capture Demuxed Channel 3: Rate"), std::string::npos) << sReport;
}

TEST_F(VideoCaptureMultiplexer, ALineJumpDropsThePartialPicturesAndIsReported) {
  for (int i = 0; i < 40; ++i) Next();
  const uint32_t uFramesBefore = m_pStandIn->GetFrameCount(0);
  m_pStandIn->InjectLineJump(0, 2, 0, 100);
  std::map<uint32_t, std::set<std::pair<int, bool>>> mapByFrame;
  for (int i = 0; i < 60; ++i) {
    const SPicture picture = Next();
    mapByFrame[picture.uFrame].insert({picture.iChannel, picture.bOddField});
  }
  // The damaged frame gave no picture of its own: its field-0 pictures were
  // dropped, and the field-1 pictures that still came are woven with the
  // previous frame's field 0, whose code band they show.
  std::vector<uint32_t> vMissing;
  for (uint32_t uFrame = mapByFrame.begin()->first; uFrame < mapByFrame.rbegin()->first; ++uFrame) {
    if (mapByFrame.count(uFrame) == 0) vMissing.push_back(uFrame);
  }
  ASSERT_EQ(vMissing.size(), 1U);
  const uint32_t uDamaged = vMissing[0];
  EXPECT_GE(uDamaged, uFramesBefore);
  EXPECT_EQ(mapByFrame[uDamaged - 1].count({0, true}) + mapByFrame[uDamaged - 1].count({2, true}), 2U);
  const std::set<std::pair<int, bool>> whole = {{0, false}, {0, true}, {1, false}, {2, false}, {2, true}, {3, false}};
  EXPECT_EQ(mapByFrame[uDamaged + 1], whole);
  EXPECT_EQ(m_pCapture->GetPartialFramesRemoved(), 4);

  char szReport[4096];
  const std::string sReport(szReport, static_cast<size_t>(m_pCapture->ResourcesReport(szReport, sizeof(szReport))));
  EXPECT_NE(sReport.find("#PartRem=4"), std::string::npos) << sReport;
  EXPECT_NE(sReport.find("Ch=2 From=198 To=202\r\n"), std::string::npos) << sReport;
  const std::string sAgain(szReport, static_cast<size_t>(m_pCapture->ResourcesReport(szReport, sizeof(szReport))));
  EXPECT_EQ(sAgain.find("Demux Frame Line Jump"), std::string::npos) << "the report empties the summary";
}

TEST_F(VideoCaptureMultiplexer, ReconfigurationReturnsTheHeldFrameToTheDriver) {
  for (int i = 0; i < 5; ++i) Next();
  ASSERT_TRUE(m_pCapture->IsHoldingMuxedFrame()) << "the multiplexed frame stays out between pictures";
  ASSERT_EQ(m_pWatched->m_setOut.size(), 1U);
  // Channel 3 loses its stream: the next Get reconfigures.
  m_streams.m_map.RemoveStream(3);
  m_pCapture->ChangeImageSize(2);
  std::set<int> setChannels;
  for (int i = 0; i < 20; ++i) {
    const SPicture picture = Next();
    EXPECT_EQ(picture.iGeneration, 2);
    setChannels.insert(picture.iChannel);
  }
  EXPECT_EQ(setChannels, (std::set<int>{0, 1, 2}));
  ASSERT_FALSE(m_pWatched->m_vOutAtStreamOff.empty());
  EXPECT_EQ(m_pWatched->m_vOutAtStreamOff.back(), 0) << "the held frame went back before streaming stopped";
  EXPECT_FALSE(m_host.IsCameraPowered(3));
  EXPECT_TRUE(m_host.IsCameraPowered(0));
}

TEST_F(VideoCaptureMultiplexer, APoolOfTenPicturesNotReturnedStopsGet) {
  std::vector<SCapturedVideoFrameEntry*> vHeld;
  for (int i = 0; i < CVideoCapture::FRAME_ENTRIES; ++i) {
    SCapturedVideoFrameEntry* pEntry = nullptr;
    ASSERT_TRUE(m_pCapture->Get(&pEntry));
    vHeld.push_back(pEntry);
  }
  SCapturedVideoFrameEntry* pEntry = nullptr;
  EXPECT_FALSE(m_pCapture->Get(&pEntry));
  for (auto* p : vHeld) m_pCapture->Put(p);
  // No reconfiguration followed: the next picture is of the same generation
  // and the node kept streaming.
  ASSERT_TRUE(m_pCapture->Get(&pEntry));
  EXPECT_EQ(pEntry->iParamsGeneration, 1);
  EXPECT_TRUE(m_pWatched->m_vOutAtStreamOff.empty());
  m_pCapture->Put(pEntry);
}

}  // namespace
