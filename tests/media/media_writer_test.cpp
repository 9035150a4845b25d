// The media writer's queues stepped by hand on an injected clock: the
// broadcast's lateness edges and video chain, audio before video and a
// packet in distribution, the local merge by time stamp, full rings,
// malformed ring heads, emptying while a packet is out, and the writer's
// wiring of its splitter and figures.
#include "media/MediaWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/core/logging_test_support.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/media_writer_test_support.h"

namespace {

using vrxtest::COwnedPacket;

// A queued packet takes up one record followed by its payload, so a ring block for 100 bytes of
// payload counts RECORD + 100. The constant is signed and wide to match the signed byte figures it
// is compared with.
constexpr long long RECORD = static_cast<long long>(sizeof(SMediaPacket));

// Exposes the rings for the tests that plant malformed blocks.
class CExposedLocalQueue : public CRecordingMediaQueue {
 public:
  using CMediaWriterQueue::Ring;
};

// Matches by substring and counts a line once however often the text occurs in it. A shortened
// text therefore counts the messages of every variant, which the tests use to show that no form of
// a message was logged.
int CountLines(vrxtest::CScopedTestLogger& logger, const std::string& sText) {
  int iCount = 0;
  for (const std::string& sLine : logger.Lines())
    if (sLine.find(sText) != std::string::npos) ++iCount;
  return iCount;
}

class BroadcastQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The broadcast queue hands packets to the splitter given here, while the hub passed to Init
    // supplies the extra queue delay used in the lateness sums.
    m_pQueue = new AutoDeleteThreadObjectImpl<CBroadcastMediaQueue>(&m_splitter);
    m_pQueue->Init(&m_hub, &m_device);
    m_pQueue->InitSplitter(1400);
    // Ages and waiting times are taken from this clock, so time moves just where a test calls
    // Advance and the edges can be hit to the microsecond.
    m_pQueue->SetClock(&m_clock);
  }
  // The queue holds pointers to the splitter, hub, device and clock of the fixture, so it is let
  // go while they still exist.
  void TearDown() override { m_pQueue.Reset(); }

  // A packet whose age now is llAge microseconds.
  COwnedPacket Aged(ESourceChannelType eType, int iNumber, long long llAge,
                    uint32_t dwFlags = MPF_WHOLE_UNIT) {
    // The time stamp is the clock's present value minus the age. An age above the clock's value
    // would go negative and wrap to a huge stamp in the unsigned cast, so a test with large ages
    // has to advance the clock first.
    return COwnedPacket(eType, iNumber,
                        static_cast<unsigned long long>(m_clock.GetMonotonicMicroseconds() - llAge),
                        dwFlags, 100);
  }

  vrxtest::CScopedTestLogger m_logger;
  vrxtest::CManualSchedulerClock m_clock;
  vrxtest::CTestHub m_hub;
  vrxtest::CTestDevice m_device;
  vrxtest::CTestSplitter m_splitter;
  // Declared after the objects it points to, so even without TearDown it would be destroyed before
  // them.
  CStickyPtr<CBroadcastMediaQueue> m_pQueue;
};

TEST_F(BroadcastQueueTest, LatenessEdgesAndTheVideoChain) {
  // 100 s on the clock leaves room for the oldest row, the parameter set of 60 s, whose stamp is
  // then 40 s or more and does not wrap.
  m_clock.Advance(100000000);
  struct SRow {
    const char* szWhat;
    ESourceChannelType eType;
    uint32_t dwFlags;
    long long llAge;
    unsigned long long ullHubDelay;
    bool bSent;
  };
  // The rows run in order against one queue and depend on each other. The late ordinary video at
  // 2.5 s breaks the chain, so later ordinary video is dropped even at an age of 100 microseconds.
  // A parameter set passes at any age here but does not mend the chain; the key frame at 3.9 s
  // does, and the next ordinary frame is sent again. Moving a row changes what the ones after it
  // should expect.
  const SRow aRows[] = {
      {"audio just under 3 s", SCT_AUDIO, MPF_WHOLE_UNIT, 2999999, 0, true},
      {"audio at 3 s", SCT_AUDIO, MPF_WHOLE_UNIT, 3000000, 0, false},
      {"audio with the hub's queue delay under 3 s", SCT_AUDIO, MPF_WHOLE_UNIT, 1000000, 1999999, true},
      {"audio with the hub's queue delay at 3 s", SCT_AUDIO, MPF_WHOLE_UNIT, 1000000, 2000000, false},
      {"ordinary video just under 2 s", SCT_VIDEO, MPF_WHOLE_UNIT, 1999999, 0, true},
      {"ordinary video 2.5 s late", SCT_VIDEO, MPF_WHOLE_UNIT, 2500000, 0, false},
      {"ordinary video in time after a drop", SCT_VIDEO, MPF_WHOLE_UNIT, 100, 0, false},
      {"parameter set a minute late", SCT_VIDEO, MPF_WHOLE_PARAMETER_SET_UNIT, 60000000, 0, true},
      {"ordinary video after the parameter set", SCT_VIDEO, MPF_WHOLE_UNIT, 0, 0, false},
      {"key frame at 4 s", SCT_VIDEO, MPF_WHOLE_KEY_FRAME_UNIT, 4000000, 0, false},
      {"key frame 3.9 s late", SCT_VIDEO, MPF_WHOLE_KEY_FRAME_UNIT, 3900000, 0, true},
      {"ordinary video after the key frame", SCT_VIDEO, MPF_WHOLE_UNIT, 1000000, 0, true},
      {"parameter set in time", SCT_VIDEO, MPF_WHOLE_PARAMETER_SET_UNIT, 0, 0, true},
  };
  long long llDroppedBytes = 0;
  size_t nSent = 0;
  int iNumber = 0;
  for (const SRow& row : aRows) {
    SCOPED_TRACE(row.szWhat);
    m_hub.m_ullQueueDelay = row.ullHubDelay;
    // A fresh packet is made for each row at the current clock value, and the clock stands still
    // during the loop, so the age seen by the queue is exactly the row's.
    const COwnedPacket packet = Aged(row.eType, iNumber++, row.llAge, row.dwFlags);
    ASSERT_TRUE(m_pQueue->Put(row.eType == SCT_AUDIO ? QT_AUDIO : QT_VIDEO, packet.Get()));
    // One step deals with one packet. A late one ends the step with its own result instead of
    // letting the step look for another packet.
    EXPECT_EQ(row.bSent ? QSR_HANDED_ON : QSR_DROPPED_LATE, m_pQueue->SendAudioFramesFirstForRealTimeView());
    if (row.bSent) {
      ++nSent;
      ASSERT_EQ(nSent, m_splitter.Sent().size());
      EXPECT_EQ(packet.Payload(), m_splitter.Sent().back().vPayload);
    } else {
      // A drop is charged with the record as well as the payload. Six rows are dropped, so the
      // total comes to 6 * (RECORD + 100).
      llDroppedBytes += RECORD + 100;
      EXPECT_EQ(nSent, m_splitter.Sent().size());
    }
    // The delay reported is the packet's age plus the hub's, the same sum that is held against the
    // limit: 1000000 + 1999999 = 2999999 is still sent, while 1000000 + 2000000 = 3000000 is
    // dropped. It is set for dropped packets too.
    EXPECT_EQ(static_cast<long long>(row.ullHubDelay) + row.llAge, m_pQueue->GetLastQueueDelayTime());
    // Sent or dropped, the block has gone back to the ring.
    EXPECT_EQ(0, m_pQueue->GetReadQueueLength(QT_AUDIO) + m_pQueue->GetReadQueueLength(QT_VIDEO));
  }
  EXPECT_EQ(llDroppedBytes, m_pQueue->GetAndResetDroppedPacketsSize());
  // Reading the figure clears it, so a second reader gets 0 and no drop is counted twice.
  EXPECT_EQ(0, m_pQueue->GetAndResetDroppedPacketsSize());
  EXPECT_EQ(QSR_NOTHING_TO_DO, m_pQueue->SendAudioFramesFirstForRealTimeView());
  EXPECT_EQ(0, m_pQueue->GetLastQueueDelayTime());
}

TEST_F(BroadcastQueueTest, AudioGoesFirstAndAPacketInDistributionIsOnlyContinued) {
  // With this off, a packet handed to the splitter stays in distribution until the test calls
  // CompleteOldest, which makes the states in between visible.
  m_splitter.m_bCompleteAtOnce = false;
  // A busy status from the splitter still counts as an accepted packet: the steps below return
  // QSR_HANDED_ON under it.
  m_splitter.m_iStatus = MDS_BUSY;
  const COwnedPacket video = Aged(SCT_VIDEO, 0, 1000, MPF_WHOLE_KEY_FRAME_UNIT);
  const COwnedPacket audio1 = Aged(SCT_AUDIO, 0, 10);
  const COwnedPacket audio2 = Aged(SCT_AUDIO, 1, 10);
  // The video is both queued first and older, 1000 microseconds against 10, so neither arrival nor
  // age can explain the audio going out before it.
  ASSERT_TRUE(m_pQueue->Put(QT_VIDEO, video.Get()));
  ASSERT_TRUE(m_pQueue->Put(QT_AUDIO, audio1.Get()));
  ASSERT_TRUE(m_pQueue->Put(QT_AUDIO, audio2.Get()));

  EXPECT_EQ(QSR_HANDED_ON, m_pQueue->SendAudioFramesFirstForRealTimeView());
  ASSERT_EQ(1u, m_splitter.Sent().size());
  EXPECT_EQ(audio1.Payload(), m_splitter.Sent()[0].vPayload);
  // In distribution: continued, nothing else handed on, the video untouched.
  EXPECT_EQ(QSR_NOTHING_TO_DO, m_pQueue->SendAudioFramesFirstForRealTimeView());
  // The step went to the splitter as a continuation of the packet already out, not as a new
  // distribution, which is why the count of sent packets stays at 1.
  EXPECT_EQ(1, m_splitter.m_iContinues.load());
  EXPECT_EQ(1u, m_splitter.Sent().size());
  EXPECT_EQ(static_cast<int>(RECORD + 100), m_pQueue->GetReadQueueLength(QT_VIDEO));

  // Completion is what frees the queue to pick its next packet. The second audio packet then goes
  // ahead of the video, which has to wait until the audio ring is empty.
  ASSERT_TRUE(m_splitter.CompleteOldest());
  EXPECT_EQ(QSR_HANDED_ON, m_pQueue->SendAudioFramesFirstForRealTimeView());
  ASSERT_TRUE(m_splitter.CompleteOldest());
  EXPECT_EQ(QSR_HANDED_ON, m_pQueue->SendAudioFramesFirstForRealTimeView());
  ASSERT_EQ(3u, m_splitter.Sent().size());
  EXPECT_EQ(audio2.Payload(), m_splitter.Sent()[1].vPayload);
  EXPECT_EQ(video.Payload(), m_splitter.Sent()[2].vPayload);
  // The video payload is read in the ring until its transport is done.
  EXPECT_EQ(static_cast<int>(RECORD + 100), m_pQueue->GetReadQueueLength(QT_VIDEO));
  ASSERT_TRUE(m_splitter.CompleteOldest());
  EXPECT_EQ(0, m_pQueue->GetReadQueueLength(QT_VIDEO));
}

TEST_F(BroadcastQueueTest, ALongDistributionIsReportedOnceAndAFailedOneIsDropped) {
  m_splitter.m_bCompleteAtOnce = false;
  const COwnedPacket audio = Aged(SCT_AUDIO, 0, 0);
  ASSERT_TRUE(m_pQueue->Put(QT_AUDIO, audio.Get()));
  EXPECT_EQ(QSR_HANDED_ON, m_pQueue->SendAudioFramesFirstForRealTimeView());
  // One microsecond short of 10 s since the hand-over: no message yet. The Advance(1) below
  // reaches 10000000 exactly, and that is enough to report.
  m_clock.Advance(9999999);
  m_pQueue->SendAudioFramesFirstForRealTimeView();
  EXPECT_EQ(0, CountLines(m_logger, "Long time waiting for audio packet to be sent. length=100"));
  m_clock.Advance(1);
  m_pQueue->SendAudioFramesFirstForRealTimeView();
  // A second step at the same overdue time must not log again, otherwise a stuck packet would fill
  // the log at the rate of the steps.
  m_pQueue->SendAudioFramesFirstForRealTimeView();
  EXPECT_EQ(1, CountLines(m_logger, "Long time waiting for audio packet to be sent. length=100 sending=yes"));

  // A continuation the splitter refuses is a failed hand-over.
  m_splitter.m_iStatus = 7;
  EXPECT_EQ(QSR_HAND_OVER_FAILED, m_pQueue->SendAudioFramesFirstForRealTimeView());
  EXPECT_EQ(1, CountLines(m_logger, "Invalid (continue) distribution status: 7"));
  // The refused continuation left the audio packet in the splitter, so it has to be completed
  // before a step can take up the video below.
  ASSERT_TRUE(m_splitter.CompleteOldest());

  // A refused distribution drops the packet and counts its bytes.
  const COwnedPacket video = Aged(SCT_VIDEO, 0, 0, MPF_WHOLE_KEY_FRAME_UNIT);
  ASSERT_TRUE(m_pQueue->Put(QT_VIDEO, video.Get()));
  EXPECT_EQ(QSR_HAND_OVER_FAILED, m_pQueue->SendAudioFramesFirstForRealTimeView());
  EXPECT_EQ(1, CountLines(m_logger, "Invalid distribution status: 7"));
  EXPECT_EQ(0, m_pQueue->GetReadQueueLength(QT_VIDEO));
  m_splitter.m_llDropped = 1000;
  // The sum is the refused video block, RECORD + 100, plus the 1000 bytes the splitter reports as
  // its own drops. The audio packet whose continuation failed is not part of it.
  EXPECT_EQ(RECORD + 100 + 1000, m_pQueue->GetAndResetDroppedPacketsSize());
}

TEST_F(BroadcastQueueTest, TheTransportOfAPacketOfAnotherKindReleasesItsBlock) {
  // Serial-port data travels in the audio ring; its completion must free it.
  m_splitter.m_bCompleteAtOnce = false;
  const COwnedPacket serial = Aged(SCT_SERIAL_PORT, 0, 0);
  const COwnedPacket audio = Aged(SCT_AUDIO, 1, 0);
  ASSERT_TRUE(m_pQueue->Put(QT_AUDIO, serial.Get()));
  ASSERT_TRUE(m_pQueue->Put(QT_AUDIO, audio.Get()));
  m_clock.Advance(1000);
  EXPECT_EQ(QSR_HANDED_ON, m_pQueue->SendAudioFramesFirstForRealTimeView());
  ASSERT_TRUE(m_splitter.CompleteOldest());
  // Two packets were in the audio ring and the finished serial one is gone. Had its block stayed
  // in distribution, the next step would merely continue it and the audio behind it would be
  // stuck.
  EXPECT_EQ(1, m_pQueue->GetPacketCount(QT_AUDIO));
  EXPECT_EQ(QSR_HANDED_ON, m_pQueue->SendAudioFramesFirstForRealTimeView());
  ASSERT_EQ(2u, m_splitter.Sent().size());
  EXPECT_EQ(audio.Payload(), m_splitter.Sent()[1].vPayload);
  ASSERT_TRUE(m_splitter.CompleteOldest());
  EXPECT_EQ(0, m_pQueue->GetReadQueueLength(QT_AUDIO));
}

// There is no splitter here. Packets go straight to the hub within the step, and their block is
// released when the step ends, so no completion call is needed between steps.
class LocalQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pQueue = new AutoDeleteThreadObjectImpl<CExposedLocalQueue>();
    m_pQueue->Init(&m_hub, &m_device);
    m_pQueue->SetClock(&m_clock);
  }
  void TearDown() override { m_pQueue.Reset(); }
  // Steps until the queue has nothing to do; the number of steps.
  int Drain() {
    // Everything except QSR_NOTHING_TO_DO counts as a step, including failed hand-overs and
    // discarded blocks. The loop ends because each such step takes a block off a ring.
    int iSteps = 0;
    while (m_pQueue->SendFramesByTimestampForLocalRecording() != QSR_NOTHING_TO_DO) ++iSteps;
    return iSteps;
  }

  vrxtest::CScopedTestLogger m_logger;
  vrxtest::CManualSchedulerClock m_clock;
  vrxtest::CTestHub m_hub;
  vrxtest::CTestDevice m_device;
  CStickyPtr<CExposedLocalQueue> m_pQueue;
};

TEST_F(LocalQueueTest, PacketsAreMergedByTimeStampWithAudioFirstOnATie) {
  struct SPut {
    ESourceChannelType eType;
    unsigned long long ullTimestamp;
  };
  // Stamps rise within each ring, and the two rings are filled one after the other, so the order
  // of the puts differs from the order expected out.
  const SPut aPuts[] = {{SCT_AUDIO, 100}, {SCT_AUDIO, 300}, {SCT_VIDEO, 200},
                        {SCT_VIDEO, 300}, {SCT_VIDEO, 400}, {SCT_VIDEO, 500}};
  std::vector<COwnedPacket> vPackets;
  // The index serves as packet number, which lets the check below find the source packet of
  // whatever the hub received.
  for (size_t i = 0; i < sizeof(aPuts) / sizeof(aPuts[0]); ++i)
    vPackets.emplace_back(aPuts[i].eType, static_cast<int>(i), aPuts[i].ullTimestamp);
  for (const COwnedPacket& packet : vPackets)
    ASSERT_TRUE(m_pQueue->Put(packet.Get()->eChannelType == SCT_AUDIO ? QT_AUDIO : QT_VIDEO, packet.Get()));
  EXPECT_EQ(6, Drain());
  const std::vector<vrxtest::SSeenPacket> vSeen = m_hub.Local();
  ASSERT_EQ(6u, vSeen.size());
  // Followed by the ring heads: 100 against 200 gives audio, 300 against 200 gives video, 300
  // against 300 gives audio, and then the video at 300, 400 and 500 goes out without waiting for
  // more audio.
  const std::vector<std::pair<ESourceChannelType, unsigned long long>> vExpected = {
      {SCT_AUDIO, 100}, {SCT_VIDEO, 200}, {SCT_AUDIO, 300}, {SCT_VIDEO, 300}, {SCT_VIDEO, 400}, {SCT_VIDEO, 500}};
  for (size_t i = 0; i < vSeen.size(); ++i) {
    EXPECT_EQ(vExpected[i].first, vSeen[i].record.eChannelType) << i;
    EXPECT_EQ(vExpected[i].second, vSeen[i].record.ullTimestamp) << i;
    EXPECT_EQ(vPackets[static_cast<size_t>(vSeen[i].record.iPacketNumber)].Payload(), vSeen[i].vPayload) << i;
  }
  EXPECT_EQ(0, m_pQueue->GetReadQueueLength(QT_AUDIO) + m_pQueue->GetReadQueueLength(QT_VIDEO));
}

TEST_F(LocalQueueTest, DelaysFollowTheChosenRingAndAFailedHandOverStillReleases) {
  // Moves the clock past the ages subtracted below, so the unsigned stamps do not wrap.
  m_clock.Advance(10000000);
  const unsigned long long ullNow = static_cast<unsigned long long>(m_clock.GetMonotonicMicroseconds());
  const COwnedPacket audio(SCT_AUDIO, 0, ullNow - 700000);
  const COwnedPacket video(SCT_VIDEO, 0, ullNow - 300000);
  ASSERT_TRUE(m_pQueue->Put(QT_AUDIO, audio.Get()));
  ASSERT_TRUE(m_pQueue->Put(QT_VIDEO, video.Get()));
  // The audio is 0.7 s old and the video 0.3 s, so the audio has the smaller stamp and is chosen
  // for its time, not for a tie.
  EXPECT_EQ(QSR_HANDED_ON, m_pQueue->SendFramesByTimestampForLocalRecording());
  EXPECT_EQ(700000, m_pQueue->GetLastQueueDelayTime());
  m_hub.m_bDistributeResult = false;
  // Video goes: the audio delay is cleared, the video one is its age.
  EXPECT_EQ(QSR_HAND_OVER_FAILED, m_pQueue->SendFramesByTimestampForLocalRecording());
  EXPECT_EQ(300000, m_pQueue->GetLastQueueDelayTime());
  EXPECT_EQ(0, m_pQueue->GetReadQueueLength(QT_VIDEO));
  EXPECT_EQ(QSR_NOTHING_TO_DO, m_pQueue->SendFramesByTimestampForLocalRecording());
  // An idle step clears the delay, so the last packet's age does not linger as if something were
  // still waiting.
  EXPECT_EQ(0, m_pQueue->GetLastQueueDelayTime());
}

TEST_F(LocalQueueTest, AFullRingRefusesWithOneMessagePerRunAndCountsEveryRefusal) {
  // Large payloads fill the ring after a few packets. The bounds below accept 11 to 19 stored
  // blocks, so the test does not depend on the exact capacity, and 40 packets are more than enough
  // to reach a refusal.
  const int iPayload = 60000;
  std::vector<COwnedPacket> vPackets;
  for (int i = 0; i < 40; ++i) vPackets.emplace_back(SCT_VIDEO, i, 1000 + i, MPF_WHOLE_UNIT, iPayload);
  int iStored = 0;
  while (iStored < 40 && m_pQueue->Put(QT_VIDEO, vPackets[static_cast<size_t>(iStored)].Get())) ++iStored;
  ASSERT_GT(iStored, 10);
  ASSERT_LT(iStored, 20);
  const int iRefused = 5;
  // The put that ended the loop above was the first refusal, so four more make five. All of them
  // offer the same packet, number iStored, which is the index the message names.
  for (int i = 0; i < iRefused - 1; ++i)
    EXPECT_FALSE(m_pQueue->Put(QT_VIDEO, vPackets[static_cast<size_t>(iStored)].Get()));
  EXPECT_EQ(iRefused, m_pQueue->GetAllocationFailures());
  EXPECT_EQ(1, CountLines(m_logger, "No space to queue media packet. dest=1 size=" +
                                        std::to_string(RECORD + iPayload) + " index=" + std::to_string(iStored)));
  EXPECT_EQ(iStored, m_pQueue->GetPacketCount(QT_VIDEO));
  // The audio ring is another ring.
  const COwnedPacket audio(SCT_AUDIO, 0, 1);
  EXPECT_TRUE(m_pQueue->Put(QT_AUDIO, audio.Get()));

  // Room again: a packet fits, and the next refusal is reported anew.
  EXPECT_EQ(QSR_HANDED_ON, m_pQueue->SendFramesByTimestampForLocalRecording());
  // Two steps are needed: the audio packet has stamp 1 and goes before the video starting at 1000,
  // so it is the second step that frees a video block.
  EXPECT_EQ(QSR_HANDED_ON, m_pQueue->SendFramesByTimestampForLocalRecording());
  EXPECT_TRUE(m_pQueue->Put(QT_VIDEO, vPackets[static_cast<size_t>(iStored)].Get()));
  EXPECT_FALSE(m_pQueue->Put(QT_VIDEO, vPackets[static_cast<size_t>(iStored + 1)].Get()));
  // The put that succeeded ended the first run of refusals, so the sixth refusal opens a new run
  // and gets its own message.
  EXPECT_EQ(2, CountLines(m_logger, "No space to queue media packet."));
  EXPECT_EQ(iRefused + 1, m_pQueue->GetAllocationFailures());
  EXPECT_EQ((iRefused + 1) * (RECORD + iPayload), m_pQueue->GetAndResetDroppedPacketsSize());
  // Everything stored comes out whole and in order.
  Drain();
  const std::vector<vrxtest::SSeenPacket> vSeen = m_hub.Local();
  // The packets first stored, the one put in after room was made and the one audio packet: iStored
  // + 1 + 1. The packet refused last is absent, and the video numbers run from 0 without a gap.
  ASSERT_EQ(static_cast<size_t>(iStored + 2), vSeen.size());
  EXPECT_EQ(SCT_AUDIO, vSeen[0].record.eChannelType);
  for (size_t i = 1; i < vSeen.size(); ++i) {
    EXPECT_EQ(static_cast<int>(i - 1), vSeen[i].record.iPacketNumber);
    EXPECT_EQ(vPackets[i - 1].Payload(), vSeen[i].vPayload);
  }
}

TEST_F(LocalQueueTest, PacketsWithoutPayloadAreRefused) {
  COwnedPacket packet(SCT_AUDIO, 3, 1);
  SMediaPacket empty = *packet.Get();
  empty.iDataLength = 0;
  EXPECT_FALSE(m_pQueue->Put(QT_AUDIO, &empty));
  empty.iDataLength = -4;
  EXPECT_FALSE(m_pQueue->Put(QT_AUDIO, &empty));
  EXPECT_EQ(1, CountLines(m_logger, "Invalid media packet data length (0) writing to queue 0."));
  EXPECT_EQ(1, CountLines(m_logger, "Invalid media packet data length (-4) writing to queue 0."));
  // A bad length is a fault of the packet, not a lack of room, so it stays out of the allocation
  // figure.
  EXPECT_EQ(0, m_pQueue->GetAllocationFailures());
}

TEST_F(LocalQueueTest, AMalformedHeadIsLoggedAndReleasedSoTheRingGoesOn) {
  struct SCase {
    const char* szWhat;
    int iBlock;        // bytes of the planted block
    int iDataLength;   // what its record claims
    std::string sMessage;
  };
  // The three blocks fail at successive checks: 10 bytes cannot hold a record, the second has a
  // record claiming no payload, and the third claims 1000 bytes where 8 follow the record. The
  // size in the last message is that of the whole block, record included.
  const SCase aCases[] = {
      {"shorter than a record", 10, 0, "Invalid size available in queue 1: 10"},
      {"no payload", static_cast<int>(RECORD) + 8, 0, "Invalid media packet data length (0) reading from queue 1."},
      {"payload cut", static_cast<int>(RECORD) + 8, 1000,
       "Invalid media data length: avail=" + std::to_string(RECORD + 8) + " datalen=1000 headsize=" +
           std::to_string(RECORD) + " queue=1"},
  };
  int iNumber = 0;
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szWhat);
    // Put refuses packets without payload, so the blocks are written straight into the ring, using
    // the same allocate and commit steps a writer of the ring goes through.
    CSafeStreamBuffer& ring = m_pQueue->Ring(QT_VIDEO);
    auto* pBlock = static_cast<uint8_t*>(ring.AllocateBlock(c.iBlock));
    ASSERT_NE(nullptr, pBlock);
    std::memset(pBlock, 0, static_cast<size_t>(c.iBlock));
    // The 10-byte block has no space for a record; copying one in would write past its end. It
    // stays all zeros.
    if (c.iBlock >= RECORD) {
      SMediaPacket record;
      record.eChannelType = SCT_VIDEO;
      record.iDataLength = c.iDataLength;
      std::memcpy(pBlock, &record, sizeof(record));
    }
    ASSERT_TRUE(ring.CommitWrittenBlock(pBlock, c.iBlock));
    // Discarding a malformed head is reported like a hand-over, though the hub gets nothing. The
    // caller thus sees progress and steps again instead of taking the queue for idle.
    EXPECT_EQ(QSR_HANDED_ON, m_pQueue->SendFramesByTimestampForLocalRecording());
    EXPECT_EQ(1, CountLines(m_logger, c.sMessage));
    EXPECT_EQ(0, ring.GetReadQueueLength());
    // The next packet flows.
    const COwnedPacket packet(SCT_VIDEO, iNumber++, 5);
    ASSERT_TRUE(m_pQueue->Put(QT_VIDEO, packet.Get()));
    EXPECT_EQ(QSR_HANDED_ON, m_pQueue->SendFramesByTimestampForLocalRecording());
    // The number was raised just above, so it equals the good packets put so far. A malformed
    // block that had reached the hub would make the count too high.
    ASSERT_EQ(static_cast<size_t>(iNumber), m_hub.Local().size());
    EXPECT_EQ(packet.Payload(), m_hub.Local().back().vPayload);
  }
}

TEST_F(LocalQueueTest, EmptyingWhileAPacketIsOutKeepsItsBytesAndDropsTheRest) {
  std::vector<COwnedPacket> vOld;
  for (int i = 0; i < 4; ++i) vOld.emplace_back(SCT_VIDEO, i, 10 + i, MPF_WHOLE_UNIT, 5000);
  for (const COwnedPacket& packet : vOld) ASSERT_TRUE(m_pQueue->Put(QT_VIDEO, packet.Get()));
  std::vector<COwnedPacket> vNew;
  for (int i = 0; i < 4; ++i) vNew.emplace_back(SCT_VIDEO, 100 + i, 100 + i, MPF_WHOLE_UNIT, 5000);
  std::vector<uint8_t> vSeenAfterPuts;
  // The hub calls back on later hand-overs too. Without this flag each of them would empty the
  // queue and add four packets again, and Drain would not come to an end.
  bool bDone = false;
  m_hub.SetDuringHandOver([&](const SMediaPacket& packet) {
    if (bDone) return;
    bDone = true;
    // The hub still reads the payload when the recorder's queue is emptied
    // and refilled.
    m_pQueue->EmptyQueues();
    for (const COwnedPacket& fresh : vNew) EXPECT_TRUE(m_pQueue->Put(QT_VIDEO, fresh.Get()));
    // Copied after the refill, while the packet is still out. Had emptying given its block back to
    // the ring, the new packets could have overwritten these bytes and the comparison below would
    // fail.
    vSeenAfterPuts.assign(packet.pData, packet.pData + packet.iDataLength);
  });
  EXPECT_EQ(QSR_HANDED_ON, m_pQueue->SendFramesByTimestampForLocalRecording());
  EXPECT_EQ(vOld[0].Payload(), vSeenAfterPuts);
  // The packet in the hub's hands is included in the figures of the message, although its bytes
  // stay in place until the hand-over returns.
  EXPECT_EQ(1, CountLines(m_logger, "Empty media writer queues: 4 packets, " +
                                        std::to_string(4 * (RECORD + 5000)) + " bytes."));
  Drain();
  const std::vector<vrxtest::SSeenPacket> vSeen = m_hub.Local();
  // One old packet, the one already out, and the four new ones. The other three old packets were
  // dropped by the emptying.
  ASSERT_EQ(5u, vSeen.size());
  for (size_t i = 1; i < vSeen.size(); ++i) {
    EXPECT_EQ(vNew[i - 1].Get()->iPacketNumber, vSeen[i].record.iPacketNumber);
    EXPECT_EQ(vNew[i - 1].Payload(), vSeen[i].vPayload);
  }
  EXPECT_EQ(0, m_pQueue->GetPacketCount(QT_VIDEO));
  EXPECT_EQ(0, m_pQueue->GetReadQueueLength(QT_VIDEO));
}

TEST(MediaWriterTest, InitWiresTheSplitterAndTheFiguresAddItsQueues) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::CTestHub hub;
  vrxtest::CTestDevice device;
  vrxtest::CTestSplitter splitter;
  {
    // The writer lives in an inner scope so that the splitter outlives it and can be looked at
    // once the writer is gone.
    CMediaWriter writer(&splitter);
    writer.Init(&hub, &device, 1316);
    EXPECT_EQ(1316, splitter.m_iMaxPacketDataSize);
    EXPECT_FALSE(splitter.m_bWaitForFragment);
    EXPECT_TRUE(splitter.m_bSecondMode);
    EXPECT_EQ(10, splitter.m_aiLimits[0]);
    EXPECT_EQ(10, splitter.m_aiLimits[1]);
    EXPECT_EQ(10, splitter.m_aiLimits[2]);
    EXPECT_EQ(2, splitter.m_iVideoChannels);
    EXPECT_EQ(1, splitter.m_iAudioChannels);
    // The splitter keeps its handler under another type, so the pointer is cast back to the
    // queue's own type before the addresses are compared.
    EXPECT_EQ(&writer.GetRemoteQueue(), static_cast<CBroadcastMediaQueue*>(
                                            dynamic_cast<CBroadcastMediaQueue*>(splitter.m_pHandler.load())));
    EXPECT_EQ(3, hub.m_iRefs.load());  // each queue and the writer
    writer.SetMaxPacketDataSize(900);
    EXPECT_EQ(900, splitter.m_iMaxPacketDataSize);

    const COwnedPacket audio(SCT_AUDIO, 0, 1, MPF_WHOLE_UNIT, 50);
    const COwnedPacket video(SCT_VIDEO, 0, 1, MPF_WHOLE_UNIT, 70);
    // The audio goes into both queues and the video into each by a separate call, so both end up
    // with two packets and 50 + 70 = 120 bytes of payload.
    EXPECT_EQ(1, writer.PutBoth(QT_AUDIO, audio.Get()));
    EXPECT_EQ(1, writer.PutLocal(QT_VIDEO, video.Get()));
    EXPECT_EQ(1, writer.PutRemote(QT_VIDEO, video.Get()));
    int iPackets = 0, iBytes = 0;
    writer.GetLocalQueueLength(iPackets, iBytes);
    EXPECT_EQ(2, iPackets);
    EXPECT_EQ(2 * RECORD + 120, iBytes);
    writer.GetRemoteQueueLength(iPackets, iBytes);
    EXPECT_EQ(2 + 3, iPackets);  // the splitter's 1 video and 2 audio
    // The remote figures cover what still waits in the splitter: its 120 bytes come on top of the
    // queue's own 2 * RECORD + 120.
    EXPECT_EQ(2 * RECORD + 120 + 120, iBytes);

    writer.EmptyVideoQueue(MSD_RECORDING);
    // The splitter serves the broadcast side, so emptying the recording's video must leave its
    // packets alone.
    EXPECT_EQ(0, splitter.m_iEmptied.load());
    writer.GetLocalQueueLength(iPackets, iBytes);
    // The audio packet remains, since this call clears the video ring alone.
    EXPECT_EQ(1, iPackets);
    writer.EmptyVideoQueue(MSD_BROADCAST);
    EXPECT_EQ(1, splitter.m_iEmptied.load());
    // One line from each queue.
    EXPECT_EQ(2, CountLines(logger, "Empty media writer video queue: 1 packets, " + std::to_string(RECORD + 70) + " bytes."));
    writer.EmptyQueues();
    EXPECT_EQ(2, splitter.m_iEmptied.load());
    writer.GetLocalQueueLength(iPackets, iBytes);
    EXPECT_EQ(0, iPackets + iBytes);

    char szReport[4096];
    const int iLength = writer.ResourcesReport(szReport, sizeof(szReport));
    // Built from the returned length, so the checks also fail if that length is shorter than the
    // text written.
    const std::string sReport(szReport, static_cast<size_t>(iLength));
    const size_t nLocal = sReport.find("Local Media Queue:\r\nAudio Buffer");
    const size_t nRemote = sReport.find("Remote Media Queue:\r\nAudio Buffer");
    EXPECT_EQ(0u, nLocal);
    ASSERT_NE(std::string::npos, nRemote);
    EXPECT_NE(std::string::npos, sReport.find("Video Packets: 0 ; Audio Packets: 0 ; Allocation Failures: 0 ; Lock Result: 1\r\n"));
    EXPECT_NE(std::string::npos, sReport.find("Current audio packet size: 0 ; Current video packet size: 0\r\n"));
    // Searched from the remote heading onward, because the splitter's part belongs behind the
    // remote queue's and not merely somewhere in the report.
    EXPECT_NE(std::string::npos, sReport.find("Splitter report\r\n", nRemote));
    // A short buffer is never overrun.
    char szShort[40];
    // The returned length is at most 39 for a buffer of 40, which leaves a byte for the
    // terminator.
    EXPECT_LT(writer.ResourcesReport(szShort, sizeof(szShort)), 40);
    writer.Terminate();
    EXPECT_EQ(0, hub.m_iRefs.load());
  }
  // The splitter no longer points at the remote queue, so it cannot call into an object that has
  // gone with the writer.
  EXPECT_EQ(nullptr, splitter.m_pHandler.load());
}

}  // namespace
