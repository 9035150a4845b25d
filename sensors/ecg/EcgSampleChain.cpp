// The filters, packing and first difference of the ECG's samples.
#include "sensors/ecg/EcgSampleChain.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ecg {
namespace {

// Turns each raw sample into a filtered value, packed for sending, and a difference for heart-rate
// analysis. Process runs FirstStage, RunSection twice and Smooth in that order, each taking the
// integer the one before returned. The carry state is held by reference and survives Clear, while
// the filter histories and the block do not.
constexpr double kSmoothingTaps[19] = {0.0182f, 0.0203f, 0.0297f, 0.0403f, 0.0512f, 0.0618f, 0.0712f,
                                       0.0786f, 0.0833f, 0.0849f, 0.0833f, 0.0786f, 0.0712f, 0.0618f,
                                       0.0512f, 0.0403f, 0.0297f, 0.0203f, 0.0182f};

// Wrapping 32-bit arithmetic, as the front-end's integers are.
int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

}  // namespace

int SaturateToInt(double d) {
  // NaN is tested first because it fails both range checks and would reach the cast, which is
  // undefined for it.
  if (std::isnan(d)) return 0;
  if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(d);
}

int FirstStage(SEcgCarryState& carry, int iSample) {
  const int iA = SaturateToInt(static_cast<float>(carry.iYPrev) * 0.992f);
  const int32_t iY = Wrap(static_cast<int64_t>(iA) + iSample - carry.iXPrev);
  carry.iYPrev = iY;
  carry.iXPrev = iSample;
  const int32_t iC = iY >> 2;
  int64_t iSum = 0;
  for (int v : carry.aiScaled) iSum += v;
  // The sum covers the 16 earlier values only, since iC is stored afterwards. From a zero state, a
  // sample of 1000 gives iC 250 and a result of -8250.
  const int32_t iResult = Wrap(19 * static_cast<int64_t>(Wrap(iSum)) - 33 * static_cast<int64_t>(iC));
  carry.aiScaled[carry.iScaledPos] = iC;
  carry.iScaledPos = (carry.iScaledPos + 1) % 16;
  return iResult;
}

// The carry's byte position is left alone: after a stop at byte 30, the next block starts with ten
// zero samples.
void CEcgSampleChain::Clear() {
  m_first = SSection();
  m_second = SSection();
  std::memset(m_adSmoothing, 0, sizeof(m_adSmoothing));
  m_iSmoothingIndex = 0;
  std::memset(m_abBlock, 0, sizeof(m_abBlock));
  m_iPacketCounter = 0;
}

int CEcgSampleChain::RunSection(SSection& s, double dB0, double dB1, double dB2, double dA1, double dA2,
                                int iInput) {
  const int i1 = (s.iIndex + 3) % 4;
  const int i2 = (s.iIndex + 2) % 4;
  s.adX[s.iIndex] = iInput;
  const double dF = std::trunc(dB0 * s.adX[s.iIndex] + dB1 * s.adX[i1] + dB2 * s.adX[i2]);
  // The feedback uses the unrounded stored outputs; only the returned value is cut to int.
  const double dY = dF - dA1 * s.adY[i1] - dA2 * s.adY[i2];
  s.adY[s.iIndex] = dY;
  s.iIndex = (s.iIndex + 1) % 4;
  return SaturateToInt(dY);
}

int CEcgSampleChain::Smooth(int iInput) {
  m_adSmoothing[m_iSmoothingIndex] = iInput;
  double dSum = 0;
  // Tap 0 meets the newest sample, and adding 32 keeps the index non-negative. The taps sum to
  // 0.9941, so a steady 1000 settles at 994.
  for (int k = 0; k < 19; ++k) dSum += kSmoothingTaps[k] * m_adSmoothing[(m_iSmoothingIndex - k + 32) % 32];
  m_iSmoothingIndex = (m_iSmoothingIndex + 1) % 32;
  return SaturateToInt(dSum);
}

SChainStep CEcgSampleChain::Process(int iSample) {
  SChainStep step;
  int iValue = FirstStage(m_carry, iSample);
  iValue = RunSection(m_first, 0.9956f, -1.9912f, 0.9956f, -1.9912f, 0.9912f, iValue);
  iValue = RunSection(m_second, 0.9944f, -1.9882f, 0.9944f, -1.9882f, 0.9888f, iValue);
  iValue = Smooth(iValue);
  step.iSmoothed = iValue;

  int& iPack = m_carry.iPackCounter;
  if (iPack < 0 || iPack > kBlockBytes - 3) iPack = 0;
  m_abBlock[iPack] = static_cast<uint8_t>((iValue >> 16) & 0xFF);
  m_abBlock[iPack + 1] = static_cast<uint8_t>((iValue >> 8) & 0xFF);
  m_abBlock[iPack + 2] = static_cast<uint8_t>(iValue & 0xFF);
  iPack += 3;
  // The next call overwrites the block from byte 0, so it must be read before then.
  if (iPack == kBlockBytes) {
    iPack = 0;
    ++m_iPacketCounter;
    step.bBlockReady = true;
  }

  const int64_t iDifference = static_cast<int64_t>(iValue) - m_carry.iPrevSmoothed;
  // Updated even when the difference is suppressed, so a jump blanks one entry: 0, 150000, 150010
  // gives 0, then 10.
  m_carry.iPrevSmoothed = iValue;
  step.dWindowSample = std::llabs(iDifference) < 100000 ? static_cast<double>(iDifference) : 0.0;
  return step;
}

}  // namespace ecg
