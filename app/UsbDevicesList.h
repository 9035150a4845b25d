// The USB devices attached to the unit. Where the kernel keeps the usbfs
// devices file ("/proc/bus/usb/devices", on current kernels
// "/sys/kernel/debug/usb/devices", under the unit root) the list is that
// file's devices (bus, device number, ids, interface class; at most 64 KiB
// of it are read, and GetBuffer gives that text); without either file it is
// read from sysfs (/sys/bus/usb/devices): one entry per device folder that
// carries an idVendor and an idProduct, with the tty nodes its interfaces
// made (ttyUSB*, ttyACM*, ...). The board's capture device reads it at
// start-up to find its modems and the wireless-sensor dongle, and its
// diagnostics hand the text out.
//
// The ids are outside text: in sysfs each must be one to four hexadecimal
// digits with at most a line break after them; an entry whose ids do not
// read is left out (and logged). Update, Find and FindInterfaceClass take
// the list's lock; the entries and the text are read by the thread that
// updated the list.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/Locks.h"

// One attached device.
struct SUSBDeviceEntry {
  std::string m_sName;  // the sysfs folder name, e.g. "1-1.2"
  unsigned short m_usVendor = 0;
  unsigned short m_usProduct = 0;
  std::vector<std::string> m_vTTYNodes;  // e.g. "ttyUSB0", in natural order
  // From the devices file; -1 where unknown (and always from sysfs). Ids
  // the file did not give are 0.
  int m_iBus = -1;
  int m_iDevice = -1;
  int m_iClass = -1;  // the last non-zero interface class
};

class CUSBDevicesList {
 public:
  // At most this many devices and tty nodes per device are kept; a larger
  // list is cut (and logged).
  static constexpr size_t kMaxDevices = 128;
  static constexpr size_t kMaxTTYNodes = 32;

  // The devices file is read up to this many bytes.
  static constexpr size_t kMaxDevicesFileBytes = 65536;

  CUSBDevicesList() = default;
  // Copies the entries and the text (each list keeps its own lock).
  CUSBDevicesList(const CUSBDevicesList& other);
  CUSBDevicesList& operator=(const CUSBDevicesList& other);

  // Re-reads the list: the devices file when there is one, else sysfs
  // under the unit root. False, with an empty list, when neither can be
  // read.
  bool Update();
  // True when a device with the ids is attached; the first such entry goes
  // to pEntry when given.
  bool Find(unsigned short usVendor, unsigned short usProduct, SUSBDeviceEntry* pEntry = nullptr) const;
  // The same by interface class.
  bool FindInterfaceClass(int iClass, SUSBDeviceEntry* pEntry = nullptr) const;
  // The list as text: the devices file's text as read, or (from sysfs)
  // one line per device ("<name> <vendor>:<product>" in lower-case
  // hexadecimal, then its tty nodes), lines ended by '\n'; its length.
  int GetBuffer(std::string& sText) const;
  // The devices in the natural order of their names ("1-2" before "1-10").
  const std::vector<SUSBDeviceEntry>& GetEntries() const { return m_vEntries; }

  // Replaces the list (sorted, cut to kMaxDevices) and rebuilds its text.
  void SetEntries(std::vector<SUSBDeviceEntry> vEntries);

  // The devices of a usbfs devices file's text: a device's lines end with
  // an empty line (or the text's end); "T:" gives bus and device number,
  // "P:" the ids, "I:" the interface class. Lines without a line feed at
  // the end are not read.
  static std::vector<SUSBDeviceEntry> ParseDevicesFile(const char* pText, size_t uLength);

  // A sysfs id value: one to four hexadecimal digits, optionally followed
  // by one "\n". False, with usValue untouched, for anything else.
  static bool ParseUSBIdText(const char* pText, size_t uLength, unsigned short& usValue);
  // Names compared with runs of digits as numbers ("ttyUSB2" < "ttyUSB10").
  static bool NaturalLess(const std::string& sFirst, const std::string& sSecond);

 private:
  bool ReadDevicesFile(const std::string& sPath);

  mutable CMutualExclusion m_mxList;
  std::vector<SUSBDeviceEntry> m_vEntries;
  std::string m_sText;
};
