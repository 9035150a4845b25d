// The TCP server (see TcpServer.h).
#include "transport/TcpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/FunctionState.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/TcpConnection.h"

namespace {
// Opens an IPv4 listening socket, turns each accepted descriptor into a CReliableConnection and
// closes the listener again. StartServer closes an earlier listener first, then binds, listens and
// stores the port; ReadInput afterwards accepts one connection per call. The shared state is held
// in atomics, with -1 for no socket or port, and an exchange on the descriptor decides which
// caller closes it.
constexpr int kListenBacklog = 100;
}

CConnectionsServer::CConnectionsServer()
    : m_pProvider(nullptr),
      m_pManager(nullptr),
      m_iSocket(-1),
      m_iPort(-1),
      m_iLastError(0),
      m_bListening(false) {}

CConnectionsServer::~CConnectionsServer() { SafeCloseSocket(); }

// Unlike SafeCloseSocket, this keeps the provider and the manager and unregisters nothing, so
// StartServer can be called again after a failure without setting them anew.
void CConnectionsServer::CloseFailedSocket() {
  int iSocket = m_iSocket.exchange(-1);
  if (iSocket >= 0) close(iSocket);
  m_bListening.store(false);
}

bool CConnectionsServer::StartServer(const char* szLocalAddress, int* piPort) {
  FUNC_STATE_ENTRY("CS::StaSe");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  // The provider is kept for the new start; the close forgets it.
  CSocketConnectionsProvider* pProvider = m_pProvider.load();
  IConnectionProtocolManagement* pManager = m_pManager.load();
  SafeCloseSocket();
  m_pProvider.store(pProvider);
  m_pManager.store(pManager);

  int iWantedPort = piPort ? *piPort : 0;
  szStage = "socket";
  int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (iSocket < 0) {
    int iError = errno;
    m_iLastError.store(iError);
    mu::LogSocketFailure("create a TCP server socket", iError);
    return false;
  }
  // Stored before bind because CloseFailedSocket finds the descriptor through the member; a
  // failure below would leak it otherwise.
  m_iSocket.store(iSocket);
  int iOn = 1;
  setsockopt(iSocket, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));

  szStage = "bind";
  sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(iWantedPort));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  int iResult = 0;
  // Checked on the int, since the cast to 16 bits above wraps: 70000 would become port 4464. errno
  // is set by hand because inet_pton leaves it alone for malformed text.
  if (iWantedPort < 0 || iWantedPort > 65535) {
    errno = EINVAL;
    iResult = -1;
  } else if (szLocalAddress && *szLocalAddress &&
             inet_pton(AF_INET, szLocalAddress, &address.sin_addr) != 1) {
    errno = EINVAL;
    iResult = -1;
  }
  if (iResult == 0) iResult = bind(iSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  if (iResult != 0) {
    int iError = errno;
    m_iLastError.store(iError);
    mu::LogSocketFailure("bind a TCP server socket", iError);
    CloseFailedSocket();
    return false;
  }

  szStage = "listen";
  // The listener must not block either: a peer may be gone between the readiness report and
  // accept4, which would then hold up the polling thread.
  if (!CSocketConnectionsProvider::SetNonBlockingSocket(iSocket) ||
      listen(iSocket, kListenBacklog) != 0) {
    int iError = errno;
    m_iLastError.store(iError);
    mu::LogSocketFailure("listen to socket", iError);
    CloseFailedSocket();
    return false;
  }
  m_bListening.store(true);
  // Only port 0, or a null piPort, leaves the choice to the system and needs the query below.
  if (iWantedPort != 0) {
    m_iPort.store(iWantedPort);
    return true;
  }

  szStage = "get port";
  sockaddr_in bound;
  socklen_t iLength = sizeof(bound);
  if (getsockname(iSocket, reinterpret_cast<sockaddr*>(&bound), &iLength) != 0) {
    int iError = errno;
    m_iLastError.store(iError);
    mu::LogSocketFailure("get TCP server port number", iError);
    CloseFailedSocket();
    return false;
  }
  m_iPort.store(ntohs(bound.sin_port));
  if (piPort) *piPort = m_iPort.load();
  return true;
}

CReliableConnection* CConnectionsServer::Accept(CStickyScope* pKeep) {
  FUNC_STATE_ENTRY("CS::Acc");
  int iListening = m_iSocket.load(std::memory_order_acquire);
  if (iListening < 0) return nullptr;
  sockaddr_in peer;
  socklen_t iLength = sizeof(peer);
  memset(&peer, 0, sizeof(peer));
  // Non-blocking from the start: a polling thread never waits on it.
  int iSocket = accept4(iListening, reinterpret_cast<sockaddr*>(&peer), &iLength,
                        SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (iSocket < 0) {
    int iError = errno;
    m_iLastError.store(iError);
    mu::LogSocketFailure("accept socket", iError);
    return nullptr;
  }
  char szPeer[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &peer.sin_addr, szPeer, sizeof(szPeer))) strcpy(szPeer, "unknown");
  CReliableConnection::SetSocketOptions(iSocket);

  CSocketConnectionsProvider* pProvider = m_pProvider.load();
  CReliableConnection* pConnection = new AutoDeleteThreadObjectImpl<CReliableConnection>(pProvider);
  // Held while the manager hears of it, before the registration holds it.
  CStickyScope scope(static_cast<IInternetConnection*>(pConnection));
  pConnection->Attach(iSocket, szPeer, ntohs(peer.sin_port), true, m_pManager.load());
  // Assigned before scope gives up its reference on return, so the caller's hold begins without a
  // gap.
  if (pKeep) pKeep->Assign(static_cast<IInternetConnection*>(pConnection));
  return pConnection;
}

void CConnectionsServer::Disconnect() {
  // The registration may hold the last reference.
  CStickyScope self(GetSocket() >= 0 ? static_cast<IConnectionsListener*>(this) : nullptr);
  SafeCloseSocket();
}

void* CConnectionsServer::ReadInput() {
  Accept();
  return nullptr;
}

void CConnectionsServer::SafeCloseSocket() {
  FUNC_STATE_ENTRY("CS::SaClSo");
  // Without a socket nothing is reset, so a provider and manager set before the first StartServer
  // survive its call here.
  if (m_iSocket.load(std::memory_order_acquire) < 0) return;
  CSocketConnectionsProvider* pProvider = m_pProvider.exchange(nullptr);
  // Unregistered while the descriptor is still open: once closed, its number can be reused by the
  // system, and the multiplexer would poll a stranger's socket.
  if (pProvider) pProvider->UnregisterConnectionsServer(this);
  m_bListening.store(false);
  int iSocket = m_iSocket.exchange(-1);
  if (iSocket >= 0) close(iSocket);
  m_pManager.store(nullptr);
  m_iPort.store(-1);
}
