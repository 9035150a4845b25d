// Rate adaptation across threads: the "modify rates" run on one thread
// while the sending thread sends the pending rates-change notices and a
// command thread sets bitrates; the rates stay between the floors and the
// request, every notice returns to the pool and the behaviour's references
// balance once the last job ran.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/device/test_board.h"

namespace {

using vrxtest::CHubTestClock;
using vrxtest::CTestBoardHub;
using vrxtest::CTestHubServices;
using vrxtest::CTestStreamingMap;

constexpr int kDevice = 7;

TEST(RateAdaptationThreads, RunsNoticesAndCommandsShareTheRatesSafely) {
  CHubTestClock clock;
  CTestHubServices services;
  CTestBoardHub rig(kDevice, &clock, &services);
  auto& board = rig.Board();
  board.ChangeRecords([](SBehaviourRecords& records) {
    records.m_Config.m_iNumVideoChannels = 2;
    records.m_Config.m_iNumEncodersPerVideoChannel = 2;
    records.m_Config.m_vImageSizes = {{L"CIF", 352, 288, 30}};
    records.m_Config.m_DefaultImageSize = records.m_Config.m_vImageSizes[0];
    records.m_Config.m_iMaxVideoBitrate = 100000;
    records.m_Config.m_iDefaultVideoBitrate = 3000;
    records.m_Config.m_iDefaultVideoFrameRate = 30;
    records.m_Config.m_iMaxVideoFrameRate = 30;
  });
  ASSERT_EQ(board.PrepareDevice(), 0);
  board.ChangeRecords([](SBehaviourRecords& records) {
    for (auto& channel : records.m_Status.m_vVideoChannels) channel.m_bStreaming = true;
  });
  for (int iChannel : {0, 1}) {
    SStreamSource source;
    source.m_iDeviceID = kDevice;
    source.m_eChannelType = SCT_VIDEO;
    source.m_iChannelIndex = iChannel;
    CTestStreamingMap::SStream stream;
    stream.iRecording = 1;
    stream.iPeers = 1;
    services.StreamingMap().SetStream(source, stream);
  }
  services.Uploads().m_bChanges = false;
  const int iPoolUsed = rig.Hub()->GetBinaryPacketsUsedPoolSize();
  const int iRefs = board.RefCount();

  std::atomic<bool> bDone{false};
  std::thread sending([&] {
    while (!bDone.load()) board.SendEncoderParamUpdates();
  });
  std::thread commands([&] {
    for (int i = 0; !bDone.load(); ++i) {
      board.ChangeRecords([i](SBehaviourRecords& records) {
        auto& params = records.m_Status.m_vVideoChannels[static_cast<size_t>(i % 2)].m_aEncoderParams[0];
        params.m_iRequestedBitrate = 2500 + (i % 5) * 500;
      });
      board.UpdateRatesChanged();
    }
  });
  for (int i = 0; i < 200; ++i) {
    const bool bLong = (i / 3) % 2 == 0;
    board.Script("GetRemotePacketsQueueDelayTime", bLong ? 1500000 + i : 0);
    board.Script("GetLocalPacketsTotalDroppedSize", bLong ? 10 : 0);
    (void)board.ModifyRates();
  }
  bDone.store(true);
  sending.join();
  commands.join();
  // The last job (if any) runs and lets go of the behaviour.
  (void)rig.Hub()->GetScheduler()->Poll();

  const CCaptureDeviceStatus status = board.CopyDeviceStatus();
  for (const auto& channel : status.m_vVideoChannels) {
    for (const auto& params : channel.m_aEncoderParams) {
      EXPECT_GE(params.m_iFrameRate, 2);
      EXPECT_LE(params.m_iFrameRate, 30);
      EXPECT_GE(params.m_iBitrate, 2000);
      EXPECT_LE(params.m_iBitrate, 4500);
    }
  }
  EXPECT_EQ(rig.Hub()->GetBinaryPacketsUsedPoolSize(), iPoolUsed);
  EXPECT_EQ(board.RefCount(), iRefs);
}

}  // namespace
