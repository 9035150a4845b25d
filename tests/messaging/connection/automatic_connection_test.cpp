// The automatic connection as the hub uses it: registered with a test hub
// over the real providers registry, whose scripted interface list brings
// addresses and takes them away; the contexts' connections are fakes the
// test brings up and closes as the transport would tell it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Randomizer.h"
#include "messaging/connection/AutomaticConnection.h"
#include "support/messaging/auto_connection_support.h"
#include "support/transport/scripted_interfaces.h"

namespace {

using vrxtest::SRow;
using Lines = std::vector<std::string>;
using MCC = CMessagingConnnectionContext;

const SRow kPpp0 = {L"ppp0", "10.7.0.2", "255.255.255.0", "10.7.0.255"};
const SRow kEth0 = {L"eth0", "10.1.0.2", "255.255.255.0", "10.1.0.255"};
const SRow kEth1 = {L"eth1", "10.1.1.2", "255.255.255.0", "10.1.1.255"};
const SRow kWlan0 = {L"wlan0", "10.2.0.3", "255.255.0.0", "10.2.255.255"};

constexpr int kTCPPort = 12654;
constexpr int kUDPPort = 12655;

// One automatic connection registered with a test hub.
struct SRig {
  vrxtest::CFakeConnectingProvider provider;
  vrxtest::CScriptedInterfaces interfaces{&provider};
  CNetworkProvidersMap map{true};
  vrxtest::CAutoConnectionTestHub hub{map};
  vrxtest::CRecordingConnectionProbe probe;
  CAutomaticConnection* pAuto;

  explicit SRig(ENetworkInterfaceUtilizationPolicy ePolicy = NIUP_PRIORITIZE,
                ETransportLayerProtocol eTransport = TLP_TCP) {
    provider.m_pInterfaces = &interfaces;
    map.SetConnectionsSet(&hub.m_set);
    map.AddNetworkProvider(&provider);
    pAuto = new AutoDeleteThreadObjectImpl<CAutomaticConnection>();
    pAuto->AddRef();
    pAuto->SetServer("192.0.2.10", kTCPPort, kUDPPort);
    pAuto->SetTransport(eTransport);
    pAuto->SetConnectionFormat(CF_VRX_BIN);
    pAuto->SetUtilizationPolicy(ePolicy);
    pAuto->SetConnectionProbe(&probe);
  }
  ~SRig() {
    pAuto->Disconnect();
    hub.m_set.DisconnectAll();
    hub.RunJobs();
    hub.ReleaseSenders();
    pAuto->Release();
  }
  SRig(const SRig&) = delete;
  SRig& operator=(const SRig&) = delete;

  // The list's next scan, told to the listeners as the change test does.
  void Scan(std::vector<SRow> vRows) {
    interfaces.SetScan(std::move(vRows));
    map.TestNetworkChanges();
  }
  // The first scan, then the hub registers the object and replays.
  void Start(std::vector<SRow> vRows) {
    Scan(std::move(vRows));
    hub.AddAutoConnectionObject(pAuto, &provider);
  }
  // The connection opened on that local address comes up.
  void Up(const std::string& sAddress) {
    vrxtest::CFakeConnection* p = provider.LastOn(sAddress);
    ASSERT_NE(nullptr, p) << sAddress;
    hub.Opened(p);
  }
  void Down(const std::string& sAddress) {
    vrxtest::CFakeConnection* p = provider.LastOn(sAddress);
    ASSERT_NE(nullptr, p) << sAddress;
    hub.Closed(p);
  }
  // The context of the set on that address that is in use (null when none).
  MCC* LiveOn(const std::string& sAddress, CStickyScope& scope) {
    CMessagingContextsVector v(hub.m_set);
    for (MCC* p : v)
      if (p->IsInUse() && p->GetLocalAddress() == sAddress) {
        scope.Assign(static_cast<ILink*>(p));
        return p;
      }
    return nullptr;
  }
  int Logged(const char* szText) { return hub.m_logger.Count(szText); }
};

// ---- Addresses ------------------------------------------------------------------------------------

TEST(AutomaticConnection, OpensAContextPerAddressBoundToItTowardsTheServer) {
  SRig rig;
  rig.Start({kPpp0, kWlan0});
  EXPECT_EQ((Lines{"10.2.0.3", "10.7.0.2"}), rig.hub.LiveLocalAddresses());
  CStickyScope scope;
  MCC* p = rig.LiveOn("10.7.0.2", scope);
  ASSERT_NE(nullptr, p);
  EXPECT_FALSE(p->IsAccepted());
  EXPECT_EQ(TLP_TCP, p->GetTransportProtocol());
  EXPECT_EQ(CF_VRX_BIN, p->GetFormat());
  EXPECT_EQ("192.0.2.10", p->GetRemoteTCPName());
  EXPECT_EQ(kTCPPort, p->GetRemoteTCPPort());
  EXPECT_EQ(L"ppp0", p->GetInterfaceName());
  EXPECT_EQ(7, p->GetInterfacePriority());
  EXPECT_EQ(NIT_Cellular, p->GetInterfaceType());
  {
    CMutexProtection lock(p->GetConversationMutex());
    EXPECT_EQ(60, p->GetMaintenanceTimes().m_iDisconnectionTime);
  }
  // The first tick ran at once: each connection was asked to connect to the server.
  for (vrxtest::CFakeConnection* pConnection : rig.provider.Made()) {
    ASSERT_EQ(1u, pConnection->Connects().size());
    EXPECT_EQ("192.0.2.10", pConnection->Connects()[0].sHost);
    EXPECT_EQ(kTCPPort, pConnection->Connects()[0].iPort);
    EXPECT_EQ(&rig.hub, pConnection->Connects()[0].pManager);
  }
  EXPECT_EQ(2, rig.Logged("Connecting to server"));
  EXPECT_EQ(-1, rig.pAuto->GetCurrentPriority());
  EXPECT_TRUE(rig.probe.Lines().empty());

  // A replay of the same addresses finds the contexts and opens nothing more.
  rig.hub.ApplyNetworkAddresses(&rig.provider, rig.pAuto);
  EXPECT_EQ(2u, rig.provider.Made().size());
  EXPECT_EQ(2, rig.Logged("Automatic connection ignoring existing context"));
}

TEST(AutomaticConnection, NewAddressWhileConnectedFollowsThePolicyAndPriority) {
  struct SCase {
    const char* szName;
    ENetworkInterfaceUtilizationPolicy ePolicy;
    SRow connected;
    SRow added;
    bool bOpens;
  };
  const SCase vCases[] = {
      {"worse link under Prioritize", NIUP_PRIORITIZE, kEth0, kWlan0, false},
      {"equal link under Prioritize", NIUP_PRIORITIZE, kEth0, kEth1, false},
      {"better link under Prioritize", NIUP_PRIORITIZE, kPpp0, kEth0, true},
      {"worse link under All Together", NIUP_ALL_TOGETHER, kEth0, kWlan0, true},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    SRig rig(c.ePolicy);
    rig.Start({c.connected});
    rig.Up(c.connected.szAddress);
    rig.Scan({c.connected, c.added});
    CStickyScope scope;
    EXPECT_EQ(c.bOpens, rig.LiveOn(c.added.szAddress, scope) != nullptr);
    EXPECT_EQ(c.bOpens ? 0 : 1,
              rig.Logged("Automatic connection found new lower priority network address"));
    EXPECT_EQ(c.bOpens ? 2 : 1, rig.Logged("Connecting to server"));
  }
}

TEST(AutomaticConnection, MovesToABetterLinkAndBackWhenItIsLost) {
  SRig rig;
  rig.Start({kPpp0});
  rig.Up("10.7.0.2");
  EXPECT_EQ((Lines{"+10.7.0.2 7"}), rig.probe.Take());
  EXPECT_EQ(7, rig.pAuto->GetCurrentPriority());

  // Ethernet comes up: a context opens there; once it connects the cellular
  // one goes.
  rig.Scan({kPpp0, kEth0});
  EXPECT_EQ((Lines{"10.1.0.2", "10.7.0.2"}), rig.hub.LiveLocalAddresses());
  rig.Up("10.1.0.2");
  EXPECT_EQ((Lines{"+10.1.0.2 1"}), rig.probe.Take());
  EXPECT_EQ((Lines{"10.1.0.2"}), rig.hub.LiveLocalAddresses());
  EXPECT_EQ(1, rig.pAuto->GetCurrentPriority());
  EXPECT_EQ(1, rig.pAuto->GetConnectionsCount());
  EXPECT_TRUE(rig.provider.LastOn("10.7.0.2")->m_iDisconnects.load() > 0);

  // Ethernet's address goes: the probe hears it and the cellular link is
  // opened again from the replayed addresses.
  const int iReplays = rig.hub.m_iReplays.load();
  rig.Scan({kPpp0});
  rig.hub.RunJobs();
  EXPECT_EQ((Lines{"-10.1.0.2 1"}), rig.probe.Take());
  EXPECT_GT(rig.hub.m_iReplays.load(), iReplays);
  EXPECT_EQ(-1, rig.pAuto->GetCurrentPriority());
  EXPECT_EQ((Lines{"10.7.0.2"}), rig.hub.LiveLocalAddresses());
  rig.Up("10.7.0.2");
  EXPECT_EQ((Lines{"+10.7.0.2 7"}), rig.probe.Take());
  EXPECT_EQ(7, rig.pAuto->GetCurrentPriority());
}

TEST(AutomaticConnection, AWorseContextThatConnectsAfterABetterOneIsDisconnectedAtOnce) {
  SRig rig;
  rig.Start({kEth0});
  rig.Up("10.1.0.2");
  rig.probe.Take();
  // A context on the cellular link that was already under way reports in.
  CStickyScope held(static_cast<ILink*>(new AutoDeleteThreadObjectImpl<MCC>()));
  MCC* p = held.GetAs<MCC>();
  {
    CMutexProtection lock(p->GetConversationMutex());
    p->SetTCPContextParameters(&rig.hub, rig.provider.CreateConnectionObject(), false,
                               "192.0.2.10", "", kTCPPort, false, &rig.hub.m_logger,
                               &rig.provider, CF_VRX_BIN, false);
  }
  p->SetLocalAddress("10.7.0.2");
  p->SetInterfacePriority(7);
  p->SetConnectionProbe(rig.pAuto);
  rig.hub.m_set.AddConnectionContext(p);
  {
    CMutexProtection lock(p->GetConversationMutex());
    p->ReportConnectionState(true);
  }
  EXPECT_FALSE(p->IsInUse());
  EXPECT_EQ(1, rig.Logged("Automatic disconnection by priority"));
  EXPECT_TRUE(rig.probe.Lines().empty());
  EXPECT_EQ(1, rig.pAuto->GetCurrentPriority());
  EXPECT_FALSE(rig.pAuto->IsConnectedContext(p));
  EXPECT_EQ((Lines{"10.1.0.2"}), rig.hub.LiveLocalAddresses());
}

// Equal priorities both stay: the connect of one leaves a context of equal
// priority (connected or still trying) alone and ends only worse ones.
TEST(AutomaticConnection, EqualPrioritiesBothStayWorseOnesStillTryingGo) {
  SRig rig;
  rig.Start({kEth0, kEth1, kPpp0});
  EXPECT_EQ(3u, rig.hub.LiveLocalAddresses().size());
  rig.Up("10.1.0.2");
  EXPECT_EQ((Lines{"10.1.0.2", "10.1.1.2"}), rig.hub.LiveLocalAddresses());
  EXPECT_EQ(1, rig.Logged("Connections disconnected by priority"));
  rig.Up("10.1.1.2");
  EXPECT_EQ((Lines{"+10.1.0.2 1", "+10.1.1.2 1"}), rig.probe.Take());
  EXPECT_EQ((Lines{"10.1.0.2", "10.1.1.2"}), rig.hub.LiveLocalAddresses());
  EXPECT_EQ(2, rig.pAuto->GetConnectionsCount());
  EXPECT_EQ(1, rig.Logged("Connections disconnected by priority"));
  EXPECT_EQ(0, rig.Logged("Automatic disconnection by priority"));

  // One of them goes: the other still holds the server, nobody is told.
  rig.Down("10.1.0.2");
  rig.hub.RunJobs();
  EXPECT_TRUE(rig.probe.Lines().empty());
  EXPECT_EQ(1, rig.pAuto->GetConnectionsCount());
  EXPECT_EQ(1, rig.pAuto->GetCurrentPriority());
}

TEST(AutomaticConnection, LosingTheOnlyConnectionReopensOnEveryAddressOnlyWhenPrioritizing) {
  for (ENetworkInterfaceUtilizationPolicy ePolicy : {NIUP_PRIORITIZE, NIUP_ALL_TOGETHER}) {
    SCOPED_TRACE(ePolicy);
    SRig rig(ePolicy);
    rig.Start({kEth0, kWlan0});
    rig.Up("10.1.0.2");
    const bool bPrioritize = ePolicy == NIUP_PRIORITIZE;
    // Under Prioritize the Wi-Fi context still trying went when Ethernet connected.
    CStickyScope scope;
    EXPECT_EQ(!bPrioritize, rig.LiveOn("10.2.0.3", scope) != nullptr);
    const int iReplays = rig.hub.m_iReplays.load();
    rig.probe.Take();

    // The server closes the Ethernet connection: the context tells it under
    // its conversation mutex, so the replay waits for the scheduler.
    rig.Down("10.1.0.2");
    EXPECT_EQ((Lines{"-10.1.0.2 1"}), rig.probe.Take());
    EXPECT_EQ(-1, rig.pAuto->GetCurrentPriority());
    EXPECT_EQ(iReplays, rig.hub.m_iReplays.load());
    rig.hub.RunJobs();
    EXPECT_EQ(bPrioritize ? iReplays + 1 : iReplays, rig.hub.m_iReplays.load());
    // Either way a context serves every address again; the Ethernet one
    // reconnects by itself and is left alone by the replay.
    EXPECT_EQ((Lines{"10.1.0.2", "10.2.0.3"}), rig.hub.LiveLocalAddresses());
    EXPECT_EQ(bPrioritize ? 1 : 0, rig.Logged("Automatic connection ignoring existing context"));
  }
}

TEST(AutomaticConnection, AddressLossOfTheConnectedContextEndsItAndTellsTheProbe) {
  SRig rig(NIUP_ALL_TOGETHER);
  rig.Start({kEth0, kWlan0});
  rig.Up("10.1.0.2");
  rig.Up("10.2.0.3");
  EXPECT_EQ(2, rig.pAuto->GetConnectionsCount());
  rig.Scan({kEth0});
  EXPECT_EQ(1, rig.pAuto->GetConnectionsCount());
  EXPECT_EQ((Lines{"10.1.0.2"}), rig.hub.LiveLocalAddresses());
  rig.Scan({});
  EXPECT_EQ(0, rig.pAuto->GetConnectionsCount());
  EXPECT_EQ((Lines{"+10.1.0.2 1", "+10.2.0.3 2", "-10.1.0.2 1"}), rig.probe.Take());
  EXPECT_TRUE(rig.hub.LiveLocalAddresses().empty());
}

// A connected context ended by someone else (here the connections set, as
// when the registry ends the conversations of a lost address before its
// listeners hear of the loss) is no longer counted as connected.
TEST(AutomaticConnection, AConnectedContextEndedThroughTheSetIsForgotten) {
  SRig rig;
  rig.Start({kEth0});
  rig.Up("10.1.0.2");
  rig.probe.Take();
  EXPECT_EQ(1, rig.hub.m_set.DisconnectByLocalAddress(&rig.provider, "10.1.0.2"));
  EXPECT_EQ((Lines{"-10.1.0.2 1"}), rig.probe.Take());
  EXPECT_EQ(0, rig.pAuto->GetConnectionsCount());
  EXPECT_EQ(-1, rig.pAuto->GetCurrentPriority());
  // The address is still there: the replay opens it again.
  rig.hub.RunJobs();
  EXPECT_EQ((Lines{"10.1.0.2"}), rig.hub.LiveLocalAddresses());
}

// ---- The preferred context ------------------------------------------------------------------------

class CScriptedRandomizer : public IRandomizer {
 public:
  int GetRandomNumber() override { return m_iNext; }
  int GetTimeBasedRandomNumber() override { return 0; }
  int GetRandomFromRandom(int iValue) override { return iValue; }
  int m_iNext = 0;
};

TEST(AutomaticConnection, PreferredContextIsTheAskerWithOneLinkAndTheMostAvailableWithMore) {
  SRig rig(NIUP_ALL_TOGETHER);
  rig.Start({kEth0, kWlan0});
  EXPECT_EQ(-1.0, rig.pAuto->GetAverageQueueSaturation());
  EXPECT_EQ(0, rig.pAuto->GetShortestOutputQueueDelayTime());
  rig.Up("10.1.0.2");
  CStickyScope ethScope, wlanScope;
  MCC* pEth = rig.LiveOn("10.1.0.2", ethScope);
  ASSERT_NE(nullptr, pEth);
  CStickyScope scope;
  EXPECT_EQ(pEth, pEth->GetPreferredConnectionContext(scope));
  EXPECT_EQ(nullptr, scope.Get());

  rig.Up("10.2.0.3");
  MCC* pWlan = rig.LiveOn("10.2.0.3", wlanScope);
  ASSERT_NE(nullptr, pWlan);
  vrxtest::CFakeConnection* pEthConnection = rig.provider.LastOn("10.1.0.2");
  vrxtest::CFakeConnection* pWlanConnection = rig.provider.LastOn("10.2.0.3");
  CScriptedRandomizer randomizer;
  CRandomizer::Get()->SetReplacement(&randomizer);
  struct SCase {
    const char* szName;
    long long llEthDelayNs, llWlanDelayNs;
    int iEthQueued, iWlanQueued;
    int iRandom;
    bool bEth;
  };
  const SCase vCases[] = {
      {"shorter output delay", 9000000, 2000000, 0, 0, 0, false},
      {"delay beats a shorter queue", 2000000, 9000000, 500, 0, 1, true},
      {"shorter queue", 0, 0, 700, 30, 0, false},
      {"idle, first drawn", 0, 0, 0, 0, 2, true},
      {"idle, second drawn", 0, 0, 0, 0, 3, false},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    pEthConnection->m_llDelayNanoseconds = c.llEthDelayNs;
    pWlanConnection->m_llDelayNanoseconds = c.llWlanDelayNs;
    pEthConnection->m_iQueued = c.iEthQueued;
    pWlanConnection->m_iQueued = c.iWlanQueued;
    randomizer.m_iNext = c.iRandom;
    CStickyScope chosen;
    MCC* pChosen = pWlan->GetPreferredConnectionContext(chosen);
    EXPECT_EQ(c.bEth ? pEth : pWlan, pChosen);
    EXPECT_EQ(static_cast<ISticky*>(static_cast<ILink*>(pChosen)), chosen.Get());
  }
  CRandomizer::Get()->SetReplacement(nullptr);

  // Figures over both links, asked through a context.
  pEthConnection->m_llDelayNanoseconds = 5000000;
  pWlanConnection->m_llDelayNanoseconds = 3000000;
  pEthConnection->m_iAvailable = 1000;
  pEthConnection->m_iMax = 4000;
  pWlanConnection->m_iAvailable = 3000;
  pWlanConnection->m_iMax = 4000;
  EXPECT_EQ(3000, pEth->GetShortestOutputQueueDelayTime());
  EXPECT_DOUBLE_EQ(0.5, pEth->GetAverageQueueSaturation());
  // A link whose queue has no limit tells no saturation.
  pWlanConnection->m_iAvailable = -1;
  EXPECT_DOUBLE_EQ(0.75, pWlan->GetAverageQueueSaturation());
}

// ---- Transports -----------------------------------------------------------------------------------

TEST(AutomaticConnection, UdpContextsNeedASenderAndTheirStream) {
  struct SCase {
    const char* szName;
    ETransportLayerProtocol eTransport;
    bool bSecure;
    bool bSenders;
    bool bOpens;
    bool bStream;
    const char* szLog;
  };
  const SCase vCases[] = {
      {"plain packets", TLP_UDP, false, true, true, false, nullptr},
      {"no datagram listener", TLP_UDP, false, false, false, false,
       "Failed to create packets sender"},
      {"loss-less stream", TLP_ANY, false, true, true, true, nullptr},
      {"secure stream without a TLS maker", TLP_UDP, true, true, false, false,
       "Failed to attach packet stream"},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    SRig rig(NIUP_PRIORITIZE, c.eTransport);
    rig.pAuto->SetSecure(c.bSecure);
    rig.hub.m_bSenders = c.bSenders;
    rig.Start({kEth0});
    CStickyScope scope;
    MCC* p = rig.LiveOn("10.1.0.2", scope);
    EXPECT_EQ(c.bOpens, p != nullptr);
    EXPECT_TRUE(rig.provider.Made().empty());
    if (c.szLog) {
      EXPECT_EQ(1, rig.Logged(c.szLog));
    }
    if (!p) continue;
    EXPECT_EQ(kUDPPort, p->GetRemoteUDPPort());
    EXPECT_EQ(CF_VRX_BIN, p->GetFormat());
    EXPECT_EQ(c.bStream, p->HasPacketStream());
    // The session opens (from the scheduler, or the stream's first tick)
    // with datagrams towards the server.
    rig.hub.RunJobs();
    ASSERT_NE(nullptr, rig.hub.LastSender());
    EXPECT_FALSE(rig.hub.LastSender()->Datagrams().empty());
  }
}

// ---- Ending ---------------------------------------------------------------------------------------

TEST(AutomaticConnection, DisconnectEndsEveryContextItOpenedAndHearsNoMoreAddresses) {
  SRig rig;
  rig.Start({kEth0, kEth1});
  rig.Up("10.1.0.2");
  CStickyScope scope;
  MCC* pEth = rig.LiveOn("10.1.0.2", scope);
  ASSERT_NE(nullptr, pEth);
  rig.pAuto->Disconnect();
  // The connected one and the one still trying.
  EXPECT_TRUE(rig.hub.LiveLocalAddresses().empty());
  EXPECT_EQ(0, rig.pAuto->GetConnectionsCount());
  EXPECT_EQ(-1, rig.pAuto->GetCurrentPriority());
  // The context no longer asks its former owner.
  CStickyScope preferred;
  EXPECT_EQ(pEth, pEth->GetPreferredConnectionContext(preferred));
  rig.Scan({kEth0, kEth1, kWlan0});
  EXPECT_TRUE(rig.hub.LiveLocalAddresses().empty());
  rig.hub.ApplyNetworkAddresses(&rig.provider, rig.pAuto);
  EXPECT_TRUE(rig.hub.LiveLocalAddresses().empty());
  rig.pAuto->Disconnect();  // once is enough
}

TEST(AutomaticConnection, AHubThatReleasedItsResourcesOpensNothing) {
  SRig rig;
  rig.hub.m_bReleased = true;
  rig.Start({kEth0});
  EXPECT_TRUE(rig.hub.LiveLocalAddresses().empty());
  EXPECT_TRUE(rig.provider.Made().empty());
}

}  // namespace
