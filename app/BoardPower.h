// The arithmetic of the board's power side, apart from the pins and jobs
// that use it: action-button press lengths, LED intervals, the battery
// report from the two converter voltages, the output-port table and the
// temperature histograms. Free functions and one small value class.
#pragma once

#include <cstdint>
#include <vector>

#include "messaging/connection/packets/BinaryPacket.h"

namespace board {

enum EPressLength { PRESS_SHORT = 1, PRESS_MEDIUM = 2, PRESS_LONG = 3 };

// Below 1 s short, below 3 s medium, else long.
EPressLength ClassifyPress(unsigned long long ullMicroseconds);

// 500 ms halved per connected peer, never below 10 ms (the main
// scheduler's poll must stay finite); no shift by 32 or more.
long long ApplicationLEDInterval(int iConnections);
constexpr long long kMinApplicationLEDInterval = 10000;

// v x v x 40000 us, truncated.
int BatteryFlashInterval(double dVolts);

// The GPIO pin of an output port 0..3 by the board's output ports kind;
// -1 when the table has none.
int OutputPortPin(int iKind, int iPort);

// What FillBatteryReport found besides the report.
enum EBatteryVerdict { BATTERY_VALID, BATTERY_INVALID_ON_EXTERNAL, BATTERY_INVALID };

// Fills flags, voltage and charge from the battery voltage vb and the
// external voltage ve on the hardware version; dLastVoltage is the previous
// valid reading, updated as the board does. The report's device id is left.
EBatteryVerdict FillBatteryReport(int iHWVersion, double vb, double ve, double& dLastVoltage,
                                  SBatteryStatusReport& report);

// One histogram of raw thermometer values, 3600 bins from raw 12650; the
// bins saturate at 65535 instead of wrapping.
class CTemperatureHistogram {
 public:
  static constexpr int kBins = 3600;
  static constexpr int kBase = 12650;
  CTemperatureHistogram() : m_vBins(kBins, 0) {}
  void Clear();
  // Counts raw when iMin <= raw <= iMax (and the bin exists); true when counted.
  bool Add(int iRaw, int iMin, int iMax);
  int Count() const { return m_iCount; }
  // The raw value of the most frequent bin; ties average with the best so far.
  int ModeRaw() const;

 private:
  std::vector<uint16_t> m_vBins;
  int m_iCount = 0;
};

// The core temperature in hundredths of a degree Celsius from the object
// and ambient raw values (0.02 K each), truncated towards zero.
int CoreTemperatureCentiDegrees(int iObjectRaw, int iAmbientRaw, double* pdCoreF = nullptr,
                                double* pdCoreC = nullptr);

}  // namespace board
