// The running mediaunit with a QMI modem (support/links/qmi_unit.h): a text
// message that begins with the unit's SMS command code arrives at the
// modem model (a WMS report), the unit's "QMI Management" thread reads it,
// deletes it from the modem and runs its command, which changes the SMS
// notification number in the parameters file; the code is in no log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e/unit_run.h"
#include "support/links/qmi_rig.h"
#include "support/links/qmi_unit.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CUnitRun;

const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";

TEST(MediaUnitQMIModemSMS, ACommandWithTheCodeChangesTheParametersFile) {
  const std::string sWhy = vrxtest::RunWithQMIModemUnit({}, [](vrxtest::SQMIUnit& unit) {
    const std::string sLogFile = unit.LogFile();
    const std::string sParamsFile = unit.sRoot + kParamsFile;
    // The unit made its code at its first start and keeps it in its file;
    // its WMS file is open once new-message reports were asked for.
    std::string sCode;
    const bool bReady = vrxtest::WaitUntil(
        [&] {
          sCode = vrxtest::AttributeValue(vrxtest::ReadFile(sParamsFile), "vrx:SMSCommandAuthCode");
          for (const std::string& s : vrxtest::UnitRequests(unit.sTranscript))
            if (s == "5:0001" && !sCode.empty()) return true;
          return false;
        },
        60);
    ASSERT_TRUE(bReady) << vrxtest::ReadFile(sLogFile);
    std::string sPDU;
    ASSERT_EQ(0, vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/links/qmi_gps_sms_tools.py",
                                   "deliver", "+491711234567", sCode + " smsip 5551234"},
                                  &sPDU));
    ASSERT_TRUE(unit.sim.Command("sms 0 4 " + sPDU.substr(0, sPDU.find('\n'))));
    const bool bChanged = vrxtest::WaitUntil(
        [&] { return vrxtest::ReadFile(sParamsFile).find("5551234") != std::string::npos; }, 60);
    EXPECT_NE(unit.run.Terminate(), -1);
    unit.sim.Stop();
    const std::string sLog = vrxtest::ReadFile(sLogFile);
    ASSERT_TRUE(bChanged) << sLog << vrxtest::ReadFile(unit.dir.File("out.txt"));
    EXPECT_NE(std::string::npos, vrxtest::ReadFile(sParamsFile).find(">5551234<"));
    // Read and deleted from the modem.
    const std::vector<std::string> v = vrxtest::UnitRequests(unit.sTranscript);
    EXPECT_NE(std::find(v.begin(), v.end(), "5:0022"), v.end());
    EXPECT_NE(std::find(v.begin(), v.end(), "5:0024"), v.end());
    // The message was logged, its code masked, and the code is in no line.
    EXPECT_NE(std::string::npos, sLog.find("QMI SMS Received")) << sLog;
    EXPECT_EQ(std::string::npos, sLog.find(sCode)) << sLog;
    EXPECT_EQ(std::string::npos, vrxtest::ReadFile(unit.dir.File("out.txt")).find(sCode));
  });
  if (!sWhy.empty()) GTEST_SKIP() << sWhy;
}

}  // namespace
