// gzip files: writing and reading with CGZFile against zlib's own gzwrite
// and gzread on the same data and the same file system, both at level 6.
// BM_GzipWriteOursOverZlib and BM_GzipReadOursOverZlib alternate the two in
// one run and report the time ratio ours/zlib.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/GzipFile.h"
#include "core/TextConversion.h"

namespace {

// Times two ways of compressing and of decompressing one generated buffer, side by side in the
// same loop and in equal pieces. An SBenchFiles owns the temporary directory of one benchmark run;
// the write helpers fill one file each, while the read helpers both take zlib.gz, which WriteZlib
// must have made first. The helpers tell failure by their result, and the benchmarks turn that
// into a skipped run.
const int PIECE = 65536;

// Text runs mixed with pseudo-random bytes, like logs and settings with
// some binary content.
std::vector<unsigned char> MakeInput(size_t nSize) {
  // The xorshift state starts from a fixed non-zero seed, so each run compresses the same bytes;
  // from zero it would stay zero.
  std::vector<unsigned char> v;
  v.reserve(nSize);
  uint32_t x = 2463534242u;
  static const char* s_aszWords[] = {"recording ", "channel ", "status ", "unit ", "video ", "1920x1080 "};
  while (v.size() < nSize) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // A multiple of 5 adds 8 raw bytes, other values one word: x = 10 gives the bytes 10, 1, 0 and
    // so on, x = 13 gives word 13 % 6 = 1, "channel ". The inner loops test the size too, so the
    // result is exactly nSize long, its last word perhaps cut.
    if (x % 5 == 0) {
      for (int i = 0; i < 8 && v.size() < nSize; i++) v.push_back((unsigned char)(x >> (i * 3)));
    } else {
      for (const char* p = s_aszWords[x % 6]; *p && v.size() < nSize; p++) v.push_back((unsigned char)*p);
    }
  }
  return v;
}

struct SBenchFiles {
  SBenchFiles() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char acTemplate[] = "/tmp/vrx_gzip_bench.XXXXXX";
    if (mkdtemp(acTemplate) == nullptr) abort();
    m_sDir = acTemplate;
    m_sOurs = m_sDir + "/ours.gz";
    m_sZlib = m_sDir + "/zlib.gz";
    mu::ConvertString(m_sOurs.data(), int(m_sOurs.size()), m_wsOurs);
  }
  ~SBenchFiles() {
    // rmdir takes only an empty directory, so the files go first. The read benchmark makes no
    // ours.gz; that unlink just fails.
    unlink(m_sOurs.c_str());
    unlink(m_sZlib.c_str());
    rmdir(m_sDir.c_str());
  }
  std::string m_sDir, m_sOurs, m_sZlib;
  std::wstring m_wsOurs;
};

bool WriteOurs(const SBenchFiles& f, const std::vector<unsigned char>& v) {
  CGZFile gz;
  if (!gz.Open(f.m_wsOurs.c_str(), CFileAccess::FM_CreateOrTruncate)) return false;
  for (size_t i = 0; i < v.size(); i += PIECE) {
    // The last piece may be short: 70000 bytes go as 65536 and 4464.
    const int n = int(std::min(v.size() - i, size_t(PIECE)));
    if (gz.Write(v.data() + i, n) != n) return false;
  }
  return gz.Close();
}

bool WriteZlib(const SBenchFiles& f, const std::vector<unsigned char>& v) {
  gzFile gz = gzopen(f.m_sZlib.c_str(), "wb6");
  if (gz == nullptr) return false;
  for (size_t i = 0; i < v.size(); i += PIECE) {
    const int n = int(std::min(v.size() - i, size_t(PIECE)));
    if (gzwrite(gz, v.data() + i, unsigned(n)) != n) return false;
  }
  // gzclose writes out what is still buffered, so its result decides too whether the file is
  // complete.
  return gzclose(gz) == Z_OK;
}

// Both read the file zlib wrote; returns the byte count.
size_t ReadOurs(const SBenchFiles& f, std::vector<unsigned char>& vBuffer) {
  CGZFile gz;
  std::wstring wsPath;
  mu::ConvertString(f.m_sZlib.data(), int(f.m_sZlib.size()), wsPath);
  if (!gz.Open(wsPath.c_str(), CFileAccess::FM_ReadOnly)) return 0;
  // End of data and a read error both end the loop; the caller notices an error by the short
  // total.
  size_t nTotal = 0;
  int n;
  while ((n = gz.Read(vBuffer.data(), PIECE)) > 0) nTotal += size_t(n);
  return nTotal;
}

size_t ReadZlib(const SBenchFiles& f, std::vector<unsigned char>& vBuffer) {
  gzFile gz = gzopen(f.m_sZlib.c_str(), "rb");
  if (gz == nullptr) return 0;
  size_t nTotal = 0;
  int n;
  while ((n = gzread(gz, vBuffer.data(), PIECE)) > 0) nTotal += size_t(n);
  gzclose(gz);
  return nTotal;
}

void BM_GzipWriteOursOverZlib(benchmark::State& state) {
  SBenchFiles f;
  const auto v = MakeInput(size_t(state.range(0)));
  std::chrono::nanoseconds nsOurs{0}, nsZlib{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const bool bOurs = WriteOurs(f, v);
    auto t1 = std::chrono::steady_clock::now();
    const bool bZlib = WriteZlib(f, v);
    auto t2 = std::chrono::steady_clock::now();
    if (!bOurs || !bZlib) {
      state.SkipWithError("write failed");
      break;
    }
    nsOurs += t1 - t0;
    nsZlib += t2 - t1;
  }
  // The ratio of the summed times, not a mean of ratios: 300 ms against 200 ms gives 1.5.
  state.counters["ours_over_zlib"] = nsZlib.count() > 0 ? double(nsOurs.count()) / double(nsZlib.count()) : 0.0;
  // Each iteration handles the data twice, once per side: 16 MiB for an argument of 8 MiB.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 2);
}

void BM_GzipReadOursOverZlib(benchmark::State& state) {
  SBenchFiles f;
  const auto v = MakeInput(size_t(state.range(0)));
  if (!WriteZlib(f, v)) {
    state.SkipWithError("write failed");
    return;
  }
  // Both readers ask for PIECE bytes at a time, so the buffer must not be smaller.
  std::vector<unsigned char> vBuffer(PIECE);
  std::chrono::nanoseconds nsOurs{0}, nsZlib{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const size_t nOurs = ReadOurs(f, vBuffer);
    auto t1 = std::chrono::steady_clock::now();
    const size_t nZlib = ReadZlib(f, vBuffer);
    auto t2 = std::chrono::steady_clock::now();
    if (nOurs != v.size() || nZlib != v.size()) {
      state.SkipWithError("read gave another length");
      break;
    }
    nsOurs += t1 - t0;
    nsZlib += t2 - t1;
  }
  state.counters["ours_over_zlib"] = nsZlib.count() > 0 ? double(nsOurs.count()) / double(nsZlib.count()) : 0.0;
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 2);
}

}  // namespace

BENCHMARK(BM_GzipWriteOursOverZlib)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipReadOursOverZlib)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
