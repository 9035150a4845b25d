// The running mediaunit with a QMI modem, for the end-to-end tests: inside a
// network namespace of the test's own with a tun usb0, a 1199:68C0 modem in
// the unit's USB devices file, the ip program at the unit's /sbin/ip and the
// QMI modem model (scripts/qmi_sim.py) at the unit's /dev/qcqmi0.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/e2e/unit_run.h"
#include "support/links/modem_sim.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"

namespace vrxtest {

inline const char* QMIModemUSBDevices() {
  return "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  3 Spd=480  MxCh= 0\n"
         "D:  Ver= 2.00 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1\n"
         "P:  Vendor=1199 ProdID=68c0 Rev= 0.06\n"
         "S:  Manufacturer=Sierra Wireless, Incorporated\n"
         "C:* #Ifs= 4 Cfg#= 1 Atr=e0 MxPwr=500mA\n"
         "I:* If#= 8 Alt= 0 #EPs= 3 Cls=ff(vend.) Sub=ff Prot=ff Driver=GobiNet\n"
         "\n";
}

// Starts the model and the unit (its output in the folder's "out.txt") and
// runs fnScenario with both in the namespace; "" once it ran, otherwise why
// it was skipped.
struct SQMIUnit {
  std::string sRoot;
  TempDir& dir;
  CModemSimulator& sim;
  std::string sTranscript;
  CUnitRun& run;
  std::string LogFile() const { return sRoot + CUnitRun::kLogFile; }
};
inline std::string RunWithQMIModemUnit(const std::vector<std::string>& vSimOptions,
                                       const std::function<void(SQMIUnit& unit)>& fnScenario) {
  return RunWithLinksInPrivateNetwork([&](std::string& sSkip) {
    if (!Ip({"tuntap", "add", "dev", "usb0", "mode", "tun"})) {
      sSkip = "no tun device in the test namespace";
      return;
    }
    TempDir dir;
    const std::string sRoot = dir.File("root");
    MakeParentFolders(sRoot + "/proc/bus/usb/devices");
    ASSERT_TRUE(WriteFile(sRoot + "/proc/bus/usb/devices", QMIModemUSBDevices()));
    MakeParentFolders(sRoot + "/sbin/ip");
    ASSERT_EQ(0, symlink(FindIpProgram(), (sRoot + "/sbin/ip").c_str()));
    MakeParentFolders(sRoot + "/dev/qcqmi0");
    CModemSimulator sim;
    const std::string sTranscript = dir.File("transcript");
    std::vector<std::string> vArgs = {"--socket", sRoot + "/dev/qcqmi0", "--transcript", sTranscript};
    vArgs.insert(vArgs.end(), vSimOptions.begin(), vSimOptions.end());
    ASSERT_TRUE(sim.StartScript("qmi_sim.py", vArgs));
    CUnitRun run(sRoot, FreeTcpPort(), dir.File("out.txt"));
    ASSERT_TRUE(run.Started());
    SQMIUnit unit{sRoot, dir, sim, sTranscript, run};
    fnScenario(unit);
  });
}

}  // namespace vrxtest
