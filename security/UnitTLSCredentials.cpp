// The unit's TLS certificate and key files: read, or made with libcrypto.
#include "security/UnitTLSCredentials.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/Paths.h"
#include "core/FileReplacement.h"
#include "core/UnitPaths.h"
#include "core/XmlLogMessage.h"
#include "security/tls/OpenSSLPointers.h"
#include "security/tls/SecretRandom.h"
#include "security/tls/ServerCredentials.h"

namespace {

using CKeyPtr = tls::COpenSSLPtr<EVP_PKEY>;

// The making threads that run now. A thread left running when the process
// ends (its owner never destroyed) would call into libcrypto after
// libcrypto's own clean-up: the process's end waits for them first, its
// handler registered after libcrypto's, so it runs before it.
std::mutex g_mtxMakers;
std::condition_variable g_cvMakers;
// Guarded by g_mtxMakers. It goes up before a thread is created and down as the last work that
// thread does.
int g_iMakers = 0;

void WaitForMakersAtExit() {
  std::unique_lock<std::mutex> lock(g_mtxMakers);
  // The predicate is checked before sleeping, so with no maker running the process ends without
  // delay.
  g_cvMakers.wait(lock, [] { return g_iMakers == 0; });
}

void WaitForMakersWhenTheProcessEnds() {
  // One registration serves the whole process, however many credentials objects start a maker.
  static std::once_flag s_once;
  std::call_once(s_once, [] {
    // Whole, on the starting thread: the configuration and the error texts
    // are loaded here, not by the maker's first call while the process may
    // be ending.
    (void)OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                                  OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                              nullptr);
    (void)std::atexit(WaitForMakersAtExit);
  });
}

using CX509Ptr = tls::COpenSSLPtr<X509>;
using CBioPtr = tls::COpenSSLPtr<BIO>;

void LogText(IXMLLogger* pLogger, IBaseLogger::Severity eSeverity, const wchar_t* wszText, const std::string& sPath) {
  CXMLLogMessage::SendIfWanted(pLogger, eSeverity, wszText, [&](CXMLLogMessage& msg) { msg.AddParameter(L"File", sPath); });
}

// An empty file counts as unreadable, so on success sText has at least one character; the wiping
// code relies on this when it takes the address of the first one. If the file cannot be opened,
// sText is left alone.
bool ReadWholeFile(const std::string& sPath, std::string& sText) {
  std::ifstream file(sPath, std::ios::binary);
  if (!file) return false;
  std::ostringstream out;
  out << file.rdbuf();
  sText = out.str();
  return !sText.empty();
}

std::string BioText(BIO* pBio) {
  char* pData = nullptr;
  const long lLength = BIO_get_mem_data(pBio, &pData);
  // The pointer leads into the BIO's own buffer, so the text is copied out here, before the
  // caller's BIO is freed.
  return lLength > 0 ? std::string(pData, static_cast<size_t>(lLength)) : std::string();
}

CKeyPtr ReadKey(const std::string& sPEM) {
  // This BIO reads straight from sPEM without copying it, so the string must outlive it.
  CBioPtr upBio(BIO_new_mem_buf(sPEM.data(), static_cast<int>(sPEM.size())));
  if (!upBio) return CKeyPtr();
  // Text that holds no private key gives a null pointer, which Make treats like a missing key.
  return CKeyPtr(PEM_read_bio_PrivateKey(upBio.get(), nullptr, nullptr, nullptr));
}

// The key as the traditional PKCS #1 PEM the TLS layer reads.
std::string KeyPEM(EVP_PKEY* pKey) {
  CBioPtr upBio(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the key is written unencrypted; the file mode given in Make is what
  // restricts access to it.
  if (!upBio || PEM_write_bio_PrivateKey_traditional(upBio.get(), pKey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::string();
  return BioText(upBio.get());
}

// Sets one end of the validity period from a fixed text, so the unit's clock is never consulted.
// The X509 set1 calls copy the time, which lets upTime be freed on return.
bool SetTime(X509* pCertificate, bool bStart) {
  tls::COpenSSLPtr<ASN1_TIME> upTime(ASN1_TIME_new());
  if (!upTime || ASN1_TIME_set_string_X509(upTime.get(), bStart ? "19700101000000Z" : "99991231235959Z") != 1)
    return false;
  return (bStart ? X509_set1_notBefore(pCertificate, upTime.get()) : X509_set1_notAfter(pCertificate, upTime.get())) ==
         1;
}

// Builds a self-signed certificate: subject and issuer are the same name, and the key that signs
// is the one being certified. Any failing step gives an empty string.
std::string MakeCertificatePEM(EVP_PKEY* pKey, const std::string& sDeviceID) {
  CX509Ptr upCertificate(X509_new());
  if (!upCertificate) return std::string();
  X509* pCertificate = upCertificate.get();
  unsigned char abySerial[16];
  if (!tls::GetSecretRandomBytes(abySerial, sizeof(abySerial))) return std::string();
  abySerial[0] &= 0x7F;  // a positive serial number
  BIGNUM* pSerial = BN_bin2bn(abySerial, sizeof(abySerial), nullptr);
  const bool bSerial = pSerial && BN_to_ASN1_INTEGER(pSerial, X509_get_serialNumber(pCertificate)) != nullptr;
  // The conversion wrote into the certificate's own serial number, so the BIGNUM is finished with
  // either way; BN_free accepts null.
  BN_free(pSerial);
  // The name still belongs to the certificate: entries added to it change the certificate
  // directly, and it must not be freed here.
  X509_NAME* pName = X509_get_subject_name(pCertificate);
  const std::string sName = sDeviceID.empty() ? std::string("VRX") : sDeviceID;
  // Versions count from zero, so 2 means X.509 v3, which the extension below needs. The common
  // name has to be added before the subject is copied as issuer, or the issuer would stay empty.
  // libcrypto refuses a common name of more than 64 characters, and then no certificate is made.
  if (!bSerial || X509_set_version(pCertificate, 2) != 1 || !SetTime(pCertificate, true) ||
      !SetTime(pCertificate, false) ||
      X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(sName.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(pCertificate, pName) != 1 || X509_set_pubkey(pCertificate, pKey) != 1)
    return std::string();
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, pCertificate, pCertificate, nullptr, nullptr, 0);
  X509_EXTENSION* pUsage = X509V3_EXT_conf_nid(nullptr, &context, NID_key_usage, "critical,keyEncipherment");
  // X509_add_ext stores a copy, so our extension is freed whether or not it was added; -1 appends
  // it at the end.
  const bool bUsage = pUsage && X509_add_ext(pCertificate, pUsage, -1) == 1;
  X509_EXTENSION_free(pUsage);
  // Signing comes last because the signature covers all the fields set above; a later change would
  // make it invalid.
  if (!bUsage || X509_sign(pCertificate, pKey, EVP_sha256()) <= 0) return std::string();
  CBioPtr upBio(BIO_new(BIO_s_mem()));
  if (!upBio || PEM_write_bio_X509(upBio.get(), pCertificate) != 1) return std::string();
  return BioText(upBio.get());
}

}  // namespace

namespace security {

std::string GetServerPrivateKeyPath() {
  return mu::UnitPath(std::string("/etc/velmarix/data/VRX/ServerPrivateKey.pem"));
}

std::string GetServerCertificatePath() {
  return mu::UnitPath(std::string("/etc/velmarix/data/VRX/ServerCertificate.pem"));
}

// Joins the lines between the first pair of markers. A begin marker, "AB", "CD" and an end marker
// give "ABCD"; text before the begin marker is skipped, and Windows line ends are accepted.
std::string PEMToBase64Line(const std::string& sPEM) {
  std::string sOut;
  bool bInside = false;
  std::istringstream lines(sPEM);
  for (std::string sLine; std::getline(lines, sLine);) {
    if (!sLine.empty() && sLine.back() == '\r') sLine.pop_back();
    if (sLine.compare(0, 5, "-----") == 0) {
      if (bInside) return sOut;  // the end marker: one block only
      bInside = true;
      continue;
    }
    if (bInside) sOut += sLine;
  }
  // Reached only when no end marker was found, so a truncated file gives an empty result instead
  // of half a key.
  return std::string();
}

}  // namespace security

// The making thread uses this object through a plain pointer, so it must be joined before the
// members go; destroying a joinable std::thread would also terminate the process.
CUnitTLSCredentials::~CUnitTLSCredentials() { Wait(); }

// libcrypto calls this as a plain function, so the object comes from the context's app data, set
// in Make. Returning 0 makes the generation fail; 1 lets it go on.
int CUnitTLSCredentials::KeyGenerationStep(EVP_PKEY_CTX* pContext) {
  const auto* pThis = static_cast<const CUnitTLSCredentials*>(EVP_PKEY_CTX_get_app_data(pContext));
  return pThis && pThis->m_bAbandon.load() ? 0 : 1;
}

void CUnitTLSCredentials::Wait() {
  // The check makes repeated calls harmless, and after the join Start can be used again. The
  // making thread must not call this, as it would be joining itself.
  if (m_thread.joinable()) m_thread.join();
}



// Runs on the caller's thread from Start and on the making thread from Make. Missing or empty
// files give false without a log entry, as on a unit that has none yet; a file without a complete
// PEM block is logged.
bool CUnitTLSCredentials::Load(IXMLLogger* pLogger) {
  std::string sKey, sCertificate;
  if (!ReadWholeFile(security::GetServerPrivateKeyPath(), sKey) ||
      !ReadWholeFile(security::GetServerCertificatePath(), sCertificate))
    return false;
  std::string sKeyLine = security::PEMToBase64Line(sKey);
  const std::string sCertificateLine = security::PEMToBase64Line(sCertificate);
  // Only the joined line is needed from here on, so the file text is wiped at once.
  tls::WipeSecret(&sKey[0], sKey.size());
  if (sKeyLine.empty() || sCertificateLine.empty()) {
    // When neither file is usable, the message names the key.
    LogText(pLogger, IBaseLogger::Error, L"TLS certificate or key file not readable",
            sKeyLine.empty() ? security::GetServerPrivateKeyPath() : security::GetServerCertificatePath());
    if (!sKeyLine.empty()) tls::WipeSecret(&sKeyLine[0], sKeyLine.size());
    return false;
  }
  tls::SetServerCertificate(sCertificateLine.c_str());
  tls::SetServerPrivateKey(sKeyLine.c_str());
  tls::WipeSecret(&sKeyLine[0], sKeyLine.size());
  // Set last, so that whoever sees the flag finds both the certificate and the key in place.
  m_bReady.store(true);
  return true;
}

// True means either that the files were loaded at once or that a thread is now making them;
// m_bReady tells the two apart. False means that an earlier thread has not been joined yet, even
// if it has finished, or that none could be created.
bool CUnitTLSCredentials::Start(const std::string& sDeviceID, IXMLLogger* pLogger) {
  if (m_thread.joinable()) return false;
  if (Load(pLogger)) return true;
  (void)mu::CreateDirectoriesPath(mu::UnitPath(std::wstring(L"/etc/velmarix/data/VRX")).c_str());
  WaitForMakersWhenTheProcessEnds();
  // This reference belongs to the thread; Make gives it back on each of its return paths.
  if (pLogger) pLogger->AddRef();
  {
    std::lock_guard<std::mutex> lock(g_mtxMakers);
    // Counted before the thread exists, so the exit handler cannot find zero while the thread is
    // still starting.
    ++g_iMakers;
  }
  try {
    // The device ID is copied into the thread, so the caller's string may go away.
    m_thread = std::thread([this, sDeviceID, pLogger] {
      Make(sDeviceID, pLogger);
      // libcrypto's per-thread state (its random generators) goes now:
      // once the count is down the process may clean libcrypto up before
      // this thread's own end would have freed it.
      OPENSSL_thread_stop();
      std::lock_guard<std::mutex> lock(g_mtxMakers);
      --g_iMakers;
      g_cvMakers.notify_all();
    });
  } catch (...) {
    {
      // No thread was created, so its count and its logger reference are taken back here.
      std::lock_guard<std::mutex> lock(g_mtxMakers);
      --g_iMakers;
    }
    if (pLogger) pLogger->Release();
    CXMLLogMessage::SendSevereText(pLogger, IBaseLogger::Error, L"No thread to make the TLS certificate and key");
    return false;
  }
  return true;
}

void CUnitTLSCredentials::Make(std::string sDeviceID, IXMLLogger* pLogger) {
  const std::string sKeyPath = security::GetServerPrivateKeyPath();
  const std::string sCertificatePath = security::GetServerCertificatePath();
  std::string sKeyPEM;
  CKeyPtr upKey;
  // A key kept from before gets a certificate; otherwise both are new.
  if (ReadWholeFile(sKeyPath, sKeyPEM)) upKey = ReadKey(sKeyPEM);
  if (!upKey) {
    CXMLLogMessage::SendSevereText(pLogger, IBaseLogger::Status, L"Making the TLS private key");
    // The generator asks KeyGenerationStep between its steps, so an ending
    // unit need not wait for a search that can take minutes on the board.
    tls::COpenSSLPtr<EVP_PKEY_CTX> upContext(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* pKey = nullptr;
    if (upContext && EVP_PKEY_keygen_init(upContext.get()) > 0 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(upContext.get(), m_iKeyBits) > 0) {
      EVP_PKEY_CTX_set_app_data(upContext.get(), this);
      EVP_PKEY_CTX_set_cb(upContext.get(), &CUnitTLSCredentials::KeyGenerationStep);
      // An error and an abandoned search both end here with no key; m_bAbandon is tested below to
      // tell them apart.
      if (EVP_PKEY_generate(upContext.get(), &pKey) <= 0) pKey = nullptr;
    }
    upKey.reset(pKey);
    // At this point the string can only hold a key file that did not parse; it is wiped before
    // being reused for the new key.
    if (!sKeyPEM.empty()) tls::WipeSecret(&sKeyPEM[0], sKeyPEM.size());
    // Given up: nothing is written.
    if (m_bAbandon.load()) {
      if (pLogger) pLogger->Release();
      return;
    }
    sKeyPEM = upKey ? KeyPEM(upKey.get()) : std::string();
    if (sKeyPEM.empty() || !mu::ReplaceFileWithMode(sKeyPath, sKeyPEM, 0600)) {
      LogText(pLogger, IBaseLogger::Error, L"TLS private key not made", sKeyPath);
      // Dropping the key skips the certificate step, so no certificate is written for a key that
      // is not on disk.
      upKey.reset();
    }
  }
  // Covers both ways of getting here, the kept key and the new one; the parsed key is enough for
  // signing.
  if (!sKeyPEM.empty()) tls::WipeSecret(&sKeyPEM[0], sKeyPEM.size());
  if (upKey) {
    const std::string sCertificatePEM = MakeCertificatePEM(upKey.get(), sDeviceID);
    // The certificate is public, so others may read it, unlike the key with its 0600. Loading then
    // goes through the files just written, so this run uses what the next start will find.
    if (sCertificatePEM.empty() || !mu::ReplaceFileWithMode(sCertificatePath, sCertificatePEM, 0644))
      LogText(pLogger, IBaseLogger::Error, L"TLS certificate not made", sCertificatePath);
    else if (Load(pLogger))
      LogText(pLogger, IBaseLogger::Status, L"TLS certificate and key made", sCertificatePath);
  }
  if (pLogger) pLogger->Release();
}
