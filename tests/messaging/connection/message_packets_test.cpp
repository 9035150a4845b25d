// Messages on plain UDP packet sessions: pieces of the hub's maximal size,
// one piece in flight until it is acknowledged, resends after five
// round-trip estimates on the injected clock, acknowledgements riding on
// pieces or going alone, repeated and late pieces acknowledged but never
// handed over twice, the 20-slot queue, single unacknowledged messages,
// scheduled packets that cannot be sent, and a pair of real UDP sessions on
// 127.0.0.1 talking through a seeded lossy relay.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/messaging/sending_test_support.h"
#include "support/messaging/udp_session_support.h"
#include "support/transport/fake_provider.h"

namespace {

using vrxsend::SSentPacket;
using MCC = CMessagingConnnectionContext;

constexpr uint32_t kPiece = MCC::MPF_MESSAGE_PIECE;
constexpr uint32_t kAck = MCC::MPF_ACKNOWLEDGE;
constexpr uint32_t kMore = MCC::MPF_MORE_PIECES;

// One UDP packet session whose datagrams the test reads and answers.
struct SPacketRig {
  explicit SPacketRig(bool bAccepted = false, bool bSplits = false, int iBufferingFlags = 0)
      : provider(iBufferingFlags) {
    pSender = vrxtest::NewFakePacketsSender();
    pSender->AddRef();
    hub.m_fnCreateSender = [this] { return pSender; };
    pContext = new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
    pContext->AddRef();
    pContext->SetUDPContextParameters(&hub, bAccepted, "10.1.2.3", "10.1.2.3", 12655, &logger,
                                      &provider, CF_VRX_BIN);
    pContext->SetRemoteSoftwareParams(VAT_MONITOR_APPLICATION, HSP_UNDEFINED, 1, false, false,
                                      bSplits);
    bool bTarget = false;
    pContext->InitPacketsSender(bTarget);
  }
  ~SPacketRig() {
    pContext->Disconnect();
    pContext->Release();
    pSender->Release();
  }
  SPacketRig(const SPacketRig&) = delete;
  SPacketRig& operator=(const SPacketRig&) = delete;

  void RunJobs() {
    while (hub.m_scheduler.Poll() == IScheduler::PollTookEntries) {
    }
  }
  // Moves the clock in steps, running the jobs that come due.
  void Advance(long long llMicroseconds, long long llStep = 100000) {
    for (long long llDone = 0; llDone < llMicroseconds; llDone += llStep) {
      hub.m_clock.Advance(std::min(llStep, llMicroseconds - llDone));
      RunJobs();
    }
  }
  bool Send(const std::string& sText, unsigned int uFlags = 4) {
    return pContext->SendXMLTextMessage(sText.data(), static_cast<int>(sText.size()), nullptr, uFlags);
  }
  // A packet from the peer, as the hub hands it over.
  void Feed(const std::string& sBytes) {
    SBinaryPacketFields packet;
    ASSERT_TRUE(vrxsend::ParsePeerPacket(packet, sBytes));
    if (packet.m_bptPacketType == SBinaryPacketFields::BPT_COMPRESSED_MESSAGE) packet.m_dwFlags = 0;
    CMutexProtection lock(pContext->GetConversationMutex());
    pContext->HandleCompressedMessagePacket(packet);
  }
  void FeedAck(uint32_t dwAck) { Feed(vrxsend::PeerPiece(kAck, 900, dwAck, "")); }
  std::vector<SSentPacket> TakeSent() {
    std::vector<SSentPacket> v;
    for (const std::string& s : pSender->TakeDatagrams()) v.push_back(vrxsend::ReadSentPacket(s));
    return v;
  }
  int References() {
    const int iCount = pContext->AddRef() - 1;
    pContext->Release();
    return iCount;
  }

  vrxsend::CSendingHub hub;
  vrxtest::CRecordingXMLLogger logger;
  vrxtest::CFakeProvider provider;
  vrxtest::CFakePacketsSender* pSender;
  CMessagingConnnectionContext* pContext;
};

// ---- Pieces ------------------------------------------------------------------------------------------

TEST(MessagePacketsTest, SplitMessageGoesAsPiecesOfTheMaximalSize) {
  SPacketRig rig(false, true);
  rig.hub.m_uiMaxPacketDataSize = 1200;
  const std::string sText = vrxsend::TestEvent(1, 5600);
  const std::string sCompressed = vrxsend::Compress(sText);
  ASSERT_GT(sCompressed.size(), 2400u);
  ASSERT_LE(sCompressed.size(), 3600u);
  ASSERT_TRUE(rig.Send(sText));
  rig.RunJobs();

  SPacketRig peer(true, true);
  std::string sJoined;
  uint32_t dwLastNumber = 0;
  for (int iPiece = 0; iPiece < 3; ++iPiece) {
    SCOPED_TRACE(iPiece);
    std::vector<std::string> vDatagrams = rig.pSender->TakeDatagrams();
    ASSERT_EQ(vDatagrams.size(), 1u);  // one piece in flight, nothing before its acknowledgement
    const SSentPacket sent = vrxsend::ReadSentPacket(vDatagrams[0]);
    EXPECT_EQ(sent.iType, SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PIECE);
    EXPECT_GT(sent.dwNumber, dwLastNumber);
    dwLastNumber = sent.dwNumber;
    if (iPiece < 2) {
      EXPECT_EQ(sent.sPayload.size(), 1200u);
      EXPECT_EQ(sent.dwFlags, kPiece | kMore);
    } else {
      EXPECT_EQ(sent.sPayload.size(), sCompressed.size() - 2400);
      EXPECT_EQ(sent.dwFlags, kPiece);
    }
    sJoined += sent.sPayload;
    peer.Feed(vDatagrams[0]);  // the peer assembles
    peer.RunJobs();
    rig.RunJobs();
    EXPECT_TRUE(rig.pSender->Datagrams().empty());
    rig.FeedAck(sent.dwNumber);
    rig.RunJobs();
  }
  EXPECT_EQ(sJoined, sCompressed);
  EXPECT_FALSE(rig.pContext->IsMessagePacketQueued());
  EXPECT_EQ(rig.pContext->GetQueuedMessageBytes(), 0);
  ASSERT_EQ(peer.hub.m_vRecords.size(), 1u);
  EXPECT_EQ(peer.hub.m_vRecords[0].sHandler, "HandleCaptureDeviceEvent");
  EXPECT_EQ(peer.hub.m_vRecords[0].iChannel, 1);
  // The peer acknowledged each piece alone (it had nothing queued).
  const std::vector<SSentPacket> vAcks = peer.TakeSent();
  ASSERT_EQ(vAcks.size(), 3u);
  for (const SSentPacket& ack : vAcks) {
    EXPECT_EQ(ack.dwFlags, kAck);
    EXPECT_TRUE(ack.sPayload.empty());
  }
  EXPECT_EQ(vAcks[2].dwAck, dwLastNumber);
}

TEST(MessagePacketsTest, PeerThatDoesNotSplitGetsOnePiece) {
  SPacketRig rig(false, false);
  rig.hub.m_uiMaxPacketDataSize = 1200;
  const std::string sText = vrxsend::TestEvent(1, 5600);
  ASSERT_TRUE(rig.Send(sText));
  rig.RunJobs();
  const std::vector<SSentPacket> vSent = rig.TakeSent();
  ASSERT_EQ(vSent.size(), 1u);
  EXPECT_EQ(vSent[0].sPayload, vrxsend::Compress(sText));
  EXPECT_EQ(vSent[0].dwFlags, kPiece);
}

// ---- Acknowledgement and resend timing -----------------------------------------------------------

TEST(MessagePacketsTest, UnacknowledgedPieceIsResentAfterFiveEstimates) {
  struct SCase {
    bool bAccepted;
    long long llFirstResend;
  } cases[] = {{false, 5000000}, {true, 6000000}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.bAccepted ? "accepted" : "client");
    SPacketRig rig(c.bAccepted);
    ASSERT_TRUE(rig.Send(vrxsend::TestEvent(1, 0)));
    rig.RunJobs();
    const std::vector<SSentPacket> vFirst = rig.TakeSent();
    ASSERT_EQ(vFirst.size(), 1u);
    rig.Advance(c.llFirstResend - 100000);
    EXPECT_TRUE(rig.TakeSent().empty());
    EXPECT_EQ(rig.pContext->GetMissingResponseCount(), 4);
    rig.Advance(100000);
    std::vector<SSentPacket> vAgain = rig.TakeSent();
    ASSERT_EQ(vAgain.size(), 1u);
    EXPECT_EQ(vAgain[0].dwNumber, vFirst[0].dwNumber);  // the same piece, the same number
    EXPECT_EQ(vAgain[0].sPayload, vFirst[0].sPayload);
    // And again five estimates later.
    rig.Advance(c.llFirstResend);
    EXPECT_EQ(rig.TakeSent().size(), 1u);
    // Acknowledged after several sends: the estimate is not replaced.
    rig.hub.m_clock.Advance(70000);
    rig.FeedAck(vFirst[0].dwNumber);
    EXPECT_EQ(rig.pContext->GetRoundTripEstimate(), c.llFirstResend / 5);
    EXPECT_FALSE(rig.pContext->IsMessagePacketQueued());
  }
}

TEST(MessagePacketsTest, FirstSendAcknowledgementReplacesTheEstimate) {
  SPacketRig rig;
  ASSERT_TRUE(rig.Send(vrxsend::TestEvent(1, 0)));
  rig.RunJobs();
  SSentPacket first = rig.TakeSent().at(0);
  rig.hub.m_clock.Advance(150000);
  rig.FeedAck(first.dwNumber);
  EXPECT_EQ(rig.pContext->GetRoundTripEstimate(), 150000);
  // The counter of the first message lapses with nothing to count.
  rig.Advance(1000000);
  EXPECT_EQ(rig.References(), 1);
  // The next message is resent after five times the measured time.
  ASSERT_TRUE(rig.Send(vrxsend::TestEvent(2, 0)));
  rig.RunJobs();
  ASSERT_EQ(rig.TakeSent().size(), 1u);
  rig.Advance(700000, 50000);
  EXPECT_TRUE(rig.TakeSent().empty());
  rig.Advance(50000, 50000);
  EXPECT_EQ(rig.TakeSent().size(), 1u);
  // A measurement of nothing does not make the counter spin.
  rig.FeedAck(rig.pContext->GetLastSentMessageNumber());
  ASSERT_TRUE(rig.Send(vrxsend::TestEvent(3, 0)));
  rig.RunJobs();
  rig.FeedAck(rig.pContext->GetLastSentMessageNumber());
  EXPECT_EQ(rig.pContext->GetRoundTripEstimate(), MCC::MIN_ROUND_TRIP);
}

TEST(MessagePacketsTest, AcknowledgementOfAnotherNumberChangesNothing) {
  SPacketRig rig;
  ASSERT_TRUE(rig.Send(vrxsend::TestEvent(1, 0)));
  rig.RunJobs();
  const SSentPacket sent = rig.TakeSent().at(0);
  rig.FeedAck(sent.dwNumber - 1);
  EXPECT_TRUE(rig.pContext->IsMessagePacketQueued());
  auto vLogged = rig.logger.Find("Mismatch packet acknowledge number");
  ASSERT_EQ(vLogged.size(), 1u);
  EXPECT_EQ(vLogged[0].Param("Local packet number"), std::to_string(sent.dwNumber));
  // Nothing queued: an acknowledgement triggers nothing.
  rig.FeedAck(sent.dwNumber);
  EXPECT_FALSE(rig.pContext->IsMessagePacketQueued());
  rig.FeedAck(sent.dwNumber);
  rig.Advance(2000000);
  EXPECT_TRUE(rig.TakeSent().empty());
  // No job is left holding the context.
  EXPECT_EQ(rig.References(), 1);
}

// ---- Receiving ---------------------------------------------------------------------------------------

// A piece is new only when it is ahead of the last one taken: a repeat or a
// late duplicate is acknowledged again but never handed over twice.
TEST(MessagePacketsTest, RepeatedAndLatePiecesAreAcknowledgedButNotHandedOverTwice) {
  SPacketRig rig;
  const std::string sFirst = vrxsend::PeerPiece(kPiece, 7, 0, vrxsend::Compress(vrxsend::TestEvent(1, 0)));
  const std::string sSecond = vrxsend::PeerPiece(kPiece, 9, 0, vrxsend::Compress(vrxsend::TestEvent(2, 0)));
  struct SStep {
    const std::string* pBytes;
    size_t uRecords;
    uint32_t dwAck;
  } steps[] = {{&sFirst, 1, 7}, {&sFirst, 1, 7}, {&sSecond, 2, 9}, {&sFirst, 2, 9}, {&sSecond, 2, 9}};
  for (const SStep& step : steps) {
    rig.Feed(*step.pBytes);
    EXPECT_EQ(rig.hub.m_vRecords.size(), step.uRecords);
    EXPECT_EQ(rig.pContext->GetAcknowledgementNumber(), step.dwAck);
    rig.RunJobs();
    // Nothing of ours is queued: the acknowledgement goes alone.
    const std::vector<SSentPacket> vSent = rig.TakeSent();
    ASSERT_EQ(vSent.size(), 1u);
    EXPECT_EQ(vSent[0].dwFlags, kAck);
    EXPECT_EQ(vSent[0].dwAck, step.dwAck);
  }
  EXPECT_EQ(rig.logger.Count("Not processing packet with last acknowledge number"), 3);
  EXPECT_NE(rig.hub.m_vRecords[0].sAttributes.find("vrx:Index=\"1\""), std::string::npos);
  EXPECT_NE(rig.hub.m_vRecords[1].sAttributes.find("vrx:Index=\"2\""), std::string::npos);
  // Every acknowledgement packet went back to the pool.
  EXPECT_TRUE(rig.hub.ReturnKeptAndCheckPool());
}

TEST(MessagePacketsTest, AcknowledgementRidesOnTheQueuedPiece) {
  SPacketRig rig;
  ASSERT_TRUE(rig.Send(vrxsend::TestEvent(1, 0)));
  rig.RunJobs();
  const SSentPacket first = rig.TakeSent().at(0);
  EXPECT_EQ(first.dwFlags, kPiece);
  rig.Feed(vrxsend::PeerPiece(kPiece, 40, 0, vrxsend::Compress(vrxsend::TestEvent(5, 0))));
  rig.RunJobs();
  const std::vector<SSentPacket> vSent = rig.TakeSent();
  ASSERT_EQ(vSent.size(), 1u);
  EXPECT_EQ(vSent[0].dwFlags, kPiece | kAck);
  EXPECT_EQ(vSent[0].dwAck, 40u);
  EXPECT_EQ(vSent[0].dwNumber, first.dwNumber);
  EXPECT_EQ(vSent[0].sPayload, first.sPayload);
  EXPECT_FALSE(rig.pContext->IsAcknowledgementPending());
  // The peer's piece that also acknowledges ours completes the message.
  rig.Feed(vrxsend::PeerPiece(kPiece | kAck, 41, first.dwNumber,
                              vrxsend::Compress(vrxsend::TestEvent(6, 0))));
  EXPECT_FALSE(rig.pContext->IsMessagePacketQueued());
  EXPECT_EQ(rig.hub.m_vRecords.size(), 2u);
}

TEST(MessagePacketsTest, BrokenMessagesAreDroppedAndTheSessionGoesOn) {
  SPacketRig rig;
  rig.Feed(vrxsend::PeerPiece(kPiece, 1, 0, "this is not zlib"));
  auto vLogged = rig.logger.Find("Message Decompression Failure");
  ASSERT_EQ(vLogged.size(), 1u);
  EXPECT_EQ(vLogged[0].Param("Packet number"), "1");
  // Pieces that never end are not gathered without bound.
  const std::string sBig(60000, 'z');
  uint32_t dwNumber = 2;
  for (int i = 0; i < 80 && rig.logger.Count("Message Buffer Allocation Error") == 0; ++i)
    rig.Feed(vrxsend::PeerPiece(kPiece | kMore, dwNumber++, 0, sBig));
  EXPECT_EQ(rig.logger.Count("Message Buffer Allocation Error"), 1);
  // A message in two pieces afterwards arrives whole.
  const std::string sCompressed = vrxsend::Compress(vrxsend::TestEvent(3, 2000));
  rig.Feed(vrxsend::PeerPiece(kPiece | kMore, dwNumber++, 0, sCompressed.substr(0, 500)));
  rig.Feed(vrxsend::PeerPiece(kPiece, dwNumber++, 0, sCompressed.substr(500)));
  ASSERT_EQ(rig.hub.m_vRecords.size(), 1u);
  EXPECT_NE(rig.hub.m_vRecords[0].sAttributes.find("vrx:Index=\"3\""), std::string::npos);
}

// ---- Unacknowledged messages ----------------------------------------------------------------------

TEST(MessagePacketsTest, MessageWithoutFlagsGoesOnceWhole) {
  SPacketRig rig;
  SPacketRig peer(true);
  const int iFree = rig.hub.m_pool.GetNumAvailablePackets();
  const std::string sText = vrxsend::TestEvent(4, 0);
  ASSERT_TRUE(rig.Send(sText, 0));
  std::vector<std::string> vDatagrams = rig.pSender->TakeDatagrams();
  ASSERT_EQ(vDatagrams.size(), 1u);
  const SSentPacket sent = vrxsend::ReadSentPacket(vDatagrams[0]);
  EXPECT_EQ(sent.iType, SBinaryPacketFields::BPT_COMPRESSED_MESSAGE);
  EXPECT_EQ(sent.sPayload, vrxsend::Compress(sText));
  EXPECT_FALSE(rig.pContext->IsMessagePacketQueued());
  EXPECT_EQ(rig.hub.m_pool.GetNumAvailablePackets(), iFree);  // back at once
  EXPECT_EQ(rig.pContext->GetDatagramsSent(), 1);
  peer.Feed(vDatagrams[0]);
  ASSERT_EQ(peer.hub.m_vRecords.size(), 1u);
  peer.RunJobs();
  EXPECT_TRUE(peer.TakeSent().empty());  // nothing to acknowledge
  // Without a packet for it the message is refused.
  rig.hub.m_bPoolExhausted = true;
  EXPECT_FALSE(rig.Send(sText, 0));
  EXPECT_EQ(rig.logger.Count("Binary Packet Allocation Failure"), 1);
}

// ---- The queue ---------------------------------------------------------------------------------------

TEST(MessagePacketsTest, TwentySlotsThenTheQueueIsFull) {
  SPacketRig rig;
  int iBytes = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string sText = vrxsend::TestEvent(i, 0);
    ASSERT_TRUE(rig.Send(sText)) << i;
    iBytes += static_cast<int>(vrxsend::Compress(sText).size());
  }
  rig.RunJobs();
  EXPECT_EQ(rig.TakeSent().size(), 1u);  // only the head is in flight
  EXPECT_EQ(rig.pContext->GetQueuedMessageBytes(), iBytes);
  EXPECT_EQ(rig.pContext->GetCurrentWriteQueueLength(), iBytes);
  EXPECT_FALSE(rig.pContext->IsAvailableForFreeDatagrams());
  EXPECT_FALSE(rig.Send(vrxsend::TestEvent(20, 0)));
  EXPECT_EQ(rig.logger.Count("Message Queue Full"), 1);
  EXPECT_NE(rig.logger.Find("Message Queue Full")[0].ParamNames(), "");
  MCC::SMessageQueueCounters counters;
  ASSERT_TRUE(rig.pContext->GetMessageQueueCounters(counters));
  EXPECT_EQ(counters.iSlotsInUse, 20);
  EXPECT_EQ(counters.iPeakSlotsInUse, 20);
  EXPECT_EQ(counters.iAllocationFailures, 1);
  EXPECT_EQ(counters.iQueuedMessages, 20);
  // The head is acknowledged: its slot, the next in turn, is free again.
  rig.FeedAck(rig.pContext->GetLastSentMessageNumber());
  ASSERT_TRUE(rig.pContext->GetMessageQueueCounters(counters));
  EXPECT_EQ(counters.iSlotsInUse, 19);
  EXPECT_TRUE(rig.Send(vrxsend::TestEvent(20, 0)));
  ASSERT_TRUE(rig.pContext->GetMessageQueueCounters(counters));
  EXPECT_EQ(counters.iSlotsInUse, 20);
  EXPECT_EQ(counters.iNextSlot, 1);
  EXPECT_EQ(counters.iPeakSlotsInUse, 20);
  EXPECT_EQ(counters.iAllocationFailures, 1);
  // Everything drains in order once each piece is acknowledged.
  SPacketRig peer(true);
  for (int i = 0; i < 40 && rig.pContext->IsMessagePacketQueued(); ++i) {
    rig.RunJobs();
    for (const std::string& s : rig.pSender->TakeDatagrams()) {
      peer.Feed(s);
      rig.FeedAck(vrxsend::ReadSentPacket(s).dwNumber);
    }
  }
  EXPECT_FALSE(rig.pContext->IsMessagePacketQueued());
  ASSERT_EQ(peer.hub.m_vRecords.size(), 20u);  // the first went before the peer listened
  for (size_t i = 0; i < 20; ++i)
    EXPECT_NE(peer.hub.m_vRecords[i].sAttributes.find("vrx:Index=\"" + std::to_string(i + 1) + "\""),
              std::string::npos);
  ASSERT_TRUE(rig.pContext->GetMessageQueueCounters(counters));
  EXPECT_EQ(counters.iSlotsInUse, 0);
  EXPECT_EQ(rig.pContext->GetQueuedMessageBytes(), 0);
  // A reset empties the window and its counters.
  rig.pContext->ResetConversation();
  ASSERT_TRUE(rig.pContext->GetMessageQueueCounters(counters));
  EXPECT_EQ(counters.iPeakSlotsInUse, 0);
  EXPECT_EQ(counters.iAllocationFailures, 0);
}

// Device information waits while a message waits for its acknowledgement
// and follows as soon as the queue has drained.
TEST(MessagePacketsTest, DeviceInformationFollowsWhenTheQueueDrains) {
  SPacketRig rig;
  rig.hub.m_iTextsPerDevice = 1;
  ASSERT_TRUE(rig.Send(vrxsend::TestEvent(1, 0)));
  rig.RunJobs();
  const SSentPacket first = rig.TakeSent().at(0);
  EXPECT_EQ(rig.pContext->QueueDeviceToSend(6), 2);
  EXPECT_EQ(rig.pContext->SendPendingDevicesInformation(), 3);
  EXPECT_FALSE(rig.pContext->IsAvailableForFreeDatagrams());
  rig.FeedAck(first.dwNumber);
  EXPECT_EQ(rig.hub.m_mapBuilds[6], 1);
  rig.RunJobs();
  const std::vector<SSentPacket> vSent = rig.TakeSent();
  ASSERT_EQ(vSent.size(), 1u);  // the device's message, queued reliably
  EXPECT_EQ(vSent[0].dwFlags, kPiece);
  EXPECT_EQ(rig.pContext->GetDevicesSentCount(), 1);
}

TEST(MessagePacketsTest, MessageTooLongForOnePacketIsRefused) {
  SPacketRig rig(false, false);
  EXPECT_FALSE(rig.Send(vrxsend::TestEvent(1, 150000)));
  EXPECT_EQ(rig.logger.Count("Message too long for one packet"), 1);
  MCC::SMessageQueueCounters counters;
  ASSERT_TRUE(rig.pContext->GetMessageQueueCounters(counters));
  EXPECT_EQ(counters.iSlotsInUse, 0);
  // The queue is not blocked by it.
  EXPECT_TRUE(rig.Send(vrxsend::TestEvent(2, 0)));
}

// The peer may acknowledge a piece before its send has completed here (the
// sending thread was slow): the queue moves on once the send completes, and
// the slot of the finished message is free for the next round.
TEST(MessagePacketsTest, AcknowledgementBeforeTheSendCompletesMovesTheQueueOn) {
  SPacketRig rig(false, false, 0x02);  // the send keeps its handler until done
  rig.pSender->m_bHold = true;
  ASSERT_TRUE(rig.Send(vrxsend::TestEvent(0, 0)));
  ASSERT_TRUE(rig.Send(vrxsend::TestEvent(1, 0)));
  rig.RunJobs();
  const std::vector<SSentPacket> vFirst = rig.TakeSent();
  ASSERT_EQ(vFirst.size(), 1u);
  rig.FeedAck(vFirst[0].dwNumber);
  rig.RunJobs();
  EXPECT_TRUE(rig.TakeSent().empty());  // the first send is still on its way
  EXPECT_EQ(rig.pSender->CompleteHeld(), 1);
  rig.RunJobs();
  const std::vector<SSentPacket> vSecond = rig.TakeSent();
  ASSERT_EQ(vSecond.size(), 1u);
  EXPECT_GT(vSecond[0].dwNumber, vFirst[0].dwNumber);
  EXPECT_EQ(rig.pSender->CompleteHeld(), 1);
  EXPECT_EQ(rig.logger.Count("Transport done without sending flag"), 0);
  // Slots 2 to 19, then slot 0 again: all free.
  for (int i = 2; i < 21; ++i) EXPECT_TRUE(rig.Send(vrxsend::TestEvent(i, 0))) << i;
  EXPECT_EQ(rig.logger.Count("Message Queue Full"), 0);
}

TEST(MessagePacketsTest, FailedSendIsTriedAgainLater) {
  SPacketRig rig;
  rig.pSender->m_bFail = true;
  ASSERT_TRUE(rig.Send(vrxsend::TestEvent(1, 0)));
  rig.RunJobs();
  EXPECT_EQ(rig.logger.Count("Message packet send failed."), 1);
  EXPECT_EQ(rig.logger.Count("Message transport result"), 1);
  EXPECT_EQ(rig.pContext->GetTransportSource(), 0);
  rig.pSender->m_bFail = false;
  rig.Advance(5000000);
  const std::vector<SSentPacket> vSent = rig.TakeSent();
  ASSERT_EQ(vSent.size(), 1u);
  rig.FeedAck(vSent[0].dwNumber);
  EXPECT_FALSE(rig.pContext->IsMessagePacketQueued());
  // The failed send did not count: the first real send set the estimate.
  EXPECT_NE(rig.pContext->GetRoundTripEstimate(), 1000000);
}

// A message queued while a copied datagram (a media packet sent without a
// handler) is still on its way goes once that datagram is done, and not
// only when the peer happens to send something.
TEST(MessagePacketsTest, MessageQueuedBehindACopiedDatagramGoesWhenItIsDone) {
  SPacketRig rig(false, false, 0x02);  // datagrams are copied and completed later
  rig.pSender->m_bHold = true;
  SBinaryPacketFields media;
  ASSERT_TRUE(media.AllocateCompressedMessagePacket("media", 5, 0, 7, 0));
  ASSERT_TRUE(rig.pContext->SendPacketForget(&media, false));
  EXPECT_EQ(rig.pContext->GetTransportSource(), 3);
  ASSERT_TRUE(rig.Send(vrxsend::TestEvent(1, 0)));
  rig.RunJobs();
  ASSERT_EQ(rig.TakeSent().size(), 1u);  // only the datagram so far
  EXPECT_EQ(rig.pSender->CompleteHeld(), 1);
  rig.Advance(10000000);
  const std::vector<SSentPacket> vSent = rig.TakeSent();
  ASSERT_EQ(vSent.size(), 1u);
  EXPECT_EQ(vSent[0].iType, SBinaryPacketFields::BPT_COMPRESSED_MESSAGE_PIECE);
  EXPECT_EQ(rig.pSender->CompleteHeld(), 1);
  rig.FeedAck(vSent[0].dwNumber);
  EXPECT_FALSE(rig.pContext->IsMessagePacketQueued());
  EXPECT_EQ(rig.pContext->GetTransportSource(), 0);
}

// ---- Single scheduled packets ---------------------------------------------------------------------

// A scheduler that takes no job.
class CRefusingScheduler : public IScheduler {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  bool Schedule(long long, const char*, IScheduledTask*, PFN_SCHED_TIME_ARRIVED, PFN_SCHED_ABORT,
                void*, int) override {
    return false;
  }
  int RemoveTask(IScheduledTask*, PFN_SCHED_TIME_ARRIVED) override { return 0; }
  bool RemoveTask(IScheduledTask*, PFN_SCHED_TIME_ARRIVED, void*, int) override { return false; }
  int AbortAll() override { return 0; }
  bool FindTask(IScheduledTask*, PFN_SCHED_TIME_ARRIVED, void*, int) override { return false; }
  bool FindTask(IScheduledTask*, PFN_SCHED_TIME_ARRIVED) override { return false; }
  EPollResult Poll() override { return PollIdle; }
  bool GetTimeToNextTask(long long&) override { return false; }
  int CountPresentPendingTasks() override { return 0; }
  int PrintQueue(char*, int) override { return 0; }
  void Wait(CWinEvent&) override {}
  int GetQueueLength() override { return 0; }
};

TEST(MessagePacketsTest, ScheduledPacketIsToldOnceOnEveryPath) {
  struct SCase {
    const char* szName;
    int iResult;
  } cases[] = {{"sent", 0}, {"scheduler refuses", MCC::SR_CANNOT_SCHEDULE},
               {"job removed", MCC::SR_CANNOT_SCHEDULE}};
  CRefusingScheduler refusing;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    std::unique_ptr<SPacketRig> pRig(new SPacketRig());
    SPacketRig& rig = *pRig;
    if (c.iResult != 0 && std::string(c.szName) == "scheduler refuses") {
      rig.hub.m_pSchedulerOverride = &refusing;
      rig.pContext->SetUDPContextParameters(&rig.hub, false, "10.1.2.3", "10.1.2.3", 12655,
                                            &rig.logger, &rig.provider, CF_VRX_BIN);
    }
    const int iFree = rig.hub.m_pool.GetNumAvailablePackets();
    SBinaryPacketFields* pPacket = rig.hub.AllocateBinaryPacket(SBinaryPacketFields::BPT_PING);
    ASSERT_NE(pPacket, nullptr);
    ASSERT_TRUE(pPacket->AllocateConnectionTokenTestPacket(1234));
    vrxtest::CRecordingTransportHandler handler;
    pPacket->m_pChainedTransportHandler = &handler;
    const bool bScheduled = rig.pContext->ScheduleSendPacket(pPacket, true);
    EXPECT_EQ(bScheduled, c.iResult == 0 || std::string(c.szName) == "job removed");
    if (std::string(c.szName) == "job removed") rig.pContext->RemovePendingTasks();
    rig.RunJobs();
    EXPECT_EQ(handler.OnlyResult(), c.iResult);
    EXPECT_EQ(rig.hub.m_pool.GetNumAvailablePackets(), iFree);
    EXPECT_EQ(rig.TakeSent().size(), c.iResult == 0 ? 1u : 0u);
    EXPECT_EQ(rig.References(), 1);
  }
}

// ---- Real UDP sessions through a lossy relay ------------------------------------------------------

TEST(MessagePacketsTest, MessagesCrossALossyRelayOnceEachInOrder) {
  vrxsend::SUdpSessionPair pair(20240611);
  ASSERT_TRUE(pair.bReady);
  const int aiCount[2] = {40, 25};
  int aiNext[2] = {0, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto Done = [&] {
    return pair.Received(1).size() >= static_cast<size_t>(aiCount[0]) &&
           pair.Received(0).size() >= static_cast<size_t>(aiCount[1]) &&
           !pair.apContexts[0]->IsMessagePacketQueued() && !pair.apContexts[1]->IsMessagePacketQueued();
  };
  int iRounds = 0;
  while (!Done() && std::chrono::steady_clock::now() < deadline) {
    ++iRounds;
    for (int d = 0; d < 2; ++d) {
      // Every third message needs several pieces.
      while (aiNext[d] < aiCount[d]) {
        const std::string sText = vrxsend::TestEvent(aiNext[d], aiNext[d] % 3 == 0 ? 900 : 0);
        if (!pair.apContexts[d]->SendXMLTextMessage(sText.data(), static_cast<int>(sText.size()),
                                                    nullptr, 4))
          break;
        ++aiNext[d];
      }
    }
    pair.listener.Wait(1);
    pair.relay.Pump();
    pair.listener.Wait(1);
    pair.hub.m_clock.Advance(20000);
    pair.RunJobs();
  }
  ASSERT_TRUE(Done()) << "rounds " << iRounds << "\n" << pair.logger.Dump();
  for (int d = 0; d < 2; ++d) {
    const std::vector<int> vReceived = pair.Received(1 - d);
    ASSERT_EQ(vReceived.size(), static_cast<size_t>(aiCount[d]));
    for (int i = 0; i < aiCount[d]; ++i) EXPECT_EQ(vReceived[static_cast<size_t>(i)], i) << d;
  }
  // The relay really lost, repeated and reordered datagrams.
  EXPECT_GT(pair.relay.m_iDropped, 0);
  EXPECT_GT(pair.relay.m_iDuplicated, 0);
  EXPECT_GT(pair.relay.m_iReordered, 0);
  EXPECT_GT(pair.logger.Count("Not processing packet with last acknowledge number"), 0);
  EXPECT_EQ(pair.logger.Count("Message Decompression Failure"), 0);
}

}  // namespace
