// The magnetometer's sphere fit: the six axis samples around (10, -20, 30),
// truncation toward zero, singular clouds without a centre, centres that are
// no int offsets, and a noisy cloud against numpy.linalg.lstsq.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include "sensors/motion/SphereFit.h"
#include "support/test_tools.h"

namespace {

using magnetometer::SFieldSample;

// Two samples on each axis, 100 to either side of the centre: 110 and -90 have their middle at 10,
// 80 and -120 at -20, 130 and -70 at 30.
const std::vector<SFieldSample> kSixAxes = {{110, -20, 30}, {-90, -20, 30}, {10, 80, 30},
                                            {10, -120, 30}, {10, -20, 130}, {10, -20, -70}};

TEST(SphereFit, SixAxisSamplesGiveTheirCentre) {
  double x = 0, y = 0, z = 0;
  ASSERT_TRUE(magnetometer::FitSphereCentre(kSixAxes.data(), 6, x, y, z));
  EXPECT_NEAR(10.0, x, 1e-6);
  EXPECT_NEAR(-20.0, y, 1e-6);
  EXPECT_NEAR(30.0, z, 1e-6);
}

TEST(SphereFit, OffsetsAreTruncatedTowardZeroAndMustBeInts) {
  // The double just below 30 gives 29, so nothing is rounded. 2147483647.5 still truncates to the
  // largest int, while 2147483648.0 is refused, as are NaN and infinity. The 7s in the refused
  // rows are the values the outputs had before the call.
  struct {
    double x, y, z;
    bool bOk;
    int iX, iY, iZ;
  } cases[] = {
      {10.0, -20.0, 30.0, true, 10, -20, 30},
      {10.2, -20.7, std::nextafter(30.0, 0.0), true, 10, -20, 29},
      {-0.9, 0.9, 2147483647.5, true, 0, 0, 2147483647},
      {0, 0, 2147483648.0, false, 7, 7, 7},
      {-2147483649.0, 0, 0, false, 7, 7, 7},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0, false, 7, 7, 7},
      {0, std::numeric_limits<double>::infinity(), 0, false, 7, 7, 7},
  };
  for (const auto& c : cases) {
    int iX = 7, iY = 7, iZ = 7;
    EXPECT_EQ(c.bOk, magnetometer::CentreToOffsets(c.x, c.y, c.z, iX, iY, iZ)) << c.x << " " << c.y << " " << c.z;
    EXPECT_EQ(c.iX, iX);
    EXPECT_EQ(c.iY, iY);
    EXPECT_EQ(c.iZ, iZ);
  }
}

TEST(SphereFit, SingularCloudsHaveNoCentre) {
  // A sphere has four unknowns, three for its centre and one for its radius, so fewer than four
  // samples cannot settle it. Nor can samples in one plane, since spheres with centres anywhere
  // along a line pass through the same circle.
  const std::vector<std::vector<SFieldSample>> clouds = {
      {{1, 2, 3}},
      {{1, 2, 3}, {4, 5, 6}, {7, 8, 10}},
      // Four samples in the plane z = 5.
      {{0, 0, 5}, {100, 0, 5}, {0, 100, 5}, {100, 100, 5}},
      // The same sample again and again.
      {{3, 3, 3}, {3, 3, 3}, {3, 3, 3}, {3, 3, 3}, {3, 3, 3}},
  };
  for (const auto& cloud : clouds) {
    // Odd starting values, which a refused fit must leave as they are.
    double x = 1.5, y = 2.5, z = 3.5;
    EXPECT_FALSE(magnetometer::FitSphereCentre(cloud.data(), static_cast<int>(cloud.size()), x, y, z)) << cloud.size();
    EXPECT_EQ(1.5, x);
    EXPECT_EQ(2.5, y);
    EXPECT_EQ(3.5, z);
  }
  double x = 0, y = 0, z = 0;
  // A null pointer with a count, and good samples with a count of 0, are both refused.
  EXPECT_FALSE(magnetometer::FitSphereCentre(nullptr, 4, x, y, z));
  EXPECT_FALSE(magnetometer::FitSphereCentre(kSixAxes.data(), 0, x, y, z));
}

TEST(SphereFit, NoisyCloudMatchesNumpyLeastSquares) {
  // The fixed seed repeats the same cloud on each run with the same library, so a failure can be
  // reproduced.
  std::mt19937 random(75);
  std::uniform_real_distribution<double> angle(0, 2 * M_PI), height(-1, 1);
  std::uniform_int_distribution<int> noise(-2, 2);
  std::vector<SFieldSample> cloud;
  std::ostringstream text;
  for (int i = 0; i < 100; ++i) {
    // An even height with r = sqrt(1 - h * h) puts the point on the unit sphere and spreads the
    // points evenly over it: h = 0.6 gives r = 0.8, and 0.36 + 0.64 = 1.
    const double a = angle(random), h = height(random), r = std::sqrt(1 - h * h);
    SFieldSample s;
    s.iX = static_cast<int>(std::lround(10 + 100 * r * std::cos(a))) + noise(random);
    s.iY = static_cast<int>(std::lround(-20 + 100 * r * std::sin(a))) + noise(random);
    s.iZ = static_cast<int>(std::lround(30 + 100 * h)) + noise(random);
    cloud.push_back(s);
    // Written from the rounded and noisy integers, so numpy fits exactly the samples that the code
    // under test was given.
    text << s.iX << ' ' << s.iY << ' ' << s.iZ << '\n';
  }
  double x = 0, y = 0, z = 0;
  ASSERT_TRUE(magnetometer::FitSphereCentre(cloud.data(), 100, x, y, z));
  // For a centre c and radius R, the squared length of a sample s is 2c·s + (R² - c·c), which is
  // linear in four unknowns. The first three solved values are twice the centre, hence the
  // division by 2.
  const std::string sOut = vrxtest::RunPython(
      "import sys, numpy as np\n"
      "s = np.loadtxt(sys.argv[1]).reshape(-1, 3)\n"
      "A = np.column_stack([s, np.ones(len(s))])\n"
      "p = np.linalg.lstsq(A, (s ** 2).sum(axis=1), rcond=None)[0]\n"
      "print('%.9f %.9f %.9f' % tuple(p[:3] / 2))\n",
      text.str());
  double nx = 0, ny = 0, nz = 0;
  ASSERT_EQ(3, sscanf(sOut.c_str(), "%lf %lf %lf", &nx, &ny, &nz)) << sOut;
  EXPECT_NEAR(nx, x, 1e-6);
  EXPECT_NEAR(ny, y, 1e-6);
  EXPECT_NEAR(nz, z, 1e-6);
  // The noise moves the best fit away from the true centre, so this bound is wide, whereas two
  // solutions of the same least-squares problem must agree closely.
  EXPECT_NEAR(10, x, 1.0);
  EXPECT_NEAR(-20, y, 1.0);
  EXPECT_NEAR(30, z, 1.0);
}

}  // namespace
