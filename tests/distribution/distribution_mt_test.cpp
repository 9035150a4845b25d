// This unit's media flowing from a running media writer through the
// splitter and the streams while another thread connects and disconnects
// their targets and reads their figures, on a packet pool small enough
// that the hub keeps taking kept packets back from the streams: every
// packet is finished, and no pool packet is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/PreciseTimer.h"
#include "support/distribution/broadcast_writer.h"
#include "support/distribution/splitter_rig.h"

namespace {

using vrxtest::SSplitterRig;

TEST(DistributionThreads, PacketsFlowWhileTargetsComeAndGo) {
  SSplitterRig rig;
  rig.hub->SetBinaryPacketsPoolSize(48);
  const int iPool = rig.hub->GetBinaryPacketsAvailableCount();
  vrxtest::SBroadcastWriter broadcast(rig.hub.Get());
  IMediaPacketsSplitter* pSplitter = broadcast.pSplitter.Get();
  std::unique_ptr<CMediaWriter>& pWriter = broadcast.pWriter;
  ASSERT_TRUE(pWriter->Start());

  SStreamSource video = vrxtest::VideoSource();
  SStreamSource audio = video;
  audio.m_eChannelType = SCT_AUDIO;
  CStreamingMap& map = *rig.Map();
  std::atomic<bool> bStop{false};
  std::thread viewers([&] {
    int iRound = 0;
    char szReport[2048];
    while (!bStop.load()) {
      for (const SStreamSource& source : {video, audio}) {
        for (int iKind : {0, 1, 2}) {
          SStreamTarget target;
          target.m_eType = static_cast<EStreamTargetType>(iKind);
          target.m_dwID = static_cast<uint32_t>(100 + iKind);
          bool bA = false, bB = false;
          if ((iRound + iKind) % 2 == 0) {
            CStickyScope scope;
            (void)map.Connect(source, target, bA, bB, scope);
          } else {
            map.Disconnect(source, target, bA, bB);
          }
        }
      }
      if (iRound % 5 == 0) {
        std::vector<SStreamSource> vOrphans;
        map.Disconnect(STT_GUEST_MONITOR, 102, vOrphans);
      }
      map.HandlePeriodComplete();
      unsigned int a = 0, b = 0, c = 0;
      (void)map.GetResendingStats(video, a, b, c, iRound % 3 == 0);
      (void)map.ReportState(szReport, sizeof(szReport));
      (void)pSplitter->ResourcesReport(szReport, sizeof(szReport));
      ++iRound;
      std::this_thread::yield();
    }
  });

  std::vector<std::string> vPayloads;
  for (int i = 0; i < 8; ++i) vPayloads.emplace_back(static_cast<size_t>(300 + i * 700), static_cast<char>(i));
  for (int i = 0; i < 600; ++i) {
    const bool bAudio = i % 3 == 0;
    const std::string& sPayload = vPayloads[static_cast<size_t>(bAudio ? 0 : i % 8)];
    SMediaPacket packet;
    packet.iDeviceID = vrxtest::kUnitDevice;
    packet.eChannelType = bAudio ? SCT_AUDIO : SCT_VIDEO;
    packet.iPacketNumber = i;
    packet.dwFlags = 3u | (i % 30 == 1 ? static_cast<uint32_t>(SMediaPacket::MPF_KEY_FRAME) : 0u);
    packet.ullTimestamp = mu::GetTimestamp();
    packet.pData = reinterpret_cast<const unsigned char*>(sPayload.data());
    packet.iDataLength = static_cast<int>(sPayload.size());
    (void)pWriter->PutRemote(bAudio ? QT_AUDIO : QT_VIDEO, &packet);
    if (i % 20 == 0) std::this_thread::yield();
  }
  // Every packet put is finished: the queue drains whatever the targets.
  bool bDrained = false;
  for (int i = 0; i < 60000 && !bDrained; ++i) {
    int iPackets = 0, iBytes = 0;
    pWriter->GetRemoteQueueLength(iPackets, iBytes);
    bDrained = iPackets == 0 && !pSplitter->IsSending();
    if (!bDrained) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bStop.store(true);
  viewers.join();
  EXPECT_TRUE(bDrained);
  pWriter->Terminate();
  pWriter.reset();
  map.DisconnectEverything();
  // Nothing is lost: every packet is free, or kept where the pool takes it
  // back (a fragment a stream kept just as its last target left stays in
  // the hub's reserved map until the pool needs it).
  EXPECT_EQ(rig.hub->GetPotentiallyAvailableBinaryPacketsCount(), iPool);
}

}  // namespace
