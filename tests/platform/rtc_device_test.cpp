// The RTC layer: the Linux record's years since 1900, months 0..11 and
// weekday (checked with python3's calendar) both ways, and the model under
// the unit root keeping a wake alarm across opens.
#include "platform/RtcDevice.h"

#include <gtest/gtest.h>
#include <linux/rtc.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

TEST(RtcDevice, LinuxRecordConversionBothWays) {
  const std::vector<mu::STimeComponents> vTimes = {
      {2026, 1, 1, 12, 0, 0}, {2024, 2, 29, 23, 59, 59}, {2000, 12, 31, 0, 0, 1}, {2099, 7, 4, 6, 30, 0}};
  std::string sInput;
  for (const auto& tc : vTimes)
    sInput += std::to_string(tc.m_iYear) + " " + std::to_string(tc.m_iMonth) + " " + std::to_string(tc.m_iDay) + "\n";
  // Python's weekday is 0 = Monday; the RTC's 0 = Sunday.
  const std::string sDays = vrxtest::RunPython(
      "import sys, datetime\n"
      "for line in open(sys.argv[1]):\n"
      "    y, m, d = map(int, line.split())\n"
      "    print((datetime.date(y, m, d).weekday() + 1) % 7)\n",
      sInput);
  for (size_t i = 0; i < vTimes.size(); ++i) {
    const mu::STimeComponents& tc = vTimes[i];
    rtc_time rt{};
    plat::TimeComponentsToRtcTime(tc, rt);
    EXPECT_EQ(rt.tm_year, tc.m_iYear - 1900);
    EXPECT_EQ(rt.tm_mon, tc.m_iMonth - 1);
    EXPECT_EQ(rt.tm_mday, tc.m_iDay);
    EXPECT_EQ(rt.tm_wday, sDays[i * 2] - '0') << tc.m_iYear;
    mu::STimeComponents back;
    plat::RtcTimeToTimeComponents(rt, back);
    EXPECT_EQ(back, tc);
  }
}

TEST(RtcDevice, ModelKeepsTheAlarmAndRefusesImpossibleDates) {
  vrxtest::TempDir dir;
  const std::string sPath = dir.File("dev/rtc0");
  int iError = -1;
  std::unique_ptr<plat::IRtcDevice> pRtc = plat::OpenRtcModel(sPath, iError);
  ASSERT_TRUE(pRtc);
  EXPECT_EQ(iError, 0);
  plat::SRtcWakeAlarm alarm;
  ASSERT_EQ(pRtc->ReadWakeAlarm(alarm), 0);  // a chip without an alarm
  EXPECT_FALSE(alarm.m_bEnabled);
  alarm.m_bEnabled = true;
  alarm.m_tcTime = mu::STimeComponents(2026, 3, 9, 7, 5, 3);
  ASSERT_EQ(pRtc->SetWakeAlarm(alarm), 0);
  std::unique_ptr<plat::IRtcDevice> pAgain = plat::OpenRtcModel(sPath, iError);
  plat::SRtcWakeAlarm read;
  ASSERT_EQ(pAgain->ReadWakeAlarm(read), 0);
  EXPECT_TRUE(read.m_bEnabled);
  EXPECT_FALSE(read.m_bPending);
  EXPECT_EQ(read.m_tcTime, alarm.m_tcTime);
  for (const mu::STimeComponents& tc : {mu::STimeComponents(2026, 13, 1, 0, 0, 0), mu::STimeComponents(2026, 0, 1, 0, 0, 0),
                                        mu::STimeComponents(2026, 1, 1, 24, 0, 0), mu::STimeComponents(2026, 1, 1, 0, 60, 0)}) {
    plat::SRtcWakeAlarm bad = alarm;
    bad.m_tcTime = tc;
    EXPECT_EQ(pRtc->SetWakeAlarm(bad), EINVAL);
  }
  ASSERT_EQ(pAgain->ReadWakeAlarm(read), 0);
  EXPECT_EQ(read.m_tcTime, alarm.m_tcTime);  // a refused alarm leaves the stored one
  // A damaged file reads as an error, not as an alarm.
  ASSERT_TRUE(vrxtest::WriteFile(sPath, "1 0 2026"));
  EXPECT_EQ(pRtc->ReadWakeAlarm(read), EIO);
}

}  // namespace
