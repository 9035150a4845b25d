// The capture-device behaviour: the hardware-independent half of the field
// unit as a messaging peer. It owns the unit's five records (configuration,
// status, rules, status extension, geofences), reports status and events
// through the hub, carries out device commands, and holds the companion
// objects of its themes (modems, SMS, PTZ engines, port forwarding, web
// command contexts, media output streams). The messaging hub sees it as its
// local ICaptureDeviceHandler. It is abstract: every hardware operation is
// pure and comes from the board's capture device, its only subclass, which
// the application creates once as a counted object (AddRef and Release).
//
// Operations are grouped by theme in files of their own:
//   BehaviourObject.cpp       construction, collaborators, record access
//   BehaviourPrepare.cpp      PrepareDevice and its steps
//   BehaviourStatus.cpp       status updates, events, time alive, texts
//   BehaviourTasks.cpp        periodic jobs, termination, sleep and wake
//   BehaviourCommands.cpp     device commands
//   BehaviourStreamParams.cpp stream parameter changes
//   BehaviourPorts.cpp        input and output ports
//   BehaviourGPS.cpp          GPS, location and geofences (NMEAReader.* reads the buffers)
//   BehaviourSMS.cpp          SMS commands, queue, warnings
//   BehaviourPtz.cpp          PTZ cameras (CameraEngines.* hold the engines)
//   BehaviourModems.cpp       modems and connection reports (ModemsSet.*)
//   BehaviourSensors.cpp      temperatures, battery, storage, motion, signal
//   BehaviourRates.cpp        rate adaptation and encoder parameter updates
//   BehaviourStreams.cpp      media input and output streams
//   PortForwardingAgents.*    port-forwarding agents
//   WebCommandContexts.*      web command contexts, the recordings extension
//   BehaviourPending.cpp      first form of the SMS file send
//
// Threads and locks. The behaviour has no thread of its own: it runs on the
// main loop and its scheduler, the hub's input threads, the sending thread,
// and the board's, modem and GPS threads. The records and the state those
// threads share are guarded by the one behaviour lock (m_mtxState); what
// hands them out gives a copy, or runs a callback under the lock. Nothing
// calls the hub, the board, a scheduler or a companion with that lock held
// (the hub calls back into the behaviour). Counters read and added to
// without the lock are atomics. Companion objects have their own locks.
//
// The hub's handler interface reads the records the same way (copies,
// ReadRecords / ChangeRecords) and finds the device by GetDeviceID, which
// reads no record.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/MemBlock.h"
#include "core/MultipleLoggers.h"  // IXMLLogger
#include "core/PreciseTimer.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "core/ThreadSafety.h"
#include "core/TimeComponents.h"
#include "core/TransportInterfaces.h"  // INetworkConnectionsProvider
#include "core/WebInterfaces.h"
#include "device/behaviour/BehaviourTypes.h"
#include "device/behaviour/CameraEngines.h"
#include "device/behaviour/MediaStreamServices.h"
#include "device/behaviour/SMSMessageQueue.h"
#include "device/behaviour/SensorInterfaces.h"
#include "messaging/connection/ConnectionsSet.h"  // IActiveConnectionsCountProbe
#include "messaging/connection/packets/BinaryPacket.h"
#include "messaging/connection/packets/MediaPacket.h"
#include "messaging/connection/packets/RTMediaFeedbackReport.h"
#include "messaging/hub/CaptureDeviceHandlers.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/ConnectionParameters.h"
#include "records/GeoFences.h"
#include "records/LocationPacket.h"
#include "records/MonitorMessage.h"
#include "records/SharedEnumerations.h"

class CMessagingProtocolManagement;
class CMediaOutputStreamConnections;
class CModemsSet;
class IModem;
class CWebContextUploadAgents;
class CLocalRecordingsWebExtension;
class CTCPAgentsCollection;
class CUDPAgentsCollection;
class CSMSFilePublisher;


using CMediaStreamReceiverPtr = std::shared_ptr<IMediaStreamReceiver>;

// The five records of the unit, guarded together by the behaviour lock.
using SBehaviourRecords = SCaptureDeviceRecords;

// True when the logger is set and records messages of that severity.
bool IsInterestingMessage(IBaseLogger* pLogger, IBaseLogger::Severity eSeverity);

class CCaptureDeviceBehaviorBase : public ICaptureDeviceHandler,
                                   public ICameraEngineBufferSender,
                                   public IActiveConnectionsCountProbe {
 public:
  // Bits of UpdateDeviceStatusFlag.
  enum EStatusUpdateFlag : unsigned long {
    SUF_DISTRIBUTE_STATUS = 0x1,
    SUF_SAVE_SETTINGS = 0x2,
    SUF_DISTRIBUTE_RULES = 0x4,
    SUF_REFRESH_RECORDERS = 0x8,
    SUF_DISTRIBUTE_GEOFENCES = 0x10,
    SUF_SAVE = 0x20,
  };

  // What the media feedback of a session says (and the board's frame-rate
  // status: 3 too high, 0 or 1 rates may grow).
  enum EMediaFeedbackReportStatus : int {
    MFRS_NO_FEEDBACK = 0,
    MFRS_GOOD = 1,
    MFRS_LOSSES_ABOVE_1_64 = 2,
    MFRS_LOSSES_ABOVE_1_16 = 3,
  };

  // The largest packet payload the unit takes from a monitor's command.
  static constexpr int MIN_MAX_PACKET_DATA_SIZE = 300;
  static constexpr int MAX_MAX_PACKET_DATA_SIZE = 1000;
  // The software version the unit announces in its configuration.
  static constexpr const wchar_t* SOFTWARE_VERSION_TEXT = L"6.5.0.1";

  // Per configured video channel: an encoder parameters update is pending,
  // per destination (0 Broadcast, 1 Recording).
  struct SMediaStreamDestVars {
    bool m_bUpdatePending = false;
    // Rate adaptation lowered this set in the current run: the run's
    // restore step leaves it alone.
    bool m_bReducedThisRun = false;
  };
  struct SVideoChannelVariables {
    SMediaStreamDestVars m_aDestinations[2];
  };
  // Per configured PTZ engine: 0, or the seconds (plus one) since the last
  // action on that camera.
  struct SPtzEngineVariables {
    int m_iIdleCounter = 0;
  };
  // One queued outgoing SMS.
  using SSMSMessageQueueEntry = ::SSMSMessageQueueEntry;

  CCaptureDeviceBehaviorBase();
  virtual ~CCaptureDeviceBehaviorBase();
  CCaptureDeviceBehaviorBase(const CCaptureDeviceBehaviorBase&) = delete;
  CCaptureDeviceBehaviorBase& operator=(const CCaptureDeviceBehaviorBase&) = delete;

  // ==== The virtual slots, in table order ====

  int AddRef() override = 0;
  int Release() override = 0;
  // The configuration's device ID, without the lock.
  int GetDeviceID() const override { return m_iDeviceID.load(); }
  // Callbacks run under the behaviour lock (the callback must not call out
  // of the behaviour); the interface's copies go through ReadRecords.
  void ReadRecords(const std::function<void(const SBehaviourRecords&)>& fnRead) const override;
  void ChangeRecords(const std::function<void(SBehaviourRecords&)>& fnChange) override;
  int HandleCommand(INetworkCommandContext* pContext,
                    const SCaptureDeviceCommand& command) override;
  void HandleLocalRecorderStatusChange(bool bRecording) override;
  void HandleMediaPacket(const SMediaPacket& media) override = 0;
  void HandleStreamDestinationModified(ESourceChannelType eType, int iChannel,
                                       EMediaStreamDestination eDestination,
                                       bool bActive) override;
  void HandlePacketSendFailure() override;
  void HandleStorageFunctionalState(EStorageFunctionalState eState) override;
  void HandleBinaryPacket(SBinaryPacketFields& packet) override;
  void HandleActiveConnectionsCount(int iCount) override;
  // Ends all activity; the board overrides it and calls this one.
  virtual void Terminate();
  // The first step of Terminate alone: the termination event, on which the
  // modem and GPS threads end.
  void SignalTermination();
  virtual void SetDefaultSoftwareConfiguration() = 0;
  virtual void SetConstantAndHardwareConfiguration() = 0;
  // The board's streams; false when the board refused.
  virtual bool StartStreamingVideo(int iChannel) = 0;
  virtual bool StopStreamingVideo(int iChannel) = 0;
  virtual bool RestartStreamingVideo(int iChannel) = 0;
  virtual bool StartStreamingAudio(int iChannel) = 0;
  virtual bool StopStreamingAudio(int iChannel) = 0;
  virtual bool RestartStreamingAudio(int iChannel) = 0;
  virtual bool StartStreamingAudioOut(int iChannel) = 0;
  virtual bool StopStreamingAudioOut(int iChannel) = 0;
  virtual bool RestartStreamingAudioOut(int iChannel) = 0;
  virtual bool StartStreamingFromSerialPort(int iChannel) = 0;
  virtual bool StopStreamingFromSerialPort(int iChannel) = 0;
  virtual bool StartStreamingMultipleVideoChannels(const std::vector<int>& vChannels) = 0;
  virtual bool StartStreamingMultipleAudioChannels(const std::vector<int>& vChannels) = 0;
  virtual void HandleVideoChannelDestinationChange(int iChannel,
                                                   EMediaStreamDestination eDestination,
                                                   bool bActive) = 0;
  virtual bool RefreshVideoEncoder(int iChannel, EMediaStreamDestination eDestination) = 0;
  // Microseconds.
  virtual long long GetLocalPacketsQueueDelayTime() = 0;
  virtual long long GetRemotePacketsQueueDelayTime() = 0;
  // Bytes dropped since the previous call (reading resets them).
  virtual long long GetLocalPacketsTotalDroppedSize() = 0;
  virtual long long GetRemotePacketsTotalDroppedSize() = 0;
  virtual int GetVideoFramesCycleLength() = 0;
  // The generic behaviour has no ECG or temperature streams: false.
  virtual bool StartStreamingECG(int iChannel);
  virtual bool StopStreamingECG(int iChannel);
  virtual bool RestartStreamingECG(int iChannel);
  virtual bool StartStreamingTemperature(int iChannel);
  virtual bool StopStreamingTemperature(int iChannel);
  virtual bool RestartStreamingTemperature(int iChannel);
  // Drives an output port; false when the board refused.
  virtual bool SetPortValue(int iPort, int iValue) = 0;
  // Change masks of the stream parameter changes.
  virtual bool ApplyVideoChannelParams(int iChannel, EMediaStreamDestination eDestination,
                                       unsigned int uChangeMask) = 0;
  virtual bool ApplyAudioChannelParams(int iChannel, unsigned int uChangeMask) = 0;
  virtual bool ApplyAudioOutChannelParams(int iChannel, unsigned int uChangeMask) = 0;
  virtual bool ApplyVMDChannelParams(int iChannel) = 0;
  virtual bool ApplySerialPortParams(int iChannel, unsigned int uChangeMask) = 0;
  virtual bool SetAudioControlValue(int iChannel, int iControl, const std::wstring& wsValue) = 0;
  virtual bool SetAudioOutControlValue(int iChannel, int iControl,
                                       const std::wstring& wsValue) = 0;
  virtual bool SetVideoControlValue(int iChannel, int iControl, const std::wstring& wsValue) = 0;
  virtual bool SetGeneralControlValue(int iControl, const std::wstring& wsValue) = 0;
  virtual bool SetVideoEncoderControlValue(int iChannel, EMediaStreamDestination eDestination,
                                           int iControl, const std::wstring& wsValue) = 0;
  // 300..1000 bytes, not the current value; the board may extend it.
  virtual bool SetMaxPacketDataSize(int iSize);
  virtual EMediaFeedbackReportStatus GetFrameRateStatus() = 0;
  // Through the application's administrative control (exit codes 2 and 3).
  virtual bool RestartSystem(const char* szReason) = 0;
  virtual bool Shutdown(const char* szReason) = 0;
  virtual bool RestartController() = 0;
  // Bytes written into the block, at most iMaxSize.
  virtual int GetDiagnosticInformation(int iChannel, CMemBlockPtr& block, int iMaxSize) = 0;
  virtual int HandleTextMessage(const SCaptureDeviceCommand& command) = 0;
  virtual bool SleepUntil(const mu::STimeComponents& tcWakeup) = 0;
  virtual bool SleepIndefinitely() = 0;
  virtual int RequestAccessPermission(int iSourceDeviceID, const std::wstring& wsName);
  virtual int CallRequest(const std::wstring& wsName, bool bEnable,
                          const std::wstring& wsMonitorsChain, int iSourceDeviceID);
  virtual bool SendImageSMS(int iChannel) = 0;
  virtual void UpdateRatesChanged();
  virtual void DisplayModemStatus(const char* szText);
  virtual void ScheduleModemRediscovery();

  // ==== Behaviour object (BehaviourObject.cpp, BehaviourPrepare.cpp) ====

  // Nothing for the hub already set; else references the new one and
  // releases the old one.
  void SetMessagingProtocol(CMessagingProtocolManagement* pHub);
  // A referenced copy of the hub (empty when none).
  CStickyPtr<CMessagingProtocolManagement> GetMessagingProtocol() const;
  void SetLogger(IXMLLogger* pLogger);
  CStickyPtr<IXMLLogger> GetLogger() const;
  // Not referenced: the application's parameters storage outlives the unit.
  void SetSaveable(ISaveable* pSaveable);
  // Not referenced either; SMS commands change them, under the behaviour lock.
  void SetConnectionParams(SApplicationConnectionParams* pParams);
  // Runs fn under the behaviour lock that guards the connection parameters,
  // for a modem manager that rewrites or reads them on its own thread; fn
  // must not call back into the behaviour.
  void RunWithConnectionParamsLocked(const std::function<void()>& fn) EXCLUDES(m_mtxState);
  void SetNetworkConnectionsProvider(INetworkConnectionsProvider* pProvider);
  void SetMediaDataHandler(IMediaDataHandler* pHandler);
  // Receivers, output streams and file replies; not referenced (the
  // application's services outlive the unit).
  void SetMediaServices(IDeviceMediaServices* pServices);
  IDeviceMediaServices* GetMediaServices();
  void SetGPSObserver(IGPSObserver* pObserver);
  // The observer for a modem manager's own positions (null: none).
  IGPSObserver* GetGPSObserver() const EXCLUDES(m_mtxState) {
    CMutexProtection lock(m_mtxState);
    return m_pGPSObserver;
  }
  void SetLocationEstimationActive(bool bActive) { m_bLocationEstimationActive.store(bActive); }
  bool IsLocationEstimationActive() const { return m_bLocationEstimationActive.load(); }
  void SetPortValueByName(ISetPortValueByName* pSetter);

  // (Re)builds status, rules and runtime state from the configuration; the
  // hub must be set. NotifyPortWakeup's result, else 0.
  int PrepareDevice();
  void PrepareInputPorts();
  void PrepareOutputPorts();
  void PrepareVideoChannels();
  void PrepareVideoChannelControls();
  void PrepareVideoEncoderControls();
  void PrepareAudioChannels();
  void PrepareAudioChannels(int iCount, int iSubChannels,
                            std::vector<CCaptureDeviceStatus::SAudioChannelStatus>& vChannels);
  void PrepareControls(const std::vector<CCaptureDeviceConfiguration::SBasicControl>& vControls,
                       std::vector<std::wstring>& vValues);
  void PrepareAudioChannelControls();
  void PrepareAudioOutChannelControls();
  void PrepareRules();
  void PrepareSerialPorts();
  void PrepareMediaInputStreams();

  // ==== Status, events and status texts (BehaviourStatus.cpp) ====

  // ORs the bits into the pending word and runs UpdateDeviceStatus.
  void UpdateDeviceStatusFlag(unsigned long ulFlags);
  // Acts on and clears the pending bits.
  void UpdateDeviceStatus();
  // Each builds one event with the unit's device ID for the hub; nothing
  // without a hub.
  void DistributeEvent(SCaptureDeviceEvent& event);
  void DistributeEvent(SCaptureDeviceEvent::EEventType eType, const std::wstring& wsName,
                       int iValue);
  void DistributeEvent(SCaptureDeviceEvent::EEventType eType, int iIndex,
                       const std::wstring& wsName);
  void DistributeEvent(SCaptureDeviceEvent::EEventType eType, int iIndex, int iValue);
  void DistributeEvent(SCaptureDeviceEvent::EEventType eType, int iIndex, bool bValue);
  void DistributeEvent(SCaptureDeviceEvent::EEventType eType, int iIndex, double dValue);
  void ResetSessionLimitedVariables();
  // Clears the streaming state of every channel; the flags are only set.
  void SetNonStreamingStatus(bool& bVideoWasActive, bool& bAudioWasActive);
  int SendAliveCount();
  static void SendAliveTime(IScheduler* pScheduler, void* pContext, int iParam,
                            bool& bReschedule);
  void Warn(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
  // Appends the channel's entry to the configuration; its index.
  int RegisterDiagnosticChannel(IDiagnosticChannel* pChannel, const wchar_t* wszName,
                                CCaptureDeviceConfiguration::EDiagnosticValueType eType,
                                CCaptureDeviceConfiguration::EDiagnosticValueEncoding eEncoding,
                                int iRangeMin, int iRangeMax);
  // The video encoder's frame overlay text; characters written.
  int GetFrameText(int iVideoChannel, wchar_t* wszBuffer, int iCapacity);
  int GetPacketsResendingStatsText(char* szBuffer, int iSize);
  int GetRatesReductionReasonCountsText(char* szBuffer, int iSize);
  int GetLocalAddressesText(INetworkConnectionsProvider* pProvider, char* szBuffer, int iSize);
  int GetPacketSendFailures() const { return m_iPacketSendFailures.load(); }
  // Reads and clears the failures counted (rate adaptation, once a second).
  int TakePacketSendFailures() { return m_iPacketSendFailures.exchange(0); }
  int GetActiveConnectionsCount() const;

  // ==== Tasks, life cycle, sleep and wake (BehaviourTasks.cpp) ====

  int ScheduleTasks();
  void UnscheduleTasks();
  // Replaces the "restart device" job by one after that many hours (none
  // for 0 or less); true when one was scheduled.
  bool RescheduleRestart(IScheduler* pMain, int iHours);
  // The termination event's wait: true when Terminate came.
  bool WaitForTermination(int iMilliseconds);
  bool IsTerminating() const { return m_bTerminating.load(); }
  static void RestartSystemTime(IScheduler* pScheduler, void* pContext, int iParam,
                                bool& bReschedule);
  static void TimeForNoConnectionRestart(IScheduler* pScheduler, void* pContext, int iParam,
                                         bool& bReschedule);
  static void TimeToEnableModems(IScheduler* pScheduler, void* pContext, int iParam,
                                 bool& bReschedule);
  static void TimeToSleep(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule);
  int ScheduleConnectionlessReset(IScheduler* pScheduler);
  int CancelConnectionlessReset(IScheduler* pScheduler);
  bool SleepAfterIdleTime();
  virtual int ProcessSleepMinutesCommand(int iMinutes, EDeviceOperationLimit eLimit);
  virtual int ProcessSleepUntilCommand(const std::wstring& wsTime, EDeviceOperationLimit eLimit);
  void EnforceWakeupTimeLimitAfterInPortChange(bool bPortAtDefault);
  int NotifyPortWakeup();
  // The job labels, as the schedulers list them.
  static constexpr const char* SEND_TIME_ALIVE_JOB = "send time alive";
  static constexpr const char* MODIFY_RATES_JOB = "modify rates";
  static constexpr const char* RETURN_PTZ_CAMERA_JOB = "return ptz camera";
  static constexpr const char* RESTART_DEVICE_JOB = "restart device";
  static constexpr const char* CONNECTIONLESS_RESET_JOB = "reset connectionless device";
  static constexpr const char* CHECK_STORAGE_JOB = "check storage functional state";
  static constexpr const char* ENABLE_MODEMS_JOB = "enable modems";
  static constexpr const char* PORT_WAKEUP_SLEEP_JOB = "set device to sleep";
  static constexpr const char* RESTORE_OUTPUT_PORT_JOB = "restore output port value";

  // ==== Media input and output streams ====

  // The input stream's receiver, made when missing; null for a bad index, a
  // missing or disabled stream, or when none could be made.
  IMediaStreamReceiver* InitMediaStreamReceiver(int iIndex);
  bool GetMediaInputStreamRequestedComponents(int iIndex, bool& bVideo, bool& bAudio) const;
  void EnableMediaInputStreamChannels();
  void EnableNativeMediaStreamsControl();
  void TerminateMediaStreamReceivers();
  void DeleteMediaStreamReceivers();
  // Stops and frees the receivers of slots that preparation dropped.
  void ReleaseMediaStreamReceivers(std::vector<CMediaStreamReceiverPtr>& vDropped);
  void ConnectMediaOutputStreams(INetworkConnectionsProvider* pProvider);
  virtual bool ConnectMediaOutputStream(INetworkConnectionsProvider* pProvider, int iRow);
  // Appends a device web extension (not owned).
  void RegisterWebExtension(const std::wstring& wsName, EDeviceAccessLevel eLevel,
                            IWebServerExtension* pExtension);
  // The extension of a web interface position, with its required level.
  IWebServerExtension* GetWebExtension(int iIndex, EDeviceAccessLevel& eLevel) const;

  // ==== GPS, location and geofences ====

  void SetNMEAContext(SNMEAContext* pContext);
  void UnsetNMEAContext(SNMEAContext* pContext);
  int ProcessNMEABuffer(SNMEAContext& context, EGPSLocationStatus& eStatus, int& iSatellites);
  bool DistributeDeviceLocation(SLocationPacket& location, SBinaryPacketFields* pPacket);
  bool DistributeMissingDeviceLocation(SBinaryPacketFields* pPacket, bool bMakeInternal);
  bool DistributeGPSSatellitesCount(int iCount, SBinaryPacketFields* pPacket, bool bMakeInternal);
  bool GetLastLocation(SLocationPacket& location) const;
  static bool IsBadLocation(double dLatitude, double dLongitude, double dUnused);
  void CheckLocationWithCenter(const SLocationPacket& location);
  void CheckLocationWithFences(const SLocationPacket& location);
  virtual int HandleSetGeofencesCommand(const void* pData, int iSize);
  void ResetGeofencingCalculations();
  void SetGPSGlobalTimeSupport(bool bSupport);
  void SetGPSActiveFlag(bool bActive);
  // The SMS warnings of the distance trigger and of a fence crossing (a
  // fence without a name is "zone" and its number from 1).
  static std::wstring MakeDistanceWarningText(double dDistance);
  static std::wstring MakeFenceWarningText(const std::wstring& wsName, int iIndex, bool bInside);

  // ==== Modems and connection reports ====

  void RegisterModem(IModem* pModem);
  void ReleaseModem(IModem* pModem);
  virtual int EnableModems(bool bEnable);
  int EnableModemsGPS(bool bEnable);
  bool AreModemsEnabled() const { return m_bModemsEnabled.load(); }
  void SetModemSignalStrength(int iStrength);
  void SetModemRevision(const char* szText, int iLength);
  void SetModemManufacturer(const char* szText, int iLength);
  void SetModemModel(const char* szText, int iLength);
  void SetIMEI(const char* szText, int iLength);
  bool SetConnectionProviderName(const std::wstring& wsName);
  bool SetConnectionProviderName(const char* szName);
  void SetConnectionTechnology(const char* szText);
  void HandleModemConnectionIPAddress(const std::string& sAddress,
                                      const SApplicationConnectionParams& params);
  void DisplayModemStatusF(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

  // ==== Command handling (BehaviourCommands.cpp) ====
  // The operations the commands hand over to (streams, ports, PTZ, SMS,
  // sleep, modems, geofences, output streams) are virtual: a board may take
  // one over.

  void HandleUDPDataPacket(SBinaryPacketFields& packet);
  int HandleClientConnect(const SCaptureDeviceCommand& command);
  void SendEncoderControlValueChangeMessage(const SCaptureDeviceCommand& command);
  void SendChannelControlValueChangeMessage(const SCaptureDeviceCommand& command);
  void SetAllRequestedVideoParameters();
  void ApplyReconfigurationSettings();
  void ClearUserSettingsRestoreDevice();

  // ==== Stream parameter changes (BehaviourStreamParams.cpp) ====

  virtual int ChangeVideoStreamParameters(const SCaptureDeviceCommand& command);
  virtual int ChangeAudioStreamParameters(const SCaptureDeviceCommand& command);
  virtual int ChangeAudioOutStreamParameters(const SCaptureDeviceCommand& command);
  virtual int ChangeSerialPortStreamParameters(const SCaptureDeviceCommand& command);
  virtual int ChangeGeneralStreamParameters(const SCaptureDeviceCommand& command);
  virtual int ChangeDiagnosticStreamParameters(const SCaptureDeviceCommand& command);
  virtual int ChangeTemperatureStreamParameters(const SCaptureDeviceCommand& command);
  virtual int ChangeECGStreamParameters(const SCaptureDeviceCommand& command);
  virtual int ChangeInputPortParameters(const SCaptureDeviceCommand& command);
  virtual int ChangeOutputPortParameters(const SCaptureDeviceCommand& command);

  // ==== Input and output ports (BehaviourPorts.cpp) ====

  int HandleInPortValue(int iPortIndex, int iValue);
  bool SetPortValues();
  bool RestoreOutputPortValue(int iPortIndex);
  static void RestorePortValue(IScheduler* pScheduler, void* pContext, int iPortIndex,
                               bool& bReschedule);
  virtual int SetVMDOutputPort(int iVideoChannel, int iPortIndex, int iActiveValue);
  bool EnableCameraPower(int iVideoChannel, bool bOn);
  bool PerformShutdownDeviceWithOutputPort();
  bool PerformResetDeviceWithOutputPort();
  bool SetDynamicInputPortProperties(const std::wstring& wsName, int iValue, int iDefaultValue);
  bool RemoveDynamicInputPort(const std::wstring& wsName);
  bool SetDynamicOutputPortProperties(const std::wstring& wsName, int iValue);
  bool RemoveDynamicOutputPort(const std::wstring& wsName);
  virtual int SetVideoFrameRotation(int iVideoChannel, int iRotation);
  bool AreInputPortValuesHandled() const { return m_bInputPortValuesHandled.load(); }
  void SetInputPortValuesHandled(bool bHandled) { m_bInputPortValuesHandled.store(bHandled); }
  // Drives an output port through the board: the status takes the value
  // first and gets the old one back when the board refuses; "Output Port
  // Value Set" follows only an accepted change. True when the port now
  // holds the value (also when it held it already).
  bool SetOutputPortValue(int iPortIndex, int iValue);
  // After a pulsed port was set away from its idle value: the job that puts
  // it back after the port's pulse time. The scheduler's result; false for
  // a port that keeps its value or a value that is the idle one.
  bool ScheduleOutputPortRestore(int iPortIndex, int iValue);
  // A wireless sensor's output port by its name, through the registered
  // setter; false without one or when it refused.
  bool SetDynamicOutputPortValue(const std::wstring& wsName, int iValue);

  // ==== Rate adaptation and encoder parameter updates ====

  bool ModifyRates();
  static void ModifyRatesTime(IScheduler* pScheduler, void* pContext, int iParam,
                              bool& bReschedule);
  bool ReduceStreamingParameters(bool bReduceLocal, bool bReduceRemote);
  bool RestoreStreamingParameters(bool bRestoreLocal, bool bImproveRemote,
                                  EMediaFeedbackReportStatus eFrameRateStatus);
  bool ReduceVideoEncoderParams(
      CCaptureDeviceStatus::SVideoChannelStatus::SVideoEncoderParams& params,
      EVideoImprovementPolicy ePolicy);
  bool RestoreVideoEncoderParams(
      CCaptureDeviceStatus::SVideoChannelStatus::SVideoEncoderParams& params, bool bBitrate,
      bool bFrameRate);
  static void SetNextVideoImprovementPolicy(EVideoImprovementPolicy& ePolicy);
  void ScheduleSendVideoEncoderParamsUpdate(int iChannel, EMediaStreamDestination eDestination);
  void SendEncoderParamUpdates();
  static void TimeToSendEncoderParamsUpdate(IScheduler* pScheduler, void* pContext, int iParam,
                                            bool& bReschedule);
  bool SendVideoEncoderParamsUpdate(int iChannel, EMediaStreamDestination eDestination);
  // The update job was taken off before it ran: its mark and reference go.
  static void AbortSendEncoderParamsUpdate(IScheduler* pScheduler, void* pContext, int iParam);
  static constexpr const char* UPDATE_ENCODER_PARAMS_JOB = "update video encoder params";
  // One adaptation step on a channel's parameter set: fnStep runs with the
  // lock held on a streaming, enabled, variable channel and says whether it
  // changed the set; the board then applies the change (uMask), and a
  // refusal puts the set's rates back. 1 applied, -1 refused, 0 no change.
  using FnEncoderStep =
      std::function<bool(const CCaptureDeviceStatus::SVideoChannelStatus& channel,
                         CCaptureDeviceStatus::SVideoChannelStatus::SVideoEncoderParams& params,
                         EVideoImprovementPolicy ePolicy)>;
  int StepVideoEncoderParams(int iChannel, EMediaStreamDestination eDest, unsigned int uMask,
                             const FnEncoderStep& fnStep) EXCLUDES(m_mtxState);
  void MarkReducedThisRun(int iChannel, EMediaStreamDestination eDest) EXCLUDES(m_mtxState);
  bool WasReducedThisRun_Unprotected(int iChannel, EMediaStreamDestination eDest) const
      REQUIRES(m_mtxState);
  void StartMediaFeedbackSession();
  EMediaFeedbackReportStatus GetMediaFeedbackReportStatus();

  // ==== Temperatures, battery, storage, motion and video signal ====

  bool SetDynamicTemperatureReading(const std::wstring& wsName, int iValue);
  void SetMaxTemperature(const std::wstring& wsName, int iValue);
  void SetMinTemperature(const std::wstring& wsName, int iValue);
  bool RemoveDynamicThermometer(const std::wstring& wsName);
  int WriteTemperaturesText(wchar_t* wszBuffer, int iCapacity);
  int CalculateHeatState() const;
  int DistributeBatteryStatusReport(const SBatteryStatusReport& report,
                                    SBinaryPacketFields* pPacket);
  void NotifyStorageFunctionalAlarmState(EStorageFunctionalState eState);
  void CheckForStorageFunctionalState();
  static void TimeToCheckStorageFunctionalState(IScheduler* pScheduler, void* pContext,
                                                int iParam, bool& bReschedule);
  void SetRecordableStorageExistence(bool bExists);
  void HandleVisualMotionDetectionStatusChange(int iVideoChannel, bool bDetected);
  void DistributeVisualMotionSensingReport(SVisualMotionSensing& report);
  bool SetVideoSignalState(int iVideoChannel, EVideoDetectionState eState);

  // ==== PTZ control ====

  void PreparePtzProtocols();
  void PreparePtzEngines();
  ICameraEngineProtocol* GetCameraEngineProtocol(int iEngineIndex);
  virtual int MoveCamera(int iIndex, int iAngle, int iSpeed, int iTimeMS);
  virtual int SaveCameraLocation(int iIndex, int iLocationIndex);
  virtual int MoveToCameraLocation(int iIndex, int iLocationIndex);
  virtual int ZoomCamera(int iIndex, int iDirection, int iTimeMS);
  virtual int SetCameraLocationName(int iIndex, int iLocationIndex, const std::wstring& wsName);
  virtual int EmptyCameraLocationsList(int iIndex);
  virtual int FocusCamera(int iIndex, int iDirection, int iTimeMS);
  virtual int SetCameraIris(int iIndex, int iDirection, int iTimeMS);
  virtual int DisplayPTZCameraMenu(int iIndex);
  virtual int GoToCameraPresetNumber(int iIndex, int iPresetNumber);
  virtual int SetPTZPresetName(int iIndex, int iPresetNumber, const std::wstring& wsName);
  virtual int RemovePTZPreset(int iIndex, int iPresetNumber);
  virtual int EmptyCameraPresetsList(int iIndex);
  virtual int SetDefaultCameraLocation(int iIndex, int iLocationIndex, int iReturnSeconds);
  static void TranslateDirectionAndSpeed(int iAngle, int iSpeed, bool& bUp, bool& bDown,
                                         bool& bLeft, bool& bRight, int& iPanSpeed,
                                         int& iTiltSpeed);
  void HandleCurrentPtzLocationChanged(int iEngineIndex);
  void ReturnPtzCamera();
  static void ReturnPtzCameraTime(IScheduler* pScheduler, void* pContext, int iParam,
                                  bool& bReschedule);
  // Takes the cameras' pending stops off the scheduler (at the end: their
  // context is the behaviour).
  void CancelPtzStops();

  // ==== SMS text commands and reports ====

  int VerifyAndProcessTextCommand(const std::wstring& wsSender, bool bInternational,
                                  const std::wstring& wsText);
  bool ProcessSMSTextCommand(const std::wstring& wsSender, bool bInternational,
                             const std::wstring& wsLine, bool& bSave, bool& bRestart);
  bool ProcessSMSEnableCommand(const std::string& sArgument, bool& bSave, bool& bRestart);
  bool ProcessSMSDisableCommand(const std::string& sArgument, bool& bSave, bool& bRestart);
  void CreateStatusSummaryTextMessage(std::wstring& wsOut) const;
  virtual void QueueSMSMessage(const std::wstring& wsPhoneNumber, EPhoneNumberType eType,
                       const std::wstring& wsText);
  bool GetNextSMSMessageToSend(std::wstring& wsPhoneNumber, EPhoneNumberType& eType,
                               std::wstring& wsText);
  bool IsAutomaticSMSAllowed();
  virtual void SendPhoneTextWarning(const std::wstring& wsWarning);
  virtual void SendStorageFunctionalStatePhoneTextWarning(EStorageFunctionalState eState);
  virtual void SendMotionDetectionPhoneTextWarning(int iVideoChannel);
  bool SendSMSFile(const std::wstring& wsFileName, const void* pData, int iSize);
  void SetPhoneTextMessagesCapability(bool bPossible);
  static int FindCommaPositions(const char* szText, int iLength, int iMaxCount,
                                int* piPositions);

 protected:
  // Rows of HandleCommand; each answers as HandleCommand does.
  int HandleChannelCommand(const SCaptureDeviceCommand& command);
  // A PTZ row's result; when it is nonzero the status is distributed and saved.
  int StatusChangeDone(int iResult);
  // The engine of the configured camera and its protocol address, taken
  // under the lock; null outside the configured cameras.
  std::shared_ptr<ICameraEngineProtocol> CameraEngineFor(int iEngineIndex, int& iCameraID)
      EXCLUDES(m_mtxState);
  std::shared_ptr<ICameraEngineProtocol> CameraEngineFor_Unprotected(int iEngineIndex,
                                                                     int& iCameraID)
      REQUIRES(m_mtxState);
  int SetSMSRule(const SCaptureDeviceCommand& command);
  int SetDistanceTrigger(const SCaptureDeviceCommand& command);
  int SetVMDRectangle(const SCaptureDeviceCommand& command);
  int SetTemperatureLimit(const SCaptureDeviceCommand& command);
  int SetRestartPeriod(int iHours);
  int SendDiagnosticInformation(const SCaptureDeviceCommand& command);
  int HandleWebServiceCommand(const SCaptureDeviceCommand& command);
  // The extension registered at the position, only while the configuration
  // publishes that same extension and level there; else null.
  IWebServerExtension* FindAlignedWebExtension(int iIndex) const;

  // Steps of PrepareDevice with the behaviour lock held.
  void PrepareInputPorts_Unprotected() REQUIRES(m_mtxState);
  void PrepareOutputPorts_Unprotected() REQUIRES(m_mtxState);
  void PrepareVideoChannels_Unprotected() REQUIRES(m_mtxState);
  void PrepareVideoChannelControls_Unprotected() REQUIRES(m_mtxState);
  void PrepareVideoEncoderControls_Unprotected() REQUIRES(m_mtxState);
  void PrepareAudioChannels_Unprotected() REQUIRES(m_mtxState);
  void PrepareAudioChannels_Unprotected(
      int iCount, int iSubChannels,
      std::vector<CCaptureDeviceStatus::SAudioChannelStatus>& vChannels) REQUIRES(m_mtxState);
  void PrepareAudioChannelControls_Unprotected() REQUIRES(m_mtxState);
  void PrepareAudioOutChannelControls_Unprotected() REQUIRES(m_mtxState);
  void PrepareRules_Unprotected() REQUIRES(m_mtxState);
  void PrepareSerialPorts_Unprotected() REQUIRES(m_mtxState);
  // The receivers of the slots that go are handed back in vDropped.
  void PrepareMediaInputStreams_Unprotected(std::vector<CMediaStreamReceiverPtr>& vDropped)
      REQUIRES(m_mtxState);
  // Sleep with the modems off: disables them and schedules "enable modems"
  // after the delay (microseconds); 0 when no modem was there to disable.
  int SleepWithModemsDisabled(long long llDelay);
  // Input ports whose value is not their configured default, the dynamic
  // ones included.
  int CountInputPortsInAlarm_Unprotected() const REQUIRES(m_mtxState);

  // Stores the location as the last one and hands it to the hub (no
  // checks): the hub's result, false without a hub.
  bool DistributeLocationPacket(SLocationPacket& location, SBinaryPacketFields* pPacket);

  // Lookups of the stream parameter changes. True when the channel (video,
  // else audio) takes its media from its input stream's receiver; the
  // slot's receiver, null while none was made, goes to ppReceiver.
  bool IsFedByInputStream(int iChannel, bool bVideo, IMediaStreamReceiver** ppReceiver) const;
  void StartInputStreamReceivers(const std::vector<int>& vChannels, bool bVideo);
  void StopInputStreamReceiver(int iChannel, bool bVideo);
  // The registered diagnostic channel of the index; null when none.
  IDiagnosticChannel* FindDiagnosticChannel(int iIndex) const;

  // The behaviour lock: the records and the state the threads share.
  mutable CMutualExclusion m_mtxState;

  // Collaborators (set from outside).
  CStickyPtr<CMessagingProtocolManagement> m_pHub GUARDED_BY(m_mtxState);
  CStickyPtr<IXMLLogger> m_pLogger GUARDED_BY(m_mtxState);
  ISaveable* m_pSaveable GUARDED_BY(m_mtxState) = nullptr;
  SApplicationConnectionParams* m_pConnectionParams GUARDED_BY(m_mtxState) = nullptr;
  INetworkConnectionsProvider* m_pNetworkProvider GUARDED_BY(m_mtxState) = nullptr;
  IMediaDataHandler* m_pMediaDataHandler GUARDED_BY(m_mtxState) = nullptr;
  IDeviceMediaServices* m_pMediaServices GUARDED_BY(m_mtxState) = nullptr;
  IGPSObserver* m_pGPSObserver GUARDED_BY(m_mtxState) = nullptr;
  ISetPortValueByName* m_pSetPortValueByName GUARDED_BY(m_mtxState) = nullptr;
  SNMEAContext* m_pNMEAContext GUARDED_BY(m_mtxState) = nullptr;
  std::atomic<bool> m_bLocationEstimationActive{false};

  // The records, and the configuration's device ID mirrored by every
  // change of the records (ChangeRecords, PrepareDevice): a subclass that
  // sets the configuration's ID does it through ChangeRecords, or the hub
  // finds the device only once it is prepared.
  SBehaviourRecords m_Records GUARDED_BY(m_mtxState);
  CGeoFencesPointRelationCalculator m_FencesCalculator GUARDED_BY(m_mtxState);
  std::atomic<int> m_iDeviceID{0};

  // Owned companion objects.
  std::unique_ptr<CMediaOutputStreamConnections> m_pOutputStreamConnections;
  std::unique_ptr<CModemsSet> m_pModems;
  std::unique_ptr<CWebContextUploadAgents> m_pWebContextUploadAgents;
  std::unique_ptr<CTCPAgentsCollection> m_pTCPAgents;
  std::unique_ptr<CUDPAgentsCollection> m_pUDPAgents;
  std::unique_ptr<CSMSFilePublisher> m_pSMSFilePublisher GUARDED_BY(m_mtxState);
  // Shared: a command or job drives its engine with the lock released while
  // a second preparation may replace the engines.
  std::shared_ptr<CPelco> m_pPelco GUARDED_BY(m_mtxState);
  std::shared_ptr<CVisca> m_pVisca GUARDED_BY(m_mtxState);
  std::unique_ptr<CLocalRecordingsWebExtension> m_pRecordingsExtension GUARDED_BY(m_mtxState);

  // Lists.
  std::unique_ptr<CSMSMessageQueue> m_pSMSQueue;
  // The registered web extensions, in registration order, with their names
  // and levels: WebInterfaces is rebuilt from them.
  struct SWebExtensionEntry {
    std::wstring m_wsName;
    EDeviceAccessLevel m_eLevel = DAL_ACTIVE;
    IWebServerExtension* m_pExtension = nullptr;
  };
  std::vector<SWebExtensionEntry> m_vWebExtensions GUARDED_BY(m_mtxState);
  std::vector<IDiagnosticChannel*> m_vDiagnosticChannels GUARDED_BY(m_mtxState);
  std::vector<SVideoChannelVariables> m_vVideoChannelVariables GUARDED_BY(m_mtxState);
  std::vector<SPtzEngineVariables> m_vPtzEngineVariables GUARDED_BY(m_mtxState);
  // Shared so that a receiver being asked to end outlives a preparation
  // that drops its slot meanwhile.
  std::vector<CMediaStreamReceiverPtr> m_vMediaStreamReceivers GUARDED_BY(m_mtxState);

  // Embedded report packets, each reused for every report of its kind and
  // filled and handed to the hub under its own lock.
  CMutualExclusion m_mtxPackets;
  SBinaryPacketFields m_LocationPacket GUARDED_BY(m_mtxPackets);
  SBinaryPacketFields m_SatellitesPacket GUARDED_BY(m_mtxPackets);
  SBinaryPacketFields m_MinutesAlivePacket GUARDED_BY(m_mtxPackets);
  SBinaryPacketFields m_SignalQualityPacket GUARDED_BY(m_mtxPackets);
  SBinaryPacketFields m_MissingLocationPacket GUARDED_BY(m_mtxPackets);

  // Location state.
  SLocationPacket m_LastLocation GUARDED_BY(m_mtxState);
  bool m_bLocationKnown GUARDED_BY(m_mtxState) = false;
  SBatteryStatusReport m_BatteryStatus GUARDED_BY(m_mtxState);

  // Modem texts.
  std::string m_sModemIPAddress GUARDED_BY(m_mtxState);
  std::string m_sModemManufacturer GUARDED_BY(m_mtxState);
  std::string m_sModemRevision GUARDED_BY(m_mtxState);
  std::string m_sModemModel GUARDED_BY(m_mtxState);
  std::string m_sModemIMEI GUARDED_BY(m_mtxState);
  std::atomic<int> m_iLastSignalStrength{-1};
  // One-shot sensor warnings, each until its condition clears; every
  // thermometer has its own. The storage alarm, once given, stays.
  struct SThermometerWarnings {
    bool m_bLow = false;
    bool m_bHigh = false;
  };
  std::map<std::wstring, SThermometerWarnings> m_mapThermometerWarnings GUARDED_BY(m_mtxState);
  bool m_bLowBatteryWarned GUARDED_BY(m_mtxState) = false;
  std::atomic<bool> m_bStorageAlarmNotified{false};

  // Flags and counters.
  unsigned long m_ulPendingStatusFlags GUARDED_BY(m_mtxState) = 0;
  std::atomic<bool> m_bStatusUpdatesEnabled{true};
  std::atomic<bool> m_bInputPortValuesHandled{true};
  std::atomic<bool> m_bSendTimeAlive{true};
  std::atomic<bool> m_bModemsEnabled{true};
  std::atomic<bool> m_bModemsGPSEnabled{true};
  std::atomic<bool> m_bTerminating{false};
  int m_iActiveConnectionsCount GUARDED_BY(m_mtxState) = 0;
  std::atomic<int> m_iPacketSendFailures{0};

  // Rate adaptation.
  long long m_llPreviousLocalQueueDelay GUARDED_BY(m_mtxState) = 0;
  long long m_llPreviousRemoteQueueDelay GUARDED_BY(m_mtxState) = 0;
  double m_dPreviousWorstRemoteSaturation GUARDED_BY(m_mtxState) = -1.0;
  int m_iPreviousPacketSendFailures GUARDED_BY(m_mtxState) = 0;
  // Long remote queue, long local queue, high frame rate, send failures,
  // high resend failures rate, high temperature.
  std::atomic<int> m_aRateReductionCounts[6] = {};
  EVideoImprovementPolicy m_aImprovementPolicies[2] GUARDED_BY(m_mtxState) = {VIP_NONE,
                                                                                 VIP_NONE};
  bool m_bEncoderUpdateScheduled GUARDED_BY(m_mtxState) = false;
  SRTMediaFeedbackReport m_FeedbackReport GUARDED_BY(m_mtxState);
  unsigned long long m_ullFeedbackSessionStart GUARDED_BY(m_mtxState) = 0;

  // Timers: time alive (started at construction), automatic SMS, rates
  // changed; the termination event (manual reset).
  CPreciseTimer m_TimeAliveTimer GUARDED_BY(m_mtxState);
  CPreciseTimer m_AutomaticSMSTimer GUARDED_BY(m_mtxState);
  CPreciseTimer m_RatesChangedTimer GUARDED_BY(m_mtxState);
  CWinEvent m_evTermination;
};
