#include "app/RevarazApplication.h"
#include "app/LinksModemManagers.h"
#include "app/LinksNetworkConfig.h"
#include "app/LinksWifiVpn.h"
#include "app/UnitHubServices.h"
#include "app/UnitMediaServices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "app/AbsentLayers.h"
#include "app/AppParamsStorage.h"
#include "app/BoardIdentity.h"
#include "app/ControlLinks.h"
#include "app/Gpio.h"
#include "app/ProgParams.h"
#include "app/RevarazCaptureDevice.h"
#include "app/StreamingSettings.h"
#include "app/TLSProtocolSwitches.h"
#include "app/WebPagesHub.h"
#include "core/DailyDebugLog.h"
#include "core/FunctionState.h"
#include "core/LimitedTextLogger.h"
#include "core/MultipleLoggers.h"
#include "core/Paths.h"
#include "core/PreciseTimer.h"
#include "core/SystemFunctions.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "distribution/DistributionServices.h"
#include "recording/StorageManagementWebExtension.h"
#include "app/AppHubServices.h"
#include "app/ServerAdministration.h"
#include "web/http/WebFront.h"
#include "web/http/WebServices.h"
#include "web/pages/BuiltInPages.h"
#include "messaging/hub/ApplicationConnectivity.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "recording/LocalRecordingServices.h"
#include "security/SecureLayersFactory.h"
#include "security/UnitTLSCredentials.h"
#include "security/signatures/MediaSignatureService.h"
#include "records/ConnectionParameters.h"
#include "transport/LinuxNetworkInterfaces.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

// The connectivity has virtual operations and no virtual destructor: the
// application owns it as a type nothing derives from.
class CAppConnectivity final : public CApplicationConnectivity {};

const char g_szCrashLogPath[] = "/etc/velmarix/data/VRX/Crashes.txt";

namespace {

const char kApplicationVersion[] = "6.5.0.1";
const char kLogPath[] = "/etc/velmarix/data/VRX/mediaunit.log";
const char kSeparator[] = "-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\r\n";

std::string LocalTimeText() {
  time_t t = time(nullptr);
  struct tm tmLocal = {};
  localtime_r(&t, &tmLocal);
  char acText[64];
  strftime(acText, sizeof(acText), "%Y-%m-%d %H:%M:%S", &tmLocal);
  return acText;
}

template <class T>
void ReleaseRef(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

void AppLog(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
void AppLog(const char* szFormat, ...) {
  ITextLogger* pLogger = mu::g_ptlTextLogger;
  if (!mu::IsLoggerAccepting(pLogger, IBaseLogger::Warning)) return;
  va_list args;
  va_start(args, szFormat);
  pLogger->LogMessageV(IBaseLogger::Warning, szFormat, args);
  va_end(args);
}

}  // namespace

extern "C" void CLogTextF(const char* szFormat, ...) {
  ITextLogger* pLogger = mu::g_ptlTextLogger;
  if (!pLogger) return;
  va_list args;
  va_start(args, szFormat);
  pLogger->LogMessageV(IBaseLogger::Warning, szFormat, args);
  va_end(args);
}

SUSBRole DescribeUSBRole(int iID, int iWire) {
  SUSBRole role;
  role.iID = iID;
  role.iWire = iWire;
  if (iID == 1) {
    role.szID = "Peripheral";
    role.szWire = iWire == 1 ? "External" : "Internal";
    role.szName = iWire == 1 ? "PC USB Configuration" : "Invalid";
  } else if (iID == 0 && (iWire == 0 || iWire == 1)) {
    role.szID = "Host";
    role.szWire = iWire == 1 ? "External" : "Internal";
    role.szName = iWire == 1 ? "External Wireless/HDD/BT" : "Internal Modem";
  } else {
    role.szID = "Host";
    role.szWire = iWire == 1 ? "External" : "Internal";
    role.szName = "Invalid";
  }
  return role;
}

bool AppendFileSepAndLimitEnd(const std::string& sTarget, const std::string* pSource,
                              long long llLimit) {
  if (pSource) {
    struct stat st = {};
    if (stat(pSource->c_str(), &st) != 0 || st.st_size == 0) return false;
    const int fdSource = open(pSource->c_str(), O_RDONLY | O_CLOEXEC);
    if (fdSource < 0) return false;
    close(fdSource);
  }
  const long long llSeparator = static_cast<long long>(sizeof(kSeparator) - 1);
  if (llLimit <= llSeparator) return false;
  const int fd = open(sTarget.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool bOk = true;
  struct stat st = {};
  if (fstat(fd, &st) == 0 && st.st_size > llLimit - llSeparator) {
    const long long llKeep = llLimit - llSeparator;
    std::vector<char> vTail;
    try {
      vTail.resize(static_cast<size_t>(llKeep));
    } catch (...) {
      close(fd);
      return false;
    }
    // Read all of the tail before writing anything: a short read leaves the
    // file as it was.
    long long llRead = 0;
    while (llRead < llKeep) {
      const ssize_t n = pread(fd, vTail.data() + llRead, static_cast<size_t>(llKeep - llRead),
                              static_cast<off_t>(st.st_size - llKeep + llRead));
      if (n <= 0) break;
      llRead += n;
    }
    if (llRead == llKeep) {
      bOk = pwrite(fd, vTail.data(), vTail.size(), 0) == static_cast<ssize_t>(vTail.size()) &&
            pwrite(fd, kSeparator, static_cast<size_t>(llSeparator), static_cast<off_t>(llKeep)) ==
                llSeparator &&
            ftruncate(fd, static_cast<off_t>(llLimit)) == 0;
    } else {
      bOk = false;
    }
  }
  close(fd);
  return bOk;
}

CRevarazApplication::CRevarazApplication()
    : m_pIntroductionJob(new CScheduledTaskMethod<CRevarazApplication>(
          this, &CRevarazApplication::TimeToIntroduceLocalDeviceToLocalMonitors)),
      m_pFlushOnceJob(new CScheduledTaskMethod<CRevarazApplication>(
          this, &CRevarazApplication::TimeToFlushLogsOnce)) {}

CRevarazApplication::~CRevarazApplication() {
  CFunctionSwitch fs("DvApp::~");
  if (m_pHub) {
    if (m_pScheduler) {
      (void)m_pScheduler->RemoveTask(m_pIntroductionJob.get(), nullptr);
      (void)m_pScheduler->RemoveTask(m_pFlushOnceJob.get(), nullptr);
    }
    IScheduler* pLocal = m_pHub->GetLocalStorageScheduler();
    if (pLocal) {
      (void)pLocal->RemoveTask(this, nullptr);
      (void)pLocal->RemoveTask(m_pFlushOnceJob.get(), nullptr);
    }
    if (m_pLimitedLog) m_pLimitedLog->ReleaseResources();
  }
  if (m_pProvider && m_pProvider->GetPosixNetworkInterfaces())
    m_pProvider->GetPosixNetworkInterfaces()->SetChangesListener(nullptr);
  if (m_pCaptureDevice) {
    m_pCaptureDevice->SetMessagingProtocol(nullptr);
    m_pCaptureDevice->SetMediaServices(nullptr);
    m_pCaptureDevice->SetLogger(nullptr);
    m_pCaptureDevice->SetAdminControl(nullptr);
    m_pCaptureDevice->SetSaveable(nullptr);
    m_pCaptureDevice->SetGPIO(nullptr);
  }
  if (m_pServerAdmin) m_pServerAdmin->Terminate();
  // The storage holds the addresses of the device's records and of the
  // connection parameters: it goes before either.
  m_pParamsStorage.reset();
  if (m_pConnectivity) m_pConnectivity->ReleaseResources();
  // The hub's threads have ended (Terminate2): it makes no more histories.
  if (m_pHub) m_pHub->SetServicesFactory(nullptr);
  ReleaseRef(m_pHub);
  m_pServerAdmin.reset();
  ReleaseRef(m_pCaptureDevice);
  m_pConnectionParams.reset();
  if (mu::g_ptlTextLogger == static_cast<ITextLogger*>(m_pMultipleLoggers)) mu::g_ptlTextLogger = nullptr;
  m_pAdminControl.reset();
  ReleaseRef(m_pMultipleLoggers);
  if (m_pDailyLog) m_pDailyLog->ReleaseResources();
  ReleaseRef(m_pDailyLog);
  ReleaseRef(m_pLimitedLog);
  m_pConnectivity.reset();
  if (m_pProvider && m_pListener) m_pProvider->SetSocketTrafficListener(nullptr);
  if (m_pListener && m_pKernelLogMonitor) (void)m_pListener->RemoveHandler(m_pKernelLogMonitor);
  m_pListener.reset();
  ReleaseRef(m_pKernelLogMonitor);
}

void CRevarazApplication::InitLog() {
  CFunctionSwitch fs("DVApp::InitLog");
  m_pMultipleLoggers = new AutoDeleteThreadObjectImpl<CMultipleLoggers>();
  m_pMultipleLoggers->AddRef();
  m_pDailyLog = new AutoDeleteThreadObjectImpl<CDailyDebugLog>();
  m_pDailyLog->AddRef();
  (void)m_pDailyLog->SetBufferSize(16384);
  m_pDailyLog->m_iLowestSeverity = 2;
  m_pLimitedLog = new AutoDeleteThreadObjectImpl<CLimitedTextLogger>();
  m_pLimitedLog->AddRef();
  (void)mu::CreateDirectoriesPath(mu::UnitPath(std::wstring(L"/etc/velmarix/data/VRX")).c_str());
  std::wstring wsLog;
  mu::ConvertString(kLogPath, static_cast<int>(strlen(kLogPath)), wsLog);
  (void)m_pLimitedLog->Init(mu::UnitPath(wsLog).c_str(), 262144);
  m_pLimitedLog->m_bEcho = true;
  m_pLimitedLog->m_iLowestSeverity = 2;
  m_pMultipleLoggers->RegisterTextLogger(m_pDailyLog);
  m_pMultipleLoggers->RegisterXMLLogger(m_pDailyLog);
  m_pMultipleLoggers->RegisterTextLogger(m_pLimitedLog);
  m_pMultipleLoggers->RegisterXMLLogger(m_pLimitedLog);
  mu::g_ptlTextLogger = m_pMultipleLoggers;
  SetDailyDebugLogForTimeChange(m_pDailyLog);
  AppLog("%s %s %s", "Vireonet", kApplicationVersion, "mediaunit device application");
  AppLog("Hardware version: %d", m_pProgParams ? m_pProgParams->m_iHardwareVersion : 1);
}

void CRevarazApplication::ReportTime() {
  const time_t t = time(nullptr);
  // Before 2020 the clock was never set: the board's RTC lost its power.
  if (t < 1577836800) {
    AppLog("Time (%s) is not sane. Is your battery connected?", LocalTimeText().c_str());
  } else {
    AppLog("Time: %s", LocalTimeText().c_str());
  }
}

void CRevarazApplication::InitVRXObjects() {
  CFunctionSwitch fs("DVApp::InitVRXO");
  m_pAdminControl.reset(new CAppAdminControl());

  m_pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
  m_pHub->AddRef();
  m_pHub->SetBinaryPacketsPoolSize(2560);
  m_pRecordingServices.reset(new CLocalRecordingServices());
  m_pUnitServices.reset(new CUnitHubServices(m_pRecordingServices.get(), m_pControlLinks));
  m_pHubServices.reset(new CDistributionServices(m_pUnitServices.get()));
  // The front's built-in pages reach the hub and the front through their
  // own view of them.
  m_pPagesHub.reset(new CHubWebPagesServices());
  m_pPages.reset(new CBuiltInWebPages(m_pPagesHub.get()));
  m_pWebServices.reset(new CWebServices(m_pHubServices.get(), m_pPages.get()));
  m_pPagesHub->Attach(m_pHub, m_pWebServices.get());
  m_pAppServices.reset(new CAppHubServices(m_pWebServices.get()));
  m_pHub->SetServicesFactory(m_pAppServices.get());
  m_pHub->InitializeResources();
  m_pHub->SetLogger(m_pMultipleLoggers);
  // TLS under the messaging conversations and the push client, before any
  // server listens.
  m_pHub->SetSecureLayersFactory(&CSecureLayersFactory::Get());
  m_pHub->SetWebFront(m_pWebServices->CreateFront(m_pHub));
  if (!m_pWebServices->GetFront()) AppLog("The web front could not be made: HTTP is not answered.");

  // A version outside 0..13 indexes no table.
  const int iHardwareVersion = m_pProgParams ? m_pProgParams->m_iHardwareVersion : 1;
  EHWSWPlatformType ePlatform = static_cast<EHWSWPlatformType>(0);
  std::wstring wsProgramName;
  board::SBoardPlatform row{};
  if (board::GetBoardPlatform(iHardwareVersion, row)) {
    ePlatform = row.m_ePlatform;
    if (row.m_wszModelName) wsProgramName = row.m_wszModelName;
  }
  if (static_cast<int>(ePlatform) == 0) {
    AppLog("No platform defined for HW version %d!", iHardwareVersion);
    ePlatform = static_cast<EHWSWPlatformType>(0);
  }

  m_pHub->SetTuneClockByGlobalTime(true);
  // Storage work (recording commands, log flushes, the midnight jobs) runs
  // on a scheduler of its own, polled by the "Local Media Recording" thread
  // from post-loading on; jobs given to it before then wait there.
  m_pHub->EnqueueLocalStorageCommands(true);
  m_pScheduler = m_pHub->GetScheduler();
  for (const std::string& sMissing : m_pHub->GetMissingServices())
    AppLog("The hub has no %s.", sMissing.c_str());

  m_pCaptureDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
  m_pCaptureDevice->AddRef();
  m_pCaptureDevice->SetProgParams(m_pProgParams);
  m_pCaptureDevice->SetLogger(m_pMultipleLoggers);
  m_pCaptureDevice->SetAdminControl(m_pAdminControl.get());
  m_pCaptureDevice->SetGPIO(m_pGpio);
  m_pCaptureDevice->SetSensorExtensionsFactory(m_pSensorsFactory);
  if (!m_pSensorsFactory) AppLog("No sensors factory: the device makes no sensor extension.");
  m_pCaptureDevice->SetWirelessSensorFactory(m_pWirelessSensorFactory);
  if (!m_pWirelessSensorFactory) AppLog("No wireless sensor factory: the dongle gets no extension.");
  m_pCaptureDevice->SetBluetoothStack(m_pBluetoothStack);
  if (!m_pBluetoothStack) AppLog("No Bluetooth stack: no controller is looked for.");
  m_pCaptureDevice->SetTextLog(m_pLimitedLog);
  m_pCaptureDevice->SetDailyDebugLog(m_pDailyLog);
  if (m_pCaptureDevice->GetStorageManagement())
    m_pCaptureDevice->GetStorageManagement()->SetWebFront(m_pWebServices->GetFront());
  // The hub sends on the device's sending scheduler, which the media
  // writer's "Remote Media Broadcast" thread polls.
  m_pHub->SetSendingContextProvider(m_pCaptureDevice->SendingContext());
  m_pHub->RegisterCaptureDeviceHandler(m_pCaptureDevice);
  m_pCaptureDevice->SetMessagingProtocol(m_pHub);
  // The rules' media input streams are received, their output streams
  // pushed through the front.
  m_pMediaServices.reset(new CUnitMediaServices(
      m_pWebServices->GetFront() ? m_pWebServices->GetFront()->GetStreamPushes() : nullptr, m_pPages.get()));
  m_pCaptureDevice->SetMediaServices(m_pMediaServices.get());
  m_pDailyLog->SetTermLogCallback(&CMessagingProtocolManagement::LogDailyTrafficCallback, m_pHub);

  m_pConnectionParams.reset(new SApplicationConnectionParams());
  m_pConnectionParams->m_eTransportProtocol = static_cast<ETransportLayerProtocol>(2);
  m_pCaptureDevice->SetConnectionParams(m_pConnectionParams.get());
  m_pCaptureDevice->SetModemManagersFactory(&CLinksModemManagersFactory::Instance());
  // Ethernet's manual settings and aliases, and the router script's DHCP
  // server configuration, through the links layer.
  m_pCaptureDevice->Routing().SetNetworkInterfaceConfigurator(&CLinksNetworkConfiguration::Instance());
  m_pCaptureDevice->Routing().SetDNSMasqTracker(&CLinksNetworkConfiguration::Instance());
  // OpenVPN, Wi-Fi and the diagnostics' scans through the links layer.
  m_pCaptureDevice->Routing().SetOpenVPNFactory(
      [] { return MakeOpenVPNLauncher(GetSocketNetworkConnectionsProvider()); });
  m_pCaptureDevice->Routing().SetWifiMaintenance(MakeWifiMaintenance());
  m_pCaptureDevice->Diagnostics().SetWifiScanner(&LinksWifiScanner());

  m_pParamsStorage.reset(new CRevarazAppParamsStorage());
  m_pParamsStorage->SetLogger(m_pMultipleLoggers);
  m_pCaptureDevice->TieParamsStorage(*m_pParamsStorage);
  m_pParamsStorage->SetConnectionParamsRef(m_pConnectionParams.get());
  m_pParamsStorage->SetRecorderConfig(m_pRecordingServices->GetLocalRecorderConfig());
  m_pTLSSwitches.reset(new CTLSProtocolSwitches());
  m_pParamsStorage->SetTLSSwitches(m_pTLSSwitches.get());
  m_pStreamingSettings.reset(new CStreamingSettings());
  m_pParamsStorage->SetStreamingSettings(m_pStreamingSettings.get());
  m_pVPNParams.reset(new SVirtualNetworkParams());
  m_pVPNSection.reset(new CVPNParamsSection(*m_pVPNParams));
  m_pParamsStorage->SetVPNParams(m_pVPNSection.get());
  m_pCaptureDevice->Routing().SetVPNParams(m_pVPNParams.get());
  m_pCaptureDevice->SetLocalRecorderConfig(m_pRecordingServices->GetLocalRecorderConfig());
  m_pCaptureDevice->SetRecordingControl(m_pRecordingServices->GetRecorders());

  m_pListener.reset(new CSocketTrafficListener());
  m_pProvider = GetSocketNetworkConnectionsProvider();
  m_pProvider->SetSocketTrafficListener(m_pListener.get());
  // Whois lookups of the Connections page go out through the unit's network.
  if (m_pAppServices->GetAddressInformation())
    m_pAppServices->GetAddressInformation()->SetConnectionsProvider(m_pProvider);
  m_pCaptureDevice->SetSocketListener(m_pListener.get());
  m_pCaptureDevice->SetNetworkProvider(m_pProvider);
  if (m_pProgParams && m_pProgParams->m_szSingleNetworkInterface) {
    AppLog("Using a single network interface: %s", m_pProgParams->m_szSingleNetworkInterface);
    m_pProvider->SetSingleInterface(m_pProgParams->m_szSingleNetworkInterface);
  }

  m_pServerAdmin.reset(new CAppServerAdministration());
  m_pServerAdmin->Wire(m_pWebServices->GetExtensions(), m_pHub, m_pParamsStorage.get(), m_pMultipleLoggers, m_pProvider,
                       m_pRecordingServices->GetRecorders(), m_pWebServices->GetFront());
  LoadParams();
  if (m_pWebServices->GetGuestChannels())
    m_pWebServices->GetGuestChannels()->SetMaxChannels(m_pStreamingSettings->GetMaxGuestChannels());
  // SSL 3.0 and 3DES only when the parameters file switches them on.
  const STLSProtocolOptions tlsOptions = m_pTLSSwitches->GetOptions();
  tls::SetProtocolOptions(tlsOptions);
  if (tlsOptions.bAllowSSL3) AppLog("TLS: SSL 3.0 is allowed by the parameters file.");
  if (tlsOptions.bAllow3DES) AppLog("TLS: the 3DES suite is allowed by the parameters file.");
  // The unit's TLS certificate and key, made on their own thread at the
  // first start; server sessions refuse clients until they are ready.
  m_pTLSCredentials.reset(new CUnitTLSCredentials());
  if (!m_pTLSCredentials->Start(std::to_string(m_pCaptureDevice->GetDeviceID()), m_pMultipleLoggers))
    AppLog("The TLS certificate and key can neither be read nor made.");
  // The recorders sign files with the unit's media-signature key, made at
  // the first start; without a usable key each signed file logs its error.
  m_pSignatureService = new AutoDeleteThreadObjectImpl<CMediaSignatureService>();
  if (!m_pSignatureService->Start()) AppLog("The media signature key can neither be read nor made.");
  m_pRecordingServices->SetMediaSignatureService(m_pSignatureService.Get());
  m_pServerAdmin->PerformPostLoadingOperations();
  // Saved through from here on; the start itself saved what it set.
  m_pCaptureDevice->SetSaveable(m_pParamsStorage.get());
  ReadUSBConfiguration();
  // The recording folder is the storage found at this start, not a setting.
  m_pRecordingServices->GetRecorders()->SetRootDirectory(L"");

  std::wstring wsProduct;
  {
    std::wstring wsName;
    m_pCaptureDevice->ReadRecords(
        [&](const SBehaviourRecords& records) { wsName = records.m_Status.m_wsName; });
    if (!wsName.empty()) {
      wsProgramName = wsName;
      wsProduct = wsName;
    } else {
      m_pCaptureDevice->SetDefaultProductName();
      wsProduct = L"VRX";
    }
  }
  wsProgramName += L" Device Process";
  m_pHub->SetProgramEnvironment(VAT_DEVICE_APPLICATION, wsProgramName.c_str(), wsProduct.c_str(),
                                ePlatform, CMessagingProtocolManagement::GetVRXVersionNumber());
  m_pCaptureDevice->Identity().SetUSBFlags(m_iUSBID <= 0, m_iUSBID != 0);
  // Storage counts as recordable only once it is found again below.
  m_pCaptureDevice->ChangeRecords([](SBehaviourRecords& records) { records.m_Status.m_bRecordableStorage = false; });
  // The pipe control channel and, as a USB peripheral, the USB one; the
  // capture device's RFCOMM server carries the device-control connections.
  if (m_pControlLinks) {
    if (!m_pControlLinks->Start(*this, m_iUSBID == 1)) AppLog("A control link did not start.");
    m_pCaptureDevice->SetBinaryControl(m_pControlLinks->GetConnectionsManagement());
    // Packages a messaging server offers are installed by the links' installer.
    m_pHub->SetProgramInstaller(m_pControlLinks->GetSoftwareInstaller());
    if (!m_pHub->HasSoftwareInstaller()) AppLog("No program installer: offered upgrades are refused.");
  } else {
    AppLog("No control links were handed to the application.");
  }
  SetVirtualNetworkTypes(*m_pVPNParams);

  IScheduler* pLocal = m_pHub->GetLocalStorageScheduler();
  if (pLocal) {
    (void)pLocal->Schedule(3600000000LL, "flush log every hour", this, nullptr, nullptr, nullptr, 1);
    // The application log reaches the disk every 10 s and right after each
    // Warning or Error line.
    m_pLimitedLog->SetStorageScheduler(pLocal, 10000000LL);
    m_pDailyLog->SetStorageScheduler(pLocal);
    m_pDailyLog->ScheduleNextLogFlush(false);
    (void)pLocal->Schedule(30000000LL, "flush log once", m_pFlushOnceJob.get(), nullptr, nullptr,
                          nullptr, 0);
  }
  m_pHub->ScheduleMidnightStorageActions(true);

  m_pCaptureDevice->PerformPostLoadingOperations();
  // The media writer's local queue looks for the recording storage once it
  // comes; until then the internal storage is taken here, and its event
  // opens the day's events log.
  if (m_pRecordingServices->PrepareInternalRecordingDirectory()) {
    m_pCaptureDevice->SetRecordableStorageExistence(true);
    // A new root: the storage thread analyses it.
    (void)m_pHub->ScheduleStorageAnalysis();
  }

  m_pConnectivity.reset(new CAppConnectivity());
  m_pConnectivity->m_pConnectionParams = m_pConnectionParams.get();
  m_pConnectivity->m_pNetworkProvider = m_pProvider;
  m_pConnectivity->SetProtocolManagement(m_pHub);
  m_pConnectivity->SetLogger(m_pMultipleLoggers);
  m_pConnectivity->SetConnectionProbe(this);
  m_pConnectivity->m_iOwnDeviceID = m_pCaptureDevice->GetDeviceID();
  if (!mu::GetUnitRoot().empty()) {
    // Off the board the messaging port may be moved, so that a test or a
    // second unit on the same host finds a free one.
    const char* szPort = getenv("VRX_MESSAGING_PORT");
    const int iPort = szPort ? atoi(szPort) : 0;
    if (iPort > 0 && iPort < 65535) {
      m_pConnectivity->SetMessagingPorts(iPort, iPort + 1);
      // A restart from the administration pages serves the same ports.
      m_pServerAdmin->SetServerPorts(iPort, iPort + 1);
    }
  }

  // The kernel's lines reach the log and HandleKernelLogLine on the main thread.
  m_pKernelLogMonitor = new AutoDeleteThreadObjectImpl<CKernelLogMonitor>(this);
  m_pKernelLogMonitor->AddRef();
  (void)m_pListener->AddHandler(m_pKernelLogMonitor);

  if (m_pScheduler)
    (void)m_pScheduler->Schedule(m_iUSBID != 0 ? 15000000LL : 0, "introduce device",
                                 m_pIntroductionJob.get(), nullptr, nullptr, nullptr, 0);
  // Every address an interface gets or loses reaches the device's routing
  // hooks, from the first scan on.
  m_pProvider->GetPosixNetworkInterfaces()->SetChangesListener(m_pCaptureDevice->AddressListener());
  m_pProvider->EnableLocalHost(false);
  (void)m_pProvider->FindLocalIPAddresses(true);
  m_pHub->AddNetworkProvider(m_pProvider);

  // The USB devices (modems, the wireless-sensor dongle), Wi-Fi, and the
  // peripherals on the board's buses.
  m_pCaptureDevice->StartHWCommunications();
  m_pCaptureDevice->Peripherals().LookForOtherPeripherals();
  (void)LogAbsentLayersOnce();
}

void CRevarazApplication::LoadParams() {
  CFunctionSwitch fs("DVApp::LP");
  const std::string sFile = mu::WideStringToNarrow(m_pParamsStorage->GetFilePath());
  const std::string sBackup = mu::WideStringToNarrow(m_pParamsStorage->GetBackupPath());
  struct stat st = {};
  const bool bMissing = stat(sFile.c_str(), &st) != 0 && stat(sBackup.c_str(), &st) != 0;
  const bool bLoaded = m_pParamsStorage->Load();
  m_pCaptureDevice->SetConstantAndHardwareConfiguration();
  if (bLoaded) {
    int iID = 0;
    std::wstring wsName;
    m_pCaptureDevice->ReadRecords([&](const SBehaviourRecords& records) {
      iID = records.m_Status.m_iDeviceID;
      wsName = records.m_Status.m_wsName;
    });
    AppLog("Device ID=%d Name=\"%s\"", iID, mu::WideStringToNarrow(wsName).c_str());
    // A stored file without an SMS command code keeps the one just given.
    if (m_pCaptureDevice->Identity().TakeUnsavedIdentity() && !m_pParamsStorage->Save())
      AppLog("The parameters file could not be written.");
  } else {
    (void)m_pCaptureDevice->Identity().TakeUnsavedIdentity();
    m_pCaptureDevice->SetDefaultSoftwareConfiguration();
    // The VPN settings go back to theirs with the device's.
    m_pVPNParams->Reset();
    m_pRecordingServices->GetLocalRecorderConfig()->SetDefaultSoftwareSettings();
    if (bMissing) {
      // A new unit serves monitors on its own port, so it can be reached to
      // be configured.
      AppLog("No parameters file: default configuration, serving monitors.");
      m_pConnectionParams->m_eConnectionType = CT_CONNECTION_AS_SERVER;
    } else {
      AppLog("The parameters file did not load: default configuration.");
    }
    // The defaults are the unit's settings from now on.
    if (!m_pParamsStorage->Save()) AppLog("The parameters file could not be written.");
  }
}

void CRevarazApplication::ReadUSBConfiguration() {
  CFunctionSwitch fs("DvApp::RUSBC");
  if (m_pProgParams && !m_pProgParams->m_bUSBRoleFromGPIO) {
    AppLog("No specific USB role.");
    return;
  }
  if (!m_pGpio) {
    AppLog("No GPIO to read the USB role from.");
    return;
  }
  m_iUSBID = m_pGpio->Read(89);
  m_iUSBWire = m_pGpio->Read(88);
  const SUSBRole role = DescribeUSBRole(m_iUSBID, m_iUSBWire);
  AppLog("Device USB Mode: ID=\"%s\" Wire=\"%s\" Name=\"%s\"", role.szID, role.szWire, role.szName);
}

bool CRevarazApplication::Connect() {
  CFunctionSwitch fs("DVApp::Con");
  if (!m_pCaptureDevice || !m_pConnectivity) return false;
  m_pCaptureDevice->SetNetworkProvider(m_pProvider);
  m_pCaptureDevice->SetMediaDataHandler(m_pCaptureDevice->MediaDataHandler());
  (void)m_pConnectivity->ApplyConnectionParameters();
  m_pCaptureDevice->ConnectMediaOutputStreams(m_pProvider);
  return true;
}

void CRevarazApplication::ReportMinimalAliveStatus() {
  CFunctionSwitch fs("DvApp::RepTAB");
  wchar_t awcTemperatures[100] = {0};
  char acBattery[100] = {0};
  int iLength = 0;
  int iBattery = 0;
  if (m_pCaptureDevice) {
    iLength = m_pCaptureDevice->WriteTemperaturesText(awcTemperatures, 100);
    iBattery = m_pCaptureDevice->WriteBatteryStatus(acBattery, static_cast<int>(sizeof(acBattery)));
  }
  const std::string sTemperatures =
      iLength > 0 ? mu::WideStringToNarrow(std::wstring(awcTemperatures, static_cast<size_t>(iLength))) : "";
  const std::string sBattery =
      iBattery > 0 ? std::string(acBattery, static_cast<size_t>(std::min<int>(iBattery, sizeof(acBattery) - 1))) : "";
  AppLog("Time: %s ; %s%s%s", LocalTimeText().c_str(), sBattery.c_str(), sTemperatures.empty() ? "" : " ; ",
      sTemperatures.c_str());
}

void CRevarazApplication::FlushLogs(bool bSave) {
  CFunctionSwitch fs("DVApp::FlLo");
  if (m_pDailyLog) (void)m_pDailyLog->SaveLog(bSave);
  if (m_pLimitedLog) (void)m_pLimitedLog->Flush();
}

void CRevarazApplication::SaveLogFiles() {
  CFunctionSwitch fs("DVApp::SLF");
  puts("Flushing application log.\r");
  FlushLogs(true);
  // The crash log the crash handler writes.
  (void)AppendFileSepAndLimitEnd(mu::UnitPath(std::string(g_szCrashLogPath)), nullptr,
                                 kCrashLogLimit);
}

void CRevarazApplication::Terminate1() {
  CFunctionSwitch fs("DvApp::Term");
  // The carriers' threads end before anything they use goes.
  StopControlLinks();
  // A first start's key making ends here, on the main thread, while
  // libcrypto is whole: every end passes here, while the later stages and
  // the object's release are skipped when the unit restarts directly. A key
  // not made yet is given up (the next start makes it): the search can take
  // longer than the liveness alarm gives this thread.
  if (m_pTLSCredentials) {
    m_pTLSCredentials->Abandon();
    m_pTLSCredentials->Wait();
  }
  if (m_pServerAdmin) m_pServerAdmin->Terminate();
  if (m_pConnectivity) {
    m_pConnectivity->DisconnectEverything();
    m_pConnectivity->ReleaseResources();
  }
  AppLog("Disconnecting from network.");
  if (m_pHub) {
    m_pHub->DisconnectEverything();
    m_pHub->LogFinalStatus();
  }
}

void CRevarazApplication::StopControlLinks() {
  if (m_pHub && m_pControlLinks) m_pHub->SetProgramInstaller(nullptr);
  if (m_pControlLinks) m_pControlLinks->Stop();
}

void CRevarazApplication::StopModems(int iMilliseconds) {
  if (!m_pCaptureDevice) return;
  m_pCaptureDevice->EndModemThreads(iMilliseconds);
  // Nor is a diagnostics capture left writing into the recordings.
  m_pCaptureDevice->Modems().TerminateDiagnostics();
}

void CRevarazApplication::StopBluetooth() {
  if (m_pCaptureDevice) m_pCaptureDevice->DisconnectBluetooth();
}

void CRevarazApplication::Terminate2() {
  CFunctionSwitch fs("DvApp::Term2");
  // No address change reaches a device that ends.
  if (m_pProvider && m_pProvider->GetPosixNetworkInterfaces())
    m_pProvider->GetPosixNetworkInterfaces()->SetChangesListener(nullptr);
  if (m_pCaptureDevice) {
    AppLog("Device termination.");
    m_pCaptureDevice->Terminate();
  }
  if (m_pHub) {
    AppLog("Releasing messaging resources.");
    m_pHub->ReleaseAllResources();
    m_pHub->SetWebFront(nullptr);
  }
  if (m_pCaptureDevice && m_pCaptureDevice->GetStorageManagement())
    m_pCaptureDevice->GetStorageManagement()->SetWebFront(nullptr);
}

void CRevarazApplication::Terminate3() {
  CFunctionSwitch fs("DvApp::Term3");
  if (m_pMultipleLoggers) m_pMultipleLoggers->UnregisterLoggers();
}

ICommonContext* CRevarazApplication::GetCommonContext() { return m_pCaptureDevice->CommonContext(); }

void CRevarazApplication::ToggleProgrammingLEDIndication() {
  if (m_pCaptureDevice) m_pCaptureDevice->ToggleProgrammingLEDIndication();
}

bool CRevarazApplication::PerformResetDeviceWithOutputPort() {
  return m_pCaptureDevice && m_pCaptureDevice->PerformResetDeviceWithOutputPort();
}

bool CRevarazApplication::PerformShutdownDeviceWithOutputPort() {
  return m_pCaptureDevice && m_pCaptureDevice->PerformShutdownDeviceWithOutputPort();
}

void CRevarazApplication::CloseAllFiles() {
  if (m_pHub) m_pHub->CloseAllFiles();
}

void CRevarazApplication::HandleKernelLogLine(const char* szLine, int iLength) {
  CFunctionSwitch fs("DVApp::HKLL");
  if (!szLine || iLength <= 0 || !m_pConnectionParams || !m_pAdminControl) return;
  if (!m_pConnectionParams->m_bEnableHardwareReset) return;
  const std::string sLine(szLine, static_cast<size_t>(iLength));
  static const struct {
    const char* szToken;
    const char* szMessage;
  } kReactions[] = {
      {"hub_port_status failed", "USB hub appears to be stuck"},
      {"USB state not authenticated", "USB host appears to be stuck"},
      {"disabled by hub", "A USB peripheral appears to be malfunctioning"},
  };
  for (const auto& reaction : kReactions)
    if (sLine.find(reaction.szToken) != std::string::npos)
      m_pAdminControl->SetInterest(DAC_DEVICE_OPERATIONS, ACI_RESET_DEVICE, reaction.szMessage);
}

void CRevarazApplication::HandleConnectionStateChange(CMessagingConnnectionContext*,
                                                      const char* szPeer, int, bool bEstablished) {
  AppLog(bEstablished ? "Connection established from %s" : "Connection termination from %s",
      szPeer ? szPeer : "");
}

void CRevarazApplication::TimeArrived(IScheduler*, void*, int iParam, bool& bReschedule) {
  if (iParam == 1 && m_pLimitedLog && mu::g_bEnableFileSystemSync.load()) {
    ReportMinimalAliveStatus();
    FlushLogs(false);
    bReschedule = true;
  }
}

void CRevarazApplication::Abort(IScheduler*, void*, int) {}

void CRevarazApplication::TimeToFlushLogsOnce(IScheduler*, void*, int, bool&) {
  CFunctionSwitch fs("DA::TTFLO");
  FlushLogs(false);
}

void CRevarazApplication::TimeToIntroduceLocalDeviceToLocalMonitors(IScheduler*, void*, int,
                                                                    bool&) {
  CFunctionSwitch fs("DA::TTILDTLM");
  if (m_pHub) m_pHub->IntroduceLocalDevicesToLocalMonitors();
}

void CRevarazApplication::ResetHubParameters() {
  if (m_pHub) m_pHub->ResetParameters();
}

bool CRevarazApplication::DeleteAllRecordings() {
  if (!m_pHub) return false;
  CStickyPtr<IMediaRecordersCollection> pRecorders = m_pHub->GetRecordersCollection();
  return pRecorders && pRecorders->RemoveAllFiles(std::wstring(), FTC_RECORDING);
}

IScheduler* CRevarazApplication::GetLocalStorageScheduler() {
  return m_pHub ? m_pHub->GetLocalStorageScheduler() : nullptr;
}

bool CRevarazApplication::StartHubServer(INetworkConnectionsProvider* pProvider, int iTCPPort, int iUDPPort) {
  if (!m_pHub || !pProvider) return false;
  // Beside the hub's own server, which stays (StartServer would replace it).
  if (!m_pHub->StartDatagramsListener(pProvider, nullptr, nullptr, iUDPPort)) return false;
  int iPort = iTCPPort;
  return pProvider->AcceptConnections(nullptr, &iPort, m_pHub) != nullptr;
}

std::wstring CRevarazApplication::GetRecordingsRoot() {
  if (!m_pHub) return std::wstring();
  CStickyPtr<IMediaRecordersCollection> pRecorders = m_pHub->GetRecordersCollection();
  return pRecorders ? pRecorders->GetRootDirectory(FTC_RECORDING) : std::wstring();
}
