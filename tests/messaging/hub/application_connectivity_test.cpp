// The connection parameters applied through a real hub: each connection
// type gives its result and starts the local server, the server
// connections, network time, the reference test and the social-network
// request; the messages follow the logger's lowest severity; the reference
// connection follows the hub's active count; DisconnectEverything stops what
// was started. Server targets are TCP listeners of the test on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "messaging/hub/ApplicationConnectivity.h"
#include "support/messaging/hub_test_support.h"
#include "support/transport/socket_test_support.h"

namespace {

using vrxtest::CBarrenProvider;
using vrxtest::CPlainSocketsProvider;
using vrxtest::CRecordingXMLLogger;
using vrxtest::CTestHubInstance;
using EResult = CApplicationConnectivity::EApplyResult;

// True when the port of that type can be bound on every address now.
bool IsFree(int iType, int iPort) {
  int iSocket = socket(AF_INET, iType | SOCK_CLOEXEC, 0);
  // The zeroed address is INADDR_ANY, so the bind fails if the port is held on any local address.
  // A socket that cannot be created also counts as not free.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(iPort));
  const bool bFree =
      iSocket >= 0 && bind(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  if (iSocket >= 0) close(iSocket);
  return bFree;
}

// A port of that type free on every address.
int FreePort(int iType) {
  int iSocket = socket(AF_INET, iType | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  // Port 0 is left in the address, so the system picks a port and getsockname reads it back. The
  // result is 0 if any of the calls fails.
  address.sin_family = AF_INET;
  socklen_t iLength = sizeof(address);
  int iPort = 0;
  if (iSocket >= 0 && bind(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(iSocket, reinterpret_cast<sockaddr*>(&address), &iLength) == 0)
    iPort = ntohs(address.sin_port);
  // The socket is closed before the port is returned, because the hub has to bind that port
  // itself.
  if (iSocket >= 0) close(iSocket);
  return iPort;
}

// No port is set here: the server connections take theirs from SetMessagingPorts, which the bench
// points at its own listener.
SMultipleConnectionParams::SClientParams Server(bool bEnable, bool bSecure,
                                                ETransportLayerProtocol eProtocol) {
  SMultipleConnectionParams::SClientParams server;
  server.m_bEnable = bEnable;
  server.m_bSecure = bSecure;
  server.m_eTransportProtocol = eProtocol;
  server.m_wsServerAddress = L"127.0.0.1";
  return server;
}

// One hub, its provider, a server of the test and the connectivity object
// wired as the application wires them.
struct SConnectivityBench {
  explicit SConnectivityBench(IBaseLogger::Severity eLowest = IBaseLogger::Undefined)
      : logger(eLowest) {
    // The listener comes first, since its port goes into the reference parameters and the
    // messaging ports below.
    iListener = vrxtest::ListenRaw(iServerPort);
    // Cases that start network time then address the local machine instead of a server on the
    // network.
    hub->SetNTPServerAddress("127.0.0.1");
    // The ID 7 is the same as m_iOwnDeviceID below, which lets the social-network test find its
    // command on this device.
    pDevice = new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(7, L"unit");
    device.Assign(pDevice);
    hub->GetCaptureDeviceHandlers().AddCaptureDeviceHandler(pDevice);
    params.m_wsServerAddress = L"127.0.0.1";
    params.m_wsReferenceServerAddress = L"127.0.0.1";
    params.m_iReferenceServerPort = iServerPort;
    params.m_SocialNetwork1.m_wsServerAddress = L"127.0.0.1";
    connectivity.m_pConnectionParams = &params;
    connectivity.m_pNetworkProvider = &provider;
    connectivity.SetProtocolManagement(hub.Get());
    connectivity.SetLogger(&logger);
    connectivity.m_iOwnDeviceID = 7;
    // Server connections reach the test's server; the local server uses
    // the same ports.
    connectivity.SetMessagingPorts(iServerPort, FreePort(SOCK_DGRAM));
  }
  // Tests may already have disconnected or released the object, so both calls must also work a
  // second time. They run here, while the hub, provider, parameters and loggers that the
  // connectivity points to still exist.
  ~SConnectivityBench() {
    connectivity.DisconnectEverything();
    connectivity.ReleaseResources();
    if (iListener >= 0) close(iListener);
  }
  // Zero until network time has been started, so the table test uses it as the sign of that.
  int EarthTimeInterfaces() {
    return static_cast<int>(hub->GetEarthTime()->GetInterfaces().GetSnapshot().size());
  }

  // Members are destroyed in reverse order, so the order below is part of the design: the
  // connectivity goes first, then what it points to, then the hub, and at the end the clock and
  // provider the hub was using.
  CPlainSocketsProvider provider;  // outlives the hub
  vrxtest::CHubTestClock clock;    // the hub's jobs wait for the test
  CTestHubInstance hub{&clock};
  // Receives the messages of the connectivity itself. The hub has a logger of its own, reached
  // through hub.Logger(), and the reference test's messages go there.
  CRecordingXMLLogger logger;
  int iServerPort = 0;
  int iListener = -1;
  vrxtest::CTestCaptureDevice* pDevice = nullptr;
  CStickyScope device;
  SApplicationConnectionParams params;
  CApplicationConnectivity connectivity;
};

TEST(ApplicationConnectivityTest, EachConnectionTypeGivesItsResultAndStartsWhatItAsks) {
  struct SCase {
    const char* szName;
    // Runs after the bench is built, so it can replace any parameter or port the bench has set.
    std::function<void(SConnectivityBench&)> fnSetUp;
    IBaseLogger::Severity eLogger;
    EResult eResult;
    int iConnections;         // contexts in the hub's set afterwards
    bool bLocalServer;        // the hub's server listens afterwards
    bool bEarthTime;          // network time started
    // A count of 0 is a check too: it proves that the message was not written.
    std::vector<std::pair<std::string, int>> vLogged;  // text, count
  };
  // The set-up is returned and called later, so it captures its argument by value. The same holds
  // for the list of servers in the next helper.
  const auto single = [](ETransportLayerProtocol eProtocol) {
    return [eProtocol](SConnectivityBench& b) {
      b.params.m_eConnectionType = CT_CONNECTION_TO_SERVER;
      b.params.m_eTransportProtocol = eProtocol;
    };
  };
  const auto several = [](bool bLocalServer, std::vector<SMultipleConnectionParams::SClientParams> v) {
    return [bLocalServer, v](SConnectivityBench& b) {
      b.params.m_eConnectionType = CT_MULTIPLE_CONNECTIONS;
      b.params.m_MultipleConnections.m_bEnableLocalServer = bLocalServer;
      b.params.m_MultipleConnections.m_vServerConnections = v;
    };
  };
  // The bench's TCP port is held by its own listener, so a local server can start only after this
  // call. The "taken port" cases simply leave it out.
  const auto freePorts = [](SConnectivityBench& b) {
    b.connectivity.SetMessagingPorts(FreePort(SOCK_STREAM), FreePort(SOCK_DGRAM));
  };
  // The disabled entry in the middle is skipped, so "the second" is the third element: it asks for
  // a secure layer, which this hub lacks. The first connection stays up, which is why these cases
  // expect both a failure result and one connection.
  const std::vector<SMultipleConnectionParams::SClientParams> vSecondFails = {
      Server(true, false, TLP_TCP), Server(false, false, TLP_TCP), Server(true, true, TLP_UDP)};
  // Only CT_NO_CONNECTION leaves network time off; even a type outside the enumeration starts it.
  // With several connections the local server reports through the result alone, so its "Started
  // server" and "Server failed to start" messages are expected 0 times.
  const SCase aCases[] = {
      {"no connection", [](SConnectivityBench& b) { b.params.m_eConnectionType = CT_NO_CONNECTION; },
       IBaseLogger::Undefined, CApplicationConnectivity::ACR_NO_CONNECTION, 0, false, false,
       {{"No connection specified", 1}}},
      {"single server", single(TLP_TCP), IBaseLogger::Undefined,
       CApplicationConnectivity::ACR_CONNECTION_STARTED, 1, false, true,
       {{"Started connection to server", 1}, {"Failed to start connection to server", 0}}},
      {"single server without a sender",
       [&](SConnectivityBench& b) {
         // Builds the set-up for a single server and runs it at once, after which the secure flag
         // turns it into a connection that cannot start.
         single(TLP_UDP)(b);
         b.params.m_bSecure = true;  // no secure layer in this hub
       },
       IBaseLogger::Undefined, CApplicationConnectivity::ACR_CONNECTION_FAILED, 0, false, true,
       {{"Started connection to server", 0}, {"Failed to start connection to server", 1}}},
      {"as server",
       [&](SConnectivityBench& b) {
         b.params.m_eConnectionType = CT_CONNECTION_AS_SERVER;
         freePorts(b);
       },
       IBaseLogger::Undefined, CApplicationConnectivity::ACR_SERVER_STARTED, 0, true, true,
       {{"Started server", 1}}},
      {"as server on a taken port",
       [](SConnectivityBench& b) { b.params.m_eConnectionType = CT_CONNECTION_AS_SERVER; },
       IBaseLogger::Undefined, CApplicationConnectivity::ACR_SERVER_FAILED, 0, false, true,
       {{"Server failed to start", 1}, {"Started server", 0}}},
      {"several, the second fails", several(false, vSecondFails), IBaseLogger::Undefined,
       CApplicationConnectivity::ACR_CONNECTION_FAILED, 1, false, true,
       {{"Started connection to server", 1}, {"Failed to start a connection to server", 1}}},
      {"several to a Warning logger", several(false, vSecondFails), IBaseLogger::Warning,
       CApplicationConnectivity::ACR_CONNECTION_FAILED, 1, false, true,
       {{"Started connection to server", 0}, {"Failed to start a connection to server", 1}}},
      {"several, the local server alone",
       [&](SConnectivityBench& b) {
         // The only server entry is disabled, so the result can come from nothing but the local
         // server.
         several(true, {Server(false, false, TLP_TCP)})(b);
         freePorts(b);
       },
       IBaseLogger::Undefined, CApplicationConnectivity::ACR_SERVER_STARTED, 0, true, true,
       {{"Started connection to server", 0}, {"Started server", 0}}},
      {"several, the local server on a taken port", several(true, {}), IBaseLogger::Undefined,
       CApplicationConnectivity::ACR_SERVER_FAILED, 0, false, true, {{"Server failed to start", 0}}},
      {"several, neither server nor connections", several(false, {}), IBaseLogger::Undefined,
       CApplicationConnectivity::ACR_NOTHING, 0, false, true, {}},
      {"outside the table",
       [](SConnectivityBench& b) { b.params.m_eConnectionType = static_cast<EConnectionType>(9); },
       IBaseLogger::Undefined, CApplicationConnectivity::ACR_NOTHING, 0, false, true, {}},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    // Each case gets a new hub, so connections, ports and log counts start from zero.
    SConnectivityBench b(c.eLogger);
    ASSERT_GE(b.iListener, 0);
    c.fnSetUp(b);
    EXPECT_EQ(b.connectivity.ApplyConnectionParameters(), c.eResult) << b.logger.Dump();
    EXPECT_EQ(b.hub->GetNumConnections(), c.iConnections);
    // The hub reports TCP port 0 while its server is not listening.
    EXPECT_EQ(b.hub->GetServerTCPPort() != 0, c.bLocalServer);
    EXPECT_EQ(b.EarthTimeInterfaces() > 0, c.bEarthTime);
    for (const auto& logged : c.vLogged) EXPECT_EQ(b.logger.Count(logged.first), logged.second) << logged.first;
    // A Warning logger hears no Status message at all.
    for (const auto& message : b.logger.Messages())
      EXPECT_GE(message.iSeverity, static_cast<int>(c.eLogger)) << message.sText;
    for (const auto& message : b.logger.Find("Started connection to server"))
      EXPECT_EQ(message.Param("Address"), "127.0.0.1");
    // Both ports are read before the disconnect, because they are needed afterwards to show that
    // the server's sockets are really closed.
    const int iTCP = b.hub->GetServerTCPPort();
    const int iUDP = b.hub->GetServerUDPPort();
    b.connectivity.DisconnectEverything();
    EXPECT_EQ(b.hub->GetNumConnections(), 0);
    if (c.bLocalServer) {
      EXPECT_TRUE(IsFree(SOCK_STREAM, iTCP));
      EXPECT_TRUE(IsFree(SOCK_DGRAM, iUDP));
    }
  }
}

TEST(ApplicationConnectivityTest, SocialNetworkStreamStartsFromNoOutputStreamsOfTheOwnDevice) {
  struct SCase {
    int iOwnDeviceID;
    size_t uCommands;
  };
  // With ID 7 the device is told to delete its output streams before the request starts. With ID 0
  // no device is addressed, yet the request still goes out.
  for (const SCase& c : {SCase{7, 1u}, SCase{0, 0u}}) {
    SCOPED_TRACE(c.iOwnDeviceID);
    SConnectivityBench b;
    b.params.m_eConnectionType = CT_NO_CONNECTION;
    b.params.m_SocialNetwork1.m_bEnable = true;
    b.connectivity.m_iOwnDeviceID = c.iOwnDeviceID;
    // "No Connection" still starts the social-network request.
    EXPECT_EQ(b.connectivity.ApplyConnectionParameters(), CApplicationConnectivity::ACR_NO_CONNECTION);
    const auto vCommands = b.pDevice->Commands();
    ASSERT_EQ(vCommands.size(), c.uCommands);
    if (c.uCommands) {
      EXPECT_EQ(vCommands[0].m_eType, SCaptureDeviceCommand::CMD_DELETE_ALL_MEDIA_OUTPUT_STREAMS);
      EXPECT_EQ(vCommands[0].m_iDeviceID, 7);
    }
    const auto vStarted = b.logger.Find("Started connection to social network");
    ASSERT_EQ(vStarted.size(), 1u) << b.logger.Dump();
    EXPECT_EQ(vStarted[0].Param("Address"), "127.0.0.1");
    ASSERT_EQ(b.hub->GetNumConnections(), 1);
    CStickyScope scope;
    CMessagingConnnectionContext* pContext = nullptr;
    // A context's index is not known in advance, so the first 1001 are tried until one yields a
    // context. The scope holds the context that was found while the test reads it.
    for (int i = 0; i <= 1000 && !pContext; ++i) pContext = b.hub->GetContextByIndex(i, scope);
    ASSERT_NE(pContext, nullptr);
    EXPECT_EQ(pContext->GetFormat(), CF_WEB_REQUEST_1);
    EXPECT_EQ(pContext->GetRemoteTCPPort(), 80);
    // The hub opened this conversation itself, so it must not count as accepted from a peer.
    EXPECT_FALSE(pContext->IsAccepted());
    // The test gives up its hold before disconnecting; pContext must not be used after this.
    scope.Assign(nullptr);
    b.connectivity.DisconnectEverything();
    EXPECT_EQ(b.hub->GetNumConnections(), 0);
  }
}

TEST(ApplicationConnectivityTest, SocialNetworkStreamWithoutALocalDeviceFails) {
  SConnectivityBench b;
  // The empty handler list is what makes the request fail, not the own ID: in the test above, ID 0
  // with a device in the list still started it.
  b.hub->GetCaptureDeviceHandlers().Clear();
  // A server that starts gives the earlier success, ACR_SERVER_STARTED, which the failing request
  // must then replace. This is also why free ports are set.
  b.params.m_eConnectionType = CT_CONNECTION_AS_SERVER;
  b.connectivity.SetMessagingPorts(FreePort(SOCK_STREAM), FreePort(SOCK_DGRAM));
  b.params.m_SocialNetwork1.m_bEnable = true;
  // The last failing step decides, after the server started.
  EXPECT_EQ(b.connectivity.ApplyConnectionParameters(),
            CApplicationConnectivity::ACR_CONNECTION_FAILED);
  EXPECT_EQ(b.logger.Count("Started server"), 1);
  const auto vFailed = b.logger.Find("Failed to start a connection to social network");
  ASSERT_EQ(vFailed.size(), 1u);
  EXPECT_EQ(vFailed[0].iSeverity, IBaseLogger::Error);
  EXPECT_EQ(vFailed[0].Param("Address"), "127.0.0.1");
}

TEST(ApplicationConnectivityTest, ReferenceTestRunsWhileNothingElseIsActive) {
  SConnectivityBench b;
  b.params.m_eConnectionType = CT_NO_CONNECTION;
  b.params.m_bReferenceConnectionEnabled = true;
  ASSERT_EQ(b.connectivity.ApplyConnectionParameters(), CApplicationConnectivity::ACR_NO_CONNECTION);
  // Started at once: nothing is active.
  ASSERT_NE(b.connectivity.GetReferenceConnection(), nullptr);
  EXPECT_EQ(b.hub->GetNumConnections(), 1);
  // This message is looked up in the hub's logger, not in the bench's.
  const auto vLogged = b.hub.Logger().Find("Connecting to reference server");
  ASSERT_EQ(vLogged.size(), 1u);
  EXPECT_EQ(vLogged[0].Param("Port"), std::to_string(b.iServerPort));

  struct SStep {
    int iCount;
    bool bHeld;
    int iConnections;
    int iStarts;  // reference connections started so far
  };
  // A test starts at a count of 0 or less and ends above 1. A count of 1 changes nothing: it keeps
  // a running test in the first step but does not start one in the third. 0 brings the second
  // start, and -1 must not add another while one is held.
  const SStep aSteps[] = {{1, true, 1, 1}, {2, false, 0, 1}, {1, false, 0, 1},
                          {3, false, 0, 1}, {0, true, 1, 2},  {-1, true, 1, 2}};
  for (const SStep& s : aSteps) {
    SCOPED_TRACE(s.iCount);
    b.connectivity.HandleActiveConnectionsCount(s.iCount);
    EXPECT_EQ(b.connectivity.GetReferenceConnection() != nullptr, s.bHeld);
    EXPECT_EQ(b.hub->GetNumConnections(), s.iConnections);
    EXPECT_EQ(b.hub.Logger().Count("Connecting to reference server"), s.iStarts);
  }
  // A disabled reference connection is not started again.
  b.connectivity.HandleActiveConnectionsCount(2);
  b.params.m_bReferenceConnectionEnabled = false;
  // The count of 2 has just dropped the running test. Without that, 0 would find one still held
  // and the disabled flag would not be tried.
  b.connectivity.HandleActiveConnectionsCount(0);
  EXPECT_EQ(b.connectivity.GetReferenceConnection(), nullptr);
  // Released, the object is no probe of the hub any more and holds nothing.
  b.connectivity.ReleaseResources();
  EXPECT_EQ(b.connectivity.GetReferenceConnection(), nullptr);
}

TEST(ApplicationConnectivityTest, ReleasedObjectStopsWhatItStarted) {
  SConnectivityBench b;
  b.params.m_eConnectionType = CT_MULTIPLE_CONNECTIONS;
  b.params.m_MultipleConnections.m_vServerConnections = {Server(true, false, TLP_TCP),
                                                         Server(true, false, TLP_TCP)};
  b.params.m_bReferenceConnectionEnabled = true;
  // Server connections that start do not change the result when several are configured. In the
  // cases of this file only a failure or the local server gives another value than ACR_NOTHING.
  ASSERT_EQ(b.connectivity.ApplyConnectionParameters(), CApplicationConnectivity::ACR_NOTHING);
  // Two server connections; the reference test starts too, since no
  // connection is active yet.
  EXPECT_EQ(b.hub->GetNumConnections(), 3);
  // Called without DisconnectEverything first: releasing must end the two server connections and
  // the reference test by itself, bringing the count from 3 to 0.
  b.connectivity.ReleaseResources();
  EXPECT_EQ(b.hub->GetNumConnections(), 0);
  EXPECT_EQ(b.connectivity.GetReferenceConnection(), nullptr);
  // Applying without a hub does nothing.
  EXPECT_EQ(b.connectivity.ApplyConnectionParameters(), CApplicationConnectivity::ACR_NOTHING);
}

}  // namespace
