// The least-squares sphere fit (see SphereFit.h).
#include "sensors/motion/SphereFit.h"

#include <cmath>
#include <initializer_list>
#include <limits>

namespace magnetometer {

namespace {

constexpr int kSize = 4;

// The determinant of the n x n matrix whose rows and columns are the listed
// indices of m, by cofactor expansion along the first row.
double Determinant(const double (&m)[kSize][kSize], const int* pRows, const int* pCols, int n) {
  if (n == 1) return m[pRows[0]][pCols[0]];
  if (n == 2) return m[pRows[0]][pCols[0]] * m[pRows[1]][pCols[1]] - m[pRows[1]][pCols[0]] * m[pRows[0]][pCols[1]];
  double dDet = 0;
  int aiMinorCols[kSize];
  for (int j = 0; j < n; ++j) {
    int k = 0;
    for (int c = 0; c < n; ++c)
      if (c != j) aiMinorCols[k++] = pCols[c];
    const double dMinor = Determinant(m, pRows + 1, aiMinorCols, n - 1);
    dDet += (j % 2 == 0 ? 1.0 : -1.0) * m[pRows[0]][pCols[j]] * dMinor;
  }
  return dDet;
}

// The determinant of m without row i and column j.
double Minor(const double (&m)[kSize][kSize], int i, int j) {
  int aiRows[kSize - 1], aiCols[kSize - 1];
  for (int r = 0, k = 0; r < kSize; ++r)
    if (r != i) aiRows[k++] = r;
  for (int c = 0, k = 0; c < kSize; ++c)
    if (c != j) aiCols[k++] = c;
  return Determinant(m, aiRows, aiCols, kSize - 1);
}

}  // namespace

bool FitSphereCentre(const SFieldSample* pSamples, int iCount, double& dX, double& dY, double& dZ) {
  if (!pSamples || iCount <= 0) return false;
  double a[kSize][kSize] = {};
  double b[kSize] = {};
  for (int i = 0; i < iCount; ++i) {
    const double v[kSize] = {static_cast<double>(pSamples[i].iX), static_cast<double>(pSamples[i].iY),
                             static_cast<double>(pSamples[i].iZ), 1.0};
    const double r = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    for (int row = 0; row < kSize; ++row) {
      for (int col = 0; col < kSize; ++col) a[row][col] += v[row] * v[col];
      b[row] += r * v[row];
    }
  }
  static const int kAll[kSize] = {0, 1, 2, 3};
  const double dDet = Determinant(a, kAll, kAll, kSize);
  if (dDet == 0 || !std::isfinite(dDet)) return false;
  // The inverse is the transposed matrix of cofactors over the determinant;
  // only its first three rows are needed. The row is applied to b before
  // the one division: dividing each cofactor first loses the last bit, and
  // a centre of exactly 30 came out a hair below it (stored as 29).
  double p[3] = {};
  for (int i = 0; i < 3; ++i) {
    double dSum = 0;
    for (int k = 0; k < kSize; ++k) dSum += ((i + k) % 2 == 0 ? 1.0 : -1.0) * Minor(a, k, i) * b[k];
    p[i] = dSum / dDet;
  }
  dX = 0.5 * p[0];
  dY = 0.5 * p[1];
  dZ = 0.5 * p[2];
  return true;
}

bool CentreToOffsets(double dX, double dY, double dZ, int& iX, int& iY, int& iZ) {
  const double dLow = static_cast<double>(std::numeric_limits<int>::min());
  const double dHigh = static_cast<double>(std::numeric_limits<int>::max());
  for (double d : {dX, dY, dZ}) {
    if (!std::isfinite(d) || std::trunc(d) < dLow || std::trunc(d) > dHigh) return false;
  }
  iX = static_cast<int>(dX);
  iY = static_cast<int>(dY);
  iZ = static_cast<int>(dZ);
  return true;
}

}  // namespace magnetometer
