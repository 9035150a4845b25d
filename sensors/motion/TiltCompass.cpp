// The integer tilt-compensated compass (see TiltCompass.h).
#include "sensors/motion/TiltCompass.h"

#include <cstdlib>

namespace compass {

namespace {

// The low 16 bits as a signed value.
int32_t Low16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v) & 0xFFFFu)); }

int64_t Magnitude(int64_t v) { return v < 0 ? -v : v; }

}  // namespace

// Builds the quotient bit by bit from 0x4000 down to 1, keeping a bit while d times the trial
// quotient, shifted down, does not exceed n. The shift drops a fraction, so the last bit can land
// one high: 1 / 2 is scaled to 8192 / 16384 and gives 16385. With n == d every bit stays, giving
// 32767.
int16_t DivideQ15(int32_t n, int32_t d) {
  if (d <= 0 || n < 0 || n > d) return 0;
  int64_t llN = n, llD = d;
  // Small operands lose the low bits of the search: scale them up together.
  while (llN < 0x4000 && llD < 0x4000) {
    llN <<= 1;
    llD <<= 1;
  }
  int64_t q = llN >= (llD >> 1) ? 0x4000 : 0;
  for (int64_t b = 0x2000; b >= 1; b >>= 1) {
    if (llN >= ((llD * (q + b) * 2) >> 16)) q += b;
  }
  return static_cast<int16_t>(q);
}

// Needs no square root: it searches for the largest r whose square times x^2 + y^2 stays within
// x^2. For (3, 4) the operands become 12288 and 16384, llH is 12800 and r ends at 19661, about
// 0.6.
int16_t TrigQ15(int32_t x, int32_t y) {
  int64_t llX = x, llY = y;
  bool bNormalise = true;
  if (llX == 0 && llY == 0) {
    llX = llY = 1;
  } else {
    if (llX == -32768) llX = -32767;
    if (llY == -32768) {
      llY = 32767;
      bNormalise = false;
    }
  }
  const bool bNegative = llX < 0;
  llX = Magnitude(llX);
  llY = Magnitude(llY);
  if (bNormalise) {
    while (llX < 0x4000 && llY < 0x4000) {
      llX <<= 1;
      llY <<= 1;
    }
  }
  const int64_t llXX = llX * llX;
  const int64_t llH = (llX * llX + llY * llY) >> 15;
  int64_t r = llXX >= llH * 0x2000 ? 0x4000 : 0;
  for (int64_t b = 0x2000; b >= 1; b >>= 1) {
    if (llH * (((r + b) * (r + b)) >> 15) <= llXX) r += b;
  }
  return static_cast<int16_t>(bNegative ? -r : r);
}

int16_t AtanHundredths(int32_t y, int32_t x) {
  if (x == 0 && y == 0) return 0;
  if (x == 0) return 9000;
  // Dividing the smaller operand by the larger keeps the ratio in the range DivideQ15 accepts; for
  // y > x the complement to 9000 is taken below.
  const int64_t r = y <= x ? DivideQ15(y, x) : DivideQ15(x, y);
  const int64_t r5 = r >> 5;
  const int64_t r5Cubed = r5 * r5 * r5;
  // With t = r / 32768 this is 5701 t - 1645 t^3 + 446 t^5. For y == x, r is 32767 and the result
  // 4504.
  int64_t a = (5701 * r + (r5Cubed >> 15) * -1645 + (((r5Cubed >> 20) * (r5 * r5)) >> 15) * 446) >> 15;
  if (y > x) a = 9000 - a;
  if (a < 0) a = 0;
  if (a > 9000) a = 9000;
  return static_cast<int16_t>(a);
}

int16_t Atan2Hundredths(int32_t y, int32_t x) {
  if (x == -32768) x = -32767;
  if (y == -32768) {
    if (x <= 0) return static_cast<int16_t>(AtanHundredths(32767, -x) - 18000);
    return static_cast<int16_t>(-AtanHundredths(32767, x));
  }
  if (x >= 0 && y >= 0) return AtanHundredths(y, x);
  // The order of the tests settles the axes: y == 0 with a negative x ends here as 18000, while x
  // == 0 with a negative y reaches the next branch as 9000 - 18000 = -9000.
  if (x <= 0 && y >= 0) return static_cast<int16_t>(18000 - AtanHundredths(y, -x));
  if (x <= 0 && y <= 0) return static_cast<int16_t>(AtanHundredths(-y, -x) - 18000);
  return static_cast<int16_t>(-AtanHundredths(-y, x));
}

SCompassAngles CompassStep(int16_t iAx, int16_t iAy, int16_t iAz, int16_t iMx, int16_t iMy, int16_t iMz) {
  SCompassAngles out;
  const int64_t gx = -static_cast<int64_t>(iAx), gy = iAy, gz = iAz;
  const int64_t bx = iMy, by = iMx, bz = iMz;

  out.iPhi = Atan2Hundredths(static_cast<int32_t>(gy), static_cast<int32_t>(gz));
  const int64_t sPhi = TrigQ15(static_cast<int32_t>(gy), static_cast<int32_t>(gz));
  const int64_t cPhi = TrigQ15(static_cast<int32_t>(gz), static_cast<int32_t>(gy));
  const int32_t bzRolled = Low16((by * sPhi + bz * cPhi) >> 15);
  const int32_t gzRolled = Low16((gy * sPhi + gz * cPhi) >> 15);

  int32_t iTheta = Atan2Hundredths(static_cast<int32_t>(-gx), gzRolled);
  // Folds the pitch into a quarter turn either way, so 12000 becomes 6000. The absolute value in
  // cTheta matches this fold.
  if (iTheta > 9000) iTheta = 18000 - iTheta;
  if (iTheta < -9000) iTheta = -18000 - iTheta;
  out.iTheta = iTheta;

  const int64_t sTheta = -static_cast<int64_t>(TrigQ15(static_cast<int32_t>(gx), gzRolled));
  const int64_t cTheta = std::abs(static_cast<int32_t>(TrigQ15(gzRolled, static_cast<int32_t>(gx))));
  const int32_t bxPitched = Low16((bx * cTheta + bzRolled * sTheta) >> 15);

  out.iPsi = Atan2Hundredths(Low16(-((by * cPhi - bz * sPhi) >> 15)), bxPitched);
  out.iGx = static_cast<int32_t>(gx);
  return out;
}

}  // namespace compass
