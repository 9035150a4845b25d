// The installer's end on its own thread while the main loop goes on: the
// loop reads the programming state and the installer's state (as it pulses
// the watchdog) the whole time the package is written, and sees the
// installation through to the reset it asks for.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/AppAdminControl.h"
#include "control/updates/ProgramInstaller.h"
#include "core/Sticky.h"
#include "core/UnitPaths.h"
#include "platform/FlashDevice.h"
#include "support/control/updates/upgrade_package.h"
#include "support/platform/fresh_unit_root.h"
#include "support/test_tools.h"

TEST(ProgramInstallerMT, InstallsOnItsThreadWhileTheMainLoopRuns) {
  vrxtest::CFreshUnitRoot root;
  ASSERT_TRUE(plat::MakeFlashImage(mu::UnitPath(std::string("/dev/mtd5")), 16 * 128 * 1024, 128 * 1024));
  const std::string sDir = root.Path() + "/work";
  ASSERT_EQ(vrxtest::RunShell("mkdir -p " + sDir + " " + root.Path() + "/tmp"), 0);
  upgtest::WriteKeys(upgtest::MakeKey(sDir) + "\n");
  const std::string sImage = upgtest::Pattern(600000, 3);
  const std::string sPackage = vrxtest::ReadFile(upgtest::MakePackage(
      sDir, "p", "1.0.0.1 Device_Application Linux_REVARAZ_v2 d\n0x00020000 kernel.bin\n", {{"kernel.bin", sImage}}));

  CAppAdminControl admin;
  std::atomic<int> iExitCode{0};
  admin.SetExitCodeTarget(&iExitCode);
  std::atomic<bool> bProgramming{false};
  std::atomic<int> iProgrammingSeen{0};
  SInstallerLinks links;
  links.m_pAdminControl = &admin;
  links.m_fnPrepareForProgramming = [] {};
  links.m_fnSetProgrammingState = [&](bool b) { bProgramming = b; };
  links.m_iHardwareVersion = 2;
  CStaticStickyImpl<CProgramInstaller> installer(links);

  CStickyScope scope;
  IDownloadWriter* pWriter = installer.GetWriter(L"p.tgz", static_cast<long long>(sPackage.size()), scope);
  ASSERT_NE(pWriter, nullptr);
  ASSERT_TRUE(pWriter->Write(sPackage.data(), static_cast<int>(sPackage.size())));
  // The main loop's thread ends the download and keeps turning.
  long lTurns = 0;
  std::thread mainLoop([&] {
    pWriter->Finish(true);
    // Until the reset is asked for, or the installation failed (held).
    while (iExitCode.load() != 2 && installer.GetState() != CProgramInstaller::IS_HOLDING) {
      if (bProgramming.load()) iProgrammingSeen.fetch_add(1);
      (void)installer.GetState();
      ++lTurns;
      std::this_thread::yield();
    }
  });
  mainLoop.join();
  installer.WaitForInstallation();
  EXPECT_GT(lTurns, 0);
  EXPECT_EQ(installer.GetState(), CProgramInstaller::IS_RESET_PENDING);
  EXPECT_FALSE(bProgramming.load());
  EXPECT_EQ(vrxtest::ReadFile(mu::UnitPath(std::string("/dev/mtd5"))).substr(0x20000, sImage.size()), sImage);
}
