// The board's capture device: the generic behaviour plus this board's
// objects (hardware context, input-ports probe, sending scheduler) and the
// unit's identity (hardware identifier from the factory area, device id,
// product name, device model). The media pipeline, the peripherals and the
// link managers come with their own layers; until then every hardware
// operation is refused (and logged). Restart, shutdown and program restart
// go to the administrative control as on the board.
//
// Created and used on the main thread; the ports probe reports from the
// main scheduler's jobs.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/BoardPower.h"
#include "app/MixerControls.h"
#include "app/PortsProbe.h"
#include "core/Locks.h"
#include "core/Scheduler.h"
#include "core/PreciseTimer.h"
#include "core/TimeComponents.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "messaging/hub/MessagingProtocolManagement.h"  // ISendingContextProvider
#include "transport/NetworkInterfaces.h"               // INetworkAddressChangesListener

class CAnalogToDigital;
class CAccelerometerControlExtension;
class CMagnetometerControlExtension;
class CSafeStreamBuffer;
class CSerialPortSocketTrafficHandler;
class CStickyThread;
class IConnectionProtocolManagement;
class ISensorExtensionsFactory;
class ISocketTrafficHandler;
namespace BT {
class IAttServer;
class IRFCommServer;
class ISDPServer;
class IStack;
}  // namespace BT
class CMemoryRequirementsMap;
struct SBatteryStatusReport;
struct SBinaryPacketFields;
namespace plat {
class IRtcDevice;
}
class CAppAdminControl;
class CGpio;
class CLinuxSerialPort;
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

// What the board's objects share: its properties, its pins and the main
// scheduler.
class ICommonContext {
 public:
  virtual CHardwareContext* GetHardwareContext() = 0;
  virtual CGpio* GetGPIO() = 0;
  virtual IScheduler* GetScheduler() = 0;

 protected:
  ~ICommonContext() = default;
};

// Media of the external input streams, delivered by their receivers on the
// receivers' threads; the index is the media input stream.
class IMediaDataHandler {
 public:
  virtual void HandleVideoStreamAttributes(int iIndex, EMediaCodec eCodec, int iWidth, int iHeight,
                                           int iBitrate, int iFrameRate) = 0;
  virtual void HandleAudioStreamAttributes(int iIndex, EMediaCodec eCodec, int iSampleRate,
                                           int iChannels, int iSampleSize, int iBitrate) = 0;
  virtual void HandleMediaData(int iIndex, EMediaCodec eCodec, const unsigned char* pData,
                               unsigned int uSize) = 0;
  virtual void HandleMediaAvailability(int iIndex, bool bAvailable) = 0;

 protected:
  ~IMediaDataHandler() = default;
};

// Told each board object the device makes and frees, by the name its
// destructor stage gives it; tests record the order.
class IBoardObjectsTrace {
 public:
  virtual void Made(const char* szObject) = 0;
  virtual void Freed(const char* szObject) = 0;

 protected:
  ~IBoardObjectsTrace() = default;
};

class CRevarazCaptureDevice : public CCaptureDeviceBehaviorBase,
                              public ICommonContext,
                              public INetworkAddressChangesListener,
                              public ISendingContextProvider,
                              public IMediaDataHandler,
                              public IPortsProbeOwner {
 public:
  CRevarazCaptureDevice();
  // The trace (borrowed) is told every object made and freed.
  explicit CRevarazCaptureDevice(IBoardObjectsTrace* pTrace);
  ~CRevarazCaptureDevice() override;
  CRevarazCaptureDevice(const CRevarazCaptureDevice&) = delete;
  CRevarazCaptureDevice& operator=(const CRevarazCaptureDevice&) = delete;

  // ---- What the application gives it (borrowed; all outlive the device) ----
  void SetProgParams(const CProgParams* pParams) { m_pProgParams = pParams; }
  void SetAdminControl(CAppAdminControl* pControl) { m_pAdminControl.store(pControl); }
  void SetGPIO(CGpio* pGpio);
  void SetTextLog(CLimitedTextLogger* pLog) { m_pTextLog = pLog; }
  void SetDailyDebugLog(CDailyDebugLog* pLog) { m_pDailyDebugLog = pLog; }
  void SetSocketListener(CSocketTrafficListener* pListener) { m_pSocketListener = pListener; }
  void SetNetworkProvider(INetworkConnectionsProvider* pProvider) { m_pNetworkProvider = pProvider; }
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
  int GetPendingNotificationToggles() const { return m_iNotificationToggles; }
  CPortsProbeThread* GetPortsProbe() { return m_pPortsProbe; }

  // ---- Post-loading and the board's shared devices ----
  // After the parameters load: the analog-to-digital converter (every
  // platform but the second SoC's). The media, power and peripheral steps
  // come with their layers.
  void PerformPostLoadingOperations();
  // The converter, null before post-loading or on the second SoC.
  CAnalogToDigital* GetAnalogToDigital() { return m_pA2D; }
  // The board's common serial port "/dev/ttyS1" (under the unit root),
  // made on first need and opened at iBaudRate while closed; null when it
  // does not open. GPS, serial forwarding and PTZ share it (writers under
  // m_mxCameraSerial).
  CLinuxSerialPort* OpenCommonSerialPort(int iBaudRate);

  // ---- Power, ports, LEDs, battery and the wake alarm ----
  // The power and port jobs of a started unit: the probe's last values, the
  // wake-up triggers, a pending alarm kept, the 50 ms port poll, the two LED
  // jobs on the main scheduler and the battery reports on the sending one.
  void StartPowerAndPortsJobs();
  void StartPortsProbe();
  void PollInputPorts();
  bool CheckIfDeviceSwitchedOn();
  void CheckActionButton();
  void StartToggleUserNotificationPort(int iPulses);
  bool ApplyPowerONSleepPolicy(const std::wstring& wsValue);
  bool ApplyPowerONSleepPolicy();
  void ToggleProgrammingLEDIndication();
  void FlashBatteryLED();
  void FlashAppLED();
  void ClearPIRState();
  void ReadBatteryVoltage();
  bool FillBatteryStatusReport(SBatteryStatusReport& report);
  bool FillBatteryStatusReportWithInternalADC(SBatteryStatusReport& report);
  // The wake alarm of the RTC. ReadAlarmStatus copies the alarm time out
  // when ptc is given; the result is the read request's (0 or -errno).
  int ReadAlarmStatus(mu::STimeComponents* ptc);
  bool EnableAlarmClockVerifyFuture(const mu::STimeComponents* ptcTime, int iSeconds);
  bool DisableAlarmClock();
  bool TriggerRTCAlarmNow();
  void LookForExternalTrigger();
  // Starts the one-shot temperature measurement on the sending scheduler
  // (the media stream control's start does it); false when it runs already
  // or cannot be queued.
  bool StartTemperatureMeasurement();
  // One step of it: reads the two thermometer values (sysfs under the unit
  // root) into the histograms; true when the measurement ended, sending the
  // core temperature (hundredths of a degree) kept in the last value.
  bool CheckTemperature();
  int GetLastTemperatureValue() const { return m_iLastTemperatureValue; }
  // At termination: mode 1 arms the alarm at the wake-up time (at least 60 s
  // ahead), mode 2 disables it; the mode is then 0.
  void ApplyAlarmClockAtTermination();
  // At start-up: an enabled alarm becomes the wake-up time, mode 1.
  void KeepPendingAlarm();
  int GetAlarmClockMode() const { return m_iAlarmClockMode; }
  const mu::STimeComponents& GetAlarmTime() const { return m_tcAlarmTime; }
  bool GetActionButtonState() const { return m_bActionButtonState; }
  int GetBatteryLEDFlashTime() const { return m_iBatteryLEDFlashTime; }
  long long GetAppLEDFlashTime() const { return m_llAppLEDFlashTime; }
  bool IsPowerOnPolicyPending() const { return m_bPowerOnPolicyPending; }
  // The RTC (the device, or its model under the root), opened per use.
  using RtcOpener = std::unique_ptr<plat::IRtcDevice> (*)(int& iError);
  void SetRtcOpener(RtcOpener pfnOpen) { m_pfnOpenRtc = pfnOpen; }

  // ---- Mixer controls ----
  using EMixerElementID = board::EMixerElementID;
  int EnableMixerSwitch(EMixerElementID eKind, const char* szName, int iValue);
  int SetMixerVolume(EMixerElementID eKind, const char* szName, unsigned short usValue);
  // The stored audio control values onto the mixer (post-loading).
  void SetAllControlValues();
  // The codec model that stands in where "hw:0" has no mixer (and always
  // under a unit root other than "/"); made for the hardware version on
  // first use.
  plat::CCodecMixerModel& GetMixerModel();

  // ---- Codec memory ----
  // Sizes the codec memory for the unit as configured now (its input
  // streams, or its own capture as the configuration publishes it).
  void CalculateMemoryRequirements(CMemoryRequirementsMap& map);
  // The report of the diagnostics from the configuration's channel counts.
  int ReportMemoryRequirements(char* szBuffer, int iSize, bool bWithOneDecoder) const;

  // ---- Peripherals, GPS and serial forwarding ----
  // What the application gives (borrowed; all outlive the device): the
  // Bluetooth stack (none: no controller is looked for), the makers of the
  // motion sensors' extensions and the binary control channels that
  // RFCOMM channel 2 carries.
  void SetBluetoothStack(BT::IStack* pStack) { m_pBTStack = pStack; }
  void SetSensorExtensionsFactory(ISensorExtensionsFactory* pFactory) { m_pSensorsFactory = pFactory; }
  void SetBinaryControl(IConnectionProtocolManagement* pBinaryControl) { m_pBinaryControl = pBinaryControl; }
  // Start-up: Bluetooth, accelerometer, magnetometer, PIR, then motion
  // estimation, in that order.
  void LookForOtherPeripherals();
  // True when a controller was found.
  bool LookForBluetooth();
  bool LookForAccelerometer();
  bool LookForMagnetometer();
  // Versions 5, 6, 7, 8, 9 and 12: the PIR sensor and its 2-second check.
  bool LookForPIR();
  // Post-loading: with GPS and standalone GPS configured on a board with a
  // GPS receiver line, the common serial port at 9600 baud and the "Serial
  // GPS Processor" thread; false when it does not start (or runs already).
  bool StartSerialGPS();
  // With the serial GPS receiver in use: its pin and the status's GPS
  // flag; otherwise the modems' GPS.
  virtual void EnableGPS(bool bEnable);
  // The GPS thread's body; each chunk read is parsed on the sending
  // scheduler ("process NMEA buffer") while the thread waits.
  void GPSThreadMainFunc();
  // True when the GPS thread has ended (or never ran) within the time.
  bool WaitForGPSThreadEnd(unsigned long ulMilliseconds);
  // "forward serial port" on the sending scheduler at the stream's
  // estimated packet rate; false (warned) for a rate below 1.
  bool ScheduleSerialPortInputForwarding();
  // The serial port is readable (main thread): its bytes into the ring; a
  // full ring drops them (counted, logged) so the port does not stay
  // readable.
  void ReadAndForwardFromSerialPort();
  // Serial Port Out data for port 0; other ports are warned about.
  bool SendSerialPortData(int iPort, const void* pData, int iSize);
  // Termination steps, each safe to repeat: the forwarding handler off the
  // socket listener; the accelerometer's shutdown registers and end; the PIR
  // check off the main scheduler with the sensor cleared; the Bluetooth
  // servers, the events handler and the controller (szStage names the one
  // being ended).
  void RemoveSerialPortHandler();
  void TerminateAccelerometer();
  void StopPIRCheck();
  void DisconnectBluetooth(const char*& szStage);
  // Serial input bytes a full ring dropped so far.
  long long GetSerialInputDropped() const { return m_llSerialInputDropped.load(); }
  bool IsSerialGPS() const { return m_bSerialGPS; }
  bool HasPIR() const { return m_bHasPIR; }
  int GetHCIDevice() const { return m_iHCIDevice; }
  CAccelerometerControlExtension* GetAccelerometer() { return m_pAccelerometer; }
  CMagnetometerControlExtension* GetMagnetometer() { return m_pMagnetometer; }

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

  // ---- INetworkAddressChangesListener ----
  // Nothing to end on this board.
  void Disconnect() override {}
  void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                               ENetworkInterfaceType eType, int iPriority,
                               const char* szAddress) override;
  void HandleNetworkAddressLoss(INetworkConnectionsProvider* pProvider, const wchar_t* wszInterfaceName,
                                ENetworkInterfaceType eType, int iPriority,
                                const char* szAddress) override;

  // ---- IMediaDataHandler ----
  void HandleVideoStreamAttributes(int iIndex, EMediaCodec eCodec, int iWidth, int iHeight, int iBitrate,
                                   int iFrameRate) override;
  void HandleAudioStreamAttributes(int iIndex, EMediaCodec eCodec, int iSampleRate, int iChannels,
                                   int iSampleSize, int iBitrate) override;
  void HandleMediaData(int iIndex, EMediaCodec eCodec, const unsigned char* pData,
                       unsigned int uSize) override;
  void HandleMediaAvailability(int iIndex, bool bAvailable) override;

  // ---- ICommonContext ----
  IScheduler* GetScheduler() override;
  CHardwareContext* GetHardwareContext() override { return m_pHardwareContext; }
  CGpio* GetGPIO() override { return m_pGPIO; }

  // ---- ISendingContextProvider: index 0, the device's sending scheduler ----
  IScheduler* GetSendingScheduler(int& iIndex) override;

  // ---- IPortsProbeOwner ----
  int GetSpecialStateAsPortValue(int iState) override;
  int HandleInPortValue(int iPortIndex, int iValue) override;

 private:
  // The local recording switches of the action button; they belong to the
  // media stream control, and only log here.
  virtual void StartLocalVideoRecording();
  virtual void StopLocalVideoRecording();

  // Logs that the board has no such hardware here; false.
  bool Refuse(const char* szOperation, int iChannel = -1);
  // The logger of the identity messages: the text log, or none (standard error).
  ITextLogger* IdentityLog() const;
  // Jobs: each holds a device reference that its abort or its end releases.
  bool ScheduleOwnJob(IScheduler* pScheduler, long long llDelay, const char* szName,
                      PFN_SCHED_TIME_ARRIVED pfnTime);
  static void ReleaseJob(IScheduler* pScheduler, void* pContext, int iParam);
  static void PollInputPortsTime(IScheduler*, void* pContext, int, bool& bReschedule);
  static void TimeToToggleUserNotificationPort(IScheduler*, void* pContext, int, bool& bReschedule);
  static void TimeToRemindUserOfControlState(IScheduler*, void* pContext, int, bool& bReschedule);
  static void BatteryLEDFlashTime(IScheduler*, void* pContext, int, bool& bReschedule);
  static void AppLEDFlashTime(IScheduler*, void* pContext, int, bool& bReschedule);
  static void TimeToCheckTemperature(IScheduler*, void* pContext, int, bool& bReschedule);
  static void TimeToSendBatteryVoltage(IScheduler*, void* pContext, int, bool& bReschedule);
  board::MixerOpener MixerOpener();
  void SetPin(int iPin, int iValue);
  int ReadPin(int iPin);
  void Made(const char* szObject) {
    if (m_pTrace) m_pTrace->Made(szObject);
  }

  // ---- Peripherals, GPS and serial forwarding ----
  // The media stream control's; until it comes, motion estimation does not
  // start.
  virtual bool StartMotionEstimation();
  static void TimeToCheckPIR(IScheduler* pScheduler, void* pContext, int, bool& bReschedule);
  void TimeToProcessNMEA(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  void AbortProcessNMEA(IScheduler* pScheduler, void* pContext, int iParam);
  void TimeToForwardSerialPortInput(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  void AbortScheduledMethod(IScheduler* pScheduler, void* pContext, int iParam);
  // Stops the forwarding with the lock held.
  void StopSerialForwarding_Unprotected() REQUIRES(m_mxSerialForwarding);
  // The serial channel's status: baud rate, enabled, streaming.
  void ReadSerialChannel(int& iBaudRate, bool& bEnabled, bool& bStreaming) const;
  void SetSerialChannelStreaming(bool bStreaming);
  // Bytes of the full ring's input read off the port and dropped.
  void DropSerialInput(int iBytes);
  // The handler off the listener, detached and released.
  void ReleaseSerialPortHandler_Unprotected() REQUIRES(m_mxSerialForwarding);
  // The servers' and the events handler's references (destructor).
  void ReleaseBluetoothObjects();

  BT::IStack* m_pBTStack = nullptr;                      // app
  ISensorExtensionsFactory* m_pSensorsFactory = nullptr;  // app
  CScheduledTaskMethod<CRevarazCaptureDevice> m_tskProcessNMEA{
      this, &CRevarazCaptureDevice::TimeToProcessNMEA, &CRevarazCaptureDevice::AbortProcessNMEA};
  CScheduledTaskMethod<CRevarazCaptureDevice> m_tskForwardSerialPort{
      this, &CRevarazCaptureDevice::TimeToForwardSerialPortInput, &CRevarazCaptureDevice::AbortScheduledMethod};
  // The forwarding state: the ring, the handler and the channel's flags.
  CMutualExclusion m_mxSerialForwarding;
  CSafeStreamBuffer* m_pSerialPortBuffer GUARDED_BY(m_mxSerialForwarding) = nullptr;  // counted
  CSerialPortSocketTrafficHandler* m_pSerialPortHandler GUARDED_BY(m_mxSerialForwarding) = nullptr;  // counted
  std::atomic<long long> m_llSerialInputDropped{0};
  bool m_bSerialDropLogged = false;  // main thread: the drop under way was logged
  CWinEvent m_evGPSThreadEnded;       // signalled once the GPS thread has ended
  bool m_bAccelerometerTerminated = false;
  bool m_bBluetoothDisconnected = false;

  IBoardObjectsTrace* const m_pTrace;
  class CRecordsGuard;
  std::unique_ptr<CRecordsGuard> m_pRecordsGuard;

 protected:
  // The board's members, shared with the operations of the later layers.
  CMutualExclusion m_mxCodecEngine;  // handed to the media streams (later layers)
  CMutualExclusion m_mxCameraSerial;  // PTZ frames on the common serial port (later layers)
  CPreciseTimer m_tmSwitchOn;
  CPreciseTimer m_tmActionButton;

  // Null members belong to the layers that make them; each line names it.
  void* m_pSound = nullptr;                 // sound device: audio layer
  void* m_pVideoStream = nullptr;           // video pipeline: video layer
  void* m_pAudioStream = nullptr;           // audio input: audio layer
  void* m_pAudioOutStream = nullptr;        // audio output: audio layer
  CLinuxSerialPort* m_pCommonSerialPort = nullptr;  // owned, made on first need
  std::atomic<CAppAdminControl*> m_pAdminControl{nullptr};  // app
  CPortsProbeThread* m_pPortsProbe = nullptr;  // owned
  void* m_pMediaWriter = nullptr;           // media writer: recording layer
  CGpio* m_pGPIO = nullptr;                 // app
  CAnalogToDigital* m_pA2D = nullptr;       // owned, made at post-loading
  void* m_pBatteryStatusPacket = nullptr;   // battery reports: power and battery
  void* m_pTemperaturePacket = nullptr;     // temperature reports: power and battery
  INetworkConnectionsProvider* m_pNetworkProvider = nullptr;  // app
  void* m_pWifi = nullptr;                  // Wi-Fi maintenance: routing and links
  const CProgParams* m_pProgParams = nullptr;  // app
  void* m_pWirelessSensorConnection = nullptr;  // wireless sensor dongle: peripherals
  void* m_pWirelessSensorExtension = nullptr;   // its web extension: peripherals
  BT::IRFCommServer* m_pRFCommVRX = nullptr;      // counted: RFCOMM channel 1, messaging
  BT::IRFCommServer* m_pRFCommControl = nullptr;  // counted: RFCOMM channel 2, binary control
  BT::ISDPServer* m_pSDPServer = nullptr;         // counted
  CSocketTrafficListener* m_pSocketListener = nullptr;  // app
  ISocketTrafficHandler* m_pBTEventHandler = nullptr;  // counted, on the socket listener
  BT::IAttServer* m_pAttServer = nullptr;         // counted
  CLimitedTextLogger* m_pTextLog = nullptr;     // app
  CDailyDebugLog* m_pDailyDebugLog = nullptr;   // app
  void* m_pVPNParams = nullptr;             // VPN settings: routing and VPN
  CHardwareContext* m_pHardwareContext = nullptr;  // owned
  CAccelerometerControlExtension* m_pAccelerometer = nullptr;  // owned
  void* m_pOpenVPN = nullptr;               // VPN launcher: routing and VPN
  void* m_pECG = nullptr;                   // ECG front-end: peripherals
  CMagnetometerControlExtension* m_pMagnetometer = nullptr;    // owned
  void* m_pLocationCalculator = nullptr;    // motion estimation: media control
  CScheduler* m_pSendingScheduler = nullptr;  // counted
  IConnectionProtocolManagement* m_pBinaryControl = nullptr;  // app
  void* m_pCodecEngine = nullptr;           // codec engine: codec layer
  CStickyThread* m_pGPSThread = nullptr;   // counted: "Serial GPS Processor"
  void* m_pStorageManagement = nullptr;     // storage pages: recording layer
  void* m_pModemDiagnostics = nullptr;      // modem tool: modems
  board::ICodecSdk* m_pCodecSdk = nullptr;  // app; none on this build
  std::unique_ptr<IFactoryArea> m_pFactoryArea;

  int m_iTemperaturePacketNumber = 0;
  int m_iSerialForwardRuns = 0;
  int m_iBatteryLEDState = 1;
  int m_iAppLEDState = 0;
  int m_iBatteryLEDPin = -1;
  int m_iAppLEDPin = -1;
  int m_iAuxLEDPin = -1;
  int m_iHWVersion = 0;
  int m_iBatteryLEDFlashTime = 1000000;
  double m_dLastBatteryVoltage = 0;
  int m_iAlarmStatusResult = -1;
  int m_iHCIDevice = -1;
  int m_iNotificationToggles = 0;
  int m_iNotificationCount = 0;
  bool m_bAlarmEnabled = false;
  bool m_bUSBPeripheral = false;
  bool m_bPowerOnPolicyPending = false;
  bool m_bLightAdjust = false;
  bool m_bHasPIR = false;
  bool m_bSerialGPS = false;
  bool m_bActionButtonState = false;
  bool m_bInputStreamsMode = false;
  int m_iAlarmClockMode = 0;
  std::string m_szTunnelAddress;
  std::string m_szVPNStartAddress;
  std::string m_szHardwareID;
  std::wstring m_wszVPNInterface;
  std::vector<int> m_vAudioPacketCounters;
  std::vector<int> m_vVideoPacketCounters;
  mu::STimeComponents m_tcAlarmTime;
  std::wstring m_wsProbeHost = L"www.example.com";
  long long m_llAppLEDFlashTime = 500000;
  SBinaryPacketFields* m_pBatteryPacket = nullptr;  // owned, made on first report
  SBinaryPacketFields* m_pTemperatureBinaryPacket = nullptr;  // owned, made on first use
  // The histograms and start time of the measurement under way.
  struct STemperatureRun {
    board::CTemperatureHistogram m_Object;
    board::CTemperatureHistogram m_Ambient;
    CPreciseTimer m_tmStart;
  };
  std::unique_ptr<STemperatureRun> m_pTemperatureRun;  // while a measurement runs
  std::atomic<bool> m_bTemperatureRunning{false};
  int m_iLastTemperatureValue = 0;
  RtcOpener m_pfnOpenRtc = nullptr;
  std::unique_ptr<plat::CCodecMixerModel> m_pMixerModel;
  bool m_bMixerModelNoted = false;

 private:
  bool m_bIdentityUnsaved = false;
  bool m_bUSBHostSide = false;
  bool m_bUSBGadgetChannel = false;
  std::atomic<int> m_iRefused{0};
};
