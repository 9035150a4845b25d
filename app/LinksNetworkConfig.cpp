// The links layer's network configuration for the board (see
// LinksNetworkConfig.h).
#include "app/LinksNetworkConfig.h"

#include "core/TextConversion.h"
#include "links/netconfig/NetworkInterfaceConfig.h"
#include "links/netconfig/NetworkLaunchers.h"

CLinksNetworkConfiguration& CLinksNetworkConfiguration::Instance() {
  static CLinksNetworkConfiguration s_Configuration;
  return s_Configuration;
}

bool CLinksNetworkConfiguration::ConfigureManualParameters(const wchar_t* wszInterface,
                                                           const SStaticNetworkConfig& config, bool bPointToPoint) {
  // A null name becomes an empty one, because building a std::wstring from a null pointer is
  // undefined. The narrow copy has a name of its own so that the pointer from c_str() stays valid
  // through the call.
  const std::string sInterface = mu::WideStringToNarrow(wszInterface ? wszInterface : L"");
  return lni::ConfigureManualParameters(sInterface.c_str(), config, bPointToPoint);
}

bool CLinksNetworkConfiguration::ConfigureMultipleStaticNetworks(const wchar_t* wszInterface,
                                                                 const std::vector<SStaticNetworkConfig>& vNetworks) {
  // The same null guard as above; the temporary narrow string lives until the call has returned.
  return lni::ConfigureMultipleStaticNetworks(mu::WideStringToNarrow(wszInterface ? wszInterface : L""), vNetworks);
}

bool CLinksNetworkConfiguration::CreateDNSMasqConfigurationFile(const std::string& sAddress,
                                                                const std::string& sOutgoingInterface,
                                                                const std::string& sServedInterfaces) {
  // This goes to a static function, so no launcher object has to exist when the file is written.
  return CTrackDNSMasq::CreateDNSMasqConfigurationFile(sAddress, sOutgoingInterface, sServedInterfaces);
}

CLinksPPPDaemon::CLinksPPPDaemon() : m_pPPP(new CPPP()) {}
// Defined here and not in the header, where CPPP is only declared: the unique_ptr needs the
// complete type to delete it.
CLinksPPPDaemon::~CLinksPPPDaemon() = default;

// The launcher's bool is turned into the interface's int: true gives 1, false gives 0.
int CLinksPPPDaemon::Terminate(bool bInstant) { return m_pPPP->Terminate(bInstant) ? 1 : 0; }

int CLinksPPPDaemon::GetProcessID() const { return m_pPPP->GetProcessID(); }

bool CLinksPPPDaemon::WriteSecrets(const std::string& sUser, const std::string& sPassword, bool bPAP, bool bCHAP) {
  return m_pPPP->WriteSecrets(sUser, sPassword, bPAP, bCHAP);
}

bool CLinksPPPDaemon::LaunchDaemon(const std::string& sSerialDevice) { return m_pPPP->LaunchDaemon(sSerialDevice); }
