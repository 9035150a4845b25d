// What the media benchmarks share: reading a whole file, and the 1080p
// 8 Mbit/s H.264 stream with 48 kHz AAC that ffmpeg makes once per run in a
// temporary folder, cut into the units the writers are handed.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Sticky.h"
#include "records/CaptureDeviceStatus.h"
#include "recording/writers/FileFormatStreamWriter.h"
#include "support/recording/mp4_test_support.h"

namespace vrxbench {

// The file's bytes; "" when it cannot be read.
inline std::string ReadWholeFile(const std::string& sPath) {
  std::string s;
  FILE* p = std::fopen(sPath.c_str(), "rb");
  if (p == nullptr) return s;
  char ac[65536];
  size_t n;
  while ((n = std::fread(ac, 1, sizeof(ac), p)) > 0) s.append(ac, n);
  std::fclose(p);
  return s;
}

// The counters of a run that handled llBytes of input per iteration, ours
// and ffmpeg's in turn: both speeds in MB/s and the time ratio ours/ffmpeg.
inline void SetOursOverFfmpegCounters(benchmark::State& state, int64_t llBytes, std::chrono::nanoseconds nsOurs,
                                      std::chrono::nanoseconds nsFfmpeg) {
  const double dMB = static_cast<double>(llBytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["ours_MBps"] = nsOurs.count() > 0 ? dMB / (static_cast<double>(nsOurs.count()) / 1e9) : 0.0;
  state.counters["ffmpeg_MBps"] = nsFfmpeg.count() > 0 ? dMB / (static_cast<double>(nsFfmpeg.count()) / 1e9) : 0.0;
  state.counters["ours_over_ffmpeg"] =
      nsFfmpeg.count() > 0 ? static_cast<double>(nsOurs.count()) / static_cast<double>(nsFfmpeg.count()) : 0.0;
  state.SetBytesProcessed(llBytes * static_cast<int64_t>(state.iterations()) * 2);
}

// Writes the units into sBase + wszExtension through the writer as the
// recorder does (1080p 25 fps H.264 with 48 kHz stereo AAC); false on a
// write error.
template <class TStreams>
bool WriteBenchUnits(CFileFormatStreamWriter& writer, const TStreams& streams, IMP4StreamHeaderSource& headers,
                     const std::string& sBase, const wchar_t* wszExtension) {
  if (!writer.Create(std::wstring(sBase.begin(), sBase.end()), wszExtension, L".mif")) return false;
  writer.SetProtocolManagement(&headers);
  writer.SetChannels(1, 0, 0);
  writer.m_VideoAttributes.m_eCodec = MEDIA_CODEC_H264;
  writer.m_VideoAttributes.m_ImageSize = {1920, 1080};
  writer.m_VideoAttributes.m_iFrameRate = 25;
  writer.m_AudioAttributes.m_eCodec = MEDIA_CODEC_AAC;
  writer.m_AudioAttributes.m_iSampleRate = 48000;
  writer.m_AudioAttributes.m_iNumberOfChannels = 2;
  writer.m_AudioAttributes.m_iBitrate = 128000;
  writer.Prepare();
  if (!writer.WriteFileHeader()) return false;
  for (const vrxtest::SWriterUnit& unit : streams.vUnits) {
    writer.m_eCurrentChannelType = unit.eChannel;
    writer.m_ullCurrentTimestamp = unit.ullTimestamp;
    writer.m_dwCurrentFlags = unit.dwFlags;
    writer.Write(unit.sData.data(), static_cast<int>(unit.sData.size()));
  }
  const bool bOk = writer.GetWriteErrors() == 0;
  writer.Close();
  return bOk;
}

// iSeconds of ffmpeg's test picture and a 440 Hz tone as raw H.264 (v.h264,
// parameter sets before every key frame) and ADTS AAC (a.aac) in a folder
// made from szTemplate ("/tmp/name.XXXXXX"), removed with the object;
// vUnits stays empty when ffmpeg failed.
struct SFfmpegBenchStreams {
  SFfmpegBenchStreams(const char* szTemplate, int iSeconds) {
    std::string sTemplate(szTemplate);
    if (mkdtemp(&sTemplate[0]) == nullptr) return;
    sDir = sTemplate;
    const std::string sDuration = std::to_string(iSeconds);
    const std::string sCommand =
        "/usr/bin/ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=" +
        sDuration + " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + sDuration +
        " -map 0:v -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -b:v 8M -maxrate 8M -bufsize 8M "
        "-pix_fmt yuv420p -x264-params keyint=50:repeat-headers=1 -f h264 " +
        sDir + "/v.h264 -map 1:a -c:a aac -b:a 128k -f adts " + sDir + "/a.aac";
    if (std::system(sCommand.c_str()) != 0) return;
    sH264 = ReadWholeFile(sDir + "/v.h264");
    sAdts = ReadWholeFile(sDir + "/a.aac");
    vUnits = vrxtest::Interleave(vrxtest::CutH264Units(sH264, 40000), vrxtest::CutAdtsFrames(sAdts, 21333));
  }
  ~SFfmpegBenchStreams() {
    if (!sDir.empty()) std::system(("rm -rf '" + sDir + "'").c_str());
  }
  SFfmpegBenchStreams(const SFfmpegBenchStreams&) = delete;
  SFfmpegBenchStreams& operator=(const SFfmpegBenchStreams&) = delete;

  std::string sDir, sH264, sAdts;
  std::vector<vrxtest::SWriterUnit> vUnits;
};

// ffmpeg muxing the same raw streams into the container with -c copy.
inline bool WriteContainerFfmpeg(const SFfmpegBenchStreams& streams, const char* szFormat) {
  const std::string sCommand = "/usr/bin/ffmpeg -nostdin -loglevel error -y -f h264 -framerate 25 -i " +
                               streams.sDir + "/v.h264 -i " + streams.sDir + "/a.aac -c copy -f " + szFormat + " " +
                               streams.sDir + "/ffmpeg." + szFormat;
  return std::system(sCommand.c_str()) == 0;
}

// Writes the streams with a fresh TWriter and has ffmpeg mux them into the
// same container, each iteration; reports both speeds and their ratio.
template <class TWriter>
void WriterOursOverFfmpeg(benchmark::State& state, const wchar_t* wszExtension, const char* szFormat) {
  static SFfmpegBenchStreams s_streams("/tmp/vrx_container_bench.XXXXXX", 20);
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
    const bool bOurs = WriteBenchUnits(*pWriter.Get(), s_streams, headers, s_streams.sDir + "/ours", wszExtension);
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
  SetOursOverFfmpegCounters(state, llBytes, nsOurs, nsFfmpeg);
}

}  // namespace vrxbench
