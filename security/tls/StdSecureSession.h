// CStdSecureSession: the unit's TLS endpoint (SSL 3.0 and TLS 1.0, RSA key
// exchange, AES-256, AES-128 and 3DES in CBC with SHA-1 MACs), itself a
// connection laid over an inner connection and its read-ahead reader: what
// is sent through it leaves as protected records, what is received is the
// application data of the records that arrive.
//
// Files: StdSecureSession.cpp (set-up, the connection interface, Reset),
// TLSRecordLayer.cpp (records out and in, decryption and the checks),
// TLSKeyDerivation.cpp (handshake hashes, PRFs, master secret, key block,
// Finished values), RecordCheck.* (the constant-flow padding and MAC check),
// TLSHandshake.h (the handshake's part, a stand-in for now).
//
// Lock: one mutex, m_mtx, guards all state. Send, Reset and the reads
// (Receive, GetAvailableReadQueueLength, GetReadQueueStatus, which decrypt
// and may send alerts on the reading thread) all take it, so records leave
// one at a time with the write sequence and IV chain in order, and a Reset
// from another thread never meets a half-read record. The inner connection
// and reader are called with the lock held; they call nothing back.
//
// Secrets (pre-master and master secret, key block, PRF values) are never
// logged; Reset and the destructor wipe them.
#pragma once

#include <nettle/md5.h>
#include <nettle/sha1.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/Locks.h"
#include "core/MemBlock.h"
#include "core/MultipleLoggers.h"
#include "messaging/connection/BufferedConnectionReader.h"
#include "messaging/connection/SecureLayers.h"
#include "security/tls/BlockCiphers.h"
#include "security/tls/HandshakeState.h"
#include "security/tls/HashContext.h"
#include "security/tls/ServerCredentials.h"
#include "security/tls/TLSHandshake.h"
#include "security/tls/TLSTypes.h"

class CStdSecureSession : public IStdSecureSession {
 public:
  // The handshake to use; the stand-in until the handshake is built.
  explicit CStdSecureSession(ITLSHandshake& handshake = CNoTLSHandshake::Get());
  ~CStdSecureSession() override;
  CStdSecureSession(const CStdSecureSession&) = delete;
  CStdSecureSession& operator=(const CStdSecureSession&) = delete;

  // ---- IStdSecureSession ----
  void SetLogger(IXMLLogger* pLogger) override EXCLUDES(m_mtx);
  void SetInternalConnection(IInternetConnection* pConnection, CBufferedConnectionReader* pReader) override
      EXCLUDES(m_mtx);
  IInternetConnection* GetInternalConnection() override EXCLUDES(m_mtx);
  void SetServerRole(bool bServer) override EXCLUDES(m_mtx);
  void SetHandshakeDump(bool bDump) override EXCLUDES(m_mtx);
  void Reset() override EXCLUDES(m_mtx);
  void GetConnectionTypeDescription(std::string& sText) override EXCLUDES(m_mtx);
  bool IsPeerVerified() override EXCLUDES(m_mtx);
  void SetExpectedServerName(const char* szName) override EXCLUDES(m_mtx);

  // ---- IConnection / IInternetConnection ----
  void Disconnect() override EXCLUDES(m_mtx);
  int GetCurrentWriteQueueLength() override EXCLUDES(m_mtx);
  int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override EXCLUDES(m_mtx);
  int Receive(void* pBuffer, int iSize) override EXCLUDES(m_mtx);
  EConnectionStatus GetConnectionStatus() override EXCLUDES(m_mtx);
  EReconnectResult Reconnect() override EXCLUDES(m_mtx);
  EReadQueueStatus GetReadQueueStatus() override EXCLUDES(m_mtx);
  int GetAvailableReadQueueLength() override EXCLUDES(m_mtx);
  int GetAvailableWriteQueueLength() override EXCLUDES(m_mtx);
  int GetMaxWriteQueueLength() override EXCLUDES(m_mtx);
  long long GetOutputQueueDelayTime() override EXCLUDES(m_mtx);
  std::string GetLocalAddress() const override EXCLUDES(m_mtx);
  int GetLocalPort() const override EXCLUDES(m_mtx);
  void SetLocalAddress(const char* szAddress) override EXCLUDES(m_mtx);
  void SetInterfaceName(const wchar_t* wszName) override EXCLUDES(m_mtx);
  bool Connect(const char* szHost, bool bResolveNames, int iPort, IConnectionProtocolManagement* pManager) override
      EXCLUDES(m_mtx);
  bool HasTimePassedSincePeerNotification(long long llMicroseconds) override EXCLUDES(m_mtx);

  // ---- The handshake's operations (lock held: GetSessionLock) ----
  CMutualExclusion& GetSessionLock() const RETURN_CAPABILITY(m_mtx) { return m_mtx; }
  bool IsServerRole_Unprotected() const REQUIRES(m_mtx);
  // Takes the suite's row, makes its cipher and both directions; false for
  // a suite not spoken.
  bool SelectCipherSuite_Unprotected(uint16_t wSuite) REQUIRES(m_mtx);
  // 0 SSL 3.0, 1 TLS 1.0. Minor 2 and above is never in use (the client
  // refuses it): TLS 1.1 records would need explicit IVs.
  bool SetMinorVersion_Unprotected(uint8_t byMinor) REQUIRES(m_mtx);
  void SetRandoms_Unprotected(const uint8_t* pClientRandom, const uint8_t* pServerRandom) REQUIRES(m_mtx);
  bool SetPreMasterSecret_Unprotected(const uint8_t* pSecret, int iLength) REQUIRES(m_mtx);
  // A snapshot of the process-wide certificate and key, kept for this
  // handshake (the server role takes it at the client hello).
  std::shared_ptr<const SServerCredentials> TakeServerCredentials_Unprotected() REQUIRES(m_mtx);
  // The snapshot taken last (null before).
  std::shared_ptr<const SServerCredentials> GetHeldServerCredentials_Unprotected() const REQUIRES(m_mtx) {
    return m_spCredentials;
  }

  void UpdateHandshakeHash_Unprotected(const uint8_t* pData, int iLength) REQUIRES(m_mtx);
  void CalculateVerifyHandshakeData_Unprotected() REQUIRES(m_mtx);
  void CalculateMasterSecret_Unprotected() REQUIRES(m_mtx);
  void CalculateKeyBlock_Unprotected() REQUIRES(m_mtx);
  [[nodiscard]] bool SetKeysFromKeyBlock_Unprotected() REQUIRES(m_mtx);
  // The own change cipher spec was sent / the peer's arrived; false
  // without keys.
  bool SetLocalCipherChanged_Unprotected() REQUIRES(m_mtx);
  bool SetPeerCipherChanged_Unprotected() REQUIRES(m_mtx);
  // The peer's Finished verified: established, and the held output leaves.
  bool CompleteHandshake_Unprotected() REQUIRES(m_mtx);
  // Ends the session with a fatal alert (protected once the own cipher
  // changed), then the fatal-error handling.
  void SendFatalAlert_Unprotected(ETLSDescriptionType eDescription) REQUIRES(m_mtx);
  // An alert of either level; a fatal one then ends the session.
  void SendAlert_Unprotected(ETLSAlertLevelType eLevel, ETLSDescriptionType eDescription) REQUIRES(m_mtx);
  // A fatal error, sent or received: the session is unusable and the inner
  // connection is closed, in both roles (a reconnect would leave a
  // connected session that never speaks again).
  void HandleFatalError_Unprotected() REQUIRES(m_mtx);
  // One record of the handshake layer: straight to the inner connection
  // before the own cipher change, through the record layer after it. True
  // when all of it was taken.
  [[nodiscard]] bool SendHandshakeLayerRecord_Unprotected(ETLSContentType eType, const uint8_t* pData, int iLength)
      REQUIRES(m_mtx);
  // Content cut into records of at most 16384 bytes; the handler goes with
  // the last. False when the pre-master secret is unknown or a record fails.
  [[nodiscard]] bool EncodeAndSendContent_Unprotected(ETLSContentType eType, int iLength, const uint8_t* pData,
                                                      IDataTransportHandler* pHandler) REQUIRES(m_mtx);
  // One record: MAC, padding, CBC and the inner Send; a refused send rolls
  // the write sequence and the IV back.
  [[nodiscard]] bool EncodeAndSendRecord_Unprotected(ETLSContentType eType, int iLength, const uint8_t* pData,
                                                     IDataTransportHandler* pHandler) REQUIRES(m_mtx);

  // The derived values, for the handshake's Finished exchange and checks;
  // never to be logged.
  void GetMasterSecret_Unprotected(uint8_t abyOut[TLS_MASTER_SECRET_SIZE]) const REQUIRES(m_mtx);
  std::string GetKeyBlock_Unprotected() const REQUIRES(m_mtx);
  void GetVerifyData_Unprotected(bool bClient, uint8_t abyOut[TLS_VERIFY_DATA_SIZE]) const REQUIRES(m_mtx);
  void GetSSLFinished_Unprotected(bool bClient, uint8_t abyOut[SSL3_FINISHED_SIZE]) const REQUIRES(m_mtx);
  ESecureSessionState GetSessionState_Unprotected() const REQUIRES(m_mtx) { return m_eSessionState; }
  ERecordReadState GetReadState_Unprotected() const REQUIRES(m_mtx) { return m_eReadState; }
  uint64_t GetWriteSequence_Unprotected() const REQUIRES(m_mtx) { return m_ullWriteSequence; }
  uint64_t GetReadSequence_Unprotected() const REQUIRES(m_mtx) { return m_ullReadSequence; }
  IXMLLogger* GetLogger_Unprotected() const REQUIRES(m_mtx) { return m_pLogger; }
  uint8_t GetMinorVersion_Unprotected() const REQUIRES(m_mtx) { return m_byMinorVersion; }
  bool IsTLSVersion_Unprotected() const REQUIRES(m_mtx) { return IsTLS_Unprotected(); }
  bool IsPreMasterSecretKnown_Unprotected() const REQUIRES(m_mtx) { return m_bPreMasterSecretKnown; }
  bool IsLocalCipherChanged_Unprotected() const REQUIRES(m_mtx) { return m_bLocalCipherChanged; }
  bool IsPeerCipherChanged_Unprotected() const REQUIRES(m_mtx) { return m_bPeerCipherChanged; }
  bool IsHandshakeComplete_Unprotected() const REQUIRES(m_mtx) { return m_bHandshakeComplete; }
  bool IsSuiteChosen_Unprotected() const REQUIRES(m_mtx) { return m_bSuiteChosen; }
  bool IsHandshakeDump_Unprotected() const REQUIRES(m_mtx) { return m_bHandshakeDump; }
  bool IsConnectionUsable_Unprotected() const REQUIRES(m_mtx) { return m_bConnectionUsable; }
  // The bytes Send holds until the handshake completes.
  int GetPendingOutputLength_Unprotected() REQUIRES(m_mtx) {
    return static_cast<int>(m_mbPendingOutput.GetPosition());
  }
  STLSHandshakeState& GetHandshakeState_Unprotected() REQUIRES(m_mtx) { return m_handshakeState; }

  // The PRFs, usable without a session: TLS 1.0 (RFC 2246) and SSL 3.0.
  static void PRF11(const uint8_t* pSecret, int iSecretLength, const char* szLabel, const uint8_t* pSeed,
                    int iSeedLength, uint8_t* pOutput, int iOutputLength);
  static void PHash11(const uint8_t* pSecret, int iSecretLength, const uint8_t* pData, int iDataLength,
                      uint8_t* pOutput, int iOutputLength, const nettle_hash* pHash);
  static void PRFSSL(const uint8_t* pSecret, int iSecretLength, const uint8_t* pFirstRandom,
                     const uint8_t* pSecondRandom, uint8_t* pOutput, int iOutputLength);

 private:
  void Reset_Unprotected() REQUIRES(m_mtx);
  // Records in: takes what the inner reader has; returns the bytes taken.
  int Read_Unprotected() REQUIRES(m_mtx);
  // The record in the body block is complete.
  bool CompleteRecord_Unprotected() REQUIRES(m_mtx);
  [[nodiscard]] bool DecryptCompleteTLSRecord_Unprotected() REQUIRES(m_mtx);
  [[nodiscard]] bool HandleCompleteTLSRecord_Unprotected() REQUIRES(m_mtx);
  void HandleApplicationRecord_Unprotected() REQUIRES(m_mtx);
  bool SendPlainRecord_Unprotected(ETLSContentType eType, const uint8_t* pData, int iLength) REQUIRES(m_mtx);
  void PRF_Unprotected(const uint8_t* pSecret, int iSecretLength, const char* szLabel, const uint8_t* pSeed,
                       int iSeedLength, uint8_t* pOutput, int iOutputLength) REQUIRES(m_mtx);
  void CalculateVerifyPeerHandshakeDataSSL_Unprotected(const char* szSender, uint8_t* pOutput) REQUIRES(m_mtx);
  void WipeSecrets_Unprotected() REQUIRES(m_mtx);
  bool IsTLS_Unprotected() const REQUIRES(m_mtx) { return m_byMinorVersion != 0; }

  mutable CMutualExclusion m_mtx;
  ITLSHandshake& m_rHandshake;

  // Record being read.
  uint8_t m_byRecordType GUARDED_BY(m_mtx) = 0;
  uint8_t m_byRecordMajor GUARDED_BY(m_mtx) = 0;
  uint8_t m_byRecordMinor GUARDED_BY(m_mtx) = 0;
  uint8_t m_byMinorVersion GUARDED_BY(m_mtx) = 0;
  uint8_t m_abyHeader[TLS_HEADER_SIZE] GUARDED_BY(m_mtx) = {};
  // The content of the complete record (into the body or decrypted block).
  const uint8_t* m_pRecordContent GUARDED_BY(m_mtx) = nullptr;

  uint8_t m_abyClientRandom[TLS_RANDOM_SIZE] GUARDED_BY(m_mtx) = {};
  uint8_t m_abyServerRandom[TLS_RANDOM_SIZE] GUARDED_BY(m_mtx) = {};
  uint8_t m_abyMasterSecret[TLS_MASTER_SECRET_SIZE] GUARDED_BY(m_mtx) = {};
  uint8_t m_abySSLFinished[2][SSL3_FINISHED_SIZE] GUARDED_BY(m_mtx) = {};  // client, server
  uint8_t m_abyVerifyData[2][TLS_VERIFY_DATA_SIZE] GUARDED_BY(m_mtx) = {};  // client, server

  IInternetConnection* m_pInner GUARDED_BY(m_mtx) = nullptr;  // counted
  std::unique_ptr<CBufferedConnectionReader> m_upInnerReader GUARDED_BY(m_mtx);
  std::unique_ptr<IBlockCipher> m_upCipher GUARDED_BY(m_mtx);
  std::unique_ptr<IBlockEncoder> m_upEncoder GUARDED_BY(m_mtx);
  std::unique_ptr<IBlockEncoder> m_upDecoder GUARDED_BY(m_mtx);

  CMemBlockPtr m_mbApplicationInput GUARDED_BY(m_mtx);
  CMemBlockPtr m_mbPendingOutput GUARDED_BY(m_mtx);
  CMemBlockPtr m_mbRecordBody GUARDED_BY(m_mtx);
  CMemBlockPtr m_mbDecryptedRecord GUARDED_BY(m_mtx);
  CMemBlockPtr m_mbPreMasterSecret GUARDED_BY(m_mtx);
  CMemBlockPtr m_mbKeyBlock GUARDED_BY(m_mtx);
  CMemBlockPtr m_mbOutgoingPlaintext GUARDED_BY(m_mtx);
  CMemBlockPtr m_mbOutgoingRecord GUARDED_BY(m_mtx);
  CMemBlockPtr m_mbSavedIV GUARDED_BY(m_mtx);
  std::shared_ptr<const SServerCredentials> m_spCredentials GUARDED_BY(m_mtx);
  STLSHandshakeState m_handshakeState GUARDED_BY(m_mtx);

  md5_ctx m_md5Handshake GUARDED_BY(m_mtx);
  sha1_ctx m_sha1Handshake GUARDED_BY(m_mtx);
  SHashContext m_hmacOut GUARDED_BY(m_mtx);

  IXMLLogger* m_pLogger GUARDED_BY(m_mtx) = nullptr;  // counted

  int m_iApplicationAvailable GUARDED_BY(m_mtx) = 0;
  int m_iApplicationReadPosition GUARDED_BY(m_mtx) = 0;
  int m_iRecordPartRead GUARDED_BY(m_mtx) = 0;
  int m_iRecordLength GUARDED_BY(m_mtx) = 0;
  int m_iKeyBlockLength GUARDED_BY(m_mtx) = 0;
  int m_iKeySize GUARDED_BY(m_mtx) = 0;
  int m_iBlockSize GUARDED_BY(m_mtx) = 0;
  int m_iIVSize GUARDED_BY(m_mtx) = 0;
  int m_iSelectedSuite GUARDED_BY(m_mtx) = -1;
  int m_iPreMasterSecretLength GUARDED_BY(m_mtx) = 0;
  uint64_t m_ullWriteSequence GUARDED_BY(m_mtx) = 0;
  uint64_t m_ullReadSequence GUARDED_BY(m_mtx) = 0;

  bool m_bServerRole GUARDED_BY(m_mtx) = false;
  bool m_bSuiteChosen GUARDED_BY(m_mtx) = false;
  bool m_bKeysSet GUARDED_BY(m_mtx) = false;  // the key block is in the encoder and decoder
  bool m_bConnectionUsable GUARDED_BY(m_mtx) = true;
  bool m_bPreMasterSecretKnown GUARDED_BY(m_mtx) = false;
  bool m_bLocalCipherChanged GUARDED_BY(m_mtx) = false;
  bool m_bPeerCipherChanged GUARDED_BY(m_mtx) = false;
  bool m_bHandshakeComplete GUARDED_BY(m_mtx) = false;
  bool m_bReportNextSendFailure GUARDED_BY(m_mtx) = true;
  bool m_bHandshakeDump GUARDED_BY(m_mtx) = false;
  ERecordReadState m_eReadState GUARDED_BY(m_mtx) = ERecordReadState::Header;
  ESecureSessionState m_eSessionState GUARDED_BY(m_mtx) = ESecureSessionState::Idle;
  ECipherKind m_eCipherKind GUARDED_BY(m_mtx) = ECipherKind::Undefined;
};
