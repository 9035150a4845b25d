// AT exchanges per second through the manager's SendATCommand against a
// pyserial loop (python3-serial) on the same modem simulator, the same
// command and the same answer; prints the ratio.
#include <benchmark/benchmark.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {
// The source tree: four levels above build/<tree>/bench/vrx_bench.
std::string SourceRoot() {
  // The buffer must hold PATH_MAX bytes, the most realpath may write into a caller's array.
  char szPath[PATH_MAX] = {0};
  // When the link cannot be resolved, the current directory stands in for the source tree.
  if (!realpath("/proc/self/exe", szPath)) return ".";
  std::string s = szPath;
  // Each pass cuts the last path component: /src/build/rel/bench/vrx_bench becomes
  // /src/build/rel/bench, then /src/build/rel, /src/build and /src. The search in the condition
  // ends the loop once no slash is left, because erase(npos) would throw.
  for (int i = 0; i < 4 && s.rfind('/') != std::string::npos; ++i) s.erase(s.rfind('/'));
  return s;
}
}  // namespace
// Each use makes a temporary string whose pointer dies with the full expression, so copy the text
// rather than keep the pointer.
#define VRX_SOURCE_DIR (SourceRoot().c_str())

#include "links/modems/ModemConnectionManagement.h"
#include "support/links/modem_sim.h"

namespace {

constexpr int kExchanges = 400;

// The counterpart: exchanges per second of a plain pyserial loop.
double PySerialRate(const std::string& sLink) {
  // The inner loop collects bytes until the answer ends in CR LF OK CR LF; "or 1" makes read wait
  // for a byte when none is queued.
  const std::string sScript =
      "import serial,time,sys\n"
      "s=serial.Serial(sys.argv[1],115200,timeout=10)\n"
      "t=time.monotonic()\n"
      "for i in range(int(sys.argv[2])):\n"
      "  s.write(b'AT\\r'); b=b''\n"
      "  while not b.endswith(b'\\r\\nOK\\r\\n'): b+=s.read(s.in_waiting or 1)\n"
      "print(int(sys.argv[2])/(time.monotonic()-t))\n";
  // The dash makes Python take its program from standard input, which leaves the link and the
  // count as sys.argv[1] and [2]. The quoted 'EOF' keeps the shell from expanding anything in the
  // script.
  FILE* pPipe = popen(("/usr/bin/python3 - " + sLink + " " + std::to_string(kExchanges) + " <<'EOF'\n" + sScript +
                       "EOF\n").c_str(), "r");
  if (!pPipe) return 0;
  double dRate = 0;
  if (std::fscanf(pPipe, "%lf", &dRate) != 1) dRate = 0;
  pclose(pPipe);
  return dRate;
}

void BM_SendATCommandAgainstPySerial(benchmark::State& state) {
  char szDir[] = "/tmp/vrx_at_bench.XXXXXX";
  if (!mkdtemp(szDir)) {
    state.SkipWithError("no folder");
    return;
  }
  const std::string sLink = std::string(szDir) + "/ttyUSB2";
  vrxtest::CModemSimulator sim;
  if (!sim.Start(sLink, {"--no-echo"})) {
    state.SkipWithError("no simulator");
    return;
  }
  auto* pPort = new AutoDeleteThreadObjectImpl<CUSBSerialPortConnection>();
  pPort->AddRef();
  auto* pManager = new AutoDeleteThreadObjectImpl<CModemConnectionManagement>();
  pManager->AddRef();
  double dOurs = 0;
  if (pPort->Open(sLink.c_str())) {
    char achAnswer[256];
    // The rate comes from our own clock around the whole batch: 400 exchanges in 0.2 s give 2000
    // per second. Each pass overwrites dOurs, so the single iteration registered below is the one
    // reported.
    for (auto _ : state) {
      const auto tStart = std::chrono::steady_clock::now();
      for (int i = 0; i < kExchanges; ++i)
        benchmark::DoNotOptimize(pManager->SendATCommand(pPort, "AT\r", achAnswer, sizeof(achAnswer)));
      dOurs = kExchanges / std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    }
  }
  // Our side lets go of the port before pyserial opens the same link; two readers on it could take
  // each other's bytes.
  pPort->Disconnect();
  const double dTheirs = PySerialRate(sLink);
  state.counters["exchanges_per_s"] = dOurs;
  state.counters["pyserial_per_s"] = dTheirs;
  state.counters["ratio"] = dTheirs > 0 ? dOurs / dTheirs : 0;
  std::printf("AT exchanges per second: SendATCommand %.0f, pyserial %.0f, ratio %.2f\n", dOurs, dTheirs,
              dTheirs > 0 ? dOurs / dTheirs : 0);
  pManager->Release();
  pPort->Release();
  sim.Stop();
  (void)rmdir(szDir);
}
BENCHMARK(BM_SendATCommandAgainstPySerial)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
