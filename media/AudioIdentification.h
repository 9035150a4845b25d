// A small spectral classifier of the microphone signal. The audio input
// feeds it every block of 16-bit samples; it keeps every eighth sample,
// takes a 4096-point real FFT of each full frame, reduces the spectrum to
// one ratio of a low-band to a high-band magnitude (order statistics of the
// bands below and above bin 206), keeps the last 16 ratios and turns their
// average into a sound type on request. Nothing is allocated while
// processing. Used by one thread (the encode thread).
#pragma once

#include <atomic>

#include "kiss_fftr.h"

class CAudioIdentification {
 public:
  enum t_eSoundType { SoundType1 = 1, SoundType3 = 3, SoundType4 = 4 };

  static constexpr int kFrameSize = 4096;
  static constexpr int kSpectrumBins = 1845;  // bins 0 to 1844
  static constexpr int kHistorySize = 16;
  static constexpr int kDecimation = 8;
  static constexpr int kMinimumRatios = 5;

  CAudioIdentification();
  ~CAudioIdentification();
  CAudioIdentification(const CAudioIdentification&) = delete;
  CAudioIdentification& operator=(const CAudioIdentification&) = delete;

  // Feeds iCount samples.
  void AudioProcessing(short* pSamples, short iCount);
  // The sound type of the ratios held; false (nothing written) while fewer
  // than kMinimumRatios are held.
  bool AudioIdentification(t_eSoundType* peType);
  // Transforms a frame of kFrameSize values and writes the magnitudes of
  // bins 0 to 1844.
  void KissFFT(const float* pFrame, float* pMagnitudes);

  // The ratios held (at most kHistorySize).
  int GetRatioCount() const { return m_iRatioCount; }
  float GetRatio(int iSlot) const { return m_afHistory[iSlot]; }
  // The decimation phase is shared by every classifier of the process (it
  // runs on across instances); tests start it again here.
  static void ResetDecimationPhase() { s_iDecimationPhase.store(kDecimation - 1); }

 private:
  void InitializeClassMembers();
  void AnalyseFrame();

  kiss_fftr_cfg m_pFftConfig = nullptr;
  float m_afFrame[kFrameSize];
  float m_afSpectrum[kSpectrumBins];
  kiss_fft_cpx m_aFftOut[kFrameSize / 2 + 1];
  float m_afHistory[kHistorySize];
  int m_iHistoryIndex = 0;
  int m_iRatioCount = 0;
  int m_iFillPosition = 0;

  static std::atomic<int> s_iDecimationPhase;
};
