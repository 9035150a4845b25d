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

void BM_Mp4WriteOursOverFfmpeg(benchmark::State& state) {
  vrxbench::WriterOursOverFfmpeg<CMP4FileFormatWriter>(state, L".mp4", "mp4");
}

}  // namespace

BENCHMARK(BM_Mp4WriteOursOverFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(5);
