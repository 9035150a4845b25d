// The media writer with its two threads running: producers on their own
// threads put into both queues while the transport reports arrive on
// another, and every packet comes out whole and in order per channel; the
// local thread prepares the storage first; a hand-over that never returns
// makes the termination time out without freeing what the thread uses.
#include "media/MediaWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "core/Scheduler.h"
#include "core/UnitPaths.h"
#include "support/core/logging_test_support.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/media_writer_test_support.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::COwnedPacket;
using vrxtest::SSeenPacket;

// Packets of one (kind, channel) come out in the order they went in, whole.
void ExpectInOrderAndWhole(const std::vector<SSeenPacket>& vSeen,
                           const std::map<std::pair<int, int>, std::vector<COwnedPacket>>& mPut) {
  // A key that is not in the map yet starts at 0, so the first packet of a channel may have any
  // number from 0 up.
  std::map<std::pair<int, int>, int> mNext;
  for (const SSeenPacket& seen : vSeen) {
    const std::pair<int, int> key(static_cast<int>(seen.record.eChannelType), seen.record.iChannel);
    const auto it = mPut.find(key);
    ASSERT_NE(mPut.end(), it);
    const int iNumber = seen.record.iPacketNumber;
    // Gaps pass here, while a repeated or earlier number fails: after packet 4 the next must be at
    // least 5. Missing packets are caught by the caller's counts.
    EXPECT_GE(iNumber, mNext[key]);
    mNext[key] = iNumber + 1;
    // The packet number is also the index into the packets put in. A negative one becomes huge in
    // the cast and fails here before it is used.
    ASSERT_LT(static_cast<size_t>(iNumber), it->second.size());
    EXPECT_EQ(it->second[static_cast<size_t>(iNumber)].Payload(), seen.vPayload);
  }
}

class MediaWriterThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_sRoot = mu::GetUnitRoot();
    // Both paths lie under the common unit root and could be left from an earlier run, so they are
    // removed before the test as well as after it.
    vrxtest::RemoveTree(m_sRoot + "/proc/mounts");
    vrxtest::RemoveTree(m_sRoot + "/big_part");
    vrxtest::MakeParentFolders(m_sRoot + "/proc/mounts");
    // The made-up mount table offers a single writable partition, which lets the first test
    // foretell the recordings folder.
    ASSERT_TRUE(vrxtest::WriteFile(m_sRoot + "/proc/mounts",
                                   "/dev/x " + mu::UnitPath(std::string("/big_part")) + " ext4 rw 0 0\n"));
    // The hub and the device only get pointers to members of this fixture, and they need them
    // before a test calls Init on its writer.
    m_hub.m_pConfig = &m_config;
    m_hub.m_pScheduler = &m_storageScheduler;
    m_device.m_pSendingScheduler = &m_sendingScheduler;
  }
  void TearDown() override {
    vrxtest::RemoveTree(m_sRoot + "/proc/mounts");
    vrxtest::RemoveTree(m_sRoot + "/big_part");
  }

  std::string m_sRoot;
  vrxtest::CScopedTestLogger m_logger;
  vrxtest::CManualSchedulerClock m_clock;
  CStaticStickyImpl<CScheduler> m_storageScheduler;
  CStaticStickyImpl<CScheduler> m_sendingScheduler;
  vrxtest::CTestStorageConfig m_config;
  vrxtest::CTestHub m_hub;
  vrxtest::CTestDevice m_device;
  vrxtest::CTestSplitter m_splitter;
};

TEST_F(MediaWriterThreadsTest, ProducersOnTheirOwnThreadsReachBothConsumersWholeAndInOrder) {
  // With these settings a packet stays pending at the splitter until CompleteOldest reports it, so
  // the remote side depends on the transport thread below.
  m_splitter.m_bCompleteAtOnce = false;
  m_splitter.m_iStatus = MDS_BUSY;
  CMediaWriter writer(&m_splitter);
  writer.Init(&m_hub, &m_device, 1400);
  writer.SetClock(&m_clock);
  ASSERT_TRUE(writer.Start());
  // The local thread's first action is the storage preparation.
  EXPECT_TRUE(vrxtest::WaitUntil([&] { return m_config.Root() == L"/big_part/vrx/Recordings/"; }, 60));

  // The transport reports arrive on a thread of their own.
  std::atomic<bool> bStop{false};
  std::thread transport([&] {
    while (!bStop.load()) {
      // A false result means there was nothing to complete, so the thread yields and tries again
      // until bStop is set.
      if (!m_splitter.CompleteOldest()) std::this_thread::yield();
    }
  });

  constexpr int PACKETS = 300;
  const unsigned long long ullNow = static_cast<unsigned long long>(m_clock.GetMonotonicMicroseconds());
  std::map<std::pair<int, int>, std::vector<COwnedPacket>> mPut;
  struct SProducer {
    ESourceChannelType eType;
    int iChannel;
    int iWhere;  // 0 both, 1 local, 2 remote
  };
  // Three producers reach each side: audio, video 0 and video 1 the local one; audio, video 0 and
  // serial the remote one. Hence the 3 * PACKETS, or 900, expected of both.
  const SProducer aProducers[] = {{SCT_AUDIO, 0, 0}, {SCT_VIDEO, 0, 0}, {SCT_VIDEO, 1, 1}, {SCT_SERIAL_PORT, 0, 2}};
  for (const SProducer& p : aProducers) {
    // All keys are created here, before the producers start, so their own mPut[...] lookups find
    // an entry and never insert one. Payload sizes run from 100 to 280 bytes.
    std::vector<COwnedPacket>& v = mPut[{static_cast<int>(p.eType), p.iChannel}];
    for (int i = 0; i < PACKETS; ++i)
      v.emplace_back(p.eType, i, ullNow, i % 25 == 0 ? MPF_WHOLE_KEY_FRAME_UNIT : MPF_WHOLE_UNIT, 100 + (i % 7) * 30,
                     p.iChannel);
  }
  std::atomic<int> iLocalStored{0}, iRemoteStored{0};
  std::vector<std::thread> vProducers;
  for (const SProducer& p : aProducers) {
    vProducers.emplace_back([&, p] {
      // Serial packets share the audio queue, so their order against audio is open; only the order
      // within one kind and channel is checked.
      const EQueueType eQueue = p.eType == SCT_VIDEO ? QT_VIDEO : QT_AUDIO;
      for (const COwnedPacket& packet : mPut[{static_cast<int>(p.eType), p.iChannel}]) {
        // The put functions return how many packets were stored, so the sums count successes, not
        // attempts.
        if (p.iWhere != 2) iLocalStored += writer.PutLocal(eQueue, packet.Get());
        if (p.iWhere != 1) iRemoteStored += writer.PutRemote(eQueue, packet.Get());
      }
    });
  }
  for (std::thread& t : vProducers) t.join();
  // Rings of 1 MiB hold every one of these.
  EXPECT_EQ(3 * PACKETS, iLocalStored.load());
  EXPECT_EQ(3 * PACKETS, iRemoteStored.load());
  // The joined producers only prove that everything was queued; the consumers may still be at
  // work, so the test waits for their side too.
  ASSERT_TRUE(m_hub.WaitForLocal(static_cast<size_t>(iLocalStored.load())));
  ASSERT_TRUE(m_splitter.WaitForSent(static_cast<size_t>(iRemoteStored.load())));
  // A packet the splitter has seen may still occupy its ring until its completion is handled, so
  // the test also waits for both lengths to reach 0.
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    return writer.GetRemoteQueue().GetReadQueueLength(QT_AUDIO) + writer.GetRemoteQueue().GetReadQueueLength(QT_VIDEO) == 0;
  }, 60));

  ExpectInOrderAndWhole(m_hub.Local(), mPut);
  ExpectInOrderAndWhole(m_splitter.Sent(), mPut);
  // These counts close the gap left by the order check: together they show that no packet is
  // missing or doubled.
  EXPECT_EQ(static_cast<size_t>(iLocalStored.load()), m_hub.Local().size());
  EXPECT_EQ(static_cast<size_t>(iRemoteStored.load()), m_splitter.Sent().size());
  EXPECT_EQ(0, writer.GetAndResetRemoteQueueDroppedPacketsSize());
  char szStates[8192];
  EXPECT_GT(writer.WriteStateReports(szStates, sizeof(szStates)), 0);

  // Finding the job now gives the check at the end its meaning: it was there and the termination
  // removed it.
  EXPECT_TRUE(m_storageScheduler.FindTask(nullptr, &CRecordingMediaQueue::FlushRecordingsTime));
  writer.Terminate();
  // The transport thread stops only after Terminate has returned, so a hand-over still pending can
  // be completed meanwhile.
  bStop = true;
  transport.join();
  EXPECT_TRUE(writer.GetLocalQueue().WaitForThread(INFINITE_TIMEOUT));
  EXPECT_TRUE(writer.GetRemoteQueue().WaitForThread(INFINITE_TIMEOUT));
  // The termination aborted the storage jobs.
  EXPECT_FALSE(m_storageScheduler.FindTask(nullptr, &CRecordingMediaQueue::FlushRecordingsTime));
}

TEST_F(MediaWriterThreadsTest, AStuckHandOverTimesOutTheTerminationAndEndsLater) {
  const COwnedPacket packet(SCT_VIDEO, 0, 1);
  // Declared outside the writer's block, this pointer keeps the queue alive after the writer is
  // gone.
  CStickyPtr<CRecordingMediaQueue> pLocal;
  {
    CMediaWriter writer(&m_splitter);
    writer.Init(&m_hub, &m_device, 1400);
    writer.SetClock(&m_clock);
    pLocal = &writer.GetLocalQueue();
    // The hold is set and the packet queued before Start, so the thread's first hand-over is
    // certain to block.
    m_hub.Hold(true);
    ASSERT_EQ(1, writer.PutLocal(QT_VIDEO, packet.Get()));
    ASSERT_TRUE(writer.Start());
    // Without this wait Terminate could come before the thread had entered the hand-over, and
    // there would be no timeout to see.
    ASSERT_TRUE(m_hub.WaitForHandOvers(1));
    writer.Terminate();
    EXPECT_TRUE(m_logger.Contains("Timeout waiting for local write queue."));
    // The writer goes while its local thread is still in the hand-over.
  }
  // A timeout of 0 only asks for the state: the thread must still be running here.
  EXPECT_FALSE(pLocal->WaitForThread(0));
  m_hub.Hold(false);
  EXPECT_TRUE(pLocal->WaitForThread(INFINITE_TIMEOUT));
  ASSERT_TRUE(m_hub.WaitForLocal(1));
  // The payload arrives whole although the writer was destroyed during the hand-over, so its bytes
  // must have stayed valid until then.
  EXPECT_EQ(packet.Payload(), m_hub.Local()[0].vPayload);
  // The hub belongs to the fixture, so the test waits until no reference to it is left before it
  // ends.
  EXPECT_TRUE(vrxtest::WaitUntil([&] { return m_hub.m_iRefs.load() == 0; }, 60));
  EXPECT_EQ(0, pLocal->GetReadQueueLength(QT_VIDEO));
  pLocal.Reset();
}

}  // namespace
