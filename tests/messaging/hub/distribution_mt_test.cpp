// Two conversations distributing to each other's monitor at once: each
// input thread holds its own conversation's mutex while it hands a
// device's texts and packets to the other's monitor. Queueing the device
// and asking for datagram room take no other conversation's mutex, so
// both complete.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "messaging/hub/MonitorChannelsMap.h"
#include "support/messaging/channel_test_support.h"

namespace {

using vrxtest::SPeer;

// Lets each thread go on only once both hold their conversation's mutex.
class CBothHold {
 public:
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(m_mtx);
    if (++m_iArrived == 2) m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_iArrived == 2; });
  }

 private:
  std::mutex m_mtx;
  std::condition_variable m_cv;
  int m_iArrived = 0;
};

TEST(DistributionThreads, TwoConversationsDistributingToEachOtherBothComplete) {
  SPeer peers[2] = {SPeer(true, "10.0.0.1"), SPeer(true, "10.0.0.2")};
  CAccessPermissionTables tables;
  tables.SetDefaultPermissions();
  tables.SetAllowUnlistedUsers(true);
  CMonitorChannelsMap monitors(&tables);
  // Device 5 comes over the first peer, device 6 over the second; each
  // peer is also a monitor, so each device's data goes to the other peer.
  CCaptureDeviceChannel* apDevices[2] = {vrxtest::NewDeviceChannel(5), vrxtest::NewDeviceChannel(6)};
  for (int i = 0; i < 2; ++i) {
    apDevices[i]->AddConnectionContext(peers[i].Get());
    CMonitorChannel* pMonitor = vrxtest::NewMonitorChannel(peers[i].Get());
    (void)monitors.AcceptNewMonitorChannel(pMonitor);
    pMonitor->Release();
  }

  constexpr int kRounds = 200;
  CBothHold both;
  auto fnInputThread = [&](int iOwn) {
    CMutexProtection lock(peers[iOwn]->GetConversationMutex());
    both.ArriveAndWait();
    const std::string sText =
        vrxtest::Message("<vrx:CaptureDeviceStatus vrx:DeviceID=\"" + std::to_string(5 + iOwn) + "\"/>");
    for (int iRound = 0; iRound < kRounds; ++iRound) {
      (void)monitors.SendMessageToMonitors(sText.data(), static_cast<int>(sText.size()),
                                           apDevices[iOwn], 0);
      SBinaryPacketFields packet;
      packet.AllocateCompressedMessagePacket("frame", 5, 0, 1, 0);
      (void)monitors.SendDevicePacketToMonitors(packet, apDevices[iOwn], DF_WATCH_VIDEO);
    }
  };
  std::thread first(fnInputThread, 0);
  std::thread second(fnInputThread, 1);
  first.join();
  second.join();

  // Each peer owes the other's device its introduction, and never its own.
  EXPECT_EQ(peers[0].DevicesToSend(), std::set<int>{6});
  EXPECT_EQ(peers[1].DevicesToSend(), std::set<int>{5});
  monitors.LoseAllMonitors();
  for (CCaptureDeviceChannel* pDevice : apDevices) pDevice->Release();
}

}  // namespace
