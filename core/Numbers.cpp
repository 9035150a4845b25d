// Byte order, rounding, ASCII character tests, counted-text searching,
// number parsing and number texts (see Numbers.h).
#include "core/Numbers.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace mu {
namespace {

// Converts between plain values and their stored or printed forms: bytes in a fixed order,
// characters of either case, and numbers as text. The work sits in helpers of the unnamed
// namespace, several of them templates, so that the narrow and wide public overloads share one
// loop and behave alike. Byte conversions go through a 64-bit value that the public functions
// narrow or sign-extend to their own type. Number texts are printed into a stack array first and
// then copied, or widened, into the caller's string. Results depend on the arguments and, for the
// C library's floating-point parsing and printing, on the current locale.
inline const unsigned char* Bytes(const void* p) { return static_cast<const unsigned char*>(p); }
inline unsigned char* Bytes(void* p) { return static_cast<unsigned char*>(p); }

// Reads n bytes, least significant first.
uint64_t ReadLE(const void* pBytes, int n) {
  // Starting at the highest index makes the last byte the most significant: 34 12 gives 0x12, then
  // 0x1234. The accumulator has 64 bits, so n must not exceed 8.
  const unsigned char* p = Bytes(pBytes);
  uint64_t u = 0;
  for (int i = n - 1; i >= 0; --i) u = (u << 8) | p[i];
  return u;
}

uint64_t ReadBE(const void* pBytes, int n) {
  // Same accumulation from the front, so 12 34 gives 0x1234.
  const unsigned char* p = Bytes(pBytes);
  uint64_t u = 0;
  for (int i = 0; i < n; ++i) u = (u << 8) | p[i];
  return u;
}

void WriteLE(uint64_t u, void* pBytes, int n) {
  // Bits above the n bytes are dropped: 0x12345 with n = 2 is written as 45 23.
  unsigned char* p = Bytes(pBytes);
  for (int i = 0; i < n; ++i, u >>= 8) p[i] = static_cast<unsigned char>(u & 0xFF);
}

void WriteBE(uint64_t u, void* pBytes, int n) {
  // Filled from the end, because the low byte is the one at hand in each round.
  unsigned char* p = Bytes(pBytes);
  for (int i = n - 1; i >= 0; --i, u >>= 8) p[i] = static_cast<unsigned char>(u & 0xFF);
}

// The 24-bit form: low 16 bits as they are, the top byte holds bits 16..22
// and the sign.
uint32_t ThreeByteForm(int iValue) {
  // For -2 the unsigned form is 0xFFFFFFFE: bits 16..22 give 0x7F, the sign adds 0x80, and the
  // result is 0xFFFFFE. Outside the 24-bit range the sign survives but the higher magnitude bits
  // are lost.
  uint32_t u = static_cast<uint32_t>(iValue);
  uint32_t uTop = ((u >> 16) & 0x7F) | (iValue < 0 ? 0x80u : 0u);
  return (uTop << 16) | (u & 0xFFFF);
}

// Undoes ThreeByteForm: with bSigned, 0xFFFFFE has bit 23 set and becomes 0xFFFFFE - 0x1000000 =
// -2. Without bSigned the same bytes give 16777214.
int FromThreeBytes(uint32_t u, bool bSigned) {
  int i = static_cast<int>(u);
  if (bSigned && (u & 0x800000)) i -= 0x1000000;
  return i;
}

int RoundTo32(double d) {
  // NaN has to leave here: it fails both limit tests below and would reach the integer cast, which
  // is undefined for it.
  if (d == 0 || std::isnan(d)) return 0;
  double t = std::trunc(d > 0 ? d + 0.5 : d - 0.5);
  // Out-of-range values saturate instead of overflowing the conversion.
  if (t >= 2147483647.0) return INT_MAX;
  // Tested after rounding, so -2147483648.4 becomes exactly the limit and the cast below sees just
  // values that fit.
  if (t <= -2147483648.0) return INT_MIN;
  return static_cast<int>(t);
}

template <class C>
bool AreDigitsT(const C* p, int n) {
  // With n of 0 or less the loop does not run and the answer is true, so a caller that needs at
  // least one digit must test the length itself.
  for (int i = 0; i < n; ++i)
    if (p[i] < C('0') || p[i] > C('9')) return false;
  return true;
}

// Goes through unsigned char so that bytes from 0x80 up compare greater than ASCII even where char
// is signed.
inline uint32_t Unsigned(char c) { return static_cast<unsigned char>(c); }
inline uint32_t Unsigned(wchar_t c) { return static_cast<uint32_t>(c); }

template <class C>
int CompareIgnoreCaseT(const C* p1, const C* p2) {
  // Null is compared as the empty text, so two nulls are equal and null against "a" gives -1.
  static const C kEmpty[1] = {0};
  if (!p1) p1 = kEmpty;
  if (!p2) p2 = kEmpty;
  for (int i = 0;; ++i) {
    uint32_t c1 = Unsigned(p1[i]), c2 = Unsigned(p2[i]);
    if (c1 >= 'a' && c1 <= 'z') c1 -= 'a' - 'A';
    if (c2 >= 'a' && c2 <= 'z') c2 -= 'a' - 'A';
    // The position carries the magnitude: "abc" against "abD" compares C with D at i = 2 and
    // returns -3. When one text ends first, its terminator differs from the other's character, so
    // the loop stops here and does not read past either end.
    if (c1 != c2) return c1 > c2 ? i + 1 : -(i + 1);
    if (c1 == 0) return 0;
  }
}

// Compares by length and not by terminator, so a zero character may be a member of the set.
template <class C>
bool InSet(C c, const C* pSet, int iSetLength) {
  for (int i = 0; i < iSetLength; ++i)
    if (pSet[i] == c) return true;
  return false;
}

template <class C>
const C* FindFirstOfT(const C* p, int n, const C* pSet, int nSet) {
  if (!p || n <= 0 || !pSet || nSet <= 0) return nullptr;
  for (int i = 0; i < n; ++i)
    if (InSet(p[i], pSet, nSet)) return p + i;
  return nullptr;
}

template <class C>
const C* FindFirstNotOfT(const C* p, int n, const C* pSet, int nSet) {
  // The text is tested before the set, since an empty text must give null even when the set is
  // empty too.
  if (!p || n <= 0) return nullptr;
  if (!pSet || nSet <= 0) return p;
  for (int i = 0; i < n; ++i)
    if (!InSet(p[i], pSet, nSet)) return p + i;
  return nullptr;
}

template <class C>
int FindCharPositionsT(const C* p, int n, C c, int iMaximum, int* piPositions) {
  if (!p || !piPositions || iMaximum <= 0) return 0;
  int iFound = 0;
  // Stops once iMaximum positions are stored, so a result equal to iMaximum may mean that further
  // matches exist. In "a,b,c" a search for the comma stores 1 and 3.
  for (int i = 0; i < n && iFound < iMaximum; ++i)
    if (p[i] == c) piPositions[iFound++] = i;
  return iFound;
}

// Needed where long has 64 bits: strtol then returns 5000000000 unchanged, and a plain cast would
// wrap it. With a 32-bit long, strtol has already saturated.
int ClampToInt(long l) {
  if (l > INT_MAX) return INT_MAX;
  if (l < INT_MIN) return INT_MIN;
  return static_cast<int>(l);
}

template <class S>
bool StringToBoolT(const S& s) {
  // Just the first character decides, so "1" and " yes" are both false.
  if (s.empty()) return false;
  switch (s[0]) {
    case 'T': case 't': case 'Y': case 'y': return true;
    default: return false;
  }
}

// Number texts are ASCII; the wide forms widen the narrow text.
std::wstring& Widen(const char* sz, std::wstring& wsOut) {
  // The range form of assign converts each char to one wchar_t, which is correct for ASCII but
  // would not decode UTF-8.
  wsOut.assign(sz, sz + std::strlen(sz));
  return wsOut;
}

}  // namespace

// ---- Byte order ------------------------------------------------------------

unsigned int TwoBytesToIntLE(const void* p) { return static_cast<unsigned int>(ReadLE(p, 2)); }
unsigned int TwoBytesToIntBE(const void* p) { return static_cast<unsigned int>(ReadBE(p, 2)); }
short TwoBytesToShortLE(const void* p) {
  // The step through int16_t makes the top bit a sign: FF FF is 65535 unsigned and -1 here.
  return static_cast<short>(static_cast<int16_t>(static_cast<uint16_t>(ReadLE(p, 2))));
}
int ThreeBytesToIntLE(const void* p, bool bSigned) {
  return FromThreeBytes(static_cast<uint32_t>(ReadLE(p, 3)), bSigned);
}
int ThreeBytesToIntBE(const void* p, bool bSigned) {
  return FromThreeBytes(static_cast<uint32_t>(ReadBE(p, 3)), bSigned);
}
uint32_t FourBytesToIntLE(const void* p) { return static_cast<uint32_t>(ReadLE(p, 4)); }
uint32_t FourBytesToIntBE(const void* p) { return static_cast<uint32_t>(ReadBE(p, 4)); }
uint64_t EightBytesToIntLE(const void* p) { return ReadLE(p, 8); }
uint64_t EightBytesToIntBE(const void* p) { return ReadBE(p, 8); }

void IntToTwoBytesLE(unsigned int u, void* p) { WriteLE(u, p, 2); }
void IntToTwoBytesBE(unsigned int u, void* p) { WriteBE(u, p, 2); }
void ShortToTwoBytesLE(short s, void* p) { WriteLE(static_cast<uint16_t>(s), p, 2); }
void IntToThreeBytesLE(int i, void* p) { WriteLE(ThreeByteForm(i), p, 3); }
void IntToThreeBytesBE(int i, void* p) { WriteBE(ThreeByteForm(i), p, 3); }
void IntToFourBytesLE(uint32_t u, void* p) { WriteLE(u, p, 4); }
void IntToFourBytesBE(uint32_t u, void* p) { WriteBE(u, p, 4); }
void IntToEightBytesLE(uint64_t u, void* p) { WriteLE(u, p, 8); }
void IntToEightBytesBE(uint64_t u, void* p) { WriteBE(u, p, 8); }

void FloatToFourBytesLE(float f, void* p) {
  uint32_t u = 0;
  // Negative zero compares equal to 0.0f, so it leaves u at 0 just as zero does, and its sign bit
  // is not stored.
  if (f != 0.0f && !std::isnan(f)) std::memcpy(&u, &f, sizeof u);
  WriteLE(u, p, 4);
}

float FloatFromFourBytesLE(const void* p) {
  uint32_t u = static_cast<uint32_t>(ReadLE(p, 4));
  float f;
  // Copying the bits avoids reading a uint32_t through a float pointer, which the aliasing rules
  // forbid. Nothing is normalized on reading, so a stored NaN pattern comes back as NaN.
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// ---- Integers and rounding -----------------------------------------------

int Log2(uint64_t u) {
  // u & (u - 1) clears the lowest set bit, so a remainder means a second bit was set: 12 & 11 = 8
  // is refused, 8 & 7 = 0 goes on and counts three shifts. The value 1 also returns 0, so the
  // result alone cannot tell 1 from a refused value.
  if (u == 0 || (u & (u - 1)) != 0) return 0;
  int n = 0;
  while (u > 1) {
    u >>= 1;
    ++n;
  }
  return n;
}

int RoundToInt(double d) { return RoundTo32(d); }
int32_t RoundToLong(double d) { return RoundTo32(d); }
bool IsPowerOfTwo(unsigned int u) { return u != 0 && (u & (u - 1)) == 0; }
// Judged by the bit pattern: INT_MIN becomes 0x80000000, which has a single bit set.
bool IsPowerOfTwo(int i) { return IsPowerOfTwo(static_cast<unsigned int>(i)); }
bool Is64BitProcess() { return false; }

// ---- Character classes and case -------------------------------------------

bool IsSpace(wchar_t c) { return c == L' '; }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsDigit025(wchar_t c) { return c >= L'0' && c <= L'5'; }
bool IsAlphaNumeric(wchar_t c) {
  return IsDigit(c) || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}
wchar_t CharToLowerCase(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c + (L'a' - L'A') : c; }
wchar_t CharToUpperCase(wchar_t c) { return (c >= L'a' && c <= L'z') ? c - (L'a' - L'A') : c; }
bool IsCharMatchIgnoreCase(wchar_t c1, wchar_t c2) {
  // Equality is tried first; otherwise both sides are folded, and characters outside A..Z stay as
  // they are.
  return c1 == c2 || CharToLowerCase(c1) == CharToLowerCase(c2);
}
bool AreDigits(const char* p, int n) { return !p || AreDigitsT(p, n); }
bool AreDigits(const wchar_t* p, int n) { return !p || AreDigitsT(p, n); }

int StringToUpperCase(char* sz) {
  if (!sz) return 0;
  int n = 0;
  for (; sz[n]; ++n)
    if (sz[n] >= 'a' && sz[n] <= 'z') sz[n] = static_cast<char>(sz[n] - ('a' - 'A'));
  return n;
}

// Bytes from 0x80 up lie outside A..Z whether char is signed or not, so UTF-8 sequences pass
// through unchanged and the length stays the same.
int StringToLowerCase(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return static_cast<int>(s.size());
}

int StringToUpperCase(std::string& s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  return static_cast<int>(s.size());
}

int StringToLowerCase(std::wstring& ws) {
  for (wchar_t& c : ws) c = CharToLowerCase(c);
  return static_cast<int>(ws.size());
}

int StringToUpperCase(std::wstring& ws) {
  for (wchar_t& c : ws) c = CharToUpperCase(c);
  return static_cast<int>(ws.size());
}

int StringToLowerCase(const char* p, int n, std::string& sOut) {
  // The output is emptied here too, so the caller does not find an earlier text in it.
  if (!p || n <= 0) {
    sOut.clear();
    return 0;
  }
  sOut.assign(p, static_cast<size_t>(n));
  return StringToLowerCase(sOut);
}

int StringToUpperCase(const char* p, int n, std::string& sOut) {
  if (!p || n <= 0) {
    sOut.clear();
    return 0;
  }
  sOut.assign(p, static_cast<size_t>(n));
  return StringToUpperCase(sOut);
}

int CompareIgnoreCase(const char* sz1, const char* sz2) { return CompareIgnoreCaseT(sz1, sz2); }
int CompareIgnoreCase(const wchar_t* wsz1, const wchar_t* wsz2) {
  return CompareIgnoreCaseT(wsz1, wsz2);
}

wchar_t* wcsnrev(wchar_t* wsz, int iCount) {
  if (!wsz || iCount < 2) return wsz;
  // The indexes meet in the middle, and with an odd count the middle character stays put. A
  // terminator after the first iCount characters is not moved.
  for (int i = 0, j = iCount - 1; i < j; ++i, --j) {
    wchar_t c = wsz[i];
    wsz[i] = wsz[j];
    wsz[j] = c;
  }
  return wsz;
}

// ---- Searching -----------------------------------------------------------------

const char* FindFirstOfChars(const char* p, int n, const char* pSet, int nSet) {
  return FindFirstOfT(p, n, pSet, nSet);
}
const wchar_t* FindFirstOfChars(const wchar_t* p, int n, const wchar_t* pSet, int nSet) {
  return FindFirstOfT(p, n, pSet, nSet);
}
const char* FindFirstNotOfChars(const char* p, int n, const char* pSet, int nSet) {
  return FindFirstNotOfT(p, n, pSet, nSet);
}
const wchar_t* FindFirstNotOfChars(const wchar_t* p, int n, const wchar_t* pSet, int nSet) {
  return FindFirstNotOfT(p, n, pSet, nSet);
}
int FindCharPositions(const char* p, int n, char c, int iMaximum, int* piPositions) {
  return FindCharPositionsT(p, n, c, iMaximum, piPositions);
}
int FindCharPositions(const wchar_t* p, int n, wchar_t c, int iMaximum, int* piPositions) {
  return FindCharPositionsT(p, n, c, iMaximum, piPositions);
}

// ---- Parsing --------------------------------------------------------------------

int StringToInt(const std::string& s) { return ClampToInt(std::strtol(s.c_str(), nullptr, 10)); }
int StringToInt(const std::wstring& ws) {
  return ClampToInt(std::wcstol(ws.c_str(), nullptr, 10));
}
// No clamp is needed: strtoll itself saturates at the 64-bit limits.
int64_t StringToInt64(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }
int64_t StringToInt64(const std::wstring& ws) { return std::wcstoll(ws.c_str(), nullptr, 10); }
double StringToDouble(const std::string& s) { return std::strtod(s.c_str(), nullptr); }
double StringToDouble(const std::wstring& ws) { return std::wcstod(ws.c_str(), nullptr); }
bool StringToBool(const std::string& s) { return StringToBoolT(s); }
bool StringToBool(const std::wstring& ws) { return StringToBoolT(ws); }

// The type of the out-argument picks the overload, and with it the parser.
int StringToValue(const std::wstring& ws, int& iValue) { return iValue = StringToInt(ws); }
int64_t StringToValue(const std::wstring& ws, int64_t& llValue) {
  return llValue = StringToInt64(ws);
}
double StringToValue(const std::wstring& ws, double& dValue) {
  return dValue = StringToDouble(ws);
}
bool StringToValue(const std::wstring& ws, bool& bValue) { return bValue = StringToBool(ws); }

// ---- Number texts -------------------------------------------------------------

std::string& IntToString(int i, std::string& sOut) {
  // The longest text, "-2147483648", takes 12 characters with its terminator.
  char sz[16];
  std::snprintf(sz, sizeof sz, "%d", i);
  return sOut.assign(sz);
}
std::wstring& IntToString(int i, std::wstring& wsOut) {
  char sz[16];
  std::snprintf(sz, sizeof sz, "%d", i);
  return Widen(sz, wsOut);
}
std::string& Int64ToString(int64_t ll, std::string& sOut) {
  // The longest text is the 64-bit minimum, 20 characters and a terminator.
  char sz[32];
  std::snprintf(sz, sizeof sz, "%lld", static_cast<long long>(ll));
  return sOut.assign(sz);
}
std::wstring& Int64ToString(int64_t ll, std::wstring& wsOut) {
  char sz[32];
  std::snprintf(sz, sizeof sz, "%lld", static_cast<long long>(ll));
  return Widen(sz, wsOut);
}
std::string& DoubleToString(double d, std::string& sOut) {
  char sz[64];
  // %g keeps six significant digits, so 1234567 prints as 1.23457e+06 and does not read back as
  // the same value.
  std::snprintf(sz, sizeof sz, "%g", d);
  return sOut.assign(sz);
}
std::wstring& DoubleToString(double d, std::wstring& wsOut) {
  char sz[64];
  std::snprintf(sz, sizeof sz, "%g", d);
  return Widen(sz, wsOut);
}
std::wstring& Int64ToHexDisplay(int64_t ll, std::wstring& wsOut) {
  char sz[32];
  // The value is shown as its unsigned bit pattern, always with 16 digits: 255 ends in 00FF and -1
  // is all F.
  std::snprintf(sz, sizeof sz, "0x%016llX", static_cast<unsigned long long>(ll));
  return Widen(sz, wsOut);
}
std::wstring& BoolToString(bool b, std::wstring& wsOut) { return wsOut = b ? L"True" : L"False"; }

std::wstring& IntToDisplayDecimal(int i, std::wstring& wsOut) {
  // Unsigned magnitude, so that INT_MIN prints too.
  uint32_t u = i < 0 ? 0u - static_cast<uint32_t>(i) : static_cast<uint32_t>(i);
  wchar_t wsz[16];  // 10 digits, 3 separators, sign
  int n = 0, iDigits = 0;
  do {
    // Digits come out lowest first, so the comma goes in before the 4th, 7th and 10th digit. For
    // -1234567 the array holds 765,432,1- and the reversal makes it -1,234,567. The do loop lets 0
    // print one digit.
    if (iDigits > 0 && iDigits % 3 == 0) wsz[n++] = L',';
    wsz[n++] = static_cast<wchar_t>(L'0' + u % 10);
    ++iDigits;
    u /= 10;
  } while (u != 0);
  if (i < 0) wsz[n++] = L'-';
  wcsnrev(wsz, n);
  return wsOut.assign(wsz, static_cast<size_t>(n));
}

// ---- Formatted printing ---------------------------------------------------------

int SNPrintF(char* szBuffer, int iSize, const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  // The list is started and ended here; VSNPrintF just consumes it, and it must not be read again
  // after the call.
  int iResult = VSNPrintF(szBuffer, iSize, szFormat, args);
  va_end(args);
  return iResult;
}

int VSNPrintF(char* szBuffer, int iSize, const char* szFormat, va_list args) {
  // A negative size must never reach vsnprintf as a huge size_t.
  if (!szBuffer || iSize <= 0) return std::vsnprintf(nullptr, 0, szFormat, args);
  // The result can be iSize or more; the text was then cut to iSize - 1 characters and terminated.
  return std::vsnprintf(szBuffer, static_cast<size_t>(iSize), szFormat, args);
}

int SWPrintF(wchar_t* wszBuffer, int iSize, const wchar_t* wszFormat, ...) {
  va_list args;
  va_start(args, wszFormat);
  int iResult = VSWPrintF(wszBuffer, iSize, wszFormat, args);
  va_end(args);
  return iResult;
}

int VSWPrintF(wchar_t* wszBuffer, int iSize, const wchar_t* wszFormat, va_list args) {
  // vswprintf does not report the needed length as vsnprintf does, so there is no measuring call
  // to make here.
  if (!wszBuffer || iSize <= 0) return -1;
  return std::vswprintf(wszBuffer, static_cast<size_t>(iSize), wszFormat, args);
}

}  // namespace mu
