// A kept packet taken out of the loss-less map (acknowledged, or the stream
// cleared) while its send ends on another thread: the send's end runs
// without the packet's mutex, so whichever comes second must give the
// packet back. Every round, the packet is back in its pool exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/Locks.h"
#include "messaging/connection/packets/BinaryPacketsPool.h"
#include "transport/stream/LossLessPacketsMap.h"

namespace {

TEST(LossLessPacketsMapRemove, APacketWhoseSendEndsMeanwhileGoesBackOnce) {
  CBinaryPacketsPool pool(4);
  ASSERT_EQ(pool.GetNumAvailablePackets(), 4);
  CLossLessPacketsMap map(8);
  ASSERT_TRUE(map.IsValid());

  std::atomic<int> iRound{0};
  std::atomic<int> iCompleted{0};
  std::atomic<bool> bStop{false};
  std::atomic<SBinaryPacketFields*> pInFlight{nullptr};
  // The sender's side: ends the send of each round's packet as soon as the
  // round starts, to meet the map's removal.
  std::thread sender([&] {
    int iSeen = 0;
    while (!bStop.load()) {
      if (iRound.load() == iSeen) continue;
      iSeen = iRound.load();
      SBinaryPacketFields* p = pInFlight.load();
      (void)p->HandleTransportDone(p->m_pPacketBytes, 0, 0);
      iCompleted.store(iSeen);
    }
  });

  constexpr int kRounds = 200000;
  int iLost = 0;
  int iExtra = 0;
  for (int i = 1; i <= kRounds; ++i) {
    SBinaryPacketFields* p = pool.GetAvailable();
    ASSERT_NE(p, nullptr) << "round " << i << ": the pool ran dry";
    {
      CMutexProtection lock(p->m_mtxPacket);
      p->m_iOutstandingTransports = 1;
      p->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_RESERVE);
    }
    SLossLessPacketEntry entry;
    entry.m_uSerial = static_cast<uint32_t>(i);
    entry.m_pPacket = p;
    ASSERT_TRUE(map.Insert(entry));
    pInFlight.store(p);
    iRound.store(i);
    map.Remove(0);
    while (iCompleted.load() != i) {
    }
    const int iOut = pool.GetNumPackets() - pool.GetNumAvailablePackets();
    if (iOut > 0) {
      ++iLost;
      // Given back by hand, so that the next round has one.
      pool.ReturnPacket(p);
    } else if (iOut < 0) {
      ++iExtra;
    }
  }
  bStop.store(true);
  sender.join();
  EXPECT_EQ(iLost, 0) << "rounds whose packet nobody gave back, of " << kRounds;
  EXPECT_EQ(iExtra, 0);
  EXPECT_EQ(pool.GetNumAvailablePackets(), pool.GetNumPackets());
}

}  // namespace
