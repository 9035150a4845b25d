// Arbitrary bytes into the UTF-8, Base64 and hex decoders. Output buffers are
// allocated at exactly the size passed, so a write past them is caught, and
// the round trips the codecs guarantee are checked.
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

void Utf8(const char* p, int n, int iSmall) {
  std::wstring ws;
  const char* pBad = p;
  int iChars = mu::ConvertString(p, n, ws, &pBad);
  Check(iChars == static_cast<int>(ws.size()) && iChars <= n);
  Check(pBad == nullptr || (pBad > p && pBad <= p + n));

  // The buffer form into a small exact buffer gives a prefix of the same text.
  std::vector<wchar_t> vBuf(static_cast<size_t>(iSmall));
  int iPart = mu::ConvertString(p, n, vBuf.data(), iSmall);
  Check(iPart <= iChars && (iSmall == 0 || iPart < iSmall));
  if (iSmall > 0) {
    Check(vBuf[static_cast<size_t>(iPart)] == 0);
    Check(std::wmemcmp(vBuf.data(), ws.data(), static_cast<size_t>(iPart)) == 0);
  }

  // Wide to UTF-8 and back is exact for every value below 0x10FFFF.
  std::string s;
  int iBytes = mu::ConvertString(ws.data(), iChars, s);
  Check(iBytes == static_cast<int>(s.size()));
  Check(iBytes == mu::GetConvertedStringLength(ws.data(), iChars));
  std::wstring wsKept;
  for (wchar_t c : ws)
    if (static_cast<uint32_t>(c) < 0x10FFFF) wsKept.push_back(c);
  std::wstring wsBack;
  const char* pBad2 = nullptr;
  mu::ConvertString(s.data(), iBytes, wsBack, &pBad2);
  Check(pBad2 == nullptr && wsBack == wsKept);

  std::vector<char> vNarrow(static_cast<size_t>(iSmall));
  int iCut = mu::ConvertString(ws.data(), iChars, vNarrow.data(), iSmall);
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
