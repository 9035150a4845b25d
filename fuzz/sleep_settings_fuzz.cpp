// Feeds arbitrary "vrx:ServerParameters" documents to the administration
// settings and checks the sleep entries they hold: what is read, written
// and read again must write the same text (the first element of an ID
// wins, unknown texts keep their fields), whatever the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "admin/ServerParamsStorage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > (1 << 20)) return 0;
  CServerParamsStorage first;
  if (!first.Load(reinterpret_cast<const char*>(pData), static_cast<int>(uSize))) return 0;
  std::string sFirst;
  if (!first.Save(sFirst)) __builtin_trap();
  CServerParamsStorage second;
  if (!second.Load(sFirst.data(), static_cast<int>(sFirst.size()))) __builtin_trap();
  if (second.GetSleepManagement().GetNumDevices() != first.GetSleepManagement().GetNumDevices()) __builtin_trap();
  std::string sSecond;
  if (!second.Save(sSecond) || sSecond != sFirst) __builtin_trap();
  return 0;
}
