// What the video decoders ask of the board's capture device: the channels'
// processing actions, and the configuration and status that learn a
// decoded image size.
#pragma once

#include "records/MediaStreamRules.h"
#include "records/SharedEnumerations.h"

class IVideoDecodeDevice {
 public:
  // The device rules' processing action of a video input stream.
  virtual EStreamProcessingAction GetVideoInputStreamProcessingAction(int iChannel) = 0;
  // The configuration's AddVideoAttributes (no name); true when it changed.
  virtual bool AddVideoAttributes(int iWidth, int iHeight, int iFrameRate) = 0;
  // The status's SetVideoImageSize; true when it changed.
  virtual bool SetVideoImageSize(int iChannel, EMediaStreamDestination eDestination, int iWidth, int iHeight) = 0;
  // Prepares the device again and distributes configuration and status.
  virtual void ApplyReconfigurationSettings() = 0;
  // Sets status flag bits and distributes the status.
  virtual void UpdateDeviceStatusFlag(unsigned long ulFlags) = 0;

 protected:
  ~IVideoDecodeDevice() = default;
};
