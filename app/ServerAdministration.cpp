// The application's side of the "/admin" extension (see ServerAdministration.h).
#include "app/ServerAdministration.h"

#include "admin/DeviceInterfaceWebExtension.h"
#include "admin/ServerAdminWebExtension.h"
#include "admin/pages/AdminPageTables.h"
#include "core/MultipleLoggers.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "recording/MediaRecordersCollection.h"
#include "security/tls/ServerCredentials.h"
#include "web/http/WebExtensionsSet.h"
#include "web/http/WebFront.h"

// Ties the administration extension and the device-interface proxy to the rest of the application.
// Wire gives both of them the hub and the web extensions set, and makes this object the parameters
// file's server parameters, the target for a stored certificate and key, and the scheduler of HTTP
// challenges. Loading, saving and credentials then pass through the methods here.
// PerformPostLoadingOperations follows the reading of the file, and Terminate cuts the links to
// the hub and the file.
CAppServerAdministration::CAppServerAdministration()
    : m_pExtension(new AutoDeleteThreadObjectImpl<CServerAdminWebExtension>(admin::GetPageTables(), nullptr)),
      m_pDeviceInterfaces(new AutoDeleteThreadObjectImpl<CDeviceInterfaceWebExtension>()) {}

CAppServerAdministration::~CAppServerAdministration() {
  Terminate();
  // Terminate leaves these two links in place. They point to this object and to one of its
  // members, so they are cleared before either goes.
  m_pExtension->SetServerCredentialsTarget(nullptr);
  m_pExtension->SetFileDownloadsConfiguration(nullptr);
}

void CAppServerAdministration::Wire(CWebServerExtensionsSet* pExtensions, CMessagingProtocolManagement* pHub,
                                    CRevarazAppParamsStorage* pParamsStorage, CMultipleLoggers* pLoggers,
                                    INetworkConnectionsProvider* pProvider,
                                    CMediaRecordersCollection* pRecorders, CWebFront* pFront) {
  CServerAdminWebExtension* pExtension = m_pExtension.Get();
  if (pExtensions) pExtensions->RegisterExtension(pExtension);
  pExtension->SetLocalRecorders(pRecorders);
  // The parameters file keeps the recorder configuration itself.
  pExtension->StoreRecordingsConfiguration(false);
  pExtension->SetProtocolManagement(pHub);
  m_pParamsStorage = pParamsStorage;
  // From here the file loads and saves its server parameters through this object, which is why
  // Wire has to come before the reading.
  if (pParamsStorage) pParamsStorage->SetServerParameters(this);
  pExtension->SetConnectionsProvider(pProvider);
  pExtension->SetLogger(pLoggers);
  pExtension->SetSettingsSaver(pParamsStorage);
  pExtension->SetServerCredentialsTarget(this);
  pExtension->SetFileDownloadsConfiguration(&m_NoDownloadsConfiguration);
  if (pHub) {
    // Trackers' datagrams find their registered devices in the guest registry.
    m_pHub = pHub;
    pHub->SetGuestDeviceInformation(pExtension->GetGuestDevices());
    (void)pHub->RegisterMonitorHandler(pExtension);
    pExtension->ScheduleTasks(pHub->GetScheduler());
  }
  // The device-interface proxy: web extension, then hub, then monitor.
  m_pFront = pFront;
  CDeviceInterfaceWebExtension* pProxy = m_pDeviceInterfaces.Get();
  if (pExtensions) pExtensions->RegisterExtension(pProxy);
  pProxy->SetChallengeScheduler(this);
  pProxy->SetProtocolManagement(pHub);
  if (pHub) (void)pHub->RegisterMonitorHandler(pProxy);
}

void CAppServerAdministration::SetServerPorts(int iTCPPort, int iUDPPort) {
  m_pExtension->SetServerPorts(iTCPPort, iUDPPort);
}

void CAppServerAdministration::PerformPostLoadingOperations() { m_pExtension->PerformPostLoadingOperations(); }

void CAppServerAdministration::Terminate() {
  // The registry lives in the extension's storage, which the hub may outlive.
  if (m_pHub) m_pHub->SetGuestDeviceInformation(nullptr);
  m_pHub = nullptr;
  // The saver goes before the resources, so nothing done during the release can write settings
  // through it.
  m_pExtension->SetSettingsSaver(nullptr);
  m_pExtension->ReleaseResources();
  m_pDeviceInterfaces->ReleaseResources();
  if (m_pParamsStorage) m_pParamsStorage->SetServerParameters(nullptr);
  m_pParamsStorage = nullptr;
}

bool CAppServerAdministration::SaveServerParameters(CEasyXMLNode& xnServerParameters) {
  return m_pExtension->Save(xnServerParameters);
}

bool CAppServerAdministration::LoadServerParameters(CEasyXMLNode& xnServerParameters) {
  return m_pExtension->Load(xnServerParameters);
}

void CAppServerAdministration::SetServerCertificate(const std::string& sBase64) {
  tls::SetServerCertificate(sBase64.c_str());
}

void CAppServerAdministration::SetServerPrivateKey(const std::string& sBase64) {
  tls::SetServerPrivateKey(sBase64.c_str());
}

bool CAppServerAdministration::ScheduleRequestUserAuthenticationFromHttpClient(CMessagingConnnectionContext* pContext) {
  // Before Wire, or when it was given no front, the answer is false and no challenge is scheduled.
  return m_pFront && m_pFront->ScheduleRequestUserAuthenticationFromHttpClient(pContext);
}
