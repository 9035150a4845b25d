// Fuzzed byte streams from the wireless-sensor dongle through the driver's
// receive thread: the first byte sets the largest piece a read hands out,
// the rest is the stream. The thread assembles frames, checks their CRC,
// recovers (the wire reopens once, then cannot) and hands good frames to
// the devices map. Whatever came, every frame the unit sent in answer is
// whole, its CRC right, and the counters agree with the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/TextConversion.h"
#include "sensors/wireless/WSControlWebExtension.h"
#include "tests/sensors/wireless/wire_stub.h"

namespace {

class CFuzzWire : public wstest::CWireStub {
 public:
  CFuzzWire(const uint8_t* p, size_t u, size_t uPiece) : m_sIn(reinterpret_cast<const char*>(p), u), m_uPiece(uPiece) {}
  wsensor::CWSControlWebExtension* m_pExt = nullptr;
  int Send(const void* pData, int iLength, IDataTransportHandler*) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_sSent.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
    return iLength;
  }
  int Receive(void* pBuffer, int iSize) override {
    std::lock_guard<std::mutex> lock(m_mtx);
    if (m_uPos >= m_sIn.size()) {
      // The stream is over: end the loop at this read.
      m_pExt->RequestStop();
      return 0;
    }
    size_t n = std::min<size_t>(static_cast<size_t>(iSize), m_uPiece);
    n = std::min(n, m_sIn.size() - m_uPos);
    // A piece of size 0 stands for an empty read.
    if (m_sIn[m_uPos] == '\x7F' && (m_uPos & 1)) {
      ++m_uPos;
      return 0;
    }
    std::memcpy(pBuffer, m_sIn.data() + m_uPos, n);
    m_uPos += n;
    return static_cast<int>(n);
  }
  EReconnectResult Reconnect() override { return m_iReconnects++ == 0 ? ReconnectStarted : ReconnectNotPossible; }
  std::string Sent() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_sSent;
  }

 private:
  std::mutex m_mtx;
  std::string m_sIn, m_sSent;
  size_t m_uPiece, m_uPos = 0;
  int m_iReconnects = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  CFuzzWire wire(pData + 1, uSize - 1, 1 + pData[0] % 16);
  CStickyPtr<wsensor::CWSControlWebExtension> pExt(new AutoDeleteThreadObjectImpl<wsensor::CWSControlWebExtension>());
  wire.m_pExt = pExt.Get();
  pExt->SetWireClock(std::make_shared<wstest::CNoWireWaits>());
  pExt->SetWireConnection(&wire);
  pExt->m_bPaceReads.store(true);
  if (!pExt->Start()) std::abort();
  if (!pExt->WaitForStopped(60000)) std::abort();
  const auto& c = pExt->Counters();
  if (c.bytes_received.load() > static_cast<int>(uSize)) std::abort();
  if (c.messages_received.load() * 6 > c.bytes_received.load()) std::abort();
  pExt->Close();
  // Every frame sent is whole and carries its data's CRC.
  const std::string s = wire.Sent();
  size_t i = 0;
  int iFrames = 0;
  while (i < s.size()) {
    if (i + 6 > s.size()) std::abort();
    const size_t n = static_cast<uint8_t>(s[i + 2]);
    if (i + 6 + n > s.size()) std::abort();
    const uint8_t ucCRC = n ? mu::CalcCRC7(0, s.data() + i + 6, static_cast<int>(n)) : 0;
    if (static_cast<uint8_t>(s[i + 3]) != ucCRC) std::abort();
    i += 6 + n;
    ++iFrames;
  }
  if (iFrames < 1) std::abort();  // the initial query at least
  return 0;
}
