// Drives a TLS session's record reader over fixed keys: headers and bodies
// arrive in pieces of input-chosen sizes, as plain records or as protected
// records (made from input plaintext by a session in the other role, with
// input bytes written over their ciphertext or appended raw). The reader must
// join, decrypt, check and hand on records without reading outside its
// buffers, and every application byte it gives must be one the sender sent
// when nothing was tampered with.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "feed_connection.h"
#include "messaging/connection/BufferedConnectionReader.h"
#include "security/tls/StdSecureSession.h"

namespace {

// Takes every record type; a change cipher spec switches to the keys.
class CAcceptingHandshake : public ITLSHandshake {
 public:
  bool HandleChangeCipherSpec(CStdSecureSession& session, const uint8_t*, int) override {
    session.GetSessionLock().AssertHeld();
    return session.SetPeerCipherChanged_Unprotected();
  }
  bool HandleAlert(CStdSecureSession&, const uint8_t*, int) override { return true; }
  bool HandleHandshakeMessages(CStdSecureSession&, const uint8_t*, int) override { return true; }
  void StartClientHandshake(CStdSecureSession&) override {}
};

class CFuzzSession : public CStdSecureSession {
 public:
  explicit CFuzzSession(ITLSHandshake& handshake) : CStdSecureSession(handshake) {}
  int AddRef() override { return 2; }
  int Release() override { return 1; }
};

const uint16_t kSuites[3] = {0x0035, 0x002F, 0x000A};

void Key(CStdSecureSession& session, uint16_t wSuite, uint8_t byMinor, bool bChanged) {
  static const uint8_t s_abyClient[32] = {1, 2, 3};
  static const uint8_t s_abyServer[32] = {4, 5, 6};
  static const uint8_t s_abyPreMaster[48] = {3, 1, 7, 7, 7};
  CMutexProtection lock(session.GetSessionLock());
  session.SelectCipherSuite_Unprotected(wSuite);
  session.SetMinorVersion_Unprotected(byMinor);
  session.SetRandoms_Unprotected(s_abyClient, s_abyServer);
  session.SetPreMasterSecret_Unprotected(s_abyPreMaster, 48);
  session.CalculateMasterSecret_Unprotected();
  session.CalculateKeyBlock_Unprotected();
  (void)session.SetKeysFromKeyBlock_Unprotected();
  if (bChanged) {
    session.SetLocalCipherChanged_Unprotected();
    session.SetPeerCipherChanged_Unprotected();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize) {
  FuzzedDataProvider input(pData, uiSize);
  const uint16_t wSuite = kSuites[input.ConsumeIntegralInRange<int>(0, 2)];
  const uint8_t byMinor = input.ConsumeBool() ? 1 : 0;
  const bool bProtected = input.ConsumeBool();
  const int iPiece = input.ConsumeIntegralInRange<int>(0, 40);

  CAcceptingHandshake handshake;
  CCollectConnection inner;
  inner.m_iLimit = iPiece;
  CFuzzSession reader(handshake);
  reader.SetServerRole(true);
  reader.SetInternalConnection(&inner, new CBufferedConnectionReader(&inner, 4096));
  Key(reader, wSuite, byMinor, bProtected);

  std::string sStream;
  bool bTampered = false;
  if (bProtected) {
    CCollectConnection out;
    CFuzzSession sender(handshake);
    sender.SetInternalConnection(&out, nullptr);
    Key(sender, wSuite, byMinor, true);
    const int iRecords = input.ConsumeIntegralInRange<int>(0, 4);
    std::string sSent;
    for (int i = 0; i < iRecords; ++i) {
      const std::string sPlain = input.ConsumeRandomLengthString(20000);
      CMutexProtection lock(sender.GetSessionLock());
      if (sender.EncodeAndSendContent_Unprotected(ETLSContentType::ApplicationData, static_cast<int>(sPlain.size()),
                                                  reinterpret_cast<const uint8_t*>(sPlain.data()), nullptr))
        sSent += sPlain;
    }
    sStream = out.m_sSent;
    // Input bytes over the ciphertext at an input position.
    const std::string sOver = input.ConsumeRandomLengthString(8);
    if (!sStream.empty() && !sOver.empty()) {
      const size_t uiAt = input.ConsumeIntegralInRange<size_t>(0, sStream.size() - 1);
      for (size_t i = 0; i < sOver.size() && uiAt + i < sStream.size(); ++i) {
        bTampered = bTampered || sStream[uiAt + i] != sOver[i];
        sStream[uiAt + i] = sOver[i];
      }
    }
    const std::string sTail = input.ConsumeRemainingBytesAsString();
    sStream += sTail;
    inner.Feed(reinterpret_cast<const uint8_t*>(sStream.data()), sStream.size());
    std::string sReceived;
    char abyBuffer[1024];
    for (int n; (n = reader.Receive(abyBuffer, sizeof(abyBuffer))) > 0;) sReceived.append(abyBuffer, static_cast<size_t>(n));
    // The CBC and MAC checks let nothing altered through: what arrives is
    // what was sent, cut short at most.
    if (!bTampered && sReceived != sSent.substr(0, sReceived.size())) __builtin_trap();
    if (bTampered && sReceived.size() > sSent.size()) __builtin_trap();
    return 0;
  }

  sStream = input.ConsumeRemainingBytesAsString();
  inner.Feed(reinterpret_cast<const uint8_t*>(sStream.data()), sStream.size());
  char abyBuffer[1024];
  while (reader.Receive(abyBuffer, sizeof(abyBuffer)) > 0) {
  }
  (void)reader.GetReadQueueStatus();
  return 0;
}
