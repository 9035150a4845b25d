// The running mediaunit's recordings backup of a remote device: a python3
// device peer of the binary format (backup_device_peer.py) registers over
// the messaging port with the password the administration pages gave it
// and reports an Ethernet connection. A backup entry posted for it with
// "Ethernet" is reading the file list at once and the peer is asked for its
// recordings list; "ena" 0 makes it inactive at once; enabled again and
// answered, the walk downloads the peer's file, and removed in the middle
// of that download the row goes. Posted once more, the walk lists and
// fetches the file whole: the peer's bytes land under the unit's downloads
// folder (sha256sum) and the entry rests until its next pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/TextConversion.h"
#include "core/XmlDocument.h"
#include "support/app/recorded_file_check.h"  // FindFiles
#include "support/e2e/admin_client.h"
#include "support/e2e/backup_peer_run.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace {

using namespace vrxtest;

const char kSteps[] =
    "import time\n"
    "login(pw)\n"
    "def row():\n"
    "    m = re.search('<tr><td>40</td>(.*?)</tr>', s.get(base + 'device_backup_settings').text)\n"
    "    return re.findall('<td>([^<]*)</td>', m.group(1))[:6] if m else None\n"
    "def post(**form):\n"
    "    return page(s.post(base + 'set_device_backup_attributes', data=dict(devid='40', **form)))\n"
    "if step == 'device':\n"
    "    print(page(s.post(base + 'set_device', data={'devid': '40', 'newpass1': 'peer pw', 'newpass2': 'peer pw'})))\n"
    "elif step == 'connected':\n"
    "    print('<td>40</td>' in s.get(base + 'connected_devices').text)\n"
    "elif step == 'ethernet':\n"
    "    print(post(iface='2'), row())\n"
    "elif step == 'off':\n"
    "    print(post(iface='2', ena='0'), row())\n"
    "elif step == 'on':\n"
    "    print(post(iface='2', ena='1'), row()[:3])\n"
    "elif step == 'downloading':\n"
    "    print(row()[3:])\n"
    "elif step == 'resting':\n"
    "    for i in range(600):\n"
    "        if row()[3] == 'Resting': break\n"
    "        time.sleep(0.1)\n"
    "    print(row()[3:])\n"
    "elif step == 'remove':\n"
    "    print(page(s.get(base + 'cancel_device_backup?devid=40')), row(),\n"
    "          'No devices were found in the device backup map.' in s.get(base + 'device_backup_settings').text)\n";

size_t CountOf(const std::string& sText, const std::string& sMarker) {
  size_t nCount = 0;
  for (size_t n = sText.find(sMarker); n != std::string::npos; n = sText.find(sMarker, n + 1)) ++nCount;
  return nCount;
}

TEST(MediaUnitDeviceBackup, APythonDevicesRecordingIsListedAndDownloadedIntoTheUnit) {
  TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sOut = dir.File("out.txt");
  const int iPort = FreeTcpPort();
  CUnitRun run(sRoot, iPort, sOut, {"-nousbroleio"});
  std::string sPassword;
  ASSERT_TRUE(ReadyForAdmin(run, 1, &sPassword));
  const auto Client = [&](const char* szStep) { return AdminClient(iPort, sPassword, szStep, kSteps); };
  ASSERT_EQ(Client("device"), "devices\n");

  TempDir peerDir;
  const std::string sReceived = peerDir.File("received");
  // Blocks of 800 bytes and a last short one.
  std::string sClip;
  for (int i = 0; i < 5000; ++i) sClip += static_cast<char>((i * 7919 + i / 13) & 0xFF);
  ASSERT_TRUE(WriteFile(peerDir.File("clip.mp4"), sClip));
  CBackupPeerRun peer(iPort, "40", "peer pw", peerDir.Path());
  ASSERT_TRUE(peer.Started());
  ASSERT_TRUE(WaitUntil([&] { return Client("connected") == "True\n"; }, 60)) << ReadFile(sOut).substr(0, 8000);

  // Posted with Ethernet: the walk starts at once and asks the peer.
  EXPECT_EQ(Client("ethernet"), "device_backup_settings ['Peer 40', 'Yes', 'Ethernet', 'Reading file list', '', '']\n");
  const std::string sAsk = "vrx:Type=\"Get Recordings List\"";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(sReceived).find(sAsk) != std::string::npos; }, 60));
  EXPECT_EQ(Client("off"), "device_backup_settings ['Peer 40', 'No', 'Ethernet', 'Inactive', '', '']\n");

  // Enabled again, and answered this time: the peer's file is asked for.
  const size_t nAsked = CountOf(ReadFile(sReceived), sAsk);
  ASSERT_TRUE(WriteFile(peerDir.File("answer"), ""));
  EXPECT_EQ(Client("on"), "device_backup_settings ['Peer 40', 'Yes', 'Ethernet']\n");
  ASSERT_TRUE(WaitUntil([&] { return CountOf(ReadFile(sReceived), sAsk) > nAsked; }, 60));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(sReceived).find("Request File Content") != std::string::npos; }, 60))
      << ReadFile(sReceived).substr(0, 4000);
  EXPECT_NE(ReadFile(sReceived).find("<vrx:Name>clip.mfd</vrx:Name>"), std::string::npos);
  EXPECT_EQ(Client("downloading"), "['Downloading', '', 'clip']\n");

  // Removed in the middle of the download: the row goes, the unit serves on.
  EXPECT_EQ(Client("remove"), "device_backup_settings None True\n");
  EXPECT_EQ(Client("connected"), "True\n");

  // Posted again and served this time: the whole file arrives.
  const size_t nRequests = CountOf(ReadFile(sReceived), "Request File Content");
  ASSERT_TRUE(WriteFile(peerDir.File("serve"), ""));
  EXPECT_EQ(Client("on"), "device_backup_settings ['Peer 40', 'Yes', 'Ethernet']\n");
  ASSERT_TRUE(WaitUntil([&] { return CountOf(ReadFile(sReceived), "Request File Content") > nRequests; }, 60));
  EXPECT_EQ(Client("resting"), "['Resting', '', '']\n") << ReadFile(sOut).substr(0, 8000);
  // The description first, the companions the peer does not have skipped,
  // then the media file, stored under the name the unit gives it.
  const std::string sAsked = ReadFile(sReceived);
  for (const char* szName : {"clip.mfd", "clip.index", "clip.mif", "clip.sig", "clip.mp4"})
    EXPECT_NE(sAsked.find(std::string("<vrx:Name>") + szName + "</vrx:Name>"), std::string::npos) << szName;
  std::vector<std::string> vFiles;
  FindFiles(sRoot, ".mp4", vFiles);
  ASSERT_EQ(vFiles.size(), 1u) << ShellOutput("find '" + sRoot + "/media' -type f");
  EXPECT_EQ(vFiles[0].substr(vFiles[0].rfind('/') + 1, 5), "clip_") << vFiles[0];
  EXPECT_EQ(ShellOutput("sha256sum < '" + vFiles[0] + "'"), ShellOutput("sha256sum < '" + peerDir.File("clip.mp4") + "'"));
  EXPECT_EQ(run.Terminate(), 2);
}

}  // namespace
