/*
 * Builds the board's capture device, wires its parts together, fills the behaviour's records with
 * board facts and defaults, and takes everything down in a fixed order. Construction makes the
 * streams, schedulers and writer first and hands the video stream its collaborators last, when
 * they all exist. Configuration then goes from the hardware version to the hardware context, from
 * there to plain facts, and through the board functions into the records, which are touched only
 * inside ChangeRecords. Restart and shutdown requests are not carried out here but passed to the
 * application's admin control. Destruction first ends the stream threads and then frees what those
 * threads use.
 */
#include "app/RevarazCaptureDevice.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "app/AnalogToDigital.h"
#include "app/AppAdminControl.h"
#include "app/AppParamsStorage.h"
#include "app/BluetoothStack.h"
#include "app/BoardConfiguration.h"
#include "app/BoardIdentity.h"
#include "app/Gpio.h"
#include "app/HardwareContext.h"
#include "app/serialport/LinuxSerialPort.h"
#include "app/ModemManagers.h"
#include "app/WirelessSensorWire.h"
#include "recording/MediaRecordersCollection.h"
#include "app/ProgParams.h"
#include "app/SensorExtensions.h"
#include "core/FunctionState.h"
#include "core/LimitedTextLogger.h"
#include "core/SafeStreamBuffer.h"
#include "core/Scheduler.h"
#include "core/SimpleThread.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "media/HubMediaWriterLink.h"
#include "media/MediaPacketParser.h"
#include "app/BoardMediaDevice.h"
#include "distribution/MediaPacketsSplitter.h"
#include "app/SensorExtensions.h"
#include "media/CodecEngine.h"
#include "media/MediaWriter.h"
#include "media/RevarazAudioOutStream.h"
#include "media/RevarazAudioStream.h"
#include "media/RevarazSound.h"
#include "media/VideoCapture.h"
#include "media/VideoEncode.h"
#include "media/VideoStream.h"
#include "media/VideoWrite.h"
#include "platform/FactoryArea.h"
#include "recording/StorageManagementWebExtension.h"

// Runs the storage's steps inside the behaviour's ChangeRecords, so they hold
// the lock every other reader and writer of the records takes.
class CRevarazCaptureDevice::CRecordsGuard final : public IParamsRecordsGuard {
 public:
  explicit CRecordsGuard(CCaptureDeviceBehaviorBase& device) : m_Device(device) {}
  // The records handed to the lambda are ignored because the storage already holds their addresses
  // from TieParamsStorage; what counts is that fnStep runs while ChangeRecords holds the lock. A
  // step must therefore not call ChangeRecords or anything else that takes the behaviour lock.
  void RunWithRecordsLocked(const std::function<void()>& fnStep) override {
    m_Device.ChangeRecords([&](SBehaviourRecords&) { fnStep(); });
  }

 private:
  CCaptureDeviceBehaviorBase& m_Device;
};

CRevarazCaptureDevice::CRevarazCaptureDevice() : CRevarazCaptureDevice(nullptr) {}

// The parts receive the device while it is still being built, so their constructors may keep the
// reference but must not rely on members declared after them. Member order in the header decides
// the real order of creation: modems, Bluetooth, serial forwarding and identity come before the
// trace, the parts listed here after it. The routing part gets two callbacks instead of the
// device: one copies its settings, the other reports objects it makes later.
CRevarazCaptureDevice::CRevarazCaptureDevice(IBoardObjectsTrace* pTrace)
    : m_pTrace(pTrace),
      m_pMedia(new CBoardMedia(*this)),
      m_pPower(new CBoardPowerControl(*this)),
      m_pDiagnostics(new CBoardDiagnostics(*this)),
      m_pPeripherals(new CBoardPeripherals(*this)),
      m_pRouting(new CBoardRouting([this] { return ReadRoutingSettings(); }, [this](const char* sz) { Made(sz); })) {
  // The battery packet, Wi-Fi and the storage pages are made by their
  // layers, in the board's order around the objects below.
  m_pMedia->m_pMediaHost.reset(new CBoardMediaDevice(*this));
  m_pMedia->m_pVideoStream.Reset(new AutoDeleteThreadObjectImpl<CVideoStream>());
  Made("video stream");
  m_pMedia->m_pAudioStream.Reset(new AutoDeleteThreadObjectImpl<CRevarazAudioStream>());
  Made("audio stream");
  m_pSendingScheduler.Reset(new AutoDeleteThreadObjectImpl<CScheduler>());
  Made("sending scheduler");
  m_pMedia->m_pAudioOutStream.reset(new CRevarazAudioOutStream());
  Made("audio out stream");
  // The ports owner is a face with an initializer in the class, so it already exists when this
  // body runs.
  m_pPortsProbe.reset(new CPortsProbeThread(m_pPortsOwner.get()));
  Made("ports probe");
  // The remote queue keeps its own reference on the splitter.
  m_pMedia->m_pMediaWriter.reset(new CMediaWriter(CreateMediaPacketsSplitter().Get()));
  Made("media writer");
  m_pHardwareContext.reset(new CHardwareContext());
  Made("hardware context");
  m_pMedia->m_pStorageManagement.reset(new CStorageManagementWebExtension());
  Made("storage management");
  // The wiring waits until here because the stream borrows plain pointers to the media host and
  // the writer, and the writer is made only after the stream. The lock is passed now although the
  // codec engine itself does not exist before InitSDKFeatures.
  m_pMedia->m_pVideoStream->SetCodecEngineLock(&m_pMedia->m_mxCodecEngine);
  m_pMedia->m_pVideoStream->SetDevice(m_pMedia->m_pMediaHost.get());
  m_pMedia->m_pVideoStream->SetDecodeDevice(m_pMedia->m_pMediaHost.get());
  m_pMedia->m_pVideoStream->SetMediaWriter(m_pMedia->m_pMediaWriter.get());
}

namespace {

// The overloads of IsHeld and Free let the destructor's release step treat sole owners and counted
// references alike. For a counted reference, Free gives up only the device's own share; the object
// lives on while somebody else holds one.
template <typename T>
bool IsHeld(const std::unique_ptr<T>& p) {
  return p != nullptr;
}
template <typename T>
bool IsHeld(const CStickyPtr<T>& p) {
  return static_cast<bool>(p);
}
template <typename T>
void Free(std::unique_ptr<T>& p) {
  p.reset();
}
template <typename T>
void Free(CStickyPtr<T>& p) {
  p.Reset();
}

}  // namespace

CRevarazCaptureDevice::~CRevarazCaptureDevice() {
  FUNC_STATE_ENTRY("DCD::~");
  const char* szState = "start";
  FUNC_STATE_PARAM(szState);
  // Each stage names its object (the trace hears it when one was made),
  // then the object goes: the board's order.
  auto stage = [&](const char* sz, bool bPresent) {
    // The state text changes even when there is nothing to free, while the trace hears only of
    // objects that were present.
    szState = sz;
    if (bPresent && m_pTrace) m_pTrace->Freed(sz);
  };
  auto release = [&](const char* sz, auto& p) {
    // Presence has to be read before Free; afterwards the pointer is empty and the trace would not
    // be told.
    stage(sz, IsHeld(p));
    Free(p);
  };
  m_pPower->ReleaseBatteryPackets(stage);
  release("A2D", m_pA2D);
  release("common serial port", m_pPeripherals->m_pCommonSerialPort);
  // Only the state inside the forwarding part is emptied here; the part itself is a member and
  // goes after this body. All steps run within one ChangeState call, and the ring goes last, once
  // forwarding has stopped and the handler is off the listener.
  m_pSerialForwarding->ChangeState([&](CSerialPortForwarding::SState& state) {
    stage("serial port buffer", IsHeld(state.m_pRing));
    // Termination takes the handler off the listener; a device ended without
    // it still leaves no handler that points at it.
    m_pPeripherals->StopSerialForwarding(state);
    CSerialPortForwarding::ReleaseHandler(state, m_Links.m_pSocketListener);
    state.m_pRing.Reset();
  });
  release("audio out stream", m_pMedia->m_pAudioOutStream);
  // The streams' threads use the media host, the media writer, the sound
  // device and the codec engine freed below: each stream's threads have
  // ended before its release, however long a loaded machine makes them take
  // (a line for every period they keep the release waiting).
  auto waitUntilEnded = [](const char* szWhat, const std::function<bool(unsigned long)>& fnWait) {
    // A false result means the period passed with the thread still running, so a warning is logged
    // and the wait starts again. There is no upper limit: a thread that does not end keeps the
    // destructor here.
    while (!fnWait(CVideoStream::THREAD_END_WAIT_MS))
      LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Still waiting for the %s to end.", szWhat);
  };
  stage("video stream", IsHeld(m_pMedia->m_pVideoStream));
  if (CVideoStream* pVideo = m_pMedia->m_pVideoStream.Get()) {
    // Close has to come before the wait, since it is what asks the thread to end. Resetting the
    // pointer alone would not do, as it drops one reference and proves nothing about the thread.
    pVideo->Close();
    waitUntilEnded("video stream thread", [pVideo](unsigned long ul) { return pVideo->WaitForThreadEnd(ul); });
  }
  m_pMedia->m_pVideoStream.Reset();
  stage("audio stream", IsHeld(m_pMedia->m_pAudioStream));
  if (CRevarazAudioStream* pAudio = m_pMedia->m_pAudioStream.Get()) {
    pAudio->Close();
    waitUntilEnded("audio threads", [pAudio](unsigned long ul) { return pAudio->WaitForThreads(ul); });
  }
  m_pMedia->m_pAudioStream.Reset();
  release("sound", m_pMedia->m_pSound);
  release("ports probe", m_pPortsProbe);
  // Its threads are ended (or waited for) by its own termination.
  release("media writer", m_pMedia->m_pMediaWriter);
  // Dropped only after the writer is gone. It has no stage of its own, so the trace is not told.
  m_pMedia->m_pMediaWriterHubLink.Reset();
  // The stand-in without Wi-Fi is no board object.
  stage("wifi", false);
  m_pRouting->FreeWifiMaintenance();
  stage("wireless sensor", m_pBoardModems->HasWirelessSensor());
  m_pBoardModems->FreeWirelessSensor();
  stage("bluetooth servers", m_pBluetooth->HasServers());
  m_pBluetooth->ReleaseObjects();
  release("sending scheduler", m_pSendingScheduler);
  release("hardware context", m_pHardwareContext);
  release("accelerometer", m_pPeripherals->m_pAccelerometer);
  stage("openvpn", m_pRouting->HasOpenVPN());
  m_pRouting->FreeOpenVPN();
  release("ecg", m_pMedia->m_pECG);
  release("magnetometer", m_pPeripherals->m_pMagnetometer);
  release("location calculator", m_pMedia->m_pLocationCalculator);
  release("codec engine", m_pMedia->m_pCodecEngine);
  // The running thread holds its own reference (and one on the device).
  release("gps thread", m_pPeripherals->m_pGPSThread);
  // The local-storage thread that runs its format job ended with the media
  // writer above.
  release("storage management", m_pMedia->m_pStorageManagement);
  stage("modem diagnostics", m_pBoardModems->HasDiagnostics());
  m_pBoardModems->FreeDiagnostics();
  // The parts and faces are destroyed after this body, in reverse order of declaration, which is
  // why the steps above can still call them.
  stage("end", false);
}

// Call this before SetConstantAndHardwareConfiguration, which selects the register layout only
// when a GPIO is already linked.
void CRevarazCaptureDevice::SetGPIO(CGpio* pGpio) {
  m_Links.m_pGPIO = pGpio;
  if (m_pPortsProbe) m_pPortsProbe->SetGPIO(pGpio);
}

void CRevarazCaptureDevice::TieParamsStorage(CRevarazAppParamsStorage& storage) {
  // The storage keeps the addresses; it reads and writes through them only
  // inside the guard, that is under the behaviour lock.
  SBehaviourRecords* pRecords = nullptr;
  // The address is carried out of the lambda on purpose: the records belong to the behaviour and
  // stay in place, but after this line they may be read or written only under the lock again.
  ChangeRecords([&](SBehaviourRecords& records) { pRecords = &records; });
  // Made once and kept by the device, so tying a second storage reuses the same guard. The storage
  // gets a plain pointer and must not use it once the device is gone.
  if (!m_pRecordsGuard) m_pRecordsGuard.reset(new CRecordsGuard(*this));
  storage.SetRecordsGuard(m_pRecordsGuard.get());
  storage.SetDeviceConfigurationRef(&pRecords->m_Config);
  storage.SetDeviceStatusRef(&pRecords->m_Status);
  storage.SetDeviceRulesRef(&pRecords->m_Rules);
  storage.SetDeviceGeoFences(&pRecords->m_Fences);
}

IScheduler* CRevarazCaptureDevice::GetScheduler() {
  // Without a hub there is no main scheduler, so callers must expect null.
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  return pHub ? pHub->GetScheduler() : nullptr;
}

IScheduler* CRevarazCaptureDevice::GetSendingScheduler(int& iIndex) {
  iIndex = 0;
  return m_pSendingScheduler.Get();
}

// ---- Identity ---------------------------------------------------------------------------------

void CRevarazCaptureDevice::InitSDKFeatures() {
  // A repeated call keeps the existing engine. The engine is made before the SDK is looked for, so
  // it exists even when the function returns early below.
  if (!m_pMedia->m_pCodecEngine) {
    m_pMedia->m_pCodecEngine.reset(new CCodecEngine());
    Made("codec engine");
  }
  board::ICodecSdk* pSdk = m_pIdentity->GetCodecSdk();
  if (!pSdk) {
    FUNC_STATE_ENTRY("DCD::InSDKF");
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Capture device: no codec SDK in this build.");
    return;
  }
  (void)board::InitSDKFeatures(*pSdk, m_pIdentity->Log());
}

void CRevarazCaptureDevice::InitDeviceOperationMode(EDeviceOperationMode& eMode) {
  // Without a hardware context the pin is passed as -1.
  const int iActionButtonPin = m_pHardwareContext ? m_pHardwareContext->GetActionButtonPortIndex() : -1;
  board::SOperationModeStart start;
  // The board function only decides, under the lock, and returns its decisions in start. The
  // toggles, the scheduling and the indication follow after the lock has been released.
  ChangeRecords([&](SBehaviourRecords& records) {
    start = board::InitDeviceOperationMode(iActionButtonPin, records.m_Rules, eMode);
  });
  m_pPower->AddNotificationToggles(start.m_iNotificationToggles);
  if (start.m_bScheduleLocalRecording) (void)ScheduleStartLocalRecording();
  if (start.m_bShowNotRecording) IndicateLocalRecordingStateToOutputPort(false);
  if (start.m_bClearRecorderEntries)
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Capture device: the recorder entries of operation mode %d are kept by the recorders.",
                    static_cast<int>(eMode));
}

// ---- Configuration ----------------------------------------------------------------------------

void CRevarazCaptureDevice::SetConstantAndHardwareConfiguration() {
  FUNC_STATE_ENTRY("DCD::SCAHC");
  // Without program parameters the version is taken as 1. The context and the probe are told
  // first, because the platform index, pins and port values read below come from them.
  m_iHWVersion = m_Links.m_pProgParams ? m_Links.m_pProgParams->m_iHardwareVersion : 1;
  if (m_pHardwareContext) m_pHardwareContext->SetHWVer(m_iHWVersion);
  if (m_pPortsProbe) m_pPortsProbe->SetHWVer(m_iHWVersion);
  if (m_Links.m_pGPIO && m_pHardwareContext) m_Links.m_pGPIO->SetRegisterLayout(m_pHardwareContext->GetPlatformIndex());
  board::SBoardPlatform row{};
  const int iHWVersion = m_iHWVersion;
  // A version below 1 is not looked up at all. In that case, as for a version without a platform
  // row, the model in the records stays as it was and a warning is logged.
  if (iHWVersion >= 1 && board::GetBoardPlatform(iHWVersion, row)) {
    ChangeRecords([&](SBehaviourRecords& records) { records.m_Config.m_wsDeviceModel = row.m_wszModelCode; });
  } else {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "No device model for hardware version: %d",
                    iHWVersion);
  }
  if (m_pHardwareContext) {
    m_pPower->SetLEDPins(m_pHardwareContext->GetBatteryLEDPortIndex(),
                         m_pHardwareContext->GetApplicationLEDPortIndex(0),
                         m_pHardwareContext->GetApplicationLEDPortIndex(1));
  }
  std::wstring wsID;
  (void)GetFlashFactoryID(wsID);

  // Facts are gathered before the lock is taken; without a context or a probe the structure's own
  // defaults stand.
  board::SBoardFacts facts;
  facts.m_iHWVersion = iHWVersion;
  if (m_pHardwareContext) {
    facts.m_bHasSerialPort = m_pHardwareContext->HasSerialPort();
    facts.m_bCanDisableConsole = m_pHardwareContext->HasConsoleDisableAbility();
    facts.m_iOutPortsCount = m_pHardwareContext->GetOutPortsCount();
  }
  if (m_pPortsProbe) {
    const int nInputs = m_pPortsProbe->GetPortsCount();
    for (int i = 0; i < nInputs; ++i) facts.m_vLastInputValues.push_back(m_pPortsProbe->GetLastPortValue(i));
  }
  bool bInputStreams = false;
  int nVideo = 0;
  int nAudio = 0;
  // The channel counts are copied out so that the steps after the lock can use them.
  ChangeRecords([&](SBehaviourRecords& records) {
    bInputStreams = board::SetConstantConfiguration(facts, records.m_Config, records.m_Rules);
    nVideo = records.m_Config.m_iNumVideoChannels;
    nAudio = records.m_Config.m_iNumAudioChannels;
  });
  m_pMedia->m_bInputStreamsMode = bInputStreams;
  // The capture's own image sizes and channel count come from the video
  // stream; in input-streams mode the stream decodes that many software
  // streams instead.
  if (m_pMedia->m_pVideoStream) {
    if (!bInputStreams) {
      ChangeRecords([&](SBehaviourRecords& records) {
        // The video count is read again because the capture can replace the one from the
        // constants. If the constants gave 1 and the capture published 4, the input numbering
        // below gets 4. In input-streams mode the first count stands, and the audio count is not
        // read again in either case.
        m_pMedia->m_pMediaHost->PublishInto(records.m_Config, [&] { m_pMedia->m_pVideoStream->SetVideoCaptureDeviceParameters(); });
        nVideo = records.m_Config.m_iNumVideoChannels;
      });
    } else {
      m_pMedia->m_pVideoStream->SetSoftwareInputStreamsMode(nVideo);
    }
  }
  m_pMedia->m_pInputNumbering->SetChannelCounts(nAudio, nVideo);
}

void CRevarazCaptureDevice::SetDefaultSoftwareConfiguration() {
  FUNC_STATE_ENTRY("DCD::SDSC");
  SetDefaultDeviceID();
  SetDefaultProductName();
  std::vector<int> vLast;
  // Element i holds the last value of input port i; without a probe the list stays empty.
  if (m_pPortsProbe) {
    const int nInputs = m_pPortsProbe->GetPortsCount();
    for (int i = 0; i < nInputs; ++i) vLast.push_back(m_pPortsProbe->GetLastPortValue(i));
  }
  SApplicationConnectionParams* pConnection = nullptr;
  {
    // This lock covers only the copy of the pointer. The block closes before ChangeRecords, which
    // takes the behaviour lock itself. The pointer may be null and is passed on as it is.
    CMutexProtection lock(m_mtxState);
    pConnection = m_pConnectionParams;
  }
  // ChangeRecords holds the behaviour lock, which also guards the connection
  // parameters.
  ChangeRecords([&](SBehaviourRecords& records) {
    board::SetDefaultSoftwareSettings(vLast, records.m_Config, records.m_Status, pConnection,
                                      m_pIdentity->GetProbeHost());
  });
  // The VPN settings come with their layer; the application gives the local
  // recorder its split size.
}


// ---- Input ports ------------------------------------------------------------------------------

int CRevarazCaptureDevice::GetSpecialStateAsPortValue(int iState) {
  // Special state 1 is the action button.
  return (iState == 1 && m_pPower->GetActionButtonState()) ? 1 : 0;
}

// Returns false so that an operation can log, count and fail in one return statement. The counter
// is what RefusedOperations reports. Operations without a channel use the default and are logged
// as channel -1.
bool CRevarazCaptureDevice::Refuse(const char* szOperation, int iChannel) {
  ++m_iRefused;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                  "Capture device: %s (channel %d) refused: no board hardware in this build.",
                  szOperation, iChannel);
  return false;
}

bool CRevarazCaptureDevice::RestartSystem(const char* szReason) {
  // The link is atomic and loaded once, so the pointer tested is the pointer used even if the
  // application changes the link meanwhile. True means that the request was handed to the admin
  // control, not that the restart has happened; false means that no control is linked. A null
  // reason is replaced by a fixed word.
  CAppAdminControl* p = m_Links.m_pAdminControl.load();
  if (!p) return false;
  p->SetInterest(DAC_DEVICE_OPERATIONS, ACI_RESET_DEVICE, szReason ? szReason : "restart");
  return true;
}
bool CRevarazCaptureDevice::Shutdown(const char* szReason) {
  CAppAdminControl* p = m_Links.m_pAdminControl.load();
  if (!p) return false;
  p->SetInterest(DAC_DEVICE_OPERATIONS, ACI_SHUTDOWN_DEVICE, szReason ? szReason : "shutdown");
  return true;
}
bool CRevarazCaptureDevice::RestartController() {
  CAppAdminControl* p = m_Links.m_pAdminControl.load();
  if (!p) return false;
  // This ends in a program restart request, unlike RestartSystem, which asks for a device reset.
  // The caller gives no reason, so the text is fixed.
  p->SetInterest(DAC_DEVICE_OPERATIONS, ACI_RESTART_PROGRAM, "external command");
  return true;
}

void CRevarazCaptureDevice::SetRecordingControl(CMediaRecordersCollection* pControl) {
  m_Links.m_pRecordingControl = pControl;
  // The settings object refers to the collection, so the collection must live until this is called
  // again or the device goes. Each call deletes the previous settings, which makes a pointer
  // obtained earlier from GetRecorderStorageSettings invalid. Passing null clears both the link
  // and the settings.
  m_pMedia->m_pRecorderStorage.reset(pControl ? new CRecorderStorageSettings(*pControl) : nullptr);
}
