// Feeds the USB gadget's endpoint 0 the setup packets a host could send:
// the input's first byte picks the link speed, then every 8 bytes are one
// setup event on a device file that answers every transfer (a zero-length
// one against a request's direction stalls). No answer is longer than its
// wLength; a string descriptor's first byte is its length, even and at
// most 254. The tail after the last whole packet (up to 127 bytes) is a
// string record's text: its descriptor is -22 or holds no surrogate and
// reads back from the text's leading characters.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "control/usb/UsbGadget.h"

namespace {

class CFuzzDeviceFile : public gadgetfs::IGadgetFile {
 public:
  CFuzzDeviceFile(const uint8_t* pData, size_t nSize) : m_pData(pData), m_nSize(nSize) {}
  int WaitReadable(int) override { return 1; }
  ssize_t Read(void* pBuffer, size_t nSize) override {
    if (nSize == 0) return Transfer(true, 0);
    if (m_nWrite == 0) {
      // The configuration written first; then the link comes up.
      m_nWrite = 1;
      uint8_t abConnect[12] = {static_cast<uint8_t>(m_nSize ? m_pData[0] & 3 : 3), 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
      memcpy(pBuffer, abConnect, 12);
      m_nOffset = 1;
      return 12;
    }
    if (m_nOffset + 8 > m_nSize) return 0;
    uint8_t* p = static_cast<uint8_t*>(pBuffer);
    memcpy(p, m_pData + m_nOffset, 8);
    memset(p + 8, 0, 4);
    p[8] = 3;  // setup
    memcpy(m_abSetup, p, 8);
    m_nOffset += 8;
    return 12;
  }
  ssize_t Write(const void* pData, size_t nSize) override {
    if (m_nWrite == 0) {
      if (nSize != usbgadget::kDeviceWriteSize) __builtin_trap();
      return static_cast<ssize_t>(nSize);
    }
    const uint16_t wLength = static_cast<uint16_t>(m_abSetup[6] | (m_abSetup[7] << 8));
    if ((m_abSetup[0] & 0x80) && nSize > wLength) __builtin_trap();
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    if (m_abSetup[1] == 6 && nSize >= 2 && p[1] == 3 && (p[0] > 254 || (p[0] & 1))) __builtin_trap();
    return Transfer(false, nSize);
  }
  int Ioctl(unsigned long) override {
    errno = EOPNOTSUPP;
    return -1;
  }

 private:
  ssize_t Transfer(bool bRead, size_t nSize) {
    const bool bIn = m_abSetup[0] & 0x80;
    if (bIn == bRead) {
      errno = EL2HLT;
      return -1;
    }
    return static_cast<ssize_t>(nSize);
  }
  const uint8_t* m_pData;
  size_t m_nSize;
  size_t m_nOffset = 0;
  size_t m_nWrite = 0;
  uint8_t m_abSetup[8] = {};
};

void CheckString(const uint8_t* pText, size_t nSize) {
  SGadgetStringRecord aRecords[2] = {{1, ""}, {0, ""}};
  memcpy(aRecords[0].szText, pText, nSize < sizeof aRecords[0].szText ? nSize : sizeof aRecords[0].szText);
  const SGadgetStrings strings = {0x0409, aRecords};
  uint8_t abBuffer[usbgadget::kStringBufferSize];
  const int iLength = usb_gadget_get_string(&strings, 1, abBuffer);
  if (iLength == -22) return;
  if (iLength < 2 || iLength > 254 || (iLength & 1) || abBuffer[0] != iLength || abBuffer[1] != 3) __builtin_trap();
  for (int i = 2; i < iLength; i += 2) {
    const int iUnit = abBuffer[i] | (abBuffer[i + 1] << 8);
    if (iUnit >= 0xD800 && iUnit <= 0xDFFF) __builtin_trap();
  }
  // ASCII text reads back unit for unit.
  if (pText[0] < 0x80 && pText[0] != 0 && (abBuffer[2] != pText[0] || abBuffer[3] != 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > 4096) return 0;
  {
    CUSBGadget gadget(*GetDescriptors(), std::make_unique<CFuzzDeviceFile>(pData, nSize), "/nonexistent-gadget");
  }
  const size_t nTail = nSize > 1 ? (nSize - 1) % 8 : 0;
  if (nTail > 0) CheckString(pData + nSize - nTail, nTail);
  else if (nSize > 1) CheckString(pData + 1, nSize - 1 < 127 ? nSize - 1 : 127);
  return 0;
}
