// The SDP server and its request contexts (see SDPServer.h).
#include "control/bluetooth/SDPServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control/bluetooth/BTLog.h"
#include "core/FunctionState.h"
#include "core/Numbers.h"

namespace BT {

namespace {
// Serves SDP clients from one shared set of records, with the multiplexer driving everything once
// Start has registered the listening socket. CBTSDPServer::ReadInput accepts a client and
// registers a CBTSDPRequestContext for it; on later readable events that context's Perform
// receives a PDU, has the server build the answer under the records' lock and sends it back. Each
// context holds the server through a sticky pointer, so it can still reach the records and the
// sockets after Disconnect has ended the listening.
constexpr uint16_t kSDPPSM = 1;
constexpr int kSDPBacklog = 5;
// An answer's own bytes around its attribute lists: the PDU header, the
// byte count, the list's header and the continuation state.
constexpr int kAnswerFraming = 5 + 2 + 3 + 1;
// A 5-byte PDU header followed by as many parameter bytes as its 16-bit length can announce: 5 +
// 65535 = 65540.
constexpr size_t kLargestRequest = 5 + 0xFFFF;
}  // namespace

CBTSDPServer::CBTSDPServer(btsock::IBluetoothSockets& sockets, CSocketTrafficListener* pListener)
    : m_Sockets(sockets), m_pListener(pListener), m_Listening(sockets) {}

CBTSDPServer::~CBTSDPServer() = default;

// Until m_Listening takes the descriptor over, it belongs to this method, so a failed bind or
// listen closes it before returning.
bool CBTSDPServer::Start() {
  FUNC_STATE_ENTRY("SDPS::S");
  const int iSocket = m_Sockets.OpenL2CAP();
  if (iSocket < 0) {
    // errno is copied first because the logging and close calls that follow may change it.
    const int iError = errno;
    Log("Failed to open L2CAP socket for SDP server (%d): (%d) %s", iSocket, iError, std::strerror(iError));
    return false;
  }
  btsock::SL2CAPAddress address;
  address.wPSM = kSDPPSM;
  int iResult = m_Sockets.BindL2CAP(iSocket, address);
  if (iResult < 0) {
    const int iError = errno;
    Log("Failed to bind L2CAP socket for SDP server (%d): (%d) %s", iResult, iError, std::strerror(iError));
    ::close(iSocket);
    return false;
  }
  iResult = m_Sockets.Listen(iSocket, kSDPBacklog);
  if (iResult < 0) {
    const int iError = errno;
    Log("Failed to listen to L2CAP socket for SDP server (%d): (%d) %s", iResult, iError, std::strerror(iError));
    ::close(iSocket);
    return false;
  }
  // Stored before the registration so that GetSocket already reports the descriptor when the
  // multiplexer is handed this handler.
  m_Listening.Set(iSocket);
  if (!m_pListener || !m_pListener->AddHandler(this)) {
    Log("Failed to listen to L2CAP socket for SDP server (%d): (%d) %s", -1, 0, "not registered");
    m_Listening.Set(-1);
    return false;
  }
  return true;
}

void CBTSDPServer::Disconnect() {
  FUNC_STATE_ENTRY("SDPS::D");
  m_Listening.Close(m_pListener, this);
}

bool CBTSDPServer::AddSDPService() {
  CMutexProtection lock(m_mx);
  m_Services.AddSDPService();
  return true;
}

bool CBTSDPServer::AddDeviceInformationService(const unsigned char* pRecord, int iLength) {
  // Four 16-bit words need 8 bytes; a longer record is accepted and the rest ignored. Each word is
  // low byte first, so 34 12 becomes 0x1234.
  if (!pRecord || iLength < 8) return false;
  SBTDeviceInformation info;
  info.wVendorIDSource = static_cast<uint16_t>(mu::TwoBytesToIntLE(pRecord));
  info.wVendorID = static_cast<uint16_t>(mu::TwoBytesToIntLE(pRecord + 2));
  info.wProductID = static_cast<uint16_t>(mu::TwoBytesToIntLE(pRecord + 4));
  info.wVersion = static_cast<uint16_t>(mu::TwoBytesToIntLE(pRecord + 6));
  CMutexProtection lock(m_mx);
  (void)m_Services.AddDeviceInformationService(info);
  return true;
}

bool CBTSDPServer::AddGATTService() {
  CMutexProtection lock(m_mx);
  (void)m_Services.AddGATTService();
  return true;
}

bool CBTSDPServer::AddRFCommService(const char* szName, const unsigned char* pServiceID, int iChannel) {
  if (!pServiceID) return false;
  CMutexProtection lock(m_mx);
  (void)m_Services.AddRFCommService(szName, pServiceID, iChannel);
  return true;
}

bool CBTSDPServer::Answer(const unsigned char* pPDU, size_t nLength, std::vector<unsigned char>& answer, int iRoomLimit) {
  CMutexProtection lock(m_mx);
  return m_Services.Answer(pPDU, nLength, answer, iRoomLimit);
}

CBTServicesVector CBTSDPServer::Services() const {
  // The returned copy is complete before the lock is released, so the caller can walk it while
  // records are still being added.
  CMutexProtection lock(m_mx);
  return m_Services;
}

void CBTSDPServer::RemoveContext(ISocketTrafficHandler* pContext) {
  // The result is dropped because ReadInput also closes a context whose registration has just
  // failed, and that one may not be found.
  if (m_pListener && pContext) (void)m_pListener->RemoveHandler(pContext);
}

void* CBTSDPServer::ReadInput() {
  FUNC_STATE_ENTRY("SDPS::RI");
  btsock::SL2CAPAddress peer;
  std::string sPeer;
  const int iAccepted = m_Listening.Accept(peer, sPeer, "SDP", "SDP");
  if (iAccepted < 0) return nullptr;
  // The local sticky pointer keeps the context alive through the registration and, if that fails,
  // through Close, which gives the accepted socket back.
  CStickyPtr<CBTSDPRequestContext> pContext(new AutoDeleteThreadObjectImpl<CBTSDPRequestContext>(iAccepted, *this, peer));
  if (!m_pListener || !m_pListener->AddHandler(pContext.Get())) pContext->Close();
  return nullptr;
}

// ---- A client --------------------------------------------------------------------------------

CBTSDPRequestContext::CBTSDPRequestContext(int iSocket, CBTSDPServer& server, const btsock::SL2CAPAddress& peer)
    : m_iSocket(iSocket), m_iKey(iSocket), m_pServer(&server), m_Peer(peer) {}

// Covers a context that was never closed; after Close the member is -1 and the descriptor is not
// closed twice.
CBTSDPRequestContext::~CBTSDPRequestContext() {
  CMutexProtection lock(m_mx);
  if (m_iSocket >= 0) ::close(m_iSocket);
  m_iSocket = -1;
}

void CBTSDPRequestContext::Close() {
  FUNC_STATE_ENTRY("SDPC::C");
  int iSocket = -1;
  {
    CMutexProtection lock(m_mx);
    iSocket = m_iSocket;
    // A Close that follows a finished one ends here. The lock is dropped after this check because
    // the multiplexer must not be called while it is held.
    if (iSocket < 0) return;
  }
  // Off the multiplexer while the descriptor is still its key and open.
  m_pServer->RemoveContext(this);
  // GetSocket reads this atomic key and not m_iSocket, so it never has to wait for m_mx, which
  // Perform holds for a whole request.
  m_iKey.store(-1, std::memory_order_release);
  CMutexProtection lock(m_mx);
  ::close(m_iSocket);
  m_iSocket = -1;
}

void CBTSDPRequestContext::Perform() {
  FUNC_STATE_ENTRY("SDPC::P");
  CMutexProtection lock(m_mx);
  if (m_iSocket < 0) return;
  // The whole PDU in one receive, into room for the largest a header can
  // announce (one packet a PDU: nothing is split).
  m_vRequest.resize(kLargestRequest);
  // MSG_DONTWAIT keeps the multiplexer's thread from blocking here when nothing is waiting.
  const ssize_t nRead = ::recv(m_iSocket, m_vRequest.data(), m_vRequest.size(), MSG_DONTWAIT);
  if (nRead <= 0) return;
  int iMTU = btsock::kDefaultL2CAPMTU;
  if (m_pServer->Sockets().GetL2CAPOutgoingMTU(m_iSocket, iMTU) != 0) {
    const int iError = errno;
    Log("Failed to get L2CAP options from SDP request (%d): (%d) %s", -1, iError, std::strerror(iError));
    return;
  }
  // An answer never exceeds what the peer can take in one packet.
  const int iRoomLimit = iMTU > kAnswerFraming ? iMTU - kAnswerFraming : 1;
  // With an outgoing MTU of 672 the lists get 661 bytes and the 11 bytes of framing fill the
  // packet; the limit never falls below 1. False means there is nothing to send.
  if (!m_pServer->Answer(m_vRequest.data(), static_cast<size_t>(nRead), m_vAnswer, iRoomLimit)) return;
  const ssize_t nSent = ::send(m_iSocket, m_vAnswer.data(), m_vAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (nSent != static_cast<ssize_t>(m_vAnswer.size())) {
    const int iError = errno;
    // The first byte is the PDU ID, and 0x01 marks an SDP error response.
    Log(m_vAnswer[0] == 0x01 ? "Failed to send error response (%d): (%d) %s" : "Failed to send SDP reply (%d): (%d) %s",
        static_cast<int>(nSent), iError, std::strerror(iError));
  }
}

}  // namespace BT
