// The data call's threads: EnableModem from another thread while the modem
// thread checks the PPP daemon, whose tracker thread sees the daemon end.
// ThreadSanitizer watches the manager's flags, its scheduler pointer and
// the tracker's process id.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/UnitPaths.h"
#include "links/modems/ModemConnectionManagement.h"
#include "links/netconfig/NetworkLaunchers.h"
#include "records/ConnectionParameters.h"
#include "support/device/test_board.h"
#include "support/links/scripted_port.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// A port provider whose daemon is a real tracked program.
class CTrackedPPPPorts : public IModemInterfacesManager {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  EModemDeviceType GetModemDeviceType() override { return MDT_2C7C_0125; }
  bool HasATInterface() override { return false; }
  IConnection* GetATConnection() override { return nullptr; }
  bool HasDataInterface() override { return false; }
  IConnection* GetDataConnection() override { return nullptr; }
  bool HasNMEAInterface() override { return false; }
  IConnection* GetNMEAConnection() override { return nullptr; }
  bool IsValid() override { return true; }
  bool StartPPP(const SApplicationConnectionParams&) override { return m_PPP.LaunchDaemon("/dev/null"); }
  void StopPPP() override { (void)m_PPP.Terminate(true); }
  bool IsPPPOK() override { return m_PPP.GetProcessID() > 0; }
  bool Reset() override { return true; }
  CPPP m_PPP;
};

TEST(ModemDataCallMT, EnableModemRacesCheckPPPAndTheDaemonsEnd) {
  // The daemon: a program under the root that ends by itself soon.
  const std::string sProgram = mu::UnitPath(std::string(CPPP::kProgram));
  vrxtest::MakeParentFolders(sProgram);
  ASSERT_TRUE(vrxtest::WriteFile(sProgram, "#!/bin/sh\nsleep 0.05\n"));
  ASSERT_EQ(0, chmod(sProgram.c_str(), 0755));
  vrxtest::Recorder().SetRunProgramsForReal(true);

  CTrackedPPPPorts ports;
  SApplicationConnectionParams params;
  auto* pManager = new AutoDeleteThreadObjectImpl<CModemConnectionManagement>();
  pManager->AddRef();
  pManager->SetConnectionParams(&params);
  pManager->SetModemInterfaces(&ports);

  for (int iRound = 0; iRound < 5; ++iRound) {
    ASSERT_TRUE(ports.StartPPP(params));
    std::atomic<bool> bStop{false};
    std::thread other([&] {
      bool b = false;
      while (!bStop.load()) pManager->EnableModem(b = !b);
      pManager->EnableModem(true);
    });
    // The modem thread: checks until the daemon has ended with the modem
    // enabled.
    bool bEnded = false;
    ASSERT_TRUE(vrxtest::WaitUntil([&] {
      if (!pManager->CheckPPP()) bEnded = true;
      return bEnded;
    }));
    bStop.store(true);
    other.join();
    EXPECT_FALSE(pManager->IsPPPLaunched());
    EXPECT_FALSE(pManager->IsModemConfigured());
    EXPECT_TRUE(ports.m_PPP.WaitForProcess(10000));
  }
  pManager->ReleaseResources();
  pManager->Release();
  vrxtest::Recorder().SetRunProgramsForReal(false);
}

// The SIM's operator rewrites the shared connection parameters on the modem
// thread while another thread reads them under the device's lock, as the
// PPP delegate and the SMS commands do.
TEST(ModemDataCallMT, TheSIMsOperatorRewritesTheParametersUnderTheDevicesLock) {
  vrxtest::CTestBoard board;
  SApplicationConnectionParams params;
  params.m_eModemConfigMethod = MCM_AUTOMATIC;
  board.SetConnectionParams(&params);
  auto* pManager = vrxtest::MakeManager<vrxtest::CWaitCountingManager>(nullptr, &board, &params, nullptr);
  vrxtest::CScriptedPort port;
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    port.m_dqBlocks.push_back("\r\n99999" + std::to_string(1000000000 + i) + "\r\n\r\nOK\r\n");
    port.m_dqBlocks.push_back("\r\nOK\r\n");
  }
  std::atomic<bool> bStop{false};
  size_t uReads = 0;
  std::thread reader([&] {
    while (!bStop.load()) {
      std::wstring wsAPN;
      board.RunWithConnectionParamsLocked([&] { wsAPN = params.m_wsAccessPointName + params.m_wsUserName; });
      uReads += wsAPN.size() > 0 ? 1 : 0;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // The rewrite leaves the APN of an unknown SIM.
    board.RunWithConnectionParamsLocked([&] { params.m_wsAccessPointName = L"x"; });
    EXPECT_TRUE(pManager->SetModemParameters(&port));
  }
  bStop.store(true);
  reader.join();
  EXPECT_EQ(std::string("AT+CGDCONT=1,\"IP\",\"internet\"\r"), port.m_vSent.back());
  vrxtest::DropManager(pManager);
  board.SetConnectionParams(nullptr);
}

}  // namespace
