// The GATT servers (see AttServer.h).
#include "control/bluetooth/AttServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control/bluetooth/BTLog.h"
#include "core/FunctionState.h"

namespace BT {

namespace {
constexpr uint16_t kAttPSM = 31;
constexpr uint16_t kAttCID = 4;
constexpr int kAttBacklog = 5;
}  // namespace

CBTAttServer::CBTAttServer(btsock::IBluetoothSockets& sockets, CSocketTrafficListener* pListener, const unsigned char abAddress[6],
                           IBTAttStore* pStore)
    : m_Sockets(sockets), m_pListener(pListener), m_pStore(pStore), m_Listening(sockets) {
  // Copied, so the caller's array need not outlive the constructor.
  std::memcpy(m_Address.abAddress, abAddress, 6);
}

CBTAttServer::~CBTAttServer() = default;

// Only opens the socket. InitBREDR or InitBLE has filled in m_Address before, and Start binds to
// it later.
bool CBTAttServer::Init(ETransport eTransport) {
  m_eTransport = eTransport;
  const int iSocket = m_Sockets.OpenL2CAP();
  if (iSocket < 0) {
    const int iError = errno;
    Log("Failed to open L2CAP socket for Attrib server (%d): (%d) %s", iSocket, iError, std::strerror(iError));
    return false;
  }
  m_Listening.Set(iSocket);
  return true;
}

// PSM and CID exclude each other: this server sets the PSM and leaves the CID at 0, InitBLE does
// the reverse. The address type has to match the transport.
bool CBTAttServer::InitBREDR() {
  m_Address.wPSM = kAttPSM;
  m_Address.wCID = 0;
  m_Address.bAddressType = 0;
  return Init(TransportBREDR);
}

bool CBTAttServer::InitBLE() {
  m_Address.wPSM = 0;
  m_Address.wCID = kAttCID;
  m_Address.bAddressType = 1;
  return Init(TransportLE);
}

bool CBTAttServer::Start() {
  FUNC_STATE_ENTRY("ATTS::S");
  const int iSocket = GetSocket();
  // Without a socket no system call is made, so errno would be stale; EBADF stands in for it in
  // the message below.
  int iResult = iSocket < 0 ? -1 : m_Sockets.BindL2CAP(iSocket, m_Address);
  if (iResult < 0) {
    const int iError = iSocket < 0 ? EBADF : errno;
    Log("Failed to bind L2CAP socket for Attrib server type %d (%d): (%d) %s", m_eTransport, iResult, iError, std::strerror(iError));
    return false;
  }
  iResult = m_Sockets.Listen(iSocket, kAttBacklog);
  if (iResult < 0) {
    const int iError = errno;
    Log("Failed to listen to L2CAP socket for Attrib server type %d (%d): (%d) %s", m_eTransport, iResult, iError, std::strerror(iError));
    return false;
  }
  // Registered last, because the multiplexer may call ReadInput as soon as it knows the handler,
  // and accepting needs a listening socket.
  if (!m_pListener || !m_pListener->AddHandler(this)) {
    Log("Failed to listen to L2CAP socket for Attrib server type %d (%d): (%d) %s", m_eTransport, -1, 0, "not registered");
    return false;
  }
  return true;
}

void CBTAttServer::Close() {
  FUNC_STATE_ENTRY("ATTS::C");
  m_Listening.Close(m_pListener, this);
}

void* CBTAttServer::ReadInput() {
  FUNC_STATE_ENTRY("ATTS::RI");
  btsock::SL2CAPAddress peer;
  std::string sPeer;
  const int iAccepted = m_Listening.Accept(peer, sPeer, "Att", "GATT");
  if (iAccepted < 0) return nullptr;
  // The request owns the accepted socket from here on. If registration fails, dropping the request
  // closes it.
  CStickyPtr<CBTAttRequest> pRequest(new AutoDeleteThreadObjectImpl<CBTAttRequest>(m_pStore.Get(), iAccepted, sPeer, m_pListener));
  if (!m_pListener || !m_pListener->AddHandler(pRequest.Get())) return nullptr;
  // Runs on the multiplexer's thread like the client's own ReadInput, so the manager hears of the
  // connection before any of its PDUs is handled.
  pRequest->Accept();
  return nullptr;
}

// ---- The pair --------------------------------------------------------------------------------

CBTTwoAttServers::CBTTwoAttServers(btsock::IBluetoothSockets& sockets, CSocketTrafficListener* pListener,
                                   const unsigned char abAddress[6])
    : m_Sockets(sockets), m_pListener(pListener) {
  std::memcpy(m_abAddress, abAddress, 6);
}

CBTTwoAttServers::~CBTTwoAttServers() = default;

bool CBTTwoAttServers::Start() {
  FUNC_STATE_ENTRY("ATT2::S");
  CStickyPtr<CBTAttServer> pBREDR;
  CStickyPtr<CBTAttServer> pLE;
  {
    CMutexProtection lock(m_mx);
    // A stored LE server marks the pair as started, even if that start failed; Disconnect must
    // come before another try.
    if (m_pLE) return false;
    pBREDR = m_pBREDR;
  }
  bool bStarted = true;
  if (!pBREDR) {
    pBREDR.Reset(new AutoDeleteThreadObjectImpl<CBTAttServer>(m_Sockets, m_pListener, m_abAddress, this));
    bStarted = pBREDR->InitBREDR() && pBREDR->Start();
  }
  pLE.Reset(new AutoDeleteThreadObjectImpl<CBTAttServer>(m_Sockets, m_pListener, m_abAddress, this));
  // bStarted stands last so that the LE server is tried even when the BR/EDR one failed.
  bStarted = pLE->InitBLE() && pLE->Start() && bStarted;
  CMutexProtection lock(m_mx);
  // Both are kept even after a failure, so that Disconnect can close whichever did start.
  m_pBREDR = pBREDR;
  m_pLE = pLE;
  return bStarted;
}

void CBTTwoAttServers::Disconnect() {
  FUNC_STATE_ENTRY("ATT2::D");
  CStickyPtr<CBTAttServer> pBREDR;
  CStickyPtr<CBTAttServer> pLE;
  {
    CMutexProtection lock(m_mx);
    pBREDR = m_pBREDR;
    pLE = m_pLE;
    // Taken out under the lock and closed after it, since closing involves the multiplexer. A
    // second call finds both empty and does nothing.
    m_pBREDR.Reset();
    m_pLE.Reset();
  }
  // The servers hold the pair as their store: closed, they let it go.
  if (pBREDR) pBREDR->Close();
  if (pLE) pLE->Close();
}

void CBTTwoAttServers::SetDeviceName(const char* szName) {
  CMutexProtection lock(m_mx);
  // Null counts as an empty name, for which GetDeviceName returns false.
  m_sName = szName ? szName : "";
}

void CBTTwoAttServers::SetConnectionManagement(IConnectionProtocolManagement* pManagement) {
  CMutexProtection lock(m_mx);
  // Borrowed, not owned. Clients fetch it once when they are accepted, so it has to stay valid
  // while any of them still reports to it.
  m_pManager = pManagement;
}

bool CBTTwoAttServers::GetLocalAddress(std::string& sAddress) {
  // A Bluetooth address as text needs 18 bytes with its terminator. No lock is taken, as
  // m_abAddress is written only in the constructor.
  char sz[30];
  (void)_ba2str(m_abAddress, sz, sizeof(sz));
  sAddress = sz;
  return true;
}

bool CBTTwoAttServers::GetDeviceName(std::string& sName) {
  CMutexProtection lock(m_mx);
  if (m_sName.empty()) return false;
  sName = m_sName;
  return true;
}

IConnectionProtocolManagement* CBTTwoAttServers::GetConnectionManagement() {
  CMutexProtection lock(m_mx);
  return m_pManager;
}

}  // namespace BT
