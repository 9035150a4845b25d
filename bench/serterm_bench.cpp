// serterm taking a flood from a modem on a pty (scripts/modem_pty.py) against
// socat -u copying the same stream from the same pty: 8 MiB each, both
// writing into a pipe this benchmark drains (so the end is seen). Counters:
// both rates and the time ratio serterm/socat.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr size_t kFloodBytes = 8u << 20;

std::string BuildFolder() {
  char acExe[4096] = {};
  const ssize_t iLength = readlink("/proc/self/exe", acExe, sizeof(acExe) - 1);
  std::string s(acExe, iLength > 0 ? static_cast<size_t>(iLength) : 0);
  s = s.substr(0, s.rfind('/'));
  return s.substr(0, s.rfind('/'));
}

pid_t Spawn(const std::vector<std::string>& vArgs, int fdIn, int fdOut) {
  std::vector<char*> vArgv;
  for (const std::string& s : vArgs) vArgv.push_back(const_cast<char*>(s.c_str()));
  vArgv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (fdIn >= 0) posix_spawn_file_actions_adddup2(&actions, fdIn, 0);
  if (fdOut >= 0) posix_spawn_file_actions_adddup2(&actions, fdOut, 1);
  pid_t iPid = -1;
  if (posix_spawn(&iPid, vArgv[0], &actions, nullptr, vArgv.data(), environ) != 0) iPid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return iPid;
}

void Stop(pid_t iPid) {
  if (iPid <= 0) return;
  kill(iPid, SIGTERM);
  waitpid(iPid, nullptr, 0);
}

// Reads until sUntil has been seen (or, with uiBytes, that many bytes came);
// false when the copier ends or nothing comes for iIdleMs.
bool ReadUntil(int fd, const std::string& sUntil, size_t uiBytes, int iIdleMs) {
  std::string sSeen;
  size_t uiTotal = 0;
  char ac[65536];
  for (;;) {
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, iIdleMs) <= 0) return false;
    const ssize_t i = read(fd, ac, sizeof(ac));
    if (i <= 0) return false;
    uiTotal += static_cast<size_t>(i);
    if (uiBytes) {
      if (uiTotal >= uiBytes) return true;
      continue;
    }
    sSeen.append(ac, static_cast<size_t>(i));
    if (sSeen.find(sUntil) != std::string::npos) return true;
  }
}

struct SModem {
  SModem() {
    char acDir[] = "/tmp/serterm-bench-XXXXXX";
    if (!mkdtemp(acDir)) return;
    m_sDir = acDir;
    m_iPid = Spawn({"/usr/bin/python3", BuildSource() + "/scripts/modem_pty.py", m_sDir + "/port", m_sDir + "/record"},
                   -1, -1);
    for (int i = 0; i < 1000 && m_sPort.empty(); ++i) {
      std::ifstream f(m_sDir + "/port");
      std::getline(f, m_sPort);
      if (m_sPort.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~SModem() {
    Stop(m_iPid);
    if (!m_sDir.empty()) {
      unlink((m_sDir + "/port").c_str());
      unlink((m_sDir + "/record").c_str());
      rmdir(m_sDir.c_str());
    }
  }
  static std::string BuildSource() {
    std::ifstream f(BuildFolder() + "/CMakeCache.txt");
    std::string sLine;
    while (std::getline(f, sLine))
      if (sLine.rfind("CMAKE_HOME_DIRECTORY:INTERNAL=", 0) == 0) return sLine.substr(30);
    return ".";
  }
  std::string m_sDir;
  std::string m_sPort;
  pid_t m_iPid = -1;
};

// One copier on the port: seconds to move the flood, or a negative value.
double Flood(const SModem& modem, const std::vector<std::string>& vCopier) {
  int afdOut[2], afdIn[2];
  if (pipe2(afdOut, O_CLOEXEC) != 0 || pipe2(afdIn, O_CLOEXEC) != 0) return -1;
  const pid_t iPid = Spawn(vCopier, afdIn[0], afdOut[1]);
  close(afdOut[1]);
  close(afdIn[0]);
  // Commands reach the modem through the port itself, as typed there.
  const int fdPort = open(modem.m_sPort.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  double dSeconds = -1;
  // The copier is reading once the modem's answer to AT comes through it
  // (an answer that comes while the copier still sets the port up is lost).
  bool bReady = false;
  for (int i = 0; i < 100 && !bReady; ++i) {
    if (write(fdPort, "AT\r", 3) != 3) break;
    bReady = ReadUntil(afdOut[0], "OK\r\n", 0, 200);
  }
  if (bReady) {
    const std::string sFlood = "AT+FLOOD=" + std::to_string(kFloodBytes) + "\r";
    const auto tStart = std::chrono::steady_clock::now();
    if (write(fdPort, sFlood.data(), sFlood.size()) == static_cast<ssize_t>(sFlood.size()) &&
        ReadUntil(afdOut[0], "", kFloodBytes, 30000))
      dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
  }
  close(fdPort);
  close(afdIn[1]);
  Stop(iPid);
  close(afdOut[0]);
  return dSeconds;
}

void BM_SertermOverSocatPtyFlood8MiB(benchmark::State& state) {
  SModem modem;
  if (modem.m_sPort.empty()) {
    state.SkipWithError("the modem did not start");
    return;
  }
  double dOurs = 0, dSocat = 0;
  for (auto _ : state) {
    const double d1 = Flood(modem, {BuildFolder() + "/tools/serterm/main/serterm", modem.m_sPort});
    const double d2 = Flood(modem, {"/usr/bin/socat", "-u", modem.m_sPort + ",rawer", "STDOUT"});
    if (d1 < 0 || d2 < 0) {
      state.SkipWithError("a copier did not move the flood");
      return;
    }
    dOurs += d1;
    dSocat += d2;
  }
  const double dMiB = static_cast<double>(kFloodBytes >> 20) * static_cast<double>(state.iterations());
  state.counters["serterm_MiB_s"] = dMiB / dOurs;
  state.counters["socat_MiB_s"] = dMiB / dSocat;
  state.counters["time_ratio_serterm_over_socat"] = dOurs / dSocat;
}
BENCHMARK(BM_SertermOverSocatPtyFlood8MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
