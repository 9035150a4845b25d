// The application's faces of the links layer's Wi-Fi and VPN: the board's
// IWifiMaintenance over CWifiMaintenance (its status reports and network
// changes to the messaging hub), the diagnostics' IWifiScanner over the
// WIFI functions, the OpenVPN launcher behind ILaunchOpenVPN, and the VPN
// settings as a section of the parameters file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/AppParamsStorage.h"
#include "app/NetworkLinks.h"
#include "links/vpn/VirtualNetworkParams.h"

class INetworkConnectionsProvider;
class CLaunchOpenVPN;
class CWifiMaintenance;
class CHubWifiReceiver;

// The VPN settings the application owns, read and written with the
// parameters file ("vrx:VPNParams" under its root).
class CVPNParamsSection final : public IParamsFileSection {
 public:
  explicit CVPNParamsSection(SVirtualNetworkParams& params) : m_Params(params) {}
  bool ToXML(CEasyXMLNode& xnParent) override { return m_Params.ToXML(xnParent); }
  bool FromXML(CEasyXMLNode& xnElement) override { return m_Params.FromXML(xnElement); }

 private:
  SVirtualNetworkParams& m_Params;
};

// The OpenVPN launcher of the links layer behind the board's interface.
class CLinksOpenVPNLauncher final : public ILaunchOpenVPN {
 public:
  explicit CLinksOpenVPNLauncher(INetworkConnectionsProvider* pProvider);
  ~CLinksOpenVPNLauncher() override;
  bool Start(SVirtualNetworkParams* pParams, const wchar_t* wszInterface, const char* szAddress) override;
  void Terminate(bool bInstant) override;
  bool WaitForProcess(int iMilliseconds) override;
  int GetProcessID() const override;

 private:
  std::unique_ptr<CLaunchOpenVPN> m_pLauncher;
};

// The links layer's Wi-Fi maintenance behind the board's interface; its
// reports go to the hub it is given.
class CLinksWifiMaintenance final : public IWifiMaintenance {
 public:
  CLinksWifiMaintenance();
  ~CLinksWifiMaintenance() override;
  void SetConnectionParams(SApplicationConnectionParams* pParams) override { m_pParams = pParams; }
  void SetMessagingProtocol(CMessagingProtocolManagement* pHub) override;
  void SetDeviceID(int iDeviceID) override;
  void SetNetworkInterfaces(INetworkInterfaces* pInterfaces) override;
  bool Start() override;
  bool Restart() override;
  int Terminate() override;
  int ResourcesReport(char* szBuffer, int iSize) override;
  std::string GetInterfaceName() const override;

 private:
  SApplicationConnectionParams* m_pParams = nullptr;
  std::unique_ptr<CHubWifiReceiver> m_pReceiver;  // before the maintenance, which uses it
  std::unique_ptr<CWifiMaintenance> m_pWifi;
};

// Empties the list of VPN types and offers "Open VPN" when the daemon
// exists under the unit root.
void SetVirtualNetworkTypes(SVirtualNetworkParams& params);

// The OpenVPN launchers the board makes, over the provider (not owned).
std::unique_ptr<ILaunchOpenVPN> MakeOpenVPNLauncher(INetworkConnectionsProvider* pProvider);

// The board's Wi-Fi maintenance.
std::unique_ptr<IWifiMaintenance> MakeWifiMaintenance();

// The diagnostics' scanner; one for the process.
IWifiScanner& LinksWifiScanner();

// The settings document's VPN secrets beyond the general rule: the TLS
// authentication key text of vrx:VPNParams.
int MaskVPNSecrets(CEasyXMLNode xnRoot);
