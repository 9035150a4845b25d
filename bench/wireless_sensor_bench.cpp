// The wireless-sensor driver's receive thread taking a flood of frames from
// a pty (raw, reads return at once when nothing waits, as the dongle's node
// does) flat out, against socat -u copying the same stream from the same
// kind of pty into a pipe this benchmark drains. The stream: one list
// report that gives the sensor every property it is asked for, then RSSI
// reports of 7 bytes each. Counters: frames a second of each and the time
// ratio receive-thread/socat.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/TextConversion.h"
#include "sensors/wireless/WSControlWebExtension.h"
#include "transport/FileConnections.h"

extern char** environ;

namespace wsbench {

constexpr int kFrames = 200000;

std::string Frame(int iType, int iCode, int iAddress, const std::string& sData) {
  std::string s = {static_cast<char>(iType), static_cast<char>(iCode), static_cast<char>(sData.size()),
                   static_cast<char>(sData.empty() ? 0 : mu::CalcCRC7(0, sData.data(), static_cast<int>(sData.size()))),
                   static_cast<char>(iAddress & 0xFF), static_cast<char>(iAddress >> 8)};
  return s + sData;
}

std::string Stream() {
  std::string sList;
  for (uint8_t ucID : wsensor::kMissingPropertiesList) sList += std::string{0, static_cast<char>(ucID)};
  std::string s = Frame(3, 20, 0x12, sList);
  for (int i = 1; i < kFrames; ++i) s += Frame(3, 41, 0x12, std::string(1, static_cast<char>(-60 - i % 30)));
  return s;
}

// A raw pty whose slave's reads return at once; its master and slave path.
struct SPty {
  SPty() {
    m_fdMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_fdMaster < 0 || grantpt(m_fdMaster) != 0 || unlockpt(m_fdMaster) != 0) return;
    m_sSlave = ptsname(m_fdMaster);
    m_fdSlave = open(m_sSlave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (m_fdSlave < 0 || tcgetattr(m_fdSlave, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    (void)tcsetattr(m_fdSlave, TCSANOW, &t);
  }
  ~SPty() {
    if (m_fdSlave >= 0) close(m_fdSlave);
    if (m_fdMaster >= 0) close(m_fdMaster);
  }
  // Writes the stream from a thread of its own, draining what comes back.
  std::thread Feed(const std::string& s, std::atomic<bool>& bDone) {
    return std::thread([this, &s, &bDone] {
      size_t u = 0;
      char ac[4096];
      while (!bDone.load()) {
        struct pollfd pfd = {m_fdMaster, static_cast<short>(POLLIN | (u < s.size() ? POLLOUT : 0)), 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
        if (pfd.revents & POLLIN) (void)!read(m_fdMaster, ac, sizeof ac);
        if ((pfd.revents & POLLOUT) && u < s.size()) {
          const ssize_t i = write(m_fdMaster, s.data() + u, std::min<size_t>(s.size() - u, 4096));
          if (i > 0) u += static_cast<size_t>(i);
        }
      }
    });
  }
  int m_fdMaster = -1, m_fdSlave = -1;
  std::string m_sSlave;
};

double ReceiveThreadSeconds(const std::string& sStream) {
  SPty pty;
  if (pty.m_fdSlave < 0) return -1;
  auto* pWire = new AutoDeleteThreadObjectImpl<CFileConnection>();
  CStickyPtr<IConnection> pHold(pWire);
  const std::wstring wsPath(pty.m_sSlave.begin(), pty.m_sSlave.end());
  if (!pWire->SetOwner(wsPath.c_str(), CFileAccess::FM_ReadWriteExisting, false)) return -1;
  CStickyPtr<wsensor::CWSControlWebExtension> pExt(new AutoDeleteThreadObjectImpl<wsensor::CWSControlWebExtension>());
  pExt->SetWireConnection(pWire);
  std::atomic<bool> bDone{false};
  const auto tStart = std::chrono::steady_clock::now();
  std::thread feeder = pty.Feed(sStream, bDone);
  double dSeconds = -1;
  if (pExt->Start()) {
    for (int i = 0; i < 60000 && pExt->Counters().messages_received.load() < kFrames; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (pExt->Counters().messages_received.load() >= kFrames)
      dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
  }
  pExt->Close();
  bDone.store(true);
  feeder.join();
  return dSeconds;
}

double SocatSeconds(const std::string& sStream) {
  SPty pty;
  if (pty.m_fdSlave < 0) return -1;
  int afd[2];
  if (pipe2(afd, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> vArgs = {"/usr/bin/socat", "-u", pty.m_sSlave + ",rawer", "STDOUT"};
  std::vector<char*> vArgv;
  for (std::string& s : vArgs) vArgv.push_back(&s[0]);
  vArgv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, afd[1], 1);
  pid_t pid = -1;
  if (posix_spawn(&pid, vArgv[0], &actions, nullptr, vArgv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(afd[1]);
  double dSeconds = -1;
  if (pid > 0) {
    // socat is reading once a first byte comes through.
    std::atomic<bool> bDone{false};
    char c = 0;
    bool bReady = false;
    for (int i = 0; i < 200 && !bReady; ++i) {
      (void)!write(pty.m_fdMaster, "\x08", 1);
      struct pollfd pfd = {afd[0], POLLIN, 0};
      bReady = poll(&pfd, 1, 50) > 0 && read(afd[0], &c, 1) == 1;
    }
    // Drained: what came after the first byte before the stream started.
    for (struct pollfd pfd = {afd[0], POLLIN, 0}; poll(&pfd, 1, 100) > 0;) {
      char ac[256];
      if (read(afd[0], ac, sizeof ac) <= 0) break;
    }
    const auto tStart = std::chrono::steady_clock::now();
    std::thread feeder = pty.Feed(sStream, bDone);
    size_t uGot = 0;
    char ac[65536];
    while (bReady && uGot < sStream.size()) {
      struct pollfd pfd = {afd[0], POLLIN, 0};
      if (poll(&pfd, 1, 10000) <= 0) break;
      const ssize_t i = read(afd[0], ac, sizeof ac);
      if (i <= 0) break;
      uGot += static_cast<size_t>(i);
    }
    if (uGot >= sStream.size()) dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    bDone.store(true);
    feeder.join();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  close(afd[0]);
  return dSeconds;
}

void BM_WirelessReceiveThreadOverSocatPtyFrames(benchmark::State& state) {
  const std::string sStream = Stream();
  double dOurs = 0, dSocat = 0;
  for (auto _ : state) {
    const double d1 = ReceiveThreadSeconds(sStream);
    const double d2 = SocatSeconds(sStream);
    if (d1 < 0 || d2 < 0) {
      state.SkipWithError("a reader did not take the whole stream");
      return;
    }
    dOurs += d1;
    dSocat += d2;
  }
  const double dFrames = static_cast<double>(kFrames) * static_cast<double>(state.iterations());
  state.counters["receive_frames_s"] = dFrames / dOurs;
  state.counters["socat_frames_s"] = dFrames / dSocat;
  state.counters["time_ratio_receive_over_socat"] = dOurs / dSocat;
}
BENCHMARK(BM_WirelessReceiveThreadOverSocatPtyFrames)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace wsbench
