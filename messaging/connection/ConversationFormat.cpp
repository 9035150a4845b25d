// Conversation: the entry point for readable input on a context. An
// accepted stream starts in format 0 and the first byte it carries (peeked,
// not consumed) decides what it is: TLS (0x16) or the own secure session
// (0xCE), each put under the reader so that detection repeats on the
// decrypted stream; binary chunks (0x01); XML text ("<"); RTMP (0x03);
// anything else HTTP (within which RTSP requests and WebSocket upgrades are
// recognised). Then the reader of the format runs.
//
// A conversation that is refused, or whose format this unit cannot read, is
// closed at once with a log line: its socket would otherwise stay readable
// and be reported again on every poll.
#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"
#include "messaging/connection/BufferedConnectionReader.h"
#include "messaging/connection/MessagingConnectionContext.h"

namespace {

constexpr unsigned char BYTE_TLS_HANDSHAKE = 0x16;
constexpr unsigned char BYTE_OWN_SECURE = 0xCE;
constexpr unsigned char BYTE_CHUNK_HEADER = 0x01;
constexpr unsigned char BYTE_XML = '<';
constexpr unsigned char BYTE_RTMP_VERSION = 0x03;

}  // namespace

bool CMessagingConnnectionContext::Conversation() {
  FUNC_STATE_ENTRY("MCC::Conv");
  FUNC_STATE_PARAM_AS(m_cfConnectionFormat, FSP_INT32);
  CStickyScope self(static_cast<ILink*>(this));
  CStickyScope connectionScope;
  IInternetConnection* pConnection = GetConnection(connectionScope);
  if (!pConnection || !m_pHub || !m_pReader) return false;
  const bool bSecureAllowed = m_pHub->IsSecureConnectionAllowed();
  const bool bInsecureAllowed = m_pHub->IsInsecureConnectionAllowed();
  for (;;) {
    if (m_cfConnectionFormat != CF_UNKNOWN) return m_pReader ? RunFormatReader_Unprotected() : true;
    unsigned char byFirst = 0;
    if (m_pReader->ReadWithoutAdvance(&byFirst, 1) < 1)
      return m_pReader->GetConnectionStatus() != IConnection::ConnectionDisconnected;
    if (ApplyFirstByteRules_Unprotected(byFirst, bSecureAllowed, bInsecureAllowed) == FBR_REFUSED) {
      EndRefusedConversation_Unprotected();
      return false;
    }
  }
}

CMessagingConnnectionContext::EFirstByteResult
CMessagingConnnectionContext::ApplyFirstByteRules_Unprotected(unsigned char byFirst,
                                                              bool bSecureAllowed,
                                                              bool bInsecureAllowed) {
  FUNC_STATE_ENTRY("MCC::AFBR");
  m_mtxConversation.AssertHeld();
  FUNC_STATE_PARAM(byFirst);
  bool bTLSActive;
  bool bOwnSecureActive;
  {
    CMutexProtection lock(m_mtxConnection);
    bTLSActive = static_cast<bool>(m_pStdSecureSession);
    bOwnSecureActive = static_cast<bool>(m_pSecureConnection);
  }
  if (byFirst == BYTE_TLS_HANDSHAKE && !bTLSActive) {
    if (!bSecureAllowed) {
      LogStatusMessageWithMinimalConnectionParameters(L"SSL connection ignored");
      return FBR_REFUSED;
    }
    LogStatusMessageWithMinimalConnectionParameters(L"New SSL Connection");
    if (!SetStdSecureConnection()) {
      LogTextWithMinimalConnectionParameters(IBaseLogger::Error,
                                             L"No TLS layer available: connection closed");
      return FBR_REFUSED;
    }
    return FBR_GO_ON;
  }
  if (byFirst == BYTE_OWN_SECURE && !bOwnSecureActive) {
    if (!bSecureAllowed) {
      LogStatusMessageWithMinimalConnectionParameters(L"Legacy secure reliable connection ignored");
      return FBR_REFUSED;
    }
    LogStatusMessageWithMinimalConnectionParameters(L"New VRX Binary Secure TCP Connection");
    if (!SetSecureConnection()) {
      LogTextWithMinimalConnectionParameters(
          IBaseLogger::Error, L"No secure session layer available: connection closed");
      return FBR_REFUSED;
    }
    return FBR_GO_ON;
  }
  // The own secure layer does not count as security for this test.
  const bool bPlainAllowed = bInsecureAllowed || bTLSActive;
  if (byFirst == BYTE_CHUNK_HEADER || byFirst == BYTE_OWN_SECURE) {
    if (!bPlainAllowed) {
      LogStatusMessageWithMinimalConnectionParameters(L"Insecure VRX connection ignored");
      return FBR_REFUSED;
    }
    LogStatusMessageWithMinimalConnectionParameters(L"New VRX Binary TCP Connection");
    m_cfConnectionFormat = CF_VRX_BIN;
    m_Reading.m_eReadState = RS_LOOK_FOR_HEADER;
    return FBR_GO_ON;
  }
  if (byFirst == BYTE_XML) {
    if (!bPlainAllowed) {
      LogStatusMessageWithMinimalConnectionParameters(L"Insecure XML connection ignored");
      return FBR_REFUSED;
    }
    LogStatusMessageWithMinimalConnectionParameters(L"New VRX XML Connection");
    m_cfConnectionFormat = CF_VRX_XML;
    m_Reading.m_eReadState = RS_LOOK_FOR_HEADER;
    return FBR_GO_ON;
  }
  if (byFirst == BYTE_RTMP_VERSION) {
    if (!bPlainAllowed) {
      LogStatusMessageWithMinimalConnectionParameters(L"Insecure RTMP connection ignored");
      return FBR_REFUSED;
    }
    LogStatusMessageWithMinimalConnectionParameters(L"New RTMP Connection");
    m_cfConnectionFormat = CF_RTMP;
    if (!InitRTMPServer()) {
      LogTextWithMinimalConnectionParameters(IBaseLogger::Error,
                                             L"RTMP server set-up failed: connection closed");
      return FBR_REFUSED;
    }
    return FBR_GO_ON;
  }
  if (!bPlainAllowed) {
    LogStatusMessageWithMinimalConnectionParameters(L"Insecure default HTTP connection ignored");
    return FBR_REFUSED;
  }
  LogStatusMessageWithMinimalConnectionParameters(L"New Default HTTP Connection");
  m_cfConnectionFormat = CF_HTTP;
  m_eSendMode = SM_TCP;
  return FBR_GO_ON;
}

bool CMessagingConnnectionContext::RunFormatReader_Unprotected() {
  FUNC_STATE_ENTRY("MCC::RFR");
  m_mtxConversation.AssertHeld();
  switch (m_cfConnectionFormat) {
    case CF_VRX_XML:
      return ReadXML();
    case CF_VRX_BIN:
      return ReadBinaryChunks();
    case CF_RTMP:
      // A stream that cannot be read on is closed: left open, its socket
      // would be reported readable on every poll.
      if (ReadRTMP()) return true;
      EndRefusedConversation_Unprotected();
      return false;
    case CF_HTTP:
    case CF_RTSP:
    case CF_WEB_REQUEST_1:
      return ReadHTTP();
    case CF_WEBSOCKET:
      return ReadWebSocket();
    default:
      break;
  }
  // The other formats have readers of their own that this unit does not
  // carry.
  CXMLLogMessage::SendIfWanted(
      m_pLogger, IBaseLogger::Error, L"No reader for the conversation format: connection closed",
      [&](CXMLLogMessage& message) {
        const wchar_t* wszFormat =
            mu::EnumValueToText(m_cfConnectionFormat, g_ConFormatEnums, CON_FORMAT_ENUMS_COUNT);
        message.AddParameter(L"Format", wszFormat ? wszFormat : L"");
        AppendMinimalConnectionParameters(message);
      });
  EndRefusedConversation_Unprotected();
  return false;
}

void CMessagingConnnectionContext::EndRefusedConversation_Unprotected() {
  FUNC_STATE_ENTRY("MCC::ERC");
  m_mtxConversation.AssertHeld();
  Disconnect();
}

bool CMessagingConnnectionContext::SetStdSecureConnection() {
  FUNC_STATE_ENTRY("MCC::SSSC");
  ISecureLayersFactory* pFactory = m_pHub ? m_pHub->GetSecureLayersFactory() : nullptr;
  IStdSecureSession* pSession = pFactory ? pFactory->CreateStdSecureSession() : nullptr;
  if (!pSession) return false;
  CStickyPtr<IStdSecureSession> pHeld(pSession);
  pSession->SetLogger(m_pLogger);
  pSession->SetServerRole(m_bAccepted);
  pSession->SetHandshakeDump(m_pHub->GetTLSHandshakeDump());
  // The connection was made to an address: the server's certificate is
  // checked against the configured server name.
  if (!m_bAccepted) pSession->SetExpectedServerName(m_sRemoteTCPName.c_str());
  CStickyPtr<IStdSecureSession> pOldSession;  // released after the lock
  {
    CMutexProtection lock(m_mtxConnection);
    pOldSession = m_pStdSecureSession;
    m_pStdSecureSession = pSession;
    // The bytes read ahead so far (the peeked first byte included) are the
    // session's first input; it takes the reader over.
    CBufferedConnectionReader* pInnerReader = m_pReader;
    m_pReader = nullptr;
    pSession->SetInternalConnection(m_pCurrentConnection, pInnerReader);
    ReplaceReader_Unprotected(pSession);
  }
  return true;
}

bool CMessagingConnnectionContext::SetSecureConnection() {
  FUNC_STATE_ENTRY("MCC::SSC");
  ISecureLayersFactory* pFactory = m_pHub ? m_pHub->GetSecureLayersFactory() : nullptr;
  ISecureInternetConnection* pLayer = pFactory ? pFactory->CreateSecureInternetConnection() : nullptr;
  if (!pLayer) return false;
  CStickyPtr<ISecureInternetConnection> pHeld(pLayer);
  CStickyPtr<ISecureInternetConnection> pOldLayer;  // released after the lock
  CBufferedConnectionReader* pOldPrevious;
  {
    CMutexProtection lock(m_mtxConnection);
    pOldLayer = m_pSecureConnection;
    pOldPrevious = m_pPreviousReader;
    m_pSecureConnection = pLayer;
    // The raw reader stays with the context; the layer reads through it.
    m_pPreviousReader = m_pReader;
    m_pReader = nullptr;
    pLayer->SetWrappedConnection(m_pCurrentConnection, m_pPreviousReader);
    pLayer->SetLogger(m_pLogger);
    ReplaceReader_Unprotected(pLayer);
  }
  delete pOldPrevious;
  return true;
}

void CMessagingConnnectionContext::ResetSecureConnection() {
  FUNC_STATE_ENTRY("MCC::RSC");
  CMutexProtection lock(m_mtxConnection);
  if (m_pStdSecureSession) m_pStdSecureSession->Reset();
  if (m_pSecureConnection) m_pSecureConnection->Reset();
}
