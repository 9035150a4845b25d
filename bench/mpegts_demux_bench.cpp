// Transport stream demultiplexing speed: a 720p H.264 + AAC stream made
// once by ffmpeg, cut into frames by our demultiplexer and by
// `ffmpeg -i x.ts -c copy -f null -` on the same file in the same run.
// Reports both in MB/s and the time ratio ours/ffmpeg (ffmpeg's time
// includes starting the program).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/bench_streams.h"
#include "web/receivers/MPEGTSParser.h"

namespace {

class CCountingSink : public IMediaDataHandler {
 public:
  void HandleVideoStreamAttributes(int, EMediaCodec, int, int, int, int) override {}
  void HandleAudioStreamAttributes(int, EMediaCodec, int, int, int, int) override {}
  void HandleMediaData(int, EMediaCodec, const unsigned char*, unsigned int uSize) override {
    ++m_iFrames;
    m_llBytes += uSize;
  }
  void HandleMediaAvailability(int, bool) override {}
  int m_iFrames = 0;
  long long m_llBytes = 0;
};

const std::string& StreamFile() {
  static const std::string s_sPath = [] {
    char szDir[] = "/tmp/vrx_ts_bench.XXXXXX";
    if (!mkdtemp(szDir)) return std::string();
    const std::string sPath = std::string(szDir) + "/in.ts";
    const std::string sCommand =
        "ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=sample_rate=48000 -t 20 "
        "-c:v libx264 -preset ultrafast -b:v 4M -c:a aac -f mpegts " + sPath;
    return std::system(sCommand.c_str()) == 0 ? sPath : std::string();
  }();
  return s_sPath;
}

void BM_TSDemuxOursOverFfmpeg(benchmark::State& state) {
  const std::string sData = StreamFile().empty() ? std::string() : vrxbench::ReadWholeFile(StreamFile());
  if (sData.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  const std::string sFfmpeg = "ffmpeg -v error -i " + StreamFile() + " -c copy -f null -";
  std::chrono::nanoseconds nsOurs{0}, nsFfmpeg{0};
  for (auto _ : state) {
    CCountingSink sink;
    auto t0 = std::chrono::steady_clock::now();
    CMPEGTS_Parser parser(nullptr, &sink, 0);
    (void)parser.ParseData(reinterpret_cast<const unsigned char*>(sData.data()), sData.size(), false);
    parser.FlushFrames();
    auto t1 = std::chrono::steady_clock::now();
    const bool bFfmpeg = std::system(sFfmpeg.c_str()) == 0;
    auto t2 = std::chrono::steady_clock::now();
    if (!bFfmpeg || sink.m_iFrames == 0) {
      state.SkipWithError("demultiplexing failed");
      break;
    }
    benchmark::DoNotOptimize(sink.m_llBytes);
    nsOurs += t1 - t0;
    nsFfmpeg += t2 - t1;
  }
  vrxbench::SetOursOverFfmpegCounters(state, static_cast<int64_t>(sData.size()), nsOurs, nsFfmpeg);
}

}  // namespace

BENCHMARK(BM_TSDemuxOursOverFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(5);
