// Packets into an established secure packet session: the input as one
// received packet of its own length, and as data a peer encodes, which must
// decode to exactly the same bytes. Nothing may end the program and
// the session stays established.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "security/securesession/SecureSession.h"

namespace {

class CPacketsKept : public ISecureSessionHandler {
 public:
  void WriteEncryptedBuffer(const void* pData, int iLength, IDataTransportHandler* pHandler, bool) override {
    m_vPackets.emplace_back(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    pHandler->HandleTransportDone(pData, iLength, 0);
  }
  void WriteDecryptedBuffer(const void* pData, int iLength) override {
    m_sDecrypted.assign(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    ++m_iDelivered;
  }
  void SecureSessionReportMessage(const std::wstring&) override {}
  void SecureSessionReportError(const std::wstring&) override {}
  std::vector<std::string> m_vPackets;
  std::string m_sDecrypted;
  int m_iDelivered = 0;
};

struct SEstablished {
  CPacketsKept clientHandler, serverHandler;
  SecureSession* pClient = new AutoDeleteThreadObjectImpl<SecureSession>();
  SecureSession* pServer = new AutoDeleteThreadObjectImpl<SecureSession>();

  SEstablished() {
    pClient->AddRef();
    pServer->AddRef();
    pClient->m_pHandler = &clientHandler;
    pServer->m_pHandler = &serverHandler;
    pClient->SendSecurePacket("start", 5, nullptr);
    for (int i = 0; i < 4; ++i) {
      Deliver(clientHandler, pServer);
      Deliver(serverHandler, pClient);
    }
    if (pServer->GetState() != ESecureContentType::Data) abort();
  }
  static void Deliver(CPacketsKept& from, SecureSession* pTo) {
    std::vector<std::string> v;
    v.swap(from.m_vPackets);
    for (const std::string& s : v)
      pTo->ReceiveSecurePacket(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize) {
  // Raw packets go to one pair; a garbage data packet moves its receive
  // position out of step, so the round trips run on a pair of their own.
  static SEstablished s_pair;
  static SEstablished s_roundTrips;
  s_pair.pServer->ReceiveSecurePacket(pData, static_cast<int>(uiSize));
  if (s_pair.pServer->GetState() != ESecureContentType::Data) abort();
  if (uiSize <= 131055) {
    s_roundTrips.pClient->SendSecurePacket(pData, static_cast<int>(uiSize), nullptr);
    if (s_roundTrips.clientHandler.m_vPackets.size() != 1) abort();
    const int iBefore = s_roundTrips.serverHandler.m_iDelivered;
    SEstablished::Deliver(s_roundTrips.clientHandler, s_roundTrips.pServer);
    if (s_roundTrips.serverHandler.m_iDelivered != iBefore + 1) abort();
    if (s_roundTrips.serverHandler.m_sDecrypted != std::string(reinterpret_cast<const char*>(pData), uiSize))
      abort();
  }
  return 0;
}
