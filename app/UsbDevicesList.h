// The USB devices attached to the unit, as the kernel lists them in sysfs
// (/sys/bus/usb/devices under the unit root): one entry per device folder
// that carries an idVendor and an idProduct, with the tty nodes its
// interfaces made (ttyUSB*, ttyACM*, ...). The board's capture device reads
// it once at start-up to find its modems and the wireless-sensor dongle.
//
// The ids are outside text: each must be one to four hexadecimal digits with
// at most a line break after them; an entry whose ids do not read is left
// out (and logged). A plain value object, used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One attached device.
struct SUSBDeviceEntry {
  std::string m_sName;  // the sysfs folder name, e.g. "1-1.2"
  unsigned short m_usVendor = 0;
  unsigned short m_usProduct = 0;
  std::vector<std::string> m_vTTYNodes;  // e.g. "ttyUSB0", in natural order
};

class CUSBDevicesList {
 public:
  // At most this many devices and tty nodes per device are kept; a larger
  // list is cut (and logged).
  static constexpr size_t kMaxDevices = 128;
  static constexpr size_t kMaxTTYNodes = 32;

  // Re-reads the list from sysfs under the unit root. False, with an empty
  // list, when the devices folder cannot be read.
  bool Update();
  // True when a device with the ids is attached; the first such entry goes
  // to pEntry when given.
  bool Find(unsigned short usVendor, unsigned short usProduct, SUSBDeviceEntry* pEntry = nullptr) const;
  // The list as text, one line per device ("<name> <vendor>:<product>" in
  // lower-case hexadecimal, then its tty nodes), lines ended by '\n'; its
  // length.
  int GetBuffer(std::string& sText) const;
  // The devices in the natural order of their names ("1-2" before "1-10").
  const std::vector<SUSBDeviceEntry>& GetEntries() const { return m_vEntries; }

  // Replaces the list (sorted, cut to kMaxDevices) and rebuilds its text.
  void SetEntries(std::vector<SUSBDeviceEntry> vEntries);

  // A sysfs id value: one to four hexadecimal digits, optionally followed
  // by one "\n". False, with usValue untouched, for anything else.
  static bool ParseUSBIdText(const char* pText, size_t uLength, unsigned short& usValue);
  // Names compared with runs of digits as numbers ("ttyUSB2" < "ttyUSB10").
  static bool NaturalLess(const std::string& sFirst, const std::string& sSecond);

 private:
  std::vector<SUSBDeviceEntry> m_vEntries;
  std::string m_sText;
};
