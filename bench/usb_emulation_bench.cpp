// The network emulation over USB's throughput: a host's bytes as 16 KiB
// records 29 through the provider to an echoing server on it, the echo's
// records written whole by a binary control channel, against socat
// relaying the same bytes over TCP on 127.0.0.1 to a socat echo.
// BM_USBEmulationOverSocat alternates the two and reports MB/s of each
// (bytes sent one way) and the ratio ours/socat (above 1: ours is faster).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "control/binctl/BinaryControlChannel.h"
#include "control/usb/USBNetworkEmulation.h"

// Sends the same 64 MiB through an echo inside this process and through two socat processes, and
// compares the times. OursSeconds stays free of sockets: each data record goes into the provider,
// CEcho reads it and sends it back, and the channel writes the result to CCount, which only
// counts. SocatSeconds starts an echo and a relay, then writes and reads through the relay at the
// same time. Incomplete transfers and failed setup steps that are checked end the program by
// abort, so no rate is reported for them.
extern char** environ;

namespace {

constexpr size_t kPiece = 16 * 1024;
// A whole multiple of kPiece: 4096 pieces of 16384 bytes. The send loops step by kPiece and
// therefore end exactly on this total.
constexpr size_t kTotal = 64u * 1024u * 1024u;

// Echoes every byte it takes.
class CEcho final : public IConnectionProtocolManagement {
 public:
  void ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int, IInternetConnection* pConnection,
                                EConversationExtent eExtent, INetworkConnectionsProvider*) override {
    if (eExtent != ExtentInput) return;
    int iGot;
    while ((iGot = pConnection->Receive(m_ab, sizeof m_ab)) > 0) (void)pConnection->Send(m_ab, iGot, nullptr);
  }
  // Holds one full piece, so a 16 KiB record can be taken by a single Receive.
  char m_ab[kPiece];
};

// Counts the bytes of the channel's records.
class CCount final : public IFileWriter {
 public:
  // Claims the full length each time, so the channel sees every write as complete and the sink
  // adds almost no cost.
  int Write(void const*, int iLength) override {
    m_n += static_cast<size_t>(iLength);
    return iLength;
  }
  bool Flush() override { return true; }
  size_t m_n = 0;
};

double OursSeconds() {
  CBinaryControlChannel channel{SBinaryControlServices()};
  CCount count;
  channel.SetWriter(&count);
  CSimpleUSBNetworkConnectionProvider provider;
  provider.SetSender(&channel);
  CEcho echo;
  // The same number stands in the upper 16 bits of the third argument of every record below, with
  // 1 in the lower half: (12654 << 16) | 1 is 829292545.
  int iPort = 12654;
  (void)provider.AcceptConnections(nullptr, &iPort, &echo);
  (void)provider.HandleStructuredData(25, 0, (12654u << 16) | 1u, nullptr);
  const std::string sPiece(kPiece, 'e');
  const auto t0 = std::chrono::steady_clock::now();
  // Only the data records are timed; the records 25 and 28 around them stay outside the two time
  // stamps.
  for (size_t n = 0; n < kTotal; n += kPiece)
    (void)provider.HandleStructuredData(29, kPiece, (12654u << 16) | 1u, sPiece.data());
  const auto t1 = std::chrono::steady_clock::now();
  (void)provider.HandleStructuredData(28, 0, (12654u << 16) | 1u, nullptr);
  // The channel was declared before the counter and so outlives it; clearing the writer keeps it
  // from holding a pointer to a destroyed object.
  channel.SetWriter(nullptr);
  // A lower bound, since the channel's output may hold more than the echoed bytes. Less than the
  // total means that some echo did not come out.
  if (count.m_n < kTotal) abort();
  return std::chrono::duration<double>(t1 - t0).count();
}

// Binds to port 0, reads back the kernel's choice and closes the socket so that socat can bind the
// port. The socket was never connected, so it leaves no TIME_WAIT behind.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    abort();
  close(fd);
  return ntohs(a.sin_port);
}

pid_t Spawn(const std::vector<std::string>& v) {
  std::vector<char*> argv;
  // The pointers refer to the strings in v, which live through the spawn call. The first one is
  // also the program path and must be complete, because posix_spawn does not search PATH.
  for (const std::string& s : v) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) abort();
  return pid;
}

int ConnectWhenListening(int iPort) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(iPort));
  // Retries while the new process is starting: 1000 tries with 5 ms between them give it about 5
  // seconds. Each try takes a new socket, since one whose connect failed cannot portably be used
  // again.
  for (int i = 0; i < 1000; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  abort();
}

double SocatSeconds() {
  const int iEcho = FreePort();
  const int iRelay = FreePort();
  // The fork option keeps the echo listening after the probe connection below; without it, that
  // probe would use up its only accept.
  const pid_t pidEcho =
      Spawn({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(iEcho) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
  // The echo listens before the relay connects to it.
  close(ConnectWhenListening(iEcho));
  // No fork here, so the relay serves one connection. The socket that finds it listening is
  // therefore kept and used for the measurement.
  const pid_t pidRelay = Spawn({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(iRelay) + ",bind=127.0.0.1,reuseaddr",
                                "TCP:127.0.0.1:" + std::to_string(iEcho)});
  const int fd = ConnectWhenListening(iRelay);
  const std::string sPiece(kPiece, 'e');
  const auto t0 = std::chrono::steady_clock::now();
  // Writing needs its own thread: if nobody read meanwhile, the echoed bytes would fill the socket
  // buffers and all ends would block long before 64 MiB.
  std::thread writer([&] {
    for (size_t n = 0; n < kTotal; n += kPiece)
      if (write(fd, sPiece.data(), kPiece) != static_cast<ssize_t>(kPiece)) abort();
  });
  std::vector<char> v(kPiece);
  size_t nRead = 0;
  while (nRead < kTotal) {
    const ssize_t r = read(fd, v.data(), v.size());
    if (r <= 0) abort();
    nRead += static_cast<size_t>(r);
  }
  // The last echoed byte is in, so the transfer is complete; joining the writer is not part of the
  // time.
  const auto t1 = std::chrono::steady_clock::now();
  writer.join();
  close(fd);
  for (pid_t pid : {pidRelay, pidEcho}) {
    kill(pid, SIGTERM);
    // Reaps the child, so that repeated iterations leave no zombies.
    waitpid(pid, nullptr, 0);
  }
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_USBEmulationOverSocat(benchmark::State& state) {
  double dOurs = 0;
  double dSocat = 0;
  for (auto _ : state) {
    dOurs += OursSeconds();
    dSocat += SocatSeconds();
  }
  // Counts in units of a million bytes: 67.1 MB per iteration, about 201.3 MB for three.
  const double dMB = static_cast<double>(kTotal) / 1e6 * static_cast<double>(state.iterations());
  state.counters["ours_MBps"] = dMB / dOurs;
  state.counters["socat_MBps"] = dMB / dSocat;
  // The amount of data is equal, so the ratio of the rates is the inverse ratio of the times: 2 s
  // for socat against 1 s gives 2.
  state.counters["ours_over_socat"] = dSocat / dOurs;
}
BENCHMARK(BM_USBEmulationOverSocat)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
