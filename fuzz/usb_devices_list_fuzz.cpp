// Feeds a usbfs devices file's text to the USB devices list's parser and
// checks what it gives: at most the list's bound of devices, buses of two
// digits, device numbers of at most three, classes of one byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/UsbDevicesList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > CUSBDevicesList::kMaxDevicesFileBytes) return 0;
  const std::vector<SUSBDeviceEntry> v =
      CUSBDevicesList::ParseDevicesFile(reinterpret_cast<const char*>(pData), uSize);
  if (v.size() > CUSBDevicesList::kMaxDevices) abort();
  for (const SUSBDeviceEntry& e : v) {
    if (e.m_iBus < -1 || e.m_iBus > 99 || e.m_iDevice < -1 || e.m_iDevice > 999) abort();
    if (e.m_iClass == 0 || e.m_iClass < -1 || e.m_iClass > 255) abort();
    if ((e.m_iBus < 0) != (e.m_iDevice < 0)) abort();
  }
  return 0;
}
