// volformat against mkfs.fat on the same 1 GiB loop device (a partition, so
// no table), FAT32 with the same cluster size, reserved sectors, hidden
// sectors and label; wall time of each program as a user starts it. Needs
// root for the loop device; reports an error and skips otherwise.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Where the build places the program: <build>/unitroot/usr/velmarix/bin.
std::string VolformatPath() {
  char acExe[PATH_MAX] = {};
  const ssize_t iLength = readlink("/proc/self/exe", acExe, sizeof(acExe) - 1);
  std::string s(acExe, iLength > 0 ? static_cast<size_t>(iLength) : 0);
  s = s.substr(0, s.rfind('/'));
  s = s.substr(0, s.rfind('/'));
  return s + "/unitroot/usr/velmarix/bin/volformat.exe";
}

bool Shell(const std::string& sCommand) { return system(sCommand.c_str()) == 0; }

std::string Output(const std::string& sCommand) {
  std::string s;
  FILE* p = popen(sCommand.c_str(), "r");
  if (!p) return s;
  char ac[256];
  while (fgets(ac, sizeof(ac), p)) s += ac;
  pclose(p);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A 1 GiB sparse image on a loop device, made once for both benchmarks.
struct SLoopImage {
  SLoopImage() {
    char acDir[] = "/tmp/vrxbench.XXXXXX";
    if (!mkdtemp(acDir)) return;
    m_sDir = acDir;
    const std::string sImage = m_sDir + "/card.img";
    if (!Shell("truncate -s 1G " + sImage)) return;
    m_sLoop = Output("losetup -f --show " + sImage + " 2>/dev/null");
    if (!m_sLoop.empty()) {
      // The program accepts devices under its root's "/dev/".
      if (!Shell("mkdir -p " + m_sDir + "/root/dev && ln -s " + m_sLoop + " " + m_sDir + "/root/dev/sda1"))
        fprintf(stderr, "volformat bench: no device link\n");
    }
  }
  ~SLoopImage() {
    if (!m_sLoop.empty() && !Shell("losetup -d " + m_sLoop)) fprintf(stderr, "volformat bench: loop left\n");
    if (!m_sDir.empty() && !Shell("rm -rf " + m_sDir)) fprintf(stderr, "volformat bench: folder left\n");
  }
  std::string m_sDir;
  std::string m_sLoop;
};

SLoopImage& Image() {
  static SLoopImage s_Image;
  return s_Image;
}

void RunCommand(benchmark::State& state, const std::string& sCommand) {
  if (Image().m_sLoop.empty()) {
    state.SkipWithError("no loop device (needs root)");
    return;
  }
  for (auto _ : state) {
    if (!Shell(sCommand)) {
      state.SkipWithError(("failed: " + sCommand).c_str());
      return;
    }
  }
}

void BM_VolformatPartition1GiB(benchmark::State& state) {
  RunCommand(state, "VRX_ROOT=" + Image().m_sDir + "/root " + VolformatPath() + " " + Image().m_sDir +
                        "/root/dev/sda1 --partition > /dev/null");
}
BENCHMARK(BM_VolformatPartition1GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_MkfsFatPartition1GiB(benchmark::State& state) {
  RunCommand(state, "mkfs.fat -F 32 -s 8 -R 32 -h 102 -n VRX " + Image().m_sLoop + " > /dev/null");
}
BENCHMARK(BM_MkfsFatPartition1GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
