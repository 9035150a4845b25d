// The client role of the handshake: the client hello, the server's hello,
// certificates and hello done, the check of the server's certificate, and
// the RSA client key exchange with the change of cipher and Finished.
#include <cstring>

#include "core/FunctionState.h"
#include "security/tls/CertificateCheck.h"
#include "security/tls/RSAKeyExchange.h"
#include "security/tls/SecretRandom.h"
#include "security/tls/TLSHandshakeSupport.h"

namespace {

using tls::kSeverity0;
using tls::kSeverity1;
using tls::kSeverity2;
using tls::kSeverity3;

// Carries the client from its hello to its Finished, each step leaving its result in the session's
// STLSHandshakeState for the next. StartClientHandshake sends the offer, HandleServerHello fixes
// version and suite, HandleServerCertificate stores the chain, and HandleServerHelloDone verifies
// it and sends key exchange, cipher change and Finished in one go. Flags in the state keep that
// order: a message out of turn ends the session through Refuse. The session lock must be held
// throughout, and by the time a Handle method returns false the session has already been ended.
bool Refuse(CStdSecureSession& session, ETLSDescriptionType eDescription) {
  session.GetSessionLock().AssertHeld();
  session.SendFatalAlert_Unprotected(eDescription);
  return false;
}

}  // namespace

// Builds the hello body field by field and sends it as one handshake message. The flag is set
// before anything can fail, so a second call does nothing, even after a failed first one. A
// failure here ends the session without an alert.
void CTLSHandshake::StartClientHandshake(CStdSecureSession& session) {
  FUNC_STATE_ENTRY("SSS::SCH");
  session.GetSessionLock().AssertHeld();
  STLSHandshakeState& state = session.GetHandshakeState_Unprotected();
  if (state.bHelloDone) return;
  state.bHelloDone = true;
  uint8_t abySessionID[4];
  // The hello's record says TLS 1.0 as well.
  if (!session.SetMinorVersion_Unprotected(1) || !tls::MakeHelloRandom(state.abyClientRandom) ||
      !tls::GetSecretRandomBytes(abySessionID, 4)) {
    session.HandleFatalError_Unprotected();
    return;
  }
  std::string sBody;
  // Version 3.1, the highest offered. HandleServerHello accepts this or, where the options allow
  // it, 3.0.
  tls::AppendNumber(sBody, 3, 1);
  tls::AppendNumber(sBody, 1, 1);
  tls::AppendBytes(sBody, state.abyClientRandom, TLS_RANDOM_SIZE);
  tls::AppendNumber(sBody, 4, 1);
  tls::AppendBytes(sBody, abySessionID, 4);
  std::string sSuites;
  // The list keeps the table's order, which the server reads as the client's preference. Its
  // length field counts bytes, not suites: two allowed suites give a length of 4.
  for (const SCipherSuite& suite : s_CipherSuites)
    if (tls::IsSuiteAllowed(suite.wCode)) tls::AppendNumber(sSuites, suite.wCode, 2);
  tls::AppendNumber(sBody, static_cast<uint32_t>(sSuites.size()), 2);
  sBody += sSuites;
  // One compression method, number 0 (none). HandleServerHello therefore refuses an answer with
  // another value.
  tls::AppendNumber(sBody, 1, 1);
  tls::AppendNumber(sBody, 0, 1);
  if (!tls::SendHandshakeMessage(session, tls::MakeHandshakeMessage(ETLSHandshakeType::ClientHello, sBody))) {
    session.HandleFatalError_Unprotected();
    return;
  }
  tls::Log(session, kSeverity0, L"Sent Client Hello Message");
}

// Parses the whole hello before using any of it, then checks version, suite and compression
// against the offer. The server's session id is only measured (at most 32 bytes) and not kept, so
// no session is resumed.
bool CTLSHandshake::HandleServerHello(CStdSecureSession& session, const uint8_t* pBody, int iLength) {
  session.GetSessionLock().AssertHeld();
  FUNC_STATE_ENTRY("SSS::HSH");
  STLSHandshakeState& state = session.GetHandshakeState_Unprotected();
  if (!state.bHelloDone || state.bServerHelloReceived) return Refuse(session, ETLSDescriptionType::UnexpectedMessage);
  // Set before parsing, so that a second server hello is refused whatever became of the first.
  state.bServerHelloReceived = true;
  tls::CFieldReader reader(pBody, iLength);
  uint32_t uiMajor = 0, uiMinor = 0, uiSuite = 0, uiCompression = 0;
  const uint8_t* pRandom = nullptr;
  const uint8_t* pSessionID = nullptr;
  int iSessionID = 0;
  if (!reader.Number(1, uiMajor) || !reader.Number(1, uiMinor) || !reader.Take(TLS_RANDOM_SIZE, pRandom) ||
      !reader.Vector(1, pSessionID, iSessionID) || iSessionID > 32 || !reader.Number(2, uiSuite) ||
      !reader.Number(1, uiCompression))
    return tls::RefuseMalformed(session, ETLSHandshakeType::ServerHello);
  // The offer was TLS 1.0 (and SSL 3.0 where allowed): nothing else is
  // spoken, a later version's records least of all.
  const bool bVersionOffered =
      uiMajor == 3 && (uiMinor == 1 || (uiMinor == 0 && tls::GetProtocolOptions().bAllowSSL3));
  if (!bVersionOffered) {
    tls::Log(session, kSeverity3, L"Server version not offered", [&](CXMLLogMessage& msg) {
      msg.AddParameter(L"Server-Major", static_cast<int>(uiMajor));
      msg.AddParameter(L"Server-Minor", static_cast<int>(uiMinor));
    });
    return Refuse(session, ETLSDescriptionType::HandshakeFailure);
  }
  const uint16_t wSuite = static_cast<uint16_t>(uiSuite);
  // IsSuiteAllowed is the test that also filtered the offer. The order matters: the session's
  // version and cipher are touched only once suite and compression have passed.
  // SetMinorVersion_Unprotected replaces the 1 set for the hello when the server chose SSL 3.0.
  if (!tls::IsSuiteAllowed(wSuite) || uiCompression != 0 ||
      !session.SetMinorVersion_Unprotected(static_cast<uint8_t>(uiMinor)) ||
      !session.SelectCipherSuite_Unprotected(wSuite)) {
    tls::Log(session, kSeverity3, L"Invalid server cipher and/or compression method", [&](CXMLLogMessage& msg) {
      // The suite code is logged as its two wire bytes: 0x002F gives Cipher0 0 and Cipher1 47.
      msg.AddParameter(L"Cipher0", static_cast<int>(uiSuite >> 8));
      msg.AddParameter(L"Cipher1", static_cast<int>(uiSuite & 0xFF));
      msg.AddParameter(L"Compression-Method", static_cast<int>(uiCompression));
    });
    return Refuse(session, ETLSDescriptionType::HandshakeFailure);
  }
  // Kept in the state beside the client's random until HandleServerHelloDone hands both to the
  // session for the key derivation.
  memcpy(state.abyServerRandom, pRandom, TLS_RANDOM_SIZE);
  const int iInUse = session.GetMinorVersion_Unprotected();
  tls::Log(session, kSeverity1, L"Received Server Hello", [&](CXMLLogMessage& msg) {
    msg.AddParameter(L"Client-Minor", static_cast<int>(uiMinor));
    msg.AddParameter(L"Protocol-Minor", iInUse);
    msg.AddParameter(L"Suite-Code", static_cast<int>(wSuite));
  });
  return true;
}

// Splits the list into its certificates and stores copies, unverified; the check waits for
// HandleServerHelloDone. Both levels carry 3-byte lengths: a single certificate of 1000 bytes
// makes a list of 1003 and a body of 1006.
bool CTLSHandshake::HandleServerCertificate(CStdSecureSession& session, const uint8_t* pBody, int iLength) {
  session.GetSessionLock().AssertHeld();
  FUNC_STATE_ENTRY("SSS::HSC");
  STLSHandshakeState& state = session.GetHandshakeState_Unprotected();
  // A non-empty chain means a certificate message was already taken; a second one could otherwise
  // append to it. After the key exchange the chain must no longer change.
  if (!state.bServerHelloReceived || state.bKeyExchanged || !state.vPeerCertificates.empty())
    return Refuse(session, ETLSDescriptionType::UnexpectedMessage);
  tls::CFieldReader reader(pBody, iLength);
  const uint8_t* pList = nullptr;
  int iList = 0;
  if (!reader.Vector(3, pList, iList) || reader.Remaining() != 0)
    return tls::RefuseMalformed(session, ETLSHandshakeType::Certificate);
  tls::CFieldReader certificates(pList, iList);
  // An empty list passes this loop and stores nothing; HandleServerHelloDone then refuses the
  // session with NoCertificate.
  while (certificates.Remaining() > 0) {
    const uint8_t* pCertificate = nullptr;
    int iCertificate = 0;
    if (!certificates.Vector(3, pCertificate, iCertificate))
      return tls::RefuseMalformed(session, ETLSHandshakeType::Certificate);
    state.vPeerCertificates.emplace_back(reinterpret_cast<const char*>(pCertificate),
                                         static_cast<size_t>(iCertificate));
  }
  const int iCount = static_cast<int>(state.vPeerCertificates.size());
  tls::Log(session, kSeverity1, L"Received Certificates", [&](CXMLLogMessage& msg) {
    msg.AddParameter(L"count", iCount);
    msg.AddParameter(L"total-size", iList);
  });
  return true;
}

// Ends the server's flight and does the rest of the client's work: verify the chain, send the
// pre-master secret, derive the keys, change the cipher, send Finished. No secret is made before
// the certificate has been verified for the expected name.
bool CTLSHandshake::HandleServerHelloDone(CStdSecureSession& session) {
  session.GetSessionLock().AssertHeld();
  STLSHandshakeState& state = session.GetHandshakeState_Unprotected();
  if (!state.bServerHelloReceived || state.bKeyExchanged) return Refuse(session, ETLSDescriptionType::UnexpectedMessage);
  tls::Log(session, kSeverity1, L"Received Server Hello Done");
  if (state.vPeerCertificates.empty()) return Refuse(session, ETLSDescriptionType::NoCertificate);
  // The name: the configured server name where the owner connected by
  // address, else the host given to Connect.
  const std::string& sName = state.sExpectedServerName.empty() ? state.sConnectHost : state.sExpectedServerName;
  std::string sReason;
  if (!tls::VerifyServerCertificates(state.vPeerCertificates, sName, sReason)) {
    tls::Log(session, kSeverity3, L"Server certificate not verified", [&](CXMLLogMessage& msg) {
      msg.AddParameter(L"Reason", sReason);
      msg.AddParameter(L"Name", sName);
    });
    return Refuse(session, ETLSDescriptionType::BadCertificate);
  }
  state.bPeerVerified = true;
  // The first two bytes are the version offered in the hello, 3.1, and stay so even if the server
  // chose SSL 3.0. The remaining bytes are random.
  uint8_t abyPreMaster[TLS_MASTER_SECRET_SIZE] = {3, 1};
  if (!tls::GetSecretRandomBytes(abyPreMaster + 2, TLS_MASTER_SECRET_SIZE - 2))
    return Refuse(session, ETLSDescriptionType::HandshakeFailure);
  // The results are kept in flags instead of returning at once, so the wipe below runs whether or
  // not sending and storing succeeded.
  const bool bSent = SendClientKeyExchange(session, abyPreMaster);
  const bool bSet = bSent && session.SetPreMasterSecret_Unprotected(abyPreMaster, TLS_MASTER_SECRET_SIZE);
  tls::WipeSecret(abyPreMaster, sizeof(abyPreMaster));
  if (!bSet) return Refuse(session, ETLSDescriptionType::BadCertificate);
  // From here a repeated hello done or a late certificate is refused, and HandleFinished can
  // accept the server's Finished.
  state.bKeyExchanged = true;
  // Each step feeds the next: the randoms enter the master secret, the master secret the key
  // block, and the key block the encoder and decoder. The keys must be in place before
  // ChangeCipher, since the Finished after it leaves encrypted.
  session.SetRandoms_Unprotected(state.abyClientRandom, state.abyServerRandom);
  session.CalculateMasterSecret_Unprotected();
  session.CalculateKeyBlock_Unprotected();
  if (!session.SetKeysFromKeyBlock_Unprotected()) return Refuse(session, ETLSDescriptionType::HandshakeFailure);
  // ChangeCipher and SendFinished end the session themselves on failure, so no further alert is
  // sent here.
  if (!ChangeCipher(session)) return false;
  // The hashes now run up to the client key exchange, which is what the client's own Finished must
  // cover.
  session.CalculateVerifyHandshakeData_Unprotected();
  if (!SendFinished(session)) return false;
  // The server's Finished covers the client's.
  session.CalculateVerifyHandshakeData_Unprotected();
  return true;
}

// Encrypts the pre-master secret to the key in the server's certificate and sends it. The chain
// must not be empty, which HandleServerHelloDone has checked. On false the session is still open
// and the caller sends the alert.
bool CTLSHandshake::SendClientKeyExchange(CStdSecureSession& session, const uint8_t* pPreMaster) {
  session.GetSessionLock().AssertHeld();
  FUNC_STATE_ENTRY("SSS::SCKE");
  STLSHandshakeState& state = session.GetHandshakeState_Unprotected();
  tls::CRSAPublicKey key;
  {
    FUNC_STATE_ENTRY("SSS::FPK");
    std::string sModulus, sExponent;
    // The first certificate in the list is the server's own; those after it belong to its issuers.
    if (!tls::GetCertificateRSAKey(state.vPeerCertificates[0], sModulus, sExponent) ||
        !key.Set(sModulus, sExponent)) {
      tls::Log(session, kSeverity2, L"Failed to find server public key in certificate");
      return false;
    }
  }
  std::string sCipher;
  if (!key.Encrypt(pPreMaster, TLS_MASTER_SECRET_SIZE, sCipher)) return false;
  std::string sBody;
  // Exactly k bytes, with the length before them in TLS.
  if (session.IsTLSVersion_Unprotected()) tls::AppendNumber(sBody, static_cast<uint32_t>(sCipher.size()), 2);
  // With a 2048-bit key the ciphertext is 256 bytes, so the body is 258 bytes in TLS and 256 in
  // SSL 3.0.
  sBody += sCipher;
  if (!tls::SendHandshakeMessage(session, tls::MakeHandshakeMessage(ETLSHandshakeType::ClientKeyExchange, sBody)))
    return false;
  tls::Log(session, kSeverity0, L"Sent Client Key Exchange Message");
  return true;
}
