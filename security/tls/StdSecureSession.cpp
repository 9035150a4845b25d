// CStdSecureSession: set-up, the connection interface and Reset.
#include "security/tls/StdSecureSession.h"
#include "security/tls/SecretRandom.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/FunctionState.h"
#include "core/XmlLogMessage.h"

namespace {


// Zeros the block's m_uiLength bytes but does not free it. A block without data is skipped.
void WipeBlock(CMemBlockPtr& mb) {
  if (mb.m_pData) tls::WipeSecret(mb.m_pData, mb.m_uiLength);
}

}  // namespace

// The MAC context is bound to SHA-1 before the reset, because the reset sets its key and SetKey
// does nothing on an unbound context.
CStdSecureSession::CStdSecureSession(ITLSHandshake& handshake) : m_rHandshake(handshake) {
  CMutexProtection lock(m_mtx);
  m_hmacOut.Init(&nettle_sha1);
  md5_init(&m_md5Handshake);
  sha1_init(&m_sha1Handshake);
  Reset_Unprotected();
}

CStdSecureSession::~CStdSecureSession() {
  CMutexProtection lock(m_mtx);
  WipeSecrets_Unprotected();
  // The buffered reader is destroyed before the session gives up its reference to the inner
  // connection.
  m_upInnerReader.reset();
  if (m_pInner) m_pInner->Release();
  m_pInner = nullptr;
  if (m_pLogger) m_pLogger->Release();
  m_pLogger = nullptr;
}

void CStdSecureSession::SetLogger(IXMLLogger* pLogger) {
  CMutexProtection lock(m_mtx);
  // Setting the same logger again leaves its reference count as it is. Otherwise the new one gains
  // a reference before the old one loses its own.
  if (pLogger == m_pLogger) return;
  if (pLogger) pLogger->AddRef();
  if (m_pLogger) m_pLogger->Release();
  m_pLogger = pLogger;
}

// The two arguments differ in ownership: the session adds its own reference to the connection but
// takes over the reader, which it will delete. The caller must not delete the reader afterwards.
void CStdSecureSession::SetInternalConnection(IInternetConnection* pConnection, CBufferedConnectionReader* pReader) {
  CMutexProtection lock(m_mtx);
  if (pConnection != m_pInner) {
    if (pConnection) pConnection->AddRef();
    if (m_pInner) m_pInner->Release();
    m_pInner = pConnection;
  }
  // Passing the reader already held must change nothing, since reset() with the same pointer would
  // delete it and keep a dangling one.
  if (pReader != m_upInnerReader.get()) m_upInnerReader.reset(pReader);
}

// Adds no reference for the caller. The pointer is borrowed and may go stale once
// SetInternalConnection replaces the connection or the session is destroyed.
IInternetConnection* CStdSecureSession::GetInternalConnection() {
  CMutexProtection lock(m_mtx);
  return m_pInner;
}

void CStdSecureSession::SetServerRole(bool bServer) {
  CMutexProtection lock(m_mtx);
  m_bServerRole = bServer;
}

void CStdSecureSession::SetHandshakeDump(bool bDump) {
  CMutexProtection lock(m_mtx);
  m_bHandshakeDump = bDump;
}

// As with the other _Unprotected methods, the caller must already hold m_mtx; this is asserted,
// not locked.
bool CStdSecureSession::IsServerRole_Unprotected() const {
  m_mtx.AssertHeld();
  return m_bServerRole;
}

void CStdSecureSession::Reset() {
  FUNC_STATE_ENTRY("SSS::Reset");
  CMutexProtection lock(m_mtx);
  Reset_Unprotected();
}

// Zeros what the session holds of secrets and plaintext, and runs on every reset and on
// destruction. Blocks are zeroed before Destroy, as afterwards their memory is out of reach. The
// application input and pending output are only zeroed here; Reset_Unprotected destroys them.
void CStdSecureSession::WipeSecrets_Unprotected() {
  m_mtx.AssertHeld();
  tls::WipeSecret(m_abyMasterSecret, sizeof(m_abyMasterSecret));
  tls::WipeSecret(m_abySSLFinished, sizeof(m_abySSLFinished));
  tls::WipeSecret(m_abyVerifyData, sizeof(m_abyVerifyData));
  WipeBlock(m_mbPreMasterSecret);
  WipeBlock(m_mbKeyBlock);
  WipeBlock(m_mbDecryptedRecord);
  WipeBlock(m_mbOutgoingPlaintext);
  WipeBlock(m_mbApplicationInput);
  WipeBlock(m_mbPendingOutput);
  m_mbPreMasterSecret.Destroy();
  m_mbKeyBlock.Destroy();
  m_iPreMasterSecretLength = 0;
  // Setting an empty key makes the context wipe the schedule of the old MAC key. The pointer only
  // serves as an argument, as no byte is read at length 0.
  m_hmacOut.SetKey(0, m_abyMasterSecret);
}

// Returns the session to the state before a handshake. The role, the dump flag, the logger and the
// inner connection are not touched, so the same set-up can serve the next connection. Secrets are
// wiped first, while their blocks still exist.
void CStdSecureSession::Reset_Unprotected() {
  m_mtx.AssertHeld();
  WipeSecrets_Unprotected();
  // Record sequence numbers enter each MAC and start at 0 for a new connection.
  m_ullWriteSequence = m_ullReadSequence = 0;
  m_iSelectedSuite = -1;
  m_bReportNextSendFailure = true;
  m_eCipherKind = ECipherKind::Undefined;
  m_byRecordType = m_byRecordMajor = m_byRecordMinor = 0;
  m_iApplicationAvailable = m_iApplicationReadPosition = 0;
  m_iRecordPartRead = m_iRecordLength = 0;
  m_iKeyBlockLength = m_iKeySize = m_iBlockSize = m_iIVSize = 0;
  m_byMinorVersion = 0;
  m_bSuiteChosen = m_bKeysSet = m_bPreMasterSecretKnown = m_bLocalCipherChanged = false;
  m_bPeerCipherChanged = m_bHandshakeComplete = false;
  m_bConnectionUsable = true;
  m_eReadState = ERecordReadState::Header;
  m_eSessionState = ESecureSessionState::Idle;
  md5_init(&m_md5Handshake);
  sha1_init(&m_sha1Handshake);
  memset(m_abyHeader, 0, sizeof(m_abyHeader));
  memset(m_abyClientRandom, 0, sizeof(m_abyClientRandom));
  memset(m_abyServerRandom, 0, sizeof(m_abyServerRandom));
  m_pRecordContent = nullptr;
  m_mbApplicationInput.Destroy();
  m_mbPendingOutput.Destroy();
  m_mbPendingOutput.SetPosition(0);
  if (m_upInnerReader) m_upInnerReader->Reset();
  m_upEncoder.reset();
  m_upDecoder.reset();
  m_upCipher.reset();
  // Lets go of the credentials snapshot, so the next server handshake takes the texts then in
  // force.
  m_spCredentials.reset();
  m_handshakeState.Restart();
}

// False in the server role and until the handshake has completed, even if the handshake state
// already has its verified flag set.
bool CStdSecureSession::IsPeerVerified() {
  CMutexProtection lock(m_mtx);
  return !m_bServerRole && m_bHandshakeComplete && m_handshakeState.bPeerVerified;
}

void CStdSecureSession::SetExpectedServerName(const char* szName) {
  CMutexProtection lock(m_mtx);
  m_handshakeState.sExpectedServerName = szName ? szName : "";
}

void CStdSecureSession::GetConnectionTypeDescription(std::string& sText) {
  CMutexProtection lock(m_mtx);
  if (!m_bHandshakeComplete) {
    sText = "SSL Handshake";
    return;
  }
  char szText[50];
  const bool bSSL = m_byMinorVersion == 0;
  const int iKind = static_cast<int>(m_eCipherKind);
  // Minor version 0 gives "SSL 3.0" and minor version 1 gives "TLS 1.0", hence the subtraction.
  // snprintf cuts a longer text to the 50-byte buffer, terminator included.
  const int iWritten = snprintf(szText, sizeof(szText), "%s.%d with %s", bSSL ? "SSL 3" : "TLS 1",
                                bSSL ? 0 : m_byMinorVersion - 1, s_vszCipherNames[iKind]);
  if (iWritten > 0) sText = szText;
}

// ---- Connection interface ------------------------------------------------------------------------

int CStdSecureSession::Send(const void* pData, int iLength, IDataTransportHandler* pHandler) {
  FUNC_STATE_ENTRY("SSS::Send");
  CMutexProtection lock(m_mtx);
  if (iLength < 0 || (iLength > 0 && !pData)) return 0;
  switch (m_eSessionState) {
    case ESecureSessionState::Idle:
    case ESecureSessionState::Handshaking: {
      // The first Send of an idle client starts the handshake, even with length 0, so an empty
      // Send can be used just to begin it. A server stays idle here and only holds its data. The
      // handshake object is called with m_mtx held.
      if (m_eSessionState == ESecureSessionState::Idle && !m_bServerRole) {
        m_eSessionState = ESecureSessionState::Handshaking;
        m_rHandshake.StartClientHandshake(*this);
      }
      if (iLength == 0) return 0;
      // Held until established; the handler is told when it leaves.
      const int iWritten = m_mbPendingOutput.Write(pData, iLength);
      return iWritten;
    }
    case ESecureSessionState::Established:
      // All or nothing: the full length is returned when encoding and sending succeed, otherwise
      // 0, never a partial count.
      return EncodeAndSendContent_Unprotected(ETLSContentType::ApplicationData, iLength,
                                              static_cast<const uint8_t*>(pData), pHandler)
                 ? iLength
                 : 0;
    case ESecureSessionState::Failed:
      break;
  }
  return 0;
}

int CStdSecureSession::Receive(void* pBuffer, int iSize) {
  FUNC_STATE_ENTRY("SSS::Rec");
  CMutexProtection lock(m_mtx);
  // New input is read only when no decrypted data is left, so unread bytes are not overwritten.
  // The attempt is made before the buffer and size are checked.
  if (m_iApplicationAvailable <= 0) Read_Unprotected();
  if (m_iApplicationAvailable <= 0 || iSize <= 0 || !pBuffer) return 0;
  // A small buffer takes the data in parts: with 100 bytes available and room for 30, 30 are
  // copied, the read position moves to 30 and 70 remain for the next call.
  const int iCount = std::min(iSize, m_iApplicationAvailable);
  memcpy(pBuffer, m_mbApplicationInput.m_pData + m_iApplicationReadPosition, static_cast<size_t>(iCount));
  m_iApplicationReadPosition += iCount;
  m_iApplicationAvailable -= iCount;
  if (m_iApplicationAvailable == 0) m_iApplicationReadPosition = 0;
  return iCount;
}

int CStdSecureSession::GetAvailableReadQueueLength() {
  FUNC_STATE_ENTRY("SSS::GARQL");
  CMutexProtection lock(m_mtx);
  if (m_iApplicationAvailable <= 0) Read_Unprotected();
  return m_iApplicationAvailable;
}

IConnection::EReadQueueStatus CStdSecureSession::GetReadQueueStatus() {
  FUNC_STATE_ENTRY("SSS::GRQS");
  CMutexProtection lock(m_mtx);
  // Decrypted data counts first, so it is still reported when the inner connection has already
  // ended.
  if (m_iApplicationAvailable > 0) return ReadQueueHasInput;
  if (!m_upInnerReader) return ReadQueueEnded;
  // Input on the inner connection need not yield application data: it may be a handshake message
  // or part of a record. The loop therefore keeps reading until application data appears, the
  // inner reader has no more input, or a read gives 0.
  for (;;) {
    const EReadQueueStatus eInner = m_upInnerReader->GetReadQueueStatus();
    if (eInner != ReadQueueHasInput) return eInner;
    // Input was reported but the read returned 0. This is taken as the end, which also keeps the
    // loop from spinning without progress.
    if (Read_Unprotected() == 0) return ReadQueueEnded;
    if (m_iApplicationAvailable > 0) return ReadQueueHasInput;
  }
}

IConnection::EConnectionStatus CStdSecureSession::GetConnectionStatus() {
  FUNC_STATE_ENTRY("SSS::GCS");
  CMutexProtection lock(m_mtx);
  // A session marked unusable reports itself disconnected even while the inner connection is still
  // open.
  if (!m_bConnectionUsable || !m_pInner) return ConnectionDisconnected;
  return m_pInner->GetConnectionStatus();
}

void CStdSecureSession::Disconnect() {
  FUNC_STATE_ENTRY("SSS::Disc");
  CMutexProtection lock(m_mtx);
  CXMLLogMessage::SendSevereText(m_pLogger, IBaseLogger::Warning, L"Disconnecting secure session.");
  // Only the inner connection is closed. Keys, state and decrypted input stay until a reset, so
  // data already decrypted can still be received.
  if (m_pInner) m_pInner->Disconnect();
}

IConnection::EReconnectResult CStdSecureSession::Reconnect() {
  FUNC_STATE_ENTRY("SSS::Recon");
  CMutexProtection lock(m_mtx);
  // Keys and sequence numbers belong to the old connection, so they are dropped before the inner
  // one reconnects. This happens even when there is no inner connection and the result is
  // ReconnectNotPossible.
  Reset_Unprotected();
  return m_pInner ? m_pInner->Reconnect() : ReconnectNotPossible;
}

bool CStdSecureSession::Connect(const char* szHost, bool bResolveNames, int iPort,
                                IConnectionProtocolManagement* pManager) {
  FUNC_STATE_ENTRY("SSS::Con");
  CMutexProtection lock(m_mtx);
  Reset_Unprotected();
  // Stored after the reset, because the reset restarts the handshake state that holds it.
  m_handshakeState.sConnectHost = szHost ? szHost : "";
  return m_pInner && m_pInner->Connect(szHost, bResolveNames, iPort, pManager);
}

int CStdSecureSession::GetAvailableWriteQueueLength() {
  FUNC_STATE_ENTRY("SSS::GAWQL");
  CMutexProtection lock(m_mtx);
  // Reports no room until the handshake completes, although Send already accepts data and holds
  // it.
  if (!m_bHandshakeComplete || !m_pInner) return 0;
  const int iInner = m_pInner->GetAvailableWriteQueueLength();
  // Zero or a negative answer from the inner connection is passed on unchanged.
  if (iInner <= 0) return iInner;
  // Leaves space for the overhead of one record. Inner room smaller than that gives 0, not a
  // negative number.
  return std::max(0, iInner - TLS_RECORD_OVERHEAD);
}

int CStdSecureSession::GetCurrentWriteQueueLength() {
  FUNC_STATE_ENTRY("SSS::GCWQL");
  CMutexProtection lock(m_mtx);
  return m_pInner ? m_pInner->GetCurrentWriteQueueLength() : 0;
}

int CStdSecureSession::GetMaxWriteQueueLength() {
  FUNC_STATE_ENTRY("SSS::GMWQL");
  CMutexProtection lock(m_mtx);
  return m_pInner ? m_pInner->GetMaxWriteQueueLength() : 0;
}

long long CStdSecureSession::GetOutputQueueDelayTime() {
  FUNC_STATE_ENTRY("SSS::GOQDT");
  CMutexProtection lock(m_mtx);
  return m_pInner ? m_pInner->GetOutputQueueDelayTime() : 0;
}

// The address calls pass through; without an inner connection they answer
// as an unbound one would.
std::string CStdSecureSession::GetLocalAddress() const {
  CMutexProtection lock(m_mtx);
  return m_pInner ? m_pInner->GetLocalAddress() : std::string();
}

int CStdSecureSession::GetLocalPort() const {
  CMutexProtection lock(m_mtx);
  return m_pInner ? m_pInner->GetLocalPort() : 0;
}

void CStdSecureSession::SetLocalAddress(const char* szAddress) {
  CMutexProtection lock(m_mtx);
  if (m_pInner) m_pInner->SetLocalAddress(szAddress);
}

void CStdSecureSession::SetInterfaceName(const wchar_t* wszName) {
  CMutexProtection lock(m_mtx);
  if (m_pInner) m_pInner->SetInterfaceName(wszName);
}

bool CStdSecureSession::HasTimePassedSincePeerNotification(long long llMicroseconds) {
  CMutexProtection lock(m_mtx);
  // Without an inner connection the time counts as passed.
  return m_pInner ? m_pInner->HasTimePassedSincePeerNotification(llMicroseconds) : true;
}

// ---- Handshake state -----------------------------------------------------------------------------

bool CStdSecureSession::SelectCipherSuite_Unprotected(uint16_t wSuite) {
  m_mtx.AssertHeld();
  for (int i = 0; i < CIPHER_SUITES_COUNT; ++i) {
    if (s_CipherSuites[i].wCode != wSuite) continue;
    const ECipherKind eKind = s_CipherSuites[i].eKind;
    // Keys set for an earlier suite do not fit the new one. Until they are set again, both
    // cipher-change methods refuse.
    m_bKeysSet = false;
    if (eKind == ECipherKind::TripleDES)
      m_upCipher = std::make_unique<C3DESCipher>();
    else
      m_upCipher = std::make_unique<CAESCipher>(eKind == ECipherKind::AES256 ? 32 : 16);
    m_upEncoder = m_upCipher->CreateEncoder();
    m_upDecoder = m_upCipher->CreateDecoder();
    m_iSelectedSuite = i;
    m_eCipherKind = eKind;
    m_iKeySize = m_upCipher->GetKeySize();
    m_iBlockSize = m_upCipher->GetBlockSize();
    m_iIVSize = m_upCipher->GetIVSize();
    // Two 20-byte SHA-1 MAC secrets, two keys and two IVs, one of each per direction. With 32-byte
    // keys and 16-byte IVs this is 40 + 64 + 32 = 136 bytes.
    m_iKeyBlockLength = 40 + 2 * m_iKeySize + 2 * m_iIVSize;
    m_bSuiteChosen = true;
    return true;
  }
  // An unknown code leaves the earlier selection and its ciphers in place.
  return false;
}

bool CStdSecureSession::SetMinorVersion_Unprotected(uint8_t byMinor) {
  m_mtx.AssertHeld();
  // Only 0 (SSL 3.0) and 1 (TLS 1.0) are accepted; a refused value leaves the current version
  // unchanged.
  if (byMinor > 1) return false;
  m_byMinorVersion = byMinor;
  return true;
}

// Both pointers must be non-null and give TLS_RANDOM_SIZE bytes; nothing is checked here.
void CStdSecureSession::SetRandoms_Unprotected(const uint8_t* pClientRandom, const uint8_t* pServerRandom) {
  m_mtx.AssertHeld();
  memcpy(m_abyClientRandom, pClientRandom, TLS_RANDOM_SIZE);
  memcpy(m_abyServerRandom, pServerRandom, TLS_RANDOM_SIZE);
}

bool CStdSecureSession::SetPreMasterSecret_Unprotected(const uint8_t* pSecret, int iLength) {
  m_mtx.AssertHeld();
  if (iLength <= 0 || !pSecret) return false;
  // The earlier secret is zeroed first, since assigning new data might free or only partly
  // overwrite its memory.
  WipeBlock(m_mbPreMasterSecret);
  if (!m_mbPreMasterSecret.AssignData(pSecret, static_cast<unsigned int>(iLength))) return false;
  m_iPreMasterSecretLength = iLength;
  m_bPreMasterSecretKnown = true;
  return true;
}

std::shared_ptr<const SServerCredentials> CStdSecureSession::TakeServerCredentials_Unprotected() {
  m_mtx.AssertHeld();
  // The session keeps its own share of the snapshot, so a certificate or key replaced during the
  // handshake does not affect it. Reset gives it up.
  m_spCredentials = tls::GetServerCredentials();
  return m_spCredentials;
}

bool CStdSecureSession::SetLocalCipherChanged_Unprotected() {
  m_mtx.AssertHeld();
  if (!m_bKeysSet || !m_bPreMasterSecretKnown) return false;
  m_bLocalCipherChanged = true;
  return true;
}

// The peer decides when its message arrives, so one that comes before the keys and the pre-master
// secret is refused and cannot mark the read side as protected.
bool CStdSecureSession::SetPeerCipherChanged_Unprotected() {
  m_mtx.AssertHeld();
  if (!m_bKeysSet || !m_bPreMasterSecretKnown) return false;
  m_bPeerCipherChanged = true;
  return true;
}

bool CStdSecureSession::CompleteHandshake_Unprotected() {
  m_mtx.AssertHeld();
  // Both directions must have switched to the new cipher before application data may flow.
  if (!m_bLocalCipherChanged || !m_bPeerCipherChanged) return false;
  m_bHandshakeComplete = true;
  m_eSessionState = ESecureSessionState::Established;
  // The write position of the pending block is the number of bytes Send has held back.
  const int iPending = static_cast<int>(m_mbPendingOutput.GetPosition());
  bool bSent = true;
  if (iPending > 0)
    bSent = EncodeAndSendContent_Unprotected(ETLSContentType::ApplicationData, iPending,
                                             m_mbPendingOutput.m_pData, nullptr);
  // The held plaintext is wiped and dropped whether or not it was sent. On failure the result is
  // false, but the state stays Established.
  WipeBlock(m_mbPendingOutput);
  m_mbPendingOutput.Destroy();
  m_mbPendingOutput.SetPosition(0);
  return bSent;
}

void CStdSecureSession::GetMasterSecret_Unprotected(uint8_t abyOut[TLS_MASTER_SECRET_SIZE]) const {
  m_mtx.AssertHeld();
  memcpy(abyOut, m_abyMasterSecret, TLS_MASTER_SECRET_SIZE);
}

// Empty until a key block exists. The returned string is a separate copy of key material that the
// session's own wiping does not reach.
std::string CStdSecureSession::GetKeyBlock_Unprotected() const {
  m_mtx.AssertHeld();
  if (!m_mbKeyBlock.m_pData || m_iKeyBlockLength <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(m_mbKeyBlock.m_pData), static_cast<size_t>(m_iKeyBlockLength));
}

void CStdSecureSession::GetVerifyData_Unprotected(bool bClient, uint8_t abyOut[TLS_VERIFY_DATA_SIZE]) const {
  m_mtx.AssertHeld();
  // Index 0 holds the client's value and index 1 the server's; m_abySSLFinished is laid out the
  // same way.
  memcpy(abyOut, m_abyVerifyData[bClient ? 0 : 1], TLS_VERIFY_DATA_SIZE);
}

void CStdSecureSession::GetSSLFinished_Unprotected(bool bClient, uint8_t abyOut[SSL3_FINISHED_SIZE]) const {
  m_mtx.AssertHeld();
  memcpy(abyOut, m_abySSLFinished[bClient ? 0 : 1], SSL3_FINISHED_SIZE);
}
