// A recording the unit asks of itself, in the running unit: on the board of
// hardware version 13 a short press of the action button (driven on the
// GPIO model while the main loop polls it) starts a manual recording of
// video channel 0, which the hub's recorders make on the local-storage
// thread, and a long press stops it. Before, the command ended at the
// device as an unimplemented one and nothing was recorded. A python3
// monitor's "Start Recording" does the same, and with MP4 configured its
// file plays in ffprobe with the capture stand-in's moving pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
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
#include "records/CaptureDeviceCommand.h"
#include "recording/LocalRecordingServices.h"
#include "recording/MediaRecorderConfiguration.h"
#include "support/app/recorded_file_check.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/platform/fresh_unit_root.h"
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

// Runs the unit in this process with the options given: fnBeforeLoop on
// the main thread once start-up is done, fnDrive on a thread of the test
// while the main loop runs, and then the program's end. False when the
// unit did not start.
bool RunUnit(std::vector<std::string> vOptions, const std::function<void(CRevarazApplication&)>& fnBeforeLoop,
             const std::function<void(CRevarazApplication&)>& fnDrive) {
  const std::string sPort = std::to_string(vrxtest::FreeTcpPort());
  setenv("VRX_MESSAGING_PORT", sPort.c_str(), 1);
  mu::CSimulatedMachine machine(mu::GetUnitRoot());
  bool bStarted = false;
  SMainHooks hooks;
  std::thread driver;
  hooks.fnStarted = [&](CRevarazApplication& app) {
    bStarted = true;
    if (fnBeforeLoop) fnBeforeLoop(app);
    CRevarazApplication* pApp = &app;
    driver = std::thread([&fnDrive, pApp] {
      if (fnDrive) fnDrive(*pApp);
      (void)pApp->GetScheduler()->Schedule(0, "test end", nullptr, ExitNow, nullptr, pApp->GetAppAdminControl(), 0);
    });
  };
  vOptions.insert(vOptions.begin(), "mediaunit");
  std::vector<char*> vArgv;
  for (std::string& s : vOptions) vArgv.push_back(&s[0]);
  vArgv.push_back(nullptr);
  (void)RunMediaUnit(static_cast<int>(vOptions.size()), vArgv.data(), hooks);
  if (driver.joinable()) driver.join();
  mu::SetSystemActions(&vrxtest::Recorder());
  return bStarted;
}

TEST(LocalRecording, TheActionButtonStartsAndStopsARecording) {
  // A unit on a new machine: no settings left by another test.
  vrxtest::CFreshUnitRoot root;
  bool bRecording = false, bReasonManual = false, bStopped = false;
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
    if (iPin < 0) return;
    press(std::chrono::milliseconds(300));  // short: record
    bRecording = vrxtest::WaitUntil([&] { return IsRecordingVideo0(app); }, 30);
    int iRecorded = 0, iReasons = 0, iID = -1;
    (void)app.GetMessagingProtocol()->GetChannelRecordingStatus(pDevice->GetDeviceID(), SCT_VIDEO, 0, true,
                                                                iRecorded, iReasons, iID);
    bReasonManual = (iReasons & 1) != 0;
    press(std::chrono::milliseconds(3300));  // long: stop
    bStopped = vrxtest::WaitUntil([&] { return !IsRecordingVideo0(app); }, 30);
  };
  ASSERT_TRUE(RunUnit({"-nousbroleio", "-hwver", "13"}, nullptr, drive));
  EXPECT_TRUE(bRecording) << "the short press started no recording";
  EXPECT_TRUE(bReasonManual);
  EXPECT_TRUE(bStopped) << "the long press did not stop the recording";
}

// The monitor's text of a recording command for video channel 0 of the
// unit's own device (a stop names the recording by its identifier).
std::string RecordingCommand(CRevarazApplication& app, SCaptureDeviceCommand::ECommandType eType, int iIndex) {
  SCaptureDeviceCommand command;
  command.m_eType = eType;
  command.m_iDeviceID = app.GetCaptureDevice()->GetDeviceID();
  command.m_eMachineRole = MR_DEVICE;
  command.m_eMediaType = SCT_VIDEO;
  command.m_iVideoChannel = 0;
  command.m_iAudioChannel = -1;
  command.m_iIndex = iIndex;
  std::string sText;
  if (!app.GetMessagingProtocol()->CreateXMLMessageString(command, sText)) return "";
  return vrxtest::Children(sText);
}

std::vector<std::string> FilesEndingIn(const std::string& sSuffix) {
  std::vector<std::string> vFiles;
  vrxtest::FindFiles(mu::GetUnitRoot(), sSuffix, vFiles);
  return vFiles;
}

TEST(LocalRecording, AMonitorsStartRecordingRecordsAnMp4FileThatPlays) {
  vrxtest::CFreshUnitRoot root;
  const std::vector<std::string> vBefore = FilesEndingIn(".mp4");
  vrxtest::CXmlMonitor monitor, stopper;
  std::vector<std::string> vNew;
  bool bMonitor = false, bRecording = false, bGrown = false, bStopped = false;
  auto setUp = [&](CRevarazApplication& app) {
    // The user the unit's owner would give the hub, and MP4 for video.
    app.GetMessagingProtocol()->GetAccessPermissionTables()->Change([](CAccessPermissionTables::STables& lists) {
      lists.m_vUserPasswordTable.push_back({L"owner", L"ownerpw", L""});
      lists.m_vDefaultUserAccessPermissionsTable.push_back({L"owner", DAL_ACTIVE});
    });
    CMediaRecorderConfiguration* pConfig = app.GetRecordingServices()->GetLocalRecorderConfig();
    pConfig->m_eVideoFileFormat = MFF_MP4;
    pConfig->m_eAudioVideoFileFormat = MFF_MP4;
    bMonitor = monitor.Start(app.GetMessagingProtocol()->GetServerTCPPort(), "owner", "ownerpw",
                             {RecordingCommand(app, SCaptureDeviceCommand::CMD_START_RECORDING, -1),
                              monitor.Wait("end")});
  };
  auto drive = [&](CRevarazApplication& app) {
    if (!bMonitor) return;
    bRecording = vrxtest::WaitUntil([&] { return IsRecordingVideo0(app); }, 60);
    if (!bRecording) return;
    // A few seconds of pictures in the file.
    bGrown = vrxtest::WaitUntil(
        [&] {
          vNew.clear();
          for (const std::string& s : FilesEndingIn(".mp4"))
            if (std::find(vBefore.begin(), vBefore.end(), s) == vBefore.end()) vNew.push_back(s);
          return !vNew.empty() && vrxtest::FileSize(vNew.back()) >= 256 * 1024;
        },
        60);
    // A monitor stops it by the identifier the recording status gave.
    int iRecorded = 0, iReasons = 0, iID = -1;
    (void)app.GetMessagingProtocol()->GetChannelRecordingStatus(app.GetCaptureDevice()->GetDeviceID(), SCT_VIDEO, 0,
                                                                true, iRecorded, iReasons, iID);
    (void)stopper.Start(app.GetMessagingProtocol()->GetServerTCPPort(), "owner", "ownerpw",
                        {RecordingCommand(app, SCaptureDeviceCommand::CMD_STOP_RECORDING, iID), stopper.Wait("end")});
    bStopped = vrxtest::WaitUntil([&] { return !IsRecordingVideo0(app); }, 60);
    monitor.Go("end");
    stopper.Go("end");
  };
  ASSERT_TRUE(RunUnit({"-nousbroleio"}, setUp, drive));
  ASSERT_TRUE(bMonitor);
  ASSERT_TRUE(bRecording) << "the monitor's command started no recording\n" << monitor.Received();
  EXPECT_TRUE(bGrown) << "the recording's file did not grow";
  EXPECT_TRUE(bStopped) << "the monitor's command did not stop the recording";
  ASSERT_EQ(vNew.size(), 1u);
  // In the day's recording folder, with its description beside it.
  EXPECT_NE(vNew[0].find("/vrx/Recordings/"), std::string::npos) << vNew[0];
  vrxtest::CheckRecordedPatternFile(vNew[0], 10);
}

}  // namespace
