// Bytes per second through the own secure packet session on loopback: a
// client-role wrapper sends 64 KiB blocks over TCP to a server-role wrapper
// that reads them back out, one block at a time. Beside it the counterpart:
// the same blocks, the same way, over plain TCP relayed by socat. The
// counter ours_over_socat is our rate over socat's.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "messaging/connection/BufferedConnectionReader.h"
#include "security/securesession/SecureInternetConnection.h"
#include "support/security/socket_connection.h"
#include "support/transport/socket_test_support.h"

extern char** environ;

namespace {

constexpr int kBlock = 65536;

// Reads what the wrapper has decoded; the count.
int Drain(CSecureInternetConnection* pWrapper, char* pBuffer) {
  int iTotal = 0;
  while (pWrapper->GetReadQueueStatus() == IConnection::ReadQueueHasInput) {
    const int n = pWrapper->Receive(pBuffer, 131072);
    if (n <= 0) break;
    iTotal += n;
  }
  return iTotal;
}

void NoDelay(int iSocket) {
  int iOn = 1;
  if (iSocket >= 0) setsockopt(iSocket, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn));
}

// The same blocks over plain TCP through socat: bytes per second, 0 when
// socat cannot run.
double SocatBytesPerSecond(int iBlocks) {
  int iTarget = 0;
  const int iListener = vrxtest::ListenRaw(iTarget);
  const int iRelay = vrxtest::ClosedPort();  // socat listens there
  // Whole blocks each way, no delayed small segments, as on our side.
  const std::string sListen = "TCP-LISTEN:" + std::to_string(iRelay) + ",bind=127.0.0.1,reuseaddr,nodelay";
  const std::string sTarget = "TCP:127.0.0.1:" + std::to_string(iTarget) + ",nodelay";
  const char* apszArgs[] = {"/usr/bin/socat", "-b", "131072", sListen.c_str(), sTarget.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, apszArgs[0], nullptr, nullptr, const_cast<char**>(apszArgs), environ) != 0) return 0;
  int iClient = -1;
  for (int i = 0; i < 500 && iClient < 0; ++i) {
    iClient = vrxtest::ConnectRaw(iRelay);
    if (iClient < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int iServer = iClient >= 0 ? accept4(iListener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  NoDelay(iClient);
  NoDelay(iServer);
  double dRate = 0;
  if (iServer >= 0) {
    std::string sBlock(kBlock, 'x');
    std::unique_ptr<char[]> upBuffer(new char[131072]);
    const auto tStart = std::chrono::steady_clock::now();
    for (int b = 0; b < iBlocks; ++b) {
      if (send(iClient, sBlock.data(), sBlock.size(), MSG_NOSIGNAL) != kBlock) break;
      int iGot = 0;
      while (iGot < kBlock) {
        const ssize_t n = recv(iServer, upBuffer.get(), 131072, 0);
        if (n <= 0) break;
        iGot += static_cast<int>(n);
      }
    }
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    dRate = static_cast<double>(iBlocks) * kBlock / dSeconds;
    close(iServer);
  }
  if (iClient >= 0) close(iClient);
  close(iListener);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return dRate;
}

void BM_SecureSessionLoopback(benchmark::State& state) {
  int iPort = 0;
  const int iListener = vrxtest::ListenRaw(iPort);
  CStaticStickyImpl<vrxtest::CSocketTestConnection> client, server;
  if (iListener < 0 || !client.Open(iPort)) {
    state.SkipWithError("no loopback socket");
    return;
  }
  client.SetNoDelay();
  const int iAccepted = accept4(iListener, nullptr, nullptr, SOCK_CLOEXEC);
  NoDelay(iAccepted);
  server.Adopt(iAccepted);
  close(iListener);
  CBufferedConnectionReader clientReader(&client, 131072), serverReader(&server, 131072);
  auto* pClient = new AutoDeleteThreadObjectImpl<CSecureInternetConnection>();
  auto* pServer = new AutoDeleteThreadObjectImpl<CSecureInternetConnection>();
  pClient->AddRef();
  pServer->AddRef();
  pClient->SetWrappedConnection(&client, &clientReader);
  pServer->SetWrappedConnection(&server, &serverReader);
  std::unique_ptr<char[]> upBuffer(new char[131072]);
  // The handshake: the client's first send opens it.
  (void)pClient->Send("start", 5, nullptr);
  int iGot = 0;
  for (int i = 0; i < 100 && iGot < 5; ++i) {
    if (client.WaitReadable(10)) Drain(pClient, upBuffer.get());
    if (server.WaitReadable(10)) iGot += Drain(pServer, upBuffer.get());
  }
  if (iGot != 5) state.SkipWithError("no handshake");
  const std::string sBlock(kBlock, 'x');
  const auto tStart = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (pClient->Send(sBlock.data(), kBlock, nullptr) != kBlock) {
      state.SkipWithError("send refused");
      break;
    }
    int iBlock = 0;
    while (iBlock < kBlock) {
      if (!server.WaitReadable(5000)) break;
      iBlock += Drain(pServer, upBuffer.get());
    }
    if (iBlock != kBlock) {
      state.SkipWithError("block lost");
      break;
    }
  }
  const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
  const double dOurs = dSeconds > 0 ? static_cast<double>(state.iterations()) * kBlock / dSeconds : 0;
  static const double s_dSocat = SocatBytesPerSecond(1024);
  state.counters["ours_MBps"] = dOurs / 1e6;
  state.counters["socat_MBps"] = s_dSocat / 1e6;
  state.counters["ours_over_socat"] = s_dSocat > 0 ? dOurs / s_dSocat : 0;
  pClient->Release();
  pServer->Release();
}
BENCHMARK(BM_SecureSessionLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
