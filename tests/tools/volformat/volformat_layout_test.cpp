// The FAT layout writer on a sparse in-memory volume: the layout chosen per
// size, the boot sector and root entry bytes, the reserved FAT entries, the
// refusals, a write failure in the middle of the FATs and the master boot
// record.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/Numbers.h"
#include "support/tools/memory_volume.h"
#include "tools/volformat/Volformat.h"

namespace {

using vrxtest::CLineCollector;
using vrxtest::CMemoryVolume;

// One volume size and the layout expected for it. The size is counted in 512-byte sectors, but the
// reserved, root and FAT fields count sectors of m_uiBytesPerSector, which is larger on the
// biggest volumes.
struct SLayoutCase {
  uint64_t m_ullSectors;  // 512-byte sectors of the volume
  CVolformat::EFormatType m_eType;
  uint32_t m_uiBytesPerSector;
  uint32_t m_uiSectorsPerCluster;
  uint32_t m_uiReserved;
  // FAT16 has a fixed root of 512 entries of 32 bytes, which is 32 sectors of 512. It is 0 for
  // FAT32, whose root is an ordinary cluster.
  uint32_t m_uiRootSectors;
  uint32_t m_uiFATSize;  // 0: not checked
};

// Neighbouring sizes such as 32680 and 32681, or 1048576 and 1048577, pin both sides of a step in
// cluster size or FAT type. The last four rows pin the sector size, which grows until the total
// fits 32 bits: 8589934592 * 512 / 1024 is exactly 2^32 and still too large, so 2048 is expected.
const SLayoutCase kLayouts[] = {
    {8401, CVolformat::FAT16, 512, 2, 2, 32, 17},
    {32680, CVolformat::FAT16, 512, 2, 2, 32, 64},
    {32681, CVolformat::FAT16, 512, 4, 4, 32, 32},
    {60000, CVolformat::FAT16, 512, 4, 4, 32, 0},
    {70000, CVolformat::FAT16, 512, 4, 4, 32, 0},
    {1048576, CVolformat::FAT16, 512, 16, 16, 32, 256},
    {1048577, CVolformat::FAT32, 512, 8, 32, 0, 1023},
    {15523840, CVolformat::FAT32, 512, 8, 32, 0, 0},  // about 7.4 GiB
    {16777216, CVolformat::FAT32, 512, 8, 32, 0, 16368},
    {16777217, CVolformat::FAT32, 512, 16, 32, 0, 0},
    {67108864, CVolformat::FAT32, 512, 32, 32, 0, 0},
    {67108865, CVolformat::FAT32, 512, 64, 64, 0, 0},
    {6442450944ull, CVolformat::FAT32, 1024, 64, 64, 0, 196596},  // 3 TiB
    {12884901888ull, CVolformat::FAT32, 2048, 64, 64, 0, 0},
    {8589934592ull, CVolformat::FAT32, 2048, 64, 64, 0, 0},
    {17179869184ull, CVolformat::FAT32, 4096, 64, 64, 0, 0},
};

class VolformatLayout : public ::testing::TestWithParam<SLayoutCase> {};

TEST_P(VolformatLayout, ChoosesTheTableLayoutAndWritesItsBootSector) {
  const SLayoutCase& c = GetParam();
  CMemoryVolume volume(c.m_ullSectors * 512);
  CLineCollector lines;
  CVolformat vf;
  vf.SetDevice(&volume);
  vf.SetLogger(&lines);
  vf.SetPartitionSizes(512, 512, c.m_ullSectors);
  ASSERT_TRUE(vf.CreateBPB());
  EXPECT_EQ(vf.GetFormatType(), c.m_eType);
  EXPECT_EQ(vf.GetBytesPerSector(), c.m_uiBytesPerSector);
  EXPECT_EQ(vf.GetSectorsPerCluster(), c.m_uiSectorsPerCluster);
  EXPECT_EQ(vf.GetReservedSectors(), c.m_uiReserved);
  EXPECT_EQ(vf.GetRootDirSectors(), c.m_uiRootSectors);
  if (c.m_uiFATSize) {
    EXPECT_EQ(vf.GetFATSize(), c.m_uiFATSize);
  }
  EXPECT_FALSE(volume.TouchedOutside());

  // The boot sector as a reader of the volume sees it.
  const std::vector<uint8_t> b = volume.Read(0, 512);
  // The boot sector counts in the chosen sector size, so the 3 TiB row expects 6442450944 * 512 /
  // 1024 = 3221225472.
  const uint64_t ullTotal = c.m_ullSectors * 512 / c.m_uiBytesPerSector;
  const bool bFat32 = c.m_eType == CVolformat::FAT32;
  EXPECT_EQ(b[0], 0xEB);
  // The jump counts from byte 2 and lands just past the type string: 2 + 0x58 = 90 = 64 + 26 for
  // FAT32, 2 + 0x3C = 62 = 36 + 26 for FAT16.
  EXPECT_EQ(b[1], bFat32 ? 0x58 : 0x3C);
  EXPECT_EQ(b[2], 0x90);
  EXPECT_EQ(std::string(b.begin() + 3, b.begin() + 11), "MSWIN4.1");
  EXPECT_EQ(mu::TwoBytesToIntLE(&b[11]), c.m_uiBytesPerSector);
  EXPECT_EQ(b[13], c.m_uiSectorsPerCluster);
  EXPECT_EQ(mu::TwoBytesToIntLE(&b[14]), c.m_uiReserved);
  EXPECT_EQ(b[16], 2);
  EXPECT_EQ(mu::TwoBytesToIntLE(&b[17]), bFat32 ? 0u : 512u);
  // The total sits in exactly one of two fields, and the other must be 0: 60000 goes into the
  // 16-bit field at 19, 70000 into the 32-bit one at 32.
  EXPECT_EQ(mu::TwoBytesToIntLE(&b[19]), ullTotal <= 65535 ? ullTotal : 0u);
  EXPECT_EQ(mu::FourBytesToIntLE(&b[32]), ullTotal <= 65535 ? 0u : static_cast<uint32_t>(ullTotal));
  EXPECT_EQ(b[21], 0xF0);
  // Sectors in front of the volume. This has to agree with the start sector that
  // UpdatePartitionTable puts into the partition entry, also 102.
  EXPECT_EQ(mu::FourBytesToIntLE(&b[28]), 102u);
  // The FAT32 fields at 36 to 63 push the drive number, label and type string back by 28 bytes, so
  // the checks below share one base offset.
  const size_t e = bFat32 ? 64 : 36;
  EXPECT_EQ(b[e], 0x80);
  EXPECT_EQ(b[e + 2], 0x29);
  EXPECT_EQ(std::string(b.begin() + e + 7, b.begin() + e + 18), "VRX        ");
  EXPECT_EQ(std::string(b.begin() + e + 18, b.begin() + e + 26), bFat32 ? "FAT32   " : "FAT16   ");
  EXPECT_EQ(b[510], 0x55);
  EXPECT_EQ(b[511], 0xAA);
  if (bFat32) {
    EXPECT_EQ(mu::FourBytesToIntLE(&b[36]), vf.GetFATSize());
    EXPECT_EQ(mu::FourBytesToIntLE(&b[44]), 2u);
    EXPECT_EQ(mu::TwoBytesToIntLE(&b[48]), 1u);
    EXPECT_EQ(mu::TwoBytesToIntLE(&b[50]), 6u);
    // The backup is at sector 6 in the chosen sector size, so with 1024-byte sectors it is read
    // from byte 6144.
    EXPECT_EQ(volume.Read(6ull * c.m_uiBytesPerSector, 512), b) << "backup boot sector";
  } else {
    EXPECT_EQ(mu::TwoBytesToIntLE(&b[22]), vf.GetFATSize());
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, VolformatLayout, ::testing::ValuesIn(kLayouts));

// A whole format of a small and a FAT32 volume: reserved FAT entries, the
// label entry, FSInfo, and nothing written in the data region past the root.
TEST(VolformatFormat, WritesFatsAndRootAndLeavesTheDataRegion) {
  for (uint64_t ullSectors : {32681ull, 1048577ull}) {
    SCOPED_TRACE(ullSectors);
    // The volume starts out full of 0x5A, so a zero read back later proves that the format wrote
    // there, and a surviving 0x5A that it did not.
    CMemoryVolume volume(ullSectors * 512, 0x5A);
    CLineCollector lines;
    CVolformat vf;
    vf.SetDevice(&volume);
    vf.SetLogger(&lines);
    vf.SetPartitionSizes(512, 512, ullSectors);
    ASSERT_TRUE(vf.Format());
    const bool bFat32 = vf.GetFormatType() == CVolformat::FAT32;
    // Multiplying by 512 is right only because both sizes get 512-byte sectors. For 32681 sectors
    // FAT 0 starts at sector 4 and FAT 1 at 4 + 32 = 36.
    const uint64_t ullFat0 = vf.GetReservedSectors() * 512ull;
    const uint64_t ullFat1 = ullFat0 + vf.GetFATSize() * 512ull;
    for (uint64_t ullFat : {ullFat0, ullFat1}) {
      const std::vector<uint8_t> f = volume.Read(ullFat, 512);
      if (bFat32) {
        // The low byte of entry 0 repeats the media byte 0xF0 of the boot sector. Entry 2 is the
        // root directory's chain, ended at once because the root takes a single cluster.
        EXPECT_EQ(mu::FourBytesToIntLE(&f[0]), 0xFFFFFFF0u);
        EXPECT_EQ(mu::FourBytesToIntLE(&f[4]), 0x0FFFFFFFu);
        EXPECT_EQ(mu::FourBytesToIntLE(&f[8]), 0x0FFFFFFFu);
      } else {
        EXPECT_EQ(mu::TwoBytesToIntLE(&f[0]), 0xFFF0u);
        EXPECT_EQ(mu::TwoBytesToIntLE(&f[2]), 0xFFFFu);
      }
      // The rest of each FAT is zero, up to its last sector.
      EXPECT_EQ(volume.Peek(ullFat + vf.GetFATSize() * 512ull - 1), 0);
    }
    // On FAT32 the root is the first data cluster, here sector 32 + 2 * 1023 = 2078. On FAT16 it
    // lies between the FATs and the data, so its 32 sectors are subtracted: 100 - 32 = 68.
    const uint64_t ullRoot = bFat32 ? vf.GetFirstDataSector() * 512ull
                                    : (vf.GetFirstDataSector() - vf.GetRootDirSectors()) * 512ull;
    const std::vector<uint8_t> r = volume.Read(ullRoot, 32);
    EXPECT_EQ(std::string(r.begin(), r.begin() + 11), "VRX        ");
    EXPECT_EQ(r[11], 0x08);
    EXPECT_EQ(mu::TwoBytesToIntLE(&r[20]), 0u);
    EXPECT_EQ(mu::TwoBytesToIntLE(&r[26]), 0u);
    EXPECT_EQ(mu::FourBytesToIntLE(&r[28]), 0u);
    // The top seven bits of a FAT date are the years since 1980, so 40 stands for 2020. The check
    // needs a machine whose clock is set.
    EXPECT_GE(mu::TwoBytesToIntLE(&r[24]) >> 9, 40u) << "write date from this year";
    // Root directory cleared to its end; the next sector keeps its pattern.
    const uint32_t uiRootLen = bFat32 ? vf.GetSectorsPerCluster() : vf.GetRootDirSectors();
    EXPECT_EQ(volume.Peek(ullRoot + uiRootLen * 512ull - 1), 0);
    EXPECT_EQ(volume.Peek(ullRoot + uiRootLen * 512ull), 0x5A);
    for (uint64_t ull : volume.Writes()) EXPECT_LT(ull, ullRoot + uiRootLen * 512ull);
    if (bFat32) {
      // FSInfo is in sector 1, and its copy follows the backup boot sector, at 6 + 1 = 7.
      for (uint64_t ullSector : {1ull, 7ull}) {
        const std::vector<uint8_t> s = volume.Read(ullSector * 512, 512);
        // The signatures are read big-endian so that the constants show the bytes in disk order.
        // The free count 0xFFFFFFFF means "not known", and 2 is where a search for free clusters
        // may begin.
        EXPECT_EQ(mu::FourBytesToIntBE(&s[0]), 0x52526141u);
        EXPECT_EQ(mu::FourBytesToIntBE(&s[484]), 0x72724161u);
        EXPECT_EQ(mu::FourBytesToIntLE(&s[488]), 0xFFFFFFFFu);
        EXPECT_EQ(mu::FourBytesToIntLE(&s[492]), 2u);
        EXPECT_EQ(mu::FourBytesToIntBE(&s[508]), 0x000055AAu);
      }
    }
  }
}

// Progress over the FATs: about one line per percent, the percentages rising.
TEST(VolformatFormat, ReportsFatProgressAboutOncePerPercent) {
  CMemoryVolume volume(1048577ull * 512);
  CLineCollector lines;
  CVolformat vf;
  vf.SetDevice(&volume);
  vf.SetLogger(&lines);
  vf.SetPartitionSizes(512, 512, 1048577);
  ASSERT_TRUE(vf.Format());
  int iProgress = 0;
  int iLast = -1;
  for (const std::string& s : lines.m_vLines) {
    int f = 0, k = 0, p = 0;
    char acResult[16] = {};
    // Only lines with all four fields count, so other log lines are skipped. The width 15 leaves
    // room for the terminator in acResult.
    if (sscanf(s.c_str(), "Writing FAT %d Sector %d (%d%%): %15s", &f, &k, &p, acResult) == 4) {
      ++iProgress;
      // iLast is not reset between the FATs, so the percentage has to run over both together, and
      // no value may appear twice.
      EXPECT_GT(p, iLast);
      EXPECT_STREQ(acResult, "OK.");
      iLast = p;
    }
  }
  EXPECT_GE(iProgress, 95);
  EXPECT_LE(iProgress, 101);
  EXPECT_GE(iLast, 98);
}

TEST(VolformatFormat, RefusesBeforeWritingAnything) {
  // No volume at all, one sector below the smallest accepted size of 8401, and a size whose total
  // is still 2^32 with 4096-byte sectors, one more than 32 bits hold.
  const uint64_t kCases[] = {0, 8400, 1ull << 35};
  for (uint64_t ullSectors : kCases) {
    SCOPED_TRACE(ullSectors);
    // The extra sector keeps the memory volume from being empty in the case of 0 sectors.
    CMemoryVolume volume(ullSectors * 512 + 512);
    CLineCollector lines;
    CVolformat vf;
    vf.SetDevice(&volume);
    vf.SetLogger(&lines);
    vf.SetPartitionSizes(512, 512, ullSectors);
    EXPECT_FALSE(vf.Format());
    EXPECT_TRUE(volume.Writes().empty());
  }
}

// A write that fails while the first FAT is cleared ends the format: the
// second FAT gets no sector past its first, the root directory nothing.
TEST(VolformatFormat, AFailedFatWriteEndsTheFormat) {
  CMemoryVolume volume(1048577ull * 512);
  CLineCollector lines;
  CVolformat vf;
  vf.SetDevice(&volume);
  vf.SetLogger(&lines);
  vf.SetPartitionSizes(512, 512, 1048577);
  // Reserved 32, FAT of 1023: sector 100 of FAT 0.
  volume.FailWriteAt((32 + 100) * 512ull);
  EXPECT_FALSE(vf.Format());
  const uint64_t ullFat1 = (32 + 1023) * 512ull;
  // The first sector of FAT 1 is there although FAT 0 failed at its sector 100, so the reserved
  // entries of both FATs are written before either is cleared.
  EXPECT_TRUE(volume.WroteAt(ullFat1));
  for (uint64_t ull : volume.Writes()) EXPECT_LE(ull, ullFat1) << "written after the failure";
  EXPECT_FALSE(volume.WroteAt((32 + 2 * 1023) * 512ull));
  EXPECT_EQ(lines.m_vLines.back().find("Failed!") != std::string::npos, true) << lines.m_vLines.back();
}

struct SChs {
  unsigned m_uCylinder, m_uHead, m_uSector;
};
// Unpacks the three address bytes of a partition entry. The top two bits of the sector byte are
// bits 8 and 9 of the cylinder: FE FF FF gives 0x300 | 0xFF = 1023, head 254, sector 63.
SChs DecodeChs(const uint8_t* p) {
  return {static_cast<unsigned>(p[2] | ((p[1] & 0xC0) << 2)), p[0], static_cast<unsigned>(p[1] & 0x3F)};
}

TEST(VolformatPartitionTable, NewTableHasOneEntryOverTheVolume) {
  struct SCase {
    uint64_t m_ullVolume;
    uint8_t m_bType;
    SChs m_End;
  };
  // 32680 + 102 - 1 = 32781 = 2 * 16065 + 651 -> 2/10/22; a 16 GiB card ends past cylinder 1023.
  const SCase kCases[] = {{32680, 0x0E, {2, 10, 22}}, {33554432 - 102, 0x0C, {1023, 254, 63}}};
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.m_ullVolume);
    CMemoryVolume device((c.m_ullVolume + 102) * 512, 0xA5);
    CLineCollector lines;
    CVolformat vf;
    vf.SetDevice(&device);
    vf.SetLogger(&lines);
    vf.SetPartitionSizes(512, 512, c.m_ullVolume);
    ASSERT_TRUE(vf.CreateBPB());
    // CreateBPB has just put a boot sector at offset 0 of this same device, so the zeros checked
    // below also show that a new table replaces the whole sector.
    ASSERT_TRUE(vf.UpdatePartitionTable(&device, true));
    const std::vector<uint8_t> m = device.Read(0, 512);
    for (size_t i = 0; i < 446; ++i) ASSERT_EQ(m[i], 0) << i;
    for (size_t i = 462; i < 510; ++i) ASSERT_EQ(m[i], 0) << i;
    EXPECT_EQ(m[510], 0x55);
    EXPECT_EQ(m[511], 0xAA);
    const uint8_t* e = &m[446];
    EXPECT_EQ(e[0], 0);
    EXPECT_EQ(e[4], c.m_bType);
    EXPECT_EQ(mu::FourBytesToIntLE(e + 8), 102u);
    EXPECT_EQ(mu::FourBytesToIntLE(e + 12), c.m_ullVolume);
    // With 63 sectors per head, sector 102 is 1 * 63 + 39, which is head 1 and, as sectors count
    // from 1, sector 40.
    const SChs start = DecodeChs(e + 1);
    EXPECT_EQ(start.m_uCylinder, 0u);
    EXPECT_EQ(start.m_uHead, 1u);
    EXPECT_EQ(start.m_uSector, 40u);
    const SChs end = DecodeChs(e + 5);
    EXPECT_EQ(end.m_uCylinder, c.m_End.m_uCylinder);
    EXPECT_EQ(end.m_uHead, c.m_End.m_uHead);
    EXPECT_EQ(end.m_uSector, c.m_End.m_uSector);
  }
}

TEST(VolformatPartitionTable, OldTableKeepsTheOtherEntries) {
  CMemoryVolume device((70000 + 102) * 512);
  // Entry 1 starts at 102 and is taken over; entry 0 stays.
  std::string sEntry0(16, '\x11');
  std::string sEntry1(16, '\0');
  // Bytes 8 to 11 hold the start sector in little-endian order, so this one byte makes it 102, the
  // value by which the entry is recognised.
  sEntry1[8] = 102;
  CVolformat vf;
  vf.SetDevice(&device);
  vf.SetPartitionSizes(512, 512, 70000);
  ASSERT_TRUE(vf.CreateBPB());
  // This has to come after CreateBPB, which writes its boot sector over the same sector 0.
  device.Put(446, sEntry0 + sEntry1);
  device.Put(0, "BOOTCODE");
  ASSERT_TRUE(vf.UpdatePartitionTable(&device, false));
  const std::vector<uint8_t> m = device.Read(0, 512);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 8), "BOOTCODE");
  EXPECT_EQ(std::string(m.begin() + 446, m.begin() + 462), sEntry0);
  EXPECT_EQ(m[462 + 4], 0x0E);
  EXPECT_EQ(mu::FourBytesToIntLE(&m[462 + 12]), 70000u);
}

TEST(VolformatPartitionTable, RefusesAVolumePastThirtyTwoBits) {
  CMemoryVolume device(8ull << 40);
  CVolformat vf;
  vf.SetDevice(&device);
  // CreateBPB accepts this size by going to 1024-byte sectors, but the partition entry counts
  // 512-byte ones, and 6442450944 is above the 32-bit limit of 4294967295.
  vf.SetPartitionSizes(512, 512, 6442450944ull);
  ASSERT_TRUE(vf.CreateBPB());
  // CreateBPB has already written, so the test compares counts instead of expecting no writes.
  const size_t uiWrites = device.Writes().size();
  EXPECT_FALSE(vf.UpdatePartitionTable(&device, true));
  EXPECT_EQ(device.Writes().size(), uiWrites);
}

TEST(VolformatDirEntry, ClusterHalvesAndTheDirectoryEndMarker) {
  CMemoryVolume volume(1048577ull * 512);
  CVolformat vf;
  vf.SetDevice(&volume);
  vf.SetPartitionSizes(512, 512, 1048577);
  ASSERT_TRUE(vf.CreateBPB());
  ADI_FAT_DIR_ENTRY entry;
  // The name is cut to the 11 bytes of its field. FAT32 cluster numbers have 28 bits, so the top
  // digit of 0x12345678 is dropped and the halves become 0x0234 and 0x5678.
  vf.CreateDirEntry(&entry, "ABCDEFGHIJKLMN", 0x20, 0x12345678, 4096);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(entry.m_abName), 11), "ABCDEFGHIJK");
  EXPECT_EQ(mu::TwoBytesToIntLE(entry.m_abFirstClusterHigh), 0x0234u);
  EXPECT_EQ(mu::TwoBytesToIntLE(entry.m_abFirstClusterLow), 0x5678u);
  EXPECT_EQ(mu::FourBytesToIntLE(entry.m_abFileSize), 4096u);
  // The end-of-chain value is no real cluster, so it is stored as 0 in both halves.
  vf.SetClusterDirEntry(&entry, 0x0FFFFFFF);
  EXPECT_EQ(mu::TwoBytesToIntLE(entry.m_abFirstClusterHigh), 0u);
  EXPECT_EQ(mu::TwoBytesToIntLE(entry.m_abFirstClusterLow), 0u);
}

}  // namespace
