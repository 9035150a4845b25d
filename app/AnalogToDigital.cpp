// Voltages from the on-chip converter: median of up to seven samples.
#include "app/AnalogToDigital.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/FileSystem.h"
#include "core/FunctionState.h"
#include "core/TextLogger.h"
#include "core/UnitPaths.h"
#include "platform/AdcRegisterModel.h"

namespace {

constexpr int kMaxSamples = 7;
constexpr int kBusyTests = 3;

struct SFactors {
  double m_dEarly;  // hardware versions 0 and 1
  double m_dLater;  // 2 and above
};
// Indexed by EChannel, so the rows must keep that order.
const SFactors s_aFactors[CAnalogToDigital::A2D_CHANNEL_COUNT] = {
    {3.2, 3.11}, {2.0, 2.15}, {2.0, 1.57}, {2.0, 1.45}, {4.05, 4.05}, {1.0, 1.0},
};

// The board's /dev/mem only with the board's own root: elsewhere the model.
std::unique_ptr<IPhysicalRegisters> OpenConverterRegisters() {
  // A unit root that is set selects the model even where /dev/mem exists.
  if (mu::GetUnitRoot().empty() && mu::FileExists("/dev/mem"))
    return std::make_unique<CDevMemRegisters>("/dev/mem");
  return std::make_unique<CAdcRegisterModel>(CAdcRegisterModel::DefaultModelPath());
}

}  // namespace

const char* const CAnalogToDigital::s_vszA2DChannels[A2D_CHANNEL_COUNT] = {"battery", "3.3", "1.8",
                                                                           "1.2",     "input", "not connected"};

CAnalogToDigital::CAnalogToDigital() : CAnalogToDigital(OpenConverterRegisters()) {}

CAnalogToDigital::CAnalogToDigital(std::unique_ptr<IPhysicalRegisters> pRegisters)
    : m_Memory(std::move(pRegisters)) {}

double CAnalogToDigital::GetChannelFactor(int iChannel, int iHardwareVersion) {
  if (iChannel < 0 || iChannel >= A2D_CHANNEL_COUNT) return 0.0;
  return iHardwareVersion >= 2 ? s_aFactors[iChannel].m_dLater : s_aFactors[iChannel].m_dEarly;
}

bool CAnalogToDigital::Read(int iChannel, double& dVolts, int& iRaw) {
  FUNC_STATE_ENTRY("A2D::Read");
  FUNC_STATE_PARAM(iChannel);
  if (iChannel < 0 || iChannel >= A2D_CHANNEL_COUNT) return false;
  int aiSamples[kMaxSamples];
  int iCount = 0;
  {
    // Held from channel select to last sample, sleeps included, so a second reader waits for the
    // whole measurement.
    CMutexProtection lock(m_mtxConverter);
    m_Memory.WriteDWord(plat::kAdcChannelSelect, 1u << iChannel);
    usleep(50);
    m_Memory.WriteDWord(plat::kAdcClockDivider, 0);
    usleep(50);
    // The data registers lie four bytes apart: channel 4 is read at offset 16.
    const uint32_t dwData = plat::kAdcData0 + 4u * static_cast<uint32_t>(iChannel);
    while (iCount < kMaxSamples) {
      m_Memory.WriteDWord(plat::kAdcControl, 1);
      usleep(50);
      bool bBusy = false;
      // Up to three polls, 20 microseconds apart, before the sample is given up.
      for (int iTest = 0; iTest < kBusyTests; ++iTest) {
        bBusy = (m_Memory.ReadDWord(plat::kAdcControl) & plat::kAdcBusyBit) != 0;
        if (!bBusy) break;
        usleep(20);
      }
      if (bBusy) {
        LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning, "A2D busy ch=%d sampindex=%d - stop.", iChannel,
                        iCount);
        m_Memory.WriteDWord(plat::kAdcControl, 0);
        // Samples already taken are kept, so the median may come from fewer than seven.
        break;
      }
      // Keeps the 10-bit result, 0 to 1023.
      aiSamples[iCount++] = static_cast<int>(m_Memory.ReadDWord(dwData) & 0x3FFu);
      usleep(10);
    }
  }
  // On failure neither output is written.
  if (iCount == 0) return false;
  std::sort(aiSamples, aiSamples + iCount);
  // Seven samples give index 3, the true middle; an even count takes the upper of the middle two,
  // such as index 2 of four.
  iRaw = aiSamples[iCount / 2];
  // Raw 512 on the battery channel with hardware version 0 gives 512 * 3.2 * 1.8 / 1024 = 2.88
  // volts.
  dVolts = iRaw * GetChannelFactor(iChannel, m_iHardwareVersion) * 1.8 / 1024;
  return true;
}

int CAnalogToDigital::GetVoltageMeasurementsStatus(char* szBuffer, int iSize) {
  if (!szBuffer || iSize <= 0) return 0;
  int iLength = 0;
  szBuffer[0] = '\0';
  for (int iChannel = 0; iChannel < A2D_CHANNEL_COUNT; ++iChannel) {
    double dVolts = 0.0;
    int iRaw = 0;
    // A channel that cannot be read is left out and the next is tried.
    if (!Read(iChannel, dVolts, iRaw)) continue;
    const int iLine = std::snprintf(szBuffer + iLength, static_cast<size_t>(iSize - iLength), "%s: %.2fv [%d]\r\n",
                                    s_vszA2DChannels[iChannel], dVolts, iRaw);
    // snprintf returns the length the line needed, so a value reaching the space left means it was
    // cut. The terminator goes back to the end of the previous line, leaving only whole lines.
    if (iLine < 0 || iLine >= iSize - iLength) {
      szBuffer[iLength] = '\0';
      break;
    }
    iLength += iLine;
  }
  return iLength;
}
