// CWifiMaintenance: the unit's Wi-Fi link on the thread "Wifi Maintenance".
// Client role: looks for the configured network, joins it (open; WEP or WPA
// through wpa_supplicant; WPA through the Marvell driver's private commands
// on "mlan0"), configures the address (DHCP client or manual), learns the
// address, watches the signal and reports the status (binary packet type
// 36). Host role: configures the interface and starts an access point
// (hostapd, or the driver's own commands on "wlan0").
//
// The settings are copied at Start; Restart reconnects with them. The hub's
// part is an IWifiStatusReceiver given before Start.
//
// Threads and locks. The thread does the work; Restart, Terminate and
// ResourcesReport come from the capture device's threads. m_exclusion is
// held by Connect, Disconnect and Terminate (the trackers and their slots);
// m_mtxState guards the names and the address that reports copy. The flags
// are atomics. Terminate clears m_bRunning and signals m_evWakeUp, which
// every wait of the thread waits on; the destructor terminates and joins.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/Locks.h"
#include "core/ThreadSafety.h"
#include "links/process/TrackExtProcess.h"
#include "links/wifi/WifiAccess.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "records/ConnectionParameters.h"

class CDHCP;
class INetworkInterfaces;

// What the maintenance needs of the messaging hub.
class IWifiStatusReceiver {
 public:
  // Hands the status report on to the monitors (binary packet type 36).
  virtual bool DistributeDeviceWifiStatus(const SWifiStatusPacket& status, SBinaryPacketFields* pPacket) = 0;
  // The interface got an address: the hub tests its networks again.
  virtual void HandleNetworkChanges() = 0;

 protected:
  ~IWifiStatusReceiver() = default;
};

// The interface's own configuration: the kernel's through lni unless a
// test gives another.
class IWifiInterfaceConfig {
 public:
  virtual bool Enable(const std::string& sInterface) = 0;
  virtual bool Configure(const std::string& sInterface, const SLocalNetworkConfig& config,
                         std::unique_ptr<CDHCP>& pDHCP) = 0;
  // The policy routing of the address removed, the address cleared.
  virtual void Deconfigure(const std::string& sInterface, const std::string& sAddress) = 0;
  // The IPv4 address (SIOCGIFADDR); false with the errno value.
  virtual bool GetAddress(const std::string& sInterface, std::string& sAddress, int& iError) = 0;

 protected:
  ~IWifiInterfaceConfig() = default;
};

// wpa_supplicant: "/sbin/wpa_supplicant -c FILE -i IFACE -D wext".
class CWPASupp : public CTrackExtProcess {
 public:
  ~CWPASupp() override { StopTracking(); }
  bool Start(const std::string& sConfigFile, const std::string& sInterface);
};

// hostapd: "/sbin/hostapd FILE".
class CHostApd : public CTrackExtProcess {
 public:
  ~CHostApd() override { StopTracking(); }
  bool Start(const std::string& sConfigFile);
};

class CWifiMaintenance {
 public:
  static constexpr const char* WPA_SUPPLICANT_CONF = "/tmp/wpa_supplicant.conf";
  static constexpr const char* HOSTAPD_CONF = "/tmp/hostapd.conf";
  // Waits of the thread, in milliseconds (tests shorten them).
  struct STimings {
    int iInterfaceRetryMs = 3000;
    int iEnableSettleMs = 500;
    int iScanWaitMs = 3000;
    int iPassMs = 10000;
  };

  CWifiMaintenance();
  // Terminates and waits for the thread.
  ~CWifiMaintenance();
  CWifiMaintenance(const CWifiMaintenance&) = delete;
  CWifiMaintenance& operator=(const CWifiMaintenance&) = delete;

  // Before Start (borrowed; outlive the object).
  void SetStatusReceiver(IWifiStatusReceiver* pReceiver) { m_pReceiver = pReceiver; }
  void SetDeviceID(int iDeviceID) { m_dwDeviceID = static_cast<uint32_t>(iDeviceID); }
  void SetTimings(const STimings& timings) { m_Timings = timings; }
  // Null: the kernel's (the default).
  void SetInterfaceConfig(IWifiInterfaceConfig* pConfig);
  // The provider's interface list, whose updating a disconnect suspends
  // (null: the provider keeps none).
  void SetNetworkInterfaces(INetworkInterfaces* pInterfaces) { m_pNetworkInterfaces = pInterfaces; }

  // Copies the Wi-Fi settings and starts the thread when Wi-Fi is enabled;
  // false otherwise (or when it runs already).
  bool Start(const SApplicationConnectionParams& params);
  // Disconnects when connected (the loop then joins again); false otherwise.
  bool Restart();
  // Ends every wait, stops the DHCP client, wpa_supplicant and hostapd at
  // once and the driver's access point; 0.
  int Terminate();
  // "WiFi running=%d iface=%s station_found=%d connected=%d hasIP=%d\r\n"
  // and the trackers' reports; the characters written.
  int ResourcesReport(char* szBuffer, int iSize);
  std::string GetInterfaceName() const EXCLUDES(m_mtxState);
  std::string GetIPAddress() const EXCLUDES(m_mtxState);
  bool IsConnected() const { return m_bConnected.load(); }
  bool HasIPAddress() const { return m_bHasIPAddress.load(); }

  // The status report of a station and optional statistics (public for the
  // tests): flags, frequency or channel, levels.
  static void FillStatus(SWifiStatusPacket& status, uint32_t dwDeviceID, const WIFI::SWirelessStationEntry& station,
                         const WIFI::SWirelessStatistics* pStats, const std::string& sStationName);

 private:
  void ThreadMain();
  bool FindWifiInterface();
  void ManageAPClient();
  void ManageAPHost();
  bool IsReadyToConnect_Unprotected(const WIFI::SWirelessStationEntry& station) REQUIRES(m_exclusion);
  bool Connect(const WIFI::SWirelessStationEntry& station) EXCLUDES(m_exclusion);
  bool ConnectWPASupplicant_Unprotected(const std::string& sText) REQUIRES(m_exclusion);
  bool ConnectMarvellWPA();
  bool ConfigureIPAddress_Unprotected() REQUIRES(m_exclusion);
  void Disconnect() EXCLUDES(m_exclusion);
  void CheckForIPAddress();
  void DistributeStatus(const WIFI::SWirelessStationEntry& station, const WIFI::SWirelessStatistics* pStats);
  bool StartHostAPD_Unprotected() REQUIRES(m_exclusion);
  bool StartDriverAPHost() EXCLUDES(m_exclusion);
  bool Wait(int iMilliseconds) { return m_evWakeUp.Wait(static_cast<unsigned long>(iMilliseconds)); }

  CMutualExclusion m_exclusion;
  mutable CMutualExclusion m_mtxState;
  IWifiStatusReceiver* m_pReceiver = nullptr;
  IWifiInterfaceConfig* m_pInterfaceConfig;
  INetworkInterfaces* m_pNetworkInterfaces = nullptr;
  STimings m_Timings;
  // The settings as Start found them.
  bool m_bEnabled = false;
  EAccessPointRole m_eRole = APR_UNDEFINED;
  SLocalNetworkConfig m_LocalNetwork;
  std::string m_strSSID;
  std::string m_strPassPhrase;

  std::unique_ptr<CWPASupp> m_pWPASupp GUARDED_BY(m_exclusion);
  std::unique_ptr<CHostApd> m_pHostApd GUARDED_BY(m_exclusion);
  std::unique_ptr<CDHCP> m_pDHCP GUARDED_BY(m_exclusion);
  std::string m_strInterface GUARDED_BY(m_mtxState);
  std::string m_strStationName GUARDED_BY(m_mtxState);
  std::string m_strIPAddress GUARDED_BY(m_mtxState);
  CWinEvent m_evWakeUp;
  WIFI::SWirelessStationEntry m_Station;  // the maintenance thread's
  uint32_t m_dwDeviceID = 0;
  int m_iNoSignalCount = 0;  // the maintenance thread's
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bStationFound{false};
  std::atomic<bool> m_bConnected{false};
  std::atomic<bool> m_bHasIPAddress{false};
  std::atomic<bool> m_bDisconnecting{false};
  std::atomic<bool> m_bAccessPointStarted{false};
  std::unique_ptr<SBinaryPacketFields> m_pPacketFields;  // the maintenance thread's, made on first report
  std::thread m_thread;
};
