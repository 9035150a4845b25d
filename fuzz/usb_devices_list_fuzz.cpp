// Feeds the USB devices list the texts sysfs would give it: the input is
// split at NUL bytes into a vendor id, a product id, a device name and tty
// node names. An id that parses holds at most four hexadecimal digits and
// reads back from its own "%04x" text; names order strictly; the list's
// text has one line per kept device and no control byte but its line ends;
// a kept device is found by its ids.
//
// The whole input is also read as a usbfs devices file: at most the list's
// bound of devices, buses of two digits and device numbers of at most three
// (both known or both unknown), classes of one non-zero byte, and each
// device found by its ids and its class.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/UsbDevicesList.h"

namespace {

void CheckDevicesFile(const uint8_t* pData, size_t nSize) {
  const std::vector<SUSBDeviceEntry> v = CUSBDevicesList::ParseDevicesFile(reinterpret_cast<const char*>(pData), nSize);
  if (v.size() > CUSBDevicesList::kMaxDevices) __builtin_trap();
  for (const SUSBDeviceEntry& e : v) {
    if (e.m_iBus < -1 || e.m_iBus > 99 || e.m_iDevice < -1 || e.m_iDevice > 999) __builtin_trap();
    if ((e.m_iBus < 0) != (e.m_iDevice < 0)) __builtin_trap();
    if (e.m_iClass == 0 || e.m_iClass < -1 || e.m_iClass > 255) __builtin_trap();
  }
  CUSBDevicesList list;
  list.SetEntries(v);
  for (const SUSBDeviceEntry& e : v) {
    if (!list.Find(e.m_usVendor, e.m_usProduct)) __builtin_trap();
    if (e.m_iClass > 0 && !list.FindInterfaceClass(e.m_iClass)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > 1 << 12) return 0;
  CheckDevicesFile(pData, nSize);
  std::vector<std::string> vFields(1);
  for (size_t i = 0; i < nSize; ++i) {
    if (pData[i] == 0)
      vFields.emplace_back();
    else
      vFields.back().push_back(static_cast<char>(pData[i]));
  }
  while (vFields.size() < 3) vFields.emplace_back();

  unsigned short ausIds[2] = {0, 0};
  bool abParsed[2] = {false, false};
  for (int k = 0; k < 2; ++k) {
    const std::string& sText = vFields[static_cast<size_t>(k)];
    unsigned short usValue = 0x5A5A;
    abParsed[k] = CUSBDevicesList::ParseUSBIdText(sText.data(), sText.size(), usValue);
    if (!abParsed[k]) {
      if (usValue != 0x5A5A) __builtin_trap();
      continue;
    }
    size_t nDigits = sText.size() - (sText.back() == '\n' ? 1 : 0);
    if (nDigits < 1 || nDigits > 4) __builtin_trap();
    for (size_t i = 0; i < nDigits; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(sText[i]))) __builtin_trap();
    char szBack[8];
    std::snprintf(szBack, sizeof(szBack), "%04x", usValue);
    unsigned short usAgain = 0;
    if (!CUSBDevicesList::ParseUSBIdText(szBack, 4, usAgain) || usAgain != usValue) __builtin_trap();
    ausIds[k] = usValue;
  }

  const std::string& sName = vFields[2];
  for (size_t i = 3; i < vFields.size(); ++i) {
    const bool bLess = CUSBDevicesList::NaturalLess(sName, vFields[i]);
    const bool bGreater = CUSBDevicesList::NaturalLess(vFields[i], sName);
    if (bLess && bGreater) __builtin_trap();
    if ((sName == vFields[i]) && (bLess || bGreater)) __builtin_trap();
  }
  if (CUSBDevicesList::NaturalLess(sName, sName)) __builtin_trap();

  std::vector<SUSBDeviceEntry> vEntries;
  if (abParsed[0] && abParsed[1]) {
    SUSBDeviceEntry entry;
    entry.m_sName = sName;
    entry.m_usVendor = ausIds[0];
    entry.m_usProduct = ausIds[1];
    entry.m_vTTYNodes.assign(vFields.begin() + 3, vFields.end());
    vEntries.push_back(entry);
    SUSBDeviceEntry other;
    other.m_sName = vFields.size() > 3 ? vFields[3] : std::string("usb1");
    vEntries.push_back(other);
  }
  CUSBDevicesList list;
  list.SetEntries(vEntries);
  std::string sText;
  const int iLength = list.GetBuffer(sText);
  if (iLength != static_cast<int>(sText.size())) __builtin_trap();
  size_t nLines = 0;
  for (char c : sText) {
    if (c == '\n')
      ++nLines;
    else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F)
      __builtin_trap();
  }
  if (nLines != list.GetEntries().size()) __builtin_trap();
  for (size_t i = 1; i < list.GetEntries().size(); ++i)
    if (CUSBDevicesList::NaturalLess(list.GetEntries()[i].m_sName, list.GetEntries()[i - 1].m_sName)) __builtin_trap();
  if (abParsed[0] && abParsed[1] && !list.Find(ausIds[0], ausIds[1])) __builtin_trap();
  return 0;
}
