// The running mediaunit serves RTSP players on its messaging port as a new
// user finds it: started as scripts/run.sh starts it (the capture stand-in's
// moving pattern, AAC audio), with a user added on its "/admin" pages as an
// administrator adds one after the first start. ffprobe
// and ffmpeg play the stream over interleaved TCP and over UDP; the small
// player in rtsp_client.py tries the transports and limits a player may
// get wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/app/recorded_file_check.h"
#include "support/e2e/admin_client.h"
#include "support/e2e/unit_run.h"
#include "support/media/ffmpeg_streams.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/run_together.h"
#include "support/temp_root.h"
#include "support/transport/private_network.h"
#include "tests/e2e/unit_with_viewer.h"
#include "tests/web/receivers/rtsp_source.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CUnitRun;

using namespace vrxtest::viewer;  // kParams, kUser, kPassword, StartUnitWithViewer

// A unit of a test's own, started by StartUnitWithViewer on a root and
// port of its own.
struct SOwnUnit {
  vrxtest::TempDir dir;
  const int iPort = vrxtest::FreeTcpPort();
  std::unique_ptr<CUnitRun> pRun;
  std::string sDevice;

  void Start(const std::function<void(const std::string&)>& fnBefore) {
    StartUnitWithViewer(dir, iPort, fnBefore, pRun, sDevice);
  }
  std::string Identifier(const std::string& sTracks) const { return "device_" + sDevice + sTracks; }
  std::string URL(const std::string& sTracks) const {
    return "rtsp://" + std::string(kUser) + ":" + kPassword + "@127.0.0.1:" + std::to_string(iPort) + "/stream/" +
           Identifier(sTracks) + ".sdp";
  }
};

class MediaUnitRTSP : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pDir = new vrxtest::TempDir();
    s_iPort = vrxtest::FreeTcpPort();
    std::unique_ptr<CUnitRun> pRun;
    StartUnitWithViewer(
        *s_pDir, s_iPort,
        [](const std::string& sRoot) {
          // Two guest channels at most: the cap is tried below.
          ASSERT_TRUE(vrxtest::ReplaceInFile(sRoot + kParams,
                                             {{"<vrx:MaxGuestChannels>128</vrx:MaxGuestChannels>",
                                               "<vrx:MaxGuestChannels>2</vrx:MaxGuestChannels>"}}))
              << vrxtest::ReadFile(sRoot + kParams);
        },
        pRun, s_sDevice);
    s_pRun = pRun.release();
  }
  static void TearDownTestSuite() {
    if (s_pRun) {
      EXPECT_EQ(s_pRun->Terminate(), 2);
      // Neither the unit's log, nor its console, nor its parameters file
      // ever holds the password.
      const std::string sRoot = s_pDir->File("root");
      const std::string sKept = vrxtest::ReadFile(sRoot + CUnitRun::kLogFile) +
                                vrxtest::ReadFile(s_pDir->File("out1.txt")) +
                                vrxtest::ReadFile(s_pDir->File("out2.txt")) + vrxtest::ReadFile(sRoot + kParams);
      EXPECT_EQ(sKept.find(kPassword), std::string::npos);
    }
    delete s_pRun;
    s_pRun = nullptr;
    delete s_pDir;
    s_pDir = nullptr;
  }

  static std::string URL(const std::string& sTracks) {
    return "rtsp://" + std::string(kUser) + ":" + kPassword + "@127.0.0.1:" + std::to_string(s_iPort) +
           "/stream/device_" + s_sDevice + sTracks + ".sdp";
  }

  static vrxtest::TempDir* s_pDir;
  static CUnitRun* s_pRun;
  static int s_iPort;
  static std::string s_sDevice;
};

vrxtest::TempDir* MediaUnitRTSP::s_pDir = nullptr;
CUnitRun* MediaUnitRTSP::s_pRun = nullptr;
int MediaUnitRTSP::s_iPort = 0;
std::string MediaUnitRTSP::s_sDevice;

// The value of "key=" in ffprobe's default output; empty when absent.
std::string ProbeValue(const std::string& sOut, const std::string& sKey) {
  const size_t n = sOut.find("\n" + sKey + "=");
  if (n == std::string::npos) return "";
  const size_t nStart = n + sKey.size() + 2;
  return sOut.substr(nStart, sOut.find('\n', nStart) - nStart);
}

// What the small player prints for a DESCRIBE of the identifier ("DESCRIBE
// <status> <seconds>", then the SDP).
std::string Describe(int iPort, const std::string& sIdentifier) {
  std::string sOut;
  EXPECT_EQ(vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/rtsp_client.py",
                              std::to_string(iPort), sIdentifier, std::string(kUser) + ":" + kPassword, "describe"},
                             &sOut),
            0);
  return sOut;
}

// The frame rate the unit announces for its video ("a=framerate:" of the
// SDP): the count of ten seconds is checked against it, not against the
// rate ffprobe guesses from a few jittering timestamps. 0 when none.
// The players just before may still hold the suite's two guest channels
// until the unit has seen them leave: a DESCRIBE refused for room (503) is
// asked again.
double AnnouncedFrameRate(int iPort, const std::string& sIdentifier) {
  std::string sOut;
  (void)vrxtest::WaitUntil([&] {
    sOut = Describe(iPort, sIdentifier);
    return sOut.rfind("DESCRIBE 503 ", 0) != 0;
  });
  const size_t n = sOut.find("a=framerate:");
  return n == std::string::npos ? 0.0 : atof(sOut.c_str() + n + 12);
}

// ffprobe's streams of the URL over the transport.
vrxtest::SToolRun Probe(const std::string& sURL, const char* szTransport, const char* szLevel = "error") {
  return {{vrxtest::FFPROBE_PATH, "-v", szLevel, "-rtsp_transport", szTransport, "-show_streams", sURL}};
}

// Ten seconds of a stream as ffmpeg plays and decodes it (one checksum line
// per decoded frame, in the demuxer's time base so that capture jitter
// makes no two frames share a tick): its status, what it said on its error
// output, and the decoded frames per kind.
struct SPlayed {
  int iStatus = -1;
  std::string sComplaints;
  int iVideoFrames = 0;
  int iAudioFrames = 0;
};

vrxtest::SToolRun PlayTenSeconds(const std::string& sURL, const char* szTransport) {
  return {{vrxtest::FFMPEG_PATH, "-nostdin", "-v", "warning", "-rtsp_transport", szTransport, "-i", sURL, "-t", "10",
           "-enc_time_base", "-1", "-f", "framecrc", "-"}};
}

SPlayed Played(const vrxtest::SToolRun& run) {
  SPlayed played;
  played.iStatus = run.iStatus;
  played.sComplaints = run.sErrors;
  const std::string& sOut = run.sOut;
  // "#codec_id N: name" names the output streams; "N, dts, ..." is a frame.
  std::string sVideoIndex = "-", sAudioIndex = "-";
  size_t uPos = 0;
  while (uPos < sOut.size()) {
    size_t uEnd = sOut.find('\n', uPos);
    if (uEnd == std::string::npos) uEnd = sOut.size();
    const std::string sLine = sOut.substr(uPos, uEnd - uPos);
    uPos = uEnd + 1;
    if (sLine.compare(0, 10, "#codec_id ") == 0) {
      const std::string sIndex = sLine.substr(10, sLine.find(':') - 10);
      if (sLine.find(": rawvideo") != std::string::npos) sVideoIndex = sIndex;
      if (sLine.find(": pcm_") != std::string::npos) sAudioIndex = sIndex;
    } else if (!sLine.empty() && sLine[0] != '#') {
      const std::string sIndex = sLine.substr(0, sLine.find(','));
      if (sIndex == sVideoIndex) ++played.iVideoFrames;
      if (sIndex == sAudioIndex) ++played.iAudioFrames;
    }
  }
  return played;
}

constexpr const char* kTransports[] = {"tcp", "udp"};

// Both transports are played side by side (two players: the suite's cap of
// guest channels).
TEST_F(MediaUnitRTSP, PlayersGetThePatternOverTCPAndUDP) {
  std::vector<vrxtest::SToolRun> vProbes;
  for (const char* szTransport : kTransports) vProbes.push_back(Probe(URL("_camera_1"), szTransport));
  vrxtest::RunTogether(vProbes);
  for (size_t u = 0; u < vProbes.size(); ++u) {
    SCOPED_TRACE(kTransports[u]);
    ASSERT_EQ(vProbes[u].iStatus, 0) << vProbes[u].sOut << vProbes[u].sErrors;
    EXPECT_EQ(ProbeValue(vProbes[u].sOut, "codec_name"), "h264") << vProbes[u].sOut;
  }
  const double dRate = AnnouncedFrameRate(s_iPort, "device_" + s_sDevice + "_camera_1");
  ASSERT_GT(dRate, 0);
  // Ten seconds as they come, kept as sent: every frame decodes without a
  // word and shows the moving pattern.
  std::vector<vrxtest::SToolRun> vPlayers;
  for (const char* szTransport : kTransports)
    vPlayers.push_back({{vrxtest::FFMPEG_PATH, "-nostdin", "-v", "warning", "-rtsp_transport", szTransport, "-i",
                         URL("_camera_1"), "-t", "10", "-c", "copy", "-y",
                         s_pDir->File(std::string("played-") + szTransport + ".mkv")}});
  vrxtest::RunTogether(vPlayers);
  for (size_t u = 0; u < vPlayers.size(); ++u) {
    SCOPED_TRACE(kTransports[u]);
    EXPECT_EQ(vPlayers[u].iStatus, 0);
    EXPECT_EQ(vPlayers[u].sOut, "");
    const std::string sFile = vPlayers[u].vArgs.back();
    const std::vector<vrxtest::SProbedFrame> vFrames = vrxtest::ProbeFrames(sFile);
    const double dWanted = 10.0 * dRate;
    EXPECT_NEAR(static_cast<double>(vFrames.size()), dWanted, dWanted / 100 + 1) << dRate;
    ASSERT_FALSE(vFrames.empty());
    // A viewer starts at the encoder's key frame (an I picture; the encoder
    // makes them without IDR after the first).
    EXPECT_EQ(vFrames[0].sPictType, "I");
    bool bRan = false;
    EXPECT_EQ(vrxtest::DecodeComplaints(sFile, bRan), "");
    EXPECT_TRUE(bRan);
    const int iWidth = vFrames[0].iWidth, iHeight = vFrames[0].iHeight;
    vrxtest::CheckPatternPictures(*s_pDir, sFile, {iWidth, iHeight, iWidth, iHeight, iWidth, iHeight, false});
  }
}

TEST_F(MediaUnitRTSP, FfprobeFindsVideoAndAudioOverBothTransports) {
  std::vector<vrxtest::SToolRun> vProbes;
  for (const char* szTransport : kTransports) vProbes.push_back(Probe(URL("_camera_1_mic_1"), szTransport, "quiet"));
  vrxtest::RunTogether(vProbes);
  for (size_t u = 0; u < vProbes.size(); ++u) {
    SCOPED_TRACE(kTransports[u]);
    const std::string& sProbe = vProbes[u].sOut;
    ASSERT_EQ(vProbes[u].iStatus, 0) << sProbe;
    EXPECT_NE(sProbe.find("codec_name=h264"), std::string::npos) << sProbe;
    EXPECT_NE(sProbe.find("codec_name=aac"), std::string::npos) << sProbe;
    EXPECT_NE(sProbe.find("\nwidth=640\nheight=480\n"), std::string::npos) << sProbe;
    EXPECT_NE(sProbe.find("\nsample_rate=16000\n"), std::string::npos) << sProbe;
    EXPECT_EQ(sProbe.find(kPassword), std::string::npos);
  }
  const double dRate = AnnouncedFrameRate(s_iPort, "device_" + s_sDevice + "_camera_1_mic_1");
  ASSERT_GT(dRate, 0);
  // Ten seconds of both tracks decoded as they come: ffmpeg says nothing
  // (no missed packet, no decode error, no time going back), and the
  // pictures and sound frames are those of ten seconds.
  std::vector<vrxtest::SToolRun> vPlayers;
  for (const char* szTransport : kTransports) vPlayers.push_back(PlayTenSeconds(URL("_camera_1_mic_1"), szTransport));
  vrxtest::RunTogether(vPlayers);
  for (size_t u = 0; u < vPlayers.size(); ++u) {
    SCOPED_TRACE(kTransports[u]);
    const SPlayed played = Played(vPlayers[u]);
    EXPECT_EQ(played.iStatus, 0);
    EXPECT_EQ(played.sComplaints, "");
    const double dWanted = 10.0 * dRate;
    EXPECT_NEAR(played.iVideoFrames, dWanted, dWanted / 100 + 1) << dRate;
    const double dAudioWanted = 10.0 * 16000 / 1024;
    EXPECT_NEAR(played.iAudioFrames, dAudioWanted, dAudioWanted / 100 + 1);
  }
}

TEST_F(MediaUnitRTSP, ThePlayerCasesOfTransportsAndLimits) {
  std::string sOut;
  EXPECT_EQ(vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/rtsp_client.py",
                              std::to_string(s_iPort), "device_" + s_sDevice,
                              std::string(kUser) + ":" + kPassword, "cases"},
                             &sOut),
            0);
  EXPECT_NE(sOut.find("\n10 passed, 0 failed"), std::string::npos) << sOut;
  EXPECT_EQ(sOut.find("FAIL"), std::string::npos) << sOut;
}

// A unit set in its parameters file to 1280x720 at a high bit rate: the
// size reaches capture and encoder, and its key frames are larger than an
// interleaved frame's 16-bit length, so over TCP they go as FU-A units.
TEST(MediaUnitRTSPHD, TheConfiguredSizeAndLargeKeyFramesPlayOverBothTransports) {
  SOwnUnit unit;
  unit.Start([](const std::string& sRoot) {
    // The camera's settings, for streaming and then for recording.
    const std::pair<std::string, std::string> hd = {
        "<vrx:ImageSize vrx:Height=\"480\" vrx:Width=\"640\"/><vrx:Bitrate>200000</vrx:Bitrate>"
        "<vrx:RequestedBitrate>200000</vrx:RequestedBitrate>",
        "<vrx:ImageSize vrx:Height=\"720\" vrx:Width=\"1280\"/><vrx:Bitrate>6000000</vrx:Bitrate>"
        "<vrx:RequestedBitrate>6000000</vrx:RequestedBitrate>"};
    ASSERT_TRUE(vrxtest::ReplaceInFile(sRoot + kParams, {hd, hd})) << vrxtest::ReadFile(sRoot + kParams);
  });
  ASSERT_TRUE(unit.pRun);
  vrxtest::TempDir& dir = unit.dir;
  const std::string sURL = unit.URL("_camera_1");
  // ffprobe over both transports and a few seconds kept as sent, side by
  // side; then ten seconds decoded as they come, alone, so that the frames
  // of those seconds are counted with no other player beside.
  const std::string sFile = dir.File("played-hd.mkv");
  std::vector<vrxtest::SToolRun> vRuns = {
      Probe(sURL, "tcp"),
      Probe(sURL, "udp"),
      {{vrxtest::FFMPEG_PATH, "-nostdin", "-v", "warning", "-rtsp_transport", "tcp", "-i", sURL, "-t", "4", "-c",
        "copy", "-y", sFile}}};
  vrxtest::RunTogether(vRuns);
  std::vector<vrxtest::SToolRun> vCounted = {
      {{vrxtest::FFMPEG_PATH, "-nostdin", "-v", "warning", "-rtsp_transport", "tcp", "-i", sURL, "-t", "10",
        "-enc_time_base", "-1", "-progress", "pipe:1", "-f", "null", "-"}}};
  vrxtest::RunTogether(vCounted);
  for (size_t u = 0; u < 2; ++u) {
    SCOPED_TRACE(kTransports[u]);
    const std::string& sProbe = vRuns[u].sOut;
    ASSERT_EQ(vRuns[u].iStatus, 0) << sProbe << vRuns[u].sErrors;
    EXPECT_EQ(ProbeValue(sProbe, "codec_name"), "h264") << sProbe;
    EXPECT_EQ(ProbeValue(sProbe, "width"), "1280") << sProbe;
    EXPECT_EQ(ProbeValue(sProbe, "height"), "720") << sProbe;
  }
  const double dRate = AnnouncedFrameRate(unit.iPort, unit.Identifier("_camera_1"));
  ASSERT_GT(dRate, 0);
  // Ten seconds decoded as they come: not a word from ffmpeg, and the
  // frames of ten seconds. The frames keep the stream's 90 kHz times, as in
  // the players' test: re-timed to the frame rate, two frames the capture
  // handed over close together under load round to one time.
  EXPECT_EQ(vCounted[0].iStatus, 0);
  EXPECT_EQ(vCounted[0].sErrors, "");
  const std::string& sProgress = vCounted[0].sOut;
  const size_t nFrame = sProgress.rfind("\nframe=");
  ASSERT_NE(nFrame, std::string::npos) << sProgress;
  const double dWanted = 10.0 * dRate;
  const double dFrames = atof(sProgress.c_str() + nFrame + 7);
#ifdef __SANITIZE_ADDRESS__
  // Slowed by the address sanitizer, the unit drops frames it cannot
  // encode at this size in time, as a live unit must, and the frames it
  // does hand over late carry their hand-over times, so a few more or
  // fewer fall inside ten seconds; the count is held to 1 % in the build
  // without sanitizer. A stream sent twice or cut short still fails here.
  EXPECT_LE(dFrames, dWanted * 1.1 + 1) << dRate;
  EXPECT_GE(dFrames, dWanted / 2) << dRate;
#else
  EXPECT_NEAR(dFrames, dWanted, dWanted / 100 + 1) << dRate;
#endif
  // The seconds kept as sent: the key frames are over 65,535 bytes and
  // every picture is the moving pattern at the configured size.
  EXPECT_EQ(vRuns[2].iStatus, 0);
  EXPECT_EQ(vRuns[2].sOut, "");
  std::string sPackets;
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFPROBE_PATH, "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "packet=size,flags", "-of", "csv=p=0", sFile},
                             &sPackets),
            0);
  size_t uLargestKey = 0;
  int iKeys = 0;
  for (const std::string& sLine : vrxtest::SplitLines(sPackets)) {
    const size_t nComma = sLine.find(',');
    if (nComma == std::string::npos || sLine.find('K', nComma) == std::string::npos) continue;
    ++iKeys;
    uLargestKey = std::max(uLargestKey, static_cast<size_t>(atol(sLine.c_str())));
  }
  EXPECT_GE(iKeys, 1) << sPackets;
  EXPECT_GT(uLargestKey, 65535u) << sPackets;
  bool bRan = false;
  EXPECT_EQ(vrxtest::DecodeComplaints(sFile, bRan), "");
  EXPECT_TRUE(bRan);
  vrxtest::CheckPatternPictures(dir, sFile, {1280, 720, 1280, 720, 1280, 720, false});
  EXPECT_EQ(unit.pRun->Terminate(), 2);
}

// A unit whose sound device cannot be opened lists its microphone and
// never produces it: a DESCRIBE of the stream with audio waits for a
// session description that never comes, and is told so after ten seconds.
TEST(MediaUnitRTSPSilent, ADescribeOfAListedChannelThatNeverProducesGets503InTime) {
  SOwnUnit unit;
  unit.Start([](const std::string& sRoot) {
    // "plughw" names a card this machine does not have.
    ASSERT_TRUE(vrxtest::WriteFile(sRoot + "/etc/velmarix/platform/asound.conf",
                                   "pcm.plughw {\n  @args [ CARD DEV ]\n  @args.CARD { type string default \"0\" }\n"
                                   "  @args.DEV { type integer default 0 }\n  type hw\n  card 31\n}\n"));
  });
  ASSERT_TRUE(unit.pRun);
  std::string sOut = Describe(unit.iPort, unit.Identifier("_camera_1_mic_1"));
  const std::string sPrefix = "DESCRIBE 503 ";
  ASSERT_EQ(sOut.compare(0, sPrefix.size(), sPrefix), 0) << sOut;
  // Not before the limit; well within a minute on a loaded machine.
  const double dSeconds = atof(sOut.c_str() + sPrefix.size());
  EXPECT_GE(dSeconds, 9.5) << sOut;
  EXPECT_LT(dSeconds, 60) << sOut;
  // The video alone still plays.
  sOut = Describe(unit.iPort, unit.Identifier("_camera_1"));
  EXPECT_EQ(sOut.compare(0, 13, "DESCRIBE 200 "), 0) << sOut;
  EXPECT_EQ(unit.pRun->Terminate(), 2);
}

}  // namespace

// An outside RTSP camera (the tests' own server, Digest, H.264 and AAC made
// by ffmpeg, sent again and again) named with its login in the rules'
// first media input stream. The unit runs in a network namespace of the
// test's own, the camera in a second one behind a veth pair (10.57.0.2, and
// 10.57.0.3 for a stranger's datagram). The unit pulls the camera for its
// first channels and re-serves it: players see the camera's codecs and
// size, ffmpeg decodes it without a word, the pictures are the camera's
// own, and the camera's password is in no request, log or console output.
TEST(MediaUnitRTSPInput, ReservesAnOutsideCameraAsItsFirstChannels) {
  const std::string sWhy = vrxtest::RunInPrivateNetwork([] {
    const char kCameraPassword[] = "cam-Pw-77";
    vrxtest::CRTSPSourceRig camera;
    ASSERT_TRUE(camera.Made());
    ASSERT_TRUE(vrxtest::Ip({"link", "add", "veth57u", "type", "veth", "peer", "name", "veth57c"}));
    // The camera's namespace, where its server runs until the end.
    vrxtest::CNetworkNamespaceThread cameraNetwork;
    ASSERT_GT(cameraNetwork.Id(), 0);
    ASSERT_TRUE(vrxtest::Ip({"link", "set", "veth57c", "netns", std::to_string(cameraNetwork.Id())}));
    ASSERT_TRUE(cameraNetwork.Run([&] {
      return vrxtest::Ip({"link", "set", "lo", "up"}) &&
             vrxtest::Ip({"addr", "add", "10.57.0.2/24", "dev", "veth57c"}) &&
             vrxtest::Ip({"addr", "add", "10.57.0.3/24", "dev", "veth57c"}) &&
             vrxtest::Ip({"link", "set", "veth57c", "up"}) &&
             camera.StartServer("cam", kCameraPassword, true, "10.57.0.2", "10.57.0.3", 8554) != 0;
    })) << camera.ServerLog();
    ASSERT_TRUE(vrxtest::Ip({"addr", "add", "10.57.0.1/24", "dev", "veth57u"}));
    ASSERT_TRUE(vrxtest::Ip({"link", "set", "veth57u", "up"}));

    std::string sSourceSums;
    {
      std::string sOut;
      (void)vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-v", "error", "-i", camera.File("src.h264"), "-f", "framemd5", "-"},
                             &sOut);
      for (const std::string& sLine : vrxtest::SplitLines(sOut))
        if (!sLine.empty() && sLine[0] != '#') sSourceSums += sLine.substr(sLine.rfind(',') + 1) + "\n";
    }
    ASSERT_FALSE(sSourceSums.empty());

    vrxtest::TempDir dir;
    const int iPort = vrxtest::FreeTcpPort();
    std::unique_ptr<CUnitRun> pRun;
    std::string sDevice;
    const std::string sCamera = "rtsp://cam:" + std::string(kCameraPassword) + "@10.57.0.2:8554/live/cam";
    StartUnitWithInputStream(dir, iPort, "Gate", sCamera, pRun, sDevice);
    ASSERT_TRUE(pRun);
    const std::string sURL = FirstChannelsURL(iPort, sDevice);
    // ffprobe, ten seconds decoded and fifty pictures' checksums, side by
    // side.
    std::vector<vrxtest::SToolRun> vRuns = {
        {{vrxtest::FFPROBE_PATH, "-v", "error", "-show_streams", sURL}},
        // In the demuxer's time base: the unit stamps the camera's pictures
        // as they arrive, so two of them may share a tick of a coarser base.
        {{vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-i", sURL, "-t", "10", "-enc_time_base", "-1", "-f", "null",
          "-"}},
        {{vrxtest::FFMPEG_PATH, "-nostdin", "-v", "error", "-i", sURL, "-map", "0:v", "-frames:v", "50", "-f",
          "framemd5", "-"}}};
    vrxtest::RunTogether(vRuns);
    const std::string& sProbe = vRuns[0].sOut;
    ASSERT_EQ(vRuns[0].iStatus, 0) << sProbe << vRuns[0].sErrors << camera.Requests();
    EXPECT_NE(sProbe.find("codec_name=h264"), std::string::npos) << sProbe;
    EXPECT_NE(sProbe.find("\nwidth=320\nheight=240\n"), std::string::npos) << sProbe;
    EXPECT_NE(sProbe.find("codec_name=aac"), std::string::npos) << sProbe;
    EXPECT_NE(sProbe.find("\nsample_rate=44100\n"), std::string::npos) << sProbe;

    EXPECT_EQ(vRuns[1].iStatus, 0);
    EXPECT_EQ(vRuns[1].sOut + vrxtest::WithoutTakenPorts(vRuns[1].sErrors), "");

    // Every picture re-served is one of the camera's, bit for bit.
    ASSERT_EQ(vRuns[2].iStatus, 0) << vRuns[2].sErrors;
    int iPictures = 0;
    for (const std::string& sLine : vrxtest::SplitLines(vRuns[2].sOut)) {
      if (sLine.empty() || sLine[0] == '#') continue;
      ++iPictures;
      EXPECT_NE(sSourceSums.find(sLine.substr(sLine.rfind(',') + 1)), std::string::npos) << sLine;
    }
    EXPECT_EQ(iPictures, 50);

    EXPECT_EQ(pRun->Terminate(), 2);
    const std::string sRoot = dir.File("root");
    const std::string sKept = vrxtest::ReadFile(sRoot + CUnitRun::kLogFile) + vrxtest::ReadFile(dir.File("out2.txt")) +
                              camera.Requests();
    EXPECT_NE(camera.Requests().find("DESCRIBE rtsp://10.57.0.2:8554/live/cam RTSP/1.0"), std::string::npos);
    EXPECT_EQ(sKept.find(kCameraPassword), std::string::npos);
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}
