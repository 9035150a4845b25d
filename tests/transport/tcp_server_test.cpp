// The TCP server through the provider: the port it gets, what an accepted
// connection reports, one accept per readiness, address reuse, failures and
// closing.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "transport/SocketConnectionsProvider.h"
#include "transport/TcpConnection.h"
#include "transport/TcpServer.h"
#include "support/core/scoped_test_logger.h"
#include "support/transport/socket_test_support.h"

using vrxtest::CRecordingManager;
using vrxtest::CScopedTestLogger;
using vrxtest::PumpUntil;

namespace {

// The recorder counts events by extent. The tests wait on these two: one event per connection the
// server takes, and one when data waits to be read.
constexpr int kOpened = IConnectionProtocolManagement::ExtentOpened;
constexpr int kInput = IConnectionProtocolManagement::ExtentInput;

// Servers, clients and the multiplexer all run on the test's thread, so nothing is accepted or
// read until a test calls Wait or PumpUntil. Member order matters: m_vServers is declared after
// the provider, the multiplexer and the manager, so the scopes let go of the servers while those
// three still exist.
class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { m_provider.SetSocketTrafficListener(&m_listener); }
  // Runs before the members are destroyed, so the raw clients close while the servers are still
  // held.
  void TearDown() override {
    for (int iClient : m_vClients) close(iClient);
  }
  // Starts a server on 127.0.0.1; the scope holds it.
  IConnectionsListener* Start(int& iPort) {
    // iPort goes in and out: 0 asks the system for a free port, and the port in use is written
    // back.
    IConnectionsListener* pServer = m_provider.AcceptConnections("127.0.0.1", &iPort, &m_manager);
    // The scope lasts as long as the fixture, so a test may go on asking a server for its port
    // after Disconnect.
    if (pServer) m_vServers.emplace_back(new CStickyScope(pServer));
    return pServer;
  }
  int Client(int iPort) {
    // Succeeds as soon as the kernel has finished the handshake, before the server accepts. A
    // failed connect is returned but not kept, so TearDown closes only real descriptors.
    int iClient = vrxtest::ConnectRaw(iPort);
    if (iClient >= 0) m_vClients.push_back(iClient);
    return iClient;
  }

  CSocketConnectionsProvider m_provider;
  CSocketTrafficListener m_listener;
  CRecordingManager m_manager;
  std::vector<std::unique_ptr<CStickyScope>> m_vServers;
  std::vector<int> m_vClients;
};

TEST_F(TcpServerTest, PortZeroGivesTheSystemsPortAndAcceptedConnectionsWork) {
  int iPort = 0;
  IConnectionsListener* pServer = Start(iPort);
  ASSERT_NE(pServer, nullptr);
  EXPECT_GT(iPort, 0);
  EXPECT_EQ(pServer->GetPortNumber(), iPort);
  int iClient = Client(iPort);
  ASSERT_GE(iClient, 0);
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kOpened) == 1; }));

  sockaddr_in clientSide{};
  socklen_t iLength = sizeof(clientSide);
  // What the client's socket calls its own address is what the server must report as the remote
  // end.
  getsockname(iClient, reinterpret_cast<sockaddr*>(&clientSide), &iLength);
  vrxtest::SManagerEvent open = m_manager.Events()[0];
  EXPECT_TRUE(open.bAccepted);
  EXPECT_EQ(open.sRemoteHost, "127.0.0.1");
  EXPECT_EQ(open.sRemoteAddress, "127.0.0.1");
  EXPECT_EQ(open.iRemotePort, ntohs(clientSide.sin_port));
  EXPECT_EQ(open.sLocalAddress, "127.0.0.1");
  EXPECT_EQ(open.iLocalPort, iPort);
  EXPECT_EQ(open.pProvider, &m_provider);

  // Both ways through the accepted connection; neither socket blocks.
  IInternetConnection* pAccepted = open.pConnection;
  // The connection is asked for its status after it has closed, so it is held to the end of the
  // test.
  CStickyScope keep(pAccepted);
  EXPECT_NE(fcntl(static_cast<CConnectionsServer*>(pServer)->GetSocket(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(static_cast<CReliableConnection*>(pAccepted)->GetSocket(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(pAccepted->Send("hello", 5, nullptr), 5);
  // Queued until the multiplexer reports the socket writable.
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return pAccepted->GetCurrentWriteQueueLength() == 0; }));
  char aBuffer[5];
  ASSERT_TRUE(vrxtest::ReadAllRaw(iClient, aBuffer, 5));
  EXPECT_EQ(std::string(aBuffer, 5), "hello");
  ASSERT_TRUE(vrxtest::WriteAllRaw(iClient, "back", 4));
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kInput) == 1; }));
  // There is room for five bytes and four have come: Receive returns what is there and does not
  // wait to fill the buffer.
  EXPECT_EQ(pAccepted->Receive(aBuffer, sizeof(aBuffer)), 4);
  EXPECT_EQ(std::string(aBuffer, 4), "back");

  // An accepted connection cannot reconnect; it stays closed.
  EXPECT_EQ(pAccepted->Reconnect(), IConnection::ReconnectNotPossible);
  EXPECT_EQ(pAccepted->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  // A result of 0 is the end of the stream: the refused Reconnect has really closed the socket,
  // not just changed the status.
  EXPECT_EQ(recv(iClient, aBuffer, 1, 0), 0);
}

TEST_F(TcpServerTest, EachReadinessAcceptsOneOfABurst) {
  int iPort = 0;
  ASSERT_NE(Start(iPort), nullptr);
  // All 100 handshakes finish in the listen queue before the first Wait.
  for (int i = 0; i < 100; ++i) ASSERT_GE(Client(iPort), 0) << i;
  // One Wait takes one connection, so the count goes 0, 1, 2 with 98 still queued. The queued ones
  // must make the server readable again, or the pump below would stop at 2.
  EXPECT_EQ(m_listener.Wait(1000), ISocketTrafficListener::WaitServed);
  EXPECT_EQ(m_manager.Count(kOpened), 1);
  EXPECT_EQ(m_listener.Wait(1000), ISocketTrafficListener::WaitServed);
  EXPECT_EQ(m_manager.Count(kOpened), 2);
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kOpened) == 100; }));
  // Server and 100 connections are registered.
  EXPECT_EQ(m_listener.GetMap().GetHandlersCount(), 101);
}

TEST_F(TcpServerTest, PortLeftInTimeWaitCanBeListenedOnAgain) {
  int iPort = 0;
  IConnectionsListener* pServer = Start(iPort);
  ASSERT_NE(pServer, nullptr);
  int iClient = Client(iPort);
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kOpened) == 1; }));
  // This side closes first, so the server's port is left in TIME_WAIT.
  IInternetConnection* pAccepted = m_manager.First(kOpened);
  pAccepted->Disconnect();
  char c;
  // Returns 0 once the close has reached the client, so the connection ends before its server
  // does.
  EXPECT_EQ(recv(iClient, &c, 1, 0), 0);
  pServer->Disconnect();
  EXPECT_EQ(pServer->GetPortNumber(), -1);

  // A copy, because the call writes to it: a port asked for by number must come back unchanged.
  int iSamePort = iPort;
  IConnectionsListener* pAgain = Start(iSamePort);
  ASSERT_NE(pAgain, nullptr);
  EXPECT_EQ(iSamePort, iPort);
  EXPECT_EQ(pAgain->GetPortNumber(), iPort);
}

TEST_F(TcpServerTest, BindToAForeignAddressFailsWithoutRegistration) {
  CScopedTestLogger logger;
  int iPort = 0;
  const std::string sForeign = vrxtest::ForeignAddress();
  ASSERT_FALSE(sForeign.empty()) << "every address tried can be bound here";
  EXPECT_EQ(m_provider.AcceptConnections(sForeign.c_str(), &iPort, &m_manager), nullptr);
  // A failed start leaves the caller's port as it was.
  EXPECT_EQ(iPort, 0);
  EXPECT_EQ(logger.Count(IBaseLogger::Error, "Failed to bind a TCP server socket: socket error 99 = "), 1);
  EXPECT_EQ(m_listener.GetMap().GetHandlersCount(), 0);
  // Text that is no address at all.
  EXPECT_EQ(m_provider.AcceptConnections("not-an-address", &iPort, &m_manager), nullptr);
  EXPECT_EQ(logger.Count(IBaseLogger::Error, "Failed to bind a TCP server socket: socket error 22 = "), 1);
}

TEST_F(TcpServerTest, DisconnectedServerIsNoLongerPolledButItsConnectionsLive) {
  int iPort = 0;
  IConnectionsListener* pServer = Start(iPort);
  ASSERT_NE(pServer, nullptr);
  int iClient = Client(iPort);
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kOpened) == 1; }));
  pServer->Disconnect();
  EXPECT_EQ(pServer->GetPortNumber(), -1);
  EXPECT_EQ(static_cast<CConnectionsServer*>(pServer)->GetSocket(), -1);
  // Server and connection made two entries; only the connection's is left.
  EXPECT_EQ(m_listener.GetMap().GetHandlersCount(), 1);
  // No new connection is taken.
  EXPECT_LT(vrxtest::ConnectRaw(iPort), 0);
  // The accepted one still carries data.
  ASSERT_TRUE(vrxtest::WriteAllRaw(iClient, "x", 1));
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kInput) == 1; }));
}

}  // namespace
