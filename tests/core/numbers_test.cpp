// Byte order, rounding, character tests, parsing and number texts; byte
// layouts and number texts are checked against Python's struct and format.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/Numbers.h"
#include "support/test_tools.h"

namespace {

using vrxtest::RunPython;
using vrxtest::SplitLines;
using vrxtest::Wide;

// Two lowercase digits per byte, lowest address first and with no separator. This is the form
// Python's bytes.hex() prints, so both sides can be compared as plain strings. A count of 0 gives
// an empty string.
std::string Hex(const unsigned char* p, size_t n) {
  std::string s;
  // Two digits and the terminator that snprintf adds.
  char sz[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(sz, sizeof sz, "%02x", p[i]);
    s += sz;
  }
  return s;
}


// One generator shared by the tests, built on first use with a fixed seed. Its values repeat from
// run to run as long as the same tests run in the same order; what a test draws depends on how
// many draws came before it in the process.
std::mt19937_64& Rng() {
  static std::mt19937_64 rng(77031);
  return rng;
}

}  // namespace

// ---- Byte order ---------------------------------------------------------------------

// Every writer at an odd offset of a buffer, compared with struct.pack; every
// reader gives the value back from those bytes.
TEST(ByteOrder, AgreesWithPythonStructAtUnalignedOffsets) {
  // These values sit on both sides of the sign bits and width limits. For example, 0x7FFFFF and
  // 0x800000 differ in whether bit 23, the sign of a three-byte number, is set.
  std::vector<uint64_t> vValues = {0, 1, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF,
                                   0x7FFFFF, 0x800000, 0xFFFFFF, 0x7FFFFFFF, 0x80000000,
                                   0xFFFFFFFF, 0x8000000000000000ull, ~0ull};
  // Shifting by 0 to 63 bits spreads the values over all magnitudes. Without the shift nearly
  // every draw would be a very large number and small ones would hardly appear.
  for (int i = 0; i < 200; ++i) vValues.push_back(Rng()() >> (Rng()() % 64));
  std::string sInput;
  for (uint64_t u : vValues) sInput += std::to_string(u) + "\n";
  // One line per value: H< H> h< i24< i24> I< I> Q< Q>, as hex.
  std::vector<std::string> vPython = SplitLines(RunPython(
      "import sys, struct\n"
      "for line in open(sys.argv[1]).read().split()[:]:\n"
      "    u = int(line)\n"
      "    s16 = (u & 0xFFFF) - (0x10000 if u & 0x8000 else 0)\n"
      "    s24 = (u & 0xFFFFFF) - (0x1000000 if u & 0x800000 else 0)\n"
      "    print(struct.pack('<H', u & 0xFFFF).hex(), struct.pack('>H', u & 0xFFFF).hex(),\n"
      "          struct.pack('<h', s16).hex(), s24.to_bytes(3, 'little', signed=True).hex(),\n"
      "          s24.to_bytes(3, 'big', signed=True).hex(), struct.pack('<I', u & 0xFFFFFFFF).hex(),\n"
      "          struct.pack('>I', u & 0xFFFFFFFF).hex(), struct.pack('<Q', u).hex(),\n"
      "          struct.pack('>Q', u).hex())\n",
      sInput));
  // Stops the test at once, because the loop indexes vPython by the same i. If the script failed
  // or printed too little, going on would read past the end.
  ASSERT_EQ(vPython.size(), vValues.size());
  for (size_t i = 0; i < vValues.size(); ++i) {
    uint64_t u = vValues[i];
    uint32_t u32 = static_cast<uint32_t>(u);
    // Cut to 16 bits first, then read as signed: 0x8000 becomes -32768, the value the script
    // computes as s16.
    short s16 = static_cast<short>(static_cast<uint16_t>(u));
    // Sign extension of bit 23 by subtracting 2^24 when it is set: 0xFFFFFF gives 16777215 -
    // 16777216 = -1, and 0x800000 gives -8388608.
    int i24 = static_cast<int>(u32 & 0xFFFFFF) - ((u32 & 0x800000) ? 0x1000000 : 0);
    // Writing starts at buf + 1, so the widest value takes bytes 1 to 8 and still fits.
    unsigned char buf[12];
    std::string sOurs;
    // Appends the bytes just written, with a space before all but the first group. It must run
    // right after each writer, since the next one overwrites the same bytes, and the calls must
    // keep the order of the script's print statement.
    auto Take = [&](int n) {
      sOurs += (sOurs.empty() ? "" : " ") + Hex(buf + 1, static_cast<size_t>(n));
    };
    // The value goes in unmasked, so the writer itself has to drop everything above 16 bits. The
    // reader then returns the low half without a sign.
    mu::IntToTwoBytesLE(u32, buf + 1);
    Take(2);
    EXPECT_EQ(mu::TwoBytesToIntLE(buf + 1), u32 & 0xFFFF);
    mu::IntToTwoBytesBE(u32, buf + 1);
    Take(2);
    EXPECT_EQ(mu::TwoBytesToIntBE(buf + 1), u32 & 0xFFFF);
    mu::ShortToTwoBytesLE(s16, buf + 1);
    Take(2);
    EXPECT_EQ(mu::TwoBytesToShortLE(buf + 1), s16);
    mu::IntToThreeBytesLE(i24, buf + 1);
    Take(3);
    // The same three bytes are read both ways. For 0xFFFFFF the signed read gives -1 and the
    // unsigned read 16777215.
    EXPECT_EQ(mu::ThreeBytesToIntLE(buf + 1, true), i24);
    EXPECT_EQ(mu::ThreeBytesToIntLE(buf + 1, false), static_cast<int>(u32 & 0xFFFFFF));
    mu::IntToThreeBytesBE(i24, buf + 1);
    Take(3);
    EXPECT_EQ(mu::ThreeBytesToIntBE(buf + 1, true), i24);
    EXPECT_EQ(mu::ThreeBytesToIntBE(buf + 1, false), static_cast<int>(u32 & 0xFFFFFF));
    mu::IntToFourBytesLE(u32, buf + 1);
    Take(4);
    EXPECT_EQ(mu::FourBytesToIntLE(buf + 1), u32);
    mu::IntToFourBytesBE(u32, buf + 1);
    Take(4);
    EXPECT_EQ(mu::FourBytesToIntBE(buf + 1), u32);
    mu::IntToEightBytesLE(u, buf + 1);
    Take(8);
    EXPECT_EQ(mu::EightBytesToIntLE(buf + 1), u);
    mu::IntToEightBytesBE(u, buf + 1);
    Take(8);
    EXPECT_EQ(mu::EightBytesToIntBE(buf + 1), u);
    // All nine layouts are compared as one line. On a mismatch, the position of the differing
    // group tells which writer is at fault.
    EXPECT_EQ(sOurs, vPython[i]) << u;
  }
}

// Literal values for sign extension, cut-off bits and write widths, which need no Python to check.
TEST(ByteOrder, FixedCases) {
  const unsigned char aFF[] = {0xFF, 0xFF, 0xFF};
  EXPECT_EQ(mu::ThreeBytesToIntLE(aFF, false), 16777215);
  EXPECT_EQ(mu::ThreeBytesToIntLE(aFF, true), -1);
  EXPECT_EQ(mu::ThreeBytesToIntBE(aFF, true), -1);

  // The 0xEE filler shows how far a write reaches: after a three-byte write the fourth byte must
  // still read ee.
  unsigned char buf[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  mu::IntToThreeBytesBE(-1, buf);
  EXPECT_EQ(Hex(buf, 4), "ffffffee");
  mu::IntToThreeBytesBE(0x123456, buf);
  EXPECT_EQ(Hex(buf, 4), "123456ee");
  // Bit 23 of a positive value is not kept; the sign takes its place.
  mu::IntToThreeBytesLE(8388608, buf);
  // 8388608 is 0x800000, with bit 23 as its only set bit, so nothing is left once that bit is
  // replaced by a positive sign.
  EXPECT_EQ(Hex(buf, 3), "000000");
  mu::IntToThreeBytesLE(-8388608, buf);
  // -8388608 is the lowest 24-bit value. Its bits are 0x800000, stored low byte first as 00 00 80,
  // and the signed read below restores it.
  EXPECT_EQ(Hex(buf, 3), "000080");
  EXPECT_EQ(mu::ThreeBytesToIntLE(buf, true), -8388608);

  // Low byte first, these are 0x7FFF and 0x8000. The bytes of aMin read as -32768 through the
  // signed reader and as 32768 through the unsigned one.
  const unsigned char aMax[] = {0xFF, 0x7F}, aMin[] = {0x00, 0x80};
  EXPECT_EQ(mu::TwoBytesToShortLE(aMax), 32767);
  EXPECT_EQ(mu::TwoBytesToShortLE(aMin), -32768);
  EXPECT_EQ(mu::TwoBytesToIntLE(aMin), 32768u);
  mu::IntToTwoBytesLE(0x12345, buf);  // only the low 16 bits
  // 0x12345 keeps 0x2345, stored as 45 and then 23.
  EXPECT_EQ(Hex(buf, 2), "4523");
}

// The writer stores the IEEE 754 bits low byte first, so 1.0f, which is 0x3F800000, becomes 00 00
// 80 3f. Two kinds of input are normalised to four zero bytes: negative zero and NaN of either
// sign. Infinities and denormals keep their own bits.
TEST(ByteOrder, Floats) {
  struct {
    float f;
    const char* szHex;
  } aCases[] = {
      {1.0f, "0000803f"},
      {-2.5f, "000020c0"},
      {0.0f, "00000000"},
      {-0.0f, "00000000"},
      {std::numeric_limits<float>::quiet_NaN(), "00000000"},
      {-std::numeric_limits<float>::quiet_NaN(), "00000000"},
      {std::numeric_limits<float>::infinity(), "0000807f"},
      {-std::numeric_limits<float>::infinity(), "000080ff"},
      {std::numeric_limits<float>::denorm_min(), "01000000"},
      {std::numeric_limits<float>::max(), "ffff7f7f"},
  };
  for (const auto& c : aCases) {
    // One filler byte on each side of the four written ones. Both must survive, which is why the
    // expected text starts and ends with ee.
    unsigned char buf[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    mu::FloatToFourBytesLE(c.f, buf + 1);
    EXPECT_EQ(Hex(buf, 6), std::string("ee") + c.szHex + "ee") << c.f;
  }
  // Reading gives back every pattern, NaN patterns included.
  for (int i = 0; i < 1000; ++i) {
    // Any 32-bit pattern may come up here, so the integer writer lays down the bytes.
    // FloatToFourBytesLE could not be used, since it turns NaN into zero.
    uint32_t u = static_cast<uint32_t>(Rng()());
    unsigned char buf[4];
    mu::IntToFourBytesLE(u, buf);
    float f = mu::FloatFromFourBytesLE(buf);
    uint32_t uBack;
    // The bits are compared, not the floats: a NaN is unequal to itself, and -0.0f equals 0.0f
    // although their patterns differ.
    std::memcpy(&uBack, &f, sizeof uBack);
    EXPECT_EQ(uBack, u);
  }
  const unsigned char aZero[4] = {0, 0, 0, 0};
  EXPECT_EQ(mu::FloatFromFourBytesLE(aZero), 0.0f);
}

// ---- Integers and rounding ---------------------------------------------------------

TEST(IntegerRounding, Log2AndPowersOfTwo) {
  // The exponent is given only for exact powers of two; other input, such as 1023 or 0, gives 0. A
  // result of 0 therefore does not tell 1 apart from a value that is no power of two.
  EXPECT_EQ(mu::Log2(1), 0);
  EXPECT_EQ(mu::Log2(1024), 10);
  EXPECT_EQ(mu::Log2(1023), 0);
  EXPECT_EQ(mu::Log2(1ull << 63), 63);
  EXPECT_EQ(mu::Log2(0), 0);
  EXPECT_EQ(mu::Log2(~0ull), 0);
  for (int n = 0; n < 32; ++n) {
    EXPECT_TRUE(mu::IsPowerOfTwo(1u << n));
    // From n = 1 on, the sum has two bits set, as in 4 + 1 = 5, and must be refused.
    EXPECT_EQ(mu::IsPowerOfTwo((1u << n) + 1), n == 0) << n;  // 2 is a power of two
  }
  EXPECT_FALSE(mu::IsPowerOfTwo(0));
  EXPECT_FALSE(mu::IsPowerOfTwo(0u));
  EXPECT_TRUE(mu::IsPowerOfTwo(64));
  // A negative number is refused even though its magnitude, 4, is a power of two.
  EXPECT_FALSE(mu::IsPowerOfTwo(-4));
  EXPECT_FALSE(mu::Is64BitProcess());
}

// Halves move away from zero, results outside the int range stop at its limits, and NaN becomes 0.
// The limit is applied to the rounded value: 2147483647.4 rounds to 2147483647 and fits, while
// 2147483647.5 would round to 2147483648.
TEST(IntegerRounding, RoundingAwayFromZeroAndSaturating) {
  struct {
    double d;
    int iExpected;
  } aCases[] = {
      {0.0, 0},
      {2.5, 3},
      {-2.5, -3},
      {2.49, 2},
      {-2.49, -2},
      {0.5, 1},
      {-0.5, -1},
      {1e-300, 0},
      {2147483646.6, 2147483647},
      {2147483647.4, 2147483647},
      {2147483647.5, INT_MAX},  // would overflow: saturates
      {1e10, INT_MAX},
      {-2147483648.4, INT_MIN},
      {-1e10, INT_MIN},
      {std::numeric_limits<double>::infinity(), INT_MAX},
      {-std::numeric_limits<double>::infinity(), INT_MIN},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(mu::RoundToInt(c.d), c.iExpected) << c.d;
    // RoundToLong is held to the int limits as well, so 1e10 gives INT_MAX even where long has 64
    // bits.
    EXPECT_EQ(mu::RoundToLong(c.d), c.iExpected) << c.d;
  }
}

// ---- Characters and case -------------------------------------------------------------

TEST(CharacterTests, ClassesAndCaseAreAsciiOnly) {
  // The range runs through ASCII and Latin-1 and on into further scripts. The expected answers
  // come from plain range checks, so letters such as those from 0xC0 up must neither count as
  // alphanumeric nor change case.
  for (uint32_t u = 0; u < 0x400; ++u) {
    wchar_t c = static_cast<wchar_t>(u);
    bool bDigit = u >= '0' && u <= '9';
    bool bUpper = u >= 'A' && u <= 'Z', bLower = u >= 'a' && u <= 'z';
    // Only the blank itself counts; tab, line feed and the no-break space 0xA0 do not.
    EXPECT_EQ(mu::IsSpace(c), u == 32) << u;
    EXPECT_EQ(mu::IsDigit(c), bDigit) << u;
    EXPECT_EQ(mu::IsDigit025(c), u >= '0' && u <= '5') << u;
    EXPECT_EQ(mu::IsAlphaNumeric(c), bDigit || bUpper || bLower) << u;
    // Upper and lower case lie 32 apart in ASCII: 'A' is 65 and 'a' is 97.
    EXPECT_EQ(mu::CharToLowerCase(c), bUpper ? c + 32 : c) << u;
    EXPECT_EQ(mu::CharToUpperCase(c), bLower ? c - 32 : c) << u;
  }
  EXPECT_TRUE(mu::IsCharMatchIgnoreCase(L'q', L'Q'));
  EXPECT_TRUE(mu::IsCharMatchIgnoreCase(L'7', L'7'));
  EXPECT_FALSE(mu::IsCharMatchIgnoreCase(L'\u00E9', L'\u00C9'));  // not ASCII
  // These two also lie 32 apart, like a letter's two cases, so a comparison that merely ignores
  // that bit would wrongly match them.
  EXPECT_FALSE(mu::IsCharMatchIgnoreCase(L'@', L'`'));           // 0x40 vs 0x60
  // The low 16 bits are 0x30, the digit zero. The character must be tested by its full value, not
  // cut to 16 bits.
  EXPECT_FALSE(mu::IsDigit(static_cast<wchar_t>(0x10030)));

  EXPECT_TRUE(mu::AreDigits("0123456789", 10));
  EXPECT_FALSE(mu::AreDigits("12a", 3));
  // The count limits the check, so the letter after the two digits is not looked at.
  EXPECT_TRUE(mu::AreDigits("12a", 2));
  EXPECT_TRUE(mu::AreDigits("x", 0));
  // With a count of zero or less there is nothing to refute, so the answer is true whatever the
  // text holds.
  EXPECT_TRUE(mu::AreDigits("x", -1));
  EXPECT_FALSE(mu::AreDigits(L"1 2", 3));
  EXPECT_TRUE(mu::AreDigits(L"", 0));
}

TEST(CharacterTests, StringCase) {
  char sz[] = "abc-XYZ \xC3\xA9z";
  // The result is the length in characters: 8 up to the blank, 2 bytes for the accented letter and
  // 1 for the z. Bytes of multi-byte characters are counted but left alone, so UTF-8 text stays
  // valid.
  EXPECT_EQ(mu::StringToUpperCase(sz), 11);
  EXPECT_STREQ(sz, "ABC-XYZ \xC3\xA9Z");

  std::string s = "MiXeD\xC3\x89";
  EXPECT_EQ(mu::StringToLowerCase(s), 7);
  EXPECT_EQ(s, "mixed\xC3\x89");
  EXPECT_EQ(mu::StringToUpperCase(s), 7);
  EXPECT_EQ(s, "MIXED\xC3\x89");

  std::wstring ws = L"Gr\u00FC\u00DFe \u00E9";
  EXPECT_EQ(mu::StringToUpperCase(ws), 7);
  EXPECT_EQ(ws, L"GR\u00FC\u00DFE \u00E9");
  EXPECT_EQ(mu::StringToLowerCase(ws), 7);
  EXPECT_EQ(ws, L"gr\u00FC\u00DFe \u00E9");

  // The old content shows that the output is replaced, not appended to.
  std::string sOut = "previous content";
  EXPECT_EQ(mu::StringToLowerCase("ABCdef", 4, sOut), 4);
  EXPECT_EQ(sOut, "abcd");
  // With an explicit length an embedded zero is an ordinary character: all six are converted, and
  // the expected string needs its length for the same reason.
  EXPECT_EQ(mu::StringToUpperCase("abc\0de", 6, sOut), 6);
  EXPECT_EQ(sOut, std::string("ABC\0DE", 6));
  EXPECT_EQ(mu::StringToUpperCase("abc", 0, sOut), 0);
  EXPECT_EQ(sOut, "");
}

TEST(CharacterTests, CompareIgnoreCase) {
  // The result is not a character difference. Its size is the position, counted from 1, of the
  // first mismatch, and its sign is negative when the first text is lower there. "abc" and "abd"
  // part at the third character, which gives -3; "abcd" and "abc" part at the fourth, where the
  // shorter one ends, which gives 4.
  struct {
    const char* sz1;
    const char* sz2;
    int iExpected;
  } aCases[] = {
      {"abc", "ABC", 0},   {"abc", "abd", -3},     {"abcd", "abc", 4}, {"ab", "abc", -3},
      {"", "", 0},         {"", "a", -1},          {"b", "A", 1},      {"Zeta", "zetA", 0},
      {"\xC3", "z", 1},    {"z", "\xC3", -1},      // bytes from 0x80 sort after ASCII
      {"a_", "A^", 2},     // '_' (0x5F) against '^' (0x5E): not letters, compared as they are
      {"[", "a", 1},       // 'a' counts as 'A' (0x41), below '[' (0x5B)
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(mu::CompareIgnoreCase(c.sz1, c.sz2), c.iExpected) << c.sz1 << " / " << c.sz2;
    std::wstring ws1, ws2;
    // Going through unsigned char keeps 0xC3 as 0xC3. A signed char would turn it into a negative
    // or huge wide value and change the order.
    for (const char* p = c.sz1; *p; ++p) ws1 += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    for (const char* p = c.sz2; *p; ++p) ws2 += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    EXPECT_EQ(mu::CompareIgnoreCase(ws1.c_str(), ws2.c_str()), c.iExpected) << c.sz1;
  }
  // Wide characters above 16 bits compare by their full value.
  EXPECT_EQ(mu::CompareIgnoreCase(L"a\U0001F600", L"A\u00FF"), 2);
}

TEST(CharacterTests, ReverseAndSearch) {
  wchar_t wsz[] = L"abcde";
  // Only the first four characters turn round, so the e keeps its place. The call returns the
  // buffer it was given.
  EXPECT_EQ(mu::wcsnrev(wsz, 4), wsz);
  EXPECT_EQ(std::wstring(wsz), L"dcbae");
  // Counts of 1, 0 and below leave the text as it is.
  mu::wcsnrev(wsz, 1);
  mu::wcsnrev(wsz, 0);
  mu::wcsnrev(wsz, -5);
  EXPECT_EQ(std::wstring(wsz), L"dcbae");

  const char* sz = "key = value;x";
  EXPECT_EQ(mu::FindFirstOfChars(sz, 13, "=;", 2), sz + 4);
  // The '=' is at index 4, just outside a length of 4.
  EXPECT_EQ(mu::FindFirstOfChars(sz, 4, "=;", 2), nullptr);  // the length is honoured
  EXPECT_EQ(mu::FindFirstOfChars(sz, 13, "", 0), nullptr);
  EXPECT_EQ(mu::FindFirstNotOfChars("   x", 4, " ", 1), static_cast<const char*>("   x") + 3);
  const char* szBlanks = "    ";
  EXPECT_EQ(mu::FindFirstNotOfChars(szBlanks, 4, " ", 1), nullptr);
  // No character belongs to an empty set, so the first one already qualifies. An empty text still
  // gives null, as the next check shows.
  EXPECT_EQ(mu::FindFirstNotOfChars(szBlanks, 4, " ", 0), szBlanks);
  EXPECT_EQ(mu::FindFirstNotOfChars(szBlanks, 0, "", 0), nullptr);
  const wchar_t* wszText = L"\t a\u00E9";
  EXPECT_EQ(mu::FindFirstNotOfChars(wszText, 4, L" \t", 2), wszText + 2);
  EXPECT_EQ(mu::FindFirstOfChars(wszText, 4, L"\u00E9", 1), wszText + 3);

  // Commas stand at 1, 3, 4 and 6, but the array has room for three, so the search stops before
  // the last. The return value is the number stored, not the number present.
  int aiPos[3] = {-1, -1, -1};
  EXPECT_EQ(mu::FindCharPositions("a,b,,c,d", 8, ',', 3, aiPos), 3);
  EXPECT_EQ(aiPos[0], 1);
  EXPECT_EQ(aiPos[1], 3);
  EXPECT_EQ(aiPos[2], 4);
  // One slot more than the capacity passed in; it must keep its -1.
  int aiGuard[3] = {-1, -1, -1};
  EXPECT_EQ(mu::FindCharPositions(L",x,", 3, L',', 2, aiGuard), 2);
  EXPECT_EQ(aiGuard[1], 2);
  EXPECT_EQ(aiGuard[2], -1);
  EXPECT_EQ(mu::FindCharPositions("a,b", 3, ',', 0, aiGuard), 0);
}

// ---- Parsing ---------------------------------------------------------------------------

TEST(NumberParsing, NumbersFromText) {
  // Leading white space and one sign are accepted, reading ends at the first character that does
  // not fit, and text without digits gives 0. Each width saturates at its own limits: 2147483648
  // gives INT_MAX as an int but is exact in 64 bits.
  struct {
    const char* sz;
    int iInt;
    long long llInt64;
  } aCases[] = {
      {"42", 42, 42},
      {"  -17xyz", -17, -17},
      {"\t\n+5", 5, 5},
      {"abc", 0, 0},
      {"", 0, 0},
      {"- 3", 0, 0},
      {"0x10", 0, 0},  // base 10 only
      {"007", 7, 7},
      {"2147483647", INT_MAX, 2147483647LL},
      {"2147483648", INT_MAX, 2147483648LL},
      {"-2147483649", INT_MIN, -2147483649LL},
      {"99999999999999999999", INT_MAX, LLONG_MAX},
      {"-99999999999999999999", INT_MIN, LLONG_MIN},
      {"9223372036854775807", INT_MAX, LLONG_MAX},
      {"12.9", 12, 12},
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(mu::StringToInt(std::string(c.sz)), c.iInt) << c.sz;
    EXPECT_EQ(mu::StringToInt(Wide(c.sz)), c.iInt) << c.sz;
    EXPECT_EQ(mu::StringToInt64(std::string(c.sz)), c.llInt64) << c.sz;
    EXPECT_EQ(mu::StringToInt64(Wide(c.sz)), c.llInt64) << c.sz;
  }
  // Doubles follow the same pattern: trailing text is ignored, text without a number gives 0, and
  // 1e999, too large for a double, gives HUGE_VAL.
  struct {
    const char* sz;
    double d;
  } aDoubles[] = {{"1.5e3", 1500.0}, {" -2.5x", -2.5}, {"junk", 0.0}, {"", 0.0}, {".25", 0.25},
                  {"1e999", HUGE_VAL}};
  for (const auto& c : aDoubles) {
    EXPECT_EQ(mu::StringToDouble(std::string(c.sz)), c.d) << c.sz;
    EXPECT_EQ(mu::StringToDouble(Wide(c.sz)), c.d) << c.sz;
  }
  // Text after an embedded zero is never read.
  EXPECT_EQ(mu::StringToInt(std::string("1\0" "2", 3)), 1);
}

TEST(NumberParsing, TruthValuesAndStringToValue) {
  // Texts starting with t or y in either case count as true here, even "yellow". In the list
  // below, "1" and "on" are false, and a leading blank is not skipped as it is for numbers.
  for (const char* sz : {"yes", "True", "t", "Y", "yellow"}) {
    EXPECT_TRUE(mu::StringToBool(std::string(sz))) << sz;
    EXPECT_TRUE(mu::StringToBool(Wide(sz))) << sz;
  }
  for (const char* sz : {"1", "", "false", "no", " yes", "on"}) {
    EXPECT_FALSE(mu::StringToBool(std::string(sz))) << sz;
    EXPECT_FALSE(mu::StringToBool(Wide(sz))) << sz;
  }
  // The type of the second argument selects the conversion, and the value is both stored and
  // returned. 8589934592 is 2^33, which only the 64-bit form can hold.
  int i = 5;
  EXPECT_EQ(mu::StringToValue(L"-12", i), -12);
  EXPECT_EQ(i, -12);
  int64_t ll = 0;
  EXPECT_EQ(mu::StringToValue(L"8589934592", ll), 8589934592LL);
  EXPECT_EQ(ll, 8589934592LL);
  double d = 0;
  EXPECT_EQ(mu::StringToValue(L"0.125", d), 0.125);
  EXPECT_EQ(d, 0.125);
  // Starts as true so that the check shows it was overwritten.
  bool b = true;
  EXPECT_FALSE(mu::StringToValue(L"nope", b));
  EXPECT_FALSE(b);
}

// ---- Number texts ----------------------------------------------------------------------

TEST(NumberTexts, AgreeWithPythonFormatting) {
  std::vector<long long> vInts = {0, 1, -1, 999, 1000, -1000, 1234567, INT_MAX, INT_MIN};
  for (int i = 0; i < 100; ++i)
    vInts.push_back(static_cast<int>(static_cast<uint32_t>(Rng()()) >> (Rng()() % 32)));
  std::vector<long long> vInt64s = {0, LLONG_MAX, LLONG_MIN, -1, 255};
  // Full 64-bit draws; those with the top bit set become negative numbers.
  for (int i = 0; i < 50; ++i) vInt64s.push_back(static_cast<long long>(Rng()()));
  std::vector<double> vDoubles = {0.0, -0.0, 1.0, 0.1, 123456.0, 1234567.0, 1e-5, 0.0001,
                                  -3.25e100, 47.6062095, -122.3320708};
  for (int i = 0; i < 50; ++i) {
    // The shift leaves 53 bits, which a double holds exactly, and ldexp then scales by a power of
    // two from -100 to 19 without rounding.
    double d = std::ldexp(static_cast<double>(Rng()() >> 11), static_cast<int>(Rng()() % 120) - 100);
    vDoubles.push_back(i % 2 ? d : -d);
  }
  std::string sInput;
  // The leading letter tells the script which format to use. The three groups are written in the
  // order in which the loops below read the answers back.
  for (long long v : vInts) sInput += "i " + std::to_string(v) + "\n";
  for (long long v : vInt64s) sInput += "l " + std::to_string(v) + "\n";
  char sz[64];
  for (double d : vDoubles) {
    std::snprintf(sz, sizeof sz, "d %a\n", d);  // exact hex float, independent of %g
    sInput += sz;
  }
  // For 'i' lines, format fills the braces first and % then fills %d, so 1234567 gives
  // "1234567|1,234,567". For 'l' lines the mask turns a negative number into its 64-bit pattern,
  // so -1 prints as sixteen F digits. The slice drops the empty piece after the last line feed.
  std::vector<std::string> vPython = SplitLines(RunPython(
      "import sys\n"
      "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
      "    k, v = line.split(' ')\n"
      "    if k == 'i': print('%d|{:,}'.format(int(v)) % int(v))\n"
      "    elif k == 'l': print('%d|0x%016X' % (int(v), int(v) & 0xFFFFFFFFFFFFFFFF))\n"
      "    else: print('%g' % float.fromhex(v))\n",
      sInput));
  ASSERT_EQ(vPython.size(), vInts.size() + vInt64s.size() + vDoubles.size());
  // Runs on through all three loops, so each loop has to use exactly one line per value.
  size_t k = 0;
  std::string s;
  std::wstring ws, ws2;
  for (long long v : vInts) {
    int i = static_cast<int>(v);
    const std::string& sExpected = vPython[k++];
    mu::IntToString(i, s);
    mu::IntToString(i, ws);
    mu::IntToDisplayDecimal(i, ws2);
    // The display text is plain ASCII, so narrowing it character by character loses nothing.
    EXPECT_EQ(s + "|" + std::string(ws2.begin(), ws2.end()), sExpected);
    EXPECT_EQ(ws, Wide(s));
  }
  for (long long v : vInt64s) {
    const std::string& sExpected = vPython[k++];
    mu::Int64ToString(v, s);
    mu::Int64ToString(v, ws);
    mu::Int64ToHexDisplay(v, ws2);
    EXPECT_EQ(s + "|" + std::string(ws2.begin(), ws2.end()), sExpected);
    EXPECT_EQ(ws, Wide(s));
  }
  for (double d : vDoubles) {
    const std::string& sExpected = vPython[k++];
    // Six significant digits, as %g gives: 1234567.0 becomes "1.23457e+06".
    EXPECT_EQ(mu::DoubleToString(d, s), sExpected);
    EXPECT_EQ(mu::DoubleToString(d, ws), Wide(sExpected));
  }
}

TEST(NumberTexts, FixedCases) {
  std::wstring ws = L"previous";
  EXPECT_EQ(mu::IntToDisplayDecimal(1234567, ws), L"1,234,567");
  EXPECT_EQ(mu::IntToDisplayDecimal(-1000, ws), L"-1,000");
  EXPECT_EQ(mu::IntToDisplayDecimal(999, ws), L"999");
  EXPECT_EQ(mu::IntToDisplayDecimal(0, ws), L"0");
  // The magnitude 2147483648 does not fit an int, so this value fails if the sign is handled by
  // negating an int.
  EXPECT_EQ(mu::IntToDisplayDecimal(INT_MIN, ws), L"-2,147,483,648");
  // Padded to all sixteen digits, however small the value.
  EXPECT_EQ(mu::Int64ToHexDisplay(255, ws), L"0x00000000000000FF");
  EXPECT_EQ(mu::BoolToString(true, ws), L"True");
  EXPECT_EQ(mu::BoolToString(false, ws), L"False");
  std::string s = "previous";
  EXPECT_EQ(mu::DoubleToString(1e20, s), "1e+20");
  EXPECT_EQ(mu::DoubleToString(47.60620951, s), "47.6062");
}

// ---- Formatted printing ------------------------------------------------------------------

TEST(BoundedPrintF, BufferSizesAreRespected) {
  char buf[8];
  // The filler shows which bytes a call has touched.
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(mu::SNPrintF(buf, 5, "%s-%d", "abc", 42), 6);  // the length the whole text needs
  // Size 5 means four characters and the terminator; the byte after them keeps its filler.
  EXPECT_STREQ(buf, "abc-");
  EXPECT_EQ(buf[5], '#');
  std::memset(buf, '#', sizeof buf);
  // With size 0 nothing is written, not even a terminator, but the needed length is still
  // returned.
  EXPECT_EQ(mu::SNPrintF(buf, 0, "%d", 12345), 5);
  EXPECT_EQ(mu::SNPrintF(buf, -1, "%d", 12345), 5);  // never taken as a huge size
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(mu::SNPrintF(buf, 8, "%s", ""), 0);
  EXPECT_STREQ(buf, "");

  wchar_t wbuf[8];
  std::wmemset(wbuf, L'#', 8);
  // Seven characters and the terminator fill the buffer exactly.
  EXPECT_EQ(mu::SWPrintF(wbuf, 8, L"%dx%d", 640, 480), 7);
  EXPECT_EQ(std::wstring(wbuf), L"640x480");
  std::wmemset(wbuf, L'#', 8);
  // SWPrintF differs from SNPrintF here: text that does not fit gives a negative result, not the
  // needed length, so it cannot be used to measure a text.
  EXPECT_LT(mu::SWPrintF(wbuf, 4, L"%dx%d", 640, 480), 0);  // does not fit
  // Only the elements beyond the given size are checked; what a failed call leaves inside it is
  // not pinned down.
  for (int i = 4; i < 8; ++i) EXPECT_EQ(wbuf[i], L'#');
  EXPECT_LT(mu::SWPrintF(wbuf, 0, L"%d", 1), 0);
  EXPECT_LT(mu::SWPrintF(wbuf, -3, L"%d", 1), 0);
  EXPECT_EQ(wbuf[4], L'#');
}
