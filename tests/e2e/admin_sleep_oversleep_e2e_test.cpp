// The running mediaunit's sleep management of a remote device, from a
// parameters file whose entry for device 40 is "Repeating" every minute
// with one minute of grace: a python3 device peer (backup_device_peer.py)
// is sent "Sleep Minutes" 1 after its first status extension; once it has
// left, a python3 monitor (media_monitor.py) gets "Device Oversleep" when
// the grace has passed, about 120 s after the disconnection. Two units run
// side by side so that the test lasts the Part's times once: A stays up,
// B is restarted while the device is away, and its loaded entry is watched
// still. No setting shortens these times: the Part counts them in whole
// minutes, and one minute plus one of grace is the least that arms a test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/distribution/distribution_test_support.h"  // CMediaMonitor
#include "support/e2e/admin_client.h"
#include "support/e2e/backup_peer_run.h"
#include "support/e2e/unit_run.h"
#include "support/messaging/xml_monitor_peer.h"  // FreeTcpPort
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using namespace vrxtest;

const char kSleepParams[] = "/etc/velmarix/data/VRX/DeviceApplicationParameters.xml";

const char kSetupSteps[] =
    "login(pw)\n"
    "print(page(s.post(base + 'set_device', data={'devid': '40', 'newpass1': 'peer pw', 'newpass2': 'peer pw'})))\n"
    "print(page(add_user('viewer', 'v1ew')))\n";

const char kSleepEntry[] =
    "<vrx:SleepManagementActions><vrx:SleepManagementAction vrx:DeviceID=\"40\" vrx:Type=\"Repeating\" "
    "vrx:Minutes=\"1\" vrx:MaxWakeupMinutes=\"1\"/></vrx:SleepManagementActions>";

// One unit on its own root and port, with the device's password, the
// monitor's user and the sleep entry in its parameters file.
struct SSleepUnit {
  explicit SSleepUnit(const std::string& sName) : sRoot(dir.File(sName)), iPort(FreeTcpPort()) {}
  // The first run stores the device's password and the user; the entry
  // goes into the file while the unit is down.
  void Prepare() {
    {
      CUnitRun first(sRoot, iPort, Output(), {"-nousbroleio"});
      std::string sPassword;
      ASSERT_TRUE(ReadyForAdmin(first, 1, &sPassword));
      ASSERT_EQ(AdminClient(iPort, sPassword, "", kSetupSteps), "devices\nusers\n");
      ASSERT_EQ(first.Terminate(), 2);
    }
    ASSERT_TRUE(ReplaceInFile(sRoot + kSleepParams, {{"<vrx:SleepManagementActions/>", kSleepEntry}}))
        << ReadFile(sRoot + kSleepParams);
  }
  void Start() {
    ++nRuns;
    pRun = std::make_unique<CUnitRun>(sRoot, iPort, Output(), std::vector<std::string>{"-nousbroleio"});
    ASSERT_TRUE(pRun->ReachedLoop(nRuns + 1));
  }
  std::string Output() const { return dir.File("out-" + std::to_string(nRuns) + ".txt"); }
  std::string Received() const { return ReadFile(peerDir.File("received")); }
  std::string Params() const { return ReadFile(sRoot + kSleepParams); }

  TempDir dir;
  TempDir peerDir;
  const std::string sRoot;
  const int iPort;
  size_t nRuns = 0;
  std::unique_ptr<CUnitRun> pRun;
  std::unique_ptr<CBackupPeerRun> pPeer;
  CMediaMonitor monitor;
};

TEST(MediaUnitSleepManagement, ARepeatingDeviceIsToldToSleepAndItsOversleepIsReportedAlsoAcrossARestart) {
  SSleepUnit a("a");
  SSleepUnit b("b");
  for (SSleepUnit* pUnit : {&a, &b}) {
    pUnit->Prepare();
    if (HasFatalFailure()) return;
    pUnit->Start();
    if (HasFatalFailure()) return;
  }

  // The first status extension brings the command: one minute, and the
  // operation limit the entry keeps by default.
  for (SSleepUnit* pUnit : {&a, &b}) {
    pUnit->pPeer = std::make_unique<CBackupPeerRun>(pUnit->iPort, "40", "peer pw", pUnit->peerDir.Path());
    ASSERT_TRUE(pUnit->pPeer->Started());
  }
  for (SSleepUnit* pUnit : {&a, &b}) {
    ASSERT_TRUE(WaitUntil([&] { return pUnit->Received().find("vrx:Type=\"Sleep Minutes\"") != std::string::npos; },
                          60))
        << pUnit->Received().substr(0, 4000) << ReadFile(pUnit->Output()).substr(0, 8000);
    const std::string sReceived = pUnit->Received();
    const size_t nCommand = sReceived.find("vrx:Type=\"Sleep Minutes\"");
    const std::string sCommand = sReceived.substr(nCommand, sReceived.find("</vrx:CaptureDeviceCommand>", nCommand) - nCommand);
    EXPECT_NE(sCommand.find("<vrx:Value>1</vrx:Value>"), std::string::npos) << sCommand;
    EXPECT_NE(sCommand.find("Complete Shutdown"), std::string::npos) << sCommand;
  }

  // The device leaves; its last seen time is stored at once.
  const auto tLeft = std::chrono::steady_clock::now();
  for (SSleepUnit* pUnit : {&a, &b}) pUnit->pPeer.reset();
  for (SSleepUnit* pUnit : {&a, &b}) {
    ASSERT_TRUE(WaitUntil([&] { return pUnit->Params().find("vrx:LastSeenTime=\"2") != std::string::npos; }, 60))
        << ReadFile(pUnit->Output()).substr(0, 30000);
    EXPECT_NE(pUnit->Params().find("vrx:NumShutdowns=\"1\""), std::string::npos);
  }
  // B goes down and comes back while the device is away.
  ASSERT_EQ(b.pRun->Terminate(), 2);
  b.Start();
  if (HasFatalFailure()) return;

  // The monitors stay (saying "Alive") until the test lets them go.
  for (SSleepUnit* pUnit : {&a, &b})
    ASSERT_TRUE(pUnit->monitor.Start(pUnit->iPort, "viewer", "v1ew", {pUnit->monitor.Wait("end")}));
  for (SSleepUnit* pUnit : {&a, &b}) {
    ASSERT_TRUE(WaitUntil([&] { return pUnit->monitor.HasText("Device Oversleep"); }, 150))
        << pUnit->monitor.Parsed().vTexts.size() << "\n" << ReadFile(pUnit->Output()).substr(0, 8000);
    // Not before the minute and its grace (the last seen time is kept to
    // the second).
    EXPECT_GE(std::chrono::steady_clock::now() - tLeft, std::chrono::seconds(118));
  }
  (void)a.pRun->Terminate();
  (void)b.pRun->Terminate();
}

}  // namespace
