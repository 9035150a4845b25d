// The Wi-Fi maintenance's thread against Restart, ResourcesReport and
// Terminate from other threads, and the OpenVPN launcher's Start against a
// resolver's answer on another thread: for ThreadSanitizer, over a fake
// wireless seam and a fake interface configuration, the interface list
// whose updating each disconnect suspends.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/UnitPaths.h"
#include "links/vpn/LaunchOpenVPN.h"
#include "links/wifi/WifiMaintenance.h"
#include "support/core/scoped_test_logger.h"
#include "support/links/wireless_fake.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "transport/NetworkInterfaces.h"

namespace {

class CFakeInterfaceConfig : public IWifiInterfaceConfig {
 public:
  bool Enable(const std::string&) override { return true; }
  bool Configure(const std::string&, const SLocalNetworkConfig&, std::unique_ptr<CDHCP>&) override { return true; }
  void Deconfigure(const std::string&, const std::string&) override { ++m_iDeconfigured; }
  bool GetAddress(const std::string&, std::string& sAddress, int&) override {
    sAddress = "10.0.0.9";
    return true;
  }
  std::atomic<int> m_iDeconfigured{0};
};

TEST(WifiMaintenanceThreads, RestartAndTerminateAgainstTheThread) {
  vrxtest::CScopedTestLogger log(IBaseLogger::Error);
  const std::string sList = mu::UnitPath(std::string("/proc/net/wireless"));
  vrxtest::MakeParentFolders(sList);
  ASSERT_TRUE(vrxtest::WriteFile(sList, "h1\nh2\n  wlanx: 0\n"));
  const std::vector<unsigned char> vScan = vrxtest::CScanBuffer().Station(1).Name("lab").Freq(6, 0)
                                               .Encode(IW_ENCODE_DISABLED).Bytes();
  vrxtest::CFakeWirelessAccess fake([&](unsigned long ulRequest, void* p) -> int {
    if (ulRequest == SIOCGIWSCAN) return vrxtest::AnswerScan(p, vScan);
    if (ulRequest == SIOCGIWSTATS) return vrxtest::AnswerStatistics(p, 30);
    return 0;
  });
  SApplicationConnectionParams params;
  params.m_bWiFiEnabled = true;
  params.m_eWiFiAccessPointRole = APR_CLIENT;
  params.m_wsWiFiNetworkName = L"lab";
  params.m_WiFiLocalNetwork.m_eAddressConfigMethod = NACM_MANUAL;
  for (int iRound = 0; iRound < 3; ++iRound) {
    CFakeInterfaceConfig config;
    CNetworkInterfacesVector list(nullptr);
    std::atomic<int> iRestarts{0};
    {
      CWifiMaintenance wifi;
      wifi.SetInterfaceConfig(&config);
      wifi.SetNetworkInterfaces(&list);
      wifi.SetTimings({1, 0, 0, 1});
      ASSERT_TRUE(wifi.Start(params));
      ASSERT_TRUE(vrxtest::WaitUntil([&] { return wifi.IsConnected(); }));
      std::atomic<bool> bStop{false};
      std::vector<std::thread> vThreads;
      for (int i = 0; i < 2; ++i)
        vThreads.emplace_back([&] {
          while (!bStop) {
            if (wifi.Restart()) ++iRestarts;
            char sz[512];
            (void)wifi.ResourcesReport(sz, sizeof sz);
            (void)wifi.GetIPAddress();
          }
        });
      ASSERT_TRUE(vrxtest::WaitUntil([&] { return iRestarts >= 5; }));
      // Terminate while the others still call in; the destructor joins.
      (void)wifi.Terminate();
      bStop = true;
      for (std::thread& t : vThreads) t.join();
    }
    // A restart that meets a disconnect under way on another thread does no second one.
    EXPECT_GE(config.m_iDeconfigured.load(), 1);
    EXPECT_LE(config.m_iDeconfigured.load(), iRestarts.load());
    // Each disconnect put the list's updating back as it found it.
    EXPECT_TRUE(list.EnableUpdate(true));
  }
}

TEST(OpenVPNLauncherThreads, ResolverAnswerAgainstStart) {
  vrxtest::CScopedTestLogger log(IBaseLogger::Error);
  vrxtest::Recorder().Clear();
  SVirtualNetworkParams params;
  params.m_wstrServerAddress = L"10.9.0.1";
  params.m_bRoutingNetwork = true;
  CLaunchOpenVPN launcher(nullptr);
  std::atomic<bool> bStop{false};
  std::thread answers([&] {
    while (!bStop) launcher.HandleRemoteAddressResolved("10.9.0.3");
  });
  for (int i = 0; i < 200; ++i) (void)launcher.Start(params, L"eth0", "192.168.0.7");
  bStop = true;
  answers.join();
  const std::string sRemote = launcher.GetRemoteAddress();
  EXPECT_TRUE(sRemote == "10.9.0.1" || sRemote == "10.9.0.3") << sRemote;
  vrxtest::Recorder().Clear();
}

}  // namespace
