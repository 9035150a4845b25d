// The formatter through CDeviceRW on sparse image files, read back by the
// file system's own tools: fsck.fat (geometry and a clean check), blkid,
// mtools, file and a python3 decoder of the boot sector and root entry; the
// data region is left alone, and a write the kernel refuses ends the format.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/tools/memory_volume.h"
#include "tools/volformat/DeviceRW.h"
#include "tools/volformat/Volformat.h"

namespace {

using vrxtest::CLineCollector;

// Formats a sparse image of ullSectors 512-byte sectors; true on success.
bool FormatImage(const std::string& sPath, uint64_t ullSectors, CLineCollector* pLines) {
  const int iFd = open(sPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (iFd < 0) return false;
  bool bOk = ftruncate(iFd, static_cast<off_t>(ullSectors * 512)) == 0;
  CDeviceRW device;
  device.m_iFileDescriptor = iFd;
  device.m_pLogger = pLines;
  CVolformat vf;
  vf.SetDevice(&device);
  vf.SetLogger(pLines);
  vf.SetPartitionSizes(512, 512, ullSectors);
  bOk = bOk && vf.Format();
  close(iFd);
  return bOk;
}

struct SImageCase {
  uint64_t m_ullSectors;
  const char* m_szVersion;
  unsigned m_uBytesPerSector;
  unsigned m_uBytesPerCluster;
  unsigned m_uReserved;
  unsigned m_uFatSectors;
};

const SImageCase kImages[] = {
    {8401, "FAT16", 512, 1024, 2, 17},
    {32680, "FAT16", 512, 1024, 2, 64},
    {32681, "FAT16", 512, 2048, 4, 32},
    {1048576, "FAT16", 512, 8192, 16, 256},
    {1048577, "FAT32", 512, 4096, 32, 1023},
    {16777216, "FAT32", 512, 4096, 32, 16368},
    {16777217, "FAT32", 512, 8192, 32, 8188},
    {67108865, "FAT32", 512, 32768, 64, 8191},
    {6442450944ull, "FAT32", 1024, 65536, 64, 196596},  // a 3 TiB partition
};

// The value after sLabel on fsck.fat's geometry lines ("   512 bytes per
// logical sector" and the like): the number in front of the label.
long long NumberBefore(const std::string& sText, const std::string& sLabel) {
  const size_t uiAt = sText.find(sLabel);
  if (uiAt == std::string::npos) return -1;
  size_t uiStart = sText.rfind('\n', uiAt);
  uiStart = uiStart == std::string::npos ? 0 : uiStart + 1;
  return std::stoll(sText.substr(uiStart, uiAt - uiStart));
}

class VolformatImage : public ::testing::TestWithParam<SImageCase> {};

TEST_P(VolformatImage, PassesTheFatToolsWithTheExpectedGeometry) {
  const SImageCase& c = GetParam();
  vrxtest::TempDir dir;
  const std::string sImage = dir.File("card.img");
  CLineCollector lines;
  ASSERT_TRUE(FormatImage(sImage, c.m_ullSectors, &lines));

  std::string sFsck;
  EXPECT_EQ(vrxtest::RunShell("fsck.fat -n -v '" + sImage + "' 2>&1", &sFsck), 0) << sFsck;
  EXPECT_EQ(NumberBefore(sFsck, " bytes per logical sector"), c.m_uBytesPerSector) << sFsck;
  EXPECT_EQ(NumberBefore(sFsck, " bytes per cluster"), c.m_uBytesPerCluster) << sFsck;
  EXPECT_EQ(NumberBefore(sFsck, " reserved sectors"), c.m_uReserved) << sFsck;
  EXPECT_NE(sFsck.find("(= " + std::to_string(c.m_uFatSectors) + " sectors)"), std::string::npos) << sFsck;
  EXPECT_NE(sFsck.find(std::string("2 FATs, ") + (c.m_szVersion[3] == '3' ? "32" : "16") + " bit entries"),
            std::string::npos)
      << sFsck;

  const std::string sBlkid = vrxtest::ShellOutput("blkid -p -o export '" + sImage + "'");
  EXPECT_NE(sBlkid.find("TYPE=vfat"), std::string::npos) << sBlkid;
  EXPECT_NE(sBlkid.find(std::string("VERSION=") + c.m_szVersion), std::string::npos) << sBlkid;
  EXPECT_NE(sBlkid.find("\nLABEL=VRX\n"), std::string::npos) << sBlkid;

  const std::string sMdir = vrxtest::ShellOutput("MTOOLS_SKIP_CHECK=1 mdir -i '" + sImage + "' ::/ 2>&1");
  EXPECT_NE(sMdir.find("Volume in drive : is VRX"), std::string::npos) << sMdir;

  const std::string sFile = vrxtest::ShellOutput("file -b '" + sImage + "'");
  EXPECT_NE(sFile.find(c.m_szVersion[3] == '3' ? "code offset 0x58+2" : "code offset 0x3c+2"),
            std::string::npos)
      << sFile;

  // The total's two places, and the label in the boot sector and in the
  // first root entry, as an independent reader finds them.
  const std::string sDecoded = vrxtest::RunPython(R"(
import struct, sys
with open(open(sys.argv[1]).read().strip(), 'rb') as f:
    b = f.read(512)
    bps, spc, rsv, nfat, roots, tot16 = struct.unpack_from('<HBHBHH', b, 11)
    fat16, = struct.unpack_from('<H', b, 22)
    tot32, = struct.unpack_from('<I', b, 32)
    if fat16:
        fatsz, ext, rootsec = fat16, 36, rsv + nfat * fat16
    else:
        fatsz, = struct.unpack_from('<I', b, 36)
        ext = 64
        rootsec = rsv + nfat * fatsz  # cluster 2
    f.seek(rootsec * bps)
    e = f.read(32)
print(tot16, tot32, b[ext + 7:ext + 18].decode(), e[0:11].decode(), e[11], struct.unpack_from('<H', e, 20) + struct.unpack_from('<HI', e, 26))
)", sImage);
  const uint64_t ullTotal = c.m_ullSectors * 512 / c.m_uBytesPerSector;
  const std::string sTotals =
      ullTotal <= 65535 ? std::to_string(ullTotal) + " 0" : "0 " + std::to_string(ullTotal);
  EXPECT_EQ(sDecoded, sTotals + " VRX         VRX         8 (0, 0, 0)\n");
}

INSTANTIATE_TEST_SUITE_P(Sizes, VolformatImage, ::testing::ValuesIn(kImages));

// What lies past the root directory is not touched.
TEST(VolformatImageData, LeavesTheDataRegion) {
  for (uint64_t ullSectors : {32681ull, 1048577ull}) {
    SCOPED_TRACE(ullSectors);
    vrxtest::TempDir dir;
    const std::string sImage = dir.File("card.img");
    // Data starts at sector 100 (FAT16: 4 + 2*32 + 32) or 2078 + 8 (FAT32:
    // after the root cluster); a pattern from just there and at the end.
    const uint64_t ullData = ullSectors < 1048576 ? 100 : 2078 + 8;
    const std::string sPattern(4096, '\xC3');
    const int iFd = open(sImage.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(iFd, 0);
    ASSERT_EQ(ftruncate(iFd, static_cast<off_t>(ullSectors * 512)), 0);
    ASSERT_EQ(pwrite(iFd, sPattern.data(), sPattern.size(), static_cast<off_t>(ullData * 512)), 4096);
    ASSERT_EQ(pwrite(iFd, sPattern.data(), 512, static_cast<off_t>((ullSectors - 1) * 512)), 512);
    close(iFd);
    CLineCollector lines;
    ASSERT_TRUE(FormatImage(sImage, ullSectors, &lines));
    const std::string sCheck = vrxtest::ShellOutput(
        "dd if='" + sImage + "' bs=512 skip=" + std::to_string(ullData) + " count=8 status=none | od -v -An -tx1 | tr -s ' \\n' '\\n' | sort -u");
    EXPECT_EQ(sCheck, "\nc3") << "first data sectors";
    const std::string sTail = vrxtest::ShellOutput(
        "tail -c 512 '" + sImage + "' | od -v -An -tx1 | tr -s ' \\n' '\\n' | sort -u");
    EXPECT_EQ(sTail, "\nc3");
    // The sector before the pattern (the end of the root directory) is zero.
    const std::string sBefore = vrxtest::ShellOutput(
        "dd if='" + sImage + "' bs=512 skip=" + std::to_string(ullData - 1) + " count=1 status=none | od -v -An -tx1 | tr -s ' \\n' '\\n' | sort -u");
    EXPECT_EQ(sBefore, "\n00");
  }
}

// A device reader/writer on the image that fails one write, as a device
// error would, while FAT 0 is cleared: the format ends there, FAT 1 keeps
// only its first sector, the root directory is not written.
class CFailingDeviceRW : public CDeviceRW {
 public:
  bool WriteBlock(unsigned long long ullPosition, unsigned int uiSize, void const* pData) override {
    if (ullPosition == m_ullFailAt) return false;
    return CDeviceRW::WriteBlock(ullPosition, uiSize, pData);
  }
  unsigned long long m_ullFailAt = 0;
};

TEST(VolformatImageData, AFailedWriteInTheFirstFatEndsTheFormat) {
  vrxtest::TempDir dir;
  const std::string sImage = dir.File("card.img");
  const uint64_t ullSectors = 1048577;  // reserved 32, FAT 1023, root cluster at 2078
  const int iFd = open(sImage.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(iFd, 0);
  ASSERT_EQ(ftruncate(iFd, static_cast<off_t>(ullSectors * 512)), 0);
  const std::string sPattern(2100 * 512, '\xC3');
  ASSERT_EQ(pwrite(iFd, sPattern.data(), sPattern.size(), 0), static_cast<ssize_t>(sPattern.size()));
  CFailingDeviceRW device;
  device.m_iFileDescriptor = iFd;
  device.m_ullFailAt = (32 + 100) * 512ull;
  CLineCollector lines;
  device.m_pLogger = &lines;
  CVolformat vf;
  vf.SetDevice(&device);
  vf.SetLogger(&lines);
  vf.SetPartitionSizes(512, 512, ullSectors);
  EXPECT_FALSE(vf.Format());
  close(iFd);
  // First byte of each sector of interest, as python3 reads the image.
  const std::string sBytes = vrxtest::RunPython(R"(
import sys
d = open(open(sys.argv[1]).read().strip(), 'rb').read(2100 * 512)
print(' '.join('%02x' % d[s * 512 + 4] for s in (32, 33, 131, 132, 1055, 1056, 2077, 2078)))
)", sImage);
  // FAT 0: entry 1 at byte 4, cleared to sector 131, 132 failed; FAT 1:
  // sector 0 written, sector 1 not; root cluster untouched.
  EXPECT_EQ(sBytes, "ff 00 00 c3 ff c3 c3 c3\n");
}

}  // namespace
