// The set of all messaging conversations: membership and indices, the
// lookups (by connection, index, token, datagram source, push and outside
// peers), the disconnection rules, the once-a-second tick with its
// active-count probes, the connections table, the traffic sums and the
// state report.
#include <gtest/gtest.h>

#include <algorithm>

#include "messaging/connection/ConnectionsSet.h"
#include "support/messaging/maintenance_test_support.h"
#include "support/transport/fake_provider.h"

using vrxtest::CInjectedClock;
using vrxtest::CFakeConnection;
using vrxtest::CTickHub;

namespace {

using MCC = CMessagingConnnectionContext;

// Keeps every count in the order it was told, so a test can compare the whole sequence and notice
// a repeated or missing notification as well as a wrong number.
class CCountProbe : public IActiveConnectionsCountProbe {
 public:
  void HandleActiveConnectionsCount(int iCount) override { m_vCounts.push_back(iCount); }
  std::vector<int> m_vCounts;
};

// Claims each message was written in full and keeps none of it. The tests need it mainly as an
// identity, since an outside peer's context is found by the address of its writer.
class CRecordingWriter : public IBinaryMessageWriter {
 public:
  int WriteMessage(const void*, int iLength) override { return iLength; }
};

// Contexts made by the test; each is held by the fixture until the end.
class ConnectionsSetTest : public ::testing::Test {
 protected:
  // The order matters. Pending tasks are aborted while their contexts still exist, then the set
  // goes, which disconnects its remaining members and so calls into the hub. Only then does the
  // fixture drop its own references, and the hub's senders go last. In tests that already reset
  // the set, the second reset does nothing.
  ~ConnectionsSetTest() override {
    m_hub.m_scheduler.AbortAll();
    m_pSet.reset();
    for (MCC* p : m_vHeld) p->Release();
    for (CFakeConnection* p : m_vConnections) p->Release();
    m_hub.ReleaseSenders();
  }

  MCC* NewContext() {
    // The fixture takes its own reference here and gives it back in the destructor. That is why a
    // test may still ask a context whether it is in use after the set has let it go.
    MCC* p = new AutoDeleteThreadObjectImpl<MCC>();
    p->AddRef();
    m_vHeld.push_back(p);
    return p;
  }
  // A UDP packet session with the remote address and port.
  MCC* NewUDP(const char* szRemote, int iPort, bool bAccepted = true,
              INetworkConnectionsProvider* pProvider = nullptr) {
    MCC* p = NewContext();
    p->SetUDPContextParameters(&m_hub, bAccepted, szRemote, szRemote, iPort, &m_logger, pProvider,
                               CF_VRX_BIN);
    return p;
  }
  // A TCP conversation over a driven connection.
  MCC* NewTCP(const char* szRemote, int iPort, bool bAccepted,
              INetworkConnectionsProvider* pProvider = nullptr,
              CFakeConnection** ppConnection = nullptr) {
    // The fixture holds the connection separately from the context, so a test can go on driving it
    // whatever the context does. The pointer handed out through ppConnection carries no extra
    // reference and must not be released by the caller.
    CFakeConnection* pConnection = vrxtest::NewTickConnection();
    pConnection->AddRef();
    m_vConnections.push_back(pConnection);
    if (ppConnection) *ppConnection = pConnection;
    MCC* p = NewContext();
    // The format follows the direction: an accepted conversation starts as CF_UNKNOWN, an outgoing
    // one as CF_VRX_XML.
    p->SetTCPContextParameters(&m_hub, pConnection, bAccepted, szRemote, szRemote, iPort, false,
                               &m_logger, pProvider, bAccepted ? CF_UNKNOWN : CF_VRX_XML, false);
    return p;
  }
  // Dereferences the owning pointer, so it must not be called after a test has reset m_pSet.
  CConnectionsSet& Set() { return *m_pSet; }

  // The hub and the logger are declared before the set because members are destroyed in reverse
  // order, and the contexts were given pointers to both.
  CTickHub m_hub;
  vrxtest::CRecordingXMLLogger m_logger;
  std::unique_ptr<CConnectionsSet> m_pSet{new CConnectionsSet()};
  std::vector<MCC*> m_vHeld;
  std::vector<CFakeConnection*> m_vConnections;
};

// ---- Membership ------------------------------------------------------------------------------------

TEST_F(ConnectionsSetTest, IndicesOnlyGrowAndADoubleAddHoldsNoSecondReference) {
  MCC* a = NewUDP("10.0.0.1", 1000);
  MCC* b = NewUDP("10.0.0.2", 1000);
  MCC* c = NewUDP("10.0.0.3", 1000);
  Set().AddConnectionContext(a);
  Set().AddConnectionContext(b);
  Set().AddConnectionContext(c);
  // The repeated add must change neither the count nor b's index. It also uses up no index, as d
  // gets 4 further down and not 5.
  Set().AddConnectionContext(b);  // already a member
  EXPECT_EQ(Set().GetNumConnections(), 3);
  EXPECT_EQ(a->GetConnectionIndex(), 1);
  EXPECT_EQ(b->GetConnectionIndex(), 2);
  EXPECT_EQ(c->GetConnectionIndex(), 3);
  Set().ReleaseConnectionContext(c);
  Set().ReleaseConnectionContext(c);  // no longer a member: nothing
  MCC* d = NewUDP("10.0.0.4", 1000);
  Set().AddConnectionContext(d);
  // Index 3 became free when c left, yet d gets 4. An index is not given out again, so an old one
  // cannot lead to a newer context.
  EXPECT_EQ(d->GetConnectionIndex(), 4);
  EXPECT_EQ(Set().GetNumConnections(), 3);
  // The set holds exactly one reference per member: after the set lets go,
  // the fixture's reference is the last one (LeakSanitizer checks the rest).
  Set().ReleaseAll();
  EXPECT_EQ(Set().GetNumConnections(), 0);
  EXPECT_TRUE(b->IsInUse());  // released, not disconnected
}

TEST_F(ConnectionsSetTest, DisconnectIfMemberActsOnlyOnMembers) {
  MCC* a = NewUDP("10.0.0.1", 1000);
  MCC* outsider = NewUDP("10.0.0.2", 1000);
  Set().AddConnectionContext(a);
  // The call takes the ILink part of the context. For a context outside the set it must leave both
  // that context and the membership as they were.
  Set().DisconnectIfMember(static_cast<ILink*>(outsider));
  EXPECT_TRUE(outsider->IsInUse());
  EXPECT_EQ(Set().GetNumConnections(), 1);
  Set().DisconnectIfMember(static_cast<ILink*>(a));
  EXPECT_FALSE(a->IsInUse());
  EXPECT_EQ(Set().GetNumConnections(), 0);
  // One termination for two calls: the hub heard about the member and nothing about the outsider.
  EXPECT_EQ(m_hub.m_iTerminations, 1);
}

// Every way out of the set tells the leave listener once, outgoing
// conversations as well as accepted ones; a non-member tells nothing.
TEST_F(ConnectionsSetTest, TheLeaveListenerHearsOfEveryContextThatLeaves) {
  // Stores plain pointers without references, which is enough because the fixture keeps all these
  // contexts alive until the test is over.
  class CLeaves : public IConnectionLeaveListener {
   public:
    void ClientDisconnected(MCC* pContext) override { m_vLeft.push_back(pContext); }
    std::vector<MCC*> m_vLeft;
  } leaves;
  Set().SetLeaveListener(&leaves);
  MCC* released = NewTCP("10.0.0.1", 80, false);
  MCC* disconnected = NewTCP("10.0.0.2", 80, false);
  MCC* byRule = NewTCP("10.0.0.3", 12654, true);
  MCC* atTheEnd = NewUDP("10.0.0.4", 1000, false);
  MCC* outsider = NewUDP("10.0.0.5", 1000);
  // The outsider is left out of this list on purpose. The other four each leave by a different
  // route: release, disconnect, disconnect if a member, and destruction of the set.
  for (MCC* p : {released, disconnected, byRule, atTheEnd}) Set().AddConnectionContext(p);
  Set().ReleaseConnectionContext(released);
  Set().ReleaseConnectionContext(outsider);
  Set().Disconnect(disconnected);
  Set().DisconnectIfMember(static_cast<ILink*>(byRule));
  Set().DisconnectIfMember(static_cast<ILink*>(outsider));
  // Comparing the whole vector checks order and number together, so a second notice for one
  // context or a notice for the outsider would fail here.
  EXPECT_EQ(leaves.m_vLeft, (std::vector<MCC*>{released, disconnected, byRule}));
  // The set is destroyed inside the test because the listener is a local object. Left to the
  // fixture's destructor, the set would report atTheEnd to a listener that no longer exists.
  m_pSet.reset();
  EXPECT_EQ(leaves.m_vLeft, (std::vector<MCC*>{released, disconnected, byRule, atTheEnd}));
}

TEST_F(ConnectionsSetTest, DestructionDisconnectsEveryMember) {
  MCC* a = NewUDP("10.0.0.1", 1000);
  MCC* b = NewTCP("10.0.0.2", 12654, true);
  Set().AddConnectionContext(a);
  Set().AddConnectionContext(b);
  // Unlike ReleaseAll, which leaves contexts in use, destroying the set disconnects them. One UDP
  // and one TCP member give two terminations on the hub.
  m_pSet.reset();
  EXPECT_FALSE(a->IsInUse());
  EXPECT_FALSE(b->IsInUse());
  EXPECT_EQ(m_hub.m_iTerminations, 2);
}

TEST_F(ConnectionsSetTest, SnapshotOfFewContextsLivesInsideItselfAndHoldsReferences) {
  for (int i = 0; i < 5; ++i) Set().AddConnectionContext(NewUDP("10.0.0.1", 1000 + i));
  // NewContext appends to m_vHeld in order of creation, so this is the third of the five contexts.
  // Leaving it out must give a snapshot of four.
  MCC* pLeftOut = m_vHeld[2];
  {
    CMessagingContextsVector snapshot(Set(), pLeftOut);
    ASSERT_EQ(snapshot.size(), 4u);
    EXPECT_EQ(std::count(snapshot.begin(), snapshot.end(), pLeftOut), 0);
    // The tick of a small unit allocates nothing: the elements lie in the object.
    const char* pObject = reinterpret_cast<const char*>(&snapshot);
    // A heap buffer would lie outside the byte range of the snapshot object, so data() falling
    // within that range shows that the elements are stored inline.
    const char* pData = reinterpret_cast<const char*>(snapshot.data());
    EXPECT_TRUE(pData >= pObject && pData < pObject + sizeof(snapshot));
  }
  // A context held by the set alone stays alive in a snapshot after the set
  // let it go (AddressSanitizer would see a freed one).
  Set().ReleaseAll();
  CRecordingWriter writer;
  {
    // The inner scope drops its reference at the closing brace. This context was not made by
    // NewContext, so the fixture holds none either and the set is left as its only owner.
    CStickyScope scope;
    ASSERT_NE(Set().FindOrAddExternalConnectionContext(&m_hub, &m_logger, &writer, scope), nullptr);
  }
  CMessagingContextsVector snapshot(Set());
  ASSERT_EQ(snapshot.size(), 1u);
  // From here the snapshot alone keeps the context alive, and the two checks below read through
  // it. The writer is declared before the snapshot and therefore outlives it.
  Set().ReleaseAll();
  EXPECT_EQ(snapshot[0]->GetFormat(), CF_EXTERNAL_MESSAGING);
  EXPECT_TRUE(snapshot[0]->IsExternalMessagingContext(&writer));
}

// ---- Lookups ---------------------------------------------------------------------------------------

TEST_F(ConnectionsSetTest, LookupsByConnectionIndexTokenAndReadyPeer) {
  CFakeConnection* pConnection = nullptr;
  MCC* tcp = NewTCP("10.0.0.1", 12654, true, nullptr, &pConnection);
  MCC* client = NewUDP("10.0.0.2", 12655, false);
  MCC* server = NewUDP("10.0.0.3", 12655, true);
  for (MCC* p : {tcp, client, server}) Set().AddConnectionContext(p);
  client->SetLocalConnectionToken(0xABCD);
  server->SetPeerReady(true);

  CStickyScope scope;
  EXPECT_EQ(Set().FindContext(pConnection, scope), tcp);
  // The context is converted to ISticky by way of ILink, so the comparison uses the same base
  // subobject that the scope is expected to hold.
  EXPECT_EQ(scope.Get(), static_cast<ISticky*>(static_cast<ILink*>(tcp)));
  // A connection that belongs to no member. The scope owns it, so it needs no place in the
  // fixture's list.
  CStickyScope foreign(vrxtest::NewTickConnection());
  EXPECT_EQ(Set().FindContext(foreign.GetAs<IConnection>(), scope), nullptr);
  EXPECT_EQ(Set().FindContextByIndex(client->GetConnectionIndex(), scope), client);
  // The three members have indices 1 to 3, so 99 belongs to nobody and the lookup answers null.
  EXPECT_EQ(Set().FindContextByIndex(99, scope), nullptr);
  EXPECT_EQ(Set().GetContextByToken(0xABCD, scope), client);
  EXPECT_EQ(Set().GetContextByToken(0x1234, scope), nullptr);
  // Only a peer that said it is ready counts.
  EXPECT_EQ(Set().FindClientServerContext(true, scope), server);
  EXPECT_EQ(Set().FindClientServerContext(false, scope), nullptr);
  client->SetPeerReady(true);
  EXPECT_EQ(Set().FindClientServerContext(false, scope), client);
}

TEST_F(ConnectionsSetTest, EveryMatchingSessionCountsADatagramAndTheLastOneIsReturned) {
  MCC* a = NewUDP("10.0.0.5", 12655);
  MCC* b = NewUDP("10.0.0.5", 12655);
  MCC* other = NewUDP("10.0.0.6", 12655);
  for (MCC* p : {a, b, other}) Set().AddConnectionContext(p);
  // std::less gives a total order even for pointers to unrelated objects, where the plain operator
  // promises none. The expected result has to be worked out at run time because the allocator
  // decides which address is higher.
  MCC* pLast = std::less<MCC*>()(a, b) ? b : a;  // the set is ordered by identity
  CStickyScope scope;
  EXPECT_EQ(Set().HandlePacketArrival(nullptr, nullptr, nullptr, "10.0.0.5", 12655, 72, scope), pLast);
  EXPECT_EQ(a->GetDatagramsReceived(), 1);
  EXPECT_EQ(b->GetDatagramsReceived(), 1);
  EXPECT_EQ(other->GetDatagramsReceived(), 0);
  // The total includes 28 bytes on top of the length passed in for each datagram: 72 + 28 = 100.
  // The summary test further down relies on the same addition.
  EXPECT_EQ(a->GetReceivedSummary().GetTotalBytes(), 100);
  // The address matches but the port does not, so no session takes the datagram. The scope still
  // held the last match from before, and the result must be null all the same.
  EXPECT_EQ(Set().HandlePacketArrival(nullptr, nullptr, nullptr, "10.0.0.5", 1, 72, scope), nullptr);
  // The same rule for the plain match.
  EXPECT_EQ(Set().FindMatchingContext(nullptr, nullptr, nullptr, "10.0.0.5", 0, 12655, scope), pLast);
  EXPECT_EQ(Set().FindMatchingContext(nullptr, nullptr, nullptr, "10.0.0.7", 0, 12655, scope), nullptr);
}

TEST_F(ConnectionsSetTest, PushAndOutsidePeersAreFoundOrAddedOnce) {
  CRecordingWriter writer, otherWriter;
  CStickyScope scope;
  MCC* pExternal = Set().FindOrAddExternalConnectionContext(&m_hub, &m_logger, &writer, scope);
  ASSERT_NE(pExternal, nullptr);
  EXPECT_EQ(pExternal->GetFormat(), CF_EXTERNAL_MESSAGING);
  EXPECT_EQ(Set().FindOrAddExternalConnectionContext(&m_hub, &m_logger, &writer, scope), pExternal);
  // The writer is the key: the same one leads back to the first context, a different one creates a
  // second. The scope is reused for it, and pExternal stays valid because the set holds its own
  // reference.
  EXPECT_NE(Set().FindOrAddExternalConnectionContext(&m_hub, &m_logger, &otherWriter, scope),
            pExternal);
  EXPECT_EQ(Set().GetNumConnections(), 2);

  Set().FindOrAddFCMConnectionContext(&m_hub, &m_logger, "token-1", "sender-1");
  Set().FindOrAddFCMConnectionContext(&m_hub, &m_logger, "token-1", "sender-1");
  // Two outside peers and one push peer make three. The repeated call with the same token and
  // sender added nothing.
  EXPECT_EQ(Set().GetNumConnections(), 3);
  MCC* pPush = Set().GetFCMConnectionContext("token-1", "sender-1", scope);
  ASSERT_NE(pPush, nullptr);
  EXPECT_EQ(pPush->GetFormat(), CF_FCM);
  // Token and sender must both match, so a known token with another sender finds nothing.
  EXPECT_EQ(Set().GetFCMConnectionContext("token-1", "sender-2", scope), nullptr);
  // Its client conversation was scheduled once.
  EXPECT_EQ(m_hub.m_scheduler.CountPresentPendingTasks(), 1);
}

// ---- Disconnection rules ---------------------------------------------------------------------------

TEST_F(ConnectionsSetTest, DisconnectByPriorityKeepsTheCallerAndContextsWithoutPriority) {
  vrxtest::CFakeProvider provider;
  MCC* keep = NewTCP("10.0.0.9", 12654, false, &provider);
  MCC* low = NewTCP("10.0.0.9", 12654, false, &provider);
  MCC* high = NewTCP("10.0.0.9", 12654, false, &provider);
  MCC* none = NewTCP("10.0.0.9", 12654, false, &provider);
  MCC* elsewhere = NewTCP("10.0.0.8", 12654, false, &provider);
  keep->SetInterfacePriority(5);
  low->SetInterfacePriority(1);
  high->SetInterfacePriority(4);
  elsewhere->SetInterfacePriority(7);
  for (MCC* p : {keep, low, high, none, elsewhere}) Set().AddConnectionContext(p);
  // With a limit of 2, high goes with its priority 4. Low stays with 1, none has no priority,
  // elsewhere has 7 but another address, and keep has 5 but is the context passed as the
  // exception.
  EXPECT_EQ(Set().DisconnectByPriority(&provider, 2, "10.0.0.9", 12654, 0, keep), 1);
  EXPECT_FALSE(high->IsInUse());
  for (MCC* p : {keep, low, none, elsewhere}) EXPECT_TRUE(p->IsInUse());
  // Even priority 0 never takes a context without one.
  EXPECT_EQ(Set().DisconnectByPriority(&provider, 0, "10.0.0.9", 12654, 0, keep), 1);
  EXPECT_FALSE(low->IsInUse());
  EXPECT_TRUE(none->IsInUse());
  // Five members less high and low leaves three.
  EXPECT_EQ(Set().GetNumConnections(), 3);
}

TEST_F(ConnectionsSetTest, DisconnectByLocalAddressServerSideAndProvider) {
  vrxtest::CFakeProvider provider, otherProvider;
  MCC* lost = NewUDP("10.0.0.1", 1000, true, &provider);
  MCC* lostOther = NewUDP("10.0.0.2", 1000, true, &otherProvider);
  MCC* kept = NewUDP("10.0.0.3", 1000, false, &provider);
  lost->SetLocalAddress("192.168.1.5");
  lostOther->SetLocalAddress("192.168.1.5");
  kept->SetLocalAddress("192.168.1.50");
  for (MCC* p : {lost, lostOther, kept}) Set().AddConnectionContext(p);
  // Provider and address must both match: lostOther has the lost address but belongs to the other
  // provider, so only one context goes.
  EXPECT_EQ(Set().DisconnectByLocalAddress(&provider, "192.168.1.5"), 1);
  EXPECT_FALSE(lost->IsInUse());
  EXPECT_TRUE(lostOther->IsInUse());
  // Of the two members left, lostOther was accepted and kept is outgoing, so the rule for the
  // server side takes just the first.
  EXPECT_EQ(Set().DisconnectIfServer(true), 1);
  EXPECT_FALSE(lostOther->IsInUse());
  EXPECT_EQ(Set().GetNumConnections(), 1);
  // By provider: disconnected at once, removed by the next tick.
  Set().DisconnectFromNetworkProvider(&provider);
  EXPECT_FALSE(kept->IsInUse());
  EXPECT_EQ(Set().GetNumConnections(), 1);
  // The tick answers 2 when it has taken a context out, and the member count falls from 1 to 0
  // with it.
  EXPECT_EQ(Set().OneSecondPassed(), 2);
  EXPECT_EQ(Set().GetNumConnections(), 0);
}

// ---- The tick ----------------------------------------------------------------------------------------

TEST_F(ConnectionsSetTest, TickReleasesEndedContextsAndKeepsOnesStillInUse) {
  CFakeConnection* pTroubled = nullptr;
  MCC* troubled = NewTCP("10.0.0.1", 12654, false, nullptr, &pTroubled);
  MCC* ended = NewUDP("10.0.0.2", 12655, true);
  MCC* fine = NewUDP("10.0.0.3", 12655, true);
  for (MCC* p : {troubled, ended, fine}) Set().AddConnectionContext(p);
  // A reader in trouble ends the tick with 1 but the client is still in use.
  pTroubled->m_iReadQueueStatusOverride = IConnection::ReadQueueEnded;
  ended->DisconnectGracefully();
  CInjectedClock::AdvanceSeconds(1);
  EXPECT_EQ(Set().OneSecondPassed(), 1);
  CInjectedClock::AdvanceSeconds(1);
  EXPECT_EQ(Set().OneSecondPassed(), 1);
  EXPECT_EQ(Set().GetNumConnections(), 3);
  CInjectedClock::AdvanceSeconds(1);
  // The troubled reader is still there, but the removal decides the result, so the tick answers 2
  // and no longer 1.
  EXPECT_EQ(Set().OneSecondPassed(), 2);  // the closing one, on its third tick
  EXPECT_EQ(Set().GetNumConnections(), 2);
  CStickyScope scope;
  // Taking out the ended context must not disturb its neighbours: both are still found under their
  // old indices.
  EXPECT_EQ(Set().FindContextByIndex(troubled->GetConnectionIndex(), scope), troubled);
  EXPECT_EQ(Set().FindContextByIndex(fine->GetConnectionIndex(), scope), fine);
  // Three ticks passed without a datagram, one second of the injected clock each, and the silence
  // counter shows 3.
  EXPECT_EQ(fine->GetUDPSilence(), 3);
}

TEST_F(ConnectionsSetTest, ProbesHearTheActiveCountOnlyWhenItChanges) {
  CCountProbe probe, second;
  Set().RegisterActiveConnectionsCountProbe(&probe);
  // Were the duplicate kept, this probe would record 2, 2, 1, 1 and not 2, 1.
  Set().RegisterActiveConnectionsCountProbe(&probe);  // no duplicates
  Set().RegisterActiveConnectionsCountProbe(&second);
  MCC* a = NewUDP("10.0.0.1", 12655);
  MCC* b = NewUDP("10.0.0.2", 12655);
  Set().AddConnectionContext(a);
  Set().AddConnectionContext(b);
  Set().OneSecondPassed();  // 0 active, as before: nobody is told
  // Reporting a state tells the probes nothing by itself. The next tick counts the active
  // contexts, so these two changes arrive as a single 2.
  a->ReportConnectionState(true);
  b->ReportConnectionState(true);
  Set().OneSecondPassed();
  // The count is still 2 on this tick, so no probe hears it a second time.
  Set().OneSecondPassed();
  b->ReportConnectionState(false);
  Set().OneSecondPassed();
  EXPECT_EQ(probe.m_vCounts, (std::vector<int>{2, 1}));
  Set().UnregisterActiveConnectionsCountProbe(&second);
  a->ReportConnectionState(false);
  Set().OneSecondPassed();
  EXPECT_EQ(probe.m_vCounts, (std::vector<int>{2, 1, 0}));
  // The second probe missed the change to 0 because it was unregistered before that tick.
  EXPECT_EQ(second.m_vCounts, (std::vector<int>{2, 1}));
  EXPECT_EQ(Set().GetActiveCount(), 0);
}

// ---- Table, sums and report --------------------------------------------------------------------------

TEST_F(ConnectionsSetTest, ConnectionEntriesCountOrFillUpToTheMaximum) {
  for (int i = 0; i < 5; ++i) {
    MCC* p = NewUDP(("10.0.1." + std::to_string(i + 1)).c_str(), 12655);
    Set().AddConnectionContext(p);
  }
  // A null array with a maximum of 0 asks for the number of entries only, and nothing is written.
  EXPECT_EQ(Set().GetConnectionEntries(nullptr, 0), 5);
  SConnectionEntry rows[3];
  // The array has one row more than the maximum passed below. This marker shows whether the set
  // writes past the limit.
  rows[2].m_sAddress = "untouched";
  EXPECT_EQ(Set().GetConnectionEntries(rows, 2), 2);
  // Members are ordered by address in memory, so which two rows come out is not fixed. The test
  // checks the common prefix and that the rows differ, not particular addresses.
  EXPECT_EQ(rows[0].m_sAddress.rfind("10.0.1.", 0), 0u);
  EXPECT_EQ(rows[0].m_iPort, 12655);
  EXPECT_NE(rows[0].m_sAddress, rows[1].m_sAddress);
  EXPECT_EQ(rows[2].m_sAddress, "untouched");
}

TEST_F(ConnectionsSetTest, SummaryPeriodsAddUpOverContexts) {
  MCC* a = NewUDP("10.0.0.1", 12655);
  MCC* b = NewUDP("10.0.0.2", 12655);
  Set().AddConnectionContext(a);
  Set().AddConnectionContext(b);
  CStickyScope scope;
  Set().HandlePacketArrival(nullptr, nullptr, nullptr, "10.0.0.1", 12655, 72, scope);
  Set().HandlePacketArrival(nullptr, nullptr, nullptr, "10.0.0.2", 12655, 172, scope);
  Set().HandlePacketArrival(nullptr, nullptr, nullptr, "10.0.0.2", 12655, 22, scope);
  // Closing the period adds up both contexts: 72 + 28 from the first, 172 + 28 and 22 + 28 from
  // the second, together 350 bytes in 3 packets.
  Set().HandleSummaryPeriodComplete();
  int64_t llBytes = 0, llPackets = 0;
  int32_t iPeriodBytes = 0, iPeriodPackets = 0;
  Set().GetReceivedSummary(llBytes, llPackets, iPeriodBytes, iPeriodPackets);
  EXPECT_EQ(iPeriodBytes, 100 + 200 + 50);
  EXPECT_EQ(iPeriodPackets, 3);
  EXPECT_EQ(llBytes, 350);
  Set().HandlePacketArrival(nullptr, nullptr, nullptr, "10.0.0.1", 12655, 12, scope);
  Set().HandleSummaryPeriodComplete();
  Set().GetReceivedSummary(llBytes, llPackets, iPeriodBytes, iPeriodPackets);
  // The period figures cover the last closed period alone, 12 + 28 = 40, while the totals run on:
  // 350 + 40 = 390 bytes and 3 + 1 = 4 packets.
  EXPECT_EQ(iPeriodBytes, 40);
  EXPECT_EQ(iPeriodPackets, 1);
  EXPECT_EQ(llBytes, 390);
  EXPECT_EQ(llPackets, 4);
  // The variables still hold the received figures, so the zeros show that the call overwrites its
  // outputs even when nothing was sent.
  Set().GetSentSummary(llBytes, llPackets, iPeriodBytes, iPeriodPackets);
  EXPECT_EQ(llBytes, 0);
  EXPECT_EQ(iPeriodPackets, 0);
}

TEST_F(ConnectionsSetTest, StateReportJoinsTheContextsAndStopsWhenFull) {
  MCC* a = NewUDP("10.0.0.1", 12655);
  MCC* b = NewUDP("10.0.0.2", 12655);
  Set().AddConnectionContext(a);
  Set().AddConnectionContext(b);
  char szReport[4096];
  const int iLength = Set().ReportState(szReport, sizeof(szReport));
  // The returned length leaves out the terminating zero.
  EXPECT_EQ(iLength, static_cast<int>(strlen(szReport)));
  const std::string sReport(szReport);
  EXPECT_NE(sReport.find("RemPNa=10.0.0.1"), std::string::npos);
  EXPECT_NE(sReport.find("RemPNa=10.0.0.2"), std::string::npos);
  // Too small for even one context's text. The report then returns 0 and leaves an empty string,
  // not a cut-off entry. The buffer is not initialised, so the terminator must come from the call.
  char szSmall[40];
  EXPECT_EQ(Set().ReportState(szSmall, sizeof(szSmall)), 0);
  EXPECT_EQ(szSmall[0], '\0');
}

TEST_F(ConnectionsSetTest, ExpectingInputWhileAMessageWaitsForItsAcknowledgement) {
  MCC* a = NewUDP("10.0.0.1", 12655, false);
  Set().AddConnectionContext(a);
  bool bTargetSet = false;
  // The sender is set up before the first message, and having one does not yet count as expecting
  // input.
  ASSERT_TRUE(a->InitPacketsSender(bTargetSet));
  EXPECT_FALSE(Set().IsExpectingNetworkInput());
  const std::string sText = vrxtest::Message("<vrx:CaptureDeviceEvent/>");
  ASSERT_TRUE(a->SendXMLTextMessage(sText.data(), static_cast<int>(sText.size()), nullptr, 4));
  // Nothing in the test answers, so the message stays unacknowledged and the set goes on expecting
  // input.
  EXPECT_TRUE(Set().IsExpectingNetworkInput());
}

}  // namespace
