// The hub's packet supply: taking and giving back one packet, and groups of
// three, through the hub from 1 and 16 threads; and, with the pool empty,
// taking back the oldest kept media packet (the reserved-packets map's
// reclaim path) and keeping it again. The bare pool the hub wraps runs the
// same load in the same run, for the hub's overhead.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <mutex>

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

// A full pool of kept media packets of a local device: each allocation
// takes the oldest back ("Using saved packet" path, no stream to tell) and
// the packet is kept again under a newer time.
class CBenchDevice : public ICaptureDeviceHandler {
 public:
  int GetDeviceID() const override {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_Records.m_Config.m_iDeviceID;
  }
  void ReadRecords(const std::function<void(const SCaptureDeviceRecords&)>& fnRead) const override {
    std::lock_guard<std::mutex> lock(m_mtx);
    fnRead(m_Records);
  }
  void ChangeRecords(const std::function<void(SCaptureDeviceRecords&)>& fnChange) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    fnChange(m_Records);
  }
  int HandleCommand(INetworkCommandContext*, SCaptureDeviceCommand const&) override { return 0; }
  void HandleLocalRecorderStatusChange(bool) override {}
  void HandleMediaPacket(SMediaPacket const&) override {}
  void HandleStreamDestinationModified(ESourceChannelType, int, EMediaStreamDestination, bool) override {}
  void HandlePacketSendFailure() override {}
  void HandleStorageFunctionalState(EStorageFunctionalState) override {}
  void HandleBinaryPacket(SBinaryPacketFields&) override {}
  mutable std::mutex m_mtx;
  SCaptureDeviceRecords m_Records;
};

void BM_HubReclaimKeptPacket(benchmark::State& state) {
  auto* pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
  pHub->AddRef();
  pHub->InitializeResources();
  pHub->SetBinaryPacketsPoolSize(256);
  auto* pDevice = new AutoDeleteThreadObjectImpl<CBenchDevice>();
  pDevice->AddRef();
  pDevice->ChangeRecords([](SCaptureDeviceRecords& records) { records.m_Config.m_iDeviceID = 3; });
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
