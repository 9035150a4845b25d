// Peaks of one window: candidates from the signs of the steps between
// collapsed runs, prominence by the reach on either side, then the distance
// rule visiting the highest first.
#include "sensors/ecg/PeaksFinder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ecg {
namespace {

constexpr int kBracketed = kPeaksWindow + 2;

// The working storage of one call.
struct SPeaksWork {
  double adValues[kBracketed];  // the window with a gap on either side; +inf as a gap
  int aiRunStart[kBracketed];   // first index of each collapsed run
  int aiPositions[kBracketed];  // peaks in ascending position (bracketed index = 1-based sample)
  double adHeights[kBracketed];
  int aiOrder[kBracketed];  // peak indices, highest first
  bool abKept[kBracketed];
};

bool SameRun(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// +1 for a rise, -1 for a fall, 0 when either side is a gap.
int StepSign(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return 0;
  return b > a ? 1 : -1;
}

// The lowest sample reached from iPeak going by iStep before a higher one,
// a gap or the window's end.
double ReachBase(const double* adValues, int iPeak, int iStep) {
  const double dHeight = adValues[iPeak];
  double dBase = dHeight;
  for (int i = iPeak + iStep; !std::isnan(adValues[i]) && adValues[i] <= dHeight; i += iStep) {
    dBase = std::min(dBase, adValues[i]);
  }
  return dBase;
}

// The candidates that pass the prominence rule, in ascending position.
int FindFinitePeaks(SPeaksWork& work, double dMinProminence, int* aiOut) {
  int iRuns = 0;
  for (int i = 0; i < kBracketed; ++i) {
    if (iRuns > 0 && SameRun(work.adValues[work.aiRunStart[iRuns - 1]], work.adValues[i])) continue;
    work.aiRunStart[iRuns++] = i;
  }
  int iCount = 0;
  for (int k = 1; k + 1 < iRuns; ++k) {
    const double dPrev = work.adValues[work.aiRunStart[k - 1]];
    const double dHere = work.adValues[work.aiRunStart[k]];
    const double dNext = work.adValues[work.aiRunStart[k + 1]];
    if (StepSign(dPrev, dHere) != 1 || StepSign(dHere, dNext) != -1) continue;
    const int iPeak = work.aiRunStart[k];
    if (dMinProminence > 0) {
      // The prominence is below either side's rise: a low left side decides
      // alone. The right reach passes the flat top (samples equal the peak).
      const double dLeft = ReachBase(work.adValues, iPeak, -1);
      if (dHere - dLeft < dMinProminence) continue;
      if (dHere - std::max(dLeft, ReachBase(work.adValues, iPeak, 1)) < dMinProminence) continue;
    }
    aiOut[iCount++] = iPeak;
  }
  return iCount;
}

}  // namespace

void PeaksFinder_initialize() {}
void PeaksFinder_terminate() {}

void PeaksFinder(const double adSamples[kPeaksWindow], double dMinDistance, double dMinProminence,
                 double adHeights[kPeaksWindow], int aiHeightsSize[2], double adPositions[kPeaksWindow],
                 int aiPositionsSize[2]) {
  SPeaksWork work;
  const double dGap = std::numeric_limits<double>::quiet_NaN();
  const double dInfinity = std::numeric_limits<double>::infinity();
  work.adValues[0] = dGap;
  work.adValues[kBracketed - 1] = dGap;
  int aiInfinite[kPeaksWindow];
  int iInfinite = 0;
  for (int i = 0; i < kPeaksWindow; ++i) {
    const double d = adSamples[i];
    if (d == dInfinity) aiInfinite[iInfinite++] = i + 1;
    work.adValues[i + 1] = d == dInfinity ? dGap : d;
  }
  int aiFinite[kPeaksWindow];
  const int iFinite = FindFinitePeaks(work, dMinProminence, aiFinite);

  // Merge both kinds in ascending position.
  int iPeaks = 0;
  for (int f = 0, n = 0; f < iFinite || n < iInfinite;) {
    const bool bTakeInfinite = f >= iFinite || (n < iInfinite && aiInfinite[n] < aiFinite[f]);
    const int iPosition = bTakeInfinite ? aiInfinite[n++] : aiFinite[f++];
    work.aiPositions[iPeaks] = iPosition;
    work.adHeights[iPeaks] = bTakeInfinite ? dInfinity : work.adValues[iPosition];
    work.abKept[iPeaks] = true;
    ++iPeaks;
  }

  if (iPeaks > 0 && dMinDistance > 0) {
    for (int i = 0; i < iPeaks; ++i) work.aiOrder[i] = i;
    std::sort(work.aiOrder, work.aiOrder + iPeaks, [&work](int a, int b) {
      if (work.adHeights[a] != work.adHeights[b]) return work.adHeights[a] > work.adHeights[b];
      return a < b;
    });
    for (int o = 0; o < iPeaks; ++o) {
      const int j = work.aiOrder[o];
      if (!work.abKept[j]) continue;
      for (int k = j - 1; k >= 0 && work.aiPositions[j] - work.aiPositions[k] <= dMinDistance; --k) {
        work.abKept[k] = false;
      }
      for (int k = j + 1; k < iPeaks && work.aiPositions[k] - work.aiPositions[j] <= dMinDistance; ++k) {
        work.abKept[k] = false;
      }
    }
  }

  int iOut = 0;
  for (int i = 0; i < iPeaks && iOut < kPeaksWindow; ++i) {
    if (!work.abKept[i]) continue;
    adHeights[iOut] = work.adHeights[i];
    adPositions[iOut] = work.aiPositions[i];
    ++iOut;
  }
  aiHeightsSize[0] = 1;
  aiHeightsSize[1] = iOut;
  aiPositionsSize[0] = 1;
  aiPositionsSize[1] = iOut;
}

}  // namespace ecg
