// The ECG front-end model: its two files, the command record, frames from
// the sample file with glitches on request, the frame clock a test
// advances and the stop that wakes a waiting write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/spi/spidev.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/EcgFrontEndAccess.h"
#include "platform/EcgFrontEndModel.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// Sends one full-duplex SPI message through Ioctl and hands back its result, which the tests
// expect to equal the byte count. The receive buffer starts at 0xEE, so a byte the model leaves
// unwritten can't pass for a real zero.
int Transfer(CEcgFrontEndModel& model, std::vector<uint8_t> vTx, std::vector<uint8_t>* pRx = nullptr) {
  std::vector<uint8_t> vRx(vTx.size(), 0xEE);
  spi_ioc_transfer t{};
  // The kernel struct holds the buffer addresses as integers, so both vectors must stay alive and
  // unresized until Ioctl returns.
  t.tx_buf = reinterpret_cast<uintptr_t>(vTx.data());
  t.rx_buf = reinterpret_cast<uintptr_t>(vRx.data());
  t.len = static_cast<uint32_t>(vTx.size());
  const int iResult = model.Ioctl(CEcgFrontEndModel::kSpiFd, SPI_IOC_MESSAGE(1), &t);
  if (pRx) *pRx = vRx;
  return iResult;
}

// Nine clocked bytes make one frame: the status comes first and the sample last, in three bytes,
// high byte first.
std::vector<uint8_t> ReadFrame(CEcgFrontEndModel& model) {
  std::vector<uint8_t> v;
  EXPECT_EQ(Transfer(model, std::vector<uint8_t>(9, 0), &v), 9);
  return v;
}

TEST(EcgFrontEndModel, FilesCommandsAndFrames) {
  vrxtest::TempDir dir;
  // Three samples: 1, -2, 0x123456.
  ASSERT_TRUE(vrxtest::WriteFile(dir.File("s.i24"), std::string("\x00\x00\x01\xFF\xFF\xFE\x12\x34\x56", 9)));
  // The second value decides whether the ready file can be opened, as the last case of this test
  // shows. The third hands the frame clock to the test.
  CEcgFrontEndModel model({dir.File("s.i24"), true, true});
  EXPECT_EQ(model.Open("/dev/spidev0.0", O_RDWR), CEcgFrontEndModel::kSpiFd);
  EXPECT_EQ(model.Open("/proc/ecg/my_proc", O_WRONLY), CEcgFrontEndModel::kReadyFd);
  EXPECT_EQ(model.Open("/dev/other", O_RDWR), -1);
  EXPECT_EQ(Transfer(model, {0x41, 0x00, 0x02}), 3);
  EXPECT_EQ(Transfer(model, {0x08}), 1);
  EXPECT_EQ(model.Commands(), (std::vector<std::vector<uint8_t>>{{0x41, 0x00, 0x02}, {0x08}}));
  EXPECT_TRUE(model.IsConverting());
  EXPECT_EQ(ReadFrame(model), (std::vector<uint8_t>{0xC0, 0, 0, 0, 0, 0, 0, 0, 1}));
  model.QueueBadStatus();
  // The bad status lasts for one frame only: 0x80 replaces 0xC0 here and the next frame has 0xC0
  // again. The sample still moves on to -2, which is FF FF FE in 24 bits.
  EXPECT_EQ(ReadFrame(model), (std::vector<uint8_t>{0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFE}));
  model.AddJump(0x10);
  // 0x123456 + 0x10 = 0x123466. The jump stays in force after this frame, so the looped first
  // sample carries it too.
  EXPECT_EQ(ReadFrame(model), (std::vector<uint8_t>{0xC0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x66}));
  EXPECT_EQ(ReadFrame(model)[8], 0x11);  // looped: 1 + 0x10
  EXPECT_EQ(model.Commands().size(), 2u);  // frame reads are not commands
  EXPECT_EQ(model.FramesRead(), 4);

  CEcgFrontEndModel missing({"", false, true});
  EXPECT_EQ(missing.Open("/proc/ecg/my_proc", O_WRONLY), -1);
}

TEST(EcgFrontEndModel, FrameClockAndStop) {
  CEcgFrontEndModel model({"", true, true});
  EXPECT_EQ(Transfer(model, {0x08}), 1);
  const char c = '1';
  // Only the writer thread touches the results until join, so they need no lock. The counter is
  // atomic because this thread polls it meanwhile.
  std::vector<ssize_t> vResults;
  std::atomic<int> iDone{0};
  std::thread writer([&] {
    for (int i = 0; i < 3; ++i) {
      vResults.push_back(model.Write(CEcgFrontEndModel::kReadyFd, &c, 1));
      ++iDone;
    }
  });
  // Seeing the write wait first proves that it is blocked; without this, a count of 0 could just
  // mean the thread had not started.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return model.IsWaiting(); }));
  EXPECT_EQ(iDone.load(), 0);
  model.AdvanceFrames(2);
  // The third write waits for a frame that does not come: the stop ends it.
  ASSERT_TRUE(vrxtest::WaitUntil([&] { return iDone.load() == 2 && model.IsWaiting(); }));
  // Without the stop the third write would keep waiting and join would not return.
  EXPECT_EQ(Transfer(model, {0x0A}), 1);
  writer.join();
  EXPECT_EQ(vResults, (std::vector<ssize_t>{1, 1, 0}));
  EXPECT_EQ(model.MostWaiting(), 1);
}

TEST(EcgFrontEndModel, RealClockPacesFrames) {
  CEcgFrontEndModel model({"", true, false});
  EXPECT_EQ(Transfer(model, {0x08}), 1);
  const char c = '1';
  for (int i = 0; i < 50; ++i) ASSERT_EQ(model.Write(CEcgFrontEndModel::kReadyFd, &c, 1), 1);
  EXPECT_EQ(Transfer(model, {0x0A}), 1);
  EXPECT_EQ(model.Write(CEcgFrontEndModel::kReadyFd, &c, 1), 0);  // stopped: no frame
}

TEST(EcgFrontEndModel, ChosenWithoutTheSpiDevice) {
  // The cast also gives null for an access object of another type, so this checks which one was
  // chosen and not just that there is one.
  EXPECT_NE(dynamic_cast<CEcgFrontEndModel*>(plat::GetEcgFrontEndAccess()), nullptr);
}

}  // namespace
