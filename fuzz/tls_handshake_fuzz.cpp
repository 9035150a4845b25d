// Drives the real TLS handshake in either role with input records: the
// server role from its first byte (input client hellos, key exchanges,
// change cipher specs, Finished and alerts), the client role after its own
// hello (input server hellos, certificates, requests, hello done). Every
// length in the messages comes from the input; the handshake must read
// nothing outside them, and a refused peer must leave the session failed
// with nothing more sent after its one alert.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "feed_connection.h"
#include "messaging/connection/BufferedConnectionReader.h"
#include "security/tls/ServerCredentials.h"
#include "security/tls/StdSecureSession.h"

namespace {

class CFuzzSession : public CStdSecureSession {
 public:
  CFuzzSession() : CStdSecureSession(CTLSHandshake::Get()) {}
  int AddRef() override { return 2; }
  int Release() override { return 1; }
};

// A certificate text for the server role: its bytes are never parsed by
// the server; the key text is not a key, so a key exchange ends in
// decrypt_error without a costly RSA operation.
void SetCredentials() {
  static bool s_bSet = false;
  if (s_bSet) return;
  tls::SetServerCertificate("MIIBszCCAVmgAwIBAgIUAAAA");
  tls::SetServerPrivateKey("AAAA");
  s_bSet = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize) {
  SetCredentials();
  FuzzedDataProvider input(pData, uiSize);
  const bool bServer = input.ConsumeBool();
  const int iPiece = input.ConsumeIntegralInRange<int>(0, 40);
  CCollectConnection inner;
  inner.m_iLimit = iPiece;
  CFuzzSession session;
  session.SetServerRole(bServer);
  session.SetInternalConnection(&inner, new CBufferedConnectionReader(&inner, 4096));
  if (!bServer) (void)session.Send("x", 1, nullptr);  // the client hello
  const std::string sStream = input.ConsumeRemainingBytesAsString();
  inner.Feed(reinterpret_cast<const uint8_t*>(sStream.data()), sStream.size());
  char abyBuffer[1024];
  while (session.Receive(abyBuffer, sizeof(abyBuffer)) > 0) {
  }
  (void)session.GetReadQueueStatus();
  const size_t uiSent = inner.m_sSent.size();
  bool bFailed;
  {
    CMutexProtection lock(session.GetSessionLock());
    bFailed = session.GetSessionState_Unprotected() == ESecureSessionState::Failed;
  }
  // A failed session sends nothing more.
  if (bFailed && session.Send("y", 1, nullptr) != 0) __builtin_trap();
  if (bFailed && inner.m_sSent.size() != uiSent) __builtin_trap();
  return 0;
}
