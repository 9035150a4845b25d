// RSA: key pairs, chunked encryption into decimal text, packing of bytes
// into numbers, and the process-wide key pair.
#include "security/rsa/RSA.h"

#include "core/CrashReports.h"
#include "core/FunctionState.h"

namespace vrxrsa {

namespace {
const unsigned long kPublicExponent = 65537;
const unsigned long kInstanceBits = 1024;
const uint32_t kMinimumKeyDigits = 8;
}  // namespace

RSAKeyPair RSA::GenerateKeyPair(unsigned long ulBits) {
  FUNC_STATE_ENTRY("RSA::GenerateKeyPair");
  const BigInt e(kPublicExponent);
  const unsigned long ulPBits = (ulBits + 1) / 2;
  const unsigned long ulQBits = ulBits - ulPBits;
  BigInt n, phi, biGcd, x, y;
  do {
    const BigInt p = bnutil::GeneratePrime(ulPBits);
    const BigInt q = bnutil::GeneratePrime(ulQBits);
    n = p * q;
    phi = (p - BigIntOne) * (q - BigIntOne);
    extendedEuclideanAlgorithm(e, phi, biGcd, x, y);
  } while (biGcd != BigIntOne);
  BigInt d = x;
  if (!d.IsNonNegative()) d += phi;
  if (!d.IsNonNegative()) FatalProgramError("Cant get positive d, WTF !!!??");
  RSAKeyPair pair;
  pair.m_PrivateKey.m_biModulus = n;
  pair.m_PrivateKey.m_biExponent = d;
  pair.m_PublicKey.m_biModulus = n;
  pair.m_PublicKey.m_biExponent = e;
  return pair;
}

void RSA::checkKeyLength(const RSAKey& rKey) {
  if (rKey.m_biModulus.Length() < kMinimumKeyDigits)
    FatalProgramError("Error RSA01: Keys must be at least 8 digits long.");
}

std::string RSA::Encrypt(const std::string& sText, const RSAKey& rKey) {
  checkKeyLength(rKey);
  return encryptString(sText, rKey);
}

std::string RSA::Decrypt(const std::string& sCipherText, const RSAKey& rKey) {
  checkKeyLength(rKey);
  return decryptString(sCipherText, rKey);
}

std::string RSA::encryptString(const std::string& sText, const RSAKey& rKey) {
  FUNC_STATE_ENTRY("RSA::encryptString");
  // A full chunk packs into 3k + 1 digits, at least one fewer than the
  // modulus has, so it is always below it.
  const size_t uiChunk = (rKey.m_biModulus.Length() - 2) / 3;
  // A modulus under five digits holds no byte: no chunk would ever end.
  if (uiChunk == 0) FatalProgramError("Error RSA01: Keys must be at least 8 digits long.");
  std::string sResult;
  for (size_t i = 0; i < sText.size(); i += uiChunk) {
    sResult += encryptChunk(sText.substr(i, uiChunk), rKey);
    sResult.push_back(' ');
  }
  return sResult;
}

std::string RSA::decryptString(const std::string& sCipherText, const RSAKey& rKey) {
  FUNC_STATE_ENTRY("RSA::decryptString");
  std::string sResult;
  size_t uiStart = 0;
  for (size_t uiSpace = sCipherText.find(' '); uiSpace != std::string::npos;
       uiSpace = sCipherText.find(' ', uiStart)) {
    const BigInt biNumber(sCipherText.substr(uiStart, uiSpace - uiStart));
    if (biNumber >= rKey.m_biModulus) FatalProgramError("Error RSA02: Chunk too large.");
    sResult += decryptChunk(biNumber, rKey);
    uiStart = uiSpace + 1;
  }
  return sResult;
}

std::string RSA::encryptChunk(const std::string& sChunk, const RSAKey& rKey) {
  return bnutil::ExpMod(encode(sChunk), rKey.m_biExponent, rKey.m_biModulus).ToString();
}

std::string RSA::decryptChunk(const BigInt& biNumber, const RSAKey& rKey) {
  return decode(bnutil::ExpMod(biNumber, rKey.m_biExponent, rKey.m_biModulus));
}

BigInt RSA::encode(const std::string& sBytes) {
  std::string sDigits;
  sDigits.reserve(3 * sBytes.size() + 1);
  sDigits.push_back('1');
  for (size_t j = sBytes.size(); j-- > 0;) {
    const unsigned int uiByte = static_cast<unsigned char>(sBytes[j]);
    sDigits.push_back(static_cast<char>('0' + uiByte % 10));
    sDigits.push_back(static_cast<char>('0' + uiByte / 10 % 10));
    sDigits.push_back(static_cast<char>('0' + uiByte / 100));
  }
  return BigInt(sDigits);
}

std::string RSA::decode(const BigInt& biNumber) {
  std::string sBytes;
  const uint32_t uiGroups = biNumber.Length() / 3;
  sBytes.reserve(uiGroups);
  for (uint32_t j = 0; j < uiGroups; ++j) {
    const int iByte = 100 * biNumber.GetDigit(3 * j) + 10 * biNumber.GetDigit(3 * j + 1) +
                      biNumber.GetDigit(3 * j + 2);
    sBytes.push_back(static_cast<char>(iByte % 256));
  }
  return sBytes;
}

BigInt RSA::GCD(const BigInt& biA, const BigInt& biB) {
  // gcd(a, 0) = a, else gcd(b, a mod b), as a loop.
  BigInt a(biA), b(biB);
  while (!b.IsZero()) {
    BigInt r = a % b;
    a = b;
    b = r;
  }
  return a;
}

void RSA::extendedEuclideanAlgorithm(const BigInt& biA, const BigInt& biB, BigInt& rD, BigInt& rX,
                                     BigInt& rY) {
  BigIntZero.extendedEuclideanAlgorithm(biA, biB, rD, rX, rY);
}

BigInt RSA::solveModularLinearEquation(const BigInt& biA, const BigInt& biB, const BigInt& biN) {
  BigInt d, x0, y0;
  extendedEuclideanAlgorithm(biA, biN, d, x0, y0);
  if (!(biB % d).IsZero()) FatalProgramError("Error RSA00: Error in key generation.");
  return (x0 * (biB / d)) % biN;
}

RSA_Singletone::RSA_Singletone() {
  FUNC_STATE_ENTRY("RSA_Singletone::RSA_Singletone");
  // libcrypto draws the primes from its own generator, seeded by the
  // kernel: units started at one instant still get pairs of their own.
  RSAKeyPair pair = RSA::GenerateKeyPair(kInstanceBits);
  m_PrivateKey = pair.m_PrivateKey;
  m_PublicKey = pair.m_PublicKey;
}

const RSA_Singletone& RSA_Singletone::GetInstance() {
  // Made once, even when two threads ask first: the second waits for the
  // first one's pair. Kept until the process ends.
  static const RSA_Singletone* s_pInstance = new RSA_Singletone();
  return *s_pInstance;
}

}  // namespace vrxrsa
