// Goodput of the loss-less packet stream over real UDP on 127.0.0.1 through
// the tests' seeded relay, which delays every datagram by 20 ms each way
// and drops 0, 1 or 5 % of them (a third as many doubled, as many held
// back): a client stream writes 8 MB to a server stream and the time until
// the last byte is read gives the rate. The counterpart is TCP through a
// relay of the same delay: one forwarding thread that holds every chunk for
// 20 ms each way. Userspace cannot drop TCP segments (the kernel's netem
// would), so TCP runs without loss; and since the forwarder ends each TCP
// connection itself, the delay adds latency but does not bound TCP's window
// the way the round trip bounds the stream's. Each run reports its rate as
// bytes per second.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>

#include "support/transport/stream_udp_support.h"
#include "support/transport/udp_relay.h"
#include "transport/SocketTrafficListener.h"

namespace {

constexpr size_t kBytes = 8u << 20;
constexpr int kDelayMicroseconds = 20000;
using Clock = std::chrono::steady_clock;

// Seconds for kBytes from a client stream to a server stream through the
// relay; negative when the transfer gave up.
double StreamTransfer(int iLossPerMille, uint32_t uSeed) {
  const std::string sData(kBytes, 'g');
  CSocketTrafficListener listener;
  CSocketConnectionsProvider provider;
  provider.SetSocketTrafficListener(&listener);
  CStaticStickyImpl<CScheduler> scheduler;
  vrxstream::CStreamUdpEnd client(&scheduler, 512, 2048);
  vrxstream::CStreamUdpEnd server(&scheduler, 512, 2048);
  vrxtest::CUdpRelay relay(uSeed, vrxstream::RelayFaults(iLossPerMille, iLossPerMille / 3, kDelayMicroseconds));
  if (!vrxstream::JoinThroughRelay(provider, relay, client, server)) return -1;
  std::atomic<bool> bGiveUp{false};
  relay.Start();
  vrxstream::CServiceThreads threads(listener, {&scheduler});
  const auto tStart = Clock::now();
  std::thread watchdog([&] {
    while (!threads.Stopping() && Clock::now() - tStart < std::chrono::seconds(120))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bGiveUp = true;
  });
  client.Stream()->Connect("127.0.0.1", false, relay.Port(0), nullptr);
  std::thread writer([&] {
    while (client.Stream()->GetConnectionStatus() != IConnection::ConnectionConnected && !bGiveUp)
      client.WaitForProgress();
    client.WriteAll(sData, bGiveUp);
  });
  const bool bDone = server.WaitForBytes(kBytes, bGiveUp);
  const double dSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
  writer.join();
  vrxstream::WindDown(client, server, threads, relay, scheduler);
  watchdog.join();
  client.Close();
  server.Close();
  scheduler.AbortAll();
  return bDone ? dSeconds : -1;
}

sockaddr_in Loopback(int iPort) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(iPort));
  return address;
}

int ListenTcp(int& iPort) {
  const int iSocket = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(0);
  socklen_t uLength = sizeof(address);
  if (iSocket < 0 || bind(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(iSocket, 4) != 0 || getsockname(iSocket, reinterpret_cast<sockaddr*>(&address), &uLength) != 0)
    return -1;
  iPort = ntohs(address.sin_port);
  return iSocket;
}

// Seconds for kBytes over TCP through a forwarder that holds every chunk
// for the relay's delay in each direction.
double TcpTransfer() {
  int iServerPort = 0, iRelayPort = 0;
  const int iServer = ListenTcp(iServerPort);
  const int iRelay = ListenTcp(iRelayPort);
  if (iServer < 0 || iRelay < 0) return -1;
  std::atomic<bool> bStop{false};
  std::thread relay([&] {
    const int iIn = accept(iRelay, nullptr, nullptr);
    const int iOut = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(iServerPort);
    if (iIn < 0 || connect(iOut, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
    struct SChunk {
      Clock::time_point tDue;
      std::string sBytes;
    };
    std::deque<SChunk> aQueues[2];  // 0: toward the server, 1: back
    const int aFrom[2] = {iIn, iOut};
    const int aTo[2] = {iOut, iIn};
    std::vector<char> vBuffer(1 << 16);
    while (!bStop) {
      pollfd aPoll[2] = {{iIn, POLLIN, 0}, {iOut, POLLIN, 0}};
      poll(aPoll, 2, 1);
      for (int d = 0; d < 2; ++d) {
        if (aPoll[d].revents & POLLIN) {
          const ssize_t n = recv(aFrom[d], vBuffer.data(), vBuffer.size(), MSG_DONTWAIT);
          if (n > 0)
            aQueues[d].push_back({Clock::now() + std::chrono::microseconds(kDelayMicroseconds),
                                  std::string(vBuffer.data(), static_cast<size_t>(n))});
        }
        while (!aQueues[d].empty() && aQueues[d].front().tDue <= Clock::now()) {
          const std::string& s = aQueues[d].front().sBytes;
          for (size_t uSent = 0; uSent < s.size();) {
            const ssize_t n = send(aTo[d], s.data() + uSent, s.size() - uSent, MSG_NOSIGNAL);
            if (n <= 0) break;
            uSent += static_cast<size_t>(n);
          }
          aQueues[d].pop_front();
        }
      }
    }
    close(iIn);
    close(iOut);
  });
  const int iClient = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(iRelayPort);
  const auto tStart = Clock::now();
  connect(iClient, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  const int iAccepted = accept(iServer, nullptr, nullptr);
  std::thread writer([&] {
    const std::string sData(kBytes, 't');
    for (size_t uSent = 0; uSent < sData.size();) {
      const ssize_t n = send(iClient, sData.data() + uSent, sData.size() - uSent, MSG_NOSIGNAL);
      if (n <= 0) break;
      uSent += static_cast<size_t>(n);
    }
  });
  size_t uRead = 0;
  std::vector<char> vBuffer(1 << 16);
  while (uRead < kBytes) {
    const ssize_t n = recv(iAccepted, vBuffer.data(), vBuffer.size(), 0);
    if (n <= 0) break;
    uRead += static_cast<size_t>(n);
  }
  const double dSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
  writer.join();
  bStop = true;
  relay.join();
  close(iClient);
  close(iAccepted);
  close(iServer);
  close(iRelay);
  return uRead == kBytes ? dSeconds : -1;
}

void BM_PacketStreamGoodput(benchmark::State& state) {
  uint32_t uSeed = 1;
  for (auto _ : state) {
    const double dSeconds = StreamTransfer(static_cast<int>(state.range(0)), uSeed++);
    if (dSeconds <= 0) {
      state.SkipWithError("the transfer gave up");
      return;
    }
    state.SetIterationTime(dSeconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_PacketStreamGoodput)->Arg(0)->Arg(10)->Arg(50)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TcpGoodputSameDelay(benchmark::State& state) {
  for (auto _ : state) {
    const double dSeconds = TcpTransfer();
    if (dSeconds <= 0) {
      state.SkipWithError("the transfer failed");
      return;
    }
    state.SetIterationTime(dSeconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_TcpGoodputSameDelay)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
