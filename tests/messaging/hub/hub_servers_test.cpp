// The hub's messaging server and its connections on real sockets of
// 127.0.0.1: the datagram listener and the TCP server start together or not
// at all, a new TCP server replaces the old one, an accepted conversation
// lives from its opening to its close, an outgoing one survives its
// disconnection and reconnects, and connection events once the hub is
// releasing change nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/UnitPaths.h"
#include "support/messaging/hub_test_support.h"
#include "support/transport/child_program.h"
#include "support/transport/socket_test_support.h"

namespace {

using vrxtest::CBarrenProvider;
using vrxtest::CPlainSocketsProvider;
using vrxtest::BindLoopback;
using vrxtest::CTestHubInstance;

// True when the port of that type can be bound on 127.0.0.1 now.
bool IsFree(int iType, int iPort) {
  int iSocket = BindLoopback(iType, iPort);
  if (iSocket < 0) return false;
  close(iSocket);
  return true;
}

// A port of that type nothing is bound to.
int FreePort(int iType) {
  int iPort = 0;
  int iSocket = BindLoopback(iType, iPort);
  if (iSocket >= 0) close(iSocket);
  return iPort;
}

class HubServersTest : public ::testing::Test {
 protected:
  CPlainSocketsProvider m_provider;  // outlives the hub
  vrxtest::CHubTestClock m_clock;
  CTestHubInstance m_hub{&m_clock};
};

TEST_F(HubServersTest, ServerOpensItsDatagramListenerThenItsTcpServerOnTheGivenPorts) {
  const int iTCP = FreePort(SOCK_STREAM);
  const int iUDP = FreePort(SOCK_DGRAM);
  ASSERT_TRUE(m_hub->StartServer(&m_provider, "127.0.0.1", iTCP, iUDP));
  EXPECT_EQ(m_hub->GetServerTCPPort(), iTCP);
  EXPECT_EQ(m_hub->GetServerUDPPort(), iUDP);
  EXPECT_FALSE(IsFree(SOCK_DGRAM, iUDP));
  const int iClient = vrxtest::ConnectRaw(iTCP);
  EXPECT_GE(iClient, 0);
  if (iClient >= 0) close(iClient);
  const auto vUDP = m_hub.Logger().Find("Start UDP Listener");
  const auto vTCP = m_hub.Logger().Find("Start TCP Server");
  ASSERT_EQ(vUDP.size(), 1u);
  ASSERT_EQ(vTCP.size(), 1u);
  EXPECT_EQ(vUDP[0].Param("Port number"), std::to_string(iUDP));
  EXPECT_EQ(vTCP[0].Param("Port number"), std::to_string(iTCP));
  EXPECT_EQ(vTCP[0].iSeverity, IBaseLogger::Status);
  // Everything the server opened closes with it.
  m_hub->DisconnectEverything();
  EXPECT_TRUE(IsFree(SOCK_STREAM, iTCP));
  EXPECT_TRUE(IsFree(SOCK_DGRAM, iUDP));
}

TEST_F(HubServersTest, ServerWithATakenPortLeavesTheOtherPortFree) {
  struct SCase {
    const char* szName;
    int iTakenType;
  };
  for (const SCase& c : {SCase{"UDP taken", SOCK_DGRAM}, SCase{"TCP taken", SOCK_STREAM}}) {
    SCOPED_TRACE(c.szName);
    m_hub.Logger().Clear();
    int iTCP = FreePort(SOCK_STREAM);
    int iUDP = FreePort(SOCK_DGRAM);
    int iTaken = -1;
    if (c.iTakenType == SOCK_DGRAM)
      iTaken = BindLoopback(SOCK_DGRAM, iUDP);
    else
      iTaken = vrxtest::ListenRaw(iTCP);
    ASSERT_GE(iTaken, 0);
    EXPECT_FALSE(m_hub->StartServer(&m_provider, "127.0.0.1", iTCP, iUDP));
    if (c.iTakenType == SOCK_DGRAM) {
      EXPECT_TRUE(IsFree(SOCK_STREAM, iTCP));
      EXPECT_EQ(m_hub.Logger().Count("Start TCP Server"), 0);
      ASSERT_EQ(m_hub.Logger().Count("Start UDP Listener"), 1);
      EXPECT_EQ(m_hub.Logger().Find("Start UDP Listener")[0].iSeverity, IBaseLogger::Error);
      EXPECT_EQ(m_hub.Logger().Find("Start UDP Listener")[0].Param("Result"), "False");
    } else {
      EXPECT_TRUE(IsFree(SOCK_DGRAM, iUDP));
      ASSERT_EQ(m_hub.Logger().Count("Start TCP Server"), 1);
      EXPECT_EQ(m_hub.Logger().Find("Start TCP Server")[0].iSeverity, IBaseLogger::Error);
    }
    EXPECT_EQ(m_hub->GetServerTCPPort(), 0);
    close(iTaken);
  }
}

TEST_F(HubServersTest, NewConnectionsServerReleasesThePreviousOneFirst) {
  const int iFirst = FreePort(SOCK_STREAM);
  ASSERT_NE(m_hub->StartConnectionsServer(&m_provider, "127.0.0.1", iFirst), nullptr);
  // The same port again can only be had once the first server let it go.
  ASSERT_NE(m_hub->StartConnectionsServer(&m_provider, "127.0.0.1", iFirst), nullptr);
  const int iSecond = FreePort(SOCK_STREAM);
  ASSERT_NE(m_hub->StartConnectionsServer(&m_provider, "127.0.0.1", iSecond), nullptr);
  EXPECT_TRUE(IsFree(SOCK_STREAM, iFirst));
  EXPECT_FALSE(IsFree(SOCK_STREAM, iSecond));
  m_hub->DisconnectEverything();
  EXPECT_TRUE(IsFree(SOCK_STREAM, iSecond));
}

TEST_F(HubServersTest, AcceptedConversationLivesFromItsOpeningToItsClose) {
  const int iTCP = FreePort(SOCK_STREAM);
  ASSERT_NE(m_hub->StartConnectionsServer(&m_provider, "127.0.0.1", iTCP), nullptr);
  vrxtest::CChildProgram client;
  const std::string sScript =
      "import socket, sys\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
      "print(s.getsockname()[1], flush=True)\n"
      "sys.stdin.readline()\n"
      "s.close()\n"
      "print('closed', flush=True)\n";
  ASSERT_TRUE(client.Start({"/usr/bin/python3", "-c", sScript, std::to_string(iTCP)}, true));
  std::string sLine;
  ASSERT_TRUE(client.ReadLine(sLine));
  const int iClientPort = std::stoi(sLine);
  ASSERT_TRUE(vrxtest::PumpUntil(m_provider.Listener(), [&] { return m_hub->GetNumConnections() == 1; }))
      << m_hub.Logger().Dump();
  {
    CStickyScope scope;
    SConnectionEntry row;
    ASSERT_EQ(m_hub->GetConnections(&row, 1), 1);
    CMessagingConnnectionContext* pContext = nullptr;
    for (int i = 0; i <= 1000 && !pContext; ++i) pContext = m_hub->GetContextByIndex(i, scope);
    ASSERT_NE(pContext, nullptr);
    EXPECT_TRUE(pContext->IsAccepted());
    EXPECT_EQ(pContext->GetRemoteTCPPort(), iClientPort);
    EXPECT_EQ(pContext->GetLocalTCPPort(), iTCP);
  }
  ASSERT_EQ(m_hub.Logger().Count("Reliable Connection Beginning"), 1);
  ASSERT_TRUE(client.WriteLine("close"));
  ASSERT_TRUE(client.ReadLine(sLine));
  // The accepted context leaves at once, without waiting for a tick.
  ASSERT_TRUE(vrxtest::PumpUntil(m_provider.Listener(), [&] { return m_hub->GetNumConnections() == 0; }))
      << m_hub.Logger().Dump();
  EXPECT_EQ(m_hub.Logger().Count("Reliable Connection Ending"), 1) << m_hub.Logger().Dump();
}

// Accepts one connection on the raw listener while the multiplexer runs;
// -1 when none came in time.
int AcceptWhilePumping(CPlainSocketsProvider& provider, int iListener) {
  int iAccepted = -1;
  vrxtest::PumpUntil(provider.Listener(), [&] {
    iAccepted = accept4(iListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    return iAccepted >= 0;
  });
  return iAccepted;
}

TEST_F(HubServersTest, OutgoingContextSurvivesItsDisconnectionAndReconnects) {
  int iServerPort = 0;
  const int iListener = vrxtest::ListenRaw(iServerPort);
  ASSERT_GE(iListener, 0);
  ASSERT_EQ(fcntl(iListener, F_SETFL, O_NONBLOCK), 0);
  IDisconnectable* pStarted = m_hub->StartConnectionToServer(
      &m_provider, "127.0.0.1", iServerPort, 0, nullptr, false, TLP_TCP, nullptr);
  ASSERT_NE(pStarted, nullptr);
  CStickyScope held(pStarted);  // compared by address only while held
  auto* pContext = dynamic_cast<CMessagingConnnectionContext*>(pStarted);
  ASSERT_NE(pContext, nullptr);
  EXPECT_FALSE(pContext->IsAccepted());
  EXPECT_EQ(m_hub->GetNumConnections(), 1);
  EXPECT_EQ(m_hub.Logger().Find("Connecting to server").at(0).Param("Address"), "127.0.0.1");

  int iPeer = AcceptWhilePumping(m_provider, iListener);
  ASSERT_GE(iPeer, 0) << m_hub.Logger().Dump();
  ASSERT_TRUE(vrxtest::PumpUntil(m_provider.Listener(), [&] {
    return m_hub.Logger().Count("Reliable Connection Beginning") == 1;
  }));
  close(iPeer);
  // The connection closes, the context stays and its connection comes again.
  iPeer = AcceptWhilePumping(m_provider, iListener);
  ASSERT_GE(iPeer, 0) << m_hub.Logger().Dump();
  ASSERT_TRUE(vrxtest::PumpUntil(m_provider.Listener(), [&] {
    return m_hub.Logger().Count("Reliable Connection Beginning") == 2;
  })) << m_hub.Logger().Dump();
  EXPECT_EQ(m_hub->GetNumConnections(), 1);
  CStickyScope scope;
  EXPECT_EQ(m_hub->GetContextByIndex(pContext->GetConnectionIndex(), scope), pContext);
  close(iPeer);
  m_hub->DisconnectEverything();
  EXPECT_EQ(m_hub->GetNumConnections(), 0);
  close(iListener);
}

// A non-blocking listener on 127.0.0.1 (port 0: one the system picks,
// returned) that can be made again at its port while the port's last
// connections linger; -1 on failure.
int ListenReusable(int& iPort) {
  const int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int iOn = 1;
  sockaddr_in address = vrxtest::LoopbackAddress(iPort);
  if (iSocket < 0 || setsockopt(iSocket, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn)) != 0 ||
      bind(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(iSocket, 16) != 0) {
    if (iSocket >= 0) close(iSocket);
    return -1;
  }
  socklen_t iLength = sizeof(address);
  getsockname(iSocket, reinterpret_cast<sockaddr*>(&address), &iLength);
  iPort = ntohs(address.sin_port);
  return iSocket;
}

// The server goes away: its port refuses. The hub tries the lost
// conversation again once; a refused attempt waits for the context's
// one-second work, which tries at its first tick and then every ten; once
// the server is back there is one connection to it, not one per attempt.
TEST_F(HubServersTest, RefusedReconnectWaitsForTheReconnectSpacingAndOpensOneConnection) {
  int iServerPort = 0;
  int iListener = ListenReusable(iServerPort);
  ASSERT_GE(iListener, 0);
  IDisconnectable* pStarted = m_hub->StartConnectionToServer(
      &m_provider, "127.0.0.1", iServerPort, 0, nullptr, false, TLP_TCP, nullptr);
  ASSERT_NE(pStarted, nullptr);
  CStickyScope held(pStarted);
  auto* pContext = dynamic_cast<CMessagingConnnectionContext*>(pStarted);
  ASSERT_NE(pContext, nullptr);
  int iPeer = AcceptWhilePumping(m_provider, iListener);
  ASSERT_GE(iPeer, 0) << m_hub.Logger().Dump();
  ASSERT_TRUE(vrxtest::PumpUntil(m_provider.Listener(), [&] {
    return m_hub.Logger().Count("Reliable Connection Beginning") == 1;
  }));
  close(iListener);
  close(iPeer);
  // The end of the conversation, then the refusal of the one retry.
  ASSERT_TRUE(vrxtest::PumpUntil(m_provider.Listener(), [&] {
    return m_hub.Logger().Count("Reliable Connection Ending") >= 2;
  })) << m_hub.Logger().Dump();
  // A client that retries on every refusal has ended thousands of attempts
  // by now.
  EXPECT_FALSE(vrxtest::PumpUntil(
      m_provider.Listener(), [&] { return m_hub.Logger().Count("Reliable Connection Ending") > 2; }, 1000))
      << m_hub.Logger().Count("Reliable Connection Ending");

  const auto endings = [&] { return m_hub.Logger().Count("Reliable Connection Ending"); };
  // The first tick tries at once; the next try waits ten ticks.
  (void)pContext->OneSecondPassed();
  ASSERT_TRUE(vrxtest::PumpUntil(m_provider.Listener(), [&] { return endings() == 3; }))
      << m_hub.Logger().Dump();
  for (int iTick = 2; iTick <= 9; ++iTick) {
    (void)pContext->OneSecondPassed();
    EXPECT_FALSE(vrxtest::PumpUntil(m_provider.Listener(), [&] { return endings() > 3; }, 50))
        << "tick " << iTick;
  }

  iListener = ListenReusable(iServerPort);
  ASSERT_GE(iListener, 0) << strerror(errno);
  const auto acceptNow = [&] {
    int iAccepted = -1;
    (void)vrxtest::PumpUntil(
        m_provider.Listener(),
        [&] { return (iAccepted = accept4(iListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0; }, 50);
    return iAccepted;
  };
  (void)pContext->OneSecondPassed();
  (void)pContext->OneSecondPassed();
  iPeer = AcceptWhilePumping(m_provider, iListener);
  ASSERT_GE(iPeer, 0) << m_hub.Logger().Dump();
  ASSERT_TRUE(vrxtest::PumpUntil(m_provider.Listener(), [&] {
    return m_hub.Logger().Count("Reliable Connection Beginning") == 2;
  })) << m_hub.Logger().Dump();
  // Connected: later ticks keep the one connection.
  for (int iTick = 0; iTick < 12; ++iTick) {
    (void)pContext->OneSecondPassed();
    EXPECT_LT(acceptNow(), 0) << "tick " << iTick;
  }
  EXPECT_EQ(m_hub->GetNumConnections(), 1);
  close(iPeer);
  m_hub->DisconnectEverything();
  close(iListener);
}

TEST_F(HubServersTest, UnknownConnectionEventsAreLoggedUntilTheHubReleases) {
  struct SCase {
    bool bReleased;
    IConnectionProtocolManagement::EConversationExtent eExtent;
    const char* szLogged;  // null: nothing logged
  };
  const SCase aCases[] = {
      {false, IConnectionProtocolManagement::ExtentInput, "Failed to find connection context to read"},
      {false, IConnectionProtocolManagement::ExtentOutput, "Failed to find connection context to write"},
      {true, IConnectionProtocolManagement::ExtentInput, nullptr},
      {true, IConnectionProtocolManagement::ExtentOpened, nullptr},
      {true, IConnectionProtocolManagement::ExtentSetUp, nullptr},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(std::to_string(c.bReleased) + " " + std::to_string(c.eExtent));
    vrxtest::CHubTestClock clock;
    CTestHubInstance hub(&clock);
    if (c.bReleased) hub->ReleaseAllResources();
    IInternetConnection* pConnection = m_provider.CreateConnectionObject();
    CStickyScope held(pConnection);
    hub->ManageConnectionProtocol(true, "127.0.0.1", "127.0.0.1", 40000, "127.0.0.1", 40001,
                                  pConnection, c.eExtent, &m_provider);
    EXPECT_EQ(hub->GetNumConnections(), 0);
    if (c.szLogged) {
      const auto vLogged = hub.Logger().Find(c.szLogged);
      ASSERT_EQ(vLogged.size(), 1u);
      EXPECT_EQ(vLogged[0].iSeverity, IBaseLogger::Warning);
      EXPECT_NE(vLogged[0].Param("Connection"), "<none>");
    } else {
      EXPECT_EQ(hub.Logger().Messages().size(), 0u) << hub.Logger().Dump();
    }
  }
}

TEST_F(HubServersTest, OutgoingConnectionsAreRefusedWhileReleasingOrWithoutASender) {
  CBarrenProvider barren;
  // A context that waits for the set's next pass to connect.
  ASSERT_NE(m_hub->StartConnectionToReferenceServer(&m_provider, "127.0.0.1",
                                                    vrxtest::ClosedPort())
                .Get(),
            nullptr);
  EXPECT_EQ(m_hub.Logger().Find("Connecting to reference server").at(0).Param("Address"),
            "127.0.0.1");
  // Plain datagrams need a sender the provider cannot make.
  EXPECT_EQ(m_hub->StartConnectionToServer(&barren, "127.0.0.1", 0, FreePort(SOCK_DGRAM), nullptr,
                                           false, TLP_UDP, nullptr),
            nullptr);
  EXPECT_EQ(m_hub->GetNumConnections(), 1);
  m_hub->ReleaseAllResources();
  EXPECT_EQ(m_hub->GetNumConnections(), 0);
  EXPECT_EQ(m_hub->StartConnectionToServer(&m_provider, "127.0.0.1", FreePort(SOCK_STREAM), 0,
                                           nullptr, false, TLP_TCP, nullptr),
            nullptr);
  EXPECT_EQ(m_hub->StartConnectionToReferenceServer(&m_provider, "127.0.0.1",
                                                    FreePort(SOCK_STREAM))
                .Get(),
            nullptr);
  EXPECT_EQ(m_hub->GetNumConnections(), 0);
}

}  // namespace

namespace {

TEST(HubAutomaticConnectionsTest, ProviderWithInterfacesReachesTheServerThroughAnAutomaticConnection) {
  CSocketTrafficListener listener;
  CSocketConnectionsProvider provider;  // its interface list: the loopback interface only
  provider.SetSocketTrafficListener(&listener);
  provider.SetSingleInterface("lo");
  provider.EnableLocalHost(true);
  ASSERT_EQ(provider.FindLocalIPAddresses(false), 1);
  int iServerPort = 0;
  const int iListener = vrxtest::ListenRaw(iServerPort);
  ASSERT_GE(iListener, 0);
  ASSERT_EQ(fcntl(iListener, F_SETFL, O_NONBLOCK), 0);
  {
    vrxtest::CHubTestClock clock;
    CTestHubInstance hub(&clock);
    hub->AddNetworkProvider(&provider);
    IDisconnectable* pStarted = hub->StartConnectionToServer(
        &provider, "127.0.0.1", iServerPort, 0, nullptr, false, TLP_TCP, nullptr);
    ASSERT_NE(pStarted, nullptr);
    CStickyScope held(pStarted);
    auto* pAutomatic = dynamic_cast<CAutomaticConnection*>(pStarted);
    ASSERT_NE(pAutomatic, nullptr);
    EXPECT_EQ(pAutomatic->GetNetworkProvider(), &provider);
    // The one local address got its context, which connects.
    EXPECT_EQ(hub->GetNumConnections(), 1);
    int iPeer = -1;
    vrxtest::PumpUntil(listener, [&] {
      iPeer = accept4(iListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      return iPeer >= 0;
    });
    ASSERT_GE(iPeer, 0) << hub.Logger().Dump();
    ASSERT_TRUE(vrxtest::PumpUntil(listener, [&] {
      return hub.Logger().Count("Reliable Connection Beginning") == 1;
    })) << hub.Logger().Dump();
    // Everything goes with the hub's disconnection, the automatic
    // connection's contexts among them.
    hub->DisconnectEverything();
    EXPECT_EQ(hub->GetNumConnections(), 0);
    close(iPeer);
  }
  provider.SetSocketTrafficListener(nullptr);
  close(iListener);
}

}  // namespace

namespace {

// The software updates the hub offers its peers: one update, or none.
class CStubSoftwareUpdates : public ISoftwareUpdates {
 public:
  bool FindUpdate(int iApplicationType, int iPlatform, uint32_t dwVersion, std::wstring& wsFolder,
                  std::wstring& wsName, long long& llSize) override {
    ++m_iAsked;
    m_sAsked = std::to_string(iApplicationType) + "/" + std::to_string(iPlatform) + "/" +
               std::to_string(dwVersion);
    if (!m_bHasUpdate) return false;
    wsFolder = L"updates";
    wsName = L"unit.pkg";
    llSize = 123456;
    return true;
  }
  void ResetConfiguration() override {}
  void Rebuild() override {}
  std::wstring GetRootFolder() override { return m_wsRoot; }

  bool m_bHasUpdate = false;
  std::wstring m_wsRoot;
  int m_iAsked = 0;
  std::string m_sAsked;
};

class CUpdatesFactory : public IHubServicesFactory {
 public:
  ISoftwareUpdates* CreateSoftwareUpdates(IHubBase*) override {
    m_pUpdates = new AutoDeleteThreadObjectImpl<CStubSoftwareUpdates>();
    m_pUpdates->AddRef();  // the hub keeps this one
    return m_pUpdates;
  }
  CStubSoftwareUpdates* m_pUpdates = nullptr;
};

// The update files a peer fetches are read below the updates map's folder;
// without a map, or with no folder set, the category has no root.
TEST(HubFileTransferRoots, SoftwareUpdatesComeFromTheUpdatesMapsFolder) {
  {
    CUpdatesFactory factory;
    vrxtest::CHubTestClock clock;
    CTestHubInstance hub(&clock, &factory);
    ASSERT_NE(factory.m_pUpdates, nullptr);
    EXPECT_EQ(hub->GetFileTransferCategoryRootDirectory(FTC_SOFTWARE_UPDATE), L"");
    factory.m_pUpdates->m_wsRoot = L"/media/mmcblk0p1/updates";
    EXPECT_EQ(hub->GetFileTransferCategoryRootDirectory(FTC_SOFTWARE_UPDATE), mu::UnitPath(L"/media/mmcblk0p1/updates"));
    EXPECT_EQ(hub->GetFileTransferCategoryRootDirectory(FTC_UNDEFINED), L"");
  }
  vrxtest::CHubTestClock clock;
  CTestHubInstance hub(&clock);
  EXPECT_EQ(hub->GetFileTransferCategoryRootDirectory(FTC_SOFTWARE_UPDATE), L"");
}

TEST(HubConnectionParametersTest, PeerThatCanUpgradeIsOfferedTheUpdateInsteadOfFeatures) {
  struct SCase {
    const char* szName;
    bool bAccepted;
    bool bCanUpgrade;
    bool bHasUpdate;
    int iAsked;      // updates looked up
    bool bOffered;   // "Software upgrade for client"
  };
  const SCase aCases[] = {
      {"client with an update", true, true, true, 1, true},
      {"client without an update", true, true, false, 1, false},
      {"client that cannot upgrade", true, false, true, 0, false},
      {"server this unit opened", false, true, true, 0, false},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    CUpdatesFactory factory;
    vrxtest::CHubTestClock clock;
    CTestHubInstance hub(&clock, &factory);
    ASSERT_NE(factory.m_pUpdates, nullptr);
    factory.m_pUpdates->m_bHasUpdate = c.bHasUpdate;
    CMessagingConnnectionContext* pContext =
        new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    CStickyScope held(static_cast<ILink*>(pContext));
    {
      CMutexProtection conversation(pContext->GetConversationMutex());
      pContext->SetTCPContextParameters(hub.Get(), nullptr, c.bAccepted, "127.0.0.1", "127.0.0.1",
                                        40000, false, &hub.Logger(), nullptr, CF_VRX_BIN, false);
    }
    pContext->SetRemoteSoftwareParams(VAT_DEVICE_APPLICATION, HSP_UNDEFINED, 0x06040000,
                                      c.bCanUpgrade, false, false);
    hub->ProceedWithConnectionParametersReady(pContext);
    EXPECT_EQ(factory.m_pUpdates->m_iAsked, c.iAsked);
    if (c.iAsked) {
      EXPECT_EQ(factory.m_pUpdates->m_sAsked,
                std::to_string(VAT_DEVICE_APPLICATION) + "/" + std::to_string(HSP_UNDEFINED) + "/" +
                    std::to_string(0x06040000));
    }
    const auto vOffered = hub.Logger().Find("Software upgrade for client");
    ASSERT_EQ(vOffered.size(), c.bOffered ? 1u : 0u);
    if (c.bOffered) {
      EXPECT_EQ(vOffered[0].Param("File name"), "unit.pkg");
      EXPECT_EQ(vOffered[0].Param("Size"), "123456");
    }
    // An offered upgrade stops there: the parameters are not taken as ready.
    EXPECT_EQ(pContext->AreConnectionParametersReady(), !c.bOffered);
    CMutexProtection conversation(pContext->GetConversationMutex());
    pContext->ReleaseResources();
  }
}

}  // namespace
