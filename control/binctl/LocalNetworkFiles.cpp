// The writers of the local network's system files.
#include "control/binctl/LocalNetworkFiles.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>


#include "app/MemoryRequirementsMap.h"
#include "core/FunctionState.h"
#include "core/Locks.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"

namespace {

// Turns the local network settings and the memory pool needs into the system's configuration files
// and shell scripts. The text builders only append to or return strings; SetLANParameters,
// SetDHCPServerParameters and CreateLoadCMEMScriptFile build the text first, then take g_mxFiles
// and replace the files through WriteNewFile. Scripts also pass through MakeExecutable while the
// lock is still held. Addresses enter the texts only by way of DottedIPv4, which turns anything
// malformed into an empty string that the builders can leave out.
constexpr const char* kInterfacesFile = "/etc/velmarix/data/VRX/interfaces";
constexpr const char* kDnsmasqFile = "/etc/velmarix/data/VRX/dnsmasq.conf";
constexpr const char* kStartNatFile = "/etc/velmarix/data/VRX/startnat.sh";
constexpr const char* kLoadCMEMFile = "/etc/velmarix/data/VRX/LoadCMEM.sh";
constexpr size_t kMaxCMEMText = 4096;

// One writer at a time across every channel.
CMutualExclusion g_mxFiles;

// Replaces the file with the text: unlinked first, so a link planted there
// is removed rather than followed. False (logged, with perror's line) when
// it cannot be written.
bool WriteNewFile(const std::string& sPath, const std::string& sText, const char* szSignature,
                  const char* szPerror) {
  (void)unlink(sPath.c_str());
  // O_EXCL makes the open fail if something has taken the name again since the unlink. The mode is
  // cut down by the umask and gives no execute right, which is why scripts need MakeExecutable.
  const int fd = open(sPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Error opening file \"%s\"", szSignature,
                    sPath.c_str());
    perror(szPerror);
    return false;
  }
  size_t nDone = 0;
  while (nDone < sText.size()) {
    const ssize_t n = write(fd, sText.data() + nDone, sText.size() - nDone);
    // An interrupted write is repeated, and a partial one continues from nDone. A result of 0 ends
    // the loop, which could otherwise spin without progress.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    nDone += static_cast<size_t>(n);
  }
  // The descriptor is closed whether or not the writing succeeded, and the result counts, because
  // some file systems report a write error only at close.
  const bool bClosed = close(fd) == 0;
  if (nDone != sText.size() || !bClosed) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: Error writing file \"%s\"", szSignature,
                    sPath.c_str());
    perror(szPerror);
    return false;
  }
  return true;
}

bool IsHexDigit(wchar_t wc) {
  return (wc >= L'0' && wc <= L'9') || (wc >= L'a' && wc <= L'f') || (wc >= L'A' && wc <= L'F');
}

// Expects a character that IsHexDigit accepted; anything else would fall through to the upper-case
// formula. L'c' gives 12 and L'F' gives 15.
int HexValue(wchar_t wc) {
  if (wc >= L'0' && wc <= L'9') return wc - L'0';
  if (wc >= L'a' && wc <= L'f') return wc - L'a' + 10;
  return wc - L'A' + 10;
}

}  // namespace

namespace binctl {

std::string DottedIPv4(const std::wstring& wsAddress) {
  const std::string s = mu::WideStringToNarrow(wsAddress);
  in_addr addr = {};
  // inet_pton accepts nothing but four decimal octets, so a value with a line break or extra words
  // comes back empty and cannot add lines to a generated file.
  if (s.empty() || inet_pton(AF_INET, s.c_str(), &addr) != 1) return std::string();
  return s;
}

void SetStaticNetworkParameters(std::string& sOut, const std::string& sName, const SStaticNetworkConfig& config) {
  sOut += "iface " + sName + " inet static\n";
  const std::pair<const char*, const std::wstring*> lines[] = {
      {"\taddress ", &config.m_wsHostAddress},      {"\tnetmask ", &config.m_wsSubnetMask},
      {"\tgateway ", &config.m_wsGatewayAddress},   {"\tbroadcast ", &config.m_wsBroadcastAddress},
      {"\tnetwork ", &config.m_wsSubnetAddress},
  };
  for (const auto& line : lines) {
    const std::string sValue = DottedIPv4(*line.second);
    if (!sValue.empty()) sOut += line.first + sValue + "\n";
  }
  const std::string sDns = DottedIPv4(config.m_wsNameserverAddress);
  // A second name server counts only when the first is valid; on its own it is dropped.
  if (sDns.empty()) return;
  sOut += "\tdns-nameservers " + sDns;
  const std::string sDns2 = DottedIPv4(config.m_wsNameserverAddress2);
  if (!sDns2.empty()) sOut += " " + sDns2;
  sOut += "\n";
}

void AddNetworkInterface(std::string& sOut, const std::string& sName, const SLocalNetworkConfig& network,
                         const std::wstring& wsHardwareID) {
  sOut += "auto " + sName + "\n";
  if (network.m_eAddressConfigMethod == NACM_DHCP) {
    sOut += "iface " + sName + " inet dhcp\n";
    // udhcpc sends up to 5 requests 5 seconds apart, then goes on in the background, so a missing
    // DHCP server delays bringing up the interface only for a while.
    sOut += "\tudhcpc_opts -t 5 -T 5 -b -i " + sName + "\n";
  } else if (network.m_eAddressConfigMethod == NACM_MANUAL) {
    SetStaticNetworkParameters(sOut, sName, network.m_InterfaceConfig);
  }
  // The MAC address comes from characters 4 to 15 of the hardware id. If the id is shorter than 16
  // characters or one of those is not a hex digit, the hwaddress line is left out.
  bool bMac = wsHardwareID.size() >= 16;
  for (size_t i = 4; bMac && i < 16; ++i) bMac = IsHexDigit(wsHardwareID[i]);
  if (bMac) {
    std::wstring wsMac = wsHardwareID.substr(4, 12);
    // The first octet's group-address bit is always clear.
    const int iLow = HexValue(wsMac[1]);
    // The bit sits in the second hex digit: for an id of 0000A1B2C3D4E5F6 the digit 1 becomes 0,
    // and the line reads A0:B2:C3:D4:E5:F6. A changed digit is always written in upper case.
    if (iLow & 1) wsMac[1] = L"0123456789ABCDEF"[iLow & ~1];
    std::string sMac;
    for (size_t i = 0; i < 12; i += 2) {
      if (i) sMac += ':';
      sMac += static_cast<char>(wsMac[i]);
      sMac += static_cast<char>(wsMac[i + 1]);
    }
    sOut += "\thwaddress ether " + sMac + "\n";
  }
  sOut += "\n";
  // Aliases eth0:0 ... eth0:9, then eth0:10 and on.
  for (size_t k = 0; k < network.m_vStaticConfigurations.size(); ++k) {
    const std::string sAlias = sName + ":" + std::to_string(k);
    sOut += "auto " + sAlias + "\n";
    SetStaticNetworkParameters(sOut, sAlias, network.m_vStaticConfigurations[k]);
    sOut += "\n";
  }
}

std::string InterfacesText(const SLocalNetworkConfig& network, const std::wstring& wsHardwareID) {
  std::string s =
      "# This network interfaces file was Automatically Generated by VRX Application.\n"
      "\n"
      "# The loopback network interface\n"
      "auto lo\n"
      "iface lo inet loopback\n"
      "\n";
  AddNetworkInterface(s, "eth0", network, wsHardwareID);
  return s;
}

void CreateDHCPServerConfigurationFile(std::string& sOut, const SLocalNetworkConfig& network) {
  FUNC_STATE_ENTRY("BCC::CDHCPSCF");
  const std::string sHost = DottedIPv4(network.m_InterfaceConfig.m_wsHostAddress);
  const size_t nDot = sHost.rfind('.');
  const std::string sPrefix = nDot == std::string::npos ? std::string() : sHost.substr(0, nDot + 1);
  int iLast = 0;
  if (nDot != std::string::npos) iLast = atoi(sHost.c_str() + nDot + 1);
  // The lease range takes the larger side of the host's own last octet, so the host's address is
  // never leased: .10 gives .11 to .254, and .200 gives .1 to .199. The subnet mask is not
  // consulted.
  const std::string sRange = iLast <= 128
                                 ? sPrefix + std::to_string(iLast + 1) + "," + sPrefix + "254"
                                 : sPrefix + "1," + sPrefix + std::to_string(iLast - 1);
  sOut +=
      "#dnsmasq.conf\n"
      "\n"
      "#Add this line to enable dhcp address lease is for 12 hours (12h)\n"
      "dhcp-range=" + sRange + ",12h\n"
      "\n"
      "#Restrict dnsmasq to just the LAN interface\n"
      "interface=eth0\n"
      "\n"
      "except-interface=ppp0\n"
      "no-dhcp-interface=ppp0\n"
      "\n"
      "# For debugging purposes, log each DNS query as it passes through\n"
      "# dnsmasq.\n"
      "log-queries\n"
      "\n"
      "# Change this line if you want dns to get its upstream servers from\n"
      "# somewhere other that /etc/resolv.conf\n"
      "resolv-file=/etc/ppp/resolv.conf\n"
      "\n"
      "# Log lots of extra information about DHCP transactions.\n"
      "log-dhcp\n"
      "\n"
      "expand-hosts\n";
}

void CreatDHCPServerStartScriptFile(std::string& sOut, const SLocalNetworkConfig& network) {
  FUNC_STATE_ENTRY("BCC::CDHCPSSSF");
  sOut += "#!/bin/sh\n#startnat.sh\n\n";
  // With the DHCP server disabled the script is still written but only exits with 0, so whatever
  // runs it needs no separate check.
  if (network.m_bEnableDHCPServer) sOut += "export XTABLES_LIBDIR=/lib\n\n/etc/init.d/dnsmasq start\n";
  sOut += "exit 0\n\n";
}

std::string LoadCMEMText(int iHardwareVersion, const CMemoryRequirementsMap& memory) {
  char szPools[kMaxCMEMText] = {};
  // The buffer starts zeroed, and the count returned here limits both the log text and the append
  // below, where a negative one is taken as 0 instead of becoming a huge size_t.
  const int iPools = memory.Report(szPools, sizeof(szPools), false);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Status, "CMEM params: %.*s", iPools, szPools);
  std::string s = "#!/bin/sh\n";
  s += "insmod /usr/velmarix/bin/cmemk.ko ";
  // Hardware versions 1 and 2 get a window of 0x3000000 bytes (48 MiB), the others one of
  // 0x6000000 bytes (96 MiB).
  s += iHardwareVersion == 1 || iHardwareVersion == 2 ? "phys_start=0x85000000 phys_end=0x88000000"
                                                      : "phys_start=0x8A000000 phys_end=0x90000000";
  s += " pools=";
  s.append(szPools, static_cast<size_t>(iPools > 0 ? iPools : 0));
  // The second region spans 0x8000 - 0x1000 = 0x7000 bytes, which is exactly its single pool of
  // 28672; changing one means changing the other.
  s += " allowOverlap=1 phys_start_1=0x00001000 phys_end_1=0x00008000 pools_1=1x28672\n";
  if (s.size() > kMaxCMEMText) s.resize(kMaxCMEMText);
  return s;
}

bool MakeExecutable(const char* szPath) {
  // chmod is not subject to the umask, so the owner gets read, write and execute and everyone else
  // read, whatever mode the file was created with.
  const int iResult = chmod(szPath, 0744);
  if (iResult == 0) return true;
  const int iError = errno;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Error in %s: chmod failed with result=%d errno=%d (%s)",
                  "bool CBinaryControlChannel::MakeExecutable(const char*)", iResult, iError, strerror(iError));
  return false;
}

bool SetLANParameters(const SLocalNetworkConfig& network, const std::wstring& wsHardwareID) {
  FUNC_STATE_ENTRY("BCC::SLANP");
  const std::string sText = InterfacesText(network, wsHardwareID);
  CMutexProtection lock(g_mxFiles);
  return WriteNewFile(mu::UnitPath(std::string(kInterfacesFile)), sText, "bool CBinaryControlChannel::SetLANParameters()",
                      "SetLANParameters");
}

bool SetDHCPServerParameters(const SLocalNetworkConfig& network) {
  FUNC_STATE_ENTRY("BCC::SDHCPSP");
  std::string sConf;
  CreateDHCPServerConfigurationFile(sConf, network);
  std::string sScript;
  CreatDHCPServerStartScriptFile(sScript, network);
  const char* szSignature = "bool CBinaryControlChannel::SetDHCPServerParameters()";
  const std::string sScriptPath = mu::UnitPath(std::string(kStartNatFile));
  // The old start script is removed before the configuration is replaced, and the new one is
  // written last. If the configuration fails, no earlier script is left to start dnsmasq with it.
  CMutexProtection lock(g_mxFiles);
  (void)unlink(sScriptPath.c_str());
  if (!WriteNewFile(mu::UnitPath(std::string(kDnsmasqFile)), sConf, szSignature, "SetDHCPServerParameters")) return false;
  if (!WriteNewFile(sScriptPath, sScript, szSignature, "SetDHCPServerParameters")) return false;
  return MakeExecutable(sScriptPath.c_str());
}

bool CreateLoadCMEMScriptFile(int iHardwareVersion, const CMemoryRequirementsMap& memory) {
  FUNC_STATE_ENTRY("BCC::CLCMEMSF");
  const std::string sText = LoadCMEMText(iHardwareVersion, memory);
  const std::string sPath = mu::UnitPath(std::string(kLoadCMEMFile));
  CMutexProtection lock(g_mxFiles);
  if (!WriteNewFile(sPath, sText, "bool CBinaryControlChannel::CreateLoadCMEMScriptFile()", "CreateLoadCMEMScriptFile"))
    return false;
  // A failed chmod makes the whole call fail, although the script's text is already in place.
  return MakeExecutable(sPath.c_str());
}

}  // namespace binctl
