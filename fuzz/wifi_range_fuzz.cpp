// Feeds arbitrary bytes as the driver's range answer to the transmit-power
// reader: at most IW_MAX_TXPOWER levels, the target is the largest of them
// (0 without any) and the unit is one of the three texts.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "links/wifi/WifiAccess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > 4096) return 0;
  const WIFI::SRangeTxPower power = WIFI::ParseRangeTxPower(pData, nSize);
  if (power.vLevels.size() > 8) __builtin_trap();
  int iMax = 0;
  for (size_t i = 0; i < power.vLevels.size(); ++i)
    if (i == 0 || power.vLevels[i] > iMax) iMax = power.vLevels[i];
  if (power.iTarget != iMax) __builtin_trap();
  if (strcmp(power.szUnit, "dBm") && strcmp(power.szUnit, "mW") && strcmp(power.szUnit, "[unknown]")) __builtin_trap();
  return 0;
}
