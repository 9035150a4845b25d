// The board's modem threads with the recording managers: they start from
// the USB list, run their managers (ports opened, PPP started) beside the
// main thread, and end with the device's termination; the device outlives
// every thread that still holds it.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/RevarazCaptureDevice.h"
#include "app/UsbDevicesList.h"
#include "core/UnitPaths.h"
#include "support/app/modem_fakes.h"
#include "support/core/scoped_test_logger.h"
#include "support/platform/fresh_unit_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CFakeModemFactory;

void WriteUnitFile(const std::string& sFixed, const std::string& sText) {
  vrxtest::MakeParentFolders(mu::UnitPath(sFixed));
  ASSERT_TRUE(vrxtest::WriteFile(mu::UnitPath(sFixed), sText));
}

// Two AT modems and a QMI modem, with the AT modems' device nodes.
CUSBDevicesList MakeModemList() {
  for (const char* szName : {"1-1", "1-2"}) {
    WriteUnitFile(std::string("/sys/bus/usb/devices/") + szName + "/idVendor", "1199\n");
    WriteUnitFile(std::string("/sys/bus/usb/devices/") + szName + "/idProduct", "683c\n");
  }
  WriteUnitFile("/sys/bus/usb/devices/2-1/idVendor", "1199\n");
  WriteUnitFile("/sys/bus/usb/devices/2-1/idProduct", "68a2\n");
  for (int i = 0; i < 14; ++i) WriteUnitFile("/dev/ttyUSB" + std::to_string(i), "");
  CUSBDevicesList list;
  EXPECT_TRUE(list.Update());
  return list;
}

// Each AT manager, once it runs, opens its ports and dials.
void UseTheModem(IModemInterfacesManager& modem, SApplicationConnectionParams* pParams) {
  (void)modem.GetATConnection();
  (void)modem.GetDataConnection();
  (void)modem.GetNMEAConnection();
  if (pParams) {
    EXPECT_TRUE(modem.StartPPP(*pParams));
  }
}

// Every manager made so far has entered Manage.
bool AllManaging(CFakeModemFactory& factory, size_t uAT, size_t uQMI) {
  const auto vAT = factory.ATManagers();
  const auto vQMI = factory.QMIManagers();
  if (vAT.size() != uAT || vQMI.size() != uQMI) return false;
  for (auto* p : vAT)
    if (!p->m_Log.Has("Manage()")) return false;
  for (auto* p : vQMI)
    if (!p->m_Log.Has("Manage()")) return false;
  return true;
}

class CFreedTrace : public IBoardObjectsTrace {
 public:
  void Made(const char*) override {}
  void Freed(const char* sz) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vFreed.push_back(sz);
  }
  bool WasFreed(const std::string& s) {
    std::lock_guard<std::mutex> lock(m_mtx);
    for (const std::string& f : m_vFreed)
      if (f == s) return true;
    return false;
  }

 private:
  std::mutex m_mtx;
  std::vector<std::string> m_vFreed;
};

TEST(RevarazModemThreads, StartRunAndEndWithTheDevice) {
  vrxtest::CFreshUnitRoot root;
  CFakeModemFactory factory;
  factory.m_fnScript = &UseTheModem;
  SApplicationConnectionParams params;
  params.m_wsUserName = L"ops";
  params.m_ePPPAuthType = PPP_AUTH_CHAP;
  auto* pDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
  pDevice->AddRef();
  pDevice->SetConnectionParams(&params);
  pDevice->SetModemManagersFactory(&factory);
  const CUSBDevicesList list = MakeModemList();

  EXPECT_EQ(pDevice->Modems().StartModemCommandThreads(list), 2);
  EXPECT_EQ(pDevice->Modems().StartQMIModemThreads(list), 1);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return AllManaging(factory, 2, 1); }));
  EXPECT_EQ(pDevice->GetModemThreadsRunning(), 3);
  EXPECT_FALSE(pDevice->WaitForModemThreadsToEnd(0));

  pDevice->Terminate();
  ASSERT_TRUE(pDevice->WaitForModemThreadsToEnd(30000));
  EXPECT_EQ(pDevice->GetModemThreadsRunning(), 0);
  for (auto* p : factory.ATManagers()) {
    const auto vLines = p->m_Log.Lines();
    ASSERT_GE(vLines.size(), 2u);
    EXPECT_EQ(vLines[vLines.size() - 2], "Manage() ended");
    EXPECT_EQ(vLines.back(), "ReleaseResources()");
  }
  for (auto* p : factory.Drivers()) EXPECT_EQ(p->m_Log.Lines().back(), "ReleaseAllResources()");
  EXPECT_EQ(factory.Ports().size(), 6u);
  // Both daemons were launched and their objects freed with the delegates.
  int iLaunched = 0;
  int iFreed = 0;
  for (const std::string& s : factory.m_pPPPLog->Lines()) {
    iLaunched += s.compare(0, 12, "LaunchDaemon") == 0;
    iFreed += s == "~PPP";
  }
  EXPECT_EQ(iLaunched, 2);
  EXPECT_EQ(iFreed, 2);
  pDevice->Release();
}

TEST(RevarazModemThreads, TheLastThreadFreesADeviceReleasedWhileTheyRan) {
  vrxtest::CFreshUnitRoot root;
  CFreedTrace trace;
  CFakeModemFactory factory;
  factory.m_fnScript = &UseTheModem;
  {
    auto* pDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>(&trace);
    pDevice->AddRef();
    pDevice->SetModemManagersFactory(&factory);
    const CUSBDevicesList list = MakeModemList();
    EXPECT_EQ(pDevice->Modems().StartModemCommandThreads(list), 2);
    EXPECT_EQ(pDevice->Modems().StartQMIModemThreads(list), 1);
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return AllManaging(factory, 2, 1); }));
    pDevice->Terminate();
    // The application lets go at once: the threads still hold the device.
    pDevice->Release();
  }
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return trace.WasFreed("hardware context"); }));
  for (auto* p : factory.ATManagers()) EXPECT_TRUE(p->m_Log.Has("ReleaseResources()"));
  for (auto* p : factory.QMIManagers()) EXPECT_TRUE(p->m_Log.Has("SetModemInterface(null)"));
}

TEST(RevarazModemThreads, WithoutManagersEachThreadLogsAndEndsAtOnce) {
  vrxtest::CFreshUnitRoot root;
  vrxtest::CScopedTestLogger logger;
  auto* pDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
  pDevice->AddRef();
  const CUSBDevicesList list = MakeModemList();
  // Without a factory each thread logs, gives back its delegate and the
  // device at once, and is counted out, many of them side by side.
  for (int iRound = 0; iRound < 20; ++iRound) {
    EXPECT_EQ(pDevice->Modems().StartModemCommandThreads(list), 2);
    EXPECT_EQ(pDevice->Modems().StartQMIModemThreads(list), 1);
  }
  ASSERT_TRUE(pDevice->WaitForModemThreadsToEnd(30000));
  EXPECT_EQ(logger.Count(IBaseLogger::Warning, "No modem manager for modem type 1 in this build."), 40);
  EXPECT_EQ(logger.Count(IBaseLogger::Warning, "No QMI manager for modem type 3 in this build."), 20);
  pDevice->Release();
}

}  // namespace
