// The input-ports probe: the pins of each hardware version, change reports
// to the owner, last values, the interrupt pins, and an input driven from
// python3 reported once by the 50 ms job on an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/Gpio.h"
#include "app/PortsProbe.h"
#include "core/Scheduler.h"
#include "platform/GpioRegisterModel.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Plays the owner of the probe and records what it is asked and told. A special state absent from
// the map reads as 0, and the lookup uses find so that reading adds no entry.
class CProbeOwner : public IPortsProbeOwner {
 public:
  int GetSpecialStateAsPortValue(int iState) override {
    m_vSpecialReads.push_back(iState);
    auto it = m_mapSpecial.find(iState);
    return it == m_mapSpecial.end() ? 0 : it->second;
  }
  int HandleInPortValue(int iPortIndex, int iValue) override {
    m_vChanges.emplace_back(iPortIndex, iValue);
    return 0;
  }
  std::map<int, int> m_mapSpecial;
  std::vector<int> m_vSpecialReads;
  std::vector<std::pair<int, int>> m_vChanges;
};

// A GPIO on a fresh register model in its own folder; layout 0.
struct SProbeRig {
  // The folder is declared first because the members below open files in it while they are
  // constructed, and members are destroyed in reverse order.
  vrxtest::TempDir m_dir;
  // The test drives pins through this model while the probe reads through the second one inside
  // m_gpio. Both work on the same gpio.bin, which is how a driven level reaches the probe.
  CGpioRegisterModel m_model{m_dir.File("gpio.bin"), m_dir.File("trace.txt")};
  CGpio m_gpio{std::make_unique<CGpioRegisterModel>(m_dir.File("gpio.bin"), m_dir.File("trace.txt"))};
  CProbeOwner m_owner;
  // Holds the addresses of the owner and the GPIO, so it must be declared after both.
  CPortsProbeThread m_probe{&m_owner, &m_gpio};
  explicit SProbeRig(int iHWVer) {
    // The layout is needed before any pin can be read; the version then selects the row of pins
    // and their initial values.
    m_gpio.SetRegisterLayout(0);
    m_probe.SetHWVer(iHWVer);
  }
};

using Changes = std::vector<std::pair<int, int>>;

// The position in the two vectors is the port number reported to the owner, so both must have the
// same length.
struct SPortsRow {
  int m_iVersion;
  std::vector<int> m_viPins;  // -1: special state 1
  std::vector<int> m_viInitial;
};

// Versions 0, 10 and 14 and the negative one have no ports, which makes the loops below empty for
// them.
const SPortsRow s_aRows[] = {
    {0, {}, {}},
    {1, {23, 29, 45, 44, 46}, {1, 1, 1, 1, 1}},
    {2, {23, 29, 62, 61, 63}, {1, 1, 1, 1, 1}},
    {3, {23, 29, 62, 61, 63}, {1, 1, 1, 1, 1}},
    {4, {91}, {1}},
    {5, {23, 35, 62, 80, 71, 66}, {1, 1, 1, 0, 0, 1}},
    {6, {23, 35, 62, 80, 71, 66}, {1, 1, 1, 0, 0, 1}},
    {7, {23, 35, 62, 80, 71, 66}, {1, 1, 1, 0, 0, 1}},
    {8, {23, 29, 62, 61, 63, 91, 71, 66}, {1, 1, 1, 1, 1, 0, 0, 1}},
    {9, {23, 29, 62, 61, 63, 91, 71, 66}, {1, 1, 1, 1, 1, 0, 0, 1}},
    {10, {}, {}},
    {11, {26}, {1}},
    {12, {23, 35, 62, 80, 71, 66}, {1, 1, 1, 0, 0, 1}},
    {13, {23, -1}, {1, 0}},
    {14, {}, {}},
    {-3, {}, {}},
};

TEST(PortsProbe, EachVersionReadsItsPinsAndReportsEachChangeOnce) {
  for (const SPortsRow& row : s_aRows) {
    SCOPED_TRACE(row.m_iVersion);
    SProbeRig rig(row.m_iVersion);
    const int iCount = static_cast<int>(row.m_viPins.size());
    ASSERT_EQ(rig.m_probe.GetPortsCount(), iCount);
    for (int i = 0; i < iCount; ++i) EXPECT_EQ(rig.m_probe.GetLastPortValue(i), row.m_viInitial[static_cast<size_t>(i)]);
    // One past the last port and -1 are both out of range and give -1, whatever the version.
    EXPECT_EQ(rig.m_probe.GetLastPortValue(iCount), -1);
    EXPECT_EQ(rig.m_probe.GetLastPortValue(-1), -1);
    // The model starts as a board at rest: inputs high but the wake-up
    // interrupt lines (71, 80, 91) low; the ports whose initial value
    // differs report a change at the first poll, the others none.
    auto rest = [](int iPin) { return (iPin == 71 || iPin == 80 || iPin == 91) ? 0 : 1; };
    // Equal to the initial value of version 13's second port, so the first poll has nothing to
    // report for it.
    rig.m_owner.m_mapSpecial[1] = 0;
    rig.m_probe.Poll();
    Changes expected;
    for (int i = 0; i < iCount; ++i) {
      const int iPin = row.m_viPins[static_cast<size_t>(i)];
      // Only version 4 gets an entry here: its pin 91 starts with a last value of 1 but rests at
      // 0, so {0, 0} is reported. On version 5, pins 80 and 71 start at 0 and rest at 0.
      if (iPin >= 0 && row.m_viInitial[static_cast<size_t>(i)] != rest(iPin)) expected.emplace_back(i, rest(iPin));
    }
    EXPECT_EQ(rig.m_owner.m_vChanges, expected);
    // Then each pin in turn, low and back up.
    for (int i = 0; i < iCount; ++i) {
      const int iPin = row.m_viPins[static_cast<size_t>(i)];
      rig.m_owner.m_vChanges.clear();
      if (iPin < 0) {
        // Negating the table's -1 gives the number of the special state, 1.
        rig.m_owner.m_mapSpecial[-iPin] = 1;
        rig.m_probe.Poll();
        // The value is the same as at the poll before, so a second report here would break the
        // comparison below.
        rig.m_probe.Poll();
        EXPECT_EQ(rig.m_owner.m_vChanges, (Changes{{i, 1}}));
        rig.m_owner.m_mapSpecial[-iPin] = 0;
        continue;
      }
      const int iRest = rest(iPin);
      // Moves the pin away from its rest level in either direction, as some lines idle low.
      rig.m_model.DriveInput(iPin, 1 - iRest);
      rig.m_probe.Poll();
      rig.m_probe.Poll();
      rig.m_model.DriveInput(iPin, iRest);
      rig.m_probe.Poll();
      EXPECT_EQ(rig.m_owner.m_vChanges, (Changes{{i, 1 - iRest}, {i, iRest}})) << "pin " << iPin;
    }
  }
}

TEST(PortsProbe, Version13ReadsPin23AndSpecialState1) {
  SProbeRig rig(13);
  rig.m_owner.m_mapSpecial[1] = 1;
  rig.m_model.DriveInput(23, 0);
  // The 7s show which entries are written: eight are asked for, version 13 has two ports, and the
  // third entry must stay 7.
  int aiValues[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  bool abChanged[8] = {};
  EXPECT_EQ(rig.m_probe.GetPortValues(8, aiValues, abChanged), 2);
  EXPECT_EQ(aiValues[0], 0);
  EXPECT_EQ(aiValues[1], 1);
  EXPECT_EQ(aiValues[2], 7);
  EXPECT_TRUE(abChanged[0]);
  EXPECT_TRUE(abChanged[1]);
  EXPECT_EQ(rig.m_owner.m_vSpecialReads, std::vector<int>{1});
  EXPECT_EQ(rig.m_probe.GetPortValues(0, aiValues, nullptr), 0);
  // A negative count comes back as it is and neither array is touched, so both may be null.
  EXPECT_EQ(rig.m_probe.GetPortValues(-4, nullptr, nullptr), -4);
  EXPECT_EQ(rig.m_probe.GetPortValues(1, nullptr, abChanged), 1);
  // The first call already stored 0 as the last value of pin 23, so the same reading is no longer
  // a change.
  EXPECT_FALSE(abChanged[0]);
}

TEST(PortsProbe, LastValuesSetFromTheStatusDecideTheNextChange) {
  SProbeRig rig(3);
  // The 9s lie past the five ports of version 3 and must be dropped, not stored.
  const int aiLast[8] = {0, 0, 0, 0, 0, 9, 9, 9};
  rig.m_probe.SetPortLastValues(8, aiLast);  // limited to the row's five
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rig.m_probe.GetLastPortValue(i), 0);
  EXPECT_EQ(rig.m_probe.GetLastPortValue(5), -1);
  rig.m_model.DriveInput(29, 0);
  rig.m_probe.Poll();
  // All five last values are 0. Pin 29, port 1, is driven to 0 and matches, while the other four
  // rest at 1 and are reported.
  EXPECT_EQ(rig.m_owner.m_vChanges, (Changes{{0, 1}, {2, 1}, {3, 1}, {4, 1}}));
}

TEST(PortsProbe, WithoutLayoutOrGpioThePortsReadMinusOne) {
  CProbeOwner owner;
  CPortsProbeThread probe(&owner, nullptr);
  probe.SetHWVer(11);
  probe.Poll();
  // Version 11 has one port with a last value of 1, so the failed reading of -1 counts as a change
  // and is reported like any other.
  EXPECT_EQ(owner.m_vChanges, (Changes{{0, -1}}));
  EXPECT_EQ(probe.GetLastPortValue(0), -1);
  EXPECT_FALSE(probe.Is12VTriggerActive());
  CPortsProbeThread unowned;
  unowned.SetHWVer(2);
  unowned.Poll();  // nobody to tell
  // The last value is updated even when there is no owner to receive the report.
  EXPECT_EQ(unowned.GetLastPortValue(0), -1);
}

struct SInterruptCase {
  int m_iVersion;
  int m_iPin66, m_iPin71, m_iPin80, m_iPin91;
  bool m_b12V, m_bPIR, m_bAccelerometer;
};

TEST(PortsProbe, InterruptPinsByVersion) {
  // The trigger is active while pin 66 is low, and the PIR interrupt while pin 71 is high. The
  // accelerometer uses pin 80 high on versions 5, 6, 7 and 12, but pin 91 high on 8 and 9, so
  // those two rows give pins 80 and 91 opposite levels. The other versions answer false although
  // their pins are at active levels.
  const SInterruptCase aCases[] = {
      {5, 0, 1, 1, 0, true, true, true},      {6, 1, 0, 0, 1, false, false, false},
      {7, 0, 0, 1, 0, true, false, true},     {12, 1, 1, 0, 1, false, true, false},
      {8, 0, 1, 0, 1, true, true, true},      {9, 1, 0, 1, 0, false, false, false},
      {13, 0, 1, 1, 1, false, false, false},  {4, 0, 1, 1, 1, false, false, false},
      {0, 0, 1, 1, 1, false, false, false},   {10, 0, 1, 1, 1, false, false, false},
  };
  for (const SInterruptCase& c : aCases) {
    SCOPED_TRACE(c.m_iVersion);
    SProbeRig rig(c.m_iVersion);
    rig.m_model.DriveInput(66, c.m_iPin66);
    rig.m_model.DriveInput(71, c.m_iPin71);
    rig.m_model.DriveInput(80, c.m_iPin80);
    rig.m_model.DriveInput(91, c.m_iPin91);
    EXPECT_EQ(rig.m_probe.Is12VTriggerActive(), c.m_b12V);
    EXPECT_EQ(rig.m_probe.IsPIRInterruptActive(), c.m_bPIR);
    EXPECT_EQ(rig.m_probe.IsAccelerometerInterruptActive(), c.m_bAccelerometer);
  }
  // Without a layout no pin reads 0 or 1: no trigger, no interrupt.
  SProbeRig rig(5);
  rig.m_gpio.SetRegisterLayout(-1);
  EXPECT_FALSE(rig.m_probe.Is12VTriggerActive());
  EXPECT_FALSE(rig.m_probe.IsPIRInterruptActive());
  EXPECT_FALSE(rig.m_probe.IsAccelerometerInterruptActive());
}

// The scheduler's time, moved by the test.
class CStepClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow.load(); }
  void Advance(long long llMicroseconds) { m_llNow += llMicroseconds; }

 private:
  // Microseconds, starting at five seconds; it changes only through Advance, so no real waiting
  // takes place.
  std::atomic<long long> m_llNow{5000000};
};

// The scheduler passes the probe back as the context. Setting bReschedule is what makes the job
// periodic; without it the ports would be polled once.
void PollPortsJob(IScheduler*, void* pContext, int, bool& bReschedule) {
  static_cast<CPortsProbeThread*>(pContext)->Poll();
  bReschedule = true;
}

// A person (or a test) drives an input of the model from outside with the
// python3 script while the unit runs; the 50 ms job reports it once.
TEST(PortsProbe, AnInputDrivenByPython3IsReportedOnceByThePollingJob) {
  SProbeRig rig(3);
  CStepClock clock;
  CStaticStickyImpl<CScheduler> scheduler(&clock);
  // The period is in microseconds: 50000 is 50 ms, the step fnTick moves the clock by.
  ASSERT_TRUE(scheduler.Schedule(50000, "poll ports", nullptr, &PollPortsJob, nullptr, &rig.m_probe, 0));
  auto fnTick = [&] {
    clock.Advance(50000);
    (void)scheduler.Poll();
  };
  fnTick();
  // All pins of version 3 rest at 1, their initial value, so the first poll reports nothing.
  EXPECT_TRUE(rig.m_owner.m_vChanges.empty());

  const std::string sScript = std::string("/usr/bin/python3 ") + VRX_SOURCE_DIR + "/scripts/gpio_model.py " +
                              rig.m_dir.File("gpio.bin");
  // The script is another process writing gpio.bin, the file the probe's model reads. Pin 62 is
  // port 2 on version 3.
  ASSERT_EQ(vrxtest::RunShell(sScript + " drive 62 0"), 0);
  clock.Advance(20000);  // not due yet
  (void)scheduler.Poll();
  EXPECT_TRUE(rig.m_owner.m_vChanges.empty());
  // 20000 + 30000 completes the 50000 of the period, so the job is due now.
  clock.Advance(30000);
  (void)scheduler.Poll();
  // Five more polls see the same low level and must add no further report.
  for (int i = 0; i < 5; ++i) fnTick();
  EXPECT_EQ(rig.m_owner.m_vChanges, (Changes{{2, 0}}));
  EXPECT_EQ(rig.m_probe.GetLastPortValue(2), 0);

  ASSERT_EQ(vrxtest::RunShell(sScript + " drive 62 1"), 0);
  fnTick();
  fnTick();
  EXPECT_EQ(rig.m_owner.m_vChanges, (Changes{{2, 0}, {2, 1}}));
  (void)scheduler.AbortAll();
}

}  // namespace
