// Server certificate checks over libcrypto's X.509 verification.
#include "security/tls/CertificateCheck.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <memory>

#include "core/UnitPaths.h"
#include "security/tls/OpenSSLPointers.h"

namespace {

using CX509Ptr = tls::COpenSSLPtr<X509>;

// Decides whether a server's certificate chain leads to a trusted root and fits the expected name,
// and extracts the RSA key from a certificate. VerifyServerCertificates parses the DER strings,
// loads the trusted file and lets libcrypto build and check the path, with the name check set up
// beforehand. GetCertificateRSAKey parses its certificate separately and checks neither chain nor
// name, so a caller that relies on the key needs both calls.
CX509Ptr ReadCertificate(const std::string& sDer) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sDer.data());
  // d2i_X509 moves p past what it parsed: a 900-byte certificate in a 902-byte string leaves p two
  // bytes before the end.
  X509* pCert = d2i_X509(nullptr, &p, static_cast<long>(sDer.size()));
  // Trailing bytes after the certificate are refused as well.
  if (pCert && p != reinterpret_cast<const unsigned char*>(sDer.data()) + sDer.size()) {
    X509_free(pCert);
    pCert = nullptr;
  }
  return CX509Ptr(pCert);
}

bool FileExists(const std::string& sPath) {
  struct stat st = {};
  // stat follows symbolic links, so a link to a regular file counts and a directory does not.
  return stat(sPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string BigNumberBytes(const BIGNUM* pNumber) {
  // The length has no leading zero bytes: 65537 gives the three bytes 01 00 01, and zero gives an
  // empty string.
  std::string s(static_cast<size_t>(BN_num_bytes(pNumber)), '\0');
  if (!s.empty()) BN_bn2bin(pNumber, reinterpret_cast<unsigned char*>(&s[0]));
  return s;
}

}  // namespace

namespace tls {

std::string GetTrustedCertificatesPath() {
  const std::string sOwn = mu::UnitPath(std::string("/etc/velmarix/data/VRX/TrustedCertificates.pem"));
  // The two files are not merged: once the unit's own file exists, the system's roots no longer
  // count, even if that file cannot be loaded.
  if (FileExists(sOwn)) return sOwn;
  return mu::UnitPath(std::string("/etc/ssl/certs/ca-certificates.crt"));
}

bool VerifyServerCertificates(const std::vector<std::string>& vCertificates, const std::string& sName,
                              std::string& sReason) {
  sReason.clear();
  if (vCertificates.empty()) {
    sReason = "no certificate";
    return false;
  }
  CX509Ptr upLeaf = ReadCertificate(vCertificates[0]);
  if (!upLeaf) {
    sReason = "certificate not readable";
    return false;
  }
  tls::COpenSSLPtr<STACK_OF(X509)> upChain(sk_X509_new_null());
  if (!upChain) return false;
  // These certificates only help to build the path; trust comes from upStore alone. An unreadable
  // one is left out, and verification fails later if the path needed it.
  for (size_t i = 1; i < vCertificates.size(); ++i) {
    CX509Ptr upCert = ReadCertificate(vCertificates[i]);
    // Released only after the push succeeded; otherwise upCert still frees the certificate.
    if (upCert && sk_X509_push(upChain.get(), upCert.get()) > 0) (void)upCert.release();
  }
  tls::COpenSSLPtr<X509_STORE> upStore(X509_STORE_new());
  if (!upStore || X509_STORE_load_file(upStore.get(), GetTrustedCertificatesPath().c_str()) != 1) {
    sReason = "no trusted certificates";
    return false;
  }
  // Declared last so that it is destroyed first: the context keeps plain pointers to the store,
  // the leaf and the chain.
  tls::COpenSSLPtr<X509_STORE_CTX> upContext(X509_STORE_CTX_new());
  if (!upContext || X509_STORE_CTX_init(upContext.get(), upStore.get(), upLeaf.get(), upChain.get()) != 1)
    return false;
  // Owned by the context, so it is not freed here. The name must be set before X509_verify_cert,
  // which checks it along with the path.
  X509_VERIFY_PARAM* pParam = X509_STORE_CTX_get0_param(upContext.get());
  if (!sName.empty()) {
    unsigned char abyAddress[16];
    // The parsed bytes are not used; parsing only tells an address from a host name, as
    // certificates list the two as different kinds of name.
    const bool bAddress = inet_pton(AF_INET, sName.c_str(), abyAddress) == 1 ||
                          inet_pton(AF_INET6, sName.c_str(), abyAddress) == 1;
    const int iSet = bAddress ? X509_VERIFY_PARAM_set1_ip_asc(pParam, sName.c_str())
                              : X509_VERIFY_PARAM_set1_host(pParam, sName.c_str(), sName.size());
    if (iSet != 1) {
      sReason = "server name not usable";
      return false;
    }
  }
  // Only 1 means verified; zero and negative results are both failures.
  if (X509_verify_cert(upContext.get()) == 1) return true;
  sReason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(upContext.get()));
  return false;
}

bool GetCertificateRSAKey(const std::string& sCertificate, std::string& sModulus, std::string& sExponent) {
  CX509Ptr upCert = ReadCertificate(sCertificate);
  if (!upCert) return false;
  EVP_PKEY* pKey = X509_get0_pubkey(upCert.get());
  // A key marked for RSA-PSS only has another id and is refused too.
  if (!pKey || EVP_PKEY_get_base_id(pKey) != EVP_PKEY_RSA) return false;
  BIGNUM* pN = nullptr;
  BIGNUM* pE = nullptr;
  const bool bRead = EVP_PKEY_get_bn_param(pKey, OSSL_PKEY_PARAM_RSA_N, &pN) == 1 &&
                     EVP_PKEY_get_bn_param(pKey, OSSL_PKEY_PARAM_RSA_E, &pE) == 1;
  // Wrapped before bRead is tested, so the modulus is freed even when reading the exponent failed.
  tls::COpenSSLPtr<BIGNUM> upN(pN);
  tls::COpenSSLPtr<BIGNUM> upE(pE);
  if (!bRead) return false;
  sModulus = BigNumberBytes(pN);
  sExponent = BigNumberBytes(pE);
  return !sModulus.empty() && !sExponent.empty();
}

}  // namespace tls
