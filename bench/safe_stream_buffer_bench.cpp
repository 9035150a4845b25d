// Safe stream buffer: MB/s from a writer thread to a reader thread through a
// 16 KiB ring, against a mutex-guarded std::deque of the same bound and the
// plain memcpy in and out of a 16 KiB buffer on one thread (the ceiling).
// The ring's run reports "x_deque" and "x_memcpy", its throughput over theirs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/SafeStreamBuffer.h"

namespace {

// The ring holds four write chunks exactly, so in the memcpy loop the offset runs 0, 4096, 8192,
// 12288 and back to 0, and no copy crosses the end of the buffer.
constexpr int kRingSize = 16 * 1024;
constexpr int kWriteChunk = 4096;
constexpr long long kBytesPerIteration = 64LL << 20;

// Filled in by the two baseline benchmarks and read by the ring's run. Zero means that baseline
// has not run, and its ratio is then left out.
double g_dDequeBytesPerSecond = 0;
double g_dMemcpyBytesPerSecond = 0;

// Call this after the state loop, when iterations() holds the number of finished runs; zero
// elapsed time gives 0 instead of a division by zero.
double BytesPerSecond(benchmark::State& state, std::chrono::steady_clock::time_point tStart) {
  double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
  return dSeconds > 0 ? static_cast<double>(state.iterations()) * kBytesPerIteration / dSeconds : 0;
}

void BM_MemcpyCeiling(benchmark::State& state) {
  std::vector<char> vSource(kWriteChunk, 'a'), vRing(kRingSize), vTarget(kRingSize);
  auto tStart = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int iOffset = 0;
    for (long long ll = 0; ll < kBytesPerIteration; ll += kWriteChunk) {
      memcpy(vRing.data() + iOffset, vSource.data(), kWriteChunk);
      memcpy(vTarget.data() + iOffset, vRing.data() + iOffset, kWriteChunk);
      iOffset = (iOffset + kWriteChunk) % kRingSize;
      // Makes the compiler assume the buffers are observed, so it cannot drop the copies.
      benchmark::ClobberMemory();
    }
  }
  g_dMemcpyBytesPerSecond = BytesPerSecond(state, tStart);
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
}

// The same bound and the same rules: the writer never waits (it retries when
// full), the reader waits for data.
class CDequeRing {
 public:
  // Takes only what fits and returns that count, 0 when full. With 14336 bytes stored, a 4096-byte
  // write takes 2048.
  int Write(const char* p, int iSize) {
    std::lock_guard<std::mutex> lock(m_mtx);
    int iTake = std::min(iSize, kRingSize - static_cast<int>(m_dqBytes.size()));
    m_dqBytes.insert(m_dqBytes.end(), p, p + iTake);
    if (iTake > 0) m_cv.notify_one();
    return iTake;
  }
  void End() {
    std::lock_guard<std::mutex> lock(m_mtx);
    // Set under the mutex, so the reader cannot miss the notification between testing its
    // condition and going to sleep.
    m_bEnd = true;
    m_cv.notify_one();
  }
  int Read(char* p, int iMaximum) {
    std::unique_lock<std::mutex> lock(m_mtx);
    // Bytes left over after End are still handed out, so a result of 0 means ended and empty (for
    // a positive iMaximum).
    m_cv.wait(lock, [&] { return m_bEnd || !m_dqBytes.empty(); });
    int iTake = std::min(iMaximum, static_cast<int>(m_dqBytes.size()));
    std::copy(m_dqBytes.begin(), m_dqBytes.begin() + iTake, p);
    m_dqBytes.erase(m_dqBytes.begin(), m_dqBytes.begin() + iTake);
    return iTake;
  }

 private:
  std::mutex m_mtx;
  std::condition_variable m_cv;
  std::deque<char> m_dqBytes;
  bool m_bEnd = false;
};

// Moves one iteration's bytes through either ring; the callables hide the different method
// signatures. The reader thread captures locals and parameters by reference, so it must be joined
// before this function returns.
template <class TRing, class TWrite, class TRead, class TEnd>
void Stream(TRing& ring, TWrite Write, TRead Read, TEnd End) {
  std::thread reader([&] {
    std::vector<char> vTarget(kRingSize);
    long long llGot = 0;
    while (llGot < kBytesPerIteration) {
      int iRead = Read(ring, vTarget.data(), kRingSize);
      if (iRead == 0) break;
      llGot += iRead;
    }
  });
  std::vector<char> vSource(kWriteChunk, 'b');
  // After a partial write the next call starts again at the front of vSource, which is harmless
  // because all its bytes are equal. Full chunks are offered to the last, so the total may pass
  // the target by up to 4095 bytes.
  for (long long ll = 0; ll < kBytesPerIteration;) {
    int iWritten = Write(ring, vSource.data(), kWriteChunk);
    ll += iWritten;
    if (iWritten < kWriteChunk) std::this_thread::yield();
  }
  // Signalled before the join, so that a reader still waiting for data is told of the end.
  End(ring);
  reader.join();
}

void BM_MutexDequeRing(benchmark::State& state) {
  auto tStart = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // A new ring for each iteration, because the end flag is not reset and surplus bytes may
    // remain.
    CDequeRing ring;
    Stream(
        ring, [](CDequeRing& r, const char* p, int n) { return r.Write(p, n); },
        [](CDequeRing& r, char* p, int n) { return r.Read(p, n); }, [](CDequeRing& r) { r.End(); });
  }
  g_dDequeBytesPerSecond = BytesPerSecond(state, tStart);
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
}

typedef CStaticStickyImpl<CSafeStreamBuffer> CRing;

void BM_SafeStreamBufferRing(benchmark::State& state) {
  auto tStart = std::chrono::steady_clock::now();
  for (auto _ : state) {
    CRing ring;
    ring.SetBufferSize(kRingSize);
    Stream(
        ring, [](CRing& r, const char* p, int n) { return r.Write(p, n); },
        [](CRing& r, char* p, int n) { return r.Read(p, 1, n); }, [](CRing& r) { r.SetEndOfStream(); });
  }
  double dRate = BytesPerSecond(state, tStart);
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
  if (g_dDequeBytesPerSecond > 0) state.counters["x_deque"] = dRate / g_dDequeBytesPerSecond;
  if (g_dMemcpyBytesPerSecond > 0) state.counters["x_memcpy"] = dRate / g_dMemcpyBytesPerSecond;
}

// Benchmarks run in the order of registration, so both baselines come before the ring that divides
// by them. The threaded ones use real time because the main thread's CPU time would miss the
// reader's share.
BENCHMARK(BM_MemcpyCeiling)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexDequeRing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SafeStreamBufferRing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
