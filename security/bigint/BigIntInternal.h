// Helpers the BigInt files share: the capacity rule and the small digit
// loops of division. Not for use outside security/bigint/.
#pragma once

#include <cstdint>

#include "security/bigint/BigInt.h"

namespace bigint {

// Longest value the type makes: its capacity must still fit 32 bits.
constexpr uint32_t kMaxDigits = 2000000000u;
// The top digits of the dividend in a trial quotient: the ten digits of
// 4294967295 less one, so the division fits a 32-bit machine word.
constexpr uint32_t kDividendWindow = 9;

// floor(FACTOR x n + 1), in double precision, truncated.
inline uint32_t CapacityFor(uint32_t uiLength) {
  return static_cast<uint32_t>(BigInt::FACTOR * uiLength + 1);
}

// Decimal digits of v (1 for 0).
uint32_t DecimalDigits(uint64_t uiValue);
// out = digits x c (c below 10^9); the product's length, at least 1 (out
// holds length + 10 digits).
uint32_t MultiplySmall(const unsigned char* pDigits, uint32_t uiLength, uint64_t uiFactor,
                       unsigned char* pOut);
// a -= b (a >= b, alen >= blen), the borrow running through a.
void SubtractAt(unsigned char* pA, uint32_t uiALength, const unsigned char* pB, uint32_t uiBLength);
// a += v at digit 0 with the carry running through a's n digits.
void AddSmallAt(unsigned char* pA, uint32_t uiLength, uint64_t uiValue);

}  // namespace bigint
