// Media packets routed by the hub from a remote device's connection to the
// messaging peers of its stream: packets per second and the 99th
// percentile of one packet's routing time, and the thread's CPU time per
// packet and monitor (the fan-out's cost per viewer), for 1, 8, 32 and 128
// monitors. The monitors of BM_RouteMediaToMonitors speak XML, so each
// send is built and then refused; those of BM_RouteMediaToBinaryMonitors
// read binary packets and their connections keep what they are sent
// (emptied every 32 packets, outside the measured time). The packets go in
// batches of 32, taken from the pool first, and the thread's clock (a
// system call) is read around each batch; the steady clock once after each
// packet. cpu_us_per_viewer_net is the same without what those reads count
// on their own (measured before the run). cpu_us_per_packet_net is the same
// per packet, all monitors together: with 0 monitors it is what every
// packet costs before any viewer (its dispatch, the device check, the
// payload's copy into the packet, the stream's targets, its return to the
// pool), so (per packet at N - per packet at 0) / N is what a viewer adds.
// The hub, the connections and the stream are in-process (the connections'
// bytes go to memory), so the figures are the hub's own cost.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"

namespace {

constexpr int kDevice = 9;

// The unit's files go to a folder of the bench's own.
const bool g_bRoot = [] {
  char szTemplate[] = "/tmp/vrx-routing-bench-XXXXXX";
  const char* pszRoot = mkdtemp(szTemplate);
  if (pszRoot) setenv("VRX_ROOT", pszRoot, 1);
  return pszRoot != nullptr;
}();

// A stream that keeps nothing: each packet goes back to the pool once its
// sends have ended.
class CPassingStream : public IMediaStream {
 public:
  explicit CPassingStream(CStreamTargetsVector vTargets) : m_vTargets(std::move(vTargets)) {}
  bool Update(const SMediaPacket&, SBinaryPacketFields*, CMessagingConnnectionContext*) override {
    return false;
  }
  void UpdateLocal(const SMediaPacket&) override {}
  void GetTargets(CStreamTargetsVector& vTargets) override { vTargets = m_vTargets; }
  void RemovePacketFromMap(uint32_t) override {}
  int SendStoredPackets(uint32_t, uint32_t, CMessagingConnnectionContext*) override { return 0; }

 private:
  CStreamTargetsVector m_vTargets;
};

class CStreams : public vrxtest::CTestStreamingMap {
 public:
  IMediaStream* GetMediaStream(const SStreamSource&, CStickyScope& scope) override {
    scope.Assign(m_pStream.Get());
    return m_pStream.Get();
  }
  CStickyPtr<CPassingStream> m_pStream;
};

class CFactory : public IHubServicesFactory {
 public:
  IStreamingMap* CreateStreamingMap(IHubMediaDistribution*) override {
    m_pStreams->AddRef();
    return m_pStreams.Get();
  }
  CStickyPtr<CStreams> m_pStreams{new AutoDeleteThreadObjectImpl<CStreams>()};
};

void RouteMediaToMonitors(benchmark::State& state, bool bBinaryMonitors) {
  const int iMonitors = static_cast<int>(state.range(0));
  CFactory factory;
  vrxtest::CTestHubInstance hub(nullptr, &factory);
  vrxtest::SPeer device(true, "10.0.0.3");
  CCaptureDeviceChannel* pDevice = vrxtest::NewDeviceChannel(kDevice);
  bool bNewContext = false;
  bool bNewDevice = false;
  pDevice->AddConnectionContext(device.Get());
  (void)hub->GetCaptureDeviceChannels()->AcceptNewCaptureDeviceChannel(pDevice, device.Get(),
                                                                        bNewContext, bNewDevice);
  pDevice->Release();
  std::vector<std::unique_ptr<vrxtest::SPeer>> vMonitors;
  CStreamTargetsVector vTargets;
  for (int i = 0; i < iMonitors; ++i) {
    vMonitors.emplace_back(bBinaryMonitors ? new vrxtest::SPeer(false, "10.0.1.1", nullptr, CF_VRX_BIN)
                                           : new vrxtest::SPeer(true, "10.0.1.1"));
    CMonitorChannel* pChannel = vrxtest::NewMonitorChannel(vMonitors.back()->Get());
    vTargets.push_back({STT_MESSAGING_PEER, hub->GetMonitorChannels()->AcceptNewMonitorChannel(pChannel)});
    (*vMonitors.back())->SetMonitorChannel(pChannel);
    pChannel->Release();
  }
  factory.m_pStreams->m_pStream.Reset(
      new AutoDeleteThreadObjectImpl<CPassingStream>(std::move(vTargets)));

  static const unsigned char abyFrame[1000] = {0};
  SMediaPacket media;
  media.iDeviceID = kDevice;
  media.eChannelType = SCT_VIDEO;
  media.pData = abyFrame;
  media.iDataLength = sizeof(abyFrame);
  auto thread_cpu_ns = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  };
  // The thread's clock is a system call: it is read around a batch of
  // packets, not each one, so that its cost does not swamp one packet's.
  // What a pair of its reads and one read of the steady clock (once per
  // packet, for the routing time) count with nothing between them: the
  // medians of many, so a preemption does not skew them.
  std::vector<double> vPairs(2001);
  std::vector<double> vSteady(2001);
  for (size_t i = 0; i < vPairs.size(); ++i) {
    const double dFirst = thread_cpu_ns();
    vPairs[i] = thread_cpu_ns() - dFirst;
    const double dBefore = thread_cpu_ns();
    for (int j = 0; j < 64; ++j) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    vSteady[i] = (thread_cpu_ns() - dBefore - vPairs[i]) / 64;
  }
  std::nth_element(vPairs.begin(), vPairs.begin() + vPairs.size() / 2, vPairs.end());
  std::nth_element(vSteady.begin(), vSteady.begin() + vSteady.size() / 2, vSteady.end());
  const double dPairNs = vPairs[vPairs.size() / 2];
  const double dSteadyNs = std::max(0.0, vSteady[vSteady.size() / 2]);
  constexpr int kBatch = 32;
  SBinaryPacketFields* apBatch[kBatch];
  double dCpuNs = 0;
  int64_t iPackets = 0;
  std::vector<double> vMicroseconds;
  vMicroseconds.reserve(1 << 20);
  for (auto _ : state) {
    // The binary monitors' connections are emptied outside the measure.
    if (bBinaryMonitors)
      for (auto& pMonitor : vMonitors) pMonitor->pConnection->ClearSent();
    int iTaken = 0;
    for (; iTaken < kBatch; ++iTaken) {
      SBinaryPacketFields* p = hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_CHUNK_PACKET);
      if (!p) break;
      p->m_vMonitors.clear();
      ++media.iPacketNumber;
      (void)p->AllocateMediaPacket(media);
      apBatch[iTaken] = p;
    }
    if (iTaken < kBatch) {
      for (int i = 0; i < iTaken; ++i) hub->ReturnPacket(apBatch[i]);
      state.SkipWithError("pool empty");
      break;
    }
    const double dCpuStart = thread_cpu_ns();
    auto tLast = std::chrono::steady_clock::now();
    for (SBinaryPacketFields* p : apBatch) {
      bool bReturnPacket = false;
      {
        CMutexProtection lock(device->GetConversationMutex());
        (void)hub->DispatchContextPacket(device.Get(), p, bReturnPacket);
      }
      if (bReturnPacket) hub->ReturnPacket(p);
      const auto tNow = std::chrono::steady_clock::now();
      vMicroseconds.push_back(std::chrono::duration<double, std::micro>(tNow - tLast).count());
      tLast = tNow;
    }
    dCpuNs += thread_cpu_ns() - dCpuStart;
    iPackets += kBatch;
  }
  if (!vMicroseconds.empty()) {
    const size_t u99 = vMicroseconds.size() * 99 / 100;
    std::nth_element(vMicroseconds.begin(), vMicroseconds.begin() + u99, vMicroseconds.end());
    state.counters["p99_us"] = vMicroseconds[u99];
  }
  if (iPackets > 0) {
    const double dPackets = static_cast<double>(iPackets);
    const double dPacketNetUs =
        std::max(0.0, dCpuNs / dPackets - dPairNs / kBatch - dSteadyNs) / 1000.0;
    state.counters["cpu_us_per_packet_net"] = dPacketNetUs;
    if (iMonitors > 0) {
      state.counters["cpu_us_per_viewer"] = dCpuNs / 1000.0 / dPackets / iMonitors;
      state.counters["cpu_us_per_viewer_net"] = dPacketNetUs / iMonitors;
    }
  }
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(iPackets), benchmark::Counter::kIsRate);
  state.counters["sends_per_s"] =
      benchmark::Counter(static_cast<double>(iPackets) * iMonitors, benchmark::Counter::kIsRate);
  // A binary monitor that got nothing would make the figures those of a
  // refused send.
  if (bBinaryMonitors && !vMonitors.empty() && vMonitors[0]->pConnection->Sends().empty() &&
      iPackets > 0)
    state.SkipWithError("the monitors were sent nothing");
  for (auto& pMonitor : vMonitors) (*pMonitor)->SetMonitorChannel(nullptr);
  hub->GetMonitorChannels()->LoseAllMonitors();
  hub->GetCaptureDeviceChannels()->LoseAllDevices();
}
void BM_RouteMediaToMonitors(benchmark::State& state) { RouteMediaToMonitors(state, false); }
void BM_RouteMediaToBinaryMonitors(benchmark::State& state) { RouteMediaToMonitors(state, true); }
BENCHMARK(BM_RouteMediaToMonitors)->Arg(0)->Arg(1)->Arg(8)->Arg(32)->Arg(128);
BENCHMARK(BM_RouteMediaToBinaryMonitors)->Arg(1)->Arg(8)->Arg(32)->Arg(128);

}  // namespace
