// Feeds arbitrary text as a custom OpenVPN configuration to the rewriting:
// a text accepted with a local address ends with exactly that "local" line,
// holds at most the original bytes plus that line, and no accepted text
// names a plugin at the start of a line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "links/vpn/LaunchOpenVPN.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > 1 << 15) return 0;
  const std::string sCustom(reinterpret_cast<const char*>(pData), nSize);
  const std::string sLocal = "192.168.0.7";
  std::string sText, sWhy;
  if (!CLaunchOpenVPN::RewriteCustomConfig(sCustom, sLocal, sText, sWhy)) return 0;
  const std::string sTail = "\nlocal " + sLocal + "\n";
  if (sText.size() < sTail.size() || sText.compare(sText.size() - sTail.size(), sTail.size(), sTail) != 0)
    __builtin_trap();
  if (sText.size() > sCustom.size() + sTail.size()) __builtin_trap();
  if (sText.compare(0, 7, "plugin ") == 0 || sText.find("\nplugin ") != std::string::npos) __builtin_trap();
  return 0;
}
