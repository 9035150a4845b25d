// What the media pipeline asks of the board's capture device, answered from
// the behaviour's records: the channels' settings for the capture, the
// encoders and the decoders, the board's capture properties, and the hub's
// streaming map the capture reads its channels' targets from.
//
// Any media thread may call it; each call reads or changes the records
// under the behaviour's lock (ReadRecords, ChangeRecords), never holding a
// pointer into them. The configuration reference of GetDeviceConfig is the
// exception the capture needs: it publishes its channels into it while the
// constant configuration is built (behaviour lock held by the caller), and
// the encoder reads counts that stay fixed after that.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "media/MotionDetect.h"
#include "media/VideoDecodeHost.h"
#include "media/VideoEncodeHost.h"

class CRevarazCaptureDevice;

class CBoardMediaDevice final : public IVideoEncodeDevice,
                                public IVideoDecodeDevice,
                                public IVideoCaptureStreams {
 public:
  // The device outlives this object (it owns it).
  explicit CBoardMediaDevice(CRevarazCaptureDevice& device);
  ~CBoardMediaDevice() override;
  CBoardMediaDevice(const CBoardMediaDevice&) = delete;
  CBoardMediaDevice& operator=(const CBoardMediaDevice&) = delete;

  // ---- IVideoCaptureDevice ----
  int GetDeviceID() override;
  CCaptureDeviceConfiguration& GetDeviceConfig() override;
  bool HasHDCapacity() override;
  bool IsVideoFormatFlagSet() override;
  bool IsLightAdjustmentEnabled() override;
  bool GetVideoImageSize(int iChannel, EMediaStreamDestination eDestination, int& iWidth,
                         int& iHeight) override;
  int GetVideoFrameRate(int iChannel, EMediaStreamDestination eDestination) override;
  bool IsSingleVideoChannelEncoder(int iChannel) override;
  bool IsDetectingVisualMotion(int iChannel) override;
  int GetVideoFrameRotation(int iChannel) override;
  bool IsAnyVideoFrameRotationRequired() override;
  bool EnableCameraPower(int iChannel, bool bOn) override;
  bool SetVideoSignalState(int iChannel, EVideoDetectionState eState) override;
  bool WaitForTermination(int iMilliseconds) override;

  // ---- IVideoEncodeDevice ----
  int GetVideoBitrate(int iChannel, EMediaStreamDestination eDestination) override;
  int GetVideoMaxFrameRate(int iChannel, EMediaStreamDestination eDestination) override;
  bool IsInterlacedChannel(int iChannel, bool bDefault) override;
  bool IsDisplayingFrameText(int iChannel) override;
  int GetFrameText(int iChannel, wchar_t* wszBuffer, int iCapacity) override;
  std::wstring GetVideoEncoderControlValue(int iChannel, EMediaStreamDestination eDestination,
                                           int iControl) override;
  bool IsInputStreamsMode() override;
  void StartMediaFeedbackSession() override;
  bool SendSMSFile(const std::wstring& wsFileName, const void* pData, int iSize) override;
  IMotionDetectionHost* GetMotionDetectionHost() override { return &m_MotionHost; }

  // ---- IVideoDecodeDevice ----
  EStreamProcessingAction GetVideoInputStreamProcessingAction(int iChannel) override;
  bool AddVideoAttributes(int iWidth, int iHeight, int iFrameRate) override;
  bool SetVideoImageSize(int iChannel, EMediaStreamDestination eDestination, int iWidth,
                         int iHeight) override;
  void ApplyReconfigurationSettings() override;
  void UpdateDeviceStatusFlag(unsigned long ulFlags) override;

  // ---- IVideoCaptureStreams ----
  CStickyPtr<IStreamingMap> GetStreamingMap() override;

  // Runs fnPublish with GetDeviceConfig answering config: the caller holds
  // the behaviour's lock over config, and the capture publishes into it.
  void PublishInto(CCaptureDeviceConfiguration& config, const std::function<void()>& fnPublish);

 private:
  CRevarazCaptureDevice& m_Device;
  CBehaviourMotionDetectionHost m_MotionHost;
  std::atomic<CCaptureDeviceConfiguration*> m_pPublishing{nullptr};
};
