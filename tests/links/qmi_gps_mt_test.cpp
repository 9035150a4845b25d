// The QMI manager's NMEA hand-over between threads: the model streams a
// recorded log as PDS reports, the manager's thread gathers them, the
// sending scheduler's own thread (the unit's "Remote Media Broadcast")
// parses them, and a third thread switches GPS off and on meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/Scheduler.h"
#include "records/ConnectionParameters.h"
#include "support/core/recording_xml_logger.h"
#include "support/links/gps_board.h"
#include "support/links/qmi_rig.h"

namespace {

using vrxtest::CRigQMIManager;

const std::string kDriveLog = std::string(VRX_SOURCE_DIR) + "/tests/data/links/qmi_drive.nmea";

TEST(QMIGPSMT, TheIntakeAndTheParserHandTheBufferOverWhileGPSIsSwitched) {
  vrxtest::CHandClock clock;
  vrxtest::CGPSBoard board;
  vrxtest::CRecordingXMLLogger logger{IBaseLogger::Status};
  board.SetLogger(&logger);
  board.ChangeRecords([](SBehaviourRecords& r) { r.m_Config.m_bGPSEnable = true; });
  SApplicationConnectionParams params;
  vrxtest::CQMIRig rig;
  vrxtest::CRecordingQMIInterface modem(rig.m_pDriver);
  IScheduler* pSending = new AutoDeleteThreadObjectImpl<CScheduler>();
  pSending->AddRef();
  auto* pManager = new AutoDeleteThreadObjectImpl<CRigQMIManager>(&clock);
  pManager->AddRef();
  pManager->SetCaptureDevice(&board);
  pManager->SetConnectionParams(&params);
  pManager->SetSendingScheduler(pSending);
  pManager->m_fnTerminate = [&] { board.Terminate(); };
  ASSERT_TRUE(rig.Start());
  pManager->SetModemInterface(&modem);
  rig.m_pDriver->SetConnectionManagement(pManager);

  // The sending scheduler's thread.
  std::atomic<bool> bStop{false};
  std::thread sending([&] {
    while (!bStop.load()) {
      (void)pSending->Poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Streams and switches once GPS runs; the manager ends when both are done
  // and a fix came after the last switch.
  constexpr int kStreams = 4;
  std::atomic<bool> bSwitched{false};
  std::thread switcher;
  int iStreams = 0;
  size_t uFixesAtSwitchEnd = 0;
  const long long llGiveUp = clock.GetMonotonicMicroseconds() + 1200LL * 1000 * 1000;
  pManager->m_fnDone = [&](CRigQMIManager& m) {
    if (m.IsGPSEnabled() && iStreams < kStreams && (iStreams == 0 || board.Positions().size() >= static_cast<size_t>(iStreams))) {
      if (rig.m_Sim.Command("nmea pds " + kDriveLog + " 20")) ++iStreams;
    }
    if (iStreams == 1 && !switcher.joinable())
      switcher = std::thread([&] {
        for (int i = 0; i < 20; ++i) pManager->EnableGPS(i % 2 == 1);
        bSwitched.store(true);
      });
    if (bSwitched.load() && uFixesAtSwitchEnd == 0) uFixesAtSwitchEnd = board.Positions().size() + 1;
    const bool bDone = iStreams == kStreams && uFixesAtSwitchEnd &&
                       board.Positions().size() >= std::max<size_t>(uFixesAtSwitchEnd, 8);
    return bDone || clock.GetMonotonicMicroseconds() > llGiveUp;
  };
  pManager->Manage();
  rig.m_Sim.Stop();
  if (switcher.joinable()) switcher.join();
  bStop.store(true);
  sending.join();

  EXPECT_FALSE(pManager->IsNMEAParsePending());
  const auto vPositions = board.Positions();
  EXPECT_GE(vPositions.size(), 8u);
  // Every fix is one of the log's (a sentence cut or overwritten while the
  // parser read it would not be).
  for (const auto& p : vPositions) {
    EXPECT_NEAR(51.4778, p.first, 0.001);
    EXPECT_NEAR(0.0, p.second, 0.002);
  }
  EXPECT_TRUE(pManager->IsGPSEnabled());

  pManager->SetModemInterface(nullptr);
  rig.m_pDriver->ReleaseAllResources();
  pManager->Release();
  board.SetLogger(nullptr);
  (void)pSending->AbortAll();
  pSending->Release();
}

}  // namespace
