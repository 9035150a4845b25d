// SDP Service Search Attribute answers per second: a client asks the SDP
// server for every record's attributes over the Bluetooth stand-in's
// sequential-packet socket, one request at a time, against a python3
// responder that replays the very same answer on the same kind of socket.
// BM_SDPSearchAttributeAnswers reports both rates and ours/python (above 1:
// the server answers faster).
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

#include "control/bluetooth/SDPServer.h"
#include "core/Sticky.h"
#include "core/UnitPaths.h"
#include "platform/BluetoothSockets.h"

extern char** environ;

namespace {

constexpr int kRequests = 20000;
// Browse root, every attribute, no continuation.
const unsigned char kRequest[] = {0x06, 0x00, 0x01, 0x00, 0x0F, 0x35, 0x03, 0x19, 0x10, 0x02, 0xFF, 0xFF,
                                  0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x00};
// Connect sends these six bytes as the first packet on each connection, ahead of any request.
const unsigned char kPeer[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};

// Serves one connection on the listening socket inherited as descriptor 3. The first recv discards
// the six peer bytes; after that each request gets the bytes decoded from the hex argument. An
// empty recv means the client has closed, which ends the process.
const char* kResponder =
    "import socket, sys\n"
    "s = socket.socket(fileno=3)\n"
    "c, _ = s.accept()\n"
    "answer = bytes.fromhex(sys.argv[1])\n"
    "c.recv(16)\n"
    "while True:\n"
    "    r = c.recv(4096)\n"
    "    if not r:\n"
    "        break\n"
    "    c.send(answer)\n";

// Holds the temporary folder tree for the whole benchmark. The destructor removes the two socket
// files before the folders, since rmdir only takes empty ones.
struct SRoot {
  SRoot() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char ac[] = "/tmp/vrx_sdp_bench.XXXXXX";
    if (!mkdtemp(ac)) abort();
    s = ac;
    // Must come before ModelFolder() is used, so that the sockets land under the temporary root.
    mu::SetUnitRoot(s);
    if (mkdir((s + "/run").c_str(), 0700) != 0 || mkdir(btsock::ModelFolder().c_str(), 0700) != 0) abort();
  }
  ~SRoot() {
    for (const char* sz : {"/l2cap-psm-1", "/python.sock"}) (void)unlink((btsock::ModelFolder() + sz).c_str());
    (void)rmdir(btsock::ModelFolder().c_str());
    (void)rmdir((s + "/run").c_str());
    (void)rmdir(s.c_str());
  }
  std::string s;
};

// snprintf keeps the path terminated but cuts it to the size of sun_path, so the socket paths have
// to stay short.
sockaddr_un UnixAddress(const std::string& sPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sPath.c_str());
  return addr;
}

// The sequential-packet socket keeps message boundaries, so the peer bytes arrive as a packet of
// their own and do not merge with the first request.
int Connect(const std::string& sPath) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = UnixAddress(sPath);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) abort();
  if (send(fd, kPeer, sizeof(kPeer), MSG_NOSIGNAL) != 6) abort();
  return fd;
}

// kRequests round trips on fd: seconds; the answer kept.
double Ask(int fd, std::vector<unsigned char>& answer) {
  std::vector<unsigned char> v(4096);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    if (send(fd, kRequest, sizeof(kRequest), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(kRequest))) abort();
    const ssize_t n = recv(fd, v.data(), v.size(), 0);
    if (n < 5 || v[0] != 0x07) abort();
    // Shrinks the buffer to this answer's length, and the next recv can take no more than that.
    // This relies on the same request bringing an answer of the same length each time.
    v.resize(static_cast<size_t>(n));
  }
  const auto t1 = std::chrono::steady_clock::now();
  answer = v;
  return std::chrono::duration<double>(t1 - t0).count();
}

// Registers the services, then lets a second thread drive the listener while this one asks. Only
// the round trips inside Ask are timed, not the setup or the teardown.
double OursSeconds(std::vector<unsigned char>& answer) {
  std::unique_ptr<btsock::IBluetoothSockets> pSockets = btsock::OpenBluetoothSockets();
  CSocketTrafficListener listener;
  // Declared after the sockets and the listener it is given, so it is released before they are
  // destroyed.
  CStickyPtr<BT::CBTSDPServer> pServer(new AutoDeleteThreadObjectImpl<BT::CBTSDPServer>(*pSockets, &listener));
  if (!pServer->Start()) abort();
  static const unsigned char abVRX[16] = {0x43, 0x12, 0x56, 0xA5, 0x98, 0xF4, 0xE3, 0xBB, 0xC1, 0xD2, 0x78, 0x66, 0x5A, 0x39, 0x28, 0x0D};
  static const unsigned char abControl[16] = {0x43, 0x12, 0x56, 0xA5, 0x98, 0xF4, 0xE3, 0xBB,
                                              0xC1, 0xD2, 0x78, 0x66, 0x5A, 0x39, 0x28, 0x0E};
  static const unsigned char abInfo[8] = {0x02, 0x00, 0x92, 0x83, 0x89, 0x87, 0x01, 0x65};
  (void)pServer->AddSDPService();
  (void)pServer->AddDeviceInformationService(abInfo, sizeof(abInfo));
  (void)pServer->AddGATTService();
  (void)pServer->AddRFCommService("VRX TCP", abVRX, 1);
  (void)pServer->AddRFCommService("Device Control", abControl, 2);
  // The loop thread looks at this flag between waits, so a stop takes effect once the current Wait
  // returns.
  std::atomic<bool> bStop{false};
  std::thread loop([&] {
    while (!bStop.load()) (void)listener.Wait(20);
  });
  const int fd = Connect(btsock::ModelFolder() + "/l2cap-psm-1");
  const double d = Ask(fd, answer);
  close(fd);
  pServer->Disconnect();
  bStop.store(true);
  // The thread uses listener and bStop by reference, so it has to finish before they go out of
  // scope; destroying a joinable std::thread would also terminate the process.
  loop.join();
  return d;
}

// Replays the answer taken from our server, so both sides send identical bytes and the comparison
// is about answering alone.
double PythonSeconds(const std::vector<unsigned char>& answer) {
  // The same path serves every iteration, and bind fails on an existing file, so the old socket is
  // unlinked first.
  const std::string sPath = btsock::ModelFolder() + "/python.sock";
  (void)unlink(sPath.c_str());
  // Opened without SOCK_CLOEXEC: should it already be descriptor 3, duplicating it onto itself
  // might not clear that flag, and the child would lose it.
  const int fdListen = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  const sockaddr_un addr = UnixAddress(sPath);
  // Listening before the spawn lets Connect succeed from the backlog even if python3 has not
  // reached accept yet.
  if (bind(fdListen, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fdListen, 1) != 0) abort();
  std::string sHex;
  char sz[3];
  for (unsigned char c : answer) {
    // Two digits per byte, as bytes.fromhex expects: 7 becomes "07". The third char holds the
    // terminator.
    snprintf(sz, sizeof(sz), "%02x", c);
    sHex += sz;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fdListen, 3);
  // With -c, python3 puts the first argument after the script in sys.argv[1], which is where the
  // responder reads the hex text.
  const char* argv[] = {"/usr/bin/python3", "-c", kResponder, sHex.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) abort();
  posix_spawn_file_actions_destroy(&actions);
  close(fdListen);
  const int fd = Connect(sPath);
  std::vector<unsigned char> replayed;
  const double d = Ask(fd, replayed);
  // Closing comes before waitpid, because the responder leaves its loop only when the connection
  // ends.
  close(fd);
  waitpid(pid, nullptr, 0);
  if (replayed != answer) abort();
  return d;
}

// Our server runs first in each iteration because its answer is what python3 replays. With 3
// iterations dCount is 60000 requests. Both sides answer the same number, so the ratio of rates is
// the inverse ratio of times: 1 s for ours against 2 s gives 2.
void BM_SDPSearchAttributeAnswers(benchmark::State& state) {
  SRoot root;
  double dOurs = 0;
  double dPython = 0;
  for (auto _ : state) {
    std::vector<unsigned char> answer;
    dOurs += OursSeconds(answer);
    dPython += PythonSeconds(answer);
  }
  const double dCount = static_cast<double>(kRequests) * static_cast<double>(state.iterations());
  state.counters["ours_per_s"] = dCount / dOurs;
  state.counters["python_per_s"] = dCount / dPython;
  state.counters["ours_over_python"] = dPython / dOurs;
}
BENCHMARK(BM_SDPSearchAttributeAnswers)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
