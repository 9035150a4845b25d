// The recording web command on the running mediaunit, beyond its answers:
// a user made on the administration pages posts "start" (curl), and a file
// appears under the recordings folder and grows; after "stop" the file is
// closed (its open-file record gone, a duration in ffprobe), grows no more,
// and plays with the capture stand-in's moving pattern.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/app/recorded_file_check.h"
#include "support/e2e/admin_client.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CUnitRun;

const char kParams[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kRecordings[] = "/media/mmcblk0p1/vrx/Recordings/";
const char kSteps[] =
    "login(pw)\n"
    "print(page(change_password(pw, 'n3w pass')))\n"
    "print(page(add_user('rec', 'r3c')))\n";

TEST(MediaUnitRecordCommand, StartRecordsAFileThatStopClosesAndThatPlaysThePattern) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const int iPort = vrxtest::FreeTcpPort();
  // The first start writes the factory settings; MP4 is then chosen.
  ASSERT_TRUE(vrxtest::WriteFactorySettings(sRoot, iPort, dir.File("out1.txt"), {"-hwver", "13"}))
      << vrxtest::ReadFile(dir.File("out1.txt"));
  ASSERT_TRUE(vrxtest::ReplaceInFile(sRoot + kParams, {{"<vrx:VideoFileFormat>Raw</vrx:VideoFileFormat>",
                                                        "<vrx:VideoFileFormat>MP4</vrx:VideoFileFormat>"}}));
  const int iDeviceID = atoi(vrxtest::AttributeValue(vrxtest::ReadFile(sRoot + kParams), "vrx:DeviceID").c_str());
  ASSERT_GT(iDeviceID, 0);

  const std::string sOut = dir.File("out2.txt");
  CUnitRun run(sRoot, iPort, sOut, {"-hwver", "13"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(sOut);
  ASSERT_EQ(vrxtest::AdminClient(iPort, vrxtest::OneTimeAdminPassword(sRoot), "", kSteps), "main_menu\nusers\n");
  const auto Record = [&](const std::string& sAction) {
    return vrxtest::ShellOutput("curl -sS --max-time 30 -o /dev/null -w '%{http_code}' --basic -u rec:r3c -d "
                                "'device_id=" + std::to_string(iDeviceID) +
                                "&video_ch=0&audio_ch=-1&target=device&action=" + sAction + "' 'http://127.0.0.1:" +
                                std::to_string(iPort) + "/command/record'");
  };
  const auto Files = [&](const std::string& sSuffix) {
    std::vector<std::string> vFiles;
    vrxtest::FindFiles(sRoot + kRecordings, sSuffix, vFiles);
    return vFiles;
  };
  EXPECT_TRUE(Files(".mp4").empty());
  ASSERT_EQ(Record("start"), "200");
  // A few seconds of pictures (about 24 KiB a second) in one growing file.
  std::vector<std::string> vFiles;
  ASSERT_TRUE(vrxtest::WaitUntil(
      [&] {
        vFiles = Files(".mp4");
        return vFiles.size() == 1 && vrxtest::FileSize(vFiles[0]) >= 48 * 1024;
      },
      90))
      << vFiles.size() << " files\n" << vrxtest::ReadFile(sRoot + CUnitRun::kLogFile).substr(0, 8000);
  EXPECT_LT(vrxtest::ProbedDuration(vFiles[0]), 0.0) << "closed while recording";
  ASSERT_EQ(Record("stop"), "200");
  // Closed: the open-file record goes once the movie box is written.
  ASSERT_TRUE(
      vrxtest::WaitUntil([&] { return Files(".open").empty() && vrxtest::ProbedDuration(vFiles[0]) > 0; }, 60))
      << vrxtest::ReadFile(sRoot + CUnitRun::kLogFile).substr(0, 8000);
  const size_t uClosed = vrxtest::FileSize(vFiles[0]);
  // While it recorded the file grew by kilobytes in this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(vrxtest::FileSize(vFiles[0]), uClosed);
  EXPECT_EQ(Files(".mp4"), vFiles);
  vrxtest::CheckRecordedPatternFile(vFiles[0], 10);
  EXPECT_EQ(run.Terminate(), 2);
}

}  // namespace
