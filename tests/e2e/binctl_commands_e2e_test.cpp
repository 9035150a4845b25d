// The running mediaunit's command table over its pipes, driven by a python3
// control tool written from the record format: the parameters documents
// (valid for xmllint, the stored password masked), the password exchange
// with its delays, the commands refused before a login, a 58 that rewrites
// the local network's files (read back by ifquery, dnsmasq --test and
// dash -n) and the same with parameters holding line breaks; a signed
// upgrade package programmed in 64 KiB pieces into the flash model; the
// writing test on a small tmpfs of the unit's own mount namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/FlashDevice.h"
#include "support/control/updates/upgrade_package.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/child_program.h"

namespace {

using vrxtest::CUnitRun;

// Each test lays out a root in its own temp folder, puts there what the unit must find at its
// start, starts the unit and waits for both FIFOs. Steps then go as text to the python tool, which
// speaks to the pipes, saves replies in that same temp folder and reports by exit code and output
// lines. The tests check those lines, the saved replies and the files the unit wrote below its
// root, mostly with outside programs. Because the folder is shared, a reply saved by one run of
// the tool can be edited and sent back in the next.
const char kIn[] = "/tmp/vrx_app_in.pipe";
const char kOut[] = "/tmp/vrx_app_out.pipe";
const char kParamsFile[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kData[] = "/etc/velmarix/data/VRX/";

// A unit on a fresh root with the pipes open, and the tool's runs on it.
class CPipeUnit {
 public:
  // iRun is the number of this start on the root: 1 on a fresh one, 2 when an earlier unit has
  // already run there. The dir is kept by reference, so it must be declared before this object and
  // outlive it.
  CPipeUnit(const vrxtest::TempDir& dir, const std::string& sRoot, int iRun)
      : m_Dir(dir), m_sRoot(sRoot), m_Run(sRoot, vrxtest::FreeTcpPort(), dir.File("out.txt")) {
    // The FIFOs get a wait of their own after the loop is reached. A failure of any part leaves
    // Ready() false instead of asserting here, so the test can stop and show the unit's output.
    m_bReady = m_Run.Started() && m_Run.WaitForLoop(static_cast<size_t>(iRun)) &&
               vrxtest::WaitUntil([&] { return IsFifo(m_sRoot + kIn) && IsFifo(m_sRoot + kOut); }, 30);
  }
  bool Ready() const { return m_bReady; }
  // Runs the steps; the tool's lines.
  std::string Tool(const std::string& sSteps, int* piRc) {
    // Each run overwrites steps.txt. The tool is given the folder's path, so names such as "save
    // min.xml" or "@lan.xml" in the steps match dir.File() in the tests. The exit code goes to
    // piRc and the output is returned, which lets the caller print it when a step fails.
    const std::string sScript = m_Dir.File("steps.txt");
    EXPECT_TRUE(vrxtest::WriteFile(sScript, sSteps));
    std::string sOut;
    *piRc = vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/binctl_commands_client.py",
                              m_sRoot + kIn, m_sRoot + kOut, m_Dir.Path(), sScript},
                             &sOut);
    return sOut;
  }
  CUnitRun& Run() { return m_Run; }

 private:
  static bool IsFifo(const std::string& s) {
    struct stat st = {};
    // lstat does not follow links, so a symlink that leads to a FIFO does not count as one.
    return lstat(s.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  }
  const vrxtest::TempDir& m_Dir;
  const std::string m_sRoot;
  CUnitRun m_Run;
  bool m_bReady = false;
};

// The seconds the tool measured for its step number n.
double StepSeconds(const std::string& sOut, int n) {
  for (const std::string& s : vrxtest::SplitLines(sOut)) {
    // The space after the number keeps step 1 from matching the line of step 11. The 8 added below
    // is the length of "seconds=". A step without a line gives -1, which fails the 0.45 lower
    // bound in the password test.
    const std::string sHead = "ok " + std::to_string(n) + " ";
    const size_t nAt = s.find("seconds=");
    if (s.compare(0, sHead.size(), sHead) == 0 && nAt != std::string::npos) return atof(s.c_str() + nAt + 8);
  }
  return -1;
}

// No schema is passed, so this proves well-formed XML and nothing about the elements; --noout
// keeps the document itself out of the output.
bool XmlValid(const std::string& sPath) { return vrxtest::RunTool({"/usr/bin/xmllint", "--noout", sPath}) == 0; }

// The full document with its first local network and the hardware id
// replaced.
std::string NetworkDocument(const std::string& sFull, const std::string& sNetwork, const std::string& sHardwareID) {
  std::string s = sFull;
  const std::string sOpen = "<vrx:LocalNetworkParameters>";
  const std::string sClose = "</vrx:LocalNetworkParameters>";
  const size_t nOpen = s.find(sOpen);
  const size_t nClose = s.find(sClose);
  // An empty result means that the document lacks the element or the attribute. The new values go
  // in as they are, so callers must pass text that is already valid XML.
  if (nOpen == std::string::npos || nClose == std::string::npos) return "";
  s.replace(nOpen, nClose + sClose.size() - nOpen, sOpen + sNetwork + sClose);
  const std::string sKey = "vrx:HardwareID=\"";
  const size_t nID = s.find(sKey);
  if (nID == std::string::npos) return "";
  // The length replaced is the distance from the end of the key to the next quote. The key has 16
  // characters, so with the key at 100 and the closing quote at 132, the 16 characters from 116 on
  // are replaced, whatever the length of the new id.
  s.replace(nID + sKey.size(), s.find('"', nID + sKey.size()) - nID - sKey.size(), sHardwareID);
  return s;
}

// The address is always a /24 with the DHCP server on and NAT off, which is why the test looks for
// a dnsmasq start in startnat.sh. The one static configuration is what becomes the alias eth0:0 in
// the interfaces file.
std::string Network(const std::string& sMethod, const std::string& sHost, const std::string& sAliasHost) {
  return "<vrx:AddressConfigMethod>" + sMethod + "</vrx:AddressConfigMethod><vrx:HostAddress>" + sHost +
         "</vrx:HostAddress><vrx:SubnetMask>255.255.255.0</vrx:SubnetMask><vrx:BroadcastAddress/>"
         "<vrx:SubnetAddress/><vrx:GatewayAddress/><vrx:NameserverAddress/><vrx:NameserverAddress2/>"
         "<vrx:EnableDHCPServer>True</vrx:EnableDHCPServer><vrx:EnableNATRouter>False</vrx:EnableNATRouter>"
         "<vrx:ForwardingRules/><vrx:StaticNetworkConfigurations>"
         "<vrx:StaticNetworkConfiguration><vrx:HostAddress>" + sAliasHost +
         "</vrx:HostAddress><vrx:SubnetMask/><vrx:BroadcastAddress/><vrx:SubnetAddress/><vrx:GatewayAddress/>"
         "<vrx:NameserverAddress/><vrx:NameserverAddress2/></vrx:StaticNetworkConfiguration>"
         "</vrx:StaticNetworkConfigurations>";
}

// Starts with the factory parameters, so no login stands before the commands. The first run also
// fetches the full document, which is the base for the two edited ones sent back later.
TEST(MediaUnitControlCommands, WithoutAPasswordTheTableAndTheLocalNetworkFiles) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  CPipeUnit unit(dir, sRoot, 1);
  ASSERT_TRUE(unit.Ready()) << vrxtest::ReadFile(dir.File("out.txt"));
  int iRc = 0;
  std::string sOut = unit.Tool(
      "send 71\nexpect 72 0 save min.xml\n"
      "send 57\nexpect 58 0 save full.xml\n"
      "send 30\nexpect 80 0\n"
      "send 53 =abc\nsilence\n"
      "send 99\nsilence\n"
      "send 78 =notzlib\nexpect 59 0\n"
      "send 67\nexpect 68 0 save log.txt\n",
      &iRc);
  ASSERT_EQ(iRc, 0) << sOut;
  EXPECT_TRUE(XmlValid(dir.File("min.xml")));
  EXPECT_TRUE(XmlValid(dir.File("full.xml")));
  EXPECT_NE(vrxtest::ReadFile(dir.File("log.txt")).find("Application Log\r\n==============="), std::string::npos);

  const std::string sFull = vrxtest::ReadFile(dir.File("full.xml"));
  ASSERT_TRUE(vrxtest::WriteFile(dir.File("lan.xml"),
                                 NetworkDocument(sFull, Network("DHCP", "192.168.7.200", "10.9.0.1"), "0000A3B4C5D6E7F8")));
  // &#10; is a character reference, so the parser delivers a real line break even inside the
  // HardwareID attribute, where a literal one would be normalised to a space. Copied unchanged
  // into the interfaces file, the text after each break would become an option line of its own,
  // such as "up" or "post-up".
  ASSERT_TRUE(vrxtest::WriteFile(
      dir.File("evil.xml"),
      NetworkDocument(sFull, Network("Manual", "10.0.0.5&#10;\tup touch /tmp/owned&#10;pre-up x", "10.0.1.1&#10;down x"),
                      "0000A3&#10;\tpost-up reboot&#10;")));
  sOut = unit.Tool("send 58 @lan.xml\nexpect 59 1\n", &iRc);
  ASSERT_EQ(iRc, 0) << sOut;
  const std::string sData = sRoot + kData;
  std::string sTool;
  EXPECT_EQ(vrxtest::RunTool({"/usr/sbin/ifquery", "-i", sData + "interfaces", "--list", "-a"}, &sTool), 0);
  // The list holds the interfaces marked auto, so it shows that the alias was written as an
  // interface beside lo and eth0.
  EXPECT_EQ(sTool, "lo\neth0\neth0:0\n");
  EXPECT_EQ(vrxtest::RunTool({"/usr/sbin/ifquery", "-i", sData + "interfaces", "eth0"}, &sTool), 0);
  // The address comes from the last 12 digits of the hardware id, A3B4C5D6E7F8, with the lowest
  // bit of the first byte cleared: A3 becomes A2. That bit marks a group address in Ethernet,
  // which an interface may not have as its own.
  EXPECT_NE(sTool.find("hwaddress: A2:B4:C5:D6:E7:F8"), std::string::npos) << sTool;
  EXPECT_EQ(vrxtest::RunTool({"/usr/sbin/dnsmasq", "--test", "-C", sData + "dnsmasq.conf"}, &sTool), 0) << sTool;
  EXPECT_NE(vrxtest::ReadFile(sData + "dnsmasq.conf").find("\ndhcp-range=192.168.7.1,192.168.7.199,12h\n"),
            std::string::npos);
  // With -n dash parses the script without running it, so nothing on the test machine is changed.
  for (const char* szScript : {"startnat.sh", "LoadCMEM.sh"})
    EXPECT_EQ(vrxtest::RunTool({"/usr/bin/dash", "-n", sData + szScript}), 0) << szScript;
  EXPECT_NE(vrxtest::ReadFile(sData + "startnat.sh").find("/etc/init.d/dnsmasq start"), std::string::npos);

  // The same through the deflated form, with line breaks in every field.
  sOut = unit.Tool("send 78 z@evil.xml\nexpect 59 1\n", &iRc);
  ASSERT_EQ(iRc, 0) << sOut;
  for (const char* szInterface : {"eth0", "eth0:0"}) {
    // ifquery prints each option as "key: value", so any option line born from a line break would
    // show up here by its key. The hardware id with line breaks must give no hwaddress at all.
    EXPECT_EQ(vrxtest::RunTool({"/usr/sbin/ifquery", "-i", sData + "interfaces", szInterface}, &sTool), 0);
    for (const char* szKey : {"up:", "pre-up:", "post-up:", "down:", "hwaddress"})
      EXPECT_EQ(sTool.find(szKey), std::string::npos) << szInterface << "\n" << sTool;
  }
  // The number of lines is fixed, so a break that got through from a value would raise it above
  // 23.
  EXPECT_EQ(vrxtest::SplitLines(vrxtest::ReadFile(sData + "dnsmasq.conf")).size(), 23u);
  sOut = unit.Tool("send 84\nexpect 85 1\n", &iRc);
  EXPECT_EQ(iRc, 0) << sOut;
  EXPECT_NE(unit.Run().Terminate(), -1);
}

// Needs two starts on one root: the first writes the parameters file, and the second begins with a
// password in it. The block ends the first unit before the file is edited.
TEST(MediaUnitControlCommands, ThePasswordFromTheParametersFileGuardsTheTable) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  {
    CPipeUnit first(dir, sRoot, 1);
    ASSERT_TRUE(first.Ready()) << vrxtest::ReadFile(dir.File("out.txt"));
    EXPECT_NE(first.Run().Terminate(), -1);
  }
  const std::string sSecret = "Zq7-secret";
  ASSERT_TRUE(vrxtest::ReplaceInFile(sRoot + kParamsFile,
                                     {{"vrx:ConfigPassword=\"\"", "vrx:ConfigPassword=\"" + sSecret + "\""}}));
  ASSERT_TRUE(vrxtest::WriteFile(dir.File("small.xml"), "<vrx:DeviceProgramParameters/>"));
  CPipeUnit unit(dir, sRoot, 2);
  ASSERT_TRUE(unit.Ready()) << vrxtest::ReadFile(dir.File("out.txt"));
  // A 98 asks for the password, and the right 99 brings the reply of the command that was held: 72
  // for 71, 58 for 57, 63 for 62. A login does not last, since the 57 of step 14 is asked again
  // after the login of step 12. The 58 of step 18 follows a login and is taken, while the same
  // document at step 22 follows a new 98 and is refused.
  int iRc = 0;
  // Steps are numbered by line; the delays are read back by number.
  const std::string sOut = unit.Tool(
      "send 67\nexpect 106 67\n"                              // 0 1
      "send 100\nexpect 106 100\n"                            // 2 3
      "send 104\nexpect 106 104\n"                            // 4 5
      "send 58 @small.xml\nexpect 59 0\n"                     // 6 7
      "send 71\nexpect 98 0\n"                                // 8 9
      "send 99 =wrong\nexpect 98 0\n"                         // 10 11
      "send 99 =" + sSecret + "\nexpect 72 0 save min.xml\n"  // 12 13
      "send 57\nexpect 98 0\n"                                // 14 15
      "send 99 =" + sSecret + "\nexpect 58 0 save full.xml\n" // 16 17
      "send 58 @full.xml\nexpect 59 1\n"                      // 18 19
      "send 57\nexpect 98 0\n"                                // 20 21
      "send 58 @full.xml\nexpect 59 0\n"                      // 22 23
      "send 62\nexpect 98 0\n"                                // 24 25
      "send 99 =" + sSecret + "\nexpect 63 0\n"               // 26 27
      "send 70 @full.xml\nexpect 59 0\n"                      // 28 29
      "pieces small.xml 10\n",                                // 30
      &iRc);
  ASSERT_EQ(iRc, 0) << sOut;
  // These are the steps that expect a 98. Step 11 answers a wrong password and the others a
  // command without a login, and the delay must hold for both.
  for (int iStep : {9, 11, 15, 21, 25}) {
    const double d = StepSeconds(sOut, iStep);
    printf("98 of step %d after %.3f s\n", iStep, d);
    // Never early; late only under a loaded machine.
    EXPECT_GE(d, 0.45) << sOut;
    EXPECT_LT(d, 10.0) << sOut;
  }
  EXPECT_LT(StepSeconds(sOut, 13), 10.0);
  for (const char* szName : {"min.xml", "full.xml"}) {
    EXPECT_TRUE(XmlValid(dir.File(szName))) << szName;
    EXPECT_EQ(vrxtest::ReadFile(dir.File(szName)).find(sSecret), std::string::npos) << szName;
  }
  // The masked password sent back kept the stored one.
  EXPECT_EQ(vrxtest::AttributeValue(vrxtest::ReadFile(sRoot + kParamsFile), "vrx:ConfigPassword"), sSecret);
  EXPECT_NE(unit.Run().Terminate(), -1);
}

// The count and last parameter the tool reported for a reply code.
std::string Collected(const std::string& sOut, int iReply) {
  // An entry reads like " r66=1x,last=0" and the part after the space is returned, up to the next
  // space or line end. A reply code that never came gives an empty string.
  const std::string sKey = " r" + std::to_string(iReply) + "=";
  const size_t n = sOut.find(sKey);
  return n == std::string::npos ? "" : sOut.substr(n + 1, sOut.find_first_of(" \n", n + 1) - n - 1);
}

// The flash image and the key file must be in place before the unit starts. Kernel and rootfs lie
// apart and inside the 1 MiB image: 0x20000 + 200000 is 331072, below 0x60000 (393216), and the
// second ends at 493216. Neither length is a multiple of the 64 KiB erase size, so both end inside
// a block.
TEST(MediaUnitControlCommands, ASignedPackageProgrammedOverThePipes) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  constexpr uint32_t kErase = 65536;
  ASSERT_TRUE(plat::MakeFlashImage(sRoot + "/dev/mtd5", 16 * kErase, kErase));
  // Only the folders above the named file are made; "x" itself merely stands for a file in the
  // folder.
  vrxtest::MakeParentFolders(sRoot + kData + "x");
  ASSERT_TRUE(vrxtest::WriteFile(sRoot + kData + "UpgradeKeys.txt", upgtest::MakeKey(dir.Path()) + "\n"));
  const std::string sKernel = upgtest::Pattern(200000, 1);
  const std::string sRootfs = upgtest::Pattern(100000, 2);
  // The unit runs as hardware 1, whose platform is "Linux REVARAZ".
  const std::string sPackage = upgtest::MakePackage(
      dir.Path(), "p", "1.0.0.1 Device_Application Linux_REVARAZ 2026-12-01\n0x00020000 kernel.bin\n0x00060000 rootfs.bin\n",
      {{"kernel.bin", sKernel}, {"rootfs.bin", sRootfs}});
  // Guards the purpose of the test: if the package compressed below 196608 bytes, it would no
  // longer take at least four pieces of 65536.
  ASSERT_GT(vrxtest::ReadFile(sPackage).size(), 3u * 65536u);
  CPipeUnit unit(dir, sRoot, 1);
  ASSERT_TRUE(unit.Ready()) << vrxtest::ReadFile(dir.File("out.txt"));
  int iRc = 0;
  const std::string sOut = unit.Tool(
      "send 57\nexpect 58 0 save full.xml\n"
      "send 62\nexpect 63 0\n"
      "pieces p.tgz 65536\n"
      "send 55\ncollect-until 66 64\n"
      "send 58 @full.xml\nexpect 59 0\n",
      &iRc);
  ASSERT_EQ(iRc, 0) << sOut;
  printf("%s", sOut.c_str());
  const std::string sTotal = std::to_string(sKernel.size() + sRootfs.size());
  // Each of the three progress replies must end at the sum of both images, 200000 + 100000 =
  // 300000.
  for (int iReply : {65, 61, 86}) EXPECT_NE(Collected(sOut, iReply).find(",last=" + sTotal), std::string::npos) << sOut;
  // The collecting stops at a 66 or a 64, so the end has to be exactly one 66 with 0, and no 64 at
  // all.
  EXPECT_EQ(Collected(sOut, 66), "r66=1x,last=0") << sOut;
  EXPECT_EQ(Collected(sOut, 64), "") << sOut;
  const std::string sFlash = vrxtest::ReadFile(sRoot + "/dev/mtd5");
  ASSERT_EQ(sFlash.size(), 16u * kErase);
  // Compared inside EXPECT_TRUE, so a mismatch does not print 200000 bytes of binary data.
  EXPECT_TRUE(sFlash.compare(0x20000, sKernel.size(), sKernel) == 0);
  EXPECT_TRUE(sFlash.compare(0x60000, sRootfs.size(), sRootfs) == 0);
  // Through cmp as well, image by image.
  ASSERT_TRUE(vrxtest::WriteFile(dir.File("kernel.bin"), sKernel));
  // The two last arguments are the bytes to skip in each file: 131072 in the flash, none in the
  // image.
  EXPECT_EQ(vrxtest::RunTool({"/usr/bin/cmp", "-n", std::to_string(sKernel.size()), sRoot + "/dev/mtd5",
                              dir.File("kernel.bin"), std::to_string(0x20000), "0"}),
            0);
  EXPECT_NE(unit.Run().Terminate(), -1);
}

// The unit in a mount namespace of its own with a small tmpfs on its
// recordings folder; SIGKILLed when the object goes.
class CUnitOnSmallStorage {
 public:
  CUnitOnSmallStorage(const vrxtest::TempDir& dir, const std::string& sRoot, const std::string& sFolder) : m_sRoot(sRoot) {
    vrxtest::MakeParentFolders(sRoot + sFolder + "/x");
    // The child inherits these at the spawn, and they are removed right after it so that they do
    // not reach programs this process starts later.
    setenv("VRX_ROOT", sRoot.c_str(), 1);
    setenv("VRX_MESSAGING_PORT", std::to_string(vrxtest::FreeTcpPort()).c_str(), 1);
    // Needs the right to mount. unshare and sh each replace themselves by exec, so the spawned pid
    // ends up being the unit's own, which the kill and Seen() rely on. "sh" fills $0, the folder
    // is $1 and the unit $2. If the mount fails, the unit is not started, so it cannot fill the
    // real disk.
    m_pid = vrxtest::SpawnWithOutput({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                      "mount -t tmpfs -o size=64k tmpfs \"$1\" && exec \"$2\"", "sh",
                                      sRoot + sFolder, VRX_MEDIAUNIT_PATH},
                                     dir.File("out.txt"), dir.File("out.txt"));
    unsetenv("VRX_ROOT");
    unsetenv("VRX_MESSAGING_PORT");
  }
  ~CUnitOnSmallStorage() {
    // With a pid of -1, kill would signal every process the caller may signal, so a failed spawn
    // must not get there. The waitpid leaves no zombie behind.
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  // A copy would kill and wait for the same pid a second time.
  CUnitOnSmallStorage(const CUnitOnSmallStorage&) = delete;
  CUnitOnSmallStorage& operator=(const CUnitOnSmallStorage&) = delete;
  // The unit's view of one of its paths (its own mount namespace).
  std::string Seen(const std::string& sPath) const { return "/proc/" + std::to_string(m_pid) + "/root" + m_sRoot + sPath; }
  pid_t Pid() const { return m_pid; }

 private:
  const std::string m_sRoot;
  pid_t m_pid = -1;
};

TEST(MediaUnitControlCommands, TheWritingTestFillsASmallStorageAndReadsItBack) {
  vrxtest::TempDir dir;
  const std::string sRoot = dir.File("root");
  const std::string sFolder = "/media/mmcblk0p1/vrx/Recordings";
  CUnitOnSmallStorage unit(dir, sRoot, sFolder);
  ASSERT_GT(unit.Pid(), 0);
  // The pipes lie outside the tmpfs, so they are visible under the plain root path.
  ASSERT_TRUE(vrxtest::WaitUntil([&] {
    struct stat st = {};
    return lstat((sRoot + kIn).c_str(), &st) == 0 && lstat((sRoot + kOut).c_str(), &st) == 0;
  }, 60)) << vrxtest::ReadFile(dir.File("out.txt"));
  ASSERT_TRUE(vrxtest::WriteFile(dir.File("steps.txt"), "writing-test\nwriting-test\n"));
  std::string sOut;
  ASSERT_EQ(vrxtest::RunTool({"/usr/bin/python3", std::string(VRX_SOURCE_DIR) + "/tests/e2e/binctl_commands_client.py",
                              sRoot + kIn, sRoot + kOut, dir.Path(), dir.File("steps.txt")},
                             &sOut),
            0)
      << sOut;
  printf("%s", sOut.c_str());
  // Both runs end at the storage's end: the same whole blocks, all read back.
  std::vector<std::string> vRuns;
  // Each line with "writing-test" must also hold "written=", because substr throws when the search
  // finds nothing. The 8 skipped further down is the length of "written=".
  for (const std::string& s : vrxtest::SplitLines(sOut))
    if (s.find("writing-test") != std::string::npos) vRuns.push_back(s.substr(s.find("written=")));
  ASSERT_EQ(vRuns.size(), 2u) << sOut;
  EXPECT_EQ(vRuns[0], vRuns[1]);
  EXPECT_NE(vRuns[0].find("steps=ok"), std::string::npos) << sOut;
  const long lWritten = atol(vRuns[0].c_str() + 8);
  // Blocks are 2345 bytes long, so the 65536 bytes of the tmpfs hold at most 27 whole ones, 63315
  // bytes; 28 would need 65660.
  EXPECT_GT(lWritten, 10 * 2345);
  EXPECT_LE(lWritten, 64 * 1024);
  EXPECT_EQ(lWritten % 2345, 0);
  std::string sCheck;
  // Prints the file's length and the number of wrong bytes. The expected value moves one extra
  // step at each block: byte 2344 is 40 and byte 2345 is 42, so a block written in the wrong place
  // is noticed as well as a damaged one.
  ASSERT_EQ(vrxtest::RunTool({"/usr/bin/python3", "-c",
                              "import sys\nd = open(sys.argv[1], 'rb').read()\n"
                              "print(len(d), sum(1 for p in range(len(d)) if d[p] != (p + p // 2345) % 256))\n",
                              unit.Seen(sFolder + "/test.tmp")},
                             &sCheck),
            0);
  // The file may hold the start of the block the storage cut short.
  const long lFile = atol(sCheck.c_str());
  // After 63315 whole bytes, for example, the file may be longer by part of a block but must stay
  // below 65660. The check above covers that partial block too.
  EXPECT_GE(lFile, lWritten);
  EXPECT_LT(lFile, lWritten + 2345);
  EXPECT_EQ(sCheck.substr(sCheck.find(' ')), " 0\n") << sCheck;
}

}  // namespace
