// PTZ control of the behaviour on the scripted board behind a hub: the
// engine chosen per camera, the status entries preparation makes, the
// commands' results and frames, the location and preset lists, and the
// return of an idle camera to its default location under the test's clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/device/test_board.h"

namespace {

using vrxtest::CHubTestClock;
using vrxtest::CTestBoard;
using vrxtest::CTestBoardHub;
using Frame = std::vector<unsigned char>;
using Frames = std::vector<Frame>;
using C = SCaptureDeviceCommand;
using B = CCaptureDeviceBehaviorBase;
// The hub clock counts in microseconds, so one second is 1000000 of its units.
constexpr long long kSecond = 1000000LL;

// Builds the seven-byte frame a Pelco-D camera is expected to get, with the first command byte
// fixed at 0. Rows that need a value there would have to be written out as bytes.
Frame Pelco(int iAddress, int iCommand2, int iData1, int iData2) {
  Frame f = {0xFF, static_cast<unsigned char>(iAddress), 0, static_cast<unsigned char>(iCommand2),
             static_cast<unsigned char>(iData1), static_cast<unsigned char>(iData2)};
  // The checksum is the sum of the five bytes after the leading 0xFF, modulo 256. Pelco(1, 0x80,
  // 0, 0) sums 0x01 and 0x80, so it ends in 0x81.
  f.push_back(static_cast<unsigned char>((f[1] + f[2] + f[3] + f[4] + f[5]) % 256));
  return f;
}

// A unit with two cameras: Pelco-D address 1 on channel 0 (the selected
// protocol) and VISCA address 2 on channel 1 (its own protocol).
struct SPtzUnit {
  // Leaves a prepared board with nothing pending in the counters, so a test sees only what its own
  // calls write and save.
  SPtzUnit() : rig(7, &clock) {
    Board().ChangeRecords([](SBehaviourRecords& records) {
      records.m_Config.m_vPtzEngines.resize(2);
      // The third value is the protocol index. With -1 the camera follows the protocol selected in
      // the configuration, while 1 on the next line ties that camera to VISCA whatever is
      // selected.
      records.m_Config.m_vPtzEngines[0] = {1, 0, -1};
      records.m_Config.m_vPtzEngines[1] = {2, 1, 1};
    });
    Board().PrepareDevice();
    // Called for its side effect: it moves m_uSeen past whatever preparation wrote. Without it the
    // first frame comparison of a test would also cover those frames.
    Frames();
    rig.Saveable().Clear();
  }
  CTestBoard& Board() { return rig.Board(); }
  // The frames written since the last look.
  std::vector<Frame> Frames() {
    // CameraFrames() hands over the whole list since the start, and the part before m_uSeen is cut
    // off. With 2 frames seen and 3 in the list, one is returned. The list must not shrink between
    // two calls, or the start iterator would lie past the end.
    std::vector<Frame> v = Board().CameraFrames();
    std::vector<Frame> vNew(v.begin() + static_cast<long>(m_uSeen), v.end());
    m_uSeen = v.size();
    return vNew;
  }
  // Moves the time first and then polls once on the calling thread, so a job that became due has
  // run when this returns. There is one poll per call: a test that wants ten ticks has to step ten
  // times instead of jumping ten seconds.
  void Advance(long long llMicroseconds) {
    clock.Advance(llMicroseconds);
    (void)rig.Hub()->GetScheduler()->Poll();
  }
  // Copies the entry out inside the read callback, so the caller can compare it after the records
  // have changed again. A wrong index throws from at() and fails the test instead of reading
  // beyond the vector.
  CCaptureDeviceStatus::SPtzEngineProperties Entry(int iIndex) {
    CCaptureDeviceStatus::SPtzEngineProperties entry;
    Board().ReadRecords([&](const SBehaviourRecords& records) {
      entry = records.m_Status.m_vPtzEngines.at(static_cast<size_t>(iIndex));
    });
    return entry;
  }

  // Must stay declared before rig. Members are built in this order and destroyed in reverse, so
  // the hub that keeps the clock's address never outlives it.
  CHubTestClock clock;
  CTestBoardHub rig;
  size_t m_uSeen = 0;
};

// Angles run clockwise with 0 as up and 90 as right. On a diagonal the speed is split by the sine
// and cosine and the fraction dropped: 100 at 45 degrees gives 70.7, so 70, and 50 at 315 gives
// 35. An axis with speed 0 has neither of its flags set.
TEST(BehaviourPtz, TranslatesAnAngleIntoDirectionsAndSpeeds) {
  struct SCase {
    int iAngle, iSpeed;
    bool bUp, bDown, bLeft, bRight;
    int iPan, iTilt;
  } const cases[] = {
      {0, 100, true, false, false, false, 0, 100},   {45, 100, true, false, false, true, 70, 70},
      {90, 100, false, false, false, true, 100, 0},  {180, 100, false, true, false, false, 0, 100},
      {225, 100, false, true, true, false, 70, 70},  {270, 100, false, false, true, false, 100, 0},
      {315, 50, true, false, true, false, 35, 35},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.iAngle);
    bool bUp, bDown, bLeft, bRight;
    // Starts at -1, outside the expected values, so a speed of 0 passes only when the function
    // really writes it.
    int iPan = -1, iTilt = -1;
    B::TranslateDirectionAndSpeed(c.iAngle, c.iSpeed, bUp, bDown, bLeft, bRight, iPan, iTilt);
    EXPECT_EQ(bUp, c.bUp);
    EXPECT_EQ(bDown, c.bDown);
    EXPECT_EQ(bLeft, c.bLeft);
    EXPECT_EQ(bRight, c.bRight);
    EXPECT_EQ(iPan, c.iPan);
    EXPECT_EQ(iTilt, c.iTilt);
  }
}

TEST(BehaviourPtz, PreparationMakesOneEntryPerCameraAndSendsCamerasHome) {
  SPtzUnit unit;
  std::vector<std::wstring> vProtocols;
  int iMaxLocations = 0;
  unit.Board().ReadRecords([&](const SBehaviourRecords& records) {
    vProtocols = records.m_Config.m_vPtzProtocols;
    iMaxLocations = records.m_Config.m_iMaxPtzStoredLocations;
  });
  EXPECT_EQ(vProtocols, (std::vector<std::wstring>{L"Pelco", L"Visca"}));
  EXPECT_EQ(iMaxLocations, 20);
  EXPECT_EQ(unit.Entry(0).m_wsName, L"PTZ for channel 0");
  EXPECT_EQ(unit.Entry(1).m_wsName, L"PTZ for channel 1");
  EXPECT_EQ(unit.Entry(1).m_iDefaultLocationIndex, -1);
  // Only cameras 0 and 1 are configured, so the index just past them yields null instead of an
  // engine.
  EXPECT_EQ(unit.Board().GetCameraEngineProtocol(2), nullptr);
  EXPECT_NE(unit.Board().GetCameraEngineProtocol(0), unit.Board().GetCameraEngineProtocol(1));

  // VISCA selected: six locations kept; both cameras go to their default
  // locations; a surplus entry goes; the return job stays queued once.
  unit.Board().ChangeRecords([](SBehaviourRecords& records) {
    // Changes what camera 0 resolves to, since its own protocol is -1. The change takes effect
    // with the next PrepareDevice(), which builds the engines from the configuration.
    records.m_Config.m_iSelectedPtzProtocol = 1;
    // Nine names are more than the six kept under VISCA, so preparation has to cut the list.
    records.m_Status.m_vPtzEngines[0].m_vLocationNames.assign(9, L"x");
    records.m_Status.m_vPtzEngines[0].m_iDefaultLocationIndex = 2;
    records.m_Status.m_vPtzEngines[1].m_iDefaultLocationIndex = 4;
    records.m_Status.m_vPtzEngines.resize(3);
  });
  unit.Board().PrepareDevice();
  EXPECT_EQ(unit.Entry(0).m_vLocationNames.size(), 6u);
  // The first byte is 0x80 plus the camera address, and the sixth is the default location index as
  // it stands: 2 for camera 0 and 4 for camera 1. VISCA adds no offset here, unlike Pelco-D.
  EXPECT_EQ(unit.Frames(), (Frames{{0x81, 0x01, 0x04, 0x3F, 0x02, 0x02, 0xFF},
                                   {0x82, 0x01, 0x04, 0x3F, 0x02, 0x04, 0xFF}}))
      << "camera 0 follows the selected protocol, camera 1 keeps its own";
  unit.Board().ReadRecords([](const SBehaviourRecords& records) {
    EXPECT_EQ(records.m_Status.m_vPtzEngines.size(), 2u);
  });
  // The device has been prepared twice by now, once by the unit and once above, so a job added on
  // each preparation would show up as 2.
  EXPECT_EQ(vrxtest::QueuedJobs(unit.rig.Hub()->GetScheduler(), B::RETURN_PTZ_CAMERA_JOB), 1);
}

// An unknown camera gives 0 before anything is logged, while a refused direction on an existing
// camera is logged but writes no frame. Pelco-D numbers locations from 1, so location 0 goes out
// as 0x01, whereas preset 7 on VISCA goes out as 0x07. Full speed upwards is 0x3F, which makes the
// checksum 0x01 + 0x08 + 0x3F = 0x48.
TEST(BehaviourPtz, CommandsGiveTheirResultsFramesAndLogs) {
  struct SCase {
    const char* szName;
    // Wrapping the call lets commands with different parameters share one table and one set of
    // checks.
    std::function<int(CTestBoard&)> fnRun;
    int iResult;
    Frames vFrames;
    const char* szLog;  // null: nothing logged
  } const cases[] = {
      {"move up", [](CTestBoard& b) { return b.MoveCamera(0, 0, 100, -1); }, 1,
       {{0xFF, 0x01, 0x00, 0x08, 0x00, 0x3F, 0x48}}, "PTZ Move"},
      {"move on VISCA", [](CTestBoard& b) { return b.MoveCamera(1, 90, 100, -1); }, 1,
       {{0x82, 0x01, 0x06, 0x01, 0x18, 0x00, 0x02, 0x03, 0xFF}}, "PTZ Move"},
      {"unknown camera", [](CTestBoard& b) { return b.MoveCamera(2, 0, 100, -1); }, 0, {}, nullptr},
      {"negative camera", [](CTestBoard& b) { return b.ZoomCamera(-1, 1, -1); }, 0, {}, nullptr},
      {"zoom direction 5 with a time", [](CTestBoard& b) { return b.ZoomCamera(0, 5, 100); }, 0, {}, "PTZ Zoom"},
      {"zoom direction 5 with time 0 stops", [](CTestBoard& b) { return b.ZoomCamera(0, 5, 0); }, 1,
       {Pelco(1, 0, 0, 0)}, "PTZ Zoom"},
      {"focus direction 0", [](CTestBoard& b) { return b.FocusCamera(0, 0, 0); }, 0, {}, "PTZ Focus"},
      {"focus far", [](CTestBoard& b) { return b.FocusCamera(0, C::FOCUS_FAR, -1); }, 1, {Pelco(1, 0x80, 0, 0)}, "PTZ Focus"},
      {"iris direction 4", [](CTestBoard& b) { return b.SetCameraIris(0, 4, -1); }, 0, {}, "PTZ Iris"},
      {"iris automatic", [](CTestBoard& b) { return b.SetCameraIris(0, C::IRIS_AUTOMATIC, -1); }, 1,
       {Pelco(1, 0x2D, 0, 1)}, "PTZ Iris"},
      {"save location", [](CTestBoard& b) { return b.SaveCameraLocation(0, 0); }, 1,
       {{0xFF, 0x01, 0x00, 0x03, 0x00, 0x01, 0x05}}, "PTZ Save Perspective"},
      {"to location", [](CTestBoard& b) { return b.MoveToCameraLocation(0, 0); }, 1,
       {{0xFF, 0x01, 0x00, 0x07, 0x00, 0x01, 0x09}}, "PTZ Move To Perspective"},
      {"preset", [](CTestBoard& b) { return b.GoToCameraPresetNumber(1, 7); }, 1,
       {{0x82, 0x01, 0x04, 0x3F, 0x02, 0x07, 0xFF}}, "PTZ execute preset"},
      {"menu", [](CTestBoard& b) { return b.DisplayPTZCameraMenu(0); }, 1,
       {{0xFF, 0x01, 0x00, 0x07, 0x00, 0x5F, 0x67}}, "PTZ Menu"},
      {"no menu on VISCA", [](CTestBoard& b) { return b.DisplayPTZCameraMenu(1); }, 0, {}, "PTZ Menu"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    // A new unit per row keeps timed stops, frames and log entries of one command out of the next.
    SPtzUnit unit;
    auto& logger = unit.rig.Hub().Logger();
    // The log may already hold messages from building the unit, so only those behind this position
    // are looked at.
    const size_t uLogged = logger.Messages().size();
    EXPECT_EQ(c.fnRun(unit.Board()), c.iResult);
    EXPECT_EQ(unit.Frames(), c.vFrames);
    const auto vMessages = logger.Messages();
    std::vector<std::string> vPtz;
    for (size_t u = uLogged; u < vMessages.size(); ++u)
      if (vMessages[u].sText.compare(0, 3, "PTZ") == 0) vPtz.push_back(vMessages[u].sText);
    // Comparing whole vectors also fails when a command logs its line twice or adds another PTZ
    // line.
    EXPECT_EQ(vPtz, c.szLog ? std::vector<std::string>{c.szLog} : std::vector<std::string>{});
  }
}

TEST(BehaviourPtz, LocationAndPresetListsChangeTheStatus) {
  SPtzUnit unit;
  CTestBoard& board = unit.Board();
  EXPECT_EQ(board.SetCameraLocationName(0, 3, L"Gate"), 1);
  // Naming index 3 in an empty list fills the places 0 to 2 with empty names, so an index always
  // matches its position.
  EXPECT_EQ(unit.Entry(0).m_vLocationNames, (std::vector<std::wstring>{L"", L"", L"", L"Gate"}));
  EXPECT_EQ(unit.rig.Saveable().Saves(), 1);
  // Valid indexes run from 0 to 19, so 20 is the first one refused.
  EXPECT_EQ(board.SetCameraLocationName(0, 20, L"Far"), 0) << "beyond the 20 stored locations";
  EXPECT_EQ(board.SetCameraLocationName(2, 0, L"Far"), 0);
  EXPECT_EQ(board.EmptyCameraLocationsList(0), 1);
  EXPECT_TRUE(unit.Entry(0).m_vLocationNames.empty());
  EXPECT_EQ(unit.rig.Saveable().Saves(), 2);

  EXPECT_EQ(board.SetPTZPresetName(1, 5, L"Door"), 1);
  EXPECT_EQ(board.SetPTZPresetName(1, 3, L"Yard"), 1);
  EXPECT_EQ(board.SetPTZPresetName(1, 5, L"Door"), 0) << "the same name is no change";
  EXPECT_EQ(board.SetPTZPresetName(1, 5, L"Front"), 1);
  auto vPresets = unit.Entry(1).m_vPresets;
  ASSERT_EQ(vPresets.size(), 2u);
  // Renaming preset 5 changes it in place. The list keeps the order of insertion, 5 before 3, and
  // is not sorted by number.
  EXPECT_EQ(vPresets[0].m_wsName, L"Front");
  EXPECT_EQ(vPresets[1].m_iNumber, 3);
  EXPECT_EQ(board.RemovePTZPreset(1, 9), 0);
  EXPECT_EQ(board.RemovePTZPreset(1, 5), 1);
  EXPECT_EQ(unit.Entry(1).m_vPresets.size(), 1u);
  EXPECT_EQ(board.EmptyCameraPresetsList(1), 1);
  // The second call finds nothing to remove and reports 0, so the result tells whether the list
  // changed.
  EXPECT_EQ(board.EmptyCameraPresetsList(1), 0);
  EXPECT_EQ(board.SetDefaultCameraLocation(1, 8, 30), 1) << "not compared with the list";
  EXPECT_EQ(unit.Entry(1).m_iDefaultLocationIndex, 8);
  EXPECT_EQ(unit.Entry(1).m_iDefaultLocationTime, 30);
  EXPECT_EQ(board.SetDefaultCameraLocation(2, 0, 30), 0);
  // Still 2, both from the location list: the preset and default-location methods change the
  // status without saving it themselves.
  EXPECT_EQ(unit.rig.Saveable().Saves(), 2) << "the command rows save those";
}

// Counter 1 after the action, 11 after ten ticks: home in the tenth tick,
// measured from the last action; a failed write still starts the count.
TEST(BehaviourPtz, AnIdleCameraReturnsToItsDefaultLocation) {
  SPtzUnit unit;
  CTestBoard& board = unit.Board();
  ASSERT_EQ(board.SetDefaultCameraLocation(0, 2, 10), 1);
  // Location index 2 is sent as 3, and the checksum is 0x01 + 0x07 + 0x03 = 0x0B.
  const Frames kHome = {{0xFF, 0x01, 0x00, 0x07, 0x00, 0x03, 0x0B}};
  unit.Advance(5 * kSecond);
  EXPECT_TRUE(unit.Frames().empty()) << "no action yet";

  // Makes the write fail, so the move returns 0 although the action itself was attempted.
  board.Refuse("SendBufferToCameraEngine");
  EXPECT_EQ(board.MoveCamera(0, 90, 50, -1), 0);
  board.Accept("SendBufferToCameraEngine");
  unit.Advance(5 * kSecond);
  ASSERT_EQ(board.ZoomCamera(0, C::ZOOM_IN, -1), 1) << "counts again from here";
  (void)unit.Frames();
  // Nine ticks bring the counter from 1 to 10, which is not yet beyond the 10 configured. The next
  // tick makes it 11 and sends the camera home.
  for (int i = 0; i < 9; ++i) unit.Advance(kSecond);
  EXPECT_TRUE(unit.Frames().empty());
  unit.Advance(kSecond);
  EXPECT_EQ(unit.Frames(), kHome);
  EXPECT_EQ(unit.rig.Hub().Logger().Count("Returning camera ID 1 to default location index 2."), 1);
  // Twenty more ticks are twice the idle time, enough for a second return if the counter were not
  // stopped by the first.
  for (int i = 0; i < 20; ++i) unit.Advance(kSecond);
  EXPECT_TRUE(unit.Frames().empty()) << "sent home once";
}

// The end takes the pending stops off (their context is the behaviour); a
// Pelco-D camera is sent its stop, a VISCA one nothing.
TEST(BehaviourPtz, TerminatingTakesThePendingStopsOff) {
  SPtzUnit unit;
  ASSERT_EQ(unit.Board().MoveCamera(0, 0, 100, 5000), 1);
  ASSERT_EQ(unit.Board().ZoomCamera(1, C::ZOOM_IN, 5000), 1);
  (void)unit.Frames();
  // Fetched before the end and still valid after it, because the scheduler belongs to the hub in
  // the rig and not to the behaviour.
  IScheduler* pMain = unit.rig.Hub()->GetScheduler();
  EXPECT_EQ(vrxtest::QueuedJobs(pMain, "stop moving camera"), 1);
  EXPECT_EQ(vrxtest::QueuedJobs(pMain, "zoom stop"), 1);
  unit.Board().Terminate();
  // Exactly one frame is expected: the Pelco-D stop for address 1. A frame for camera 1 would
  // break the comparison.
  EXPECT_EQ(unit.Frames(), Frames{Pelco(1, 0, 0, 0)});
  EXPECT_EQ(vrxtest::QueuedJobs(pMain, "stop moving camera"), 0);
  EXPECT_EQ(vrxtest::QueuedJobs(pMain, "zoom stop"), 0);
}

}  // namespace
