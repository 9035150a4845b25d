// The media writer over a real messaging hub: without a stream for the
// packet the local hand-over fails and the block still goes back; the
// storage jobs run on the hub's main scheduler while it has no local-storage
// one; the recorder configuration the application gives is the one used.
#include "media/HubMediaWriterLink.h"

#include <gtest/gtest.h>

#include "media/RecordingMediaQueue.h"
#include "support/core/scoped_test_logger.h"
#include "support/media/media_writer_test_support.h"
#include "support/messaging/hub_test_support.h"

namespace {

TEST(HubMediaWriterLinkTest, TheQueuesReachTheHubThroughTheLink) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::CHubTestClock clock;
  vrxtest::CTestHubInstance hub(&clock);
  vrxtest::CTestStorageConfig config;
  CStickyPtr<CHubMediaWriterLink> pLink(new AutoDeleteThreadObjectImpl<CHubMediaWriterLink>(hub.Get(), &config));
  EXPECT_EQ(hub.Get(), pLink->GetMediaDistribution());
  EXPECT_EQ(&config, pLink->GetLocalRecorderConfigPtr());
  ASSERT_NE(nullptr, pLink->GetLocalStorageScheduler());
  EXPECT_EQ(hub->GetScheduler(), pLink->GetLocalStorageScheduler());

  vrxtest::CTestDevice device;
  CStickyPtr<CRecordingMediaQueue> pQueue(new AutoDeleteThreadObjectImpl<CRecordingMediaQueue>());
  pQueue->Init(pLink.Get(), &device);
  const vrxtest::COwnedPacket packet(SCT_VIDEO, 0, 1);
  ASSERT_TRUE(pQueue->Put(QT_VIDEO, packet.Get()));
  EXPECT_EQ(0ull, pLink->GetMediaPacketLongestRemoteQueueDelayMicroseconds(*packet.Get()));
  EXPECT_EQ(QSR_HAND_OVER_FAILED, pQueue->SendFramesByTimestampForLocalRecording());
  EXPECT_EQ(0, pQueue->GetReadQueueLength(QT_VIDEO));
  pLink->FlushLocalRecordings();  // no recorders: nothing to flush, nothing breaks
  pQueue->ReleaseHub();
}

}  // namespace
