// The running mediaunit pushes a media output stream of its parameters file
// to an RTSP server on a loopback port: ffmpeg listening for a publisher
// (ANNOUNCE, SETUP per track over interleaved TCP, RECORD) writes what it
// receives to a file, which ffprobe and the pattern check read back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/app/recorded_file_check.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace {

using vrxtest::CUnitRun;

const char kParams[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kPushPassword[] = "Pw-rtsp-7d21";  // must appear in no log

// The unit's root with an RTSP output stream of both tracks to each port,
// over the transport given ("TCP" or "UDP").
void WriteRTSPOutputStreams(const vrxtest::TempDir& dir, int iUnitPort, const std::vector<int>& vServerPorts,
                            const char* szTransport) {
  const std::string sRoot = dir.File("root");
  {
    CUnitRun first(sRoot, iUnitPort, dir.File("out1.txt"));
    ASSERT_TRUE(first.WaitForLoop(1)) << vrxtest::ReadFile(dir.File("out1.txt"));
    EXPECT_EQ(first.Terminate(), 2);
  }
  std::string sStreams = "<vrx:MediaOutputStreams __merge_options=\"erase_children\">";
  for (size_t n = 0; n < vServerPorts.size(); ++n)
    sStreams += "<vrx:MediaOutputStream vrx:Enable=\"True\" vrx:Name=\"push" + std::to_string(n) +
                "\" vrx:Address=\"rtsp://127.0.0.1:" + std::to_string(vServerPorts[n]) +
                "/live/cam\" vrx:UserName=\"pusher\" vrx:Password=\"" + kPushPassword +
                "\" vrx:VideoChannel=\"0\" vrx:AudioChannel=\"0\" vrx:TransportProtocol=\"" + szTransport + "\"/>";
  sStreams += "</vrx:MediaOutputStreams>";
  ASSERT_TRUE(vrxtest::ReplaceInFile(sRoot + kParams,
                                     {{"<vrx:MediaOutputStreams __merge_options=\"erase_children\"/>", sStreams}}));
}

void WriteRTSPOutputStream(const vrxtest::TempDir& dir, int iUnitPort, int iServerPort) {
  WriteRTSPOutputStreams(dir, iUnitPort, {iServerPort}, "TCP");
}

// What ffmpeg recorded holds both tracks at the unit's size, and its
// pictures show the moving pattern.
void CheckRecordedPush(vrxtest::TempDir& dir, const std::string& sFile) {
  SCOPED_TRACE(sFile);
  std::string sProbe;
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFPROBE_PATH, "-v", "error", "-show_streams", sFile}, &sProbe), 0) << sProbe;
  EXPECT_NE(sProbe.find("codec_name=h264"), std::string::npos) << sProbe;
  EXPECT_NE(sProbe.find("codec_name=aac"), std::string::npos) << sProbe;
  EXPECT_NE(sProbe.find("\nwidth=640\nheight=480\n"), std::string::npos) << sProbe;
  const std::string sVideo = sFile + ".video.mkv";
  std::string sOut;
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-i", sFile, "-map", "0:v", "-c",
                              "copy", "-y", sVideo},
                             &sOut),
            0)
      << sOut;
  vrxtest::CheckPatternPictures(dir, sVideo, {640, 480, 640, 480, 640, 480, false});
}

TEST(MediaUnitRTSPPush, AListeningFfmpegRecordsBothTracksOverTCP) {
  vrxtest::TempDir dir;
  const int iUnitPort = vrxtest::FreeTcpPort();
  const int iServerPort = vrxtest::FreeTcpPort();
  WriteRTSPOutputStream(dir, iUnitPort, iServerPort);
  if (HasFatalFailure()) return;
  const std::string sFile = dir.File("out.mkv");
  const pid_t pidServer = vrxtest::SpawnWithOutput(
      {vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-rtsp_flags", "listen", "-i",
       "rtsp://127.0.0.1:" + std::to_string(iServerPort) + "/live/cam", "-t", "6", "-c", "copy", "-y", sFile},
      dir.File("ffmpeg.txt"), dir.File("ffmpeg.txt"));
  ASSERT_GT(pidServer, 0);
  // ffmpeg listens before the unit's first attempt, or the unit tries again.
  int iStatus = -1;
  {
    CUnitRun run(dir.File("root"), iUnitPort, dir.File("out2.txt"));
    ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(dir.File("out2.txt"));
    const bool bExited = vrxtest::WaitUntil([&] { return waitpid(pidServer, &iStatus, WNOHANG) == pidServer; }, 120);
    if (!bExited) {
      kill(pidServer, SIGTERM);
      waitpid(pidServer, &iStatus, 0);
    }
    EXPECT_TRUE(bExited) << vrxtest::ReadFile(dir.File("ffmpeg.txt"));
    EXPECT_EQ(run.Terminate(), 2);
  }
  EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << vrxtest::ReadFile(dir.File("ffmpeg.txt"));
  CheckRecordedPush(dir, sFile);
  const std::string sLogs = vrxtest::ReadFile(dir.File("root") + CUnitRun::kLogFile) +
                            vrxtest::ReadFile(dir.File("out1.txt")) + vrxtest::ReadFile(dir.File("out2.txt"));
  EXPECT_EQ(sLogs.find(kPushPassword), std::string::npos);
}

// Two pushes over UDP at once, each to its own listening ffmpeg, which
// takes RTP only from the client ports each SETUP named: both record both
// tracks.
TEST(MediaUnitRTSPPush, TwoListeningFfmpegsRecordBothTracksOverUDP) {
  vrxtest::TempDir dir;
  const int iUnitPort = vrxtest::FreeTcpPort();
  const std::vector<int> vServerPorts = {vrxtest::FreeTcpPort(), vrxtest::FreeTcpPort()};
  WriteRTSPOutputStreams(dir, iUnitPort, vServerPorts, "UDP");
  if (HasFatalFailure()) return;
  std::vector<pid_t> vServers;
  for (size_t n = 0; n < vServerPorts.size(); ++n) {
    const std::string sName = "udp" + std::to_string(n);
    vServers.push_back(vrxtest::SpawnWithOutput(
        {vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-rtsp_flags", "listen", "-i",
         "rtsp://127.0.0.1:" + std::to_string(vServerPorts[n]) + "/live/cam", "-t", "6", "-c", "copy", "-y",
         dir.File(sName + ".mkv")},
        dir.File(sName + ".txt"), dir.File(sName + ".txt")));
    ASSERT_GT(vServers.back(), 0);
  }
  std::vector<int> vStatus(vServers.size(), -1);
  {
    CUnitRun run(dir.File("root"), iUnitPort, dir.File("out2.txt"));
    ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(dir.File("out2.txt"));
    for (size_t n = 0; n < vServers.size(); ++n) {
      const bool bExited =
          vrxtest::WaitUntil([&] { return waitpid(vServers[n], &vStatus[n], WNOHANG) == vServers[n]; }, 120);
      if (!bExited) {
        kill(vServers[n], SIGTERM);
        waitpid(vServers[n], &vStatus[n], 0);
      }
      EXPECT_TRUE(bExited) << vrxtest::ReadFile(dir.File("udp" + std::to_string(n) + ".txt"));
    }
    EXPECT_EQ(run.Terminate(), 2);
  }
  for (size_t n = 0; n < vServers.size(); ++n) {
    const std::string sName = "udp" + std::to_string(n);
    EXPECT_TRUE(WIFEXITED(vStatus[n]) && WEXITSTATUS(vStatus[n]) == 0) << vrxtest::ReadFile(dir.File(sName + ".txt"));
    CheckRecordedPush(dir, dir.File(sName + ".mkv"));
  }
}

// A receiver of the test's own: the first ANNOUNCE goes without
// credentials, the one after its 401 with Digest (checked by its own MD5),
// as do the later requests; its session goes into the second SETUP and
// RECORD, and RTP comes on both announced interleave channels.
TEST(MediaUnitRTSPPush, AReceiversChallengeAndSessionAreAnswered) {
  vrxtest::TempDir dir;
  const int iUnitPort = vrxtest::FreeTcpPort();
  const int iServerPort = vrxtest::FreeTcpPort();
  WriteRTSPOutputStream(dir, iUnitPort, iServerPort);
  if (HasFatalFailure()) return;
  const std::string sSeen = dir.File("seen.json");
  const pid_t pidReceiver = vrxtest::SpawnWithOutput(
      {"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/rtsp_push_receiver.py",
       std::to_string(iServerPort), "pusher", kPushPassword},
      sSeen, dir.File("receiver_err.txt"));
  ASSERT_GT(pidReceiver, 0);
  int iStatus = -1;
  {
    CUnitRun run(dir.File("root"), iUnitPort, dir.File("out2.txt"));
    ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(dir.File("out2.txt"));
    const bool bExited =
        vrxtest::WaitUntil([&] { return waitpid(pidReceiver, &iStatus, WNOHANG) == pidReceiver; }, 120);
    if (!bExited) {
      kill(pidReceiver, SIGTERM);
      waitpid(pidReceiver, &iStatus, 0);
    }
    EXPECT_TRUE(bExited);
    EXPECT_EQ(run.Terminate(), 2);
  }
  const std::string sJSON = vrxtest::ReadFile(sSeen);
  SCOPED_TRACE(sJSON + vrxtest::ReadFile(dir.File("receiver_err.txt")));
  auto Has = [&](const std::string& sPart) { return sJSON.find(sPart) != std::string::npos; };
  EXPECT_TRUE(Has("\"requests\": [\"ANNOUNCE\", \"ANNOUNCE\", \"SETUP\", \"SETUP\", \"RECORD\"]"));
  EXPECT_TRUE(Has("\"first_announce_auth\": null"));
  EXPECT_TRUE(Has("\"digest_ok\": [true, true, true, true]"));
  EXPECT_TRUE(Has("\"setup_sessions\": [null, \"srv-abc\"]"));
  EXPECT_TRUE(Has("\"record_session\": \"srv-abc\""));
  EXPECT_TRUE(Has("H264/90000"));
  EXPECT_TRUE(Has("mpeg4-generic"));
  EXPECT_TRUE(Has("\"2/96\": ")) << "audio RTP on the announced channel";
  EXPECT_TRUE(Has("\"4/97\": ")) << "video RTP on the announced channel";
  EXPECT_FALSE(Has("bad_frame"));
}

}  // namespace
