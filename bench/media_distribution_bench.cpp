// Splitting and distributing this unit's 1080p 8 Mbit/s H.264 video (made
// once by ffmpeg) to 1, 8 and 32 guest viewers: each unit goes through the
// splitter, cut at 1000 bytes into binary packets from the hub's pool, kept
// in the stream's resend store and the hub's reserved map, and handed to
// the viewers with the stream's targets, each viewer taking its bytes; the
// transports complete at once. Its counterpart cuts the same bytes into
// 1000-byte pieces (the splitter's cut) with nothing else (the plain cut,
// the floor of the work), each piece into the next of a ring of as many
// 1000-byte buffers as the stream keeps packets (ours writes each piece
// into a kept packet that was last written a whole store ago), in the same
// run, both warmed by an untimed pass and timed on the thread's CPU clock;
// reports both in MB/s of video (best pass) and the time ratio ours/floor
// of the best passes and of the sums.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "bench_streams.h"
#include "distribution/DistributionServices.h"
#include "distribution/MediaStream.h"
#include "distribution/MediaPacketsSplitter.h"
#include "distribution/StreamingMap.h"
#include "fuzz/capture_device_stub.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

constexpr int kDevice = 7;
constexpr int kFragment = 1000;

class CDevice : public CStubCaptureDevice {
 public:
  CDevice() : CStubCaptureDevice(kDevice) {
    m_records.m_Status.m_vVideoChannels.resize(1);
    auto& channel = m_records.m_Status.m_vVideoChannels[0];
    channel.m_eCodec = MEDIA_CODEC_H264;
    channel.m_aEncoderParams[MSD_BROADCAST].m_iFrameRate = 25;
    channel.m_aEncoderParams[MSD_BROADCAST].m_iBitrate = 8000000;
  }
};

// The viewers: each guest target counts what it is handed.
class CViewer : public IGuestMonitorChannels {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  bool FlushSendingBuffer(uint32_t) override { return false; }
  void ReleaseAllChannels() override {}
  int ReportState(char*, int) override { return 0; }
  void RemoveChannel(uint32_t) override {}
  bool ReleaseConnectionContext(uint32_t, CMessagingConnnectionContext*, bool, int&, int&) override { return false; }
  void DistributeMedia(const SMediaPacket& media, IMediaStream*, const CStreamTargetsVector& vTargets) override {
    for (const SStreamTarget& target : vTargets)
      if (target.m_eType == STT_GUEST_MONITOR) m_llBytes += media.iDataLength;
  }
  long long m_llBytes = 0;
};

class CViewerServices : public IHubServicesFactory {
 public:
  IGuestMonitorChannels* CreateGuestMonitorChannels(IHubWebAndChannels*) override { return &m_viewer; }
  CViewer m_viewer;
};

// The thread's own CPU time: a pass the loaded machine preempts is not
// charged for the time it waited.
std::chrono::nanoseconds ThreadCpuNow() {
  timespec ts{};
  (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class CDone : public IMediaPacketTransportHandler {
 public:
  void HandlePacketTransportDone(SMediaPacket*, int) override { ++m_iDone; }
  void HandlePacketFragmentTransportDone() override {}
  int m_iDone = 0;
};

void BM_SplitAndDistributeOursOverCopy(benchmark::State& state) {
  static vrxbench::SFfmpegBenchStreams s_streams("/tmp/vrx_distribution_bench.XXXXXX", 4);
  std::vector<const vrxtest::SWriterUnit*> vVideo;
  int64_t llBytes = 0;
  for (const auto& unit : s_streams.vUnits) {
    if (unit.eChannel != SCT_VIDEO) continue;
    vVideo.push_back(&unit);
    llBytes += static_cast<int64_t>(unit.sData.size());
  }
  if (vVideo.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  CViewerServices below;
  CDistributionServices services(&below);
  CDevice device;
  auto* pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
  pHub->AddRef();
  pHub->SetServicesFactory(&services);
  pHub->InitializeResources();
  pHub->RegisterCaptureDeviceHandler(&device);
  auto* pMap = static_cast<CStreamingMap*>(pHub->GetStreamingMap().Get());
  SStreamSource source;
  source.m_iDeviceID = kDevice;
  source.m_eChannelType = SCT_VIDEO;
  const int iViewers = static_cast<int>(state.range(0));
  for (int i = 0; i < iViewers; ++i) {
    SStreamTarget viewer;
    viewer.m_eType = STT_GUEST_MONITOR;
    viewer.m_dwID = 900 + static_cast<uint32_t>(i);
    bool bNew = false, bFirst = false;
    CStickyScope scope;
    (void)pMap->Connect(source, viewer, bNew, bFirst, scope);
  }
  CMediaPacketsSplitter* pSplitter = new AutoDeleteThreadObjectImpl<CMediaPacketsSplitter>();
  pSplitter->AddRef();
  pSplitter->Initialize(kFragment, false, false, pHub);
  pSplitter->SetNumberOfVideoChannels(1);
  CDone done;
  pSplitter->SetTransportHandler(&done);

  std::vector<char> vRing;
  size_t uRingSlot = 0, uRingSlots = 1;
  uint64_t ullChecksum = 0;
  int iNumber = 0;
  auto RunOurs = [&] {
    for (const vrxtest::SWriterUnit* pUnit : vVideo) {
      SMediaPacket packet;
      packet.iDeviceID = kDevice;
      packet.eChannelType = SCT_VIDEO;
      packet.iPacketNumber = ++iNumber;
      packet.dwFlags = pUnit->dwFlags | 3u;
      packet.ullTimestamp = pUnit->ullTimestamp + static_cast<uint64_t>(iNumber);
      packet.pData = reinterpret_cast<const unsigned char*>(pUnit->sData.data());
      packet.iDataLength = static_cast<int>(pUnit->sData.size());
      benchmark::DoNotOptimize(pSplitter->DivideAndDistributeMediaPacket(&packet));
    }
  };
  // The splitter's own cut: 1000 bytes, the last two pieces of a packet
  // halved, each copied out once into the ring's next buffer.
  auto RunFloor = [&] {
    for (const vrxtest::SWriterUnit* pUnit : vVideo) {
      const std::string& s = pUnit->sData;
      for (size_t i = 0; i < s.size();) {
        const size_t r = s.size() - i;
        const size_t n = r >= static_cast<size_t>(kFragment) ? (r / 2 < kFragment ? r / 2 + 1 : kFragment) : r;
        char* pTo = vRing.data() + uRingSlot * static_cast<size_t>(kFragment);
        uRingSlot = uRingSlot + 1 == uRingSlots ? 0 : uRingSlot + 1;
        std::memcpy(pTo, s.data() + i, n);
        ullChecksum += static_cast<unsigned char>(pTo[0]);
        i += n;
      }
    }
    benchmark::DoNotOptimize(ullChecksum);
  };
  // One untimed pass of each first: the pool's packets and the floor's
  // buffer have been written once, so no timed pass pays first-touch page
  // faults the other does not.
  RunOurs();
  {
    // The ring holds as many pieces as the stream's store keeps packets.
    CStickyScope scope;
    auto* pStream = static_cast<CMediaStream*>(pMap->GetMediaStream(source, scope));
    const int iKept = pStream ? pStream->GetStoreCapacity() : 0;
    uRingSlots = iKept > 0 ? static_cast<size_t>(iKept) : 1;
    vRing.assign(uRingSlots * static_cast<size_t>(kFragment), 0);
    state.counters["ring_buffers"] = static_cast<double>(uRingSlots);
  }
  RunFloor();

  using TNs = std::chrono::nanoseconds;
  TNs nsOurs{0}, nsFloor{0};
  TNs nsBestOurs = TNs::max(), nsBestFloor = TNs::max();
  for (auto _ : state) {
    const TNs tStart = ThreadCpuNow();
    RunOurs();
    const TNs tMiddle = ThreadCpuNow();
    RunFloor();
    const TNs tEnd = ThreadCpuNow();
    nsOurs += tMiddle - tStart;
    nsFloor += tEnd - tMiddle;
    nsBestOurs = std::min<TNs>(nsBestOurs, tMiddle - tStart);
    nsBestFloor = std::min<TNs>(nsBestFloor, tEnd - tMiddle);
  }
  const double dMB = static_cast<double>(llBytes) / 1e6;
  auto Ratio = [](TNs a, TNs b) { return b.count() > 0 ? static_cast<double>(a.count()) / static_cast<double>(b.count()) : 0.0; };
  auto MBps = [&](TNs t, double dPasses) { return t.count() > 0 ? dMB * dPasses / (static_cast<double>(t.count()) / 1e9) : 0.0; };
  // The best pass of each (a loaded machine stretches single passes of
  // either), and the ratio of the sums beside it.
  state.counters["ours_MBps"] = MBps(nsBestOurs, 1.0);
  state.counters["copy_MBps"] = MBps(nsBestFloor, 1.0);
  state.counters["ours_over_copy"] = Ratio(nsBestOurs, nsBestFloor);
  state.counters["ours_over_copy_mean"] = Ratio(nsOurs, nsFloor);
  if (below.m_viewer.m_llBytes != llBytes * (static_cast<int64_t>(state.iterations()) + 1) * iViewers)
    state.SkipWithError("the viewer did not get every byte");

  pSplitter->SetTransportHandler(nullptr);
  pSplitter->Initialize(kFragment, false, false, nullptr);
  pSplitter->Release();
  pMap->DisconnectEverything();
  pHub->UnregisterCaptureDevices();
  pHub->ReleaseAllResources();
  pHub->Release();
}

}  // namespace

BENCHMARK(BM_SplitAndDistributeOursOverCopy)
    ->ArgName("viewers")
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
