// The video writer: access units cut into one media packet per NAL unit,
// the stored parameter sets before every key-frame unit that does not follow
// a PPS, packet flags, numbers, time stamps and destinations as the media
// writer's queues receive them, stale or empty units dropped, and the
// thread returning every output buffer and ending on the end-of-stream
// marker.
#include "media/VideoWrite.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/PreciseTimer.h"
#include "media/VideoEncoderParams.h"
#include "media/VideoFifo.h"
#include "media/VideoWriterData.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/video_pipeline_support.h"

namespace {

using vrxtest::SSeenPacket;

// A NAL unit with its 4-byte start code: header byte, then a body that
// names it.
std::vector<uint8_t> Nal(uint8_t byHeader, uint8_t byTag, size_t uBody = 6) {
  // With the default body a unit is 4 + 1 + 6 = 11 bytes. The tags used here keep zero out of the
  // body, so no second start code can appear inside it: tag 0x10 gives 0x10 to 0x15.
  std::vector<uint8_t> v{0, 0, 0, 1, byHeader};
  for (size_t i = 0; i < uBody; ++i) v.push_back(static_cast<uint8_t>(byTag + i));
  return v;
}
// The low five bits of the header give the H.264 unit type: 0x67 is 7 (SPS), 0x68 is 8 (PPS), 0x65
// is 5 (IDR slice) and 0x41 is 1 (ordinary slice).
const std::vector<uint8_t> kSps = Nal(0x67, 0x10);
const std::vector<uint8_t> kPps = Nal(0x68, 0x20);
// Differs from kSps in its body alone, so a payload comparison tells which of the two SPS was
// stored last.
const std::vector<uint8_t> kSps2 = Nal(0x67, 0x30);

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> l) {
  std::vector<uint8_t> v;
  for (const auto& part : l) v.insert(v.end(), part.begin(), part.end());
  return v;
}

// Runs a real media writer behind the video writer under test. Most tests call PacketizeBuffer on
// the test thread through Packetize; only the thread test starts the writer's own thread.
class VideoWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_media.m_bStarted);
    m_pWriter = new AutoDeleteThreadObjectImpl<CVideoWrite>();
    // The queues come before Initialize, which puts the output buffers into the free fifo.
    m_pWriter->SetQueues(m_pInput.Get(), m_pFree.Get());
    m_pWriter->SetEndOfStreamMarker(&m_uMarker);
    ASSERT_TRUE(m_pWriter->Initialize(12, &m_media.m_writer, nullptr));
    m_vars.m_iChannelIndex = 1;
    m_vars.m_bFeedsLocal = true;
  }

  // Writes the unit into a free output buffer and has the writer packetize it.
  void Packetize(const std::vector<uint8_t>& vUnit, bool bKeyFrame, int64_t llTime,
                 SVideoEncodingVars* pVars = nullptr, int32_t iCode = 0) {
    // A failed ASSERT in this helper leaves the helper only; the calling test goes on.
    plat::Buffer_Handle hBuffer = nullptr;
    ASSERT_TRUE(m_pFree->Get(&hBuffer));
    // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
    // The length is still set to 0 below, since a reused buffer could keep its last one.
    if (!vUnit.empty()) memcpy(plat::Buffer_getUserPtr(hBuffer), vUnit.data(), vUnit.size());
    plat::Buffer_setNumBytesUsed(hBuffer, static_cast<int32_t>(vUnit.size()));
    SVideoWriterData* pItem = m_pool.Allocate(pVars ? pVars : &m_vars, hBuffer);
    ASSERT_NE(pItem, nullptr);
    pItem->m_bKeyFrame = bKeyFrame;
    pItem->m_llTimestamp = llTime;
    // The default code 0 matches an entry whose m_iOutputEnableCode was never changed; a unit
    // whose code differs from its entry's is dropped.
    pItem->m_iOutputEnableCode = iCode;
    m_pWriter->PacketizeBuffer(pItem);
    pItem->Free();
    // Called directly, PacketizeBuffer leaves the buffer with the caller, so it goes back here.
    // Without this the three buffers would be used up after three units.
    ASSERT_EQ(m_pFree->Put(hBuffer), 0);
  }

  vrxtest::CScopedTestLogger m_logger;
  testmedia::CRunningMediaWriter m_media;
  CStickyPtr<CVideoWriterDataFifo> m_pInput{new AutoDeleteThreadObjectImpl<CVideoWriterDataFifo>()};
  CStickyPtr<CBufferPtrFifo> m_pFree{new AutoDeleteThreadObjectImpl<CBufferPtrFifo>()};
  CStickyPtr<CVideoWrite> m_pWriter;
  // Only the address of this variable matters: it is what the writer recognises as the end of the
  // stream.
  uintptr_t m_uMarker = 0;
  // The entry keeps its counters from unit to unit, so packet numbers run on through a whole test.
  SVideoEncodingVars m_vars;
  SVideoWriterDataPool m_pool;
};

TEST_F(VideoWriteTest, ParameterSetsGoBeforeEveryKeyFrameUnitThatDoesNotFollowAPps) {
  const std::vector<uint8_t> idr = Nal(0x65, 0x40);
  const std::vector<uint8_t> idr2 = Nal(0x65, 0x50);
  const std::vector<uint8_t> p = Nal(0x41, 0x60);
  const std::vector<uint8_t> i1 = Nal(0x41, 0x70);
  const std::vector<uint8_t> i2 = Nal(0x41, 0x80);
  struct SStep {
    const char* szWhat;
    std::vector<uint8_t> vUnit;
    bool bKeyFrame;
    // Payload and flags of each packet the unit gives.
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> vExpected;
  };
  // The steps depend on their order, because the writer keeps its stored sets between units. The
  // last step pairs the SPS of the step before it with the PPS of the first. Its slices have
  // header 0x41, so the encoder's key-frame mark alone makes them key-frame units.
  const std::vector<SStep> vSteps = {
      {"SPS, PPS and IDR: the IDR follows the PPS", Join({kSps, kPps, idr}), true,
       {{kSps, 0x13}, {kPps, 0x13}, {idr, 0x0B}}},
      {"an IDR alone gets the stored sets", idr2, true, {{kSps, 0x13}, {kPps, 0x13}, {idr2, 0x0B}}},
      {"an ordinary slice", p, false, {{p, 0x03}}},
      {"a new SPS alone is only stored", kSps2, false, {}},
      {"a key frame marked by the encoder: every unit a key-frame unit with the sets before it",
       Join({i1, i2}), true, {{kSps2, 0x13}, {kPps, 0x13}, {i1, 0x0B}, {kSps2, 0x13}, {kPps, 0x13}, {i2, 0x0B}}},
  };
  // A running total, 3 + 3 + 1 + 0 + 6 = 13. For the step that sends nothing the wait returns at
  // once; a packet sent there by mistake but arriving late would still upset the next step's
  // comparison.
  size_t uPackets = 0;
  int64_t llTime = 1000;
  for (const SStep& step : vSteps) {
    Packetize(step.vUnit, step.bKeyFrame, llTime);
    uPackets += step.vExpected.size();
    ASSERT_TRUE(m_media.m_hub.WaitForLocal(uPackets)) << step.szWhat;
    const std::vector<SSeenPacket> vLocal = m_media.Local();
    ASSERT_EQ(vLocal.size(), uPackets) << step.szWhat;
    for (size_t i = 0; i < step.vExpected.size(); ++i) {
      const SSeenPacket& seen = vLocal[uPackets - step.vExpected.size() + i];
      EXPECT_EQ(seen.vPayload, step.vExpected[i].first) << step.szWhat << " packet " << i;
      EXPECT_EQ(seen.record.dwFlags, step.vExpected[i].second) << step.szWhat << " packet " << i;
      // All packets of one unit share its time, the inserted parameter sets included.
      EXPECT_EQ(seen.record.ullTimestamp, static_cast<uint64_t>(llTime)) << step.szWhat;
    }
    llTime += 40000;
  }
  // One number per packet of the entry, the entry's channel, this device.
  const std::vector<SSeenPacket> vLocal = m_media.Local();
  for (size_t i = 0; i < vLocal.size(); ++i) {
    EXPECT_EQ(vLocal[i].record.iPacketNumber, static_cast<int>(i));
    EXPECT_EQ(vLocal[i].record.iChannel, 1);
    EXPECT_EQ(vLocal[i].record.iDeviceID, 12);
    // 2 is the local bit alone; an entry that feeds both queues gives 3.
    EXPECT_EQ(vLocal[i].record.dwDestinations, 2U);
  }
  EXPECT_TRUE(m_media.Remote().empty());
  // Counts units read from the buffers, 3 + 1 + 1 + 1 + 2 = 8: the SPS that was only stored
  // counts, the sets inserted again do not.
  EXPECT_EQ(m_vars.GetNALUnitCount(), 8);
  EXPECT_FALSE(m_logger.Contains("No SPS"));
}

TEST_F(VideoWriteTest, AKeyFrameWithoutStoredSetsGoesOutAloneAndEachMissingSetIsLogged) {
  const std::vector<uint8_t> idr = Nal(0x65, 0x40);
  Packetize(idr, true, 5);
  ASSERT_TRUE(m_media.m_hub.WaitForLocal(1));
  const std::vector<SSeenPacket> vLocal = m_media.Local();
  // A missing set gives a log line but no empty packet, and does not hold the key frame back.
  ASSERT_EQ(vLocal.size(), 1U);
  EXPECT_EQ(vLocal[0].vPayload, idr);
  EXPECT_EQ(vLocal[0].record.dwFlags, 0x0BU);
  EXPECT_TRUE(m_logger.Contains("3 Error in void CVideoWrite::PacketizeBuffer(SVideoWriterData*): Video Write: No SPS !"));
  EXPECT_TRUE(m_logger.Contains("3 Error in void CVideoWrite::PacketizeBuffer(SVideoWriterData*): Video Write: No PPS !"));
}

TEST_F(VideoWriteTest, DestinationsChooseTheQueuesAndStaleOrEmptyUnitsSendNothing) {
  // Feeding both: every packet reaches both queues with both bits.
  SVideoEncodingVars both;
  both.m_bFeedsLocal = true;
  both.m_bFeedsRemote = true;
  // Times of now: the broadcast drops video that is late.
  const int64_t llNow = static_cast<int64_t>(mu::GetTimestamp());
  Packetize(Join({kSps, kPps, Nal(0x65, 1)}), true, llNow, &both);
  ASSERT_TRUE(m_media.m_hub.WaitForLocal(3));
  ASSERT_TRUE(m_media.m_splitter.WaitForSent(3));
  for (const auto& v : {m_media.Local(), m_media.Remote()}) {
    ASSERT_EQ(v.size(), 3U);
    for (const SSeenPacket& seen : v) EXPECT_EQ(seen.record.dwDestinations, 3U);
  }

  // Feeding neither, a stale output code, an empty unit: nothing anywhere.
  SVideoEncodingVars neither;
  Packetize(Nal(0x41, 2), false, llNow + 1, &neither);
  // From here the entry's code is 4. The unit with code 3 is stale, while the empty one carries 4,
  // so only its length can be why it is dropped.
  both.m_iOutputEnableCode = 4;
  m_logger.TakeLines();
  Packetize(Nal(0x41, 3), false, llNow + 2, &both, 3);
  Packetize({}, false, llNow + 3, &both, 4);
  // A unit the media writer takes after all of these shows they went nowhere.
  Packetize(Nal(0x41, 4), false, llNow + 4, &both, 4);
  ASSERT_TRUE(m_media.m_hub.WaitForLocal(4));
  ASSERT_TRUE(m_media.m_splitter.WaitForSent(4));
  EXPECT_EQ(m_media.Local().back().record.ullTimestamp, static_cast<uint64_t>(llNow + 4));
  // Three packets from the first unit and one from the last.
  EXPECT_EQ(m_media.Local().size(), 4U);
  EXPECT_EQ(m_media.Remote().size(), 4U);
  int iRejections = 0;
  for (const std::string& sLine : m_logger.Lines()) {
    if (sLine.find("Video output buffer rejected due to invalid output enable code: 3 != 4 - 11 bytes") !=
        std::string::npos)
      ++iRejections;
  }
  // Only the stale unit logs this line, with its 11 bytes; the empty unit and the one without a
  // destination do not.
  EXPECT_EQ(iRejections, 1);
}

TEST(VideoWriteBuffers, TheTableSizeFollowsTheBoardAndFillsTheFreeFifo) {
  for (const bool bHD : {false, true}) {
    CStickyPtr<CVideoWriterDataFifo> pInput(new AutoDeleteThreadObjectImpl<CVideoWriterDataFifo>());
    CStickyPtr<CBufferPtrFifo> pFree(new AutoDeleteThreadObjectImpl<CBufferPtrFifo>());
    CStickyPtr<CVideoWrite> pWriter(new AutoDeleteThreadObjectImpl<CVideoWrite>());
    pWriter->SetQueues(pInput.Get(), pFree.Get());
    // Must be set before Initialize, which chooses the number and size of the buffers. The null
    // media writer will do because no unit is packetized.
    pWriter->SetHDCapacity(bHD);
    ASSERT_TRUE(pWriter->Initialize(1, nullptr, nullptr));
    // A second initialisation keeps the table and adds no buffer.
    ASSERT_TRUE(pWriter->Initialize(1, nullptr, nullptr));
    // If the second Initialize added buffers, the fifo would hold 4 or 6.
    EXPECT_EQ(pFree->GetUsed(), bHD ? 2 : 3);
    EXPECT_EQ(pWriter->GetBufferTable().GetBufferSize(), bHD ? 2073600 : 691200);
    EXPECT_STREQ(pWriter->GetBufferTable().GetName(), "Video Write");
  }
}

TEST_F(VideoWriteTest, TheThreadReturnsEveryBufferAndEndsOnTheMarkerAlone) {
  ASSERT_TRUE(m_pWriter->StartVideoWrite());
  // A zero timeout only polls: the thread must still be running with nothing queued.
  EXPECT_FALSE(m_pWriter->WaitForThreadEnd(0));
  for (int i = 0; i < 10; ++i) {
    plat::Buffer_Handle hBuffer = nullptr;
    // Ten units share three buffers, so from the fourth round on this succeeds only with a buffer
    // the thread has given back.
    ASSERT_TRUE(m_pFree->Get(&hBuffer));
    const std::vector<uint8_t> unit = i == 0 ? Join({kSps, kPps, Nal(0x65, 1)}) : Nal(0x41, static_cast<uint8_t>(i));
    memcpy(plat::Buffer_getUserPtr(hBuffer), unit.data(), unit.size());
    plat::Buffer_setNumBytesUsed(hBuffer, static_cast<int32_t>(unit.size()));
    SVideoWriterData* pItem = m_pool.Allocate(&m_vars, hBuffer);
    ASSERT_NE(pItem, nullptr);
    pItem->m_bKeyFrame = i == 0;
    ASSERT_EQ(m_pInput->Put(pItem), 0);
  }
  // The first unit gives three packets and the other nine one each.
  ASSERT_TRUE(m_media.m_hub.WaitForLocal(12));
  // The last packet can arrive before the thread has returned its buffer and freed its item, so
  // both are waited for.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return m_pFree->GetUsed() == 3 && m_pool.GetInUse() == 0; }));
  // The marker is no real item, just an address in the item queue; its fields must not be read.
  SVideoWriterData* pMarker = reinterpret_cast<SVideoWriterData*>(&m_uMarker);
  ASSERT_EQ(m_pInput->Put(pMarker), 0);
  EXPECT_TRUE(m_pWriter->WaitForThreadEnd(INFINITE_TIMEOUT));
  EXPECT_EQ(m_pFree->GetUsed(), 3);
  // Counts units, not the 12 packets, and leaves the marker out.
  EXPECT_EQ(m_pWriter->GetFrameCount(), 10);
  EXPECT_TRUE(m_logger.Contains("1 virtual unsigned int CVideoWrite::ThreadMain(void*) - Exiting VideoWrite Thread."));
}

}  // namespace
