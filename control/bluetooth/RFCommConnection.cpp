// One accepted RFCOMM client (see RFCommConnection.h).
#include "control/bluetooth/RFCommConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control/bluetooth/BTLog.h"
#include "control/bluetooth/RFCommServer.h"
#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "transport/SocketConnectionsProvider.h"

namespace BT {

namespace {

// Writes all bytes, waiting for room until the deadline; the count, or -1
// with the error in iError.
int WriteAll(int iSocket, const unsigned char* pData, int iLength, int& iError) {
  const long long llDeadline =
      CPreciseTimer::GetCurrentRawTime() + CPreciseTimer::GetRawTimeFromMicroseconds(1000LL * CRFCommConnection::kSendWaitMs);
  int iDone = 0;
  while (iDone < iLength) {
    const ssize_t n = ::send(iSocket, pData + iDone, static_cast<size_t>(iLength - iDone), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      iDone += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      iError = errno;
      return -1;
    }
    const long long llLeft = llDeadline - CPreciseTimer::GetCurrentRawTime();
    if (llLeft <= 0) {
      iError = ETIMEDOUT;
      return -1;
    }
    pollfd pfd{iSocket, POLLOUT, 0};
    const int iWait = static_cast<int>((llLeft + 999999) / 1000000);
    if (::poll(&pfd, 1, iWait) < 0 && errno != EINTR) {
      iError = errno;
      return -1;
    }
  }
  iError = 0;
  return iDone;
}

}  // namespace

CRFCommConnection::~CRFCommConnection() {
  // Nothing holds the connection any more, the multiplexer included.
  CMutexProtection lock(m_mx);
  if (m_iSocket >= 0) ::close(m_iSocket);
  if (m_iClosing >= 0) ::close(m_iClosing);
  m_iSocket = -1;
  m_iClosing = -1;
}

void CRFCommConnection::NotePeer() {
  m_llPeerTime.store(CPreciseTimer::GetCurrentRawTime(), std::memory_order_relaxed);
}

bool CRFCommConnection::Accept(CRFCommServer& server) {
  FUNC_STATE_ENTRY("RFCC::A");
  NotePeer();
  btsock::SRFCommAddress peer{};
  const int iSocket = server.AcceptClient(peer);
  if (iSocket < 0) {
    const int iError = errno;
    Log("Failed to accept socket %d from BT server (%d): (%d) %s", server.GetSocket(), iSocket, iError, std::strerror(iError));
    return false;
  }
  const int iFlags = ::fcntl(iSocket, F_GETFL);
  if (iFlags >= 0) (void)::fcntl(iSocket, F_SETFL, iFlags | O_NONBLOCK);
  char szAddress[30];
  (void)_ba2str(peer.abAddress, szAddress, sizeof(szAddress));
  m_sPeerAddress = szAddress;
  m_iPeerChannel = peer.bChannel;
  m_sLocalAddress = server.GetLocalAddress();
  m_iLocalPort = server.GetLocalPort();
  {
    CMutexProtection lock(m_mx);
    m_iSocket = iSocket;
    m_pServer.Reset(&server);
  }
  m_iKey.store(iSocket, std::memory_order_release);
  Report(IConnectionProtocolManagement::ExtentOpened);
  return true;
}

void CRFCommConnection::Close() {
  FUNC_STATE_ENTRY("RFCC::C");
  CStickyPtr<CRFCommServer> pServer;
  int iSocket = -1;
  {
    CMutexProtection lock(m_mx);
    if (m_iSocket < 0) return;
    iSocket = m_iSocket;
    m_iSocket = -1;
    pServer = m_pServer;
    m_pServer.Reset();
    // Wakes a Send waiting for room.
    if (m_iUsers > 0) (void)::shutdown(iSocket, SHUT_RDWR);
  }
  // Off the multiplexer while the descriptor is still its key and open.
  if (pServer) pServer->RemoveConnection(this);
  m_iKey.store(-1, std::memory_order_release);
  CMutexProtection lock(m_mx);
  if (m_iUsers > 0)
    m_iClosing = iSocket;
  else
    ::close(iSocket);
}

int CRFCommConnection::UseSocket() {
  CMutexProtection lock(m_mx);
  if (m_iSocket < 0) return -1;
  ++m_iUsers;
  return m_iSocket;
}

void CRFCommConnection::EndUse(int) {
  CMutexProtection lock(m_mx);
  if (--m_iUsers == 0 && m_iClosing >= 0) {
    ::close(m_iClosing);
    m_iClosing = -1;
  }
}

void CRFCommConnection::Report(IConnectionProtocolManagement::EConversationExtent eExtent) {
  CStickyPtr<CRFCommServer> pServer;
  {
    CMutexProtection lock(m_mx);
    pServer = m_pServer;
  }
  IConnectionProtocolManagement* pManager = pServer ? pServer->GetProtocolManagement() : nullptr;
  if (!pManager) return;
  pManager->ManageConnectionProtocol(true, m_sPeerAddress.c_str(), m_sPeerAddress.c_str(), m_iPeerChannel,
                                     m_sLocalAddress.c_str(), m_iLocalPort, this, eExtent,
                                     CDefNetworkConnectionProviderImpl::GetInstance());
}

void* CRFCommConnection::ReadInput() {
  FUNC_STATE_ENTRY("RFCC::RI");
  if (GetConnectionStatus() != ConnectionConnected) return nullptr;
  m_bInputPending.store(true, std::memory_order_release);
  NotePeer();
  Report(IConnectionProtocolManagement::ExtentInput);
  return nullptr;
}

void CRFCommConnection::HandleError() {
  FUNC_STATE_ENTRY("RFCC::HE");
  {
    CMutexProtection lock(m_mx);
    if (m_iSocket < 0 || !m_pServer) return;
  }
  Report(IConnectionProtocolManagement::ExtentClosed);
  Close();
}

int CRFCommConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler) {
  FUNC_STATE_ENTRY("RFCC::Snd");
  const int iSocket = UseSocket();
  if (iSocket < 0) return -1;
  int iError = 0;
  int iResult = 0;
  if (iLength > 0) {
    CMutexProtection send(m_mxSend);
    iResult = WriteAll(iSocket, static_cast<const unsigned char*>(pData), iLength, iError);
  }
  if (iResult < 0) {
    Log("RF Comm write failure (%d): (%d) %s", iResult, iError, std::strerror(iError));
    // The multiplexer sees the hang-up and ends the conversation.
    (void)::shutdown(iSocket, SHUT_RDWR);
  }
  EndUse(iSocket);
  TellTransportDone(pHandler, pData, iResult, TransportDoneFromErrno(iError));
  return iResult;
}

int CRFCommConnection::Receive(void* pBuffer, int iSize) {
  FUNC_STATE_ENTRY("RFCC::Rcv");
  const int iSocket = UseSocket();
  if (iSocket < 0) return -1;
  m_bInputPending.store(false, std::memory_order_release);
  const ssize_t n = ::recv(iSocket, pBuffer, static_cast<size_t>(iSize > 0 ? iSize : 0), MSG_DONTWAIT);
  const int iError = errno;
  EndUse(iSocket);
  if (n >= 0) return static_cast<int>(n);
  // Nothing there now (the socket does not block).
  if (iError == EAGAIN || iError == EWOULDBLOCK || iError == EINTR) return 0;
  Log("RF Comm read failure (%d): (%d) %s", static_cast<int>(n), iError, std::strerror(iError));
  return static_cast<int>(n);
}

IConnection::EConnectionStatus CRFCommConnection::GetConnectionStatus() {
  CMutexProtection lock(m_mx);
  return m_iSocket < 0 ? ConnectionDisconnected : ConnectionConnected;
}

IConnection::EReadQueueStatus CRFCommConnection::GetReadQueueStatus() {
  if (GetConnectionStatus() != ConnectionConnected) return ReadQueueEnded;
  return m_bInputPending.load(std::memory_order_acquire) ? ReadQueueHasInput : ReadQueueEmpty;
}

int CRFCommConnection::GetAvailableReadQueueLength() {
  const int iSocket = UseSocket();
  if (iSocket < 0) return 0;
  int iCount = 0;
  const int iResult = ::ioctl(iSocket, FIONREAD, &iCount);
  const int iError = errno;
  EndUse(iSocket);
  if (iResult < 0) {
    Log("socket %d ioctl returned %d err %d: %s", iSocket, iResult, iError, std::strerror(iError));
    return 0;
  }
  return iCount;
}

int CRFCommConnection::GetAvailableWriteQueueLength() {
  const int iSocket = UseSocket();
  if (iSocket < 0) return 0;
  pollfd pfd{iSocket, POLLOUT, 0};
  const bool bWritable = ::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLOUT) && !(pfd.revents & (POLLERR | POLLHUP));
  EndUse(iSocket);
  return bWritable ? -1 : 0;
}

std::string CRFCommConnection::GetLocalAddress() const {
  CMutexProtection lock(m_mx);
  return m_pServer ? m_sLocalAddress : std::string();
}

int CRFCommConnection::GetLocalPort() const {
  CMutexProtection lock(m_mx);
  return m_pServer ? m_iLocalPort : 0;
}

bool CRFCommConnection::HasTimePassedSincePeerNotification(long long llMicroseconds) {
  if (llMicroseconds <= 0) return true;
  const long long llElapsed = CPreciseTimer::GetCurrentRawTime() - m_llPeerTime.load(std::memory_order_relaxed);
  return llElapsed >= CPreciseTimer::GetRawTimeFromMicroseconds(llMicroseconds);
}

}  // namespace BT
