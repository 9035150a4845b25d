// CRevarazApplication: the one application object of mediaunit. It creates
// the top-level objects in a fixed order, wires them, loads the parameters,
// owns the logs, reacts to kernel-log lines about USB failures and, driven
// by main, disconnects and releases everything in three stages.
//
// Parts that live in other folders are reached through the small interfaces
// below; each is optional and, when missing, the step is skipped (and said
// so in the log).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "app/AppAdminControl.h"
#include "app/KernelLogMonitor.h"
#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "messaging/connection/HubInterfaces.h"

class CMessagingProtocolManagement;
class INetworkConnectionsProvider;
class CRevarazCaptureDevice;
class CRevarazAppParamsStorage;
class CStreamingSettings;
class CTLSProtocolSwitches;
class CGpio;
class ISensorExtensionsFactory;
class IWirelessSensorExtensionFactory;
namespace BT {
class IStack;
}
class CMultipleLoggers;
class CDailyDebugLog;
class CLimitedTextLogger;
class CSocketTrafficListener;
class CSocketConnectionsProvider;
class CApplicationConnectivity;
class CAppConnectivity;  // the application's, deleted as its own final type
class CDistributionServices;
class CUnitHubServices;
class CWebServices;
class CBuiltInWebPages;
class CHubWebPagesServices;
class CAppHubServices;
class CUnitMediaServices;
class CUnitTLSCredentials;
class CLocalRecordingServices;
class CMediaSignatureService;
class CAppServerAdministration;
class IControlLinks;
class ICommonContext;
struct SApplicationConnectionParams;
struct SVirtualNetworkParams;
class CVPNParamsSection;
struct CProgParams;

// The USB role read from pins 89 (ID) and 88 (wire) and its log texts.
struct SUSBRole {
  int iID = -1;
  int iWire = -1;
  const char* szID = "";
  const char* szWire = "";
  const char* szName = "";
};
SUSBRole DescribeUSBRole(int iID, int iWire);

// The crash log of the crash handler and the limits the application keeps.
extern const char g_szCrashLogPath[];  // fixed path, mapped onto the unit root
constexpr long long kCrashLogLimit = 262144;

// Keeps at most llLimit bytes of the target: when it is longer than the
// limit less the separator line, its last (limit - 32) bytes are moved to
// the front followed by the separator, and the file is cut to the limit.
// With a source path, nothing happens unless that file exists, is not empty
// and opens for reading. False when the target could not be handled.
bool AppendFileSepAndLimitEnd(const std::string& sTarget, const std::string* pSource,
                              long long llLimit);

class CRevarazApplication : public IConnectionProbe, public IScheduledTask, public IKernelLogLineFilter {
 public:
  CRevarazApplication();
  ~CRevarazApplication() override;
  CRevarazApplication(const CRevarazApplication&) = delete;
  CRevarazApplication& operator=(const CRevarazApplication&) = delete;

  // Borrowed; set by main right after construction.
  void SetProgParams(const CProgParams* pParams) { m_pProgParams = pParams; }
  const CProgParams* GetProgParams() const { return m_pProgParams; }
  // The board's pins: the USB role is read from them and the capture
  // device drives them.
  void SetGPIO(CGpio* pGpio) { m_pGpio = pGpio; }
  // The maker of the sensor extensions, handed to the capture device (not owned).
  void SetSensorExtensionsFactory(ISensorExtensionsFactory* pFactory) { m_pSensorsFactory = pFactory; }
  void SetWirelessSensorFactory(IWirelessSensorExtensionFactory* pFactory) { m_pWirelessSensorFactory = pFactory; }
  void SetBluetoothStack(BT::IStack* pStack) { m_pBluetoothStack = pStack; }
  // The control links main made (borrowed; they outlive the application's
  // use): started by InitVRXObjects, stopped at termination.
  void SetControlLinks(IControlLinks* pLinks) { m_pControlLinks = pLinks; }
  // Ends the control carriers and waits for their threads; repeatable.
  void StopControlLinks();
  // The adapter down and its servers closed (a termination signal).
  void StopBluetooth();
  // The modems' calls ended and the modems in low power (a termination
  // signal); waits at most that long for their threads. A running modem
  // diagnostics capture gets SIGTERM.
  void StopModems(int iMilliseconds);

  void InitLog();
  void ReportTime();
  void InitVRXObjects();
  [[nodiscard]] bool Connect();
  void ReportMinimalAliveStatus();
  void FlushLogs(bool bSave);
  void SaveLogFiles();
  void Terminate1();
  void Terminate2();
  void Terminate3();

  CAppAdminControl* GetAppAdminControl() { return m_pAdminControl.get(); }
  CAppServerAdministration* GetServerAdministration() { return m_pServerAdmin.get(); }
  IScheduler* GetScheduler() { return m_pScheduler; }
  CMessagingProtocolManagement* GetMessagingProtocol() { return m_pHub; }
  CRevarazCaptureDevice* GetCaptureDevice() { return m_pCaptureDevice; }
  // The capture device's face for the board's objects; null without one.
  ICommonContext* GetCommonContext();
  CSocketTrafficListener* GetSocketTrafficListener() { return m_pListener.get(); }
  CLimitedTextLogger* GetLimitedTextLogger() { return m_pLimitedLog; }
  CRevarazAppParamsStorage* GetParamsStorage() { return m_pParamsStorage.get(); }
  CLocalRecordingServices* GetRecordingServices() { return m_pRecordingServices.get(); }
  CAppHubServices* GetAppHubServices() { return m_pAppServices.get(); }
  CMediaSignatureService* GetMediaSignatureService() { return m_pSignatureService.Get(); }
  SApplicationConnectionParams* GetConnectionParams() { return m_pConnectionParams.get(); }
  SVirtualNetworkParams* GetVPNParams() { return m_pVPNParams.get(); }
  // The hub's operations the control links use (they reach the hub only
  // through the application): its parameters back to their defaults, every
  // recording deleted (the hub's result), its local-storage scheduler (no
  // reference taken) and a server of its on another provider, beside its
  // own (the provider holds the listener).
  void ResetHubParameters();
  [[nodiscard]] bool DeleteAllRecordings();
  IScheduler* GetLocalStorageScheduler();
  // The recordings folder of the local recording configuration, a fixed
  // path of the unit; empty when there is none.
  std::wstring GetRecordingsRoot();
  [[nodiscard]] bool StartHubServer(INetworkConnectionsProvider* pProvider, int iTCPPort, int iUDPPort);
  int GetUSBID() const { return m_iUSBID; }
  int GetUSBWire() const { return m_iUSBWire; }

  void ToggleProgrammingLEDIndication();
  bool PerformResetDeviceWithOutputPort();
  bool PerformShutdownDeviceWithOutputPort();
  // Closes the recordings and history files of the hub.
  void CloseAllFiles();

  void ReadUSBConfiguration();
  // IKernelLogLineFilter: USB failures the kernel reports reset the device.
  void HandleKernelLogLine(const char* szLine, int iLength) override;

  // IConnectionProbe
  void HandleConnectionStateChange(CMessagingConnnectionContext* pContext, const char* szPeer,
                                   int iPriority, bool bEstablished) override;
  // IScheduledTask: the hourly flush job.
  void TimeArrived(IScheduler* pScheduler, void* pContext, int iParam, bool& bReschedule) override;
  void Abort(IScheduler* pScheduler, void* pContext, int iParam) override;

 private:
  void LoadParams();
  void TimeToFlushLogsOnce(IScheduler*, void*, int, bool&);
  void TimeToIntroduceLocalDeviceToLocalMonitors(IScheduler*, void*, int, bool&);

  CMessagingProtocolManagement* m_pHub = nullptr;           // one reference
  CRevarazCaptureDevice* m_pCaptureDevice = nullptr;        // one reference
  std::unique_ptr<SApplicationConnectionParams> m_pConnectionParams;
  std::unique_ptr<CAppAdminControl> m_pAdminControl;
  CSocketConnectionsProvider* m_pProvider = nullptr;        // process-wide
  std::unique_ptr<CSocketTrafficListener> m_pListener;
  CMultipleLoggers* m_pMultipleLoggers = nullptr;           // one reference
  CDailyDebugLog* m_pDailyLog = nullptr;                    // one reference
  CLimitedTextLogger* m_pLimitedLog = nullptr;              // one reference
  std::unique_ptr<CAppConnectivity> m_pConnectivity;
  const CProgParams* m_pProgParams = nullptr;
  CGpio* m_pGpio = nullptr;
  ISensorExtensionsFactory* m_pSensorsFactory = nullptr;  // main's
  IWirelessSensorExtensionFactory* m_pWirelessSensorFactory = nullptr;  // main's
  BT::IStack* m_pBluetoothStack = nullptr;  // main's
  IControlLinks* m_pControlLinks = nullptr;  // main's
  std::unique_ptr<CTLSProtocolSwitches> m_pTLSSwitches;  // tied to the storage below
  std::unique_ptr<CStreamingSettings> m_pStreamingSettings;  // tied to the storage below
  std::unique_ptr<CRevarazAppParamsStorage> m_pParamsStorage;
  // The VPN settings: the device's routing reads them, the storage reads
  // and writes them through the section.
  std::unique_ptr<SVirtualNetworkParams> m_pVPNParams;
  std::unique_ptr<CVPNParamsSection> m_pVPNSection;
  IScheduler* m_pScheduler = nullptr;                        // the hub's
  std::unique_ptr<CScheduledTaskMethod<CRevarazApplication>> m_pIntroductionJob;
  std::unique_ptr<CScheduledTaskMethod<CRevarazApplication>> m_pFlushOnceJob;
  int m_iUSBID = -1;
  int m_iUSBWire = -1;
  // The hub's recording services (recorders' configuration, events
  // histories); freed after the hub lets go of it.
  std::unique_ptr<CLocalRecordingServices> m_pRecordingServices;
  // The hub's factory: the streaming map, the rest from the recording services.
  // The recording services and the control links' map, below the others.
  std::unique_ptr<CUnitHubServices> m_pUnitServices;
  std::unique_ptr<CDistributionServices> m_pHubServices;
  // The web front's built-in pages and their view of the hub (before the
  // web services: the front keeps the pages).
  std::unique_ptr<CHubWebPagesServices> m_pPagesHub;
  std::unique_ptr<CBuiltInWebPages> m_pPages;
  // The factory the hub is given: the web registry and cookies, the rest
  // from m_pHubServices; it owns the web front.
  std::unique_ptr<CWebServices> m_pWebServices;
  // The factory the hub is given: the whois map, the rest from
  // m_pWebServices.
  std::unique_ptr<CAppHubServices> m_pAppServices;
  // The behaviour's media services over the front's pushes (after the
  // services, so it goes first).
  std::unique_ptr<CUnitMediaServices> m_pMediaServices;
  std::unique_ptr<CUnitTLSCredentials> m_pTLSCredentials;
  CStickyPtr<CMediaSignatureService> m_pSignatureService;
  CKernelLogMonitor* m_pKernelLogMonitor = nullptr;        // one reference
  // The "/admin" extension; goes after the hub (whose connections hand it
  // their private data) and before the web registry it is registered with.
  std::unique_ptr<CAppServerAdministration> m_pServerAdmin;
};

// printf-style text into the global text logger at severity 2, for modules
// written in C; nothing while no text logger exists.
extern "C" void CLogTextF(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
