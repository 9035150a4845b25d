// The board's supply and input voltages through the SoC's 10-bit
// analog-to-digital converter, reached as physical registers (on a machine
// without the board, the converter model under the unit's root,
// platform/AdcRegisterModel.h).
//
// The main thread and the sending scheduler's thread both read voltages and
// share the one converter: a lock covers each whole Read, so one caller's
// channel select is never replaced under another's samples.
#pragma once

#include <memory>

#include "app/MemoryAccess.h"
#include "core/Locks.h"

class CAnalogToDigital {
 public:
  enum EChannel {
    A2D_BATTERY = 0,
    A2D_3V3 = 1,
    A2D_1V8 = 2,
    A2D_1V2 = 3,
    A2D_INPUT = 4,
    A2D_NOT_CONNECTED = 5,
    A2D_CHANNEL_COUNT = 6,
  };
  static const char* const s_vszA2DChannels[A2D_CHANNEL_COUNT];

  // /dev/mem on the board, else the converter model under the unit's root.
  CAnalogToDigital();
  // Uses the given registers (tests).
  explicit CAnalogToDigital(std::unique_ptr<IPhysicalRegisters> pRegisters);
  CAnalogToDigital(const CAnalogToDigital&) = delete;
  CAnalogToDigital& operator=(const CAnalogToDigital&) = delete;

  void SetHWVer(int iHardwareVersion) { m_iHardwareVersion = iHardwareVersion; }
  int GetHWVer() const { return m_iHardwareVersion; }

  // The median of up to seven samples and its voltage; false when no sample
  // was taken (the converter stayed busy, or a channel outside 0..5).
  bool Read(int iChannel, double& dVolts, int& iRaw) EXCLUDES(m_mtxConverter);
  // One "name: 1.23v [456]\r\n" line per channel that reads, in channel
  // order, up to the first line that does not fit; the length written.
  int GetVoltageMeasurementsStatus(char* szBuffer, int iSize);

  // The scale of a channel on a hardware version (0 for a channel outside 0..5).
  static double GetChannelFactor(int iChannel, int iHardwareVersion);

 private:
  CMutualExclusion m_mtxConverter;  // one Read at a time on the converter
  CMemoryAccess m_Memory;
  int m_iHardwareVersion = 0;
};
