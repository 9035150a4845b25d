// The control links as mediaunit's main hands them in, in this process on
// the test root: the application starts the pipe carrier at start-up (a
// peer's unknown command is answered 80/0 while the unit runs) and the
// exit the administrative control asks for stops it and removes the pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/AppAdminControl.h"
#include "app/MediaUnitMain.h"
#include "app/RevarazApplication.h"
#include "control/binctl/ControlCarriers.h"
#include "core/Scheduler.h"
#include "core/SimulatedMachine.h"
#include "core/UnitPaths.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

void ExitNow(IScheduler*, void* pControl, int, bool&) {
  static_cast<CAppAdminControl*>(pControl)->SetInterest(DAC_INSTALLER, ACI_EXIT_PROGRAM, "test end");
}

bool IsFifo(const std::string& sPath) {
  struct stat st = {};
  return lstat(sPath.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && (st.st_mode & 0777) == 0600;
}

TEST(ControlLinksStart, TheApplicationStartsThePipeCarrierAndItsExitStopsIt) {
  const std::string sPort = std::to_string(vrxtest::FreeTcpPort());
  setenv("VRX_MESSAGING_PORT", sPort.c_str(), 1);
  mu::CSimulatedMachine machine(mu::GetUnitRoot());
  const std::string sIn = mu::UnitPath(std::string("/tmp/vrx_app_in.pipe"));
  const std::string sOut = mu::UnitPath(std::string("/tmp/vrx_app_out.pipe"));
  CControlCarriers links;
  std::string sAnswer;
  bool bManager = false;
  SMainHooks hooks;
  hooks.pControlLinks = &links;
  hooks.fnStarted = [&](CRevarazApplication& app) {
    bManager = links.GetConnectionsManagement() != nullptr;
    if (vrxtest::WaitUntil([&] { return IsFifo(sIn) && IsFifo(sOut); }, 30)) {
      const int fdIn = open(sIn.c_str(), O_WRONLY | O_CLOEXEC);
      const int fdOut = fdIn < 0 ? -1 : open(sOut.c_str(), O_RDONLY | O_CLOEXEC);
      const unsigned char abRecord[12] = {0x7A};
      if (fdOut >= 0 && write(fdIn, abRecord, sizeof(abRecord)) == 12) {
        char ac[12];
        size_t n = 0;
        while (n < sizeof(ac)) {
          const ssize_t r = read(fdOut, ac + n, sizeof(ac) - n);
          if (r <= 0) break;
          n += static_cast<size_t>(r);
        }
        sAnswer.assign(ac, n);
      }
      if (fdIn >= 0) close(fdIn);
      if (fdOut >= 0) close(fdOut);
    }
    (void)app.GetScheduler()->Schedule(0, "test end", nullptr, ExitNow, nullptr, app.GetAppAdminControl(), 0);
  };
  char szName[] = "mediaunit";
  char szOption[] = "-nousbroleio";
  char* argv[] = {szName, szOption, nullptr};
  EXPECT_EQ(RunMediaUnit(2, argv, hooks), 4);
  mu::SetSystemActions(&vrxtest::Recorder());
  unsetenv("VRX_MESSAGING_PORT");
  EXPECT_TRUE(bManager);
  EXPECT_EQ(sAnswer, std::string("P\0\0\0\0\0\0\0\0\0\0\0", 12));
  struct stat st = {};
  EXPECT_NE(lstat(sIn.c_str(), &st), 0);
  EXPECT_NE(lstat(sOut.c_str(), &st), 0);
}

}  // namespace
