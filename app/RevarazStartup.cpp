// The board's capture device through its life: post-loading (the device
// prepared from the loaded settings, its media threads bound and started,
// its periodic jobs queued), the hardware communications, and the
// termination that stops every thread, link and job and sets the wake-up
// alarm. All of it runs on the main thread.
#include <cstdio>

#include "app/AnalogToDigital.h"
#include "app/BoardMediaDevice.h"
#include "app/SensorExtensions.h"
#include "app/Gpio.h"
#include "app/HardwareContext.h"
#include "app/ProgParams.h"
#include "app/BoardMedia.h"
#include "app/RevarazCaptureDevice.h"
#include "core/DailyDebugLog.h"
#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "app/UsbDevicesList.h"
#include "core/XmlLogMessage.h"
#include "media/CodecEngine.h"
#include "recording/HubStorageManagementLink.h"
#include "recording/StorageManagementWebExtension.h"
#include "media/HubMediaWriterLink.h"
#include "media/MediaWriter.h"
#include "media/RevarazAudioOutStream.h"
#include "media/RevarazAudioStream.h"
#include "media/RevarazSound.h"
#include "media/VideoCapture.h"
#include "media/VideoEncode.h"
#include "media/VideoStream.h"
#include "media/VideoWrite.h"

namespace {

// Progress messages go out at Warning level as well. The text is passed as an argument to "%s", so
// a percent sign in it is printed as it stands and not read as a format.
void StartupLog2(const char* szText) { LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s", szText); }

// The outermost open entry of the calling thread.
const SFuncStateEntry* FirstStateEntry() {
  // A thread without this storage gives a null entry here, which passes straight through the loop
  // and is returned.
  SPosixThreadExceptionVars* pVars = GetExVarsStorage();
  const SFuncStateEntry* pEntry = pVars ? pVars->m_pCurrentEntry : nullptr;
  while (pEntry && pEntry->m_pParent) pEntry = pEntry->m_pParent;
  // The loop climbs the parent links until an entry has none: with A opening B and B opening C, it
  // starts at C and ends at A. The result is null when the thread has no open entry.
  return pEntry;
}

}  // namespace

// Runs the start-up as named stages, with szStage changed as it goes on. The order matters: the
// operation mode settles whether modems go online, the sound and the media writer must be in place
// before the streams are handed pointers to them, and the writer's threads start last. Nothing is
// returned; a stage that fails logs it or is passed over, and the later stages still run.
void CRevarazCaptureDevice::PerformPostLoadingOperations() {
  FUNC_STATE_ENTRY("DCD::PPLO");
  // The media threads and the jobs start once.
  if (m_bPostLoaded) {
    StartupLog2("Capture device: post-loading ran already.");
    return;
  }
  // Set before the work begins, so a second call turns back even if a stage of the first one
  // failed. There is no second attempt on the same object.
  m_bPostLoaded = true;
  const char* szStage = "alarm";
  FUNC_STATE_PARAM(szStage);
  StartupLog2("Reading alarm status.");
  m_pPower->KeepPendingAlarm();

  szStage = "ports probe";
  if (m_pPortsProbe) m_pPortsProbe->SetGPIO(m_Links.m_pGPIO);

  szStage = "operation mode";
  m_pPower->LookForExternalTrigger();
  (void)PrepareDevice();
  // DOM_ONLINE is the mode used below unless the call on the next line changes it.
  EDeviceOperationMode eMode = DOM_ONLINE;
  InitDeviceOperationMode(eMode);
  bool bModemsOnline = false;
  ReadRecords([&](const SBehaviourRecords& records) {
    const bool bModeOnline = eMode == DOM_ONLINE || eMode == DOM_BROADCAST_RECORDING;
    // Two conditions must hold: an online or broadcast recording mode, and either no port wake-up
    // or a rule that allows the modem after one. For example, DOM_ONLINE with a port wake-up and a
    // refusing rule gives offline; without the wake-up the rule makes no difference and the result
    // is online. The modems stage uses this value for GPS too.
    bModemsOnline = bModeOnline && (records.m_Rules.CanEnableCellularModemAfterPortWakeup() ||
                                    !records.m_Status.m_bPortWakeup);
  });
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Initial modem mode: %s",
                  bModemsOnline ? "online" : "offline");

  szStage = "sdk";
  InitSDKFeatures();
  szStage = "input ports";
  m_pPower->StartPortsProbe();
  // The sleep flag is only ever raised here, and only when the alarm status was read and the
  // hardware supports sleep. Otherwise the status keeps the value it had.
  if (m_pPower->AlarmStatusRead() && m_pHardwareContext && m_pHardwareContext->HasSleepSupport())
    ChangeRecords([](SBehaviourRecords& records) { records.m_Status.m_bCanSleep = true; });

  szStage = "audio";
  StartupLog2("Initializing Audio.");
  // A sound object that is already there is kept. It has to exist before the streams stage, which
  // passes its bare pointer to the audio streams.
  if (!m_pMedia->m_pSound) {
    m_pMedia->m_pSound.reset(new CRevarazSound());
    Made("sound");
  }
  (void)m_pMedia->SetAudioHardwareParameters();

  szStage = "A2D";
  // The second SoC (platform index 1) has no converter of its own.
  if (m_pHardwareContext && m_pHardwareContext->GetPlatformIndex() == 0 && !m_pA2D) {
    m_pA2D.reset(new CAnalogToDigital());
    m_pA2D->SetHWVer(m_iHWVersion);
    Made("A2D");
  }

  szStage = "media writer";
  StartupLog2("Initializing Media Writer.");
  // This only connects the writer to its hub and device. Its threads are started in the last
  // stage, after the streams have been set up.
  m_pMedia->StartMediaWriter();

  szStage = "streams";
  StartupLog2("Initializing Streams.");
  const bool bVideoSensor = m_Links.m_pProgParams && m_Links.m_pProgParams->m_bVideoSensor;
  if (m_iHWVersion == 1 && bVideoSensor) SetPin(m_pPower->GetAppLEDPin(), 1);
  m_pMedia->StartMediaStreams();

  szStage = "gps";
  bool bSerialGPS = false;
  ReadRecords([&](const SBehaviourRecords& records) {
    bSerialGPS = records.m_Config.m_bGPSEnable && records.m_Config.m_bStandaloneGPSEnable;
  });
  // Both configuration flags and a port index of zero or more are needed: index 0 starts the
  // serial receiver, while -1 skips it even with GPS enabled.
  if (bSerialGPS && m_pHardwareContext && m_pHardwareContext->GetGPSReceiverPortIndex() >= 0)
    (void)m_pPeripherals->StartSerialGPS();

  szStage = "gpio";
  m_pPower->ShowInitialLEDs();
  m_pPower->ReadBatteryVoltage();
  m_pMedia->m_bLightAdjust = m_Links.m_pProgParams && m_Links.m_pProgParams->m_bLightAdjust;

  szStage = "ecg";
  if (m_pHardwareContext && m_pHardwareContext->HasECG() && !m_pMedia->m_pECG) {
    if (m_pPeripherals->GetSensorExtensionsFactory()) {
      CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
      m_pMedia->m_pECG = m_pPeripherals->GetSensorExtensionsFactory()->CreateECG(pHub.Get(), m_Links.m_pGPIO, this, GetDeviceID());
    }
    // Tested again after the creation attempt, because the pointer is still null both when there
    // is no extensions factory and when the factory gave nothing back. Either case ends in the log
    // line below.
    if (m_pMedia->m_pECG) {
      Made("ecg");
      (void)RegisterDiagnosticChannel(m_pMedia->m_pECG.get(), L"ECG", static_cast<CCaptureDeviceConfiguration::EDiagnosticValueType>(0),
                                      static_cast<CCaptureDeviceConfiguration::EDiagnosticValueEncoding>(3), 1, 500);
    } else {
      StartupLog2("No ECG front-end on this unit.");
    }
  }

  szStage = "modems";
  EnableGPS(bModemsOnline);
  (void)EnableModems(bModemsOnline);

  szStage = "jobs";
  // Without a main scheduler neither the main jobs nor the motion detection start is queued. The
  // battery reports use the sending scheduler, so they are requested in both cases.
  if (IScheduler* pMain = GetScheduler()) {
    m_pPower->ScheduleMainJobs(pMain, m_iHWVersion == 1 && bVideoSensor);
    ScheduleMotionDetectionStart();
  } else {
    StartupLog2("Capture device: no main scheduler for the board's jobs.");
  }
  m_pPower->ScheduleBatteryReports(m_pSendingScheduler.Get());

  // Found from the thread running this method, so the call has to stay on the main thread for the
  // member to hold what its name says.
  m_pMainThreadStateEntry = FirstStateEntry();

  szStage = "controls";
  m_pMedia->SetAllControlValues();
  (void)SetPortValues();
  m_pRouting->InitializeEthernet();
  if (m_pPower->CheckIfDeviceSwitchedOn()) (void)m_pPower->ApplyPowerONSleepPolicy();

  szStage = "storage management";
  RegisterStorageManagement();

  szStage = "media writer threads";
  // A failed start is only logged; the device stays post-loaded and the streams started earlier go
  // on.
  if (m_pMedia->m_pMediaWriter && !m_pMedia->m_pMediaWriter->Start())
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                    "Error in void CRevarazCaptureDevice::PerformPostLoadingOperations(): "
                    "media writer threads did not start.");
}

// Chooses the hub the writer talks to: the override if one is set, otherwise a new link around the
// messaging protocol, kept in a member so that it outlasts this call. With neither, Init is not
// called.
void CBoardMedia::StartMediaWriter() {
  if (!m_pMediaWriter) return;
  IMediaWriterHub* pHub = m_pMediaWriterHubOverride;
  if (!pHub) {
    CStickyPtr<CMessagingProtocolManagement> pProtocol = m_Device.GetMessagingProtocol();
    if (pProtocol) {
      m_pMediaWriterHubLink.Reset(new AutoDeleteThreadObjectImpl<CHubMediaWriterLink>(pProtocol.Get(), m_pRecorderStorage.get()));
      pHub = m_pMediaWriterHubLink.Get();
    }
  }
  if (!pHub) {
    StartupLog2("Capture device: no messaging hub for the media writer.");
    return;
  }
  int iMaxPacketSize = 0;
  // The size is copied out first, so that Init runs outside the records callback.
  m_Device.ReadRecords([&](const SBehaviourRecords& records) { iMaxPacketSize = records.m_Status.m_iMaxPacketDataSize; });
  m_pMediaWriter->Init(pHub, m_Device.MediaWriterDevice(), iMaxPacketSize);
}

// Connects the video, audio and audio output streams to their engines, hub and writer before any
// of their threads is started, so that no thread begins with half its environment. Each stream is
// optional and is skipped when absent.
void CBoardMedia::StartMediaStreams() {
  CStickyPtr<CMessagingProtocolManagement> pHub = m_Device.GetMessagingProtocol();
  if (m_pVideoStream) {
    m_pVideoStream->SetCodecEngine(m_pCodecEngine.get());
    m_pVideoStream->SetProtocol(pHub.Get(), m_pMediaHost.get());
  }
  if (m_pAudioStream) {
    // The status is read through the behaviour's lock whenever the stream
    // starts; the pointer gives only the device's id here.
    m_Device.ChangeRecords([&](SBehaviourRecords& records) {
      m_pAudioStream->SetEnv(&records.m_Status, &m_mxCodecEngine, m_pCodecEngine.get(), m_pSound.get(), m_pMediaWriter.get(),
                             pHub.Get());
    });
    // The copier takes the whole status each time the stream calls it, not once now. It captures
    // this object, which must therefore live as long as the stream may call it.
    m_pAudioStream->SetStatusCopier([this](CCaptureDeviceStatus& status) {
      m_Device.ReadRecords([&](const SBehaviourRecords& records) { status = records.m_Status; });
    });
    if (m_Device.m_iHWVersion == 11) m_pAudioStream->SetupAudioIdentificationAlgorithms();
  }
  if (m_pAudioOutStream.get()) (void)m_pAudioOutStream->SetEnv(&m_mxCodecEngine, m_pCodecEngine.get(), m_pSound.get());
  if (m_pVideoStream) {
    // A failed preparation is logged but does not prevent the attempt to start the thread that
    // follows.
    if (!m_pVideoStream->Prepare())
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                      "Error in void CRevarazCaptureDevice::PerformPostLoadingOperations(): video stream not prepared.");
    if (!m_pVideoStream->StartStreamThread())
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                      "Error in void CRevarazCaptureDevice::PerformPostLoadingOperations(): "
                      "thread \"Video Stream\" did not start.");
  }
  // Comes after SetEnv and SetStatusCopier, which supply what the audio threads work with.
  if (m_pAudioStream && !m_pAudioStream->StartThreads())
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                    "Error in void CRevarazCaptureDevice::PerformPostLoadingOperations(): audio threads did not start.");
}

// Queues one start of the video stream if at least one channel is in motion detection mode at this
// moment. With a count of 0 no job is queued, and a channel that enters the mode later is not
// noticed here.
void CRevarazCaptureDevice::ScheduleMotionDetectionStart() {
  int nInMotionMode = 0;
  ReadRecords([&](const SBehaviourRecords& records) {
    nInMotionMode = records.m_Status.GetNumChannelsInMotionDetectionMode();
  });
  if (nInMotionMode <= 0) return;
  // A USB peripheral waits for its host to settle before the camera runs.
  const long long llDelay = m_pIdentity->IsUSBPeripheral() ? 12000000LL : 0;
  (void)ScheduleOwnJob(GetScheduler(), llDelay, "start video for motion detection", &TimeToStartVideoStreaming);
}

// Runs once per queued job: clearing bReschedule keeps it from being repeated. The job carries a
// reference on the device, and Release gives it back, so it must stay the last statement and
// pDevice must not be used after it.
void CRevarazCaptureDevice::TimeToStartVideoStreaming(IScheduler*, void* pContext, int, bool& bReschedule) {
  FUNC_STATE_ENTRY("DCD::TTSVS");
  auto* pDevice = static_cast<CRevarazCaptureDevice*>(pContext);
  if (pDevice->m_pMedia->m_pVideoStream) pDevice->m_pMedia->m_pVideoStream->StartStreaming();
  bReschedule = false;
  pDevice->Release();
}

// Starts the modem threads from a fresh list of USB devices, then looks for the wireless sensor
// and starts Wi-Fi. A failed list skips only the modem part; the two last steps are tried
// regardless.
void CRevarazCaptureDevice::StartHWCommunications() {
  FUNC_STATE_ENTRY("DCD::PPGPSCO");
  CUSBDevicesList list;
  if (!list.Update()) {
    Warn("Failed to read USB devices list !!!");
  } else {
    bool bModemsWanted = false;
    {
      // The connection parameters are guarded by the behaviour lock.
      bool bGPS = false;
      // Stays MCM_NONE when there are no connection parameters, so GPS alone then decides: GPS on
      // still asks for the modem threads, GPS off leads to the message that none are needed.
      EModemConfigMethod eMethod = MCM_NONE;
      SApplicationConnectionParams* pConnection = nullptr;
      {
        CMutexProtection lock(m_mtxState);
        pConnection = m_pConnectionParams;
      }
      ChangeRecords([&](SBehaviourRecords& records) {
        bGPS = records.m_Config.m_bGPSEnable;
        if (pConnection) eMethod = pConnection->m_eModemConfigMethod;
      });
      bModemsWanted = eMethod != MCM_NONE || bGPS;
    }
    if (bModemsWanted) {
      const int nAT = m_pBoardModems->StartModemCommandThreads(list);
      const int nQMI = m_pBoardModems->StartQMIModemThreads(list);
      // The device list is written out only when both kinds of modem started no thread; one of
      // either kind is enough to leave it out.
      if (nAT == 0 && nQMI == 0) {
        std::string sList;
        (void)list.GetBuffer(sList);
        std::string sText;
        // Puts a carriage return before each newline, so "a\nb" becomes "a\r\nb" in the log.
        for (const char c : sList) {
          if (c == '\n') sText += '\r';
          sText += c;
        }
        Warn("No modems found.%.*s", static_cast<int>(sText.size()), sText.c_str());
      }
    } else {
      CStickyPtr<IXMLLogger> pLogger = GetLogger();
      CXMLLogMessage::SendIfWanted(pLogger.Get(), IBaseLogger::Warning, L"Device configuration needs no USB modems.",
                                   [](CXMLLogMessage&) {});
    }
  }
  (void)m_pBoardModems->LookForWirelessSensorWire(list);
  (void)StartWifiMaintenanceThread();
}

// Used by both PrepareForProgramming and Terminate, so a device prepared for programming and then
// terminated passes through here twice on the same objects. The pointers are left set because
// Terminate still needs them to wait for the stream threads.
void CRevarazCaptureDevice::TerminateMedia() {
  FUNC_STATE_ENTRY("DCD::TermMed");
  // The streams are only asked to end; the media writer waits a bounded
  // time for each of its threads.
  if (m_pMedia->m_pVideoStream) m_pMedia->m_pVideoStream->Close();
  if (m_pMedia->m_pAudioStream) m_pMedia->m_pAudioStream->Close();
  if (m_pMedia->m_pAudioOutStream) m_pMedia->m_pAudioOutStream->Terminate();
  if (m_pMedia->m_pMediaWriter) m_pMedia->m_pMediaWriter->Terminate();
}

// Ends only media and Wi-Fi, and the result is that of the Wi-Fi termination. Jobs, modems and the
// rest of the device are left to Terminate.
int CRevarazCaptureDevice::PrepareForProgramming() {
  TerminateMedia();
  return m_pRouting->TerminateWifiMaintenance();
}

// Takes the device down in stages: media is asked to end first, then the base, the queued jobs,
// the modem threads and the peripherals, and the alarm is set near the end. The wait for the
// stream threads comes last, which gives them the time of all the other stages to finish. Timeouts
// are logged and do not stop the sequence.
void CRevarazCaptureDevice::Terminate() {
  FUNC_STATE_ENTRY("DCD::Term1");
  const char* szStage = "media";
  FUNC_STATE_PARAM(szStage);
  TerminateMedia();
  szStage = "base";
  CCaptureDeviceBehaviorBase::Terminate();
  // The board's own jobs hold device references: take them off (their
  // aborts give the references back).
  static const PFN_SCHED_TIME_ARRIVED s_apfnMain[] = {&TimeToStartLocalVideoRecording, &TimeToStartVideoStreaming,
                                                       &TimeToEnableSound};
  // RemoveTask is repeated for each function until it returns false, because the same function may
  // be queued more than once. Two pending entries, for example, take three calls.
  if (IScheduler* pMain = GetScheduler()) {
    CBoardPowerControl::RemoveMainJobs(pMain);
    for (PFN_SCHED_TIME_ARRIVED pfn : s_apfnMain)
      while (pMain->RemoveTask(nullptr, pfn)) {
      }
  }
  // The modem threads end with the base's termination; each holds a
  // reference on the device, and none is left running past here.
  if (!WaitForModemThreadsToEnd(5000)) StartupLog2("Timeout waiting for the modem threads.");
  m_pBoardModems->TerminateDiagnostics();
  m_pPeripherals->RemoveSerialPortHandler();
  szStage = "gpio";
  m_pPower->ClearLEDs();
  szStage = "wifi";
  (void)m_pRouting->TerminateWifiMaintenance();
  szStage = "accelerometer control ext";
  m_pPeripherals->TerminateAccelerometer();
  szStage = "accelerometer magnetometer calc";
  if (m_pMedia->m_pLocationCalculator) {
    // The GPS processing stops telling it before it goes.
    SetGPSObserver(nullptr);
    m_pMedia->m_pLocationCalculator->Terminate();
  }
  m_pPeripherals->StopPIRCheck();
  szStage = "send-temp";
  (void)StopStreamingTemperature(0);
  szStage = "wireless sensor ext";
  m_pBoardModems->CloseWirelessSensor();
  m_pPeripherals->DisconnectBluetooth(szStage);
  szStage = "alrm";
  m_pPower->ApplyAlarmClockAtTermination();
  szStage = "Abort remaining sending scheduler tasks";
  // The battery reports were queued on this scheduler at start-up, not on the main one, so the
  // removal loop above does not reach them.
  if (m_pSendingScheduler) (void)m_pSendingScheduler->AbortAll();
  szStage = "final";
  // The video and audio threads were asked to end above; the objects they
  // use go with the device, so wait (bounded) for them here.
  if (m_pMedia->m_pVideoStream && !m_pMedia->m_pVideoStream->WaitForThreadEnd(CVideoStream::THREAD_END_WAIT_MS))
    StartupLog2("Timeout waiting for the video stream thread.");
  // The audio wait has its own limit, separate from the video one, so the two together can take up
  // to twice THREAD_END_WAIT_MS.
  if (m_pMedia->m_pAudioStream && !m_pMedia->m_pAudioStream->WaitForThreads(CVideoStream::THREAD_END_WAIT_MS))
    StartupLog2("Timeout waiting for the audio threads.");
}

void CRevarazCaptureDevice::HandleLocalRecordingConfigChange() {
  FUNC_STATE_ENTRY("DCD::HLRCC");
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  // The hub and the daily log are told independently; either may be absent without keeping the
  // news from the other.
  if (pHub) pHub->HandleLocalRecordingConfigChange();
  if (m_Links.m_pDailyDebugLog) m_Links.m_pDailyDebugLog->HandleConfigurationChange();
}

// Both counts are read in a single ReadRecords call, so they belong to the same state of the
// configuration.
void CRevarazCaptureDevice::GetMediaChannelCounts(int& iVideoChannels, int& iAudioChannels) {
  ReadRecords([&](const SBehaviourRecords& records) {
    iVideoChannels = records.m_Config.m_iNumVideoChannels;
    iAudioChannels = records.m_Config.m_iNumAudioChannels;
  });
}

// Does nothing without a storage management object. Without a messaging hub the object is still
// given the daily log and registered, only with no protocol link.
void CRevarazCaptureDevice::RegisterStorageManagement() {
  if (!m_pMedia->m_pStorageManagement) return;
  if (CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol()) {
    CStickyPtr<CHubStorageManagementLink> pLink(
        new AutoDeleteThreadObjectImpl<CHubStorageManagementLink>(pHub.Get(), m_Links.m_pRecordingControl));
    m_pMedia->m_pStorageManagement->SetMessagingProtocol(pLink.Get());
  }
  m_pMedia->m_pStorageManagement->SetDailyDebugLog(m_Links.m_pDailyDebugLog);
  // Registered last, once the link and the log have been handed over. Only a bare pointer is
  // passed; the media part remains the owner.
  RegisterWebExtension(L"Storage-Management", DAL_ADMINISTRATIVE, m_pMedia->m_pStorageManagement.get());
}

// May return null, and hands out a bare pointer, so the caller must check it and must not delete
// it.
CVideoStream* CRevarazCaptureDevice::GetVideoStream() { return m_pMedia->m_pVideoStream.Get(); }
CRevarazAudioStream* CRevarazCaptureDevice::GetAudioStream() { return m_pMedia->m_pAudioStream.Get(); }
