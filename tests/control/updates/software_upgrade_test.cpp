// The software upgrade from signed packages made by GNU tar, gzip and
// openssl, onto a flash image of 128 KiB erase blocks: what the partition
// list may hold (as a table of cases), what a refused package leaves (the
// flash as it was, by sha256sum), regions equal to `tar -xzOf`, the
// counters, the retries, and the 64-bit fit of a region.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "control/updates/SoftwareUpgrade.h"
#include "control/updates/UpgradeSignature.h"
#include "core/UnitPaths.h"
#include "platform/FlashDevice.h"
#include "support/control/updates/upgrade_package.h"
#include "support/core/scoped_test_logger.h"
#include "support/platform/fresh_unit_root.h"
#include "support/test_tools.h"

namespace {

constexpr uint32_t kErase = 128 * 1024;
constexpr uint32_t kFlashSize = 48 * kErase;  // 6 MiB
const char kPlatformV2[] = "2.1.0.5 Device_Application Linux_REVARAZ_v2 2026-12-01\n";

// Records the counters the slots are given.
class CRecordingUpgrade : public CSoftwareUpgrade {
 public:
  using CSoftwareUpgrade::CSoftwareUpgrade;
  std::vector<long long> m_vErased, m_vWritten, m_vVerified;
  int m_iComplete = 0;
  int m_iFailure = 0;
  // Called after each write of a piece; a test may spoil the flash there.
  std::function<void(long long)> m_fnAfterWrite;

 protected:
  void UpdateBytesWritten(long long ll) override {
    m_vWritten.push_back(ll);
    if (m_fnAfterWrite) m_fnAfterWrite(ll);
  }
  void UpdateBytesErased(long long ll) override { m_vErased.push_back(ll); }
  void UpdateBytesVerified(long long ll) override { m_vVerified.push_back(ll); }
  void UpdateComplete() override { ++m_iComplete; }
  void UpdateFailure() override { ++m_iFailure; }
};

class SoftwareUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    m_sFlash = mu::UnitPath(std::string("/dev/mtd5"));
    ASSERT_TRUE(plat::MakeFlashImage(m_sFlash, kFlashSize, kErase));
    // Old contents everywhere, so that an erase shows.
    ASSERT_TRUE(vrxtest::WriteFile(m_sFlash, upgtest::Pattern(kFlashSize, 99)));
    m_sDir = m_Root.Path() + "/work";
    ASSERT_EQ(vrxtest::RunShell("mkdir -p " + m_sDir), 0);
    const std::string sKey = upgtest::MakeKey(m_sDir);
    ASSERT_EQ(sKey.size(), 64u);
    upgtest::WriteKeys("# the unit's keys\n" + sKey + "\n");
  }
  std::string FlashSum() { return vrxtest::ShellOutput("sha256sum < " + m_sFlash); }
  // The flash bytes of a region equal the image in the package (cmp).
  bool RegionEquals(const std::string& sPackage, const std::string& sImage, uint32_t uOffset) {
    const std::string sOut = m_sDir + "/" + sImage + ".out";
    if (vrxtest::RunShell("tar -xzOf " + sPackage + " " + sImage + " > " + sOut) != 0) return false;
    const std::string sSize = vrxtest::ShellOutput("stat -c %s " + sOut);
    return vrxtest::RunShell("cmp -n " + sSize + " -i 0:" + std::to_string(uOffset) + " " + sOut + " " + m_sFlash) ==
           0;
  }
  std::string FlashBytes(uint32_t uOffset, uint32_t uLength) {
    return vrxtest::ReadFile(m_sFlash).substr(uOffset, uLength);
  }

  vrxtest::CFreshUnitRoot m_Root;
  std::string m_sFlash;
  std::string m_sDir;
};

}  // namespace

// The Part's cases of the partition list and target platform, each with the
// flash it must leave: "same" (refused or nothing to do: the sum before),
// or the regions that must equal their images.
TEST_F(SoftwareUpgrade, PartitionListCases) {
  const std::string sKernel = upgtest::Pattern(300000, 1);
  const std::string sRootfs = upgtest::Pattern(2 * kErase, 2);
  struct SCase {
    const char* szName;
    int iHardwareVersion;
    std::string sList;
    bool bResult;
    const char* szLogLine;       // a line that must be logged (empty: none)
    std::vector<std::pair<std::string, uint32_t>> vRegions;  // image, offset that must match
    bool bFlashUnchanged;
  };
  const std::vector<SCase> vCases = {
      {"platform v2 on hardware 2", 2, std::string(kPlatformV2) + "0x00100000 0x00080000 kernel.bin\n", true,
       "2 Found 1 partitions.", {{"kernel.bin", 0x100000}}, false},
      {"platform v2 on hardware 3", 3, std::string(kPlatformV2) + "0x00100000 0x00080000 kernel.bin\n", false,
       "2 Invalid target platform: Linux REVARAZ v2", {}, true},
      {"header of two blanks", 2, "2.1.0.5 x Linux_REVARAZ_v2\n0x00100000 kernel.bin\n", false,
       "2 Invalid internal partitions header.", {}, true},
      {"header without LF", 2, "2.1.0.5 x Linux_REVARAZ_v2 d", false, "2 First partitions text line does not end", {},
       true},
      {"offset and name only", 2, std::string(kPlatformV2) + "0x00100000 kernel.bin\n", true, "",
       {{"kernel.bin", 0x100000}}, false},
      {"two regions", 2, std::string(kPlatformV2) + "0x00100000 kernel.bin\n0x00200000 0x00040000 rootfs.bin\n", true,
       "2 Found 2 partitions.", {{"kernel.bin", 0x100000}, {"rootfs.bin", 0x200000}}, false},
      {"'#' line ends the list", 2,
       std::string(kPlatformV2) + "0x00100000 kernel.bin\n# rootfs below\n0x00200000 rootfs.bin\n", true,
       "2 Invalid text line: # rootfs below", {{"kernel.bin", 0x100000}}, false},
      {"blank line ends the list", 2, std::string(kPlatformV2) + "0x00100000 kernel.bin\n\n0x00200000 rootfs.bin\n",
       true, "2 Found 1 partitions.", {{"kernel.bin", 0x100000}}, false},
      {"last line without LF", 2, std::string(kPlatformV2) + "0x00100000 kernel.bin\n0x00200000 rootfs.bin", true,
       "2 Found 1 partitions.", {{"kernel.bin", 0x100000}}, false},
      {"malformed offset", 2, std::string(kPlatformV2) + "0x0010z000 kernel.bin\n", true,
       "2 Invalid text line (offset): 0x0010z000 kernel.bin", {}, true},
      {"image missing", 2, std::string(kPlatformV2) + "0x00100000 boot.bin\n", false,
       "2 Failed to seek to file boot.bin.", {}, true},
      {"image larger than its region", 2, std::string(kPlatformV2) + "0x00100000 0x00010000 kernel.bin\n", false,
       "2 File \"kernel.bin\" size (0x493E0) is larger than erase size (0x10000)", {}, true},
      {"region past the flash's end", 2, std::string(kPlatformV2) + "0x00580000 0x00100000 rootfs.bin\n", false,
       "2 File \"rootfs.bin\" does not fit from offset=0x580000 size=0x100000", {}, true},
      // 0xFFFFF000 + 0x2000 wraps to 0x1000 in 32 bits.
      {"region whose end wraps in 32 bits", 2, std::string(kPlatformV2) + "0xFFFFF000 0x00002000\n", false,
       "2 File \"\" does not fit from offset=0xFFFFF000 size=0x2000", {}, true},
  };
  int iPackage = 0;
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    ASSERT_TRUE(vrxtest::WriteFile(m_sFlash, upgtest::Pattern(kFlashSize, 99)));
    const std::string sBefore = FlashSum();
    // Signed over the images the list names, as its maker would.
    upgtest::SPackageOptions options;
    options.m_bSignedGiven = true;
    for (const auto& region : c.vRegions) options.m_vSigned.push_back(region.first);
    const std::string sPackage = upgtest::MakePackage(m_sDir, "p" + std::to_string(iPackage++), c.sList,
                                                      {{"kernel.bin", sKernel}, {"rootfs.bin", sRootfs}}, options);
    vrxtest::CScopedTestLogger log;
    CRecordingUpgrade upgrade(c.iHardwareVersion);
    EXPECT_EQ(upgrade.Upgrade(sPackage.c_str()), c.bResult);
    if (*c.szLogLine) {
      EXPECT_TRUE(log.HasLine(c.szLogLine)) << ::testing::PrintToString(log.Lines());
    }
    // A refused package never reports a failure: nothing was begun.
    EXPECT_EQ(upgrade.m_iFailure, 0);
    EXPECT_EQ(upgrade.m_iComplete, c.bResult ? 1 : 0);
    if (c.bFlashUnchanged) {
      EXPECT_EQ(FlashSum(), sBefore);
      EXPECT_TRUE(upgrade.m_vErased.empty() || !c.bResult);
    }
    for (const auto& region : c.vRegions) {
      EXPECT_TRUE(RegionEquals(sPackage, region.first, region.second)) << region.first;
    }
  }
}

// The signature: the upgrade flashes only a package signed by a listed key
// over the list and the images as they are; otherwise it stops before any
// erase with its message.
TEST_F(SoftwareUpgrade, OnlyASignedPackageIsFlashed) {
  const std::string sOtherKey = upgtest::MakeKey(m_sDir, "other");
  ASSERT_EQ(sOtherKey.size(), 64u);
  const std::string sList = std::string(kPlatformV2) + "0x00100000 kernel.bin\n0x00200000 rootfs.bin\n";
  const std::vector<upgtest::SImage> vImages = {{"kernel.bin", upgtest::Pattern(200000, 3)},
                                                {"rootfs.bin", upgtest::Pattern(kErase, 4)}};
  struct SCase {
    const char* szName;
    upgtest::SPackageOptions options;
    std::string sKeys;  // empty: the fixture's key file
  };
  upgtest::SPackageOptions unsigned_;
  unsigned_.m_bSign = false;
  upgtest::SPackageOptions otherKey;
  otherKey.m_sKeyName = "other";
  upgtest::SPackageOptions flipped;
  flipped.m_sTamperImage = "rootfs.bin";
  upgtest::SPackageOptions reordered;
  reordered.m_bSignedGiven = true;
  reordered.m_vSigned = {"rootfs.bin", "kernel.bin"};
  const std::vector<SCase> vCases = {
      {"unsigned", unsigned_, ""},
      {"signed by a key the unit does not list", otherKey, ""},
      {"an image byte flipped after signing", flipped, ""},
      {"images signed in another order", reordered, ""},
      {"no key file lines", upgtest::SPackageOptions(), "not a key\n"},
  };
  int iPackage = 0;
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    const std::string sKeys = vrxtest::ReadFile(mu::UnitPath(std::string(upg::kUpgradeKeysPath)));
    if (!c.sKeys.empty()) upgtest::WriteKeys(c.sKeys);
    const std::string sBefore = FlashSum();
    const std::string sPackage =
        upgtest::MakePackage(m_sDir, "s" + std::to_string(iPackage++), sList, vImages, c.options);
    vrxtest::CScopedTestLogger log;
    CRecordingUpgrade upgrade(2);
    EXPECT_FALSE(upgrade.Upgrade(sPackage.c_str()));
    EXPECT_TRUE(log.HasLine("2 Invalid software upgrade signature.")) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(upgrade.m_iFailure, 0);
    EXPECT_TRUE(upgrade.m_vErased.empty());
    EXPECT_EQ(FlashSum(), sBefore);
    upgtest::WriteKeys(sKeys);
  }
  // The same package signed by the listed key goes in; a second key line
  // listed before it does not stand in the way.
  upgtest::WriteKeys(sOtherKey + "\n" + vrxtest::ReadFile(mu::UnitPath(std::string(upg::kUpgradeKeysPath))));
  const std::string sGood = upgtest::MakePackage(m_sDir, "good", sList, vImages);
  CRecordingUpgrade upgrade(2);
  EXPECT_TRUE(upgrade.Upgrade(sGood.c_str()));
  EXPECT_TRUE(RegionEquals(sGood, "kernel.bin", 0x100000));
  EXPECT_TRUE(RegionEquals(sGood, "rootfs.bin", 0x200000));
}

// An erase-only region is erased and nothing is written; an image equal to
// the flash is only verified; the counters move together region by region
// and end at the total.
TEST_F(SoftwareUpgrade, EraseOnlyAndVerifyOnlyRegions) {
  const std::string sKernel = upgtest::Pattern(150000, 5);
  // The kernel is in the flash already.
  std::string sFlash = vrxtest::ReadFile(m_sFlash);
  sFlash.replace(0x100000, sKernel.size(), sKernel);
  ASSERT_TRUE(vrxtest::WriteFile(m_sFlash, sFlash));
  const std::string sList = std::string(kPlatformV2) + "0x00100000 kernel.bin\n0x00400000 0x00020000\n";
  const std::string sPackage = upgtest::MakePackage(m_sDir, "e", sList, {{"kernel.bin", sKernel}});
  CRecordingUpgrade upgrade(2);
  ASSERT_TRUE(upgrade.Upgrade(sPackage.c_str()));
  EXPECT_EQ(upgrade.GetTotalBytes(), 150000 + 0x20000);
  EXPECT_EQ(FlashBytes(0x400000, 0x20000), std::string(0x20000, '\xFF'));
  // Untouched around it.
  EXPECT_EQ(FlashBytes(0x3F0000, 0x10000), upgtest::Pattern(kFlashSize, 99).substr(0x3F0000, 0x10000));
  EXPECT_EQ(FlashBytes(0x420000, 0x10000), upgtest::Pattern(kFlashSize, 99).substr(0x420000, 0x10000));
  EXPECT_TRUE(RegionEquals(sPackage, "kernel.bin", 0x100000));
  // Nothing was written at all; the only erase step is the erase-only
  // region's block; the kernel's region moved erased and written only at
  // its end, with the verified counter (150000).
  for (long long ll : upgrade.m_vWritten) EXPECT_TRUE(ll == 150000 || ll == 150000 + 0x20000) << ll;
  const std::vector<long long> vErased = {150000, 150000 + 0x20000, 150000 + 0x20000};
  EXPECT_EQ(upgrade.m_vErased, vErased);
  EXPECT_EQ(upgrade.GetBytesErased(), upgrade.GetTotalBytes());
  EXPECT_EQ(upgrade.GetBytesWritten(), upgrade.GetTotalBytes());
  EXPECT_EQ(upgrade.GetBytesVerified(), upgrade.GetTotalBytes());
}

// A region whose verification fails four times is written a fifth time and
// the upgrade succeeds; five failures give up on that region only.
TEST_F(SoftwareUpgrade, VerificationRetries) {
  const std::string sKernel = upgtest::Pattern(kErase + 1000, 6);
  const std::string sRootfs = upgtest::Pattern(5000, 7);
  const std::string sList = std::string(kPlatformV2) + "0x00100000 kernel.bin\n0x00200000 rootfs.bin\n";
  const std::string sPackage =
      upgtest::MakePackage(m_sDir, "r", sList, {{"kernel.bin", sKernel}, {"rootfs.bin", sRootfs}});
  for (int iSpoiled : {4, 5}) {
    SCOPED_TRACE(iSpoiled);
    ASSERT_TRUE(vrxtest::WriteFile(m_sFlash, upgtest::Pattern(kFlashSize, 99)));
    vrxtest::CScopedTestLogger log;
    CRecordingUpgrade upgrade(2);
    int iWrites = 0;
    const std::string sFlash = m_sFlash;
    // The kernel's last piece written: spoil one byte of it behind the
    // upgrade's back, as a flash that does not take the bits would.
    upgrade.m_fnAfterWrite = [&](long long ll) {
      if (ll % (kErase + 1000) != 0 || ll == 0) return;
      if (++iWrites > iSpoiled) return;
      std::fstream f(sFlash, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(0x100000 + 7);
      f.put(static_cast<char>(sKernel[7] ^ 0x40));
    };
    const bool bOk = upgrade.Upgrade(sPackage.c_str());
    EXPECT_EQ(log.Count(IBaseLogger::Error, "Verification failed."), iSpoiled);
    if (iSpoiled == 4) {
      EXPECT_TRUE(bOk);
      EXPECT_EQ(upgrade.m_iComplete, 1);
      EXPECT_TRUE(RegionEquals(sPackage, "kernel.bin", 0x100000));
    } else {
      EXPECT_FALSE(bOk);
      EXPECT_EQ(upgrade.m_iFailure, 1);
      EXPECT_TRUE(log.HasLine("2 Failed to flash partition #0 (\"kernel.bin\") after 5 tries."));
    }
    // The next region is written either way, and the counters end at the
    // verified bytes of what succeeded.
    EXPECT_TRUE(RegionEquals(sPackage, "rootfs.bin", 0x200000));
    EXPECT_EQ(upgrade.GetBytesVerified(), iSpoiled == 4 ? upgrade.GetTotalBytes() : 5000);
  }
}

// The last write unit of an image is padded with the erased value.
TEST_F(SoftwareUpgrade, LastWriteUnitIsPaddedWithFF) {
  ASSERT_TRUE(vrxtest::WriteFile(plat::FlashImageInfoPath(m_sFlash),
                                 "size " + std::to_string(kFlashSize) + "\nerasesize " + std::to_string(kErase) +
                                     "\nwritesize 2048\n"));
  const std::string sImage = upgtest::Pattern(3000, 8);
  const std::string sPackage =
      upgtest::MakePackage(m_sDir, "w", std::string(kPlatformV2) + "0x00100000 0x00020000 boot.bin\n",
                           {{"boot.bin", sImage}});
  CRecordingUpgrade upgrade(2);
  ASSERT_TRUE(upgrade.Upgrade(sPackage.c_str()));
  EXPECT_EQ(FlashBytes(0x100000, 3000), sImage);
  EXPECT_EQ(FlashBytes(0x100000 + 3000, 0x20000 - 3000), std::string(0x20000 - 3000, '\xFF'));
}

// The parser on its own: fields, sizes and names.
TEST(PartitionsText, Entries) {
  vrxtest::CScopedTestLogger log;
  const std::string sText = std::string(kPlatformV2) +
                            "0x00100000 0x00080000 kernel.bin extra\n"
                            "0x00200000 rootfs.bin\n"
                            "0x00400000 0x00020000\n"
                            "0x00500000 0x1000x\n";
  upg::SPartitionsHeader header;
  std::vector<SPartitionEntry> v;
  ASSERT_EQ(upg::ParsePartitionsText(sText.data(), sText.size(), header, v), upg::PTR_OK);
  EXPECT_EQ(header.m_sVersion, "2.1.0.5");
  EXPECT_EQ(header.m_sPlatform, "Linux REVARAZ v2");
  EXPECT_EQ(header.m_sDate, "2026-12-01");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].m_uOffset, 0x100000u);
  EXPECT_EQ(v[0].m_uRegionSize, 0x80000u);
  EXPECT_EQ(v[0].m_sImageName, "kernel.bin");
  EXPECT_EQ(v[1].m_uRegionSize, 0u);
  EXPECT_EQ(v[1].m_sImageName, "rootfs.bin");
  EXPECT_EQ(v[2].m_uRegionSize, 0x20000u);
  EXPECT_EQ(v[2].m_sImageName, "");
  EXPECT_TRUE(log.HasLine("2 Invalid text line (size): 0x00500000 0x1000x"));
}

TEST(PartitionsText, PlatformOfHardware) {
  EXPECT_EQ(upg::PlatformTypeOfHardware(0), 0);
  EXPECT_EQ(upg::PlatformTypeOfHardware(1), 8);
  EXPECT_EQ(upg::PlatformTypeOfHardware(2), 12);
  EXPECT_EQ(upg::PlatformTypeOfHardware(13), 23);
  EXPECT_EQ(upg::PlatformTypeOfHardware(14), -1);
}
