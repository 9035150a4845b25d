// The reliable TCP connection against plain loopback sockets: opening and
// its reports, the send queue and its limits, transport-done for every
// accepted block, a peer that never reads, resets, closes cleanly or was
// never there, host names from the unit's own files, and the state
// queries.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "core/PreciseTimer.h"
#include "core/UnitPaths.h"
#include "support/core/scoped_test_logger.h"
#include "support/temp_root.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/TcpConnection.h"
#include "support/transport/socket_test_support.h"

using vrxtest::CRecordingManager;
using vrxtest::CRecordingTransportHandler;
using vrxtest::CScopedTestLogger;
using vrxtest::PumpUntil;

namespace {

// The extents are the codes the manager records, one per report. The tests compare them by count
// and by order, because a report that comes twice, or after a close, is as wrong as one that never
// comes.
constexpr int kOpened = IConnectionProtocolManagement::ExtentOpened;
constexpr int kInput = IConnectionProtocolManagement::ExtentInput;
constexpr int kOutput = IConnectionProtocolManagement::ExtentOutput;
constexpr int kClosed = IConnectionProtocolManagement::ExtentClosed;

// A recognisable byte at every offset of the whole stream.
unsigned char PatternByte(size_t uOffset) {
  // The second term tells one 256-byte page from the next: 131 * 256 is a multiple of 256, so
  // without it offsets 0 and 256 would both give 0. With it, offset 256 gives 33536 + 7, masked to
  // 7. The pattern repeats after 65536 bytes.
  return static_cast<unsigned char>((uOffset * 131 + (uOffset >> 8) * 7) & 0xFF);
}

// Gives the tests a provider with its own listener and a plain listening socket on loopback. No
// test here starts a thread for the listener: queued data, connects and closes move on while the
// test itself calls Wait or PumpUntil, so a test can look at the state between two rounds. Extra
// threads serve only to read at the peer's end.
class TcpConnectionTest : public ::testing::Test {
 protected:
  // The listener is given to the provider before a connection is made from it. ListenRaw fills in
  // m_iPort and returns the descriptor. When it fails, the fatal assertion skips the test body,
  // but TearDown still runs.
  void SetUp() override {
    m_provider.SetSocketTrafficListener(&m_listener);
    m_iListen = vrxtest::ListenRaw(m_iPort);
    ASSERT_GE(m_iListen, 0);
  }
  // Runs before the members are destroyed, so the peer sockets are already closed when the
  // connections are released. A test that closes a peer itself must take it out of m_vPeers first,
  // or the same descriptor number would be closed twice and might by then belong to another
  // socket.
  void TearDown() override {
    for (int iPeer : m_vPeers) close(iPeer);
    close(m_iListen);
  }

  // The test gets a plain pointer and never deletes it. The scope stored in m_vConnections stays
  // until the fixture is destroyed, so several connections can exist side by side and a pointer
  // holds good to the end of the test.
  CReliableConnection* NewConnection() {
    CReliableConnection* p = new AutoDeleteThreadObjectImpl<CReliableConnection>(&m_provider);
    m_vConnections.emplace_back(new CStickyScope(static_cast<IInternetConnection*>(p)));
    return p;
  }

  // An outgoing connection to the plain listener, opened; its peer socket
  // (blocking) is returned through iPeer.
  CReliableConnection* OpenOutgoing(int& iPeer) {
    // EXPECT is used throughout this helper because gtest's ASSERT needs a function that returns
    // void. After a failure here the test goes on with what it got.
    CReliableConnection* p = NewConnection();
    EXPECT_TRUE(p->Connect("127.0.0.1", false, m_iPort, &m_manager));
    // Returns before any round of the listener has run: the kernel finishes the loopback handshake
    // by itself and keeps the connection in the backlog. The connection object learns of it only
    // in the rounds below.
    iPeer = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(iPeer, 0);
    m_vPeers.push_back(iPeer);
    // Being connected is not enough. Output readiness must have been served too, so that the
    // connection asks for input alone and the tests start from an idle, writable socket with known
    // event flags.
    EXPECT_TRUE(PumpUntil(m_listener, [&] {
      return p->GetConnectionStatus() == IConnection::ConnectionConnected &&
             p->GetEventFlags() == ISocketTrafficHandler::EventInput;
    }));
    return p;
  }

  // Reads from the peer until iLength bytes came; checks them against the
  // stream pattern from uOffset.
  void ExpectPatternAtPeer(int iPeer, size_t uOffset, size_t uLength) {
    // Blocks until the bytes have come, so they must have left the send queue or be able to leave
    // without another round. A fatal failure ends this helper only, and the calling test
    // continues.
    std::vector<unsigned char> vData(uLength);
    ASSERT_TRUE(vrxtest::ReadAllRaw(iPeer, vData.data(), uLength));
    for (size_t i = 0; i < uLength; ++i)
      ASSERT_EQ(vData[i], PatternByte(uOffset + i)) << "at stream offset " << uOffset + i;
  }

  // Declared first, destroyed last: connections released by the listener
  // still unregister through it.
  CSocketConnectionsProvider m_provider;
  CSocketTrafficListener m_listener;
  CRecordingManager m_manager;
  // Members are destroyed in reverse order, so the connections go before the manager they report
  // to and before the listener. Moving this above either of them would let a connection outlive
  // it.
  std::vector<std::unique_ptr<CStickyScope>> m_vConnections;
  // Raw descriptors owned by the fixture and closed in TearDown.
  std::vector<int> m_vPeers;
  int m_iListen = -1;
  int m_iPort = 0;
};

// Nothing is accepted until the opening has been reported, which shows that the report depends on
// the finished handshake alone and not on the other side calling accept. The local port is checked
// against what the peer's socket says of its remote end, since the system picks it.
TEST_F(TcpConnectionTest, OutgoingConnectReportsOpenOnceWithBothEnds) {
  CReliableConnection* pConnection = NewConnection();
  EXPECT_EQ(pConnection->GetReadQueueStatus(), IConnection::ReadQueueEnded);
  ASSERT_TRUE(pConnection->Connect("127.0.0.1", false, m_iPort, &m_manager));
  // Not open before the multiplexer saw the connect complete.
  EXPECT_EQ(pConnection->GetConnectionStatus(), IConnection::ConnectionConnecting);
  EXPECT_EQ(pConnection->GetReadQueueStatus(), IConnection::ReadQueueNotReadable);
  // A non-blocking connect shows its end as writability, so output is what has to be polled for.
  // Input is not asked for until the connection is open.
  EXPECT_EQ(pConnection->GetEventFlags(), ISocketTrafficHandler::EventOutput);
  EXPECT_NE(fcntl(pConnection->GetSocket(), F_GETFL) & O_NONBLOCK, 0);
  // Refused with 0, not queued for later: a caller has to wait for the opening before it sends.
  EXPECT_EQ(pConnection->Send("x", 1, nullptr), 0);
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kOpened) == 1; }));
  int iPeer = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(iPeer, 0);
  m_vPeers.push_back(iPeer);

  sockaddr_in peerSide{};
  socklen_t iLength = sizeof(peerSide);
  ASSERT_EQ(getpeername(iPeer, reinterpret_cast<sockaddr*>(&peerSide), &iLength), 0);
  std::vector<vrxtest::SManagerEvent> vEvents = m_manager.Events();
  ASSERT_EQ(vEvents.size(), 1u);
  const vrxtest::SManagerEvent& open = vEvents[0];
  // False because this side made the connection. An opening made by Connect differs in this from
  // one handed over through Attach.
  EXPECT_FALSE(open.bAccepted);
  EXPECT_EQ(open.sRemoteHost, "127.0.0.1");
  EXPECT_EQ(open.sRemoteAddress, "127.0.0.1");
  EXPECT_EQ(open.iRemotePort, m_iPort);
  EXPECT_EQ(open.sLocalAddress, "127.0.0.1");
  EXPECT_EQ(open.iLocalPort, ntohs(peerSide.sin_port));
  EXPECT_EQ(open.pConnection, pConnection);
  EXPECT_EQ(open.pProvider, &m_provider);
  EXPECT_EQ(pConnection->GetConnectionStatus(), IConnection::ConnectionConnected);
  EXPECT_EQ(pConnection->GetReadQueueStatus(), IConnection::ReadQueueEmpty);
  EXPECT_EQ(pConnection->GetLocalAddress(), "127.0.0.1");
  EXPECT_EQ(pConnection->GetLocalPort(), ntohs(peerSide.sin_port));
}

TEST_F(TcpConnectionTest, ConnectFailuresThatAreKnownAtOnce) {
  CScopedTestLogger logger;
  CReliableConnection* pConnection = NewConnection();
  // A name while names are not to be resolved.
  EXPECT_FALSE(pConnection->Connect("localhost", false, m_iPort, &m_manager));
  EXPECT_EQ(pConnection->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  // The failed Connect left its target behind, so Reconnect tries again and fails for the same
  // reason. A connection that never had a target answers ReconnectNotPossible instead, as the end
  // of this test shows.
  EXPECT_EQ(pConnection->Reconnect(), IConnection::ReconnectFailed);
  // A bind address that is not local.
  const std::string sForeign = vrxtest::ForeignAddress();
  ASSERT_FALSE(sForeign.empty()) << "every address tried can be bound here";
  pConnection->SetLocalAddress(sForeign.c_str());
  EXPECT_FALSE(pConnection->Connect("127.0.0.1", false, m_iPort, &m_manager));
  // On Linux 99 is EADDRNOTAVAIL. The bind fails before any connect is tried, so the failure is
  // known when Connect returns, the socket is gone and the manager hears nothing.
  EXPECT_EQ(logger.Count(IBaseLogger::Error, "Failed to bind a TCP client socket: socket error 99 = "), 1);
  EXPECT_EQ(pConnection->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  EXPECT_EQ(pConnection->GetSocket(), -1);
  EXPECT_TRUE(m_manager.Events().empty());
  // Never connected: nothing to reconnect.
  EXPECT_EQ(NewConnection()->Reconnect(), IConnection::ReconnectNotPossible);
}

TEST_F(TcpConnectionTest, RefusedConnectIsAnErrorAndNeverAnOpening) {
  CScopedTestLogger logger;
  CReliableConnection* pConnection = NewConnection();
  int iClosedPort = vrxtest::ClosedPort();
  // Refused later (through the multiplexer) or at once: never opened.
  bool bOnTheWay = pConnection->Connect("127.0.0.1", false, iClosedPort, &m_manager);
  // The two ways differ in who tells the caller. Once Connect has returned true, the refusal must
  // come as a closed extent. When it returns false, that result is the whole report and no extent
  // may follow.
  if (bOnTheWay) {
    ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kClosed) == 1; }));
    EXPECT_EQ(logger.Count(IBaseLogger::Error, "Error 111 [Connection refused] in connection from "), 1);
  } else {
    EXPECT_EQ(logger.Count(IBaseLogger::Error, "Failed to connect a TCP client socket: socket error 111"), 1);
  }
  // One more round, so that a late opening or a second close would show in the counts below.
  m_listener.Wait(20);
  EXPECT_EQ(m_manager.Count(kOpened), 0);
  EXPECT_EQ(m_manager.Extents(), bOnTheWay ? std::vector<int>{kClosed} : std::vector<int>{});
  EXPECT_EQ(pConnection->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  EXPECT_EQ(pConnection->GetReadQueueStatus(), IConnection::ReadQueueEnded);
  // The error outlives the socket, so a caller can still ask for the reason after the close.
  EXPECT_EQ(pConnection->GetLastError(), ECONNREFUSED);
  // The connection has left the listener's map. An entry left behind would have the listener poll
  // a descriptor that is closed or already in use by another socket.
  EXPECT_EQ(m_listener.GetMap().GetHandlersCount(), 0);
}

// Each block is a slice of one patterned buffer, so a byte lost, doubled or moved shows up as a
// wrong value at a known offset. The completion carries the pointer that was given to Send, and
// that pointer is what ties a report to its block.
TEST_F(TcpConnectionTest, SentBlocksArriveInOrderAndEachIsDoneOnce) {
  int iPeer;
  CReliableConnection* pConnection = OpenOutgoing(iPeer);
  CRecordingTransportHandler handler;
  std::vector<unsigned char> vStream(200000);
  for (size_t i = 0; i < vStream.size(); ++i) vStream[i] = PatternByte(i);
  // Blocks of varied sizes; the ring wraps several times.
  std::vector<int> vSizes = {1, 1000, 65536, 40, 3, 70000, 12345, 51075};
  ASSERT_EQ(std::accumulate(vSizes.begin(), vSizes.end(), 0), 200000);
  size_t uOffset = 0;
  std::vector<const void*> vSources;
  for (int iSize : vSizes) {
    const void* pSource = vStream.data() + uOffset;
    // Send takes a block whole or not at all, so room for all of it is awaited first. A refusal
    // here would leave a gap in the pattern.
    ASSERT_TRUE(PumpUntil(m_listener, [&] { return pConnection->GetAvailableWriteQueueLength() >= iSize; }));
    ASSERT_EQ(pConnection->Send(pSource, iSize, &handler), iSize);
    vSources.push_back(pSource);
    uOffset += static_cast<size_t>(iSize);
    m_listener.Wait(0);
    // uOffset already counts this block, so its start is found by going back. For the third block,
    // uOffset is 1 + 1000 + 65536 = 66537 and the check starts at 1001.
    ExpectPatternAtPeer(iPeer, uOffset - static_cast<size_t>(iSize), static_cast<size_t>(iSize));
  }
  // The bytes may reach the peer before the completion is recorded, so the reports are awaited
  // separately from the data.
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return handler.Count() == static_cast<int>(vSizes.size()); }));
  std::vector<vrxtest::STransportDone> vDone = handler.Done();
  for (size_t i = 0; i < vSizes.size(); ++i) {
    EXPECT_EQ(vDone[i].pData, vSources[i]);
    EXPECT_EQ(vDone[i].iBytes, vSizes[i]);
    EXPECT_EQ(vDone[i].iError, 0);
  }
  // Nothing is reported for what was refused.
  EXPECT_EQ(pConnection->Send(vStream.data(), 0, &handler), 0);
  EXPECT_EQ(pConnection->Send(nullptr, 5, &handler), 0);
  m_listener.Wait(10);
  EXPECT_EQ(handler.Count(), static_cast<int>(vSizes.size()));
  EXPECT_EQ(pConnection->GetCurrentWriteQueueLength(), 0);
  EXPECT_GE(pConnection->GetBlocksSent(), static_cast<int>(vSizes.size()));
  EXPECT_EQ(m_manager.Count(kClosed), 0);
  EXPECT_GT(m_manager.Count(kOutput), 0);
}

TEST_F(TcpConnectionTest, QueueTakesOneHeaderLessThanItsSize) {
  CScopedTestLogger logger;
  int iPeer;
  CReliableConnection* pConnection = OpenOutgoing(iPeer);
  // The ring holds 262144 bytes and a block takes a 40-byte header beside its data, which leaves
  // 262104 for a single block in an empty queue. One byte more is refused with a warning; exactly
  // that size is taken.
  EXPECT_EQ(pConnection->GetMaxWriteQueueLength(), 262104);
  EXPECT_EQ(pConnection->GetAvailableWriteQueueLength(), 262104);
  std::vector<char> vData(262105, 'q');
  CRecordingTransportHandler handler;
  EXPECT_EQ(pConnection->Send(vData.data(), 262105, &handler), 0);
  EXPECT_EQ(logger.Count(IBaseLogger::Warning, "TCP Send: no place for block of size 262105"), 1);
  EXPECT_EQ(pConnection->Send(vData.data(), 262104, &handler), 262104);
  // The peer reads nothing in this test. Done therefore means that the block was handed to the
  // socket, not that the other program has received it.
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return handler.Count() == 1; }));
  EXPECT_EQ(handler.Done()[0].iBytes, 262104);
  EXPECT_EQ(handler.Done()[0].iError, 0);
}

// Output readiness alone (without the error and hang-up that Linux reports
// beside it) must not open a refused connect: SO_ERROR decides.
TEST_F(TcpConnectionTest, WritableAfterARefusedConnectIsStillNoOpening) {
  CScopedTestLogger logger;
  CReliableConnection* pConnection = NewConnection();
  if (!pConnection->Connect("127.0.0.1", false, vrxtest::ClosedPort(), &m_manager))
    GTEST_SKIP() << "the refusal came at once";
  // The socket is polled directly and HandleOutput is called by hand. Through the listener the
  // error and hang-up would be seen as well, and the output path would not be tested alone.
  pollfd fd = {pConnection->GetSocket(), POLLOUT, 0};
  ASSERT_EQ(poll(&fd, 1, 5000), 1);
  pConnection->HandleOutput();
  EXPECT_EQ(m_manager.Extents(), std::vector<int>{kClosed});
  EXPECT_EQ(pConnection->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  EXPECT_EQ(logger.Count(IBaseLogger::Error, "Error 111 [Connection refused] in connection from "), 1);
  EXPECT_EQ(m_listener.GetMap().GetHandlersCount(), 0);
}

TEST_F(TcpConnectionTest, PeerThatNeverReadsFillsTheQueueWithoutLosingAByte) {
  CScopedTestLogger logger;
  int iPeer;
  CReliableConnection* pConnection = OpenOutgoing(iPeer);
  constexpr int kBlock = 10000;
  std::vector<std::vector<unsigned char>> vBlocks;
  CRecordingTransportHandler handler;
  // Send until the ring refuses: the socket buffers and then the ring fill.
  // The refused block stays alive, so that no other block can take its
  // address: a report about it would be told apart from all others.
  size_t uQueued = 0;
  std::vector<unsigned char> vRefused;
  for (;;) {
    std::vector<unsigned char> vBlock(kBlock);
    // The pattern follows uQueued, the count of accepted bytes, and not the number of tries. The
    // refused block adds nothing to it, so the peer's stream has no gap.
    for (size_t i = 0; i < vBlock.size(); ++i) vBlock[i] = PatternByte(uQueued + i);
    int iSent = pConnection->Send(vBlock.data(), kBlock, &handler);
    if (iSent == 0) {
      vRefused = std::move(vBlock);
      break;
    }
    ASSERT_EQ(iSent, kBlock);
    uQueued += kBlock;
    // Moving a vector keeps its heap buffer, so data() is still the address that was given to
    // Send. The comparison with the completions relies on this; a copy would have another address.
    vBlocks.push_back(std::move(vBlock));
    m_listener.Wait(0);
    // A limit for the loop: after 64 MiB without a refusal, the test fails instead of using up
    // memory.
    ASSERT_LT(uQueued, 64u * 1024 * 1024) << "the queue never filled";
  }
  EXPECT_EQ(logger.Count(IBaseLogger::Warning, "TCP Send: no place for block of size 10000"), 1);
  // A block takes 10040 bytes with its header, and the bound is 262144 - 20080 = 242064. The
  // refusal must come from a ring that is nearly full, with a slack of two blocks, and not from
  // some earlier limit.
  EXPECT_GT(pConnection->GetCurrentWriteQueueLength(), 262144 - 2 * (kBlock + 40));
  EXPECT_LT(pConnection->GetAvailableWriteQueueLength(), kBlock);
  EXPECT_EQ(pConnection->GetEventFlags(), ISocketTrafficHandler::EventInput | ISocketTrafficHandler::EventOutput);
  EXPECT_LT(handler.Count(), static_cast<int>(vBlocks.size()));

  // The peer starts reading: every accepted byte arrives, in order.
  std::vector<unsigned char> vReceived(uQueued);
  std::atomic<bool> bRead{false};
  // Reading and pumping must go on together: the ring empties only as the peer makes room in the
  // socket buffers, and the peer gets the rest only as the rounds move it from the ring to the
  // socket. Doing one after the other on a single thread would hang.
  std::thread reader([&] { bRead = vrxtest::ReadAllRaw(iPeer, vReceived.data(), uQueued, 10000); });
  EXPECT_TRUE(PumpUntil(m_listener, [&] { return bRead.load() || handler.Count() == static_cast<int>(vBlocks.size()); }, 10000));
  reader.join();
  ASSERT_TRUE(bRead.load());
  for (size_t i = 0; i < uQueued; ++i) ASSERT_EQ(vReceived[i], PatternByte(i)) << i;
  // The reader can have the last byte before its block's completion is recorded, so the count is
  // awaited once more.
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return handler.Count() == static_cast<int>(vBlocks.size()); }));
  // Each accepted block was reported once, in order, and the refused one
  // never: the reports are exactly the accepted blocks.
  std::vector<vrxtest::STransportDone> vDone = handler.Done();
  ASSERT_EQ(vDone.size(), vBlocks.size());
  for (size_t i = 0; i < vBlocks.size(); ++i) {
    EXPECT_EQ(vDone[i].pData, vBlocks[i].data());
    EXPECT_NE(vDone[i].pData, vRefused.data());
    EXPECT_EQ(vDone[i].iBytes, kBlock);
    EXPECT_EQ(vDone[i].iError, 0);
  }
}

TEST_F(TcpConnectionTest, ClosingDropsEveryQueuedBlockOnceWithWhatWasSent) {
  int iPeer;
  CReliableConnection* pConnection = OpenOutgoing(iPeer);
  // Fill the socket buffers so that blocks stay in the ring.
  std::vector<char> vFiller(65536, 'f');
  // A queue length of 0 after a round means that the socket took everything. The loop ends with
  // the first filler that stays behind in part, and from then on later blocks have to wait behind
  // it. The filler has no handler, so the handler made below records the three blocks alone.
  while (pConnection->GetCurrentWriteQueueLength() == 0) {
    ASSERT_GT(pConnection->Send(vFiller.data(), static_cast<int>(vFiller.size()), nullptr), 0);
    m_listener.Wait(0);
  }
  CRecordingTransportHandler handler;
  std::vector<char> vA(30000, 'a'), vB(20000, 'b'), vC(10000, 'c');
  // All three fit: at most 65536 bytes of filler, 60000 of blocks and four 40-byte headers make
  // 125696, well under the size of the ring.
  for (auto* pv : {&vA, &vB, &vC})
    ASSERT_EQ(pConnection->Send(pv->data(), static_cast<int>(pv->size()), &handler), static_cast<int>(pv->size()));
  m_listener.Wait(0);
  EXPECT_EQ(handler.Count(), 0);
  // No lingering on the data that cannot leave.
  struct linger noLinger = {0, 0};
  setsockopt(pConnection->GetSocket(), SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger));
  pConnection->Disconnect();
  // Read with no round in between: the drops are reported from within Disconnect, in the order of
  // the queue. A caller may count on having every block back when Disconnect returns.
  std::vector<vrxtest::STransportDone> vDone = handler.Done();
  ASSERT_EQ(vDone.size(), 3u);
  EXPECT_EQ(vDone[0].pData, vA.data());
  EXPECT_EQ(vDone[1].pData, vB.data());
  EXPECT_EQ(vDone[2].pData, vC.data());
  for (auto& done : vDone) {
    EXPECT_EQ(done.iError, TDE_TcpBlockDropped);
    EXPECT_EQ(done.iBytes, 0);
  }
  // Disconnect reports no extent; the connection is reusable.
  EXPECT_EQ(m_manager.Count(kClosed), 0);
  EXPECT_EQ(pConnection->GetCurrentWriteQueueLength(), 0);
  EXPECT_EQ(pConnection->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  EXPECT_EQ(pConnection->Send("x", 1, &handler), 0);
  // Disconnect forgets the target, unlike a failed connect, after which Reconnect tries again. The
  // connection can still be used through a new Connect.
  EXPECT_EQ(pConnection->Reconnect(), IConnection::ReconnectNotPossible);
  EXPECT_EQ(handler.Count(), 3);
}

TEST_F(TcpConnectionTest, HalfWrittenBlockIsReturnedWithTheBytesItSent) {
  // Small buffers on both sides, so that the first block cannot leave whole.
  int iSmall = 4096;
  // Set on the listening socket because an accepted socket inherits it, and set before the connect
  // because the receive window is agreed while the connection opens.
  ASSERT_EQ(setsockopt(m_iListen, SOL_SOCKET, SO_RCVBUF, &iSmall, sizeof(iSmall)), 0);
  int iPeer;
  CReliableConnection* pConnection = OpenOutgoing(iPeer);
  ASSERT_EQ(setsockopt(pConnection->GetSocket(), SOL_SOCKET, SO_SNDBUF, &iSmall, sizeof(iSmall)), 0);
  CRecordingTransportHandler handler;
  std::vector<char> vA(60000, 'a'), vB(20000, 'b'), vC(10000, 'c');
  for (auto* pv : {&vA, &vB, &vC}) {
    // The three blocks and their headers take 90120 bytes, so the ring accepts them all even
    // though the socket has room for only a part of the first.
    ASSERT_EQ(pConnection->Send(pv->data(), static_cast<int>(pv->size()), &handler), static_cast<int>(pv->size()));
    m_listener.Wait(0);
  }
  EXPECT_EQ(handler.Count(), 0);
  // With the first field 0, close returns at once and the kernel goes on sending what it already
  // holds. Turning linger on with a time of 0 would reset the connection instead and throw those
  // bytes away, and the comparison at the peer would fail.
  struct linger noLinger = {0, 0};
  setsockopt(pConnection->GetSocket(), SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger));
  pConnection->Disconnect();
  std::vector<vrxtest::STransportDone> vDone = handler.Done();
  ASSERT_EQ(vDone.size(), 3u);
  EXPECT_EQ(vDone[0].pData, vA.data());
  // Only the block at the head can be partly written. Those behind it have not started, so their
  // count is exactly 0.
  EXPECT_GT(vDone[0].iBytes, 0);
  EXPECT_LT(vDone[0].iBytes, 60000);
  EXPECT_EQ(vDone[1].iBytes, 0);
  EXPECT_EQ(vDone[2].iBytes, 0);
  for (auto& done : vDone) EXPECT_EQ(done.iError, TDE_TcpBlockDropped);
  // The peer holds exactly the bytes reported as sent.
  std::string sAtPeer;
  char aBuffer[65536];
  // Ends at the end of the stream, on an error or after two seconds of silence, whichever comes
  // first.
  for (;;) {
    pollfd fd = {iPeer, POLLIN, 0};
    if (poll(&fd, 1, 2000) <= 0) break;
    ssize_t iRead = recv(iPeer, aBuffer, sizeof(aBuffer), 0);
    if (iRead <= 0) break;
    sAtPeer.append(aBuffer, static_cast<size_t>(iRead));
  }
  // Equal in length and in content: a single 'b' would mean that a later block had started, and a
  // missing 'a' that more was reported than was sent.
  EXPECT_EQ(sAtPeer, std::string(static_cast<size_t>(vDone[0].iBytes), 'a'));
}

TEST_F(TcpConnectionTest, PeerResetClosesOnceAndDropsQueuedBlocks) {
  int iPeer;
  CReliableConnection* pConnection = OpenOutgoing(iPeer);
  std::vector<char> vData(65536, 'r');
  CRecordingTransportHandler handler;
  int iAccepted = 0;
  while (pConnection->GetCurrentWriteQueueLength() == 0) {
    ASSERT_GT(pConnection->Send(vData.data(), static_cast<int>(vData.size()), &handler), 0);
    ++iAccepted;
    m_listener.Wait(0);
  }
  vrxtest::ResetAndClose(iPeer);
  // ResetAndClose has already closed the descriptor, so TearDown must not close it again.
  m_vPeers.clear();
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kClosed) == 1; }));
  // Further rounds after the close, in which a connection still registered would report its end a
  // second time.
  for (int i = 0; i < 3; ++i) m_listener.Wait(5);
  std::vector<int> vExtents = m_manager.Extents(pConnection);
  EXPECT_EQ(vExtents.back(), kClosed);
  EXPECT_EQ(std::count(vExtents.begin(), vExtents.end(), kClosed), 1);
  EXPECT_EQ(pConnection->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  EXPECT_EQ(pConnection->GetReadQueueStatus(), IConnection::ReadQueueEnded);
  // Every accepted block was done exactly once; at least the queued ones dropped.
  std::vector<vrxtest::STransportDone> vDone = handler.Done();
  // Blocks that left before the reset and blocks that were dropped add up to the accepted ones.
  // How many fall on each side depends on the socket buffers, so only the sum is fixed.
  EXPECT_EQ(static_cast<int>(vDone.size()), iAccepted);
  EXPECT_GT(std::count_if(vDone.begin(), vDone.end(),
                          [](const vrxtest::STransportDone& d) { return d.iError == TDE_TcpBlockDropped; }),
            0);
  EXPECT_EQ(m_listener.GetMap().GetHandlersCount(), 0);
}

TEST_F(TcpConnectionTest, CleanPeerCloseIsReportedWithoutAnError) {
  CScopedTestLogger logger;
  // One way for the peer to close and the number of warnings it must leave in the log.
  struct SCase {
    bool bSendFirst;
    int iWarnings;
  };
  // Closing as the first read event, and after one read of data: only the
  // second is logged (at severity Warning).
  for (SCase c : {SCase{false, 0}, SCase{true, 1}}) {
    // The log and the manager are shared by both cases, so they are emptied for the counts to
    // start from 0. The connection of the first case stays in m_vConnections, already closed.
    logger.Clear();
    m_manager.Clear();
    int iPeer;
    CReliableConnection* pConnection = OpenOutgoing(iPeer);
    if (c.bSendFirst) {
      ASSERT_TRUE(vrxtest::WriteAllRaw(iPeer, "hi", 2));
      ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kInput) == 1; }));
      EXPECT_EQ(pConnection->GetReadQueueStatus(), IConnection::ReadQueueHasInput);
      EXPECT_EQ(pConnection->GetAvailableReadQueueLength(), 2);
      char aBuffer[8];
      EXPECT_EQ(pConnection->Receive(aBuffer, sizeof(aBuffer)), 2);
      EXPECT_EQ(std::string(aBuffer, 2), "hi");
      EXPECT_EQ(pConnection->GetReadQueueStatus(), IConnection::ReadQueueEmpty);
    }
    close(iPeer);
    // Closed by hand just above, and the last one added by OpenOutgoing.
    m_vPeers.pop_back();
    ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kClosed) == 1; }));
    EXPECT_EQ(logger.CountAtLeast(IBaseLogger::Error), 0);
    EXPECT_EQ(logger.Count(IBaseLogger::Warning, "Empty read queue length after data can be read at 127.0.0.1:"), c.iWarnings);
    EXPECT_EQ(pConnection->GetReadQueueStatus(), IConnection::ReadQueueEnded);
    char c1;
    // After the end, Receive answers 0 as it does at the end of a stream, so a reading loop stops
    // without a special case.
    EXPECT_EQ(pConnection->Receive(&c1, 1), 0);
  }
}

TEST_F(TcpConnectionTest, ReceiveOfTheEndClosesSilently) {
  int iPeer;
  CReliableConnection* pConnection = OpenOutgoing(iPeer);
  // The manager reads everything on extent 2, the end included.
  std::string sRead;
  m_manager.SetReaction([&](IInternetConnection* p, int iExtent) {
    // The small buffer makes the reaction call Receive several times: ten bytes come as 4, 4 and
    // 2, and the next call meets the end. The connection is thus closed from inside its own input
    // report, and must bear that.
    if (iExtent != kInput) return;
    char aBuffer[4];
    int iRead;
    while ((iRead = p->Receive(aBuffer, sizeof(aBuffer))) > 0) sRead.append(aBuffer, static_cast<size_t>(iRead));
  });
  ASSERT_TRUE(vrxtest::WriteAllRaw(iPeer, "0123456789", 10));
  // Ends the peer's sending side before any round runs, so the data and the end can be met in the
  // same input report.
  shutdown(iPeer, SHUT_WR);
  // Waits on the status, because this kind of close sends no extent that could be counted.
  ASSERT_TRUE(PumpUntil(m_listener, [&] {
    return pConnection->GetConnectionStatus() == IConnection::ConnectionDisconnected;
  }));
  m_listener.Wait(10);
  EXPECT_EQ(sRead, "0123456789");
  // The close came from Receive: no extent 4, no output report afterwards.
  std::vector<int> vExtents = m_manager.Extents(pConnection);
  EXPECT_EQ(std::count(vExtents.begin(), vExtents.end(), kClosed), 0);
  EXPECT_EQ(vExtents.back(), kInput);
  EXPECT_EQ(pConnection->GetReadQueueStatus(), IConnection::ReadQueueEnded);
}

TEST_F(TcpConnectionTest, ReconnectOpensANewConnectionToTheSamePeer) {
  int iPeer;
  CReliableConnection* pConnection = OpenOutgoing(iPeer);
  int iFirstLocalPort = pConnection->GetLocalPort();
  // Called on an open connection, with no Disconnect before it: Reconnect closes the old socket
  // itself and keeps the target, which Disconnect would have dropped.
  EXPECT_EQ(pConnection->Reconnect(), IConnection::ReconnectStarted);
  int iPeer2 = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(iPeer2, 0);
  m_vPeers.push_back(iPeer2);
  // The manager's counts go on from the first opening, so the second one makes 2.
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kOpened) == 2; }));
  EXPECT_NE(pConnection->GetLocalPort(), iFirstLocalPort);
  // The first peer sees the end of the old connection.
  char c;
  EXPECT_EQ(recv(iPeer, &c, 1, 0), 0);
  ASSERT_EQ(pConnection->Send("new", 3, nullptr), 3);
  char aBuffer[3];
  // No round runs between Send and this read, so the bytes must have gone to the socket within
  // Send itself. The queue matters only for what the socket does not take at once.
  ASSERT_TRUE(vrxtest::ReadAllRaw(iPeer2, aBuffer, 3));
  EXPECT_EQ(std::string(aBuffer, 3), "new");
}

TEST_F(TcpConnectionTest, EventFlagsFollowTheQueue) {
  int iPeer;
  CReliableConnection* pConnection = OpenOutgoing(iPeer);
  // Idle and writable: input only.
  EXPECT_EQ(pConnection->GetEventFlags(), ISocketTrafficHandler::EventInput);
  // Something queued: output too, until it has left.
  std::vector<char> vData(65536, 'e');
  while (pConnection->GetCurrentWriteQueueLength() == 0) {
    ASSERT_GT(pConnection->Send(vData.data(), static_cast<int>(vData.size()), nullptr), 0);
    m_listener.Wait(0);
  }
  EXPECT_EQ(pConnection->GetEventFlags(), ISocketTrafficHandler::EventInput | ISocketTrafficHandler::EventOutput);
  // The queue cannot empty while the peer's buffers are full, so the reading needs its own thread
  // while this one pumps. It stops after 300 ms without data.
  std::thread reader([&] {
    char aBuffer[65536];
    pollfd fd = {iPeer, POLLIN, 0};
    while (poll(&fd, 1, 300) > 0 && recv(iPeer, aBuffer, sizeof(aBuffer), 0) > 0) {
    }
  });
  EXPECT_TRUE(PumpUntil(m_listener, [&] {
    return pConnection->GetEventFlags() == ISocketTrafficHandler::EventInput;
  }));
  EXPECT_EQ(pConnection->GetCurrentWriteQueueLength(), 0);
  reader.join();
  pConnection->Disconnect();
  // No socket is left to poll, so no flag may remain.
  EXPECT_EQ(pConnection->GetEventFlags(), 0);
}

TEST_F(TcpConnectionTest, HeldInputWaitsInTheSocketUntilReleasedAndACloseEndsTheHold) {
  int iPeer;
  CReliableConnection* pConnection = OpenOutgoing(iPeer);
  ASSERT_TRUE(pConnection->HoldInput(true));
  EXPECT_EQ(pConnection->GetEventFlags(), 0) << "idle and writable, input held: nothing to poll for";
  ASSERT_EQ(send(iPeer, "held", 4, 0), 4);
  // Rounds pass with the bytes waiting: none reports them (unread, they
  // were reported again at every round).
  for (int i = 0; i < 20; ++i) m_listener.Wait(5);
  EXPECT_EQ(m_manager.Count(kInput), 0);
  // The hold stops the reports, not the arrival: the length is asked of the socket, where the
  // bytes stay.
  EXPECT_EQ(pConnection->GetAvailableReadQueueLength(), 4);
  // Output is still served while input is held.
  ASSERT_EQ(pConnection->Send("out", 3, nullptr), 3);
  char aOut[3];
  // Again no round in between: the bytes leave within Send, so a hold on input does not delay
  // them.
  ASSERT_TRUE(vrxtest::ReadAllRaw(iPeer, aOut, 3));

  ASSERT_TRUE(pConnection->HoldInput(false));
  EXPECT_TRUE(pConnection->GetEventFlags() & ISocketTrafficHandler::EventInput);
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kInput) > 0; }));
  char aIn[4];
  ASSERT_EQ(pConnection->Receive(aIn, 4), 4);
  EXPECT_EQ(std::string(aIn, 4), "held");

  // A new socket starts unheld.
  ASSERT_TRUE(pConnection->HoldInput(true));
  // Reconnects while the hold is on. If it were carried over to the new socket, the flags would
  // settle at 0 and the wait for EventInput below would fail.
  ASSERT_EQ(pConnection->Reconnect(), IConnection::ReconnectStarted);
  int iPeer2 = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(iPeer2, 0);
  m_vPeers.push_back(iPeer2);
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kOpened) == 2; }));
  EXPECT_TRUE(PumpUntil(m_listener, [&] {
    return pConnection->GetEventFlags() == ISocketTrafficHandler::EventInput;
  }));
}

// Times by an injected clock.
std::atomic<long long> g_llFakeNow{0};
// The clock source is a plain function pointer and can carry no state, which is why the time lives
// in a global. It is atomic so that it can be read from other threads.
long long FakeClock() { return g_llFakeNow.load(); }

// The raw clock counts in thousandths of the unit that HasTimePassedSincePeerNotification takes: a
// step of 5000000000 equals 5000000 there. The limit itself counts as passed, and one more does
// not.
TEST_F(TcpConnectionTest, PeerActivityAndQueueDelayFollowTheClock) {
  int iPeer;
  CReliableConnection* pConnection = OpenOutgoing(iPeer);
  g_llFakeNow = 1000000000LL;
  CPreciseTimer::PFNRawClock pfnPrevious = CPreciseTimer::SetRawClockSource(FakeClock);
  ASSERT_TRUE(vrxtest::WriteAllRaw(iPeer, "p", 1));
  // The input stamps the connection with the fake time. Until then it carries the stamp of its
  // opening, which was taken from the real clock.
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kInput) == 1; }));
  g_llFakeNow += 5000000000LL;
  EXPECT_TRUE(pConnection->HasTimePassedSincePeerNotification(5000000));
  EXPECT_FALSE(pConnection->HasTimePassedSincePeerNotification(5000001));
  EXPECT_TRUE(pConnection->HasTimePassedSincePeerNotification(0));

  // Data that waits: its age is the delay.
  EXPECT_EQ(pConnection->GetOutputQueueDelayTime(), 0);
  std::vector<char> vData(65536, 'd');
  while (pConnection->GetCurrentWriteQueueLength() == 0) {
    ASSERT_GT(pConnection->Send(vData.data(), static_cast<int>(vData.size()), nullptr), 0);
    m_listener.Wait(0);
  }
  g_llFakeNow += 250000000LL;
  // Given in raw clock units, unlike the silence above. The clock stood still while the queue
  // filled, so the age is exactly the one step of 250000000.
  EXPECT_EQ(pConnection->GetOutputQueueDelayTime(), 250000000LL);
  // The source is global to the process, so the earlier one is put back for the tests that follow.
  CPreciseTimer::SetRawClockSource(pfnPrevious);
  struct linger noLinger = {0, 0};
  setsockopt(pConnection->GetSocket(), SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger));
  pConnection->Disconnect();
}

// Our own keep-alives leave the socket writable; that must not count as
// hearing from a peer that has gone silent, or its timeout never comes.
TEST_F(TcpConnectionTest, OwnSendsDoNotCountAsPeerActivity) {
  int iPeer;
  CReliableConnection* pConnection = OpenOutgoing(iPeer);
  g_llFakeNow = 1000000000LL;
  CPreciseTimer::PFNRawClock pfnPrevious = CPreciseTimer::SetRawClockSource(FakeClock);
  ASSERT_TRUE(vrxtest::WriteAllRaw(iPeer, "p", 1));
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kInput) == 1; }));
  char c = 0;
  // The byte is taken out because unread input is reported again in later rounds, and such a
  // report would restart the silence that this test measures.
  ASSERT_EQ(pConnection->Receive(&c, 1), 1);
  for (int i = 0; i < 3; ++i) {
    g_llFakeNow += 2000000000LL;
    ASSERT_GT(pConnection->Send("alive", 5, nullptr), 0);
    // The send leaves the writable flag clear; wait until output readiness
    // has been served and the connection asks for input only again.
    ASSERT_TRUE(PumpUntil(m_listener, [&] {
      return pConnection->GetEventFlags() == ISocketTrafficHandler::EventInput;
    }));
  }
  // Three steps of 2000000000 make 6000000 in the argument's unit. The rounds run after each step,
  // so had a send or its readiness counted as activity, the last stamp would equal the present
  // time and this would be false.
  EXPECT_TRUE(pConnection->HasTimePassedSincePeerNotification(6000000));
  // Input from the peer still restarts it.
  ASSERT_TRUE(vrxtest::WriteAllRaw(iPeer, "q", 1));
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kInput) >= 2; }));
  // The clock has not moved since the byte came, so not even one unit has passed.
  EXPECT_FALSE(pConnection->HasTimePassedSincePeerNotification(1));
  CPreciseTimer::SetRawClockSource(pfnPrevious);
  pConnection->Disconnect();
}

// However a connection opens, it has just heard its peer: an object made
// long before (or reused) starts its silence from the opening.
TEST_F(TcpConnectionTest, OpeningCountsAsHearingThePeer) {
  g_llFakeNow = 1000000000LL;
  CPreciseTimer::PFNRawClock pfnPrevious = CPreciseTimer::SetRawClockSource(FakeClock);
  CReliableConnection* pAccepted = NewConnection();
  CReliableConnection* pOutgoing = NewConnection();
  // Puts 100 seconds between the making of the objects and their opening. A stamp left from
  // construction would make both checks below fail.
  g_llFakeNow += 100000000000LL;

  int iClient = vrxtest::ConnectRaw(m_iPort);
  ASSERT_GE(iClient, 0);
  m_vPeers.push_back(iClient);
  int iAccepted = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ASSERT_GE(iAccepted, 0);
  // Unlike Connect, Attach gets a socket that is already open, so the connection counts as
  // connected on return, with no round needed. The descriptor now goes with the connection and is
  // therefore not put in m_vPeers.
  pAccepted->Attach(iAccepted, "127.0.0.1", 0, true, &m_manager);
  ASSERT_EQ(pAccepted->GetConnectionStatus(), IConnection::ConnectionConnected);
  EXPECT_FALSE(pAccepted->HasTimePassedSincePeerNotification(1));

  ASSERT_TRUE(pOutgoing->Connect("127.0.0.1", false, m_iPort, &m_manager));
  int iPeer = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(iPeer, 0);
  m_vPeers.push_back(iPeer);
  ASSERT_TRUE(PumpUntil(m_listener, [&] {
    return pOutgoing->GetConnectionStatus() == IConnection::ConnectionConnected;
  }));
  EXPECT_FALSE(pOutgoing->HasTimePassedSincePeerNotification(1));
  CPreciseTimer::SetRawClockSource(pfnPrevious);
  pAccepted->Disconnect();
  pOutgoing->Disconnect();
}

TEST_F(TcpConnectionTest, HandlersMaySendAgainFromTheirCallbacks) {
  int iPeer;
  CReliableConnection* pConnection = OpenOutgoing(iPeer);
  CRecordingTransportHandler handler;
  // Each completion queues the next byte, up to ten.
  std::atomic<int> iNext{1};
  const char* szBytes = "0123456789";
  handler.SetReaction([&](const void*) {
    // The first completion draws 1 and sends "1", the ninth draws 9 and sends "9", and the tenth
    // draws 10 and sends nothing. That makes ten completions and ten bytes in order. Reporting a
    // completion under a plain lock that Send also takes would deadlock here.
    int i = iNext.fetch_add(1);
    if (i < 10) pConnection->Send(szBytes + i, 1, &handler);
  });
  ASSERT_EQ(pConnection->Send(szBytes, 1, &handler), 1);
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return handler.Count() == 10; }));
  char aBuffer[10];
  ASSERT_TRUE(vrxtest::ReadAllRaw(iPeer, aBuffer, 10));
  EXPECT_EQ(std::string(aBuffer, 10), "0123456789");
}

// ---- Host names -------------------------------------------------------------------

// Host names resolve through the unit's own files: the hosts file of the
// test's unit root, and no name server at all (no resolver file), so that
// nothing is ever asked outside this machine. Names carry a dot, so the
// resolver never turns to a NetBIOS broadcast.
class TcpConnectionNamesTest : public TcpConnectionTest {
 protected:
  // The hosts file has to be in place before a test calls Connect, since that is when the name is
  // looked up. With the resolver file removed, a name not in the hosts file gets no answer, which
  // the tests of the waiting state rely on.
  void SetUp() override {
    TcpConnectionTest::SetUp();
    mkdir((vrxtest::UnitRoot() + "/etc").c_str(), 0755);
    ASSERT_TRUE(vrxtest::WriteFile(mu::UnitPath(std::string("/etc/hosts")),
                                   "# test hosts\n127.0.0.1\tpeer.vrx-test.invalid\n"));
    unlink(mu::UnitPath(std::string("/etc/resolv.conf")).c_str());
  }
  void TearDown() override {
    // Done here and not at the end of a test, so that the clock is put back even when an assertion
    // ends the test early. The base class comes last, as its SetUp came first.
    CPreciseTimer::SetRawClockSource(nullptr);
    unlink(mu::UnitPath(std::string("/etc/hosts")).c_str());
    TcpConnectionTest::TearDown();
  }
};

TEST_F(TcpConnectionNamesTest, NameInTheHostsFileConnectsAtOnce) {
  CReliableConnection* pConnection = NewConnection();
  // Not without the permission to resolve.
  EXPECT_FALSE(pConnection->Connect("peer.vrx-test.invalid", false, m_iPort, &m_manager));
  EXPECT_EQ(pConnection->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  ASSERT_TRUE(pConnection->Connect("peer.vrx-test.invalid", true, m_iPort, &m_manager));
  // The socket exists as soon as Connect returns: a name from the hosts file is resolved within
  // the call, and the waiting state is skipped.
  EXPECT_GE(pConnection->GetSocket(), 0);
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kOpened) == 1; }));
  int iPeer = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(iPeer, 0);
  m_vPeers.push_back(iPeer);
  vrxtest::SManagerEvent open = m_manager.Events()[0];
  // The opening gives the name as it was asked for and the address it led to, so the manager can
  // tell them apart.
  EXPECT_EQ(open.sRemoteHost, "peer.vrx-test.invalid");
  EXPECT_EQ(open.sRemoteAddress, "127.0.0.1");
  // A reconnection resolves the name again.
  EXPECT_EQ(pConnection->Reconnect(), IConnection::ReconnectStarted);
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kOpened) == 2; }));
}

TEST_F(TcpConnectionNamesTest, AnswerThatComesLaterStartsTheConnect) {
  CReliableConnection* pConnection = NewConnection();
  // True means that the attempt is under way, not that the name is known. A later failure has to
  // be learned from the status.
  ASSERT_TRUE(pConnection->Connect("later.vrx-test.invalid", true, m_iPort, &m_manager));
  // Waiting for the name: no socket, nothing to poll, nothing to send.
  EXPECT_EQ(pConnection->GetConnectionStatus(), IConnection::ConnectionConnecting);
  EXPECT_EQ(pConnection->GetReadQueueStatus(), IConnection::ReadQueueNotReadable);
  EXPECT_EQ(pConnection->GetSocket(), -1);
  EXPECT_EQ(pConnection->GetEventFlags(), 0);
  CRecordingTransportHandler handler;
  EXPECT_EQ(pConnection->Send("x", 1, &handler), 0);
  // The resolver's answer.
  in_addr address;
  address.s_addr = htonl(INADDR_LOOPBACK);
  // Called by hand in place of the resolver. The socket is made and the connect started within
  // this call, as the next check shows.
  pConnection->HandleAddressResolved("127.0.0.1", &address);
  EXPECT_GE(pConnection->GetSocket(), 0);
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return m_manager.Count(kOpened) == 1; }));
  vrxtest::SManagerEvent open = m_manager.Events()[0];
  EXPECT_EQ(open.sRemoteHost, "later.vrx-test.invalid");
  EXPECT_EQ(open.sRemoteAddress, "127.0.0.1");
  // A second answer finds the connection no longer waiting.
  int iSocket = pConnection->GetSocket();
  in_addr other;
  other.s_addr = htonl(0x7F000002);
  pConnection->HandleAddressResolved("127.0.0.2", &other);
  EXPECT_EQ(pConnection->GetSocket(), iSocket);
  m_listener.Wait(10);
  EXPECT_EQ(m_manager.Count(kOpened), 1);
  EXPECT_EQ(handler.Count(), 0);
}

std::atomic<long long> g_llNamesNow{0};
long long NamesClock() { return g_llNamesNow.load(); }

TEST_F(TcpConnectionNamesTest, UnansweredNameIsGivenUpAfterFiveSeconds) {
  g_llNamesNow = 50000000000LL;
  CPreciseTimer::SetRawClockSource(NamesClock);
  CReliableConnection* pConnection = NewConnection();
  ASSERT_TRUE(pConnection->Connect("never.vrx-test.invalid", true, m_iPort, &m_manager));
  // The attempt starts at 50000000000. This step brings it to 4999999000, just short of five
  // seconds, and the next 1000 make exactly 5000000000, at which point it is given up.
  g_llNamesNow += 4999999000LL;
  EXPECT_EQ(pConnection->GetConnectionStatus(), IConnection::ConnectionConnecting);
  g_llNamesNow += 1000LL;
  // No round of the listener runs in this test: the query of the status itself finds that the time
  // is over and ends the attempt. A caller that never asks would not learn of it from the manager.
  EXPECT_EQ(pConnection->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  EXPECT_EQ(pConnection->GetReadQueueStatus(), IConnection::ReadQueueEnded);
  // An answer after that changes nothing; no extent was ever reported.
  in_addr address;
  address.s_addr = htonl(INADDR_LOOPBACK);
  pConnection->HandleAddressResolved("127.0.0.1", &address);
  EXPECT_EQ(pConnection->GetSocket(), -1);
  EXPECT_TRUE(m_manager.Events().empty());
}

TEST_F(TcpConnectionNamesTest, DisconnectWhileResolvingEndsTheAttemptAtOnce) {
  CReliableConnection* pConnection = NewConnection();
  ASSERT_TRUE(pConnection->Connect("gone.vrx-test.invalid", true, m_iPort, &m_manager));
  pConnection->Disconnect();
  EXPECT_EQ(pConnection->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  in_addr address;
  address.s_addr = htonl(INADDR_LOOPBACK);
  // The resolver may answer after the caller has given up. The answer must find the connection no
  // longer waiting, or it would open a socket nobody asked for.
  pConnection->HandleAddressResolved("127.0.0.1", &address);
  EXPECT_EQ(pConnection->GetSocket(), -1);
  // The target is forgotten even though no connect was ever started for it.
  EXPECT_EQ(pConnection->Reconnect(), IConnection::ReconnectNotPossible);
  EXPECT_TRUE(m_manager.Events().empty());
}

}  // namespace
