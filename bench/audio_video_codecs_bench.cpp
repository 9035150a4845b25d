// Codec stand-in speed against ffmpeg on the same input, in the same run:
// AAC encoding of 60 s of 48 kHz stereo PCM through the audio input's
// encoder (the codec kit's AUDENC1 over vo-aacenc) against `ffmpeg -c:a
// aac`, and H.264 decoding of a 1280x720 stream through the codec kit's
// VIDDEC2 (one picture per call into NV12 buffers, as the decoder contexts
// call it) against `ffmpeg -f null`, single-threaded like ours and with its
// default threads. ffmpeg's times include starting the program and reading
// the file. Counters: speeds and the time ratio ours/ffmpeg.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_streams.h"
#include "media/AacEncoder.h"
#include "media/CodecEngine.h"
#include "platform/VideoDecoderCodec.h"

namespace {

// Makes both inputs in the constructor and removes their folder in the destructor. After a failure
// the two strings stay empty, and that is what the benchmarks test before they run.
struct SBenchInputs {
  SBenchInputs() {
    char acTemplate[] = "/tmp/vrx_codecs_bench.XXXXXX";
    if (mkdtemp(acTemplate) == nullptr) return;
    sDir = acTemplate;
    // The PCM is 60 s of 16-bit stereo, 60 * 48000 * 4 = 11,520,000 bytes, and the video is 10 s
    // at 25 fps, 250 pictures. The && means that a failure of either command leaves both inputs
    // unread.
    const std::string sCommand =
        "/usr/bin/ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 "
        "-ac 2 -f s16le " + sDir + "/a.pcm && /usr/bin/ffmpeg -nostdin -loglevel error -y -f lavfi "
        "-i testsrc2=size=1280x720:rate=25:duration=10 -c:v libx264 -preset veryfast -bf 0 -g 50 -pix_fmt yuv420p "
        "-x264-params repeat-headers=1 -f h264 " + sDir + "/v.h264";
    // sDir is already set here, so the destructor still removes whatever a failed command left
    // behind.
    if (std::system(sCommand.c_str()) != 0) return;
    sPcm = vrxbench::ReadWholeFile(sDir + "/a.pcm");
    sH264 = vrxbench::ReadWholeFile(sDir + "/v.h264");
  }
  ~SBenchInputs() {
    if (!sDir.empty()) std::system(("rm -rf '" + sDir + "'").c_str());
  }
  std::string sDir, sPcm, sH264;
};

// ffmpeg runs on the first call only; both benchmarks then share the same inputs, and the folder
// goes when the program exits normally.
SBenchInputs& Inputs() {
  static SBenchInputs s_inputs;
  return s_inputs;
}

double Seconds(std::chrono::nanoseconds ns) { return static_cast<double>(ns.count()) / 1e9; }

// Encodes the same PCM with our encoder and then with ffmpeg in each iteration, adding up the two
// times separately, so both sides see similar machine conditions.
void BM_AacEncodeOursOverFfmpeg(benchmark::State& state) {
  SBenchInputs& in = Inputs();
  if (in.sPcm.empty()) {
    state.SkipWithError("ffmpeg could not make the PCM");
    return;
  }
  CCodecEngine engine;
  std::chrono::nanoseconds nsOurs{0}, nsFfmpeg{0};
  long long llBytesOut = 0;
  for (auto _ : state) {
    // The clock starts before the encoder is built and opened, so our setup counts just as
    // ffmpeg's start-up does. The encoder's destructor runs after t2 and falls in neither time.
    auto t0 = std::chrono::steady_clock::now();
    CRevarazAACEncoder encoder;
    if (!encoder.Open(engine.GetHandle(), 2, 2, 48000, 128000)) {
      state.SkipWithError("the encoder did not open");
      return;
    }
    const int iBlock = encoder.GetInputBufferSize();
    // Only whole blocks are encoded and a shorter tail is dropped. With a block of 4096 bytes,
    // 11,520,000 bytes would give 2812 calls and leave 2048 bytes out.
    for (size_t uPos = 0; uPos + static_cast<size_t>(iBlock) <= in.sPcm.size(); uPos += static_cast<size_t>(iBlock)) {
      unsigned char* pOut = nullptr;
      llBytesOut += encoder.Write(in.sPcm.data() + uPos, iBlock, &pOut);
    }
    auto t1 = std::chrono::steady_clock::now();
    // Same samples and bit rate as ours; the output goes to /dev/null so that disk writes do not
    // weigh on ffmpeg's time.
    const std::string sCommand = "/usr/bin/ffmpeg -nostdin -loglevel error -y -f s16le -ar 48000 -ac 2 -i " + in.sDir +
                                 "/a.pcm -c:a aac -b:a 128k -f adts /dev/null";
    if (std::system(sCommand.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    auto t2 = std::chrono::steady_clock::now();
    nsOurs += t1 - t0;
    nsFfmpeg += t2 - t1;
  }
  benchmark::DoNotOptimize(llBytesOut);
  // One second of this PCM is 48000 * 4 = 192,000 bytes, so the file counts as 60 s, and three
  // iterations make 180 s of audio.
  const double dAudioSeconds = static_cast<double>(in.sPcm.size()) / (48000.0 * 4) * static_cast<double>(state.iterations());
  state.counters["ours_x_realtime"] = dAudioSeconds / Seconds(nsOurs);
  state.counters["ffmpeg_x_realtime"] = dAudioSeconds / Seconds(nsFfmpeg);
  state.counters["ours_over_ffmpeg"] = Seconds(nsOurs) / Seconds(nsFfmpeg);
}

// Decodes the whole stream; the pictures shown.
int DecodeOurs(const std::string& sStream, std::vector<uint8_t>* pBuffers) {
  using namespace plat;
  // Opened once and kept for later calls, so only the first decoding pays for it within its
  // measured time.
  static Engine_Handle s_hEngine = Engine_open("encode", nullptr, nullptr);
  SH264DecoderParams params = {};
  params.viddec = {sizeof params, 1088, 1920, 30000, 10485760, 1, XDM_YUV_420SP};
  VIDDEC2_Handle h = VIDDEC2_create(s_hEngine, "h264dec", &params.viddec);
  if (!h) return -1;
  // These split each output buffer into luma and, right after it, chroma of half that size. Their
  // sum must not exceed the buffers allocated in BM_H264DecodeOursOverFfmpeg.
  const int32_t kLuma = 2349056, kChroma = 1174528;
  int iShown = 0;
  size_t uPos = 0;
  for (int iCall = 0; uPos < sStream.size(); ++iCall) {
    // The two buffers take turns: call 0 writes slot 0, call 1 slot 1, call 2 slot 0 again.
    const int iSlot = iCall & 1;
    int8_t* apOut[2] = {reinterpret_cast<int8_t*>(pBuffers[iSlot].data()),
                        reinterpret_cast<int8_t*>(pBuffers[iSlot].data()) + kLuma};
    int32_t aiOutSizes[2] = {kLuma, kChroma};
    XDM_BufDesc outDesc = {apOut, 2, aiOutSizes};
    int8_t* pIn = reinterpret_cast<int8_t*>(const_cast<char*>(sStream.data() + uPos));
    // Each call is offered the whole rest of the stream; how much of it was used comes back in
    // bytesConsumed.
    int32_t iLeft = static_cast<int32_t>(sStream.size() - uPos);
    XDM_BufDesc inDesc = {&pIn, 1, &iLeft};
    // The picture's ID is the slot plus one, 1 or 2, because a 0 in outputID[0] is counted below
    // as no picture shown.
    IVIDDEC2_InArgs inArgs = {sizeof(IVIDDEC2_InArgs), iLeft, iSlot + 1};
    IVIDDEC2_OutArgs outArgs;
    outArgs.size = sizeof outArgs;
    // A call that consumes nothing must end the loop too, or the same position would be offered
    // forever.
    if (VIDDEC2_process(h, &inDesc, &outDesc, &inArgs, &outArgs) != XDM_EOK || outArgs.bytesConsumed <= 0) break;
    uPos += static_cast<size_t>(outArgs.bytesConsumed);
    iShown += outArgs.outputID[0] != 0;
  }
  VIDDEC2_delete(h);
  return iShown;
}

// Times three decodings of the same stream in each iteration: ours, ffmpeg held to one thread, and
// ffmpeg with its default threads.
void BM_H264DecodeOursOverFfmpeg(benchmark::State& state) {
  SBenchInputs& in = Inputs();
  if (in.sH264.empty()) {
    state.SkipWithError("ffmpeg could not make the stream");
    return;
  }
  // Allocated once, outside the measured time. Each holds one luma and one chroma plane of the
  // sizes DecodeOurs uses.
  std::vector<uint8_t> aBuffers[2] = {std::vector<uint8_t>(2349056 + 1174528), std::vector<uint8_t>(2349056 + 1174528)};
  std::chrono::nanoseconds nsOurs{0}, nsFfmpeg1{0}, nsFfmpeg{0};
  long long llPictures = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const int iShown = DecodeOurs(in.sH264, aBuffers);
    auto t1 = std::chrono::steady_clock::now();
    const std::string sInput = " -f h264 -i " + in.sDir + "/v.h264 -f null -";
    // The || skips ffmpeg when our decoder showed no picture. As -threads 1 stands before -i, it
    // applies to the decoder of the input.
    if (iShown <= 0 || std::system(("/usr/bin/ffmpeg -nostdin -loglevel error -threads 1" + sInput).c_str()) != 0) {
      state.SkipWithError("decoding failed");
      return;
    }
    auto t2 = std::chrono::steady_clock::now();
    if (std::system(("/usr/bin/ffmpeg -nostdin -loglevel error" + sInput).c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    auto t3 = std::chrono::steady_clock::now();
    llPictures += iShown;
    nsOurs += t1 - t0;
    nsFfmpeg1 += t2 - t1;
    nsFfmpeg += t3 - t2;
  }
  // 250 is 25 fps times the 10 s made in SBenchInputs, so change them together. ffmpeg's pictures
  // are assumed from this figure, while ours are counted as shown.
  const double dPictures = 250.0 * static_cast<double>(state.iterations());
  state.counters["ours_fps"] = static_cast<double>(llPictures) / Seconds(nsOurs);
  state.counters["ffmpeg_1thread_fps"] = dPictures / Seconds(nsFfmpeg1);
  state.counters["ffmpeg_fps"] = dPictures / Seconds(nsFfmpeg);
  // Time ratios, so a value below 1 means that ours was faster: 2 s against 4 s gives 0.5.
  state.counters["ours_over_ffmpeg_1thread"] = Seconds(nsOurs) / Seconds(nsFfmpeg1);
  state.counters["ours_over_ffmpeg"] = Seconds(nsOurs) / Seconds(nsFfmpeg);
}

}  // namespace

// The fixed count keeps the library from repeating these long runs until its own minimum time is
// reached.
BENCHMARK(BM_AacEncodeOursOverFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_H264DecodeOursOverFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(3);
