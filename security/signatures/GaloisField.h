// The field GF(2^255) in tower form: polynomials of degree below 17 in x
// over GF(2^15) = GF(2)[t] / (t^15 + t + 1), reduced by x^17 + x^3 + 1. No
// library offers this field, so its arithmetic lives here.
//
// A coefficient is the 15-bit number of its bits; coefficient products go
// through logarithm and power tables of GF(2^15), 32768 16-bit entries each,
// built exactly once per process (gfInit, safe from any thread) and
// read-only afterwards.
#pragma once

#include <gmpxx.h>

#include <cstdint>

namespace digisign {

constexpr int GF_DEGREE = 17;       // coefficients of a reduced element
constexpr int GF_CAPACITY = 35;     // room for an unreduced product
constexpr uint16_t GF_LOG_ZERO = 0x7FFF;
constexpr int GF_ORDER = 0x7FFF;    // the multiplicative group of GF(2^15)

// An element: m_iCount used coefficients (the top one non-zero; 0 for the
// zero element), least significant first.
struct SFieldElement {
  int m_iCount = 0;
  uint16_t m_wCoefficients[GF_CAPACITY] = {};
};

// Builds the tables once; later calls return at once.
void gfInit();
// How many times the tables were built in this process (1 once built).
int gfTableBuilds();
// The tables themselves (for the tests that check them); gfInit first.
const uint16_t* gfExpTable();
const uint16_t* gfLogTable();

void gfClear(SFieldElement& a);
void gfCopy(SFieldElement& to, const SFieldElement& from);
// Same count and same coefficients.
bool gfEqual(const SFieldElement& a, const SFieldElement& b);
// to = a + b (coefficient-wise XOR); to may be a or b.
void gfAdd(SFieldElement& to, const SFieldElement& a, const SFieldElement& b);
// to = a * b reduced; to may be a or b.
void gfMultiply(SFieldElement& to, const SFieldElement& a, const SFieldElement& b);
// to = a^2 reduced; to may be a.
void gfSquare(SFieldElement& to, const SFieldElement& a);
// to = 1 / a; false (to unchanged) when a is zero.
[[nodiscard]] bool gfInvert(SFieldElement& to, const SFieldElement& a);
// a += alpha * x^iShift * b, without reduction (a must have room).
void gfAddMul(SFieldElement& a, uint16_t wAlpha, int iShift, const SFieldElement& b);
// Every coefficient of a divided by the non-zero coefficient wDivisor.
void gfSmallDiv(SFieldElement& a, uint16_t wDivisor);
// c0 + c1*2^15 + ... + c16*2^240.
mpz_class gfPack(const SFieldElement& a);
// The element whose packed value that is (its low 255 bits).
SFieldElement gfUnpack(const mpz_class& packed);
// The element with those coefficients (at most 17, 15 bits each), its count
// set from the top non-zero one.
SFieldElement gfFromCoefficients(const uint16_t* pCoefficients, int iCount);

// GF(2^15) products and quotients through the tables (b non-zero for the
// quotient).
uint16_t gfSmallMultiply(uint16_t a, uint16_t b);
uint16_t gfSmallDivide(uint16_t a, uint16_t b);

}  // namespace digisign
