// The board capture device's routing side: what an interface's new or lost
// address sets up or tears down, handed to its routing part (BoardRouting.h),
// and the start of Wi-Fi with what the behaviour knows. The handlers run on
// the thread that reports the change and never hold the behaviour lock while
// the part works.
#include <string>
#include <utility>

#include "app/BoardRouting.h"
#include "app/RevarazCaptureDevice.h"
#include "core/FunctionState.h"
#include "core/TextConversion.h"

// ---- Forwarded to the routing part --------------------------------------------------------------

bool CRevarazCaptureDevice::RestartConnectionMethods() { return m_pRouting->RestartWifi(); }

CBoardRouting::SSettings CRevarazCaptureDevice::ReadRoutingSettings() const {
  CBoardRouting::SSettings settings;
  // The behaviour lock guards the connection parameters.
  CMutexProtection lock(m_mtxState);
  if (const SApplicationConnectionParams* pParams = m_pConnectionParams) {
    settings.m_Ethernet = pParams->m_LocalNetwork;
    settings.m_WiFi = pParams->m_WiFiLocalNetwork;
    settings.m_bCellularVPN = pParams->m_bVPNEnabled;
    settings.m_bWiFiEnabled = pParams->m_bWiFiEnabled;
  }
  return settings;
}

// ---- Address changes ----------------------------------------------------------------------------

void CRevarazCaptureDevice::HandleNewNetworkAddress(INetworkConnectionsProvider* /*pProvider*/,
                                                    const wchar_t* wszInterfaceName, ENetworkInterfaceType eType,
                                                    int /*iPriority*/, const char* szAddress) {
  FUNC_STATE_ENTRY("DCD::HNNA");
  const std::wstring wsInterface = wszInterfaceName ? wszInterfaceName : L"";
  const std::string sInterface = mu::WideStringToNarrow(wsInterface);
  const std::string sAddress = szAddress ? szAddress : "";
  Warn("IP Address for network interface %s is %s", sInterface.c_str(), sAddress.c_str());
  switch (eType) {
    case NIT_Cellular: {
      SApplicationConnectionParams* pParams = nullptr;
      {
        CMutexProtection lock(m_mtxState);
        pParams = m_pConnectionParams;
      }
      if (pParams) HandleModemConnectionIPAddress(sAddress, *pParams);
      (void)m_pRouting->InitializeModemRoutingCapabilities(sInterface, sAddress);
      if (ReadRoutingSettings().m_bCellularVPN) (void)m_pRouting->StartVPNForAddress(wsInterface, sAddress);
      break;
    }
    case NIT_VPN: {
      m_pRouting->SetTunnelAddress(sAddress);
      (void)m_pRouting->SetRoutingRules("/tmp/openvpn_routing_setup.sh", sInterface, sAddress);
      break;
    }
    case NIT_Ethernet:
      if (ReadRoutingSettings().m_Ethernet.m_bVPNEnabled) (void)m_pRouting->StartVPNForAddress(wsInterface, sAddress);
      break;
    default:
      break;
  }
}

void CRevarazCaptureDevice::HandleNetworkAddressLoss(INetworkConnectionsProvider* /*pProvider*/,
                                                     const wchar_t* wszInterfaceName, ENetworkInterfaceType eType,
                                                     int /*iPriority*/, const char* szAddress) {
  const std::string sInterface = mu::WideStringToNarrow(wszInterfaceName ? wszInterfaceName : L"");
  const std::string sAddress = szAddress ? szAddress : "";
  Warn("Lost IP Address %s for network interface %s", sAddress.c_str(), sInterface.c_str());
  if (eType == NIT_VPN) {
    if (m_pRouting->TakeTunnelAddress(sAddress)) (void)m_pRouting->DelRoutingRules("/tmp/vpn_unroute.sh", sInterface, sAddress);
    return;
  }
  if (eType == NIT_Cellular) (void)m_pRouting->DelRoutingRules("/tmp/ppp_unroute.sh", sInterface, sAddress);
  // The tunnel bound to the lost address goes with it.
  m_pRouting->EndVPNForLostAddress(sAddress);
}

// ---- Wi-Fi --------------------------------------------------------------------------------------

bool CRevarazCaptureDevice::StartWifiMaintenanceThread() {
  SApplicationConnectionParams* pParams = nullptr;
  {
    CMutexProtection lock(m_mtxState);
    pParams = m_pConnectionParams;
    if (!pParams || !pParams->m_bWiFiEnabled) return false;
  }
  IWifiMaintenance* pWifi = m_pRouting->GetWifiMaintenance();
  if (!pWifi) return false;
  pWifi->SetConnectionParams(pParams);
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  pWifi->SetMessagingProtocol(pHub.Get());
  pWifi->SetDeviceID(GetDeviceID());
  INetworkConnectionsProvider* pProvider = GetNetworkProvider();
  pWifi->SetNetworkInterfaces(pProvider ? pProvider->GetNetworkInterfaces() : nullptr);
  return pWifi->Start();
}
