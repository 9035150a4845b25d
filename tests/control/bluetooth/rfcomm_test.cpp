// The RFCOMM servers and connections on the controller model's stream
// sockets: what the manager is told, echoes through two clients at once, a
// server disconnected under its connections, the peer's close, and a peer
// that stops reading (dropped by the multiplexer, no Send held), and one
// that reads slowly (every byte through the output buffer).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "control/bluetooth/rfcomm_rig.h"
#include "core/PreciseTimer.h"
#include "support/core/scoped_test_logger.h"

namespace {

using vrxtest::CRFCommRig;

const unsigned char kRFCommPeerA[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
const unsigned char kRFCommPeerB[6] = {0x01, 0x00, 0x00, 0x00, 0xAD, 0xDE};

TEST(RFComm, TwoClientsAtOnceConverseSeparately) {
  CRFCommRig rig(true);
  ASSERT_TRUE(rig.m_pServer);
  const int a = vrxtest::ConnectRFComm(1, kRFCommPeerA);
  const int b = vrxtest::ConnectRFComm(1, kRFCommPeerB);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_TRUE(rig.m_Manager.WaitFor(IConnectionProtocolManagement::ExtentOpened, 2));
  ASSERT_EQ(5, send(b, "bravo", 5, 0));
  ASSERT_EQ(5, send(a, "alpha", 5, 0));
  EXPECT_EQ("alpha", vrxtest::ReadRFCommBytes(a, 5));
  EXPECT_EQ("bravo", vrxtest::ReadRFCommBytes(b, 5));
  const std::vector<vrxtest::SRFCommReport> v = rig.m_Manager.Reports();
  ASSERT_GE(v.size(), 2u);
  EXPECT_NE(v[0].pConnection, v[1].pConnection);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(v[i].sRemote == "11:22:33:44:55:66" || v[i].sRemote == "DE:AD:00:00:00:01") << v[i].sRemote;
    EXPECT_EQ(1, v[i].iRemotePort);
    EXPECT_EQ("00:1A:7D:DA:71:13", v[i].sLocal);
    EXPECT_EQ(1, v[i].iLocalPort);
    EXPECT_EQ("00:1A:7D:DA:71:13", v[i].pConnection->GetLocalAddress());
  }
  close(a);
  close(b);
  EXPECT_TRUE(rig.m_Manager.WaitFor(IConnectionProtocolManagement::ExtentClosed, 2));
}

TEST(RFComm, ServerDisconnectLeavesAcceptedConnectionsWorking) {
  CRFCommRig rig(true);
  ASSERT_TRUE(rig.m_pServer);
  const int a = vrxtest::ConnectRFComm(1, kRFCommPeerA);
  ASSERT_TRUE(rig.m_Manager.WaitFor(IConnectionProtocolManagement::ExtentOpened, 1));
  rig.m_pServer->Disconnect();
  EXPECT_EQ(-1, rig.m_pServer->GetSocket());
  EXPECT_LT(vrxtest::ConnectRFComm(1, kRFCommPeerB), 0);
  ASSERT_EQ(4, send(a, "ping", 4, 0));
  EXPECT_EQ("ping", vrxtest::ReadRFCommBytes(a, 4));
  close(a);
}

TEST(RFComm, ReceiveAfterThePeerClosedGivesZeroAndTheConversationEnds) {
  CRFCommRig rig(false);
  ASSERT_TRUE(rig.m_pServer);
  const int a = vrxtest::ConnectRFComm(1, kRFCommPeerA);
  ASSERT_TRUE(rig.m_Manager.WaitFor(IConnectionProtocolManagement::ExtentOpened, 1));
  IInternetConnection* pConnection = rig.m_Manager.Reports()[0].pConnection;
  EXPECT_EQ(IConnection::ConnectionConnected, pConnection->GetConnectionStatus());
  EXPECT_EQ(IConnection::ReadQueueEmpty, pConnection->GetReadQueueStatus());
  EXPECT_EQ(-1, pConnection->GetAvailableWriteQueueLength());
  ASSERT_EQ(1, send(a, "x", 1, 0));
  close(a);
  ASSERT_TRUE(rig.m_Manager.WaitFor(IConnectionProtocolManagement::ExtentClosed, 1));
  // The report comes first, then the close.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return pConnection->GetConnectionStatus() == IConnection::ConnectionDisconnected; }));
  const std::vector<int> vReads = rig.m_Manager.Reads();
  ASSERT_FALSE(vReads.empty());
  EXPECT_EQ(1, vReads.front());
  // The connection closed itself: reads and writes say so.
  EXPECT_EQ(IConnection::ConnectionDisconnected, pConnection->GetConnectionStatus());
  EXPECT_EQ(IConnection::ReadQueueEnded, pConnection->GetReadQueueStatus());
  char ab[4];
  EXPECT_EQ(-1, pConnection->Receive(ab, sizeof(ab)));
  EXPECT_EQ(-1, pConnection->Send("y", 1, nullptr));
  EXPECT_EQ("", pConnection->GetLocalAddress());
  EXPECT_EQ(0, pConnection->GetLocalPort());
}

TEST(RFComm, ReceiveGivesZeroOnceThePeerHasClosed) {
  // Direct, without the multiplexer: a connection accepted by hand.
  vrxtest::CBTControllerRig model(btsock::ModelFolder(), R"({"adapters": [{"id": 0, "up": true}]})");
  ASSERT_TRUE(model.IsReady());
  BT::CStack stack;
  CStickyPtr<BT::CRFCommServer> pServer(new AutoDeleteThreadObjectImpl<BT::CRFCommServer>(stack.Sockets(), nullptr, nullptr));
  const unsigned char abAddress[6] = {1, 2, 3, 4, 5, 6};
  // Without a multiplexer the server does not start...
  EXPECT_FALSE(pServer->Start(abAddress, 3, 1));
  CSocketTrafficListener listener;
  pServer.Reset(new AutoDeleteThreadObjectImpl<BT::CRFCommServer>(stack.Sockets(), nullptr, &listener));
  ASSERT_TRUE(pServer->Start(abAddress, 3, 1));
  const int a = vrxtest::ConnectRFComm(3, kRFCommPeerA);
  CStickyPtr<BT::CRFCommConnection> pConnection(new AutoDeleteThreadObjectImpl<BT::CRFCommConnection>());
  ASSERT_TRUE(pConnection->Accept(*pServer.Get()));
  EXPECT_EQ("11:22:33:44:55:66", pConnection->GetPeerAddress());
  EXPECT_EQ(3, pConnection->GetPeerChannel());
  ASSERT_EQ(3, send(a, "abc", 3, 0));
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return pConnection->GetAvailableReadQueueLength() == 3; }));
  close(a);
  char ab[8];
  EXPECT_EQ(3, pConnection->Receive(ab, sizeof(ab)));
  EXPECT_EQ(0, pConnection->Receive(ab, sizeof(ab)));
  EXPECT_EQ(IConnection::ConnectionConnected, pConnection->GetConnectionStatus());
  pConnection->Disconnect();
  EXPECT_EQ(IConnection::ConnectionDisconnected, pConnection->GetConnectionStatus());
  pServer->Disconnect();
}

TEST(RFComm, AClientThatStopsReadingIsDroppedWithoutHoldingTheSender) {
  vrxtest::CScopedTestLogger log;
  CRFCommRig rig(false);
  ASSERT_TRUE(rig.m_pServer);
  const int a = vrxtest::ConnectRFComm(1, kRFCommPeerA);
  ASSERT_TRUE(rig.m_Manager.WaitFor(IConnectionProtocolManagement::ExtentOpened, 1));
  IInternetConnection* pConnection = rig.m_Manager.Reports()[0].pConnection;
  const std::string sBlock(64 * 1024, 'z');
  int iSends = 0;
  int iRefused = 1;
  const long long llStart = CPreciseTimer::GetCurrentRawTime();
  // The peer never reads: the socket, then the output buffer fill, and the
  // next Send is refused at once with the connection still open.
  while (iSends < 1000) {
    iRefused = pConnection->Send(sBlock.data(), static_cast<int>(sBlock.size()), nullptr);
    if (iRefused != static_cast<int>(sBlock.size())) break;
    ++iSends;
  }
  const long long llSending = CPreciseTimer::GetCurrentRawTime() - llStart;
  EXPECT_EQ(0, iRefused);
  EXPECT_GE(iSends, BT::CRFCommConnection::kOutputBufferBytes / static_cast<int>(sBlock.size()));
  EXPECT_GT(pConnection->GetCurrentWriteQueueLength(), 0);
  const int iRoom = pConnection->GetAvailableWriteQueueLength();
  EXPECT_GE(iRoom, 0);
  EXPECT_LT(iRoom, static_cast<int>(sBlock.size()));
  // No Send waited for room: all of them took far less than the bound.
  EXPECT_LT(llSending, 1000LL * 1000000);
  ASSERT_TRUE(rig.m_Manager.WaitFor(IConnectionProtocolManagement::ExtentClosed, 1));
  // Dropped by the multiplexer once the bytes had not moved for 2 s.
  EXPECT_GE(CPreciseTimer::GetCurrentRawTime() - llStart, 1900LL * 1000000);
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return pConnection->GetConnectionStatus() == IConnection::ConnectionDisconnected; }));
  EXPECT_EQ(0, pConnection->GetAvailableWriteQueueLength());
  EXPECT_EQ(0, pConnection->GetCurrentWriteQueueLength());
  EXPECT_EQ(-1, pConnection->Send("y", 1, nullptr));
  bool bLogged = false;
  for (const std::string& sLine : log.Lines()) bLogged = bLogged || sLine.find("RF Comm write failure (-1): (110)") != std::string::npos;
  EXPECT_TRUE(bLogged);
  close(a);
}

TEST(RFComm, ASlowReaderGetsEveryByteInOrderThroughTheOutputBuffer) {
  CRFCommRig rig(false);
  ASSERT_TRUE(rig.m_pServer);
  const int a = vrxtest::ConnectRFComm(1, kRFCommPeerA);
  ASSERT_TRUE(rig.m_Manager.WaitFor(IConnectionProtocolManagement::ExtentOpened, 1));
  IInternetConnection* pConnection = rig.m_Manager.Reports()[0].pConnection;
  constexpr size_t kTotal = 2 * 1024 * 1024;
  std::string sAll(kTotal, '\0');
  for (size_t i = 0; i < kTotal; ++i) sAll[i] = static_cast<char>(i % 251);
  std::string sGot;
  std::thread reader([&] {
    // Small reads: the sender outruns the reader and the buffer fills.
    sGot = vrxtest::ReadRFCommBytes(a, kTotal);
  });
  size_t nSent = 0;
  int iRefusals = 0;
  while (nSent < kTotal) {
    const int iChunk = static_cast<int>(std::min<size_t>(48 * 1024, kTotal - nSent));
    const int n = pConnection->Send(sAll.data() + nSent, iChunk, nullptr);
    if (n < 0) break;
    if (n == 0) {
      ++iRefusals;
      // The multiplexer's thread drains the buffer as the reader takes bytes.
      if (!vrxtest::WaitUntil([&] { return pConnection->GetAvailableWriteQueueLength() != 0; })) break;
      continue;
    }
    nSent += static_cast<size_t>(n);
  }
  EXPECT_EQ(kTotal, nSent);
  reader.join();
  ASSERT_EQ(kTotal, sGot.size());
  EXPECT_TRUE(sGot == sAll);
  EXPECT_EQ(IConnection::ConnectionConnected, pConnection->GetConnectionStatus());
  EXPECT_EQ(0, pConnection->GetCurrentWriteQueueLength());
  printf("refused Sends while the reader caught up: %d\n", iRefusals);
  close(a);
}

TEST(RFComm, FullSendBufferIsNotWritable) {
  CRFCommRig rig(false);
  ASSERT_TRUE(rig.m_pServer);
  const int a = vrxtest::ConnectRFComm(1, kRFCommPeerA);
  ASSERT_TRUE(rig.m_Manager.WaitFor(IConnectionProtocolManagement::ExtentOpened, 1));
  auto* pConnection = static_cast<BT::CRFCommConnection*>(rig.m_Manager.Reports()[0].pConnection);
  // Fill the accepted socket by hand, as a blocked peer leaves it.
  const int fd = pConnection->GetSocket();
  std::string sBlock(4096, 'q');
  while (send(fd, sBlock.data(), sBlock.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  EXPECT_EQ(0, pConnection->GetAvailableWriteQueueLength());
  close(a);
}

}  // namespace
