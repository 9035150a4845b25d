// Diagnostics asked on a control channel's thread while the media threads
// run and the main thread changes what the reports read: channels started
// and stopped, the modem texts, the status name. Every text stays inside
// its buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/AppAdminControl.h"
#include "app/Gpio.h"
#include "app/ProgParams.h"
#include "app/RevarazCaptureDevice.h"
#include "core/MemBlock.h"
#include "platform/GpioRegisterModel.h"
#include "support/messaging/hub_test_support.h"
#include "support/platform/fresh_unit_root.h"

namespace {

TEST(BoardDiagnosticsThreads, ReportsWhileTheMediaThreadsRunAndTheStateChanges) {
  // No scoped logger: the audio thread's last release (and its log line)
  // may come after the device is gone.
  vrxtest::CFreshUnitRoot root;
  vrxtest::CTestHubInstance hub;
  CProgParams params;
  params.m_iHardwareVersion = 5;
  CAppAdminControl admin;
  CGpio gpio{std::make_unique<CGpioRegisterModel>(CGpioRegisterModel::DefaultModelPath(),
                                                   CGpioRegisterModel::DefaultTracePath())};
  CRevarazCaptureDevice* pDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
  pDevice->AddRef();
  pDevice->SetProgParams(&params);
  pDevice->SetGPIO(&gpio);
  pDevice->SetAdminControl(&admin);
  pDevice->SetLogger(&hub.Logger());
  pDevice->SetMessagingProtocol(hub.Get());
  pDevice->SetConstantAndHardwareConfiguration();
  pDevice->SetDefaultSoftwareConfiguration();
  (void)pDevice->PrepareDevice();
  pDevice->PerformPostLoadingOperations();

  // The types that read shared objects (no external program, no file).
  const int kTypes[] = {3, 5, 6, 7, 8, 9, 10, 13, 14, 21, 23, 28, 30, 31, 32, 33, 34, 35, 36, 38};
  std::atomic<bool> bStop{false};
  std::atomic<int> iBad{0};
  std::atomic<int> iRounds{0};
  std::thread control([&] {
    while (!bStop.load()) {
      for (int iType : kTypes) {
        CMemBlockPtr block;
        const int n = pDevice->GetDiagnosticInformation(iType, block, 2048);
        if (n < 0 || n > 2048) ++iBad;
      }
      ++iRounds;
    }
  });
  for (int i = 0; i < 100 || iRounds.load() < 3; ++i) {
    (void)pDevice->StartStreamingVideo(0);
    (void)pDevice->StartStreamingAudio(0);
    const std::string sModel = "model " + std::to_string(i);
    pDevice->SetModemModel(sModel.c_str(), static_cast<int>(sModel.size()));
    pDevice->ChangeRecords([i](SBehaviourRecords& r) { r.m_Status.m_wsName = L"unit " + std::to_wstring(i); });
    (void)pDevice->StopStreamingAudio(0);
    (void)pDevice->StopStreamingVideo(0);
  }
  bStop = true;
  control.join();
  EXPECT_EQ(iBad.load(), 0);
  pDevice->Terminate();
  pDevice->Release();
}

}  // namespace
