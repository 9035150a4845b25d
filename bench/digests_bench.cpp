// MD5 (ours) against nettle's MD5 on the same input, and SHA-1 throughput.
// BM_MD5OursOverNettle reports the time ratio ours/nettle in one run.
#include <benchmark/benchmark.h>
#include <nettle/md5.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "core/Digests.h"

namespace {

// Fills the buffer from a xorshift generator with a fixed seed, so each run hashes the same bytes.
// The seed must not be 0, since the shifts and XORs would then yield zeros forever.
std::vector<unsigned char> MakeInput(size_t uSize) {
  std::vector<unsigned char> v(uSize);
  uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = (unsigned char)x;
  }
  return v;
}

// The length is narrowed to unsigned, which the largest input here, 4 MiB, fits easily.
void OursMd5(const std::vector<unsigned char>& v, unsigned char* pDigest) {
  mu::GetMD5Hash(v.data(), unsigned(v.size()), pDigest);
}

void NettleMd5(const std::vector<unsigned char>& v, unsigned char* pDigest) {
  struct md5_ctx ctx;
  nettle_md5_init(&ctx);
  nettle_md5_update(&ctx, v.size(), v.data());
  nettle_md5_digest(&ctx, MD5_DIGEST_SIZE, pDigest);
}

// The input is made before the loop, so only the hashing is timed.
void BM_MD5Ours(benchmark::State& state) {
  auto v = MakeInput(size_t(state.range(0)));
  unsigned char ab[16];
  for (auto _ : state) {
    OursMd5(v, ab);
    // Makes the digest count as used, so the compiler cannot drop the hashing as dead work.
    benchmark::DoNotOptimize(ab);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_MD5Nettle(benchmark::State& state) {
  auto v = MakeInput(size_t(state.range(0)));
  unsigned char ab[16];
  for (auto _ : state) {
    NettleMd5(v, ab);
    benchmark::DoNotOptimize(ab);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Both implementations on the same buffer, alternating, so that the ratio
// is taken under the same conditions.
void BM_MD5OursOverNettle(benchmark::State& state) {
  auto v = MakeInput(size_t(state.range(0)));
  unsigned char abOurs[16], abNettle[16];
  std::chrono::nanoseconds nsOurs{0}, nsNettle{0};
  for (auto _ : state) {
    // t1 both ends our time and starts nettle's. At 64 bytes the clock reads themselves are a
    // noticeable part of both times, which pulls the ratio towards 1.
    auto t0 = std::chrono::steady_clock::now();
    OursMd5(v, abOurs);
    auto t1 = std::chrono::steady_clock::now();
    NettleMd5(v, abNettle);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(abOurs);
    benchmark::DoNotOptimize(abNettle);
    nsOurs += t1 - t0;
    nsNettle += t2 - t1;
  }
  // One comparison after the loop is enough, as every pass hashes the same buffer. A mismatch
  // marks the run as failed.
  if (memcmp(abOurs, abNettle, 16) != 0) state.SkipWithError("digests differ");
  // Below 1 means that ours took less time; 0 means that no time was measured for nettle.
  state.counters["ours_over_nettle"] =
      nsNettle.count() > 0 ? double(nsOurs.count()) / double(nsNettle.count()) : 0.0;
  // Doubled because each iteration hashes the buffer twice, once per implementation: 128 bytes for
  // the 64-byte input.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 2);
}

void BM_SHA1(benchmark::State& state) {
  auto v = MakeInput(size_t(state.range(0)));
  unsigned char ab[20];
  for (auto _ : state) {
    mu::GetSha1Hash(v.data(), unsigned(v.size()), ab);
    benchmark::DoNotOptimize(ab);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

// The sizes run from 64 bytes through 64 KiB to 4 MiB. The smallest shows the fixed cost per call:
// MD5's padding turns 64 bytes into two 64-byte blocks, while at 4 MiB the padding hardly matters.
BENCHMARK(BM_MD5Ours)->Arg(64)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_MD5Nettle)->Arg(64)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_MD5OursOverNettle)->Arg(64)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_SHA1)->Arg(64)->Arg(64 << 10)->Arg(4 << 20);
