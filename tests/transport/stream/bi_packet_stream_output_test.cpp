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

TEST(BiPacketStreamOutput, WindowOfOneStillSendsThroughTheResendJob) {
  CStreamBench bench(1);
  ASSERT_TRUE(bench.MakeClient(1));
  EXPECT_EQ(bench->GetInFlightLimit(), 0u);
  ASSERT_EQ(bench.Write("solo"), 4);
  EXPECT_TRUE(bench.Sent(BP::BPT_STREAM_DATA).empty());
  // The job runs after the first resend wait of 2 × 500 ms.
  bench.Run(999);
  EXPECT_TRUE(bench.Sent(BP::BPT_STREAM_DATA).empty());
  bench.Run(1);
  auto sent = bench.Sent(BP::BPT_STREAM_DATA);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sPayload, "solo");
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

TEST(BiPacketStreamOutput, ResendWaitGrowsWithTheSendingsUpTo5Seconds) {
  struct SCase {
    long long llRTT;
    int iSendCount;
    long long llWait;
  } aCases[] = {
      {400 * MS, 1, 800 * MS},   {400 * MS, 3, 1600 * MS}, {2000 * MS, 3, 5000 * MS},
      {0, 2, 0},                 {-5, 1, 0},               {4000 * MS, 1000000000, 5000 * MS},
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
  bench->HandlePacketRTT(100 * MS);
  ASSERT_EQ(bench.Write("lost"), 4);
  ASSERT_EQ(bench.Sent(BP::BPT_STREAM_DATA).size(), 1u);
  bench.Run(199);
  EXPECT_TRUE(bench.Sent(BP::BPT_STREAM_DATA).empty());
  bench.Run(1);
  auto sent = bench.Sent(BP::BPT_STREAM_DATA);
  ASSERT_EQ(sent.size(), 1u) << "again after 2 × RTT";
  EXPECT_EQ(sent[0].sPayload, "lost");
  bench.Run(299);
  EXPECT_TRUE(bench.Sent(BP::BPT_STREAM_DATA).empty());
  bench.Run(1);
  EXPECT_EQ(bench.Sent(BP::BPT_STREAM_DATA).size(), 1u) << "then after 3 × RTT";
  EXPECT_EQ(bench->GetStatistics().m_uResent, 2u);
  // A resent packet gives no round-trip sample.
  auto d = bench.Deliver(bench.Ack(0));
  EXPECT_TRUE(d.bOutputEmpty);
  EXPECT_EQ(bench->GetLastRTT(), 100 * MS);
  bench.Run(2000, 10);
  EXPECT_TRUE(bench.Sent().empty());
  EXPECT_EQ(bench.JobReferences(), 0) << "an empty output ends the resend job";
}

// Four packets written at once and never acknowledged: each run of the
// resend job sends one, and the wait before the next grows with the
// resends since the peer was last heard of, to at most 5 s.
TEST(BiPacketStreamOutput, ResendsBackOffWhileThePeerIsSilent) {
  struct SCase {
    long long llRTT;
    long long llThirdWait;
  } aCases[] = {{400 * MS, 600 * MS}, {4000 * MS, 5000 * MS}};
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.llRTT);
    CStreamBench bench(64);
    ASSERT_TRUE(bench.MakeClient());
    bench->HandlePacketRTT(c.llRTT);
    ASSERT_EQ(bench.Write(Bytes(4400)), 4400);
    bench.Sent();
    const long long llStep = c.llRTT / MS / 4;
    std::vector<long long> vWaits;
    while (vWaits.size() < 3) {
      bench.Run(llStep, llStep);
      if (!bench.Sent(BP::BPT_STREAM_DATA).empty()) vWaits.push_back(bench->GetLastResendWait());
    }
    EXPECT_EQ(vWaits[0], c.llRTT / 2);
    EXPECT_EQ(vWaits[1], c.llRTT);
    EXPECT_EQ(vWaits[2], c.llThirdWait);
    // Word from the peer ends the back-off.
    EXPECT_TRUE(bench.Deliver(bench.Ack(0)).bProgress);
    EXPECT_EQ(bench->GetStatistics().m_uResent, 3u);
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
