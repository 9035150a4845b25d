// A push reconnecting while the broadcast thread writes to its channel: a
// python3 RTMP server takes the publish and closes the connection, five
// times over, and each new connection starts the dialogue over (the
// channel's context, state and FLV state set again on the reading thread)
// while another thread hands the channel media as the broadcast does.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/test_paths.h"
#include "support/transport/child_program.h"
#include "support/web/guest_media_frames.h"
#include "support/web/web_front_rig.h"
#include "web/http/WebFront.h"
#include "web/streaming/GuestMonitorChannelsMap.h"
#include "web/streaming/StreamPushes.h"

namespace {

TEST(StreamPushesThreads, APushReconnectsWhileTheBroadcastWrites) {
  vrxtest::CWebFrontRig rig(nullptr, 2);
  ASSERT_TRUE(rig.Started());
  constexpr int kCycles = 5;
  const int iServerPort = vrxtest::FreeTcpPort();
  vrxtest::CChildProgram server;
  ASSERT_TRUE(server.Start({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/web/streaming/rtmp_publish_server.py",
                            std::to_string(iServerPort), std::to_string(kCycles)},
                           true));
  std::string sLine;
  ASSERT_TRUE(server.ReadLine(sLine));
  ASSERT_EQ(sLine, "listening");
  CStreamPushes* pPushes = rig.Services().GetFront()->GetStreamPushes();
  CGuestMonitorChannelsMap* pMap = rig.Services().GetGuestChannels();
  ASSERT_TRUE(pPushes && pMap);
  CStickyPtr<IDisconnectable> pPush;
  pPush.Reset(pPushes->StartStreamingToServer(&rig.Provider(),
                                              "rtmp://127.0.0.1:" + std::to_string(iServerPort) + "/live/cam", 1, 0,
                                              0, L"", L"", TLP_TCP));
  ASSERT_TRUE(pPush);
  pPush->Release();

  std::atomic<bool> bStop{false};
  std::thread broadcast([&] {
    const std::vector<uint8_t> vVideo = vrxtest::AnnexBVideoFrame(600, 0x41);
    const std::vector<uint8_t> vAudio = vrxtest::AdtsAudioFrame(100);
    const CStreamTargetsVector vTargets = {{STT_GUEST_MONITOR, 1u}};
    for (uint64_t u = 0; !bStop.load(); ++u) {
      SMediaPacket media;
      media.iDeviceID = 1;
      media.dwFlags = SMediaPacket::MPF_FIRST_FRAGMENT | SMediaPacket::MPF_LAST_FRAGMENT;
      const bool bVideo = u % 2 == 0;
      media.eChannelType = bVideo ? SCT_VIDEO : SCT_AUDIO;
      media.ullTimestamp = 1000000ULL + u * 20000ULL;
      media.pData = bVideo ? vVideo.data() : vAudio.data();
      media.iDataLength = static_cast<int>(bVideo ? vVideo.size() : vAudio.size());
      pMap->DistributeMedia(media, nullptr, vTargets);
      std::this_thread::yield();
    }
  });
  std::vector<std::string> vLines;
  while (server.ReadLine(sLine, 60000)) {
    vLines.push_back(sLine);
    if (sLine == "done") break;
  }
  bStop.store(true);
  broadcast.join();
  pPush->Disconnect();
  std::string sAll;
  for (const std::string& s : vLines) sAll += s + "\n";
  for (int i = 1; i <= kCycles; ++i)
    EXPECT_NE(sAll.find("published " + std::to_string(i) + "\n"), std::string::npos) << sAll;
  EXPECT_EQ(pPushes->GetPushesCount(), 0);
}

}  // namespace
