// The running mediaunit takes a software upgrade a messaging server offers:
// a test server (the real hub, the distribution layer's upload agents and
// the real updates map over its folder) holds a package made by GNU tar and
// gzip and signed with openssl. The unit, that server's client, is told of
// it when it connects, downloads it, writes its images into its flash model
// and ends with status 2 for the reset. A package with a flipped image byte
// is refused before any erase: the flash stays as it was and the unit keeps
// running. The unit leaves loopback out of its interfaces, so the two meet
// on a link of a network namespace the test makes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "control/updates/SoftwareUpdatesMap.h"
#include "core/TextConversion.h"
#include "core/UnitPaths.h"
#include "distribution/DistributionServices.h"
#include "platform/FlashDevice.h"
#include "support/control/updates/upgrade_package.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/hub_test_support.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "support/transport/private_network.h"
#include "support/transport/socket_test_support.h"

namespace {

using vrxtest::CUnitRun;

constexpr uint32_t kEraseBlock = 128 * 1024;
constexpr uint32_t kFlashSize = 16 * kEraseBlock;
const char kData[] = "/etc/velmarix/data/VRX/";
const char kParams[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";
const char kUnitLog[] = "/etc/velmarix/data/VRX/mediaunit.log";
// The server's updates folder, a unit path of the test process.
const wchar_t kUpdatesFolder[] = L"/srv/updates";
const char kPackageName[] = "unit-6.5.0.2.tgz";
// Newer than the unit's own 6.5.0.1, for its platform on hardware 1.
const char kList[] =
    "6.5.0.2 Device_Application Linux_REVARAZ 2026-12-20\n"
    "0x00020000 kernel.bin\n"
    "0x00100000 0x00040000 rootfs.bin\n";

// The services below the server's distribution layer: its updates map.
class CUpdatesBelow : public IHubServicesFactory {
 public:
  ISoftwareUpdates* CreateSoftwareUpdates(IHubBase*) override {
    m_pMap->AddRef();
    return m_pMap.Get();
  }
  CStickyPtr<CSoftwareUpdatesMap> m_pMap{new AutoDeleteThreadObjectImpl<CSoftwareUpdatesMap>()};
};

// The messaging server the unit connects to, served by the test's thread.
struct SUpdateServer {
  explicit SUpdateServer(const char* szAddress) : services(&below), hub(nullptr, &services) {
    iPort = vrxtest::FreeTcpPort();
    bServing = hub->StartServer(&provider, szAddress, iPort, iPort + 1);
  }
  ~SUpdateServer() { hub->DisconnectEverything(); }
  // Serves the sockets and runs the hub's due jobs until the condition
  // holds; false after iSeconds.
  bool Pump(const std::function<bool()>& fnCondition, int iSeconds) {
    return vrxtest::PumpUntil(
        provider.Listener(),
        [&] {
          (void)hub->GetScheduler()->Poll();
          return fnCondition();
        },
        iSeconds * 1000);
  }
  vrxtest::CPlainSocketsProvider provider;  // outlives the hub's use of it
  CUpdatesBelow below;
  CDistributionServices services;
  vrxtest::CTestHubInstance hub;
  int iPort = 0;
  bool bServing = false;
};

// The unit connects to a server through one of its interfaces, never
// loopback: the server listens on a link of the test's namespace.
const char kServerAddress[] = "10.63.0.1";

class MediaUnitSoftwareUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    m_sRoot = m_Dir.File("root");
    // The flash holds an older software: a pattern over all of it.
    ASSERT_TRUE(plat::MakeFlashImage(Flash(), kFlashSize, kEraseBlock));
    ASSERT_TRUE(vrxtest::WriteFile(Flash(), upgtest::Pattern(kFlashSize, 9)));
    vrxtest::MakeParentFolders(m_sRoot + kData + "x");
    const std::string sKey = upgtest::MakeKey(m_Dir.Path());
    ASSERT_EQ(sKey.size(), 64u);
    ASSERT_TRUE(vrxtest::WriteFile(m_sRoot + kData + "UpgradeKeys.txt", sKey + "\n"));
  }

  // In a namespace of the test's with a link holding the server's address:
  // the unit's factory settings made a client of the server over TCP, the
  // server with the package of these options in its updates folder, then
  // fnRun with the server.
  void Run(const upgtest::SPackageOptions& options, const std::function<void(SUpdateServer&)>& fnRun) {
    const std::string sWhy = vrxtest::RunWithLinksInPrivateNetwork([&](std::string& sSkipHere) {
      using vrxtest::Ip;
      if (!Ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"})) {
        sSkipHere = "cannot make a veth pair in the test namespace";
        return;
      }
      ASSERT_TRUE(Ip({"addr", "add", std::string(kServerAddress) + "/24", "dev", "v0"}) &&
                  Ip({"link", "set", "v1", "up"}) && Ip({"link", "set", "v0", "up"}));
      ASSERT_TRUE(vrxtest::WaitUntil([] {
        return vrxtest::ShellOutput(std::string(vrxtest::FindIpProgram()) + " -br link show v0").find(" UP ") !=
               std::string::npos;
      }));
      ASSERT_TRUE(vrxtest::WriteFactorySettings(m_sRoot, vrxtest::FreeTcpPort(), m_Dir.File("first.txt"),
                                                {"-nousbroleio"}))
          << vrxtest::ReadFile(m_Dir.File("first.txt"));
      ASSERT_TRUE(vrxtest::ReplaceInFile(
          m_sRoot + kParams,
          {{"<vrx:ConnectionType>Connection as a server</vrx:ConnectionType><vrx:ServerAddress/>"
            "<vrx:ConnectPeers>False</vrx:ConnectPeers><vrx:TransportProtocol>UDP</vrx:TransportProtocol>",
            "<vrx:ConnectionType>Connection to server</vrx:ConnectionType><vrx:ServerAddress>" +
                std::string(kServerAddress) +
                "</vrx:ServerAddress><vrx:ConnectPeers>False</vrx:ConnectPeers>"
                "<vrx:TransportProtocol>TCP</vrx:TransportProtocol>"}}));
      SUpdateServer server(kServerAddress);
      ASSERT_TRUE(server.bServing);
      ASSERT_NO_FATAL_FAILURE(Offer(server, options));
      fnRun(server);
    });
    if (!sWhy.empty()) GTEST_SKIP() << sWhy;
  }

  std::string Flash() const { return m_sRoot + "/dev/mtd5"; }
  std::string Log() const { return vrxtest::ReadFile(m_sRoot + kUnitLog); }

  // The package in the server's folder, found by its map for the unit.
  void Offer(SUpdateServer& server, const upgtest::SPackageOptions& options) {
    m_sPackage = upgtest::MakePackage(m_Dir.Path(), "pkg", kList,
                                      {{"kernel.bin", m_sKernel}, {"rootfs.bin", m_sRootfs}}, options);
    const std::string sFolder = mu::UnitPath(mu::WideStringToNarrow(kUpdatesFolder));
    vrxtest::MakeParentFolders(sFolder + "/x");
    ASSERT_TRUE(vrxtest::WriteFile(sFolder + "/" + kPackageName, vrxtest::ReadFile(m_sPackage)));
    CSoftwareUpdatesMap& map = *server.below.m_pMap.Get();
    map.SetRootFolder(kUpdatesFolder);
    map.SetEnabled(true);
    ASSERT_TRUE(map.RebuildMap());
    std::wstring wsFolder, wsName;
    long long llSize = 0;
    ASSERT_TRUE(map.FindUpdate(VAT_DEVICE_APPLICATION, HSP_LINUX_REVARAZ, 0x06050001, wsFolder, wsName, llSize));
    EXPECT_EQ(mu::WideStringToNarrow(wsName), kPackageName);
  }

  vrxtest::TempDir m_Dir;
  std::string m_sRoot;
  const std::string m_sKernel = upgtest::Pattern(300000, 1);
  const std::string m_sRootfs = upgtest::Pattern(200000, 2);
  std::string m_sPackage;
};

TEST_F(MediaUnitSoftwareUpdate, DownloadsTheOfferedPackageFlashesItAndEndsForTheReset) {
  Run(upgtest::SPackageOptions(), [&](SUpdateServer& server) {
    const std::string sOut = m_Dir.File("out.txt");
    CUnitRun unit(m_sRoot, server.iPort, sOut, {"-nousbroleio"});
    ASSERT_TRUE(unit.Started());
    int iStatus = -1;
    // The unit connects, is offered the package, fetches it, flashes it
    // and ends by itself.
    ASSERT_TRUE(server.Pump([&] { return unit.HasEnded(&iStatus); }, 180))
        << server.hub.Logger().Dump() << vrxtest::ReadFile(sOut);
    EXPECT_EQ(iStatus, 2) << vrxtest::ReadFile(sOut);
    EXPECT_EQ(server.hub.Logger().Count("Software upgrade for client"), 1) << server.hub.Logger().Dump();
    // Programming stops the log file's writes: the last lines are on the
    // console.
    EXPECT_NE(Log().find("Program file write complete."), std::string::npos) << Log();
    const std::string sConsole = vrxtest::ReadFile(sOut);
    for (const char* szLine : {"Software upgrade complete.", "Upgrade Done.", "Restarting system directly."})
      EXPECT_NE(sConsole.find(szLine), std::string::npos) << szLine << "\n" << sConsole;
    // The media stopped without waiting on the thread that ended the download.
    EXPECT_EQ(sConsole.find("Timeout waiting for local write queue."), std::string::npos) << sConsole;
    EXPECT_NE(vrxtest::ReadFile(m_sRoot + "/var/log/machine-actions.log").find("reboot"), std::string::npos);
    // The downloaded file is the package, byte for byte.
    EXPECT_EQ(vrxtest::RunTool({"/usr/bin/cmp", m_sPackage, m_sRoot + "/tmp/upgrade.tgz"}), 0);
    // Each region holds its image as tar gives it out of the package.
    for (const auto& region :
         std::vector<std::pair<std::string, long>>{{"kernel.bin", 0x20000}, {"rootfs.bin", 0x100000}}) {
      SCOPED_TRACE(region.first);
      const std::string sImage = m_Dir.File("out-" + region.first);
      ASSERT_EQ(vrxtest::RunShell("tar -xzOf '" + m_sPackage + "' " + region.first + " > '" + sImage + "'"), 0);
      const std::string sSize = std::to_string(vrxtest::ReadFile(sImage).size());
      EXPECT_EQ(vrxtest::RunTool({"/usr/bin/cmp", "-n", sSize, Flash(), sImage, std::to_string(region.second), "0"}),
                0);
    }
    // Before and after the regions the old contents stay.
    const std::string sFlash = vrxtest::ReadFile(Flash());
    const std::string sOld = upgtest::Pattern(kFlashSize, 9);
    ASSERT_EQ(sFlash.size(), sOld.size());
    EXPECT_EQ(sFlash.compare(0, 0x20000, sOld, 0, 0x20000), 0);
    EXPECT_EQ(sFlash.compare(0x140000, kFlashSize - 0x140000, sOld, 0x140000, kFlashSize - 0x140000), 0);
  });
}

TEST_F(MediaUnitSoftwareUpdate, ATamperedPackageLeavesTheFlashAndTheUnitRunning) {
  upgtest::SPackageOptions tampered;
  tampered.m_sTamperImage = "rootfs.bin";
  Run(tampered, [&](SUpdateServer& server) {
    const std::string sBefore = vrxtest::ShellOutput("sha256sum < '" + Flash() + "'");
    const std::string sOut = m_Dir.File("out.txt");
    CUnitRun unit(m_sRoot, server.iPort, sOut, {"-nousbroleio"});
    ASSERT_TRUE(unit.Started());
    int iStatus = -1;
    ASSERT_TRUE(server.Pump(
        [&] {
          return unit.HasEnded(&iStatus) || vrxtest::ReadFile(sOut).find("Upgrade Failed") != std::string::npos;
        },
        180))
        << server.hub.Logger().Dump() << vrxtest::ReadFile(sOut);
    ASSERT_FALSE(unit.HasEnded(&iStatus)) << iStatus << vrxtest::ReadFile(sOut);
    const std::string sConsole = vrxtest::ReadFile(sOut);
    EXPECT_NE(sConsole.find("Invalid software upgrade signature."), std::string::npos) << sConsole;
    EXPECT_EQ(sConsole.find("Erasing flash"), std::string::npos) << sConsole;
    EXPECT_EQ(vrxtest::ShellOutput("sha256sum < '" + Flash() + "'"), sBefore);
    // Still running: its main loop takes a termination signal as usual.
    EXPECT_EQ(unit.Terminate(), 2);
    const std::string sEnd = vrxtest::ReadFile(sOut);
    EXPECT_NE(sEnd.find("Received termination signal", sEnd.find("Upgrade Failed")), std::string::npos) << sEnd;
  });
}

}  // namespace
