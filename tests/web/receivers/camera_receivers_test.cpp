// The two camera kinds of the receiver, each against a python3 camera of
// the test's own in a network namespace of its own (their ports are the
// cameras' fixed ones): the action camera started over HTTP with the pair
// of port and request form that works remembered, kept alive over UDP and
// its transport stream datagrams demultiplexed as ffmpeg does, from the
// camera's address only; the Zovur camera's control channel switching its
// RTSP output on before the RTSP dialogue, and no dialogue when the
// session does not start.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "support/core/scoped_test_logger.h"
#include "support/links/namespace_child.h"
#include "support/transport/child_program.h"
#include "support/transport/fixed_interfaces.h"
#include "support/transport/serve_round.h"
#include "tests/web/receivers/receiver_sink.h"
#include "tests/web/receivers/rtsp_source.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "web/receivers/MediaStreamReceiver.h"

namespace {

using vrxtest::CountCodec;
using vrxtest::Joined;

constexpr char kUnit[] = "127.0.0.1";
constexpr char kCamera[] = "127.0.0.2";
constexpr char kStranger[] = "127.0.0.3";

// Real sockets; the loopback interface listed, and datagram listeners on
// the unit's own address, so that the camera can hold the same port on its.
class CNamespaceProvider : public CSocketConnectionsProvider {
 public:
  INetworkInterfaces* GetNetworkInterfaces() override { return &m_interfaces; }
  IPacketsReceiver* AcceptPackets(const wchar_t* wszInterfaceName, const char* szLocalAddress, int* piPort,
                                  bool bMulticast, IPacketParser* pParser) override {
    return CSocketConnectionsProvider::AcceptPackets(wszInterfaceName, szLocalAddress ? szLocalAddress : kUnit,
                                                     piPort, bMulticast, pParser);
  }

 private:
  vrxtest::CFixedInterfaces m_interfaces{{{L"lo", kUnit, NIT_LocalHost, 1}}};
};

// The provider on a multiplexer thread of the test's own.
struct SNetwork {
  SNetwork() {
    provider.SetSocketTrafficListener(&listener);
    pump = std::thread([this] {
      while (!bStop.load()) vrxtest::ServeRound(listener, 5);
    });
  }
  ~SNetwork() {
    bStop.store(true);
    pump.join();
    provider.SetSocketTrafficListener(nullptr);
  }
  CNamespaceProvider provider;
  CSocketTrafficListener listener;
  std::atomic<bool> bStop{false};
  std::thread pump;
};

int IntoNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return vrxtest::kNamespaceSkipped;
  return vrxtest::RunTool({"/sbin/ip", "link", "set", "lo", "up"}) == 0 ? 0 : vrxtest::kNamespaceSkipped;
}

// Thread names of this process.
std::string ThreadNames() {
  std::string sNames;
  if (DIR* pDir = opendir("/proc/self/task")) {
    while (dirent* pEntry = readdir(pDir))
      if (pEntry->d_name[0] != '.')
        sNames += vrxtest::ReadFile(std::string("/proc/self/task/") + pEntry->d_name + "/comm");
    closedir(pDir);
  }
  return sNames;
}

size_t Count(const std::string& s, const std::string& sPart) {
  size_t n = 0;
  for (size_t u = s.find(sPart); u != std::string::npos; u = s.find(sPart, u + 1)) ++n;
  return n;
}

const std::string kFirst = "/gp/gpExec?p1=gpStreamA9&c1=";
const std::string kSecond = "/gp/gpControl/execute?p1=gpStream&a1=proto_v2&c1=";

int RunActionCamera(const std::string& sOut) {
  if (const int iSkip = IntoNamespace()) return iSkip;
  vrxtest::CRTSPSourceRig files;  // its source files; its server is not started
  if (!files.Made()) return 2;
  const std::string sTS = files.File("src.ts");
  const std::string sDemuxed = files.File("demuxed.h264");
  if (vrxtest::RunTool({"/usr/bin/ffmpeg", "-v", "error", "-i", files.File("src.h264"), "-c", "copy", "-f", "mpegts",
                        sTS}) != 0 ||
      vrxtest::RunTool({"/usr/bin/ffmpeg", "-v", "error", "-i", sTS, "-map", "0:v", "-c", "copy", "-f", "data",
                        sDemuxed}) != 0)
    return 2;
  const std::string sExpected = vrxtest::ReadFile(sDemuxed);
  const std::string sLog = sOut + "/camera.log";
  vrxtest::CChildProgram camera;
  if (!camera.Start({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/web/receivers/action_camera.py",
                     kCamera, kUnit, sTS, sLog, kStranger},
                    false, sOut + "/camera.out") ||
      !vrxtest::WaitUntil([&] { return vrxtest::ReadFile(sOut + "/camera.out").find("ready") != std::string::npos; }))
    return 2;
  SNetwork net;
  vrxtest::CScopedTestLogger logger;
  vrxtest::CRecordingMediaSink sink;
  SMediaStreamReceiverParams params =
      files.Params(std::string("gphero4://") + kCamera + "/", "", "", MSC_VIDEO, &sink, &logger, 3);
  params.m_pProvider = &net.provider;
  int iFailures = 0;
  std::string sReport;
  std::vector<std::string> vStreams;  // each period's pictures
  {
    CMediaStreamReceiver receiver(params);
    receiver.Start(MSC_VIDEO);
    // One frame per PES; the last goes on when a next unit start comes.
    if (!vrxtest::WaitUntil([&] { return CountCodec(sink, MEDIA_CODEC_H264) >= 74; }, 60)) iFailures |= 4;
    if (ThreadNames().find("GPHero4 Receive\n") == std::string::npos) iFailures |= 8;
    // Kept alive every 2.5 s while it streams.
    if (!vrxtest::WaitUntil([&] { return Count(vrxtest::ReadFile(sLog), "KEEPALIVE") >= 2; })) iFailures |= 16;
    receiver.Stop(MSC_VIDEO);
    if (!vrxtest::WaitUntil([&] { return vrxtest::ReadFile(sLog).find("8080 " + kSecond + "stop") != std::string::npos; }))
      iFailures |= 32;
    vStreams.push_back(sink.Stream(MEDIA_CODEC_H264));
    sink.Clear();
    // The next period asks the pair that worked, and only that one.
    const size_t uFirstPeriod = vrxtest::ReadFile(sLog).size();
    receiver.Start(MSC_VIDEO);
    if (!vrxtest::WaitUntil([&] { return CountCodec(sink, MEDIA_CODEC_H264) >= 74; }, 60)) iFailures |= 64;
    receiver.Stop(MSC_VIDEO);
    vStreams.push_back(sink.Stream(MEDIA_CODEC_H264));
    const std::string sSecond = vrxtest::ReadFile(sLog).substr(uFirstPeriod);
    if (sSecond.find("8080 " + kSecond + "restart") == std::string::npos || sSecond.find(kFirst) != std::string::npos)
      iFailures |= 128;
    if (receiver.GetDroppedSenderCount() < 1) iFailures |= 256;
    sReport += "dropped " + std::to_string(receiver.GetDroppedSenderCount()) + "\n";
  }
  const std::string sCamera = vrxtest::ReadFile(sLog);
  // The first period: the first form refused (200 without a body), the second accepted; port 80 never needed.
  const std::string sExpectedStart = "8080 " + kFirst + "restart\n8080 " + kSecond + "restart\n";
  if (sCamera.compare(0, sExpectedStart.size(), sExpectedStart) != 0 || sCamera.find("\n80 ") != std::string::npos)
    iFailures |= 512;
  for (const std::string& sLine : vrxtest::SplitLines(sCamera))
    if (sLine.rfind("KEEPALIVE", 0) == 0 && sLine != "KEEPALIVE b'_GPHD_:0:0:2:0.000000\\n'") iFailures |= 1024;
  // Each period's stream as ffmpeg demultiplexes the file (the second with
  // a demultiplexer of its own), nothing of the stranger's.
  for (const std::string& sGot : vStreams) {
    if (sGot.find("STRANGER") != std::string::npos) iFailures |= 2048;
    if (sGot.size() < sExpected.size() / 2 || sExpected.compare(0, sGot.size(), sGot) != 0) iFailures |= 4096;
    sReport += "stream " + std::to_string(sGot.size()) + " of " + std::to_string(sExpected.size()) + "\n";
  }
  const std::string sLines = Joined(logger.Lines());
  if (sLines.find("MPEG-TS invalid media stream datagram length: 12") == std::string::npos ||
      sLines.find("MPEG-TS Packet #1\n") == std::string::npos || sLines.find("Hero4 start result (good): {\"ok\":1}") ==
                                                                      std::string::npos)
    iFailures |= 8192;
  std::ofstream(sOut + "/report") << sReport << sCamera << sLines;
  return iFailures;
}

TEST(CameraReceivers, TheActionCameraIsStartedKeptAliveAndItsTransportStreamDemultiplexed) {
  vrxtest::ExpectChildPasses(RunActionCamera);
}

// A Zovur camera: the control channel's requests before the RTSP dialogue
// (mode "good"), or no dialogue at all when the session gives no token.
int RunZovur(const std::string& sOut, const std::string& sMode) {
  if (const int iSkip = IntoNamespace()) return iSkip;
  vrxtest::CRTSPSourceRig rig;
  if (!rig.Made()) return 2;
  if (rig.StartServer("viewer", "zv-pw", true, kCamera, kStranger, 554) != 554) return 2;
  const std::string sLog = sOut + "/control.log";
  vrxtest::CChildProgram control;
  if (!control.Start({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/web/receivers/zovur_control.py",
                      kCamera, sLog, sMode},
                     false, sOut + "/control.out") ||
      !vrxtest::WaitUntil([&] { return vrxtest::ReadFile(sOut + "/control.out").find("ready") != std::string::npos; }))
    return 2;
  SNetwork net;
  vrxtest::CScopedTestLogger logger;
  vrxtest::CRecordingMediaSink sink;
  SMediaStreamReceiverParams params = rig.Params(std::string("ZoVuR://viewer:zv-pw@") + kCamera + ":9999/live/cam", "",
                                                 "", MSC_VIDEO, &sink, &logger, 1);
  params.m_pProvider = &net.provider;
  int iFailures = 0;
  {
    CMediaStreamReceiver receiver(params);
    receiver.Start(MSC_VIDEO);
    if (sMode == "good") {
      if (!vrxtest::WaitUntil([&] { return CountCodec(sink, MEDIA_CODEC_H264) >= 10; }, 60)) iFailures |= 4;
    } else {
      // Asked again after the 1 s pause; the RTSP server never hears of it.
      if (!vrxtest::WaitUntil([&] { return Count(vrxtest::ReadFile(sLog), "\"msg_id\":257") >= 2; }))
        iFailures |= 4;
      if (!rig.Requests().empty()) iFailures |= 8;
    }
    if (ThreadNames().find("RTSP Receiver f\n") == std::string::npos) iFailures |= 16;
    receiver.Stop(MSC_VIDEO);
  }
  const std::string sControl = vrxtest::ReadFile(sLog);
  const std::string sLines = Joined(logger.Lines());
  std::string sCompact;
  for (char c : sControl)
    if (c != ' ') sCompact += c;
  if (sMode == "good") {
    // Members in key order, the session's token after the start (blanks
    // between members are the writer's own).
    const std::string sWanted =
        "REQUEST{\"msg_id\":257,\"token\":0}\n"
        "REQUEST{\"msg_id\":2,\"param\":\"rtsp\",\"token\":77,\"type\":\"stream_out_type\"}\n"
        "REQUEST{\"msg_id\":259,\"token\":77}\n"
        "REQUEST{\"msg_id\":258,\"token\":77}\n";
    if (sCompact.compare(0, sWanted.size(), sWanted) != 0) iFailures |= 32;
    // The reply in two reads is whole; the statuses as the replies give them.
    if (sLines.find("Zovur Reply: {\"rval\":-4,\"msg_id\":2} [ERR]") == std::string::npos ||
        sLines.find("Zovur Reply: not json at all [parse-error]") == std::string::npos ||
        sLines.find("Zovur Reply: {\"rval\":0,\"msg_id\":258} [OK]") == std::string::npos)
      iFailures |= 64;
    // The address reads as an RTSP one, on 554 whatever it said; no login in it.
    const std::string sRequests = rig.Requests();
    if (sRequests.find(std::string("DESCRIBE rtsp://") + kCamera + ":9999/live/cam RTSP/1.0") == std::string::npos ||
        sRequests.find("zv-pw") != std::string::npos || sLines.find("zv-pw") != std::string::npos)
      iFailures |= 128;
  }
  std::ofstream(sOut + "/report") << sControl << rig.Requests() << sLines;
  return iFailures;
}

TEST(CameraReceivers, AZovurCameraIsSwitchedToRTSPBeforeEachDialogue) {
  vrxtest::ExpectChildPasses([](const std::string& sOut) { return RunZovur(sOut, "good"); });
}

TEST(CameraReceivers, AZovurSessionWithoutATokenStartsNoDialogue) {
  vrxtest::ExpectChildPasses([](const std::string& sOut) { return RunZovur(sOut, "noparam"); });
}

// Datagrams of the action camera kind before the thread has the camera's
// address, and of 12 bytes or less: dropped.
TEST(CameraReceivers, ShortAndForeignTransportDatagramsAreDropped) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::CRecordingMediaSink sink;
  SMediaStreamReceiverParams params;
  params.m_sAddress = "gphero4://192.0.2.1/";
  params.m_uRequestedComponents = MSC_VIDEO;
  params.m_pDataHandler = &sink;
  params.m_pLogger = &logger;
  CMediaStreamReceiver receiver(params);
  receiver.Start(MSC_VIDEO);  // no provider: the thread ends at once, the kind stays
  const std::string sPacket = std::string(12, '\x80') + std::string("\x47\x00\x00\x10", 4) + std::string(184, '\xff');
  receiver.ProcessPacket(nullptr, nullptr, "192.0.2.9", 8554, sPacket.data(), 12, nullptr);
  receiver.ProcessPacket(nullptr, nullptr, "192.0.2.9", 8554, sPacket.data(), static_cast<int>(sPacket.size()), nullptr);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return Joined(logger.Lines()).find("GPHero4") != std::string::npos; }));
  receiver.ProcessPacket(nullptr, nullptr, "192.0.2.9", 8554, sPacket.data(), static_cast<int>(sPacket.size()), nullptr);
  const std::string sLines = Joined(logger.Lines());
  EXPECT_NE(sLines.find("MPEG-TS invalid media stream datagram length: 12"), std::string::npos) << sLines;
  EXPECT_EQ(receiver.GetDroppedSenderCount(), 2) << sLines;
  EXPECT_EQ(sLines.find("MPEG-TS Packet #"), std::string::npos) << sLines;
  EXPECT_TRUE(sink.Frames().empty());
}

}  // namespace
