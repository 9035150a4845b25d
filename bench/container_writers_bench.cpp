// FLV and AVI writing speed: a 1080p 8 Mbit/s H.264 stream with 48 kHz AAC,
// made once by ffmpeg, written by our writers (units handed over as the
// recorder does) and muxed by `ffmpeg -c copy` into the same container from
// the same raw streams in the same run. Reports both in MB/s of input and
// the time ratio ours/ffmpeg (ffmpeg's time includes starting the program
// and parsing the streams).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/bench_streams.h"
#include "core/Sticky.h"
#include "recording/writers/AVIFileFormatWriter.h"
#include "recording/writers/FLVFileFormatWriter.h"
#include "support/recording/mp4_test_support.h"

namespace {

bool WriteContainerFfmpeg(const vrxbench::SFfmpegBenchStreams& streams, const char* szFormat) {
  const std::string sCommand = "/usr/bin/ffmpeg -nostdin -loglevel error -y -f h264 -framerate 25 -i " +
                               streams.sDir + "/v.h264 -i " + streams.sDir + "/a.aac -c copy -f " + szFormat + " " +
                               streams.sDir + "/ffmpeg." + szFormat;
  return std::system(sCommand.c_str()) == 0;
}

template <class TWriter>
void ContainerOursOverFfmpeg(benchmark::State& state, const wchar_t* wszExtension, const char* szFormat) {
  static vrxbench::SFfmpegBenchStreams s_streams("/tmp/vrx_container_bench.XXXXXX", 20);
  if (s_streams.vUnits.empty()) {
    state.SkipWithError("ffmpeg could not make the streams");
    return;
  }
  vrxtest::CStreamHeaderSource headers(s_streams.sH264, s_streams.sAdts);
  const int64_t llBytes = static_cast<int64_t>(s_streams.sH264.size() + s_streams.sAdts.size());
  std::chrono::nanoseconds nsOurs{0}, nsFfmpeg{0};
  for (auto _ : state) {
    CStickyPtr<TWriter> pWriter(new AutoDeleteThreadObjectImpl<TWriter>());
    auto t0 = std::chrono::steady_clock::now();
    const bool bOurs = vrxbench::WriteBenchUnits(*pWriter.Get(), s_streams, headers, s_streams.sDir + "/ours", wszExtension);
    auto t1 = std::chrono::steady_clock::now();
    const bool bFfmpeg = WriteContainerFfmpeg(s_streams, szFormat);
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

void BM_FlvWriteOursOverFfmpeg(benchmark::State& state) {
  ContainerOursOverFfmpeg<CFLVFileFormatWriter>(state, L".flv", "flv");
}
void BM_AviWriteOursOverFfmpeg(benchmark::State& state) {
  ContainerOursOverFfmpeg<CAVIFileFormatWriter>(state, L".avi", "avi");
}

}  // namespace

BENCHMARK(BM_FlvWriteOursOverFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AviWriteOursOverFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(5);
