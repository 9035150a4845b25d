// One end of the loss-less stream for bench/stream_goodput.sh: the real
// UDP provider, the real stream, a packet supply over a pool of its own and
// one scheduler, as the stream tests' UDP end has them, but with the two
// ends in two processes (two namespaces joined by tun_relay).
//
//   stream_goodput_end server LOCAL_ADDRESS PEER_ADDRESS PORT BYTES
//   stream_goodput_end client LOCAL_ADDRESS PEER_ADDRESS PORT BYTES
//
// Both ends use the same UDP port on their own address. The client
// connects, writes BYTES of a fixed pseudo-random sequence and waits until
// the server acknowledged the last of them; it prints
// "seconds S bytes N", S running from the first write to the last
// acknowledgement. The server reads BYTES, checks their SHA-256 against the
// same sequence, prints "received N bytes, digest ok" (or exits 1 when it
// differs) and then keeps answering until SIGTERM, so that the client's
// last acknowledgements are not lost with it. Either gives up after
// GIVE_UP_SECONDS (default 300) and exits 1.
//
//   stream_goodput_end live-server LOCAL_ADDRESS PEER_ADDRESS PORT FILE
//   stream_goodput_end live-client LOCAL_ADDRESS PEER_ADDRESS PORT FILE
//
// A live stream instead: FILE is raw H.264 at 25 pictures a second; the
// client writes each picture when it is due (picture i at i × 40 ms from
// the first), waiting for room when the window is full, and prints
// "seconds S bytes N" and, per picture, "due END_OFFSET NANOSECONDS" to the
// file named by DUE_FILE. The server checks the SHA-256 against FILE,
// prints "received N bytes, digest ok" and writes "arrived BYTES
// NANOSECONDS" per read to ARRIVED_FILE. Both times are the steady clock,
// which the two namespaces share.
//
//   stream_goodput_end delays DUE_FILE ARRIVED_FILE
//
// Prints "delay p50 X ms p99 Y ms max Z ms pictures N": for each picture,
// from when it was due to when its last byte was read.
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "support/recording/mp4_test_support.h"
#include "support/transport/stream_udp_support.h"
#include "transport/SocketTrafficListener.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_bStop = 0;
void OnSignal(int) { g_bStop = 1; }

// The bytes the client writes and the server expects.
std::string MakeData(size_t uBytes) {
  std::string s(uBytes, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < uBytes; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 56);
  }
  return s;
}

// Datagrams dropped by this end rather than on the wire.
void PrintDrops(vrxstream::CStreamUdpEnd& end) {
  std::printf("datagrams %lld, dropped without a pool packet %lld, data refused %lld\n", end.m_llDatagrams.load(),
              end.m_llNoPacket.load(), end.m_llRefusedData.load());
}

long long SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string ReadFile(const char* szPath) {
  std::ifstream in(szPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pictures of a raw H.264 stream: where each ends, and when it is due
// (microseconds from the first).
std::vector<std::pair<size_t, long long>> Pictures(const std::string& sH264) {
  std::vector<std::pair<size_t, long long>> v;
  size_t uEnd = 0;
  for (const vrxtest::SWriterUnit& unit : vrxtest::CutH264Units(sH264, 40000)) {
    // Units are cut in order; what lies between them (none in x264's
    // output) goes with the next.
    const size_t uAt = sH264.find(unit.sData, uEnd);
    if (uAt == std::string::npos) continue;
    uEnd = uAt + unit.sData.size();
    const auto llDue = static_cast<long long>(unit.ullTimestamp);
    if (!v.empty() && v.back().second == llDue)
      v.back().first = uEnd;
    else
      v.emplace_back(uEnd, llDue);
  }
  if (!v.empty()) v.back().first = sH264.size();
  return v;
}

int Delays(const char* szDue, const char* szArrived) {
  std::vector<std::pair<long long, long long>> vDue, vArrived;
  for (auto* p : {&vDue, &vArrived}) {
    std::ifstream in(p == &vDue ? szDue : szArrived);
    std::string sWord;
    long long llA = 0, llB = 0;
    while (in >> sWord >> llA >> llB) p->emplace_back(llA, llB);
  }
  std::vector<double> vDelays;
  size_t j = 0;
  for (const auto& due : vDue) {
    while (j < vArrived.size() && vArrived[j].first < due.first) ++j;
    if (j == vArrived.size()) {
      std::fprintf(stderr, "stream_goodput_end: a picture never arrived\n");
      return 1;
    }
    vDelays.push_back(static_cast<double>(vArrived[j].second - due.second) / 1e6);
  }
  if (vDelays.empty()) return 1;
  const double dFirst = vDelays.front();
  std::sort(vDelays.begin(), vDelays.end());
  auto at = [&](double d) { return vDelays[std::min(vDelays.size() - 1, static_cast<size_t>(d * vDelays.size()))]; };
  std::printf("delay p50 %.1f ms p90 %.1f ms p99 %.1f ms max %.1f ms (first picture %.1f ms) pictures %zu\n", at(0.5),
              at(0.9), at(0.99), vDelays.back(), dFirst, vDelays.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "delays") == 0) return Delays(argv[2], argv[3]);
  const bool bLive = argc == 6 && (std::strcmp(argv[1], "live-server") == 0 || std::strcmp(argv[1], "live-client") == 0);
  if (argc != 6 ||
      (!bLive && std::strcmp(argv[1], "server") != 0 && std::strcmp(argv[1], "client") != 0)) {
    std::fprintf(stderr,
                 "usage: %s server|client|live-server|live-client LOCAL_ADDRESS PEER_ADDRESS PORT BYTES|FILE\n"
                 "       %s delays DUE_FILE ARRIVED_FILE\n",
                 argv[0], argv[0]);
    return 2;
  }
  const bool bServer = std::strcmp(argv[1], "server") == 0 || std::strcmp(argv[1], "live-server") == 0;
  const char* szLocal = argv[2];
  const char* szPeer = argv[3];
  const int iPort = std::atoi(argv[4]);
  const std::string sFile = bLive ? ReadFile(argv[5]) : std::string();
  const long long llBytes = bLive ? static_cast<long long>(sFile.size()) : std::atoll(argv[5]);
  if (iPort <= 0 || iPort > 65535 || llBytes <= 0) {
    std::fprintf(stderr, "stream_goodput_end: bad port or byte count\n");
    return 2;
  }
  const size_t uBytes = static_cast<size_t>(llBytes);
  const char* szGiveUp = std::getenv("GIVE_UP_SECONDS");
  const int iGiveUpSeconds = szGiveUp ? std::atoi(szGiveUp) : 300;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  const std::string sData = bLive ? sFile : MakeData(uBytes);
  CSocketTrafficListener listener;
  CSocketConnectionsProvider provider;
  provider.SetSocketTrafficListener(&listener);
  CStaticStickyImpl<CScheduler> scheduler;
  vrxstream::CStreamUdpEnd end(&scheduler, 512, 2048);
  if (bLive && bServer) end.KeepArrivalTimes();
  if (!end.Listen(provider, szLocal, iPort) || !end.MakeStream(iPort, szPeer)) {
    std::fprintf(stderr, "stream_goodput_end: cannot listen on %s:%d\n", szLocal, iPort);
    return 1;
  }

  std::atomic<bool> bGiveUp{false};
  vrxstream::CServiceThreads threads(listener, {&scheduler});
  const auto tStart = Clock::now();
  std::thread watchdog([&] {
    while (!threads.Stopping() && !g_bStop && Clock::now() - tStart < std::chrono::seconds(iGiveUpSeconds))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bGiveUp = true;
  });

  int iResult = 0;
  if (bServer) {
    if (!end.WaitForBytes(uBytes, bGiveUp)) {
      std::fprintf(stderr, "stream_goodput_end: gave up after %zu of %zu bytes\n", end.BytesRead(), uBytes);
      iResult = 1;
    } else if (end.BytesRead() != uBytes || end.ReadDigest() != vrxstream::Sha256(sData)) {
      std::fprintf(stderr, "stream_goodput_end: %zu bytes arrived and differ from those sent\n", end.BytesRead());
      iResult = 1;
    } else {
      std::printf("received %zu bytes, digest ok\n", uBytes);
      const char* szArrived = std::getenv("ARRIVED_FILE");
      if (bLive && szArrived) {
        std::ofstream out(szArrived);
        for (const auto& arrival : end.ArrivalTimes()) out << "arrived " << arrival.first << ' ' << arrival.second << '\n';
      }
      // Data that came again was resent; a burst beyond one multiple
      // acknowledgement's list goes unacknowledged until it is.
      const CBiPacketStream::SStatistics stats = end.Stream()->GetStatistics();
      std::printf("data %u new and %u again, at most %u acknowledgements listed at once (%d fit one packet)\n",
                  stats.m_uNewData, stats.m_uOldData, stats.m_uMaxSentAcks, CBiPacketStream::MAX_LISTED_ACKS);
      PrintDrops(end);
      std::fflush(stdout);
      while (!bGiveUp) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else {
    CBiPacketStream* pStream = end.Stream();
    pStream->Connect(szPeer, false, iPort, nullptr);
    while (pStream->GetConnectionStatus() != IConnection::ConnectionConnected && !bGiveUp) end.WaitForProgress();
    const auto tFirst = Clock::now();
    const double dHandshakeTimeout = static_cast<double>(pStream->GetResendTimeout()) / 1e6;
    bool bDone;
    if (bLive) {
      // Each picture when it is due, whole.
      std::vector<std::pair<size_t, long long>> vDue;
      const long long llStart = SteadyNanoseconds();
      size_t uAt = 0;
      bDone = true;
      for (const auto& picture : Pictures(sData)) {
        const long long llDue = llStart + picture.second * 1000;
        while (SteadyNanoseconds() < llDue && !bGiveUp) std::this_thread::sleep_for(std::chrono::microseconds(500));
        if (!end.WriteAll(sData.substr(uAt, picture.first - uAt), bGiveUp)) {
          bDone = false;
          break;
        }
        vDue.emplace_back(picture.first, llDue);
        uAt = picture.first;
      }
      const char* szDue = std::getenv("DUE_FILE");
      if (szDue) {
        std::ofstream out(szDue);
        for (const auto& due : vDue) out << "due " << due.first << ' ' << due.second << '\n';
      }
    } else {
      bDone = end.WriteAll(sData, bGiveUp);
    }
    while (bDone && (!pStream->IsEmptyOutputQueue() || pStream->GetCurrentWriteQueueLength() != 0)) {
      if (bGiveUp) bDone = false;
      end.WaitForProgress();
    }
    const double dSeconds = std::chrono::duration<double>(Clock::now() - tFirst).count();
    if (bDone) {
      const CBiPacketStream::SStatistics stats = pStream->GetStatistics();
      std::printf("seconds %.6f bytes %zu\n", dSeconds, uBytes);
      // How the stream got there: resends, acknowledgements, round trips.
      std::printf("resend timeout after the handshake %.1f ms, at the end %.1f ms\n", dHandshakeTimeout,
                  static_cast<double>(pStream->GetResendTimeout()) / 1e6);
      std::printf("resent %u, acknowledged %u (and %u again), round trip %.1f to %.1f ms, in flight %u\n",
                  stats.m_uResent, stats.m_uNewAcks, stats.m_uOldAcks, pStream->GetMinRTT() / 1e6,
                  pStream->GetMaxRTT() / 1e6, pStream->GetInFlightLimit());
      PrintDrops(end);
      std::fflush(stdout);
    } else {
      std::fprintf(stderr, "stream_goodput_end: the transfer gave up\n");
      iResult = 1;
    }
  }

  end.Disconnect();
  threads.Stop();
  watchdog.join();
  while (scheduler.Poll() == IScheduler::PollTookEntries) {
  }
  end.Close();
  scheduler.AbortAll();
  return iResult;
}
