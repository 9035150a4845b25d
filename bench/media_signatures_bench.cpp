// Media-file signing: SignFile on a 256 MiB file against sha1sum of the same
// file in the same run (BM_SignFileAgainstSha1sum reports both rates and the
// time ratio ours/sha1sum), and whole signatures of a digest per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "security/signatures/DigitalSignature.h"

// Passed to posix_spawn so that sha1sum runs with this process's environment.
extern char** environ;

namespace {

const char kBenchKey[] = "3b9f0c41d2e87a65c0ffee1234567890abcdef0123456789fedcba98765";
constexpr size_t kFileSize = size_t(256) << 20;

// A folder of the benchmark's own with the 256 MiB file; removed at exit.
struct SBenchFile {
  std::string sFolder, sPath;
  SBenchFile() {
    const char* szTmp = getenv("TMPDIR");
    std::string sTemplate = std::string(szTmp && *szTmp ? szTmp : "/tmp") + "/vrx-sigbench.XXXXXX";
    // mkdtemp fills in the X's inside the string itself. When it fails both paths stay empty,
    // which tells the destructor that nothing is to be removed and the benchmark to skip.
    if (!mkdtemp(&sTemplate[0])) return;
    sFolder = sTemplate;
    sPath = sFolder + "/media.mp4";
    const int fd = open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    std::vector<unsigned char> block(1 << 20);
    // A xorshift generator: the state must not start at zero, since shifts and XORs would keep it
    // there. The fixed seed gives the same bytes in every run, and x runs on across blocks, so the
    // 256 blocks of 1 MiB are not copies of one another.
    uint32_t x = 2463534242u;
    for (size_t u = 0; u < kFileSize; u += block.size()) {
      for (auto& b : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
      }
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    }
    close(fd);
  }
  ~SBenchFile() {
    // The file goes first, since rmdir removes only an empty folder.
    if (!sPath.empty()) unlink(sPath.c_str());
    if (!sFolder.empty()) rmdir(sFolder.c_str());
  }
};

SBenchFile& BenchFile() {
  // Built on the first call, before the timed loop, and destroyed at normal program exit.
  static SBenchFile s_file;
  return s_file;
}

// sha1sum of the file, its output dropped; false when it did not run cleanly.
bool RunSha1sum(const std::string& sPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string sProgram = "/usr/bin/sha1sum";
  std::vector<char*> vArgs = {&sProgram[0], const_cast<char*>(sPath.c_str()), nullptr};
  pid_t pid = 0;
  const int iError = posix_spawn(&pid, sProgram.c_str(), &actions, nullptr, vArgs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly; on an error there is no child to wait for.
  if (iError != 0) return false;
  int iStatus = 0;
  return waitpid(pid, &iStatus, 0) == pid && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

void BM_SignFileAgainstSha1sum(benchmark::State& state) {
  SBenchFile& file = BenchFile();
  if (file.sPath.empty()) {
    state.SkipWithError("no room for the 256 MiB file");
    return;
  }
  const std::wstring wsPath(file.sPath.begin(), file.sPath.end());
  std::chrono::duration<double> dOurs{0}, dSha1sum{0};
  for (auto _ : state) {
    std::string sText;
    const auto t0 = std::chrono::steady_clock::now();
    if (!digisign::SignFile(wsPath.c_str(), kBenchKey, sText, 1)) state.SkipWithError("SignFile failed");
    // t1 closes our time and opens sha1sum's, which thus includes starting the program and waiting
    // for its end.
    const auto t1 = std::chrono::steady_clock::now();
    if (!RunSha1sum(file.sPath)) state.SkipWithError("sha1sum failed");
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sText);
    dOurs += t1 - t0;
    dSha1sum += t2 - t1;
  }
  // Each pass covers the whole file: 3 iterations make 768 MiB.
  const double dMiB = double(kFileSize) / double(1 << 20) * double(state.iterations());
  state.counters["SignFile_MiBps"] = dOurs.count() > 0 ? dMiB / dOurs.count() : 0.0;
  state.counters["sha1sum_MiBps"] = dSha1sum.count() > 0 ? dMiB / dSha1sum.count() : 0.0;
  state.counters["ours_over_sha1sum"] = dSha1sum.count() > 0 ? dOurs.count() / dSha1sum.count() : 0.0;
}
// Wall time is reported because sha1sum's work happens in a child process, outside this thread's
// CPU time.
BENCHMARK(BM_SignFileAgainstSha1sum)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SignaturesOfADigest(benchmark::State& state) {
  unsigned char byDigest[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  unsigned short wSession = 0;
  for (auto _ : state) {
    // A changed digest byte and session number make each call differ from the one before; the byte
    // wraps from 255 to 0, the session from 65535 to 0.
    byDigest[0]++;
    std::string sText = digisign::SignDigest(byDigest, kBenchKey, ++wSession);
    benchmark::DoNotOptimize(sText);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SignaturesOfADigest)->Unit(benchmark::kMicrosecond);

}  // namespace
