// The steps after a good format of a whole device, on a descriptor that can
// neither seek nor flush (a pipe): the failed table and flush are reported
// and make the result false, which the program turns into exit status 4.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "support/tools/memory_volume.h"
#include "tools/volformat/DeviceRW.h"
#include "tools/volformat/Volformat.h"
#include "tools/volformat/VolformatProgram.h"

namespace {

TEST(VolformatFinish, FailedTableAndFlushAreReportedAndFail) {
  vrxtest::CMemoryVolume volume(70000ull * 512);
  CVolformat vf;
  vf.SetDevice(&volume);
  vf.SetPartitionSizes(512, 512, 70000);
  ASSERT_TRUE(vf.Format());
  int aiPipe[2];
  ASSERT_EQ(pipe(aiPipe), 0);
  vrxtest::CLineCollector lines;
  CDeviceRW device;
  device.m_iFileDescriptor = aiPipe[0];
  device.m_ullBaseOffset = 102 * 512;
  device.m_pLogger = &lines;
  ::testing::internal::CaptureStdout();
  const bool bOk = volformat::FinishPhysicalDevice(aiPipe[0], vf, device);
  const std::string sOut = ::testing::internal::GetCapturedStdout();
  close(aiPipe[0]);
  close(aiPipe[1]);
  EXPECT_FALSE(bOk);
  EXPECT_EQ(device.m_ullBaseOffset, 0u);
  ASSERT_EQ(lines.m_vLines.size(), 1u);
  EXPECT_EQ(lines.m_vLines[0], "Failed to seek to offset 0x0: 29 Illegal seek");
  EXPECT_NE(sOut.find("Failed to update partition table.\r\n"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("Sync... Failed. Error = 22 Invalid argument.\r\n"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("Failed to rescan partition table: "), std::string::npos) << sOut;
}

}  // namespace
