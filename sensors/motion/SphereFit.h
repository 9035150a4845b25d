// The least-squares sphere fit of the magnetometer's calibration: the centre
// of the sphere through a cloud of field samples is the unit's hard-iron
// offset. Free functions without state.
#pragma once

namespace magnetometer {

struct SFieldSample {
  int iX = 0;
  int iY = 0;
  int iZ = 0;
};

// Solves the normal equations of x^2 + y^2 + z^2 = p0 x + p1 y + p2 z + p3
// over the samples through the inverse of their 4x4 moment matrix (cofactors
// over the determinant); the centre is half of p0..p2. False, the outputs
// untouched, when the matrix is singular (fewer than four samples, or all
// of them in one plane) or iCount is not positive.
[[nodiscard]] bool FitSphereCentre(const SFieldSample* pSamples, int iCount, double& dX, double& dY, double& dZ);

// The centre as stored offsets, each coordinate truncated toward zero; false,
// the outputs untouched, when a coordinate is not finite or leaves the int
// range (its conversion would be undefined).
[[nodiscard]] bool CentreToOffsets(double dX, double dY, double dZ, int& iX, int& iY, int& iZ);

}  // namespace magnetometer
