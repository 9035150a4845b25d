// The pipeline's fixed fifos and the encoder entries' item pools: a full
// ring refuses and stays as it was, order survives wrapping, and the pool
// hands out slots strictly in turn.
#include <gtest/gtest.h>

#include "media/VideoFifo.h"
#include "media/VideoWriterData.h"

namespace {

TEST(VideoFifo, AFullRingRefusesAndKeepsItsItemsInOrderAcrossTheWrap) {
  CStickyPtr<CVideoWriterDataFifo> pFifo(new AutoDeleteThreadObjectImpl<CVideoWriterDataFifo>());
  SVideoWriterData aItems[30];
  EXPECT_EQ(pFifo->GetUsed(), 0);
  // Half a ring in and out, so the next fill wraps.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(pFifo->Put(&aItems[i]), 0);
  for (int i = 0; i < 7; ++i) {
    SVideoWriterData* p = nullptr;
    ASSERT_TRUE(pFifo->Get(&p));
    EXPECT_EQ(p, &aItems[i]);
  }
  for (int i = 0; i < 20; ++i) ASSERT_EQ(pFifo->Put(&aItems[i + 7]), 0) << i;
  EXPECT_EQ(pFifo->GetUsed(), 20);
  EXPECT_EQ(pFifo->Put(&aItems[29]), -1);
  EXPECT_EQ(pFifo->GetUsed(), 20);
  for (int i = 0; i < 20; ++i) {
    SVideoWriterData* p = nullptr;
    ASSERT_TRUE(pFifo->Get(&p));
    EXPECT_EQ(p, &aItems[i + 7]) << i;
  }
  EXPECT_EQ(pFifo->GetUsed(), 0);
  EXPECT_EQ(pFifo->Put(&aItems[0]), 0);  // room again after emptying
}

TEST(VideoWriterDataPool, SlotsGoOutStrictlyInTurnAndComeBackOnlyToTheirPool) {
  SVideoWriterDataPool pool;
  SVideoWriterData* apItems[SVideoWriterDataPool::SLOTS] = {};
  for (int i = 0; i < SVideoWriterDataPool::SLOTS; ++i) {
    apItems[i] = pool.Allocate(nullptr, nullptr);
    ASSERT_NE(apItems[i], nullptr) << i;
  }
  EXPECT_EQ(pool.GetInUse(), 40);
  EXPECT_EQ(pool.Allocate(nullptr, nullptr), nullptr);
  EXPECT_EQ(pool.GetAllocationFailures(), 1);

  // Slot 5 comes back, but the next in turn is slot 0: still none.
  apItems[5]->Free();
  EXPECT_EQ(pool.GetInUse(), 39);
  EXPECT_EQ(pool.Allocate(nullptr, nullptr), nullptr);
  EXPECT_EQ(pool.GetAllocationFailures(), 2);
  apItems[0]->Free();
  SVideoWriterData* pAgain = pool.Allocate(nullptr, nullptr);
  EXPECT_EQ(pAgain, apItems[0]);

  // An item of no pool, a second Free and another pool's item change nothing.
  SVideoWriterData stray;
  stray.Free();
  apItems[5]->Free();
  SVideoWriterDataPool other;
  other.Release(apItems[7]);
  EXPECT_EQ(pool.GetInUse(), 39);
  EXPECT_EQ(pool.GetHighWaterMark(), 40);
}

}  // namespace
