// The CBC ciphers against openssl enc, and the HMAC context against openssl
// dgst and python3's hmac.
#include "security/tls/BlockCiphers.h"

#include <gtest/gtest.h>
#include <nettle/nettle-meta.h>

#include <memory>
#include <ostream>
#include <string>

#include "security/tls/HashContext.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "tls_test_support.h"

using namespace vrxtest;

namespace {

// Checks ciphers and keyed digests by giving the same key, IV and message bytes to our classes and
// to an outside tool, then comparing the results as hex text. A case struct names one algorithm
// for both sides, and the parameterised tests run their whole sequence once per case. Encoders and
// hash contexts carry state from call to call, so the tests cut a message at chosen points and
// expect the result of the uncut one. The key, and for ciphers the IV, must be set before any data
// goes in.
struct SCipherCase {
  const char* szName;
  const char* szOpenSSL;
  int iKeySize;
  bool bTripleDES;
};
// By name: gtest would print the padding bytes otherwise.
void PrintTo(const SCipherCase& c, std::ostream* pOut) { *pOut << c.szName; }

// The triple DES branch ignores iKeySize; the case's 24 still matters, as the test compares it
// with GetKeySize.
std::unique_ptr<IBlockCipher> MakeCipher(const SCipherCase& c) {
  if (c.bTripleDES) return std::make_unique<C3DESCipher>();
  return std::make_unique<CAESCipher>(c.iKeySize);
}

// openssl enc over the plaintext file, without padding.
std::string OpenSSLEnc(const char* szCipher, bool bEncrypt, const std::string& sKey, const std::string& sIV,
                       const std::string& sInput) {
  TempDir dir;
  WriteFile(dir.File("in"), sInput);
  // With -nopad the output is as long as the input, so the input must be whole blocks; default
  // padding would turn 64 AES bytes into 80. -K and -iv take raw values in hex, so openssl derives
  // nothing from a password.
  const std::string sCommand = std::string("openssl enc -") + szCipher + (bEncrypt ? " -e" : " -d") +
                               " -nopad -K " + Hex(sKey) + " -iv " + Hex(sIV) + " -in " + dir.File("in") +
                               " -out " + dir.File("out");
  // EXPECT, because gtest's fatal assertions need a function returning void. A failed run goes on
  // to the caller's comparisons.
  EXPECT_EQ(0, RunShell(sCommand)) << sCommand;
  return ReadFile(dir.File("out"));
}

class BlockCipherTest : public ::testing::TestWithParam<SCipherCase> {};

}  // namespace

TEST_P(BlockCipherTest, MatchesOpenSSLAndChainsAcrossCalls) {
  const SCipherCase& c = GetParam();
  const std::unique_ptr<IBlockCipher> upCipher = MakeCipher(c);
  const int iBlock = upCipher->GetBlockSize();
  // AES works on 16-byte blocks whatever its key size, triple DES on 8. The lengths below are
  // multiples of this value, so a wrong one would spoil them all.
  EXPECT_EQ(c.bTripleDES ? 8 : 16, iBlock);
  EXPECT_EQ(c.iKeySize, upCipher->GetKeySize());
  EXPECT_EQ(iBlock, upCipher->GetIVSize());

  const std::string sKey = Pattern(static_cast<size_t>(c.iKeySize), 7);
  const std::string sIV = Pattern(static_cast<size_t>(iBlock), 9);
  // Four blocks, 64 bytes for AES and 32 for triple DES, leave room to split the message as 2 + 2
  // when encoding and 1 + 3 when decoding.
  const std::string sPlain = Pattern(static_cast<size_t>(4 * iBlock), 3);
  const std::string sExpected = OpenSSLEnc(c.szOpenSSL, true, sKey, sIV, sPlain);
  // Fatal, because the substr below starts at size minus one block: on an empty result that
  // subtraction would wrap round and substr would throw.
  ASSERT_EQ(sPlain.size(), sExpected.size());

  // One call over four blocks.
  std::unique_ptr<IBlockEncoder> upOne = upCipher->CreateEncoder();
  upOne->Init(Bytes(sKey), Bytes(sIV));
  std::string sOne(sPlain.size(), '\0');
  ASSERT_TRUE(upOne->Encode(Bytes(sPlain), Bytes(sOne), static_cast<int>(sPlain.size())));
  EXPECT_EQ(Hex(sExpected), Hex(sOne));
  // In CBC the last ciphertext block is the IV of whatever follows, so after the call GetIV must
  // show bytes 48 to 63 of the 64 for AES.
  EXPECT_EQ(Hex(sExpected.substr(sExpected.size() - static_cast<size_t>(iBlock))),
            Hex(std::string(reinterpret_cast<char*>(upOne->GetIV()), static_cast<size_t>(iBlock))));

  // Two calls continue one chain.
  std::unique_ptr<IBlockEncoder> upTwo = upCipher->CreateEncoder();
  upTwo->Init(Bytes(sKey), Bytes(sIV));
  std::string sTwo(sPlain.size(), '\0');
  const int iHalf = 2 * iBlock;
  ASSERT_TRUE(upTwo->Encode(Bytes(sPlain), Bytes(sTwo), iHalf));
  // A saved IV written back repeats the output.
  const std::string sSaved(reinterpret_cast<char*>(upTwo->GetIV()), static_cast<size_t>(iBlock));
  // The IV had to be copied before this call, since GetIV points at the live chain value and
  // encoding the second half moves it on.
  ASSERT_TRUE(upTwo->Encode(Bytes(sPlain) + iHalf, Bytes(sTwo) + iHalf, iHalf));
  EXPECT_EQ(Hex(sExpected), Hex(sTwo));
  // Writing through the pointer takes the chain back to the end of block two, so the second half
  // can be encoded again without a new Init.
  memcpy(upTwo->GetIV(), sSaved.data(), sSaved.size());
  std::string sAgain(static_cast<size_t>(iHalf), '\0');
  ASSERT_TRUE(upTwo->Encode(Bytes(sPlain) + iHalf, Bytes(sAgain), iHalf));
  EXPECT_EQ(Hex(sExpected.substr(static_cast<size_t>(iHalf))), Hex(sAgain));

  // A length that is not whole blocks is refused and leaves the chain.
  EXPECT_FALSE(upTwo->Encode(Bytes(sPlain), Bytes(sAgain), iBlock - 1));

  // The decoder restores the plaintext, in place, and agrees with openssl -d.
  std::unique_ptr<IBlockEncoder> upDecoder = upCipher->CreateDecoder();
  upDecoder->Init(Bytes(sKey), Bytes(sIV));
  std::string sBack = sExpected;
  // In place, the decoder must keep a ciphertext block before overwriting it, because the next
  // block is chained to it. Stopping after one block makes that value cross from this call into
  // the next.
  ASSERT_TRUE(upDecoder->Encode(Bytes(sBack), Bytes(sBack), iBlock));
  ASSERT_TRUE(upDecoder->Encode(Bytes(sBack) + iBlock, Bytes(sBack) + iBlock, 3 * iBlock));
  EXPECT_EQ(Hex(sPlain), Hex(sBack));
  EXPECT_EQ(Hex(sPlain), Hex(OpenSSLEnc(c.szOpenSSL, false, sKey, sIV, sExpected)));
}

// The names become part of the test names, where gtest accepts letters, digits and underscores,
// hence AES128 without a hyphen.
INSTANTIATE_TEST_SUITE_P(Ciphers, BlockCipherTest,
                         ::testing::Values(SCipherCase{"AES128", "aes-128-cbc", 16, false},
                                           SCipherCase{"AES256", "aes-256-cbc", 32, false},
                                           SCipherCase{"TripleDES", "des-ede3-cbc", 24, true}),
                         [](const ::testing::TestParamInfo<SCipherCase>& info) { return info.param.szName; });

TEST(BlockCipher, AesWithAnyOtherKeySizeIsAes128) {
  // 20 bytes is no AES key size; the constructor falls back to 16 instead of reporting an error.
  CAESCipher cipher(20);
  EXPECT_EQ(16, cipher.GetKeySize());
}

// ---- HMAC --------------------------------------------------------------------------------------

namespace {

// pHash and szDigest must name the same algorithm: the first drives our context, the second serves
// as both the openssl option and the hashlib attribute.
struct SHmacCase {
  const char* szName;
  const nettle_hash* pHash;
  const char* szDigest;
};
// By name: gtest would print the padding bytes otherwise.
void PrintTo(const SHmacCase& c, std::ostream* pOut) { *pOut << c.szName; }

class HashContextTest : public ::testing::TestWithParam<SHmacCase> {};

// The context must be bound, since its hash gives the length: 16 bytes for MD5, 20 for SHA-1.
// Taking the digest also ends the message, so the context is not const.
std::string DigestOf(SHashContext& ctx) {
  std::string s(ctx.GetHash()->digest_size, '\0');
  ctx.Digest(s.size(), Bytes(s));
  return s;
}

// openssl dgst -hmac with a hex key.
std::string OpenSSLHmac(const char* szDigest, const std::string& sKey, const std::string& sData) {
  TempDir dir;
  WriteFile(dir.File("in"), sData);
  std::string sOut;
  // The hexkey form lets the key hold any byte value. -r prints the digest first, then a space and
  // the file name, so the text up to the first space is the digest.
  const std::string sCommand = std::string("openssl dgst -") + szDigest + " -mac HMAC -macopt hexkey:" + Hex(sKey) +
                               " -r " + dir.File("in");
  EXPECT_EQ(0, RunShell(sCommand, &sOut)) << sCommand;
  return sOut.substr(0, sOut.find(' '));
}

}  // namespace

TEST_P(HashContextTest, MatchesOpenSSLAndPythonWithCopiesAndReuse) {
  const SHmacCase& c = GetParam();
  // A key longer than the hash's block is hashed first: both sizes matter.
  for (size_t uiKey : {20u, 100u}) {
    // Both hashes have 64-byte blocks, so 20 stays below the block and 100 goes above it.
    SCOPED_TRACE(uiKey);
    const std::string sKey = Pattern(uiKey, 11);
    const std::string sFirst = Pattern(150, 12);
    const std::string sSecond = Pattern(77, 13);

    SHashContext ctx;
    EXPECT_FALSE(ctx.IsBound());
    ASSERT_TRUE(ctx.Init(c.pHash));
    ctx.SetKey(sKey.size(), Bytes(sKey));
    // 100 bytes are one 64-byte block and 36 left over, so a copy made now must carry the
    // unfinished block as well as the running state.
    ctx.Update(100, Bytes(sFirst));
    // A copy taken mid-message continues it.
    SHashContext copy(ctx);
    SHashContext assigned;
    assigned = ctx;
    // The three contexts get the remaining 50 bytes separately. If they shared state, one digest
    // would cover the tail more than once.
    ctx.Update(50, Bytes(sFirst) + 100);
    copy.Update(50, Bytes(sFirst) + 100);
    assigned.Update(50, Bytes(sFirst) + 100);
    const std::string sExpected = OpenSSLHmac(c.szDigest, sKey, sFirst);
    EXPECT_EQ(sExpected, Hex(DigestOf(ctx)));
    EXPECT_EQ(sExpected, Hex(DigestOf(copy)));
    EXPECT_EQ(sExpected, Hex(DigestOf(assigned)));

    // After a digest the same key serves the next message alone.
    ctx.Update(sSecond.size(), Bytes(sSecond));
    // Key and message travel as two hex words in one input, which the script splits at the space.
    const std::string sPython = RunPython(
        "import hmac,hashlib,sys\n"
        "k,d=open(sys.argv[1]).read().split()\n"
        "print(hmac.new(bytes.fromhex(k),bytes.fromhex(d),hashlib." +
            std::string(c.szDigest) + ").hexdigest())\n",
        Hex(sKey) + " " + Hex(sSecond));
    EXPECT_EQ(sPython.substr(0, sPython.find('\n')), Hex(DigestOf(ctx)));

    // A cut digest is the digest's start.
    ctx.Update(sSecond.size(), Bytes(sSecond));
    // 12 bytes are 24 hex digits, the length of the prefix compared below.
    std::string sShort(12, '\0');
    ctx.Digest(sShort.size(), Bytes(sShort));
    EXPECT_EQ(sPython.substr(0, 24), Hex(sShort));
  }
}

INSTANTIATE_TEST_SUITE_P(Hashes, HashContextTest,
                         ::testing::Values(SHmacCase{"MD5", &nettle_md5, "md5"},
                                           SHmacCase{"SHA1", &nettle_sha1, "sha1"}),
                         [](const ::testing::TestParamInfo<SHmacCase>& info) { return info.param.szName; });

TEST(HashContext, CopyOfUnboundIsUnboundAndUnboundDoesNothing) {
  SHashContext bound;
  ASSERT_TRUE(bound.Init(&nettle_sha1));
  SHashContext unbound;
  // Assigning must also take the binding away, not just skip the copy because the source has no
  // state.
  bound = unbound;
  EXPECT_FALSE(bound.IsBound());
  // Digest gets this same array as its output, so an untouched first byte shows that it wrote
  // nothing there.
  uint8_t abyOut[4] = {1, 2, 3, 4};
  bound.Update(4, abyOut);
  bound.Digest(4, abyOut);
  EXPECT_EQ(1, abyOut[0]);
}
