// The peak finder per 3000-sample window on 200 random windows (a random
// walk with spikes, as the tests' reference makes them), beside
// scipy.signal.find_peaks(prominence=20000, distance=167) on the same
// windows in the same run. The reported time is ours alone; the counter
// x_scipy gives our time per window divided by scipy's (below 1: we are
// faster). scipy's time covers its calls only, not the loading.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_reference.h"
#include "sensors/ecg/PeaksFinder.h"

namespace {

constexpr int kWindows = 200;

const std::vector<double>& Windows() {
  static const std::vector<double> v = [] {
    std::vector<double> out(static_cast<size_t>(kWindows) * ecg::kPeaksWindow);
    std::mt19937 random(167);
    std::normal_distribution<double> step(0, 3000);
    std::uniform_int_distribution<int> spike(0, 60);
    std::uniform_real_distribution<double> height(-80000, 120000);
    for (int w = 0; w < kWindows; ++w) {
      double d = 0;
      for (int i = 0; i < ecg::kPeaksWindow; ++i) {
        d += step(random);
        out[static_cast<size_t>(w) * ecg::kPeaksWindow + i] = d + (spike(random) == 0 ? height(random) : 0);
      }
    }
    return out;
  }();
  return v;
}

// scipy's windows per second on the same windows; 0 when it cannot run.
double ScipyRate() {
  static const double dRate = vrxbench::RunReferenceOnFile(
      "windows.f64",
      [](FILE* pFile) {
        const std::vector<double>& v = Windows();
        return fwrite(v.data(), sizeof(double), v.size(), pFile) == v.size();
      },
      [](const std::string& sInput) {
        return "/usr/bin/python3 -c '\n"
               "import sys, time, numpy as np\n"
               "from scipy.signal import find_peaks\n"
               "w = np.fromfile(sys.argv[1]).reshape(-1, 3000)\n"
               "for x in w[:5]: find_peaks(x, prominence=20000, distance=167)\n"
               "t = time.perf_counter()\n"
               "for r in range(5):\n"
               "  for x in w: find_peaks(x, prominence=20000, distance=167)\n"
               "print(5 * len(w) / (time.perf_counter() - t))\n' '" +
               sInput + "'";
      });
  return dRate;
}

void BM_PeaksFinder(benchmark::State& state) {
  const std::vector<double>& v = Windows();
  const double dScipy = ScipyRate();
  static double adHeights[ecg::kPeaksWindow], adPositions[ecg::kPeaksWindow];
  int aiSize[2];
  long long llPeaks = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int w = 0; w < kWindows; ++w) {
      ecg::PeaksFinder(&v[static_cast<size_t>(w) * ecg::kPeaksWindow], 166, 20000, adHeights, aiSize, adPositions,
                       aiSize);
      llPeaks += aiSize[1];
    }
    benchmark::DoNotOptimize(llPeaks);
  }
  const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double dOurs = static_cast<double>(state.iterations()) * kWindows / dSeconds;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWindows);
  state.counters["windows_per_s"] = dOurs;
  state.counters["scipy_per_s"] = dScipy;
  if (dScipy > 0 && dOurs > 0) state.counters["x_scipy"] = dScipy / dOurs;
}
BENCHMARK(BM_PeaksFinder)->Unit(benchmark::kMillisecond);

}  // namespace
