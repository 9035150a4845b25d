// The packets pool under threads: packets taken and given back from many
// threads at once, "Send Once" packets given back by concurrent transport
// completions, and resizes waiting for the last packet out. An owner marks
// each packet it holds and checks the mark before giving it back; a packet
// handed to two owners shows as a changed mark and, under ThreadSanitizer,
// as a race on the packet's fields.
#include <gtest/gtest.h>

#include <atomic>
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
  std::atomic<bool> bStop{false};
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
  std::thread resizer([&] {
    int iSize = 4;
    while (!bStop.load()) {
      iSize = iSize == 4 ? 6 : 4;
      pool.SetNumPackets(iSize);
      std::this_thread::yield();
    }
  });
  for (auto& th : vThreads) th.join();
  bStop = true;
  resizer.join();
  EXPECT_EQ(iBadOwnership.load(), 0);
  EXPECT_EQ(pool.GetNumUsedPackets(), 0);
  const int iCapacity = pool.GetNumPackets();
  EXPECT_TRUE(iCapacity == 4 || iCapacity == 6);
  EXPECT_EQ(pool.GetNumAvailablePackets(), iCapacity);
}

TEST(BinaryPacketsPoolThreads, ReportsReadTakenPacketsWhileTheirHoldersFillThem) {
  // The hub's pages and the pool's report read every slot's type, size and
  // device while holders fill their packets on other threads; each line must
  // show values some holder wrote (under ThreadSanitizer, without a race).
  CBinaryPacketsPool pool(8);
  std::atomic<bool> bStop{false};
  std::atomic<int> iBadOwnership{0};
  std::vector<std::thread> vHolders;
  for (int t = 0; t < 4; ++t) {
    vHolders.emplace_back([&, t] {
      const uint32_t uOwner = 3000 + static_cast<uint32_t>(t);
      while (!bStop.load()) {
        Packet* p = pool.GetAvailable();
        if (!p) continue;
        if (!UseAsOwner(p, uOwner)) ++iBadOwnership;
        pool.ReturnPacket(p);
      }
    });
  }
  std::vector<char> vBuffer(16384);
  int iReportsWithAHolder = 0;
  for (int i = 0; i < 2000 && iReportsWithAHolder < 20; ++i) {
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
