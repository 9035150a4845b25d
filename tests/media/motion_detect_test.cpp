// Visual motion detection: a block moving through a still scene raises the
// motion event once and its end once, a still scene or one that only gets
// darker raises none, comparisons come at the frame interval, and the
// rules' rectangle is clamped to the picture.
#include "media/MotionDetect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/core/scoped_test_logger.h"
#include "support/media/encoded_video_check.h"
#include "support/device/test_board.h"

namespace {

// Records every call the detector makes of its device.
class CRecordingHost : public IMotionDetectionHost {
 public:
  int GetVideoMaxFrameRate(int) override { return m_iMaxFrameRate; }
  SMotionDetectionRules GetMotionDetectionRules(int) override { return m_Rules; }
  SMotionSMSState GetMotionSMSState() override { return m_SMS; }
  bool IsAutomaticSMSAllowed() override { return m_bAutomaticSMSAllowed; }
  void HandleVisualMotionDetectionStatusChange(int iChannel, bool bDetected) override {
    m_vEvents.push_back(std::to_string(iChannel) + (bDetected ? ":on" : ":off"));
  }
  void DistributeVisualMotionSensingReport(SVisualMotionSensing& report) override {
    m_vReports.push_back(report);
  }

  int m_iMaxFrameRate = 5;
  SMotionDetectionRules m_Rules;
  SMotionSMSState m_SMS;
  bool m_bAutomaticSMSAllowed = true;
  std::vector<std::string> m_vEvents;
  std::vector<SVisualMotionSensing> m_vReports;
};

constexpr int W = 160, H = 120;

// A still grey scene with a bright 32 x 32 block whose left edge is at iX
// (no block for iX < 0).
std::vector<uint8_t> Scene(int iX, uint8_t byBackground = 100) {
  std::vector<uint8_t> v(static_cast<size_t>(W * H), byBackground);
  for (int y = 40; y < 72 && iX >= 0; ++y)
    for (int x = iX; x < iX + 32 && x < W; ++x) v[static_cast<size_t>(y * W + x)] = 220;
  return v;
}

struct SRun {
  CRecordingHost host;
  CMotionDetect detect;
  std::vector<int> vNotified;  // frames after which an image SMS was wanted
  explicit SRun(int iChannel = 1) { detect.Initialize(&host, iChannel); }
  void Feed(const std::vector<uint8_t>& frame, int iFrame) {
    detect.SetParams(W, H, W);
    detect.Run(frame.data());
    if (detect.IsNotifyRequired()) vNotified.push_back(iFrame);
  }
};

TEST(MotionDetect, AMovingBlockRaisesTheEventOnceAndItsEndOnce) {
  vrxtest::CScopedTestLogger logger;
  SRun run;
  run.host.m_SMS = {true, true, true};
  int n = 0;
  for (; n < 10; ++n) run.Feed(Scene(0), n);           // still
  for (int x = 0; n < 40; ++n, x += 4) run.Feed(Scene(x), n);  // moving
  for (; n < 70; ++n) run.Feed(Scene(120), n);         // still again
  EXPECT_EQ(run.host.m_vEvents, (std::vector<std::string>{"1:on", "1:off"}));
  // Frame 0 is the reference; a report every 5 frames after it.
  EXPECT_EQ(run.host.m_vReports.size(), 69u / 5);
  for (const SVisualMotionSensing& r : run.host.m_vReports) {
    EXPECT_EQ(r.m_dwChannelIndex, 1u);
    EXPECT_EQ(r.m_iValid, 1);
  }
  EXPECT_EQ(run.vNotified.size(), 1u);
  int iOn = 0, iOff = 0;
  for (const std::string& s : logger.Lines()) {
    iOn += s.find("Motion Detected! [fcount=0 frate=5 smsen=1 smsmotionen=1 imagesend=1]") != std::string::npos;
    iOff += s.find("No motion detected.") != std::string::npos;
  }
  EXPECT_EQ(iOn, 1);
  EXPECT_EQ(iOff, 1);
}

TEST(MotionDetect, ABlockMovingOverTheStandInPictureIsSeenOnceAndItsEndOnce) {
  vrxtest::CScopedTestLogger logger;
  // A still picture of the capture stand-in (one frame's pattern), with and
  // without a dark block crossing it.
  const std::vector<uint8_t> nv12 = vrxtest::PatternNV12(W, H, 12);
  const std::vector<uint8_t> still(nv12.begin(), nv12.begin() + W * H);
  auto WithBlock = [&still](int iX) {
    std::vector<uint8_t> v = still;
    for (int y = 50; y < 90; ++y)
      for (int x = iX; x < iX + 24 && x < W; ++x) v[static_cast<size_t>(y * W + x)] = 10;
    return v;
  };
  SRun moving, quiet;
  for (int n = 0; n < 60; ++n) {
    moving.Feed(n >= 10 && n < 35 ? WithBlock(4 * (n - 10)) : still, n);
    quiet.Feed(still, n);
  }
  EXPECT_EQ(moving.host.m_vEvents, (std::vector<std::string>{"1:on", "1:off"}));
  EXPECT_TRUE(quiet.host.m_vEvents.empty());
}

TEST(MotionDetect, StillOrDarkeningScenesRaiseNothing) {
  vrxtest::CScopedTestLogger logger;
  SRun still;
  for (int n = 0; n < 40; ++n) still.Feed(Scene(50), n);
  EXPECT_TRUE(still.host.m_vEvents.empty());
  ASSERT_FALSE(still.host.m_vReports.empty());
  for (const SVisualMotionSensing& r : still.host.m_vReports) EXPECT_EQ(r.m_dwMotionValue, 0u);

  // Lights off: every pixel darker, none brighter.
  SRun dark;
  for (int n = 0; n < 5; ++n) dark.Feed(Scene(50, 160), n);
  for (int n = 5; n < 15; ++n) dark.Feed(Scene(-1, 20), n);
  EXPECT_TRUE(dark.host.m_vEvents.empty());
  for (const SVisualMotionSensing& r : dark.host.m_vReports) EXPECT_EQ(r.m_dwMotionValue, 0u);
}

TEST(MotionDetect, ImageSmsOnlyWhenEverySwitchAllowsIt) {
  vrxtest::CScopedTestLogger logger;
  struct SCase {
    SMotionSMSState sms;
    bool bAllowed;
    bool bNotify;
  };
  const SCase kCases[] = {{{true, true, true}, true, true},
                          {{false, true, true}, true, false},
                          {{true, false, true}, true, false},
                          {{true, true, false}, true, false},
                          {{true, true, true}, false, false}};
  for (const SCase& c : kCases) {
    SRun run;
    run.host.m_SMS = c.sms;
    run.host.m_bAutomaticSMSAllowed = c.bAllowed;
    for (int n = 0, x = 0; n < 12; ++n, x += 6) run.Feed(Scene(x), n);
    EXPECT_EQ(run.host.m_vEvents, (std::vector<std::string>{"1:on"}));
    EXPECT_EQ(run.vNotified.size(), c.bNotify ? 1u : 0u);
  }
}

TEST(MotionDetect, ComparesAtTheFrameIntervalAfterTheReference) {
  vrxtest::CScopedTestLogger logger;
  SRun run;
  run.host.m_iMaxFrameRate = 25;
  std::vector<size_t> vReportsAt;
  for (int n = 0; n <= 75; ++n) {
    run.Feed(Scene(0), n);
    if (vReportsAt.size() < run.host.m_vReports.size()) vReportsAt.push_back(static_cast<size_t>(n));
  }
  EXPECT_EQ(vReportsAt, (std::vector<size_t>{25, 50, 75}));
  // A new size takes a new reference first; the same size changes nothing.
  run.detect.SetParams(W, H, W);
  run.detect.SetParams(W / 2, H, W);
  run.detect.Run(Scene(0).data());
  EXPECT_EQ(run.host.m_vReports.size(), 3u);

  // A maximum frame rate of 0 is logged and compares every frame.
  SRun every;
  every.host.m_iMaxFrameRate = 0;
  for (int n = 0; n < 4; ++n) every.Feed(Scene(0), n);
  EXPECT_EQ(every.host.m_vReports.size(), 3u);
  bool bLogged = false;
  for (const std::string& s : logger.Lines()) bLogged |= s.find("Max FRate = 0") != std::string::npos;
  EXPECT_TRUE(bLogged);
}

TEST(MotionDetect, LightThresholdDecidesWhatCounts) {
  // Half the pixels go from a to b, the other half from b to a.
  struct SCase {
    uint8_t a, b;
    bool bHasThreshold;
    int iThreshold;
    int iLevel;
  };
  const SCase kCases[] = {
      {50, 90, false, 0, 80000},  // 90 > 64 and 50 < 58: counted both ways
      {20, 60, false, 0, 0},      // 60 <= 64: neither
      {50, 90, true, 10000, 0},   // L = 64: 90 < 128
      {50, 90, true, 2500, 80000},  // L = 16
  };
  for (const SCase& c : kCases) {
    CRecordingHost host;
    host.m_Rules.m_bHasLightThreshold = c.bHasThreshold;
    host.m_Rules.m_iLightThreshold = c.iThreshold;
    CMotionDetect detect;
    detect.Initialize(&host, 0);
    detect.SetParams(W, H, W);
    std::vector<uint8_t> before(W * H), after(W * H);
    for (int i = 0; i < W * H; ++i) {
      before[static_cast<size_t>(i)] = i < W * H / 2 ? c.a : c.b;
      after[static_cast<size_t>(i)] = i < W * H / 2 ? c.b : c.a;
    }
    detect.Run(before.data());
    int iLevel = -1;
    bool bMotion = false;
    detect.CompareBuffers(after.data(), iLevel, bMotion);
    EXPECT_EQ(iLevel, c.iLevel) << int(c.a) << "->" << int(c.b);
    EXPECT_EQ(bMotion, c.iLevel > 0) << int(c.a) << "->" << int(c.b);
  }
}

TEST(MotionDetect, RectangleIsClampedToThePicture) {
  struct SCase {
    int iLeft, iRight, iTop, iBottom;
    int x0, x1, y0, y1;
  };
  const SCase kCases[] = {
      {0, 5000, 0, 10000, 0, 80, 0, 120},       // the left half
      {2500, 7500, 5000, 10000, 40, 120, 60, 120},
      {-500, 20000, -1, 10001, 0, 160, 0, 120},   // beyond the edges: the whole picture
      {6000, 4000, 0, 10000, 96, 96, 0, 120},     // right left of left: nothing across
      {0, 10000, 9000, 1000, 0, 160, 108, 108},   // bottom above top: nothing down
      {12000, 15000, 0, 10000, 160, 160, 0, 120}, // wholly right of the picture
  };
  for (const SCase& c : kCases) {
    SMotionDetectionRules rules;
    rules.m_bHasRectZone = true;
    rules.m_iLeft = c.iLeft;
    rules.m_iRight = c.iRight;
    rules.m_iTop = c.iTop;
    rules.m_iBottom = c.iBottom;
    const CMotionDetect::SPixelZone zone = CMotionDetect::GetPixelZone(rules, W, H);
    EXPECT_EQ(zone.x0, c.x0) << c.iLeft << "," << c.iRight << "," << c.iTop << "," << c.iBottom;
    EXPECT_EQ(zone.x1, c.x1) << c.iLeft << "," << c.iRight << "," << c.iTop << "," << c.iBottom;
    EXPECT_EQ(zone.y0, c.y0) << c.iLeft << "," << c.iRight << "," << c.iTop << "," << c.iBottom;
    EXPECT_EQ(zone.y1, c.y1) << c.iLeft << "," << c.iRight << "," << c.iTop << "," << c.iBottom;
  }
  const CMotionDetect::SPixelZone whole = CMotionDetect::GetPixelZone(SMotionDetectionRules(), W, H);
  EXPECT_EQ(whole.x1 * whole.y1, W * H);
}

TEST(MotionDetect, OnlyTheRectangleIsWatched) {
  vrxtest::CScopedTestLogger logger;
  struct SCase {
    int iLeft, iRight;
    bool bMotion;
  };
  // The block moves in the right half of the picture.
  const SCase kCases[] = {{0, 5000, false}, {5000, 10000, true}, {-100, 30000, true}, {9000, 1000, false}};
  for (const SCase& c : kCases) {
    SRun run;
    run.host.m_Rules.m_bHasRectZone = true;
    run.host.m_Rules.m_iLeft = c.iLeft;
    run.host.m_Rules.m_iRight = c.iRight;
    run.host.m_Rules.m_iBottom = 10000;
    for (int n = 0, x = 84; n < 11; ++n, x += 4) run.Feed(Scene(x), n);
    EXPECT_EQ(!run.host.m_vEvents.empty(), c.bMotion) << c.iLeft << "," << c.iRight;
  }
}

TEST(MotionDetect, ResetLeavesTheMotionStateWithoutAnEvent) {
  vrxtest::CScopedTestLogger logger;
  SRun run;
  for (int n = 0, x = 0; n < 11; ++n, x += 6) run.Feed(Scene(x), n);
  ASSERT_TRUE(run.detect.IsInMotionState());
  run.detect.ResetDetectionParams();
  EXPECT_FALSE(run.detect.IsInMotionState());
  const size_t uReports = run.host.m_vReports.size();
  run.Feed(Scene(0), 11);  // the new reference: no report
  EXPECT_EQ(run.host.m_vReports.size(), uReports);
  EXPECT_EQ(run.host.m_vEvents, (std::vector<std::string>{"1:on"}));
}

TEST(MotionDetect, OverTheBehaviourTheChannelStatusFollowsTheMotion) {
  vrxtest::CScopedTestLogger logger;
  vrxtest::CTestBoard board;
  board.ChangeRecords([](SBehaviourRecords& records) {
    records.m_Status.m_vVideoChannels.resize(1);
    records.m_Status.m_vVideoChannels[0].m_aEncoderParams[MSD_BROADCAST].m_iMaxFrameRate = 5;
  });
  CMotionDetect detect;
  detect.Initialize(&board, 0);
  auto Detected = [&board] {
    bool b = false;
    board.ReadRecords([&b](const SBehaviourRecords& r) { b = r.m_Status.m_vVideoChannels[0].m_bMotionDetected; });
    return b;
  };
  int n = 0;
  for (int x = 0; n < 11; ++n, x += 6) {
    detect.SetParams(W, H, W);
    detect.Run(Scene(x).data());
  }
  EXPECT_EQ(detect.GetFrameInterval(), 5);
  EXPECT_TRUE(Detected());
  for (; n < 30; ++n) detect.Run(Scene(0).data());
  EXPECT_FALSE(Detected());
}

}  // namespace
