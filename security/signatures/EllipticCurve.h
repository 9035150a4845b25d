// The curve y^2 + x*y = x^3 + b over GF(2^255) (b: the element 161), its
// base point G of prime order n, and affine point arithmetic. The point at
// infinity is x = y = 0 (no coefficients), which is not on the curve.
#pragma once

#include <gmpxx.h>

#include "security/signatures/GaloisField.h"

namespace digisign {

struct SCurvePoint {
  SFieldElement m_x;
  SFieldElement m_y;
};

// The constants, made on first use (thread-safe; the field tables first).
const SCurvePoint& ecBasePoint();
const mpz_class& ecOrder();
const SFieldElement& ecCurveB();

bool ecIsInfinity(const SCurvePoint& p);
// The point satisfies the curve equation (infinity does not).
bool ecIsOnCurve(const SCurvePoint& p);

void ecCopy(SCurvePoint& to, const SCurvePoint& from);
// p = 2p.
void ecDouble(SCurvePoint& p);
// p = p + q.
void ecAdd(SCurvePoint& p, const SCurvePoint& q);
// p = p - q (adds (x, x + y)).
void ecSub(SCurvePoint& p, const SCurvePoint& q);
// p = k * p for k >= 0, by the signed digits of 3k against k.
void ecMultiply(SCurvePoint& p, const mpz_class& k);

}  // namespace digisign
