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

void BM_FlvWriteOursOverFfmpeg(benchmark::State& state) {
  vrxbench::WriterOursOverFfmpeg<CFLVFileFormatWriter>(state, L".flv", "flv");
}
void BM_AviWriteOursOverFfmpeg(benchmark::State& state) {
  vrxbench::WriterOursOverFfmpeg<CAVIFileFormatWriter>(state, L".avi", "avi");
}

}  // namespace

BENCHMARK(BM_FlvWriteOursOverFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AviWriteOursOverFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(5);
