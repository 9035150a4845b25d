// BigInt: the unit's signed integer of unlimited size, held as decimal
// digits (one digit per byte, least significant first). It carries the
// numbers of the unit's own RSA and of the secure packet session, which
// travel as decimal text, so text conversion is its most used service.
//
// Storage: two inline areas of 512 digits each, so a value of up to 319
// digits (every 1024-bit number) lives without the heap, also while it
// grows within 512 digits (expandTo moves area A to area B). Each value is
// about 1 KiB wherever it is declared, the stack included.
//
// Every misuse it detects (a malformed text, division by zero, a negative
// exponent, a digit index out of range) ends the program through
// FatalProgramError with a fixed "Error BIGINTnn: ..." text: code that
// converts outside text screens it first.
//
// A value has no lock and belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>

// The result of BigInt::compareNumbers.
enum class ECompareResult : int {
  Equal = 0,
  Greater = 1,  // the first number is greater
  Smaller = 2,  // the first number is smaller
};

class BigInt {
 public:
  // Growth factor of the storage: a value of n digits made from a number or
  // a text gets capacity floor(FACTOR * n + 1).
  static constexpr double FACTOR = 1.6;
  // Digits in each inline area.
  static constexpr uint32_t kInlineDigits = 512;

  BigInt();  // zero, in area A with capacity 10
  BigInt(unsigned long ulValue);  // NOLINT: numbers convert implicitly
  // Decimal text: an optional + or -, then digits only; leading zeros are
  // dropped, and zeros or a lone sign give zero. An empty text
  // (BIGINT03) or any other character (BIGINT04) ends the program.
  BigInt(const char* szText);         // NOLINT
  BigInt(const std::string& sText);   // NOLINT: the whole string, NULs included
  BigInt(const BigInt& rOther);
  BigInt& operator=(const BigInt& rOther);
  ~BigInt();

  // Decimal text, most significant digit first, "-" for a negative value.
  std::string ToString() const;
  operator std::string() const { return ToString(); }  // NOLINT

  // Digit i (0 = least significant), 0 to 9; BIGINT15 when i is not below
  // the length.
  int GetDigit(uint32_t uiIndex) const;
  // Replaces digit i by d (BIGINT15, BIGINT16 for d above 9); the value is
  // normalised again, so a top digit set to 0 shortens it.
  void SetDigit(uint32_t uiIndex, int iDigit);

  uint32_t Length() const { return m_uiLength; }
  uint32_t Capacity() const { return m_uiCapacity; }
  bool IsNonNegative() const { return m_bNonNegative; }
  bool IsZero() const { return m_uiLength == 1 && m_pucDigits[0] == 0; }
  // True while the digits live in one of the inline areas.
  bool IsInline() const;

  BigInt operator-() const;
  BigInt Abs() const;
  BigInt& operator+=(const BigInt& rOther);
  BigInt& operator-=(const BigInt& rOther);
  BigInt& operator*=(const BigInt& rOther);
  BigInt& operator/=(const BigInt& rOther);
  BigInt& operator%=(const BigInt& rOther);
  BigInt& operator++();
  BigInt operator++(int);
  BigInt& operator--();
  BigInt operator--(int);

  // Multiplies by 10^n (zero stays zero).
  void shiftLeft(uint32_t uiDigits);
  // Drops the n lowest digits (the sign stays); BIGINT00 when n is not below
  // the length.
  void shiftRight(uint32_t uiDigits);
  // Gives the value storage of capacity c (never below its length): the new
  // storage is taken before the old is released, so a value in area A moves
  // to area B without the heap. BIGINT01 when no storage can be had.
  void expandTo(uint32_t uiCapacity);

  // this^n by the right-to-left binary method; 3^0 = 1.
  BigInt GetPower(unsigned long ulExponent) const;
  void SetPower(unsigned long ulExponent);
  // this^e for e >= 0 (BIGINT13 for a negative e).
  BigInt GetPower(BigInt biExponent) const;
  void SetPower(BigInt biExponent);
  // this^e mod |m| as a residue from 0 to |m| - 1, except that a zero
  // exponent gives 1 for any modulus; BIGINT14 for a negative e, BIGINT12
  // for a zero modulus.
  BigInt GetPowerMod(const BigInt& biExponent, const BigInt& biModulus) const;
  void SetPowerMod(const BigInt& biExponent, const BigInt& biModulus);
  // The same by Montgomery multiplication with R = 10^k (k the digits of m).
  // False, with this unchanged, when m shares a factor 2 or 5 with R.
  [[nodiscard]] bool SetMont10PowerMod(const BigInt& biExponent, const BigInt& biModulus);
  // Montgomery reduction of T with R = 10^k: (T + ((T * N') mod R) * N) / R,
  // less N when that is not below N. Independent of this.
  BigInt montReduction(const BigInt& biT, const BigInt& biNPrime, const BigInt& biN,
                       uint32_t uiK) const;
  // d = gcd(a, b) and x, y with a*x + b*y = d: the recursive algorithm's
  // exact results (d takes the signs the truncating remainders give), run as
  // a loop so the stack stays flat. Independent of this.
  void extendedEuclideanAlgorithm(const BigInt& biA, const BigInt& biB, BigInt& rD, BigInt& rX,
                                  BigInt& rY) const;
  // q = floor(|a| / |b|), r = |a| - q*|b|, both non-negative; |b| not zero.
  static void divide(const BigInt& biA, const BigInt& biB, BigInt& rQuotient, BigInt& rRemainder);

  // Digit-level routines on raw arrays, least significant digit first.
  // The digits of v, the area zero-filled up to width; the count of
  // significant digits (at least 1).
  static uint32_t int2uchar(uint32_t uiValue, unsigned char* pDigits, uint32_t uiWidth);
  // n ASCII digits turned into digit values in place.
  static void char2uchar(char* pText, uint32_t uiCount);
  // True when the n characters are all '0' to '9' (true for n = 0).
  static bool allCharsAreDigits(const char* pText, uint32_t uiCount);
  static ECompareResult compareNumbers(const unsigned char* pA, uint32_t uiALength,
                                       const unsigned char* pB, uint32_t uiBLength,
                                       bool bANonNegative, bool bBNonNegative);
  // The value of n digits as a machine integer (0 for n <= 0).
  static unsigned long long toInt(const unsigned char* pDigits, int iCount);
  // out = a + b for alen <= blen; with zeroFill the positions blen to
  // outlen - 1 are zeroed first; a final carry becomes a 1 at position blen.
  // Returns the carry.
  static int add(const unsigned char* pA, uint32_t uiALength, const unsigned char* pB,
                 uint32_t uiBLength, unsigned char* pOut, uint32_t uiOutLength, bool bZeroFill);
  // Schoolbook product into alen + blen digits.
  static void longMultiply(const unsigned char* pA, uint32_t uiALength, const unsigned char* pB,
                           uint32_t uiBLength, unsigned char* pOut);
  // a += b over 2n digits; the carry out of the top.
  static int quickAdd(unsigned char* pA, const unsigned char* pB, uint32_t uiN);
  // a -= b over 2n digits, the borrow running on in a up to pEnd.
  static void quickSub(unsigned char* pA, const unsigned char* pB, unsigned char* pEnd, uint32_t uiN);
  // Product of two n-digit numbers into the 2n digits at out; the area after
  // them is scratch, of at least karatsubaAreaSize(n) - 2n digits.
  static void karatsubaMultiply(const unsigned char* pA, const unsigned char* pB, uint32_t uiN,
                                unsigned char* pOut);
  // The digits karatsubaMultiply uses from out on for n-digit operands:
  // the 2n-digit product and the scratch of its recursion.
  static uint64_t karatsubaAreaSize(uint32_t uiN);

  friend bool operator==(const BigInt& a, const BigInt& b);
  friend bool operator<(const BigInt& a, const BigInt& b);
  friend BigInt operator+(const BigInt& a, const BigInt& b);
  friend BigInt operator-(const BigInt& a, const BigInt& b);
  friend BigInt operator*(const BigInt& a, const BigInt& b);
  friend BigInt operator/(const BigInt& a, const BigInt& b);
  friend BigInt operator%(const BigInt& a, const BigInt& b);

 private:
  // Storage of capacity c: area A if free, else area B, else the heap; the
  // digits pointer, or null when the heap has none.
  unsigned char* TakeStorage(uint32_t uiCapacity);
  void ReleaseStorage(unsigned char* pStorage);
  // Takes storage for the value being built (the fatal text when none).
  void InitStorage(uint32_t uiCapacity, const char* szFatalText);
  void InitFromText(const char* pText, size_t uiSize);
  // Grows the storage (by FACTOR) so that n digits fit.
  void Reserve(uint32_t uiDigits);
  // Drops leading zeros; zero becomes non-negative.
  void Normalise();
  // A value from raw digits (leading zeros allowed), capacity as given.
  static BigInt FromDigits(const unsigned char* pDigits, uint32_t uiLength, bool bNonNegative,
                           uint32_t uiCapacity);
  // |this| += |other| and |this| -= |other| (|this| >= |other|).
  void AddMagnitude(const BigInt& rOther);
  void SubtractSmallerMagnitude(const BigInt& rOther);
  // |this| - |other| with the sign rules of the difference.
  static BigInt Difference(const BigInt& a, const BigInt& b);
  // The bits of a non-negative value, least significant first.
  std::string ExponentBits() const;
  static BigInt ReduceMagnitude(const BigInt& biValue, const BigInt& biModulus);

  unsigned char m_aucAreaA[kInlineDigits];
  unsigned char m_aucAreaB[kInlineDigits];
  bool m_bAreaAInUse = false;
  bool m_bAreaBInUse = false;
  unsigned char* m_pucDigits = nullptr;
  uint32_t m_uiCapacity = 0;
  uint32_t m_uiLength = 0;
  bool m_bNonNegative = true;
};

bool operator==(const BigInt& a, const BigInt& b);
bool operator<(const BigInt& a, const BigInt& b);
inline bool operator!=(const BigInt& a, const BigInt& b) { return !(a == b); }
inline bool operator>(const BigInt& a, const BigInt& b) { return b < a; }
inline bool operator<=(const BigInt& a, const BigInt& b) { return !(b < a); }
inline bool operator>=(const BigInt& a, const BigInt& b) { return !(a < b); }
BigInt operator+(const BigInt& a, const BigInt& b);
BigInt operator-(const BigInt& a, const BigInt& b);
BigInt operator*(const BigInt& a, const BigInt& b);
// Quotient truncated toward zero; BIGINT11 for a zero divisor.
BigInt operator/(const BigInt& a, const BigInt& b);
// Remainder with the dividend's sign; BIGINT12 for a zero divisor.
BigInt operator%(const BigInt& a, const BigInt& b);

// Zero and one, built before main and only read afterwards.
inline const BigInt BigIntZero;
inline const BigInt BigIntOne(1UL);
