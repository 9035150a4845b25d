// The process-wide server certificate and key: replaced whole, while a
// session's snapshot keeps the texts it took.
#include "security/tls/ServerCredentials.h"

#include <gtest/gtest.h>

#include "tls_session_rig.h"

using namespace vrxtest;

TEST(ServerCredentials, SnapshotsKeepTheirTextsAcrossReplacement) {
  tls::SetServerCertificate("CERT-ONE");
  tls::SetServerPrivateKey("KEY-ONE");
  CSessionRig server(true);
  std::shared_ptr<const SServerCredentials> spTaken;
  {
    // The caller holds the session lock for the _Unprotected call; the block ends it before the
    // key changes.
    CMutexProtection lock(server.m_pSession->GetSessionLock());
    spTaken = server.m_pSession->TakeServerCredentials_Unprotected();
  }
  // Replacing one text carries the other over: spNow pairs CERT-ONE with KEY-TWO, while spTaken
  // still holds KEY-ONE.
  tls::SetServerPrivateKey("KEY-TWO");
  EXPECT_EQ("CERT-ONE", spTaken->sCertificate);
  EXPECT_EQ("KEY-ONE", spTaken->sPrivateKey);
  const auto spNow = tls::GetServerCredentials();
  EXPECT_EQ("CERT-ONE", spNow->sCertificate);
  EXPECT_EQ("KEY-TWO", spNow->sPrivateKey);
  // Null clears the certificate to an empty text and leaves the key alone.
  tls::SetServerCertificate(nullptr);
  EXPECT_EQ("", tls::GetServerCredentials()->sCertificate);
  EXPECT_EQ("KEY-TWO", tls::GetServerCredentials()->sPrivateKey);
  // Clears the process-wide key too, so later tests don't inherit it.
  tls::SetServerPrivateKey(nullptr);
}
