// The QMI modem's network interface as the driver interface configures it
// (lni, point-to-point with the modem's runtime settings) and takes down, on a
// tun usb0 in a network and mount namespace the test makes for itself; what
// "ip" shows is left in files for the parent.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/SystemActions.h"
#include "core/UnitPaths.h"
#include "links/modems/GobiNetDriverInterface.h"
#include "support/links/unit_netns.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

constexpr int kSkipped = vrxtest::kNamespaceSkipped;

int Shell(const std::string& sCommand) { return vrxtest::NamespaceShell(sCommand); }

int RunInNamespaces(const std::string& sOut) {
  const int iEntered = vrxtest::EnterUnitNetworkNamespaces(sOut, "104 usb0\n", "ip tuntap add dev usb0 mode tun");
  if (iEntered != 0) return iEntered;
  auto* pDriver = new AutoDeleteThreadObjectImpl<CGobiNetDriverInterface>(nullptr);
  pDriver->AddRef();
  pDriver->SetInstanceIndex(0);
  pDriver->SetupNetwork("10.0.0.10", "8.8.8.8", "", "10.0.0.9", "255.255.255.252");
  Shell("ip -o -4 addr show dev usb0 > " + sOut + "/addr; ip route > " + sOut + "/route; ip link show usb0 > " +
        sOut + "/up");
  pDriver->NetworkDown();
  Shell("ip link show usb0 > " + sOut + "/down; ip route > " + sOut + "/route-down");
  pDriver->Release();
  return 0;
}

bool Has(const std::string& sText, const std::string& sPart) { return sText.find(sPart) != std::string::npos; }

TEST(QMINetworkNamespaceTest, RuntimeSettingsConfigureUsb0PointToPointAndDownUndoesIt) {
  vrxtest::TempDir out;
  const int iStatus = vrxtest::RunChild([&] { return RunInNamespaces(out.Path()); });
  if (iStatus == kSkipped) GTEST_SKIP() << "the kernel refused a network or mount namespace";
  ASSERT_EQ(0, iStatus);
  const std::string sAddr = vrxtest::ReadFile(out.File("addr"));
  EXPECT_TRUE(Has(sAddr, "usb0    inet 10.0.0.10 peer 10.0.0.9/32")) << sAddr;
  const std::string sRoute = vrxtest::ReadFile(out.File("route"));
  EXPECT_TRUE(Has(sRoute, "default via 10.0.0.9 dev usb0")) << sRoute;
  EXPECT_TRUE(Has(vrxtest::ReadFile(out.File("up")), ",UP")) << vrxtest::ReadFile(out.File("up"));
  const std::string sDown = vrxtest::ReadFile(out.File("down"));
  EXPECT_FALSE(Has(sDown, ",UP")) << sDown;
  EXPECT_FALSE(Has(vrxtest::ReadFile(out.File("route-down")), "dev usb0"));
}

}  // namespace
