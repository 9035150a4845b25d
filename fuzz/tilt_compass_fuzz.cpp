// The compass step on any sextuple of 16-bit samples and its routines on any
// 16-bit operands (UBSan watches the arithmetic): every angle stays in its
// range, the pitch within a quarter turn, and the Q15 ratios within +-32767.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sensors/motion/TiltCompass.h"

namespace {

int16_t Take16(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 12) return 0;
  int16_t v[6];
  for (int i = 0; i < 6; ++i) v[i] = Take16(pData + 2 * i);
  const compass::SCompassAngles a = compass::CompassStep(v[0], v[1], v[2], v[3], v[4], v[5]);
  if (a.iPhi < -18000 || a.iPhi > 18000) __builtin_trap();
  if (a.iTheta < -9000 || a.iTheta > 9000) __builtin_trap();
  if (a.iPsi < -18000 || a.iPsi > 18000) __builtin_trap();
  if (a.iGx != -static_cast<int32_t>(v[0])) __builtin_trap();
  const int32_t x = v[0], y = v[1];
  const int iTrig = compass::TrigQ15(x, y);
  if (iTrig < -32767 || iTrig > 32767) __builtin_trap();
  const int iAtan2 = compass::Atan2Hundredths(y, x);
  if (iAtan2 < -18000 || iAtan2 > 18000) __builtin_trap();
  const int32_t ax = x < 0 ? -x : x, ay = y < 0 ? -y : y;
  const int iAtan = compass::AtanHundredths(ay, ax);
  if (iAtan < 0 || iAtan > 9000) __builtin_trap();
  const int iDivide = compass::DivideQ15(ax < ay ? ax : ay, ax < ay ? ay : ax);
  if (iDivide < 0 || iDivide > 32767) __builtin_trap();
  return 0;
}
