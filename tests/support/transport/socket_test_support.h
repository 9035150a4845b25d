// Test helpers for the socket classes (header only, so that the
// multi-threaded tests can use them too): a protocol manager and a transport
// handler that record what they are told, loopback sockets made with the
// plain system calls, and a pump that drives the multiplexer until a
// condition holds. Waiting without the multiplexer is vrxtest::WaitUntil of
// the shared test tools (seconds).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/core/transport_done_recorder.h"
#include "support/test_tools.h"
#include "transport/ConnectionInterfaces.h"
#include "transport/SocketTrafficListener.h"

namespace vrxtest {

// One ManageConnectionProtocol call.
struct SManagerEvent {
  IInternetConnection* pConnection;
  int iExtent;
  bool bAccepted;
  std::string sRemoteHost, sRemoteAddress, sLocalAddress;
  int iRemotePort, iLocalPort;
  INetworkConnectionsProvider* pProvider;
};

// Records every event; an optional reaction runs after recording, outside
// the recorder's lock.
class CRecordingManager : public IConnectionProtocolManagement {
 public:
  using FReaction = std::function<void(IInternetConnection*, int)>;

  void ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost,
                                const char* szRemoteAddress, int iRemotePort,
                                const char* szLocalAddress, int iLocalPort,
                                IInternetConnection* pConnection, EConversationExtent eExtent,
                                INetworkConnectionsProvider* pProvider) override {
    FReaction reaction;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      m_vEvents.push_back({pConnection, static_cast<int>(eExtent), bAccepted, szRemoteHost,
                           szRemoteAddress, szLocalAddress, iRemotePort, iLocalPort, pProvider});
      reaction = m_reaction;
    }
    if (reaction) reaction(pConnection, static_cast<int>(eExtent));
  }

  void SetReaction(FReaction reaction) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_reaction = std::move(reaction);
  }
  std::vector<SManagerEvent> Events() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vEvents;
  }
  // The extents told for one connection (all when null), in order.
  std::vector<int> Extents(IInternetConnection* pConnection = nullptr) {
    std::lock_guard<std::mutex> lock(m_mtx);
    std::vector<int> v;
    for (auto& e : m_vEvents)
      if (!pConnection || e.pConnection == pConnection) v.push_back(e.iExtent);
    return v;
  }
  int Count(int iExtent) {
    std::lock_guard<std::mutex> lock(m_mtx);
    int iCount = 0;
    for (auto& e : m_vEvents)
      if (e.iExtent == iExtent) ++iCount;
    return iCount;
  }
  // The connection of the first event with that extent (null when none).
  IInternetConnection* First(int iExtent) {
    std::lock_guard<std::mutex> lock(m_mtx);
    for (auto& e : m_vEvents)
      if (e.iExtent == iExtent) return e.pConnection;
    return nullptr;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vEvents.clear();
  }

 private:
  std::mutex m_mtx;
  std::vector<SManagerEvent> m_vEvents;
  FReaction m_reaction;
};

// One HandleTransportDone call.
// Calls Wait until the condition holds or the time is up; true when it held.
inline bool PumpUntil(ISocketTrafficListener& listener, const std::function<bool()>& condition,
                      int iTimeoutMs = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    listener.Wait(10);
  }
  return true;
}

inline sockaddr_in LoopbackAddress(int iPort) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(iPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket of that type bound to 127.0.0.1:iPort (0: the system chooses;
// iPort then gets the port bound), -1 on failure.
inline int BindLoopback(int iType, int& iPort) {
  int iSocket = socket(AF_INET, iType | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(iPort);
  if (iSocket < 0 || bind(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (iSocket >= 0) close(iSocket);
    return -1;
  }
  socklen_t iLength = sizeof(address);
  getsockname(iSocket, reinterpret_cast<sockaddr*>(&address), &iLength);
  iPort = ntohs(address.sin_port);
  return iSocket;
}

// A plain listening socket on 127.0.0.1 (port chosen by the system).
inline int ListenRaw(int& iPort, int iBacklog = 128) {
  iPort = 0;
  int iSocket = BindLoopback(SOCK_STREAM, iPort);
  if (iSocket >= 0 && listen(iSocket, iBacklog) != 0) {
    close(iSocket);
    return -1;
  }
  return iSocket;
}

// A blocking client socket connected to 127.0.0.1:iPort, -1 on failure.
inline int ConnectRaw(int iPort) {
  int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(iPort);
  if (iSocket < 0 || connect(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (iSocket >= 0) close(iSocket);
    return -1;
  }
  return iSocket;
}

// A port on 127.0.0.1 that nothing listens on (bound and closed again).
inline int ClosedPort() {
  int iPort = 0;
  int iSocket = ListenRaw(iPort);
  if (iSocket >= 0) close(iSocket);
  return iPort;
}

// A dotted IPv4 address that belongs to no interface of this machine, found
// by trying to bind to the documentation addresses one after another (no
// datagram is sent); "" when every one of them can be bound (non-local
// binding allowed, or all of them configured).
inline std::string ForeignAddress() {
  for (const char* szNet : {"192.0.2.", "198.51.100.", "203.0.113."}) {
    for (int i = 1; i < 255; ++i) {
      const std::string sAddress = szNet + std::to_string(i);
      sockaddr_in address = LoopbackAddress(0);
      inet_pton(AF_INET, sAddress.c_str(), &address.sin_addr);
      int iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (iSocket < 0) return "";
      const bool bRefused =
          bind(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 &&
          errno == EADDRNOTAVAIL;
      close(iSocket);
      if (bRefused) return sAddress;
    }
  }
  return "";
}

// Closes with a reset instead of an orderly end.
inline void ResetAndClose(int iSocket) {
  struct linger lingerOption = {1, 0};
  setsockopt(iSocket, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof(lingerOption));
  close(iSocket);
}

// Reads exactly iLength bytes with a time-out; false on end, error or time-out.
inline bool ReadAllRaw(int iSocket, void* pBuffer, size_t uLength, int iTimeoutMs = 5000) {
  char* p = static_cast<char*>(pBuffer);
  size_t uDone = 0;
  while (uDone < uLength) {
    pollfd fd = {iSocket, POLLIN, 0};
    if (poll(&fd, 1, iTimeoutMs) <= 0) return false;
    ssize_t iRead = recv(iSocket, p + uDone, uLength - uDone, 0);
    if (iRead <= 0) return false;
    uDone += static_cast<size_t>(iRead);
  }
  return true;
}

inline bool WriteAllRaw(int iSocket, const void* pData, size_t uLength) {
  const char* p = static_cast<const char*>(pData);
  size_t uDone = 0;
  while (uDone < uLength) {
    ssize_t iSent = send(iSocket, p + uDone, uLength - uDone, MSG_NOSIGNAL);
    if (iSent <= 0) return false;
    uDone += static_cast<size_t>(iSent);
  }
  return true;
}

}  // namespace vrxtest
