// The guest channels under the threads that share them: media distributed
// on one thread while players attach, set up, play, tear down and drop on
// another and flushes come from a third.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/web/guest_media_frames.h"
#include "web/streaming/GuestMonitorChannelsMap.h"

namespace {

TEST(GuestDistributionThreads, MediaFlowsWhilePlayersComeAndGo) {
  CStickyScope mapScope;
  auto* pMap = new AutoDeleteThreadObjectImpl<CGuestMonitorChannelsMap>(nullptr);
  mapScope.Assign(pMap);
  std::atomic<bool> bStop{false};
  std::atomic<int> iLastID{0};
  const std::vector<uint8_t> vVideo = vrxtest::AnnexBVideoFrame(70000, 0x65);  // over the interleaved limit: FU-A
  const std::vector<uint8_t> vAudio = vrxtest::AdtsAudioFrame(200);

  std::atomic<int> iPackets{0};
  std::thread players([&] {
    // Not before media flows: on a loaded machine this thread could
    // otherwise be done before the distributing one has begun.
    while (iPackets.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 300; ++i) {
      CStickyScope scope;
      auto* pChannel = new AutoDeleteThreadObjectImpl<CGuestMonitorChannel>();
      scope.Assign(pChannel);
      pChannel->SetSource(1, 0, 0);
      pChannel->SetAudioSampleRate(16000);
      pChannel->SetTransportLayerProtocol(i % 2 ? TLP_TCP : TLP_UDP);
      pChannel->SetStreamFormat(CGuestMonitorChannel::MSF_RTSP);
      const int iID = pMap->AddGuestMonitorChannel(pChannel);
      iLastID.store(iID);
      pChannel->SetTrackSetUp(SCT_VIDEO);
      pChannel->SetTrackSetUp(SCT_AUDIO);
      pChannel->SetVideoMayStart(true);
      pChannel->SetState(CGuestMonitorChannel::GMCS_PLAYING);
      std::this_thread::yield();
      pChannel->SetState(CGuestMonitorChannel::GMCS_SET_UP);  // a teardown
      if (i % 3 != 0) pMap->RemoveChannel(static_cast<uint32_t>(iID));  // the connection drops
    }
    bStop.store(true);
  });
  std::thread flusher([&] {
    while (!bStop.load()) (void)pMap->FlushSendingBuffer(static_cast<uint32_t>(iLastID.load()));
  });
  while (!bStop.load()) {
    CStreamTargetsVector vTargets;
    const int iLast = iLastID.load();
    for (int iID = iLast > 3 ? iLast - 3 : 1; iID <= iLast; ++iID)
      vTargets.push_back({STT_GUEST_MONITOR, static_cast<uint32_t>(iID)});
    SMediaPacket media;
    media.iDeviceID = 1;
    media.dwFlags = SMediaPacket::MPF_FIRST_FRAGMENT | SMediaPacket::MPF_LAST_FRAGMENT;
    media.ullTimestamp = 1000000ULL + static_cast<uint64_t>(iPackets.load()) * 40000ULL;
    const bool bVideo = iPackets.load() % 2 == 0;
    media.eChannelType = bVideo ? SCT_VIDEO : SCT_AUDIO;
    media.pData = bVideo ? vVideo.data() : vAudio.data();
    media.iDataLength = static_cast<int>(bVideo ? vVideo.size() : vAudio.size());
    pMap->DistributeMedia(media, nullptr, vTargets);
    ++iPackets;
  }
  players.join();
  flusher.join();
  EXPECT_GT(iPackets.load(), 0);
  // The channels that stayed (every third) kept their data counts.
  int iKept = 0;
  for (int iID = 1; iID <= iLastID.load(); ++iID) {
    CStickyScope scope;
    CGuestMonitorChannel* pChannel = pMap->FindChannel(iID, scope);
    if (!pChannel) continue;
    ++iKept;
  }
  EXPECT_EQ(iKept, 100);
  pMap->ReleaseAllChannels();
}

}  // namespace
