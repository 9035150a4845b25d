// The loss-less stream's sending side: packets cut from writes, joined small
// writes, the windows and the in-flight limit, acknowledgements, round trips
// and the resend job's waits and back-off.
#include <gtest/gtest.h>

#include <string>

#include "support/core/transport_done_recorder.h"
#include "support/transport/stream_fixture.h"

namespace {

using vrxstream::CStreamBench;
using vrxstream::CStreamClock;
using vrxstream::SPeerPacket;
using BP = SBinaryPacketFields;

constexpr long long MS = 1000000LL;  // nanoseconds

std::string Bytes(size_t uLength, char cFirst = 'a') {
  std::string s(uLength, '\0');
  for (size_t i = 0; i < uLength; ++i) s[i] = static_cast<char>(cFirst + i % 23);
  return s;
}

TEST(BiPacketStreamOutput, WritesAreCutIntoPacketsOfTheFrameSize) {
  struct SCase {
    uint32_t uPeerFrame;
    size_t uLength;
    std::vector<size_t> vPayloads;
  } aCases[] = {
      {1100, 1100, {1100}},
      {1100, 1101, {1100, 1}},
      {1100, 3300, {1100, 1100, 1100}},
      {1400, 1101, {1100, 1}},  // never above 1100
      {500, 1001, {500, 500, 1}},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.uLength);
    CStreamBench bench(64);
    ASSERT_TRUE(bench->Connect("ignored", false, 0, nullptr));
    bench.Run();
    SPeerPacket start;
    start.eType = BP::BPT_STREAM_SERVER_START;
    start.bySession = bench->GetSessionNumber();
    start.uWindow = 64;
    start.uFrameSize = c.uPeerFrame;
    ASSERT_TRUE(bench.Deliver(start).bResult);
    bench.Run();
    bench.Sent();
    const std::string sData = Bytes(c.uLength);
    ASSERT_EQ(bench.Write(sData), static_cast<int>(c.uLength));
    auto sent = bench.Sent(BP::BPT_STREAM_DATA);
    ASSERT_EQ(sent.size(), c.vPayloads.size());
    std::string sJoined;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].uSerial, i);
      EXPECT_EQ(sent[i].sPayload.size(), c.vPayloads[i]);
      sJoined += sent[i].sPayload;
    }
    EXPECT_EQ(sJoined, sData);
    EXPECT_EQ(bench->GetCurrentWriteQueueLength(), static_cast<int>(c.uLength));
  }
}

TEST(BiPacketStreamOutput, InFlightLimitQueuesWritesUntilAnAcknowledgementOpensIt) {
  CStreamBench bench(4);
  ASSERT_TRUE(bench.MakeClient(4));
  EXPECT_EQ(bench->GetInFlightLimit(), 3u);
  vrxtest::CRecordingTransportHandler done;
  for (int i = 0; i < 4; ++i) {
    const std::string s = Bytes(1100, static_cast<char>('a' + i));
    ASSERT_EQ(bench->Send(s.data(), 1100, &done), 1100);
  }
  ASSERT_EQ(done.Done().size(), 4u) << "every write is done once it is queued";
  for (auto& one : done.Done()) EXPECT_EQ(one.iBytes, 1100);
  EXPECT_EQ(bench.Sent(BP::BPT_STREAM_DATA).size(), 3u);
  EXPECT_EQ(bench->GetStatistics().m_uPending, 1u);
  EXPECT_EQ(bench->Send("more", 4, nullptr), 0) << "the window of 4 is full";
  EXPECT_EQ(bench.m_logger.Find("Not enough local resources to send packets in a stream").size(), 1u);
  EXPECT_EQ(bench->GetAvailableWriteQueueLength(), 0);

  auto d = bench.Deliver(bench.Ack(0));
  EXPECT_TRUE(d.bResult);
  EXPECT_TRUE(d.bProgress);
  EXPECT_FALSE(d.bOutputEmpty);
  EXPECT_FALSE(d.bHalfFree);
  bench.Run();
  auto sent = bench.Sent(BP::BPT_STREAM_DATA);
  ASSERT_EQ(sent.size(), 1u) << "the queued packet leaves when the window opens";
  EXPECT_EQ(sent[0].uSerial, 3u);
  EXPECT_EQ(bench->GetStatistics().m_uPending, 0u);
  EXPECT_EQ(bench->GetAvailableWriteQueueLength(), 1100);

  for (uint32_t k = 1; k <= 3; ++k) d = bench.Deliver(bench.Ack(k));
  EXPECT_TRUE(d.bOutputEmpty);
  EXPECT_TRUE(d.bHalfFree);
  EXPECT_TRUE(bench->IsEmptyOutputQueue());
  EXPECT_EQ(bench->GetCurrentWriteQueueLength(), 0);
  EXPECT_EQ(bench.m_supply.PacketsOut(), 0);
}

// After a loss the peer still expects the lost serial, and it ignores
// serials from there plus its window on: writes stop short of them.
TEST(BiPacketStreamOutput, SerialsNeverRunPastThePeersWindowAfterALoss) {
  CStreamBench bench(4);
  ASSERT_TRUE(bench.MakeClient(4));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(bench.Write(Bytes(100)), 100);
  EXPECT_TRUE(bench.Deliver(bench.Ack(1)).bProgress);
  EXPECT_TRUE(bench.Deliver(bench.Ack(2)).bProgress);
  EXPECT_EQ(bench->GetOutputMapSize(), 1);
  EXPECT_EQ(bench->GetAvailableWriteQueueLength(), 1100);
  EXPECT_EQ(bench.Write(Bytes(2000)), 0) << "serial 4 lies beyond 0 + 4";
  ASSERT_EQ(bench.Write(Bytes(1100)), 1100);
  EXPECT_EQ(bench->GetNextOutputSerial(), 4u);
  EXPECT_EQ(bench.Write(Bytes(1)), 0) << "not even a byte: serial 3 is full and went out";
  EXPECT_TRUE(bench.Deliver(bench.Ack(0)).bProgress);
  EXPECT_EQ(bench.Write(Bytes(2000)), 2000);
  EXPECT_EQ(bench->GetNextOutputSerial(), 6u);
}

TEST(BiPacketStreamOutput, WindowOfOneStillSendsOnePacketAtATime) {
  CStreamBench bench(1);
  ASSERT_TRUE(bench.MakeClient(1));
  EXPECT_EQ(bench->GetInFlightLimit(), 0u);
  ASSERT_EQ(bench.Write("solo"), 4);
  auto sent = bench.Sent(BP::BPT_STREAM_DATA);
  ASSERT_EQ(sent.size(), 1u) << "nothing else is out, so it leaves at once";
  EXPECT_EQ(sent[0].sPayload, "solo");
  EXPECT_EQ(bench.Write("next"), 0) << "the window is full";
  // Lost: the resend job sends it again after the first wait of 1 s.
  bench.Run(999);
  EXPECT_TRUE(bench.Sent(BP::BPT_STREAM_DATA).empty());
  bench.Run(1);
  EXPECT_EQ(bench.Sent(BP::BPT_STREAM_DATA).size(), 1u);
  EXPECT_TRUE(bench.Deliver(bench.Ack(0)).bOutputEmpty);
  EXPECT_EQ(bench.Write("next"), 4);
  EXPECT_EQ(bench.Sent(BP::BPT_STREAM_DATA).size(), 1u);
}

TEST(BiPacketStreamOutput, SmallWritesJoinAQueuedPacketThatNeverLeft) {
  CStreamBench bench(64);
  ASSERT_TRUE(bench.MakeClient());
  bench.m_pSender->m_bFail = true;  // refused: the packet stays queued
  ASSERT_EQ(bench.Write(Bytes(1090)), 1090);
  bench.m_pSender->m_bFail = false;
  EXPECT_EQ(bench->GetStatistics().m_uPending, 1u);
  ASSERT_EQ(bench.Write(Bytes(10, 'K')), 10);
  EXPECT_EQ(bench->GetStatistics().m_uJoined, 1u);
  EXPECT_EQ(bench->GetOutputMapSize(), 1);
  ASSERT_EQ(bench.Write(Bytes(1, 'Z')), 1) << "1101 bytes do not fit one packet";
  EXPECT_EQ(bench->GetOutputMapSize(), 2);
  EXPECT_EQ(bench->GetCurrentWriteQueueLength(), 1101);
  bench.Sent();
  bench.Run(1000);
  auto sent = bench.Sent(BP::BPT_STREAM_DATA);
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(sent[0].uSerial, 0u);
  EXPECT_EQ(sent[0].sPayload, Bytes(1090) + Bytes(10, 'K'));
  // A packet that left is never joined.
  ASSERT_EQ(bench.Write("tail"), 4);
  EXPECT_EQ(bench->GetStatistics().m_uJoined, 1u);
}

TEST(BiPacketStreamOutput, ShortPoolTakesNothingAndSaysSoOnce) {
  CStreamBench bench(64);
  ASSERT_TRUE(bench.MakeClient());
  bench.m_supply.m_bRefuse = true;
  EXPECT_EQ(bench.Write("x"), 0);
  EXPECT_EQ(bench.Write("x"), 0);
  EXPECT_EQ(bench.m_logger.Find("Not enough global resources to send packets in a stream").size(), 1u);
  EXPECT_EQ(bench->GetNextOutputSerial(), 0u);
  bench.m_supply.m_bRefuse = false;
  EXPECT_EQ(bench.Write("x"), 1);
  EXPECT_EQ(bench->GetNextOutputSerial(), 1u);
  EXPECT_EQ(CStreamBench(64)->Send("x", 1, nullptr), 0) << "not connected";
}

TEST(BiPacketStreamOutput, AcknowledgementsMeasureTheRoundTripAndFreePackets) {
  CStreamBench bench(64);
  ASSERT_TRUE(bench.MakeClient(512, CBiPacketStream::PF_MULTIPLE_ACKNOWLEDGE));
  ASSERT_EQ(bench.Write(Bytes(5500)), 5500);  // serials 0..4
  CStreamClock::AdvanceMilliseconds(40);
  EXPECT_GE(bench->GetLastRTT(), 40 * MS) << "the acknowledgement timer runs";
  EXPECT_EQ(bench->GetOutputQueueDelayTime(), 40 * MS);

  // An unknown serial counts as old and leaves the timer running.
  auto d = bench.Deliver(bench.Ack(77));
  EXPECT_TRUE(d.bResult);
  EXPECT_FALSE(d.bProgress);
  CStreamClock::AdvanceMilliseconds(10);
  EXPECT_EQ(bench->GetLastRTT(), 500 * MS) << "the first estimate still beats 50 ms";
  EXPECT_EQ(bench->GetStatistics().m_uOldAcks, 1u);

  SPeerPacket multi;
  multi.eType = BP::BPT_STREAM_MULTI_ACK;
  multi.bySession = bench->GetSessionNumber();
  multi.vSerials = {3, 1, 99};
  d = bench.Deliver(multi);
  EXPECT_TRUE(d.bProgress);
  EXPECT_FALSE(d.bOutputEmpty);
  EXPECT_EQ(bench->GetMinRTT(), 50 * MS);
  EXPECT_EQ(bench->GetMaxRTT(), 50 * MS);
  EXPECT_EQ(bench->GetCurrentWriteQueueLength(), 3300);
  auto stats = bench->GetStatistics();
  EXPECT_EQ(stats.m_uNewAcks, 2u);
  EXPECT_EQ(stats.m_uOldAcks, 2u);
  EXPECT_EQ(stats.m_uMultiAckPackets, 1u);

  multi.vSerials = {0};
  CStreamClock::AdvanceMilliseconds(20);
  d = bench.Deliver(multi);
  EXPECT_EQ(bench->GetMinRTT(), 50 * MS);
  EXPECT_EQ(bench->GetMaxRTT(), 70 * MS);
  EXPECT_EQ(bench->GetStatistics().m_uSingleAckPackets, 2u) << "fewer than 2 serials count single";

  multi.bySession = static_cast<uint8_t>(multi.bySession + 1);
  multi.vSerials = {2, 4};
  EXPECT_FALSE(bench.Deliver(multi).bResult);
  EXPECT_EQ(bench.m_logger.Find("Invalid session for multi-packet acknowledge").size(), 1u);
  SPeerPacket ack = bench.Ack(2);
  ack.bySession = multi.bySession;
  EXPECT_FALSE(bench.Deliver(ack).bResult);
  EXPECT_EQ(bench.m_logger.Find("Invalid session for packet acknowledge").size(), 1u);
  EXPECT_EQ(bench->GetOutputMapSize(), 2);
}

// One sample R of a session sets the mean to R and the variance to R / 2,
// so the timeout is 3 R; a packet sent n times waits n timeouts. Before any
// sample the estimate is 500 ms and the timeout 1 s; no sample makes it
// shorter than 1 ms.
TEST(BiPacketStreamOutput, ResendWaitGrowsWithTheSendingsUpTo5Seconds) {
  struct SCase {
    long long llRTT;
    int iSendCount;
    long long llWait;
  } aCases[] = {
      {400 * MS, 1, 1200 * MS}, {400 * MS, 3, 3600 * MS}, {2000 * MS, 3, 5000 * MS},
      {100, 2, 2 * MS},         {-5, 1, 1000 * MS},       {0, 0, 1000 * MS},
      {4000 * MS, 1000000000, 5000 * MS},
  };
  for (const SCase& c : aCases) {
    CStreamBench bench(8);
    bench->HandlePacketRTT(c.llRTT);
    EXPECT_EQ(bench->GetPacketResendTime(c.iSendCount), c.llWait) << c.llRTT << " " << c.iSendCount;
  }
}

TEST(BiPacketStreamOutput, LostPacketsAreResentAfterTheirWait) {
  CStreamBench bench(64);
  ASSERT_TRUE(bench.MakeClient());
  bench->HandlePacketRTT(100 * MS);  // a timeout of 300 ms
  ASSERT_EQ(bench.Write("lost"), 4);
  ASSERT_EQ(bench.Sent(BP::BPT_STREAM_DATA).size(), 1u);
  bench.Run(299);
  EXPECT_TRUE(bench.Sent(BP::BPT_STREAM_DATA).empty());
  bench.Run(1);
  auto sent = bench.Sent(BP::BPT_STREAM_DATA);
  ASSERT_EQ(sent.size(), 1u) << "again after one timeout";
  EXPECT_EQ(sent[0].sPayload, "lost");
  bench.Run(599);
  EXPECT_TRUE(bench.Sent(BP::BPT_STREAM_DATA).empty());
  bench.Run(1);
  EXPECT_EQ(bench.Sent(BP::BPT_STREAM_DATA).size(), 1u) << "then after two";
  EXPECT_EQ(bench->GetStatistics().m_uResent, 2u);
  // A resent packet gives no round-trip sample.
  auto d = bench.Deliver(bench.Ack(0));
  EXPECT_TRUE(d.bOutputEmpty);
  EXPECT_EQ(bench->GetLastRTT(), 100 * MS);
  bench.Run(2000, 10);
  EXPECT_TRUE(bench.Sent().empty());
  EXPECT_EQ(bench.JobReferences(), 0) << "an empty output ends the resend job";
}

// Packets written at once and never acknowledged: each round resends all
// of them in one run; the wait before the next round is the send count's
// timeouts, and while the peer stays silent at least half a round trip per
// resend since it was last heard of, to at most 5 s. A word from the peer
// ends the back-off at once.
TEST(BiPacketStreamOutput, ResendsBackOffWhileThePeerIsSilent) {
  struct SCase {
    int iPackets;
    long long llSecondWait;
  } aCases[] = {
      {2, 2400 * MS},   // two timeouts beat 2 × 200 ms
      {20, 4000 * MS},  // 20 half round trips
      {40, 5000 * MS},  // capped
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.iPackets);
    CStreamBench bench(64);
    ASSERT_TRUE(bench.MakeClient());
    bench->HandlePacketRTT(400 * MS);  // a timeout of 1200 ms
    ASSERT_EQ(bench.Write(Bytes(1100 * static_cast<size_t>(c.iPackets))), 1100 * c.iPackets);
    bench.Sent();
    EXPECT_EQ(bench->GetLastResendWait(), 1200 * MS);
    bench.Run(1199);
    EXPECT_TRUE(bench.Sent(BP::BPT_STREAM_DATA).empty());
    bench.Run(1);
    auto sent = bench.Sent(BP::BPT_STREAM_DATA);
    ASSERT_EQ(sent.size(), static_cast<size_t>(c.iPackets)) << "all due, all in one run";
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].uSerial, i);
    EXPECT_EQ(bench->GetLastResendWait(), c.llSecondWait);
    // Word from the peer ends the back-off: the job runs again now and
    // waits only for the send count's timeouts.
    EXPECT_TRUE(bench.Deliver(bench.Ack(0)).bProgress);
    bench.Run();
    EXPECT_TRUE(bench.Sent(BP::BPT_STREAM_DATA).empty());
    EXPECT_EQ(bench->GetLastResendWait(), 2400 * MS);
    EXPECT_EQ(bench->GetStatistics().m_uResent, static_cast<uint32_t>(c.iPackets));
  }
}

TEST(BiPacketStreamOutput, AvailableWriteSpaceFollowsTheWindowsAndThePool) {
  CStreamBench bench(8, 6);
  EXPECT_EQ(bench->GetAvailableWriteQueueLength(), 0) << "not connected";
  ASSERT_TRUE(bench.MakeClient(512));
  EXPECT_EQ(bench->GetAvailableWriteQueueLength(), 6 * 1100) << "the pool is smaller than the window";
  ASSERT_EQ(bench.Write(Bytes(2200)), 2200);
  EXPECT_EQ(bench->GetAvailableWriteQueueLength(), 4 * 1100);
  EXPECT_EQ(bench->GetMaxWriteQueueLength(), 8 * 1100);
}

}  // namespace

// ---- The timing rules on the test's clock -------------------------------------------

namespace timing {

// A client whose round trip settled at llSteady (30 samples), with
// iPackets written and sent at once.
void Settle(CStreamBench& bench, long long llSteady, int iPackets) {
  ASSERT_TRUE(bench.MakeClient(512, CBiPacketStream::PF_MULTIPLE_ACKNOWLEDGE));
  for (int i = 0; i < 30; ++i) bench->HandlePacketRTT(llSteady);
  ASSERT_EQ(bench.Write(Bytes(1100 * static_cast<size_t>(iPackets))), 1100 * iPackets);
  ASSERT_EQ(bench.Sent(BP::BPT_STREAM_DATA).size(), static_cast<size_t>(iPackets));
}

SPeerPacket MultiAck(CStreamBench& bench, uint32_t uFirst, uint32_t uCount) {
  SPeerPacket multi;
  multi.eType = BP::BPT_STREAM_MULTI_ACK;
  multi.bySession = bench->GetSessionNumber();
  for (uint32_t k = 0; k < uCount; ++k) multi.vSerials.push_back(uFirst + k);
  return multi;
}

}  // namespace timing

// One round-trip sample far from the others, early or late, moves the
// timeout a little: the packets out are not due before the settled round
// trip has passed, and all are due, once each, within the bound.
TEST(BiPacketStreamTiming, OneOutlyingSampleDoesNotMakeTheWindowDue) {
  struct SCase {
    const char* szWhat;
    long long llSteady;
    long long llOutlier;
    long long llNotBefore;  // ms after sending
    long long llDueBy;      // ms after sending
  } aCases[] = {
      {"an early sample after a queue built up", 200 * MS, 20 * MS, 200, 400},
      {"a late sample on a steady path", 40 * MS, 400 * MS, 45, 500},
      {"a settled path", 40 * MS, 40 * MS, 45, 60},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    CStreamBench bench(512);
    timing::Settle(bench, c.llSteady, 10);
    bench->HandlePacketRTT(c.llOutlier);
    bench.Run(c.llNotBefore);
    EXPECT_TRUE(bench.Sent(BP::BPT_STREAM_DATA).empty()) << "due before the round trip was over";
    bench.Run(c.llDueBy - c.llNotBefore);
    auto sent = bench.Sent(BP::BPT_STREAM_DATA);
    ASSERT_EQ(sent.size(), 10u);
    for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(sent[k].uSerial, k);
  }
}

// Packets queued beyond the in-flight limit leave inside the handler of the
// acknowledgement that opened the window, in serial order, as many as it
// admits, without any job run.
TEST(BiPacketStreamTiming, AcknowledgementsReleaseThePendingPacketsAtOnce) {
  struct SCase {
    uint32_t uFirstAck;
    uint32_t uAcks;
    size_t uReleased;
  } aCases[] = {{0, 5, 5}, {0, 20, 16}, {40, 3, 3}, {100, 2, 0}};
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.uAcks);
    CStreamBench bench(64);  // 48 in flight at most
    timing::Settle(bench, 40 * MS, 48);
    ASSERT_EQ(bench.Write(Bytes(16 * 1100)), 16 * 1100);
    EXPECT_TRUE(bench.Sent(BP::BPT_STREAM_DATA).empty());
    EXPECT_EQ(bench->GetStatistics().m_uPending, 16u);
    CStreamClock::AdvanceMilliseconds(40);
    EXPECT_TRUE(bench.Deliver(timing::MultiAck(bench, c.uFirstAck, c.uAcks)).bResult);
    auto sent = bench.Sent(BP::BPT_STREAM_DATA);
    ASSERT_EQ(sent.size(), c.uReleased);
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].uSerial, 48u + i);
    EXPECT_EQ(bench->GetStatistics().m_uPending, 16u - c.uReleased);
    EXPECT_EQ(bench->GetStatistics().m_uResent, 0u);
  }
}

// An acknowledgement lost on the way back costs one resend: the packet goes
// again after one timeout, and the peer's second acknowledgement ends it.
TEST(BiPacketStreamTiming, ALostAcknowledgementLeadsToOneResend) {
  CStreamBench bench(512);
  timing::Settle(bench, 40 * MS, 20);
  CStreamClock::AdvanceMilliseconds(40);
  // Serial 7's acknowledgement is lost.
  SPeerPacket multi = timing::MultiAck(bench, 0, 20);
  multi.vSerials.erase(multi.vSerials.begin() + 7);
  EXPECT_TRUE(bench.Deliver(multi).bProgress);
  EXPECT_EQ(bench->GetOutputMapSize(), 1);
  bench.Run(20);
  auto sent = bench.Sent(BP::BPT_STREAM_DATA);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].uSerial, 7u);
  bench.Run(40);
  EXPECT_TRUE(bench.Deliver(bench.Ack(7)).bOutputEmpty);
  bench.Run(5000, 10);
  EXPECT_TRUE(bench.Sent(BP::BPT_STREAM_DATA).empty());
  EXPECT_EQ(bench->GetStatistics().m_uResent, 1u);
}

// The handshake is the first round trip of a client's session, unless the
// client start had to be repeated (the answer could be to either).
TEST(BiPacketStreamTiming, TheHandshakeGivesTheFirstRoundTrip) {
  struct SCase {
    long long llAnswerAfterMs;
    long long llTimeout;
  } aCases[] = {{30, 90 * MS}, {2030, 1000 * MS}};
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.llAnswerAfterMs);
    CStreamBench bench(64);
    ASSERT_TRUE(bench->Connect("127.0.0.2", false, 12655, nullptr));
    bench.Run(c.llAnswerAfterMs);
    ASSERT_TRUE(bench.PeerStarts(BP::BPT_STREAM_SERVER_START, bench->GetSessionNumber(), 512, 0));
    EXPECT_EQ(bench->GetResendTimeout(), c.llTimeout);
    // A second answer measures nothing.
    CStreamClock::AdvanceMilliseconds(500);
    ASSERT_TRUE(bench.PeerStarts(BP::BPT_STREAM_SERVER_START, bench->GetSessionNumber(), 512, 0));
    EXPECT_EQ(bench->GetResendTimeout(), c.llTimeout);
  }
}

// Packets written on the first estimate (a timeout of 1 s): once the
// acknowledgements of the others measure the path, the lost one goes again
// after the timeout they give, not after the first one.
TEST(BiPacketStreamTiming, TheResendJobFollowsATimeoutThatShrank) {
  CStreamBench bench(64);
  ASSERT_TRUE(bench.MakeClient(512, CBiPacketStream::PF_MULTIPLE_ACKNOWLEDGE));
  ASSERT_EQ(bench.Write(Bytes(10 * 1100)), 10 * 1100);
  bench.Sent();
  EXPECT_EQ(bench->GetLastResendWait(), 1000 * MS);
  CStreamClock::AdvanceMilliseconds(40);
  EXPECT_TRUE(bench.Deliver(bench.Ack(1)).bProgress);  // the others are lost
  EXPECT_EQ(bench->GetResendTimeout(), 120 * MS);
  bench.Run(79);
  EXPECT_TRUE(bench.Sent(BP::BPT_STREAM_DATA).empty());
  bench.Run(1);
  auto sent = bench.Sent(BP::BPT_STREAM_DATA);
  ASSERT_EQ(sent.size(), 9u) << "all but serial 1, 120 ms after they were sent";
  EXPECT_EQ(sent[0].uSerial, 0u);
  EXPECT_EQ(sent[1].uSerial, 2u);
}
