// Namespace lni: the unit's direct configuration of Linux network
// interfaces. Addresses, masks, point-to-point destinations, default routes
// and flags are set with socket ioctls (each call opens and closes its own
// datagram socket); policy routing runs "ip" with an argument vector through
// the machine-actions seam; the per-interface name-server files live in the
// unit's /var/volatile/run/resolv.
//
// Every text that reaches the kernel or "ip" is checked first: an address
// must be numeric (inet_pton), an interface or table name must follow the
// name rule (IsValidInterfaceName). A text that fails runs nothing and is
// logged, so no setting can add words to a command or lines to a file.
//
// No state of its own: any thread may call these.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "records/ConnectionParameters.h"

class CDHCP;

namespace lni {

// The folder of the name-server files (mapped onto the unit's root).
constexpr const char* kResolvFolder = "/var/volatile/run/resolv";
// The static networks one interface takes (aliases ":0" to ":9").
constexpr size_t kMaxStaticNetworks = 10;

// Letters, digits and ". _ : -", 1 to 15 characters (the kernel's limit).
bool IsValidInterfaceName(const std::string& sName);
// A numeric IPv4 address (inet_pton).
bool IsValidIPv4Address(const std::string& sAddress);
// A numeric IPv4 or IPv6 address (inet_pton).
bool IsValidAddress(const std::string& sAddress);
// The number of leading one bits of a dotted mask; 0 for an empty or
// non-numeric mask.
int PrefixLength(const std::string& sMask);

// Writes the text as a fresh file: a new file beside it (exclusive, not
// following links) gets the text and the mode and is then renamed over the
// path, so a link planted at the path is replaced, never followed, and a
// reader never sees half a file. False (nothing changed) on any failure.
bool WriteFileFresh(const std::string& sPath, const std::string& sText, unsigned int uMode);

// Makes the folder (mode, less the umask) and the missing folders above it;
// true when it exists at the end.
bool MakeFolder(const std::string& sPath, unsigned int uMode);

// Runs the program (argv[0] its path) through the machine-actions seam,
// logging the command and its status; the status (-1: not started).
int RunExtCommand(const std::vector<std::string>& vArgs);

// Sets address, mask and broadcast to 0.0.0.0 and deletes the default route
// through the interface; results are ignored.
void DeconfigureInterface(const char* szInterface);

// Policy routing with "ip": add ("route add table T to S/P dev I" when the
// prefix is positive, "route add table T default scope global via G dev I" with a
// gateway, "rule add from S table T") or remove ("route del table T",
// "rule del from S table T"). False, nothing run, when a name or an
// address fails its check.
bool SetSourceRoute2Script(const char* szInterface, const char* szSource, const char* szTable,
                           const char* szGateway, bool bAdd, int iPrefixLength);

// Writes "nameserver A" lines for the numeric ones of the two name-server
// addresses; without any, an existing file is left as it is. False when
// the file could not be written.
bool WriteNameserversFile(const char* szPath, const SStaticNetworkConfig& config);

// Address, mask, broadcast, gateway (point-to-point destination when asked)
// with the default route, the name-server file and the policy routing of
// the interface or alias. Each failed step is logged and the next one runs;
// true when every given step succeeded.
bool ConfigureManualParameters(const char* szInterface, const SStaticNetworkConfig& config, bool bPointToPoint);

// Entry i on the alias "<interface>:<i>"; entries past the tenth are refused
// (logged). True when every entry was configured.
bool ConfigureMultipleStaticNetworks(const std::string& sInterface, const std::vector<SStaticNetworkConfig>& vNetworks);

// DHCP (the client made into pDHCP when empty, then started) or manual
// configuration, then the static networks; other methods do nothing.
bool ConfigureNetworkInterface(const std::string& sInterface, const SLocalNetworkConfig& config,
                               std::unique_ptr<CDHCP>& pDHCP);

// Whether IFF_UP is set; false on any failure.
bool IsInterfaceEnabled(const char* szInterface);
// Bit 0 sets IFF_BROADCAST, bit 1 IFF_POINTOPOINT, bit 2 clears IFF_NOARP
// (each else the opposite); written only when the flags change.
bool SetInterfaceFlags(const char* szInterface, unsigned int uOptions);
// The 6-byte Ethernet address.
bool SetInterfaceHWAddress(const char* szInterface, const unsigned char* pAddress);
// Up or down; true when it already was.
bool EnableNetworkInterface(const char* szInterface, bool bUp);

}  // namespace lni
