// CHubStorageManagementLink: the storage pages' IStorageManagementHub over
// the real messaging hub and the local recording control (which holds the
// local recorder configuration the hub itself does not have). A changed
// recording configuration is applied by the hub's job "recording config
// changed" on the local-storage scheduler: the recorders reopen their files
// there.
//
// Created as AutoDeleteThreadObjectImpl<CHubStorageManagementLink>; holds one
// reference on the hub and one on the recording control.
#pragma once

#include "core/Sticky.h"
#include "messaging/hub/HubStorage.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/StorageManagementServices.h"

class CHubStorageManagementLink : public IStorageManagementHub {
 public:
  CHubStorageManagementLink(IHubStorage* pHub, CMediaRecordersCollection* pRecorders);
  ~CHubStorageManagementLink() override = default;

  IScheduler* GetLocalStorageScheduler() override;
  std::wstring GetRecordingsRootDirectory() override;
  void CloseAllFiles() override;
  void HandleLocalRecordingConfigChange() override;

 private:
  const CStickyPtr<IHubStorage> m_pHub;
  const CStickyPtr<CMediaRecordersCollection> m_pRecorders;
};
