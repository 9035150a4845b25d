// The codec kit is thread-safe in itself: engines, buffers and copies made
// and dropped on several threads at once keep the registry whole.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/CodecKit.h"
#include "platform/ContiguousMemory.h"
#include "platform/DmaCopy.h"

TEST(CodecKitThreads, EnginesBuffersAndCopiesOnManyThreads) {
  size_t uBlocksBefore = plat::CountContiguousBlocks();
  int iEnginesBefore = plat::CountOpenEngines();
  IDmaCopyAccess* pAccess = plat::GetDmaCopyStandIn();
  constexpr int kThreads = 6;
  constexpr int kRounds = 150;
  // Each thread writes only its own element, so the counters need no lock.
  std::vector<int> vecFailures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, pAccess, &vecFailures] {
      int iFd = pAccess->Open("/dev/dm365mmap", O_RDWR | O_SYNC);
      if (iFd < 0) ++vecFailures[static_cast<size_t>(t)];
      for (int r = 0; r < kRounds; ++r) {
        plat::Engine_Handle hEngine = plat::Engine_open("encode", nullptr, nullptr);
        const plat::IALG_Fxns* pFxns =
            plat::Engine_getFxns(hEngine, "h264enc", "IVIDENC1", nullptr, nullptr, nullptr, nullptr, nullptr);
        if (!pFxns) ++vecFailures[static_cast<size_t>(t)];
        // Sizes run from 256 to 512 in steps of 64, so threads ask for different ones at the same
        // time. Thread 2 in round 4 gets 6 % 5 = 1, which is 320 bytes.
        int32_t iSize = 256 + 64 * ((t + r) % 5);
        plat::Buffer_Handle hSrc = plat::Buffer_create(iSize, &plat::Buffer_Attrs_DEFAULT);
        plat::Buffer_Handle hDst = plat::Buffer_create(iSize, &plat::Buffer_Attrs_DEFAULT);
        std::memset(plat::Buffer_getUserPtr(hSrc), t + r, static_cast<size_t>(iSize));
        dm365mmap_params p;
        std::memset(&p, 0, sizeof(p));
        p.src = plat::Buffer_getPhysicalPtr(hSrc);
        p.dst = plat::Buffer_getPhysicalPtr(hDst);
        p.acnt = static_cast<uint32_t>(iSize);
        // With these counts at 1 the copy is a single run of acnt bytes.
        p.bcnt = p.ccnt = p.bcntrld = p.syncmode = 1;
        if (pAccess->Ioctl(iFd, kDm365MmapIocMemcpy, &p) != 0) ++vecFailures[static_cast<size_t>(t)];
        if (std::memcmp(plat::Buffer_getUserPtr(hSrc), plat::Buffer_getUserPtr(hDst), static_cast<size_t>(iSize)) != 0)
          ++vecFailures[static_cast<size_t>(t)];
        plat::Buffer_delete(hSrc);
        plat::Buffer_delete(hDst);
        plat::Engine_close(hEngine);
      }
      pAccess->Close(iFd);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(vecFailures[static_cast<size_t>(t)], 0) << "thread " << t;
  EXPECT_EQ(plat::CountContiguousBlocks(), uBlocksBefore);
  EXPECT_EQ(plat::CountOpenEngines(), iEnginesBefore);
}
