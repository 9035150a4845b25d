// The network providers registry against a scripted interface list and a
// provider of fake datagram listeners: what the change listeners hear and
// in which order, the datagram listeners per address and by default, the
// log lines, the change test's job on a scheduler, and that no lock of the
// registry is held while a listener runs or an entry goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/Scheduler.h"
#include "support/core/logging_test_support.h"
#include "support/core/recording_xml_logger.h"
#include "support/transport/address_changes_recorder.h"
#include "support/transport/datagram_test_support.h"
#include "support/transport/fake_packets_sender.h"
#include "support/transport/registry_test_support.h"
#include "support/transport/scripted_interfaces.h"
#include "transport/NetworkProvidersMap.h"

namespace {

using vrxtest::CAddressChangesRecorder;
using vrxtest::CFakeListenersProvider;
using vrxtest::CRecordingLocalConnections;
using vrxtest::CRecordingXMLLogger;
using vrxtest::CScriptedInterfaces;
using vrxtest::SRow;
using Lines = std::vector<std::string>;

const SRow kEth0 = {L"eth0", "10.0.0.2", "255.255.255.0", "10.0.0.255"};
const SRow kWlan0 = {L"wlan0", "192.168.1.5", "255.255.255.0", "192.168.1.255"};
const SRow kPpp0 = {L"ppp0", "10.64.0.2", "255.255.255.255", "10.64.0.1"};

// Runs fn inside every report the recorder gets (after recording it).
void ReactInside(CAddressChangesRecorder& rListener, std::function<void()>& fn) {
  rListener.m_pContext = &fn;
  rListener.m_pfnInside = [](CAddressChangesRecorder* p) {
    (*static_cast<std::function<void()>*>(p->m_pContext))();
  };
}

// Runs fn on a thread of its own and waits for it: a lock the calling
// thread holds would stop it for good.
void OnOtherThread(const std::function<void()>& fn) {
  std::thread other(fn);
  other.join();
}

// A provider with its scripted list, as a provider entry sees it.
struct SScriptedProvider {
  SScriptedProvider() : list(&provider) { provider.m_pInterfaces = &list; }
  CFakeListenersProvider provider;
  CScriptedInterfaces list;
};

class NetworkProvidersMapTest : public ::testing::Test {
 protected:
  NetworkProvidersMapTest() {
    m_map.SetLogger(&m_logger);
    m_map.SetConnectionsSet(&m_connections);
  }

  // The next scan finds these rows; then one change test.
  void Scan(std::vector<SRow> vRows) {
    m_net.list.SetScan(std::move(vRows));
    m_map.TestNetworkChanges();
  }
  // Registers the provider with these rows present.
  void Register(std::vector<SRow> vRows) {
    m_net.list.SetScan(std::move(vRows));
    m_net.list.Update();
    m_map.AddNetworkProvider(&m_net.provider);
  }
  int PortOf(const char* szAddress) {
    return m_map.GetDatagramListeningPortForAddress(&m_net.provider, nullptr, szAddress);
  }

  CRecordingXMLLogger m_logger;
  CRecordingLocalConnections m_connections;
  SScriptedProvider m_net;
  CAddressChangesRecorder m_listener;
  // Last: it goes first, while everything it points at still lives.
  CNetworkProvidersMap m_map{true};
};

TEST_F(NetworkProvidersMapTest,
       AddressMovingToAnotherInterfaceIsNewThereThenLostAndEndsItsConversations) {
  Register({kEth0, kWlan0});
  m_map.AddChangesListener(&m_net.provider, &m_listener);
  int iPort = 0;
  ASSERT_TRUE(m_map.StartDatagramsListener(&m_net.provider, nullptr, nullptr, iPort, nullptr));
  m_connections.SetAnswer(2);
  m_logger.Clear();

  Scan({{L"usb0", "10.0.0.2", "255.255.255.0", "10.0.0.255"}, kWlan0});

  EXPECT_EQ((Lines{"+usb0 4 7 10.0.0.2", "-eth0 2 1 10.0.0.2"}), m_listener.Take());
  EXPECT_EQ((Lines{"10.0.0.2"}), m_connections.Take());
  EXPECT_EQ(&m_net.provider, m_connections.LastProvider());
  // The old interface's listener closed, the new one's open.
  EXPECT_EQ((Lines{"wlan0|192.168.1.5|41001", "usb0|10.0.0.2|41002"}), m_net.provider.Open());

  auto vLost = m_logger.Find("Lost local address");
  ASSERT_EQ(1u, vLost.size());
  EXPECT_EQ(2, vLost[0].iSeverity);
  EXPECT_EQ("10.0.0.2", vLost[0].Param("Address"));
  auto vClosed = m_logger.Find("Disconnecting packets receiver");
  ASSERT_EQ(1u, vClosed.size());
  EXPECT_EQ("eth0", vClosed[0].Param("Interface"));
  EXPECT_EQ("10.0.0.2", vClosed[0].Param("Address"));
  auto vEnded = m_logger.Find("Connection contexts disconnected");
  ASSERT_EQ(1u, vEnded.size());
  EXPECT_EQ(2, vEnded[0].iSeverity);
  EXPECT_EQ("2", vEnded[0].Param("Number of contexts"));
  EXPECT_EQ(1, m_logger.Count("Network changes detected"));
}

TEST_F(NetworkProvidersMapTest, NewAddressesAreToldInRowOrderBeforeLostOnesInListOrder) {
  Register({kEth0, kWlan0, kPpp0});
  m_map.AddChangesListener(&m_net.provider, &m_listener);
  Scan({{L"tun0", "10.8.0.6", "255.255.255.0", ""},
        kWlan0,
        {L"br0", "172.16.0.1", "255.255.0.0", ""}});
  EXPECT_EQ((Lines{"+tun0 5 6 10.8.0.6", "+br0 0 5 172.16.0.1", "-eth0 2 1 10.0.0.2",
                   "-ppp0 4 7 10.64.0.2"}),
            m_listener.Take());
  EXPECT_EQ((Lines{"10.0.0.2", "10.64.0.2"}), m_connections.Take());
  EXPECT_EQ(1, m_net.provider.AddressUpdates());
}

// Reports the rows of the scripted list with another type and priority.
class CReclassifiedInterfaces : public CScriptedInterfaces {
 public:
  using CScriptedInterfaces::CScriptedInterfaces;
  std::vector<SInterfaceAddressRow> GetAddressRows() override {
    std::vector<SInterfaceAddressRow> vRows = CScriptedInterfaces::GetAddressRows();
    for (SInterfaceAddressRow& r : vRows) {
      r.m_eType = m_eType;
      r.m_iPriority = m_iPriority;
    }
    return vRows;
  }
  std::atomic<ENetworkInterfaceType> m_eType{NIT_Ethernet};
  std::atomic<int> m_iPriority{1};
};

TEST_F(NetworkProvidersMapTest, PriorityOrTypeChangeOfAKnownAddressIsNotTold) {
  CFakeListenersProvider provider;
  CReclassifiedInterfaces list(&provider);
  provider.m_pInterfaces = &list;
  list.SetScan({kEth0});
  list.Update();
  m_map.AddNetworkProvider(&provider);
  m_map.AddChangesListener(&provider, &m_listener);

  // The list changes (a new mask) while the address and name stay.
  list.m_eType = NIT_Cellular;
  list.m_iPriority = 7;
  list.SetScan({{L"eth0", "10.0.0.2", "255.255.0.0", "10.0.255.255"}});
  m_map.TestNetworkChanges();
  EXPECT_TRUE(m_listener.Take().empty());
  EXPECT_TRUE(m_connections.Take().empty());
  // The entry keeps what it was first seen with.
  m_map.HandleAllNetworkAddressesAsNew(&provider, &m_listener);
  EXPECT_EQ((Lines{"+eth0 2 1 10.0.0.2"}), m_listener.Take());
  EXPECT_EQ(1, m_logger.Count("Network changes detected"));
}

TEST_F(NetworkProvidersMapTest, LateListenerHearsNothingUntilTheAddressesAreReplayed) {
  Register({kEth0, kWlan0});
  m_map.AddChangesListener(&m_net.provider, &m_listener);
  m_map.AddChangesListener(&m_net.provider, &m_listener);  // one membership
  m_map.TestNetworkChanges();
  EXPECT_TRUE(m_listener.Take().empty());
  EXPECT_EQ(0, m_logger.Count("Network changes detected"));

  m_map.HandleAllNetworkAddressesAsNew(&m_net.provider, &m_listener);
  EXPECT_EQ((Lines{"+eth0 2 1 10.0.0.2", "+wlan0 3 2 192.168.1.5"}), m_listener.Take());

  Scan({kWlan0});
  EXPECT_EQ((Lines{"-eth0 2 1 10.0.0.2"}), m_listener.Take());
  m_map.RemoveChangesListener(&m_net.provider, &m_listener);
  Scan({kWlan0, kPpp0});
  EXPECT_TRUE(m_listener.Take().empty());
  // Removing or replaying for an unknown provider does nothing.
  CFakeListenersProvider other;
  m_map.RemoveChangesListener(&other, &m_listener);
  m_map.HandleAllNetworkAddressesAsNew(&other, &m_listener);
  EXPECT_TRUE(m_listener.Take().empty());
}

TEST_F(NetworkProvidersMapTest,
       ListeningOnAllAddressesWithPortZeroGivesEachItsOwnPortAndLaterOnesToo) {
  Register({kEth0, kWlan0});
  int iPort = 0;
  vrxtest::CRecordingParser parser(false);
  EXPECT_TRUE(m_map.StartDatagramsListener(&m_net.provider, nullptr, nullptr, iPort, &parser));
  EXPECT_EQ(0, iPort);
  EXPECT_EQ((Lines{"eth0|10.0.0.2|41000", "wlan0|192.168.1.5|41001"}), m_net.provider.Open());
  EXPECT_EQ(41000, PortOf("10.0.0.2"));
  EXPECT_EQ(41001, PortOf("192.168.1.5"));

  // The listener of a new address is open before anybody hears of it.
  m_map.AddChangesListener(&m_net.provider, &m_listener);
  int iPortWhenTold = -1;
  std::function<void()> fnInside = [&] { iPortWhenTold = PortOf("10.64.0.2"); };
  ReactInside(m_listener, fnInside);
  Scan({kEth0, kWlan0, kPpp0});
  EXPECT_EQ((Lines{"+ppp0 4 7 10.64.0.2"}), m_listener.Take());
  EXPECT_EQ(41002, iPortWhenTold);
  auto vAuto = m_logger.Find("Listening to packets (automatically)");
  ASSERT_EQ(1u, vAuto.size());
  EXPECT_EQ(2, vAuto[0].iSeverity);
  EXPECT_EQ("ppp0", vAuto[0].Param("Interface"));
  EXPECT_EQ("10.64.0.2", vAuto[0].Param("Address"));
  EXPECT_EQ("0", vAuto[0].Param("Port"));
  EXPECT_EQ("True", vAuto[0].Param("Started"));

  // One that cannot be opened is logged as an error and left without one.
  m_net.provider.SetFail(true);
  Scan({kEth0, kWlan0, kPpp0, {L"tun0", "10.8.0.6", "255.255.255.0", ""}});
  auto vFailed = m_logger.Find("Listening to packets (automatically)");
  ASSERT_EQ(2u, vFailed.size());
  EXPECT_EQ(3, vFailed[1].iSeverity);
  EXPECT_EQ("False", vFailed[1].Param("Started"));
  EXPECT_EQ(0, PortOf("10.8.0.6"));
}

TEST_F(NetworkProvidersMapTest, StoppingAnAddressesListenerFollowsThePortGiven) {
  struct SCase {
    int iStopPort;  // -1: the listener's own port
    bool bStopped;
  } cases[] = {{41999, false}, {0, true}, {-1, true}};
  for (const SCase& c : cases) {
    SScriptedProvider net;
    net.list.SetScan({kEth0, kWlan0});
    net.list.Update();
    int iPort = 0;
    ASSERT_TRUE(m_map.StartDatagramsListener(&net.provider, nullptr, nullptr, iPort, nullptr));
    int iOwn = m_map.GetDatagramListeningPortForAddress(&net.provider, L"eth0", "10.0.0.2");
    ASSERT_NE(0, iOwn);
    m_map.StopDatagramListeners(&net.provider, nullptr, "10.0.0.2",
                                c.iStopPort < 0 ? iOwn : c.iStopPort);
    EXPECT_EQ(c.bStopped ? 0 : iOwn,
              m_map.GetDatagramListeningPortForAddress(&net.provider, nullptr, "10.0.0.2"))
        << c.iStopPort;
    // The other address keeps its listener either way.
    EXPECT_NE(0, m_map.GetDatagramListeningPortForAddress(&net.provider, nullptr, "192.168.1.5"));
    m_map.ReleaseNetworkProvider(&net.provider);
    EXPECT_TRUE(net.provider.Open().empty());
  }
}

TEST_F(NetworkProvidersMapTest, StoppingWithoutAnAddressClosesEveryListenerAndAutomaticListening) {
  Register({kEth0, kWlan0});
  int iPort = 12655;
  ASSERT_TRUE(m_map.StartDatagramsListener(&m_net.provider, nullptr, "", iPort, nullptr));
  EXPECT_EQ((Lines{"eth0|10.0.0.2|12655", "wlan0|192.168.1.5|12655"}), m_net.provider.Open());
  m_map.StopDatagramListeners(&m_net.provider, nullptr, nullptr, 999);
  EXPECT_TRUE(m_net.provider.Open().empty());
  Scan({kEth0, kWlan0, kPpp0});
  EXPECT_TRUE(m_net.provider.Open().empty());
  EXPECT_EQ(0, PortOf("10.64.0.2"));
  EXPECT_EQ(0, m_net.provider.UnknownCloses());
}

TEST_F(NetworkProvidersMapTest, StoppingByAddressClosesTheDefaultListenerStartedOnIt) {
  // A provider without an interface list listens on a given address through
  // its default listener; a stop with that address and port closes it, a
  // stop with another port leaves it.
  struct SCase {
    int iStopPort;  // -1: the listener's own port
    bool bStopped;
  } cases[] = {{41999, false}, {0, true}, {-1, true}};
  for (const SCase& c : cases) {
    CFakeListenersProvider provider;
    int iPort = 0;
    ASSERT_TRUE(m_map.StartDatagramsListener(&provider, nullptr, "127.0.0.1", iPort, nullptr));
    ASSERT_NE(0, iPort);
    m_map.StopDatagramListeners(&provider, nullptr, "127.0.0.1", c.iStopPort < 0 ? iPort : c.iStopPort);
    EXPECT_EQ(c.bStopped, provider.Open().empty()) << c.iStopPort;
    m_map.ReleaseNetworkProvider(&provider);
    EXPECT_TRUE(provider.Open().empty());
  }
}

TEST_F(NetworkProvidersMapTest, ProviderWithoutAnInterfaceListUsesOneDefaultListener) {
  CFakeListenersProvider provider;  // no interface list
  int iPort = 0;
  ASSERT_TRUE(m_map.StartDatagramsListener(&provider, L"bt0", nullptr, iPort, nullptr));
  EXPECT_EQ(41000, iPort);
  EXPECT_EQ(41000, m_map.GetDatagramListeningPortForAddress(&provider, nullptr, "10.0.0.2"));
  EXPECT_FALSE(m_map.HasInterfaces());
  // A second start replaces it; an address unknown to a provider not served
  // per address goes to the default listener too.
  iPort = 0;
  ASSERT_TRUE(m_map.StartDatagramsListener(&provider, nullptr, "10.1.1.1", iPort, nullptr));
  EXPECT_EQ((Lines{"|10.1.1.1|41001"}), provider.Open());
  // A sender comes from the default listener's socket.
  IPacketsSender* pSender = m_map.CreatePacketsSender(&provider, nullptr, "10.1.1.1");
  ASSERT_NE(nullptr, pSender);
  pSender->AddRef();
  EXPECT_EQ(41001, pSender->GetLocalPortNumber());
  pSender->Release();

  m_map.StopDatagramListeners(&provider, nullptr, nullptr, 5);
  EXPECT_TRUE(provider.Open().empty());
  EXPECT_EQ(nullptr, m_map.CreatePacketsSender(&provider, nullptr, nullptr));
  EXPECT_EQ(1, m_logger.Count("Missing default packets receiver"));

  provider.SetFail(true);
  iPort = 7;
  EXPECT_FALSE(m_map.StartDatagramsListener(&provider, nullptr, nullptr, iPort, nullptr));
  auto vFailed = m_logger.Find("Failed to start listening");
  ASSERT_EQ(1u, vFailed.size());
  EXPECT_EQ("Null", vFailed[0].Param("Interface"));
  EXPECT_EQ("Null", vFailed[0].Param("Address"));
  EXPECT_EQ("7", vFailed[0].Param("Port"));
}

TEST_F(NetworkProvidersMapTest, SendersComeFromTheAddressesListenerAndMissingOnesAreLogged) {
  Register({kEth0, kWlan0});
  int iPort = 0;
  ASSERT_TRUE(m_map.StartDatagramsListener(&m_net.provider, L"eth0", "10.0.0.2", iPort, nullptr));
  EXPECT_EQ(41000, iPort);

  IPacketsSender* pSender = m_map.CreatePacketsSender(&m_net.provider, L"eth0", "10.0.0.2");
  ASSERT_NE(nullptr, pSender);
  pSender->AddRef();
  EXPECT_EQ(41000, pSender->GetLocalPortNumber());
  pSender->Release();

  EXPECT_EQ(nullptr, m_map.CreatePacketsSender(&m_net.provider, nullptr, "192.168.1.5"));
  auto vNoReceiver = m_logger.Find("Missing packets receiver to create sender");
  ASSERT_EQ(1u, vNoReceiver.size());
  EXPECT_EQ("Null", vNoReceiver[0].Param("Interface"));
  EXPECT_EQ("192.168.1.5", vNoReceiver[0].Param("Address"));
  EXPECT_EQ(nullptr, m_map.CreatePacketsSender(&m_net.provider, L"wlan0", "10.0.0.2"));
  EXPECT_EQ(1, m_logger.Count("Missing listen address to create sender"));
  EXPECT_EQ(2, m_logger.Count("Missing default packets receiver"));

  // A listener for an address the provider does not have is refused.
  iPort = 0;
  EXPECT_FALSE(m_map.StartDatagramsListener(&m_net.provider, L"eth1", "10.0.0.9", iPort, nullptr));
  auto vMissing = m_logger.Find("Missing listen address");
  ASSERT_EQ(1u, vMissing.size());
  EXPECT_EQ("eth1", vMissing[0].Param("Interface"));
  EXPECT_EQ("10.0.0.9", vMissing[0].Param("Address"));
  EXPECT_EQ((Lines{"eth0|10.0.0.2|41000"}), m_net.provider.Open());
}

TEST_F(NetworkProvidersMapTest, FindOrAddPacketsReceiverStartsOneOnlyWhenNoneServesTheAddress) {
  Register({kEth0, kWlan0});
  EXPECT_TRUE(m_map.FindOrAddPacketsReceiver(&m_net.provider, nullptr, "10.0.0.2", nullptr));
  EXPECT_EQ(1, m_net.provider.Accepts());
  EXPECT_TRUE(m_map.FindOrAddPacketsReceiver(&m_net.provider, nullptr, "10.0.0.2", nullptr));
  EXPECT_EQ(1, m_net.provider.Accepts());
  EXPECT_FALSE(m_map.FindOrAddPacketsReceiver(&m_net.provider, nullptr, "10.0.0.9", nullptr));
  // With automatic listening on, every address counts as served.
  int iPort = 0;
  m_map.StartDatagramsListener(&m_net.provider, nullptr, nullptr, iPort, nullptr);
  const int iAccepts = m_net.provider.Accepts();
  EXPECT_TRUE(m_map.FindOrAddPacketsReceiver(&m_net.provider, nullptr, "10.0.0.9", nullptr));
  EXPECT_EQ(iAccepts, m_net.provider.Accepts());
}

TEST_F(NetworkProvidersMapTest, ClosingAProvidersReceiversTurnsAutomaticListeningOff) {
  Register({kEth0});
  int iPort = 0;
  m_map.StartDatagramsListener(&m_net.provider, nullptr, nullptr, iPort, nullptr);
  ASSERT_EQ(1u, m_net.provider.Open().size());
  m_map.DisconnectPacketsReceiver(&m_net.provider);
  EXPECT_TRUE(m_net.provider.Open().empty());
  Scan({kEth0, kWlan0});
  EXPECT_TRUE(m_net.provider.Open().empty());
  EXPECT_FALSE(m_map.FindOrAddPacketsReceiver(&m_net.provider, nullptr, "10.9.9.9", nullptr));
}

TEST_F(NetworkProvidersMapTest, PortLookupOfAnUnknownProviderIsZeroAndRegistersNothing) {
  m_net.list.SetScan({kEth0});
  EXPECT_EQ(0, PortOf("10.0.0.2"));
  EXPECT_EQ(0, PortOf(nullptr));
  EXPECT_FALSE(m_map.HasInterfaces());
  m_map.TestNetworkChanges();
  EXPECT_EQ(0, m_net.list.Scans());
  m_map.AddNetworkProvider(&m_net.provider);
  EXPECT_TRUE(m_map.HasInterfaces());
}

TEST_F(NetworkProvidersMapTest, ServerProvidersAreFoundInMapOrderAndEverythingIsDisconnected) {
  EXPECT_EQ(nullptr, m_map.FindServerProvider(0));
  Register({kEth0});
  EXPECT_EQ(nullptr, m_map.FindServerProvider(0));

  SScriptedProvider nets[2];
  INetworkConnectionsProvider* pLow = &nets[0].provider;
  INetworkConnectionsProvider* pHigh = &nets[1].provider;
  if (std::less<INetworkConnectionsProvider*>()(pHigh, pLow)) std::swap(pLow, pHigh);
  // Servers are counted objects that can be disconnected: fake listeners
  // stand in for them.
  CFakeListenersProvider servers;
  int iPort = 0;
  CStickyPtr<IPacketsReceiver> pFirst(
      servers.AcceptPackets(nullptr, "first", &iPort, false, nullptr));
  iPort = 0;
  CStickyPtr<IPacketsReceiver> pSecond(
      servers.AcceptPackets(nullptr, "second", &iPort, false, nullptr));
  iPort = 0;
  CStickyPtr<IPacketsReceiver> pThird(
      servers.AcceptPackets(nullptr, "third", &iPort, false, nullptr));
  m_map.SetConnectionsServer(pHigh, pFirst.Get());
  EXPECT_EQ(pHigh, m_map.FindServerProvider(0));
  m_map.SetConnectionsServer(pLow, pSecond.Get());
  EXPECT_EQ(pLow, m_map.FindServerProvider(0));
  EXPECT_EQ(pHigh, m_map.FindServerProvider(1));
  EXPECT_EQ(nullptr, m_map.FindServerProvider(2));
  // Replacing a server gives up the registry's hold of the previous one
  // without closing it: whoever replaced it owns it.
  m_map.SetConnectionsServer(pHigh, pThird.Get());
  EXPECT_EQ(3u, servers.Open().size());

  m_map.AddChangesListener(&m_net.provider, &m_listener);
  iPort = 0;
  m_map.StartDatagramsListener(&m_net.provider, nullptr, nullptr, iPort, nullptr);
  m_map.DisconnectEverything();
  EXPECT_EQ(2, m_logger.Count("Disconnecting main server"));
  EXPECT_EQ((Lines{"|first|41000"}), servers.Open());
  EXPECT_TRUE(m_net.provider.Open().empty());
  EXPECT_EQ(1, m_listener.m_iDisconnects.load());
  EXPECT_FALSE(m_map.HasInterfaces());
  EXPECT_EQ(nullptr, m_map.FindServerProvider(0));
  // Nobody hears of changes any more.
  Scan({kWlan0});
  EXPECT_TRUE(m_listener.Take().empty());
  pFirst->Disconnect();
  EXPECT_TRUE(servers.Open().empty());
}

TEST_F(NetworkProvidersMapTest, ChangesOfTwoProvidersInOneTestAreLoggedOnce) {
  SScriptedProvider other;
  Register({kEth0});
  other.list.SetScan({kWlan0});
  other.list.Update();
  m_map.AddNetworkProvider(&other.provider);
  m_net.list.SetScan({kPpp0});
  other.list.SetScan({kEth0});
  m_map.TestNetworkChanges();
  auto vDetected = m_logger.Find("Network changes detected");
  ASSERT_EQ(1u, vDetected.size());
  EXPECT_EQ(2, vDetected[0].iSeverity);
  EXPECT_TRUE(vDetected[0].vParameters.empty());
  m_map.TestNetworkChanges();
  EXPECT_EQ(1, m_logger.Count("Network changes detected"));
}

int QueuedTests(IScheduler* pScheduler) {
  char acQueue[4096];
  int iLength = pScheduler->PrintQueue(acQueue, sizeof acQueue);
  std::string sQueue(acQueue, static_cast<size_t>(iLength));
  int iCount = 0;
  for (size_t u = sQueue.find("Network Changes Test"); u != std::string::npos;
       u = sQueue.find("Network Changes Test", u + 1))
    ++iCount;
  return iCount;
}

TEST(NetworkProvidersMapSchedule, ChangeTestsRunEveryPeriodAndAnEarlyOneReplacesTheQueuedOne) {
  vrxtest::CManualSchedulerClock clock;
  CStickyPtr<IScheduler> pScheduler(new AutoDeleteThreadObjectImpl<CScheduler>(&clock));
  SScriptedProvider net;
  net.list.SetScan({kEth0});
  {
    CNetworkProvidersMap map(true);
    map.AddNetworkProvider(&net.provider);
    map.RescheduleChangesTest(pScheduler.Get(), CNetworkProvidersMap::kChangesTestPeriod);
    EXPECT_EQ(1, QueuedTests(pScheduler.Get()));
    // Asked for twice in a row: one test, at once.
    map.RescheduleChangesTest(pScheduler.Get(), 0);
    map.RescheduleChangesTest(pScheduler.Get(), 0);
    EXPECT_EQ(1, QueuedTests(pScheduler.Get()));
    pScheduler->Poll();
    EXPECT_EQ(1, net.list.Scans());
    // The next one a period after it.
    EXPECT_EQ(1, QueuedTests(pScheduler.Get()));
    clock.Advance(CNetworkProvidersMap::kChangesTestPeriod - 1);
    pScheduler->Poll();
    EXPECT_EQ(1, net.list.Scans());
    clock.Advance(1);
    pScheduler->Poll();
    EXPECT_EQ(2, net.list.Scans());
    EXPECT_EQ(1, QueuedTests(pScheduler.Get()));
  }
  // The registry took its job with it.
  EXPECT_EQ(0, QueuedTests(pScheduler.Get()));
  clock.Advance(10 * CNetworkProvidersMap::kChangesTestPeriod);
  pScheduler->Poll();
  EXPECT_EQ(2, net.list.Scans());
}

// A scheduler that takes every job off its queue at once, as one that is
// about to run it; the test runs it when it likes.
class CTakenOffScheduler : public CScheduler {
 public:
  bool Schedule(long long llDelay, const char* szName, IScheduledTask* pTask,
                PFN_SCHED_TIME_ARRIVED, PFN_SCHED_ABORT, void*, int) override {
    m_vTaken.push_back(pTask);
    return true;
  }
  int RemoveTask(IScheduledTask*, PFN_SCHED_TIME_ARRIVED) override { return 0; }
  std::vector<IScheduledTask*> m_vTaken;
};

TEST(NetworkProvidersMapSchedule, AJobTakenOffBeforeTheRegistryWentDoesNothingWhenItRuns) {
  auto* pTakenOff = new AutoDeleteThreadObjectImpl<CTakenOffScheduler>();
  CStickyPtr<IScheduler> pScheduler(pTakenOff);
  SScriptedProvider net;
  {
    CNetworkProvidersMap map(true);
    map.AddNetworkProvider(&net.provider);
    map.RescheduleChangesTest(pScheduler.Get(), 0);
    ASSERT_EQ(1u, pTakenOff->m_vTaken.size());
    bool bReschedule = false;
    pTakenOff->m_vTaken[0]->TimeArrived(pScheduler.Get(), nullptr, 0, bReschedule);
    EXPECT_EQ(1, net.list.Scans());
    ASSERT_EQ(2u, pTakenOff->m_vTaken.size());  // the next one
    EXPECT_FALSE(bReschedule);
  }
  bool bReschedule = false;
  pTakenOff->m_vTaken[1]->TimeArrived(pScheduler.Get(), nullptr, 0, bReschedule);
  EXPECT_EQ(1, net.list.Scans());
  EXPECT_EQ(2u, pTakenOff->m_vTaken.size());
}

TEST_F(NetworkProvidersMapTest, ListenersMayCallBackWhileNoLockOfTheRegistryIsHeld) {
  Register({kEth0, kWlan0});
  CAddressChangesRecorder second;
  Lines vReplayed;
  CAddressChangesRecorder replayer;
  std::function<void()> fnInside = [&] {
    // From another thread: a lock held by this one would stop it.
    OnOtherThread([&] {
      m_map.AddChangesListener(&m_net.provider, &second);
      m_map.HandleAllNetworkAddressesAsNew(&m_net.provider, &replayer);
      EXPECT_NE(0, PortOf("10.64.0.2"));
      m_map.TestNetworkChanges();
      m_map.SetConnectionsServer(&m_net.provider, nullptr);
      EXPECT_TRUE(m_map.HasInterfaces());
    });
    // And from this thread, as the automatic connection does.
    m_map.HandleAllNetworkAddressesAsNew(&m_net.provider, &replayer);
    m_map.RemoveChangesListener(&m_net.provider, &m_listener);
  };
  int iPort = 0;
  m_map.StartDatagramsListener(&m_net.provider, nullptr, nullptr, iPort, nullptr);
  m_map.AddChangesListener(&m_net.provider, &m_listener);
  ReactInside(m_listener, fnInside);
  Scan({kWlan0, kPpp0});
  // The list is whole before anybody is told: the lost address is out of it
  // already when the new one is told.
  EXPECT_EQ((Lines{"+ppp0 4 7 10.64.0.2"}), m_listener.Take());
  Lines vReplay = replayer.Take();
  EXPECT_EQ((Lines{"+wlan0 3 2 192.168.1.5", "+ppp0 4 7 10.64.0.2", "+wlan0 3 2 192.168.1.5",
                   "+ppp0 4 7 10.64.0.2"}),
            vReplay);
  EXPECT_EQ((Lines{"-eth0 2 1 10.0.0.2"}), second.Take());
  m_map.RemoveChangesListener(&m_net.provider, &second);
}

TEST_F(NetworkProvidersMapTest, ARescanFromInsideANotificationIsToldAfterItInOrder) {
  Register({kEth0});
  m_map.AddChangesListener(&m_net.provider, &m_listener);
  bool bRescanned = false;
  std::function<void()> fnInside = [&] {
    if (bRescanned) return;
    bRescanned = true;
    m_net.list.SetScan({kPpp0});
    m_map.TestNetworkChanges();
  };
  ReactInside(m_listener, fnInside);
  Scan({kEth0, kWlan0});
  EXPECT_EQ((Lines{"+wlan0 3 2 192.168.1.5", "+ppp0 4 7 10.64.0.2", "-eth0 2 1 10.0.0.2",
                   "-wlan0 3 2 192.168.1.5"}),
            m_listener.Take());
}

// A listener whose Disconnect calls into the registry from another thread:
// it is called when its provider's entry goes.
class CCountedCallingListener : public CAddressChangesRecorder {
 public:
  std::function<void()> m_fnOnDisconnect;
  void Disconnect() override {
    CAddressChangesRecorder::Disconnect();
    if (m_fnOnDisconnect) OnOtherThread(m_fnOnDisconnect);
  }
};

TEST_F(NetworkProvidersMapTest, EntriesGoWithNoLockOfTheRegistryHeld) {
  Register({kEth0});
  CCountedCallingListener listener;
  listener.m_fnOnDisconnect = [&] { m_map.AddNetworkProvider(&m_net.provider); };
  m_map.AddChangesListener(&m_net.provider, &listener);
  m_map.ReleaseNetworkProvider(&m_net.provider);
  EXPECT_EQ(1, listener.m_iDisconnects.load());
  // The listener registered the provider again, afresh.
  EXPECT_TRUE(m_map.HasInterfaces());
  m_map.AddChangesListener(&m_net.provider, &listener);
  listener.m_fnOnDisconnect = [&] { m_map.ReleaseNetworkProvider(&m_net.provider); };
  m_map.ReleaseNetworkEntities();
  EXPECT_EQ(2, listener.m_iDisconnects.load());
  EXPECT_FALSE(m_map.HasInterfaces());
}

}  // namespace
