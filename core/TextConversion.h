// Conversions between the wide text of the data model (one wchar_t holds one
// code point) and UTF-8 on the wire and in files, the hexadecimal and Base64
// codecs and the CRC-7 of MMC/SD cards.
//
// Counted text is a pointer and an int count of elements (bytes or
// characters) without terminator; output buffer sizes include the terminating
// zero. No state, no locks, no logging: safe on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace mu {

// Letter case of hex digits: 1 upper, any other value lower.
enum ELetterCase : int {
  eLetterCaseUpper = 1,
  eLetterCaseLower = 2,
};

// ---- Wide text to UTF-8 ---------------------------------------------------
// Each value, taken as unsigned 32 bits, gives 1 to 4 bytes, up to U+10FFFF
// included; values above it are dropped without a report. A surrogate value
// is no character and is written as U+FFFD (the same three bytes), so the
// output is always well-formed UTF-8. No byte order mark is produced.

// UTF-8 bytes the characters need, without terminator.
int GetConvertedStringLength(const wchar_t* pText, int iLength);
// Writes whole characters only and always the terminator (size 0: nothing;
// size 1: only the terminator). Returns the bytes written before it.
int ConvertString(const wchar_t* pText, int iLength, char* pBuffer, int iBufferSize);
// Replaces sOut; returns its length in bytes (0 and empty when memory fails).
int ConvertString(const wchar_t* pText, int iLength, std::string& sOut);
std::string WideStringToNarrow(const std::wstring& wsText);
// The same over UTF-16 units (a high and a low surrogate in a row are one
// character; a surrogate alone is U+FFFD) and over 32-bit units.
int GetConvertedStringLength16(const uint16_t* pUnits, int iLength);
int ConvertString16(const uint16_t* pUnits, int iLength, char* pBuffer, int iBufferSize);
int GetConvertedStringLength32(const uint32_t* pUnits, int iLength);
int ConvertString32(const uint32_t* pUnits, int iLength, char* pBuffer, int iBufferSize);

// ---- UTF-8 to wide text ---------------------------------------------------
// Only well-formed UTF-8 is converted. Conversion stops, keeping what it has,
// at the end of the input, when the output is full, and before the first
// ill-formed sequence: a stray continuation byte, a byte that leads no
// sequence (C0, C1, F5..FF), a following byte out of its range (overlong
// forms, surrogates, values above U+10FFFF) or a sequence cut off by the end
// of the input. Then *ppBadPosition is the address of the byte after the
// first byte of that sequence (so the fault starts at *ppBadPosition - 1);
// it is null when none was met. Callers that read outside text refuse the
// text when it is not null, as a shorter text could mean something else.

// iBufferSize in characters; terminated whenever the size is at least 1.
// Returns the characters written before the terminator.
int ConvertString(const char* pText, int iLength, wchar_t* pBuffer, int iBufferSize);
// Replace wsOut; return its length in characters (embedded zeros kept).
int ConvertString(const char* pText, int iLength, std::wstring& wsOut,
                  const char** ppBadPosition);
int ConvertString(const char* pText, int iLength, std::wstring& wsOut);

// ---- ISO-8859-1, US-ASCII and UTF-16 bytes to wide text --------------------
// The other encodings an XML document may name. Like the UTF-8 reader, each
// replaces wsOut with what it could read and stops before the first byte it
// cannot: *ppBadPosition (when given) is then that byte's address, null when
// all was read. Returns the characters written.

// Every byte is the character of the same number; nothing is refused.
int ConvertLatin1String(const char* pText, int iLength, std::wstring& wsOut);
// Bytes 0..127 only.
int ConvertASCIIString(const char* pText, int iLength, std::wstring& wsOut,
                       const char** ppBadPosition);
// Pairs of bytes in the given order; a high surrogate followed by a low one
// is one character. A lone surrogate or an odd byte at the end stops it
// (the position is the unit's first byte).
int ConvertUTF16String(const char* pBytes, int iLength, bool bBigEndian, std::wstring& wsOut,
                       const char** ppBadPosition);

// ---- Hexadecimal ----------------------------------------------------------

// Two digits per byte, high nibble first. The array form writes exactly
// 2 x iLength characters and no terminator.
void BufferToHex(const void* pBytes, int iLength, ELetterCase eCase, char* pOut);
void BufferToHex(const void* pBytes, int iLength, ELetterCase eCase, std::string& sOut);
// The same with the bytes taken from the last to the first.
void BufferToHexRev(const void* pBytes, int iLength, ELetterCase eCase, char* pOut);
void BufferToHexRev(const void* pBytes, int iLength, ELetterCase eCase, std::string& sOut);
// 0..15, or -1 for a character that is no hex digit.
int HexCharToInt(char c);
int HexCharToInt(wchar_t c);
// Value of the first two characters, -1 when either is no hex digit (the
// second is not read when the first is none).
int HexTwoCharsToInt(const char* pText);
int HexTwoCharsToInt(const wchar_t* pText);
// At most iMaximum digits, stopping at a zero character; wraps past 8 digits;
// -1 on a character that is no hex digit; 0 for empty text or iMaximum <= 0.
int HexCharsToInt(const char* pText, int iMaximum);
int HexCharsToInt(const wchar_t* pText, int iMaximum);
// Writes iLength / 2 bytes (a pair that is not two hex digits gives 0xFF)
// and returns that count; pOut must hold them.
int HexToBin(const char* pHex, int iLength, void* pOut);
// The same with byte k stored at position iLength / 2 - 1 - k.
int HexToBinRev(const char* pHex, int iLength, void* pOut);
// Upper-case digit of 0..15; the zero character for any other value.
char IntToHexChar(int iValue);

// ---- Base64 (RFC 4648 alphabet with "=" padding, no line breaks) ----------

// Writes at most iOutSize characters (cut inside a group when it ends there)
// and a terminator only when room is left; returns the characters written.
int base64_encode(const void* pBytes, int iLength, char* pOut, int iOutSize);
int base64_encode(const void* pBytes, int iLength, wchar_t* pOut, int iOutSize);
// Groups of 4 while 4 characters and output room remain; a first invalid
// character ends decoding (writing a zero byte there), an invalid second one
// skips the group, an invalid third or fourth ends the group early. A zero
// byte follows the output when room is left. Returns the bytes decoded.
int base64_decode(const char* pText, int iLength, void* pOut, int iOutSize);
int base64_decode(const wchar_t* pText, int iLength, void* pOut, int iOutSize);
// 0..63, or -1 outside the alphabet ("=" included).
int base64_charvalue(wchar_t c);

// ---- CRC-7 (x^7 + x^3 + 1, MSB first: MMC/SD cards) ------------------------

// ucStart in 0..127 (0 to begin) lets a computation continue across pieces;
// returns the 7-bit register. The card byte is (crc << 1) | 1.
unsigned char CalcCRC7(unsigned char ucStart, const void* pBytes, int iLength);

}  // namespace mu
