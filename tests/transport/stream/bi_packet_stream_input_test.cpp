// The loss-less stream's receiving side: the window, duplicates, packets
// that arrive early, reading across packets, and the acknowledgements sent
// one by one or listed in multiple acknowledgements.
#include <gtest/gtest.h>

#include <string>

#include "support/transport/stream_fixture.h"

namespace {

using vrxstream::CStreamBench;
using vrxstream::SPeerPacket;
using BP = SBinaryPacketFields;

// Serial 7 gives "<7>" and serial 12 gives "<12>", so a payload names its own packet and a lost,
// repeated or swapped one shows up in the bytes read.
std::string Payload(uint32_t uSerial) { return "<" + std::to_string(uSerial) + ">"; }

// A server whose next expected serial is 10.
void ReadTenPackets(CStreamBench& bench) {
  // An ASSERT in a void helper ends only the helper, not the test that called it, though the test
  // is still marked as failed.
  for (uint32_t k = 0; k < 10; ++k) ASSERT_TRUE(bench.Deliver(bench.Data(k, Payload(k))).bAccepted);
  std::string sAll;
  for (uint32_t k = 0; k < 10; ++k) sAll += Payload(k);
  // The ten payloads take 30 bytes, so one read of up to 1000 empties them all and moves the next
  // expected serial on to 10.
  ASSERT_EQ(bench.Read(1000), sAll);
  ASSERT_EQ(bench->GetNextInputSerial(), 10u);
  // The jobs send the acknowledgements of serials 0 to 9, and taking those packets out here keeps
  // them from being counted among a test's own.
  bench.Run();
  bench.Sent();
}

TEST(BiPacketStreamInput, TheWindowDecidesWhatIsStoredAndAcknowledged) {
  // A duplicate has bResult true but bAccepted false: the stream handles it without storing it.
  // The rows share one stream and their order matters, since the second 521 is a duplicate only
  // because the first row stored it.
  struct SCase {
    uint32_t uSerial;
    bool bResult;
    bool bAccepted;
    bool bAcknowledged;
    const char* szWhat;
  } aCases[] = {
      {521, true, true, true, "the last serial of the window"},
      {522, false, false, false, "beyond the window"},
      {9, true, false, true, "already read: a duplicate, acknowledged again"},
      {521, true, false, true, "already stored: a duplicate"},
      {0xFFFFFFFFu, false, false, false, "far beyond"},
  };
  CStreamBench bench(512);
  ASSERT_TRUE(bench.MakeServer(4));
  ReadTenPackets(bench);
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    auto d = bench.Deliver(bench.Data(c.uSerial, Payload(c.uSerial)));
    EXPECT_EQ(d.bResult, c.bResult);
    EXPECT_EQ(d.bAccepted, c.bAccepted);
    // A packet the stream did not store goes back to the caller, whether it was a duplicate or out
    // of range.
    EXPECT_EQ(d.bReturnPacket, !c.bAccepted);
    // Serial 10 is never delivered in this test, so no case can make input readable.
    EXPECT_FALSE(d.bNextArrived);
    bench.Run();
    auto acks = bench.Sent(BP::BPT_STREAM_ACK);
    ASSERT_EQ(acks.size(), c.bAcknowledged ? 1u : 0u);
    if (c.bAcknowledged) {
      EXPECT_EQ(acks[0].uSerial, c.uSerial);
      EXPECT_EQ(acks[0].iSession, 4);
    }
  }
  auto stats = bench->GetStatistics();
  // The 11 are the ten packets read at the start plus 521, and the 2 old ones are serial 9 and the
  // repeated 521. The two serials beyond the window count as neither.
  EXPECT_EQ(stats.m_uNewData, 11u);
  EXPECT_EQ(stats.m_uOldData, 2u);
}

TEST(BiPacketStreamInput, EarlyPacketsWaitForTheGapAndReadInOrder) {
  CStreamBench bench(512);
  ASSERT_TRUE(bench.MakeServer(4));
  ReadTenPackets(bench);
  // The three arrive out of order among themselves as well, so reading them in order later cannot
  // come from the order of arrival.
  for (uint32_t k : {13u, 11u, 12u}) {
    auto d = bench.Deliver(bench.Data(k, Payload(k)));
    EXPECT_TRUE(d.bAccepted);
    EXPECT_FALSE(d.bNextArrived);
  }
  // Three packets are stored, yet the readable length is 0, because it counts only what follows on
  // from the next expected serial without a gap.
  EXPECT_EQ(bench->GetAvailableReadQueueLength(), 0);
  EXPECT_EQ(bench->GetReadQueueStatus(), IConnection::ReadQueueEmpty);
  EXPECT_EQ(bench.Read(100), "");
  auto d = bench.Deliver(bench.Data(10, Payload(10)));
  EXPECT_TRUE(d.bNextArrived);
  EXPECT_EQ(bench->GetReadQueueStatus(), IConnection::ReadQueueHasInput);
  const std::string sAll = Payload(10) + Payload(11) + Payload(12) + Payload(13);
  EXPECT_EQ(bench->GetAvailableReadQueueLength(), static_cast<int>(sAll.size()));
  // Reads smaller than a payload go on where the last one stopped.
  std::string sRead;
  for (;;) {
    // The four payloads have 4 bytes each, 16 in all, so a read of 3 stops inside a packet. The
    // available length has to fall by the bytes read, not by whole packets.
    const std::string sPiece = bench.Read(3);
    if (sPiece.empty()) break;
    sRead += sPiece;
    EXPECT_EQ(bench->GetAvailableReadQueueLength(), static_cast<int>(sAll.size() - sRead.size()));
  }
  EXPECT_EQ(sRead, sAll);
  EXPECT_EQ(bench->GetNextInputSerial(), 14u);
  EXPECT_EQ(bench->GetInputMapSize(), 0);
  EXPECT_EQ(bench.m_supply.PacketsOut(), 0) << "read packets go back to the pool";
}

TEST(BiPacketStreamInput, AnEmptyPayloadIsPassedOver) {
  CStreamBench bench(16);
  ASSERT_TRUE(bench.MakeServer(4));
  // The packet carries no bytes but is still the next expected serial, so it is reported as such.
  ASSERT_TRUE(bench.Deliver(bench.Data(0, "")).bNextArrived);
  ASSERT_TRUE(bench.Deliver(bench.Data(1, "ab")).bAccepted);
  EXPECT_EQ(bench->GetAvailableReadQueueLength(), 2);
  // The read has to step over the empty packet at the front instead of taking it for the end of
  // the input. The next serial of 2 shows that both packets were used up.
  EXPECT_EQ(bench.Read(10), "ab");
  EXPECT_EQ(bench->GetNextInputSerial(), 2u);
}

TEST(BiPacketStreamInput, PacketsOfAnotherSessionOrBeforeTheHandshakeAreNeverStored) {
  {
    CStreamBench bench(16);
    ASSERT_TRUE(bench.MakeServer(4));
    SPeerPacket data = bench.Data(0, "x");
    data.bySession = 5;
    auto d = bench.Deliver(data);
    EXPECT_FALSE(d.bResult);
    EXPECT_TRUE(d.bReturnPacket);
    EXPECT_EQ(bench.m_logger.Find("Invalid session for data packet").size(), 1u);
    bench.Run();
    auto sent = bench.Sent();
    ASSERT_EQ(sent.size(), 1u) << "a server answers with a reset";
    EXPECT_EQ(sent[0].iType, BP::BPT_STREAM_RESET);
    // The reset carries the session of the refused packet, 5, and not the server's own 4.
    EXPECT_EQ(sent[0].iSession, 5);
  }
  {
    CStreamBench bench(16);
    ASSERT_TRUE(bench->Connect("ignored", false, 0, nullptr));
    bench.Run();
    // This takes out what connecting has sent, so that the check for an empty list below concerns
    // only the answer to the data packet.
    bench.Sent();
    auto d = bench.Deliver(bench.Data(0, "x"));
    EXPECT_FALSE(d.bResult) << "a client not yet connected";
    EXPECT_TRUE(bench.Sent().empty()) << "a client sends no reset";
    EXPECT_EQ(bench->GetReadQueueStatus(), IConnection::ReadQueueEmpty);
  }
  {
    CStreamBench bench(16);
    const uint8_t bySession = bench->GetSessionNumber();
    SPeerPacket data = bench.Data(0, "x");
    // The packet carries the stream's own session number, so it is the missing handshake that gets
    // it refused, not a mismatch.
    data.bySession = bySession;
    EXPECT_FALSE(bench.Deliver(data).bResult) << "a server before any client start";
    bench.Run();
    EXPECT_EQ(bench.Sent(BP::BPT_STREAM_RESET).size(), 1u);
  }
}

TEST(BiPacketStreamInput, OneQueuedAcknowledgementPerSerial) {
  CStreamBench bench(64);
  ASSERT_TRUE(bench.MakeServer(4));
  ASSERT_TRUE(bench.Deliver(bench.Data(3, "x")).bAccepted);
  // The repeat of serial 3 finds its acknowledgement still queued and adds no second one, which
  // leaves two pending jobs for three deliveries.
  ASSERT_TRUE(bench.Deliver(bench.Data(3, "x")).bResult);
  ASSERT_TRUE(bench.Deliver(bench.Data(4, "y")).bAccepted);
  EXPECT_EQ(bench->GetPendingJobs(CBiPacketStream::SPT_ACKNOWLEDGE), 2u);
  EXPECT_EQ(bench->GetStatistics().m_uMaxSentAcks, 2u);
  bench.Run();
  auto acks = bench.Sent(BP::BPT_STREAM_ACK);
  ASSERT_EQ(acks.size(), 2u);
  // The sum 3 + 4 accepts the two acknowledgements in either order.
  EXPECT_EQ(acks[0].uSerial + acks[1].uSerial, 7u);
  EXPECT_EQ(bench->GetPendingJobs(CBiPacketStream::SPT_ACKNOWLEDGE), 0u);
}

// A burst longer than one list: each full list of 200 leaves at once, the
// rest with the job, so that no serial waits for the peer to resend it; the
// room the last list leaves repeats the serials of the one before.
TEST(BiPacketStreamInput, AcknowledgementsOfABurstLeaveInListsOf200) {
  CStreamBench bench(512);
  ASSERT_TRUE(bench.MakeServer(4, 512, CBiPacketStream::PF_MULTIPLE_ACKNOWLEDGE));
  for (uint32_t k = 0; k < 450; ++k) ASSERT_TRUE(bench.Deliver(bench.Data(k, "z")).bAccepted);
  // In this mode one job serves the whole list, however many serials were received.
  EXPECT_EQ(bench->GetPendingJobs(CBiPacketStream::SPT_MULTIPLE_ACKNOWLEDGE), 1u);
  EXPECT_TRUE(bench.m_logger.Find("Too many stream acknowledge packet numbers").empty());
  auto sent = bench.Sent();
  ASSERT_EQ(sent.size(), 2u) << "two full lists before the job ran";
  bench.Run();
  auto rest = bench.Sent();
  ASSERT_EQ(rest.size(), 1u);
  sent.push_back(rest[0]);
  std::vector<uint32_t> vAll;
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].iType, BP::BPT_STREAM_MULTI_ACK);
    ASSERT_EQ(sent[i].vSerials.size(), 200u);
    // Only the first 50 entries of the third list are new, so 200 + 200 + 50 gives each of the 450
    // serials once.
    vAll.insert(vAll.end(), sent[i].vSerials.begin(), sent[i].vSerials.begin() + (i < 2 ? 200 : 50));
  }
  // 200 to 349 again after 400 to 449.
  for (uint32_t k = 0; k < 150; ++k) EXPECT_EQ(sent[2].vSerials[50 + k], 200 + k);
  ASSERT_EQ(vAll.size(), 450u);
  for (uint32_t k = 0; k < 450; ++k) ASSERT_EQ(vAll[k], k);
  EXPECT_EQ(bench->GetStatistics().m_uMaxSentAcks, 200u);
}

// Without a packet for the full list it stays, and what does not fit is
// acknowledged when the peer sends it again.
TEST(BiPacketStreamInput, AFullListWithoutAPacketWaitsForTheJob) {
  CStreamBench bench(512);
  ASSERT_TRUE(bench.MakeServer(4, 512, CBiPacketStream::PF_MULTIPLE_ACKNOWLEDGE));
  for (uint32_t k = 0; k < 200; ++k) ASSERT_TRUE(bench.Deliver(bench.Data(k, "z")).bAccepted);
  // The list now holds exactly 200 serials and has not left yet. It is serial 200, the 201st, that
  // needs room and so tries to send it, which fails while the pool refuses packets.
  bench.m_supply.m_bRefuse = true;
  // These packets are still handled with a true result; only their acknowledgements find no room.
  for (uint32_t k = 200; k < 250; ++k) ASSERT_TRUE(bench.Deliver(bench.Data(k, "z")).bResult);
  bench.m_supply.m_bRefuse = false;
  EXPECT_TRUE(bench.Sent().empty());
  // Fifty serials did not fit, but the message is logged once.
  EXPECT_EQ(bench.m_logger.Find("Too many stream acknowledge packet numbers").size(), 1u);
  bench.Run();
  auto sent = bench.Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].vSerials.size(), 200u);
  // The list ends at 199: serials 200 to 249 were not added later, even though the pool had
  // packets again before the job ran.
  EXPECT_EQ(sent[0].vSerials.back(), 199u);
}

TEST(BiPacketStreamInput, AMultipleAcknowledgementWaitsForAPacket) {
  CStreamBench bench(64);
  ASSERT_TRUE(bench.MakeServer(4, 512, CBiPacketStream::PF_MULTIPLE_ACKNOWLEDGE));
  ASSERT_TRUE(bench.Deliver(bench.Data(0, "a")).bAccepted);
  bench.m_supply.m_bRefuse = true;
  bench.Run();
  EXPECT_TRUE(bench.Sent().empty());
  EXPECT_EQ(bench->GetListedAcksCount(), 1) << "kept for the next job";
  bench.m_supply.m_bRefuse = false;
  ASSERT_TRUE(bench.Deliver(bench.Data(1, "b")).bAccepted);
  bench.Run();
  auto sent = bench.Sent();
  ASSERT_EQ(sent.size(), 1u);
  // Both serials are new here, as nothing was sent before that could be repeated.
  EXPECT_EQ(sent[0].vSerials, (std::vector<uint32_t>{0, 1}));
  // The next one lists 0 and 1 again: either packet may be lost.
  ASSERT_TRUE(bench.Deliver(bench.Data(2, "c")).bAccepted);
  bench.Run();
  sent = bench.Sent();
  ASSERT_EQ(sent.size(), 1u);
  // New serials come first, followed by those that were new in the packet before.
  EXPECT_EQ(sent[0].vSerials, (std::vector<uint32_t>{2, 0, 1}));
  ASSERT_TRUE(bench.Deliver(bench.Data(3, "d")).bAccepted);
  bench.Run();
  sent = bench.Sent();
  ASSERT_EQ(sent.size(), 1u);
  // Serial 2 was new in the last packet and is repeated, while 0 and 1 have gone out twice by now
  // and are dropped.
  EXPECT_EQ(sent[0].vSerials, (std::vector<uint32_t>{3, 2})) << "only once again";
}

TEST(BiPacketStreamInput, ListedSerialsNeverReachALaterSession) {
  CStreamBench bench(64);
  ASSERT_TRUE(bench.MakeServer(4, 512, CBiPacketStream::PF_MULTIPLE_ACKNOWLEDGE));
  for (uint32_t k = 0; k < 5; ++k) ASSERT_TRUE(bench.Deliver(bench.Data(k, "a")).bAccepted);
  // The client starts over before the listed serials were sent.
  SPeerPacket start;
  start.eType = BP::BPT_STREAM_CLIENT_START;
  start.bySession = 5;
  start.uWindow = 64;
  ASSERT_TRUE(bench.Deliver(start).bResult);
  // Serial 2 was already received in session 4, and it is accepted here because the new session
  // starts with an empty input.
  ASSERT_TRUE(bench.Deliver(bench.Data(2, "b")).bAccepted);
  bench.Run();
  for (auto& sent : bench.Sent(BP::BPT_STREAM_MULTI_ACK)) {
    EXPECT_EQ(sent.iSession, 5);
    // Neither the unsent serials 0 to 4 nor any repeats of them may appear, since in session 5
    // they would acknowledge packets that never arrived.
    EXPECT_EQ(sent.vSerials, std::vector<uint32_t>{2});
  }
}

}  // namespace
