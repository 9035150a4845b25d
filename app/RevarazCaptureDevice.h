// The board's capture device, as far as it exists on this build: the
// generic behaviour with every hardware operation refused (and logged), so
// the application can create, register and terminate its one device and
// serve its records. Restart, shutdown and program restart go to the
// administrative control as on the board.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "device/behaviour/CaptureDeviceBehaviorBase.h"

class CAppAdminControl;
struct CProgParams;

class CRevarazCaptureDevice : public CCaptureDeviceBehaviorBase {
 public:
  CRevarazCaptureDevice();
  ~CRevarazCaptureDevice() override;

  // Borrowed; both outlive the device.
  void SetProgParams(const CProgParams* pParams) { m_pProgParams = pParams; }
  void SetAdminControl(CAppAdminControl* pControl) { m_pAdminControl.store(pControl); }
  // USB role flags from the application (USB ID at most 0; USB ID not 0).
  void SetUSBFlags(bool bHostSide, bool bGadgetChannel) {
    m_bUSBHostSide = bHostSide;
    m_bUSBGadgetChannel = bGadgetChannel;
  }
  bool IsUSBHostSide() const { return m_bUSBHostSide; }
  bool HasUSBGadgetChannel() const { return m_bUSBGadgetChannel; }

  // The count of refused hardware operations so far.
  int RefusedOperations() const { return m_iRefused.load(); }

  void Terminate() override;
  void SetDefaultSoftwareConfiguration() override;
  void SetConstantAndHardwareConfiguration() override;
  void HandleMediaPacket(const SMediaPacket& media) override;
  bool StartStreamingVideo(int iChannel) override;
  bool StopStreamingVideo(int iChannel) override;
  bool RestartStreamingVideo(int iChannel) override;
  bool StartStreamingAudio(int iChannel) override;
  bool StopStreamingAudio(int iChannel) override;
  bool RestartStreamingAudio(int iChannel) override;
  bool StartStreamingAudioOut(int iChannel) override;
  bool StopStreamingAudioOut(int iChannel) override;
  bool RestartStreamingAudioOut(int iChannel) override;
  bool StartStreamingFromSerialPort(int iChannel) override;
  bool StopStreamingFromSerialPort(int iChannel) override;
  bool StartStreamingMultipleVideoChannels(const std::vector<int>& vChannels) override;
  bool StartStreamingMultipleAudioChannels(const std::vector<int>& vChannels) override;
  void HandleVideoChannelDestinationChange(int iChannel, EMediaStreamDestination eDestination,
                                           bool bActive) override;
  bool RefreshVideoEncoder(int iChannel, EMediaStreamDestination eDestination) override;
  long long GetLocalPacketsQueueDelayTime() override { return 0; }
  long long GetRemotePacketsQueueDelayTime() override { return 0; }
  long long GetLocalPacketsTotalDroppedSize() override { return 0; }
  long long GetRemotePacketsTotalDroppedSize() override { return 0; }
  int GetVideoFramesCycleLength() override { return 0; }
  bool SetPortValue(int iPort, int iValue) override;
  bool ApplyVideoChannelParams(int iChannel, EMediaStreamDestination eDestination,
                               unsigned int uChangeMask) override;
  bool ApplyAudioChannelParams(int iChannel, unsigned int uChangeMask) override;
  bool ApplyAudioOutChannelParams(int iChannel, unsigned int uChangeMask) override;
  bool ApplyVMDChannelParams(int iChannel) override;
  bool ApplySerialPortParams(int iChannel, unsigned int uChangeMask) override;
  bool SetAudioControlValue(int iChannel, int iControl, const std::wstring& wsValue) override;
  bool SetAudioOutControlValue(int iChannel, int iControl, const std::wstring& wsValue) override;
  bool SetVideoControlValue(int iChannel, int iControl, const std::wstring& wsValue) override;
  bool SetGeneralControlValue(int iControl, const std::wstring& wsValue) override;
  bool SetVideoEncoderControlValue(int iChannel, EMediaStreamDestination eDestination,
                                   int iControl, const std::wstring& wsValue) override;
  EMediaFeedbackReportStatus GetFrameRateStatus() override;
  bool RestartSystem(const char* szReason) override;
  bool Shutdown(const char* szReason) override;
  bool RestartController() override;
  int GetDiagnosticInformation(int iChannel, CMemBlockPtr& block, int iMaxSize) override;
  int HandleTextMessage(const SCaptureDeviceCommand& command) override;
  bool SleepUntil(const mu::STimeComponents& tcWakeup) override;
  bool SleepIndefinitely() override;
  bool SendImageSMS(int iChannel) override;
  bool SendBufferToCameraEngine(const unsigned char* pData, int iLength) override;

 private:
  // Logs that the board has no such hardware here; false.
  bool Refuse(const char* szOperation, int iChannel = -1);

  const CProgParams* m_pProgParams = nullptr;
  std::atomic<CAppAdminControl*> m_pAdminControl{nullptr};
  bool m_bUSBHostSide = false;
  bool m_bUSBGadgetChannel = false;
  std::atomic<int> m_iRefused{0};
};
