// The recordings and backup pages under threads, for ThreadSanitizer: the
// recordings form applied over and over while a recording writes (packets
// filed on the test thread, the ring drained on the storage thread), and
// the backup list read while a device's walk is started, fed and stopped
// with its jobs running on the hub's sending and local-storage schedulers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "admin/pages/DeviceBackupPages.h"
#include "admin/pages/RecordingsPages.h"
#include "recording/MediaRecordersCollection.h"
#include "support/admin/admin_rig.h"
#include "support/admin/device_backup_fakes.h"
#include "support/messaging/hub_test_support.h"
#include "support/recording/recorder_rig.h"
#include "support/temp_root.h"

namespace {

// Saving succeeds at once without touching a disk, so an applied form can reach its success
// answer, which the page thread counts.
class CSavesAll final : public ISaveable {
 public:
  bool Save() override { return true; }
};

// Three threads share the collection: this one files packets, one runs the storage scheduler's
// jobs and one applies the form. The pages are called directly as functions, so no web server is
// needed, and the extension is made with a null second argument.
TEST(AdminPagesThreads, TheRecordingsFormIsAppliedWhileARecordingWrites) {
  vrxtest::TempDir dir;
  vrxtest::SRecordedStreams streams;
  ASSERT_TRUE(vrxtest::MakeRecordedStreams(dir.Path(), 3, 160, 96, streams));
  vrxtest::CThreadedRecorderHub hub;
  hub.SetStatus(vrxtest::MakeDeviceStatus(5, 160, 96));
  hub.m_pHeaders.reset(new vrxtest::CStreamHeaderSource(streams.sH264, streams.sAdts));
  CStickyPtr<CMediaRecordersCollection> pCollection(new AutoDeleteThreadObjectImpl<CMediaRecordersCollection>());
  pCollection->SetRecorderHub(&hub);
  pCollection->ChangeConfiguration([](CMediaRecorderConfiguration& config) {
    config.m_wsRootDirectory = L"/form_threads/";
    config.m_eAudioVideoFileFormat = MFF_MP4;
    config.m_bDeleteOldFiles = false;
  });
  // The ring must exist before packets are filed. The forms below ask for other buffer sizes, so
  // it may be replaced while the recording runs.
  ASSERT_TRUE(pCollection->SetRecordingBuffer(4 * 1024 * 1024));
  CSavesAll saver;
  CStickyPtr<CServerAdminWebExtension> pExtension(
      new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>(admin::GetPageTables(), nullptr));
  pExtension->SetLocalRecorders(pCollection.Get());
  pExtension->SetSettingsSaver(&saver);
  SCaptureDeviceCommand command;
  command.m_iDeviceID = 5;
  command.m_iVideoChannel = 0;
  command.m_iAudioChannel = 0;
  // A result above zero means the recorder was set up. Without one the packets below would be
  // filed for nothing and the test would prove little.
  ASSERT_GT(pCollection->SetupRecorder(command, CMediaRecorder::RR_MANUAL), 0);
  const vrxtest::SStreamPackets packets =
      vrxtest::MakePackets(vrxtest::Interleave(streams.vVideo, streams.vAudio), 5);

  std::atomic<bool> bStop{false};
  // Signalled after the stop flag: a job scheduled to wake the thread may be
  // run inside a Wait that then waits on with nothing left to run.
  CWinEvent evWait;
  // Runs the scheduler's jobs on this thread through Wait, which is how the ring gets drained. The
  // flag is looked at again after each Wait returns.
  std::thread storage([&] {
    while (!bStop) hub.m_RealScheduler.Wait(evWait);
  });
  std::atomic<int> iApplied{0};
  std::thread page([&] {
    // The two bodies differ in split size, split time, buffer size and file format, so every pass
    // of the loop changes the configuration under the running recorder instead of storing equal
    // values again.
    const char* const kBodies[] = {
        "recdir=/form_threads/&filesize=65536&filetimesec=1&buffersize=65536&audiovideofileformat=4",
        "recdir=/form_threads/&filesize=5368709120&filetimesec=0&buffersize=262144&audiovideofileformat=2"};
    for (int i = 0; !bStop; ++i) {
      const std::string sBody = kBodies[i % 2];
      CStaticStickyImpl<vrxtest::CPageReply> reply;
      CURLParamsMap params;
      (void)admin::SetRecordingParameters(pExtension.Get(), nullptr, &reply, "", params, sBody.data(),
                                          static_cast<int>(sBody.size()));
      // Rendering the form reads the same configuration that was just written, which adds a reader
      // to the mix.
      CStaticStickyImpl<vrxtest::CPageReply> form;
      (void)admin::ConfigureRecordings(pExtension.Get(), nullptr, &form, "", params, true);
      // A link to the main menu in the answer marks an applied form. Refusals are not counted, so
      // iApplied shows that the settings really changed while packets were being written.
      if (reply.m_sWritten.find("url=main_menu") != std::string::npos) ++iApplied;
      // Tells the collection about the change from the page thread, while packets are being filed
      // and written on the other two.
      pCollection->HandleConfigurationChange();
    }
  });
  for (const SMediaPacket& packet : packets.vPackets) pCollection->HandleMediaPacket(packet);
  // Waits for at least three applied forms and for the ring to be read out, so that the recording
  // has been written before the threads stop. A missing ring counts as empty. The scope object is
  // there because the page thread can change the buffer while its queue length is being read.
  EXPECT_TRUE(vrxtest::WaitUntil([&] {
    CStickyScope scope;
    CSafeStreamBuffer* pRing = pCollection->GetRecordingBuffer(scope);
    return iApplied.load() > 2 && (!pRing || pRing->GetReadQueueLength() == 0);
  }));
  // The flag is set before the signal, so the storage thread, once woken, finds it true and leaves
  // its loop. In the other order it could see false and wait again with no further signal to come.
  bStop = true;
  (void)evWait.Signal();
  storage.join();
  page.join();
  EXPECT_GT(pCollection->GetBytesRecorded(), 0);
  // Both threads are joined by now. The extension gives up the saver and its resources first, and
  // then the collection it was using is released.
  pExtension->SetSettingsSaver(nullptr);
  pExtension->ReleaseResources();
  pCollection->ReleaseAllResources();
}

TEST(AdminPagesThreads, TheBackupListIsReadWhileWalksRunOnBothSchedulers) {
  vrxtest::CAdminRig rig;
  ASSERT_TRUE(rig.Started());
  CStickyPtr<vrxtest::CTestCaptureDevice> pDevice(
      new AutoDeleteThreadObjectImpl<vrxtest::CTestCaptureDevice>(12, L"Walker"));
  rig.Web().Hub()->RegisterCaptureDeviceHandler(pDevice.Get());
  // The entry is created before the reader starts, so the list has a row for device 12 to show.
  // The test drives the walk through this same entry.
  CStickyPtr<CBackupDeviceEntry> pEntry = rig.Extension()->GetDeviceBackupSettings().GetOrAddDeviceEntry(12);
  std::atomic<bool> bStop{false};
  std::atomic<int> iReads{0};
  // Reads the list over and over until told to stop. It counts the pages that contain the device's
  // row, so an empty or refused page does not pass for a read.
  std::thread reader([&] {
    while (!bStop) {
      CStaticStickyImpl<vrxtest::CPageReply> reply;
      CURLParamsMap params;
      (void)admin::DeviceBackupSettings(rig.Extension(), nullptr, &reply, "", params, true);
      if (reply.m_sWritten.find("<tr><td>12</td>") != std::string::npos) ++iReads;
    }
  });
  CCaptureDeviceStatusExtension extension;
  extension.m_iDeviceID = 12;
  // Each round starts a walk with the status extension, feeds it a list of two files and stops it
  // again. The yield gives the scheduler threads a chance to run the walk's jobs before
  // Deactivate, so that stopping meets jobs in different stages.
  for (int i = 0; i < 100; ++i) {
    pEntry->ProcessStatusExtension(extension);
    pEntry->ProcessMediaFilesList(L"", {vrxtest::File(MFT_VIDEO_FILE, L"A"), vrxtest::File(MFT_VIDEO_FILE, L"B")});
    std::this_thread::yield();
    pEntry->Deactivate();
  }
  // The hundred rounds may finish before the reader has done much, so the test waits for more than
  // ten successful reads before it ends.
  EXPECT_TRUE(vrxtest::WaitUntil([&] { return iReads.load() > 10; }));
  bStop = true;
  reader.join();
  // With the reader joined, the backup entry is removed and the device unregistered while the rig
  // still exists. The device pointer is declared after the rig and so goes out of scope before it.
  rig.Extension()->GetDeviceBackupSettings().RemoveDevice(12);
  rig.Web().Hub()->UnregisterCaptureDevices();
}

}  // namespace
