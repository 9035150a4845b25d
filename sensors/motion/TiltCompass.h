// The integer tilt-compensated compass: one raw accelerometer sample and one
// offset-corrected magnetometer sample give roll, pitch and heading in
// hundredths of a degree, in 16-bit fixed point (fractions in Q15, 32767
// standing for 1.0). Free functions without state; every intermediate is
// computed wide, so no input of 16 bits (nor the negated -32768 of the
// accelerometer's X) overflows.
#pragma once

#include <cstdint>

namespace compass {

// n / d in Q15 for 0 <= n <= d, d > 0 (0 for anything else).
int16_t DivideQ15(int32_t n, int32_t d);
// x / sqrt(x^2 + y^2) in Q15 with the sign of x; (0, 0) counts as (1, 1).
int16_t TrigQ15(int32_t x, int32_t y);
// 100 x atan(y / x) in degrees for x >= 0 and y >= 0: 0 to 9000.
int16_t AtanHundredths(int32_t y, int32_t x);
// 100 x the four-quadrant arctangent in degrees: -18000 to 18000.
int16_t Atan2Hundredths(int32_t y, int32_t x);

struct SCompassAngles {
  int32_t iPhi = 0;    // roll, -18000..18000
  int32_t iTheta = 0;  // pitch, -9000..9000
  int32_t iPsi = 0;    // heading, -18000..18000
  int32_t iGx = 0;     // the negated accelerometer X, kept for the acceleration step
};

// The compass step. The accelerometer and the magnetometer are mounted with
// different axes; the step turns both into the common frame (accelerometer
// X negated, magnetometer X and Y exchanged) before it removes roll and
// pitch from the field.
SCompassAngles CompassStep(int16_t iAx, int16_t iAy, int16_t iAz, int16_t iMx, int16_t iMy, int16_t iMz);

}  // namespace compass
