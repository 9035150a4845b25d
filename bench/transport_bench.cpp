// Loopback speed of the socket layer: echo round trips through a server on
// the multiplexer (one polling thread, one plain client socket), accepts
// per second, and the cost of one poll round over many idle connections.
// The counterpart is a minimal libevent echo server (one event loop thread,
// a listener and one bufferevent per connection): the *OursOverLibevent
// benchmarks alternate the same client work between both servers in one
// run and report both rates and their ratio (above 1: ours is faster).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#if VRX_HAVE_LIBEVENT
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#endif

#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"
#include "transport/TcpServer.h"

namespace {

// Runs a blocking client on the benchmark thread against echo servers on loopback and turns the
// elapsed time into rates. In CBenchServer a polling thread sits in the listener's Wait, and each
// notice it raises lands in ManageConnectionProtocol, which counts an opened connection or sends
// input straight back. The counter m_iOpened is how the accept benchmarks learn that the server
// has taken a connection. CLibeventEchoServer offers the same Port, IsValid and m_iOpened, so
// EchoRounds and AcceptRounds can drive either server. A server has to be checked with IsValid
// before its port is used.
class CEchoBenchManager : public IConnectionProtocolManagement {
 public:
  void ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider*) override {
    // Pairs with the acquire loads in the accept benchmarks, which spin on this counter from
    // another thread.
    if (eExtent == ExtentOpened) m_iOpened.fetch_add(1, std::memory_order_release);
    // Only an input notice has bytes to echo, so every other extent ends here.
    if (eExtent != ExtentInput) return;
    char aBuffer[16384];
    int iRead;
    // Drains the connection in pieces of up to 16384 bytes until Receive gives zero or less, so
    // one notice can serve several queued messages.
    while ((iRead = pConnection->Receive(aBuffer, sizeof(aBuffer))) > 0)
      pConnection->Send(aBuffer, iRead, nullptr);
  }
  std::atomic<int> m_iOpened{0};
};

// A server on 127.0.0.1 with its own polling thread.
class CBenchServer {
 public:
  // The thread is started last, once the provider, the listener and the server pointer are set,
  // because its loop uses them without a lock.
  CBenchServer() {
    m_provider.SetSocketTrafficListener(&m_listener);
    // The port goes in as 0 and is passed by address, since Port() must afterwards name the port
    // that clients connect to.
    m_pServer = m_provider.AcceptConnections("127.0.0.1", &m_iPort, &m_manager);
    // This reference keeps the pointer usable until the destructor, which gives it back after
    // Disconnect.
    if (m_pServer) m_pServer->AddRef();
    // The thread runs even when there is no server, so the destructor can join it without asking.
    // The bounded Wait makes the loop look at the stop flag again when no traffic comes.
    m_thread = std::thread([this] {
      while (!m_bStop.load(std::memory_order_relaxed)) m_listener.Wait(20);
    });
  }
  ~CBenchServer() {
    // The polling thread has to be gone before Disconnect and Release, so that the server is not
    // torn down while Wait is running on another thread.
    m_bStop.store(true);
    m_thread.join();
    if (m_pServer) {
      m_pServer->Disconnect();
      m_pServer->Release();
    }
  }
  int Port() const { return m_iPort; }
  bool IsValid() const { return m_pServer != nullptr; }
  // Declared before the provider and the listener, so it is destroyed after them and outlives
  // whatever still points to it. It is public because the accept benchmarks read its counter.
  CEchoBenchManager m_manager;

 private:
  CSocketConnectionsProvider m_provider;
  CSocketTrafficListener m_listener;
  IConnectionsListener* m_pServer = nullptr;
  int m_iPort = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

// Gives a blocking, connected socket that the caller must close, or -1. The kernel finishes a
// loopback handshake from the listen queue, so success here does not mean that the server has
// accepted yet.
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

// Keeps one message in flight at a time: the next send waits until the whole echo is back, so
// items per second is the round-trip rate.
void BM_TcpEchoRoundTrip(benchmark::State& state) {
  CBenchServer server;
  if (!server.IsValid()) {
    state.SkipWithError("no server");
    return;
  }
  int iClient = ConnectTo(server.Port());
  int iOn = 1;
  // Without this, Nagle's algorithm could hold back a small send while earlier data is
  // unacknowledged, and the delay would be measured instead of the server.
  setsockopt(iClient, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn));
  const size_t uSize = static_cast<size_t>(state.range(0));
  std::string sOut(uSize, 'e'), sIn(uSize, '\0');
  for (auto _ : state) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the whole
    // benchmark program.
    if (send(iClient, sOut.data(), uSize, MSG_NOSIGNAL) != static_cast<ssize_t>(uSize)) {
      state.SkipWithError("send failed");
      break;
    }
    size_t uDone = 0;
    // TCP keeps no message borders, so an echo may come in parts. If 4096 bytes arrive as 1000 and
    // then the rest, the second recv asks for 3096 at offset 1000.
    while (uDone < uSize) {
      ssize_t iRead = recv(iClient, &sIn[uDone], uSize - uDone, 0);
      if (iRead <= 0) break;
      uDone += static_cast<size_t>(iRead);
    }
    // Reached with fewer bytes only when recv met an error or the end of the stream.
    if (uDone != uSize) {
      state.SkipWithError("echo incomplete");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Payload is counted one way: a 64-byte round trip adds 64 bytes, not 128.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(uSize));
  close(iClient);
}
// Wall time is needed because the client sleeps in recv while the server thread works, which the
// CPU time of the benchmark thread would not show.
BENCHMARK(BM_TcpEchoRoundTrip)->Arg(64)->Arg(4096)->UseRealTime();

// The counterpart: the least a poll-based echo on one thread can do (a
// plain poll/recv/send loop on the accepted socket), for the ratio.
void BM_PlainPollEchoRoundTrip(benchmark::State& state) {
  int iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t iLength = sizeof(address);
  // The port in the address is 0, so bind lets the kernel choose one, and getsockname writes the
  // choice back into the same structure for the client below.
  if (bind(iListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(iListen, 1) != 0 ||
      getsockname(iListen, reinterpret_cast<sockaddr*>(&address), &iLength) != 0) {
    state.SkipWithError("no listener");
    close(iListen);
    return;
  }
  std::atomic<bool> bStop{false};
  // Captures the locals by reference, so the thread must be joined before this function returns.
  std::thread echo([&] {
    int iPeer = accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC);
    char aBuffer[16384];
    while (!bStop.load(std::memory_order_relaxed)) {
      pollfd fd = {iPeer, POLLIN, 0};
      // The 20 ms limit brings the loop back to the stop flag when no data comes.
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
  // Closing the client also wakes the echo thread, whose recv then returns 0. The join comes
  // before the listening socket is closed because the thread accepts on it.
  bStop.store(true);
  close(iClient);
  echo.join();
  close(iListen);
}
BENCHMARK(BM_PlainPollEchoRoundTrip)->Arg(64)->Arg(4096)->UseRealTime();

// Times a connection from connect until the server's open notice, plus the reset that closes it.
void BM_TcpAccept(benchmark::State& state) {
  CBenchServer server;
  if (!server.IsValid()) {
    state.SkipWithError("no server");
    return;
  }
  // Reset on close, so that no port is left in TIME_WAIT.
  struct linger resetOnClose = {1, 0};
  for (auto _ : state) {
    // The count is taken before connecting. Taken afterwards, it could already include this
    // connection, and the wait below would never end.
    int iOpened = server.m_manager.m_iOpened.load(std::memory_order_acquire);
    int iClient = ConnectTo(server.Port());
    if (iClient < 0) {
      state.SkipWithError("connect failed");
      break;
    }
    // Spins instead of sleeping, so that no wake-up delay is added to the measured time.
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
  // No polling thread here: the benchmark thread calls Wait itself, so the timed loop holds
  // nothing but the poll round.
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
    // Connections are made one at a time, and the rounds that follow run until the server has
    // announced this one: for i = 0 until the count is 1.
    vClients.push_back(ConnectTo(iPort));
    while (manager.m_iOpened.load() <= i) listener.Wait(10);
  }
  // Let every connection report its first output readiness.
  for (int i = 0; i < 10; ++i) listener.Wait(0);
  // A zero wait returns at once when nothing is ready, so the loop measures the work of a round
  // and not idle time.
  for (auto _ : state) benchmark::DoNotOptimize(listener.Wait(0));
  // The rate is per connection and round: 1000 rounds over 500 connections count as 500000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  for (int iClient : vClients) close(iClient);
  // These rounds give the server the chance to see the closed clients before it is disconnected.
  for (int i = 0; i < 20; ++i) listener.Wait(1);
  pServer->Disconnect();
  pServer->Release();
}
BENCHMARK(BM_MultiplexerIdleRound)->Arg(100)->Arg(500);

#if VRX_HAVE_LIBEVENT

// The minimal libevent echo server: everything read goes back out.
class CLibeventEchoServer {
 public:
  // Each failed step returns early and leaves m_iPort at 0, which is what IsValid tests. The
  // destructor then frees only what was made.
  CLibeventEchoServer() {
    m_pBase = event_base_new();
    if (!m_pBase) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0 for the kernel to choose and is read back below. The listener owns its
    // socket and closes it when freed.
    m_pListener = evconnlistener_new_bind(
        m_pBase, &CLibeventEchoServer::Accepted, this, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE,
        100, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (!m_pListener) return;
    socklen_t iLength = sizeof(address);
    getsockname(evconnlistener_get_fd(m_pListener), reinterpret_cast<sockaddr*>(&address), &iLength);
    m_iPort = ntohs(address.sin_port);
    // The loop looks at the stop flag every 20 ms (no cross-thread calls).
    m_pStopCheck = event_new(m_pBase, -1, EV_PERSIST, &CLibeventEchoServer::CheckStop, this);
    // The second field is in microseconds, so 20000 is 20 ms. EV_PERSIST arms the timer again
    // after each run.
    timeval interval = {0, 20000};
    event_add(m_pStopCheck, &interval);
    // Started after all events are set up. From here until the join, only the loop thread touches
    // the libevent objects, so the base needs no locking.
    m_thread = std::thread([this] { event_base_dispatch(m_pBase); });
  }
  ~CLibeventEchoServer() {
    m_bStop.store(true);
    // The thread was never started if the setup failed, and joining it then would throw.
    if (m_thread.joinable()) m_thread.join();
    // The events are freed before the base they belong to, and only after the loop has ended.
    if (m_pStopCheck) event_free(m_pStopCheck);
    if (m_pListener) evconnlistener_free(m_pListener);
    if (m_pBase) event_base_free(m_pBase);
  }
  bool IsValid() const { return m_iPort > 0; }
  int Port() const { return m_iPort; }
  std::atomic<int> m_iOpened{0};

 private:
  static void Accepted(evconnlistener* pListener, evutil_socket_t iSocket, sockaddr*, int,
                       void* pContext) {
    CLibeventEchoServer* pThis = static_cast<CLibeventEchoServer*>(pContext);
    // The bufferevent takes over the accepted socket, so freeing it in Event also closes the
    // connection.
    bufferevent* pEvent =
        bufferevent_socket_new(evconnlistener_get_base(pListener), iSocket, BEV_OPT_CLOSE_ON_FREE);
    bufferevent_setcb(pEvent, &CLibeventEchoServer::Read, nullptr, &CLibeventEchoServer::Event,
                      nullptr);
    bufferevent_enable(pEvent, EV_READ | EV_WRITE);
    // Counted after the callbacks are in place; the release pairs with the acquire load in the
    // accept benchmark.
    pThis->m_iOpened.fetch_add(1, std::memory_order_release);
  }
  static void Read(bufferevent* pEvent, void*) {
    // Moves the input's memory chunks to the output buffer instead of copying the bytes, and
    // leaves the input empty for the next read.
    evbuffer_add_buffer(bufferevent_get_output(pEvent), bufferevent_get_input(pEvent));
  }
  static void Event(bufferevent* pEvent, short sWhat, void*) {
    if (sWhat & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) bufferevent_free(pEvent);
  }
  static void CheckStop(evutil_socket_t, short, void* pContext) {
    CLibeventEchoServer* pThis = static_cast<CLibeventEchoServer*>(pContext);
    // Runs on the loop thread, as a timer callback of the same base, so the break needs no
    // cross-thread wake-up.
    if (pThis->m_bStop.load()) event_base_loopbreak(pThis->m_pBase);
  }

  event_base* m_pBase = nullptr;
  evconnlistener* m_pListener = nullptr;
  event* m_pStopCheck = nullptr;
  int m_iPort = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

// A client with TCP_NODELAY, as the round-trip benchmarks use it.
int ConnectNoDelay(int iPort) {
  int iClient = ConnectTo(iPort);
  int iOn = 1;
  // A failed connect is passed on as -1 without touching the socket option.
  if (iClient >= 0) setsockopt(iClient, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn));
  return iClient;
}

// iRounds echo round trips of uSize bytes; false when one failed.
bool EchoRounds(int iClient, size_t uSize, int iRounds) {
  // Built once per call, so their cost is shared by all rounds of that call.
  std::string sOut(uSize, 'e'), sIn(uSize, '\0');
  for (int i = 0; i < iRounds; ++i) {
    if (send(iClient, sOut.data(), uSize, MSG_NOSIGNAL) != static_cast<ssize_t>(uSize)) return false;
    size_t uDone = 0;
    while (uDone < uSize) {
      ssize_t iRead = recv(iClient, &sIn[uDone], uSize - uDone, 0);
      if (iRead <= 0) return false;
      uDone += static_cast<size_t>(iRead);
    }
  }
  return true;
}

// iCount connections, each until the server has announced it, then reset.
template <class FOpened>
bool AcceptRounds(int iPort, int iCount, FOpened fnOpened) {
  struct linger resetOnClose = {1, 0};
  for (int i = 0; i < iCount; ++i) {
    // As in BM_TcpAccept, the count is read before connecting. The callable hides which server's
    // counter it is, so both servers get the same client code.
    int iOpened = fnOpened();
    int iClient = ConnectTo(iPort);
    if (iClient < 0) return false;
    while (fnOpened() == iOpened) {
    }
    setsockopt(iClient, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof(resetOnClose));
    close(iClient);
  }
  return true;
}

// Converts to floating-point seconds, so fractions of a second are kept.
double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_LibeventEchoRoundTrip(benchmark::State& state) {
  CLibeventEchoServer server;
  // An unusable server and a failed connect both end up as -1, so one check covers them.
  int iClient = server.IsValid() ? ConnectNoDelay(server.Port()) : -1;
  if (iClient < 0) {
    state.SkipWithError("no libevent server");
    return;
  }
  const size_t uSize = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    if (!EchoRounds(iClient, uSize, 1)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(uSize));
  close(iClient);
}
BENCHMARK(BM_LibeventEchoRoundTrip)->Arg(64)->Arg(4096)->UseRealTime();

// Both servers in one run: each iteration makes 200 round trips on ours,
// then 200 on libevent's, over one connection to each.
void BM_EchoRoundTripsOursOverLibevent(benchmark::State& state) {
  CBenchServer ours;
  CLibeventEchoServer theirs;
  int iOurs = ours.IsValid() ? ConnectNoDelay(ours.Port()) : -1;
  int iTheirs = theirs.IsValid() ? ConnectNoDelay(theirs.Port()) : -1;
  if (iOurs < 0 || iTheirs < 0) {
    state.SkipWithError("a server is missing");
    if (iOurs >= 0) close(iOurs);
    if (iTheirs >= 0) close(iTheirs);
    return;
  }
  const size_t uSize = static_cast<size_t>(state.range(0));
  constexpr int kRounds = 200;
  std::chrono::steady_clock::duration dOurs{}, dTheirs{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The two runs share the middle time stamp, so nothing is left out between them. The second is
    // skipped when the first fails.
    bool bOk = EchoRounds(iOurs, uSize, kRounds);
    auto t1 = std::chrono::steady_clock::now();
    bOk = bOk && EchoRounds(iTheirs, uSize, kRounds);
    auto t2 = std::chrono::steady_clock::now();
    // A failed iteration leaves the loop before its times are added to the sums.
    if (!bOk) {
      state.SkipWithError("echo failed");
      break;
    }
    dOurs += t1 - t0;
    dTheirs += t2 - t1;
  }
  // Ten iterations make 2000 round trips; if they took 0.1 s on one server, its rate is 20000 per
  // second.
  double dRounds = static_cast<double>(state.iterations()) * kRounds;
  double dOursRate = Seconds(dOurs) > 0 ? dRounds / Seconds(dOurs) : 0.0;
  double dTheirsRate = Seconds(dTheirs) > 0 ? dRounds / Seconds(dTheirs) : 0.0;
  state.counters["ours_round_trips_per_s"] = dOursRate;
  state.counters["libevent_round_trips_per_s"] = dTheirsRate;
  // Both rates rest on the same number of trips, so 30000 against 20000 gives 1.5. A zero rate
  // reports 0 instead of dividing by it.
  state.counters["ours_over_libevent"] = dTheirsRate > 0 ? dOursRate / dTheirsRate : 0.0;
  close(iOurs);
  close(iTheirs);
}
BENCHMARK(BM_EchoRoundTripsOursOverLibevent)->Arg(64)->Arg(4096)->UseRealTime();

// Both servers in one run: each iteration makes 50 connections to ours,
// then 50 to libevent's, each counted once the server has taken it.
void BM_AcceptsOursOverLibevent(benchmark::State& state) {
  CBenchServer ours;
  CLibeventEchoServer theirs;
  if (!ours.IsValid() || !theirs.IsValid()) {
    state.SkipWithError("a server is missing");
    return;
  }
  constexpr int kConnections = 50;
  std::chrono::steady_clock::duration dOurs{}, dTheirs{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The callable loads the counter afresh on each call, which the spin in AcceptRounds depends
    // on.
    bool bOk = AcceptRounds(ours.Port(), kConnections, [&] {
      return ours.m_manager.m_iOpened.load(std::memory_order_acquire);
    });
    auto t1 = std::chrono::steady_clock::now();
    bOk = bOk && AcceptRounds(theirs.Port(), kConnections,
                              [&] { return theirs.m_iOpened.load(std::memory_order_acquire); });
    auto t2 = std::chrono::steady_clock::now();
    if (!bOk) {
      state.SkipWithError("connect failed");
      break;
    }
    dOurs += t1 - t0;
    dTheirs += t2 - t1;
  }
  // Each iteration adds 50 connections per server, so 4 iterations count 200 for each side.
  double dCount = static_cast<double>(state.iterations()) * kConnections;
  double dOursRate = Seconds(dOurs) > 0 ? dCount / Seconds(dOurs) : 0.0;
  double dTheirsRate = Seconds(dTheirs) > 0 ? dCount / Seconds(dTheirs) : 0.0;
  state.counters["ours_accepts_per_s"] = dOursRate;
  state.counters["libevent_accepts_per_s"] = dTheirsRate;
  state.counters["ours_over_libevent"] = dTheirsRate > 0 ? dOursRate / dTheirsRate : 0.0;
}
BENCHMARK(BM_AcceptsOursOverLibevent)->UseRealTime();

#endif  // VRX_HAVE_LIBEVENT

}  // namespace
