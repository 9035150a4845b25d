// Test support for the recorders and the recording control: a hub that
// knows one device (status, configuration, rules), runs a scheduler on a
// hand-moved clock, records the commands, storage states and status
// reports it is given, and hands out the streams' MP4 headers; plus the
// packets of ffmpeg-made streams as a producer numbers them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "recording/MediaRecorder.h"
#include "recording/RecorderServices.h"
#include "support/core/hand_clock.h"
#include "support/recording/mp4_test_support.h"

namespace vrxtest {

// A device with video channel 0 (H264) and audio channel 0 (AAC, attached
// to the video channel).
inline CCaptureDeviceStatus MakeDeviceStatus(int iDeviceID, int iWidth = 320, int iHeight = 180) {
  CCaptureDeviceStatus status;
  status.m_iDeviceID = iDeviceID;
  CCaptureDeviceStatus::SVideoChannelStatus video;
  video.m_eCodec = MEDIA_CODEC_H264;
  video.m_wsName = L"Front";
  for (auto& params : video.m_aEncoderParams) {
    params.m_iWidth = iWidth;
    params.m_iHeight = iHeight;
    params.m_iFrameRate = 25;
    params.m_iBitrate = 500000;
  }
  video.m_iAttachedAudioChannel = 0;
  status.m_vVideoChannels.push_back(video);
  CCaptureDeviceStatus::SAudioChannelStatus audio;
  audio.m_eCodec = MEDIA_CODEC_AAC;
  audio.m_wsName = L"Mic";
  audio.m_iSampleRate = 48000;
  audio.m_iNumberOfChannels = 2;
  audio.m_iBitrate = 128000;
  status.m_vAudioChannels.push_back(audio);
  return status;
}

class CFakeRecorderHub : public IRecorderHub {
 public:
  CFakeRecorderHub() : m_Scheduler(&m_Clock) {}
  int AddRef() override { return 2; }
  int Release() override { return 1; }

  bool GetDeviceStatus(int iDeviceID, CCaptureDeviceStatus& status) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = m_mapStatus.find(iDeviceID);
    if (it == m_mapStatus.end()) return false;
    status = it->second;
    return true;
  }
  bool GetDeviceConfig(int iDeviceID, CCaptureDeviceConfiguration& config) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    if (m_mapStatus.count(iDeviceID) == 0) return false;
    config = m_Config;
    return true;
  }
  bool GetDeviceRules(int, CCaptureDeviceRules&) override { return true; }
  bool GetDeviceLocation(int iDeviceID, SLocationPacket& location) override {
    return Lookup(m_mapLocations, iDeviceID, location);
  }
  bool GetDeviceGeoFences(int iDeviceID, SGeoFences& fences) override {
    return Lookup(m_mapFences, iDeviceID, fences);
  }
  bool GetDeviceStatusExtension(int iDeviceID, CCaptureDeviceStatusExtension& extension) override {
    return Lookup(m_mapExtensions, iDeviceID, extension);
  }
  bool IsLocalDevice(int iDeviceID) override { return iDeviceID == m_iLocalDevice; }
  // Every device with a status, except those the test made unreachable.
  bool HasDevice(int iDeviceID) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_mapStatus.count(iDeviceID) != 0 && m_setUnreachable.count(iDeviceID) == 0;
  }
  IScheduler* GetLocalStorageScheduler() override { return m_bNoScheduler ? nullptr : &m_Scheduler; }
  bool SendCommandToDevice(SCaptureDeviceCommand& command) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCommands.push_back(CommandText(command));
    return true;
  }
  IMP4StreamHeaderSource* GetMP4StreamHeaderSource() override { return m_pHeaders.get(); }
  IMediaSignatureService* GetMediaSignatureService() override { return m_pSignatureService; }
  EStorageFunctionalState GetStorageFunctionalState() override { return m_eState; }
  void SetStorageFunctionalState(EStorageFunctionalState eState) override { m_eState = eState; }
  void DistributeRecordingStatusChange(const SMediaRecorderStatus& status, bool bManual) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vReports.push_back({status, bManual});
  }

  // "start video 0", "stop audio 1", "open video 0 1" (several channels).
  static std::string CommandText(const SCaptureDeviceCommand& c) {
    const bool bSeveral = c.m_eType == SCaptureDeviceCommand::CMD_START_STREAMING_MULTIPLE_CHANNELS;
    const char* szType = c.m_eType == SCaptureDeviceCommand::CMD_START_STREAMING ? "start"
                         : c.m_eType == SCaptureDeviceCommand::CMD_STOP_STREAMING ? "stop"
                         : bSeveral                                                ? "open"
                                                                                   : "other";
    std::string s = std::string(szType) + (c.m_eMediaType == SCT_VIDEO ? " video" : " audio");
    if (!bSeveral) return s + " " + std::to_string(c.m_iIndex);
    for (int i : c.m_viIndices) s += " " + std::to_string(i);
    return s;
  }
  void SetStatus(const CCaptureDeviceStatus& status) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_mapStatus[status.m_iDeviceID] = status;
  }
  std::vector<std::string> TakeCommands() {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::vector<std::string> v;
    v.swap(m_vCommands);
    return v;
  }
  // Moves the clock and runs what came due.
  void Advance(long long llMicroseconds) {
    m_Clock.Advance(llMicroseconds);
    while (m_Scheduler.Poll() == IScheduler::PollTookEntries) {
    }
  }
  void RunDue() { Advance(0); }

  struct SReport {
    SMediaRecorderStatus status;
    bool bManual;
  };
  template <class T>
  bool Lookup(const std::map<int, T>& map, int iDeviceID, T& out) {
    std::lock_guard<std::mutex> lock(m_mtx);
    auto it = map.find(iDeviceID);
    if (it == map.end()) return false;
    out = it->second;
    return true;
  }

  std::mutex m_mtx;
  std::map<int, CCaptureDeviceStatus> m_mapStatus;
  std::map<int, SLocationPacket> m_mapLocations;
  std::map<int, SGeoFences> m_mapFences;
  std::map<int, CCaptureDeviceStatusExtension> m_mapExtensions;
  std::set<int> m_setUnreachable;
  CCaptureDeviceConfiguration m_Config;
  std::vector<std::string> m_vCommands;
  std::vector<SReport> m_vReports;
  std::atomic<EStorageFunctionalState> m_eState{SFS_OK};
  std::unique_ptr<CStreamHeaderSource> m_pHeaders;
  // What the recorders sign with; null (the default of the interface) unless set.
  IMediaSignatureService* m_pSignatureService = nullptr;
  int m_iLocalDevice = 0;
  bool m_bNoScheduler = false;
  CHandClock m_Clock;
  CStaticStickyImpl<CScheduler> m_Scheduler;
};

// Units of the streams as packets: per-channel packet numbers from 1 and
// time stamps shifted by ullBase (a recording's first stamp is never 0).
struct SStreamPackets {
  std::vector<SWriterUnit> vUnits;
  std::vector<SMediaPacket> vPackets;
};

inline SStreamPackets MakePackets(const std::vector<SWriterUnit>& vUnits, int iDeviceID, uint64_t ullBase = 1000000) {
  SStreamPackets out;
  out.vUnits = vUnits;
  int32_t aNumbers[3] = {0, 0, 0};
  for (const SWriterUnit& unit : out.vUnits) {
    SMediaPacket packet;
    packet.iDeviceID = iDeviceID;
    packet.eChannelType = unit.eChannel;
    packet.iChannel = 0;
    packet.iPacketNumber = ++aNumbers[unit.eChannel == SCT_VIDEO ? 1 : 2];
    packet.dwFlags = unit.dwFlags;
    packet.ullTimestamp = unit.ullTimestamp + ullBase;
    packet.pData = reinterpret_cast<const unsigned char*>(unit.sData.data());
    packet.iDataLength = static_cast<int32_t>(unit.sData.size());
    packet.dwDestinations = 2;
    out.vPackets.push_back(packet);
  }
  return out;
}

// ffmpeg streams of iSeconds, cut and interleaved, with a header source.
struct SRecordedStreams {
  std::string sH264;
  std::string sAdts;
  std::string sH264Path;
  std::string sAdtsPath;
  std::vector<SWriterUnit> vVideo;
  std::vector<SWriterUnit> vAudio;
};

inline bool MakeRecordedStreams(const std::string& sFolder, int iSeconds, int iWidth, int iHeight,
                                SRecordedStreams& streams) {
  SStreamOptions options;
  options.iSeconds = iSeconds;
  options.iWidth = iWidth;
  options.iHeight = iHeight;
  if (!MakeFfmpegStreams(sFolder, options, streams.sH264Path, streams.sAdtsPath)) return false;
  streams.sH264 = ReadFile(streams.sH264Path);
  streams.sAdts = ReadFile(streams.sAdtsPath);
  streams.vVideo = CutH264Units(streams.sH264, 40000);
  streams.vAudio = CutAdtsFrames(streams.sAdts, 1024000000 / 48000);
  return !streams.vVideo.empty() && !streams.vAudio.empty();
}

// The files of a folder ending in sEnding, sorted by name.
inline std::vector<std::string> FilesEndingIn(const std::string& sFolder, const std::string& sEnding) {
  std::vector<std::string> v;
  for (const std::string& sLine : SplitLines(ShellOutput("ls -1 '" + sFolder + "' 2>/dev/null"))) {
    if (sLine.size() >= sEnding.size() && sLine.compare(sLine.size() - sEnding.size(), sEnding.size(), sEnding) == 0)
      v.push_back(sLine);
  }
  std::sort(v.begin(), v.end());
  return v;
}

// A python3 reader of version-2 ".mif" files: one line per record,
// "channel flags position size time".
inline constexpr const char* MIF_READER_PY = R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
if len(data) < 4 or struct.unpack('<I', data[:4])[0] != 2:
    sys.exit('not a version 2 index')
pos = 4
while pos + 25 <= len(data):
    t, p, s, f, c = struct.unpack('<QQIIB', data[pos:pos + 25])
    print(c, f, p, s, t)
    pos += 25
)PY";

struct SMifRecord {
  int iChannel = 0;
  uint32_t dwFlags = 0;
  uint64_t ullPosition = 0;
  uint32_t dwSize = 0;
  uint64_t ullTime = 0;
};

inline std::vector<SMifRecord> ReadMifWithPython(const std::string& sPath) {
  std::vector<SMifRecord> v;
  std::string sOut;
  if (RunTool({"/usr/bin/python3", "-c", MIF_READER_PY, sPath}, &sOut) != 0) return v;
  for (const std::string& sLine : SplitLines(sOut)) {
    if (sLine.empty()) continue;
    SMifRecord r;
    unsigned long long p = 0, t = 0;
    unsigned int f = 0, s = 0;
    if (std::sscanf(sLine.c_str(), "%d %u %llu %u %llu", &r.iChannel, &f, &p, &s, &t) == 5) {
      r.dwFlags = f;
      r.ullPosition = p;
      r.dwSize = s;
      r.ullTime = t;
      v.push_back(r);
    }
  }
  return v;
}

// The fake hub with a local-storage scheduler on the real clock, for a
// thread of the test to run.
class CThreadedRecorderHub : public CFakeRecorderHub {
 public:
  IScheduler* GetLocalStorageScheduler() override { return &m_RealScheduler; }
  CStaticStickyImpl<CScheduler> m_RealScheduler;
};

}  // namespace vrxtest
