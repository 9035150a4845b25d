// The magnetometer's sphere fit on fuzzed samples (up to the 100 a
// calibration collects, any int coordinates): a fit either has a centre or
// leaves the outputs untouched, and only a finite centre inside the int
// range becomes offsets.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "sensors/motion/SphereFit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  const size_t nSamples = nSize / 12 > 100 ? 100 : nSize / 12;
  std::vector<magnetometer::SFieldSample> v(nSamples);
  for (size_t i = 0; i < nSamples; ++i) {
    int32_t a[3];
    memcpy(a, pData + 12 * i, sizeof a);
    v[i].iX = a[0];
    v[i].iY = a[1];
    v[i].iZ = a[2];
  }
  double x = 1.25, y = 2.25, z = 3.25;
  if (!magnetometer::FitSphereCentre(v.data(), static_cast<int>(nSamples), x, y, z)) {
    if (x != 1.25 || y != 2.25 || z != 3.25) __builtin_trap();
    return 0;
  }
  int iX = 5, iY = 6, iZ = 7;
  if (magnetometer::CentreToOffsets(x, y, z, iX, iY, iZ)) {
    if (!std::isfinite(x) || std::fabs(static_cast<double>(iX) - x) >= 1.0) __builtin_trap();
  } else if (iX != 5 || iY != 6 || iZ != 7) {
    __builtin_trap();
  }
  return 0;
}
