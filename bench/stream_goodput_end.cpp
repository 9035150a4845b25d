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
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (std::strcmp(argv[1], "server") != 0 && std::strcmp(argv[1], "client") != 0)) {
    std::fprintf(stderr, "usage: %s server|client LOCAL_ADDRESS PEER_ADDRESS PORT BYTES\n", argv[0]);
    return 2;
  }
  const bool bServer = std::strcmp(argv[1], "server") == 0;
  const char* szLocal = argv[2];
  const char* szPeer = argv[3];
  const int iPort = std::atoi(argv[4]);
  const long long llBytes = std::atoll(argv[5]);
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

  const std::string sData = MakeData(uBytes);
  CSocketTrafficListener listener;
  CSocketConnectionsProvider provider;
  provider.SetSocketTrafficListener(&listener);
  CStaticStickyImpl<CScheduler> scheduler;
  vrxstream::CStreamUdpEnd end(&scheduler, 512, 2048);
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
    bool bDone = end.WriteAll(sData, bGiveUp);
    while (bDone && (!pStream->IsEmptyOutputQueue() || pStream->GetCurrentWriteQueueLength() != 0)) {
      if (bGiveUp) bDone = false;
      end.WaitForProgress();
    }
    const double dSeconds = std::chrono::duration<double>(Clock::now() - tFirst).count();
    if (bDone) {
      const CBiPacketStream::SStatistics stats = pStream->GetStatistics();
      std::printf("seconds %.6f bytes %zu\n", dSeconds, uBytes);
      // How the stream got there: resends, acknowledgements, round trips.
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
