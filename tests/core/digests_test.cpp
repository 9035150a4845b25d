// MD5 and SHA-1 against the published test vectors and against md5sum and
// sha1sum run on generated files.
#include "core/Digests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// The length is passed explicitly, so zero bytes inside the string are hashed too instead of
// ending the input.
std::string Md5Hex(const std::string& s, mu::ELetterCase eCase = mu::eLetterCaseLower) {
  std::string sHex;
  mu::GetMD5Hash(s.data(), unsigned(s.size()), eCase, sHex);
  return sHex;
}

// There is no letter case to choose here: the expected SHA-1 values in these tests are upper case,
// so a comparison with lower-case text must go through ToLower first.
std::string Sha1Hex(const std::string& s) {
  std::string sHex;
  mu::GetSha1Hash(s.data(), unsigned(s.size()), sHex);
  return sHex;
}

std::string ToLower(std::string s) {
  // The cast matters because tolower is undefined for negative values other than EOF, which a
  // signed char can hold.
  for (char& c : s) c = char(tolower((unsigned char)c));
  return s;
}

}  // namespace

TEST(Digests, Rfc1321TestSuite) {
  struct {
    const char* szInput;
    const char* szMd5;
  } const aCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(Md5Hex(c.szInput), c.szMd5) << c.szInput;
    // Two checks are needed for the upper-case form: lowered it must give the same digest, and no
    // a to f may remain, which catches a call that ignores the requested case.
    std::string sUpper = Md5Hex(c.szInput, mu::eLetterCaseUpper);
    EXPECT_EQ(ToLower(sUpper), c.szMd5);
    EXPECT_EQ(sUpper.find_first_of("abcdef"), std::string::npos) << sUpper;
  }
  // Binary form: the first and last bytes of MD5("abc").
  unsigned char ab[16];
  mu::GetMD5Hash("abc", 3, ab);
  EXPECT_EQ(ab[0], 0x90);
  EXPECT_EQ(ab[15], 0x72);
}

TEST(Digests, Fips180Sha1Vectors) {
  EXPECT_EQ(Sha1Hex(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  EXPECT_EQ(Sha1Hex("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  // This input is 56 bytes long. With the 0x80 marker and the 8-byte length it no longer fits one
  // 64-byte block, so the padding runs into a second.
  EXPECT_EQ(Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
  unsigned char ab[20];
  mu::GetSha1Hash("abc", 3, ab);
  EXPECT_EQ(ab[0], 0xA9);
  EXPECT_EQ(ab[19], 0x9D);
}

TEST(Digests, MillionAsBothDigests) {
  // One million is 15625 blocks of 64 bytes exactly, so the padding gets a block of its own.
  std::string s(1000000, 'a');
  EXPECT_EQ(Md5Hex(s), "7707d6ae4e027c70eea2a935c2296f21");
  EXPECT_EQ(Sha1Hex(s), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
  // The same through uneven incremental pieces that straddle block ends.
  CMD5Hash md5;
  size_t uDone = 0;
  // Piece sizes run 1, 8, 15 and so on to 134, then 134 % 131 + 7 = 10, and stay between 7 and 137
  // after the first. Some pieces only part-fill a block, others cover more than a whole one.
  for (unsigned uPiece = 1; uDone < s.size(); uPiece = uPiece % 131 + 7) {
    unsigned uTake = unsigned(std::min<size_t>(uPiece, s.size() - uDone));
    md5.Update(s.data() + uDone, uTake);
    uDone += uTake;
  }
  unsigned char ab[16];
  md5.Final(ab);
  std::string sHex;
  mu::BufferToHex(ab, 16, mu::eLetterCaseLower, sHex);
  EXPECT_EQ(sHex, "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Digests, IncrementalEqualsOneShotAndFinalKeepsState) {
  unsigned char abOne[16], abParts[16], abAgain[16];
  mu::GetMD5Hash("abc", 3, abOne);
  CMD5Hash md5;
  md5.Update("a", 1);
  md5.Update("b", 1);
  // An empty update between two pieces must leave the running digest unchanged.
  md5.Update("", 0);
  md5.Update("c", 1);
  md5.Final(abParts);
  // The second Final must give the same digest as the first, so finishing may not disturb the
  // running state.
  md5.Final(abAgain);
  EXPECT_EQ(0, memcmp(abOne, abParts, 16));
  EXPECT_EQ(0, memcmp(abOne, abAgain, 16));

  // Every split point of a 150-byte buffer (padding crosses a block there).
  std::string s;
  // The step of 7 modulo 256 makes all 150 bytes different, so lost, repeated or swapped bytes
  // change the input.
  for (int i = 0; i < 150; ++i) s += char(i * 7 + 3);
  std::string sWhole = Md5Hex(s);
  // The bounds include 0 and 150, where one of the two updates is empty.
  for (size_t uSplit = 0; uSplit <= s.size(); ++uSplit) {
    CMD5Hash m;
    m.Update(s.data(), unsigned(uSplit));
    m.Update(s.data() + uSplit, unsigned(s.size() - uSplit));
    unsigned char ab[16];
    m.Final(ab);
    std::string sHex;
    mu::BufferToHex(ab, 16, mu::eLetterCaseLower, sHex);
    ASSERT_EQ(sHex, sWhole) << "split at " << uSplit;
  }
}

TEST(Digests, WideTextDigestsItsUtf8Bytes) {
  // U+00E9 becomes the two bytes C3 A9 in UTF-8, and the digest is taken over those, not over the
  // wide character's memory.
  const std::wstring wsE(1, wchar_t(0xE9));
  std::string sNarrow;
  mu::GetMD5Hash(wsE, mu::eLetterCaseLower, sNarrow);
  EXPECT_EQ(sNarrow, Md5Hex("\xC3\xA9"));
  std::wstring wsHex;
  mu::GetMD5Hash(wsE, mu::eLetterCaseUpper, wsHex);
  std::string sUpper = Md5Hex("\xC3\xA9", mu::eLetterCaseUpper);
  EXPECT_EQ(wsHex, std::wstring(sUpper.begin(), sUpper.end()));

  // The characters outside ASCII take two, three and four bytes in UTF-8, so each longer encoding
  // is covered.
  const std::wstring wsText = L"p\u00e4ss \u20ac \U0001F600";
  std::string sSha;
  mu::GetSha1Hash(wsText, sSha);
  EXPECT_EQ(sSha, Sha1Hex("p\xC3\xA4ss \xE2\x82\xAC \xF0\x9F\x98\x80"));
  std::wstring wsSha;
  mu::GetSha1Hash(wsText, wsSha);
  EXPECT_EQ(wsSha, std::wstring(sSha.begin(), sSha.end()));
}

// Sizes around the padding boundaries and a few large ones, random content.
TEST(Digests, MatchMd5sumAndSha1sumOnGeneratedFiles) {
  vrxtest::TempDir dir;
  // The fixed seed gives the same data on each run, so a failing size can be reproduced.
  std::mt19937 rng(12345);
  // Padding adds at least 9 bytes: 55 + 9 = 64 just fills one block and 56 needs a second, as 119
  // fills two and 120 needs a third.
  const size_t aSizes[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 4095, 100003, 1 << 20};
  for (size_t uSize : aSizes) {
    std::string sData(uSize, '\0');
    for (char& c : sData) c = char(rng());
    std::string sPath = dir.File("data_" + std::to_string(uSize));
    vrxtest::WriteFile(sPath, sData);
    std::string sMd5, sSha;
    EXPECT_EQ(vrxtest::RunTool({"/usr/bin/md5sum", sPath}, &sMd5), 0);
    EXPECT_EQ(vrxtest::RunTool({"/usr/bin/sha1sum", sPath}, &sSha), 0);
    // The tools print the digest first and the file name after it, so only the leading 32 or 40
    // characters are compared.
    ASSERT_GE(sMd5.size(), 32u);
    ASSERT_GE(sSha.size(), 40u);
    EXPECT_EQ(Md5Hex(sData), sMd5.substr(0, 32)) << uSize;
    EXPECT_EQ(ToLower(Sha1Hex(sData)), sSha.substr(0, 40)) << uSize;
  }
}
