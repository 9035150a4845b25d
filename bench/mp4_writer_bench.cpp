// MP4 writing speed: a 1080p 8 Mbit/s H.264 stream with 48 kHz AAC, made
// once by ffmpeg, written by our MP4 writer (units handed over as the
// recorder does) and muxed by `ffmpeg -c copy` from the same raw streams in
// the same run. Reports both in MB/s of input and the time ratio ours/ffmpeg
// (ffmpeg's time includes starting the program and parsing the streams).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Sticky.h"
#include "recording/writers/MP4FileFormatWriter.h"
#include "bench/bench_streams.h"
#include "support/recording/mp4_test_support.h"

namespace {

bool WriteOurs(const vrxbench::SFfmpegBenchStreams& streams, vrxtest::CStreamHeaderSource& headers) {
  CStickyPtr<CMP4FileFormatWriter> pWriter(new AutoDeleteThreadObjectImpl<CMP4FileFormatWriter>());
  return vrxbench::WriteBenchUnits(*pWriter.Get(), streams, headers, streams.sDir + "/ours", L".mp4");
}

bool WriteFfmpeg(const vrxbench::SFfmpegBenchStreams& streams) {
  const std::string sCommand = "/usr/bin/ffmpeg -nostdin -loglevel error -y -f h264 -framerate 25 -i " +
                               streams.sDir + "/v.h264 -i " + streams.sDir + "/a.aac -c copy -f mp4 " + streams.sDir +
                               "/ffmpeg.mp4";
  return std::system(sCommand.c_str()) == 0;
}

void BM_Mp4WriteOursOverFfmpeg(benchmark::State& state) {
  static vrxbench::SFfmpegBenchStreams s_streams("/tmp/vrx_mp4_bench.XXXXXX", 20);
  if (s_streams.vUnits.empty()) {
    state.SkipWithError("ffmpeg could not make the streams");
    return;
  }
  vrxtest::CStreamHeaderSource headers(s_streams.sH264, s_streams.sAdts);
  const int64_t llBytes = static_cast<int64_t>(s_streams.sH264.size() + s_streams.sAdts.size());
  std::chrono::nanoseconds nsOurs{0}, nsFfmpeg{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const bool bOurs = WriteOurs(s_streams, headers);
    auto t1 = std::chrono::steady_clock::now();
    const bool bFfmpeg = WriteFfmpeg(s_streams);
    auto t2 = std::chrono::steady_clock::now();
    if (!bOurs || !bFfmpeg) {
      state.SkipWithError("writing failed");
      break;
    }
    nsOurs += t1 - t0;
    nsFfmpeg += t2 - t1;
  }
  vrxbench::SetOursOverFfmpegCounters(state, llBytes, nsOurs, nsFfmpeg);
}

}  // namespace

BENCHMARK(BM_Mp4WriteOursOverFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(5);
