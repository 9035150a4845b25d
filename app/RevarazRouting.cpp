// The board capture device's routing side: what an interface's new or lost
// address sets up or tears down (source routing of the cellular and tunnel
// interfaces, NAT and port forwarding for the local networks, their DHCP
// server, the OpenVPN tunnel), the start of Ethernet and Wi-Fi, and the
// restart of Wi-Fi. The work is done by small shell scripts in the unit's
// /tmp, each made anew and run with "/bin/sh" on a self-deleting tracker.
//
// The handlers run on the thread that reports the change; the routing state
// and the VPN launcher are kept under m_mxRouting, which is held across the
// VPN's restart (its waits included) and never while the behaviour is called.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "app/RevarazCaptureDevice.h"
#include "app/RoutingScripts.h"
#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"

namespace {

constexpr int kVPNWaitMilliseconds = 5000;

void RoutingLog(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
void RoutingLog(const char* szFormat, ...) {
  char szText[512];
  va_list args;
  va_start(args, szFormat);
  std::vsnprintf(szText, sizeof szText, szFormat, args);
  va_end(args);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s", szText);
}

// Why the interface and address may not go into a command; "" when they may.
std::string RefusalOf(const std::string& sInterface, const std::string& sAddress) {
  if (!board::IsValidInterfaceName(sInterface)) return "the interface name is not one";
  if (!board::IsValidAddress(sAddress)) return "the address is not numeric";
  return std::string();
}

}  // namespace

// ---- Collaborators ------------------------------------------------------------------------------

void CRevarazCaptureDevice::SetVPNParams(SVirtualNetworkParams* pParams) { m_pVPNParams = pParams; }

void CRevarazCaptureDevice::SetOpenVPNFactory(OpenVPNFactory fnMake) {
  CMutexProtection lock(m_mxRouting);
  m_fnMakeOpenVPN = std::move(fnMake);
}

void CRevarazCaptureDevice::SetDNSMasqTracker(ITrackDNSMasq* pTracker) {
  CMutexProtection lock(m_mxRouting);
  m_pDNSMasq = pTracker;
}

void CRevarazCaptureDevice::SetNetworkInterfaceConfigurator(INetworkInterfaceConfigurator* pConfigurator) {
  CMutexProtection lock(m_mxRouting);
  m_pInterfaceConfigurator = pConfigurator;
}

void CRevarazCaptureDevice::SetExtProcessLauncher(IExtProcessLauncher* pLauncher) {
  CMutexProtection lock(m_mxRouting);
  m_pProcessLauncher = pLauncher;
}

void CRevarazCaptureDevice::SetWifiMaintenance(std::unique_ptr<IWifiMaintenance> pWifi) {
  m_pWifi = pWifi ? std::move(pWifi) : std::unique_ptr<IWifiMaintenance>(new CNoWifiMaintenance());
}

std::string CRevarazCaptureDevice::GetTunnelAddress() const {
  CMutexProtection lock(m_mxRouting);
  return m_szTunnelAddress;
}

std::string CRevarazCaptureDevice::GetVPNStartAddress() const {
  CMutexProtection lock(m_mxRouting);
  return m_szVPNStartAddress;
}

std::wstring CRevarazCaptureDevice::GetVPNInterface() const {
  CMutexProtection lock(m_mxRouting);
  return m_wszVPNInterface;
}

CRevarazCaptureDevice::SRoutingSettings CRevarazCaptureDevice::ReadRoutingSettings() const {
  SRoutingSettings settings;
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
      (void)InitializeModemRoutingCapabilities(sInterface, sAddress);
      if (ReadRoutingSettings().m_bCellularVPN) (void)StartVPNForAddress(wsInterface, sAddress);
      break;
    }
    case NIT_VPN: {
      {
        CMutexProtection lock(m_mxRouting);
        m_szTunnelAddress = sAddress;
      }
      (void)SetRoutingRules("/tmp/openvpn_routing_setup.sh", sInterface, sAddress);
      break;
    }
    case NIT_Ethernet:
      if (ReadRoutingSettings().m_Ethernet.m_bVPNEnabled) (void)StartVPNForAddress(wsInterface, sAddress);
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
    bool bOurs = false;
    {
      CMutexProtection lock(m_mxRouting);
      bOurs = !sAddress.empty() && sAddress == m_szTunnelAddress;
      if (bOurs) m_szTunnelAddress.clear();
    }
    if (bOurs) (void)DelRoutingRules("/tmp/vpn_unroute.sh", sInterface, sAddress);
    return;
  }
  if (eType == NIT_Cellular) (void)DelRoutingRules("/tmp/ppp_unroute.sh", sInterface, sAddress);
  // The tunnel bound to the lost address goes with it.
  CMutexProtection lock(m_mxRouting);
  if (m_pOpenVPN && !sAddress.empty() && m_szVPNStartAddress == sAddress) {
    m_pOpenVPN->Terminate(false);
    m_szVPNStartAddress.clear();
  }
}

// ---- Scripts ------------------------------------------------------------------------------------

bool CRevarazCaptureDevice::WriteAndRunScript(const char* szScriptPath, const std::string& sText,
                                              const char* szRunName) {
  const std::string sPath = mu::UnitPath(std::string(szScriptPath));
  std::string sWhy;
  if (!board::WriteScriptFile(sPath, sText, sWhy)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                    "Error in bool CRevarazCaptureDevice::WriteAndRunScript(const char*, const std::string&, "
                    "const char*): script %s not written: %s",
                    sPath.c_str(), sWhy.c_str());
    return false;
  }
  IExtProcessLauncher* pLauncher = nullptr;
  {
    CMutexProtection lock(m_mxRouting);
    pLauncher = m_pProcessLauncher;
  }
  if (!pLauncher) pLauncher = &CSeamProcessLauncher::Instance();
  if (!pLauncher->RunAndForget(szRunName, {"/bin/sh", sPath})) {
    RoutingLog("Script %s (%s) did not start.", sPath.c_str(), szRunName);
    return false;
  }
  return true;
}

bool CRevarazCaptureDevice::SetRoutingRules(const char* szScriptPath, const std::string& sInterface,
                                            const std::string& sAddress) {
  FUNC_STATE_ENTRY("DCD::SRR");
  const std::string sWhy = RefusalOf(sInterface, sAddress);
  if (!sWhy.empty()) {
    RoutingLog("Routing rules for interface \"%s\" address \"%s\" not written: %s.", sInterface.c_str(),
               sAddress.c_str(), sWhy.c_str());
    return false;
  }
  std::string sScript = "#!/bin/sh\n";
  (void)board::AddRoutingRules(sScript, sInterface, sAddress);
  return WriteAndRunScript(szScriptPath, sScript, "set routing rules");
}

bool CRevarazCaptureDevice::DelRoutingRules(const char* szScriptPath, const std::string& sInterface,
                                            const std::string& sAddress) {
  FUNC_STATE_ENTRY("DCD::DRR");
  const std::string sWhy = RefusalOf(sInterface, sAddress);
  if (!sWhy.empty()) {
    RoutingLog("Routing rules for interface \"%s\" address \"%s\" not removed: %s.", sInterface.c_str(),
               sAddress.c_str(), sWhy.c_str());
    return false;
  }
  return WriteAndRunScript(szScriptPath, board::DelRoutingRulesScript(sInterface, sAddress), "del routing rules");
}

int CRevarazCaptureDevice::StartNetworkAddressTranslation(const std::string& sOutgoingInterface,
                                                          std::string& sScript) {
  const SRoutingSettings settings = ReadRoutingSettings();
  std::vector<size_t> vSkipped;
  const int iWritten = board::StartNetworkAddressTranslation(sOutgoingInterface, settings.m_Ethernet.m_vForwardingRules,
                                                             sScript, &vSkipped);
  for (size_t uIndex : vSkipped) {
    const SIPForwardingRule& rule = settings.m_Ethernet.m_vForwardingRules[uIndex];
    RoutingLog("Forwarding rule %zu (protocol %d, port %d, destination \"%s\") left out: not a numeric IPv4 "
               "destination or protocol.",
               uIndex, static_cast<int>(rule.m_eProtocol), rule.m_iPortNumber,
               mu::WideStringToNarrow(rule.m_wsAddress).c_str());
  }
  return iWritten;
}

bool CRevarazCaptureDevice::InitializeModemRoutingCapabilities(const std::string& sInterface,
                                                               const std::string& sAddress) {
  FUNC_STATE_ENTRY("DCD::InRouCap");
  const std::string sRefusal = RefusalOf(sInterface, sAddress);
  if (!sRefusal.empty()) {
    RoutingLog("Router script for interface \"%s\" address \"%s\" not written: %s.", sInterface.c_str(),
               sAddress.c_str(), sRefusal.c_str());
    return false;
  }
  std::string sScript = "#!/bin/sh\n";
  (void)board::AddRoutingRules(sScript, sInterface, sAddress);

  const SRoutingSettings settings = ReadRoutingSettings();
  std::string sServed;
  std::string sServerAddress;
  bool bNAT = false;
  bool bDHCP = false;
  if (settings.m_Ethernet.m_eAddressConfigMethod == NACM_MANUAL) {
    bNAT = settings.m_Ethernet.m_bEnableNATRouter;
    if (settings.m_Ethernet.m_bEnableDHCPServer) {
      sServed = "eth0";
      sServerAddress = mu::WideStringToNarrow(settings.m_Ethernet.m_InterfaceConfig.m_wsHostAddress);
      bDHCP = true;
    }
  }
  if (m_pWifi && settings.m_WiFi.m_eAddressConfigMethod == NACM_MANUAL) {
    if (settings.m_WiFi.m_bEnableNATRouter) bNAT = true;
    const std::string sWifiInterface = m_pWifi->GetInterfaceName();
    if (settings.m_WiFi.m_bEnableDHCPServer && !sWifiInterface.empty()) {
      if (board::IsValidInterfaceName(sWifiInterface)) {
        if (!sServed.empty()) sServed += ",";
        sServed += sWifiInterface;
        if (sServerAddress.empty())
          sServerAddress = mu::WideStringToNarrow(settings.m_WiFi.m_InterfaceConfig.m_wsHostAddress);
        bDHCP = true;
      } else {
        RoutingLog("Wi-Fi interface \"%s\" not served by DHCP: the name is not one.", sWifiInterface.c_str());
      }
    }
  }
  if (bNAT) (void)StartNetworkAddressTranslation(sInterface, sScript);
  if (bDHCP) {
    ITrackDNSMasq* pDNSMasq = nullptr;
    {
      CMutexProtection lock(m_mxRouting);
      pDNSMasq = m_pDNSMasq;
    }
    // dnsmasq starts only on a configuration written for this event.
    if (!board::IsValidAddress(sServerAddress)) {
      RoutingLog("DHCP server not started: its address \"%s\" is not numeric.", sServerAddress.c_str());
    } else if (!pDNSMasq || !pDNSMasq->CreateDNSMasqConfigurationFile(sServerAddress, sInterface, sServed)) {
      RoutingLog("DHCP server not started: its configuration was not written.");
    } else {
      (void)board::AddExtCommand("killall dnsmasq", sScript);
      (void)board::AddExtCommand(
          "/usr/sbin/dnsmasq -C " + board::ShellWord(mu::UnitPath(std::string("/tmp/dnsmasq.conf"))), sScript);
    }
  }
  return WriteAndRunScript("/tmp/router_setup.sh", sScript, "router_setup");
}

// ---- VPN ----------------------------------------------------------------------------------------

bool CRevarazCaptureDevice::StartVPNForAddress(const std::wstring& wsInterface, const std::string& sAddress) {
  FUNC_STATE_ENTRY("DCD::LOVPNFA");
  const char* szAddress = sAddress.c_str();
  FUNC_STATE_PARAM(szAddress);
  CMutexProtection lock(m_mxRouting);
  return StartVPNForAddress_Unprotected(wsInterface, sAddress);
}

bool CRevarazCaptureDevice::StartVPNForAddress_Unprotected(const std::wstring& wsInterface,
                                                           const std::string& sAddress) {
  if (!m_pVPNParams || m_pVPNParams->m_wstrVPNType != OPEN_VPN_TYPE_NAME) return false;
  if (!m_pOpenVPN) {
    if (m_fnMakeOpenVPN) m_pOpenVPN = m_fnMakeOpenVPN();
    if (!m_pOpenVPN) {
      RoutingLog("Open VPN process failed to start!");
      return false;
    }
    Made("openvpn");
  } else if (m_pOpenVPN->GetProcessID() > 0) {
    RoutingLog("Open VPN is already assigned to interface %ls address %s", wsInterface.c_str(),
               m_szVPNStartAddress.c_str());
    // A running tunnel stays on its interface and moves only when that
    // interface's address changed.
    if (wsInterface != m_wszVPNInterface || sAddress == m_szVPNStartAddress) return true;
    m_pOpenVPN->Terminate(false);
    if (m_pOpenVPN->WaitForProcess(kVPNWaitMilliseconds)) {
      RoutingLog("VPN process complete.");
    } else {
      RoutingLog("Timeout waiting for VPN process.");
      m_pOpenVPN->Terminate(true);
      (void)m_pOpenVPN->WaitForProcess(kVPNWaitMilliseconds);
    }
  }
  m_wszVPNInterface = wsInterface;
  m_szVPNStartAddress = sAddress;
  const bool bStarted = m_pOpenVPN->Start(m_pVPNParams, wsInterface.c_str(), sAddress.c_str());
  if (!bStarted) RoutingLog("Open VPN process failed to start!");
  return bStarted;
}

// ---- Ethernet and Wi-Fi -------------------------------------------------------------------------

void CRevarazCaptureDevice::InitializeEthernet() {
  FUNC_STATE_ENTRY("DCD::InEth");
  const SRoutingSettings settings = ReadRoutingSettings();
  const ENetworkAddressConfigMethod eMethod = settings.m_Ethernet.m_eAddressConfigMethod;
  if (eMethod != NACM_MANUAL && eMethod != NACM_DHCP) return;
  INetworkInterfaceConfigurator* pConfigurator = nullptr;
  {
    CMutexProtection lock(m_mxRouting);
    pConfigurator = m_pInterfaceConfigurator;
  }
  if (!pConfigurator) {
    RoutingLog("Ethernet not configured: no network-interface configuration in this build.");
    return;
  }
  if (eMethod == NACM_MANUAL && !pConfigurator->ConfigureManualParameters(L"eth0", settings.m_Ethernet.m_InterfaceConfig,
                                                                          false))
    RoutingLog("Failed to configure the manual parameters of eth0.");
  if (!pConfigurator->ConfigureMultipleStaticNetworks(L"eth0", settings.m_Ethernet.m_vStaticConfigurations))
    RoutingLog("Failed to configure the static networks of eth0.");
}

bool CRevarazCaptureDevice::StartWifiMaintenanceThread() {
  SApplicationConnectionParams* pParams = nullptr;
  {
    CMutexProtection lock(m_mtxState);
    pParams = m_pConnectionParams;
    if (!pParams || !pParams->m_bWiFiEnabled) return false;
  }
  if (!m_pWifi) return false;
  m_pWifi->SetConnectionParams(pParams);
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  m_pWifi->SetMessagingProtocol(pHub.Get());
  m_pWifi->SetDeviceID(GetDeviceID());
  INetworkConnectionsProvider* pProvider = GetNetworkProvider();
  m_pWifi->SetNetworkInterfaces(pProvider ? pProvider->GetNetworkInterfaces() : nullptr);
  return m_pWifi->Start();
}

bool CRevarazCaptureDevice::RestartWifi() { return m_pWifi ? m_pWifi->Restart() : false; }

bool CRevarazCaptureDevice::RestartConnectionMethods() { return RestartWifi(); }

int CRevarazCaptureDevice::TerminateWifiMaintenance() { return m_pWifi ? m_pWifi->Terminate() : 0; }

int CRevarazCaptureDevice::WifiResourcesReport(char* szBuffer, int iSize) {
  return m_pWifi && szBuffer && iSize > 0 ? m_pWifi->ResourcesReport(szBuffer, iSize) : 0;
}
