// The running mediaunit in a network namespace of the test's own, joined
// by a veth pair to a second namespace where a tracker sits: the unit takes
// datagrams on its interfaces other than loopback only, so the tracker's
// "imei:...;" datagram comes over the pair, from python3. The guest devices
// page, read with curl, then offers the tracker's script-like hardware ID
// literally in its "Add" button, with the ID percent-encoded in the link;
// registered through the form's POST, the ID is in the parameters file
// (xmllint). The "/ip" page lists the addresses the test gave the unit's
// end of the pair, under its name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e/admin_client.h"
#include "support/e2e/tracker_namespace.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"

namespace {

using namespace vrxtest;

const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kUnitAddress[] = "10.83.0.1";
const char kSecondAddress[] = "10.84.0.1";
const char kTrackerAddress[] = "10.83.0.2";
const char kTrackerID[] = "');alert(1);('";

// curl on the unit's "/admin" pages with the session in the cookie jar.
class CAdminCurl {
 public:
  CAdminCurl(int iPort, const std::string& sFolder) : m_sBase("http://127.0.0.1:" + std::to_string(iPort) + "/admin/"),
                                                       m_sJar(sFolder + "/jar"), m_sFolder(sFolder) {}
  // Logs in with the password, which goes in a file, not on a command line.
  bool LogIn(const std::string& sPassword) {
    if (!WriteFile(m_sFolder + "/pw", "password=" + sPassword)) return false;
    return Run({"--data-binary", "@" + m_sFolder + "/pw", m_sBase + "login"}).find("Login Successful") !=
           std::string::npos;
  }
  std::string Get(const std::string& sPage) { return Run({m_sBase + sPage}); }
  std::string Post(const std::string& sPage, const std::vector<std::string>& vFields) {
    std::vector<std::string> vArgs;
    for (const std::string& sField : vFields) vArgs.insert(vArgs.end(), {"--data-urlencode", sField});
    vArgs.push_back(m_sBase + sPage);
    return Run(vArgs);
  }

 private:
  std::string Run(const std::vector<std::string>& vMore) {
    std::vector<std::string> vArgs = {"/usr/bin/curl", "-sS", "--max-time", "60", "-b", m_sJar, "-c", m_sJar};
    vArgs.insert(vArgs.end(), vMore.begin(), vMore.end());
    std::string sOut;
    (void)RunTool(vArgs, &sOut);
    return sOut;
  }
  const std::string m_sBase, m_sJar, m_sFolder;
};

TEST(MediaUnitGuestAndNetworkPages, ATrackersDatagramOverAVethPairAndTheUnitsAddresses) {
  TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sWhy = RunWithLinksInPrivateNetwork([&](std::string& sSkipHere) {
    CNetworkNamespaceThread tracker;
    const EVethJoin eJoin = JoinTrackerOverVeth(
        tracker, {std::string(kUnitAddress) + "/24", std::string(kSecondAddress) + "/24"},
        std::string(kTrackerAddress) + "/24");
    if (eJoin == EVethJoin::Unsupported) {
      sSkipHere = "cannot make a second namespace and a veth pair";
      return;
    }
    ASSERT_EQ(eJoin, EVethJoin::Joined);

    const int iPort = FreeTcpPort();
    const std::string sOut = dir.File("out.txt");
    CUnitRun run(sRoot, iPort, sOut, {"-nousbroleio"});
    std::string sPassword;
    ASSERT_TRUE(ReadyForAdmin(run, 1, &sPassword));
    // The unit listens for datagrams on its address of the pair, bound to the link.
    ASSERT_TRUE(WaitForDatagramsOnVeth(kUnitAddress, iPort))
        << ShellOutput("ss -Hlun") << ReadFile(sOut).substr(0, 4000);

    CAdminCurl curl(iPort, dir.Path());
    ASSERT_TRUE(curl.LogIn(sPassword));
    const std::string sAdd = std::string(">Add &apos;);alert(1);(&apos;</button>");
    EXPECT_EQ(curl.Get("non-VRX-devices").find(sAdd), std::string::npos);

    // The tracker's datagram, from its own namespace, until the page offers it.
    const std::string sSend = "import socket, sys\n"
                              "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                              "u.sendto(('imei:%s,tracker;' % sys.argv[1]).encode(), (sys.argv[2], int(sys.argv[3])))\n";
    std::string sPage;
    ASSERT_TRUE(WaitUntil(
        [&] {
          EXPECT_TRUE(tracker.Run([&] {
            return RunTool({"/usr/bin/python3", "-c", sSend, kTrackerID, kUnitAddress, std::to_string(iPort + 1)}) == 0;
          }));
          sPage = curl.Get("non-VRX-devices");
          return sPage.find(sAdd) != std::string::npos;
        },
        60))
        << sPage;
    // The link carries the ID percent-encoded, so no quote of it ends the script.
    EXPECT_NE(sPage.find("onclick=\"window.location='edit_non_vrx_device?guid=%27%29%3Balert%281%29%3B%28%27'\""),
              std::string::npos)
        << sPage;
    const std::string sForm = curl.Get("edit_non_vrx_device?guid=%27%29%3Balert%281%29%3B%28%27");
    EXPECT_NE(sForm.find("name='guid' value='&apos;);alert(1);(&apos;'"), std::string::npos) << sForm;
    EXPECT_NE(curl.Post("set_non_vrx_device", {std::string("guid=") + kTrackerID, "devid=5", "devname=Tracker"})
                  .find("url=non-VRX-devices'"),
              std::string::npos);
    sPage = curl.Get("non-VRX-devices");
    EXPECT_EQ(sPage.find(sAdd), std::string::npos) << sPage;
    std::string sSaved;
    (void)RunTool({"/usr/bin/xmllint", "--xpath", "string(//*[local-name()='GuestDevice']/@*[local-name()='HardwareID'])",
                   sRoot + kParamsFile},
                  &sSaved);
    EXPECT_EQ(sSaved, std::string(kTrackerID) + "\n");

    // The network page: the addresses and the interface the test made.
    const std::string sIp = curl.Get("ip");
    for (const char* szAddress : {kUnitAddress, kSecondAddress}) {
      EXPECT_NE(sIp.find(std::string("<tr><td>") + szAddress + "</td></tr>"), std::string::npos) << sIp;
      EXPECT_NE(sIp.find(std::string("<tr><td>v0</td><td>")), std::string::npos) << sIp;
    }
    EXPECT_EQ(sIp.find(kTrackerAddress), std::string::npos) << sIp;
    EXPECT_EQ(run.Terminate(), 2);
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace
