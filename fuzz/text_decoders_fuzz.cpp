// Arbitrary bytes into the UTF-8, Base64 and hex decoders. Output buffers are
// allocated at exactly the size passed, so a write past them is caught, and
// the round trips the codecs guarantee are checked: UTF-8 is read only where
// well-formed, and whatever wide values are written give well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "core/TextConversion.h"

namespace {

void Check(bool b) {
  if (!b) __builtin_trap();
}

// What the encoder makes of a value: surrogates become U+FFFD, values
// above U+10FFFF are dropped (-1).
int64_t Written(uint32_t u) {
  if (u > 0x10FFFF) return -1;
  return u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u;
}

void Utf8(const char* p, int n, int iSmall) {
  std::wstring ws;
  const char* pBad = p;
  int iChars = mu::ConvertString(p, n, ws, &pBad);
  Check(iChars == static_cast<int>(ws.size()) && iChars <= n);
  Check(pBad == nullptr || (pBad > p && pBad <= p + n));
  // Only well-formed text is converted: it encodes back to exactly the bytes
  // it came from (all of them, or those before the fault), and holds no
  // surrogate and nothing above U+10FFFF.
  for (wchar_t c : ws) Check(Written(static_cast<uint32_t>(c)) == static_cast<uint32_t>(c));
  std::string sSame;
  mu::ConvertString(ws.data(), iChars, sSame);
  const size_t uGood = pBad ? static_cast<size_t>(pBad - 1 - p) : static_cast<size_t>(n);
  Check(sSame.size() == uGood && std::memcmp(sSame.data(), p, uGood) == 0);
  if (pBad) {
    // The fault is real: the bytes from its start do not begin with a
    // well-formed character.
    std::wstring wsRest;
    const char* pBadRest = nullptr;
    Check(mu::ConvertString(p + uGood, n - static_cast<int>(uGood), wsRest, &pBadRest) == 0);
    Check(pBadRest == p + uGood + 1);
  }

  // The buffer form into a small exact buffer gives a prefix of the same text.
  std::vector<wchar_t> vBuf(static_cast<size_t>(iSmall));
  int iPart = mu::ConvertString(p, n, vBuf.data(), iSmall);
  Check(iPart <= iChars && (iSmall == 0 || iPart < iSmall));
  if (iSmall > 0) {
    Check(vBuf[static_cast<size_t>(iPart)] == 0);
    Check(std::wmemcmp(vBuf.data(), ws.data(), static_cast<size_t>(iPart)) == 0);
  }

  // Wide values of any kind (the input's bytes taken four at a time) to
  // UTF-8: always well-formed, and back it gives each value as written.
  std::vector<uint32_t> vValues(static_cast<size_t>(n) / 4);
  if (!vValues.empty()) std::memcpy(vValues.data(), p, vValues.size() * 4);
  std::wstring wsAny(vValues.begin(), vValues.end());
  std::wstring wsKept;
  for (uint32_t u : vValues)
    if (Written(u) >= 0) wsKept.push_back(static_cast<wchar_t>(Written(u)));
  std::string s;
  int iBytes = mu::ConvertString(wsAny.data(), static_cast<int>(wsAny.size()), s);
  Check(iBytes == static_cast<int>(s.size()));
  Check(iBytes == mu::GetConvertedStringLength(wsAny.data(), static_cast<int>(wsAny.size())));
  std::vector<char> v32(static_cast<size_t>(iBytes) + 1);
  Check(mu::ConvertString32(vValues.data(), static_cast<int>(vValues.size()), v32.data(), iBytes + 1) == iBytes);
  Check(std::memcmp(v32.data(), s.data(), static_cast<size_t>(iBytes)) == 0);
  std::wstring wsBack;
  const char* pBad2 = nullptr;
  mu::ConvertString(s.data(), iBytes, wsBack, &pBad2);
  Check(pBad2 == nullptr && wsBack == wsKept);

  // UTF-16 units: always well-formed UTF-8 as well.
  std::vector<uint16_t> v16(static_cast<size_t>(n) / 2);
  if (!v16.empty()) std::memcpy(v16.data(), p, v16.size() * 2);
  int iBytes16 = mu::GetConvertedStringLength16(v16.data(), static_cast<int>(v16.size()));
  std::vector<char> vOut16(static_cast<size_t>(iBytes16) + 1);
  Check(mu::ConvertString16(v16.data(), static_cast<int>(v16.size()), vOut16.data(), iBytes16 + 1) == iBytes16);
  std::wstring ws16;
  const char* pBad16 = nullptr;
  mu::ConvertString(vOut16.data(), iBytes16, ws16, &pBad16);
  Check(pBad16 == nullptr && ws16.size() <= v16.size());

  std::vector<char> vNarrow(static_cast<size_t>(iSmall));
  int iCut = mu::ConvertString(wsAny.data(), static_cast<int>(wsAny.size()), vNarrow.data(), iSmall);
  Check(iCut <= iBytes && (iSmall == 0 || iCut < iSmall));
  if (iSmall > 0) Check(std::memcmp(vNarrow.data(), s.data(), static_cast<size_t>(iCut)) == 0);
}

void Base64(const char* p, int n, int iSmall) {
  // Decoding text of any kind into a small exact buffer.
  std::vector<unsigned char> vOut(static_cast<size_t>(iSmall));
  int iGot = mu::base64_decode(p, n, vOut.data(), iSmall);
  Check(iGot >= 0 && iGot <= iSmall && iGot <= n / 4 * 3);
  std::wstring ws(reinterpret_cast<const unsigned char*>(p),
                  reinterpret_cast<const unsigned char*>(p) + n);
  std::vector<unsigned char> vWide(static_cast<size_t>(iSmall));
  Check(mu::base64_decode(ws.data(), n, vWide.data(), iSmall) == iGot);
  Check(vWide == vOut);

  // The bytes encoded and decoded again are the same bytes.
  int iTextSize = (n + 2) / 3 * 4;
  std::vector<char> vText(static_cast<size_t>(iTextSize) + 1);
  Check(mu::base64_encode(p, n, vText.data(), iTextSize + 1) == iTextSize);
  std::vector<unsigned char> vBack(static_cast<size_t>(n));
  Check(mu::base64_decode(vText.data(), iTextSize, vBack.data(), n) == n);
  Check(n == 0 || std::memcmp(vBack.data(), p, static_cast<size_t>(n)) == 0);

  // A cut encoding writes no more than it is given.
  std::vector<wchar_t> vCut(static_cast<size_t>(iSmall));
  int iCut = mu::base64_encode(p, n, vCut.data(), iSmall);
  Check(iCut <= iSmall && iCut <= iTextSize);
}

void Hex(const char* p, int n, int iSmall) {
  std::vector<unsigned char> vOut(static_cast<size_t>(n / 2));
  Check(mu::HexToBin(p, n, vOut.data()) == n / 2);
  Check(mu::HexToBinRev(p, n, vOut.data()) == n / 2);

  std::string sHex;
  mu::BufferToHex(p, n, static_cast<mu::ELetterCase>(iSmall & 3), sHex);
  Check(static_cast<int>(sHex.size()) == 2 * n);
  std::vector<unsigned char> vBack(static_cast<size_t>(n));
  Check(mu::HexToBin(sHex.data(), 2 * n, vBack.data()) == n);
  Check(n == 0 || std::memcmp(vBack.data(), p, static_cast<size_t>(n)) == 0);

  // The digit readers stop at the terminator of a zero-terminated copy.
  std::string sCopy(p, static_cast<size_t>(n));
  mu::HexCharsToInt(sCopy.c_str(), iSmall);
  mu::HexTwoCharsToInt(sCopy.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1 || uSize > 1 << 16) return 0;
  // The first byte picks the small output size; the rest is the input.
  int iSmall = pData[0] % 40;
  const char* p = reinterpret_cast<const char*>(pData + 1);
  int n = static_cast<int>(uSize - 1);
  // An exact heap copy, so that a read past the input is caught as well.
  std::vector<char> vInput(p, p + n);
  const char* pIn = vInput.empty() ? "" : vInput.data();
  Utf8(pIn, n, iSmall);
  Base64(pIn, n, iSmall);
  Hex(pIn, n, iSmall);
  return 0;
}
