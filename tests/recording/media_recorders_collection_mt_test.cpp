// The recording control under threads: media arrive on one thread and are
// buffered in the ring, the local-storage thread drains it, and other
// threads start and stop recordings, ask for the state, flush and cut files
// meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/Scheduler.h"
#include "core/UnitPaths.h"
#include "recording/MediaRecordersCollection.h"
#include "support/recording/recorder_rig.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

TEST(RecordersCollectionThreads, PacketsBufferedOnOneThreadAreFiledOnAnother) {
  vrxtest::TempDir dir;
  vrxtest::SRecordedStreams streams;
  ASSERT_TRUE(vrxtest::MakeRecordedStreams(dir.Path(), 4, 160, 96, streams));
  vrxtest::CThreadedRecorderHub hub;
  hub.SetStatus(vrxtest::MakeDeviceStatus(5, 160, 96));
  hub.m_pHeaders.reset(new vrxtest::CStreamHeaderSource(streams.sH264, streams.sAdts));
  CStickyPtr<CMediaRecordersCollection> pCollection(new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>());
  pCollection->SetRecorderHub(&hub);
  CMediaRecorderConfiguration* pConfig = pCollection->GetConfiguration();
  pConfig->m_wsRootDirectory = L"/ctl_threads/";
  pConfig->m_eAudioVideoFileFormat = MFF_MP4;
  pConfig->m_bDeleteOldFiles = false;
  ASSERT_TRUE(pCollection->SetRecordingBuffer(8 * 1024 * 1024));
  SCaptureDeviceCommand command;
  command.m_iDeviceID = 5;
  command.m_iVideoChannel = 0;
  command.m_iAudioChannel = 0;
  const int iID = pCollection->SetupRecorder(command, CMediaRecorder::RR_MANUAL);
  ASSERT_GT(iID, 0);
  const vrxtest::SStreamPackets packets =
      vrxtest::MakePackets(vrxtest::Interleave(streams.vVideo, streams.vAudio), 5);

  std::atomic<bool> bStop{false};
  // Signalled after the stop flag: a job scheduled to wake the thread may be
  // run inside a Wait that then waits on with nothing left to run.
  CWinEvent evWait;
  std::thread storage([&] {
    while (!bStop) hub.m_RealScheduler.Wait(evWait);
  });
  std::thread other([&] {
    char ac[4096];
    SMediaRecorderStatus status;
    while (!bStop) {
      (void)pCollection->ReportState(ac, sizeof(ac));
      (void)pCollection->GetStatus(status);
      pCollection->FlushAllFiles();
      pCollection->CloseAllInternalFiles(false);
      const int iExtra = pCollection->SetupRecorder(command, CMediaRecorder::RR_MOTION);
      (void)pCollection->StopRecording(iExtra, true, CMediaRecorder::RR_MOTION);
      std::this_thread::yield();
    }
  });
  long long llExpected = 0;
  for (const SMediaPacket& packet : packets.vPackets) {
    pCollection->HandleMediaPacket(packet);
    llExpected += packet.iDataLength;
  }
  // Everything buffered is filed without another packet coming.
  EXPECT_TRUE(vrxtest::WaitUntil([&] {
    CStickyScope scope;
    return pCollection->GetRecordingBuffer(scope)->GetReadQueueLength() == 0;
  }));
  bStop = true;
  (void)evWait.Signal();
  storage.join();
  other.join();
  EXPECT_GT(pCollection->GetBytesRecorded(), llExpected / 2);
  pCollection->ReleaseAllResources();
}

}  // namespace
