// The manager's hand-overs of signal strength and technology while the
// sending scheduler's thread runs them, and EnableModem from several
// threads: no data race on the pending values, no job reference lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/Scheduler.h"
#include "links/modems/ModemConnectionManagement.h"
#include "support/core/recording_xml_logger.h"
#include "support/device/test_board.h"

namespace {

TEST(ModemHandOverMT, HandOversRaceTheSendingThread) {
  vrxtest::CTestBoard board;
  vrxtest::CRecordingXMLLogger logger{IBaseLogger::Status};
  board.SetLogger(&logger);
  IScheduler* pSending = new AutoDeleteThreadObjectImpl<CScheduler>();
  pSending->AddRef();
  auto* pManager = new AutoDeleteThreadObjectImpl<CModemConnectionManagement>();
  pManager->AddRef();
  pManager->SetCaptureDevice(&board);
  pManager->SetSendingScheduler(pSending);

  std::atomic<bool> bStop{false};
  // Signalled after the stop flag: a job scheduled to wake the thread may be
  // run inside a Wait that then waits on with nothing left to run.
  CWinEvent evWake;
  std::thread sending([&] {
    while (!bStop.load()) pSending->Wait(evWake);
  });
  // The modem thread: a new value whenever no hand-over is pending.
  int iHandedOver = 0;
  for (int i = 0; i < 20000 && iHandedOver < 300; ++i) {
    if (pManager->CanSetSignalStrength()) {
      pManager->SetSignalStrength(i % 256);
      ++iHandedOver;
    }
    pManager->SetConnectionTechnology(i % 2 ? "LTE" : "HSPA");
    std::this_thread::yield();
  }
  // EnableModem before Manage only stores the wish, from any thread.
  std::vector<std::thread> vEnablers;
  for (int t = 0; t < 3; ++t)
    vEnablers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) pManager->EnableModem((i + t) % 2 == 0);
    });
  for (auto& th : vEnablers) th.join();
  while (!pManager->CanSetSignalStrength() || !pManager->CanSetConnectionTechnology()) std::this_thread::yield();
  bStop.store(true);
  (void)evWake.Signal();
  sending.join();
  EXPECT_GT(iHandedOver, 1);
  EXPECT_FALSE(logger.Find("Connection technology: LTE").empty() && logger.Find("Connection technology: HSPA").empty());
  pManager->ReleaseResources();
  EXPECT_EQ(board.RefCount(), 0);  // the device let go of the manager and the manager of the device
  EXPECT_EQ(pManager->Release(), 0);  // no job kept a reference
  board.SetLogger(nullptr);
  pSending->Release();
}

}  // namespace
