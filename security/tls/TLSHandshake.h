// ITLSHandshake: what the record layer hands to the handshake (change cipher
// spec, alert and handshake records) and the client role's start. Every call
// runs with the session's lock held and uses the session's _Unprotected
// operations.
//
// The handshake in both roles is not built yet: CNoTLSHandshake stands in.
// It takes a change cipher spec as the switch to the peer's keys (once keys
// are set), logs alerts, and refuses handshake messages, so a session can
// only be established by a caller that sets suite, randoms and pre-master
// secret itself.
#pragma once

#include <cstdint>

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
