// A stored recording played over 127.0.0.1 to a python monitor
// (media_monitor.py) that asks with "Initialize Playback" and "Start
// Playback": the type-6 packets it receives, read from the wire layout,
// join into exactly the media ranges of the index, and one type-38 packet
// ends the playback. Recordings the unit's own recorder made from
// ffmpeg-made H.264 and AAC (MP4, FLV, AVI) or PCM (WAV) play the same
// way: types 6 and 7 join into the index's ranges, and the joined video
// decodes to the source's pictures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "recording/LocalRecordingServices.h"
#include "recording/LocationsHistory.h"
#include "recording/MediaRecorder.h"
#include "support/distribution/distribution_test_support.h"
#include "support/recording/recorder_rig.h"
#include "support/recording/stored_recording.h"
#include "support/temp_root.h"

namespace {

using vrxtest::ReadPlaybackPacket;
using vrxtest::SPlaybackWire;

using vrxtest::CountPlaybackEnds;

// The monitor (chain "9", as the test user) asks for the recording with
// "Initialize Playback" and "Start Playback"; the unit is served, its
// storage jobs run and the clock moves llStep per turn until a type-38
// packet came. False when the monitor could not start or no end came.
bool PlayToMonitor(vrxtest::SDistributionUnit& unit, vrxtest::CMediaMonitor& monitor, const std::wstring& wsDirectory,
                   const std::wstring& wsName, bool bLocations, long long llStep) {
  auto command = [&](SCaptureDeviceCommand::ECommandType eType, int iIndex) {
    SCaptureDeviceCommand cmd;
    cmd.m_eType = eType;
    cmd.m_iDeviceID = vrxtest::kUnitDevice;
    cmd.m_eMachineRole = MR_DEVICE;
    cmd.m_iIndex = iIndex;
    cmd.m_wsDirectory = wsDirectory;
    cmd.m_wsName = wsName;
    cmd.m_wsMonitorsChain = L"9";
    cmd.m_bSendLocations = bLocations;
    std::string sText;
    if (!unit.hub->CreateXMLMessageString(cmd, sText)) return std::string();
    return "@MSG=" + vrxtest::Children(sText);
  };
  if (!monitor.Start(unit.iPort, "admin", "adminpw",
                     {command(SCaptureDeviceCommand::CMD_INITIALIZE_PLAYBACK, 0),
                      command(SCaptureDeviceCommand::CMD_START_PLAYBACK, 1)}))
    return false;
  IScheduler* pStorage = unit.hub->GetLocalStorageScheduler();
  return unit.Pump([&] {
    if (pStorage) (void)pStorage->Poll();
    unit.clock.Advance(llStep);
    return CountPlaybackEnds(monitor) > 0;
  });
}

TEST(PlaybackPeer, AMonitorReceivesTheIndexRangesOverLoopback) {
  CLocalRecordingServices recording;
  recording.GetLocalRecorderConfig()->m_wsRootDirectory = L"/media/playback";
  vrxtest::SDistributionUnit unit(&recording);
  ASSERT_TRUE(unit.bServing);
  vrxtest::SStoredRecording stored;
  stored.iDeviceID = vrxtest::kUnitDevice;
  const std::string sRoot = vrxtest::Narrow(mu::UnitPath(std::wstring(L"/media/playback")));
  ASSERT_TRUE(stored.Write(sRoot + "/2024/01", "rec1", {{0, 2500}, {40000, 999}, {80000, 1}, {120000, 4000}}));

  vrxtest::CMediaMonitor monitor;
  ASSERT_TRUE(PlayToMonitor(unit, monitor, L"2024/01", L"rec1", false, 1000));
  EXPECT_TRUE(monitor.HasText("Playback Initialization"));
  std::vector<std::string> vFrames;
  std::string sCurrent;
  for (const std::string& sBody : monitor.Parsed().vOther) {
    SPlaybackWire packet;
    if (!ReadPlaybackPacket(sBody, 6, packet)) continue;
    EXPECT_EQ(packet.dwPlaybackID, 1u);
    if (packet.dwFlags & 1) sCurrent.clear();
    sCurrent += packet.sPayload;
    if (packet.dwFlags & 2) vFrames.push_back(sCurrent);
  }
  ASSERT_EQ(vFrames.size(), stored.vRanges.size());
  for (size_t f = 0; f < vFrames.size(); ++f) {
    const std::string sExpected(reinterpret_cast<const char*>(stored.vMedia.data()) + stored.vRanges[f].first,
                                stored.vRanges[f].second);
    EXPECT_EQ(vFrames[f], sExpected) << "frame " << f;
  }
  EXPECT_EQ(CountPlaybackEnds(monitor), 1u);
}

// A recording the recorder writes from the packets, in one folder of the
// playback root; the folder and base name the playback asks for.
struct SRecordedFile {
  std::wstring wsDirectory;
  std::wstring wsName;
  std::string sMediaPath;
  std::string sIndexPath;
};

bool RecordThroughTheRecorder(const std::wstring& wsRoot, EMediaFileFormat eFormat, bool bVideo, bool bAudioPcm,
                              const vrxtest::SRecordedStreams& streams, const std::vector<vrxtest::SWriterUnit>& vUnits,
                              SRecordedFile& file) {
  vrxtest::CFakeRecorderHub hub;
  CCaptureDeviceStatus status = vrxtest::MakeDeviceStatus(vrxtest::kUnitDevice, 160, 96);
  if (bAudioPcm) {
    status.m_vAudioChannels[0].m_eCodec = MEDIA_CODEC_PCM;
    status.m_vAudioChannels[0].m_iSampleRate = 8000;
    status.m_vAudioChannels[0].m_iNumberOfChannels = 1;
  }
  hub.SetStatus(status);
  hub.m_pHeaders.reset(new vrxtest::CStreamHeaderSource(streams.sH264, streams.sAdts));
  // A PCM stream's header is only a marker.
  if (bAudioPcm) hub.m_pHeaders->m_sAudioConfig = std::string("\x15\x88", 2);
  CMediaRecorderConfiguration config;
  config.m_wsRootDirectory = wsRoot;
  config.m_eAudioVideoFileFormat = eFormat;
  config.m_eVideoFileFormat = eFormat;
  config.m_eAudioFileFormat = eFormat;
  CStickyPtr<CMediaRecorder> pRecorder(new AutoDeleteThreadObjectImpl<CMediaRecorder>());
  pRecorder->SetDeviceID(vrxtest::kUnitDevice);
  pRecorder->SetRecordingID(1);
  pRecorder->SetConfiguration(&config);
  pRecorder->SetProtocolManagement(&hub);
  pRecorder->SetVideoChannel(bVideo ? 0 : -1);
  pRecorder->SetAudioChannel(0);
  pRecorder->SetOnline(true);
  const vrxtest::SStreamPackets packets = vrxtest::MakePackets(vUnits, vrxtest::kUnitDevice);
  for (const SMediaPacket& packet : packets.vPackets) {
    if (pRecorder->HandleMediaPacket(packet) < 0) return false;
  }
  pRecorder->Close();
  const std::string sRoot = vrxtest::Narrow(mu::UnitPath(wsRoot));
  const std::vector<std::string> vIndexes = vrxtest::SplitLines(
      vrxtest::ShellOutput("find '" + sRoot + "' -type f -name '*.mif' | sort"));
  if (vIndexes.size() != 1 || vIndexes[0].empty()) return false;
  file.sIndexPath = vIndexes[0];
  const std::string sBase = file.sIndexPath.substr(0, file.sIndexPath.size() - 4);
  const size_t uSlash = sBase.rfind('/');
  file.wsName = vrxtest::Wide(sBase.substr(uSlash + 1));
  file.wsDirectory = vrxtest::Wide(sBase.substr(sRoot.size() + 1, uSlash - sRoot.size() - 1));
  file.sMediaPath = vrxtest::Narrow(pRecorder->GetMediaFileName());
  if (file.sMediaPath.compare(0, sBase.size(), sBase) != 0) {
    // The name the recorder keeps may be relative to the unit's root.
    const std::vector<std::string> vMedia = vrxtest::SplitLines(vrxtest::ShellOutput(
        "find '" + sRoot + "' -type f -name '" + sBase.substr(uSlash + 1) + ".*' ! -name '*.mif' ! -name '*.mfd'"
        " ! -name '*.header' | sort"));
    if (vMedia.empty() || vMedia[0].empty()) return false;
    file.sMediaPath = vMedia[0];
  }
  return true;
}

// A video frame of the file as Annex B units: an FLV tag loses its tag and
// AVC packet headers (and the trailing tag size), an AVI chunk its fourcc
// and size; length-prefixed units get start codes, Annex B ones stay.
std::string AsAnnexB(EMediaFileFormat eFormat, std::string sFrame) {
  auto be24 = [&](size_t i) {
    return (static_cast<size_t>(static_cast<unsigned char>(sFrame[i])) << 16) |
           (static_cast<size_t>(static_cast<unsigned char>(sFrame[i + 1])) << 8) |
           static_cast<size_t>(static_cast<unsigned char>(sFrame[i + 2]));
  };
  if (eFormat == MFF_FLV) {
    if (sFrame.size() < 16 || sFrame[0] != 9 || 11 + be24(1) + 4 != sFrame.size()) return std::string();
    sFrame = sFrame.substr(16, be24(1) - 5);
  } else if (eFormat == MFF_AVI) {
    if (sFrame.size() < 8 || sFrame.compare(2, 2, "dc") != 0) return std::string();
    const size_t n = vrxtest::Le32(sFrame, 4);
    if (8 + n > sFrame.size()) return std::string();
    sFrame = sFrame.substr(8, n);
  }
  if (sFrame.compare(0, 4, std::string("\0\0\0\1", 4)) == 0 || sFrame.compare(0, 3, std::string("\0\0\1", 3)) == 0)
    return sFrame;
  std::string sOut;
  size_t i = 0;
  while (i + 4 <= sFrame.size()) {
    const size_t n = (static_cast<size_t>(static_cast<unsigned char>(sFrame[i])) << 24) |
                     (static_cast<size_t>(static_cast<unsigned char>(sFrame[i + 1])) << 16) |
                     (static_cast<size_t>(static_cast<unsigned char>(sFrame[i + 2])) << 8) |
                     static_cast<size_t>(static_cast<unsigned char>(sFrame[i + 3]));
    if (n == 0 || i + 4 + n > sFrame.size()) return std::string();
    sOut += std::string("\0\0\0\1", 4) + sFrame.substr(i + 4, n);
    i += 4 + n;
  }
  return i == sFrame.size() ? sOut : std::string();
}

std::string HexStart(const std::string& s) {
  std::string sOut;
  char sz[4];
  for (size_t i = 0; i < s.size() && i < 16; ++i) {
    std::snprintf(sz, sizeof sz, "%02x ", static_cast<unsigned char>(s[i]));
    sOut += sz;
  }
  return sOut;
}

// A recorded format the recordings are played back from.
struct SRecordingCase {
  EMediaFileFormat eFormat;
  const char* szExtension;
  bool bVideo;
};
void PrintTo(const SRecordingCase& c, std::ostream* pOut) { *pOut << c.szExtension; }

// Each format a test of its own, so that the four recordings and plays go
// side by side in a test run.
class PlaybackOfRecordings : public ::testing::TestWithParam<SRecordingCase> {
 protected:
  static void SetUpTestSuite() {
    s_pDir = new vrxtest::TempDir();
    s_pStreams = new vrxtest::SRecordedStreams();
    s_bMade = vrxtest::MakeRecordedStreams(s_pDir->Path(), 4, 160, 96, *s_pStreams);
    const std::string sPcm = s_pDir->File("sine.raw");
    s_bMade = s_bMade && vrxtest::RunTool({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                           "-i", "sine=frequency=440:sample_rate=8000:duration=3", "-ac", "1", "-f",
                                           "s16le", "-c:a", "pcm_s16le", sPcm}) == 0;
    s_pPcm = new std::string(vrxtest::ReadFile(sPcm));
  }
  static void TearDownTestSuite() {
    delete s_pStreams;
    delete s_pPcm;
    delete s_pDir;
  }
  static vrxtest::TempDir* s_pDir;
  static vrxtest::SRecordedStreams* s_pStreams;
  static std::string* s_pPcm;
  static bool s_bMade;
};

vrxtest::TempDir* PlaybackOfRecordings::s_pDir = nullptr;
vrxtest::SRecordedStreams* PlaybackOfRecordings::s_pStreams = nullptr;
std::string* PlaybackOfRecordings::s_pPcm = nullptr;
bool PlaybackOfRecordings::s_bMade = false;

TEST_P(PlaybackOfRecordings, TheRecordersFilesReassembleIntoTheirIndexRangesAndDecodeToTheSource) {
  ASSERT_TRUE(s_bMade);
  const SRecordingCase& c = GetParam();
  // 1024-sample blocks of the sine, at their times.
  std::vector<vrxtest::SWriterUnit> vPcm;
  for (size_t uAt = 0; uAt < s_pPcm->size(); uAt += 2048) {
    vrxtest::SWriterUnit unit;
    unit.eChannel = SCT_AUDIO;
    unit.ullTimestamp = static_cast<uint64_t>(uAt / 2) * 1000000ull / 8000u;
    unit.sData = s_pPcm->substr(uAt, 2048);
    vPcm.push_back(unit);
  }
  const std::vector<std::string> vSourceHashes = vrxtest::VideoFrameHashes(s_pStreams->sH264Path, "-f h264");
  ASSERT_FALSE(vSourceHashes.empty());
  // The parameter sets of the source, for tracks that keep them in their header.
  std::string sParameterSets;
  for (const vrxtest::SWriterUnit& unit : s_pStreams->vVideo) {
    const size_t uHeader = unit.sData.size() > 3 && unit.sData[2] == 1 ? 3 : 4;
    const int iNal = unit.sData.size() > uHeader ? unit.sData[uHeader] & 0x1F : -1;
    if (iNal == 7 || iNal == 8) sParameterSets += unit.sData;
    if (iNal == 5) break;
  }
  ASSERT_FALSE(sParameterSets.empty());

  SCOPED_TRACE(c.szExtension);
  const std::wstring wsRoot = std::wstring(L"/media/recorded") + vrxtest::Wide(c.szExtension + 1);
  SRecordedFile file;
  ASSERT_TRUE(RecordThroughTheRecorder(wsRoot, c.eFormat, c.bVideo, !c.bVideo, *s_pStreams,
                                       c.bVideo ? vrxtest::Interleave(s_pStreams->vVideo, s_pStreams->vAudio) : vPcm,
                                       file));
  ASSERT_EQ(file.sMediaPath.substr(file.sMediaPath.size() - 4), c.szExtension);
  const std::string sMedia = vrxtest::ReadFile(file.sMediaPath);
  // What the index says each channel's frames are, read by python.
  std::map<int, std::vector<std::string>> mapExpected;
  for (const vrxtest::SMifRecord& record : vrxtest::ReadMifWithPython(file.sIndexPath)) {
    if (record.iChannel != SCT_VIDEO && record.iChannel != SCT_AUDIO) continue;
    ASSERT_LE(record.ullPosition + record.dwSize, sMedia.size());
    mapExpected[record.iChannel].push_back(sMedia.substr(record.ullPosition, record.dwSize));
  }
  ASSERT_EQ(mapExpected.count(SCT_VIDEO), c.bVideo ? 1u : 0u);
  ASSERT_FALSE(mapExpected[SCT_AUDIO].empty());

  CLocalRecordingServices recording;
  recording.GetLocalRecorderConfig()->m_wsRootDirectory = wsRoot;
  vrxtest::SDistributionUnit unit(&recording);
  ASSERT_TRUE(unit.bServing);
  vrxtest::CMediaMonitor monitor;
  ASSERT_TRUE(PlayToMonitor(unit, monitor, file.wsDirectory, file.wsName, false, 20000));
  std::map<int, std::vector<std::string>> mapFrames;
  std::map<int, std::string> mapCurrent;
  for (const std::string& sBody : monitor.Parsed().vOther) {
    for (int iType : {6, 7}) {
      SPlaybackWire packet;
      if (!ReadPlaybackPacket(sBody, iType, packet)) continue;
      const int iChannel = iType == 6 ? SCT_VIDEO : SCT_AUDIO;
      if (packet.dwFlags & 1) mapCurrent[iChannel].clear();
      mapCurrent[iChannel] += packet.sPayload;
      if (packet.dwFlags & 2) mapFrames[iChannel].push_back(mapCurrent[iChannel]);
    }
  }
  for (const auto& expected : mapExpected) {
    const std::vector<std::string>& vGot = mapFrames[expected.first];
    ASSERT_EQ(vGot.size(), expected.second.size()) << "channel " << expected.first;
    for (size_t f = 0; f < vGot.size(); ++f) EXPECT_TRUE(vGot[f] == expected.second[f])
        << "channel " << expected.first << " frame " << f << " of " << vGot.size() << ": " << vGot[f].size()
        << " bytes, the index " << expected.second[f].size();
  }
  EXPECT_EQ(CountPlaybackEnds(monitor), 1u);
  if (!c.bVideo) {
    // The sound is the sine itself.
    std::string sJoined;
    for (const std::string& sFrame : mapFrames[SCT_AUDIO]) sJoined += sFrame;
    EXPECT_TRUE(sJoined == *s_pPcm) << sJoined.size() << " of " << s_pPcm->size() << " bytes";
    return;
  }
  // The joined video decodes to the source's pictures, one for one.
  std::string sStream = sParameterSets;
  for (const std::string& sFrame : mapFrames[SCT_VIDEO]) {
    const std::string sUnit = AsAnnexB(c.eFormat, sFrame);
    ASSERT_FALSE(sUnit.empty()) << HexStart(sFrame);
    sStream += sUnit;
  }
  const std::string sJoinedPath = s_pDir->File(std::string("joined") + (c.szExtension + 1) + ".h264");
  std::ofstream(sJoinedPath, std::ios::binary).write(sStream.data(), static_cast<std::streamsize>(sStream.size()));
  EXPECT_EQ(vrxtest::VideoFrameHashes(sJoinedPath, "-f h264"), vSourceHashes);
}

INSTANTIATE_TEST_SUITE_P(Formats, PlaybackOfRecordings,
                         ::testing::Values(SRecordingCase{MFF_MP4, ".mp4", true}, SRecordingCase{MFF_FLV, ".flv", true},
                                           SRecordingCase{MFF_AVI, ".avi", true},
                                           SRecordingCase{MFF_WAV, ".WAV", false}),
                         [](const ::testing::TestParamInfo<SRecordingCase>& info) {
                           return std::string(info.param.szExtension + 1);
                         });

// Type-32 packets read by python from the wire layout: the monitors list,
// then time stamp, flags, device, latitude, longitude and height as the
// wire scales them. One "device latitude longitude height" line each.
constexpr const char* LOCATION_PLAYBACK_READER_PY = R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
at = 0
while at + 4 <= len(data):
    n = struct.unpack('<I', data[at:at + 4])[0]
    body = data[at + 4:at + 4 + n]
    at += 4 + n
    if body[:3] != b'VRX' or body[3] != 32:
        continue
    count = struct.unpack('<I', body[5:9])[0]
    i = 9 + 4 * count
    if len(body) != i + 37:
        sys.exit('bad length')
    stamp, flags, device, lat, lon, height = struct.unpack('<QIIiii', body[i:i + 28])
    print('%d %.5f %.5f %.1f' % (device, lat * 90.0 / 2147483647, lon * 180.0 / 2147483647, height / 10.0))
)PY";

TEST(PlaybackPeer, LocationsComeFromTheFolderLogsInTheirOrderOfPrecedence) {
  // The logs and the description's starting time are read as UTC here.
  const char* szZone = std::getenv("TZ");
  const std::string sZone = szZone ? szZone : "";
  setenv("TZ", "UTC", 1);
  tzset();
  struct SRestoreZone {
    bool bHad;
    std::string s;
    ~SRestoreZone() {
      if (bHad) setenv("TZ", s.c_str(), 1);
      else unsetenv("TZ");
      tzset();
    }
  } restore{szZone != nullptr, sZone};

  CLocalRecordingServices recording;
  recording.GetLocalRecorderConfig()->m_wsRootDirectory = L"/media/located";
  vrxtest::SDistributionUnit unit(&recording);
  ASSERT_TRUE(unit.bServing);
  vrxtest::SStoredRecording stored;
  stored.iDeviceID = 5;
  stored.sStartingTime = "2027/05/01 10:00:00";
  const std::string sFolder = vrxtest::Narrow(mu::UnitPath(std::wstring(L"/media/located"))) + "/2027/05";
  // A frame every half second for ten seconds.
  std::vector<vrxtest::SStoredFrame> vFrames;
  for (uint64_t t = 0; t < 10000000; t += 500000) vFrames.push_back({t, 300});
  ASSERT_TRUE(stored.Write(sFolder, "rec1", vFrames));
  const uint64_t t0 = 1809165600ULL;  // 2027/05/01 10:00:00 UTC
  struct SFix {
    uint64_t t;
    int iDevice;
    double dLatitude;
    double dLongitude;
    double dHeight;
  };
  auto write = [&](const std::string& sName, const std::vector<SFix>& vFixes) {
    std::string sText;
    for (const SFix& fix : vFixes) {
      SLocationHistoricalEntry entry;
      entry.m_ullTime = fix.t;
      entry.m_Location.m_iDeviceID = fix.iDevice;
      entry.m_Location.m_iFlags = SLocationPacket::LPF_POSITION | SLocationPacket::LPF_HEIGHT;
      entry.m_Location.m_dLatitude = fix.dLatitude;
      entry.m_Location.m_dLongitude = fix.dLongitude;
      entry.m_Location.m_dHeight = fix.dHeight;
      sText += CLocationsHistory::FormatLogLine(entry);
    }
    return vrxtest::WriteFile(sFolder + "/" + sName, sText);
  };
  // The server's log comes first, then the device's own, then the daily
  // logs by name; a log answers from its first fix on, so the later logs
  // hold the earlier fixes and each is heard until one before it starts.
  ASSERT_TRUE(write("ServerLocations.txt", {{t0 + 6, 6, 60.0, 6.0, 6.0}, {t0 + 7, 5, 11.5, -21.25, 101.5},
                                            {t0 + 8, 5, -12.5, 22.75, 102.0}}));
  ASSERT_TRUE(write("DeviceLocations_5.txt", {{t0 + 5, 5, 51.125, 0.5, 5.0}}));
  ASSERT_TRUE(write("DeviceLocations_6.txt", {{t0, 5, 66.0, 66.0, 66.0}}));
  ASSERT_TRUE(write("LocationsLog_2027_05_01.txt", {{t0 + 3, 5, 31.0, -3.5, 3.0}, {t0 + 4, 5, 32.0, -4.5, 4.0}}));
  ASSERT_TRUE(write("LocationsLog_2027_05_02.txt", {{t0 + 1, 5, 41.0, 170.25, 1.0}, {t0 + 2, 5, 42.0, -170.5, 2.0}}));

  vrxtest::CMediaMonitor monitor;
  ASSERT_TRUE(PlayToMonitor(unit, monitor, L"2027/05", L"rec1", true, 20000));
  std::string sPackets;
  for (const std::string& sBody : monitor.Parsed().vOther) {
    const uint32_t n = static_cast<uint32_t>(sBody.size());
    for (int k = 0; k < 4; ++k) sPackets += static_cast<char>((n >> (8 * k)) & 0xFF);
    sPackets += sBody;
  }
  // Each new fix once, when the recording's time reaches it, under the
  // device the playback was asked for; the log of device 6's name and
  // device 6's line are never heard.
  EXPECT_EQ(vrxtest::RunPython(LOCATION_PLAYBACK_READER_PY, sPackets),
            "7 41.00000 170.25000 1.0\n"
            "7 42.00000 -170.50000 2.0\n"
            "7 31.00000 -3.50000 3.0\n"
            "7 32.00000 -4.50000 4.0\n"
            "7 51.12500 0.50000 5.0\n"
            "7 11.50000 -21.25000 101.5\n"
            "7 -12.50000 22.75000 102.0\n");
}

}  // namespace

