// A delaying, lossy wire between two tun devices, for
// bench/stream_goodput.sh: it makes both devices (IP packets, no extra
// header), says "ready" on stdout, and from then on forwards every packet
// read from one to the other after a fixed delay, dropping each with the
// given chance from a seeded generator. Every packet is treated alike,
// whatever it carries, so TCP and UDP see the same wire. The caller moves
// the devices into namespaces of its own and sets their addresses; the
// devices go away when the relay ends (SIGTERM or SIGINT). Counts go to
// stderr at the end.
//
// Usage: tun_relay DEVICE_A DEVICE_B LOSS_PERCENT DELAY_MS SEED
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_bStop = 0;
void OnSignal(int) { g_bStop = 1; }

int OpenTun(const char* szName) {
  const int iFd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (iFd < 0) return -1;
  ifreq request = {};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, szName, IFNAMSIZ - 1);
  if (ioctl(iFd, TUNSETIFF, &request) != 0) {
    close(iFd);
    return -1;
  }
  return iFd;
}

struct SHeld {
  Clock::time_point tDue;
  std::vector<unsigned char> vBytes;
};

// One direction of the wire.
struct SDirection {
  int iFrom = -1;
  int iTo = -1;
  std::deque<SHeld> queue;
  unsigned long long ullForwarded = 0;
  unsigned long long ullBytes = 0;  // forwarded
  size_t uLargest = 0;
  unsigned long long ullDropped = 0;
  unsigned long long ullOverflow = 0;  // more held than the wire takes
  unsigned long long ullWriteFailed = 0;
};

// A bound on what one direction holds, far above what 20 ms of any rate
// the devices reach needs; it only keeps a runaway from eating memory.
constexpr size_t kMaxHeld = 1u << 18;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s DEVICE_A DEVICE_B LOSS_PERCENT DELAY_MS SEED\n", argv[0]);
    return 2;
  }
  const double dLoss = std::atof(argv[3]) / 100.0;
  const long lDelayMs = std::atol(argv[4]);
  const unsigned long ulSeed = std::strtoul(argv[5], nullptr, 10);
  if (std::strlen(argv[1]) >= IFNAMSIZ || std::strlen(argv[2]) >= IFNAMSIZ || dLoss < 0 || dLoss >= 1 ||
      lDelayMs < 0) {
    std::fprintf(stderr, "tun_relay: bad device name, loss or delay\n");
    return 2;
  }
  const int iA = OpenTun(argv[1]);
  const int iB = OpenTun(argv[2]);
  if (iA < 0 || iB < 0) {
    std::fprintf(stderr, "tun_relay: cannot make the tun devices: %s\n", std::strerror(errno));
    return 1;
  }
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  const auto delay = std::chrono::milliseconds(lDelayMs);
  std::mt19937_64 random(ulSeed);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  SDirection aWire[2];
  aWire[0].iFrom = iA;
  aWire[0].iTo = iB;
  aWire[1].iFrom = iB;
  aWire[1].iTo = iA;
  std::vector<unsigned char> vBuffer(65536);

  std::printf("ready\n");
  std::fflush(stdout);

  while (!g_bStop) {
    // Sleep until a packet arrives or the next held one is due.
    const auto tNow = Clock::now();
    auto tWake = tNow + std::chrono::milliseconds(100);
    for (const auto& d : aWire)
      if (!d.queue.empty() && d.queue.front().tDue < tWake) tWake = d.queue.front().tDue;
    const auto llWait = std::chrono::duration_cast<std::chrono::nanoseconds>(tWake - tNow).count();
    timespec wait = {};
    if (llWait > 0) {
      wait.tv_sec = static_cast<time_t>(llWait / 1000000000);
      wait.tv_nsec = static_cast<long>(llWait % 1000000000);
    }
    pollfd aPoll[2] = {{iA, POLLIN, 0}, {iB, POLLIN, 0}};
    if (ppoll(aPoll, 2, &wait, nullptr) < 0 && errno != EINTR) break;

    for (auto& d : aWire) {
      // Take what is waiting, stamping each packet with its due time; a
      // bounded batch, so a busy direction cannot hold back the due ones.
      for (int iBatch = 0; iBatch < 256; ++iBatch) {
        const ssize_t n = read(d.iFrom, vBuffer.data(), vBuffer.size());
        if (n <= 0) break;
        if (static_cast<size_t>(n) > d.uLargest) d.uLargest = static_cast<size_t>(n);
        if (dLoss > 0 && chance(random) < dLoss) {
          ++d.ullDropped;
          continue;
        }
        if (d.queue.size() >= kMaxHeld) {
          ++d.ullOverflow;
          continue;
        }
        d.queue.push_back({Clock::now() + delay, std::vector<unsigned char>(vBuffer.begin(), vBuffer.begin() + n)});
      }
      const auto tDue = Clock::now();
      while (!d.queue.empty() && d.queue.front().tDue <= tDue) {
        const auto& v = d.queue.front().vBytes;
        if (write(d.iTo, v.data(), v.size()) == static_cast<ssize_t>(v.size())) {
          ++d.ullForwarded;
          d.ullBytes += v.size();
        } else {
          ++d.ullWriteFailed;
        }
        d.queue.pop_front();
      }
    }
  }

  for (int i = 0; i < 2; ++i)
    std::fprintf(stderr,
                 "tun_relay: %s -> %s: forwarded %llu (%llu bytes, largest %zu), dropped %llu, overflow %llu, "
                 "write failed %llu\n",
                 argv[1 + i], argv[2 - i], aWire[i].ullForwarded, aWire[i].ullBytes, aWire[i].uLargest,
                 aWire[i].ullDropped, aWire[i].ullOverflow, aWire[i].ullWriteFailed);
  close(iA);
  close(iB);
  return 0;
}
