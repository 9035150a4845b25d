// The links layer's Wi-Fi and VPN behind the board's interfaces (see
// LinksWifiVpn.h).
#include "app/LinksWifiVpn.h"

#include <sys/stat.h>

#include "core/Locks.h"
#include "core/SecretMask.h"
#include "core/UnitPaths.h"
#include "links/netconfig/NetworkInterfaceConfig.h"
#include "links/vpn/LaunchOpenVPN.h"
#include "links/wifi/WifiAccess.h"
#include "links/wifi/WifiMaintenance.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

class COpenVPNLauncher final : public ILaunchOpenVPN {
 public:
  explicit COpenVPNLauncher(INetworkConnectionsProvider* pProvider) : m_Launcher(pProvider) {}
  bool Start(SVirtualNetworkParams* pParams, const wchar_t* wszInterface, const char* szAddress) override {
    return pParams && m_Launcher.Start(*pParams, wszInterface, szAddress);
  }
  void Terminate(bool bInstant) override { (void)m_Launcher.Terminate(bInstant); }
  bool WaitForProcess(int iMilliseconds) override {
    return m_Launcher.WaitForProcess(static_cast<unsigned long>(iMilliseconds < 0 ? 0 : iMilliseconds));
  }
  int GetProcessID() const override { return m_Launcher.GetProcessID(); }

 private:
  CLaunchOpenVPN m_Launcher;
};

// The hub's part of the Wi-Fi reports.
class CHubWifiReceiver final : public IWifiStatusReceiver {
 public:
  explicit CHubWifiReceiver(CMessagingProtocolManagement* pHub) : m_pHub(pHub) {}
  bool DistributeDeviceWifiStatus(const SWifiStatusPacket& status, SBinaryPacketFields* pPacket) override {
    return m_pHub->DistributeDeviceWifiStatus(status, pPacket, false);
  }
  void HandleNetworkChanges() override { m_pHub->HandleNetworkChanges(); }

 private:
  CMessagingProtocolManagement* const m_pHub;
};

class CLinksWifiMaintenance final : public IWifiMaintenance {
 public:
  void SetConnectionParams(SApplicationConnectionParams* pParams) override { m_pParams = pParams; }
  void SetMessagingProtocol(CMessagingProtocolManagement* pHub) override {
    m_pReceiver.reset(pHub ? new CHubWifiReceiver(pHub) : nullptr);
    m_Wifi.SetStatusReceiver(m_pReceiver.get());
  }
  void SetDeviceID(int iDeviceID) override { m_Wifi.SetDeviceID(iDeviceID); }
  // The list's updating is not suspended during a disconnect: the list
  // offers no such switch.
  void SetNetworkInterfaces(INetworkInterfaces*) override {}
  bool Start() override { return m_pParams && m_Wifi.Start(*m_pParams); }
  bool Restart() override { return m_Wifi.Restart(); }
  int Terminate() override { return m_Wifi.Terminate(); }
  int ResourcesReport(char* szBuffer, int iSize) override { return m_Wifi.ResourcesReport(szBuffer, iSize); }
  std::string GetInterfaceName() const override { return m_Wifi.GetInterfaceName(); }

 private:
  SApplicationConnectionParams* m_pParams = nullptr;
  std::unique_ptr<CHubWifiReceiver> m_pReceiver;  // declared before the maintenance, which uses it
  CWifiMaintenance m_Wifi;
};

class CLinksWifiScanner final : public IWifiScanner {
 public:
  bool EnableNetworkInterface(const std::string& sName, bool bUp) override {
    return lni::EnableNetworkInterface(sName.c_str(), bUp);
  }
  int Scan(const std::string& sName, int iTimeLimitMs, CWinEvent* pStop,
           std::vector<SWifiStation>& vStations) override {
    vStations.clear();
    CWinEvent evOwn;
    WIFI::CWirelessStationsVector vFound;
    (void)WIFI::Scan(sName.c_str(), iTimeLimitMs, pStop ? *pStop : evOwn, vFound);
    for (const WIFI::SWirelessStationEntry& st : vFound) {
      SWifiStation station;
      station.m_sNetworkName = st.m_szNetworkName;
      station.m_llChannelOrFrequency = st.m_llFrequency;
      station.m_uEncryptionFlags = st.m_dwEncryptionFlags;
      station.m_iEncoding = static_cast<int>(st.m_eEncoding);
      station.m_iSignalQuality = st.m_ucLinkQuality;
      station.m_iSignalLevel = st.m_cSignalLevel;
      station.m_iNoise = st.m_ucNoiseLevel;
      vStations.push_back(station);
    }
    return static_cast<int>(vStations.size());
  }
  std::string GetNetworkEncodingName(int iEncoding) const override {
    return WIFI::GetNetworkEncodingName(static_cast<WIFI::ENetworkEncoding>(iEncoding));
  }
};

bool IsVPNSecretName(const std::wstring& wsName) { return wsName == L"vrx:Authentication"; }

}  // namespace

void SetVirtualNetworkTypes(SVirtualNetworkParams& params) {
  params.m_vVPNTypes.clear();
  struct stat st;
  if (stat(mu::UnitPath(std::string(CLaunchOpenVPN::PROGRAM_PATH)).c_str(), &st) == 0)
    params.m_vVPNTypes.push_back(OPEN_VPN_TYPE_NAME);
}

std::unique_ptr<ILaunchOpenVPN> MakeOpenVPNLauncher(INetworkConnectionsProvider* pProvider) {
  return std::unique_ptr<ILaunchOpenVPN>(new COpenVPNLauncher(pProvider));
}

std::unique_ptr<IWifiMaintenance> MakeWifiMaintenance() {
  return std::unique_ptr<IWifiMaintenance>(new CLinksWifiMaintenance());
}

IWifiScanner& LinksWifiScanner() {
  static CLinksWifiScanner s_Scanner;
  return s_Scanner;
}

int MaskVPNSecrets(CEasyXMLNode xnRoot) {
  CEasyXMLNode xnVPN = xnRoot.GetChildByName(L"vrx:VPNParams");
  return xnVPN.IsValid() ? mu::MaskNamedValuesInXML(xnVPN, IsVPNSecretName) : 0;
}
