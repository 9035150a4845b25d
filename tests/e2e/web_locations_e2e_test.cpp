// The locations summary the map page polls, on the running mediaunit: a
// tracker registered on the administration pages (its name looking like
// markup) reports its position to the unit's datagram port, and the
// summary curl fetches for a user names it, escaped, with the position it
// sent.
#include <gtest/gtest.h>

#include <string>

#include "e2e/unit_tracker.h"
#include "support/e2e/admin_client.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"

namespace {

TEST(MediaUnitLocations, ATrackersReportedPositionIsInTheSummaryTheMapPolls) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sWhy = vrxtest::RunInPrivateNetwork([&] {
    ASSERT_TRUE(vrxtest::AddTrackerLink("10.56.0.1/24"));
    const int iPort = vrxtest::FreeTcpPort();
    const std::string sOutput = dir.File("out.txt");
    vrxtest::CUnitRun run(sRoot, iPort, sOutput, {"-nousbroleio"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(sOutput);
    ASSERT_EQ(vrxtest::AdminClient(iPort, vrxtest::OneTimeAdminPassword(sRoot), "", vrxtest::kTrackerAdminSteps),
              vrxtest::kTrackerAdminSeen);
    EXPECT_EQ(vrxtest::ReportTrackerPosition("10.56.0.1", iPort), vrxtest::kTrackerLocated)
        << vrxtest::ShellOutput("grep -i -m 20 'tracker' '" + sRoot + vrxtest::CUnitRun::kLogFile + "'");
    EXPECT_EQ(run.Terminate(), 2);
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace
