// The board's routing, NAT and VPN: the scripts an interface's new or lost
// address runs (source routing of the cellular and tunnel interfaces, NAT
// and port forwarding for the local networks, their DHCP server), the
// OpenVPN tunnel bound to an address, the start of Ethernet and the Wi-Fi
// maintenance. The capture device owns one and forwards its routing
// operations to it; the address-change handlers stay on the device, which
// hears them.
//
// Lock: m_mxRouting guards the tunnel's state, the VPN launcher and the
// collaborators. It is held across the VPN's restart (its waits included)
// and never while the settings are read (the reader takes the behaviour
// lock) or a script is started. The VPN settings and the Wi-Fi maintenance
// are set before the first address is reported and read without it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/NetworkLinks.h"
#include "core/Locks.h"
#include "records/ConnectionParameters.h"

class CBoardRouting {
 public:
  // The Ethernet and Wi-Fi local networks and the VPN switches, copied
  // under the behaviour lock by the reader.
  struct SSettings {
    SLocalNetworkConfig m_Ethernet;
    SLocalNetworkConfig m_WiFi;
    bool m_bCellularVPN = false;
    bool m_bWiFiEnabled = false;
  };
  using SettingsReader = std::function<SSettings()>;
  using OpenVPNFactory = std::function<std::unique_ptr<ILaunchOpenVPN>()>;
  // fnRead gives the settings as they are now; fnMade is told "openvpn"
  // when the launcher is made.
  CBoardRouting(SettingsReader fnRead, std::function<void(const char*)> fnMade);
  ~CBoardRouting() = default;
  CBoardRouting(const CBoardRouting&) = delete;
  CBoardRouting& operator=(const CBoardRouting&) = delete;

  // ---- Collaborators (borrowed unless said; all outlive the part) ----
  void SetVPNParams(SVirtualNetworkParams* pParams) { m_pVPNParams = pParams; }
  SVirtualNetworkParams* GetVPNParams() const { return m_pVPNParams; }
  // A launcher from the factory (null without one); the tunnel's own is
  // made the same way on first use.
  std::unique_ptr<ILaunchOpenVPN> MakeOpenVPN() const EXCLUDES(m_mxRouting);
  void SetOpenVPNFactory(OpenVPNFactory fnMake) EXCLUDES(m_mxRouting);
  void SetDNSMasqTracker(ITrackDNSMasq* pTracker) EXCLUDES(m_mxRouting);
  void SetNetworkInterfaceConfigurator(INetworkInterfaceConfigurator* pConfigurator) EXCLUDES(m_mxRouting);
  ITrackDNSMasq* GetDNSMasqTracker() const EXCLUDES(m_mxRouting);
  INetworkInterfaceConfigurator* GetNetworkInterfaceConfigurator() const EXCLUDES(m_mxRouting);
  void SetExtProcessLauncher(IExtProcessLauncher* pLauncher) EXCLUDES(m_mxRouting);
  // The scripts' launcher: the one set, else the program tracker's
  // (CSeamProcessLauncher).
  IExtProcessLauncher* GetExtProcessLauncher() const EXCLUDES(m_mxRouting);
  // Owned; null puts back the one that does nothing.
  void SetWifiMaintenance(std::unique_ptr<IWifiMaintenance> pWifi);
  IWifiMaintenance* GetWifiMaintenance() { return m_pWifi.get(); }

  // ---- Scripts: false when refused, not written or not started ----
  bool SetRoutingRules(const char* szScriptPath, const std::string& sInterface, const std::string& sAddress);
  bool DelRoutingRules(const char* szScriptPath, const std::string& sInterface, const std::string& sAddress);
  bool InitializeModemRoutingCapabilities(const std::string& sInterface, const std::string& sAddress);
  // Appends the NAT block with the Ethernet forwarding rules; the characters
  // appended.
  int StartNetworkAddressTranslation(const std::string& sOutgoingInterface, std::string& sScript);

  // ---- The tunnel ----
  bool StartVPNForAddress(const std::wstring& wsInterface, const std::string& sAddress) EXCLUDES(m_mxRouting);
  // The tunnel interface's own address came or went; TakeTunnelAddress is
  // true (and forgets it) only for the address it has.
  void SetTunnelAddress(const std::string& sAddress) EXCLUDES(m_mxRouting);
  bool TakeTunnelAddress(const std::string& sAddress) EXCLUDES(m_mxRouting);
  // Ends the tunnel started on the lost address (none: nothing).
  void EndVPNForLostAddress(const std::string& sAddress) EXCLUDES(m_mxRouting);
  std::string GetTunnelAddress() const EXCLUDES(m_mxRouting);
  std::string GetVPNStartAddress() const EXCLUDES(m_mxRouting);
  std::wstring GetVPNInterface() const EXCLUDES(m_mxRouting);

  // ---- Ethernet and Wi-Fi ----
  void InitializeEthernet() EXCLUDES(m_mxRouting);
  bool RestartWifi() { return m_pWifi ? m_pWifi->Restart() : false; }
  int TerminateWifiMaintenance() { return m_pWifi ? m_pWifi->Terminate() : 0; }
  int WifiResourcesReport(char* szBuffer, int iSize);

  // ---- The device's release stages ----
  void FreeWifiMaintenance() { m_pWifi.reset(); }
  bool HasOpenVPN() const EXCLUDES(m_mxRouting);
  void FreeOpenVPN() EXCLUDES(m_mxRouting);

 private:
  // Writes the script at the fixed path (mapped onto the unit root) and runs
  // it with "/bin/sh" under the log name.
  bool WriteAndRunScript(const char* szScriptPath, const std::string& sText, const char* szRunName)
      EXCLUDES(m_mxRouting);
  bool StartVPNForAddress_Unprotected(const std::wstring& wsInterface, const std::string& sAddress)
      REQUIRES(m_mxRouting);

  const SettingsReader m_fnReadSettings;
  const std::function<void(const char*)> m_fnMade;
  SVirtualNetworkParams* m_pVPNParams = nullptr;  // app, set before any address is reported
  std::unique_ptr<IWifiMaintenance> m_pWifi{new CNoWifiMaintenance()};
  mutable CMutualExclusion m_mxRouting;
  OpenVPNFactory m_fnMakeOpenVPN GUARDED_BY(m_mxRouting);
  ITrackDNSMasq* m_pDNSMasq GUARDED_BY(m_mxRouting) = nullptr;
  INetworkInterfaceConfigurator* m_pInterfaceConfigurator GUARDED_BY(m_mxRouting) = nullptr;
  IExtProcessLauncher* m_pProcessLauncher GUARDED_BY(m_mxRouting) = nullptr;
  std::unique_ptr<ILaunchOpenVPN> m_pOpenVPN GUARDED_BY(m_mxRouting);  // made on first use
  std::string m_szTunnelAddress GUARDED_BY(m_mxRouting);
  std::string m_szVPNStartAddress GUARDED_BY(m_mxRouting);
  std::wstring m_wszVPNInterface GUARDED_BY(m_mxRouting);
};
