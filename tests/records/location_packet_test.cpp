// Distances and azimuths between fixes: the flat-earth formula checked on
// hand-picked cases and, over a table that crosses the antimeridian and
// reaches the poles, against the same formula computed in python3.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "records/LocationPacket.h"
#include "support/records/xml_record_checks.h"

namespace {

const double kPi = 3.14159265358979323846;

SLocationPacket Fix(double dLatitude, double dLongitude) {
  SLocationPacket fix;
  fix.m_dLatitude = dLatitude;
  fix.m_dLongitude = dLongitude;
  return fix;
}

}  // namespace

TEST(LocationPacket, ConstructionLeavesOnlyTheHistoryIndexSet) {
  SLocationPacket fix;
  EXPECT_EQ(fix.m_iDeviceID, 0);
  EXPECT_EQ(fix.m_iFlags, 0);
  EXPECT_EQ(fix.m_uGlobalTime, 0u);
  EXPECT_EQ(fix.m_dLatitude, 0.0);
  EXPECT_EQ(fix.m_ullTimeStamp, 0u);
  EXPECT_EQ(fix.m_iHistoryIndex, -1);
  EXPECT_EQ(fix.m_iHistoryValue, 0);
}

TEST(LocationPacket, KnownDistancesAndAzimuths) {
  struct {
    double dLat1, dLon1, dLat2, dLon2, dDistance, dAzimuth;
  } const aCases[] = {
      {32.0, 34.0, 32.001, 34.0, 111.12, 0.0},
      {32.001, 34.0, 32.0, 34.0, 111.12, kPi},
      {0.0, 10.0, 0.0, 10.001, 111.12, kPi / 2},
      {0.0, 10.001, 0.0, 10.0, 111.12, -kPi / 2},
      {60.0, 10.0, 60.0, 10.001, 55.56, kPi / 2},
      {45.0, 7.0, 45.0, 7.0, 0.0, 0.0},
      // The short way across the antimeridian.
      {0.0, 179.9995, 0.0, -179.9995, 111.12, kPi / 2},
      {0.0, -179.9995, 0.0, 179.9995, 111.12, -kPi / 2},
  };
  for (auto const& c : aCases) {
    double dDistance = -1.0;
    double dAzimuth = -1.0;
    EXPECT_TRUE(mu::GetDistanceAndAzimuth(Fix(c.dLat1, c.dLon1), Fix(c.dLat2, c.dLon2), dDistance, dAzimuth));
    EXPECT_NEAR(dDistance, c.dDistance, 1e-6) << c.dLat1 << "," << c.dLon1 << " -> " << c.dLat2 << "," << c.dLon2;
    EXPECT_NEAR(dAzimuth, c.dAzimuth, 1e-9) << c.dLat1 << "," << c.dLon1 << " -> " << c.dLat2 << "," << c.dLon2;
    EXPECT_EQ(mu::GetDistance(Fix(c.dLat1, c.dLon1), Fix(c.dLat2, c.dLon2)), dDistance);
  }
}

TEST(LocationPacket, CoordinatesThatAreNotNumbersGiveNoDistance) {
  double const dNaN = std::numeric_limits<double>::quiet_NaN();
  double const dInf = std::numeric_limits<double>::infinity();
  SLocationPacket const aBad[] = {Fix(dNaN, 0.0), Fix(0.0, dInf), Fix(-dInf, 1.0)};
  for (SLocationPacket const& bad : aBad) {
    double dDistance = 5.0;
    double dAzimuth = 5.0;
    EXPECT_FALSE(mu::GetDistanceAndAzimuth(bad, Fix(1.0, 1.0), dDistance, dAzimuth));
    EXPECT_EQ(dDistance, 0.0);
    EXPECT_EQ(dAzimuth, 0.0);
    EXPECT_FALSE(mu::GetDistanceAndAzimuth(Fix(1.0, 1.0), bad, dDistance, dAzimuth));
    EXPECT_EQ(mu::GetDistance(bad, bad), 0.0);
  }
}

// python3 computes the same local flat-earth distance (111120 m per degree,
// east scaled by the cosine of the mean latitude, longitude difference taken
// the short way) and the azimuth with atan2, and the haversine distance on
// the sphere of the same metres per degree for the short hops.
TEST(LocationPacket, AgreesWithPythonOnATableIncludingAntimeridianAndPoles) {
  struct {
    double dLat1, dLon1, dLat2, dLon2;
  } const aPoints[] = {
      {32.0853, 34.7818, 32.0862, 34.7835},    {32.0853, 34.7818, 31.7683, 35.2137},
      {-33.8688, 151.2093, -33.8700, 151.2000}, {51.5007, -0.1246, 51.5014, -0.1419},
      {0.0, 179.9995, 0.0, -179.9995},          {10.0, -179.99, 10.01, 179.98},
      {-45.0, 179.5, -45.2, -179.7},            {89.999, 0.0, 90.0, 0.0},
      {90.0, 0.0, 89.999, 0.0},                 {89.9995, 10.0, 89.9995, -170.0},
      {-89.99, 45.0, -89.99, 135.0},            {-90.0, 0.0, -89.5, 100.0},
      {0.0, 0.0, 0.0, 0.0},                     {12.5, 170.0, -12.5, -170.0},
      {40.0, -74.0, 40.0, -73.99999},           {1e-9, 1e-9, -1e-9, -1e-9},
  };
  std::ostringstream ssInput;
  ssInput.precision(17);
  for (auto const& p : aPoints) ssInput << p.dLat1 << " " << p.dLon1 << " " << p.dLat2 << " " << p.dLon2 << "\n";
  std::string const sScript =
      "import math, sys\n"
      "for line in open(sys.argv[1]):\n"
      "    la1, lo1, la2, lo2 = map(float, line.split())\n"
      "    d = lo2 - lo1\n"
      "    while d > 180.0: d -= 360.0\n"
      "    while d < -180.0: d += 360.0\n"
      "    n = (la2 - la1) * 111120.0\n"
      "    e = d * 111120.0 * math.cos(math.radians((la1 + la2) / 2.0))\n"
      "    print(repr(math.hypot(n, e)), repr(math.atan2(e, n)), end=' ')\n"
      "    r = 111120.0 * 180.0 / math.pi\n"
      "    p1, p2, dl = math.radians(la1), math.radians(la2), math.radians(d)\n"
      "    h = math.sin((p2 - p1) / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2\n"
      "    print(repr(2 * r * math.asin(math.sqrt(h))))\n";
  std::istringstream ssOut(vrxtest::RunPython(sScript, ssInput.str()));
  for (auto const& p : aPoints) {
    double dExpectedDistance = 0.0;
    double dExpectedAzimuth = 0.0;
    double dGreatCircle = 0.0;
    ASSERT_TRUE(ssOut >> dExpectedDistance >> dExpectedAzimuth >> dGreatCircle);
    double dDistance = 0.0;
    double dAzimuth = 0.0;
    ASSERT_TRUE(mu::GetDistanceAndAzimuth(Fix(p.dLat1, p.dLon1), Fix(p.dLat2, p.dLon2), dDistance, dAzimuth));
    EXPECT_NEAR(dDistance, dExpectedDistance, 1e-6 + 1e-12 * dExpectedDistance)
        << p.dLat1 << "," << p.dLon1 << " -> " << p.dLat2 << "," << p.dLon2;
    EXPECT_NEAR(dAzimuth, dExpectedAzimuth, 1e-9) << p.dLat1 << "," << p.dLon1 << " -> " << p.dLat2 << "," << p.dLon2;
    // Crossing the antimeridian never takes the long way round.
    EXPECT_LT(dDistance, 111120.0 * 180.0);
    // For short hops away from the poles the flat earth is the sphere (of
    // the same metres per degree) to a thousandth.
    if (dGreatCircle < 20000.0 && std::fabs(p.dLat1) < 80.0 && std::fabs(p.dLat2) < 80.0) {
      EXPECT_NEAR(dDistance, dGreatCircle, 1e-6 + 1e-3 * dGreatCircle)
          << p.dLat1 << "," << p.dLon1 << " -> " << p.dLat2 << "," << p.dLon2;
    }
  }
}
