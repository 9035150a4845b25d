// The network emulation over USB: the provider and its objects.
#include "control/usb/USBNetworkEmulation.h"

#include <cstring>
#include <vector>

#include "core/FunctionState.h"
#include "core/TextLogger.h"

namespace {
// Carries TCP-like connections and UDP-like datagrams over structured records exchanged with a USB
// host. Outgoing calls on the connection and sender objects end in the provider's SendRecord,
// while incoming records enter through HandleStructuredData, which finds the object by its number
// pair, changes its state and then calls its manager or parser. The two maps are the shared state:
// an entry with peer number 0 is a listening server, any other TCP entry is one connection.
// Objects are looked up or taken out under the provider's lock, but managers and parsers are
// called after it is released, so they may call back in.
constexpr const char* kRemote = "USB";
}  // namespace

// ---- The TCP connection -------------------------------------------------------------------

void SUSBNetworkTCPEmulation::SetUp(int iOwn, int iPeer, IConnectionProtocolManagement* pManager, bool bAccepted,
                                    EConnectionStatus eStatus, const std::string& sRemote) {
  CMutexProtection lock(m_mtx);
  m_iOwnNumber = iOwn;
  m_iPeerNumber = iPeer;
  m_pManager = pManager;
  m_bAccepted = bAccepted;
  m_eStatus = eStatus;
  m_sRemoteAddress = sRemote;
  // Bytes left from an earlier use of the object must not show up as input of the new connection.
  m_sPending.clear();
  m_nPendingAt = 0;
}

void SUSBNetworkTCPEmulation::SetStatus(EConnectionStatus eStatus) {
  CMutexProtection lock(m_mtx);
  m_eStatus = eStatus;
}

void SUSBNetworkTCPEmulation::AddPending(const void* pData, int iLength) {
  if (iLength <= 0) return;
  CMutexProtection lock(m_mtx);
  // The buffer is emptied only once everything in it has been read; until then new bytes go behind
  // the read ones and m_nPendingAt stays valid. With 10 bytes stored and 10 read, the next 5 start
  // again at offset 0; with only 4 read, they go to offset 10.
  if (m_nPendingAt > 0 && m_nPendingAt == m_sPending.size()) {
    m_sPending.clear();
    m_nPendingAt = 0;
  }
  m_sPending.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
}

void SUSBNetworkTCPEmulation::ClearPending() {
  CMutexProtection lock(m_mtx);
  m_sPending.clear();
  m_nPendingAt = 0;
}

IConnectionProtocolManagement* SUSBNetworkTCPEmulation::GetManager() {
  CMutexProtection lock(m_mtx);
  return m_pManager;
}

bool SUSBNetworkTCPEmulation::IsAccepted() {
  CMutexProtection lock(m_mtx);
  // True for servers and for connections the host opened, false after Connect.
  // HandleStructuredData relies on this to ignore acceptances and refusals that do not belong to
  // an open request of this side.
  return m_bAccepted;
}

int SUSBNetworkTCPEmulation::GetPeerNumber() {
  CMutexProtection lock(m_mtx);
  return m_iPeerNumber;
}

std::string SUSBNetworkTCPEmulation::GetRemoteAddress() {
  CMutexProtection lock(m_mtx);
  return m_sRemoteAddress;
}

// The status changes under the lock before the record leaves, so of two concurrent calls only one
// sends it. A listening server stays in ConnectionDisconnected from its set-up and therefore
// returns early. The lock is released before SendRecord, which may have to wait for another send.
void SUSBNetworkTCPEmulation::Disconnect() {
  int iOwn = 0;
  int iPeer = 0;
  {
    CMutexProtection lock(m_mtx);
    // A listening server is never closed this way.
    if (m_eStatus == ConnectionDisconnected) return;
    m_eStatus = ConnectionDisconnected;
    iOwn = m_iOwnNumber;
    iPeer = m_iPeerNumber;
  }
  // It stays entered until the host answers with its own 28.
  (void)m_pProvider->SendRecord(usbnet::R_CLOSED, usbnet::Parameter(iOwn, iPeer), nullptr, 0);
}

int SUSBNetworkTCPEmulation::Send(const void* pData, int iLength, IDataTransportHandler* pHandler) {
  if (iLength <= 0 || !pData) return 0;
  uint32_t ulParameter = 0;
  {
    CMutexProtection lock(m_mtx);
    // The numbers are copied out so that m_mtx is not held during the send or the handler's
    // callback.
    ulParameter = usbnet::Parameter(m_iOwnNumber, m_iPeerNumber);
  }
  const bool bSent = m_pProvider->SendRecord(usbnet::R_DATA, ulParameter, pData, iLength);
  // The handler hears of failure as well as success. A record goes out whole or counts as not
  // sent, so the result is either iLength or 0.
  TellTransportDone(pHandler, pData, iLength, bSent ? ETransportDone::Success : ETransportDone::FileShortWrite);
  if (!bSent) return 0;
  CMutexProtection lock(m_mtx);
  m_tmTraffic.StartTimer();
  return iLength;
}

int SUSBNetworkTCPEmulation::Receive(void* pBuffer, int iSize) {
  if (iSize <= 0 || !pBuffer) return 0;
  CMutexProtection lock(m_mtx);
  // Reading moves an offset instead of erasing from the front. With 10 bytes pending and a 4-byte
  // buffer, successive calls return 4, 4, 2 and then 0. A result of 0 does not by itself mean the
  // end; GetReadQueueStatus tells an empty queue from an ended one.
  const size_t nLeft = m_sPending.size() - m_nPendingAt;
  if (nLeft == 0) return 0;
  const size_t n = nLeft < static_cast<size_t>(iSize) ? nLeft : static_cast<size_t>(iSize);
  memcpy(pBuffer, m_sPending.data() + m_nPendingAt, n);
  m_nPendingAt += n;
  m_tmTraffic.StartTimer();
  return static_cast<int>(n);
}

IConnection::EConnectionStatus SUSBNetworkTCPEmulation::GetConnectionStatus() {
  CMutexProtection lock(m_mtx);
  return m_eStatus;
}

IConnection::EReadQueueStatus SUSBNetworkTCPEmulation::GetReadQueueStatus() {
  CMutexProtection lock(m_mtx);
  // Pending bytes are tested before the status, so a connection closed by Disconnect still reports
  // input until its remaining bytes are read, and only then ReadQueueEnded.
  if (m_sPending.size() > m_nPendingAt) return ReadQueueHasInput;
  if (m_eStatus == ConnectionConnecting) return ReadQueueNotReadable;
  if (m_eStatus == ConnectionConnected) return ReadQueueEmpty;
  return ReadQueueEnded;
}

int SUSBNetworkTCPEmulation::GetAvailableReadQueueLength() {
  CMutexProtection lock(m_mtx);
  if (m_eStatus != ConnectionConnected) return 0;
  return static_cast<int>(m_sPending.size() - m_nPendingAt);
}

int SUSBNetworkTCPEmulation::GetAvailableWriteQueueLength() {
  CMutexProtection lock(m_mtx);
  return m_eStatus == ConnectionConnected ? -1 : 0;
}

int SUSBNetworkTCPEmulation::GetLocalPort() const {
  CMutexProtection lock(m_mtx);
  return m_iOwnNumber;
}

void SUSBNetworkTCPEmulation::SetLocalAddress(const char* szAddress) {
  CMutexProtection lock(m_mtx);
  m_sLocalAddress = szAddress ? szAddress : "";
}

void SUSBNetworkTCPEmulation::SetInterfaceName(const wchar_t* wszName) {
  CMutexProtection lock(m_mtx);
  m_wsInterfaceName = wszName ? wszName : L"";
}

bool SUSBNetworkTCPEmulation::Connect(const char* szHost, bool, int iPort, IConnectionProtocolManagement* pManager) {
  FUNC_STATE_ENTRY("USBTCP::Con");
  // A record has 16 bits for each number, so a larger port would be cut: 65616 would arrive as 80.
  // Port 0 is excluded because peer number 0 marks a listening server.
  if (iPort <= 0 || iPort > 0xFFFF) return false;
  {
    CMutexProtection lock(m_mtx);
    // Address and manager must be stored first, since EnterOutgoing reads them back from this
    // object when it sets it up under its session number.
    m_sRemoteAddress = szHost ? szHost : "";
    m_iPeerNumber = iPort;
    m_pManager = pManager;
    m_eStatus = ConnectionConnecting;
    m_bAccepted = false;
    m_sPending.clear();
    m_nPendingAt = 0;
  }
  // Entered before the request leaves, so that the answer finds it.
  const int iSession = m_pProvider->EnterOutgoing(this, iPort);
  if (iSession == 0) return false;
  // Success means only that the request was written. The connection stays in ConnectionConnecting
  // until HandleStructuredData receives the host's acceptance or refusal.
  if (!m_pProvider->SendRecord(usbnet::R_OPEN, usbnet::Parameter(iSession, iPort), nullptr, 0)) {
    // Takes back the map entry made by EnterOutgoing, so that the session number becomes free
    // again and no late answer finds this connection.
    m_pProvider->Remove(iSession, iPort, this);
    SetStatus(ConnectionDisconnected);
    return false;
  }
  return true;
}

bool SUSBNetworkTCPEmulation::HasTimePassedSincePeerNotification(long long llMicroseconds) {
  CMutexProtection lock(m_mtx);
  // The timer restarts when Send succeeds and when Receive hands out bytes, not when a record
  // arrives, so this is the time since the program last moved data here.
  return m_tmTraffic.HasTimePassed(llMicroseconds);
}

// ---- UDP ----------------------------------------------------------------------------------

void SUSBNetworkUDPListener::Disconnect() { m_pProvider->RemoveListener(m_iPort, this); }

IPacketsSender* SUSBNetworkUDPListener::CreatePacketsSender() {
  // Answers leave from the listened port.
  return new AutoDeleteThreadObjectImpl<SUSBNetworkUDPSender>(m_pProvider, m_iPort);
}

bool SUSBNetworkUDPSender::SetTarget(const char* szHost, bool, bool, int iPort) {
  CMutexProtection lock(m_mtx);
  // The host name is kept only for GetPreciseRemoteAddress; a datagram record carries just the two
  // port numbers.
  m_sTargetHost = szHost ? szHost : "";
  m_iTargetPort = iPort;
  return true;
}

int SUSBNetworkUDPSender::Send(const void* pData, int iLength, IDataTransportHandler* pHandler,
                               ITrailingBuffersProvider* pTrailing) {
  int iTarget = 0;
  {
    CMutexProtection lock(m_mtx);
    iTarget = m_iTargetPort;
  }
  // The local port is 0 when NextUDPPort found no free number, and the target is 0 until SetTarget
  // gives one. Neither can address a datagram.
  if (m_iLocalPort == 0 || iTarget == 0 || iLength <= 0 || !pData) return 0;
  const bool bSent =
      m_pProvider->SendRecord(usbnet::R_DATAGRAM, usbnet::Parameter(m_iLocalPort, iTarget), pData, iLength, pTrailing);
  TellTransportDone(pHandler, pData, iLength, bSent ? ETransportDone::Success : ETransportDone::FileShortWrite);
  return bSent ? iLength : 0;
}

const char* SUSBNetworkUDPSender::GetPreciseRemoteAddress() {
  CMutexProtection lock(m_mtx);
  // The caller gets a pointer into this separate copy, so a later SetTarget does not disturb it.
  // The next call of this method does replace it.
  m_sReported = m_sTargetHost;
  return m_sReported.c_str();
}

bool SUSBNetworkUDPSender::IsReadyToSend() {
  CMutexProtection lock(m_mtx);
  return m_iLocalPort != 0 && m_iTargetPort != 0;
}

// ---- The provider -------------------------------------------------------------------------

CSimpleUSBNetworkConnectionProvider::~CSimpleUSBNetworkConnectionProvider() = default;

CSimpleUSBNetworkConnectionProvider& CSimpleUSBNetworkConnectionProvider::Get() {
  // Never destroyed: emulated connections may outlive every channel.
  static CSimpleUSBNetworkConnectionProvider* s_pProvider = new CSimpleUSBNetworkConnectionProvider();
  return *s_pProvider;
}

void CSimpleUSBNetworkConnectionProvider::SetSender(IStructuredProtocolSender* pSender) {
  CMutexProtection lock(m_mxSender);
  m_pSender = pSender;
}

void CSimpleUSBNetworkConnectionProvider::ClearSender(IStructuredProtocolSender* pSender) {
  CMutexProtection lock(m_mxSender);
  // The comparison keeps a channel that goes late from removing the sender of the channel that has
  // already replaced it.
  if (m_pSender == pSender) m_pSender = nullptr;
}

void CSimpleUSBNetworkConnectionProvider::SetExternalBufferingRequirements(int iFlags) {
  CMutexProtection lock(m_mtx);
  m_iBuffering = iFlags;
}

int CSimpleUSBNetworkConnectionProvider::GetExternalBufferingRequirements() {
  CMutexProtection lock(m_mtx);
  return m_iBuffering;
}

void CSimpleUSBNetworkConnectionProvider::SetTextLogger(ITextLogger* pLogger) {
  CMutexProtection lock(m_mtx);
  m_pLogger = pLogger;
}

bool CSimpleUSBNetworkConnectionProvider::SendRecord(uint32_t ulType, uint32_t ulParameter, const void* pData,
                                                     int iLength, ITrailingBuffersProvider* pTrailing) {
  // Holding this lock through the whole call makes records leave one at a time and makes
  // ClearSender wait until a running send is over.
  CMutexProtection lock(m_mxSender);
  if (!m_pSender) return false;
  return m_pSender->SendStructuredData(ulType, static_cast<uint32_t>(iLength > 0 ? iLength : 0), ulParameter,
                                       iLength > 0 ? pData : nullptr, nullptr, pTrailing);
}

template <class FnInUse>
int CSimpleUSBNetworkConnectionProvider::NextNumber(int& iCounter, FnInUse fnInUse) {
  // At most 65535 tries visit each number once, so a full range ends with 0 instead of looping
  // forever. The counter moves on past the number it returns, which delays reuse: after 4097 comes
  // 4098, and after 65535 it wraps to 1.
  for (int iTries = 0; iTries < 0xFFFF; ++iTries) {
    if (iCounter < 1 || iCounter > 0xFFFF) iCounter = 1;
    const int iNumber = iCounter++;
    if (!fnInUse(iNumber)) return iNumber;
  }
  return 0;
}

bool CSimpleUSBNetworkConnectionProvider::OwnNumberInUse_Unprotected(int iNumber) {
  // Keys sort by own number first, so this finds the first entry at or above the number. If only
  // (4098, 80) is listed, a search for 4097 lands on it, the own numbers differ and 4097 is free.
  // A server's entry (number, 0) counts as in use too.
  auto it = m_mapTCP.lower_bound(SKey(iNumber, 0));
  return it != m_mapTCP.end() && it->first.first == iNumber;
}

IInternetConnection* CSimpleUSBNetworkConnectionProvider::CreateConnectionObject() {
  // The object has no numbers and no map entry until Connect enters it.
  return new AutoDeleteThreadObjectImpl<SUSBNetworkTCPEmulation>(this);
}

IConnectionsListener* CSimpleUSBNetworkConnectionProvider::AcceptConnections(const char*, int* piPort,
                                                                             IConnectionProtocolManagement* pManager) {
  const int iPort = piPort ? *piPort : 0;
  CStickyPtr<SUSBNetworkTCPEmulation> pServer(new AutoDeleteThreadObjectImpl<SUSBNetworkTCPEmulation>(this));
  // Peer number 0 makes this a listening server. Its manager is the one that each connection the
  // host opens to this port receives.
  pServer->SetUp(iPort, 0, pManager, true, IConnection::ConnectionDisconnected, std::string());
  CMutexProtection lock(m_mtx);
  m_mapTCP[SKey(iPort, 0)] = pServer;
  return pServer.Get();
}

int CSimpleUSBNetworkConnectionProvider::NextUDPPort() {
  CMutexProtection lock(m_mtx);
  // Clang's thread safety analysis checks a lambda as a function of its own and cannot see that
  // m_mtx is held here, hence the attribute.
  return NextNumber(m_iNextUDPPort, [&](int i) NO_THREAD_SAFETY_ANALYSIS { return m_mapUDP.count(i) > 0; });
}

IPacketsReceiver* CSimpleUSBNetworkConnectionProvider::AcceptPackets(const wchar_t*, const char* szLocalAddress,
                                                                     int* piPort, bool, IPacketParser* pParser) {
  CMutexProtection lock(m_mtx);
  int iPort = piPort ? *piPort : 0;
  // A requested port that already has a listener is refused with null. Port 0 asks for a free one,
  // which is written back through piPort.
  if (iPort != 0 && m_mapUDP.count(iPort)) return nullptr;
  if (iPort == 0) {
    iPort = NextNumber(m_iNextUDPPort, [&](int i) NO_THREAD_SAFETY_ANALYSIS { return m_mapUDP.count(i) > 0; });
    if (iPort == 0) return nullptr;
    if (piPort) *piPort = iPort;
  }
  CStickyPtr<SUSBNetworkUDPListener> pListener(
      new AutoDeleteThreadObjectImpl<SUSBNetworkUDPListener>(this, iPort, szLocalAddress, pParser));
  m_mapUDP[iPort] = pListener;
  return pListener.Get();
}

IPacketsSender* CSimpleUSBNetworkConnectionProvider::CreatePacketsSender() {
  return new AutoDeleteThreadObjectImpl<SUSBNetworkUDPSender>(this, NextUDPPort());
}

void CSimpleUSBNetworkConnectionProvider::RemoveListener(int iPort, SUSBNetworkUDPListener* pListener) {
  CStickyPtr<SUSBNetworkUDPListener> pGone;  // let go of after the lock
  CMutexProtection lock(m_mtx);
  auto it = m_mapUDP.find(iPort);
  // The entry must still be this listener; another one may have been entered under the port since.
  if (it == m_mapUDP.end() || it->second.Get() != pListener) return;
  pGone = it->second;
  m_mapUDP.erase(it);
}

int CSimpleUSBNetworkConnectionProvider::EnterOutgoing(SUSBNetworkTCPEmulation* pConnection, int iPort) {
  CMutexProtection lock(m_mtx);
  // An own number is chosen that no entry uses with whatever peer, so a session never shares its
  // number with a listening server.
  const int iSession =
      NextNumber(m_iNextSession, [&](int i) NO_THREAD_SAFETY_ANALYSIS { return OwnNumberInUse_Unprotected(i); });
  if (iSession == 0) return 0;
  // The getters take and release the connection's lock before SetUp takes it again. The provider's
  // lock is held around them, so code holding a connection's lock must not call into the
  // provider's maps.
  pConnection->SetUp(iSession, iPort, pConnection->GetManager(), false, IConnection::ConnectionConnecting,
                     pConnection->GetRemoteAddress());
  m_mapTCP[SKey(iSession, iPort)] = CStickyPtr<SUSBNetworkTCPEmulation>(pConnection);
  return iSession;
}

void CSimpleUSBNetworkConnectionProvider::Remove(int iOwn, int iPeer, SUSBNetworkTCPEmulation* pConnection) {
  // Declared before the lock, so it is destroyed after it: if this is the last reference, the
  // connection is deleted with m_mtx already released.
  CStickyPtr<SUSBNetworkTCPEmulation> pGone;
  CMutexProtection lock(m_mtx);
  auto it = m_mapTCP.find(SKey(iOwn, iPeer));
  if (it == m_mapTCP.end() || it->second.Get() != pConnection) return;
  pGone = it->second;
  m_mapTCP.erase(it);
}

CStickyPtr<SUSBNetworkTCPEmulation> CSimpleUSBNetworkConnectionProvider::Find(int iOwn, int iPeer) {
  CMutexProtection lock(m_mtx);
  auto it = m_mapTCP.find(SKey(iOwn, iPeer));
  // The counted pointer keeps the connection alive for the caller even if another thread removes
  // its entry right after the lock is released.
  return it == m_mapTCP.end() ? CStickyPtr<SUSBNetworkTCPEmulation>() : it->second;
}

size_t CSimpleUSBNetworkConnectionProvider::CountConnections() {
  CMutexProtection lock(m_mtx);
  size_t n = 0;
  for (const auto& entry : m_mapTCP)
    if (entry.first.second != 0) ++n;
  return n;
}

void CSimpleUSBNetworkConnectionProvider::Tell(SUSBNetworkTCPEmulation& connection, int iOwn, int iPeer,
                                               IConnectionProtocolManagement::EConversationExtent eExtent) {
  IConnectionProtocolManagement* pManager = connection.GetManager();
  if (!pManager) return;
  // A private copy keeps the text behind c_str() valid through the callback, even if the
  // connection's address changes meanwhile.
  const std::string sRemote = connection.GetRemoteAddress();
  pManager->ManageConnectionProtocol(connection.IsAccepted(), sRemote.c_str(), sRemote.c_str(), iPeer, "", iOwn,
                                     &connection, eExtent, this);
}

// Returns false only for a record type it does not know; a record for an unknown port or
// connection is still handled and gives true. Incoming numbers lie the other way round from what
// usbnet::Parameter builds: session 4097 (0x1001) to port 80 (0x50) leaves as 0x00501001, and the
// host's answer must arrive as 0x10010050 to be found under (4097, 80).
bool CSimpleUSBNetworkConnectionProvider::HandleStructuredData(uint32_t ulCommand, uint32_t ulSize,
                                                               uint32_t ulParameter, const void* pData) {
  FUNC_STATE_ENTRY("USBNCP::HSD");
  FUNC_STATE_PARAM(ulCommand);
  const int iOwn = static_cast<int>(ulParameter >> 16);
  const int iPeer = static_cast<int>(ulParameter & 0xFFFFu);
  const int iLength = static_cast<int>(ulSize);
  switch (ulCommand) {
    case usbnet::R_DATAGRAM: {
      // This reference keeps the listener alive while its parser runs without the lock, even if
      // the parser disconnects it.
      CStickyPtr<SUSBNetworkUDPListener> pListener;
      {
        CMutexProtection lock(m_mtx);
        auto it = m_mapUDP.find(iOwn);
        if (it != m_mapUDP.end()) pListener = it->second;
      }
      if (pListener && pListener->GetParser() && iLength > 0)
        pListener->GetParser()->ProcessPacket(pListener.Get(), this, kRemote, iPeer, pData, iLength, nullptr);
      return true;
    }
    case usbnet::R_OPEN: {
      CStickyPtr<SUSBNetworkTCPEmulation> pConnection;
      IConnectionProtocolManagement* pManager = nullptr;
      {
        CMutexProtection lock(m_mtx);
        auto itServer = m_mapTCP.find(SKey(iOwn, 0));
        // An open request needs a server on the port and a number pair not yet entered; otherwise
        // the host gets a refusal and an existing connection with that pair stays as it is. Peer
        // number 0 is refused because it would be the key of the server itself.
        if (iPeer != 0 && !m_mapTCP.count(SKey(iOwn, iPeer)) && itServer != m_mapTCP.end()) {
          pManager = itServer->second->GetManager();
          pConnection = new AutoDeleteThreadObjectImpl<SUSBNetworkTCPEmulation>(this);
          pConnection->SetUp(iOwn, iPeer, pManager, true, IConnection::ConnectionConnected, kRemote);
          m_mapTCP[SKey(iOwn, iPeer)] = pConnection;
        }
      }
      const uint32_t ulAnswer = usbnet::Parameter(iOwn, iPeer);
      if (!pConnection) {
        (void)SendRecord(usbnet::R_REFUSED, ulAnswer, nullptr, 0);
        return true;
      }
      // The host hears of the acceptance before any data on it.
      (void)SendRecord(usbnet::R_ACCEPTED, ulAnswer, nullptr, 0);
      if (pManager)
        pManager->ManageConnectionProtocol(true, kRemote, kRemote, iPeer, "", iOwn, pConnection.Get(),
                                           IConnectionProtocolManagement::ExtentOpened, this);
      return true;
    }
    case usbnet::R_ACCEPTED: {
      CStickyPtr<SUSBNetworkTCPEmulation> pConnection = Find(iOwn, iPeer);
      // Only a connection the unit opened waits for the host's acceptance.
      if (!pConnection || pConnection->IsAccepted() ||
          pConnection->GetConnectionStatus() != IConnection::ConnectionConnecting)
        return true;
      // The status comes before the callback, so a manager that looks at the connection finds it
      // connected.
      pConnection->SetStatus(IConnection::ConnectionConnected);
      Tell(*pConnection.Get(), iOwn, iPeer, IConnectionProtocolManagement::ExtentOpened);
      return true;
    }
    case usbnet::R_REFUSED: {
      CStickyPtr<SUSBNetworkTCPEmulation> pConnection = Find(iOwn, iPeer);
      // A refusal answers the unit's own open request only (the manager of
      // any other connection would never hear that it ended).
      if (!pConnection || pConnection->IsAccepted() ||
          pConnection->GetConnectionStatus() != IConnection::ConnectionConnecting)
        return true;
      // The manager is not called for a refusal. The opener learns of it from GetConnectionStatus.
      pConnection->SetStatus(IConnection::ConnectionDisconnected);
      Remove(iOwn, iPeer, pConnection.Get());
      return true;
    }
    case usbnet::R_CLOSED: {
      CStickyPtr<SUSBNetworkTCPEmulation> pConnection = Find(iOwn, iPeer);
      // Number 0 would name the listening server, which the host cannot close.
      if (!pConnection || iPeer == 0) return true;
      Remove(iOwn, iPeer, pConnection.Get());
      pConnection->ClearPending();
      // Set before the manager hears of the end, so a Disconnect call made from its callback sends
      // no second close record.
      pConnection->SetStatus(IConnection::ConnectionDisconnected);
      Tell(*pConnection.Get(), iOwn, iPeer, IConnectionProtocolManagement::ExtentClosed);
      return true;
    }
    case usbnet::R_DATA: {
      // Data for peer number 0 is dropped without a search, as that key belongs to a server.
      CStickyPtr<SUSBNetworkTCPEmulation> pConnection = iPeer != 0 ? Find(iOwn, iPeer) : CStickyPtr<SUSBNetworkTCPEmulation>();
      // Bytes after this side's close have no reader (as TCP after close()).
      if (!pConnection || pConnection->GetConnectionStatus() != IConnection::ConnectionConnected) return true;
      // The bytes are stored before the manager is told, so it can take them with Receive from
      // within the callback.
      pConnection->AddPending(pData, iLength);
      Tell(*pConnection.Get(), iOwn, iPeer, IConnectionProtocolManagement::ExtentInput);
      return true;
    }
    default:
      return false;
  }
}

void CSimpleUSBNetworkConnectionProvider::HandleDeviceDisconnection() {
  // Connections are moved here under the lock and told of the end after it is released, so their
  // managers may call the provider. The references in this list keep them alive once their map
  // entries are gone.
  std::vector<std::pair<SKey, CStickyPtr<SUSBNetworkTCPEmulation>>> vGone;
  {
    CMutexProtection lock(m_mtx);
    for (auto it = m_mapTCP.begin(); it != m_mapTCP.end();) {
      // Peer number 0 is a listening server, which stays entered and can accept connections when a
      // host is attached again.
      if (it->first.second == 0) {
        ++it;
        continue;
      }
      vGone.emplace_back(it->first, it->second);
      it = m_mapTCP.erase(it);
    }
  }
  for (auto& gone : vGone) {
    // With the bytes cleared and the status set first, the manager sees ReadQueueEnded when it is
    // told of the close.
    gone.second->ClearPending();
    gone.second->SetStatus(IConnection::ConnectionDisconnected);
    Tell(*gone.second.Get(), gone.first.first, gone.first.second, IConnectionProtocolManagement::ExtentClosed);
  }
}
