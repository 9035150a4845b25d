// The board's capture device: the generic behaviour on this board. It owns
// the hardware context, the input-ports probe, the sending scheduler and one
// part per concern with state of its own (media, power, peripherals,
// diagnostics, modems, Bluetooth, routing, serial forwarding, identity: each
// in its own header, with one lock at most), and forwards to them. What it is handed
// to others as is a small face of its own header (Device*.h).
//
// Created and used on the main thread; no mutex of its own besides the
// behaviour's.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/BoardBluetooth.h"
#include "app/BoardDiagnostics.h"
#include "app/BoardMedia.h"
#include "app/BoardModems.h"
#include "app/BoardPeripherals.h"
#include "app/BoardPowerControl.h"
#include "app/BoardRouting.h"
#include "app/DeviceAddressListener.h"
#include "app/DeviceAppLinks.h"
#include "app/DeviceCommonContext.h"
#include "app/DeviceIdentity.h"
#include "app/DeviceMediaDataHandler.h"
#include "app/DeviceMediaWriterView.h"
#include "app/DevicePortsOwner.h"
#include "app/DeviceSendingContext.h"
#include "app/RecorderStorageSettings.h"
#include "app/SerialPortForwarding.h"
#include "core/Scheduler.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"

class CAnalogToDigital;
class CMediaRecorderConfiguration;
class CMemoryRequirementsMap;
class CRevarazAppParamsStorage;
class IModemManagersFactory;
class IWirelessSensorExtensionFactory;
struct SFuncStateEntry;

class CRevarazCaptureDevice : public CCaptureDeviceBehaviorBase {
 public:
  CRevarazCaptureDevice();
  // The trace (borrowed) is told every object made and freed.
  explicit CRevarazCaptureDevice(IBoardObjectsTrace* pTrace);
  ~CRevarazCaptureDevice() override;
  CRevarazCaptureDevice(const CRevarazCaptureDevice&) = delete;
  CRevarazCaptureDevice& operator=(const CRevarazCaptureDevice&) = delete;

  // ---- Its faces for the objects it is handed to (owned here) ----
  ISendingContextProvider* SendingContext() { return m_pSendingContext.get(); }
  INetworkAddressChangesListener* AddressListener() { return m_pAddressListener.get(); }
  IMediaDataHandler* MediaDataHandler() { return m_pInputMediaHandler.get(); }
  IMediaWriterDevice* MediaWriterDevice() { return m_pMediaWriterView.get(); }
  ICommonContext* CommonContext() { return m_pCommonContext.get(); }

  // ---- What the application gives it (borrowed; all outlive the device) ----
  void SetProgParams(const CProgParams* pParams) { m_Links.m_pProgParams = pParams; }
  void SetAdminControl(CAppAdminControl* pControl) { m_Links.m_pAdminControl.store(pControl); }
  void SetGPIO(CGpio* pGpio);
  void SetTextLog(CLimitedTextLogger* pLog) { m_Links.m_pTextLog = pLog; }
  void SetDailyDebugLog(CDailyDebugLog* pLog) { m_Links.m_pDailyDebugLog = pLog; }
  void SetSocketListener(CSocketTrafficListener* pListener) { m_Links.m_pSocketListener = pListener; }
  // The behaviour's own provider, which port forwarding, receivers and the board's objects read.
  void SetNetworkProvider(INetworkConnectionsProvider* pProvider) { SetNetworkConnectionsProvider(pProvider); }
  INetworkConnectionsProvider* GetNetworkProvider() const EXCLUDES(m_mtxState) { CMutexProtection lock(m_mtxState); return m_pNetworkProvider; }
  IMediaDataHandler* GetMediaDataHandler() const EXCLUDES(m_mtxState) { CMutexProtection lock(m_mtxState); return m_pMediaDataHandler; }
  IDeviceMediaServices* GetMediaServices() const EXCLUDES(m_mtxState) { CMutexProtection lock(m_mtxState); return m_pMediaServices; }
  // The parameters storage then reads and writes the records inside ChangeRecords.
  void TieParamsStorage(CRevarazAppParamsStorage& storage);
  void SetRecordingControl(CMediaRecordersCollection* pControl);
  // The count of refused hardware operations so far.
  int RefusedOperations() const { return m_iRefused.load(); }

  // ---- Identity (the part keeps it; factory area, SDK and USB role are set there) ----
  CDeviceIdentity& Identity() { return *m_pIdentity; }
  void SetDefaultDeviceID() { m_pIdentity->SetDefaultDeviceID(); }
  void SetDefaultProductName() { m_pIdentity->SetDefaultProductName(); }
  bool GetFlashFactoryID(std::wstring& wsID) { return m_pIdentity->GetFlashFactoryID(wsID); }
  void InitSDKFeatures();
  void InitDeviceOperationMode(EDeviceOperationMode& eMode);
  int GetHWVersion() const { return m_iHWVersion; }
  CPortsProbeThread* GetPortsProbe() { return m_pPortsProbe.get(); }

  // ---- Start-up, post-loading and termination (RevarazStartup.cpp) ----
  void PerformPostLoadingOperations();  // each step logs and goes on when it fails
  void StartHWCommunications();  // modems, the wireless-sensor dongle, the Wi-Fi maintenance
  void TerminateMedia();  // the media threads and the media writer's, each waited for a bounded time
  // Media and Wi-Fi stopped before the software is written; the Wi-Fi maintenance's result, 0 without one.
  int PrepareForProgramming();

  // ---- Media (the part's objects) ----
  CBoardMedia& Media() { return *m_pMedia; }
  IMediaWriterHub* GetMediaWriterHubLink() { return m_pMedia->m_pMediaWriterHubLink.Get(); }
  // What the media writer's link gives its storage preparation; null without a recording control.
  IRecordingStorageConfiguration* GetRecorderStorageSettings() { return m_pMedia->m_pRecorderStorage.get(); }
  CStorageManagementWebExtension* GetStorageManagement() { return m_pMedia->m_pStorageManagement.get(); }
  // For tests: bound at post-loading instead of the hub's own link (borrowed; outlives Terminate).
  void SetMediaWriterHub(IMediaWriterHub* pHub) { m_pMedia->m_pMediaWriterHubOverride = pHub; }
  CMediaWriter* GetMediaWriter() { return m_pMedia->m_pMediaWriter.get(); }
  CVideoStream* GetVideoStream();
  CRevarazAudioStream* GetAudioStream();
  CRevarazAudioOutStream* GetAudioOutStream() { return m_pMedia->m_pAudioOutStream.get(); }
  bool IsLightAdjustEnabled() const { return m_pMedia->m_bLightAdjust.load(); }
  bool IsInputStreamsMode() const { return m_pMedia->m_bInputStreamsMode.load(); }
  // The converter, null before post-loading or on the second SoC.
  CAnalogToDigital* GetAnalogToDigital() { return m_pA2D.get(); }
  // Queues "start local recording" on the main scheduler; non-zero when queued.
  int ScheduleStartLocalRecording();
  void IndicateLocalRecordingStateToOutputPort(bool bOn);
  virtual bool StartMotionEstimation();
  // Codec memory for the unit as configured now, and its report.
  void CalculateMemoryRequirements(CMemoryRequirementsMap& map);
  int ReportMemoryRequirements(char* szBuffer, int iSize, bool bWithOneDecoder) const;

  // ---- Power, modems, routing, peripherals and diagnostics (the parts) ----
  CBoardPowerControl& Power() { return *m_pPower; }
  void ToggleProgrammingLEDIndication() { m_pPower->ToggleProgrammingLEDIndication(); }
  CBoardModems& Modems() { return *m_pBoardModems; }
  void SetModemManagersFactory(IModemManagersFactory* pFactory) { m_pBoardModems->SetManagersFactory(pFactory); }
  void SetWirelessSensorFactory(IWirelessSensorExtensionFactory* pFactory) { m_pBoardModems->SetWirelessSensorFactory(pFactory); }
  void SetLocalRecorderConfig(const CMediaRecorderConfiguration* pConfig) { m_pBoardModems->SetLocalRecorderConfig(pConfig); }
  // Waits for the modem threads to end (negative: without limit); true when none runs.
  bool WaitForModemThreadsToEnd(int iMilliseconds);
  // At a termination signal: the modem threads told to end and waited for
  // (a QMI modem's call stopped, the modem in low power); nothing when none
  // runs.
  void EndModemThreads(int iMilliseconds);
  int GetModemThreadsRunning() const;
  void ModemCommandsThreadMainFunc(void* pDelegate);  // the threads' bodies, given their delegates
  void QMIModemThreadMainFunc(void* pDelegate);
  bool RestartCellular() { return false; }  // no action on this board
  CBoardRouting& Routing() { return *m_pRouting; }
  using OpenVPNFactory = CBoardRouting::OpenVPNFactory;
  // Wi-Fi maintenance when enabled: the result of its Start (false when disabled).
  bool StartWifiMaintenanceThread();
  bool RestartConnectionMethods();
  // The Bluetooth stack (none: no controller is looked for), the binary control channels of RFCOMM channel 2.
  void SetBluetoothStack(BT::IStack* pStack) { m_pBluetooth->SetStack(pStack); }
  // The Bluetooth shutdown ahead of the termination (once; main thread).
  void DisconnectBluetooth();
  void SetBinaryControl(IConnectionProtocolManagement* pBinaryControl) { m_Links.m_pBinaryControl = pBinaryControl; }
  CBoardPeripherals& Peripherals() { return *m_pPeripherals; }
  void SetSensorExtensionsFactory(ISensorExtensionsFactory* pFactory) { m_pPeripherals->SetSensorExtensionsFactory(pFactory); }
  // With the serial GPS receiver in use: its pin and the status's GPS flag; otherwise the modems' GPS.
  virtual void EnableGPS(bool bEnable);
  long long GetSerialInputDropped() const { return m_pSerialForwarding->GetDropped(); }  // by a full ring
  int GetHCIDevice() const { return m_pBluetooth->GetHCIDevice(); }
  static constexpr int DIAGNOSTIC_TYPE_LAST = CBoardDiagnostics::DIAGNOSTIC_TYPE_LAST;
  CBoardDiagnostics& Diagnostics() { return *m_pDiagnostics; }
  int WriteBatteryStatus(char* szBuffer, int iSize) const { return m_pDiagnostics->WriteBatteryStatus(szBuffer, iSize); }

  // ---- The behaviour's operations ----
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
  bool StartStreamingTemperature(int iChannel) override;
  bool StopStreamingTemperature(int iChannel) override;
  bool RestartStreamingTemperature(int iChannel) override;
  bool StartStreamingECG(int iChannel) override;
  bool StopStreamingECG(int iChannel) override;
  bool RestartStreamingECG(int iChannel) override;
  void HandleVideoChannelDestinationChange(int iChannel, EMediaStreamDestination eDestination, bool bActive) override;
  bool RefreshVideoEncoder(int iChannel, EMediaStreamDestination eDestination) override;
  long long GetLocalPacketsQueueDelayTime() override;
  long long GetRemotePacketsQueueDelayTime() override;
  long long GetLocalPacketsTotalDroppedSize() override;
  long long GetRemotePacketsTotalDroppedSize() override;
  int GetVideoFramesCycleLength() override;
  bool SetPortValue(int iPort, int iValue) override;
  bool ApplyVideoChannelParams(int iChannel, EMediaStreamDestination eDestination, unsigned int uChangeMask) override;
  bool ApplyAudioChannelParams(int iChannel, unsigned int uChangeMask) override;
  bool ApplyAudioOutChannelParams(int iChannel, unsigned int uChangeMask) override;
  bool ApplySerialPortParams(int iChannel, unsigned int uChangeMask) override;
  bool ApplyVMDChannelParams(int iChannel) override;
  bool SetMaxPacketDataSize(int iBytes) override;
  bool SetAudioControlValue(int iChannel, int iControl, const std::wstring& wsValue) override;
  bool SetAudioOutControlValue(int iChannel, int iControl, const std::wstring& wsValue) override;
  bool SetVideoControlValue(int iChannel, int iControl, const std::wstring& wsValue) override;
  bool SetGeneralControlValue(int iControl, const std::wstring& wsValue) override;
  bool SetVideoEncoderControlValue(int iChannel, EMediaStreamDestination eDestination, int iControl, const std::wstring& wsValue) override;
  EMediaFeedbackReportStatus GetFrameRateStatus() override;
  bool RestartSystem(const char* szReason) override;
  bool Shutdown(const char* szReason) override;
  bool RestartController() override;
  int HandleTextMessage(const SCaptureDeviceCommand& command) override;
  bool SleepUntil(const mu::STimeComponents& tcWakeup) override;
  bool SleepIndefinitely() override;
  bool SendImageSMS(int iChannel) override;
  bool SendBufferToCameraEngine(const unsigned char* pData, int iLength) override;
  int GetDiagnosticInformation(int iIndex, CMemBlockPtr& block, int iMaxSize) override;
  void DisplayModemStatus(const char* szText) override;
  // Modems are found only at start-up: the unit is reset to find them again.
  void ScheduleModemRediscovery() override;

  // ---- What its faces forward to (the routing hooks, the receivers, the writer, the probe) ----
  void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName, ENetworkInterfaceType eType, int iPriority, const char* szAddress);
  void HandleNetworkAddressLoss(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName, ENetworkInterfaceType eType, int iPriority, const char* szAddress);
  void HandleVideoStreamAttributes(int iIndex, EMediaCodec eCodec, int iWidth, int iHeight, int iBitrate, int iFrameRate);
  void HandleAudioStreamAttributes(int iIndex, EMediaCodec eCodec, int iSampleRate, int iChannels, int iSampleSize, int iBitrate);
  void HandleMediaData(int iIndex, EMediaCodec eCodec, const unsigned char* pData, unsigned int uSize);
  void HandleMediaAvailability(int iIndex, bool bAvailable);
  void GetMediaChannelCounts(int& iVideoChannels, int& iAudioChannels);
  void HandleLocalRecordingConfigChange();
  IScheduler* GetScheduler();
  CHardwareContext* GetHardwareContext() { return m_pHardwareContext.get(); }
  CGpio* GetGPIO() { return m_Links.m_pGPIO; }
  IScheduler* GetSendingScheduler(int& iIndex);  // index 0, the device's sending scheduler
  int GetSpecialStateAsPortValue(int iState);

 protected:
  // What the receiver of input stream iIndex asks for; tests stand in for a receiver.
  virtual bool GetInputStreamRequestedComponents(int iIndex, bool& bVideo, bool& bAudio) const { return GetMediaInputStreamRequestedComponents(iIndex, bVideo, bAudio); }

 private:
  // Local recording on the unit itself: commands sent through the hub, the indication pins.
  virtual void StartLocalVideoRecording();
  virtual void StopLocalVideoRecording();
  // Step 4 of an audio parameters change ("re-enable sound" in 1 s when the device refused them).
  void ApplySoundParameters(int iChannel);
  // The channel's streaming flag under the behaviour lock (a start needs it enabled); false out of range.
  bool SwitchAudioChannelStreaming(int iIndex, bool bOn, bool& bChanged, bool& bMicrophone);
  // "start video for motion detection" when a channel detects motion.
  void ScheduleMotionDetectionStart();
  // Post-loading: the storage pages on the hub's link, as "Storage-Management" for administrators.
  void RegisterStorageManagement();
  static void TimeToStartLocalVideoRecording(IScheduler*, void* pContext, int, bool& bReschedule);
  static void TimeToStartVideoStreaming(IScheduler*, void* pContext, int, bool& bReschedule);
  static void TimeToEnableSound(IScheduler*, void* pContext, int, bool& bReschedule);
  // The routing part's settings, copied under the behaviour lock.
  CBoardRouting::SSettings ReadRoutingSettings() const EXCLUDES(m_mtxState);
  // Logs that the board has no such hardware here; false.
  bool Refuse(const char* szOperation, int iChannel = -1);
  // Jobs: each holds a device reference that its abort or its end releases.
  bool ScheduleOwnJob(IScheduler* pScheduler, long long llDelay, const char* szName, PFN_SCHED_TIME_ARRIVED pfnTime);
  static void ReleaseJob(IScheduler* pScheduler, void* pContext, int iParam);
  void SetPin(int iPin, int iValue);
  int ReadPin(int iPin);
  void Made(const char* szObject) {
    if (m_pTrace) m_pTrace->Made(szObject);
  }

  // The parts reach the device's state through it; each holds the device
  // by reference and is owned here.
  friend class CBoardMedia;
  friend class CBoardPowerControl;
  friend class CBoardDiagnostics;
  friend class CBoardPeripherals;
  friend class CBoardModems;
  friend class CDeviceIdentity;
  // The parts, in the order they are made (each header says what it keeps and its lock).
  const std::unique_ptr<CBoardModems> m_pBoardModems{new CBoardModems(*this)};
  const std::unique_ptr<CBoardBluetooth> m_pBluetooth{new CBoardBluetooth()};
  const std::unique_ptr<CSerialPortForwarding> m_pSerialForwarding{new CSerialPortForwarding()};
  const std::unique_ptr<CDeviceIdentity> m_pIdentity{new CDeviceIdentity(*this)};
  IBoardObjectsTrace* const m_pTrace;
  const std::unique_ptr<CBoardMedia> m_pMedia;
  const std::unique_ptr<CBoardPowerControl> m_pPower;
  const std::unique_ptr<CBoardDiagnostics> m_pDiagnostics;
  const std::unique_ptr<CBoardPeripherals> m_pPeripherals;
  const std::unique_ptr<CBoardRouting> m_pRouting;
  // Its faces: each forwards to the device.
  const std::unique_ptr<CDeviceSendingContext> m_pSendingContext{new CDeviceSendingContext(*this)};
  const std::unique_ptr<CDeviceAddressListener> m_pAddressListener{new CDeviceAddressListener(*this)};
  const std::unique_ptr<CDeviceMediaDataHandler> m_pInputMediaHandler{new CDeviceMediaDataHandler(*this)};
  const std::unique_ptr<CDeviceMediaWriterView> m_pMediaWriterView{new CDeviceMediaWriterView(*this)};
  const std::unique_ptr<CDeviceCommonContext> m_pCommonContext{new CDeviceCommonContext(*this)};
  const std::unique_ptr<CDevicePortsOwner> m_pPortsOwner{new CDevicePortsOwner(*this)};
  class CRecordsGuard;
  std::unique_ptr<CRecordsGuard> m_pRecordsGuard;
  std::atomic<int> m_iRefused{0};

 protected:
  SDeviceAppLinks m_Links;  // what the application gives
  std::unique_ptr<CPortsProbeThread> m_pPortsProbe;
  std::unique_ptr<CAnalogToDigital> m_pA2D;  // made at post-loading
  std::unique_ptr<CHardwareContext> m_pHardwareContext;
  CStickyPtr<CScheduler> m_pSendingScheduler;  // made by the constructor
  int m_iHWVersion = 0;
  const SFuncStateEntry* m_pMainThreadStateEntry = nullptr;  // the main thread's first, for the diagnostics
  bool m_bPostLoaded = false;
};
