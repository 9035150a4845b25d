// A recording the unit asks of itself, in the running unit: on the board of
// hardware version 13 a short press of the action button (driven on the
// GPIO model while the main loop polls it) starts a manual recording of
// video channel 0, which the hub's recorders make on the local-storage
// thread, and a long press stops it. Before, the command ended at the
// device as an unimplemented one and nothing was recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/AppAdminControl.h"
#include "app/HardwareContext.h"
#include "app/MediaUnitMain.h"
#include "app/RevarazApplication.h"
#include "app/RevarazCaptureDevice.h"
#include "core/Scheduler.h"
#include "core/SimulatedMachine.h"
#include "core/UnitPaths.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "platform/GpioRegisterModel.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

void ExitNow(IScheduler*, void* pControl, int, bool&) {
  static_cast<CAppAdminControl*>(pControl)->SetInterest(DAC_INSTALLER, ACI_EXIT_PROGRAM, "test end");
}

bool IsRecordingVideo0(CRevarazApplication& app) {
  int iRecorded = 0, iReasons = 0, iID = -1;
  return app.GetMessagingProtocol()->GetChannelRecordingStatus(app.GetCaptureDevice()->GetDeviceID(), SCT_VIDEO, 0,
                                                               true, iRecorded, iReasons, iID) &&
         iRecorded == 1;
}

TEST(LocalRecording, TheActionButtonStartsAndStopsARecording) {
  const std::string sPort = std::to_string(vrxtest::FreeTcpPort());
  setenv("VRX_MESSAGING_PORT", sPort.c_str(), 1);
  mu::CSimulatedMachine machine(mu::GetUnitRoot());
  bool bStarted = false, bRecording = false, bReasonManual = false, bStopped = false;
  std::function<void(CRevarazApplication&)> Drive;
  SMainHooks hooks;
  std::thread driver;
  hooks.fnStarted = [&](CRevarazApplication& app) {
    bStarted = true;
    // The buttons are polled by the main loop: the presses come from a
    // thread of the test while it runs.
    CRevarazApplication* pApp = &app;
    driver = std::thread([&Drive, pApp] { Drive(*pApp); });
  };
  auto drive = [&](CRevarazApplication& app) {
    CRevarazCaptureDevice* pDevice = app.GetCaptureDevice();
    const int iPin = pDevice->GetHardwareContext() ? pDevice->GetHardwareContext()->GetActionButtonPortIndex() : -1;
    CGpioRegisterModel model(CGpioRegisterModel::DefaultModelPath(), "");
    auto press = [&](std::chrono::milliseconds held) {
      // Released long enough for the 50 ms poll to see it, then held.
      (void)model.DriveInput(iPin, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)model.DriveInput(iPin, 0);
      std::this_thread::sleep_for(held);
      (void)model.DriveInput(iPin, 1);
    };
    if (iPin >= 0) {
      press(std::chrono::milliseconds(300));  // short: record
      bRecording = vrxtest::WaitUntil([&] { return IsRecordingVideo0(app); }, 30);
      int iRecorded = 0, iReasons = 0, iID = -1;
      (void)app.GetMessagingProtocol()->GetChannelRecordingStatus(pDevice->GetDeviceID(), SCT_VIDEO, 0, true,
                                                                  iRecorded, iReasons, iID);
      bReasonManual = (iReasons & 1) != 0;
      press(std::chrono::milliseconds(3300));  // long: stop
      bStopped = vrxtest::WaitUntil([&] { return !IsRecordingVideo0(app); }, 30);
    }
    (void)app.GetScheduler()->Schedule(0, "test end", nullptr, ExitNow, nullptr, app.GetAppAdminControl(), 0);
  };
  Drive = drive;
  char szName[] = "mediaunit";
  char szOption[] = "-nousbroleio";
  char szVersionOption[] = "-hwver";
  char szVersion[] = "13";
  char* argv[] = {szName, szOption, szVersionOption, szVersion, nullptr};
  (void)RunMediaUnit(4, argv, hooks);
  if (driver.joinable()) driver.join();
  mu::SetSystemActions(&vrxtest::Recorder());
  ASSERT_TRUE(bStarted);
  EXPECT_TRUE(bRecording) << "the short press started no recording";
  EXPECT_TRUE(bReasonManual);
  EXPECT_TRUE(bStopped) << "the long press did not stop the recording";
  // The media file and its ".mfd" are written once the recorders have
  // the streams' decoder headers from the streaming map, which the tree
  // does not give them yet: this test checks the recording itself only.
}

}  // namespace
