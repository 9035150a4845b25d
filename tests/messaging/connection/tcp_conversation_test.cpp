// Conversations over real TCP connections on 127.0.0.1, served by the
// socket multiplexer the way the hub serves them: an independent peer
// written in python3 (tests/messaging/connection/chunk_client.py, struct + zlib) sends a
// plain XML message, a compressed chunk, a chunk with a binary packet and a
// chunk with a ping, whole and cut into many small writes, and every record
// and packet reaches the hub. A refused conversation is closed at once: the
// peer sees the end and the socket is not reported readable again.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>

#include "support/messaging/connection_test_support.h"
#include "support/messaging/tcp_test_hub.h"
#include "support/temp_root.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "support/transport/socket_test_support.h"

namespace {

using vrxtest::Message;

using TcpConversationTest = vrxtest::TcpHubTest;

// Starts the python peer; its standard output goes to the file.
pid_t StartPeer(int iPort, const std::string& sOutput) {
  const std::string sScript = std::string(VRX_SOURCE_DIR) + "/tests/messaging/connection/chunk_client.py";
  return vrxtest::SpawnWithOutput({"/usr/bin/python3", sScript, std::to_string(iPort),
                                   vrxtest::Narrow(mu::g_wszSystemNamespaceURI)},
                                  sOutput);
}

TEST_F(TcpConversationTest, IndependentPeerDeliversMessagesChunksAndPackets) {
  vrxtest::TempDir temp;
  const pid_t pid = StartPeer(m_iPort, temp.File("peer.out"));
  ASSERT_GT(pid, 0);
  int iStatus = -1;
  bool bExited = false;
  const bool bDone = vrxtest::PumpUntil(
      m_listener,
      [&] {
        if (!bExited && waitpid(pid, &iStatus, WNOHANG) == pid) bExited = true;
        return bExited && m_hub.m_iClosed == 4;
      },
      30000);
  if (!bExited) {
    kill(pid, SIGKILL);
    waitpid(pid, &iStatus, 0);
  }
  ASSERT_TRUE(bDone) << "closed " << m_hub.m_iClosed << "\n" << m_hub.m_logger.Dump();
  ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
  const std::vector<std::string> vPeerLines = vrxtest::SplitLines(vrxtest::ReadFile(temp.File("peer.out")));
  ASSERT_EQ(vPeerLines.size(), 4u);
  ASSERT_EQ(m_hub.m_iOpened, 4);
  ASSERT_EQ(m_hub.m_vRecordConversations.size(), m_hub.m_vRecords.size());
  ASSERT_EQ(m_hub.m_vPacketConversations.size(), m_hub.m_vPackets.size());

  for (int iConnection = 0; iConnection < 4; ++iConnection) {
    SCOPED_TRACE(vPeerLines[static_cast<size_t>(iConnection)]);
    const bool bChunks = iConnection % 2 == 1;
    const bool bSplit = iConnection >= 2;
    EXPECT_EQ(m_hub.m_mapFormats[iConnection], bChunks ? CF_VRX_BIN : CF_VRX_XML);
    const std::vector<vrxtest::SHandledRecord> vRecords = m_hub.RecordsOf(iConnection);
    const std::vector<vrxtest::SHandledPacket> vPackets = m_hub.PacketsOf(iConnection);
    if (!bChunks) {
      ASSERT_EQ(vRecords.size(), 1u);
      EXPECT_EQ(vRecords[0].sHandler, "HandleCaptureDeviceEvent");
      EXPECT_NE(vRecords[0].sAttributes.find(" vrx:Type=\"Plain XML\""), std::string::npos);
      EXPECT_NE(vRecords[0].sAttributes.find(" vrx:Index=\"1\""), std::string::npos);
      EXPECT_TRUE(vPackets.empty());
    } else {
      ASSERT_EQ(vRecords.size(), 2u);
      EXPECT_EQ(vRecords[0].sHandler, "HandleMonitorMessage");
      EXPECT_EQ(vRecords[0].sAttributes, " vrx:Type=\"Compressed\"");
      EXPECT_EQ(vRecords[1].sHandler, "HandleMaintenanceMessage");
      ASSERT_EQ(vPackets.size(), 2u);
      EXPECT_EQ(vPackets[0].iType, SBinaryPacketFields::BPT_VIDEO);
      EXPECT_EQ(vPackets[0].dwDeviceID, 4242u);
      EXPECT_EQ(vPackets[0].sPayload, "frame-0001");
      EXPECT_EQ(vPackets[1].iType, SBinaryPacketFields::BPT_PING);
      EXPECT_EQ(vPackets[1].dwExchangeID, 99u);
      EXPECT_EQ(vPackets[1].sPayload, "ping-data");
    }
    // Small writes really arrived as many read events.
    if (bSplit) {
      EXPECT_GT(m_hub.m_mapReadEvents[iConnection], 5);
    }
  }
  // Every embedded packet went back to the pool; nothing was logged as an error.
  EXPECT_TRUE(m_hub.ReturnKeptAndCheckPool());
  for (auto& m : m_hub.m_logger.Messages()) EXPECT_LT(m.iSeverity, IBaseLogger::Error) << m.sText;
  EXPECT_EQ(m_hub.m_logger.Count("Reliable Connection Ending"), 4);
  EXPECT_EQ(m_listener.GetMap().GetHandlersCount(), 1);  // the server alone
}

TEST_F(TcpConversationTest, RefusedFirstByteClosesTheConnectionAtOnce) {
  struct SCase {
    std::string sFirst;
    bool bInsecureAllowed;
    const char* szLog;
  } cases[] = {
      {Message("<vrx:CaptureDeviceEvent/>"), false, "Insecure XML connection ignored"},
      {std::string("\x16\x03\x01\x00\x05hello", 10), true, "No TLS layer available: connection closed"},
      {"GET / HTTP/1.1\r\n\r\n", false, "Insecure default HTTP connection ignored"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szLog);
    m_hub.m_bInsecureAllowed = c.bInsecureAllowed;
    const int iReadEventsBefore = static_cast<int>(m_hub.m_mapReadEvents.size());
    const int iNumber = m_hub.m_iOpened;  // the conversation this connection opens
    int iClient = vrxtest::ConnectRaw(m_iPort);
    ASSERT_GE(iClient, 0);
    ASSERT_TRUE(vrxtest::WriteAllRaw(iClient, c.sFirst.data(), c.sFirst.size()));
    // The unit closes: the peer reads the end of the stream.
    char aByte;
    pollfd fd = {iClient, POLLIN, 0};
    ASSERT_TRUE(vrxtest::PumpUntil(m_listener, [&] { return poll(&fd, 1, 0) == 1; }));
    EXPECT_EQ(recv(iClient, &aByte, 1, 0), 0);
    close(iClient);
    EXPECT_EQ(m_hub.m_logger.Count(c.szLog), 1) << m_hub.m_logger.Dump();
    // One read event, then nothing: the socket left the multiplexer.
    for (int i = 0; i < 5; ++i) m_listener.Wait(10);
    ASSERT_EQ(static_cast<int>(m_hub.m_mapReadEvents.size()), iReadEventsBefore + 1);
    EXPECT_EQ(m_hub.m_mapReadEvents[iNumber], 1);
    EXPECT_EQ(m_listener.GetMap().GetHandlersCount(), 1);
    EXPECT_TRUE(m_hub.m_vRecords.empty());
  }
}

}  // namespace
