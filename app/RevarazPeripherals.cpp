// The board's optional peripherals and its spare serial line: the Bluetooth
// controller, the accelerometer and magnetometer on the I2C bus, the PIR
// sensor; the serial GPS receiver ("Serial GPS Processor", its chunks parsed
// on the sending scheduler), PTZ frames, and the forwarding of the line's
// input to peers as serial-port media packets ("forward serial port").
//
// Threads: start-up, termination and the port's input run on the main
// thread; the parsing and forwarding jobs on the sending scheduler's thread;
// commands on whichever thread handles them. Writers of the serial line take
// m_mxCameraSerial; the forwarding state is the forwarding part's. Each
// job holds a device reference that its end or its abort gives back.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "app/BluetoothStack.h"
#include "app/BoardPeripherals.h"
#include "app/Gpio.h"
#include "app/HardwareContext.h"
#include "app/serialport/LinuxSerialPort.h"
#include "app/RevarazCaptureDevice.h"
#include "app/SensorExtensions.h"
#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/SafeStreamBuffer.h"
#include "core/SimpleThread.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "core/TimeComponents.h"
#include "core/UnitPaths.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "messaging/connection/packets/MediaPacket.h"
#include "transport/SocketTrafficListener.h"

namespace {

// Index of the serial channel this code serves. Methods that take a port number turn down other
// values, and the same number indexes the records' port list and marks the outgoing media packets.
constexpr int SERIAL_CHANNEL = 0;
constexpr int GPS_BAUD_RATE = 9600;
constexpr long long PIR_CHECK_INTERVAL = 2000000;
// Bits of the change mask given to ApplySerialPortParams. They are tested separately, so 0x401
// announces a change of the enabled flag and of the baud rate together.
constexpr unsigned int SERIAL_ENABLED_CHANGED = 0x400;
constexpr unsigned int SERIAL_BAUD_RATE_CHANGED = 0x001;

// The built-in device information record and the two RFCOMM services'
// identifiers, as stored.
const unsigned char s_abDeviceInformation[8] = {0x02, 0x00, 0x92, 0x83, 0x89, 0x87, 0x01, 0x65};
const unsigned char s_abVRXServiceID[16] = {0x43, 0x12, 0x56, 0xA5, 0x98, 0xF4, 0xE3, 0xBB,
                                           0xC1, 0xD2, 0x78, 0x66, 0x5A, 0x39, 0x28, 0x0D};
const unsigned char s_abControlServiceID[16] = {0x43, 0x12, 0x56, 0xA5, 0x98, 0xF4, 0xE3, 0xBB,
                                               0xC1, 0xD2, 0x78, 0x66, 0x5A, 0x39, 0x28, 0x0E};

void PeripheralsLog(const char* szFormat, const char* szText) {
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, szFormat, szText);
}
void PeripheralsLog(const char* szText) { LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s", szText); }

// The GPS thread's buffer and the event it waits on while the sending
// scheduler parses it.
struct SNMEAJobContext {
  SNMEAContext m_Context;
  CWinEvent m_evProcessed;
};

// "Serial GPS Processor": holds a device reference for as long as it runs.
class CSerialGPSThread : public CStickyThread {
 public:
  explicit CSerialGPSThread(CRevarazCaptureDevice* pDevice) : m_pDevice(pDevice) {}
  int ThreadMain(void*) override {
    // The release follows the main function and gives back the reference StartSerialGPS took. It
    // may be the last one, so m_pDevice must not be touched after it.
    m_pDevice->Peripherals().GPSThreadMainFunc();
    m_pDevice->Release();
    return 0;
  }

 private:
  CRevarazCaptureDevice* const m_pDevice;
};

}  // namespace

// ---- The peripherals part ------------------------------------------------------------------

CBoardPeripherals::CBoardPeripherals(CRevarazCaptureDevice& device) : m_Device(device) {}

CBoardPeripherals::~CBoardPeripherals() = default;

// ---- Peripheral discovery ---------------------------------------------------------------------

void CBoardPeripherals::LookForOtherPeripherals() {
  // Results are ignored, so a missing peripheral does not keep the next from being looked for. The
  // search may run again: existing servers and sensor extensions are kept.
  FUNC_STATE_ENTRY("DCD::LFOP");
  (void)LookForBluetooth();
  (void)LookForAccelerometer();
  (void)LookForMagnetometer();
  (void)LookForPIR();
  (void)m_Device.StartMotionEstimation();
}

// True means that a Bluetooth device was found, not that it is in use: if the local device cannot
// be opened, the result is still true, but no server is made and NoteStarted is not reached.
// Otherwise the order is local device, servers, the SDP records that name those servers, and
// advertising.
bool CBoardPeripherals::LookForBluetooth() {
  FUNC_STATE_ENTRY("DCD::LFBT");
  BT::IStack* pStack = m_Device.m_pBluetooth->GetStack();
  if (!pStack) return false;
  std::unique_ptr<CBTHostControlInterface> pHCI = pStack->CreateHostControlInterface();
  if (!pHCI || !pHCI->Open()) return false;
  const int iDevice = pHCI->FindDevice();
  if (iDevice < 0) return false;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "Found bluetooth device %d", iDevice);
  m_Device.m_pBluetooth->SetHCIDevice(iDevice);
  CBTLocalDevice* pMade = pStack->CreateLocalDevice();
  CStickyPtr<CBTLocalDevice> pDevice(pMade);
  if (pMade) pMade->Release();  // the creation's reference: pDevice holds it now
  if (!pDevice || !pDevice->Open(iDevice)) return true;
  if (pHCI->Start(iDevice)) PeripheralsLog("BT: Started device.");

  std::string sName;
  m_Device.ReadRecords([&](const SBehaviourRecords& records) { sName = mu::WideStringToNarrow(records.m_Status.m_wsName); });
  (void)pDevice->ReadLocalSupportedFeatures();
  (void)pDevice->DeleteStoredKeys();
  (void)pDevice->SetAutoEventMask();
  (void)pDevice->SetLocalName(sName.c_str());
  (void)pDevice->SetLEHostSupported(false, false);
  (void)pDevice->EnableSimplePairing(true);
  (void)pDevice->SetInquiryMode(2);
  (void)pDevice->SetDefaultLinkPolicy(15);
  (void)pDevice->SetClass(0x080520);
  const int iPower = pDevice->GetTransmitPowerLevel();
  const int iLEPower = pDevice->GetLETransmitPowerLevel();

  if (pHCI->Accept(iDevice)) PeripheralsLog("BT: Set link mode to accept.");
  if (pHCI->EnableScan(iDevice, true, true)) PeripheralsLog("BT: Enabled scan.");
  (void)pHCI->FindDevice();

  CStickyPtr<CMessagingProtocolManagement> pHub = m_Device.GetMessagingProtocol();
  CBoardBluetooth::SServers& bt = m_Device.m_pBluetooth->Servers();
  if (!bt.m_pAtt) CBoardBluetooth::Keep(bt.m_pAtt, pStack->CreateAttServer(pDevice.Get(), m_Device.m_Links.m_pSocketListener));
  if (bt.m_pAtt) {
    bt.m_pAtt->SetDeviceName(sName.c_str());
    bt.m_pAtt->SetConnectionManagement(pHub.Get());
    PeripheralsLog("Created attribures server");
  } else {
    PeripheralsLog("Failed to create attributes server");
  }

  // The second argument, 1 here and 2 for the control server, must agree with the last argument of
  // AddRFCommService below, or the SDP record would send clients to the wrong RFCOMM channel.
  if (!bt.m_pRFCommVRX)
    CBoardBluetooth::Keep(bt.m_pRFCommVRX, pHCI->StartRFCommServer(iDevice, 1, 1, pHub.Get(), m_Device.m_Links.m_pSocketListener));
  if (!bt.m_pRFCommVRX) PeripheralsLog("BT: Could not start VRX RFCOMM Server.");
  if (!bt.m_pRFCommControl)
    CBoardBluetooth::Keep(bt.m_pRFCommControl,
                          pHCI->StartRFCommServer(iDevice, 2, 1, m_Device.m_Links.m_pBinaryControl, m_Device.m_Links.m_pSocketListener));
  if (!bt.m_pRFCommControl) PeripheralsLog("BT: Could not start device control RFCOMM Server.");

  PeripheralsLog("BT: Starting SDP Service");
  if (!bt.m_pSDP) CBoardBluetooth::Keep(bt.m_pSDP, pStack->CreateSDPServer(m_Device.m_Links.m_pSocketListener));
  if (bt.m_pSDP) {
    (void)bt.m_pSDP->AddSDPService();
    (void)bt.m_pSDP->AddDeviceInformationService(s_abDeviceInformation, sizeof(s_abDeviceInformation));
    // A service is announced only if its server exists, so that clients are not sent to one that
    // failed to start.
    if (bt.m_pAtt) (void)bt.m_pSDP->AddGATTService();
    if (bt.m_pRFCommVRX) (void)bt.m_pSDP->AddRFCommService("VRX TCP", s_abVRXServiceID, 1);
    if (bt.m_pRFCommControl) (void)bt.m_pSDP->AddRFCommService("Device Control", s_abControlServiceID, 2);
  } else {
    PeripheralsLog("Could not create SDP server.");
  }

  (void)pDevice->SetExtInquiryResponse(sName.c_str(), iPower, s_abVRXServiceID);
  (void)pDevice->SetLEAdvertisingData(sName.c_str(), iLEPower);
  (void)pDevice->EnableLEAdvertising(true);

  // Creating the handler and adding it to the socket listener share this branch, which keeps a
  // second search from adding it twice.
  if (!bt.m_pEvents) {
    CBoardBluetooth::Keep(bt.m_pEvents, pStack->CreateEventsHandler(pDevice.Get()));
    if (bt.m_pEvents && m_Device.m_Links.m_pSocketListener) (void)m_Device.m_Links.m_pSocketListener->AddHandler(bt.m_pEvents.Get());
  }
  if (!bt.m_pEvents) PeripheralsLog("BT: Failed to create local device events handler.");
  m_Device.m_pBluetooth->NoteStarted();
  return true;
}

// The extension is set up while a local pointer owns it, and m_pAccelerometer is filled near the
// end; a result of false leaves it empty for a later try. The registrations get a raw pointer,
// which stays good because moving the unique_ptr does not move the object.
bool CBoardPeripherals::LookForAccelerometer() {
  if (m_pAccelerometer) return true;
  const std::string sPath = mu::UnitPath(std::string("/sys/bus/i2c/devices/1-0019"));
  if (!mu::FileExists(sPath.c_str())) {
    PeripheralsLog("Failed to find accelerometer in path: %s", sPath.c_str());
    return false;
  }
  PeripheralsLog("Found accelerometer by variables path: %s", sPath.c_str());
  std::unique_ptr<CAccelerometerControlExtension> pExtension;
  if (m_pSensorsFactory) pExtension = m_pSensorsFactory->CreateAccelerometer();
  if (!pExtension) {
    PeripheralsLog("No accelerometer extension in this build.");
    return false;
  }
  pExtension->SetVariablesPath(sPath + "/");
  const int iIndex = m_Device.RegisterDiagnosticChannel(pExtension.get(), L"Raw Acceleration",
                                               CCaptureDeviceConfiguration::DVT_UNDEFINED,
                                               CCaptureDeviceConfiguration::DVE_INT16LE, 3, 10);
  pExtension->SetDiagnosticStreamChannel(0, iIndex);
  CStickyPtr<CMessagingProtocolManagement> pHub = m_Device.GetMessagingProtocol();
  pExtension->SetProtocolManagement(pHub.Get());
  pExtension->SetDeviceID(m_Device.GetDeviceID());
  pExtension->SetMainScheduler(m_Device.GetScheduler());
  pExtension->LatchInterrupts();
  pExtension->CorrectRegisterValuesForHW();
  if (!pExtension->RestoreFromSavedSettings()) (void)pExtension->Restart();
  m_pAccelerometer = std::move(pExtension);
  // Without this, a flag left set by an earlier termination would make TerminateAccelerometer skip
  // the new instance.
  m_bAccelerometerTerminated = false;
  m_Device.RegisterWebExtension(L"Accelerometer", DAL_ACTIVE, m_pAccelerometer.get());
  return true;
}

bool CBoardPeripherals::LookForMagnetometer() {
  if (m_pMagnetometer) return true;
  const std::string sPath = mu::UnitPath(std::string("/sys/bus/i2c/devices/1-000e"));
  if (!mu::FileExists(sPath.c_str())) {
    PeripheralsLog("Failed to find magnetometer in path: %s", sPath.c_str());
    return false;
  }
  PeripheralsLog("Found magnetometer by variables path: %s", sPath.c_str());
  std::unique_ptr<CMagnetometerControlExtension> pExtension;
  if (m_pSensorsFactory) pExtension = m_pSensorsFactory->CreateMagnetometer();
  if (!pExtension) {
    PeripheralsLog("No magnetometer extension in this build.");
    return false;
  }
  m_pMagnetometer = std::move(pExtension);
  m_Device.RegisterWebExtension(L"Magnetometer", DAL_ACTIVE, m_pMagnetometer.get());
  return true;
}

bool CBoardPeripherals::LookForPIR() {
  // Other board versions return before the flag, the clearing pulse and the job; StopPIRCheck
  // later goes by that flag.
  switch (m_Device.m_iHWVersion) {
    case 5: case 6: case 7: case 8: case 9: case 12: break;
    default: return false;
  }
  m_bHasPIR = true;
  m_Device.m_pPower->ClearPIRState();
  if (IScheduler* pMain = m_Device.GetScheduler()) {
    // One check, also when the search runs again.
    (void)pMain->RemoveTask(nullptr, &TimeToCheckPIR);
    (void)m_Device.ScheduleOwnJob(pMain, PIR_CHECK_INTERVAL, "Check PIR State", &TimeToCheckPIR);
  }
  return true;
}

// Static, with the device as context, because ScheduleOwnJob passes the device. While terminating
// it releases the job's reference itself and leaves bReschedule alone, so the job ends; returning
// without the release would keep the device alive.
void CBoardPeripherals::TimeToCheckPIR(IScheduler*, void* pContext, int, bool& bReschedule) {
  auto* pDevice = static_cast<CRevarazCaptureDevice*>(pContext);
  if (pDevice->IsTerminating()) {
    pDevice->Release();
    return;
  }
  if (pDevice->m_pPortsProbe && pDevice->m_pPortsProbe->IsPIRInterruptActive()) pDevice->Power().ClearPIRState();
  // The job keeps its reference while it repeats.
  bReschedule = true;
}

// ---- The common serial line ------------------------------------------------------------------

CLinuxSerialPort* CBoardPeripherals::OpenCommonSerialPort(int iBaudRate) {
  // The object is made once and outlives a failed opening, so a pointer handed out earlier, such
  // as the one the GPS thread keeps, stays good. The rate counts only if the port is opened here;
  // with an open descriptor it is ignored and callers use SetBaudRate. The callers here hold the
  // serial mutex.
  if (!m_pCommonSerialPort) {
    m_pCommonSerialPort.reset(new CLinuxSerialPort());
    m_Device.Made("common serial port");
  }
  if (m_pCommonSerialPort->GetDescriptor() < 0 &&
      !m_pCommonSerialPort->Open(mu::UnitPath(std::string("/dev/ttyS1")).c_str(), iBaudRate))
    return nullptr;
  return m_pCommonSerialPort.get();
}

// ---- GPS ----------------------------------------------------------------------------------------

void CRevarazCaptureDevice::EnableGPS(bool bEnable) {
  FUNC_STATE_ENTRY("DCD::EnGPS");
  // Without the serial receiver the request goes to the modems and ends there. With it the
  // receiver's pin is driven; a missing hardware context skips the pin but not the active flag.
  if (!m_pPeripherals->IsSerialGPS()) {
    (void)EnableModemsGPS(bEnable);
    return;
  }
  if (m_pHardwareContext) SetPin(m_pHardwareContext->GetGPSReceiverPortIndex(), bEnable ? 1 : 0);
  SetGPSActiveFlag(bEnable);
}

// Starts the reader if the records enable both GPS and the standalone receiver, the board has a
// receiver pin and no thread object exists yet; a second call therefore returns false. Once
// m_bSerialGPS is set, EnableGPS switches the pin instead of the modems.
bool CBoardPeripherals::StartSerialGPS() {
  bool bGPS = false;
  bool bStandalone = false;
  m_Device.ReadRecords([&](const SBehaviourRecords& records) {
    bGPS = records.m_Config.m_bGPSEnable;
    bStandalone = records.m_Config.m_bStandaloneGPSEnable;
  });
  if (!bGPS || !bStandalone || !m_Device.m_pHardwareContext || m_Device.m_pHardwareContext->GetGPSReceiverPortIndex() < 0 ||
      m_pGPSThread)
    return false;
  {
    CMutexProtection serial(m_mxCameraSerial);
    // Must come before the thread starts, because the thread takes the port pointer once and
    // without this lock. A failed opening leaves the object in place and does not stop the start.
    if (!m_pCommonSerialPort) (void)OpenCommonSerialPort(GPS_BAUD_RATE);
  }
  m_bSerialGPS = true;
  m_pGPSThread.Reset(new AutoDeleteThreadObjectImpl<CSerialGPSThread>(&m_Device));
  m_Device.AddRef();  // the thread's
  if (!m_pGPSThread->StartThread("Serial GPS Processor", nullptr, nullptr)) {
    m_Device.Release();
    // No thread will signal this event, so it is done here; m_pGPSThread stays set, and
    // WaitForGPSThreadEnd would otherwise wait out its full time.
    m_evGPSThreadEnded.Signal();
    PeripheralsLog("Failed to start the serial GPS thread.");
    return false;
  }
  return true;
}

bool CBoardPeripherals::WaitForGPSThreadEnd(unsigned long ulMilliseconds) {
  // True at once when no thread object was made. The event comes before the thread gives back its
  // device reference, so true does not mean that this reference is gone.
  if (!m_pGPSThread) return true;
  return m_evGPSThreadEnded.Wait(ulMilliseconds);
}

void CBoardPeripherals::GPSThreadMainFunc() {
  FUNC_STATE_ENTRY("DCD::GPSTMF");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  m_Device.SetGPSGlobalTimeSupport(true);
  // The context lives on this thread's stack while the sending scheduler and the device hold
  // pointers to it. Hence the wait after a queued job, and UnsetNMEAContext before the ended
  // event.
  SNMEAJobContext job;
  SNMEAContext& context = job.m_Context;
  m_Device.SetNMEAContext(&context);
  CLinuxSerialPort* pPort = m_pCommonSerialPort.get();  // made before the thread
  while (!m_Device.IsTerminating()) {
    szStage = "loopstart";
    job.m_evProcessed.Reset();
    // A buffer that parsing leaves full has no room for further input, so its text is given up.
    // The check also keeps iRoom between 1 and BUFFER_SIZE for the receive below.
    if (context.m_iLength >= SNMEAContext::BUFFER_SIZE || context.m_iLength < 0) {
      m_Device.Warn("NMEA buffer is full (%d bytes) - reseting buffer.", context.m_iLength);
      context.m_iLength = 0;
    }
    szStage = "receive";
    const int iRoom = SNMEAContext::BUFFER_SIZE - context.m_iLength;
    const int iReceived = pPort ? pPort->Receive(context.m_pBuffer.get() + context.m_iLength, iRoom, 10) : -1;
    if (iReceived > 0 && iReceived <= iRoom) {
      context.m_iLength += iReceived;
      // Taken before the job is queued, because the job may finish and release before Schedule
      // returns. If nothing was queued, the reference is given back in the else branch.
      m_Device.AddRef();  // the job's
      if (m_Device.m_pSendingScheduler &&
          m_Device.m_pSendingScheduler->Schedule(0, "process NMEA buffer", &m_tskProcessNMEA, nullptr, nullptr, &job, 0)) {
        // A job queued after termination aborted the scheduler's jobs would
        // never run: take it off again, its abort wakes this thread.
        if (m_Device.IsTerminating()) (void)m_Device.m_pSendingScheduler->RemoveTask(&m_tskProcessNMEA, nullptr, &job, 0);
        szStage = "wait for processing";
        (void)job.m_evProcessed.Wait(INFINITE_TIMEOUT);
      } else {
        m_Device.Release();
      }
    }
    szStage = "sleep / wait for termination";
    if (m_Device.WaitForTermination(1000)) break;
  }
  szStage = "final";
  m_Device.UnsetNMEAContext(&context);
  m_evGPSThreadEnded.Signal();
}

// Runs while the GPS thread is blocked on the event. Termination skips the parsing but not the
// signal and the release; without them that thread would hang and the device would stay
// referenced.
void CBoardPeripherals::TimeToProcessNMEA(IScheduler*, void* pContext, int, bool&) {
  FUNC_STATE_ENTRY("DCD::TTPNMEA");
  auto* pJob = static_cast<SNMEAJobContext*>(pContext);
  if (!m_Device.IsTerminating()) {
    EGPSLocationStatus eStatus = GLS_UNKNOWN;
    int iSatellites = 0;
    (void)m_Device.ProcessNMEABuffer(pJob->m_Context, eStatus, iSatellites);
  }
  // The GPS thread may leave (and its context go) once signalled.
  pJob->m_evProcessed.Signal();
  m_Device.Release();
}

// Replaces the job's end when it is taken off unrun: the GPS thread waits without limit and must
// be woken here.
void CBoardPeripherals::AbortProcessNMEA(IScheduler*, void* pContext, int) {
  static_cast<SNMEAJobContext*>(pContext)->m_evProcessed.Signal();
  m_Device.Release();
}

void CBoardPeripherals::AbortScheduledMethod(IScheduler*, void*, int) { m_Device.Release(); }

// ---- Serial-port forwarding ---------------------------------------------------------------------

void CBoardPeripherals::ReadSerialChannel(int& iBaudRate, bool& bEnabled, bool& bStreaming) const {
  // Cleared first, so an empty port list leaves the caller with rate 0 and both flags false.
  iBaudRate = 0;
  bEnabled = false;
  bStreaming = false;
  m_Device.ReadRecords([&](const SBehaviourRecords& records) {
    const auto& vPorts = records.m_Status.m_vSerialPorts;
    if (vPorts.empty()) return;
    iBaudRate = vPorts[SERIAL_CHANNEL].m_iBaudRate;
    bEnabled = vPorts[SERIAL_CHANNEL].m_bEnabled;
    bStreaming = vPorts[SERIAL_CHANNEL].m_bStreaming;
  });
}

void CBoardPeripherals::SetSerialChannelStreaming(bool bStreaming) {
  m_Device.ChangeRecords([&](SBehaviourRecords& records) {
    auto& vPorts = records.m_Status.m_vSerialPorts;
    if (!vPorts.empty()) vPorts[SERIAL_CHANNEL].m_bStreaming = bStreaming;
  });
}

// Opens or retunes the shared port, prepares ring and handler, replaces the forwarding job and
// marks the channel as streaming. The serial lock is released before ChangeState, so the two are
// not nested here. False for another port number, or when preparation or scheduling fails.
bool CBoardPeripherals::StartStreamingFromSerialPort(int iPort) {
  FUNC_STATE_ENTRY("DCD::SSFSP");
  if (iPort != SERIAL_CHANNEL) return false;
  int iBaudRate = 0;
  bool bEnabled = false;
  bool bStreaming = false;
  ReadSerialChannel(iBaudRate, bEnabled, bStreaming);
  CLinuxSerialPort* pPort = nullptr;
  {
    CMutexProtection serial(SerialLock());
    if (CommonSerialPort() && CommonSerialPort()->GetDescriptor() >= 0) {
      (void)CommonSerialPort()->SetBaudRate(iBaudRate);
      pPort = CommonSerialPort();
    } else {
      pPort = OpenCommonSerialPort(iBaudRate);
    }
  }
  return m_Device.m_pSerialForwarding->ChangeState([&](CSerialPortForwarding::SState& state) {
    if (!CSerialPortForwarding::PrepareRingAndHandler(state, pPort, m_Device.m_Links.m_pSocketListener, &m_Device)) return false;
    // A second start replaces the running job rather than doubling it.
    if (m_Device.m_pSendingScheduler) (void)m_Device.m_pSendingScheduler->RemoveTask(&m_tskForwardSerialPort, nullptr);
    const bool bScheduled = ScheduleSerialPortInputForwarding();
    // Input is asked for once a job is there to drain the ring; the other way round, bytes could
    // pile up with nothing to take them out.
    if (bScheduled) {
      state.m_pHandler->SetInputWanted(true);
      SetSerialChannelStreaming(true);
    }
    return bScheduled;
  });
}

// Called from within ChangeState, which supplies the state. Input is switched off before the job
// is removed, so the ring is not filled after its reader has gone. The port itself stays open.
void CBoardPeripherals::StopSerialForwarding(CSerialPortForwarding::SState& state) {
  if (state.m_pHandler) state.m_pHandler->SetInputWanted(false);
  if (m_Device.m_pSendingScheduler) (void)m_Device.m_pSendingScheduler->RemoveTask(&m_tskForwardSerialPort, nullptr);
}

bool CBoardPeripherals::StopStreamingFromSerialPort(int iPort) {
  FUNC_STATE_ENTRY("DCD::SSFSP");
  return m_Device.m_pSerialForwarding->ChangeState([&](CSerialPortForwarding::SState& state) {
    if (iPort != SERIAL_CHANNEL || !state.m_pHandler) return false;
    SetSerialChannelStreaming(false);
    StopSerialForwarding(state);
    return true;
  });
}

// Works from the records, so new values must be stored before the call. Disabling wins over a new
// rate: with mask 0x401 and the port now disabled, forwarding stops and the method returns before
// looking at the rate. A new rate is applied only while the channel streams; otherwise the next
// start sets it. True also when there was nothing to do.
bool CBoardPeripherals::ApplySerialPortParams(int iPort, unsigned int uChangeMask) {
  FUNC_STATE_ENTRY("DCD::ASPP");
  if (iPort != SERIAL_CHANNEL) return false;
  int iBaudRate = 0;
  bool bEnabled = false;
  bool bStreaming = false;
  ReadSerialChannel(iBaudRate, bEnabled, bStreaming);
  if ((uChangeMask & SERIAL_ENABLED_CHANGED) &&
      m_Device.m_pSerialForwarding->ChangeState([&](CSerialPortForwarding::SState& state) {
        if (bEnabled || !state.m_pHandler) return false;
        SetSerialChannelStreaming(false);
        StopSerialForwarding(state);
        return true;
      }))
    return true;
  if ((uChangeMask & SERIAL_BAUD_RATE_CHANGED) && bStreaming) {
    CMutexProtection serial(SerialLock());
    if (CommonSerialPort() && CommonSerialPort()->GetDescriptor() >= 0)
      return CommonSerialPort()->SetBaudRate(iBaudRate) != 0;
  }
  return true;
}

bool CBoardPeripherals::ScheduleSerialPortInputForwarding() {
  FUNC_STATE_ENTRY("DCD::SSPIF");
  CStickyPtr<CMessagingProtocolManagement> pHub = m_Device.GetMessagingProtocol();
  SStreamSource source;
  source.m_iDeviceID = m_Device.GetDeviceID();
  source.m_eChannelType = SCT_SERIAL_PORT;
  source.m_iChannelIndex = SERIAL_CHANNEL;
  const int iRate = pHub ? pHub->EstimatePacketRate(source) : 0;
  // No hub counts as rate 0 and is refused too. The check protects the division below, where a
  // rate of -1 would make the divisor 0.
  if (iRate < 1) {
    m_Device.Warn("Invalid serial port input packet rate calculation: %d", iRate);
    return false;
  }
  // The job runs a little more often than the estimated packet rate: 99 gives 1000000 / 100 =
  // 10000, and the smallest rate, 1, gives 500000. The cast keeps the + 1 from overflowing at the
  // largest int.
  const long long llInterval = 1000000LL / (static_cast<long long>(iRate) + 1);
  m_Device.AddRef();  // the job's
  if (!m_Device.m_pSendingScheduler || !m_Device.m_pSendingScheduler->Schedule(llInterval, "forward serial port", &m_tskForwardSerialPort,
                                                             nullptr, nullptr, &m_Device, 0)) {
    m_Device.Release();
    return false;
  }
  return true;
}

// Moves waiting input from the port into the ring; the sending is left to
// TimeToForwardSerialPortInput. The amount is read once, so bytes that arrive meanwhile wait for
// the next call and steady input cannot hold the loop.
void CBoardPeripherals::ReadAndForwardFromSerialPort() {
  FUNC_STATE_ENTRY("DCD::RAFFSP");
  CLinuxSerialPort* pPort = CommonSerialPort();
  CStickyPtr<CSafeStreamBuffer> pRing = m_Device.m_pSerialForwarding->GetRing();
  if (!pPort || !pRing) return;
  int iWaiting = pPort->GetAvailableReadQueueLength();
  while (iWaiting > 0) {
    int iBlock = 0;
    void* pBlock = pRing->AllocateBlockGetSize(iBlock);
    if (!pBlock || iBlock <= 0) {
      // No room: read the rest off the port and drop it, or the port stays
      // readable and the main loop is woken for it again and again.
      unsigned char abScratch[1024];
      // With 3000 bytes waiting and no room in the ring, full reads drop 1024, 1024 and 952 bytes.
      const int iReceived = pPort->Receive(abScratch, std::min(iWaiting, static_cast<int>(sizeof(abScratch))), 0);
      if (iReceived <= 0) break;
      m_Device.m_pSerialForwarding->DropInput(iReceived);
      iWaiting -= iReceived;
      continue;
    }
    const int iWanted = std::min(iWaiting, iBlock);
    const int iReceived = pPort->Receive(pBlock, iWanted, 0);
    // An allocated block must be committed even when nothing usable came in; the written length 0
    // gives it back unused.
    if (iReceived <= 0 || iReceived > iWanted) {
      (void)pRing->CommitWrittenBlock(pBlock, 0, iBlock);
      break;
    }
    (void)pRing->CommitWrittenBlock(pBlock, iReceived, iBlock);
    m_Device.m_pSerialForwarding->NoteInputKept();
    iWaiting -= iReceived;
    if (iReceived < iWanted) break;
  }
}

// Drains the ring into media packets. bReschedule is set before the early returns, so a missing
// ring, hub or size limit skips this round only, while termination ends the job and gives its
// reference back.
void CBoardPeripherals::TimeToForwardSerialPortInput(IScheduler*, void*, int, bool& bReschedule) {
  FUNC_STATE_ENTRY("DCD::TTFSPI");
  if (m_Device.IsTerminating()) {
    m_Device.Release();
    return;
  }
  // The job keeps its reference while it repeats.
  bReschedule = true;
  CStickyPtr<CSafeStreamBuffer> pRing = m_Device.m_pSerialForwarding->GetRing();
  CStickyPtr<CMessagingProtocolManagement> pHub = m_Device.GetMessagingProtocol();
  if (!pRing || !pHub) return;
  int iMaxSize = 0;
  m_Device.ReadRecords([&](const SBehaviourRecords& records) { iMaxSize = records.m_Status.m_iMaxPacketDataSize; });
  if (iMaxSize < 1) return;
  SMediaPacket media;
  media.iDeviceID = m_Device.GetDeviceID();
  media.eChannelType = SCT_SERIAL_PORT;
  media.iChannel = SERIAL_CHANNEL;
  // Both flags are set because a packet is complete in itself: a block above iMaxSize goes out as
  // separate packets with their own numbers. With a limit of 1000, a block of 2500 becomes 1000,
  // 1000 and 500, sharing the timestamp of this run.
  media.dwFlags = SMediaPacket::MPF_FIRST_FRAGMENT | SMediaPacket::MPF_LAST_FRAGMENT;
  media.ullTimestamp = static_cast<uint64_t>(mu::GetTimestamp());
  for (;;) {
    int iBlock = 0;
    void* pBlock = pRing->PollBlockToRead(iBlock);
    if (!pBlock || iBlock <= 0) break;
    const int iSize = std::min(iBlock, iMaxSize);
    SBinaryPacketFields* pPacket = pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_SERIAL_PORT);
    // Nothing has been committed yet, so the bytes stay in the ring for the next run. In the
    // failure further down they are committed and thereby dropped.
    if (!pPacket) {
      m_Device.Warn("Failed to allocate a binary general packet for forwarding %d bytes of serial port data.", iSize);
      break;
    }
    media.iPacketNumber = m_Device.m_pSerialForwarding->NextPacketNumber();
    media.pData = static_cast<const unsigned char*>(pBlock);
    media.iDataLength = iSize;
    if (!pPacket->AllocateMediaPacket(media)) {
      (void)pRing->CommitReadBlock(pBlock, iSize);
      m_Device.Warn("Failed to allocate memory for a binary media packet for forwarding %d bytes of serial port data.",
           iSize);
      pHub->ReturnPacket(pPacket);
      break;
    }
    // The ring's bytes are given back only after the distribution, which
    // may still read them for the guest monitors.
    const bool bDistributed = pHub->DistributeRemoteDeviceMedia(media, pPacket);
    (void)pRing->CommitReadBlock(pBlock, iSize);
    if (!bDistributed) {
      m_Device.Warn("Failed to distribute %d bytes of serial port data.", iSize);
      // Still the caller's when the hub never took it for sending.
      if (pPacket->m_iPoolStatus.load() == SBinaryPacketFields::PPS_LOCKED) pHub->ReturnPacket(pPacket);
    }
  }
}

// Writes only to a port that is already open and does not touch its rate. A length of 0 passes the
// check and goes to Send; what is refused ends in the warning and false.
bool CBoardPeripherals::SendSerialPortData(int iPort, const void* pData, int iSize) {
  FUNC_STATE_ENTRY("DCD::SSPD");
  if (iPort == SERIAL_CHANNEL && pData && iSize >= 0) {
    CMutexProtection serial(m_mxCameraSerial);
    if (m_pCommonSerialPort && m_pCommonSerialPort->GetDescriptor() >= 0)
      return m_pCommonSerialPort->Send(pData, iSize) != 0;
  }
  m_Device.Warn("Not prepared to send %d bytes to serial port #%d", iSize, iPort);
  return false;
}

// Sends a camera frame over the line that forwarding may be using as well. The port is opened if
// need be and set to the PTZ rate. With forwarding on, PTZ at 2400 and the channel at 9600, the
// line goes to 2400, carries the frame and returns to 9600. Without forwarding it stays at the PTZ
// rate until something sets another.
bool CBoardPeripherals::SendBufferToCameraEngine(const unsigned char* pData, int iLength) {
  FUNC_STATE_ENTRY("DCD::SBTCE");
  if (!pData || iLength <= 0) return false;
  int iPtzBaudRate = 0;
  m_Device.ReadRecords([&](const SBehaviourRecords& records) { iPtzBaudRate = records.m_Config.m_iPtzSerialBaudRate; });
  int iChannelBaudRate = 0;
  bool bEnabled = false;
  bool bStreaming = false;
  ReadSerialChannel(iChannelBaudRate, bEnabled, bStreaming);
  // Asked before the serial mutex is taken, so the forwarding state is not consulted while that
  // mutex is held.
  const bool bForwarding = m_Device.m_pSerialForwarding->IsForwarding();
  CMutexProtection serial(m_mxCameraSerial);
  bool bReady = false;
  if (m_pCommonSerialPort && m_pCommonSerialPort->GetDescriptor() >= 0)
    bReady = m_pCommonSerialPort->SetBaudRate(iPtzBaudRate) != 0;
  else
    bReady = OpenCommonSerialPort(iPtzBaudRate) != nullptr;
  if (!bReady) return false;
  const bool bSent = m_pCommonSerialPort->Send(pData, iLength) != 0;
  if (bForwarding) {
    // The frame leaves the line at the camera's rate before it changes back.
    m_pCommonSerialPort->WaitUntilSent();
    (void)m_pCommonSerialPort->SetBaudRate(iChannelBaudRate);
  }
  return bSent;
}

// ---- Termination --------------------------------------------------------------------------------

void CBoardPeripherals::RemoveSerialPortHandler() {
  m_Device.m_pSerialForwarding->ChangeState(
      [&](CSerialPortForwarding::SState& state) { CSerialPortForwarding::ReleaseHandler(state, m_Device.m_Links.m_pSocketListener); });
}

// Acts once per accelerometer found, as the flag is set before the work. The object is kept, which
// matters because the registrations hold a raw pointer to it.
void CBoardPeripherals::TerminateAccelerometer() {
  if (!m_pAccelerometer || m_bAccelerometerTerminated) return;
  m_bAccelerometerTerminated = true;
  m_pAccelerometer->SetRegisterValuesForShutdown();
  m_pAccelerometer->Terminate();
}

void CBoardPeripherals::StopPIRCheck() {
  if (!m_bHasPIR) return;
  if (IScheduler* pMain = m_Device.GetScheduler()) (void)pMain->RemoveTask(nullptr, &TimeToCheckPIR);
  m_Device.m_pPower->ClearPIRState();
}

void CBoardPeripherals::DisconnectBluetooth(const char*& szStage) {
  m_Device.m_pBluetooth->Disconnect(m_Device.m_Links.m_pSocketListener, szStage);
}

void CRevarazCaptureDevice::DisconnectBluetooth() {
  const char* szStage = "";
  m_pPeripherals->DisconnectBluetooth(szStage);
}

bool CRevarazCaptureDevice::SendBufferToCameraEngine(const unsigned char* pData, int iLength) {
  return m_pPeripherals->SendBufferToCameraEngine(pData, iLength);
}

bool CRevarazCaptureDevice::StartStreamingFromSerialPort(int iPort) {
  return m_pPeripherals->StartStreamingFromSerialPort(iPort);
}

bool CRevarazCaptureDevice::StopStreamingFromSerialPort(int iPort) {
  return m_pPeripherals->StopStreamingFromSerialPort(iPort);
}

bool CRevarazCaptureDevice::ApplySerialPortParams(int iPort, unsigned int uChangeMask) {
  return m_pPeripherals->ApplySerialPortParams(iPort, uChangeMask);
}
