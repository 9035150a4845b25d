// Uncontended lock and unlock: CMutualExclusion through CMutexProtection
// against a bare std::mutex, with the ratio measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

#include "core/FunctionState.h"
#include "core/Locks.h"

namespace {

// Returns the mean time of a round, with the counter's increment and the loop included: 2000000
// rounds in 40 ms give 20 ns. NsPerStdMutex has the same body apart from the lock, so these extras
// weigh on both sides alike.
double NsPerMutualExclusion(CMutualExclusion& rMutex, int iRounds) {
  long lCounter = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iRounds; ++i) {
    CMutexProtection lock(rMutex);
    ++lCounter;
    // Forces the counter's value to exist in every round, so the compiler cannot fold the
    // increments into one.
    benchmark::DoNotOptimize(lCounter);
  }
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / iRounds;
}

double NsPerStdMutex(std::mutex& rMutex, int iRounds) {
  long lCounter = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iRounds; ++i) {
    std::lock_guard<std::mutex> lock(rMutex);
    ++lCounter;
    benchmark::DoNotOptimize(lCounter);
  }
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / iRounds;
}

void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  long lCounter = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(mutex);
    ++lCounter;
    benchmark::DoNotOptimize(lCounter);
  }
}
BENCHMARK(BM_StdMutexLockUnlock);

void BM_MutualExclusionLockUnlock(benchmark::State& state) {
  // Called ahead of every timed loop, so its cost enters none of the figures.
  GetAllocExVarsStorage();
  CMutualExclusion mutex;
  std::mutex stdMutex;
  long lCounter = 0;
  for (auto _ : state) {
    CMutexProtection lock(mutex);
    ++lCounter;
    benchmark::DoNotOptimize(lCounter);
  }
  // The ratio comes from these two back-to-back loops, not from the library's loop above; 30 ns
  // against 20 ns gives 1.5.
  constexpr int kRounds = 2000000;
  double dOurs = NsPerMutualExclusion(mutex, kRounds);
  double dStd = NsPerStdMutex(stdMutex, kRounds);
  state.counters["ns_mutual_exclusion"] = dOurs;
  state.counters["ns_std_mutex"] = dStd;
  state.counters["ratio"] = dOurs / dStd;
}
BENCHMARK(BM_MutualExclusionLockUnlock);

}  // namespace
