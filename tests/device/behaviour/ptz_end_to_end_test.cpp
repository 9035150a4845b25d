// PTZ commands over 127.0.0.1: the python monitor sends them as XML to a hub
// whose capture device is the behaviour on the scripted board; the board
// writes the engines' frames to a pseudo-terminal, read back here byte for
// byte, and the timed stops follow as the test moves the scheduler's clock.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/device/pty_camera_line.h"
#include "support/device/test_board.h"
#include "support/messaging/xml_monitor_peer.h"
#include "support/transport/socket_test_support.h"

namespace {

using vrxtest::CHubTestClock;
using vrxtest::CPlainSocketsProvider;
using vrxtest::CPtyCameraLine;
using vrxtest::CTestBoard;
using vrxtest::CTestBoardHub;
using vrxtest::CXmlMonitor;
using Bytes = std::vector<unsigned char>;
using C = SCaptureDeviceCommand;

constexpr int UNIT_DEVICE = 7;
// Microseconds in a millisecond: commands carry their times in milliseconds, while Advance takes
// microseconds.
constexpr long long kMs = 1000;
// Send waits until both this text and kExtension are in what the monitor received, so a reply
// lacking either one fails the wait.
const char kAnswered[] = "vrx:Type=\"Test Message Received\"";
const char kExtension[] = "<vrx:CaptureDeviceStatusExtension ";
const char kRejected[] = "Device Command Rejected";

// Pelco-D with its checksum summed here.
Bytes Pelco(int iAddress, int iCommand2, int iData1, int iData2) {
  Bytes b = {0xFF, static_cast<unsigned char>(iAddress), 0x00, static_cast<unsigned char>(iCommand2),
             static_cast<unsigned char>(iData1), static_cast<unsigned char>(iData2)};
  // The sum leaves out the 0xFF sync byte and keeps the low eight bits: for Pelco(1, 0x08, 0, 63)
  // it is 0x01 + 0x00 + 0x08 + 0x00 + 0x3F = 0x48.
  b.push_back(static_cast<unsigned char>((b[1] + b[2] + b[3] + b[4] + b[5]) & 0xFF));
  return b;
}
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& b : parts) all.insert(all.end(), b.begin(), b.end());
  return all;
}

// Camera index 0: Pelco-D address 1; index 1: VISCA address 1.
struct SPtzServer {
  // The accounts and the engine records are in place before the server starts, so a monitor can
  // only connect to a hub that is already set up.
  SPtzServer() : rig(UNIT_DEVICE, &clock) {
    CAccessPermissionTables& tables = *rig.Hub()->GetAccessPermissionTables();
    tables.SetDefaultPermissions();
    // With unlisted users refused, the login in Send depends on the admin entries added to the two
    // tables below.
    tables.SetAllowUnlistedUsers(false);
    tables.Change([](CAccessPermissionTables::STables& lists) {
      lists.m_vUserPasswordTable.push_back({L"admin", L"adminpw", L""});
      lists.m_vDefaultUserAccessPermissionsTable.push_back({L"admin", DAL_ADMINISTRATIVE});
    });
    Board().ChangeRecords([](SBehaviourRecords& records) {
      records.m_Config.m_iNumVideoChannels = 2;
      records.m_Config.m_vPtzEngines.resize(2);
      records.m_Config.m_vPtzEngines[0] = {1, 0, 0};
      records.m_Config.m_vPtzEngines[1] = {1, 1, 1};
    });
    Board().PrepareDevice();
    Board().SetCameraLine(&line);
    // Clearing here, after the setup, lets the preset test count only the saves its own commands
    // cause.
    rig.Saveable().Clear();
    iPort = vrxtest::FreeTcpPort();
    bServing = rig.Hub()->StartConnectionsServer(&provider, "127.0.0.1", iPort) != nullptr;
  }
  ~SPtzServer() {
    // Connections end while the line, the provider and the clock still exist; the members are then
    // destroyed in reverse order, rig first.
    rig.Hub()->DisconnectEverything();
    Board().SetCameraLine(nullptr);
  }
  CTestBoard& Board() { return rig.Board(); }
  // Each pass polls the hub's scheduler before testing the condition, so queued jobs run on the
  // test's thread. Waiting does not advance the test clock; only Advance does.
  bool PumpUntil(const std::function<bool()>& fnCondition) {
    return vrxtest::PumpUntil(
        provider.Listener(),
        [&] {
          (void)rig.Hub()->GetScheduler()->Poll();
          return fnCondition();
        },
        60000);
  }
  // The poll after the move runs the jobs that have come due before this returns, so a test can
  // read the line straight afterwards.
  void Advance(long long llMicroseconds) {
    clock.Advance(llMicroseconds);
    (void)rig.Hub()->GetScheduler()->Poll();
  }
  // Sends the commands as the logged-in administrator; once all are answered.
  std::unique_ptr<CXmlMonitor> Send(const std::vector<C>& vCommands) {
    std::vector<std::string> vTexts;
    // The loop takes each command by value because the device ID is filled in here; Move leaves it
    // unset.
    for (C command : vCommands) {
      command.m_iDeviceID = UNIT_DEVICE;
      std::string sText;
      EXPECT_TRUE(rig.Hub()->CreateXMLMessageString(command, sText));
      vTexts.push_back(vrxtest::Children(sText));
    }
    auto pMonitor = std::make_unique<CXmlMonitor>();
    if (!pMonitor->Start(iPort, "admin", "adminpw", vTexts)) {
      ADD_FAILURE() << "the python monitor did not start";
      return nullptr;
    }
    // A null result has already recorded a failure, with the received text and the hub's log;
    // callers still assert on the pointer before they use it.
    if (!PumpUntil([&] { return pMonitor->Has(kAnswered) && pMonitor->Has(kExtension); })) {
      ADD_FAILURE() << pMonitor->Received() << rig.Hub().Logger().Dump();
      return nullptr;
    }
    return pMonitor;
  }

  CPtyCameraLine line;  // outlives the board's writes
  CPlainSocketsProvider provider;
  // Declared before rig, which is given its address on construction and must be destroyed first.
  CHubTestClock clock;
  CTestBoardHub rig;
  int iPort = 0;
  bool bServing = false;
};

C Move(int iIndex, int iAngle, int iSpeed, int iTimeMS) {
  C c;
  c.m_eType = C::CMD_MOVE_CAMERA;
  c.m_iIndex = iIndex;
  c.m_iAngle = iAngle;
  c.m_iSpeed = iSpeed;
  c.m_iTimeInMilliseconds = iTimeMS;
  return c;
}

TEST(PtzEndToEnd, AMoveCommandReachesTheLineAsPelcoDAndStopsAfterItsTime) {
  SPtzServer server;
  ASSERT_TRUE(server.line.IsOpen());
  ASSERT_TRUE(server.bServing);
  auto pMonitor = server.Send({Move(0, 0, 100, 500)});
  ASSERT_TRUE(pMonitor);
  // Angle 0 is up (0x08), and speed 100 becomes the top tilt speed 0x3F in the second data byte;
  // the pan speed stays 0.
  EXPECT_EQ(server.line.ReadAvailable(), (Bytes{0xFF, 0x01, 0x00, 0x08, 0x00, 0x3F, 0x48}));
  // Checks the Pelco helper against literal bytes, since the later test builds its expected frames
  // with it.
  EXPECT_EQ(Pelco(1, 0x08, 0, 63), (Bytes{0xFF, 0x01, 0x00, 0x08, 0x00, 0x3F, 0x48}));
  // One microsecond short of the 500 ms, at 499999, no stop may be written; the next Advance(1)
  // reaches the due time exactly.
  server.Advance(500 * kMs - 1);
  EXPECT_TRUE(server.line.ReadAvailable().empty());
  server.Advance(1);
  EXPECT_EQ(server.line.ReadAvailable(), (Bytes{0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(pMonitor->Received().find(kRejected), std::string::npos);
}

// The expected speed bytes use integer division: 70 * 24 / 100 and 70 * 23 / 100 both give 16. The
// stop frame has 0x03 for both directions, which halts pan and tilt.
TEST(PtzEndToEnd, AMoveCommandReachesTheLineAsViscaAndStopsAfterItsTime) {
  SPtzServer server;
  ASSERT_TRUE(server.line.IsOpen());
  ASSERT_TRUE(server.bServing);
  auto pMonitor = server.Send({Move(1, 45, 100, 2000)});
  ASSERT_TRUE(pMonitor);
  // 45 degrees at speed 100: pan and tilt 70, up and right.
  EXPECT_EQ(server.line.ReadAvailable(),
            (Bytes{0x81, 0x01, 0x06, 0x01, 70 * 24 / 100, 70 * 23 / 100, 0x02, 0x01, 0xFF}));
  server.Advance(2000 * kMs - 1);
  EXPECT_TRUE(server.line.ReadAvailable().empty());
  server.Advance(1);
  EXPECT_EQ(server.line.ReadAvailable(), (Bytes{0x81, 0x01, 0x06, 0x01, 0x01, 0x01, 0x03, 0x03, 0xFF}));
}

TEST(PtzEndToEnd, FullSpeedOnBothAxesGivesThePublishedViscaFrame) {
  SPtzServer server;
  ASSERT_TRUE(server.line.IsOpen());
  ASSERT_TRUE(server.bServing);
  // 142 at 45 degrees is 100.4 on each axis: full pan (0x18) and tilt (0x17).
  auto pMonitor = server.Send({Move(1, 45, 142, 2000)});
  ASSERT_TRUE(pMonitor);
  // 0x18 is 24 and 0x17 is 23, the same maxima that the 45 degree test scales by 70 percent.
  EXPECT_EQ(server.line.ReadAvailable(),
            (Bytes{0x81, 0x01, 0x06, 0x01, 0x18, 0x17, 0x02, 0x01, 0xFF}));
  server.Advance(2000 * kMs);
  EXPECT_EQ(server.line.ReadAvailable(), (Bytes{0x81, 0x01, 0x06, 0x01, 0x01, 0x01, 0x03, 0x03, 0xFF}));
}

// The second move, sent before the first one's stop, runs its whole time.
TEST(PtzEndToEnd, ASecondMoveIsNotCutShortByTheFirstOnesStop) {
  SPtzServer server;
  ASSERT_TRUE(server.line.IsOpen());
  ASSERT_TRUE(server.bServing);
  auto pFirst = server.Send({Move(0, 0, 100, 500), Move(1, 90, 100, 500)});
  ASSERT_TRUE(pFirst);
  (void)server.line.ReadAvailable();
  // The first stops are due at 500 ms. The second moves go out at 300 ms, so theirs are due at 800
  // ms.
  server.Advance(300 * kMs);
  auto pSecond = server.Send({Move(0, 180, 100, 500), Move(1, 270, 100, 500)});
  ASSERT_TRUE(pSecond);
  // Down for the Pelco-D camera and left at full pan for the VISCA one, in the order the commands
  // were sent. The first moves' frames were read off above, so they do not show up here.
  EXPECT_EQ(server.line.ReadAvailable(),
            Join({Pelco(1, 0x10, 0, 63), {0x81, 0x01, 0x06, 0x01, 0x18, 0x00, 0x01, 0x03, 0xFF}}));
  // The clock is now at 500 ms, when the replaced stops would have run.
  server.Advance(200 * kMs);
  EXPECT_TRUE(server.line.ReadAvailable().empty()) << "the first moves' stops are gone";
  // This reaches 800 ms, the end of the second moves' own 500 ms.
  server.Advance(300 * kMs);
  // Both stops fall due at once, in either order.
  const Bytes kPelcoStop = Pelco(1, 0, 0, 0);
  const Bytes kViscaStop = {0x81, 0x01, 0x06, 0x01, 0x01, 0x01, 0x03, 0x03, 0xFF};
  const Bytes stops = server.line.ReadAvailable();
  EXPECT_TRUE(stops == Join({kPelcoStop, kViscaStop}) || stops == Join({kViscaStop, kPelcoStop}))
      << stops.size() << " bytes";
}

// Preset names change the status the hub keeps, saved once per change;
// an unknown camera is answered as a refused command and writes nothing.
TEST(PtzEndToEnd, PresetNamesAreSavedAndAnUnknownCameraWritesNothing) {
  SPtzServer server;
  ASSERT_TRUE(server.bServing);
  C name;
  name.m_eType = C::CMD_SET_CAMERA_PRESET_NAME;
  name.m_iIndex = 1;
  name.m_iValue = 4;
  name.m_wsName = L"Gate";
  // Index 5 lies beyond the two engines configured in SPtzServer.
  C unknown = Move(5, 0, 100, 500);
  // The name is sent twice so that the save count below can tell a change from a repeat.
  auto pMonitor = server.Send({name, name, unknown});
  ASSERT_TRUE(pMonitor);
  EXPECT_TRUE(server.line.ReadAvailable().empty());
  EXPECT_EQ(server.rig.Saveable().Saves(), 1) << "the same name again is no change";
  CCaptureDeviceStatus status;
  ASSERT_TRUE(server.rig.Hub()->GetDeviceStatus(UNIT_DEVICE, status));
  ASSERT_EQ(status.m_vPtzEngines.size(), 2u);
  // The list holds just the one named preset; the value 4 does not pad it with empty entries.
  ASSERT_EQ(status.m_vPtzEngines[1].m_vPresets.size(), 1u);
  EXPECT_EQ(status.m_vPtzEngines[1].m_vPresets[0].m_wsName, L"Gate");
}

}  // namespace
