// A flash partition programmed through its device path under the unit
// root: erase, write and read back, the fit of a file at the partition's
// size and one byte more, and the refusal of what is no partition.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/FlashPartition.h"
#include "core/UnitPaths.h"
#include "platform/FlashDevice.h"
#include "support/core/scoped_test_logger.h"
#include "support/platform/fresh_unit_root.h"
#include "support/test_tools.h"

namespace {

constexpr uint32_t kErase = 8192;
constexpr uint32_t kSize = 8 * kErase;
const char kDevice[] = "/dev/mtd4";

}  // namespace

TEST(FlashPartition, EraseWriteReadRoundTrip) {
  vrxtest::CFreshUnitRoot root;
  ASSERT_TRUE(plat::MakeFlashImage(mu::UnitPath(std::string(kDevice)), kSize, kErase));
  CFlashPartition flash;
  ASSERT_TRUE(flash.Open(kDevice));
  EXPECT_EQ(flash.GetInfo().size, kSize);
  EXPECT_EQ(flash.GetInfo().erasesize, kErase);

  // Program blocks 2 and 3 as the installer does: erase, seek, write.
  std::vector<unsigned char> vImage(2 * kErase);
  for (size_t i = 0; i < vImage.size(); ++i) vImage[i] = static_cast<unsigned char>((i * 7) % 256);
  for (uint32_t uBlock = 2; uBlock < 4; ++uBlock) ASSERT_TRUE(flash.EraseBlock(static_cast<int>(uBlock * kErase)));
  ASSERT_TRUE(flash.SetStartAddress(static_cast<int>(2 * kErase)));
  ASSERT_TRUE(flash.Write(vImage.data(), static_cast<int>(vImage.size())));

  std::vector<unsigned char> vBack(vImage.size() + kErase, 0);
  ASSERT_TRUE(flash.SetStartAddress(static_cast<int>(2 * kErase)));
  ASSERT_TRUE(flash.Read(vBack.data(), static_cast<int>(vBack.size())));
  EXPECT_TRUE(std::equal(vImage.begin(), vImage.end(), vBack.begin()));
  // The block after the image is still erased.
  EXPECT_EQ(std::vector<unsigned char>(vBack.begin() + static_cast<long>(vImage.size()), vBack.end()),
            std::vector<unsigned char>(kErase, 0xFF));

  // Erasing block 2 again leaves block 3 as written.
  ASSERT_TRUE(flash.EraseBlock(static_cast<int>(2 * kErase)));
  ASSERT_TRUE(flash.SetStartAddress(static_cast<int>(2 * kErase)));
  ASSERT_TRUE(flash.Read(vBack.data(), static_cast<int>(2 * kErase)));
  EXPECT_EQ(std::vector<unsigned char>(vBack.begin(), vBack.begin() + kErase),
            std::vector<unsigned char>(kErase, 0xFF));
  EXPECT_TRUE(std::equal(vImage.begin() + kErase, vImage.end(), vBack.begin() + kErase));

  // An erase that is not on a block start is refused and changes nothing.
  EXPECT_FALSE(flash.EraseBlock(static_cast<int>(3 * kErase + 1)));
  EXPECT_FALSE(flash.EraseBlock(static_cast<int>(kSize)));
  ASSERT_TRUE(flash.SetStartAddress(static_cast<int>(3 * kErase)));
  ASSERT_TRUE(flash.Read(vBack.data(), static_cast<int>(kErase)));
  EXPECT_TRUE(std::equal(vImage.begin() + kErase, vImage.end(), vBack.begin()));
}

TEST(FlashPartition, AFileFitsUpToThePartitionSize) {
  vrxtest::CFreshUnitRoot root;
  ASSERT_TRUE(plat::MakeFlashImage(mu::UnitPath(std::string(kDevice)), kSize, kErase));
  CFlashPartition flash;
  ASSERT_TRUE(flash.Open(kDevice));
  vrxtest::CScopedTestLogger log;
  EXPECT_TRUE(flash.DoesFileFit(0));
  EXPECT_TRUE(flash.DoesFileFit(static_cast<int>(kSize)));
  EXPECT_EQ(log.CountAtLeast(IBaseLogger::Warning), 0);
  EXPECT_FALSE(flash.DoesFileFit(static_cast<int>(kSize) + 1));
  EXPECT_TRUE(log.HasLine("3 Error in bool CFlashPartition::DoesFileFit(int): filesize(0x00010001) to big for "
                          "/dev/mtd4"))
      << log.Lines().size();
}

TEST(FlashPartition, WhatIsNoPartitionDoesNotOpen) {
  vrxtest::CFreshUnitRoot root;
  vrxtest::CScopedTestLogger log;
  CFlashPartition missing;
  EXPECT_FALSE(missing.Open("/dev/mtd9"));
  EXPECT_EQ(log.CountAtLeast(IBaseLogger::Warning), 0);  // printed, not logged

  // A plain file without its geometry is opened but is no partition.
  vrxtest::MakeParentFolders(mu::UnitPath(std::string("/dev/mtd5")));
  ASSERT_TRUE(vrxtest::WriteFile(mu::UnitPath(std::string("/dev/mtd5")), std::string(100, 'z')));
  CFlashPartition plain;
  EXPECT_FALSE(plain.Open("/dev/mtd5"));
  EXPECT_TRUE(log.HasLine("3 Error in bool CFlashPartition::Open(const char*): /dev/mtd5 doesn't seem to be a "
                          "valid MTD flash Partition!"));
  EXPECT_EQ(plain.GetInfo().size, 0u);
  EXPECT_FALSE(plain.DoesFileFit(1));
  const char c = 'q';
  EXPECT_FALSE(plain.Write(&c, 1));
  EXPECT_EQ(vrxtest::ReadFile(mu::UnitPath(std::string("/dev/mtd5"))), std::string(100, 'z'));
}
