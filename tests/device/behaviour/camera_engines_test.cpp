// The PTZ engines against a recording camera line and a scheduler whose
// clock the test moves: the Pelco-D and VISCA frames of every operation,
// their timed stops, refusals, and a second action that an older stop does
// not cut short. Pelco-D checksums are summed here, apart from the engine.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "core/Sticky.h"
#include "device/behaviour/CameraEngines.h"
#include "records/CaptureDeviceCommand.h"
#include "support/messaging/hub_test_support.h"

namespace {

using Frame = std::vector<unsigned char>;
using Frames = std::vector<Frame>;
using C = SCaptureDeviceCommand;
// The rig's clock and scheduler are driven in microseconds while the camera commands carry
// milliseconds, so an expected stop time is the command's time multiplied by kMs: 500 ms becomes
// 500 * 1000 = 500000. Its long long type also lets a one-hour wait be written as a product that
// would not fit a 32-bit int.
constexpr long long kMs = 1000;

class CRecordingLine : public ICameraEngineBufferSender {
 public:
  // The frame is copied before the answer is given, so a refused write is recorded too. The
  // failed-write test relies on this: it counts four attempts although m_bAccept is false
  // throughout.
  bool SendBufferToCameraEngine(const unsigned char* pData, int iLength) override {
    m_vFrames.emplace_back(pData, pData + iLength);
    return m_bAccept;
  }
  // Swapping empties the record as it is read, so two looks in a row never show the same frame
  // twice and each expectation covers just what was written since the one before.
  Frames Take() {
    Frames v;
    v.swap(m_vFrames);
    return v;
  }
  bool m_bAccept = true;

 private:
  Frames m_vFrames;
};

// A Pelco-D message with its checksum summed here.
Frame Pelco(int iAddress, int iCommand1, int iCommand2, int iData1, int iData2) {
  Frame f = {0xFF, static_cast<unsigned char>(iAddress), static_cast<unsigned char>(iCommand1),
             static_cast<unsigned char>(iCommand2), static_cast<unsigned char>(iData1),
             static_cast<unsigned char>(iData2)};
  // The sum leaves out the leading 0xFF and is taken in int, so it cannot wrap before the modulo.
  // For address 1, command byte 0x08 and tilt 0x3F it is 1 + 8 + 63 = 72, which is the 0x48
  // spelled out in the first Pelco-D case.
  f.push_back(static_cast<unsigned char>((f[1] + f[2] + f[3] + f[4] + f[5]) % 256));
  return f;
}
// With the four command and data bytes at zero, the checksum equals the address byte, as in FF 01
// 00 00 00 00 01 for camera 1.
Frame PelcoStop(int iAddress) { return Pelco(iAddress, 0, 0, 0, 0); }

SMoveCameraParams MoveParams(int iCamera, int iPan, int iTilt, int iTimeMS, bool bUp, bool bDown,
                             bool bLeft, bool bRight) {
  SMoveCameraParams p;
  p.m_iCameraID = iCamera;
  p.m_iPanSpeed = iPan;
  p.m_iTiltSpeed = iTilt;
  p.m_iTimeMS = iTimeMS;
  p.m_bUp = bUp;
  p.m_bDown = bDown;
  p.m_bLeft = bLeft;
  p.m_bRight = bRight;
  return p;
}
// Serves the zoom, focus and iris parameters alike, because the three structs share these field
// names. The direction is a plain int so that a case can pass a value outside the named
// directions, such as 0 or 7.
template <class T>
T Timed(int iCamera, int iDirection, int iTimeMS) {
  T p;
  p.m_iCameraID = iCamera;
  p.m_iDirection = iDirection;
  p.m_iTimeMS = iTimeMS;
  return p;
}

// The order of the members matters: the scheduler takes the clock's address and both engines take
// the line's and the scheduler's, so these must be built first and destroyed last. Both engines
// write to one line and queue in one scheduler, which lets a test look for effects of one engine
// on the other.
struct SEngineRig {
  vrxtest::CHubTestClock clock;
  CStaticStickyImpl<CScheduler> scheduler{&clock};
  CRecordingLine line;
  CPelco pelco{&line, &scheduler};
  CVisca visca{&line, &scheduler};
  // Moves the clock on and runs the due stops; the frames written since the
  // last look.
  Frames After(long long llMicroseconds) {
    // The clock must move before the poll, otherwise a stop falling due within this step would
    // stay queued until the next call. The result also holds frames written before the step and
    // not yet taken, such as the two Move frames returned by the first After in the replacement
    // test.
    clock.Advance(llMicroseconds);
    (void)scheduler.Poll();
    return line.Take();
  }
};

struct SCase {
  const char* szName;
  std::function<int(ICameraEngineProtocol&)> fnRun;
  int iResult;
  Frames vNow;
  long long llLater;  // microseconds to the stop (0: none is looked for; -1: the next poll)
  Frames vLater;
};

// A fresh rig per case keeps stops, recorded frames and the VISCA focus state from leaking into
// the next one. The results are checked in time order: the answer, the frames written at once, the
// stop, then an hour of silence.
void RunCases(const std::vector<SCase>& cases, bool bVisca) {
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    SEngineRig rig;
    // One branch has to be cast to the interface because CVisca and CPelco are different types
    // with no common one; the other then converts to the same base reference. No engine is copied.
    ICameraEngineProtocol& engine =
        bVisca ? static_cast<ICameraEngineProtocol&>(rig.visca) : rig.pelco;
    EXPECT_EQ(c.fnRun(engine), c.iResult);
    EXPECT_EQ(rig.line.Take(), c.vNow);
    if (c.llLater < 0) {
      EXPECT_EQ(rig.After(0), c.vLater);
    }
    if (c.llLater > 0) {
      // The stop is pinned to the microsecond. For a 500 ms command the clock moves 499999 and
      // nothing may go out, then 1 more and the stop must be there.
      EXPECT_EQ(rig.After(c.llLater - 1), Frames{}) << "the stop came early";
      EXPECT_EQ(rig.After(1), c.vLater);
    }
    // Nothing else stays behind.
    EXPECT_EQ(rig.After(3600 * 1000 * kMs), Frames{});
  }
}

// Speeds of 0 to 100 end up as 0 to 63 with the fraction dropped: 100 gives 63 (0x3F), 50 gives
// 31, 1 gives 0. Directions combine as bits, so down and left are 0x10 | 0x04. Saved location 0
// travels as preset 1, while GoPreset sends its number unchanged. A time of -1 queues no stop, and
// zoom or focus with time 0 writes the stop at once in place of the drive.
TEST(PelcoEngine, EachOperationWritesItsMessageAndItsTimedStop) {
  const std::vector<SCase> cases = {
      {"move up for 500 ms",
       [](ICameraEngineProtocol& e) { return e.Move(MoveParams(1, 0, 100, 500, true, false, false, false)); },
       CER_SENT, {{0xFF, 0x01, 0x00, 0x08, 0x00, 0x3F, 0x48}}, 500 * kMs, {{0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}}},
      {"move down left at half speed",
       [](ICameraEngineProtocol& e) { return e.Move(MoveParams(3, 50, 1, 20, false, true, true, false)); },
       CER_SENT, {Pelco(3, 0x00, 0x10 | 0x04, 31, 0)}, 20 * kMs, {PelcoStop(3)}},
      {"move with no direction still carries the speeds",
       [](ICameraEngineProtocol& e) { return e.Move(MoveParams(1, 100, 100, -1, false, false, false, false)); },
       CER_SENT, {Pelco(1, 0, 0, 63, 63)}, 0, {}},
      {"zoom in never stopped", [](ICameraEngineProtocol& e) { return e.Zoom(Timed<SZoomCameraParams>(2, C::ZOOM_IN, -1)); },
       CER_SENT, {{0xFF, 0x02, 0x00, 0x20, 0x00, 0x00, 0x22}}, 0, {}},
      {"zoom out", [](ICameraEngineProtocol& e) { return e.Zoom(Timed<SZoomCameraParams>(2, C::ZOOM_OUT, 100)); },
       CER_SENT, {Pelco(2, 0, 0x40, 0, 0)}, 100 * kMs, {PelcoStop(2)}},
      {"zoom with an unknown direction", [](ICameraEngineProtocol& e) { return e.Zoom(Timed<SZoomCameraParams>(2, 0, 100)); },
       CER_INVALID_DIRECTION, {}, 0, {}},
      {"zoom with time 0 stops whatever the direction",
       [](ICameraEngineProtocol& e) { return e.Zoom(Timed<SZoomCameraParams>(2, 0, 0)); }, CER_SENT, {PelcoStop(2)}, 0, {}},
      {"focus near", [](ICameraEngineProtocol& e) { return e.Focus(Timed<SCameraFocusParams>(1, C::FOCUS_NEAR, 10)); },
       CER_SENT, {Pelco(1, 0x01, 0, 0, 0)}, 10 * kMs, {PelcoStop(1)}},
      {"focus far", [](ICameraEngineProtocol& e) { return e.Focus(Timed<SCameraFocusParams>(1, C::FOCUS_FAR, 10)); },
       CER_SENT, {Pelco(1, 0, 0x80, 0, 0)}, 10 * kMs, {PelcoStop(1)}},
      {"automatic focus has no stop",
       [](ICameraEngineProtocol& e) { return e.Focus(Timed<SCameraFocusParams>(1, C::FOCUS_AUTOMATIC, 10)); }, CER_SENT,
       {Pelco(1, 0, 0x2B, 0, 0)}, 0, {}},
      {"focus with time 0 and no direction stops",
       [](ICameraEngineProtocol& e) { return e.Focus(Timed<SCameraFocusParams>(1, 0, 0)); }, CER_SENT, {PelcoStop(1)}, 0, {}},
      {"iris open", [](ICameraEngineProtocol& e) { return e.SetIris(Timed<SCameraIrisParams>(1, C::IRIS_OPEN, 10)); },
       CER_SENT, {Pelco(1, 0x02, 0, 0, 0)}, 10 * kMs, {PelcoStop(1)}},
      {"iris close", [](ICameraEngineProtocol& e) { return e.SetIris(Timed<SCameraIrisParams>(1, C::IRIS_CLOSE, 10)); },
       CER_SENT, {Pelco(1, 0x04, 0, 0, 0)}, 10 * kMs, {PelcoStop(1)}},
      {"automatic iris", [](ICameraEngineProtocol& e) { return e.SetIris(Timed<SCameraIrisParams>(1, C::IRIS_AUTOMATIC, 10)); },
       CER_SENT, {Pelco(1, 0, 0x2D, 0, 1)}, 0, {}},
      {"save location 0", [](ICameraEngineProtocol& e) { return e.SaveAs(1, 0); }, CER_SENT,
       {{0xFF, 0x01, 0x00, 0x03, 0x00, 0x01, 0x05}}, 0, {}},
      {"move to location 0", [](ICameraEngineProtocol& e) { return e.MoveTo(1, 0); }, CER_SENT,
       {{0xFF, 0x01, 0x00, 0x07, 0x00, 0x01, 0x09}}, 0, {}},
      {"menu", [](ICameraEngineProtocol& e) { return e.DisplayMenu(1); }, CER_SENT,
       {{0xFF, 0x01, 0x00, 0x07, 0x00, 0x5F, 0x67}}, 0, {}},
      {"preset 200", [](ICameraEngineProtocol& e) { return e.GoPreset(4, 200); }, CER_SENT, {Pelco(4, 0, 0x07, 0, 200)}, 0, {}},
      {"camera 257 is address 1", [](ICameraEngineProtocol& e) { return e.GoPreset(257, 5); }, CER_SENT,
       {Pelco(1, 0, 0x07, 0, 5)}, 0, {}},
  };
  RunCases(cases, false);
}

// The first byte is 0x80 combined with the camera number: 0x82 for camera 2, 0x89 for camera 9.
// Full speed is 0x18 for pan and 0x17 for tilt; 50 gives 12 and 11. Unlike Pelco-D, a zoom with
// time 0 writes nothing at once and leaves the stop to the next poll, which is what llLater -1
// looks for. Iris packets have no timed stop.
TEST(ViscaEngine, EachOperationWritesItsPacketAndItsTimedStop) {
  const Frame kPanTiltStop1 = {0x81, 0x01, 0x06, 0x01, 0x01, 0x01, 0x03, 0x03, 0xFF};
  const std::vector<SCase> cases = {
      {"move right and up for 2 s",
       [](ICameraEngineProtocol& e) { return e.Move(MoveParams(1, 100, 100, 2000, true, false, false, true)); },
       CER_SENT, {{0x81, 0x01, 0x06, 0x01, 0x18, 0x17, 0x02, 0x01, 0xFF}}, 2000 * kMs, {kPanTiltStop1}},
      {"left and right drive right, up and down drive up",
       [](ICameraEngineProtocol& e) { return e.Move(MoveParams(1, 50, 50, -1, true, true, true, true)); },
       CER_SENT, {{0x81, 0x01, 0x06, 0x01, 12, 11, 0x02, 0x01, 0xFF}}, 0, {}},
      {"no flag sends the stop directions with the speeds",
       [](ICameraEngineProtocol& e) { return e.Move(MoveParams(1, 100, 0, -1, false, false, false, false)); },
       CER_SENT, {{0x81, 0x01, 0x06, 0x01, 0x18, 0x00, 0x03, 0x03, 0xFF}}, 0, {}},
      {"zoom out with time 0 stops on the next poll",
       [](ICameraEngineProtocol& e) { return e.Zoom(Timed<SZoomCameraParams>(1, C::ZOOM_OUT, 0)); }, CER_SENT, {}, -1,
       {{0x81, 0x01, 0x04, 0x07, 0x00, 0xFF}}},
      {"zoom in", [](ICameraEngineProtocol& e) { return e.Zoom(Timed<SZoomCameraParams>(1, C::ZOOM_IN, 30)); }, CER_SENT,
       {{0x81, 0x01, 0x04, 0x07, 0x02, 0xFF}}, 30 * kMs, {{0x81, 0x01, 0x04, 0x07, 0x00, 0xFF}}},
      {"zoom with an unknown direction", [](ICameraEngineProtocol& e) { return e.Zoom(Timed<SZoomCameraParams>(1, 0, 30)); },
       CER_INVALID_DIRECTION, {}, 0, {}},
      {"focus far", [](ICameraEngineProtocol& e) { return e.Focus(Timed<SCameraFocusParams>(1, C::FOCUS_FAR, 30)); },
       CER_SENT, {{0x81, 0x01, 0x04, 0x08, 0x02, 0xFF}}, 30 * kMs, {{0x81, 0x01, 0x04, 0x08, 0x00, 0xFF}}},
      {"focus with an unknown direction", [](ICameraEngineProtocol& e) { return e.Focus(Timed<SCameraFocusParams>(1, 7, 30)); },
       CER_INVALID_DIRECTION, {}, 0, {}},
      {"iris close ignores the time", [](ICameraEngineProtocol& e) { return e.SetIris(Timed<SCameraIrisParams>(9, C::IRIS_CLOSE, 30)); },
       CER_SENT, {{0x89, 0x01, 0x04, 0x0B, 0x03, 0xFF}}, 0, {}},
      {"iris open", [](ICameraEngineProtocol& e) { return e.SetIris(Timed<SCameraIrisParams>(1, C::IRIS_OPEN, 0)); },
       CER_SENT, {{0x81, 0x01, 0x04, 0x0B, 0x02, 0xFF}}, 0, {}},
      {"automatic iris", [](ICameraEngineProtocol& e) { return e.SetIris(Timed<SCameraIrisParams>(0x85, C::IRIS_AUTOMATIC, 0)); },
       CER_SENT, {{0x85, 0x01, 0x04, 0x0B, 0x00, 0xFF}}, 0, {}},
      {"iris with an unknown direction", [](ICameraEngineProtocol& e) { return e.SetIris(Timed<SCameraIrisParams>(1, 0, 0)); },
       CER_INVALID_DIRECTION, {}, 0, {}},
      {"save location 3", [](ICameraEngineProtocol& e) { return e.SaveAs(2, 3); }, CER_SENT,
       {{0x82, 0x01, 0x04, 0x3F, 0x01, 0x03, 0xFF}}, 0, {}},
      {"move to location 3", [](ICameraEngineProtocol& e) { return e.MoveTo(2, 3); }, CER_SENT,
       {{0x82, 0x01, 0x04, 0x3F, 0x02, 0x03, 0xFF}}, 0, {}},
      {"no menu", [](ICameraEngineProtocol& e) { return e.DisplayMenu(1); }, CER_NOT_SUPPORTED, {}, 0, {}},
  };
  RunCases(cases, true);
}

// Three calls give four packets because the engine remembers the automatic mode: the first near
// command is preceded by the switch to manual, the second is not. The time of -1 keeps stop
// packets out of the sequence.
TEST(ViscaEngine, NearAfterAutomaticFocusSwitchesToManualFirst) {
  SEngineRig rig;
  EXPECT_EQ(rig.visca.Focus(Timed<SCameraFocusParams>(1, C::FOCUS_AUTOMATIC, -1)), CER_SENT);
  EXPECT_EQ(rig.visca.Focus(Timed<SCameraFocusParams>(1, C::FOCUS_NEAR, -1)), CER_SENT);
  EXPECT_EQ(rig.visca.Focus(Timed<SCameraFocusParams>(1, C::FOCUS_NEAR, -1)), CER_SENT);
  const Frames expected = {{0x81, 0x01, 0x04, 0x38, 0x02, 0xFF},
                           {0x81, 0x01, 0x04, 0x38, 0x03, 0xFF},
                           {0x81, 0x01, 0x04, 0x08, 0x03, 0xFF},
                           {0x81, 0x01, 0x04, 0x08, 0x03, 0xFF}};
  EXPECT_EQ(rig.line.Take(), expected);
}

// Four calls leave exactly four frames, so a refused write is not repeated, and the empty queue
// shows that neither timed command left a stop behind for a drive that did not start.
TEST(CameraEngines, AFailedWriteIsReportedAndSchedulesNoStop) {
  SEngineRig rig;
  rig.line.m_bAccept = false;
  EXPECT_EQ(rig.pelco.Move(MoveParams(1, 10, 10, 100, true, false, false, false)), CER_SEND_FAILED);
  EXPECT_EQ(rig.visca.Zoom(Timed<SZoomCameraParams>(1, C::ZOOM_IN, 100)), CER_SEND_FAILED);
  EXPECT_EQ(rig.pelco.SaveAs(1, 0), CER_SEND_FAILED);
  EXPECT_EQ(rig.visca.GoPreset(1, 0), CER_SEND_FAILED);
  EXPECT_EQ(rig.line.Take().size(), 4u);
  EXPECT_EQ(rig.scheduler.GetQueueLength(), 0);
}

// A second action before the first one's stop runs its own full time; the
// other camera's stop and another VISCA drive's stop are left alone.
TEST(CameraEngines, AnOlderStopDoesNotCutANewActionShort) {
  // Traced for Pelco-D: both cameras start at 0 ms, camera 1 is driven again at 300 ms. Camera 2
  // stops at 500 ms as first planned, while camera 1 stays silent until 300 + 500 = 800 ms.
  SEngineRig rig;
  const Frame kMove = {0xFF, 0x01, 0x00, 0x08, 0x00, 0x3F, 0x48};
  ASSERT_EQ(rig.pelco.Move(MoveParams(1, 0, 100, 500, true, false, false, false)), CER_SENT);
  ASSERT_EQ(rig.pelco.Move(MoveParams(2, 0, 100, 500, true, false, false, false)), CER_SENT);
  EXPECT_EQ(rig.After(300 * kMs).size(), 2u);
  ASSERT_EQ(rig.pelco.Move(MoveParams(1, 0, 100, 500, true, false, false, false)), CER_SENT);
  EXPECT_EQ(rig.line.Take(), Frames{kMove}) << "no stop goes out for the replaced one";
  EXPECT_EQ(rig.After(200 * kMs), Frames{PelcoStop(2)});
  EXPECT_EQ(rig.After(299 * kMs), Frames{});
  EXPECT_EQ(rig.After(1 * kMs), Frames{PelcoStop(1)});

  const Frame kZoomStop = {0x81, 0x01, 0x04, 0x07, 0x00, 0xFF};
  const Frame kPanTiltStop = {0x81, 0x01, 0x06, 0x01, 0x01, 0x01, 0x03, 0x03, 0xFF};
  ASSERT_EQ(rig.visca.Zoom(Timed<SZoomCameraParams>(1, C::ZOOM_IN, 400)), CER_SENT);
  ASSERT_EQ(rig.visca.Move(MoveParams(1, 100, 0, 400, false, false, false, true)), CER_SENT);
  (void)rig.After(200 * kMs);
  // Driving left replaces the stop of the drive to the right, though the direction differs, but
  // not the zoom's stop on the same camera. Counted from the two VISCA commands, the zoom stops at
  // 400 ms and the pan and tilt at 200 + 400 = 600 ms.
  ASSERT_EQ(rig.visca.Move(MoveParams(1, 100, 0, 400, false, false, true, false)), CER_SENT);
  (void)rig.line.Take();
  EXPECT_EQ(rig.After(200 * kMs), Frames{kZoomStop});
  EXPECT_EQ(rig.After(200 * kMs), Frames{kPanTiltStop});
  EXPECT_EQ(rig.scheduler.GetQueueLength(), 0);
}

// Emptying the scheduler sends the pending Pelco-D stops, not the VISCA ones.
TEST(CameraEngines, AbortedStopsStopPelcoCamerasOnly) {
  SEngineRig rig;
  ASSERT_EQ(rig.pelco.Move(MoveParams(5, 0, 100, 500, true, false, false, false)), CER_SENT);
  ASSERT_EQ(rig.visca.Move(MoveParams(5, 0, 100, 500, true, false, false, false)), CER_SENT);
  (void)rig.line.Take();
  // The count of 2 shows that both engines had a stop queued, so the single frame that follows is
  // a difference in how each handles the abort and not a missing job.
  EXPECT_EQ(rig.scheduler.AbortAll(), 2);
  EXPECT_EQ(rig.line.Take(), Frames{PelcoStop(5)});
}

}  // namespace
