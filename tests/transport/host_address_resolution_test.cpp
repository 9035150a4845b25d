// The host-name resolver against a provider that records every query and
// lets the test hand answers in, under an injected clock: dotted names, the
// hosts file under the unit root, DNS queries to each name server, NetBIOS
// broadcasts, retries, stored answers and the answers that must be refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/PreciseTimer.h"
#include "core/UnitPaths.h"
#include "support/core/scoped_test_logger.h"
#include "support/test_tools.h"
#include "transport/NetworkInterfaces.h"
#include "support/transport/dns_test_support.h"
#include "support/transport/fake_provider.h"
#include "support/transport/socket_test_support.h"

namespace {

using namespace vrxtest;

// ---- A provider that records -------------------------------------------------------

struct SSentQuery {
  std::string sTarget;
  int iPort;
  bool bBroadcast;
  // Raw datagram bytes with the length taken from the send call, so zero bytes inside the wire
  // format survive and tests can cut out the identifier, header or question by offset.
  std::string sData;
};

// Shared by the provider, its receivers and their senders. The queries are kept here and not in
// the sender, so a test can read them however long the resolver holds on to the sender that
// carried them.
struct SFakeNetwork {
  std::vector<SSentQuery> vSent;
  int iShortBy = 0;  // each send reports this many bytes fewer
};

// Remembers the target given last and stamps it on each datagram sent afterwards. The network
// pointer is borrowed: the provider that holds the network has to outlive each sender.
class CFakeSender : public IPacketsSender {
 public:
  explicit CFakeSender(SFakeNetwork* pNetwork) : m_pNetwork(pNetwork) {}
  void Disconnect() override {}
  bool SetTarget(const char* szHost, bool /*bResolveNames*/, bool bBroadcast, int iPort) override {
    m_sTarget = szHost ? szHost : "";
    m_bBroadcast = bBroadcast;
    m_iPort = iPort;
    return true;
  }
  // Stores the whole datagram first and only then reports the possibly shortened count. With
  // iShortBy at 1, a 33-byte query is recorded as 33 bytes but reported as 32, so a test can still
  // read its identifier and answer it.
  int Send(const void* pData, int iLength, IDataTransportHandler*,
           ITrailingBuffersProvider*) override {
    m_pNetwork->vSent.push_back({m_sTarget, m_iPort, m_bBroadcast,
                                 std::string(static_cast<const char*>(pData),
                                             static_cast<size_t>(iLength))});
    return iLength - m_pNetwork->iShortBy;
  }
  // The pointer leads into m_sTarget, so it holds only until the next SetTarget or the end of this
  // sender.
  const char* GetPreciseRemoteAddress() override { return m_sTarget.c_str(); }
  int GetLocalPortNumber() override { return 40000; }
  bool IsReadyToSend() override { return true; }

 private:
  SFakeNetwork* m_pNetwork;
  std::string m_sTarget;
  bool m_bBroadcast = false;
  int m_iPort = 0;
};

// Stands in for the query socket but delivers nothing by itself: replies reach the resolver
// through the fixture's Answer, which names a receiver as their source. Disconnect only counts, so
// a closed receiver can still be named as a source, and this is how late replies are tested.
class CFakeReceiver : public IPacketsReceiver {
 public:
  explicit CFakeReceiver(SFakeNetwork* pNetwork) : m_pNetwork(pNetwork) {}
  void Disconnect() override { ++m_iDisconnects; }
  // No reference is taken here on behalf of the caller. The new sender writes to the same network
  // record as this receiver, so queries of all senders end up in one list in sending order.
  IPacketsSender* CreatePacketsSender() override {
    return new AutoDeleteThreadObjectImpl<CFakeSender>(m_pNetwork);
  }
  int GetPortNumber() override { return 40000; }
  std::string GetListenAddress() override { return ""; }
  std::wstring GetInterfaceName() override { return L""; }
  int m_iDisconnects = 0;

 private:
  SFakeNetwork* m_pNetwork;
};

// Records the receivers it is asked for and answers with its name servers.
class CResolverProvider : public vrxtest::CFakeProvider {
 public:
  // Gives back the reference AcceptPackets took on each receiver. Until then receivers stay
  // readable even after the resolver has let go of them, and since this body runs before the
  // members are destroyed, m_network still exists while they go.
  ~CResolverProvider() override {
    for (CFakeReceiver* p : m_vReceivers) p->Release();
  }
  IPacketsReceiver* AcceptPackets(const wchar_t* wszInterfaceName, const char* szLocalAddress,
                                  int* piPort, bool bMulticast, IPacketParser*) override {
    m_vAccepts.push_back(Narrow(wszInterfaceName ? wszInterfaceName : L"") + "|" +
                         (szLocalAddress ? szLocalAddress : "") + "|" +
                         std::to_string(piPort ? *piPort : -1) + "|" +
                         (bMulticast ? "multicast" : "unicast"));
    if (m_bFailAccept) return nullptr;
    CFakeReceiver* pReceiver = new AutoDeleteThreadObjectImpl<CFakeReceiver>(&m_network);
    // This reference belongs to m_vReceivers and is released in the destructor; none is added for
    // the caller.
    pReceiver->AddRef();
    m_vReceivers.push_back(pReceiver);
    if (piPort) *piPort = 40000;
    return pReceiver;
  }
  void GetDNSAddresses(const wchar_t* wszInterfaceName, const char*,
                       CStringsVector& vServers) override {
    m_vDnsInterfaces.push_back(Narrow(wszInterfaceName ? wszInterfaceName : L""));
    // Appends to the caller's list and leaves what is already in it. Since m_vServers is read at
    // each call, a test can change the servers between two Resolve calls.
    vServers.insert(vServers.end(), m_vServers.begin(), m_vServers.end());
  }

  // The socket opened last, or null if none was opened. After a Disconnect and a new query this is
  // the second receiver, so a test that wants the closed one must have kept its pointer.
  IPacketsReceiver* LastReceiver() { return m_vReceivers.empty() ? nullptr : m_vReceivers.back(); }
  // Swapping empties the record, so each call returns only what was sent since the one before. An
  // empty result therefore proves that the calls in between sent nothing.
  std::vector<SSentQuery> TakeSent() {
    std::vector<SSentQuery> v;
    v.swap(m_network.vSent);
    return v;
  }

  // Receivers and senders keep the address of this member, so the provider must stay in place
  // while any of them lives.
  SFakeNetwork m_network;
  std::vector<std::string> m_vServers;
  bool m_bFailAccept = false;
  std::vector<std::string> m_vAccepts;
  std::vector<std::string> m_vDnsInterfaces;
  std::vector<CFakeReceiver*> m_vReceivers;  // one reference each
};

// ---- The injected clock ----------------------------------------------------------------

std::atomic<long long> g_llNow{1000000000LL};
// A plain function, because the clock source is set as a function pointer. Time stands still
// unless a test moves it, so several Resolve calls in a row happen at the same instant.
long long FakeClock() { return g_llNow.load(); }
// The clock counts nanoseconds. Steps of 2.9 and 0.1 seconds add 2,900,000,000 and 100,000,000,
// together exactly 3 seconds, which lets a test land on the retry limit itself.
void AdvanceSeconds(double dSeconds) {
  g_llNow += static_cast<long long>(dSeconds * 1e9);
}

// Each test gets a stopped clock, no hosts file and a provider with two name servers, which is why
// a dotted name normally produces two queries. Tests call Resolve, read the queries with TakeSent,
// and play the network's part with Answer.
class HostResolution : public ::testing::Test {
 protected:
  // The clock is replaced before any resolver exists, so no resolver ever sees real time. The old
  // source is kept for TearDown, because it is global and other tests use it too.
  void SetUp() override {
    m_pfnPrevious = CPreciseTimer::SetRawClockSource(FakeClock);
    m_sHostsPath = mu::UnitPath(std::string("/etc/hosts"));
    vrxtest::MakeParentFolders(m_sHostsPath);
    // A file left behind by an earlier run could answer a name that a test expects to be queried.
    unlink(m_sHostsPath.c_str());
    m_provider.m_vServers = {"10.0.0.53", "10.0.0.54"};
  }
  // The resolver goes first, while the fake clock and the provider it points to are still in
  // place; only then is the previous clock restored.
  void TearDown() override {
    m_resolver.Assign(nullptr);
    unlink(m_sHostsPath.c_str());
    CPreciseTimer::SetRawClockSource(m_pfnPrevious);
  }

  // Assigning the new resolver drops the fixture's hold on the one before, so a pointer from an
  // earlier call must not be used again. Tests that loop over cases call this each time to start
  // without a pending name, stored answer or running retry interval.
  CHostAddressResolution* NewResolver() {
    CHostAddressResolution* p = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
    m_resolver.Assign(p);
    p->SetProvider(&m_provider);
    return p;
  }
  // Hands a datagram to the resolver as its query socket would.
  void Answer(CHostAddressResolution* pResolver, const std::string& sFrom, int iPort,
              const std::string& sData, IPacketsReceiver* pReceiver = nullptr) {
    // Without an explicit receiver the datagram seems to come from the socket opened last, even if
    // that one has been disconnected. The length comes from the string, so zero bytes are passed
    // on and empty text becomes an empty datagram.
    pResolver->ProcessPacket(pReceiver ? pReceiver : m_provider.LastReceiver(), &m_provider,
                             sFrom.c_str(), iPort, sData.data(), static_cast<int>(sData.size()),
                             nullptr);
  }

  CPreciseTimer::PFNRawClock m_pfnPrevious = nullptr;
  std::string m_sHostsPath;
  CResolverProvider m_provider;
  CStickyScope m_resolver;  // after the provider: released first
};

// ---- Names that need no query --------------------------------------------------------------

TEST_F(HostResolution, DottedTextIsAnAddressAtOnce) {
  CHostAddressResolution* pResolver = NewResolver();
  CRecordingResolutionHandler handler;
  struct SCase {
    const char* szName;
    const char* szAddress;
  };
  for (const SCase& c : {SCase{"10.0.0.1", "10.0.0.1"}, SCase{"10.1", "10.0.0.1"},
                         SCase{"0x7f.1", "127.0.0.1"}}) {
    in_addr address;
    ASSERT_TRUE(pResolver->Resolve(c.szName, 80, &address, &handler)) << c.szName;
    EXPECT_EQ(Dotted(address), c.szAddress) << c.szName;
    // The text form is what the caller wrote, not the normalized address: "0x7f.1" stays "0x7f.1"
    // although the binary result is 127.0.0.1.
    EXPECT_EQ(pResolver->GetResolvedAddressText(), c.szName);
  }
  // An answer known at once opens no socket and is given only through the return value and the out
  // parameter. The handler is for later answers, so calling it here as well would report the same
  // result twice.
  EXPECT_TRUE(m_provider.m_vAccepts.empty());
  EXPECT_EQ(handler.Count(), 0u);

  // All ones is no address: it is asked of the name servers as a name.
  in_addr address;
  EXPECT_FALSE(pResolver->Resolve("255.255.255.255", 80, &address, nullptr));
  std::vector<SSentQuery> vSent = m_provider.TakeSent();
  ASSERT_EQ(vSent.size(), 2u);
  EXPECT_EQ(QueryQuestion(vSent[0].sData), DnsQuestion("255.255.255.255"));
}

TEST(HostsFile, TheFirstLineThatNamesTheHostGivesItsAddress) {
  // Mixes the separators and endings a parser has to cope with: tabs, runs of spaces, an indented
  // line, CRLF, comments with and without a space before the "#", an IPv6 line, and a last line
  // that ends with the buffer.
  const std::string sHosts =
      "# The unit's hosts\n"
      "127.0.0.1\tlocalhost\n"
      "::1     localhost ip6-localhost ip6-loopback\n"
      "10.0.0.5 alpha beta\n"
      "10.0.0.6 beta gamma#comment\n"
      "10.0.0.7  delta#\n"
      "10.0.0.8\t\t42camera  # a name starting with digits\n"
      "10.0.0.9 Upper\r\n"
      "  10.0.0.10 indented\r\n"
      "#10.0.0.11 commented\n"
      "10.1 short\n"
      "999.0.0.1 broken\n"
      "10.0.0.12 broken last";
  struct SCase {
    const char* szName;
    const char* szAddress;  // null: not found
  };
  const SCase aCases[] = {
      {"localhost", "127.0.0.1"},
      {"beta", "10.0.0.5"},    // second name, first line wins
      {"gamma", nullptr},      // "#" right after it: never compared
      {"delta", nullptr},
      {"camera", "10.0.0.8"},  // the token starts after the digits
      {"42camera", nullptr},
      {"Upper", "10.0.0.9"},
      {"upper", nullptr},      // case-sensitive
      {"indented", "10.0.0.10"},
      {"commented", nullptr},
      {"short", "10.1"},
      {"broken", "10.0.0.12"},  // a line without an IPv4 address does not count
      {"last", "10.0.0.12"},    // at the end of the file without a line end
      {"ip6-localhost", nullptr},
      {"alp", nullptr},
  };
  for (const SCase& c : aCases) {
    // The marker text shows that a failed lookup leaves the output untouched; an empty string
    // could not tell that apart from a cleared one.
    std::string sAddress = "unchanged";
    bool bFound = CHostAddressResolution::FindHostInHostsText(sHosts.data(), sHosts.size(),
                                                              c.szName, sAddress);
    EXPECT_EQ(bFound, c.szAddress != nullptr) << c.szName;
    EXPECT_EQ(sAddress, c.szAddress ? c.szAddress : "unchanged") << c.szName;
  }
}

TEST_F(HostResolution, TheHostsFileUnderTheUnitRootIsReadAtEveryCall) {
  ASSERT_TRUE(WriteFile(m_sHostsPath, "10.0.0.5 alpha beta\n"));
  std::wstring wsPath;
  // The path is reported as the plain system path, while the file itself was written under the
  // unit root. The root is therefore applied when the file is read, and a caller must not expect
  // it in this text.
  ASSERT_TRUE(CHostAddressResolution::GetHostsFilePath(wsPath));
  EXPECT_EQ(wsPath, L"/etc/hosts");

  CHostAddressResolution* pResolver = NewResolver();
  CRecordingResolutionHandler handler;
  in_addr address;
  ASSERT_TRUE(pResolver->Resolve("beta", 80, &address, &handler));
  EXPECT_EQ(Dotted(address), "10.0.0.5");
  EXPECT_EQ(pResolver->GetResolvedAddressText(), "10.0.0.5");
  ASSERT_TRUE(WriteFile(m_sHostsPath, "10.0.0.6 beta\n"));
  // The clock has not moved since the first call, so the new address can only come from reading
  // the file again: a name found there is neither stored nor held back by the retry interval.
  ASSERT_TRUE(pResolver->Resolve("beta", 80, &address, &handler));
  EXPECT_EQ(Dotted(address), "10.0.0.6");
  EXPECT_TRUE(m_provider.m_vAccepts.empty());
  // A hit in the file leaves no pending name behind, so no later datagram can be taken as an
  // answer to it.
  EXPECT_TRUE(pResolver->GetPendingName().empty());

  // Gone from the file: asked by broadcast like any name without a dot.
  ASSERT_TRUE(WriteFile(m_sHostsPath, "# nothing\n"));
  EXPECT_FALSE(pResolver->Resolve("beta", 80, &address, &handler));
  EXPECT_EQ(m_provider.TakeSent().size(), 1u);
  EXPECT_EQ(handler.Count(), 0u);
  // The handler leaves scope: its registration ends first.
  pResolver->Disconnect();
}

// The resolver holds one pending name with its handler and answer. A lookup served from the hosts
// file has to pass by that state, both while the query is open and after it was answered.
TEST_F(HostResolution, AHostsFileAnswerLeavesThePendingAnswerAlone) {
  ASSERT_TRUE(WriteFile(m_sHostsPath, "10.0.0.5 alpha\n"));
  CHostAddressResolution* pResolver = NewResolver();
  CRecordingResolutionHandler handler;
  in_addr address;
  ASSERT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, &handler));
  std::vector<SSentQuery> vSent = m_provider.TakeSent();
  ASSERT_EQ(vSent.size(), 2u);

  // A name from the file meanwhile: known at once, and the handler given
  // with it hears nothing later.
  CRecordingResolutionHandler otherHandler;
  ASSERT_TRUE(pResolver->Resolve("alpha", 80, &address, &otherHandler));
  EXPECT_EQ(Dotted(address), "10.0.0.5");
  // If the file hit had replaced the pending name, the reply below would no longer match and the
  // first caller would wait for nothing.
  EXPECT_EQ(pResolver->GetPendingName(), "camera.test.lan");

  Answer(pResolver, "10.0.0.53", 53, DnsAnswer(QueryId(vSent[0].sData), "camera.test.lan",
                                                 "10.20.30.40"));
  EXPECT_EQ(pResolver->GetState(), CHostAddressResolution::StateAnswered);
  EXPECT_EQ(otherHandler.Count(), 0u);
  ASSERT_TRUE(pResolver->Resolve("alpha", 80, &address, nullptr));
  ASSERT_TRUE(pResolver->Resolve("camera.test.lan", 80, &address, nullptr));
  EXPECT_EQ(Dotted(address), "10.20.30.40");
}

// ---- DNS ---------------------------------------------------------------------------------------

TEST_F(HostResolution, EveryNameServerIsAskedAndTheFirstAnswerWins) {
  CHostAddressResolution* pResolver = NewResolver();
  pResolver->SetInterfaceName(L"eth0");
  pResolver->SetLocalAddress("10.0.0.5");
  CRecordingResolutionHandler handler;
  in_addr address;
  // Zeroed so that the check after the call can show that an unfinished lookup writes nothing to
  // the out parameter.
  address.s_addr = 0;
  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, &handler));
  EXPECT_EQ(address.s_addr, 0u);
  EXPECT_EQ(pResolver->GetState(), CHostAddressResolution::StateQuerySent);
  EXPECT_EQ(m_provider.m_vDnsInterfaces, std::vector<std::string>{"eth0"});
  // One query socket on the chosen interface and address, any port.
  EXPECT_EQ(m_provider.m_vAccepts, std::vector<std::string>{"eth0|10.0.0.5|0|unicast"});

  std::vector<SSentQuery> vSent = m_provider.TakeSent();
  ASSERT_EQ(vSent.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(vSent[i].sTarget, m_provider.m_vServers[i]);
    EXPECT_EQ(vSent[i].iPort, 53);
    EXPECT_FALSE(vSent[i].bBroadcast);
    // The first two bytes are the identifier, which differs per query, so both sides drop them.
    // The rest is fixed: flags 0x0100 ask for recursion, followed by one question and no answer
    // records.
    EXPECT_EQ(vSent[i].sData.substr(2), DnsHeader(0, 0x0100, 1, 0).substr(2) +
                                           DnsQuestion("camera.test.lan"));
  }

  // The second server answers first; the first server's answer then finds
  // the query closed.
  Answer(pResolver, "10.0.0.54", 53,
         DnsAnswer(QueryId(vSent[1].sData), "camera.test.lan", "10.20.30.40"));
  EXPECT_EQ(pResolver->GetState(), CHostAddressResolution::StateAnswered);
  EXPECT_EQ(handler.Calls(), std::vector<std::string>{"10.20.30.40=10.20.30.40"});
  // The query socket is closed as soon as an answer is taken. The count can be read after that
  // because the provider still holds its own reference to the receiver.
  EXPECT_EQ(static_cast<CFakeReceiver*>(m_provider.LastReceiver())->m_iDisconnects, 1);
  Answer(pResolver, "10.0.0.53", 53,
         DnsAnswer(QueryId(vSent[0].sData), "camera.test.lan", "10.66.66.66"));
  // The late reply carries a different address, so if it were taken, the stored result checked
  // below would read 10.66.66.66.
  EXPECT_EQ(pResolver->GetState(), CHostAddressResolution::StateAnswered);
  EXPECT_EQ(handler.Count(), 1u);

  // The answer is kept for this name, hours later too, without a query.
  AdvanceSeconds(5 * 3600);
  // 18,000 seconds later the same name still returns true at once. The handler passed here is not
  // called, since the result is already in the caller's hands, so its count stays at 1.
  ASSERT_TRUE(pResolver->Resolve("camera.test.lan", 80, &address, &handler));
  EXPECT_EQ(Dotted(address), "10.20.30.40");
  EXPECT_EQ(pResolver->GetResolvedAddressText(), "10.20.30.40");
  EXPECT_TRUE(m_provider.TakeSent().empty());
  EXPECT_EQ(handler.Count(), 1u);
}

TEST_F(HostResolution, EachQueryCarriesItsOwnIdentifier) {
  CHostAddressResolution* pResolver = NewResolver();
  m_provider.m_vServers.clear();
  // Eight servers give eight identifiers from one Resolve call, enough to tell random values from
  // one shared value.
  for (int i = 1; i <= 8; ++i) m_provider.m_vServers.push_back("10.0.0." + std::to_string(i));
  in_addr address;
  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, nullptr));
  std::vector<SSentQuery> vSent = m_provider.TakeSent();
  ASSERT_EQ(vSent.size(), 8u);
  std::vector<unsigned int> vIds;
  for (const SSentQuery& r : vSent) vIds.push_back(QueryId(r.sData));
  // After sorting, the first and last value are equal only if all eight are. The first may be
  // anything and the other seven must match it, 7 times 16 bits, which gives the 112 below. Two
  // equal identifiers among the eight are allowed.
  std::sort(vIds.begin(), vIds.end());
  // Eight random 16-bit values are all alike with a chance of 2^-112.
  EXPECT_NE(vIds.front(), vIds.back());

  // A server answers with another server's identifier: not its query.
  Answer(pResolver, "10.0.0.1", 53,
         DnsAnswer(QueryId(vSent[1].sData), "camera.test.lan", "10.66.66.66"));
  // Two random identifiers can coincide. The reply would then be a proper answer to the first
  // server's query, so the state is only checked when they differ.
  if (QueryId(vSent[1].sData) != QueryId(vSent[0].sData)) {
    EXPECT_EQ(pResolver->GetState(), CHostAddressResolution::StateQuerySent);
  }
}

// Callers may repeat Resolve as often as they like while waiting. The repeat limit keeps that from
// flooding the servers, and a new round must not invalidate the one before.
TEST_F(HostResolution, TheSameNameIsAskedAgainOnlyAfterThreeSeconds) {
  CHostAddressResolution* pResolver = NewResolver();
  CRecordingResolutionHandler handler;
  in_addr address;
  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, &handler));
  std::vector<SSentQuery> vFirst = m_provider.TakeSent();
  ASSERT_EQ(vFirst.size(), 2u);

  AdvanceSeconds(2.9);
  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, &handler));
  EXPECT_TRUE(m_provider.TakeSent().empty());
  // The argument is in microseconds: 3000000 is the 3-second interval, of which 2.9 seconds have
  // passed.
  EXPECT_FALSE(pResolver->HasTimePassedSinceQuery(3000000));

  // Reaches exactly 3 seconds after the first query. The limit is inclusive: the name is asked
  // again at 3.0 seconds, not only after it.
  AdvanceSeconds(0.1);
  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, &handler));
  std::vector<SSentQuery> vSecond = m_provider.TakeSent();
  ASSERT_EQ(vSecond.size(), 2u);
  EXPECT_EQ(m_provider.m_vAccepts.size(), 1u);  // the query socket stayed open

  // A late answer to the first round still belongs to this name.
  Answer(pResolver, "10.0.0.53", 53,
         DnsAnswer(QueryId(vFirst[0].sData), "camera.test.lan", "10.20.30.40"));
  EXPECT_EQ(handler.Calls(), std::vector<std::string>{"10.20.30.40=10.20.30.40"});
}

TEST_F(HostResolution, AHandlerIsCalledOnceAndOnlyWhenItIsStillTheLatest) {
  CHostAddressResolution* pResolver = NewResolver();
  // Each Resolve call replaces the registered handler, even when it sends nothing. The clock
  // stands still here, so the three calls share the one round of queries in vSent, and only the
  // handler of the last call may hear the answer.
  CRecordingResolutionHandler first, second;
  in_addr address;
  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, &first));
  std::vector<SSentQuery> vSent = m_provider.TakeSent();
  // The next call names no handler: the earlier one is forgotten.
  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, nullptr));
  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, &second));
  Answer(pResolver, "10.0.0.53", 53,
         DnsAnswer(QueryId(vSent[0].sData), "camera.test.lan", "10.20.30.40"));
  EXPECT_EQ(first.Count(), 0u);
  EXPECT_EQ(second.Count(), 1u);
  Answer(pResolver, "10.0.0.53", 53,
         DnsAnswer(QueryId(vSent[0].sData), "camera.test.lan", "10.20.30.40"));
  // The same valid reply arrived twice. The first closed the query and used up the registration,
  // so the second must not call the handler again.
  EXPECT_EQ(second.Count(), 1u);
}

// A handler counted like a real owner (a connection is its own resolver's
// handler); what happens to it is written to a log that outlives it.
struct SHandlerLog {
  std::vector<std::string> vCalls;
  bool bFreed = false;
};
// Writes to a log outside itself because the tests look at it after the handler has been
// destroyed. The log must therefore be declared so that it outlives the handler.
class CCountedHandler : public IAddressResolutionHandler {
 public:
  explicit CCountedHandler(SHandlerLog* pLog) : m_pLog(pLog) {}
  ~CCountedHandler() override { m_pLog->bFreed = true; }
  void HandleAddressResolved(const char* szAddress, const in_addr*) override {
    // A null address is logged as its own text, so it cannot be mistaken for a call with an empty
    // one.
    m_pLog->vCalls.push_back(szAddress ? szAddress : "(null)");
  }

 private:
  SHandlerLog* m_pLog;
};

TEST_F(HostResolution, AWaitingHandlerIsHeldUntilItsAnswerIsHandedOver) {
  CHostAddressResolution* pResolver = NewResolver();
  in_addr address;
  // Registered for a query; the owner then drops its only reference, as a
  // connection's owner does while the answer is on its way.
  SHandlerLog log;
  IAddressResolutionHandler* pHandler = new AutoDeleteThreadObjectImpl<CCountedHandler>(&log);
  // The reference count runs 1 here, 2 while Resolve holds the handler, 1 after the owner's
  // Release, and 0 once the answer has been handed over. After that Release the resolver alone
  // keeps the handler alive, so pHandler must not be touched again.
  pHandler->AddRef();
  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, pHandler));
  std::vector<SSentQuery> vSent = m_provider.TakeSent();
  ASSERT_EQ(vSent.size(), 2u);
  pHandler->Release();
  EXPECT_FALSE(log.bFreed);
  Answer(pResolver, "10.0.0.53", 53,
         DnsAnswer(QueryId(vSent[0].sData), "camera.test.lan", "10.20.30.40"));
  EXPECT_EQ(log.vCalls, std::vector<std::string>{"10.20.30.40"});
  // The resolver lets go right after the call and not at its own end; otherwise a handler that
  // owns its resolver would keep both alive.
  EXPECT_TRUE(log.bFreed);
}

TEST_F(HostResolution, AHandlerIsLetGoWhenNoAnswerCanReachItAnyMore) {
  ASSERT_TRUE(WriteFile(m_sHostsPath, "10.0.0.5 alpha\n"));
  // What follows the registering call (nothing: the call itself lets go).
  enum EThen { Nothing, Disconnect, CallWithoutHandler, ResolverEnds };
  struct SCase {
    const char* szWhat;
    const char* szName;
    bool bServers;
    EThen eThen;
  };
  const SCase aCases[] = {
      {"Disconnect", "camera.test.lan", true, Disconnect},
      {"a call without a handler", "camera.test.lan", true, CallWithoutHandler},
      {"the resolver's end", "camera.test.lan", true, ResolverEnds},
      {"no name server, no query", "camera.test.lan", false, Nothing},
      {"known at once", "alpha", true, Nothing},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    m_provider.m_vServers = c.bServers ? std::vector<std::string>{"10.0.0.53"}
                                       : std::vector<std::string>{};
    CHostAddressResolution* pResolver = NewResolver();
    SHandlerLog log;
    IAddressResolutionHandler* pHandler = new AutoDeleteThreadObjectImpl<CCountedHandler>(&log);
    // The test's own reference. It keeps the handler alive through the steps below, so that its
    // release at the end shows whether the resolver still holds another one.
    CStickyScope keep(pHandler);
    in_addr address;
    // The result is left unchecked because it differs by case: "alpha" is known from the file at
    // once, while the other names return false.
    pResolver->Resolve(c.szName, 80, &address, pHandler);
    m_provider.TakeSent();
    if (c.eThen == Disconnect) pResolver->Disconnect();
    if (c.eThen == CallWithoutHandler) pResolver->Resolve(c.szName, 80, &address, nullptr);
    // The resolver is gone after this, so pResolver dangles for the rest of the round; the next
    // round gets a new one from NewResolver.
    if (c.eThen == ResolverEnds) m_resolver.Assign(nullptr);
    // Drops what should be the last reference. If the resolver had kept one in any of the cases,
    // the destructor would not run and bFreed would stay false.
    keep.Assign(nullptr);
    EXPECT_TRUE(log.bFreed);
    EXPECT_TRUE(log.vCalls.empty());
  }
}

// The stored answer belongs to one name. Asking for another name must discard it at once, even
// when no query for the new name can be sent.
TEST_F(HostResolution, ANewNameStartsOverAndNeverGetsTheOldAnswer) {
  CHostAddressResolution* pResolver = NewResolver();
  in_addr address;
  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, nullptr));
  std::vector<SSentQuery> vOld = m_provider.TakeSent();
  Answer(pResolver, "10.0.0.53", 53,
         DnsAnswer(QueryId(vOld[0].sData), "camera.test.lan", "10.20.30.40"));
  ASSERT_EQ(pResolver->GetState(), CHostAddressResolution::StateAnswered);

  // Without a provider no query can go out; the old answer must not serve
  // the new name on the next call.
  pResolver->SetProvider(nullptr);
  EXPECT_FALSE(pResolver->Resolve("recorder.test.lan", 80, &address, nullptr));
  // The first call changes the pending name and the second finds it already set. A leftover
  // answered state would make this second call return true with the address of camera.test.lan.
  EXPECT_FALSE(pResolver->Resolve("recorder.test.lan", 80, &address, nullptr));
  EXPECT_EQ(pResolver->GetPendingName(), "recorder.test.lan");

  pResolver->SetProvider(&m_provider);
  // A full interval passes before the next attempt, so the retry does not depend on whether the
  // attempt without a provider already started the wait.
  AdvanceSeconds(3);
  EXPECT_FALSE(pResolver->Resolve("recorder.test.lan", 80, &address, nullptr));
  std::vector<SSentQuery> vNew = m_provider.TakeSent();
  ASSERT_EQ(vNew.size(), 2u);
  // A late answer to the old name's query is not one of this name's.
  Answer(pResolver, "10.0.0.53", 53, DnsAnswer(QueryId(vOld[0].sData), "recorder.test.lan",
                                               "10.66.66.66"),
         m_provider.LastReceiver());
  // The crafted reply has the right name, server and socket, and only its identifier is old. If
  // the random identifiers happen to be equal it is a valid answer, so the check is skipped.
  if (QueryId(vOld[0].sData) != QueryId(vNew[0].sData)) {
    EXPECT_EQ(pResolver->GetState(), CHostAddressResolution::StateQuerySent);
  }
  Answer(pResolver, "10.0.0.53", 53,
         DnsAnswer(QueryId(vNew[0].sData), "recorder.test.lan", "10.20.30.41"));
  ASSERT_TRUE(pResolver->Resolve("recorder.test.lan", 80, &address, nullptr));
  EXPECT_EQ(Dotted(address), "10.20.30.41");
}

TEST_F(HostResolution, NamesThatBreakTheDnsLimitsAreNeverSent) {
  CScopedTestLogger logger;
  CHostAddressResolution* pResolver = NewResolver();
  // One name per limit: a label of 64 bytes where 63 is the maximum, an empty label in the middle,
  // an empty label at the start, and four 63-byte labels. Each of these four is allowed, but with
  // length bytes and the final zero the name takes 4 * 64 + 1 = 257 bytes, over the 255 a name may
  // have.
  const std::string aNames[] = {std::string(64, 'a') + ".lan", "a..lan", ".lan",
                                std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                    std::string(63, 'c') + "." + std::string(63, 'd')};
  for (const std::string& sName : aNames) {
    in_addr address;
    EXPECT_FALSE(pResolver->Resolve(sName.c_str(), 80, &address, nullptr)) << sName;
    AdvanceSeconds(3);
    EXPECT_FALSE(pResolver->Resolve(sName.c_str(), 80, &address, nullptr)) << sName;
    // Two calls 3 seconds apart log a single warning, so a caller that keeps polling a bad name
    // does not fill the log.
    EXPECT_EQ(logger.Count(IBaseLogger::Warning, "Host name is not valid for a DNS query: " + sName),
              1)
        << sName;
  }
  EXPECT_TRUE(m_provider.TakeSent().empty());
  // The name is checked before a socket is requested, so a refused name costs no network resource.
  EXPECT_TRUE(m_provider.m_vAccepts.empty());
}

// Removes one thing after another that a query needs, then puts everything back. A failed attempt
// must not block the name for good: one interval later the same call has to start from the top
// again.
TEST_F(HostResolution, WithoutProviderServersOrSocketNothingIsSentAndItIsTriedAgain) {
  CHostAddressResolution* pResolver = NewResolver();
  in_addr address;
  pResolver->SetProvider(nullptr);
  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, nullptr));

  pResolver->SetProvider(&m_provider);
  m_provider.m_vServers.clear();
  AdvanceSeconds(3);
  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, nullptr));
  // The server list is looked at before the socket is opened: with nobody to ask, none is
  // requested.
  EXPECT_TRUE(m_provider.m_vAccepts.empty());

  // A server that is not IPv4 text (an IPv6 line reads as empty) is skipped.
  m_provider.m_vServers = {"", "fe80::1"};
  AdvanceSeconds(3);
  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, nullptr));
  EXPECT_TRUE(m_provider.TakeSent().empty());

  m_provider.m_vServers = {"10.0.0.53"};
  m_provider.m_bFailAccept = true;
  AdvanceSeconds(3);
  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, nullptr));
  // This one request is the refused one, which the fake notes before it fails. It also shows that
  // the list without a usable IPv4 server had not opened a socket either.
  EXPECT_EQ(m_provider.m_vAccepts.size(), 1u);
  EXPECT_TRUE(m_provider.TakeSent().empty());

  m_provider.m_bFailAccept = false;
  AdvanceSeconds(3);
  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, nullptr));
  EXPECT_EQ(m_provider.TakeSent().size(), 1u);
  EXPECT_EQ(pResolver->GetState(), CHostAddressResolution::StateQuerySent);
}

TEST_F(HostResolution, AShortSendIsRememberedAndAnAnswerStillCounts) {
  CHostAddressResolution* pResolver = NewResolver();
  m_provider.m_network.iShortBy = 1;
  in_addr address;
  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, nullptr));
  // Each send reported one byte less than it was given. The state records this, but the query
  // stays open, because a complete datagram may still have reached a server.
  EXPECT_EQ(pResolver->GetState(), CHostAddressResolution::StateSendIncomplete);
  std::vector<SSentQuery> vSent = m_provider.TakeSent();
  // Answers from the second server with the identifier of the second query, so a short send must
  // not have kept that identifier from being remembered.
  Answer(pResolver, "10.0.0.54", 53,
         DnsAnswer(QueryId(vSent[1].sData), "camera.test.lan", "10.20.30.40"));
  EXPECT_EQ(pResolver->GetState(), CHostAddressResolution::StateAnswered);
}

TEST_F(HostResolution, DisconnectClosesTheQueryAndTheNameIsAskedAgainLater) {
  CHostAddressResolution* pResolver = NewResolver();
  in_addr address;
  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, nullptr));
  std::vector<SSentQuery> vSent = m_provider.TakeSent();
  // Kept because LastReceiver will return a newer socket after the next query. The provider's
  // reference keeps this one valid after the resolver has dropped it.
  CFakeReceiver* pOld = static_cast<CFakeReceiver*>(m_provider.LastReceiver());
  pResolver->Disconnect();
  EXPECT_EQ(pOld->m_iDisconnects, 1);
  // Disconnect closes the socket but leaves the state as it was. The state alone therefore does
  // not tell whether a socket is open.
  EXPECT_EQ(pResolver->GetState(), CHostAddressResolution::StateQuerySent);
  // Whatever the closed socket still hands over is not taken.
  Answer(pResolver, "10.0.0.53", 53,
         DnsAnswer(QueryId(vSent[0].sData), "camera.test.lan", "10.66.66.66"), pOld);
  EXPECT_EQ(pResolver->GetState(), CHostAddressResolution::StateQuerySent);

  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, nullptr));
  // Disconnect does not restart the retry interval: the name was asked less than 3 seconds ago, so
  // nothing is sent and no socket is opened yet.
  EXPECT_TRUE(m_provider.TakeSent().empty());
  AdvanceSeconds(3);
  EXPECT_FALSE(pResolver->Resolve("camera.test.lan", 80, &address, nullptr));
  // The first socket was closed, so this round needs a second one. In a retry without a Disconnect
  // the count stays at 1.
  EXPECT_EQ(m_provider.m_vAccepts.size(), 2u);
  vSent = m_provider.TakeSent();
  ASSERT_EQ(vSent.size(), 2u);
  Answer(pResolver, "10.0.0.53", 53,
         DnsAnswer(QueryId(vSent[0].sData), "camera.test.lan", "10.20.30.40"));
  ASSERT_TRUE(pResolver->Resolve("camera.test.lan", 80, &address, nullptr));
  EXPECT_EQ(Dotted(address), "10.20.30.40");
}

// Every crafted reply is refused and leaves the resolver waiting for the
// real answer, which is then taken.
TEST_F(HostResolution, MalformedAndForeignRepliesAreRefused) {
  struct SReply {
    std::string sFrom;
    int iPort;
    std::string sData;
    bool bOtherReceiver;
  };
  struct SCase {
    const char* szWhat;
    int iState;  // after the reply
    // Builds the reply from the real identifier and question of the query just sent. Each case can
    // then break one thing and keep the rest valid, so a refusal points to the check under test.
    std::function<SReply(unsigned int uId, const std::string& sQuestion)> fnReply;
  };
  const std::string sName = "camera.test.lan";
  // An address that no accepted answer uses, so a forged reply that slips through shows up in the
  // handler's recorded calls.
  const std::string sBad = "10.66.66.66";
  auto Good = [&](unsigned int uId) { return DnsAnswer(uId, sName, sBad.c_str()); };
  // An address record whose name is a pointer to offset 12. The DNS header has 12 bytes, so this
  // is where the question's name begins.
  auto Record = [&] { return DnsRecord(DnsPointer(12), 1, 1, AddressBytes(sBad.c_str())); };
  const int kWaiting = CHostAddressResolution::StateQuerySent;
  const SCase aCases[] = {
      {"wrong ID", kWaiting,
       [&](unsigned int uId, const std::string&) {
         // The mask is not zero, so the changed identifier always differs from the real one.
         return SReply{"10.0.0.53", 53, Good(uId ^ 0x5A5A), false};
       }},
      {"wrong sender address", kWaiting,
       [&](unsigned int uId, const std::string&) { return SReply{"10.0.0.99", 53, Good(uId), false}; }},
      {"wrong sender port", kWaiting,
       [&](unsigned int uId, const std::string&) { return SReply{"10.0.0.53", 5353, Good(uId), false}; }},
      {"another socket", kWaiting,
       [&](unsigned int uId, const std::string&) { return SReply{"10.0.0.53", 53, Good(uId), true}; }},
      {"empty", CHostAddressResolution::StateEmptyDatagram,
       [&](unsigned int, const std::string&) { return SReply{"10.0.0.53", 53, "", false}; }},
      {"two bytes", CHostAddressResolution::StateShortDatagram,
       [&](unsigned int uId, const std::string&) {
         // Only the correct identifier and nothing after it: a match there must not lead the
         // parser to read header fields that did not arrive.
         return SReply{"10.0.0.53", 53, Be16(uId), false};
       }},
      {"truncated to 25 bytes", CHostAddressResolution::StateShortDatagram,
       [&](unsigned int uId, const std::string&) {
         // The header takes 12 bytes and the question for camera.test.lan 21, so a cut at 25 ends
         // inside the question.
         return SReply{"10.0.0.53", 53, Good(uId).substr(0, 25), false};
       }},
      {"truncated in the record", CHostAddressResolution::StateUnparsable,
       [&](unsigned int uId, const std::string&) {
         std::string s = Good(uId);
         return SReply{"10.0.0.53", 53, s.substr(0, s.size() - 3), false};
       }},
      {"pointer loop", CHostAddressResolution::StateUnparsable,
       [&](unsigned int uId, const std::string& sQuestion) {
         // The first record starts right after the question, at 12 + 21 = 33. Its name points to
         // that same offset, so a parser that follows pointers without a limit would never return.
         unsigned int uAt = static_cast<unsigned int>(12 + sQuestion.size());
         return SReply{"10.0.0.53", 53,
                       DnsHeader(uId, 0x8180, 1, 1) + sQuestion +
                           DnsRecord(DnsPointer(uAt), 1, 1, AddressBytes(sBad.c_str())),
                       false};
       }},
      {"two pointers to each other", CHostAddressResolution::StateUnparsable,
       [&](unsigned int uId, const std::string& sQuestion) {
         // The first record is 14 bytes long: pointer 2, type 2, class 2, time to live 4, length 2
         // and data 2. The second one thus starts at 33 + 14 = 47. The first name points to 47 and
         // the second back to 33, a loop that a check for self-reference alone would miss.
         unsigned int uAt = static_cast<unsigned int>(12 + sQuestion.size());
         return SReply{"10.0.0.53", 53,
                       DnsHeader(uId, 0x8180, 1, 2) + sQuestion +
                           DnsRecord(DnsPointer(uAt + 14), 5, 1, DnsPointer(uAt)) +
                           DnsRecord(DnsPointer(uAt), 1, 1, AddressBytes(sBad.c_str())),
                       false};
       }},
      {"oversized label", CHostAddressResolution::StateUnparsable,
       [&](unsigned int uId, const std::string& sQuestion) {
         // 0x50 announces a label of 80 bytes, and 80 bytes follow, so the data is complete and
         // only the length is illegal. Labels end at 63, because the two top bits of the length
         // byte are used to mark pointers.
         return SReply{"10.0.0.53", 53,
                       DnsHeader(uId, 0x8180, 1, 1) + sQuestion + "\x50" + std::string(80, 'x') +
                           std::string(1, '\0') + Be16(1) + Be16(1) + Be32(60) + Be16(4) +
                           AddressBytes(sBad.c_str()),
                       false};
       }},
      {"QR bit clear", CHostAddressResolution::StateNotAnAnswer,
       [&](unsigned int uId, const std::string& sQuestion) {
         // 0x0100 are the flags of the query itself. Even with a fitting question and record, a
         // datagram without the response bit 0x8000 is no answer.
         return SReply{"10.0.0.53", 53, DnsHeader(uId, 0x0100, 1, 1) + sQuestion + Record(),
                       false};
       }},
      {"RCODE 5 (refused)", CHostAddressResolution::StateNotAnAnswer,
       [&](unsigned int uId, const std::string& sQuestion) {
         // 0x8185 is the normal response value 0x8180 with 5 in the low four bits, the response
         // code. The attached record must be ignored, because the server reported an error.
         return SReply{"10.0.0.53", 53, DnsHeader(uId, 0x8185, 1, 1) + sQuestion + Record(),
                       false};
       }},
      {"wrong question", CHostAddressResolution::StateNotAnAnswer,
       [&](unsigned int uId, const std::string&) {
         // Well formed and with the right identifier, but about another name. The question has to
         // be compared as well, or this address would be stored for camera.test.lan.
         return SReply{"10.0.0.53", 53, DnsAnswer(uId, "evil.test.lan", sBad.c_str()), false};
       }},
      {"no answer records", CHostAddressResolution::StateNoAnswerRecords,
       [&](unsigned int uId, const std::string& sQuestion) {
         return SReply{"10.0.0.53", 53, DnsHeader(uId, 0x8180, 1, 0) + sQuestion, false};
       }},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    CHostAddressResolution* pResolver = NewResolver();
    CRecordingResolutionHandler handler;
    in_addr address;
    ASSERT_FALSE(pResolver->Resolve(sName.c_str(), 80, &address, &handler));
    std::vector<SSentQuery> vSent = m_provider.TakeSent();
    ASSERT_EQ(vSent.size(), 2u);
    const unsigned int uId = QueryId(vSent[0].sData);
    const std::string sQuestion = QueryQuestion(vSent[0].sData);
    ASSERT_EQ(sQuestion, DnsQuestion(sName));

    SReply reply = c.fnReply(uId, sQuestion);
    CFakeReceiver* pStray = nullptr;
    if (reply.bOtherReceiver) {
      // A receiver the resolver never opened. Identifier, sender and content are all valid, so
      // only the comparison of the receiver can refuse this reply.
      pStray = new AutoDeleteThreadObjectImpl<CFakeReceiver>(&m_provider.m_network);
      pStray->AddRef();
    }
    Answer(pResolver, reply.sFrom, reply.iPort, reply.sData, pStray);
    if (pStray) pStray->Release();
    EXPECT_EQ(pResolver->GetState(), c.iState);
    EXPECT_EQ(handler.Count(), 0u);
    // Still unanswered, and nothing new is sent because the clock has not moved. The handler is
    // passed again, since a call without one would drop the registration that the real answer
    // needs.
    EXPECT_FALSE(pResolver->Resolve(sName.c_str(), 80, &address, &handler));

    // Uses the identifier of the original query: a refused reply must not use it up or close the
    // socket, or anyone could silence the real server with one bad datagram.
    Answer(pResolver, "10.0.0.53", 53, DnsAnswer(uId, sName, "10.20.30.40"));
    EXPECT_EQ(handler.Calls(), std::vector<std::string>{"10.20.30.40=10.20.30.40"});
  }
}

// ---- NetBIOS --------------------------------------------------------------------------------

class CTestInterfaces : public CNetworkInterfacesVector {
 public:
  explicit CTestInterfaces(INetworkConnectionsProvider* pProvider)
      : CNetworkInterfacesVector(pProvider) {
    // The list is filled under its own mutex. The order of the Set calls matters, because the
    // tests expect the broadcasts in the same order.
    CMutexProtection lock(GetMutex());
    Set(L"eth0", "10.0.0.5", "255.255.255.0", "10.0.0.255");
    Set(L"wlan0", "192.168.1.7", "255.255.255.0", "192.168.1.255");
    // A second address on eth0: choosing that interface by name has to reach both of its networks.
    Set(L"eth0", "10.0.1.5", "255.255.255.0", "10.0.1.255");
  }
};

TEST_F(HostResolution, NamesWithoutADotAreAskedByBroadcastOnTheChosenInterfaces) {
  CTestInterfaces interfaces(&m_provider);
  struct SCase {
    const wchar_t* wszInterface;
    const char* szLocalAddress;
    bool bList;
    std::vector<std::string> vTargets;
  };
  const SCase aCases[] = {
      {L"", "", true, {"10.0.0.255", "192.168.1.255", "10.0.1.255", "255.255.255.255"}},
      {L"eth0", "", true, {"10.0.0.255", "10.0.1.255", "255.255.255.255"}},
      {L"", "192.168.1.7", true, {"192.168.1.255", "255.255.255.255"}},
      {L"eth0", "192.168.1.7", true, {"255.255.255.255"}},
      {L"", "", false, {"255.255.255.255"}},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(Narrow(c.wszInterface) + "/" + c.szLocalAddress);
    m_provider.m_pInterfaces = c.bList ? &interfaces : nullptr;
    CHostAddressResolution* pResolver = NewResolver();
    pResolver->SetInterfaceName(c.wszInterface);
    pResolver->SetLocalAddress(c.szLocalAddress);
    in_addr address;
    EXPECT_FALSE(pResolver->Resolve("camera", 80, &address, nullptr));
    std::vector<SSentQuery> vSent = m_provider.TakeSent();
    std::vector<std::string> vTargets;
    for (const SSentQuery& r : vSent) {
      vTargets.push_back(r.sTarget);
      EXPECT_EQ(r.iPort, 137);
      EXPECT_TRUE(r.bBroadcast);
      ASSERT_EQ(r.sData.size(), 272u);
      // Compares the header without its identifier. 0x0110 is the recursion flag 0x0100 plus
      // 0x0010, which marks a NetBIOS broadcast.
      EXPECT_EQ(r.sData.substr(2, 10), DnsHeader(0, 0x0110, 1, 0).substr(2));
      // The 38 bytes after the header are the encoded name with 34 (length byte, 32 characters,
      // final zero), then type 0x20 and class 1 with two bytes each.
      EXPECT_EQ(r.sData.substr(12, 38), NetBiosWireName("camera") + Be16(0x20) + Be16(1));
    }
    EXPECT_EQ(vTargets, c.vTargets);
  }
  // The list is a local of this test while the provider lives on into TearDown, so the pointer has
  // to be cleared before the list is destroyed.
  m_provider.m_pInterfaces = nullptr;
}

// A broadcast names no particular host, so the sender's address cannot be checked as it is for
// DNS. Source port, identifier and name have to carry the decision.
TEST_F(HostResolution, ANetBiosAnswerMayComeFromAnyHostOnItsPort) {
  CHostAddressResolution* pResolver = NewResolver();
  CRecordingResolutionHandler handler;
  in_addr address;
  EXPECT_FALSE(pResolver->Resolve("camera", 80, &address, &handler));
  std::vector<SSentQuery> vSent = m_provider.TakeSent();
  ASSERT_EQ(vSent.size(), 1u);
  const unsigned int uId = QueryId(vSent[0].sData);

  // Three near misses, each wrong in one point: the source port, one bit of the identifier, and
  // the name. The query must stay open through all of them, because the correct reply below uses
  // the same identifier.
  Answer(pResolver, "192.168.1.20", 138, NetBiosAnswer(uId, "camera", "10.66.66.66"));
  Answer(pResolver, "192.168.1.20", 137, NetBiosAnswer(uId ^ 1, "camera", "10.66.66.66"));
  Answer(pResolver, "192.168.1.20", 137, NetBiosAnswer(uId, "printer", "10.66.66.66"));
  EXPECT_EQ(handler.Count(), 0u);
  Answer(pResolver, "192.168.1.20", 137, NetBiosAnswer(uId, "camera", "192.168.1.20"));
  EXPECT_EQ(handler.Calls(), std::vector<std::string>{"192.168.1.20=192.168.1.20"});
  ASSERT_TRUE(pResolver->Resolve("camera", 80, &address, nullptr));
  EXPECT_EQ(Dotted(address), "192.168.1.20");
}

TEST_F(HostResolution, AnInjectedBroadcastListReplacesTheInterfaces) {
  CTestInterfaces interfaces(&m_provider);
  m_provider.m_pInterfaces = &interfaces;
  CHostAddressResolution* pResolver = NewResolver();
  CStringsVector vList;
  vList.push_back("127.0.0.1");
  vList.push_back("10.200.0.255");
  pResolver->SetBroadcastAddresses(&vList);
  in_addr address;
  EXPECT_FALSE(pResolver->Resolve("camera", 80, &address, nullptr));
  std::vector<SSentQuery> vSent = m_provider.TakeSent();
  ASSERT_EQ(vSent.size(), 2u);
  EXPECT_EQ(vSent[0].sTarget, "127.0.0.1");
  EXPECT_EQ(vSent[1].sTarget, "10.200.0.255");

  // Back to the interfaces.
  pResolver->SetBroadcastAddresses(nullptr);
  // Changing the list does not by itself send a new query for a pending name; the retry interval
  // has to pass first.
  AdvanceSeconds(3);
  EXPECT_FALSE(pResolver->Resolve("camera", 80, &address, nullptr));
  // Three interface broadcasts plus 255.255.255.255.
  EXPECT_EQ(m_provider.TakeSent().size(), 4u);
  m_provider.m_pInterfaces = nullptr;
}

}  // namespace
