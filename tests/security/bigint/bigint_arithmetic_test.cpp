// The big integer's arithmetic: the edge cases as tables, the fatal checks
// as death tests, and GMP as the reference on random signed values.
#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "security/bigint/BigInt.h"
#include "support/security/bigint_checks.h"

namespace {

using vrxtest::CMpz;
using vrxtest::CRandomDecimals;

// Checks a signed big integer built on decimal digits, from its operators down to the raw digit
// routines. Fixed tables cover signs, zero and small values, and death tests cover the calls that
// must end the program. For random values GMP computes the same operation on the same decimal
// strings, and the two texts are compared. Where several right answers exist, as with the extended
// Euclidean algorithm, an identity or a plain recursive version is the yardstick. The raw routines
// work on arrays with one digit per byte, least significant first, so {5, 9} means 95.
struct SBinary {
  const char* a;
  char cOperator;
  const char* b;
  const char* szExpected;
};

// Anything other than the four listed operators is taken as a remainder, so a mistyped character
// in the table would not be noticed here.
BigInt Apply(const BigInt& a, char cOperator, const BigInt& b) {
  switch (cOperator) {
    case '+': return a + b;
    case '-': return a - b;
    case '*': return a * b;
    case '/': return a / b;
    default: return a % b;
  }
}

TEST(BigIntArithmetic, SignRowsOfTheFourOperations) {
  // Division truncates toward zero and the remainder takes the sign of the dividend, so a = q x b
  // + r holds: -7 / 2 gives -3 and -1, as -3 x 2 - 1 = -7, while 7 % -2 gives 1.
  const SBinary aCases[] = {
      {"-3", '*', "4", "-12"},  {"0", '*', "-5", "0"},   {"-3", '*', "-4", "12"},
      {"-7", '/', "2", "-3"},   {"-7", '%', "2", "-1"},  {"7", '%', "-2", "1"},
      {"7", '/', "-2", "-3"},   {"-5", '/', "5", "-1"},  {"-4", '%', "2", "0"},
      {"-3", '/', "5", "0"},    {"-3", '%', "5", "-3"},  {"5", '/', "5", "1"},
      {"-5", '%', "5", "0"},    {"0", '/', "-7", "0"},   {"0", '%', "7", "0"},
      {"999", '+', "1", "1000"}, {"-999", '-', "1", "-1000"}, {"5", '-', "7", "-2"},
      {"-5", '+', "7", "2"},    {"5", '+', "-7", "-2"},  {"-5", '-', "-7", "2"},
      {"1000", '-', "1", "999"}, {"12", '-', "12", "0"}, {"-12", '+', "12", "0"},
      {"1000000000000", '/', "7", "142857142857"},
      {"1000000000000", '%', "7", "1"},
  };
  for (const SBinary& c : aCases) {
    const BigInt r = Apply(BigInt(c.a), c.cOperator, BigInt(c.b));
    EXPECT_EQ(r.ToString(), c.szExpected) << c.a << " " << c.cOperator << " " << c.b;
    // Zero always carries the non-negative sign.
    if (r.IsZero()) {
      EXPECT_TRUE(r.IsNonNegative()) << c.a << " " << c.cOperator << " " << c.b;
    }
  }
}

TEST(BigIntArithmetic, CompoundAssignmentsAndSteps) {
  BigInt bi("10");
  // Each step works on the result of the one before: 10 - 15 = -5, and taking away -5 gives 0.
  // Changing one step shifts the expectations after it.
  bi += BigInt("-15");
  EXPECT_EQ(bi.ToString(), "-5");
  bi -= BigInt("-5");
  EXPECT_EQ(bi.ToString(), "0");
  bi = BigInt("7");
  bi *= BigInt("-6");
  EXPECT_EQ(bi.ToString(), "-42");
  bi /= BigInt("5");
  // -42 / 5 is -8.4 and is cut to -8; rounding down would give -9.
  EXPECT_EQ(bi.ToString(), "-8");
  bi %= BigInt("3");
  EXPECT_EQ(bi.ToString(), "-2");
  // The postfix forms return the old value and the prefix forms the new one. The walk goes -2, -1,
  // 0 and back to -2, so both directions cross the change of sign at zero.
  EXPECT_EQ((bi++).ToString(), "-2");
  EXPECT_EQ(bi.ToString(), "-1");
  EXPECT_EQ((++bi).ToString(), "0");
  EXPECT_EQ((bi--).ToString(), "0");
  EXPECT_EQ((--bi).ToString(), "-2");
  EXPECT_EQ(BigInt("-9").Abs().ToString(), "9");
  BigInt biSelf("123");
  biSelf = biSelf;
  EXPECT_EQ(biSelf.ToString(), "123");
}

TEST(BigIntArithmetic, PowersWithSmallAndZeroExponents) {
  EXPECT_EQ(BigInt("3").GetPower(0UL).ToString(), "1");
  EXPECT_EQ(BigInt("3").GetPower(BigInt("0")).ToString(), "1");
  EXPECT_EQ(BigInt("-2").GetPower(5UL).ToString(), "-32");
  EXPECT_EQ(BigInt("-2").GetPower(BigInt("6")).ToString(), "64");
  EXPECT_EQ(BigInt("10").GetPower(30UL).ToString(), "1" + std::string(30, '0'));
  BigInt bi("7");
  bi.SetPower(3UL);
  EXPECT_EQ(bi.ToString(), "343");
  // Works on the value left by the call above: 343 squared is 117649.
  bi.SetPower(BigInt("2"));
  EXPECT_EQ(bi.ToString(), "117649");
  // A zero exponent gives 1 for any modulus, 1 included.
  for (const char* szModulus : {"1", "2", "10", "97", "-13"}) {
    BigInt biBase("12345");
    biBase.SetPowerMod(BigInt("0"), BigInt(szModulus));
    EXPECT_EQ(biBase.ToString(), "1") << szModulus;
  }
  EXPECT_EQ(BigInt("4").GetPowerMod(BigInt("13"), BigInt("497")).ToString(), "445");
  // A negative base gives the residue of its signed power.
  EXPECT_EQ(BigInt("-3").GetPowerMod(BigInt("3"), BigInt("5")).ToString(), "3");
  // The cube above is -27 = -6 x 5 + 3, so the modular power gives the non-negative 3 where the %
  // operator would give -2. The square is 9 and leaves 4.
  EXPECT_EQ(BigInt("-3").GetPowerMod(BigInt("2"), BigInt("5")).ToString(), "4");
}

TEST(BigIntArithmetic, MontgomeryRefusesModuliSharingAFactorWithTen) {
  // Each of these is even or ends in 5. The reduction needs an inverse of the modulus modulo 10,
  // which exists only for last digits 1, 3, 7 and 9.
  for (const char* szModulus : {"10", "12", "25", "35", "1000", "98765432"}) {
    BigInt bi("12345");
    EXPECT_FALSE(bi.SetMont10PowerMod(BigInt("65537"), BigInt(szModulus))) << szModulus;
    EXPECT_EQ(bi.ToString(), "12345") << szModulus;
    // A refused call leaves the storage as it was too, so a caller can go on to SetPowerMod with
    // the same object.
    EXPECT_EQ(bi.Capacity(), BigInt("12345").Capacity());
  }
  struct SCase {
    const char* szBase;
    const char* szExponent;
    const char* szModulus;
  };
  // The moduli all share no factor with ten. The rows include a zero base, a zero exponent, an
  // exponent of 1 and bases larger than the modulus.
  const SCase aCases[] = {{"4", "13", "497"}, {"0", "5", "7"},      {"123", "0", "7"},
                          {"7", "1", "3"},    {"2", "100", "1000003"}, {"5", "3", "13"}};
  for (const SCase& c : aCases) {
    BigInt biMont(c.szBase), biPlain(c.szBase);
    ASSERT_TRUE(biMont.SetMont10PowerMod(BigInt(c.szExponent), BigInt(c.szModulus))) << c.szModulus;
    biPlain.SetPowerMod(BigInt(c.szExponent), BigInt(c.szModulus));
    EXPECT_EQ(biMont, biPlain) << c.szBase << "^" << c.szExponent << " mod " << c.szModulus;
  }
  // montReduction(T) = T / R mod N: for N = 7, k = 1, N' = 7 (7 x 7 = -1 mod 10).
  EXPECT_EQ(BigIntZero.montReduction(BigInt("12"), BigInt("7"), BigInt("7"), 1).ToString(), "4");
  // R is 10^k, here 10. For 12 the multiplier is 2 x 7 mod 10 = 4, and (12 + 4 x 7) / 10 = 4. For
  // 30 it is 0, since the last digit is already 0, and 30 / 10 = 3.
  EXPECT_EQ(BigIntZero.montReduction(BigInt("30"), BigInt("7"), BigInt("7"), 1).ToString(), "3");
}

TEST(BigIntArithmeticDeathTest, DivisionByZeroAndNegativeExponents) {
  EXPECT_FATAL_TEXT((void)(BigInt("5") / BigInt("0")), "Error BIGINT11: Attempt to divide by zero.");
  // "-0" is read as zero, so the check for a zero divisor can't be passed by with a sign.
  EXPECT_FATAL_TEXT((void)(BigInt("5") % BigInt("-0")), "Error BIGINT12: Attempt to divide by zero.");
  EXPECT_FATAL_TEXT((void)BigInt("5").GetPower(BigInt("-1")),
                    "Error BIGINT13: Negative exponents not supported!");
  EXPECT_FATAL_TEXT(BigInt("5").SetPowerMod(BigInt("-1"), BigInt("7")),
                    "Error BIGINT14: Negative exponent not supported.");
  // The modulus 7 is one that Montgomery accepts, so the negative exponent is the only thing wrong
  // with the call.
  EXPECT_FATAL_TEXT((void)BigInt("5").SetMont10PowerMod(BigInt("-2"), BigInt("7")),
                    "Error BIGINT14: Negative exponent not supported.");
  // A zero modulus would divide by zero in every reduction.
  EXPECT_FATAL_TEXT(BigInt("5").SetPowerMod(BigInt("3"), BigInt("0")),
                    "Error BIGINT12: Attempt to divide by zero.");
}

// ---- against GMP ----

TEST(BigIntAgainstGmp, FourOperationsOnRandomSignedValues) {
  CRandomDecimals random(1205);
  for (int i = 0; i < 400; ++i) {
    const std::string sA = random.Next(700, true);
    // Divisors of every size, small ones often (the division's windows).
    const std::string sB = random.Next(i % 3 == 0 ? 12 : 700, true);
    const BigInt a(sA), b(sB);
    CMpz za(sA), zb(sB), zr, zq;
    mpz_add(zr.get(), za.get(), zb.get());
    EXPECT_EQ((a + b).ToString(), zr.Text()) << sA << " + " << sB;
    mpz_sub(zr.get(), za.get(), zb.get());
    EXPECT_EQ((a - b).ToString(), zr.Text()) << sA << " - " << sB;
    mpz_mul(zr.get(), za.get(), zb.get());
    EXPECT_EQ((a * b).ToString(), zr.Text()) << sA << " * " << sB;
    // The tdiv family truncates toward zero like the operators here; GMP's floor division would
    // differ whenever the signs differ. It overwrites zr, so the product has to be compared before
    // this call.
    mpz_tdiv_qr(zq.get(), zr.get(), za.get(), zb.get());
    EXPECT_EQ((a / b).ToString(), zq.Text()) << sA << " / " << sB;
    EXPECT_EQ((a % b).ToString(), zr.Text()) << sA << " % " << sB;
    EXPECT_EQ(a < b, mpz_cmp(za.get(), zb.get()) < 0) << sA << " < " << sB;
  }
}

TEST(BigIntAgainstGmp, DivisionWhereTheTrialQuotientOvershoots) {
  // Divisors whose top digits round down hard (999..., 1000...01) make the
  // trial quotient too large: every correction path runs.
  CRandomDecimals random(77);
  const std::vector<std::string> vDivisors = {
      "99999999", "100000001", "999999999999999999999", "10000000000000000000001", "19", "9"};
  for (const std::string& sB : vDivisors) {
    for (int i = 0; i < 30; ++i) {
      const std::string sA = random.Next(400, true);
      CMpz za(sA), zb(sB), zq, zr;
      mpz_tdiv_qr(zq.get(), zr.get(), za.get(), zb.get());
      BigInt q, r;
      BigInt::divide(BigInt(sA), BigInt(sB), q, r);
      EXPECT_EQ((BigInt(sA) / BigInt(sB)).ToString(), zq.Text()) << sA << " / " << sB;
      // divide hands back the remainder's magnitude, whereas GMP's carries the sign of the
      // dividend. For -7 and 2 that is 1 against -1.
      mpz_abs(zr.get(), zr.get());
      EXPECT_EQ(r.ToString(), zr.Text()) << sA << " / " << sB;
    }
  }
}

TEST(BigIntAgainstGmp, PowersAndModularPowers) {
  CRandomDecimals random(4096);
  for (int i = 0; i < 40; ++i) {
    const std::string sBase = random.Next(40, true);
    // Exponents run from 0 to 24, which keeps the powers of 40-digit bases below a thousand digits
    // and includes the zero exponent.
    const unsigned long ulExponent = random.Engine()() % 25;
    CMpz zb(sBase), zr;
    mpz_pow_ui(zr.get(), zb.get(), ulExponent);
    EXPECT_EQ(BigInt(sBase).GetPower(ulExponent).ToString(), zr.Text()) << sBase << "^" << ulExponent;
    EXPECT_EQ(BigInt(sBase).GetPower(BigInt(ulExponent)).ToString(), zr.Text());
  }
  for (int i = 0; i < 44; ++i) {
    // Bases past the modulus and of either sign; exponents up to 60 digits;
    // the last rounds at the size of a 1024-bit key (309 digits).
    const bool bKeySized = i >= 40;
    // Base and modulus get the full key size while the exponent stays at 30 digits, because the
    // exponent's length decides how many multiplications a power takes.
    const std::string sBase = bKeySized ? random.Exactly(309, true) : random.Next(90, true);
    const std::string sExponent = bKeySized ? random.Exactly(30, false) : random.Next(60, false);
    std::string sModulus = bKeySized ? random.Exactly(309, false) : random.Next(70, false);
    // A zero exponent gives 1 here even for modulus 1, while GMP gives the residue 0, so that
    // modulus is kept out of the comparison.
    if (sModulus == "1") sModulus = "3";
    CMpz zb(sBase), ze(sExponent), zm(sModulus), zr;
    mpz_powm(zr.get(), zb.get(), ze.get(), zm.get());
    BigInt biPlain(sBase);
    biPlain.SetPowerMod(BigInt(sExponent), BigInt(sModulus));
    EXPECT_EQ(biPlain.ToString(), zr.Text()) << sBase << "^" << sExponent << " mod " << sModulus;
    // Montgomery needs a modulus prime to ten: make one from the same digits.
    std::string sOdd = sModulus;
    // Only the last digit decides whether a number shares a factor with ten, so 1234 may become
    // 1237. The index stays below 4 and never reaches the literal's terminator.
    sOdd.back() = "1379"[random.Engine()() % 4];
    CMpz zo(sOdd);
    // The modulus has changed, so the result computed for sModulus can't be reused.
    mpz_powm(zr.get(), zb.get(), ze.get(), zo.get());
    BigInt biMont(sBase);
    ASSERT_TRUE(biMont.SetMont10PowerMod(BigInt(sExponent), BigInt(sOdd))) << sOdd;
    EXPECT_EQ(biMont.ToString(), zr.Text()) << sBase << "^" << sExponent << " mod " << sOdd;
  }
}

TEST(BigIntAgainstGmp, ExtendedEuclideanAlgorithm) {
  CRandomDecimals random(31337);
  for (int i = 0; i < 120; ++i) {
    const std::string sA = random.Next(i < 100 ? 320 : 700, i % 2 == 1);
    const std::string sB = random.Next(i < 100 ? 320 : 700, i % 2 == 1);
    BigInt d, x, y;
    BigIntZero.extendedEuclideanAlgorithm(BigInt(sA), BigInt(sB), d, x, y);
    CMpz za(sA), zb(sB), zg, zs, zt;
    mpz_gcdext(zg.get(), zs.get(), zt.get(), za.get(), zb.get());
    // Non-negative inputs give GMP's gcd; signed ones the same up to sign
    // (the truncating remainders carry the signs through).
    if (i % 2 == 0)
      EXPECT_EQ(d.ToString(), zg.Text()) << sA << ", " << sB;
    else
      EXPECT_EQ(d.Abs().ToString(), zg.Text()) << sA << ", " << sB;
    // The coefficients are not compared with GMP's, since many pairs x, y fit the same gcd. The
    // identity a x + b y = d must hold for whichever pair comes back, and with the sign d has
    // here.
    EXPECT_EQ(BigInt(sA) * x + BigInt(sB) * y, d) << sA << ", " << sB;
  }
  BigInt d, x, y;
  BigIntZero.extendedEuclideanAlgorithm(BigInt("240"), BigInt("0"), d, x, y);
  // With b = 0 the answer is a itself with the coefficients 1 and 0, the same as the recursion's
  // end case below.
  EXPECT_EQ(d.ToString() + " " + x.ToString() + " " + y.ToString(), "240 1 0");
}

// The recursive form, as the loop must reproduce it exactly.
void RecursiveEuclid(const BigInt& a, const BigInt& b, BigInt& d, BigInt& x, BigInt& y) {
  if (b.IsZero()) {
    d = a;
    x = BigInt(1UL);
    y = BigInt();
    return;
  }
  // Separate locals, because y still needs the inner x1 after x has been assigned.
  BigInt x1, y1;
  RecursiveEuclid(b, a % b, d, x1, y1);
  // The inner call gives d = b x1 + (a % b) y1. Putting a - (a / b) b for a % b yields these two
  // lines. For 7 and 3 the inner results are 0 and 1, so x = 1 and y = 0 - 2 x 1 = -2, and 7 - 6 =
  // 1.
  x = y1;
  y = x1 - (a / b) * y1;
}

TEST(BigIntArithmetic, EuclidLoopGivesTheRecursionsExactResults) {
  CRandomDecimals random(99);
  for (int i = 0; i < 150; ++i) {
    // The recursion goes at most about five levels deep per digit of the smaller number, so 30
    // digits keep the stack use small.
    const std::string sA = random.Next(30, true), sB = random.Next(30, true);
    BigInt d1, x1, y1, d2, x2, y2;
    BigIntZero.extendedEuclideanAlgorithm(BigInt(sA), BigInt(sB), d1, x1, y1);
    RecursiveEuclid(BigInt(sA), BigInt(sB), d2, x2, y2);
    EXPECT_EQ(d1, d2) << sA << ", " << sB;
    // Stricter than the identity checked against GMP: another valid pair of coefficients, or one
    // with both signs turned, fails here.
    EXPECT_EQ(x1, x2) << sA << ", " << sB;
    EXPECT_EQ(y1, y2) << sA << ", " << sB;
  }
}

TEST(BigIntDigits, KaratsubaEqualsLongMultiplyWithTheScratchItsCallerSizes) {
  CRandomDecimals random(5);
  // The sizes lie closely around five digits, where the method switches, and mix even with odd
  // lengths so that uneven halves occur at several depths.
  std::vector<uint32_t> vSizes = {1, 2, 4, 5, 6, 7, 8, 9, 16, 31, 64, 100, 155, 309, 512, 700};
  for (uint32_t n : vSizes) {
    for (int iRound = 0; iRound < 3; ++iRound) {
      std::vector<unsigned char> a(n), b(n);
      for (uint32_t i = 0; i < n; ++i) {
        // All nines in one round (every carry runs), random digits otherwise.
        a[i] = iRound == 0 ? 9 : static_cast<unsigned char>(random.Engine()() % 10);
        b[i] = iRound == 0 ? 9 : static_cast<unsigned char>(random.Engine()() % 10);
      }
      std::vector<unsigned char> vLong(2 * n);
      BigInt::longMultiply(a.data(), n, b.data(), n, vLong.data());
      // Exactly the size asked for: any write past it is an ASan error.
      std::vector<unsigned char> vArea(BigInt::karatsubaAreaSize(n));
      // The one buffer serves as both result and scratch space. The product lies in its first 2n
      // digits, and what follows is left over from the work and is not compared.
      BigInt::karatsubaMultiply(a.data(), b.data(), n, vArea.data());
      EXPECT_TRUE(std::equal(vLong.begin(), vLong.end(), vArea.begin())) << n << " round " << iRound;
    }
  }
  // Five digits above 65535 go the recursive way; at or below, the native one.
  const unsigned char aBig[5] = {6, 3, 5, 5, 6}, aSmall[5] = {5, 3, 5, 5, 6};
  // The arrays read 65536 and 65535. The square of 65535 is 4294836225 and still fits 32 unsigned
  // bits, while that of 65536 is 2^32 and no longer does, so the pair sits on both sides of that
  // limit.
  for (const unsigned char* p : {aBig, aSmall}) {
    unsigned char aLong[10];
    BigInt::longMultiply(p, 5, p, 5, aLong);
    std::vector<unsigned char> vArea(BigInt::karatsubaAreaSize(5));
    BigInt::karatsubaMultiply(p, p, 5, vArea.data());
    EXPECT_TRUE(std::equal(aLong, aLong + 10, vArea.begin()));
  }
}

TEST(BigIntDigits, RawRoutines) {
  unsigned char aDigits[12];
  // The fill of sevens makes untouched positions visible. The value has 10 digits, so reading all
  // 12 gives it back only if the two positions above were set to zero.
  memset(aDigits, 7, sizeof(aDigits));
  EXPECT_EQ(BigInt::int2uchar(4294967295u, aDigits, 12), 10u);
  EXPECT_EQ(BigInt::toInt(aDigits, 12), 4294967295ull);
  EXPECT_EQ(aDigits[11], 0);
  // Zero counts as one digit, not as none.
  EXPECT_EQ(BigInt::int2uchar(0, aDigits, 3), 1u);
  EXPECT_EQ(BigInt::toInt(aDigits, 0), 0ull);
  EXPECT_EQ(BigInt::toInt(aDigits, -1), 0ull);
  char szText[] = "0459";
  EXPECT_TRUE(BigInt::allCharsAreDigits(szText, 4));
  // With length 0 the text isn't looked at, so even "x" passes; callers have to treat empty input
  // themselves.
  EXPECT_TRUE(BigInt::allCharsAreDigits("x", 0));
  // '/' and ':' are the ASCII neighbours of '0' and '9', which catches a bound that is off by one
  // at either end.
  EXPECT_FALSE(BigInt::allCharsAreDigits("12/", 3));
  EXPECT_FALSE(BigInt::allCharsAreDigits("12:", 3));
  BigInt::char2uchar(szText, 4);
  EXPECT_EQ(szText[3], 9);
  // 95 + 7 = 102 with the carry written at position blen.
  const unsigned char a[1] = {7}, b[2] = {5, 9};
  unsigned char aOut[4] = {8, 8, 8, 8};
  EXPECT_EQ(BigInt::add(a, 1, b, 2, aOut, 4, true), 1);
  // All four positions were 8 before. Reading 102 over the full length shows that the position
  // above the carry was cleared too.
  EXPECT_EQ(BigInt::toInt(aOut, 4), 102ull);
  const unsigned char n12[2] = {2, 1}, n21[2] = {1, 2};
  // The arrays mean 12 and 21, and the two flags say whether each number is non-negative. With
  // both negative the order turns round, as -12 is greater than -21; with mixed signs the sign
  // decides, whatever the lengths.
  EXPECT_EQ(BigInt::compareNumbers(n12, 2, n21, 2, true, true), ECompareResult::Smaller);
  EXPECT_EQ(BigInt::compareNumbers(n12, 2, n21, 2, false, false), ECompareResult::Greater);
  EXPECT_EQ(BigInt::compareNumbers(n12, 2, n12, 2, false, false), ECompareResult::Equal);
  EXPECT_EQ(BigInt::compareNumbers(n21, 2, n12, 1, false, true), ECompareResult::Smaller);
  EXPECT_EQ(BigInt::compareNumbers(n12, 1, n21, 2, true, false), ECompareResult::Greater);
  // 1000 - 0001 over 4 digits with nothing left to borrow from; 19 + 1 over 2.
  unsigned char aSub[6] = {0, 0, 0, 1, 5, 5};
  const unsigned char aOne[2] = {1, 0};
  // The digits read 551000, so the borrow runs through three zeros into the 1 and leaves 550999.
  // The third argument points just past the array and marks where the borrow has to stop.
  BigInt::quickSub(aSub, aOne, aSub + 6, 1);
  EXPECT_EQ(BigInt::toInt(aSub, 6), 550999ull);
  unsigned char aAdd[2] = {9, 9};
  EXPECT_EQ(BigInt::quickAdd(aAdd, aOne, 1), 1);
}

}  // namespace
