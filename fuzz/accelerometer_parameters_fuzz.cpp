// Feeds arbitrary bytes as AccelerometerParameters.xml: any document gives
// an axis and threshold or a refusal, and only what the page could set is
// armable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sensors/motion/AccelerometerControl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > 1 << 16) return 0;
  SAccelerometerUserParameters params;
  if (params.LoadFromText(reinterpret_cast<const char*>(pData), static_cast<int>(nSize)) && params.IsArmable() &&
      (params.m_iAxis < 0 || params.m_iAxis > 2 || params.m_iThreshold < 1 || params.m_iThreshold > 128))
    abort();
  return 0;
}
