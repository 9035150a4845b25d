// The running mediaunit's recordings backup of a remote device: a python3
// device peer (backup_device_peer.py) registers over the messaging port with
// the password the administration pages gave it and reports an Ethernet
// connection. A backup entry posted for it with "Ethernet" is reading the
// file list at once and the peer is asked for its recordings list; "ena" 0
// makes it inactive at once; enabled again and answered, the walk downloads
// the peer's file (the peer is asked for its content); removed in the
// middle of the download, the row goes and the unit keeps serving.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "core/TextConversion.h"
#include "core/XmlDocument.h"
#include "support/e2e/admin_client.h"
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
    "elif step == 'remove':\n"
    "    print(page(s.get(base + 'cancel_device_backup?devid=40')), row(),\n"
    "          'No devices were found in the device backup map.' in s.get(base + 'device_backup_settings').text)\n";

size_t CountOf(const std::string& sText, const std::string& sMarker) {
  size_t nCount = 0;
  for (size_t n = sText.find(sMarker); n != std::string::npos; n = sText.find(sMarker, n + 1)) ++nCount;
  return nCount;
}

TEST(MediaUnitDeviceBackup, APythonDevicesRecordingsAreListedAndDownloadedUntilRemoved) {
  TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sOut = dir.File("out.txt");
  const int iPort = FreeTcpPort();
  CUnitRun run(sRoot, iPort, sOut, {"-nousbroleio"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForLoop(1)) << ReadFile(sOut);
  const std::string sPassword = OneTimeAdminPassword(sRoot);
  ASSERT_EQ(sPassword.size(), 20u);
  const auto Client = [&](const char* szStep) { return AdminClient(iPort, sPassword, szStep, kSteps); };
  ASSERT_EQ(Client("device"), "devices\n");

  TempDir peerDir;
  const std::string sReceived = peerDir.File("received");
  const pid_t pidPeer = SpawnWithOutput({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/backup_device_peer.py",
                                         std::to_string(iPort), Narrow(mu::g_wszSystemNamespaceURI), "40", "peer pw",
                                         peerDir.Path()},
                                        peerDir.File("stdout"));
  ASSERT_GT(pidPeer, 0);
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
  EXPECT_NE(ReadFile(sReceived).find("clip.mp4"), std::string::npos);
  EXPECT_EQ(Client("downloading"), "['Downloading', '', 'clip.mp4']\n");

  // Removed in the middle of the download: the row goes, the unit serves on.
  EXPECT_EQ(Client("remove"), "device_backup_settings None True\n");
  EXPECT_EQ(Client("connected"), "True\n");
  kill(pidPeer, SIGKILL);
  (void)waitpid(pidPeer, nullptr, 0);
  EXPECT_EQ(run.Terminate(), 2);
}

}  // namespace
