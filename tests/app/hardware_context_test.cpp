// Board properties per hardware version.
#include <gtest/gtest.h>

#include "app/HardwareContext.h"

namespace {

// Runs one set of checks over a table of boards, one row for each hardware version, and compares
// each getter of CHardwareContext with a column of that row. The test suite takes the row as its
// parameter, sets its version on a fresh object and then reads the properties back. Versions
// beyond the table, negative ones included, are rows too and expect the defaults. A separate test
// covers an object whose version was never set, which answers differently from those defaults.
struct SBoard {
  int m_iVersion;
  bool m_bConsole, m_bHD, m_bLongWDog, m_bPlayback, m_bSleep, m_bMixing, m_bVideoFormat, m_bECG, m_bSerial;
  // Rows are filled by position, so the order of these fields must match the table's columns; two
  // swapped int fields would still compile.
  int m_iModemA, m_iModemB, m_iWDogEnable, m_iWDogPulse, m_iBatteryLED, m_iLED0, m_iLED1;
  int m_iOutPorts, m_iOutKind, m_iPlatform, m_iPIRClear, m_iPower, m_iSecondPower, m_iBuffer;
  int m_iAction, m_iGPS, m_iPowerCatch, m_iRec0, m_iRec1;
};

// The two buffer sizes that the table uses besides 0, named briefly to keep its columns narrow.
constexpr int S = 1842944, L = 4177920;

// ver con HD  LWD ply slp mix vf  ecg ser  mA  mB  wdE wdP bat LED0 LED1 out knd plt pir pwr pw2 buffer act gps cat rc0 rc1
const SBoard s_aBoards[] = {
    {0, 1, 0, 0, 1, 1, 1, 0, 0, 0, -1, -1, -1, 37, 64, 31, 30, 0, 0, 0, -1, 24, -1, 0, -1, -1, -1, -1, -1},
    {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 28, 27, 48, 37, 49, 31, 30, 4, 0, 0, -1, 24, -1, S, -1, -1, -1, -1, -1},
    {2, 1, 0, 0, 1, 1, 1, 0, 0, 0, 28, 27, 36, 37, 64, 31, 30, 4, 0, 0, -1, 24, -1, S, -1, -1, -1, -1, -1},
    {3, 1, 0, 0, 1, 1, 1, 0, 0, 0, 28, 27, 36, 37, 64, 31, 30, 4, 0, 0, -1, 24, -1, S, -1, -1, -1, -1, -1},
    {4, 1, 0, 0, 1, 0, 1, 0, 1, 0, -1, -1, -1, 37, 30, 31, 30, 0, 0, 0, -1, -1, -1, S, -1, -1, -1, -1, -1},
    {5, 1, 0, 1, 1, 1, 1, 1, 0, 1, 36, 92, -1, 37, 64, 31, 30, 2, 0, 0, 72, 24, -1, S, -1, -1, -1, -1, -1},
    {6, 1, 1, 1, 0, 1, 1, 0, 0, 1, 36, 92, -1, 37, 64, 31, 30, 2, 0, 0, 72, 24, -1, L, -1, -1, -1, -1, -1},
    {7, 1, 0, 1, 1, 1, 1, 1, 0, 1, 36, 92, -1, 37, 64, 31, 30, 2, 0, 0, 72, 24, -1, S, -1, -1, -1, -1, -1},
    {8, 1, 0, 1, 1, 1, 1, 0, 0, 0, 28, 27, -1, 37, 64, 31, 30, 2, 0, 0, -1, 24, -1, L, -1, -1, -1, -1, -1},
    {9, 1, 0, 1, 1, 1, 1, 0, 0, 0, 28, 27, -1, 37, 64, 31, 30, 2, 0, 0, -1, 24, -1, L, -1, -1, -1, -1, -1},
    {10, 1, 0, 0, 1, 1, 1, 0, 0, 0, -1, -1, -1, 42, 64, 46, 45, 0, 0, 1, -1, 35, -1, L, -1, -1, -1, -1, -1},
    {11, 1, 0, 1, 1, 0, 1, 0, 1, 0, -1, -1, -1, 83, 30, 31, 30, 1, 1, 0, -1, -1, 26, S, -1, -1, -1, -1, -1},
    {12, 1, 0, 1, 1, 1, 1, 1, 0, 1, 36, 92, -1, 37, 64, 31, 30, 2, 0, 0, 72, 24, -1, S, -1, -1, 85, -1, -1},
    {13, 1, 0, 1, 1, 1, 1, 0, 0, 0, 28, 27, -1, 37, 64, 31, 30, 1, 2, 0, -1, -1, 24, L, 29, 36, -1, 87, 85},
    // Outside the table: the defaults of a newer board (a negative version indexes nothing).
    {14, 1, 0, 0, 1, 1, 1, 0, 0, 0, -1, -1, -1, 37, 64, 31, 30, 0, 0, 0, -1, 24, -1, 0, -1, -1, -1, -1, -1},
    {255, 1, 0, 0, 1, 1, 1, 0, 0, 0, -1, -1, -1, 37, 64, 31, 30, 0, 0, 0, -1, 24, -1, 0, -1, -1, -1, -1, -1},
    {-1, 1, 0, 0, 1, 1, 1, 0, 0, 0, -1, -1, -1, 37, 64, 31, 30, 0, 0, 0, -1, 24, -1, 0, -1, -1, -1, -1, -1},
};

class HardwareContextByVersion : public ::testing::TestWithParam<SBoard> {};

TEST_P(HardwareContextByVersion, GivesTheBoardsProperties) {
  const SBoard& b = GetParam();
  // A new object for each row, so nothing carries over from another version.
  CHardwareContext hc;
  hc.SetHWVer(b.m_iVersion);
  // Valid means that a version was set, not that the table knows it: 255 and -1 pass here too.
  EXPECT_TRUE(hc.IsValid());
  EXPECT_EQ(hc.GetHWVer(), b.m_iVersion);
  EXPECT_EQ(hc.HasConsoleDisableAbility(), b.m_bConsole);
  EXPECT_EQ(hc.HasHDCapacity(), b.m_bHD);
  EXPECT_EQ(hc.HasLongTimeWDog(), b.m_bLongWDog);
  EXPECT_EQ(hc.HasAudioPlayback(), b.m_bPlayback);
  EXPECT_EQ(hc.HasSleepSupport(), b.m_bSleep);
  EXPECT_EQ(hc.HasAudioMixing(), b.m_bMixing);
  EXPECT_EQ(hc.GetVideoFormat(), b.m_bVideoFormat);
  EXPECT_EQ(hc.HasECG(), b.m_bECG);
  EXPECT_EQ(hc.HasSerialPort(), b.m_bSerial);
  EXPECT_EQ(hc.GetModemPortA(), b.m_iModemA);
  EXPECT_EQ(hc.GetModemPortB(), b.m_iModemB);
  // Only versions 1 to 3 expect an enable port, while every row expects a pulse port.
  EXPECT_EQ(hc.GetWDogEnablePort(), b.m_iWDogEnable);
  EXPECT_EQ(hc.GetWDogPulsePort(), b.m_iWDogPulse);
  EXPECT_EQ(hc.GetBatteryLEDPortIndex(), b.m_iBatteryLED);
  EXPECT_EQ(hc.GetApplicationLEDPortIndex(0), b.m_iLED0);
  EXPECT_EQ(hc.GetApplicationLEDPortIndex(1), b.m_iLED1);
  EXPECT_EQ(hc.GetOutPortsCount(), b.m_iOutPorts);
  EXPECT_EQ(hc.GetOutPortsKind(), b.m_iOutKind);
  EXPECT_EQ(hc.GetPlatformIndex(), b.m_iPlatform);
  EXPECT_EQ(hc.GetPIRClearPortIndex(), b.m_iPIRClear);
  EXPECT_EQ(hc.GetPowerPortIndex(), b.m_iPower);
  // Versions 11 and 13 have -1 as their power port and a number here (26 and 24); version 4 has
  // neither.
  EXPECT_EQ(hc.GetSecondPowerPortIndex(), b.m_iSecondPower);
  EXPECT_EQ(hc.GetVideoCaptureBufferSize(), b.m_iBuffer);
  // The same for every row, so it has no column; before a version is set it is 0.
  EXPECT_EQ(hc.GetAudioHardwareFormat(), 2);
  EXPECT_EQ(hc.GetActionButtonPortIndex(), b.m_iAction);
  EXPECT_EQ(hc.GetGPSReceiverPortIndex(), b.m_iGPS);
  EXPECT_EQ(hc.GetPowerCatchPortIndex(), b.m_iPowerCatch);
  EXPECT_EQ(hc.GetRecordingIndicationPortIndex(0), b.m_iRec0);
  EXPECT_EQ(hc.GetRecordingIndicationPortIndex(1), b.m_iRec1);
}

// The instances are numbered by row, not by version: number 15 is version 255 and number 16 is
// version -1.
INSTANTIATE_TEST_SUITE_P(EveryVersion, HardwareContextByVersion, ::testing::ValuesIn(s_aBoards));

TEST(HardwareContext, BeforeAVersionIsSetNothingIsKnown) {
  CHardwareContext hc;
  EXPECT_FALSE(hc.IsValid());
  // Version 0 is also a real board, so only IsValid tells it from an object that was never set.
  EXPECT_EQ(hc.GetHWVer(), 0);
  EXPECT_FALSE(hc.HasSleepSupport());
  EXPECT_EQ(hc.GetWDogPulsePort(), -1);
  // An unset object gives -1 for the platform and for the kind of output ports, where an unknown
  // version gives 0 for both.
  EXPECT_EQ(hc.GetPlatformIndex(), -1);
  EXPECT_EQ(hc.GetOutPortsKind(), -1);
  EXPECT_EQ(hc.GetOutPortsCount(), 0);
  EXPECT_EQ(hc.GetVideoCaptureBufferSize(), 0);
  EXPECT_EQ(hc.GetAudioHardwareFormat(), 0);
  EXPECT_EQ(hc.GetApplicationLEDPortIndex(2), -1);
  EXPECT_EQ(hc.GetRecordingIndicationPortIndex(-1), -1);
}

}  // namespace
