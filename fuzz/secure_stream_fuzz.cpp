// A byte stream into a server-role secure connection wrapper, read the way
// the connection context reads it, in pieces of an input-chosen size. Parts
// of the input may be key confirmations whose plain text the target
// encrypts under the key the wrapper sent, so that the screening of the
// decrypted keystream parameters is reached too. Nothing may end the
// program, and every decoded byte must come from a whole packet.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "feed_connection.h"
#include "messaging/connection/BufferedConnectionReader.h"
#include "security/rsa/RSA.h"
#include "security/securesession/SecureInternetConnection.h"

namespace {

// Keeps what the wrapper sends, and tells the session at once that it is
// done with each packet.
class CSecureFeed : public CFeedConnection {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override {
    m_sSent.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    TellTransportDone(pHandler, pData, iLength, ETransportDone::Success);
    return iLength;
  }
  std::string m_sSent;
};

std::string PacketOf(uint32_t uiType, const std::string& sPayload) {
  const uint32_t uiLength = static_cast<uint32_t>(sPayload.size() + 17);
  std::string s = "\xCE\xED\x01";
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((uiLength >> (8 * i)) & 0xFF));
  s += std::string(7, '\0');
  s.push_back(static_cast<char>(uiType >> 8));
  s.push_back(static_cast<char>(uiType & 0xFF));
  return s + sPayload + std::string(1, '\0');
}

// The public key of the first key request the wrapper sent; false before.
bool SentKey(const std::string& sSent, vrxrsa::RSAKey& rKey) {
  if (sSent.size() < 17 || static_cast<unsigned char>(sSent[15]) != 3) return false;
  std::string sText = sSent.substr(16);
  sText = sText.substr(0, sText.find('\0'));
  const size_t uiSpace = sText.find(' ');
  if (uiSpace == std::string::npos) return false;
  rKey.m_biModulus = BigInt(sText.substr(0, uiSpace));
  rKey.m_biExponent = BigInt(sText.substr(uiSpace + 1));
  return true;
}

void Pump(CSecureInternetConnection* pWrapper) {
  char aBuffer[4096];
  for (int i = 0; i < 64; ++i) {
    const IConnection::EReadQueueStatus eStatus = pWrapper->GetReadQueueStatus();
    if (eStatus != IConnection::ReadQueueHasInput) return;
    if (pWrapper->GetAvailableReadQueueLength() <= 0) return;
    if (pWrapper->Receive(aBuffer, sizeof(aBuffer)) <= 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize) {
  FuzzedDataProvider input(pData, uiSize);
  CSecureFeed feed;
  feed.m_iLimit = input.ConsumeIntegralInRange<int>(0, 64);
  CBufferedConnectionReader reader(&feed, 131072);
  CSecureInternetConnection* pWrapper = new AutoDeleteThreadObjectImpl<CSecureInternetConnection>();
  pWrapper->AddRef();
  pWrapper->SetWrappedConnection(&feed, &reader);
  for (int iStep = 0; iStep < 16 && input.remaining_bytes() > 0; ++iStep) {
    const int iKind = input.ConsumeIntegralInRange<int>(0, 3);
    vrxrsa::RSAKey key;
    if (iKind == 0) {
      // A connection request, so that the wrapper answers with its key.
      const std::string s = PacketOf(1, "");
      feed.Feed(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    } else if (iKind == 1 && SentKey(feed.m_sSent, key)) {
      const std::string sPlain = input.ConsumeRandomLengthString(80);
      const std::string s = PacketOf(4, vrxrsa::RSA::Encrypt(sPlain, key) + std::string(1, '\0'));
      feed.Feed(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    } else if (iKind == 2) {
      const std::string s = input.ConsumeRandomLengthString(4096);
      (void)pWrapper->Send(s.data(), static_cast<int>(s.size()), nullptr);
    } else {
      const std::string s = input.ConsumeRandomLengthString(8192);
      feed.Feed(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    Pump(pWrapper);
    if (input.ConsumeBool() && pWrapper->IsFailed()) pWrapper->Reset();
  }
  pWrapper->Release();
  return 0;
}
