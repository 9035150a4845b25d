// The built mediaunit on a temporary root: a python3 monitor talks to it on
// 127.0.0.1, SIGTERM ends it with status 2 and a termination report, and
// the host's /etc and /proc are left as they were.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace {

bool Exists(const char* sz) {
  struct stat st;
  return stat(sz, &st) == 0;
}

TEST(MediaUnitEndToEnd, MonitorTalksAndTerminationEndsWithStatusTwo) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const bool bEtcBefore = Exists("/etc/velmarix");
  const std::string sSwappiness = vrxtest::ReadFile("/proc/sys/vm/swappiness");
  const int iPort = vrxtest::FreeTcpPort();
  setenv("VRX_ROOT", sRoot.c_str(), 1);
  setenv("VRX_MESSAGING_PORT", std::to_string(iPort).c_str(), 1);
  const pid_t pid = vrxtest::SpawnWithOutput({VRX_MEDIAUNIT_PATH, "-nousbroleio"}, dir.File("out.txt"));
  unsetenv("VRX_ROOT");
  unsetenv("VRX_MESSAGING_PORT");
  ASSERT_GT(pid, 0);

  // The unit serves its port once it is up.
  vrxtest::CXmlMonitor monitor;
  bool bTalked = false;
  for (int i = 0; i < 600 && !bTalked; ++i) {
    // The log file is written right after the loop starts.
    if (vrxtest::ReadFile(sRoot + "/etc/velmarix/data/VRX/mediaunit.log").find("[Main Thread Loop]") !=
        std::string::npos) {
      if (!monitor.Started()) {
        ASSERT_TRUE(monitor.Start(iPort, "admin", "admin"));
      }
      bTalked = monitor.Received().find("vrx:") != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(bTalked) << vrxtest::ReadFile(dir.File("out.txt"));

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int iStatus = 0;
  ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(iStatus));
  EXPECT_EQ(WEXITSTATUS(iStatus), 2);
  EXPECT_NE(vrxtest::ReadFile(sRoot + "/etc/velmarix/data/VRX/Crashes.txt").find("Received termination signal"),
            std::string::npos);
  EXPECT_NE(vrxtest::ReadFile(sRoot + "/proc/mounts").find("debugfs"), std::string::npos);
  EXPECT_EQ(Exists("/etc/velmarix"), bEtcBefore);
  EXPECT_EQ(vrxtest::ReadFile("/proc/sys/vm/swappiness"), sSwappiness);
}

}  // namespace
