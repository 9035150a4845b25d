// Signing of files and streams: the key-text rule, the whole-file and
// streaming ways, the text form, the derived nonce (against Python's hmac)
// and the validity rule checked by pari-gp with h from Python's hashlib.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "security/signatures/DigitalSignature.h"
#include "security/signatures/SignatureScheme.h"
#include "support/security/signature_check.h"

namespace {

using namespace digisign;

// 59 hexadecimal digits, the first being 3, make 234 bits. That is below the 241-bit order, so
// reduction does not change this key.
const char kKey[] = "3b9f0c41d2e87a65c0ffee1234567890abcdef0123456789fedcba98765";

// Size and seed fix the bytes, so a failing case can be repeated.
std::string RandomBytes(size_t uSize, unsigned uSeed) {
  std::mt19937 random(uSeed);
  std::string s(uSize, '\0');
  for (char& c : s) c = static_cast<char>(random() & 0xFF);
  return s;
}

// h of the file by the digest rule, from hashlib.
mpz_class PythonDigestNumber(const std::string& sPath) {
  // The script's input file holds the path and not the data: Python reads the path first and then
  // opens that file itself.
  const std::string sOut = vrxtest::RunPython(
      "import hashlib, sys\n"
      "p = open(sys.argv[1]).read()\n"
      "d = hashlib.sha1(open(p, 'rb').read()).digest()\n"
      "H = [int.from_bytes(d[4 * i:4 * i + 4], 'big') for i in range(5)]\n"
      "print(H[0] + (H[1] << 32) + (H[2] << 64) + (H[3] << 96) + ((H[4] & 0xFFFF) << 128))\n",
      sPath);
  return mpz_class(sOut.substr(0, sOut.find('\n')));
}

// SignatureHex writes zero as an empty text, and mpz_class throws on an empty string, so that case
// is handled here.
mpz_class HexNumber(const std::string& sHex) { return sHex.empty() ? mpz_class(0) : mpz_class(sHex, 16); }

void SplitText(const std::string& sText, mpz_class& r, mpz_class& s) {
  const size_t n = sText.find(':');
  // A failed assertion leaves only this function; the caller goes on with r and s as they were.
  ASSERT_NE(n, std::string::npos) << sText;
  r = HexNumber(sText.substr(0, n));
  s = HexNumber(sText.substr(n + 1));
}

// gp's verdict lines on the signature of the file under the key.
std::string GpCheck(const vrxtest::TempDir& dir, const std::string& sKey, const std::string& sFile,
                    const std::string& sSignature, const std::string& sName) {
  // The point comes from our own arithmetic, so the script also has gp compare it with the key
  // text.
  const SCurvePoint Q = PublicPoint(ReadPrivateNumber(sKey));
  const std::string sQ = vrxtest::GpNumber(gfPack(Q.m_x)) + ", " + vrxtest::GpNumber(gfPack(Q.m_y));
  const std::string sH = vrxtest::GpNumber(PythonDigestNumber(sFile));
  // This only builds script text with the two verdicts NAME-key and NAME-valid. Several results
  // can be joined and run by gp in one go, as long as their names differ.
  return "rs = sigtext(\"" + sSignature + "\"); report(\"" + sName + "-key\", keymatches(\"" + sKey + "\", " + sQ +
         ")); report(\"" + sName + "-valid\", valid(" + sQ + ", " + sH + ", rs[1], rs[2]));\n";
}

TEST(SignatureKeyText, IsReadByTheDigitRule) {
  // Each character adds its digit value after a multiplication by 16, even when the value is above
  // 15: "1g" is 1 * 16 + 16 = 32, which is 0x20. Two of the literals are split because a \x escape
  // would otherwise take the following hexadecimal characters as its own.
  struct SCase {
    const char* szText;
    const char* szNumber;  // hexadecimal
  } cases[] = {
      {"1f", "1f"},          // two digits spell their number
      {" 1 \tf", "1f"},      // blanks before and between change nothing
      {"1F", "1f"},          // capitals count as lower case
      {"1g", "20"},          // g counts 16 and carries into the digit before
      {"z", "23"},           // z counts 35
      {"12-34", "12"},       // a hyphen ends the number
      {"ab\xff" "12", "ab"}, // so does any byte above the printable range
      {"a\x01" "b", "ab"},   // control bytes are skipped
      {"0x10", "2110"},      // x is a letter: (33 * 16 + 1) * 16
      {"", "0"},
  };
  for (const SCase& c : cases) {
    EXPECT_EQ(ReadPrivateNumber(c.szText), mpz_class(c.szNumber, 16)) << '"' << c.szText << '"';
  }
  // Not reduced: 64 digits stay a 256-bit number.
  EXPECT_EQ(mpz_sizeinbase(ReadPrivateNumber(std::string(64, 'f')).get_mpz_t(), 2), 256u);
}

TEST(SignatureText, HalvesAreWholeWordsOfLowerCaseHexBelowN) {
  // Zero has no words at all. 0x1F fills one word with leading zeros, and 0x10000 needs five
  // digits and so takes two words.
  EXPECT_EQ(SignatureHex(0), "");
  EXPECT_EQ(SignatureHex(0x1F), "001f");
  EXPECT_EQ(SignatureHex(mpz_class("10000", 16)), "00010000");
  for (unsigned uSeed = 1; uSeed <= 8; ++uSeed) {
    const std::string sData = RandomBytes(100 * uSeed, uSeed);
    void* pContext = CreateSignatureContext();
    SignBuffer(pContext, sData.data(), static_cast<int>(sData.size()));
    std::string sText;
    // The largest session value here is 8 * 7919 = 63352, which still fits 16 bits, so the cast
    // loses nothing.
    ASSERT_TRUE(CompleteSignatureContext(pContext, kKey, sText, static_cast<unsigned short>(uSeed * 7919)));
    const size_t n = sText.find(':');
    ASSERT_NE(n, std::string::npos);
    // Both halves are checked for whole words; the 1 taken off in the next check is the colon.
    EXPECT_EQ(n % 4, 0u) << sText;
    EXPECT_EQ((sText.size() - n - 1) % 4, 0u) << sText;
    EXPECT_EQ(sText.find_first_not_of("0123456789abcdef:"), std::string::npos) << sText;
    mpz_class r, s;
    SplitText(sText, r, s);
    EXPECT_LT(r, ecOrder());
    EXPECT_LT(s, ecOrder());
  }
}

TEST(SignatureFile, MissingUnreadableAndEmptyFiles) {
  vrxtest::TempDir dir;
  // A recognisable old text shows that a failed call leaves its output alone.
  std::string sText = "before";
  EXPECT_FALSE(SignFile(vrxtest::Wide(dir.File("missing.mp4")).c_str(), kKey, sText, 1));
  EXPECT_EQ(sText, "before");
  // A folder opens but cannot be read: no signature of nothing.
  EXPECT_FALSE(SignFile(vrxtest::Wide(dir.Path()).c_str(), kKey, sText, 1));
  EXPECT_EQ(sText, "before");
  EXPECT_FALSE(SignFile(nullptr, kKey, sText, 1));
  EXPECT_EQ(sText, "before");

  // An empty file is signed; its digest is that of no bytes.
  const std::string sEmpty = dir.File("empty.mp4");
  ASSERT_TRUE(vrxtest::WriteFile(sEmpty, ""));
  // Reading no bytes is an error for the folder above but a valid result here, so SignFile has to
  // tell a failed read from the end of the file.
  ASSERT_TRUE(SignFile(vrxtest::Wide(sEmpty).c_str(), kKey, sText, 1));
  EXPECT_NE(sText, "before");
  const std::string sOut = vrxtest::RunSignatureChecker(dir, GpCheck(dir, kKey, sEmpty, sText, "empty"));
  EXPECT_NE(sOut.find("empty-valid ok"), std::string::npos) << sOut;
}

TEST(SignatureContext, NullContextFailsAndLeavesTheText) {
  std::string sText = "before";
  EXPECT_FALSE(CompleteSignatureContext(nullptr, kKey, sText, 1));
  EXPECT_EQ(sText, "before");
  // Nothing is returned to compare; the check is that the call comes back.
  SignBuffer(nullptr, "abc", 3);  // nothing to add to
}

TEST(SignatureContext, AnySplitOfTheBytesGivesTheFilesText) {
  vrxtest::TempDir dir;
  // 12411 bytes: three blocks of 4096 and a tail of 123, so the data does not end on a block
  // boundary.
  const std::string sData = RandomBytes(3 * 4096 + 123, 99);
  const std::string sPath = dir.File("clip.mp4");
  ASSERT_TRUE(vrxtest::WriteFile(sPath, sData));
  std::string sFileText;
  ASSERT_TRUE(SignFile(vrxtest::Wide(sPath).c_str(), kKey, sFileText, 4242));
  std::string sAgain;
  ASSERT_TRUE(SignFile(vrxtest::Wide(sPath).c_str(), kKey, sAgain, 4242));
  EXPECT_EQ(sAgain, sFileText) << "the same file, key and session value";

  // The pieces end just before, on and just after 4096, and some are empty. A split need not cover
  // the data, because the call after the loop adds the rest: {0, 10, 0, 7000} leaves 5401 bytes,
  // and the first split leaves none.
  const std::vector<std::vector<size_t>> splits = {
      {sData.size()}, {4095, 1}, {4096, 4096, 4096}, {4097}, {1, 1, 1, 5000}, {0, 10, 0, 7000}};
  for (const auto& split : splits) {
    void* pContext = CreateSignatureContext();
    ASSERT_NE(pContext, nullptr);
    size_t uDone = 0;
    for (size_t uPiece : split) {
      SignBuffer(pContext, sData.data() + uDone, static_cast<int>(uPiece));
      uDone += uPiece;
    }
    SignBuffer(pContext, sData.data() + uDone, static_cast<int>(sData.size() - uDone));
    std::string sText;
    ASSERT_TRUE(CompleteSignatureContext(pContext, kKey, sText, 4242));
    EXPECT_EQ(sText, sFileText) << "split of " << split.size();
  }
  // One byte at a time.
  void* pContext = CreateSignatureContext();
  // c lives for one turn of the loop, so SignBuffer must take the byte during the call and not
  // keep the pointer.
  for (char c : sData) SignBuffer(pContext, &c, 1);
  std::string sText;
  ASSERT_TRUE(CompleteSignatureContext(pContext, kKey, sText, 4242));
  EXPECT_EQ(sText, sFileText);
  // Another session value or key gives another text.
  ASSERT_TRUE(SignFile(vrxtest::Wide(sPath).c_str(), kKey, sText, 4243));
  EXPECT_NE(sText, sFileText);
  ASSERT_TRUE(SignFile(vrxtest::Wide(sPath).c_str(), "1", sText, 4242));
  EXPECT_NE(sText, sFileText);
}

TEST(SignatureValidity, GpAcceptsTheSignaturesAndRejectsChangedFilesAndS) {
  vrxtest::TempDir dir;
  std::string sLines;
  // Keys need not be plain hexadecimal. "Zebra-crossing" ends at the hyphen, and " 7g 7G 00 "
  // gives 7 * 16 + 16 = 0x80, then 0x807, 0x8080 and finally 0x808000.
  const std::vector<std::string> keys = {kKey, "1", "Zebra-crossing", " 7g 7G 00 "};
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string sPath = dir.File("file" + std::to_string(i));
    std::string sData = RandomBytes(5000 + i * 3000, static_cast<unsigned>(i + 10));
    ASSERT_TRUE(vrxtest::WriteFile(sPath, sData));
    std::string sText;
    ASSERT_TRUE(SignFile(vrxtest::Wide(sPath).c_str(), keys[i], sText, static_cast<unsigned short>(i * 1000)));
    const std::string sName = "sig" + std::to_string(i);
    sLines += GpCheck(dir, keys[i], sPath, sText, sName);
    // One flipped byte of the file.
    sData[sData.size() / 2] ^= 0x01;
    const std::string sFlipped = sPath + ".flipped";
    ASSERT_TRUE(vrxtest::WriteFile(sFlipped, sData));
    sLines += GpCheck(dir, keys[i], sFlipped, sText, "flipped" + std::to_string(i));
    // s one larger.
    mpz_class r, s;
    SplitText(sText, r, s);
    // The remainder keeps the changed s below the order: n - 1 would become 0. The refusal is then
    // not due to a value out of range.
    const std::string sChanged = SignatureHex(r) + ":" + SignatureHex((s + 1) % ecOrder());
    sLines += GpCheck(dir, keys[i], sPath, sChanged, "changed" + std::to_string(i));
  }
  // All verdicts come from one gp run, so the names with their index are what tells them apart.
  const std::string sOut = vrxtest::RunSignatureChecker(dir, sLines);
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string si = std::to_string(i);
    EXPECT_NE(sOut.find("sig" + si + "-key ok"), std::string::npos) << sOut;
    EXPECT_NE(sOut.find("sig" + si + "-valid ok"), std::string::npos) << sOut;
    // The test looks for an explicit FAIL. A script that stopped early would print neither word
    // and so would not pass as a rejection.
    EXPECT_NE(sOut.find("flipped" + si + "-valid FAIL"), std::string::npos) << sOut;
    EXPECT_NE(sOut.find("changed" + si + "-valid FAIL"), std::string::npos) << sOut;
  }
}

// Candidates given by the test.
class CFixedNonces : public INonceSource {
 public:
  explicit CFixedNonces(std::vector<mpz_class> vK) : m_vK(std::move(vK)) {}
  // at() throws when more candidates are asked for than were given, so a signer that rejects too
  // many fails the test instead of reading past the end.
  mpz_class Next() override { return m_vK.at(m_uNext++); }
  // Public so that a test can see how many candidates the signer used.
  size_t m_uNext = 0;

 private:
  std::vector<mpz_class> m_vK;
};

TEST(SignatureNonce, ACandidateGivingRZeroIsPassedOver) {
  const mpz_class a = ReadPrivateNumber(kKey);
  const mpz_class k1("123456789abcdef123456789abcdef", 16), k2("fedcba987654321fedcba987654321", 16);
  SCurvePoint R = ecBasePoint();
  ecMultiply(R, k1);
  // r is (h + X) mod n, so this h makes it 0 for k1. With n = 7 and X = 10, h is 7 - 3 = 4 and 4 +
  // 10 = 14 leaves 0. The outer remainder is for X a multiple of n, where the subtraction gives n
  // itself.
  const mpz_class h = (ecOrder() - gfPack(R.m_x) % ecOrder()) % ecOrder();  // h = -X mod n
  CFixedNonces both({k1, k2});
  mpz_class r, s;
  cpSignWithNonces(a, h, both, r, s);
  EXPECT_EQ(both.m_uNext, 2u);
  EXPECT_NE(r, 0);
  // Signing with k2 alone must give the same pair, which shows that the rejected k1 leaves no
  // trace in the result.
  CFixedNonces second({k2});
  mpz_class r2, s2;
  cpSignWithNonces(a, h, second, r2, s2);
  EXPECT_EQ(r, r2);
  EXPECT_EQ(s, s2);
  EXPECT_TRUE(cpVerify(PublicPoint(a), h, r, s));
}

TEST(SignatureNonce, CandidatesAreThoseOfRfc6979WithHmacSha256) {
  struct SCase {
    const char* szKey;
    const char* szH;
    unsigned short wSession;
  } cases[] = {{kKey, "0", 0}, {kKey, "1234567890abcdef", 65535}, {"1", "ffffffffffffffffffffffffffffffffffff", 7}};
  for (const SCase& c : cases) {
    const mpz_class a = ReadPrivateNumber(c.szKey);
    const mpz_class h(c.szH, 16);
    CNonceSequence nonces(a, h, c.wSession);
    // Two calls on one sequence, in separate statements, because the second candidate depends on
    // the state the first call leaves behind.
    const mpz_class k1 = nonces.Next();
    const mpz_class k2 = nonces.Next();
    // Python gets the key already reduced: it writes x into 31 bytes, and to_bytes raises an error
    // for a larger number.
    const std::string sInput = mpz_class(a % ecOrder()).get_str(10) + " " + h.get_str(10) + " " + std::to_string(c.wSession);
    // The session value follows key and h as two extra bytes of seed input. Each 256-bit V is
    // shifted right by 15 to the 241 bits of n, and values outside 1 to n - 1 are skipped. K and V
    // are also stepped after an accepted candidate, so the second one found is what a signer would
    // try after rejecting the first.
    const std::string sOut = vrxtest::RunPython(
        "import hmac, hashlib, sys\n"
        "n = 0x1026DD85081B82314691CED9BBEC30547840E4BF72D8B5E0D258442BBCD31\n"
        "x, h, sv = (int(v) for v in open(sys.argv[1]).read().split())\n"
        "extra = x.to_bytes(31, 'big') + (h % n).to_bytes(31, 'big') + sv.to_bytes(2, 'big')\n"
        "mac = lambda k, m: hmac.new(k, m, hashlib.sha256).digest()\n"
        "V, K = b'\\x01' * 32, b'\\x00' * 32\n"
        "K = mac(K, V + b'\\x00' + extra); V = mac(K, V)\n"
        "K = mac(K, V + b'\\x01' + extra); V = mac(K, V)\n"
        "found = []\n"
        "while len(found) < 2:\n"
        "    V = mac(K, V); k = int.from_bytes(V, 'big') >> 15\n"
        "    if 1 <= k < n: found.append(k)\n"
        "    K = mac(K, V + b'\\x00'); V = mac(K, V)\n"
        "print(found[0], found[1])\n",
        sInput);
    EXPECT_EQ(sOut, k1.get_str(10) + " " + k2.get_str(10) + "\n") << c.szKey << " " << c.szH;
  }
}

}  // namespace
