// GPS on the scripted board: NMEA buffers through ProcessNMEABuffer give
// the reports, statuses and log lines of their sentences (positions checked
// against pynmea2's reading of the same log), a recorded track crosses the
// geofences and the distance trigger, the geofences command replaces the
// fences, and the GPS status flags report each change once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/device/test_board.h"

namespace {

using vrxtest::CTestBoard;
using vrxtest::CTestBoardHub;

using B = CCaptureDeviceBehaviorBase;

// ---- NMEA text --------------------------------------------------------------------------------

// "$body*hh" with the XOR of the body's characters.
std::string Sentence(const std::string& sBody) {
  // Only the body enters the sum, not the "$" or the "*". The cast keeps a char with its top bit
  // set from being sign-extended, which would give more than the two hex digits that szSum has
  // room for besides its terminator.
  unsigned int uSum = 0;
  for (char c : sBody) uSum ^= static_cast<unsigned char>(c);
  char szSum[4];
  std::snprintf(szSum, sizeof(szSum), "%02X", uSum);
  return "$" + sBody + "*" + szSum;
}

// Degrees as NMEA writes them: degrees and decimal minutes, and the side.
std::string Coordinate(double dDegrees, int iDegreeDigits, char cPositive, char cNegative) {
  // The sign travels in the side letter alone, so the digits come from the absolute value.
  const double dAbs = std::fabs(dDegrees);
  const int iDegrees = static_cast<int>(dAbs);
  char sz[40];
  // Width 9 with 6 decimals pads the minutes to two whole digits. -43.5 with two degree digits
  // gives "4330.000000,S". Six decimals of a minute are under 2e-8 degrees, well inside the 1e-6
  // tolerance of the tests.
  std::snprintf(sz, sizeof(sz), "%0*d%09.6f,%c", iDegreeDigits, iDegrees, (dAbs - iDegrees) * 60.0,
                dDegrees < 0 ? cNegative : cPositive);
  return sz;
}
std::string Position(double dLatitude, double dLongitude) {
  // Latitude takes two degree digits and longitude three: (10.5, 20.5) becomes
  // "1030.000000,N,02030.000000,E".
  return Coordinate(dLatitude, 2, 'N', 'S') + "," + Coordinate(dLongitude, 3, 'E', 'W');
}

// sTime is hhmmss without a fraction. The fixed 08 satellites and 0.9 dilution are not what the
// tests expect back: without GSV the count is 0, and without GSA the dilution told to the observer
// is 100.0.
std::string Gga(const std::string& sTime, double dLatitude, double dLongitude, int iQuality = 1,
                const std::string& sAltitude = "545.4") {
  return Sentence("GPGGA," + sTime + ".00," + Position(dLatitude, dLongitude) + "," +
                  std::to_string(iQuality) + ",08,0.9," + sAltitude + ",M,46.9,M,,");
}
// sMode has one character per satellite system; the tests use two, so "NA" means a fix from the
// second system only.
std::string Gns(const std::string& sTime, double dLatitude, double dLongitude,
                const std::string& sMode) {
  return Sentence("GNGNS," + sTime + ".00," + Position(dLatitude, dLongitude) + "," + sMode +
                  ",13,0.9,25.63,11.24,,");
}
// The position here is fixed and differs from the ones the tests put in GGA and GNS, so a location
// taken from RMC would fail their coordinate checks. sDate is ddmmyy: "181226" is 18 December
// 2026.
std::string Rmc(const std::string& sTime, const std::string& sDate, char cStatus = 'A') {
  return Sentence("GPRMC," + sTime + ".00," + cStatus + ",4807.038,N,01131.000,E,0.5,54.7," +
                  sDate + ",,");
}
// sInView is the satellites-in-view field and is written as given, so callers pass two digits such
// as "09". The sentence calls itself 1 of 3, but the tests never send the other two.
std::string Gsv(const char* szTalker, const std::string& sInView) {
  return Sentence(std::string(szTalker) + "GSV,3,1," + sInView + ",01,40,083,46");
}
std::string Gsa(const std::string& sPdop) {
  return Sentence("GPGSA,A,3,04,05,,09,12,,,24,,,,," + sPdop + ",1.3,2.1");
}
// The line with one character changed after its checksum was computed.
std::string Corrupted(std::string sLine) {
  // Index 10 is the fourth digit of the time in GGA, GNS and RMC lines alike, since "$GPGGA,"
  // takes seven characters: 101014 becomes 101114. The replacement always differs from what was
  // there, so the old checksum can no longer match. The line must have at least 11 characters.
  sLine[10] = sLine[10] == '1' ? '2' : '1';
  return sLine;
}

// Records what the location calculator is told.
class CRecordingGPSObserver : public IGPSObserver {
 public:
  void HandleGPSStatusChange(const char*) override { Note("status"); }
  void HandleGPSLocation(double, double, double, double dDilution) override {
    // Only the dilution is kept, to one decimal, so that an expected call can be written as plain
    // text such as "location 2.5". The position is checked through the monitor's locations
    // instead.
    char sz[48];
    std::snprintf(sz, sizeof(sz), "location %.1f", dDilution);
    Note(sz);
  }
  void HandleSatellitesCount(int iCount) override { Note("satellites " + std::to_string(iCount)); }
  void HandleEmptyReads(int) override { Note("empty"); }
  void HandleMissingGPSInformation() override { Note("missing"); }
  // Returns a copy made under the lock, so a test can compare it while further calls are being
  // noted.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vCalls;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.clear();
  }

 private:
  void Note(const std::string& s) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vCalls.push_back(s);
  }
  std::mutex m_mtx;
  std::vector<std::string> m_vCalls;
};

// The -1 values match no row of the test tables, so a result or count that was never filled in
// fails its comparison.
struct SProcessed {
  int iResult = -1;
  EGPSLocationStatus eStatus = GLS_UNKNOWN;
  int iSatellites = -1;
};

// The unit with two output ports, the observer set and one GPS reader.
class BehaviourGPS : public ::testing::Test {
 protected:
  BehaviourGPS() {
    // The ports are sized before PrepareDevice so that the board is prepared with both of them.
    // What preparation itself reports and calls is cleared afterwards, so that each test counts
    // only its own events and calls.
    Board().Records().m_Config.m_vOutPorts.resize(2);
    EXPECT_EQ(Board().PrepareDevice(), 0);
    Board().SetGPSObserver(&m_observer);
    m_rig.Monitor().Forget();
    Board().ClearCalls();
  }
  // m_observer is declared after m_rig and is therefore destroyed before it. Taking the pointer
  // back here, while both still exist, keeps the board from holding a pointer to a dead observer.
  ~BehaviourGPS() override { Board().SetGPSObserver(nullptr); }

  CTestBoard& Board() { return m_rig.Board(); }
  vrxtest::CRecordingXMLLogger& Log() { return m_rig.Hub().Logger(); }
  std::vector<SLocationPacket> Locations() { return m_rig.Monitor().Locations(); }
  std::vector<SCaptureDeviceEvent> Events() { return m_rig.Monitor().FullEvents(); }

  // The lines as one buffer of the reader, CR LF after each.
  SProcessed Process(const std::vector<std::string>& vLines, SNMEAContext& context) {
    std::string sText;
    for (const std::string& s : vLines) sText += s + "\r\n";
    EXPECT_LE(sText.size(), static_cast<size_t>(SNMEAContext::BUFFER_SIZE));
    // The text goes to the start of the buffer without a terminating zero; m_iLength is what gives
    // its end.
    std::memcpy(context.m_pBuffer.get(), sText.data(), sText.size());
    context.m_iLength = static_cast<int>(sText.size());
    SProcessed processed;
    processed.iResult =
        Board().ProcessNMEABuffer(context, processed.eStatus, processed.iSatellites);
    // Processing must use up the whole buffer. The next call with the same context writes from the
    // start again and relies on nothing being left over.
    EXPECT_EQ(context.m_iLength, 0);
    return processed;
  }
  // Uses the fixture's own context, so what a reader remembers, such as GNS mode, carries over
  // between calls within a test. Tests that need an independent reader pass their own context.
  SProcessed Process(const std::vector<std::string>& vLines) { return Process(vLines, m_context); }

  CTestBoardHub m_rig;
  CRecordingGPSObserver m_observer;
  SNMEAContext m_context;
};

// ---- Sentences --------------------------------------------------------------------------------

TEST_F(BehaviourGPS, BuffersGiveTheirReportsAndStatuses) {
  SLocationPacket last;
  EXPECT_FALSE(Board().GetLastLocation(last));
  // Each row is one buffer with its complete outcome. iResult is 4 in the rows where no line gives
  // a position or a satellite count, and 0 in the others, including those that end in "no fix".
  struct SCase {
    const char* szName;
    std::vector<std::string> vLines;
    int iResult;
    EGPSLocationStatus eStatus;
    int iSatellites;
    std::vector<std::string> vObserver;
    int iFlags;  // of the location distributed; -1 for none
  };
  // Counts of different talkers add up: 09 for GP and 07 for GL give 16. Among the flags, 0x02 is
  // expected only where GSV came along, 0x01 is missing without an altitude, and 0x20 is missing
  // for quality 2. The decoy row is matched closely: 0.0001 degrees away from it is a valid fix
  // again.
  const SCase aCases[] = {
      {"fix quality 0", {Gga("101010", 10.5, 20.5, 0)}, 0, GLS_NO_FIX, 0, {"missing"}, -1},
      {"empty receiver GGA", {"$GPGGA,,,,,,0,,,,,,,,*66"}, 0, GLS_NO_FIX, 0, {"missing"}, -1},
      {"nothing to read", {Gsa("2.5"), "garbage line"}, 4, GLS_UNKNOWN, 0, {"missing"}, -1},
      {"GPS and GLONASS in view", {Gsv("GP", "09"), Gsv("GL", "07")}, 0, GLS_UNKNOWN, 16,
       {"satellites 16"}, -1},
      {"GGA fix", {Gsv("GP", "09"), Gga("101011", 10.5, 20.5)}, 0, GLS_VALID_FIX, 9,
       {"location 100.0"}, 0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x20},
      {"GGA fix quality 2 (differential)", {Gga("101012", 10.5, 20.5, 2)}, 0, GLS_VALID_FIX, 0,
       {"location 100.0"}, 0x01 | 0x04 | 0x08 | 0x10},
      {"GGA without altitude", {Gga("101013", 10.5, 20.5, 1, "")}, 0, GLS_VALID_FIX, 0,
       {"location 100.0"}, 0x04 | 0x08 | 0x10 | 0x20},
      {"decoy fix", {Gga("101014", 52.0, 6.0)}, 0, GLS_NO_FIX, 0, {"missing"}, -1},
      {"next to the decoy fix", {Gga("101015", 52.0001, 6.0)}, 0, GLS_VALID_FIX, 0,
       {"location 100.0"}, 0x01 | 0x04 | 0x08 | 0x10 | 0x20},
      {"wrong checksum", {Corrupted(Gga("101016", 10.5, 20.5))}, 4, GLS_UNKNOWN, 0, {"missing"},
       -1},
      {"wrong checksum on the newest",
       {Gga("101017", 11.5, 21.5), Corrupted(Gga("101018", 10.5, 20.5))},
       0, GLS_VALID_FIX, 0, {"location 100.0"}, 0x01 | 0x04 | 0x08 | 0x10 | 0x20},
      {"dilution read", {Gsa("2.5"), Gga("101019", 10.5, 20.5)}, 0, GLS_VALID_FIX, 0,
       {"location 2.5"}, 0x01 | 0x04 | 0x08 | 0x10 | 0x20},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    // A new context for each row keeps one row's sentences from influencing the next. The board is
    // shared, however, so locations pile up and are judged by their growth since uBefore.
    SNMEAContext context;
    m_observer.Clear();
    const size_t uBefore = Locations().size();
    const SProcessed processed = Process(c.vLines, context);
    EXPECT_EQ(processed.iResult, c.iResult);
    EXPECT_EQ(processed.eStatus, c.eStatus);
    EXPECT_EQ(processed.iSatellites, c.iSatellites);
    EXPECT_EQ(m_observer.Calls(), c.vObserver);
    const auto vLocations = Locations();
    if (c.iFlags < 0) {
      EXPECT_EQ(vLocations.size(), uBefore);
      // Without a new location, back() would read an earlier row's location, or an empty vector in
      // the first rows.
      continue;
    }
    ASSERT_EQ(vLocations.size(), uBefore + 1);
    // Only the low eight bits are compared; higher flags may be set without failing the row.
    EXPECT_EQ(vLocations.back().m_iFlags & 0xff, c.iFlags);
    EXPECT_EQ(vLocations.back().m_iDeviceID, 7);
  }
  // The decoy fix is logged with the sentence that gave it.
  const auto vInvalid = Log().Find("Invalid GPS Fix");
  // Find looks over the log of all rows, so one match also proves that no other row was taken for
  // the decoy. The logged text is the sentence without the CR LF that Process added.
  ASSERT_EQ(vInvalid.size(), 1u);
  EXPECT_EQ(vInvalid[0].Param("Text"), Gga("101014", 52.0, 6.0));
  // The newest line had the wrong checksum: the older one's position.
  ASSERT_TRUE(Board().GetLastLocation(last));
  EXPECT_NEAR(last.m_dLatitude, 10.5, 1e-6);
}

TEST_F(BehaviourGPS, GnsModeIndicatorsNameTheSatelliteSystemsAndGgaIsThenIgnored) {
  struct SCase {
    const char* szMode;
    EGPSLocationStatus eStatus;
    int iSystemFlags;  // -1: no location
  };
  // The first mode character stands for flag 0x20 and the second for 0x40, and "AA" gives both,
  // 0x60. With "NN" no system has a fix, so there is no location.
  const SCase aCases[] = {{"NA", GLS_VALID_FIX, 0x40},
                          {"AN", GLS_VALID_FIX, 0x20},
                          {"AA", GLS_VALID_FIX, 0x60},
                          {"NN", GLS_NO_FIX, -1}};
  // Starting at 10 keeps the time at six digits without padding: "1010" and "10" make 101010.
  int iSecond = 10;
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szMode);
    const size_t uBefore = Locations().size();
    // All cases go through the fixture's context, which leaves it in GNS mode for the check after
    // the loop. The southern latitude also tests the sign: "4330.000000,S" must come back as
    // -43.5.
    const SProcessed processed =
        Process({Gns("1010" + std::to_string(iSecond++), -43.5, 172.5, c.szMode)});
    EXPECT_EQ(processed.eStatus, c.eStatus);
    const auto vLocations = Locations();
    if (c.iSystemFlags < 0) {
      EXPECT_EQ(vLocations.size(), uBefore);
      continue;
    }
    ASSERT_EQ(vLocations.size(), uBefore + 1);
    EXPECT_EQ(vLocations.back().m_iFlags & 0x60, c.iSystemFlags);
    EXPECT_NEAR(vLocations.back().m_dLatitude, -43.5, 1e-6);
  }
  // The context is in GNS mode now: a GGA is not a position sentence.
  const size_t uBefore = Locations().size();
  // 4 is the same result as for a buffer in which nothing could be read.
  EXPECT_EQ(Process({Gga("101030", 10.5, 20.5)}).iResult, 4);
  EXPECT_EQ(Locations().size(), uBefore);
  // Another reader's context has not seen GNS.
  SNMEAContext other;
  EXPECT_EQ(Process({Gga("101031", 10.5, 20.5)}, other).eStatus, GLS_VALID_FIX);
}

TEST_F(BehaviourGPS, RepeatingRmcTimeGivesNoLocationAndIsLoggedOncePerRun) {
  const std::vector<std::string> vSame = {Rmc("101010", "181226"), Gga("101010", 10.5, 20.5)};
  EXPECT_EQ(Process(vSame).eStatus, GLS_VALID_FIX);
  ASSERT_EQ(Locations().size(), 1u);
  // The expected time is built from the two RMC fields, date 181226 and time 101010. A GGA carries
  // no date, so this value can only be reached through the RMC.
  mu::STimeComponents tc;
  tc.m_iYear = 2026;
  tc.m_iMonth = 12;
  tc.m_iDay = 18;
  tc.m_iHour = 10;
  tc.m_iMinute = 10;
  tc.m_iSecond = 10;
  EXPECT_EQ(Locations()[0].m_uGlobalTime, static_cast<unsigned int>(tc.GetStandardTimeValue()));
  EXPECT_TRUE(Locations()[0].m_iFlags & SLocationPacket::LPF_GLOBAL_TIME);
  // Both repeats are refused, but only the first of them is logged: the count below is 1, not 2.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Process(vSame).eStatus, GLS_NO_FIX);
  EXPECT_EQ(Locations().size(), 1u);
  EXPECT_EQ(Log().Find("GPS repeating global time").size(), 1u);
  // A new time ends the run; the next repeat is a new run.
  const std::vector<std::string> vNext = {Rmc("101011", "181226"), Gga("101011", 10.5, 20.5)};
  EXPECT_EQ(Process(vNext).eStatus, GLS_VALID_FIX);
  EXPECT_EQ(Process(vNext).eStatus, GLS_NO_FIX);
  EXPECT_EQ(Locations().size(), 2u);
  // Five buffers in all: two with new times gave the two locations, and three repeats in two runs
  // gave the two log lines.
  EXPECT_EQ(Log().Find("GPS repeating global time").size(), 2u);
}

TEST_F(BehaviourGPS, RmcWithoutFixGivesNoTime) {
  // A "V" receiver's free-running clock is not the time.
  Process({Rmc("235959", "311299", 'V'), Gga("101010", 10.5, 20.5)});
  ASSERT_EQ(Locations().size(), 1u);
  // No RMC time was seen: the GGA's time of day is used.
  EXPECT_EQ(Locations()[0].m_uGlobalTime, 10u * 3600 + 10 * 60 + 10);
  Process({Rmc("101011", "181226", 'A'), Gga("101011", 10.5, 20.5)});
  ASSERT_EQ(Locations().size(), 2u);
  // A day has 86400 seconds, so a larger value cannot be a bare time of day and must include the
  // date of the "A" sentence.
  EXPECT_GT(Locations()[1].m_uGlobalTime, 86400u);
}

TEST_F(BehaviourGPS, AnOlderSentenceGivesOnlyTheAltitudeTheNewestLacked) {
  Process({Gga("101010", 11.5, 21.5, 1, "99.5"), Gga("101011", 10.5, 20.5, 1, "")});
  // Two position sentences in one buffer still give a single location. The later one decides the
  // position, and its empty altitude field is filled from the earlier one.
  ASSERT_EQ(Locations().size(), 1u);
  EXPECT_NEAR(Locations()[0].m_dLatitude, 10.5, 1e-6);
  EXPECT_NEAR(Locations()[0].m_dLongitude, 20.5, 1e-6);
  EXPECT_DOUBLE_EQ(Locations()[0].m_dHeight, 99.5);
}

TEST_F(BehaviourGPS, LocationEstimationDropsImpreciseFixes) {
  struct SCase {
    bool bEstimation;
    const char* szPdop;
    bool bLocation;
  };
  // The limit itself is refused: with estimation on, 5.0 is dropped and 4.9 passes. With
  // estimation off, 5.0 passes as well, so only the first row leaves a log line.
  const SCase aCases[] = {{true, "5.0", false}, {true, "4.9", true}, {false, "5.0", true}};
  int iSecond = 10;
  for (const SCase& c : aCases) {
    SCOPED_TRACE(std::string(c.szPdop) + (c.bEstimation ? " estimating" : ""));
    Board().SetLocationEstimationActive(c.bEstimation);
    m_observer.Clear();
    const size_t uBefore = Locations().size();
    Process({Gsa(c.szPdop), Gga("1010" + std::to_string(iSecond++), 10.5, 20.5)});
    EXPECT_EQ(Locations().size(), uBefore + (c.bLocation ? 1 : 0));
  }
  EXPECT_EQ(Log().Find("High or missing dilution.").size(), 1u);
  Board().SetLocationEstimationActive(false);
}

// ---- The same log read by pynmea2 -------------------------------------------------------------

std::vector<std::string> ReadWithPynmea2(const std::vector<std::string>& vLines) {
  // The script gets one argument for each sentence and is expected to print one line for each. If
  // the pipe cannot be opened the result is empty, which the caller's size check turns into a
  // failure.
  std::string sCommand = std::string("/usr/bin/python3 '") + VRX_SOURCE_DIR +
                         "/tests/device/behaviour/nmea_positions.py'";
  // The single quotes keep the shell from expanding "$GPGGA" and "*". A sentence must therefore
  // not contain a single quote itself; those built here have none.
  for (const std::string& s : vLines) sCommand += " '" + s + "'";
  std::vector<std::string> vOut;
  FILE* pPipe = popen(sCommand.c_str(), "r");
  if (!pPipe) return vOut;
  char szLine[256];
  // An output line has to fit in 255 characters, newline included; a longer one would be split
  // into two entries and shift the indices the caller relies on.
  while (std::fgets(szLine, sizeof(szLine), pPipe)) {
    std::string s(szLine);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    vOut.push_back(s);
  }
  // A nonzero exit of the script fails the test even when it printed enough lines.
  EXPECT_EQ(pclose(pPipe), 0);
  return vOut;
}

TEST_F(BehaviourGPS, ReplayedLogGivesThePositionsPynmea2Reads) {
  // One buffer per second of a drive, GGA first, then GNS; some lines are
  // damaged on the way.
  std::vector<std::vector<std::string>> vBuffers;
  // Buffers 0 to 7 carry GGA and 8 to 11 carry GNS. This order matters, because a context that has
  // seen GNS no longer takes positions from GGA.
  for (int i = 0; i < 12; ++i) {
    const std::string sTime = "1200" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    const double dLatitude = 48.1173 + i * 0.00123457;
    // Longitude changes side on every odd buffer and the GNS latitudes are negated, so all four
    // side letters occur.
    const double dLongitude = (i % 2 ? -1 : 1) * (11.5166667 + i * 0.00234567);
    std::string sPosition = i < 8 ? Gga(sTime, dLatitude, dLongitude)
                                  : Gns(sTime, -dLatitude, dLongitude, i == 10 ? "NA" : "AN");
    std::string sRmc = Rmc(sTime, "181226");
    // One damaged position of each kind, which leaves 12 - 2 = 10 to be reported. The damaged RMC
    // in buffer 5 costs no position, as that buffer's GGA is intact.
    if (i == 3 || i == 9) sPosition = Corrupted(sPosition);
    if (i == 5) sRmc = Corrupted(sRmc);
    // The position sentence must stay last: the list handed to pynmea2 is made from back() of each
    // buffer.
    vBuffers.push_back({Gsv("GP", "08"), Gsv("GL", "05"), Gsa("1.8"), sRmc, sPosition});
  }
  std::vector<std::string> vPositionLines;
  for (const auto& vBuffer : vBuffers) vPositionLines.push_back(vBuffer.back());
  const std::vector<std::string> vPynmea2 = ReadWithPynmea2(vPositionLines);
  ASSERT_EQ(vPynmea2.size(), vPositionLines.size());

  std::vector<std::pair<double, double>> vExpected;
  for (const std::string& s : vPynmea2) {
    // Damaged sentences are skipped so that the expected positions line up, index by index, with
    // the locations reported.
    if (s.compare(0, 4, "pos ") != 0) continue;
    std::istringstream in(s.substr(4));
    double dLatitude = 0;
    double dLongitude = 0;
    in >> dLatitude >> dLongitude;
    vExpected.emplace_back(dLatitude, dLongitude);
  }
  EXPECT_EQ(vPynmea2[3], "bad");
  EXPECT_EQ(vPynmea2[9], "bad");
  ASSERT_EQ(vExpected.size(), 10u);

  for (const auto& vBuffer : vBuffers) Process(vBuffer);
  const auto vLocations = Locations();
  // The sizes must agree before the loop below indexes both lists with the same u.
  ASSERT_EQ(vLocations.size(), vExpected.size());
  for (size_t u = 0; u < vExpected.size(); ++u) {
    SCOPED_TRACE(u);
    EXPECT_NEAR(vLocations[u].m_dLatitude, vExpected[u].first, 1e-6);
    EXPECT_NEAR(vLocations[u].m_dLongitude, vExpected[u].second, 1e-6);
    // 8 GPS and 5 GLONASS satellites from the two GSV sentences of each buffer.
    EXPECT_EQ(vLocations[u].m_iSatellitesCount, 13);
  }
}

// ---- Geofences and the distance trigger -------------------------------------------------------

// A square of about 1.1 km around (10.005, 20.005).
SGeoFence Square(const wchar_t* wszName, double dLatitude, double dLongitude) {
  SGeoFence fence;
  fence.m_wsName = wszName;
  // The offsets run around the square, so each pair of neighbours is an edge; another order could
  // make the edges cross. The given point is the south-west corner, and the first corner is not
  // repeated at the end.
  const double aCorners[4][2] = {{0, 0}, {0, 0.01}, {0.01, 0.01}, {0.01, 0}};
  for (const auto& corner : aCorners) {
    SGeoFence::SVertex vertex;
    vertex.m_dLatitude = dLatitude + corner[0];
    vertex.m_dLongitude = dLongitude + corner[1];
    fence.m_Boundary.m_vVertices.push_back(vertex);
  }
  return fence;
}

std::string FencesXML(SGeoFences fences) {
  CEasyXML document;
  CEasyXMLNode xnFences = document.AddRoot(L"vrx:Fences", mu::g_wszSystemNamespaceURI);
  std::string sText;
  // The node has to be filled from the fences before the document is turned into text.
  EXPECT_TRUE(fences.SyncXML(xnFences, true));
  EXPECT_TRUE(document.GetXML(sText));
  return sText;
}

int SendFences(CTestBoard& board, const std::string& sText) {
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_SET_GEO_FENCES;
  // The command holds only a pointer and a size, so the copy must live until HandleCommand has
  // returned. An empty text is sent as a null pointer with size 0.
  std::string sCopy = sText;
  command.m_pExtraData = sCopy.empty() ? nullptr : &sCopy[0];
  command.m_iExtraDataSize = static_cast<int>(sCopy.size());
  return board.HandleCommand(nullptr, command);
}

std::vector<std::string> ZoneAndPortEvents(const std::vector<SCaptureDeviceEvent>& vEvents) {
  // Keeps the order of the events and drops every other type, so a test can compare one plain
  // list. The number is the fence's index for zones, index=value for ports and the value alone for
  // the distance trigger.
  std::vector<std::string> v;
  for (const auto& e : vEvents) {
    if (e.m_eType == SCaptureDeviceEvent::EVT_ZONE_ENTRY)
      v.push_back("entry " + std::to_string(e.m_iIndex));
    else if (e.m_eType == SCaptureDeviceEvent::EVT_ZONE_EXIT)
      v.push_back("exit " + std::to_string(e.m_iIndex));
    else if (e.m_eType == SCaptureDeviceEvent::EVT_OUTPUT_PORT_VALUE_SET)
      v.push_back("port " + std::to_string(e.m_iIndex) + "=" + std::to_string(e.m_iValue));
    else if (e.m_eType == SCaptureDeviceEvent::EVT_DISTANCE_TRIGGER_ACTIVE)
      v.push_back("distance " + std::to_string(e.m_iValue));
  }
  return v;
}

TEST_F(BehaviourGPS, ATrackCrossesTheFencesOncePerCrossingWithTheirActions) {
  SGeoFences fences;
  fences.m_vFences.push_back(Square(L"", 10.0, 20.0));
  fences.m_vFences.back().m_EntryActions.m_iOutputPortIndex = 1;
  fences.m_vFences.back().m_EntryActions.m_iOutputPortValue = 1;
  fences.m_vFences.back().m_EntryActions.m_bSendSMS = true;
  fences.m_vFences.back().m_ExitActions.m_iOutputPortIndex = 1;
  fences.m_vFences.back().m_ExitActions.m_iOutputPortValue = 0;
  // A second fence overlapping the first's east half, SMS only.
  fences.m_vFences.push_back(Square(L"Depot", 10.0, 20.005));
  fences.m_vFences.back().m_EntryActions.m_bSendSMS = true;
  // Two vertices are no polygon: never crossed.
  fences.m_vFences.push_back(Square(L"Line", 10.0, 20.0));
  // It lies on the first fence's square, so if it were treated as an area the track would add
  // "entry 2" to the events.
  fences.m_vFences.back().m_Boundary.m_vVertices.resize(2);
  ASSERT_EQ(SendFences(Board(), FencesXML(fences)), 1);
  m_rig.Monitor().Forget();
  Board().ClearCalls();

  // Fence 0 spans longitudes 20.0 to 20.01 and fence 1 spans 20.005 to 20.015. Point 2 enters
  // fence 0 and point 3 changes nothing; point 4, at 20.007, enters fence 1 as well. Point 5
  // leaves both, point 6 stays outside, and point 7, at 20.003, enters fence 0 alone.
  const double aTrack[][2] = {{9.99, 19.99},    {10.002, 20.002}, {10.003, 20.003},
                              {10.004, 20.007}, {10.02, 20.02},   {10.021, 20.021},
                              {10.006, 20.003}};
  int iSecond = 10;
  for (const auto& point : aTrack)
    Process({Gga("1010" + std::to_string(iSecond++), point[0], point[1])});
  EXPECT_EQ(ZoneAndPortEvents(Events()),
            (std::vector<std::string>{"entry 0", "port 1=1", "entry 1", "exit 0", "port 1=0",
                                      "exit 1", "entry 0", "port 1=1"}));
  // Fence 1 has no port action, so only the three crossings of fence 0 reach the port.
  EXPECT_EQ(Board().CallsOf("SetPortValue"),
            (std::vector<std::string>{"SetPortValue(1,1)", "SetPortValue(1,0)",
                                      "SetPortValue(1,1)"}));
  // The fences' states are kept in the record.
  const SGeoFences now = Board().CopyDeviceGeoFences();
  EXPECT_TRUE(now.m_vFences[0].m_bInside);
  EXPECT_FALSE(now.m_vFences[1].m_bInside);
  EXPECT_FALSE(now.m_vFences[2].m_bInside);

  // A refused port keeps its value and reports nothing; the zone event
  // still goes out.
  m_rig.Monitor().Forget();
  Board().Refuse("SetPortValue");
  Process({Gga("101030", 9.99, 19.99)});
  EXPECT_EQ(ZoneAndPortEvents(Events()), (std::vector<std::string>{"exit 0"}));
  // Still the 1 set by the last entry, although the exit asked for 0.
  EXPECT_EQ(Board().CopyDeviceStatus().m_vOutputPorts[1].m_iValue, 1);
}

TEST_F(BehaviourGPS, DistanceTriggerReportsEachCrossingOfItsCircle) {
  Board().ChangeRecords([](SBehaviourRecords& records) {
    auto& centre = records.m_Rules.m_LocationRules.m_CentralLocation;
    centre.m_bEnable = true;
    centre.m_dLatitude = 10.0;
    centre.m_dLongitude = 20.0;
    centre.m_iDistance = 1000;
  });
  // 1 km is about 0.009 degrees of latitude.
  const double aLatitudes[] = {10.004, 10.0135, 10.0145, 10.002, 10.001, 10.02};
  int iSecond = 10;
  for (double dLatitude : aLatitudes)
    Process({Gga("1010" + std::to_string(iSecond++), dLatitude, 20.0)});
  // One degree of latitude is about 111 km. 10.004 is some 445 m away and inside, which reports
  // nothing. 10.0135 is about 1500 m and gives 1, 10.0145 stays outside, 10.002 gives 0, 10.001
  // stays inside, and 10.02 gives 1 again.
  EXPECT_EQ(ZoneAndPortEvents(Events()),
            (std::vector<std::string>{"distance 1", "distance 0", "distance 1"}));
}

TEST_F(BehaviourGPS, DistanceTriggerCommandCentresOnTheLastFix) {
  SCaptureDeviceCommand command;
  command.m_eType = SCaptureDeviceCommand::CMD_SET_DISTANCE_TRIGGER;
  command.m_bEnable = true;
  command.m_iDistance = 1000;
  // No fix yet: nothing to centre on.
  EXPECT_EQ(Board().HandleCommand(nullptr, command), 0);
  Process({Gga("101010", 10.0, 20.0)});
  // The same command now succeeds. It carries no coordinates, so the centre checked below can only
  // be the fix just processed.
  EXPECT_EQ(Board().HandleCommand(nullptr, command), 1);
  const auto centre = Board().CopyDeviceRules().m_LocationRules.m_CentralLocation;
  EXPECT_TRUE(centre.m_bEnable);
  EXPECT_NEAR(centre.m_dLatitude, 10.0, 1e-6);
  EXPECT_NEAR(centre.m_dLongitude, 20.0, 1e-6);
  // The next fix 1.5 km north is outside.
  Process({Gga("101011", 10.0135, 20.0)});
  EXPECT_EQ(ZoneAndPortEvents(Events()), (std::vector<std::string>{"distance 1"}));
}

// With text warnings on and no throttle, each crossing that asks for a
// text puts its warning in the modems' queue, and a fence without the
// action puts nothing there.
TEST_F(BehaviourGPS, CrossingsQueueTheirTextWarnings) {
  Board().ChangeRecords([](SBehaviourRecords& records) {
    records.m_Status.m_bPhoneTextEnabled = true;
    records.m_Status.m_vPhoneTargets = {{L"Desk", L"+111", false}};
    records.m_Status.m_wsPhoneText = L"Unit";
    records.m_Rules.m_SMSRules.m_iMinimalTime = 0;
    auto& centre = records.m_Rules.m_LocationRules.m_CentralLocation;
    centre.m_bEnable = true;
    centre.m_dLatitude = 10.0;
    centre.m_dLongitude = 20.0;
    centre.m_iDistance = 1000;
    records.m_Rules.m_SMSRules.m_bSendOnLocationEvent = true;
  });
  SGeoFences fences;
  fences.m_vFences.push_back(Square(L"Depot", 10.0, 20.0));
  fences.m_vFences.back().m_EntryActions.m_bSendSMS = true;
  fences.m_vFences.push_back(Square(L"", 10.0, 20.0));  // no text on crossing
  ASSERT_EQ(SendFences(Board(), FencesXML(fences)), 1);

  Process({Gga("101010", 10.002, 20.002)});  // inside the fence and the circle
  Process({Gga("101011", 10.0135, 20.0)});   // outside both, 1.5 km north
  std::vector<std::wstring> vTexts;
  std::wstring wsNumber, wsText;
  EPhoneNumberType eType = PNT_LOCAL;
  // Empties the queue in the order it gives out the texts, until it reports that none is left.
  while (Board().GetNextSMSMessageToSend(wsNumber, eType, wsText)) {
    EXPECT_EQ(wsNumber, L"+111");
    vTexts.push_back(wsText);
  }
  // Only two of the crossings ask for a text: entering Depot and leaving the circle. Depot's exit
  // and both crossings of the unnamed fence must add nothing.
  ASSERT_EQ(vTexts.size(), 2u);
  EXPECT_EQ(vTexts[0], L"Desk,\nUnit\nEntering Depot\n");
  // rfind with position 0 tests for a prefix. 0.0135 degrees is about 1501 m, and comparing only
  // "15" leaves room for the last digits of the distance formula.
  EXPECT_EQ(vTexts[1].rfind(L"Desk,\nUnit\nLocation is 15", 0), 0u);
}

TEST(BehaviourGPSTexts, WarningsNameTheFenceOrItsNumber) {
  // The index counts from 0 but the text counts from 1. A name takes the place of the number
  // whatever the index is, and distances are rounded to one decimal: 1523.46 reads 1523.5.
  EXPECT_EQ(B::MakeFenceWarningText(L"", 0, true), L"Entering zone 1");
  EXPECT_EQ(B::MakeFenceWarningText(L"Depot", 4, false), L"Exiting Depot");
  EXPECT_EQ(B::MakeDistanceWarningText(1523.46), L"Location is 1523.5 meters away!");
}

TEST_F(BehaviourGPS, GeofencesCommandReplacesDistributesAndSavesTheFences) {
  SGeoFences fences;
  fences.m_vFences.push_back(Square(L"Yard", 10.0, 20.0));
  fences.m_vFences.push_back(Square(L"Gate", 11.0, 21.0));
  // Forgets earlier saves, so that the single save counted below belongs to the command.
  m_rig.Saveable().Clear();
  ASSERT_EQ(SendFences(Board(), FencesXML(fences)), 1);
  EXPECT_EQ(m_rig.Saveable().Saves(), 1);
  const auto vDistributed = m_rig.Monitor().Fences();
  // The whole set goes out once, under the device's number, with the fences in the order they were
  // sent.
  ASSERT_EQ(vDistributed.size(), 1u);
  EXPECT_EQ(vDistributed[0].first, 7);
  ASSERT_EQ(vDistributed[0].second.m_vFences.size(), 2u);
  EXPECT_EQ(vDistributed[0].second.m_vFences[1].m_wsName, L"Gate");
  // The calculator has the new fences.
  Process({Gga("101010", 11.005, 21.005)});
  // The point lies in Gate, the second fence, so the index is 1. Yard reports nothing.
  EXPECT_EQ(ZoneAndPortEvents(Events()), (std::vector<std::string>{"entry 1"}));

  // A text that does not load leaves no fences.
  for (const std::string& sText : {std::string("<vrx:Fences"), std::string()}) {
    // The result is 1 just as for a text that loads, so it does not tell whether the fences were
    // read; the emptied list does.
    ASSERT_EQ(SendFences(Board(), sText), 1);
    EXPECT_TRUE(Board().CopyDeviceGeoFences().m_vFences.empty());
  }
}

TEST_F(BehaviourGPS, GpsFlagsReportEachChangeOnce) {
  // The first true reports a change, so the flag starts out as false. The second true repeats the
  // value and must stay silent.
  for (bool b : {true, true, false}) Board().SetGPSActiveFlag(b);
  for (bool b : {true, true}) Board().SetGPSGlobalTimeSupport(b);
  std::vector<std::string> v;
  for (const auto& e : Events()) {
    if (e.m_eType == SCaptureDeviceEvent::EVT_ACTIVE_LOCATION_EXISTENCE ||
        e.m_eType == SCaptureDeviceEvent::EVT_GLOBAL_TIME_SUPPORT)
      v.push_back(std::to_string(static_cast<int>(e.m_eType)) + ":" + std::to_string(e.m_iValue));
  }
  // The parts before the colons are the numeric values of the two event types, so renumbering that
  // enum breaks this line. Five calls give three reports.
  EXPECT_EQ(v, (std::vector<std::string>{"1:1", "1:0", "33:1"}));
  EXPECT_FALSE(Board().CopyDeviceStatus().m_bGPSActive);
  bool bSupported = false;
  Board().ReadRecords(
      [&](const SBehaviourRecords& r) { bSupported = r.m_Extension.IsGPSGlobalTimeSupported(); });
  EXPECT_TRUE(bSupported);
}

}  // namespace
