// The Wi-Fi maintenance thread (see WifiMaintenance.h).
#include "links/wifi/WifiMaintenance.h"

// net/if.h before the kernel header, which then leaves ifreq to it.
#include <net/if.h>
#include <linux/wireless.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/Randomizer.h"
#include "core/SystemActions.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "core/TransportInterfaces.h"
#include "core/UnitPaths.h"
#include "links/netconfig/NetConfigLog.h"
#include "links/netconfig/NetworkInterfaceConfig.h"
#include "links/netconfig/NetworkLaunchers.h"
#include "links/wifi/WifiConfigFiles.h"
#include "messaging/connection/packets/BinaryPacket.h"
#include "platform/WirelessAccess.h"

namespace {

// A list's updating suspended for the scope; the setting it found is put
// back on every way out. Nothing without a list.
class CSuspendedListUpdates {
 public:
  explicit CSuspendedListUpdates(INetworkInterfaces* pList)
      : m_pList(pList), m_bWasEnabled(pList && pList->EnableUpdate(false)) {}
  ~CSuspendedListUpdates() {
    if (m_pList) (void)m_pList->EnableUpdate(m_bWasEnabled);
  }
  // A copy would put the setting back a second time, possibly while the first scope still needs
  // updates off.
  CSuspendedListUpdates(const CSuspendedListUpdates&) = delete;
  CSuspendedListUpdates& operator=(const CSuspendedListUpdates&) = delete;

 private:
  INetworkInterfaces* const m_pList;
  const bool m_bWasEnabled;
};

// In microseconds: 60 * 1000 * 1000 = 60,000,000, one minute.
constexpr long long kDHCPWithoutAddressUs = 60LL * 1000 * 1000;
constexpr size_t kMarvellBufferSize = 2048;
// Requests from SIOCDEVPRIVATE on mean whatever the driver decides, so this one is sent only to
// the interface Connect recognises by name.
constexpr unsigned long kMarvellRequest = SIOCDEVPRIVATE + 14;

// The default behind m_pInterfaceConfig. It keeps no state, so one object serves every
// CWifiMaintenance, and all but GetAddress passes straight on to the lni functions.
class CKernelInterfaceConfig final : public IWifiInterfaceConfig {
 public:
  bool Enable(const std::string& sInterface) override { return lni::EnableNetworkInterface(sInterface.c_str(), true); }
  bool Configure(const std::string& sInterface, const SLocalNetworkConfig& config,
                 std::unique_ptr<CDHCP>& pDHCP) override {
    return lni::ConfigureNetworkInterface(sInterface, config, pDHCP);
  }
  void Deconfigure(const std::string& sInterface, const std::string& sAddress) override {
    // The source route step works on the address, so it is left out when none was recorded; the
    // interface is deconfigured either way.
    if (!sAddress.empty())
      (void)lni::SetSourceRoute2Script(sInterface.c_str(), sAddress.c_str(), sInterface.c_str(), nullptr, false, 0);
    lni::DeconfigureInterface(sInterface.c_str());
  }
  // Asks the kernel for the interface's IPv4 address. iError is meaningful only when the result is
  // false, since a successful ioctl need not reset errno.
  bool GetAddress(const std::string& sInterface, std::string& sAddress, int& iError) override {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      iError = errno;
      return false;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    // At most 15 characters are copied into the zeroed 16-byte field, so the name stays
    // terminated.
    strncpy(ifr.ifr_name, sInterface.c_str(), IFNAMSIZ - 1);
    ifr.ifr_addr.sa_family = AF_INET;
    const int iResult = ioctl(fd, SIOCGIFADDR, &ifr);
    // Saved before close, which may change errno.
    iError = errno;
    close(fd);
    if (iResult != 0) return false;
    char szAddress[INET_ADDRSTRLEN] = {};
    const struct sockaddr_in* pIn = reinterpret_cast<const struct sockaddr_in*>(&ifr.ifr_addr);
    inet_ntop(AF_INET, &pIn->sin_addr, szAddress, sizeof szAddress);
    sAddress = szAddress;
    return true;
  }
};

CKernelInterfaceConfig g_KernelInterfaceConfig;

}  // namespace

// "wext" selects the wireless extensions, the same kernel interface the WIFI functions use.
bool CWPASupp::Start(const std::string& sConfigFile, const std::string& sInterface) {
  FUNC_STATE_ENTRY("WPASupp::St");
  return StartTracking("WPA Supp",
                       {mu::UnitPath(std::string("/sbin/wpa_supplicant")), "-c", sConfigFile, "-i", sInterface, "-D",
                        "wext"},
                       true);
}

// No interface argument is needed, since HostapdConfig writes an "interface=" line into the file.
bool CHostApd::Start(const std::string& sConfigFile) {
  return StartTracking("hostapd", {mu::UnitPath(std::string("/sbin/hostapd")), sConfigFile}, true);
}

CWifiMaintenance::CWifiMaintenance() : m_pInterfaceConfig(&g_KernelInterfaceConfig) {}

// Null brings back the kernel implementation, so the pointer is never null. The object is not
// taken over and must outlive its use; no lock guards the pointer, so set it before Start.
void CWifiMaintenance::SetInterfaceConfig(IWifiInterfaceConfig* pConfig) {
  m_pInterfaceConfig = pConfig ? pConfig : &g_KernelInterfaceConfig;
}

CWifiMaintenance::~CWifiMaintenance() {
  (void)Terminate();
  // Terminate has cleared m_bRunning and woken the thread, so the join ends once the current step
  // does. Destroying a std::thread that is still joinable would end the process.
  if (m_thread.joinable()) m_thread.join();
}

// Copies the settings, then starts the thread, which afterwards reads them without a lock. A
// thread that has already finished is still joinable until joined, so a second Start is refused
// then too.
bool CWifiMaintenance::Start(const SApplicationConnectionParams& params) {
  if (!params.m_bWiFiEnabled || m_thread.joinable()) return false;
  m_bEnabled = true;
  m_eRole = params.m_eWiFiAccessPointRole;
  m_LocalNetwork = params.m_WiFiLocalNetwork;
  m_strSSID = mu::WideStringToNarrow(params.m_wsWiFiNetworkName);
  m_strPassPhrase = mu::WideStringToNarrow(params.m_wsWiFiPassPhrase);
  // Set before the thread exists; otherwise its first loop could see false and leave at once.
  m_bRunning = true;
  m_thread = std::thread([this] {
    // Linux takes at most 15 characters for a thread name and refuses a longer one.
    pthread_setname_np(pthread_self(), "Wifi Maintenan");
    ThreadMain();
  });
  return true;
}

// Only drops the connection: the next pass of ManageAPClient finds m_bConnected false, scans and
// joins again. The host role never calls Connect, so there this returns false.
bool CWifiMaintenance::Restart() {
  FUNC_STATE_ENTRY("WifiM::Rest");
  if (!m_bConnected) return false;
  Disconnect();
  return true;
}

int CWifiMaintenance::Terminate() {
  FUNC_STATE_ENTRY("WifiM::Term");
  // Cleared before the signal, so a wait that the signal ends finds the flag already false.
  m_bRunning = false;
  m_evWakeUp.Signal();
  bool bStopAccessPoint = false;
  {
    // Waits for a Connect or Disconnect in progress, so no program is being started while the
    // running ones are ended.
    CMutexProtection lock(m_exclusion);
    if (m_pDHCP) (void)m_pDHCP->Terminate(true);
    if (m_pWPASupp) (void)m_pWPASupp->Terminate(true);
    if (m_pHostApd) (void)m_pHostApd->Terminate(true);
    // The exchange hands the stop to one caller, so the destructor's Terminate after an explicit
    // one does not send it again.
    bStopAccessPoint = m_bAccessPointStarted.exchange(false);
  }
  const std::string sInterface = GetInterfaceName();
  if (bStopAccessPoint && !sInterface.empty())
    (void)CTrackExtProcess::RunAndForget(
        "wifi stop ap", {mu::UnitPath(std::string("/sbin/iwpriv")), sInterface, "AP_BSS_STOP"});
  return 0;
}

// Returns a copy under m_mtxState, a small lock for the strings other threads read. Connect and
// Disconnect call this while holding m_exclusion, so the order is m_exclusion first; code holding
// m_mtxState must not take m_exclusion.
std::string CWifiMaintenance::GetInterfaceName() const {
  CMutexProtection lock(m_mtxState);
  return m_strInterface;
}

std::string CWifiMaintenance::GetIPAddress() const {
  CMutexProtection lock(m_mtxState);
  return m_strIPAddress;
}

// Writes one line of its own, then lets the supplicant and DHCP trackers append theirs. The return
// value is the number of characters written, without the terminator.
int CWifiMaintenance::ResourcesReport(char* szBuffer, int iSize) {
  if (!szBuffer || iSize <= 0) return 0;
  int iLength = snprintf(szBuffer, static_cast<size_t>(iSize),
                         "WiFi running=%d iface=%s station_found=%d connected=%d hasIP=%d\r\n",
                         m_bRunning ? 1 : 0, GetInterfaceName().c_str(), m_bStationFound ? 1 : 0,
                         m_bConnected ? 1 : 0, m_bHasIPAddress ? 1 : 0);
  if (iLength < 0) return 0;
  // snprintf returns the length it wanted: a line of 80 characters in a buffer of 64 was cut to
  // 63, so 63 is returned and nothing is appended.
  if (iLength >= iSize) return iSize - 1;
  CMutexProtection lock(m_exclusion);
  if (m_pWPASupp) iLength += m_pWPASupp->ResourcesReport(szBuffer + iLength, iSize - iLength);
  if (m_pDHCP && iLength < iSize) iLength += m_pDHCP->ResourcesReport(szBuffer + iLength, iSize - iLength);
  return iLength;
}

// ---- The thread ---------------------------------------------------------------------------------

void CWifiMaintenance::ThreadMain() {
  // The thread's whole life: find an interface, bring it up, let it settle, then act in the
  // configured role. Each stage gives up once m_bRunning is false. The client role loops until
  // then, while the host role returns after starting the access point; any other role ends the
  // thread here.
  FUNC_STATE_ENTRY("WifiM::ThM");
  const char* szStage = "find wifi";
  FUNC_STATE_PARAM(szStage);
  if (!FindWifiInterface()) return;
  szStage = "enable wifi interface";
  const std::string sInterface = GetInterfaceName();
  bool bFailed = false;
  while (m_bRunning && !m_pInterfaceConfig->Enable(sInterface)) {
    // Logged on the first failure only, so a long outage does not fill the log; bFailed also
    // decides whether the later success is worth a line.
    if (!bFailed) lni::LogF(IBaseLogger::Warning, "Failed to enable wifi network interface %s", sInterface.c_str());
    bFailed = true;
    (void)Wait(m_Timings.iInterfaceRetryMs);
  }
  // The loop ends on success or on Terminate, and only this check tells them apart.
  if (!m_bRunning) return;
  if (bFailed) lni::LogF(IBaseLogger::Warning, "Succeeded to enable wifi network interface %s", sInterface.c_str());
  (void)Wait(m_Timings.iEnableSettleMs);
  szStage = "use wifi";
  if (m_eRole == APR_CLIENT)
    ManageAPClient();
  else if (m_eRole == APR_HOST)
    ManageAPHost();
  szStage = "final";
}

// Reads the interface list again after each wait, so an adapter that appears later is still picked
// up. Returns false only when Terminate ends the search.
bool CWifiMaintenance::FindWifiInterface() {
  FUNC_STATE_ENTRY("WifiM::FWI");
  lni::LogF(IBaseLogger::Warning, "Looking for wifi interfaces");
  while (m_bRunning) {
    std::vector<std::string> vNames;
    const int iCount = WIFI::GetWirelessInterfaces(vNames);
    if (iCount > 0) {
      if (iCount == 1) {
        lni::LogF(IBaseLogger::Warning, "Found wifi interface: %s", vNames[0].c_str());
      } else {
        lni::LogF(IBaseLogger::Warning, "Found more than one wifi interfaces. Using the first one (0)!");
        for (int i = 0; i < iCount; ++i) lni::LogF(IBaseLogger::Warning, "%d: %s", i, vNames[static_cast<size_t>(i)].c_str());
      }
      // The name later goes into file paths, configuration lines and command arguments, so it has
      // to pass as an interface name before it is stored.
      if (!lni::IsValidInterfaceName(vNames[0])) {
        lni::LogF(IBaseLogger::Warning, "Wifi interface \"%s\" not used: the name is not one.", vNames[0].c_str());
      } else {
        CMutexProtection lock(m_mtxState);
        m_strInterface = vNames[0];
        return true;
      }
    }
    (void)Wait(m_Timings.iInterfaceRetryMs);
  }
  return false;
}

// Each pass does one of two things. Connected, it checks the signal, looks for an address and
// reports status; otherwise it scans for the configured name and tries to join. Any failure just
// leaves m_bConnected false, so the next pass is the retry.
void CWifiMaintenance::ManageAPClient() {
  FUNC_STATE_ENTRY("WiFiM::MAPC");
  const std::string sInterface = GetInterfaceName();
  // Kept across passes, because later status reports still need the encoding and frequency that
  // only the scan delivers.
  WIFI::SWirelessStationEntry found;
  while (m_bRunning) {
    if (m_bConnected) {
      WIFI::SWirelessStatistics stats;
      const bool bStats = WIFI::GetStatistics(sInterface.c_str(), stats);
      // Terminate may have come while the driver was answering; the pass then stops before acting
      // on the result.
      if (!m_bRunning) break;
      // A level of 0 counts as no signal only when the driver marked the level valid. A failed
      // read takes the other branch and restarts the count.
      if (bStats && (stats.m_dwValidity & WIFI::WSV_LEVEL) && stats.m_cSignalLevel == 0) {
        ++m_iNoSignalCount;
        lni::LogF(IBaseLogger::Warning, "No signal detected. [count=%d]", m_iNoSignalCount);
        // The third such pass in a row disconnects: counts 1 and 2 are only logged, so a brief
        // dropout does not cost the connection.
        if (m_iNoSignalCount > 2) Disconnect();
      } else {
        m_iNoSignalCount = 0;
      }
      // Tested again because the Disconnect just above may have ended the connection.
      if (m_bConnected) CheckForIPAddress();
      DistributeStatus(found, bStats ? &stats : nullptr);
    } else {
      WIFI::CWirelessStationsVector vStations;
      (void)WIFI::Scan(sInterface.c_str(), m_Timings.iScanWaitMs, m_evWakeUp, vStations);
      if (!m_bRunning) break;
      const int iIndex = vStations.FindStation(m_strSSID.c_str());
      if (iIndex >= 0) {
        // Copied, since the list it comes from is gone at the end of the pass.
        found = vStations[static_cast<size_t>(iIndex)];
        {
          CMutexProtection lock(m_mtxState);
          m_strStationName = found.m_szNetworkName;
        }
        m_bStationFound = true;
        m_iNoSignalCount = 0;
        lni::LogF(IBaseLogger::Warning, "WIFI station \"%s\" found, encoding=%s.", found.m_szNetworkName,
            WIFI::GetNetworkEncodingName(found.m_eEncoding));
        (void)Connect(found);
      }
    }
    (void)Wait(m_Timings.iPassMs);
  }
}

// Call with m_exclusion held. A supplicant or DHCP client left from an earlier connection must be
// idle before a new one starts on the same interface; until then Connect returns false and a later
// pass tries again. An open station needs no supplicant, so that check is skipped for it.
bool CWifiMaintenance::IsReadyToConnect_Unprotected(const WIFI::SWirelessStationEntry& station) {
  FUNC_STATE_ENTRY("WifiM::ISTC");
  const bool bSupplicant = station.m_eEncoding == WIFI::nesWEP || WIFI::IsWPA(station.m_eEncoding);
  if (bSupplicant && m_pWPASupp && m_pWPASupp->GetStatus() != CTrackExtProcess::epsIdle) return false;
  if (m_LocalNetwork.m_eAddressConfigMethod == NACM_DHCP && m_pDHCP &&
      m_pDHCP->GetStatus() != CTrackExtProcess::epsIdle)
    return false;
  return true;
}

// Joins by the means the station's encoding calls for, then sets up the address. m_exclusion is
// held throughout, so Terminate and Disconnect see either nothing started or everything that was
// started. With a supplicant, success means only that the daemon was started; association goes on
// in it, and CheckForIPAddress later drops a link whose DHCP client gets no address.
bool CWifiMaintenance::Connect(const WIFI::SWirelessStationEntry& station) {
  FUNC_STATE_ENTRY("WifiM::Con");
  CMutexProtection lock(m_exclusion);
  if (!IsReadyToConnect_Unprotected(station)) return false;
  const std::string sInterface = GetInterfaceName();
  WIFI::SetMaxTransmitPower(sInterface.c_str());
  m_Station = station;
  bool bJoined = false;
  switch (station.m_eEncoding) {
    case WIFI::nesOpen:
      // Hands back the name flags the scan reported for this station.
      bJoined = WIFI::SetStation(sInterface.c_str(), station.m_szNetworkName, static_cast<int>(station.m_dwNameFlags));
      break;
    case WIFI::nesWEP: {
      FUNC_STATE_ENTRY("WifiM::ConWEP");
      bJoined = ConnectWPASupplicant_Unprotected(WIFI::WEPSupplicantConfig(station.m_szNetworkName, m_strPassPhrase));
      break;
    }
    case WIFI::nesWPA1:
    case WIFI::nesWPA2:
      // This interface gets the key through the driver's private commands, without wpa_supplicant;
      // every other name uses the daemon.
      if (sInterface == "mlan0") {
        bJoined = ConnectMarvellWPA();
      } else {
        FUNC_STATE_ENTRY("WifiM::ConWPAWWPASupp");
        // The network name is the salt, so the key fits this name only. An empty result means the
        // hash failed, and then no configuration is written.
        const std::string sPSK = WIFI::CalculateWPAKey(m_strPassPhrase, m_strSSID);
        bJoined = !sPSK.empty() &&
                  ConnectWPASupplicant_Unprotected(WIFI::WPASupplicantConfig(station.m_szNetworkName, sPSK));
      }
      break;
    // An unknown encoding leaves bJoined false, so no address is set up and the station is not
    // joined.
    default:
      break;
  }
  // The address step runs only after a successful join, and m_bConnected needs both.
  if (bJoined) bJoined = ConfigureIPAddress_Unprotected();
  m_bConnected = bJoined;
  return bJoined;
}

// Call with m_exclusion held. The file must be complete before the start, because the daemon reads
// it on startup.
bool CWifiMaintenance::ConnectWPASupplicant_Unprotected(const std::string& sText) {
  // wpa_supplicant makes a control socket named after the interface; one left by a run that ended
  // abruptly is removed so that it is not in the way.
  const std::string sInterface = GetInterfaceName();
  (void)unlink(mu::UnitPath(std::string(WIFI::kControlFolder) + "/" + sInterface).c_str());
  const std::string sPath = mu::UnitPath(std::string(WPA_SUPPLICANT_CONF));
  // The daemon makes its control folder, not the folders above it.
  (void)lni::MakeFolder(mu::UnitPath(std::string("/var/run")), 0755);
  (void)lni::MakeFolder(mu::UnitPath(std::string("/tmp")), 01777);
  // Mode 0600 because the text holds the network key.
  if (!lni::WriteFileFresh(sPath, sText, 0600)) {
    lni::LogF(IBaseLogger::Warning, "WPA supplicant configuration \"%s\" could not be written.", sPath.c_str());
    return false;
  }
  // Made once and reused, so IsReadyToConnect_Unprotected can ask the same tracker whether the
  // previous run has ended.
  if (!m_pWPASupp) m_pWPASupp.reset(new CWPASupp());
  return m_pWPASupp->Start(sPath, sInterface);
}

// Sends three text commands through one socket: passphrase, reassociation, then the network to
// associate with. A failed command is logged and the next is still sent; the result is that of the
// last one, which names the network.
bool CWifiMaintenance::ConnectMarvellWPA() {
  FUNC_STATE_ENTRY("WifiM::ConWPAWM");
  const std::string sInterface = GetInterfaceName();
  IWirelessAccess* pAccess = plat::GetWirelessAccess();
  const int fd = pAccess->OpenSocket();
  if (fd < 0) {
    lni::LogF(IBaseLogger::Warning, "Could not open socket for Marvell command: %d %s", errno, strerror(errno));
    return false;
  }
  struct SCommand {
    std::string sText;
    // Used as a printf format, so it must take an int and a string, in that order.
    const char* szFailure;
  };
  const SCommand aCommands[] = {
      {"MRVL_CMDpassphrase1;ssid=" + m_strSSID + ";passphrase=" + m_strPassPhrase,
       "Failed to set Marvell WiFi passphrase: %d %s"},
      {"MRVL_CMDreassoctrl1", "Failed to set Marvell WiFi reassociation: %d %s"},
      {"MRVL_CMDassocessid" + m_strSSID, "Failed to set Marvell WiFi associated ESSID: %d %s"},
  };
  bool bLast = false;
  for (const SCommand& command : aCommands) {
    std::vector<char> vBuffer(kMarvellBufferSize, 0);
    // At most 2047 of the 2048 zeroed bytes are filled, so the text always ends in a zero.
    memcpy(vBuffer.data(), command.sText.data(),
           command.sText.size() < kMarvellBufferSize - 1 ? command.sText.size() : kMarvellBufferSize - 1);
    struct iwreq wrq;
    // The request and its buffer are built anew for each command, so nothing a driver writes back
    // reaches the next one.
    memset(&wrq, 0, sizeof wrq);
    strncpy(wrq.ifr_name, sInterface.c_str(), IFNAMSIZ - 1);
    wrq.u.data.pointer = vBuffer.data();
    wrq.u.data.length = kMarvellBufferSize;
    bLast = pAccess->Ioctl(fd, kMarvellRequest, &wrq) >= 0;
    if (!bLast) lni::LogF(IBaseLogger::Warning, command.szFailure, errno, strerror(errno));
  }
  pAccess->Close(fd);
  return bLast;
}

// Call with m_exclusion held: Configure receives m_pDHCP by reference and may fill it, while
// Terminate and Disconnect use it under that lock.
bool CWifiMaintenance::ConfigureIPAddress_Unprotected() {
  FUNC_STATE_ENTRY("WifiM::CIPA");
  return m_pInterfaceConfig->Configure(GetInterfaceName(), m_LocalNetwork, m_pDHCP);
}

// Undoes Connect. The DHCP client and the supplicant are told to stop first, so they do not set up
// again what the following steps take down; then the address goes, and last the station is left.
void CWifiMaintenance::Disconnect() {
  FUNC_STATE_ENTRY("WifiM::Disc");
  // Restart can arrive from another thread while the maintenance thread is already disconnecting;
  // the second caller returns at once and does not repeat the work.
  if (m_bDisconnecting.exchange(true)) return;
  const char* szState = "term DHCP";
  FUNC_STATE_PARAM(szState);
  {
    // The addresses going away are not scanned half way; taken before
    // m_exclusion, so the list's lock never nests inside it.
    CSuspendedListUpdates suspended(m_pNetworkInterfaces);
    CMutexProtection lock(m_exclusion);
    const std::string sInterface = GetInterfaceName();
    // Fetched before it is cleared below, since Deconfigure needs it for the source route.
    const std::string sAddress = GetIPAddress();
    if (m_pDHCP) (void)m_pDHCP->Terminate(false);
    szState = "term WPA Supp";
    if (m_pWPASupp) (void)m_pWPASupp->Terminate(false);
    szState = "set source route, deconf interface";
    m_pInterfaceConfig->Deconfigure(sInterface, sAddress);
    szState = "discon station";
    (void)WIFI::DisconnectStation(sInterface.c_str());
    {
      CMutexProtection state(m_mtxState);
      m_strIPAddress.clear();
    }
    m_bHasIPAddress = false;
    m_bStationFound = false;
    // Sends ManageAPClient back to scanning on its next pass.
    m_bConnected = false;
    m_Station.Reset();
  }
  // Cleared after the scope, when the lock is released and list updates are back as they were.
  m_bDisconnecting = false;
}

// Runs on each connected pass until an address shows up. Once found, the flag skips the work until
// Disconnect clears it, so the one-minute limit applies only to a link that has no address yet.
void CWifiMaintenance::CheckForIPAddress() {
  if (m_bHasIPAddress || m_LocalNetwork.m_eAddressConfigMethod == NACM_UNDEFINED) return;
  const std::string sInterface = GetInterfaceName();
  std::string sAddress;
  int iErr = 0;
  if (m_pInterfaceConfig->GetAddress(sInterface, sAddress, iErr)) {
    {
      CMutexProtection lock(m_mtxState);
      m_strIPAddress = sAddress;
    }
    // Set after the string, so whoever sees the flag finds the address already stored.
    m_bHasIPAddress = true;
    lni::LogF(IBaseLogger::Warning, "IP Address for network interface %s is %s", sInterface.c_str(), sAddress.c_str());
    // Called with no lock held, so the receiver may ask for GetIPAddress without blocking itself.
    if (m_pReceiver) m_pReceiver->HandleNetworkChanges();
    return;
  }
  // EADDRNOTAVAIL is the normal answer while the interface has no address, so it is not logged as
  // an error.
  if (iErr != EADDRNOTAVAIL)
    lni::LogF(IBaseLogger::Error, "Error in %s: IO Control request to socket for address failed! Result=%d errno=%d (%s)",
                       "void CWifiMaintenance::CheckForIPAddress()", -1, iErr, strerror(iErr));
  bool bTimedOut = false;
  {
    // Held only for the check. Disconnect takes the list's lock before m_exclusion, so calling it
    // from inside this scope would reverse that order.
    CMutexProtection lock(m_exclusion);
    bTimedOut = m_pDHCP && m_pDHCP->GetStatus() == CTrackExtProcess::epsRunning &&
                m_pDHCP->HasTimePassed(kDHCPWithoutAddressUs);
  }
  if (bTimedOut) {
    lni::LogF(IBaseLogger::Warning, "One minute passed without receiving IP address - Disconnecting");
    Disconnect();
  }
}

// Fills the packet so that each value has a flag saying it is present: 0x01 level, 0x02 quality,
// 0x04 noise, 0x08 encrypted, 0x10 channel, 0x20 frequency. A receiver must test the flag, because
// an absent value stays at its default.
void CWifiMaintenance::FillStatus(SWifiStatusPacket& status, uint32_t dwDeviceID,
                                  const WIFI::SWirelessStationEntry& station, const WIFI::SWirelessStatistics* pStats,
                                  const std::string& sStationName) {
  status = SWifiStatusPacket();
  status.m_dwDeviceID = dwDeviceID;
  status.m_iTextLength = static_cast<int>(sStationName.size() > 255 ? 255 : sStationName.size());
  // Points into sStationName without copying, so that string must outlive the packet's use.
  status.m_pText = sStationName.c_str();
  if (station.m_eEncoding == WIFI::nesWEP || WIFI::IsWPA(station.m_eEncoding)) status.m_dwFlags |= 0x08;
  if (station.m_dwValidity & WIFI::WSV_FREQUENCY) {
    // 2412000000 Hz is sent as 2412 MHz with flag 0x20; a value of 6 is a channel and goes into
    // byte 0 with flag 0x10.
    if (station.m_llFrequency >= 1000) {
      status.m_dwWifiValue = static_cast<uint32_t>(station.m_llFrequency / 1000000);
      status.m_dwFlags |= 0x20;
    } else {
      status.m_abyWifiBytes[0] = static_cast<uint8_t>(station.m_llFrequency);
      status.m_dwFlags |= 0x10;
    }
  }
  // With statistics, the level, quality, noise and their validity bits all come from there,
  // otherwise all from the scan; the two are never mixed. Encryption and frequency come from the
  // station, as statistics carry neither.
  const uint32_t dwValid = pStats ? pStats->m_dwValidity : station.m_dwValidity;
  const int8_t cLevel = pStats ? pStats->m_cSignalLevel : station.m_cSignalLevel;
  const uint8_t ucQuality = pStats ? pStats->m_ucLinkQuality : station.m_ucLinkQuality;
  const uint8_t ucNoise = pStats ? pStats->m_ucNoiseLevel : station.m_ucNoiseLevel;
  if (dwValid & WIFI::WSV_QUALITY) {
    status.m_abyWifiBytes[2] = ucQuality;
    status.m_dwFlags |= 0x02;
  }
  if (dwValid & WIFI::WSV_LEVEL) {
    // The cast keeps the bits of the signed level: -60 is sent as 196.
    status.m_abyWifiBytes[1] = static_cast<uint8_t>(cLevel);
    status.m_dwFlags |= 0x01;
  }
  if (dwValid & WIFI::WSV_NOISE) {
    status.m_abyWifiBytes[3] = ucNoise;
    status.m_dwFlags |= 0x04;
  }
}

void CWifiMaintenance::DistributeStatus(const WIFI::SWirelessStationEntry& station,
                                        const WIFI::SWirelessStatistics* pStats) {
  FUNC_STATE_ENTRY("WiFiM::DS");
  if (!m_pReceiver) return;
  std::string sName;
  {
    CMutexProtection lock(m_mtxState);
    // A copy, which lives to the end of this function and so covers the packet's pointer to it
    // during the distribution call.
    sName = m_strStationName;
  }
  SWifiStatusPacket status;
  FillStatus(status, m_dwDeviceID, station, pStats, sName);
  // Made on the first report and kept, since its pool status tells the next pass whether the last
  // report is still on its way.
  if (!m_pPacketFields) m_pPacketFields.reset(new SBinaryPacketFields());
  // A report still on its way is not overwritten; the next pass sends.
  const int32_t iPool = m_pPacketFields->m_iPoolStatus.load();
  if (iPool == SBinaryPacketFields::PPS_SEND_ONCE || iPool == SBinaryPacketFields::PPS_SEND_RESERVE) return;
  if (!m_pPacketFields->AllocateWIFIStatusPacket(status)) {
    lni::LogF(IBaseLogger::Error, "Error in %s: Failed to allocate wifi status packet",
                       "bool CWifiMaintenance::DistributeStatus(const WIFI::SWirelessStationEntry&, const "
                       "WIFI::SWirelessStatistics*)");
    return;
  }
  (void)m_pReceiver->DistributeDeviceWifiStatus(status, m_pPacketFields.get());
}

// ---- Host role ----------------------------------------------------------------------------------

void CWifiMaintenance::ManageAPHost() {
  FUNC_STATE_ENTRY("WiFiM::MAPH");
  {
    // The scope ends before StartDriverAPHost, which takes this lock itself.
    CMutexProtection lock(m_exclusion);
    (void)ConfigureIPAddress_Unprotected();
    if (GetInterfaceName() != "wlan0") {
      (void)StartHostAPD_Unprotected();
      return;
    }
  }
  (void)StartDriverAPHost();
}

bool CWifiMaintenance::StartHostAPD_Unprotected() {
  FUNC_STATE_ENTRY("WiFiM::SHAPD");
  const std::string sPSK = m_strPassPhrase.empty() ? std::string() : WIFI::CalculateWPAKey(m_strPassPhrase, m_strSSID);
  const std::string sPath = mu::UnitPath(std::string(HOSTAPD_CONF));
  (void)lni::MakeFolder(mu::UnitPath(std::string("/tmp")), 01777);
  // An empty key with a passphrase set means the hash failed. Without this test HostapdConfig
  // would take the empty key as an open network and start it unprotected.
  if ((!m_strPassPhrase.empty() && sPSK.empty()) ||
      !lni::WriteFileFresh(sPath, WIFI::HostapdConfig(GetInterfaceName(), m_strSSID, sPSK), 0600)) {
    lni::LogF(IBaseLogger::Warning, "Failed to write hostapd configuration file!");
    return false;
  }
  if (!m_pHostApd) m_pHostApd.reset(new CHostApd());
  return m_pHostApd->Start(sPath);
}

bool CWifiMaintenance::StartDriverAPHost() {
  FUNC_STATE_ENTRY("WiFiM::SUAPH");
  const std::string sInterface = GetInterfaceName();
  // The name goes into comma-separated text as it is: "Cafe,1" would end the SSID field at "Cafe".
  if (!WIFI::IsDriverSafeSSID(m_strSSID)) {
    lni::LogF(IBaseLogger::Warning, "Wifi access point not started: the network name holds a character the driver's command cannot carry.");
    return false;
  }
  const std::string sPSK = m_strPassPhrase.empty() ? std::string() : WIFI::CalculateWPAKey(m_strPassPhrase, m_strSSID);
  // A random number of 30 gives 30 % 14 + 1 = channel 3.
  const int iChannel = CRandomizer::Get()->GetInterface()->GetRandomNumber() % 14 + 1;
  std::vector<std::string> vConfig = WIFI::APSetConfigCommand(sInterface, m_strSSID, sPSK, iChannel, false);
  // The same command with the key masked; only this one is logged, and the real one is run.
  const std::vector<std::string> vShown = WIFI::APSetConfigCommand(sInterface, m_strSSID, sPSK, iChannel, true);
  lni::LogF(IBaseLogger::Warning, "%s %s %s %s", vShown[0].c_str(), vShown[1].c_str(), vShown[2].c_str(), vShown[3].c_str());
  vConfig[0] = mu::UnitPath(vConfig[0]);
  // The configuration first, then the start; the output of each is logged
  // by its tracker under its name.
  std::string sOutput;
  const int iConfig = mu::SystemActions().RunProgram(vConfig, &sOutput);
  lni::LogF(IBaseLogger::Warning, "Result = %d", iConfig);
  // Without an accepted configuration the start is not sent.
  if (iConfig != 0) return false;
  const std::vector<std::string> vStart = {mu::UnitPath(std::string("/sbin/iwpriv")), sInterface, "AP_BSS_START"};
  lni::LogF(IBaseLogger::Warning, "/sbin/iwpriv %s AP_BSS_START", sInterface.c_str());
  // Marked started before the command runs and under Terminate's lock: a
  // Terminate that can see the start's effect then always sends the stop,
  // and one that came first keeps the start from running at all.
  CMutexProtection lock(m_exclusion);
  if (!m_bRunning) return false;
  m_bAccessPointStarted = true;
  const bool bStarted = CTrackExtProcess::RunAndForget("wifi start ap", vStart);
  // A failed start takes the mark back, so Terminate sends no stop for an access point that never
  // ran.
  if (!bStarted) m_bAccessPointStarted = false;
  return bStarted;
}
