// A local monitor's hub given and given up on one thread while another sends
// commands through the monitor (as a proxy's polling thread does while the
// unit lets go of its extensions): each send uses a hub still referenced,
// never one the release has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/Sticky.h"
#include "support/messaging/hub_test_support.h"

namespace {

std::atomic<int> g_iHubsAlive{0};

// A hub that ends with its last reference and takes every command.
class CCountingHub : public IMessagingHub {
 public:
  CCountingHub() { g_iHubsAlive.fetch_add(1); }
  ~CCountingHub() override { g_iHubsAlive.fetch_sub(1); }
  bool GetLastDeviceStatus(int, CCaptureDeviceStatus&) override { return false; }
  bool GetLastDeviceName(int, std::wstring&) override { return false; }
  bool GetLastDeviceGeoFences(int, SGeoFences&) override { return false; }
  bool GetLastDeviceZoneName(int, int, std::wstring&) override { return false; }
  bool GetLastDeviceConfig(int, CCaptureDeviceConfiguration&) override { return false; }
  IScheduler* GetLocalStorageScheduler() override { return nullptr; }
  bool SendCommandToDevice(SCaptureDeviceCommand&, bool) override { return true; }
};

}  // namespace

TEST(MonitorBehaviorThreads, SendsWhileTheHubIsGivenAndGivenUp) {
  CStickyPtr<vrxtest::CTestMonitor> pMonitor(new AutoDeleteThreadObjectImpl<vrxtest::CTestMonitor>());
  constexpr int ROUNDS = 3000;
  std::atomic<bool> bStop{false};
  std::atomic<int> iDelivered{0};
  std::thread sender([&] {
    while (!bStop.load()) {
      SCaptureDeviceCommand command;
      command.m_eType = SCaptureDeviceCommand::CMD_SET_BIT_RATE;
      command.m_iDeviceID = 5;
      if (pMonitor->Send(command)) iDelivered.fetch_add(1);
    }
  });
  // The rounds go on until the sender has met held hubs often enough (a
  // loaded machine may start it late), for at most a minute.
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < ROUNDS || (iDelivered.load() < 100 && std::chrono::steady_clock::now() < tEnd); ++i) {
    // The monitor holds the hub's only reference once it is given: giving
    // it up ends the hub.
    CCountingHub* pHub = new AutoDeleteThreadObjectImpl<CCountingHub>();
    pHub->AddRef();
    pMonitor->SetMessagingProtocol(pHub);
    pHub->Release();
    if (i % 3 == 0) std::this_thread::yield();
    if (i % 2 == 0) pMonitor->ReleaseResources();
    else pMonitor->SetMessagingProtocol(nullptr);
  }
  bStop.store(true);
  sender.join();
  EXPECT_EQ(g_iHubsAlive.load(), 0) << "every hub ended once given up";
  SCaptureDeviceCommand command;
  EXPECT_FALSE(pMonitor->Send(command)) << "no hub is held after the last release";
  // The sender ran while hubs were held (a check that it took part).
  EXPECT_GE(iDelivered.load(), 100);
}
