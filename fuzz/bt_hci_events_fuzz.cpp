// Feeds HCI packets from the controller to the local device: each into the
// event handler, and all of them, in order, into the command-complete wait
// for the opcode the input names. The wait may only end on a Command
// Complete of that opcode (whose return parameters lie within the packet)
// or when the packets run out.
//
// Input: bytes 0-1 the awaited opcode (little-endian); then packets, each a
// length byte and that many bytes (cut at the end of the input).
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/bluetooth/BTLocalDevice.h"
#include "core/Sticky.h"
#include "core/TextLogger.h"

namespace {

// Drops every line: the device logs at severity 2.
class CQuietLogger final : public ITextLogger {
 public:
  int AddRef() override { return 2; }
  int Release() override { return 1; }
  Severity GetLowestLoggerServerity() override { return Error; }
  void LogMessage(Severity, const char*) override {}
  void LogMessageF(Severity, const char*, ...) override {}
  void LogMessageV(Severity, const char*, va_list) override {}
};

// A socket whose reads are the input's packets; always readable.
class CPacketSocket final : public btsock::IHCISocket {
 public:
  explicit CPacketSocket(const std::vector<std::string>* pPackets) : m_pPackets(pPackets), m_iEvent(eventfd(1, EFD_CLOEXEC)) {}
  ~CPacketSocket() override { close(m_iEvent); }
  int GetDescriptor() const override { return m_iEvent; }
  int Bind(int) override { return 0; }
  int IoctlPointer(unsigned long, void*) override { return -1; }
  int IoctlValue(unsigned long, unsigned long) override { return -1; }
  int GetFilter(unsigned char ab[btsock::kFilterSize]) override {
    std::memset(ab, 0, btsock::kFilterSize);
    return 0;
  }
  int SetFilter(const unsigned char*) override { return 0; }
  ssize_t Read(void* p, size_t n) override {
    if (m_nNext >= m_pPackets->size()) {
      errno = EIO;
      return -1;
    }
    const std::string& s = (*m_pPackets)[m_nNext++];
    const size_t nCopy = s.size() < n ? s.size() : n;
    std::memcpy(p, s.data(), nCopy);
    return static_cast<ssize_t>(nCopy);
  }
  ssize_t WriteV(const struct iovec* pPieces, int iCount) override {
    ssize_t n = 0;
    for (int i = 0; i < iCount; ++i) n += static_cast<ssize_t>(pPieces[i].iov_len);
    return n;
  }

 private:
  const std::vector<std::string>* m_pPackets;
  size_t m_nNext = 0;
  const int m_iEvent;
};

class CPacketSockets final : public btsock::IBluetoothSockets {
 public:
  explicit CPacketSockets(const std::vector<std::string>* pPackets) : m_pPackets(pPackets) {}
  std::unique_ptr<btsock::IHCISocket> OpenHCI() override { return std::unique_ptr<btsock::IHCISocket>(new CPacketSocket(m_pPackets)); }
  int OpenRFComm() override { return -1; }
  int BindRFComm(int, const uint8_t*, int) override { return -1; }
  int Listen(int, int) override { return -1; }
  int AcceptRFComm(int, btsock::SRFCommAddress&) override { return -1; }
  int OpenL2CAP() override { return -1; }
  int BindL2CAP(int, const btsock::SL2CAPAddress&) override { return -1; }
  int AcceptL2CAP(int, btsock::SL2CAPAddress&) override { return -1; }
  int GetL2CAPOutgoingMTU(int, int&) override { return -1; }

 private:
  const std::vector<std::string>* m_pPackets;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static CQuietLogger s_logger;
  mu::g_ptlTextLogger = &s_logger;
  if (nSize < 2) return 0;
  const uint16_t wOpcode = static_cast<uint16_t>(pData[0] | (pData[1] << 8));
  std::vector<std::string> vPackets;
  for (size_t i = 2; i < nSize;) {
    const size_t nLength = pData[i++];
    const size_t nTake = nLength < nSize - i ? nLength : nSize - i;
    vPackets.emplace_back(reinterpret_cast<const char*>(pData + i), nTake);
    i += nTake;
  }
  CPacketSockets sockets(&vPackets);
  {
    CStickyPtr<BT::CLocalDevice> pDevice(new AutoDeleteThreadObjectImpl<BT::CLocalDevice>(sockets));
    if (!pDevice->Open(0)) abort();
    for (const std::string& s : vPackets)
      pDevice->HandleEventPacket(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  }
  CStickyPtr<BT::CLocalDevice> pDevice(new AutoDeleteThreadObjectImpl<BT::CLocalDevice>(sockets));
  if (!pDevice->Open(0)) abort();
  const unsigned char* pReturn = nullptr;
  int iReturn = -1;
  const int iResult = pDevice->WaitForCommandComplete(0, wOpcode, pReturn, iReturn);
  if (iResult == 0) {
    // The return parameters lie after the opcode, within what was read.
    if (iReturn < 0 || iReturn > BT::CLocalDevice::kReceiveSize - 6 || !pReturn) abort();
  } else if (iResult >= 0) {
    abort();
  }
  return 0;
}
