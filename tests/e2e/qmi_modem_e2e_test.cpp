// The running mediaunit with a QMI modem, in a network namespace of the
// test's own: a 1199:68C0 modem in the unit's USB devices file, the QMI modem
// model's socket at the unit's /dev/qcqmi0 and a tun usb0. The unit's "QMI
// Management" thread registers, starts the data call and configures usb0
// point-to-point with the modem's settings, and the unit hears usb0's new
// address; the first quality check, 20 s into the call, reports the
// modem's signal strength and data technology; at SIGTERM it stops the call
// and puts the modem in low power.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/e2e/unit_run.h"
#include "support/links/qmi_rig.h"
#include "support/links/qmi_unit.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"

namespace {

using vrxtest::CUnitRun;

TEST(MediaUnitQMIModem, ConnectsConfiguresUsb0AndEndsTheCallAtSigterm) {
  const std::string sWhy = vrxtest::RunWithQMIModemUnit({}, [](vrxtest::SQMIUnit& unit) {
    const std::string sLogFile = unit.LogFile();
    const bool bConnected = vrxtest::WaitUntil(
        [&] {
          const std::string sLog = vrxtest::ReadFile(sLogFile);
          return sLog.find("Modem status: IP 10.0.0.10") != std::string::npos &&
                 sLog.find("IP Address for network interface usb0 is 10.0.0.10") != std::string::npos;
        },
        60);
    // The check runs on the manager's own scheduler 20 s after the call
    // came up; the running unit has no way to make it sooner.
    const bool bQualityReported =
        bConnected && vrxtest::WaitUntil(
                          [&] {
                            const std::string sLog = vrxtest::ReadFile(sLogFile);
                            return sLog.find("Signal strength: ") != std::string::npos &&
                                   sLog.find("Connection technology: ") != std::string::npos;
                          },
                          45);
    std::string sAddr;
    (void)vrxtest::RunTool({vrxtest::FindIpProgram(), "-o", "-4", "addr", "show", "dev", "usb0"}, &sAddr);
    std::string sRoutes;
    (void)vrxtest::RunTool({vrxtest::FindIpProgram(), "route"}, &sRoutes);
    EXPECT_NE(unit.run.Terminate(), -1);
    unit.sim.Stop();
    const std::string sLog = vrxtest::ReadFile(sLogFile);
    ASSERT_TRUE(bConnected) << sLog << vrxtest::ReadFile(unit.dir.File("out.txt"));
    EXPECT_NE(sLog.find("Modem status: Data connected"), std::string::npos);
    // The simulator's RSSI 78 (-78 dBm) is 129 of 255; its technology 10.
    EXPECT_TRUE(bQualityReported) << sLog;
    EXPECT_NE(sLog.find("Signal strength: 50%"), std::string::npos);
    EXPECT_NE(sLog.find("Connection technology: LTE"), std::string::npos);
    // usb0's new address reached the router script through the address hook.
    EXPECT_NE(sLog.find("/tmp/router_setup.sh (router_setup)"), std::string::npos);
    EXPECT_NE(sAddr.find("inet 10.0.0.10 peer 10.0.0.9/32"), std::string::npos) << sAddr;
    EXPECT_NE(sRoutes.find("default via 10.0.0.9 dev usb0"), std::string::npos) << sRoutes;
    // The password of the call is in no log line (the default settings
    // have none; the start request's TLVs are not logged at all).
    EXPECT_EQ(sLog.find("Starting IP Data Network:"), std::string::npos);

    // The end: the call's handle stopped and the modem in low power.
    const std::vector<std::string> v = vrxtest::UnitRequests(unit.sTranscript);
    ASSERT_GE(v.size(), 2u);
    // The check asked the modem: WDS data bearer technology, NAS RSSI.
    EXPECT_NE(std::find(v.begin(), v.end(), "1:0037"), v.end()) << testing::PrintToString(v);
    EXPECT_NE(std::find(v.begin(), v.end(), "3:0020"), v.end()) << testing::PrintToString(v);
    const std::vector<std::string> vLast = {v[v.size() - 2], v.back()};
    EXPECT_TRUE((vLast == std::vector<std::string>{"1:0021", "2:002E"}) ||
                (vLast == std::vector<std::string>{"2:002E", "1:0021"}))
        << testing::PrintToString(v);
    std::string sMode;
    for (const auto& f : vrxtest::ReadQMIFrames(unit.sTranscript))
      if (f.chFrom == 'U' && f.Service() == 2 && f.MessageID() == 0x002E) sMode = qmi::TLVAreaHex(f.vBytes.data());
    EXPECT_EQ("01010001", sMode) << vrxtest::ReadFile(unit.dir.File("out.txt"));
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace
