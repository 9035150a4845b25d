// The running mediaunit's built-in pages in headless Chromium, as a new
// user meets them: the unit started as scripts/run.sh starts it, inside a
// network namespace of the test's own, a user and a tracker made on the
// administration pages, recordings whose names look like markup. The
// browser (web_pages_browser.js) logs in by the form, opens the menu, the
// listing (names shown as text, no element made of them), downloads by the
// link (bytes compared), opens the stream page (its source then fetched by
// curl plays in ffprobe) and the map with the tracker's marker; no dialog
// fires and every screenshot has more than one colour.
#include <gtest/gtest.h>

#include <string>

#include "e2e/unit_tracker.h"
#include "support/admin/admin_browser_run.h"
#include "support/e2e/admin_client.h"
#include "support/e2e/unit_run.h"
#include "support/media/ffmpeg_streams.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"

namespace {

const char kRecordings[] = "/media/mmcblk0p1/vrx/Recordings/";
// What the browser saw, one check a line; the screenshots' colour counts.
const char kChecks[] = R"PY(
import json, re, subprocess, sys
def colours(png):
    rgb = subprocess.run(["/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True).stdout
    return len({rgb[i:i + 3] for i in range(0, len(rgb), 3)})
shots, out = open(sys.argv[1]).read().split("\n", 1)
seen = json.loads(out.strip().splitlines()[-1])
print(seen["dialogs"], seen["markup"], seen["menu"])
print([re.sub(r"\d+", "N", step) for step in seen["steps"]])
print(sorted(seen["names"]))
print(seen["download"][0], seen["download"][1])
print(seen["stream"].split("?")[0].endswith("_camera_1.flv"), seen["streamTitle"] != "")
print(seen["markers"])
for name in ("login", "menu", "list", "stream", "map"):
    print(name, colours("%s/%s.png" % (shots, name)) > 1)
print("SRC " + seen["usid"] + " " + seen["stream"])
)PY";

TEST(MediaUnitWebPagesBrowser, ANewUserLogsInListsDownloadsAndOpensTheStreamAndMapInChromium) {
  const std::string sMissing = vrxtest::AdminBrowserMissing();
  if (!sMissing.empty()) GTEST_SKIP() << sMissing;
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sFolder = sRoot + kRecordings;
  vrxtest::MakeParentFolders(sFolder + "x");
  std::string sBytes;
  for (int i = 0; i < 3000; ++i) sBytes += static_cast<char>((i * 37) % 251);
  ASSERT_TRUE(vrxtest::WriteFile(sFolder + "a+b #1.mp4", sBytes));
  // The description that makes the file a recording of no device.
  ASSERT_TRUE(vrxtest::WriteFile(sFolder + "a+b #1.mfd", "<?xml version=\"1.0\"?><Description></Description>"));
  ASSERT_TRUE(vrxtest::WriteFile(sFolder + "<img src=x onerror=alert(1)>.txt", "i"));
  ASSERT_TRUE(vrxtest::WriteFile(sFolder + "<script>alert('x')<script> \"q\".txt", "s"));
  const std::string sWhy = vrxtest::RunInPrivateNetwork([&] {
    ASSERT_TRUE(vrxtest::AddTrackerLink("10.56.1.1/24"));
    const int iPort = vrxtest::FreeTcpPort();
    vrxtest::CUnitRun run(sRoot, iPort, dir.File("out.txt"), {"-nousbroleio"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(dir.File("out.txt"));
    ASSERT_EQ(vrxtest::AdminClient(iPort, vrxtest::OneTimeAdminPassword(sRoot), "", vrxtest::kTrackerAdminSteps),
              vrxtest::kTrackerAdminSeen);
    ASSERT_EQ(vrxtest::ReportTrackerPosition("10.56.1.1", iPort), vrxtest::kTrackerLocated);

    const std::string sBase = "http://127.0.0.1:" + std::to_string(iPort);
    const std::string sShots = dir.File("shots");
    vrxtest::MakeParentFolders(sShots + "/x");
    std::string sOut;
    (void)vrxtest::RunShell("NODE_PATH='" + vrxtest::NodeModulesWithPlaywright() + "' HOME='" + dir.Path() +
                                "' timeout 240 node '" + VRX_SOURCE_DIR + "/tests/e2e/web_pages_browser.js' " +
                                vrxtest::kAdminBrowser + " '" + sBase + "' watcher w4tch '" + sShots + "' 2>" +
                                dir.File("browser.err"),
                            &sOut);
    const std::string sChecks = vrxtest::RunPython(kChecks, sShots + "\n" + sOut);
    const std::string sHash = vrxtest::ShellOutput("sha256sum '" + sFolder + "a+b #1.mp4' | cut -d' ' -f1");
    const std::string sExpected =
        "0 0 True\n['login /user_menu', 'list /Recordings/', 'stream /stream/device_N_camera_N.html', 'map /map']\n"
        "['<img src=x onerror=alert(1)>.txt', '<script>alert(\\'x\\')<script> \"q\".txt', 'a+b #1.mfd', 'a+b #1.mp4']\n"
        "200 " + sHash + "\nTrue True\n['<b>\"T&1 -31.845833 35.120000']\n"
        "login True\nmenu True\nlist True\nstream True\nmap True\n";
    ASSERT_EQ(sChecks.substr(0, sChecks.find("SRC ")), sExpected)
        << sOut << "\n" << vrxtest::ReadFile(dir.File("browser.err")).substr(0, 3000);

    // The stream page's source, as the browser found it, plays (asked with
    // the browser's session cookie, as its player asks).
    std::string sSource = sChecks.substr(sChecks.find("SRC ") + 4);
    while (!sSource.empty() && sSource.back() == '\n') sSource.pop_back();
    const std::string sCookie = sSource.substr(0, sSource.find(' '));
    sSource = sSource.substr(sSource.find(' ') + 1);
    ASSERT_EQ(sSource.compare(0, 8, "/stream/"), 0) << sSource;
    const std::string sFile = dir.File("s.flv");
    (void)vrxtest::RunShell("curl -sS --max-time 6 -b 'usid=" + sCookie + "' -o " + sFile + " '" + sBase + sSource + "'");
    std::string sProbe;
    ASSERT_EQ(vrxtest::RunTool({vrxtest::FFPROBE_PATH, "-v", "error", "-count_frames", "-select_streams", "v:0",
                                "-show_entries", "stream=codec_name,nb_read_frames", "-of", "csv=p=0", sFile},
                               &sProbe),
              0)
        << sProbe;
    EXPECT_EQ(sProbe.substr(0, 5), "h264,") << sProbe;
    EXPECT_GT(atoi(sProbe.c_str() + 5), 10) << sProbe;
    EXPECT_EQ(run.Terminate(), 2);
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace
