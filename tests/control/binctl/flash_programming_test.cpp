// Flash programming as a control tool drives it: file types of images made
// by the real tools (mkimage, mkfs.cramfs, mkfs.jffs2, gzip) against what
// `file -b` says of them, raw writes into the MTD partitions (cmp) with
// their erase replies, an erase that fails on the third block, a file one
// byte too large, the UART flag of the boot-loader descriptors (checked in
// python), and the software upgrade's replies on the USB road.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "control/binctl/BinaryControlChannel.h"
#include "control/binctl/FlashProgramming.h"
#include "core/UnitPaths.h"
#include "platform/FlashDevice.h"
#include "support/control/updates/upgrade_package.h"
#include "support/core/scoped_test_logger.h"
#include "support/platform/fresh_unit_root.h"
#include "support/test_tools.h"

namespace {

constexpr uint32_t kErase = 128 * 1024;

class CRecordingSender : public IStructuredProtocolSender {
 public:
  bool SendStructuredData(uint32_t ulCommand, uint32_t, uint32_t ulParameter, const void*, IDataTransportHandler*,
                          ITrailingBuffersProvider*) override {
    m_vReplies.emplace_back(ulCommand, ulParameter);
    return true;
  }
  std::vector<uint32_t> Parameters(uint32_t uCommand) const {
    std::vector<uint32_t> v;
    for (const auto& r : m_vReplies)
      if (r.first == uCommand) v.push_back(r.second);
    return v;
  }
  std::vector<std::pair<uint32_t, uint32_t>> m_vReplies;
};

// A flash device whose erase fails at one block start.
class CFailingErase final : public IFlashDevice {
 public:
  CFailingErase(std::unique_ptr<IFlashDevice> p, uint32_t uFailAt) : m_p(std::move(p)), m_uFailAt(uFailAt) {}
  std::string GetPath() const override { return m_p->GetPath(); }
  int GetInfo(mtd_info_user& info) override { return m_p->GetInfo(info); }
  int Seek(int64_t ll) override { return m_p->Seek(ll); }
  int Read(void* p, int n, int& e) override { return m_p->Read(p, n, e); }
  int Write(const void* p, int n, int& e) override { return m_p->Write(p, n, e); }
  int Erase(uint32_t uStart, uint32_t uLength) override { return uStart == m_uFailAt ? EIO : m_p->Erase(uStart, uLength); }

 private:
  std::unique_ptr<IFlashDevice> m_p;
  const uint32_t m_uFailAt;
};

// The bytes a channel writes, read back as records (12-byte headers:
// command, parameter, data length, little-endian).
class CRecordsWriter final : public IFileWriter {
 public:
  int Write(void const* pData, int iLength) override {
    m_s.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return iLength;
  }
  bool Flush() override { return true; }
  CRecordingSender Records() const {
    CRecordingSender records;
    auto word = [this](size_t u) {
      return static_cast<uint32_t>(static_cast<unsigned char>(m_s[u])) |
             static_cast<uint32_t>(static_cast<unsigned char>(m_s[u + 1])) << 8 |
             static_cast<uint32_t>(static_cast<unsigned char>(m_s[u + 2])) << 16 |
             static_cast<uint32_t>(static_cast<unsigned char>(m_s[u + 3])) << 24;
    };
    for (size_t u = 0; u + 12 <= m_s.size(); u += 12 + word(u + 8)) records.m_vReplies.emplace_back(word(u), word(u + 4));
    return records;
  }

 private:
  std::string m_s;
};

std::string Partition(const char* sz) { return mu::UnitPath(std::string(sz)); }

}  // namespace

TEST(FlashProgramming, FileTypesAgreeWithTheFileTool) {
  vrxtest::CFreshUnitRoot root;
  const std::string d = root.Path();
  // Fixed bytes: random ones now and then look like some format.
  ASSERT_TRUE(vrxtest::WriteFile(d + "/random.bin", upgtest::Pattern(5000, 11)));
  ASSERT_EQ(vrxtest::RunShell("cd " + d + " && mkdir -p fs && echo hello > fs/a"
                              " && mkimage -A arm -O linux -T kernel -C none -a 0 -e 0 -n k -d random.bin uimage.bin >/dev/null"
                              " && mkfs.cramfs fs cramfs.bin && mkfs.jffs2 -r fs -o jffs2.bin"
                              " && gzip -c random.bin > pkg.gz && echo 'plain words' > text.txt"),
            0);
  struct SCase {
    const char* szFile;
    const char* szFileSays;  // in `file -b`'s description
    EFlashFileType eType;
  };
  const std::vector<SCase> vCases = {
      {"uimage.bin", "u-boot legacy uImage", FFT_BOOT},   {"cramfs.bin", "Compressed ROM File System", FFT_CRAMFS},
      {"jffs2.bin", "jffs2 filesystem", FFT_JFFS2},       {"pkg.gz", "gzip", FFT_PACKAGE},
      {"random.bin", "data", FFT_RAW},                    {"text.txt", "text", FFT_UNKNOWN},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szFile);
    const std::string sPath = d + "/" + c.szFile;
    EXPECT_NE(vrxtest::ShellOutput("file -b " + sPath).find(c.szFileSays), std::string::npos);
    EXPECT_EQ(CFlashProgramming::FileType(sPath.c_str()), c.eType);
  }
  // JFFS2's description also says "data"; a missing file has no type.
  EXPECT_NE(vrxtest::ShellOutput("file -b " + d + "/jffs2.bin").find("data"), std::string::npos);
  EXPECT_EQ(CFlashProgramming::FileType((d + "/missing").c_str()), FFT_UNKNOWN);
}

TEST(FlashProgramming, RawWritesIntoTheirPartitions) {
  vrxtest::CFreshUnitRoot root;
  for (const char* sz : {"/dev/mtd0", "/dev/mtd2", "/dev/mtd3", "/dev/mtd4"})
    ASSERT_TRUE(plat::MakeFlashImage(Partition(sz), 4 * kErase, kErase));
  const std::string d = root.Path();
  ASSERT_TRUE(vrxtest::WriteFile(d + "/raw.bin", upgtest::Pattern(300000, 12)));
  ASSERT_EQ(vrxtest::RunShell("cd " + d + " && mkdir -p fs && head -c 3000 /dev/urandom > fs/a"
                              " && mkfs.jffs2 -r fs -o jffs2.bin"
                              " && mkimage -A arm -O linux -T kernel -C none -a 0 -e 0 -n k -d raw.bin boot.bin >/dev/null"),
            0);
  struct SCase {
    const char* szFile;
    const char* szPartition;
  };
  for (const SCase& c : {SCase{"raw.bin", "/dev/mtd0"}, SCase{"jffs2.bin", "/dev/mtd4"}, SCase{"boot.bin", "/dev/mtd2"}}) {
    SCOPED_TRACE(c.szFile);
    CRecordingSender sender;
    CFlashProgramming programming(&sender, 2, nullptr);
    const std::string sFile = d + "/" + c.szFile;
    const unsigned long ulSize = static_cast<unsigned long>(std::stoul(vrxtest::ShellOutput("stat -c %s " + sFile)));
    ASSERT_TRUE(programming.WriteToFlash(sFile.c_str(), 1000));
    EXPECT_EQ(vrxtest::RunShell("cmp -n " + std::to_string(ulSize) + " " + sFile + " " + Partition(c.szPartition)), 0);
    // The rest of the partition is erased.
    EXPECT_EQ(vrxtest::ShellOutput("tail -c +" + std::to_string(ulSize + 1) + " " + Partition(c.szPartition) +
                                   " | tr -d '\\377' | wc -c"),
              "0");
    EXPECT_EQ(sender.Parameters(FR_ERASED), (std::vector<uint32_t>{250, 500, 750, 1000}));
    const std::vector<uint32_t> vWritten = sender.Parameters(FR_WRITTEN);
    ASSERT_FALSE(vWritten.empty());
    EXPECT_EQ(vWritten.back(), ulSize);
    EXPECT_EQ(vWritten.front(), std::min<unsigned long>(10240, ulSize));
    EXPECT_EQ(sender.m_vReplies.back(), std::make_pair(static_cast<uint32_t>(FR_DONE), 0u));
  }
}

TEST(FlashProgramming, RawWriteFailures) {
  vrxtest::CFreshUnitRoot root;
  const std::string sPartition = Partition("/dev/mtd0");
  ASSERT_TRUE(plat::MakeFlashImage(sPartition, 4 * kErase, kErase));
  ASSERT_TRUE(vrxtest::WriteFile(sPartition, upgtest::Pattern(4 * kErase, 1)));
  const std::string sBefore = vrxtest::ShellOutput("sha256sum < " + sPartition);
  const std::string sFile = root.Path() + "/image.bin";
  {
    // One byte more than the partition: refused before any erase.
    ASSERT_TRUE(vrxtest::WriteFile(sFile, upgtest::Pattern(4 * kErase + 1, 2)));
    CRecordingSender sender;
    CFlashProgramming programming(&sender, 2, nullptr);
    vrxtest::CScopedTestLogger log;
    EXPECT_FALSE(programming.WriteFileToMtdPartition(sFile.c_str(), "/dev/mtd0", 1000));
    EXPECT_EQ(log.Count(IBaseLogger::Error, "won't fit into /dev/mtd0!"), 1);
    EXPECT_TRUE(sender.m_vReplies.empty());
    EXPECT_EQ(vrxtest::ShellOutput("sha256sum < " + sPartition), sBefore);
  }
  {
    // The third block's erase fails: three erase replies and nothing more.
    ASSERT_TRUE(vrxtest::WriteFile(sFile, upgtest::Pattern(5000, 3)));
    CRecordingSender sender;
    CFlashProgramming programming(&sender, 2, nullptr);
    programming.SetFlashOpener([](const std::string& sPath, int& iError) -> std::unique_ptr<IFlashDevice> {
      std::unique_ptr<IFlashDevice> p = plat::OpenFlashDevice(sPath, iError);
      if (!p) return p;
      return std::make_unique<CFailingErase>(std::move(p), 2 * kErase);
    });
    vrxtest::CScopedTestLogger log;
    EXPECT_FALSE(programming.WriteFileToMtdPartition(sFile.c_str(), "/dev/mtd0", 1000));
    EXPECT_EQ(sender.Parameters(FR_ERASED), (std::vector<uint32_t>{250, 500, 750}));
    EXPECT_EQ(sender.m_vReplies.size(), 3u);
    EXPECT_EQ(log.Count(IBaseLogger::Error, "while erasing iBlocks 0x00040000-0x00060000 on /dev/mtd0"), 1)
        << ::testing::PrintToString(log.Lines());
  }
}

TEST(FlashProgramming, UARTFlagOfTheDescriptorPages) {
  vrxtest::CFreshUnitRoot root;
  const std::string sPartition = Partition("/dev/mtd0");
  ASSERT_TRUE(plat::MakeFlashImage(sPartition, 4 * kErase, kErase));
  ASSERT_TRUE(vrxtest::WriteFile(plat::FlashImageInfoPath(sPartition),
                                 "size " + std::to_string(4 * kErase) + "\nerasesize " + std::to_string(kErase) +
                                     "\nwritesize 2048\n"));
  // Descriptors at pages 0 and 5 of block 0 and page 3 of block 1 (their
  // low mark bytes differ: the lowest byte does not count), one in block 2
  // (beyond the two blocks looked at); other pages are random.
  const std::string sMake = R"(
import random, struct, sys
random.seed(5)
img = bytearray(random.getrandbits(8) for _ in range(4 * 131072))
for block, page, low in ((0, 0, 0x00), (0, 5, 0x42), (1, 3, 0x17), (2, 1, 0x00)):
    at = block * 131072 + page * 2048
    struct.pack_into('<I', img, at, 0xA1ACED00 | low)
    struct.pack_into('<I', img, at + 64, 0x12345670)
open(sys.argv[1], 'wb').write(img)
)";
  const std::string sScript = "import sys\nsys.argv[1] = " + std::string("'") + sPartition + "'\n" + sMake;
  (void)vrxtest::RunPython(sScript);
  const std::string sBefore = vrxtest::ReadFile(sPartition);
  CRecordingSender sender;
  CFlashProgramming programming(&sender, 2, nullptr);
  EXPECT_EQ(programming.ReadAndWriteUARTFlag(), 0);
  const std::string sCheck = R"(
import struct, sys
before = open(sys.argv[1], 'rb').read()
after = open(sys.argv[2], 'rb').read()
changed = [i for i in range(len(before)) if before[i] != after[i]]
print(' '.join('%x:%x' % (i, after[i]) for i in changed))
)";
  ASSERT_TRUE(vrxtest::WriteFile(root.Path() + "/before.bin", sBefore));
  const std::string sOut = vrxtest::RunPython("import sys\nsys.argv[1:] = ['" + root.Path() + "/before.bin', '" +
                                              sPartition + "']\n" + sCheck);
  // Bit 0 of word 16 of each descriptor page in the first two blocks.
  EXPECT_EQ(sOut, "40:71 2840:71 21840:71\n");
  // A partition that does not open answers its error number.
  ASSERT_EQ(unlink(sPartition.c_str()), 0);
  EXPECT_EQ(programming.ReadAndWriteUARTFlag(), ENOENT);
}

TEST(FlashProgramming, TheProgrammingFileIsMadeAnew) {
  vrxtest::CFreshUnitRoot root;
  ASSERT_EQ(vrxtest::RunShell("mkdir -p " + root.Path() + "/tmp"), 0);
  const std::string sPath = mu::UnitPath(std::string(CFlashProgramming::kProgramFile));
  const std::string sVictim = root.Path() + "/victim";
  ASSERT_TRUE(vrxtest::WriteFile(sVictim, "keep"));
  ASSERT_EQ(symlink(sVictim.c_str(), sPath.c_str()), 0);
  CRecordingSender sender;
  int iPrepared = 0;
  CFlashProgramming programming(&sender, 2, [&] { ++iPrepared; });
  ASSERT_TRUE(programming.PrepareForProgramming());
  EXPECT_EQ(iPrepared, 1);
  EXPECT_EQ(sender.m_vReplies, (std::vector<std::pair<uint32_t, uint32_t>>{{FR_PROGRAM_FILE_OPEN, 0}}));
  ASSERT_TRUE(programming.WriteProgramData("abc", 3));
  programming.CloseProgramFile();
  EXPECT_EQ(programming.GetProgramBytes(), 3u);
  EXPECT_EQ(vrxtest::ReadFile(sVictim), "keep");
  struct stat st = {};
  ASSERT_EQ(lstat(sPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(vrxtest::ReadFile(sPath), "abc");
}

// The USB road: a signed package's erase, write and verify counters rise to
// the total, then 66; a refused package gets neither 66 nor 64.
TEST(FlashProgramming, UpgradeRepliesOnTheUSBRoad) {
  vrxtest::CFreshUnitRoot root;
  ASSERT_TRUE(plat::MakeFlashImage(Partition("/dev/mtd5"), 16 * kErase, kErase));
  const std::string d = root.Path() + "/work";
  ASSERT_EQ(vrxtest::RunShell("mkdir -p " + d), 0);
  upgtest::WriteKeys(upgtest::MakeKey(d) + "\n");
  const std::string sList = "1.0.0.1 Device_Application Linux_REVARAZ_v2 d\n0x00020000 kernel.bin\n0x00100000 rootfs.bin\n";
  const std::string sPackage = upgtest::MakePackage(
      d, "p", sList, {{"kernel.bin", upgtest::Pattern(300000, 1)}, {"rootfs.bin", upgtest::Pattern(20000, 2)}});
  // On a channel whose records a test writer takes.
  CBinaryControlChannel channel{SBinaryControlServices()};
  CRecordsWriter writer;
  channel.SetWriter(&writer);
  CFlashProgramming programming(&channel, 2, nullptr);
  ASSERT_TRUE(programming.WriteToFlash(sPackage.c_str(), 0));
  channel.SetWriter(nullptr);
  const CRecordingSender sender = writer.Records();
  const uint32_t uTotal = 320000;
  for (uint32_t uReply : {FR_ERASED, FR_WRITTEN, FR_VERIFIED}) {
    SCOPED_TRACE(uReply);
    const std::vector<uint32_t> v = sender.Parameters(uReply);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.back(), uTotal);
    // Erasing counts whole blocks, so within a region it may run past the
    // region's end by less than a block until the region's end sets it.
    if (uReply == FR_ERASED) {
      EXPECT_LT(*std::max_element(v.begin(), v.end()), uTotal + kErase);
    } else {
      EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    }
  }
  EXPECT_EQ(sender.m_vReplies.back(), std::make_pair(static_cast<uint32_t>(FR_DONE), 0u));
  EXPECT_TRUE(sender.Parameters(FR_UPGRADE_FAILED).empty());

  CRecordingSender refused;
  CFlashProgramming other(&refused, 3, nullptr);  // the package is for hardware 2
  EXPECT_FALSE(other.WriteToFlash(sPackage.c_str(), 0));
  EXPECT_TRUE(refused.m_vReplies.empty());
}
