// Feeds arbitrary bytes as a scan answer to the event walker: every station
// it lists is complete, its name is at most 32 characters and terminated,
// its encoding is one of the table's, and the count returned is the count
// listed.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "links/wifi/WifiAccess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > 65535) return 0;
  WIFI::CWirelessStationsVector v;
  const int iCount = WIFI::ParseScanEvents(pData, nSize, v);
  if (iCount != static_cast<int>(v.size())) __builtin_trap();
  for (const WIFI::SWirelessStationEntry& st : v) {
    if (!st.IsComplete()) __builtin_trap();
    if (memchr(st.m_szNetworkName, '\0', sizeof st.m_szNetworkName) == nullptr) __builtin_trap();
    if (st.m_eEncoding < WIFI::nesUndefined || st.m_eEncoding > WIFI::nesWPA2) __builtin_trap();
  }
  return 0;
}
