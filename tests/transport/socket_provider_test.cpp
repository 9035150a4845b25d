// The socket connections provider: its constant answers, what it creates
// and registers, the local addresses from its interface list, and the name
// servers read from the resolver files of the unit's root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "support/core/scoped_test_logger.h"
#include "support/temp_root.h"
#include "transport/LinuxNetworkInterfaces.h"
#include "transport/SocketConnectionsProvider.h"
#include "support/transport/datagram_test_support.h"
#include "support/transport/fake_ifaddrs.h"
#include "support/transport/socket_test_support.h"

namespace {

// Copies the provider's list into a plain vector, so that a test can compare it with a braced list
// of expected texts, order and duplicates included.
std::vector<std::string> Texts(const CStringsVector& v) { return std::vector<std::string>(v.begin(), v.end()); }

// Writes a file of the unit's tree, making its folders first.
void WriteUnitFile(const std::string& sPath, const std::string& sContent) {
  vrxtest::MakeParentFolders(sPath);
  // A fatal assertion leaves only this helper, which has to return void for it. The calling test
  // runs on and then fails on its own checks too.
  ASSERT_TRUE(vrxtest::WriteFile(sPath, sContent)) << sPath;
}

using vrxtest::Wide;

TEST(SocketProvider, ConstantAnswersAndNewObjects) {
  CSocketConnectionsProvider provider;
  // The calls go through the interface pointer, the way code that knows only
  // INetworkConnectionsProvider makes them.
  INetworkConnectionsProvider* pProvider = &provider;
  EXPECT_EQ(pProvider->ReconnectNetwork(), 3);
  EXPECT_TRUE(pProvider->IsNetworkActive());
  EXPECT_EQ(pProvider->GetExternalBufferingRequirements(), 0);
  EXPECT_EQ(pProvider->GetInterfaceType(), NIT_Unknown);
  EXPECT_EQ(pProvider->GetNetworkInterfaces(),
            static_cast<INetworkInterfaces*>(provider.GetPosixNetworkInterfaces()));
  // Creations start with a count of 0: the caller's reference is the first.
  IInternetConnection* pConnection = pProvider->CreateConnectionObject();
  ASSERT_NE(pConnection, nullptr);
  // AddRef returns the count after adding, so 1 shows that the object came with 0. The Release
  // below gives back the only reference, and the pointer is not used after it.
  EXPECT_EQ(pConnection->AddRef(), 1);
  EXPECT_EQ(pConnection->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  pConnection->Release();
  IPacketsSender* pSender = pProvider->CreatePacketsSender();
  ASSERT_NE(pSender, nullptr);
  EXPECT_EQ(pSender->AddRef(), 1);
  EXPECT_FALSE(pSender->IsReadyToSend());
  pSender->Release();

  // The default provider is one shared object that creates nothing: each creating call gives
  // nullptr, and the null manager and parser passed here are accepted. It still reports an active
  // network and the same reconnect answer, 3, as the socket provider.
  CDefNetworkConnectionProviderImpl* pNothing = CDefNetworkConnectionProviderImpl::GetInstance();
  EXPECT_EQ(pNothing, CDefNetworkConnectionProviderImpl::GetInstance());
  EXPECT_EQ(pNothing->CreateConnectionObject(), nullptr);
  int iPort = 0;
  EXPECT_EQ(pNothing->AcceptConnections(nullptr, &iPort, nullptr), nullptr);
  EXPECT_EQ(pNothing->AcceptPackets(nullptr, nullptr, &iPort, false, nullptr), nullptr);
  EXPECT_EQ(pNothing->CreatePacketsSender(), nullptr);
  EXPECT_EQ(pNothing->GetNetworkInterfaces(), nullptr);
  EXPECT_EQ(pNothing->GetInterfaceType(), NIT_Bluetooth);
  EXPECT_EQ(pNothing->ReconnectNetwork(), 3);
  EXPECT_TRUE(pNothing->IsNetworkActive());
  // A known text in the buffer shows that a failed lookup writes nothing. Sixteen bytes hold the
  // longest dotted IPv4 address, 15 characters, and its terminator.
  char szOut[16] = "untouched";
  EXPECT_FALSE(pNothing->GetLocalIPAddress(0, szOut));
  EXPECT_FALSE(pNothing->IsLocalIPAddress("127.0.0.1"));
  CStringsVector vServers;
  pNothing->GetDNSAddresses(L"eth0", "", vServers);
  EXPECT_TRUE(vServers.empty());
  EXPECT_STREQ(szOut, "untouched");
  EXPECT_EQ(GetSocketNetworkConnectionsProvider(), GetSocketNetworkConnectionsProvider());
}

TEST(SocketProvider, LocalAddressesFollowTheInterfaceList) {
  vrxtest::SFakeInterfaces& rFake = vrxtest::FakeInterfaces();
  // The fake's state is reached by reference and outlives a test, so it is reset before use;
  // otherwise the items and counters of an earlier test would show up here.
  rFake = vrxtest::SFakeInterfaces();
  rFake.vItems = {
      {"lo", vrxtest::kFakeLoopback, "127.0.0.1", "255.0.0.0", nullptr, AF_INET},
      {"eth0", vrxtest::kFakeUp, "10.0.0.5", "255.255.255.0", "10.0.0.255", AF_INET},
      {"wlan0", vrxtest::kFakeUp, "192.168.1.20", "255.255.255.0", "192.168.1.255", AF_INET},
  };
  CSocketConnectionsProvider provider;
  // The fake source has to be in place before the first Update, or the addresses of the machine
  // running the test would be read instead.
  provider.GetPosixNetworkInterfaces()->SetAddressesSource(vrxtest::FakeGetAddresses,
                                                           vrxtest::FakeFreeAddresses);
  // The list is read as it stands: nothing before its first update.
  EXPECT_EQ(provider.FindLocalIPAddresses(false), 0);
  provider.GetPosixNetworkInterfaces()->Update();
  // Capturing starts before the call because passing true makes it print a line for each address.
  // The return value is the number of addresses found.
  testing::internal::CaptureStdout();
  EXPECT_EQ(provider.FindLocalIPAddresses(true), 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Found local IP address=127.0.0.1 interface=lo\r\n"
            "Found local IP address=10.0.0.5 interface=eth0\r\n"
            "Found local IP address=192.168.1.20 interface=wlan0\r\n");
  EXPECT_TRUE(provider.IsLocalIPAddress("10.0.0.5"));
  EXPECT_FALSE(provider.IsLocalIPAddress("010.000.000.005"));
  EXPECT_FALSE(provider.IsLocalIPAddress("10.0.0.50"));
  EXPECT_FALSE(provider.IsLocalIPAddress(nullptr));
  char szOut[16] = "untouched";
  // Three addresses have the indexes 0 to 2, in the order of the interface list. 3 is the first
  // one past the end and -1 the first one below.
  EXPECT_FALSE(provider.GetLocalIPAddress(3, szOut));
  EXPECT_FALSE(provider.GetLocalIPAddress(-1, szOut));
  EXPECT_STREQ(szOut, "untouched");
  ASSERT_TRUE(provider.GetLocalIPAddress(2, szOut));
  EXPECT_STREQ(szOut, "192.168.1.20");

  // Without loopback, and then restricted to one interface.
  provider.EnableLocalHost(false);
  provider.UpdateLocalIPAddresses();
  ASSERT_TRUE(provider.GetLocalIPAddress(0, szOut));
  EXPECT_STREQ(szOut, "10.0.0.5");
  EXPECT_FALSE(provider.IsLocalIPAddress("127.0.0.1"));
  provider.SetSingleInterface("wlan0");
  // This call collects the addresses anew under the restriction: of the two left without loopback,
  // only that of wlan0 stays, hence 1.
  EXPECT_EQ(provider.FindLocalIPAddresses(false), 1);
  EXPECT_TRUE(provider.IsLocalIPAddress("192.168.1.20"));
  EXPECT_FALSE(provider.IsLocalIPAddress("10.0.0.5"));
  // Each address list taken from the fake source has been given back to it.
  EXPECT_EQ(rFake.iOutstanding, 0);
}

// Removes the resolver files after each test, also after a fatal failure, so that no test reads
// the servers of another. Unlinking a file that a test never wrote just fails, which lets one list
// serve them all; a test that writes a further path has to add it here.
class ResolverFilesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* sz : {"/etc/resolv.conf", "/etc/ppp/resolv.conf", "/var/volatile/run/resolv/eth0",
                           "/var/volatile/run/resolv/ppp0", "/etc/test.conf"})
      unlink(mu::UnitPath(std::string(sz)).c_str());
  }
};

TEST_F(ResolverFilesTest, NameServerLinesAreReadAsTheyStand) {
  struct SCase {
    const char* szContent;
    std::vector<std::string> vServers;
  };
  // In the IPv6 case the value ends at once, since "f" is neither digit nor dot, and the empty
  // text is still added. A carriage return ends a value the same way, and a last line needs no
  // line feed.
  const SCase aCases[] = {
      {"nameserver 10.0.0.1\n", {"10.0.0.1"}},
      // The second line's server, and the same line commented out.
      {"search example.org\nnameserver 8.8.8.8\n#nameserver 8.8.8.8\n", {"8.8.8.8"}},
      {"nameserver\t 1.2.3.4\nnameserver   5.6.7.8", {"1.2.3.4", "5.6.7.8"}},
      {"nameserver 1.1.1.1\r\nnameserver 2.2.2.2\r\n", {"1.1.1.1", "2.2.2.2"}},
      // An IPv6 server gives an empty entry.
      {"nameserver fe80::1\nnameserver 9.9.9.9\n", {"", "9.9.9.9"}},
      // Only at the start of a line.
      {" nameserver 1.1.1.1\noptions nameserver 2.2.2.2\n", {}},
      // The value ends at the first byte that is no digit or dot.
      {"nameserver 10.1.2.3#x\n", {"10.1.2.3"}},
      // Ten bytes or fewer left: the scan stops.
      {"nameserver", {}},
      {"x\nnameserver", {}},
      {"nameserver 1", {"1"}},
      {"", {}},
  };
  std::string sPath = mu::UnitPath(std::string("/etc/test.conf"));
  for (const SCase& c : aCases) {
    WriteUnitFile(sPath, c.szContent);
    CStringsVector vServers;
    // An entry already in the vector shows that servers are appended and nothing is cleared.
    vServers.push_back("kept");
    bool bResult = CSocketConnectionsProvider::ReadResolveConf(Wide(sPath).c_str(), vServers);
    std::vector<std::string> vExpected = {"kept"};
    vExpected.insert(vExpected.end(), c.vServers.begin(), c.vServers.end());
    EXPECT_EQ(Texts(vServers), vExpected) << c.szContent;
    // The result is true exactly when the file added at least one entry; "kept" does not count.
    EXPECT_EQ(bResult, !c.vServers.empty()) << c.szContent;
  }
  vrxtest::CScopedTestLogger logger;
  CStringsVector vServers;
  // The loop leaves its last file behind, so it has to go before the missing file can be tried.
  unlink(sPath.c_str());
  EXPECT_FALSE(CSocketConnectionsProvider::ReadResolveConf(Wide(sPath).c_str(), vServers));
  EXPECT_TRUE(vServers.empty());
  // A missing file is an ordinary case, not an error.
  EXPECT_EQ(logger.CountAtLeast(IBaseLogger::Error), 0);
}

TEST_F(ResolverFilesTest, ServersComeFromTheGlobalAndTheInterfaceFile) {
  WriteUnitFile(mu::UnitPath(std::string("/etc/resolv.conf")), "nameserver 10.0.0.1\nnameserver 10.0.0.2\n");
  WriteUnitFile(mu::UnitPath(std::string("/etc/ppp/resolv.conf")), "nameserver 172.16.0.1\n");
  WriteUnitFile(mu::UnitPath(std::string("/var/volatile/run/resolv/eth0")), "nameserver 10.0.0.2\n");
  WriteUnitFile(mu::UnitPath(std::string("/var/volatile/run/resolv/ppp0")), "nameserver 9.9.9.9\n");
  CSocketConnectionsProvider provider;
  struct SCase {
    const wchar_t* wszInterface;
    std::vector<std::string> vServers;
  };
  // The resolver folder lies four levels deep, so "../../../../etc/ppp/resolv.conf" would name the
  // real file holding 172.16.0.1. That server's absence shows that the name was not followed.
  // wlan0 has no file of its own and gets the global servers alone.
  const SCase aCases[] = {
      // The point-to-point link reads only its own file.
      {L"ppp0", {"172.16.0.1"}},
      // Others: the global file, then the interface's; duplicates stay.
      {L"eth0", {"10.0.0.1", "10.0.0.2", "10.0.0.2"}},
      {L"wlan0", {"10.0.0.1", "10.0.0.2"}},
      {nullptr, {"10.0.0.1", "10.0.0.2"}},
      // A name cannot lead out of the resolver folder.
      {L"../../../../etc/ppp/resolv.conf", {"10.0.0.1", "10.0.0.2"}},
      {L"..", {"10.0.0.1", "10.0.0.2"}},
  };
  for (const SCase& c : aCases) {
    CStringsVector vServers;
    provider.GetDNSAddresses(c.wszInterface, "10.0.0.5", vServers);
    EXPECT_EQ(Texts(vServers), c.vServers) << (c.wszInterface ? std::string(c.wszInterface, c.wszInterface + wcslen(c.wszInterface)) : "null");
  }
}

TEST(SocketProvider, DatagramListenerGetsItsPortAndItsRegistration) {
  CSocketConnectionsProvider provider;
  CSocketTrafficListener listener;
  // Set before AcceptPackets, which registers the new receiver with the multiplexer the provider
  // has at that time.
  provider.SetSocketTrafficListener(&listener);
  vrxtest::CRecordingParser parser(false);
  // Port 0 lets the system choose; the chosen port is written back to the variable.
  int iPort = 0;
  IPacketsReceiver* pReceiver = provider.AcceptPackets(nullptr, "127.0.0.1", &iPort, false, &parser);
  ASSERT_NE(pReceiver, nullptr);
  // Holds a reference for the rest of the test, so the receiver can still be used after Disconnect
  // has ended its registration.
  CStickyScope keep(pReceiver);
  EXPECT_GT(iPort, 0);
  EXPECT_EQ(pReceiver->GetPortNumber(), iPort);
  EXPECT_EQ(listener.GetMap().GetHandlersCount(), 1);
  vrxtest::CRawUdp peer;
  ASSERT_TRUE(peer.SendTo(iPort, "ping"));
  // No other thread polls here, so the datagram reaches the parser only while this call runs the
  // multiplexer.
  ASSERT_TRUE(vrxtest::PumpUntil(listener, [&] { return parser.Count() == 1; }));
  EXPECT_EQ(parser.Datagrams()[0].sData, "ping");
  EXPECT_EQ(parser.Datagrams()[0].pProvider, &provider);
  pReceiver->Disconnect();
  EXPECT_EQ(listener.GetMap().GetHandlersCount(), 0);

  // A foreign address: nothing is returned or registered.
  vrxtest::CScopedTestLogger logger;
  // The variable still holds the first receiver's port. Back at 0, it shows that a failed call
  // reports no port.
  iPort = 0;
  const std::string sForeign = vrxtest::ForeignAddress();
  ASSERT_FALSE(sForeign.empty()) << "every address tried can be bound here";
  EXPECT_EQ(provider.AcceptPackets(nullptr, sForeign.c_str(), &iPort, false, &parser), nullptr);
  EXPECT_EQ(iPort, 0);
  EXPECT_EQ(listener.GetMap().GetHandlersCount(), 0);
}

TEST(SocketProvider, WithoutAMultiplexerObjectsWorkButAreNeverRegistered) {
  CSocketConnectionsProvider provider;
  EXPECT_EQ(provider.GetSocketTrafficListener(), nullptr);
  vrxtest::CRecordingManager manager;
  int iTcpPort = 0;
  IConnectionsListener* pServer = provider.AcceptConnections("127.0.0.1", &iTcpPort, &manager);
  ASSERT_NE(pServer, nullptr);
  CStickyScope keepServer(pServer);
  EXPECT_GT(iTcpPort, 0);
  // Listening for real: the system completes a connect to it.
  int iClient = vrxtest::ConnectRaw(iTcpPort);
  // Not a fatal check, so the listeners are still disconnected below when the connect fails.
  EXPECT_GE(iClient, 0);
  if (iClient >= 0) close(iClient);
  vrxtest::CRecordingParser parser(false);
  int iUdpPort = 0;
  IPacketsReceiver* pReceiver = provider.AcceptPackets(nullptr, "127.0.0.1", &iUdpPort, false, &parser);
  ASSERT_NE(pReceiver, nullptr);
  CStickyScope keepReceiver(pReceiver);
  EXPECT_GT(iUdpPort, 0);
  pServer->Disconnect();
  pReceiver->Disconnect();
  EXPECT_EQ(pServer->GetPortNumber(), -1);
  // The kernel completed the connect by itself; with no multiplexer nothing prompted the server to
  // accept it, so the manager heard of no connection.
  EXPECT_TRUE(manager.Events().empty());
}

TEST(SocketProvider, SenderOpensItsOwnSocketAtItsFirstSend) {
  CSocketConnectionsProvider provider;
  IPacketsSender* pSender = provider.CreatePacketsSender();
  ASSERT_NE(pSender, nullptr);
  CStickyScope keep(pSender);
  // No socket exists before the first Send, so there is no local port yet.
  EXPECT_EQ(pSender->GetLocalPortNumber(), 0);
  vrxtest::CRawUdp peer;
  EXPECT_TRUE(pSender->SetTarget("127.0.0.1", false, false, peer.Port()));
  EXPECT_EQ(pSender->Send("abc", 3, nullptr, nullptr), 3);
  std::string sGot;
  int iFrom = 0;
  ASSERT_TRUE(peer.Receive(sGot, &iFrom));
  EXPECT_EQ(sGot, "abc");
  // The port the peer saw as the source is the one the system gave the socket during Send.
  EXPECT_EQ(pSender->GetLocalPortNumber(), iFrom);
}

TEST(SocketProvider, NonBlockingFlagIsAddedToTheOthers) {
  int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(iSocket, 0);
  // F_SETFL replaces the status flags as a whole. O_APPEND is set as a witness: it would be lost
  // if O_NONBLOCK were written without reading the others first.
  int iAppend = fcntl(iSocket, F_GETFL) | O_APPEND;
  fcntl(iSocket, F_SETFL, iAppend);
  EXPECT_TRUE(CSocketConnectionsProvider::SetNonBlockingSocket(iSocket));
  EXPECT_EQ(fcntl(iSocket, F_GETFL) & (O_NONBLOCK | O_APPEND), O_NONBLOCK | O_APPEND);
  close(iSocket);
  // The number is closed by now, so fcntl fails and the result is false. Nothing may open a
  // descriptor in between, as it could get the same number.
  EXPECT_FALSE(CSocketConnectionsProvider::SetNonBlockingSocket(iSocket));
}

}  // namespace
