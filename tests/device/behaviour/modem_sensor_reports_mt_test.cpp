// Modem managers report on their own threads while the main thread reads
// the records and switches the modems: the texts, the thermometers and the
// address are shared under the behaviour lock, and an address reported by
// two managers at once still sends one SMS.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/device/test_board.h"

namespace {

using vrxtest::CBehaviourMonitor;
using vrxtest::CSMSBoard;
using vrxtest::CTestHubInstance;
using vrxtest::CTestModem;

constexpr int kDevice = 7;

TEST(ModemSensorReportsThreads, ManagersReportBesideTheMainThread) {
  CSMSBoard board;
  CTestHubInstance hub;
  board.ChangeRecords([](SBehaviourRecords& r) {
    r.m_Config.m_iDeviceID = kDevice;
    r.m_Rules.m_SMSRules.m_bSendOnTemperatureEvent = true;
  });
  board.SetMessagingProtocol(hub.Get());
  hub->RegisterCaptureDeviceHandler(&board);
  CStickyPtr<CBehaviourMonitor> pMonitor(new AutoDeleteThreadObjectImpl<CBehaviourMonitor>());
  hub->RegisterMonitorHandler(pMonitor.Get());
  board.PrepareDevice();
  board.SetMaxTemperature(L"modem0", 50);
  board.SetMaxTemperature(L"modem1", 50);

  constexpr int kManagers = 2;
  constexpr int kRounds = 100;
  SApplicationConnectionParams params;
  params.m_wsConnSMSPhoneNumber = L"123";
  std::vector<CTestModem> modems(kManagers);
  std::vector<std::thread> managers;
  for (int i = 0; i < kManagers; ++i) {
    managers.emplace_back([&, i] {
      const std::wstring wsThermometer = L"modem" + std::to_wstring(i);
      board.RegisterModem(&modems[static_cast<size_t>(i)]);
      for (int iRound = 0; iRound < kRounds; ++iRound) {
        const std::string sRound = std::to_string(iRound);
        board.SetIMEI(sRound.c_str(), static_cast<int>(sRound.size()));
        board.SetModemModel(sRound.c_str(), static_cast<int>(sRound.size()));
        board.SetConnectionProviderName(i ? "one" : "two");
        board.SetConnectionTechnology(iRound % 2 ? "LTE" : "UMTS");
        board.SetModemSignalStrength(iRound % 256);
        board.SetDynamicTemperatureReading(wsThermometer, 30 + iRound % 20);
        // Both managers see the same address: it is stored, and sent, once.
        board.HandleModemConnectionIPAddress("10.0.0.1", params);
      }
      board.ReleaseModem(&modems[static_cast<size_t>(i)]);
    });
  }
  for (int iRound = 0; iRound < kRounds; ++iRound) {
    (void)board.CopyDeviceStatus();
    (void)board.CalculateHeatState();
    wchar_t wsz[128];
    (void)board.WriteTemperaturesText(wsz, 128);
    (void)board.EnableModems(iRound % 2 == 0);
  }
  for (auto& t : managers) t.join();

  const std::vector<std::wstring> expected = {L"queue 123 0 VRX ID=7\nIP=10.0.0.1"};
  EXPECT_EQ(expected, board.SMS());
  for (const auto& modem : modems) EXPECT_EQ(0, modem.RefCount());

  board.Terminate();
  board.SetMessagingProtocol(nullptr);
  hub->ReleaseAllResources();
}

}  // namespace
