// A device's live stream relayed by a second hub over a lossy UDP path:
// hub A (the unit; its device's H.264 and AAC made by ffmpeg, fed through
// a running media writer) opens a plain UDP session to hub B through the
// seeded relay; a python monitor of B asks for the device's video and
// audio. Once the session is up the relay drops, duplicates and reorders;
// B's streams ask A for what went missing (type-41 reports, resends from
// A's store). At 1 % every frame the monitor stitches is the source's, byte
// for byte, and ffmpeg decodes the video; at 20 % what never came is what
// the relay dropped, and B counted exactly that as lost.
#include <gtest/gtest.h>

#include <nettle/sha2.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/PreciseTimer.h"
#include "distribution/MediaPacketsSplitter.h"
#include "media/HubMediaWriterLink.h"
#include "media/MediaWriter.h"
#include "messaging/hub/CaptureDeviceChannel.h"
#include "messaging/hub/CaptureDeviceChannelsMap.h"
#include "support/distribution/distribution_test_support.h"
#include "support/media/ffmpeg_streams.h"
#include "support/media/media_writer_test_support.h"
#include "support/transport/udp_relay.h"

namespace {

using vrxtest::CMediaMonitor;
using vrxtest::SDistributionUnit;
using vrxtest::CPlainSocketsProvider;
using vrxtest::CTestHubInstance;

constexpr int kRelayPacketDataSize = 1000;

std::string Sha256Of(const std::string& s) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, s.size(), reinterpret_cast<const uint8_t*>(s.data()));
  uint8_t aDigest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof(aDigest), aDigest);
  return std::string(reinterpret_cast<char*>(aDigest), sizeof(aDigest));
}

// Hub B: serves TCP for monitors and UDP for the unit on 127.0.0.1, with
// this layer's services, the unit's device password and the user "admin".
struct SRelayingHub {
  explicit SRelayingHub(CPlainSocketsProvider& provider) : services(nullptr), hub(nullptr, &services) {
    CAccessPermissionTables& tables = *hub->GetAccessPermissionTables();
    tables.SetDefaultPermissions();
    tables.SetAllowUnlistedUsers(false);
    tables.Change([](CAccessPermissionTables::STables& lists) {
      lists.m_vDevicePasswordTable.push_back({vrxtest::kUnitDevice, L"unitpw", L""});
      lists.m_vUserPasswordTable.push_back({L"admin", L"adminpw", L""});
      lists.m_vDefaultUserAccessPermissionsTable.push_back({L"admin", DAL_ADMINISTRATIVE});
    });
    iTCPPort = vrxtest::FreeTcpPort();
    iUDPPort = vrxtest::FreeTcpPort();
    bServing = hub->StartServer(&provider, "127.0.0.1", iTCPPort, iUDPPort);
  }
  ~SRelayingHub() { hub->DisconnectEverything(); }
  // The device's channel and its status with both tracks: a viewer's start
  // that comes before the status is dropped, as for an unknown device.
  bool KnowsDevice() {
    CStickyScope scope;
    if (hub->GetCaptureDeviceChannels()->FindChannel(vrxtest::kUnitDevice, scope) == nullptr) return false;
    CCaptureDeviceStatus status;
    return hub->GetDeviceStatus(vrxtest::kUnitDevice, status) && status.IsChannelEnabled(SCT_VIDEO, 0) &&
           status.IsChannelEnabled(SCT_AUDIO, 0);
  }

  CDistributionServices services;
  CTestHubInstance hub;
  int iTCPPort = 0;
  int iUDPPort = 0;
  bool bServing = false;
};

// A piece of the source as the device puts it into the writer.
struct SSourceUnit {
  EQueueType eQueue;
  std::string sPayload;
  uint32_t dwFlags;
  long long llDueUs;  // from the start of the stream
};

// The source: ffmpeg's H.264 (parameter sets before each IDR) cut into
// access units by ffprobe, and its AAC cut into ADTS frames, in time order.
std::vector<SSourceUnit> MakeSource(const std::string& sFolder, std::vector<std::string>& vVideo,
                                    std::vector<std::string>& vAudio) {
  std::vector<SSourceUnit> vUnits;
  vrxtest::SH264StreamSpec video;
  video.iWidth = 320;
  video.iHeight = 240;
  video.iSeconds = 3;
  video.iKeyFrameInterval = 25;
  const std::string sVideoPath = vrxtest::MakeH264Stream(sFolder, video);
  vrxtest::SAacStreamSpec audio;
  audio.iSeconds = 3;
  const std::string sAudioPath = vrxtest::MakeAacStream(sFolder, audio);
  if (sVideoPath.empty() || sAudioPath.empty()) return vUnits;
  const std::string sVideo = vrxtest::ReadFile(sVideoPath);
  const std::vector<vrxtest::SStreamPiece> vAccessUnits = vrxtest::ProbeStreamPackets(sVideoPath);
  for (size_t i = 0; i < vAccessUnits.size(); ++i) {
    const auto& piece = vAccessUnits[i];
    vVideo.push_back(sVideo.substr(piece.uOffset, piece.uSize));
    vUnits.push_back({QT_VIDEO, vVideo.back(),
                      static_cast<uint32_t>(piece.bKey ? MPF_WHOLE_KEY_FRAME_UNIT : MPF_WHOLE_UNIT),
                      static_cast<long long>(i) * 40000});
  }
  const std::string sAudio = vrxtest::ReadFile(sAudioPath);
  const std::vector<vrxtest::SStreamPiece> vFrames = vrxtest::SplitAdtsFrames(sAudio);
  for (size_t i = 0; i < vFrames.size(); ++i) {
    vAudio.push_back(sAudio.substr(vFrames[i].uOffset, vFrames[i].uSize));
    vUnits.push_back({QT_AUDIO, vAudio.back(), static_cast<uint32_t>(MPF_WHOLE_UNIT),
                      static_cast<long long>(i) * 1024 * 1000000 / 48000});
  }
  std::stable_sort(vUnits.begin(), vUnits.end(),
                   [](const SSourceUnit& a, const SSourceUnit& b) { return a.llDueUs < b.llDueUs; });
  return vUnits;
}

// The frames of one channel as a monitor stitches them: its fragments in
// serial order (a peer gets a relayed packet when it comes, a resent one
// late), whole chains only (first to last, serials one after another); a
// chain with a fragment missing is left out. The serials received are noted.
std::vector<std::string> WholeFrames(const std::vector<vrxtest::SWireMedia>& vMedia, std::set<uint32_t>& setSerials) {
  std::map<uint32_t, const vrxtest::SWireMedia*> mapBySerial;
  for (const auto& media : vMedia) mapBySerial.emplace(media.dwSerial, &media);
  std::vector<std::string> vFrames;
  std::string sOpen;
  bool bOpen = false;
  uint32_t dwLast = 0;
  for (const auto& entry : mapBySerial) {
    const vrxtest::SWireMedia& media = *entry.second;
    setSerials.insert(media.dwSerial);
    if (media.dwFlags & MPF_FIRST_FRAGMENT) {
      sOpen.clear();
      bOpen = true;
    } else if (!bOpen || media.dwSerial != dwLast + 1) {
      bOpen = false;
    }
    dwLast = media.dwSerial;
    if (!bOpen) continue;
    sOpen += media.sPayload;
    if (media.dwFlags & MPF_LAST_FRAGMENT) {
      vFrames.push_back(sOpen);
      bOpen = false;
    }
  }
  return vFrames;
}

// The serials of one channel's media datagrams (device, type) in the
// relay's drop log.
std::set<uint32_t> DroppedSerials(const std::vector<std::string>& vDropped, int iType) {
  std::set<uint32_t> set;
  for (const std::string& s : vDropped)
    if (s.size() >= 33 && s.compare(0, 3, "VRX") == 0 && static_cast<unsigned char>(s[3]) == iType &&
        vrxtest::Le32(s, 5) == static_cast<uint32_t>(vrxtest::kUnitDevice))
      set.insert(vrxtest::Le32(s, 13));
  return set;
}

class RelayedUdpStream : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_unit.bServing);
    m_unit.pDevice->m_Config.m_wsDevicePassword = L"unitpw";
    m_pB = std::make_unique<SRelayingHub>(m_unit.provider);
    ASSERT_TRUE(m_pB->bServing);
    m_pSplitter = CreateMediaPacketsSplitter();
    m_pLink.Reset(new AutoDeleteThreadObjectImpl<CHubMediaWriterLink>(m_unit.hub.Get(), nullptr));
    m_pWriter = std::make_unique<CMediaWriter>(m_pSplitter.Get());
    m_pWriter->Init(m_pLink.Get(), &m_device, kRelayPacketDataSize);
    ASSERT_TRUE(m_pWriter->Start());
  }
  void TearDown() override {
    if (m_pWriter) m_pWriter->Terminate();
    m_pWriter.reset();
    if (m_pRelay) m_pRelay->Stop();
    if (m_pB) m_pB->hub->DisconnectEverything();
    m_unit.hub->DisconnectEverything();
  }

  bool Pump(const std::function<bool()>& fnCondition) {
    return vrxtest::PumpUntil(
        m_unit.provider.Listener(),
        [&] {
          (void)m_unit.hub->GetScheduler()->Poll();
          (void)m_pB->hub->GetScheduler()->Poll();
          return fnCondition();
        },
        60000);
  }
  int PeersOnA(ESourceChannelType eType) {
    SStreamSource source = vrxtest::VideoSource();
    source.m_eChannelType = eType;
    int iRecording = 0, iPeers = 0, iGuests = 0;
    if (!m_unit.Map()->CountTargets(source, iRecording, iPeers, iGuests)) return 0;
    return iPeers;
  }
  std::string Logs() {
    return "\nA:\n" + m_unit.hub.Logger().Dump() + "\nB:\n" + m_pB->hub.Logger().Dump();
  }

  SDistributionUnit m_unit;  // hub A
  std::unique_ptr<SRelayingHub> m_pB;
  std::unique_ptr<vrxtest::CUdpRelay> m_pRelay;
  vrxtest::CTestDevice m_device;
  CStickyPtr<IMediaPacketsSplitter> m_pSplitter;
  CStickyPtr<CHubMediaWriterLink> m_pLink;
  std::unique_ptr<CMediaWriter> m_pWriter;
  vrxtest::TempDir m_temp;
};

TEST_P(RelayedUdpStream, ResendsFillTheGapsAndWhatStaysLostIsCountedAsTheRelayDroppedIt) {
  const int iLossPerMille = GetParam();
  std::vector<std::string> vVideo, vAudio;
  const std::vector<SSourceUnit> vSource = MakeSource(m_temp.Path(), vVideo, vAudio);
  ASSERT_FALSE(vVideo.empty());
  ASSERT_FALSE(vAudio.empty());

  // The session comes up over a clean path; the faults start with the media.
  m_pRelay = std::make_unique<vrxtest::CUdpRelay>(1u + static_cast<uint32_t>(iLossPerMille),
                                                  vrxtest::SRelayFaults());
  ASSERT_TRUE(m_pRelay->StartAnsweringPath(m_pB->iUDPPort));

  ASSERT_NE(m_unit.hub->StartConnectionToServer(&m_unit.provider, "127.0.0.1", 0, m_pRelay->Port(0), nullptr,
                                                false, TLP_UDP, nullptr),
            nullptr);
  ASSERT_TRUE(Pump([&] { return m_pB->KnowsDevice(); })) << Logs();

  CMediaMonitor monitor;
  ASSERT_TRUE(monitor.Start(m_pB->iTCPPort, "admin", "adminpw",
                            {m_unit.Command(SCaptureDeviceCommand::CMD_START_STREAMING, SCT_VIDEO, 0),
                             m_unit.Command(SCaptureDeviceCommand::CMD_START_STREAMING, SCT_AUDIO, 0)}));
  ASSERT_TRUE(Pump([&] { return monitor.Answered() && PeersOnA(SCT_VIDEO) == 1 && PeersOnA(SCT_AUDIO) == 1; }))
      << Logs();

  m_pRelay->SetFaults(iLossPerMille, 10, 10);

  // The source in real time, each unit stamped when it is put in.
  int aiNumbers[2] = {0, 0};
  auto Put = [&](const SSourceUnit& unit, long long llStampAhead) {
    SMediaPacket packet;
    packet.iDeviceID = vrxtest::kUnitDevice;
    packet.eChannelType = unit.eQueue == QT_VIDEO ? SCT_VIDEO : SCT_AUDIO;
    packet.iChannel = 0;
    packet.iPacketNumber = aiNumbers[unit.eQueue]++;
    packet.dwFlags = unit.dwFlags;
    packet.ullTimestamp = mu::GetTimestamp() + static_cast<uint64_t>(llStampAhead);
    packet.pData = reinterpret_cast<const unsigned char*>(unit.sPayload.data());
    packet.iDataLength = static_cast<int>(unit.sPayload.size());
    return m_pWriter->PutRemote(unit.eQueue, &packet) != 0;
  };
  const long long llStart = mu::GetTimestamp();
  for (const SSourceUnit& unit : vSource) {
    ASSERT_TRUE(Pump([&] { return static_cast<long long>(mu::GetTimestamp()) - llStart >= unit.llDueUs; }));
    ASSERT_TRUE(Put(unit, 0));
  }
  // The newest serial of each channel A sent, once the writer is drained.
  auto Newest = [&](uint32_t adwSerial[2]) {
    if (!Pump([&] {
          int iPackets = 0, iBytes = 0;
          m_pWriter->GetRemoteQueueLength(iPackets, iBytes);
          return iPackets == 0;
        }))
      return false;
    for (int q = 0; q < 2; ++q) {
      CStickyScope scope;
      SStreamSource source = vrxtest::VideoSource();
      source.m_eChannelType = q == QT_VIDEO ? SCT_VIDEO : SCT_AUDIO;
      auto* pStream = static_cast<CMediaStream*>(m_unit.Map()->GetMediaStream(source, scope));
      CMediaStream::SMediaPacketTimeID id;
      if (!pStream || !pStream->GetLatestPacketTimeID(id)) return false;
      adwSerial[q] = id.dwSerial;
    }
    return true;
  };
  uint32_t adwLast[2] = {0, 0};
  ASSERT_TRUE(Newest(adwLast));
  // Two tail rounds stamped past the streams' longest wait: the second
  // makes the relaying hub give up every gap left below the first's end.
  uint32_t adwFirstRound[2] = {0, 0};
  for (int iRound = 1; iRound <= 2; ++iRound) {
    for (int i = 0; i < 20; ++i) {
      const long long llAhead = iRound * 5000000LL;
      ASSERT_TRUE(Put({QT_VIDEO, vVideo[static_cast<size_t>(i) % vVideo.size()], MPF_WHOLE_UNIT, 0}, llAhead));
      ASSERT_TRUE(Put({QT_AUDIO, vAudio[static_cast<size_t>(i) % vAudio.size()], MPF_WHOLE_UNIT, 0}, llAhead));
    }
    if (iRound == 1) {
      ASSERT_TRUE(Newest(adwFirstRound));
    }
  }
  std::set<uint32_t> aSerials[2];
  std::vector<std::string> aFrames[2];
  auto Read = [&] {
    const vrxtest::SReceived received = monitor.Parsed();
    for (int q = 0; q < 2; ++q) {
      aSerials[q].clear();
      aFrames[q] = WholeFrames(vrxtest::OfType(received.vMedia, q == QT_VIDEO ? 1 : 2), aSerials[q]);
    }
  };
  ASSERT_TRUE(Pump([&] {
    Read();
    for (int q = 0; q < 2; ++q)
      if (aSerials[q].empty() || *aSerials[q].rbegin() <= adwFirstRound[q]) return false;
    return true;
  })) << Logs();
  Read();

  // What never reached the monitor up to the last serial of the first tail
  // round that came (the relaying hub has given up every gap below it):
  // each one in the relay's drop log, and together what the relaying hub
  // counted as lost.
  const std::vector<std::string> vDropped = m_pRelay->Dropped();
  int iMissing = 0;
  for (int q = 0; q < 2; ++q) {
    SCOPED_TRACE(q);
    const std::set<uint32_t> setDropped = DroppedSerials(vDropped, q == QT_VIDEO ? 1 : 2);
    // Before the first serial that came, the relaying hub knows of none.
    ASSERT_FALSE(aSerials[q].empty());
    const uint32_t dwUpTo = *std::prev(aSerials[q].upper_bound(adwFirstRound[q]));
    for (uint32_t d = *aSerials[q].begin(); d <= dwUpTo; ++d) {
      if (aSerials[q].count(d)) continue;
      ++iMissing;
      EXPECT_EQ(setDropped.count(d), 1u) << "serial " << d << " lost without a drop";
    }
  }
  int iLost = 0, iLongDelay = 0, iLongQueue = 0, iMany = 0;
  m_pB->hub->GetMediaPacketLossStatistics(iLost, iLongDelay, iLongQueue, iMany);
  EXPECT_EQ(iLost, iMissing);
  // Media the relay dropped was asked for and resent (at 20 % surely some).
  const bool bMediaDropped = !DroppedSerials(vDropped, 1).empty() || !DroppedSerials(vDropped, 2).empty();
  if (iLossPerMille >= 100) {
    EXPECT_TRUE(bMediaDropped);
  }
  if (bMediaDropped) {
    EXPECT_GT(m_unit.hub.Logger().Count("Resending missing packets"), 0) << Logs();
  }

  // Every whole frame is one of the source's, in order (sha-256).
  const std::vector<std::string>* apSource[2] = {&vAudio, &vVideo};
  for (int q = 0; q < 2; ++q) {
    SCOPED_TRACE(q);
    std::vector<std::string> vShas;
    for (const std::string& sUnit : *apSource[q]) vShas.push_back(Sha256Of(sUnit));
    size_t uAt = 0;
    size_t uMatched = 0;
    for (const std::string& sFrame : aFrames[q]) {
      const std::string sSha = Sha256Of(sFrame);
      while (uAt < vShas.size() && vShas[uAt] != sSha) ++uAt;
      if (uAt == vShas.size()) break;  // the tail after the source
      ++uMatched;
      ++uAt;
    }
    if (iLossPerMille <= 10) {
      // Resends filled every gap: the whole source, frame for frame.
      ASSERT_GE(aFrames[q].size(), apSource[q]->size());
      EXPECT_EQ(uMatched, apSource[q]->size());
    } else {
      EXPECT_GT(uMatched, apSource[q]->size() / 2);
    }
  }
  if (iLossPerMille <= 10) {
    EXPECT_EQ(iLost, 0);
    std::string sVideo;
    for (size_t i = 0; i < vVideo.size(); ++i) sVideo += aFrames[1][i];
    const std::string sPath = m_temp.File("relayed.h264");
    ASSERT_TRUE(vrxtest::WriteFile(sPath, sVideo));
    std::string sOut;
    EXPECT_EQ(0, vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-xerror", "-i", sPath, "-f",
                                   "null", "-"},
                                  &sOut));
    EXPECT_EQ(sOut, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Drops, RelayedUdpStream, ::testing::Values(10, 200));

}  // namespace
