// The heart rate from the ECG's analysis windows: a window's peaks decide
// whether it shows a regular ECG (heights within a third of each other,
// spacings within 30 % of each other and between 168 and 998 samples), and
// the mean spacing of the accepted windows gives a rate in beats per minute
// at 500 samples a second, averaged over a 10-entry history that drops
// outliers. The detection thread owns one CHeartRateDetection per run; the
// averages outlive the runs (SHeartRateAverages, kept by the ECG object).
// No locks: one thread uses an object at a time.
#pragma once

#include <cstdint>

namespace ecg {

constexpr double kPeakMinDistance = 166.0;
constexpr double kPeakMinProminence = 20000.0;
constexpr int kSamplesPerSecond = 500;

// What a window's peaks show.
struct SWindowVerdict {
  int iPeaks = 0;
  bool bAmplitudeOk = false;  // (largest - smallest) / largest < 0.33
  bool bSpacingOk = false;    // largest spacing < 1.3 x smallest
  bool bAccepted = false;     // both, and the spacings within 168..998 samples
  int iIntervalSum = 0;       // the spacings' sum in samples
  int iIntervals = 0;         // n - 1
};

// Judges the n peaks of a window (heights and ascending 1-based positions).
SWindowVerdict JudgeWindow(const double* adHeights, const double* adPositions, int iPeaks);

// The averages that carry over from one run to the next.
struct SHeartRateAverages {
  uint16_t wCurrent = 0;
  uint16_t wPrevious = 0;
};

// What one window did.
struct SWindowStep {
  SWindowVerdict verdict;
  bool bFirstAccepted = false;  // the run's first accepted window (recognition)
  bool bRateComputed = false;
  uint16_t wNewRate = 0;
  uint16_t wAverage = 0;
  float fIntervalSum = 0;  // the accumulation the rate came from
  float fIntervals = 0;
  bool bSendEvent = false;  // the average changed to a new non-zero value
};

class CHeartRateDetection {
 public:
  explicit CHeartRateDetection(SHeartRateAverages& averages) : m_averages(averages) {}

  // One window's peaks; bEcgDetected is the run's recognition before this
  // window (the caller sets it when bFirstAccepted comes back).
  SWindowStep OnWindowPeaks(const double* adHeights, const double* adPositions, int iPeaks, bool bEcgDetected);
  // One window: finds its peaks, then as above.
  SWindowStep OnWindow(const double* adWindow, bool bEcgDetected);

  // The history as it stands (tests).
  uint16_t HistoryEntry(int i) const { return m_awHistory[i]; }
  bool IsHistoryFull() const { return m_bHistoryFull; }

 private:
  void StepRate(SWindowStep& step);

  SHeartRateAverages& m_averages;
  uint16_t m_awHistory[10] = {};
  int m_iHistoryIndex = 0;
  bool m_bHistoryFull = false;
  float m_fIntervalSum = 0;
  float m_fIntervals = 0;
  int m_iAcceptedWindows = 0;
};

}  // namespace ecg
