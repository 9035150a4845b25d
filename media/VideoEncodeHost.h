// What the video stream and its encode thread ask of the board's capture
// device beyond what the capture asks (VideoCaptureHost.h): the channel
// settings of each encoder entry, the frame text, still images for text
// messages and the media feedback session. Declared here so that media/
// needs no app/; the board's capture device implements it, tests do too.
// Any thread may call it; each call reads the device's records under the
// device's own lock.
#pragma once

#include <string>

#include "media/VideoCaptureHost.h"
#include "records/SharedEnumerations.h"

class IMotionDetectionHost;

class IVideoEncodeDevice : public IVideoCaptureDevice {
 public:
  // Bits per second of the channel for the destination; 0 out of range.
  virtual int GetVideoBitrate(int iChannel, EMediaStreamDestination eDestination) = 0;
  virtual int GetVideoMaxFrameRate(int iChannel, EMediaStreamDestination eDestination) = 0;
  // The default for a channel out of range.
  virtual bool IsInterlacedChannel(int iChannel, bool bDefault) = 0;
  virtual bool IsDisplayingFrameText(int iChannel) = 0;
  // The channel's frame text into the buffer (at most iCapacity characters
  // with the terminating zero); its length.
  virtual int GetFrameText(int iChannel, wchar_t* wszBuffer, int iCapacity) = 0;
  // The value text of a video encoder control (control 0: "Force IDR Frames").
  virtual std::wstring GetVideoEncoderControlValue(int iChannel, EMediaStreamDestination eDestination,
                                                   int iControl) = 0;
  // The unit encodes decoded input streams instead of a camera.
  virtual bool IsInputStreamsMode() = 0;
  virtual void StartMediaFeedbackSession() = 0;
  // Publishes a file to be sent by text message.
  virtual bool SendSMSFile(const std::wstring& wsFileName, const void* pData, int iSize) = 0;
  // What the channels' motion detectors ask of the device; lives as long as
  // the device.
  virtual IMotionDetectionHost* GetMotionDetectionHost() = 0;
};
