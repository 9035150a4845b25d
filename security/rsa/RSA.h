// The unit's own RSA on decimal big integers: key pairs, chunked encryption
// of byte strings into space-separated decimal text, and the modular powers
// and primes it borrows from libcrypto's BN (bnutil). Its one user is the
// secure packet session, which screens every peer text before it reaches
// these functions: a malformed number, a chunk not below the modulus or a
// modulus under 8 digits ends the program (FatalProgramError).
//
// The types live in namespace vrxrsa: libcrypto's headers declare a global
// RSA of their own, and a unit may see both.
//
// No locks: everything works on its arguments and may run on several
// threads at once. RSA_Singletone::GetInstance makes the process-wide pair
// exactly once; a second first caller waits for it.
#pragma once

#include <string>

#include "security/bigint/BigInt.h"
#include "security/rsa/BNUtil.h"

namespace vrxrsa {

// A modulus and an exponent.
struct RSAKey {
  BigInt m_biModulus;
  BigInt m_biExponent;
};

// The private key (n, d) and the public key (n, e).
struct RSAKeyPair {
  RSAKey m_PrivateKey;
  RSAKey m_PublicKey;
};

class RSA {
 public:
  RSA() = delete;

  // A new pair with public exponent 65537 and primes of (b + 1) / 2 and
  // b - (b + 1) / 2 bits from libcrypto's generator.
  static RSAKeyPair GenerateKeyPair(unsigned long ulBits);
  // checkKeyLength, then encryptString / decryptString.
  static std::string Encrypt(const std::string& sText, const RSAKey& rKey);
  static std::string Decrypt(const std::string& sCipherText, const RSAKey& rKey);
  // RSA01 when the modulus has fewer than 8 decimal digits.
  static void checkKeyLength(const RSAKey& rKey);
  // Chunks of (modulus digits - 2) / 3 bytes, each packed, raised to the
  // key's exponent and written as decimal text with one space after it.
  // Empty in, empty out. A modulus of fewer than five digits, whose chunks
  // would hold no byte, ends the program with RSA01.
  static std::string encryptString(const std::string& sText, const RSAKey& rKey);
  // Every space-terminated number decrypted and unpacked, in order; text
  // after the last space is ignored. RSA02 for a number not below the
  // modulus; an empty or non-decimal piece ends the program in BigInt.
  static std::string decryptString(const std::string& sCipherText, const RSAKey& rKey);
  static std::string encryptChunk(const std::string& sChunk, const RSAKey& rKey);
  static std::string decryptChunk(const BigInt& biNumber, const RSAKey& rKey);
  // Bytes b0..b(k-1) as the 3k + 1 digit number "1" followed by the units,
  // tens and hundreds digits of b(k-1) down to b0 ("abc" is 1990890790).
  static BigInt encode(const std::string& sBytes);
  // The reverse, each byte taken modulo 256; the leading 1 is dropped and a
  // number of fewer than three digits gives nothing.
  static std::string decode(const BigInt& biNumber);
  static BigInt GCD(const BigInt& biA, const BigInt& biB);
  // d = gcd(a, b), a*x + b*y = d, as BigInt's.
  static void extendedEuclideanAlgorithm(const BigInt& biA, const BigInt& biB, BigInt& rD,
                                         BigInt& rX, BigInt& rY);
  // x with a*x = b (mod n): (x0 * (b / d)) % n from d, x0 of (a, n); RSA00
  // when d does not divide b.
  static BigInt solveModularLinearEquation(const BigInt& biA, const BigInt& biB, const BigInt& biN);
};

// The process-wide key pair (1024 bits), made on the first call.
class RSA_Singletone {
 public:
  static const RSA_Singletone& GetInstance();

  const RSAKey& GetPrivateKey() const { return m_PrivateKey; }
  const RSAKey& GetPublicKey() const { return m_PublicKey; }

 private:
  RSA_Singletone();
  RSA_Singletone(const RSA_Singletone&) = delete;
  RSA_Singletone& operator=(const RSA_Singletone&) = delete;

  RSAKey m_PrivateKey;
  RSAKey m_PublicKey;
};

}  // namespace vrxrsa
