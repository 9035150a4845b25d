// The built-in pages of the running mediaunit, as a new user meets them:
// a user made on the administration pages logs in by the form (python3
// requests keeps the session cookie), opens the device menu, lists the
// recordings (names that would be markup shown as text, links encoded),
// downloads a recording by its link and by curl byte ranges (bytes
// compared), and the icon answers HEAD with its length.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/e2e/admin_client.h"
#include "support/e2e/unit_run.h"
#include "support/media/ffmpeg_streams.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Each of the two tests starts its own unit on a temporary root and a free port, makes the user
// "watcher" through the administration client, and then lets a python3 script act as the browser.
// The scripts print their findings and the C++ side searches that text, while fetched bytes pass
// through files in the temporary folder. The order matters: recordings are in place before the
// unit starts, the main loop is waited for before the one-time password is read, and the user
// exists before the first login.
const char kRecordings[] = "/media/mmcblk0p1/vrx/Recordings";
// Only the two print steps give output, one page name each, so the tests can compare the whole
// result with "main_menu" and "users" on two lines.
const char kAddUserSteps[] =
    "login(pw)\n"
    "print(page(change_password(pw, 'n3w pass')))\n"
    "print(page(add_user('watcher', 'w4tch')))\n";

TEST(MediaUnitWebPages, AUserLogsInByTheFormListsAndDownloadsRecordings) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sFolder = sRoot + kRecordings;
  // The added "/x" makes the recordings folder itself a parent, so it exists before the files are
  // written into it.
  vrxtest::MakeParentFolders(sFolder + "/x");
  std::string sBytes;
  // The values run 0, 31, 62 and so on and repeat after 256 bytes. Offsets 100 and 2900 start with
  // 28 and 44, so a range taken from the wrong one of them shows.
  for (int i = 0; i < 3000; ++i) sBytes += static_cast<char>((i * 31) % 256);
  ASSERT_TRUE(vrxtest::WriteFile(sFolder + "/a+b #1.mp4", sBytes));
  ASSERT_TRUE(vrxtest::WriteFile(sFolder + "/a+b #1.mfd", "<?xml version=\"1.0\"?><Description></Description>"));
  ASSERT_TRUE(vrxtest::WriteFile(sFolder + "/<img src=x onerror=alert(1)>.txt", "x"));
  const int iPort = vrxtest::FreeTcpPort();
  const std::string sOutput = dir.File("out.txt");
  vrxtest::CUnitRun run(sRoot, iPort, sOutput, {"-hwver", "4", "-nousbroleio"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(sOutput);
  ASSERT_EQ(vrxtest::AdminClient(iPort, vrxtest::OneTimeAdminPassword(sRoot), "", kAddUserSteps),
            "main_menu\nusers\n");
  // The script's argument is a file holding "port path"; splitting once keeps the space inside the
  // recording's name. The login must take at least 0.45 s. The last request goes outside the
  // session and sets the usid by hand, to what the cookie jar still holds or to "x" if the logout
  // emptied it, and must get 401.
  const std::string sScript = R"PY(
import sys, time, requests
port, path = open(sys.argv[1]).read().split(" ", 1)
base = "http://127.0.0.1:%s" % port
s = requests.Session()
t = time.monotonic()
r = s.post(base + "/userlogin", data={"username": "watcher", "password": "w4tch"})
print("login", r.status_code, time.monotonic() - t >= 0.45, "usid" in s.cookies, "User Login Successful" in r.text)
r = s.get(base + "/user_menu")
print("menu", r.status_code, "watcher" in r.text, "/stream/device_" in r.text)
r = s.get(base + "/Recordings/")
print("list", r.status_code, "&lt;img src=x onerror=alert(1)&gt;.txt" in r.text, "<img src=x" not in r.text,
      "href='a%2Bb%20%231.mp4'" in r.text)
r = s.get(base + "/Recordings/a%2Bb%20%231.mp4")
print("download", r.status_code, r.content == open(path, "rb").read())
r = s.get(base + "/userlogout")
r = requests.get(base + "/Recordings/", cookies={"usid": s.cookies.get("usid") or "x"})
print("after", r.status_code)
)PY";
  const std::string sOut = vrxtest::RunPython(sScript, std::to_string(iPort) + " " + sFolder + "/a+b #1.mp4");
  // One False in a line breaks its match, so each text checks the status and all its conditions
  // together.
  for (const char* szLine : {"login 200 True True True", "menu 200 True True", "list 200 True True True",
                             "download 200 True", "after 401"})
    EXPECT_NE(sOut.find(szLine), std::string::npos) << szLine << "\n" << sOut;
  const std::string sUrl = "'http://127.0.0.1:" + std::to_string(iPort) + "/Recordings/a%2Bb%20%231.mp4'";
  // These requests carry no session cookie, only basic credentials. Both ends of a byte range
  // count, so 100-199 is 100 bytes.
  vrxtest::RunShell("curl -sS --basic -u watcher:w4tch -r 100-199 -o " + dir.File("part") + " " + sUrl);
  EXPECT_TRUE(vrxtest::ReadFile(dir.File("part")) == sBytes.substr(100, 100));
  // A range without a start means the last bytes: 100 of 3000 begin at offset 2900.
  vrxtest::RunShell("curl -sS --basic -u watcher:w4tch -r -100 -o " + dir.File("tail") + " " + sUrl);
  EXPECT_TRUE(vrxtest::ReadFile(dir.File("tail")) == sBytes.substr(2900));
  // No credentials are sent, so the icon must be served without a login. The tr removes the header
  // line's carriage return, which would spoil the comparison.
  EXPECT_EQ(vrxtest::ShellOutput("curl -sS -I 'http://127.0.0.1:" + std::to_string(iPort) +
                                 "/favicon.ico' | grep -i content-length | tr -d '\\r'"),
            "Content-Length: 1078");
  EXPECT_EQ(run.Terminate(), 2);
}

// The stream page the device menu links to names an HTTP-FLV address that
// plays: its "src", fetched by curl, holds the unit's H.264 pattern.
TEST(MediaUnitWebPages, TheStreamPagesSourcePlaysInFfprobe) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const int iPort = vrxtest::FreeTcpPort();
  const std::string sOutput = dir.File("out.txt");
  vrxtest::CUnitRun run(sRoot, iPort, sOutput, {"-nousbroleio"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(sOutput);
  ASSERT_EQ(vrxtest::AdminClient(iPort, vrxtest::OneTimeAdminPassword(sRoot), "", kAddUserSteps),
            "main_menu\nusers\n");
  const std::string sScript = R"PY(
import re, sys, requests
base = "http://127.0.0.1:%s" % open(sys.argv[1]).read()
s = requests.Session()
s.post(base + "/userlogin", data={"username": "watcher", "password": "w4tch"})
menu = s.get(base + "/user_menu").text
link = re.search(r'href="(/stream/device_\d+_camera_1\.html)', menu).group(1)
page = s.get(base + link).text
print(base + re.search(r"src: '([^']+)'", page).group(1))
)PY";
  // The printed line end has to go, because the address is put between single quotes in a shell
  // command.
  std::string sSource = vrxtest::RunPython(sScript, std::to_string(iPort));
  while (!sSource.empty() && (sSource.back() == '\n' || sSource.back() == '\r')) sSource.pop_back();
  ASSERT_NE(sSource.find("/stream/device_"), std::string::npos) << sSource;
  // The address carries the login itself; the curl call below sends neither cookie nor
  // credentials.
  ASSERT_NE(sSource.find(".flv?up=watcher,w4tch"), std::string::npos) << sSource;
  // A live stream need not end by itself, so the time limit ends the fetch. Curl reports that as a
  // failure, hence the ignored result: ffprobe judges the file instead.
  const std::string sFile = dir.File("s.flv");
  (void)vrxtest::RunShell("curl -sS --max-time 6 -o " + sFile + " '" + sSource + "'");
  std::string sProbe;
  ASSERT_EQ(vrxtest::RunTool({vrxtest::FFPROBE_PATH, "-v", "error", "-count_frames", "-select_streams", "v:0",
                              "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0",
                              sFile},
                             &sProbe),
            0)
      << sProbe;
  EXPECT_EQ(sProbe.substr(0, 12), "h264,640,480") << sProbe;
  // The frame count is the last field: "h264,640,480,57" would give 57.
  const size_t uComma = sProbe.rfind(',');
  EXPECT_GT(atoi(sProbe.c_str() + uComma + 1), 10) << sProbe;
  EXPECT_EQ(run.Terminate(), 2);
}

}  // namespace
