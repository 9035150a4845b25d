// BigInt's powers, modular powers (plain and Montgomery in base 10) and the
// extended Euclidean algorithm.
#include <cstring>

#include "core/CrashReports.h"
#include "core/FunctionState.h"
#include "security/bigint/BigInt.h"

// Raises big integers to powers, plain or modulo a number, and finds gcds with their coefficients.
// ExponentBits turns a BigInt exponent into a string of 0 and 1 values, lowest bit first; the
// plain power walks it upwards, the modular ones down from the top bit. Both modular powers work
// on the base's magnitude and leave its sign to ResidueOfSignedPower at the end. The Montgomery
// one first takes an inverse from extendedEuclideanAlgorithm, then lets montReduction cut off k
// decimal digits where SetPowerMod divides.
std::string BigInt::ExponentBits() const {
  // Repeated halving, least significant bit first.
  BigInt e(*this);
  std::string sBits;
  while (!e.IsZero()) {
    unsigned int uiRemainder = 0;
    // Digits are stored lowest first, so halving starts at the top and carries each remainder
    // down. 13 gives 1 / 2 = 0 remainder 1, then 13 / 2 = 6 remainder 1; the last remainder is the
    // bit.
    for (uint32_t i = e.m_uiLength; i-- > 0;) {
      const unsigned int uiCurrent = uiRemainder * 10 + e.m_pucDigits[i];
      e.m_pucDigits[i] = static_cast<unsigned char>(uiCurrent / 2);
      uiRemainder = uiCurrent % 2;
    }
    e.Normalise();
    sBits.push_back(static_cast<char>(uiRemainder));
  }
  return sBits;
}

BigInt BigInt::GetPower(unsigned long ulExponent) const {
  BigInt biResult(1UL);
  BigInt biBase(*this);
  while (ulExponent != 0) {
    if (ulExponent & 1) {
      biResult = biResult * biBase;
      --ulExponent;
    }
    ulExponent /= 2;
    // The last squaring would never be used.
    if (ulExponent != 0) biBase = biBase * biBase;
  }
  return biResult;
}

void BigInt::SetPower(unsigned long ulExponent) { *this = GetPower(ulExponent); }

BigInt BigInt::GetPower(BigInt biExponent) const {
  FUNC_STATE_ENTRY("BigInt::GetPower");
  if (!biExponent.m_bNonNegative) FatalProgramError("Error BIGINT13: Negative exponents not supported!");
  const std::string sBits = biExponent.ExponentBits();
  BigInt biResult(1UL);
  BigInt biBase(*this);
  for (size_t i = 0; i < sBits.size(); ++i) {
    if (sBits[i]) biResult = biResult * biBase;
    if (i + 1 < sBits.size()) biBase = biBase * biBase;
  }
  return biResult;
}

void BigInt::SetPower(BigInt biExponent) { *this = GetPower(biExponent); }

BigInt BigInt::ReduceMagnitude(const BigInt& biValue, const BigInt& biModulus) {
  BigInt q, r;
  divide(biValue, biModulus, q, r);
  return r;
}

namespace {
// (-b)^e = (-1)^e b^e: the residue of |b|^e turned into the residue of b^e.
BigInt ResidueOfSignedPower(const BigInt& biMagnitudeResidue, bool bBaseNegative,
                            const std::string& sBits, const BigInt& biModulus) {
  const bool bOdd = !sBits.empty() && sBits[0];
  // A zero residue stays zero: subtracting it from the modulus would give the modulus itself.
  // Otherwise (-2)^3 mod 5 has magnitude residue 3 and becomes 5 - 3 = 2.
  if (!bBaseNegative || !bOdd || biMagnitudeResidue.IsZero()) return biMagnitudeResidue;
  return biModulus.Abs() - biMagnitudeResidue;
}
}  // namespace

BigInt BigInt::GetPowerMod(const BigInt& biExponent, const BigInt& biModulus) const {
  BigInt r(*this);
  r.SetPowerMod(biExponent, biModulus);
  return r;
}

void BigInt::SetPowerMod(const BigInt& biExponent, const BigInt& biModulus) {
  FUNC_STATE_ENTRY("BigInt::SetPowerMod");
  if (!biExponent.m_bNonNegative) FatalProgramError("Error BIGINT14: Negative exponent not supported.");
  if (biModulus.IsZero()) FatalProgramError("Error BIGINT12: Attempt to divide by zero.");
  const std::string sBits = biExponent.ExponentBits();
  const bool bNegative = !m_bNonNegative;
  const BigInt biBase = Abs();
  BigInt biResult(1UL);
  // Square for every bit, multiply for a set one. 3^5 mod 7 has bits 1, 0, 1: the result goes to
  // 3, then 9 mod 7 = 2, then 4 and 4 * 3 mod 7 = 5.
  for (size_t i = sBits.size(); i-- > 0;) {
    biResult = ReduceMagnitude(biResult * biResult, biModulus);
    if (sBits[i]) biResult = ReduceMagnitude(biResult * biBase, biModulus);
  }
  *this = ResidueOfSignedPower(biResult, bNegative, sBits, biModulus);
}

bool BigInt::SetMont10PowerMod(const BigInt& biExponent, const BigInt& biModulus) {
  FUNC_STATE_ENTRY("BigInt::SetMont10PowerMod");
  if (!biExponent.m_bNonNegative) FatalProgramError("Error BIGINT14: Negative exponent not supported.");
  if (biModulus.IsZero()) FatalProgramError("Error BIGINT12: Attempt to divide by zero.");
  const BigInt biN = biModulus.Abs();
  const uint32_t k = biN.m_uiLength;
  BigInt biR(1UL);
  biR.shiftLeft(k);
  BigInt biGcd, x, y;
  extendedEuclideanAlgorithm(biR, biN, biGcd, x, y);
  if (biGcd != BigIntOne) return false;  // N shares a factor 2 or 5 with R
  BigInt biNPrime;
  // x*R + y*N = 1, so N' = -y mod R makes N * N' one below a multiple of R. For N = 7 and R = 10,
  // y is 3 and N' is 7: 49 = 50 - 1.
  if (!y.m_bNonNegative)
    biNPrime = -y;
  else if (y < biR)
    biNPrime = biR - y;
  else
    return false;
  const std::string sBits = biExponent.ExponentBits();
  const BigInt a = ReduceMagnitude(Abs() * biR, biN);  // the base in Montgomery form
  BigInt t = ReduceMagnitude(biR, biN);                // one in Montgomery form
  for (size_t i = sBits.size(); i-- > 0;) {
    // t and a are below N and N is below R, so each product is below N * R, the range in which
    // montReduction's single subtraction is enough.
    t = montReduction(t * t, biNPrime, biN, k);
    if (sBits[i]) t = montReduction(t * a, biNPrime, biN, k);
  }
  *this = ResidueOfSignedPower(montReduction(t, biNPrime, biN, k), !m_bNonNegative, sBits, biN);
  return true;
}

BigInt BigInt::montReduction(const BigInt& biT, const BigInt& biNPrime, const BigInt& biN,
                             uint32_t uiK) const {
  BigInt u = biT * biNPrime;
  // Dropping the digits above the lowest k is the remainder modulo R = 10^k.
  if (u.m_uiLength > uiK) {
    u.m_uiLength = uiK;
    u.Normalise();
  }
  // u is chosen so that this sum ends in k zeros. With N = 7, R = 10, N' = 7 and T = 15, u is 5
  // and the sum 15 + 35 = 50 shifts down to 5.
  BigInt s = biT + u * biN;
  // A multiple of 10^k with at most k digits can only be zero.
  if (s.m_uiLength <= uiK)
    s = BigInt();
  else
    s.shiftRight(uiK);
  if (s >= biN) s = s - biN;
  return s;
}

void BigInt::extendedEuclideanAlgorithm(const BigInt& biA, const BigInt& biB, BigInt& rD,
                                        BigInt& rX, BigInt& rY) const {
  FUNC_STATE_ENTRY("BigInt::extendedEuclideanAlgorithm");
  // The recursion solves (b, a % b) and sets x = y', y = x' - (a / b) y'.
  // Unrolled, the same quotients build the same coefficients front to back:
  // (r, s, t) runs along the remainders with s*a + t*b = r at every step.
  BigInt biOldR(biA), biR(biB);
  BigInt biOldS(1UL), biS;
  BigInt biOldT, biT(1UL);
  while (!biR.IsZero()) {
    const BigInt q = biOldR / biR;
    BigInt biNext = biOldR % biR;
    biOldR = biR;
    biR = biNext;
    biNext = biOldS - q * biS;
    biOldS = biS;
    biS = biNext;
    biNext = biOldT - q * biT;
    biOldT = biT;
    biT = biNext;
  }
  // The results are written only after the loop. Either coefficient may be negative: (10, 7) gives
  // d = 1, x = -2, y = 3.
  rD = biOldR;
  rX = biOldS;
  rY = biOldT;
}
