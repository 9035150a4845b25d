// The control links' start and end on the application's objects.
#include "control/binctl/ControlCarriers.h"

#include "app/RevarazApplication.h"
#include "app/MediaUnitMain.h"
#include "app/MemoryRequirementsMap.h"
#include "app/ProgParams.h"
#include "app/RevarazCaptureDevice.h"
#include "control/updates/SoftwareUpdatesMap.h"
#include "control/usb/UsbGadget.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "core/TextLogger.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/ConnectionParameters.h"

// Builds the unit's control links and ties them to the application's objects. Start fills one set
// of services, creates the command table over callbacks into the application, and gives both to
// the connection management, the USB channel and the pipe channel before it creates the installer.
// Stop ends the channels and then waits for the installer. The callbacks keep plain pointers to
// the application and its capture device, so both must outlive the table.
void SetUSBStrings(const CCaptureDeviceConfiguration& config) {
  // The host reads the unit's identifier as the serial number.
  SetUSBSerialNumber(std::to_string(config.m_iDeviceID).c_str());
  // Without a name of its own the unit keeps the built-in product string.
  if (!config.m_wsProductName.empty()) SetUSBProductName(mu::WideStringToNarrow(config.m_wsProductName).c_str());
}

namespace {

// The application's side of the command table.
SBinaryControlLinks MakeCommandLinks(CRevarazApplication& app) {
  SBinaryControlLinks links;
  CRevarazApplication* pApp = &app;
  CRevarazCaptureDevice* pDevice = app.GetCaptureDevice();
  links.fnRequestAdministration = [pApp](int iInterest, const char* szMessage) {
    // Looked up at each call; while there is no administrative control, the request is dropped.
    if (CAppAdminControl* pAdmin = pApp->GetAppAdminControl())
      pAdmin->SetInterest(DAC_BINARY_CONTROL, static_cast<EAdminControllerInterest>(iInterest), szMessage);
  };
  links.fnResetHubParameters = [pApp]() { pApp->ResetHubParameters(); };
  links.fnDeleteAllRecordings = [pApp]() { return pApp->DeleteAllRecordings(); };
  links.fnCopyLocalNetwork = [pApp]() {
    SApplicationConnectionParams* pParams = pApp->GetConnectionParams();
    // Returns a copy, or a default configuration while the application has no connection
    // parameters.
    return pParams ? pParams->m_LocalNetwork : SLocalNetworkConfig();
  };
  links.fnMemoryRequirements = [pDevice](CMemoryRequirementsMap& map) {
    if (pDevice) pDevice->CalculateMemoryRequirements(map);
  };
  links.fnPrepareForProgramming = [pDevice]() {
    if (pDevice) (void)pDevice->PrepareForProgramming();
  };
  links.fnSetProgrammingState = &SetProgrammingState;
  links.fnRecordingsFolder = [pApp]() {
    const std::wstring wsRoot = pApp->GetRecordingsRoot();
    // An empty root is passed on unmapped, because empty is how the link reports that there is no
    // recordings folder.
    return wsRoot.empty() ? std::string() : mu::UnitPath(mu::WideStringToNarrow(wsRoot));
  };
  links.fnStartEmulationServer = [pApp](INetworkConnectionsProvider* pProvider) {
    return pApp->StartHubServer(pProvider, 12654, 12655);
  };
  links.fnLocalStorageScheduler = [pApp]() { return pApp->GetLocalStorageScheduler(); };
  // Without program parameters the version counts as 1, which also leaves the UART flag off below.
  links.iHardwareVersion = app.GetProgParams() ? app.GetProgParams()->m_iHardwareVersion : 1;
  links.bHasUARTFlag = links.iHardwareVersion != 1;
  return links;
}

}  // namespace

CControlCarriers::~CControlCarriers() { Stop(); }

bool CControlCarriers::Start(CRevarazApplication& app, bool bUSBPeripheral) {
  SBinaryControlServices services;
  services.pParams = app.GetParamsStorage();
  services.pDevice = app.GetCaptureDevice();
  services.pAppLog = app.GetLimitedTextLogger();
  services.pMainScheduler = app.GetScheduler();
  m_pCommands = std::make_unique<CBinaryControlCommands>(services, MakeCommandLinks(app));
  // Set only once the table exists, and before the management and the channels copy the services.
  // It is a plain pointer, so the table must live as long as they use it.
  services.pCommands = m_pCommands.get();
  // Every carrier runs the table; a radio peer's channel waits for a login.
  m_pManagement = std::make_unique<CBinaryControlChannelsManagement>(services);
  // A carrier that fails to initialise does not stop the others from starting; the failure only
  // shows in the result.
  bool bOk = true;
  if (bUSBPeripheral) {
    if (services.pDevice) SetUSBStrings(services.pDevice->CopyDeviceConfig());
    m_pUSBChannel = std::make_unique<CBinaryControlChannel>(services);
    if (!m_pUSBChannel->InitializeUSB()) bOk = false;
  }
  m_pPipeChannel = std::make_unique<CBinaryControlChannel>(services);
  if (!m_pPipeChannel->InitializePipe()) bOk = false;
  SInstallerLinks links;
  links.m_pAdminControl = app.GetAppAdminControl();
  CRevarazCaptureDevice* pDevice = app.GetCaptureDevice();
  links.m_fnPrepareForProgramming = [pDevice]() {
    if (pDevice) (void)pDevice->PrepareForProgramming();
  };
  links.m_fnSetProgrammingState = &SetProgrammingState;
  links.m_iHardwareVersion = app.GetProgParams() ? app.GetProgParams()->m_iHardwareVersion : 1;
  // A repeated Start keeps the installer it already has, together with the links that one was
  // given.
  if (!m_pInstaller) m_pInstaller = std::make_unique<CStaticStickyImpl<CProgramInstaller>>(links);
  return bOk;
}

ISoftwareUpdates* CControlCarriers::CreateSoftwareUpdates() {
  CSoftwareUpdatesMap* pMap = new AutoDeleteThreadObjectImpl<CSoftwareUpdatesMap>();
  // The caller receives the object with this reference and has to release it.
  pMap->AddRef();
  return pMap;
}

// Works before Start and without a USB channel, as each pointer is tested. The objects are kept,
// so the destructor stops them again after an explicit Stop.
void CControlCarriers::Stop() {
  if (m_pUSBChannel) m_pUSBChannel->Stop();
  if (m_pPipeChannel) m_pPipeChannel->Stop();
  // An installation that runs ends before the application's objects go.
  if (m_pInstaller) m_pInstaller->WaitForInstallation();
}
