// Key text, digest number, nonce and signing (see SignatureScheme.h).
#include "security/signatures/SignatureScheme.h"

#include <nettle/hmac.h>

#include <cstring>


namespace digisign {

namespace {

// Turns a digest number into the signature pair r, s and checks such pairs, in the curve group
// whose order n comes from ecOrder. cpSign seeds a CNonceSequence from the key, the digest number
// and the session value, and cpSignWithNonces draws candidates from it until r is not zero;
// nothing random enters, so equal inputs give equal signatures. cpVerify reaches the same curve
// point from the public point alone.
constexpr size_t kNumberBytes = 31;  // 241 bits in whole bytes
constexpr int kOrderBits = 241;

// The number as kNumberBytes big-endian bytes (it is below 2^248).
void NumberBytes(const mpz_class& value, uint8_t* pOut) {
  std::memset(pOut, 0, kNumberBytes);
  size_t uCount = 0;
  uint8_t byTemp[kNumberBytes + 8];
  // Leading zero bytes are not exported, so a short number is moved to the right end: 0x0102 gives
  // uCount 2 and lands in bytes 29 and 30.
  mpz_export(byTemp, &uCount, 1, 1, 1, 0, value.get_mpz_t());
  if (uCount <= kNumberBytes) std::memcpy(pOut + kNumberBytes - uCount, byTemp, uCount);
}

void WipeBytes(uint8_t* p, size_t u) {
  // Writes through volatile are kept; a plain memset of a buffer that is not read again may be
  // dropped.
  volatile uint8_t* pv = p;
  while (u-- > 0) *pv++ = 0;
}

}  // namespace

mpz_class ReadPrivateNumber(const std::string& sKeyText) {
  mpz_class a = 0;
  for (const char ch : sKeyText) {
    // Where char is signed, a byte of 128 or more would be negative and be skipped as blank below;
    // unsigned, it ends the number.
    const unsigned char by = static_cast<unsigned char>(ch);
    int iValue = -1;
    if (by >= '0' && by <= '9') iValue = by - '0';
    else if (by >= 'a' && by <= 'z') iValue = by - 'a' + 10;
    else if (by >= 'A' && by <= 'Z') iValue = by - 'A' + 10;
    else if (by <= 32) continue;
    if (iValue < 0) break;
    // Shift and add, not an OR, so that letters past 'f' carry: "1g" gives 1*16 + 16 = 32, the
    // same as "20".
    a <<= 4;
    a += iValue;
  }
  return a;
}

mpz_class DigestNumber(const uint8_t* pDigest) {
  mpz_class h = 0;
  // H4's low half first, then H3 .. H0 from the top down.
  h = (static_cast<unsigned>(pDigest[18]) << 8) | pDigest[19];
  // Shifting before each addition leaves H0 lowest. Bytes 16 and 17 take no part, so the result
  // stays below 2^144.
  for (int iWord = 3; iWord >= 0; --iWord) {
    const uint8_t* p = pDigest + 4 * iWord;
    const unsigned long ulWord = (static_cast<unsigned long>(p[0]) << 24) | (static_cast<unsigned long>(p[1]) << 16) |
                                 (static_cast<unsigned long>(p[2]) << 8) | p[3];
    h <<= 32;
    h += ulWord;
  }
  return h;
}

std::string SignatureHex(const mpz_class& value) {
  if (sgn(value) <= 0) return std::string();
  std::string sHex = value.get_str(16);
  // Five digits need (4 - 1) % 4 = 3 zeros, "12345" becoming "00012345"; the outer % 4 keeps a
  // full group from gaining four more.
  const size_t uPad = (4 - sHex.size() % 4) % 4;
  return std::string(uPad, '0') + sHex;
}

CNonceSequence::CNonceSequence(const mpz_class& a, const mpz_class& h, unsigned short wSessionValue) {
  uint8_t byExtra[2 * kNumberBytes + 2];
  // The key text may give a number above n; reduced, it fits the fixed field and equal keys mod n
  // share their nonces.
  const mpz_class aReduced = a % ecOrder();
  NumberBytes(aReduced, byExtra);
  NumberBytes(h % ecOrder(), byExtra + kNumberBytes);
  byExtra[2 * kNumberBytes] = static_cast<uint8_t>(wSessionValue >> 8);
  byExtra[2 * kNumberBytes + 1] = static_cast<uint8_t>(wSessionValue & 0xFF);
  std::memset(m_byV, 0x01, sizeof(m_byV));
  std::memset(m_byK, 0x00, sizeof(m_byK));
  Update(0x00, byExtra, sizeof(byExtra));
  Update(0x01, byExtra, sizeof(byExtra));
  WipeBytes(byExtra, sizeof(byExtra));
}

CNonceSequence::~CNonceSequence() {
  WipeBytes(m_byK, sizeof(m_byK));
  WipeBytes(m_byV, sizeof(m_byV));
}

void CNonceSequence::Mac(const uint8_t* pFirst, size_t uFirst, const uint8_t* pSecond, size_t uSecond,
                         uint8_t* pOut) {
  struct hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, sizeof(m_byK), m_byK);
  hmac_sha256_update(&ctx, uFirst, pFirst);
  if (uSecond > 0) hmac_sha256_update(&ctx, uSecond, pSecond);
  hmac_sha256_digest(&ctx, SHA256_DIGEST_SIZE, pOut);
  // The context holds state derived from the key K.
  WipeBytes(reinterpret_cast<uint8_t*>(&ctx), sizeof(ctx));
}

// K = HMAC_K(V || separator || extra); V = HMAC_K(V).
void CNonceSequence::Update(uint8_t bySeparator, const uint8_t* pExtra, size_t uExtra) {
  uint8_t byMessage[sizeof(m_byV) + 1 + 2 * kNumberBytes + 2];
  std::memcpy(byMessage, m_byV, sizeof(m_byV));
  byMessage[sizeof(m_byV)] = bySeparator;
  uint8_t byNewK[SHA256_DIGEST_SIZE];
  Mac(byMessage, sizeof(m_byV) + 1, pExtra, uExtra, byNewK);
  std::memcpy(m_byK, byNewK, sizeof(m_byK));
  // Must follow the change of m_byK, as V is computed under the new K. Output may overlay input
  // because Mac reads all of it before writing.
  Mac(m_byV, sizeof(m_byV), nullptr, 0, m_byV);
  WipeBytes(byNewK, sizeof(byNewK));
  WipeBytes(byMessage, sizeof(byMessage));
}

mpz_class CNonceSequence::Next() {
  for (;;) {
    // The constructor has already prepared K and V for the first candidate; each later one, also
    // in a later call, needs a fresh step or it would repeat.
    if (!m_bFirst) Update(0x00, nullptr, 0);
    m_bFirst = false;
    Mac(m_byV, sizeof(m_byV), nullptr, 0, m_byV);
    mpz_class k;
    mpz_import(k.get_mpz_t(), sizeof(m_byV), 1, 1, 1, 0, m_byV);
    k >>= 8 * static_cast<int>(sizeof(m_byV)) - kOrderBits;  // the leftmost 241 bits
    // Out-of-range candidates are dropped, not reduced mod n, which would favour some values.
    if (sgn(k) > 0 && k < ecOrder()) return k;
  }
}

void cpSign(const mpz_class& a, const mpz_class& h, unsigned short wSessionValue, mpz_class& r, mpz_class& s) {
  CNonceSequence nonces(a, h, wSessionValue);
  cpSignWithNonces(a, h, nonces, r, s);
}

void cpSignWithNonces(const mpz_class& a, const mpz_class& h, INonceSource& nonces, mpz_class& r, mpz_class& s) {
  const mpz_class& n = ecOrder();
  for (;;) {
    const mpz_class k = nonces.Next();
    SCurvePoint R = ecBasePoint();
    ecMultiply(R, k);
    r = (gfPack(R.m_x) + h) % n;
    if (sgn(r) == 0) continue;
    mpz_class ar = (a * r) % n;
    // Both terms are below n, so one addition of n is enough: with n = 11, a = 3, r = 3, k = 2, ar
    // is 9 and s = -7 + 11 = 4.
    s = k - ar;
    if (sgn(s) < 0) s += n;
    return;
  }
}

bool cpVerify(const SCurvePoint& Q, const mpz_class& h, const mpz_class& r, const mpz_class& s) {
  const mpz_class& n = ecOrder();
  if (sgn(r) < 0 || r >= n || sgn(s) < 0 || s >= n) return false;
  SCurvePoint sum = ecBasePoint();
  ecMultiply(sum, s);
  SCurvePoint rQ = Q;
  ecMultiply(rQ, r);
  // For a genuine pair s*G + r*Q = (k - a*r)*G + r*a*G = k*G, the point the signer used.
  ecAdd(sum, rQ);
  // GMP's % keeps the sign of the dividend, so a negative difference is lifted into 0 .. n - 1
  // before the comparison.
  mpz_class difference = (r - gfPack(sum.m_x) % n) % n;
  if (sgn(difference) < 0) difference += n;
  return difference == h % n;
}

SCurvePoint PublicPoint(const mpz_class& a) {
  SCurvePoint Q = ecBasePoint();
  ecMultiply(Q, a % ecOrder());
  return Q;
}

}  // namespace digisign
