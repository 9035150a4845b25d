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

// The hub's part of the Wi-Fi reports.
class CHubWifiReceiver final : public IWifiStatusReceiver {
 public:
  // The hub is borrowed, so it must outlive this receiver.
  explicit CHubWifiReceiver(CMessagingProtocolManagement* pHub) : m_pHub(pHub) {}
  bool DistributeDeviceWifiStatus(const SWifiStatusPacket& status, SBinaryPacketFields* pPacket) override {
    // The hub takes the packet second, as here, and its third argument is false for each report
    // that comes this way.
    return m_pHub->DistributeDeviceWifiStatus(status, pPacket, false);
  }
  void HandleNetworkChanges() override { m_pHub->HandleNetworkChanges(); }

 private:
  CMessagingProtocolManagement* const m_pHub;
};

namespace {

class CLinksWifiScanner final : public IWifiScanner {
 public:
  bool EnableNetworkInterface(const std::string& sName, bool bUp) override {
    return lni::EnableNetworkInterface(sName.c_str(), bUp);
  }
  // Replaces the contents of vStations with the stations found and returns their number. The
  // scan's own result is dropped, so a failed scan is not told apart from one that found nothing:
  // both can return 0.
  int Scan(const std::string& sName, int iTimeLimitMs, CWinEvent* pStop,
           std::vector<SWifiStation>& vStations) override {
    vStations.clear();
    // Stands in when the caller gives no stop event. Nothing here signals it, so such a scan can't
    // be stopped early from outside.
    CWinEvent evOwn;
    WIFI::CWirelessStationsVector vFound;
    (void)WIFI::Scan(sName.c_str(), iTimeLimitMs, pStop ? *pStop : evOwn, vFound);
    for (const WIFI::SWirelessStationEntry& st : vFound) {
      SWifiStation station;
      station.m_sNetworkName = st.m_szNetworkName;
      station.m_llChannelOrFrequency = st.m_llFrequency;
      station.m_uEncryptionFlags = st.m_dwEncryptionFlags;
      // The enumeration travels as a plain int; GetNetworkEncodingName below casts it back, so
      // both must use the same WIFI::ENetworkEncoding values.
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

// The match is exact, with prefix and letter case; a name that differs in either is left unmasked
// by MaskVPNSecrets.
bool IsVPNSecretName(const std::wstring& wsName) { return wsName == L"vrx:Authentication"; }

}  // namespace

CLinksOpenVPNLauncher::CLinksOpenVPNLauncher(INetworkConnectionsProvider* pProvider)
    : m_pLauncher(new CLaunchOpenVPN(pProvider)) {}
CLinksOpenVPNLauncher::~CLinksOpenVPNLauncher() = default;

bool CLinksOpenVPNLauncher::Start(SVirtualNetworkParams* pParams, const wchar_t* wszInterface,
                                  const char* szAddress) {
  // Null parameters give false before the launcher is touched, since it takes them by reference.
  return pParams && m_pLauncher->Start(*pParams, wszInterface, szAddress);
}

void CLinksOpenVPNLauncher::Terminate(bool bInstant) { (void)m_pLauncher->Terminate(bInstant); }

bool CLinksOpenVPNLauncher::WaitForProcess(int iMilliseconds) {
  // The launcher takes an unsigned time, in which -1 would turn into a huge wait; negative times
  // therefore become 0.
  return m_pLauncher->WaitForProcess(static_cast<unsigned long>(iMilliseconds < 0 ? 0 : iMilliseconds));
}

int CLinksOpenVPNLauncher::GetProcessID() const { return m_pLauncher->GetProcessID(); }

CLinksWifiMaintenance::CLinksWifiMaintenance() : m_pWifi(new CWifiMaintenance()) {}
// The maintenance holds a raw pointer to the receiver, so it has to go first. The reverse order of
// member destruction gives the same result; the explicit reset states it and keeps it true if the
// members are ever reordered.
CLinksWifiMaintenance::~CLinksWifiMaintenance() { m_pWifi.reset(); }

void CLinksWifiMaintenance::SetMessagingProtocol(CMessagingProtocolManagement* pHub) {
  // The receiver is owned here and the maintenance only borrows it. A null hub leaves no receiver,
  // and the maintenance is then given null.
  m_pReceiver.reset(pHub ? new CHubWifiReceiver(pHub) : nullptr);
  m_pWifi->SetStatusReceiver(m_pReceiver.get());
}

void CLinksWifiMaintenance::SetDeviceID(int iDeviceID) { m_pWifi->SetDeviceID(iDeviceID); }
void CLinksWifiMaintenance::SetNetworkInterfaces(INetworkInterfaces* pInterfaces) {
  m_pWifi->SetNetworkInterfaces(pInterfaces);
}
// SetConnectionParams has to come first: without parameters this returns false and the maintenance
// is not started. The pointer is borrowed and is read at this call, so what it points to must
// still exist.
bool CLinksWifiMaintenance::Start() { return m_pParams && m_pWifi->Start(*m_pParams); }
bool CLinksWifiMaintenance::Restart() { return m_pWifi->Restart(); }
int CLinksWifiMaintenance::Terminate() { return m_pWifi->Terminate(); }

int CLinksWifiMaintenance::ResourcesReport(char* szBuffer, int iSize) {
  return m_pWifi->ResourcesReport(szBuffer, iSize);
}

std::string CLinksWifiMaintenance::GetInterfaceName() const { return m_pWifi->GetInterfaceName(); }

void SetVirtualNetworkTypes(SVirtualNetworkParams& params) {
  // Clearing first lets the function be called again without listing a type twice.
  params.m_vVPNTypes.clear();
  struct stat st;
  // Only existence is tested: stat succeeds on any kind of file at that path, whether or not it
  // can be executed. The path goes through UnitPath, so a unit root of its own is respected.
  if (stat(mu::UnitPath(std::string(CLaunchOpenVPN::PROGRAM_PATH)).c_str(), &st) == 0)
    params.m_vVPNTypes.push_back(OPEN_VPN_TYPE_NAME);
}

std::unique_ptr<ILaunchOpenVPN> MakeOpenVPNLauncher(INetworkConnectionsProvider* pProvider) {
  return std::unique_ptr<ILaunchOpenVPN>(new CLinksOpenVPNLauncher(pProvider));
}

std::unique_ptr<IWifiMaintenance> MakeWifiMaintenance() {
  return std::unique_ptr<IWifiMaintenance>(new CLinksWifiMaintenance());
}

IWifiScanner& LinksWifiScanner() {
  static CLinksWifiScanner s_Scanner;
  return s_Scanner;
}

// Only the VPN section is searched, so an element of the same name elsewhere in the document is
// not touched by this call. A document without the section gives 0.
int MaskVPNSecrets(CEasyXMLNode xnRoot) {
  CEasyXMLNode xnVPN = xnRoot.GetChildByName(L"vrx:VPNParams");
  return xnVPN.IsValid() ? mu::MaskNamedValuesInXML(xnVPN, IsVPNSecretName) : 0;
}
