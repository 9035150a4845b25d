// RTMP conversations over real TCP connections on 127.0.0.1, served by the
// socket multiplexer the way the hub serves them, with the stub front
// answering: rtmpdump (an independent player) completes the handshake,
// connect, createStream and play and receives the first media; a python3
// player of plain sockets (tests/messaging/connection/rtmp_client.py)
// checks the control bytes, a 3000-byte message chunked at 128 and at
// 1048576, and raises its own chunk size to 4096 for a message the unit
// must read whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/messaging/rtmp_test_support.h"
#include "support/messaging/tcp_test_hub.h"
#include "support/temp_root.h"
#include "support/transport/socket_test_support.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace {

class RtmpTcpTest : public vrxtest::TcpHubTest {
 protected:
  void SetUp() override {
    m_hub.m_pWebFront = &m_front;
    TcpHubTest::SetUp();
  }

  // Runs the program (its standard output and error into the files) and
  // serves the multiplexer until it has exited and its conversation closed;
  // false when that does not happen in time. iStatus gets its wait status.
  bool Run(const std::vector<std::string>& vArgs, const std::string& sOutput,
           const std::string& sErrors, int& iStatus) {
    const pid_t pid = vrxtest::SpawnWithOutput(vArgs, sOutput, sErrors);
    if (pid <= 0) return false;
    return vrxtest::ServeUntilExited(m_listener, pid, iStatus,
                                     [&] { return m_hub.m_iClosed == m_hub.m_iOpened; });
  }

  vrxtest::CStubWebFront m_front;
};

bool Contains(const std::string& sText, const std::string& sPart) {
  return sText.find(sPart) != std::string::npos;
}

TEST_F(RtmpTcpTest, RtmpdumpPlaysAStream) {
  m_front.m_bStopAfterMedia = true;
  vrxtest::TempDir temp;
  int iStatus = -1;
  const std::string sUrl = "rtmp://127.0.0.1:" + std::to_string(m_iPort) + "/live/x";
  ASSERT_TRUE(Run({"/usr/bin/rtmpdump", "-V", "-r", sUrl, "-o", temp.File("x.flv"), "-m", "20"},
                  temp.File("out"), temp.File("err"), iStatus))
      << vrxtest::ReadFile(temp.File("err"));
  const std::string sVerbose = vrxtest::ReadFile(temp.File("err"));
  SCOPED_TRACE(sVerbose);
  ASSERT_TRUE(WIFEXITED(iStatus));
  EXPECT_TRUE(Contains(sVerbose, "Handshaking finished"));
  EXPECT_TRUE(Contains(sVerbose, "received result for method call <connect>"));
  EXPECT_TRUE(Contains(sVerbose, "received result for method call <createStream>"));
  EXPECT_TRUE(Contains(sVerbose, "onStatus: NetStream.Play.Start"));
  EXPECT_TRUE(Contains(sVerbose, "onStatus: NetStream.Play.Stop"));
  EXPECT_FALSE(Contains(sVerbose, "ERROR"));
  EXPECT_EQ(m_front.m_iFailedAnswers, 0);
  const std::vector<std::string> vCommands = m_front.Commands();
  ASSERT_GE(vCommands.size(), 3u);
  EXPECT_EQ(vCommands[0], "connect");
  EXPECT_NE(std::find(vCommands.begin(), vCommands.end(), "createStream"), vCommands.end());
  EXPECT_NE(std::find(vCommands.begin(), vCommands.end(), "play"), vCommands.end());
  // Both frames reached the file: the FLV header, then a tag (11 bytes,
  // the payload, the 4-byte tag size) for each.
  const std::string sFlv = vrxtest::ReadFile(temp.File("x.flv"));
  const size_t uTag = 11u + static_cast<size_t>(vrxtest::CStubWebFront::MEDIA_LENGTH) + 4u;
  ASSERT_EQ(sFlv.size(), 13u + 2 * uTag);
  EXPECT_EQ(static_cast<unsigned char>(sFlv[13]), 9);
  EXPECT_EQ(static_cast<unsigned char>(sFlv[13 + 11]), 0x17);
  EXPECT_EQ(static_cast<unsigned char>(sFlv[13 + uTag]), 9);
  EXPECT_EQ(m_hub.m_logger.Count("RTMP Failure"), 0);
}

TEST_F(RtmpTcpTest, PythonPlayerChecksChunkingBothWays) {
  vrxtest::TempDir temp;
  int iStatus = -1;
  const std::string sScript = std::string(VRX_SOURCE_DIR) + "/tests/messaging/connection/rtmp_client.py";
  ASSERT_TRUE(Run({"/usr/bin/python3", sScript, std::to_string(m_iPort)}, temp.File("out"),
                  temp.File("err"), iStatus))
      << vrxtest::ReadFile(temp.File("err"));
  const std::string sOutput = vrxtest::ReadFile(temp.File("out"));
  ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0)
      << sOutput << vrxtest::ReadFile(temp.File("err")) << m_hub.m_logger.Dump();
  EXPECT_EQ(vrxtest::SplitLines(sOutput),
            (std::vector<std::string>{"handshake", "connect answered", "media at 128: 24 chunks",
                                      "createStream at 4096 answered", "play answered",
                                      "media at 1048576: 1 chunk"}));
  // The message sent in 4096-byte chunks reached the front whole.
  bool bFound = false;
  for (const vrxtest::SRTMPSeen& seen : m_front.m_vSeen)
    if (seen.sCommand == "createStream") {
      bFound = true;
      EXPECT_EQ(seen.sPayload.size(), 10028u);
    }
  EXPECT_TRUE(bFound);
  EXPECT_EQ(m_front.m_iFailedAnswers, 0);
  EXPECT_EQ(m_hub.m_logger.Count("RTMP Failure"), 0);
}

}  // namespace
