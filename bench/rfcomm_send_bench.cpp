// RFCOMM connection throughput on the Bluetooth stand-in's stream socket:
// 64 KiB Sends through an accepted CRFCommConnection to a reader in this
// process, against socat copying the same bytes (read from a file, 64 KiB
// blocks) over the same kind of socket to the same reader.
// BM_RFCommSendOverSocat reports MB/s of each and ours/socat (above 1: the
// connection is faster).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "control/bluetooth/RFCommConnection.h"
#include "control/bluetooth/RFCommServer.h"
#include "core/Sticky.h"
#include "core/UnitPaths.h"
#include "platform/BluetoothSockets.h"

// POSIX leaves it to the program to declare environ; it is passed on so that socat inherits this
// process's environment.
extern char** environ;

namespace {

// Each side moves 256 * 65536 = 16777216 bytes per run, and both runs check the received total
// against that product.
constexpr int kBlocks = 256;
constexpr size_t kBlock = 64 * 1024;

// Counts bytes until end of stream or an error, so it returns only after the sending side has
// closed. An error is not told apart here; it shows up as a short total, on which the callers
// abort.
size_t Drain(int fd) {
  std::vector<char> v(kBlock);
  size_t n = 0;
  for (;;) {
    const ssize_t r = read(fd, v.data(), v.size());
    if (r <= 0) return n;
    n += static_cast<size_t>(r);
  }
}

struct SRoot {
  SRoot() {
    char ac[] = "/tmp/vrx_rfcomm_bench.XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
    // string literal.
    if (!mkdtemp(ac)) abort();
    s = ac;
    mu::SetUnitRoot(s);
    if (mkdir((s + "/run").c_str(), 0700) != 0 || mkdir(btsock::ModelFolder().c_str(), 0700) != 0) abort();
    const std::string sData(kBlock, 'b');
    // The file holds the same 256 blocks of 'b' that OursSeconds sends from memory, so the two
    // sides carry identical data.
    FILE* f = fopen((s + "/data").c_str(), "wb");
    for (int i = 0; i < kBlocks; ++i) fwrite(sData.data(), 1, sData.size(), f);
    fclose(f);
  }
  ~SRoot() {
    const std::string sCommand = "rm -rf '" + s + "'";
    if (system(sCommand.c_str()) != 0) {
    }
  }
  std::string s;
};

// Returns a connected descriptor that the caller must close. A failed socket() needs no test of
// its own, since connect on -1 fails and aborts as well.
int ConnectUnix(const std::string& sPath) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sPath.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) abort();
  return fd;
}

// The client connects before Accept is called, which works because the kernel queues a connection
// on a listening socket. Setting up the server and the connection is finished before t0, so only
// the transfer and its flush are timed.
double OursSeconds() {
  std::unique_ptr<btsock::IBluetoothSockets> pSockets = btsock::OpenBluetoothSockets();
  CSocketTrafficListener listener;
  CStickyPtr<BT::CRFCommServer> pServer(new AutoDeleteThreadObjectImpl<BT::CRFCommServer>(*pSockets, nullptr, &listener));
  const unsigned char abAddress[6] = {1, 2, 3, 4, 5, 6};
  if (!pServer->Start(abAddress, 1, 1)) abort();
  const int fdReader = ConnectUnix(btsock::ModelFolder() + "/rfcomm-1");
  // These six bytes travel from client to server, so they are not part of the total that Drain
  // counts.
  if (write(fdReader, abAddress, 6) != 6) abort();
  CStickyPtr<BT::CRFCommConnection> pConnection(new AutoDeleteThreadObjectImpl<BT::CRFCommConnection>());
  if (!pConnection->Accept(*pServer.Get()) || !listener.AddHandler(pConnection.Get())) abort();
  // The multiplexer flushes the connection's output buffer, as in the unit;
  // served only from here, so that it does not accept the client itself.
  std::atomic<bool> bStop{false};
  std::thread served([&] {
    while (!bStop.load()) (void)listener.Wait(20);
  });
  const std::string sData(kBlock, 'b');
  const auto t0 = std::chrono::steady_clock::now();
  // Sending needs its own thread because this one has to drain the socket. With nobody reading,
  // the buffers would fill up and Send would go on returning 0.
  std::thread writer([&] {
    // The counter moves only when Send took data, so a refused block is offered again. Any
    // positive result counts as a whole block; a shorter one would be caught by the total at the
    // end.
    for (int i = 0; i < kBlocks;) {
      const int n = pConnection->Send(sData.data(), static_cast<int>(sData.size()), nullptr);
      if (n < 0) abort();
      // 0: the output buffer is full until the reader catches up.
      if (n == 0) {
        std::this_thread::yield();
        continue;
      }
      ++i;
    }
    while (pConnection->GetCurrentWriteQueueLength() > 0) std::this_thread::yield();
    // Disconnect waits until the write queue is empty, and closing the connection is what gives
    // Drain its end of stream.
    pConnection->Disconnect();
  });
  const size_t n = Drain(fdReader);
  const auto t1 = std::chrono::steady_clock::now();
  writer.join();
  close(fdReader);
  pServer->Disconnect();
  // The multiplexer thread is stopped last: the writer waits for the queue that this thread
  // flushes, so stopping it before the join could leave the writer spinning forever.
  bStop.store(true);
  served.join();
  if (n != kBlocks * kBlock) abort();
  return std::chrono::duration<double>(t1 - t0).count();
}

double SocatSeconds(const SRoot& root) {
  const std::string sPath = root.s + "/socat.sock";
  // Closing a Unix socket leaves its file behind, and bind would fail on the one from the previous
  // iteration.
  unlink(sPath.c_str());
  const int fdListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sPath.c_str());
  // The socket listens before socat is started, so its connect cannot come too early and be
  // refused.
  if (bind(fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fdListen, 1) != 0) abort();
  const std::string sIn = "OPEN:" + root.s + "/data";
  const std::string sOut = "UNIX-CONNECT:" + sPath;
  // -u copies in one direction only, and 65536 equals kBlock, so the block size matches that of
  // the Sends.
  const char* argv[] = {"/usr/bin/socat", "-u", "-b", "65536", sIn.c_str(), sOut.c_str(), nullptr};
  // The clock starts before the spawn, so socat's time includes starting the program and
  // connecting.
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) abort();
  const int fd = accept(fdListen, nullptr, nullptr);
  const size_t n = Drain(fd);
  const auto t1 = std::chrono::steady_clock::now();
  close(fd);
  close(fdListen);
  // Reaps the child so that no zombie is left per iteration; it comes after t1, so waiting for the
  // exit is not timed.
  waitpid(pid, nullptr, 0);
  if (n != kBlocks * kBlock) abort();
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_RFCommSendOverSocat(benchmark::State& state) {
  SRoot root;
  double dOurs = 0;
  double dSocat = 0;
  for (auto _ : state) {
    dOurs += OursSeconds();
    dSocat += SocatSeconds(root);
  }
  // Five iterations of 16.777216 MB give 83.88608 MB, which is divided by the summed seconds of
  // each side. Both move the same bytes, so the speed ratio is the inverse time ratio: 0.2 s for
  // socat over 0.1 s for ours gives 2.
  const double dMB = static_cast<double>(kBlocks) * static_cast<double>(kBlock) / 1e6 * static_cast<double>(state.iterations());
  state.counters["ours_MBps"] = dMB / dOurs;
  state.counters["socat_MBps"] = dMB / dSocat;
  state.counters["ours_over_socat"] = dSocat / dOurs;
}
BENCHMARK(BM_RFCommSendOverSocat)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
