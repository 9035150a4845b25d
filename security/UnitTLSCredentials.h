// The unit's own TLS certificate and private key, the credentials every
// server session presents until the administration settings give others.
// They are files of the unit, never built into the program: a PEM RSA
// private key (PKCS #1, mode 0600) and a PEM certificate. When either is
// missing at start, they are made once on a thread of their own (RSA key
// generation takes seconds): a key of the provisioned size and a
// self-signed certificate for the device ID, key usage keyEncipherment,
// valid from 1970 to 9999. Until they are ready, server sessions refuse
// their clients with handshake_failure.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "core/MultipleLoggers.h"

typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;

namespace security {

// "/etc/velmarix/data/VRX/ServerPrivateKey.pem" and
// "/etc/velmarix/data/VRX/ServerCertificate.pem" under the unit's root.
std::string GetServerPrivateKeyPath();
std::string GetServerCertificatePath();

// The base64 body of a PEM text on one line (marker lines and line breaks
// dropped); empty when there is no marked block.
std::string PEMToBase64Line(const std::string& sPEM);

}  // namespace security

class CUnitTLSCredentials {
 public:
  // The size of a key made here, in bits.
  explicit CUnitTLSCredentials(int iKeyBits = 4096) : m_iKeyBits(iKeyBits) {}
  ~CUnitTLSCredentials();
  CUnitTLSCredentials(const CUnitTLSCredentials&) = delete;
  CUnitTLSCredentials& operator=(const CUnitTLSCredentials&) = delete;

  // Hands the files to the TLS layer when both can be read; otherwise
  // starts making what is missing (a certificate for a key kept, or both)
  // and hands them over when done. The logger is counted while the thread
  // runs. False when neither is possible (the reason is logged).
  bool Start(const std::string& sDeviceID, IXMLLogger* pLogger);
  // True once the TLS layer holds the unit's credentials.
  bool IsReady() const { return m_bReady.load(); }
  // Waits for a making thread to end (the destructor does too).
  void Wait();
  // The unit ends: a key still being made is given up at the generator's
  // next step, so Wait returns soon; nothing is written, and the next start
  // makes the key again.
  void Abandon() { m_bAbandon.store(true); }

 private:
  static int KeyGenerationStep(EVP_PKEY_CTX* pContext);
  void Make(std::string sDeviceID, IXMLLogger* pLogger);
  bool Load(IXMLLogger* pLogger);

  const int m_iKeyBits;
  std::thread m_thread;
  std::atomic<bool> m_bReady{false};
  std::atomic<bool> m_bAbandon{false};
};
