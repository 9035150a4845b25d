// The unit's clock set from a global time (network time or GPS) by the time
// rules of the local capture devices, with the calendar clock set by the
// test in a fixed zone two hours east of UTC and the clock and RTC settings
// taken by the recorder of the machine's actions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/core/logging_test_support.h"
#include "support/messaging/hub_test_support.h"
#include "support/temp_root.h"

namespace {

using namespace vrxtest;

// 2026-12-18 08:00:00 UTC, 10:00:00 in the test's zone.
constexpr long long kUtc0800 = 1797580800LL;

// Picks the "clock " and "rtc " entries out of the machine's recorded actions and keeps their
// order, so the expected lists below also require the system clock to be set before the RTC.
std::vector<std::string> ClockActions() {
  std::vector<std::string> v;
  for (const std::string& s : Recorder().Actions())
    if (s.rfind("clock ", 0) == 0 || s.rfind("rtc ", 0) == 0) v.push_back(s);
  return v;
}

// The part of a device's time synchronization rules that these tests vary; AddDevice copies it
// field by field into the device before the device is registered.
struct SRules {
  const wchar_t* wszZone;
  int iMinutes;
  bool bDST;
  bool bNTP;       // "vrx:NTP" of "vrx:Synchronization"
  bool bLocation;  // "vrx:Enable" of "vrx:Location"
};

// The recorder is reached through a global function, so it is cleared before and after each test;
// otherwise actions of one test would show up in the next.
class GlobalTimeTuning : public ::testing::Test {
 protected:
  void SetUp() override { Recorder().Clear(); }
  void TearDown() override { Recorder().Clear(); }

  CTestCaptureDevice* AddDevice(const SRules& rules) {
    // The identifier is one more than the number of devices made so far in the test.
    // UnregisterCaptureDevices does not empty m_vDevices, so a device added after it still gets a
    // new number.
    CTestCaptureDevice* p = new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(
        static_cast<int>(m_vDevices.size()) + 1, L"unit");
    m_vDevices.emplace_back(p);
    CCaptureDeviceRules::STimeSync& sync = p->m_Rules.GetTimeSync();
    sync.m_wsZoneName = rules.wszZone;
    sync.m_iZoneOffsetMinutes = rules.iMinutes;
    sync.m_bDaylightSaving = rules.bDST;
    sync.m_bSynchronize = rules.bNTP;
    sync.m_bSynchronizeFromLocation = rules.bLocation;
    // Registration order matters: tuning asks the devices in the order in which they were added
    // here.
    m_hub->GetCaptureDeviceHandlers().AddCaptureDeviceHandler(p);
    return p;
  }
  void Tune(long long llGlobal, EGlobalTimeSourceType eSource) {
    m_hub->GetCaptureDeviceHandlers().TuneByGlobalTime(m_hub.Get(), &m_hub.Logger(), llGlobal,
                                                       eSource);
  }
  // The tuning's log line: its text and parameters ("" when none).
  std::string Logged() {
    // Returns the first tuning message with its parameters in logged order. A wrong severity
    // becomes part of the text, so one string comparison covers message, parameters and severity.
    for (const SLoggedMessage& m : m_hub.Logger().Messages()) {
      if (m.sText != "Found time difference" && m.sText != "Setting insane time") continue;
      std::string s = m.sText + ":";
      for (const auto& p : m.vParameters) s += " " + p.first + "=" + p.second;
      return s + (m.iSeverity == IBaseLogger::Warning ? "" : " (not a warning)");
    }
    return "";
  }

  // POSIX zone strings count hours west of UTC, so "-2" means two hours east. The zone and the
  // wall clock are declared before the hub and are therefore in force when it is built; the device
  // pointers come last and are released before the hub goes.
  CSetTimeZone m_zone{"XST-2"};
  CSetWallClock m_wall{static_cast<unsigned long long>(kUtc0800)};
  CHubTestClock m_clock;
  CTestHubInstance m_hub{&m_clock};
  std::vector<CStickyPtr<CTestCaptureDevice>> m_vDevices;
};

// These two rules take opposite sources: the first listens to NTP alone, the second to the
// location's time alone, with daylight saving adding an hour to its 120 minutes.
const SRules kNtpZone120 = {L"Jerusalem", 120, false, true, false};
const SRules kGpsZone120DST = {L"Jerusalem", 120, true, false, true};

// The limit is the same in both directions: 3 seconds off sets the clock, 2 seconds off does not,
// and the logged difference has no sign. The rules' zone equals the unit's, so the clock receives
// the global time unchanged.
TEST_F(GlobalTimeTuning, TheClockIsSetFromThreeSecondsOffAndLeftAloneBelow) {
  struct SCase {
    long long llGlobal;
    std::vector<std::string> vActions;
    std::string sLogged;
  };
  const std::vector<SCase> vCases = {
      {kUtc0800 + 3,
       {"clock 1797580803.000000000", "rtc 2026-12-18 10:00:03"},
       "Found time difference: Source=NTP New-Time=2026/12/18 10:00:03 "
       "Old-Time=2026/12/18 10:00:00 Difference=3 seconds"},
      {kUtc0800 - 3,
       {"clock 1797580797.000000000", "rtc 2026-12-18 09:59:57"},
       "Found time difference: Source=NTP New-Time=2026/12/18 09:59:57 "
       "Old-Time=2026/12/18 10:00:00 Difference=3 seconds"},
      {kUtc0800 + 2, {}, ""},
      {kUtc0800 - 2, {}, ""},
      {kUtc0800, {}, ""},
      // A sane clock does not go back to a global time the unit would call unset.
      {946677601LL, {}, ""},
  };
  AddDevice(kNtpZone120);
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.llGlobal - kUtc0800);
    // The settings are recorded without moving the test's wall clock, which is why Old-Time stays
    // 10:00:00 in the second case. Clearing both records leaves each case with its own actions and
    // messages.
    Recorder().Clear();
    m_hub.Logger().Clear();
    Tune(c.llGlobal, GTST_NTP);
    EXPECT_EQ(ClockActions(), c.vActions);
    EXPECT_EQ(Logged(), c.sLogged);
    EXPECT_EQ(m_hub.Logger().Count("Time Set"), c.vActions.empty() ? 0 : 1);
  }
}

// In both cases the global time is a single second ahead, which would be too little to touch a
// sane clock. The clock is set all the same, and the log names no old time or difference.
TEST_F(GlobalTimeTuning, AnInsaneClockIsAlwaysSetAndLoggedWithoutTheOldTime) {
  struct SCase {
    unsigned long long ullWall;
    long long llGlobal;
    std::vector<std::string> vActions;
    std::string sLogged;
  };
  const std::vector<SCase> vCases = {
      // 2012-12-31 23:59:59 local, one second before a global 2013-01-01 00:00:00.
      {1356991199ULL, 1356991200LL,
       {"clock 1356991200.000000000", "rtc 2013-01-01 00:00:00"},
       "Setting insane time: Source=NTP New-Time=2013/01/01 00:00:00"},
      // Insane before and after.
      {946677600ULL, 946677601LL,
       {"clock 946677601.000000000", "rtc 2000-01-01 00:00:01"},
       "Setting insane time: Source=NTP New-Time=2000/01/01 00:00:01"},
  };
  AddDevice(kNtpZone120);
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.llGlobal);
    Recorder().Clear();
    m_hub.Logger().Clear();
    // The wall clock has to be set before tuning, since its current value decides whether the
    // clock counts as insane.
    m_wall.Set(c.ullWall);
    Tune(c.llGlobal, GTST_NTP);
    EXPECT_EQ(ClockActions(), c.vActions);
    EXPECT_EQ(Logged(), c.sLogged);
  }
}

TEST_F(GlobalTimeTuning, GpsTimeTakesTheZoneAndItsDaylightSaving) {
  AddDevice(kGpsZone120DST);
  // The clock moves by the rules' offset less the unit's own: 1797580800 + (180 - 120) * 60 =
  // 1797584400. The 3600 seconds of difference are then logged as "1 hours".
  Tune(kUtc0800, GTST_GPS);
  // 180 minutes east of UTC: 11:00 local, which is 09:00 UTC in the unit's zone.
  EXPECT_EQ(ClockActions(),
            (std::vector<std::string>{"clock 1797584400.000000000", "rtc 2026-12-18 11:00:00"}));
  EXPECT_EQ(Logged(),
            "Found time difference: Source=GPS New-Time=2026/12/18 11:00:00 "
            "Old-Time=2026/12/18 10:00:00 Difference=1 hours");
}

TEST_F(GlobalTimeTuning, RulesThatDoNotTakeTheSourceNeverSetTheClock) {
  struct SCase {
    SRules rules;
    EGlobalTimeSourceType eSource;
  };
  // In order: no zone name although both sources are enabled (twice), NTP disabled, location
  // disabled, and two source values that are neither NTP nor GPS.
  const SCase aCases[] = {
      {{L"", 120, false, true, true}, GTST_NTP},
      {{L"", 120, false, true, true}, GTST_GPS},
      {{L"Jerusalem", 120, false, false, true}, GTST_NTP},
      {{L"Jerusalem", 120, false, true, false}, GTST_GPS},
      {{L"Jerusalem", 120, false, true, true}, GTST_UNDEFINED},
      {{L"Jerusalem", 120, false, true, true}, static_cast<EGlobalTimeSourceType>(3)},
  };
  // Even an insane clock stays as it is.
  m_wall.Set(946677600ULL);
  for (const SCase& c : aCases) {
    m_hub->UnregisterCaptureDevices();
    AddDevice(c.rules);
    Tune(kUtc0800, c.eSource);
  }
  m_hub->UnregisterCaptureDevices();
  // With no device registered there are no rules to apply, so nothing is set. The recorder is not
  // cleared between the cases, so the checks below cover this call and the whole table.
  Tune(kUtc0800, GTST_NTP);
  EXPECT_TRUE(ClockActions().empty());
  EXPECT_EQ(Logged(), "");
}

// NTP passes over the first device (no zone) and the second (NTP off) and stops at Jerusalem, so
// Moscow is not used although it would take it. GPS stops at Berlin, whose 60 minutes against the
// unit's 120 put the clock an hour back: 1797577200 - 3600 = 1797573600.
TEST_F(GlobalTimeTuning, TheFirstDeviceWhoseRulesTakeTheSourceDecides) {
  AddDevice({L"", 0, false, true, true});
  AddDevice({L"Berlin", 60, false, false, true});
  AddDevice({L"Jerusalem", 120, false, true, false});
  AddDevice({L"Moscow", 180, false, true, true});
  Tune(kUtc0800 - 3600, GTST_NTP);  // Jerusalem: 09:00 local
  Tune(kUtc0800 - 3600, GTST_GPS);  // Berlin: 08:00 local
  EXPECT_EQ(ClockActions(),
            (std::vector<std::string>{"clock 1797577200.000000000", "rtc 2026-12-18 09:00:00",
                                      "clock 1797573600.000000000", "rtc 2026-12-18 08:00:00"}));
}

TEST_F(GlobalTimeTuning, TheNetworkTimeTunesTheClockOnlyWhenTheHubIsToldTo) {
  AddDevice(kNtpZone120);
  // The same time is handed over twice, a minute ahead of the wall clock, so the switch alone
  // makes the difference: the first call records no clock action, the second sets the clock.
  m_hub->HandleGlobalTime(static_cast<uint32_t>(kUtc0800 + 60));
  EXPECT_TRUE(ClockActions().empty());
  m_hub->SetTuneClockByGlobalTime(true);
  m_hub->HandleGlobalTime(static_cast<uint32_t>(kUtc0800 + 60));
  EXPECT_EQ(ClockActions(),
            (std::vector<std::string>{"clock 1797580860.000000000", "rtc 2026-12-18 10:01:00"}));
  EXPECT_EQ(m_hub.Logger().Count("Found time difference"), 1);
  EXPECT_TRUE(m_hub->IsClockSet());
}

}  // namespace
