// The board's capture device: the generic behaviour plus this board's
// objects (hardware context, input-ports probe, sending scheduler) and the
// unit's identity (hardware identifier from the factory area, device id,
// product name, device model). Each concern with state of its own is a part
// it owns and forwards to: media (BoardMedia.h), power (BoardPowerControl.h),
// peripherals (BoardPeripherals.h), diagnostics (BoardDiagnostics.h),
// modems (BoardModems.h), Bluetooth, routing and serial forwarding. Restart,
// shutdown and program restart go to the administrative control as on the
// board.
//
// Created and used on the main thread; the ports probe reports from the
// main scheduler's jobs. The device has no mutex of its own besides the
// behaviour's; each part's lock is described in its header.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/BoardBluetooth.h"
#include "app/BoardDiagnostics.h"
#include "app/BoardMedia.h"
#include "app/BoardModems.h"
#include "app/BoardObjectInterfaces.h"
#include "app/BoardPeripherals.h"
#include "app/BoardPowerControl.h"
#include "app/BoardRouting.h"
#include "app/InputStreamNumbering.h"
#include "app/MixerControls.h"
#include "app/NetworkLinks.h"
#include "app/PortsProbe.h"
#include "core/Locks.h"
#include "media/MediaWriter.h"
#include "core/Scheduler.h"
#include "core/PreciseTimer.h"
#include "core/TimeComponents.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "app/RecorderStorageSettings.h"
#include "app/SerialPortForwarding.h"
#include "media/MediaWriterInterfaces.h"
#include "app/DeviceAddressListener.h"
#include "app/DeviceCommonContext.h"
#include "app/DeviceMediaDataHandler.h"
#include "app/DeviceMediaWriterView.h"
#include "app/DevicePortsOwner.h"
#include "app/DeviceSendingContext.h"

class CAnalogToDigital;
class CMediaRecordersCollection;
class CStorageManagementWebExtension;
struct SFuncStateEntry;
class CRevarazAudioOutStream;
class CRevarazAudioStream;
class CRevarazSound;
class CVideoStream;
class CAccMagLocationCalculator;
class CECG;
class CMediaRecorderConfiguration;
struct SATModemRow;
class CUSBDevicesList;
class IModemManagersFactory;
class IWirelessSensorExtensionFactory;
enum EModemDeviceType : int;
class IModemManagementBase;
class IConnectionProtocolManagement;
class CMemoryRequirementsMap;
class CAppAdminControl;
class CGpio;
class CHardwareContext;
class CLimitedTextLogger;
class CDailyDebugLog;
class CSocketTrafficListener;
class CScheduler;
class CRevarazAppParamsStorage;
class IFactoryArea;
struct CProgParams;
namespace board {
class ICodecSdk;
}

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
  void SetProgParams(const CProgParams* pParams) { m_pProgParams = pParams; }
  void SetAdminControl(CAppAdminControl* pControl) { m_pAdminControl.store(pControl); }
  void SetGPIO(CGpio* pGpio);
  void SetTextLog(CLimitedTextLogger* pLog) { m_pTextLog = pLog; }
  void SetDailyDebugLog(CDailyDebugLog* pLog) { m_pDailyDebugLog = pLog; }
  void SetSocketListener(CSocketTrafficListener* pListener) { m_pSocketListener = pListener; }
  // The behaviour's own provider: port forwarding, the input-stream
  // receivers and the board's objects all read the one pointer.
  void SetNetworkProvider(INetworkConnectionsProvider* pProvider) { SetNetworkConnectionsProvider(pProvider); }
  INetworkConnectionsProvider* GetNetworkProvider() const EXCLUDES(m_mtxState) {
    CMutexProtection lock(m_mtxState);
    return m_pNetworkProvider;
  }
  // The behaviour's sink for the media of input streams.
  IMediaDataHandler* GetMediaDataHandler() const EXCLUDES(m_mtxState) {
    CMutexProtection lock(m_mtxState);
    return m_pMediaDataHandler;
  }
  IDeviceMediaServices* GetMediaServices() const EXCLUDES(m_mtxState) {
    CMutexProtection lock(m_mtxState);
    return m_pMediaServices;
  }
  // The media writer's link to the hub, made at post-loading (null before).
  IMediaWriterHub* GetMediaWriterHubLink() { return m_pMedia->m_pMediaWriterHubLink.Get(); }
  // The codec SDK of the board; without one InitSDKFeatures only logs.
  void SetCodecSdk(board::ICodecSdk* pSdk) { m_pCodecSdk = pSdk; }
  // The host the factory defaults give the reference connection.
  void SetProbeHost(const std::wstring& wsHost) { m_wsProbeHost = wsHost; }
  // Where the hardware identifier is read; without one, the unit's own
  // factory area (the flash, or its stand-in under the root).
  void SetFactoryArea(std::unique_ptr<IFactoryArea> pArea);
  // Ties the configuration, status, rules and geofences to the parameters
  // storage, which then reads and writes them inside ChangeRecords.
  void TieParamsStorage(CRevarazAppParamsStorage& storage);

  // USB role flags from the application (USB ID at most 0; USB ID not 0).
  void SetUSBFlags(bool bHostSide, bool bGadgetChannel) {
    m_bUSBHostSide = bHostSide;
    m_bUSBGadgetChannel = bGadgetChannel;
    m_bUSBPeripheral = !bHostSide;
  }
  bool IsUSBHostSide() const { return m_bUSBHostSide; }
  bool HasUSBGadgetChannel() const { return m_bUSBGadgetChannel; }

  // The count of refused hardware operations so far.
  int RefusedOperations() const { return m_iRefused.load(); }

  // ---- Identity ----
  void SetDefaultDeviceID();
  void SetDefaultProductName();
  // Reads the hardware identifier into wsID, m_szHardwareID and the
  // configuration; gives an empty SMS command code a fresh one and saves it
  // through the saveable, or keeps that for TakeUnsavedIdentity while none
  // is set.
  bool GetFlashFactoryID(std::wstring& wsID);
  // True once after a code was given with no saveable set.
  bool TakeUnsavedIdentity() {
    const bool b = m_bIdentityUnsaved;
    m_bIdentityUnsaved = false;
    return b;
  }
  void InitSDKFeatures();
  void InitDeviceOperationMode(EDeviceOperationMode& eMode);
  const std::string& GetHardwareIDText() const { return m_szHardwareID; }
  int GetHWVersion() const { return m_iHWVersion; }
  CPortsProbeThread* GetPortsProbe() { return m_pPortsProbe.get(); }

  // ---- Start-up, post-loading and termination ----
  // After the parameters load: alarm, ports, operation mode, codec engine,
  // sound device, converter, media writer, video and audio streams and
  // their threads, serial GPS, LEDs, ECG, modems' mode, the periodic jobs,
  // control values, Ethernet and the storage pages; every step logs and
  // goes on when it fails.
  void PerformPostLoadingOperations();
  // The USB devices: modems (or the log line that none is needed), the
  // wireless-sensor dongle and the Wi-Fi maintenance.
  void StartHWCommunications();
  // Asks the video, audio and audio-out threads to end and ends the media
  // writer's (which waits a bounded time for each).
  void TerminateMedia();
  // Media and Wi-Fi stopped before the software is written; the Wi-Fi
  // maintenance's termination result, 0 without one.
  int PrepareForProgramming();
  // The local recording control (borrowed; it outlives the device): the
  // storage pages read the recordings root from it.
  void SetRecordingControl(CMediaRecordersCollection* pControl);
  // The recorders' storage settings the media writer's link gives its
  // storage preparation; null without a recording control.
  IRecordingStorageConfiguration* GetRecorderStorageSettings() { return m_pRecorderStorage.get(); }
  CStorageManagementWebExtension* GetStorageManagement() { return m_pStorageManagement.get(); }
  // The media writer hub to bind at post-loading instead of the messaging
  // hub's own link (borrowed; it must outlive Terminate). For tests.
  void SetMediaWriterHub(IMediaWriterHub* pHub) { m_pMedia->m_pMediaWriterHubOverride = pHub; }
  CBoardMedia& Media() { return *m_pMedia; }
  CMediaWriter* GetMediaWriter() { return m_pMedia->m_pMediaWriter.get(); }
  CVideoStream* GetVideoStream();
  CRevarazAudioStream* GetAudioStream();
  CRevarazAudioOutStream* GetAudioOutStream() { return m_pMedia->m_pAudioOutStream.get(); }
  CRevarazSound* GetSound() { return m_pMedia->m_pSound.get(); }
  CCodecEngine* GetCodecEngine() { return m_pMedia->m_pCodecEngine.get(); }
  bool IsLightAdjustEnabled() const { return m_pMedia->m_bLightAdjust.load(); }
  bool IsInputStreamsMode() const { return m_pMedia->m_bInputStreamsMode.load(); }
  // The converter, null before post-loading or on the second SoC.
  CAnalogToDigital* GetAnalogToDigital() { return m_pA2D.get(); }

  // ---- Power, ports, LEDs, battery and the wake alarm ----
  CBoardPowerControl& Power() { return *m_pPower; }
  void ToggleProgrammingLEDIndication() { m_pPower->ToggleProgrammingLEDIndication(); }

  // ---- Media stream control ----
  bool StartStreamingTemperature(int iChannel) override;
  bool StopStreamingTemperature(int iChannel) override;
  bool RestartStreamingTemperature(int iChannel) override;
  bool StartStreamingECG(int iChannel) override;
  bool StopStreamingECG(int iChannel) override;
  bool RestartStreamingECG(int iChannel) override;
  bool ApplyVMDChannelParams(int iChannel) override;
  bool SetMaxPacketDataSize(int iBytes) override;
  // Queues "start local recording" on the main scheduler; non-zero when queued.
  int ScheduleStartLocalRecording();
  void IndicateLocalRecordingStateToOutputPort(bool bOn);
  virtual bool StartMotionEstimation();
  CAccMagLocationCalculator* GetLocationCalculator() { return m_pLocationCalculator.get(); }
  CECG* GetECG() { return m_pECG.get(); }

  // ---- Codec memory ----
  // Sizes the codec memory for the unit as configured now (its input
  // streams, or its own capture as the configuration publishes it).
  void CalculateMemoryRequirements(CMemoryRequirementsMap& map);
  // The report of the diagnostics from the configuration's channel counts.
  int ReportMemoryRequirements(char* szBuffer, int iSize, bool bWithOneDecoder) const;

  // ---- Modems and the USB device list ----
  CBoardModems& Modems() { return *m_pBoardModems; }
  // What the application hands over (borrowed; all outlive the device).
  void SetModemManagersFactory(IModemManagersFactory* pFactory) { m_pBoardModems->SetManagersFactory(pFactory); }
  void SetWirelessSensorFactory(IWirelessSensorExtensionFactory* pFactory) {
    m_pBoardModems->SetWirelessSensorFactory(pFactory);
  }
  void SetLocalRecorderConfig(const CMediaRecorderConfiguration* pConfig) { m_pBoardModems->SetLocalRecorderConfig(pConfig); }
  // The modem threads end once the device terminates; this waits for that
  // (negative: without limit). True when none runs.
  bool WaitForModemThreadsToEnd(int iMilliseconds);
  int GetModemThreadsRunning() const;
  // The threads' bodies; the argument is the thread's delegate.
  void ModemCommandsThreadMainFunc(void* pDelegate);
  void QMIModemThreadMainFunc(void* pDelegate);
  // Modems are found only at start-up: the unit is reset to find them again.
  void ScheduleModemRediscovery() override;
  // No action on this board.
  bool RestartCellular() { return false; }
  // ---- Routing, NAT and VPN ----
  CBoardRouting& Routing() { return *m_pRouting; }
  using OpenVPNFactory = CBoardRouting::OpenVPNFactory;
  // Start of the hardware communications: Wi-Fi maintenance when enabled;
  // the result of its Start (false when Wi-Fi is disabled).
  bool StartWifiMaintenanceThread();
  bool RestartConnectionMethods();
  // ---- Peripherals, GPS and serial forwarding ----
  // What the application gives (borrowed; all outlive the device): the
  // Bluetooth stack (none: no controller is looked for) and the binary
  // control channels that RFCOMM channel 2 carries.
  void SetBluetoothStack(BT::IStack* pStack) { m_pBluetooth->SetStack(pStack); }
  void SetBinaryControl(IConnectionProtocolManagement* pBinaryControl) { m_pBinaryControl = pBinaryControl; }
  CBoardPeripherals& Peripherals() { return *m_pPeripherals; }
  void SetSensorExtensionsFactory(ISensorExtensionsFactory* pFactory) {
    m_pPeripherals->SetSensorExtensionsFactory(pFactory);
  }
  // With the serial GPS receiver in use: its pin and the status's GPS
  // flag; otherwise the modems' GPS.
  virtual void EnableGPS(bool bEnable);
  // Serial input bytes a full ring dropped so far.
  long long GetSerialInputDropped() const { return m_pSerialForwarding->GetDropped(); }
  int GetHCIDevice() const { return m_pBluetooth->GetHCIDevice(); }

  // ---- Diagnostics and reports ----
  static constexpr int DIAGNOSTIC_TYPE_LAST = CBoardDiagnostics::DIAGNOSTIC_TYPE_LAST;
  CBoardDiagnostics& Diagnostics() { return *m_pDiagnostics; }
  int GetDiagnosticInformation(int iIndex, CMemBlockPtr& block, int iMaxSize) override;
  void DisplayModemStatus(const char* szText) override;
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
  void HandleVideoChannelDestinationChange(int iChannel, EMediaStreamDestination eDestination,
                                           bool bActive) override;
  bool RefreshVideoEncoder(int iChannel, EMediaStreamDestination eDestination) override;
  long long GetLocalPacketsQueueDelayTime() override;
  long long GetRemotePacketsQueueDelayTime() override;
  long long GetLocalPacketsTotalDroppedSize() override;
  long long GetRemotePacketsTotalDroppedSize() override;
  int GetVideoFramesCycleLength() override;
  bool SetPortValue(int iPort, int iValue) override;
  bool ApplyVideoChannelParams(int iChannel, EMediaStreamDestination eDestination,
                               unsigned int uChangeMask) override;
  bool ApplyAudioChannelParams(int iChannel, unsigned int uChangeMask) override;
  bool ApplyAudioOutChannelParams(int iChannel, unsigned int uChangeMask) override;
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
  int HandleTextMessage(const SCaptureDeviceCommand& command) override;
  bool SleepUntil(const mu::STimeComponents& tcWakeup) override;
  bool SleepIndefinitely() override;
  bool SendImageSMS(int iChannel) override;
  bool SendBufferToCameraEngine(const unsigned char* pData, int iLength) override;

  // ---- What its faces forward to (the receivers, the writer, the probe and the routing hooks) ----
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
  CGpio* GetGPIO() { return m_pGPIO; }
  // Index 0, the device's sending scheduler.
  IScheduler* GetSendingScheduler(int& iIndex);
  int GetSpecialStateAsPortValue(int iState);

 private:
  // Local recording on the unit itself: commands the device sends itself
  // through the hub, and the recording indication pins.
  virtual void StartLocalVideoRecording();
  virtual void StopLocalVideoRecording();

  // Media stream control's own steps.
  // Step 4 of an audio parameters change: the sound device's parameters,
  // the input restarted on iChannel, the output's decoder told; "re-enable
  // sound" in one second when the device did not take them.
  void ApplySoundParameters(int iChannel);
  // Sets the audio channel's streaming flag under the behaviour lock (a
  // start needs the channel enabled); false out of range. bChanged when the
  // flag changed, bMicrophone when the microphone feeds the channel.
  bool SwitchAudioChannelStreaming(int iIndex, bool bOn, bool& bChanged, bool& bMicrophone);
  // "start video for motion detection" when a channel detects motion.
  void ScheduleMotionDetectionStart();
  // Post-loading: the storage pages on the hub's link, registered as the
  // web interface "Storage-Management" for administrators.
  void RegisterStorageManagement();
  static void TimeToStartLocalVideoRecording(IScheduler*, void* pContext, int, bool& bReschedule);
  static void TimeToStartVideoStreaming(IScheduler*, void* pContext, int, bool& bReschedule);
  static void TimeToEnableSound(IScheduler*, void* pContext, int, bool& bReschedule);

 protected:
  // What the receiver of input stream iIndex asks for; the behaviour's
  // receivers answer. Virtual so that tests can stand in for a receiver.
  virtual bool GetInputStreamRequestedComponents(int iIndex, bool& bVideo, bool& bAudio) const {
    return GetMediaInputStreamRequestedComponents(iIndex, bVideo, bAudio);
  }

 private:
  // ---- Routing, NAT and VPN ----
  // The routing part's settings, copied under the behaviour lock.
  CBoardRouting::SSettings ReadRoutingSettings() const EXCLUDES(m_mtxState);

  // Logs that the board has no such hardware here; false.
  bool Refuse(const char* szOperation, int iChannel = -1);
  // The logger of the identity messages: the text log, or none (standard error).
  ITextLogger* IdentityLog() const;
  // Jobs: each holds a device reference that its abort or its end releases.
  bool ScheduleOwnJob(IScheduler* pScheduler, long long llDelay, const char* szName,
                      PFN_SCHED_TIME_ARRIVED pfnTime);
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
  // The factories, the threads' gate, the diagnostics capture and the dongle.
  const std::unique_ptr<CBoardModems> m_pBoardModems{new CBoardModems(*this)};
  // The Bluetooth controller's stack, servers and events handler.
  const std::unique_ptr<CBoardBluetooth> m_pBluetooth{new CBoardBluetooth()};
  // The forwarding's ring, handler and counts, with their lock.
  const std::unique_ptr<CSerialPortForwarding> m_pSerialForwarding{new CSerialPortForwarding()};

  IBoardObjectsTrace* const m_pTrace;
  // The streams, sound, codec engine, media writer and their lock.
  const std::unique_ptr<CBoardMedia> m_pMedia;
  // Switch, buttons, LEDs, battery, the wake alarm and the temperature.
  const std::unique_ptr<CBoardPowerControl> m_pPower;
  // The diagnostic texts and reports.
  const std::unique_ptr<CBoardDiagnostics> m_pDiagnostics;
  // The motion sensors, PIR, serial GPS and the common serial line.
  const std::unique_ptr<CBoardPeripherals> m_pPeripherals;
  // Routing, NAT, VPN and Wi-Fi maintenance, with their lock.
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

 protected:
  // Null members belong to the layers that make them; each line names it.
  std::atomic<CAppAdminControl*> m_pAdminControl{nullptr};  // app
  std::unique_ptr<CPortsProbeThread> m_pPortsProbe;
  CGpio* m_pGPIO = nullptr;                 // app
  std::unique_ptr<CAnalogToDigital> m_pA2D;  // made at post-loading
  const CProgParams* m_pProgParams = nullptr;  // app
  CSocketTrafficListener* m_pSocketListener = nullptr;  // app
  CLimitedTextLogger* m_pTextLog = nullptr;     // app
  CDailyDebugLog* m_pDailyDebugLog = nullptr;   // app
  std::unique_ptr<CHardwareContext> m_pHardwareContext;
  std::unique_ptr<CECG> m_pECG;  // made at post-loading
  std::unique_ptr<CAccMagLocationCalculator> m_pLocationCalculator;  // made by StartMotionEstimation
  CStickyPtr<CScheduler> m_pSendingScheduler;  // made by the constructor
  IConnectionProtocolManagement* m_pBinaryControl = nullptr;  // app
  std::unique_ptr<CStorageManagementWebExtension> m_pStorageManagement;  // made by the constructor
  CMediaRecordersCollection* m_pRecordingControl = nullptr;  // app; the storage pages' recordings root
  std::unique_ptr<CRecorderStorageSettings> m_pRecorderStorage;  // over m_pRecordingControl
  board::ICodecSdk* m_pCodecSdk = nullptr;  // app; none on this build
  std::unique_ptr<IFactoryArea> m_pFactoryArea;

  int m_iHWVersion = 0;
  bool m_bUSBPeripheral = false;
  std::string m_szHardwareID;
  // The main thread's first function-state entry, for the diagnostics.
  const SFuncStateEntry* m_pMainThreadStateEntry = nullptr;
  std::atomic<bool> m_bECGStopped{true};
  bool m_bPostLoaded = false;
  std::wstring m_wsProbeHost = L"www.example.com";

 private:
  bool m_bIdentityUnsaved = false;
  bool m_bUSBHostSide = false;
  bool m_bUSBGadgetChannel = false;
  std::atomic<int> m_iRefused{0};
};
