// The flash stand-in: an image with its geometry beside it, erased to 0xFF,
// never written past the partition's end, and refused as a flash
// partition without its geometry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/FlashDevice.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

constexpr uint32_t kErase = 4096;
// Four erase blocks, 16384 bytes, with block n starting at n * 4096.
constexpr uint32_t kSize = 4 * kErase;

std::string FileBytes(const std::string& sPath) { return vrxtest::ReadFile(sPath); }

}  // namespace

TEST(FlashImage, MadeErasedWithItsGeometry) {
  vrxtest::TempDir dir;
  // The folder "dev" doesn't exist beforehand, so making the image has to create it too.
  const std::string sImage = dir.File("dev/mtd3");
  ASSERT_TRUE(plat::MakeFlashImage(sImage, kSize, kErase));
  EXPECT_EQ(FileBytes(sImage), std::string(kSize, '\xFF'));
  EXPECT_EQ(FileBytes(plat::FlashImageInfoPath(sImage)), "size 16384\nerasesize 4096\n");
  int iError = 0;
  std::unique_ptr<IFlashDevice> pDevice = plat::OpenFlashDevice(sImage, iError);
  ASSERT_TRUE(pDevice) << iError;
  mtd_info_user info = {};
  ASSERT_EQ(pDevice->GetInfo(info), 0);
  EXPECT_EQ(info.size, kSize);
  EXPECT_EQ(info.erasesize, kErase);
  // Sizes that are no whole number of erase blocks make no image.
  EXPECT_FALSE(plat::MakeFlashImage(dir.File("bad"), kSize + 1, kErase));
  EXPECT_FALSE(plat::MakeFlashImage(dir.File("bad"), kSize, 0));
}

TEST(FlashImage, WritesStopAtTheEndAndEraseFillsWholeBlocks) {
  vrxtest::TempDir dir;
  const std::string sImage = dir.File("mtd");
  ASSERT_TRUE(plat::MakeFlashImage(sImage, kSize, kErase));
  int iError = 0;
  std::unique_ptr<IFlashDevice> pDevice = plat::OpenFlashDevice(sImage, iError);
  ASSERT_TRUE(pDevice);

  // A write across the end is cut there; one at the end writes nothing.
  const std::string sData(100, 'A');
  // Only 10 of the 100 bytes fit from here. That write leaves the position at the end, so the next
  // one has no room and fails with ENOSPC.
  ASSERT_EQ(pDevice->Seek(kSize - 10), 0);
  EXPECT_EQ(pDevice->Write(sData.data(), 100, iError), 10);
  EXPECT_EQ(pDevice->Write(sData.data(), 1, iError), -1);
  EXPECT_EQ(iError, ENOSPC);
  // Seeking past the end is allowed; it is the write there that fails, and the image must not
  // grow.
  ASSERT_EQ(pDevice->Seek(kSize + 5), 0);
  EXPECT_EQ(pDevice->Write(sData.data(), 1, iError), -1);
  std::string sImageNow = FileBytes(sImage);
  ASSERT_EQ(sImageNow.size(), kSize);
  EXPECT_EQ(sImageNow.substr(kSize - 10), std::string(10, 'A'));

  // Reads stop at the end too.
  char ac[64];
  ASSERT_EQ(pDevice->Seek(kSize - 4), 0);
  // Four bytes are left, so the first read is short and the second gives 0 for the end, where a
  // write gives an error.
  EXPECT_EQ(pDevice->Read(ac, sizeof(ac), iError), 4);
  EXPECT_EQ(pDevice->Read(ac, sizeof(ac), iError), 0);

  // Fill block 1 and the end of block 3, erase block 3 only.
  ASSERT_EQ(pDevice->Seek(kErase), 0);
  const std::string sBlock(kErase, 'B');
  EXPECT_EQ(pDevice->Write(sBlock.data(), static_cast<int>(kErase), iError), static_cast<int>(kErase));
  // Block 3 starts at 12288 and holds the ten 'A' bytes from above, so the check for 0xFF shows
  // that the erase really cleared them. Block 1 must keep its 'B' bytes.
  EXPECT_EQ(pDevice->Erase(3 * kErase, kErase), 0);
  sImageNow = FileBytes(sImage);
  EXPECT_EQ(sImageNow.substr(kErase, kErase), sBlock);
  EXPECT_EQ(sImageNow.substr(3 * kErase), std::string(kErase, '\xFF'));

  // In order: a start off a block boundary, a length short of a block, no length, a range past the
  // end (12288 + 8192 = 20480, beyond 16384) and a start at the end.
  struct {
    uint32_t uStart, uLength;
  } const kRefused[] = {{1, kErase}, {0, kErase - 1}, {0, 0}, {3 * kErase, 2 * kErase}, {kSize, kErase}};
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.uStart);
    // Erase returns the error number itself, while Write returns -1 and puts the number in iError.
    EXPECT_EQ(pDevice->Erase(c.uStart, c.uLength), EINVAL);
  }
  // The whole image is compared with the copy taken before the loop, so a refused erase that
  // changed even one byte would show.
  EXPECT_EQ(FileBytes(sImage), sImageNow);
  EXPECT_EQ(FileBytes(sImage).size(), kSize);
}

TEST(FlashImage, WithoutGeometryItIsNoFlashPartition) {
  vrxtest::TempDir dir;
  const std::string sPlain = dir.File("plain.bin");
  ASSERT_TRUE(vrxtest::WriteFile(sPlain, std::string(kErase, 'x')));
  const std::string sOdd = dir.File("odd.bin");
  ASSERT_TRUE(vrxtest::WriteFile(sOdd, std::string(kErase, 'x')));
  // 5000 is no multiple of 4096, so this geometry is there but can't be used, and must count the
  // same as none.
  ASSERT_TRUE(vrxtest::WriteFile(plat::FlashImageInfoPath(sOdd), "size 5000\nerasesize 4096\n"));
  for (const std::string& sPath : {sPlain, sOdd}) {
    SCOPED_TRACE(sPath);
    int iError = 0;
    std::unique_ptr<IFlashDevice> pDevice = plat::OpenFlashDevice(sPath, iError);
    // Opening still succeeds without a usable geometry; the refusal comes from each flash
    // operation.
    ASSERT_TRUE(pDevice);
    mtd_info_user info = {};
    EXPECT_EQ(pDevice->GetInfo(info), ENOTTY);
    char c = 'y';
    EXPECT_EQ(pDevice->Write(&c, 1, iError), -1);
    EXPECT_EQ(pDevice->Erase(0, kErase), ENOTTY);
  }
  EXPECT_EQ(FileBytes(sPlain), std::string(kErase, 'x'));
  int iError = 0;
  // A path that doesn't exist is the case that gives no device at all, with the reason in iError.
  EXPECT_FALSE(plat::OpenFlashDevice(dir.File("missing"), iError));
  EXPECT_EQ(iError, ENOENT);
}
