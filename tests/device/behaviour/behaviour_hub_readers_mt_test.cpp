// The hub reads this unit's records while the behaviour changes them: the
// hub's input threads introduce the device, answer record queries and list
// it, and the modem and GPS threads rewrite its status, rules, status
// extension and geo-fences at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/device/test_board.h"

namespace {

using vrxtest::CTestBoardHub;

constexpr int kDevice = 7;
constexpr int kRounds = 300;

TEST(BehaviourHubReaders, HubReadersAndBehaviourWritersShareTheRecords) {
  CTestBoardHub rig(kDevice);
  rig.Hub()->GetAccessPermissionTables()->SetAllowUnlistedUsers(true);
  rig.Board().PrepareDevice();

  std::atomic<bool> bWriting{true};
  std::atomic<int> iMismatches{0};
  // A modem thread and a GPS thread: every name, fence list and limit
  // grows its own buffer, so a reader racing with them reads freed text.
  std::thread modem([&] {
    for (int i = 0; i < kRounds; ++i) {
      rig.Board().ChangeRecords([i](SBehaviourRecords& records) {
        records.m_Status.m_wsName = L"Unit seven, round " + std::to_wstring(i) +
                                    std::wstring(static_cast<size_t>(i % 40), L'x');
        records.m_Status.m_vGeneralControlValues.assign(static_cast<size_t>(i % 5), L"v");
        bool bChanged = false;
        (void)records.m_Extension.SetDynamicTemperatureReading(
            -1, L"Board" + std::to_wstring(i % 6), i, bChanged);
      });
    }
  });
  std::thread gps([&] {
    for (int i = 0; i < kRounds; ++i) {
      rig.Board().ChangeRecords([i](SBehaviourRecords& records) {
        records.m_Fences.m_vFences.resize(static_cast<size_t>(i % 4));
        for (SGeoFence& fence : records.m_Fences.m_vFences)
          fence.m_wsName = std::wstring(static_cast<size_t>(i % 20 + 1), L'f');
        records.m_Rules.SetMaxTemperature(L"Core" + std::to_wstring(i % 3), i % 90, true);
      });
    }
    bWriting.store(false);
  });
  // Input threads: introductions, record queries and the devices table.
  std::vector<std::thread> vReaders;
  for (int r = 0; r < 2; ++r) {
    vReaders.emplace_back([&] {
      while (bWriting.load()) {
        CStringsVector vTexts;
        (void)rig.Hub()->BuildDeviceConnectionMessagesForMonitor(kDevice, &vTexts, nullptr);
        CCaptureDeviceStatus status;
        if (rig.Hub()->GetLastDeviceStatus(kDevice, status) && status.m_iDeviceID != kDevice)
          iMismatches.fetch_add(1);
        CCaptureDeviceRules rules;
        (void)rig.Hub()->GetDeviceRules(kDevice, rules);
        CCaptureDeviceStatusExtension extension;
        (void)rig.Hub()->GetDeviceStatusExtension(kDevice, extension);
        SGeoFences fences;
        (void)rig.Hub()->GetLastDeviceGeoFences(kDevice, fences);
        SConnectedDeviceEntry rows[2];
        if (rig.Hub()->GetCaptureDeviceHandlers().GetDevices(rows, 2) != 1 ||
            rows[0].m_iDeviceID != kDevice)
          iMismatches.fetch_add(1);
        SDevicesSummaryMessage summary;
        rig.Hub()->GetCaptureDeviceHandlers().AddDevicesSummary(
            summary, nullptr, rig.Hub()->GetAccessPermissionTables());
      }
    });
  }
  modem.join();
  gps.join();
  for (std::thread& reader : vReaders) reader.join();

  EXPECT_EQ(0, iMismatches.load());
  CCaptureDeviceStatus status;
  ASSERT_TRUE(rig.Hub()->GetLastDeviceStatus(kDevice, status));
  EXPECT_EQ(0u, status.m_wsName.find(L"Unit seven, round " + std::to_wstring(kRounds - 1)));
  SGeoFences fences;
  ASSERT_TRUE(rig.Hub()->GetLastDeviceGeoFences(kDevice, fences));
  EXPECT_EQ(static_cast<size_t>((kRounds - 1) % 4), fences.m_vFences.size());
}

}  // namespace
