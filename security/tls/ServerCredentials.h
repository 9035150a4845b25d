// The process-wide certificate and private key of every TLS session in the
// server role: base64 text on one line, without PEM marker lines, of a DER
// X.509 certificate and of a DER PKCS #1 RSA private key.
//
// The store keeps an immutable copy and replaces it whole under its lock:
// the administration page may replace the texts while handshakes run, and a
// server session takes a snapshot when the client hello arrives, which stays
// valid however often the texts change after. The key text is wiped when the
// last snapshot holding it is released.
#pragma once

#include <memory>
#include <string>

struct SServerCredentials {
  std::string sCertificate;
  std::string sPrivateKey;
  ~SServerCredentials();
};

namespace tls {

// Replace one text; null is taken as empty.
void SetServerCertificate(const char* szCertificate);
void SetServerPrivateKey(const char* szPrivateKey);
// The texts now in force (empty texts until set); never null.
std::shared_ptr<const SServerCredentials> GetServerCredentials();

}  // namespace tls
