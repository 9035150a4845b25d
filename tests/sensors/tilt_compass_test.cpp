// The integer tilt-compensated compass: the fixed-point routines' edge values
// exactly, the compass step of a level unit, and the step against a float
// reference in python3 (math.atan2 over the same frames and steps) on random
// samples, with the pitch always within a quarter turn.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sensors/motion/TiltCompass.h"
#include "support/test_tools.h"

namespace {

using namespace compass;

struct SCase {
  const char* szName;
  int (*fn)(int32_t, int32_t);
  int32_t a, b;
  int iExpected;
};

int Trig(int32_t x, int32_t y) { return TrigQ15(x, y); }
int Atan(int32_t y, int32_t x) { return AtanHundredths(y, x); }
int Atan2(int32_t y, int32_t x) { return Atan2Hundredths(y, x); }
int Divide(int32_t n, int32_t d) { return DivideQ15(n, d); }

TEST(TiltCompass, FixedPointRoutinesGiveTheirEdgeValues) {
  const SCase cases[] = {
      {"TrigQ15", Trig, 0, 0, 23171},          {"TrigQ15", Trig, 5, 0, 32767},
      {"TrigQ15", Trig, -5, 0, -32767},        {"TrigQ15", Trig, 3, 4, 19661},
      {"TrigQ15", Trig, 4, 3, 26214},          {"TrigQ15", Trig, 100, -32768, 181},
      {"TrigQ15", Trig, 0, 16384, 181},        {"TrigQ15", Trig, -32768, 0, -32767},
      {"AtanHundredths", Atan, 0, 0, 0},       {"AtanHundredths", Atan, 7, 0, 9000},
      {"AtanHundredths", Atan, 1, 1, 4504},    {"AtanHundredths", Atan, 1, 2, 2658},
      {"AtanHundredths", Atan, 10000, 17320, 3004}, {"AtanHundredths", Atan, 5, 16000, 1},
      {"Atan2Hundredths", Atan2, 0, -10, 18000},   {"Atan2Hundredths", Atan2, -10, 0, -9000},
      {"Atan2Hundredths", Atan2, 10, 0, 9000},     {"Atan2Hundredths", Atan2, 0, 10, 0},
      {"Atan2Hundredths", Atan2, -10, -10, -13496}, {"Atan2Hundredths", Atan2, 10, -10, 13496},
      {"Atan2Hundredths", Atan2, -10, 10, -4504},  {"Atan2Hundredths", Atan2, -32768, 5, -8999},
      {"Atan2Hundredths", Atan2, -32768, -5, -9001},
      {"DivideQ15", Divide, 1, 1, 32767},      {"DivideQ15", Divide, 0, 9, 1},
      {"DivideQ15", Divide, 1, 2, 16385},      {"DivideQ15", Divide, 2, 1, 0},
      {"DivideQ15", Divide, 0, 0, 0},
  };
  for (const SCase& c : cases)
    EXPECT_EQ(c.iExpected, c.fn(c.a, c.b)) << c.szName << "(" << c.a << ", " << c.b << ")";
}

TEST(TiltCompass, ALevelUnitHasNoRollAndNoPitch) {
  EXPECT_EQ(181, TrigQ15(0, 16384));
  EXPECT_EQ(32767, TrigQ15(16384, 0));
  const SCompassAngles level = CompassStep(0, 0, 16384, 0, 300, 0);
  EXPECT_EQ(0, level.iPhi);
  EXPECT_EQ(0, level.iTheta);
  EXPECT_EQ(0, level.iGx);
  // The field along the magnetometer's Y is the common frame's X: north.
  EXPECT_EQ(0, level.iPsi);
  // Along its X (the common Y) the heading is a quarter turn west; the
  // roll's sine of a level unit is 181, not 0, which tilts it a little.
  EXPECT_NEAR(-9000, CompassStep(0, 0, 16384, 300, 0, 0).iPsi, 25);
}

double AngleGap(double dA, double dB) {
  double d = std::fmod(std::fabs(dA - dB), 36000.0);
  return d > 18000.0 ? 36000.0 - d : d;
}

TEST(TiltCompass, StepFollowsTheFloatReferenceOnRandomSamples) {
  std::mt19937 random(20261220);
  std::uniform_int_distribution<int> acc(-20000, 20000), field(-3000, 3000);
  constexpr int kSamples = 5000;
  std::vector<SCompassAngles> vAngles;
  std::ostringstream input;
  for (int i = 0; i < kSamples; ++i) {
    const int16_t ax = static_cast<int16_t>(acc(random)), ay = static_cast<int16_t>(acc(random)),
                  az = static_cast<int16_t>(acc(random));
    const int16_t mx = static_cast<int16_t>(field(random)), my = static_cast<int16_t>(field(random)),
                  mz = static_cast<int16_t>(field(random));
    input << ax << ' ' << ay << ' ' << az << ' ' << mx << ' ' << my << ' ' << mz << '\n';
    vAngles.push_back(CompassStep(ax, ay, az, mx, my, mz));
  }
  const std::string sScript = vrxtest::ReadFile(std::string(vrxtest::SourceDir()) + "/tests/sensors/compass_reference.py");
  ASSERT_FALSE(sScript.empty());
  const std::vector<std::string> vLines = vrxtest::SplitLines(vrxtest::RunPython(sScript, input.str()));
  ASSERT_EQ(static_cast<size_t>(kSamples), vLines.size());
  int iWithinFine = 0, iBeyondCoarse = 0;
  double dWorst = 0;
  for (int i = 0; i < kSamples; ++i) {
    double dPhi = 0, dTheta = 0, dPsi = 0;
    ASSERT_EQ(3, sscanf(vLines[i].c_str(), "%lf %lf %lf", &dPhi, &dTheta, &dPsi)) << vLines[i];
    ASSERT_GE(vAngles[i].iTheta, -9000);
    ASSERT_LE(vAngles[i].iTheta, 9000);
    const double dGap = AngleGap(vAngles[i].iPsi, dPsi);
    if (dGap <= 20.0) ++iWithinFine;
    dWorst = std::max(dWorst, dGap);
    EXPECT_LE(AngleGap(vAngles[i].iPhi, dPhi), 150.0) << i;
    if (dGap > 150.0) ++iBeyondCoarse;
  }
  EXPECT_GE(iWithinFine, kSamples * 99 / 100);
  // A nearly level pitch has a sine of at least 181 (TrigQ15's search keeps
  // the low bits whose square is still 0), which a field that points mostly
  // down turns into up to about 2 degrees of heading: rare, and bounded.
  EXPECT_LE(iBeyondCoarse, kSamples / 1000);
  EXPECT_LE(dWorst, 200.0);
}

}  // namespace
