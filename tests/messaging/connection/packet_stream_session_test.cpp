// A UDP packet session and its loss-less packet stream: the stream packets
// the hub hands to the context (HandleConnectionPacket), with the peer's
// packets made from their fields and the unit's datagrams read back from a
// fake sender. A stray stream packet leaves the plain session alone; a
// client start attaches a stream in place of the datagram window; the
// stream's sessions restart or end the conversation.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/messaging/maintenance_test_support.h"
#include "support/messaging/sending_test_support.h"
#include "support/messaging/udp_session_support.h"
#include "support/transport/fake_provider.h"
#include "support/transport/stream_test_support.h"

namespace {

using MCC = CMessagingConnnectionContext;
using BPF = SBinaryPacketFields;

// One UDP packet session of the unit whose peer's stream packets the test
// hands over as the hub does.
struct SStreamSessionRig {
  // iBufferingFlags: the provider's (0x02: datagrams wait for their
  // transport, which the fake sender can hold).
  explicit SStreamSessionRig(bool bAccepted, int iBufferingFlags = 0) : provider(iBufferingFlags) {
    pSender = vrxtest::NewFakePacketsSender();
    pSender->AddRef();
    hub.m_fnCreateSender = [this] { return pSender; };
    pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    pContext->AddRef();
    CMutexProtection lock(pContext->GetConversationMutex());
    pContext->SetUDPContextParameters(&hub, bAccepted, "10.1.2.3", "10.1.2.3", 12655, &logger,
                                      &provider, CF_VRX_BIN);
    pContext->SetDisconnectionTime(60, bAccepted);
    bool bTarget = false;
    pContext->InitPacketsSender(bTarget);
  }
  ~SStreamSessionRig() {
    {
      CMutexProtection lock(pContext->GetConversationMutex());
      pContext->Disconnect();
    }
    RunJobs();
    pContext->Release();
    hub.m_scheduler.AbortAll();
    EXPECT_EQ(hub.m_pool.GetNumAvailablePackets(), hub.m_pool.GetNumPackets())
        << "packets were not given back to the pool";
    pSender->Release();
  }
  SStreamSessionRig(const SStreamSessionRig&) = delete;
  SStreamSessionRig& operator=(const SStreamSessionRig&) = delete;

  void RunJobs() {
    while (hub.m_scheduler.Poll() == IScheduler::PollTookEntries) {
    }
  }
  // One stream packet of the peer, handed over as the hub does; true when
  // the context kept it.
  // A client start, its answers sent.
  void Start(uint8_t bySession) {
    Hand(ClientStart(bySession));
    RunJobs();
  }
  bool Hand(const vrxstream::SPeerPacket& spec) {
    SBinaryPacketFields* pPacket = hub.ReceiveDatagram(vrxstream::MakeDatagram(spec));
    EXPECT_NE(pPacket, nullptr);
    if (!pPacket) return false;
    bool bReturnPacket = true;
    {
      CMutexProtection lock(pContext->GetConversationMutex());
      pContext->HandleConnectionPacket(pPacket, bReturnPacket);
    }
    if (bReturnPacket) hub.ReturnPacket(pPacket);
    return !bReturnPacket;
  }
  static vrxstream::SPeerPacket ClientStart(uint8_t bySession) {
    vrxstream::SPeerPacket spec;
    spec.eType = BPF::BPT_STREAM_CLIENT_START;
    spec.bySession = bySession;
    spec.uWindow = 8;
    spec.uFrameSize = 1100;
    return spec;
  }
  static vrxstream::SPeerPacket Data(uint8_t bySession, uint32_t uSerial,
                                           const std::string& sPayload) {
    vrxstream::SPeerPacket spec;
    spec.bySession = bySession;
    spec.uSerial = uSerial;
    spec.sPayload = sPayload;
    return spec;
  }
  // Queues one message through the datagram window (flags 4).
  bool QueueMessage(int iIndex) {
    const std::string sText = vrxsend::TestEvent(iIndex, 0);
    return pContext->SendXMLTextMessage(sText.data(), static_cast<int>(sText.size()), nullptr, 4);
  }
  std::vector<vrxstream::SSentPacket> Sent() {
    return vrxstream::ParseDatagrams(pSender->TakeDatagrams());
  }
  static std::vector<int> Types(const std::vector<vrxstream::SSentPacket>& vSent) {
    std::vector<int> v;
    for (const auto& sent : vSent) v.push_back(sent.iType);
    return v;
  }
  EConnectionFormat Format() { return pContext->GetFormat(); }

  vrxsend::CSendingHub hub;
  vrxtest::CRecordingXMLLogger logger;
  vrxtest::CFakeProvider provider;
  vrxtest::CFakeSecureFactory factory;
  vrxtest::CFakePacketsSender* pSender = nullptr;
  CMessagingConnnectionContext* pContext = nullptr;
};

// A binary chunk carrying one message (compressed, as a peer sends it).
std::string ChunkOf(int iIndex) {
  return vrxtest::Chunk(vrxsend::Compress(vrxsend::TestEvent(iIndex, 0)));
}

// Every stream packet but a client start, on a plain session: dropped; the
// session keeps its window and the message it queued, and no stream comes.
TEST(PacketStreamSessionTest, StrayStreamPacketLeavesThePlainSessionAlone) {
  const BPF::EBinaryPacketType aTypes[] = {
      BPF::BPT_STREAM_DATA,  BPF::BPT_STREAM_ACK,       BPF::BPT_STREAM_RESET,
      BPF::BPT_STREAM_SERVER_START, BPF::BPT_STREAM_END, BPF::BPT_STREAM_MULTI_ACK,
      BPF::BPT_STREAM_FEATURES, BPF::BPT_STREAM_ALIVE};
  for (BPF::EBinaryPacketType eType : aTypes) {
    SCOPED_TRACE(static_cast<int>(eType));
    SStreamSessionRig rig(false);
    ASSERT_TRUE(rig.QueueMessage(1));
    rig.RunJobs();
    ASSERT_EQ(rig.Types(rig.Sent()), std::vector<int>{BPF::BPT_COMPRESSED_MESSAGE_PIECE});
    vrxstream::SPeerPacket spec = SStreamSessionRig::Data(3, 0, ChunkOf(1));
    spec.eType = eType;
    spec.uWindow = 8;
    spec.uFrameSize = 1100;
    spec.vSerials = {0, 1};
    EXPECT_FALSE(rig.Hand(spec));
    EXPECT_FALSE(rig.pContext->HasPacketStream());
    EXPECT_TRUE(rig.pContext->IsMessagePacketQueued());
    MCC::SMessageQueueCounters counters;
    ASSERT_TRUE(rig.pContext->GetMessageQueueCounters(counters));
    EXPECT_EQ(counters.iQueuedMessages, 1);
    rig.RunJobs();
    EXPECT_TRUE(rig.Sent().empty());
    EXPECT_TRUE(rig.hub.m_vRecords.empty());
  }
}

// A client start attaches a stream that answers it; the datagram window
// and the message it still queued are gone; the session's messages then
// travel as chunks on the stream, and the peer's chunks arrive through it.
TEST(PacketStreamSessionTest, ClientStartAttachesAStreamInPlaceOfTheWindow) {
  SStreamSessionRig rig(true);
  ASSERT_TRUE(rig.QueueMessage(1));
  rig.RunJobs();
  rig.Sent();
  rig.Hand(SStreamSessionRig::ClientStart(7));
  ASSERT_TRUE(rig.pContext->HasPacketStream());
  EXPECT_FALSE(rig.pContext->IsMessagePacketQueued());
  MCC::SMessageQueueCounters counters;
  EXPECT_FALSE(rig.pContext->GetMessageQueueCounters(counters));
  CStickyScope streamScope;
  CBiPacketStream* pStream = rig.pContext->GetPacketStream(streamScope);
  ASSERT_NE(pStream, nullptr);
  EXPECT_EQ(pStream->GetConnectionStatus(), IConnection::ConnectionConnected);
  EXPECT_EQ(pStream->GetSessionNumber(), 7);
  EXPECT_EQ(pStream->GetOwnWindow(), rig.hub.m_uiStreamWindow);
  CStickyScope connectionScope;
  EXPECT_EQ(rig.pContext->GetConnection(connectionScope), pStream);
  rig.RunJobs();
  std::vector<vrxstream::SSentPacket> vSent = rig.Sent();
  ASSERT_FALSE(vSent.empty());
  EXPECT_EQ(vSent[0].iType, BPF::BPT_STREAM_SERVER_START);
  EXPECT_EQ(vSent[0].iSession, 7);
  EXPECT_EQ(rig.Format(), CF_UNKNOWN);

  // The peer's chunk: read through the stream, its format detected.
  EXPECT_TRUE(rig.Hand(SStreamSessionRig::Data(7, 0, ChunkOf(5))));
  EXPECT_EQ(rig.Format(), CF_VRX_BIN);
  ASSERT_EQ(rig.hub.m_vRecords.size(), 1u);
  EXPECT_NE(rig.hub.m_vRecords[0].sAttributes.find("vrx:Index=\"5\""), std::string::npos);

  // The unit's message: a chunk in a data packet, not a datagram piece.
  ASSERT_TRUE(rig.QueueMessage(2));
  rig.RunJobs();
  vSent = rig.Sent();
  std::string sStreamBytes;
  for (const auto& sent : vSent) {
    EXPECT_NE(sent.iType, BPF::BPT_COMPRESSED_MESSAGE_PIECE);
    EXPECT_NE(sent.iType, BPF::BPT_COMPRESSED_MESSAGE);
    if (sent.iType == BPF::BPT_STREAM_DATA) sStreamBytes += sent.sPayload;
  }
  const std::vector<std::string> vTexts = vrxtest::InflateChunks(sStreamBytes);
  ASSERT_EQ(vTexts.size(), 1u);
  EXPECT_NE(vTexts[0].find("vrx:Index=\"2\""), std::string::npos);
}

// The window goes while one of its pieces is on its way (the sender still
// holds it): the piece's slot stays valid until that send is done.
TEST(PacketStreamSessionTest, WindowGoingDuringASendKeepsThePieceUntilItsSendIsDone) {
  SStreamSessionRig rig(true, 0x02);
  rig.pSender->m_bHold = true;
  ASSERT_TRUE(rig.QueueMessage(1));
  rig.RunJobs();
  ASSERT_EQ(rig.pContext->GetTransportSource(), TS_MESSAGE_PACKET);
  rig.Start(7);
  ASSERT_TRUE(rig.pContext->HasPacketStream());
  EXPECT_FALSE(rig.pContext->IsMessagePacketQueued());
  // The held piece, then the stream's answers.
  EXPECT_GE(rig.pSender->CompleteHeld(), 1);
  EXPECT_EQ(rig.pContext->GetTransportSource(), TS_NONE);
  EXPECT_EQ(rig.logger.Count("Transport done without sending flag"), 0);
  rig.pSender->m_bHold = false;
  rig.RunJobs();
}

// A client's stream: once the server answers its start, the conversation
// opens on the stream with the node attributes; a reset of the session
// reconnects it (a new client start of another session).
TEST(PacketStreamSessionTest, ClientOpensOnItsStreamAndReconnectsOnAReset) {
  SStreamSessionRig rig(false);
  CBiPacketStream* pStream = nullptr;
  CStickyScope streamScope;
  {
    CMutexProtection lock(rig.pContext->GetConversationMutex());
    ASSERT_TRUE(rig.pContext->SetPacketStream());
    pStream = rig.pContext->GetPacketStream(streamScope);
    ASSERT_NE(pStream, nullptr);
    ASSERT_TRUE(pStream->Connect("10.1.2.3", false, 12655, nullptr));
  }
  rig.RunJobs();
  std::vector<vrxstream::SSentPacket> vSent = rig.Sent();
  ASSERT_FALSE(vSent.empty());
  EXPECT_EQ(vSent[0].iType, BPF::BPT_STREAM_CLIENT_START);
  const uint8_t bySession = pStream->GetSessionNumber();
  EXPECT_EQ(vSent[0].iSession, bySession);

  vrxstream::SPeerPacket answer = SStreamSessionRig::ClientStart(bySession);
  answer.eType = BPF::BPT_STREAM_SERVER_START;
  rig.Hand(answer);
  rig.RunJobs();
  std::string sStreamBytes;
  for (const auto& sent : rig.Sent())
    if (sent.iType == BPF::BPT_STREAM_DATA) sStreamBytes += sent.sPayload;
  EXPECT_EQ(vrxtest::MaintenanceTypes(vrxtest::InflateChunks(sStreamBytes)),
            std::vector<std::string>{"Node Attributes"});
  EXPECT_TRUE(rig.pContext->IsConnectionMessageSent());

  vrxstream::SPeerPacket reset;
  reset.eType = BPF::BPT_STREAM_RESET;
  reset.bySession = bySession;
  rig.Hand(reset);
  rig.RunJobs();
  EXPECT_TRUE(rig.pContext->IsInUse());
  EXPECT_TRUE(rig.pContext->HasPacketStream());
  bool bNewStart = false;
  for (const auto& sent : rig.Sent())
    if (sent.iType == BPF::BPT_STREAM_CLIENT_START && sent.iSession != bySession) bNewStart = true;
  EXPECT_TRUE(bNewStart);
  EXPECT_NE(pStream->GetSessionNumber(), bySession);
}

// A new session on the stream of an accepted context: the conversation
// starts over and the format is detected again from the new session's
// first bytes.
TEST(PacketStreamSessionTest, NewSessionOfAnAcceptedContextDetectsItsFormatAgain) {
  SStreamSessionRig rig(true);
  rig.Start(7);
  EXPECT_TRUE(rig.Hand(SStreamSessionRig::Data(7, 0, ChunkOf(1))));
  ASSERT_EQ(rig.Format(), CF_VRX_BIN);
  // A repeated start of the session in progress is only answered.
  rig.Start(7);
  EXPECT_EQ(rig.Format(), CF_VRX_BIN);
  rig.Start(8);
  EXPECT_EQ(rig.Format(), CF_UNKNOWN);
  EXPECT_TRUE(rig.pContext->IsInUse());
  EXPECT_TRUE(rig.Hand(SStreamSessionRig::Data(8, 0, vrxsend::TestEvent(2, 0))));
  EXPECT_EQ(rig.Format(), CF_VRX_XML);
  EXPECT_EQ(rig.hub.m_vRecords.size(), 2u);
}

// The end or reset of the session ends an accepted context; a packet of
// another session changes nothing.
TEST(PacketStreamSessionTest, EndOrResetOfTheSessionEndsAnAcceptedContext) {
  struct SCase {
    BPF::EBinaryPacketType eType;
    uint8_t bySession;
    bool bEnds;
  };
  const SCase aCases[] = {{BPF::BPT_STREAM_END, 7, true},
                          {BPF::BPT_STREAM_RESET, 7, true},
                          {BPF::BPT_STREAM_END, 9, false},
                          {BPF::BPT_STREAM_RESET, 9, false}};
  for (const SCase& c : aCases) {
    SCOPED_TRACE(std::to_string(c.eType) + " session " + std::to_string(c.bySession));
    SStreamSessionRig rig(true);
    rig.Hand(SStreamSessionRig::ClientStart(7));
    rig.RunJobs();
    vrxstream::SPeerPacket spec;
    spec.eType = c.eType;
    spec.bySession = c.bySession;
    rig.Hand(spec);
    EXPECT_EQ(rig.pContext->IsInUse(), !c.bEnds);
    EXPECT_EQ(rig.pContext->HasPacketStream(), !c.bEnds);
    if (c.eType == BPF::BPT_STREAM_RESET) {
      const auto vLogged = rig.logger.Find("Stream reset packet received");
      ASSERT_EQ(vLogged.size(), 1u);
      EXPECT_EQ(vLogged[0].Param("Session"), std::to_string(c.bySession));
    }
  }
}

// Data waits while the hub's pool is down to the readers' reserve.
TEST(PacketStreamSessionTest, DataIsLeftWhileThePoolIsAtItsReserve) {
  SStreamSessionRig rig(true);
  rig.Hand(SStreamSessionRig::ClientStart(7));
  rig.hub.m_iReservedPackets = rig.hub.m_pool.GetNumPackets() + 1;
  EXPECT_FALSE(rig.Hand(SStreamSessionRig::Data(7, 0, ChunkOf(1))));
  EXPECT_TRUE(rig.hub.m_vRecords.empty());
  rig.hub.m_iReservedPackets = 1;
  EXPECT_TRUE(rig.Hand(SStreamSessionRig::Data(7, 0, ChunkOf(1))));
  EXPECT_EQ(rig.hub.m_vRecords.size(), 1u);
}

// A session over a stream ends without the plain session's end packet: the
// stream ends its own session.
TEST(PacketStreamSessionTest, DisconnectOverAStreamSendsNoPlainEndPacket) {
  SStreamSessionRig rig(true);
  rig.Hand(SStreamSessionRig::ClientStart(7));
  rig.RunJobs();
  rig.Sent();
  {
    CMutexProtection lock(rig.pContext->GetConversationMutex());
    rig.pContext->Disconnect();
  }
  rig.RunJobs();
  const std::vector<int> vTypes = rig.Types(rig.Sent());
  EXPECT_EQ(std::count(vTypes.begin(), vTypes.end(), BPF::BPT_COMPRESSED_MESSAGE_PIECE), 0);
  EXPECT_EQ(std::count(vTypes.begin(), vTypes.end(), BPF::BPT_STREAM_END), 1);
  EXPECT_FALSE(rig.pContext->HasPacketStream());
}

// A TLS session over the stream: the context reads through it; a new
// stream session of an accepted context lets it go and reads the stream
// itself again.
TEST(PacketStreamSessionTest, SecureStreamGivesWayToTheStreamOnANewSession) {
  SStreamSessionRig rig(true);
  rig.hub.m_pFactory = &rig.factory;
  rig.Start(7);
  {
    CMutexProtection lock(rig.pContext->GetConversationMutex());
    ASSERT_TRUE(rig.pContext->SetSecurePacketStream());
  }
  CStickyScope streamScope;
  CBiPacketStream* pStream = rig.pContext->GetPacketStream(streamScope);
  ASSERT_NE(pStream, nullptr);
  ASSERT_NE(rig.factory.m_pLastTLS, nullptr);
  CStickyScope tlsScope(static_cast<IConnection*>(rig.factory.m_pLastTLS));
  EXPECT_TRUE(rig.factory.m_pLastTLS->m_bServer);
  EXPECT_EQ(rig.factory.m_pLastTLS->GetInternalConnection(), pStream);
  CStickyScope connectionScope;
  EXPECT_EQ(rig.pContext->GetConnection(connectionScope), rig.factory.m_pLastTLS);
  std::wstring wsSecurity;
  rig.pContext->GetConnectionSecurity(wsSecurity);
  EXPECT_EQ(wsSecurity, L"TLS 1.0 with AES-256");
  // The session's bytes (a TLS marker first) come through the layer.
  EXPECT_TRUE(rig.Hand(SStreamSessionRig::Data(7, 0, std::string("\x16", 1) + ChunkOf(1))));
  EXPECT_EQ(rig.hub.m_vRecords.size(), 1u);

  rig.Start(8);
  EXPECT_EQ(rig.pContext->GetConnection(connectionScope), pStream);
  rig.pContext->GetConnectionSecurity(wsSecurity);
  EXPECT_EQ(wsSecurity, L"None");
  EXPECT_EQ(pStream->GetConnectionStatus(), IConnection::ConnectionConnected);
  EXPECT_EQ(rig.factory.m_pLastTLS->m_iDisconnects, 0);
  EXPECT_TRUE(rig.Hand(SStreamSessionRig::Data(8, 0, ChunkOf(2))));
  EXPECT_EQ(rig.hub.m_vRecords.size(), 2u);
}

}  // namespace
