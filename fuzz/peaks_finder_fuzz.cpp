// The peak finder on fuzzed windows: the first bytes choose the distance
// and prominence; the rest are samples (NaN, infinities and plateaus come
// from a few byte codes). The peaks are ascending, in bounds, never the
// first or last sample unless infinite, and no two closer than the
// distance.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "sensors/ecg/PeaksFinder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 2) return 0;
  const double dDistance = static_cast<double>(pData[0]) * 2 - 20;
  const double dProminence = static_cast<double>(pData[1]) * 200 - 1000;
  pData += 2;
  uSize -= 2;
  static double adWindow[ecg::kPeaksWindow];
  double dHeld = 0;
  for (int i = 0; i < ecg::kPeaksWindow; ++i) {
    const size_t uAt = static_cast<size_t>(i) * 2;
    if (uAt + 1 >= uSize) {
      adWindow[i] = dHeld;  // a plateau to the end
      continue;
    }
    const uint8_t bCode = pData[uAt];
    const uint8_t bValue = pData[uAt + 1];
    switch (bCode) {
      case 0xFF: dHeld = std::numeric_limits<double>::quiet_NaN(); break;
      case 0xFE: dHeld = std::numeric_limits<double>::infinity(); break;
      case 0xFD: dHeld = -std::numeric_limits<double>::infinity(); break;
      case 0xFC: break;  // the same value again
      default: dHeld = (static_cast<int>(bCode) - 128) * 1000.0 + bValue; break;
    }
    adWindow[i] = dHeld;
  }
  static double adHeights[ecg::kPeaksWindow], adPositions[ecg::kPeaksWindow];
  int aiSize[2] = {-1, -1};
  ecg::PeaksFinder(adWindow, dDistance, dProminence, adHeights, aiSize, adPositions, aiSize);
  const int n = aiSize[1];
  if (aiSize[0] != 1 || n < 0 || n > ecg::kPeaksWindow) std::abort();
  for (int i = 0; i < n; ++i) {
    const double p = adPositions[i];
    if (p < 1 || p > ecg::kPeaksWindow || p != std::floor(p)) std::abort();
    const double dSample = adWindow[static_cast<int>(p) - 1];
    const bool bInfinite = dSample == std::numeric_limits<double>::infinity();
    if (!bInfinite && (p == 1 || p == ecg::kPeaksWindow)) std::abort();
    if (std::memcmp(&adHeights[i], &dSample, sizeof(double)) != 0) std::abort();
    if (i > 0 && p <= adPositions[i - 1]) std::abort();
    if (i > 0 && dDistance > 0 && p - adPositions[i - 1] <= dDistance) std::abort();
  }
  return 0;
}
