// The running mediaunit with an AT modem: a 1199:683C in the unit's USB
// devices file, its AT and data ports the modem simulator's terminals
// (scripts/modem_sim.py) at the unit's /dev/ttyUSB3 and /dev/ttyUSB4, and a
// stand-in pppd at the unit's /usr/sbin/pppd that brings up ppp0 with an
// address, inside a network namespace of the test's own. Once the call is
// up, the unit sends its "VRX ID=...\nIP=..." message for the new address
// (read back by python3-gammu), and a text command with the unit's code
// that arrives in the modem's message list changes the SMS notification
// number in the parameters file; the code is in no log.
//
// The call's own pauses set the pace (20 s for the address after the daemon
// starts, then 20 s to the first status poll, which reads the messages), so
// each wait below is for an event with a generous limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e/unit_run.h"
#include "support/links/modem_sim.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"

namespace {

using vrxtest::CUnitRun;
using vrxtest::ReadFile;

const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kNotifyNumber[] = "+4915112345678";
const char kAddress[] = "10.64.0.2";

// fnDone checked every 50 ms (the files it reads grow while the unit runs)
// until it holds or iSeconds have passed.
bool WaitFor(const std::function<bool()>& fnDone, int iSeconds) {
  return vrxtest::WaitUntil(
      [&] {
        if (fnDone()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
      },
      iSeconds);
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A pppd that records its arguments, configures ppp0 as the link would and
// stays until it is ended or the unit (its parent) is gone.
std::string StandInPPPD(const std::string& sStarts, const std::string& sIp) {
  const std::string sRun = "'" + sIp + "' ";
  return "#!/bin/sh\n"
         "echo \"$@\" >> '" + sStarts + "'\n" +
         sRun + "tuntap add dev ppp0 mode tun\n" +
         sRun + "addr add " + kAddress + " peer 10.64.0.1 dev ppp0\n" +
         sRun + "link set ppp0 up\n"
         "while kill -0 $PPID 2>/dev/null; do sleep 1; done\n";
}

TEST(MediaUnitATModemSMS, TheNewAddressGoesOutBySMSAndACommandWithTheCodeChangesTheParametersFile) {
  const std::string sWhy = vrxtest::RunWithLinksInPrivateNetwork([](std::string& sSkip) {
    // The stand-in pppd needs a tun device in the namespace.
    if (!vrxtest::Ip({"tuntap", "add", "dev", "probe0", "mode", "tun"})) {
      sSkip = "no tun device in the test namespace";
      return;
    }
    ASSERT_TRUE(vrxtest::Ip({"link", "del", "probe0"}));
    vrxtest::TempDir dir;
    const std::string sRoot = dir.File("root");
    const std::string sParamsFile = sRoot + kParamsFile;
    // The first start writes the factory settings with the unit's own code;
    // the notification number is set before the modem comes.
    ASSERT_TRUE(vrxtest::WriteFactorySettings(sRoot, vrxtest::FreeTcpPort(), dir.File("first.txt"), {}))
        << ReadFile(dir.File("first.txt"));
    const std::string sCode = vrxtest::AttributeValue(ReadFile(sParamsFile), "vrx:SMSCommandAuthCode");
    const std::string sDeviceID = vrxtest::AttributeValue(ReadFile(sParamsFile), "DeviceID");
    ASSERT_FALSE(sCode.empty());
    ASSERT_FALSE(sDeviceID.empty());
    ASSERT_TRUE(vrxtest::ReplaceInFile(
        sParamsFile,
        {{"<vrx:ConnSMSPhoneNum/>", std::string("<vrx:ConnSMSPhoneNum>") + kNotifyNumber + "</vrx:ConnSMSPhoneNum>"}}));

    vrxtest::MakeParentFolders(sRoot + "/proc/bus/usb/devices");
    ASSERT_TRUE(vrxtest::WriteFile(sRoot + "/proc/bus/usb/devices", vrxtest::ATModemUSBDevices()));
    // The routing scripts the new address starts run the machine's ip.
    vrxtest::MakeParentFolders(sRoot + "/sbin/ip");
    ASSERT_EQ(0, symlink(vrxtest::FindIpProgram(), (sRoot + "/sbin/ip").c_str()));
    const std::string sStarts = dir.File("pppd-starts");
    vrxtest::MakeParentFolders(sRoot + "/usr/sbin/pppd");
    ASSERT_TRUE(vrxtest::WriteFile(sRoot + "/usr/sbin/pppd", StandInPPPD(sStarts, vrxtest::FindIpProgram())));
    ASSERT_EQ(0, chmod((sRoot + "/usr/sbin/pppd").c_str(), 0755));

    vrxtest::MakeParentFolders(sRoot + "/dev/ttyUSB3");
    const std::string sTranscript = dir.File("transcript");
    const std::string sList = dir.File("sms-list");
    const std::string sSent = dir.File("sms-out.json");
    ASSERT_TRUE(vrxtest::WriteFile(sList, ""));
    vrxtest::CModemSimulator sim;
    ASSERT_TRUE(sim.Start(sRoot + "/dev/ttyUSB3", {"--type", "1", "--data-link", sRoot + "/dev/ttyUSB4", "--transcript",
                                                   sTranscript, "--sms-text-list", sList, "--sms-out", sSent}));
    CUnitRun run(sRoot, vrxtest::FreeTcpPort(), dir.File("out.txt"));
    ASSERT_TRUE(run.Started());
    const std::string sLogFile = sRoot + CUnitRun::kLogFile;
    auto explain = [&] { return ReadFile(sLogFile) + ReadFile(dir.File("out.txt")) + ReadFile(sTranscript); };

    // The call: dialled on the data port, the daemon started on it.
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(sStarts).empty(); }, 120)) << explain();
    EXPECT_EQ(0u, ReadFile(sStarts).find(sRoot + "/dev/ttyUSB4 ")) << ReadFile(sStarts);
    // The address message, sent once the call's AT jobs run.
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(sSent).empty(); }, 120)) << explain();

    // A command arrives in the modem's list while the call is up.
    ASSERT_TRUE(vrxtest::WriteFile(sList, "+CMGL: 1,\"REC UNREAD\",\"+491711234567\",,\"26/12/20,12:00:00+04\"\r\n" +
                                              sCode + " smsip 5551234\r\n"));
    const bool bChanged = WaitFor([&] { return ReadFile(sParamsFile).find(">5551234<") != std::string::npos; }, 120);
    EXPECT_NE(run.Terminate(), -1);
    sim.Stop();
    ASSERT_TRUE(bChanged) << explain();

    // Listed, deleted at once.
    const std::vector<std::string> vCommands = vrxtest::ReadLines(sTranscript);
    EXPECT_TRUE(Contains(vCommands, "AT+CMGL=\"ALL\"")) << explain();
    EXPECT_TRUE(Contains(vCommands, "AT+CMGD=1")) << explain();

    // What the modem took for the address, read back by gammu (text mode:
    // the number from the command, the body as text).
    std::string sDecoded;
    ASSERT_EQ(0, vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/links/sms_gammu.py",
                                   "decode-out", sSent},
                                  &sDecoded))
        << sDecoded;
    const std::vector<std::string> vDecoded = vrxtest::SplitLines(sDecoded);
    ASSERT_FALSE(vDecoded.empty()) << ReadFile(sSent);
    EXPECT_NE(std::string::npos, vDecoded[0].find("\"number\": \"" + std::string(kNotifyNumber + 1) +
                                                  "\", \"text\": \"VRX ID=" + sDeviceID + "\\nIP=" + kAddress + "\""))
        << vDecoded[0];

    // The message was logged with its code masked; the code is in no log.
    const std::string sLog = ReadFile(sLogFile);
    EXPECT_NE(std::string::npos, sLog.find("SMS Received")) << sLog;
    EXPECT_NE(std::string::npos, sLog.find("smsip 5551234")) << sLog;
    for (const std::string& sFile : {sLogFile, dir.File("out.txt"), dir.File("first.txt")})
      EXPECT_EQ(std::string::npos, ReadFile(sFile).find(sCode)) << sFile;
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace
