// The volformat program as the storage pages run it, from the build's unit
// root: its arguments and exit statuses, and formats of loop devices (whole
// devices with a partition table, partitions without one) read back by
// partx, fdisk, sfdisk and fsck.fat; refusals write nothing; a reader of the
// pipe sees CRLF lines arrive while the format runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

// The copy the build places where the storage pages start it.
std::string ProgramPath() {
  char acExe[PATH_MAX] = {};
  const ssize_t iLength = readlink("/proc/self/exe", acExe, sizeof(acExe) - 1);
  std::string s(acExe, iLength > 0 ? static_cast<size_t>(iLength) : 0);
  s = s.substr(0, s.rfind('/'));  // <build>/tests
  s = s.substr(0, s.rfind('/'));  // <build>
  return s + "/unitroot/usr/velmarix/bin/volformat.exe";
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// A unit root with a "dev" folder, and the program's output and status.
class VolformatProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(ProgramPath().c_str(), X_OK), 0) << ProgramPath();
    vrxtest::MakeParentFolders(m_Dir.File("root/dev/x"));
  }
  std::string Root() const { return m_Dir.File("root"); }
  std::string Dev(const std::string& sName) const { return Root() + "/dev/" + sName; }
  // Runs the program with the arguments (already quoted) under the root.
  int Run(const std::string& sArgs, std::string* pOut) {
    return vrxtest::RunShell("VRX_ROOT=" + Quote(Root()) + " " + Quote(ProgramPath()) + " " + sArgs + " 2>&1", pOut);
  }
  // A sparse image of ullSectors, optionally filled with a pattern.
  std::string MakeImage(const std::string& sName, uint64_t ullSectors, bool bPattern) {
    const std::string sPath = m_Dir.File(sName);
    const int iFd = open(sPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(iFd, 0);
    EXPECT_EQ(ftruncate(iFd, static_cast<off_t>(ullSectors * 512)), 0);
    if (bPattern) {
      const std::string sFill(ullSectors * 512, '\x6B');
      EXPECT_EQ(pwrite(iFd, sFill.data(), sFill.size(), 0), static_cast<ssize_t>(sFill.size()));
    }
    close(iFd);
    return sPath;
  }
  vrxtest::TempDir m_Dir;
};

// A loop device on an image, detached at the end; empty when none could be
// attached (the test then skips).
class CLoopDevice {
 public:
  CLoopDevice(const std::string& sImage, const std::string& sOptions) {
    std::string sOut;
    if (vrxtest::RunShell("losetup -f --show " + sOptions + " " + Quote(sImage) + " 2>/dev/null", &sOut) == 0) {
      while (!sOut.empty() && (sOut.back() == '\n' || sOut.back() == '\r')) sOut.pop_back();
      m_sPath = sOut;
    }
  }
  ~CLoopDevice() {
    if (!m_sPath.empty()) vrxtest::RunShell("losetup -d " + Quote(m_sPath));
  }
  CLoopDevice(const CLoopDevice&) = delete;
  CLoopDevice& operator=(const CLoopDevice&) = delete;
  const std::string& Path() const { return m_sPath; }

 private:
  std::string m_sPath;
};

#define REQUIRE_LOOP(loop)                                                   \
  if ((loop).Path().empty()) GTEST_SKIP() << "no loop device can be attached here"

std::string LastLine(const std::string& s) {
  const std::vector<std::string> v = vrxtest::SplitLines(s);
  return v.empty() ? std::string() : v.back();
}

TEST_F(VolformatProgram, ArgumentsAndTheirStatuses) {
  std::string sOut;
  EXPECT_EQ(vrxtest::RunShell(Quote(ProgramPath()), &sOut), 0);
  EXPECT_EQ(sOut, ProgramPath() + " <device> [--physical|--partition]\r\n");

  EXPECT_EQ(Run("/tmp/x", &sOut), 1);
  EXPECT_EQ(sOut, "Invalid device name: /tmp/x\r\n");
  // Outside the unit root even "/dev/..." is not a device of the unit.
  EXPECT_EQ(Run("/dev/sda --physical", &sOut), 1);
  EXPECT_EQ(sOut, "Invalid device name: /dev/sda\r\n");

  EXPECT_EQ(Run(Quote(Dev("sda")) + " -x", &sOut), 1);
  EXPECT_EQ(sOut, "Invalid argument: -x\r\n");

  EXPECT_EQ(Run(Quote(Dev("missing")) + " --partition", &sOut), 1);
  EXPECT_EQ(LastLine(sOut), "Failed to open device: " + Dev("missing") + "\r");

  // A plain file has no block-device size: status 2, and it is not written.
  ASSERT_TRUE(vrxtest::WriteFile(Dev("file"), std::string(8192, 'z')));
  EXPECT_EQ(Run(Quote(Dev("file")) + " --physical --partition", &sOut), 2);
  EXPECT_NE(sOut.find("Illegal option 3: --partition\r\n"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("Block device type: physical\r\n"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("Failed to read volume size (64): 25 "), std::string::npos) << sOut;
  EXPECT_NE(LastLine(sOut).find("Failed to read volume size (sectors): 25 "), std::string::npos) << sOut;
  // Without an option the kernel is asked, and a plain file is neither kind.
  EXPECT_EQ(Run(Quote(Dev("file")), &sOut), 2);
  EXPECT_NE(sOut.find("Failed to detect block device type. BLKRRPART returns 25 "), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("Block device type: unknown\r\n"), std::string::npos) << sOut;
  EXPECT_EQ(vrxtest::ReadFile(Dev("file")), std::string(8192, 'z'));
}

TEST_F(VolformatProgram, WholeDeviceGetsOnePartitionFromSector102) {
  struct SCase {
    uint64_t m_ullSectors;
    const char* m_szArgs;
    const char* m_szType;  // fdisk's id
  };
  const SCase kCases[] = {{102 + 8401, " --physical", "e"},
                          {102 + 65536, " --physical --partition", "e"},
                          {102 + 1048577, "", "c"}};
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.m_ullSectors);
    const std::string sImage = MakeImage("whole" + std::to_string(c.m_ullSectors) + ".img", c.m_ullSectors, false);
    CLoopDevice loop(sImage, "-P");
    REQUIRE_LOOP(loop);
    unlink(Dev("mmcblk0").c_str());
    ASSERT_EQ(symlink(loop.Path().c_str(), Dev("mmcblk0").c_str()), 0);
    std::string sOut;
    ASSERT_EQ(Run(Quote(Dev("mmcblk0")) + c.m_szArgs, &sOut), 0) << sOut;
    EXPECT_EQ(LastLine(sOut), "Done.\r");
    EXPECT_NE(sOut.find("Block device type: physical\r\n"), std::string::npos) << sOut;
    if (std::string(c.m_szArgs).find("--partition") != std::string::npos) {
      EXPECT_NE(sOut.find("Illegal option 3: --partition\r\n"), std::string::npos);
    }
    EXPECT_NE(sOut.find("Writing MBR with table: OK.\r\n"), std::string::npos) << sOut;

    const std::string sEnd = std::to_string(c.m_ullSectors - 1);
    const std::string sCount = std::to_string(c.m_ullSectors - 102);
    EXPECT_EQ(vrxtest::ShellOutput("partx --show -g -o START,END,SECTORS " + Quote(loop.Path()) +
                                   " | awk '{$1=$1; print}'"),
              "102 " + sEnd + " " + sCount);
    EXPECT_EQ(vrxtest::RunShell("sfdisk --verify " + Quote(loop.Path()) + " >/dev/null 2>&1"), 0);
    const std::string sFdisk = vrxtest::ShellOutput("fdisk -x " + Quote(loop.Path()) +
                                                    " | awk '/p1 /{print $2, $3, $4, $5, $(NF-1)}'");
    EXPECT_EQ(sFdisk, "102 " + sEnd + " " + sCount + " " + c.m_szType + " 0/1/40") << sFdisk;

    CLoopDevice volume(sImage, "-o 52224");
    REQUIRE_LOOP(volume);
    std::string sFsck;
    EXPECT_EQ(vrxtest::RunShell("fsck.fat -n " + Quote(volume.Path()) + " 2>&1", &sFsck), 0) << sFsck;
  }
}

TEST_F(VolformatProgram, PartitionIsFormattedInPlaceWithoutATable) {
  const std::string sImage = MakeImage("part.img", 70000, true);
  CLoopDevice loop(sImage, "");
  REQUIRE_LOOP(loop);
  ASSERT_EQ(symlink(loop.Path().c_str(), Dev("sda1").c_str()), 0);
  std::string sOut;
  ASSERT_EQ(Run(Quote(Dev("sda1")), &sOut), 0) << sOut;
  EXPECT_NE(sOut.find("Block device type: partition\r\n"), std::string::npos) << sOut;
  EXPECT_EQ(sOut.find("MBR"), std::string::npos) << sOut;
  EXPECT_EQ(sOut.find("Rescanned"), std::string::npos) << sOut;
  EXPECT_EQ(LastLine(sOut), "Done.\r");
  // Where a table would be, the boot sector keeps what it held.
  const std::string sTable = vrxtest::ShellOutput("dd if=" + Quote(sImage) +
                                                  " bs=1 skip=446 count=64 status=none | od -v -An -tx1 | tr -s ' \\n' '\\n' | sort -u");
  EXPECT_EQ(sTable, "\n6b");
  std::string sFsck;
  EXPECT_EQ(vrxtest::RunShell("fsck.fat -n " + Quote(loop.Path()) + " 2>&1", &sFsck), 0) << sFsck;
}

TEST_F(VolformatProgram, RefusalsWriteNothing) {
  struct SCase {
    uint64_t m_ullSectors;
    const char* m_szLoop;
    const char* m_szArgs;
    bool m_bPattern;
  };
  const SCase kCases[] = {{8400, "", " --partition", true},
                          {8502, "-P", " --physical", true},
                          {6442450944ull + 102, "-P", " --physical", false}};  // 3 TiB
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.m_ullSectors);
    const std::string sImage = MakeImage("refused" + std::to_string(c.m_ullSectors) + ".img", c.m_ullSectors, c.m_bPattern);
    if (c.m_bPattern) {
      ASSERT_EQ(vrxtest::RunShell("cp " + Quote(sImage) + " " + Quote(sImage + ".copy")), 0);
    }
    CLoopDevice loop(sImage, c.m_szLoop);
    REQUIRE_LOOP(loop);
    unlink(Dev("mmcblk1").c_str());
    ASSERT_EQ(symlink(loop.Path().c_str(), Dev("mmcblk1").c_str()), 0);
    std::string sOut;
    EXPECT_EQ(Run(Quote(Dev("mmcblk1")) + c.m_szArgs, &sOut), 3) << sOut;
    EXPECT_EQ(LastLine(sOut), "Format failed.\r");
    EXPECT_EQ(sOut.find("Writing"), std::string::npos) << sOut;
    if (c.m_bPattern) {
      EXPECT_EQ(vrxtest::RunShell("cmp " + Quote(sImage) + " " + Quote(sImage + ".copy")), 0);
    } else {
      // Still one hole from start to end: no byte was written.
      EXPECT_EQ(vrxtest::ShellOutput("du -B1 " + Quote(sImage) + " | cut -f1"), "0");
    }
  }
}

TEST_F(VolformatProgram, ReadOnlyDeviceIsNotOpened) {
  const std::string sImage = MakeImage("ro.img", 20000, false);
  CLoopDevice loop(sImage, "-r");
  REQUIRE_LOOP(loop);
  ASSERT_EQ(symlink(loop.Path().c_str(), Dev("sdb").c_str()), 0);
  std::string sOut;
  EXPECT_EQ(Run(Quote(Dev("sdb")) + " --partition", &sOut), 1);
  EXPECT_EQ(LastLine(sOut), "Failed to open device: " + Dev("sdb") + "\r");
}

// A reader of the pipe, as the storage page is: every line ends in CRLF,
// about one progress line per percent, and they arrive while the format
// still runs, not in one burst at its end.
TEST_F(VolformatProgram, ProgressReachesAPipeReaderDuringTheFormat) {
  const std::string sImage = MakeImage("pipe.img", 262144 + 102, false);
  CLoopDevice loop(sImage, "-P");
  REQUIRE_LOOP(loop);
  ASSERT_EQ(symlink(loop.Path().c_str(), Dev("mmcblk0").c_str()), 0);
  const std::string sResult = vrxtest::RunPython(R"(
import os, subprocess, sys, time
prog, dev, root = open(sys.argv[1]).read().split('\n')[:3]
p = subprocess.Popen([prog, dev, '--physical'], stdout=subprocess.PIPE, env=dict(os.environ, VRX_ROOT=root))
stamped = []
running_at_first = None
for line in p.stdout:
    stamped.append((time.monotonic(), line))
    if running_at_first is None and line.startswith(b'Writing FAT 0 Sector') and b'%' in line:
        running_at_first = p.poll() is None
p.wait()
progress = [t for t, l in stamped if l.startswith(b'Writing FAT ') and b'%' in l]
done = [t for t, l in stamped if l == b'Done.\r\n']
print(p.returncode, all(l.endswith(b'\r\n') for t, l in stamped), len(progress),
      len(done) == 1 and progress[0] < progress[-1] < done[0], running_at_first)
)", ProgramPath() + "\n" + Dev("mmcblk0") + "\n" + Root() + "\n");
  // FAT16 of 256 sectors: 510 writes, a line every 6.
  int iStatus = -1, iLines = 0;
  char acCrLf[8] = {}, acOrder[8] = {}, acSpread[8] = {};
  ASSERT_EQ(sscanf(sResult.c_str(), "%d %7s %d %7s %7s", &iStatus, acCrLf, &iLines, acOrder, acSpread), 5)
      << sResult;
  EXPECT_EQ(iStatus, 0);
  EXPECT_STREQ(acCrLf, "True");
  EXPECT_GE(iLines, 80);
  EXPECT_LE(iLines, 101);
  EXPECT_STREQ(acOrder, "True");
  EXPECT_STREQ(acSpread, "True") << "the first progress line came only after the program ended";
}

}  // namespace
