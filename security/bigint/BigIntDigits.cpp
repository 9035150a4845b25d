// BigInt's routines on raw digit arrays (least significant digit first),
// and the small loops that division shares.
#include <algorithm>
#include <cstring>

#include "security/bigint/BigInt.h"
#include "security/bigint/BigIntInternal.h"

namespace {
// 65535, the largest operand the Karatsuba routine multiplies as machine
// integers at five digits.
const unsigned char kNativeBound[5] = {5, 3, 5, 5, 6};
}  // namespace

// The width is a minimum to fill, not a limit: 305 with width 5 gives 5, 0, 3, 0, 0 and returns 3,
// while width 2 would still write three digits.
uint32_t BigInt::int2uchar(uint32_t uiValue, unsigned char* pDigits, uint32_t uiWidth) {
  uint32_t n = 0;
  do {
    pDigits[n++] = static_cast<unsigned char>(uiValue % 10);
    uiValue /= 10;
  } while (uiValue != 0);
  if (uiWidth > n) memset(pDigits + n, 0, uiWidth - n);
  return n;
}

void BigInt::char2uchar(char* pText, uint32_t uiCount) {
  for (uint32_t i = 0; i < uiCount; ++i) pText[i] = static_cast<char>(pText[i] - '0');
}

bool BigInt::allCharsAreDigits(const char* pText, uint32_t uiCount) {
  for (uint32_t i = 0; i < uiCount; ++i)
    if (pText[i] < '0' || pText[i] > '9') return false;
  return true;
}

// Signs decide first, then lengths, then the highest digit that differs. Unequal lengths are a
// valid test only without leading zeros; 007 would count as greater than 12. Between two negative
// numbers the result is reversed, so -5 is smaller than -3. Passing true for both signs compares
// magnitudes.
ECompareResult BigInt::compareNumbers(const unsigned char* pA, uint32_t uiALength,
                                      const unsigned char* pB, uint32_t uiBLength,
                                      bool bANonNegative, bool bBNonNegative) {
  if (!bANonNegative && bBNonNegative) return ECompareResult::Smaller;
  if (bANonNegative && !bBNonNegative) return ECompareResult::Greater;
  ECompareResult eResult = ECompareResult::Equal;
  if (uiALength != uiBLength) {
    eResult = uiALength > uiBLength ? ECompareResult::Greater : ECompareResult::Smaller;
  } else {
    for (uint32_t i = uiALength; i-- > 0;) {
      if (pA[i] != pB[i]) {
        eResult = pA[i] > pB[i] ? ECompareResult::Greater : ECompareResult::Smaller;
        break;
      }
    }
  }
  if (!bANonNegative && eResult != ECompareResult::Equal)
    eResult = eResult == ECompareResult::Greater ? ECompareResult::Smaller : ECompareResult::Greater;
  return eResult;
}

// Up to 19 digits are sure to fit into 64 bits; a longer number can wrap.
unsigned long long BigInt::toInt(const unsigned char* pDigits, int iCount) {
  unsigned long long v = 0;
  for (int i = iCount; i-- > 0;) v = v * 10 + pDigits[i];
  return v;
}

int BigInt::add(const unsigned char* pA, uint32_t uiALength, const unsigned char* pB,
                uint32_t uiBLength, unsigned char* pOut, uint32_t uiOutLength, bool bZeroFill) {
  int iCarry = 0;
  uint32_t i = 0;
  for (; i < uiALength; ++i) {
    int s = pA[i] + pB[i] + iCarry;
    iCarry = s >= 10;
    pOut[i] = static_cast<unsigned char>(iCarry ? s - 10 : s);
  }
  for (; i < uiBLength; ++i) {
    int s = pB[i] + iCarry;
    iCarry = s >= 10;
    pOut[i] = static_cast<unsigned char>(iCarry ? s - 10 : s);
  }
  // The zero fill must come before the carry is written, or it would erase it. For 7 + 95 the
  // loops write 2 and 0, and the carry adds the 1 at position 2.
  if (bZeroFill && uiOutLength > uiBLength) memset(pOut + uiBLength, 0, uiOutLength - uiBLength);
  if (iCarry) pOut[uiBLength] = 1;
  return iCarry;
}

void BigInt::longMultiply(const unsigned char* pA, uint32_t uiALength, const unsigned char* pB,
                          uint32_t uiBLength, unsigned char* pOut) {
  memset(pOut, 0, size_t(uiALength) + uiBLength);
  for (uint32_t i = 0; i < uiALength; ++i) {
    unsigned int uiCarry = 0;
    const unsigned int uiDigit = pA[i];
    for (uint32_t j = 0; j < uiBLength; ++j) {
      // At most 9 + 81 + 9: a byte holds every intermediate.
      unsigned int t = pOut[i + j] + uiDigit * pB[j] + uiCarry;
      pOut[i + j] = static_cast<unsigned char>(t % 10);
      uiCarry = t / 10;
    }
    // Row i is the first to reach this position, so it still holds the 0 from memset, and the
    // carry of at most 9 fits as one digit.
    pOut[i + uiBLength] = static_cast<unsigned char>(pOut[i + uiBLength] + uiCarry);
  }
}

// The carry returned belongs to position 2 x uiN, and running it further is the caller's task.
int BigInt::quickAdd(unsigned char* pA, const unsigned char* pB, uint32_t uiN) {
  int iCarry = 0;
  for (uint32_t i = 0; i < 2 * uiN; ++i) {
    int s = pA[i] + pB[i] + iCarry;
    iCarry = s >= 10;
    pA[i] = static_cast<unsigned char>(iCarry ? s - 10 : s);
  }
  return iCarry;
}

void BigInt::quickSub(unsigned char* pA, const unsigned char* pB, unsigned char* pEnd, uint32_t uiN) {
  int iBorrow = 0;
  for (uint32_t i = 0; i < 2 * uiN; ++i) {
    int d = pA[i] - pB[i] - iBorrow;
    iBorrow = d < 0;
    pA[i] = static_cast<unsigned char>(iBorrow ? d + 10 : d);
  }
  for (unsigned char* p = pA + 2 * uiN; iBorrow && p < pEnd; ++p) {
    if (*p == 0) {
      *p = 9;
    } else {
      --*p;
      iBorrow = 0;
    }
  }
}

// Follows the split and scratch layout of karatsubaMultiply, so the two must change together. For
// 5 digits it is 10 + 4 + 6 + 8 = 28, counted even when the operands are small enough for machine
// integers.
uint64_t BigInt::karatsubaAreaSize(uint32_t uiN) {
  uint64_t uiSize = 2ull * uiN;
  if (uiN < 5) return uiSize;
  const uint32_t h = uiN / 2;
  const uint32_t l = uiN - h;
  return uiSize + karatsubaAreaSize(h) + karatsubaAreaSize(l) + karatsubaAreaSize(l + 1);
}

void BigInt::karatsubaMultiply(const unsigned char* pA, const unsigned char* pB, uint32_t uiN,
                               unsigned char* pOut) {
  if (uiN == 0) return;
  if (uiN < 5 || (uiN == 5 &&
                  compareNumbers(pA, uiN, kNativeBound, 5, true, true) != ECompareResult::Greater &&
                  compareNumbers(pB, uiN, kNativeBound, 5, true, true) != ECompareResult::Greater)) {
    // Four digits each, or two numbers up to 65535: the product fits 32 bits.
    const uint64_t uiProduct = toInt(pA, static_cast<int>(uiN)) * toInt(pB, static_cast<int>(uiN));
    int2uchar(static_cast<uint32_t>(uiProduct), pOut, 2 * uiN);
    return;
  }
  const uint32_t h = uiN / 2;   // high part
  const uint32_t l = uiN - h;   // low part
  const unsigned char* pAHigh = pA + l;
  const unsigned char* pBHigh = pB + l;
  // The sums low + high of both operands at the start of the output.
  unsigned char* pSumA = pOut;
  unsigned char* pSumB = pOut + l + 1;
  // Each sum takes l + 1 digits, and the zero fill sets the top one when there is no carry. From
  // five digits on, both sums fit into the 2n output digits.
  add(pAHigh, h, pA, l, pSumA, l + 1, true);
  add(pBHigh, h, pB, l, pSumB, l + 1, true);
  // The three products in the scratch after the output, each followed by
  // its own recursion's scratch.
  unsigned char* pHigh = pOut + 2 * uiN;
  unsigned char* pLow = pHigh + karatsubaAreaSize(h);
  unsigned char* pSums = pLow + karatsubaAreaSize(l);
  // The sums lie in the output area, so all three products must be finished before it is cleared.
  karatsubaMultiply(pAHigh, pBHigh, h, pHigh);
  karatsubaMultiply(pA, pB, l, pLow);
  karatsubaMultiply(pSumA, pSumB, l + 1, pSums);
  // out = high*high x 10^2l + (sums - low*low - high*high) x 10^l + low*low.
  // The product of the sums has at most 2l + 1 significant digits, all of
  // which fall inside the output at offset l.
  memset(pOut, 0, 2 * size_t(uiN));
  // For 80012 x 70003, l is 3: the sums give 92 x 73 = 6716, high 80 x 70 = 5600, low 12 x 3 = 36.
  // The middle term is 6716 - 36 - 5600 = 1080, and 5600 x 10^6 + 1080 x 10^3 + 36 = 5601080036.
  memcpy(pOut + l, pSums, std::min<size_t>(2 * size_t(l) + 2, 2 * size_t(uiN) - l));
  unsigned char* pEnd = pOut + 2 * uiN;
  quickSub(pOut + l, pLow, pEnd, l);
  quickSub(pOut + l, pHigh, pEnd, h);
  quickAdd(pOut + 2 * l, pHigh, h);
  int iCarry = quickAdd(pOut, pLow, l);
  // The low product covers the lowest 2l digits, so its carry has to run on into the high part.
  for (unsigned char* p = pOut + 2 * l; iCarry && p < pEnd; ++p) {
    if (*p == 9) {
      *p = 0;
    } else {
      ++*p;
      iCarry = 0;
    }
  }
}

namespace bigint {

uint32_t DecimalDigits(uint64_t uiValue) {
  uint32_t n = 1;
  while (uiValue >= 10) {
    uiValue /= 10;
    ++n;
  }
  return n;
}

// The output needs room for the digits of both factors together. For 12 x 25, 50 leaves 0 and
// carries 5, then 30 leaves 0 and carries 3: 300. A zero factor is trimmed to one 0.
uint32_t MultiplySmall(const unsigned char* pDigits, uint32_t uiLength, uint64_t uiFactor,
                       unsigned char* pOut) {
  uint64_t uiCarry = 0;
  for (uint32_t i = 0; i < uiLength; ++i) {
    uint64_t t = pDigits[i] * uiFactor + uiCarry;
    pOut[i] = static_cast<unsigned char>(t % 10);
    uiCarry = t / 10;
  }
  uint32_t n = uiLength;
  while (uiCarry) {
    pOut[n++] = static_cast<unsigned char>(uiCarry % 10);
    uiCarry /= 10;
  }
  while (n > 1 && pOut[n - 1] == 0) --n;
  return n;
}

// The number at pA must not be the smaller one, or the last borrow is lost. Leading zeros stay for
// the caller to drop: 1000 - 1 leaves 0999.
void SubtractAt(unsigned char* pA, uint32_t uiALength, const unsigned char* pB, uint32_t uiBLength) {
  int iBorrow = 0;
  uint32_t i = 0;
  for (; i < uiBLength; ++i) {
    int d = pA[i] - pB[i] - iBorrow;
    iBorrow = d < 0;
    pA[i] = static_cast<unsigned char>(iBorrow ? d + 10 : d);
  }
  for (; iBorrow && i < uiALength; ++i) {
    if (pA[i] == 0) {
      pA[i] = 9;
    } else {
      --pA[i];
      iBorrow = 0;
    }
  }
}

// The whole value starts as the carry: adding 250 to 075, 5 + 250 leaves 5 and carries 25, 7 + 25
// leaves 2 and carries 3, giving 325. A carry beyond uiLength is dropped, so the caller must
// provide enough positions.
void AddSmallAt(unsigned char* pA, uint32_t uiLength, uint64_t uiValue) {
  uint64_t uiCarry = uiValue;
  for (uint32_t i = 0; uiCarry && i < uiLength; ++i) {
    uint64_t s = pA[i] + uiCarry;
    pA[i] = static_cast<unsigned char>(s % 10);
    uiCarry = s / 10;
  }
}

}  // namespace bigint
