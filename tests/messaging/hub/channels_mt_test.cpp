// The device and monitor registries under the threads that use them at
// once: distribution of texts and packets from several threads while
// monitors are admitted and lost and a device gains and loses connections,
// with the administration pages reading the tables.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "messaging/hub/CaptureDeviceChannelsMap.h"
#include "messaging/hub/MonitorChannelsMap.h"
#include "support/messaging/channel_test_support.h"

namespace {

using vrxtest::SPeer;

TEST(ChannelsThreads, DistributionGoesOnWhileMonitorsComeAndGoAndADeviceChangesConnections) {
  SPeer peers[3] = {SPeer(true, "10.0.0.1"), SPeer(true, "10.0.0.2"), SPeer(true, "10.0.0.3")};
  CAccessPermissionTables tables;
  tables.SetDefaultPermissions();
  tables.SetAllowUnlistedUsers(true);
  CMonitorChannelsMap monitors(&tables);
  CCaptureDeviceChannelsMap devices(nullptr);
  CCaptureDeviceChannel* pDevice = vrxtest::NewDeviceChannel(5, L"Van");
  pDevice->AddConnectionContext(peers[0].Get());
  bool bNewContext = false, bNewDevice = false;
  ASSERT_TRUE(devices.AcceptNewCaptureDeviceChannel(pDevice, peers[0].Get(), bNewContext, bNewDevice));
  for (SPeer& peer : peers) peer.MarkIntroduced(5);

  constexpr int kRounds = 300;
  std::atomic<int> iSentTexts{0};
  // The producers start once a monitor that stays is registered, so some
  // texts always find a monitor however the threads are scheduled.
  std::promise<void> firstKept;
  std::shared_future<void> firstKeptReady = firstKept.get_future().share();
  std::vector<std::thread> vThreads;
  // Monitors come and go on every peer.
  vThreads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      CMonitorChannel* pMonitor = vrxtest::NewMonitorChannel(peers[i % 3].Get(), L"user" + std::to_wstring(i % 2));
      pMonitor->AddDeviceCall(i % 7);
      const uint32_t dwID = monitors.AcceptNewMonitorChannel(pMonitor);
      pMonitor->Release();
      if (i % 3 != 2) {
        EXPECT_TRUE(monitors.LoseMonitorChannel(nullptr, dwID));
      } else if (i == 2) {
        firstKept.set_value();
      }
    }
  });
  // The device gains and loses a second connection.
  vThreads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      CCaptureDeviceChannel* pOffer = vrxtest::NewDeviceChannel(5, L"Van");
      bool bContext = false, bDevice = false;
      EXPECT_TRUE(devices.AcceptNewCaptureDeviceChannel(pOffer, peers[1].Get(), bContext, bDevice));
      pOffer->Release();
      EXPECT_FALSE(devices.LoseDeviceFromConnection(peers[1].Get(), 5));
    }
  });
  // Two producers of texts and packets.
  for (int t = 0; t < 2; ++t) {
    vThreads.emplace_back([&, t] {
      firstKeptReady.wait();
      const std::string sText = vrxtest::Message("<vrx:MonitorCommand vrx:Type=\"2\"/>");
      SBinaryPacketFields packet;
      const std::string sPayload = "frame" + std::to_string(t);
      packet.AllocateCompressedMessagePacket(sPayload.data(), static_cast<int>(sPayload.size()), 0, 1, 0);
      for (int i = 0; i < kRounds; ++i) {
        iSentTexts += monitors.SendMessageToMonitors(sText.data(), static_cast<int>(sText.size()),
                                                     (i % 2) ? pDevice : nullptr, 0);
        (void)monitors.SendDevicePacketToMonitors(packet, pDevice, DF_WATCH_VIDEO);
      }
    });
  }
  // The administration pages.
  vThreads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      SConnectedUserEntry users[4];
      SUserDeviceCallEntry calls[4];
      SConnectedDeviceEntry rows[2];
      EXPECT_LE(monitors.GetConnectedUsers(users, 4), 4);
      EXPECT_LE(monitors.SearchConnectedUsers(L"user1", users, 4), 4);
      EXPECT_LE(monitors.GetUserDeviceCalls(calls, 4), 4);
      EXPECT_EQ(devices.GetAllConnectedDevices(rows, 2), 1);
    }
  });
  for (std::thread& thread : vThreads) thread.join();

  EXPECT_GT(iSentTexts.load(), 0);
  EXPECT_EQ(monitors.GetCount(), kRounds / 3);
  monitors.LoseAllMonitors();
  EXPECT_TRUE(devices.LoseDeviceFromConnection(peers[0].Get(), 5));
  pDevice->Release();
  // Nothing holds a connection any more.
  for (SPeer& peer : peers) EXPECT_EQ(peer.References(), 1);
}

}  // namespace
