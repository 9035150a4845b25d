// What the board's routing, NAT and VPN hooks use of the modems-and-links
// layer: the VPN settings, the OpenVPN launcher, the dnsmasq configuration
// writer, the network-interface configuration, Wi-Fi maintenance and the
// launcher of self-deleting tracked programs. That layer implements them and
// the application hands them to the capture device; tests give recording
// fakes. Only the calls the board makes are here.
//
// The default Wi-Fi maintenance (CNoWifiMaintenance) stands in where the unit
// has no Wi-Fi: it starts nothing and reports nothing. The default program
// launcher (CSeamProcessLauncher) runs the program on a self-deleting
// tracker, which starts through the machine-actions seam, so a unit root
// other than "/" runs nothing on the host.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "links/vpn/VirtualNetworkParams.h"
#include "records/ConnectionParameters.h"

class CMessagingProtocolManagement;
class CWinEvent;
class INetworkInterfaces;

// The OpenVPN launcher: one tracked OpenVPN process at a time.
class ILaunchOpenVPN {
 public:
  virtual ~ILaunchOpenVPN() = default;
  // Writes the configuration and starts OpenVPN bound to the interface and
  // its address; false when it cannot start. The settings stay the caller's.
  virtual bool Start(SVirtualNetworkParams* pParams, const wchar_t* wszInterface,
                     const char* szAddress) = 0;
  // One termination step: SIGTERM, or SIGKILL when instant.
  virtual void Terminate(bool bInstant) = 0;
  // True when the process ended within the time.
  virtual bool WaitForProcess(int iMilliseconds) = 0;
  // Positive while the process runs.
  virtual int GetProcessID() const = 0;
};

// Writes the DHCP server's configuration /tmp/dnsmasq.conf.
class ITrackDNSMasq {
 public:
  // The server's address, the outgoing interface and the served interfaces
  // (comma-separated); false when the file was not written.
  virtual bool CreateDNSMasqConfigurationFile(const std::string& sAddress,
                                              const std::string& sOutgoingInterface,
                                              const std::string& sServedInterfaces) = 0;

 protected:
  ~ITrackDNSMasq() = default;
};

// Addresses of the unit's own interfaces.
class INetworkInterfaceConfigurator {
 public:
  // Address, mask, broadcast, gateway route (as the point-to-point
  // destination when asked), name servers and policy routing of the
  // interface. False when a step failed.
  virtual bool ConfigureManualParameters(const wchar_t* wszInterface, const SStaticNetworkConfig& config,
                                         bool bPointToPoint) = 0;
  // One numbered alias of the interface per network.
  virtual bool ConfigureMultipleStaticNetworks(const wchar_t* wszInterface,
                                               const std::vector<SStaticNetworkConfig>& vNetworks) = 0;

 protected:
  ~INetworkInterfaceConfigurator() = default;
};

// Wi-Fi maintenance: its thread "Wifi Maintenance" keeps the link up.
class IWifiMaintenance {
 public:
  virtual ~IWifiMaintenance() = default;
  // What the device gives it before Start (borrowed; they outlive it).
  virtual void SetConnectionParams(SApplicationConnectionParams* pParams) = 0;
  virtual void SetMessagingProtocol(CMessagingProtocolManagement* pHub) = 0;
  virtual void SetDeviceID(int iDeviceID) = 0;
  virtual void SetNetworkInterfaces(INetworkInterfaces* pInterfaces) = 0;
  // Starts the thread when Wi-Fi is enabled; false otherwise.
  virtual bool Start() = 0;
  // Reconnects when connected; false otherwise.
  virtual bool Restart() = 0;
  // Stops the thread and its processes; the result is passed on by the
  // software upgrade.
  virtual int Terminate() = 0;
  // "WiFi running=..." and its processes' reports ("\r\n" after each line);
  // the characters written.
  virtual int ResourcesReport(char* szBuffer, int iSize) = 0;
  // The wireless interface's name; empty while none is known.
  virtual std::string GetInterfaceName() const = 0;
};

// Where the unit has no Wi-Fi: nothing starts and nothing is reported.
class CNoWifiMaintenance final : public IWifiMaintenance {
 public:
  void SetConnectionParams(SApplicationConnectionParams*) override {}
  void SetMessagingProtocol(CMessagingProtocolManagement*) override {}
  void SetDeviceID(int) override {}
  void SetNetworkInterfaces(INetworkInterfaces*) override {}
  bool Start() override { return false; }
  bool Restart() override { return false; }
  int Terminate() override { return 0; }
  int ResourcesReport(char*, int) override { return 0; }
  std::string GetInterfaceName() const override { return std::string(); }
};

// One station a Wi-Fi scan found.
struct SWifiStation {
  std::string m_sNetworkName;
  int m_iMode = 0;
  long long m_llChannelOrFrequency = 0;
  unsigned int m_uEncryptionFlags = 0;
  int m_iEncoding = 0;
  int m_iSignalQuality = 0;
  int m_iSignalLevel = 0;
  int m_iNoise = 0;
};

// What the diagnostics need of the wireless driver: an interface brought up
// and scanned. Without one the unit cannot bring an interface up.
class IWifiScanner {
 public:
  // False when the interface could not be brought up (or down).
  virtual bool EnableNetworkInterface(const std::string& sName, bool bUp) = 0;
  // Scans for at most iTimeLimitMs, waiting on pStop between tries; the
  // stations found.
  virtual int Scan(const std::string& sName, int iTimeLimitMs, CWinEvent* pStop,
                   std::vector<SWifiStation>& vStations) = 0;
  // The encoding's name, "Unknown" outside the table.
  virtual std::string GetNetworkEncodingName(int iEncoding) const = 0;

 protected:
  ~IWifiScanner() = default;
};

// The wireless interface names of /proc/net/wireless's text
// (WIFI::ParseWirelessInterfaces).
std::vector<std::string> ParseWirelessInterfaces(const char* pText, size_t uLength);

// Starts a program (argv[0] its path) on a self-deleting tracker that logs
// each line of its output under the name and reaps it; the caller does not
// wait.
class IExtProcessLauncher {
 public:
  // False when the program did not start.
  virtual bool RunAndForget(const char* szLogName, const std::vector<std::string>& vArgs) = 0;

 protected:
  ~IExtProcessLauncher() = default;
};

// The launcher of the program tracker (CTrackExtProcess::RunAndForget),
// which starts through the machine-actions seam (core/SystemActions.h).
class CSeamProcessLauncher final : public IExtProcessLauncher {
 public:
  bool RunAndForget(const char* szLogName, const std::vector<std::string>& vArgs) override;
  // The one the board uses unless the application gives another.
  static CSeamProcessLauncher& Instance();
};
