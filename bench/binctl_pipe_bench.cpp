// The binary control pipe carrier's throughput: 1 MiB records written by
// the channel into its output pipe and read by a peer in this process,
// against dd writing the same bytes with bs=1M through a FIFO to the same
// reader. BM_PipeCarrierOverDd alternates the two and reports MB/s of each
// and the ratio ours/dd (above 1: the carrier is faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "control/binctl/BinaryControlChannel.h"

extern char** environ;

namespace {

constexpr int kRecords = 128;
constexpr size_t kRecord = 1 << 20;

// Reads until the end of fd; the byte count.
size_t Drain(int fd) {
  std::vector<char> v(kRecord);
  size_t n = 0;
  for (;;) {
    const ssize_t r = read(fd, v.data(), v.size());
    if (r <= 0) return n;
    n += static_cast<size_t>(r);
  }
}

struct SDir {
  SDir() {
    char ac[] = "/tmp/vrx_binctl_bench.XXXXXX";
    if (!mkdtemp(ac)) abort();
    s = ac;
  }
  ~SDir() {
    unlink((s + "/in").c_str());
    unlink((s + "/out").c_str());
    unlink((s + "/dd").c_str());
    rmdir(s.c_str());
  }
  std::string s;
};

double OursSeconds(const SDir& dir) {
  SBinaryControlServices services;
  services.sInputPipe = dir.s + "/in";
  services.sOutputPipe = dir.s + "/out";
  CBinaryControlChannel channel(services);
  if (!channel.InitializePipe()) abort();
  struct stat st = {};
  while (stat(services.sOutputPipe.c_str(), &st) != 0) std::this_thread::yield();
  const int fdIn = open(services.sInputPipe.c_str(), O_WRONLY);
  const int fdOut = open(services.sOutputPipe.c_str(), O_RDONLY);
  if (fdIn < 0 || fdOut < 0) abort();
  while (channel.GetSessionCount() < 1) std::this_thread::yield();
  const std::string sData(kRecord, 'r');
  const auto t0 = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (int i = 0; i < kRecords; ++i)
      if (!channel.WriteUsbData(58, 0, static_cast<uint32_t>(kRecord), sData.data())) abort();
    // The session ends with the peer's close; our output ends with Stop.
    close(fdIn);
    channel.Stop();
  });
  const size_t n = Drain(fdOut);
  const auto t1 = std::chrono::steady_clock::now();
  writer.join();
  close(fdOut);
  if (n != kRecords * (kRecord + 12)) abort();
  return std::chrono::duration<double>(t1 - t0).count();
}

double DdSeconds(const SDir& dir) {
  const std::string sFifo = dir.s + "/dd";
  unlink(sFifo.c_str());
  if (mkfifo(sFifo.c_str(), 0600) != 0) abort();
  const std::string sOf = "of=" + sFifo;
  const std::string sCount = "count=" + std::to_string(kRecords);
  const char* argv[] = {"/bin/dd", "if=/dev/zero", sOf.c_str(), "bs=1M", sCount.c_str(), "status=none", nullptr};
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) abort();
  const int fd = open(sFifo.c_str(), O_RDONLY);
  const size_t n = Drain(fd);
  const auto t1 = std::chrono::steady_clock::now();
  close(fd);
  waitpid(pid, nullptr, 0);
  if (n != kRecords * kRecord) abort();
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_PipeCarrierOverDd(benchmark::State& state) {
  SDir dir;
  double dOurs = 0;
  double dDd = 0;
  for (auto _ : state) {
    dOurs += OursSeconds(dir);
    dDd += DdSeconds(dir);
  }
  const double dMB = static_cast<double>(kRecords) * static_cast<double>(kRecord) / 1e6 * static_cast<double>(state.iterations());
  state.counters["ours_MBps"] = dMB / dOurs;
  state.counters["dd_MBps"] = dMB / dDd;
  state.counters["ours_over_dd"] = dDd / dOurs;
}
BENCHMARK(BM_PipeCarrierOverDd)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
