// The heart-rate detection: window verdicts at the spacing bounds, the
// history with its outlier rules, and whole signals (synthetic at four
// rates, the recorded ECG) through the sample chain into the detection.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "sensors/ecg/EcgSampleChain.h"
#include "sensors/ecg/HeartRateDetection.h"
#include "sensors/ecg/PeaksFinder.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "tests/sensors/ecg/ecg_signal_helpers.h"

namespace {

// Equal peaks at the given 1-based positions.
struct SPeaks {
  // Index i of both vectors describes the same peak, so a test that changes one must keep the
  // lengths equal; the count handed to the detection is taken from vPositions alone.
  std::vector<double> vHeights;
  std::vector<double> vPositions;
};

// Peak i stands at iFirst + i * iSpacing, so Evenly(10, 400, 4) gives 10, 410, 810 and 1210.
// Nothing here keeps the positions inside a window: the caller picks a start and a count that fit,
// which is why spacing 998 starts at 2 and ends at 2 + 3 * 998 = 2996.
SPeaks Evenly(int iFirst, int iSpacing, int iCount, double dHeight = 50000) {
  SPeaks p;
  for (int i = 0; i < iCount; ++i) {
    p.vPositions.push_back(iFirst + i * iSpacing);
    p.vHeights.push_back(dHeight);
  }
  return p;
}

ecg::SWindowVerdict Judge(const SPeaks& p) {
  return ecg::JudgeWindow(p.vHeights.data(), p.vPositions.data(), static_cast<int>(p.vPositions.size()));
}

TEST(HeartRateDetection, WindowVerdicts) {
  SPeaks uneven = Evenly(10, 400, 5);
  uneven.vHeights[2] = 33000;  // (50000 - 33000) / 50000 = 0.34
  SPeaks nearly = Evenly(10, 400, 5);
  nearly.vHeights[2] = 33600;  // 0.328
  SPeaks irregular = Evenly(10, 400, 4);
  irregular.vPositions[3] = irregular.vPositions[2] + 520;  // 520 = 1.3 x 400
  SPeaks regularEnough = Evenly(10, 400, 4);
  // 519 / 400 = 1.2975 is still under the bound, while the ratio of exactly 1.3 above is already
  // refused.
  regularEnough.vPositions[3] = regularEnough.vPositions[2] + 519;
  struct SCase {
    const char* szName;
    SPeaks peaks;
    // bSpacing says whether the spacings are alike, not whether they are in range: peaks 167 apart
    // are perfectly even, so it is true, yet the window is not accepted. Accepted spacings run
    // from 168 to 998. Where the amplitude rule fails, bSpacing is expected false too, even though
    // those peaks are evenly placed.
    bool bAmplitude, bSpacing, bAccepted;
  } aCases[] = {
      {"two peaks: ignored", Evenly(10, 400, 2), false, false, false},
      {"spacing 167", Evenly(10, 167, 17), true, true, false},
      {"spacing 168", Evenly(10, 168, 17), true, true, true},
      {"spacing 998", Evenly(2, 998, 4), true, true, true},
      {"spacing 999", Evenly(2, 999, 4), true, true, false},
      {"heights too uneven", uneven, false, false, false},
      {"heights just even enough", nearly, true, true, true},
      {"spacings 1.3 apart", irregular, true, false, false},
      {"spacings just under 1.3 apart", regularEnough, true, true, true},
      {"zero heights", Evenly(10, 400, 5, 0), false, false, false},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    const ecg::SWindowVerdict v = Judge(c.peaks);
    EXPECT_EQ(v.bAmplitudeOk, c.bAmplitude);
    EXPECT_EQ(v.bSpacingOk, c.bSpacing);
    EXPECT_EQ(v.bAccepted, c.bAccepted);
  }
  const ecg::SWindowVerdict v = Judge(Evenly(2, 998, 4));
  // The sum equals the last position less the first, 2996 - 2 = 2994, over one interval fewer than
  // there are peaks.
  EXPECT_EQ(v.iIntervalSum, 3 * 998);
  EXPECT_EQ(v.iIntervals, 3);
}

// Steps a detection through windows of evenly spaced peaks.
struct SRig {
  // Must stay declared before detection, which is constructed from it: members are initialised in
  // the order of their declaration.
  ecg::SHeartRateAverages averages;
  ecg::CHeartRateDetection detection{averages};
  // The detection is told on each call whether a heartbeat was recognised before; the caller keeps
  // that state, here as in RunStream.
  bool bDetected = false;
  ecg::SWindowStep Window(int iSpacing) {
    // As many peaks as fit behind position 10: spacing 300 gives 2900 / 300 + 1 = 10 peaks, the
    // last at 2710. Spacing 999 gives 3 peaks, just enough to be judged at all, so that window is
    // refused for its spacing and not for too few peaks.
    const SPeaks p = Evenly(10, iSpacing, 2900 / iSpacing + 1);
    const ecg::SWindowStep step = detection.OnWindowPeaks(p.vHeights.data(), p.vPositions.data(),
                                                          static_cast<int>(p.vPositions.size()), bDetected);
    bDetected = bDetected || step.bFirstAccepted;
    return step;
  }
};

TEST(HeartRateDetection, RecognitionThenRates) {
  SRig rig;
  // Windows that are not accepted neither recognise nor rate.
  EXPECT_FALSE(rig.Window(167).bRateComputed);
  EXPECT_FALSE(rig.bDetected);
  // At 500 samples a second a spacing of 300 is 0.6 s, so 60 / 0.6 = 100 beats a minute.
  const ecg::SWindowStep first = rig.Window(300);
  EXPECT_TRUE(first.bFirstAccepted);
  EXPECT_TRUE(first.bRateComputed);
  EXPECT_EQ(first.wNewRate, 100);
  EXPECT_TRUE(first.bSendEvent);
  EXPECT_EQ(first.wAverage, 100);
  const ecg::SWindowStep again = rig.Window(300);
  EXPECT_FALSE(again.bFirstAccepted);
  EXPECT_FALSE(again.bSendEvent);  // unchanged average
  EXPECT_FALSE(rig.Window(999).bRateComputed);  // out of range: nothing to average
  // The refused 999 window left no entry behind, so the divisor is 3 and not 4; integer division
  // makes the 320 / 3 an average of 106.
  EXPECT_EQ(rig.Window(250).wAverage, (100 + 100 + 120) / 3);
}

TEST(HeartRateDetection, HistoryAndOutliers) {
  struct SStep {
    int iSpacing;
    int iAverage;
    bool bEvent;
  };
  // 60 a minute ten times fills the history; 170s then fall outside twice
  // the average and are dropped, the 60s leave as they are overwritten,
  // until 60 itself exceeds twice the average and everything is 0.
  const SStep aSteps[] = {
      {500, 60, true},  {500, 60, false}, {500, 60, false}, {500, 60, false}, {500, 60, false},
      {500, 60, false}, {500, 60, false}, {500, 60, false}, {500, 60, false}, {500, 60, false},
      {176, 54, true},  {176, 48, true},  {176, 42, true},  {176, 36, true},  {176, 30, true},
      {176, 24, true},  {176, 0, false},  {500, 0, false},  {300, 0, false},
  };
  SRig rig;
  int i = 0;
  for (const SStep& s : aSteps) {
    SCOPED_TRACE(i++);
    // A spacing of 176 gives 500 / 176 * 60 = 170.45, cut to 170. The first of these exceeds 2 x
    // 60 and counts 0, so nine 60s over ten entries give 54. An entry equal to twice the last
    // average still counts, hence 24 after 30; after 24 the remaining 60s exceed 48 and the sum is
    // 0. From then on any rate exceeds 2 x 0, so the average stays 0, and a change to 0 sends no
    // event.
    const ecg::SWindowStep step = rig.Window(s.iSpacing);
    ASSERT_TRUE(step.bRateComputed);
    EXPECT_EQ(step.wAverage, s.iAverage);
    EXPECT_EQ(step.bSendEvent, s.bEvent);
  }
  EXPECT_TRUE(rig.detection.IsHistoryFull());

  // Before the history fills, an outlier counts 0 and still divides.
  SRig partial;
  EXPECT_EQ(partial.Window(500).wAverage, 60);
  const ecg::SWindowStep outlier = partial.Window(200);  // 150 > 2 x 60
  EXPECT_EQ(outlier.wNewRate, 150);
  // (60 + 0) / 2: the divisor is the number of windows rated so far, the dropped one included.
  EXPECT_EQ(outlier.wAverage, 30);
  EXPECT_EQ(partial.detection.HistoryEntry(1), 0);

  // A new run's first step takes its rate whatever the last average was.
  ecg::CHeartRateDetection next(partial.averages);
  const SPeaks p = Evenly(10, 250, 12);
  // The shared averages still hold 30 from the run above, and 120 would be an outlier against 2 x
  // 30. The expected 120 shows that the check is skipped on the first step of a new detection.
  const ecg::SWindowStep step = next.OnWindowPeaks(p.vHeights.data(), p.vPositions.data(), 12, true);
  EXPECT_EQ(step.wAverage, 120);
  EXPECT_TRUE(step.bSendEvent);
}

// Every window of a sample stream through the chain and the detection.
struct SStreamRun {
  std::vector<ecg::SWindowStep> vSteps;
  // Same index as vSteps: the samples that produced the step, kept so that a test can look up
  // heights by position.
  std::vector<std::vector<double>> vWindows;
  std::vector<int> vDecoded;  // the 24-bit values a monitor decodes
};

SStreamRun RunStream(const std::vector<int>& vSamples) {
  SStreamRun run;
  ecg::SEcgCarryState carry;
  ecg::CEcgSampleChain chain(carry);
  chain.Clear();
  ecg::SHeartRateAverages averages;
  ecg::CHeartRateDetection detection(averages);
  bool bDetected = false;
  std::vector<double> vWindow;
  for (int iSample : vSamples) {
    const ecg::SChainStep step = chain.Process(iSample);
    // Keeps the low 24 bits and extends their sign, as a reader of the packed stream would:
    // 8388608 (0x800000) comes out as -8388608, so a value outside the 24-bit range shows up
    // wrapped.
    run.vDecoded.push_back(static_cast<int32_t>(static_cast<uint32_t>(step.iSmoothed) << 8) >> 8);
    vWindow.push_back(step.dWindowSample);
    // Windows follow one another without overlap, and samples left over at the end that do not
    // fill a window are never judged.
    if (vWindow.size() == static_cast<size_t>(ecg::kPeaksWindow)) {
      run.vSteps.push_back(detection.OnWindow(vWindow.data(), bDetected));
      bDetected = bDetected || run.vSteps.back().bFirstAccepted;
      run.vWindows.push_back(vWindow);
      vWindow.clear();
    }
  }
  return run;
}

TEST(HeartRateDetection, SyntheticRatesThroughTheChain) {
  vrxtest::TempDir dir;
  for (int iBpm : {50, 72, 120, 170}) {
    SCOPED_TRACE(iBpm);
    const std::string sSamples = dir.File(std::to_string(iBpm) + ".i24");
    const std::string sBeats = dir.File(std::to_string(iBpm) + ".beats");
    ASSERT_TRUE(ecgtest::MakeSignal({sSamples, "--bpm", std::to_string(iBpm), "--seconds", "72", "--seed",
                                     std::to_string(iBpm), "--beats", sBeats}));
    std::vector<int> vBeats;
    std::istringstream beats(vrxtest::ReadFile(sBeats));
    for (int b; beats >> b;) vBeats.push_back(b);
    ASSERT_GT(vBeats.size(), 10u);
    // The intervals between beats add up to the last position less the first, so the mean needs
    // only the two ends and the count.
    const double dMeanInterval = static_cast<double>(vBeats.back() - vBeats.front()) / (vBeats.size() - 1);
    // 30000 is 500 samples a second times 60 seconds; a mean interval of 600 samples gives 50. The
    // floor follows the detection, which also cuts its rates to whole numbers.
    const int iExpected = static_cast<int>(std::floor(30000 / dMeanInterval));

    const SStreamRun run = RunStream(ecgtest::DecodeInt24File(sSamples));
    // 72 s at 500 samples a second are 36000 samples, which fill twelve windows of 3000 exactly.
    ASSERT_EQ(run.vSteps.size(), 12u);
    int iEvents = 0, iAccepted = 0;
    for (const ecg::SWindowStep& step : run.vSteps) {
      iAccepted += step.verdict.bAccepted;
      if (!step.bSendEvent) continue;
      ++iEvents;
      EXPECT_NEAR(step.wAverage, iExpected, 1);
    }
    // Two of the twelve windows may be refused, which leaves room for the filters to settle at the
    // start.
    EXPECT_GE(iAccepted, 10);
    EXPECT_GE(iEvents, 1);
    EXPECT_NEAR(run.vSteps.back().wAverage, iExpected, 1);
  }
}

TEST(HeartRateDetection, RecordedEcgEqualsScipyOnTheDecodedStream) {
  vrxtest::TempDir dir;
  const std::string sSamples = dir.File("recorded.i24");
  ASSERT_TRUE(ecgtest::MakeSignal({sSamples, "--recorded"}));
  const SStreamRun run = RunStream(ecgtest::DecodeInt24File(sSamples));
  ASSERT_GE(run.vSteps.size(), 50u);
  const std::string sDecoded = dir.File("decoded.i32");
  ASSERT_TRUE(vrxtest::WriteFile(
      sDecoded, std::string(reinterpret_cast<const char*>(run.vDecoded.data()), run.vDecoded.size() * sizeof(int))));
  const std::string sScript = vrxtest::ReadFile(std::string(VRX_SOURCE_DIR) + "/tests/sensors/ecg/ecg_reference.py");
  const std::vector<std::string> vLines = vrxtest::SplitLines(vrxtest::RunPython(sScript, "diffpeaks " + sDecoded));
  // The loop pairs line w with window w, so the script has to print one line for every window,
  // including those in which it finds no peak.
  ASSERT_EQ(vLines.size(), run.vSteps.size());
  int iAccepted = 0, iJudged = 0;
  for (size_t w = 0; w < vLines.size(); ++w) {
    SCOPED_TRACE(w);
    SPeaks reference;
    std::istringstream line(vLines[w]);
    for (int p; line >> p;) {
      reference.vPositions.push_back(p);
      // The script's positions are 1-based like those of PeaksFinder, hence p - 1. The heights
      // come from the window the detection itself saw, so only the choice of positions is put to
      // the test.
      reference.vHeights.push_back(run.vWindows[w][p - 1]);
    }
    // The reference peaks go through the same JudgeWindow as the detection's own, so a difference
    // below points to the peaks found and not to the verdict rules.
    const ecg::SWindowVerdict expected = Judge(reference);
    const ecg::SWindowStep& step = run.vSteps[w];
    EXPECT_EQ(step.verdict.iPeaks, expected.iPeaks);
    EXPECT_EQ(step.verdict.bAccepted, expected.bAccepted);
    iJudged += expected.iPeaks >= 3;
    if (!expected.bAccepted) continue;
    ++iAccepted;
    // One accepted window per step: its own mean spacing gives the rate.
    const int iRate = static_cast<int>(std::floor(500 / (static_cast<float>(expected.iIntervalSum) / expected.iIntervals) * 60.0));
    // Compares the window's own rate and not wAverage, which also depends on the windows before
    // it.
    EXPECT_EQ(step.wNewRate, iRate);
  }
  // The recording's beats vary in height: most windows fail the amplitude
  // rule, a few pass.
  EXPECT_GE(iJudged, 40);
  EXPECT_GE(iAccepted, 1);
}

}  // namespace
