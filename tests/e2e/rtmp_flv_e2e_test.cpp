// The running mediaunit serves RTMP players and HTTP-FLV readers on its
// messaging port as a new user finds it: started as scripts/run.sh starts
// it (the capture stand-in's moving pattern, AAC audio), with a user added
// on its "/admin" pages. ffmpeg and rtmpdump play over RTMP, curl reads the
// FLV stream; ffprobe, ffmpeg and flvmeta check what they kept. The small
// player in rtmp_client.py tries the commands one by one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/app/recorded_file_check.h"
#include "support/e2e/admin_client.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/transport/private_network.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CUnitRun;

const char kFlvParams[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kFlvUser[] = "flvviewer";
const char kFlvPassword[] = "Pw-7d2e1b";  // must appear in no log and no answer

const char kAddFlvViewer[] =
    "name, secret = step.split(':', 1)\n"
    "login(pw)\n"
    "print(page(change_password(pw, 'adm1n pass')))\n"
    "print(page(add_user(name, secret)))\n";

class MediaUnitFlv : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pDir = new vrxtest::TempDir();
    s_iPort = vrxtest::FreeTcpPort();
    const std::string sRoot = s_pDir->File("root");
    {
      CUnitRun first(sRoot, s_iPort, s_pDir->File("out1.txt"));
      ASSERT_TRUE(first.WaitForLoop(1)) << vrxtest::ReadFile(s_pDir->File("out1.txt"));
      const std::string sOneTime = vrxtest::OneTimeAdminPassword(sRoot);
      ASSERT_FALSE(sOneTime.empty());
      EXPECT_EQ(vrxtest::AdminClient(s_iPort, sOneTime, std::string(kFlvUser) + ":" + kFlvPassword, kAddFlvViewer),
                "main_menu\nusers\n");
      EXPECT_EQ(first.Terminate(), 2);
    }
    // Two guest channels at most: the cap is tried below.
    ASSERT_TRUE(vrxtest::ReplaceInFile(sRoot + kFlvParams, {{"<vrx:MaxGuestChannels>128</vrx:MaxGuestChannels>",
                                                             "<vrx:MaxGuestChannels>2</vrx:MaxGuestChannels>"}}));
    s_sDevice = vrxtest::AttributeValue(vrxtest::ReadFile(sRoot + kFlvParams), "vrx:DeviceID");
    ASSERT_FALSE(s_sDevice.empty());
    s_pRun = new CUnitRun(sRoot, s_iPort, s_pDir->File("out2.txt"));
    ASSERT_TRUE(s_pRun->WaitForLoop(2)) << vrxtest::ReadFile(s_pDir->File("out2.txt"));
  }
  static void TearDownTestSuite() {
    if (s_pRun) {
      EXPECT_EQ(s_pRun->Terminate(), 2);
      const std::string sRoot = s_pDir->File("root");
      const std::string sKept = vrxtest::ReadFile(sRoot + CUnitRun::kLogFile) +
                                vrxtest::ReadFile(s_pDir->File("out1.txt")) +
                                vrxtest::ReadFile(s_pDir->File("out2.txt")) + vrxtest::ReadFile(sRoot + kFlvParams);
      EXPECT_EQ(sKept.find(kFlvPassword), std::string::npos);
    }
    delete s_pRun;
    s_pRun = nullptr;
    delete s_pDir;
    s_pDir = nullptr;
  }

  static std::string Up(const std::string& sPassword = kFlvPassword) {
    return "?up=" + std::string(kFlvUser) + "," + sPassword;
  }
  static std::string RtmpURL(const std::string& sTracks, const std::string& sUp) {
    return "rtmp://127.0.0.1:" + std::to_string(s_iPort) + "/live/device_" + s_sDevice + sTracks + sUp;
  }
  static std::string FlvURL(const std::string& sTracks, const std::string& sUp) {
    return "http://127.0.0.1:" + std::to_string(s_iPort) + "/stream/device_" + s_sDevice + sTracks + ".flv" + sUp;
  }
  static std::string Credentials() { return std::string(kFlvUser) + ":" + kFlvPassword; }

  static vrxtest::TempDir* s_pDir;
  static CUnitRun* s_pRun;
  static int s_iPort;
  static std::string s_sDevice;
};

vrxtest::TempDir* MediaUnitFlv::s_pDir = nullptr;
CUnitRun* MediaUnitFlv::s_pRun = nullptr;
int MediaUnitFlv::s_iPort = 0;
std::string MediaUnitFlv::s_sDevice;

// ffprobe's streams of a file: both tracks at the unit's configured size
// and sample rate.
void ExpectBothStreams(const std::string& sFile) {
  std::string sProbe;
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFPROBE_PATH, "-v", "error", "-show_streams", sFile}, &sProbe), 0) << sProbe;
  EXPECT_NE(sProbe.find("codec_name=h264"), std::string::npos) << sProbe;
  EXPECT_NE(sProbe.find("codec_name=aac"), std::string::npos) << sProbe;
  EXPECT_NE(sProbe.find("\nwidth=640\nheight=480\n"), std::string::npos) << sProbe;
  EXPECT_NE(sProbe.find("\nsample_rate=16000\n"), std::string::npos) << sProbe;
}

// flvmeta's check of a file: no error. (It warns of what FLV's AAC flags
// and the metadata's text codec names cannot say otherwise.)
void ExpectCleanFlv(const std::string& sFile) {
  std::string sOut;
  EXPECT_EQ(vrxtest::RunTool({"/usr/bin/flvmeta", "--check", sFile}, &sOut), 0) << sOut;
  EXPECT_NE(sOut.find("\n0 error(s)"), std::string::npos) << sOut;
}

// The sound stand-in hands its audio over unpaced (many frames a
// millisecond), which the unit slowed by the address sanitizer cannot
// carry in real time; the stream with audio is checked in the build
// without sanitizer.
#ifdef __SANITIZE_ADDRESS__
#define VRX_SKIP_AUDIO_UNDER_ASAN() GTEST_SKIP() << "the stream with audio is checked in the build without sanitizer"
#else
#define VRX_SKIP_AUDIO_UNDER_ASAN() (void)0
#endif

TEST_F(MediaUnitFlv, FfmpegPlaysThePattern) {
  const std::string sFile = s_pDir->File("video.flv");
  std::string sOut;
  EXPECT_EQ(vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-i", RtmpURL("_camera_1", Up()), "-t",
                              "10", "-c", "copy", "-y", sFile},
                             &sOut),
            0)
      << sOut;
  ExpectCleanFlv(sFile);
  // Key frame first, decoded without a word, the moving pattern.
  const std::vector<vrxtest::SProbedFrame> vFrames = vrxtest::ProbeFrames(sFile);
  ASSERT_GT(vFrames.size(), 10u);
  EXPECT_TRUE(vFrames[0].bKey);
  EXPECT_EQ(vFrames[0].iWidth, 640);
  EXPECT_EQ(vFrames[0].iHeight, 480);
  bool bRan = false;
  EXPECT_EQ(vrxtest::DecodeComplaints(sFile, bRan), "");
  EXPECT_TRUE(bRan);
  vrxtest::CheckPatternPictures(*s_pDir, sFile, {640, 480, 640, 480, 640, 480, false});
}

TEST_F(MediaUnitFlv, FfmpegAndRtmpdumpPlayBothTracks) {
  VRX_SKIP_AUDIO_UNDER_ASAN();
  const std::string sFile = s_pDir->File("out.flv");
  std::string sOut;
  EXPECT_EQ(vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-i", RtmpURL("_camera_1_mic_1", Up()),
                              "-t", "10", "-c", "copy", "-y", sFile},
                             &sOut),
            0)
      << sOut;
  ExpectBothStreams(sFile);
  ExpectCleanFlv(sFile);

  const std::string sDump = s_pDir->File("d.flv");
  // A live dump runs until interrupted; rtmpdump then closes its file.
  (void)vrxtest::RunTool({"/usr/bin/timeout", "-s", "INT", "10", "/usr/bin/rtmpdump", "-q", "-v", "-r",
                          RtmpURL("_camera_1_mic_1", Up()), "-o", sDump},
                         &sOut);
  ExpectBothStreams(sDump);
  ExpectCleanFlv(sDump);
}

TEST_F(MediaUnitFlv, AWrongOrMissingUserPlaysNothing) {
  for (const std::string& sUp : {Up("wrong-password"), std::string()}) {
    SCOPED_TRACE(sUp.empty() ? "no up" : "wrong up");
    std::string sOut;
    EXPECT_NE(vrxtest::RunTool({"/usr/bin/timeout", "30", vrxtest::FFPROBE_PATH, "-v", "error", "-rw_timeout", "5000000",
                                "-show_streams", RtmpURL("_camera_1", sUp)},
                               &sOut),
              0);
    EXPECT_EQ(sOut.find("codec_name"), std::string::npos) << sOut;
  }
}

TEST_F(MediaUnitFlv, ThePlayerCommandsOneByOne) {
  std::string sOut;
  EXPECT_EQ(vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/rtmp_client.py",
                              std::to_string(s_iPort), s_sDevice, Credentials(), "cases"},
                             &sOut),
            0)
      << sOut;
  EXPECT_NE(sOut.find(" 0 failed"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("metadata width=640 height=480"), std::string::npos) << sOut;
}

TEST_F(MediaUnitFlv, AudioAndVideoStayTogetherForAMinute) {
  VRX_SKIP_AUDIO_UNDER_ASAN();
  std::string sOut;
  ASSERT_EQ(vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/rtmp_client.py",
                              std::to_string(s_iPort), s_sDevice, Credentials(), "sync", "60"},
                             &sOut),
            0)
      << sOut;
  long long llVideo = -1, llAudio = -1;
  ASSERT_EQ(sscanf(sOut.c_str(), "last video %lld audio %lld", &llVideo, &llAudio), 2) << sOut;
  // The sound stand-in off the board hands over its audio unpaced, far
  // faster than its sample rate; the times can only keep together once it
  // is paced.
  if (sOut.find("unpaced audio") != std::string::npos) GTEST_SKIP() << sOut;
  EXPECT_GT(llVideo, 50000) << sOut;
  EXPECT_LE(std::llabs(llVideo - llAudio), 100) << sOut;
}

TEST_F(MediaUnitFlv, CurlReadsTheFlvStream) {
  VRX_SKIP_AUDIO_UNDER_ASAN();
  const std::string sFile = s_pDir->File("x.flv");
  const std::string sHeaders = s_pDir->File("x.headers");
  std::string sOut;
  // curl ends at its time limit (28) with what came until then.
  EXPECT_EQ(vrxtest::RunTool({"/usr/bin/curl", "-sN", "--max-time", "10", "-D", sHeaders, "-o", sFile,
                              FlvURL("_camera_1_mic_1", Up())},
                             &sOut),
            28)
      << sOut;
  const std::string sHead = vrxtest::ReadFile(sHeaders);
  EXPECT_EQ(sHead.compare(0, 15, "HTTP/1.1 200 OK"), 0) << sHead;
  EXPECT_NE(sHead.find("Content-Type: video/x-flv"), std::string::npos) << sHead;
  const std::string sBody = vrxtest::ReadFile(sFile);
  ASSERT_GT(sBody.size(), 13u);
  EXPECT_EQ(sBody.substr(0, 13), std::string("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13));
  ExpectBothStreams(sFile);
  // A read cut at a time limit ends inside a tag: the check is of a copy
  // that ends at a tag boundary.
  const std::string sCopy = s_pDir->File("x-copy.flv");
  EXPECT_EQ(vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-i", sFile, "-c", "copy", "-y", sCopy},
                             &sOut),
            0)
      << sOut;
  ExpectCleanFlv(sCopy);
}

TEST_F(MediaUnitFlv, CurlReadsThePatternOfAVideoStream) {
  const std::string sFile = s_pDir->File("v.flv");
  std::string sCode;
  EXPECT_EQ(vrxtest::RunTool({"/usr/bin/curl", "-sN", "--max-time", "10", "-w", "%{http_code}", "-o", sFile,
                              FlvURL("_camera_1", Up())},
                             &sCode),
            28);
  EXPECT_EQ(sCode, "200");
  // The flags byte says video only; the tags are the moving pattern.
  EXPECT_EQ(vrxtest::ReadFile(sFile).substr(0, 5), std::string("FLV\x01\x01", 5));
  const std::vector<vrxtest::SProbedFrame> vFrames = vrxtest::ProbeFrames(sFile);
  ASSERT_GT(vFrames.size(), 10u);
  EXPECT_TRUE(vFrames[0].bKey);
  vrxtest::CheckPatternPictures(*s_pDir, sFile, {640, 480, 640, 480, 640, 480, false});
}

TEST_F(MediaUnitFlv, HeadsUsersAndTheCap) {
  // Ten HEADs on one connection that stays open, then two readers: the cap
  // of two channels lets the first in and turns the second away, so the
  // HEADs left exactly one channel.
  const std::string sHelper =
      "import socket, sys\n"
      "port, path = int(sys.argv[1]), sys.argv[2]\n"
      "def answer(s, head_only):\n"
      "    buf = b''\n"
      "    while b'\\r\\n\\r\\n' not in buf:\n"
      "        data = s.recv(4096)\n"
      "        if not data: break\n"
      "        buf += data\n"
      "    head, _, rest = buf.partition(b'\\r\\n\\r\\n')\n"
      "    return head.split(b'\\r\\n')[0].decode(), rest\n"
      "s = socket.create_connection(('127.0.0.1', port), timeout=30)\n"
      "heads = []\n"
      "for i in range(10):\n"
      "    s.sendall(('HEAD ' + path + ' HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n').encode())\n"
      "    line, rest = answer(s, True)\n"
      "    heads.append(line)\n"
      "    if rest: print('body after HEAD', rest[:20])\n"
      "print('heads', sum(h == 'HTTP/1.1 200 OK' for h in heads))\n"
      "readers = []\n"
      "for i in range(2):\n"
      "    r = socket.create_connection(('127.0.0.1', port), timeout=30)\n"
      "    r.sendall(('GET ' + path + ' HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n').encode())\n"
      "    line, rest = answer(r, False)\n"
      "    readers.append(r)\n"
      "    print('reader', line)\n";
  const std::string sScript = s_pDir->File("heads.py");
  ASSERT_TRUE(vrxtest::WriteFile(sScript, sHelper));
  const std::string sPath = "/stream/device_" + s_sDevice + "_camera_1.flv" + Up();
  std::string sOut;
  EXPECT_EQ(vrxtest::RunTool({"/usr/bin/python3", sScript, std::to_string(s_iPort), sPath}, &sOut), 0) << sOut;
  EXPECT_EQ(sOut, "heads 10\nreader HTTP/1.1 200 OK\nreader HTTP/1.1 503 Service Unavailable\n");

  const std::string sFile = s_pDir->File("users.flv");
  auto fnCode = [&](const std::string& sURL, const char* szTime) {
    std::string sCode;
    (void)vrxtest::RunTool({"/usr/bin/curl", "-s", "-o", sFile, "-w", "%{http_code}", "--max-time", szTime, sURL},
                           &sCode);
    return sCode;
  };
  // The right user streams; a wrong one gets nothing, a missing one the
  // challenge (unlisted users have no level).
  EXPECT_EQ(fnCode(FlvURL("_camera_1", Up()), "3"), "200");
  EXPECT_EQ(fnCode(FlvURL("_camera_1", Up("wrong-password")), "10"), "404");
  EXPECT_EQ(fnCode(FlvURL("_camera_1", ""), "10"), "401");
  // Past the address's limit of failed passwords the right one is refused too.
  for (int i = 0; i < 10; ++i) (void)fnCode(FlvURL("_camera_1", Up("wrong-" + std::to_string(i))), "10");
  EXPECT_EQ(fnCode(FlvURL("_camera_1", Up()), "10"), "404");
}

// Where npm keeps its global packages, when playwright-core and mpegts.js
// are there; "" otherwise.
std::string FlvBrowserModules() {
  std::string sOut;
  if (vrxtest::RunShell("npm root -g 2>/dev/null", &sOut) != 0) return "";
  while (!sOut.empty() && (sOut.back() == '\n' || sOut.back() == '\r')) sOut.pop_back();
  if (access((sOut + "/playwright-core/package.json").c_str(), R_OK) != 0) return "";
  return access((sOut + "/mpegts.js/dist/mpegts.js").c_str(), R_OK) == 0 ? sOut : "";
}

// A unit of its own in a network namespace of the test's own, its stream
// played by headless Chromium with mpegts.js.
TEST(MediaUnitFlvBrowser, ChromiumPlaysTheFlvStream) {
  const char kBrowser[] = "/usr/bin/chromium-headless-shell";
  if (access(kBrowser, X_OK) != 0) GTEST_SKIP() << "chromium-headless-shell is not installed";
  const std::string sModules = FlvBrowserModules();
  if (sModules.empty()) GTEST_SKIP() << "playwright-core or mpegts.js is not installed (scripts/install-deps.sh)";
  const std::string sWhy = vrxtest::RunInPrivateNetwork([&] {
    vrxtest::TempDir dir;
    const int iPort = vrxtest::FreeTcpPort();
    const std::string sRoot = dir.File("root");
    {
      CUnitRun first(sRoot, iPort, dir.File("out1.txt"));
      ASSERT_TRUE(first.WaitForLoop(1)) << vrxtest::ReadFile(dir.File("out1.txt"));
      const std::string sOneTime = vrxtest::OneTimeAdminPassword(sRoot);
      ASSERT_FALSE(sOneTime.empty());
      EXPECT_EQ(vrxtest::AdminClient(iPort, sOneTime, std::string(kFlvUser) + ":" + kFlvPassword, kAddFlvViewer),
                "main_menu\nusers\n");
      EXPECT_EQ(first.Terminate(), 2);
    }
    const std::string sDevice = vrxtest::AttributeValue(vrxtest::ReadFile(sRoot + kFlvParams), "vrx:DeviceID");
    CUnitRun run(sRoot, iPort, dir.File("out2.txt"));
    ASSERT_TRUE(run.WaitForLoop(2)) << vrxtest::ReadFile(dir.File("out2.txt"));
    std::string sOut;
    vrxtest::RunShell("NODE_PATH='" + sModules + "' HOME='" + dir.Path() + "' timeout 150 node '" + VRX_SOURCE_DIR +
                          "/tests/e2e/flv_browser.js' " + kBrowser + " '" + sModules + "/mpegts.js/dist/mpegts.js' " +
                          "http://127.0.0.1:" + std::to_string(iPort) + " '/stream/device_" + sDevice +
                          "_camera_1.flv?up=" + kFlvUser + "," + kFlvPassword + "' 5 2>" + dir.File("browser.err"),
                      &sOut);
    double dTime = 0;
    int iWidth = 0, iHeight = 0;
    const size_t uTime = sOut.find("\"currentTime\":");
    ASSERT_NE(uTime, std::string::npos) << sOut << vrxtest::ReadFile(dir.File("browser.err"));
    dTime = atof(sOut.c_str() + uTime + 14);
    const size_t uWidth = sOut.find("\"videoWidth\":");
    const size_t uHeight = sOut.find("\"videoHeight\":");
    ASSERT_TRUE(uWidth != std::string::npos && uHeight != std::string::npos) << sOut;
    iWidth = atoi(sOut.c_str() + uWidth + 13);
    iHeight = atoi(sOut.c_str() + uHeight + 14);
    EXPECT_GT(dTime, 5.0) << sOut << vrxtest::ReadFile(dir.File("browser.err"));
    EXPECT_EQ(iWidth, 640) << sOut;
    EXPECT_EQ(iHeight, 480) << sOut;
    EXPECT_EQ(run.Terminate(), 2);
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace
