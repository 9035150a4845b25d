// The local network's system files, written from the parameters before a
// changed parameters document is saved: the ifupdown interfaces file, the
// dnsmasq configuration, the script that starts the DHCP server and the
// script that loads the contiguous-memory module with the codecs' pools.
// All four live in /etc/velmarix/data/VRX/ under the unit root.
//
// Every address goes in only as a dotted IPv4 address and the MAC address
// only as hexadecimal digits: a parameter holding a line break would
// otherwise add lines that ifupdown runs as root or dnsmasq reads as
// options. An address that is not one counts as empty.
//
// Threads: any; one process-wide lock makes each writer's file whole when
// two channels save at the same moment.
#pragma once

#include <string>

#include "records/ConnectionParameters.h"

class CMemoryRequirementsMap;

namespace binctl {

// The address when it is a dotted IPv4 address, else the empty text.
std::string DottedIPv4(const std::wstring& wsAddress);

// The texts, narrow, LF line ends.
void SetStaticNetworkParameters(std::string& sOut, const std::string& sName, const SStaticNetworkConfig& config);
void AddNetworkInterface(std::string& sOut, const std::string& sName, const SLocalNetworkConfig& network,
                         const std::wstring& wsHardwareID);
std::string InterfacesText(const SLocalNetworkConfig& network, const std::wstring& wsHardwareID);
void CreateDHCPServerConfigurationFile(std::string& sOut, const SLocalNetworkConfig& network);
void CreatDHCPServerStartScriptFile(std::string& sOut, const SLocalNetworkConfig& network);
// At most 4,096 bytes.
std::string LoadCMEMText(int iHardwareVersion, const CMemoryRequirementsMap& memory);

// The four files, each unlinked and written anew (never through a planted
// link). False, logged, when a file cannot be written or made executable.
[[nodiscard]] bool SetLANParameters(const SLocalNetworkConfig& network, const std::wstring& wsHardwareID);
[[nodiscard]] bool SetDHCPServerParameters(const SLocalNetworkConfig& network);
bool CreateLoadCMEMScriptFile(int iHardwareVersion, const CMemoryRequirementsMap& memory);
// chmod 0744; false, logged, when it fails.
bool MakeExecutable(const char* szPath);

}  // namespace binctl
