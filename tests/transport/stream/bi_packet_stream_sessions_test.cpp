// The loss-less stream's sessions: the client's handshake and its repeated
// client start, the server's answers, features, alive, reset and end, and
// what Clear and Disconnect leave behind.
#include <gtest/gtest.h>

#include "support/transport/stream_fixture.h"

namespace {

using vrxstream::CStreamBench;
using vrxstream::SPeerPacket;
using BP = SBinaryPacketFields;

// Builds the start packet of either direction as the peer would send it. The session is a byte, so
// sums such as bySession + 7 in the callers wrap modulo 256 here.
SPeerPacket Start(BP::EBinaryPacketType eType, uint8_t bySession, uint32_t uWindow = 512,
                        uint32_t uFrameSize = 1100) {
  SPeerPacket peer;
  peer.eType = eType;
  peer.bySession = bySession;
  peer.uWindow = uWindow;
  peer.uFrameSize = uFrameSize;
  return peer;
}

TEST(BiPacketStreamSessions, ClientRepeatsItsStartUntilTheServerAnswers) {
  CStreamBench bench(64);
  ASSERT_TRUE(bench.m_bMaps);
  EXPECT_TRUE(bench->IsServer());
  // The first session number is read, not assumed. The cast two checks below is needed because
  // byBefore + 1 is an int: from 255 it would give 256, while the stream's byte wraps to 0.
  const uint8_t byBefore = bench->GetSessionNumber();
  ASSERT_TRUE(bench->Connect("ignored", false, 1, nullptr));
  const uint8_t bySession = bench->GetSessionNumber();
  EXPECT_EQ(bySession, static_cast<uint8_t>(byBefore + 1));
  EXPECT_FALSE(bench->IsServer());
  EXPECT_EQ(bench->GetConnectionStatus(), IConnection::ConnectionConnecting);

  bench.Run();
  // Sent() hands out what left since the previous call and empties the list, so each later check
  // sees only new packets.
  auto sent = bench.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].iType, BP::BPT_STREAM_CLIENT_START);
  EXPECT_EQ(sent[0].iSession, bySession);
  EXPECT_EQ(sent[0].uWindow, 64u);
  EXPECT_EQ(sent[0].uFrameSize, 1100u);

  // The two runs add up to 2000 ms: nothing may leave at 1999, and the next millisecond brings the
  // repeat. This pins the interval from both sides.
  bench.Run(1999);
  EXPECT_TRUE(bench.Sent().empty());
  bench.Run(1);
  EXPECT_EQ(bench.Sent(BP::BPT_STREAM_CLIENT_START).size(), 1u) << "repeated after 2 s";

  // A server start of another session changes nothing.
  EXPECT_FALSE(bench.Deliver(Start(BP::BPT_STREAM_SERVER_START, bySession + 7)).bResult);
  EXPECT_EQ(bench->GetConnectionStatus(), IConnection::ConnectionConnecting);
  EXPECT_EQ(bench.m_logger.Find("Invalid session for server start packet").size(), 1u);

  // The peer's window of 100 is larger than our 64, so the smaller one sets the limit: 3 × 64 / 4
  // = 48 packets in flight. The write queue takes our window times the peer's frame size, 64 × 700
  // = 44800 bytes.
  EXPECT_TRUE(bench.Deliver(Start(BP::BPT_STREAM_SERVER_START, bySession, 100, 700)).bResult);
  EXPECT_EQ(bench->GetConnectionStatus(), IConnection::ConnectionConnected);
  EXPECT_EQ(bench->GetPeerWindow(), 100u);
  EXPECT_EQ(bench->GetPeerFrameSize(), 700u);
  EXPECT_EQ(bench->GetInFlightLimit(), 48u) << "a client keeps 3n/4";
  EXPECT_EQ(bench->GetMaxWriteQueueLength(), 64 * 700);
  bench.Run();
  auto features = bench.Sent();
  ASSERT_EQ(features.size(), 1u);
  EXPECT_EQ(features[0].iType, BP::BPT_STREAM_FEATURES);
  EXPECT_EQ(features[0].uFlags, 3u);
  // Ten seconds would hold five more repeats, had the server's answer not stopped them.
  bench.Run(10000, 100);
  EXPECT_TRUE(bench.Sent().empty()) << "the handshake ended the repetition";
}

TEST(BiPacketStreamSessions, ConnectNeedsASenderAndReconnectOpensTheNextSession) {
  CStreamBench bench(64);
  // A stream without a sender must refuse to connect and stay disconnected, not wait in the
  // connecting state for an answer to a start that could not leave. The sender has to be set again
  // before MakeClient.
  bench->SetPacketsSender(nullptr);
  EXPECT_FALSE(bench->Connect("ignored", false, 1, nullptr));
  EXPECT_EQ(bench->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  bench->SetPacketsSender(bench.m_pSender);
  ASSERT_TRUE(bench.MakeClient());
  const uint8_t bySession = bench->GetSessionNumber();
  // Reconnect takes the next session number just as Connect does, so a late answer to the
  // abandoned session can be told apart by its number and refused at the end of this test.
  EXPECT_EQ(bench->Reconnect(), IConnection::ReconnectStarted);
  EXPECT_EQ(bench->GetSessionNumber(), static_cast<uint8_t>(bySession + 1));
  EXPECT_EQ(bench->GetConnectionStatus(), IConnection::ConnectionConnecting);
  bench.Run();
  auto sent = bench.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].iSession, static_cast<uint8_t>(bySession + 1));
  // The old session's server start no longer completes anything.
  EXPECT_FALSE(bench.Deliver(Start(BP::BPT_STREAM_SERVER_START, bySession)).bResult);
}

TEST(BiPacketStreamSessions, ServerAdoptsTheClientsSessionAndAnswers) {
  CStreamBench bench(64);
  const uint8_t bySession = bench->GetSessionNumber();  // the same number as the old one
  // The number equals the one the stream already holds, but the stream is not connected yet, so
  // this start must open the session and not pass for a repeat.
  EXPECT_TRUE(bench.Deliver(Start(BP::BPT_STREAM_CLIENT_START, bySession, 40, 0)).bResult);
  EXPECT_EQ(bench->GetSessionNumber(), bySession);
  EXPECT_EQ(bench->GetConnectionStatus(), IConnection::ConnectionConnected);
  EXPECT_EQ(bench->GetPeerFrameSize(), 1100u) << "a frame size of 0 means 1100";
  EXPECT_EQ(bench->GetInFlightLimit(), 30u) << "3 × min(64, 40) / 4";
  // A second start of this session while the server start is queued
  // changes nothing: it is answered once.
  EXPECT_TRUE(bench.Deliver(Start(BP::BPT_STREAM_CLIENT_START, bySession, 40, 0)).bResult);
  EXPECT_EQ(bench->GetSessionNumber(), bySession);
  // Two starts were accepted, yet one job is pending: the second start finds the answer queued and
  // adds none.
  EXPECT_EQ(bench->GetPendingJobs(CBiPacketStream::SPT_SERVER_START), 1u);
  bench.Run();
  auto sent = bench.Sent();
  // The order matters here: the server start leaves first and the features follow it.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].iType, BP::BPT_STREAM_SERVER_START);
  EXPECT_EQ(sent[0].iSession, bySession);
  EXPECT_EQ(sent[0].uWindow, 64u);
  EXPECT_EQ(sent[0].uFrameSize, 1100u);
  EXPECT_EQ(sent[1].iType, BP::BPT_STREAM_FEATURES);

  // A window of 0 is the server's own.
  EXPECT_TRUE(bench.Deliver(Start(BP::BPT_STREAM_CLIENT_START, bySession + 2, 0, 1100)).bResult);
  EXPECT_EQ(bench->GetPeerWindow(), 64u);
}

// A client that gave up on a session while our answer to it still waits to
// be sent opens the next one: the server moves to it at once, and only the
// new session is answered.
TEST(BiPacketStreamSessions, StartOfAnotherSessionWhileTheAnswerIsQueuedIsTaken) {
  CStreamBench bench(64);
  ASSERT_TRUE(bench.MakeServer(20));
  // Leaves a packet of session 20 unacknowledged, so that the empty output map and the output
  // serial of 0 checked below prove the move to session 21 dropped it.
  ASSERT_EQ(bench.Write("old"), 3);
  bench.Sent();
  // A repeat of session 20 queues another answer; session 21 comes before
  // that answer leaves.
  EXPECT_TRUE(bench.Deliver(Start(BP::BPT_STREAM_CLIENT_START, 20)).bResult);
  ASSERT_EQ(bench->GetPendingJobs(CBiPacketStream::SPT_SERVER_START), 1u);
  EXPECT_TRUE(bench.Deliver(Start(BP::BPT_STREAM_CLIENT_START, 21, 40)).bResult);
  EXPECT_EQ(bench->GetSessionNumber(), 21);
  EXPECT_EQ(bench->GetConnectionStatus(), IConnection::ConnectionConnected);
  EXPECT_EQ(bench->GetPeerWindow(), 40u);
  // The limit follows the new session's window: 3 × min(64, 40) / 4 = 30.
  EXPECT_EQ(bench->GetInFlightLimit(), 30u);
  EXPECT_EQ(bench->GetOutputMapSize(), 0) << "the old session's bytes are not the new one's";
  EXPECT_EQ(bench->GetNextOutputSerial(), 0u);
  bench.Run();
  // Both starts asked for an answer, but only 21 may get one: an answer with session 20 would name
  // a session the server has left.
  auto answers = bench.Sent(BP::BPT_STREAM_SERVER_START);
  ASSERT_EQ(answers.size(), 1u) << "the stale answer is dropped";
  EXPECT_EQ(answers[0].iSession, 21);
  // The new session's data is taken from serial 0.
  auto data = bench.Deliver(bench.Data(0, "new"));
  EXPECT_TRUE(data.bAccepted);
  EXPECT_EQ(bench.Read(10), "new");
}

// The client repeats its start every 2 s until our answer reaches it, and
// the network may deliver a start late or twice: such a start of the
// session in progress is answered again without starting over. A start of
// that session after the client was heard from, and later than its
// repetition, starts over.
TEST(BiPacketStreamSessions, RepeatedClientStartKeepsTheSessionInProgress) {
  // Each case sets whether data from the client arrived, how long after it the repeated start
  // comes, and whether the session must start over. The last two cases sit on either side of the
  // 2000 ms limit.
  struct SCase {
    bool bHeardFrom;
    long long llLaterMs;
    bool bStartsOver;
    const char* szWhat;
  } aCases[] = {
      {false, 0, false, "our answer was lost, nothing heard since"},
      {false, 60000, false, "nothing heard since, however late"},
      {true, 0, false, "a late or doubled copy"},
      {true, 1999, false, "a copy younger than the repetition"},
      {true, 2000, true, "a new start of the same session number"},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    CStreamBench bench(64);
    ASSERT_TRUE(bench.MakeServer(9));
    ASSERT_EQ(bench.Write("out"), 3);
    if (c.bHeardFrom) {
      // Accepted data is what counts as hearing from the client. Reading it moves the next input
      // serial to 1, which a start that keeps the session must preserve.
      ASSERT_TRUE(bench.Deliver(bench.Data(0, "first")).bAccepted);
      EXPECT_EQ(bench.Read(100), "first");
    }
    // The clock moves first, and Run then works off whatever came due meanwhile. Emptying the sent
    // list afterwards leaves only the answer to the repeated start to be counted.
    vrxstream::CStreamClock::AdvanceMilliseconds(c.llLaterMs);
    bench.Run();
    bench.Sent();
    EXPECT_TRUE(bench.Deliver(Start(BP::BPT_STREAM_CLIENT_START, 9)).bResult);
    bench.Run();
    EXPECT_EQ(bench.Sent(BP::BPT_STREAM_SERVER_START).size(), 1u);
    // The packet with "out" was never acknowledged, so it is still kept unless the session starts
    // over; the next output serial goes back from 1 to 0 with it.
    EXPECT_EQ(bench->GetOutputMapSize(), c.bStartsOver ? 0 : 1);
    EXPECT_EQ(bench->GetNextOutputSerial(), c.bStartsOver ? 0u : 1u);
    // The input serial is 1 only if "first" was read and the session went on. It is 0 when nothing
    // was heard, and 0 again after starting over.
    EXPECT_EQ(bench->GetNextInputSerial(), c.bHeardFrom && !c.bStartsOver ? 1u : 0u);
    if (c.bHeardFrom) {
      // Serial 0 comes a second time. In a kept session it is a duplicate: handled without error
      // but not taken, so the reader can't get the bytes twice. After starting over it is new
      // data.
      auto again = bench.Deliver(bench.Data(0, "first"));
      EXPECT_TRUE(again.bResult);
      EXPECT_EQ(again.bAccepted, c.bStartsOver) << "serial 0 was read already in this session";
    }
  }
  // A client start of a new session starts over in both directions.
  CStreamBench bench(64);
  ASSERT_TRUE(bench.MakeServer(9));
  ASSERT_EQ(bench.Write("out"), 3);
  ASSERT_TRUE(bench.Deliver(bench.Data(0, "x")).bAccepted);
  // No time passes between the data and this start, so the 2 s rule holds only for a repeated
  // session number; a different number starts over at once.
  EXPECT_TRUE(bench.Deliver(Start(BP::BPT_STREAM_CLIENT_START, 10)).bResult);
  EXPECT_EQ(bench->GetNextInputSerial(), 0u);
  EXPECT_EQ(bench->GetNextOutputSerial(), 0u);
  EXPECT_EQ(bench->GetOutputMapSize(), 0);
}

// Start packets that reach the wrong role are refused with an end packet.
TEST(BiPacketStreamSessions, WrongRoleStartsAreAnsweredWithEnd) {
  // The server case needs no setup, since a new stream reports itself as a server until Connect
  // makes it a client.
  struct SCase {
    bool bClient;
    BP::EBinaryPacketType eType;
  } aCases[] = {{true, BP::BPT_STREAM_CLIENT_START}, {false, BP::BPT_STREAM_SERVER_START}};
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.bClient ? "client" : "server");
    CStreamBench bench(64);
    if (c.bClient) {
      ASSERT_TRUE(bench.MakeClient());
    }
    const uint8_t bySession = bench->GetSessionNumber();
    const auto eStatus = bench->GetConnectionStatus();
    // Both starts are refused, but the second finds an end packet already queued and adds no
    // other, so a single one is sent below.
    EXPECT_FALSE(bench.Deliver(Start(c.eType, 77)).bResult);
    EXPECT_FALSE(bench.Deliver(Start(c.eType, 77)).bResult) << "one end while one is queued";
    EXPECT_EQ(bench->GetSessionNumber(), bySession);
    EXPECT_EQ(bench->GetConnectionStatus(), eStatus);
    bench.Run();
    auto sent = bench.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].iType, BP::BPT_STREAM_END);
    // The end names the refused session, 77, not the stream's own, so that the peer can match it
    // to the start it sent.
    EXPECT_EQ(sent[0].iSession, 77);
  }
}

TEST(BiPacketStreamSessions, EndResetAndFeaturesOnlyCountForTheCurrentSession) {
  CStreamBench bench(64);
  ASSERT_TRUE(bench.MakeServer(20));
  // The result tells whether the packet named the current session. Even the matching reset leaves
  // the connection as it was.
  EXPECT_FALSE(bench->HandleResetPacket(21));
  EXPECT_TRUE(bench->HandleResetPacket(20));
  EXPECT_EQ(bench->GetConnectionStatus(), IConnection::ConnectionConnected) << "a reset changes nothing";

  SPeerPacket features;
  features.eType = BP::BPT_STREAM_FEATURES;
  features.bySession = 21;
  features.uFlags = 3;
  // Flags from session 21 must not leak into session 20: the peer's features stay 0 until the same
  // packet arrives with the right number.
  EXPECT_FALSE(bench.Deliver(features).bResult);
  EXPECT_EQ(bench->GetPeerFeatures(), 0u);
  features.bySession = 20;
  EXPECT_TRUE(bench.Deliver(features).bResult);
  EXPECT_EQ(bench->GetPeerFeatures(), 3u);

  // An end for another session, for example a late one, must not close this connection; only the
  // matching one disconnects.
  EXPECT_FALSE(bench->HandleEndPacket(21));
  EXPECT_EQ(bench->GetConnectionStatus(), IConnection::ConnectionConnected);
  EXPECT_TRUE(bench->HandleEndPacket(20));
  EXPECT_EQ(bench->GetConnectionStatus(), IConnection::ConnectionDisconnected);
  EXPECT_EQ(bench->GetPeerFeatures(), 3u) << "kept by Clear";
}

TEST(BiPacketStreamSessions, AliveFollowsThePeersFeatures) {
  CStreamBench bench(64);
  ASSERT_TRUE(bench.MakeClient());
  EXPECT_FALSE(bench->ScheduleSendAlivePacket()) << "the peer announced no alive packets";
  ASSERT_TRUE(bench.Features(CBiPacketStream::PF_ALIVE));
  EXPECT_TRUE(bench->ScheduleSendAlivePacket());
  // The second call succeeds too but joins the job already pending, so one alive packet leaves.
  EXPECT_TRUE(bench->ScheduleSendAlivePacket());
  EXPECT_EQ(bench->GetPendingJobs(CBiPacketStream::SPT_ALIVE), 1u);
  bench.Run();
  auto sent = bench.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].iType, BP::BPT_STREAM_ALIVE);
  EXPECT_EQ(sent[0].iSession, bench->GetSessionNumber());
  // The count has to fall once the packet is sent; if it stayed at 1, later calls would join a job
  // that no longer exists.
  EXPECT_EQ(bench->GetPendingJobs(CBiPacketStream::SPT_ALIVE), 0u);
}

TEST(BiPacketStreamSessions, ServerAnswersAnAliveOfAnotherSessionWithTheSamePacketAsReset) {
  CStreamBench bench(64);
  ASSERT_TRUE(bench.MakeServer(30));
  SPeerPacket alive;
  alive.eType = BP::BPT_STREAM_ALIVE;
  alive.bySession = 30;
  auto d = bench.Deliver(alive);
  EXPECT_TRUE(d.bResult);
  // bReturnPacket tells whether the received packet is still the caller's to give back. For the
  // current session it is; below, the stream keeps it and sends it as the reset.
  EXPECT_TRUE(d.bReturnPacket);
  alive.bySession = 31;
  d = bench.Deliver(alive);
  EXPECT_FALSE(d.bResult);
  EXPECT_FALSE(d.bReturnPacket) << "the packet became the answer";
  bench.Run();
  auto sent = bench.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].iType, BP::BPT_STREAM_RESET);
  // The reset carries the alive's session, 31, and not the server's 30.
  EXPECT_EQ(sent[0].iSession, 31);
}

TEST(BiPacketStreamSessions, DisconnectSendsOneEndAndLetsGoOfItsLinks) {
  CStreamBench bench(64);
  bench->Disconnect();
  EXPECT_TRUE(bench.Sent().empty()) << "nothing on a disconnected stream";
  ASSERT_TRUE(bench.MakeClient());
  ASSERT_EQ(bench.Write(std::string(3000, 'x')), 3000);
  bench.Run();
  bench.Sent();
  // Makes sure the stream holds unacknowledged packets here; otherwise the count of 0 after
  // Disconnect would prove nothing.
  EXPECT_GT(bench.m_supply.PacketsOut(), 0);
  bench->Disconnect();
  // The list is read without a Run in between, so the end packet must leave within Disconnect
  // itself and not through a scheduled job.
  auto sent = bench.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].iType, BP::BPT_STREAM_END);
  EXPECT_EQ(sent[0].iSession, bench->GetSessionNumber());
  EXPECT_EQ(bench.m_logger.Find("Disconnecting packet stream.").size(), 1u);
  EXPECT_EQ(bench.m_supply.PacketsOut(), 0);
  // Pending jobs hold references to the stream, so Disconnect has to release these as well as the
  // packets.
  EXPECT_EQ(bench.JobReferences(), 0);
  bench->Disconnect();
  EXPECT_TRUE(bench.Sent().empty());
  EXPECT_FALSE(bench->Connect("ignored", false, 1, nullptr)) << "the sender went";
}

TEST(BiPacketStreamSessions, ClearKeepsTheRoundTripAndGivesEverythingBack) {
  CStreamBench bench(64);
  // With this feature announced by the peer, an acknowledgement can wait in a list, which gives
  // Clear one more thing to drop.
  ASSERT_TRUE(bench.MakeClient(512, CBiPacketStream::PF_MULTIPLE_ACKNOWLEDGE));
  ASSERT_EQ(bench.Write("abc"), 3);
  bench.Run();
  bench.Sent();
  // The 30 ms between sending "abc" and its acknowledgement become the measured round trip, kept
  // in nanoseconds: 30 × 1,000,000.
  vrxstream::CStreamClock::AdvanceMilliseconds(30);
  EXPECT_TRUE(bench.Deliver(bench.Ack(0)).bProgress);
  EXPECT_EQ(bench->GetLastRTT(), 30000000LL);
  // Fills both directions before Clear: "def" stays unacknowledged, and serial 1 arrives ahead of
  // serial 0, so it waits in the input map with its acknowledgement listed.
  ASSERT_EQ(bench.Write("def"), 3);
  ASSERT_TRUE(bench.Deliver(bench.Data(1, "early")).bAccepted);
  EXPECT_EQ(bench->GetListedAcksCount(), 1);

  // The status passed is connected, so the missing acknowledgement at the end comes from the
  // emptied list and not from a closed connection.
  bench->Clear(IConnection::ConnectionConnected);
  EXPECT_EQ(bench->GetLastRTT(), 30000000LL);
  EXPECT_EQ(bench->GetMinRTT(), 30000000LL);
  EXPECT_EQ(bench->GetOutputMapSize(), 0);
  EXPECT_EQ(bench->GetInputMapSize(), 0);
  EXPECT_EQ(bench->GetListedAcksCount(), 0) << "no later session acknowledges these serials";
  EXPECT_EQ(bench->GetCurrentWriteQueueLength(), 0);
  EXPECT_EQ(bench.m_supply.PacketsOut(), 0);
  EXPECT_EQ(bench.JobReferences(), 0);
  for (int k = 0; k < CBiPacketStream::SPT_KINDS; ++k)
    EXPECT_EQ(bench->GetPendingJobs(static_cast<CBiPacketStream::EStreamPacketType>(k)), 0u);
  bench.Run();
  EXPECT_TRUE(bench.Sent(BP::BPT_STREAM_MULTI_ACK).empty());
}

TEST(BiPacketStreamSessions, RefusedJobsGiveTheirReferenceAndPacketBack) {
  CStreamBench bench(64);
  bench.m_scheduler.m_bRefuse = true;
  // The start is accepted although the scheduler takes no job. The pending counts must stay 0: a
  // job counted but never run would block later ones of its kind.
  EXPECT_TRUE(bench.Deliver(Start(BP::BPT_STREAM_CLIENT_START, 5)).bResult);
  EXPECT_EQ(bench->GetPendingJobs(CBiPacketStream::SPT_SERVER_START), 0u);
  EXPECT_EQ(bench->GetPendingJobs(CBiPacketStream::SPT_FEATURES), 0u);
  ASSERT_TRUE(bench.Deliver(bench.Data(0, "x")).bAccepted);
  EXPECT_EQ(bench->GetPendingJobs(CBiPacketStream::SPT_ACKNOWLEDGE), 0u);
  ASSERT_EQ(bench.Write("y"), 1);
  EXPECT_EQ(bench.JobReferences(), 0);
  EXPECT_EQ(bench.m_supply.PacketsOut(), 2) << "the packet read and the one written";
  // Connect fails while jobs are refused, but it has let go of the previous session by then, so
  // both held packets are back.
  EXPECT_FALSE(bench->Connect("ignored", false, 1, nullptr));
  EXPECT_EQ(bench.m_supply.PacketsOut(), 0);
  bench.m_scheduler.m_bRefuse = false;
  // The bench checks on its way out that the stream and its packets went.
}

TEST(BiPacketStreamSessions, ReportsItsState) {
  CStreamBench bench(64);
  ASSERT_TRUE(bench.MakeServer(3));
  ASSERT_TRUE(bench.Deliver(bench.Data(0, "x")).bAccepted);
  // The same serial again: handled, but counted as old data. One new and one old packet give the
  // 50% each in the report.
  ASSERT_TRUE(bench.Deliver(bench.Data(0, "x")).bResult);
  char szReport[1024];
  const int iLength = bench->DebugReport(szReport, sizeof szReport);
  ASSERT_GT(iLength, 0);
  const std::string sReport(szReport);
  // The packet was accepted but never read, so it still lies in the input map and the input serial
  // has not moved past 0.
  EXPECT_NE(sReport.find("BiPS Session=3 SerOut=0 POutSize=0 SerIn=0 PInSize=1"), std::string::npos)
      << sReport;
  EXPECT_NE(sReport.find("New-Data=1 (50%) Old-Data=1 (50%)"), std::string::npos) << sReport;
  // No acknowledgement has arrived, so the share would divide by zero; the report shows 100% for
  // both instead.
  EXPECT_NE(sReport.find("New-Ack=0 (100%) Old-Ack=0 (100%)"), std::string::npos) << sReport;
  // With nothing acknowledged yet, this is the round trip the stream starts with, not a measured
  // one.
  EXPECT_NE(sReport.find("LastRTT=500ms"), std::string::npos) << sReport;
}

}  // namespace
