// The permission tables under the hub's threads: a device's texts go out
// to the monitors whose users hold the level for it, checked on the
// sending threads, while another connection grants and refuses a user's
// access to the device and the administration opens and closes the tables.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "messaging/hub/CaptureDeviceChannelsMap.h"
#include "messaging/hub/MonitorChannelsMap.h"
#include "support/messaging/channel_test_support.h"

namespace {

using vrxtest::SPeer;

constexpr int kDevice = 5;
constexpr int kRounds = 300;

TEST(AccessTablesThreads, TextsFollowTheLevelsWhileAccessIsGrantedAndRefused) {
  SPeer tara(true, "10.0.0.1"), sam(true, "10.0.0.2");
  CAccessPermissionTables tables;
  tables.SetDefaultDeviceAccessLevel(DAL_FORBIDDEN);
  tables.Change([](CAccessPermissionTables::STables& lists) {
    lists.m_vUserDeviceAccessPermissionsTable.push_back({L"sam", kDevice, DAL_PASSIVE});
  });
  CMonitorChannelsMap monitors(&tables);
  CCaptureDeviceChannel* pDevice = vrxtest::NewDeviceChannel(kDevice, L"Van");
  CMonitorChannel* pTara = vrxtest::NewMonitorChannel(tara.Get(), L"tara");
  CMonitorChannel* pSam = vrxtest::NewMonitorChannel(sam.Get(), L"sam");
  for (CMonitorChannel* pMonitor : {pTara, pSam}) (void)monitors.AcceptNewMonitorChannel(pMonitor);
  tara.MarkIntroduced(kDevice);
  sam.MarkIntroduced(kDevice);
  const std::string sText = vrxtest::Message("<vrx:MonitorCommand vrx:Type=\"2\"/>");

  std::atomic<bool> bChanging{true};
  std::vector<std::thread> vThreads;
  // "Allow User Device Access" from two connections: tara granted and
  // refused, sam lowered and raised again.
  for (int t = 0; t < 2; ++t) {
    vThreads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 2 == 0) {
          (void)tables.RaiseUserDeviceAccess(L"tara", kDevice, DAL_ACTIVE);
          (void)tables.LowerUserDeviceAccess(L"sam", kDevice, DAL_AWARE, DAL_SEARCHABLE);
        } else {
          (void)tables.RemoveUserDeviceAccess(L"tara", kDevice);
          (void)tables.RaiseUserDeviceAccess(L"sam", kDevice, DAL_PASSIVE);
        }
      }
    });
  }
  // The administration opens and closes the tables to unlisted users.
  vThreads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      tables.SetAllowUnlistedUsers(i % 2 == 0);
      tables.SetDefaultDeviceAccessLevel(i % 2 == 0 ? DAL_AWARE : DAL_FORBIDDEN);
    }
    tables.SetDefaultDeviceAccessLevel(DAL_FORBIDDEN);
  });
  // The sending threads check each monitor's level for the device.
  std::atomic<int> iSent{0};
  for (int t = 0; t < 2; ++t) {
    vThreads.emplace_back([&] {
      while (bChanging.load()) {
        iSent += monitors.SendMessageToMonitors(sText.data(), static_cast<int>(sText.size()), pDevice, 0);
        (void)pTara->GetDeviceAccessLevel(kDevice, tables);
        (void)pSam->IsDeviceAccessLevelSufficient(kDevice, tables, DAL_AWARE);
      }
    });
  }
  for (size_t i = 0; i < 3; ++i) vThreads[i].join();
  bChanging.store(false);
  for (size_t i = 3; i < vThreads.size(); ++i) vThreads[i].join();

  // Settled: one grant for tara and sam back at Passive, each in one entry.
  (void)tables.RaiseUserDeviceAccess(L"tara", kDevice, DAL_ACTIVE);
  (void)tables.RaiseUserDeviceAccess(L"sam", kDevice, DAL_PASSIVE);
  const CAccessPermissionTables::STables copy = tables.Copy();
  EXPECT_EQ(copy.m_vUserDeviceAccessPermissionsTable.size(), 2u);
  EXPECT_EQ(pTara->GetDeviceAccessLevel(kDevice, tables), DAL_ACTIVE);
  EXPECT_EQ(pSam->GetDeviceAccessLevel(kDevice, tables), DAL_PASSIVE);
  EXPECT_TRUE(tables.LowerUserDeviceAccess(L"sam", kDevice, DAL_AWARE, DAL_SEARCHABLE));
  const size_t nTara = tara.Sent().size();
  const size_t nSam = sam.Sent().size();
  EXPECT_EQ(1, monitors.SendMessageToMonitors(sText.data(), static_cast<int>(sText.size()), pDevice, 0));
  EXPECT_GT(tara.Sent().size(), nTara);
  EXPECT_EQ(sam.Sent().size(), nSam);

  monitors.LoseAllMonitors();
  pTara->Release();
  pSam->Release();
  pDevice->Release();
}

}  // namespace
