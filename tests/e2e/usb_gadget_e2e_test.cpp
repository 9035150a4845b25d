// The running mediaunit as a USB peripheral (the GPIO model's ID pin at
// rest, high): the host model on the unit's /dev/gadget selects
// configuration 1, reads the serial number (the unit's device id) and sends
// records on the bulk OUT endpoint; each gets the unknown-command answer
// 80/0 on the bulk IN endpoint. SIGTERM still ends the unit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <thread>

#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/control/usb_host_model.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using vrxtest::CUnitRun;

TEST(MediaUnitUsbGadget, TheHostGetsAnswersOnTheBulkEndpoints) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sFolder = sRoot + "/dev/gadget";
  vrxtest::MakeParentFolders(sFolder + "/x");
  std::string sReport;
  int iExit = -1;
  std::thread model([&] {
    iExit = vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/scripts/usb_host_model.py", sFolder,
                              "--request", "80:06:0303:0409:ff", "--request", "00:09:0001:0000:00", "--record",
                              vrxtest::ControlHeaderHex(0x7A, 1, 0), "--record", vrxtest::ControlHeaderHex(0x7B, 2, 3 * 1024) + ":33*3072", "--record",
                              vrxtest::ControlHeaderHex(0x7C, 3, 70 * 1024) + ":c3*71680", "--replies", "3"},
                             &sReport);
  });
  const bool bListening = vrxtest::WaitUntil([&] {
    struct stat st = {};
    return stat((sFolder + "/udc").c_str(), &st) == 0;
  }, 60);
  CUnitRun run(sRoot, vrxtest::FreeTcpPort(), dir.File("out.txt"));
  const bool bStarted = run.Started();
  model.join();
  ASSERT_TRUE(bListening);
  ASSERT_TRUE(bStarted);
  ASSERT_EQ(iExit, 0) << sReport << vrxtest::ReadFile(dir.File("out.txt"));
  const size_t nAnswers = vrxtest::CountReportLines(sReport, "bulk-in " + vrxtest::ControlHeaderHex(80, 0, 0));
  EXPECT_EQ(nAnswers, 3u) << sReport;
  EXPECT_NE(sReport.find("result 1 ack"), std::string::npos) << sReport;

  // The serial number string is the device id of the parameters file.
  const std::string sParams = vrxtest::ReadFile(sRoot + "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml");
  const std::string sId = vrxtest::AttributeValue(sParams, "vrx:DeviceID");
  ASSERT_FALSE(sId.empty()) << sParams;
  std::string sSerial;
  char sz[3];
  snprintf(sz, sizeof sz, "%02x", static_cast<unsigned>(2 + 2 * sId.size()));
  sSerial = std::string(sz) + "03";
  for (char c : sId) {
    snprintf(sz, sizeof sz, "%02x", static_cast<unsigned char>(c));
    sSerial += std::string(sz) + "00";
  }
  EXPECT_NE(sReport.find("result 0 data " + sSerial + "\n"), std::string::npos) << sReport;
  // The unit's log is written behind its answers.
  EXPECT_TRUE(vrxtest::WaitUntil([&] {
    return vrxtest::ReadFile(sRoot + CUnitRun::kLogFile).find("Unknown command = 0x7C") != std::string::npos;
  }, 30));
  EXPECT_NE(run.Terminate(), -1);
}

}  // namespace
