// Playback speed: a 20-second 1080p 8 Mbit/s H.264 recording with 48 kHz
// AAC, written by the recorder into one MP4 file with its index and
// description, read and sent by a playback agent at speed 1000 to a hub
// that takes every packet; against `ffmpeg -i f.mp4 -c copy -f null -`
// reading the same file in the same run. The agent's schedulers run on a
// hand clock moved to each next job, so the figure is reading and sending,
// not the pacing. Reports frames/s and MB/s of both and the time ratio
// ours/ffmpeg (ffmpeg's time includes starting the program).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_streams.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/playback/PlaybackAgentsCollection.h"
#include "support/core/hand_clock.h"
#include "support/recording/recorder_rig.h"

namespace {

constexpr int kDevice = 1;

// Counts what the agent sends; the packets stay the agent's.
class CCountingPlaybackHub : public IPlaybackHub {
 public:
  CCountingPlaybackHub()
      : m_pReading(new AutoDeleteThreadObjectImpl<CScheduler>(&m_Clock)),
        m_pSending(new AutoDeleteThreadObjectImpl<CScheduler>(&m_Clock)) {}
  IScheduler* GetReadingScheduler() override { return m_pReading.Get(); }
  IScheduler* GetSendingScheduler() override { return m_pSending.Get(); }
  long long GetMonotonicMicroseconds() override { return m_Clock.GetMonotonicMicroseconds(); }
  // The one monitor of this unit the benchmark's commands name.
  int ParseMonitorsChain(const std::wstring&, std::unique_ptr<unsigned int[]>& pIDs) override {
    pIDs.reset(new unsigned int[1]{7});
    return 1;
  }
  bool IsMonitorAvailableForPackets(const unsigned int*, unsigned int) override { return true; }
  bool SendPlaybackMedia(const SPlaybackMediaPacket& packet, IDataTransportHandler*, bool& bKept) override {
    bKept = true;
    if (packet.eChannelType == SCT_END_OF_STREAM) m_bEnded = true;
    if (packet.eChannelType == SCT_PLAYBACK_VIDEO && (packet.dwFlags & SMediaPacket::MPF_LAST_FRAGMENT)) ++m_llFrames;
    if (packet.iDataLength > 0) m_llBytes += packet.iDataLength;
    return true;
  }
  bool SendPlaybackLocation(const SLocationPlaybackPacket&, IDataTransportHandler*, bool& bKept) override {
    bKept = true;
    return true;
  }
  void DistributeMonitorMessage(SMonitorMessage& message) override {
    if (message.m_iIndex > 0) m_iPlayback = message.m_iIndex;
  }
  // Runs the jobs of both schedulers, the clock moved to the next due one,
  // until the end of the stream was sent or no job is left.
  bool RunToTheEnd() {
    while (!m_bEnded) {
      long long llRead = -1, llSend = -1;
      // A job of one scheduler may make one on the other: both are asked
      // again before the clock moves.
      bool bRead = false, bSend = false;
      for (int iPass = 0; iPass < 2; ++iPass) {
        bRead = m_pReading->GetTimeToNextTask(llRead);
        bSend = m_pSending->GetTimeToNextTask(llSend);
      }
      if (m_bEnded) break;
      if (!bRead && !bSend) return false;
      long long llStep = bRead ? llRead : llSend;
      if (bSend && llSend < llStep) llStep = llSend;
      if (llStep > 0) m_Clock.Advance(llStep);
    }
    return true;
  }
  void Shutdown() {
    m_pReading->AbortAll();
    m_pSending->AbortAll();
  }

  vrxtest::CHandClock m_Clock;
  CStickyPtr<CScheduler> m_pReading;
  CStickyPtr<CScheduler> m_pSending;
  bool m_bEnded = false;
  int m_iPlayback = 0;
  long long m_llFrames = 0;
  long long m_llBytes = 0;
};

// The streams recorded as one MP4 file below the unit root's "/recorded";
// its folder below that root and base name, and the media file's path.
struct SRecording {
  std::wstring wsDirectory, wsName;
  std::string sMediaPath;
};

bool Record(const vrxbench::SFfmpegBenchStreams& streams, SRecording& recording) {
  vrxtest::CFakeRecorderHub hub;
  hub.SetStatus(vrxtest::MakeDeviceStatus(kDevice, 1920, 1080));
  hub.m_pHeaders.reset(new vrxtest::CStreamHeaderSource(streams.sH264, streams.sAdts));
  CMediaRecorderConfiguration config;
  config.m_wsRootDirectory = L"/recorded";
  config.m_eAudioVideoFileFormat = MFF_MP4;
  CStickyPtr<CMediaRecorder> pRecorder(new AutoDeleteThreadObjectImpl<CMediaRecorder>());
  pRecorder->SetDeviceID(kDevice);
  pRecorder->SetRecordingID(1);
  pRecorder->SetConfiguration(&config);
  pRecorder->SetProtocolManagement(&hub);
  pRecorder->SetVideoChannel(0);
  pRecorder->SetAudioChannel(0);
  pRecorder->SetOnline(true);
  for (const SMediaPacket& packet : vrxtest::MakePackets(streams.vUnits, kDevice).vPackets)
    if (pRecorder->HandleMediaPacket(packet) < 0) return false;
  pRecorder->Close();
  const std::string sRoot = mu::GetUnitRoot() + "/recorded";
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sRoot, error)) {
    if (entry.path().extension() != ".mp4") continue;
    if (!recording.sMediaPath.empty()) return false;  // one file wanted
    recording.sMediaPath = entry.path().string();
  }
  if (recording.sMediaPath.empty()) return false;
  const std::string& sPath = recording.sMediaPath;
  const size_t uSlash = sPath.rfind('/');
  const std::string sDirectory = sPath.substr(sRoot.size() + 1, uSlash - sRoot.size() - 1);
  const std::string sName = sPath.substr(uSlash + 1, sPath.size() - uSlash - 5);
  mu::ConvertString(sDirectory.c_str(), static_cast<int>(sDirectory.size()), recording.wsDirectory);
  mu::ConvertString(sName.c_str(), static_cast<int>(sName.size()), recording.wsName);
  return true;
}

// One playback of the recording at speed 1000; false when it did not end.
bool PlayOurs(const SRecording& recording, long long& llFrames, long long& llBytes) {
  CStickyPtr<CMediaRecordersCollection> pRecorders(new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>());
  pRecorders->GetConfiguration()->m_wsRootDirectory = L"/recorded";
  CStickyPtr<CCountingPlaybackHub> pHub(new AutoDeleteThreadObjectImpl<CCountingPlaybackHub>());
  CStickyPtr<CPlaybackAgentsCollection> pAgents(
      new AutoDeleteThreadObjectImpl<CPlaybackAgentsCollection>(pRecorders.Get()));
  pAgents->SetPlaybackHub(pHub.Get());
  auto command = [&](SCaptureDeviceCommand::ECommandType eType, int iIndex) {
    SCaptureDeviceCommand cmd;
    cmd.m_eType = eType;
    cmd.m_iIndex = iIndex;
    cmd.m_iDeviceID = kDevice;
    cmd.m_wsMonitorsChain = L"7";
    cmd.m_wsDirectory = recording.wsDirectory;
    cmd.m_wsName = recording.wsName;
    cmd.m_dPlaybackSpeed = 1000;
    return cmd;
  };
  bool bOk = pAgents->HandlePlaybackCommand(command(SCaptureDeviceCommand::CMD_INITIALIZE_PLAYBACK, 0), nullptr) &&
             pHub->m_iPlayback > 0 &&
             pAgents->HandlePlaybackCommand(command(SCaptureDeviceCommand::CMD_SET_PLAYBACK_SPEED, pHub->m_iPlayback),
                                            nullptr) &&
             pAgents->HandlePlaybackCommand(command(SCaptureDeviceCommand::CMD_START_PLAYBACK, pHub->m_iPlayback),
                                            nullptr) &&
             pHub->RunToTheEnd();
  llFrames = pHub->m_llFrames;
  llBytes = pHub->m_llBytes;
  pAgents->ReleaseAllResources();
  pHub->Shutdown();
  return bOk;
}

// ffmpeg reading every packet of the file and dropping it.
bool ReadFfmpeg(const std::string& sFile) {
  const std::string sCommand = "/usr/bin/ffmpeg -nostdin -loglevel error -y -i '" + sFile + "' -c copy -f null -";
  return std::system(sCommand.c_str()) == 0;
}

void BM_PlaybackOfA1080pMp4AtSpeed1000OursOverFfmpegCopy(benchmark::State& state) {
  static vrxbench::SFfmpegBenchStreams s_streams("/tmp/vrx_playback_bench.XXXXXX", 20);
  if (s_streams.vUnits.empty()) {
    state.SkipWithError("ffmpeg could not make the streams");
    return;
  }
  const std::string sPreviousRoot = mu::GetUnitRoot();
  mu::SetUnitRoot(s_streams.sDir);
  SRecording recording;
  if (!Record(s_streams, recording)) {
    mu::SetUnitRoot(sPreviousRoot);
    state.SkipWithError("recording failed");
    return;
  }
  const int64_t llFileBytes = static_cast<int64_t>(std::filesystem::file_size(recording.sMediaPath));
  std::chrono::nanoseconds nsOurs{0}, nsFfmpeg{0};
  long long llFrames = 0, llBytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const bool bOurs = PlayOurs(recording, llFrames, llBytes);
    auto t1 = std::chrono::steady_clock::now();
    const bool bFfmpeg = ReadFfmpeg(recording.sMediaPath);
    auto t2 = std::chrono::steady_clock::now();
    if (!bOurs || !bFfmpeg) {
      state.SkipWithError("playback failed");
      break;
    }
    nsOurs += t1 - t0;
    nsFfmpeg += t2 - t1;
  }
  mu::SetUnitRoot(sPreviousRoot);
  vrxbench::SetOursOverFfmpegCounters(state, llFileBytes, nsOurs, nsFfmpeg);
  const double dOurs = static_cast<double>(nsOurs.count()) / 1e9;
  state.counters["ours_frames_per_s"] =
      dOurs > 0 ? static_cast<double>(llFrames) * static_cast<double>(state.iterations()) / dOurs : 0.0;
  state.counters["frames"] = static_cast<double>(llFrames);
  state.counters["sent_MB"] = static_cast<double>(llBytes) / 1e6;
}

}  // namespace

BENCHMARK(BM_PlaybackOfA1080pMp4AtSpeed1000OursOverFfmpegCopy)->Unit(benchmark::kMillisecond)->Iterations(5);
