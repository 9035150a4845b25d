/*
 * Builds the text of shell scripts for per-interface source routing and for NAT with port
 * forwarding, and puts a finished script on disk. The building functions append to the caller's
 * string, so commands run in the order of the calls; the removal script is returned whole instead.
 * Interface names and addresses go into commands unquoted, so the caller must pass them through
 * the validators first, whereas forwarding destinations are checked while the NAT block is built.
 * The functions share no state, and none of them runs a script.
 */
#include "app/RoutingScripts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/TextConversion.h"
#include "core/UnitPaths.h"

namespace board {

namespace {

// Linux's IFNAMSIZ is 16 and counts the terminating null, which leaves 15.
constexpr size_t kMaxInterfaceName = 15;

// A character missing from this list only causes quoting; adding one that the shell interprets
// would let it through bare.
bool IsPlainShellCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("/._:,=+-", c) != nullptr;
}

// In single quotes, a quote inside as '\''.
std::string SingleQuoted(const std::string& sText) {
  // The shell knows no escape inside single quotes, so the quoting is closed, an escaped quote
  // added and the quoting opened again: it's becomes 'it'\''s'.
  std::string sQuoted = "'";
  for (char c : sText) {
    if (c == '\'')
      sQuoted += "'\\''";
    else
      sQuoted += c;
  }
  return sQuoted + "'";
}

// Stricter than strtol, which would also take " 80", "+80" or "80x".
bool IsDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Null for a value outside the three; the NAT builder skips such a rule.
const char* ProtocolName(ETransportLayerProtocol eProtocol) {
  switch (eProtocol) {
    case TLP_ANY:
      return "all";
    case TLP_TCP:
      return "tcp";
    case TLP_UDP:
      return "udp";
  }
  return nullptr;
}

// The path comes from UnitPath, so it is made one shell word in case it holds a space or the like.
std::string ForwardingSwitchCommand(char chValue) {
  return std::string("echo ") + chValue + " > " + ShellWord(mu::UnitPath(std::string("/proc/sys/net/ipv4/ip_forward")));
}

}  // namespace

bool IsValidInterfaceName(const std::string& sName) {
  if (sName.empty() || sName.size() > kMaxInterfaceName) return false;
  for (char c : sName) {
    const bool bAllowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '_' || c == ':' || c == '-';
    if (!bAllowed) return false;
  }
  return true;
}

bool IsValidAddress(const std::string& sAddress) {
  // c_str() ends at a null byte, so inet_pton would approve only the part before it while the
  // whole string went into the script.
  if (sAddress.empty() || sAddress.find('\0') != std::string::npos) return false;
  unsigned char aBytes[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, sAddress.c_str(), aBytes) == 1 || inet_pton(AF_INET6, sAddress.c_str(), aBytes) == 1;
}

bool IsForwardingDestination(const std::string& sDestination) {
  if (sDestination.find('\0') != std::string::npos) return false;
  const size_t uColon = sDestination.find(':');
  const std::string sHost = sDestination.substr(0, uColon);
  struct in_addr address;
  if (sHost.empty() || inet_pton(AF_INET, sHost.c_str(), &address) != 1) return false;
  if (uColon == std::string::npos) return true;
  const std::string sPort = sDestination.substr(uColon + 1);
  if (!IsDigits(sPort) || sPort.size() > 5) return false;
  const long lPort = std::strtol(sPort.c_str(), nullptr, 10);
  return lPort >= 1 && lPort <= 65535;
}

std::string ShellWord(const std::string& sText) {
  // Empty text counts as not plain and becomes '', since otherwise the word would vanish from the
  // command line.
  bool bPlain = !sText.empty();
  for (char c : sText)
    if (!IsPlainShellCharacter(c)) bPlain = false;
  return bPlain ? sText : SingleQuoted(sText);
}

int AddExtCommand(const std::string& sCommand, std::string& sScript) {
  // RETCODE=$? must directly follow the command, because the next echo would replace the exit
  // code. The command is appended as it stands, so its parts must already be quoted.
  const size_t uBefore = sScript.size();
  // Quoted: a command with a redirection must show, not run, in its echo.
  sScript += "echo " + SingleQuoted(sCommand) + "\n" + sCommand + "\nRETCODE=$?\necho \"Result = $RETCODE\"\n";
  return static_cast<int>(sScript.size() - uBefore);
}

int AddRoutingRules(std::string& sScript, const std::string& sInterface, const std::string& sAddress) {
  // "default": iproute2 refuses a route with no destination, which left the
  // interface's table empty.
  int iWritten =
      AddExtCommand("ip route add default table " + sInterface + " scope global dev " + sInterface, sScript);
  // Added after the route, so traffic sent to the table already finds one there.
  iWritten += AddExtCommand("ip rule add from " + sAddress + " table " + sInterface, sScript);
  return iWritten;
}

std::string DelRoutingRulesScript(const std::string& sInterface, const std::string& sAddress) {
  // Reverse order of adding: the rule goes first, so no traffic is sent to a table being emptied.
  // The flush clears the whole table, not just the one route.
  return "#!/bin/sh\nip rule del from " + sAddress + " table " + sInterface + "\nip route flush table " +
         sInterface + "\n";
}

int StartNetworkAddressTranslation(const std::string& sOutgoingInterface,
                                   const std::vector<SIPForwardingRule>& vRules, std::string& sScript,
                                   std::vector<size_t>* pvSkipped) {
  const size_t uBefore = sScript.size();
  // Forwarding stays off while the tables are rebuilt; the last command turns it on again.
  AddExtCommand(ForwardingSwitchCommand('0'), sScript);
  // Flushed before the chains are deleted, since iptables refuses to delete a chain that still
  // holds rules. Without --table the command works on the filter table, so both tables are cleared
  // of rules set elsewhere too.
  AddExtCommand("iptables --flush", sScript);
  AddExtCommand("iptables --table nat --flush", sScript);
  AddExtCommand("iptables --delete-chain", sScript);
  AddExtCommand("iptables --table nat --delete-chain", sScript);

  // The rules that can be written, with their destination text.
  std::vector<std::pair<const SIPForwardingRule*, std::string>> vUsable;
  for (size_t i = 0; i < vRules.size(); ++i) {
    const SIPForwardingRule& rule = vRules[i];
    const std::string sDestination = mu::WideStringToNarrow(rule.m_wsAddress);
    if (!ProtocolName(rule.m_eProtocol) || !IsForwardingDestination(sDestination)) {
      if (pvSkipped) pvSkipped->push_back(i);
      continue;
    }
    // Points into vRules, which the caller keeps alive and this function never changes.
    vUsable.emplace_back(&rule, sDestination);
  }
  for (const auto& usable : vUsable) {
    // iptables takes --dport only with tcp or udp: "Any" forwards both.
    const ETransportLayerProtocol eProtocol = usable.first->m_eProtocol;
    for (ETransportLayerProtocol eEach : {TLP_TCP, TLP_UDP}) {
      // A TCP rule passes once, an "Any" rule twice: port 8080 for any protocol gives a tcp line
      // and a udp line, both with --dport 8080.
      if (eProtocol != TLP_ANY && eProtocol != eEach) continue;
      AddExtCommand(std::string("iptables -v -t nat -A PREROUTING -p ") + ProtocolName(eEach) + " -i " +
                        sOutgoingInterface + " --dport " + std::to_string(usable.first->m_iPortNumber) +
                        " -j DNAT --to-destination " + usable.second,
                    sScript);
    }
  }
  // Gives forwarded traffic the outgoing interface's address as its source, so replies come back
  // to the board.
  AddExtCommand("iptables -v --table nat --append POSTROUTING --out-interface " + sOutgoingInterface +
                    " -j MASQUERADE",
                sScript);
  AddExtCommand("iptables -v --append FORWARD --in-interface eth0 -j ACCEPT", sScript);
  for (const auto& usable : vUsable) {
    const std::string sPort = std::to_string(usable.first->m_iPortNumber);
    const ETransportLayerProtocol eProtocol = usable.first->m_eProtocol;
    if (eProtocol == TLP_TCP || eProtocol == TLP_ANY)
      AddExtCommand("iptables -v -A FORWARD -p tcp -i " + sOutgoingInterface + " --dport " + sPort +
                        " -m state --state NEW -j ACCEPT",
                    sScript);
    if (eProtocol == TLP_UDP || eProtocol == TLP_ANY)
      AddExtCommand("iptables -v -A FORWARD -i " + sOutgoingInterface + " -p udp -m udp --dport " + sPort +
                        " -j ACCEPT",
                    sScript);
  }
  // Last, so forwarding starts only after the commands that set up the rules have run.
  AddExtCommand(ForwardingSwitchCommand('1'), sScript);
  return static_cast<int>(sScript.size() - uBefore);
}

bool WriteScriptFile(const std::string& sPath, const std::string& sText, std::string& sWhy) {
  // The script is written beside its place and renamed over it, so nobody
  // (a reader, a second run) sees it half-written. unlink removes a planted
  // link itself, never its target; O_EXCL then refuses anything that
  // appeared in between; rename replaces a link at the path, never follows it.
  const std::string sNew = sPath + ".new";
  // ENOENT is the usual case, with no leftover from an earlier run.
  if (unlink(sNew.c_str()) != 0 && errno != ENOENT) {
    sWhy = std::string("cannot remove the old file: ") + std::strerror(errno);
    return false;
  }
  const int fd = open(sNew.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    sWhy = std::string("cannot create it: ") + std::strerror(errno);
    return false;
  }
  // The mode given to open is reduced by the umask; with 0177 it would be 0600 and the script not
  // executable.
  bool bOk = fchmod(fd, 0700) == 0;
  size_t uDone = 0;
  while (bOk && uDone < sText.size()) {
    // write may take fewer bytes than asked, so each turn goes on from uDone; a signal only
    // repeats the turn. Empty text skips the loop and gives an empty file.
    const ssize_t n = write(fd, sText.data() + uDone, sText.size() - uDone);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      bOk = false;
      break;
    }
    uDone += static_cast<size_t>(n);
  }
  // Read before close, which may overwrite errno.
  if (!bOk) sWhy = std::string("cannot write it: ") + std::strerror(errno);
  // The descriptor is closed in either case, but a close error is reported only when nothing
  // failed before, so the first reason stays.
  if (close(fd) != 0 && bOk) {
    sWhy = std::string("cannot close it: ") + std::strerror(errno);
    bOk = false;
  }
  // Only a completely written and closed file gets here. Both names lie in the same folder, so the
  // rename is a single step.
  if (bOk && rename(sNew.c_str(), sPath.c_str()) != 0) {
    sWhy = std::string("cannot put it in place: ") + std::strerror(errno);
    bOk = false;
  }
  // No half-written script is left to run.
  if (!bOk) (void)unlink(sNew.c_str());
  return bOk;
}

}  // namespace board
