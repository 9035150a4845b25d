// The board's address hooks reported from two threads at once (two network
// providers): the cellular side with its VPN and the tunnel side share the
// device's routing state and its collaborators.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/NetworkLinks.h"
#include "app/RevarazCaptureDevice.h"
#include "core/UnitPaths.h"
#include "support/platform/fresh_unit_root.h"
#include "support/test_tools.h"

namespace {

// Keeps only the log names, under its own lock, because starts can come from either thread. It
// runs nothing and returns true, so the device takes each start as done.
class CCountingLauncher : public IExtProcessLauncher {
 public:
  bool RunAndForget(const char* szLogName, const std::vector<std::string>&) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vNames.emplace_back(szLogName);
    return true;
  }
  int Count(const std::string& sName) {
    std::lock_guard<std::mutex> lock(m_mtx);
    int i = 0;
    for (const std::string& s : m_vNames) i += s == sName;
    return i;
  }

 private:
  std::mutex m_mtx;
  std::vector<std::string> m_vNames;
};

// The device serialises its calls of the launcher; it keeps no lock itself.
class CPlainOpenVPN : public ILaunchOpenVPN {
 public:
  // A non-zero m_iPid stands for a running process until Terminate clears it. The counter tells a
  // tunnel that started in each round from one that started once and stayed.
  bool Start(SVirtualNetworkParams*, const wchar_t*, const char* szAddress) override {
    m_sAddress = szAddress;
    m_iPid = 1;
    ++m_iStarts;
    return true;
  }
  void Terminate(bool) override { m_iPid = 0; }
  bool WaitForProcess(int) override { return true; }
  int GetProcessID() const override { return m_iPid; }

  std::string m_sAddress;
  int m_iPid = 0;
  int m_iStarts = 0;
};

TEST(RevarazRoutingThreads, CellularAndTunnelHooksFromTwoThreads) {
  vrxtest::CFreshUnitRoot root;
  vrxtest::MakeParentFolders(mu::UnitPath(std::string("/tmp/any")));
  SApplicationConnectionParams params;
  params.m_bVPNEnabled = true;
  SVirtualNetworkParams vpn;
  vpn.m_wstrVPNType = L"Open VPN";
  CCountingLauncher launcher;
  // Borrowed: the device owns the launcher through the unique_ptr the factory returns. The pointer
  // is read only after the joins and before Release.
  CPlainOpenVPN* pOpenVPN = nullptr;
  auto* pDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
  pDevice->AddRef();
  pDevice->SetConnectionParams(&params);
  pDevice->Routing().SetExtProcessLauncher(&launcher);
  pDevice->Routing().SetVPNParams(&vpn);
  pDevice->Routing().SetOpenVPNFactory([&pOpenVPN]() -> std::unique_ptr<ILaunchOpenVPN> {
    pOpenVPN = new CPlainOpenVPN();
    return std::unique_ptr<ILaunchOpenVPN>(pOpenVPN);
  });

  constexpr int kRounds = 40;
  std::thread cellular([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string sAddress = "10.64.1." + std::to_string(i + 1);
      pDevice->HandleNewNetworkAddress(nullptr, L"ppp0", NIT_Cellular, 1, sAddress.c_str());
      pDevice->HandleNetworkAddressLoss(nullptr, L"ppp0", NIT_Cellular, 1, sAddress.c_str());
    }
  });
  std::thread tunnel([&] {
    // The VPN start address is read between the two hooks while the cellular thread may be setting
    // or clearing it. Its value depends on timing and is dropped.
    for (int i = 0; i < kRounds; ++i) {
      const std::string sAddress = "10.8.0." + std::to_string(i + 1);
      pDevice->HandleNewNetworkAddress(nullptr, L"tun0", NIT_VPN, 1, sAddress.c_str());
      (void)pDevice->Routing().GetVPNStartAddress();
      pDevice->HandleNetworkAddressLoss(nullptr, L"tun0", NIT_VPN, 1, sAddress.c_str());
    }
  });
  // Both threads must have ended before the counts are read, since the OpenVPN fake has no lock.
  cellular.join();
  tunnel.join();

  // Each round makes one start of each set-up script, 40 and 40, and both sides share the removal
  // name, which gives 80.
  EXPECT_EQ(launcher.Count("router_setup"), kRounds);
  EXPECT_EQ(launcher.Count("set routing rules"), kRounds);
  EXPECT_EQ(launcher.Count("del routing rules"), 2 * kRounds);
  ASSERT_NE(pOpenVPN, nullptr);
  EXPECT_EQ(pOpenVPN->m_iStarts, kRounds);
  EXPECT_EQ(pOpenVPN->m_iPid, 0);  // each address went and took the tunnel with it
  EXPECT_EQ(pDevice->Routing().GetVPNStartAddress(), "");
  EXPECT_EQ(pDevice->Routing().GetTunnelAddress(), "");
  pDevice->Release();
}

}  // namespace
