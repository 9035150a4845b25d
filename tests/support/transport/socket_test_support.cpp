// The bodies of support/transport/socket_test_support.h, compiled once into its support library
// instead of again in every test file that includes the header.
#include "support/transport/socket_test_support.h"

#include "support/transport/serve_round.h"

namespace vrxtest {

void CRecordingManager::ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost,
                                                 const char* szRemoteAddress, int iRemotePort,
                                                 const char* szLocalAddress, int iLocalPort,
                                                 IInternetConnection* pConnection,
                                                 EConversationExtent eExtent,
                                                 INetworkConnectionsProvider* pProvider) {
  FReaction reaction;
  {
    // The reaction is copied while the lock is held and called only after this block ends. A
    // reaction may therefore call Events, Clear or SetReaction, which would deadlock on this
    // non-recursive mutex if it were still held.
    std::lock_guard<std::mutex> lock(m_mtx);
    // The three strings are copied into the event, so they must not be null, but the caller's
    // buffers may go away afterwards. The connection and provider are kept as bare pointers
    // without a reference.
    m_vEvents.push_back({pConnection, static_cast<int>(eExtent), bAccepted, szRemoteHost,
                         szRemoteAddress, szLocalAddress, iRemotePort, iLocalPort, pProvider});
    reaction = m_reaction;
  }
  if (reaction) reaction(pConnection, static_cast<int>(eExtent));
}

void CRecordingManager::SetReaction(FReaction reaction) {
  std::lock_guard<std::mutex> lock(m_mtx);
  // A call that has already copied the previous reaction may still run it after this returns.
  m_reaction = std::move(reaction);
}

std::vector<SManagerEvent> CRecordingManager::Events() {
  std::lock_guard<std::mutex> lock(m_mtx);
  return m_vEvents;
}

std::vector<int> CRecordingManager::Extents(IInternetConnection* pConnection) {
  std::lock_guard<std::mutex> lock(m_mtx);
  std::vector<int> v;
  for (auto& e : m_vEvents)
    if (!pConnection || e.pConnection == pConnection) v.push_back(e.iExtent);
  return v;
}

int CRecordingManager::Count(int iExtent) {
  std::lock_guard<std::mutex> lock(m_mtx);
  int iCount = 0;
  for (auto& e : m_vEvents)
    if (e.iExtent == iExtent) ++iCount;
  return iCount;
}

// The result is only as valid as the connection itself, because recording does not keep it alive.
IInternetConnection* CRecordingManager::First(int iExtent) {
  std::lock_guard<std::mutex> lock(m_mtx);
  for (auto& e : m_vEvents)
    if (e.iExtent == iExtent) return e.pConnection;
  return nullptr;
}

void CRecordingManager::Clear() {
  std::lock_guard<std::mutex> lock(m_mtx);
  m_vEvents.clear();
}

bool PumpUntil(ISocketTrafficListener& listener, const std::function<bool()>& condition,
               int iTimeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs);
  // The condition is tested before the time, so one that already holds succeeds without serving a
  // round.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    (void)ServeRound(listener, 10);
  }
  return true;
}

sockaddr_in LoopbackAddress(int iPort) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(iPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int BindLoopback(int iType, int& iPort) {
  int iSocket = socket(AF_INET, iType | SOCK_CLOEXEC, 0);
  // iPort is read here as the wanted port and overwritten below with the bound one.
  sockaddr_in address = LoopbackAddress(iPort);
  if (iSocket < 0 || bind(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (iSocket >= 0) close(iSocket);
    return -1;
  }
  socklen_t iLength = sizeof(address);
  // With port 0 the system picks the port during bind, so the real number has to be asked for
  // afterwards.
  getsockname(iSocket, reinterpret_cast<sockaddr*>(&address), &iLength);
  iPort = ntohs(address.sin_port);
  return iSocket;
}

int ListenRaw(int& iPort, int iBacklog) {
  // Whatever the caller passed is dropped. If binding fails, iPort stays 0, and ClosedPort then
  // returns 0.
  iPort = 0;
  int iSocket = BindLoopback(SOCK_STREAM, iPort);
  if (iSocket >= 0 && listen(iSocket, iBacklog) != 0) {
    close(iSocket);
    return -1;
  }
  return iSocket;
}

int ConnectRaw(int iPort) {
  int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(iPort);
  // The system completes the handshake from the listener's backlog, so one thread can call
  // ListenRaw, then ConnectRaw, and accept later.
  if (iSocket < 0 ||
      connect(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (iSocket >= 0) close(iSocket);
    return -1;
  }
  return iSocket;
}

int ClosedPort() {
  int iPort = 0;
  int iSocket = ListenRaw(iPort);
  if (iSocket >= 0) close(iSocket);
  return iPort;
}

std::string ForeignAddress() {
  for (const char* szNet : {"192.0.2.", "198.51.100.", "203.0.113."}) {
    for (int i = 1; i < 255; ++i) {
      const std::string sAddress = szNet + std::to_string(i);
      // Port 0 keeps a port already in use from being the reason bind fails.
      sockaddr_in address = LoopbackAddress(0);
      inet_pton(AF_INET, sAddress.c_str(), &address.sin_addr);
      int iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (iSocket < 0) return "";
      // errno is read only after bind has failed, and before close can change it. Other errors do
      // not count as foreign.
      const bool bRefused =
          bind(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 &&
          errno == EADDRNOTAVAIL;
      close(iSocket);
      if (bRefused) return sAddress;
    }
  }
  return "";
}

void ResetAndClose(int iSocket) {
  // Lingering for zero seconds makes close drop unsent data and send a reset, so the option must
  // be set first.
  struct linger lingerOption = {1, 0};
  setsockopt(iSocket, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof(lingerOption));
  close(iSocket);
}

bool ReadAllRaw(int iSocket, void* pBuffer, size_t uLength, int iTimeoutMs) {
  char* p = static_cast<char*>(pBuffer);
  size_t uDone = 0;
  while (uDone < uLength) {
    pollfd fd = {iSocket, POLLIN, 0};
    // The time-out starts anew for each piece: 10 bytes arriving as 4 and 6 may wait twice.
    if (poll(&fd, 1, iTimeoutMs) <= 0) return false;
    ssize_t iRead = recv(iSocket, p + uDone, uLength - uDone, 0);
    if (iRead <= 0) return false;
    uDone += static_cast<size_t>(iRead);
  }
  return true;
}

bool WriteAllRaw(int iSocket, const void* pData, size_t uLength) {
  const char* p = static_cast<const char*>(pData);
  size_t uDone = 0;
  while (uDone < uLength) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t iSent = send(iSocket, p + uDone, uLength - uDone, MSG_NOSIGNAL);
    if (iSent <= 0) return false;
    uDone += static_cast<size_t>(iSent);
  }
  return true;
}

}  // namespace vrxtest
