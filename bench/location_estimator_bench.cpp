// The estimator's two table computations on full tables (20 entries each)
// against numpy on the same entries: the velocity (the median ratio times
// the current average acceleration; numpy.median) and the azimuth (the
// learnt course differences weighted by closeness to the heading;
// numpy.average with weights, the differences computed in numpy too). The
// counters give each side's microseconds per computation and our ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "sensors/motion/AccMagLocationEstimator.h"

namespace estimatorbench {

// Builds the estimator on the first call and hands the same one to both benchmarks, so the setup
// falls outside their timed loops. The samples are processed before the two tables are filled.
CAccMagLocationEstimator& FullEstimator() {
  static CAccMagLocationEstimator* s_pEstimator = [] {
    auto* p = new CAccMagLocationEstimator();
    CAccMagLocationEstimator::SSample flat;
    flat.aiAcc[2] = 17000;
    flat.aiMag[1] = 1000;
    p->ProcessSample(flat);
    CAccMagLocationEstimator::SSample ride;
    ride.aiAcc[1] = 4000;
    ride.aiAcc[2] = 17500;
    for (int i = 0; i < 10; ++i) p->ProcessSample(ride);
    for (int i = 0; i < CAccMagLocationEstimator::kTableSize; ++i) {
      // 37 and 20 share no factor, so over 20 entries i * 37 % 20 takes each value from 0 to 19
      // once, out of order: 0, 17, 14 and so on. The velocities are thus distinct, from 1.0 to
      // 5.75; i = 1 gives 1.0 + 17 * 0.25 = 5.25.
      p->LearnNewVelocity(static_cast<uint64_t>(1000 + i), 1.0 + (i * 37 % 20) * 0.25, 1.5);
      // The same scheme with 13 gives azimuths from -3.0 to 2.7, all within -pi to pi; i = 1 gives
      // -3.0 + 13 * 0.3 = 0.9.
      p->LearnNewAzimuth(static_cast<uint64_t>(1000 + i), -3.0 + (i * 13 % 20) * 0.3);
    }
    return p;
  }();
  return *s_pEstimator;
}

std::string PythonList(const std::vector<double>& v) {
  std::string s = "[";
  char ac[40];
  for (double d : v) {
    // 17 significant digits carry a double through text unchanged, so numpy works on the same
    // values. Python accepts the comma left after the last element.
    snprintf(ac, sizeof ac, "%.17g,", d);
    s += ac;
  }
  return s + "]";
}

// numpy's microseconds per call of the function run() that sScript
// defines (timeit's autorange, best of 5), or a negative value when python3
// or numpy cannot be run.
double NumpyMicroseconds(const std::string& sScript) {
  // The script prints the fastest of five timings of n calls, divided by n and turned from seconds
  // into microseconds: 0.25 s for 50000 calls prints 5.
  const std::string sProgram = "import timeit\nimport numpy as np\n" + sScript +
                               "\nt = timeit.Timer(run)\nn, _ = t.autorange()\n"
                               "print(min(t.repeat(5, n)) / n * 1e6)\n";
  char acFolder[] = "/tmp/vrxbench.XXXXXX";
  if (!mkdtemp(acFolder)) return -1;
  const std::string sPath = std::string(acFolder) + "/numpy_side.py";
  double dMicroseconds = -1;
  if (FILE* pFile = fopen(sPath.c_str(), "w")) {
    const bool bWritten = fwrite(sProgram.data(), 1, sProgram.size(), pFile) == sProgram.size();
    // The file has to be closed before python reads it, as closing flushes the buffered text.
    // After a short write or a failed close nothing is run and the result stays -1.
    FILE* pOut = fclose(pFile) == 0 && bWritten ? popen(("/usr/bin/python3 " + sPath).c_str(), "r") : nullptr;
    if (pOut) {
      // A python that fails, for instance for want of numpy, prints its error to stderr and leaves
      // the pipe empty, so no number is parsed.
      if (fscanf(pOut, "%lf", &dMicroseconds) != 1) dMicroseconds = -1;
      pclose(pOut);
    }
  }
  (void)unlink(sPath.c_str());
  (void)rmdir(acFolder);
  return dMicroseconds;
}

void ReportAgainstNumpy(benchmark::State& state, double dOurs, double dNumpy) {
  state.counters["ours_us"] = dOurs;
  state.counters["numpy_us"] = dNumpy;
  // A failed numpy run shows as -1 in numpy_us, and the ratio is then left out.
  if (dNumpy > 0) state.counters["ratio_to_numpy"] = dOurs / dNumpy;
}

void BM_VelocityFromFullTable(benchmark::State& state) {
  CAccMagLocationEstimator& e = FullEstimator();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    double dVelocity = 0;
    benchmark::DoNotOptimize(e.CalculateVelocityFromMeasurements(dVelocity));
    benchmark::DoNotOptimize(dVelocity);
  }
  const double dOurs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                       static_cast<double>(state.iterations());
  // The inputs for numpy are copied out after our time has been taken, so the copying is not
  // charged to our side.
  std::vector<double> vRatios;
  for (const auto& v : e.GetVelocities()) vRatios.push_back(v.dRatio);
  const auto s = e.GetState();
  const double dAverage = s.dAccelerationSum / s.iAccelerationSamples;
  const double dNumpy = NumpyMicroseconds("r = np.array(" + PythonList(vRatios) + ")\na = " + std::to_string(dAverage) +
                                          "\ndef run():\n  return np.median(r) * a");
  ReportAgainstNumpy(state, dOurs, dNumpy);
}
BENCHMARK(BM_VelocityFromFullTable);

void BM_AzimuthFromFullTable(benchmark::State& state) {
  CAccMagLocationEstimator& e = FullEstimator();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    double dAzimuth = 0;
    benchmark::DoNotOptimize(e.CalculateAzimuthFromMeasurements(dAzimuth));
    benchmark::DoNotOptimize(dAzimuth);
  }
  const double dOurs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                       static_cast<double>(state.iterations());
  std::vector<double> vGPS, vCompass;
  for (const auto& a : e.GetAzimuths()) {
    vGPS.push_back(a.dGPSAzimuth);
    vCompass.push_back(a.dCompassHeading);
  }
  // iLastPsi counts hundredths of a degree, and the script needs radians: 9000 becomes pi / 2.
  const double dPsi = e.GetState().iLastPsi * M_PI / 18000;
  // In the script e is the gap between headings folded into 0 to pi, and x is the corrected course
  // wrapped into -pi to pi. The weight 1 / (3e + 1) is 1 for an equal heading and 0.25 at one
  // radian away. Only the time is used; the two sides' answers are not compared.
  const double dNumpy = NumpyMicroseconds(
      "g = np.array(" + PythonList(vGPS) + ")\nc = np.array(" + PythonList(vCompass) + ")\npsi = " +
          std::to_string(dPsi) +
          "\ndef run():\n  d = psi - c\n  e = np.abs(d)\n  e = np.where(e > np.pi, 2 * np.pi - e, e)\n"
          "  x = d + g\n  x = np.where(x > np.pi, x - 2 * np.pi, np.where(x < -np.pi, x + 2 * np.pi, x))\n"
          "  return np.average(x, weights=1 / (3 * e + 1))");
  ReportAgainstNumpy(state, dOurs, dNumpy);
}
BENCHMARK(BM_AzimuthFromFullTable);

}  // namespace estimatorbench
