// UTF-8, hex, Base64 and CRC-7, checked against Python's codecs where it has
// them and against the fixed cases otherwise.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "support/core/utf8_test_support.h"
#include "support/test_tools.h"

namespace {

using Bytes = std::vector<unsigned char>;

using vrxtest::RunPython;
using vrxtest::SplitLines;

// Lower-case hex written here with printf, independently of the code under test.
std::string Hex(const void* p, size_t n) {
  std::string s;
  char sz[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(sz, sizeof sz, "%02x", static_cast<const unsigned char*>(p)[i]);
    s += sz;
  }
  return s;
}
std::string Hex(const std::string& s) { return Hex(s.data(), s.size()); }
std::string Hex(const Bytes& v) { return Hex(v.data(), v.size()); }

Bytes FromHexText(const std::string& s) {
  Bytes v;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    v.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return v;
}

std::string WideToCodePoints(const std::wstring& ws) {
  std::string s;
  char sz[16];
  for (wchar_t c : ws) {
    std::snprintf(sz, sizeof sz, "%s%x", s.empty() ? "" : " ", static_cast<unsigned>(c));
    s += sz;
  }
  return s;
}

std::mt19937& Rng() {
  static std::mt19937 rng(20240611);
  return rng;
}

int RandomInt(int iLow, int iHigh) {
  return std::uniform_int_distribution<int>(iLow, iHigh)(Rng());
}

Bytes RandomBytes(int iMaxLength) {
  Bytes v(static_cast<size_t>(RandomInt(0, iMaxLength)));
  for (auto& b : v) b = static_cast<unsigned char>(RandomInt(0, 255));
  return v;
}

// A code point from every UTF-8 length class, surrogates included.
wchar_t RandomCodePoint() {
  static const uint32_t kEdges[] = {0x0,    0x7F,   0x80,    0x7FF,   0x800,    0xD7FF,   0xD800,
                                    0xDBFF, 0xDC00, 0xDFFF,  0xE000,  0xFFFD,   0xFFFF,   0x10000,
                                    0x1F600, 0xFFFFF, 0x100000, 0x10FFFE, 0x10FFFF};
  switch (RandomInt(0, 5)) {
    case 0: return static_cast<wchar_t>(RandomInt(1, 0x7F));
    case 1: return static_cast<wchar_t>(RandomInt(0x80, 0x7FF));
    case 2: return static_cast<wchar_t>(RandomInt(0x800, 0xFFFF));
    case 3: return static_cast<wchar_t>(RandomInt(0x10000, 0x10FFFF));
    case 4: return static_cast<wchar_t>(RandomInt(0xD800, 0xDFFF));
    default: return static_cast<wchar_t>(kEdges[RandomInt(0, sizeof kEdges / sizeof *kEdges - 1)]);
  }
}

using vrxtest::Narrow;

struct SDecoded {
  std::wstring wsText;
  const char* pBad;
};

SDecoded Decode(const std::string& s) {
  SDecoded d;
  d.pBad = reinterpret_cast<const char*>(1);  // must be reset by the call
  mu::ConvertString(s.data(), static_cast<int>(s.size()), d.wsText, &d.pBad);
  return d;
}

}  // namespace

// ---- Wide text to UTF-8 ---------------------------------------------------------

TEST(Utf8Encode, AgreesWithPythonOnRandomText) {
  std::vector<std::wstring> vTexts = {L""};
  for (int i = 0; i < 300; ++i) {
    std::wstring ws;
    int n = i < 280 ? RandomInt(1, 40) : RandomInt(300, 1500);  // long ones take the heap path
    for (int k = 0; k < n; ++k) ws.push_back(RandomCodePoint());
    vTexts.push_back(ws);
  }
  std::string sInput;
  for (const auto& ws : vTexts) sInput += WideToCodePoints(ws) + "\n";
  // A surrogate is no character: it is written as U+FFFD. Python's strict
  // encoder then judges the rest.
  std::vector<std::string> vExpected = SplitLines(RunPython(
      "import sys\n"
      "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
      "    s = ''.join(chr(int(x, 16)) for x in line.split())\n"
      "    s = ''.join('\\ufffd' if 0xd800 <= ord(c) <= 0xdfff else c for c in s)\n"
      "    print(s.encode('utf-8').hex())\n",
      sInput));
  ASSERT_EQ(vExpected.size(), vTexts.size());

  for (size_t i = 0; i < vTexts.size(); ++i) {
    const std::wstring& ws = vTexts[i];
    int n = static_cast<int>(ws.size());
    std::string s = "left over";
    int iLength = mu::ConvertString(ws.data(), n, s);
    EXPECT_EQ(iLength, static_cast<int>(s.size()));
    ASSERT_EQ(Hex(s), vExpected[i]) << i;
    EXPECT_EQ(mu::GetConvertedStringLength(ws.data(), n), static_cast<int>(s.size()));
    EXPECT_EQ(mu::WideStringToNarrow(ws), s);

    // The buffer form with exactly enough room, and the 32-bit form.
    std::vector<char> buf(s.size() + 1, 'x');
    EXPECT_EQ(mu::ConvertString(ws.data(), n, buf.data(), static_cast<int>(buf.size())),
              static_cast<int>(s.size()));
    EXPECT_EQ(std::string(buf.data()), s.c_str());
    std::vector<uint32_t> v32(ws.begin(), ws.end());
    std::fill(buf.begin(), buf.end(), 'x');
    EXPECT_EQ(mu::GetConvertedStringLength32(v32.data(), n), static_cast<int>(s.size()));
    EXPECT_EQ(mu::ConvertString32(v32.data(), n, buf.data(), static_cast<int>(buf.size())),
              static_cast<int>(s.size()));
    EXPECT_EQ(0, std::memcmp(buf.data(), s.data(), s.size()));

    // Back again: the decoder gives the same code points and no error.
    std::wstring wsWritten = ws;
    for (wchar_t& c : wsWritten)
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    SDecoded d = Decode(s);
    EXPECT_EQ(d.wsText, wsWritten) << i;
    EXPECT_EQ(d.pBad, nullptr);
  }
}

TEST(Utf8Encode, SixteenBitUnitsAgreeWithPythonsUtf16Decoder) {
  // Pairs join into one character; a surrogate alone is U+FFFD, as in
  // Python's UTF-16 decoder with replacement.
  std::vector<std::vector<uint16_t>> vTexts = {
      {0x41, 0xE9, 0xD83D, 0xDE00, 0xFFFF}, {0xDE00, 0xD83D}, {0xD83D, 0xD83D, 0xDE00}, {0xDBFF, 0xDFFF}};
  for (int i = 0; i < 200; ++i) {
    std::vector<uint16_t> v(static_cast<size_t>(RandomInt(0, 12)));
    for (auto& u : v)
      u = static_cast<uint16_t>(RandomInt(0, 2) == 0 ? RandomInt(0xD800, 0xDFFF) : RandomInt(0, 0xFFFF));
    vTexts.push_back(v);
  }
  std::string sInput;
  for (const auto& v : vTexts) {
    for (uint16_t u : v) sInput += Hex(Bytes{static_cast<unsigned char>(u & 0xFF), static_cast<unsigned char>(u >> 8)});
    sInput += "\n";
  }
  std::vector<std::string> vExpected = SplitLines(RunPython(
      "import sys\n"
      "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
      "    print(bytes.fromhex(line).decode('utf-16-le', 'replace').encode('utf-8').hex())\n",
      sInput));
  ASSERT_EQ(vExpected.size(), vTexts.size());
  for (size_t i = 0; i < vTexts.size(); ++i) {
    const std::vector<uint16_t>& v = vTexts[i];
    const int n = static_cast<int>(v.size());
    std::vector<char> buf(4 * v.size() + 1, 'x');
    const int iLength = mu::GetConvertedStringLength16(v.data(), n);
    ASSERT_EQ(mu::ConvertString16(v.data(), n, buf.data(), static_cast<int>(buf.size())), iLength) << i;
    EXPECT_EQ(Hex(buf.data(), static_cast<size_t>(iLength)), vExpected[i]) << i;
  }
  // A pair is never split by a full buffer: the four bytes and the
  // terminator fit or nothing of the pair is written.
  const uint16_t aPair[] = {0x41, 0xD83D, 0xDE00};
  char sz[8];
  EXPECT_EQ(mu::ConvertString16(aPair, 3, sz, 5), 1);
  EXPECT_STREQ(sz, "A");
  EXPECT_EQ(mu::ConvertString16(aPair, 3, sz, 6), 5);
  EXPECT_EQ(Hex(sz, 5), "41f09f9880");
}

TEST(Utf8Encode, FixedCases) {
  struct {
    std::wstring ws;
    const char* szHex;
  } aCases[] = {
      {L"\u00E9", "c3a9"},
      {L"\u20AC", "e282ac"},
      {std::wstring(1, 0x10FFFE), "f48fbfbe"},
      {std::wstring(1, 0x10FFFF), "f48fbfbf"},  // the last character is kept
      {std::wstring(1, static_cast<wchar_t>(0x110000)), ""},  // no character: dropped
      {std::wstring(1, static_cast<wchar_t>(-1)), ""},  // 0xFFFFFFFF as unsigned
      {std::wstring(1, 0xD83D), "efbfbd"},  // a surrogate is written as U+FFFD
      {std::wstring(1, 0xDFFF), "efbfbd"},
      {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "efbfbdefbfbd"},  // wide text holds no pairs
      {std::wstring(L"a") + wchar_t(0x10FFFF) + L"b", "61f48fbfbf62"},
      {std::wstring(L"a") + wchar_t(0x110000) + L"b", "6162"},
      {std::wstring(1, 0), "00"},
  };
  for (const auto& c : aCases) {
    int n = static_cast<int>(c.ws.size());
    std::string s;
    EXPECT_EQ(Hex(Narrow(c.ws)), c.szHex);
    EXPECT_EQ(mu::GetConvertedStringLength(c.ws.data(), n) * 2,
              static_cast<int>(std::strlen(c.szHex)));
  }
}

TEST(Utf8Encode, BufferHoldsWholeCharactersAndTheTerminator) {
  const wchar_t wsz[] = L"a\u00E9";
  struct {
    int iSize;
    int iResult;
    const char* szExpected;  // null: untouched
  } aCases[] = {{0, 0, nullptr}, {1, 0, ""}, {2, 1, "a"}, {3, 1, "a"}, {4, 3, "a\xC3\xA9"}};
  for (const auto& c : aCases) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(mu::ConvertString(wsz, 2, buf, c.iSize), c.iResult) << c.iSize;
    if (c.szExpected) {
      EXPECT_STREQ(buf, c.szExpected) << c.iSize;
    } else {
      EXPECT_EQ(buf[0], '#');
    }
    // Nothing past the given size.
    for (int i = c.iSize; i < 8; ++i) EXPECT_EQ(buf[i], '#') << c.iSize;
  }
  // A dropped value in the middle does not stop the conversion.
  const wchar_t wszGap[] = {L'x', static_cast<wchar_t>(0x110000), L'y', 0};
  char buf[4];
  EXPECT_EQ(mu::ConvertString(wszGap, 3, buf, 4), 2);
  EXPECT_STREQ(buf, "xy");
}

// ---- UTF-8 to wide text ----------------------------------------------------------

TEST(Utf8Decode, AgreesWithPythonOnRandomBytes) {
  // Valid text with ill-formed sequences of every kind put in, valid text
  // with random damage, and plain noise. Python's strict decoder is the
  // judge: the same text when it accepts, else the text before its first
  // fault and that fault reported.
  std::vector<std::string> vInputs = {""};
  for (int i = 0; i < 1200; ++i) {
    std::string s;
    if (i % 6 == 0) {
      Bytes v = RandomBytes(24);
      s.assign(v.begin(), v.end());
    } else {
      std::wstring ws;
      for (int k = RandomInt(0, 12); k > 0; --k) ws.push_back(RandomCodePoint());
      s = Narrow(ws);
      if (i % 6 == 1) {
        for (int k = RandomInt(0, 2); k > 0 && !s.empty(); --k) {
          size_t uPos = static_cast<size_t>(RandomInt(0, static_cast<int>(s.size()) - 1));
          switch (RandomInt(0, 2)) {
            case 0: s[uPos] = static_cast<char>(RandomInt(0, 255)); break;
            case 1: s.erase(uPos, 1); break;
            default: s.resize(uPos); break;  // cut inside a sequence
          }
        }
      } else {
        // Between characters (ASCII or longer), or at the end.
        size_t uPos = 0;
        for (int k = RandomInt(0, static_cast<int>(ws.size())); k > 0; --k)
          uPos += Narrow(ws.substr(ws.size() - static_cast<size_t>(k), 1)).size();
        s.insert(s.size() - uPos, vrxtest::RandomIllFormedUtf8(Rng()));
      }
    }
    vInputs.push_back(s);
  }
  std::string sInput;
  for (const auto& s : vInputs) sInput += Hex(s) + "\n";
  // "ok|<code points>" or "err|<start of the fault>|<code points before it>".
  std::vector<std::string> vPython = SplitLines(RunPython(
      "import sys\n"
      "def cps(s): return ' '.join('%x' % ord(c) for c in s)\n"
      "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
      "    b = bytes.fromhex(line)\n"
      "    try:\n"
      "        print('ok|' + cps(b.decode('utf-8')))\n"
      "    except UnicodeDecodeError as e:\n"
      "        print('err|%d|%s' % (e.start, cps(b[:e.start].decode('utf-8'))))\n",
      sInput));
  ASSERT_EQ(vPython.size(), vInputs.size());

  int iRefused = 0;
  for (size_t i = 0; i < vInputs.size(); ++i) {
    const std::string& s = vInputs[i];
    std::vector<std::string> vFields;
    std::stringstream ss(vPython[i]);
    for (std::string sField; std::getline(ss, sField, '|');) vFields.push_back(sField);
    if (vPython[i].back() == '|') vFields.push_back("");
    SDecoded d = Decode(s);
    if (vFields[0] == "ok") {
      ASSERT_EQ(vFields.size(), 2u);
      EXPECT_EQ(WideToCodePoints(d.wsText), vFields[1]) << Hex(s);
      EXPECT_EQ(d.pBad, nullptr) << Hex(s);
      continue;
    }
    ASSERT_EQ(vFields.size(), 3u);
    ++iRefused;
    size_t uStart = std::stoul(vFields[1]);
    EXPECT_EQ(WideToCodePoints(d.wsText), vFields[2]) << Hex(s);
    EXPECT_EQ(d.pBad, s.data() + uStart + 1) << Hex(s);
  }
  EXPECT_GT(iRefused, 800);  // the inputs did reach the faults
}

TEST(Utf8Decode, FixedCases) {
  struct {
    const char* szHex;
    std::wstring wsExpected;
    int iBadOffset;  // -1: no error; else the byte after the fault's first byte
  } aCases[] = {
      {"", L"", -1},
      {"e282ac", L"\u20AC", -1},
      {"f48fbfbf", std::wstring(1, 0x10FFFF), -1},
      {"f0908080", std::wstring(1, 0x10000), -1},
      {"efbfbe", std::wstring(1, 0xFFFE), -1},
      {"ed9fbf", std::wstring(1, 0xD7FF), -1},
      {"ee8080", std::wstring(1, 0xE000), -1},
      {"41c3", L"A", 2},                // lone lead at the end
      {"c341", L"", 1},                 // bad follower: the byte after the lead
      {"41e28241", L"A", 2},            // bad third byte still reports lead + 1
      {"f09f98", L"", 1},               // four-byte sequence cut off
      {"41f311", L"A", 2},
      {"41a941", L"A", 2},              // stray continuation byte
      {"a0a0", L"", 1},
      {"c080", L"", 1},                 // overlong zero
      {"c0bc", L"", 1},                 // overlong '<'
      {"c1bf", L"", 1},
      {"e080af", L"", 1},               // overlong '/' in three bytes
      {"e09fbf", L"", 1},
      {"f08fbfbf", L"", 1},             // overlong U+FFFF in four bytes
      {"eda0bd", L"", 1},               // surrogate
      {"edbfbf", L"", 1},
      {"f4908080", L"", 1},             // U+110000
      {"f5808080", L"", 1},
      {"f9808080", L"", 1},
      {"ffbfbfbf", L"", 1},
      {"61f8", L"a", 2},
      {"8080", L"", 1},
      {"41fe42", L"A", 2},
  };
  for (const auto& c : aCases) {
    Bytes v = FromHexText(c.szHex);
    std::string s(v.begin(), v.end());
    SDecoded d = Decode(s);
    EXPECT_EQ(d.wsText, c.wsExpected) << c.szHex;
    if (c.iBadOffset < 0) {
      EXPECT_EQ(d.pBad, nullptr) << c.szHex;
    } else {
      EXPECT_EQ(d.pBad, s.data() + c.iBadOffset) << c.szHex;
    }
    // The forms without report give the same text.
    std::wstring ws = L"left over";
    EXPECT_EQ(mu::ConvertString(s.data(), static_cast<int>(s.size()), ws),
              static_cast<int>(c.wsExpected.size()));
    EXPECT_EQ(ws, c.wsExpected);
    wchar_t aw[8];
    EXPECT_EQ(mu::ConvertString(s.data(), static_cast<int>(s.size()), aw, 8),
              static_cast<int>(c.wsExpected.size()));
    EXPECT_EQ(std::wstring(aw), c.wsExpected);
  }
}

TEST(Utf8Decode, BufferSizeIsRespected) {
  const char* sz = "ab\xC3\xA9" "c";
  struct {
    int iSize;
    int iResult;
    const wchar_t* wszExpected;
  } aCases[] = {{0, 0, nullptr}, {1, 0, L""}, {3, 2, L"ab"}, {4, 3, L"ab\u00E9"}, {9, 4, L"ab\u00E9c"}};
  for (const auto& c : aCases) {
    wchar_t buf[10];
    std::wmemset(buf, L'#', 10);
    EXPECT_EQ(mu::ConvertString(sz, 5, buf, c.iSize), c.iResult) << c.iSize;
    if (c.wszExpected) {
      EXPECT_EQ(std::wstring(buf), c.wszExpected) << c.iSize;
    }
    for (int i = c.iSize; i < 10; ++i) EXPECT_EQ(buf[i], L'#') << c.iSize;
  }
  // Negative and zero lengths are empty text.
  wchar_t buf[2] = {L'#', L'#'};
  EXPECT_EQ(mu::ConvertString(sz, -3, buf, 2), 0);
  EXPECT_EQ(buf[0], 0);
  std::wstring ws = L"x";
  const char* pBad = sz;
  EXPECT_EQ(mu::ConvertString(sz, 0, ws, &pBad), 0);
  EXPECT_TRUE(ws.empty());
  EXPECT_EQ(pBad, nullptr);
}

TEST(Utf8Decode, UnitPathRootIsConvertedFromUtf8) {
  std::string sSaved = mu::GetUnitRoot();
  mu::SetUnitRoot("/tmp/r\xC3\xA9" "s\xF0\x9F\x98\x80");
  EXPECT_EQ(mu::UnitPath(std::wstring(L"/dev/rtc0")), L"/tmp/r\u00E9s\U0001F600/dev/rtc0");
  // Not UTF-8: every byte stays, so the path never moves to a parent folder.
  mu::SetUnitRoot("/tmp/a\xFF" "b");
  EXPECT_EQ(mu::UnitPath(std::wstring(L"/x")), L"/tmp/a\u00FFb/x");
  mu::SetUnitRoot(sSaved);
}

// ---- Hexadecimal ---------------------------------------------------------------------

TEST(HexCodec, AgreesWithPython) {
  std::vector<Bytes> vInputs = {{}};
  for (int i = 0; i < 100; ++i) vInputs.push_back(RandomBytes(64));
  std::string sInput;
  for (const auto& v : vInputs) sInput += Hex(v) + "\n";
  // Python prints upper, lower and reversed upper forms from the bytes.
  std::vector<std::string> vPython = SplitLines(RunPython(
      "import sys, binascii\n"
      "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
      "    b = binascii.unhexlify(line)\n"
      "    print(b.hex().upper(), b.hex(), b[::-1].hex().upper(), sep='|')\n",
      sInput));
  ASSERT_EQ(vPython.size(), vInputs.size());
  for (size_t i = 0; i < vInputs.size(); ++i) {
    const Bytes& v = vInputs[i];
    int n = static_cast<int>(v.size());
    std::string sUpper, sLower, sRev;
    mu::BufferToHex(v.data(), n, mu::eLetterCaseUpper, sUpper);
    mu::BufferToHex(v.data(), n, static_cast<mu::ELetterCase>(7), sLower);  // not 1: lower
    mu::BufferToHexRev(v.data(), n, mu::eLetterCaseUpper, sRev);
    EXPECT_EQ(sUpper + "|" + sLower + "|" + sRev, vPython[i]);

    // The array form writes exactly 2n characters.
    std::string sArray(2 * v.size() + 2, '#');
    mu::BufferToHex(v.data(), n, mu::eLetterCaseLower, &sArray[0]);
    EXPECT_EQ(sArray, sLower + "##");
    mu::BufferToHexRev(v.data(), n, mu::eLetterCaseUpper, &sArray[0]);
    EXPECT_EQ(sArray, sRev + "##");

    // And back, in either letter case, with a stray odd last character.
    std::string sMixed = sUpper;
    for (size_t k = 0; k < sMixed.size(); k += 3) sMixed[k] = sLower[k];
    sMixed += "7";
    Bytes vBack(v.size() + 1, 0xEE);
    EXPECT_EQ(mu::HexToBin(sMixed.data(), static_cast<int>(sMixed.size()), vBack.data()), n);
    EXPECT_EQ(Bytes(vBack.begin(), vBack.begin() + n), v);
    EXPECT_EQ(vBack[v.size()], 0xEE);
    EXPECT_EQ(mu::HexToBinRev(sRev.data(), static_cast<int>(sRev.size()), vBack.data()), n);
    EXPECT_EQ(Bytes(vBack.begin(), vBack.begin() + n), v);
  }
}

TEST(HexCodec, DigitsAndBadPairs) {
  const std::string sDigits = "0123456789abcdefABCDEF";
  for (int c = 0; c < 256; ++c) {
    size_t uPos = sDigits.find(static_cast<char>(c));
    int iExpected = uPos == std::string::npos ? -1 : static_cast<int>(uPos < 16 ? uPos : uPos - 6);
    EXPECT_EQ(mu::HexCharToInt(static_cast<char>(c)), iExpected) << c;
    EXPECT_EQ(mu::HexCharToInt(static_cast<wchar_t>(c)), iExpected) << c;
  }
  // A wide character is judged by its whole value.
  EXPECT_EQ(mu::HexCharToInt(static_cast<wchar_t>(0x141)), -1);
  EXPECT_EQ(mu::HexCharToInt(static_cast<wchar_t>(0xFF10)), -1);  // fullwidth zero

  unsigned char aOut[3] = {0, 0, 0xEE};
  EXPECT_EQ(mu::HexToBin("0G12", 4, aOut), 2);
  EXPECT_EQ(aOut[0], 0xFF);
  EXPECT_EQ(aOut[1], 0x12);
  EXPECT_EQ(aOut[2], 0xEE);
  EXPECT_EQ(mu::HexToBin("1", 1, aOut), 0);
  EXPECT_EQ(mu::HexToBin("12", -2, aOut), 0);
  EXPECT_EQ(mu::HexToBinRev("0102zz", 6, aOut), 3);
  EXPECT_EQ(Hex(aOut, 3), "ff0201");

  std::string s = "keep";
  mu::BufferToHexRev("\x01\x02", 2, mu::eLetterCaseUpper, s);
  EXPECT_EQ(s, "0201");
  mu::BufferToHex("\x01", 0, mu::eLetterCaseUpper, s);
  EXPECT_EQ(s, "");

  EXPECT_EQ(mu::HexTwoCharsToInt("a0"), 0xA0);
  EXPECT_EQ(mu::HexTwoCharsToInt(L"Ff"), 0xFF);
  EXPECT_EQ(mu::HexTwoCharsToInt("g0"), -1);
  EXPECT_EQ(mu::HexTwoCharsToInt("0g"), -1);
  EXPECT_EQ(mu::HexTwoCharsToInt(""), -1);
  EXPECT_EQ(mu::HexTwoCharsToInt("5"), -1);
}

TEST(HexCodec, CharsToIntAndDigitOfValue) {
  struct {
    const char* sz;
    int iMax;
    int iExpected;
  } aCases[] = {
      {"1g", 5, -1},          {"1g", 1, 1},          {"12345678", 8, 0x12345678},
      {"123456789", 9, 0x23456789},  // past 8 digits the value wraps
      {"ffffffff", 8, -1},    // 0xFFFFFFFF as int
      {"7fffFFFF", 8, 0x7FFFFFFF},   {"abc", 2, 0xAB},     {"ab\0cd", 5, 0xAB},
      {"", 4, 0},             {"12", 0, 0},         {"12", -1, 0},
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(mu::HexCharsToInt(c.sz, c.iMax), c.iExpected) << c.sz << " " << c.iMax;
    std::wstring ws(c.sz, c.sz + std::strlen(c.sz));
    EXPECT_EQ(mu::HexCharsToInt(ws.c_str(), c.iMax), c.iExpected) << c.sz;
  }
  for (int i = -2; i < 18; ++i)
    EXPECT_EQ(mu::IntToHexChar(i), i >= 0 && i < 16 ? "0123456789ABCDEF"[i] : '\0') << i;
}

// ---- Base64 ----------------------------------------------------------------------------

TEST(Base64, AgreesWithPython) {
  std::vector<Bytes> vInputs = {{}};
  for (int i = 0; i < 150; ++i) vInputs.push_back(RandomBytes(i < 140 ? 40 : 400));
  // Alphabet-only texts of any length: Python decodes the whole groups.
  std::vector<std::string> vTexts;
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 100; ++i) {
    std::string s;
    for (int k = RandomInt(0, 30); k > 0; --k) s += kAlphabet[RandomInt(0, 63)];
    vTexts.push_back(s);
  }
  std::string sInput;
  for (const auto& v : vInputs) sInput += "e" + Hex(v) + "\n";
  for (const auto& s : vTexts) sInput += "d" + s + "\n";
  std::vector<std::string> vPython = SplitLines(RunPython(
      "import sys, base64\n"
      "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
      "    if line[0] == 'e':\n"
      "        print(base64.b64encode(bytes.fromhex(line[1:])).decode())\n"
      "    else:\n"
      "        t = line[1:]\n"
      "        print(base64.b64decode(t[:len(t) // 4 * 4], validate=True).hex())\n",
      sInput));
  ASSERT_EQ(vPython.size(), vInputs.size() + vTexts.size());

  for (size_t i = 0; i < vInputs.size(); ++i) {
    const Bytes& v = vInputs[i];
    const std::string& sExpected = vPython[i];
    int n = static_cast<int>(v.size());
    std::vector<char> buf(sExpected.size() + 2, '#');
    EXPECT_EQ(mu::base64_encode(v.data(), n, buf.data(), static_cast<int>(buf.size())),
              static_cast<int>(sExpected.size()));
    EXPECT_STREQ(buf.data(), sExpected.c_str());
    EXPECT_EQ(buf.back(), '#');
    std::vector<wchar_t> wbuf(sExpected.size() + 1, L'#');
    EXPECT_EQ(mu::base64_encode(v.data(), n, wbuf.data(), static_cast<int>(wbuf.size())),
              static_cast<int>(sExpected.size()));
    EXPECT_EQ(std::wstring(wbuf.data()), std::wstring(sExpected.begin(), sExpected.end()));

    // Decoding Python's text gives the bytes back, then a zero byte when room is left.
    Bytes vOut(v.size() + 2, 0xEE);
    EXPECT_EQ(mu::base64_decode(sExpected.data(), static_cast<int>(sExpected.size()), vOut.data(),
                                static_cast<int>(vOut.size())),
              n);
    EXPECT_EQ(Bytes(vOut.begin(), vOut.begin() + n), v);
    EXPECT_EQ(vOut[v.size()], 0);
    EXPECT_EQ(vOut[v.size() + 1], 0xEE);
    std::wstring ws(sExpected.begin(), sExpected.end());
    std::fill(vOut.begin(), vOut.end(), 0xEE);
    EXPECT_EQ(mu::base64_decode(ws.data(), static_cast<int>(ws.size()), vOut.data(), n), n);
    EXPECT_EQ(Bytes(vOut.begin(), vOut.begin() + n), v);
    EXPECT_EQ(vOut[v.size()], 0xEE);  // exactly full: no zero byte
  }
  for (size_t i = 0; i < vTexts.size(); ++i) {
    const std::string& s = vTexts[i];
    Bytes vOut(s.size() + 1, 0xEE);
    int iGot = mu::base64_decode(s.data(), static_cast<int>(s.size()), vOut.data(),
                                 static_cast<int>(vOut.size()));
    EXPECT_EQ(Hex(vOut.data(), static_cast<size_t>(iGot)), vPython[vInputs.size() + i]) << s;
  }
}

TEST(Base64, EncodeCutsAtTheOutputSize) {
  const unsigned char aData[] = {'A', 'B', 'C', 'D'};  // "QUJDRA=="
  struct {
    int iLength, iSize, iResult;
    const char* szText;
    bool bTerminated;
  } aCases[] = {
      {1, 8, 4, "QQ==", true},   {2, 8, 4, "QUI=", true},   {3, 8, 4, "QUJD", true},
      {4, 6, 6, "QUJDRA", false}, {4, 8, 8, "QUJDRA==", false}, {4, 9, 8, "QUJDRA==", true},
      {4, 1, 1, "Q", false},     {0, 4, 0, "", true},        {4, 0, 0, "", false},
      {-1, 4, 0, "", true},
  };
  for (const auto& c : aCases) {
    char buf[12];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(mu::base64_encode(aData, c.iLength, buf, c.iSize), c.iResult)
        << c.iLength << "/" << c.iSize;
    EXPECT_EQ(std::string(buf, static_cast<size_t>(c.iResult)), c.szText);
    EXPECT_EQ(buf[c.iResult], c.bTerminated ? '\0' : '#') << c.iLength << "/" << c.iSize;
    for (int i = c.iResult + 1; i < 12; ++i) EXPECT_EQ(buf[i], '#');
  }
}

TEST(Base64, DecodeOfBadText) {
  struct {
    std::string sText;
    int iSize;
    int iResult;
    std::string sWritten;  // every byte written, a zero byte behind the output included
  } aCases[] = {
      {"QUI=", 8, 2, std::string("AB\0", 3)},       // one "=": two bytes
      {"QQ==", 8, 1, std::string("A\0", 2)},
      {"QQ", 8, 0, std::string("\0", 1)},           // fewer than 4 characters: nothing
      {"QUJDQQ", 8, 3, std::string("ABC\0", 4)},    // 1 to 3 left at the end are ignored
      {"*AAA", 8, 0, std::string("\0", 1)},         // invalid first: a zero byte, then the end
      {"*AAAQUJD", 8, 0, std::string("\0", 1)},
      {"A*AAQUJD", 8, 3, std::string("ABC\0", 4)},  // invalid second: the group gives nothing
      {"QQ=AQUJD", 8, 4, std::string("AABC\0", 5)}, // an early end of a group is not the end
      {"QUJD QUJD", 8, 3, std::string("ABC\0", 4)}, // white space is invalid too
      {"QUJDQUJD", 4, 4, "ABCA"},                    // full: no zero byte
      {"QUJDQUJD", 2, 2, "AB"},
      {"QUJD", 0, 0, ""},
  };
  for (const auto& c : aCases) {
    unsigned char buf[10];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(mu::base64_decode(c.sText.data(), static_cast<int>(c.sText.size()), buf, c.iSize),
              c.iResult)
        << c.sText;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), c.sWritten.size()), c.sWritten)
        << c.sText;
    EXPECT_EQ(buf[c.sWritten.size()], 0xEE) << c.sText;
  }
  // The wide decoder judges the whole character: 0x141 is not "A".
  const wchar_t wszBad[] = {static_cast<wchar_t>(0x141), L'U', L'J', L'D', 0};
  unsigned char buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(mu::base64_decode(wszBad, 4, buf, 4), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 0xEE);
}

TEST(Base64, CharacterValues) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int c = 0; c < 256; ++c) {
    const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
    EXPECT_EQ(mu::base64_charvalue(static_cast<wchar_t>(c)), p ? p - kAlphabet : -1) << c;
  }
  EXPECT_EQ(mu::base64_charvalue(static_cast<wchar_t>(0x100 + 'A')), -1);
  EXPECT_EQ(mu::base64_charvalue(static_cast<wchar_t>(-1)), -1);
}

// ---- CRC-7 ---------------------------------------------------------------------------------

TEST(Crc7, CardCommandsAndPython) {
  // The card commands CMD0, CMD8 (0x1AA), CMD17 and CMD55.
  struct {
    unsigned char aCmd[5];
    unsigned char ucCardByte;
  } aCases[] = {{{0x40, 0, 0, 0, 0}, 0x95},
                {{0x48, 0, 0, 0x01, 0xAA}, 0x87},
                {{0x51, 0, 0, 0, 0}, 0x55},
                {{0x77, 0, 0, 0, 0}, 0x65}};
  for (const auto& c : aCases)
    EXPECT_EQ((mu::CalcCRC7(0, c.aCmd, 5) << 1) | 1, c.ucCardByte);
  EXPECT_EQ(mu::CalcCRC7(0, aCases[0].aCmd, 5), 0x4A);
  EXPECT_EQ(mu::CalcCRC7(0x33, aCases[0].aCmd, 0), 0x33);

  // Random data against a bit-by-bit polynomial division in Python, and in pieces.
  std::vector<Bytes> vInputs;
  for (int i = 0; i < 50; ++i) vInputs.push_back(RandomBytes(100));
  std::string sInput;
  for (const auto& v : vInputs) sInput += Hex(v) + "\n";
  std::vector<std::string> vPython = SplitLines(RunPython(
      "import sys\n"
      "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
      "    r = 0\n"
      "    for bit in ''.join('{:08b}'.format(b) for b in bytes.fromhex(line)) + '0' * 7:\n"
      "        r = (r << 1) | int(bit)\n"
      "        if r & 0x80: r ^= 0x89\n"
      "    print(r)\n",
      sInput));
  ASSERT_EQ(vPython.size(), vInputs.size());
  for (size_t i = 0; i < vInputs.size(); ++i) {
    const Bytes& v = vInputs[i];
    int n = static_cast<int>(v.size());
    unsigned char ucWhole = mu::CalcCRC7(0, v.data(), n);
    EXPECT_EQ(ucWhole, std::stoi(vPython[i]));
    int iSplit = n / 3;
    EXPECT_EQ(mu::CalcCRC7(mu::CalcCRC7(0, v.data(), iSplit), v.data() + iSplit, n - iSplit),
              ucWhole);
  }
}
