// Field arithmetic of GF(2^255) over the GF(2^15) tables (see GaloisField.h).
#include "security/signatures/GaloisField.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace digisign {

namespace {

// Computes in GF(2^255) by turning coefficient products into additions of logarithms. gfInit must
// have filled the two shared tables before a product, quotient, square or inverse is taken; after
// that they are only read. Products and squares are formed unreduced in the spare coefficients,
// folded back below degree 17 and trimmed. Results are built in a local element and copied out
// last, which lets the output be one of the inputs. Trimmed counts matter throughout, because
// equality, the zero test and the degree steps of the inversion read the count alone.
constexpr int kTableSize = 0x8000;
constexpr uint16_t kSmallModulusLowBits = 0x8003;  // t^15 = t + 1, folded from bit 15

uint16_t g_wExp[kTableSize];
uint16_t g_wLog[kTableSize];
std::once_flag g_TablesBuilt;
std::atomic<int> g_iTableBuilds{0};

void BuildFieldTables() {
  uint16_t w = 1;
  // Walks the powers of t, which pass through all 32767 non-zero coefficients once, so each gets
  // its own logarithm from 0 to 32766.
  for (int i = 0; i < GF_ORDER; ++i) {
    g_wExp[i] = w;
    g_wLog[w] = static_cast<uint16_t>(i);
    const bool bTop = (w & 0x4000) != 0;
    w = static_cast<uint16_t>(w << 1);
    // The shifted-out bit is still present as bit 15, and the constant clears it while adding t +
    // 1: 0x4000 becomes 0x8000, then 0x0003.
    if (bTop) w ^= kSmallModulusLowBits;
  }
  g_wExp[GF_ORDER] = g_wExp[0];
  // Zero has no logarithm. Its marker 32767 lies just above the real ones, and the multiplications
  // test for zero before they look it up.
  g_wLog[0] = GF_LOG_ZERO;
  g_iTableBuilds.fetch_add(1);
}

void TrimCount(SFieldElement& a) {
  while (a.m_iCount > 0 && a.m_wCoefficients[a.m_iCount - 1] == 0) --a.m_iCount;
}

// Folds degrees 17 and up into the low ones: x^17 = x^3 + 1.
void ReduceInPlace(SFieldElement& a) {
  // Going from the top down lets a folded term be folded again: degree 32 lands on 15 and 18, and
  // 18 later lands on 1 and 4.
  for (int d = a.m_iCount - 1; d >= GF_DEGREE; --d) {
    const uint16_t w = a.m_wCoefficients[d];
    if (w == 0) continue;
    a.m_wCoefficients[d] = 0;
    a.m_wCoefficients[d - GF_DEGREE] ^= w;
    a.m_wCoefficients[d - GF_DEGREE + 3] ^= w;
  }
  if (a.m_iCount > GF_DEGREE) a.m_iCount = GF_DEGREE;
  TrimCount(a);
}

}  // namespace

// Threads that arrive during the build wait until it is finished, so none sees half-filled tables.
void gfInit() { std::call_once(g_TablesBuilt, BuildFieldTables); }

int gfTableBuilds() { return g_iTableBuilds.load(); }

const uint16_t* gfExpTable() { return g_wExp; }
const uint16_t* gfLogTable() { return g_wLog; }

uint16_t gfSmallMultiply(uint16_t a, uint16_t b) {
  if (a == 0 || b == 0) return 0;
  int iLog = g_wLog[a] + g_wLog[b];
  // Two logarithms add up to at most 65532, so one subtraction brings the sum back into 0 to
  // 32766.
  if (iLog >= GF_ORDER) iLog -= GF_ORDER;
  return g_wExp[iLog];
}

uint16_t gfSmallDivide(uint16_t a, uint16_t b) {
  if (a == 0) return 0;
  // The divisor must not be zero: its marker 32767 would cancel against the correction below and
  // return a unchanged.
  int iLog = g_wLog[a] - g_wLog[b];
  if (iLog < 0) iLog += GF_ORDER;
  return g_wExp[iLog];
}

void gfClear(SFieldElement& a) {
  for (uint16_t& w : a.m_wCoefficients) w = 0;
  a.m_iCount = 0;
}

void gfCopy(SFieldElement& to, const SFieldElement& from) { to = from; }

bool gfEqual(const SFieldElement& a, const SFieldElement& b) {
  if (a.m_iCount != b.m_iCount) return false;
  for (int i = 0; i < a.m_iCount; ++i)
    if (a.m_wCoefficients[i] != b.m_wCoefficients[i]) return false;
  return true;
}

void gfAdd(SFieldElement& to, const SFieldElement& a, const SFieldElement& b) {
  const int iCount = a.m_iCount > b.m_iCount ? a.m_iCount : b.m_iCount;
  SFieldElement sum;
  for (int i = 0; i < iCount; ++i) {
    const uint16_t wa = i < a.m_iCount ? a.m_wCoefficients[i] : 0;
    const uint16_t wb = i < b.m_iCount ? b.m_wCoefficients[i] : 0;
    sum.m_wCoefficients[i] = static_cast<uint16_t>(wa ^ wb);
  }
  sum.m_iCount = iCount;
  // Equal top coefficients cancel under XOR, so the count may shrink, down to 0 when a equals b.
  TrimCount(sum);
  to = sum;
}

void gfMultiply(SFieldElement& to, const SFieldElement& a, const SFieldElement& b) {
  SFieldElement product;
  if (a.m_iCount > 0 && b.m_iCount > 0) {
    for (int i = 0; i < a.m_iCount; ++i) {
      const uint16_t wa = a.m_wCoefficients[i];
      if (wa == 0) continue;
      const int iLogA = g_wLog[wa];
      for (int j = 0; j < b.m_iCount; ++j) {
        const uint16_t wb = b.m_wCoefficients[j];
        if (wb == 0) continue;
        int iLog = iLogA + g_wLog[wb];
        if (iLog >= GF_ORDER) iLog -= GF_ORDER;
        product.m_wCoefficients[i + j] ^= g_wExp[iLog];
      }
    }
    // Two reduced factors give at most 17 + 17 - 1 = 33 coefficients, which fits the capacity of
    // 35.
    product.m_iCount = a.m_iCount + b.m_iCount - 1;
    ReduceInPlace(product);
  }
  to = product;
}

void gfSquare(SFieldElement& to, const SFieldElement& a) {
  // In characteristic 2 the cross terms cancel: only c_i^2 x^(2i) remain.
  SFieldElement square;
  if (a.m_iCount > 0) {
    for (int i = 0; i < a.m_iCount; ++i) {
      const uint16_t w = a.m_wCoefficients[i];
      if (w == 0) continue;
      int iLog = 2 * g_wLog[w];
      if (iLog >= GF_ORDER) iLog -= GF_ORDER;
      square.m_wCoefficients[2 * i] = g_wExp[iLog];
    }
    square.m_iCount = 2 * a.m_iCount - 1;
    ReduceInPlace(square);
  }
  to = square;
}

void gfAddMul(SFieldElement& a, uint16_t wAlpha, int iShift, const SFieldElement& b) {
  if (wAlpha == 0) return;
  for (int i = 0; i < b.m_iCount; ++i) {
    a.m_wCoefficients[i + iShift] ^= gfSmallMultiply(wAlpha, b.m_wCoefficients[i]);
  }
  if (b.m_iCount + iShift > a.m_iCount) a.m_iCount = b.m_iCount + iShift;
  TrimCount(a);
}

void gfSmallDiv(SFieldElement& a, uint16_t wDivisor) {
  for (int i = 0; i < a.m_iCount; ++i) a.m_wCoefficients[i] = gfSmallDivide(a.m_wCoefficients[i], wDivisor);
}

bool gfInvert(SFieldElement& to, const SFieldElement& a) {
  if (a.m_iCount == 0) return false;
  // Euclid against the modulus, keeping b*a = f and c*a = g (mod modulus).
  SFieldElement f = a;
  SFieldElement g;
  g.m_wCoefficients[0] = 1;
  g.m_wCoefficients[3] = 1;
  g.m_wCoefficients[GF_DEGREE] = 1;
  g.m_iCount = GF_DEGREE + 1;
  SFieldElement b;
  b.m_wCoefficients[0] = 1;
  b.m_iCount = 1;
  // c starts at zero because g starts as the modulus itself, which is 0 modulo the modulus.
  SFieldElement c;
  while (f.m_iCount > 1) {
    // The higher degree must be in f for the shift to be non-negative; b and c swap along to stay
    // with their partners.
    if (f.m_iCount < g.m_iCount) {
      std::swap(f, g);
      std::swap(b, c);
    }
    const int iShift = f.m_iCount - g.m_iCount;
    const uint16_t wAlpha =
        gfSmallDivide(f.m_wCoefficients[f.m_iCount - 1], g.m_wCoefficients[g.m_iCount - 1]);
    // Alpha is chosen so that the leading terms cancel. The degree of f drops on each pass, which
    // is what ends the loop.
    gfAddMul(f, wAlpha, iShift, g);
    // The same step on b keeps b*a = f true.
    gfAddMul(b, wAlpha, iShift, c);
  }
  // f is a non-zero constant (the modulus is irreducible).
  gfSmallDiv(b, f.m_wCoefficients[0]);
  ReduceInPlace(b);
  to = b;
  return true;
}

mpz_class gfPack(const SFieldElement& a) {
  mpz_class packed = 0;
  for (int i = a.m_iCount - 1; i >= 0; --i) {
    // Coefficients {3, 1} pack to 1 * 32768 + 3 = 32771.
    packed <<= 15;
    packed += a.m_wCoefficients[i];
  }
  return packed;
}

SFieldElement gfUnpack(const mpz_class& packed) {
  uint16_t wCoefficients[GF_DEGREE];
  mpz_class rest = packed;
  for (uint16_t& w : wCoefficients) {
    w = static_cast<uint16_t>(mpz_fdiv_ui(rest.get_mpz_t(), 0x8000));
    rest >>= 15;
  }
  return gfFromCoefficients(wCoefficients, GF_DEGREE);
}

SFieldElement gfFromCoefficients(const uint16_t* pCoefficients, int iCount) {
  SFieldElement a;
  for (int i = 0; i < iCount && i < GF_DEGREE; ++i) {
    // A set bit 15 would index past the end of the 32768-entry logarithm table.
    a.m_wCoefficients[i] = static_cast<uint16_t>(pCoefficients[i] & 0x7FFF);
  }
  a.m_iCount = iCount < GF_DEGREE ? iCount : GF_DEGREE;
  TrimCount(a);
  return a;
}

}  // namespace digisign
