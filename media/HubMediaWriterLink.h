// CHubMediaWriterLink: the media writer's IMediaWriterHub over the real
// messaging hub. The hub has no recorder configuration of its own to give
// (the recorders live above this layer), so the device application hands
// the link the local recorder configuration as the storage preparation
// sees it.
//
// Created as AutoDeleteThreadObjectImpl<CHubMediaWriterLink>; holds one
// reference on the hub.
#pragma once

#include "core/Sticky.h"
#include "media/MediaWriterInterfaces.h"
#include "messaging/hub/HubMediaDistribution.h"

class CHubMediaWriterLink : public IMediaWriterHub {
 public:
  // pConfig is not owned and must outlive the link's use (null: none yet).
  CHubMediaWriterLink(IHubMediaDistribution* pHub, IRecordingStorageConfiguration* pConfig);
  ~CHubMediaWriterLink() override = default;

  bool DistributeLocalDeviceMedia(const SMediaPacket& packet) override;
  unsigned long long GetMediaPacketLongestRemoteQueueDelayMicroseconds(const SMediaPacket& packet) override;
  IScheduler* GetLocalStorageScheduler() override;
  IRecordingStorageConfiguration* GetLocalRecorderConfigPtr() override { return m_pConfig; }
  void FlushLocalRecordings() override;
  IHubMediaDistribution* GetMediaDistribution() override { return m_pHub.Get(); }

 private:
  const CStickyPtr<IHubMediaDistribution> m_pHub;
  IRecordingStorageConfiguration* const m_pConfig;
};
