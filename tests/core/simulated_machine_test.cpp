// The machine of a unit whose root is not "/": actions are recorded under
// the root, mounts kept in its own table, programs run only from inside it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/SimulatedMachine.h"
#include "support/core/scoped_test_logger.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

TEST(SimulatedMachine, RecordsActionsKeepsMountsAndRunsOnlyProgramsUnderTheRoot) {
  vrxtest::TempDir dir;
  mu::CSimulatedMachine machine(dir.Path());
  EXPECT_EQ(machine.Reboot(), 0);
  EXPECT_EQ(machine.PowerOff(), 0);
  struct timespec ts = {4102444800LL, 5};
  EXPECT_EQ(machine.SetSystemClock(ts), 0);
  struct tm tmClock = {};
  tmClock.tm_year = 126;
  tmClock.tm_mon = 11;
  tmClock.tm_mday = 18;
  tmClock.tm_hour = 9;
  EXPECT_EQ(machine.SetHardwareClock(tmClock), 0);
  EXPECT_EQ(machine.SetConsoleLogging(false), 0);
  EXPECT_EQ(machine.SetConsoleLogging(true), 0);
  const std::vector<std::string> vExpected = {"reboot", "poweroff", "clock 4102444800.000000005",
                                              "rtc 2026-12-18 09:00:00", "console off", "console on"};
  EXPECT_EQ(machine.RecordedActions(), vExpected);

  EXPECT_EQ(machine.Mount("/dev/sda1", dir.Path() + "/media/my disk", "vfat", 1, "uid=0"), 0);
  EXPECT_EQ(machine.Mount("debugfs", dir.Path() + "/sys/kernel/debug", "debugfs", 0, ""), 0);
  std::string sMounts = vrxtest::ReadFile(machine.MountsPath());
  EXPECT_NE(sMounts.find("/dev/sda1 " + dir.Path() + "/media/my\\040disk vfat ro,uid=0 0 0\n"),
            std::string::npos) << sMounts;
  EXPECT_EQ(machine.Unmount(dir.Path() + "/media/my disk"), 0);
  EXPECT_NE(machine.Unmount(dir.Path() + "/media/my disk"), 0);
  sMounts = vrxtest::ReadFile(machine.MountsPath());
  EXPECT_EQ(sMounts, "debugfs " + dir.Path() + "/sys/kernel/debug debugfs rw 0 0\n");

  // /bin/sh lies outside the root; a script inside it runs.
  EXPECT_EQ(machine.RunProgram({"/bin/sh", "-c", "exit 0"}, nullptr), -1);
  const std::string sScript = dir.File("hello.sh");
  ASSERT_TRUE(vrxtest::WriteFile(sScript, "#!/bin/sh\necho inside\n"));
  chmod(sScript.c_str(), 0700);
  std::string sOut;
  EXPECT_EQ(machine.RunProgram({sScript}, &sOut), 0);
  EXPECT_EQ(sOut, "inside\n");
  // A path that climbs out of the root through ".." is outside it.
  EXPECT_EQ(machine.RunProgram({dir.Path() + "/../../bin/sh"}, nullptr), -1);
}

TEST(SimulatedMachine, StartsWithPipesOnlyProgramsUnderTheRoot) {
  vrxtest::TempDir dir;
  mu::CSimulatedMachine machine(dir.Path());
  int fdIn = 7, fdOut = 7;
  EXPECT_EQ(machine.StartProgram({"/bin/cat"}, &fdIn, &fdOut), -1);
  EXPECT_EQ(fdIn, -1);
  EXPECT_EQ(fdOut, -1);

  // A script under the root echoes its input back through the two pipes.
  const std::string sScript = dir.File("echo.sh");
  ASSERT_TRUE(vrxtest::WriteFile(sScript, "#!/bin/sh\nread line\necho \"got $line\"\nexit 4\n"));
  chmod(sScript.c_str(), 0700);
  const int iPid = machine.StartProgram({sScript}, &fdIn, &fdOut);
  ASSERT_GT(iPid, 0);
  ASSERT_GE(fdIn, 0);
  ASSERT_GE(fdOut, 0);
  ASSERT_EQ(write(fdIn, "abc\n", 4), 4);
  close(fdIn);
  std::string sOut;
  char ac[64];
  for (ssize_t n; (n = read(fdOut, ac, sizeof(ac))) > 0;) sOut.append(ac, static_cast<size_t>(n));
  close(fdOut);
  EXPECT_EQ(sOut, "got abc\n");
  EXPECT_EQ(machine.WaitProgram(iPid), 4);
  // Reaped: nothing is left to wait for.
  EXPECT_EQ(machine.WaitProgram(iPid), -1);
}

TEST(SimulatedMachine, AShareMountKeepsItsPasswordOutOfTheTableAndTheLog) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  mu::CSimulatedMachine machine(dir.Path());
  EXPECT_EQ(machine.Mount("//10.0.0.1/rec", dir.Path() + "/mnt/rfs", "cifs", 14,
                          "user=a,,b,password=se,,cr3t,uid=0,pass=other"),
            0);
  const std::string sMounts = vrxtest::ReadFile(machine.MountsPath());
  EXPECT_EQ(sMounts, "//10.0.0.1/rec " + dir.Path() + "/mnt/rfs cifs rw,user=a,,b,uid=0 0 0\n");
  for (const std::string& sLine : logger.Lines()) {
    EXPECT_EQ(sLine.find("cr3t"), std::string::npos) << sLine;
    EXPECT_EQ(sLine.find("other"), std::string::npos) << sLine;
  }
  EXPECT_TRUE(logger.Contains("user=a,,b,uid=0"));
}

TEST(SimulatedMachine, TenStartsLeaveOneDebugfsLineAndTheOtherMountsInPlace) {
  vrxtest::TempDir dir;
  const std::string sDisk = "/dev/sda1 " + dir.Path() + "/media/sda1 vfat rw 0 0\n";
  const std::string sDebug = "debugfs " + dir.Path() + "/sys/kernel/debug debugfs rw 0 0\n";
  {
    mu::CSimulatedMachine machine(dir.Path());
    ASSERT_EQ(machine.Mount("/dev/sda1", dir.Path() + "/media/sda1", "vfat", 0, ""), 0);
  }
  for (int i = 0; i < 10; ++i) {
    // Each start is a new machine object over the same root, as main makes.
    mu::CSimulatedMachine machine(dir.Path());
    ASSERT_EQ(machine.Mount("debugfs", dir.Path() + "/sys/kernel/debug", "debugfs", 0, ""), 0) << i;
  }
  mu::CSimulatedMachine machine(dir.Path());
  EXPECT_EQ(vrxtest::ReadFile(machine.MountsPath()), sDisk + sDebug);
  // A new mount over a point replaces what was listed there.
  ASSERT_EQ(machine.Mount("/dev/sdb1", dir.Path() + "/media/sda1", "ext4", 1, ""), 0);
  EXPECT_EQ(vrxtest::ReadFile(machine.MountsPath()),
            sDebug + "/dev/sdb1 " + dir.Path() + "/media/sda1 ext4 ro 0 0\n");
  EXPECT_EQ(machine.Unmount(dir.Path() + "/media/sda1"), 0);
  EXPECT_EQ(vrxtest::ReadFile(machine.MountsPath()), sDebug);
}
