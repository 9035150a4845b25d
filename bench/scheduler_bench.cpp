// Scheduler: schedule N jobs with random delays, then one poll runs them all
// in due order; the same work on a std::priority_queue is the baseline. The
// scheduler's runs report "x_priority_queue", their time over the baseline's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <queue>
#include <random>
#include <vector>

#include "core/Scheduler.h"

namespace {

// A clock that moves only when the benchmark sets m_llNow, so no real waiting enters the
// measurement.
class CBenchClock : public ISchedulerClock {
 public:
  long long GetMonotonicMicroseconds() override { return m_llNow; }
  long long m_llNow = 0;
};

// The fixed seed gives both benchmarks the same delays for the same count, from 0 to 10000000
// inclusive.
std::vector<long long> Delays(int iCount) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<long long> dist(0, 10000000);
  std::vector<long long> v(static_cast<size_t>(iCount));
  for (auto& ll : v) ll = dist(rng);
  return v;
}

// The job body for both sides. It leaves the bool untouched, so the baseline and the scheduler pay
// for the same trivial callback.
long long g_llRuns = 0;
void CountRun(IScheduler*, void*, int, bool&) { ++g_llRuns; }

// Nanoseconds per job of the baseline, by job count.
std::map<int, double>& BaselineNs() {
  static std::map<int, double> map;
  return map;
}

struct SPlainJob {
  long long llDue;
  const char* szName;
  PFN_SCHED_TIME_ARRIVED pfnRun;
  void* pContext;
  int iParam;
  int iSequence;
};
// std::priority_queue keeps the greatest element on top, so the comparison is reversed to bring
// out the earliest due time: of 3000 and 5000, 3000 leaves first. Equal due times have no defined
// order.
struct SLaterPlainJob {
  bool operator()(const SPlainJob& a, const SPlainJob& b) const { return a.llDue > b.llDue; }
};

void BM_PriorityQueueBaseline(benchmark::State& state) {
  int iJobs = static_cast<int>(state.range(0));
  std::vector<long long> vDelays = Delays(iJobs);
  auto tStart = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::priority_queue<SPlainJob, std::vector<SPlainJob>, SLaterPlainJob> queue;
    int iSequence = 0;
    for (int i = 0; i < iJobs; ++i)
      queue.push(SPlainJob{vDelays[static_cast<size_t>(i)] * 1000, "job", CountRun, nullptr, i, ++iSequence});
    while (!queue.empty()) {
      // Copied before pop(), which would invalidate the reference that top() returns.
      SPlainJob job = queue.top();
      queue.pop();
      bool bReschedule = false;
      job.pfnRun(nullptr, job.pContext, job.iParam, bReschedule);
    }
  }
  double dNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - tStart).count();
  // The library may call this function several times while it settles on an iteration count; each
  // call overwrites the entry, so the last one stands.
  BaselineNs()[iJobs] = dNs / static_cast<double>(state.iterations()) / iJobs;
  state.SetItemsProcessed(state.iterations() * iJobs);
}

void BM_SchedulerSchedulePoll(benchmark::State& state) {
  int iJobs = static_cast<int>(state.range(0));
  std::vector<long long> vDelays = Delays(iJobs);
  auto tStart = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Declared before the scheduler that receives its address, so it is destroyed after it.
    CBenchClock clock;
    CStaticStickyImpl<CScheduler> scheduler(&clock);
    for (int i = 0; i < iJobs; ++i)
      if (!scheduler.Schedule(vDelays[static_cast<size_t>(i)], "job", nullptr, CountRun, nullptr, nullptr, i))
        state.SkipWithError("a job could not be stored");
    // Jobs are scheduled at time 0 with delays of at most 10000000, so at 20000000 every one is
    // past due and a single Poll can run them all.
    clock.m_llNow = 20000000;
    scheduler.Poll();
  }
  double dNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - tStart).count();
  double dPerJob = dNs / static_cast<double>(state.iterations()) / iJobs;
  state.SetItemsProcessed(state.iterations() * iJobs);
  // Uses find rather than operator[], which would insert a zero entry when the baseline for this
  // job count has not run.
  auto it = BaselineNs().find(iJobs);
  if (it != BaselineNs().end() && it->second > 0)
    state.counters["x_priority_queue"] = dPerJob / it->second;
}

// The baseline is registered first and with the same arguments, so its entry for each job count
// exists when the scheduler's run looks it up.
BENCHMARK(BM_PriorityQueueBaseline)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SchedulerSchedulePoll)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
