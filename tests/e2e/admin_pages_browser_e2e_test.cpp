// The running mediaunit's administration forms in headless Chromium (the
// scenarios of tests/admin/admin_pages_browser.js), the unit started as
// scripts/run.sh starts it on a temporary root inside a network namespace
// of the test's own. Devices: a sleep entry stored for device 17 while it
// is away, offered under its stored name, set daily and every two days and
// removed; a python3 device peer on Ethernet whose backup entry reads its
// file list at once and goes inactive with "ena" 0; a python3 tracker's
// datagram over a veth pair from a second namespace, its script-like ID
// offered literally and registered; a stored odd file-size threshold kept
// by an unchanged form and a new recordings folder made under the root.
// Server: the updates folder's files listed from the unit's updates map,
// an update uploaded by the form with its progress frame asking the unit,
// enabled, disabled and deleted; the users folder, the server's key (never
// on a page), the scheduler report, the pool and input threads, and client
// options that refuse plain connections from then on. What the browser did
// is then read back from the unit: the parameters file (xmllint), its
// folders, its threads in /proc and a refused connection.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/SystemFunctions.h"
#include "support/app/recorded_file_check.h"  // FileSize
#include "support/admin/admin_browser_run.h"
#include "support/e2e/admin_client.h"
#include "support/e2e/backup_peer_run.h"
#include "support/e2e/tracker_namespace.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"

namespace {

using namespace vrxtest;

const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kMarkupName[] = "\"><img src=x onerror=alert(1)>";
const char kTrackerID[] = "');alert(1);('";
const char kUnitAddress[] = "10.83.0.1";

// xmllint's string of an XPath expression over a file.
std::string XPath(const std::string& sFile, const std::string& sPath) {
  std::string sOut;
  (void)RunTool({"/usr/bin/xmllint", "--xpath", sPath, sFile}, &sOut);
  while (!sOut.empty() && sOut.back() == '\n') sOut.pop_back();
  return sOut;
}

// The XPath of an element of the parameters file by its local name.
std::string Element(const std::string& sName) { return "//*[local-name()='" + sName + "']"; }

// The unit's threads of that name in /proc.
int ThreadsNamed(pid_t pid, const std::string& sName) {
  return std::stoi("0" + ShellOutput("cat /proc/" + std::to_string(pid) + "/task/*/comm 2>/dev/null | grep -cx '" +
                                     sName + "'"));
}

const char kDeviceSteps[] =
    "login(pw)\n"
    "if step == 'device':\n"
    "    print(page(s.post(base + 'set_device', data={'devid': '40', 'newpass1': 'peer pw', 'newpass2': 'peer pw'})))\n"
    "elif step == 'connected':\n"
    "    print('<td>40</td>' in s.get(base + 'connected_devices').text)\n";

TEST(MediaUnitAdminPagesBrowser, SleepBackupGuestAndRecordingsFormsInChromium) {
  const std::string sMissing = AdminBrowserMissing();
  if (!sMissing.empty()) GTEST_SKIP() << sMissing;
  TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sParams = sRoot + kParamsFile;
  const std::string sWhy = RunWithLinksInPrivateNetwork([&](std::string& sSkipHere) {
    // The tracker sits in a second namespace.
    CNetworkNamespaceThread tracker;
    const EVethJoin eJoin = JoinTrackerOverVeth(tracker, {"10.83.0.1/24"}, "10.83.0.2/24");
    if (eJoin == EVethJoin::Unsupported) {
      sSkipHere = "cannot make a second namespace and a veth pair";
      return;
    }
    ASSERT_EQ(eJoin, EVethJoin::Joined);

    const int iPort = FreeTcpPort();
    {
      // The first start writes the factory settings.
      CUnitRun first(sRoot, iPort, dir.File("out1.txt"), {"-nousbroleio"});
      ASSERT_TRUE(first.ReachedLoop(1));
      ASSERT_EQ(first.Terminate(), 2);
    }
    // Stored while the unit was down: device 17's sleep entry under a name
    // that looks like markup, and a threshold no list entry holds.
    ASSERT_TRUE(ReplaceInFile(
        sParams, {{"<vrx:SleepManagementActions/>",
                   "<vrx:SleepManagementActions><vrx:SleepManagementAction vrx:DeviceID=\"17\" "
                   "vrx:Name=\"Buoy &quot;&gt;&lt;img src=x onerror=alert(1)&gt;\"/></vrx:SleepManagementActions>"},
                  {"<vrx:FileSizeSplitThreshold>50000000<", "<vrx:FileSizeSplitThreshold>800000000<"}}));
    const std::string sOut = dir.File("out2.txt");
    CUnitRun run(sRoot, iPort, sOut, {"-nousbroleio"});
    std::string sPassword;
    ASSERT_TRUE(ReadyForAdmin(run, 2, &sPassword));
    ASSERT_TRUE(WaitForDatagramsOnVeth(kUnitAddress, iPort)) << ShellOutput("ss -Hlun");
    const auto Client = [&](const char* szStep) { return AdminClient(iPort, sPassword, szStep, kDeviceSteps); };

    // The device peer, registered with the password the pages gave it.
    ASSERT_EQ(Client("device"), "devices\n");
    TempDir peerDir;
    CBackupPeerRun peer(iPort, "40", "peer pw", peerDir.Path());
    ASSERT_TRUE(peer.Started());
    ASSERT_TRUE(WaitUntil([&] { return Client("connected") == "True\n"; }, 60)) << ReadFile(sOut).substr(0, 8000);

    // The browser's datagrams leave from the tracker's namespace.
    const std::string sSend =
        "import socket, sys\n"
        "socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(sys.argv[3].encode(), (sys.argv[1], int(sys.argv[2])))\n";
    const std::string sSender = "[\"/usr/bin/nsenter\", " + JsonString("--net=/proc/" + std::to_string(tracker.Id()) +
                                                                       "/ns/net") +
                                ", \"/usr/bin/python3\", \"-c\", " + JsonString(sSend) + ", " +
                                JsonString(kUnitAddress) + ", \"" + std::to_string(iPort + 1) + "\"]";
    const std::string sFolder = "/media/<b>moved</b> rec";
    const std::string sSeen = RunAdminPagesBrowser(
        "devices", "http://127.0.0.1:" + std::to_string(iPort) + "/admin/", sPassword,
        "\"sleep\": 17, \"backup\": 40, \"send\": " + sSender + ", \"tracker\": " + JsonString(kTrackerID) +
            ", \"name\": " + JsonString(kMarkupName) + ", \"folder\": " + JsonString(sFolder));
    const std::string sBuoy = JsonString(std::string("Buoy ") + kMarkupName);
    // The unit's own device is connected too: offered first for sleep (the
    // stored device follows the connected ones), for the backup after the
    // remote peer (the hub lists remote devices before local ones).
    const std::string sStatus = Element("CaptureDeviceStatus");
    const std::pair<std::string, std::string> own = {
        XPath(sParams, "string(" + sStatus + "/@*[local-name()='DeviceID'])"),
        XPath(sParams, "string(" + sStatus + "/*[local-name()='Name'])")};
    ASSERT_FALSE(own.first.empty());
    const std::string sOwn = JsonString(own.second);
    EXPECT_EQ(sSeen,
              // the stored device offered, selected, with its stored name
              "[[\"" + own.first + "\",false," + sOwn + "],[\"17\",true," + sBuoy + "]]\n"
              // each radio button leaves its own fields enabled
              "0: \n1: repeat_value repeat_unit\n2: repeat_hour repeat_minute\n"
              "3: until_year until_month until_day until_hour until_minute\n4: \n2: repeat_hour repeat_minute\n"
              "[[\"17\"," + sBuoy + ",\"Daily at 07:05\",\"None\",\"Undefined\",\"0\",\"\",\"\"]]\n"
              "[[\"17\"," + sBuoy + ",\"Every 2 days\"]]\ntrue\n"
              // the peer's walk starts at once on Ethernet and stops
              "[\"Peer 40\"," + sOwn + "]\n"
              "[[\"40\",\"Peer 40\",\"Yes\",\"Ethernet\",\"Reading file list\"]]\n3\n"
              "[[\"40\",\"Peer 40\",\"No\",\"Ethernet\",\"Inactive\"]]\ntrue\n"
              // the tracker offered literally, registered under the name typed
              "[]\n[true]\ntrue\n[[\"the tracker\",\"5\",\"the name\"]]\n[]\n"
              // the stored threshold kept, the new folder shown as typed
              "[\"800000000\",\"1 GB\"]\n[\"800000000\",\"1 GB\"]\ntrue [\"800000000\",\"1 GB\"]\n"
              "dialogs 0 images 0\n")
        << ReadFile(sOut).substr(0, 4000);

    // The walk asked the peer for its list.
    EXPECT_NE(ReadFile(peerDir.File("received")).find("vrx:Type=\"Get Recordings List\""), std::string::npos);
    // What the unit saved: no sleep or backup entry left, the guest and the
    // recorder configuration as the browser left them.
    EXPECT_EQ(XPath(sParams, "count(" + Element("SleepManagementAction") + "[@*[local-name()='DeviceID']])"), "0");
    EXPECT_EQ(XPath(sParams, "count(" + Element("DeviceBackupSettings") + "/*)"), "0");
    const std::string sGuest = Element("GuestDevice");
    EXPECT_EQ(XPath(sParams, "string(" + sGuest + "/@*[local-name()='HardwareID'])"), kTrackerID);
    EXPECT_EQ(XPath(sParams, "string(" + sGuest + "/@*[local-name()='Name'])"), kMarkupName);
    const std::string sRecorder = Element("MediaRecorderConfig");
    EXPECT_EQ(XPath(sParams, "string(" + sRecorder + "/*[local-name()='RootDirectory'])"), sFolder);
    EXPECT_EQ(XPath(sParams, "string(" + sRecorder + "/*[local-name()='FileSizeSplitThreshold'])"), "800000000");
    struct stat st = {};
    EXPECT_TRUE(stat((sRoot + sFolder).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_EQ(Client("connected"), "True\n");
    EXPECT_EQ(run.Terminate(), 2);
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

// "%3.1f KB" of a size between 1 KiB and 1 MiB, as the updates list shows it.
std::string Kilobytes(long long llSize) {
  char sz[32];
  (void)snprintf(sz, sizeof(sz), "%3.1f KB", static_cast<double>(llSize) / 1024.0);
  return sz;
}

TEST(MediaUnitAdminPagesBrowser, UpdatesUserAreaAuthenticationReportsLimitsAndClientOptionsFormsInChromium) {
  const std::string sMissing = AdminBrowserMissing();
  if (!sMissing.empty()) GTEST_SKIP() << sMissing;
  TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sParams = sRoot + kParamsFile;
  const std::string sWhy = RunInPrivateNetwork([&] {
    const std::string sKey = dir.File("k.pem"), sCertificate = dir.File("c.pem");
    ASSERT_EQ(RunTool({"/usr/bin/openssl", "genrsa", "-traditional", "-out", sKey, "2048"}), 0);
    ASSERT_EQ(RunTool({"/usr/bin/openssl", "req", "-x509", "-new", "-key", sKey, "-subj", "/CN=unit", "-days", "2",
                       "-out", sCertificate}),
              0);
    // A loader image whose marker names version 1.0.0.0 of the device program
    // for the EZ-Kit 561, and an upgrade package of version 200.1.0.3 of the
    // device application for Linux x86 already in the updates folder.
    const std::string sUpload = dir.File("browser.ldr");
    std::string sImage(300000, 'u');
    sImage.replace(1000, 16, std::string("\x01\x2F\x38\xA5\x01\0\0\0\x01\0\0\0\x01\0\0\0", 16));
    ASSERT_TRUE(WriteFile(sUpload, sImage));
    const std::string sPackage = sRoot + "/upd/new.tgz";
    MakeParentFolders(sPackage);
    ASSERT_EQ(RunTool({"/usr/bin/python3", "-c",
                       "import io, random, sys, tarfile\n"
                       "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
                       "    for name, data in (('partitions.txt', b'200.1.0.3 Device_Application Linux_x86 \\n'),\n"
                       "                       ('pad.bin', random.Random(1).randbytes(3000))):\n"
                       "        i = tarfile.TarInfo(name)\n"
                       "        i.size = len(data)\n"
                       "        t.addfile(i, io.BytesIO(data))\n",
                       sPackage}),
              0);

    const int iPort = FreeTcpPort();
    const std::string sOut = dir.File("out.txt");
    CUnitRun run(sRoot, iPort, sOut, {"-nousbroleio"});
    std::string sPassword;
    ASSERT_TRUE(ReadyForAdmin(run, 1, &sPassword));
    ASSERT_EQ(AdminClient(iPort, sPassword, "",
                          "login(pw)\n"
                          "print(page(s.post(base + 'set_swupdate_params', data={'swupdatesdir': '/upd', 'rescan': 'on'})))\n"),
              "software_updates_list\n");

    const bool bTwoThreads = mu::GetNumProcessors() >= 2;
    const std::string sUsers = std::string(" /u ") + kMarkupName;
    const std::string sSeen = RunAdminPagesBrowser(
        "server", "http://127.0.0.1:" + std::to_string(iPort) + "/admin/", sPassword,
        "\"upload\": " + JsonString(sUpload) + ", \"name\": " + JsonString(sUsers) + ", \"certificate\": " +
            JsonString(sCertificate) + ", \"key\": " + JsonString(sKey) + ", \"threads\": " +
            (bTwoThreads ? "true" : "false"));
    const std::string sPackageRow =
        "Device Application | Linux x86 | 200.1.0.3 | new.tgz | " + Kilobytes(static_cast<long long>(FileSize(sPackage)));
    EXPECT_EQ(sSeen,
              "[\"Software updates are disabled\",[\"" + sPackageRow + "\"]]\n"
              "Software updates are enabled\n"
              // the upload's progress frame asked the unit itself
              "[true,\"/queries/transfer_progress\",true]\n"
              "[\"Device Program | EZ-Kit 561 | 1.0.0.0 | browser.ldr | 293.0 KB\",\"" + sPackageRow + "\"]\n" +
                  AdminServerScenarioAfterUpload(bTwoThreads))
        << ReadFile(sOut).substr(0, 4000);

    // The upload went with its delete; the package stayed.
    struct stat st = {};
    EXPECT_NE(stat((sRoot + "/upd/browser.ldr").c_str(), &st), 0);
    EXPECT_EQ(stat(sPackage.c_str(), &st), 0);
    // Two input threads run; with only secure connections allowed a new
    // plain connection is refused.
    if (bTwoThreads) {
      EXPECT_EQ(ThreadsNamed(run.Pid(), "VRX Polling"), 2);
    }
    EXPECT_EQ(ShellOutput("curl -s -o /dev/null -w '%{http_code}' --max-time 30 'http://127.0.0.1:" +
                          std::to_string(iPort) + "/admin/login_page'"),
              "000");
    // The settings the browser made, in the parameters file.
    EXPECT_EQ(XPath(sParams, "string(" + Element("EnableSoftwareUpdates") + ")"), "False");
    const std::string sServer = Element("ServerAdminSettings");
    const auto Saved = [&](const std::string& sWhat) { return XPath(sParams, "string(" + sServer + sWhat + ")"); };
    EXPECT_EQ(Saved("/*[local-name()='ConnectPeers']"), "False");
    EXPECT_EQ(Saved("/*[local-name()='Connections']/*[local-name()='Secure']/@*[local-name()='Enable']"), "True");
    EXPECT_EQ(Saved("/*[local-name()='Connections']/*[local-name()='Insecure']/@*[local-name()='Enable']"), "False");
    EXPECT_EQ(Saved("/*[local-name()='Users']/@*[local-name()='RootDirectory']"), sUsers);
    EXPECT_EQ(Saved("/*[local-name()='PrivateKey']/@*[local-name()='Enable']"), "True");
    // The certificate is stored; the key's lines are not in the file as posted.
    const std::string sSaved = ReadFile(sParams);
    const auto SecondLine = [](const std::string& sPem) {
      const size_t n = sPem.find('\n');
      return n == std::string::npos ? sPem : sPem.substr(n + 1, sPem.find('\n', n + 1) - n - 1);
    };
    EXPECT_NE(sSaved.find(SecondLine(ReadFile(sCertificate))), std::string::npos);
    EXPECT_EQ(run.Terminate(), 2);
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace
