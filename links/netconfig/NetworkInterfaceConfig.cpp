// The network-interface configuration (see NetworkInterfaceConfig.h).
#include "links/netconfig/NetworkInterfaceConfig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/Paths.h"
#include "core/SystemActions.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "links/netconfig/NetConfigLog.h"
#include "links/netconfig/NetworkLaunchers.h"

namespace lni {

namespace {

// Configures network interfaces through socket ioctls, the ip program and a name server file per
// interface. ConfigureNetworkInterface chooses between DHCP and fixed parameters and then adds the
// static networks as aliases; the fixed cases go through ConfigureManualParameters, which ends
// with the policy routes of SetSourceRoute2Script. Interface names and addresses are checked
// before they reach an ioctl, a path or a command. The configuring steps mostly log a failure,
// remember it and carry on, so a false result can leave an interface partly configured.
constexpr const char* kIpProgram = "/sbin/ip";

// The socket every ioctl of one operation goes through; closed on any exit.
class CIoctlSocket {
 public:
  // A failed open leaves -1 and does not throw. Callers ask IsOpen first and can still read the
  // reason from errno.
  CIoctlSocket() : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~CIoctlSocket() {
    if (m_fd >= 0) close(m_fd);
  }
  // A copy would close the same descriptor twice.
  CIoctlSocket(const CIoctlSocket&) = delete;
  CIoctlSocket& operator=(const CIoctlSocket&) = delete;
  int Get() const { return m_fd; }
  bool IsOpen() const { return m_fd >= 0; }

 private:
  const int m_fd;
};

void PrepareRequest(struct ifreq& ifr, const char* szInterface) {
  // Zeroing also ends the name: at most 15 of the 16 bytes are copied, so the last one stays 0.
  memset(&ifr, 0, sizeof(ifr));
  // The name has passed the name rule: at most 15 characters.
  strncpy(ifr.ifr_name, szInterface, IFNAMSIZ - 1);
}

// Builds the address in its own type and copies the bytes over, which avoids writing to a generic
// sockaddr through a pointer of another type.
void PutIPv4(struct sockaddr* pAddress, const struct in_addr& addr) {
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr = addr;
  memcpy(pAddress, &sin, sizeof(sin));
}

// One address ioctl; the ioctl's result (-1 with errno on failure).
int SetAddress(int fd, unsigned long ulRequest, const char* szInterface, const struct in_addr& addr) {
  struct ifreq ifr;
  PrepareRequest(ifr, szInterface);
  // The address, netmask, broadcast and destination fields of ifreq share one union, so this field
  // serves whichever of these requests is passed in.
  PutIPv4(&ifr.ifr_addr, addr);
  return ioctl(fd, ulRequest, &ifr);
}

int GetFlags(int fd, const char* szInterface, short& sFlags) {
  struct ifreq ifr;
  PrepareRequest(ifr, szInterface);
  const int iResult = ioctl(fd, SIOCGIFFLAGS, &ifr);
  // Written on success alone; after a failure the caller's value is unchanged.
  if (iResult == 0) sFlags = ifr.ifr_flags;
  return iResult;
}

// Sends a whole new set of flags, not a change to some of them, so callers start from what
// GetFlags returned.
int SetFlags(int fd, const char* szInterface, short sFlags) {
  struct ifreq ifr;
  PrepareRequest(ifr, szInterface);
  ifr.ifr_flags = sFlags;
  return ioctl(fd, SIOCSIFFLAGS, &ifr);
}

int DefaultRoute(int fd, unsigned long ulRequest, const char* szInterface, const struct in_addr* pGateway) {
  struct rtentry route;
  memset(&route, 0, sizeof(route));
  struct in_addr any;
  any.s_addr = INADDR_ANY;
  PutIPv4(&route.rt_dst, any);
  PutIPv4(&route.rt_genmask, any);
  route.rt_flags = RTF_UP;
  if (pGateway) {
    PutIPv4(&route.rt_gateway, *pGateway);
    route.rt_flags |= RTF_GATEWAY;
  }
  // rt_dev is a pointer, so this buffer has to live until the ioctl has been made.
  char achDevice[IFNAMSIZ];
  memset(achDevice, 0, sizeof(achDevice));
  strncpy(achDevice, szInterface, IFNAMSIZ - 1);
  route.rt_dev = achDevice;
  route.rt_metric = 0;
  return ioctl(fd, ulRequest, &route);
}

bool ParseIPv4(const std::string& sText, struct in_addr& addr) {
  return inet_pton(AF_INET, sText.c_str(), &addr) == 1;
}

// Turns a null argument into an empty text, which the name and address checks then refuse.
const char* Text(const char* sz) { return sz ? sz : ""; }

// Makes a line for the log. The program is run from the separate arguments, so a missing quote
// here changes nothing in what is run.
std::string JoinArgs(const std::vector<std::string>& vArgs) {
  std::string s;
  for (const std::string& sArg : vArgs) {
    if (!s.empty()) s += ' ';
    s += sArg;
  }
  return s;
}

}  // namespace

// The limit of 15 leaves room for the closing zero in the kernel's 16-byte name field. A colon is
// allowed because aliases such as "eth0:3" pass through here; a slash or a space is not, which
// matters where the name becomes a file name.
bool IsValidInterfaceName(const std::string& sName) {
  if (sName.empty() || sName.size() > 15) return false;
  for (const char ch : sName) {
    const bool bOk = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                     ch == '.' || ch == '_' || ch == ':' || ch == '-';
    if (!bOk) return false;
  }
  return true;
}

bool IsValidIPv4Address(const std::string& sAddress) {
  struct in_addr addr;
  return ParseIPv4(sAddress, addr);
}

bool IsValidAddress(const std::string& sAddress) {
  // Sized for IPv6, the larger of the two forms, since inet_pton writes the parsed address into
  // it.
  unsigned char achBuffer[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, sAddress.c_str(), achBuffer) == 1 || inet_pton(AF_INET6, sAddress.c_str(), achBuffer) == 1;
}

int PrefixLength(const std::string& sMask) {
  struct in_addr addr;
  if (sMask.empty() || !ParseIPv4(sMask, addr)) return 0;
  // Host byte order puts the first octet in the top bits, where the loop tests.
  uint32_t uMask = ntohl(addr.s_addr);
  int iBits = 0;
  while (iBits < 32 && (uMask & 0x80000000u)) {
    ++iBits;
    uMask <<= 1;
  }
  return iBits;
}

// Writes the text beside the target and renames it into place, so a reader finds either the old
// content or the complete new one. On failure the target stays as it was and the new file is
// removed.
bool WriteFileFresh(const std::string& sPath, const std::string& sText, unsigned int uMode) {
  const std::string sNew = sPath + ".new";
  // A leftover of an interrupted write (or anything planted there) goes.
  (void)unlink(sNew.c_str());
  // O_EXCL makes the open fail if the name exists again after the unlink, so the text goes into a
  // file that this call created.
  const int fd = open(sNew.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, uMode);
  if (fd < 0) return false;
  // The mode given to open is reduced by the process's umask; this sets it exactly.
  bool bOk = fchmod(fd, uMode) == 0;
  size_t uDone = 0;
  while (bOk && uDone < sText.size()) {
    const ssize_t iWritten = write(fd, sText.data() + uDone, sText.size() - uDone);
    // An interrupted write is tried again; a short one continues from uDone.
    if (iWritten < 0 && errno == EINTR) continue;
    if (iWritten <= 0) bOk = false;
    else uDone += static_cast<size_t>(iWritten);
  }
  // Closing can report a write error that came late, so its result is needed before the rename
  // replaces the target.
  if (close(fd) != 0) bOk = false;
  if (bOk && rename(sNew.c_str(), sPath.c_str()) != 0) bOk = false;
  if (!bOk) (void)unlink(sNew.c_str());
  return bOk;
}

// Makes missing parents first and then the last folder with uMode. A folder that already exists
// counts as success and keeps the mode it has.
bool MakeFolder(const std::string& sPath, unsigned int uMode) {
  const size_t uSlash = sPath.rfind('/');
  // For "/a/b" the parent is "/a". A path such as "/a", whose one slash is at position 0, has no
  // parent to make.
  if (uSlash != std::string::npos && uSlash > 0) {
    std::wstring wsParent;
    (void)mu::ConvertString(sPath.data(), static_cast<int>(uSlash), wsParent);
    (void)mu::CreateDirectoriesPath(wsParent.c_str());
  }
  if (mkdir(sPath.c_str(), uMode) == 0) return true;
  struct stat st;
  // errno is compared before stat runs, since stat could overwrite it. Something else with that
  // name, such as a plain file, gives false.
  return errno == EEXIST && stat(sPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Takes the program and its arguments as separate strings and logs them before the run, so a
// command that hangs is still on record. The program's result goes back to the caller unchanged.
int RunExtCommand(const std::vector<std::string>& vArgs) {
  LogF(IBaseLogger::Warning, "Running external command: \"%s\"", JoinArgs(vArgs).c_str());
  const int iResult = mu::SystemActions().RunProgram(vArgs, nullptr);
  LogF(IBaseLogger::Warning, " Result = %d", iResult);
  return iResult;
}

void DeconfigureInterface(const char* szInterface) {
  FUNC_STATE_ENTRY("LNI::DeIn");
  if (!szInterface || !IsValidInterfaceName(szInterface)) return;
  CIoctlSocket sock;
  if (!sock.IsOpen()) return;
  struct in_addr any;
  any.s_addr = INADDR_ANY;
  (void)SetAddress(sock.Get(), SIOCSIFADDR, szInterface, any);
  (void)SetAddress(sock.Get(), SIOCSIFNETMASK, szInterface, any);
  (void)SetAddress(sock.Get(), SIOCSIFBRDADDR, szInterface, any);
  (void)DefaultRoute(sock.Get(), SIOCDELRT, szInterface, nullptr);
}

bool SetSourceRoute2Script(const char* szInterface, const char* szSource, const char* szTable,
                           const char* szGateway, bool bAdd, int iPrefixLength) {
  // Adds or removes the routing table and the rule that sends traffic from one source address to
  // it. False means that an argument was refused and nothing was run; true does not say that the
  // ip commands succeeded, as their results are just logged.
  FUNC_STATE_ENTRY("LNI::SSR2S");
  const std::string sInterface = Text(szInterface), sSource = Text(szSource), sTable = Text(szTable),
                    sGateway = Text(szGateway);
  struct in_addr source;
  // The table name follows the rule for interface names. The gateway may be empty, the source may
  // not.
  if (!IsValidInterfaceName(sInterface) || !IsValidInterfaceName(sTable) || !ParseIPv4(sSource, source) ||
      (!sGateway.empty() && !IsValidIPv4Address(sGateway)) || iPrefixLength < 0 || iPrefixLength > 32) {
    LogF(IBaseLogger::Warning,
         "Policy routing not changed: interface \"%s\", table \"%s\", source \"%s\", gateway \"%s\" or prefix %d is not "
         "valid.",
         sInterface.c_str(), sTable.c_str(), sSource.c_str(), sGateway.c_str(), iPrefixLength);
    return false;
  }
  const std::string sIp = mu::UnitPath(std::string(kIpProgram));
  if (bAdd) {
    // A prefix of 0 means that no network is known, so no network route is added. A prefix of 32
    // gets its mask written out, because shifting a 32-bit value by 32 bits is undefined.
    if (iPrefixLength > 0) {
      // ip takes the network of the prefix, not a host inside it.
      const uint32_t uMask = iPrefixLength >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> iPrefixLength);
      struct in_addr network;
      network.s_addr = htonl(ntohl(source.s_addr) & uMask);
      char achNetwork[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &network, achNetwork, sizeof(achNetwork));
      (void)RunExtCommand({sIp, "route", "add", "table", sTable, "to",
                           std::string(achNetwork) + "/" + std::to_string(iPrefixLength), "dev", sInterface});
    }
    // Without a gateway the table gets no default route; the rule is added all the same.
    if (!sGateway.empty())
      // ip wants the route named: the table's default route.
      (void)RunExtCommand(
          {sIp, "route", "add", "table", sTable, "default", "scope", "global", "via", sGateway, "dev", sInterface});
    (void)RunExtCommand({sIp, "rule", "add", "from", sSource, "table", sTable});
  } else {
    // "route del" needs a route to name; the table's routes all go.
    (void)RunExtCommand({sIp, "route", "flush", "table", sTable});
    (void)RunExtCommand({sIp, "rule", "del", "from", sSource, "table", sTable});
  }
  return true;
}

bool WriteNameserversFile(const char* szPath, const SStaticNetworkConfig& config) {
  // Writes up to two servers, in the order configured. A server that is not a numeric address is
  // logged and left out without making the result false.
  FUNC_STATE_ENTRY("LNI::WNsF");
  std::string sText;
  for (const std::wstring* pwsServer : {&config.m_wsNameserverAddress, &config.m_wsNameserverAddress2}) {
    if (pwsServer->empty()) continue;
    const std::string sServer = mu::WideStringToNarrow(*pwsServer);
    if (!IsValidAddress(sServer)) {
      LogF(IBaseLogger::Warning, "Name server \"%s\" is not a numeric address: not written.", sServer.c_str());
      continue;
    }
    sText += "nameserver " + sServer + "\n";
  }
  // With nothing to write, a file that is already there stays untouched.
  if (sText.empty()) return true;
  if (!WriteFileFresh(Text(szPath), sText, 0644)) {
    LogF(IBaseLogger::Error, "Error in %s: Failed to write to address resolution servers file %s", __PRETTY_FUNCTION__,
         Text(szPath));
    return false;
  }
  return true;
}

bool ConfigureManualParameters(const char* szInterface, const SStaticNetworkConfig& config, bool bPointToPoint) {
  // Applies one fixed configuration. An unusable name or socket ends it at once; after that a
  // failed step is logged, turns the result false and lets the following steps run.
  FUNC_STATE_ENTRY("LNI::CMP");
  // Taken here because inside the lambda below the same macro would name the lambda.
  const char* const szFunction = __PRETTY_FUNCTION__;
  const std::string sInterface = Text(szInterface);
  if (!IsValidInterfaceName(sInterface)) {
    LogF(IBaseLogger::Warning, "Interface \"%s\" not configured: the name is not one.", sInterface.c_str());
    return false;
  }
  CIoctlSocket sock;
  if (!sock.IsOpen()) {
    // Saved first, because the logging that follows may change errno.
    const int iErr = errno;
    LogF(IBaseLogger::Error,
         "Error in %s: Failed to open socket to manually configure interface %s parameters. Error=%d errno=%d [%s]",
         szFunction, szInterface, -1, iErr, strerror(iErr));
    return false;
  }
  const int fd = sock.Get();
  bool bOk = true;
  // A text that is not a numeric address sets nothing (EINVAL, logged).
  auto setOne = [&](unsigned long ulRequest, const std::wstring& wsValue, const char* szWhat, struct in_addr* pOut) {
    const std::string sValue = mu::WideStringToNarrow(wsValue);
    struct in_addr addr;
    int iResult = -1;
    int iErr = EINVAL;
    if (ParseIPv4(sValue, addr)) {
      // The socket and interface are shared by the calls; the request alone decides which address
      // is set.
      iResult = SetAddress(fd, ulRequest, szInterface, addr);
      iErr = errno;
    }
    if (iResult != 0) {
      LogF(IBaseLogger::Error, "Error in %s: Failed to set %s in interface %s to %s. Error=%d errno=%d [%s]", szFunction,
           szWhat, szInterface, sValue.c_str(), iResult, iErr, strerror(iErr));
      bOk = false;
      return false;
    }
    if (pOut) *pOut = addr;
    return true;
  };

  bool bHostSet = false;
  // The address goes first: Linux derives a default mask when it is set, which would replace a
  // mask set earlier. bHostSet later decides whether there is a source to route by.
  if (!config.m_wsHostAddress.empty()) bHostSet = setOne(SIOCSIFADDR, config.m_wsHostAddress, "host address", nullptr);
  int iPrefix = 0;
  if (!config.m_wsSubnetMask.empty()) {
    // Without a mask the prefix stays 0, and SetSourceRoute2Script then adds no network route.
    iPrefix = PrefixLength(mu::WideStringToNarrow(config.m_wsSubnetMask));
    (void)setOne(SIOCSIFNETMASK, config.m_wsSubnetMask, "subnet mask address", nullptr);
  }
  if (!config.m_wsBroadcastAddress.empty())
    (void)setOne(SIOCSIFBRDADDR, config.m_wsBroadcastAddress, "broadcast address", nullptr);

  const std::string sGateway = mu::WideStringToNarrow(config.m_wsGatewayAddress);
  struct in_addr gateway;
  // gateway holds a value just when bGateway is true, so its uses below must stay behind that
  // flag.
  const bool bGateway = !sGateway.empty() && ParseIPv4(sGateway, gateway);
  if (!sGateway.empty() && !bGateway) {
    LogF(IBaseLogger::Error, "Error in %s: Failed to set gateway routing in interface %s to %s. Error=%d errno=%d [%s]",
         szFunction, szInterface, sGateway.c_str(), -1, EINVAL, strerror(EINVAL));
    bOk = false;
  }
  if (bGateway) {
    if (bPointToPoint) {
      (void)setOne(SIOCSIFDSTADDR, config.m_wsGatewayAddress, "destination address", nullptr);
      struct in_addr all;
      // INADDR_BROADCAST has all 32 bits set, which as a mask means a single host.
      all.s_addr = INADDR_BROADCAST;
      if (SetAddress(fd, SIOCSIFNETMASK, szInterface, all) != 0) {
        const int iErr = errno;
        LogF(IBaseLogger::Error, "Error in %s: Failed to set subnet mask address in interface %s. Error=%d errno=%d [%s]",
             szFunction, szInterface, -1, iErr, strerror(iErr));
        bOk = false;
      }
      short sFlags = 0;
      if (GetFlags(fd, szInterface, sFlags) != 0) {
        const int iErr = errno;
        LogF(IBaseLogger::Error, "Error in %s: Failed to get %s interface flags (1). Error=%d errno=[%d] %s", szFunction,
             szInterface, -1, iErr, strerror(iErr));
        bOk = false;
      } else {
        // Changes four flags and keeps the others, the up flag among them. 0x1003 (up, broadcast,
        // multicast) becomes 0x0091 (up, point-to-point, no ARP).
        const short sWanted = static_cast<short>((sFlags & ~(IFF_BROADCAST | IFF_MULTICAST)) | IFF_POINTOPOINT | IFF_NOARP);
        if (sWanted != sFlags && SetFlags(fd, szInterface, sWanted) != 0) {
          const int iErr = errno;
          LogF(IBaseLogger::Error, "Error in %s: Failed to set %s interface flags. Error=%d errno=[%d] %s", szFunction,
               szInterface, -1, iErr, strerror(iErr));
          bOk = false;
        }
        // The kernel can accept the request without taking over every flag in it, so the flags are
        // read back and compared.
        short sNow = 0;
        if (GetFlags(fd, szInterface, sNow) != 0) {
          const int iErr = errno;
          LogF(IBaseLogger::Error, "Error in %s: Failed to get %s interface flags (2). Error=%d errno=[%d] %s",
               szFunction, szInterface, -1, iErr, strerror(iErr));
          bOk = false;
        } else if (sNow == sWanted) {
          LogF(IBaseLogger::Warning, "Interface flags verified.");
        } else {
          LogF(IBaseLogger::Error, "Error in %s: Interface %s flags not set correctly: request=0x%02X result=%02X",
               szFunction, szInterface, static_cast<unsigned>(sWanted & 0xFFFF), static_cast<unsigned>(sNow & 0xFFFF));
          bOk = false;
        }
      }
    }
    // Comes after the address and mask, because the kernel refuses a gateway that it can't reach
    // through the interface.
    if (DefaultRoute(fd, SIOCADDRT, szInterface, &gateway) != 0) {
      const int iErr = errno;
      LogF(IBaseLogger::Error, "Error in %s: Failed to set gateway routing in interface %s to %s. Error=%d errno=%d [%s]",
           szFunction, szInterface, sGateway.c_str(), -1, iErr, strerror(iErr));
      bOk = false;
    }
  }

  const std::string sFolder = mu::UnitPath(std::string(kResolvFolder));
  (void)MakeFolder(sFolder, 0755);
  // Each interface has its own file, named after it; an alias uses its full name, colon included.
  if (!WriteNameserversFile((sFolder + "/" + sInterface).c_str(), config)) bOk = false;

  // The rule needs an address that the interface really has, so a failed or absent host address
  // leaves the policy routing alone. The interface's name also serves as the table's name.
  if (bHostSet) {
    const std::string sHost = mu::WideStringToNarrow(config.m_wsHostAddress);
    if (!SetSourceRoute2Script(szInterface, sHost.c_str(), szInterface, bGateway ? sGateway.c_str() : nullptr, true,
                               iPrefix))
      bOk = false;
  }
  return bOk;
}

bool ConfigureMultipleStaticNetworks(const std::string& sInterface, const std::vector<SStaticNetworkConfig>& vNetworks) {
  FUNC_STATE_ENTRY("LNI::CMSN");
  bool bOk = true;
  for (size_t i = 0; i < vNetworks.size(); ++i) {
    // Networks up to the limit have been configured by now and stay so; the false result reports
    // the ones left out.
    if (i >= kMaxStaticNetworks) {
      LogF(IBaseLogger::Warning, "Static networks of %s past the tenth are not configured (%zu given).",
           sInterface.c_str(), vNetworks.size());
      return false;
    }
    // One digit is appended, so entry 3 of "eth0" becomes "eth0:3". The two added characters count
    // towards the limit of 15, so a base name longer than 13 has its aliases refused.
    const std::string sAlias = sInterface + ":" + static_cast<char>('0' + i);
    if (!ConfigureManualParameters(sAlias.c_str(), vNetworks[i], false)) bOk = false;
  }
  return bOk;
}

bool ConfigureNetworkInterface(const std::string& sInterface, const SLocalNetworkConfig& config,
                               std::unique_ptr<CDHCP>& pDHCP) {
  // Sets up the main address and then the aliases. The aliases are tried even when the main part
  // failed, but not when the method is neither DHCP nor manual.
  FUNC_STATE_ENTRY("LNI::CNI");
  bool bOk = true;
  if (config.m_eAddressConfigMethod == NACM_DHCP) {
    // The client is created on first use and left in the caller's pointer, so a later call starts
    // the same object again.
    if (!pDHCP) pDHCP.reset(new CDHCP());
    bOk = pDHCP->Start(sInterface.c_str());
  } else if (config.m_eAddressConfigMethod == NACM_MANUAL) {
    bOk = ConfigureManualParameters(sInterface.c_str(), config.m_InterfaceConfig, false);
  } else {
    return false;
  }
  if (!ConfigureMultipleStaticNetworks(sInterface, config.m_vStaticConfigurations)) bOk = false;
  return bOk;
}

// False covers a bad name and unreadable flags as well as an interface that is down, so it does
// not prove that the interface exists.
bool IsInterfaceEnabled(const char* szInterface) {
  FUNC_STATE_ENTRY("LNI::IIE");
  if (!szInterface || !IsValidInterfaceName(szInterface)) return false;
  CIoctlSocket sock;
  if (!sock.IsOpen()) {
    const int iErr = errno;
    LogF(IBaseLogger::Error, "Error in %s: Failed to open socket to check flags for interface %s. Error=%d errno=%d [%s]",
         __PRETTY_FUNCTION__, szInterface, -1, iErr, strerror(iErr));
    return false;
  }
  short sFlags = 0;
  if (GetFlags(sock.Get(), szInterface, sFlags) != 0) {
    const int iErr = errno;
    LogF(IBaseLogger::Warning, "Failed to read flags from network interface \"%s\": (%d) %s", szInterface, iErr,
         strerror(iErr));
    return false;
  }
  return (sFlags & IFF_UP) != 0;
}

// Sets three flags from the bits of uOptions; a bit that is not given clears its flag instead of
// leaving it alone.
bool SetInterfaceFlags(const char* szInterface, unsigned int uOptions) {
  FUNC_STATE_ENTRY("LNI::SIF");
  if (!szInterface || !IsValidInterfaceName(szInterface)) return false;
  CIoctlSocket sock;
  if (!sock.IsOpen()) {
    const int iErr = errno;
    LogF(IBaseLogger::Error, "Error in %s: Failed to open socket to set %s interface flags. Error=%d errno=%d [%s]",
         __PRETTY_FUNCTION__, szInterface, -1, iErr, strerror(iErr));
    return false;
  }
  short sFlags = 0;
  if (GetFlags(sock.Get(), szInterface, sFlags) != 0) {
    const int iErr = errno;
    LogF(IBaseLogger::Error, "Error in %s: Failed get %s interface flags. Error=%d errno=[%d] %s", __PRETTY_FUNCTION__,
         szInterface, -1, iErr, strerror(iErr));
    return false;
  }
  short sWanted = sFlags;
  sWanted = static_cast<short>((uOptions & 1) ? (sWanted | IFF_BROADCAST) : (sWanted & ~IFF_BROADCAST));
  sWanted = static_cast<short>((uOptions & 2) ? (sWanted | IFF_POINTOPOINT) : (sWanted & ~IFF_POINTOPOINT));
  // The third bit works the other way round, since the kernel's flag means no ARP: setting it
  // clears IFF_NOARP. Flags 0x1003 with options 6 lose broadcast, gain point-to-point and become
  // 0x1011.
  sWanted = static_cast<short>((uOptions & 4) ? (sWanted & ~IFF_NOARP) : (sWanted | IFF_NOARP));
  if (sWanted == sFlags) return true;
  if (SetFlags(sock.Get(), szInterface, sWanted) != 0) {
    const int iErr = errno;
    LogF(IBaseLogger::Error, "Error in %s: Failed set %s interface flags. Error=%d errno=[%d] %s", __PRETTY_FUNCTION__,
         szInterface, -1, iErr, strerror(iErr));
    return false;
  }
  return true;
}

// pAddress must point to six readable bytes; the length can't be checked here.
bool SetInterfaceHWAddress(const char* szInterface, const unsigned char* pAddress) {
  FUNC_STATE_ENTRY("LNI::SIHA");
  if (!szInterface || !pAddress || !IsValidInterfaceName(szInterface)) return false;
  CIoctlSocket sock;
  if (!sock.IsOpen()) {
    const int iErr = errno;
    LogF(IBaseLogger::Error,
         "Error in %s: Failed to open socket to manually set interface %s hardware address. Error=%d errno=%d [%s]",
         __PRETTY_FUNCTION__, szInterface, -1, iErr, strerror(iErr));
    return false;
  }
  struct ifreq ifr;
  PrepareRequest(ifr, szInterface);
  // The kernel compares this type with the device's own, so the call suits Ethernet-type
  // interfaces.
  ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  memcpy(ifr.ifr_hwaddr.sa_data, pAddress, 6);
  if (ioctl(sock.Get(), SIOCSIFHWADDR, &ifr) != 0) {
    const int iErr = errno;
    LogF(IBaseLogger::Warning, "Failed to set hardware address to network interface \"%s\": (%d) %s", szInterface, iErr,
         strerror(iErr));
    return false;
  }
  return true;
}

// Brings an interface up or down by reading its flags and writing them back changed, which keeps
// the settings made by the other functions.
bool EnableNetworkInterface(const char* szInterface, bool bUp) {
  FUNC_STATE_ENTRY("LNI::ENI");
  if (!szInterface || !IsValidInterfaceName(szInterface)) return false;
  CIoctlSocket sock;
  if (!sock.IsOpen()) {
    const int iErr = errno;
    LogF(IBaseLogger::Error, "Error in %s: Failed to open socket to %s interface %s. Error=%d errno=%d [%s]",
         __PRETTY_FUNCTION__, bUp ? "enable" : "disable", szInterface, -1, iErr, strerror(iErr));
    return false;
  }
  short sFlags = 0;
  if (GetFlags(sock.Get(), szInterface, sFlags) != 0) {
    const int iErr = errno;
    LogF(IBaseLogger::Error, "Error in %s: Failed get %s interface flags. Error=%d errno=%d [%s]", __PRETTY_FUNCTION__,
         szInterface, -1, iErr, strerror(iErr));
    return false;
  }
  // An interface already in the wanted state counts as success, and no flags are written.
  if (((sFlags & IFF_UP) != 0) == bUp) {
    LogF(IBaseLogger::Warning, "Interface %s is already %s, flags=0x%04X.", szInterface, bUp ? "up" : "down",
         static_cast<unsigned>(sFlags & 0xFFFF));
    return true;
  }
  const short sWanted = static_cast<short>(bUp ? (sFlags | IFF_UP) : (sFlags & ~(IFF_UP | IFF_RUNNING)));
  if (SetFlags(sock.Get(), szInterface, sWanted) != 0) {
    const int iErr = errno;
    LogF(IBaseLogger::Error, "Error in %s: Failed set %s interface flags. Error=%d errno=%d [%s]", __PRETTY_FUNCTION__,
         szInterface, -1, iErr, strerror(iErr));
    return false;
  }
  LogF(IBaseLogger::Warning, "Interface %s %s successfully.", szInterface, bUp ? "enabled" : "disabled");
  return true;
}

}  // namespace lni
