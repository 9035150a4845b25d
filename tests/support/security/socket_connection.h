// A plain TCP client connection of the tests as an IInternetConnection: a
// connected loopback socket, sends written whole before they return,
// receives that never wait. It lets a test lay the unit's own secure
// connection wrapper over real TCP in the client role. One thread uses it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/Sticky.h"
#include "support/transport/socket_test_support.h"
#include "transport/ConnectionInterfaces.h"

namespace vrxtest {

class CSocketTestConnection : public IInternetConnection {
 public:
  CSocketTestConnection() = default;
  ~CSocketTestConnection() override {
    if (m_iSocket >= 0) close(m_iSocket);
  }
  // Connects to 127.0.0.1:port; false when refused.
  bool Open(int iPort) {
    m_iSocket = ConnectRaw(iPort);
    return m_iSocket >= 0;
  }
  // Small segments leave at once.
  void SetNoDelay() {
    int iOn = 1;
    setsockopt(m_iSocket, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn));
  }
  // Takes over a connected socket (an accepted one).
  void Adopt(int iSocket) { m_iSocket = iSocket; }
  // Waits up to the time for input (or the end).
  bool WaitReadable(int iMilliseconds) {
    pollfd pfd = {m_iSocket, POLLIN, 0};
    return poll(&pfd, 1, iMilliseconds) > 0;
  }

  int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override {
    const char* p = static_cast<const char*>(pData);
    int iSent = 0;
    while (iSent < iLength) {
      const ssize_t n = send(m_iSocket, p + iSent, static_cast<size_t>(iLength - iSent), MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return iSent;
      }
      iSent += static_cast<int>(n);
    }
    TellTransportDone(pHandler, pData, iLength, ETransportDone::Success);
    return iSent;
  }
  int Receive(void* pBuffer, int iSize) override {
    const ssize_t n = recv(m_iSocket, pBuffer, static_cast<size_t>(iSize), MSG_DONTWAIT);
    if (n == 0) m_bEnded = true;
    return n > 0 ? static_cast<int>(n) : 0;
  }
  EConnectionStatus GetConnectionStatus() override {
    return m_bEnded || m_iSocket < 0 ? ConnectionDisconnected : ConnectionConnected;
  }
  EReconnectResult Reconnect() override { return ReconnectNotPossible; }
  EReadQueueStatus GetReadQueueStatus() override {
    char c;
    const ssize_t n = recv(m_iSocket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return ReadQueueHasInput;
    if (n == 0) return ReadQueueEnded;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? ReadQueueEmpty : ReadQueueEnded;
  }
  int GetAvailableReadQueueLength() override {
    char aBuffer[65536];
    const ssize_t n = recv(m_iSocket, aBuffer, sizeof(aBuffer), MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? static_cast<int>(n) : 0;
  }
  int GetAvailableWriteQueueLength() override { return 1 << 20; }
  int GetMaxWriteQueueLength() override { return 1 << 20; }
  long long GetOutputQueueDelayTime() override { return 0; }
  int GetCurrentWriteQueueLength() override { return 0; }
  void Disconnect() override {
    if (m_iSocket >= 0) shutdown(m_iSocket, SHUT_RDWR);
    m_bEnded = true;
  }
  std::string GetLocalAddress() const override { return "127.0.0.1"; }
  int GetLocalPort() const override { return 0; }
  void SetLocalAddress(const char*) override {}
  void SetInterfaceName(const wchar_t*) override {}
  bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override { return false; }
  bool HasTimePassedSincePeerNotification(long long) override { return false; }

 private:
  int m_iSocket = -1;
  bool m_bEnded = false;
};

}  // namespace vrxtest
