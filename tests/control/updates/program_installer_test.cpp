// The hub's installer: the download file made anew (a planted link removed,
// never followed; 0600), nothing taken past the announced size, an aborted
// or short download never flashed, and a complete one installed on its own
// thread: prepared, held, programmed, and the device reset asked for (exit
// code 2) only when the package went in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/AppAdminControl.h"
#include "control/updates/ProgramInstaller.h"
#include "core/Sticky.h"
#include "core/UnitPaths.h"
#include "platform/FlashDevice.h"
#include "support/control/updates/upgrade_package.h"
#include "support/core/scoped_test_logger.h"
#include "support/platform/fresh_unit_root.h"
#include "support/test_tools.h"

namespace {

// The tests take an installer through the life of a download: GetWriter opens it with the
// announced size, Write takes the bytes in pieces and Finish ends it. Where an installation may
// follow, WaitForInstallation comes before the state, the flash and the exit code are read,
// because the installing is done on another thread. The fixture supplies the flash image, the
// signing key and the callbacks, which note their calls in m_vCalls.
constexpr uint32_t kErase = 128 * 1024;
// 16 blocks of 128 KiB make 2 MiB; the packages' region at 0x20000 starts exactly on the second
// block.
constexpr uint32_t kFlashSize = 16 * kErase;

class ProgramInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    m_sFlash = mu::UnitPath(std::string("/dev/mtd5"));
    ASSERT_TRUE(plat::MakeFlashImage(m_sFlash, kFlashSize, kErase));
    m_sDir = m_Root.Path() + "/work";
    // The installer keeps its download at /tmp/upgrade.tgz under the unit root, so that folder has
    // to exist before a writer is asked for.
    ASSERT_EQ(vrxtest::RunShell("mkdir -p " + m_sDir + " " + m_Root.Path() + "/tmp"), 0);
    upgtest::WriteKeys(upgtest::MakeKey(m_sDir) + "\n");
    m_Admin.SetExitCodeTarget(&m_iExitCode);
    m_Links.m_pAdminControl = &m_Admin;
    // The callbacks run on the installer's thread and m_vCalls has no lock, so the tests read it
    // only after WaitForInstallation.
    m_Links.m_fnPrepareForProgramming = [this]() {
      m_vCalls.push_back("prepare");
      m_PrepareThread = std::this_thread::get_id();
    };
    m_Links.m_fnSetProgrammingState = [this](bool b) { m_vCalls.push_back(b ? "programming" : "done"); };
    // Has to agree with Linux_REVARAZ_v2 in the package's header; the upgrade refuses a package
    // made for another platform.
    m_Links.m_iHardwareVersion = 2;
  }
  // Returns the archive's bytes, not its path, so that a test can cut them short before sending.
  // The list gives an offset and a name without a region size.
  std::string Package(const std::string& sName, const std::string& sImage, bool bSign = true) {
    upgtest::SPackageOptions options;
    options.m_bSign = bSign;
    return vrxtest::ReadFile(upgtest::MakePackage(
        m_sDir, sName, "1.0.0.1 Device_Application Linux_REVARAZ_v2 d\n0x00020000 kernel.bin\n",
        {{"kernel.bin", sImage}}, options));
  }
  // Hands the bytes over as a download agent does, in pieces.
  static bool Send(IDownloadWriter* pWriter, const std::string& s) {
    // The last piece carries the rest: 2500 bytes go as 1000, 1000 and 500. An empty text sends
    // nothing and counts as sent.
    for (size_t u = 0; u < s.size(); u += 1000)
      if (!pWriter->Write(s.data() + u, static_cast<int>(std::min<size_t>(1000, s.size() - u)))) return false;
    return true;
  }
  // Sums the whole flash, so an erase or a write outside the package's region shows too.
  std::string FlashSum() { return vrxtest::ShellOutput("sha256sum < " + m_sFlash); }

  vrxtest::CFreshUnitRoot m_Root;
  std::string m_sFlash, m_sDir;
  CAppAdminControl m_Admin;
  std::atomic<int> m_iExitCode{0};
  std::vector<std::string> m_vCalls;
  std::thread::id m_PrepareThread;
  SInstallerLinks m_Links;
};

}  // namespace

TEST_F(ProgramInstaller, ACompleteSignedDownloadIsInstalledAndResetsTheDevice) {
  CStaticStickyImpl<CProgramInstaller> installer(m_Links);
  const std::string sImage = upgtest::Pattern(70000, 1);
  const std::string sPackage = Package("good", sImage);
  CStickyScope scope;
  IDownloadWriter* pWriter = installer.GetWriter(L"upgrade.tgz", static_cast<long long>(sPackage.size()), scope);
  ASSERT_NE(pWriter, nullptr);
  EXPECT_EQ(installer.GetState(), CProgramInstaller::IS_RECEIVING);
  // A second offer while the first is received is refused.
  CStickyScope other;
  EXPECT_EQ(installer.GetWriter(L"x.tgz", 10, other), nullptr);
  ASSERT_TRUE(Send(pWriter, sPackage));
  // Nothing past the announced size.
  EXPECT_FALSE(pWriter->Write("x", 1));
  // The refused byte has not spoiled the download: the bytes taken still equal the announced size,
  // so the installation starts.
  pWriter->Finish(true);
  installer.WaitForInstallation();
  EXPECT_EQ(installer.GetState(), CProgramInstaller::IS_RESET_PENDING);
  // The order counts: preparation comes before the programming state is entered, and that state is
  // left again at the end.
  EXPECT_EQ(m_vCalls, (std::vector<std::string>{"prepare", "programming", "done"}));
  // Not on the thread that ended the download: in the unit that is the
  // local-storage thread, which stopping the media waits for.
  EXPECT_NE(m_PrepareThread, std::this_thread::get_id());
  EXPECT_EQ(m_iExitCode.load(), 2);
  EXPECT_EQ(vrxtest::ReadFile(m_sFlash).substr(0x20000, sImage.size()), sImage);
}

TEST_F(ProgramInstaller, WhatIsNotInstalled) {
  const std::string sImage = upgtest::Pattern(70000, 2);
  const std::string sSigned = Package("signed", sImage);
  const std::string sUnsigned = Package("unsigned", sImage, false);
  struct SCase {
    const char* szName;
    std::string sPackage;
    size_t uSent;  // bytes handed over
    bool bComplete;
    CProgramInstaller::EInstallerState eState;
  };
  // The second row reports success with one byte missing, so the installer has to go by its own
  // count. Only the third row gets as far as an installation, which then fails on the missing
  // signature.
  const std::vector<SCase> vCases = {
      {"aborted transfer", sSigned, sSigned.size() / 2, false, CProgramInstaller::IS_IDLE},
      {"complete reported but bytes missing", sSigned, sSigned.size() - 1, true, CProgramInstaller::IS_IDLE},
      {"unsigned package", sUnsigned, sUnsigned.size(), true, CProgramInstaller::IS_HOLDING},
  };
  for (const SCase& c : vCases) {
    SCOPED_TRACE(c.szName);
    m_vCalls.clear();
    // The admin control and the exit code belong to the fixture and are shared by the rows; they
    // are set back so that a hold or a code from an earlier row cannot pass for this one's.
    m_Admin.Reset();
    m_iExitCode = 0;
    const std::string sBefore = FlashSum();
    CStaticStickyImpl<CProgramInstaller> installer(m_Links);
    vrxtest::CScopedTestLogger log;
    CStickyScope scope;
    IDownloadWriter* pWriter = installer.GetWriter(L"u.tgz", static_cast<long long>(c.sPackage.size()), scope);
    ASSERT_NE(pWriter, nullptr);
    ASSERT_TRUE(Send(pWriter, c.sPackage.substr(0, c.uSent)));
    pWriter->Finish(c.bComplete);
    installer.WaitForInstallation();
    EXPECT_EQ(installer.GetState(), c.eState);
    EXPECT_EQ(FlashSum(), sBefore);
    EXPECT_NE(m_iExitCode.load(), 2);
    // An idle end means that no installation was begun, so neither callback may have run.
    if (c.eState == CProgramInstaller::IS_IDLE) {
      EXPECT_TRUE(m_vCalls.empty());
      EXPECT_EQ(log.Count(IBaseLogger::Error, "Update Aborted"), 1);
    } else {
      // The hold stays; the programming state was left.
      EXPECT_EQ(m_Admin.GetControllerInterest(DAC_INSTALLER), ACI_HOLD);
      EXPECT_EQ(m_vCalls.back(), "done");
      EXPECT_EQ(log.Count(IBaseLogger::Error, "Upgrade Failed !"), 1);
    }
  }
}

TEST_F(ProgramInstaller, TheDownloadFileIsMadeAnewNeverThroughALink) {
  const std::string sPath = mu::UnitPath(std::string("/tmp/upgrade.tgz"));
  const std::string sVictim = m_Root.Path() + "/victim";
  ASSERT_TRUE(vrxtest::WriteFile(sVictim, "keep me"));
  // The link lies where the download file will be made; opening that path without removing it
  // first would write into the victim.
  ASSERT_EQ(symlink(sVictim.c_str(), sPath.c_str()), 0);
  CStaticStickyImpl<CProgramInstaller> installer(m_Links);
  CStickyScope scope;
  IDownloadWriter* pWriter = installer.GetWriter(L"u.tgz", 5, scope);
  ASSERT_NE(pWriter, nullptr);
  EXPECT_TRUE(pWriter->Write("abcde", 5));
  // Ends the transfer as aborted, so nothing is installed and the file stays to be looked at.
  pWriter->Finish(false);
  EXPECT_EQ(vrxtest::ReadFile(sVictim), "keep me");
  struct stat st = {};
  // lstat looks at the path itself; stat would follow a link left there and report its target as a
  // regular file.
  ASSERT_EQ(lstat(sPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(vrxtest::ReadFile(sPath), "abcde");
}
