// The built mediaunit of hardware version 13 on a temporary root, with MP4
// set for video in its parameters file: a short press of the action button
// on the GPIO model starts a recording in the day's folder under the unit
// root, and SIGTERM ends the unit with its recordings closed, so the file
// it leaves plays in ffprobe with the capture stand-in's moving pattern.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/GpioRegisterModel.h"
#include "support/app/recorded_file_check.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CUnitRun;

const char kRecordingModel[] = "/var/lib/vrx-platform/gpio-registers.bin";
const char kRecordingParams[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const int kActionButtonPin = 29;  // hardware version 13; pressed is low

TEST(MediaUnitRecordingEndToEnd, TheButtonRecordsAndSigtermLeavesAFileThatPlays) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const int iPort = vrxtest::FreeTcpPort();
  {
    // The first start writes the factory settings.
    CUnitRun run(sRoot, iPort, dir.File("out1.txt"), {"-hwver", "13"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(dir.File("out1.txt"));
    EXPECT_EQ(run.Terminate(), 2);
  }
  ASSERT_TRUE(vrxtest::ReplaceInFile(sRoot + kRecordingParams,
                            {{"<vrx:VideoFileFormat>Raw</vrx:VideoFileFormat>",
                              "<vrx:VideoFileFormat>MP4</vrx:VideoFileFormat>"},
                             {"<vrx:AudioVideoFileFormat>FLV</vrx:AudioVideoFileFormat>",
                              "<vrx:AudioVideoFileFormat>MP4</vrx:AudioVideoFileFormat>"}}))
      << vrxtest::ReadFile(sRoot + kRecordingParams);
  CGpioRegisterModel button(sRoot + kRecordingModel, "");
  ASSERT_TRUE(button.IsOpen());
  ASSERT_TRUE(button.DriveInput(kActionButtonPin, 1));

  const std::string sOut = dir.File("out2.txt");
  CUnitRun run(sRoot, iPort, sOut, {"-hwver", "13"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(sOut);
  // A short press, held long enough for the 50 ms poll to see it.
  ASSERT_TRUE(button.DriveInput(kActionButtonPin, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(button.DriveInput(kActionButtonPin, 1));
  // A few seconds of pictures in the recording's file.
  std::vector<std::string> vFiles;
  ASSERT_TRUE(vrxtest::WaitUntil(
      [&] {
        vFiles.clear();
        vrxtest::FindFiles(sRoot + "/media", ".mp4", vFiles);
        return vFiles.size() == 1 && vrxtest::FileSize(vFiles[0]) >= 256 * 1024;
      },
      90))
      << vFiles.size() << " files\n" << vrxtest::ReadFile(sOut);
  // Ended while it records: the unit closes the file on its way out.
  EXPECT_EQ(run.Terminate(), 2);

  EXPECT_NE(vFiles[0].find("/vrx/Recordings/"), std::string::npos) << vFiles[0];
  vrxtest::CheckRecordedPatternFile(vFiles[0], 10);
}

}  // namespace
