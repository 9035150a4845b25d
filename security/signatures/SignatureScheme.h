// The signature scheme under the media-file signatures: the private number
// read from a key text, the digest number of a SHA-1 digest, the nonce, the
// signing of a digest number and the signature text.
//
// The nonce is derived as in RFC 6979 (HMAC-SHA-256, 241-bit candidates in
// 1 .. n - 1) from the private number, the digest number and the session
// value as extra input: a fixed nonce would let one signature give the key
// away, and a derived one keeps the same inputs giving the same text.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <string>

#include "security/signatures/EllipticCurve.h"

namespace digisign {

// The key text read byte by byte: '0'-'9' give 0-9, letters of either case
// 10-35, each digit a = a*16 + value (letters past 'f' carry); bytes of
// value 32 or less are skipped; any other byte or the end stops. Not reduced.
mpz_class ReadPrivateNumber(const std::string& sKeyText);

// The 20-byte SHA-1 digest as H0 + H1*2^32 + H2*2^64 + H3*2^96 +
// (H4 mod 2^16)*2^128, each Hi big-endian.
mpz_class DigestNumber(const uint8_t* pDigest);

// The number's 16-bit words from the top down, four lower-case hex digits
// each; 0 gives an empty text.
std::string SignatureHex(const mpz_class& value);

// Where one signing takes its nonce candidates, in order, each in 1 .. n - 1.
class INonceSource {
 public:
  virtual mpz_class Next() = 0;

 protected:
  ~INonceSource() = default;
};

// The derived candidates for one signing.
class CNonceSequence : public INonceSource {
 public:
  CNonceSequence(const mpz_class& a, const mpz_class& h, unsigned short wSessionValue);
  ~CNonceSequence();
  CNonceSequence(const CNonceSequence&) = delete;
  CNonceSequence& operator=(const CNonceSequence&) = delete;
  mpz_class Next() override;

 private:
  void Mac(const uint8_t* pFirst, size_t uFirst, const uint8_t* pSecond, size_t uSecond, uint8_t* pOut);
  void Update(uint8_t bySeparator, const uint8_t* pExtra, size_t uExtra);

  uint8_t m_byK[32];
  uint8_t m_byV[32];
  bool m_bFirst = true;
};

// r and s of digest number h under private number a: r = (X + h) mod n with
// X the packed x of k*G, s = (k - a*r) mod n; a candidate that gives r = 0
// is passed over for the next. Always succeeds.
void cpSign(const mpz_class& a, const mpz_class& h, unsigned short wSessionValue, mpz_class& r, mpz_class& s);
// The same with the candidates from nonces.
void cpSignWithNonces(const mpz_class& a, const mpz_class& h, INonceSource& nonces, mpz_class& r, mpz_class& s);

// The validity rule: (r - X') mod n = h, X' the packed x of s*G + r*Q
// reduced mod n. For the tests and checkers; the unit never verifies.
bool cpVerify(const SCurvePoint& Q, const mpz_class& h, const mpz_class& r, const mpz_class& s);

// Q = a*G for the private number a (reduced mod n first, as n*G = O).
SCurvePoint PublicPoint(const mpz_class& a);

}  // namespace digisign
