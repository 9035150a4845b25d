// The backup of one device under threads: the transfer's end and progress
// arrive on their own thread while the device connects, lists and leaves
// on another and the schedulers run; ThreadSanitizer watches the entry.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/admin/device_backup_fakes.h"

namespace {

TEST(DeviceBackupThreads, TransferEndsRaceDisconnectionsAndLists) {
  vrxtest::CFakeServices services;
  CBackupDevicesMap map;
  map.SetServices(&services);
  CStickyPtr<CBackupDeviceEntry> pEntry = map.GetOrAddDeviceEntry(vrxtest::kBackupDevice);
  std::atomic<bool> bDone{false};
  std::thread transfer([&] {
    while (!bDone.load()) {
      pEntry->HandleMediaDownloadProgress(1, 2);
      pEntry->HandleMediaDownloadEnd();
    }
  });
  CCaptureDeviceStatusExtension extension;
  extension.m_iDeviceID = vrxtest::kBackupDevice;
  for (int i = 0; i < 300; ++i) {
    pEntry->ProcessStatusExtension(extension);
    services.Run();
    pEntry->ProcessMediaFilesList(L"", {vrxtest::File(MFT_VIDEO_FILE, L"A"), vrxtest::File(MFT_VIDEO_FILE, L"B")});
    services.Run();
    pEntry->Deactivate();
    services.Run();
  }
  bDone = true;
  transfer.join();
  EXPECT_FALSE(pEntry->IsActive());
  map.Clear();
  (void)services.m_pSending->AbortAll();
  (void)services.m_pStorage->AbortAll();
}

}  // namespace
