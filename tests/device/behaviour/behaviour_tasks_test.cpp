// The behaviour's jobs and life cycle: the periodic jobs placed once per
// preparation, taken off by the unscheduling and at the end, the restarts,
// sleep on command at its limits, and the return to sleep after a port
// woke the unit. The hub's main scheduler runs on a clock the test moves;
// the calendar clock is held still; the scripted board records the sleep,
// shutdown and restart it is asked for.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/device/test_board.h"

namespace {

using vrxtest::CFixedWallClock;
using vrxtest::CHubTestClock;
using vrxtest::CTestBoard;
using vrxtest::CTestBoardHub;
using vrxtest::QueuedJobs;

using B = CCaptureDeviceBehaviorBase;

// The test clock counts in microseconds. An hour is 3,600,000,000 of them, too many for a signed
// 32-bit int, so the LL on the first constant keeps every product below in 64 bits.
constexpr long long kSecond = 1000000LL;
constexpr long long kMinute = 60 * kSecond;
constexpr long long kHour = 60 * kMinute;

// 2026-06-01 12:00:00 UTC.
unsigned long long SaneNow() {
  // The sleep commands restart the unit instead of letting it sleep when the calendar shows 2001,
  // so the fixture has to start from a plausible date.
  return static_cast<unsigned long long>(mu::STimeComponents(2026, 6, 1, 12, 0, 0).GetStandardTimeValue());
}

// Two of these labels depend on the records: the PTZ return needs an engine and the restart needs
// a restart period. A test that expects one job for each label has to set both before scheduling.
const char* const kPeriodicJobs[] = {B::SEND_TIME_ALIVE_JOB, B::MODIFY_RATES_JOB,
                                     B::RETURN_PTZ_CAMERA_JOB, B::RESTART_DEVICE_JOB,
                                     B::CONNECTIONLESS_RESET_JOB};

// A unit that connects to a server and restarts after 30 minutes without
// a connection.
void Connecting(SApplicationConnectionParams& params) {
  // The type, the enabled flag and a limit above zero are all needed before a connection-less
  // reset is placed.
  params.m_eConnectionType = CT_CONNECTION_TO_SERVER;
  params.m_bMaxIdleTimeEnabled = true;
  params.m_iMaxIdleTime = 30;
  // With zero here the idle limit ends in a restart. A value above zero, such as the 20 in the
  // delay table below, turns it into a timed sleep.
  params.m_iSleepManagementMinutes = 0;
}

class BehaviourTasks : public ::testing::Test {
 protected:
  // The board keeps the pointer to m_params, not the values, so a test or a derived fixture can
  // still change the parameters after this constructor and the board will see it.
  BehaviourTasks() : m_wall(SaneNow()), m_rig(7, &m_clock) {
    Connecting(m_params);
    Board().SetConnectionParams(&m_params);
  }

  CTestBoard& Board() { return m_rig.Board(); }
  IScheduler* Main() { return m_rig.Hub()->GetScheduler(); }
  vrxtest::CRecordingXMLLogger& Log() { return m_rig.Hub().Logger(); }
  // Moves the scheduler's time on and runs what became due.
  void Advance(long long llMicroseconds) {
    // Due jobs run inside Poll, on the test's own thread, so their effects can be checked as soon
    // as this returns. Only the scheduler's clock moves: m_wall stays where it is, and sleep times
    // computed from it do not shift.
    m_clock.Advance(llMicroseconds);
    m_rig.Hub()->Poll();
  }
  // Looks at the hub's main scheduler only. A job placed on the sending thread's scheduler counts
  // as 0 here.
  int Queued(const char* szLabel) { return QueuedJobs(Main(), szLabel); }

  // The order of these members matters. They are destroyed from the last to the first, so the hub
  // and its board go while the clock and the parameters they point to still exist.
  CHubTestClock m_clock;
  CFixedWallClock m_wall;
  SApplicationConnectionParams m_params;  // outlives the board, which reads it
  CTestBoardHub m_rig;
};

// ---- Periodic jobs ----------------------------------------------------------------------------

TEST_F(BehaviourTasks, PreparingTwiceQueuesEachPeriodicJobOnce) {
  // Without an engine and a restart period two of the five labels would not be placed, and the
  // loops below would find 0 for them.
  Board().Records().m_Config.m_vPtzEngines.resize(1);
  Board().Records().m_Status.m_iRestartPeriod = 2;
  ASSERT_EQ(Board().PrepareDevice(), 0);
  for (const char* szLabel : kPeriodicJobs) EXPECT_EQ(Queued(szLabel), 1) << szLabel;
  // A repeated preparation must not add to the queue: a second restart or reset job would fire on
  // its own schedule, and cancelling would have to find both.
  ASSERT_EQ(Board().PrepareDevice(), 0);
  for (const char* szLabel : kPeriodicJobs) EXPECT_EQ(Queued(szLabel), 1) << szLabel;
  // The hub has not found its recordings storage yet: one check waits.
  EXPECT_EQ(Queued(B::CHECK_STORAGE_JOB), 1);
  // This job comes from a sleep command that switches the modems off, so preparing alone leaves
  // none.
  EXPECT_EQ(Queued(B::ENABLE_MODEMS_JOB), 0);
}

// The board's sending thread runs its own scheduler.
class CSendingSchedulerProvider : public ISendingContextProvider {
 public:
  explicit CSendingSchedulerProvider(ISchedulerClock* pClock)
      : m_pScheduler(new AutoDeleteThreadObjectImpl<CScheduler>(pClock)) {}
  // The pointer stays the provider's: m_pScheduler holds the reference, and the provider must live
  // as long as the hub may ask for it.
  IScheduler* GetSendingScheduler(int& iIndex) override {
    iIndex = 0;
    return m_pScheduler.Get();
  }
  CStickyPtr<IScheduler> m_pScheduler;
};

TEST_F(BehaviourTasks, TimeAliveGoesOnceOnTheSendingThreadsScheduler) {
  CSendingSchedulerProvider sending(&m_clock);
  // The provider has to be known before PrepareDevice, because the place of the time-alive job is
  // chosen when it is scheduled.
  m_rig.Hub()->SetSendingContextProvider(&sending);
  ASSERT_EQ(Board().PrepareDevice(), 0);
  ASSERT_EQ(Board().PrepareDevice(), 0);
  EXPECT_EQ(QueuedJobs(sending.m_pScheduler.Get(), B::SEND_TIME_ALIVE_JOB), 1);
  EXPECT_EQ(Queued(B::SEND_TIME_ALIVE_JOB), 0);
  // Unscheduling has to look on the sending scheduler as well. A search of the main one alone
  // would leave this job running.
  Board().UnscheduleTasks();
  EXPECT_EQ(QueuedJobs(sending.m_pScheduler.Get(), B::SEND_TIME_ALIVE_JOB), 0);
  // The provider is a local and dies before the fixture's hub, so the hub must let go of it here.
  m_rig.Hub()->SetSendingContextProvider(nullptr);
}

TEST_F(BehaviourTasks, ScheduleTasksCountsWhatItPlacedAndLeavesOutWhatIsNotConfigured) {
  // No PTZ engine, no restart period: time alive, rates, the
  // connection-less reset and the UDP agents' idle counter.
  EXPECT_EQ(Board().ScheduleTasks(), 4);
  EXPECT_EQ(Queued(B::RETURN_PTZ_CAMERA_JOB), 0);
  EXPECT_EQ(Queued(B::RESTART_DEVICE_JOB), 0);
  // A missing storage is checked again every five minutes, once.
  Board().Records().m_Extension.m_Storage.m_eFunctionalState = SFS_MISSING;
  // Five are the four from above plus the storage check, which the missing storage adds.
  EXPECT_EQ(Board().ScheduleTasks(), 5);
  // The same count comes back although the queue still holds one job for each label. The result
  // therefore tells how many jobs are in place after the call, not how many are new.
  EXPECT_EQ(Board().ScheduleTasks(), 5);
  EXPECT_EQ(Queued(B::CHECK_STORAGE_JOB), 1);
  EXPECT_EQ(Queued(B::SEND_TIME_ALIVE_JOB), 1);
  EXPECT_EQ(vrxtest::QueuedJobs(m_rig.Hub()->GetScheduler(), "UDP Agents Idle Counter"), 1);
}

TEST_F(BehaviourTasks, UnschedulingKeepsThePtzReturnAndTheConnectionlessResetTerminateTakesAll) {
  // Every condition is set up so that each job really exists before it is taken off; otherwise a
  // count of 0 after the unscheduling would prove nothing.
  Board().Records().m_Config.m_vPtzEngines.resize(1);
  Board().Records().m_Config.m_vOutPorts.resize(1);
  Board().Records().m_Status.m_iRestartPeriod = 1;
  Board().Records().m_Extension.m_Storage.m_eFunctionalState = SFS_MISSING;
  ASSERT_GT(Board().ScheduleTasks(), 0);
  Board().UnscheduleTasks();
  EXPECT_EQ(Queued(B::SEND_TIME_ALIVE_JOB), 0);
  EXPECT_EQ(Queued(B::MODIFY_RATES_JOB), 0);
  EXPECT_EQ(Queued(B::RESTART_DEVICE_JOB), 0);
  EXPECT_EQ(Queued(B::CHECK_STORAGE_JOB), 0);
  // These two outlive UnscheduleTasks. Code that unschedules and then expects quiet must reckon
  // with them until Terminate removes them.
  EXPECT_EQ(Queued(B::RETURN_PTZ_CAMERA_JOB), 1);
  EXPECT_EQ(Queued(B::CONNECTIONLESS_RESET_JOB), 1);

  // What is still queued at the end would restart or drive a port after it.
  Board().Records().m_Config.m_vOutPorts[0].m_iPulseTimeMS = 100;
  ASSERT_TRUE(Board().ScheduleOutputPortRestore(0, 1));
  Board().Terminate();
  for (const char* szLabel : kPeriodicJobs) EXPECT_EQ(Queued(szLabel), 0) << szLabel;
  EXPECT_EQ(Queued(B::RESTORE_OUTPUT_PORT_JOB), 0);
  EXPECT_TRUE(Board().IsTerminating());
  EXPECT_TRUE(Board().WaitForTermination(0));
  // Two hours cover everything that was queued: the port restore after 100 ms, the idle reset
  // after 30 minutes and the restart after one hour. Any job left behind would show up in the
  // calls below.
  Advance(2 * kHour);
  EXPECT_TRUE(Board().CallsOf("RestartSystem").empty());
  EXPECT_TRUE(Board().CallsOf("SetPortValue").empty());
  // A second end stops nothing twice.
  Board().Terminate();
  EXPECT_TRUE(Board().WaitForTermination(0));
}

// Each case is run up to one microsecond before its delay and then over it, so both an early and a
// late job fail.
TEST_F(BehaviourTasks, JobsRunAfterTheirDelays) {
  struct SCase {
    const char* szName;
    // Runs after the parameters have their connecting defaults and before ScheduleTasks, so a case
    // states only what differs.
    std::function<void(CTestBoard&, SApplicationConnectionParams&)> fnSetup;
    long long llDelay;
    std::string sExpected;  // the board's call when the job ran
  };
  // The restart case switches the idle limit off, since the 30-minute reset would otherwise
  // restart the unit long before the three hours are up.
  const std::vector<SCase> vCases = {
      {"restart period",
       [](CTestBoard& board, SApplicationConnectionParams& params) {
         board.Records().m_Status.m_iRestartPeriod = 3;
         params.m_bMaxIdleTimeEnabled = false;
       },
       3 * kHour, "RestartSystem(scheduled system restart)"},
      {"no connection restarts",
       [](CTestBoard&, SApplicationConnectionParams& params) { params.m_iMaxIdleTime = 45; },
       45 * kMinute, "RestartSystem(No active connections.)"},
      {"no connection sleeps",
       [](CTestBoard&, SApplicationConnectionParams& params) {
         // The job runs after 10 minutes and asks for 20 minutes of sleep. The calendar is held at
         // 12:00 UTC, so the expected wake time is 12:20 UTC in local form, not 12:30.
         params.m_iMaxIdleTime = 10;
         params.m_iSleepManagementMinutes = 20;
       },
       10 * kMinute, "SleepUntil(" + m_wall.LocalText(20 * 60) + ")"},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    // A hub and clock of its own for each case keep jobs and recorded calls apart. The calendar is
    // still the fixture's m_wall.
    CHubTestClock clock;
    SApplicationConnectionParams params;
    Connecting(params);
    CTestBoardHub rig(9, &clock);
    rig.Board().SetConnectionParams(&params);
    c.fnSetup(rig.Board(), params);
    ASSERT_GT(rig.Board().ScheduleTasks(), 0);
    // For the three-hour case this is 10,799,999,999 microseconds; the single one added later
    // makes the job due.
    clock.Advance(c.llDelay - 1);
    rig.Hub()->Poll();
    EXPECT_TRUE(rig.Board().CallsOf("RestartSystem").empty());
    EXPECT_TRUE(rig.Board().CallsOf("SleepUntil").empty());
    clock.Advance(1);
    rig.Hub()->Poll();
    // Both kinds of call go into one list, so comparing it with a single entry also shows that the
    // other action did not happen and that nothing ran twice.
    std::vector<std::string> vActions = rig.Board().CallsOf("RestartSystem");
    for (const std::string& s : rig.Board().CallsOf("SleepUntil")) vActions.push_back(s);
    EXPECT_EQ(vActions, std::vector<std::string>{c.sExpected});
  }
}

TEST_F(BehaviourTasks, ConnectionlessResetOnlyForAConnectingUnitWithAnIdleLimit) {
  struct SCase {
    const char* szName;
    std::function<void(SApplicationConnectionParams&)> fnSetup;
    int iExpected;
  };
  // The first case meets all conditions; each of the others breaks exactly one and must place
  // nothing.
  const std::vector<SCase> vCases = {
      {"connecting, 30 minutes", [](SApplicationConnectionParams&) {}, 1},
      {"no connection",
       [](SApplicationConnectionParams& p) { p.m_eConnectionType = CT_NO_CONNECTION; }, 0},
      {"idle limit disabled",
       [](SApplicationConnectionParams& p) { p.m_bMaxIdleTimeEnabled = false; }, 0},
      {"idle limit 0", [](SApplicationConnectionParams& p) { p.m_iMaxIdleTime = 0; }, 0},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    SApplicationConnectionParams params;
    Connecting(params);
    c.fnSetup(params);
    Board().SetConnectionParams(&params);
    EXPECT_EQ(Board().ScheduleConnectionlessReset(Main()), c.iExpected);
    EXPECT_EQ(Queued(B::CONNECTIONLESS_RESET_JOB), c.iExpected);
    // Cancelling returns how many jobs it took off, and it leaves the queue empty for the next
    // case.
    EXPECT_EQ(Board().CancelConnectionlessReset(Main()), c.iExpected);
    // The local params end with this pass of the loop, so the board must point to the fixture's
    // again before then.
    Board().SetConnectionParams(&m_params);
  }
  // Missing parameters, and below a missing scheduler, count as nothing to schedule and give 0.
  Board().SetConnectionParams(nullptr);
  EXPECT_EQ(Board().ScheduleConnectionlessReset(Main()), 0);
  Board().SetConnectionParams(&m_params);
  EXPECT_EQ(Board().ScheduleConnectionlessReset(nullptr), 0);
}

TEST_F(BehaviourTasks, ConnectionsCountCancelsAndRestoresTheConnectionlessReset) {
  ASSERT_GT(Board().ScheduleTasks(), 0);
  ASSERT_EQ(Queued(B::CONNECTIONLESS_RESET_JOB), 1);
  // A count above zero removes the waiting reset, and a return to zero places a new one with its
  // full delay.
  Board().HandleActiveConnectionsCount(2);
  EXPECT_EQ(Queued(B::CONNECTIONLESS_RESET_JOB), 0);
  Board().HandleActiveConnectionsCount(0);
  EXPECT_EQ(Queued(B::CONNECTIONLESS_RESET_JOB), 1);
  // The idle time counts from the last connection.
  Advance(29 * kMinute);
  // A short connection at minute 29 starts the 30 minutes anew. At minute 58 nothing may have
  // happened yet; the restart comes at minute 59.
  Board().HandleActiveConnectionsCount(1);
  Board().HandleActiveConnectionsCount(0);
  Advance(29 * kMinute);
  EXPECT_TRUE(Board().CallsOf("RestartSystem").empty());
  Advance(kMinute);
  EXPECT_EQ(Board().CallsOf("RestartSystem"),
            std::vector<std::string>{"RestartSystem(No active connections.)"});
}

// ---- Sleep on command -------------------------------------------------------------------------

TEST_F(BehaviourTasks, SleepMinutesAtItsLimits) {
  // One minute is refused and logged.
  EXPECT_EQ(Board().ProcessSleepMinutesCommand(1, DOL_COMPLETE_SHUTDOWN), 0);
  // A refusal by the limit and one by the board both return 0, so the log entry is what shows that
  // the limit was the cause.
  auto vRefused = Log().Find("Invalid time to sleep");
  ASSERT_EQ(vRefused.size(), 1u);
  EXPECT_EQ(vRefused[0].Param("Minutes"), "1");
  EXPECT_EQ(vRefused[0].iSeverity, IBaseLogger::Warning);
  EXPECT_TRUE(Board().CallsOf("SleepUntil").empty());
  // Two minutes sleep until two minutes from now.
  EXPECT_EQ(Board().ProcessSleepMinutesCommand(2, DOL_COMPLETE_SHUTDOWN), 1);
  // The wake time is the held calendar time plus 2 * 60 = 120 seconds, written in local time.
  EXPECT_EQ(Board().CallsOf("SleepUntil"),
            std::vector<std::string>{"SleepUntil(" + m_wall.LocalText(120) + ")"});
  // A refusal by the board is told to the caller.
  Board().Refuse("SleepUntil");
  EXPECT_EQ(Board().ProcessSleepMinutesCommand(5, DOL_COMPLETE_SHUTDOWN), 0);
}

TEST_F(BehaviourTasks, SleepUntilAtItsLimits) {
  // The lowest accepted distance is 120 seconds, the same two minutes as for the command in
  // minutes; 119 is the last value refused.
  EXPECT_EQ(Board().ProcessSleepUntilCommand(m_wall.LocalWideText(119), DOL_COMPLETE_SHUTDOWN), 0);
  auto vRefused = Log().Find("Invalid time to sleep");
  ASSERT_EQ(vRefused.size(), 1u);
  EXPECT_EQ(vRefused[0].Param("Seconds"), "119");
  EXPECT_TRUE(Board().CallsOf("SleepUntil").empty());

  EXPECT_EQ(Board().ProcessSleepUntilCommand(m_wall.LocalWideText(120), DOL_COMPLETE_SHUTDOWN), 1);
  EXPECT_EQ(Board().CallsOf("SleepUntil"),
            std::vector<std::string>{"SleepUntil(" + m_wall.LocalText(120) + ")"});

  // A time in the past and a text that is no time.
  Log().Clear();
  // The distance to the wake time has to be signed. Taken as unsigned, an hour ago would become a
  // huge number and pass the lower limit.
  EXPECT_EQ(Board().ProcessSleepUntilCommand(m_wall.LocalWideText(-3600), DOL_COMPLETE_SHUTDOWN),
            0);
  EXPECT_EQ(Log().Find("Invalid time to sleep").at(0).Param("Seconds"), "-3600");
  Log().Clear();
  // No distance can be computed from such a text, so the entry carries the text itself under Time
  // instead of Seconds.
  EXPECT_EQ(Board().ProcessSleepUntilCommand(L"tomorrow", DOL_COMPLETE_SHUTDOWN), 0);
  EXPECT_EQ(Log().Find("Invalid time to sleep").at(0).Param("Time"), "tomorrow");
  // The one sleep recorded is still the accepted 120 seconds from above.
  EXPECT_EQ(Board().CallsOf("SleepUntil").size(), 1u);
}

// With no modem to switch off, the command is refused as a whole. It does not fall back to a full
// sleep or shutdown.
TEST_F(BehaviourTasks, SleepWithModemsDisabledWithoutModemsSchedulesNothing) {
  EXPECT_EQ(Board().ProcessSleepMinutesCommand(10, DOL_WIRELESS_MODEMS_DISABLED), 0);
  EXPECT_EQ(Board().ProcessSleepUntilCommand(m_wall.LocalWideText(600),
                                             DOL_WIRELESS_MODEMS_DISABLED),
            0);
  EXPECT_EQ(Queued(B::ENABLE_MODEMS_JOB), 0);
  EXPECT_TRUE(Board().AreModemsEnabled());
  EXPECT_TRUE(Board().CallsOf("SleepUntil").empty());
  EXPECT_TRUE(Board().CallsOf("Shutdown").empty());
}

// Switching the modems off takes the connection-less reset away; switching
// them on again without a connection places it anew, once: a second
// switch-on leaves the reset's time as it was. Without a modem nothing is
// switched and nothing changes.
TEST_F(BehaviourTasks, ModemsOffTakeTheConnectionlessResetAwayAndModemsOnPlaceItOnce) {
  EXPECT_EQ(Board().EnableModems(false), 0);
  EXPECT_TRUE(Board().AreModemsEnabled());
  ASSERT_EQ(Board().PrepareDevice(), 0);
  EXPECT_EQ(Queued(B::CONNECTIONLESS_RESET_JOB), 1);
  // The same call once more, now with a reset in the queue: a switch-off that reaches no modem
  // must leave that job alone.
  EXPECT_EQ(Board().EnableModems(false), 0);
  EXPECT_EQ(Queued(B::CONNECTIONLESS_RESET_JOB), 1);

  vrxtest::CTestModem modem;
  // The board counts a reference on this local object, so it has to be released before the test
  // ends.
  Board().RegisterModem(&modem);
  Log().Clear();
  EXPECT_EQ(Board().EnableModems(false), 1);
  EXPECT_FALSE(Board().AreModemsEnabled());
  EXPECT_EQ(Queued(B::CONNECTIONLESS_RESET_JOB), 0);
  const auto vOff = Log().Find("Disable modem(s)");
  EXPECT_EQ(vOff.size(), 1u) << Log().Dump();
  // The size check above does not stop the test when it fails, so this guard keeps vOff[0] from
  // reading an empty vector.
  if (!vOff.empty()) {
    EXPECT_EQ(vOff[0].iSeverity, IBaseLogger::Warning);
  }

  EXPECT_EQ(Board().EnableModems(true), 1);
  EXPECT_TRUE(Board().AreModemsEnabled());
  EXPECT_EQ(Log().Find("Enable modem(s)").size(), 1u);
  EXPECT_EQ(Queued(B::CONNECTIONLESS_RESET_JOB), 1);
  // The reset placed at the first switch-on is due at minute 30. After 20 minutes the modems are
  // switched on again, and 10 minutes later the restart must come; a reset placed anew would have
  // waited until minute 50.
  Advance(20 * kMinute);
  EXPECT_EQ(Board().EnableModems(true), 1);
  Advance(10 * kMinute);
  EXPECT_EQ(Board().CallsOf("RestartSystem"),
            std::vector<std::string>{"RestartSystem(No active connections.)"});
  // The second switch-on still reaches the modem, even though it leaves the reset untouched.
  EXPECT_EQ(modem.Calls(), (std::vector<std::string>{"modem off", "modem on", "modem on"}));

  // With a connection up, the modems come back without a reset.
  Board().HandleActiveConnectionsCount(1);
  EXPECT_EQ(Board().EnableModems(false), 1);
  EXPECT_EQ(Board().EnableModems(true), 1);
  EXPECT_EQ(Queued(B::CONNECTIONLESS_RESET_JOB), 0);
  Board().ReleaseModem(&modem);
  EXPECT_EQ(modem.RefCount(), 0);
}

TEST_F(BehaviourTasks, SleepWithModemsDisabledSwitchesThemBackOnAfterTheMinutes) {
  vrxtest::CTestModem modem;
  // The modem is a local and the board belongs to the fixture, which lives longer, so Terminate
  // below has to give the reference back first.
  Board().RegisterModem(&modem);
  // The modems go off during the call, and a job is queued to switch them on when the given time
  // is reached.
  EXPECT_EQ(Board().ProcessSleepUntilCommand(m_wall.LocalWideText(120), DOL_WIRELESS_MODEMS_DISABLED), 1);
  EXPECT_EQ(Queued(B::ENABLE_MODEMS_JOB), 1);
  Advance(120 * kSecond - 1);
  // One microsecond before the 120 seconds the modem has seen only the switch-off.
  EXPECT_EQ(modem.Calls(), std::vector<std::string>{"modem off"});
  Advance(1);
  EXPECT_EQ(modem.Calls(), (std::vector<std::string>{"modem off", "modem on"}));
  EXPECT_TRUE(Board().AreModemsEnabled());
  EXPECT_TRUE(Board().CallsOf("SleepUntil").empty());
  // The end releases the modem.
  Board().Terminate();
  EXPECT_EQ(modem.RefCount(), 0);
}

TEST_F(BehaviourTasks, SleepCommandsRefuseOtherLimitsAndRestartOnAnInsaneClock) {
  // Five minutes and 600 seconds are both valid times, so the limit alone can be the reason for
  // the refusal.
  for (EDeviceOperationLimit eLimit : {DOL_UNDEFINED, DOL_NORMAL_OPERATION}) {
    Log().Clear();
    EXPECT_EQ(Board().ProcessSleepMinutesCommand(5, eLimit), 0);
    EXPECT_EQ(Board().ProcessSleepUntilCommand(m_wall.LocalWideText(600), eLimit), 0);
    // The message carries the limit as its number, and the count of 2 is one entry for each of the
    // two commands.
    EXPECT_EQ(Log().Count("Invalid sleep operation limit: " + std::to_string(eLimit)), 2);
  }
  EXPECT_TRUE(Board().CallsOf("SleepUntil").empty());

  // 2001: the clock was never set.
  m_wall.Set(static_cast<unsigned long long>(
      mu::STimeComponents(2001, 1, 1, 0, 0, 0).GetStandardTimeValue()));
  // Five minutes would be accepted on a sane clock. Here the command asks for a restart and
  // returns 0, since a wake time reckoned from a wrong clock means nothing.
  EXPECT_EQ(Board().ProcessSleepMinutesCommand(5, DOL_COMPLETE_SHUTDOWN), 0);
  EXPECT_EQ(Board().ProcessSleepUntilCommand(L"2030/01/01 00:00:00", DOL_COMPLETE_SHUTDOWN), 0);
  EXPECT_EQ(Board().CallsOf("RestartSystem"),
            (std::vector<std::string>{"RestartSystem(Sleep while current time is insane)",
                                      "RestartSystem(Sleep while current time is insane)"}));
  EXPECT_TRUE(Board().CallsOf("SleepUntil").empty());
  // The minutes are checked before the clock.
  EXPECT_EQ(Board().ProcessSleepMinutesCommand(1, DOL_COMPLETE_SHUTDOWN), 0);
  // The count stays at two: the one-minute command was refused before the clock was looked at and
  // asked for no further restart.
  EXPECT_EQ(Board().CallsOf("RestartSystem").size(), 2u);
}

// ---- Woken by an input port -------------------------------------------------------------------

class BehaviourPortWakeup : public BehaviourTasks {
 protected:
  // Runs after the base constructor and before any PrepareDevice. Both ports rest at 0, so a value
  // of 1 is an alarm, and the limit before going back to sleep is five minutes.
  BehaviourPortWakeup() {
    Board().Records().m_Config.m_vInPorts.resize(2);
    Board().Records().m_Config.m_vInPorts[0].m_iDefaultValue = 0;
    Board().Records().m_Config.m_vInPorts[1].m_iDefaultValue = 0;
    Board().Records().m_Rules.SetPortWakeupTime(5);
    Board().Records().m_Status.m_bPortWakeup = true;
    // The connection-less reset is kept out, so that a restart cannot mix with the shutdowns these
    // tests wait for.
    m_params.m_bMaxIdleTimeEnabled = false;
  }
  std::vector<std::string> Events() { return m_rig.Monitor().Events(); }
};

TEST_F(BehaviourPortWakeup, PreparingAWokenUnitTellsEverybody) {
  // The result is 1 for a unit woken by a port; the last test below gets 0 with the flag off.
  EXPECT_EQ(Board().PrepareDevice(), 1);
  EXPECT_EQ(Events(), std::vector<std::string>{"7:36"});
}

TEST_F(BehaviourPortWakeup, SleepsAgainWhenTheAlarmsAreGone) {
  ASSERT_EQ(Board().PrepareDevice(), 1);
  // The alarm starts: no sleep while a port is active.
  EXPECT_EQ(Board().HandleInPortValue(0, 1), 1);
  EXPECT_EQ(Queued(B::PORT_WAKEUP_SLEEP_JOB), 0);
  EXPECT_EQ(Board().HandleInPortValue(1, 1), 1);
  // One port at rest is not enough: the sleep is scheduled only when no port differs from its
  // default value.
  EXPECT_EQ(Board().HandleInPortValue(0, 0), 1);
  EXPECT_EQ(Queued(B::PORT_WAKEUP_SLEEP_JOB), 0) << "port 1 is still in alarm";
  // The last one is gone: the limit starts.
  EXPECT_EQ(Board().HandleInPortValue(1, 0), 1);
  EXPECT_EQ(Queued(B::PORT_WAKEUP_SLEEP_JOB), 1);
  auto vSent = Log().Find("Locally sending device to sleep");
  ASSERT_EQ(vSent.size(), 1u);
  EXPECT_EQ(vSent[0].Param("Minutes"), "5");
  Advance(5 * kMinute - 1);
  EXPECT_TRUE(Board().CallsOf("Shutdown").empty());
  Advance(1);
  // This way back to sleep is a plain shutdown with a reason, not a SleepUntil with a wake time.
  EXPECT_EQ(Board().CallsOf("Shutdown"), std::vector<std::string>{"Shutdown(Alarms are gone)"});
}

TEST_F(BehaviourPortWakeup, ANewAlarmResetsTheSleepSchedule) {
  ASSERT_EQ(Board().PrepareDevice(), 1);
  ASSERT_EQ(Board().HandleInPortValue(0, 1), 1);
  ASSERT_EQ(Board().HandleInPortValue(0, 0), 1);
  ASSERT_EQ(Queued(B::PORT_WAKEUP_SLEEP_JOB), 1);
  // Four of the five minutes pass before the new alarm. The first job would have been due at
  // minute 5; after the reset the shutdown comes at minute 9.
  Advance(4 * kMinute);
  EXPECT_EQ(Board().HandleInPortValue(0, 1), 1);
  EXPECT_EQ(Queued(B::PORT_WAKEUP_SLEEP_JOB), 0);
  EXPECT_EQ(Log().Count("Local sleep schedule reset"), 1);
  // Back at rest: five full minutes again.
  EXPECT_EQ(Board().HandleInPortValue(0, 0), 1);
  Advance(5 * kMinute - 1);
  EXPECT_TRUE(Board().CallsOf("Shutdown").empty());
  Advance(1);
  EXPECT_EQ(Board().CallsOf("Shutdown").size(), 1u);
}

TEST_F(BehaviourPortWakeup, LimitZeroSleepsAtOnceAndANegativeLimitNever) {
  Board().Records().m_Rules.SetPortWakeupTime(0);
  ASSERT_EQ(Board().PrepareDevice(), 1);
  ASSERT_EQ(Board().HandleInPortValue(0, 1), 1);
  ASSERT_EQ(Board().HandleInPortValue(0, 0), 1);
  // Moves no time but still polls, so a job that is due at once gets its turn.
  Advance(0);
  EXPECT_EQ(Board().CallsOf("Shutdown").size(), 1u);

  Board().ChangeRecords([](SBehaviourRecords& r) { r.m_Rules.SetPortWakeupTime(-1); });
  ASSERT_EQ(Board().HandleInPortValue(0, 1), 1);
  ASSERT_EQ(Board().HandleInPortValue(0, 0), 1);
  // A negative limit places no job at all, so the shutdown counted below is still the one from
  // limit 0.
  EXPECT_EQ(Queued(B::PORT_WAKEUP_SLEEP_JOB), 0);
  Advance(kHour);
  EXPECT_EQ(Board().CallsOf("Shutdown").size(), 1u);
}

TEST_F(BehaviourPortWakeup, AUnitNotWokenByAPortKeepsNoLimit) {
  // The ports and the five-minute limit stay as the fixture set them; the flag alone decides
  // whether the limit applies.
  Board().Records().m_Status.m_bPortWakeup = false;
  ASSERT_EQ(Board().PrepareDevice(), 0);
  EXPECT_TRUE(Events().empty());
  ASSERT_EQ(Board().HandleInPortValue(0, 1), 1);
  ASSERT_EQ(Board().HandleInPortValue(0, 0), 1);
  EXPECT_EQ(Queued(B::PORT_WAKEUP_SLEEP_JOB), 0);
}

}  // namespace
