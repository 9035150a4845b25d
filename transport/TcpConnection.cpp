// The reliable TCP connection (see TcpConnection.h).
//
// Send path: Send copies the block behind its header into the ring; when the
// descriptor is known to take data it writes the block at once, otherwise
// the block waits for output readiness (GetEventFlags then asks for it).
// HandleOutput finishes a partly written block, then writes block after
// block until the socket would block; when the ring is empty it tells the
// manager that more may be queued (extent 3). Every finished block is
// consumed from the ring before its handler is told, with the lock
// released for the call.
//
// Close: the descriptor is unregistered and closed, and every block still in
// the ring goes back to its handler with -787, all under one hold of the
// lock, so that nothing of a closed connection can leave on the next one.
#include "transport/TcpConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/ThreadCallMarks.h"

namespace {

// Dotted text of an IPv4 address; "unknown" when it cannot be formatted.
std::string AddressText(const in_addr& address) {
  char szText[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &address, szText, sizeof(szText))) return "unknown";
  return szText;
}

// A lock the caller holds, given up for a call out to a handler and taken
// back after it. Taking it back waits without limit, so it holds afterwards
// as it did before (as CMutexProtection::Lock).
void GiveUpLock(CMutualExclusion& rMutex) RELEASE(rMutex) { rMutex.Unlock(); }
void TakeBackLock(CMutualExclusion& rMutex) ACQUIRE(rMutex) NO_THREAD_SAFETY_ANALYSIS {
  rMutex.Lock(INFINITE_TIMEOUT);
}

}  // namespace

CReliableConnection::CReliableConnection(CSocketConnectionsProvider* pProvider)
    : m_iSocket(-1),
      m_iLastError(0),
      m_iLocalPort(0),
      m_iRemotePort(0),
      m_iReadEvents(0),
      m_iBlocksSent(0),
      m_bInputArrived(false),
      m_bWritable(false),
      m_bInputHeld(false),
      m_bResolveNames(false),
      m_llPeerActivityTime(CPreciseTimer::GetCurrentRawTime()),
      m_eRole(RoleNone),
      m_currentBlock(),
      m_eStatus(ConnectionDisconnected),
      m_pProvider(pProvider),
      m_pManager(nullptr),
      m_iManagerCalls(0),
      m_bSending(false),
      m_pCurrentBlockPosition(nullptr),
      m_iQueuedBlocks(0),
      m_pSendQueue(new AutoDeleteThreadObjectImpl<CSafeStreamBuffer>()) {
  memset(&m_remoteSocketAddress, 0, sizeof(m_remoteSocketAddress));
  // Without storage every Send is refused.
  m_pSendQueue->SetBufferSize(SendQueueSize);
}

CReliableConnection::~CReliableConnection() {
  SafeCloseSocket();
  CancelResolver(true);
}

// ---- Settings and texts ------------------------------------------------------------

void CReliableConnection::SetLocalAddress(const char* szAddress) {
  CMutexProtection lock(m_mtxConnection);
  m_sLocalAddress = szAddress ? szAddress : "";
}

std::string CReliableConnection::GetLocalAddress() const {
  CMutexProtection lock(m_mtxConnection);
  return m_sLocalAddress;
}

void CReliableConnection::SetInterfaceName(const wchar_t* wszName) {
  CMutexProtection lock(m_mtxConnection);
  m_wsInterfaceName = wszName ? wszName : L"";
}

void CReliableConnection::GetPeerTexts(SPeerTexts& texts) {
  CMutexProtection lock(m_mtxConnection);
  texts.sRemoteHost = m_sRemoteHost;
  texts.sRemoteAddress = m_sRemoteAddress;
  texts.sLocalAddress = m_sLocalAddress;
  texts.iRemotePort = m_iRemotePort.load(std::memory_order_relaxed);
  texts.iLocalPort = m_iLocalPort.load(std::memory_order_relaxed);
}

int CReliableConnection::GetBlocksSent() {
  CMutexProtection lock(m_mtxConnection);
  return m_iBlocksSent;
}

void CReliableConnection::RestartPeerActivityTimer() {
  m_llPeerActivityTime.store(CPreciseTimer::GetCurrentRawTime(), std::memory_order_relaxed);
}

bool CReliableConnection::HasTimePassedSincePeerNotification(long long llMicroseconds) {
  FUNC_STATE_ENTRY("RelCon::HITS");
  if (llMicroseconds <= 0) return true;
  long long llElapsed =
      CPreciseTimer::GetCurrentRawTime() - m_llPeerActivityTime.load(std::memory_order_relaxed);
  return llElapsed >= CPreciseTimer::GetRawTimeFromMicroseconds(llMicroseconds);
}

void CReliableConnection::NotifyManager(IConnectionProtocolManagement::EConversationExtent eExtent) {
  // The manager may let go of the last reference during its call.
  CStickyScope self(static_cast<IInternetConnection*>(this));
  IConnectionProtocolManagement* pManager;
  {
    CMutexProtection lock(m_mtxManager);
    pManager = m_pManager;
    if (!pManager) return;
    ++m_iManagerCalls;
  }
  {
    CThreadCallMark mark(this);
    SPeerTexts texts;
    GetPeerTexts(texts);
    pManager->ManageConnectionProtocol(m_eRole.load(std::memory_order_relaxed) == RoleAccepted,
                                       texts.sRemoteHost.c_str(), texts.sRemoteAddress.c_str(),
                                       texts.iRemotePort, texts.sLocalAddress.c_str(),
                                       texts.iLocalPort, this, eExtent, m_pProvider);
  }
  CMutexProtection lock(m_mtxManager);
  --m_iManagerCalls;
  m_evManagerCallEnded.Signal();
}

void CReliableConnection::SetManager(IConnectionProtocolManagement* pManager) {
  CMutexProtection lock(m_mtxManager);
  m_pManager = pManager;
}

void CReliableConnection::ReleaseManager(IConnectionProtocolManagement* pManager) {
  FUNC_STATE_ENTRY("RelCon::RM");
  for (;;) {
    {
      CMutexProtection lock(m_mtxManager);
      if (m_pManager == pManager) m_pManager = nullptr;
      if (m_iManagerCalls <= CThreadCallMark::CountOnThisThread(this)) return;
      m_evManagerCallEnded.Reset();
    }
    // Re-checked this often: another waiter may reset the event.
    (void)m_evManagerCallEnded.Wait(10);
  }
}

bool CReliableConnection::HoldInput(bool bHold) {
  m_bInputHeld.store(bHold, std::memory_order_release);
  return true;
}

// ---- Opening -------------------------------------------------------------------------

void CReliableConnection::SetSocketOptions(int iSocket) {
  FUNC_STATE_ENTRY("RelCon::SSO");
  int iOn = 1;
  int iBufferSize = SendQueueSize;
  struct linger lingerOption;
  lingerOption.l_onoff = 1;
  lingerOption.l_linger = 1;
  setsockopt(iSocket, SOL_SOCKET, SO_KEEPALIVE, &iOn, sizeof(iOn));
  setsockopt(iSocket, SOL_SOCKET, SO_SNDBUF, &iBufferSize, sizeof(iBufferSize));
  setsockopt(iSocket, SOL_SOCKET, SO_RCVBUF, &iBufferSize, sizeof(iBufferSize));
  setsockopt(iSocket, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof(lingerOption));
}

bool CReliableConnection::Connect(const char* szHost, bool bResolveNames, int iPort,
                                  IConnectionProtocolManagement* pManager) {
  FUNC_STATE_ENTRY("RelCon::Con");
  FUNC_STATE_PARAM(szHost);
  FUNC_STATE_PARAM(iPort);
  SafeCloseSocket();
  SetManager(pManager);
  std::string sHost = szHost ? szHost : "";
  in_addr address;
  bool bDotted = !sHost.empty() && inet_pton(AF_INET, sHost.c_str(), &address) == 1;
  {
    CMutexProtection lock(m_mtxConnection);
    m_sRemoteHost = sHost;
    m_eRole.store(RoleOutgoing, std::memory_order_relaxed);
    m_bResolveNames = bResolveNames;
    m_iRemotePort.store(iPort, std::memory_order_relaxed);
    m_eStatus.store(ConnectionConnecting, std::memory_order_release);
    memset(&m_remoteSocketAddress, 0, sizeof(m_remoteSocketAddress));
    m_remoteSocketAddress.sin_family = AF_INET;
    m_remoteSocketAddress.sin_port = htons(static_cast<uint16_t>(iPort));
    if (bDotted) {
      m_remoteSocketAddress.sin_addr = address;
      m_sRemoteAddress = sHost;
    }
  }
  if (bDotted) return ConnectToResolvedAddress();
  if (!bResolveNames || sHost.empty()) {
    m_eStatus.store(ConnectionDisconnected, std::memory_order_release);
    return false;
  }
  // Known at once (hosts file, an earlier answer): connect now. Otherwise
  // the answer arrives through HandleAddressResolved and the status stays
  // "connecting" (GetConnectionStatus gives up after the time-out).
  if (ResolveHost(sHost, iPort)) return ConnectToResolvedAddress();
  return true;
}

bool CReliableConnection::ResolveHost(const std::string& sHost, int iPort) {
  CStickyPtr<CHostAddressResolution> pResolver;
  {
    CMutexProtection lock(m_mtxConnection);
    if (!m_pResolver) {
      m_pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
      m_pResolver->SetServiceType(CHostAddressResolution::ServiceTcp);
      m_pResolver->SetProvider(m_pProvider);
    }
    m_pResolver->SetLocalAddress(m_sLocalAddress.c_str());
    m_pResolver->SetInterfaceName(m_wsInterfaceName.c_str());
    pResolver = m_pResolver;
  }
  // Asked without the connection lock: the resolver may answer on another
  // thread at any time, through HandleAddressResolved, which takes it.
  in_addr address;
  address.s_addr = 0;
  bool bKnown = pResolver->Resolve(sHost.c_str(), iPort, &address, this);
  std::string sAddress = bKnown ? pResolver->GetResolvedAddressText() : std::string();
  pResolver.Reset();
  if (!bKnown) return false;
  CMutexProtection lock(m_mtxConnection);
  m_sRemoteAddress = sAddress.empty() ? AddressText(address) : sAddress;
  m_remoteSocketAddress.sin_addr = address;
  return true;
}

void CReliableConnection::CancelResolver(bool bRelease) {
  CStickyPtr<CHostAddressResolution> pResolver;
  {
    CMutexProtection lock(m_mtxConnection);
    pResolver = m_pResolver;
    if (bRelease) m_pResolver.Reset();
  }
  if (pResolver) pResolver->Disconnect();
}

void CReliableConnection::HandleAddressResolved(const char* szAddress, const in_addr* pAddress) {
  FUNC_STATE_ENTRY("RelCon::HAR");
  if (!pAddress) return;
  {
    CMutexProtection lock(m_mtxConnection);
    // Only an attempt that still waits for its name takes the answer.
    if (m_eStatus.load(std::memory_order_acquire) != ConnectionConnecting ||
        m_iSocket.load(std::memory_order_acquire) >= 0)
      return;
    m_sRemoteAddress = szAddress && *szAddress ? szAddress : AddressText(*pAddress);
    m_remoteSocketAddress.sin_addr = *pAddress;
  }
  ConnectToResolvedAddress();
}

bool CReliableConnection::ConnectToResolvedAddress() {
  FUNC_STATE_ENTRY("RelCon::CTRA");
  // Non-blocking from the start, so the connect below never waits.
  int iSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (iSocket < 0) {
    int iError = errno;
    m_iLastError.store(iError, std::memory_order_relaxed);
    mu::LogSocketFailure("create a TCP client socket", iError);
    m_eStatus.store(ConnectionDisconnected, std::memory_order_release);
    return false;
  }
  SetSocketOptions(iSocket);

  std::string sLocalAddress;
  std::wstring wsInterfaceName;
  sockaddr_in remote;
  {
    CMutexProtection lock(m_mtxConnection);
    sLocalAddress = m_sLocalAddress;
    wsInterfaceName = m_wsInterfaceName;
    remote = m_remoteSocketAddress;
  }
  if (!sLocalAddress.empty()) {
    sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    int iResult = -1;
    errno = EINVAL;
    if (inet_pton(AF_INET, sLocalAddress.c_str(), &local.sin_addr) == 1)
      iResult = bind(iSocket, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    if (iResult != 0) {
      int iError = errno;
      m_iLastError.store(iError, std::memory_order_relaxed);
      mu::LogSocketFailure("bind a TCP client socket", iError);
      close(iSocket);
      m_eStatus.store(ConnectionDisconnected, std::memory_order_release);
      return false;
    }
  }
  if (!wsInterfaceName.empty()) {
    std::string sName;
    mu::ConvertString(wsInterfaceName.c_str(), static_cast<int>(wsInterfaceName.size()), sName);
    setsockopt(iSocket, SOL_SOCKET, SO_BINDTODEVICE, sName.c_str(),
               static_cast<socklen_t>(sName.size() + 1));
  }
  int iResult = connect(iSocket, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
  int iError = iResult == 0 ? 0 : errno;
  if (iResult != 0 && iError != EINPROGRESS) {
    m_iLastError.store(iError, std::memory_order_relaxed);
    mu::LogSocketFailure("connect a TCP client socket", iError);
    close(iSocket);
    m_eStatus.store(ConnectionDisconnected, std::memory_order_release);
    return false;
  }
  {
    CMutexProtection lock(m_mtxConnection);
    // A Disconnect, or another answer that connected first, ended this
    // attempt meanwhile.
    if (m_eStatus.load(std::memory_order_acquire) != ConnectionConnecting ||
        m_iSocket.load(std::memory_order_acquire) >= 0) {
      close(iSocket);
      return false;
    }
    m_iSocket.store(iSocket, std::memory_order_release);
  }
  // Connected at once: the manager hears extent 1 before any poll can
  // report input, so the connection registers only afterwards.
  if (iResult == 0) HandleConnectionOpen();
  if (m_pProvider) m_pProvider->RegisterReliableConnection(this);
  return true;
}

void CReliableConnection::Attach(int iSocket, const char* szPeerAddress, int iPeerPort,
                                 bool bAccepted, IConnectionProtocolManagement* pManager) {
  FUNC_STATE_ENTRY("RelCon::Att");
  FUNC_STATE_PARAM(iSocket);
  SafeCloseSocket();
  SetManager(pManager);
  {
    CMutexProtection lock(m_mtxConnection);
    m_sRemoteHost = szPeerAddress ? szPeerAddress : "";
    m_sRemoteAddress = m_sRemoteHost;
    m_iRemotePort.store(iPeerPort, std::memory_order_relaxed);
    m_eRole.store(bAccepted ? RoleAccepted : RoleOutgoing, std::memory_order_relaxed);
    m_iSocket.store(iSocket, std::memory_order_release);
  }
  // Extent 1 first, so that no polling thread reports input before it.
  HandleConnectionOpen();
  if (m_pProvider) m_pProvider->RegisterReliableConnection(this);
}

void CReliableConnection::HandleConnectionOpen() {
  FUNC_STATE_ENTRY("RelCon::HCO");
  {
    // Under the lock: a close on another thread either comes first (and
    // nothing opens) or sees the open status and drops what Send queues.
    CMutexProtection lock(m_mtxConnection);
    int iSocket = m_iSocket.load(std::memory_order_acquire);
    if (iSocket < 0) return;
    // An opened connection has just heard its peer, however it opened
    // (connect at once, later, or accepted).
    RestartPeerActivityTimer();
    m_eStatus.store(ConnectionConnected, std::memory_order_release);
    FUNC_STATE_ENTRY("RelCon::FLCP");
    sockaddr_in local;
    socklen_t iLength = sizeof(local);
    memset(&local, 0, sizeof(local));
    if (getsockname(iSocket, reinterpret_cast<sockaddr*>(&local), &iLength) == 0) {
      if (m_sLocalAddress.empty()) m_sLocalAddress = AddressText(local.sin_addr);
      m_iLocalPort.store(ntohs(local.sin_port), std::memory_order_relaxed);
    }
  }
  NotifyManager(IConnectionProtocolManagement::ExtentOpened);
}

// ---- Multiplexer callbacks -------------------------------------------------------------

int CReliableConnection::GetEventFlags() {
  if (m_iSocket.load(std::memory_order_acquire) < 0) return 0;
  switch (m_eStatus.load(std::memory_order_acquire)) {
    case ConnectionConnecting:
      return EventOutput;
    case ConnectionConnected: {
      const int iInput = m_bInputHeld.load(std::memory_order_acquire) ? 0 : EventInput;
      if (m_bWritable.load(std::memory_order_acquire) && m_pSendQueue->GetReadQueueLength() == 0)
        return iInput;
      return iInput | EventOutput;
    }
    default:
      return 0;
  }
}

void* CReliableConnection::ReadInput() {
  FUNC_STATE_ENTRY("RelCon::HIn");
  if (m_iSocket.load(std::memory_order_acquire) < 0) return nullptr;
  m_iReadEvents.fetch_add(1, std::memory_order_relaxed);
  m_bInputArrived.store(true, std::memory_order_release);
  RestartPeerActivityTimer();
  if (GetAvailableReadQueueLength() == 0) {
    // The peer has closed (or reset) the connection.
    if (SafeCloseSocket()) NotifyManager(IConnectionProtocolManagement::ExtentClosed);
  } else {
    NotifyManager(IConnectionProtocolManagement::ExtentInput);
  }
  return nullptr;
}

void CReliableConnection::HandleOutput() {
  FUNC_STATE_ENTRY("RelCon::HOut");
  int iSocket = m_iSocket.load(std::memory_order_acquire);
  // Served once more after the close that removed it.
  if (iSocket < 0) return;
  m_bWritable.store(true, std::memory_order_release);

  if (m_eStatus.load(std::memory_order_acquire) == ConnectionConnecting) {
    // Writable while connecting: the connect has finished; only SO_ERROR
    // tells whether it succeeded.
    int iError = 0;
    socklen_t iLength = sizeof(iError);
    if (getsockopt(iSocket, SOL_SOCKET, SO_ERROR, &iError, &iLength) != 0)
      CloseOnError(errno, true);
    else if (iError != 0)
      CloseOnError(iError, false);
    else
      HandleConnectionOpen();
    return;
  }
  if (m_eStatus.load(std::memory_order_acquire) != ConnectionConnected) return;

  CMutexProtection lock(m_mtxConnection);
  m_bSending = false;
  if (HasCurrentBlock_Unprotected() && m_currentBlock.m_iBytesSent < m_currentBlock.m_iLength) {
    // Room again after a full socket buffer means the peer took our data.
    // Plain writability says nothing about the peer: keep-alives we send
    // would otherwise keep a vanished peer looking alive forever.
    RestartPeerActivityTimer();
    if (ContinueSendCurrentPacket_Unprotected() != SendBlockComplete) return;
  }
  for (;;) {
    AckCurrentPacket_Unprotected();
    if (m_iSocket.load(std::memory_order_acquire) < 0) return;
    if (m_pSendQueue->GetReadQueueLength() > 0) {
      if (SendNextPacket_Unprotected() == SendBlockComplete) continue;
      return;
    }
    lock.Unlock();
    NotifyManager(IConnectionProtocolManagement::ExtentOutput);
    lock.Lock(INFINITE_TIMEOUT);
    if (m_bSending || m_pSendQueue->GetReadQueueLength() == 0 ||
        m_iSocket.load(std::memory_order_acquire) < 0)
      return;
    ESendStepResult eResult = HasCurrentBlock_Unprotected()
                                  ? ContinueSendCurrentPacket_Unprotected()
                                  : SendNextPacket_Unprotected();
    if (eResult != SendBlockComplete) return;
  }
}

void CReliableConnection::HandleError() {
  FUNC_STATE_ENTRY("RelCon::HErr");
  int iSocket = m_iSocket.load(std::memory_order_acquire);
  if (iSocket < 0) return;
  int iError = 0;
  socklen_t iLength = sizeof(iError);
  if (getsockopt(iSocket, SOL_SOCKET, SO_ERROR, &iError, &iLength) != 0)
    CloseOnError(errno, true);
  else
    CloseOnError(iError, false);
}

void CReliableConnection::CloseOnError(int iError, bool bRequestFailed) {
  // Read once: the logger may be swapped on another thread meanwhile.
  ITextLogger* pLogger = mu::g_ptlTextLogger;
  if (mu::IsLoggerAccepting(pLogger, IBaseLogger::Error)) {
    SPeerTexts texts;
    GetPeerTexts(texts);
    char szError[128];
    const char* szText = mu::GetSocketErrorText(iError, szError, sizeof(szError));
    if (bRequestFailed)
      pLogger->LogMessageF(
          IBaseLogger::Error,
          "Error %d [%s] when requesting the error in connection from %s:%d to %s:%d", iError,
          szText, texts.sLocalAddress.c_str(), texts.iLocalPort, texts.sRemoteHost.c_str(),
          texts.iRemotePort);
    else
      pLogger->LogMessageF(IBaseLogger::Error, "Error %d [%s] in connection from %s:%d to %s:%d",
                           iError, szText, texts.sLocalAddress.c_str(), texts.iLocalPort,
                           texts.sRemoteHost.c_str(), texts.iRemotePort);
  }
  if (iError != 0) m_iLastError.store(iError, std::memory_order_relaxed);
  if (SafeCloseSocket()) NotifyManager(IConnectionProtocolManagement::ExtentClosed);
}

// ---- Reading -----------------------------------------------------------------------------

int CReliableConnection::Receive(void* pBuffer, int iSize) {
  FUNC_STATE_ENTRY("RelCon::Recv");
  FUNC_STATE_PARAM(iSize);
  if (iSize < 1 || !pBuffer) return 0;
  m_bInputArrived.store(false, std::memory_order_release);
  ssize_t iRead;
  int iError;
  {
    // The lock keeps the descriptor from being closed and reused under the read.
    CMutexProtection lock(m_mtxConnection);
    int iSocket = m_iSocket.load(std::memory_order_acquire);
    if (iSocket < 0) return 0;
    iRead = recv(iSocket, pBuffer, static_cast<size_t>(iSize), 0);
    iError = errno;
  }
  if (iRead == 0) {
    SafeCloseSocket();
    return 0;
  }
  if (iRead < 0) {
    if (iError != EAGAIN && iError != EWOULDBLOCK)
      m_iLastError.store(iError, std::memory_order_relaxed);
    return 0;
  }
  return static_cast<int>(iRead);
}

int CReliableConnection::GetAvailableReadQueueLength() {
  FUNC_STATE_ENTRY("RelCon::GARQS");
  if (m_eStatus.load(std::memory_order_acquire) != ConnectionConnected) return 0;
  int iSocket = m_iSocket.load(std::memory_order_acquire);
  if (iSocket < 0) return 0;
  int iAvailable = 0;
  ITextLogger* pLogger = mu::g_ptlTextLogger;
  if (ioctl(iSocket, FIONREAD, &iAvailable) != 0) {
    int iError = errno;
    if (mu::IsLoggerAccepting(pLogger, IBaseLogger::Error)) {
      SPeerTexts texts;
      GetPeerTexts(texts);
      pLogger->LogMessageF(IBaseLogger::Error, "Error in IOCTL FIONREAD of %s:%d - %d",
                           texts.sRemoteHost.c_str(), texts.iRemotePort, iError);
    }
    return 0;
  }
  if (iAvailable == 0 && m_bInputArrived.load(std::memory_order_acquire) &&
      m_iReadEvents.load(std::memory_order_relaxed) > 1 &&
      mu::IsLoggerAccepting(pLogger, IBaseLogger::Warning)) {
    SPeerTexts texts;
    GetPeerTexts(texts);
    pLogger->LogMessageF(
        IBaseLogger::Warning,
        "Empty read queue length after data can be read at %s:%d - connection will be closed",
        texts.sRemoteHost.c_str(), texts.iRemotePort);
  }
  return iAvailable;
}

IConnection::EReadQueueStatus CReliableConnection::GetReadQueueStatus() {
  FUNC_STATE_ENTRY("RelCon::GRQS");
  switch (m_eStatus.load(std::memory_order_acquire)) {
    case ConnectionConnected:
      return m_bInputArrived.load(std::memory_order_acquire) ? ReadQueueHasInput : ReadQueueEmpty;
    case ConnectionConnecting:
      return ReadQueueNotReadable;
    default:
      return ReadQueueEnded;
  }
}

IConnection::EConnectionStatus CReliableConnection::GetConnectionStatus() {
  FUNC_STATE_ENTRY("RelCon::GCS");
  if (m_eStatus.load(std::memory_order_acquire) == ConnectionConnecting &&
      m_iSocket.load(std::memory_order_acquire) < 0) {
    // Still waiting for a name: give up once its query has gone unanswered
    // for the time-out.
    CStickyPtr<CHostAddressResolution> pResolver;
    {
      CMutexProtection lock(m_mtxConnection);
      pResolver = m_pResolver;
    }
    if (pResolver && pResolver->HasTimePassedSinceQuery(ResolutionTimeOutMicroseconds)) {
      pResolver->Disconnect();
      CMutexProtection lock(m_mtxConnection);
      if (m_eStatus.load(std::memory_order_acquire) == ConnectionConnecting &&
          m_iSocket.load(std::memory_order_acquire) < 0)
        m_eStatus.store(ConnectionDisconnected, std::memory_order_release);
    }
  }
  return m_eStatus.load(std::memory_order_acquire);
}

// ---- Sending -------------------------------------------------------------------------------

int CReliableConnection::Send(const void* pData, int iLength, IDataTransportHandler* pHandler) {
  FUNC_STATE_ENTRY("RelCon::Send");
  FUNC_STATE_PARAM(iLength);
  if (iLength < 1 || !pData) return 0;
  CMutexProtection lock(m_mtxConnection);
  if (m_eStatus.load(std::memory_order_acquire) != ConnectionConnected) return 0;
  void* pBlock = iLength <= INT_MAX - BlockHeaderSize
                     ? m_pSendQueue->AllocateBlock(iLength + BlockHeaderSize)
                     : nullptr;
  if (!pBlock) {
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Warning,
                    "TCP Send: no place for block of size %d", iLength);
    return 0;
  }
  SPacketHeader header;
  header.m_pSource = pData;
  header.m_iPayloadOffset = BlockHeaderSize;
  header.m_iLength = iLength;
  header.m_iBytesSent = 0;
  header.m_eDone = ETransportDone::Success;
  header.m_llQueuedTime = CPreciseTimer::GetCurrentRawTime();
  header.m_pHandler = pHandler;
  // Blocks lie at any offset of the ring: the header is copied, never cast.
  memcpy(pBlock, &header, sizeof(header));
  memcpy(static_cast<char*>(pBlock) + BlockHeaderSize, pData, static_cast<size_t>(iLength));
  m_pSendQueue->CommitWrittenBlock(pBlock, iLength + BlockHeaderSize);
  ++m_iQueuedBlocks;
  if (m_bWritable.load(std::memory_order_acquire) && !m_bSending &&
      !HasCurrentBlock_Unprotected()) {
    if (SendNextPacket_Unprotected() == SendBlockComplete) AckCurrentPacket_Unprotected();
  }
  return iLength;
}

CReliableConnection::ESendStepResult CReliableConnection::SendNextPacket_Unprotected() {
  m_mtxConnection.AssertHeld();
  FUNC_STATE_ENTRY("RelCon::SNP");
  int iPacketSize = 0;
  FUNC_STATE_PARAM(iPacketSize);
  void* pBlock = m_pSendQueue->PollBlockToRead(iPacketSize);
  if (!pBlock || iPacketSize < BlockHeaderSize) return SendNothingQueued;
  memcpy(&m_currentBlock, pBlock, sizeof(m_currentBlock));
  m_pCurrentBlockPosition = pBlock;
  ++m_iBlocksSent;
  return SendCurrentRest_Unprotected();
}

CReliableConnection::ESendStepResult CReliableConnection::ContinueSendCurrentPacket_Unprotected() {
  m_mtxConnection.AssertHeld();
  FUNC_STATE_ENTRY("RelCon::CSCP");
  return SendCurrentRest_Unprotected();
}

CReliableConnection::ESendStepResult CReliableConnection::SendCurrentRest_Unprotected() {
  m_mtxConnection.AssertHeld();
  m_bWritable.store(false, std::memory_order_release);
  m_bSending = true;
  int iSocket = m_iSocket.load(std::memory_order_acquire);
  const char* pRest = static_cast<const char*>(m_pCurrentBlockPosition) +
                      m_currentBlock.m_iPayloadOffset + m_currentBlock.m_iBytesSent;
  size_t uRest = static_cast<size_t>(m_currentBlock.m_iLength - m_currentBlock.m_iBytesSent);
  ssize_t iSent = iSocket >= 0 ? send(iSocket, pRest, uRest, MSG_NOSIGNAL) : -1;
  if (iSent < 0) {
    int iError = iSocket >= 0 ? errno : EBADF;
    if (iError == EAGAIN || iError == EWOULDBLOCK || iError == EINTR) return SendIncomplete;
    m_currentBlock.m_eDone = TransportDoneFromErrno(iError);
    m_iLastError.store(iError, std::memory_order_relaxed);
    ITextLogger* pLogger = mu::g_ptlTextLogger;
    if (mu::IsLoggerAccepting(pLogger, IBaseLogger::Warning)) {
      char szError[128];
      pLogger->LogMessageF(IBaseLogger::Warning, "TCP send socket error %d: %s", iError,
                           mu::GetSocketErrorText(iError, szError, sizeof(szError)));
    }
    m_bSending = false;
    return SendFailed;
  }
  m_currentBlock.m_iBytesSent += static_cast<int>(iSent);
  if (m_currentBlock.m_iBytesSent < m_currentBlock.m_iLength) return SendIncomplete;
  // A block that failed once and then left whole is a success.
  m_currentBlock.m_eDone = ETransportDone::Success;
  m_bSending = false;
  return SendBlockComplete;
}

bool CReliableConnection::AckCurrentPacket_Unprotected() {
  m_mtxConnection.AssertHeld();
  FUNC_STATE_ENTRY("RelCon::ACP");
  const char* szStage = "initial";
  FUNC_STATE_PARAM(szStage);
  if (!HasCurrentBlock_Unprotected()) return false;
  SPacketHeader header = m_currentBlock;
  szStage = "commit";
  m_pSendQueue->CommitReadBlock(m_pCurrentBlockPosition, BlockHeaderSize + header.m_iLength);
  memset(&m_currentBlock, 0, sizeof(m_currentBlock));
  m_pCurrentBlockPosition = nullptr;
  --m_iQueuedBlocks;
  if (header.m_pHandler) {
    szStage = "unlock";
    GiveUpLock(m_mtxConnection);
    szStage = "handler";
    TellTransportDone(header.m_pHandler, header.m_pSource, header.m_iBytesSent, header.m_eDone);
    szStage = "relock";
    TakeBackLock(m_mtxConnection);
  }
  return true;
}

int CReliableConnection::GetAvailableWriteQueueLength() {
  FUNC_STATE_ENTRY("RelCon::GAWQL");
  if (m_eStatus.load(std::memory_order_acquire) != ConnectionConnected) return 0;
  int iLargest = m_pSendQueue->GetLargestAvailableBlockSizeToWrite();
  return iLargest > BlockHeaderSize ? iLargest - BlockHeaderSize : 0;
}

int CReliableConnection::GetCurrentWriteQueueLength() {
  FUNC_STATE_ENTRY("RelCon::GCWQL");
  return m_pSendQueue->GetReadQueueLength();
}

long long CReliableConnection::GetOutputQueueDelayTime() {
  FUNC_STATE_ENTRY("RelCon::GOQDT");
  CMutexProtection lock(m_mtxConnection);
  long long llQueued = 0;
  if (HasCurrentBlock_Unprotected()) {
    llQueued = m_currentBlock.m_llQueuedTime;
  } else {
    // Blocks wait for output readiness without a current one: the oldest
    // is the one at the head of the ring.
    int iSize = 0;
    void* pBlock = m_pSendQueue->PollBlockToRead(iSize);
    if (!pBlock || iSize < BlockHeaderSize) return 0;
    SPacketHeader header;
    memcpy(&header, pBlock, sizeof(header));
    llQueued = header.m_llQueuedTime;
  }
  long long llDelay = CPreciseTimer::GetCurrentRawTime() - llQueued;
  return llDelay > 0 ? llDelay : 0;
}

// ---- Closing -------------------------------------------------------------------------------

bool CReliableConnection::SafeCloseSocket() {
  FUNC_STATE_ENTRY("RelCon::SClSo");
  std::vector<SPacketHeader> vDropped;
  CStickyPtr<CHostAddressResolution> pResolver;
  {
    CMutexProtection lock(m_mtxConnection);
    int iSocket = m_iSocket.load(std::memory_order_acquire);
    if (iSocket < 0) return false;
    // Unregistered before the descriptor can be reused by another socket.
    if (m_pProvider) m_pProvider->UnregisterReliableConnection(this);
    close(iSocket);
    m_iSocket.store(-1, std::memory_order_release);
    m_eStatus.store(ConnectionDisconnected, std::memory_order_release);
    m_iReadEvents.store(0, std::memory_order_relaxed);
    m_bInputArrived.store(false, std::memory_order_release);
    m_bWritable.store(false, std::memory_order_release);
    m_bInputHeld.store(false, std::memory_order_release);
    m_bSending = false;

    FUNC_STATE_ENTRY("RelCon::APB");
    // The current block first, then every block still queued; all leave the
    // ring before any handler runs.
    if (HasCurrentBlock_Unprotected()) {
      vDropped.push_back(m_currentBlock);
      m_pSendQueue->CommitReadBlock(m_pCurrentBlockPosition,
                                    BlockHeaderSize + m_currentBlock.m_iLength);
      memset(&m_currentBlock, 0, sizeof(m_currentBlock));
      m_pCurrentBlockPosition = nullptr;
      --m_iQueuedBlocks;
    }
    while (m_iQueuedBlocks > 0) {
      int iSize = 0;
      void* pBlock = m_pSendQueue->PollBlockToRead(iSize);
      if (!pBlock || iSize < BlockHeaderSize) break;
      SPacketHeader header;
      memcpy(&header, pBlock, sizeof(header));
      m_pSendQueue->CommitReadBlock(pBlock, BlockHeaderSize + header.m_iLength);
      vDropped.push_back(header);
      --m_iQueuedBlocks;
    }
    m_iQueuedBlocks = 0;
    m_pSendQueue->Reset();
    pResolver = m_pResolver;
    m_pResolver.Reset();
  }
  if (pResolver) pResolver->Disconnect();
  pResolver.Reset();
  for (const SPacketHeader& header : vDropped) {
    TellTransportDone(header.m_pHandler, header.m_pSource, header.m_iBytesSent,
                      ETransportDone::TcpBlockDropped);
  }
  return true;
}

void CReliableConnection::Disconnect() {
  FUNC_STATE_ENTRY("RelCon::Dis");
  // The registration may hold the last reference: an open connection stays
  // alive until the call is over.
  CStickyScope self(GetSocket() >= 0 ? static_cast<IInternetConnection*>(this) : nullptr);
  {
    CMutexProtection lock(m_mtxConnection);
    m_sRemoteHost.clear();
    m_sRemoteAddress.clear();
    m_sLocalAddress.clear();
    m_iRemotePort.store(0, std::memory_order_relaxed);
    m_eRole.store(RoleNone, std::memory_order_relaxed);
    m_iLocalPort.store(0, std::memory_order_relaxed);
    // An answer being handed over on another thread connects only while the
    // attempt is still "connecting": end it before that thread gets there.
    if (m_iSocket.load(std::memory_order_acquire) < 0)
      m_eStatus.store(ConnectionDisconnected, std::memory_order_release);
  }
  SafeCloseSocket();
  // A name still being resolved: the attempt ends here (the resolver stays
  // for the next Connect).
  CancelResolver(false);
  {
    CMutexProtection lock(m_mtxConnection);
    if (m_iSocket.load(std::memory_order_acquire) < 0)
      m_eStatus.store(ConnectionDisconnected, std::memory_order_release);
  }
}

IConnection::EReconnectResult CReliableConnection::Reconnect() {
  FUNC_STATE_ENTRY("RelCon::Rec");
  // The registration may hold the last reference: an open connection stays
  // alive until the call is over.
  CStickyScope self(GetSocket() >= 0 ? static_cast<IInternetConnection*>(this) : nullptr);
  SafeCloseSocket();
  std::string sHost;
  int iPort;
  bool bResolveNames;
  {
    CMutexProtection lock(m_mtxConnection);
    sHost = m_sRemoteHost;
    iPort = m_iRemotePort.load(std::memory_order_relaxed);
    bResolveNames = m_bResolveNames;
  }
  if (sHost.empty() || iPort == 0 || m_eRole.load(std::memory_order_relaxed) != RoleOutgoing)
    return ReconnectNotPossible;
  IConnectionProtocolManagement* pManager;
  {
    CMutexProtection lock(m_mtxManager);
    pManager = m_pManager;
  }
  return Connect(sHost.c_str(), bResolveNames, iPort, pManager)
             ? ReconnectStarted
             : ReconnectFailed;
}
