// The application's side of the "/admin" extension and of the
// device-interface proxy: it makes the one administration extension, wires it in the start-up order (web front, hub, parameters
// file, loggers, monitor handlers, main scheduler), ties it to the
// parameters file as its server parameters, hands the certificate and key
// the administrator stored to the TLS server role, and ends it without
// saving at termination. The proxy is registered with the web front and
// the hub as a web extension and a local monitor, and asks the front for
// the delayed 401.
#pragma once

#include "admin/AdminInterfaces.h"
#include "app/AppParamsStorage.h"
#include "core/Sticky.h"

class CServerAdminWebExtension;
class CDeviceInterfaceWebExtension;
class CWebFront;
class CMessagingProtocolManagement;
class CWebServerExtensionsSet;
class CMultipleLoggers;
class CMediaRecordersCollection;
class INetworkConnectionsProvider;

// The hub has no file-downloads configuration yet: the value the
// administration sets after loading reaches no download agent.
class CNoFileDownloadsConfiguration final : public IFileDownloadsConfiguration {
 public:
  void SetNumericValue(int) override {}
};

class CAppServerAdministration final : public IServerParametersStore,
                                       public IServerCredentialsTarget,
                                       public IHttpChallengeScheduler {
 public:
  CAppServerAdministration();
  ~CAppServerAdministration();
  CAppServerAdministration(const CAppServerAdministration&) = delete;
  CAppServerAdministration& operator=(const CAppServerAdministration&) = delete;

  // Before the parameters file is read. pFront: the web front's challenge
  // (kept; it outlives the extensions).
  void Wire(CWebServerExtensionsSet* pExtensions, CMessagingProtocolManagement* pHub,
            CRevarazAppParamsStorage* pParamsStorage, CMultipleLoggers* pLoggers,
            INetworkConnectionsProvider* pProvider, CMediaRecordersCollection* pRecorders,
            CWebFront* pFront);
  // After it was read.
  void PerformPostLoadingOperations();
  // Termination, before the parameters file goes: no settings are written
  // at exit, and the file no longer reaches the extension. A second call
  // does nothing.
  void Terminate();
  CServerAdminWebExtension* GetExtension() const { return m_pExtension.Get(); }
  // The messaging ports a restart from the pages serves.
  void SetServerPorts(int iTCPPort, int iUDPPort);
  CDeviceInterfaceWebExtension* GetDeviceInterfaces() const { return m_pDeviceInterfaces.Get(); }

  bool SaveServerParameters(CEasyXMLNode& xnServerParameters) override;
  bool LoadServerParameters(CEasyXMLNode& xnServerParameters) override;
  void SetServerCertificate(const std::string& sBase64) override;
  void SetServerPrivateKey(const std::string& sBase64) override;
  bool ScheduleRequestUserAuthenticationFromHttpClient(CMessagingConnnectionContext* pContext) override;

 private:
  CStickyPtr<CServerAdminWebExtension> m_pExtension;
  CStickyPtr<CDeviceInterfaceWebExtension> m_pDeviceInterfaces;
  CWebFront* m_pFront = nullptr;
  CMessagingProtocolManagement* m_pHub = nullptr;  // given the guest registry until Terminate
  CNoFileDownloadsConfiguration m_NoDownloadsConfiguration;
  CRevarazAppParamsStorage* m_pParamsStorage = nullptr;
};
