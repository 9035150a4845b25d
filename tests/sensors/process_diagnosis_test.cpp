// The diagnostic streams' sender on the hub's real pool: one packet in flight
// per stream, samples without a peer returned at once, a stop with a job
// pending, two independent streams, a stream whose index was never stored,
// the packet's fields as a peer reads them, and a sender that goes while its
// packet still waits on a slow peer.
#include <gtest/gtest.h>

#include <cstring>

#include "diagnosis_rig.h"

namespace {

using sensortest::CDiagnosisRig;
using sensortest::kUnitID;

// Twelve bytes is the longest sample the sender accepts. They all differ, so a shifted or
// shortened copy fails the memcmp.
const unsigned char kSample[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Jobs run only when RunJobs polls, on the test's own thread. That lets a test look at the state
// between the queueing of a packet and its sending. Each test gets a rig of its own.
class ProcessDiagnosis : public ::testing::Test {
 protected:
  void RunJobs() { (void)m_rig.Scheduler()->Poll(); }
  CDiagnosisRig m_rig;
};

TEST_F(ProcessDiagnosis, SecondSampleWhileBusyIsDroppedAndTheCounterStays) {
  auto pSender = m_rig.NewSender();
  EXPECT_TRUE(pSender->SendDiagPacket(kSample, 6, pSender->m_Field));
  EXPECT_TRUE(pSender->m_Field.m_bBusy.load());
  EXPECT_EQ(1, pSender->m_Field.m_iSequenceCounter);
  // A refused sample uses up neither a number nor a packet: the counter stays at 1 and the pool is
  // short by one, not two.
  EXPECT_FALSE(pSender->SendDiagPacket(kSample, 6, pSender->m_Field));
  EXPECT_EQ(1, pSender->m_Field.m_iSequenceCounter);
  EXPECT_EQ(m_rig.m_iFree - 1, m_rig.FreePackets());
  // No stream was opened in this test, so the job finds nobody to send to, and running it is
  // enough to clear the flag and bring the packet back.
  RunJobs();
  EXPECT_FALSE(pSender->m_Field.m_bBusy.load());
  EXPECT_EQ(m_rig.m_iFree, m_rig.FreePackets());
  pSender->StopSendingDiagnosticPackets();
}

TEST_F(ProcessDiagnosis, WithoutAPeerEverySampleGoesBackToThePool) {
  auto pSender = m_rig.NewSender();
  pSender->m_Field.m_iChannelIndex = 2;
  // Every round has to leave the stream idle, or the next sample would be refused; a packet lost
  // in any round would show in the count after the loop.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pSender->SendDiagPacket(kSample, 12, pSender->m_Field)) << i;
    RunJobs();
    ASSERT_FALSE(pSender->m_Field.m_bBusy.load()) << i;
    ASSERT_EQ(nullptr, pSender->m_Field.m_pPacketInFlight.load());
  }
  // A number is used for each accepted sample, even when nobody receives it.
  EXPECT_EQ(50, pSender->m_Field.m_iSequenceCounter);
  EXPECT_EQ(m_rig.m_iFree, m_rig.FreePackets());
  pSender->StopSendingDiagnosticPackets();
}

TEST_F(ProcessDiagnosis, StopTakesThePendingJobOffAndReturnsItsPacket) {
  sensortest::CKeepingStream* pStream = m_rig.OpenStream(0, {m_rig.AddMonitor()});
  auto pSender = m_rig.NewSender();
  pSender->m_Field.m_iChannelIndex = 0;
  ASSERT_TRUE(pSender->SendDiagPacket(kSample, 12, pSender->m_Field));
  // Makes sure that the stop below meets a job still queued, not one that has already run.
  ASSERT_TRUE(m_rig.Pending(pSender->m_Field));
  pSender->StopSendingDiagnosticPackets();
  // No job has run yet, so it is the stop itself that clears the flag and the pointer and returns
  // the packet.
  EXPECT_FALSE(pSender->m_Field.m_bBusy.load());
  EXPECT_EQ(nullptr, pSender->m_Field.m_pPacketInFlight.load());
  EXPECT_EQ(m_rig.m_iFree, m_rig.FreePackets());
  RunJobs();
  // Polling after the stop delivers nothing, which shows that the job was really taken off the
  // scheduler.
  EXPECT_EQ(0, pStream->Updates());
  // The stream sends again after a stop.
  EXPECT_TRUE(pSender->SendDiagPacket(kSample, 12, pSender->m_Field));
  RunJobs();
  EXPECT_EQ(1, pStream->Updates());
  EXPECT_FALSE(pSender->m_Field.m_bBusy.load());
  pSender->StopSendingDiagnosticPackets();
  // The keeping stream holds on to the packet it was given, so the pool is full again only after
  // this release.
  EXPECT_EQ(1, pStream->ReleaseKept(m_rig.m_hub.Get()));
  EXPECT_EQ(m_rig.m_iFree, m_rig.FreePackets());
}

TEST_F(ProcessDiagnosis, TwoStreamsOfOneSenderAreIndependent) {
  auto pSender = m_rig.NewSender();
  ASSERT_TRUE(pSender->SendDiagPacket(kSample, 12, pSender->m_Field));
  // Each status has its own busy flag and counter: the angle stream accepts while the field stream
  // is in flight, and then refuses its own second sample.
  EXPECT_TRUE(pSender->SendDiagPacket(kSample, 2, pSender->m_Angle));
  EXPECT_FALSE(pSender->SendDiagPacket(kSample, 2, pSender->m_Angle));
  EXPECT_EQ(1, pSender->m_Field.m_iSequenceCounter);
  EXPECT_EQ(1, pSender->m_Angle.m_iSequenceCounter);
  EXPECT_EQ(m_rig.m_iFree - 2, m_rig.FreePackets());
  RunJobs();
  EXPECT_FALSE(pSender->m_Field.m_bBusy.load());
  EXPECT_FALSE(pSender->m_Angle.m_bBusy.load());
  EXPECT_EQ(m_rig.m_iFree, m_rig.FreePackets());
  pSender->StopSendingDiagnosticPackets();
}

TEST_F(ProcessDiagnosis, PacketCarriesTheCopiedSampleAlsoOnChannelMinusOne) {
  // The sample lives on the caller's stack only until the call returns.
  sensortest::CKeepingStream* pStream = m_rig.OpenStream(-1, {{STT_MESSAGING_PEER, 100000u}});
  auto pSender = m_rig.NewSender();
  {
    unsigned char abyStack[12];
    memcpy(abyStack, kSample, sizeof abyStack);
    ASSERT_TRUE(pSender->SendDiagPacket(abyStack, 12, pSender->m_Field));
    // Overwritten after the call but before the job runs: a sender that had kept the pointer would
    // deliver 0xEE bytes.
    memset(abyStack, 0xEE, sizeof abyStack);
  }
  RunJobs();
  EXPECT_FALSE(pSender->m_Field.m_bBusy.load());
  ASSERT_EQ(1, pStream->Updates());
  // The bytes a peer would read.
  ASSERT_EQ(1u, pStream->Seen().size());
  SBinaryPacketFields* pKept = pStream->Seen()[0];
  SBinaryPacketFields read;
  ASSERT_EQ(SBinaryPacketFields::BPR_OK, read.ReadItemsFromPacket(pKept->m_pPacketBytes, pKept->m_iPacketLength));
  EXPECT_EQ(SBinaryPacketFields::BPT_DIAGNOSTIC_STREAM, static_cast<uint32_t>(read.m_bptPacketType));
  SMediaPacket media;
  ASSERT_TRUE(read.GetMediaPacket(media));
  EXPECT_EQ(kUnitID, media.iDeviceID);
  EXPECT_EQ(SCT_DIAGNOSTIC_STREAM, media.eChannelType);
  EXPECT_EQ(-1, media.iChannel);
  // The packet carries the counter's value from before the increment, so the first one is number 0
  // while the counter already stands at 1.
  EXPECT_EQ(0, media.iPacketNumber);
  // Both of the two lowest flag bits must be set; the higher ones are not looked at.
  EXPECT_EQ(3u, media.dwFlags & 3u);
  ASSERT_EQ(12, media.iDataLength);
  EXPECT_EQ(0, memcmp(kSample, media.pData, 12));
  pSender->StopSendingDiagnosticPackets();
  EXPECT_EQ(1, pStream->ReleaseKept(m_rig.m_hub.Get()));
  EXPECT_EQ(m_rig.m_iFree, m_rig.FreePackets());
}

TEST_F(ProcessDiagnosis, SamplesLongerThanTwelveBytesOrWithoutAHubAreRefused) {
  auto pSender = m_rig.NewSender();
  unsigned char aby[13] = {0};
  // One byte over the limit, a negative length and a null pointer are all turned down before a
  // number is used, so the counter is still 0 afterwards.
  EXPECT_FALSE(pSender->SendDiagPacket(aby, 13, pSender->m_Field));
  EXPECT_FALSE(pSender->SendDiagPacket(aby, -1, pSender->m_Field));
  EXPECT_FALSE(pSender->SendDiagPacket(nullptr, 2, pSender->m_Field));
  EXPECT_EQ(0, pSender->m_Field.m_iSequenceCounter);
  CProcessDiagnosis alone;
  CProcessDiagnosis::SDiagnosticStreamStatus status;
  EXPECT_FALSE(alone.SendDiagPacket(aby, 2, status));
  // A stop must also return on a sender that has no hub and never sent a packet.
  alone.StopSendingDiagnosticPackets();
  EXPECT_EQ(m_rig.m_iFree, m_rig.FreePackets());
}

TEST_F(ProcessDiagnosis, SenderGoneWhileItsPacketWaitsOnASlowPeer) {
  const SStreamTarget target = m_rig.AddMonitor();
  // The connection now keeps each send open until CompleteHeld is called, which stands for the
  // slow peer. It is set before the first sample so that no send ends early.
  m_rig.m_vMonitors.back()->pConnection->m_bHold = true;
  sensortest::CKeepingStream* pStream = m_rig.OpenStream(1, {target});
  auto pSender = m_rig.NewSender();
  pSender->m_Angle.m_iChannelIndex = 1;
  ASSERT_TRUE(pSender->SendDiagPacket(kSample, 2, pSender->m_Angle));
  RunJobs();
  ASSERT_EQ(1, pStream->Updates());
  // Taken by the hub: busy until the peer's transport ends.
  EXPECT_TRUE(pSender->m_Angle.m_bBusy.load());
  pSender->StopSendingDiagnosticPackets();
  // The stop lets go of the packet without waiting for the transport, which is still held at this
  // point; otherwise the sender could not be destroyed next.
  EXPECT_FALSE(pSender->m_Angle.m_bBusy.load());
  pSender.reset();
  // The slow peer's send ends now, and names no sender.
  EXPECT_EQ(1, m_rig.m_vMonitors.back()->pConnection->CompleteHeld());
  EXPECT_EQ(1, pStream->ReleaseKept(m_rig.m_hub.Get()));
  EXPECT_EQ(m_rig.m_iFree, m_rig.FreePackets());
}

TEST_F(ProcessDiagnosis, TransportDoneFreesTheStreamForTheNextSample) {
  const SStreamTarget target = m_rig.AddMonitor();
  m_rig.m_vMonitors.back()->pConnection->m_bHold = true;
  sensortest::CKeepingStream* pStream = m_rig.OpenStream(0, {target});
  auto pSender = m_rig.NewSender();
  pSender->m_Field.m_iChannelIndex = 0;
  ASSERT_TRUE(pSender->SendDiagPacket(kSample, 12, pSender->m_Field));
  RunJobs();
  // The job has run, yet the held transport still counts as in flight, so the stream stays busy.
  EXPECT_FALSE(pSender->SendDiagPacket(kSample, 12, pSender->m_Field));
  EXPECT_EQ(1, m_rig.m_vMonitors.back()->pConnection->CompleteHeld());
  // It is the end of the transport that clears the flag here, with no further poll of the
  // scheduler.
  EXPECT_FALSE(pSender->m_Field.m_bBusy.load());
  EXPECT_TRUE(pSender->SendDiagPacket(kSample, 12, pSender->m_Field));
  RunJobs();
  EXPECT_EQ(1, m_rig.m_vMonitors.back()->pConnection->CompleteHeld());
  EXPECT_EQ(2, pSender->m_Field.m_iSequenceCounter);
  pSender->StopSendingDiagnosticPackets();
  // Two samples were accepted and two packets kept; the one refused in between left nothing
  // behind.
  EXPECT_EQ(2, pStream->ReleaseKept(m_rig.m_hub.Get()));
  EXPECT_EQ(m_rig.m_iFree, m_rig.FreePackets());
}

}  // namespace
