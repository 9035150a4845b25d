// A listening RFCOMM channel (see RFCommServer.h).
#include "control/bluetooth/RFCommServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control/bluetooth/BTLog.h"
#include "control/bluetooth/RFCommConnection.h"
#include "core/FunctionState.h"

namespace BT {

CRFCommServer::CRFCommServer(btsock::IBluetoothSockets& sockets, IConnectionProtocolManagement* pManager,
                             CSocketTrafficListener* pListener)
    : m_Sockets(sockets), m_pListener(pListener), m_pManager(pManager) {}

CRFCommServer::~CRFCommServer() {
  // The exchange leaves -1 behind, so a socket that Disconnect or a failed Start already closed is
  // not closed a second time here.
  const int iSocket = m_iSocket.exchange(-1);
  if (iSocket >= 0) ::close(iSocket);
}

bool CRFCommServer::Start(const unsigned char abAddress[6], int iChannel, int iBacklog) {
  FUNC_STATE_ENTRY("RFCS::S");
  const int iSocket = m_Sockets.OpenRFComm();
  // A socket that could not be opened fails at the bind, as on the board.
  const int iBound = iSocket < 0 ? -1 : m_Sockets.BindRFComm(iSocket, abAddress, iChannel);
  if (iBound < 0) {
    // errno is copied first, because the logging and the close below may both change it.
    const int iError = errno;
    Log("Failed to bind server to RFComm BT channel %d (%d): (%d) %s", iChannel, iBound, iError, std::strerror(iError));
    if (iSocket >= 0) ::close(iSocket);
    return false;
  }
  const int iListened = m_Sockets.Listen(iSocket, iBacklog);
  if (iListened < 0) {
    const int iError = errno;
    Log("Failed to listen to RFComm BT channel %d (%d): (%d) %s", iChannel, iListened, iError, std::strerror(iError));
    ::close(iSocket);
    return false;
  }
  char szAddress[30];
  (void)_ba2str(abAddress, szAddress, sizeof(szAddress));
  m_sLocalAddress = szAddress;
  m_iLocalPort = iChannel;
  {
    CMutexProtection lock(m_mx);
    m_iSocket.store(iSocket, std::memory_order_release);
  }
  // Registration comes last because the multiplexer may call ReadInput as soon as it knows the
  // handler, and both GetSocket and AcceptClient need m_iSocket set by then.
  if (!m_pListener || !m_pListener->AddHandler(this)) {
    Log("Failed to listen to RFComm BT channel %d (%d): (%d) %s", iChannel, -1, 0, "not registered");
    CMutexProtection lock(m_mx);
    ::close(m_iSocket.exchange(-1));
    return false;
  }
  return true;
}

void CRFCommServer::Disconnect() {
  FUNC_STATE_ENTRY("RFCS::D");
  // A server that never started, or is already disconnected, has -1 here and returns at once, so a
  // repeated call does nothing.
  if (m_iSocket.load(std::memory_order_acquire) < 0) return;
  // Off the multiplexer while the socket is still its key, then closed.
  if (m_pListener) (void)m_pListener->RemoveHandler(this);
  CMutexProtection lock(m_mx);
  // The socket is taken again under the lock, since it may have changed after the unlocked test
  // above; whoever gets the descriptor from the exchange is the one to close it.
  const int iSocket = m_iSocket.exchange(-1);
  if (iSocket < 0) return;
  // A poll still under way keeps the file; the shutdown refuses clients now.
  (void)::shutdown(iSocket, SHUT_RDWR);
  ::close(iSocket);
}

void CRFCommServer::SetProtocolManagement(IConnectionProtocolManagement* pManager) {
  CMutexProtection lock(m_mx);
  m_pManager = pManager;
}

IConnectionProtocolManagement* CRFCommServer::GetProtocolManagement() {
  CMutexProtection lock(m_mx);
  return m_pManager;
}

void CRFCommServer::RemoveConnection(CRFCommConnection* pConnection) {
  if (m_pListener && pConnection) (void)m_pListener->RemoveHandler(pConnection);
}

int CRFCommServer::AcceptClient(btsock::SRFCommAddress& peer) {
  // The lock is held through the accept so that Disconnect cannot close the descriptor in between,
  // when its number could be reused for another file.
  CMutexProtection lock(m_mx);
  const int iSocket = m_iSocket.load(std::memory_order_acquire);
  if (iSocket < 0) {
    errno = EBADF;
    return -1;
  }
  return m_Sockets.AcceptRFComm(iSocket, peer);
}

void* CRFCommServer::ReadInput() {
  FUNC_STATE_ENTRY("RFCS::RI");
  CStickyPtr<CRFCommConnection> pConnection(new AutoDeleteThreadObjectImpl<CRFCommConnection>());
  // Accept gets this server and so can reach AcceptClient and Sockets. Only an accepted connection
  // is registered; from then on it is a handler of its own beside the server, and RemoveConnection
  // takes it off again.
  if (pConnection->Accept(*this) && m_pListener) (void)m_pListener->AddHandler(pConnection.Get());
  // A connection that was not accepted goes with this reference.
  return nullptr;
}

}  // namespace BT
