// A tracker of the running unit, as the location tests make it: a user and
// the tracker registered on the administration pages (the tracker's name
// looking like markup), a link of the test's own namespace for the unit's
// datagrams, and the tracker's report sent until the locations summary the
// map page polls lists it.
#pragma once

#include <string>

#include "support/e2e/admin_client.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"

namespace vrxtest {

// The admin client's steps: the password changed, "watcher" added, the
// tracker registered as device 5; their output is kTrackerAdminSeen.
constexpr const char* kTrackerAdminSteps =
    "login(pw)\n"
    "print(page(change_password(pw, 'n3w pass')))\n"
    "print(page(add_user('watcher', 'w4tch')))\n"
    "print(page(s.post(base + 'set_non_vrx_device',\n"
    "                  data={'guid': '359710040212345', 'devid': '5', 'devname': '<b>\"T&1'})))\n";
constexpr const char* kTrackerAdminSeen = "main_menu\nusers\nnon-VRX-devices\n";

// The unit takes datagrams on its links' addresses, not on loopback: a
// veth pair inside the calling thread's namespace, the address on "eth0".
inline bool AddTrackerLink(const std::string& sAddressWithPrefix) {
  return Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "tpeer0"}) &&
         Ip({"addr", "add", sAddressWithPrefix, "dev", "eth0"}) && Ip({"link", "set", "eth0", "up"}) &&
         Ip({"link", "set", "tpeer0", "up"});
}

// Sends the tracker's report to the unit's datagram port until the summary
// "watcher" fetches lists a device (the datagram may come before the unit
// listens); then each listed device's ID, name, latitude and longitude as
// python's XML parser reads them, and whether the raw text escaped the name.
inline std::string ReportTrackerPosition(const std::string& sAddress, int iPort) {
  return RunPython(R"PY(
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
)PY",
                   sAddress + " " + std::to_string(iPort));
}
constexpr const char* kTrackerLocated = "5 <b>\"T&1 -31.845833 35.120000\nescaped True True\n";

}  // namespace vrxtest
