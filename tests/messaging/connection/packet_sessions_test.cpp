// The start and the end of a conversation: the opening of a client
// conversation in each format, a UDP packet session whose server is known
// by name (the unit's hosts file, or a real dnsmasq on 127.0.0.2) resolving
// it and opening towards it over real sockets on loopback, and the one
// end-of-session packet of a plain packet session, checked by an independent
// python3 peer.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>

#include <string>
#include <vector>

#include "core/UnitPaths.h"
#include "support/messaging/maintenance_test_support.h"
#include "support/messaging/tcp_test_hub.h"
#include "support/messaging/udp_session_support.h"
#include "support/messaging/web_front_stub.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/dns_test_support.h"
#include "support/transport/dnsmasq_support.h"
#include "support/transport/fake_provider.h"

namespace {

using MCC = CMessagingConnnectionContext;
using vrxtest::Narrow;

// ---- Client start in every format ---------------------------------------------------------------

// The opening of each format on a client's byte stream.
TEST(PacketSessionsTest, ClientConversationOpensInItsFormat) {
  struct SCase {
    EConnectionFormat eFormat;
    bool bFrontAccepts;
    bool bResult;
    const char* szFrontCall;  // "" for none
    const char* szSentPrefix;  // the start of the bytes sent ("" for none)
    bool bNodeAttributes;      // the node attributes went (as text or a chunk)
  };
  const SCase aCases[] = {
      {CF_VRX_XML, true, true, "", "<", true},
      {CF_VRX_BIN, true, true, "", "\x01\x2A\x53\xE8", true},
      {CF_HTTP, true, true, "", "HEAD / HTTP/1.1\r\n", false},
      {CF_RTSP, true, true, "RTSP_CONNECT", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", false},
      {CF_RTSP, false, false, "RTSP_CONNECT", "OPTIONS * RTSP/1.0\r\n", false},
      // RTMP sends C0 and C1; the front hears of the conversation once the
      // server's handshake is read.
      {CF_RTMP, true, true, "", "\x03", false},
      {CF_RTMP, false, true, "", "\x03", false},
      {CF_WEB_REQUEST_1, true, true, "SOCIAL_REQUEST", "GET /start/channel-7 HTTP/1.1\r\n", false},
      {CF_WEBSOCKET, true, false, "", "", false},
      {CF_GPHERO4, true, false, "", "", false},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(std::to_string(c.eFormat) + (c.bFrontAccepts ? " accepted" : " refused"));
    vrxtest::SContextRig rig(false, c.eFormat);
    vrxtest::CStubWebFront front;
    front.m_bClientStartsAccepted = c.bFrontAccepts;
    rig.hub.m_pWebFront = &front;
    // C0 and C1 go in one send.
    if (c.eFormat == CF_RTMP) rig.pConnection->m_iAvailable = 2000;
    CMutexProtection lock(rig.pContext->GetConversationMutex());
    SSocialNetwork1ConnectionParams params;
    params.m_wsChannelIdentifier = L"channel-7";
    rig.pContext->SetSocialNetwork1Params(params);
    EXPECT_EQ(rig.pContext->StartClientConversation(), c.bResult);
    EXPECT_EQ(rig.pContext->GetReadState(), MCC::RS_LOOK_FOR_HEADER);
    EXPECT_EQ(rig.pContext->GetConnectAttempts(), 0);
    const std::string sSent = rig.pConnection->Sent();
    EXPECT_EQ(sSent.substr(0, strlen(c.szSentPrefix)), c.szSentPrefix);
    if (!*c.szSentPrefix) {
      EXPECT_EQ(sSent, "");
    }
    if (c.eFormat == CF_RTMP) {
      EXPECT_EQ(sSent.size(), 1537u);
    }
    std::vector<std::string> vTexts =
        c.eFormat == CF_VRX_BIN ? vrxtest::InflateChunks(sSent) : std::vector<std::string>{sSent};
    EXPECT_EQ(vrxtest::MaintenanceTypes(vTexts).size(), c.bNodeAttributes ? 1u : 0u);
    if (c.bNodeAttributes) {
      EXPECT_EQ(vrxtest::MaintenanceTypes(vTexts)[0], "Node Attributes");
    }
    std::vector<std::string> vKinds;
    for (const vrxtest::SFrontCall& call : front.m_vCalls) vKinds.push_back(call.sKind);
    EXPECT_EQ(vKinds, *c.szFrontCall ? std::vector<std::string>{c.szFrontCall}
                                     : std::vector<std::string>{});
    if (c.eFormat == CF_WEB_REQUEST_1) {
      EXPECT_EQ(front.m_vCalls[0].sSubject, "channel-7");
    }
  }
}

// The social-network request awaits its reply: the reply's content goes to
// the front as that reply; a front-less hub opens nothing.
TEST(PacketSessionsTest, SocialNetworkRequestTakesItsReplyAndNeedsAFront) {
  {
    vrxtest::SContextRig rig(false, CF_WEB_REQUEST_1);
    vrxtest::CStubWebFront front;
    rig.hub.m_pWebFront = &front;
    {
      CMutexProtection lock(rig.pContext->GetConversationMutex());
      ASSERT_TRUE(rig.pContext->StartClientConversation());
    }
    EXPECT_TRUE(rig.Step("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nrtmp://x/y/z"));
    const std::vector<vrxtest::SFrontCall> vReplies = front.Calls("SOCIAL");
    ASSERT_EQ(vReplies.size(), 1u);
    EXPECT_EQ(vReplies[0].sBody, "rtmp://x/y/z");
  }
  for (EConnectionFormat eFormat : {CF_RTMP, CF_RTSP, CF_WEB_REQUEST_1}) {
    SCOPED_TRACE(eFormat);
    vrxtest::SContextRig rig(false, eFormat);
    CMutexProtection lock(rig.pContext->GetConversationMutex());
    EXPECT_FALSE(rig.pContext->StartClientConversation());
    EXPECT_EQ(rig.pConnection->Sent(), "");
  }
}

// ---- A packet session on real sockets ---------------------------------------------------------------

// A client packet session of the unit on 127.0.0.1: the hub's datagram
// listener (whose sender the context gets), the real provider on a
// multiplexer the test pumps, a sending scheduler the test runs.
struct SLoopbackSession {
  SLoopbackSession() {
    provider.SetSocketTrafficListener(&listener);
    int iPort = 0;
    pReceiver = provider.AcceptPackets(nullptr, "127.0.0.1", &iPort, false, &parser);
    if (pReceiver) pReceiver->AddRef();
    hub.m_fnCreateSender = [this] { return pReceiver ? pReceiver->CreatePacketsSender() : nullptr; };
    pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    pContext->AddRef();
    parser.m_pContext = pContext;
  }
  ~SLoopbackSession() {
    parser.m_pContext = nullptr;
    {
      CMutexProtection lock(pContext->GetConversationMutex());
      pContext->Disconnect();
    }
    pContext->Release();
    hub.m_fnCreateSender = nullptr;
    if (pReceiver) {
      pReceiver->Disconnect();
      pReceiver->Release();
    }
  }
  SLoopbackSession(const SLoopbackSession&) = delete;
  SLoopbackSession& operator=(const SLoopbackSession&) = delete;

  void SetUp(const char* szName, const char* szNumeric, int iPort) {
    CMutexProtection lock(pContext->GetConversationMutex());
    pContext->SetUDPContextParameters(&hub, false, szName, szNumeric, iPort, &logger, &provider,
                                      CF_VRX_BIN);
    pContext->SetLocalUDPContextParameters("127.0.0.1", 0);
    pContext->SetDisconnectionTime(60, false);
  }
  void RunJobs() {
    while (hub.m_scheduler.Poll() == IScheduler::PollTookEntries) {
    }
  }

  CSocketTrafficListener listener;
  CSocketConnectionsProvider provider;
  vrxsend::CSendingHub hub;
  vrxtest::CRecordingXMLLogger logger;
  vrxsend::CSessionParser parser;
  IPacketsReceiver* pReceiver = nullptr;
  CMessagingConnnectionContext* pContext = nullptr;
};

// The text of a type-18 opening piece, inflated.
std::string OpeningText(const std::string& sDatagram) {
  const vrxsend::SSentPacket sent = vrxsend::ReadSentPacket(sDatagram);
  EXPECT_EQ(sent.iError, 0);
  EXPECT_EQ(sent.iType, SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PIECE);
  EXPECT_EQ(sent.dwFlags & (MCC::MPF_SESSION_START | MCC::MPF_MESSAGE_PIECE),
            static_cast<uint32_t>(MCC::MPF_SESSION_START | MCC::MPF_MESSAGE_PIECE));
  const std::vector<std::string> vTexts = vrxtest::InflateChunks(vrxtest::Chunk(sent.sPayload));
  return vTexts.empty() ? std::string() : vTexts[0];
}

// A session to a server named in the unit's hosts file, and to one named
// through a real dnsmasq: the name resolves, the sender is aimed at the
// address, and the client conversation opens there with the node
// attributes (the hub starts it for the hosts-file name, which is at hand;
// a later answer starts it itself, at once).
TEST(PacketSessionsTest, UdpSessionToANamedServerResolvesAndOpensTowardsIt) {
  const std::string sHosts = mu::UnitPath(std::string("/etc/hosts"));
  const std::string sResolvConf = mu::UnitPath(std::string("/etc/resolv.conf"));
  vrxtest::MakeParentFolders(sHosts);
  ASSERT_TRUE(vrxtest::WriteFile(sHosts, "# the unit's own\n127.0.0.1\tserverhost\n"));
  vrxtest::TempDir dir;
  ASSERT_TRUE(vrxtest::WriteFile(dir.File("hosts"), "127.0.0.1 server.test.lan\n"));
  const char* szDnsmasq = vrxtest::FindDnsmasq();
  vrxtest::CDnsmasq dnsmasq;
  int iDnsPort = 0;
  if (szDnsmasq) {
    std::string sLog;
    iDnsPort = dnsmasq.StartOnFreePort(szDnsmasq, dir, "127.0.0.2", &sLog);
    ASSERT_GT(iDnsPort, 0) << "dnsmasq did not start:\n" << sLog;
    ASSERT_TRUE(vrxtest::WriteFile(sResolvConf, "nameserver 127.0.0.2\n"));
  }
  struct SCase {
    const char* szName;
    bool bThroughDns;
  };
  for (const SCase& c : {SCase{"serverhost", false}, SCase{"server.test.lan", true}}) {
    SCOPED_TRACE(c.szName);
    if (c.bThroughDns && !szDnsmasq) {
      ADD_FAILURE() << "dnsmasq is not installed (dnsmasq-base)";
      continue;
    }
    vrxtest::CLoopbackUdp server("127.0.0.1");
    ASSERT_TRUE(server.IsBound());
    SLoopbackSession session;
    ASSERT_NE(session.pReceiver, nullptr);
    session.SetUp(c.szName, "", server.Port());
    CStickyScope resolutionScope;
    session.pContext->GetHostAddressResolution(resolutionScope)->SetServerPorts(iDnsPort, 137);
    bool bTargetSet = false;
    ASSERT_TRUE(session.pContext->InitPacketsSender(bTargetSet));
    EXPECT_EQ(bTargetSet, !c.bThroughDns);
    if (c.bThroughDns) {
      EXPECT_EQ(session.pContext->GetRemoteUDPNumeric(), "");
      CStickyScope scope;
      CHostAddressResolution* pResolution = session.pContext->GetHostAddressResolution(scope);
      ASSERT_TRUE(vrxtest::PumpUntil(session.listener, [&] {
        return pResolution->GetState() == CHostAddressResolution::StateAnswered;
      }, 20000));
      // The answer is taken by a job of the sending scheduler, which opens
      // the session without waiting for a tick.
      session.RunJobs();
      const auto vResolved = session.logger.Find("Target address resolved");
      ASSERT_EQ(vResolved.size(), 1u);
      EXPECT_EQ(vResolved[0].Param("Original UDP Address"), "server.test.lan");
      EXPECT_EQ(vResolved[0].Param("Resolved UDP Address"), "127.0.0.1");
    } else {
      ASSERT_TRUE(session.pContext->ScheduleStartClientConversation());
    }
    EXPECT_EQ(session.pContext->GetRemoteUDPNumeric(), "127.0.0.1");
    session.RunJobs();
    EXPECT_TRUE(session.pContext->IsConnectionMessageSent());
    std::string sDatagram;
    int iFrom = 0;
    ASSERT_TRUE(server.Receive(sDatagram, iFrom, 20000));
    EXPECT_EQ(iFrom, session.pReceiver->GetPortNumber());
    EXPECT_EQ(vrxtest::MaintenanceTypes({OpeningText(sDatagram)}),
              std::vector<std::string>{"Node Attributes"});
  }
  unlink(sHosts.c_str());
  unlink(sResolvConf.c_str());
}

// ---- The end of a plain packet session --------------------------------------------------------------

// Disconnect tells the peer once: one type-18 packet with flags 2, no
// payload, the next message number and the acknowledgement of the peer's
// last piece; the second Disconnect sends nothing and the hub hears of the
// end once. The peer is a python3 reader of the wire layout.
TEST(PacketSessionsTest, DisconnectSendsThePeerExactlyOneEndOfSessionPacket) {
  vrxtest::TempDir dir;
  const std::string sPortFile = dir.File("port");
  const pid_t pid = vrxtest::SpawnWithOutput(
      {"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/messaging/connection/end_of_session_peer.py",
       sPortFile, "2", "5"},
      dir.File("peer.out"), dir.File("peer.err"));
  ASSERT_GT(pid, 0);
  SLoopbackSession session;
  ASSERT_NE(session.pReceiver, nullptr);
  const bool bPortWritten =
      vrxtest::PumpUntil(session.listener, [&] { return !vrxtest::ReadFile(sPortFile).empty(); },
                         30000);
  int iStatus = 0;
  if (!bPortWritten) {
    kill(pid, SIGKILL);
    waitpid(pid, &iStatus, 0);
    FAIL() << "the peer did not start: " << vrxtest::ReadFile(dir.File("peer.err"));
  }
  const int iPeerPort = atoi(vrxtest::ReadFile(sPortFile).c_str());
  session.SetUp("127.0.0.1", "127.0.0.1", iPeerPort);
  bool bTargetSet = false;
  ASSERT_TRUE(session.pContext->InitPacketsSender(bTargetSet));
  ASSERT_TRUE(bTargetSet);
  // The peer's piece 5 arrives and is acknowledged (the unit's message 1).
  SBinaryPacketFields piece;
  const std::string sPiece = vrxsend::PeerPiece(
      MCC::MPF_MESSAGE_PIECE, 5, 0,
      vrxsend::Compress(vrxtest::Message("<vrx:CaptureDeviceEvent vrx:Index=\"1\"/>")));
  ASSERT_TRUE(vrxsend::ParsePeerPacket(piece, sPiece));
  {
    CMutexProtection lock(session.pContext->GetConversationMutex());
    session.pContext->HandleCompressedMessagePacket(piece);
  }
  session.RunJobs();
  EXPECT_EQ(session.pContext->GetAcknowledgementNumber(), 5u);
  EXPECT_EQ(session.pContext->GetLastSentMessageNumber(), 1u);
  const int iPoolFree = session.hub.m_pool.GetNumAvailablePackets();
  {
    CMutexProtection lock(session.pContext->GetConversationMutex());
    session.pContext->Disconnect();
    session.pContext->Disconnect();
  }
  EXPECT_EQ(session.hub.m_iTerminations, 1);
  // Built on the spot: the pool lent nothing for it.
  EXPECT_EQ(session.hub.m_pool.GetNumAvailablePackets(), iPoolFree);
  vrxtest::CLoopbackUdp done("127.0.0.1");
  ASSERT_TRUE(done.SendTo("127.0.0.1", iPeerPort, "TEST-DONE"));
  ASSERT_TRUE(vrxtest::ServeUntilExited(session.listener, pid, iStatus));
  EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0)
      << vrxtest::ReadFile(dir.File("peer.out")) << vrxtest::ReadFile(dir.File("peer.err"));
}

// The end-of-session packet goes even while a copied datagram holds the
// context's one copy buffer (a provider that keeps no caller data), and
// only a plain UDP session sends one.
TEST(PacketSessionsTest, EndOfSessionPacketGoesBesideACopiedDatagramAndOnlyOnUdp) {
  vrxsend::CSendingHub hub;
  vrxtest::CRecordingXMLLogger logger;
  vrxtest::CFakeProvider provider(0x02);
  vrxtest::CFakePacketsSender* pSender = vrxtest::NewFakePacketsSender();
  CStickyScope senderScope(pSender);
  hub.m_fnCreateSender = [pSender] { return pSender; };
  CMessagingConnnectionContext* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  CStickyScope contextScope(static_cast<ILink*>(pContext));
  CMutexProtection lock(pContext->GetConversationMutex());
  pContext->SetUDPContextParameters(&hub, true, "10.1.2.3", "10.1.2.3", 12655, &logger, &provider,
                                    CF_VRX_BIN);
  bool bTargetSet = false;
  ASSERT_TRUE(pContext->InitPacketsSender(bTargetSet));
  pSender->m_bHold = true;
  SBinaryPacketFields media;
  ASSERT_TRUE(media.AllocateCompressedMessagePacket("media", 5, 0, 7, 0));
  ASSERT_TRUE(pContext->SendPacketForget(&media, false));
  ASSERT_EQ(pContext->GetTransportSource(), TS_DATAGRAM_COPY);
  pContext->Disconnect();
  const std::vector<std::string> vDatagrams = pSender->TakeDatagrams();
  ASSERT_EQ(vDatagrams.size(), 2u);
  const vrxsend::SSentPacket end = vrxsend::ReadSentPacket(vDatagrams[1]);
  EXPECT_EQ(end.iType, SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PIECE);
  EXPECT_EQ(end.dwFlags, static_cast<uint32_t>(MCC::MPF_END_SESSION));
  EXPECT_EQ(end.sPayload, "");
  EXPECT_EQ(logger.Count("Packet sending rejected - busy"), 0);
  EXPECT_EQ(pSender->m_iDisconnects.load(), 1);
  pContext->Disconnect();
  EXPECT_TRUE(pSender->TakeDatagrams().empty());

  // A TCP conversation has no packets sender and sends no such packet.
  vrxtest::SContextRig rig(true, CF_VRX_BIN);
  CMutexProtection rigLock(rig.pContext->GetConversationMutex());
  rig.pContext->Disconnect();
  EXPECT_EQ(rig.pConnection->Sent(), "");
  EXPECT_EQ(rig.hub.m_iTerminations, 1);
}

}  // namespace
