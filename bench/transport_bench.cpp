// Loopback speed of the socket layer: echo round trips through a server on
// the multiplexer (one polling thread, one plain client socket), accepts
// per second, and the cost of one poll round over many idle connections.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "transport/TcpServer.h"

namespace {

class CEchoBenchManager : public IConnectionProtocolManagement {
 public:
  void ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider*) override {
    if (eExtent == ExtentOpened) m_iOpened.fetch_add(1, std::memory_order_release);
    if (eExtent != ExtentInput) return;
    char aBuffer[16384];
    int iRead;
    while ((iRead = pConnection->Receive(aBuffer, sizeof(aBuffer))) > 0)
      pConnection->Send(aBuffer, iRead, nullptr);
  }
  std::atomic<int> m_iOpened{0};
};

// A server on 127.0.0.1 with its own polling thread.
class CBenchServer {
 public:
  CBenchServer() {
    m_provider.SetSocketTrafficListener(&m_listener);
    m_pServer = m_provider.AcceptConnections("127.0.0.1", &m_iPort, &m_manager);
    if (m_pServer) m_pServer->AddRef();
    m_thread = std::thread([this] {
      while (!m_bStop.load(std::memory_order_relaxed)) m_listener.Wait(20);
    });
  }
  ~CBenchServer() {
    m_bStop.store(true);
    m_thread.join();
    if (m_pServer) {
      m_pServer->Disconnect();
      m_pServer->Release();
    }
  }
  int Port() const { return m_iPort; }
  bool IsValid() const { return m_pServer != nullptr; }
  CEchoBenchManager m_manager;

 private:
  CSocketConnectionsProvider m_provider;
  CSocketTrafficListener m_listener;
  IConnectionsListener* m_pServer = nullptr;
  int m_iPort = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

int ConnectTo(int iPort) {
  int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(iPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(iSocket);
    return -1;
  }
  return iSocket;
}

void BM_TcpEchoRoundTrip(benchmark::State& state) {
  CBenchServer server;
  if (!server.IsValid()) {
    state.SkipWithError("no server");
    return;
  }
  int iClient = ConnectTo(server.Port());
  int iOn = 1;
  setsockopt(iClient, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn));
  const size_t uSize = static_cast<size_t>(state.range(0));
  std::string sOut(uSize, 'e'), sIn(uSize, '\0');
  for (auto _ : state) {
    if (send(iClient, sOut.data(), uSize, MSG_NOSIGNAL) != static_cast<ssize_t>(uSize)) {
      state.SkipWithError("send failed");
      break;
    }
    size_t uDone = 0;
    while (uDone < uSize) {
      ssize_t iRead = recv(iClient, &sIn[uDone], uSize - uDone, 0);
      if (iRead <= 0) break;
      uDone += static_cast<size_t>(iRead);
    }
    if (uDone != uSize) {
      state.SkipWithError("echo incomplete");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(uSize));
  close(iClient);
}
BENCHMARK(BM_TcpEchoRoundTrip)->Arg(64)->Arg(4096)->UseRealTime();

// The counterpart: the least a poll-based echo on one thread can do (a
// plain poll/recv/send loop on the accepted socket), for the ratio.
void BM_PlainPollEchoRoundTrip(benchmark::State& state) {
  int iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t iLength = sizeof(address);
  if (bind(iListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(iListen, 1) != 0 ||
      getsockname(iListen, reinterpret_cast<sockaddr*>(&address), &iLength) != 0) {
    state.SkipWithError("no listener");
    close(iListen);
    return;
  }
  std::atomic<bool> bStop{false};
  std::thread echo([&] {
    int iPeer = accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC);
    char aBuffer[16384];
    while (!bStop.load(std::memory_order_relaxed)) {
      pollfd fd = {iPeer, POLLIN, 0};
      if (poll(&fd, 1, 20) <= 0) continue;
      ssize_t iRead = recv(iPeer, aBuffer, sizeof(aBuffer), 0);
      if (iRead <= 0) break;
      send(iPeer, aBuffer, static_cast<size_t>(iRead), MSG_NOSIGNAL);
    }
    close(iPeer);
  });
  int iClient = ConnectTo(ntohs(address.sin_port));
  int iOn = 1;
  setsockopt(iClient, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn));
  const size_t uSize = static_cast<size_t>(state.range(0));
  std::string sOut(uSize, 'e'), sIn(uSize, '\0');
  for (auto _ : state) {
    send(iClient, sOut.data(), uSize, MSG_NOSIGNAL);
    size_t uDone = 0;
    while (uDone < uSize) {
      ssize_t iRead = recv(iClient, &sIn[uDone], uSize - uDone, 0);
      if (iRead <= 0) break;
      uDone += static_cast<size_t>(iRead);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(uSize));
  bStop.store(true);
  close(iClient);
  echo.join();
  close(iListen);
}
BENCHMARK(BM_PlainPollEchoRoundTrip)->Arg(64)->Arg(4096)->UseRealTime();

void BM_TcpAccept(benchmark::State& state) {
  CBenchServer server;
  if (!server.IsValid()) {
    state.SkipWithError("no server");
    return;
  }
  // Reset on close, so that no port is left in TIME_WAIT.
  struct linger resetOnClose = {1, 0};
  for (auto _ : state) {
    int iOpened = server.m_manager.m_iOpened.load(std::memory_order_acquire);
    int iClient = ConnectTo(server.Port());
    if (iClient < 0) {
      state.SkipWithError("connect failed");
      break;
    }
    while (server.m_manager.m_iOpened.load(std::memory_order_acquire) == iOpened) {
    }
    setsockopt(iClient, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof(resetOnClose));
    close(iClient);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TcpAccept)->UseRealTime();

// One Wait(0) over idle registered connections: the price of preparing the
// poll array and polling.
void BM_MultiplexerIdleRound(benchmark::State& state) {
  CSocketConnectionsProvider provider;
  CSocketTrafficListener listener;
  provider.SetSocketTrafficListener(&listener);
  CEchoBenchManager manager;
  int iPort = 0;
  IConnectionsListener* pServer = provider.AcceptConnections("127.0.0.1", &iPort, &manager);
  if (!pServer) {
    state.SkipWithError("no server");
    return;
  }
  pServer->AddRef();
  std::vector<int> vClients;
  for (int i = 0; i < state.range(0); ++i) {
    vClients.push_back(ConnectTo(iPort));
    while (manager.m_iOpened.load() <= i) listener.Wait(10);
  }
  // Let every connection report its first output readiness.
  for (int i = 0; i < 10; ++i) listener.Wait(0);
  for (auto _ : state) benchmark::DoNotOptimize(listener.Wait(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  for (int iClient : vClients) close(iClient);
  for (int i = 0; i < 20; ++i) listener.Wait(1);
  pServer->Disconnect();
  pServer->Release();
}
BENCHMARK(BM_MultiplexerIdleRound)->Arg(100)->Arg(500);

}  // namespace
