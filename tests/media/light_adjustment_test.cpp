// The light adjustment: its arithmetic and configuration as tables, and whole
// statistics cycles on the camera and statistics stand-ins, converging from
// a dark and from a bright start until it reports the medians and changes
// nothing more.
#include "media/LightAdjustment.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/Sticky.h"
#include "core/UnitPaths.h"
#include "platform/AewStandIn.h"
#include "platform/V4L2StandIn.h"
#include "support/platform/fresh_unit_root.h"
#include "support/platform/stand_in_clock.h"
#include "support/media/v4l2_gain_controller.h"
#include "support/platform/v4l2_session.h"

namespace {

TEST(LightAdjustmentArithmetic, GainStepsTowardsTheGreenBand) {
  struct SCase {
    int iGain, iGreen;
    bool bChanged;
    int iNewGain;
  } aCases[] = {
      {1000, 2, true, 2500},   // dark: gain x 5 / median
      {1000, 0, true, 2000},   // black: doubled
      {900, 9, true, 500},     // bright: gain x 5 / median
      {1000, 3, true, 1666},
      {1000, 4, false, 1000},  // in the band
      {1000, 6, false, 1000},
      {0, 2, true, 1},         // 0 and 1 creep up by one
      {1, 0, true, 2},
      {141312, 0, false, 141312},  // the highest gain cannot rise
      {141312, 9, true, 78506},
      {100000, 2, true, 141312},   // capped
      {1, 7, true, 0},
      {0, 9, false, 0},            // cannot fall below 0
      {-8, 1, true, 1},            // a negative gain read starts from 0
  };
  for (const SCase& c : aCases) {
    int iGain = c.iGain;
    EXPECT_EQ(c.bChanged, CLightAdjustment::ChangeGain(iGain, c.iGreen)) << c.iGain << " @ " << c.iGreen;
    EXPECT_EQ(c.iNewGain, iGain) << c.iGain << " @ " << c.iGreen;
  }
}

TEST(LightAdjustmentArithmetic, BalanceFollowsGreen) {
  struct SCase {
    int iBalance, iColour, iGreen;
    bool bChanged;
    int iNewBalance;
  } aCases[] = {
      {300, 3, 5, true, 500},     // too little colour: green x balance / colour
      {600, 6, 5, true, 500},     // too much colour
      {300, 4, 5, false, 300},    // 4 is above 3: left alone
      {4095, 1, 5, false, 4095},  // the highest balance cannot rise
      {4000, 1, 5, true, 4095},   // capped
      {300, 0, 5, true, 600},     // no colour at all: doubled
      {1, 0, 5, true, 2},         // 0 and 1 creep up by one
      {0, 2, 5, true, 1},
      {300, 3, 3, false, 300},    // equal to green
      {300, 2, 2, false, 300},
      {0, 9, 5, false, 0},        // nothing to lower
      {1, 9, 5, true, 0},
  };
  for (const SCase& c : aCases) {
    int iBalance = c.iBalance;
    EXPECT_EQ(c.bChanged, CLightAdjustment::ChangeColorGain(iBalance, c.iColour, c.iGreen))
        << c.iBalance << " " << c.iColour << "/" << c.iGreen;
    EXPECT_EQ(c.iNewBalance, iBalance) << c.iBalance << " " << c.iColour << "/" << c.iGreen;
  }
}

uint32_t LE32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

TEST(LightAdjustmentArithmetic, WindowsFormACentredGridOf128Pixels) {
  struct SCase {
    int iWidth, iHeight, iHz, iVt, iHStart, iVStart;
  } aCases[] = {
      {640, 480, 5, 3, 0, 48},
      {1920, 1088, 15, 8, 0, 32},
      {1280, 720, 10, 5, 0, 40},
      {704, 576, 5, 4, 32, 32},
      {100, 480, 0, 3, 50, 48},
  };
  for (const SCase& c : aCases) {
    const SLightAdjustmentConfiguration s = CLightAdjustment::Configure(c.iWidth, c.iHeight);
    EXPECT_EQ(c.iHz, s.iHorizontalWindows);
    EXPECT_EQ(c.iVt, s.iVerticalWindows);
    const uint32_t aExpected[16] = {0,  2,  15, 640, 0, 0, 64, 64, static_cast<uint32_t>(c.iHStart),
                                    static_cast<uint32_t>(c.iVStart), static_cast<uint32_t>(c.iHz),
                                    static_cast<uint32_t>(c.iVt), 2, 2, 64, 0};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(aExpected[i], LE32(s.aRecord + 4 * i)) << c.iWidth << " field " << i;
  }
}

// The camera and statistics stand-ins over one last frame, the statistics
// one in place for the light adjustment, and what it writes.
class LightAdjustmentOnStandIns : public ::testing::Test {
 protected:
  LightAdjustmentOnStandIns()
      : m_Camera({plat::MakeStandInNode(plat::EV4L2StandInKind::SENSOR)}, &m_Clock, &m_LastFrame),
        m_Aew(&m_LastFrame) {
    plat::SetAewAccessForTesting(&m_Aew);
  }
  ~LightAdjustmentOnStandIns() override { plat::SetAewAccessForTesting(nullptr); }

  CLightAdjustment* Create() {
    auto* p = new AutoDeleteThreadObjectImpl<CLightAdjustment>(
        [this](const std::string& s) { m_vecLines.push_back(s); });
    p->AddRef();
    return p;
  }
  // One frame from the camera, then one statistics cycle; returns what it
  // wrote, but for the note on statistics equal to the last ones (a still
  // scene gives the same sums every frame).
  std::string Cycle(vrxtest::CV4L2Session& s, CLightAdjustment& la) {
    v4l2_buffer b;
    EXPECT_EQ(0, s.Dequeue(b));
    s.Queue(b.index);
    m_vecLines.clear();
    la.InspectHardwareSensorStatistics();
    std::string sAll;
    for (const auto& l : m_vecLines) {
      if (l != "Similar AEW buffer CRC!\r") sAll += l;
    }
    return sAll;
  }

  vrxtest::CFreshUnitRoot m_Root;
  vrxtest::CJumpingStandInClock m_Clock;
  plat::CStandInLastFrame m_LastFrame;
  plat::CV4L2StandIn m_Camera;
  plat::CAewStandIn m_Aew;
  std::vector<std::string> m_vecLines;
};

TEST_F(LightAdjustmentOnStandIns, ConvergesFromDarkAndBrightStartsThenOnlyReportsTheMedians) {
  struct SStart {
    const char* szName;
    int iGain, iRed, iBlue;
    const char* szFirstStep;
  } aStarts[] = {
      {"dark", 40, 1024, 1024, "Green 0 40->80\r\n"},
      {"bright", 60000, 1024, 1024, "Green 7 60000->42857\r\n"},
      {"dark and too red", 300, 2500, 1024, nullptr},
  };
  for (const SStart& st : aStarts) {
    SCOPED_TRACE(st.szName);
    vrxtest::CV4L2Session s(m_Camera, "/dev/video0");
    v4l2_pix_format f;
    ASSERT_TRUE(s.SetFormat(V4L2_PIX_FMT_NV12, 640, 480, f));
    vrxtest::CV4L2GainController ctl(s);
    ASSERT_TRUE(ctl.SetGainValue(st.iGain));
    ASSERT_TRUE(ctl.SetRedBalanceValue(st.iRed));
    ASSERT_TRUE(ctl.SetBlueBalanceValue(st.iBlue));
    ASSERT_TRUE(s.Start(2));
    CLightAdjustment* pLa = Create();
    pLa->SetGainController(&ctl);
    pLa->SetFrameParams(640, 480);

    std::string sOut;
    int iCycles = 0;
    for (; iCycles < 40; ++iCycles) {
      sOut = Cycle(s, *pLa);
      if (iCycles == 0 && st.szFirstStep) {
        EXPECT_EQ(st.szFirstStep, sOut);
      }
      if (sOut.rfind("Medians", 0) == 0) break;
      EXPECT_TRUE(sOut.rfind("Green ", 0) == 0 || sOut.rfind("Red ", 0) == 0 || sOut.rfind("Blue ", 0) == 0)
          << sOut;
    }
    ASSERT_LT(iCycles, 40) << "never settled";
    int g = -1, r = -1, b = -1, iGain = -1, iRed = -1, iBlue = -1;
    ASSERT_EQ(6, sscanf(sOut.c_str(), "Medians Green:%d Red:%d Blue:%d\r\nGains Gain:%d Red:%d Blue:%d", &g, &r, &b,
                        &iGain, &iRed, &iBlue))
        << sOut;
    EXPECT_GE(g, 4);
    EXPECT_LE(g, 6);
    EXPECT_LE(r, g);
    EXPECT_LE(b, g);
    // What it reports is what the camera has.
    EXPECT_EQ(iGain, ctl.Value(V4L2_CID_GAIN));
    EXPECT_EQ(iRed, ctl.Value(V4L2_CID_RED_BALANCE));
    EXPECT_EQ(iBlue, ctl.Value(V4L2_CID_BLUE_BALANCE));
    // Settled: further frames change nothing.
    for (int i = 0; i < 3; ++i) {
      sOut = Cycle(s, *pLa);
      EXPECT_EQ(0U, sOut.rfind("Medians", 0)) << sOut;
    }
    EXPECT_EQ(iGain, ctl.Value(V4L2_CID_GAIN));
    EXPECT_EQ(iRed, ctl.Value(V4L2_CID_RED_BALANCE));
    pLa->Release();
  }
}

TEST_F(LightAdjustmentOnStandIns, ReportsEachFailureAndTriesAgainNextCycle) {
  vrxtest::CV4L2Session s(m_Camera, "/dev/video0");
  v4l2_pix_format f;
  ASSERT_TRUE(s.SetFormat(V4L2_PIX_FMT_NV12, 640, 480, f));
  ASSERT_TRUE(s.Start(2));
  CLightAdjustment* pLa = Create();

  // No gain controller yet: nothing is adjusted, and the next cycle tries again.
  pLa->SetFrameParams(640, 480);
  EXPECT_EQ("Cannot get gain value.\r", Cycle(s, *pLa));
  vrxtest::CV4L2GainController ctl(s);
  ASSERT_TRUE(ctl.SetGainValue(300));
  pLa->SetGainController(&ctl);
  // The same statistics twice are still used.
  m_vecLines.clear();
  pLa->InspectHardwareSensorStatistics();
  ASSERT_FALSE(m_vecLines.empty());
  EXPECT_EQ("Similar AEW buffer CRC!\r", m_vecLines[0]);
  EXPECT_EQ(0U, m_vecLines[1].rfind("Green ", 0)) << m_vecLines[1];

  // A frame under 128 pixels has no windows: nothing to read, nothing adjusted.
  pLa->SetFrameParams(100, 480);
  const int iGain = ctl.Value(V4L2_CID_GAIN);
  EXPECT_EQ("Failed to read 0 bytes from aew: 0 Success\r\n", Cycle(s, *pLa));
  EXPECT_EQ(iGain, ctl.Value(V4L2_CID_GAIN));
  pLa->Release();
}

TEST(LightAdjustment, ReportsAMissingStatisticsNodeAndASensorItReadsUnderTheRoot) {
  vrxtest::CFreshUnitRoot root;
  // The kernel's node is used when it exists under the root; here it does not.
  struct CNoNode : IAewAccess {
    int Open(const char*, int) override {
      errno = ENOENT;
      return -1;
    }
    int Close(int) override { return 0; }
    int Ioctl(int, unsigned long, void*) override { return 0; }
    ssize_t Read(int, void*, size_t) override { return 0; }
  } noNode;
  plat::SetAewAccessForTesting(&noNode);
  std::vector<std::string> vecLines;
  auto* pLa = new AutoDeleteThreadObjectImpl<CLightAdjustment>([&](const std::string& s) { vecLines.push_back(s); });
  pLa->AddRef();
  pLa->SetFrameParams(640, 480);
  pLa->InspectHardwareSensorStatistics();
  pLa->InspectHardwareSensorStatistics();
  ASSERT_EQ(2U, vecLines.size());
  EXPECT_EQ("Failed to open statistics interface /dev/dm365_aew: 2 No such file or directory.\r\n", vecLines[0]);
  EXPECT_EQ(vecLines[0], vecLines[1]);
  pLa->Release();
  plat::SetAewAccessForTesting(nullptr);
}

// The mt9p011 keeps green in words 1 and 2: a frame whose green sits in the
// band there, with red and blue words far off, settles only when the sensor
// name under the unit root says so.
TEST(LightAdjustment, TakesTheColourWordsOfTheSensorNamedUnderTheRoot) {
  for (bool bMt9p011 : {false, true}) {
    vrxtest::CFreshUnitRoot root;
    if (bMt9p011) {
      ASSERT_EQ(0, system(("mkdir -p " + mu::UnitPath("/sys/bus/i2c/devices/1-0048")).c_str()));
      std::ofstream(mu::UnitPath("/sys/bus/i2c/devices/1-0048/name")) << "mt9p011\n";
    }
    // 640 x 480 NV12, every cell the same: a mid-grey whose sums are 5 in
    // every word; the colour words then read as the mt9p011's would.
    plat::CStandInLastFrame lastFrame;
    std::vector<uint8_t> f(640 * 480 * 3 / 2, 128);
    for (size_t y = 0; y < 480; y += 2)
      for (size_t x = 0; x < 640; x += 2) {
        f[y * 640 + x] = 160;            // position 0
        f[y * 640 + x + 1] = 160;        // position 1
        f[(y + 1) * 640 + x] = 160;      // position 2
        f[(y + 1) * 640 + x + 1] = 40;   // position 3
      }
    lastFrame.Publish(V4L2_PIX_FMT_NV12, 640, 480, f.data(), f.size());
    plat::CAewStandIn aew(&lastFrame);
    plat::SetAewAccessForTesting(&aew);
    struct CFixed : IColorGainController {
      bool GetGainValue(int& i) override { return i = 1000, true; }
      bool SetGainValue(int) override { return true; }
      bool GetBlueBalanceValue(int& i) override { return i = 1000, true; }
      bool SetBlueBalanceValue(int) override { return true; }
      bool GetRedBalanceValue(int& i) override { return i = 1000, true; }
      bool SetRedBalanceValue(int) override { return true; }
    } ctl;
    std::vector<std::string> vecLines;
    auto* pLa = new AutoDeleteThreadObjectImpl<CLightAdjustment>([&](const std::string& s) { vecLines.push_back(s); });
    pLa->AddRef();
    pLa->SetGainController(&ctl);
    pLa->SetFrameParams(640, 480);
    pLa->InspectHardwareSensorStatistics();
    ASSERT_EQ(1U, vecLines.size());
    // Other sensors: green from words 0 and 3 (5 and 1): median 5, blue 5,
    // red 5. The mt9p011: green from words 1 and 2 (5, 5), red 5, blue 1,
    // raised as far as it goes.
    EXPECT_EQ(bMt9p011 ? "Blue 1 (5) 1000->4095\r\n" : "Medians Green:5 Red:5 Blue:5\r\nGains Gain:1000 Red:1000 Blue:1000\r\n",
              vecLines[0]);
    pLa->Release();
    plat::SetAewAccessForTesting(nullptr);
  }
}

}  // namespace
