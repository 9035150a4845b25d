// The TLS handshake's shared part: handshake records split into messages
// (joined over records), dispatch by role, change cipher spec, alerts,
// Finished; and the record-layer-only stand-in CNoTLSHandshake.
#include "security/tls/TLSHandshake.h"

#include <nettle/memops.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "core/FunctionState.h"
#include "core/TextConversion.h"
#include "security/tls/RSAKeyExchange.h"
#include "security/tls/SecretRandom.h"
#include "security/tls/TLSHandshakeSupport.h"

namespace {

// Turns the contents of incoming records into handshake steps for both roles.
// HandleHandshakeMessages cuts out whole messages, and HandleMessage adds each to the running hash
// and passes it to the handler for its type and the session's role. Outgoing messages take the
// reverse path through MakeHandshakeMessage and SendHandshakeMessage, which hashes before sending,
// so both ends can compare the same transcript in Finished. Progress lives in the session's
// STLSHandshakeState, guarded by the session lock; only the two protocol options are process-wide.
// CNoTLSHandshake fills the same interface without being able to negotiate.
std::atomic<bool> g_bAllowSSL3{false};
// Atomic because the options belong to no session, so no session lock covers them. Both start as
// false: SSL 3.0 and 3DES have to be switched on.
std::atomic<bool> g_bAllow3DES{false};

using tls::kSeverity0;
using tls::kSeverity1;
using tls::kSeverity3;

// Returns false so that a handler can refuse and leave in one statement.
bool RefuseUnexpected(CStdSecureSession& session) {
  session.GetSessionLock().AssertHeld();
  session.SendFatalAlert_Unprotected(ETLSDescriptionType::UnexpectedMessage);
  return false;
}

}  // namespace

// ---- Options and helpers -------------------------------------------------------------------------

namespace tls {

// Each flag is stored on its own and read at the moment it is needed, so a change also reaches
// handshakes already under way.
void SetProtocolOptions(const STLSProtocolOptions& options) {
  g_bAllowSSL3.store(options.bAllowSSL3);
  g_bAllow3DES.store(options.bAllow3DES);
}

STLSProtocolOptions GetProtocolOptions() {
  STLSProtocolOptions options;
  options.bAllowSSL3 = g_bAllowSSL3.load();
  options.bAllow3DES = g_bAllow3DES.load();
  return options;
}

// Decides both what the client offers and what it accepts from the server. A code that is not in
// the table is refused.
bool IsSuiteAllowed(uint16_t wSuite) {
  for (const SCipherSuite& suite : s_CipherSuites) {
    if (suite.wCode != wSuite) continue;
    return suite.eKind != ECipherKind::TripleDES || g_bAllow3DES.load();
  }
  return false;
}

// Puts the 4-byte header before the body: one byte of type, three of length. The length leaves out
// the header, so a 12-byte body gives a 16-byte message; HandleHandshakeMessages adds the 4 back
// when it reads one.
std::string MakeHandshakeMessage(ETLSHandshakeType eType, const std::string& sBody) {
  std::string s;
  s += static_cast<char>(eType);
  AppendNumber(s, static_cast<uint32_t>(sBody.size()), 3);
  s += sBody;
  return s;
}

// Adds a whole message, header included, to the running hashes behind Finished and the master
// secret's session. Both ends must feed the same bytes in the same order, or their Finished values
// differ.
void HashHandshakeMessage(CStdSecureSession& session, const uint8_t* pData, int iLength) {
  session.GetSessionLock().AssertHeld();
  session.UpdateHandshakeHash_Unprotected(pData, iLength);
  if (!session.IsHandshakeDump_Unprotected()) return;
  Log(session, kSeverity0, L"Update-Handshake", [&](CXMLLogMessage& msg) {
    // Two digits per byte, high half first: byte 2 of the message fills positions 4 and 5.
    std::string sHex(static_cast<size_t>(iLength) * 2, '\0');
    for (int i = 0; i < iLength; ++i) {
      sHex[static_cast<size_t>(2 * i)] = mu::IntToHexChar(pData[i] >> 4);
      sHex[static_cast<size_t>(2 * i + 1)] = mu::IntToHexChar(pData[i] & 0x0F);
    }
    msg.AddParameter(L"Data", sHex);
  });
}

// Hashes the message if asked and sends it as handshake content. The hash keeps the message even
// when the send fails, so a failed send has to end the session; repeating it would count the
// message twice.
bool SendHandshakeMessage(CStdSecureSession& session, const std::string& sMessage, bool bHash) {
  session.GetSessionLock().AssertHeld();
  const int iLength = static_cast<int>(sMessage.size());
  if (bHash) HashHandshakeMessage(session, Bytes(sMessage), iLength);
  return session.SendHandshakeLayerRecord_Unprotected(ETLSContentType::Handshake, Bytes(sMessage), iLength);
}

// Four bytes of the current time, high byte first, then random bytes. False means the random
// source failed and the buffer must not be used.
bool MakeHelloRandom(uint8_t abyRandom[TLS_RANDOM_SIZE]) {
  const uint32_t uiNow = static_cast<uint32_t>(time(nullptr));
  // The shifts run 24, 16, 8, 0: a time of 0x12345678 is written as 12 34 56 78.
  for (int i = 0; i < 4; ++i) abyRandom[i] = static_cast<uint8_t>(uiNow >> (8 * (3 - i)));
  return GetSecretRandomBytes(abyRandom + 4, TLS_RANDOM_SIZE - 4);
}

// Wraps one certificate, in binary form, as a list of one. Without a certificate the body is just
// a list length of 0, which is a valid empty list.
std::string MakeCertificateMessage(const std::string& sCertificate) {
  std::string sBody;
  const uint32_t n = static_cast<uint32_t>(sCertificate.size());
  if (n == 0) {
    AppendNumber(sBody, 0, 3);
  } else {
    // The list length also counts the certificate's own 3-byte length: 1000 bytes of certificate
    // are written as 1003, then 1000.
    AppendNumber(sBody, n + 3, 3);
    AppendNumber(sBody, n, 3);
    sBody += sCertificate;
  }
  return MakeHandshakeMessage(ETLSHandshakeType::Certificate, sBody);
}

// Used where a length field does not fit the data, or a message is longer than the permitted
// maximum. Like the other refusals it ends the session and returns false.
bool RefuseMalformed(CStdSecureSession& session, ETLSHandshakeType eType) {
  session.GetSessionLock().AssertHeld();
  Log(session, kSeverity3, L"Handshake message overruns its length",
      [&](CXMLLogMessage& msg) { msg.AddParameter(L"Type", static_cast<int>(eType)); });
  session.SendFatalAlert_Unprotected(ETLSDescriptionType::HandshakeFailure);
  return false;
}

}  // namespace tls

// ---- CTLSHandshake: records ----------------------------------------------------------------------

CTLSHandshake& CTLSHandshake::Get() {
  // One object can serve all sessions, because the handlers keep what they learn in the session
  // passed to them.
  static CTLSHandshake s_handshake;
  return s_handshake;
}

bool CTLSHandshake::HandleChangeCipherSpec(CStdSecureSession& session, const uint8_t* pData, int iLength) {
  FUNC_STATE_ENTRY("SSS::HCCSR");
  session.GetSessionLock().AssertHeld();
  STLSHandshakeState& state = session.GetHandshakeState_Unprotected();
  // One byte, 1; never twice, never inside a handshake message.
  if (iLength != 1 || pData[0] != 1 || session.IsPeerCipherChanged_Unprotected() ||
      !state.sPartialMessage.empty())
    return RefuseUnexpected(session);
  // Without a pre-master secret or keys the record is logged and dropped, and the session goes on.
  // The peer's cipher then stays unchanged, so HandleFinished refuses a Finished that follows.
  if (!session.IsPreMasterSecretKnown_Unprotected() || !session.SetPeerCipherChanged_Unprotected()) {
    tls::Log(session, kSeverity3, L"Peer changing cipher without pre-master-secret");
    return true;
  }
  tls::Log(session, kSeverity1, L"Peer Changing Cipher");
  return true;
}

bool CTLSHandshake::HandleAlert(CStdSecureSession& session, const uint8_t* pData, int iLength) {
  session.GetSessionLock().AssertHeld();
  if (iLength < 2) return RefuseUnexpected(session);
  const int iLevel = pData[0];
  const int iDescription = pData[1];
  tls::Log(session, kSeverity3, L"Received alert", [&](CXMLLogMessage& msg) {
    msg.AddParameter(L"Type", iLevel);
    msg.AddParameter(L"Description", iDescription);
  });
  // An alert of any other level is only logged. A fatal one ends the session at once, with no
  // alert sent in reply.
  if (iLevel != static_cast<int>(ETLSAlertLevelType::Fatal)) return true;
  session.HandleFatalError_Unprotected();
  return false;
}

// Message and record boundaries are independent: a record may hold several messages, or only a
// piece of one. Whole messages are handled in order, and an unfinished tail waits in
// sPartialMessage. If 10 bytes arrive of a message whose header announces 100, it needs 104; the
// 10 are kept, and the next 94 complete it.
bool CTLSHandshake::HandleHandshakeMessages(CStdSecureSession& session, const uint8_t* pData, int iLength) {
  FUNC_STATE_ENTRY("SSS::HHR");
  session.GetSessionLock().AssertHeld();
  STLSHandshakeState& state = session.GetHandshakeState_Unprotected();
  // A message continued from the last record: joined first.
  std::string sJoined;
  if (!state.sPartialMessage.empty()) {
    // The swap empties the stored part, so a change of cipher after a completed message is not
    // taken to be inside one. It also lets the tail be stored again below while pMessage still
    // points into sJoined.
    sJoined.swap(state.sPartialMessage);
    tls::AppendBytes(sJoined, pData, iLength);
    pData = tls::Bytes(sJoined);
    iLength = static_cast<int>(sJoined.size());
  }
  int iOffset = 0;
  while (iOffset < iLength) {
    const int iLeft = iLength - iOffset;
    const uint8_t* pMessage = pData + iOffset;
    int iMessage = 0;
    // With fewer than 4 bytes the length is not yet known; iMessage stays 0 and the bytes are kept
    // as a tail. Otherwise it is at least 4, so the loop always moves on, even past a message with
    // an empty body.
    if (iLeft >= 4) iMessage = 4 + ((pMessage[1] << 16) | (pMessage[2] << 8) | pMessage[3]);
    // Checked before the tail is stored, so a header announcing a huge length cannot make the
    // session collect that much.
    if (iMessage > TLS_MAX_HANDSHAKE_MESSAGE)
      return tls::RefuseMalformed(session, static_cast<ETLSHandshakeType>(pMessage[0]));
    if (iLeft < 4 || iLeft < iMessage) {
      // Its end comes in the next record.
      state.sPartialMessage.assign(reinterpret_cast<const char*>(pMessage), static_cast<size_t>(iLeft));
      return true;
    }
    if (!HandleMessage(session, pMessage, iMessage)) return false;
    // Catches a session that failed although the handler returned true; the messages left in this
    // record must not be acted on.
    if (session.GetSessionState_Unprotected() == ESecureSessionState::Failed) return false;
    iOffset += iMessage;
  }
  return true;
}

// Expects exactly one whole message, so pMessage holds at least the 4 header bytes. Types that
// only one role may receive are refused in the other, and unknown types are logged and refused.
bool CTLSHandshake::HandleMessage(CStdSecureSession& session, const uint8_t* pMessage, int iLength) {
  session.GetSessionLock().AssertHeld();
  const ETLSHandshakeType eType = static_cast<ETLSHandshakeType>(pMessage[0]);
  const uint8_t* pBody = pMessage + 4;
  const int iBody = iLength - 4;
  const bool bServer = session.IsServerRole_Unprotected();
  // The peer's Finished is checked against a value computed before it
  // arrived; everything else the peer sends joins the hashes first.
  tls::HashHandshakeMessage(session, pMessage, iLength);
  switch (eType) {
    case ETLSHandshakeType::ClientHello:
      return bServer ? HandleClientHello(session, pBody, iBody) : RefuseUnexpected(session);
    case ETLSHandshakeType::ClientKeyExchange:
      return bServer ? HandleClientKeyExchange(session, pBody, iBody) : RefuseUnexpected(session);
    case ETLSHandshakeType::ServerHello:
      return !bServer ? HandleServerHello(session, pBody, iBody) : RefuseUnexpected(session);
    case ETLSHandshakeType::Certificate:
      return !bServer ? HandleServerCertificate(session, pBody, iBody) : RefuseUnexpected(session);
    case ETLSHandshakeType::ServerHelloDone:
      return !bServer ? HandleServerHelloDone(session) : RefuseUnexpected(session);
    case ETLSHandshakeType::CertificateRequest:
      return HandleCertificateRequest(session);
    case ETLSHandshakeType::Finished:
      return HandleFinished(session, pBody, iBody);
    default:
      break;
  }
  tls::Log(session, kSeverity0, L"Handshake Message Arrived", [&](CXMLLogMessage& msg) {
    msg.AddParameter(L"Type", static_cast<int>(pMessage[0]));
    msg.AddParameter(L"Size", iBody);
  });
  return RefuseUnexpected(session);
}

// ---- Both roles ----------------------------------------------------------------------------------

bool CTLSHandshake::HandleCertificateRequest(CStdSecureSession& session) {
  session.GetSessionLock().AssertHeld();
  FUNC_STATE_ENTRY("SSS::SdCer");
  // Answered with the unit's certificate and no certificate verify: a
  // server that insists on client certificates then refuses the unit.
  std::shared_ptr<const SServerCredentials> spCredentials = session.TakeServerCredentials_Unprotected();
  // The credentials hold the certificate as Base64 text, while the message carries the binary
  // form. If nothing comes out, MakeCertificateMessage sends an empty list.
  const std::string sCertificate = tls::DecodeBase64Text(spCredentials->sCertificate);
  if (!tls::SendHandshakeMessage(session, tls::MakeCertificateMessage(sCertificate))) {
    session.HandleFatalError_Unprotected();
    return false;
  }
  tls::Log(session, kSeverity1, L"Sent Certificate Message");
  return true;
}

// Tells the peer that all later records are protected, then switches the own side. It is a record
// type of its own and not a handshake message, so it does not enter the hashes.
bool CTLSHandshake::ChangeCipher(CStdSecureSession& session) {
  session.GetSessionLock().AssertHeld();
  FUNC_STATE_ENTRY("SSS::CC");
  const uint8_t byChange = 1;
  // A repeated call succeeds without sending a second record.
  if (session.IsLocalCipherChanged_Unprotected()) return true;
  // The record must leave before the switch, because it still goes out under the old state. The
  // switch itself fails when no keys are set.
  if (!session.SendHandshakeLayerRecord_Unprotected(ETLSContentType::ChangeCipherSpec, &byChange, 1) ||
      !session.SetLocalCipherChanged_Unprotected()) {
    session.SendFatalAlert_Unprotected(ETLSDescriptionType::HandshakeFailure);
    return false;
  }
  tls::Log(session, kSeverity1, L"Sent Change Cipher Message");
  return true;
}

// Sends the value computed by the last CalculateVerifyHandshakeData_Unprotected, so the caller
// must run that first, and ChangeCipher before it, for the message to leave protected.
bool CTLSHandshake::SendFinished(CStdSecureSession& session) {
  session.GetSessionLock().AssertHeld();
  FUNC_STATE_ENTRY("SSS::FH");
  const bool bServer = session.IsServerRole_Unprotected();
  std::string sBody;
  if (session.IsTLSVersion_Unprotected()) {
    uint8_t abyVerify[TLS_VERIFY_DATA_SIZE];
    // The argument asks for the client's value, so !bServer picks the own side's. HandleFinished
    // passes bServer to get the peer's.
    session.GetVerifyData_Unprotected(!bServer, abyVerify);
    tls::AppendBytes(sBody, abyVerify, TLS_VERIFY_DATA_SIZE);
    tls::WipeSecret(abyVerify, sizeof(abyVerify));
  } else {
    uint8_t abyFinished[SSL3_FINISHED_SIZE];
    session.GetSSLFinished_Unprotected(!bServer, abyFinished);
    tls::AppendBytes(sBody, abyFinished, SSL3_FINISHED_SIZE);
    tls::WipeSecret(abyFinished, sizeof(abyFinished));
  }
  // The client's Finished joins the hashes (the server's covers it); the
  // server's is the last message and joins nothing.
  if (!tls::SendHandshakeMessage(session, tls::MakeHandshakeMessage(ETLSHandshakeType::Finished, sBody), !bServer)) {
    session.HandleFatalError_Unprotected();
    return false;
  }
  tls::Log(session, kSeverity1, L"Sent Handshake Finish Message");
  return true;
}

// Proves that the peer holds the same keys and saw the same messages. The client has already sent
// its own Finished and is then done; the server still has to answer with its change of cipher and
// Finished.
bool CTLSHandshake::HandleFinished(CStdSecureSession& session, const uint8_t* pBody, int iLength) {
  session.GetSessionLock().AssertHeld();
  FUNC_STATE_ENTRY("SSS::HFHM");
  STLSHandshakeState& state = session.GetHandshakeState_Unprotected();
  const bool bServer = session.IsServerRole_Unprotected();
  // Only after the key exchange and the peer's change of cipher, once.
  if (!state.bKeyExchanged || !session.IsPeerCipherChanged_Unprotected() || state.bFinishedReceived)
    return RefuseUnexpected(session);
  // Set before the comparison, so there is a single attempt, whatever its outcome.
  state.bFinishedReceived = true;
  bool bMatch = false;
  if (session.IsTLSVersion_Unprotected()) {
    uint8_t abyExpected[TLS_VERIFY_DATA_SIZE];
    session.GetVerifyData_Unprotected(bServer, abyExpected);
    // The length is tested first, so a short body is never read past its end. memeql_sec takes the
    // same time wherever the bytes differ, which keeps the timing from telling how much matched.
    bMatch = iLength == TLS_VERIFY_DATA_SIZE && memeql_sec(abyExpected, pBody, TLS_VERIFY_DATA_SIZE);
    tls::WipeSecret(abyExpected, sizeof(abyExpected));
  } else {
    uint8_t abyExpected[SSL3_FINISHED_SIZE];
    session.GetSSLFinished_Unprotected(bServer, abyExpected);
    bMatch = iLength == SSL3_FINISHED_SIZE && memeql_sec(abyExpected, pBody, SSL3_FINISHED_SIZE);
    tls::WipeSecret(abyExpected, sizeof(abyExpected));
  }
  if (!bMatch) {
    tls::Log(session, kSeverity3, L"Failed to verify finished message");
    session.SendFatalAlert_Unprotected(ETLSDescriptionType::DecryptError);
    return false;
  }
  tls::Log(session, kSeverity1, L"Finished Handshake Verified");
  if (bServer) {
    if (!ChangeCipher(session)) return false;
    // Now covering the client's Finished.
    session.CalculateVerifyHandshakeData_Unprotected();
    if (!SendFinished(session)) return false;
  }
  // Runs last, since it releases the output that Send has held back; application data must not
  // leave before the peer's Finished has been verified.
  if (!session.CompleteHandshake_Unprotected()) {
    session.HandleFatalError_Unprotected();
    return false;
  }
  return true;
}

// ---- The stand-in --------------------------------------------------------------------------------

CNoTLSHandshake& CNoTLSHandshake::Get() {
  static CNoTLSHandshake s_handshake;
  return s_handshake;
}

// Unlike CTLSHandshake, a change of cipher without keys is refused here and not dropped, and no
// handshake state is consulted.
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
                                 // A byte that did not arrive is logged as -1: an alert of one
                                 // byte shows its level and a description of -1.
                                 msg.AddParameter(L"Level", iLength > 0 ? static_cast<int>(pData[0]) : -1);
                                 msg.AddParameter(L"Description", iLength > 1 ? static_cast<int>(pData[1]) : -1);
                               });
  return true;
}

// The content is not looked at: with no handshake to answer it, any handshake message ends the
// session.
bool CNoTLSHandshake::HandleHandshakeMessages(CStdSecureSession& session, const uint8_t*, int) {
  session.GetSessionLock().AssertHeld();
  CXMLLogMessage::SendSevereText(session.GetLogger_Unprotected(), IBaseLogger::Error,
                                 L"TLS handshake not available");
  session.SendFatalAlert_Unprotected(ETLSDescriptionType::HandshakeFailure);
  return false;
}

// Only logs the error. Nothing is sent and the session's state is left as it is.
void CNoTLSHandshake::StartClientHandshake(CStdSecureSession& session) {
  session.GetSessionLock().AssertHeld();
  CXMLLogMessage::SendSevereText(session.GetLogger_Unprotected(), IBaseLogger::Error,
                                 L"TLS handshake not available");
}
