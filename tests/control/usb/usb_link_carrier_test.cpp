// The binary control protocol on the USB gadget's bulk endpoints: the host
// model selects configuration 1 and sends records on ep1out; every record,
// its data in one transfer or several, gets its answer on ep2in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "control/binctl/BinaryControlChannel.h"
#include "control/usb/UsbGadget.h"
#include "core/UnitPaths.h"
#include "support/core/scoped_test_logger.h"
#include "support/control/usb_host_model.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

TEST(UsbLinkCarrier, EveryRecordOnTheBulkEndpointsGetsItsAnswer) {
  vrxtest::CScopedTestLogger logger;
  const std::string sFolder = mu::UnitPath(std::string("/dev/gadget"));
  vrxtest::RemoveTree(sFolder);
  vrxtest::MakeParentFolders(sFolder + "/x");
  std::string sReport;
  int iExit = -1;
  // Three records: without data, with 70 KiB as one transfer, with 70 KiB
  // in two transfers (header and data apart in each).
  std::thread model([&] {
    iExit = vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/scripts/usb_host_model.py", sFolder,
                              "--request", "00:09:0001:0000:00", "--record", vrxtest::ControlHeaderHex(0x21, 7, 0), "--record",
                              vrxtest::ControlHeaderHex(0x22, 0, 70 * 1024) + ":5a*71680", "--record",
                              vrxtest::ControlHeaderHex(0x23, 1, 70 * 1024) + ":a5*40000:a5*31680", "--replies", "3"},
                             &sReport);
  });
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    struct stat st = {};
    return stat((sFolder + "/udc").c_str(), &st) == 0;
  }, 60));
  SBinaryControlServices services;
  CBinaryControlChannel channel(services);
  ASSERT_TRUE(channel.InitializeUSB());
  model.join();
  channel.Stop();
  ASSERT_EQ(iExit, 0) << sReport;
  const size_t nAnswers = vrxtest::CountReportLines(sReport, "bulk-in " + vrxtest::ControlHeaderHex(80, 0, 0));
  EXPECT_EQ(nAnswers, 3u) << sReport;
  EXPECT_TRUE(sReport.find("result 0 ack") != std::string::npos) << sReport;
  EXPECT_TRUE(logger.Contains("Unknown command = 0x23")) << sReport;
  EXPECT_FALSE(logger.Contains("Invalid USB data read length"));
}

}  // namespace
