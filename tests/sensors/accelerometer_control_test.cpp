// The accelerometer's control extension on a register folder laid out as the
// sensors' model lays it out: arming around a reading (both sides, each
// side disabled) and reading axis and threshold back, a register that fails
// twice, the latch and rerun jobs on a scheduler the test moves, the saved
// parameters file, the form of "/set_acc_params" and the settings page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/Scheduler.h"
#include "sensor_pages.h"
#include "sensors/motion/AccelerometerControl.h"
#include "support/core/logging_test_support.h"
#include "support/core/scoped_test_logger.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using sensortest::Has;

// Plain text files under the test root stand in for the chip's registers: a test writes a reading
// or an interrupt source, calls the extension, and reads back what it wrote. The fixture recreates
// the files at zero for each test and gives the extension a scheduler on a hand-moved clock, so
// latch and rerun jobs come due only when a test advances the time. Settings reach the same
// registers by three ways, a direct Run, the saved parameters file and the posted form, and the
// tests compare the registers after each.
const char* const kRegisters[] = {"ctrl_reg1", "ctrl_reg3", "ctrl_reg4", "int1_duration", "int2_duration",
                                  "int1_cfg",  "int2_cfg",  "int1_ths",  "int2_ths",      "int1_src",
                                  "int2_src",  "out_x",     "out_y",     "out_z",         "out_axis_accels"};

// Ends in a slash because register names are appended to it as they are.
std::string Folder() { return vrxtest::UnitRoot() + "/sys/bus/i2c/devices/1-0019/"; }
std::string ParametersFile() { return vrxtest::UnitRoot() + "/etc/velmarix/data/VRX/AccelerometerParameters.xml"; }

void SetRegister(const std::string& sName, const std::string& sText) {
  ASSERT_TRUE(vrxtest::WriteFile(Folder() + sName, sText));
}
// Base 0 reads decimal, 0x and octal texts alike. A text without a number gives 0, so an expected
// 0 does not tell an empty register from one holding 0.
int Register(const std::string& sName) {
  return static_cast<int>(strtol(vrxtest::ReadFile(Folder() + sName).c_str(), nullptr, 0));
}

class AccelerometerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Takes away what an earlier test left, including a register it deleted; the parameters file
    // goes too, or RestoreFromSavedSettings would find old settings.
    vrxtest::RemoveTree(vrxtest::UnitRoot() + "/sys");
    (void)vrxtest::RemoveTree(ParametersFile());
    ASSERT_EQ(0, system(("mkdir -p '" + Folder() + "' '" + vrxtest::UnitRoot() + "/etc/velmarix/data/VRX'").c_str()));
    for (const char* szName : kRegisters) SetRegister(szName, "0\n");
    m_acc.SetVariablesPath(Folder());
    m_acc.SetMainScheduler(m_pScheduler.Get());
  }
  // The stream test has already called Terminate when this runs, so a second call must do no harm.
  void TearDown() override { m_acc.Terminate(); }
  // Jobs of the extension waiting on the scheduler.
  int Pending() {
    char acQueue[4096] = {0};
    (void)m_pScheduler->PrintQueue(acQueue, sizeof acQueue);
    int iCount = 0;
    // Counts the word in the printed queue, so it relies on each job's line naming "accelerometer"
    // once; whatever does not fit the 4096 bytes is not counted.
    for (const char* p = acQueue; (p = strstr(p, "accelerometer")) != nullptr; ++p) ++iCount;
    return iCount;
  }
  // The time moves before the poll, so a job that falls due exactly at the end of the step runs in
  // this call.
  void Advance(long long llMicroseconds) {
    m_clock.Advance(llMicroseconds);
    (void)m_pScheduler->Poll();
  }

  // Declared before the scheduler, which keeps using its address, and so destroyed after it.
  vrxtest::CManualSchedulerClock m_clock;
  CStickyPtr<IScheduler> m_pScheduler{new AutoDeleteThreadObjectImpl<CScheduler>(&m_clock)};
  CAccelerometerControl m_acc;
};

// The fields ending in 1 are the side below the reading, those ending in 2 the side above it;
// iBackThreshold is what GetAxisAndThreshold should give.
struct SRunCase {
  const char* szName;
  int iAxis, iReading, iThreshold;
  int iThs1, iCfg1, iThs2, iCfg2;
  int iBackThreshold;
};

// The sides lie at current - threshold and current + threshold: 6 - 4 = 2 and 6 + 4 = 10. With
// threshold 10 the lower side would be -4, so its cfg is 0; at 128 the upper side would be 132, so
// that one is off. A side switched off is expected to hold the plain threshold in its ths
// register. For axis x, 17000 >> 4 = 1062, / 15.6 = 68.1, so 68 gives 60 and 76.
TEST_F(AccelerometerTest, RunPlacesThresholdsAroundTheReadingAndReadsThemBack) {
  const SRunCase cases[] = {
      // 1600 >> 4 = 100, / 15.6 = 6.41: current 6.
      {"both sides", 1, 1600, 4, 2, 0x04, 10, 0x08, 4},
      {"negative reading", 1, -1600, 4, 2, 0x04, 10, 0x08, 4},
      {"minimum side disabled", 1, 1600, 10, 10, 0, 16, 0x08, 10},
      // 32000 >> 4 = 2000, / 15.6: current 128.
      {"maximum side disabled", 2, 32000, 4, 124, 0x10, 4, 0, 4},
      {"axis x", 0, 17000, 8, 60, 0x01, 76, 0x02, 8},
  };
  // The registers are not cleared between cases, so each Run must also overwrite the side that the
  // case before had set or switched off.
  for (const SRunCase& c : cases) {
    SCOPED_TRACE(c.szName);
    SetRegister(std::string("out_") + static_cast<char>('x' + c.iAxis), std::to_string(c.iReading) + "\n");
    ASSERT_TRUE(m_acc.Run(c.iAxis, c.iThreshold));
    EXPECT_EQ(103, Register("ctrl_reg1"));
    EXPECT_EQ(c.iThs1, Register("int1_ths"));
    EXPECT_EQ(c.iCfg1, Register("int1_cfg"));
    EXPECT_EQ(c.iThs2, Register("int2_ths"));
    EXPECT_EQ(c.iCfg2, Register("int2_cfg"));
    // Neither -9 is an expected value, so a call that succeeds without filling both in is noticed.
    int iAxis = -9, iThreshold = -9;
    ASSERT_TRUE(m_acc.GetAxisAndThreshold(iAxis, iThreshold));
    EXPECT_EQ(c.iAxis, iAxis);
    // With both sides on, the threshold is half their distance: (10 - 2) / 2 = 4.
    EXPECT_EQ(c.iBackThreshold, iThreshold);
    // One latch job, however often it is armed.
    EXPECT_EQ(1, Pending());
  }
}

TEST_F(AccelerometerTest, RunFailsWithoutSchedulerOrAxisRegister) {
  SetRegister("out_y", "1600\n");
  CAccelerometerControl other;
  other.SetVariablesPath(Folder());
  EXPECT_FALSE(other.Run(1, 4));  // armed, but nothing will latch it
  // The registers are written before the lack of a scheduler makes Run fail.
  EXPECT_EQ(0x08, Register("int2_cfg"));
  ASSERT_EQ(0, unlink((Folder() + "out_z").c_str()));
  // The other object's Run had set this side; cleared, it shows below that a Run without a reading
  // writes nothing here.
  SetRegister("int1_cfg", "0\n");
  EXPECT_FALSE(m_acc.Run(2, 4));
  EXPECT_EQ(0, Register("int1_cfg"));
  EXPECT_FALSE(m_acc.Run(5, 4));
}

// The number's base follows its prefix: 0x2D is 2 * 16 + 13 and 055 is 5 * 8 + 5, both 45. Blanks
// after the number are accepted, but a text without digits is a failure and not a 0.
TEST_F(AccelerometerTest, RegisterTextForms) {
  const struct {
    const char* szText;
    bool bOk;
    int iValue;
  } cases[] = {{"45\n", true, 45}, {"0x2D\n", true, 45}, {"055\n", true, 45}, {"-12 ", true, -12},
               {"", false, 0},     {"abc", false, 0},    {"   \n", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szText);
    SetRegister("ctrl_reg3", c.szText);
    int iValue = 0;
    EXPECT_EQ(c.bOk, m_acc.GetRegisterValue("ctrl_reg3", iValue));
    if (c.bOk) {
      EXPECT_EQ(c.iValue, iValue);
    }
  }
  int iValue = 0;
  EXPECT_FALSE(m_acc.GetRegisterValue("no_such_register", iValue));
}

// Fails the first reads (or writes) of one register, as a busy bus does.
class CFlakyBus : public CAccelerometerControl {
 public:
  // Calls still to fail; each failing call takes one off, and at zero the real file is used again.
  int m_iReadFailures = 0;
  int m_iWriteFailures = 0;

 protected:
  ssize_t ReadRegisterBytes(int iFile, char* pBuffer, size_t uSize) override {
    if (m_iReadFailures > 0) {
      --m_iReadFailures;
      // The "Input/output error" in the expected log lines is the text of this errno.
      errno = EIO;
      return -1;
    }
    return CAccelerometerControl::ReadRegisterBytes(iFile, pBuffer, uSize);
  }
  ssize_t WriteRegisterBytes(int iFile, const char* pData, size_t uSize) override {
    if (m_iWriteFailures > 0) {
      --m_iWriteFailures;
      errno = EIO;
      return -1;
    }
    return CAccelerometerControl::WriteRegisterBytes(iFile, pData, uSize);
  }
};

// Three tries in all: two failures still end in success, three make the call fail. Each failure
// uses up one count, so the counters are back at zero for the next block.
TEST_F(AccelerometerTest, RegisterRetriedThreeTimes) {
  CFlakyBus bus;
  bus.SetVariablesPath(Folder());
  SetRegister("int1_ths", "17\n");
  {
    vrxtest::CScopedTestLogger logger;
    bus.m_iReadFailures = 2;
    int iValue = 0;
    ASSERT_TRUE(bus.GetRegisterValue("int1_ths", iValue));
    EXPECT_EQ(17, iValue);
    const std::string sPath = Folder() + "int1_ths";
    EXPECT_EQ(logger.Lines(), (std::vector<std::string>{
                                  "2 File " + sPath + " read failure: Input/output error (try #1)",
                                  "2 File " + sPath + " read failure: Input/output error (try #2)",
                                  "2 File " + sPath + " read success: Value = 17.",
                              }));
  }
  {
    vrxtest::CScopedTestLogger logger;
    bus.m_iReadFailures = 3;
    int iValue = 0;
    EXPECT_FALSE(bus.GetRegisterValue("int1_ths", iValue));
    // Three failure lines and no fourth one, as there is no further try.
    EXPECT_EQ(3u, logger.Lines().size());
  }
  {
    vrxtest::CScopedTestLogger logger;
    bus.m_iWriteFailures = 2;
    EXPECT_TRUE(bus.SetRegisterValue("int1_ths", 9));
    EXPECT_EQ(9, Register("int1_ths"));
    // Asserted, since the next line reads the third entry.
    ASSERT_EQ(3u, logger.Lines().size());
    EXPECT_EQ("2 File " + Folder() + "int1_ths write success.", logger.Lines()[2]);
    bus.m_iWriteFailures = 3;
    EXPECT_FALSE(bus.SetRegisterValue("int1_ths", 10));
    // A write that fails every time leaves the old value in place.
    EXPECT_EQ(9, Register("int1_ths"));
  }
  // Once terminated nothing is retried, read or written.
  bus.Terminate();
  // Both failure counters are used up by now, so these refusals come from Terminate alone.
  int iValue = 0;
  EXPECT_FALSE(bus.GetRegisterValue("int1_ths", iValue));
  EXPECT_FALSE(bus.SetRegisterValue("int1_ths", 11));
  EXPECT_EQ(9, Register("int1_ths"));
}

// ctrl_reg4 starts at 0x80 = 128, the value wanted, and is only reported; the other three start at
// 0 and are changed. That gives one log line for each of the four registers.
TEST_F(AccelerometerTest, StartUpCorrectionsWriteOnlyWhatDiffers) {
  SetRegister("ctrl_reg4", "0x80\n");
  vrxtest::CScopedTestLogger logger;
  m_acc.CorrectRegisterValuesForHW();
  EXPECT_EQ(45, Register("ctrl_reg3"));
  EXPECT_EQ(128, Register("ctrl_reg4"));
  EXPECT_EQ(1, Register("int1_duration"));
  EXPECT_EQ(1, Register("int2_duration"));
  const auto lines = logger.Lines();
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("2 Setting accelerometer register \"ctrl_reg3\" from 0x00 to 0x2D", lines[0]);
  EXPECT_EQ("2 Accelerometer register \"ctrl_reg4\" will remain with value 0x80", lines[1]);
}

// Time line: armed at 2 and 10, two latch rounds with nothing pending, a motion found in the
// third, and 3 s later a rerun around the new rest.
TEST_F(AccelerometerTest, MotionLatchedThenArmedAroundTheNewRest) {
  SetRegister("out_y", "1600\n");
  ASSERT_TRUE(m_acc.Run(1, 4));
  // Nothing pending: the latch job keeps coming back every 2 s.
  Advance(2000000);
  Advance(2000000);
  EXPECT_EQ(1, Pending());
  EXPECT_EQ(2, Register("int1_ths"));
  // Moved: the chip raised the maximum side; the unit now rests at 3200.
  SetRegister("int2_src", "0x48\n");
  SetRegister("out_y", "3200\n");
  Advance(2000000);
  EXPECT_EQ(2, Register("int1_ths"));  // the rerun waits 3 s
  // A file does not clear itself, so the source is reset by hand before the next latch round can
  // see it again.
  SetRegister("int2_src", "0\n");
  Advance(3000000);
  // 3200 >> 4 = 200, / 15.6: current 12.
  EXPECT_EQ(8, Register("int1_ths"));
  EXPECT_EQ(16, Register("int2_ths"));
  EXPECT_EQ(1, Pending());
}

// The axis bit of a source must also be set in that side's cfg: 0x44 & 4 is 4 and latches, 0x41 &
// 4 is 0 and does not. With both cfg registers at 0, neither source counts.
TEST_F(AccelerometerTest, PendingInterruptNeedsItsSideConfigured) {
  const struct {
    const char *szSrc1, *szSrc2, *szCfg1, *szCfg2;
    bool bLatched;
  } cases[] = {{"0", "0", "4", "8", false}, {"0x44", "0", "4", "8", true}, {"0", "0x48", "4", "8", true},
               {"0x44", "0x48", "0", "0", false}, {"0x41", "0", "4", "8", false}};
  for (const auto& c : cases) {
    SetRegister("int1_src", c.szSrc1);
    SetRegister("int2_src", c.szSrc2);
    SetRegister("int1_cfg", c.szCfg1);
    SetRegister("int2_cfg", c.szCfg2);
    EXPECT_EQ(c.bLatched, m_acc.LatchPendingInterrupts()) << c.szSrc1 << " " << c.szSrc2;
  }
}

TEST_F(AccelerometerTest, SavedParametersArmAtStartUpWhenThePageCouldHaveSet) {
  SetRegister("out_y", "1600\n");
  EXPECT_FALSE(m_acc.RestoreFromSavedSettings());
  ASSERT_TRUE(SAccelerometerUserParameters(1, 4).Save());
  const std::string sFile = vrxtest::ReadFile(ParametersFile());
  // rfind from position 0 is a "starts with" check: the saved file must begin with the UTF-8 byte
  // order mark.
  EXPECT_EQ(0u, sFile.rfind("\xEF\xBB\xBF", 0));
  EXPECT_TRUE(Has(sFile, "<Parameters")) << sFile;
  SAccelerometerUserParameters loaded;
  ASSERT_TRUE(loaded.Load());
  EXPECT_EQ(1, loaded.m_iAxis);
  EXPECT_EQ(4, loaded.m_iThreshold);
  EXPECT_TRUE(m_acc.RestoreFromSavedSettings());
  EXPECT_EQ(0x08, Register("int2_cfg"));

  // Loading and arming are judged apart. An axis of 5, a threshold of 200 or a missing threshold,
  // read as -1, still loads, and the restore returns true, yet no side is armed. A wrong root or
  // broken XML does not load and leaves both fields at -1.
  const struct {
    const char* szText;
    bool bLoads;
    int iAxis, iThreshold;
  } cases[] = {{"<Parameters Axis='5' Threshold='4'/>", true, 5, 4},
               {"<Parameters Axis='1' Threshold='200'/>", true, 1, 200},
               {"<Parameters Axis='1'/>", true, 1, -1},
               {"<Other Axis='1' Threshold='4'/>", false, -1, -1},
               {"<Parameters Axis='1'", false, -1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szText);
    // The restore above armed this side; without the reset the check for 0 would fail.
    SetRegister("int2_cfg", "0\n");
    ASSERT_TRUE(vrxtest::WriteFile(ParametersFile(), c.szText));
    SAccelerometerUserParameters p;
    EXPECT_EQ(c.bLoads, p.Load());
    EXPECT_EQ(c.iAxis, p.m_iAxis);
    EXPECT_EQ(c.iThreshold, p.m_iThreshold);
    EXPECT_EQ(c.bLoads, m_acc.RestoreFromSavedSettings());
    EXPECT_EQ(0, Register("int2_cfg"));  // nothing armed
  }
}

TEST_F(AccelerometerTest, FormSavesArmsOrSwitchesOff) {
  SetRegister("out_y", "1600\n");
  const struct {
    const char* szBody;
    bool bFileAfter;
    int iCtrl1, iCfg2;
  } cases[] = {
      {"axis=1&thresh=4&run_acc=on", true, 103, 0x08},
      {"axis=1&thresh=4", false, 0, 0},
      {"axis=5&thresh=4&run_acc=on", false, 0, 0},
      {"axis=1&thresh=0&run_acc=on", false, 0, 0},
      {"axis=1&thresh=200&run_acc=on", false, 0, 0},
      {"thresh=4&run_acc=on", false, 0, 0},
      {"axis=1&thresh=128&run_acc=off", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szBody);
    // Cleared for each row, so a 103 or 0x08 can only come from this row's form.
    for (const char* szName : {"ctrl_reg1", "int1_cfg", "int2_cfg"}) SetRegister(szName, "0\n");
    (void)vrxtest::RemoveTree(ParametersFile());
    // A file saved before goes only with a switch-off.
    if (!Has(c.szBody, "run_acc=on")) {
      // With a file in place, its absence afterwards proves the switch-off removed it. The "on"
      // rows start without one, so there its absence proves that refused values were not saved.
      ASSERT_TRUE(SAccelerometerUserParameters(2, 9).Save());
    }
    sensortest::CPageContext context;
    // Refused values also return true and lead back to the main page; only the file and the
    // registers show the difference.
    ASSERT_TRUE(m_acc.Post(&context, "/set_acc_params", c.szBody, static_cast<int>(strlen(c.szBody))));
    EXPECT_TRUE(Has(context.Written(), "main_page"));
    struct stat st;
    EXPECT_EQ(c.bFileAfter, stat(ParametersFile().c_str(), &st) == 0);
    EXPECT_EQ(c.iCtrl1, Register("ctrl_reg1"));
    EXPECT_EQ(c.iCfg2, Register("int2_cfg"));
  }
  SAccelerometerUserParameters loaded;
  // A switch-off also clears the sides of a chip that was armed.
  ASSERT_TRUE(m_acc.Run(1, 4));
  sensortest::CPageContext off;
  // An empty body counts as a switch-off, since browsers do not send an unticked box.
  ASSERT_TRUE(m_acc.Post(&off, "/set_acc_params", "", 0));
  EXPECT_EQ(0, Register("int1_cfg"));
  EXPECT_EQ(0, Register("ctrl_reg1"));
  EXPECT_FALSE(loaded.Load());
  sensortest::CPageContext other;
  // False means the path is not one this extension handles.
  EXPECT_FALSE(m_acc.Post(&other, "/set_other", "", 0));
}

// The same form arms the chip in the test above, so only the cross-site mark makes the difference.
// Post still returns true, as it has answered the request with the refusal.
TEST_F(AccelerometerTest, CrossSiteFormChangesNothing) {
  SetRegister("out_y", "1600\n");
  sensortest::CPageContext context(true);
  const char szBody[] = "axis=1&thresh=4&run_acc=on";
  ASSERT_TRUE(m_acc.Post(&context, "/set_acc_params", szBody, sizeof szBody - 1));
  EXPECT_TRUE(Has(context.Written(), "Cross-site request refused"));
  EXPECT_EQ(0, Register("ctrl_reg1"));
  SAccelerometerUserParameters loaded;
  EXPECT_FALSE(loaded.Load());
}

TEST_F(AccelerometerTest, SettingsPageShowsTheRegisters) {
  std::string sPage = sensortest::GetPage(m_acc, "/main_page");
  // With all registers at 0 the page shows no chosen axis, threshold 0 and an unticked box.
  EXPECT_TRUE(Has(sPage, "<title>Accelerometer Parameters</title>"));
  EXPECT_FALSE(Has(sPage, "selected"));
  EXPECT_TRUE(Has(sPage, "name='thresh' value='0'"));
  EXPECT_FALSE(Has(sPage, "checked"));
  SetRegister("out_y", "1600\n");
  ASSERT_TRUE(m_acc.Run(1, 4));
  // The query after the path must not keep the page from being found.
  sPage = sensortest::GetPage(m_acc, "/main_page?x=1");
  EXPECT_TRUE(Has(sPage, "<option value='1' selected='true'>Y</option>"));
  EXPECT_TRUE(Has(sPage, "<option value='0'>X</option>"));
  EXPECT_TRUE(Has(sPage, "name='thresh' value='4'"));
  EXPECT_TRUE(Has(sPage, "name='run_acc' checked"));
  EXPECT_TRUE(Has(sensortest::GetPage(m_acc, "/"), "main_page"));
  // A plain GET of the form's address gives nothing; the settings change through Post.
  EXPECT_EQ("", sensortest::GetPage(m_acc, "/set_acc_params"));
}

// One stream at a time: a stop with none running and a second start are both refused.
TEST_F(AccelerometerTest, StreamStartsOnceAndStopsOnlyWhenStreaming) {
  EXPECT_FALSE(m_acc.StopStreaming(0));
  SetRegister("out_axis_accels", "1 2 3\n");
  ASSERT_TRUE(m_acc.StartStreaming(0));
  EXPECT_FALSE(m_acc.StartStreaming(0));
  // The stream is still running here, so Terminate has to cope without a StopStreaming before it.
  m_acc.Terminate();
  EXPECT_FALSE(m_acc.StartStreaming(0));  // terminated
}

}  // namespace
