// HTTP-FLV channels under the threads that share them: the distribution
// writes tags on one thread while the reading side plays again (the
// channel's FLV state reset) and pauses on another, and a third drains the
// send ring as the connection does. What comes out is a run of whole FLV
// tags, each track's times never going back, audio and video interleaved
// in time although the audio is handed over 60 ms ahead of the video.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/web/guest_media_frames.h"
#include "web/streaming/GuestMonitorChannelsMap.h"

namespace {

uint32_t Be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

TEST(FlvDistributionThreads, TagsStayWholeAndInOrderWhilePlayersPlayAndPause) {
  CStickyScope mapScope;
  auto* pMap = new AutoDeleteThreadObjectImpl<CGuestMonitorChannelsMap>(nullptr);
  mapScope.Assign(pMap);
  CStickyScope scope;
  auto* pChannel = new AutoDeleteThreadObjectImpl<CGuestMonitorChannel>();
  scope.Assign(pChannel);
  pChannel->SetSource(1, 0, 0);
  pChannel->SetAudioSampleRate(16000);
  pChannel->SetStreamFormat(CGuestMonitorChannel::MSF_HTTP_FLV);
  const int iID = pMap->AddGuestMonitorChannel(pChannel);
  ASSERT_GT(iID, 0);
  // The sequence headers count as sent: the map has no hub to give them.
  pChannel->SetHeaderSent(SCT_AUDIO, true);
  pChannel->SetHeaderSent(SCT_VIDEO, true);
  pChannel->SetState(CGuestMonitorChannel::GMCS_PLAYING);

  std::atomic<bool> bStop{false};
  std::vector<uint8_t> vOut;
  std::thread reader([&] {
    // The connection's side: the ring drained as it can write.
    while (!bStop.load()) {
      int iSize = 0;
      void* pBlock = pChannel->GetSendRing()->PollBlockToRead(iSize);
      if (!pBlock || iSize <= 0) {
        std::this_thread::yield();
        continue;
      }
      const uint8_t* p = static_cast<const uint8_t*>(pBlock);
      vOut.insert(vOut.end(), p, p + iSize);
      (void)pChannel->GetSendRing()->CommitReadBlock(pBlock, iSize);
    }
  });
  std::thread player([&] {
    for (int i = 0; i < 200 && !bStop.load(); ++i) {
      pChannel->GetFlvState().ResetForPlay();  // a play again
      pChannel->SetState(i % 5 == 4 ? CGuestMonitorChannel::GMCS_SET_UP : CGuestMonitorChannel::GMCS_PLAYING);
      std::this_thread::yield();
    }
    pChannel->SetState(CGuestMonitorChannel::GMCS_PLAYING);
  });

  const std::vector<uint8_t> vVideo = vrxtest::AnnexBVideoFrame(600, 0x41);  // a non-IDR slice
  const std::vector<uint8_t> vAudio = vrxtest::AdtsAudioFrame(100);
  const CStreamTargetsVector vTargets = {{STT_GUEST_MONITOR, static_cast<uint32_t>(iID)}};
  SMediaPacket parameters;
  const uint8_t abyParameterSets[] = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1F};
  parameters.iDeviceID = 1;
  parameters.eChannelType = SCT_VIDEO;
  parameters.dwFlags = SMediaPacket::MPF_FIRST_FRAGMENT | SMediaPacket::MPF_LAST_FRAGMENT | SMediaPacket::MPF_PARAMETER_SETS;
  parameters.pData = abyParameterSets;
  parameters.iDataLength = sizeof(abyParameterSets);
  for (int i = 0; i < 4000; ++i) {
    if (i % 100 == 0) {
      parameters.ullTimestamp = 1000000ULL + static_cast<uint64_t>(i / 2) * 40000ULL;
      pMap->DistributeMedia(parameters, nullptr, vTargets);
    }
    // Audio runs 60 ms ahead of the video it is handed over with, more
    // than a frame's time.
    SMediaPacket media;
    media.iDeviceID = 1;
    media.dwFlags = SMediaPacket::MPF_FIRST_FRAGMENT | SMediaPacket::MPF_LAST_FRAGMENT;
    const bool bVideo = i % 2 == 0;
    media.eChannelType = bVideo ? SCT_VIDEO : SCT_AUDIO;
    media.ullTimestamp = 1000000ULL + static_cast<uint64_t>(i / 2) * 40000ULL + (bVideo ? 0 : 60000);
    media.pData = bVideo ? vVideo.data() : vAudio.data();
    media.iDataLength = static_cast<int>(bVideo ? vVideo.size() : vAudio.size());
    pMap->DistributeMedia(media, nullptr, vTargets);
  }
  player.join();
  // What is still in the ring comes out before the reader stops.
  while (pChannel->GetSendRing()->GetReadQueueLength() > 0) std::this_thread::yield();
  bStop.store(true);
  reader.join();

  // Whole tags, each track in time order, and the tracks interleaved: a
  // video tag never follows an audio tag of a later time within a play.
  size_t uPos = 0;
  int iTags = 0, iAudio = 0, iVideo = 0, iDisorder = 0;
  uint32_t dwLastAudio = 0, dwLastVideo = 0;
  while (uPos + 11 <= vOut.size()) {
    const uint8_t* p = vOut.data() + uPos;
    const int iType = p[0];
    const uint32_t dwSize = Be24(p + 1);
    const uint32_t dwTime = Be24(p + 4) | (uint32_t{p[7]} << 24);
    ASSERT_TRUE(iType == 8 || iType == 9) << "at " << uPos;
    ASSERT_LE(uPos + 11 + dwSize + 4, vOut.size()) << "a cut tag at " << uPos;
    ASSERT_EQ(Be24(p + 11 + dwSize + 1) | (uint32_t{p[11 + dwSize]} << 24), dwSize + 11);
    if (iType == 8) {
      EXPECT_GE(dwTime, dwLastAudio);
      dwLastAudio = dwTime;
      ++iAudio;
    } else {
      EXPECT_GE(dwTime, dwLastVideo);
      if (dwTime < dwLastAudio) ++iDisorder;
      dwLastVideo = dwTime;
      ++iVideo;
    }
    uPos += 11 + dwSize + 4;
    ++iTags;
  }
  EXPECT_EQ(uPos, vOut.size());
  EXPECT_GT(iAudio, 100);
  EXPECT_GT(iVideo, 100);
  EXPECT_EQ(iDisorder, 0);
  pMap->ReleaseAllChannels();
}

}  // namespace
