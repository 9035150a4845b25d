// RTSP pushes reconnecting while the broadcast thread writes to their
// channels: two python3 RTSP servers take a push's ANNOUNCE, SETUP and
// RECORD, read its RTP (interleaved, or over UDP from the ports each SETUP
// named) and close the connection, several times over; each new
// connection starts the dialogue over (the channel's context, tracks and
// senders set again on the reading thread) while another thread hands the
// channels media as the broadcast does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/messaging/hub_test_support.h"
#include "support/test_paths.h"
#include "support/transport/child_program.h"
#include "support/web/guest_media_frames.h"
#include "support/web/web_front_rig.h"
#include "web/http/WebFront.h"
#include "web/streaming/GuestMonitorChannelsMap.h"
#include "web/streaming/StreamPushes.h"

namespace {

constexpr int kReconnects = 4;

// The decoder configurations the session description is made of: an avcC
// record with one SPS and one PPS, and AAC-LC at 16 kHz mono.
class CHeadersMap : public vrxtest::CTestStreamingMap {
 public:
  int GetMP4StreamHeader(const SStreamSource& source, EMediaStreamDestination, CMemBlockPtr& block) override {
    static const uint8_t abyRecord[] = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1E, 1, 0, 2, 0x68, 0xCE};
    static const uint8_t abyConfig[] = {0x14, 0x08};
    const bool bVideo = source.m_eChannelType == SCT_VIDEO;
    const unsigned int uSize = bVideo ? sizeof(abyRecord) : sizeof(abyConfig);
    return block.AssignData(bVideo ? abyRecord : abyConfig, uSize) ? static_cast<int>(uSize) : 0;
  }
};

class CHeadersServices : public IHubServicesFactory {
 public:
  IStreamingMap* CreateStreamingMap(IHubMediaDistribution*) override {
    m_pMap->AddRef();  // the hub's reference
    return m_pMap.Get();
  }

 private:
  CStickyPtr<CHeadersMap> m_pMap{new AutoDeleteThreadObjectImpl<CHeadersMap>()};
};

// One receiver of the test's own; "listening" once it can be reached.
struct SReceiver {
  int iPort = vrxtest::FreeTcpPort();
  vrxtest::CChildProgram program;
  bool Start(bool bUDP) {
    std::string sLine;
    std::vector<std::string> vArgs = {"/usr/bin/python3",
                                      std::string(VRX_SOURCE_DIR) + "/tests/web/streaming/rtsp_record_server.py",
                                      std::to_string(iPort), std::to_string(kReconnects), "20"};
    if (bUDP) vArgs.push_back("udp");
    return program.Start(vArgs, true) &&
           program.ReadLine(sLine) && sLine == "listening";
  }
  // Every line up to "done" (or the end of the program's output).
  std::string Lines() {
    std::string sAll, sLine;
    while (program.ReadLine(sLine, 60000)) {
      sAll += sLine + "\n";
      if (sLine == "done") break;
    }
    return sAll;
  }
};

class RtspPushesThreads : public ::testing::TestWithParam<ETransportLayerProtocol> {};

TEST_P(RtspPushesThreads, PushesComeBackWhileTheBroadcastWrites) {
  const bool bUDP = GetParam() == TLP_UDP;
  CHeadersServices below;
  vrxtest::CWebFrontRig rig(nullptr, 2, &below);
  ASSERT_TRUE(rig.Started());
  // Device 1: one H.264 camera and one AAC microphone.
  CStickyPtr<vrxtest::CTestCaptureDevice> pDevice(new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(1, L"Unit"));
  pDevice->m_Rules.m_iDeviceID = 1;
  pDevice->m_Extension.m_iDeviceID = 1;
  pDevice->m_Status.m_vVideoChannels.resize(1);
  pDevice->m_Status.m_vVideoChannels[0].m_eCodec = MEDIA_CODEC_H264;
  pDevice->m_Status.m_vVideoChannels[0].m_aEncoderParams[MSD_BROADCAST].m_iFrameRate = 25;
  pDevice->m_Status.m_vAudioChannels.resize(1);
  pDevice->m_Status.m_vAudioChannels[0].m_eCodec = MEDIA_CODEC_AAC;
  pDevice->m_Status.m_vAudioChannels[0].m_iSampleRate = 16000;
  rig.Hub()->RegisterCaptureDeviceHandler(pDevice.Get());
  CStreamPushes* pPushes = rig.Services().GetFront()->GetStreamPushes();
  CGuestMonitorChannelsMap* pMap = rig.Services().GetGuestChannels();
  ASSERT_TRUE(pPushes && pMap);
  // Two pushes of one device, each to its own server: their reconnections
  // overlap on the reading threads as the broadcast writes to both.
  std::vector<std::unique_ptr<SReceiver>> vReceivers;
  std::vector<CStickyPtr<IDisconnectable>> vPushes(2);
  for (size_t n = 0; n < vPushes.size(); ++n) {
    vReceivers.push_back(std::make_unique<SReceiver>());
    ASSERT_TRUE(vReceivers.back()->Start(bUDP));
    vPushes[n].Reset(pPushes->StartStreamingToServer(
        &rig.Provider(), "rtsp://127.0.0.1:" + std::to_string(vReceivers.back()->iPort) + "/live/cam", 1, 0, 0, L"",
        L"", GetParam()));
    ASSERT_TRUE(vPushes[n]);
    vPushes[n]->Release();  // the pointer keeps its own
  }
  EXPECT_EQ(pPushes->GetPushesCount(), 2);

  std::atomic<bool> bStop{false};
  std::thread broadcast([&] {
    // Parameter sets every tenth packet: a connection that comes back
    // starts its video (and so its sound) at the next of them.
    const std::vector<uint8_t> vSets = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE};
    const std::vector<uint8_t> vVideo = vrxtest::AnnexBVideoFrame(600, 0x65);
    const std::vector<uint8_t> vAudio = vrxtest::AdtsAudioFrame(100);
    const CStreamTargetsVector vTargets = {{STT_GUEST_MONITOR, 1u}, {STT_GUEST_MONITOR, 2u}};
    for (uint64_t u = 0; !bStop.load(); ++u) {
      SMediaPacket media;
      media.iDeviceID = 1;
      media.dwFlags = SMediaPacket::MPF_FIRST_FRAGMENT | SMediaPacket::MPF_LAST_FRAGMENT;
      const bool bVideo = u % 2 == 0;
      const bool bSets = u % 10 == 0;
      if (bSets) media.dwFlags |= SMediaPacket::MPF_PARAMETER_SETS;
      media.eChannelType = bVideo ? SCT_VIDEO : SCT_AUDIO;
      media.ullTimestamp = 1000000ULL + u * 20000ULL;
      const std::vector<uint8_t>& vData = bSets ? vSets : bVideo ? vVideo : vAudio;
      media.pData = vData.data();
      media.iDataLength = static_cast<int>(vData.size());
      pMap->DistributeMedia(media, nullptr, vTargets);
      std::this_thread::yield();
    }
  });
  std::vector<std::string> vSeen;
  for (const std::unique_ptr<SReceiver>& pReceiver : vReceivers) vSeen.push_back(pReceiver->Lines());
  bStop.store(true);
  broadcast.join();
  for (CStickyPtr<IDisconnectable>& pPush : vPushes) pPush->Disconnect();
  // Each push came back after every close, through RECORD, with RTP.
  // Over UDP each push keeps its own ports (even RTP, odd RTCP: the
  // receiver ends a connection on anything else), one pair per track, from
  // connection to connection, and its RTP comes from them.
  std::vector<std::string> vPorts;
  for (const std::string& sSeen : vSeen) {
    if (bUDP) {
      const size_t n = sSeen.find(" ports=");
      ASSERT_NE(n, std::string::npos) << sSeen;
      const std::string sPorts = sSeen.substr(n + 7, sSeen.find('\n', n) - n - 7);
      for (int i = 1; i <= kReconnects; ++i)
        EXPECT_NE(sSeen.find("recorded " + std::to_string(i) + " RTP=20 ports=" + sPorts + "\n"), std::string::npos)
            << sSeen;
      vPorts.push_back(sPorts.substr(0, sPorts.find(',')));
      vPorts.push_back(sPorts.substr(sPorts.find(',') + 1));
    }
    for (int i = 1; i <= kReconnects; ++i)
      EXPECT_NE(sSeen.find("recorded " + std::to_string(i) + " RTP="), std::string::npos) << sSeen;
    EXPECT_NE(sSeen.find("done\n"), std::string::npos) << sSeen;
    // Each came back with one connection: none opened and dropped unused.
    EXPECT_EQ(sSeen.find("ended "), std::string::npos) << sSeen;
  }
  EXPECT_EQ(pPushes->GetPushesCount(), 0);
  rig.Hub()->UnregisterCaptureDevices();
  std::sort(vPorts.begin(), vPorts.end());
  EXPECT_EQ(std::unique(vPorts.begin(), vPorts.end()), vPorts.end()) << "two tracks or pushes on one port";
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspPushesThreads, ::testing::Values(TLP_TCP, TLP_UDP),
                         [](const ::testing::TestParamInfo<ETransportLayerProtocol>& info) {
                           return info.param == TLP_UDP ? "Udp" : "Tcp";
                         });

}  // namespace
