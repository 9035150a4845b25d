// Feeds arbitrary settings to the router script's NAT block as the
// parameters file may hold them: the first line is the outgoing interface,
// every further line a forwarding rule "<protocol> <port> <destination>".
// Whatever they hold, every command line of the script is made of the
// characters of names, numbers and addresses only (plus the one redirection
// of the forwarding switch), every echo shows one quoted command, every
// destination written passed the check, and a rule that did not pass is
// written nowhere.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/RoutingScripts.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"

namespace {

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> v;
  size_t uStart = 0;
  while (uStart <= s.size()) {
    const size_t uEnd = s.find('\n', uStart);
    if (uEnd == std::string::npos) {
      if (uStart < s.size()) v.push_back(s.substr(uStart));
      break;
    }
    v.push_back(s.substr(uStart, uEnd - uStart));
    uStart = uEnd + 1;
  }
  return v;
}

bool IsCommandCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr(" ./_:-", c) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > 1 << 14) return 0;
  static const bool s_bRoot = (mu::SetUnitRoot("/"), true);
  (void)s_bRoot;
  const std::vector<std::string> vInput = Lines(std::string(reinterpret_cast<const char*>(pData), nSize));
  if (vInput.empty() || !board::IsValidInterfaceName(vInput[0])) return 0;
  std::vector<SIPForwardingRule> vRules;
  for (size_t i = 1; i < vInput.size() && vRules.size() < 64; ++i) {
    const std::string& sLine = vInput[i];
    SIPForwardingRule rule;
    rule.m_eProtocol = static_cast<ETransportLayerProtocol>(sLine.empty() ? 0 : (sLine[0] - '0'));
    rule.m_iPortNumber = sLine.size() > 1 ? static_cast<unsigned char>(sLine[1]) * 256 : 0;
    const std::string sDestination = sLine.size() > 2 ? sLine.substr(2) : std::string();
    mu::ConvertString(sDestination.data(), static_cast<int>(sDestination.size()), rule.m_wsAddress);
    vRules.push_back(rule);
  }
  std::string sScript;
  std::vector<size_t> vSkipped;
  const int iWritten = board::StartNetworkAddressTranslation(vInput[0], vRules, sScript, &vSkipped);
  if (iWritten != static_cast<int>(sScript.size())) __builtin_trap();

  std::vector<std::string> vWrittenDestinations;
  for (const std::string& sLine : Lines(sScript)) {
    if (sLine.rfind("echo '", 0) == 0) {
      // One quoted command: no quote inside to end it early.
      if (sLine.size() < 7 || sLine.back() != '\'' || sLine.find('\'', 6) != sLine.size() - 1) __builtin_trap();
      continue;
    }
    if (sLine == "RETCODE=$?" || sLine == "echo \"Result = $RETCODE\"") continue;
    const bool bSwitch = sLine == "echo 0 > /proc/sys/net/ipv4/ip_forward" ||
                         sLine == "echo 1 > /proc/sys/net/ipv4/ip_forward";
    if (bSwitch) continue;
    for (char c : sLine)
      if (!IsCommandCharacter(c)) __builtin_trap();
    const size_t uTo = sLine.find("--to-destination ");
    if (uTo != std::string::npos && !board::IsForwardingDestination(sLine.substr(uTo + 17))) __builtin_trap();
    if (uTo != std::string::npos) vWrittenDestinations.push_back(sLine.substr(uTo + 17));
  }
  // A rule left out for its destination has it written nowhere.
  for (size_t uIndex : vSkipped) {
    const std::string sDestination = mu::WideStringToNarrow(vRules[uIndex].m_wsAddress);
    if (board::IsForwardingDestination(sDestination)) continue;  // left out for its protocol
    // Commands only: an echoed copy of a command ends in its closing quote,
    // which a left-out destination may end in too.
    for (const std::string& sWritten : vWrittenDestinations)
      if (sWritten == sDestination) __builtin_trap();
  }
  return 0;
}
