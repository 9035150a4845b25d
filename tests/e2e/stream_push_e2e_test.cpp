// The running mediaunit pushes a media output stream of its parameters file
// to an outside RTMP server: nginx with its RTMP module on a loopback port,
// with a configuration of the test's own. ffprobe and ffmpeg read the
// stream back from nginx; the server is stopped and started again to see
// the unit publish anew.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/app/recorded_file_check.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/run_together.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace {

using vrxtest::CUnitRun;

const char kParams[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kNginxModule[] = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
const char kStreamPassword[] = "Pw-push-51c3";  // must appear in no log
const char kStreamKey[] = "Sk-9f02ad";          // nor the stream key of the address

// nginx in the foreground, one process, every file under the test's folder.
class CNginxRtmp {
 public:
  CNginxRtmp(const vrxtest::TempDir& dir, int iPort) : m_sPrefix(dir.File("nginx")) {
    vrxtest::MakeParentFolders(m_sPrefix + "/logs/x");
    const std::string sConf = "load_module " + std::string(kNginxModule) +
                              ";\n"
                              "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                              "pid " + m_sPrefix + "/nginx.pid;\n"
                              "error_log " + m_sPrefix + "/logs/error.log info;\n"
                              "events { worker_connections 64; }\n"
                              "rtmp { server { listen 127.0.0.1:" + std::to_string(iPort) +
                              ";\n application live { live on; record off; } } }\n";
    vrxtest::WriteFile(m_sPrefix + "/nginx.conf", sConf);
  }
  ~CNginxRtmp() { Stop(); }
  bool Start() {
    m_pid = vrxtest::SpawnWithOutput({"/usr/sbin/nginx", "-p", m_sPrefix, "-c", m_sPrefix + "/nginx.conf", "-e",
                                      m_sPrefix + "/logs/error.log"},
                                     m_sPrefix + "/out.txt", m_sPrefix + "/out.txt");
    return m_pid > 0;
  }
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  // How many times a publisher started on the stream.
  size_t Publishes() const {
    const std::string sLog = vrxtest::ReadFile(m_sPrefix + "/logs/error.log");
    size_t nCount = 0;
    for (size_t n = sLog.find("publish: name='cam'"); n != std::string::npos; n = sLog.find("publish: name='cam'", n + 1))
      ++nCount;
    return nCount;
  }
  std::string Log() const { return vrxtest::ReadFile(m_sPrefix + "/logs/error.log"); }

 private:
  const std::string m_sPrefix;
  pid_t m_pid = -1;
};

class MediaUnitPush : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(kNginxModule, R_OK) != 0) return;  // each test skips
    s_pDir = new vrxtest::TempDir();
    s_iPort = vrxtest::FreeTcpPort();
    s_iServerPort = vrxtest::FreeTcpPort();
    const std::string sRoot = s_pDir->File("root");
    {
      CUnitRun first(sRoot, s_iPort, s_pDir->File("out1.txt"));
      ASSERT_TRUE(first.WaitForLoop(1)) << vrxtest::ReadFile(s_pDir->File("out1.txt"));
      EXPECT_EQ(first.Terminate(), 2);
    }
    // One output stream of both tracks, with a login the server is given
    // nothing of and that goes into no log.
    const std::string sStream =
        "<vrx:MediaOutputStreams __merge_options=\"erase_children\"><vrx:MediaOutputStream vrx:Enable=\"True\" "
        "vrx:Name=\"push\" vrx:Address=\"rtmp://127.0.0.1:" +
        std::to_string(s_iServerPort) +
        "/live/cam?key=" + kStreamKey + "\" vrx:UserName=\"pusher\" vrx:Password=\"" + kStreamPassword +
        "\" vrx:VideoChannel=\"0\" vrx:AudioChannel=\"0\" vrx:TransportProtocol=\"TCP\"/></vrx:MediaOutputStreams>";
    ASSERT_TRUE(vrxtest::ReplaceInFile(
        sRoot + kParams, {{"<vrx:MediaOutputStreams __merge_options=\"erase_children\"/>", sStream}}));
    s_pServer = new CNginxRtmp(*s_pDir, s_iServerPort);
    ASSERT_TRUE(s_pServer->Start());
    s_pRun = new CUnitRun(sRoot, s_iPort, s_pDir->File("out2.txt"));
    ASSERT_TRUE(s_pRun->WaitForLoop(2)) << vrxtest::ReadFile(s_pDir->File("out2.txt"));
  }
  static void TearDownTestSuite() {
    if (s_pRun) {
      EXPECT_EQ(s_pRun->Terminate(), 2);
      const std::string sRoot = s_pDir->File("root");
      const std::string sLogs = vrxtest::ReadFile(sRoot + CUnitRun::kLogFile) +
                                vrxtest::ReadFile(s_pDir->File("out1.txt")) +
                                vrxtest::ReadFile(s_pDir->File("out2.txt"));
      EXPECT_EQ(sLogs.find(kStreamPassword), std::string::npos);
      EXPECT_EQ(sLogs.find(kStreamKey), std::string::npos);
    }
    delete s_pRun;
    s_pRun = nullptr;
    delete s_pServer;
    s_pServer = nullptr;
    delete s_pDir;
    s_pDir = nullptr;
  }
  void SetUp() override {
    if (!s_pServer) GTEST_SKIP() << "nginx's RTMP module (libnginx-mod-rtmp) is not installed";
  }
  static std::string ServerURL() { return "rtmp://127.0.0.1:" + std::to_string(s_iServerPort) + "/live/cam"; }
  // Waits until nginx has a publisher past the given count.
  static bool WaitForPublish(size_t nBefore) {
    return vrxtest::WaitUntil([&] { return s_pServer->Publishes() > nBefore; }, 60);
  }

  static vrxtest::TempDir* s_pDir;
  static CUnitRun* s_pRun;
  static CNginxRtmp* s_pServer;
  static int s_iPort;
  static int s_iServerPort;
};

vrxtest::TempDir* MediaUnitPush::s_pDir = nullptr;
CUnitRun* MediaUnitPush::s_pRun = nullptr;
CNginxRtmp* MediaUnitPush::s_pServer = nullptr;
int MediaUnitPush::s_iPort = 0;
int MediaUnitPush::s_iServerPort = 0;

// Both tracks as the unit makes them, the moving pattern in the pictures,
// and ffmpeg decodes the stream without a complaint. The players in
// vBeside play while the stream is kept; their results are left in it.
void ExpectPushedStream(const vrxtest::TempDir& dir, const std::string& sURL, const std::string& sName,
                        std::vector<vrxtest::SToolRun>& vBeside) {
  const std::string sFile = dir.File(sName);
  vBeside.insert(vBeside.begin(), vrxtest::SToolRun({vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-i", sURL, "-t",
                                                     "8", "-c", "copy", "-y", sFile}));
  vrxtest::RunTogether(vBeside);
  const vrxtest::SToolRun kept = vBeside.front();
  vBeside.erase(vBeside.begin());
  ASSERT_EQ(kept.iStatus, 0) << kept.sOut << kept.sErrors;
  std::string sOut;
  std::string sProbe;
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFPROBE_PATH, "-v", "error", "-show_streams", sFile}, &sProbe), 0) << sProbe;
  EXPECT_NE(sProbe.find("codec_name=h264"), std::string::npos) << sProbe;
  EXPECT_NE(sProbe.find("codec_name=aac"), std::string::npos) << sProbe;
  EXPECT_NE(sProbe.find("\nwidth=640\nheight=480\n"), std::string::npos) << sProbe;
  EXPECT_NE(sProbe.find("\nsample_rate=16000\n"), std::string::npos) << sProbe;
  // The pictures decode without a word and show the moving pattern. (Sound
  // is checked by ffprobe only: on a loaded machine the capture stand-in
  // may hand two frames one time, which ffmpeg reports.)
  const std::string sVideo = dir.File("video_" + sName);
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-i", sFile, "-map", "0:v", "-c",
                              "copy", "-y", sVideo},
                             &sOut),
            0)
      << sOut;
  bool bRan = false;
  EXPECT_EQ(vrxtest::DecodeComplaints(sVideo, bRan), "");
  EXPECT_TRUE(bRan);
  vrxtest::CheckPatternPictures(dir, sVideo, {640, 480, 640, 480, 640, 480, false});
}

TEST_F(MediaUnitPush, NginxServesTheStreamTheUnitPublishes) {
  ASSERT_TRUE(WaitForPublish(0)) << s_pServer->Log();
  // Beside it, the pictures read live for a while: no error from the
  // decoder, one publisher all along.
  std::vector<vrxtest::SToolRun> vLive = {
      {{vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-i", ServerURL(), "-t", "5", "-map", "0:v", "-f", "null", "-"}}};
  ExpectPushedStream(*s_pDir, ServerURL(), "first.flv", vLive);
  ASSERT_EQ(vLive.size(), 1u);
  EXPECT_EQ(vLive[0].iStatus, 0) << vLive[0].sErrors;
  EXPECT_EQ(vLive[0].sOut, "");
  EXPECT_EQ(s_pServer->Publishes(), 1u) << s_pServer->Log();
  EXPECT_EQ(s_pServer->Log().find("too big"), std::string::npos) << s_pServer->Log();
  // The server got the stream key the address carries.
  EXPECT_NE(s_pServer->Log().find(std::string("args='key=") + kStreamKey + "'"), std::string::npos) << s_pServer->Log();
}

TEST_F(MediaUnitPush, TheUnitPublishesAgainAfterTheServerRestarts) {
  ASSERT_TRUE(WaitForPublish(0)) << s_pServer->Log();
  const size_t nBefore = s_pServer->Publishes();
  s_pServer->Stop();
  ASSERT_TRUE(s_pServer->Start());
  ASSERT_TRUE(WaitForPublish(nBefore)) << s_pServer->Log();
  std::vector<vrxtest::SToolRun> vNone;
  ExpectPushedStream(*s_pDir, ServerURL(), "again.flv", vNone);
}

}  // namespace
