// The packets pool under threads: packets taken and given back from many
// threads at once, "Send Once" packets given back by concurrent transport
// completions, and resizes waiting for the last packet out. An owner marks
// each packet it holds and checks the mark before giving it back; a packet
// handed to two owners shows as a changed mark and, under ThreadSanitizer,
// as a race on the packet's fields. Pools of 64 packets and more keep a
// stack of free packets per thread: packets handed from thread to thread,
// stacks taken back when the pool runs dry, stacks of ending threads and of
// pools that went first.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Numbers.h"
#include "messaging/connection/packets/BinaryPacketsPool.h"

namespace {

using Packet = SBinaryPacketFields;

constexpr int kThreads = 8;

// Marks the packet as the thread's own, writes it and checks the mark again.
bool UseAsOwner(Packet* p, uint32_t uOwner) {
  p->m_dwDeviceID = uOwner;
  p->m_iPoolStatus = Packet::PPS_LOCKED;
  const bool bWritten = p->AllocateMinutesAlivePacket(uOwner, uOwner);
  return bWritten && p->m_dwDeviceID == uOwner && p->m_pPacketBytes == p->m_Block.m_pData &&
         mu::FourBytesToIntLE(p->m_pPacketBytes + 5) == uOwner;
}

// Asks for sizes iFirst and iSecond in turn until the threads end; then
// nothing is out and the pool has one of the two sizes, all of it free.
// Returns that size.
int ResizeUntilTheyEnd(CBinaryPacketsPool& pool, int iFirst, int iSecond,
                       std::vector<std::thread>& vThreads) {
  std::atomic<bool> bStop{false};
  std::thread resizer([&] {
    int iSize = iFirst;
    while (!bStop.load()) {
      iSize = iSize == iFirst ? iSecond : iFirst;
      pool.SetNumPackets(iSize);
      std::this_thread::yield();
    }
  });
  for (auto& th : vThreads) th.join();
  bStop = true;
  resizer.join();
  EXPECT_EQ(pool.GetNumUsedPackets(), 0);
  const int iCapacity = pool.GetNumPackets();
  EXPECT_TRUE(iCapacity == iFirst || iCapacity == iSecond) << iCapacity;
  EXPECT_EQ(pool.GetNumAvailablePackets(), iCapacity);
  return iCapacity;
}

}  // namespace

TEST(BinaryPacketsPoolThreads, NoPacketHasTwoOwners) {
  CBinaryPacketsPool pool(16);
  std::atomic<int> iBadOwnership{0};
  std::atomic<int> iTaken{0};
  std::vector<std::thread> vThreads;
  for (int t = 0; t < kThreads; ++t) {
    vThreads.emplace_back([&, t] {
      const uint32_t uOwner = 1000 + static_cast<uint32_t>(t);
      for (int i = 0; i < 3000; ++i) {
        if (i % 3 == 0) {
          Packet* apOut[3];
          const int n = pool.GetMultipleAvailable(2, 3, apOut);
          for (int k = 0; k < n; ++k)
            if (!UseAsOwner(apOut[k], uOwner)) ++iBadOwnership;
          for (int k = 0; k < n; ++k) pool.ReturnPacket(apOut[k]);
          iTaken += n;
        } else if (Packet* p = pool.GetAvailable()) {
          if (!UseAsOwner(p, uOwner)) ++iBadOwnership;
          ++iTaken;
          p->ReturnPacket();
        }
      }
    });
  }
  for (auto& th : vThreads) th.join();
  EXPECT_EQ(iBadOwnership.load(), 0);
  EXPECT_GT(iTaken.load(), 0);
  EXPECT_EQ(pool.GetNumUsedPackets(), 0);
  EXPECT_EQ(pool.GetNumAvailablePackets(), 16);
  EXPECT_LE(pool.GetPeakPacketsUsed(), 16);
}

TEST(BinaryPacketsPoolThreads, SendOncePacketsComeBackOnceFromConcurrentCompletions) {
  // Each packet is "sent" on two transports whose completions arrive on two
  // threads; it must come back to the pool exactly once, after both.
  CBinaryPacketsPool pool(8);
  std::atomic<int> iNotBack{0};
  for (int r = 0; r < 50; ++r) {
    std::vector<Packet*> vSent;
    for (int i = 0; i < 8; ++i) {
      Packet* p = pool.GetAvailable();
      ASSERT_NE(p, nullptr);
      p->m_iPoolStatus = Packet::PPS_SEND_ONCE;
      p->m_iOutstandingTransports = 2;
      p->m_bInTransport = true;
      vSent.push_back(p);
    }
    std::thread first([&] {
      for (Packet* p : vSent) p->HandleTransportDone(nullptr, 0, 0);
    });
    std::thread second([&] {
      for (auto it = vSent.rbegin(); it != vSent.rend(); ++it) (*it)->HandleTransportDone(nullptr, 0, 0);
    });
    first.join();
    second.join();
    if (pool.GetNumUsedPackets() != 0) ++iNotBack;
    // Every slot is free exactly once.
    std::vector<Packet*> vAll;
    while (Packet* p = pool.GetAvailable()) vAll.push_back(p);
    EXPECT_EQ(vAll.size(), 8u);
    for (Packet* p : vAll) pool.ReturnPacket(p);
  }
  EXPECT_EQ(iNotBack.load(), 0);
}

TEST(BinaryPacketsPoolThreads, ResizesWhileSendsCompleteOnOtherThreads) {
  // Resizes are asked for while packets are out; the last one back, often
  // from a transport completion holding the packet's mutex, carries it out.
  CBinaryPacketsPool pool(4);
  std::atomic<int> iBadOwnership{0};
  std::vector<std::thread> vThreads;
  for (int t = 0; t < 4; ++t) {
    vThreads.emplace_back([&, t] {
      const uint32_t uOwner = 2000 + static_cast<uint32_t>(t);
      for (int i = 0; i < 1000; ++i) {
        Packet* p = pool.GetAvailable();
        if (!p) continue;
        if (!UseAsOwner(p, uOwner)) ++iBadOwnership;
        if (i % 2) {
          p->m_iPoolStatus = Packet::PPS_SEND_ONCE;
          p->m_iOutstandingTransports = 1;
          std::thread transport([p] { p->HandleTransportDone(nullptr, 0, 0); });
          transport.join();
        } else {
          pool.ReturnPacket(p);
        }
      }
    });
  }
  ResizeUntilTheyEnd(pool, 4, 6, vThreads);
  EXPECT_EQ(iBadOwnership.load(), 0);
}

TEST(BinaryPacketsPoolThreads, ReportsReadTakenPacketsWhileTheirHoldersFillThem) {
  // The hub's pages and the pool's report read every slot's type, size and
  // device while holders fill their packets on other threads; each line must
  // show values some holder wrote (under ThreadSanitizer, without a race).
  CBinaryPacketsPool pool(8);
  std::atomic<bool> bStop{false};
  std::atomic<int> iBadOwnership{0};
  std::atomic<long long> llFills{0};
  std::vector<std::thread> vHolders;
  for (int t = 0; t < 4; ++t) {
    vHolders.emplace_back([&, t] {
      const uint32_t uOwner = 3000 + static_cast<uint32_t>(t);
      while (!bStop.load()) {
        Packet* p = pool.GetAvailable();
        if (!p) continue;
        if (!UseAsOwner(p, uOwner)) ++iBadOwnership;
        ++llFills;
        pool.ReturnPacket(p);
      }
    });
  }
  std::vector<char> vBuffer(16384);
  int iReportsWithAHolder = 0;
  // On a loaded machine the holders may not run during a fixed number of
  // reports: report until enough showed a holder, the holders have filled
  // many packets meanwhile, or a generous time has passed.
  const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; iReportsWithAHolder < 20 && (i < 2000 || llFills.load() < 100000) &&
                  std::chrono::steady_clock::now() < tGiveUp;
       ++i) {
    pool.DumpAll(vBuffer.data(), static_cast<int>(vBuffer.size()));
    const std::string sText(vBuffer.data());
    ASSERT_EQ(sText.rfind("Used: ", 0), 0u) << sText;
    // A filled minutes-alive packet: its type and a holder's device.
    for (int t = 0; t < 4; ++t) {
      if (sText.find("type=31 status=Lock size=") != std::string::npos &&
          sText.find("device=" + std::to_string(3000 + t)) != std::string::npos) {
        ++iReportsWithAHolder;
        break;
      }
    }
    pool.DumpHTML(vBuffer.data(), static_cast<int>(vBuffer.size()));
  }
  bStop = true;
  for (auto& th : vHolders) th.join();
  EXPECT_EQ(iBadOwnership.load(), 0);
  EXPECT_GT(iReportsWithAHolder, 0);
  EXPECT_EQ(pool.GetNumUsedPackets(), 0);
}

namespace {

// Takes every packet from the calling thread: each comes out once, and then
// the pool is empty. Gives them back.
void ExpectEveryPacketOnce(CBinaryPacketsPool& pool, int iCapacity) {
  std::vector<Packet*> vAll;
  while (Packet* p = pool.GetAvailable()) vAll.push_back(p);
  EXPECT_EQ(static_cast<int>(vAll.size()), iCapacity);
  std::vector<Packet*> vSorted(vAll);
  std::sort(vSorted.begin(), vSorted.end());
  EXPECT_EQ(std::adjacent_find(vSorted.begin(), vSorted.end()), vSorted.end());
  for (Packet* p : vAll) pool.ReturnPacket(p);
}

}  // namespace

TEST(BinaryPacketsPoolThreads, StackedPoolHandsEachPacketToOneOwnerAndGetsEveryOneBack) {
  // Sixteen threads take one to three packets; a third of them go to a
  // shared queue that another thread gives back, as a sending thread does.
  for (int iSize : {64, 512}) {
    CBinaryPacketsPool pool(iSize);
    std::atomic<int> iBadOwnership{0};
    std::atomic<long long> llTaken{0}, llReturned{0};
    std::mutex mtxQueue;
    std::deque<Packet*> dqHandedOver;
    std::vector<std::thread> vThreads;
    for (int t = 0; t < 16; ++t) {
      vThreads.emplace_back([&, t] {
        const uint32_t uOwner = 4000 + static_cast<uint32_t>(t);
        unsigned uSeed = 2166136261u ^ static_cast<unsigned>(t);
        for (int i = 0; i < 4000; ++i) {
          uSeed = uSeed * 1103515245u + 12345u;
          Packet* ap[3] = {};
          const int iWanted = 1 + static_cast<int>((uSeed >> 16) % 3);
          int iHeld = 0;
          if (iWanted == 1) {
            ap[0] = pool.GetAvailable();
            iHeld = ap[0] ? 1 : 0;
          } else {
            iHeld = pool.GetMultipleAvailable(iWanted, iWanted, ap);
          }
          llTaken += iHeld;
          for (int k = 0; k < iHeld; ++k)
            if (!UseAsOwner(ap[k], uOwner)) ++iBadOwnership;
          for (int k = 0; k < iHeld; ++k) {
            if ((uSeed >> 8) % 3 == 0) {
              ap[k]->m_dwDeviceID = 0;  // the next owner's mark
              std::lock_guard<std::mutex> lock(mtxQueue);
              dqHandedOver.push_back(ap[k]);
            } else {
              pool.ReturnPacket(ap[k]);
              ++llReturned;
            }
          }
          Packet* pOther = nullptr;
          {
            std::lock_guard<std::mutex> lock(mtxQueue);
            if (!dqHandedOver.empty()) {
              pOther = dqHandedOver.front();
              dqHandedOver.pop_front();
            }
          }
          if (pOther) {
            if (pOther->m_dwDeviceID != 0u) ++iBadOwnership;
            pOther->ReturnPacket();
            ++llReturned;
          }
        }
      });
    }
    for (auto& th : vThreads) th.join();
    // The ended threads gave their stacks back.
    EXPECT_EQ(pool.GetNumCachedPackets(), 0) << iSize;
    for (Packet* p : dqHandedOver) {
      pool.ReturnPacket(p);
      ++llReturned;
    }
    EXPECT_EQ(iBadOwnership.load(), 0) << iSize;
    EXPECT_GT(llTaken.load(), 0);
    EXPECT_EQ(llTaken.load(), llReturned.load());
    // Full again, each packet once.
    EXPECT_EQ(pool.GetNumUsedPackets(), 0) << iSize;
    EXPECT_EQ(pool.GetNumAvailablePackets(), iSize);
    EXPECT_LE(pool.GetPeakPacketsUsed(), iSize);
    ExpectEveryPacketOnce(pool, iSize);
  }
}

TEST(BinaryPacketsPoolThreads, AnIdleThreadsStackIsTakenBackWhenThePoolRunsDry) {
  // A thread leaves free packets on its stack and waits; the pool answers
  // every other thread's requests with them, and the waiting thread outlives
  // the pool and then uses a new one.
  auto pPool = std::make_unique<CBinaryPacketsPool>(128);
  std::mutex mtx;
  std::condition_variable cv;
  int iStep = 0;
  auto wait_for = [&](int iWanted) {
    std::unique_lock<std::mutex> lock(mtx);
    cv.wait(lock, [&] { return iStep >= iWanted; });
  };
  auto go_to = [&](int iNext) {
    std::lock_guard<std::mutex> lock(mtx);
    iStep = iNext;
    cv.notify_all();
  };
  int iOnStack = 0;
  int iNewPoolFree = 0;
  std::thread idle([&] {
    Packet* ap[4];
    ASSERT_EQ(pPool->GetMultipleAvailable(4, 4, ap), 4);
    for (Packet* p : ap) pPool->ReturnPacket(p);
    iOnStack = pPool->GetNumCachedPackets();
    go_to(1);
    wait_for(2);  // the pool is gone meanwhile
    CBinaryPacketsPool second(128);
    Packet* p = second.GetAvailable();
    if (p) second.ReturnPacket(p);
    iNewPoolFree = second.GetNumAvailablePackets();
  });
  wait_for(1);
  EXPECT_GE(iOnStack, 4);
  ExpectEveryPacketOnce(*pPool, 128);
  std::vector<Packet*> vAll(128);
  EXPECT_EQ(pPool->GetMultipleAvailable(128, 128, vAll.data()), 128);
  for (Packet* p : vAll) pPool->ReturnPacket(p);
  pPool.reset();
  go_to(2);
  idle.join();
  EXPECT_EQ(iNewPoolFree, 128);
}

TEST(BinaryPacketsPoolThreads, StackedPoolResizesWhileThreadsTakeAndGiveBack) {
  CBinaryPacketsPool pool(128);
  std::atomic<int> iBadOwnership{0};
  std::vector<std::thread> vThreads;
  for (int t = 0; t < 8; ++t) {
    vThreads.emplace_back([&, t] {
      const uint32_t uOwner = 5000 + static_cast<uint32_t>(t);
      for (int i = 0; i < 3000; ++i) {
        Packet* ap[2] = {pool.GetAvailable(), pool.GetAvailable()};
        for (Packet* p : ap)
          if (p && !UseAsOwner(p, uOwner)) ++iBadOwnership;
        for (Packet* p : ap)
          if (p) pool.ReturnPacket(p);
      }
    });
  }
  const int iCapacity = ResizeUntilTheyEnd(pool, 128, 256, vThreads);
  EXPECT_EQ(iBadOwnership.load(), 0);
  ExpectEveryPacketOnce(pool, iCapacity);
}
