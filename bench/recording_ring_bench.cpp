// Filing speed of the recording control: a 1080p 8 Mbit/s H.264 stream with
// 48 kHz AAC, made once by ffmpeg, handed packet by packet to the recorders
// collection through its recording ring, drained by its jobs and cut into
// 10-second MP4 files; against `ffmpeg -c copy -f segment` cutting the same
// raw streams into 10-second MP4 segments in the same run. Reports both in
// MB/s of input and the time ratio ours/ffmpeg (ffmpeg's time includes
// starting the program and parsing the streams).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/PreciseTimer.h"
#include "core/UnitPaths.h"
#include "recording/MediaRecordersCollection.h"
#include "bench/bench_streams.h"
#include "support/recording/recorder_rig.h"

namespace {

// The wall clock follows the stream, so files cut 10 s apart in stream
// time get names 10 s apart.
std::atomic<unsigned long long> s_ullClock{0};
unsigned long long StreamClock() { return s_ullClock; }

bool FileOurs(const vrxbench::SFfmpegBenchStreams& streams, const vrxtest::SStreamPackets& packets) {
  vrxtest::CFakeRecorderHub hub;
  hub.SetStatus(vrxtest::MakeDeviceStatus(1, 1920, 1080));
  hub.m_pHeaders.reset(new vrxtest::CStreamHeaderSource(streams.sH264, streams.sAdts));
  CStickyPtr<CMediaRecordersCollection> pCollection(new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>());
  pCollection->SetRecorderHub(&hub);
  CMediaRecorderConfiguration* pConfig = pCollection->GetConfiguration();
  pConfig->m_wsRootDirectory = L"/ours/";
  pConfig->m_eAudioVideoFileFormat = MFF_MP4;
  pConfig->m_iFileTimeSplitThreshold = 10;
  pConfig->m_bDeleteOldFiles = false;
  if (!pCollection->SetRecordingBuffer(16 * 1024 * 1024)) return false;
  SCaptureDeviceCommand command;
  command.m_iDeviceID = 1;
  command.m_iVideoChannel = 0;
  command.m_iAudioChannel = 0;
  if (pCollection->SetupRecorder(command, CMediaRecorder::RR_MANUAL) < 0) return false;
  const unsigned long long ullStart = mu::GetCurrentUTCTime();
  mu::PFNWallClock pfnPrevious = mu::SetWallClockSource(&StreamClock);
  for (const SMediaPacket& packet : packets.vPackets) {
    s_ullClock = ullStart + packet.ullTimestamp / 1000000u;
    pCollection->HandleMediaPacket(packet);
    hub.RunDue();
  }
  mu::SetWallClockSource(pfnPrevious);
  const bool bOk = pCollection->GetBytesRecorded() > static_cast<long long>(streams.sH264.size() / 2);
  pCollection->ReleaseAllResources();
  return bOk;
}

bool SegmentFfmpeg(const vrxbench::SFfmpegBenchStreams& streams) {
  const std::string sCommand = "/usr/bin/ffmpeg -nostdin -loglevel error -y -f h264 -framerate 25 -i " +
                               streams.sDir + "/v.h264 -i " + streams.sDir +
                               "/a.aac -map 0:v -map 1:a -c copy -f segment -segment_time 10 -reset_timestamps 1 " +
                               streams.sDir + "/ffmpeg_%03d.mp4";
  return std::system(sCommand.c_str()) == 0;
}

void BM_RecordingRingIntoSplitMp4OursOverFfmpegSegment(benchmark::State& state) {
  static vrxbench::SFfmpegBenchStreams s_streams("/tmp/vrx_ring_bench.XXXXXX", 30);
  if (s_streams.vUnits.empty()) {
    state.SkipWithError("ffmpeg could not make the streams");
    return;
  }
  const std::string sPreviousRoot = mu::GetUnitRoot();
  mu::SetUnitRoot(s_streams.sDir);
  const vrxtest::SStreamPackets packets = vrxtest::MakePackets(s_streams.vUnits, 1);
  const int64_t llBytes = static_cast<int64_t>(s_streams.sH264.size() + s_streams.sAdts.size());
  std::chrono::nanoseconds nsOurs{0}, nsFfmpeg{0};
  for (auto _ : state) {
    std::system(("rm -rf '" + s_streams.sDir + "/ours' '" + s_streams.sDir + "'/ffmpeg_*").c_str());
    auto t0 = std::chrono::steady_clock::now();
    const bool bOurs = FileOurs(s_streams, packets);
    auto t1 = std::chrono::steady_clock::now();
    const bool bFfmpeg = SegmentFfmpeg(s_streams);
    auto t2 = std::chrono::steady_clock::now();
    if (!bOurs || !bFfmpeg) {
      state.SkipWithError("filing failed");
      break;
    }
    nsOurs += t1 - t0;
    nsFfmpeg += t2 - t1;
  }
  mu::SetUnitRoot(sPreviousRoot);
  vrxbench::SetOursOverFfmpegCounters(state, llBytes, nsOurs, nsFfmpeg);
}

}  // namespace

BENCHMARK(BM_RecordingRingIntoSplitMp4OursOverFfmpegSegment)->Unit(benchmark::kMillisecond)->Iterations(3);
