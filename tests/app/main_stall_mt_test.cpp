// A main loop that stops polling: the liveness alarm (shortened here) wakes
// the watcher thread, which writes the report of every thread and ends the
// process with status 2. Runs in a re-executed child of the test program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/MediaUnitMain.h"
#include "app/RevarazApplication.h"
#include "core/Scheduler.h"
#include "core/UnitPaths.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

void Stall(IScheduler*, void*, int, bool&) {
  for (;;) sleep(1);
}

void RunStalled() {
  mu::SetUnitRoot(getenv("VRX_STALL_ROOT"));
  const std::string sPort = std::to_string(vrxtest::FreeTcpPort());
  setenv("VRX_MESSAGING_PORT", sPort.c_str(), 1);
  SMainHooks hooks;
  hooks.iAlarmSeconds = 1;
  hooks.fnStarted = [](CRevarazApplication& app) {
    (void)app.GetScheduler()->Schedule(0, "stall", nullptr, Stall, nullptr, nullptr, 0);
  };
  char szName[] = "mediaunit";
  char szOption[] = "-nousbroleio";
  char* argv[] = {szName, szOption, nullptr};
  (void)RunMediaUnit(2, argv, hooks);
}

TEST(MainLoopStall, TheAlarmEndsAStalledLoopWithEveryThreadsReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vrxtest::TempDir dir;
  // The re-executed child runs this body too: it keeps the parent's root.
  if (!getenv("VRX_STALL_ROOT")) setenv("VRX_STALL_ROOT", dir.Path().c_str(), 1);
  const std::string sRoot = getenv("VRX_STALL_ROOT");
  // The fatal end leaves the unit's threads as they are, by design: a
  // thread that finished before it (the TLS key maker) is never joined, and
  // ThreadSanitizer would end the child with its own status for that.
  const char* szTsan = getenv("TSAN_OPTIONS");
  const std::string sTsanBefore = szTsan ? szTsan : "";
  setenv("TSAN_OPTIONS", (sTsanBefore + (sTsanBefore.empty() ? "" : ":") + "report_thread_leaks=0").c_str(), 1);
  EXPECT_EXIT(RunStalled(), testing::ExitedWithCode(2), "");
  if (szTsan)
    setenv("TSAN_OPTIONS", sTsanBefore.c_str(), 1);
  else
    unsetenv("TSAN_OPTIONS");
  unsetenv("VRX_STALL_ROOT");
  const std::string sReport = vrxtest::ReadFile(sRoot + "/etc/velmarix/data/VRX/Crashes.txt");
  EXPECT_NE(sReport.find("Alarm was not reset on time"), std::string::npos) << sReport;
  // The main thread's chain and the watcher's are both there.
  EXPECT_NE(sReport.find("Main_mediaunit"), std::string::npos) << sReport;
  EXPECT_NE(sReport.find("AlarmSignal"), std::string::npos) << sReport;
}

}  // namespace
