// The hub's periodic work on a scheduler clock the test moves and a calendar
// clock it sets (in a fixed zone two hours east of UTC): the one-second job
// and what it drives, the hourly network time queries, the midnight jobs of
// the recorders, setting the clock (through the recorder of the machine's
// actions), the daily traffic log and the upload load controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "messaging/connection/MessagingConnectionContext.h"
#include "support/core/logging_test_support.h"
#include "support/messaging/channel_test_support.h"
#include "support/messaging/hub_test_support.h"
#include "support/temp_root.h"
#include "support/transport/earth_time_test_support.h"

namespace {

using namespace vrxtest;
using MPM = CMessagingProtocolManagement;

// Both constants are microseconds, the unit Run passes to the scheduler clock. The calendar clock
// is set separately, in whole local seconds.
constexpr long long SECOND = 1000000LL;
constexpr long long DAY = 86400LL * SECOND;
const char* const kTimeServer = "192.0.2.10";

// The clock and RTC lines the recorder of the machine's actions took.
std::vector<std::string> ClockActions() {
  // Keeps the recorder's order, so a caller comparing the whole vector also checks that the clock
  // line comes before the RTC line. A prefix match at position 0 leaves out actions that merely
  // contain these words.
  std::vector<std::string> v;
  for (const std::string& s : Recorder().Actions())
    if (s.rfind("clock ", 0) == 0 || s.rfind("rtc ", 0) == 0) v.push_back(s);
  return v;
}

// Drives the hub on two independent clocks: Run moves the scheduler clock, which decides when a
// job is due, and Wall sets the calendar clock, which a job reads when it runs. A test that
// crosses midnight has to move both, with Wall first, because the job runs inside Run. The
// recorder of machine actions is shared beyond one test, so it is emptied on both sides of each.
class HubTimers : public ::testing::Test {
 protected:
  void SetUp() override { Recorder().Clear(); }
  void TearDown() override { Recorder().Clear(); }

  // Moves the scheduler clock on and runs what is due.
  void Run(long long llMicroseconds) {
    // Advancing alone runs nothing; due jobs run inside Poll, so their effects can be checked as
    // soon as Run returns.
    m_clock.Advance(llMicroseconds);
    m_hub->Poll();
  }
  // Sets the calendar clock to a local time.
  void Wall(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond) {
    m_wall.Set(LocalSeconds(iYear, iMonth, iDay, iHour, iMinute, iSecond));
  }
  bool MidnightJobPending() {
    // Searches by callback and hub together, so another job of the same hub does not count as the
    // midnight job.
    return m_hub->GetScheduler()->FindTask(nullptr, &MPM::MidnightArrived, m_hub.Get(), 0);
  }
  int Closes() { return m_services.Recorders().m_iCloses.load(); }
  // The hub's network time asks through one hand-fed address; the number of
  // queries sent so far.
  void StartTimeQueries() {
    // The server is set before the address is announced. By the time both calls return one query
    // has gone out, so tests count from 1, not 0.
    m_hub->GetEarthTime()->SetTimeServer(kTimeServer);
    m_hub->GetEarthTime()->HandleNewNetworkAddress(&m_provider, L"eth0", NIT_Ethernet, 1,
                                                   "10.1.0.2");
  }
  size_t Queries() {
    // No receiver exists for the address until the hub has opened one, which counts as zero
    // queries.
    CHandFedReceiver* p = m_provider.ReceiverOf("10.1.0.2");
    return p ? p->Sent().size() : 0;
  }
  void Ticks(int iCount) {
    // Calls the one-second work directly and leaves the scheduler clock where it is, so thousands
    // of ticks pass without any scheduled job, such as the midnight one, coming due.
    for (int i = 0; i < iCount; ++i) m_hub->OneSecondPassed();
  }

  // Declaration order matters here. The zone must be in force before LocalSeconds computes the
  // initial wall time, and the hub comes last so that it is destroyed before the clock, services
  // and provider it was given. In POSIX notation the offset counts westward, so -2 means two hours
  // east of UTC.
  CSetTimeZone m_zone{"XST-2"};
  CSetWallClock m_wall{LocalSeconds(2026, 12, 18, 10, 0, 0)};
  CHubTestClock m_clock;
  CTestHubServices m_services;
  CHandFedProvider m_provider;
  CTestHubInstance m_hub{&m_clock, &m_services};
};

// ---- The one-second job ---------------------------------------------------------------------

TEST_F(HubTimers, TheOneSecondJobClosesEachPeriodOncePerSecondOfTheSchedulerClock) {
  // One microsecond short of the period, then the missing one: the job must run exactly at the
  // full second.
  Run(SECOND - 1);
  EXPECT_EQ(m_services.StreamingMap().Periods(), 0);
  Run(1);
  EXPECT_EQ(m_services.StreamingMap().Periods(), 1);
  for (int i = 0; i < 5; ++i) Run(SECOND);
  EXPECT_EQ(m_services.StreamingMap().Periods(), 6);
  EXPECT_EQ(m_services.Uploads().m_iPeriods.load(), 6);
  EXPECT_EQ(m_services.Downloads().m_iPeriods.load(), 6);
  EXPECT_EQ(m_hub->GetSecondsTickCounter(), 6);
  // A late poll runs the job once and keeps the one-second rhythm from then.
  Run(10 * SECOND);
  EXPECT_EQ(m_services.StreamingMap().Periods(), 7);
}

TEST_F(HubTimers, TheOneSecondJobTellsTheLocalMonitorsTheRemoteDevicesRoutes) {
  // The test's own reference keeps the monitor readable after the hub has released its handlers;
  // the Release at the end gives it back.
  auto* pMonitor = new AutoDeleteThreadObjectImpl<CTestMonitor>();
  pMonitor->AddRef();
  m_hub->RegisterMonitorHandler(pMonitor);
  vrxtest::SPeer peer(true, "10.0.0.9");
  CCaptureDeviceChannel* pChannel = vrxtest::NewDeviceChannel(41);
  pChannel->AddConnectionContext(peer.Get());
  bool bNewContext = false, bNewDevice = false;
  ASSERT_TRUE(m_hub->GetCaptureDeviceChannels()->AcceptNewCaptureDeviceChannel(
      pChannel, peer.Get(), bNewContext, bNewDevice));
  pChannel->Release();

  Run(SECOND);
  auto calls = pMonitor->Calls();
  // Counts one exact text, so other messages reaching the monitor in the same second do not
  // disturb the check.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "monitor message 32"), 1);
  // The peer's context goes before the hub: the registry lets it go first.
  m_hub->GetCaptureDeviceChannels()->LoseAllDevices();
  m_hub->ReleaseAllResources();
  pMonitor->Release();
}

TEST_F(HubTimers, ATimestampSynchronisationReachesTheLocalMonitorsForEachLocalDevice) {
  auto* pMonitor = new AutoDeleteThreadObjectImpl<CTestMonitor>();
  pMonitor->AddRef();
  m_hub->RegisterMonitorHandler(pMonitor);
  auto* pDevice = new AutoDeleteThreadObjectImpl<CTestCaptureDevice>(12, L"Twelve");
  pDevice->AddRef();
  m_hub->RegisterCaptureDeviceHandler(pDevice);
  // Drops whatever the two registrations recorded, leaving only what the synchronisation causes.
  pMonitor->ClearCalls();

  m_hub->HandleTimestampSync(0x1234567890ULL, 777);
  auto calls = pMonitor->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "monitor message 24"), 1);
  m_hub->ReleaseAllResources();
  pDevice->Release();
  pMonitor->Release();
}

TEST_F(HubTimers, TheInputWaitTimeIsUnknownWithoutInputThreads) {
  // Starts at -1 so that the 0 below proves the call writes its output even when it returns false.
  long long llWait = -1;
  EXPECT_FALSE(m_hub->GetLastSecondInputWaitTime(llWait));
  EXPECT_EQ(llWait, 0);
  Run(SECOND);
  EXPECT_FALSE(m_hub->GetLastSecondInputWaitTime(llWait));
}

// ---- Hourly network time queries ------------------------------------------------------------

TEST_F(HubTimers, TheNetworkTimeIsAskedAgainAtTheHourlyTick) {
  StartTimeQueries();
  ASSERT_EQ(Queries(), 1u);
  // The counter goes from 0 to 3599 without a query; the 3600th tick asks and wraps it to 0, so
  // the next query takes another full 3600 ticks.
  Ticks(3599);
  EXPECT_EQ(m_hub->GetSecondsTickCounter(), 3599);
  EXPECT_EQ(Queries(), 1u);
  Ticks(1);
  EXPECT_EQ(Queries(), 2u);
  EXPECT_EQ(m_hub->GetSecondsTickCounter(), 0);
  Ticks(3600);
  EXPECT_EQ(Queries(), 3u);
}

TEST_F(HubTimers, WithoutTimeSynchronisationTheCounterStandsAndNothingIsAsked) {
  StartTimeQueries();
  Ticks(10);
  m_hub->SetTimeSynchronization(false);
  // More than an hour of ticks: a counter still running would have wrapped and asked. It stays at
  // the 10 reached before.
  Ticks(4000);
  EXPECT_EQ(m_hub->GetSecondsTickCounter(), 10);
  // The zone change moves the counter to 3599 even with synchronisation off, but the ticks after
  // it neither advance it nor ask.
  m_hub->HandleTimezoneChange();
  Ticks(5);
  EXPECT_EQ(m_hub->GetSecondsTickCounter(), 3599);
  EXPECT_EQ(Queries(), 1u);
}

TEST_F(HubTimers, ATimeZoneChangeHasTheNextTickAsk) {
  StartTimeQueries();
  Ticks(20);
  // Sends nothing itself. It puts the counter at 3599, so the next tick completes the hour and
  // asks.
  m_hub->HandleTimezoneChange();
  EXPECT_EQ(Queries(), 1u);
  Ticks(1);
  EXPECT_EQ(Queries(), 2u);
  EXPECT_EQ(m_hub->GetSecondsTickCounter(), 0);
}

TEST_F(HubTimers, ATimestampSynchronisationStartsTheHourAgain) {
  StartTimeQueries();
  Ticks(3000);
  // Puts the counter back to 0. Without that, the 3000 ticks before and the 3599 after would have
  // passed the 3600 mark and sent a query.
  m_hub->HandleTimestampSync(0x1234567890ULL, 777);
  EXPECT_EQ(m_hub->GetSecondsTickCounter(), 0);
  Ticks(3599);
  EXPECT_EQ(Queries(), 1u);
  Ticks(1);
  EXPECT_EQ(Queries(), 2u);
}

// ---- Midnight -------------------------------------------------------------------------------

TEST_F(HubTimers, TheFirstMidnightJobComesAtOneSecondPastMidnightAndTheNextAtOneMinutePast) {
  // From 23:59:59 to 00:00:01 is 2 s, hence the run that stops one microsecond short and the
  // single microsecond that triggers the job.
  Wall(2026, 12, 18, 23, 59, 59);
  m_hub->ScheduleMidnightStorageActions(true);
  ASSERT_TRUE(MidnightJobPending());
  Run(2 * SECOND - 1);
  EXPECT_EQ(Closes(), 0);
  // Set before the final microsecond because the job looks at the calendar when it runs, both to
  // judge whether it is late and to compute its next run.
  Wall(2026, 12, 19, 0, 0, 1);
  Run(1);
  EXPECT_EQ(Closes(), 1);
  EXPECT_EQ(m_services.Recorders().m_iFinalCloses.load(), 0);
  // 86460 - 1 seconds later: 00:01:00 of the next day.
  ASSERT_TRUE(MidnightJobPending());
  Run(86459 * SECOND - 1);
  EXPECT_EQ(Closes(), 1);
  Wall(2026, 12, 20, 0, 1, 0);
  Run(1);
  EXPECT_EQ(Closes(), 2);
  // From 00:01:00 on the chain keeps a day's rhythm.
  Run(DAY - 1);
  EXPECT_EQ(Closes(), 2);
  Wall(2026, 12, 21, 0, 1, 0);
  Run(1);
  EXPECT_EQ(Closes(), 3);
}

TEST_F(HubTimers, AMidnightJobFiveMinutesLateClosesNothingButKeepsTheChain) {
  struct SCase {
    int iMinute, iSecond;
    int iCloses;
  };
  // The limit lies between 299 s and 300 s past midnight: 00:04:59 still closes the recordings,
  // 00:05:00 no longer does.
  const SCase aCases[] = {{4, 59, 1}, {5, 0, 0}, {59, 0, 0}};
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.iMinute * 60 + c.iSecond);
    // The hub and its close count carry over from case to case, so each case measures the
    // difference.
    const int iBefore = Closes();
    Wall(2026, 12, 18, 23, 59, 59);
    m_hub->ScheduleMidnightStorageActions(true);
    // Lateness is simulated by the calendar alone: the job comes due after 2 s of scheduler time
    // but finds this later time of day.
    Wall(2026, 12, 19, 0, c.iMinute, c.iSecond);
    Run(2 * SECOND);
    EXPECT_EQ(Closes() - iBefore, c.iCloses);
    // The next run is at 00:01:00 of the next day all the same.
    const long long llNext = 86460LL - (c.iMinute * 60 + c.iSecond);
    Run(llNext * SECOND - 1);
    EXPECT_EQ(Closes() - iBefore, c.iCloses);
    Wall(2026, 12, 20, 0, 1, 0);
    Run(1);
    EXPECT_EQ(Closes() - iBefore, c.iCloses + 1);
  }
}

TEST_F(HubTimers, AnInsaneClockStartsNoMidnightChainAndEndsARunningOne) {
  Wall(2000, 1, 1, 12, 0, 0);
  m_hub->ScheduleMidnightStorageActions(true);
  EXPECT_FALSE(MidnightJobPending());

  Wall(2026, 12, 18, 23, 59, 59);
  m_hub->ScheduleMidnightStorageActions(true);
  ASSERT_TRUE(MidnightJobPending());
  // The time of day is one at which the job would normally close the recordings, so it is the year
  // that stops both the close and the next scheduling.
  Wall(2000, 1, 1, 0, 0, 1);
  Run(2 * SECOND);
  EXPECT_EQ(Closes(), 0);
  EXPECT_FALSE(MidnightJobPending());
}

TEST_F(HubTimers, DisablingTheMidnightActionsTakesThePendingJobOff) {
  // Scheduled twice on purpose: a single disabling call must leave no second job behind.
  m_hub->ScheduleMidnightStorageActions(true);
  m_hub->ScheduleMidnightStorageActions(true);
  ASSERT_TRUE(MidnightJobPending());
  m_hub->ScheduleMidnightStorageActions(false);
  EXPECT_FALSE(MidnightJobPending());
  Run(DAY);
  EXPECT_EQ(Closes(), 0);
}

// ---- Setting the clock ----------------------------------------------------------------------

TEST_F(HubTimers, SetTimeGoesThroughTheMachineSeamLogsAndFollowsWithTheMidnightJob) {
  m_hub->ScheduleMidnightStorageActions(true);  // at 10:00: due in 50401 s
  ASSERT_FALSE(m_hub->IsClockSet());
  // The clock the seam would have set reads the new time from now on.
  Wall(2026, 12, 18, 23, 59, 58);
  EXPECT_TRUE(m_hub->SetTimeFromString(L"2026/12/18 23:59:58"));
  // Local 23:59:58 two hours east of UTC is 21:59:58 UTC.
  EXPECT_EQ(ClockActions(), (std::vector<std::string>{"clock 1797631198.000000000",
                                                       "rtc 2026-12-18 23:59:58"}));
  EXPECT_TRUE(m_hub->IsClockSet());
  // Setting the clock closes the recordings once by itself, before any midnight job runs.
  EXPECT_EQ(Closes(), 1);
  ASSERT_EQ(m_hub.Logger().Count("Time Set"), 1) << m_hub.Logger().Dump();
  EXPECT_EQ(m_hub.Logger().Find("Time Set")[0].iSeverity, IBaseLogger::Warning);
  // The midnight job was built anew from the new clock: 3 s to 00:00:01.
  Wall(2026, 12, 19, 0, 0, 1);
  // The job scheduled at 10:00 was due only after 50401 s, so a close after 3 s can come only from
  // the rebuilt one.
  Run(3 * SECOND);
  EXPECT_EQ(Closes(), 2);
}

TEST_F(HubTimers, SetTimeFromStringRefusesInsaneOrUnreadableTextsAndChangesNothing) {
  m_hub->ScheduleMidnightStorageActions(true);
  // Covers years outside the accepted range, each date and time field out of bounds, days the
  // month lacks (2026 is no leap year), wrong separators, missing seconds and a stray letter after
  // a valid digit.
  const wchar_t* const aTexts[] = {
      L"2012/12/31 23:59:59", L"2113/01/01 00:00:00", L"2026/00/10 10:00:00",
      L"2026/13/10 10:00:00", L"2026/12/00 10:00:00", L"2026/12/32 10:00:00",
      L"2026/02/29 10:00:00", L"2026/04/31 10:00:00", L"2026/12/18 24:00:00",
      L"2026/12/18 10:60:00", L"2026/12/18 10:00:60", L"2026-12-18 10:00:00",
      L"2026/12/18 10:00",    L"",                    L"tomorrow at noon",
      L"2026/12/1x 10:00:00",
  };
  for (const wchar_t* wszText : aTexts) {
    SCOPED_TRACE(std::string(wszText, wszText + wcslen(wszText)));
    EXPECT_FALSE(m_hub->SetTimeFromString(wszText));
  }
  EXPECT_TRUE(ClockActions().empty());
  EXPECT_FALSE(m_hub->IsClockSet());
  EXPECT_EQ(m_hub.Logger().Count("Time Set"), 0);
  EXPECT_EQ(Closes(), 0);
  // A refused text also leaves the scheduled midnight job in place.
  EXPECT_TRUE(MidnightJobPending());
  // A leap day is a day.
  EXPECT_TRUE(m_hub->SetTimeFromString(L"2028/02/29 10:00:00"));
  EXPECT_EQ(ClockActions().back(), "rtc 2028-02-29 10:00:00");
}

// ---- Daily traffic --------------------------------------------------------------------------

TEST_F(HubTimers, TheDailyTrafficLogTellsWhatPassedSinceTheLastOne) {
  CMessagingConnnectionContext* pContext =
      new AutoDeleteThreadObjectImpl<CMessagingConnnectionContext>();
  pContext->AddRef();
  pContext->SetUDPContextParameters(m_hub.Get(), true, "10.0.0.1", "10.0.0.1", 12655,
                                    &m_hub.Logger(), nullptr, CF_VRX_BIN);
  m_hub->GetConnectionsSet()->AddConnectionContext(pContext);
  // Address and port match the context above, so the bytes are credited to it. The scope holds the
  // context found only for the length of the call.
  auto arrive = [&](int iBytes) {
    CStickyScope scope;
    (void)m_hub->GetConnectionsSet()->HandlePacketArrival(nullptr, nullptr, nullptr, "10.0.0.1",
                                                          12655, iBytes, scope);
  };
  auto logged = [&]() {
    std::vector<SLoggedMessage> v = m_hub.Logger().Find("Daily traffic summary");
    return v.empty() ? std::string("none")
                     : v.back().ParamNames() + " " + v.back().Param("Sent") + " " +
                           v.back().Param("Received");
  };
  // The count adds 28 bytes per packet, 20 for the IP header and 8 for UDP: 72 becomes 100 and 172
  // becomes 200, together the 300 logged below.
  arrive(72);   // 100 bytes with the headers
  arrive(172);  // 200
  m_hub->OneSecondPassed();
  m_hub->LogDailyTraffic();
  EXPECT_EQ(logged(), "Sent,Received 0 300");
  EXPECT_EQ(m_hub.Logger().Find("Daily traffic summary").back().iSeverity, IBaseLogger::Warning);
  // Writes the same summary and, like the daily log, covers only what came since the previous one,
  // here nothing.
  m_hub->LogFinalStatus();
  EXPECT_EQ(logged(), "Sent,Received 0 0");
  arrive(22);
  m_hub->OneSecondPassed();
  // The static callback takes the hub as its argument and does what the method does: 22 + 28 = 50
  // bytes.
  MPM::LogDailyTrafficCallback(nullptr, m_hub.Get());
  EXPECT_EQ(logged(), "Sent,Received 0 50");
  EXPECT_EQ(m_hub.Logger().Count("Daily traffic summary"), 3);

  // A logger that takes only errors gets nothing, but the day still ends.
  m_hub.Logger().SetLowest(IBaseLogger::Error);
  arrive(72);
  m_hub->OneSecondPassed();
  m_hub->LogDailyTraffic();
  m_hub.Logger().SetLowest(IBaseLogger::Undefined);
  m_hub->LogDailyTraffic();
  EXPECT_EQ(logged(), "Sent,Received 0 0");
  EXPECT_EQ(m_hub.Logger().Count("Daily traffic summary"), 4);

  // The hub's set lets go of the context before the test drops its own reference.
  m_hub->GetConnectionsSet()->DisconnectAll();
  pContext->Release();
}

// ---- Upload load ----------------------------------------------------------------------------

TEST_F(HubTimers, OnlyTheFirstTwoReasonsSlowTheUploadsDownOrLetThemGoAgain) {
  struct SCase {
    bool b1, b2, b3;
    const char* szReduce;
    const char* szRestore;
  };
  // The third reason alone changes nothing. The first gives the ordinary reduction and
  // restoration, the second the strong and full ones, whatever the third says.
  const SCase aCases[] = {
      {false, false, true, nullptr, nullptr},
      {false, false, false, nullptr, nullptr},
      {true, false, false, "reduce", "restore"},
      {false, true, true, "reduce strongly", "restore fully"},
  };
  CTestTransferAgents& uploads = m_services.Uploads();
  for (const SCase& c : aCases) {
    SCOPED_TRACE(std::to_string(c.b1) + std::to_string(c.b2) + std::to_string(c.b3));
    // The agents' call list grows over all cases; the calls before this mark are cut off so that
    // each case compares only its own.
    const size_t uBefore = uploads.Calls().size();
    EXPECT_EQ(m_hub->ReduceSystemLoad(c.b1, c.b2, c.b3), c.szReduce != nullptr);
    EXPECT_EQ(m_hub->RestoreSystemLoad(c.b1, c.b2, c.b3), c.szRestore != nullptr);
    std::vector<std::string> vCalls = uploads.Calls();
    vCalls.erase(vCalls.begin(), vCalls.begin() + static_cast<long>(uBefore));
    std::vector<std::string> vExpected;
    if (c.szReduce) vExpected = {c.szReduce, c.szRestore};
    EXPECT_EQ(vCalls, vExpected);
  }
  // The agents' answer is the hub's.
  uploads.m_bChanges = false;
  EXPECT_FALSE(m_hub->ReduceSystemLoad(true, true, false));
  EXPECT_TRUE(m_services.Downloads().Calls().empty());
}

TEST(HubTimersWithoutServices, WithoutAgentsTheLoadControlsDoNothingAndTheTickRuns) {
  CHubTestClock clock;
  CTestHubInstance hub(&clock);
  // No services were handed to this hub, so even with every reason given there is nobody to slow
  // down and the answer is false.
  EXPECT_FALSE(hub->ReduceSystemLoad(true, true, true));
  EXPECT_FALSE(hub->RestoreSystemLoad(true, true, true));
  hub->OneSecondPassed();
  EXPECT_EQ(hub->GetSecondsTickCounter(), 1);
}

}  // namespace
