// Media packets in byte rings: stored whole or not at all, taken out in
// place, released exactly, malformed heads refused; the map between stream
// kinds and binary packet types; fragment flags.
#include "media/MediaPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/SafeStreamBuffer.h"
#include "core/Sticky.h"

namespace {

// The packet only borrows the payload: pData points into vPayload, which must stay alive and
// unchanged until the packet has been stored.
SMediaPacket MakePacket(const std::vector<uint8_t>& vPayload, int iNumber) {
  SMediaPacket packet;
  packet.iDeviceID = 77;
  packet.eChannelType = SCT_VIDEO;
  packet.iChannel = 1;
  packet.iPacketNumber = iNumber;
  packet.dwFlags = MPF_WHOLE_KEY_FRAME_UNIT;
  packet.ullTimestamp = 123456789012ULL;
  packet.pData = vPayload.data();
  packet.iDataLength = static_cast<int>(vPayload.size());
  packet.dwDestinations = MPD_RECORDING;
  return packet;
}

class MediaPacketRingTest : public ::testing::Test {
 protected:
  // Every test gets a fresh ring of 4096 bytes; a failed ASSERT in SetUp keeps the test body from
  // running without one.
  void SetUp() override { ASSERT_TRUE(m_ring.SetBufferSize(4096)); }
  CStaticStickyImpl<CSafeStreamBuffer> m_ring;
};

TEST_F(MediaPacketRingTest, PacketComesOutInPlaceAndReleaseFreesRecordPlusPayload) {
  const std::vector<uint8_t> vPayload = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  const SMediaPacket stored = MakePacket(vPayload, 5);
  ASSERT_TRUE(mu::StoreMediaPacket(m_ring, stored));
  // The queue holds the record and the payload with nothing added, so 7 payload bytes count as
  // sizeof(SMediaPacket) + 7.
  EXPECT_EQ(static_cast<int>(sizeof(SMediaPacket) + vPayload.size()), m_ring.GetReadQueueLength());

  SMediaPacket taken;
  ASSERT_EQ(EPacketTakeResult::Taken, mu::TakeMediaPacket(m_ring, taken));
  EXPECT_EQ(77, taken.iDeviceID);
  EXPECT_EQ(SCT_VIDEO, taken.eChannelType);
  EXPECT_EQ(5, taken.iPacketNumber);
  // The flags are compared with a number, not with the constant used in MakePacket, so a changed
  // constant is noticed here.
  EXPECT_EQ(0x0Bu, taken.dwFlags);
  EXPECT_EQ(123456789012ULL, taken.ullTimestamp);
  EXPECT_EQ(MPD_RECORDING, taken.dwDestinations);
  ASSERT_EQ(static_cast<int>(vPayload.size()), taken.iDataLength);
  // The payload is read where it lies in the ring, not in the producer's buffer.
  EXPECT_NE(vPayload.data(), taken.pData);
  // The payload has to be read before the release below, which gives its bytes back to the ring.
  EXPECT_EQ(0, std::memcmp(vPayload.data(), taken.pData, vPayload.size()));

  ASSERT_TRUE(mu::ReleaseMediaPacket(m_ring, taken));
  EXPECT_EQ(0, m_ring.GetReadQueueLength());
  SMediaPacket none;
  EXPECT_EQ(EPacketTakeResult::Empty, mu::TakeMediaPacket(m_ring, none));
}

TEST_F(MediaPacketRingTest, PacketsComeOutInOrderOneAtATime) {
  std::vector<std::vector<uint8_t>> vPayloads;
  // Length and content both identify the packet: number 3 carries 13 bytes of value 3.
  for (int i = 0; i < 5; ++i) vPayloads.push_back(std::vector<uint8_t>(static_cast<size_t>(10 + i), static_cast<uint8_t>(i)));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(mu::StoreMediaPacket(m_ring, MakePacket(vPayloads[i], i)));
  for (int i = 0; i < 5; ++i) {
    SMediaPacket taken;
    ASSERT_EQ(EPacketTakeResult::Taken, mu::TakeMediaPacket(m_ring, taken));
    EXPECT_EQ(i, taken.iPacketNumber);
    ASSERT_EQ(10 + i, taken.iDataLength);
    // The last byte is the one that would be wrong if a payload ran on into the following record.
    EXPECT_EQ(static_cast<uint8_t>(i), taken.pData[taken.iDataLength - 1]);
    // Releasing before the next take makes the following record the new head of the ring.
    ASSERT_TRUE(mu::ReleaseMediaPacket(m_ring, taken));
  }
  EXPECT_EQ(0, m_ring.GetReadQueueLength());
}

TEST_F(MediaPacketRingTest, PacketsWithoutPayloadOrRoomAreNeverStored) {
  const std::vector<uint8_t> vPayload(16, 1);
  // The pointer is good here, so the length alone must cause the refusal; noPointer below is the
  // reverse, with a length of 16.
  SMediaPacket empty = MakePacket(vPayload, 0);
  empty.iDataLength = 0;
  EXPECT_FALSE(mu::StoreMediaPacket(m_ring, empty));
  empty.iDataLength = -4;
  EXPECT_FALSE(mu::StoreMediaPacket(m_ring, empty));
  SMediaPacket noPointer = MakePacket(vPayload, 0);
  noPointer.pData = nullptr;
  EXPECT_FALSE(mu::StoreMediaPacket(m_ring, noPointer));
  // The payload alone is as large as the ring, which leaves no room for its record.
  const std::vector<uint8_t> vTooBig(4096, 2);
  EXPECT_FALSE(mu::StoreMediaPacket(m_ring, MakePacket(vTooBig, 1)));
  // A refused packet must leave nothing behind, not even a record without its payload.
  EXPECT_EQ(0, m_ring.GetReadQueueLength());
}

TEST_F(MediaPacketRingTest, MalformedHeadsAreRefusedAndCanBeDiscarded) {
  struct SCase {
    const char* szName;
    int iBlockSize;      // bytes committed at the head
    int iRecordLength;   // iDataLength written into the record
    EPacketTakeResult eExpected;
  };
  const int iRecord = static_cast<int>(sizeof(SMediaPacket));
  // All blocks but the first have 8 bytes behind the record, so 9 is the smallest length that is
  // cut. 0x7FFFFFFF plus the record size would overflow an int, so a check that adds the two in
  // that type could let it pass.
  const SCase aCases[] = {
      {"shorter than a record", iRecord - 1, 0, EPacketTakeResult::ShorterThanRecord},
      {"zero length", iRecord + 8, 0, EPacketTakeResult::NoPayload},
      {"negative length", iRecord + 8, -3, EPacketTakeResult::NoPayload},
      {"payload cut", iRecord + 8, 9, EPacketTakeResult::PayloadCut},
      {"huge length", iRecord + 8, 0x7FFFFFFF, EPacketTakeResult::PayloadCut},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    m_ring.Reset();
    std::vector<uint8_t> vBlock(static_cast<size_t>(c.iBlockSize), 0xAB);
    // The short block cannot hold a record; it keeps its filler bytes, and iRecordLength plays no
    // part in that case.
    if (c.iBlockSize >= iRecord) {
      SMediaPacket record;
      record.iDataLength = c.iRecordLength;
      std::memcpy(vBlock.data(), &record, sizeof(record));
    }
    // The block is written straight into the ring because StoreMediaPacket refuses to store
    // lengths such as 0 and -3.
    ASSERT_EQ(c.iBlockSize, m_ring.Write(vBlock.data(), c.iBlockSize));
    SMediaPacket taken;
    EXPECT_EQ(c.eExpected, mu::TakeMediaPacket(m_ring, taken));
    EXPECT_EQ(nullptr, taken.pData);
    // The discard goes by the size of the committed block, not by the record's length field, which
    // is wrong in these cases; the whole block must go.
    EXPECT_EQ(c.iBlockSize, mu::DiscardRingHead(m_ring));
    EXPECT_EQ(0, m_ring.GetReadQueueLength());
  }
}

TEST(MediaPacketKinds, BinaryPacketTypesMapBothWays) {
  struct SCase {
    uint32_t uBinaryType;
    ESourceChannelType eKind;
  };
  const SCase aMapped[] = {{1, SCT_VIDEO},       {2, SCT_AUDIO},          {21, SCT_AUDIO_OUT},
                           {39, SCT_ECG_STREAM}, {42, SCT_DIAGNOSTIC_STREAM}, {50, SCT_VIDEO_OUT},
                           {52, SCT_TEMPERATURE}, {63, SCT_SERIAL_PORT},  {64, SCT_SERIAL_PORT_OUT}};
  // Checking both directions on each pair also shows that no two kinds share a type number.
  for (const SCase& c : aMapped) {
    EXPECT_EQ(c.eKind, mu::ChannelTypeOfBinaryPacket(c.uBinaryType)) << c.uBinaryType;
    EXPECT_EQ(c.uBinaryType, mu::BinaryPacketTypeOfChannel(c.eKind)) << c.uBinaryType;
  }
  for (uint32_t uType : {0u, 3u, 6u, 7u, 20u, 22u, 51u, 65u, 0xFFFFFFFFu}) {
    EXPECT_EQ(SCT_UNDEFINED, mu::ChannelTypeOfBinaryPacket(uType)) << uType;
  }
  for (ESourceChannelType eKind : {SCT_UNDEFINED, SCT_PLAYBACK_VIDEO, SCT_PLAYBACK_AUDIO, SCT_MIXED,
                                   SCT_END_OF_STREAM, SCT_GENERAL}) {
    // 0 stands for "no binary type", and the loop above checks that 0 maps back to SCT_UNDEFINED.
    EXPECT_EQ(0u, mu::BinaryPacketTypeOfChannel(eKind)) << eKind;
  }
}

TEST(MediaPacketKinds, FragmentsOfAKeyFrameKeepItsBits) {
  // The second argument sets bit 0x01, the third 0x02, and the other bits come from the packet.
  // The key frame's 0x0B thus becomes 0x09, 0x08 and 0x0A over its fragments, and stays 0x0B when
  // one fragment is both first and last.
  const uint32_t dwPacket = MPF_WHOLE_KEY_FRAME_UNIT;
  EXPECT_EQ(0x09u, mu::FragmentFlags(dwPacket, true, false));
  EXPECT_EQ(0x08u, mu::FragmentFlags(dwPacket, false, false));
  EXPECT_EQ(0x0Au, mu::FragmentFlags(dwPacket, false, true));
  EXPECT_EQ(0x0Bu, mu::FragmentFlags(dwPacket, true, true));
  EXPECT_EQ(0x11u, mu::FragmentFlags(MPF_WHOLE_PARAMETER_SET_UNIT, true, false));
}

}  // namespace
