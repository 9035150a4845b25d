// The hub's header lookup over the real streaming map: the recording
// header of this unit's stream is copied out as the AVC decoder
// configuration record once its parameter sets went by, and each change
// between found and missing is logged once through the caller's flag.
#include <gtest/gtest.h>

#include <string>

#include "support/distribution/splitter_rig.h"

namespace {

using vrxtest::SOwnedMedia;
using vrxtest::SSplitterRig;

constexpr uint32_t kSets = SMediaPacket::MPF_FIRST_FRAGMENT | SMediaPacket::MPF_LAST_FRAGMENT |
                           SMediaPacket::MPF_PARAMETER_SETS;
const std::string kSps("\x67\x42\xC0\x1F\x8C", 5);
const std::string kPps("\x68\xCE\x3C\x80", 4);

SStreamTarget LocalRecording() {
  SStreamTarget target;
  target.m_eType = STT_UNDEFINED;
  target.m_dwID = 1;
  return target;
}

void SendLocalSets(SSplitterRig& rig, int iNumber) {
  const std::string sStart("\x00\x00\x00\x01", 4);
  SOwnedMedia sets(SCT_VIDEO, 0, kSets, iNumber);
  sets.sPayload = sStart + kSps + sStart + kPps;
  sets.packet.pData = reinterpret_cast<const unsigned char*>(sets.sPayload.data());
  sets.packet.iDataLength = static_cast<int>(sets.sPayload.size());
  ASSERT_TRUE(rig.hub->DistributeLocalDeviceMedia(sets.packet));
}

std::string Bytes(const CMemBlockPtr& block) {
  return std::string(reinterpret_cast<const char*>(block.m_pData), block.m_uiLength);
}

TEST(StreamHeaderRequest, CopiesTheRecordingHeaderAndLogsEachChangeOnce) {
  SSplitterRig rig;
  vrxtest::CRecordingXMLLogger& log = rig.hub.Logger();
  const SStreamSource source = vrxtest::VideoSource();
  bool bNew = false, bFirst = false;
  {
    CStickyScope scope;
    ASSERT_NE(rig.Map()->Connect(source, LocalRecording(), bNew, bFirst, scope), nullptr);
  }
  bool bAvailable = true;  // a writer starts expecting one
  CMemBlockPtr block;
  // No parameter sets yet: missing, logged once however often it is asked.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.hub->RequestMP4StreamHeader(source, MSD_RECORDING, block, bAvailable), 0);
  EXPECT_FALSE(bAvailable);
  EXPECT_EQ(block.m_uiLength, 0u);
  auto vMissing = log.Find("Missing requested MP4 stream header");
  ASSERT_EQ(vMissing.size(), 1u) << log.Dump();
  EXPECT_EQ(vMissing[0].iSeverity, IBaseLogger::Warning);
  EXPECT_EQ(vMissing[0].ParamNames(),
            "Device,Channel-Type,Channel-Index,Stream-Dest,Has Status,Channel enabled");
  EXPECT_EQ(vMissing[0].Param("Device"), std::to_string(vrxtest::kUnitDevice));
  EXPECT_EQ(vMissing[0].Param("Stream-Dest"), std::to_string(static_cast<int>(MSD_RECORDING)));

  SendLocalSets(rig, 1);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(rig.hub->RequestMP4StreamHeader(source, MSD_RECORDING, block, bAvailable), 20);
  EXPECT_TRUE(bAvailable);
  const std::string sAvcC = std::string("\x01\x42\xC0\x1F\xFF\xE1\x00\x05", 8) + kSps + std::string("\x01\x00\x04", 3) + kPps;
  EXPECT_EQ(Bytes(block), sAvcC);
  auto vFound = log.Find("Found missing requested MP4 stream header");
  ASSERT_EQ(vFound.size(), 1u) << log.Dump();
  EXPECT_EQ(vFound[0].ParamNames(), "Device,Channel-Type,Channel-Index,Stream-Dest");
  // The broadcast destination of the same stream has seen no sets: its own
  // flag is told so, the recording header stays.
  bool bBroadcast = true;
  CMemBlockPtr broadcast;
  EXPECT_EQ(rig.hub->RequestMP4StreamHeader(source, MSD_BROADCAST, broadcast, bBroadcast), 0);
  EXPECT_FALSE(bBroadcast);
  EXPECT_EQ(log.Count("Missing requested MP4 stream header"), 2);

  // The recording leaves: its header is gone until sets come again.
  bool bNotRequired = false, bEmptied = false;
  rig.Map()->Disconnect(source, LocalRecording(), bNotRequired, bEmptied);
  EXPECT_TRUE(bEmptied);
  EXPECT_EQ(rig.hub->RequestMP4StreamHeader(source, MSD_RECORDING, block, bAvailable), 0);
  EXPECT_FALSE(bAvailable);
  EXPECT_EQ(log.Count("Missing requested MP4 stream header"), 3);
  EXPECT_EQ(log.Count("Found missing requested MP4 stream header"), 1);
}

TEST(StreamHeaderRequest, ASourceWithoutStreamOrStatusIsMissingWithoutStatus) {
  SSplitterRig rig;
  vrxtest::CRecordingXMLLogger& log = rig.hub.Logger();
  bool bAvailable = true;
  CMemBlockPtr block;
  EXPECT_EQ(rig.hub->RequestMP4StreamHeader(vrxtest::VideoSource(0, 4242), MSD_BROADCAST, block, bAvailable), 0);
  EXPECT_FALSE(bAvailable);
  auto vMissing = log.Find("Missing requested MP4 stream header");
  ASSERT_EQ(vMissing.size(), 1u);
  EXPECT_EQ(vMissing[0].Param("Has Status"), vMissing[0].Param("Channel enabled"));
  EXPECT_EQ(vMissing[0].Param("Device"), "4242");
  // A flag already false logs nothing more.
  EXPECT_EQ(rig.hub->RequestMP4StreamHeader(vrxtest::VideoSource(0, 4242), MSD_BROADCAST, block, bAvailable), 0);
  EXPECT_EQ(log.Count("Missing requested MP4 stream header"), 1);
}

}  // namespace
