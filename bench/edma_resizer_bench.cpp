// UYVY 1080p capture frames to NV12 turned 90 degrees clockwise: our resizer
// (over the software copy device on this machine) against ffmpeg's
// "-vf transpose=1 -pix_fmt nv12" on the same frames. ffmpeg reads the frames
// from a pipe and converts them single-threaded; its start-up cost is taken
// out by timing two runs of different length and keeping the difference.
// Reports microseconds per frame for both and the ratio ours/ffmpeg.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "media/Buffers.h"
#include "media/EdmaResizer.h"

namespace {

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr int kFrames = 8;

// Distinct frames: a moving diagonal pattern with the frame number in it.
void DrawFrame(uint8_t* p, int iFrame) {
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth * 2; ++x) p[y * kWidth * 2 + x] = static_cast<uint8_t>(x + y * 3 + iFrame * 17);
}

bool MakePicture(CBuffer& buffer, int32_t iWidth, int32_t iHeight, plat::ColorSpace_Type eColorSpace, int32_t iSize) {
  plat::BufferGfx_Attrs attrs = plat::BufferGfx_Attrs_DEFAULT;
  attrs.colorSpace = eColorSpace;
  attrs.dim.width = iWidth;
  attrs.dim.height = iHeight;
  attrs.dim.lineLength = plat::BufferGfx_calcLineLength(iWidth, eColorSpace);
  return buffer.Initialize(iSize, *plat::BufferGfx_getBufferAttrs(&attrs));
}

// Seconds ffmpeg takes for iRepeats passes over the frames; < 0 on failure.
double TimeFfmpeg(const std::vector<CBuffer*>& vecFrames, int iRepeats) {
  const std::string sCommand =
      "ffmpeg -hide_banner -loglevel error -nostdin -threads 1 -filter_threads 1 -f rawvideo -pix_fmt uyvy422 -s " +
      std::to_string(kWidth) + "x" + std::to_string(kHeight) +
      " -i - -vf transpose=1 -pix_fmt nv12 -sws_flags neighbor -f null -";
  auto t0 = std::chrono::steady_clock::now();
  FILE* pPipe = popen(sCommand.c_str(), "w");
  if (!pPipe) return -1;
  bool bOk = true;
  for (int r = 0; r < iRepeats && bOk; ++r)
    for (CBuffer* pFrame : vecFrames)
      if (fwrite(pFrame->GetUserPtr(), 1, static_cast<size_t>(pFrame->GetSize()), pPipe) !=
          static_cast<size_t>(pFrame->GetSize()))
        bOk = false;
  int iStatus = pclose(pPipe);
  auto t1 = std::chrono::steady_clock::now();
  if (!bOk || iStatus != 0) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_UyvyToNv12Rotate90OursOverFfmpeg(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);  // a failing ffmpeg shows as a write error
  std::vector<CBuffer> vecFrames(kFrames);
  std::vector<CBuffer*> vecPointers;
  for (int i = 0; i < kFrames; ++i) {
    if (!MakePicture(vecFrames[static_cast<size_t>(i)], kWidth, kHeight, plat::ColorSpace_UYVY, kWidth * kHeight * 2)) {
      state.SkipWithError("no frame buffer");
      return;
    }
    DrawFrame(reinterpret_cast<uint8_t*>(vecFrames[static_cast<size_t>(i)].GetUserPtr()), i);
    vecPointers.push_back(&vecFrames[static_cast<size_t>(i)]);
  }
  CBuffer target;
  // Turned: the picture is 1080 wide and 1920 tall.
  if (!MakePicture(target, kHeight, kWidth, plat::ColorSpace_YUV420PSEMI, kWidth * kHeight * 3 / 2)) {
    state.SkipWithError("no target buffer");
    return;
  }
  CEdmaResizer resizer(true);
  int64_t llConverted = 0;
  std::chrono::nanoseconds nsOurs{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (CBuffer& frame : vecFrames) {
      if (!resizer.ConvertFormat(frame.GetHandle(), "UYVY", target.GetHandle(), "NV12", 90)) {
        state.SkipWithError("conversion failed");
        return;
      }
      ++llConverted;
    }
    nsOurs += std::chrono::steady_clock::now() - t0;
    benchmark::DoNotOptimize(target.GetUserPtr()[0]);
  }
  double dOursUs = llConverted ? static_cast<double>(nsOurs.count()) / 1000.0 / static_cast<double>(llConverted) : 0;
  // ffmpeg: the difference between 6 and 2 passes is 4 passes' conversion.
  double dShort = TimeFfmpeg(vecPointers, 2);
  double dLong = TimeFfmpeg(vecPointers, 6);
  if (dShort < 0 || dLong < 0) {
    state.SkipWithError("ffmpeg did not run");
    return;
  }
  double dFfmpegUs = (dLong - dShort) * 1e6 / (4.0 * kFrames);
  state.counters["ours_us_per_frame"] = dOursUs;
  state.counters["ffmpeg_us_per_frame"] = dFfmpegUs;
  state.counters["ours_over_ffmpeg"] = dFfmpegUs > 0 ? dOursUs / dFfmpegUs : 0.0;
  state.SetItemsProcessed(llConverted);
}

BENCHMARK(BM_UyvyToNv12Rotate90OursOverFfmpeg)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
