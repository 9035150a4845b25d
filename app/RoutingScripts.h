// The shell scripts of the board's routing: source routing per interface,
// NAT with port forwarding, and the safe writing of a script file. Free
// functions over what they are given; the capture device runs them on the
// thread that reports an address change.
//
// Nothing configured reaches a script unchecked: interface names and
// addresses are checked before a command is written, and a forwarding rule
// whose destination is not a numeric IPv4 address (optionally ":" and a port)
// is left out.
#pragma once

#include <string>
#include <vector>

#include "records/ConnectionParameters.h"

namespace board {

// Letters, digits and ". _ : -", 1 to 15 characters (the kernel's limit).
bool IsValidInterfaceName(const std::string& sName);
// A numeric IPv4 or IPv6 address.
bool IsValidAddress(const std::string& sAddress);
// A numeric IPv4 address, optionally followed by ":" and a port 1..65535.
bool IsForwardingDestination(const std::string& sDestination);

// The text as one shell word: unchanged when it holds only characters the
// shell takes literally, else in single quotes.
std::string ShellWord(const std::string& sText);

// Appends the command echoed (quoted, so the echo runs nothing), the command
// itself and its exit code printed; the characters appended.
int AddExtCommand(const std::string& sCommand, std::string& sScript);

// Appends the route into the table named after the interface and the rule
// that sends the address's traffic there, both echo-wrapped; the characters
// appended. The caller has checked both texts.
int AddRoutingRules(std::string& sScript, const std::string& sInterface, const std::string& sAddress);

// The script that removes them again (bare commands).
std::string DelRoutingRulesScript(const std::string& sInterface, const std::string& sAddress);

// Appends the NAT block for the outgoing interface (checked by the caller):
// flush, the forwarding rules' DNAT lines (a rule for any protocol gets one
// for TCP and one for UDP, since iptables matches a port only with one of
// them), masquerading, the FORWARD accepts and forwarding switched on; the
// characters appended. Rules that
// cannot be written go to vSkipped (their index) and are left out of both
// passes. The forwarding switch is the one under the unit root.
int StartNetworkAddressTranslation(const std::string& sOutgoingInterface,
                                   const std::vector<SIPForwardingRule>& vRules, std::string& sScript,
                                   std::vector<size_t>* pvSkipped = nullptr);

// Writes a new script file: it is created anew beside the path (exclusive,
// no link followed, 0700) and renamed over whatever is there (a file or a
// link), so nothing is written through an existing file or link and no
// reader sees it half-written. False with the reason in sWhy.
bool WriteScriptFile(const std::string& sPath, const std::string& sText, std::string& sWhy);

}  // namespace board
