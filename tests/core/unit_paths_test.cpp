/*
 * Checks that the unit's absolute paths move under a replaceable root, and that reboot, clock and
 * program calls go through a replaceable actions object. Root, actions object and recorder are
 * shared by the tests in the process. A test that swaps the root or the actions therefore puts the
 * old one back at its end, and the recorder is cleared before its list is compared.
 */
#include <gtest/gtest.h>

#include "core/SystemActions.h"
#include "core/UnitPaths.h"
#include "support/temp_root.h"

TEST(UnitPaths, FixedPathsLandUnderTheTestRoot) {
  const std::string& sRoot = vrxtest::UnitRoot();
  ASSERT_FALSE(sRoot.empty());
  EXPECT_EQ(mu::UnitPath(std::string("/etc/velmarix/data/VRX/Crashes.txt")),
            sRoot + "/etc/velmarix/data/VRX/Crashes.txt");
  EXPECT_EQ(mu::UnitPath(std::wstring(L"/tmp/vrx_app_in.pipe")),
            std::wstring(sRoot.begin(), sRoot.end()) + L"/tmp/vrx_app_in.pipe");
  // Relative names are not the unit's fixed paths and stay as they are.
  EXPECT_EQ(mu::UnitPath(std::string("a/b.txt")), "a/b.txt");
}

TEST(UnitPaths, RootIsNormalisedAndRestorable) {
  std::string sSaved = mu::GetUnitRoot();
  mu::SetUnitRoot("/");
  EXPECT_EQ(mu::UnitPath(std::string("/dev/rtc0")), "/dev/rtc0");
  // Trailing slashes are dropped from the root, so the join has a single slash. For the same
  // reason the root "/" adds nothing.
  mu::SetUnitRoot("/x/y//");
  EXPECT_EQ(mu::UnitPath(std::string("/dev/rtc0")), "/x/y/dev/rtc0");
  mu::SetUnitRoot(sSaved);
  EXPECT_EQ(mu::GetUnitRoot(), sSaved);
}

TEST(SystemActions, TestsNeverReachTheMachine) {
  vrxtest::Recorder().Clear();
  EXPECT_EQ(mu::SystemActions().Reboot(), 0);
  struct timespec ts = {4102444800LL, 5};  // 2100-01-01, past 2038
  EXPECT_EQ(mu::SystemActions().SetSystemClock(ts), 0);
  std::vector<std::string> v = vrxtest::Recorder().Actions();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], "reboot");
  // The nanoseconds are padded to nine digits: 5 becomes 000000005.
  EXPECT_EQ(v[1], "clock 4102444800.000000005");
}

TEST(SystemActions, RealProgramRunCollectsOutputAndStatus) {
  // Null selects the real actions, so programs do run until pPrev is put back.
  mu::ISystemActions* pPrev = mu::SetSystemActions(nullptr);
  std::string sOut;
  EXPECT_EQ(mu::SystemActions().RunProgram({"/bin/sh", "-c", "printf 'a b'; exit 3"}, &sOut), 3);
  EXPECT_EQ(sOut, "a b");
  // No shell is involved: an argument with shell syntax is passed as it is.
  EXPECT_EQ(mu::SystemActions().RunProgram({"/bin/echo", "$(id)", ";", "x"}, &sOut), 0);
  EXPECT_EQ(sOut, "$(id) ; x\n");
  EXPECT_EQ(mu::SystemActions().RunProgram({"/nonexistent/program"}, nullptr), -1);
  mu::SetSystemActions(pPrev);
}
