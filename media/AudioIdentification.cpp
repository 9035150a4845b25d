// CAudioIdentification: decimation, the spectrum of each frame, its band
// ratio and the classification of the recent ratios.
#include "media/AudioIdentification.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The bands: bins 0..205 (low) and 207..1844 (high); bin 206 stays put.
constexpr int kLowBandEnd = 206;
constexpr int kHighBandStart = 207;
// The order statistics compared: the 104th smallest of the low band over
// the 613th smallest of the high band.
constexpr int kLowPosition = 103;
constexpr int kHighPosition = 819;
// The frame is analysed when this many samples are stored (its last value
// stays 0).
constexpr int kSamplesPerFrame = CAudioIdentification::kFrameSize - 1;

}  // namespace

std::atomic<int> CAudioIdentification::s_iDecimationPhase{CAudioIdentification::kDecimation - 1};

CAudioIdentification::CAudioIdentification() {
  m_pFftConfig = kiss_fftr_alloc(kFrameSize, 0, nullptr, nullptr);
  InitializeClassMembers();
}

CAudioIdentification::~CAudioIdentification() {
  if (m_pFftConfig) kiss_fftr_free(m_pFftConfig);
}

void CAudioIdentification::InitializeClassMembers() {
  std::memset(m_afFrame, 0, sizeof m_afFrame);
  std::memset(m_afSpectrum, 0, sizeof m_afSpectrum);
  std::memset(m_afHistory, 0, sizeof m_afHistory);
  m_iHistoryIndex = 0;
  m_iRatioCount = 0;
  m_iFillPosition = 0;
}

void CAudioIdentification::AudioProcessing(short* pSamples, short iCount) {
  if (!pSamples) return;
  for (short i = 0; i < iCount; ++i) {
    int iPhase = s_iDecimationPhase.load(std::memory_order_relaxed);
    if (iPhase < kDecimation - 1) {
      s_iDecimationPhase.store(iPhase + 1, std::memory_order_relaxed);
      continue;
    }
    s_iDecimationPhase.store(0, std::memory_order_relaxed);
    m_afFrame[m_iFillPosition++] = static_cast<float>(pSamples[i]);
    if (m_iFillPosition >= kSamplesPerFrame) {
      AnalyseFrame();
      m_iFillPosition = 0;
    }
  }
}

void CAudioIdentification::KissFFT(const float* pFrame, float* pMagnitudes) {
  if (!m_pFftConfig) {
    std::memset(pMagnitudes, 0, sizeof(float) * kSpectrumBins);
    return;
  }
  kiss_fftr(m_pFftConfig, pFrame, m_aFftOut);
  for (int i = 0; i < kSpectrumBins; ++i)
    pMagnitudes[i] = static_cast<float>(std::hypot(static_cast<double>(m_aFftOut[i].r), static_cast<double>(m_aFftOut[i].i)));
}

void CAudioIdentification::AnalyseFrame() {
  KissFFT(m_afFrame, m_afSpectrum);
  std::sort(m_afSpectrum, m_afSpectrum + kLowBandEnd);
  std::sort(m_afSpectrum + kHighBandStart, m_afSpectrum + kSpectrumBins);
  const float fHigh = m_afSpectrum[kHighPosition];
  // A frame without a high band (silence) has no ratio: none is kept, so the
  // history never holds an infinity or NaN.
  if (!(fHigh > 0.0f)) return;
  const float fRatio = m_afSpectrum[kLowPosition] / fHigh;
  if (!std::isfinite(fRatio)) return;
  m_afHistory[m_iHistoryIndex] = fRatio;
  m_iHistoryIndex = (m_iHistoryIndex + 1) % kHistorySize;
  if (m_iRatioCount < kHistorySize) ++m_iRatioCount;
}

bool CAudioIdentification::AudioIdentification(t_eSoundType* peType) {
  if (m_iRatioCount < kMinimumRatios || !peType) return false;
  double dSum = 0;
  for (int i = 0; i < m_iRatioCount; ++i) dSum += m_afHistory[i];
  const double dAverage = dSum / m_iRatioCount;
  if (dAverage < 45)
    *peType = SoundType1;
  else if (dAverage < 75)
    *peType = SoundType3;
  else
    *peType = SoundType4;
  return true;
}
