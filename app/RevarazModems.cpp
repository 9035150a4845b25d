// The board's modems and the wireless-sensor dongle: the attached USB
// devices are matched against the built-in tables of supported modems, and
// each match gets a thread that owns its manager for the life of the
// program ("Modem Management" for AT modems with PPP, "QMI Management" for
// QMI modems). Beside a modem the unit can capture the modem maker's
// diagnostics once per run. The managers come through the factory the
// application hands over (ModemManagers.h).
//
// The tables and the diagnostics run on the main thread at start-up; each
// modem thread holds a reference on the device (through its delegate) and
// is counted by the threads gate, so termination can wait for their end.
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/ModemCommandsThreadDelegate.h"
#include "app/ModemManagers.h"
#include "app/ProgParams.h"
#include "app/RevarazCaptureDevice.h"
#include "app/UsbDevicesList.h"
#include "app/WirelessSensorWire.h"
#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/SystemActions.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "links/process/TrackExtProcess.h"
#include "recording/MediaRecorderConfiguration.h"
#include "transport/FileConnections.h"
#include "transport/SocketTrafficListener.h"

// One AT modem: the device nodes it takes ("Ports used" nodes of the
// prefix from the next free number on) and its ports' offsets in that
// block (-1: none).
struct SATModemRow {
  unsigned short usVendor;
  unsigned short usProduct;
  EModemDeviceType eType;
  const char* szPrefix;
  int iPortsUsed;
  int iATPort;
  int iDataPort;
  int iNMEAPort;
  int iMode;
};

namespace {

const SATModemRow s_aATModems[] = {
    {0x1199, 0x683C, MDT_1199_683C, "/dev/ttyUSB", 7, 3, 4, 2, 1},
    {0x1199, 0x68A3, MDT_1199_68A3, "/dev/ttyUSB", 5, 3, 4, 2, 1},
    {0x12D1, 0x1404, MDT_12D1_1404, "/dev/ttyUSB", 6, 2, 0, 3, 1},
    {0x12D1, 0x1573, MDT_12D1_1573, "/dev/ttyUSB", 5, 2, 0, 3, 1},
    {0x0AF0, 0x9000, MDT_0AF0_9000, "/dev/ttyHS", 6, 4, 5, 1, 1},
    {0x1BC7, 0x0021, MDT_1BC7_0021, "/dev/ttyACM", 7, 3, 0, -1, 1},
    {0x05C6, 0x9215, MDT_05C6_9215, "/dev/ttyUSB", 4, 2, 3, 1, 2},
    {0x05C6, 0x9003, MDT_05C6_9003, "/dev/ttyUSB", 4, 2, 3, 1, 2},
    {0x2C7C, 0x0121, MDT_2C7C_0121, "/dev/ttyUSB", 4, 2, 3, 1, 2},
    {0x2C7C, 0x0125, MDT_2C7C_0125, "/dev/ttyUSB", 4, 2, 3, 1, 2},
};

struct SQMIModemRow {
  unsigned short usVendor;
  unsigned short usProduct;
  EModemDeviceType eType;
  const char* szATPort;  // "": none
  int iMode;
};

const SQMIModemRow s_aQMIModems[] = {
    {0x1199, 0x68A2, MDT_1199_68A2, "/dev/ttyUSB2", 1}, {0x1199, 0x68C0, MDT_1199_68C0, "/dev/ttyUSB2", 1},
    {0x1199, 0x9070, MDT_1199_9070, "/dev/ttyUSB2", 1}, {0x1199, 0x9071, MDT_1199_9070, "/dev/ttyUSB2", 1},
    {0x1BC7, 0x1201, MDT_1BC7_1201, "", 1},             {0x05C6, 0x9215, MDT_05C6_9215, "/dev/ttyUSB2", 3},
    {0x05C6, 0x9003, MDT_05C6_9003, "/dev/ttyUSB2", 3}, {0x2C7C, 0x0121, MDT_2C7C_0121, "/dev/ttyUSB2", 3},
    {0x2C7C, 0x0125, MDT_2C7C_0125, "/dev/ttyUSB2", 3},
};

// Whether a row of mode iMode takes part under the interface type: mode 1
// always; mode 2 only for its own kind; mode 3 also for "Default"; mode 0
// never.
bool RowTakesPart(int iMode, EModemInterfaceType eInterface, bool bATTable) {
  const EModemInterfaceType eOwn = bATTable ? MIT_AT_PPP : MIT_QMI;
  switch (iMode) {
    case 1:
      return true;
    case 2:
      return eInterface == eOwn;
    case 3:
      return eInterface == eOwn || eInterface == MIT_DEFAULT;
    default:
      return false;
  }
}

// The wireless-sensor dongle's USB ids and its device file.
constexpr unsigned short kWirelessSensorVendor = 0x8392;
constexpr unsigned short kWirelessSensorProduct = 0x8794;
constexpr const wchar_t* kWirelessSensorDevice = L"/dev/DIVU0";

// Where the modem makers' diagnostics tools and their files are installed.
constexpr const char* kProgramFolder = "/usr/velmarix/bin/";

std::string ProgramFile(const char* szName) { return mu::UnitPath(std::string(kProgramFolder) + szName); }

// A diagnostics tool followed on a tracker thread named after it: its
// lines go to the log, and a termination step ends it.
class CDiagnosticsTracker final : public IModemDiagnosticsTracker, private CTrackExtProcess {
 public:
  CDiagnosticsTracker() = default;
  ~CDiagnosticsTracker() override { StopTracking(); }

  bool Start(const char* szName, const std::vector<std::string>& vArgs) { return StartTracking(szName, vArgs, true); }
  int Terminate(bool bInstant) override { return CTrackExtProcess::Terminate(bInstant); }
  int GetProcessID() const override { return CTrackExtProcess::GetProcessID(); }
  bool WaitForProcess(int iMilliseconds) override {
    return CTrackExtProcess::WaitForProcess(iMilliseconds > 0 ? static_cast<unsigned long>(iMilliseconds) : 0);
  }
};

// How long a capture tool may take to end after its SIGTERM at shutdown.
constexpr int kDiagnosticsEndMilliseconds = 3000;

}  // namespace

void CRevarazCaptureDevice::EndModemThreads(int iMilliseconds) {
  if (m_pBoardModems->GetThreadsRunning() == 0) return;
  SignalTermination();
  if (!WaitForModemThreadsToEnd(iMilliseconds)) Warn("Timeout waiting for the modem threads.");
}

bool CRevarazCaptureDevice::WaitForModemThreadsToEnd(int iMilliseconds) {
  return m_pBoardModems->WaitForThreadsToEnd(iMilliseconds);
}

int CRevarazCaptureDevice::GetModemThreadsRunning() const {
  return m_pBoardModems->GetThreadsRunning();
}

void CBoardModems::ReadModemChoices(EModemInterfaceType& eInterface, bool& bDiagnostics) {
  eInterface = MIT_DEFAULT;
  bDiagnostics = false;
  CMutexProtection lock(m_Device.m_mtxState);
  if (!m_Device.m_pConnectionParams) return;
  eInterface = m_Device.m_pConnectionParams->m_eModemInterfaceType;
  bDiagnostics = m_Device.m_pConnectionParams->m_bModemDiagnostics;
}

// ---- AT modems ----------------------------------------------------------------------------------

int CBoardModems::StartModemCommandThreads(const CUSBDevicesList& list) {
  FUNC_STATE_ENTRY("DCD::SMCT");
  EModemInterfaceType eInterface = MIT_DEFAULT;
  bool bDiagnostics = false;
  ReadModemChoices(eInterface, bDiagnostics);
  // The next free device number of each prefix: modems of one prefix get
  // consecutive blocks in the order of the list.
  std::map<std::string, int> mapNextNumber;
  int iCount = 0;
  for (const SUSBDeviceEntry& entry : list.GetEntries()) {
    for (const SATModemRow& row : s_aATModems) {
      if (row.usVendor != entry.m_usVendor || row.usProduct != entry.m_usProduct) continue;
      if (!RowTakesPart(row.iMode, eInterface, true)) continue;
      int& iNext = mapNextNumber[row.szPrefix];
      const int iBase = iNext;
      iNext = iBase + row.iPortsUsed;
      (void)StartModemThread(row, iBase, bDiagnostics);
      ++iCount;
    }
  }
  return iCount;
}

bool CBoardModems::StartModemThread(const SATModemRow& row, int iBase, bool bDiagnostics) {
  auto* pDelegate =
      new AutoDeleteThreadObjectImpl<CModemCommandsThreadDelegate>(&m_Device, GetManagersFactory(), ThreadsGate());
  pDelegate->AddRef();  // the thread's
  pDelegate->SetDevice(&m_Device);
  pDelegate->SetModemDeviceType(row.eType);
  struct SPort {
    const char* szMissing;
    int iOffset;
    void (CModemCommandsThreadDelegate::*pfnSet)(const std::string&);
  };
  const SPort aPorts[] = {
      {"Missing AT channel file: %s", row.iATPort, &CModemCommandsThreadDelegate::SetATPortPath},
      {"Missing data channel file: %s", row.iDataPort, &CModemCommandsThreadDelegate::SetDataPortPath},
      {"Missing NMEA channel file: %s", row.iNMEAPort, &CModemCommandsThreadDelegate::SetNMEAPortPath},
  };
  for (const SPort& port : aPorts) {
    if (port.iOffset < 0) continue;
    char szPath[CModemCommandsThreadDelegate::kMaxPortPathLength + 1];
    std::snprintf(szPath, sizeof(szPath), "%s%d", row.szPrefix, iBase + port.iOffset);
    const std::string sPath = mu::UnitPath(std::string(szPath));
    if (mu::FileExists(sPath.c_str()))
      (pDelegate->*port.pfnSet)(sPath);
    else
      m_Device.Warn(port.szMissing, sPath.c_str());
  }
  if (bDiagnostics) StartModemDiagnostics(row.eType);

  CModemCommandsThreadDelegate* pThread = pDelegate;
  const std::shared_ptr<CModemThreadsGate> pGate = ThreadsGate();
  pGate->Enter();
  // Held across the start: a thread that ends at once frees its delegate.
  pDelegate->AddRef();
  const bool bStarted = pThread->StartThread("Modem Management", pThread, nullptr);
  if (!bStarted) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "Failed to start the modem thread of modem type %d: (%d) %s", static_cast<int>(row.eType),
                    pThread->GetLastError(), std::strerror(pThread->GetLastError()));
    pGate->Leave();
    pDelegate->Release();
  }
  pDelegate->Release();
  return bStarted;
}

void CBoardModems::WireModemManager(IModemManagementBase& manager,
                                             const std::function<void()>& fnSetModemInterface) {
  manager.SetCaptureDevice(&m_Device);
  CStickyPtr<CMessagingProtocolManagement> pHub = m_Device.GetMessagingProtocol();
  manager.SetNetworkScanner(pHub.Get());
  fnSetModemInterface();
  SApplicationConnectionParams* pParams = nullptr;
  {
    CMutexProtection lock(m_Device.m_mtxState);
    pParams = m_Device.m_pConnectionParams;
  }
  manager.SetConnectionParams(pParams);
  manager.SetMainScheduler(m_Device.GetScheduler());
  manager.SetSendingScheduler(m_Device.m_pSendingScheduler.Get());
}

void CBoardModems::EnableModemManager(IModem& modem) {
  modem.EnableModem(m_Device.AreModemsEnabled());
  // The board's own receiver, when it runs, is the unit's GPS.
  modem.EnableGPS(m_Device.m_bModemsGPSEnabled.load() && !m_Device.m_pPeripherals->IsSerialGPS());
  modem.EnableModemDebug(m_Device.m_Links.m_pProgParams && m_Device.m_Links.m_pProgParams->m_bModemDebug);
}

void CRevarazCaptureDevice::ModemCommandsThreadMainFunc(void* pArgument) {
  FUNC_STATE_ENTRY("DCD::MCTMF");
  auto* pDelegate = static_cast<CModemCommandsThreadDelegate*>(pArgument);
  const std::shared_ptr<CModemThreadsGate> pGate = pDelegate->GetThreadsGate();
  IModemManagersFactory* pFactory = m_pBoardModems->GetManagersFactory();
  IModemConnectionManagement* pManager = pFactory ? pFactory->CreateModemConnectionManagement() : nullptr;
  if (!pManager) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "No modem manager for modem type %d in this build.",
                    static_cast<int>(pDelegate->GetModemDeviceType()));
  } else {
    m_pBoardModems->WireModemManager(*pManager, [&] { pManager->SetModemInterfaces(pDelegate); });
    pManager->SetNoNMEAConnection(true);
    m_pBoardModems->EnableModemManager(*pManager);
    pManager->Manage();
    pManager->ReleaseResources();
    pManager->Release();
  }
  // The delegate's reference on the device may be the last one: nothing of
  // the device is touched after it.
  pDelegate->Release();
  if (pGate) pGate->Leave();
}

// ---- QMI modems ---------------------------------------------------------------------------------

int CBoardModems::StartQMIModemThreads(const CUSBDevicesList& list) {
  FUNC_STATE_ENTRY("DCD::SQMIMT");
  EModemInterfaceType eInterface = MIT_DEFAULT;
  bool bDiagnostics = false;
  ReadModemChoices(eInterface, bDiagnostics);
  int iCount = 0;
  for (const SUSBDeviceEntry& entry : list.GetEntries()) {
    for (const SQMIModemRow& row : s_aQMIModems) {
      if (row.usVendor != entry.m_usVendor || row.usProduct != entry.m_usProduct) continue;
      if (!RowTakesPart(row.iMode, eInterface, false)) continue;
      ++iCount;
      if (bDiagnostics) StartModemDiagnostics(row.eType);
      const std::string sATPort = row.szATPort[0] ? mu::UnitPath(std::string(row.szATPort)) : std::string();
      auto* pDelegate = new AutoDeleteThreadObjectImpl<CQMIModemThreadDelegate>(&m_Device, sATPort, row.eType,
                                                                               TakeQMIInstance(), ThreadsGate());
      pDelegate->AddRef();  // the thread's
      CQMIModemThreadDelegate* pThread = pDelegate;
      const std::shared_ptr<CModemThreadsGate> pGate = ThreadsGate();
      pGate->Enter();
      pDelegate->AddRef();  // held across the start
      if (!pThread->StartThread("QMI Management", pThread, nullptr)) {
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                        "Failed to start the QMI thread of modem type %d: (%d) %s", static_cast<int>(row.eType),
                        pThread->GetLastError(), std::strerror(pThread->GetLastError()));
        pGate->Leave();
        pDelegate->Release();
      }
      pDelegate->Release();
    }
  }
  return iCount;
}

void CRevarazCaptureDevice::QMIModemThreadMainFunc(void* pArgument) {
  FUNC_STATE_ENTRY("DCD::QMIMTMF");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  auto* pDelegate = static_cast<CQMIModemThreadDelegate*>(pArgument);
  const std::shared_ptr<CModemThreadsGate> pGate = pDelegate->GetThreadsGate();
  IModemManagersFactory* pFactory = m_pBoardModems->GetManagersFactory();
  IGobiNetDriverInterface* pDriver = pFactory ? pFactory->CreateGobiNetDriverInterface() : nullptr;
  IQMIConnectionManagement* pManager = pDriver ? pFactory->CreateQMIConnectionManagement() : nullptr;
  if (!pDriver || !pManager) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "No QMI manager for modem type %d in this build.",
                    static_cast<int>(pDelegate->GetModemDeviceType()));
  } else {
    pDriver->SetSocketListener(m_Links.m_pSocketListener);
    pDriver->SetATPortPath(pDelegate->GetATPortPath());
    pDriver->SetModemType(pDelegate->GetModemDeviceType());
    pDriver->SetInstanceIndex(pDelegate->GetInstanceIndex());
    m_pBoardModems->WireModemManager(*pManager, [&] { pManager->SetModemInterface(pDriver); });
    pDriver->SetConnectionManagement(pManager);
    m_pBoardModems->EnableModemManager(*pManager);
    szStage = "manage";
    pManager->Manage();
  }
  szStage = "clear modem interface";
  if (pManager) pManager->SetModemInterface(nullptr);
  szStage = "release resources";
  if (pDriver) pDriver->ReleaseAllResources();
  szStage = "release qmi management";
  if (pManager) pManager->Release();
  szStage = "release gobi driver";
  if (pDriver) pDriver->Release();
  szStage = "delete delegate";
  pDelegate->Release();  // may take the device's last reference
  szStage = "final";
  if (pGate) pGate->Leave();
}

// ---- Diagnostics --------------------------------------------------------------------------------

void CBoardModems::StartModemDiagnostics(EModemDeviceType eType) {
  FUNC_STATE_ENTRY("DCD::SMDiag");
  ITextLogger* pLog = mu::g_ptlTextLogger;
  if (HasDiagnostics()) {
    LogTextMessageF(pLog, IBaseLogger::Warning, "No additional modem diagnostics will be performed at the same time.");
    return;
  }
  mu::STimeComponents tc;
  mu::GetCurrentLocalTimeComponents(tc);
  if (!mu::IsCurrentTimeSane(tc)) {
    LogTextMessageF(pLog, IBaseLogger::Warning, "Insane time, will not perform modem diagnostics.");
    return;
  }
  mu::SleepMS(100);
  std::wstring wsRelative;
  std::wstring wsDirectory;
  const CMediaRecorderConfiguration* pRecorderConfig = GetLocalRecorderConfig();
  if (!pRecorderConfig ||
      !pRecorderConfig->CreateDirectoryForNewFile(FTC_RECORDING, tc, 0, wsRelative, wsDirectory)) {
    LogTextMessageF(pLog, IBaseLogger::Warning, "No recording path, will not perform modem diagnostics.");
    return;
  }
  const std::string sDirectory = mu::WideStringToNarrow(wsDirectory);
  // Tools, scripts and their files by absolute path in the program folder:
  // the working directory is nobody's to choose.
  std::vector<std::string> vArgs;
  const char* szName = nullptr;
  switch (eType) {
    case MDT_05C6_9215:
    case MDT_2C7C_0121:
    case MDT_2C7C_0125:
      szName = "Quectel DM Log";
      vArgs = {ProgramFile("QXDM.exe"), "-f",
               ProgramFile(eType == MDT_05C6_9215 ? "diag_start_ec20.dat" : "diag_start_ec25.dat"), "-s",
               sDirectory};
      break;
    case MDT_1199_683C:
    case MDT_1199_68A2:
    case MDT_1199_68A3:
    case MDT_1199_68C0:
    case MDT_1199_9070: {
      const bool bFirstPort = eType == MDT_1199_683C || eType == MDT_1199_68A3;
      char szFile[64];
      std::snprintf(szFile, sizeof(szFile), "/dmlog_%02d_%02d_%02d.dml", tc.m_iHour, tc.m_iMinute, tc.m_iSecond);
      szName = "SWI DM Capture";
      vArgs = {"/bin/sh",
               ProgramFile("dmcapture.sh"),
               "-l",
               "-d",
               mu::UnitPath(std::string(bFirstPort ? "/dev/ttyUSB1" : "/dev/ttyUSB0")),
               "-f",
               ProgramFile(bFirstPort ? "All_level.sqf" : "MC7xxx_All.sqf"),
               "-o",
               sDirectory + szFile};
      break;
    }
    default:
      LogTextMessageF(pLog, IBaseLogger::Warning, "Modem type %d has no option for diagnostics.",
                      static_cast<int>(eType));
      return;
  }
  auto* pTracker = new CDiagnosticsTracker();
  SetDiagnostics(std::unique_ptr<IModemDiagnosticsTracker>(pTracker));
  if (!pTracker->Start(szName, vArgs)) {
    LogTextMessageF(pLog, IBaseLogger::Warning, "Failed to start %s.", szName);
    return;
  }
  mu::SleepMS(1000);
}

void CBoardModems::TerminateDiagnostics() {
  if (!m_pDiagnostics) return;
  // SIGTERM first; a tool that ends in time is reaped by its tracker, so the
  // unit leaves no child behind. One that does not end is no longer
  // followed (its own waiter reaps it whenever it ends).
  (void)m_pDiagnostics->Terminate(false);
  if (!m_pDiagnostics->WaitForProcess(kDiagnosticsEndMilliseconds)) (void)m_pDiagnostics->Terminate(true);
}

// ---- Behaviour requests -------------------------------------------------------------------------

void CRevarazCaptureDevice::ScheduleModemRediscovery() { (void)RestartSystem("Modem Re-discovery"); }

int CRevarazCaptureDevice::HandleTextMessage(const SCaptureDeviceCommand&) {
  // This board neither shows nor speaks texts.
  return 0;
}

// ---- Wireless-sensor dongle ---------------------------------------------------------------------

bool CBoardModems::LookForWirelessSensorWire(CUSBDevicesList& list) {
  FUNC_STATE_ENTRY("DCD::LFWSW");
  ITextLogger* pLog = mu::g_ptlTextLogger;
  if (!list.Find(kWirelessSensorVendor, kWirelessSensorProduct)) return false;
  LogTextMessageF(pLog, IBaseLogger::Warning, "Found Velmarix USB Wireless Sensor Device!");
  if (GetWirelessSensor()) return true;  // wired at an earlier look
  IWirelessSensorExtensionFactory* pFactory = GetWirelessSensorFactory();
  IWirelessSensorExtension* pExtension =
      pFactory ? pFactory->CreateWirelessSensorExtension() : nullptr;
  if (!pExtension) {
    LogTextMessageF(pLog, IBaseLogger::Warning, "No wireless sensor extension in &m_Device build.");
    return false;
  }
  TakeWirelessSensor(pExtension);
  pExtension->SetCaptureDevice(&m_Device);
  {
    CStickyPtr<CMessagingProtocolManagement> pHub = m_Device.GetMessagingProtocol();
    pExtension->SetMessagingProtocol(pHub.Get(), pHub ? pHub->GetScheduler() : nullptr);
  }
  pExtension->SetConnectionsProvider(m_Device.GetNetworkProvider());

  auto* pConnection = new AutoDeleteThreadObjectImpl<CFileConnection>();
  SetWirelessSensorWire(pConnection);
  const std::wstring wsPath = mu::UnitPath(std::wstring(kWirelessSensorDevice));
  errno = 0;
  const bool bOpened = pConnection->SetOwner(wsPath.c_str(), CFileAccess::FM_ReadWriteExisting, false);
  if (!bOpened) {
    const int iError = errno;
    LogTextMessageF(pLog, IBaseLogger::Warning, "Failed to open file \"%ls\": %d %s", wsPath.c_str(), iError,
                    std::strerror(iError));
  }
  pExtension->SetWireConnection(pConnection);
  pExtension->SetLogger(m_Device.GetLogger().Get());
  if (!bOpened) return false;
  m_Device.RegisterWebExtension(L"DIVU", DAL_ACTIVE, pExtension->GetWebExtension());
  m_Device.SetPortValueByName(pExtension->GetPortValueSetter());
  return pExtension->Start();
}

