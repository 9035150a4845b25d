// The integer compass step on 10^6 random samples (accelerometer +-20000,
// field +-3000), beside numpy computing the float reference of the same
// frames and steps (tests/sensors/compass_reference.py --numpy) on the same
// samples in the same run. The reported time is ours alone; the counter
// x_numpy gives our time per sample divided by numpy's (above 1: we are
// slower). numpy's time covers its array arithmetic only, not the loading.
#include <benchmark/benchmark.h>

#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_reference.h"
#include "sensors/motion/TiltCompass.h"

namespace {

constexpr size_t kSamples = 1000000;

struct SSample {
  int16_t a[6];
};

const std::vector<SSample>& Samples() {
  static const std::vector<SSample> v = [] {
    std::vector<SSample> out(kSamples);
    std::mt19937 random(1023);
    std::uniform_int_distribution<int> acc(-20000, 20000), field(-3000, 3000);
    for (SSample& s : out) {
      for (int i = 0; i < 3; ++i) s.a[i] = static_cast<int16_t>(acc(random));
      for (int i = 3; i < 6; ++i) s.a[i] = static_cast<int16_t>(field(random));
    }
    return out;
  }();
  return v;
}

// The source tree's top, from this file's path as the compiler saw it (a
// relative one is relative to the build's top, two folders above the
// program).
std::string SourceTop() {
  std::string sFile = __FILE__;
  if (sFile.empty() || sFile[0] != '/') {
    char acExe[PATH_MAX];
    const ssize_t iLength = readlink("/proc/self/exe", acExe, sizeof(acExe) - 1);
    if (iLength <= 0) return "";
    std::string sBuild(acExe, static_cast<size_t>(iLength));
    for (int i = 0; i < 2; ++i) sBuild = sBuild.substr(0, sBuild.rfind('/'));
    sFile = sBuild + "/" + sFile;
  }
  for (int i = 0; i < 2; ++i) sFile = sFile.substr(0, sFile.rfind('/'));
  return sFile;
}

// numpy's samples per second on the same samples; 0 when it cannot run.
double NumpyRate() {
  static const double dRate = vrxbench::RunReferenceOnFile(
      "samples.txt",
      [](FILE* pFile) {
        fprintf(pFile, "%zu\n", kSamples);
        for (const SSample& s : Samples())
          fprintf(pFile, "%d %d %d %d %d %d\n", s.a[0], s.a[1], s.a[2], s.a[3], s.a[4], s.a[5]);
        return true;
      },
      [](const std::string& sInput) {
        return std::string("/usr/bin/python3 '") + SourceTop() + "/tests/sensors/compass_reference.py' --numpy '" +
               sInput + "'";
      });
  return dRate;
}

void BM_CompassStep(benchmark::State& state) {
  const std::vector<SSample>& v = Samples();
  const double dNumpy = NumpyRate();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int64_t llSum = 0;
    for (const SSample& s : v) {
      const compass::SCompassAngles a = compass::CompassStep(s.a[0], s.a[1], s.a[2], s.a[3], s.a[4], s.a[5]);
      llSum += a.iPsi + a.iTheta;
    }
    benchmark::DoNotOptimize(llSum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(v.size()));
  state.counters["steps_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(v.size()), benchmark::Counter::kIsRate);
  // Our seconds per sample over numpy's.
  const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double dOurs = static_cast<double>(state.iterations()) * static_cast<double>(v.size()) / dSeconds;
  if (dNumpy > 0 && dOurs > 0) state.counters["x_numpy"] = dNumpy / dOurs;
  state.counters["numpy_per_s"] = dNumpy;
}
BENCHMARK(BM_CompassStep)->Unit(benchmark::kMillisecond);

}  // namespace
