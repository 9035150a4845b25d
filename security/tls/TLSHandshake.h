// ITLSHandshake: what the record layer hands to the handshake (change cipher
// spec, alert and handshake records) and the client role's start. Every call
// runs with the session's lock held and uses the session's _Unprotected
// operations.
//
// CTLSHandshake is the handshake in both roles (TLSHandshake.cpp for the
// messages both roles share, TLSClientRole.cpp, TLSServerRole.cpp); it keeps
// no state of its own: what one handshake keeps lives in the session
// (HandshakeState.h). CNoTLSHandshake is the stand-in that refuses
// handshake messages, for tests of the record layer alone.
#pragma once

#include <cstdint>
#include <string>

#include "security/tls/TLSTypes.h"

class CStdSecureSession;

class ITLSHandshake {
 public:
  // Each returns false when the session must stop reading.
  virtual bool HandleChangeCipherSpec(CStdSecureSession& session, const uint8_t* pData, int iLength) = 0;
  virtual bool HandleAlert(CStdSecureSession& session, const uint8_t* pData, int iLength) = 0;
  virtual bool HandleHandshakeMessages(CStdSecureSession& session, const uint8_t* pData, int iLength) = 0;
  // Client role, the first Send: sends the client hello.
  virtual void StartClientHandshake(CStdSecureSession& session) = 0;

 protected:
  ~ITLSHandshake() = default;
};

class CNoTLSHandshake final : public ITLSHandshake {
 public:
  static CNoTLSHandshake& Get();
  bool HandleChangeCipherSpec(CStdSecureSession& session, const uint8_t* pData, int iLength) override;
  bool HandleAlert(CStdSecureSession& session, const uint8_t* pData, int iLength) override;
  bool HandleHandshakeMessages(CStdSecureSession& session, const uint8_t* pData, int iLength) override;
  void StartClientHandshake(CStdSecureSession& session) override;
};

// The versions and suites a handshake may agree on besides TLS 1.0 with
// AES: both off unless the unit's parameters switch them on (SSL 3.0 falls
// to padding-oracle attacks, 3DES's 64-bit blocks to long streams).
struct STLSProtocolOptions {
  bool bAllowSSL3 = false;
  bool bAllow3DES = false;
};

namespace tls {
void SetProtocolOptions(const STLSProtocolOptions& options);
STLSProtocolOptions GetProtocolOptions();
}  // namespace tls

enum class ETLSHandshakeType : uint8_t {
  HelloRequest = 0,
  ClientHello = 1,
  ServerHello = 2,
  Certificate = 11,
  CertificateRequest = 13,
  ServerHelloDone = 14,
  ClientKeyExchange = 16,
  Finished = 20,
};

class CTLSHandshake final : public ITLSHandshake {
 public:
  static CTLSHandshake& Get();
  bool HandleChangeCipherSpec(CStdSecureSession& session, const uint8_t* pData, int iLength) override;
  bool HandleAlert(CStdSecureSession& session, const uint8_t* pData, int iLength) override;
  bool HandleHandshakeMessages(CStdSecureSession& session, const uint8_t* pData, int iLength) override;
  void StartClientHandshake(CStdSecureSession& session) override;

 private:
  // One whole message (header included); false when the session must stop.
  bool HandleMessage(CStdSecureSession& session, const uint8_t* pMessage, int iLength);
  // Server role.
  bool HandleClientHello(CStdSecureSession& session, const uint8_t* pBody, int iLength);
  bool HandleClientKeyExchange(CStdSecureSession& session, const uint8_t* pBody, int iLength);
  bool SendServerFlight(CStdSecureSession& session, uint16_t wSuite, const std::string& sCertificate);
  // Client role.
  bool HandleServerHello(CStdSecureSession& session, const uint8_t* pBody, int iLength);
  bool HandleServerCertificate(CStdSecureSession& session, const uint8_t* pBody, int iLength);
  bool HandleServerHelloDone(CStdSecureSession& session);
  bool SendClientKeyExchange(CStdSecureSession& session, const uint8_t* pPreMaster);
  // Both.
  bool HandleCertificateRequest(CStdSecureSession& session);
  bool HandleFinished(CStdSecureSession& session, const uint8_t* pBody, int iLength);
  // Own change cipher spec, then own Finished.
  bool ChangeCipher(CStdSecureSession& session);
  bool SendFinished(CStdSecureSession& session);
};
