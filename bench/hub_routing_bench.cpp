// Media packets routed by the hub from a remote device's connection to the
// messaging peers of its stream: packets per second and the 99th
// percentile of one packet's routing time, and the thread's CPU time per
// packet and monitor (the fan-out's cost per viewer), for 1, 8, 32 and 128
// monitors. The monitors of BM_RouteMediaToMonitors speak XML, so each
// send is built and then refused; those of BM_RouteMediaToBinaryMonitors
// read binary packets and their connections keep what they are sent
// (emptied every 32 packets, outside the measured time).
// cpu_us_per_viewer_net is the same without the CPU the two reads
// of the thread's clock around each packet count on their own (a system
// call each, measured before the run). cpu_us_per_packet_net is the same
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
  // What a pair of reads counts with nothing between them: the median of
  // many, so a preemption does not skew it.
  std::vector<double> vPairs(2001);
  for (double& dPair : vPairs) {
    const double dFirst = thread_cpu_ns();
    dPair = thread_cpu_ns() - dFirst;
  }
  std::nth_element(vPairs.begin(), vPairs.begin() + vPairs.size() / 2, vPairs.end());
  const double dPairNs = vPairs[vPairs.size() / 2];
  double dCpuNs = 0;
  std::vector<double> vMicroseconds;
  vMicroseconds.reserve(1 << 20);
  int64_t iSinceCleared = 0;
  for (auto _ : state) {
    if (bBinaryMonitors && ++iSinceCleared == 32) {
      for (auto& pMonitor : vMonitors) pMonitor->pConnection->ClearSent();
      iSinceCleared = 0;
    }
    SBinaryPacketFields* p = hub->AllocateBinaryPacket(SBinaryPacketFields::BPT_TAG_CHUNK_PACKET);
    if (!p) {
      state.SkipWithError("pool empty");
      break;
    }
    p->m_vMonitors.clear();
    ++media.iPacketNumber;
    (void)p->AllocateMediaPacket(media);
    const auto tStart = std::chrono::steady_clock::now();
    const double dCpuStart = thread_cpu_ns();
    bool bReturnPacket = false;
    {
      CMutexProtection lock(device->GetConversationMutex());
      (void)hub->DispatchContextPacket(device.Get(), p, bReturnPacket);
    }
    if (bReturnPacket) hub->ReturnPacket(p);
    dCpuNs += thread_cpu_ns() - dCpuStart;
    vMicroseconds.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - tStart).count());
  }
  if (!vMicroseconds.empty()) {
    const size_t u99 = vMicroseconds.size() * 99 / 100;
    std::nth_element(vMicroseconds.begin(), vMicroseconds.begin() + u99, vMicroseconds.end());
    state.counters["p99_us"] = vMicroseconds[u99];
  }
  if (state.iterations() > 0) {
    const double dIterations = static_cast<double>(state.iterations());
    const double dPacketNetUs = std::max(0.0, dCpuNs / dIterations - dPairNs) / 1000.0;
    state.counters["cpu_us_per_packet_net"] = dPacketNetUs;
    if (iMonitors > 0) {
      state.counters["cpu_us_per_viewer"] = dCpuNs / 1000.0 / dIterations / iMonitors;
      state.counters["cpu_us_per_viewer_net"] = dPacketNetUs / iMonitors;
    }
  }
  state.counters["packets_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["sends_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * iMonitors, benchmark::Counter::kIsRate);
  // A binary monitor that got nothing would make the figures those of a
  // refused send.
  if (bBinaryMonitors && !vMonitors.empty() && vMonitors[0]->pConnection->Sends().empty() &&
      state.iterations() > 32)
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
