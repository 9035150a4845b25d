// H.264 input-stream forwarding: how fast the board cuts a received stream
// into NAL-unit packets and hands them to the media writer's queues,
// against a bare memmem scan for start codes over the same pictures (the
// least any cutting must do).
#include <benchmark/benchmark.h>

#include <string.h>

#include <string>
#include <vector>

#include "app/ProgParams.h"
#include "app/RevarazCaptureDevice.h"
#include "bench/bench_streams.h"
#include "core/UnitPaths.h"
#include "fuzz/media_sink_hub.h"

namespace {

// Answers for whichever channel is asked with video on and audio off, because the benchmark hands
// the device video pictures alone.
class CBenchDevice : public CRevarazCaptureDevice {
 protected:
  bool GetInputStreamRequestedComponents(int, bool& bVideo, bool& bAudio) const override {
    bVideo = true;
    bAudio = false;
    return true;
  }
};

// The stream's pictures: the units of one time stamp joined.
const std::vector<std::string>& Pictures() {
  // The lambda runs on the first call only, so ffmpeg works once, before a timed loop begins, and
  // both benchmarks go over the same bytes.
  static const std::vector<std::string> s_v = [] {
    std::vector<std::string> v;
    vrxbench::SFfmpegBenchStreams streams("/tmp/vrx_bench_input.XXXXXX", 2);
    unsigned long long ullLast = ~0ULL;
    for (const vrxtest::SWriterUnit& unit : streams.vUnits) {
      if (unit.eChannel != SCT_VIDEO) continue;
      // Only neighbouring units are compared: stamps 0, 0, 40 give two pictures, the first holding
      // two units. The empty test opens the first picture even if its stamp equals the starting
      // value of ullLast.
      if (v.empty() || unit.ullTimestamp != ullLast) v.emplace_back();
      v.back() += unit.sData;
      ullLast = unit.ullTimestamp;
    }
    return v;
  }();
  return s_v;
}

size_t TotalBytes(const std::vector<std::string>& v) {
  size_t n = 0;
  for (const std::string& s : v) n += s.size();
  return n;
}

void BM_H264InputForwarding(benchmark::State& state) {
  const std::vector<std::string>& vPictures = Pictures();
  if (vPictures.empty()) {
    state.SkipWithError("ffmpeg made no stream");
    return;
  }
  // mkdtemp writes the folder's name over the X's, so this must be an array and not a pointer to a
  // literal.
  char szRoot[] = "/tmp/vrx_bench_root.XXXXXX";
  if (!mkdtemp(szRoot)) {
    state.SkipWithError("no temporary root");
    return;
  }
  mu::SetUnitRoot(szRoot);
  CProgParams params;
  params.m_iHardwareVersion = 5;
  // The device is given the addresses of params and hub, so both must outlive its Terminate and
  // Release below.
  CSinkMediaWriterHub hub;
  auto* pDevice = new AutoDeleteThreadObjectImpl<CBenchDevice>();
  pDevice->AddRef();
  pDevice->SetProgParams(&params);
  pDevice->ChangeRecords([](SBehaviourRecords& r) {
    (void)r.m_Rules.SetMediaInputStream(0, true, L"in", L"rtsp://127.0.0.1/x", L"", L"");
  });
  pDevice->SetConstantAndHardwareConfiguration();
  pDevice->ChangeRecords([](SBehaviourRecords& r) {
    // The channel count is read from the configuration, so this step comes after
    // SetConstantAndHardwareConfiguration.
    r.m_Status.m_vVideoChannels.resize(static_cast<size_t>(r.m_Config.m_iNumVideoChannels));
  });
  pDevice->SetMediaWriterHub(&hub);
  pDevice->PerformPostLoadingOperations();
  (void)pDevice->StartStreamingVideo(0);
  // One iteration forwards the whole stream, a picture per call; setup and shutdown stay outside
  // the timing.
  for (auto _ : state) {
    for (const std::string& s : vPictures)
      pDevice->HandleMediaData(0, MEDIA_CODEC_H264, reinterpret_cast<const unsigned char*>(s.data()),
                               static_cast<unsigned int>(s.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(TotalBytes(vPictures)));
  pDevice->Terminate();
  pDevice->Release();
  (void)std::system((std::string("rm -rf '") + szRoot + "'").c_str());
}
BENCHMARK(BM_H264InputForwarding)->Unit(benchmark::kMillisecond);

void BM_H264StartCodeMemmemScan(benchmark::State& state) {
  const std::vector<std::string>& vPictures = Pictures();
  if (vPictures.empty()) {
    state.SkipWithError("ffmpeg made no stream");
    return;
  }
  // Three bytes also match the tail of the four-byte form 00 00 00 01, so either form counts once.
  static const unsigned char kStart[3] = {0, 0, 1};
  for (auto _ : state) {
    size_t nFound = 0;
    for (const std::string& s : vPictures) {
      const char* p = s.data();
      const char* pEnd = p + s.size();
      while (p < pEnd) {
        const void* pHit = memmem(p, static_cast<size_t>(pEnd - p), kStart, sizeof(kStart));
        if (!pHit) break;
        ++nFound;
        // Goes on behind the hit: one at offset 1 moves p to 4.
        p = static_cast<const char*>(pHit) + sizeof(kStart);
      }
    }
    benchmark::DoNotOptimize(nFound);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(TotalBytes(vPictures)));
}
BENCHMARK(BM_H264StartCodeMemmemScan)->Unit(benchmark::kMillisecond);

}  // namespace
