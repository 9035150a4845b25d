// One producer and one consumer on the pipeline's fifo, as encoder and
// writer use it: every item arrives once, in order, though the ring is much
// smaller than the run and the consumer often waits on an empty one.
#include <gtest/gtest.h>

#include <thread>

#include "media/VideoFifo.h"

namespace {

TEST(VideoFifoThreads, EveryItemArrivesOnceInOrder) {
  CStickyPtr<CBufferPtrFifo> pFifo(new AutoDeleteThreadObjectImpl<CBufferPtrFifo>());
  constexpr uintptr_t kItems = 20000;
  std::thread producer([&] {
    for (uintptr_t i = 1; i <= kItems;) {
      if (pFifo->Put(reinterpret_cast<plat::Buffer_Handle>(i)) == 0) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  uintptr_t uExpected = 1;
  while (uExpected <= kItems) {
    plat::Buffer_Handle h = nullptr;
    ASSERT_TRUE(pFifo->Get(&h));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(h), uExpected);
    ++uExpected;
  }
  producer.join();
  EXPECT_EQ(pFifo->GetUsed(), 0);
}

}  // namespace
