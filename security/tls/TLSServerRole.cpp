// The server role of the handshake: the client hello and the reply flight
// (server hello, certificate, server hello done), and the RSA client key
// exchange.
#include <atomic>
#include <cstring>

#include "core/FunctionState.h"
#include "security/tls/RSAKeyExchange.h"
#include "security/tls/SecretRandom.h"
#include "security/tls/TLSHandshakeSupport.h"

namespace {

using tls::kSeverity0;
using tls::kSeverity1;
using tls::kSeverity2;
using tls::kSeverity3;

// A pseudo suite that a client puts in its suite list; it carries the same signal as the extension
// type below.
constexpr uint16_t kRenegotiationSCSV = 0x00FF;
constexpr uint16_t kRenegotiationInfo = 0xFF01;

// Until the unit's certificate and key exist every client is refused; the
// log says so once per process.
std::atomic<bool> g_bMissingCredentialsLogged{false};

// Sends the alert and returns false, so that a caller can refuse and leave in one return
// statement.
bool RefuseHello(CStdSecureSession& session) {
  session.GetSessionLock().AssertHeld();
  session.SendFatalAlert_Unprotected(ETLSDescriptionType::HandshakeFailure);
  return false;
}

// Walks the hello's extensions; false when they overrun.
bool ReadHelloExtensions(tls::CFieldReader& reader, bool& bRenegotiationInfo) {
  // A hello that ends after its compression list has no extension block, which is valid.
  if (reader.Remaining() == 0) return true;
  const uint8_t* pExtensions = nullptr;
  int iSize = 0;
  // The block's length must cover the whole rest of the hello: bytes left over behind it are
  // refused just as an overrun is.
  if (!reader.Vector(2, pExtensions, iSize) || reader.Remaining() != 0) return false;
  tls::CFieldReader extensions(pExtensions, iSize);
  while (extensions.Remaining() > 0) {
    uint32_t uiType = 0;
    const uint8_t* pData = nullptr;
    int iData = 0;
    // Type and length take four bytes even when the data is empty, so a pass either moves on or
    // fails, and the loop ends.
    if (!extensions.Number(2, uiType) || !extensions.Vector(2, pData, iData)) return false;
    if (uiType == kRenegotiationInfo) bRenegotiationInfo = true;
  }
  return true;
}

}  // namespace

// Parses the hello, picks the version and the suite, and keeps what the key exchange will need
// before it sends the reply flight. The credentials are looked at only once a usable suite is
// found, so a client with no common suite is refused for that reason first.
bool CTLSHandshake::HandleClientHello(CStdSecureSession& session, const uint8_t* pBody, int iLength) {
  session.GetSessionLock().AssertHeld();
  FUNC_STATE_ENTRY("SSS::HCH");
  STLSHandshakeState& state = session.GetHandshakeState_Unprotected();
  // The unit never renegotiates: one hello per session.
  if (state.bHelloDone) return RefuseHello(session);
  // Set before any parsing, so a hello refused further down still uses up the session's one
  // attempt.
  state.bHelloDone = true;
  tls::CFieldReader reader(pBody, iLength);
  uint32_t uiMajor = 0, uiMinor = 0;
  const uint8_t* pRandom = nullptr;
  const uint8_t* pSessionID = nullptr;
  const uint8_t* pSuites = nullptr;
  const uint8_t* pCompressions = nullptr;
  int iSessionID = 0, iSuites = 0, iCompressions = 0;
  if (!reader.Number(1, uiMajor) || !reader.Number(1, uiMinor))
    return tls::RefuseMalformed(session, ETLSHandshakeType::ClientHello);
  const bool bSSL3Allowed = tls::GetProtocolOptions().bAllowSSL3;
  // Version 3.0 is SSL 3 and passes only with the option on. 2.x is refused; 3.3 passes and is
  // answered with a lower version below.
  if (uiMajor < 3 || (uiMajor == 3 && uiMinor == 0 && !bSSL3Allowed)) {
    tls::Log(session, kSeverity3, L"Client hello incompatible version", [&](CXMLLogMessage& msg) {
      msg.AddParameter(L"Client-Major", static_cast<int>(uiMajor));
      msg.AddParameter(L"Client-Minor", static_cast<int>(uiMinor));
    });
    return RefuseHello(session);
  }
  bool bRenegotiationInfo = false;
  // The session id is read past: no session is ever resumed.
  if (!reader.Take(TLS_RANDOM_SIZE, pRandom) || !reader.Vector(1, pSessionID, iSessionID) || iSessionID > 32 ||
      !reader.Vector(2, pSuites, iSuites) || iSuites % 2 != 0 || !reader.Vector(1, pCompressions, iCompressions) ||
      iCompressions < 1 || !ReadHelloExtensions(reader, bRenegotiationInfo))
    return tls::RefuseMalformed(session, ETLSHandshakeType::ClientHello);
  // The answer goes no higher than 3.1, which is TLS 1.0: offers of 3.1, 3.3 or 4.0 give 1, and
  // 3.0 gives 0.
  const uint8_t byMinor = (uiMajor > 3 || uiMinor >= 1) ? 1 : 0;
  // The lowest row of the table among the offered suites, whatever the
  // client's order.
  int iChosen = CIPHER_SUITES_COUNT;
  // Codes are two bytes, high byte first; the even length checked above keeps i + 1 in range. An
  // offer of 0x000A, 0x002F, 0x0035 moves iChosen from 3 to 2, 1 and 0. With 0x002F first it drops
  // to 1, and a later 0x000A is compared with row 0 alone and changes nothing.
  for (int i = 0; i < iSuites; i += 2) {
    const uint16_t wCode = static_cast<uint16_t>((pSuites[i] << 8) | pSuites[i + 1]);
    // The signalling value matches no row of the table, so it can't be chosen as a suite.
    if (wCode == kRenegotiationSCSV) bRenegotiationInfo = true;
    if (!tls::IsSuiteAllowed(wCode)) continue;
    for (int iRow = 0; iRow < iChosen; ++iRow)
      if (s_CipherSuites[iRow].wCode == wCode) iChosen = iRow;
  }
  if (iChosen == CIPHER_SUITES_COUNT) {
    tls::Log(session, kSeverity3, L"Client Hello: Failed to find cipher");
    return RefuseHello(session);
  }
  const uint16_t wSuite = s_CipherSuites[iChosen].wCode;
  std::shared_ptr<const SServerCredentials> spCredentials = session.TakeServerCredentials_Unprotected();
  const std::string sCertificate = tls::DecodeBase64Text(spCredentials->sCertificate);
  if (sCertificate.empty() || spCredentials->sPrivateKey.empty()) {
    // exchange returns the old value, so one caller logs even when several sessions arrive here at
    // once.
    if (!g_bMissingCredentialsLogged.exchange(true))
      tls::Log(session, kSeverity3, L"No TLS server certificate and key yet: clients refused");
    return RefuseHello(session);
  }
  if (!session.SetMinorVersion_Unprotected(byMinor) || !session.SelectCipherSuite_Unprotected(wSuite))
    return RefuseHello(session);
  // Kept in the handshake state because the key derivation in HandleClientKeyExchange needs it
  // after this message is gone.
  memcpy(state.abyClientRandom, pRandom, TLS_RANDOM_SIZE);
  state.bRenegotiationInfo = bRenegotiationInfo;
  tls::Log(session, kSeverity1, L"Received Client Hello", [&](CXMLLogMessage& msg) {
    msg.AddParameter(L"Client-Minor", static_cast<int>(uiMinor));
    msg.AddParameter(L"Protocol-Minor", static_cast<int>(byMinor));
    msg.AddParameter(L"Selected-Suite", static_cast<int>(wSuite));
  });
  return SendServerFlight(session, wSuite, sCertificate);
}

// Sends the three messages in the order the protocol fixes. A failure at any of them refuses the
// client; messages already sent are not taken back. The server random stays in the state for
// HandleClientKeyExchange.
bool CTLSHandshake::SendServerFlight(CStdSecureSession& session, uint16_t wSuite, const std::string& sCertificate) {
  session.GetSessionLock().AssertHeld();
  STLSHandshakeState& state = session.GetHandshakeState_Unprotected();
  {
    FUNC_STATE_ENTRY("SSS::SSH");
    uint8_t abySessionID[4];
    // Both random values are drawn before anything is sent, so a failure here leaves no half-sent
    // flight.
    if (!tls::MakeHelloRandom(state.abyServerRandom) || !tls::GetSecretRandomBytes(abySessionID, 4))
      return RefuseHello(session);
    std::string sBody;
    tls::AppendNumber(sBody, 3, 1);
    tls::AppendNumber(sBody, session.GetMinorVersion_Unprotected(), 1);
    tls::AppendBytes(sBody, state.abyServerRandom, TLS_RANDOM_SIZE);
    // The length of the session id that follows. A client that offers this id later gets a full
    // handshake all the same.
    tls::AppendNumber(sBody, 4, 1);
    tls::AppendBytes(sBody, abySessionID, 4);
    tls::AppendNumber(sBody, wSuite, 2);
    // Compression method 0, which is no compression.
    tls::AppendNumber(sBody, 0, 1);
    if (state.bRenegotiationInfo) {
      // An empty renegotiation_info (RFC 5746): this is the first and only
      // handshake of the connection.
      tls::AppendNumber(sBody, 5, 2);
      // The block length of 5 written before this is two bytes of type, two of length and one of
      // data; that data byte is itself the zero length of the inner field.
      tls::AppendNumber(sBody, 0xFF01, 2);
      tls::AppendNumber(sBody, 1, 2);
      tls::AppendNumber(sBody, 0, 1);
    }
    if (!tls::SendHandshakeMessage(session, tls::MakeHandshakeMessage(ETLSHandshakeType::ServerHello, sBody)))
      return RefuseHello(session);
    tls::Log(session, kSeverity0, L"Sent Server Hello Message");
  }
  {
    FUNC_STATE_ENTRY("SSS::SdCer");
    if (!tls::SendHandshakeMessage(session, tls::MakeCertificateMessage(sCertificate))) return RefuseHello(session);
    tls::Log(session, kSeverity1, L"Sent Certificate Message");
  }
  {
    FUNC_STATE_ENTRY("SSS::SSHD");
    if (!tls::SendHandshakeMessage(session, tls::MakeHandshakeMessage(ETLSHandshakeType::ServerHelloDone, "")))
      return RefuseHello(session);
    tls::Log(session, kSeverity0, L"Sent Server Hello Done Message");
  }
  return true;
}

// Recovers the premaster secret with the unit's private key and derives the session keys from it.
// It runs once per session, after a hello that got as far as a chosen suite.
bool CTLSHandshake::HandleClientKeyExchange(CStdSecureSession& session, const uint8_t* pBody, int iLength) {
  session.GetSessionLock().AssertHeld();
  FUNC_STATE_ENTRY("SSS::HCKE");
  STLSHandshakeState& state = session.GetHandshakeState_Unprotected();
  if (!state.bHelloDone || !session.IsSuiteChosen_Unprotected() || state.bKeyExchanged) {
    session.SendFatalAlert_Unprotected(ETLSDescriptionType::UnexpectedMessage);
    return false;
  }
  // Set before the work starts, so a second message is refused even when the first one failed.
  state.bKeyExchanged = true;
  const uint8_t* pCipher = pBody;
  int iCipher = iLength;
  // TLS puts a two-byte length before the ciphertext, so 256 bytes of it make a body of 258. SSL 3
  // sends the bare ciphertext, and the whole body is taken.
  if (session.IsTLSVersion_Unprotected()) {
    tls::CFieldReader reader(pBody, iLength);
    if (!reader.Vector(2, pCipher, iCipher) || reader.Remaining() != 0) {
      // For the log alone: -1 stands for a body too short to hold the length.
      const int iPrefix = iLength >= 2 ? (pBody[0] << 8) | pBody[1] : -1;
      tls::Log(session, kSeverity2, L"Invalid cipher length", [&](CXMLLogMessage& msg) {
        msg.AddParameter(L"Cipher-length", iPrefix);
        msg.AddParameter(L"Total-length", iLength);
      });
      session.SendFatalAlert_Unprotected(ETLSDescriptionType::HandshakeFailure);
      return false;
    }
  }
  tls::CRSAPrivateKey key;
  {
    FUNC_STATE_ENTRY("SSS::FPK");
    std::shared_ptr<const SServerCredentials> spCredentials = session.GetHeldServerCredentials_Unprotected();
    std::string sDer = spCredentials ? tls::DecodeBase64Text(spCredentials->sPrivateKey) : std::string();
    const bool bRead = !sDer.empty() && key.ReadDER(tls::Bytes(sDer), sDer.size());
    // Wiped before the result is looked at, so the decoded key is cleared on failure too. The
    // string keeps its size, which lets the log below still tell a missing key from an unreadable
    // one.
    if (!sDer.empty()) tls::WipeSecret(&sDer[0], sDer.size());
    if (!bRead) {
      tls::Log(session, kSeverity3,
               sDer.empty() ? L"Failed to initialize private key iterator" : L"Failed to read private key using iterator");
      session.SendFatalAlert_Unprotected(ETLSDescriptionType::DecryptError);
      return false;
    }
  }
  // A random secret first, replaced only by a well-formed one: a bad
  // ciphertext (wrong length, not below the modulus, wrong padding or
  // secret length) goes on as if it were good and fails at the Finished
  // check, so that no answer tells a padding fault apart (Bleichenbacher).
  uint8_t abyPreMaster[TLS_MASTER_SECRET_SIZE];
  if (!tls::GetSecretRandomBytes(abyPreMaster, sizeof(abyPreMaster))) {
    session.SendFatalAlert_Unprotected(ETLSDescriptionType::HandshakeFailure);
    return false;
  }
  {
    FUNC_STATE_ENTRY("SSS::CPMS");
    // Nothing here branches on the outcome or logs it; keep it so, or the two cases could be told
    // apart.
    key.DecryptInto(pCipher, iCipher, abyPreMaster, TLS_MASTER_SECRET_SIZE);
  }
  const bool bSet = session.SetPreMasterSecret_Unprotected(abyPreMaster, TLS_MASTER_SECRET_SIZE);
  // Cleared before bSet is tested, so both ways out leave no copy in this buffer.
  tls::WipeSecret(abyPreMaster, sizeof(abyPreMaster));
  if (!bSet) {
    session.SendFatalAlert_Unprotected(ETLSDescriptionType::DecryptError);
    return false;
  }
  tls::Log(session, kSeverity1, L"Client Key Exchange Accepted");
  // The order matters: the master secret is derived from the premaster secret and both randoms,
  // the key block from the master secret, and the keys are cut from the block.
  session.SetRandoms_Unprotected(state.abyClientRandom, state.abyServerRandom);
  session.CalculateMasterSecret_Unprotected();
  session.CalculateKeyBlock_Unprotected();
  if (!session.SetKeysFromKeyBlock_Unprotected()) {
    session.SendFatalAlert_Unprotected(ETLSDescriptionType::HandshakeFailure);
    return false;
  }
  session.CalculateVerifyHandshakeData_Unprotected();
  return true;
}
