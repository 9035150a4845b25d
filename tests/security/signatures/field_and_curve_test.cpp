// The field GF(2^255), the curve and scalar multiplication against pari-gp,
// which builds the same field from the two moduli on its own.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "security/signatures/EllipticCurve.h"
#include "security/signatures/GaloisField.h"
#include "support/security/signature_check.h"

namespace {

using namespace digisign;

// An element with iCount random 15-bit coefficients (the top one non-zero).
SFieldElement RandomElement(std::mt19937_64& random, int iCount) {
  // Coefficients at and beyond iCount stay zero, so iCount = 0 gives the zero element.
  uint16_t wCoefficients[GF_DEGREE] = {};
  for (int i = 0; i < iCount; ++i) wCoefficients[i] = static_cast<uint16_t>(random() & 0x7FFF);
  // A zero on top would make the element shorter than iCount says. Replacing it with 1 also keeps
  // any element with iCount of 1 or more non-zero, which the inversion test relies on.
  if (iCount > 0 && wCoefficients[iCount - 1] == 0) wCoefficients[iCount - 1] = 1;
  return gfFromCoefficients(wCoefficients, iCount);
}

std::string PointRow(const mpz_class& k) {
  // ecMultiply replaces the point it is given, so it works on a copy of the base point. A row has
  // no marker for infinity; it carries just the packed coordinates.
  SCurvePoint p = ecBasePoint();
  ecMultiply(p, k);
  return "[" + vrxtest::GpNumber(k) + ", " + vrxtest::GpNumber(gfPack(p.m_x)) + ", " +
         vrxtest::GpNumber(gfPack(p.m_y)) + "]";
}

TEST(SignatureField, TheTablesArePowersOfTAndTheirLogarithms) {
  gfInit();
  const uint16_t* pExp = gfExpTable();
  const uint16_t* pLog = gfLogTable();
  EXPECT_EQ(pLog[0], GF_LOG_ZERO);
  EXPECT_EQ(pExp[0], 1);
  EXPECT_EQ(pExp[1], 2);
  // Bit i of an entry stands for t^i, so t is 2. t^15 would be 0x8000, and reduction turns it into
  // binary 11, which is 3.
  EXPECT_EQ(pExp[15], 3);  // t^15 = t + 1
  // Zero has no logarithm and is left out. A full round trip also proves that no two non-zero
  // values share a logarithm.
  for (int w = 1; w < 0x8000; ++w) ASSERT_EQ(pExp[pLog[w]], w) << w;
}

TEST(SignatureField, ProductsSquaresInversesAndPackingAgreeWithGp) {
  gfInit();
  std::mt19937_64 random(20261219);
  std::ostringstream rows;
  rows << "rows = [";
  for (int i = 0; i < 1000; ++i) {
    // Short elements too, so the counts of sparse operands are exercised.
    const SFieldElement a = RandomElement(random, i % 10 == 0 ? 1 + i % 17 : GF_DEGREE);
    // At i = 7, b gets 1 + 7 % 5 = 3 coefficients while a is full; at i = 70 both are short, with
    // 3 for a and 1 for b.
    const SFieldElement b = RandomElement(random, i % 7 == 0 ? 1 + i % 5 : GF_DEGREE);
    SFieldElement product, square, inverse, check;
    gfMultiply(product, a, b);
    gfSquare(square, a);
    ASSERT_TRUE(gfInvert(inverse, a));
    // The product of a with its inverse is 1 in our own arithmetic too.
    gfMultiply(check, a, inverse);
    ASSERT_EQ(check.m_iCount, 1);
    ASSERT_EQ(check.m_wCoefficients[0], 1);
    // Compared as packed numbers, so a coefficient lost or moved by either direction shows.
    ASSERT_EQ(gfPack(gfUnpack(gfPack(a))), gfPack(a));
    rows << (i ? ", " : "") << "[" << vrxtest::GpNumber(gfPack(a)) << ", " << vrxtest::GpNumber(gfPack(b)) << ", "
         << vrxtest::GpNumber(gfPack(product)) << ", " << vrxtest::GpNumber(gfPack(square)) << ", "
         << vrxtest::GpNumber(gfPack(inverse)) << "]";
  }
  // gp collects the rows that break fieldrow and prints the first one, so a failure shows its
  // operands.
  rows << "];\nbad = select(v -> !fieldrow(v), rows); report(\"field\", #bad == 0); if(#bad, print(bad[1]));";
  vrxtest::TempDir dir;
  const std::string sOut = vrxtest::RunSignatureChecker(dir, rows.str());
  EXPECT_NE(sOut.find("curve ok"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("field ok"), std::string::npos) << sOut;
}

TEST(SignatureField, ZeroHasNoInverseAndAdditionDropsTheCount) {
  gfInit();
  SFieldElement zero, inverse;
  // A recognisable old value shows whether a failed inversion touches its output.
  inverse.m_iCount = 1;
  inverse.m_wCoefficients[0] = 5;
  EXPECT_FALSE(gfInvert(inverse, zero));
  EXPECT_EQ(inverse.m_wCoefficients[0], 5) << "left unchanged";
  std::mt19937_64 random(7);
  const SFieldElement a = RandomElement(random, GF_DEGREE);
  SFieldElement sum;
  // In characteristic 2 each coefficient cancels itself, so the count must fall from GF_DEGREE to
  // 0 and not stay at the operands' length.
  gfAdd(sum, a, a);
  EXPECT_EQ(sum.m_iCount, 0);
  EXPECT_TRUE(gfEqual(sum, zero));
}

TEST(SignatureCurve, GIsOnTheCurveAndNTimesGIsInfinity) {
  const SCurvePoint& G = ecBasePoint();
  EXPECT_TRUE(ecIsOnCurve(G));
  SCurvePoint p = G;
  ecMultiply(p, ecOrder());
  EXPECT_TRUE(ecIsInfinity(p));
  // Infinity does not count as a point on the curve, so ecIsOnCurve alone also rules it out.
  EXPECT_FALSE(ecIsOnCurve(p));
  EXPECT_EQ(mpz_sizeinbase(ecOrder().get_mpz_t(), 2), 241u);
}

TEST(SignatureCurve, MultiplesOfGAgreeWithGp) {
  const mpz_class& n = ecOrder();
  std::ostringstream rows;
  rows << "rows = [";
  // 0 and n give infinity, n - 1 gives -G and n + 1 comes round to G, so multipliers at and above
  // the order are covered.
  const mpz_class fixed[] = {0, 1, 2, 3, n - 1, n, n + 1};
  bool bFirst = true;
  for (const mpz_class& k : fixed) {
    rows << (bFirst ? "" : ", ") << PointRow(k);
    bFirst = false;
  }
  gmp_randclass random(gmp_randinit_default);
  random.seed(64);
  for (int i = 0; i < 24; ++i) rows << ", " << PointRow(random.get_z_range(n));
  rows << "];\nbad = select(v -> !pointrow(v), rows); report(\"points\", #bad == 0); if(#bad, print(bad[1]));";
  vrxtest::TempDir dir;
  const std::string sOut = vrxtest::RunSignatureChecker(dir, rows.str());
  EXPECT_NE(sOut.find("points ok"), std::string::npos) << sOut;
}

TEST(SignatureCurve, AdditionAndSubtractionAreConsistent) {
  // 5G - 2G = 3G, G + (n-1)G = O, 2G = G + G by both routes.
  const SCurvePoint& G = ecBasePoint();
  SCurvePoint p5 = G, p2 = G, p3 = G, twice = G, sum = G, last = G;
  ecMultiply(p5, 5);
  ecMultiply(p2, 2);
  ecMultiply(p3, 3);
  ecSub(p5, p2);
  EXPECT_TRUE(gfEqual(p5.m_x, p3.m_x) && gfEqual(p5.m_y, p3.m_y));
  ecDouble(twice);
  // Both operands are the same point here. The chord formula would divide by zero, so ecAdd has to
  // treat this case as a doubling.
  ecAdd(sum, G);
  EXPECT_TRUE(gfEqual(twice.m_x, sum.m_x) && gfEqual(twice.m_y, sum.m_y));
  EXPECT_TRUE(gfEqual(twice.m_x, p2.m_x) && gfEqual(twice.m_y, p2.m_y));
  ecMultiply(last, ecOrder() - 1);
  // (n-1)G is -G: the operands share x, and their sum has to come out as infinity.
  ecAdd(last, G);
  EXPECT_TRUE(ecIsInfinity(last));
}

}  // namespace
