// Affine point arithmetic on the signature curve (see EllipticCurve.h).
#include "security/signatures/EllipticCurve.h"

namespace digisign {

namespace {

// Implements addition, doubling and scalar multiplication of curve points on top of the field
// functions, changing the first argument in place. The base point, order and b sit in one constant
// object built on first use and shared read-only. ecMultiply drives the rest: it doubles a running
// copy of the point and adds or subtracts it into the result. Infinity is the point with two empty
// coordinates, and the operations test for it before they divide.
const uint16_t kBaseX[GF_DEGREE] = {0x38CC, 0x052F, 0x2510, 0x45AA, 0x1B89, 0x4468, 0x4882, 0x0D67, 0x4FEB,
                                    0x55CE, 0x0025, 0x4CB7, 0x0CC2, 0x59DC, 0x289E, 0x65E3, 0x56FD};
const uint16_t kBaseY[GF_DEGREE] = {0x31A7, 0x65F2, 0x18C4, 0x3412, 0x7388, 0x54C1, 0x539B, 0x4A02, 0x4D07,
                                    0x12D6, 0x7911, 0x3B5E, 0x4F0E, 0x216F, 0x2BF2, 0x1974, 0x20DA};
const char kOrderHex[] = "1026DD85081B82314691CED9BBEC30547840E4BF72D8B5E0D258442BBCD31";
const uint16_t kCurveB = 0xA1;

struct SCurveConstants {
  SCurvePoint m_G;
  mpz_class m_n;
  SFieldElement m_b;
  SCurveConstants() {
    gfInit();
    m_G.m_x = gfFromCoefficients(kBaseX, GF_DEGREE);
    m_G.m_y = gfFromCoefficients(kBaseY, GF_DEGREE);
    m_n.set_str(kOrderHex, 16);
    m_b = gfFromCoefficients(&kCurveB, 1);
  }
};

const SCurveConstants& Constants() {
  static const SCurveConstants s_constants;
  return s_constants;
}

SFieldElement FieldOne() {
  SFieldElement one;
  one.m_wCoefficients[0] = 1;
  one.m_iCount = 1;
  return one;
}

void SetInfinity(SCurvePoint& p) {
  gfClear(p.m_x);
  gfClear(p.m_y);
}

}  // namespace

const SCurvePoint& ecBasePoint() { return Constants().m_G; }
const mpz_class& ecOrder() { return Constants().m_n; }
const SFieldElement& ecCurveB() { return Constants().m_b; }

// The pair (0, 0) is free to stand for infinity because b is not zero, so it fails the curve
// equation.
bool ecIsInfinity(const SCurvePoint& p) { return p.m_x.m_iCount == 0 && p.m_y.m_iCount == 0; }

bool ecIsOnCurve(const SCurvePoint& p) {
  if (ecIsInfinity(p)) return false;
  SFieldElement left, xy, right, x2;
  gfSquare(left, p.m_y);
  gfMultiply(xy, p.m_x, p.m_y);
  gfAdd(left, left, xy);
  gfSquare(x2, p.m_x);
  gfMultiply(right, x2, p.m_x);
  gfAdd(right, right, ecCurveB());
  return gfEqual(left, right);
}

void ecCopy(SCurvePoint& to, const SCurvePoint& from) { to = from; }

void ecDouble(SCurvePoint& p) {
  if (p.m_x.m_iCount == 0) {
    // Infinity stays; (0, y) has order 2, which multiples of G never reach.
    SetInfinity(p);
    return;
  }
  SFieldElement inverse, lambda, lambda2, x3, y3, t;
  if (!gfInvert(inverse, p.m_x)) return;
  gfMultiply(lambda, p.m_y, inverse);
  gfAdd(lambda, lambda, p.m_x);  // x + y/x
  gfSquare(lambda2, lambda);
  gfAdd(x3, lambda2, lambda);
  gfSquare(y3, p.m_x);
  gfAdd(t, lambda, FieldOne());
  gfMultiply(t, t, x3);
  gfAdd(y3, y3, t);  // x^2 + (lambda + 1) * x3
  p.m_x = x3;
  p.m_y = y3;
}

void ecAdd(SCurvePoint& p, const SCurvePoint& q) {
  if (ecIsInfinity(q)) return;
  if (ecIsInfinity(p)) {
    p = q;
    return;
  }
  // With equal x the slope below would divide by zero. Such points are either the same, which
  // needs doubling, or negatives of each other, (x, y) and (x, x + y), whose sum is infinity.
  if (gfEqual(p.m_x, q.m_x)) {
    if (gfEqual(p.m_y, q.m_y)) {
      ecDouble(p);
    } else {
      SetInfinity(p);
    }
    return;
  }
  SFieldElement dx, dy, inverse, lambda, x3, y3;
  gfAdd(dx, p.m_x, q.m_x);
  gfAdd(dy, p.m_y, q.m_y);
  if (!gfInvert(inverse, dx)) return;
  gfMultiply(lambda, dy, inverse);
  gfSquare(x3, lambda);
  gfAdd(x3, x3, lambda);
  gfAdd(x3, x3, dx);  // lambda^2 + lambda + x1 + x2
  gfAdd(y3, p.m_x, x3);
  gfMultiply(y3, y3, lambda);
  gfAdd(y3, y3, x3);
  gfAdd(y3, y3, p.m_y);  // lambda * (x1 + x3) + x3 + y1
  p.m_x = x3;
  p.m_y = y3;
}

void ecSub(SCurvePoint& p, const SCurvePoint& q) {
  SCurvePoint negative = q;
  gfAdd(negative.m_y, q.m_x, q.m_y);
  ecAdd(p, negative);
}

// Since 3k - k = 2k, the bit differences of 3k and k from bit 1 up, each at half its weight, add
// up to k. Bit 0 is skipped because both numbers have the same parity. For k = 3, 3k is 1001 and k
// is 0011: bit 1 subtracts P, bit 2 does nothing, bit 3 adds 4P, giving 3P.
void ecMultiply(SCurvePoint& p, const mpz_class& k) {
  gfInit();
  SCurvePoint t = p;
  SetInfinity(p);
  if (sgn(k) <= 0) return;
  const mpz_class h3 = 3 * k;
  const int z = static_cast<int>(mpz_sizeinbase(h3.get_mpz_t(), 2)) - 1;
  for (int i = 1; i <= z; ++i) {
    const bool bH = mpz_tstbit(h3.get_mpz_t(), static_cast<mp_bitcnt_t>(i)) != 0;
    const bool bK = mpz_tstbit(k.get_mpz_t(), static_cast<mp_bitcnt_t>(i)) != 0;
    if (bH && !bK) ecAdd(p, t);
    if (!bH && bK) ecSub(p, t);
    // At step i, t holds 2^(i-1) times the starting point; a doubling after the last step would go
    // unused.
    if (i < z) ecDouble(t);
  }
}

}  // namespace digisign
