// Whole records on the pipe carrier while threads send their own: three
// threads write 1 MiB records through the channel while its carrier thread
// answers the peer's commands; the python3 peer finds every record whole
// and in order per sender.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "control/binctl/BinaryControlChannel.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

constexpr int kSenders = 3;
constexpr int kRecordsEach = 8;
constexpr int kCommands = 200;

TEST(BinaryControlPipeThreads, RecordsOfSeveralThreadsAndTheAnswersArriveWhole) {
  vrxtest::TempDir dir;
  SBinaryControlServices services;
  services.sInputPipe = dir.File("in.pipe");
  services.sOutputPipe = dir.File("out.pipe");
  CBinaryControlChannel channel(services);
  ASSERT_TRUE(channel.InitializePipe());
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    struct stat st = {};
    return stat(services.sOutputPipe.c_str(), &st) == 0;
  }));
  std::string sPeer;
  int iPeer = -1;
  std::thread peer([&] {
    iPeer = vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/control/binctl/pipe_reader.py",
                              services.sInputPipe, services.sOutputPipe, std::to_string(kCommands),
                              std::to_string(kSenders), std::to_string(kRecordsEach)},
                             &sPeer);
  });
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return channel.GetSessionCount() >= 1; }, 60));
  std::vector<std::thread> vSenders;
  std::vector<int> vFailures(kSenders, 0);
  for (int iSender = 0; iSender < kSenders; ++iSender) {
    vSenders.emplace_back([&, iSender] {
      std::string sData(1 << 20, '\0');
      for (int i = 0; i < kRecordsEach; ++i) {
        sData.assign(sData.size(), static_cast<char>((iSender * 31 + i) & 0xFF));
        if (!channel.SendStructuredData(0x60 + iSender, static_cast<uint32_t>(sData.size()), i, sData.data(), nullptr,
                                        nullptr))
          ++vFailures[iSender];
      }
    });
  }
  for (std::thread& t : vSenders) t.join();
  peer.join();
  EXPECT_EQ(iPeer, 0) << sPeer;
  EXPECT_NE(sPeer.find("ok 200 [8, 8, 8]"), std::string::npos) << sPeer;
  for (int iSender = 0; iSender < kSenders; ++iSender) EXPECT_EQ(vFailures[iSender], 0) << iSender;
  channel.Stop();
}

}  // namespace
