// BigInt: storage, conversion, comparison, the four operations with
// remainder. Powers and number theory are in BigIntPowers.cpp, the raw
// digit routines in BigIntDigits.cpp.
#include "security/bigint/BigInt.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/CrashReports.h"
#include "core/FunctionState.h"
#include "security/bigint/BigIntInternal.h"

using bigint::CapacityFor;

// Sets the flag of the inline area it hands out, so each block must go back through
// ReleaseStorage. While expandTo runs, a value holds two blocks at once, and the second area
// serves that moment.
unsigned char* BigInt::TakeStorage(uint32_t uiCapacity) {
  if (uiCapacity <= kInlineDigits) {
    if (!m_bAreaAInUse) {
      m_bAreaAInUse = true;
      return m_aucAreaA;
    }
    if (!m_bAreaBInUse) {
      m_bAreaBInUse = true;
      return m_aucAreaB;
    }
  }
  return new (std::nothrow) unsigned char[uiCapacity == 0 ? 1 : uiCapacity];
}

void BigInt::ReleaseStorage(unsigned char* pStorage) {
  if (pStorage == m_aucAreaA)
    m_bAreaAInUse = false;
  else if (pStorage == m_aucAreaB)
    m_bAreaBInUse = false;
  else
    delete[] pStorage;  // the one heap block a value owns, never shared
}

// Overwrites the digits pointer without releasing it, so it is for a value that owns no storage,
// as in operator= after the release.
void BigInt::InitStorage(uint32_t uiCapacity, const char* szFatalText) {
  unsigned char* p = TakeStorage(uiCapacity);
  if (!p) FatalProgramError(szFatalText);
  m_pucDigits = p;
  m_uiCapacity = uiCapacity;
}

bool BigInt::IsInline() const {
  return m_pucDigits == m_aucAreaA || m_pucDigits == m_aucAreaB;
}

BigInt::BigInt() {
  InitStorage(10, "Error BIGINT06: BigInt creation error (out of memory?).");
  m_pucDigits[0] = 0;
  m_uiLength = 1;
}

BigInt::BigInt(unsigned long ulValue) {
  // An unsigned long has at most 20 decimal digits. The do loop gives 0 its one digit; 305 is
  // stored as 5, 0, 3.
  unsigned char aucDigits[24];
  uint32_t n = 0;
  do {
    aucDigits[n++] = static_cast<unsigned char>(ulValue % 10);
    ulValue /= 10;
  } while (ulValue != 0);
  InitStorage(CapacityFor(n), "Error BIGINT06: BigInt creation error (out of memory?).");
  memcpy(m_pucDigits, aucDigits, n);
  m_uiLength = n;
}

BigInt::BigInt(const char* szText) { InitFromText(szText, szText ? strlen(szText) : 0); }

BigInt::BigInt(const std::string& sText) { InitFromText(sText.data(), sText.size()); }

void BigInt::InitFromText(const char* pText, size_t uiSize) {
  FUNC_STATE_ENTRY("BigInt::FromText");
  if (uiSize == 0) FatalProgramError("Error BIGINT03: Input string empty.");
  size_t i = 0;
  bool bNegative = false;
  if (pText[0] == '+' || pText[0] == '-') {
    bNegative = pText[0] == '-';
    i = 1;
  }
  while (i < uiSize && pText[i] == '0') ++i;
  // Nothing but a sign and zeros, such as "-000": the sign just read is dropped, because zero must
  // stay non-negative.
  if (i == uiSize) {
    InitStorage(2, "Error BIGINT05: BigInt creation error (out of memory?).");
    m_pucDigits[0] = 0;
    m_uiLength = 1;
    return;
  }
  const size_t uiCount = uiSize - i;
  // The count is tested before it is narrowed to 32 bits, so an overlong text cannot pass as a
  // short one.
  if (uiCount > bigint::kMaxDigits ||
      !allCharsAreDigits(pText + i, static_cast<uint32_t>(uiCount))) {
    if (uiCount <= bigint::kMaxDigits)
      FatalProgramError("Error BIGINT04: Input string contains characters other than digits.");
    FatalProgramError("Error BIGINT05: BigInt creation error (out of memory?).");
  }
  const uint32_t n = static_cast<uint32_t>(uiCount);
  InitStorage(CapacityFor(n), "Error BIGINT05: BigInt creation error (out of memory?).");
  // The text starts at the top digit, the storage at the lowest: for "-0042", i is 3 and n is 2,
  // so '2' goes to position 0 and '4' to position 1.
  for (uint32_t j = 0; j < n; ++j) m_pucDigits[j] = static_cast<unsigned char>(pText[uiSize - 1 - j]);
  char2uchar(reinterpret_cast<char*>(m_pucDigits), n);
  m_uiLength = n;
  m_bNonNegative = !bNegative;
}

namespace {
// A copy keeps a capacity between length + 2 and 4 x length.
bool KeepsCapacity(uint32_t uiCapacity, uint32_t uiLength) {
  return uint64_t(uiCapacity) >= uint64_t(uiLength) + 2 && uint64_t(uiCapacity) <= 4ull * uiLength;
}
}  // namespace

BigInt::BigInt(const BigInt& rOther) {
  const uint32_t n = rOther.m_uiLength;
  InitStorage(KeepsCapacity(rOther.m_uiCapacity, n) ? rOther.m_uiCapacity : CapacityFor(n),
              "Error BIGINT08: BigInt creation error (out of memory?).");
  memcpy(m_pucDigits, rOther.m_pucDigits, n);
  m_uiLength = n;
  m_bNonNegative = rOther.m_bNonNegative;
}

BigInt& BigInt::operator=(const BigInt& rOther) {
  if (this == &rOther) return *this;
  const uint32_t n = rOther.m_uiLength;
  // Storage is replaced when too large as well as when too small: capacity 100 is given up for a
  // 10-digit value. Releasing first lets the same inline area be used again.
  if (!KeepsCapacity(m_uiCapacity, n)) {
    ReleaseStorage(m_pucDigits);
    m_pucDigits = nullptr;
    m_uiCapacity = 0;
    InitStorage(CapacityFor(n), "Error BIGINT09: BigInt assignment error (out of memory?).");
  }
  memcpy(m_pucDigits, rOther.m_pucDigits, n);
  m_uiLength = n;
  m_bNonNegative = rOther.m_bNonNegative;
  return *this;
}

BigInt::~BigInt() { ReleaseStorage(m_pucDigits); }

void BigInt::expandTo(uint32_t uiCapacity) {
  if (uiCapacity < m_uiLength) uiCapacity = m_uiLength;
  unsigned char* pNew = TakeStorage(uiCapacity);
  if (!pNew) FatalProgramError("Error BIGINT01: BigInt creation error (out of memory?).");
  memcpy(pNew, m_pucDigits, m_uiLength);
  ReleaseStorage(m_pucDigits);
  m_pucDigits = pNew;
  m_uiCapacity = uiCapacity;
}

void BigInt::Reserve(uint32_t uiDigits) {
  // The digits may move and the added positions hold no defined values, so callers must read
  // m_pucDigits afresh and fill the gap themselves.
  if (uiDigits > m_uiCapacity) expandTo(CapacityFor(uiDigits));
}

// Keeps the form that the comparisons rely on: at least one digit, no zero on top of a longer
// number, no negative zero. compareNumbers looks at signs and lengths before digits, so 007 or -0
// would compare wrongly.
void BigInt::Normalise() {
  while (m_uiLength > 1 && m_pucDigits[m_uiLength - 1] == 0) --m_uiLength;
  if (m_uiLength == 1 && m_pucDigits[0] == 0) m_bNonNegative = true;
}

BigInt BigInt::FromDigits(const unsigned char* pDigits, uint32_t uiLength, bool bNonNegative,
                          uint32_t uiCapacity) {
  BigInt r;
  r.expandTo(std::max(uiCapacity, uiLength));
  memcpy(r.m_pucDigits, pDigits, uiLength);
  r.m_uiLength = uiLength;
  r.m_bNonNegative = bNonNegative;
  r.Normalise();
  return r;
}

std::string BigInt::ToString() const {
  std::string s;
  s.reserve(m_uiLength + 1);
  if (!m_bNonNegative) s.push_back('-');
  for (uint32_t i = m_uiLength; i-- > 0;) s.push_back(static_cast<char>('0' + m_pucDigits[i]));
  return s;
}

int BigInt::GetDigit(uint32_t uiIndex) const {
  if (uiIndex >= m_uiLength) FatalProgramError("Error BIGINT15: Index out of range.");
  return m_pucDigits[uiIndex];
}

void BigInt::SetDigit(uint32_t uiIndex, int iDigit) {
  if (uiIndex >= m_uiLength) FatalProgramError("Error BIGINT15: Index out of range.");
  if (iDigit < 0 || iDigit > 9) FatalProgramError("Error BIGINT16: Digit value out of range.");
  m_pucDigits[uiIndex] = static_cast<unsigned char>(iDigit);
  Normalise();
}

// ---- comparison ----

bool operator==(const BigInt& a, const BigInt& b) {
  return BigInt::compareNumbers(a.m_pucDigits, a.m_uiLength, b.m_pucDigits, b.m_uiLength,
                                a.m_bNonNegative, b.m_bNonNegative) == ECompareResult::Equal;
}

bool operator<(const BigInt& a, const BigInt& b) {
  return BigInt::compareNumbers(a.m_pucDigits, a.m_uiLength, b.m_pucDigits, b.m_uiLength,
                                a.m_bNonNegative, b.m_bNonNegative) == ECompareResult::Smaller;
}

// ---- sign and magnitude ----

BigInt BigInt::operator-() const {
  BigInt r(*this);
  if (!r.IsZero()) r.m_bNonNegative = !r.m_bNonNegative;
  return r;
}

BigInt BigInt::Abs() const {
  BigInt r(*this);
  r.m_bNonNegative = true;
  return r;
}

// Leaves the sign alone. In 999 + 1 the first loop yields 0 and a carry, the second turns both
// remaining 9s into 0, and the carry left over becomes a fourth digit: 1000.
void BigInt::AddMagnitude(const BigInt& rOther) {
  // this is the longer operand, so the other's digits all fall inside it.
  int iCarry = 0;
  uint32_t i = 0;
  for (; i < rOther.m_uiLength; ++i) {
    int s = m_pucDigits[i] + rOther.m_pucDigits[i] + iCarry;
    iCarry = s >= 10;
    m_pucDigits[i] = static_cast<unsigned char>(iCarry ? s - 10 : s);
  }
  for (; iCarry && i < m_uiLength; ++i) {
    if (m_pucDigits[i] == 9) {
      m_pucDigits[i] = 0;
    } else {
      ++m_pucDigits[i];
      iCarry = 0;
    }
  }
  if (iCarry) {
    Reserve(m_uiLength + 1);
    m_pucDigits[m_uiLength++] = 1;
  }
}

// Were the other magnitude greater, the last borrow would be lost past the top digit. Normalise is
// needed because 1000 - 999 leaves 0001.
void BigInt::SubtractSmallerMagnitude(const BigInt& rOther) {
  bigint::SubtractAt(m_pucDigits, m_uiLength, rOther.m_pucDigits, rOther.m_uiLength);
  Normalise();
}

// Takes the smaller magnitude from the greater, then sets the sign: a's own when |a| is greater,
// otherwise the opposite. For -3 - (-5), 5 - 3 gives 2, and the sign turns from negative to
// non-negative.
BigInt BigInt::Difference(const BigInt& a, const BigInt& b) {
  // a and b have the same sign.
  ECompareResult eCmp =
      compareNumbers(a.m_pucDigits, a.m_uiLength, b.m_pucDigits, b.m_uiLength, true, true);
  if (eCmp == ECompareResult::Equal) return BigInt();
  if (eCmp == ECompareResult::Greater) {
    BigInt r(a);
    r.SubtractSmallerMagnitude(b);
    r.m_bNonNegative = a.m_bNonNegative;
    r.Normalise();
    return r;
  }
  BigInt r(b);
  r.SubtractSmallerMagnitude(a);
  r.m_bNonNegative = !a.m_bNonNegative;
  r.Normalise();
  return r;
}

// ---- the four operations ----

BigInt operator+(const BigInt& a, const BigInt& b) {
  if (a.m_bNonNegative == b.m_bNonNegative) {
    // AddMagnitude needs the longer operand, not the greater one, so comparing lengths is enough;
    // 12 + 95 may start from 12.
    const bool bALonger = a.m_uiLength >= b.m_uiLength;
    BigInt r(bALonger ? a : b);
    r.AddMagnitude(bALonger ? b : a);
    r.m_bNonNegative = a.m_bNonNegative;
    return r;
  }
  // Negating the negative operand gives Difference two values of the same sign: 5 + (-8) becomes 5
  // - 8, and -5 + 8 becomes 8 - 5.
  if (a.m_bNonNegative) return BigInt::Difference(a, -b);
  return BigInt::Difference(b, -a);
}

BigInt operator-(const BigInt& a, const BigInt& b) {
  // Both branches give operator+ operands of equal sign, so it never reaches Difference from here:
  // -4 - 3 becomes -(4 + 3).
  if (a.m_bNonNegative != b.m_bNonNegative) {
    if (a.m_bNonNegative) return a + (-b);
    return -((-a) + b);
  }
  return BigInt::Difference(a, b);
}

BigInt operator*(const BigInt& a, const BigInt& b) {
  if (a.IsZero() || b.IsZero()) return BigInt();
  // The product has n or n - 1 digits: 12 x 34 fills 0408, and Normalise drops the top zero.
  const uint32_t n = a.m_uiLength + b.m_uiLength;
  BigInt r;
  r.expandTo(n + 10);
  BigInt::longMultiply(a.m_pucDigits, a.m_uiLength, b.m_pucDigits, b.m_uiLength, r.m_pucDigits);
  r.m_uiLength = n;
  r.m_bNonNegative = a.m_bNonNegative == b.m_bNonNegative;
  r.Normalise();
  return r;
}

// Takes multiples c0 x 10^k x |b| off a copy of |a| until less than |b| is left, and adds each c0
// x 10^k to q. For 1234567890123 / 7 the first pass finds c0 = 176366841 and k = 3, leaving 3123;
// the second finds 446 and leaves 1. Results are written last, so they may be the operands
// themselves, but quotient and remainder must be two objects.
void BigInt::divide(const BigInt& biA, const BigInt& biB, BigInt& rQuotient, BigInt& rRemainder) {
  FUNC_STATE_ENTRY("BigInt::divide");
  if (biB.IsZero()) FatalProgramError("Error BIGINT11: Attempt to divide by zero.");
  BigInt e = biA.Abs();
  BigInt q;
  const unsigned char* pB = biB.m_pucDigits;
  const uint32_t lb = biB.m_uiLength;
  // The trial product c0 x |b| (c0 below 10^9) has at most lb + 9 digits.
  unsigned char aucLocal[kInlineDigits];
  std::unique_ptr<unsigned char[]> pHeap;
  unsigned char* pP = aucLocal;
  if (lb + 10 > kInlineDigits) {
    pHeap.reset(new (std::nothrow) unsigned char[lb + 10]);
    if (!pHeap) FatalProgramError("Error BIGINT01: BigInt creation error (out of memory?).");
    pP = pHeap.get();
  }
  uint32_t lp = 0;
  while (compareNumbers(e.m_pucDigits, e.m_uiLength, pB, lb, true, true) != ECompareResult::Smaller) {
    // The trial quotient c = c0 x 10^k from the top digits, inside a 32-bit
    // machine division (the window of the ten digits of 4294967295).
    const uint32_t g = e.m_uiLength;
    const uint32_t uiDiff = g - lb;
    uint64_t c0;
    uint32_t k;
    // Here k, taken from the digit count of c0, is the true scale of the estimate or one power of
    // ten below it; a low k costs further passes, not correctness. c0 has at most ten digits and
    // uiDiff is at least ten, so k cannot wrap below 0.
    if (uiDiff > bigint::kDividendWindow - 1) {
      const uint64_t uiTop = toInt(e.m_pucDigits + g - bigint::kDividendWindow, bigint::kDividendWindow);
      const uint32_t bl = std::min(bigint::kDividendWindow - 1, lb);
      c0 = uiTop / toInt(pB + lb - bl, static_cast<int>(bl));
      k = uiDiff - bigint::DecimalDigits(c0);
    } else {
      // Both numbers lose the same count of low digits, so the quotient needs no power of ten.
      // When e has at most ten digits nothing is cut, and c0 is exact.
      const uint32_t t = std::min(bigint::kDividendWindow, g);
      const uint32_t bl = t - uiDiff;
      c0 = toInt(e.m_pucDigits + g - t, static_cast<int>(t)) / toInt(pB + lb - bl, static_cast<int>(bl));
      k = 0;
    }
    lp = bigint::MultiplySmall(pB, lb, c0, pP);
    // While c x |b| > e: a one-digit c goes down by one, a longer one loses
    // its lowest digit.
    while (k >= e.m_uiLength ||
           compareNumbers(pP, lp, e.m_pucDigits + k, e.m_uiLength - k, true, true) ==
               ECompareResult::Greater) {
      // Cutting low digits off b can make the estimate too high. c0 never reaches 0, because e is
      // not below |b| inside the outer loop and 1 x |b| therefore fits; so each pass shrinks e and
      // the division ends. Lowering k reuses the product in pP.
      if (k == 0 && c0 < 10) {
        --c0;
        lp = bigint::MultiplySmall(pB, lb, c0, pP);
      } else if (k > 0) {
        --k;
      } else {
        c0 /= 10;
        lp = bigint::MultiplySmall(pB, lb, c0, pP);
      }
    }
    bigint::SubtractAt(e.m_pucDigits + k, e.m_uiLength - k, pP, lp);
    e.Normalise();
    // q += c0 x 10^k
    const uint32_t uiNeed = std::max(q.m_uiLength, k + 10) + 1;
    q.Reserve(uiNeed);
    memset(q.m_pucDigits + q.m_uiLength, 0, uiNeed - q.m_uiLength);
    q.m_uiLength = uiNeed;
    bigint::AddSmallAt(q.m_pucDigits + k, uiNeed - k, c0);
    q.Normalise();
  }
  rQuotient = q;
  rRemainder = e;
}

BigInt operator/(const BigInt& a, const BigInt& b) {
  if (b.IsZero()) FatalProgramError("Error BIGINT11: Attempt to divide by zero.");
  if (a.IsZero()) return BigInt();
  const bool bSameSign = a.m_bNonNegative == b.m_bNonNegative;
  ECompareResult eCmp =
      BigInt::compareNumbers(a.m_pucDigits, a.m_uiLength, b.m_pucDigits, b.m_uiLength, true, true);
  if (eCmp == ECompareResult::Smaller) return BigInt();
  if (eCmp == ECompareResult::Equal) return bSameSign ? BigInt(1UL) : -BigInt(1UL);
  BigInt q, r;
  BigInt::divide(a, b, q, r);
  // At this point |a| > |b|, so q is at least 1 and a minus sign cannot make a negative zero: -7 /
  // 2 gives 3, then -3.
  if (!bSameSign) q.m_bNonNegative = false;
  return q;
}

BigInt operator%(const BigInt& a, const BigInt& b) {
  if (b.IsZero()) FatalProgramError("Error BIGINT12: Attempt to divide by zero.");
  ECompareResult eCmp =
      BigInt::compareNumbers(a.m_pucDigits, a.m_uiLength, b.m_pucDigits, b.m_uiLength, true, true);
  if (eCmp == ECompareResult::Equal) return BigInt();
  if (eCmp == ECompareResult::Smaller) return a;
  BigInt q, r;
  BigInt::divide(a, b, q, r);
  // The divisor's sign has no effect: -7 % 2 is -1, and 7 % -2 is 1. The zero test keeps -6 % 2
  // from becoming -0.
  if (!a.m_bNonNegative && !r.IsZero()) r.m_bNonNegative = false;
  return r;
}

BigInt& BigInt::operator+=(const BigInt& rOther) { return *this = *this + rOther; }
BigInt& BigInt::operator-=(const BigInt& rOther) { return *this = *this - rOther; }
BigInt& BigInt::operator*=(const BigInt& rOther) { return *this = *this * rOther; }
BigInt& BigInt::operator/=(const BigInt& rOther) { return *this = *this / rOther; }
BigInt& BigInt::operator%=(const BigInt& rOther) { return *this = *this % rOther; }

BigInt& BigInt::operator++() { return *this = *this + BigIntOne; }
BigInt BigInt::operator++(int) {
  BigInt old(*this);
  *this = *this + BigIntOne;
  return old;
}
BigInt& BigInt::operator--() { return *this = *this - BigIntOne; }
BigInt BigInt::operator--(int) {
  BigInt old(*this);
  *this = *this - BigIntOne;
  return old;
}

void BigInt::shiftLeft(uint32_t uiDigits) {
  // Zero must keep its single digit, or IsZero would no longer recognise it.
  if (uiDigits == 0 || IsZero()) return;
  if (uint64_t(m_uiLength) + uiDigits > bigint::kMaxDigits)
    FatalProgramError("Error BIGINT01: BigInt creation error (out of memory?).");
  Reserve(m_uiLength + uiDigits);
  // The ranges may overlap, and the digits must move before the low positions are cleared: 42
  // shifted by 3 is stored as 0, 0, 0, 2, 4.
  memmove(m_pucDigits + uiDigits, m_pucDigits, m_uiLength);
  memset(m_pucDigits, 0, uiDigits);
  m_uiLength += uiDigits;
}

void BigInt::shiftRight(uint32_t uiDigits) {
  if (uiDigits >= m_uiLength) FatalProgramError("Error BIGINT00: Overflow on shift right.");
  // The top digit always stays, so no Normalise is needed: -1234 shifted by 2 gives -12.
  memmove(m_pucDigits, m_pucDigits + uiDigits, m_uiLength - uiDigits);
  m_uiLength -= uiDigits;
}
