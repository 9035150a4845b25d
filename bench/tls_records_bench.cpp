// 16 KiB TLS records (AES-256-CBC with HMAC-SHA1) protected, then read,
// decrypted and checked by a session in the other role, per second; beside
// it the counterpart `openssl speed -elapsed -bytes 16384 -evp aes-256-cbc`
// (the cipher alone, without MAC), run once in the same process run. The
// counter ours_over_openssl is our records per second over openssl's 16 KiB
// blocks per second: below 1, since a record also carries two SHA-1 passes
// and the constant-flow check.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "messaging/connection/BufferedConnectionReader.h"
#include "security/tls/StdSecureSession.h"
#include "support/transport/fake_connection.h"

namespace {

// Stands in for the handshake, which MakeSession replaces by setting the session's state directly.
// It has no state of its own, so both sessions can share one object.
class CBenchHandshake : public ITLSHandshake {
 public:
  bool HandleChangeCipherSpec(CStdSecureSession& s, const uint8_t*, int) override {
    // The _Unprotected call below relies on the session lock being held already by whoever calls
    // this handler.
    s.GetSessionLock().AssertHeld();
    return s.SetPeerCipherChanged_Unprotected();
  }
  bool HandleAlert(CStdSecureSession&, const uint8_t*, int) override { return true; }
  bool HandleHandshakeMessages(CStdSecureSession&, const uint8_t*, int) override { return true; }
  void StartClientHandshake(CStdSecureSession&) override {}
};

// Brings a session to the state after a completed handshake without exchanging a message. The
// caller gets the one reference taken here and must release it.
CStdSecureSession* MakeSession(bool bServer, vrxtest::CFakeConnection* pConnection, CBenchHandshake& handshake) {
  auto* pSession = new AutoDeleteThreadObjectImpl<CStdSecureSession>(handshake);
  pSession->AddRef();
  pSession->SetServerRole(bServer);
  pSession->SetInternalConnection(pConnection, new CBufferedConnectionReader(pConnection, 131072));
  // Both ends are given the same randoms and premaster secret, so they derive the same key block;
  // with different values the receiver could not check the sender's records.
  static const uint8_t s_abyClient[32] = {1}, s_abyServer[32] = {2}, s_abyPreMaster[48] = {3, 1};
  // Held until the function returns, as the _Unprotected calls need it.
  CMutexProtection lock(pSession->GetSessionLock());
  pSession->SelectCipherSuite_Unprotected(0x0035);
  pSession->SetMinorVersion_Unprotected(1);
  pSession->SetRandoms_Unprotected(s_abyClient, s_abyServer);
  pSession->SetPreMasterSecret_Unprotected(s_abyPreMaster, 48);
  // The order matters: the master secret is derived from the premaster secret and the randoms, the
  // key block from the master secret, and the keys are cut from the key block before either
  // direction switches to them.
  pSession->CalculateMasterSecret_Unprotected();
  pSession->CalculateKeyBlock_Unprotected();
  (void)pSession->SetKeysFromKeyBlock_Unprotected();
  pSession->SetLocalCipherChanged_Unprotected();
  pSession->SetPeerCipherChanged_Unprotected();
  pSession->CompleteHandshake_Unprotected();
  return pSession;
}

// openssl's 16 KiB AES-256-CBC blocks per second, 0 when it cannot run.
double OpenSSLBlocksPerSecond() {
  // -1 means not yet run. It becomes 0 before openssl starts, so a failed run is remembered too
  // and not repeated.
  static double s_dRate = -1;
  if (s_dRate >= 0) return s_dRate;
  s_dRate = 0;
  FILE* pPipe = popen("openssl speed -elapsed -seconds 2 -bytes 16384 -evp aes-256-cbc 2>/dev/null", "r");
  if (!pPipe) return s_dRate;
  char szLine[512];
  while (fgets(szLine, sizeof(szLine), pPipe)) {
    const std::string sLine = szLine;
    if (sLine.rfind("AES-256-CBC", 0) != 0 && sLine.rfind("aes-256-cbc", 0) != 0) continue;
    // The last digit or point ends the figure and so drops the k behind it; the space before it
    // marks the start. A line ending in 1638400.00k yields 1638400 thousand bytes per second,
    // which is 100000 blocks of 16384 bytes.
    const size_t uiK = sLine.find_last_of("0123456789.");
    const size_t uiStart = sLine.find_last_of(' ', uiK);
    if (uiK == std::string::npos || uiStart == std::string::npos) continue;
    const double dKiloBytes = atof(sLine.substr(uiStart + 1, uiK - uiStart).c_str());
    s_dRate = dKiloBytes * 1000.0 / 16384.0;
  }
  pclose(pPipe);
  return s_dRate;
}

void BM_TLSRecord16KProtectAndCheck(benchmark::State& state) {
  CBenchHandshake handshake;
  auto* pOut = vrxtest::NewFakeConnection();
  auto* pIn = vrxtest::NewFakeConnection();
  pOut->AddRef();
  pIn->AddRef();
  pOut->m_iAvailable = 1 << 20;
  // The roles must differ, since the keys one end writes with are those the other reads with.
  CStdSecureSession* pSender = MakeSession(false, pOut, handshake);
  CStdSecureSession* pReceiver = MakeSession(true, pIn, handshake);
  // 16384 bytes is the most plaintext a TLS record may carry.
  const std::string sData(16384, 'r');
  std::string sBack(16384, '\0');
  const auto tStart = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (pSender->Send(sData.data(), 16384, nullptr) != 16384) {
      state.SkipWithError("send failed");
      break;
    }
    pIn->Feed(pOut->Sent());
    // Without this the next pass would feed the earlier records to the receiver again.
    pOut->ClearSent();
    if (pReceiver->Receive(&sBack[0], 16384) != 16384) {
      state.SkipWithError("record not read back");
      break;
    }
    benchmark::DoNotOptimize(sBack.data());
  }
  const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
  const double dOurs = dSeconds > 0 ? static_cast<double>(state.iterations()) / dSeconds : 0;
  // Runs after our time is taken, so the seconds openssl needs do not count against us.
  const double dOpenSSL = OpenSSLBlocksPerSecond();
  state.counters["records_per_s"] = dOurs;
  state.counters["openssl_blocks_per_s"] = dOpenSSL;
  state.counters["ours_over_openssl"] = dOpenSSL > 0 ? dOurs / dOpenSSL : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
  // The sessions go before the connections they were given.
  pSender->Release();
  pReceiver->Release();
  pOut->Release();
  pIn->Release();
}
// Two seconds at least, the same length as openssl's own measurement.
BENCHMARK(BM_TLSRecord16KProtectAndCheck)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
