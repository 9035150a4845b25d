// The behaviour's records under its one lock: commands, modem and GPS
// threads and the video encoder change and read them at once while the
// hub distributes what changed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/device/test_board.h"

namespace {

using vrxtest::CTestBoardHub;

constexpr int kDevice = 7;
constexpr int kRounds = 200;

TEST(BehaviourStatusThreads, UpdatesEventsAndReadersShareTheRecordsSafely) {
  CTestBoardHub rig(kDevice);
  rig.Board().Records().m_Config.m_iNumVideoChannels = 2;
  rig.Board().PrepareDevice();
  rig.Monitor().Forget();
  rig.Saveable().Clear();

  std::atomic<int> iSizesTaken{0};
  std::vector<std::thread> vThreads;
  // A command thread changes the largest packet and publishes everything.
  vThreads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (rig.Board().SetMaxPacketDataSize(i % 2 == 0 ? 400 : 500)) iSizesTaken.fetch_add(1);
      rig.Board().UpdateDeviceStatusFlag(0x4 | 0x10);
    }
  });
  // A modem thread reports events and failed sends.
  vThreads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      rig.Board().DistributeEvent(SCaptureDeviceEvent::EVT_CONNECTION_TECHNOLOGY_CHANGE,
                                  std::wstring(L"LTE"), i);
      rig.Board().HandlePacketSendFailure();
    }
  });
  // The encoder asks for its overlay while channels start and stop.
  vThreads.emplace_back([&] {
    wchar_t wsz[128];
    for (int i = 0; i < kRounds; ++i) {
      rig.Board().ChangeRecords([i](SBehaviourRecords& records) {
        auto& channel = records.m_Status.m_vVideoChannels[static_cast<size_t>(i % 2)];
        channel.m_bStreaming = !channel.m_bStreaming;
        channel.m_bDisplayFrameText = true;
      });
      (void)rig.Board().GetFrameText(i % 2, wsz, 128);
      (void)rig.Board().CopyDeviceStatus();
    }
  });
  // Rate adaptation takes the failures; connections come and go.
  std::atomic<int> iTaken{0};
  vThreads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      iTaken.fetch_add(rig.Board().TakePacketSendFailures());
      rig.Board().HandleActiveConnectionsCount(i % 3);
      bool bVideo = false;
      bool bAudio = false;
      rig.Board().SetNonStreamingStatus(bVideo, bAudio);
    }
  });
  for (std::thread& thread : vThreads) thread.join();

  EXPECT_EQ(kRounds, iSizesTaken.load());
  EXPECT_EQ(kRounds, iTaken.load() + rig.Board().TakePacketSendFailures());
  EXPECT_EQ(static_cast<size_t>(kRounds), rig.Monitor().Statuses().size());
  EXPECT_EQ(static_cast<size_t>(kRounds), rig.Monitor().RulesRecords().size());
  EXPECT_EQ(static_cast<size_t>(kRounds), rig.Monitor().Fences().size());
  EXPECT_EQ(static_cast<size_t>(kRounds), rig.Monitor().FullEvents().size());
  EXPECT_EQ(kRounds, rig.Saveable().Saves());
}

}  // namespace
