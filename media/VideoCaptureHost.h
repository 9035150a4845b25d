// What the video capture asks of the board's capture device and of the hub.
// Declared here so that media/ needs neither app/ nor the streaming map's
// owner: the board's capture device implements IVideoCaptureDevice, the video
// stream hands over an IVideoCaptureStreams, and tests implement both.
#pragma once

#include "core/Sticky.h"
#include "records/CaptureDeviceStatus.h"
#include "records/SharedEnumerations.h"

class CCaptureDeviceConfiguration;
class IStreamingMap;

class IVideoCaptureDevice {
 public:
  virtual ~IVideoCaptureDevice() = default;

  virtual int GetDeviceID() = 0;
  // The device's configuration record; the capture publishes its channels,
  // image sizes and rotation capability into it while the configuration is
  // (re)built.
  virtual CCaptureDeviceConfiguration& GetDeviceConfig() = 0;

  // ---- Hardware context ----
  virtual bool HasHDCapacity() = 0;
  // The board captures "UYVY" whatever the device offers.
  virtual bool IsVideoFormatFlagSet() = 0;
  // "-lightadjust" was given.
  virtual bool IsLightAdjustmentEnabled() = 0;

  // ---- Channel status and rules ----
  // False (sizes untouched) for a channel out of range.
  virtual bool GetVideoImageSize(int iChannel, EMediaStreamDestination eDestination, int& iWidth,
                                 int& iHeight) = 0;
  virtual int GetVideoFrameRate(int iChannel, EMediaStreamDestination eDestination) = 0;
  virtual bool IsSingleVideoChannelEncoder(int iChannel) = 0;
  virtual bool IsDetectingVisualMotion(int iChannel) = 0;
  // Degrees, a multiple of 90.
  virtual int GetVideoFrameRotation(int iChannel) = 0;
  virtual bool IsAnyVideoFrameRotationRequired() = 0;

  // ---- Actions ----
  virtual bool EnableCameraPower(int iChannel, bool bOn) = 0;
  virtual bool SetVideoSignalState(int iChannel, EVideoDetectionState eState) = 0;
  // An interruptible sleep: true when the device is terminating.
  virtual bool WaitForTermination(int iMilliseconds) = 0;
};

// The hub side the capture reads its channels' streams from.
class IVideoCaptureStreams {
 public:
  virtual ~IVideoCaptureStreams() = default;
  // The live streams; null while the hub has none.
  virtual CStickyPtr<IStreamingMap> GetStreamingMap() = 0;
};
