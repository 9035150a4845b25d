/*
 * Turns readings and settings passed in as arguments into times, pin numbers, battery flags and
 * temperatures, without touching hardware itself. The free functions keep nothing between calls;
 * the one value carried over, the last battery voltage, belongs to the caller and comes in by
 * reference. A histogram gathers raw readings through Add, and its ModeRaw yields a raw value of
 * the kind CoreTemperatureCentiDegrees takes.
 */
#include "app/BoardPower.h"

#include <algorithm>

namespace board {

EPressLength ClassifyPress(unsigned long long ullMicroseconds) {
  if (ullMicroseconds < 1000000ULL) return PRESS_SHORT;
  if (ullMicroseconds < 3000000ULL) return PRESS_MEDIUM;
  return PRESS_LONG;
}

long long ApplicationLEDInterval(int iConnections) {
  const int n = std::max(0, iConnections);
  // 500000 >> 6 is the last step above the bound.
  if (n >= 31) return kMinApplicationLEDInterval;
  // Two connections give 125000 us and five give 15625; for six the shift gives 7812, so the 10000
  // minimum is returned.
  return std::max(kMinApplicationLEDInterval, 500000LL >> n);
}

int BatteryFlashInterval(double dVolts) { return static_cast<int>(dVolts * dVolts * 40000.0); }

int OutputPortPin(int iKind, int iPort) {
  static const int s_aaiPins[3][4] = {{90, 84, 83, 82}, {88, 0, 0, 0}, {83, 0, 0, 0}};
  if (iKind < 0 || iKind > 2 || iPort < 0 || iPort > 3) return -1;
  return s_aaiPins[iKind][iPort];
}

EBatteryVerdict FillBatteryReport(int iHWVersion, double vb, double ve, double& dLastVoltage,
                                  SBatteryStatusReport& report) {
  report.m_dwFlags = 0;
  bool bExternal = false;
  switch (iHWVersion) {
    case 1: case 2: case 3: case 4: case 8:
      bExternal = ve > 4.5 && vb < ve;
      break;
    case 13:
      bExternal = false;
      break;
    default:
      bExternal = ve < 3.0;
      break;
  }
  // Must run before dLastVoltage is overwritten below: 4.25 V after 4.22 V still counts as
  // charging, 4.25 V after 4.25 V as full.
  if (bExternal)
    report.m_dwFlags = (vb > dLastVoltage || vb < 4.2) ? SBatteryStatusReport::BSF_CHARGING
                                                       : SBatteryStatusReport::BSF_FULL;
  if (vb > 3.0 && vb < 5.0) {
    report.m_dwFlags |= SBatteryStatusReport::BSF_VOLTAGE_VALID;
    report.m_dVoltage = vb;
    // On external power m_dCharge is left as it was, so readers must test BSF_CHARGE_VALID first.
    if (!bExternal) {
      report.m_dwFlags |= SBatteryStatusReport::BSF_CHARGE_VALID;
      // At 3.8 V d is 95 and the charge 145 / 240, about 0.60; above 4.13 V d is zero or negative
      // and the charge is capped at 1.
      const int d = static_cast<int>((1.0 / (vb / 4.13) - 1.0) * 1100.0);
      report.m_dCharge = (240 - d < 0) ? 0.0 : std::min(1.0, (240 - d) / 240.0);
    }
    dLastVoltage = vb;
    return BATTERY_VALID;
  }
  report.m_dCharge = 0;
  report.m_dwBatteryValue = 0;
  report.m_dVoltage = 0;
  if (bExternal) {
    dLastVoltage = vb;
    return BATTERY_INVALID_ON_EXTERNAL;
  }
  return BATTERY_INVALID;
}

void CTemperatureHistogram::Clear() {
  std::fill(m_vBins.begin(), m_vBins.end(), 0);
  m_iCount = 0;
}

bool CTemperatureHistogram::Add(int iRaw, int iMin, int iMax) {
  if (iRaw < iMin || iRaw > iMax) return false;
  const int iBin = iRaw - kBase;
  if (iBin < 0 || iBin >= kBins) return false;
  uint16_t& w = m_vBins[static_cast<size_t>(iBin)];
  // A full bin stops while m_iCount goes on, so Count() can exceed the sum of the bins.
  if (w < 0xFFFF) ++w;
  if (m_iCount < 0x7FFFFFFF) ++m_iCount;
  return true;
}

int CTemperatureHistogram::ModeRaw() const {
  int iBest = 0;
  unsigned uBest = 0;
  for (int i = 0; i < kBins; ++i) {
    const unsigned u = m_vBins[static_cast<size_t>(i)];
    if (u > uBest) {
      uBest = u;
      iBest = i;
    } else if (u == uBest && u != 0) {
      // Bins 100 and 110 tied give 105, a bin that may itself be empty. With no readings the
      // result is kBase.
      iBest = (iBest + i) / 2;
    }
  }
  return iBest + kBase;
}

int CoreTemperatureCentiDegrees(int iObjectRaw, int iAmbientRaw, double* pdCoreF, double* pdCoreC) {
  const double to = iObjectRaw * 0.02 * 1.8 - 459.67;
  const double ta = iAmbientRaw * 0.02 * 1.8 - 459.67;
  const double k = 0.0010811 * to * to - 0.2318 * to + 12.454;
  // Equal object and ambient values cancel the correction, leaving the object temperature.
  const double dCoreF = k * (to - ta) + to;
  const double dCoreC = (dCoreF - 32.0) * 0.555556;
  if (pdCoreF) *pdCoreF = dCoreF;
  if (pdCoreC) *pdCoreC = dCoreC;
  return static_cast<int>(dCoreC * 100.0);
}

}  // namespace board
