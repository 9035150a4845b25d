// UTF-8 <-> wide text, hexadecimal, Base64 and CRC-7 (see TextConversion.h).
#include "core/TextConversion.h"

#include <climits>
#include <cstddef>
#include <memory>
#include <new>

namespace mu {
namespace {

// ---- UTF-8 encoding ----------------------------------------------------------

inline uint32_t Value(wchar_t c) { return static_cast<uint32_t>(c); }

const uint32_t kReplacement = 0xFFFD;

// A surrogate is no character on its own: written as it is it would give
// bytes that no UTF-8 reader (ours included) accepts, so it is written as
// U+FFFD, which takes the same three bytes.
inline uint32_t Writable(uint32_t v) { return v >= 0xD800 && v <= 0xDFFF ? kReplacement : v; }

// Bytes one value needs; 0 for values above U+10FFFF, which are dropped.
inline int EncodedSize(uint32_t v) {
  if (v <= 0x7F) return 1;
  if (v <= 0x7FF) return 2;
  if (v <= 0xFFFF) return 3;
  if (v <= 0x10FFFF) return 4;
  return 0;
}

inline void Encode(uint32_t v, int iSize, char* p) {
  unsigned char* q = reinterpret_cast<unsigned char*>(p);
  switch (iSize) {
    case 1:
      q[0] = static_cast<unsigned char>(v);
      break;
    case 2:
      q[0] = static_cast<unsigned char>(0xC0 | (v >> 6));
      q[1] = static_cast<unsigned char>(0x80 | (v & 0x3F));
      break;
    case 3:
      q[0] = static_cast<unsigned char>(0xE0 | (v >> 12));
      q[1] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
      q[2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
      break;
    case 4:
      q[0] = static_cast<unsigned char>(0xF0 | (v >> 18));
      q[1] = static_cast<unsigned char>(0x80 | ((v >> 12) & 0x3F));
      q[2] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
      q[3] = static_cast<unsigned char>(0x80 | (v & 0x3F));
      break;
    default:
      break;
  }
}

// The value that starts at p[i] and the units it takes. Wide and 32-bit text
// hold one value per unit; in 16-bit units a high surrogate followed by a
// low one is the pair of one character above U+FFFF.
inline uint32_t NextValue(const wchar_t* p, int i, int, int& iUnits) {
  iUnits = 1;
  return Writable(Value(p[i]));
}
inline uint32_t NextValue(const uint32_t* p, int i, int, int& iUnits) {
  iUnits = 1;
  return Writable(p[i]);
}
inline uint32_t NextValue(const uint16_t* p, int i, int n, int& iUnits) {
  iUnits = 1;
  uint32_t v = p[i];
  if (v >= 0xD800 && v <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
    iUnits = 2;
    return 0x10000 + ((v - 0xD800) << 10) + (p[i + 1] - 0xDC00u);
  }
  return Writable(v);
}

// Saturates at INT_MAX rather than wrapping for absurdly long texts.
template <class T>
int EncodedLength(const T* p, int n) {
  if (!p) return 0;
  int64_t ll = 0;
  int iUnits = 1;
  for (int i = 0; i < n; i += iUnits) {
    ll += EncodedSize(NextValue(p, i, n, iUnits));
    if (ll >= INT_MAX) return INT_MAX;
  }
  return static_cast<int>(ll);
}

template <class T>
int EncodeInto(const T* p, int n, char* pBuffer, int iBufferSize) {
  if (!pBuffer || iBufferSize <= 0) return 0;
  int iPos = 0;
  if (p) {
    int iUnits = 1;
    for (int i = 0; i < n; i += iUnits) {
      uint32_t v = NextValue(p, i, n, iUnits);
      int iSize = EncodedSize(v);
      if (iSize == 0) continue;
      // Whole characters only, and the terminator must still fit.
      if (iSize + 1 > iBufferSize - iPos) break;
      Encode(v, iSize, pBuffer + iPos);
      iPos += iSize;
    }
  }
  pBuffer[iPos] = 0;
  return iPos;
}

// ---- UTF-8 decoding ----------------------------------------------------------

// Bytes of the well-formed sequence that b leads (Unicode's table of
// well-formed byte sequences), 0 when b can lead none: a stray continuation
// byte, C0 and C1 (always overlong) and F5..FF (above U+10FFFF or no UTF-8
// at all). The second byte's range is narrowed where the lead alone would
// allow an overlong form (E0, F0), a surrogate (ED) or a value above
// U+10FFFF (F4); every later byte is 80..BF.
inline int SequenceLength(uint32_t b, uint32_t& uSecondLow, uint32_t& uSecondHigh) {
  uSecondLow = 0x80;
  uSecondHigh = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) {
    if (b == 0xE0) uSecondLow = 0xA0;
    if (b == 0xED) uSecondHigh = 0x9F;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (b == 0xF0) uSecondLow = 0x90;
    if (b == 0xF4) uSecondHigh = 0x8F;
    return 4;
  }
  return 0;
}

// Converts well-formed UTF-8 only. At the first ill-formed sequence (a byte
// that leads none, a following byte out of range, or a sequence cut off by
// the end) it stops before that sequence and sets *ppBad to the address of
// the byte after the sequence's first byte. iBufferSize is 64-bit so that a
// byte count of INT_MAX plus the terminator stays representable.
int DecodeInto(const char* pText, int n, wchar_t* pBuffer, int64_t iBufferSize,
               const char** ppBad) {
  if (ppBad) *ppBad = nullptr;
  if (!pBuffer || iBufferSize <= 0) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pText);
  if (!p) n = 0;
  int i = 0, iOut = 0;
  while (i < n && iOut < iBufferSize - 1) {
    uint32_t b = p[i];
    if (b < 0x80) {
      pBuffer[iOut++] = static_cast<wchar_t>(b);
      ++i;
      continue;
    }
    uint32_t uLow, uHigh;
    int iSize = SequenceLength(b, uLow, uHigh);
    uint32_t v = b & (0x7Fu >> iSize);
    bool bGood = iSize > 0 && n - i >= iSize;
    for (int k = 1; bGood && k < iSize; ++k) {
      uint32_t c = p[i + k];
      if (c < uLow || c > uHigh) bGood = false;
      v = (v << 6) | (c & 0x3F);
      uLow = 0x80;
      uHigh = 0xBF;
    }
    if (!bGood) {
      if (ppBad) *ppBad = pText + i + 1;
      break;
    }
    pBuffer[iOut++] = static_cast<wchar_t>(v);
    i += iSize;
  }
  pBuffer[iOut] = 0;
  return iOut;
}

// ---- Hexadecimal ---------------------------------------------------------------

const char* Digits(ELetterCase eCase) {
  return eCase == eLetterCaseUpper ? "0123456789ABCDEF" : "0123456789abcdef";
}

void ToHex(const unsigned char* p, int n, ELetterCase eCase, bool bReverse, char* pOut) {
  if (!p || !pOut || n <= 0) return;
  const char* pDigits = Digits(eCase);
  for (int i = 0; i < n; ++i) {
    unsigned char b = p[bReverse ? n - 1 - i : i];
    pOut[2 * i] = pDigits[b >> 4];
    pOut[2 * i + 1] = pDigits[b & 0x0F];
  }
}

void ToHexString(const void* p, int n, ELetterCase eCase, bool bReverse, std::string& sOut) {
  if (!p || n <= 0) {
    sOut.clear();
    return;
  }
  sOut.resize(2 * static_cast<size_t>(n));
  ToHex(static_cast<const unsigned char*>(p), n, eCase, bReverse, &sOut[0]);
}

inline int HexValue(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

inline uint32_t Unit(char c) { return static_cast<unsigned char>(c); }
inline uint32_t Unit(wchar_t c) { return static_cast<uint32_t>(c); }

template <class C>
int HexTwoCharsT(const C* p) {
  if (!p) return -1;
  int iHigh = HexValue(Unit(p[0]));
  if (iHigh < 0) return -1;  // also stops at a terminator before reading on
  int iLow = HexValue(Unit(p[1]));
  if (iLow < 0) return -1;
  return iHigh << 4 | iLow;
}

template <class C>
int HexCharsT(const C* p, int iMaximum) {
  if (!p) return 0;
  uint32_t u = 0;
  for (int i = 0; i < iMaximum && p[i] != 0; ++i) {
    int iDigit = HexValue(Unit(p[i]));
    if (iDigit < 0) return -1;
    u = (u << 4) | static_cast<uint32_t>(iDigit);
  }
  return static_cast<int>(u);
}

int FromHex(const char* pHex, int n, void* pOut, bool bReverse) {
  if (!pHex || !pOut || n <= 0) return 0;
  int iBytes = n / 2;
  unsigned char* q = static_cast<unsigned char*>(pOut);
  for (int k = 0; k < iBytes; ++k) {
    int iByte = HexTwoCharsT(pHex + 2 * k);
    q[bReverse ? iBytes - 1 - k : k] = static_cast<unsigned char>(iByte < 0 ? 0xFF : iByte);
  }
  return iBytes;
}

// ---- Base64 ------------------------------------------------------------------------

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline int Base64Value(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

template <class C>
int Base64EncodeT(const void* pBytes, int n, C* pOut, int iOutSize) {
  if (!pOut || iOutSize <= 0) return 0;
  const unsigned char* p = static_cast<const unsigned char*>(pBytes);
  if (!p) n = 0;
  int iOut = 0;
  for (int i = 0; i < n; i += 3) {
    int iLeft = n - i;
    uint32_t u = static_cast<uint32_t>(p[i]) << 16;
    if (iLeft > 1) u |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (iLeft > 2) u |= p[i + 2];
    char group[4] = {kBase64[u >> 18], kBase64[(u >> 12) & 0x3F],
                     iLeft > 1 ? kBase64[(u >> 6) & 0x3F] : '=',
                     iLeft > 2 ? kBase64[u & 0x3F] : '='};
    for (char c : group) {
      if (iOut >= iOutSize) return iOut;  // full: no room for a terminator either
      pOut[iOut++] = static_cast<C>(c);
    }
  }
  if (iOut < iOutSize) pOut[iOut] = 0;
  return iOut;
}

template <class C>
int Base64DecodeT(const C* pText, int n, void* pOut, int iOutSize) {
  if (!pOut || iOutSize <= 0) return 0;
  if (!pText) n = 0;
  unsigned char* q = static_cast<unsigned char*>(pOut);
  int iOut = 0;
  for (int i = 0; n - i >= 4 && iOut < iOutSize; i += 4) {
    int v0 = Base64Value(Unit(pText[i]));
    int v1 = Base64Value(Unit(pText[i + 1]));
    int v2 = Base64Value(Unit(pText[i + 2]));
    int v3 = Base64Value(Unit(pText[i + 3]));
    if (v0 < 0) {
      q[iOut] = 0;
      return iOut;
    }
    if (v1 < 0) continue;
    q[iOut++] = static_cast<unsigned char>(v0 << 2 | v1 >> 4);
    if (v2 < 0 || iOut >= iOutSize) continue;
    q[iOut++] = static_cast<unsigned char>((v1 << 4 | v2 >> 2) & 0xFF);
    if (v3 < 0 || iOut >= iOutSize) continue;
    q[iOut++] = static_cast<unsigned char>((v2 << 6 | v3) & 0xFF);
  }
  if (iOut < iOutSize) q[iOut] = 0;
  return iOut;
}

// ---- CRC-7 -------------------------------------------------------------------------

struct SCrc7Table {
  unsigned char m_aucTable[256];
  constexpr SCrc7Table() : m_aucTable() {
    for (int i = 0; i < 256; ++i) {
      unsigned int uCrc = static_cast<unsigned int>(i);
      for (int iBit = 0; iBit < 8; ++iBit) {
        // The register is the top 7 bits of the byte; 0x12 is x^3 + 1 aligned.
        uCrc = (uCrc & 0x80) ? ((uCrc << 1) ^ 0x12) : (uCrc << 1);
      }
      m_aucTable[i] = static_cast<unsigned char>((uCrc >> 1) & 0x7F);
    }
  }
};
constexpr SCrc7Table kCrc7;

}  // namespace

// ---- Wide text to UTF-8 ----------------------------------------------------------

int GetConvertedStringLength(const wchar_t* p, int n) { return EncodedLength(p, n); }

int ConvertString(const wchar_t* p, int n, char* pBuffer, int iBufferSize) {
  return EncodeInto(p, n, pBuffer, iBufferSize);
}

int ConvertString(const wchar_t* p, int n, std::string& sOut) {
  int iLength = EncodedLength(p, n);
  if (iLength >= INT_MAX) {
    sOut.clear();
    return 0;
  }
  char szStack[999];
  std::unique_ptr<char[]> pHeap;
  char* pBuffer = szStack;
  if (iLength + 1 > static_cast<int>(sizeof szStack)) {
    pHeap.reset(new (std::nothrow) char[static_cast<size_t>(iLength) + 1]);
    if (!pHeap) {
      sOut.clear();
      return 0;
    }
    pBuffer = pHeap.get();
  }
  int iWritten = EncodeInto(p, n, pBuffer, iLength + 1);
  sOut.assign(pBuffer, static_cast<size_t>(iWritten));
  return iWritten;
}

std::string WideStringToNarrow(const std::wstring& ws) {
  std::string s;
  ConvertString(ws.data(), static_cast<int>(ws.size() > INT_MAX ? INT_MAX : ws.size()), s);
  return s;
}

int GetConvertedStringLength16(const uint16_t* p, int n) { return EncodedLength(p, n); }
int ConvertString16(const uint16_t* p, int n, char* pBuffer, int iBufferSize) {
  return EncodeInto(p, n, pBuffer, iBufferSize);
}
int GetConvertedStringLength32(const uint32_t* p, int n) { return EncodedLength(p, n); }
int ConvertString32(const uint32_t* p, int n, char* pBuffer, int iBufferSize) {
  return EncodeInto(p, n, pBuffer, iBufferSize);
}

// ---- UTF-8 to wide text ----------------------------------------------------------

int ConvertString(const char* p, int n, wchar_t* pBuffer, int iBufferSize) {
  return DecodeInto(p, n, pBuffer, iBufferSize, nullptr);
}

int ConvertString(const char* p, int n, std::wstring& wsOut, const char** ppBad) {
  if (ppBad) *ppBad = nullptr;
  if (!p || n <= 0) {
    wsOut.clear();
    return 0;
  }
  int64_t llSize = static_cast<int64_t>(n) + 1;
  wchar_t wszStack[250];  // 1000 bytes
  std::unique_ptr<wchar_t[]> pHeap;
  wchar_t* pBuffer = wszStack;
  if (llSize * static_cast<int64_t>(sizeof(wchar_t)) >= 1000) {
    pHeap.reset(new (std::nothrow) wchar_t[static_cast<size_t>(llSize)]);
    if (!pHeap) {
      wsOut.clear();
      return 0;
    }
    pBuffer = pHeap.get();
  }
  int iWritten = DecodeInto(p, n, pBuffer, llSize, ppBad);
  wsOut.assign(pBuffer, static_cast<size_t>(iWritten));
  return iWritten;
}

int ConvertString(const char* p, int n, std::wstring& wsOut) {
  return ConvertString(p, n, wsOut, nullptr);
}

// ---- ISO-8859-1, US-ASCII and UTF-16 bytes to wide text ----------------------------

int ConvertLatin1String(const char* p, int n, std::wstring& wsOut) {
  wsOut.clear();
  if (!p || n <= 0) return 0;
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(p);
  wsOut.assign(pb, pb + n);
  return n;
}

int ConvertASCIIString(const char* p, int n, std::wstring& wsOut, const char** ppBad) {
  if (ppBad) *ppBad = nullptr;
  wsOut.clear();
  if (!p || n <= 0) return 0;
  int i = 0;
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  if (i < n && ppBad) *ppBad = p + i;
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(p);
  wsOut.assign(pb, pb + i);
  return i;
}

int ConvertUTF16String(const char* p, int n, bool bBigEndian, std::wstring& wsOut,
                       const char** ppBad) {
  if (ppBad) *ppBad = nullptr;
  wsOut.clear();
  if (!p || n <= 0) return 0;
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(p);
  auto Unit = [pb, bBigEndian](int i) -> uint32_t {
    return bBigEndian ? (uint32_t(pb[i]) << 8 | pb[i + 1]) : (uint32_t(pb[i + 1]) << 8 | pb[i]);
  };
  wsOut.reserve(static_cast<size_t>(n / 2));
  int i = 0;
  for (; i + 1 < n; i += 2) {
    uint32_t u = Unit(i);
    if (u >= 0xDC00 && u <= 0xDFFF) break;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= n) break;
      uint32_t uLow = Unit(i + 2);
      if (uLow < 0xDC00 || uLow > 0xDFFF) break;
      wsOut.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (uLow - 0xDC00)));
      i += 2;
      continue;
    }
    wsOut.push_back(static_cast<wchar_t>(u));
  }
  if (i < n && ppBad) *ppBad = p + i;
  return static_cast<int>(wsOut.size());
}

// ---- Hexadecimal ---------------------------------------------------------------------

void BufferToHex(const void* p, int n, ELetterCase eCase, char* pOut) {
  ToHex(static_cast<const unsigned char*>(p), n, eCase, false, pOut);
}
void BufferToHex(const void* p, int n, ELetterCase eCase, std::string& sOut) {
  ToHexString(p, n, eCase, false, sOut);
}
void BufferToHexRev(const void* p, int n, ELetterCase eCase, char* pOut) {
  ToHex(static_cast<const unsigned char*>(p), n, eCase, true, pOut);
}
void BufferToHexRev(const void* p, int n, ELetterCase eCase, std::string& sOut) {
  ToHexString(p, n, eCase, true, sOut);
}

int HexCharToInt(char c) { return HexValue(Unit(c)); }
int HexCharToInt(wchar_t c) { return HexValue(Unit(c)); }
int HexTwoCharsToInt(const char* p) { return HexTwoCharsT(p); }
int HexTwoCharsToInt(const wchar_t* p) { return HexTwoCharsT(p); }
int HexCharsToInt(const char* p, int iMaximum) { return HexCharsT(p, iMaximum); }
int HexCharsToInt(const wchar_t* p, int iMaximum) { return HexCharsT(p, iMaximum); }
int HexToBin(const char* pHex, int n, void* pOut) { return FromHex(pHex, n, pOut, false); }
int HexToBinRev(const char* pHex, int n, void* pOut) { return FromHex(pHex, n, pOut, true); }

char IntToHexChar(int i) {
  if (i < 0 || i > 15) return 0;
  return "0123456789ABCDEF"[i];
}

// ---- Base64 --------------------------------------------------------------------------

int base64_encode(const void* p, int n, char* pOut, int iOutSize) {
  return Base64EncodeT(p, n, pOut, iOutSize);
}
int base64_encode(const void* p, int n, wchar_t* pOut, int iOutSize) {
  return Base64EncodeT(p, n, pOut, iOutSize);
}
int base64_decode(const char* pText, int n, void* pOut, int iOutSize) {
  return Base64DecodeT(pText, n, pOut, iOutSize);
}
int base64_decode(const wchar_t* pText, int n, void* pOut, int iOutSize) {
  return Base64DecodeT(pText, n, pOut, iOutSize);
}
int base64_charvalue(wchar_t c) { return Base64Value(Unit(c)); }

// ---- CRC-7 ------------------------------------------------------------------------------

unsigned char CalcCRC7(unsigned char ucStart, const void* pBytes, int n) {
  // A start value above 127 would index past the table.
  unsigned int uCrc = ucStart & 0x7F;
  const unsigned char* p = static_cast<const unsigned char*>(pBytes);
  if (!p) return static_cast<unsigned char>(uCrc);
  for (int i = 0; i < n; ++i) uCrc = kCrc7.m_aucTable[((uCrc << 1) ^ p[i]) & 0xFF];
  return static_cast<unsigned char>(uCrc);
}

}  // namespace mu
