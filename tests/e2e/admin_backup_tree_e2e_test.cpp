// The running mediaunit's recordings backup walks a python3 device peer's
// tree (backup_device_peer.py with its "tree" file): the root holds the
// recording "clip", the folder "F" with the recording "inner", and entries
// whose names would leave the downloads folder ("..", "a/b", "\x01x", as
// folders and as recordings). The lists are asked for in the walk's order
// (the root, "F", the root again to resume after "F"), the hostile names are
// never asked for, nothing lands outside the downloads folder (find), both
// recordings arrive sha256-equal, and each directory's transfers list names
// its recordings in lines ended CR LF (od -c).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/app/recorded_file_check.h"  // FindFiles
#include "support/e2e/admin_client.h"
#include "support/e2e/backup_peer_run.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using namespace vrxtest;

const char kTreeSteps[] =
    "import time\n"
    "login(pw)\n"
    "def row():\n"
    "    m = re.search('<tr><td>40</td>(.*?)</tr>', s.get(base + 'device_backup_settings').text)\n"
    "    return re.findall('<td>([^<]*)</td>', m.group(1))[:6] if m else None\n"
    "if step == 'device':\n"
    "    print(page(s.post(base + 'set_device', data={'devid': '40', 'newpass1': 'peer pw', 'newpass2': 'peer pw'})))\n"
    "elif step == 'connected':\n"
    "    print('<td>40</td>' in s.get(base + 'connected_devices').text)\n"
    "elif step == 'backup':\n"
    "    print(page(s.post(base + 'set_device_backup_attributes', data={'devid': '40', 'iface': '2'})))\n"
    "elif step == 'state':\n"
    "    print(row()[3])\n";

std::string Bytes(int iCount, int iSeed) {
  std::string s;
  for (int i = 0; i < iCount; ++i) s += static_cast<char>((i * 7919 + iSeed * 131 + i / 13) & 0xFF);
  return s;
}

// Each file below the folder, one path a line, sorted.
std::string FilesBelow(const std::string& sFolder) {
  return ShellOutput("find '" + sFolder + "' -type f | sort");
}

TEST(MediaUnitDeviceBackup, ADevicesTreeIsWalkedInOrderAndHostileNamesAreSkipped) {
  TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sOut = dir.File("out.txt");
  const int iPort = FreeTcpPort();
  CUnitRun run(sRoot, iPort, sOut, {"-nousbroleio"});
  std::string sPassword;
  ASSERT_TRUE(ReadyForAdmin(run, 1, &sPassword));
  const auto Client = [&](const char* szStep) { return AdminClient(iPort, sPassword, szStep, kTreeSteps); };
  ASSERT_EQ(Client("device"), "devices\n");
  // What the unit holds before the walk: afterwards only the downloads
  // folder may have more.
  const std::string sBefore = FilesBelow(sRoot);

  TempDir peerDir;
  const std::string sClip = Bytes(5000, 1);
  const std::string sInner = Bytes(2401, 2);
  ASSERT_TRUE(WriteFile(peerDir.File("clip.mp4"), sClip));
  ASSERT_TRUE(WriteFile(peerDir.File("inner.mp4"), sInner));
  ASSERT_TRUE(WriteFile(peerDir.File("tree"), ""));
  CBackupPeerRun peer(iPort, "40", "peer pw", peerDir.Path());
  ASSERT_TRUE(peer.Started());
  ASSERT_TRUE(WaitUntil([&] { return Client("connected") == "True\n"; }, 60)) << ReadFile(sOut).substr(0, 8000);

  ASSERT_EQ(Client("backup"), "device_backup_settings\n");
  ASSERT_TRUE(WaitUntil([&] { return Client("state") == "Resting\n"; }, 90))
      << Client("state") << ReadFile(peerDir.File("stdout")) << ReadFile(peerDir.File("received")).substr(0, 3000) << ReadFile(peerDir.File("lists"))
      << ReadFile(peerDir.File("requests"));

  // The root, "F", and the root again, where the walk resumes after "F"
  // and finds no folder left.
  EXPECT_EQ(ReadFile(peerDir.File("lists")), "\nF\n\n");
  // Only the two recordings' files were asked for (the companions the
  // peer does not have get file errors).
  std::vector<std::string> vAsked = SplitLines(ReadFile(peerDir.File("requests")));
  ASSERT_FALSE(vAsked.empty());
  for (const std::string& sAsked : vAsked) {
    EXPECT_TRUE(sAsked.rfind("|clip.", 0) == 0 || sAsked.rfind("F|inner.", 0) == 0) << sAsked;
  }

  std::vector<std::string> vMedia;
  FindFiles(sRoot, ".mp4", vMedia);
  ASSERT_EQ(vMedia.size(), 2u) << FilesBelow(sRoot);
  const std::string sClipPath = vMedia[0].find("/F/") == std::string::npos ? vMedia[0] : vMedia[1];
  const std::string sInnerPath = vMedia[0].find("/F/") == std::string::npos ? vMedia[1] : vMedia[0];
  EXPECT_EQ(ShellOutput("sha256sum < '" + sClipPath + "'"), ShellOutput("sha256sum < '" + peerDir.File("clip.mp4") + "'"));
  EXPECT_EQ(ShellOutput("sha256sum < '" + sInnerPath + "'"),
            ShellOutput("sha256sum < '" + peerDir.File("inner.mp4") + "'"));
  // The device's downloads folder (the downloads root itself: the unit
  // keeps no folder per device by default), where the root's recording went.
  const std::string sDeviceFolder = sClipPath.substr(0, sClipPath.rfind('/'));
  EXPECT_EQ(sInnerPath.substr(0, sInnerPath.rfind('/')), sDeviceFolder + "/F");

  // What the walk wrote are exactly the two recordings and the two lists,
  // all below that folder; elsewhere only the unit's own settings, keys
  // and logs have changed (and its events log of the day is written there).
  std::vector<std::string> vWritten;
  for (const std::string& sFile : SplitLines(FilesBelow(sRoot))) {
    if (sBefore.find(sFile + "\n") != std::string::npos) continue;
    if (sFile.rfind(sDeviceFolder + "/", 0) != 0) {
      EXPECT_TRUE(sFile.rfind(sRoot + "/etc/velmarix/data/VRX/", 0) == 0 || sFile.rfind(sRoot + "/var/log/", 0) == 0)
          << sFile;
    } else if (sFile.find("/EventsLog_") == std::string::npos) {
      vWritten.push_back(sFile.substr(sDeviceFolder.size() + 1));
    }
  }
  EXPECT_EQ(vWritten, (std::vector<std::string>{"F/inner_Device.mfd", "F/inner_Device.mp4", "F/transfers_list_40.txt",
                                                "clip_Device.mfd", "clip_Device.mp4", "transfers_list_40.txt"}))
      << FilesBelow(sRoot);

  // The transfers lists: the recordings of each directory, CR LF ended.
  const std::string sRootList = sDeviceFolder + "/transfers_list_40.txt";
  const std::string sInnerList = sDeviceFolder + "/F/transfers_list_40.txt";
  EXPECT_EQ(ReadFile(sRootList), "clip.mp4\r\n");
  EXPECT_EQ(ReadFile(sInnerList), "inner.mp4\r\n");
  const std::string sDump = ShellOutput("od -An -c '" + sRootList + "'");
  EXPECT_NE(sDump.find("4  \\r  \\n"), std::string::npos) << sDump;
  EXPECT_EQ(run.Terminate(), 2);
}

}  // namespace
