// Writes the local network's texts from fuzzed parameters (every address,
// the method, the aliases and the hardware id from the input) and checks
// that every line of the interfaces file, the dnsmasq configuration and the
// start script begins with one of the writers' own fixed prefixes, so that
// no parameter adds a line of its own.
//
// Input: fields separated by 0 bytes: the method byte and DHCP flag, the
// hardware id, then addresses, seven per configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/binctl/LocalNetworkFiles.h"

namespace {

bool StartsWithAny(const std::string& sLine, const std::vector<std::string>& vPrefixes) {
  for (const std::string& s : vPrefixes)
    if (sLine.compare(0, s.size(), s) == 0) return true;
  return false;
}

void CheckLines(const std::string& sText, const std::vector<std::string>& vPrefixes) {
  size_t n = 0;
  while (n < sText.size()) {
    const size_t nEnd = sText.find('\n', n);
    if (nEnd == std::string::npos) abort();  // every line ends
    const std::string sLine = sText.substr(n, nEnd - n);
    if (!sLine.empty() && !StartsWithAny(sLine, vPrefixes)) abort();
    n = nEnd + 1;
  }
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  std::vector<std::string> vFields(1);
  for (size_t i = 0; i < uSize; ++i) {
    if (pData[i] == 0) {
      vFields.emplace_back();
    } else {
      vFields.back() += static_cast<char>(pData[i]);
    }
  }
  SLocalNetworkConfig network;
  const unsigned char c = vFields[0].empty() ? 0 : static_cast<unsigned char>(vFields[0][0]);
  network.m_eAddressConfigMethod = static_cast<ENetworkAddressConfigMethod>(c % 3);
  network.m_bEnableDHCPServer = c & 4;
  const std::wstring wsHardwareID = vFields.size() > 1 ? Wide(vFields[1]) : std::wstring();
  std::vector<SStaticNetworkConfig> vConfigs;
  for (size_t i = 2; i < vFields.size(); i += 7) {
    SStaticNetworkConfig config;
    std::wstring* apFields[] = {&config.m_wsHostAddress,     &config.m_wsSubnetMask,      &config.m_wsGatewayAddress,
                                &config.m_wsBroadcastAddress, &config.m_wsSubnetAddress,   &config.m_wsNameserverAddress,
                                &config.m_wsNameserverAddress2};
    for (size_t k = 0; k < 7 && i + k < vFields.size(); ++k) *apFields[k] = Wide(vFields[i + k]);
    vConfigs.push_back(config);
  }
  if (!vConfigs.empty()) {
    network.m_InterfaceConfig = vConfigs[0];
    network.m_vStaticConfigurations.assign(vConfigs.begin() + 1, vConfigs.end());
  }
  CheckLines(binctl::InterfacesText(network, wsHardwareID),
             {"# This network interfaces file", "# The loopback network interface", "auto lo", "iface lo inet loopback",
              "auto eth0", "iface eth0", "\tudhcpc_opts -t 5 -T 5 -b -i eth0", "\thwaddress ether ", "\taddress ",
              "\tnetmask ", "\tgateway ", "\tbroadcast ", "\tnetwork ", "\tdns-nameservers "});
  std::string sConf;
  binctl::CreateDHCPServerConfigurationFile(sConf, network);
  CheckLines(sConf, {"#", "dhcp-range=", "interface=eth0", "except-interface=ppp0", "no-dhcp-interface=ppp0",
                     "log-queries", "resolv-file=/etc/ppp/resolv.conf", "log-dhcp", "expand-hosts"});
  std::string sScript;
  binctl::CreatDHCPServerStartScriptFile(sScript, network);
  CheckLines(sScript, {"#!/bin/sh", "#startnat.sh", "export XTABLES_LIBDIR=/lib", "/etc/init.d/dnsmasq start", "exit 0"});
  return 0;
}
