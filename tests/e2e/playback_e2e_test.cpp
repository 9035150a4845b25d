// The built mediaunit of hardware version 13 on a temporary root, MP4 set
// for video: the action button records a few seconds of the capture
// stand-in's pattern, then a new start plays that recording to a python
// monitor (media_monitor.py) over 127.0.0.1 that asks with "Initialize
// Playback" and "Start Playback". The type-6 packets it receives join into
// exactly the video samples ffprobe finds in the MP4 file, in order, and one
// type-38 packet ends the playback.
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
#include "support/temp_root.h"
#include "support/test_paths.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CUnitRun;

const char kGpioModel[] = "/var/lib/vrx-platform/gpio-registers.bin";
const char kParams[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kRecordings[] = "/media/mmcblk0p1/vrx/Recordings";
const int kActionButtonPin = 29;  // hardware version 13; pressed is low

const char kViewerSteps[] =
    "login(pw)\n"
    "print(page(change_password(pw, 'n3w pass')))\n"
    "print(page(add_user('viewer', 'v1ew')))\n";

// A playback packet (types 6 and 38) as it travels: the monitors list,
// then the fields; false when the body is not one of iType.
struct SPlaybackWire {
  uint32_t dwPlaybackID = 0;
  uint32_t dwFlags = 0;
  std::string sPayload;
};

bool ReadPlaybackPacket(const std::string& sBody, int iType, SPlaybackWire& packet) {
  if (sBody.size() < 9 || sBody.compare(0, 3, "VRX") != 0 || static_cast<unsigned char>(sBody[3]) != iType)
    return false;
  const size_t nMonitors = vrxtest::Le32(sBody, 5);
  if (nMonitors > 50) return false;
  const size_t i = 9 + 4 * nMonitors;
  if (sBody.size() < i + 44) return false;
  packet.dwPlaybackID = vrxtest::Le32(sBody, i + 20);
  packet.dwFlags = vrxtest::Le32(sBody, i + 28);
  const size_t nPayload = vrxtest::Le32(sBody, i + 32);
  if (sBody.size() != i + 44 + nPayload) return false;
  packet.sPayload = sBody.substr(i + 44);
  return true;
}

size_t CountEnds(const vrxtest::CMediaMonitor& monitor) {
  size_t n = 0;
  SPlaybackWire packet;
  for (const std::string& sBody : monitor.Parsed().vOther) n += ReadPlaybackPacket(sBody, 38, packet);
  return n;
}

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

class PlaybackEndToEnd : public ::testing::Test {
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
    ASSERT_TRUE(vrxtest::ReplaceInFile(m_sRoot + kParams, {{"<vrx:VideoFileFormat>Raw</vrx:VideoFileFormat>",
                                                            "<vrx:VideoFileFormat>MP4</vrx:VideoFileFormat>"}}))
        << vrxtest::ReadFile(m_sRoot + kParams);
    m_pButton.reset(new CGpioRegisterModel(m_sRoot + kGpioModel, ""));
    ASSERT_TRUE(m_pButton->IsOpen());
    ASSERT_TRUE(m_pButton->DriveInput(kActionButtonPin, 1));
  }

  // A short press, held long enough for the 50 ms poll to see it.
  void PressTheButton() {
    ASSERT_TRUE(m_pButton->DriveInput(kActionButtonPin, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(m_pButton->DriveInput(kActionButtonPin, 1));
  }

  vrxtest::TempDir m_dir;
  std::string m_sRoot;
  int m_iPort = 0;
  std::unique_ptr<CGpioRegisterModel> m_pButton;
};

TEST_F(PlaybackEndToEnd, ARecordingOfTheUnitPlaysBackAsTheFilesSamples) {
  // A few seconds of pictures, closed by SIGTERM.
  std::vector<std::string> vFiles;
  {
    const std::string sOut = m_dir.File("out2.txt");
    CUnitRun run(m_sRoot, m_iPort, sOut, {"-hwver", "13"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(sOut);
    PressTheButton();
    ASSERT_TRUE(vrxtest::WaitUntil(
        [&] {
          vFiles.clear();
          vrxtest::FindFiles(m_sRoot + "/media", ".mp4", vFiles);
          return vFiles.size() == 1 && vrxtest::FileSize(vFiles[0]) >= 128 * 1024;
        },
        90))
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
  const std::string sParams = vrxtest::ReadFile(m_sRoot + kParams);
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
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return CountEnds(monitor) > 0; }, 120))
      << vrxtest::ReadFile(m_sRoot + CUnitRun::kLogFile).substr(0, 20000);
  EXPECT_TRUE(monitor.HasText("Playback Initialization"));

  std::vector<std::string> vFrames;
  std::string sCurrent;
  bool bInFrame = false;
  for (const std::string& sBody : monitor.Parsed().vOther) {
    SPlaybackWire packet;
    if (!ReadPlaybackPacket(sBody, 6, packet)) continue;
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
  EXPECT_EQ(CountEnds(monitor), 1u);
  EXPECT_EQ(run.Terminate(), 2);
}

}  // namespace
