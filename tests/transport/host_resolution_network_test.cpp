// The host-name resolver over real sockets on loopback, driven by the socket
// multiplexer: a real dnsmasq on 127.0.0.2 (its own port, hosts file and
// configuration) answers A and CNAME queries; a crafted name server on
// 127.0.0.3 sends broken and foreign replies before the real one; a NetBIOS
// responder on 127.0.0.1 answers the broadcast sent to the injected list;
// and a UDP sender finds its named target in the hosts file under the unit
// root. The name servers come from the resolver files under the unit root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "transport/UdpDatagrams.h"
#include "support/transport/datagram_test_support.h"
#include "support/transport/dns_test_support.h"
#include "support/transport/dnsmasq_support.h"
#include "support/transport/socket_test_support.h"

extern char** environ;

namespace {

using namespace vrxtest;

// The real provider on a multiplexer the test pumps, with the name servers
// of the resolver file under the unit root.
class HostResolutionOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    m_provider.SetSocketTrafficListener(&m_listener);
    m_sResolvConf = mu::UnitPath(std::string("/etc/resolv.conf"));
    m_sHosts = mu::UnitPath(std::string("/etc/hosts"));
    vrxtest::MakeParentFolders(m_sResolvConf);
    unlink(m_sHosts.c_str());
  }
  void TearDown() override {
    m_resolver.Assign(nullptr);
    unlink(m_sResolvConf.c_str());
    unlink(m_sHosts.c_str());
  }
  CHostAddressResolution* NewResolver(int iDnsPort, int iNetBiosPort = 137) {
    CHostAddressResolution* p = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
    m_resolver.Assign(p);
    p->SetProvider(&m_provider);
    p->SetServiceType(CHostAddressResolution::ServiceTcp);
    p->SetServerPorts(iDnsPort, iNetBiosPort);
    // The query socket listens on loopback only.
    p->SetLocalAddress("127.0.0.1");
    return p;
  }
  // Asks for the name and drives the multiplexer until the handler hears
  // of it or the resolver has a reason to give up on this round.
  std::string ResolveOverTheNetwork(CHostAddressResolution* pResolver, const char* szName,
                                    int* piState = nullptr) {
    // Kept by the fixture: a lookup left unanswered stays registered with it.
    m_dqHandlers.emplace_back();
    CRecordingResolutionHandler& handler = m_dqHandlers.back();
    in_addr address;
    EXPECT_FALSE(pResolver->Resolve(szName, 80, &address, &handler)) << szName;
    PumpUntil(m_listener, [&] {
      int iState = pResolver->GetState();
      return handler.Count() > 0 || (iState != CHostAddressResolution::StateQuerySent &&
                                     iState != CHostAddressResolution::StateExamining);
    });
    if (piState) *piState = pResolver->GetState();
    std::vector<std::string> vCalls = handler.Calls();
    EXPECT_LE(vCalls.size(), 1u) << szName;
    return vCalls.empty() ? std::string() : vCalls[0];
  }

  CSocketTrafficListener m_listener;
  CSocketConnectionsProvider m_provider;
  std::string m_sResolvConf;
  std::string m_sHosts;
  std::deque<CRecordingResolutionHandler> m_dqHandlers;  // outlive the resolver
  CStickyScope m_resolver;
};

TEST_F(HostResolutionOnLoopback, NamesResolveThroughARealDnsmasq) {
  const char* szDnsmasq = FindDnsmasq();
  if (!szDnsmasq) GTEST_SKIP() << "dnsmasq is not installed (scripts/install-deps.sh installs it)";
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("hosts"), "10.20.30.40 camera.test.lan\n"));
  CDnsmasq dnsmasq;
  std::string sLog;
  const int iPort = dnsmasq.StartOnFreePort(szDnsmasq, dir, "127.0.0.2", &sLog);
  ASSERT_GT(iPort, 0) << "dnsmasq did not start:\n" << sLog;
  ASSERT_TRUE(WriteFile(m_sResolvConf, "# the test's own server\nnameserver 127.0.0.2\n"));

  struct SCase {
    const char* szName;
    const char* szCall;  // "" when no address may come
    int iState;
  };
  const SCase aCases[] = {
      {"camera.test.lan", "10.20.30.40=10.20.30.40", CHostAddressResolution::StateAnswered},
      {"recorder.test.lan", "10.20.30.41=10.20.30.41", CHostAddressResolution::StateAnswered},
      // A CNAME record first, then the A record of its target.
      {"alias.test.lan", "10.20.30.40=10.20.30.40", CHostAddressResolution::StateAnswered},
      {"CAMERA.Test.Lan", "10.20.30.40=10.20.30.40", CHostAddressResolution::StateAnswered},
      // No such name: RCODE 3.
      {"unknown.test.lan", "", CHostAddressResolution::StateNotAnAnswer},
  };
  for (const SCase& c : aCases) {
    CHostAddressResolution* pResolver = NewResolver(iPort);
    int iState = -1;
    EXPECT_EQ(ResolveOverTheNetwork(pResolver, c.szName, &iState), c.szCall) << c.szName;
    EXPECT_EQ(iState, c.iState) << c.szName;
    in_addr address;
    EXPECT_EQ(pResolver->Resolve(c.szName, 80, &address, nullptr), *c.szCall != '\0') << c.szName;
  }

  // One resolver, two names in turn: the second starts over.
  CHostAddressResolution* pResolver = NewResolver(iPort);
  EXPECT_EQ(ResolveOverTheNetwork(pResolver, "camera.test.lan"), "10.20.30.40=10.20.30.40");
  EXPECT_EQ(ResolveOverTheNetwork(pResolver, "recorder.test.lan"), "10.20.30.41=10.20.30.41");
  // Every query socket was closed once its answer was in.
  EXPECT_EQ(m_listener.GetMap().GetHandlersCount(), 0);
}

// ---- A crafted name server --------------------------------------------------------------

TEST_F(HostResolutionOnLoopback, CraftedRepliesAreRefusedAndTheRealAnswerIsTaken) {
  CLoopbackUdp server("127.0.0.3");
  ASSERT_TRUE(server.IsBound());
  CLoopbackUdp otherPort("127.0.0.3");
  CLoopbackUdp otherHost("127.0.0.4", server.Port());
  ASSERT_TRUE(otherPort.IsBound());
  ASSERT_TRUE(otherHost.IsBound()) << "port " << server.Port() << " is taken on 127.0.0.4";
  ASSERT_TRUE(WriteFile(m_sResolvConf, "nameserver 127.0.0.3\n"));

  const std::string sName = "camera.test.lan";
  const char* szBad = "10.66.66.66";
  enum ESender { Server, OtherPort, OtherHost };
  struct SCase {
    const char* szWhat;
    ESender eSender;
    std::function<std::string(unsigned int, const std::string&)> fnReply;
  };
  auto Record = [&] { return DnsRecord(DnsPointer(12), 1, 1, AddressBytes(szBad)); };
  const SCase aCases[] = {
      {"wrong ID", Server,
       [&](unsigned int uId, const std::string&) { return DnsAnswer(uId ^ 0x8001, sName, szBad); }},
      {"wrong sender port", OtherPort,
       [&](unsigned int uId, const std::string&) { return DnsAnswer(uId, sName, szBad); }},
      {"wrong sender address", OtherHost,
       [&](unsigned int uId, const std::string&) { return DnsAnswer(uId, sName, szBad); }},
      {"truncated", Server,
       [&](unsigned int uId, const std::string&) {
         std::string s = DnsAnswer(uId, sName, szBad);
         return s.substr(0, s.size() - 1);
       }},
      {"pointer loop", Server,
       [&](unsigned int uId, const std::string& sQuestion) {
         unsigned int uAt = static_cast<unsigned int>(12 + sQuestion.size());
         return DnsHeader(uId, 0x8180, 1, 1) + sQuestion +
                DnsRecord(DnsPointer(uAt), 1, 1, AddressBytes(szBad));
       }},
      {"oversized label", Server,
       [&](unsigned int uId, const std::string& sQuestion) {
         return DnsHeader(uId, 0x8180, 1, 1) + sQuestion + "\x7f" + std::string(127, 'x') +
                std::string(1, '\0') + Be16(1) + Be16(1) + Be32(60) + Be16(4) +
                AddressBytes(szBad);
       }},
      {"QR bit clear", Server,
       [&](unsigned int uId, const std::string& sQuestion) {
         return DnsHeader(uId, 0x0180, 1, 1) + sQuestion + Record();
       }},
      {"RCODE 2", Server,
       [&](unsigned int uId, const std::string& sQuestion) {
         return DnsHeader(uId, 0x8182, 1, 1) + sQuestion + Record();
       }},
      {"wrong question", Server,
       [&](unsigned int uId, const std::string&) { return DnsAnswer(uId, "evil.test.lan", szBad); }},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    CHostAddressResolution* pResolver = NewResolver(server.Port());
    CRecordingResolutionHandler handler;
    in_addr address;
    ASSERT_FALSE(pResolver->Resolve(sName.c_str(), 80, &address, &handler));
    std::string sQuery;
    int iFrom = 0;
    ASSERT_TRUE(server.Receive(sQuery, iFrom));
    ASSERT_EQ(QueryQuestion(sQuery), DnsQuestion(sName));
    const unsigned int uId = QueryId(sQuery);

    // The crafted reply, then the server's real one; datagrams on loopback
    // arrive in the order they were sent.
    const std::string sReply = c.fnReply(uId, QueryQuestion(sQuery));
    CLoopbackUdp& rSender = c.eSender == Server ? server : c.eSender == OtherPort ? otherPort
                                                                               : otherHost;
    ASSERT_TRUE(rSender.SendTo("127.0.0.1", iFrom, sReply));
    ASSERT_TRUE(server.SendTo("127.0.0.1", iFrom, DnsAnswer(uId, sName, "10.20.30.40")));
    ASSERT_TRUE(PumpUntil(m_listener, [&] { return handler.Count() > 0; }));
    EXPECT_EQ(handler.Calls(), std::vector<std::string>{"10.20.30.40=10.20.30.40"});
  }
}

// ---- NetBIOS on loopback ---------------------------------------------------------------

TEST_F(HostResolutionOnLoopback, NetBiosQueriesGoOnlyToTheInjectedList) {
  CLoopbackUdp responder("127.0.0.1");
  ASSERT_TRUE(responder.IsBound());
  CHostAddressResolution* pResolver = NewResolver(53, responder.Port());
  CStringsVector vList;
  vList.push_back("127.0.0.1");
  pResolver->SetBroadcastAddresses(&vList);
  CRecordingResolutionHandler handler;
  in_addr address;
  ASSERT_FALSE(pResolver->Resolve("camera", 80, &address, &handler));
  std::string sQuery;
  int iFrom = 0;
  ASSERT_TRUE(responder.Receive(sQuery, iFrom));
  ASSERT_EQ(sQuery.size(), 272u);
  EXPECT_EQ(sQuery.substr(12, 34), NetBiosWireName("camera"));
  // Nothing else went out to the list.
  std::string sMore;
  EXPECT_FALSE(responder.Receive(sMore, iFrom, 0));

  ASSERT_TRUE(responder.SendTo("127.0.0.1", iFrom,
                               NetBiosAnswer(QueryId(sQuery), "camera", "192.168.7.7")));
  ASSERT_TRUE(PumpUntil(m_listener, [&] { return handler.Count() > 0; }));
  EXPECT_EQ(handler.Calls(), std::vector<std::string>{"192.168.7.7=192.168.7.7"});
}

// ---- A user of the resolver ------------------------------------------------------------

TEST_F(HostResolutionOnLoopback, AUdpSenderFindsItsNamedTargetInTheHostsFile) {
  CLoopbackUdp peer("127.0.0.1");
  ASSERT_TRUE(peer.IsBound());
  ASSERT_TRUE(WriteFile(m_sHosts, "127.0.0.1 peer-by-hosts\n"));
  IPacketsSender* pSender = m_provider.CreatePacketsSender();
  ASSERT_NE(pSender, nullptr);
  CStickyScope keep(pSender);
  EXPECT_TRUE(pSender->SetTarget("peer-by-hosts", true, false, peer.Port()));
  EXPECT_STREQ(pSender->GetPreciseRemoteAddress(), "127.0.0.1");
  ASSERT_EQ(pSender->Send("hello", 5, nullptr, nullptr), 5);
  std::string sData;
  int iFrom = 0;
  ASSERT_TRUE(peer.Receive(sData, iFrom));
  EXPECT_EQ(sData, "hello");
}

}  // namespace
