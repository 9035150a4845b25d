// The network configuration's texts from settings: the dnsmasq writer's
// three inputs (cut from the fuzz input at NUL bytes) give either no text or
// exactly the eleven lines of the file, each the one of its place; and
// the PPP secrets escaping, which must read back as the word it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "links/netconfig/NetworkInterfaceConfig.h"
#include "links/netconfig/NetworkLaunchers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  const std::string sInput(reinterpret_cast<const char*>(pData), uSize);
  std::string aParts[3];
  size_t uStart = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t uNul = sInput.find('\0', uStart);
    aParts[i] = sInput.substr(uStart, uNul == std::string::npos ? std::string::npos : uNul - uStart);
    if (uNul == std::string::npos) break;
    uStart = uNul + 1;
  }
  std::string sText;
  if (CTrackDNSMasq::FormatConfiguration(aParts[0], aParts[1], aParts[2], sText)) {
    size_t uLines = 0;
    for (const char c : sText) uLines += c == '\n';
    if (uLines != 11 || sText.size() >= CTrackDNSMasq::kMaxText) std::abort();
    // Each line is the one the file has at its place (a name may well hold
    // "dhcp-script", no line may start with it).
    static const char* const s_aLines[] = {"#dnsmasq.conf", "", "dhcp-range=", "", "interface=", "except-interface=",
                                           "no-dhcp-interface=", "log-queries", "resolv-file=", "log-dhcp",
                                           "expand-hosts"};
    size_t uAt = 0;
    for (const char* szStart : s_aLines) {
      const size_t uEnd = sText.find('\n', uAt);
      const std::string sLine = sText.substr(uAt, uEnd - uAt);
      if (sLine.compare(0, strlen(szStart), szStart) != 0 || (!*szStart && !sLine.empty())) std::abort();
      if (sLine.find('\r') != std::string::npos) std::abort();
      uAt = uEnd + 1;
    }
    if (!lni::IsValidIPv4Address(aParts[0]) || !lni::IsValidInterfaceName(aParts[1])) std::abort();
  } else if (!sText.empty()) {
    std::abort();
  }
  (void)lni::IsValidAddress(sInput);
  (void)lni::PrefixLength(sInput);

  std::string sEscaped = sInput;
  CPPP::EscapeSecretWord(sEscaped);
  std::string sBack;
  for (size_t i = 0; i < sEscaped.size(); ++i) {
    const char c = sEscaped[i];
    const bool bPlain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (bPlain) {
      sBack += c;
      continue;
    }
    // Every other byte comes after a backslash of its own.
    if (c != '\\' || i + 1 >= sEscaped.size()) std::abort();
    sBack += sEscaped[++i];
  }
  if (sBack != sInput) std::abort();
  return 0;
}
