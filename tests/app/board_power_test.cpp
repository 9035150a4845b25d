// The board's power side: press lengths, LED intervals, battery reports
// (python3 recomputes the charge), the output-port table, the temperature
// histograms; then the capture device on the GPIO, converter and RTC models
// of a fresh unit root with an injected clock: the action button, the power
// button and switch through the administrative control, and the wake alarm
// kept across a restart.
#include "app/BoardPower.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app/AnalogToDigital.h"
#include "app/AppAdminControl.h"
#include "app/Gpio.h"
#include "app/HardwareContext.h"
#include "app/ProgParams.h"
#include "app/RevarazCaptureDevice.h"
#include "core/PreciseTimer.h"
#include "core/UnitPaths.h"
#include "platform/AdcRegisterModel.h"
#include "platform/GpioRegisterModel.h"
#include "platform/RtcDevice.h"
#include "support/platform/fresh_unit_root.h"
#include "support/test_tools.h"

namespace {

TEST(BoardPower, PressLengths) {
  // Durations are in microseconds, and each limit belongs to the longer class: 999999 is still
  // short, 1000000 is medium, 3000000 is long. The largest 64-bit value must stay long and not
  // wrap into a shorter class.
  const std::vector<std::pair<unsigned long long, board::EPressLength>> cases = {
      {0, board::PRESS_SHORT},          {999999, board::PRESS_SHORT},  {1000000, board::PRESS_MEDIUM},
      {2999999, board::PRESS_MEDIUM},   {3000000, board::PRESS_LONG},  {~0ULL, board::PRESS_LONG},
  };
  for (const auto& c : cases) EXPECT_EQ(board::ClassifyPress(c.first), c.second) << c.first;
}

TEST(BoardPower, ApplicationLEDIntervalHalvesPerPeerDownToItsBound) {
  // The interval is 500000 divided by two for each peer: 5 peers give 15625, and 6 would give
  // 7812, so the bound of 10000 takes over. A negative count acts like zero. The counts from 31 up
  // check that a shift as wide as an int, or wider, does not spoil the result.
  const std::vector<std::pair<int, long long>> cases = {
      {-1, 500000}, {0, 500000}, {1, 250000}, {2, 125000}, {3, 62500}, {5, 15625},
      {6, 10000},   {18, 10000}, {31, 10000}, {32, 10000}, {1000, 10000},
  };
  for (const auto& c : cases) EXPECT_EQ(board::ApplicationLEDInterval(c.first), c.second) << c.first;
}

TEST(BoardPower, BatteryFlashIntervalAndOutputPorts) {
  EXPECT_EQ(board::BatteryFlashInterval(4.0), 640000);
  EXPECT_EQ(board::BatteryFlashInterval(5.0), 1000000);
  // The first argument is the board's kind and the second the port number. A port outside the
  // kind's row, or an unknown kind, yields -1 and not a pin.
  EXPECT_EQ(board::OutputPortPin(0, 0), 90);
  EXPECT_EQ(board::OutputPortPin(0, 3), 82);
  EXPECT_EQ(board::OutputPortPin(1, 0), 88);
  EXPECT_EQ(board::OutputPortPin(2, 0), 83);
  EXPECT_EQ(board::OutputPortPin(2, 4), -1);
  EXPECT_EQ(board::OutputPortPin(2, -1), -1);
  EXPECT_EQ(board::OutputPortPin(3, 0), -1);
}

struct SBatteryCase {
  int iVersion;
  double vb;
  double ve;
  // The battery voltage of the report before; whether the new one lies above it helps to decide
  // between charging and charged.
  double dLast;
  uint32_t dwFlags;
  board::EBatteryVerdict eVerdict;
};

TEST(BoardPower, BatteryReportsAgainstPython) {
  // Worked by the formula below: 3.80 V gives d = 95 and a charge of 145/240; 4.20 V gives d =
  // -18, so 258/240 is clamped to 1; 3.1 V gives d = 365, so the charge is 0 and yet still valid.
  const std::vector<SBatteryCase> cases = {
      {13, 3.80, 0.0, 0.0, 5, board::BATTERY_VALID},
      {13, 4.20, 0.0, 0.0, 5, board::BATTERY_VALID},
      {13, 3.0, 0.0, 3.5, 0, board::BATTERY_INVALID},
      {2, 4.25, 5.0, 4.20, 9, board::BATTERY_VALID},
      {2, 4.25, 5.0, 4.30, 17, board::BATTERY_VALID},   // not rising, above 4.2: charged
      {2, 4.25, 4.0, 4.30, 5, board::BATTERY_VALID},    // no external power below 4.5 V
      {5, 3.90, 2.0, 0.0, 9, board::BATTERY_VALID},     // external power below 3 V on the others
      {5, 5.5, 2.0, 4.0, 8, board::BATTERY_INVALID_ON_EXTERNAL},
      {5, 3.1, 12.0, 0.0, 5, board::BATTERY_VALID},
  };
  std::string sInput;
  // to_string writes six decimals, enough for these two-decimal voltages to read back in Python as
  // the same double.
  for (const SBatteryCase& c : cases) sInput += std::to_string(c.vb) + "\n";
  // d truncated towards zero, charge clamped to 0..1.
  const std::string sPython = vrxtest::RunPython(
      "import sys, math\n"
      "for line in open(sys.argv[1]):\n"
      "    vb = float(line)\n"
      "    d = math.trunc((1 / (vb / 4.13) - 1) * 1100)\n"
      "    print(repr(0.0 if 240 - d < 0 else min(1.0, (240 - d) / 240)))\n",
      sInput);
  std::vector<double> vExpected;
  size_t uAt = 0;
  while (uAt < sPython.size()) {
    const size_t uEnd = sPython.find('\n', uAt);
    vExpected.push_back(std::stod(sPython.substr(uAt, uEnd - uAt)));
    uAt = uEnd == std::string::npos ? sPython.size() : uEnd + 1;
  }
  // One result per case, also for the invalid ones, so that the index of a case is the index of
  // its expected charge.
  ASSERT_EQ(vExpected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const SBatteryCase& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    SBatteryStatusReport report;
    // A copy, because the function takes the last voltage by reference and replaces it when the
    // new one is valid.
    double dLast = c.dLast;
    EXPECT_EQ(board::FillBatteryReport(c.iVersion, c.vb, c.ve, dLast, report), c.eVerdict);
    EXPECT_EQ(report.m_dwFlags, c.dwFlags);
    if (c.dwFlags & SBatteryStatusReport::BSF_CHARGE_VALID) {
      EXPECT_DOUBLE_EQ(report.m_dCharge, vExpected[i]);
    } else {
      // Without its flag a field must keep the zero of a fresh report, so a reader that overlooks
      // the flags does not get a stale number.
      EXPECT_EQ(report.m_dCharge, 0.0);
    }
    if (c.dwFlags & SBatteryStatusReport::BSF_VOLTAGE_VALID) {
      EXPECT_EQ(report.m_dVoltage, c.vb);
      EXPECT_EQ(dLast, c.vb);
    } else {
      EXPECT_EQ(report.m_dVoltage, 0.0);
    }
  }
  SBatteryStatusReport report;
  double dLast = 0;
  (void)board::FillBatteryReport(13, 3.80, 0, dLast, report);
  // The same charge from hand-worked numbers, so this check does not lean on the Python script:
  // 4.13 / 3.80 - 1 times 1100 is 95.5, truncated to 95, and 240 - 95 = 145.
  EXPECT_DOUBLE_EQ(report.m_dCharge, 145.0 / 240.0);
}

TEST(BoardPower, TemperatureHistogramSaturatesAndFindsTheMode) {
  board::CTemperatureHistogram histogram;
  // 15000 and 16100 each lie one step outside the range 15001 to 16099. They are refused and, as
  // the total below shows, not counted.
  EXPECT_FALSE(histogram.Add(15000, 15001, 16099));
  EXPECT_FALSE(histogram.Add(16100, 15001, 16099));
  for (int i = 0; i < 70000; ++i) ASSERT_TRUE(histogram.Add(15500, 15001, 16099));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(histogram.Add(15400, 15001, 16099));
  // 70000 counts in one 16-bit bin: still the largest, not 70000 - 65536.
  EXPECT_EQ(histogram.ModeRaw(), 15500);
  // The total is not held to the 16-bit limit of a bin: 70000 + 10 readings give 70010.
  EXPECT_EQ(histogram.Count(), 70010);
  histogram.Clear();
  EXPECT_EQ(histogram.Count(), 0);
  // A tie averages with the best so far.
  ASSERT_TRUE(histogram.Add(15002, 15001, 16099));
  ASSERT_TRUE(histogram.Add(15010, 15001, 16099));
  // Both values were seen once, so the result is their middle, (15002 + 15010) / 2 = 15006, a
  // value that was never added.
  EXPECT_EQ(histogram.ModeRaw(), 15006);
  // The raw values are steps of 0.02 K: 15500 is 310 K or 98.33 F for the object, 15000 is 300 K
  // or 80.33 F for the surroundings. The correction for the difference brings the result to 3799,
  // just under 38 degrees C.
  int iCoreC = board::CoreTemperatureCentiDegrees(15500, 15000);
  const std::string sPython = vrxtest::RunPython(
      "import math\n"
      "to = 15500 * 0.02 * 1.8 - 459.67\nta = 15000 * 0.02 * 1.8 - 459.67\n"
      "k = 0.0010811 * to * to - 0.2318 * to + 12.454\nf = k * (to - ta) + to\n"
      "print(math.trunc((f - 32) * 0.555556 * 100))\n");
  EXPECT_EQ(iCoreC, std::stoi(sPython));
}

// ---- The device on the models -------------------------------------------------------------------

std::atomic<long long> g_llRawNow{1000000000LL};
// The raw clock counts nanoseconds. It is handed over as a plain function pointer, which can carry
// no state, so the time lives in a global.
long long RawNow() { return g_llRawNow.load(); }
std::atomic<unsigned long long> g_ullWallNow{1767268800ULL};  // 2026-01-01 12:00 UTC
// Nothing in these tests moves the wall clock, which lets the alarm test expect an exact second.
unsigned long long WallNow() { return g_ullWallNow.load(); }

// Puts the test clocks in place for its own lifetime. The raw time is not set back between tests
// but runs on from one to the next, so only differences of it mean anything.
class CClocks {
 public:
  CClocks() {
    // The setter returns the source it replaces; it is kept so the destructor can put it back even
    // when an assertion leaves the test early.
    m_pfnRaw = CPreciseTimer::SetRawClockSource(&RawNow);
    m_pfnWall = mu::SetWallClockSource(&WallNow);
  }
  ~CClocks() {
    CPreciseTimer::SetRawClockSource(m_pfnRaw);
    mu::SetWallClockSource(m_pfnWall);
  }
  CClocks(const CClocks&) = delete;
  CClocks& operator=(const CClocks&) = delete;
  void AdvanceMicroseconds(long long ll) { g_llRawNow += ll * 1000; }

 private:
  CPreciseTimer::PFNRawClock m_pfnRaw;
  mu::PFNWallClock m_pfnWall;
};

// Records the switches the action button asks of the media and GPS layers.
class CRecordingDevice : public CRevarazCaptureDevice {
 public:
  // Kept in call order and compared as a whole, so an extra, missing or swapped call fails the
  // test.
  std::vector<std::string> m_vCalls;

 private:
  void StartLocalVideoRecording() override { m_vCalls.push_back("start recording"); }
  void StopLocalVideoRecording() override { m_vCalls.push_back("stop recording"); }
  void EnableGPS(bool b) override { m_vCalls.push_back(b ? "gps on" : "gps off"); }
};

// A device wired to the register models. The tests move pins through m_World while the device
// reads and writes through m_Gpio; both open the same model path and so see the same pins. Use
// rig-> for the device and rig. for the world around it.
struct SRig {
  explicit SRig(int iVersion)
      : m_pDevice(new AutoDeleteThreadObjectImpl<CRecordingDevice>()),
        m_Gpio(std::make_unique<CGpioRegisterModel>(CGpioRegisterModel::DefaultModelPath(),
                                                    CGpioRegisterModel::DefaultTracePath())) {
    m_pDevice->AddRef();
    m_Params.m_iHardwareVersion = iVersion;
    // A shutdown asked of the admin control ends up as a number in m_iExitCode, where a test can
    // read it instead of the process ending.
    m_Admin.SetExitCodeTarget(&m_iExitCode);
    m_pDevice->SetProgParams(&m_Params);
    m_pDevice->SetGPIO(&m_Gpio);
    m_pDevice->SetAdminControl(&m_Admin);
    // Comes after the hardware version is set, since the pins and the kind of output ports follow
    // from it.
    m_pDevice->SetConstantAndHardwareConfiguration();
  }
  // The device is held by a raw pointer and a counted reference, so it must be ended here by hand.
  // This runs before the members go, while the GPIO, parameters and admin control it was given
  // still exist.
  ~SRig() {
    m_pDevice->Terminate();
    m_pDevice->Release();
  }
  SRig(const SRig&) = delete;
  SRig& operator=(const SRig&) = delete;
  CRecordingDevice* operator->() { return m_pDevice; }

  // Must stay the first member: members are built in declaration order, and the device and the
  // models after it are to find the fresh root already in place.
  vrxtest::CFreshUnitRoot m_Root;
  CRecordingDevice* m_pDevice;
  CProgParams m_Params;
  // Declared ahead of m_Admin, which is given its address, so that it is destroyed after it.
  std::atomic<int> m_iExitCode{0};
  CAppAdminControl m_Admin;
  CGpio m_Gpio;
  CGpioRegisterModel m_World{CGpioRegisterModel::DefaultModelPath(), CGpioRegisterModel::DefaultTracePath()};
};

TEST(BoardPowerDevice, ActionButtonPressLengthsOnTheInjectedClock) {
  CClocks clocks;
  struct SCase {
    long long llPress;
    bool bState;
    int iToggles;
    std::vector<std::string> vCalls;
  };
  // The three presses sit on the class limits. Each case has a rig of its own, so each starts with
  // the state off: only the short press turns it on, the medium and long ones leave it off. The
  // notification toggles go up by two per class: 2, 4, 6.
  const std::vector<SCase> cases = {
      {999999, true, 2, {"gps on", "start recording"}},
      {1000000, false, 4, {"gps off", "start recording"}},
      {3000000, false, 6, {"gps off", "stop recording"}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.llPress);
    SRig rig(13);  // the action button is pin 29, low while pressed
    rig->Power().CheckActionButton();  // at rest: nothing
    EXPECT_TRUE(rig->m_vCalls.empty());
    ASSERT_TRUE(rig.m_World.DriveInput(29, 0));
    rig->Power().CheckActionButton();
    // The clock moves only here, so the time between the check that sees the pin low and the one
    // that sees it high again is exactly llPress.
    clocks.AdvanceMicroseconds(c.llPress);
    rig->Power().CheckActionButton();  // still held: nothing yet
    EXPECT_TRUE(rig->m_vCalls.empty());
    ASSERT_TRUE(rig.m_World.DriveInput(29, 1));
    // The action is chosen at the release, since only then is the length of the press known.
    rig->Power().CheckActionButton();
    EXPECT_EQ(rig->m_vCalls, c.vCalls);
    EXPECT_EQ(rig->Power().GetActionButtonState(), c.bState);
    // Special state 1 reports the same on or off state as a port value.
    EXPECT_EQ(rig->GetSpecialStateAsPortValue(1), c.bState ? 1 : 0);
    EXPECT_EQ(rig->Power().GetPendingNotificationToggles(), c.iToggles);
  }
}

TEST(BoardPowerDevice, PowerButtonCountsAsOffAfterTwoSecondsLow) {
  CClocks clocks;
  SRig rig(13);  // power button on pin 24, no power switch
  EXPECT_TRUE(rig->Power().CheckIfDeviceSwitchedOn());
  ASSERT_TRUE(rig.m_World.DriveInput(24, 0));
  EXPECT_TRUE(rig->Power().CheckIfDeviceSwitchedOn());  // starts the timer
  clocks.AdvanceMicroseconds(1900000);
  EXPECT_TRUE(rig->Power().CheckIfDeviceSwitchedOn());
  clocks.AdvanceMicroseconds(100000);
  // 1900000 + 100000 microseconds since the first low reading: reaching two seconds is enough, it
  // need not be exceeded.
  EXPECT_FALSE(rig->Power().CheckIfDeviceSwitchedOn());
  ASSERT_TRUE(rig.m_World.DriveInput(24, 1));
  // One high reading brings the state back to on at once, with no delay in this direction.
  EXPECT_TRUE(rig->Power().CheckIfDeviceSwitchedOn());

  // A board without a power switch or button is always on.
  SRig none(4);
  ASSERT_TRUE(none.m_World.DriveInput(24, 0));
  EXPECT_TRUE(none->Power().CheckIfDeviceSwitchedOn());
}

TEST(BoardPowerDevice, SwitchOffAfterSwitchOnShutsDownUnlessWokenByATrigger) {
  CClocks clocks;
  SRig rig(12);  // power switch 24, power hold 85
  // The switch has not been driven yet and reads as on. This first poll sets mode 2, sleep without
  // an alarm, and marks the power-on policy as pending, which the later switch-off depends on.
  rig->Power().PollInputPorts();
  EXPECT_TRUE(rig->Power().IsPowerOnPolicyPending());
  EXPECT_EQ(rig->Power().GetAlarmClockMode(), 2);
  EXPECT_EQ(rig.m_World.GetOutputLevel(85), 1);  // the board holds its power
  EXPECT_EQ(rig.m_iExitCode.load(), 0);
  ASSERT_TRUE(rig.m_World.DriveInput(24, 0));
  rig->Power().PollInputPorts();
  EXPECT_EQ(rig.m_iExitCode.load(), static_cast<int>(ACI_SHUTDOWN_DEVICE));
  // The level shows only the present state of the pin; the trace proves that the write of 1 to the
  // power hold really took place.
  const std::string sTrace = vrxtest::ReadFile(CGpioRegisterModel::DefaultTracePath());
  EXPECT_NE(sTrace.find("pin 85 1"), std::string::npos) << sTrace;

  // A unit woken by a trigger stays up with its switch off.
  SRig woken(12);
  ASSERT_TRUE(woken.m_World.DriveInput(24, 0));
  woken->ChangeRecords([](SBehaviourRecords& r) { r.m_Status.m_bPortWakeup = true; });
  // With no admin control attached, SleepIndefinitely can set the mode but leave no exit code, so
  // the 0 expected below speaks for the poll alone.
  woken->SetAdminControl(nullptr);
  EXPECT_TRUE(woken->SleepIndefinitely());  // mode 2 without the switch ever on
  woken->SetAdminControl(&woken.m_Admin);
  woken->Power().PollInputPorts();
  EXPECT_EQ(woken.m_iExitCode.load(), 0);
  EXPECT_FALSE(woken->Power().IsPowerOnPolicyPending());
  // The same without the trigger: the switch being off ends the program.
  woken->ChangeRecords([](SBehaviourRecords& r) { r.m_Status.m_bPortWakeup = false; });
  woken->Power().PollInputPorts();
  EXPECT_EQ(woken.m_iExitCode.load(), static_cast<int>(ACI_SHUTDOWN_DEVICE));
}

TEST(BoardPowerDevice, OutputPortsByTheBoardsKind) {
  SRig rig(13);  // kind 2: port 0 is pin 83
  EXPECT_TRUE(rig->SetPortValue(0, 1));
  EXPECT_EQ(rig.m_World.GetOutputLevel(83), 1);
  // Kind 2 has ports 0 to 3; number 4 and negative numbers are refused, in line with the -1 of the
  // pin table.
  EXPECT_FALSE(rig->SetPortValue(4, 1));
  EXPECT_FALSE(rig->SetPortValue(-1, 1));
  SRig five(5);  // kind 0
  EXPECT_TRUE(five->SetPortValue(3, 1));
  EXPECT_EQ(five.m_World.GetOutputLevel(82), 1);
}

TEST(BoardPowerDevice, BatteryFromTheConverterModel) {
  struct SCase {
    int iVersion;
    std::vector<std::pair<uint32_t, uint32_t>> vReadings;  // raw battery, raw external
    uint32_t dwFlags;
    double dCharge;  // < 0: none
  };
  // A raw battery value v stands for v x 3.11 x 1.8 / 1024 volts, so 540 is 2.95 V. Version 2
  // needs two readings, as it counts as charging only when the voltage rises over the one before.
  const std::vector<SCase> cases = {
      // 695 x 3.11 x 1.8 / 1024 = 3.7994 V: d = 95
      {13, {{695, 0}}, 5, 145.0 / 240.0},
      // 4.1985 V then 4.2477 V with 4.998 V outside: charging
      {2, {{768, 702}, {777, 702}}, 9, -1},
      // 3.0 V and below: no report
      {13, {{540, 0}}, 0, -1},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.iVersion);
    SRig rig(c.iVersion);
    // Created after the rig, so its default path is taken while the rig's fresh root is in place
    // and the device's converter reads the same model.
    CAdcRegisterModel world(CAdcRegisterModel::DefaultModelPath());
    rig->PerformPostLoadingOperations();
    ASSERT_NE(rig->GetAnalogToDigital(), nullptr);
    SBatteryStatusReport report;
    bool bFilled = false;
    // All readings of a case go to the same device, which remembers the last voltage between them;
    // only the report of the final reading is checked.
    for (const auto& reading : c.vReadings) {
      // Channel 0 carries the battery and channel 4 the external supply.
      ASSERT_TRUE(world.SetChannelValue(0, reading.first));
      ASSERT_TRUE(world.SetChannelValue(4, reading.second));
      report = SBatteryStatusReport();
      bFilled = rig->Power().FillBatteryStatusReport(report);
    }
    EXPECT_EQ(bFilled, c.dwFlags != 0);
    EXPECT_EQ(report.m_dwFlags, c.dwFlags);
    if (c.dCharge >= 0) {
      EXPECT_DOUBLE_EQ(report.m_dCharge, c.dCharge);
    }
    if (c.dwFlags & SBatteryStatusReport::BSF_VOLTAGE_VALID) {
      // The model still holds the last reading, so this measures the voltage of the report again
      // and the flash time must match it.
      rig->Power().ReadBatteryVoltage();
      EXPECT_EQ(rig->Power().GetBatteryLEDFlashTime(), board::BatteryFlashInterval(report.m_dVoltage));
    }
  }
}

TEST(BoardPowerDevice, SleepUntilLeavesAnAlarmReadBackAtTheNextStart) {
  CClocks clocks;
  vrxtest::CFreshUnitRoot root;
  mu::STimeComponents tcNow;
  mu::GetCurrentLocalTimeComponents(tcNow);
  // A wake-up time already past: the alarm goes 60 s ahead.
  {
    CAppAdminControl admin;
    std::atomic<int> iExit{0};
    admin.SetExitCodeTarget(&iExit);
    auto* pDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
    pDevice->AddRef();
    pDevice->SetAdminControl(&admin);
    mu::STimeComponents tcPast = tcNow;
    // One year back is past whatever the date, so the request cannot be honoured as given.
    tcPast.m_iYear -= 1;
    EXPECT_TRUE(pDevice->SleepUntil(tcPast));
    EXPECT_EQ(iExit.load(), static_cast<int>(ACI_SHUTDOWN_DEVICE));
    EXPECT_EQ(pDevice->Power().GetAlarmClockMode(), 1);
    pDevice->Terminate();
    // Termination clears the mode in the device but leaves the alarm in the clock, as the
    // read-back below shows; otherwise the unit would not wake.
    EXPECT_EQ(pDevice->Power().GetAlarmClockMode(), 0);
    pDevice->Release();
  }
  int iError = 0;
  std::unique_ptr<plat::IRtcDevice> pRtc = plat::OpenUnitRtc(iError);
  ASSERT_TRUE(pRtc);
  plat::SRtcWakeAlarm alarm;
  ASSERT_EQ(pRtc->ReadWakeAlarm(alarm), 0);
  EXPECT_TRUE(alarm.m_bEnabled);
  unsigned long long ullNow = 0;
  unsigned long long ullAlarm = 0;
  // Now and the alarm go through the same local-time conversion, so the time zone of the machine
  // drops out of the comparison. The first argument receives the seconds.
  mu::SetLocalTimeComponents(ullNow, tcNow);
  mu::SetLocalTimeComponents(ullAlarm, alarm.m_tcTime);
  EXPECT_EQ(ullAlarm, ullNow + 60);

  // A future wake-up time is kept as given, and the next start reads it back.
  mu::STimeComponents tcWake;
  // Forty days, 3456000 seconds, cross the end of a month (in UTC from 1 January to 10 February),
  // so an alarm that kept only day and time would not compare equal.
  mu::GetLocalTimeComponents(ullNow + 3600 * 24 * 40, tcWake);
  {
    auto* pDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
    pDevice->AddRef();
    EXPECT_TRUE(pDevice->SleepUntil(tcWake));
    pDevice->Terminate();
    pDevice->Release();
  }
  {
    auto* pDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
    pDevice->AddRef();
    // This is a new device object that was told nothing about tcWake; the mode and time it reports
    // can come only from what the clock has kept.
    pDevice->Power().KeepPendingAlarm();
    EXPECT_EQ(pDevice->Power().GetAlarmClockMode(), 1);
    EXPECT_EQ(pDevice->Power().GetAlarmTime(), tcWake);
    // Switched on: mode 2, which disables the alarm at termination.
    EXPECT_TRUE(pDevice->SleepIndefinitely());
    pDevice->Terminate();
    pDevice->Release();
  }
  ASSERT_EQ(pRtc->ReadWakeAlarm(alarm), 0);
  EXPECT_FALSE(alarm.m_bEnabled);
  EXPECT_FALSE(alarm.m_bPending);
}

TEST(BoardPowerDevice, TemperatureFromTheThermometerUnderTheRoot) {
  vrxtest::CFreshUnitRoot root;
  const std::string sDir = mu::UnitPath(std::string("/sys/devices/platform/i2c-gpio.1/i2c-1/1-005a/"));
  // Makes the folder but not the file, so the first round of checks finds no reading at all.
  vrxtest::MakeParentFolders(sDir + "obj1");
  auto* pDevice = new AutoDeleteThreadObjectImpl<CRevarazCaptureDevice>();
  pDevice->AddRef();
  // No thermometer: the measurement never ends.
  for (int i = 0; i < 800; ++i) ASSERT_FALSE(pDevice->Power().CheckTemperature());
  // Values outside the ranges are not counted; then 701 good readings each.
  ASSERT_TRUE(vrxtest::WriteFile(sDir + "obj1", "15000\n"));
  ASSERT_TRUE(vrxtest::WriteFile(sDir + "Tamb", "garbage"));
  for (int i = 0; i < 800; ++i) ASSERT_FALSE(pDevice->Power().CheckTemperature());
  ASSERT_TRUE(vrxtest::WriteFile(sDir + "obj1", "15550\n"));
  ASSERT_TRUE(vrxtest::WriteFile(sDir + "Tamb", "14900\n"));
  // The count goes up only for a call that returns false: the 701st call ends the measurement, so
  // 700 is expected. Had any earlier bad reading been counted, it would be fewer. The limit of
  // 1000 keeps a measurement that never ends from hanging the test.
  int iSteps = 0;
  while (!pDevice->Power().CheckTemperature() && iSteps < 1000) ++iSteps;
  EXPECT_EQ(iSteps, 700);
  // Every counted reading was the same, so the most frequent raw values are the two written to the
  // files.
  EXPECT_EQ(pDevice->Power().GetLastTemperatureValue(), board::CoreTemperatureCentiDegrees(15550, 14900));
  // The next start measures afresh.
  EXPECT_FALSE(pDevice->Power().CheckTemperature());
  pDevice->Release();
}

}  // namespace
