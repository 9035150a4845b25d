// The running mediaunit's file uploads and downloads pages and its folders
// page, read by curl with the administrator's cookie: none at first; a
// recording that a user's curl fetches slowly is listed as an upload to
// 127.0.0.1 with its path and a progress below 100% while it runs, and is
// gone once that curl is killed; the folders page names the events
// history's folder under the recordings root.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/e2e/admin_client.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

const char kRecordings[] = "/media/mmcblk0p1/vrx/Recordings";

const char kSteps[] =
    "import subprocess, time\n"
    "folder = step\n"
    "login(pw)\n"
    "print(page(change_password(pw, 'n3w pass')), page(add_user('watcher', 'w4tch')))\n"
    "cookie = '; '.join('%s=%s' % (k, v) for k, v in s.cookies.items())\n"
    "def curl(name):\n"
    "    return subprocess.run(['curl', '-sS', '--max-time', '60', '-b', cookie, base + name],\n"
    "                          capture_output=True).stdout.decode('utf-8')\n"
    "def rows(text):\n"
    "    return [re.findall('<td>(.*?)</td>', row) for row in re.findall('<tr>(<td>.*?)</tr>', text)]\n"
    "def until(test, name):\n"
    "    for i in range(3000):\n"
    "        text = curl(name)\n"
    "        if test(text): return text\n"
    "        time.sleep(0.01)\n"
    "    return text\n"
    "print(re.findall('<p>(No file [a-z]+ found.)</p>', curl('file_uploads') + curl('file_downloads')))\n"
    "slow = subprocess.Popen(['curl', '-sS', '--basic', '-u', 'watcher:w4tch', '--limit-rate', '200k',\n"
    "                         '-o', '/dev/null', 'http://127.0.0.1:%s/Recordings/big.mp4' % port])\n"
    "r = rows(until(lambda t: rows(t), 'file_uploads'))\n"
    "print(len(r), r[0][0], r[0][1] == folder + '/big.mp4', re.fullmatch('[0-9]+%', r[0][2]) is not None,\n"
    "      int(r[0][2][:-1]) < 100 if r[0][2].endswith('%') else r[0][2])\n"
    "slow.kill()\n"
    "slow.wait()\n"
    "print('No file uploads found.' in until(lambda t: 'No file uploads found.' in t, 'file_uploads'))\n"
    "ev = re.findall('<tr><th>Events History</th><td>([^<]*)</td></tr>', curl('files_and_folders'))\n"
    "print(len(ev), ev[0].startswith(folder) if ev else None)\n";

TEST(MediaUnitAdminTransfers, AnHttpDownloadIsListedWhileItRunsAndGoneAfter) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sFolder = sRoot + kRecordings;
  vrxtest::MakeParentFolders(sFolder + "/x");
  // 16 MiB (sparse): at 200 KiB/s far longer than the test looks.
  ASSERT_TRUE(vrxtest::WriteFile(sFolder + "/big.mp4", ""));
  std::filesystem::resize_file(sFolder + "/big.mp4", 16u << 20);
  ASSERT_TRUE(vrxtest::WriteFile(sFolder + "/big.mfd", "<?xml version=\"1.0\"?><Description></Description>"));
  const int iPort = vrxtest::FreeTcpPort();
  vrxtest::CUnitRun run(sRoot, iPort, dir.File("out.txt"), {"-nousbroleio"});
  std::string sPassword;
  ASSERT_TRUE(vrxtest::ReadyForAdmin(run, 1, &sPassword));
  EXPECT_EQ(vrxtest::AdminClient(iPort, sPassword, sFolder, kSteps),
            "main_menu users\n"
            "['No file uploads found.', 'No file downloads found.']\n"
            "1 127.0.0.1 True True True\n"
            "True\n"
            "1 True\n")
      << vrxtest::ReadFile(dir.File("out.txt")).substr(0, 4000);
  EXPECT_EQ(run.Terminate(), 2);
}

}  // namespace
