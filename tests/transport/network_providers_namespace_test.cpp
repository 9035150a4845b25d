// The providers registry over the real Linux interface scan and the real
// socket provider: one test thread moves into a network namespace of its
// own, makes a veth pair (eth0/wlan0) there and adds and removes addresses
// with `ip`. The registry's listener hears each change, new before lost,
// finds the automatic datagram listener of a new address already bound when
// it is told, and the conversations of a lost address are ended. Nothing
// outside that namespace is touched; it goes away with the thread.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/core/recording_xml_logger.h"
#include "support/transport/address_changes_recorder.h"
#include "support/transport/datagram_test_support.h"
#include "support/transport/private_network.h"
#include "support/transport/registry_test_support.h"
#include "support/transport/socket_test_support.h"
#include "transport/LinuxNetworkInterfaces.h"
#include "transport/NetworkProvidersMap.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace {

using vrxtest::Ip;
using Lines = std::vector<std::string>;

// The errno of binding a plain UDP socket to the address and port; 0 when
// the bind worked (nobody holds them).
int BindError(const std::string& sAddress, int iPort) {
  int iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (iSocket < 0) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(iPort));
  inet_pton(AF_INET, sAddress.c_str(), &address.sin_addr);
  int iError =
      bind(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  close(iSocket);
  return iError;
}

// What the registry's listener heard, each new address with the port of its
// datagram listener at the time it was told.
struct SHeard {
  CNetworkProvidersMap* pMap = nullptr;
  INetworkConnectionsProvider* pProvider = nullptr;
  Lines vLines;
  std::map<std::string, int> mapPortWhenTold;  // by the address of each "+" line
};

void NoteInside(vrxtest::CAddressChangesRecorder* pRecorder) {
  SHeard& rHeard = *static_cast<SHeard*>(pRecorder->m_pContext);
  for (const std::string& sLine : pRecorder->Take()) {
    rHeard.vLines.push_back(sLine);
    if (sLine[0] != '+') continue;
    const std::string sAddress = sLine.substr(sLine.rfind(' ') + 1);
    rHeard.mapPortWhenTold[sAddress] = rHeard.pMap->GetDatagramListeningPortForAddress(
        rHeard.pProvider, nullptr, sAddress.c_str());
  }
}

void RunScenario(std::string& sSkip) {
  if (!Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "wlan0"}) ||
      !Ip({"link", "set", "eth0", "up"}) || !Ip({"link", "set", "wlan0", "up"})) {
    sSkip = "cannot make a veth pair in the test namespace";
    return;
  }

  vrxtest::CRecordingXMLLogger logger;
  vrxtest::CRecordingLocalConnections connections;
  CSocketTrafficListener mux;
  CSocketConnectionsProvider provider;
  provider.SetSocketTrafficListener(&mux);
  provider.EnableLocalHost(false);
  vrxtest::CRecordingParser parser(false);
  vrxtest::CAddressChangesRecorder listener;
  SHeard heard;
  CNetworkProvidersMap map(true);
  heard.pMap = &map;
  heard.pProvider = &provider;
  listener.m_pContext = &heard;
  listener.m_pfnInside = NoteInside;
  map.SetLogger(&logger);
  map.SetConnectionsSet(&connections);

  // As the hub starts: listeners on every address (none yet), then the
  // listener of the changes.
  map.AddNetworkProvider(&provider);
  int iPort = 0;
  ASSERT_TRUE(map.StartDatagramsListener(&provider, nullptr, nullptr, iPort, &parser));
  map.AddChangesListener(&provider, &listener);

  ASSERT_TRUE(Ip({"addr", "add", "10.1.0.2/24", "dev", "eth0"}));
  ASSERT_TRUE(Ip({"addr", "add", "10.2.0.3/16", "dev", "wlan0"}));
  map.TestNetworkChanges();
  // In the order the system lists the links.
  EXPECT_EQ((std::set<std::string>{"+eth0 2 1 10.1.0.2", "+wlan0 3 2 10.2.0.3"}),
            std::set<std::string>(heard.vLines.begin(), heard.vLines.end()));
  EXPECT_EQ(2u, heard.vLines.size());
  ASSERT_EQ(2u, heard.mapPortWhenTold.size());
  const int iEthPort = heard.mapPortWhenTold["10.1.0.2"];
  const int iWlanPort = heard.mapPortWhenTold["10.2.0.3"];
  EXPECT_NE(0, iEthPort);
  EXPECT_NE(0, iWlanPort);
  // Real sockets hold those ports on those addresses.
  EXPECT_EQ(EADDRINUSE, BindError("10.1.0.2", iEthPort));
  EXPECT_EQ(EADDRINUSE, BindError("10.2.0.3", iWlanPort));
  EXPECT_TRUE(provider.IsLocalIPAddress("10.2.0.3"));
  EXPECT_TRUE(connections.Take().empty());
  heard.vLines.clear();
  heard.mapPortWhenTold.clear();

  // eth0 changes its address: the new one is told first.
  ASSERT_TRUE(Ip({"addr", "del", "10.1.0.2/24", "dev", "eth0"}));
  ASSERT_TRUE(Ip({"addr", "add", "10.1.0.7/24", "dev", "eth0"}));
  map.TestNetworkChanges();
  EXPECT_EQ((Lines{"+eth0 2 1 10.1.0.7", "-eth0 2 1 10.1.0.2"}), heard.vLines);
  EXPECT_EQ((Lines{"10.1.0.2"}), connections.Take());
  ASSERT_EQ(1u, heard.mapPortWhenTold.size());
  EXPECT_NE(0, heard.mapPortWhenTold["10.1.0.7"]);
  EXPECT_EQ(EADDRINUSE, BindError("10.1.0.7", heard.mapPortWhenTold["10.1.0.7"]));
  EXPECT_EQ(0, map.GetDatagramListeningPortForAddress(&provider, nullptr, "10.1.0.2"));
  EXPECT_TRUE(provider.IsLocalIPAddress("10.1.0.7"));
  EXPECT_FALSE(provider.IsLocalIPAddress("10.1.0.2"));
  heard.vLines.clear();

  // wlan0 goes down: its address leaves the scan though it stays on the
  // link, and its listener lets the port go.
  ASSERT_TRUE(Ip({"link", "set", "wlan0", "down"}));
  map.TestNetworkChanges();
  EXPECT_EQ((Lines{"-wlan0 3 2 10.2.0.3"}), heard.vLines);
  EXPECT_EQ((Lines{"10.2.0.3"}), connections.Take());
  EXPECT_EQ(0, BindError("10.2.0.3", iWlanPort));
  EXPECT_EQ(2, logger.Count("Lost local address"));
  heard.vLines.clear();

  // Nothing changed: nothing is told.
  map.TestNetworkChanges();
  EXPECT_TRUE(heard.vLines.empty());

  // The hub's TCP server on the provider, then the end of everything.
  vrxtest::CRecordingManager manager;
  int iTcpPort = 0;
  CStickyPtr<IConnectionsListener> pServer(
      provider.AcceptConnections(nullptr, &iTcpPort, &manager));
  ASSERT_TRUE(pServer);
  map.SetConnectionsServer(&provider, pServer.Get());
  EXPECT_EQ(&provider, map.FindServerProvider(0));
  const int iNewPort = map.GetDatagramListeningPortForAddress(&provider, nullptr, "10.1.0.7");
  map.DisconnectEverything();
  EXPECT_EQ(1, logger.Count("Disconnecting main server"));
  EXPECT_EQ(1, listener.m_iDisconnects.load());
  EXPECT_EQ(0, BindError("10.1.0.7", iNewPort));
  EXPECT_EQ(nullptr, map.FindServerProvider(0));
}

TEST(NetworkProvidersMapNamespace, AddressesComingAndGoingReachTheListenersThroughTheRealScan) {
  const std::string sSkip = vrxtest::RunWithLinksInPrivateNetwork(RunScenario);
  if (!sSkip.empty()) GTEST_SKIP() << sSkip;
}

}  // namespace
