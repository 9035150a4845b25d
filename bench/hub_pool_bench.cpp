// The hub's packet supply: taking and giving back one packet, and groups of
// three, through the hub from 1 and 16 threads; and, with the pool empty,
// taking back the oldest kept media packet (the reserved-packets map's
// reclaim path) and keeping it again. The bare pool the hub wraps runs the
// same load in the same run, for the hub's overhead, and so does malloc
// (a 1600-byte block taken and freed), the peer the hub's ratio is to.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "fuzz/capture_device_stub.h"
#include "messaging/connection/packets/BinaryPacketsPool.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

using Packet = SBinaryPacketFields;

// One hub for the whole run, its pool big enough for 16 threads.
CMessagingProtocolManagement* SharedHub() {
  static CMessagingProtocolManagement* pHub = [] {
    auto* p = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    p->AddRef();
    p->InitializeResources();
    p->SetBinaryPacketsPoolSize(2560);
    return p;
  }();
  return pHub;
}

CBinaryPacketsPool& SharedPool() {
  static CBinaryPacketsPool pool(2560);
  return pool;
}

void BM_HubAllocateReturn(benchmark::State& state) {
  CMessagingProtocolManagement* pHub = SharedHub();
  for (auto _ : state) {
    Packet* p = pHub->AllocateBinaryPacket(Packet::BPT_TAG_DATAGRAM);
    benchmark::DoNotOptimize(p);
    pHub->ReturnPacket(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HubAllocateReturn)->Threads(1)->Threads(16)->UseRealTime();

void BM_HubAllocateMultipleReturn(benchmark::State& state) {
  CMessagingProtocolManagement* pHub = SharedHub();
  Packet* ap[3];
  for (auto _ : state) {
    if (pHub->AllocateMultipleBinaryPackets(3, ap, Packet::BPT_STREAM_DATA))
      for (Packet* p : ap) pHub->ReturnPacket(p);
  }
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_HubAllocateMultipleReturn)->Threads(1)->Threads(16)->UseRealTime();

// The bare pool under the same load, for the hub's overhead.
void BM_BarePoolGetReturn(benchmark::State& state) {
  CBinaryPacketsPool& pool = SharedPool();
  for (auto _ : state) {
    Packet* p = pool.GetAvailable();
    benchmark::DoNotOptimize(p);
    if (p) {
      p->m_iPoolStatus.store(Packet::PPS_LOCKED);
      pool.ReturnPacket(p);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarePoolGetReturn)->Threads(1)->Threads(16)->UseRealTime();

// malloc and free of a packet's block under the same load: the peer.
void BM_MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(CBinaryPacketsPool::PACKET_BLOCK_SIZE);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFree)->Threads(1)->Threads(16)->UseRealTime();

// The hub's take and give back against malloc and free, both timed by
// every thread in the same run: the ratio is the hub's time over malloc's,
// each thread's sums over its iterations (a thread descheduled in one
// round weighs as long as it lasted, not as one ratio among twenty); the
// mean of the rounds' ratios is printed beside it.
void BM_HubOverMalloc(benchmark::State& state) {
  CMessagingProtocolManagement* pHub = SharedHub();
  constexpr int kRounds = 20000;
  double dHub = 0, dMalloc = 0, dRatios = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      Packet* p = pHub->AllocateBinaryPacket(Packet::BPT_TAG_DATAGRAM);
      benchmark::DoNotOptimize(p);
      pHub->ReturnPacket(p);
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      void* p = std::malloc(CBinaryPacketsPool::PACKET_BLOCK_SIZE);
      benchmark::DoNotOptimize(p);
      std::free(p);
    }
    const auto t2 = std::chrono::steady_clock::now();
    const double dRoundHub = std::chrono::duration<double>(t1 - t0).count();
    const double dRoundMalloc = std::chrono::duration<double>(t2 - t1).count();
    dHub += dRoundHub;
    dMalloc += dRoundMalloc;
    dRatios += dRoundHub / dRoundMalloc;
  }
  state.counters["hub_over_malloc"] = benchmark::Counter(dHub / dMalloc, benchmark::Counter::kAvgThreads);
  state.counters["mean_of_rounds"] = benchmark::Counter(
      dRatios / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_HubOverMalloc)->Threads(1)->Threads(16)->UseRealTime()->Iterations(20);

// 16 threads taking one to three packets through the hub, writing them and
// giving them back, for VRX_POOL_SOAK_SECONDS (2 unless set; 60 for the
// long run), then the pool's checks: every packet back, none recovered or
// still out, a packet never held by two threads at once, and the whole pool
// taken once more, each packet once. The pool is small enough to run dry
// and big enough for the threads' stacks, so packets move between stacks.
void BM_HubPoolSoak(benchmark::State& state) {
  const char* szSeconds = std::getenv("VRX_POOL_SOAK_SECONDS");
  const int iSeconds = szSeconds ? std::atoi(szSeconds) : 2;
  auto* pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
  pHub->AddRef();
  pHub->InitializeResources();
  pHub->SetBinaryPacketsPoolSize(64);
  const int iCapacity = pHub->GetBinaryPacketsAvailableCount();
  std::atomic<long long> llTaken{0}, llReturned{0}, llShared{0};
  for (auto _ : state) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
    std::vector<std::thread> vThreads;
    for (int t = 0; t < 16; ++t) {
      vThreads.emplace_back([&, t] {
        unsigned uSeed = 2166136261u ^ static_cast<unsigned>(t);
        while (std::chrono::steady_clock::now() < tEnd) {
          Packet* ap[3] = {nullptr, nullptr, nullptr};
          uSeed = uSeed * 1103515245u + 12345u;
          const int iWanted = 1 + static_cast<int>((uSeed >> 16) % 3);
          int iHeld = 0;
          if (iWanted == 1) {
            ap[0] = pHub->AllocateBinaryPacket(Packet::BPT_TAG_DATAGRAM);
            iHeld = ap[0] ? 1 : 0;
          } else if (pHub->AllocateMultipleBinaryPackets(iWanted, ap, Packet::BPT_STREAM_DATA)) {
            iHeld = iWanted;
          }
          llTaken += iHeld;
          // A packet another thread also holds would show its mark here.
          for (int i = 0; i < iHeld; ++i) ap[i]->m_dwDeviceID.Store(static_cast<uint32_t>(t + 1));
          for (int i = 0; i < iHeld; ++i)
            if (ap[i]->m_dwDeviceID.Load() != static_cast<uint32_t>(t + 1)) ++llShared;
          for (int i = 0; i < iHeld; ++i) pHub->ReturnPacket(ap[i]);
          llReturned += iHeld;
        }
      });
    }
    for (auto& thread : vThreads) thread.join();
  }
  state.counters["taken"] = static_cast<double>(llTaken.load());
  state.counters["seconds"] = iSeconds;
  std::vector<Packet*> vAll;
  while (Packet* p = pHub->AllocateBinaryPacket(Packet::BPT_TAG_DATAGRAM)) vAll.push_back(p);
  std::vector<Packet*> vSorted(vAll);
  std::sort(vSorted.begin(), vSorted.end());
  const bool bEachOnce = static_cast<int>(vAll.size()) == iCapacity &&
                         std::adjacent_find(vSorted.begin(), vSorted.end()) == vSorted.end();
  for (Packet* p : vAll) pHub->ReturnPacket(p);
  if (llTaken.load() != llReturned.load() || llShared.load() != 0 || !bEachOnce ||
      pHub->GetBinaryPacketsAvailableCount() != iCapacity)
    state.SkipWithError("the pool's checks failed after the run");
  pHub->ReleaseAllResources();
  pHub->Release();
}
BENCHMARK(BM_HubPoolSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A full pool of kept media packets of a local device: each allocation
// takes the oldest back ("Using saved packet" path, no stream to tell) and
// the packet is kept again under a newer time.
void BM_HubReclaimKeptPacket(benchmark::State& state) {
  auto* pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
  pHub->AddRef();
  pHub->InitializeResources();
  pHub->SetBinaryPacketsPoolSize(256);
  auto* pDevice = new AutoDeleteThreadObjectImpl<CStubCaptureDevice>(3);
  pDevice->AddRef();
  pHub->RegisterCaptureDeviceHandler(pDevice);
  uint32_t dwSerial = 0;
  auto keep = [&](Packet* p) {
    SMediaPacket media;
    media.iDeviceID = 3;
    media.eChannelType = SCT_VIDEO;
    media.iPacketNumber = static_cast<int32_t>(++dwSerial);
    media.ullTimestamp = dwSerial;
    (void)p->AllocateMediaPacket(media);
    p->m_iPoolStatus.store(Packet::PPS_RESERVED);
    (void)pHub->StoreDeviceMediaPacketInReservedMap(p);
  };
  while (Packet* p = pHub->AllocateBinaryPacket(Packet::BPT_TAG_MEDIA_PIECE)) {
    keep(p);
    if (pHub->GetBinaryPacketsAvailableCount() == 0) break;
  }
  for (auto _ : state) {
    Packet* p = pHub->AllocateBinaryPacket(Packet::BPT_TAG_MEDIA_PIECE);
    if (!p) {
      state.SkipWithError("no packet reclaimed");
      break;
    }
    keep(p);
  }
  state.SetItemsProcessed(state.iterations());
  pHub->ReleaseAllResources();
  pHub->Release();
  pDevice->Release();
}
BENCHMARK(BM_HubReclaimKeptPacket);

}  // namespace
