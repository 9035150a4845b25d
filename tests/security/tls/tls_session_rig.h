// A TLS session over the tests' fake connection, with keys the test sets
// itself (the handshake is not built), and a handshake stand-in that keeps
// what the record layer hands it.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "messaging/connection/BufferedConnectionReader.h"
#include "security/tls/StdSecureSession.h"
#include "support/core/recording_xml_logger.h"
#include "support/transport/fake_connection.h"
#include "tls_test_support.h"

namespace vrxtest {

// Keeps every change cipher spec, alert and handshake record; a change
// cipher spec switches to the peer's keys.
class CRecordingHandshake : public ITLSHandshake {
 public:
  struct SRecordSeen {
    ETLSContentType eType;
    std::string sContent;
  };
  // Keeps the record first, so a switch that fails is still seen. The caller must hold the session
  // lock, since the _Unprotected call relies on it; the result of the switch goes back to the
  // record layer.
  bool HandleChangeCipherSpec(CStdSecureSession& session, const uint8_t* pData, int iLength) override {
    Keep(ETLSContentType::ChangeCipherSpec, pData, iLength);
    session.GetSessionLock().AssertHeld();
    return session.SetPeerCipherChanged_Unprotected();
  }
  bool HandleAlert(CStdSecureSession&, const uint8_t* pData, int iLength) override {
    Keep(ETLSContentType::Alert, pData, iLength);
    return true;
  }
  bool HandleHandshakeMessages(CStdSecureSession&, const uint8_t* pData, int iLength) override {
    Keep(ETLSContentType::Handshake, pData, iLength);
    return true;
  }
  void StartClientHandshake(CStdSecureSession&) override { ++m_iClientStarts; }

  std::vector<SRecordSeen> Seen() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vSeen;
  }
  int m_iClientStarts = 0;

 private:
  void Keep(ETLSContentType eType, const uint8_t* pData, int iLength) {
    std::lock_guard<std::mutex> lock(m_mtx);
    // Built with its length, so zero bytes inside a record survive; a negative iLength would turn
    // into a huge size.
    m_vSeen.push_back({eType, std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength))});
  }
  std::mutex m_mtx;
  std::vector<SRecordSeen> m_vSeen;
};

// A client rig and a server rig given the same SKeys derive the same secrets. Changing byMinor
// leaves the version inside sPreMaster at 3.1.
struct SKeys {
  uint16_t wSuite = 0x0035;
  uint8_t byMinor = 1;
  std::string sClientRandom = Pattern(32, 21);
  std::string sServerRandom = Pattern(32, 22);
  // 2 version bytes and 46 pattern bytes make the 48 that an RSA pre-master secret has in TLS.
  std::string sPreMaster = std::string("\x03\x01", 2) + Pattern(46, 23);
};

// One session in one role over a fake connection, keyed from SKeys.
class CSessionRig {
 public:
  // Without pHandshake the session reports to m_handshake; with one, the rig does not own it and
  // m_handshake sees nothing.
  explicit CSessionRig(bool bServer, ITLSHandshake* pHandshake = nullptr)
      : m_pConnection(NewFakeConnection()),
        m_pSession(new AutoDeleteThreadObjectImpl<CStdSecureSession>(pHandshake ? *pHandshake : m_handshake)) {
    m_pConnection->AddRef();
    m_pSession->AddRef();
    m_pSession->SetServerRole(bServer);
    m_pSession->SetLogger(&m_logger);
    m_pSession->SetInternalConnection(m_pConnection, new CBufferedConnectionReader(m_pConnection, 131072));
  }
  // Lets go of the session before the connection it uses, and of both before m_logger and
  // m_handshake, which are destroyed after this body. A reference to the session kept past the rig
  // would outlast them.
  ~CSessionRig() {
    m_pSession->Release();
    m_pConnection->Release();
  }
  CSessionRig(const CSessionRig&) = delete;
  CSessionRig& operator=(const CSessionRig&) = delete;

  // Suite, version, randoms and pre-master secret; then master secret, key
  // block and keys. Both cipher changes when bChanged.
  void Key(const SKeys& keys, bool bChanged = true) {
    // Held through the whole sequence, so nobody who takes the lock sees half-set keys.
    CMutexProtection lock(m_pSession->GetSessionLock());
    ASSERT_TRUE(m_pSession->SelectCipherSuite_Unprotected(keys.wSuite));
    ASSERT_TRUE(m_pSession->SetMinorVersion_Unprotected(keys.byMinor));
    m_pSession->SetRandoms_Unprotected(Bytes(keys.sClientRandom), Bytes(keys.sServerRandom));
    ASSERT_TRUE(m_pSession->SetPreMasterSecret_Unprotected(Bytes(keys.sPreMaster),
                                                           static_cast<int>(keys.sPreMaster.size())));
    // The order follows TLS: the master secret is made from the pre-master secret and the randoms,
    // the key block from the master secret and the randoms, and the keys are cut from that block
    // in the suite's sizes.
    m_pSession->CalculateMasterSecret_Unprotected();
    m_pSession->CalculateKeyBlock_Unprotected();
    ASSERT_TRUE(m_pSession->SetKeysFromKeyBlock_Unprotected());
    // Without this step the keys are set but not in use, so a test can bring about the switch
    // itself, for the peer side with a change cipher spec record.
    if (bChanged) {
      ASSERT_TRUE(m_pSession->SetLocalCipherChanged_Unprotected());
      ASSERT_TRUE(m_pSession->SetPeerCipherChanged_Unprotected());
    }
  }
  // Keyed and established.
  void Establish(const SKeys& keys = SKeys()) {
    // Key takes and frees the session lock itself, so it runs before the lock is taken here.
    Key(keys);
    CMutexProtection lock(m_pSession->GetSessionLock());
    ASSERT_TRUE(m_pSession->CompleteHandshake_Unprotected());
  }
  std::string MasterSecret() {
    CMutexProtection lock(m_pSession->GetSessionLock());
    std::string s(TLS_MASTER_SECRET_SIZE, '\0');
    m_pSession->GetMasterSecret_Unprotected(Bytes(s));
    return s;
  }
  std::string KeyBlock() {
    CMutexProtection lock(m_pSession->GetSessionLock());
    return m_pSession->GetKeyBlock_Unprotected();
  }
  bool SendRecord(ETLSContentType eType, const std::string& sContent) {
    CMutexProtection lock(m_pSession->GetSessionLock());
    return m_pSession->EncodeAndSendRecord_Unprotected(eType, static_cast<int>(sContent.size()), Bytes(sContent),
                                                       nullptr);
  }
  // Locks for this one read, so two such calls in a row are not one snapshot.
  ESecureSessionState State() {
    CMutexProtection lock(m_pSession->GetSessionLock());
    return m_pSession->GetSessionState_Unprotected();
  }
  ERecordReadState ReadState() {
    CMutexProtection lock(m_pSession->GetSessionLock());
    return m_pSession->GetReadState_Unprotected();
  }
  uint64_t ReadSequence() {
    CMutexProtection lock(m_pSession->GetSessionLock());
    return m_pSession->GetReadSequence_Unprotected();
  }
  uint64_t WriteSequence() {
    CMutexProtection lock(m_pSession->GetSessionLock());
    return m_pSession->GetWriteSequence_Unprotected();
  }
  // Every application byte readable now.
  std::string ReceiveAll() {
    std::string s;
    char abyBuffer[4096];
    // Each turn takes at most 4096 bytes. Zero and a negative result both end the loop, so an
    // empty string does not tell an idle session from a failed one.
    for (int n; (n = m_pSession->Receive(abyBuffer, sizeof(abyBuffer))) > 0;) s.append(abyBuffer, static_cast<size_t>(n));
    return s;
  }

  CRecordingHandshake m_handshake;
  CRecordingXMLLogger m_logger;
  CFakeConnection* m_pConnection;
  CStdSecureSession* m_pSession;
};

}  // namespace vrxtest
