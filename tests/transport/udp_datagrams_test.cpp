// UDP listeners and senders on 127.0.0.1: starting, reading into lent
// packets or the listener's own buffer, the attribute records' bounds,
// restarts after a socket error, and the sender's results and reports.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "support/core/scoped_test_logger.h"
#include "support/temp_root.h"
#include "transport/LinuxNetworkInterfaces.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/UdpDatagrams.h"
#include "support/transport/datagram_test_support.h"
#include "support/transport/fake_ifaddrs.h"
#include "support/transport/private_network.h"
#include "support/transport/socket_test_support.h"

namespace {

using vrxtest::CRawUdp;
using vrxtest::CRecordingParser;
using vrxtest::CRecordingTransportHandler;
using vrxtest::CScopedTestLogger;

// A started listener, released at the end of the scope.
class CListener {
 public:
  // The parser is used for as long as the listener lives, so each test declares it first and the
  // listener is destroyed before it. Without a provider nothing registers the listener: the test
  // serves it by hand or adds it to a multiplexer itself.
  explicit CListener(IPacketParser* pParser, CSocketConnectionsProvider* pProvider = nullptr)
      : m_p(new AutoDeleteThreadObjectImpl<CDatagramsListener>(pProvider, pParser)) {
    // The wrapper's one reference, given back in the destructor. The listener is released, not
    // deleted, as others may hold it too.
    m_p->AddRef();
  }
  ~CListener() { static_cast<IPacketsReceiver*>(m_p)->Release(); }
  CDatagramsListener* operator->() const { return m_p; }
  CDatagramsListener* Get() const { return m_p; }

 private:
  CDatagramsListener* m_p;
};

// A sender held for the scope.
class CSender {
 public:
  // Null is accepted and held as nothing, but operator-> must not be used then.
  explicit CSender(IPacketsSender* p) : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  ~CSender() {
    if (m_p) m_p->Release();
  }
  IPacketsSender* operator->() const { return m_p; }
  IPacketsSender* Get() const { return m_p; }

 private:
  IPacketsSender* m_p;
};

// Comes back with no reference taken for the caller, so it goes straight into a CSender.
IPacketsSender* NewSender() { return new AutoDeleteThreadObjectImpl<CDatagramSender>(nullptr); }

// A pattern that shows shifted or cut data. Byte i is (i * 131 + seed) mod 256, so seed 7 starts
// 7, 138, 13. As 131 is odd, all 256 values come up before the pattern repeats.
std::string Bytes(size_t uLength, unsigned char ucSeed) {
  std::string s(uLength, '\0');
  for (size_t i = 0; i < uLength; ++i) s[i] = static_cast<char>((i * 131 + ucSeed) & 0xFF);
  return s;
}

// Asks the kernel rather than the object under test. If getsockname fails, the zeroed address
// gives 0, which no bound socket has.
int BoundPort(int iSocket) {
  sockaddr_in address{};
  socklen_t iLength = sizeof address;
  getsockname(iSocket, reinterpret_cast<sockaddr*>(&address), &iLength);
  return ntohs(address.sin_port);
}

// Reads and processes one queued datagram the way the multiplexer does.
void ServeOnce(CDatagramsListener* pListener) {
  // Reading does not block, so without this wait a datagram still on its way would be missed. A
  // failed ASSERT leaves only this helper; the calling test goes on and fails at its own checks.
  ASSERT_TRUE(vrxtest::WaitReadable(pListener->GetSocket()));
  // The two steps of serving: ReadInput takes the datagram off the socket, ProcessInputObject
  // hands it to the parser. ReadInput may already have done both and return null, which the second
  // step accepts.
  pListener->ProcessInputObject(pListener->ReadInput());
}

// ---- attribute records -------------------------------------------------------

TEST(DatagramAttributesPool, GivesFiveRecordsThenCountsFailuresAndReusesFreedOnes) {
  CDatagramAttributesPool pool;
  EXPECT_EQ(5, pool.GetCapacity());
  std::vector<SInPacketAttributes*> v;
  for (int i = 0; i < 5; ++i) {
    v.push_back(pool.Allocate());
    ASSERT_NE(nullptr, v.back());
  }
  for (int i = 0; i < 5; ++i)
    for (int j = i + 1; j < 5; ++j) EXPECT_NE(v[i], v[j]);
  EXPECT_EQ(nullptr, pool.Allocate());
  EXPECT_EQ(nullptr, pool.Allocate());
  // Only the refused requests count as failures, here the sixth and the seventh.
  EXPECT_EQ(2, pool.GetFailedAllocations());
  EXPECT_EQ(5, pool.GetUsed());
  pool.Free(v[3]);
  pool.Free(v[1]);
  EXPECT_EQ(3, pool.GetUsed());
  EXPECT_EQ(v[1], pool.Allocate());  // the last freed comes back first
  EXPECT_EQ(v[3], pool.Allocate());
  // A peak, not a sum: seven records were given out in all (five, then two again), but at most
  // five at once.
  EXPECT_EQ(5, pool.GetMostUsed());
  EXPECT_EQ(2, pool.GetFailedAllocations());
}

TEST(DatagramAttributesPool, IgnoresRecordsItDidNotGiveOrThatAreAlreadyFree) {
  CDatagramAttributesPool pool;
  CDatagramAttributesPool other;
  SInPacketAttributes* pA = pool.Allocate();
  // A real record, but of another pool; the one below never belonged to any pool. Free has to tell
  // both from its own records.
  SInPacketAttributes* pForeign = other.Allocate();
  SInPacketAttributes outside{};
  pool.Free(pForeign);
  pool.Free(&outside);
  pool.Free(nullptr);
  // Only pA is out, so none of the three calls above has lowered the count.
  EXPECT_EQ(1, pool.GetUsed());
  pool.Free(pA);
  // Were the record put on the free list twice, two later callers would share it and the sixth
  // Allocate below would succeed.
  pool.Free(pA);  // twice
  EXPECT_EQ(0, pool.GetUsed());
  // The free list is intact: exactly five records come out again.
  for (int i = 0; i < 5; ++i) EXPECT_NE(nullptr, pool.Allocate());
  EXPECT_EQ(nullptr, pool.Allocate());
}

// ---- listener start -------------------------------------------------------------

TEST(DatagramsListener, StartWithPortZeroTakesThePortTheSystemChose) {
  CRecordingParser parser(true);
  CListener listener(&parser);
  // Before a start and after a close both the socket and the port read -1; 0 is only a request for
  // any port.
  EXPECT_EQ(-1, listener->GetSocket());
  EXPECT_EQ(-1, listener->GetPortNumber());
  ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", 0, true, false));
  EXPECT_TRUE(listener->IsListening());
  EXPECT_GT(listener->GetPortNumber(), 0);
  // The port reported must be the one the kernel bound, not the 0 that was asked for.
  EXPECT_EQ(BoundPort(listener->GetSocket()), listener->GetPortNumber());
  EXPECT_EQ("127.0.0.1", listener->GetListenAddress());
  EXPECT_EQ(L"", listener->GetInterfaceName());
  // A listener asks to be polled for input only. A UDP socket is nearly always writable, so asking
  // for output would wake the polling thread without end.
  EXPECT_EQ(ISocketTrafficHandler::EventInput, listener->GetEventFlags());
  // Non-blocking whatever the start asked for.
  EXPECT_TRUE(fcntl(listener->GetSocket(), F_GETFL) & O_NONBLOCK);
  listener->Disconnect();
  EXPECT_FALSE(listener->IsListening());
  EXPECT_EQ(-1, listener->GetSocket());
  EXPECT_EQ(-1, listener->GetPortNumber());
}

TEST(DatagramsListener, FailedStartsAreLoggedAndLeaveNothingOpen) {
  // Holds its port until the test ends, so the first case finds it taken.
  CRawUdp busy;
  // The cases fail for different reasons, yet each must log one bind error, keep an error code and
  // leave no socket. The last needs a range check: 70000 cut to 16 bits is 4464, a valid port that
  // would bind without complaint.
  struct SCase {
    const wchar_t* wszInterface;
    const char* szAddress;
    int iPort;
  } cases[] = {
      {nullptr, "127.0.0.1", busy.Port()},    // port in use
      {nullptr, "127.0.0.300", 0},            // not an address
      {nullptr, "localhost", 0},              // names are not resolved here
      {L"nosuchif0", nullptr, 0},              // no such device
      {nullptr, nullptr, 70000},              // no such port
  };
  for (const SCase& c : cases) {
    // A new logger for each case, so the count of 1 belongs to that case alone.
    CScopedTestLogger logger;
    CRecordingParser parser(true);
    CListener listener(&parser);
    EXPECT_FALSE(listener->StartListener(c.wszInterface, c.szAddress, c.iPort, false, false))
        << c.iPort;
    EXPECT_EQ(1, logger.Count(IBaseLogger::Error, "Failed to bind a UDP server socket: socket error"))
        << c.iPort;
    EXPECT_NE(0, listener->GetLastError());
    EXPECT_EQ(-1, listener->GetSocket());
    EXPECT_FALSE(listener->IsListening());
  }
}

TEST(DatagramsListener, BindsToTheNamedDevice) {
  CRecordingParser parser(true);
  CListener listener(&parser);
  ASSERT_TRUE(listener->StartListener(L"lo", "127.0.0.1", 0, false, false));
  EXPECT_EQ(L"lo", listener->GetInterfaceName());
  char szDevice[32] = {};
  socklen_t iLength = sizeof szDevice;
  // The device is read back from the kernel, as GetInterfaceName could simply repeat the argument.
  ASSERT_EQ(0, getsockopt(listener->GetSocket(), SOL_SOCKET, SO_BINDTODEVICE, szDevice, &iLength));
  EXPECT_STREQ("lo", szDevice);
  CRawUdp raw;
  ASSERT_TRUE(raw.SendTo(listener->GetPortNumber(), "via lo"));
  ServeOnce(listener.Get());
  ASSERT_EQ(1, parser.Count());
  EXPECT_EQ("via lo", parser.Datagrams()[0].sData);
}

// ---- reading ---------------------------------------------------------------------

TEST(DatagramsListener, DatagramsReachTheParserByteExactThroughTheMultiplexer) {
  CSocketTrafficListener mux;
  CRecordingParser parser(true);
  CListener listener(&parser);
  ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", 0, true, false));
  ASSERT_TRUE(mux.AddHandler(listener.Get()));
  CRawUdp raw;
  // One byte, a middle size, zero bytes with 0xff, and 4096 bytes. The third needs its length
  // given, since a C string would end at the first zero.
  std::vector<std::string> vSent = {Bytes(1, 7), Bytes(300, 1), std::string("\0\0\x01\xff", 4),
                                    Bytes(4096, 9)};
  for (const std::string& s : vSent) ASSERT_TRUE(raw.SendTo(listener->GetPortNumber(), s));
  ASSERT_TRUE(vrxtest::PumpUntil(mux, [&] { return parser.Count() == 4; }));
  std::vector<vrxtest::SDatagram> v = parser.Datagrams();
  // Comparing by index relies on one sender and one polling thread: loopback keeps the order, and
  // each datagram is processed before the next is read.
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(vSent[i], v[i].sData) << i;
    EXPECT_TRUE(v[i].bWithPacket);
    EXPECT_TRUE(v[i].bInPacket);  // read straight into the lent buffer
    EXPECT_EQ("127.0.0.1", v[i].sAddress);
    EXPECT_EQ(raw.Port(), v[i].iPort);
    EXPECT_EQ(static_cast<IPacketsReceiver*>(listener.Get()), v[i].pReceiver);
  }
  EXPECT_EQ(0, parser.Outstanding());
  EXPECT_EQ(0, parser.DoubleReturns());
  EXPECT_EQ(0, listener->GetAttributesPool().GetUsed());
  // True means the listener was still registered: serving four datagrams has not taken it out.
  EXPECT_TRUE(mux.RemoveHandler(listener.Get()));
}

TEST(DatagramsListener, WithoutLentPacketsEachDatagramIsProcessedAtOnceFromItsOwnBuffer) {
  CRecordingParser parser(false);
  CListener listener(&parser);
  ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", 0, false, false));
  CRawUdp raw;
  for (int i = 0; i < 3; ++i) {
    // Lengths of 100, 101 and 102 bytes, each with its own seed, so a buffer not properly refilled
    // would show.
    ASSERT_TRUE(raw.SendTo(listener->GetPortNumber(), Bytes(100 + i, static_cast<unsigned char>(i))));
    ASSERT_TRUE(vrxtest::WaitReadable(listener->GetSocket()));
    // With no packet to hold the data, the next read would overwrite it. So the parser is called
    // inside ReadInput, and the count has already grown when it returns.
    EXPECT_EQ(nullptr, listener->ReadInput());  // nothing left for the second step
    ASSERT_EQ(i + 1, parser.Count());
  }
  for (const vrxtest::SDatagram& d : parser.Datagrams()) EXPECT_FALSE(d.bWithPacket);
  EXPECT_EQ(Bytes(102, 2), parser.Datagrams()[2].sData);
  // This path is taken because no packet was lent, not because the records ran out.
  EXPECT_EQ(0, listener->GetAttributesPool().GetFailedAllocations());
}

TEST(DatagramsListener, SixthDatagramWhileFiveAreHeldIsProcessedOnTheReadingThread) {
  CRecordingParser parser(true);
  CListener listener(&parser);
  ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", 0, false, false));
  CRawUdp raw;
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(raw.SendTo(listener->GetPortNumber(), "d" + std::to_string(i)));
  std::vector<void*> vHeld;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(vrxtest::WaitReadable(listener->GetSocket()));
    // Each result not yet processed keeps its attribute record in use. Five of them empty the
    // pool.
    vHeld.push_back(listener->ReadInput());
    ASSERT_NE(nullptr, vHeld.back());
  }
  EXPECT_EQ(0, parser.Count());
  ASSERT_TRUE(vrxtest::WaitReadable(listener->GetSocket()));
  // With no record to carry the datagram to the second step, ReadInput calls the parser itself and
  // returns null. The sixth datagram thus overtakes the five held ones.
  EXPECT_EQ(nullptr, listener->ReadInput());
  ASSERT_EQ(1, parser.Count());
  EXPECT_EQ("d5", parser.Datagrams()[0].sData);
  // Only the records ran out; the parser still had a packet to lend.
  EXPECT_TRUE(parser.Datagrams()[0].bInPacket);
  EXPECT_EQ(1, listener->GetAttributesPool().GetFailedAllocations());
  EXPECT_EQ(5, listener->GetAttributesPool().GetMostUsed());
  for (void* p : vHeld) listener->ProcessInputObject(p);
  ASSERT_EQ(6, parser.Count());
  // d5 is at index 0, so the held ones follow one place later: d0 at 1, up to d4 at 5.
  for (int i = 0; i < 5; ++i) EXPECT_EQ("d" + std::to_string(i), parser.Datagrams()[i + 1].sData);
  EXPECT_EQ(0, listener->GetAttributesPool().GetUsed());
  EXPECT_EQ(0, parser.Outstanding());
}

// A poll report whose datagram is gone by the time of the read (another
// reader took it) must neither block nor deliver anything.
TEST(DatagramsListener, ReadWithNothingQueuedReturnsAtOnceAndGivesThePacketBack) {
  // With true, a packet is lent before the read finds nothing, and must go back. With false, there
  // is only the listener's own buffer.
  for (bool bLend : {true, false}) {
    CRecordingParser parser(bLend);
    CListener listener(&parser);
    ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", 0, true, false));
    // ReadInput finds nothing and the second step must accept its result. If the socket blocked,
    // the test would hang here.
    listener->ProcessInputObject(listener->ReadInput());
    EXPECT_EQ(0, parser.Count());
    EXPECT_EQ(0, parser.Outstanding());
    EXPECT_EQ(0, listener->GetAttributesPool().GetUsed());
  }
}

TEST(DatagramsListener, EmptyDatagramIsNotDeliveredAndItsPacketGoesBack) {
  CRecordingParser parser(true);
  CListener listener(&parser);
  ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", 0, false, false));
  CRawUdp raw;
  // An empty UDP datagram is a real one: it makes the socket readable and is taken off the queue
  // by a read of zero bytes.
  ASSERT_TRUE(raw.SendTo(listener->GetPortNumber(), ""));
  ServeOnce(listener.Get());
  EXPECT_EQ(0, parser.Count());
  // One packet was lent for it, so the zero below means it came back, not that none was asked for.
  EXPECT_EQ(1, parser.Lent());
  EXPECT_EQ(0, parser.Outstanding());
}

TEST(DatagramsListener, LongerDatagramsAreCutToTheRoomOffered) {
  {
    CRecordingParser parser(true, 4, 100);  // packets of 100 bytes
    CListener listener(&parser);
    ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", 0, false, false));
    CRawUdp raw;
    ASSERT_TRUE(raw.SendTo(listener->GetPortNumber(), Bytes(300, 3)));
    ServeOnce(listener.Get());
    ASSERT_EQ(1, parser.Count());
    // UDP drops what does not fit: the other 200 bytes are lost and do not turn up as a second
    // datagram.
    EXPECT_EQ(Bytes(300, 3).substr(0, 100), parser.Datagrams()[0].sData);
    EXPECT_TRUE(parser.Datagrams()[0].bInPacket);
  }
  {
    CRecordingParser parser(false);
    CListener listener(&parser);
    ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", 0, false, false));
    CRawUdp raw;
    ASSERT_TRUE(raw.SendTo(listener->GetPortNumber(), Bytes(5000, 4)));
    ServeOnce(listener.Get());
    ASSERT_EQ(1, parser.Count());
    // Without a lent packet the limit is the listener's own buffer.
    EXPECT_EQ(Bytes(5000, 4).substr(0, CDatagramsListener::ReceiveBufferSize),
              parser.Datagrams()[0].sData);
  }
}

TEST(DatagramsListener, DatagramReadBeforeACloseIsNotDeliveredAfterIt) {
  CRecordingParser parser(true);
  CListener listener(&parser);
  ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", 0, false, false));
  CRawUdp raw;
  ASSERT_TRUE(raw.SendTo(listener->GetPortNumber(), "late"));
  ASSERT_TRUE(vrxtest::WaitReadable(listener->GetSocket()));
  // Read but not yet processed, as when one polling thread is between the two steps while another
  // closes the listener.
  void* pRecord = listener->ReadInput();
  ASSERT_NE(nullptr, pRecord);
  listener->Disconnect();
  // A record must go through this call even after a close: the datagram is dropped, and afterwards
  // no packet is outstanding.
  listener->ProcessInputObject(pRecord);
  EXPECT_EQ(0, parser.Count());
  EXPECT_EQ(0, parser.Outstanding());
  EXPECT_EQ(nullptr, listener->ReadInput());  // closed: nothing read
}

// ---- socket errors ------------------------------------------------------------

TEST(DatagramsListener, SocketErrorRestartsOnTheSamePortForTheSameParser) {
  CScopedTestLogger logger;
  CRecordingParser parser(true);
  CListener listener(&parser);
  ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", 0, false, false));
  int iPort = listener->GetPortNumber();
  // Taken before the error, since the log names the descriptor that failed and the restart opens
  // another.
  int iOldSocket = listener->GetSocket();
  listener->HandleError();
  EXPECT_EQ(1, logger.Count(IBaseLogger::Error, "Socket " + std::to_string(iOldSocket) + " error"));
  EXPECT_EQ(1, logger.Count(IBaseLogger::Error, "Socket restart listening result: Success"));
  EXPECT_TRUE(listener->IsListening());
  // The start asked for port 0. The restart must ask for the port that was given then, or senders
  // would go on writing to a port nobody reads.
  EXPECT_EQ(iPort, listener->GetPortNumber());
  EXPECT_EQ("127.0.0.1", listener->GetListenAddress());
  CRawUdp raw;
  ASSERT_TRUE(raw.SendTo(iPort, "again"));
  ServeOnce(listener.Get());
  ASSERT_EQ(1, parser.Count());
  EXPECT_EQ("again", parser.Datagrams()[0].sData);
}

// Through the provider the restarted socket is registered again, and a
// close unregisters it.
TEST(DatagramsListener, RestartedListenerIsServedByTheMultiplexerAgain) {
  CScopedTestLogger logger;
  CSocketTrafficListener mux;
  CSocketConnectionsProvider provider;
  provider.SetSocketTrafficListener(&mux);
  CRecordingParser parser(true);
  CListener listener(&parser, &provider);
  ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", 0, true, false));
  // Starting only opens the socket; the multiplexer polls it from this call on.
  provider.RegisterDatagramsListener(listener.Get());
  CRawUdp raw;
  ASSERT_TRUE(raw.SendTo(listener->GetPortNumber(), "before"));
  ASSERT_TRUE(vrxtest::PumpUntil(mux, [&] { return parser.Count() == 1; }));
  // The restart replaces the socket, and with it the registration. The test does not register
  // again, so the second datagram arrives only if the listener did so through its provider.
  listener->HandleError();
  ASSERT_TRUE(raw.SendTo(listener->GetPortNumber(), "after"));
  ASSERT_TRUE(vrxtest::PumpUntil(mux, [&] { return parser.Count() == 2; }));
  EXPECT_EQ("after", parser.Datagrams()[1].sData);
  EXPECT_EQ(&provider, parser.Datagrams()[1].pProvider);
  // One entry: the old socket's registration was replaced, not added to.
  EXPECT_EQ(1, mux.GetMap().GetHandlersCount());
  listener->Disconnect();
  EXPECT_EQ(0, mux.GetMap().GetHandlersCount());
}

// A sender made from the listener keeps the old descriptor (and its port)
// alive, so a restart on that port cannot bind: the listener closes.
TEST(DatagramsListener, FailedRestartClosesTheListener) {
  CScopedTestLogger logger;
  CRecordingParser parser(true);
  CListener listener(&parser);
  ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", 0, false, false));
  // Shares the listener's socket, so closing the listener's descriptor does not free the port.
  CSender sender(listener->CreatePacketsSender());
  listener->HandleError();
  EXPECT_EQ(1, logger.Count(IBaseLogger::Error, "Failed to bind a UDP server socket"));
  EXPECT_EQ(1, logger.Count(IBaseLogger::Error, "Socket restart listening result: Failure"));
  EXPECT_FALSE(listener->IsListening());
  EXPECT_EQ(-1, listener->GetSocket());
  // With no socket left there is nothing to restart, so the count of restart lines stays at 1.
  listener->HandleError();  // closed: nothing more happens
  EXPECT_EQ(1, logger.Count(IBaseLogger::Error, "Socket restart listening result"));
}

// ---- multicast -----------------------------------------------------------------

// Multicast listeners join on the interfaces of the provider's list. The
// list is scripted: loopback is real, the other addresses belong to no
// device, so joining there fails (and is logged) without any traffic.
class MulticastListener : public ::testing::Test {
 protected:
  static constexpr const char* kGroup = "239.255.77.1";

  // Replaces the scripted list and has the provider read it at once. Call it before StartListener,
  // which joins on the interfaces listed at that moment.
  void SetInterfaces(std::vector<vrxtest::SFakeInterfaceItem> vItems) {
    vrxtest::FakeInterfaces().vItems = std::move(vItems);
    CPosixNetworkInterfaces* pList = m_provider.GetPosixNetworkInterfaces();
    pList->SetAddressesSource(vrxtest::FakeGetAddresses, vrxtest::FakeFreeAddresses);
    pList->Update();
  }
  // Sends one datagram to the group out of the loopback interface; true
  // when the listener then receives it.
  bool ReceivesGroupDatagram(CDatagramsListener* pListener, CRecordingParser& rParser) {
    int iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr loopback{htonl(INADDR_LOOPBACK)};
    // Without this the routing table would choose the outgoing interface, and the datagram might
    // not pass over loopback.
    setsockopt(iSocket, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    // Only the family and the port are kept from this address; the next line puts the group in
    // place of the host.
    sockaddr_in group = CRawUdp::Address(pListener->GetPortNumber());
    inet_pton(AF_INET, kGroup, &group.sin_addr);
    sendto(iSocket, "group", 5, 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    close(iSocket);
    // A missing join shows only as silence, so half a second without input counts as not received.
    if (!vrxtest::WaitReadable(pListener->GetSocket(), 500)) return false;
    pListener->ProcessInputObject(pListener->ReadInput());
    // Expects exactly one datagram in all, so the parser passed in must not have received anything
    // before.
    return rParser.Count() == 1 && rParser.Datagrams()[0].sData == "group";
  }
  // Counts from the start of the test or from the last Clear of the logger.
  int JoinFailures() { return m_logger.Count(IBaseLogger::Error, "add IP multicast membership"); }
  // A multicast listener binds to every address: the tests run where only
  // their own thread can reach it.
  void InPrivateNetwork(const std::function<void()>& fn) {
    // A text that is not empty says why the private network could not be set up. The skip returns
    // from this helper only, so a test must have nothing after its call.
    const std::string sWhy = vrxtest::RunInPrivateNetwork(fn);
    if (!sWhy.empty()) GTEST_SKIP() << sWhy;
  }

  CScopedTestLogger m_logger;
  CSocketConnectionsProvider m_provider;
  CRecordingParser m_parser{true};
};

TEST_F(MulticastListener, JoinsOnLoopbackEthernetAndWiFiButNotOnOtherLinks) {
  InPrivateNetwork([&] {
    SetInterfaces({{"lo", vrxtest::kFakeLoopback, "127.0.0.1", "255.0.0.0", nullptr, AF_INET},
                   {"eth0", vrxtest::kFakeUp, "10.255.0.1", "255.255.255.0", nullptr, AF_INET},
                   {"ppp0", vrxtest::kFakeUp, "10.255.0.3", "255.255.255.255", nullptr, AF_INET},
                   {"wlan0", vrxtest::kFakeUp, "10.255.0.2", "255.255.255.0", nullptr, AF_INET},
                   {"tun0", vrxtest::kFakeUp, "10.255.0.4", "255.255.255.255", nullptr, AF_INET},
                   {"br0", vrxtest::kFakeUp, "10.255.0.5", "255.255.255.0", nullptr, AF_INET}});
    CListener listener(&m_parser, &m_provider);
    ASSERT_TRUE(listener->StartListener(nullptr, kGroup, 0, false, true));
    EXPECT_EQ(kGroup, listener->GetListenAddress());
    // The join on lo works and logs nothing; those on eth0 and wlan0 fail, as no device has their
    // addresses. Trying ppp0, tun0 or br0 as well would raise the count above 2. A failed join
    // does not fail the start.
    EXPECT_EQ(2, JoinFailures());  // eth0 and wlan0 only
    EXPECT_TRUE(ReceivesGroupDatagram(listener.Get(), m_parser));
    // Multicast listeners share their port.
    CRecordingParser parser2(true);
    CListener second(&parser2, &m_provider);
    // The first listener is still open on this port. An ordinary listener on a port in use fails
    // to start.
    EXPECT_TRUE(second->StartListener(nullptr, kGroup, listener->GetPortNumber(), false, true));
  });
}

TEST_F(MulticastListener, NamedInterfaceJoinsOnlyOnItsAddress) {
  InPrivateNetwork([&] {
    // eth0 comes first and cannot be joined, so a listener that ignored the name would log a
    // failure.
    SetInterfaces({{"eth0", vrxtest::kFakeUp, "10.255.0.1", "255.255.255.0", nullptr, AF_INET},
                   {"lo", vrxtest::kFakeLoopback, "127.0.0.1", "255.0.0.0", nullptr, AF_INET}});
    CListener listener(&m_parser, &m_provider);
    ASSERT_TRUE(listener->StartListener(L"lo", kGroup, 0, false, true));
    EXPECT_EQ(0, JoinFailures());
    EXPECT_TRUE(ReceivesGroupDatagram(listener.Get(), m_parser));
  });
}

// Without a group (group 0) every attempted join fails, which counts them.
TEST_F(MulticastListener, JoinAttemptsWithoutAListAnEmptyListOrAnUnlistedName) {
  InPrivateNetwork([&] {
    {
      CListener listener(&m_parser, nullptr);  // no provider, so no list: once
      // The join fails because no group was given, yet the listener starts: joins are logged, not
      // required.
      ASSERT_TRUE(listener->StartListener(nullptr, nullptr, 0, false, true));
      EXPECT_EQ(1, JoinFailures());
    }
    // Drops the failure counted above. The last block needs no Clear, since the one between them
    // adds none.
    m_logger.Clear();
    // An empty list is not the same as no list: here there is no interface to join on, so no join
    // is tried.
    SetInterfaces({});
    {
      CListener listener(&m_parser, &m_provider);  // empty list: never
      ASSERT_TRUE(listener->StartListener(nullptr, nullptr, 0, false, true));
      EXPECT_EQ(0, JoinFailures());
    }
    SetInterfaces({{"eth0", vrxtest::kFakeUp, "10.255.0.1", "255.255.255.0", nullptr, AF_INET}});
    {
      CListener listener(&m_parser, &m_provider);  // name not listed: once, on any
      // Only eth0 is listed, so the name gives no address. One join is still tried, with the
      // interface left open.
      ASSERT_TRUE(listener->StartListener(L"lo", nullptr, 0, false, true));
      EXPECT_EQ(1, JoinFailures());
    }
  });
}

// ---- senders -------------------------------------------------------------------

TEST(DatagramSender, SendsByteExactToADottedTargetFromItsOwnSocket) {
  CRecordingTransportHandler handler;
  CRawUdp raw;
  CSender sender(NewSender());
  EXPECT_FALSE(sender->IsReadyToSend());
  // True means the target's address is known now; it does not mean a socket is open.
  EXPECT_TRUE(sender->SetTarget("127.0.0.1", false, false, raw.Port()));
  EXPECT_STREQ("127.0.0.1", sender->GetPreciseRemoteAddress());
  EXPECT_FALSE(sender->IsReadyToSend());  // no socket before the first send
  std::string sData = Bytes(1400, 5);
  // The first send opens the socket, and the handler is told of the result before Send returns.
  EXPECT_EQ(1400, sender->Send(sData.data(), 1400, &handler, nullptr));
  EXPECT_TRUE(sender->IsReadyToSend());
  std::string sGot;
  int iFrom = 0;
  ASSERT_TRUE(raw.Receive(sGot, &iFrom));
  EXPECT_EQ(sData, sGot);
  // The port the peer saw must be the one the sender reports.
  EXPECT_EQ(iFrom, sender->GetLocalPortNumber());
  ASSERT_EQ(1, handler.Count());
  // Compares pointers, not contents: the handler gets back the very buffer passed to Send, so its
  // owner can tell which one is done.
  EXPECT_EQ(sData.data(), handler.Done()[0].pData);
  EXPECT_EQ(1400, handler.Done()[0].iBytes);
  EXPECT_EQ(0, handler.Done()[0].iError);
  sender->Disconnect();
  // A sender without a socket reports port 0, where a listener reports -1.
  EXPECT_EQ(0, sender->GetLocalPortNumber());
  EXPECT_FALSE(sender->IsReadyToSend());
}

TEST(DatagramSender, EmptySendSendsAnEmptyDatagramAndReportsZeroWithoutError) {
  CRecordingTransportHandler handler;
  CRawUdp raw;
  CSender sender(NewSender());
  sender->SetTarget("127.0.0.1", false, false, raw.Port());
  char c = 'x';
  EXPECT_EQ(0, sender->Send(&c, 0, &handler, nullptr));
  // Filled beforehand, so that a Receive which left the string alone would not pass for an empty
  // datagram.
  std::string sGot = "not empty";
  ASSERT_TRUE(raw.Receive(sGot));
  EXPECT_EQ("", sGot);
  ASSERT_EQ(1, handler.Count());
  EXPECT_EQ(0, handler.Done()[0].iBytes);
  // Zero bytes with no error is a success. A target that is not resolved also gives zero bytes,
  // but with an error code.
  EXPECT_EQ(0, handler.Done()[0].iError);
}

TEST(DatagramSender, NameTargetStaysUnresolvedAndEverySendReports797) {
  for (bool bResolve : {false, true}) {
    CRecordingTransportHandler handler;
    CSender sender(NewSender());
    // False with resolving on as well: the name is not looked up while the caller waits, and the
    // target stays without an address.
    EXPECT_FALSE(sender->SetTarget("localhost", bResolve, false, 9));
    EXPECT_STREQ("", sender->GetPreciseRemoteAddress());
    char ac[4] = {1, 2, 3, 4};
    // Returns 0, not -1, so only the handler's error code tells this from an empty send.
    EXPECT_EQ(0, sender->Send(ac, 4, &handler, nullptr));
    EXPECT_EQ(0, sender->Send(ac, 4, &handler, nullptr));
    ASSERT_EQ(2, handler.Count());
    for (const vrxtest::STransportDone& d : handler.Done()) {
      // The buffer is handed back even though nothing was sent, so its owner can still let go of
      // it.
      EXPECT_EQ(ac, d.pData);
      EXPECT_EQ(0, d.iBytes);
      EXPECT_EQ(TDE_UdpTargetUnresolved, d.iError);
    }
    EXPECT_FALSE(sender->IsReadyToSend());
  }
  CSender sender(NewSender());  // no target at all
  char c = 0;
  EXPECT_EQ(0, sender->Send(&c, 1, nullptr, nullptr));
  // A port that does not fit in 16 bits never names a target.
  EXPECT_FALSE(sender->SetTarget("127.0.0.1", false, false, 65536 + 9));
  EXPECT_EQ(0, sender->Send(&c, 1, nullptr, nullptr));
}

// A name of the unit's hosts file (under its root) is known at once; with
// names off it stays a name.
TEST(DatagramSender, NameFromTheUnitsHostsFileIsResolvedAtOnce) {
  // The result is not checked, as the directory may exist already; if it is missing, the write
  // below fails.
  mkdir((vrxtest::UnitRoot() + "/etc").c_str(), 0755);
  const std::string sHosts = mu::UnitPath(std::string("/etc/hosts"));
  // The .invalid domain is reserved and does not exist in DNS, so the address can come only from
  // this file.
  ASSERT_TRUE(vrxtest::WriteFile(sHosts, "127.0.0.1 udp-peer.vrx-test.invalid\n"));
  CRawUdp raw;
  CSender off(NewSender());
  // The entry is there, but with resolving off the file is not used.
  EXPECT_FALSE(off->SetTarget("udp-peer.vrx-test.invalid", false, false, raw.Port()));
  CSender sender(NewSender());
  EXPECT_TRUE(sender->SetTarget("udp-peer.vrx-test.invalid", true, false, raw.Port()));
  EXPECT_STREQ("127.0.0.1", sender->GetPreciseRemoteAddress());
  CRecordingTransportHandler handler;
  EXPECT_EQ(4, sender->Send("name", 4, &handler, nullptr));
  std::string sGot;
  ASSERT_TRUE(raw.Receive(sGot));
  EXPECT_EQ("name", sGot);
  ASSERT_EQ(1, handler.Count());
  EXPECT_EQ(0, handler.Done()[0].iError);
  // The unit root outlives this test, so the entry is removed before others can see it.
  unlink(sHosts.c_str());
}

// Sending to the loopback broadcast address needs the broadcast right;
// it stays on loopback either way.
TEST(DatagramSender, BroadcastNeedsTheFlagAndGetsItAlsoOnASocketOpenedLater) {
  CRecordingParser parser(true);
  // Bound to loopback's broadcast address, which receives the broadcasts.
  CListener listener(&parser);
  ASSERT_TRUE(listener->StartListener(nullptr, "127.255.255.255", 0, false, false));
  int iPort = listener->GetPortNumber();
  {
    CScopedTestLogger logger;
    CRecordingTransportHandler handler;
    CSender sender(NewSender());
    sender->SetTarget("127.255.255.255", false, false, iPort);
    // The kernel refuses a broadcast address with EACCES on a socket without SO_BROADCAST. Such a
    // system error gives -1, both as the result and to the handler.
    EXPECT_EQ(-1, sender->Send("b", 1, &handler, nullptr));
    ASSERT_EQ(1, handler.Count());
    EXPECT_EQ(-1, handler.Done()[0].iBytes);
    EXPECT_EQ(EACCES, handler.Done()[0].iError);
    EXPECT_EQ(1, logger.Count(IBaseLogger::Error, "Failed to send UDP packet: socket error " +
                                                      std::to_string(EACCES) + " = "));
  }
  CSender sender(NewSender());
  // No socket exists yet, so the sender has to remember the flag and set the option when the first
  // send opens one.
  sender->SetTarget("127.255.255.255", false, true, iPort);
  EXPECT_EQ(5, sender->Send("bcast", 5, nullptr, nullptr));
  ServeOnce(listener.Get());
  ASSERT_EQ(1, parser.Count());
  EXPECT_EQ("bcast", parser.Datagrams()[0].sData);
}

TEST(DatagramSender, RefusesDataMissingForAPositiveLength) {
  CRecordingTransportHandler handler;
  CSender sender(NewSender());
  sender->SetTarget("127.0.0.1", false, false, 9);
  // Null is refused when the length is positive, and a negative length even with data. Both calls
  // return -1 and still report to the handler, once each.
  EXPECT_EQ(-1, sender->Send(nullptr, 10, &handler, nullptr));
  EXPECT_EQ(-1, sender->Send("x", -1, &handler, nullptr));
  ASSERT_EQ(2, handler.Count());
  EXPECT_EQ(EINVAL, handler.Done()[0].iError);
  EXPECT_EQ(EINVAL, handler.Done()[1].iError);
}

TEST(DatagramSender, SenderFromAListenerSendsFromItsPortAndOutlivesItsClose) {
  CRecordingParser parser(true);
  CListener listener(&parser);
  ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", 0, false, false));
  int iPort = listener->GetPortNumber();
  CSender sender(listener->CreatePacketsSender());
  // Known before any send, because the socket is the listener's; a sender with its own socket has
  // no port until it first sends.
  EXPECT_EQ(iPort, sender->GetLocalPortNumber());
  CRawUdp raw;
  sender->SetTarget("127.0.0.1", false, false, raw.Port());
  EXPECT_TRUE(sender->IsReadyToSend());
  EXPECT_EQ(5, sender->Send("hello", 5, nullptr, nullptr));
  std::string sGot;
  int iFrom = 0;
  ASSERT_TRUE(raw.Receive(sGot, &iFrom));
  EXPECT_EQ("hello", sGot);
  EXPECT_EQ(iPort, iFrom);
  // An answer to that port reaches the listener.
  ASSERT_TRUE(raw.SendTo(iFrom, "answer"));
  ServeOnce(listener.Get());
  ASSERT_EQ(1, parser.Count());
  EXPECT_EQ("answer", parser.Datagrams()[0].sData);

  // The listener closes; the sender still owns a share of the descriptor.
  listener->Disconnect();
  EXPECT_EQ(6, sender->Send("still!", 6, nullptr, nullptr));
  ASSERT_TRUE(raw.Receive(sGot, &iFrom));
  EXPECT_EQ("still!", sGot);
  EXPECT_EQ(iPort, iFrom);
  // Its own Disconnect does not close the shared descriptor twice; the
  // next send opens a socket of its own.
  sender->Disconnect();
  // No target is set again after the Disconnect: closing drops the socket but keeps the address.
  EXPECT_EQ(3, sender->Send("own", 3, nullptr, nullptr));
  ASSERT_TRUE(raw.Receive(sGot, &iFrom));
  EXPECT_EQ("own", sGot);
  EXPECT_NE(iPort, iFrom);
}

// An independent peer (Python's socket module) sends to the listener and
// checks the answer the listener's sender gives back from the same port.
TEST(DatagramsListener, ExchangesByteExactDatagramsWithAnIndependentPeer) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  CSocketTrafficListener mux;
  CRecordingParser parser(true);
  CListener listener(&parser);
  ASSERT_TRUE(listener->StartListener(nullptr, "127.0.0.1", 0, false, false));
  ASSERT_TRUE(mux.AddHandler(listener.Get()));
  // The peer sends the values 0 to 255 three times over (768 bytes), waits for one answer and
  // prints the port it came from and its bytes in hex. Its timeout of ten seconds ends it if no
  // answer comes.
  std::string sCommand =
      "/usr/bin/python3 -c '\n"
      "import socket, sys\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.bind((\"127.0.0.1\", 0))\n"
      "s.settimeout(10)\n"
      "s.sendto(bytes(range(256)) * 3, (\"127.0.0.1\", " +
      std::to_string(listener->GetPortNumber()) +
      "))\n"
      "data, peer = s.recvfrom(65536)\n"
      "print(peer[1], data.hex())\n"
      "'";
  FILE* pPeer = popen(sCommand.c_str(), "r");
  ASSERT_NE(nullptr, pPeer);
  bool bGot = vrxtest::PumpUntil(mux, [&] { return parser.Count() == 1; }, 10000);
  std::string sExpected;
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 256; ++b) sExpected += static_cast<char>(b);
  std::string sReply = Bytes(777, 11);
  // No ASSERT on bGot yet: leaving the test here would skip pclose, so the peer is read to its end
  // first.
  if (bGot) {
    vrxtest::SDatagram d = parser.Datagrams()[0];
    EXPECT_EQ(sExpected, d.sData);
    CSender sender(listener->CreatePacketsSender());
    sender->SetTarget(d.sAddress.c_str(), false, false, d.iPort);
    EXPECT_EQ(777, sender->Send(sReply.data(), 777, nullptr, nullptr));
  }
  char acLine[4096] = {};
  std::string sOutput;
  while (fgets(acLine, sizeof acLine, pPeer)) sOutput += acLine;
  pclose(pPeer);
  ASSERT_TRUE(bGot);
  std::string sHex;
  for (unsigned char c : sReply) {
    char ac[3];
    // Two digits and the closing zero fill the three chars. The loop variable is unsigned, so a
    // byte such as 0xff prints as ff and not as a sign-extended number.
    snprintf(ac, sizeof ac, "%02x", c);
    sHex += ac;
  }
  // The port is the one the peer saw as the answer's source, so this also checks that the sender
  // used the listener's socket.
  EXPECT_EQ(std::to_string(listener->GetPortNumber()) + " " + sHex + "\n", sOutput);
  EXPECT_TRUE(mux.RemoveHandler(listener.Get()));
}

}  // namespace
