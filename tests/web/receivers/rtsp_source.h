// The receiver tests' RTSP source: a python3 server of the test's own on a
// free loopback port, serving an H.264 and an AAC file that ffmpeg made,
// and the unit's real socket provider on the test's own multiplexer thread.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "device/behaviour/MediaStreamServices.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"
#include "support/transport/serve_round.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace vrxtest {

// Real sockets without an interface list.
class CLoopbackReceiverProvider : public CSocketConnectionsProvider {
 public:
  INetworkInterfaces* GetNetworkInterfaces() override { return nullptr; }
};

class CRTSPSourceRig {
 public:
  // Makes 3 s of 320x240 H.264 at 25 fps and of 44.1 kHz mono AAC.
  CRTSPSourceRig() {
    m_provider.SetSocketTrafficListener(&m_listener);
    m_pump = std::thread([this] {
      while (!m_bStop.load()) ServeRound(m_listener, 5);
    });
    m_bMade = RunTool({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                       "testsrc2=size=320x240:rate=25", "-t", "3", "-c:v", "libx264", "-profile:v",
                       "baseline", "-g", "25", "-pix_fmt", "yuv420p", m_dir.File("src.h264")}) == 0 &&
              RunTool({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=44100", "-t", "3", "-c:a", "aac", "-b:a", "64k",
                       "-ac", "1", m_dir.File("src.aac")}) == 0;
  }
  ~CRTSPSourceRig() {
    m_server.Stop();
    m_bStop.store(true);
    m_pump.join();
    m_provider.SetSocketTrafficListener(nullptr);
  }
  bool Made() const { return m_bMade; }
  // Starts the server with the login it accepts (bLoop: the files again
  // and again until TEARDOWN); its port, 0 on failure.
  // sHost: the address it serves on, iPort 0 a free loopback port.
  int StartServer(const std::string& sUser, const std::string& sPassword, bool bLoop = false,
                  const std::string& sHost = "127.0.0.1", const std::string& sStranger = "127.0.0.2",
                  int iPort = 0) {
    if (iPort == 0) iPort = FreeTcpPort();
    const std::string sScript = std::string(VRX_SOURCE_DIR) + "/tests/web/receivers/rtsp_source.py";
    if (!m_server.Start({"/usr/bin/python3", sScript, std::to_string(iPort), m_dir.File(m_sVideoFile),
                         m_dir.File("src.aac"), sUser, sPassword, m_dir.File("requests.log"),
                         bLoop ? "loop" : "once", sHost, sStranger},
                        false, m_dir.File("server.log")))
      return 0;
    if (!WaitUntil([&] { return ReadFile(m_dir.File("server.log")).find("ready") != std::string::npos; }))
      return 0;
    return iPort;
  }
  // The video file the server sends (a ".ts" one as an MP2T medium).
  void SetVideoFile(const std::string& sName) { m_sVideoFile = sName; }
  std::string Requests() { return ReadFile(m_dir.File("requests.log")); }
  std::string ServerLog() { return ReadFile(m_dir.File("server.log")); }
  // The per-frame checksums of the decoded pictures or sound of a file.
  std::string FrameChecksums(const std::string& sFile) {
    std::string sOut;
    (void)RunTool({"/usr/bin/ffmpeg", "-v", "error", "-i", sFile, "-f", "framemd5", "-"}, &sOut);
    std::string sSums;
    for (const std::string& sLine : SplitLines(sOut)) {
      if (sLine.empty() || sLine[0] == '#') continue;
      sSums += sLine.substr(sLine.rfind(',') + 1) + "\n";
    }
    return sSums;
  }
  std::string File(const std::string& sName) { return m_dir.File(sName); }
  // A receiver's parameters for this rig's provider.
  SMediaStreamReceiverParams Params(const std::string& sAddress, const std::string& sUser,
                                    const std::string& sPassword, unsigned int uComponents,
                                    IMediaDataHandler* pSink, ITextLogger* pLogger, int iIndex = 0) {
    SMediaStreamReceiverParams params;
    params.m_sAddress = sAddress;
    params.m_sUserName = sUser;
    params.m_sPassword = sPassword;
    params.m_uRequestedComponents = uComponents;
    params.m_pDataHandler = pSink;
    params.m_pProvider = &m_provider;
    params.m_pLogger = pLogger;
    params.m_iIndex = iIndex;
    return params;
  }

 private:
  TempDir m_dir;
  CChildProgram m_server;
  CLoopbackReceiverProvider m_provider;
  CSocketTrafficListener m_listener;
  std::atomic<bool> m_bStop{false};
  std::thread m_pump;
  bool m_bMade = false;
  std::string m_sVideoFile = "src.h264";
};

}  // namespace vrxtest
