// What the links layer's network configuration gives the board: the lni
// interface configuration (Ethernet's manual address and its aliases) and
// the dnsmasq configuration writer for the router script, in one stateless
// object, and the PPP daemon of an AT modem for the modem threads.
#pragma once

#include <memory>

#include "app/NetworkLinks.h"
#include "links/modems/ModemInterfaces.h"

class CPPP;

class CLinksNetworkConfiguration final : public INetworkInterfaceConfigurator, public ITrackDNSMasq {
 public:
  // The one object of the process (stateless, so any thread may call it).
  static CLinksNetworkConfiguration& Instance();

  bool ConfigureManualParameters(const wchar_t* wszInterface, const SStaticNetworkConfig& config,
                                 bool bPointToPoint) override;
  bool ConfigureMultipleStaticNetworks(const wchar_t* wszInterface,
                                       const std::vector<SStaticNetworkConfig>& vNetworks) override;
  bool CreateDNSMasqConfigurationFile(const std::string& sAddress, const std::string& sOutgoingInterface,
                                      const std::string& sServedInterfaces) override;
};

// pppd on a modem's data port through the links layer's launcher.
class CLinksPPPDaemon final : public IPPPDaemon {
 public:
  CLinksPPPDaemon();
  ~CLinksPPPDaemon() override;
  int Terminate(bool bInstant) override;
  int GetProcessID() const override;
  bool WriteSecrets(const std::string& sUser, const std::string& sPassword, bool bPAP, bool bCHAP) override;
  bool LaunchDaemon(const std::string& sSerialDevice) override;

 private:
  const std::unique_ptr<CPPP> m_pPPP;
};
