// The recording triggers under threads: geofences, dynamic ports and
// statuses arrive on three hub threads at once while the local-storage
// thread runs their jobs; the default channels end in one recording with
// both alarm reasons, never two recordings of the same channels.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/Scheduler.h"
#include "recording/MediaRecordersCollection.h"
#include "support/recording/recorder_rig.h"

namespace {

constexpr int kTriggerDevice = 5;

// The fake hub with a scheduler on the real clock, run by its own thread.
class CThreadedTriggersHub : public vrxtest::CFakeRecorderHub {
 public:
  IScheduler* GetLocalStorageScheduler() override { return &m_RealScheduler; }
  CStaticStickyImpl<CScheduler> m_RealScheduler;
};

TEST(RecordingTriggersThreads, NoticesFromSeveralThreadsSetUpTheDefaultChannelsOnce) {
  CThreadedTriggersHub hub;
  CCaptureDeviceStatus status = vrxtest::MakeDeviceStatus(kTriggerDevice, 160, 96);
  status.m_bPortWakeup = true;
  hub.SetStatus(status);
  hub.m_iLocalDevice = kTriggerDevice;
  hub.m_mapLocations[kTriggerDevice] = SLocationPacket();
  bool bChanged = false;
  (void)hub.m_mapExtensions[kTriggerDevice].SetDynamicInputPortProperties(-1, L"Door", 1, 0, bChanged);
  SGeoFences fences;
  fences.m_vFences.emplace_back();
  fences.m_vFences[0].m_bInside = true;
  fences.m_vFences[0].m_EntryActions.m_bRaiseAlarm = true;

  CStickyPtr<CMediaRecordersCollection> pCollection(new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>());
  pCollection->SetRecorderHub(&hub);
  CMediaRecorderConfiguration* pConfig = pCollection->GetConfiguration();
  pConfig->m_wsRootDirectory = L"/trig_threads/";
  pConfig->m_bRecordVideoOnAlarm = true;
  pConfig->m_bDeleteOldFiles = false;

  std::atomic<bool> bStop{false};
  // The storage thread polls, so that its end does not wait on a wake-up.
  std::thread storage([&] {
    while (!bStop) {
      if (hub.m_RealScheduler.Poll() != IScheduler::PollTookEntries) std::this_thread::yield();
    }
  });
  constexpr int kNotices = 200;
  std::vector<std::thread> vSenders;
  vSenders.emplace_back([&] {
    for (int i = 0; i < kNotices; ++i) pCollection->HandleDeviceGeoFences(kTriggerDevice, fences);
  });
  vSenders.emplace_back([&] {
    for (int i = 0; i < kNotices; ++i) pCollection->HandleDynamicInputPortProperties(kTriggerDevice, L"Door", 1, 0);
  });
  vSenders.emplace_back([&] {
    for (int i = 0; i < kNotices; ++i) pCollection->AcceptCaptureDeviceStatus(status);
  });
  for (std::thread& sender : vSenders) sender.join();
  bStop = true;
  storage.join();
  // What the storage thread left runs here.
  while (hub.m_RealScheduler.Poll() == IScheduler::PollTookEntries) {
  }

  SMediaRecorderStatus recordings;
  ASSERT_TRUE(pCollection->GetStatus(recordings));
  ASSERT_EQ(recordings.m_vRecordings.size(), 1u);
  CStickyScope scope;
  CMediaRecorder* pRecorder = pCollection->FindRecording(kTriggerDevice, 0, 0, scope);
  ASSERT_NE(pRecorder, nullptr);
  EXPECT_EQ(pRecorder->GetRecordingReasons(),
            static_cast<unsigned int>(CMediaRecorder::RR_INPUT_ALARM | CMediaRecorder::RR_GEOFENCE));
  pCollection->ReleaseAllResources();
}

}  // namespace
