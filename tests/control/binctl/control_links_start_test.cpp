// The control links as mediaunit's main hands them in, in this process on
// the test root: the application starts the pipe carrier at start-up (a
// peer's unknown command is answered 80/0 while the unit runs) and the
// exit the administrative control asks for stops it and removes the pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/AppAdminControl.h"
#include "app/MediaUnitMain.h"
#include "app/RevarazApplication.h"
#include "control/binctl/ControlCarriers.h"
#include "control/usb/UsbGadget.h"
#include "core/Scheduler.h"
#include "core/SimulatedMachine.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "messaging/hub/MessagingProtocolManagement.h"
#include "records/CaptureDeviceConfiguration.h"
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
  bool bInstaller = false;
  bool bUpdatesMap = false;
  bool bTable = false;
  SMainHooks hooks;
  hooks.pControlLinks = &links;
  hooks.fnStarted = [&](CRevarazApplication& app) {
    bManager = links.GetConnectionsManagement() != nullptr;
    // The hub installs what a server offers through the links' installer.
    bInstaller = links.GetSoftwareInstaller() != nullptr && app.GetMessagingProtocol()->HasSoftwareInstaller();
    // Its services factory made the links' software updates map.
    const std::vector<std::string> vMissing = app.GetMessagingProtocol()->GetMissingServices();
    bUpdatesMap = std::find(vMissing.begin(), vMissing.end(), "software updates") == vMissing.end();
    // The command table runs the records; the writing test has its
    // scheduler and folder, the emulation's server its hub.
    bTable = links.GetCommands() != nullptr && app.GetLocalStorageScheduler() != nullptr &&
             !app.GetRecordingsRoot().empty();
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
  EXPECT_TRUE(bInstaller);
  EXPECT_TRUE(bUpdatesMap);
  EXPECT_TRUE(bTable);
  EXPECT_EQ(sAnswer, std::string("P\0\0\0\0\0\0\0\0\0\0\0", 12));
  struct stat st = {};
  EXPECT_NE(lstat(sIn.c_str(), &st), 0);
  EXPECT_NE(lstat(sOut.c_str(), &st), 0);
}

// The gadget's string descriptor of the index as the host decodes it
// (UTF-16LE after the two header bytes), as UTF-8.
std::string HostString(int iIndex) {
  uint8_t abBuffer[usbgadget::kStringBufferSize] = {};
  const int iLength = usb_gadget_get_string(GetDescriptors()->strings, iIndex, abBuffer);
  if (iLength < 2 || abBuffer[0] != iLength || abBuffer[1] != 3) return "<bad descriptor>";
  std::vector<uint16_t> vUnits;
  for (int i = 2; i + 1 < iLength; i += 2) vUnits.push_back(static_cast<uint16_t>(abBuffer[i] | (abBuffer[i + 1] << 8)));
  char acText[512] = {};
  (void)mu::ConvertString16(vUnits.data(), static_cast<int>(vUnits.size()), acText, sizeof(acText));
  return acText;
}

// Before the USB channel starts, the serial number is the configuration's
// device id and the product its name, when it has one.
TEST(ControlLinksStart, TheUSBStringsComeFromTheDeviceConfiguration) {
  CCaptureDeviceConfiguration config;
  config.m_iDeviceID = 40123;
  config.m_wsProductName = L"Kamera \u00e9\u00fc \u20ac";
  SetUSBStrings(config);
  EXPECT_EQ(HostString(3), "40123");
  EXPECT_EQ(HostString(2), "Kamera \u00e9\u00fc \u20ac");
  EXPECT_EQ(HostString(1), "Velmarix Ltd");
  // A configuration without a name keeps the product string it had.
  SetUSBProductName("VRX Device");
  config.m_iDeviceID = 7;
  config.m_wsProductName.clear();
  SetUSBStrings(config);
  EXPECT_EQ(HostString(3), "7");
  EXPECT_EQ(HostString(2), "VRX Device");
  SetUSBSerialNumber("");
}

}  // namespace
