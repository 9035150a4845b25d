// The board properties per hardware version: one row per property, one
// column per version 0..13, and the value a newer board gets.
#include "app/HardwareContext.h"

namespace {

// Also the array length in ByColumn's parameter, so a row with more or fewer than 14 entries does
// not compile. A new version needs a new column in every row.
constexpr int kVersions = CHardwareContext::kKnownVersions;
// S and L are short names that keep the capture buffer row aligned with the other columns.
constexpr int32_t S = CHardwareContext::kSmallCaptureBufferSize;
constexpr int32_t L = CHardwareContext::kLargeCaptureBufferSize;

// The value of the column, or the default outside the table.
template <class T>
T ByColumn(int iColumn, const T (&aValues)[kVersions], T tDefault) {
  // Only the lower bound is tested, because Column() already turns versions above the table into
  // -1. For the pulse pin, version 10 gives 42, while version 20 becomes column -1 and gives the
  // default 37.
  return iColumn < 0 ? tDefault : aValues[iColumn];
}

//                                   0   1   2   3   4   5   6   7   8   9  10  11  12  13
const bool s_abConsoleDisable[]   = {1,  0,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1};
// Version 6 alone, which is also the only version without audio playback in the row after next.
const bool s_abHDCapacity[]       = {0,  0,  0,  0,  0,  0,  1,  0,  0,  0,  0,  0,  0,  0};
const bool s_abLongTimeWDog[]     = {0,  0,  0,  0,  0,  1,  1,  1,  1,  1,  0,  1,  1,  1};
const bool s_abAudioPlayback[]    = {1,  1,  1,  1,  1,  1,  0,  1,  1,  1,  1,  1,  1,  1};
// Versions 1, 4 and 11 have no sleep support.
const bool s_abSleepSupport[]     = {1,  0,  1,  1,  0,  1,  1,  1,  1,  1,  1,  0,  1,  1};
const bool s_abAudioMixing[]      = {1,  0,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1};
// Versions 5, 7 and 12; version 6 shares their modem, PIR and serial port entries but not this
// one.
const bool s_abVideoFormat[]      = {0,  0,  0,  0,  0,  1,  0,  1,  0,  0,  0,  0,  1,  0};
// Versions 4 and 11, the same two whose battery LED is on pin 30.
const bool s_abECG[]              = {0,  0,  0,  0,  1,  0,  0,  0,  0,  0,  0,  1,  0,  0};
const bool s_abSerialPort[]       = {0,  0,  0,  0,  0,  1,  1,  1,  0,  0,  0,  0,  1,  0};
// In the pin rows -1 means that the board has no such pin. Both modem rows have -1 in the same
// columns (0, 4, 10 and 11), so a board has both modem pins or neither.
const int32_t s_aiModemA[]        = {-1, 28, 28, 28, -1, 36, 36, 36, 28, 28, -1, -1, 36, 28};
const int32_t s_aiModemB[]        = {-1, 27, 27, 27, -1, 92, 92, 92, 27, 27, -1, -1, 92, 27};
// A pin number has a meaning only together with its version: 36 is the watchdog enable on versions
// 2 and 3, modem pin A on 5, 6, 7 and 12, and the GPS receiver on 13.
const int32_t s_aiWDogEnable[]    = {-1, 48, 36, 36, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
// Every version has a pulse pin, even those without an enable pin; only versions 10 and 11 move it
// away from 37.
const int32_t s_aiWDogPulse[]     = {37, 37, 37, 37, 37, 37, 37, 37, 37, 37, 42, 83, 37, 37};
// On versions 4 and 11 this is pin 30, which is also application LED 1 there, so driving one
// drives the other.
const int32_t s_aiBatteryLED[]    = {64, 49, 64, 64, 30, 64, 64, 64, 64, 64, 64, 30, 64, 64};
const int32_t s_aiAppLED0[]       = {31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 46, 31, 31, 31};
const int32_t s_aiAppLED1[]       = {30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 45, 30, 30, 30};
// Four ports on versions 1 to 3, two on 5 to 9 and 12, one on 11 and 13, none on 0, 4 and 10.
const int32_t s_aiOutPorts[]      = {0,  4,  4,  4,  0,  2,  2,  2,  2,  2,  0,  1,  2,  1};
// Differs from 0 only on the two boards with a single port. Boards without ports also hold 0, so
// the kind says nothing about whether ports exist; the count does.
const int32_t s_aiOutPortsKind[]  = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  1,  0,  2};
// Only version 10 uses the second register layout.
const int32_t s_aiPlatform[]      = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  1,  0,  0,  0};
const int32_t s_aiPIRClear[]      = {-1, -1, -1, -1, -1, 72, 72, 72, -1, -1, -1, -1, 72, -1};
// Versions 4, 11 and 13 have no pin here; 11 and 13 have one in the second power row instead, and
// version 4 has neither.
const int32_t s_aiPower[]         = {24, 24, 24, 24, -1, 24, 24, 24, 24, 24, 35, -1, 24, -1};
const int32_t s_aiSecondPower[]   = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 26, -1, 24};
// The large size goes to versions 6, 8, 9, 10 and 13; version 0 has size 0.
const int32_t s_aiCaptureBuffer[] = {0,  S,  S,  S,  S,  S,  L,  S,  L,  L,  L,  S,  S,  L};
const int32_t s_aiActionButton[]  = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 29};
const int32_t s_aiGPSReceiver[]   = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 36};
// Pin 85 is the power catch on version 12 but the second recording pin on version 13.
const int32_t s_aiPowerCatch[]    = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 85, -1};
const int32_t s_aiRecording0[]    = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 87};
const int32_t s_aiRecording1[]    = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 85};

}  // namespace

// The state before SetHWVer has pins at -1 and features off. The port kind and platform index
// start at -1, not at the 0 that an unknown version gets, so an unset context selects no GPIO
// layout.
CHardwareContext::CHardwareContext()
    : m_bValid(false),
      m_bConsoleDisableAbility(false),
      m_bHDCapacity(false),
      m_bLongTimeWDog(false),
      m_bAudioPlayback(false),
      m_bSleepSupport(false),
      m_bAudioMixing(false),
      m_bVideoFormat(false),
      m_bECG(false),
      m_bSerialPort(false),
      m_iHWVer(0),
      m_iModemPortA(-1),
      m_iModemPortB(-1),
      m_iWDogEnablePort(-1),
      m_iWDogPulsePort(-1),
      m_iBatteryLEDPort(-1),
      m_aiApplicationLEDPorts{-1, -1},
      m_iOutPortsCount(0),
      m_iOutPortsKind(-1),
      m_iPlatformIndex(-1),
      m_iPIRClearPort(-1),
      m_iPowerPort(-1),
      m_iSecondPowerPort(-1),
      m_iVideoCaptureBufferSize(0),
      m_iAudioHardwareFormat(0),
      m_iActionButtonPort(-1),
      m_iGPSReceiverPort(-1),
      m_iPowerCatchPort(-1),
      m_aiRecordingIndicationPorts{-1, -1} {}

// The version has to be stored before the Calc calls, since each table lookup goes through
// Column(), which reads it. The Calc calls do not depend on each other. The context becomes valid
// for any version, including one outside the table, and a second call overwrites every property.
void CHardwareContext::SetHWVer(int iHWVer) {
  m_iHWVer = iHWVer;
  m_bValid = true;
  CalcConsoleDisableAbility();
  CalcHDCapacity();
  CalcLongTimeWDog();
  CalcAudioPlaybackProp();
  CalcSleepSupport();
  CalcAudioMixingProp();
  CalcVideoFormat();
  CalcECG();
  CalcSerialPort();
  CalcModemPorts();
  CalcWDogPorts();
  CalcBatteryLEDPortIndex();
  CalcApplicationLEDPortIndex();
  CalcOutPorts();
  CalcPlatformIndex();
  CalcPIRClearPortIndex();
  CalcPowerPortIndex();
  CalcVideoCaptureBufferSize();
  CalcAudioHardwareFormat();
  CalcActionButtonPortIndex();
  CalcGPSReceiver();
  CalcPowerCatchPortIndex();
  CalcRecordingIndicationPortIndices();
}

// Folds both kinds of unknown version, negative and 14 or above, into the single value that
// ByColumn tests for.
int CHardwareContext::Column() const { return (m_iHWVer >= 0 && m_iHWVer < kVersions) ? m_iHWVer : -1; }

// The index is checked before the array access, so a caller may pass any value and treat -1 as no
// pin.
int CHardwareContext::GetApplicationLEDPortIndex(int iIndex) const {
  return (iIndex == 0 || iIndex == 1) ? m_aiApplicationLEDPorts[iIndex] : -1;
}

int CHardwareContext::GetRecordingIndicationPortIndex(int iIndex) const {
  return (iIndex == 0 || iIndex == 1) ? m_aiRecordingIndicationPorts[iIndex] : -1;
}

// A board newer than the table (or a version below 0, which indexes
// nothing) gets the values most boards share: no modem or PIR pins, pulse
// pin 37 without an enable pin, power pin 24, sleep support, no extras.
void CHardwareContext::CalcConsoleDisableAbility() {
  m_bConsoleDisableAbility = ByColumn(Column(), s_abConsoleDisable, true);
}
void CHardwareContext::CalcHDCapacity() { m_bHDCapacity = ByColumn(Column(), s_abHDCapacity, false); }
void CHardwareContext::CalcLongTimeWDog() { m_bLongTimeWDog = ByColumn(Column(), s_abLongTimeWDog, false); }
void CHardwareContext::CalcAudioPlaybackProp() { m_bAudioPlayback = ByColumn(Column(), s_abAudioPlayback, true); }
void CHardwareContext::CalcSleepSupport() { m_bSleepSupport = ByColumn(Column(), s_abSleepSupport, true); }
void CHardwareContext::CalcAudioMixingProp() { m_bAudioMixing = ByColumn(Column(), s_abAudioMixing, true); }
void CHardwareContext::CalcVideoFormat() { m_bVideoFormat = ByColumn(Column(), s_abVideoFormat, false); }
void CHardwareContext::CalcECG() { m_bECG = ByColumn(Column(), s_abECG, false); }
void CHardwareContext::CalcSerialPort() { m_bSerialPort = ByColumn(Column(), s_abSerialPort, false); }
void CHardwareContext::CalcModemPorts() {
  m_iModemPortA = ByColumn(Column(), s_aiModemA, -1);
  m_iModemPortB = ByColumn(Column(), s_aiModemB, -1);
}
// For an unknown version the two differ: no enable pin, but still a pulse on pin 37.
void CHardwareContext::CalcWDogPorts() {
  m_iWDogEnablePort = ByColumn(Column(), s_aiWDogEnable, -1);
  m_iWDogPulsePort = ByColumn(Column(), s_aiWDogPulse, 37);
}
void CHardwareContext::CalcBatteryLEDPortIndex() { m_iBatteryLEDPort = ByColumn(Column(), s_aiBatteryLED, 64); }
void CHardwareContext::CalcApplicationLEDPortIndex() {
  m_aiApplicationLEDPorts[0] = ByColumn(Column(), s_aiAppLED0, 31);
  m_aiApplicationLEDPorts[1] = ByColumn(Column(), s_aiAppLED1, 30);
}
void CHardwareContext::CalcOutPorts() {
  m_iOutPortsCount = ByColumn(Column(), s_aiOutPorts, 0);
  m_iOutPortsKind = ByColumn(Column(), s_aiOutPortsKind, 0);
}
// An unknown version falls back to layout 0, so its GPIO pins stay usable.
void CHardwareContext::CalcPlatformIndex() { m_iPlatformIndex = ByColumn(Column(), s_aiPlatform, 0); }
void CHardwareContext::CalcPIRClearPortIndex() { m_iPIRClearPort = ByColumn(Column(), s_aiPIRClear, -1); }
void CHardwareContext::CalcPowerPortIndex() {
  m_iPowerPort = ByColumn(Column(), s_aiPower, 24);
  m_iSecondPowerPort = ByColumn(Column(), s_aiSecondPower, -1);
}
void CHardwareContext::CalcVideoCaptureBufferSize() {
  m_iVideoCaptureBufferSize = ByColumn(Column(), s_aiCaptureBuffer, 0);
}
// The same for every version, with no table row; it reads 0 until SetHWVer has run.
void CHardwareContext::CalcAudioHardwareFormat() { m_iAudioHardwareFormat = 2; }
void CHardwareContext::CalcActionButtonPortIndex() {
  m_iActionButtonPort = ByColumn(Column(), s_aiActionButton, -1);
}
void CHardwareContext::CalcGPSReceiver() { m_iGPSReceiverPort = ByColumn(Column(), s_aiGPSReceiver, -1); }
void CHardwareContext::CalcPowerCatchPortIndex() { m_iPowerCatchPort = ByColumn(Column(), s_aiPowerCatch, -1); }
// Only version 13 gets pins here, 87 and 85; the others, and unknown versions, get -1 for both.
void CHardwareContext::CalcRecordingIndicationPortIndices() {
  m_aiRecordingIndicationPorts[0] = ByColumn(Column(), s_aiRecording0, -1);
  m_aiRecordingIndicationPorts[1] = ByColumn(Column(), s_aiRecording1, -1);
}
