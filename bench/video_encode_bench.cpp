// Video encoding speed at 720p and 1080p: the capture stand-in's pattern
// frames (NV12) through the encode thread's frame processing and the video
// writer's packetizing (no media writer), against `ffmpeg -c:v libx264
// -tune zerolatency` on the same raw frames at the same bit rate, with the
// preset and the single thread the codec stand-in uses, in the same run.
// Reports frames per second of each and ours over ffmpeg's
// (ffmpeg's time includes starting the program and reading the file).
#include <benchmark/benchmark.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "media/CodecEngine.h"
#include "media/EdmaResizer.h"
#include "media/VideoEncode.h"
#include "media/VideoFifo.h"
#include "media/VideoWrite.h"
#include "platform/StandInPicture.h"
#include "support/media/picture_buffers.h"
#include "support/media/video_capture_fakes.h"
#include "support/media/video_pipeline_support.h"

namespace {

// Encodes the same 100 pictures inside this process and with an ffmpeg child process, and compares
// frames per second. SRawFrames draws the pictures once, keeping them in memory for EncodeOurs and
// writing them to a temporary file for EncodeFfmpeg. EncodeOurs runs encoding and packetizing in
// turn on the calling thread, one frame at a time. Two queues join the steps: one brings encoded
// items to the writer, the other takes the emptied buffers back. The benchmark runs both encoders
// in every iteration and sums their times separately.
constexpr int FRAMES = 100;
// Told to both encoders but not used for pacing. With the bit rate it sets the budget per picture:
// 2000000 / 25 is 80000 bits.
constexpr int RATE = 25;

struct SRawFrames {
  // Reports failure only by leaving vPictures short, so the user must compare its size with
  // FRAMES.
  SRawFrames(int iWidth, int iHeight) : iW(iWidth), iH(iHeight) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char acTemplate[] = "/tmp/vrx_video_bench.XXXXXX";
    if (mkdtemp(acTemplate) == nullptr) return;
    sDir = acTemplate;
    // NV12 takes 12 bits per pixel, so a 1280x720 picture without row padding is 1382400 bytes.
    const size_t uSize = plat::StandInFrameSize(V4L2_PIX_FMT_NV12, iW, iH);
    FILE* pFile = std::fopen((sDir + "/frames.nv12").c_str(), "wb");
    if (!pFile) return;
    for (int f = 0; f < FRAMES; ++f) {
      vPictures.emplace_back(new vrxtest::CTestPicture(iW, iH, plat::ColorSpace_YUV420PSEMI, static_cast<int32_t>(uSize)));
      plat::DrawPatternFrame(V4L2_PIX_FMT_NV12, iW, iH, static_cast<uint32_t>(f), 0, plat::SStandInLight(),
                             vPictures.back()->Bytes(), uSize);
      // The pictures follow each other without any header, which is why ffmpeg must be given the
      // format, size and rate on its command line.
      std::fwrite(vPictures.back()->Bytes(), 1, uSize, pFile);
    }
    std::fclose(pFile);
  }
  ~SRawFrames() {
    // Removes the raw frames and ffmpeg's output together. The name is empty when no directory was
    // made, and then nothing is removed.
    if (!sDir.empty()) std::system(("rm -rf '" + sDir + "'").c_str());
  }
  int iW, iH;
  std::string sDir;
  std::vector<std::unique_ptr<vrxtest::CTestPicture>> vPictures;
};

// Our pipeline's encode and packetize steps over the frames; false on failure.
bool EncodeOurs(const SRawFrames& frames, int iBitrate, long long& llBytes) {
  testmedia::CTestEncodeHost host;
  host.m_config.m_iNumVideoChannels = 1;
  bool bChanged = false;
  host.m_config.AddVideoAttributes(L"bench", frames.iW, frames.iH, RATE, bChanged);
  // Gives channel 0 the same size, rate and bit rate that ffmpeg receives as options.
  host.Change(0, [&](testmedia::CTestEncodeHost::SChannel& c) {
    c.aiWidth[0] = frames.iW;
    c.aiHeight[0] = frames.iH;
    c.aiRate[0] = RATE;
    c.aiMaxRate[0] = RATE;
    c.aiBitrate[0] = iBitrate;
  });
  testmedia::CTestCaptureStreams streams;
  streams.m_map.SetStream(0, 0, 1);
  CMutualExclusion codecLock;
  CCodecEngine engine;
  CEdmaResizer resizer(true);
  CStickyPtr<CVideoWriterDataFifo> pEncoded(new AutoDeleteThreadObjectImpl<CVideoWriterDataFifo>());
  CStickyPtr<CBufferPtrFifo> pFree(new AutoDeleteThreadObjectImpl<CBufferPtrFifo>());
  CStickyPtr<CVideoWrite> pWriter(new AutoDeleteThreadObjectImpl<CVideoWrite>());
  // The writer and the encoder are given the same two queues, which is what links them without a
  // thread of their own.
  pWriter->SetQueues(pEncoded.Get(), pFree.Get());
  pWriter->SetHDCapacity(true);
  if (!pWriter->Initialize(1, nullptr, nullptr)) return false;
  CStickyPtr<CVideoEncode> pEncode(new AutoDeleteThreadObjectImpl<CVideoEncode>());
  pEncode->SetQueues(nullptr, nullptr, pEncoded.Get(), pFree.Get());
  // The encoder is set up in order: queues, Initialize, InitializeEncoders, and only then frames.
  // The caller's clock is already running, so this setup counts towards our time, as the program
  // start does for ffmpeg.
  pEncode->Initialize(&codecLock, &engine, &host, &streams, &resizer, false);
  pEncode->InitializeEncoders();
  for (const auto& pPicture : frames.vPictures) {
    SCapturedVideoFrameEntry frame;
    frame.hBuffer = pPicture->Handle();
    frame.bProgressive = true;
    // Called directly on this thread, so the encoded item is expected in the queue as soon as it
    // returns.
    pEncode->ProcessFrame(&frame);
    SVideoWriterData* pItem = nullptr;
    // Looks at the fill level first, so Get is not called on an empty queue. A frame without
    // output makes the whole run fail.
    if (pEncoded->GetUsed() == 0 || !pEncoded->Get(&pItem)) return false;
    llBytes += plat::Buffer_getNumBytesUsed(pItem->m_hOutBuf);
    pWriter->PacketizeBuffer(pItem);
    // Hands the buffer back for later frames. It comes before Free because the handle is read from
    // the item.
    pFree->Put(pItem->m_hOutBuf);
    pItem->Free();
  }
  return llBytes > 0;
}

// The -y option lets a later iteration overwrite the output of the one before, and -nostdin keeps
// ffmpeg away from the terminal.
bool EncodeFfmpeg(const SRawFrames& frames, int iBitrate) {
  const std::string sCommand = "/usr/bin/ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt nv12 -s " +
                               std::to_string(frames.iW) + "x" + std::to_string(frames.iH) + " -r " +
                               std::to_string(RATE) + " -i " + frames.sDir +
                               "/frames.nv12 -c:v libx264 -preset superfast -threads 1 -tune zerolatency -b:v " +
                               std::to_string(iBitrate) +
                               " -f h264 " + frames.sDir + "/ffmpeg.h264";
  // Zero means that the shell ran and ffmpeg ended with exit status 0; anything else counts as
  // failure.
  return std::system(sCommand.c_str()) == 0;
}

void BM_VideoEncodeOursOverFfmpeg(benchmark::State& state) {
  const int iWidth = static_cast<int>(state.range(0));
  const int iHeight = static_cast<int>(state.range(1));
  const int iBitrate = static_cast<int>(state.range(2));
  // Made once, before the timed loop, so drawing and writing the pictures is charged to neither
  // side.
  SRawFrames frames(iWidth, iHeight);
  if (frames.vPictures.size() != static_cast<size_t>(FRAMES)) {
    state.SkipWithError("the raw frames could not be made");
    return;
  }
  std::chrono::nanoseconds nsOurs{0}, nsFfmpeg{0};
  for (auto _ : state) {
    long long llBytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    const bool bOurs = EncodeOurs(frames, iBitrate, llBytes);
    auto t1 = std::chrono::steady_clock::now();
    const bool bFfmpeg = EncodeFfmpeg(frames, iBitrate);
    auto t2 = std::chrono::steady_clock::now();
    // Both results are checked before the times are added, so a failed iteration does not reach
    // the sums.
    if (!bOurs || !bFfmpeg) {
      state.SkipWithError("encoding failed");
      break;
    }
    nsOurs += t1 - t0;
    nsFfmpeg += t2 - t1;
  }
  // Two iterations make 200 frames for each side; 4 seconds in total would be 50 frames per
  // second.
  const double dFrames = static_cast<double>(FRAMES) * static_cast<double>(state.iterations());
  const double dOursFps = nsOurs.count() > 0 ? dFrames / (static_cast<double>(nsOurs.count()) / 1e9) : 0.0;
  const double dFfmpegFps = nsFfmpeg.count() > 0 ? dFrames / (static_cast<double>(nsFfmpeg.count()) / 1e9) : 0.0;
  state.counters["ours_fps"] = dOursFps;
  state.counters["ffmpeg_fps"] = dFfmpegFps;
  state.counters["ours_over_ffmpeg"] = dFfmpegFps > 0 ? dOursFps / dFfmpegFps : 0.0;
}

}  // namespace

// The arguments are width, height and bit rate, in the order in which the function reads range(0)
// to range(2).
BENCHMARK(BM_VideoEncodeOursOverFfmpeg)
    ->Args({1280, 720, 2000000})
    ->Args({1920, 1080, 4000000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
