// Window verdicts and the heart-rate history of the ECG's detection thread.
#include "sensors/ecg/HeartRateDetection.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "core/FunctionState.h"
#include "sensors/ecg/EcgLog.h"
#include "sensors/ecg/PeaksFinder.h"

namespace ecg {
namespace {

// Truncation toward zero, held within int (a gap counts 0): an infinite
// peak must not make the conversion undefined.
int TruncateToInt(double d) {
  if (std::isnan(d)) return 0;
  if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(d);
}

// The largest and smallest of a sequence, each truncated when taken.
struct SRange {
  int iLargest = 0;
  int iSmallest = 0;
  // Must come before Take, or the initial zeros would count as values of the sequence. It sets
  // both ends alike, so Take can move at most one of them per value.
  void Start(double d) { iLargest = iSmallest = TruncateToInt(d); }
  void Take(double d) {
    if (d > iLargest) {
      iLargest = TruncateToInt(d);
    } else if (d < iSmallest) {
      iSmallest = TruncateToInt(d);
    }
  }
};

constexpr int kMinSpacing = 168;  // 178 beats a minute
constexpr int kMaxSpacing = 998;  // 30 beats a minute

}  // namespace

SWindowVerdict JudgeWindow(const double* adHeights, const double* adPositions, int iPeaks) {
  SWindowVerdict verdict;
  verdict.iPeaks = iPeaks;
  // Three peaks give the two spacings needed for a comparison. With fewer, only the peak count is
  // filled in and every flag stays false.
  if (iPeaks < 3) return verdict;
  SRange heights;
  heights.Start(adHeights[0]);
  for (int i = 0; i < iPeaks; ++i) heights.Take(adHeights[i]);
  SRange spacings;
  spacings.Start(adPositions[1] - adPositions[0]);
  int iSum = 0;
  for (int i = 1; i < iPeaks; ++i) {
    const double dSpacing = adPositions[i] - adPositions[i - 1];
    spacings.Take(dSpacing);
    iSum = TruncateToInt(iSum + dSpacing);
  }
  // Set before the tests, so a rejected window carries them too; OnWindowPeaks adds them up only
  // when bAccepted is set.
  verdict.iIntervalSum = iSum;
  verdict.iIntervals = iPeaks - 1;
  // A largest height of 0 makes the ratio infinite or undefined: it fails.
  verdict.bAmplitudeOk =
      heights.iLargest != 0 && static_cast<float>(heights.iLargest - static_cast<double>(heights.iSmallest)) /
                                       static_cast<float>(heights.iLargest) <
                                   0.33f;
  if (!verdict.bAmplitudeOk) return verdict;
  // Spacings of 400 and 500 pass because 500 is below 520; 400 and 530 fail. A smallest spacing of
  // 0 fails as well unless the largest is negative.
  verdict.bSpacingOk = spacings.iLargest < 1.3 * spacings.iSmallest;
  if (!verdict.bSpacingOk) return verdict;
  verdict.bAccepted = spacings.iLargest <= kMaxSpacing && spacings.iSmallest >= kMinSpacing;
  return verdict;
}

SWindowStep CHeartRateDetection::OnWindow(const double* adWindow, bool bEcgDetected) {
  double adHeights[kPeaksWindow];
  double adPositions[kPeaksWindow];
  int aiSize[2];
  // Both output arrays have one slot per window sample. Element 1 of aiSize is then read as the
  // peak count.
  PeaksFinder(adWindow, kPeakMinDistance, kPeakMinProminence, adHeights, aiSize, adPositions, aiSize);
  EcgLog(IBaseLogger::Warning, "found %d peaks", aiSize[1]);
  return OnWindowPeaks(adHeights, adPositions, aiSize[1], bEcgDetected);
}

SWindowStep CHeartRateDetection::OnWindowPeaks(const double* adHeights, const double* adPositions, int iPeaks,
                                               bool bEcgDetected) {
  FUNC_STATE_ENTRY("HRD::OWP");
  SWindowStep step;
  step.verdict = JudgeWindow(adHeights, adPositions, iPeaks);
  const SWindowVerdict& verdict = step.verdict;
  if (verdict.iPeaks >= 3) {
    if (verdict.bAmplitudeOk) EcgLog(IBaseLogger::Warning, "pass amplitude criteria");
    if (verdict.bSpacingOk) EcgLog(IBaseLogger::Warning, "pass time gap criteria");
    if (verdict.bAccepted) {
      std::fputs("ECG Detected\r\n", stdout);
      // Totals build up over accepted windows until StepRate uses and clears them, so intervals
      // gathered before detection still count in the first rate.
      m_fIntervalSum += static_cast<float>(verdict.iIntervalSum);
      m_fIntervals += static_cast<float>(verdict.iIntervals);
      ++m_iAcceptedWindows;
    }
    if (verdict.bSpacingOk && m_iAcceptedWindows == 1 && !bEcgDetected) {
      EcgLog(IBaseLogger::Warning, "ECG Detection finish");
      step.bFirstAccepted = true;
      // Raised locally so that this same window goes on to StepRate below instead of waiting for
      // the next one.
      bEcgDetected = true;
    }
  }
  // Zero intervals means no window was accepted since the last rate; returning here also keeps
  // StepRate from dividing by zero.
  if (!bEcgDetected || m_fIntervals == 0) return step;
  StepRate(step);
  return step;
}

void CHeartRateDetection::StepRate(SWindowStep& step) {
  // Kept in a local because wCurrent is overwritten below, while the outlier limits and the event
  // test still need the old average.
  const uint16_t wPrevious = m_averages.wCurrent;
  m_averages.wPrevious = wPrevious;
  const float fMean = m_fIntervalSum / m_fIntervals;
  // With one sample per 2 ms, a sum of 2400 over 6 intervals is a mean of 400 and a rate of 75.
  // JudgeWindow's spacing limits keep the rate between about 30 and 178.
  const uint16_t wRate = static_cast<uint16_t>(std::floor(kSamplesPerSecond / static_cast<double>(fMean) * 60));
  m_awHistory[m_iHistoryIndex] = wRate;
  uint16_t wSum = 0;
  // The first nine rates are averaged over the entries so far: 70 then 80 gives 75. Entry 0 is
  // exempt from the outlier test, since a previous average of 0 would reject any rate.
  if (!m_bHistoryFull && m_iHistoryIndex != 9) {
    wSum = m_awHistory[0];
    for (int i = 1; i <= m_iHistoryIndex; ++i) {
      if (m_awHistory[i] > 2 * wPrevious) {
        m_awHistory[i] = 0;
      } else {
        wSum = static_cast<uint16_t>(wSum + m_awHistory[i]);
      }
    }
    m_averages.wCurrent = static_cast<uint16_t>(wSum / (m_iHistoryIndex + 1));
  } else {
    for (uint16_t& wEntry : m_awHistory) {
      // With a previous average of 80, entries from 40 to 160 are kept. Others are zeroed in the
      // history itself, so they stay out of later sums, while the divisor remains 10.
      if (wEntry > 2 * wPrevious || 2 * wEntry < wPrevious) {
        wEntry = 0;
      } else {
        wSum = static_cast<uint16_t>(wSum + wEntry);
      }
    }
    m_averages.wCurrent = static_cast<uint16_t>(wSum / 10);
    // Set on the tenth rate; from then on this branch is taken even when the index wraps to 0, and
    // each new rate replaces the oldest.
    m_bHistoryFull = true;
  }
  m_iHistoryIndex = (m_iHistoryIndex + 1) % 10;
  step.bRateComputed = true;
  step.wNewRate = wRate;
  step.wAverage = m_averages.wCurrent;
  step.fIntervalSum = m_fIntervalSum;
  step.fIntervals = m_fIntervals;
  EcgLog(IBaseLogger::Warning, "DT=%f, DC=%f, HRnew=%d ,HRavg=%d ", static_cast<double>(m_fIntervalSum),
         static_cast<double>(m_fIntervals), wRate, m_averages.wCurrent);
  // An unchanged average or one of 0 raises no event.
  step.bSendEvent = m_averages.wCurrent != wPrevious && m_averages.wCurrent != 0;
  // Cleared only after the step and the log have taken the totals, so the next rate rests on new
  // windows alone.
  m_fIntervalSum = 0;
  m_fIntervals = 0;
}

}  // namespace ecg
