// CNoTLSHandshake: the stand-in for the handshake in both roles.
#include "security/tls/TLSHandshake.h"

#include "core/XmlLogMessage.h"
#include "security/tls/StdSecureSession.h"

CNoTLSHandshake& CNoTLSHandshake::Get() {
  static CNoTLSHandshake s_handshake;
  return s_handshake;
}

bool CNoTLSHandshake::HandleChangeCipherSpec(CStdSecureSession& session, const uint8_t* pData, int iLength) {
  session.GetSessionLock().AssertHeld();
  // The one message of this type is the single byte 1.
  if (iLength != 1 || pData[0] != 1 || !session.SetPeerCipherChanged_Unprotected()) {
    session.SendFatalAlert_Unprotected(ETLSDescriptionType::UnexpectedMessage);
    return false;
  }
  return true;
}

bool CNoTLSHandshake::HandleAlert(CStdSecureSession& session, const uint8_t* pData, int iLength) {
  session.GetSessionLock().AssertHeld();
  CXMLLogMessage::SendIfWanted(session.GetLogger_Unprotected(), IBaseLogger::Warning, L"TLS alert received",
                               [&](CXMLLogMessage& msg) {
                                 msg.AddParameter(L"Level", iLength > 0 ? static_cast<int>(pData[0]) : -1);
                                 msg.AddParameter(L"Description", iLength > 1 ? static_cast<int>(pData[1]) : -1);
                               });
  return true;
}

bool CNoTLSHandshake::HandleHandshakeMessages(CStdSecureSession& session, const uint8_t*, int) {
  session.GetSessionLock().AssertHeld();
  CXMLLogMessage::SendSevereText(session.GetLogger_Unprotected(), IBaseLogger::Error,
                                 L"TLS handshake not available");
  session.SendFatalAlert_Unprotected(ETLSDescriptionType::HandshakeFailure);
  return false;
}

void CNoTLSHandshake::StartClientHandshake(CStdSecureSession& session) {
  session.GetSessionLock().AssertHeld();
  CXMLLogMessage::SendSevereText(session.GetLogger_Unprotected(), IBaseLogger::Error,
                                 L"TLS handshake not available");
}
