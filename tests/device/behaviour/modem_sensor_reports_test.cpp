// What the modem managers, the board and the hub report to the behaviour:
// modem identity, signal, provider, technology and the network's address;
// thermometers, battery, storage, motion and video signal. Each report is
// checked for the events, monitor messages, log lines and SMS it gives,
// through a real hub with a local monitor.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/device/test_board.h"

namespace {

using vrxtest::CBehaviourMonitor;
using vrxtest::CSMSBoard;
using vrxtest::CTestBoard;
using vrxtest::CTestHubInstance;
using vrxtest::CTestModem;
using EEvent = SCaptureDeviceEvent::EEventType;

// This ID reaches the expected texts as a literal, in "VRX ID=7", "signal 7 ..." and "motion 7",
// so changing it means changing those strings as well.
constexpr int kDevice = 7;

// Each test gets a fresh board joined to its own hub, with one local monitor that records what the
// hub passes on. Tests call the board as a modem manager or sensor would, then compare the
// monitor's events and calls, the hub's log and the board's SMS list. Time moves only through
// Advance.
class ModemSensorReportsTest : public ::testing::Test {
 protected:
  // The hub is declared last but is already built when this body runs, so it can be used here. The
  // device ID and the channel count are set before PrepareDevice, and the monitor is registered
  // before it too.
  ModemSensorReportsTest() {
    m_board.ChangeRecords([](SBehaviourRecords& r) { r.m_Config.m_iDeviceID = kDevice; });
    m_board.SetMessagingProtocol(m_hub.Get());
    m_board.SetLogger(&m_hub.Logger());
    m_board.SetSaveable(&m_saveable);
    m_hub->RegisterCaptureDeviceHandler(&m_board);
    m_pMonitor.Reset(new AutoDeleteThreadObjectImpl<CBehaviourMonitor>());
    m_hub->RegisterMonitorHandler(m_pMonitor.Get());
    // Two channels make 0 and 1 the valid indexes; the motion and video signal tests use 5 and 2
    // as channels that do not exist.
    m_board.Records().m_Config.m_iNumVideoChannels = 2;
    m_board.PrepareDevice();
    // Preparing the device may itself send messages, log and save. Dropping all of that here lets
    // the tests compare whole event lists and exact counts from zero.
    m_pMonitor->Forget();
    m_hub.Logger().Clear();
    m_saveable.Clear();
  }
  ~ModemSensorReportsTest() override {
    // The logger belongs to the hub, and the hub, declared last, is destroyed before the board.
    // The board must therefore let go of both here, while they still exist.
    m_board.Terminate();
    m_board.SetMessagingProtocol(nullptr);
    m_board.SetLogger(nullptr);
    m_hub->ReleaseAllResources();
  }
  // Reduces the recorded events to type and name, in order of arrival. Comparing the whole vector
  // catches a missing event, an extra one and a wrong order alike.
  std::vector<std::pair<int, std::wstring>> Events() {
    std::vector<std::pair<int, std::wstring>> v;
    for (const auto& e : m_pMonitor->FullEvents()) v.emplace_back(e.m_eType, e.m_wsName);
    return v;
  }
  int Logged(const std::string& s) { return static_cast<int>(m_hub.Logger().Find(s).size()); }
  // Counts whole-string matches, so "signal 7 25" would not be counted for "signal 7 255".
  int Calls(const std::string& s) {
    int n = 0;
    for (const auto& c : m_pMonitor->Calls()) n += c == s;
    return n;
  }

  // Moving the clock runs nothing by itself; the poll afterwards lets the hub run the jobs that
  // have become due. A single large step is followed by a single poll.
  void Advance(long long llMicroseconds) {
    m_clock.Advance(llMicroseconds);
    m_hub->Poll();
  }

  // Members are destroyed in reverse order, so the clock, whose address the hub holds, has to stay
  // declared before the hub.
  vrxtest::CHubTestClock m_clock;
  vrxtest::CRecordingSaveable m_saveable;  // outlives the board
  CSMSBoard m_board;
  CStickyPtr<CBehaviourMonitor> m_pMonitor;
  CTestHubInstance m_hub{&m_clock};
};

// ---- Modems ----

TEST_F(ModemSensorReportsTest, ModemsGPSSwitchReachesEveryModem) {
  CTestModem first, second;
  m_board.RegisterModem(&first);
  m_board.RegisterModem(&second);
  // The return value is the number of modems switched, while the log gets one line for the whole
  // switch and not one per modem.
  EXPECT_EQ(2, m_board.EnableModemsGPS(false));
  EXPECT_EQ(first.Calls(), std::vector<std::string>{"gps off"});
  EXPECT_EQ(second.Calls(), std::vector<std::string>{"gps off"});
  EXPECT_EQ(1, Logged("Disable GPS"));
  // The modems live on this function's stack, so the board has to give them up before they go out
  // of scope.
  m_board.ReleaseModem(&first);
  m_board.ReleaseModem(&second);
}

TEST_F(ModemSensorReportsTest, SignalIsDistributedEachTimeAndLoggedOnChange) {
  // The cases share one board and depend on their order: the second 255 is quiet in the log
  // because the first came just before it. Strength runs up to 255, so 128 is 50.2 percent and is
  // logged as 50%.
  const struct {
    int iStrength;
    const char* szLog;  // null: not logged again
  } cases[] = {{255, "Signal strength: 100%"}, {255, nullptr}, {128, "Signal strength: 50%"}};
  for (const auto& c : cases) {
    m_hub.Logger().Clear();
    m_board.SetModemSignalStrength(c.iStrength);
    EXPECT_EQ(1, Calls("signal 7 " + std::to_string(c.iStrength))) << c.iStrength;
    // Compares the size of the whole log, so a repeated strength must not produce a line of any
    // other wording either.
    EXPECT_EQ(static_cast<int>(m_hub.Logger().Messages().size()), c.szLog ? 1 : 0);
    if (c.szLog) {
      EXPECT_EQ(1, Logged(c.szLog));
    }
    m_pMonitor->Forget();
  }
}

TEST_F(ModemSensorReportsTest, IdentityTextsAreLoggedAndTheIMEIGoesToTheStatus) {
  // The length argument decides where the text ends, not the terminator: 4 cuts "ACME-extra" to
  // "ACME", and 15 drops the "xx" after the IMEI below.
  m_board.SetModemManufacturer("ACME-extra", 4);
  m_board.SetModemModel("M1", 2);
  m_board.SetModemRevision("R7", 2);
  m_board.SetIMEI("356938035643809xx", 15);
  EXPECT_EQ(1, Logged("Modem manufacturer: ACME"));
  EXPECT_EQ(1, Logged("Modem model: M1"));
  EXPECT_EQ(1, Logged("Modem revision: R7"));
  EXPECT_EQ(1, Logged("Modem IMEI: 356938035643809"));
  EXPECT_EQ(L"356938035643809", m_board.CopyDeviceStatus().m_wsModemIMEI);
  // A new IMEI is saved with the parameters; the same one again is not.
  EXPECT_EQ(1, m_saveable.Saves());
  m_board.SetIMEI("356938035643809", 15);
  EXPECT_EQ(1, m_saveable.Saves());
}

TEST_F(ModemSensorReportsTest, ProviderAndTechnologyGiveOneEventPerChange) {
  // The narrow and the wide overload work on the same stored name, so the wide "Carrier" counts as
  // unchanged. The result is true only when the name was replaced; an empty name is refused and
  // leaves "Carrier" in place.
  EXPECT_TRUE(m_board.SetConnectionProviderName("Carrier"));
  EXPECT_FALSE(m_board.SetConnectionProviderName(L"Carrier"));
  EXPECT_FALSE(m_board.SetConnectionProviderName(""));
  // The byte C3 opens a two-byte sequence, but "(" cannot continue one, so the text has no valid
  // conversion.
  EXPECT_FALSE(m_board.SetConnectionProviderName("\xC3("));  // ill-formed UTF-8
  m_board.SetConnectionTechnology("LTE");
  m_board.SetConnectionTechnology("LTE");
  const std::vector<std::pair<int, std::wstring>> expected = {
      {EEvent::EVT_CONNECTION_PROVIDER_NAME, L"Carrier"},
      {EEvent::EVT_CONNECTION_TECHNOLOGY_CHANGE, L"LTE"}};
  EXPECT_EQ(expected, Events());
  EXPECT_EQ(1, Logged("Connection technology: LTE"));
  const CCaptureDeviceStatus status = m_board.CopyDeviceStatus();
  EXPECT_EQ(L"Carrier", status.m_wsConnectionProvider);
  EXPECT_EQ(L"LTE", status.m_wsConnectionTechnology);
}

TEST_F(ModemSensorReportsTest, EachNewAddressSendsOneSMSToTheConnectionNumber) {
  SApplicationConnectionParams params;
  params.m_wsConnSMSPhoneNumber = L"+4917012345";
  // The second call repeats the stored address and sends nothing; the third differs in its last
  // number and sends again.
  m_board.HandleModemConnectionIPAddress("10.1.2.3", params);
  m_board.HandleModemConnectionIPAddress("10.1.2.3", params);
  m_board.HandleModemConnectionIPAddress("10.1.2.4", params);
  SApplicationConnectionParams silent;
  // The address is new, but these parameters carry no phone number, so there is nowhere to send an
  // SMS.
  m_board.HandleModemConnectionIPAddress("10.1.2.5", silent);
  const std::vector<std::wstring> expected = {L"queue +4917012345 0 VRX ID=7\nIP=10.1.2.3",
                                              L"queue +4917012345 0 VRX ID=7\nIP=10.1.2.4"};
  EXPECT_EQ(expected, m_board.SMS());
}

// A board that keeps the modem status lines it is shown.
class CStatusLineBoard : public CTestBoard {
 public:
  void DisplayModemStatus(const char* sz) override { m_vLines.emplace_back(sz); }
  std::vector<std::string> m_vLines;
};

TEST(ModemStatusLine, LinesOfNinetyNineCharactersAreShownLongerOnesAreNot) {
  CStatusLineBoard board;
  const std::string s99(99, 'x');
  // 99 characters is the longest line shown. The "y" in the second format makes it 100, and that
  // line is dropped whole instead of being cut; an empty line is not shown either. One recorded
  // line therefore proves all three cases.
  board.DisplayModemStatusF("%s", s99.c_str());
  board.DisplayModemStatusF("%sy", s99.c_str());
  board.DisplayModemStatusF("%s", "");
  EXPECT_EQ(std::vector<std::string>{s99}, board.m_vLines);
}

// ---- Thermometers ----

TEST_F(ModemSensorReportsTest, HeatStateFollowsTheHottestThermometerWithAMaximum) {
  // With a maximum of 60, a reading of 45 gives state 0, 46 gives 1 and 56 gives 2. The
  // two-thermometer cases place the hotter reading first and then second, so a result taken from
  // only the first or the last thermometer would fail one of them.
  const struct {
    std::vector<std::pair<std::wstring, int>> vReadings;
    int iState;
  } cases[] = {{{{L"a", 56}}, 2},
               {{{L"a", 46}}, 1},
               {{{L"a", 45}}, 0},
               {{{L"a", 47}, {L"b", 58}}, 2},
               {{{L"a", 58}, {L"b", 47}}, 2},
               {{{L"c", 99}}, 0}};  // no maximum for "c"
  for (const auto& c : cases) {
    // All cases run on one board. Without the removal, the 58 left on "a" would still decide the
    // state in the last case, which expects 0. In the first round there is nothing to remove, and
    // the calls do no harm.
    m_board.RemoveDynamicThermometer(L"a");
    m_board.RemoveDynamicThermometer(L"b");
    m_board.RemoveDynamicThermometer(L"c");
    m_board.SetMaxTemperature(L"a", 60);
    m_board.SetMaxTemperature(L"b", 60);
    for (const auto& r : c.vReadings) m_board.SetDynamicTemperatureReading(r.first, r.second);
    EXPECT_EQ(c.iState, m_board.CalculateHeatState()) << c.vReadings.size();
  }
}

TEST_F(ModemSensorReportsTest, EachThermometerWarnsOnceUntilItsConditionClears) {
  m_board.ChangeRecords(
      [](SBehaviourRecords& r) { r.m_Rules.m_SMSRules.m_bSendOnTemperatureEvent = true; });
  // Each thermometer has only one limit, so "in" can only be too cold and "out" only too hot.
  m_board.SetMinTemperature(L"in", 0);
  m_board.SetMaxTemperature(L"out", 50);
  // Two thermometers in alarm, read in turn, do not repeat each other's SMS.
  for (int i = 0; i < 3; ++i) {
    // Readings get worse each round: "in" goes -5, -6, -7 and "out" goes 60, 61, 62. Only the
    // first of each row may warn, so the SMS texts show -5 and 60.
    m_board.SetDynamicTemperatureReading(L"in", -5 - i);
    m_board.SetDynamicTemperatureReading(L"out", 60 + i);
  }
  // A reading equal to the minimum is no longer too low. It clears the alarm, which is why the -3
  // that follows warns again.
  m_board.SetDynamicTemperatureReading(L"in", 0);
  m_board.SetDynamicTemperatureReading(L"in", -3);
  const std::vector<std::wstring> expected = {
      L"warn Temperature of \"in\" is too low: -5 degC.",
      L"warn Temperature of \"out\" is too high: 60 degC.",
      L"warn Temperature of \"in\" is too low: -3 degC."};
  EXPECT_EQ(expected, m_board.SMS());
}

TEST_F(ModemSensorReportsTest, TwoThermometersWithLowLimitsEachWarnOfTheirOwn) {
  m_board.ChangeRecords(
      [](SBehaviourRecords& r) { r.m_Rules.m_SMSRules.m_bSendOnTemperatureEvent = true; });
  m_board.SetMinTemperature(L"cab", 0);
  m_board.SetMinTemperature(L"box", 5);
  // The limits differ, so 1 degree is too cold for "box" with its minimum of 5, though it would be
  // fine for "cab" with its minimum of 0.
  m_board.SetDynamicTemperatureReading(L"cab", -2);
  // The second is cold too: its own warning, not silenced by the first.
  m_board.SetDynamicTemperatureReading(L"box", 1);
  m_board.SetDynamicTemperatureReading(L"cab", -3);
  m_board.SetDynamicTemperatureReading(L"box", 0);
  // The first warms up; the second, still cold, stays warned.
  m_board.SetDynamicTemperatureReading(L"cab", 4);
  m_board.SetDynamicTemperatureReading(L"box", -1);
  // The reading of 4 put "cab" back above its minimum of 0, so this one is a new alarm. "box"
  // never got back to 5, and its -1 just before stays silent.
  m_board.SetDynamicTemperatureReading(L"cab", -1);
  const std::vector<std::wstring> expected = {
      L"warn Temperature of \"cab\" is too low: -2 degC.",
      L"warn Temperature of \"box\" is too low: 1 degC.",
      L"warn Temperature of \"cab\" is too low: -1 degC."};
  EXPECT_EQ(expected, m_board.SMS());
}

TEST_F(ModemSensorReportsTest, ReadingsAndRemovalsGoToTheMonitorsWithTheirIndex) {
  EXPECT_TRUE(m_board.SetDynamicTemperatureReading(L"a", 20));
  EXPECT_TRUE(m_board.SetDynamicTemperatureReading(L"b", 21));
  EXPECT_TRUE(m_board.SetDynamicTemperatureReading(L"b", 21));  // unchanged: no message
  // A thermometer is known by its name, so an empty one is refused with a log line and sends no
  // message to the monitors.
  EXPECT_FALSE(m_board.SetDynamicTemperatureReading(L"", 1));
  EXPECT_EQ(1, Logged("Missing temperature sensor for reading"));
  // Three readings were accepted but only two changed anything. The result tells that a reading
  // was taken, not that it was new.
  EXPECT_EQ(2, Calls("monitor message 21"));
  EXPECT_TRUE(m_board.RemoveDynamicThermometer(L"b"));
  EXPECT_FALSE(m_board.RemoveDynamicThermometer(L"b"));
  EXPECT_EQ(1, Calls("monitor message 22"));
  const CCaptureDeviceStatusExtension extension = m_board.CopyDeviceStatusExtension();
  // Removing "b" leaves "a" at index 0, and a name that is not found gives -1.
  EXPECT_EQ(0, extension.FindThermometerByName(L"a"));
  EXPECT_EQ(-1, extension.FindThermometerByName(L"b"));
}

TEST_F(ModemSensorReportsTest, TemperaturesTextSkipsItemsThatDoNotFit) {
  m_board.SetDynamicTemperatureReading(L"long-name", 30);
  m_board.SetDynamicTemperatureReading(L"x", 5);
  wchar_t wsz[64];
  // The result counts characters without the terminator: "long-name:30°C " is 15 and "x:5°C " is
  // 6, each with its trailing space, together 21.
  EXPECT_EQ(21, m_board.WriteTemperaturesText(wsz, 64));
  EXPECT_EQ(std::wstring(L"long-name:30\u00B0C x:5\u00B0C "), std::wstring(wsz));
  wchar_t wszSmall[8];
  // The 15 characters of the first item do not fit in 8, yet writing goes on with the next item.
  // Its 6 characters and the terminator do fit.
  EXPECT_EQ(6, m_board.WriteTemperaturesText(wszSmall, 8));
  EXPECT_EQ(std::wstring(L"x:5\u00B0C "), std::wstring(wszSmall));
}

// ---- Battery ----

TEST_F(ModemSensorReportsTest, BatteryReportsSetTheChargingStateAndWarnOnce) {
  m_board.ChangeRecords([](SBehaviourRecords& r) {
    r.m_Rules.SetMinPartialBatteryPower(0.2);
    r.m_Rules.m_SMSRules.m_bSendOnBatteryEvent = true;
  });
  using R = SBatteryStatusReport;
  // The order of the cases matters, because the low-power warning is remembered between them. With
  // the limit at 0.2, the first 0.1 warns, while 0.05 and 0.15 stay silent. Exactly 0.2 is not low
  // and clears the warning, so the last 0.1 warns again. In the first case both the full and the
  // charging flag are set, and full wins.
  const struct {
    uint32_t dwFlags;
    double dCharge;
    EBatteryChargingState eState;
    double dPower;  // in the extension afterwards
    int iEvents;    // low-power events so far
  } cases[] = {
      {R::BSF_FULL | R::BSF_CHARGING | R::BSF_CHARGE_VALID, 0.9, BCS_FULL, 0.9, 0},
      {R::BSF_CHARGE_VALID, 0.1, BCS_NOT_CHARGING, 0.1, 1},
      {R::BSF_CHARGE_VALID, 0.05, BCS_NOT_CHARGING, 0.05, 1},
      {R::BSF_CHARGING, 0.5, BCS_CHARGING, 0.05, 1},  // no charge: flag stays
      {R::BSF_CHARGE_VALID, 0.15, BCS_NOT_CHARGING, 0.15, 1},
      {R::BSF_CHARGE_VALID, 0.2, BCS_NOT_CHARGING, 0.2, 1},
      {R::BSF_CHARGE_VALID, 0.1, BCS_NOT_CHARGING, 0.1, 2},
  };
  for (const auto& c : cases) {
    R report;
    report.m_dwDeviceID = kDevice;
    report.m_dwFlags = c.dwFlags;
    report.m_dCharge = c.dCharge;
    m_board.DistributeBatteryStatusReport(report, nullptr);
    const CCaptureDeviceStatusExtension extension = m_board.CopyDeviceStatusExtension();
    EXPECT_EQ(c.eState, extension.GetBatteryChargingState()) << c.dCharge;
    // In the charging case the report says 0.5 without the valid flag, so the extension must still
    // hold 0.05 from the report before.
    EXPECT_DOUBLE_EQ(c.dPower, extension.GetPartialBatteryPower());
    int iEvents = 0;
    // The monitor is not cleared between cases, so this is a running total, as the table expects.
    for (const auto& e : m_pMonitor->FullEvents())
      iEvents += e.m_eType == EEvent::EVT_BATTERY_POWER_TOO_LOW;
    EXPECT_EQ(c.iEvents, iEvents) << c.dCharge;
  }
  const std::vector<std::wstring> expected = {L"warn Low battery power (10.0%)",
                                              L"warn Low battery power (10.0%)"};
  EXPECT_EQ(expected, m_board.SMS());
}

// ---- Storage ----

TEST_F(ModemSensorReportsTest, StorageAlarmsStartAtTheFirstFaultAndIncludeRecovery) {
  m_board.ChangeRecords(
      [](SBehaviourRecords& r) { r.m_Rules.m_SMSRules.m_bSendOnStorageEvent = true; });
  // The two leading OK reports give no event because there was no fault to recover from. The full
  // state gives the first event, and the OK after it is reported as the recovery.
  for (EStorageFunctionalState e : {SFS_OK, SFS_OK, SFS_FULL, SFS_OK})
    m_board.HandleStorageFunctionalState(e);
  const std::vector<std::pair<int, std::wstring>> expected = {
      {EEvent::EVT_DEVICE_STORAGE_FUNCTIONAL_STATE, L"Full"},
      {EEvent::EVT_DEVICE_STORAGE_FUNCTIONAL_STATE, L"OK"}};
  EXPECT_EQ(expected, Events());
  // The monitors get this message for all four reports, also for those that raise no event or SMS.
  EXPECT_EQ(4, Calls("monitor message 31"));
  EXPECT_EQ((std::vector<std::wstring>{L"storage 3", L"storage 1"}), m_board.SMS());
}

TEST_F(ModemSensorReportsTest, AStorageStateWarnedBeforeAnyReportMakesItsRecoveryReported) {
  // The warning sent when the tasks start counts as the first alarm.
  m_board.CCaptureDeviceBehaviorBase::SendStorageFunctionalStatePhoneTextWarning(SFS_READ_ONLY);
  // Without the warning above, a first report of OK would stay silent, as in the previous test.
  m_board.HandleStorageFunctionalState(SFS_OK);
  const std::vector<std::pair<int, std::wstring>> expected = {
      {EEvent::EVT_DEVICE_STORAGE_FUNCTIONAL_STATE, L"OK"}};
  EXPECT_EQ(expected, Events());
}

TEST_F(ModemSensorReportsTest, AMissingStorageIsCheckedOnceAfterFiveMinutesUnlessReportedFirst) {
  constexpr long long kSecond = 1000000LL;
  IScheduler* pMain = m_hub->GetScheduler();
  // Preparing found the hub's storage missing: one check waits.
  ASSERT_EQ(1, vrxtest::QueuedJobs(pMain, CCaptureDeviceBehaviorBase::CHECK_STORAGE_JOB));
  // The delay is 300 seconds. At 299 the check must still wait, and the next single second makes
  // it due.
  Advance(299 * kSecond);
  EXPECT_TRUE(Events().empty());
  Advance(kSecond);
  const std::vector<std::pair<int, std::wstring>> expected = {
      {EEvent::EVT_DEVICE_STORAGE_FUNCTIONAL_STATE, L"Missing"}};
  EXPECT_EQ(expected, Events());
  EXPECT_EQ(0, vrxtest::QueuedJobs(pMain, CCaptureDeviceBehaviorBase::CHECK_STORAGE_JOB));
  // The check does not queue itself again: ten more minutes with the storage still missing add no
  // second event.
  Advance(600 * kSecond);
  EXPECT_EQ(1u, Events().size());

  // A report that comes first takes the check away.
  m_board.ScheduleTasks();
  ASSERT_EQ(1, vrxtest::QueuedJobs(pMain, CCaptureDeviceBehaviorBase::CHECK_STORAGE_JOB));
  // The report carries a fault, not a recovery; the waiting check is dropped all the same, since
  // the state is now known.
  m_board.HandleStorageFunctionalState(SFS_READ_ONLY);
  EXPECT_EQ(0, vrxtest::QueuedJobs(pMain, CCaptureDeviceBehaviorBase::CHECK_STORAGE_JOB));
}

// ---- Motion and video signal ----

TEST_F(ModemSensorReportsTest, MotionDrivesTheVMDPortAndWarns) {
  // The cases follow on from each other. With active value 1, detection sets port 1 to 1 and its
  // end sets it to 0. With active value 0, detection asks for 0, which the second case already
  // left on the port, so no call is expected; its end then sets 1.
  const struct {
    int iActiveValue;
    bool bDetected;
    std::string sPortCall;  // the board's port call, empty for none
  } cases[] = {{1, true, "1,1"}, {1, false, "1,0"}, {0, true, ""}, {0, false, "1,1"}};
  for (const auto& c : cases) {
    m_board.ChangeRecords([&c](SBehaviourRecords& r) {
      r.m_Status.m_vOutputPorts.resize(2);
      r.m_Rules.SetVMDOutputPort(0, 1, c.iActiveValue);
    });
    m_board.Accept("SetPortValue");
    // Drops the calls of the earlier cases, so the comparison below sees only what this change of
    // motion caused.
    m_board.ClearCalls();
    m_board.HandleVisualMotionDetectionStatusChange(0, c.bDetected);
    EXPECT_EQ(c.bDetected, m_board.CopyDeviceStatus().IsVisualMotionDetected(0));
    const std::vector<std::string> vCalls = m_board.CallsOf("SetPortValue");
    const std::vector<std::string> vExpected =
        c.sPortCall.empty() ? std::vector<std::string>{}
                            : std::vector<std::string>{"SetPortValue(" + c.sPortCall + ")"};
    EXPECT_EQ(vExpected, vCalls) << c.iActiveValue << c.bDetected;
  }
  // An SMS for each detection, none when it ends.
  EXPECT_EQ((std::vector<std::wstring>{L"motion 0", L"motion 0"}), m_board.SMS());
  m_board.HandleVisualMotionDetectionStatusChange(5, true);  // no such channel
  EXPECT_EQ(2u, m_board.SMS().size());
}

TEST_F(ModemSensorReportsTest, MotionSensingReportsGoOutForTheUnitAndTheirPacketReturns) {
  // Noted before any report is sent and compared at the end: an equal number means that each
  // packet taken from the pool was given back, also for the empty report.
  const int iUsed = m_hub->GetBinaryPacketsUsedPoolSize();
  SVisualMotionSensing report;
  report.m_dwDeviceID = 99;
  report.m_dwMotionValue = 40;
  report.m_iValid = 1;
  for (int i = 0; i < 3; ++i) m_board.DistributeVisualMotionSensingReport(report);
  // The board writes its own device ID over the 99 in the caller's report, so monitors see the
  // motion under the unit's ID.
  EXPECT_EQ(static_cast<uint32_t>(kDevice), report.m_dwDeviceID);
  EXPECT_EQ(3, Calls("motion 7"));
  // A report without data fills no packet and goes nowhere.
  SVisualMotionSensing empty;
  m_board.DistributeVisualMotionSensingReport(empty);
  EXPECT_EQ(3, Calls("motion 7"));
  EXPECT_EQ(iUsed, m_hub->GetBinaryPacketsUsedPoolSize());
}

TEST_F(ModemSensorReportsTest, VideoSignalChangesGiveOneEventEach) {
  // The result is true only when the state changed. A repeat gives false, and so does channel 2,
  // which is past the last of the two channels; neither adds an event.
  EXPECT_TRUE(m_board.SetVideoSignalState(1, VIDEO_SIGNAL_MISSING));
  EXPECT_FALSE(m_board.SetVideoSignalState(1, VIDEO_SIGNAL_MISSING));
  EXPECT_FALSE(m_board.SetVideoSignalState(2, VIDEO_SIGNAL_MISSING));
  EXPECT_TRUE(m_board.SetVideoSignalState(1, VIDEO_SIGNAL_DETECTED));
  const std::vector<std::pair<int, std::wstring>> expected = {
      {EEvent::EVT_VIDEO_SIGNAL_STATE, L"Missing"}, {EEvent::EVT_VIDEO_SIGNAL_STATE, L"Detected"}};
  EXPECT_EQ(expected, Events());
}

TEST_F(ModemSensorReportsTest, RecordableStorageChangesGiveEventsAndOneRecordingsExtension) {
  // The state starts as false, so the four calls make three changes: to true, to false and to true
  // again. The repeated true gives no event.
  m_board.SetRecordableStorageExistence(true);
  m_board.SetRecordableStorageExistence(true);
  m_board.SetRecordableStorageExistence(false);
  m_board.SetRecordableStorageExistence(true);
  int iEvents = 0;
  for (const auto& e : m_pMonitor->FullEvents())
    iEvents += e.m_eType == EEvent::EVT_RECORDABLE_STORAGE_EXISTENCE;
  EXPECT_EQ(3, iEvents);
  EXPECT_TRUE(m_board.CopyDeviceStatus().m_bRecordableStorage);
}

}  // namespace
