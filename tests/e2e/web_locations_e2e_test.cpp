// The locations summary the map page polls, on the running mediaunit: a
// tracker registered on the administration pages (its name looking like
// markup) reports its position to the unit's datagram port, and the
// summary curl fetches for a user names it, escaped, with the position it
// sent.
#include <gtest/gtest.h>

#include <string>

#include "support/e2e/admin_client.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"

namespace {

const char kSteps[] =
    "login(pw)\n"
    "print(page(change_password(pw, 'n3w pass')))\n"
    "print(page(add_user('watcher', 'w4tch')))\n"
    "print(page(s.post(base + 'set_non_vrx_device',\n"
    "                  data={'guid': '359710040212345', 'devid': '5', 'devname': '<b>\"T&1'})))\n";

// Sends the tracker's report until the summary lists the device (the
// datagram may come before the unit listens); then the device's attributes
// as python's XML parser reads them, and whether the raw text escaped the
// name.
const char kTracker[] = R"PY(
import socket, subprocess, sys, time, xml.etree.ElementTree as ET
address, port = open(sys.argv[1]).read().split(" ")
port = int(port)
url = "http://127.0.0.1:%d/queries/getdevicelocations" % port
report = b"imei:359710040212345,tracker,1712180617,,F,061742.000,A,3150.7500,S,03507.2000,E,0.00,0;"
def devices(text):
    try:
        root = ET.fromstring(text.encode())
    except ET.ParseError:
        return []
    return [{k.split("}")[-1]: v for k, v in d.attrib.items()} for d in root.iter()
            if d.tag.endswith("}DeviceLocation")]
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
text, found = "", []
for i in range(200):
    u.sendto(report, (address, port + 1))
    text = subprocess.run(["curl", "-sS", "--max-time", "30", "--basic", "-u", "watcher:w4tch", url],
                          capture_output=True).stdout.decode()
    found = devices(text)
    if found:
        break
    time.sleep(0.1)
for a in found:
    print(a.get("DeviceID"), a.get("Name"), a.get("Latitude"), a.get("Longitude"))
print("escaped", "&lt;b&gt;" in text, "<b>" not in text)
)PY";

TEST(MediaUnitLocations, ATrackersReportedPositionIsInTheSummaryTheMapPolls) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  // The unit takes datagrams on its links' addresses, not on loopback: a
  // link of the test's own namespace.
  const std::string sWhy = vrxtest::RunInPrivateNetwork([&] {
    ASSERT_TRUE(vrxtest::Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "lpeer0"}));
    ASSERT_TRUE(vrxtest::Ip({"addr", "add", "10.56.0.1/24", "dev", "eth0"}));
    ASSERT_TRUE(vrxtest::Ip({"link", "set", "eth0", "up"}));
    ASSERT_TRUE(vrxtest::Ip({"link", "set", "lpeer0", "up"}));
    const int iPort = vrxtest::FreeTcpPort();
    const std::string sOutput = dir.File("out.txt");
    vrxtest::CUnitRun run(sRoot, iPort, sOutput, {"-nousbroleio"});
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitForLoop(1)) << vrxtest::ReadFile(sOutput);
    ASSERT_EQ(vrxtest::AdminClient(iPort, vrxtest::OneTimeAdminPassword(sRoot), "", kSteps),
              "main_menu\nusers\nnon-VRX-devices\n");
    EXPECT_EQ(vrxtest::RunPython(kTracker, "10.56.0.1 " + std::to_string(iPort)),
              "5 <b>\"T&1 -31.845833 35.120000\nescaped True True\n")
        << vrxtest::ShellOutput("grep -i -m 20 'tracker\\|datagram\\|udp' '" + sRoot + vrxtest::CUnitRun::kLogFile + "'");
    EXPECT_EQ(run.Terminate(), 2);
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace
