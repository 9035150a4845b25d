// The motion and location estimator on a clock and a sample source the test
// drives: the resting window's edges, the GPS pairs it learns from and those
// it only counts, its tables, the median, dead reckoning along the heading
// without and with learning; and its pages (read with python3-bs4), the
// positions history and a stream that restarts at counter 0.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "diagnosis_rig.h"
#include "sensor_pages.h"
#include "sensors/motion/AccMagLocationEstimator.h"
#include "sensors/motion/TiltCompass.h"
#include "support/device/test_board.h"
#include "support/test_tools.h"

namespace {

using sensortest::Has;
using SSample = CAccMagLocationEstimator::SSample;

// The clock counts in microseconds and the division truncates, so a cycle is 33333 and 30 cycles
// make 999990, ten short of a second. Tests that need exact times add the missing rest themselves.
const long long kCycle = 1000000 / 30;
// The starting point of every fix. At 48 degrees north a degree of longitude is only about 0.67 of
// a degree of latitude, so a missing cosine in the estimator would show in the longitude checks.
const double kLatitude = 48.0, kLongitude = 11.0;

// Replaces the clock and the sample source of the estimator. Time moves only through Advance, and
// since ReadSample has nothing to give, samples arrive only through the tests' own calls of
// ProcessSample. The clock is atomic, so it may be read on another thread while the test advances
// it.
class CClockedEstimator : public CAccMagLocationEstimator {
 public:
  void Advance(long long llMicroseconds) { m_ullNow.fetch_add(static_cast<unsigned long long>(llMicroseconds)); }
  unsigned long long Clock() const { return m_ullNow.load(); }

 protected:
  unsigned long long Now() override { return m_ullNow.load(); }
  // Derived from the same clock, so both times move together: the starting value of 1000000000
  // microseconds is 1000 s, which gives 1700001000 here.
  unsigned long long UtcNow() override { return 1700000000ULL + m_ullNow.load() / 1000000; }
  bool ReadSample(SSample&) override { return false; }

 private:
  std::atomic<unsigned long long> m_ullNow{1000000000ULL};
};

// A magnetometer sample that the compass reads as exactly this heading on a
// flat unit (searched near the ideal field).
SSample FlatAt(int iPsi) {
  // The heading iPsi is in hundredths of a degree: 9000 is 90 degrees and starts the search at the
  // field (-1000, 0). Rounding to whole units can make the compass answer a neighbouring value,
  // hence the search instead of the plain formula.
  SSample s;
  // Between the edges 16300 and 17300 of the resting window, so the estimator takes the sample as
  // rest and reads its compass.
  s.aiAcc[2] = 17000;
  const double dHeading = iPsi / 100.0 * M_PI / 180.0;
  const int iX = static_cast<int>(std::lround(-1000 * std::sin(dHeading)));
  const int iY = static_cast<int>(std::lround(1000 * std::cos(dHeading)));
  // The distance d from the ideal field grows step by step and the first match is returned, so the
  // field found stays close to the ideal one. At d = 0 the ideal field itself is tried.
  for (int d = 0; d < 400; ++d) {
    for (int dx = -d; dx <= d; ++dx) {
      for (int dy : {-d, d}) {
        // The acceleration must be the one stored in the sample above, because the search holds
        // only for the pair of field and acceleration that it was made with.
        if (compass::CompassStep(0, 0, 17000, static_cast<int16_t>(iX + dx), static_cast<int16_t>(iY + dy), 0).iPsi ==
            iPsi) {
          s.aiMag[0] = iX + dx;
          s.aiMag[1] = iY + dy;
          return s;
        }
      }
    }
  }
  // The function returns a value, so a fatal assertion cannot be used here: the test is marked as
  // failed and goes on with a sample whose field was not set.
  ADD_FAILURE() << "no field for heading " << iPsi;
  return s;
}

// Samples at rest at the heading, one cycle apart.
void Rest(CClockedEstimator& e, int iCycles, int iPsi = 0) {
  // Searched once per call and then repeated, as the search may take many compass steps.
  const SSample s = FlatAt(iPsi);
  for (int i = 0; i < iCycles; ++i) {
    // The clock moves before the sample is handed over, so each sample is one cycle later than the
    // one before it, also across calls of Rest and Ride.
    e.Advance(kCycle);
    e.ProcessSample(s);
  }
}
// Samples of a moving unit (outside the resting window): a sideways
// acceleration of iAy raw units (2000: 1.15 m/s2; 867: 0.5 m/s2).
void Ride(CClockedEstimator& e, int iCycles, int iAy) {
  SSample s;
  s.aiAcc[1] = iAy;
  // With 17500 on the vertical axis the magnitude is above 17300 for either sideways value: about
  // 17614 for 2000 and 17521 for 867. The sample carries no field, so a ride keeps the heading of
  // the last Rest.
  s.aiAcc[2] = 17500;
  for (int i = 0; i < iCycles; ++i) {
    e.Advance(kCycle);
    e.ProcessSample(s);
  }
}
// A fix dNorth, dEast metres from the start.
void Fix(CClockedEstimator& e, double dNorth, double dEast, double dDilution = 1.0) {
  // Turns metres into degrees at 111120 m per degree; for the longitude this is shortened by the
  // cosine of the latitude. The tests check the estimates with the same constant, so the two must
  // stay equal. The default dilution of 1.0 is accepted as valid.
  e.HandleGPSLocation(kLatitude + dNorth / 111120.0,
                      kLongitude + dEast / (111120.0 * std::cos(kLatitude * M_PI / 180)), 500, dDilution);
}

TEST(LocationEstimator, RestingWindowIsOpen) {
  // The two edges themselves do not count as rest, while the values one unit inside them do.
  const struct {
    int iMagnitude;
    bool bCompass;
  } cases[] = {{16300, false}, {17300, false}, {16301, true}, {17299, true}};
  for (const auto& c : cases) {
    // A new estimator for each case, so a heading read in an earlier one cannot pass for this
    // one's.
    CClockedEstimator e;
    SSample s = FlatAt(0);
    s.aiAcc[2] = c.iMagnitude;
    e.ProcessSample(s);
    EXPECT_EQ(c.bCompass, e.GetState().bHasCompass) << c.iMagnitude;
  }
}

struct SPairCase {
  const char* szName;
  long long llApart;  // microseconds between the fixes
  int iAy;            // the ride between them
  double dNorth;      // metres moved
  // Expected size of the tables and the three counters of refused pairs. A case may leave all of
  // them at 0, when the time between the fixes alone rules the pair out.
  int iVelocities, iSmall, iFast, iShort;
  // Whether the second fix became the estimator's position, which is separate from whether the
  // pair taught it something.
  bool bSecondStored;
};

TEST(LocationEstimator, PairsOfFixesTeachOrAreCounted) {
  // Each case changes one condition of the learnt pair, 15 m in 3 s or 5 m/s. 45 m in the same
  // time is 15 m/s and too fast. After one second the second fix is not even stored; after six it
  // is stored, but nothing is learnt or counted.
  const SPairCase cases[] = {
      {"one second apart", 1000000, 2000, 15, 0, 0, 0, 0, false},
      {"small acceleration", 3000000, 867, 15, 0, 1, 0, 0, true},
      {"too fast", 3000000, 2000, 45, 0, 0, 1, 0, true},
      {"short distance", 3000000, 2000, 0.1, 0, 0, 0, 1, true},
      {"learnt", 3000000, 2000, 15, 1, 0, 0, 0, true},
      {"too far apart in time", 6000000, 2000, 15, 0, 0, 0, 0, true},
  };
  for (const SPairCase& c : cases) {
    SCOPED_TRACE(c.szName);
    CClockedEstimator e;
    // Gives the estimator a heading, without which the azimuth of the pair would not be learnt and
    // the two tables would differ in size.
    Rest(e, 1);
    Fix(e, 0, 0);
    Ride(e, static_cast<int>(c.llApart / kCycle), c.iAy);
    // Adds what the whole cycles leave over: 3000000 / 33333 is 90 cycles or 2999970 microseconds,
    // so 30 more make the fixes exactly three seconds apart.
    e.Advance(c.llApart - (c.llApart / kCycle) * kCycle);
    Fix(e, c.dNorth, 0);
    const auto s = e.GetState();
    EXPECT_EQ(c.iVelocities, static_cast<int>(e.GetVelocities().size()));
    EXPECT_EQ(c.iVelocities, static_cast<int>(e.GetAzimuths().size()));
    EXPECT_EQ(c.iSmall, s.iSmallAccelerations);
    EXPECT_EQ(c.iFast, s.iFastVelocities);
    EXPECT_EQ(c.iShort, s.iShortDistances);
    // The margin of 1e-9 degrees is about 0.1 mm, far below the shortest move of 0.1 m, which is
    // about 9e-7 degrees.
    EXPECT_EQ(c.bSecondStored, s.dLatitude > kLatitude + 1e-9) << s.dLatitude;
    if (c.iVelocities == 1) {
      const auto v = e.GetVelocities()[0];
      EXPECT_NEAR(5.0, v.dSpeed, 0.05);
      // The first cycle of the ride still integrates the rest.
      EXPECT_NEAR(89.0 / 90 * 2000 * 9.8 / 17000, v.dAverageAcceleration, 0.001);
      EXPECT_DOUBLE_EQ(v.dSpeed / v.dAverageAcceleration, v.dRatio);
      // Both fixes lie on one meridian, so the course between them is due north, which is 0.
      EXPECT_NEAR(0.0, e.GetAzimuths()[0].dGPSAzimuth, 1e-6);
    }
  }
}

TEST(LocationEstimator, InvalidDilutionsOnlyCounted) {
  CClockedEstimator e;
  // The upper bound is exclusive: 5.0 is refused and 4.99 below is accepted. A negative dilution
  // is refused too.
  for (double d : {-1.0, 5.0, 9.9}) Fix(e, 0, 0, d);
  EXPECT_EQ(3, e.GetState().iInvalidDilutions);
  EXPECT_FALSE(e.GetState().bHasFix);
  Fix(e, 0, 0, 4.99);
  EXPECT_TRUE(e.GetState().bHasFix);
}

TEST(LocationEstimator, FullTableReplacesTheOldestEntry) {
  CClockedEstimator e;
  // Fills all 20 places with times from 100 to 119, except for places 7 and 12, which share the
  // oldest time of 50.
  for (int i = 0; i < 20; ++i) e.LearnNewVelocity(i == 7 || i == 12 ? 50 : 100 + i, 1.0 + i, 1.0);
  e.LearnNewVelocity(500, 99.0, 1.0);
  auto v = e.GetVelocities();
  ASSERT_EQ(20u, v.size());
  EXPECT_EQ(500u, v[7].ullTime);  // the first of the two oldest
  EXPECT_EQ(50u, v[12].ullTime);
  // Place 7 now holds time 500, so place 12 with its time of 50 is the only oldest entry left.
  e.LearnNewVelocity(600, 98.0, 1.0);
  EXPECT_EQ(600u, e.GetVelocities()[12].ullTime);
  // Azimuths are learnt only with a heading.
  e.LearnNewAzimuth(100, 1.0);
  // This estimator never got a sample, so it has no compass angle to pair the course with.
  EXPECT_TRUE(e.GetAzimuths().empty());
}

TEST(LocationEstimator, VelocityIsTheUpperMedianRatioTimesTheAverage) {
  CClockedEstimator e;
  double dVelocity = 0;
  EXPECT_FALSE(e.CalculateVelocityFromMeasurements(dVelocity));
  // With an average acceleration of 1.0 the speed is the ratio. Sorted they are 1, 2, 3, 4, and of
  // the two in the middle the upper one, 3, is taken.
  for (double dRatio : {4.0, 1.0, 3.0, 2.0}) e.LearnNewVelocity(100, dRatio, 1.0);
  EXPECT_FALSE(e.CalculateVelocityFromMeasurements(dVelocity));  // no samples yet
  Rest(e, 1);
  Ride(e, 31, 2000);
  // Taken before the calculation, so the expected value is built from the sums that the
  // calculation had to work with.
  const auto s = e.GetState();
  ASSERT_TRUE(e.CalculateVelocityFromMeasurements(dVelocity));
  EXPECT_NEAR(3.0 * s.dAccelerationSum / s.iAccelerationSamples, dVelocity, 1e-9);
  EXPECT_EQ(0, e.GetState().iSmallAccelerations);
  CClockedEstimator slow;
  slow.LearnNewVelocity(100, 1.0, 1.0);
  Rest(slow, 1);
  // 867 raw units are just under 0.5 m/s2. The table does hold a ratio here, so the refusal comes
  // from the weak acceleration alone, and the calculation itself counts it.
  Ride(slow, 31, 867);
  EXPECT_FALSE(slow.CalculateVelocityFromMeasurements(dVelocity));
  EXPECT_EQ(1, slow.GetState().iSmallAccelerations);
}

TEST(LocationEstimator, GPSLostBeforeLearningEstimatesNothing) {
  CClockedEstimator e;
  Rest(e, 1);
  Fix(e, 0, 0);
  e.HandleMissingGPSInformation();
  // Four seconds of riding, enough for several estimates if one were possible; with nothing learnt
  // none is made.
  Ride(e, 120, 2000);
  const auto s = e.GetState();
  EXPECT_FALSE(s.bEstimating);
  EXPECT_FALSE(s.bCanEstimate);
  EXPECT_FALSE(s.bHasFix);
  EXPECT_FALSE(s.bLocationInFlight);
  // Losing GPS clears the fix flag but keeps the last known position.
  EXPECT_DOUBLE_EQ(kLatitude, s.dLatitude);
  EXPECT_EQ(0, s.iSentEstimations);
}

// Learns one pair riding at the heading, then a fix makes estimation
// possible and GPS goes.
void LearnThenLoseGPS(CClockedEstimator& e, int iPsi) {
  // The order matters: the rest sets the heading, the first fix opens the pair, and the 90 cycles
  // supply the acceleration for the fix 15 m further north, which teaches about 5 m/s.
  Rest(e, 1, iPsi);
  Fix(e, 0, 0);
  Ride(e, 90, 2000);
  Fix(e, 15, 0);
  // Two seconds without samples, enough for the next fix to be taken as a new position instead of
  // being passed over like one that comes after a single second.
  e.Advance(2000000);
  Fix(e, 25, 0);
  // A failed assertion leaves only this helper, not the test that called it, but the test is still
  // marked as failed.
  ASSERT_TRUE(e.GetState().bCanEstimate);
  e.HandleMissingGPSInformation();
  ASSERT_TRUE(e.GetState().bEstimating);
}

TEST(LocationEstimator, HeadingNorthMovesOnlyTheLatitude) {
  CClockedEstimator e;
  LearnThenLoseGPS(e, 0);
  EXPECT_EQ(0, e.GetState().iLastPsi);
  const auto before = e.GetState();
  // 30 cycles bring exactly one estimate, so the distance of the last estimate is the whole move
  // between the two states.
  Ride(e, 30, 2000);
  const auto after = e.GetState();
  // Makes sure that the unit moved at all; the comparisons below would also hold for a distance of
  // 0.
  EXPECT_GT(after.dLastDistance, 1.0);
  EXPECT_DOUBLE_EQ(before.dLongitude, after.dLongitude);
  EXPECT_NEAR(before.dLatitude + after.dLastDistance / 111120.0, after.dLatitude, 1e-12);
  // An estimate uses up the acceleration samples, and the next one starts from an empty sum.
  EXPECT_EQ(0, after.iAccelerationSamples);
  // Without a sending scheduler the estimate is dropped, not left in flight.
  EXPECT_FALSE(after.bLocationInFlight);
  // A fix ends the estimation.
  e.Advance(2000000);
  Fix(e, 100, 0);
  EXPECT_FALSE(e.GetState().bEstimating);
}

TEST(LocationEstimator, HeadingEastMovesTheLongitude) {
  CClockedEstimator e;
  // The fixes still run north while the compass says 90 degrees, and the estimate is expected to
  // go east: along the heading, not the course between the fixes.
  LearnThenLoseGPS(e, 9000);
  const auto before = e.GetState();
  Ride(e, 30, 2000);
  const auto after = e.GetState();
  // Compared with a margin, because the cosine of 90 degrees is not exactly 0 in floating point.
  EXPECT_NEAR(before.dLatitude, after.dLatitude, 1e-12);
  EXPECT_NEAR(after.dLastDistance / (111120.0 * std::cos(after.dLatitude * M_PI / 180)),
              after.dLongitude - before.dLongitude, 1e-12);
}

// The estimator of the unit's device on its hub, estimating heading north.
void EstimateOnTheUnit(CClockedEstimator& e, vrxtest::CTestBoardHub& unit) {
  // Device and hub are set before the learning, since the device must already be known when
  // estimation becomes possible and is reported to it.
  e.SetDevice(&unit.Board());
  e.SetProtocolManagement(unit.Hub().Get());
  LearnThenLoseGPS(e, 0);
}

TEST(LocationEstimator, EstimateSentAsTheDevicesLocation) {
  // Declared before the estimator and so destroyed after it: the estimator holds pointers to the
  // board and the hub.
  vrxtest::CTestBoardHub unit;
  // Compared again at the end, to show that the packet used for the location went back to the
  // pool.
  const int iFree = unit.Hub()->GetBinaryPacketsAvailableCount();
  CClockedEstimator e;
  EstimateOnTheUnit(e, unit);
  // Estimation possible: the GPS processing now treats poor fixes as missing.
  EXPECT_TRUE(unit.Board().IsLocationEstimationActive());
  Ride(e, 30, 2000);
  // The estimate waits as a job on the sending scheduler, and it stays in flight until the test
  // polls that scheduler.
  ASSERT_TRUE(e.GetState().bLocationInFlight);
  (void)unit.Hub()->GetSendingScheduler()->Poll();
  const auto s = e.GetState();
  EXPECT_EQ(1, s.iSentEstimations);
  EXPECT_FALSE(s.bLocationInFlight);  // no monitor: its transport ended at once
  SLocationPacket location;
  ASSERT_TRUE(unit.Board().GetLastLocation(location));
  EXPECT_EQ(7, location.m_iDeviceID);
  // All three bits of the mask must be set; the other flags are left open.
  EXPECT_EQ(0x8C, location.m_iFlags & 0x8C);
  EXPECT_DOUBLE_EQ(s.dLatitude, location.m_dLatitude);
  EXPECT_DOUBLE_EQ(s.dLongitude, location.m_dLongitude);
  EXPECT_EQ(s.ullLastUpdate, location.m_ullTimeStamp);
  EXPECT_EQ(iFree, unit.Hub()->GetBinaryPacketsAvailableCount());
}

TEST(LocationEstimator, GoesWithItsLocationJobPending) {
  vrxtest::CTestBoardHub unit;
  const int iFree = unit.Hub()->GetBinaryPacketsAvailableCount();
  {
    CClockedEstimator e;
    EstimateOnTheUnit(e, unit);
    Ride(e, 30, 2000);
    // Checks that a job really is waiting; otherwise the count of 0 after the block would prove
    // nothing.
    ASSERT_EQ(1, vrxtest::QueuedJobs(unit.Hub()->GetSendingScheduler(), "send location estimation"));
  }
  // The estimator is gone by now, so its job must have left the queue with it: the poll below
  // would otherwise run a job of a destroyed object.
  EXPECT_EQ(0, vrxtest::QueuedJobs(unit.Hub()->GetSendingScheduler(), "send location estimation"));
  (void)unit.Hub()->GetSendingScheduler()->Poll();
  EXPECT_EQ(iFree, unit.Hub()->GetBinaryPacketsAvailableCount());
}

// ---- Pages -----------------------------------------------------------------------------

using sensortest::PageRows;

TEST(LocationEstimatorPages, FreshEstimator) {
  CClockedEstimator e;
  // PageRows gives one line per table row with the cells joined by an equals sign, and one line
  // with the links.
  const std::string sMain = PageRows(sensortest::GetPage(e, "/main_page"));
  for (const char* szRow :
       {"Location Estimation\n", "Variable=Value\n", "Last GPS Location=No\n", "Estimate location=No\n",
        "Calibrate estimation=Yes\n", "Has compass angles=No\n", "Can estimate location=No\n", "Sending location=No\n",
        "Latitude=0.000000\xC2\xB0\n", "Estimated velocity=0.00 m/s\n", "Estimated azimuth=0.00\xC2\xB0\n",
        "Acceleration Average=0\n", "links velocities angles"})
    EXPECT_TRUE(Has(sMain, szRow)) << szRow << " in\n" << sMain;
  const std::string sVelocities = sensortest::GetPage(e, "/velocities");
  EXPECT_TRUE(Has(sVelocities, "No velocities in the table.<br/>"));
  EXPECT_TRUE(Has(PageRows(sVelocities), "links main_page"));
  EXPECT_TRUE(Has(sensortest::GetPage(e, "/angles"), "No angles in the table.<br/>"));
  EXPECT_TRUE(Has(sensortest::GetPage(e, "/"), "main_page"));
  EXPECT_EQ("", sensortest::GetPage(e, "/other"));
  char acHistory[64];
  // The length counts the line break but not the terminating zero: 29 characters and two for the
  // break.
  EXPECT_EQ(31, e.GetPositionsHistory(acHistory, sizeof acHistory));
  EXPECT_EQ("No positions history written.\r\n", std::string(acHistory));
}

TEST(LocationEstimatorPages, AnglesAcrossTheHalfTurn) {
  CClockedEstimator e;
  Rest(e, 1, -17900);
  ASSERT_EQ(-17900, e.GetState().iLastPsi);
  // The course is given in radians and is paired with the compass angle of the moment, here -179
  // degrees. The plain difference of 358 degrees has to come out as -2.
  e.LearnNewAzimuth(1700000123, 179.0 * M_PI / 180);
  const std::string sRows = PageRows(sensortest::GetPage(e, "/angles"));
  EXPECT_TRUE(Has(sRows, "Index=Time=GPS Angle=Compass Angle=Difference\n")) << sRows;
  EXPECT_TRUE(Has(sRows, "0=1700000123=179.00\xC2\xB0=-179.00\xC2\xB0=-2.00\xC2\xB0\n")) << sRows;
  // The heading now agrees with the compass of the entry: the GPS course.
  double dAzimuth = 0;
  ASSERT_TRUE(e.CalculateAzimuthFromMeasurements(dAzimuth));
  EXPECT_NEAR(179.0, dAzimuth * 180 / M_PI, 1e-9);
}

TEST(LocationEstimatorPages, VelocitiesWithTheirMedian) {
  CClockedEstimator e;
  // The ratios are 1, 4 and 2, so the median is 2, although the entry in the middle of the table
  // has 4.
  for (double dSpeed : {2.0, 8.0, 4.0}) e.LearnNewVelocity(1700000000, dSpeed, 2.0);
  const std::string sPage = sensortest::GetPage(e, "/velocities");
  EXPECT_TRUE(Has(sPage, "<tr><td>1</td><td>1700000000</td><td>8</td><td>2</td><td>4</td></tr>")) << sPage;
  EXPECT_TRUE(Has(sPage, "</table><br/>Median ratio: 2<br/>"));
  // A table that does not fit keeps its complete rows only.
  char acSmall[200];
  const int iLength = e.PrintVelocitiesTable(acSmall, sizeof acSmall);
  EXPECT_GT(iLength, 0);
  EXPECT_LT(iLength, 200);
  // The cut falls between rows: the text ends with a closed row even though more rows were
  // waiting.
  EXPECT_EQ("</tr>", std::string(acSmall, static_cast<size_t>(iLength)).substr(static_cast<size_t>(iLength) - 5));
  char acTiny[10];
  // Not even the start of the table fits into ten bytes, so nothing is reported as written.
  EXPECT_EQ(0, e.PrintVelocitiesTable(acTiny, sizeof acTiny));
}

// Only text closed by a line break becomes a line; a cut remainder at the end is dropped, which is
// why the small buffers are also compared as whole strings.
std::vector<std::string> Lines(const std::string& sText) {
  std::vector<std::string> v;
  size_t uStart = 0;
  for (size_t u; (u = sText.find("\r\n", uStart)) != std::string::npos; uStart = u + 2)
    v.push_back(sText.substr(uStart, u - uStart));
  return v;
}

std::string History(CAccMagLocationEstimator& e, int iSize) {
  // One byte more than the estimator is told of, and all of it zero.
  std::vector<char> buffer(static_cast<size_t>(iSize) + 1, '\0');
  const int iLength = e.GetPositionsHistory(buffer.data(), iSize);
  return std::string(buffer.data(), static_cast<size_t>(iLength));
}

TEST(LocationEstimatorPages, PositionsHistoryKeepsTheLastHundred) {
  CClockedEstimator e;
  Rest(e, 1);
  // One position every 30 cycles, the first at cycle 30.
  Ride(e, 30 * 31, 2000);
  const std::vector<std::string> vFirst31 = Lines(History(e, 4000));
  ASSERT_EQ(31u, vFirst31.size());
  // Makes 130 positions in all. The last hundred are numbers 31 to 130, so the newest line of the
  // first reading is now the oldest.
  Ride(e, 30 * 99, 2000);
  const std::vector<std::string> vAll = Lines(History(e, 4000));
  ASSERT_EQ(100u, vAll.size());
  EXPECT_EQ(vFirst31.back(), vAll.front());  // the 31st is the oldest held
  const std::string sSmall = History(e, 100);
  const std::vector<std::string> vSmall = Lines(sSmall);
  // 100 / 20 gives five lines, and they are the newest five, still in order from old to new. By
  // the same division 39 bytes give one line and 19 give none.
  ASSERT_EQ(5u, vSmall.size());
  EXPECT_EQ(std::vector<std::string>(vAll.end() - 5, vAll.end()), vSmall);
  EXPECT_LT(sSmall.size(), 100u);
  // One line per 20 bytes of the buffer.
  EXPECT_EQ(vAll.back() + "\r\n", History(e, 39));
  EXPECT_EQ("", History(e, 19));
}

TEST(LocationEstimatorPages, StoppedStreamRestartsAtCounterZero) {
  sensortest::CDiagnosisRig rig;
  CClockedEstimator e;
  e.SetProtocolManagement(rig.m_hub.Get());
  // Stream i is put on channel 5 + i, so 6 below names the channel of the second stream and the
  // other two stay silent.
  for (int i = 0; i < 3; ++i) e.SetDiagnosticStreamChannel(i, 5 + i);
  EXPECT_TRUE(e.StartStreaming(6));
  for (int i = 0; i < 3; ++i) {
    Rest(e, 1);
    (void)rig.Scheduler()->Poll();
  }
  EXPECT_EQ(3, e.GetStreamCounter(CAccMagLocationEstimator::DST_COMPASS_PSI));
  EXPECT_EQ(0, e.GetStreamCounter(CAccMagLocationEstimator::DST_CORRECTED_FIELD));
  EXPECT_TRUE(e.StopStreaming(6));
  Rest(e, 1);
  // The sample taken while the stream is stopped is not counted, and the old count of 3 is gone.
  EXPECT_EQ(0, e.GetStreamCounter(CAccMagLocationEstimator::DST_COMPASS_PSI));
  EXPECT_TRUE(e.StartStreaming(6));
  Rest(e, 1);
  (void)rig.Scheduler()->Poll();
  // Counts from 0 again instead of going on from 3, so the first packet after the restart leaves
  // the counter at 1.
  EXPECT_EQ(1, e.GetStreamCounter(CAccMagLocationEstimator::DST_COMPASS_PSI));
  EXPECT_EQ(30, e.GetStreamRangeValue(0));
}

}  // namespace
