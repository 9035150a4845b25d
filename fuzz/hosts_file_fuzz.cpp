// Reads arbitrary bytes as a hosts file and looks up a few names: an address
// found must be text of the file that inet_addr takes, standing before the
// name asked.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/HostAddressResolution.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > 1 << 20) return 0;
  const char* pText = reinterpret_cast<const char*>(pData);
  const std::string sText(pText, uSize);
  for (const char* szName : {"localhost", "camera", "beta", "a"}) {
    std::string sAddress;
    if (!CHostAddressResolution::FindHostInHostsText(pText, uSize, szName, sAddress)) continue;
    if (sAddress.empty() || inet_addr(sAddress.c_str()) == INADDR_NONE) abort();
    size_t uAt = sText.find(sAddress);
    if (uAt == std::string::npos) abort();
    if (sText.find(szName, uAt + sAddress.size()) == std::string::npos) abort();
  }
  return 0;
}
