// UDP listeners and senders (see UdpDatagrams.h).
#include "transport/UdpDatagrams.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "core/TextLogger.h"
#include "transport/HostAddressResolution.h"
#include "transport/LinuxNetworkInterfaces.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/ThreadCallMarks.h"

namespace {

// Opens IPv4 UDP sockets, reads datagrams from them into a parser's buffers and sends datagrams to
// a single target. A listener is started, then registered by its caller; ReadInput takes a
// datagram off the socket and either hands a record to ProcessInputObject or delivers at once.
// Both routes end in Deliver, which calls the parser without the listener's lock while a counter
// tells Disconnect to wait. A sender borrows the listener's counted descriptor or opens its own on
// the first send. Methods ending in _Unprotected expect the mutex of their object to be held
// already.
constexpr int kAddressLength = static_cast<int>(sizeof(struct sockaddr_in));

// A non-blocking IPv4 UDP socket, or -1 with errno set.
int OpenUdpSocket() {
  // Both flags are set as the socket is created, so there is no moment when it could block a
  // reader or be inherited by a program started through exec.
  int iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return iSocket;
}

// On false, errno still holds the reason, which callers that log the failure read straight
// afterwards.
bool SetIntOption(int iSocket, int iLevel, int iOption, int iValue) {
  return setsockopt(iSocket, iLevel, iOption, &iValue, sizeof iValue) == 0;
}

// A waiter re-checks this often: another waiter may reset the event.
constexpr unsigned long kDeliveryWaitMilliseconds = 10;

// True for a dotted IPv4 text; the address in network order.
bool ParseDotted(const char* szText, struct in_addr& rOut) {
  // inet_pton returns 1 only for a complete dotted address, so a null pointer, an empty text or a
  // host name such as "localhost" gives false.
  return szText && inet_pton(AF_INET, szText, &rOut) == 1;
}

}  // namespace

// ---- CSocketRef -------------------------------------------------------------

CSocketRef::~CSocketRef() {
  // Runs when the last holder lets go, so a listener can drop its reference while senders made
  // from it keep using the descriptor.
  if (m_iSocket != -1) close(m_iSocket);
}

// ---- CDatagramAttributesPool -----------------------------------------------

CDatagramAttributesPool::CDatagramAttributesPool(int iCapacity)
    : m_iFreeHead(iCapacity > 0 ? 0 : -1),
      m_iCapacity(iCapacity > 0 ? iCapacity : 0),
      m_iUsed(0),
      m_iMostUsed(0),
      m_iFailedAllocations(0),
      m_vRecords(static_cast<size_t>(m_iCapacity)) {
  // Chains the records in index order: with a capacity of 3 the links are 0 -> 1 -> 2 -> -1 and
  // the head is 0. A capacity of zero or less leaves the head at -1, so each Allocate fails. The
  // vector is not resized afterwards, which keeps the record addresses handed out valid.
  for (int i = 0; i < m_iCapacity; ++i) {
    SRecord& rRecord = m_vRecords[static_cast<size_t>(i)];
    rRecord.m_iNextFree = i + 1 < m_iCapacity ? i + 1 : -1;
    rRecord.m_bInUse = false;
    memset(&rRecord.m_attributes, 0, sizeof rRecord.m_attributes);
  }
}

// Takes the record at the head of the free list, so the one freed last is reused first. The caller
// gets the record with its old contents and must fill in the fields.
SInPacketAttributes* CDatagramAttributesPool::Allocate() {
  CMutexProtection lock(m_mtxPool);
  if (m_iFreeHead < 0) {
    ++m_iFailedAllocations;
    return nullptr;
  }
  SRecord& rRecord = m_vRecords[static_cast<size_t>(m_iFreeHead)];
  m_iFreeHead = rRecord.m_iNextFree;
  rRecord.m_iNextFree = -1;
  rRecord.m_bInUse = true;
  if (++m_iUsed > m_iMostUsed) m_iMostUsed = m_iUsed;
  return &rRecord.m_attributes;
}

// Finds the record by comparing addresses, a scan as long as the capacity. The in-use check makes
// a second Free of the same record harmless: pushing it twice would make the free list loop and
// hand one record to two datagrams.
void CDatagramAttributesPool::Free(SInPacketAttributes* pRecord) {
  if (!pRecord) return;
  CMutexProtection lock(m_mtxPool);
  for (int i = 0; i < m_iCapacity; ++i) {
    SRecord& rRecord = m_vRecords[static_cast<size_t>(i)];
    if (&rRecord.m_attributes != pRecord) continue;
    if (!rRecord.m_bInUse) return;
    rRecord.m_bInUse = false;
    // Pushes the record in front: with the head at 2, freeing record 0 links 0 -> 2 and makes 0
    // the head.
    rRecord.m_iNextFree = m_iFreeHead;
    m_iFreeHead = i;
    --m_iUsed;
    return;
  }
}

int CDatagramAttributesPool::GetUsed() {
  CMutexProtection lock(m_mtxPool);
  return m_iUsed;
}

// The peak since construction: Free lowers the number in use but leaves this one alone.
int CDatagramAttributesPool::GetMostUsed() {
  CMutexProtection lock(m_mtxPool);
  return m_iMostUsed;
}

// In a listener, each failure counted here is a datagram read that ReadInput had to handle on its
// own thread for want of a record.
int CDatagramAttributesPool::GetFailedAllocations() {
  CMutexProtection lock(m_mtxPool);
  return m_iFailedAllocations;
}

// ---- CDatagramsListener -----------------------------------------------------

CDatagramsListener::CDatagramsListener(CSocketConnectionsProvider* pProvider,
                                       IPacketParser* pParser)
    : m_iSocket(-1),
      m_iPort(-1),
      m_iLastError(0),
      m_bListening(false),
      m_bBlocking(false),
      m_bMulticast(false),
      m_pSharedSocket(nullptr),
      m_pProvider(pProvider),
      m_pParser(pParser),
      m_poolAttributes(5),
      m_iDeliveries(0) {}

CDatagramsListener::~CDatagramsListener() {
  // SafeCloseSocket_Unprotected asserts that the lock is held, so it is taken even during
  // destruction.
  CMutexProtection lock(m_mtxListener);
  SafeCloseSocket_Unprotected(false);
}

// Holds the listener's lock just long enough to copy the provider pointer, then reads the
// interface rows without it. The caller must therefore not hold the lock when calling.
void CDatagramsListener::GetJoinPlan(SJoinPlan& rPlan) {
  rPlan = SJoinPlan();
  CSocketConnectionsProvider* pProvider;
  {
    CMutexProtection lock(m_mtxListener);
    pProvider = m_pProvider;
  }
  CNetworkInterfacesVector* pList = pProvider ? pProvider->GetPosixNetworkInterfaces() : nullptr;
  if (!pList) return;
  // No list and an empty list differ: without a list the join goes to an interface the system
  // picks, while an empty list with no interface name joins nothing.
  rPlan.bHasList = true;
  for (const SNetworkInterfaceEntry& rEntry : pList->GetSnapshot())
    rPlan.vInterfaces.push_back({rEntry.m_wszName, rEntry.m_eType, rEntry.m_szAddress});
}

bool CDatagramsListener::StartListener(const wchar_t* wszInterfaceName,
                                       const char* szListenAddress, int iPort, bool bBlocking,
                                       bool bMulticast) {
  SJoinPlan plan;
  if (bMulticast) GetJoinPlan(plan);
  CMutexProtection lock(m_mtxListener);
  return StartListener_Unprotected(wszInterfaceName, szListenAddress, iPort, bBlocking,
                                   bMulticast, plan);
}

bool CDatagramsListener::StartListener_Unprotected(const wchar_t* wszInterfaceName,
                                                   const char* szListenAddress, int iPort,
                                                   bool bBlocking, bool bMulticast,
                                                   const SJoinPlan& rPlan) {
  // A restart goes through here too: the old socket is closed first, then the new one is kept in
  // local variables until bind succeeds. A failure before that point leaves the members saying
  // "closed", with m_iLastError telling why.
  m_mtxListener.AssertHeld();
  FUNC_STATE_ENTRY("DL::StaLi");
  FUNC_STATE_PARAM(iPort);
  FUNC_STATE_PARAM(szListenAddress);
  // The arguments may point into this listener (a restart): copy them first.
  const std::wstring wsInterface = wszInterfaceName ? wszInterfaceName : L"";
  const std::string sListenAddress = szListenAddress ? szListenAddress : "";
  // Passing true keeps the provider and the parser, which the new socket goes on using.
  SafeCloseSocket_Unprotected(true);

  if (iPort < 0 || iPort > 65535) {
    m_iLastError = EINVAL;
    mu::LogSocketFailure("bind a UDP server socket", EINVAL);
    return false;
  }
  int iSocket = OpenUdpSocket();
  if (iSocket < 0) {
    // errno is saved before logging, since the calls made there may change it.
    m_iLastError = errno;
    mu::LogSocketFailure("create a socket for a UDP server", m_iLastError);
    return false;
  }
  // From here the counted object owns the descriptor, so the early returns below need no close of
  // their own.
  CStickyPtr<CSocketRef> pShared(new AutoDeleteThreadObjectImpl<CSocketRef>(iSocket));
  m_bBlocking = bBlocking;
  m_bMulticast = bMulticast;
  SetIntOption(iSocket, SOL_SOCKET, SO_BROADCAST, bMulticast ? 1 : 0);
  // The socket is non-blocking whatever bBlocking says: the multiplexer's
  // report of input may be stale by the time a thread reads.

  // On a failure the socket goes with pShared: nothing stays half open.
  if (!wsInterface.empty()) {
    std::string sDevice = mu::WideStringToNarrow(wsInterface);
    // The length includes the terminating zero: "eth0" is passed as 5 bytes.
    if (setsockopt(iSocket, SOL_SOCKET, SO_BINDTODEVICE, sDevice.c_str(),
                   static_cast<socklen_t>(sDevice.size() + 1)) != 0)
      return FailStart_Unprotected("bind a UDP server socket", errno);
  }
  // Must come before bind to have an effect: it lets several multicast listeners share one port. A
  // refusal is logged and the start goes on, leaving bind to decide.
  if (bMulticast && !SetIntOption(iSocket, SOL_SOCKET, SO_REUSEADDR, 1))
    mu::LogSocketFailure("reuse broadcast address", errno);

  struct sockaddr_in addrBind;
  memset(&addrBind, 0, sizeof addrBind);
  addrBind.sin_family = AF_INET;
  addrBind.sin_port = htons(static_cast<uint16_t>(iPort));
  addrBind.sin_addr.s_addr = htonl(INADDR_ANY);
  // For multicast the listen address names the group to join, not a local address, so the bind
  // stays on any address. Otherwise the text must be dotted IPv4; host names are not looked up
  // here and end in EINVAL.
  if (!bMulticast && !sListenAddress.empty() &&
      !ParseDotted(sListenAddress.c_str(), addrBind.sin_addr))
    return FailStart_Unprotected("bind a UDP server socket", EINVAL);
  if (bind(iSocket, reinterpret_cast<struct sockaddr*>(&addrBind), sizeof addrBind) != 0)
    return FailStart_Unprotected("bind a UDP server socket", errno);

  m_pSharedSocket = pShared;
  // Stored before the join, which reads the descriptor from this member. The release pairs with
  // the acquire in GetSocket, which is called without the lock.
  m_iSocket.store(iSocket, std::memory_order_release);
  if (bMulticast) JoinMulticastGroups_Unprotected(sListenAddress, wsInterface, rPlan);

  m_iPort = iPort;
  m_sListenAddress = sListenAddress;
  m_wsInterfaceName = wsInterface;
  m_bListening = true;
  // With port 0 the system has picked a port during bind; it is read back so that GetPortNumber,
  // new senders and a later restart use the real number.
  if (iPort == 0) {
    struct sockaddr_in addrBound;
    socklen_t iLength = sizeof addrBound;
    if (getsockname(iSocket, reinterpret_cast<struct sockaddr*>(&addrBound), &iLength) != 0 ||
        addrBound.sin_family != AF_INET) {
      // errno is taken before the close below can change it. EINVAL fills in when it is zero, as
      // it can be if the call succeeded but reported another address family.
      int iErrno = errno ? errno : EINVAL;
      SafeCloseSocket_Unprotected(true);
      m_iLastError = iErrno;
      mu::LogSocketFailure("get UDP server port number", iErrno);
      return false;
    }
    m_iPort = ntohs(addrBound.sin_port);
  }
  return true;
}

bool CDatagramsListener::FailStart_Unprotected(const char* szStep, int iErrno) {
  m_mtxListener.AssertHeld();
  m_iLastError = iErrno;
  mu::LogSocketFailure(szStep, iErrno);
  return false;
}

void CDatagramsListener::JoinMulticastGroups_Unprotected(const std::string& sGroup,
                                                         const std::wstring& wsInterfaceName,
                                                         const SJoinPlan& rPlan) {
  m_mtxListener.AssertHeld();
  // A failed join is logged and does not fail the start: the socket stays bound and still receives
  // datagrams sent directly to its port.
  struct ip_mreq request;
  memset(&request, 0, sizeof request);
  if (!ParseDotted(sGroup.c_str(), request.imr_multiaddr))
    request.imr_multiaddr.s_addr = 0;
  // An empty interface address leaves INADDR_ANY in the request, which lets the system choose the
  // interface.
  auto Join = [&](const std::string& sInterfaceAddress) {
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    if (!sInterfaceAddress.empty()) ParseDotted(sInterfaceAddress.c_str(), request.imr_interface);
    if (setsockopt(m_iSocket.load(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
      mu::LogSocketFailure("add IP multicast membership", errno);
  };

  if (!rPlan.bHasList) {
    Join("");
  } else if (wsInterfaceName.empty()) {
    // Without an interface name the group is joined once for every row of these three types; other
    // types are skipped.
    for (const SJoinInterface& rInterface : rPlan.vInterfaces)
      if (rInterface.eType == NIT_LocalHost || rInterface.eType == NIT_Ethernet ||
          rInterface.eType == NIT_WiFi)
        Join(rInterface.sAddress);
  } else {
    // The first row with the wanted name decides. If none matches, the address stays empty and the
    // system chooses the interface.
    std::string sAddress;
    for (const SJoinInterface& rInterface : rPlan.vInterfaces)
      if (rInterface.wsName == wsInterfaceName) {
        sAddress = rInterface.sAddress;
        break;
      }
    Join(sAddress);
  }
}

// Does nothing to the socket when it is already closed, so repeated calls are fine. Without a
// restart the provider and parser are forgotten even then, and later input finds no parser to
// call.
void CDatagramsListener::SafeCloseSocket_Unprotected(bool bRestart) {
  m_mtxListener.AssertHeld();
  FUNC_STATE_ENTRY("DL::SaClSo");
  if (m_iSocket.load() != -1) {
    // The multiplexer finds the handler by its descriptor: unregister first.
    if (m_pProvider) m_pProvider->UnregisterDatagramsListener(this);
    m_iSocket.store(-1, std::memory_order_release);
    m_bListening = false;
    // This gives up the listener's own reference; the descriptor itself is closed once no sender
    // holds it either.
    m_pSharedSocket.Reset();
    m_iPort = -1;
  }
  if (!bRestart) {
    m_pProvider = nullptr;
    m_pParser = nullptr;
  }
}

void CDatagramsListener::Disconnect() {
  // The registration may hold the last reference: the listener stays alive
  // (and its lock with it) until the call is over.
  CStickyScope self(GetSocket() != -1 ? static_cast<IPacketsReceiver*>(this) : nullptr);
  {
    CMutexProtection lock(m_mtxListener);
    SafeCloseSocket_Unprotected(false);
  }
  // A datagram read before the close may still be on its way into the
  // parser, which its owner frees once this call has returned.
  WaitForOtherDeliveries();
}

// Must run under the same lock hold that read m_pParser. Otherwise Disconnect could clear the
// parser, see a count of zero and return while this thread was about to call it.
void CDatagramsListener::BeginDelivery_Unprotected() {
  m_mtxListener.AssertHeld();
  ++m_iDeliveries;
}

void CDatagramsListener::WaitForOtherDeliveries() {
  for (;;) {
    {
      CMutexProtection lock(m_mtxListener);
      // Deliveries on the calling thread are left out, or a Disconnect made from inside
      // ProcessPacket would wait for itself. With 2 under way and 1 of them on this thread, 2 <= 1
      // is false and it waits; once the other ends, 1 <= 1 lets it return.
      if (m_iDeliveries <= CThreadCallMark::CountOnThisThread(this)) return;
      // Reset under the lock that Deliver holds while it signals, so a delivery ending after the
      // check above sets the event again and is not missed.
      m_evDeliveryEnded.Reset();
    }
    m_evDeliveryEnded.Wait(kDeliveryWaitMilliseconds);
  }
}

IPacketsSender* CDatagramsListener::CreatePacketsSender() {
  CMutexProtection lock(m_mtxListener);
  CDatagramSender* pSender = new AutoDeleteThreadObjectImpl<CDatagramSender>(m_pProvider);
  // SetSocket must come before SetLocalEndpoint, because it closes what the sender had and sets
  // its local port back to 0. With no shared socket the sender opens its own when it first sends.
  if (m_pSharedSocket) pSender->SetSocket(m_pSharedSocket.Get());
  pSender->SetLocalEndpoint(m_sListenAddress, m_wsInterfaceName, m_iPort > 0 ? m_iPort : 0);
  return pSender;
}

// Gives -1 while no socket is open.
int CDatagramsListener::GetPortNumber() {
  CMutexProtection lock(m_mtxListener);
  return m_iPort;
}

// Returns a copy made under the lock, since a restart on another thread may rewrite the member.
std::string CDatagramsListener::GetListenAddress() {
  CMutexProtection lock(m_mtxListener);
  return m_sListenAddress;
}

std::wstring CDatagramsListener::GetInterfaceName() {
  CMutexProtection lock(m_mtxListener);
  return m_wsInterfaceName;
}

bool CDatagramsListener::IsListening() {
  CMutexProtection lock(m_mtxListener);
  return m_bListening;
}

// Keeps the errno of the last failed start; a later successful start does not clear it, so
// IsListening tells whether it still matters.
int CDatagramsListener::GetLastError() {
  CMutexProtection lock(m_mtxListener);
  return m_iLastError;
}

void CDatagramsListener::Deliver(IPacketParser* pParser, CSocketConnectionsProvider* pProvider,
                                 const struct sockaddr_in& rSource, int iAddressLength,
                                 const void* pData, int iLength, IReturnablePacket* pPacket) {
  // A source address that is too short or not IPv4 is still delivered, as "unknown" with port 0.
  char szSource[INET_ADDRSTRLEN] = "unknown";
  int iSourcePort = 0;
  if (iAddressLength >= kAddressLength && rSource.sin_family == AF_INET) {
    if (!inet_ntop(AF_INET, &rSource.sin_addr, szSource, sizeof szSource))
      strcpy(szSource, "unknown");
    iSourcePort = ntohs(rSource.sin_port);
  }
  {
    // Marks this thread as being inside the parser for as long as the call lasts;
    // WaitForOtherDeliveries counts these marks.
    CThreadCallMark mark(this);
    pParser->ProcessPacket(this, pProvider, szSource, iSourcePort, pData, iLength, pPacket);
  }
  CMutexProtection lock(m_mtxListener);
  // Balances BeginDelivery_Unprotected. The count drops before the signal, both under the lock, so
  // a woken waiter sees the new value.
  --m_iDeliveries;
  m_evDeliveryEnded.Signal();
}

// Returns a record when the datagram is to be processed later by ProcessInputObject. Null means
// that there was no socket, that nothing usable was read, or that the datagram has already been
// handled here.
void* CDatagramsListener::ReadInput() {
  FUNC_STATE_ENTRY("DL::HInp");
  const char* szState = "initial";
  FUNC_STATE_PARAM(szState);
  CMutexProtection lock(m_mtxListener);
  int iSocket = m_iSocket.load();
  if (iSocket == -1) return nullptr;
  IPacketParser* pParser = m_pParser;
  CSocketConnectionsProvider* pProvider = m_pProvider;

  void* pBuffer = nullptr;
  int iRoom = ReceiveBufferSize;
  // The parser may lend a buffer and set its size in iRoom, which then limits the read. As usual
  // for UDP, bytes of a datagram beyond that size are dropped.
  IReturnablePacket* pPacket = pParser ? pParser->AllocatePacketBuffer(&pBuffer, &iRoom) : nullptr;
  if (pPacket && (!pBuffer || iRoom <= 0)) {
    // A packet without room cannot hold a datagram.
    pPacket->ReturnPacket();
    pPacket = nullptr;
  }

  szState = "recvfrom";
  // With five records in the pool, a sixth datagram read while five await processing gets none and
  // is processed below, still in the parser's packet.
  SInPacketAttributes* pRecord = pPacket ? m_poolAttributes.Allocate() : nullptr;
  if (pRecord) {
    socklen_t iAddressLength = sizeof pRecord->m_addrSource;
    memset(&pRecord->m_addrSource, 0, sizeof pRecord->m_addrSource);
    ssize_t iRead = recvfrom(iSocket, pBuffer, static_cast<size_t>(iRoom), MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr*>(&pRecord->m_addrSource),
                             &iAddressLength);
    pRecord->m_iAddressLength = static_cast<int>(iAddressLength);
    // A failed read stays -1 and an empty datagram 0. The record is passed on all the same,
    // because ProcessInputObject is where it and the packet are given back.
    pRecord->m_iDataLength = iRead > iRoom ? -1 : static_cast<int>(iRead);
    pRecord->m_pData = pBuffer;
    pRecord->m_pPacket = pPacket;
    return pRecord;
  }

  // No record (or no packet): read and process on this thread.
  if (!pPacket) {
    // Reached also when there is no parser: the datagram is then read just to take it off the
    // socket's queue, and dropped.
    pBuffer = m_abReceiveBuffer;
    iRoom = ReceiveBufferSize;
  }
  struct sockaddr_in addrSource;
  memset(&addrSource, 0, sizeof addrSource);
  socklen_t iAddressLength = sizeof addrSource;
  ssize_t iRead = recvfrom(iSocket, pBuffer, static_cast<size_t>(iRoom), MSG_DONTWAIT,
                           reinterpret_cast<struct sockaddr*>(&addrSource), &iAddressLength);
  int iLength = iRead > iRoom ? -1 : static_cast<int>(iRead);
  const bool bDeliver = iLength > 0 && pParser;
  // Counted before the unlock, so a Disconnect that gets the lock next already waits for this
  // call.
  if (bDeliver) BeginDelivery_Unprotected();
  // Deliver calls the parser without the lock and takes the lock itself afterwards.
  lock.Unlock();

  szState = "process";
  if (bDeliver) {
    Deliver(pParser, pProvider, addrSource, static_cast<int>(iAddressLength), pBuffer, iLength,
            pPacket);
  } else if (pPacket) {
    // An undelivered packet goes back here; a delivered one has been passed to ProcessPacket
    // instead.
    pPacket->ReturnPacket();
  }
  return nullptr;
}

void CDatagramsListener::ProcessInputObject(void* pObject) {
  FUNC_STATE_ENTRY("DL::PIO");
  if (!pObject) return;
  SInPacketAttributes* pRecord = static_cast<SInPacketAttributes*>(pObject);
  // The fields are copied out before Free, since another read may take the record and overwrite it
  // as soon as it is back in the pool.
  struct sockaddr_in addrSource = pRecord->m_addrSource;
  int iAddressLength = pRecord->m_iAddressLength;
  int iLength = pRecord->m_iDataLength;
  void* pData = pRecord->m_pData;
  IReturnablePacket* pPacket = pRecord->m_pPacket;
  m_poolAttributes.Free(pRecord);

  IPacketParser* pParser;
  CSocketConnectionsProvider* pProvider;
  {
    CMutexProtection lock(m_mtxListener);
    // The parser is read afresh, not remembered from ReadInput: if Disconnect came in between it
    // is null, and the packet is returned without a delivery.
    pParser = m_pParser;
    pProvider = m_pProvider;
    if (iLength >= 1 && pParser) BeginDelivery_Unprotected();
  }
  if (iLength < 1 || !pParser) {
    if (pPacket) pPacket->ReturnPacket();
    return;
  }
  Deliver(pParser, pProvider, addrSource, iAddressLength, pData, iLength, pPacket);
}

void CDatagramsListener::HandleError() {
  FUNC_STATE_ENTRY("DL::HErr");
  bool bMulticast;
  {
    CMutexProtection lock(m_mtxListener);
    if (m_iSocket.load() == -1) return;
    bMulticast = m_bMulticast;
  }
  // The interface rows are read before the listener lock is taken again.
  SJoinPlan plan;
  if (bMulticast) GetJoinPlan(plan);

  CMutexProtection lock(m_mtxListener);
  // The lock was released while the plan was made, so the socket may have been closed meanwhile; a
  // restart now would reopen a disconnected listener.
  int iSocket = m_iSocket.load();
  if (iSocket == -1) return;
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Socket %d error", iSocket);
  const std::wstring wsInterface = m_wsInterfaceName;
  const std::string sListenAddress = m_sListenAddress;
  // The port is passed by value before the restart resets m_iPort to -1. A listener started with
  // port 0 that was given 40000 thus asks for 40000 again.
  bool bStarted = StartListener_Unprotected(wsInterface.c_str(), sListenAddress.c_str(), m_iPort,
                                            m_bBlocking, m_bMulticast, plan);
  LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error, "Socket restart listening result: %s",
                  bStarted ? "Success" : "Failure");
  if (bStarted) {
    // The close during the restart took the listener out of the multiplexer, so it has to be
    // registered again with its new descriptor.
    if (m_pProvider) m_pProvider->RegisterDatagramsListener(this);
  } else {
    // The failed start has already closed the socket; this call makes the listener forget its
    // provider and parser too.
    SafeCloseSocket_Unprotected(false);
  }
}

// ---- CDatagramSender --------------------------------------------------------

CDatagramSender::CDatagramSender(CSocketConnectionsProvider* pProvider)
    : m_iSocket(-1),
      m_bTargetSet(false),
      m_bOwnSocket(false),
      m_bBroadcast(false),
      m_bResolveNames(false),
      m_iLocalPort(0),
      m_iTargetPort(0),
      m_pProvider(pProvider) {
  memset(&m_addrTarget, 0, sizeof m_addrTarget);
  m_addrTarget.sin_family = AF_INET;
}

CDatagramSender::~CDatagramSender() { Close(); }

void CDatagramSender::Close() {
  CMutexProtection lock(m_mtxSocket);
  Close_Unprotected();
}

void CDatagramSender::Close_Unprotected() {
  m_mtxSocket.AssertHeld();
  // A borrowed descriptor is not closed here: releasing m_pSharedSocket below gives up the
  // sender's share of it.
  if (m_iSocket != -1 && m_bOwnSocket) close(m_iSocket);
  if (m_pResolver) m_pResolver->Disconnect();
  m_pResolver.Reset();
  m_pSharedSocket.Reset();
  m_iLocalPort = 0;
  m_iSocket = -1;
  m_bOwnSocket = false;
}

// A null socket leaves the sender without one, and the next Send then opens its own.
void CDatagramSender::SetSocket(CSocketRef* pSocket) {
  CMutexProtection lock(m_mtxSocket);
  Close_Unprotected();
  if (!pSocket) return;
  m_pSharedSocket = pSocket;
  m_iSocket = pSocket->GetSocket();
}

void CDatagramSender::SetLocalEndpoint(const std::string& sLocalAddress,
                                       const std::wstring& wsInterfaceName, int iLocalPort) {
  m_sLocalAddress = sLocalAddress;
  m_wsInterfaceName = wsInterfaceName;
  CMutexProtection lock(m_mtxSocket);
  m_iLocalPort = iLocalPort;
}

bool CDatagramSender::SetTarget(const char* szHost, bool bResolveNames, bool bBroadcast,
                                int iPort) {
  m_sTargetHost = szHost ? szHost : "";
  m_iTargetPort = iPort;
  memset(&m_addrTarget, 0, sizeof m_addrTarget);
  m_addrTarget.sin_family = AF_INET;
  m_addrTarget.sin_port = htons(static_cast<uint16_t>(iPort));
  // An empty address text is what marks the target as unknown, so clearing it forces the new host
  // to be translated.
  m_sTargetAddress.clear();
  m_bResolveNames = bResolveNames;
  m_bBroadcast = bBroadcast;
  {
    CMutexProtection lock(m_mtxSocket);
    // On a borrowed socket this changes the option for the listener and its other senders as well.
    // With no socket yet, OpenOwnSocket_Unprotected applies the flag later.
    if (m_iSocket != -1) SetIntOption(m_iSocket, SOL_SOCKET, SO_BROADCAST, bBroadcast ? 1 : 0);
  }
  bool bKnown = TranslateAddressNameToNumbers();
  m_bTargetSet = true;
  return bKnown;
}

// Tries the host as dotted text first and turns to the resolver only when names are allowed.
// Success is recorded by filling m_sTargetAddress, so later calls return at once until SetTarget
// clears it.
bool CDatagramSender::TranslateAddressNameToNumbers() {
  FUNC_STATE_ENTRY("DS::TANTN");
  if (IsTargetKnown()) return true;
  // A port that does not fit the wire would send elsewhere: never known.
  if (m_iTargetPort < 0 || m_iTargetPort > 65535) return false;
  struct in_addr address;
  if (ParseDotted(m_sTargetHost.c_str(), address)) {
    m_addrTarget.sin_addr = address;
    char szText[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address, szText, sizeof szText)) m_sTargetAddress = szText;
    return IsTargetKnown();
  }
  if (!m_bResolveNames || m_sTargetHost.empty()) return false;
  // The resolver is kept between calls, so a Send that found no answer yet can ask the same object
  // again. It gets the local address and interface name only when it is made.
  if (!m_pResolver) {
    m_pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
    m_pResolver->SetServiceType(CHostAddressResolution::ServiceUdp);
    m_pResolver->SetProvider(m_pProvider);
    m_pResolver->SetLocalAddress(m_sLocalAddress.c_str());
    m_pResolver->SetInterfaceName(m_wsInterfaceName.c_str());
  }
  // An answer still to come is taken by a later Send.
  if (!m_pResolver->Resolve(m_sTargetHost.c_str(), m_iTargetPort, &address, nullptr)) return false;
  m_addrTarget.sin_addr = address;
  char szText[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &address, szText, sizeof szText)) m_sTargetAddress = szText;
  return IsTargetKnown();
}

// If the call fails, m_iLocalPort keeps its former value.
void CDatagramSender::ReadLocalPort_Unprotected() {
  m_mtxSocket.AssertHeld();
  struct sockaddr_in addrLocal;
  socklen_t iLength = sizeof addrLocal;
  if (getsockname(m_iSocket, reinterpret_cast<struct sockaddr*>(&addrLocal), &iLength) == 0 &&
      addrLocal.sin_family == AF_INET)
    m_iLocalPort = ntohs(addrLocal.sin_port);
}

bool CDatagramSender::OpenOwnSocket_Unprotected(int& rErrno) {
  m_mtxSocket.AssertHeld();
  int iSocket = OpenUdpSocket();
  if (iSocket < 0) {
    rErrno = errno;
    return false;
  }
  m_iSocket = iSocket;
  m_bOwnSocket = true;
  // A broadcast target set before the socket existed still needs the right.
  if (m_bBroadcast) SetIntOption(iSocket, SOL_SOCKET, SO_BROADCAST, 1);
  // The socket is not bound here, so the port normally reads as 0; Send reads it again after the
  // first datagram.
  m_iLocalPort = 0;
  ReadLocalPort_Unprotected();
  return true;
}

int CDatagramSender::Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
                          ITrailingBuffersProvider* /*pTrailing*/) {
  FUNC_STATE_ENTRY("DS::Send");
  FUNC_STATE_PARAM(iLength);
  // Tells the handler the outcome and gives Send its return value. Its uses all lie outside the
  // block that holds m_mtxSocket, so the handler may call back into the sender.
  auto Done = [&](int iSent, ETransportDone eDone) {
    TellTransportDone(pHandler, pData, iSent, eDone);
    return iSent;
  };
  auto Failed = [&](int iErrno) {
    char szError[128];
    std::wstring wsError;
    const char* szText = mu::GetSocketErrorText(iErrno, szError, sizeof szError);
    mu::ConvertString(szText, static_cast<int>(strlen(szText)), wsError);
    LogTextMessageF(mu::g_ptlTextLogger, IBaseLogger::Error,
                    "Failed to send UDP packet: socket error %d = %ls", iErrno, wsError.c_str());
    return Done(-1, TransportDoneFromErrno(iErrno));
  };
  // A length of zero is allowed, even with null data, and sends an empty datagram.
  if (iLength < 0 || (!pData && iLength > 0)) return Failed(EINVAL);

  if (!IsTargetKnown() && !TranslateAddressNameToNumbers())
    return Done(0, ETransportDone::UdpTargetUnresolved);

  ssize_t iSent;
  int iErrno = 0;
  {
    CMutexProtection lock(m_mtxSocket);
    if (m_iSocket == -1 && !OpenOwnSocket_Unprotected(iErrno)) {
      iSent = -1;
    } else {
      iSent = sendto(m_iSocket, pData, static_cast<size_t>(iLength), MSG_NOSIGNAL,
                     reinterpret_cast<const struct sockaddr*>(&m_addrTarget), sizeof m_addrTarget);
      // Copied at once, before releasing the lock or logging can change errno.
      if (iSent < 0) iErrno = errno;
      if (iSent >= 0 && m_bOwnSocket && m_iLocalPort == 0) ReadLocalPort_Unprotected();  // assigned by the first send
    }
  }
  if (iSent < 0) return Failed(iErrno);
  // Zero bytes sent counts as success only for an empty datagram; with data to send it is reported
  // as nothing sent.
  if (iSent == 0 && iLength >= 1) return Done(0, ETransportDone::UdpNothingSent);
  return Done(static_cast<int>(iSent), ETransportDone::Success);
}
