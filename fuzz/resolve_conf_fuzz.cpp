// Reads arbitrary bytes as a resolver file: every entry must be a run of
// digits and dots taken from the text, and there can be no more entries
// than "nameserver" tokens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/SocketConnectionsProvider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > 1 << 20) return 0;
  const char* pText = reinterpret_cast<const char*>(pData);
  const int iLength = static_cast<int>(uSize);
  CStringsVector vServers;
  int iAppended = CSocketConnectionsProvider::ParseResolveConf(pText, iLength, vServers);
  if (iAppended != static_cast<int>(vServers.size())) abort();
  std::string sText(pText, uSize);
  size_t uTokens = 0;
  for (size_t uAt = sText.find("nameserver"); uAt != std::string::npos;
       uAt = sText.find("nameserver", uAt + 1))
    ++uTokens;
  if (vServers.size() > uTokens) abort();
  for (const std::string& sServer : vServers) {
    for (char c : sServer)
      if (!((c >= '0' && c <= '9') || c == '.')) abort();
    if (!sServer.empty() && sText.find(sServer) == std::string::npos) abort();
  }
  return 0;
}
