// The peak finder of the ECG's heart-rate detection: the local maxima of a
// 3000-sample window that stand out from their surroundings by a minimum
// prominence, thinned to a minimum distance with the higher peak winning.
// A free function without state between calls; its working storage is on
// the caller's stack (about 100 kB), so calls on different threads do not
// meet.
#pragma once

namespace ecg {

constexpr int kPeaksWindow = 3000;

// Finds the peaks of adSamples[0..2999]. A sample of +infinity is a peak
// whatever its prominence; a not-a-number sample is a gap (no peak beside
// it, no reach across it). Writes the heights and the 1-based positions of
// the peaks in ascending position into adHeights and adPositions (room for
// 3000 each) and {1, n} into both size records, which may be one record.
// dMinDistance: peaks at most this far apart (both bounds in) keep only the
// higher (the lower position on a tie); 0 or less removes nothing.
// dMinProminence: candidates below it are dropped; 0 or less keeps them all.
void PeaksFinder(const double adSamples[kPeaksWindow], double dMinDistance, double dMinProminence,
                 double adHeights[kPeaksWindow], int aiHeightsSize[2], double adPositions[kPeaksWindow],
                 int aiPositionsSize[2]);

// The finder's special values are the compiler's quiet NaN and infinity:
// nothing to set up or release; both kept for the callers' order of calls.
void PeaksFinder_initialize();
void PeaksFinder_terminate();

}  // namespace ecg
