// The device information cache under the threads that use it at once: the
// hub's deliveries, lookups from message and web threads, and removal jobs on
// the storage scheduler's thread; release while jobs are pending.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/FileSystem.h"
#include "core/UnitPaths.h"
#include "messaging/hub/DeviceInformationCache.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

const std::wstring g_wsRoot = L"/etc/velmarix/data/VRX/DevicesMT";

class CSteppedClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow.load(); }
  std::atomic<long long> m_llNow{1000000};
};

// A hub that knows no device and offers its storage scheduler.
class CEmptyHub : public IMessagingHub {
 public:
  bool GetLastDeviceStatus(int, CCaptureDeviceStatus&) override { return false; }
  bool GetLastDeviceName(int, std::wstring&) override { return false; }
  bool GetLastDeviceGeoFences(int, SGeoFences&) override { return false; }
  bool GetLastDeviceZoneName(int, int, std::wstring&) override { return false; }
  bool GetLastDeviceConfig(int, CCaptureDeviceConfiguration&) override { return false; }
  IScheduler* GetLocalStorageScheduler() override { return m_pScheduler; }
  bool SendCommandToDevice(SCaptureDeviceCommand&, bool) override { return false; }
  IScheduler* m_pScheduler = nullptr;
};

CCaptureDeviceStatus Status(int iDeviceID, int iRound) {
  CCaptureDeviceStatus status;
  status.m_iDeviceID = iDeviceID;
  status.m_wsName = L"Unit " + std::to_wstring(iDeviceID) + L" round " + std::to_wstring(iRound);
  return status;
}

}  // namespace

TEST(DeviceInformationCacheMT, DeliveriesLookupsAndRemovalsAtOnce) {
  const std::string sRoot = mu::UnitPath(vrxtest::Narrow(g_wsRoot));
  vrxtest::RemoveTree(sRoot);
  ASSERT_EQ(vrxtest::RunTool({"/bin/mkdir", "-p", sRoot}), 0);
  CSteppedClock clock;
  CScheduler* pScheduler = new AutoDeleteThreadObjectImpl<CScheduler>(&clock);
  pScheduler->AddRef();
  CStaticStickyImpl<CEmptyHub> hub;
  hub.m_pScheduler = pScheduler;
  CCaptureDeviceInformationExchange* pExchange = new AutoDeleteThreadObjectImpl<CCaptureDeviceInformationExchange>();
  pExchange->AddRef();
  pExchange->SetMessagingProtocol(&hub);
  pExchange->SetDevicesRootDir(g_wsRoot);

  constexpr int DEVICES = 12;
  constexpr int ROUNDS = 150;
  std::atomic<bool> bStop{false};
  // The storage thread runs the removal jobs while time moves on in steps.
  std::thread storage([&] {
    while (!bStop.load()) {
      clock.m_llNow.fetch_add(3000000);
      pScheduler->Poll();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> vThreads;
  // The hub's deliveries and disconnections.
  for (int t = 0; t < 2; ++t) {
    vThreads.emplace_back([&, t] {
      for (int r = 0; r < ROUNDS; ++r) {
        for (int d = t; d < DEVICES; d += 2) {
          pExchange->AcceptCaptureDeviceStatus(Status(d, r));
          SGeoFences fences;
          fences.m_vFences.resize(static_cast<size_t>(r % 3));
          pExchange->HandleDeviceGeoFences(d, fences);
          if (r % 5 == 4) pExchange->HandleDeviceDisconnection(d);
        }
      }
    });
  }
  // Lookups from message and web threads, also of devices never seen.
  for (int t = 0; t < 3; ++t) {
    vThreads.emplace_back([&, t] {
      for (int r = 0; r < ROUNDS; ++r) {
        for (int d = 0; d < DEVICES + 3; ++d) {
          CCaptureDeviceStatus status;
          std::wstring wsName;
          SGeoFences fences;
          switch ((r + d + t) % 4) {
            case 0:
              if (pExchange->GetLastDeviceStatus(d, status)) {
                EXPECT_EQ(status.m_iDeviceID, d);
              }
              break;
            case 1:
              pExchange->GetLastDeviceName(d, wsName);
              break;
            case 2:
              pExchange->GetLastDeviceGeoFences(d, fences);
              break;
            default:
              pExchange->GetLastDeviceZoneName(d, 0, wsName);
              break;
          }
        }
      }
    });
  }
  for (std::thread& thread : vThreads) thread.join();

  // Every device's last delivery survives, in memory or in its file.
  for (int d = 0; d < DEVICES; ++d) {
    std::wstring wsName;
    EXPECT_TRUE(pExchange->GetLastDeviceName(d, wsName)) << d;
    EXPECT_EQ(wsName, Status(d, ROUNDS - 1).m_wsName) << d;
  }
  // Devices that never were leave no entry behind.
  EXPECT_LE(pExchange->GetMap().GetCount(), DEVICES);

  // Release while removals are pending and the storage thread still polls:
  // the jobs are cancelled and never reach the released exchange.
  for (int d = 0; d < DEVICES; ++d) pExchange->HandleDeviceDisconnection(d);
  pExchange->Release();
  bStop = true;
  storage.join();
  EXPECT_EQ(pScheduler->CountPresentPendingTasks(), 0);
  for (int d = 0; d < DEVICES; ++d)
    EXPECT_TRUE(mu::FileExists((sRoot + "/" + std::to_string(d) + "/Status.xml").c_str())) << d;
  pScheduler->Release();
  vrxtest::RemoveTree(sRoot);
}
