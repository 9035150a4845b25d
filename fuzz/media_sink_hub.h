// A media writer's hub for the fuzz targets and benchmarks that drive the
// board's device alone: takes every local packet and has nothing else.
#pragma once

#include "core/Scheduler.h"
#include "media/MediaWriterInterfaces.h"

class CSinkMediaWriterHub : public IMediaWriterHub {
 public:
  int AddRef() override { return 1; }
  int Release() override { return 1; }
  bool DistributeLocalDeviceMedia(const SMediaPacket&) override { return true; }
  unsigned long long GetMediaPacketLongestRemoteQueueDelayMicroseconds(const SMediaPacket&) override { return 0; }
  IScheduler* GetLocalStorageScheduler() override { return &m_scheduler; }
  IRecordingStorageConfiguration* GetLocalRecorderConfigPtr() override { return nullptr; }
  void FlushLocalRecordings() override {}
  IHubMediaDistribution* GetMediaDistribution() override { return nullptr; }

 private:
  CStaticStickyImpl<CScheduler> m_scheduler;
};
