// The unit's own RSA: packing, chunking and the edge cases as tables, the
// fatal checks as death tests, a 1024-bit pair and our ciphertexts checked
// by python3 on its own integers, BN's powers against GMP, and twenty
// processes at one frozen instant making twenty different pairs.
#include <gmp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/PreciseTimer.h"
#include "security/bigint/BigInt.h"
#include "security/rsa/RSA.h"
#include "support/security/bigint_checks.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxrsa::RSA;
using vrxrsa::RSAKey;
using vrxrsa::RSAKeyPair;
using vrxtest::CMpz;

// An 8-digit key: n = 5003 x 5009 = 25060027, e = 65537, d its inverse.
RSAKeyPair EightDigitPair() {
  CMpz e("65537"), phi("25050016"), d;
  mpz_invert(d.get(), e.get(), phi.get());
  RSAKeyPair pair;
  pair.m_PrivateKey = {BigInt("25060027"), BigInt(d.Text())};
  pair.m_PublicKey = {BigInt("25060027"), BigInt("65537")};
  return pair;
}

std::vector<std::string> Pieces(const std::string& sCipherText) {
  std::vector<std::string> v;
  size_t uiStart = 0;
  for (size_t i = sCipherText.find(' '); i != std::string::npos; i = sCipherText.find(' ', uiStart)) {
    v.push_back(sCipherText.substr(uiStart, i - uiStart));
    uiStart = i + 1;
  }
  return v;
}

TEST(RSAPacking, PacksThreeDigitsPerByteUnderALeadingOne) {
  EXPECT_EQ(RSA::encode("abc").ToString(), "1990890790");
  EXPECT_EQ(RSA::decode(BigInt("1990890790")), "abc");
  EXPECT_EQ(RSA::encode("").ToString(), "1");
  EXPECT_EQ(RSA::encode(std::string("\0", 1)).ToString(), "1000");
  EXPECT_EQ(RSA::encode("\xff").ToString(), "1552");
  const std::string sAll = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
  }();
  EXPECT_EQ(RSA::decode(RSA::encode(sAll)), sAll);
  // Fewer than three digits unpack to nothing; a group above 255 is taken
  // modulo 256 (999 -> 231).
  EXPECT_EQ(RSA::decode(BigInt("12")), "");
  EXPECT_EQ(RSA::decode(BigInt("1999")), std::string(1, static_cast<char>(231)));
}

TEST(RSAChunks, EightDigitModulusTables) {
  const RSAKeyPair pair = EightDigitPair();
  // Empty in, empty out, both ways.
  EXPECT_EQ(RSA::Encrypt("", pair.m_PublicKey), "");
  EXPECT_EQ(RSA::Decrypt("", pair.m_PrivateKey), "");
  // 2-byte chunks: five bytes make three numbers, each followed by a space.
  const std::string sCipher = RSA::Encrypt("hello", pair.m_PublicKey);
  ASSERT_FALSE(sCipher.empty());
  EXPECT_EQ(sCipher.back(), ' ');
  const std::vector<std::string> vPieces = Pieces(sCipher);
  ASSERT_EQ(vPieces.size(), 3u);
  for (const std::string& s : vPieces) EXPECT_LT(BigInt(s), pair.m_PublicKey.m_biModulus) << s;
  // The chunks are "he", "ll", "o" in order.
  EXPECT_EQ(RSA::decryptChunk(BigInt(vPieces[0]), pair.m_PrivateKey), "he");
  EXPECT_EQ(RSA::decryptChunk(BigInt(vPieces[2]), pair.m_PrivateKey), "o");
  const std::string aTexts[] = {"hello", std::string("\0\0\xff\xff \0", 6), "   ", "a",
                                std::string(1, '\0'), "abcdefghijklmnopqrstuvwxyz"};
  for (const std::string& s : aTexts)
    EXPECT_EQ(RSA::Decrypt(RSA::Encrypt(s, pair.m_PublicKey), pair.m_PrivateKey), s);
  // Without a space nothing is decrypted; text after the last space is left.
  EXPECT_EQ(RSA::Decrypt(vPieces[0], pair.m_PrivateKey), "");
  EXPECT_EQ(RSA::Decrypt(vPieces[0] + " " + vPieces[1], pair.m_PrivateKey), "he");
}

TEST(RSANumberTheory, GcdAndModularLinearEquations) {
  EXPECT_EQ(RSA::GCD(BigInt("240"), BigInt("46")).ToString(), "2");
  EXPECT_EQ(RSA::GCD(BigInt("17"), BigInt("0")).ToString(), "17");
  // a x = b (mod n); the remainder keeps the sign of x0 (b / d), so 3x = 4
  // (mod 7) gives -1, which is 6 modulo 7.
  struct SCase {
    const char* a;
    const char* b;
    const char* n;
    const char* szExpected;
  };
  const SCase aCases[] = {{"3", "4", "7", "-1"}, {"4", "6", "10", "-6"}, {"65537", "1", "25050016", ""}};
  for (const SCase& c : aCases) {
    const BigInt x = RSA::solveModularLinearEquation(BigInt(c.a), BigInt(c.b), BigInt(c.n));
    EXPECT_EQ(((BigInt(c.a) * x - BigInt(c.b)) % BigInt(c.n)).ToString(), "0") << c.a;
    if (*c.szExpected) {
      EXPECT_EQ(x.ToString(), c.szExpected) << c.a;
    }
  }
  BigInt d, cx, cy;
  RSA::extendedEuclideanAlgorithm(BigInt("65537"), BigInt("25050016"), d, cx, cy);
  EXPECT_EQ(d.ToString(), "1");
  EXPECT_EQ(BigInt("65537") * cx + BigInt("25050016") * cy, d);
}

TEST(RSADeathTest, FatalChecks) {
  const RSAKeyPair pair = EightDigitPair();
  const RSAKey shortKey = {BigInt("9999991"), BigInt("65537")};
  EXPECT_FATAL_TEXT((void)RSA::Encrypt("abc", shortKey),
                    "Error RSA01: Keys must be at least 8 digits long.");
  EXPECT_FATAL_TEXT((void)RSA::Decrypt("123 ", shortKey),
                    "Error RSA01: Keys must be at least 8 digits long.");
  // Called directly, the chunking refuses a modulus that holds no byte
  // rather than looping without end.
  EXPECT_FATAL_TEXT((void)RSA::encryptString("abc", RSAKey{BigInt("9991"), BigInt("3")}),
                    "Error RSA01: Keys must be at least 8 digits long.");
  EXPECT_FATAL_TEXT((void)RSA::Decrypt("25060027 ", pair.m_PrivateKey), "Error RSA02: Chunk too large.");
  EXPECT_FATAL_TEXT((void)RSA::Decrypt("5 99999999 ", pair.m_PrivateKey),
                    "Error RSA02: Chunk too large.");
  EXPECT_FATAL_TEXT((void)RSA::solveModularLinearEquation(BigInt("2"), BigInt("1"), BigInt("4")),
                    "Error RSA00: Error in key generation.");
  // Unscreened pieces end the program in the big integer's conversion.
  EXPECT_FATAL_TEXT((void)RSA::Decrypt("12  ", pair.m_PrivateKey), "Error BIGINT03: Input string empty.");
  EXPECT_FATAL_TEXT((void)RSA::Decrypt("1x2 ", pair.m_PrivateKey),
                    "Error BIGINT04: Input string contains characters other than digits.");
  EXPECT_FATAL_TEXT((void)bnutil::GeneratePrime(1), "BN couldnt generate a prime");
}

TEST(RSABnUtil, PowersAndSquaresAgreeWithGmp) {
  vrxtest::CRandomDecimals random(2718);
  for (int i = 0; i < 60; ++i) {
    const std::string sBase = random.Next(320, i % 4 == 0);
    const std::string sExponent = random.Next(310, false);
    const std::string sModulus = random.Next(310, false) + (i % 2 ? "7" : "4");  // odd and even
    CMpz zb(sBase), ze(sExponent), zm(sModulus), zr;
    mpz_powm(zr.get(), zb.get(), ze.get(), zm.get());
    EXPECT_EQ(bnutil::ExpMod(BigInt(sBase), BigInt(sExponent), BigInt(sModulus)).ToString(), zr.Text())
        << sBase << "^" << sExponent << " mod " << sModulus;
    mpz_mul(zr.get(), zb.get(), zb.get());
    mpz_mod(zr.get(), zr.get(), zm.get());
    EXPECT_EQ(bnutil::SquareMod(BigInt(sBase), BigInt(sModulus)).ToString(), zr.Text())
        << sBase << "^2 mod " << sModulus;
  }
  // A generated prime has its bit count and is prime by GMP's test.
  const BigInt p = bnutil::GeneratePrime(256);
  CMpz zp(p.ToString());
  EXPECT_EQ(mpz_sizeinbase(zp.get(), 2), 256u);
  EXPECT_GT(mpz_probab_prime_p(zp.get(), 30), 0);
}

// python3 checks a 1024-bit pair and our ciphertexts on its own integers,
// and makes a ciphertext of its own that we must read.
TEST(RSAKeyPairs, A1024BitPairCheckedByPython) {
  const RSAKeyPair pair = RSA::GenerateKeyPair(1024);
  const BigInt& n = pair.m_PublicKey.m_biModulus;
  EXPECT_EQ(pair.m_PublicKey.m_biExponent.ToString(), "65537");
  EXPECT_EQ(pair.m_PrivateKey.m_biModulus, n);
  EXPECT_TRUE(n.Length() == 308 || n.Length() == 309) << n.Length();

  std::string sMessage;
  for (int i = 0; i < 300; ++i) sMessage.push_back(static_cast<char>((i * 37 + 11) % 256));
  sMessage += std::string("\0 \xff", 3);
  const std::string sCipher = RSA::Encrypt(sMessage, pair.m_PublicKey);
  EXPECT_EQ(Pieces(sCipher).size(), (sMessage.size() + 101) / 102);  // 102-byte chunks
  std::string sHex;
  for (unsigned char c : sMessage) {
    static const char kHex[] = "0123456789abcdef";
    sHex.push_back(kHex[c >> 4]);
    sHex.push_back(kHex[c & 15]);
  }
  const std::string sOut = vrxtest::RunPython(R"(
import sys
n, e, d, msg, cipher = open(sys.argv[1]).read().split('\n')[:5]
n, e, d, msg = int(n), int(e), int(d), bytes.fromhex(msg)
ok = []
for m in (2, 12345678901234567890, n - 2):
    ok.append(pow(pow(m, e, n), d, n) == m)
def unpack(v):
    s = str(v)[1:]
    return bytes(int(s[i:i + 3][::-1]) % 256 for i in range(len(s) - 3, -1, -3))
got = b''.join(unpack(pow(int(c), d, n)) for c in cipher.split(' ')[:-1])
ok.append(got == msg)
# Our own ciphertext of 'python3 says hi' in 102-byte chunks, for Decrypt.
def pack(chunk):
    return int('1' + ''.join(str(b).zfill(3)[::-1] for b in reversed(chunk)))
text = b'python3 says hi \x00\xff'
mine = ''.join(str(pow(pack(text[i:i + 102]), e, n)) + ' ' for i in range(0, len(text), 102))
print(' '.join(str(x) for x in ok))
print(mine)
)",
                                              n.ToString() + "\n" + pair.m_PublicKey.m_biExponent.ToString() +
                                                  "\n" + pair.m_PrivateKey.m_biExponent.ToString() + "\n" +
                                                  sHex + "\n" + sCipher + "\n");
  const std::vector<std::string> vLines = vrxtest::SplitLines(sOut);
  ASSERT_EQ(vLines.size(), 2u) << sOut;
  EXPECT_EQ(vLines[0], "True True True True");
  EXPECT_EQ(RSA::Decrypt(vLines[1], pair.m_PrivateKey), std::string("python3 says hi \0\xff", 18));
}

// The child of the frozen-clock test: it writes the process pair's modulus
// and the low 32 bits of the monotonic clock in microseconds (the seed a
// clock-seeded generator would take) to the file the parent names.
TEST(RSAFrozenClockChild, WritesTheProcessPair) {
  const char* szOut = getenv("VRX_RSA_PAIR_OUT");
  if (!szOut) GTEST_SKIP() << "run by RSAKeyPairs.TwentyProcessesAtOneFrozenInstantMakeTwentyPairs";
  const uint32_t uiClockSeed = static_cast<uint32_t>(mu::GetTimestamp());
  const vrxrsa::RSA_Singletone& instance = vrxrsa::RSA_Singletone::GetInstance();
  std::ofstream out(szOut);
  out << uiClockSeed << " " << instance.GetPublicKey().m_biModulus.ToString() << "\n";
}

TEST(RSAKeyPairs, TwentyProcessesAtOneFrozenInstantMakeTwentyPairs) {
  if (vrxtest::RunShell("command -v faketime >/dev/null") != 0)
    GTEST_SKIP() << "faketime is not installed (scripts/install-deps.sh installs it)";
  vrxtest::TempDir dir;
  char szSelf[4096];
  const ssize_t iLength = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
  ASSERT_GT(iLength, 0);
  szSelf[iLength] = '\0';
  // libfaketime is preloaded ahead of the sanitizer runtime.
  std::string sCommand = "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"; ";
  for (int i = 0; i < 20; ++i)
    sCommand += "VRX_RSA_PAIR_OUT='" + dir.File(std::to_string(i)) + "' faketime -f '2026-01-01 00:00:00' '" +
                szSelf + "' --gtest_filter=RSAFrozenClockChild.WritesTheProcessPair >/dev/null 2>&1 & ";
  sCommand += "wait";
  ASSERT_EQ(vrxtest::RunShell(sCommand), 0);
  std::set<std::string> setSeeds, setModuli;
  for (int i = 0; i < 20; ++i) {
    const std::vector<std::string> vLines = vrxtest::SplitLines(vrxtest::ReadFile(dir.File(std::to_string(i))));
    ASSERT_EQ(vLines.size(), 1u) << i;
    const size_t uiSpace = vLines[0].find(' ');
    ASSERT_NE(uiSpace, std::string::npos);
    setSeeds.insert(vLines[0].substr(0, uiSpace));
    const std::string sModulus = vLines[0].substr(uiSpace + 1);
    EXPECT_TRUE(sModulus.size() == 308 || sModulus.size() == 309) << sModulus;
    setModuli.insert(sModulus);
  }
  // Every process read the same clock, so a clock-seeded generator would
  // have given them one pair; libcrypto's gives each its own.
  EXPECT_EQ(setSeeds.size(), 1u);
  EXPECT_EQ(setModuli.size(), 20u);
}

}  // namespace
