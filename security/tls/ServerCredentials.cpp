// The process-wide server credentials, replaced whole under one lock.
#include "security/tls/ServerCredentials.h"
#include "security/tls/SecretRandom.h"

#include "core/Locks.h"

namespace {

// Zeros the characters before clear(), which only sets the length to 0 and would leave them in the
// buffer.
void WipeText(std::string& sText) {
  if (!sText.empty()) tls::WipeSecret(&sText[0], sText.size());
  sText.clear();
}

class CServerCredentialsStore {
 public:
  static CServerCredentialsStore& Get() {
    static CServerCredentialsStore s_store;
    return s_store;
  }
  std::shared_ptr<const SServerCredentials> Snapshot() {
    CMutexProtection lock(m_mtx);
    return m_spCurrent;
  }
  // Builds the new copy from the current one with one text replaced.
  template <class TChange>
  void Replace(TChange&& fnChange) {
    // The lock spans copy, change and swap. If it were released between them, two setters could
    // start from the same copy and one change would be lost.
    CMutexProtection lock(m_mtx);
    // Snapshots already handed out share the old object, so the change is made to a fresh copy.
    auto spNew = std::make_shared<SServerCredentials>(*m_spCurrent);
    fnChange(*spNew);
    m_spCurrent = std::move(spNew);
  }

 private:
  // Starts with empty texts, not null, so Replace can dereference m_spCurrent on its first call.
  CServerCredentialsStore() : m_spCurrent(std::make_shared<SServerCredentials>()) {}
  CMutualExclusion m_mtx;
  std::shared_ptr<const SServerCredentials> m_spCurrent GUARDED_BY(m_mtx);
};

}  // namespace

SServerCredentials::~SServerCredentials() {
  WipeText(sPrivateKey);
}

namespace tls {

void SetServerCertificate(const char* szCertificate) {
  CServerCredentialsStore::Get().Replace(
      [&](SServerCredentials& creds) { creds.sCertificate = szCertificate ? szCertificate : ""; });
}

void SetServerPrivateKey(const char* szPrivateKey) {
  CServerCredentialsStore::Get().Replace([&](SServerCredentials& creds) {
    // The fresh copy still holds the previous key, which is wiped before the assignment can reuse
    // or free its buffer.
    WipeText(creds.sPrivateKey);
    creds.sPrivateKey = szPrivateKey ? szPrivateKey : "";
  });
}

std::shared_ptr<const SServerCredentials> GetServerCredentials() {
  return CServerCredentialsStore::Get().Snapshot();
}

}  // namespace tls
