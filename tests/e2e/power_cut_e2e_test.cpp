// The built mediaunit on a temporary root, as a power cut leaves it: the
// settings a new unit writes cut its own recordings by size, and its log is
// on disk when the process is killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <atomic>
#include <vector>

#include "core/PreciseTimer.h"
#include "core/UnitPaths.h"
#include "recording/MediaRecorder.h"
#include "support/e2e/unit_run.h"
#include "support/media/ffmpeg_streams.h"
#include "support/recording/recorder_rig.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";

using vrxtest::CUnitRun;

// The recorder's wall clock follows the stream, so files cut seconds apart
// in stream time get names seconds apart.
std::atomic<unsigned long long> g_ullStreamClock{0};
unsigned long long StreamClock() { return g_ullStreamClock.load(); }

// The text of the first element of that local name, read by xmllint.
std::string XPathText(const std::string& sFile, const std::string& sLocalName) {
  std::string sOut;
  const std::string sPath = "string(//*[local-name()='" + sLocalName + "'])";
  if (vrxtest::RunTool({"/usr/bin/xmllint", "--xpath", sPath, sFile}, &sOut) != 0) return "";
  while (!sOut.empty() && (sOut.back() == '\n' || sOut.back() == '\r')) sOut.pop_back();
  return sOut;
}

TEST(PowerCutEndToEnd, ANewUnitCutsItsRecordingsAtFiftyMillionBytes) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const int iPort = vrxtest::FreeTcpPort();
  CUnitRun run(sRoot, iPort, dir.File("out.txt"));
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(dir.File("out.txt"));
  const std::string sFile = sRoot + kParamsFile;
  EXPECT_EQ(XPathText(sFile, "FileSizeSplitThreshold"), "50000000") << vrxtest::ReadFile(sFile);
  EXPECT_EQ(run.Terminate(), 2);
}

TEST(PowerCutEndToEnd, TheLogOfTheLastTenSecondsSurvivesAKill) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sLog = sRoot + CUnitRun::kLogFile;
  const std::string sLine = "User Rejection (internal permissions) User Name=\"admin\" Remote Address=\"127.0.0.1\"";
  {
    const int iPort = vrxtest::FreeTcpPort();
    CUnitRun run(sRoot, iPort, dir.File("out.txt"));
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(dir.File("out.txt"));
    // A monitor comes and is turned away: the unit logs it on its console
    // and, within ten seconds, in its log file.
    vrxtest::CXmlMonitor monitor;
    ASSERT_TRUE(monitor.Start(iPort, "admin", "admin"));
    ASSERT_TRUE(vrxtest::WaitUntil(
        [&] { return vrxtest::ReadFile(dir.File("out.txt")).find(sLine) != std::string::npos; }, 30))
        << vrxtest::ReadFile(dir.File("out.txt"));
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return vrxtest::ReadFile(sLog).find(sLine) != std::string::npos; }, 11));
  }  // SIGKILL
  EXPECT_NE(vrxtest::ReadFile(sLog).find(sLine), std::string::npos) << vrxtest::ReadFile(sLog);
}

// A recorder killed 2 s into the second file of its recording leaves that
// file open on the unit's internal storage; the next start of the unit
// completes it before its main loop, and both files then play.
TEST(PowerCutEndToEnd, TheNextStartCompletesTheFileAKilledRecorderLeftOpen) {
  vrxtest::TempDir dir;
  vrxtest::SRecordedStreams streams;
  ASSERT_TRUE(vrxtest::MakeRecordedStreams(dir.Path(), 15, 160, 96, streams));
  const std::wstring wsLeft = L"/left_open/";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    vrxtest::CFakeRecorderHub hub;
    hub.SetStatus(vrxtest::MakeDeviceStatus(12, 160, 96));
    hub.m_pHeaders.reset(new vrxtest::CStreamHeaderSource(streams.sH264, streams.sAdts));
    CMediaRecorderConfiguration config;
    config.m_wsRootDirectory = wsLeft;
    config.m_eAudioVideoFileFormat = MFF_MP4;
    config.m_iFileTimeSplitThreshold = 10;
    CStickyPtr<CMediaRecorder> pRecorder(new AutoDeleteThreadObjectImpl<CMediaRecorder>());
    pRecorder->SetDeviceID(12);
    pRecorder->SetRecordingID(1);
    pRecorder->SetConfiguration(&config);
    pRecorder->SetProtocolManagement(&hub);
    pRecorder->SetVideoChannel(0);
    pRecorder->SetAudioChannel(0);
    pRecorder->SetOnline(true);
    const vrxtest::SStreamPackets packets =
        vrxtest::MakePackets(vrxtest::Interleave(streams.vVideo, streams.vAudio), 12);
    const unsigned long long ullStart = mu::GetCurrentUTCTime();
    mu::SetWallClockSource(&StreamClock);
    for (const SMediaPacket& packet : packets.vPackets) {
      if (packet.ullTimestamp > 15000000) raise(SIGKILL);
      g_ullStreamClock = ullStart + packet.ullTimestamp / 1000000u;
      if (pRecorder->HandleMediaPacket(packet) < 0) _exit(1);
    }
    _exit(2);
  }
  int iStatus = 0;
  ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(iStatus));

  const std::string sRoot = dir.File("root");
  const std::string sRecordings = sRoot + "/media/mmcblk0p1/vrx/Recordings";
  ASSERT_EQ(vrxtest::RunTool({"/bin/mkdir", "-p", sRecordings}), 0);
  ASSERT_EQ(vrxtest::RunShell("cp -a '" + vrxtest::Narrow(mu::UnitPath(wsLeft)) + ".' '" + sRecordings + "/'"), 0);
  auto Find = [&](const std::string& sPattern) {
    std::vector<std::string> v;
    for (const std::string& s :
         vrxtest::SplitLines(vrxtest::ShellOutput("find '" + sRecordings + "' -name '" + sPattern + "' | sort"))) {
      if (!s.empty()) v.push_back(s);
    }
    return v;
  };
  ASSERT_EQ(Find("*.open").size(), 1u);
  {
    CUnitRun run(sRoot, vrxtest::FreeTcpPort(), dir.File("out.txt"));
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(dir.File("out.txt"));
    EXPECT_NE(vrxtest::ReadFile(sRoot + CUnitRun::kLogFile)
                  .find("Recording files left open under /media/mmcblk0p1/vrx/Recordings/: 1 completed, 0 damaged"),
              std::string::npos)
        << vrxtest::ReadFile(dir.File("out.txt"));
    EXPECT_EQ(run.Terminate(), 2);
  }
  EXPECT_TRUE(Find("*.open").empty());
  const std::vector<std::string> vFiles = Find("*.mp4");
  ASSERT_EQ(vFiles.size(), 2u);
  for (const std::string& sFile : vFiles) {
    SCOPED_TRACE(sFile);
    EXPECT_EQ(vrxtest::ShellOutput("/usr/bin/ffmpeg -nostdin -v error -i '" + sFile + "' -f null - 2>&1"), "");
    EXPECT_EQ(vrxtest::ShellOutput("/usr/bin/ffprobe -v error -select_streams v -show_entries packet=flags "
                                   "-of csv=p=0 -read_intervals %+#1 '" + sFile + "'"),
              "K_");
  }
  // The second file holds the two seconds up to the kill, give or take one.
  const std::string sFrames = vrxtest::ShellOutput(
      "/usr/bin/ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
      vFiles[1] + "'");
  EXPECT_NEAR(std::atoi(sFrames.c_str()), 50, 25) << sFrames;
}

}  // namespace
