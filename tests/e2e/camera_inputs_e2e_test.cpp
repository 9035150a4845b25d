// The running unit with a camera of the two kinds that need more than a
// stream address as its first media input stream. The unit runs in a
// network namespace of the test's own, the camera in a second one behind a
// veth pair (10.58.0.2, and 10.58.0.3 for a stranger), since the cameras'
// ports are fixed. The action camera (the tests' python3 camera: HTTP start
// and stop on 8080, `ffmpeg -re` sending RTP transport stream to the unit's
// UDP 8554) and the Zovur camera (the tests' RTSP server on 554 behind the
// python3 control channel on 7878) are both re-served: players see the
// camera's pictures, bit for bit.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/e2e/unit_run.h"
#include "support/media/ffmpeg_streams.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"
#include "support/transport/private_network.h"
#include "tests/e2e/unit_with_viewer.h"
#include "tests/web/receivers/rtsp_source.h"

namespace {

using vrxtest::CUnitRun;
using namespace vrxtest::viewer;  // kParams, kUser, kPassword, StartUnitWithInputStream

// The per-picture checksums of what ffmpeg decodes from a file or URL.
std::string PictureSums(const std::vector<std::string>& vInput, int iFrames = 0) {
  std::vector<std::string> vArgs = {vrxtest::FFMPEG_PATH, "-v", "error"};
  vArgs.insert(vArgs.end(), vInput.begin(), vInput.end());
  vArgs.insert(vArgs.end(), {"-map", "0:v"});
  if (iFrames > 0) vArgs.insert(vArgs.end(), {"-frames:v", std::to_string(iFrames)});
  vArgs.insert(vArgs.end(), {"-f", "framemd5", "-"});
  std::string sOut;
  (void)vrxtest::RunTool(vArgs, &sOut);
  std::string sSums;
  for (const std::string& sLine : vrxtest::SplitLines(sOut))
    if (!sLine.empty() && sLine[0] != '#') sSums += sLine.substr(sLine.rfind(',') + 1) + "\n";
  return sSums;
}

// The camera's namespace behind veth58u/veth58c, with its two addresses.
bool MakeCameraNetwork(vrxtest::CNetworkNamespaceThread& cameraNetwork) {
  return vrxtest::Ip({"link", "add", "veth58u", "type", "veth", "peer", "name", "veth58c"}) && cameraNetwork.Id() > 0 &&
         vrxtest::Ip({"link", "set", "veth58c", "netns", std::to_string(cameraNetwork.Id())}) &&
         cameraNetwork.Run([&] {
           return vrxtest::Ip({"link", "set", "lo", "up"}) &&
                  vrxtest::Ip({"addr", "add", "10.58.0.2/24", "dev", "veth58c"}) &&
                  vrxtest::Ip({"addr", "add", "10.58.0.3/24", "dev", "veth58c"}) &&
                  vrxtest::Ip({"link", "set", "veth58c", "up"});
         }) &&
         vrxtest::Ip({"addr", "add", "10.58.0.1/24", "dev", "veth58u"}) && vrxtest::Ip({"link", "set", "veth58u", "up"});
}

// Every one of the first 50 pictures re-served on the unit's first camera
// is one of the source's.
void ExpectSourcePictures(int iPort, const std::string& sDevice, const std::string& sSourceSums) {
  const std::string sURL = "rtsp://" + std::string(kUser) + ":" + kPassword + "@127.0.0.1:" + std::to_string(iPort) +
                           "/stream/device_" + sDevice + "_camera_1.sdp";
  std::string sProbe;
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFPROBE_PATH, "-v", "error", "-show_streams", sURL}, &sProbe), 0) << sProbe;
  EXPECT_NE(sProbe.find("codec_name=h264"), std::string::npos) << sProbe;
  EXPECT_NE(sProbe.find("\nwidth=320\nheight=240\n"), std::string::npos) << sProbe;
  const std::vector<std::string> vSums = vrxtest::SplitLines(PictureSums({"-i", sURL}, 50));
  EXPECT_EQ(vSums.size(), 50u);
  for (const std::string& sSum : vSums) {
    if (!sSum.empty()) {
      EXPECT_NE(sSourceSums.find(sSum), std::string::npos) << sSum;
    }
  }
}

TEST(MediaUnitCameraInputs, AnActionCamerasTransportStreamIsReservedFromTheCameraOnly) {
  const std::string sWhy = vrxtest::RunInPrivateNetwork([] {
    vrxtest::CRTSPSourceRig files;  // the source files
    ASSERT_TRUE(files.Made());
    const std::string sTS = files.File("src.ts");
    ASSERT_EQ(vrxtest::RunTool({vrxtest::FFMPEG_PATH, "-v", "error", "-i", files.File("src.h264"), "-c", "copy", "-f",
                                "mpegts", sTS}),
              0);
    const std::string sSourceSums = PictureSums({"-i", files.File("src.h264")});
    ASSERT_FALSE(sSourceSums.empty());
    vrxtest::CNetworkNamespaceThread cameraNetwork;
    ASSERT_TRUE(MakeCameraNetwork(cameraNetwork));
    vrxtest::TempDir camDir;
    const std::string sLog = camDir.File("camera.log");
    vrxtest::CChildProgram camera;
    ASSERT_TRUE(cameraNetwork.Run([&] {
      return camera.Start({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/web/receivers/action_camera.py",
                           "10.58.0.2", "10.58.0.1", sTS, sLog, "10.58.0.3", "ffmpeg"},
                          false, camDir.File("camera.out"));
    }));
    ASSERT_TRUE(vrxtest::WaitUntil(
        [&] { return vrxtest::ReadFile(camDir.File("camera.out")).find("ready") != std::string::npos; }));

    vrxtest::TempDir dir;
    const int iPort = vrxtest::FreeTcpPort();
    std::unique_ptr<CUnitRun> pRun;
    std::string sDevice;
    StartUnitWithInputStream(dir, iPort, "Dash", "gphero4://10.58.0.2/", pRun, sDevice);
    ASSERT_TRUE(pRun);
    ExpectSourcePictures(iPort, sDevice, sSourceSums);
    // Kept alive while it streams.
    EXPECT_TRUE(vrxtest::WaitUntil([&] { return vrxtest::ReadFile(sLog).find("KEEPALIVE b'_GPHD_") != std::string::npos; }))
        << vrxtest::ReadFile(sLog);
    EXPECT_EQ(pRun->Terminate(), 2);
    const std::string sUnitLog = vrxtest::ReadFile(dir.File("root") + CUnitRun::kLogFile);
    EXPECT_NE(sUnitLog.find("MPEG-TS from 10.58.0.3, not the stream's server, dropped."), std::string::npos);
    EXPECT_NE(vrxtest::ReadFile(sLog).find("8080 /gp/gpControl/execute?p1=gpStream&a1=proto_v2&c1=restart"),
              std::string::npos)
        << vrxtest::ReadFile(sLog);
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

TEST(MediaUnitCameraInputs, AZovurCameraIsSwitchedToRTSPAndReserved) {
  const std::string sWhy = vrxtest::RunInPrivateNetwork([] {
    const char kCameraPassword[] = "zv-Pw-58";
    vrxtest::CRTSPSourceRig camera;
    ASSERT_TRUE(camera.Made());
    const std::string sSourceSums = PictureSums({"-i", camera.File("src.h264")});
    vrxtest::CNetworkNamespaceThread cameraNetwork;
    ASSERT_TRUE(MakeCameraNetwork(cameraNetwork));
    vrxtest::TempDir camDir;
    const std::string sLog = camDir.File("control.log");
    vrxtest::CChildProgram control;
    ASSERT_TRUE(cameraNetwork.Run([&] {
      return camera.StartServer("cam", kCameraPassword, true, "10.58.0.2", "10.58.0.3", 554) != 0 &&
             control.Start({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/web/receivers/zovur_control.py",
                            "10.58.0.2", sLog, "good"},
                           false, camDir.File("control.out"));
    })) << camera.ServerLog();
    ASSERT_TRUE(vrxtest::WaitUntil(
        [&] { return vrxtest::ReadFile(camDir.File("control.out")).find("ready") != std::string::npos; }));

    vrxtest::TempDir dir;
    const int iPort = vrxtest::FreeTcpPort();
    std::unique_ptr<CUnitRun> pRun;
    std::string sDevice;
    StartUnitWithInputStream(dir, iPort, "Mast", "zovur://cam:" + std::string(kCameraPassword) + "@10.58.0.2/live/cam",
                             pRun, sDevice);
    ASSERT_TRUE(pRun);
    ExpectSourcePictures(iPort, sDevice, sSourceSums);
    EXPECT_EQ(pRun->Terminate(), 2);
    // The control channel's session before the dialogue, which reads as RTSP.
    const std::string sControl = vrxtest::ReadFile(sLog);
    EXPECT_NE(sControl.find("\"msg_id\":257"), std::string::npos) << sControl;
    EXPECT_NE(sControl.find("stream_out_type"), std::string::npos) << sControl;
    EXPECT_NE(camera.Requests().find("DESCRIBE rtsp://10.58.0.2/live/cam RTSP/1.0"), std::string::npos);
    const std::string sKept = vrxtest::ReadFile(dir.File("root") + CUnitRun::kLogFile) + camera.Requests() + sControl;
    EXPECT_EQ(sKept.find(kCameraPassword), std::string::npos);
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace
