// Recordings downloaded from the running mediaunit's pages by curl, each
// answered by one of its HTTP-mode upload agents: the whole file and each
// range form sha256-equal to python3 slices, past the end 416, HEAD with
// the length, and a zero-length recording followed by a second download on
// the same connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/distribution/http_range_checks.h"
#include "support/e2e/admin_client.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

TEST(MediaUnitRecordingDownloads, CurlGetsRangesHeadAndAnEmptyFileThenReusesTheConnection) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sFolder = sRoot + "/media/mmcblk0p1/vrx/Recordings";
  vrxtest::MakeParentFolders(sFolder + "/x");
  std::string sBytes(123457, '\0');
  for (size_t i = 0; i < sBytes.size(); ++i) sBytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  ASSERT_TRUE(vrxtest::WriteFile(sFolder + "/clip.mp4", sBytes));
  ASSERT_TRUE(vrxtest::WriteFile(sFolder + "/empty.mp4", ""));
  // A recording is served to a user with its description beside it.
  for (const char* szName : {"/clip.mfd", "/empty.mfd"})
    ASSERT_TRUE(vrxtest::WriteFile(sFolder + szName, "<?xml version=\"1.0\"?><Description></Description>"));
  const int iPort = vrxtest::FreeTcpPort();
  const std::string sOutput = dir.File("out.txt");
  vrxtest::CUnitRun run(sRoot, iPort, sOutput, {"-hwver", "4", "-nousbroleio"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(sOutput);
  ASSERT_EQ(vrxtest::AdminClient(iPort, vrxtest::OneTimeAdminPassword(sRoot), "",
                                 "login(pw)\n"
                                 "print(page(change_password(pw, 'n3w pass')))\n"
                                 "print(page(add_user('watcher', 'w4tch')))\n"),
            "main_menu\nusers\n");
  const std::string sBase = "http://127.0.0.1:" + std::to_string(iPort) + "/Recordings/";
  vrxtest::TempDir temp;
  vrxtest::CHttpRangeChecks checks(
      [&](const std::vector<std::string>& vArgs) {
        std::vector<std::string> vAll = {"--basic", "-u", "watcher:w4tch"};
        vAll.insert(vAll.end(), vArgs.begin(), vArgs.end());
        return vrxtest::RunCurl(temp, vAll);
      },
      temp);
  checks.RangesAreSlices(sBase + "clip.mp4", sFolder + "/clip.mp4");
  checks.HeadGivesTheLength(sBase + "clip.mp4", static_cast<long long>(sBytes.size()));
  checks.EmptyThenReused(sBase + "empty.mp4", sBase + "clip.mp4", sFolder + "/clip.mp4");
  EXPECT_EQ(run.Terminate(), 2);
}

}  // namespace
