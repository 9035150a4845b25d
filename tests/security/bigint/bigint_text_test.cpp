// The big integer's texts, comparisons, digits and shifts: the edge cases as
// tables, the fatal checks as death tests, and round trips that python3's
// own integers check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/bigint/BigInt.h"
#include "support/security/bigint_checks.h"
#include "support/test_tools.h"

namespace {

// One row of the conversion table: the input, the one decimal text it must print as, and the sign
// it must report.
struct SConversion {
  const char* szText;
  const char* szExpected;
  // True for every zero, whatever sign the input carried: "-000" style input loses its minus on
  // conversion.
  bool bNonNegative;
};

// A sign with no digits after it converts to zero, unlike the empty text, which is fatal in the
// death test below.
TEST(BigIntText, ConvertsTextsToNormalisedValues) {
  const SConversion aCases[] = {
      {"007", "7", true},     {"-0", "0", true},       {"+000", "0", true},
      {"-", "0", true},       {"+", "0", true},        {"0", "0", true},
      {"-12", "-12", false},  {"+42", "42", true},     {"-000123", "-123", false},
      {"4294967295", "4294967295", true},
      {"123456789012345678901234567890", "123456789012345678901234567890", true},
  };
  for (const SConversion& c : aCases) {
    BigInt bi(c.szText);
    EXPECT_EQ(bi.ToString(), c.szExpected) << c.szText;
    EXPECT_EQ(static_cast<std::string>(bi), c.szExpected) << c.szText;
    EXPECT_EQ(bi.IsNonNegative(), c.bNonNegative) << c.szText;
    // The std::string constructor runs on the same rows as the const char* one above, so the two
    // must agree.
    EXPECT_EQ(BigInt(std::string(c.szText)).ToString(), c.szExpected) << c.szText;
  }
  // Zero is one digit whatever the text, so it compares equal to zero.
  EXPECT_EQ(BigInt("-0"), BigIntZero);
  EXPECT_EQ(BigInt("-").Length(), 1u);
  // Negating zero must not set the sign, or the text would be "-0".
  EXPECT_EQ((-BigInt("0")).ToString(), "0");
}

TEST(BigIntText, NumbersAndToString) {
  EXPECT_EQ(BigInt(0UL).ToString(), "0");
  EXPECT_EQ(BigInt().ToString(), "0");
  EXPECT_EQ(BigInt(4294967295UL).ToString(), "4294967295");
  // 2^64 - 1 needs all 64 bits of the argument; a conversion that went through 32 bits would lose
  // the upper half.
  EXPECT_EQ(BigInt(18446744073709551615UL).ToString(), "18446744073709551615");
  EXPECT_EQ((-BigInt(12UL)).ToString(), "-12");
  EXPECT_EQ(BigIntOne.ToString(), "1");
}

// In the NUL case the literal is split as "12\0" "3" because \03 would be read as a single octal
// escape; the explicit length 4 keeps the NUL and the 3.
TEST(BigIntTextDeathTest, MalformedTextsEndTheProgram) {
  EXPECT_FATAL_TEXT((void)BigInt(""), "Error BIGINT03: Input string empty.");
  EXPECT_FATAL_TEXT((void)BigInt(std::string()), "Error BIGINT03: Input string empty.");
  // A second sign, a space at either end, and a bad character after a leading zero are all
  // refused; nothing is trimmed or skipped.
  const char* aszBad[] = {"12a", "--5", "+-5", " 1", "1 ", "0x10", "1.5", "-0a"};
  // The cast to void matters here: as a bare statement, BigInt(sz); would declare a new variable
  // sz instead of converting the text.
  for (const char* sz : aszBad)
    EXPECT_FATAL_TEXT((void)BigInt(sz), "Error BIGINT04: Input string contains characters other than digits.")
        << sz;
  // A string's whole content counts: a NUL inside is not a digit.
  EXPECT_FATAL_TEXT((void)BigInt(std::string("12\0" "3", 4)),
                    "Error BIGINT04: Input string contains characters other than digits.");
}

TEST(BigIntText, Comparisons) {
  struct SCase {
    const char* a;
    const char* b;
    // One number decides all six operators: -1 for "99" and "100" makes <, != and <= true and the
    // other three false. That row also fails if digits are compared before lengths, since 9 is
    // above 1.
    int iExpected;  // -1, 0, 1
  };
  const SCase aCases[] = {
      {"-100", "5", -1},  {"5", "-100", 1},   {"-100", "-5", -1}, {"-5", "-100", 1},
      {"0", "-0", 0},     {"12", "12", 0},    {"-12", "-12", 0},  {"99", "100", -1},
      {"123", "124", -1}, {"-124", "-123", -1}, {"0", "-1", 1},
  };
  for (const SCase& c : aCases) {
    const BigInt a(c.a), b(c.b);
    EXPECT_EQ(a < b, c.iExpected < 0) << c.a << " " << c.b;
    EXPECT_EQ(a > b, c.iExpected > 0) << c.a << " " << c.b;
    EXPECT_EQ(a == b, c.iExpected == 0) << c.a << " " << c.b;
    EXPECT_EQ(a != b, c.iExpected != 0) << c.a << " " << c.b;
    EXPECT_EQ(a <= b, c.iExpected <= 0) << c.a << " " << c.b;
    EXPECT_EQ(a >= b, c.iExpected >= 0) << c.a << " " << c.b;
  }
}

TEST(BigIntText, DigitsAndShifts) {
  BigInt bi("12345");
  // Index 0 is the units digit, so 12345 gives 5 here and its leading 1 at index 4.
  EXPECT_EQ(bi.GetDigit(0), 5);
  EXPECT_EQ(bi.GetDigit(4), 1);
  bi.SetDigit(0, 9);
  EXPECT_EQ(bi.ToString(), "12349");
  // A top digit set to zero leaves a normalised value behind.
  bi.SetDigit(4, 0);
  EXPECT_EQ(bi.ToString(), "2349");
  EXPECT_EQ(bi, BigInt("2349"));

  BigInt biShift("12345");
  // Shifts count decimal digits: dropping three from 12345 leaves 12.
  biShift.shiftRight(3);
  EXPECT_EQ(biShift.ToString(), "12");
  BigInt biNegative("-12345");
  biNegative.shiftRight(2);
  // The cut is toward zero; rounding down would give -124.
  EXPECT_EQ(biNegative.ToString(), "-123");
  BigInt biZero;
  // Zero must not gain digits: two appended zeros would make it "000" with length 3.
  biZero.shiftLeft(2);
  EXPECT_EQ(biZero.ToString(), "0");
  EXPECT_EQ(biZero.Length(), 1u);
  BigInt biLeft("-12");
  biLeft.shiftLeft(3);
  EXPECT_EQ(biLeft.ToString(), "-12000");
}

TEST(BigIntTextDeathTest, DigitIndexShiftAndDigitValueChecks) {
  // Shifting by the full digit count would leave no digit, so it is fatal rather than giving zero.
  EXPECT_FATAL_TEXT(BigInt("12345").shiftRight(5), "Error BIGINT00: Overflow on shift right.");
  EXPECT_FATAL_TEXT(BigInt("1").shiftRight(1), "Error BIGINT00: Overflow on shift right.");
  // Three digits have indices 0 to 2, so 3 is the first one refused.
  EXPECT_FATAL_TEXT((void)BigInt("123").GetDigit(3), "Error BIGINT15: Index out of range.");
  EXPECT_FATAL_TEXT(BigInt("123").SetDigit(3, 1), "Error BIGINT15: Index out of range.");
  EXPECT_FATAL_TEXT(BigInt("123").SetDigit(0, 10), "Error BIGINT16: Digit value out of range.");
}

// python3 makes the texts (leading zeros, signs, up to 700 digits) and says
// what each means; our conversion must agree both ways.
TEST(BigIntText, RoundTripsAgreeWithPython) {
  const std::string sTexts = vrxtest::RunPython(R"(
import random
random.seed(62)
for i in range(300):
    n = random.randint(1, 700)
    digits = ''.join(random.choice('0123456789') for _ in range(n))
    sign = random.choice(['', '-', '+'])
    zeros = '0' * random.choice([0, 0, 1, 3])
    print(sign + zeros + digits)
)");
  const std::vector<std::string> vTexts = vrxtest::SplitLines(sTexts);
  // Stops here if the script produced too little, before the comparison below has nothing to
  // check.
  ASSERT_EQ(vTexts.size(), 300u);
  std::string sOurs;
  for (const std::string& s : vTexts) sOurs += BigInt(s).ToString() + "\n";
  const std::string sVerdict = vrxtest::RunPython(R"(
import sys
texts, ours = open(sys.argv[1]).read().split('====\n')
bad = [(t, o) for t, o in zip(texts.split(), ours.split()) if str(int(t)) != o]
print(len(texts.split()), len(ours.split()), bad[:3])
)",
                                                  sTexts + "====\n" + sOurs);
  // Both counts are part of the verdict because zip stops at the shorter list: a value that
  // printed as nothing would give 299 and fail even with no mismatch listed.
  EXPECT_EQ(sVerdict, "300 300 []\n");
}

}  // namespace
