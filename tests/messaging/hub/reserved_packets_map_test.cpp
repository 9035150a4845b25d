// The reserved map's time order and its records: links in key order from
// any arrival order, refuses an equal key, and keeps a record a stream
// holds until the stream lets go, also past its first chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "messaging/hub/ReservedPacketsMap.h"

namespace {

SMediaPacketTimeID Key(uint64_t ullTime, uint32_t dwSerial, int32_t iDevice = 1) {
  return SMediaPacketTimeID{ullTime, dwSerial, 0, iDevice, SCT_VIDEO};
}

std::vector<uint32_t> SerialsOldestFirst(const CReservedPacketsMap& map) {
  std::vector<uint32_t> v;
  for (const SReservedPacket* p = map.Oldest(); p; p = p->m_pNewer) v.push_back(p->m_key.m_dwPacketIndex);
  return v;
}

struct SOrderCase {
  const char* szName;
  std::vector<uint64_t> vTimes;  // serial i arrives with vTimes[i]
  std::vector<uint32_t> vOldestFirst;
};

class ReservedPacketsMapOrder : public ::testing::TestWithParam<SOrderCase> {};

TEST_P(ReservedPacketsMapOrder, LinksByTimeThenSerialWhateverTheArrival) {
  const SOrderCase& c = GetParam();
  CReservedPacketsMap map(16);
  std::vector<SBinaryPacketFields> vPackets(c.vTimes.size());
  for (size_t i = 0; i < c.vTimes.size(); ++i)
    ASSERT_TRUE(map.Link(map.NewRecord(&vPackets[i], Key(c.vTimes[i], static_cast<uint32_t>(i)))));
  EXPECT_EQ(SerialsOldestFirst(map), c.vOldestFirst);
  EXPECT_EQ(map.Size(), c.vTimes.size());
  // Unlinking from the middle and the ends keeps the rest in order.
  while (!map.Empty()) {
    SReservedPacket* p = map.Oldest();
    for (size_t i = 0; i < map.Size() / 2; ++i) p = p->m_pNewer;
    const uint32_t dwGone = p->m_key.m_dwPacketIndex;
    (void)map.Unlink(p);
    std::vector<uint32_t> vLeft = SerialsOldestFirst(map);
    std::vector<uint32_t> vExpected;
    for (uint32_t s : c.vOldestFirst)
      if (s != dwGone && std::find(vLeft.begin(), vLeft.end(), s) != vLeft.end()) vExpected.push_back(s);
    EXPECT_EQ(vLeft, vExpected);
    EXPECT_EQ(map.Size(), vLeft.size());
  }
  EXPECT_EQ(map.Oldest(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, ReservedPacketsMapOrder,
    ::testing::Values(SOrderCase{"InOrder", {10, 20, 30, 40}, {0, 1, 2, 3}},
                      SOrderCase{"Reversed", {40, 30, 20, 10}, {3, 2, 1, 0}},
                      SOrderCase{"Interleaved", {10, 30, 20, 40, 15}, {0, 4, 2, 1, 3}},
                      SOrderCase{"SameTimeBySerial", {5, 5, 5}, {0, 1, 2}},
                      SOrderCase{"OlderThanAll", {50, 60, 70, 1}, {3, 0, 1, 2}},
                      SOrderCase{"TimeSteppedBack", {100, 200, 300, 10, 20, 30, 250}, {3, 4, 5, 0, 1, 6, 2}},
                      SOrderCase{"BetweenTheLastAndTheNewest", {10, 50, 20, 30, 40}, {0, 2, 3, 4, 1}}),
    [](const testing::TestParamInfo<SOrderCase>& info) { return info.param.szName; });

TEST(ReservedPacketsMap, AnEqualKeyIsRefusedAndTheKeptOneNamed) {
  CReservedPacketsMap map(4);
  SBinaryPacketFields a, b;
  SReservedPacket* pFirst = map.NewRecord(&a, Key(7, 7));
  ASSERT_TRUE(map.Link(pFirst));
  SReservedPacket* pSecond = map.NewRecord(&b, Key(7, 7));
  SReservedPacket* pExisting = nullptr;
  EXPECT_FALSE(map.Link(pSecond, &pExisting));
  EXPECT_EQ(pExisting, pFirst);
  map.Forget(pSecond);
  EXPECT_EQ(map.Size(), 1u);
  // Another device's packet at the same time and serial is another key.
  SReservedPacket* pOther = map.NewRecord(&b, Key(7, 7, 2));
  EXPECT_TRUE(map.Link(pOther));
  EXPECT_EQ(map.Find(Key(7, 7, 2)), pOther);
  EXPECT_EQ(map.Find(Key(7, 7)), pFirst);
  EXPECT_EQ(map.Find(Key(7, 8)), nullptr);
}

TEST(ReservedPacketsMap, AHeldRecordOutlivesItsUnlinkAndTheFirstChunk) {
  // A pool of 2 packets: 3 records in the first chunk.
  CReservedPacketsMap map(2);
  ASSERT_EQ(map.GetNodesCapacity(), 3u);
  std::vector<SBinaryPacketFields> vPackets(8);
  std::vector<SReservedPacket*> vHeld;
  for (uint32_t i = 0; i < 8; ++i) {
    SReservedPacket* p = map.NewRecord(&vPackets[i], Key(100 + i, i));
    p->m_bHeld = true;
    ASSERT_TRUE(map.Link(p));
    vHeld.push_back(p);
    // The map lets go of its oldest at once; the stores still hold theirs.
    if (i > 0) (void)map.Unlink(map.Oldest());
  }
  EXPECT_EQ(map.Size(), 1u);
  EXPECT_GE(map.GetNodesCapacity(), 8u);
  // No record a store holds was handed out again.
  std::set<SReservedPacket*> seen(vHeld.begin(), vHeld.end());
  EXPECT_EQ(seen.size(), vHeld.size());
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(vHeld[i]->m_pPacket, &vPackets[i]);
    EXPECT_EQ(vHeld[i]->m_bInMap, i == 7);
  }
  // Let go of (and unlinked), a record is free for the next packet.
  for (uint32_t i = 0; i < 7; ++i) map.Forget(vHeld[i]);
  SReservedPacket* pNext = map.NewRecord(&vPackets[0], Key(500, 50));
  EXPECT_TRUE(seen.count(pNext) == 1 && pNext != vHeld[7]);
  // One still linked stays the map's after its holder lets go.
  map.Forget(vHeld[7]);
  EXPECT_EQ(map.Oldest(), vHeld[7]);
  map.Forget(pNext);
}

}  // namespace
