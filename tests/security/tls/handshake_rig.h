// The handshake's test rig: test certificates made with the openssl tool
// once per program (a 2048-bit key and self-signed certificate for
// "unit.test", and one for "other.test"), a unit root whose trusted
// certificates are the first, and two sessions of the real handshake over
// fake connections whose bytes a pump carries across.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

#include "core/UnitPaths.h"
#include "security/UnitTLSCredentials.h"
#include "security/tls/ServerCredentials.h"
#include "support/temp_root.h"
#include "support/test_tools.h"
#include "tls_session_rig.h"

namespace vrxtest {

struct STestIdentity {
  std::string sKeyPath, sCertificatePath;
  std::string sKeyLine, sCertificateLine;  // base64, one line
};

class CTestPki {
 public:
  static CTestPki& Get() {
    static CTestPki s_pki;
    return s_pki;
  }
  const STestIdentity& Unit() const { return m_unit; }
  const STestIdentity& Other() const { return m_other; }
  const std::string& Folder() const { return m_dir.Path(); }

 private:
  CTestPki() {
    Make("unit.test", m_unit);
    Make("other.test", m_other);
  }
  void Make(const std::string& sName, STestIdentity& id) {
    id.sKeyPath = m_dir.File(sName + ".key");
    id.sCertificatePath = m_dir.File(sName + ".pem");
    EXPECT_EQ(RunTool({"/usr/bin/openssl", "genrsa", "-traditional", "-out", id.sKeyPath, "2048"}), 0);
    EXPECT_EQ(RunTool({"/usr/bin/openssl", "req", "-x509", "-new", "-key", id.sKeyPath, "-out", id.sCertificatePath, "-days",
                       "3650", "-subj", "/CN=" + sName, "-addext", "subjectAltName=DNS:" + sName}),
              0);
    id.sKeyLine = security::PEMToBase64Line(ReadFile(id.sKeyPath));
    id.sCertificateLine = security::PEMToBase64Line(ReadFile(id.sCertificatePath));
  }
  TempDir m_dir;
  STestIdentity m_unit, m_other;
};

// A unit root whose trusted certificates are the given PEM file; the
// server credentials and protocol switches are this test's and go back
// when it ends.
class CHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_sOldRoot = mu::GetUnitRoot();
    mu::SetUnitRoot(m_root.Path());
    Trust(CTestPki::Get().Unit().sCertificatePath);
    UseIdentity(CTestPki::Get().Unit());
    tls::SetProtocolOptions(STLSProtocolOptions());
  }
  void TearDown() override {
    tls::SetProtocolOptions(STLSProtocolOptions());
    tls::SetServerCertificate("");
    tls::SetServerPrivateKey("");
    mu::SetUnitRoot(m_sOldRoot);
  }
  void Trust(const std::string& sPemPath) {
    const std::string sPath = m_root.File("etc/velmarix/data/VRX/TrustedCertificates.pem");
    MakeParentFolders(sPath);
    ASSERT_TRUE(WriteFile(sPath, ReadFile(sPemPath)));
  }
  static void UseIdentity(const STestIdentity& id) {
    tls::SetServerCertificate(id.sCertificateLine.c_str());
    tls::SetServerPrivateKey(id.sKeyLine.c_str());
  }
  TempDir m_root;
  std::string m_sOldRoot;
};

// Two sessions of the real handshake, client and server, over fake
// connections.
class CHandshakePair {
 public:
  CHandshakePair() : client(false, &CTLSHandshake::Get()), server(true, &CTLSHandshake::Get()) {
    client.m_pSession->SetExpectedServerName("unit.test");
  }
  // Carries the bytes each side sent to the other and lets it read them,
  // until neither sends more.
  void Pump() {
    for (int i = 0; i < 50; ++i) {
      const bool bMoved = Carry(client, server) | Carry(server, client);
      if (!bMoved) return;
    }
  }
  // The client's first Send starts the handshake.
  int Send(const std::string& s) {
    return client.m_pSession->Send(s.data(), static_cast<int>(s.size()), nullptr);
  }
  static std::string TakeSent(CSessionRig& rig) {
    const std::string s = rig.m_pConnection->Sent();
    rig.m_pConnection->ClearSent();
    return s;
  }
  // Bytes in as if from the peer, read by the session at once.
  static void Deliver(CSessionRig& rig, const std::string& sBytes) {
    rig.m_pConnection->Feed(sBytes);
    (void)rig.m_pSession->GetReadQueueStatus();
  }
  std::string sToServer, sToClient;  // everything carried, in order
  std::vector<std::pair<bool, std::string>> vSegments;  // true: to the server
  CSessionRig client;
  CSessionRig server;

 private:
  bool Carry(CSessionRig& from, CSessionRig& to) {
    const std::string s = TakeSent(from);
    if (s.empty()) return false;
    (&from == &client ? sToServer : sToClient) += s;
    vSegments.emplace_back(&from == &client, s);
    Deliver(to, s);
    return true;
  }
};

// A record of the given type, version 3.minor.
inline std::string Record(uint8_t byType, const std::string& sContent, uint8_t byMinor = 1) {
  std::string s;
  s += static_cast<char>(byType);
  s += '\x03';
  s += static_cast<char>(byMinor);
  s += static_cast<char>(sContent.size() >> 8);
  s += static_cast<char>(sContent.size() & 0xFF);
  return s + sContent;
}

inline std::string Number(uint32_t uiValue, int iBytes) {
  std::string s;
  for (int i = iBytes - 1; i >= 0; --i) s += static_cast<char>((uiValue >> (8 * i)) & 0xFF);
  return s;
}

inline std::string Message(uint8_t byType, const std::string& sBody) {
  return std::string(1, static_cast<char>(byType)) + Number(static_cast<uint32_t>(sBody.size()), 3) + sBody;
}

// A client hello: version, 32-byte random, empty session id, suites,
// compression 0, and the extensions block when given.
inline std::string ClientHello(uint8_t byMajor, uint8_t byMinor, const std::vector<uint16_t>& vSuites,
                               const std::string& sExtensions = std::string(), const std::string& sRandom = Pattern(32, 7)) {
  std::string sBody;
  sBody += static_cast<char>(byMajor);
  sBody += static_cast<char>(byMinor);
  sBody += sRandom;
  sBody += '\0';
  sBody += Number(static_cast<uint32_t>(vSuites.size() * 2), 2);
  for (uint16_t w : vSuites) sBody += Number(w, 2);
  sBody += std::string("\x01\x00", 2);
  if (!sExtensions.empty()) sBody += Number(static_cast<uint32_t>(sExtensions.size()), 2) + sExtensions;
  return Message(1, sBody);
}

// The records in a byte string: type and content each.
struct SRecordOut {
  int iType;
  int iMinor;
  std::string sContent;
};
inline std::vector<SRecordOut> SplitRecords(const std::string& s) {
  std::vector<SRecordOut> v;
  size_t n = 0;
  while (n + 5 <= s.size()) {
    const size_t uiLength = (static_cast<uint8_t>(s[n + 3]) << 8) | static_cast<uint8_t>(s[n + 4]);
    if (n + 5 + uiLength > s.size()) break;
    v.push_back({static_cast<uint8_t>(s[n]), static_cast<uint8_t>(s[n + 2]), s.substr(n + 5, uiLength)});
    n += 5 + uiLength;
  }
  return v;
}

// The RSA public key of the unit's test certificate, for hand-made blocks.
struct SPublicKey {
  EVP_PKEY* pKey = nullptr;
  SPublicKey() {
    BIO* pBio = BIO_new_file(CTestPki::Get().Unit().sCertificatePath.c_str(), "r");
    X509* pCert = pBio ? PEM_read_bio_X509(pBio, nullptr, nullptr, nullptr) : nullptr;
    if (pCert) pKey = X509_get_pubkey(pCert);
    X509_free(pCert);
    BIO_free(pBio);
  }
  ~SPublicKey() { EVP_PKEY_free(pKey); }
  int Size() const { return EVP_PKEY_get_size(pKey); }
  // The block raised to e, no padding added: k bytes.
  std::string Raw(const std::string& sBlock) const {
    EVP_PKEY_CTX* pContext = EVP_PKEY_CTX_new(pKey, nullptr);
    std::string sOut(static_cast<size_t>(Size()), '\0');
    size_t uiOut = sOut.size();
    const bool bDone = pContext && EVP_PKEY_encrypt_init(pContext) == 1 &&
                       EVP_PKEY_CTX_set_rsa_padding(pContext, RSA_NO_PADDING) == 1 &&
                       EVP_PKEY_encrypt(pContext, Bytes(sOut), &uiOut, Bytes(sBlock), sBlock.size()) == 1;
    EVP_PKEY_CTX_free(pContext);
    EXPECT_TRUE(bDone);
    return sOut;
  }
};

// A type 2 block of k bytes around the secret.
inline std::string Padded(int k, const std::string& sSecret, uint8_t byType = 2) {
  std::string sPadding = Pattern(static_cast<size_t>(k) - 3 - sSecret.size(), 11);
  for (char& c : sPadding)
    if (c == 0) c = 1;
  return std::string(1, '\0') + static_cast<char>(byType) + sPadding + std::string(1, '\0') + sSecret;
}

// A client made by hand: keys the session from the hello and the server's
// flight (the randoms) and the secret, hashes the messages so far (the key
// exchange included) and returns its Finished body (12 bytes in TLS, 36 in
// SSL 3.0).
inline std::string HandMadeClientFinished(CSessionRig& client, uint8_t byMinor, const std::string& sHello,
                                          const std::vector<SRecordOut>& vFlight, const std::string& sKeyExchange,
                                          const std::string& sSecret) {
  SKeys keys;
  keys.byMinor = byMinor;
  keys.sClientRandom = sHello.substr(6, 32);
  keys.sServerRandom = vFlight[0].sContent.substr(6, 32);
  keys.sPreMaster = sSecret;
  {
    CMutexProtection lock(client.m_pSession->GetSessionLock());
    std::vector<std::string> vMessages = {sHello};
    for (const SRecordOut& r : vFlight) vMessages.push_back(r.sContent);
    vMessages.push_back(sKeyExchange);
    for (const std::string& s : vMessages)
      client.m_pSession->UpdateHandshakeHash_Unprotected(Bytes(s), static_cast<int>(s.size()));
  }
  client.Key(keys);
  CMutexProtection lock(client.m_pSession->GetSessionLock());
  client.m_pSession->CalculateVerifyHandshakeData_Unprotected();
  std::string sFinished(byMinor == 0 ? 36 : 12, '\0');
  if (byMinor == 0)
    client.m_pSession->GetSSLFinished_Unprotected(true, Bytes(sFinished));
  else
    client.m_pSession->GetVerifyData_Unprotected(true, Bytes(sFinished));
  return sFinished;
}

}  // namespace vrxtest
