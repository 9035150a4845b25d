// Cost of a function-state entry: opening and leaving an entry (with and
// without parameters) against the same call without tracing.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/FunctionState.h"

namespace {

__attribute__((noinline)) int Untraced(int i) {
  benchmark::DoNotOptimize(i);
  return i + 1;
}

__attribute__((noinline)) int Traced(int i) {
  FUNC_STATE_ENTRY("Bn::Tr");
  benchmark::DoNotOptimize(i);
  return i + 1;
}

__attribute__((noinline)) int TracedWithParams(int i) {
  FUNC_STATE_ENTRY("Bn::TrP");
  FUNC_STATE_PARAM(i);
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  benchmark::DoNotOptimize(i);
  szStage = "final";
  benchmark::DoNotOptimize(szStage);
  return i + 1;
}

template <int (*Fn)(int)>
double NsPerCall(int iCalls) {
  int x = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iCalls; ++i) x = Fn(x);
  auto t1 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(x);
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / iCalls;
}

// Runs Fn in the timed loop, then reports both per-call costs and their ratio
// measured side by side.
template <int (*Fn)(int)>
void CompareWithUntraced(benchmark::State& state) {
  GetAllocExVarsStorage();  // the one-time per-thread allocation is not measured
  int x = 0;
  for (auto _ : state) x = Fn(x);
  benchmark::DoNotOptimize(x);
  constexpr int kCalls = 2000000;
  double dTraced = NsPerCall<Fn>(kCalls);
  double dPlain = NsPerCall<Untraced>(kCalls);
  state.counters["ns_traced"] = dTraced;
  state.counters["ns_untraced"] = dPlain;
  state.counters["ratio"] = dTraced / dPlain;
}

void BM_UntracedCall(benchmark::State& state) {
  int x = 0;
  for (auto _ : state) x = Untraced(x);
  benchmark::DoNotOptimize(x);
}
BENCHMARK(BM_UntracedCall);

void BM_TracedEntryLeave(benchmark::State& state) { CompareWithUntraced<Traced>(state); }
BENCHMARK(BM_TracedEntryLeave);

void BM_TracedEntryTwoParams(benchmark::State& state) {
  CompareWithUntraced<TracedWithParams>(state);
}
BENCHMARK(BM_TracedEntryTwoParams);

}  // namespace
