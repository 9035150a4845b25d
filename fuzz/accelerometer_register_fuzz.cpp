// Feeds arbitrary bytes as the text of an accelerometer register file: the
// value is read from at most 20 bytes, in any base the driver may write,
// and text without digits is refused.
#include <cstddef>
#include <cstdint>

#include "sensors/motion/AccelerometerControl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  int iValue = 0;
  const int iLength = nSize > 64 ? 64 : static_cast<int>(nSize);
  (void)CAccelerometerControl::ParseRegisterText(reinterpret_cast<const char*>(pData), iLength, iValue);
  return 0;
}
