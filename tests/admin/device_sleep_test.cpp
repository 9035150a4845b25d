// Sleep management of relayed devices on one injected clock that drives
// both the main scheduler and the local time: the Daily minutes around
// the wake-up time, the sleep decision (port wake-up, a port in alarm, a
// backup running), Temporary actions that have passed, wake-up tests and
// oversleep, the administrator's edit, and the XML form in the settings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "admin/DeviceSleepControl.h"
#include "admin/ServerParamsStorage.h"
#include "core/Scheduler.h"

namespace {

constexpr int kDevice = 7;
// One minute in microseconds, the scheduler's unit. The long long type keeps products such as 40 *
// kMinute out of int arithmetic.
constexpr long long kMinute = 60000000LL;

// Monotonic microseconds and, from them, the local time since a base.
class CSleepClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow; }
  // The division drops fractions, so local time moves on only with each full second of the
  // monotonic clock.
  void LocalNow(mu::STimeComponents& tc) const { tc.FromStandardTimeValue(m_llBase + m_llNow / 1000000LL); }
  // Subtracts the seconds already elapsed so that LocalNow returns tc at this moment. With m_llNow
  // at 60000000 the base becomes tc minus 60, and adding the 60 back gives tc. The monotonic clock
  // stays put, so setting the local time does not bring pending jobs closer.
  void SetLocal(const mu::STimeComponents& tc) { m_llBase = tc.GetStandardTimeValue() - m_llNow / 1000000LL; }
  long long m_llNow = 0;
  long long m_llBase = 0;
};

// Tests pose the device's situation through the first three fields and read back what the control
// did from the counter and the vectors. The vectors hold copies, so a command can be checked after
// the call that sent it has returned.
class CFakeOwner : public IDeviceSleepOwner {
 public:
  bool HasDevice(int) override { return m_bHasDevice; }
  int GetNumDeviceInputPortsInAlarmState(int) override { return m_iPortsInAlarm; }
  void DistributeDeviceEvent(const SCaptureDeviceEvent& event) override { m_vEvents.push_back(event); }
  void SendSleepCommand(SCaptureDeviceCommand& command) override { m_vCommands.push_back(command); }
  bool IsBackingUpDeviceRecordings(int) override { return m_bBackingUp; }
  bool SaveSleepSettings() override {
    ++m_iSaves;
    return true;
  }
  CStickyPtr<IXMLLogger> GetSleepLogger() override { return CStickyPtr<IXMLLogger>(); }

  bool m_bHasDevice = true;
  int m_iPortsInAlarm = 0;
  bool m_bBackingUp = false;
  int m_iSaves = 0;
  std::vector<SCaptureDeviceEvent> m_vEvents;
  std::vector<SCaptureDeviceCommand> m_vCommands;
};

class DeviceSleep : public ::testing::Test {
 protected:
  // Members are built in the order they are declared below, not in the order of this list. The
  // clock has to come before the scheduler that takes its address, and the map and owner before
  // the control that works on them. Keep that order when adding fields.
  DeviceSleep()
      : m_pScheduler(new AutoDeleteThreadObjectImpl<CScheduler>(&m_clock)),
        m_control(m_map, m_owner, [this](mu::STimeComponents& tc) { m_clock.LocalNow(tc); }) {
    m_clock.SetLocal(mu::STimeComponents(2026, 12, 20, 12, 0, 0));
    m_control.SetScheduler(m_pScheduler.Get());
  }
  // Detaches the control while the scheduler, map and owner still exist; the members are destroyed
  // only after this body.
  ~DeviceSleep() override { m_control.SetScheduler(nullptr); }

  // Time jumps in one step and the scheduler is polled once afterwards. A job due anywhere inside
  // the step therefore runs with the clock at the end of the step, which is why tests of an exact
  // limit stop just before it and then advance the rest.
  void Advance(long long llMicroseconds) {
    m_clock.m_llNow += llMicroseconds;
    (void)m_pScheduler->Poll();
  }
  void Manage(const SSleepManagementFields& fields) { m_map.ManageSleepForDevice(kDevice, fields); }
  // The date given for the lookup lies long before the times used in these tests, so a Temporary
  // entry cannot count as passed merely because it is read here. A change to Undefined seen
  // through this helper was made by the control.
  SSleepManagementFields Fields() {
    return m_map.GetSleepingStateForDevice(kDevice, mu::STimeComponents(2000, 1, 1, 0, 0, 0))->GetFields();
  }
  // The device connects and reports: status, then its first status extension.
  void Report(bool bPortWakeup = false) {
    CCaptureDeviceStatus status;
    status.m_iDeviceID = kDevice;
    status.m_wsName = L"Van 3";
    status.m_bPortWakeup = bPortWakeup;
    m_control.HandleDeviceStatus(status);
    CCaptureDeviceStatusExtension extension;
    extension.m_iDeviceID = kDevice;
    m_control.HandleStatusExtension(extension);
  }
  void Event(SCaptureDeviceEvent::EEventType eType) {
    SCaptureDeviceEvent event;
    event.m_eType = eType;
    event.m_iDeviceID = kDevice;
    m_control.HandleDeviceEvent(event);
  }
  // Looks for the job's label in the scheduler's printed queue. The buffer starts zeroed, so it is
  // a valid empty string even if nothing is written to it.
  bool QueueHas(const char* szLabel) {
    char szQueue[4096] = {0};
    (void)m_pScheduler->PrintQueue(szQueue, sizeof(szQueue));
    return std::string(szQueue).find(szLabel) != std::string::npos;
  }

  CSleepClock m_clock;
  CStickyPtr<IScheduler> m_pScheduler;
  CSleepableDevicesMap m_map;
  CFakeOwner m_owner;
  CDeviceSleepControl m_control;
};

// Fields not set here keep their defaults, so a test states just what matters to it. The operation
// limit, for one, stays at complete shutdown.
SSleepManagementFields Action(ESleepManagementAction eAction, int iMinutes = 0) {
  SSleepManagementFields fields;
  fields.m_eAction = eAction;
  fields.m_iMinutes = iMinutes;
  return fields;
}

// ---- The command ----------------------------------------------------------------------------

TEST_F(DeviceSleep, DailyAsksForTheMinutesToTheNextWakeupAtLeastTwo) {
  struct {
    // The wake-up time is minute 1410 of the day, 23:30, and the seconds are ignored. 23:28 leaves
    // 2 minutes. 23:29 leaves 1, below the minimum of two, so a day is added: 1 + 1440 = 1441. At
    // 23:30 the difference is 0 and becomes 1440. At 23:59 it is 1410 - 1439 = -29, which becomes
    // 1411.
    int iHour, iMinute, iExpected;
  } const cases[] = {{23, 28, 2}, {23, 29, 1441}, {23, 30, 1440}, {0, 0, 1410}, {23, 59, 1411}};
  for (const auto& c : cases) {
    m_owner.m_vCommands.clear();
    m_clock.SetLocal(mu::STimeComponents(2026, 12, 20, c.iHour, c.iMinute, 30));
    SSleepManagementFields fields = Action(SMA_DAILY, 1410);
    fields.m_eOperationLimit = DOL_WIRELESS_MODEMS_DISABLED;
    Manage(fields);
    Report();
    ASSERT_EQ(m_owner.m_vCommands.size(), 1u) << c.iHour << ":" << c.iMinute;
    EXPECT_EQ(m_owner.m_vCommands[0].m_eType, SCaptureDeviceCommand::CMD_SLEEP_MINUTES);
    EXPECT_EQ(m_owner.m_vCommands[0].m_iValue, c.iExpected) << c.iHour << ":" << c.iMinute;
    EXPECT_EQ(m_owner.m_vCommands[0].m_eOperationLimit, DOL_WIRELESS_MODEMS_DISABLED);
    EXPECT_EQ(m_owner.m_vCommands[0].m_iDeviceID, kDevice);
    // Ends this stay, so the next case starts with a newly connected device.
    Event(SCaptureDeviceEvent::EVT_DEVICE_DISCONNECTED);
  }
}

TEST_F(DeviceSleep, EachActionSendsItsCommandAndCountsIt) {
  SSleepManagementFields temporary = Action(SMA_TEMPORARY);
  // Later than the fixture's local time of noon on the 20th, so the entry has not passed and the
  // command is sent.
  temporary.m_wsTime = L"2026/12/21 06:00:00";
  struct {
    SSleepManagementFields fields;
    SCaptureDeviceCommand::ECommandType eType;
  } const cases[] = {{Action(SMA_REPEATING, 30), SCaptureDeviceCommand::CMD_SLEEP_MINUTES},
                     {temporary, SCaptureDeviceCommand::CMD_SLEEP_UNTIL},
                     {Action(SMA_INDEFINITE), SCaptureDeviceCommand::CMD_SLEEP_INDEFINITELY}};
  for (const auto& c : cases) {
    m_owner.m_vCommands.clear();
    // Replaces the whole entry, count included. That is why each case expects exactly 2 below and
    // not a running total.
    Manage(c.fields);
    Report();
    Report();  // a later status while it stays repeats the decision
    ASSERT_EQ(m_owner.m_vCommands.size(), 2u);
    EXPECT_EQ(m_owner.m_vCommands[0].m_eType, c.eType);
    EXPECT_EQ(Fields().m_iNumShutdowns, 2);
    Event(SCaptureDeviceEvent::EVT_DEVICE_DISCONNECTED);
  }
  // The vector still holds the commands of the last case, whose entry left the operation limit at
  // its default.
  EXPECT_EQ(m_owner.m_vCommands[0].m_eOperationLimit, DOL_COMPLETE_SHUTDOWN);
}

TEST_F(DeviceSleep, NothingIsSentWithoutAnEntryOrForUndefinedAndOutOfRangeActions) {
  // Runs before the first Manage, so the map has no entry for the device yet.
  Report();
  Manage(Action(SMA_UNDEFINED, 5));
  Report();
  // The value 9 stands for an action outside the known ones. It must neither send a command nor
  // raise the count.
  Manage(Action(static_cast<ESleepManagementAction>(9), 5));
  Report();
  EXPECT_TRUE(m_owner.m_vCommands.empty());
  EXPECT_EQ(Fields().m_iNumShutdowns, 0);
}

// ---- The decision ---------------------------------------------------------------------------

TEST_F(DeviceSleep, PortWakeupAlarmAndBackupDecideWhetherAndWhenItSleeps) {
  // The port wake-up minutes matter only when a port woke the device: -1 keeps it awake, 0 sends
  // the command at once and 10 queues a job. An alarm or a running backup holds the command back
  // without queuing anything, so a later notification has to bring the decision up again.
  struct {
    const char* szCase;
    bool bWokenByPort;
    int iPortWakeupMinutes;
    int iPortsInAlarm;
    bool bBackingUp;
    size_t nSentAtOnce;
    bool bJob;
  } const cases[] = {
      {"not woken", false, -1, 0, false, 1, false},    {"woken, stays awake", true, -1, 0, false, 0, false},
      {"woken, 0 minutes", true, 0, 0, false, 1, false}, {"woken, 10 minutes", true, 10, 0, false, 0, true},
      {"port in alarm", false, 0, 1, false, 0, false},  {"backup running", false, 0, 0, true, 0, false},
  };
  for (const auto& c : cases) {
    m_owner.m_vCommands.clear();
    m_owner.m_iPortsInAlarm = c.iPortsInAlarm;
    m_owner.m_bBackingUp = c.bBackingUp;
    SSleepManagementFields fields = Action(SMA_REPEATING, 30);
    fields.m_iPortWakeupMinutes = c.iPortWakeupMinutes;
    Manage(fields);
    Report(c.bWokenByPort);
    EXPECT_EQ(m_owner.m_vCommands.size(), c.nSentAtOnce) << c.szCase;
    EXPECT_EQ(QueueHas(CDeviceSleepControl::kSleepJobLabel), c.bJob) << c.szCase;
    Event(SCaptureDeviceEvent::EVT_DEVICE_DISCONNECTED);
    // The disconnect has to drop the job of the 10 minute case, or it would later send a command
    // to a device that has left.
    EXPECT_FALSE(QueueHas(CDeviceSleepControl::kSleepJobLabel)) << c.szCase;
  }
}

TEST_F(DeviceSleep, APortWakeupWindowMovesOnWithEachStatusAndEndsInTheCommand) {
  SSleepManagementFields fields = Action(SMA_REPEATING, 30);
  fields.m_iPortWakeupMinutes = 10;
  Manage(fields);
  Report(true);
  Advance(9 * kMinute);
  CCaptureDeviceStatus status;
  status.m_iDeviceID = kDevice;
  status.m_bPortWakeup = true;
  m_control.HandleDeviceStatus(status);  // the window starts again
  // The first window would have ended at minute 10, but the status at minute 9 moved the end to
  // minute 19. Minute 18 is therefore still quiet, and the one further minute brings the command.
  Advance(9 * kMinute);
  EXPECT_TRUE(m_owner.m_vCommands.empty());
  Advance(1 * kMinute);
  ASSERT_EQ(m_owner.m_vCommands.size(), 1u);
  // The command carries the 30 minutes of the Repeating action, not the 10 of the window.
  EXPECT_EQ(m_owner.m_vCommands[0].m_iValue, 30);
  EXPECT_FALSE(QueueHas(CDeviceSleepControl::kSleepJobLabel));
}

TEST_F(DeviceSleep, APortInAlarmDropsThePendingJobAndItsReturnSendsTheCommand) {
  SSleepManagementFields fields = Action(SMA_INDEFINITE);
  fields.m_iPortWakeupMinutes = 10;
  Manage(fields);
  Report(true);
  ASSERT_TRUE(QueueHas(CDeviceSleepControl::kSleepJobLabel));
  m_owner.m_iPortsInAlarm = 1;
  // The event itself carries no port value. The control learns of the alarm by asking the owner,
  // so the count has to be set before the event is delivered.
  Event(SCaptureDeviceEvent::EVT_INPUT_PORT_VALUE_SET);
  EXPECT_FALSE(QueueHas(CDeviceSleepControl::kSleepJobLabel));
  EXPECT_TRUE(m_owner.m_vCommands.empty());
  // Back to normal, and no longer counted as woken by the port.
  m_owner.m_iPortsInAlarm = 0;
  CCaptureDeviceStatus status;
  status.m_iDeviceID = kDevice;
  m_control.HandleDeviceStatus(status);
  ASSERT_EQ(m_owner.m_vCommands.size(), 1u);
  EXPECT_EQ(m_owner.m_vCommands[0].m_eType, SCaptureDeviceCommand::CMD_SLEEP_INDEFINITELY);
}

TEST_F(DeviceSleep, ATemporaryTimeThatHasPassedBecomesUndefinedAndIsNotSent) {
  // One time is a second before the fixture's noon and the other cannot be read as a time; both
  // must end the same way.
  for (const wchar_t* wszTime : {L"2026/12/20 11:59:59", L"not a time"}) {
    SSleepManagementFields fields = Action(SMA_TEMPORARY);
    fields.m_wsTime = wszTime;
    Manage(fields);
    Report();
    EXPECT_TRUE(m_owner.m_vCommands.empty());
    EXPECT_EQ(Fields().m_eAction, SMA_UNDEFINED);
  }
  CServerParamsStorage storage;
  // Puts the changed entry into the settings to show that the saved form carries the new action
  // too, so a reload does not bring the Temporary one back.
  storage.GetSleepManagement().ManageSleepForDevice(kDevice, Fields());
  std::string sXML;
  ASSERT_TRUE(storage.Save(sXML));
  EXPECT_NE(sXML.find("vrx:Type=\"Undefined\""), std::string::npos) << sXML;
}

// ---- Wake-up tests --------------------------------------------------------------------------

TEST_F(DeviceSleep, ADeviceThatOversleepsRaisesTheEventAndIsLateUntilItReports) {
  SSleepManagementFields fields = Action(SMA_REPEATING, 60);
  fields.m_iMaxWakeupMinutes = 5;
  Manage(fields);
  Report();
  Event(SCaptureDeviceEvent::EVT_DEVICE_DISCONNECTED);
  EXPECT_EQ(Fields().m_wsLastSeenTime, L"2026/12/20 12:00:00");
  // The test is due 60 + 5 = 65 minutes after the disconnect. One second before that nothing may
  // have happened; the next step lands exactly on the limit and must raise the event.
  Advance(65 * kMinute - 1000000LL);
  EXPECT_TRUE(m_owner.m_vEvents.empty());
  Advance(1000000LL);
  ASSERT_EQ(m_owner.m_vEvents.size(), 1u);
  EXPECT_EQ(m_owner.m_vEvents[0].m_eType, SCaptureDeviceEvent::EVT_DEVICE_OVERSLEEP);
  EXPECT_EQ(m_owner.m_vEvents[0].m_iDeviceID, kDevice);
  EXPECT_TRUE(Fields().m_bLate);
  // A report from the device is what clears the late mark; raising the event leaves it set.
  Report();
  EXPECT_FALSE(Fields().m_bLate);
}

TEST_F(DeviceSleep, ReconnectingInTimeOrNoGraceMeansNoOversleep) {
  SSleepManagementFields fields = Action(SMA_REPEATING, 60);
  fields.m_iMaxWakeupMinutes = 5;
  Manage(fields);
  Event(SCaptureDeviceEvent::EVT_DEVICE_DISCONNECTED);
  Advance(30 * kMinute);
  // Back after 30 of the 65 minutes, which has to cancel the pending wake-up test.
  Event(SCaptureDeviceEvent::EVT_DEVICE_CONNECTED);
  // Both -1 and 0 grace minutes turn the watch off, so the disconnect queues no test at all.
  for (int iGrace : {-1, 0}) {
    fields.m_iMaxWakeupMinutes = iGrace;
    Manage(fields);
    Event(SCaptureDeviceEvent::EVT_DEVICE_DISCONNECTED);
    EXPECT_FALSE(QueueHas(CDeviceSleepControl::kWakeupTestLabel)) << iGrace;
  }
  // A full day is far beyond the 65 minutes, so a test left over from the first disconnect would
  // have fired by now.
  Advance(24 * 60 * kMinute);
  EXPECT_TRUE(m_owner.m_vEvents.empty());
}

TEST_F(DeviceSleep, LoadedEntriesOfDevicesAwayAreWatchedAfterARestart) {
  const char* szXML =
      "<vrx:ServerParameters xmlns:vrx=\"http://www.velmarix.com/VRX\">"
      "<vrx:SleepManagementActions>"
      "<vrx:SleepManagementAction vrx:DeviceID=\"7\" vrx:Type=\"Repeating\" vrx:Minutes=\"1\""
      " vrx:MaxWakeupMinutes=\"1\" vrx:LastSeenTime=\"2026/12/20 11:59:30\"/>"
      "</vrx:SleepManagementActions></vrx:ServerParameters>";
  CServerParamsStorage storage;
  ASSERT_TRUE(storage.Load(szXML, static_cast<int>(strlen(szXML))));
  // A second control on the loaded map, sharing the fixture's scheduler, owner and clock. The
  // fixture's own map stays empty, so the single event expected below comes from the loaded entry.
  CDeviceSleepControl control(storage.GetSleepManagement(), m_owner,
                              [this](mu::STimeComponents& tc) { m_clock.LocalNow(tc); });
  control.SetScheduler(m_pScheduler.Get());
  control.ScheduleWakeupTests();
  // The limit counts from the stored last seen time, not from the restart: 11:59:30 plus 1 minute
  // of sleep and 1 of grace is 12:01:30, 90 seconds after the fixture's noon.
  Advance(90 * 1000000LL);
  ASSERT_EQ(m_owner.m_vEvents.size(), 1u);
  EXPECT_EQ(m_owner.m_vEvents[0].m_eType, SCaptureDeviceEvent::EVT_DEVICE_OVERSLEEP);
  // The local control and its storage end with this test body, while the fixture's scheduler lives
  // on, so the control is detached first.
  control.SetScheduler(nullptr);
}

TEST_F(DeviceSleep, DelaysOfLongWindowsDoNotWrap) {
  SSleepManagementFields fields = Action(SMA_REPEATING, 30);
  fields.m_iPortWakeupMinutes = 40;  // 2.4e9 microseconds
  Manage(fields);
  Report(true);
  // A signed 32-bit count ends at 2147483647 microseconds, a little under 36 minutes. The
  // 2400000000 needed here would wrap to a negative delay and the job would run at this poll, well
  // before minute 40.
  Advance(39 * kMinute);
  EXPECT_TRUE(m_owner.m_vCommands.empty());
  Advance(1 * kMinute);
  EXPECT_EQ(m_owner.m_vCommands.size(), 1u);
}

// ---- The administrator's edit ---------------------------------------------------------------

TEST_F(DeviceSleep, AnEditRestartsTheCountAndAppliesOrWatches) {
  SSleepManagementFields fields = Action(SMA_REPEATING, 15);
  // The count and late mark passed in must not survive the edit. The count restarts at 0 and the
  // command sent at once makes it 1, not 10.
  fields.m_iNumShutdowns = 9;
  fields.m_bLate = true;
  m_control.HandleSleepManagementEntryChange(kDevice, fields);
  ASSERT_EQ(m_owner.m_vCommands.size(), 1u);
  EXPECT_EQ(Fields().m_iNumShutdowns, 1);
  EXPECT_FALSE(Fields().m_bLate);
  // Away: a test from the edited entry instead of a command.
  m_owner.m_bHasDevice = false;
  fields = Action(SMA_TEMPORARY);
  fields.m_wsTime = L"2026/12/20 13:00:00";
  fields.m_iMaxWakeupMinutes = 2;
  m_control.HandleSleepManagementEntryChange(kDevice, fields);
  EXPECT_EQ(m_owner.m_vCommands.size(), 1u);
  EXPECT_EQ(Fields().m_iNumShutdowns, 0);
  // The Temporary time of 13:00 is 60 minutes away and the grace adds 2, so the test is due
  // exactly now.
  Advance(62 * kMinute);
  EXPECT_EQ(m_owner.m_vEvents.size(), 1u);
  EXPECT_GE(m_owner.m_iSaves, 2);
}

// ---- The XML form ---------------------------------------------------------------------------

TEST(SleepManagementXML, EveryStoredFieldComesBackAndTheFirstOfAnIDWins) {
  CServerParamsStorage storage;
  SSleepManagementFields daily;
  daily.m_eAction = SMA_DAILY;
  daily.m_eOperationLimit = DOL_NORMAL_OPERATION;
  daily.m_iMinutes = 1410;
  daily.m_iNumShutdowns = 4;
  daily.m_iPortWakeupMinutes = -1;
  daily.m_iMaxWakeupMinutes = 12;
  daily.m_dPartialBatteryPower = 0.5;
  // Characters with a meaning in XML, so the name returns intact only if saving escapes them and
  // loading undoes it.
  daily.m_wsName = L"Van <3> & \"co\"";
  daily.m_wsLastSeenTime = L"2026/12/20 10:00:00";
  daily.m_bLate = true;
  daily.m_bWokenByPort = true;  // not stored
  storage.GetSleepManagement().ManageSleepForDevice(3, daily);
  SSleepManagementFields temporary;
  temporary.m_eAction = SMA_TEMPORARY;
  temporary.m_iMinutes = 99;  // not stored for this action
  temporary.m_wsTime = L"2027/01/01 00:00:00";
  storage.GetSleepManagement().ManageSleepForDevice(1, temporary);
  std::string sXML;
  ASSERT_TRUE(storage.Save(sXML));
  // Entries are written in order of device ID: 1 comes before 3 although 3 was added first.
  EXPECT_LT(sXML.find("vrx:DeviceID=\"1\""), sXML.find("vrx:DeviceID=\"3\""));

  // A second element of ID 3 comes after the first and is ignored.
  const std::string sEntry = "<vrx:SleepManagementAction vrx:DeviceID=\"3\" vrx:Type=\"Indefinite\"/>";
  const size_t nEnd = sXML.find("</vrx:SleepManagementActions>");
  ASSERT_NE(nEnd, std::string::npos);
  // Inserting before the closing tag places the duplicate after the saved entry of ID 3. The
  // element with another name has an ID of its own, so it would raise the device count to 3 if it
  // were read.
  sXML.insert(nEnd, sEntry + "<vrx:Other vrx:DeviceID=\"5\"/>");
  CServerParamsStorage loaded;
  ASSERT_TRUE(loaded.Load(sXML.data(), static_cast<int>(sXML.size())));
  CSleepableDevicesMap& map = loaded.GetSleepManagement();
  ASSERT_EQ(map.GetNumDevices(), 2);
  // Earlier than the stored Temporary time in 2027, so that entry is returned with its action
  // unchanged.
  const mu::STimeComponents past(2000, 1, 1, 0, 0, 0);
  SSleepManagementFields back = map.GetSleepingStateForDevice(3, past)->GetFields();
  EXPECT_EQ(back.m_eAction, SMA_DAILY);
  EXPECT_EQ(back.m_eOperationLimit, DOL_NORMAL_OPERATION);
  EXPECT_EQ(back.m_iMinutes, 1410);
  EXPECT_EQ(back.m_iNumShutdowns, 4);
  EXPECT_EQ(back.m_iPortWakeupMinutes, -1);
  EXPECT_EQ(back.m_iMaxWakeupMinutes, 12);
  EXPECT_DOUBLE_EQ(back.m_dPartialBatteryPower, 0.5);
  EXPECT_EQ(back.m_wsName, daily.m_wsName);
  EXPECT_EQ(back.m_wsLastSeenTime, daily.m_wsLastSeenTime);
  EXPECT_TRUE(back.m_bLate);
  EXPECT_FALSE(back.m_bWokenByPort);
  back = map.GetSleepingStateForDevice(1, past)->GetFields();
  EXPECT_EQ(back.m_eAction, SMA_TEMPORARY);
  EXPECT_EQ(back.m_wsTime, temporary.m_wsTime);
  EXPECT_EQ(back.m_iMinutes, 0);
}

TEST(SleepManagementXML, UnknownTextsKeepTheDefaults) {
  const char* szXML =
      "<vrx:ServerParameters xmlns:vrx=\"http://www.velmarix.com/VRX\"><vrx:SleepManagementActions>"
      "<vrx:SleepManagementAction vrx:DeviceID=\"2\" vrx:Type=\"repeating\" vrx:Minutes=\"5\""
      " vrx:OperationLimit=\"Off\"/>"
      "<vrx:SleepManagementAction vrx:Type=\"Daily\"/>"
      "</vrx:SleepManagementActions></vrx:ServerParameters>";
  CServerParamsStorage storage;
  ASSERT_TRUE(storage.Load(szXML, static_cast<int>(strlen(szXML))));
  // The second element has no ID and adds no entry, so one device is left.
  ASSERT_EQ(storage.GetSleepManagement().GetNumDevices(), 1);
  const SSleepManagementFields back =
      storage.GetSleepManagement().GetSleepingStateForDevice(2, mu::STimeComponents())->GetFields();
  // The type text is matched with its case: "repeating" is not "Repeating", so the action stays
  // undefined.
  EXPECT_EQ(back.m_eAction, SMA_UNDEFINED);
  EXPECT_EQ(back.m_eOperationLimit, DOL_COMPLETE_SHUTDOWN);
  EXPECT_EQ(back.m_iMinutes, 0);  // read only for Repeating and Daily
}

}  // namespace
