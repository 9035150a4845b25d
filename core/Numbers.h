// The smallest helpers of the utility namespace: integers and floats in a
// fixed byte order (read and written one byte at a time, so buffers need no
// alignment), rounding, ASCII character classes and case, searching in
// counted text, number parsing and number texts, bounded printf.
//
// Counted text is a pointer and an int length; a length of 0 or less means
// empty. Output buffer sizes include the terminating zero. A function that
// fills a string replaces its whole content. Nothing here keeps state, takes
// a lock or logs, so every function may run on any thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace mu {

// ---- Byte order (LE: least significant byte first; BE: most first) ------

unsigned int TwoBytesToIntLE(const void* pBytes);
unsigned int TwoBytesToIntBE(const void* pBytes);
// Signed 16-bit, sign-extended.
short TwoBytesToShortLE(const void* pBytes);
// Unsigned 24-bit; with bSigned, a set top bit gives the value minus 0x1000000.
int ThreeBytesToIntLE(const void* pBytes, bool bSigned);
int ThreeBytesToIntBE(const void* pBytes, bool bSigned);
uint32_t FourBytesToIntLE(const void* pBytes);
uint32_t FourBytesToIntBE(const void* pBytes);
uint64_t EightBytesToIntLE(const void* pBytes);
uint64_t EightBytesToIntBE(const void* pBytes);

// Writers take the value first and the destination second.
void IntToTwoBytesLE(unsigned int uValue, void* pBytes);  // low 16 bits
void IntToTwoBytesBE(unsigned int uValue, void* pBytes);
void ShortToTwoBytesLE(short sValue, void* pBytes);
// Bits 0..15 in the two lower bytes; the top byte holds bits 16..22 and the
// sign in bit 7 (24-bit two's complement for -8388608..8388607).
void IntToThreeBytesLE(int iValue, void* pBytes);
void IntToThreeBytesBE(int iValue, void* pBytes);
void IntToFourBytesLE(uint32_t uValue, void* pBytes);
void IntToFourBytesBE(uint32_t uValue, void* pBytes);
void IntToEightBytesLE(uint64_t uValue, void* pBytes);
void IntToEightBytesBE(uint64_t uValue, void* pBytes);

// IEEE 754 single precision, little-endian; zero, negative zero and NaN are
// written as four zero bytes.
void FloatToFourBytesLE(float fValue, void* pBytes);
float FloatFromFourBytesLE(const void* pBytes);

// ---- Integers and rounding ----------------------------------------------

// n when the value is exactly 2^n, else 0 (0 included).
int Log2(uint64_t uValue);
// Halves round away from zero; the result saturates at the 32-bit limits
// (NaN gives 0).
int RoundToInt(double dValue);
int32_t RoundToLong(double dValue);
// Exactly one bit set.
bool IsPowerOfTwo(int iValue);
bool IsPowerOfTwo(unsigned int uValue);
bool Is64BitProcess();

// ---- Character classes and case (ASCII only) ----------------------------

bool IsSpace(wchar_t c);        // the blank only
bool IsDigit(wchar_t c);        // 0..9
bool IsDigit025(wchar_t c);     // 0..5
bool IsAlphaNumeric(wchar_t c); // 0..9, A..Z, a..z
wchar_t CharToLowerCase(wchar_t c);
wchar_t CharToUpperCase(wchar_t c);
bool IsCharMatchIgnoreCase(wchar_t c1, wchar_t c2);
// True when every character is 0..9 (and for a length of 0 or less).
bool AreDigits(const char* pText, int iLength);
bool AreDigits(const wchar_t* pText, int iLength);

// In place on a zero-terminated array; returns the length.
int StringToUpperCase(char* szText);
// In place; return the number of characters.
int StringToLowerCase(std::string& sText);
int StringToUpperCase(std::string& sText);
int StringToLowerCase(std::wstring& wsText);
int StringToUpperCase(std::wstring& wsText);
// Converted copy of counted text into sOut; returns the length.
int StringToLowerCase(const char* pText, int iLength, std::string& sOut);
int StringToUpperCase(const char* pText, int iLength, std::string& sOut);

// 0 when equal after upper-casing a..z; otherwise +/- the 1-based position of
// the first difference (positive when the first text is greater there).
int CompareIgnoreCase(const char* sz1, const char* sz2);
int CompareIgnoreCase(const wchar_t* wsz1, const wchar_t* wsz2);
// Reverses the first iCount characters in place; returns the array.
wchar_t* wcsnrev(wchar_t* wszText, int iCount);

// ---- Searching in counted text ------------------------------------------

// First character that occurs in the set; null when none or the set is empty.
const char* FindFirstOfChars(const char* pText, int iLength, const char* pSet, int iSetLength);
const wchar_t* FindFirstOfChars(const wchar_t* pText, int iLength, const wchar_t* pSet,
                                int iSetLength);
// First character not in the set; the start when the set is empty; null when
// the text is empty or all of it is in the set.
const char* FindFirstNotOfChars(const char* pText, int iLength, const char* pSet,
                                int iSetLength);
const wchar_t* FindFirstNotOfChars(const wchar_t* pText, int iLength, const wchar_t* pSet,
                                   int iSetLength);
// Writes at most iMaximum 0-based positions of c; returns how many.
int FindCharPositions(const char* pText, int iLength, char c, int iMaximum, int* piPositions);
int FindCharPositions(const wchar_t* pText, int iLength, wchar_t c, int iMaximum,
                      int* piPositions);

// ---- Parsing (bad text is not reported) ---------------------------------

// Base-10 strtol: leading white space and sign accepted, stops at the first
// other character, no digits give 0, out of range gives the 32-bit limits.
int StringToInt(const std::string& sText);
int StringToInt(const std::wstring& wsText);
int64_t StringToInt64(const std::string& sText);
int64_t StringToInt64(const std::wstring& wsText);
double StringToDouble(const std::string& sText);
double StringToDouble(const std::wstring& wsText);
// True when the first character is T, t, Y or y.
bool StringToBool(const std::string& sText);
bool StringToBool(const std::wstring& wsText);
// The matching conversion, stored into the out-argument and returned.
int StringToValue(const std::wstring& wsText, int& iValue);
int64_t StringToValue(const std::wstring& wsText, int64_t& llValue);
double StringToValue(const std::wstring& wsText, double& dValue);
bool StringToValue(const std::wstring& wsText, bool& bValue);

// ---- Number texts (the string is replaced and returned) ------------------

std::string& IntToString(int iValue, std::string& sOut);             // "%d"
std::wstring& IntToString(int iValue, std::wstring& wsOut);
std::string& Int64ToString(int64_t llValue, std::string& sOut);      // "%lld"
std::wstring& Int64ToString(int64_t llValue, std::wstring& wsOut);
std::string& DoubleToString(double dValue, std::string& sOut);       // "%g"
std::wstring& DoubleToString(double dValue, std::wstring& wsOut);
std::wstring& Int64ToHexDisplay(int64_t llValue, std::wstring& wsOut);  // "0x%016llX"
std::wstring& BoolToString(bool bValue, std::wstring& wsOut);          // "True"/"False"
// Digits with "," after every third from the right, "-" for a negative value.
std::wstring& IntToDisplayDecimal(int iValue, std::wstring& wsOut);

// ---- Formatted printing into buffers -------------------------------------

// vsnprintf's result (the length the whole text needs). A size of 0 or less
// writes nothing.
int SNPrintF(char* szBuffer, int iSize, const char* szFormat, ...)
    __attribute__((format(printf, 3, 4)));
int VSNPrintF(char* szBuffer, int iSize, const char* szFormat, va_list args)
    __attribute__((format(printf, 3, 0)));
// vswprintf's result: negative when the text does not fit (or the size is 0
// or less, when nothing is written).
int SWPrintF(wchar_t* wszBuffer, int iSize, const wchar_t* wszFormat, ...);
int VSWPrintF(wchar_t* wszBuffer, int iSize, const wchar_t* wszFormat, va_list args);

}  // namespace mu
