// The built mediaunit of hardware version 13 on a temporary root, with MP4
// set for video in its parameters file: a short press of the action button
// on the GPIO model starts a recording in the day's folder under the unit
// root. SIGTERM ends the unit with its recordings closed, so the file it
// leaves plays in ffprobe with the capture stand-in's moving pattern; after
// SIGKILL the next start completes the file that was left open. A new start
// plays a recording to a python monitor (media_monitor.py, a user added on
// the admin pages) over 127.0.0.1 with "Initialize Playback" and "Start
// Playback": the type-6 packets join into exactly the video samples ffprobe
// finds in the MP4 file, in order, and one type-38 packet ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/GpioRegisterModel.h"
#include "records/CaptureDeviceCommand.h"
#include "support/app/recorded_file_check.h"
#include "support/distribution/distribution_test_support.h"
#include "support/e2e/admin_client.h"
#include "support/e2e/unit_commands.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CUnitRun;

const char kRecordingModel[] = "/var/lib/vrx-platform/gpio-registers.bin";
const char kRecordingParams[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const int kActionButtonPin = 29;  // hardware version 13; pressed is low
const char kRecordings[] = "/media/mmcblk0p1/vrx/Recordings";

const char kViewerSteps[] =
    "login(pw)\n"
    "print(page(change_password(pw, 'n3w pass')))\n"
    "print(page(add_user('viewer', 'v1ew')))\n";

// The video samples of an MP4 file as ffprobe finds them: each packet's
// bytes at its position, in decoding order.
std::vector<std::string> ProbedVideoSamples(const std::string& sFile) {
  std::vector<std::string> vSamples;
  std::string sOut;
  if (vrxtest::RunTool({vrxtest::FFPROBE_PATH, "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "packet=pos,size", "-of", "csv=p=0", sFile},
                       &sOut) != 0)
    return vSamples;
  const std::string sMedia = vrxtest::ReadFile(sFile);
  for (const std::string& sLine : vrxtest::SplitLines(sOut)) {
    if (sLine.empty()) continue;
    // "size,pos" in ffprobe's field order.
    const size_t uComma = sLine.find(',');
    if (uComma == std::string::npos) return {};
    const unsigned long long ullSize = std::strtoull(sLine.c_str(), nullptr, 10);
    const unsigned long long ullPos = std::strtoull(sLine.c_str() + uComma + 1, nullptr, 10);
    if (ullPos + ullSize > sMedia.size()) return {};
    vSamples.push_back(sMedia.substr(ullPos, ullSize));
  }
  return vSamples;
}

// A root whose first start wrote the factory settings, MP4 set in them,
// and the action button released on its GPIO model.
class MediaUnitRecordingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    m_sRoot = m_dir.File("root");
    m_iPort = vrxtest::FreeTcpPort();
    {
      CUnitRun run(m_sRoot, m_iPort, m_dir.File("out1.txt"), {"-hwver", "13"});
      ASSERT_TRUE(run.Started());
      ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(m_dir.File("out1.txt"));
      EXPECT_EQ(run.Terminate(), 2);
    }
    ASSERT_TRUE(vrxtest::ReplaceInFile(m_sRoot + kRecordingParams,
                                       {{"<vrx:VideoFileFormat>Raw</vrx:VideoFileFormat>",
                                         "<vrx:VideoFileFormat>MP4</vrx:VideoFileFormat>"},
                                        {"<vrx:AudioVideoFileFormat>FLV</vrx:AudioVideoFileFormat>",
                                         "<vrx:AudioVideoFileFormat>MP4</vrx:AudioVideoFileFormat>"}}))
        << vrxtest::ReadFile(m_sRoot + kRecordingParams);
    m_pButton.reset(new CGpioRegisterModel(m_sRoot + kRecordingModel, ""));
    ASSERT_TRUE(m_pButton->IsOpen());
    ASSERT_TRUE(m_pButton->DriveInput(kActionButtonPin, 1));
  }

  // A short press, held long enough for the 50 ms poll to see it.
  void PressTheButton() {
    ASSERT_TRUE(m_pButton->DriveInput(kActionButtonPin, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(m_pButton->DriveInput(kActionButtonPin, 1));
  }

  // Waits until the recording is one MP4 file of at least nBytes; its path
  // in vFiles.
  bool WaitForOneFile(size_t nBytes, std::vector<std::string>& vFiles) const {
    return vrxtest::WaitUntil(
        [&] {
          vFiles = Recorded(".mp4");
          return vFiles.size() == 1 && vrxtest::FileSize(vFiles[0]) >= nBytes;
        },
        90);
  }

  // The recordings' files of that ending under the unit's media folders.
  std::vector<std::string> Recorded(const std::string& sSuffix) const {
    std::vector<std::string> vFiles;
    vrxtest::FindFiles(m_sRoot + "/media", sSuffix, vFiles);
    return vFiles;
  }

  vrxtest::TempDir m_dir;
  std::string m_sRoot;
  int m_iPort = 0;
  std::unique_ptr<CGpioRegisterModel> m_pButton;
};

TEST_F(MediaUnitRecordingEndToEnd, TheButtonRecordsAndSigtermLeavesAFileThatPlays) {
  const std::string sOut = m_dir.File("out2.txt");
  CUnitRun run(m_sRoot, m_iPort, sOut, {"-hwver", "13"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(sOut);
  PressTheButton();
  // A few seconds of pictures in the recording's file.
  std::vector<std::string> vFiles;
  ASSERT_TRUE(WaitForOneFile(256 * 1024, vFiles))
      << vFiles.size() << " files\n" << vrxtest::ReadFile(sOut);
  // Ended while it records: the unit closes the file on its way out.
  EXPECT_EQ(run.Terminate(), 2);

  EXPECT_NE(vFiles[0].find("/vrx/Recordings/"), std::string::npos) << vFiles[0];
  vrxtest::CheckRecordedPatternFile(vFiles[0], 10);
}

TEST_F(MediaUnitRecordingEndToEnd, AfterSigkillMidRecordingTheNextStartCompletesTheFile) {
  using Clock = std::chrono::steady_clock;
  // The recorder syncs its samples once a second of media: a kill costs at
  // most that second.
  const double kMostLostSeconds = 1.0;
  const std::string sOut = m_dir.File("out2.txt");
  std::vector<std::string> vFiles;
  double dRecorded = 0;
  {
    CUnitRun run(m_sRoot, m_iPort, sOut, {"-hwver", "13"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(sOut);
    PressTheButton();
    // The first picture is on the disk once the file holds more than its
    // boxes' headers: the recording's time counts from there.
    ASSERT_TRUE(WaitForOneFile(1024, vFiles))
        << vFiles.size() << " files\n" << vrxtest::ReadFile(sOut);
    const Clock::time_point first = Clock::now();
    // A few seconds of pictures (the pattern makes about 24 KiB a second),
    // then the power goes.
    ASSERT_TRUE(vrxtest::WaitUntil([&] { return vrxtest::FileSize(vFiles[0]) >= 128 * 1024; }, 90))
        << vrxtest::ReadFile(sOut);
    dRecorded = std::chrono::duration<double>(Clock::now() - first).count();
  }  // SIGKILL
  ASSERT_EQ(Recorded(".mp4").size(), 1u);
  // Left open: no movie box yet, and the record of what completing needs.
  EXPECT_LT(vrxtest::ProbedDuration(vFiles[0]), 0.0) << "the file was closed before the kill";
  ASSERT_EQ(Recorded(".open").size(), 1u);

  {
    // The button stays released: this start records nothing of its own.
    CUnitRun run(m_sRoot, m_iPort, m_dir.File("out3.txt"), {"-hwver", "13"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(3)) << vrxtest::ReadFile(m_dir.File("out3.txt"));
    EXPECT_NE(vrxtest::ReadFile(m_sRoot + CUnitRun::kLogFile).find(": 1 completed, 0 damaged"), std::string::npos)
        << vrxtest::ReadFile(m_sRoot + CUnitRun::kLogFile);
    EXPECT_EQ(run.Terminate(), 2);
  }
  EXPECT_TRUE(Recorded(".open").empty());
  EXPECT_TRUE(Recorded(".damaged").empty());
  ASSERT_EQ(Recorded(".mp4"), vFiles);
  const double dDuration = vrxtest::ProbedDuration(vFiles[0]);
  EXPECT_GE(dDuration, dRecorded - kMostLostSeconds) << "recorded for " << dRecorded << " s";
  vrxtest::CheckRecordedPatternFile(vFiles[0], 10);
}

TEST_F(MediaUnitRecordingEndToEnd, ARecordingOfTheUnitPlaysBackToAMonitorAsTheFilesSamples) {
  // A few seconds of pictures, closed by SIGTERM.
  std::vector<std::string> vFiles;
  {
    const std::string sOut = m_dir.File("out2.txt");
    CUnitRun run(m_sRoot, m_iPort, sOut, {"-hwver", "13"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(sOut);
    PressTheButton();
    ASSERT_TRUE(WaitForOneFile(128 * 1024, vFiles))
        << vFiles.size() << " files\n" << vrxtest::ReadFile(sOut);
    EXPECT_EQ(run.Terminate(), 2);
  }
  const std::vector<std::string> vSamples = ProbedVideoSamples(vFiles[0]);
  ASSERT_GE(vSamples.size(), 10u) << vFiles[0];

  // The folder below the recordings root and the base name the monitor asks for.
  const std::string sRecordings = m_sRoot + kRecordings + "/";
  ASSERT_EQ(vFiles[0].compare(0, sRecordings.size(), sRecordings), 0) << vFiles[0];
  const std::string sRelative = vFiles[0].substr(sRecordings.size());
  const size_t uSlash = sRelative.rfind('/');
  ASSERT_NE(uSlash, std::string::npos) << sRelative;
  const std::string sDirectory = sRelative.substr(0, uSlash);
  const std::string sName = sRelative.substr(uSlash + 1, sRelative.size() - uSlash - 1 - 4);

  const std::string sOut = m_dir.File("out3.txt");
  CUnitRun run(m_sRoot, m_iPort, sOut, {"-hwver", "13"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(3)) << vrxtest::ReadFile(sOut);
  const std::string sParams = vrxtest::ReadFile(m_sRoot + kRecordingParams);
  const int iDeviceID = atoi(vrxtest::AttributeValue(sParams, "vrx:DeviceID").c_str());
  ASSERT_GT(iDeviceID, 0) << sParams;
  auto command = [&](SCaptureDeviceCommand::ECommandType eType, int iIndex) {
    SCaptureDeviceCommand cmd;
    cmd.m_eType = eType;
    cmd.m_iDeviceID = iDeviceID;
    cmd.m_eMachineRole = MR_DEVICE;
    cmd.m_iIndex = iIndex;
    cmd.m_wsDirectory = vrxtest::Wide(sDirectory);
    cmd.m_wsName = vrxtest::Wide(sName);
    // The monitor's own identity: the hub puts its channel's in front.
    cmd.m_wsMonitorsChain = L"9";
    return "@MSG=" + vrxtest::CommandChildren(cmd);
  };
  // A user added on the admin pages, as a person would.
  ASSERT_EQ(vrxtest::AdminClient(m_iPort, vrxtest::OneTimeAdminPassword(m_sRoot), "add", kViewerSteps),
            "main_menu\nusers\n");
  vrxtest::CMediaMonitor monitor;
  ASSERT_TRUE(monitor.Start(m_iPort, "viewer", "v1ew",
                            {command(SCaptureDeviceCommand::CMD_INITIALIZE_PLAYBACK, 0),
                             command(SCaptureDeviceCommand::CMD_START_PLAYBACK, 1)}));
  // Paced on the recorded times: as long as the recording took.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return vrxtest::CountPlaybackEnds(monitor) > 0; }, 120))
      << vrxtest::ReadFile(m_sRoot + CUnitRun::kLogFile).substr(0, 20000);
  EXPECT_TRUE(monitor.HasText("Playback Initialization"));

  std::vector<std::string> vFrames;
  std::string sCurrent;
  bool bInFrame = false;
  for (const std::string& sBody : monitor.Parsed().vOther) {
    vrxtest::SPlaybackWire packet;
    if (!vrxtest::ReadPlaybackPacket(sBody, 6, packet)) continue;
    EXPECT_EQ(packet.dwPlaybackID, 1u);
    if (packet.dwFlags & 1) {
      EXPECT_FALSE(bInFrame) << "a frame began before the last one ended, frame " << vFrames.size();
      sCurrent.clear();
      bInFrame = true;
    }
    sCurrent += packet.sPayload;
    if (packet.dwFlags & 2) {
      vFrames.push_back(sCurrent);
      bInFrame = false;
    }
  }
  ASSERT_EQ(vFrames.size(), vSamples.size());
  for (size_t f = 0; f < vFrames.size(); ++f)
    EXPECT_TRUE(vFrames[f] == vSamples[f]) << "frame " << f << ": " << vFrames[f].size() << " bytes, the file's "
                                           << vSamples[f].size();
  EXPECT_EQ(vrxtest::CountPlaybackEnds(monitor), 1u);
  EXPECT_EQ(run.Terminate(), 2);
}

}  // namespace
