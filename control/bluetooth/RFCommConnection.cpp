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

// Carries one RFCOMM client's bytes between its socket and the conversation run by the server's
// manager. Accept stores the socket and reports the opening; ReadInput only flags and reports
// input, which Receive then fetches. Send writes directly or leaves bytes in m_vOutput, which
// HandleOutput or the next Send flushes. Calls that use the descriptor bracket it with UseSocket
// and EndUse, so Close can run beside them. Write failures only shut the socket down; HandleError
// later reports the end and closes.
long long SendWaitRaw() { return CPreciseTimer::GetRawTimeFromMicroseconds(1000LL * CRFCommConnection::kSendWaitMs); }

// Writes while the socket takes bytes: the count written, or -1 with the
// error in iError.
ssize_t WriteWhatFits(int iSocket, const unsigned char* pData, size_t nLength, int& iError) {
  size_t nDone = 0;
  while (nDone < nLength) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT makes a full socket return at once.
    const ssize_t n = ::send(iSocket, pData + nDone, nLength - nDone, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      nDone += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      iError = errno;
      // The count of bytes already written in this call is lost here, so the stream cannot be
      // resumed; callers shut the socket down.
      return -1;
    }
    break;
  }
  return static_cast<ssize_t>(nDone);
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
  // Published after the socket and server are set, so a thread that reads the key finds both in
  // place.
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
    // A repeated or concurrent Close stops here, since the first one has already set m_iSocket to
    // -1.
    if (m_iSocket < 0) return;
    iSocket = m_iSocket;
    m_iSocket = -1;
    // Moves the server reference to a local, so the server survives until RemoveConnection
    // returns, which is called without m_mx held. From here on Report finds no server and does
    // nothing.
    pServer = m_pServer;
    m_pServer.Reset();
    // Wakes a Send waiting for room.
    if (m_iUsers > 0) (void)::shutdown(iSocket, SHUT_RDWR);
  }
  // Off the multiplexer while the descriptor is still its key and open.
  if (pServer) pServer->RemoveConnection(this);
  m_iKey.store(-1, std::memory_order_release);
  {
    CMutexProtection lock(m_mx);
    // A call between UseSocket and EndUse still has this number; closing now could let the system
    // reuse it for another file. The last EndUse closes it instead.
    if (m_iUsers > 0)
      m_iClosing = iSocket;
    else
      ::close(iSocket);
  }
  // What still waited cannot leave any more.
  CMutexProtection send(m_mxSend);
  // The swap frees the buffer's memory, which clear would keep allocated.
  std::vector<unsigned char>().swap(m_vOutput);
  m_nOutputHead = 0;
  m_iBuffered.store(0, std::memory_order_release);
  m_llStallSince.store(0, std::memory_order_release);
}

// Each descriptor returned here needs one EndUse. Close may run in between, but the number stays
// open until the count is back to 0; a missed EndUse would keep it open until the destructor.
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
    // The copy keeps the server alive during the call below, and the lock is released first
    // because the manager is handed this connection and may call back into it.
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
  // Set before the report, so that a manager asking GetReadQueueStatus during the call already
  // sees input.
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
  if (m_bStallDropped.load(std::memory_order_acquire) && !m_bStallLogged.exchange(true))
    Log("RF Comm write failure (%d): (%d) %s", -1, ETIMEDOUT, std::strerror(ETIMEDOUT));
  // The report must come before Close, which drops the server that Report needs to reach the
  // manager.
  Report(IConnectionProtocolManagement::ExtentClosed);
  Close();
}

bool CRFCommConnection::IsStalled() const {
  const long long llSince = m_llStallSince.load(std::memory_order_acquire);
  // With kSendWaitMs at 2000, bytes that last moved at time T count as stalled from T + 2 s. A
  // start of 0 means nothing waits and is not a stall.
  return llSince != 0 && CPreciseTimer::GetCurrentRawTime() - llSince >= SendWaitRaw();
}

int CRFCommConnection::GetEventFlags() {
  const int iSocket = m_iKey.load(std::memory_order_acquire);
  if (iSocket < 0) return 0;
  // Output is asked for only while bytes wait; an idle socket is usually writable and would wake
  // the poll again and again.
  if (m_iBuffered.load(std::memory_order_acquire) == 0) return EventInput;
  // The key stays open while registered: the close waits for the map lock.
  if (IsStalled() && !m_bStallDropped.exchange(true)) (void)::shutdown(iSocket, SHUT_RDWR);
  return EventInput | EventOutput;
}

bool CRFCommConnection::Flush_Unprotected(int iSocket, int& iError) {
  m_mxSend.AssertHeld();
  if (m_nOutputHead >= m_vOutput.size()) return true;
  const ssize_t n = WriteWhatFits(iSocket, m_vOutput.data() + m_nOutputHead, m_vOutput.size() - m_nOutputHead, iError);
  if (n < 0) return false;
  // A full socket is no error, but m_llStallSince stays as it was, so the stall time goes on
  // running.
  if (n == 0) return true;
  m_nOutputHead += static_cast<size_t>(n);
  if (m_nOutputHead == m_vOutput.size()) {
    m_vOutput.clear();
    m_nOutputHead = 0;
    m_llStallSince.store(0, std::memory_order_release);
  } else {
    // The peer took bytes: its 2 s start again.
    m_llStallSince.store(CPreciseTimer::GetCurrentRawTime(), std::memory_order_release);
  }
  // Publishes the count for readers that do not take m_mxSend. With 1000 bytes waiting and 600
  // taken, the head moves to 600 and 400 is stored.
  m_iBuffered.store(static_cast<int>(m_vOutput.size() - m_nOutputHead), std::memory_order_release);
  return true;
}

void CRFCommConnection::HandleOutput() {
  FUNC_STATE_ENTRY("RFCC::HO");
  const int iSocket = UseSocket();
  if (iSocket < 0) return;
  int iError = 0;
  bool bFlushed = true;
  {
    CMutexProtection send(m_mxSend);
    bFlushed = Flush_Unprotected(iSocket, iError);
  }
  if (!bFlushed) {
    Log("RF Comm write failure (%d): (%d) %s", -1, iError, std::strerror(iError));
    (void)::shutdown(iSocket, SHUT_RDWR);
  }
  EndUse(iSocket);
}

int CRFCommConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler) {
  FUNC_STATE_ENTRY("RFCC::Snd");
  const int iSocket = UseSocket();
  if (iSocket < 0) return -1;
  int iError = 0;
  int iResult = 0;
  // A null pointer or a length of 0 or less writes nothing and returns 0; the handler is still
  // told.
  if (iLength > 0 && pData) {
    const unsigned char* pBytes = static_cast<const unsigned char*>(pData);
    CMutexProtection send(m_mxSend);
    // Once a peer has stalled, later Sends fail too, before a byte is written.
    if (m_bStallDropped.load(std::memory_order_acquire) || IsStalled()) {
      iError = ETIMEDOUT;
      iResult = -1;
    } else if (!Flush_Unprotected(iSocket, iError)) {
      iResult = -1;
    } else if (m_vOutput.empty()) {
      // Nothing waits: straight to the socket, the rest kept whole.
      const ssize_t n = WriteWhatFits(iSocket, pBytes, static_cast<size_t>(iLength), iError);
      if (n < 0) {
        iResult = -1;
      } else {
        if (n < iLength) {
          // This first remainder is not held to kOutputBufferBytes: if the socket takes 100 KB of
          // a 1 MB Send, the other 900 KB or so wait here. Later Sends are refused until the
          // buffer has drained enough.
          m_vOutput.assign(pBytes + n, pBytes + iLength);
          m_llStallSince.store(CPreciseTimer::GetCurrentRawTime(), std::memory_order_release);
        }
        iResult = iLength;
      }
    } else if (m_vOutput.size() - m_nOutputHead + static_cast<size_t>(iLength) <= static_cast<size_t>(kOutputBufferBytes)) {
      // The sent front goes once it outweighs what still waits, so each
      // byte is moved at most about once.
      if (m_nOutputHead >= m_vOutput.size() - m_nOutputHead) {
        // With 1000 bytes stored and 600 sent, the 400 waiting move to the front; with only 300
        // sent nothing moves and the vector grows at its end.
        m_vOutput.erase(m_vOutput.begin(), m_vOutput.begin() + static_cast<std::ptrdiff_t>(m_nOutputHead));
        m_nOutputHead = 0;
      }
      // Appending leaves m_llStallSince alone, so a caller that keeps sending cannot extend the
      // time of a peer that takes nothing.
      m_vOutput.insert(m_vOutput.end(), pBytes, pBytes + iLength);
      iResult = iLength;
    } else {
      // No room: nothing of it is kept, the conversation may try again.
      iError = EAGAIN;
    }
    m_iBuffered.store(static_cast<int>(m_vOutput.size() - m_nOutputHead), std::memory_order_release);
  }
  if (iResult < 0) {
    // A stalled peer is told of once.
    if (iError == ETIMEDOUT) m_bStallDropped.store(true, std::memory_order_release);
    if (iError != ETIMEDOUT || !m_bStallLogged.exchange(true))
      Log("RF Comm write failure (%d): (%d) %s", iResult, iError, std::strerror(iError));
    // The multiplexer sees the hang-up and ends the conversation.
    (void)::shutdown(iSocket, SHUT_RDWR);
  }
  EndUse(iSocket);
  // Called after the locks and the socket use are released, so the handler may call this
  // connection again. A refused Send arrives as result 0 with EAGAIN.
  TellTransportDone(pHandler, pData, iResult, TransportDoneFromErrno(iError));
  return iResult;
}

int CRFCommConnection::Receive(void* pBuffer, int iSize) {
  FUNC_STATE_ENTRY("RFCC::Rcv");
  const int iSocket = UseSocket();
  if (iSocket < 0) return -1;
  // Cleared before the read: input reported during recv sets the flag again, whereas clearing
  // afterwards could wipe out that report.
  m_bInputPending.store(false, std::memory_order_release);
  const ssize_t n = ::recv(iSocket, pBuffer, static_cast<size_t>(iSize > 0 ? iSize : 0), MSG_DONTWAIT);
  // Saved before EndUse, whose close may change errno.
  const int iError = errno;
  EndUse(iSocket);
  // The end of the peer's stream also gives 0, the same value as no data at the moment.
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

int CRFCommConnection::GetCurrentWriteQueueLength() {
  if (GetConnectionStatus() != ConnectionConnected) return 0;
  return m_iBuffered.load(std::memory_order_acquire);
}

int CRFCommConnection::GetAvailableWriteQueueLength() {
  const int iSocket = UseSocket();
  if (iSocket < 0) return 0;
  int iResult = 0;
  const int iBuffered = m_iBuffered.load(std::memory_order_acquire);
  if (m_bStallDropped.load(std::memory_order_acquire)) {
    iResult = 0;
  } else if (iBuffered > 0) {
    // With 1000 bytes waiting the room is 262144 - 1000 = 261144. A large first remainder can
    // exceed the limit, hence the guard against a negative result.
    iResult = iBuffered < kOutputBufferBytes ? kOutputBufferBytes - iBuffered : 0;
  } else {
    pollfd pfd{iSocket, POLLOUT, 0};
    // A timeout of 0 asks for the state without waiting; a socket in error or hung up counts as
    // having no room even if it is marked writable.
    const bool bWritable = ::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLOUT) && !(pfd.revents & (POLLERR | POLLHUP));
    iResult = bWritable ? -1 : 0;
  }
  EndUse(iSocket);
  return iResult;
}

std::string CRFCommConnection::GetLocalAddress() const {
  CMutexProtection lock(m_mx);
  // The address is given only while the server is held; after Close the text is empty, though the
  // member keeps its value.
  return m_pServer ? m_sLocalAddress : std::string();
}

int CRFCommConnection::GetLocalPort() const {
  CMutexProtection lock(m_mx);
  return m_pServer ? m_iLocalPort : 0;
}

bool CRFCommConnection::HasTimePassedSincePeerNotification(long long llMicroseconds) {
  if (llMicroseconds <= 0) return true;
  // The time is noted at the accept and at each input report, so sending to the peer does not
  // renew it.
  const long long llElapsed = CPreciseTimer::GetCurrentRawTime() - m_llPeerTime.load(std::memory_order_relaxed);
  return llElapsed >= CPreciseTimer::GetRawTimeFromMicroseconds(llMicroseconds);
}

}  // namespace BT
