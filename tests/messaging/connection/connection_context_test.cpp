// The messaging connection context's data model: the four kinds of set-up,
// addresses and the transport protocol, the queries that decide whether a
// context serves a packet, counted members, conversation reset and the
// teardown (once only, connection closed, hub told).
#include <gtest/gtest.h>

#include "support/messaging/connection_test_support.h"
#include "support/transport/fake_provider.h"
#include "transport/NetworkInterfaces.h"

using vrxtest::CTestHub;
using vrxtest::SContextRig;

namespace {

// A monitor channel that counts its references and what it was told.
class CCountingMonitorChannel : public IMonitorChannel {
 public:
  // The count starts at 0 and reaching 0 deletes nothing, because the channel belongs to the test.
  // A test can therefore read m_iRefs after the context has let go, and 0 means that every
  // reference taken was given back.
  int AddRef() override { return ++m_iRefs; }
  int Release() override { return --m_iRefs; }
  void SetConnectionContext(CMessagingConnnectionContext* pContext) override {
    // Null is recorded like any other value, since a null context is how the channel learns that
    // it has been detached.
    m_vContexts.push_back(pContext);
  }
  int GetRemoteMonitorID() override { return 4321; }
  // Set by the test, so that HasRemoteIdentification can be seen to follow the channel that is
  // attached at the moment: 1 gives true, 0 gives false.
  int GetRemoteIdentificationsCount() override { return m_iIdentifications; }
  int m_iRefs = 0;
  int m_iIdentifications = 0;
  std::vector<CMessagingConnnectionContext*> m_vContexts;
};

// A cellular provider whose interface list holds real entries.
class CListProvider : public vrxtest::CFakeProvider {
 public:
  // A base is built before the members, so the base receives the address of a list that does not
  // exist yet. Entries can be added only in the constructor body, when m_list has been built.
  CListProvider() : vrxtest::CFakeProvider(0x10, &m_list), m_list(this) {
    m_eType = NIT_Cellular;
    // The list's mutex is held until the constructor ends, so both entries are set under one lock.
    CMutexProtection lock(m_list.GetMutex());
    m_list.Set(L"eth0", "192.168.1.5", "255.255.255.0", "192.168.1.255");
    m_list.Set(L"wlan0", "10.0.0.7", "255.0.0.0", "10.255.255.255");
  }
  CNetworkInterfacesVector m_list;
};

// Keeps one counted reference for as long as the holder lives. Tests declare the hub or provider
// before the holder. Locals are destroyed in reverse order, so the context goes first and what it
// was given is still there during its teardown.
struct SContextHolder {
  CMessagingConnnectionContext* p;
  SContextHolder() : p(new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>()) { p->AddRef(); }
  ~SContextHolder() { p->Release(); }
  CMessagingConnnectionContext* operator->() { return p; }
};

// Compares the two directions of a TCP set-up. The same format is passed to both rigs, but only
// the opened one keeps it; the accepted one has to detect it from the first bytes. The round trip
// estimate also starts differently: 1200000 when accepted, 1000000 when opened.
TEST(ConnectionContext, AcceptedAndOpenedTCPSetUp) {
  SContextRig accepted(true, CF_VRX_BIN);
  CMessagingConnnectionContext* p = accepted.pContext;
  // An accepted stream always starts undetected, whatever format was given.
  EXPECT_EQ(p->GetFormat(), CF_UNKNOWN);
  // Having a stream connection is not enough to settle the send mode. It stays unknown, and the
  // protocol stays "Any", until SetTransportProtocol reports what was seen.
  EXPECT_EQ(p->GetSendMode(), CMessagingConnnectionContext::SM_TCP_UNKNOWN);
  EXPECT_EQ(p->GetTransportProtocol(), TLP_ANY);
  EXPECT_TRUE(p->IsAccepted());
  EXPECT_TRUE(p->IsInUse());
  EXPECT_TRUE(p->IsLive());
  EXPECT_EQ(p->GetRoundTripEstimate(), 1200000);
  EXPECT_EQ(p->GetRemoteTCPName(), "peer.example");
  EXPECT_EQ(p->GetRemoteTCPNumeric(), "10.1.2.3");
  EXPECT_EQ(p->GetRemoteTCPPort(), 40001);
  EXPECT_EQ(p->GetReadState(), CMessagingConnnectionContext::RS_UNDEFINED);
  EXPECT_EQ(p->GetMaintenanceTimes().m_iDisconnectionTime, 60);
  CStickyScope scope;
  EXPECT_EQ(p->GetConnection(scope), accepted.pConnection);
  EXPECT_TRUE(p->IsOwnConnection(accepted.pConnection));
  // Null has to be refused explicitly by the result: a caller without a connection must not be
  // taken for the owner.
  EXPECT_FALSE(p->IsOwnConnection(nullptr));

  SContextRig opened(false, CF_VRX_BIN);
  EXPECT_EQ(opened.pContext->GetFormat(), CF_VRX_BIN);
  EXPECT_EQ(opened.pContext->GetRoundTripEstimate(), 1000000);
  EXPECT_FALSE(opened.pContext->IsOwnConnection(accepted.pConnection));
}

TEST(ConnectionContext, TransportProtocolFollowsWhatWasSeen) {
  // From "Any" the next value is taken, the same value or "Any" changes nothing, and a different
  // one falls back to "Any". The send mode follows its own rule: TCP sets SM_TCP and a later UDP
  // does not take it back. For TCP, UDP, UDP the protocol goes Any, TCP, Any, UDP, while the mode
  // remains SM_TCP.
  struct SCase {
    std::vector<ETransportLayerProtocol> vSeen;
    ETransportLayerProtocol eExpected;
    int iSendMode;
  } cases[] = {
      {{TLP_TCP}, TLP_TCP, CMessagingConnnectionContext::SM_TCP},
      {{TLP_UDP}, TLP_UDP, CMessagingConnnectionContext::SM_TCP_UNKNOWN},
      {{TLP_TCP, TLP_UDP}, TLP_ANY, CMessagingConnnectionContext::SM_TCP},
      {{TLP_TCP, TLP_ANY}, TLP_TCP, CMessagingConnnectionContext::SM_TCP},
      {{TLP_UDP, TLP_UDP}, TLP_UDP, CMessagingConnnectionContext::SM_TCP_UNKNOWN},
      {{TLP_TCP, TLP_UDP, TLP_ANY}, TLP_ANY, CMessagingConnnectionContext::SM_TCP},
      // From "Any" the next value is taken again.
      {{TLP_TCP, TLP_UDP, TLP_UDP}, TLP_UDP, CMessagingConnnectionContext::SM_TCP},
  };
  for (const SCase& c : cases) {
    // The protocol depends on everything seen before, so each sequence needs a context of its own.
    SContextRig rig;
    for (ETransportLayerProtocol e : c.vSeen) rig.pContext->SetTransportProtocol(e);
    EXPECT_EQ(rig.pContext->GetTransportProtocol(), c.eExpected) << c.vSeen.size();
    EXPECT_EQ(rig.pContext->GetSendMode(), c.iSendMode) << c.vSeen.size();
  }
}

TEST(ConnectionContext, UDPTargetOnlyWhereAllowed) {
  struct SCase {
    const char* szAddress;
    int iPort;
    bool bOnlyIfSame;
    bool bResult;
    const char* szUDPAfter;
    int iPortAfter;
  } cases[] = {
      {"10.9.9.9", 5000, true, false, "", 0},           // differs from the TCP numeric address
      {"10.1.2.3", 5000, true, true, "10.1.2.3", 5000},  // the same address
      {"10.9.9.9", 5000, false, true, "10.9.9.9", 5000},
      {"10.9.9.9", 0, false, false, "10.9.9.9", 0},      // stored, but no port
  };
  for (const SCase& c : cases) {
    SContextRig rig;
    EXPECT_EQ(rig.pContext->SetUDPTarget(c.szAddress, c.iPort, c.bOnlyIfSame), c.bResult)
        << c.szAddress << ":" << c.iPort;
    EXPECT_EQ(rig.pContext->GetRemoteUDPNumeric(), c.szUDPAfter);
    // Only a numeric address is given, and it serves as the UDP name too. Code that prefers names
    // therefore still finds something to show.
    EXPECT_EQ(rig.pContext->GetRemoteUDPName(), c.szUDPAfter);
    EXPECT_EQ(rig.pContext->GetRemoteUDPPort(), c.iPortAfter);
  }
}

TEST(ConnectionContext, VerifyContextMatchesSourceOfAPacket) {
  SContextRig rig;
  CMessagingConnnectionContext* p = rig.pContext;
  // The context now has two ports to be recognised by, 40001 for TCP from the rig and 12655 for
  // UDP, and the cases below play them against each other.
  p->SetUDPTarget("10.1.2.3", 12655, false);
  p->SetInterfaceName(L"eth0");
  p->SetLocalAddress("192.168.1.5");
  // A null interface or local address is not compared; a given one must be equal. The remote
  // address may match by name or by number. Of the two ports one match is enough, and 0 stands for
  // a port that is not given: 999/12655 passes through UDP, 0/999 fails because UDP differs and
  // TCP has nothing to offer.
  struct SCase {
    const wchar_t* wszInterface;
    const char* szLocal;
    const char* szRemote;
    int iTCP, iUDP;
    bool bExpected;
  } cases[] = {
      {L"eth0", "192.168.1.5", "10.1.2.3", 0, 12655, true},
      {nullptr, nullptr, "peer.example", 40001, 0, true},   // by TCP name and port
      {L"", "", "10.1.2.3", 0, 0, false},                   // both ports 0
      {nullptr, nullptr, "10.1.2.3", 0, 999, false},        // UDP port differs, no TCP port
      {nullptr, nullptr, "10.1.2.3", 999, 12655, true},     // either port may match
      {L"wlan0", nullptr, "10.1.2.3", 0, 12655, false},     // other interface
      {nullptr, "192.168.1.6", "10.1.2.3", 0, 12655, false},
      {nullptr, nullptr, "10.7.7.7", 40001, 12655, false},  // unknown address
      {nullptr, nullptr, "", 40001, 12655, false},
  };
  // The rows share one context, unlike the tables above, so they rely on the query leaving the
  // context unchanged.
  for (const SCase& c : cases)
    EXPECT_EQ(p->VerifyContext(nullptr, c.wszInterface, c.szLocal, c.szRemote, c.iTCP, c.iUDP),
              c.bExpected)
        << c.szRemote << " " << c.iTCP << "/" << c.iUDP;
  CListProvider other;
  // Address and port are those of the first matching row, and interface and local address are left
  // out, so the foreign provider is the only ground for refusal.
  EXPECT_FALSE(p->VerifyContext(&other, nullptr, nullptr, "10.1.2.3", 0, 12655));
  p->Disconnect();
  // The very arguments of the first row, which matched before. A context out of use must not claim
  // packets, even if its addresses would still fit.
  EXPECT_FALSE(p->VerifyContext(nullptr, L"eth0", "192.168.1.5", "10.1.2.3", 0, 12655));
}

TEST(ConnectionContext, UDPSessionSetUp) {
  CTestHub hub;
  SContextHolder context;
  // Puts a conflicting protocol in place first. Through SetTransportProtocol, UDP after TCP would
  // end as "Any"; the expected TLP_UDP below shows that the set-up assigns the protocol instead of
  // merging it.
  context->SetTransportProtocol(TLP_TCP);
  context->SetUDPContextParameters(&hub, true, "node.example", "10.4.4.4", 12655, nullptr, nullptr,
                                   CF_VRX_BIN);
  EXPECT_EQ(context->GetSendMode(), CMessagingConnnectionContext::SM_UDP);
  EXPECT_EQ(context->GetTransportProtocol(), TLP_UDP);
  EXPECT_EQ(context->GetRemoteUDPPort(), 12655);
  EXPECT_EQ(context->GetRemoteTCPPort(), 0);
  EXPECT_TRUE(context->GetRemoteTCPName().empty());
  // The set-up itself enters the peer as the first application address, using the number and not
  // the name.
  ASSERT_EQ(context->GetApplicationAddresses().size(), 1u);
  EXPECT_EQ(context->GetApplicationAddresses().begin()->first, L"10.4.4.4");
  EXPECT_EQ(context->GetApplicationAddresses().begin()->second, 12655);
  context->MergeRemoteAppAddress(L"10.4.4.4", 12655);  // no duplicate
  // Address and port together make an entry: 12655 again adds nothing, 12656 at the same address
  // is a second one.
  context->MergeRemoteAppAddress(L"10.4.4.4", 12656);
  EXPECT_EQ(context->GetApplicationAddresses().size(), 2u);
  std::string sAddress = "unchanged";
  ASSERT_TRUE(context->GetAnyRemoteAddress(sAddress));
  EXPECT_EQ(sAddress, "node.example");
  CStickyScope scope;
  // A UDP session has no stream connection, so callers of GetConnection must be ready for null
  // even on a context that is set up.
  EXPECT_EQ(context->GetConnection(scope), nullptr);
}

TEST(ConnectionContext, AnyRemoteAddressPrefersNamesAndKeepsOutputWhenEmpty) {
  SContextHolder context;
  std::string sAddress = "unchanged";
  // On failure the output keeps its former text, so callers must look at the result and not at
  // whether the string is empty.
  EXPECT_FALSE(context->GetAnyRemoteAddress(sAddress));
  EXPECT_EQ(sAddress, "unchanged");
  // Fills the UDP name as well as the TCP one, but not the numeric address, as the checks below
  // show.
  context->SetRemoteAddress("server.example");
  ASSERT_TRUE(context->GetAnyRemoteAddress(sAddress));
  EXPECT_EQ(sAddress, "server.example");
  EXPECT_EQ(context->GetRemoteUDPName(), "server.example");
  EXPECT_TRUE(context->GetRemoteTCPNumeric().empty());
}

TEST(ConnectionContext, PushAndOutsideChannelContexts) {
  CTestHub hub;
  SContextHolder push;
  // The set-up fixes format and send mode at once, with nothing left to detect, and creates a
  // local identification although none was handed over.
  push->SetFCMContextParameters(&hub, nullptr, "abcd", "wxyz");
  EXPECT_EQ(push->GetFormat(), CF_FCM);
  EXPECT_EQ(push->GetSendMode(), CMessagingConnnectionContext::SM_EXTERNAL);
  EXPECT_FALSE(push->IsAccepted());
  ASSERT_NE(push->GetLocalMonitorIdentification(), nullptr);
  EXPECT_TRUE(push->IsFCMContext("abcd", "wxyz"));
  EXPECT_FALSE(push->IsFCMContext("abce", "wxyz"));  // equal length, other bytes
  // A shorter text that is a prefix of the stored one must not match either.
  EXPECT_FALSE(push->IsFCMContext("abcd", "wxy"));
  EXPECT_FALSE(push->IsVRXMessagingFormat());

  // Two writers of the same type with the same behaviour. The context must tell them apart by
  // address, as nothing else distinguishes them.
  struct SWriter : IBinaryMessageWriter {
    int WriteMessage(const void*, int iLength) override { return iLength; }
  } writer, other;
  SContextHolder outside;
  outside->SetExternalMessagingContextParameters(&hub, nullptr, &writer);
  EXPECT_TRUE(outside->IsAccepted());
  EXPECT_TRUE(outside->IsExternalMessagingContext(&writer));
  EXPECT_FALSE(outside->IsExternalMessagingContext(&other));
  EXPECT_FALSE(push->IsExternalMessagingContext(&writer));
}

TEST(ConnectionContext, ProviderAndInterfaceDecideInterfaceType) {
  CListProvider provider;
  SContextHolder context;
  // The context takes over the provider's flags and interface type here. It keeps them as its own
  // values, which is why the flags are still 0x10 after the provider has been removed at the end.
  context->SetProvider(&provider);
  EXPECT_EQ(context->GetBufferingFlags(), 0x10u);
  EXPECT_FALSE(context->IsIncludePacketPayloadRequired());
  EXPECT_EQ(context->GetInterfaceType(), NIT_Cellular);
  context->SetInterfaceName(L"wlan0");
  // A name found in the provider's list overrides the type taken from the provider: cellular
  // becomes WiFi with wlan0.
  EXPECT_EQ(context->GetInterfaceType(), NIT_WiFi);
  context->SetInterfaceName(L"nosuch0");  // unknown: type kept
  EXPECT_EQ(context->GetInterfaceType(), NIT_WiFi);
  EXPECT_EQ(context->GetInterfaceName(), L"nosuch0");
  context->SetInterfaceName(nullptr);
  EXPECT_TRUE(context->GetInterfaceName().empty());
  context->SetProvider(nullptr);  // nothing changes but the provider
  EXPECT_EQ(context->GetBufferingFlags(), 0x10u);
  EXPECT_EQ(context->GetNetworkProvider(), nullptr);
}

TEST(ConnectionContext, MaintenanceTimesAreDerivedFromDisconnectionTime) {
  // The expected values are disconnection, near disconnection, keep alive and request time. The
  // rows fit fractions rounded down: near is 3/4 of the total; keep alive and request are 30% and
  // 60% when opened, 35% and 50% when accepted. For 7 seconds opened that is 5.25, 2.1 and 4.2,
  // hence 5, 2 and 4. In these rows keep alive comes before request, and request before near
  // disconnection.
  struct SCase {
    int iSeconds;
    bool bAccepted;
    int aExpected[4];
  } cases[] = {
      {60, false, {60, 45, 18, 36}},
      {60, true, {60, 45, 21, 30}},
      {10, true, {10, 7, 3, 5}},
      {7, false, {7, 5, 2, 4}},
  };
  for (const SCase& c : cases) {
    CMessagingConnnectionContext::SConnectionMaintenanceTimes times;
    times.Set(c.iSeconds, c.bAccepted);
    EXPECT_EQ(times.m_iDisconnectionTime, c.aExpected[0]);
    EXPECT_EQ(times.m_iNearDisconnectionTime, c.aExpected[1]);
    EXPECT_EQ(times.m_iKeepAliveTime, c.aExpected[2]) << c.iSeconds << c.bAccepted;
    EXPECT_EQ(times.m_iRequestTime, c.aExpected[3]) << c.iSeconds << c.bAccepted;
  }
}

TEST(ConnectionContext, CountedMembersAreReplacedReferenceFirst) {
  // Declared outside the inner block so that they outlive the rig, and the counts can still be
  // read after the context has been destroyed.
  CCountingMonitorChannel first, second;
  {
    SContextRig rig;
    rig.pContext->SetMonitorChannel(&first);
    rig.pContext->SetMonitorChannel(&first);  // the same: no second reference
    EXPECT_EQ(first.m_iRefs, 1);
    first.m_iIdentifications = 1;
    EXPECT_TRUE(rig.pContext->HasRemoteIdentification());
    rig.pContext->SetMonitorChannel(&second);
    EXPECT_EQ(first.m_iRefs, 0);
    EXPECT_EQ(second.m_iRefs, 1);
    // The answer now comes from the second channel, which has no identifications; the first one
    // still has its 1.
    EXPECT_FALSE(rig.pContext->HasRemoteIdentification());
    // A reset detaches the channel: told it has no context, then released.
    rig.pContext->ResetConversation();
    EXPECT_EQ(second.m_iRefs, 0);
    // Exactly one call, the one with null: attaching a channel does not by itself tell it the
    // context.
    ASSERT_EQ(second.m_vContexts.size(), 1u);
    EXPECT_EQ(second.m_vContexts[0], nullptr);
    CStickyScope scope;
    EXPECT_EQ(rig.pContext->GetMonitorChannel(scope), nullptr);
    // Attached again so that the end of the block tests release by destruction, where the steps
    // above tested replacement and reset.
    rig.pContext->SetMonitorChannel(&first);
  }
  // Destruction detaches and releases it too.
  EXPECT_EQ(first.m_iRefs, 0);
  EXPECT_EQ(first.m_vContexts.back(), nullptr);
}

TEST(ConnectionContext, ResetStartsTheConversationAgain) {
  SContextRig rig;
  CMessagingConnnectionContext* p = rig.pContext;
  // Two devices take different ways: 5 is left waiting in the queue for the reset to clear, 6 is
  // marked as sent and removed by its disconnection.
  EXPECT_EQ(p->QueueDeviceToSend(5), QDR_QUEUED);
  p->MarkDeviceSent(6);
  EXPECT_EQ(p->GetDevicesSent(), std::set<int>{6});
  p->HandleDeviceDisconnection(6);
  EXPECT_TRUE(p->GetDevicesSent().empty());
  // Makes the received and sent figures differ from zero, as the zero checks after the reset would
  // otherwise prove nothing.
  p->SumTCPReadSize(100);
  p->InternalLogSendMessage("<vrx:Message/>");
  // A partial message is kept between events.
  rig.Step("<vrx:Message xmlns:vrx=\"urn:x\"><vrx:CaptureDevice");
  EXPECT_FALSE(p->GetChannel(0)->m_sXMLMessage.empty());
  // A graceful disconnection only marks the context as closing at this stage, and the reset
  // withdraws the mark.
  p->DisconnectGracefully();
  EXPECT_TRUE(p->IsClosing());
  p->ResetConversation();
  EXPECT_FALSE(p->IsClosing());
  EXPECT_TRUE(p->GetDevicesToSend().empty());
  EXPECT_EQ(p->GetReceivedSummary().GetTotalBytes(), 0);
  EXPECT_EQ(p->GetSentMessagesCount(), 0);
  EXPECT_TRUE(p->GetChannel(0)->m_sXMLMessage.empty());
  EXPECT_EQ(p->GetReadState(), CMessagingConnnectionContext::RS_UNDEFINED);
  // Resetting does not undo the detected format.
  EXPECT_EQ(p->GetFormat(), CF_VRX_XML);
}

TEST(ConnectionContext, DisconnectActsOnceAndReleasesEverything) {
  SContextRig rig;
  CMessagingConnnectionContext* p = rig.pContext;
  p->Disconnect();
  EXPECT_FALSE(p->IsInUse());
  EXPECT_FALSE(rig.pConnection->IsOpen());
  EXPECT_EQ(rig.hub.m_iTerminations, 1);
  EXPECT_EQ(p->GetHub(), nullptr);
  CStickyScope scope;
  EXPECT_EQ(p->GetConnection(scope), nullptr);
  // Taken after the first Disconnect. The test does not fix how many calls the first teardown
  // makes on the connection, only that later ones add none.
  const int iDisconnects = rig.pConnection->m_iDisconnects;
  p->Disconnect();
  p->DisconnectGracefully();
  p->DisconnectGracefully();
  EXPECT_EQ(rig.hub.m_iTerminations, 1);
  EXPECT_EQ(rig.pConnection->m_iDisconnects, iDisconnects);
  // Nothing to converse with any more.
  CMutexProtection lock(p->GetConversationMutex());
  // Conversation() is asked with the conversation mutex held, and null is a normal answer that
  // callers have to check for after a disconnection.
  EXPECT_FALSE(p->Conversation());
}

TEST(ConnectionContext, ContextWithoutSetUpIsDestroyedQuietly) {
  // Held by a plain pointer instead of the holder so that the final Release is a visible step of
  // the test. Without hub or connection the queries must fall back to neutral answers: 0, false or
  // DAL_UNDEFINED.
  CMessagingConnnectionContext* p = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  p->AddRef();
  EXPECT_EQ(p->GetFormat(), CF_UNKNOWN);
  EXPECT_EQ(p->GetCurrentWriteQueueLength(), 0);
  EXPECT_EQ(p->GetReliableOutputQueueAvailableLength(), 0);
  EXPECT_FALSE(p->IsRemoteDeviceBroadcastAllowed());
  EXPECT_EQ(p->GetDeviceAccessLevel(7), DAL_UNDEFINED);
  p->Release();
}

TEST(ConnectionContext, PeerAndHubQueries) {
  SContextRig accepted(true);
  // Who decides depends on the direction. For an accepted peer it is the bar set on the context;
  // for an opened one it is the hub's m_bBroadcastToServers, which is why the second rig starts
  // refused and changes with the hub's flag.
  accepted.pContext->SetRemoteDeviceBroadcastBarred(true);
  EXPECT_FALSE(accepted.pContext->IsRemoteDeviceBroadcastAllowed());
  accepted.pContext->SetRemoteDeviceBroadcastBarred(false);
  EXPECT_TRUE(accepted.pContext->IsRemoteDeviceBroadcastAllowed());
  SContextRig opened(false, CF_VRX_BIN);
  EXPECT_FALSE(opened.pContext->IsRemoteDeviceBroadcastAllowed());
  opened.hub.m_bBroadcastToServers = true;
  EXPECT_TRUE(opened.pContext->IsRemoteDeviceBroadcastAllowed());

  EXPECT_EQ(accepted.pContext->GetDeviceAccessLevel(7), DAL_ACTIVE);
  // Levels are ordered: active access to device 7 also satisfies a request for passive access,
  // while device 8 does not even reach DAL_AWARE.
  EXPECT_TRUE(accepted.pContext->IsDeviceAccessSufficient(7, DAL_PASSIVE));
  EXPECT_FALSE(accepted.pContext->IsDeviceAccessSufficient(8, DAL_AWARE));
  EXPECT_EQ(accepted.pContext->GetReliableOutputQueueAvailableLength(), 1000);
  EXPECT_TRUE(accepted.pContext->IsLocalIPAddress(""));
  accepted.pContext->SetLocalTCPContextParameters("127.0.0.1", 12654);
  EXPECT_TRUE(accepted.pContext->IsLocalIPAddress("127.0.0.1"));
  EXPECT_EQ(accepted.pContext->GetLocalTCPPort(), 12654);
  accepted.pContext->SetLocalAddress(nullptr);
  EXPECT_TRUE(accepted.pContext->GetLocalAddress().empty());

  CStickyScope scope;
  // Without an owner set, a context is its own preferred one.
  EXPECT_EQ(accepted.pContext->GetPreferredConnectionContext(scope), accepted.pContext);
  struct SOwner : IHasPreferredConnectionContext {
    CMessagingConnnectionContext* pPreferred = nullptr;
    CMessagingConnnectionContext* GetPreferredConnectionContext(CMessagingConnnectionContext*,
                                                                CStickyScope& s) override {
      // The reference goes into the caller's scope before the pointer is returned, so the context
      // stays valid as long as that scope does.
      s.Assign(static_cast<ILink*>(pPreferred));
      return pPreferred;
    }
  } owner;
  owner.pPreferred = opened.pContext;
  accepted.pContext->SetAutomaticConnection(&owner);
  CStickyScope other;
  EXPECT_EQ(accepted.pContext->GetPreferredConnectionContext(other), opened.pContext);

  accepted.pContext->SetTitle(L"Main");
  accepted.pContext->SetTitle(L"");  // ignored
  EXPECT_EQ(accepted.pContext->GetTitle(), L"Main");
  CMonitorIdentification login;
  login.m_wsUserName = L"op";
  login.m_wsPassword = L"pw";
  accepted.pContext->SetLocalMonitorIdentification(&login);
  // Changed after the call to show that the context holds a copy; "op" must still be there.
  login.m_wsUserName = L"changed";
  ASSERT_NE(accepted.pContext->GetLocalMonitorIdentification(), nullptr);
  EXPECT_EQ(accepted.pContext->GetLocalMonitorIdentification()->m_wsUserName, L"op");
  accepted.pContext->SetLocalMonitorIdentification(nullptr);
  EXPECT_EQ(accepted.pContext->GetLocalMonitorIdentification(), nullptr);
  SMediaRecorderStatus status;
  status.m_vRecordings.resize(2);
  // Only the second entry is marked, so the check covers the content of the entries and not just
  // their number.
  status.m_vRecordings[1].m_iDeviceID = 9;
  accepted.pContext->SetMediaRecordingStatus(status);
  ASSERT_EQ(accepted.pContext->GetMediaRecordingStatus().m_vRecordings.size(), 2u);
  EXPECT_EQ(accepted.pContext->GetMediaRecordingStatus().m_vRecordings[1].m_iDeviceID, 9);
}

TEST(ConnectionContext, SettingUpAgainOverTheSameConnectionKeepsItOpen) {
  SContextRig rig;
  // A second set-up over the connection that is already current must not
  // close it when the old reader goes.
  rig.pContext->SetTCPContextParameters(&rig.hub, rig.pConnection, true, "peer.example", "10.1.2.3",
                                        40001, false, &rig.logger, nullptr, CF_UNKNOWN, false);
  EXPECT_TRUE(rig.pConnection->IsOpen());
  // An open connection alone would not prove much. A message must also pass through the new reader
  // and reach the hub exactly once.
  EXPECT_TRUE(rig.Step(vrxtest::Message("<vrx:CaptureDeviceEvent/>")));
  EXPECT_EQ(rig.hub.m_vRecords.size(), 1u);
}

}  // namespace
