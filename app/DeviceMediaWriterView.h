// The board's capture device as its media writer sees it: the sending
// scheduler, the channel counts of the configuration, the recording
// configuration's changes and the storage's existence. Owned by the device,
// which owns the writer and so outlives the writer's threads' use of it.
#pragma once

#include "media/MediaWriterInterfaces.h"  // IMediaWriterDevice

class CRevarazCaptureDevice;

class CDeviceMediaWriterView final : public IMediaWriterDevice {
 public:
  explicit CDeviceMediaWriterView(CRevarazCaptureDevice& device) : m_Device(device) {}
  IScheduler* GetSendingScheduler(int& iIndex) override;
  void GetMediaChannelCounts(int& iVideoChannels, int& iAudioChannels) override;
  void HandleLocalRecordingConfigChange() override;
  void SetRecordableStorageExistence(bool bExists) override;

 private:
  CRevarazCaptureDevice& m_Device;
};
