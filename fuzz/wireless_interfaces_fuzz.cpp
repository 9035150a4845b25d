// Feeds arbitrary text as /proc/net/wireless to the interface-list parser:
// every name is a piece of the text's first 4096 bytes, holds no line feed
// or ':', and there are never more names than full lines past the two
// headers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/NetworkLinks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > 1 << 14) return 0;
  const char* pText = reinterpret_cast<const char*>(pData);
  const std::vector<std::string> vNames = ParseWirelessInterfaces(pText, nSize);
  const size_t nLooked = nSize < 4096 ? nSize : 4096;
  const std::string sLooked(pText, nLooked);
  size_t nLines = 0;
  for (size_t i = 0; i < nLooked; ++i) nLines += pText[i] == '\n';
  if (!vNames.empty() && vNames.size() + 2 > nLines) __builtin_trap();
  for (const std::string& s : vNames) {
    if (s.find('\n') != std::string::npos || s.find(':') != std::string::npos) __builtin_trap();
    if (sLooked.find(s + ":") == std::string::npos) __builtin_trap();
  }
  return 0;
}
