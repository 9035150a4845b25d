// The board's routing, NAT and VPN (see BoardRouting.h). The work is done by
// small shell scripts in the unit's /tmp, each made anew and run with
// "/bin/sh" on a self-deleting tracker.
#include "app/BoardRouting.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/RoutingScripts.h"
#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"

namespace {

// Limit of each of the two waits in a VPN restart. Both happen with m_mxRouting held, so the
// getters and setters that take the lock can be blocked for about twice this long.
constexpr int kVPNWaitMilliseconds = 5000;

void RoutingLog(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
void RoutingLog(const char* szFormat, ...) {
  // vsnprintf cuts longer text to 511 characters and still terminates it, so a long interface name
  // or path costs only the tail of the message.
  char szText[512];
  va_list args;
  va_start(args, szFormat);
  std::vsnprintf(szText, sizeof szText, szFormat, args);
  va_end(args);
  // The finished text goes through "%s" because it may contain percent signs from names or
  // addresses, which would otherwise be read as format directives.
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "%s", szText);
}

// Why the interface and address may not go into a command; "" when they may.
std::string RefusalOf(const std::string& sInterface, const std::string& sAddress) {
  // Both strings become part of text that /bin/sh interprets, so callers check them before
  // building any script. When both are bad, only the interface is reported.
  if (!board::IsValidInterfaceName(sInterface)) return "the interface name is not one";
  if (!board::IsValidAddress(sAddress)) return "the address is not numeric";
  return std::string();
}

}  // namespace

// fnRead must hold a callable, since it is called without a test and an empty std::function
// throws. fnMade may be empty; it is tested before use.
CBoardRouting::CBoardRouting(SettingsReader fnRead, std::function<void(const char*)> fnMade)
    : m_fnReadSettings(std::move(fnRead)), m_fnMade(std::move(fnMade)) {}

// ---- Collaborators ------------------------------------------------------------------------------

void CBoardRouting::SetOpenVPNFactory(OpenVPNFactory fnMake) {
  // A new factory affects later launchers only; a tunnel launcher already made stays in use until
  // FreeOpenVPN.
  CMutexProtection lock(m_mxRouting);
  m_fnMakeOpenVPN = std::move(fnMake);
}

std::unique_ptr<ILaunchOpenVPN> CBoardRouting::MakeOpenVPN() const {
  CMutexProtection lock(m_mxRouting);
  // The factory runs with m_mxRouting held, here and in StartVPNForAddress_Unprotected, so it must
  // not call back into methods that take this lock.
  return m_fnMakeOpenVPN ? m_fnMakeOpenVPN() : nullptr;
}

void CBoardRouting::SetDNSMasqTracker(ITrackDNSMasq* pTracker) {
  CMutexProtection lock(m_mxRouting);
  m_pDNSMasq = pTracker;
}

void CBoardRouting::SetNetworkInterfaceConfigurator(INetworkInterfaceConfigurator* pConfigurator) {
  CMutexProtection lock(m_mxRouting);
  m_pInterfaceConfigurator = pConfigurator;
}

ITrackDNSMasq* CBoardRouting::GetDNSMasqTracker() const {
  CMutexProtection lock(m_mxRouting);
  return m_pDNSMasq;
}

INetworkInterfaceConfigurator* CBoardRouting::GetNetworkInterfaceConfigurator() const {
  CMutexProtection lock(m_mxRouting);
  return m_pInterfaceConfigurator;
}

void CBoardRouting::SetExtProcessLauncher(IExtProcessLauncher* pLauncher) {
  CMutexProtection lock(m_mxRouting);
  m_pProcessLauncher = pLauncher;
}

IExtProcessLauncher* CBoardRouting::GetExtProcessLauncher() const {
  CMutexProtection lock(m_mxRouting);
  // Never null, so callers use the result without a test. The lock covers only the choice of
  // pointer, not the later use of the launcher.
  return m_pProcessLauncher ? m_pProcessLauncher : &CSeamProcessLauncher::Instance();
}

void CBoardRouting::SetWifiMaintenance(std::unique_ptr<IWifiMaintenance> pWifi) {
  // Storing a do-nothing object instead of null keeps m_pWifi usable until FreeWifiMaintenance
  // empties it; the null tests elsewhere cover the time after that.
  m_pWifi = pWifi ? std::move(pWifi) : std::unique_ptr<IWifiMaintenance>(new CNoWifiMaintenance());
}

// ---- The tunnel's state -------------------------------------------------------------------------

void CBoardRouting::SetTunnelAddress(const std::string& sAddress) {
  CMutexProtection lock(m_mxRouting);
  m_szTunnelAddress = sAddress;
}

bool CBoardRouting::TakeTunnelAddress(const std::string& sAddress) {
  CMutexProtection lock(m_mxRouting);
  // The comparison and the clearing share one lock, so if the same loss is reported twice only the
  // first caller gets true. An empty address is refused explicitly, as it would otherwise equal
  // the empty state.
  const bool bOurs = !sAddress.empty() && sAddress == m_szTunnelAddress;
  if (bOurs) m_szTunnelAddress.clear();
  return bOurs;
}

void CBoardRouting::EndVPNForLostAddress(const std::string& sAddress) {
  CMutexProtection lock(m_mxRouting);
  if (m_pOpenVPN && !sAddress.empty() && m_szVPNStartAddress == sAddress) {
    // Asks the process to end without waiting for it, and keeps the launcher for the next start.
    m_pOpenVPN->Terminate(false);
    // Forgetting the address matters if it comes back while the old process is still ending:
    // StartVPNForAddress then sees a different address and restarts, instead of taking the dying
    // tunnel for a good one.
    m_szVPNStartAddress.clear();
  }
}

std::string CBoardRouting::GetTunnelAddress() const {
  CMutexProtection lock(m_mxRouting);
  return m_szTunnelAddress;
}

std::string CBoardRouting::GetVPNStartAddress() const {
  CMutexProtection lock(m_mxRouting);
  return m_szVPNStartAddress;
}

std::wstring CBoardRouting::GetVPNInterface() const {
  CMutexProtection lock(m_mxRouting);
  return m_wszVPNInterface;
}

bool CBoardRouting::HasOpenVPN() const {
  CMutexProtection lock(m_mxRouting);
  return m_pOpenVPN != nullptr;
}

void CBoardRouting::FreeOpenVPN() {
  CMutexProtection lock(m_mxRouting);
  // Destroys the launcher under the lock, so no start or termination can be using it. A later
  // StartVPNForAddress would make a new one.
  m_pOpenVPN.reset();
}

// ---- Scripts ------------------------------------------------------------------------------------

bool CBoardRouting::WriteAndRunScript(const char* szScriptPath, const std::string& sText,
                                              const char* szRunName) {
  // The mapped path is used for writing, running and logging alike, so the shell gets exactly the
  // file that was written.
  const std::string sPath = mu::UnitPath(std::string(szScriptPath));
  std::string sWhy;
  if (!board::WriteScriptFile(sPath, sText, sWhy)) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                    "Error in bool CRevarazCaptureDevice::WriteAndRunScript(const char*, const std::string&, "
                    "const char*): script %s not written: %s",
                    sPath.c_str(), sWhy.c_str());
    return false;
  }
  // Success means the script was started; the exit status of its commands is not known here.
  // GetExtProcessLauncher takes m_mxRouting, so this method must be called without it.
  if (!GetExtProcessLauncher()->RunAndForget(szRunName, {"/bin/sh", sPath})) {
    RoutingLog("Script %s (%s) did not start.", sPath.c_str(), szRunName);
    return false;
  }
  return true;
}

bool CBoardRouting::SetRoutingRules(const char* szScriptPath, const std::string& sInterface,
                                            const std::string& sAddress) {
  FUNC_STATE_ENTRY("DCD::SRR");
  // A refusal leaves the script file untouched and starts nothing.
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

bool CBoardRouting::DelRoutingRules(const char* szScriptPath, const std::string& sInterface,
                                            const std::string& sAddress) {
  FUNC_STATE_ENTRY("DCD::DRR");
  const std::string sWhy = RefusalOf(sInterface, sAddress);
  if (!sWhy.empty()) {
    RoutingLog("Routing rules for interface \"%s\" address \"%s\" not removed: %s.", sInterface.c_str(),
               sAddress.c_str(), sWhy.c_str());
    return false;
  }
  // The removal script comes complete from its builder, whereas AddRoutingRules appends to a text
  // that already has its first line.
  return WriteAndRunScript(szScriptPath, board::DelRoutingRulesScript(sInterface, sAddress), "del routing rules");
}

int CBoardRouting::StartNetworkAddressTranslation(const std::string& sOutgoingInterface,
                                                          std::string& sScript) {
  // One copy of the settings serves the whole call, because the indexes in vSkipped refer to this
  // copy's rule list. A second read could return a changed list and make them point at other
  // rules.
  const SSettings settings = m_fnReadSettings();
  std::vector<size_t> vSkipped;
  const int iWritten = board::StartNetworkAddressTranslation(sOutgoingInterface, settings.m_Ethernet.m_vForwardingRules,
                                                             sScript, &vSkipped);
  // A rule that cannot be used is logged and left out, while the others still go into the script.
  // Nothing is run here; the caller runs the text.
  for (size_t uIndex : vSkipped) {
    const SIPForwardingRule& rule = settings.m_Ethernet.m_vForwardingRules[uIndex];
    RoutingLog("Forwarding rule %zu (protocol %d, port %d, destination \"%s\") left out: not a numeric IPv4 "
               "destination or protocol.",
               uIndex, static_cast<int>(rule.m_eProtocol), rule.m_iPortNumber,
               mu::WideStringToNarrow(rule.m_wsAddress).c_str());
  }
  return iWritten;
}

bool CBoardRouting::InitializeModemRoutingCapabilities(const std::string& sInterface,
                                                               const std::string& sAddress) {
  FUNC_STATE_ENTRY("DCD::InRouCap");
  // Checked before anything else, so a bad name or address also means no NAT and no DHCP server
  // for this event.
  const std::string sRefusal = RefusalOf(sInterface, sAddress);
  if (!sRefusal.empty()) {
    RoutingLog("Router script for interface \"%s\" address \"%s\" not written: %s.", sInterface.c_str(),
               sAddress.c_str(), sRefusal.c_str());
    return false;
  }
  std::string sScript = "#!/bin/sh\n";
  (void)board::AddRoutingRules(sScript, sInterface, sAddress);

  const SSettings settings = m_fnReadSettings();
  std::string sServed;
  std::string sServerAddress;
  bool bNAT = false;
  bool bDHCP = false;
  // The NAT and DHCP switches count only with a manual address; under any other method they are
  // ignored even when set.
  if (settings.m_Ethernet.m_eAddressConfigMethod == NACM_MANUAL) {
    bNAT = settings.m_Ethernet.m_bEnableNATRouter;
    if (settings.m_Ethernet.m_bEnableDHCPServer) {
      sServed = "eth0";
      sServerAddress = mu::WideStringToNarrow(settings.m_Ethernet.m_InterfaceConfig.m_wsHostAddress);
      bDHCP = true;
    }
  }
  // Wi-Fi adds to what Ethernet asked for: either network can turn NAT on, and both can be served
  // by the one dnsmasq.
  if (m_pWifi && settings.m_WiFi.m_eAddressConfigMethod == NACM_MANUAL) {
    if (settings.m_WiFi.m_bEnableNATRouter) bNAT = true;
    const std::string sWifiInterface = m_pWifi->GetInterfaceName();
    if (settings.m_WiFi.m_bEnableDHCPServer && !sWifiInterface.empty()) {
      if (board::IsValidInterfaceName(sWifiInterface)) {
        // With Ethernet and a Wi-Fi interface wlan0 both served, the list becomes "eth0,wlan0";
        // with Wi-Fi alone it is "wlan0".
        if (!sServed.empty()) sServed += ",";
        sServed += sWifiInterface;
        // The Ethernet host address takes precedence; the Wi-Fi one is used only when Ethernet
        // supplied none.
        if (sServerAddress.empty())
          sServerAddress = mu::WideStringToNarrow(settings.m_WiFi.m_InterfaceConfig.m_wsHostAddress);
        bDHCP = true;
      } else {
        RoutingLog("Wi-Fi interface \"%s\" not served by DHCP: the name is not one.", sWifiInterface.c_str());
      }
    }
  }
  // The forwarding rules come from the Ethernet settings even when only Wi-Fi asked for NAT.
  if (bNAT) (void)StartNetworkAddressTranslation(sInterface, sScript);
  if (bDHCP) {
    ITrackDNSMasq* pDNSMasq = nullptr;
    {
      // Only the pointer is copied under the lock, so the configuration file is written without
      // holding it.
      CMutexProtection lock(m_mxRouting);
      pDNSMasq = m_pDNSMasq;
    }
    // dnsmasq starts only on a configuration written for this event.
    if (!board::IsValidAddress(sServerAddress)) {
      // A DHCP failure here or below only leaves the dnsmasq commands out: a running dnsmasq is
      // not killed, and the routing and NAT lines still run.
      RoutingLog("DHCP server not started: its address \"%s\" is not numeric.", sServerAddress.c_str());
    } else if (!pDNSMasq || !pDNSMasq->CreateDNSMasqConfigurationFile(sServerAddress, sInterface, sServed)) {
      RoutingLog("DHCP server not started: its configuration was not written.");
    } else {
      (void)board::AddExtCommand("killall dnsmasq", sScript);
      (void)board::AddExtCommand(
          "/usr/sbin/dnsmasq -C " + board::ShellWord(mu::UnitPath(std::string("/tmp/dnsmasq.conf"))), sScript);
    }
  }
  // All parts go out as one script, so the shell runs them in the order they were appended:
  // routing rules, NAT, then the old dnsmasq killed before the new one starts.
  return WriteAndRunScript("/tmp/router_setup.sh", sScript, "router_setup");
}

// ---- VPN ----------------------------------------------------------------------------------------

bool CBoardRouting::StartVPNForAddress(const std::wstring& wsInterface, const std::string& sAddress) {
  FUNC_STATE_ENTRY("DCD::LOVPNFA");
  const char* szAddress = sAddress.c_str();
  FUNC_STATE_PARAM(szAddress);
  // Held through the whole check, stop and start, so two address reports cannot both start a
  // tunnel.
  CMutexProtection lock(m_mxRouting);
  return StartVPNForAddress_Unprotected(wsInterface, sAddress);
}

bool CBoardRouting::StartVPNForAddress_Unprotected(const std::wstring& wsInterface,
                                                           const std::string& sAddress) {
  // Without parameters, or with another VPN type, the answer is false and no launcher is made.
  if (!m_pVPNParams || m_pVPNParams->m_wstrVPNType != OPEN_VPN_TYPE_NAME) return false;
  if (!m_pOpenVPN) {
    // The launcher is made once and reused for later starts, so m_fnMade is told once per
    // launcher, not per start. It too is called with the lock held.
    if (m_fnMakeOpenVPN) m_pOpenVPN = m_fnMakeOpenVPN();
    if (!m_pOpenVPN) {
      RoutingLog("Open VPN process failed to start!");
      return false;
    }
    if (m_fnMade) m_fnMade("openvpn");
  } else if (m_pOpenVPN->GetProcessID() > 0) {
    // Logs the address the tunnel already has beside the interface now reported. For a tunnel on
    // ppp0, a report for wlan0 returns true and changes nothing; so does ppp0 with the same
    // address, while ppp0 with a new one leads to the restart below.
    RoutingLog("Open VPN is already assigned to interface %ls address %s", wsInterface.c_str(),
               m_szVPNStartAddress.c_str());
    // A running tunnel stays on its interface and moves only when that
    // interface's address changed.
    if (wsInterface != m_wszVPNInterface || sAddress == m_szVPNStartAddress) return true;
    // The old process is first asked to end, then forced if it outlasts the wait. The result of
    // the second wait is ignored, so Start is tried in either case.
    m_pOpenVPN->Terminate(false);
    if (m_pOpenVPN->WaitForProcess(kVPNWaitMilliseconds)) {
      RoutingLog("VPN process complete.");
    } else {
      RoutingLog("Timeout waiting for VPN process.");
      m_pOpenVPN->Terminate(true);
      (void)m_pOpenVPN->WaitForProcess(kVPNWaitMilliseconds);
    }
  }
  // Recorded before Start and kept if it fails, so the getters then show the last attempt. A
  // repeated report for the same address still tries again, because the early return needs a
  // running process.
  m_wszVPNInterface = wsInterface;
  m_szVPNStartAddress = sAddress;
  const bool bStarted = m_pOpenVPN->Start(m_pVPNParams, wsInterface.c_str(), sAddress.c_str());
  if (!bStarted) RoutingLog("Open VPN process failed to start!");
  return bStarted;
}

// ---- Ethernet and Wi-Fi -------------------------------------------------------------------------

void CBoardRouting::InitializeEthernet() {
  FUNC_STATE_ENTRY("DCD::InEth");
  const SSettings settings = m_fnReadSettings();
  const ENetworkAddressConfigMethod eMethod = settings.m_Ethernet.m_eAddressConfigMethod;
  // Any other method leaves eth0 as it is. DHCP passes this test because the static networks below
  // are applied for it too.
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
  // A failure is only logged, so the static networks are still tried after the main address could
  // not be set.
  if (eMethod == NACM_MANUAL && !pConfigurator->ConfigureManualParameters(L"eth0", settings.m_Ethernet.m_InterfaceConfig,
                                                                          false))
    RoutingLog("Failed to configure the manual parameters of eth0.");
  if (!pConfigurator->ConfigureMultipleStaticNetworks(L"eth0", settings.m_Ethernet.m_vStaticConfigurations))
    RoutingLog("Failed to configure the static networks of eth0.");
}

int CBoardRouting::WifiResourcesReport(char* szBuffer, int iSize) {
  // Without a maintenance object, a buffer or a positive size the result is 0 and the buffer is
  // not written.
  return m_pWifi && szBuffer && iSize > 0 ? m_pWifi->ResourcesReport(szBuffer, iSize) : 0;
}
