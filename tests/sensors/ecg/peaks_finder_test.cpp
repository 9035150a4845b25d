// The peak finder: its rules as a table of small windows, and random
// plateau-free windows against scipy.signal.find_peaks with
// peak_prominences and scipy's distance rule.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sensors/ecg/PeaksFinder.h"
#include "support/temp_root.h"
#include "support/test_tools.h"

namespace {

using ecg::kPeaksWindow;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct SFound {
  std::vector<int> vPositions;
  std::vector<double> vHeights;
};

// The defaults are the distance and the prominence most table cases rely on. The output buffers
// have room for one entry per sample, because with infinite samples and distance 0 every sample is
// a peak. They start at -1, so a size that was not written cannot pass for a valid one.
SFound Find(const std::vector<double>& vWindow, double dDistance = 166, double dProminence = 20000) {
  std::vector<double> vHeights(kPeaksWindow, -1), vPositions(kPeaksWindow, -1);
  int aiHeights[2] = {-1, -1}, aiPositions[2] = {-1, -1};
  ecg::PeaksFinder(vWindow.data(), dDistance, dProminence, vHeights.data(), aiHeights, vPositions.data(),
                   aiPositions);
  // Each size array comes back as {1, count}, and both counts have to agree, since the loop below
  // reads the two buffers by the same index.
  EXPECT_EQ(aiHeights[0], 1);
  EXPECT_EQ(aiPositions[0], 1);
  EXPECT_EQ(aiHeights[1], aiPositions[1]);
  SFound found;
  for (int i = 0; i < aiPositions[1]; ++i) {
    found.vPositions.push_back(static_cast<int>(vPositions[i]));
    found.vHeights.push_back(vHeights[i]);
  }
  return found;
}

// A window of iBase with the given (1-based position, value) samples.
std::vector<double> Window(std::vector<std::pair<int, double>> vSamples, double dBase = 0) {
  std::vector<double> v(kPeaksWindow, dBase);
  // Positions are 1-based and must lie in 1..kPeaksWindow; there is no check, and 0 would write
  // before the buffer.
  for (auto& [iPosition, dValue] : vSamples) v[iPosition - 1] = dValue;
  return v;
}

std::vector<double> Ramp(double dStep) {
  std::vector<double> v(kPeaksWindow);
  for (int i = 0; i < kPeaksWindow; ++i) v[i] = i * dStep;
  return v;
}

// A peak at 310 standing 15000 over a shelf 302..309, with the window's
// -50000 beyond the shelf and after the peak; 301 a gap or not.
std::vector<double> GapBeforePeak(bool bGap) {
  std::vector<double> v = Window({{310, 30000}}, -50000);
  // With the gap, the leftward reach from 310 stops at the shelf, so the prominence is 30000 -
  // 15000 = 15000, below the 20000 needed. Without it the reach gets to -50000 on both sides and
  // the prominence is 80000.
  for (int i = 302; i <= 309; ++i) v[i - 1] = 15000;
  if (bGap) v[300] = kNaN;
  return v;
}

struct SCase {
  const char* szName;
  std::vector<double> vWindow;
  std::vector<int> vExpected;
  // The table rows that leave these two out get the same values as Find's defaults; the two places
  // have to be changed together.
  double dDistance = 166;
  double dProminence = 20000;
};

TEST(PeaksFinder, RulesAsATable) {
  std::vector<double> vFlank = Ramp(0);
  // A big peak at 1500 on a slope, with a small bump on its flank: the
  // bump's left base is the valley just before it.
  for (int i = 1000; i <= 1500; ++i) vFlank[i - 1] = (i - 1000) * 200.0;
  for (int i = 1501; i <= 2000; ++i) vFlank[i - 1] = (2000 - i) * 200.0;
  // Position 1199 holds 39800, so the bump reaches 54800. To its right the lowest sample before
  // the slope climbs past it is 40200 at 1201, which leaves a prominence of 54800 - 40200 = 14600,
  // too little. The bump is 300 samples from the top, so it is the prominence rule and not the
  // distance rule that drops it.
  vFlank[1199] = vFlank[1198] + 15000;  // bump 1200 stands 15000 over 1199
  std::vector<double> vFlat = Window({{100, 50000}, {101, 50000}, {102, 50000}});
  const SCase aCases[] = {
      {"constant", Ramp(0), {}},
      {"rising", Ramp(3), {}},
      {"falling", Ramp(-3), {}},
      {"second sample", Window({{2, 50000}}), {2}},
      {"first and last never", Window({{1, 50000}, {3000, 50000}}), {}},
      {"166 apart: one", Window({{500, 50000}, {666, 40000}}), {500}},
      {"166 apart, higher second", Window({{500, 40000}, {666, 50000}}), {666}},
      {"167 apart: both", Window({{500, 50000}, {667, 40000}}), {500, 667}},
      {"equal heights: lower position", Window({{700, 50000}, {800, 50000}}), {700}},
      {"prominence exactly the minimum", Window({{900, 20000}}), {900}},
      {"just below the minimum", Window({{900, 19999.5}}), {}},
      {"bump on a flank", vFlank, {1500}},
      {"flat top: its first sample", vFlat, {100}},
      {"beside a gap", Window({{400, 50000}, {401, kNaN}, {1200, 50000}, {1199, kNaN}}), {}},
      {"gap ends the reach", GapBeforePeak(true), {}},
      {"without the gap the reach goes on", GapBeforePeak(false), {310}},
      {"infinite whatever its prominence", Window({{1000, kInf}, {1100, 90000}, {1400, 90000}}), {1000, 1400}},
      {"infinite beside a gap", Window({{50, kInf}, {51, kNaN}}), {50}},
      {"no prominence rule", Window({{10, 3}, {20, 5}}), {10, 20}, 0, 0},
      {"negative distance removes nothing", Window({{10, 30000}, {12, 30000}}), {10, 12}, -1},
      {"distance kept among many", Window({{100, 60000}, {200, 50000}, {300, 60000}, {400, 45000}}), {100, 300}},
      {"minus infinity is a valley", Window({{600, -kInf}, {700, 30000}}), {700}},
  };
  for (const SCase& c : aCases) {
    SCOPED_TRACE(c.szName);
    const SFound found = Find(c.vWindow, c.dDistance, c.dProminence);
    EXPECT_EQ(found.vPositions, c.vExpected);
    for (size_t i = 0; i < found.vPositions.size(); ++i) {
      const double dSample = c.vWindow[found.vPositions[i] - 1];
      // NaN compares unequal even to itself, so a height taken from a gap could not be checked
      // with EXPECT_EQ; infinite heights compare equal and are checked.
      if (!std::isnan(dSample)) {
        EXPECT_EQ(found.vHeights[i], dSample);
      }
    }
  }
}

TEST(PeaksFinder, AllGapsAndAllInfinite) {
  EXPECT_TRUE(Find(std::vector<double>(kPeaksWindow, kNaN)).vPositions.empty());
  const SFound all = Find(std::vector<double>(kPeaksWindow, kInf), 0, 20000);
  // An infinite sample counts even at the window's first and last position, where a finite one
  // never does.
  EXPECT_EQ(all.vPositions.size(), static_cast<size_t>(kPeaksWindow));
  const SFound thinned = Find(std::vector<double>(kPeaksWindow, kInf), 166, 20000);
  // Equal heights keep the lower position, and each kept peak removes those up to 166 away. The
  // last one kept is 1 + 17 * 167 = 2840; the next would be 3007, past the window.
  ASSERT_EQ(thinned.vPositions.size(), 18u);  // 1, 168, 335, ...: every 167th
  EXPECT_EQ(thinned.vPositions[1], 168);
}

TEST(PeaksFinder, RandomWindowsEqualScipy) {
  vrxtest::TempDir root;
  const std::string sWindows = root.Path() + "/windows.f64";
  constexpr int kWindows = 1000;
  const std::string sScript = vrxtest::ReadFile(std::string(VRX_SOURCE_DIR) + "/tests/sensors/ecg/ecg_reference.py");
  const std::vector<std::string> vLines =
      vrxtest::SplitLines(vrxtest::RunPython(sScript, "peaks " + sWindows + " " + std::to_string(kWindows) + " 78"));
  ASSERT_EQ(vLines.size(), static_cast<size_t>(kWindows));
  std::ifstream in(sWindows, std::ios::binary);
  std::vector<double> vWindow(kPeaksWindow);
  int iWithPeaks = 0;
  for (int w = 0; w < kWindows; ++w) {
    // The script writes the windows as raw doubles, one after another, and prints their peaks in
    // the same order, so the script has to run before the file is opened, and this read and
    // vLines[w] have to advance together.
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(vWindow.data()), kPeaksWindow * sizeof(double)));
    std::vector<int> vExpected;
    std::istringstream line(vLines[w]);
    for (int p; line >> p;) vExpected.push_back(p);
    const SFound found = Find(vWindow);
    // Stops at the first window that differs; the message gives its index, which finds it again in
    // the file's order.
    ASSERT_EQ(found.vPositions, vExpected) << "window " << w;
    iWithPeaks += !vExpected.empty();
  }
  // Without this, a finder and a reference that both report nothing would agree on every window
  // and the test would pass.
  EXPECT_GT(iWithPeaks, kWindows / 2);  // the windows do have peaks to find
}

}  // namespace
