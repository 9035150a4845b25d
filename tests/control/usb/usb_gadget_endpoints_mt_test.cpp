// The bulk endpoints used by one thread while "ep0" closes and opens them:
// the host model selects configuration 1, sends records, selects 0 while the
// reader answers them, then 1 again with more records. Every record of the
// second round is answered, nothing is used closed (ThreadSanitizer, ASan).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

#include "control/usb/UsbGadget.h"
#include "support/core/scoped_test_logger.h"
#include "support/control/usb_host_model.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

constexpr int kRecords = 40;

TEST(UsbGadgetThreads, DeconfiguringWhileTheChannelReadsAndWrites) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::TempDir dir;
  const std::string sFolder = dir.File("gadget");
  mkdir(sFolder.c_str(), 0700);
  const std::string sHeader = vrxtest::ControlHeaderHex(0x21, 0, 0);
  std::vector<std::string> vArgs = {"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/scripts/usb_host_model.py",
                                    sFolder, "--request", "00:09:0001:0000:00", "--request", "send", "--request",
                                    "00:09:0000:0000:00", "--request", "00:09:0001:0000:00", "--request", "send",
                                    "--replies", std::to_string(kRecords)};
  for (int i = 0; i < kRecords; ++i) vArgs.insert(vArgs.end(), {"--record", sHeader});
  std::string sReport;
  int iExit = -1;
  std::thread model([&] { iExit = vrxtest::RunTool(vArgs, &sReport); });
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    struct stat st = {};
    return stat((sFolder + "/udc").c_str(), &st) == 0;
  }, 60));
  {
    CUSBGadget gadget(*GetDescriptors(), sFolder + "/udc", sFolder);
    std::atomic<bool> bStop{false};
    std::thread channel([&] {
      const unsigned char abAnswer[12] = {80};
      while (!bStop) {
        if (gadget.ep_can_read(10) != 1) continue;
        unsigned char abHeader[12];
        if (gadget.ep_read(abHeader, sizeof abHeader) == 12) (void)gadget.ep_write(abAnswer, sizeof abAnswer);
      }
    });
    model.join();
    bStop = true;
    channel.join();
  }
  ASSERT_EQ(iExit, 0) << sReport;
  const size_t nAnswers = vrxtest::CountReportLines(sReport, "bulk-in " + vrxtest::ControlHeaderHex(80, 0, 0));
  EXPECT_GE(nAnswers, static_cast<size_t>(kRecords)) << sReport;
  EXPECT_TRUE(sReport.find("open ep1out 2") != std::string::npos) << sReport;
  EXPECT_TRUE(sReport.find("result 2 ack") != std::string::npos) << sReport;
}

}  // namespace
